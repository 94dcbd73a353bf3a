// The preview as a small editor, in Debian's Chromium: clips made here with ffmpeg, scrubbing and
// playing them (the speed measured and reported, never held to a figure), keys set, eased, moved
// and deleted, tracking a patch whose path is known, rendering to a file byte for byte as
// `kvhost render` renders the saved preset, the paths and names refused, and two tabs on one
// session. The measured speeds are printed as test diagnostics and kept in ARTIFACT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import {
  existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync, appendFileSync,
  copyFileSync,
} from 'node:fs';
import { gunzipSync } from 'node:zlib';
import os from 'node:os';
import path from 'node:path';
import {
  artifacts, browser, compare, frameCount, framePixels, idle, kvhost, openPage, plugin, pngPixels, row, settled,
  sleep,
} from './harness.mjs';

let dir;
let media;
let output;
let hd;
let moving;
let tree;
const speedReport = () => path.join(artifacts, 'editor-speed.txt');

const ffmpeg = (args) => execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args]);

// The tracked patch: 40 x 40 pixels of a test card over a flat grey, its top-left at
// (30 + 4n, 50 + 2n) on frame n, hidden on frames 30 to 34.
const PATCH = { x0: 30, y0: 50, dx: 4, dy: 2, side: 40, hidden: [30, 34], frames: 60 };
const patchCenter = (n) => [PATCH.x0 + PATCH.dx * n + PATCH.side / 2, PATCH.y0 + PATCH.dy * n + PATCH.side / 2];

before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'kvhost-editor-'));
  media = path.join(dir, 'media');
  output = path.join(dir, 'out');
  mkdirSync(path.join(media, 'shots'), { recursive: true });
  mkdirSync(output);
  // 1080p at 30 frames a second, three seconds of a moving test card.
  hd = path.join(media, 'hd.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=30:duration=3', '-c:v', 'libx264', '-preset', 'ultrafast',
    '-pix_fmt', 'yuv420p', hd]);
  const patch = path.join(dir, 'patch.png');
  ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=${PATCH.side}x${PATCH.side}:rate=1`, '-frames:v', '1', patch]);
  moving = path.join(media, 'moving.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'color=c=0x505050:size=320x240:rate=25', '-loop', '1', '-i', patch,
    '-filter_complex', `[0][1]overlay=x='${PATCH.x0}+${PATCH.dx}*n':y='${PATCH.y0}+${PATCH.dy}*n':enable='not(between(n,${PATCH.hidden[0]},${PATCH.hidden[1]}))'`,
    '-frames:v', String(PATCH.frames), '-c:v', 'libx264', '-crf', '8', '-pix_fmt', 'yuv444p', moving]);
  for (let n = 1; n <= 3; n++) {
    ffmpeg(['-f', 'lavfi', '-i', `testsrc=size=64x48:rate=1`, '-frames:v', '1', path.join(media, 'shots', `frame.000${n}.png`)]);
  }
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=1', '-frames:v', '1', path.join(media, 'still.png')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=1', '-frames:v', '1', path.join(media, '.hidden.png')]);
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=1', '-frames:v', '1', path.join(dir, 'secret.png')]);
  symlinkSync(path.join(dir, 'secret.png'), path.join(media, 'escape.png'));
  symlinkSync(path.join(dir, 'secret.png'), path.join(output, 'link.png'));
  // Debian's opencv-doc (scripts/install-deps), compressed or not.
  const trees = '/usr/share/doc/opencv-doc/examples/data/tree.avi';
  tree = path.join(dir, 'tree.avi');
  if (existsSync(trees)) copyFileSync(trees, tree);
  else writeFileSync(tree, gunzipSync(readFileSync(`${trees}.gz`)));
  writeFileSync(speedReport(), '');
});
after(() => { if (dir) rmSync(dir, { recursive: true, force: true }); });

function report(t, line) {
  t.diagnostic(line);
  appendFileSync(speedReport(), `${line}\n`);
}

const editor = (t, args, viewport = { width: 1280, height: 720 }) => openPage(t, viewport, args);
const frameNumber = (page) => page.evaluate(() => Number(document.body.dataset.frameNumber));
const shownNumber = (page) => page.locator('#frame').evaluate((img) => Number(img.dataset.number));
const api = (page, route) => new URL(route, page.url()).href;
const post = (page, route, data) => page.request.post(api(page, route), { data });

async function state(page, frame = 0) {
  return (await page.request.get(api(page, `/api/state?frame=${frame}`))).json();
}

// Goes to a frame through the frame field, and waits for its full-resolution picture.
async function goTo(page, number) {
  const seen = await frameCount(page);
  await page.locator('#frame-number').fill(String(number));
  await page.locator('#frame-number').press('Enter');
  await settled(page, seen);
  assert.equal(await shownNumber(page), number);
}

async function setNumber(page, control, value) {
  const seen = await frameCount(page);
  const field = row(page, control).locator('input.number');
  await field.fill(String(value));
  await field.press('Enter');
  await settled(page, seen);
}

const keyFrames = (page, control) => page.locator(`[data-lane="${control}"] .key-mark`)
  .evaluateAll((marks) => marks.map((m) => Number(m.dataset.frame)));

const jobId = (page) => page.locator('#job').evaluate((job) => Number(job.dataset.id ?? 0));

// Waits for a job after job `before` to end; its state.
async function waitForJob(page, before) {
  await page.waitForFunction((after) => {
    const job = document.getElementById('job');
    return !job.hidden && Number(job.dataset.id) > after && job.dataset.state !== 'running';
  }, before);
  return page.locator('#job').getAttribute('data-state');
}

// Waits until the background has cached every frame for scrubbing (about a second here; over
// twenty under the sanitizers on two cores).
async function cacheFilled(page, count) {
  for (const started = Date.now(); Date.now() - started < 120000; await sleep(100)) {
    const { cached } = await (await page.request.get(api(page, '/api/poll'))).json();
    if (cached.length === 1 && cached[0][0] === 0 && cached[0][1] === count - 1) return Date.now() - started;
  }
  throw new Error('the cache did not fill');
}

test('a 1080p clip: scrubbing changes the frame, frames step on , and ., play and pause', async (t) => {
  const { page } = await editor(t, ['-i', hd]);
  assert.match(await page.locator('#image-info').textContent(), /hd\.mp4 · 1920 × 1080 · 90 frames at 30 fps/);
  const first = await framePixels(page);
  report(t, `1080p clip: the scrubbing cache filled ${await cacheFilled(page, 90)} ms after the page opened`);

  // Scrubbing back and forth with the button held, the pointer moving every 4 ms (faster than
  // any frame can come): the frames shown per second.
  const bar = await page.locator('#scrubber').boundingBox();
  const y = bar.y + bar.height / 2;
  const xAt = (pos) => bar.x + 8 + ((bar.width - 16) * pos) / 89;
  const before = await frameCount(page);
  await page.mouse.move(xAt(0), y);
  await page.mouse.down();
  const scrub = await page.evaluate(async ([left, width, at]) => {
    const scrubber = document.getElementById('scrubber');
    const img = document.getElementById('frame');
    const first = Number(img.dataset.frame);
    const scales = new Set();
    const started = performance.now();
    let moves = 0;
    while (performance.now() - started < 2500) {
      const pos = Math.abs(((moves * 2) % 178) - 89);
      scrubber.dispatchEvent(new PointerEvent('pointermove', { clientX: left + (width * pos) / 89, clientY: at, bubbles: true, pointerId: 1 }));
      moves += 1;
      scales.add(img.dataset.scale);
      await new Promise((resolve) => { setTimeout(resolve, 4); });
    }
    const seconds = (performance.now() - started) / 1000;
    return { shown: Number(img.dataset.frame) - first, seconds, moves, scales: [...scales] };
  }, [bar.x + 8, bar.width - 16, y]);
  await page.mouse.move(xAt(60), y);
  await page.mouse.up();
  await settled(page, before + scrub.shown);
  report(t, `1080p scrubbing (frames at 1/${scrub.scales.filter((s) => s !== '1').join(', 1/')} while dragging): ` +
    `${(scrub.shown / scrub.seconds).toFixed(1)} frames shown a second over ${scrub.seconds.toFixed(1)} s, ` +
    `the pointer moving ${(scrub.moves / scrub.seconds).toFixed(0)} times a second`);
  assert.equal(await frameNumber(page), 60);
  assert.equal(await shownNumber(page), 60);
  assert.ok(compare(first, await framePixels(page)).count > 10000, 'frame 60 looks like frame 0');

  // Steps: , and . (Shift for 10); the arrow keys stay the Center's.
  for (const [key, number] of [['.', 61], ['Shift+.', 71], [',', 70], ['Shift+,', 60]]) {
    const seen = await frameCount(page);
    await page.keyboard.press(key);
    await settled(page, seen);
    assert.equal(await shownNumber(page), number, key);
  }
  const centre = row(page, 'Center').locator('input');
  const x0 = Number(await centre.nth(0).inputValue());
  await page.locator('#crosshair').focus();
  await page.keyboard.press('ArrowRight');
  await idle(page);
  assert.equal(Number(await centre.nth(0).inputValue()), x0 + 1);
  assert.equal(await frameNumber(page), 60);

  // Playing from the first frame at the clip's rate, then pausing with Space.
  for (const resolution of ['view', 'full']) {
    await page.locator('#play-resolution').selectOption(resolution);
    await page.locator('#go-first').click();
    await idle(page);
    await page.locator('#play').click();
    await page.waitForFunction(() => document.body.dataset.playing === 'true' || !document.getElementById('message').hidden);
    await sleep(2500);
    // However busy the machine, playing has shown a frame past the first before it is paused.
    await page.waitForFunction(() => Number(document.body.dataset.frameNumber) > 0);
    const playing = await page.evaluate(() => ({ ...document.body.dataset }));
    // Still playing, so that Space pauses it rather than starting it again.
    assert.equal(playing.playing, 'true', `playing stopped by itself: ${await page.locator('#message-text').textContent()}`);
    await page.locator('#scrubber').focus();
    // Pausing takes effect at once, whatever the server is rendering: the frames on their way
    // are cancelled, and the one where it stopped comes at full resolution.
    const pausing = Date.now();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.body.dataset.playing === 'false');
    const paused = Date.now() - pausing;
    await idle(page);
    const shown = Date.now() - pausing;
    const stoppedAt = await frameNumber(page);
    // How far it got is the machine's speed (the report below says it); that it went on by the
    // clock, and stopped, is the test.
    assert.ok(stoppedAt > 0, `playing never left the first frame (${JSON.stringify(playing)})`);
    assert.equal(await page.locator('#frame').getAttribute('data-scale'), '1');
    assert.equal(await shownNumber(page), stoppedAt);
    await sleep(300);
    assert.equal(await frameNumber(page), stoppedAt, 'paused, yet the frame moved on');
    const dropping = await page.locator('#play-status').textContent();
    if (Number(playing.dropped) > 0) assert.match(dropping, /rendering cannot keep up, \d+ frames dropped/);
    report(t, `1080p playing at ${resolution === 'view' ? `view size (1/${playing.playScale}, 1280 x 720 window)` : 'full resolution'}: ` +
      `${playing.playFps} of 30 fps shown, ${playing.dropped} frames dropped in 2.5 s; paused ${paused} ms after Space, ` +
      `its full-resolution frame shown after ${shown} ms`);
  }
});

// Drags a key mark to another frame of the clip.
async function dragKey(page, control, from, to, count) {
  const mark = page.locator(`[data-lane="${control}"] .key-mark[data-frame="${from}"]`);
  const box = await mark.boundingBox();
  const lane = await page.locator(`[data-lane="${control}"] .lane-inner`).boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.mouse.move(lane.x + (lane.width * to) / (count - 1), box.y + box.height / 2, { steps: 8 });
  await page.mouse.up();
  await idle(page);
}

test('a key on two frames gives the values between them as render does; keys ease, move and go', async (t) => {
  const { page } = await editor(t, ['-i', moving]);
  const size = row(page, 'Size');
  const toggle = size.locator('.key-toggle');
  const sizeValue = async () => Number(await size.locator('input.number').inputValue());
  // A key on frame 0 takes the value there; a change on frame 40 keys it there.
  await toggle.click();
  await idle(page);
  assert.equal(await toggle.getAttribute('data-state'), 'on');
  await goTo(page, 40);
  assert.equal(await toggle.getAttribute('data-state'), 'animated');
  await setNumber(page, 'Size', 300);
  assert.deepEqual(await keyFrames(page, 'Size'), [0, 40]);
  assert.equal(await toggle.getAttribute('data-state'), 'on');

  // Between the keys the panel shows the value there, and the picture is kvhost render's.
  await goTo(page, 10);
  assert.equal(await sizeValue(), 150);
  await goTo(page, 30);
  assert.equal(await sizeValue(), 250);
  await page.locator('#copy-command').click();
  await page.waitForFunction(() => /Size@40=300/.test(document.getElementById('copy-command').dataset.command ?? ''));
  assert.match(await page.locator('#copy-command').getAttribute('data-command'),
    / -i \S+moving\.mp4 -o out\.mp4 --set '?Size@0=100'? --set '?Size@40=300'?$/);
  execFileSync(kvhost, ['render', plugin, '-i', moving, '-o', path.join(dir, 'keys.%04d.png'), '--quiet',
    '--set', 'Size@0=100', '--set', 'Size@40=300']);
  assert.equal(compare(await framePixels(page), await pngPixels(page, readFileSync(path.join(dir, 'keys.0030.png')))).count, 0,
    'frame 30 differs from kvhost render\'s');

  // The first key eased in: a quarter of the way in time is a sixteenth of the way in value.
  await page.locator('[data-lane="Size"] .key-mark[data-frame="0"]').click();
  await idle(page);
  assert.equal(await frameNumber(page), 0);
  assert.match(await page.locator('#key-bar .key-what').textContent(), /^Size · frame 0 · 100$/);
  await page.locator('#key-ease').selectOption('in');
  await idle(page);
  await goTo(page, 10);
  assert.equal(await sizeValue(), 112.5);

  // Dragged from frame 40 to 20: frame 10 is halfway, a quarter of the way in value.
  await dragKey(page, 'Size', 40, 20, PATCH.frames);
  assert.deepEqual(await keyFrames(page, 'Size'), [0, 20]);
  await goTo(page, 11);
  await goTo(page, 10);
  assert.equal(await sizeValue(), 150);
  await page.locator('#copy-command').click();
  await page.waitForFunction(() => /Size@20=300/.test(document.getElementById('copy-command').dataset.command ?? ''));
  assert.match(await page.locator('#copy-command').getAttribute('data-command'), /--set '?Size@0~in=100'? --set '?Size@20=300'?$/);

  // Deleted with the Delete key once selected; the last key leaves its value as a constant.
  await page.locator('[data-lane="Size"] .key-mark[data-frame="20"]').click();
  await page.keyboard.press('Delete');
  await idle(page);
  assert.deepEqual(await keyFrames(page, 'Size'), [0]);
  await goTo(page, 0);
  await toggle.click();
  await idle(page);
  assert.equal(await page.locator('[data-lane="Size"]').count(), 0);
  assert.equal(await toggle.getAttribute('data-state'), 'none');
  await goTo(page, 30);
  assert.equal(await sizeValue(), 100);
});

test('rendering to a file gives kvhost render\'s bytes for the saved preset; replacing asks; cancelling leaves nothing', async (t) => {
  const { page } = await editor(t, ['--media', media, '--output-dir', output, '-i', moving]);
  // An animated Center and a few constants.
  await row(page, 'Center').locator('.key-toggle').click();
  await idle(page);
  await goTo(page, 59);
  const x = row(page, 'Center').locator('input').nth(0);
  await x.fill('250');
  await x.press('Enter');
  await idle(page);
  await setNumber(page, 'Size', 40);
  const seen = await frameCount(page);
  await row(page, 'Shape').locator('select').selectOption({ label: 'Square' });
  await settled(page, seen);

  // The preset as the page saves it, rendered by the command line.
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save-preset').click()]);
  const preset = path.join(dir, 'saved.json');
  await download.saveAs(preset);
  const saved = JSON.parse(readFileSync(preset, 'utf8'));
  assert.equal(saved.controls.find((c) => c.name === 'Center').keys.length, 2);
  const cli = path.join(dir, 'cli.mp4');
  execFileSync(kvhost, ['render', plugin, '--preset', preset, '-i', moving, '-o', cli, '--quiet']);

  // From the page: the name made safe, progress, the file in the output folder.
  await page.locator('#render-file').click();
  await page.locator('#render-name').fill('../my loupe.mp4');
  await page.locator('#render-go').click();
  assert.equal(await waitForJob(page, 0), 'done');
  assert.match(await page.locator('#job-text').textContent(), /^Wrote my_loupe\.mp4 in the output folder: 60 frames, 320x240, /);
  assert.deepEqual(readdirSync(output).sort(), ['link.png', 'my_loupe.mp4']);
  assert.ok(readFileSync(path.join(output, 'my_loupe.mp4')).equals(readFileSync(cli)), 'the page\'s render differs from kvhost render\'s');

  // The same name again: asked first, replaced only when told.
  await page.locator('#render-file').click();
  await page.locator('#render-name').fill('my_loupe.mp4');
  await page.locator('#render-go').click();
  await page.locator('#render-exists').waitFor();
  assert.match(await page.locator('#render-exists-text').textContent(), /my_loupe\.mp4 is in the output folder already; replace\?/);
  let before = await jobId(page);
  await page.locator('#render-replace').click();
  assert.equal(await waitForJob(page, before), 'done');

  // A long render (the 1080p clip from the media folder) cancelled: no file, no leftovers.
  await page.locator('#open-image').click();
  await page.locator('.media-entry[data-name="hd.mp4"]').click();
  await page.waitForFunction(() => /hd\.mp4/.test(document.getElementById('image-info').textContent));
  await idle(page);
  before = await jobId(page);
  await page.locator('#render-file').click();
  await page.locator('#render-name').fill('long.mp4');
  await page.locator('#render-go').click();
  await page.waitForFunction((after) => {
    const job = document.getElementById('job');
    return Number(job.dataset.id) > after && Number(document.getElementById('job-progress').value) >= 3;
  }, before);
  await page.locator('#job-cancel').click();
  assert.equal(await waitForJob(page, before), 'cancelled');
  assert.deepEqual(readdirSync(output).sort(), ['link.png', 'my_loupe.mp4']);
});

test('refused: paths out of the media folder, unsafe and unknown names, no output folder', async (t) => {
  const { page } = await editor(t, ['--media', media, '--output-dir', output]);
  // The media list shows what may be opened, and nothing else.
  await page.locator('#open-image').click();
  // The list is asked for when the menu opens, and filled in one go when it comes.
  await page.waitForFunction(() => document.querySelector('#media-list li') !== null);
  const listed = await page.locator('.media-entry').evaluateAll((items) => items.map((i) => i.dataset.name));
  assert.deepEqual(listed, ['hd.mp4', 'moving.mp4', 'shots/frame.%04d.png', 'still.png']);
  await page.locator('.media-entry[data-name="shots/frame.%04d.png"]').click();
  await page.waitForFunction(() => /frame\.%04d\.png · 64 × 48 · 3 frames/.test(document.getElementById('image-info').textContent));

  const opens = [
    ['../secret.png', /not a name in the media folder/],
    [path.join(dir, 'secret.png'), /names are relative to the media folder/],
    ['escape.png', /escape\.png: leads out of the media folder/],
    ['.hidden.png', /not a name in the media folder/],
    ['shots/../../secret.png', /not a name in the media folder/],
    ['shots\\frame.0001.png', /not a name in the media folder/],
    ['missing.mp4', /no such file in the media folder/],
  ];
  for (const [name, message] of opens) {
    const answer = await post(page, '/api/open', { name });
    assert.equal(answer.status(), 403, name);
    assert.match((await answer.json()).error, message, name);
  }
  const names = [
    ['', 422, /name a file of a format render writes/],
    ['out.exe', 422, /name a file of a format render writes/],
    ['.mp4', 422, /name a file of a format render writes/],
    ['link.png', 409, /something other than a file is in the way/],
    ['clip.%04d.mp4', 422, /a video is one file/],
  ];
  for (const [name, status, message] of names) {
    const answer = await post(page, '/api/render', { name });
    assert.equal(answer.status(), status, name);
    assert.match((await answer.json()).error, message, name);
  }
  const safe = await post(page, '/api/render', { name: '/etc/../weird name$.%04d.png' });
  assert.equal(safe.status(), 202);
  assert.equal((await safe.json()).name, 'weird_name_.%04d.png');
  await page.waitForFunction(() => document.getElementById('job').dataset.state === 'done');
  assert.ok(existsSync(path.join(output, 'weird_name_.0003.png')));

  // Without --output-dir the page offers no render, and the server refuses one.
  const { page: bare } = await editor(t, ['-i', moving]);
  assert.ok(await bare.locator('#render-file').isDisabled());
  const refused = await post(bare, '/api/render', { name: 'x.mp4' });
  assert.equal(refused.status(), 409);
  assert.match((await refused.json()).error, /needs an output folder: start kvhost serve with --output-dir DIR/);
  const noMedia = await post(bare, '/api/open', { name: 'moving.mp4' });
  assert.equal(noMedia.status(), 409);
});

test('a clip with gaps shows each frame\'s own time and plays each frame as long as render holds it', async (t) => {
  // OpenCV's tree.avi: 68 frames at 15 a second over 29.6 s, most held for several frame times.
  const { page } = await editor(t, ['-i', tree]);
  assert.match(await page.locator('#image-info').textContent(), /tree\.avi · 320 × 240 · 68 frames at 15/);
  const timing = await (await page.request.get(api(page, '/api/timing'))).json();
  const [num, den] = timing.rate;
  const starts = [];
  let at = 0;
  for (const [slots, frames] of timing.slots) for (let i = 0; i < frames; i++) { starts.push(at); at += slots; }
  assert.equal(starts.length, 68);
  const due = (n) => (starts[n] * 1000 * den) / num;  // ms from frame 0, as render lays it
  const timeShown = async (key) => {
    const seen = await frameCount(page);
    await page.keyboard.press(key);
    await settled(page, seen);
    return page.locator('#frame-time').textContent();
  };
  assert.equal(await timeShown('End'), '00:29.533');
  assert.equal(await frameNumber(page), 67);
  assert.equal(await timeShown('Home'), '00:00.000');

  // Every frame shown while playing, and when: never before its time on the clip's clock, which
  // starts after the click on Play.
  await page.evaluate(() => {
    window.shownAt = [];
    window.addEventListener('click', () => { window.playedAt = performance.now(); }, { capture: true, once: true });
    new MutationObserver(() => {
      const img = document.getElementById('frame');
      if (document.body.dataset.playing === 'true') window.shownAt.push([Number(img.dataset.number), performance.now()]);
    }).observe(document.getElementById('frame'), { attributes: true, attributeFilter: ['data-frame'] });
  });
  await page.locator('#play').click();
  await page.waitForFunction(() => document.body.dataset.playing === 'true');
  await sleep(3000);
  await page.waitForFunction(() => window.shownAt.length >= 2);
  await page.locator('#scrubber').focus();
  await page.keyboard.press('Space');
  await page.waitForFunction(() => document.body.dataset.playing === 'false');
  await idle(page);
  const { shownAt, playedAt } = await page.evaluate(() => ({ shownAt: window.shownAt, playedAt: window.playedAt }));
  assert.equal(shownAt[0][0], 0);
  for (const [n, when] of shownAt) {
    // A timer may fire a little early; a frame shown one frame time (67 ms) early is not held.
    assert.ok(when - playedAt >= due(n) - 20, `frame ${n} shown ${Math.round(when - playedAt)} ms in, due at ${Math.round(due(n))}`);
  }
  const last = shownAt[shownAt.length - 1][0];
  report(t, `tree.avi playing: ${shownAt.length} frames shown in 3 s (0 to ${last}, due at ${Math.round(due(last))} ms), ` +
    `the first ${Math.round(shownAt[0][1] - playedAt)} ms after the click`);
});

test('two tabs share one session: each sees the other\'s changes, each keeps its own frame', async (t) => {
  const { page: one, server } = await editor(t, ['-i', moving]);
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 }, bypassCSP: true });
  t.after(() => context.close());
  context.setDefaultTimeout(120000);  // as openPage's
  const two = await context.newPage();
  await two.goto(server.url);
  await settled(two, 0);
  await goTo(one, 12);

  const seen = await frameCount(one);
  await row(one, 'Shape').locator('select').selectOption({ label: 'Square' });
  await settled(one, seen);
  await two.waitForFunction(() => document.querySelector('[data-control="Shape"] select').selectedOptions[0].textContent === 'Square');

  await row(two, 'Size').locator('.key-toggle').click();
  await idle(two);
  await one.waitForFunction(() => document.querySelectorAll('[data-lane="Size"] .key-mark').length === 1);
  assert.deepEqual(await keyFrames(one, 'Size'), [0]);
  assert.equal(await frameNumber(one), 12);
  assert.equal(await frameNumber(two), 0);

  // A clip the second tab uploads is the first tab's too.
  const small = path.join(dir, 'upload.mp4');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc=size=96x64:rate=10', '-frames:v', '15', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', small]);
  await two.locator('#file-input').setInputFiles(small);
  await two.waitForFunction(() => /upload\.mp4 · 96 × 64 · 15 frames at 10 fps/.test(document.getElementById('image-info').textContent));
  await one.waitForFunction(() => /upload\.mp4 · 96 × 64 · 15 frames/.test(document.getElementById('image-info').textContent));
  await one.screenshot({ path: path.join(artifacts, 'editor-two-tabs.png') });
});

test('tracking from a frame keys the Center along the patch\'s path and marks the frames it lost', async (t) => {
  const { page } = await editor(t, ['--media', media, '--output-dir', output]);
  await page.locator('#open-image').click();
  await page.locator('.media-entry[data-name="moving.mp4"]').click();
  await page.waitForFunction(() => /^moving\.mp4 · 320 × 240 · 60 frames/.test(document.getElementById('image-info').textContent));
  await idle(page);
  // The crosshair on the patch on frame 10.
  await goTo(page, 10);
  const [cx, cy] = patchCenter(10);
  const centre = row(page, 'Center').locator('input');
  await centre.nth(0).fill(String(cx));
  await centre.nth(1).fill(String(cy));
  await centre.nth(1).press('Enter');
  await idle(page);
  await page.locator('#track-w').fill(String(PATCH.side));
  await page.locator('#track-h').fill(String(PATCH.side));
  await page.locator('#track').click();
  assert.equal(await waitForJob(page, 0), 'done');
  // Nothing to replace: put in at once.
  await page.waitForFunction(() => /^Center keys on frames 0-59, the target lost on \d+$/.test(document.getElementById('job-text').textContent));
  await page.waitForFunction(() => document.querySelectorAll('[data-lane="Center"] .key-mark').length === 60);

  // Every key where the patch is in view lies on its path; the frames it was hidden are marked.
  const { controls, lost } = await state(page, 10);
  const keys = controls.find((c) => c.name === 'Center').keys;
  assert.deepEqual(keys.map((k) => k.frame), [...Array(PATCH.frames).keys()]);
  let worst = 0;
  for (const key of keys) {
    if (key.frame >= PATCH.hidden[0] && key.frame <= PATCH.hidden[1] + 2) continue;
    const [x, y] = key.value.split(',').map(Number);
    const [tx, ty] = patchCenter(key.frame);
    worst = Math.max(worst, Math.hypot(x - tx, y - ty));
  }
  assert.ok(worst <= 3, `a key lies ${worst.toFixed(2)} px from the path`);
  t.diagnostic(`tracked keys within ${worst.toFixed(2)} px of the patch's path`);
  assert.ok(lost.length > 0, 'no frame marked lost');
  assert.ok(lost.every((f) => f >= PATCH.hidden[0] && f <= PATCH.hidden[1] + 2), `lost frames ${lost}`);
  assert.ok(lost.includes(PATCH.hidden[0] + 2), `lost frames ${lost}`);
  assert.equal(Number(await page.locator('.lost-marks').getAttribute('data-count')), lost.length);
  await goTo(page, 45);
  const [x45] = patchCenter(45);
  assert.ok(Math.abs(Number(await centre.nth(0).inputValue()) - x45) <= 3);
  // The picture of the page the README shows: the lens on the patch, growing over the clip.
  await setNumber(page, 'Size', 30);
  await row(page, 'Magnification').locator('.key-toggle').click();
  await idle(page);
  await goTo(page, 0);
  await setNumber(page, 'Magnification', 300);
  await goTo(page, 45);
  await page.screenshot({ path: path.join(artifacts, 'editor.png') });

  // Again over frames 20 to 40 only, the lens switched off around them: it asks before it
  // replaces the keys there, and keeps them when told to.
  await goTo(page, 22);
  await page.locator('#track-options').click();
  await page.locator('#track-first').fill('20');
  await page.locator('#track-last').fill('40');
  await page.locator('#track-outside').selectOption('off');
  await page.screenshot({ path: path.join(artifacts, 'editor-track-options.png') });
  const asking = () => page.waitForFunction(() => document.getElementById('job').dataset.state === 'asking');
  await page.locator('#track').click();
  await asking();
  await page.screenshot({ path: path.join(artifacts, 'editor-track-ask.png') });
  assert.match(await page.locator('#job-text').textContent(), /^Center has keys on frames 20, 21, 22, 23, 24 and 16 more within 20-40\. Replace them with the track\?$/);
  const kept = (await state(page, 10)).controls.find((c) => c.name === 'Center').keys;
  await page.locator('#track-keep').click();
  await page.waitForFunction(() => /^Track dropped/.test(document.getElementById('job-text').textContent));
  assert.deepEqual((await state(page, 10)).controls.find((c) => c.name === 'Center').keys, kept);
  await page.locator('#track').click();
  await asking();
  await page.locator('#track-replace').click();
  await page.waitForFunction(() => /^Center keys on frames 20-40/.test(document.getElementById('job-text').textContent));
  const after = await state(page, 10);
  const centerKeys = after.controls.find((c) => c.name === 'Center').keys;
  assert.equal(centerKeys.length, 60);
  // Outside 20-40 the keys of the first track stay; the Opacity switches the lens off there.
  assert.deepEqual(centerKeys.filter((k) => k.frame < 20 || k.frame > 40), kept.filter((k) => k.frame < 20 || k.frame > 40));
  assert.deepEqual(after.controls.find((c) => c.name === 'Opacity').keys.map((k) => [k.frame, Number(k.value)]),
    [[19, 0], [20, 100], [40, 100], [41, 0]]);

  // Tracking again, cancelled at once: the keys stay as they were.
  await page.locator('#track-options').click();
  await page.locator('#track-first').fill('');
  await page.locator('#track-last').fill('');
  const before = await jobId(page);
  await page.locator('#track').click();
  await page.locator('#job-cancel').click();
  const ended = await waitForJob(page, before);
  assert.ok(ended === 'cancelled' || ended === 'done', ended);
  if (ended === 'cancelled') assert.deepEqual((await state(page, 10)).controls.find((c) => c.name === 'Center').keys, centerKeys);
});
