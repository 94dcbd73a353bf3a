// The kvhost serve page in Debian's Chromium: each test starts its own server on a free
// loopback port and drives the page as a person would. A screenshot is kept in ARTIFACT_DIR.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, openSync, ftruncateSync, closeSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  artifacts, compare, frameCount, framePixels, idle, openPage, row, settled, sleep, slowAnswers,
  sourceRoot,
} from './harness.mjs';

const controlNames = ['Shape', 'Center', 'Magnification', 'Link', 'Size', 'Feather', 'Opacity',
  'Scaling', 'Blending Mode', 'Resize Layer'];

// A PNG of width x height made by the page's own canvas, as bytes.
async function pngOf(page, width, height) {
  const base64 = await page.evaluate(([w, h]) => {
    const canvas = document.createElement('canvas');
    canvas.width = w;
    canvas.height = h;
    const context = canvas.getContext('2d');
    for (let y = 0; y < h; y++) {
      for (let x = 0; x < w; x++) {
        context.fillStyle = `rgb(${(x * 50) % 256}, ${(y * 80) % 256}, ${((x + y) * 30) % 256})`;
        context.fillRect(x, y, 1, 1);
      }
    }
    return canvas.toDataURL('image/png').split(',')[1];
  }, [width, height]);
  return Buffer.from(base64, 'base64');
}

async function choose(page, control, label) {
  const seen = await frameCount(page);
  await row(page, control).locator('select').selectOption({ label });
  await settled(page, seen);
}

test('the panel lists the ten controls as the effect registered them', async (t) => {
  const { page } = await openPage(t);
  assert.deepEqual(await page.locator('[data-control]').evaluateAll((rows) => rows.map((r) => r.dataset.control)), controlNames);

  const magnification = row(page, 'Magnification');
  assert.equal(await magnification.locator('input[type=range]').getAttribute('max'), '600');
  assert.equal(await magnification.locator('input.number').inputValue(), '150');
  const blending = row(page, 'Blending Mode').locator('select');
  assert.equal(await blending.locator('option').count(), 22);
  assert.equal(await blending.locator('option[disabled]').count(), 4);
  assert.equal(await blending.inputValue(), '2');  // Normal
  assert.equal(await row(page, 'Resize Layer').locator('label').textContent(), 'Resize Layer');

  // Keyboard: the Size slider moves with the arrow keys and the frame follows.
  const size = row(page, 'Size');
  const seen = await frameCount(page);
  await size.locator('input[type=range]').focus();
  await page.keyboard.press('ArrowRight');
  await settled(page, seen);
  assert.equal(await size.locator('input.number').inputValue(), '100.1');

  // Tooltips say what each control means; the units are shown beside the numbers.
  const tips = [
    ['Size', /radius in pixels/],
    ['Feather', /widens the lens outward/],
    ['Magnification', /in per cent/],
    ['Link', /Resize Layer.*greys it/],
    ['Resize Layer', /only while Link is None/],
  ];
  for (const [name, text] of tips) assert.match(await row(page, name).getAttribute('title'), text, name);
  assert.equal(await magnification.locator('.unit').textContent(), '%');
  assert.equal(await size.locator('.unit').textContent(), 'px');
  const blendingTip = () => blending.getAttribute('title');
  assert.match(await blendingTip(), /^Normal composites the lens over the layer/);
  await choose(page, 'Blending Mode', 'None');
  assert.match(await blendingTip(), /^None shows the lens alone, on a transparent layer/);
  await choose(page, 'Link', 'Size To Magnification');
  assert.equal(await row(page, 'Resize Layer').locator('.greyed-note').textContent(), 'greyed while Link is not None');
});

test('dragging the crosshair moves the lens in the rendered image', async (t) => {
  const { page } = await openPage(t);
  const start = await framePixels(page);
  const centre = row(page, 'Center').locator('input');
  const x0 = Number(await centre.nth(0).inputValue());
  const y0 = Number(await centre.nth(1).inputValue());
  const beforeView = await page.request.get(new URL('/api/frame?view=before', page.url()).href);
  assert.equal(beforeView.status(), 200);

  const box = await page.locator('#crosshair').boundingBox();
  const from = [box.x + box.width / 2, box.y + box.height / 2];
  const seen = await frameCount(page);
  await page.mouse.move(...from);
  await page.mouse.down();
  await page.mouse.move(from[0] + 220, from[1] + 90, { steps: 12 });
  // While the pointer is held the frames come at reduced resolution.
  await page.waitForFunction(() => document.getElementById('frame').dataset.scale !== '1');
  await page.mouse.up();
  await settled(page, seen);

  const moved = await framePixels(page);
  const change = compare(start, moved);
  assert.ok(change.count > 2000, `only ${change.count} pixels changed`);
  const x = Number(await centre.nth(0).inputValue());
  const y = Number(await centre.nth(1).inputValue());
  assert.ok(x > x0 + 150 && y > y0 + 60, `centre went from ${x0},${y0} to ${x},${y}`);

  // The lens left its old place and arrived at the new one: both areas changed, nothing else.
  const { width, height } = moved;
  const changedNear = (cx, cy, r) => {
    let n = 0;
    for (let py = Math.max(0, cy - r); py < Math.min(height, cy + r); py++) {
      for (let px = Math.max(0, cx - r); px < Math.min(width, cx + r); px++) {
        const i = (py * width + px) * 4;
        if (start.data[i] !== moved.data[i] || start.data[i + 1] !== moved.data[i + 1]) n++;
      }
    }
    return n;
  };
  assert.ok(changedNear(Math.round(x0), Math.round(y0), 40) > 500, 'the old lens place did not change');
  assert.ok(changedNear(Math.round(x), Math.round(y), 40) > 500, 'the new lens place did not change');
  assert.ok(changedNear(60, height - 60, 40) === 0, 'pixels far from both lenses changed');
});

test('choosing Link "Size To Magnification" greys Resize Layer, and None enables it', async (t) => {
  const { page } = await openPage(t);
  const resize = row(page, 'Resize Layer');
  assert.equal(await resize.getAttribute('data-greyed'), 'false');
  await choose(page, 'Link', 'Size To Magnification');
  assert.equal(await resize.getAttribute('data-greyed'), 'true');
  assert.ok(await resize.locator('input[type=checkbox]').isDisabled());
  await choose(page, 'Link', 'None');
  assert.ok(await resize.locator('input[type=checkbox]').isEnabled());

  // A lens past the layer's edge grows the layer when asked, and the page says so.
  const x = row(page, 'Center').locator('input').nth(0);
  const moved = await frameCount(page);
  await x.fill('20');
  await x.press('Enter');
  await settled(page, moved);
  const seen = await frameCount(page);
  await resize.locator('input[type=checkbox]').check();
  await settled(page, seen);
  const status = await page.locator('#status-output').textContent();
  assert.match(status, /Layer resized: output \d+ × \d+, input at \(\d+, \d+\)/);
  assert.equal(await page.locator('#layer-outline').isVisible(), true);
});

test('switching Blending Mode changes the picture; before/after shows the input', async (t) => {
  const { page } = await openPage(t);
  const normal = await framePixels(page);
  await choose(page, 'Blending Mode', 'Difference');
  const difference = await framePixels(page);
  assert.ok(compare(normal, difference).count > 1000);

  let seen = await frameCount(page);
  await page.locator('#compare').click();
  await settled(page, seen);
  assert.equal(await page.locator('#compare').getAttribute('aria-pressed'), 'true');
  const input = await framePixels(page);
  assert.ok(compare(input, difference).count > 1000);
  seen = await frameCount(page);
  await page.keyboard.press('b');
  await settled(page, seen);
  assert.equal(compare(await framePixels(page), difference).count, 0);

  await page.locator('#copy-command').click();
  await page.waitForFunction(() => document.getElementById('copy-command').dataset.command);
  assert.match(await page.locator('#copy-command').getAttribute('data-command'),
    /^kvhost render \/\S+\/Vizorel\.kvx -i \/\S+\/kvhost\/assets\/demo\.png -o out\.png --set 'Blending Mode=Difference'$/);
  // The note goes with the next change instead of standing beside a picture it no longer fits.
  assert.match(await page.locator('#status-note').textContent(), /^Copied: kvhost render/);
  await choose(page, 'Shape', 'Square');
  assert.equal(await page.locator('#status-note').textContent(), '');
});

test('a bad value is refused with a visible message and changes nothing', async (t) => {
  const { page } = await openPage(t);
  const field = row(page, 'Magnification').locator('input.number');
  const seen = await frameCount(page);
  await field.fill('50000');
  await field.press('Enter');
  await settled(page, seen);
  const message = page.locator('#message');
  assert.ok(await message.isVisible());
  assert.match(await message.textContent(), /Magnification must be between 100 and 20000, got 50000/);
  assert.equal(await field.getAttribute('aria-invalid'), 'true');
  assert.equal(await row(page, 'Magnification').locator('input[type=range]').inputValue(), '150');
  await page.screenshot({ path: path.join(artifacts, 'preview-refused-value.png') });

  // A value past the slider's end but inside the valid range is taken.
  const again = await frameCount(page);
  await field.fill('1200');
  await field.press('Enter');
  await settled(page, again);
  assert.ok(await message.isHidden());
  assert.equal(await field.inputValue(), '1200');

  // An image picked from disk replaces the demo picture.
  const small = await page.request.get(new URL('/api/frame?view=before&scale=4', page.url()).href);
  const picked = await frameCount(page);
  await page.locator('#file-input').setInputFiles({ name: 'small.png', mimeType: 'image/png', buffer: await small.body() });
  await settled(page, picked);
  assert.match(await page.locator('#image-info').textContent(), /small\.png · 240 × 135/);
  await page.screenshot({ path: path.join(artifacts, 'preview.png') });
});

test('a field being typed in keeps its text, each change goes once, every nudge counts', async (t) => {
  const { page } = await openPage(t);
  const sent = [];
  page.on('request', (r) => {
    if (!r.url().endsWith('/api/control')) return;
    const { name, value } = JSON.parse(r.postData());
    sent.push({ name, value });
  });
  await slowAnswers(page, 400);

  // Magnification goes on Enter; its late answer comes while Size is being typed.
  const magnification = row(page, 'Magnification').locator('input.number');
  const size = row(page, 'Size').locator('input.number');
  await magnification.fill('311');
  await magnification.press('Enter');
  await size.selectText();
  await size.pressSequentially('4321', { delay: 150 });
  assert.equal(await size.inputValue(), '4321');
  await size.press('Tab');
  await idle(page);
  assert.deepEqual(sent, [{ name: 'Magnification', value: '311' }, { name: 'Size', value: '4321' }]);
  assert.equal(await magnification.inputValue(), '311');
  assert.equal(await size.inputValue(), '4321');

  // Presses faster than the answers, which come back in between: every one of them counts.
  const centre = row(page, 'Center').locator('input');
  const x0 = Number(await centre.nth(0).inputValue());
  const y0 = Number(await centre.nth(1).inputValue());
  await page.locator('#crosshair').focus();
  for (let i = 0; i < 10; i++) {
    await page.keyboard.press('ArrowRight');
    await sleep(60);
  }
  await page.keyboard.press('Shift+ArrowDown');
  await idle(page);
  assert.equal(Number(await centre.nth(0).inputValue()), x0 + 10);
  assert.equal(Number(await centre.nth(1).inputValue()), y0 + 10);
  const state = await (await page.request.get(new URL('/api/state', page.url()).href)).json();
  assert.deepEqual(state.controls.find((c) => c.name === 'Center').value, [x0 + 10, y0 + 10]);
});

test('uploads: the limits named, no stale note, a tiny image fitted, a placeholder in the command', async (t) => {
  const { page } = await openPage(t);
  const message = page.locator('#message-text');
  const noteText = () => page.locator('#status-note').textContent();

  // Over the byte limit: refused at once, naming both limits (a sparse file: no disk used).
  const folder = mkdtempSync(path.join(os.tmpdir(), 'kvhost-upload-'));
  t.after(() => rmSync(folder, { recursive: true, force: true }));
  const huge = path.join(folder, 'huge.png');
  const fd = openSync(huge, 'w');
  ftruncateSync(fd, 64 * 1024 * 1024 + 1);
  closeSync(fd);
  await page.locator('#file-input').setInputFiles(huge);
  await page.waitForFunction(() => !document.getElementById('message').hidden);
  assert.match(await message.textContent(), /^huge\.png is 64 MB: the preview takes images of at most 64 MB and 32 megapixels/);

  // A broken file: the error is shown and "Reading trunc.png…" does not stay behind.
  const tiny = await pngOf(page, 5, 3);
  await page.locator('#file-input').setInputFiles({ name: 'trunc.png', mimeType: 'image/png', buffer: tiny.subarray(0, 40) });
  await page.waitForFunction(() => /^trunc\.png: /.test(document.getElementById('message-text').textContent));
  assert.equal(await noteText(), '');

  // A 5 x 3 picture fills the stage, enlarged by a whole factor with square pixels.
  const seen = await frameCount(page);
  await page.locator('#file-input').setInputFiles({ name: 'tiny.png', mimeType: 'image/png', buffer: tiny });
  await settled(page, seen);
  assert.ok(await page.locator('#message').isHidden());
  const box = await page.locator('#frame-box').boundingBox();
  const stage = await page.locator('#stage').evaluate((s) => ({ width: s.clientWidth - 48, height: s.clientHeight - 48 }));
  assert.ok(box.width > stage.width * 0.8 || box.height > stage.height * 0.8, `shown at ${box.width} x ${box.height}`);
  assert.equal(box.width % 5, 0);
  assert.equal(box.width / 5, box.height / 3);
  assert.equal(await page.locator('#frame').evaluate((img) => getComputedStyle(img).imageRendering), 'pixelated');
  assert.equal((await framePixels(page)).width, 5);

  await page.locator('#copy-command').click();
  await page.waitForFunction(() => document.getElementById('copy-command').dataset.command?.includes('tiny'));
  assert.match(await page.locator('#copy-command').getAttribute('data-command'), / -i PATH\/TO\/tiny\.png -o out\.png/);
  await page.screenshot({ path: path.join(artifacts, 'preview-tiny-image.png') });
});

test('a 420 px window puts the panel below the picture with every control in reach', async (t) => {
  const { page } = await openPage(t, { width: 420, height: 800 });
  const width = 420;
  const stage = await page.locator('#stage').boundingBox();
  const panel = await page.locator('.panel').boundingBox();
  assert.ok(panel.y >= stage.y + stage.height - 1, `panel at ${panel.y}, stage ends at ${stage.y + stage.height}`);
  assert.ok(stage.width > 300);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth) <= width);
  for (const control of [...controlNames, 'toolbar']) {
    const target = control === 'toolbar' ? page.locator('.actions') : row(page, control);
    await target.scrollIntoViewIfNeeded();
    const b = await target.boundingBox();
    assert.ok(b.x >= 0 && b.x + b.width <= width + 0.5, `${control} spans ${b.x} to ${b.x + b.width}`);
  }
  // The last control works from down there.
  const seen = await frameCount(page);
  await row(page, 'Resize Layer').locator('input[type=checkbox]').check();
  await settled(page, seen);
  await page.locator('#copy-command').click();
  await page.waitForFunction(() => document.getElementById('copy-command').dataset.command?.includes('Resize Layer=on'));
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, 'preview-420px.png'), fullPage: true });
});

// How long a full-resolution 1080p frame takes from the page's request to the picture on show
// (fetch, PNG decode, layout): reported with the test's diagnostics, never judged here; the
// server's side is timed by `scripts/bench --io`.
test('a full-resolution 1080p frame reaches the page', async (t) => {
  const { page } = await openPage(t);
  const image = path.join(artifacts, 'frame-1080p.png');
  execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', '-i', path.join(sourceRoot, 'kvhost/assets/demo.png'),
    '-vf', 'scale=1920:1080', '-pix_fmt', 'rgba', image]);
  const picked = await frameCount(page);
  await page.locator('#file-input').setInputFiles(image);
  await settled(page, picked);
  const times = [];
  for (let i = 0; i < 7; i++) {
    const seen = await frameCount(page);
    await page.locator('#crosshair').press('ArrowRight');  // a key move asks for a full frame
    await settled(page, seen);
    const status = await page.locator('#status-render').textContent();
    times.push(Number(status.match(/([\d.,\s]+) ms/)[1].replace(/[^\d.]/g, '')));
  }
  assert.equal(await page.locator('#frame').evaluate((img) => img.naturalWidth), 1920);
  times.sort((a, b) => a - b);
  t.diagnostic(`full-resolution 1080p frame, request to picture: median ${times[3]} ms (${times.join(', ')} ms)`);
});
