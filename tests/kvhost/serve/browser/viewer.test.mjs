// The viewer in Debian's Chromium: the lens drawn where the effect draws it (held to the rendered
// pixels at every downsample and with the layer resized), its handles changing Size and Feather
// by the distance dragged, the overlay never part of a frame or a saved PNG, and zoom and pan
// with the region in view rendered at full resolution from 100 % up. The times measured (a handle
// drag's round trip, a 4K frame at 100 %) are reported, never held to a figure.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { appendFileSync, existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  artifacts, compare, frameCount, framePixels, idle, kvhost, openPage, plugin, pngPixels, row, settled,
} from './harness.mjs';

let dir;
let still;
let clip;
let uhd;
const ffmpeg = (args) => execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-y', ...args]);
const speedReport = () => path.join(artifacts, 'viewer-speed.txt');

// Real pictures where Debian's packages have them (scripts/install-deps installs both), so that
// the screenshots show footage; a test card where they do not.
const footage = '/usr/share/doc/opencv-doc/examples/data';
const photos = '/usr/lib/python3/dist-packages/skimage/data';
const have = (...files) => files.every((f) => existsSync(f));

before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'kvhost-viewer-'));
  still = path.join(dir, 'still.png');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=1', '-frames:v', '1', still]);
  clip = path.join(dir, 'clip.mp4');
  const walkers = path.join(footage, 'vtest.avi');
  ffmpeg([...(have(walkers) ? ['-i', walkers, '-vf', 'scale=640:360'] : ['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25']),
    '-frames:v', '40', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip]);
  // A 4K frame: photographs at their own resolution laid on a test card.
  uhd = path.join(dir, 'uhd.png');
  const laid = [[path.join(photos, 'retina.jpg'), 40, 40], [path.join(footage, 'aloeL.jpg'), 1500, 60],
    [path.join(photos, 'hubble_deep_field.jpg'), 2820, 60], [path.join(photos, 'astronaut.png'), 40, 1560],
    [path.join(photos, 'coffee.png'), 620, 1600], [path.join(photos, 'chelsea.png'), 1300, 1650]];
  const inputs = have(...laid.map(([f]) => f)) ? laid : [];
  const chain = inputs.map(([, x, y], i) => `[${i ? `v${i}` : '0'}][${i + 1}]overlay=${x}:${y}[v${i + 1}]`).join(';');
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=3840x2160:rate=1', ...inputs.flatMap(([f]) => ['-i', f]),
    ...(inputs.length ? ['-filter_complex', chain, '-map', `[v${inputs.length}]`] : []), '-frames:v', '1', uhd]);
  writeFileSync(speedReport(), '');
});
after(() => { if (dir) rmSync(dir, { recursive: true, force: true }); });

function report(t, line) {
  t.diagnostic(line);
  appendFileSync(speedReport(), `${line}\n`);
}

const url = (page, route) => new URL(route, page.url()).href;
const set = async (page, name, value) => {
  const answer = await page.request.post(url(page, '/api/control'), { data: { name, value: String(value) } });
  assert.equal(answer.status(), 200, `${name}=${value}: ${await answer.text()}`);
};
const command = async (page) => (await (await page.request.get(url(page, '/api/command'))).json()).command;

// Renders `command` (the page's own) with kvhost render into `out`.
function renderCommand(line, input, out) {
  const args = line.split(' --set ').slice(1).map((s) => s.replace(/^'|'$/g, ''));
  execFileSync(kvhost, ['render', plugin, '-i', input, '-o', out, '--quiet', ...args.flatMap((a) => ['--set', a])]);
}

test('the lens outline is where the effect draws it, at every downsample and with the layer resized', async (t) => {
  const { page } = await openPage(t, { width: 1280, height: 720 }, ['-i', still]);
  await set(page, 'Blending Mode', 'None');  // the lens alone: its coverage is the alpha
  const cases = [
    { shape: 1, center: [80, 60], magnification: 150, link: 1, size: 30, feather: 0, scale: 1 },
    { shape: 1, center: [70.5, 50], magnification: 150, link: 3, size: 20, feather: 6, scale: 2 },
    { shape: 2, center: [80, 60], magnification: 150, link: 1, size: 25, feather: 8, scale: 1 },
    { shape: 2, center: [60, 70], magnification: 200, link: 2, size: 12, feather: 5, scale: 4 },
    { shape: 2, center: [80, 60], magnification: 150, link: 1, size: 3, feather: 10, scale: 1 },  // inner edge past the centre
    // Past the layer's edge, the layer grown round the lens (the source still inside the layer,
    // so that the lens is opaque wherever it covers).
    { shape: 1, center: [14, 30], magnification: 300, link: 1, size: 24, feather: 4, scale: 2, resize: true },
    { shape: 2, center: [140, 105], magnification: 300, link: 1, size: 30, feather: 9, scale: 1, resize: true },
  ];
  for (const c of cases) {
    const what = JSON.stringify(c);
    await set(page, 'Shape', c.shape === 1 ? 'Circle' : 'Square');
    await set(page, 'Center', c.center.join(','));
    await set(page, 'Magnification', c.magnification);
    await set(page, 'Link', c.link);
    await set(page, 'Size', c.size);
    await set(page, 'Feather', c.feather);
    await set(page, 'Resize Layer', c.resize ? 'on' : 'off');
    // Every pixel against the outlines the page draws: inside the outer edge where the lens
    // covers anything, inside the inner edge where it covers all, and the Size outline where
    // it covers half. Each outline is tried a hundredth of a pixel out and in.
    const result = await page.evaluate(async (values) => {
      const { lensGeometry, outlinePath } = await import('/assets/lens.js');
      const response = await fetch(`/api/frame?scale=${values.scale}`);
      const image = await createImageBitmap(await response.blob());
      const canvas = new OffscreenCanvas(image.width, image.height);
      const context = canvas.getContext('2d');
      context.drawImage(image, 0, 0);
      const alpha = context.getImageData(0, 0, image.width, image.height).data;
      const s = values.scale;
      const origin = [Number(response.headers.get('X-Origin-X')), Number(response.headers.get('X-Origin-Y'))];
      const g = lensGeometry(values, { scale: s, originX: origin[0] * s, originY: origin[1] * s });
      const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      document.body.append(svg);
      const outline = (d) => {
        const p = document.createElementNS('http://www.w3.org/2000/svg', 'path');
        p.setAttribute('d', outlinePath(g, d, 1 / s));
        svg.append(p);
        return (x, y) => p.isPointInFill(new DOMPoint(x, y));
      };
      const w = g.featherWidth;
      const e = 0.01 * s;
      const rules = [
        ['covered outside the outer edge', outline(w + e), (a, inside) => a === 0 || inside],
        ['uncovered well inside the outer edge', outline(w * 0.95 - e), (a, inside) => a > 0 || !inside],
        ['fully covered outside the inner edge', outline(e), (a, inside) => a < 255 || inside],
        ['half covered outside the Size outline', outline(w / 2 + e), (a, inside) => a < 128 || inside],
        ['under half covered inside the Size outline', outline(w / 2 - e), (a, inside) => a >= 127 || !inside],
      ];
      const wrong = {};
      let covered = 0;
      for (let y = 0; y < image.height; y++) {
        for (let x = 0; x < image.width; x++) {
          const a = alpha[(y * image.width + x) * 4 + 3];
          if (a > 0) covered += 1;
          for (const [name, inside, ok] of rules) {
            if (!ok(a, inside(x + 0.5, y + 0.5))) wrong[name] = (wrong[name] ?? 0) + 1;
          }
        }
      }
      svg.remove();
      return { wrong, covered, size: [image.width, image.height], origin };
    }, c);
    assert.ok(result.covered > 0, `${what}: no lens drawn`);
    if (c.resize) assert.notDeepEqual(result.origin, [0, 0], `${what}: the layer was not resized`);
    assert.deepEqual(result.wrong, {}, `${what}: ${JSON.stringify(result)}`);
  }
});

// A page on `name` of the test's folder, opened from it as the media folder (so that the page
// names it as a user's would be named).
async function opened(t, name) {
  const { page } = await openPage(t, { width: 1280, height: 720 }, ['--media', dir]);
  const answer = await page.request.post(url(page, '/api/open'), { data: { name } });
  assert.equal(answer.status(), 200, await answer.text());
  await page.reload();
  await settled(page, 0);
  return page;
}

// Drags a handle by (dx, dy) screen pixels; the time from release to the full-resolution frame.
async function dragHandle(page, handle, dx, dy) {
  const box = await page.locator(handle).boundingBox();
  const seen = await frameCount(page);
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 10 });
  await page.evaluate(() => { window.releasedAt = performance.now(); });
  await page.mouse.up();
  await settled(page, seen);
  return page.evaluate(() => performance.now() - window.releasedAt);
}

const number = async (page, control) => Number(await row(page, control).locator('input.number').inputValue());

test('the handles change Size and Feather by the distance dragged, keyed where animated; the outline is no part of the frame', async (t) => {
  const page = await opened(t, 'clip.mp4');
  assert.equal(await page.evaluate(() => document.body.dataset.zoom), '1');  // 640 x 360 fits at 100 %
  const times = [];
  times.push(await dragHandle(page, '#size-handle', 40, 0));
  assert.equal(await number(page, 'Size'), 140);
  times.push(await dragHandle(page, '#feather-handle', 0, 15));
  assert.equal(await number(page, 'Feather'), 15);
  // The outline follows: Size on the right of the centre, the outer edge below it.
  const overlay = await page.locator('#lens-overlay').evaluate((svg) => ({ ...svg.dataset }));
  assert.equal(Number(overlay.size), 140);
  assert.equal(Number(overlay.outer), 140 + 15 + 0.75);
  // Tied to a magnification of 200 %, the outline moves twice as far as Size does.
  await row(page, 'Link').locator('select').selectOption({ label: 'Size To Magnification' });
  await idle(page);
  await row(page, 'Magnification').locator('input.number').fill('200');
  await row(page, 'Magnification').locator('input.number').press('Enter');
  await idle(page);
  times.push(await dragHandle(page, '#size-handle', -40, 0));
  assert.equal(await number(page, 'Size'), 120);
  // Keyed like the Center: once Size has a key, a drag on another frame keys it there.
  await row(page, 'Size').locator('.key-toggle').click();
  await idle(page);
  const seen = await frameCount(page);
  await page.locator('#frame-number').fill('30');
  await page.locator('#frame-number').press('Enter');
  await settled(page, seen);
  times.push(await dragHandle(page, '#size-handle', 30, 0));
  const state = await (await page.request.get(url(page, '/api/state?frame=30'))).json();
  assert.deepEqual(state.controls.find((c) => c.name === 'Size').keys.map((k) => [k.frame, k.value]), [[0, '120'], [30, '135']]);
  // The whole drag is one step back.
  await page.keyboard.press('Control+z');
  await idle(page);
  assert.equal((await (await page.request.get(url(page, '/api/state?frame=30'))).json()).controls.find((c) => c.name === 'Size').keys.length, 1);
  report(t, `handle drag: ${times.map((ms) => ms.toFixed(0)).join(', ')} ms from release to the full-resolution 640 x 360 frame`);

  // G and the button hide and show the outline; shown or not, the picture and the saved PNG are
  // the command line's.
  await page.keyboard.press('g');
  assert.equal(await page.locator('#lens-overlay').getAttribute('hidden'), '');
  assert.ok(await page.locator('#size-handle').isHidden());
  await page.locator('#lens-toggle').click();
  assert.equal(await page.locator('#lens-toggle').getAttribute('aria-pressed'), 'true');
  assert.ok(await page.locator('#feather-handle').isVisible());
  const cli = path.join(dir, 'cli.%04d.png');
  renderCommand(await command(page), clip, cli);
  const expected = await pngPixels(page, readFileSync(path.join(dir, 'cli.0030.png')));
  assert.equal(compare(await framePixels(page), expected).count, 0, 'the frame on show is not kvhost render\'s');
  const [download] = await Promise.all([page.waitForEvent('download'), page.locator('#save').click()]);
  assert.equal(download.suggestedFilename(), 'clip-frame-30.png');
  const saved = path.join(dir, 'saved.png');
  await download.saveAs(saved);
  assert.equal(compare(await pngPixels(page, readFileSync(saved)), expected).count, 0, 'the saved PNG is not kvhost render\'s');
  // The region Track from here follows shows while its field is in use, centred on the
  // crosshair; its corner sizes it about the centre.
  assert.ok(await page.locator('#track-region').isHidden());
  await page.locator('#track-w').focus();
  const region = page.locator('#track-region');
  await region.waitFor();
  const [shown, centre] = await Promise.all([region.boundingBox(), page.locator('#crosshair').boundingBox()]);
  assert.ok(Math.abs(shown.width - 64) < 1 && Math.abs(shown.height - 64) < 1, JSON.stringify(shown));
  assert.ok(Math.abs(shown.x + 32 - (centre.x + centre.width / 2)) < 1.5, 'the region is not centred on the crosshair');
  const corner = await page.locator('#track-region-handle').boundingBox();
  await page.mouse.move(corner.x + corner.width / 2, corner.y + corner.height / 2);
  await page.mouse.down();
  await page.mouse.move(corner.x + corner.width / 2 + 20, corner.y + corner.height / 2 + 5, { steps: 4 });
  await page.mouse.up();
  // Twice the corner's distance from the centre each way.
  const sides = [corner.x + corner.width / 2 + 20 - (centre.x + centre.width / 2), corner.y + corner.height / 2 + 5 - (centre.y + centre.height / 2)];
  const sized = [Number(await page.locator('#track-w').inputValue()), Number(await page.locator('#track-h').inputValue())];
  assert.ok(sized.every((v, i) => Math.abs(v - 2 * sides[i]) <= 1), `${sized} for ${sides.map((d) => 2 * d)}`);
  assert.deepEqual(await region.evaluate((r) => [Number(r.dataset.width), Number(r.dataset.height)]), sized);
  await page.locator('#track-w').blur();
  assert.ok(await page.locator('#track-region').isHidden());

  // The picture docs/editor.md shows: a square lens, its soft edge between the dashed lines.
  await row(page, 'Size').locator('.key-toggle').click();  // Size's key here goes, and with it its keys
  await idle(page);
  for (const [name, value] of [['Link', 'None'], ['Shape', 'Square'], ['Magnification', 250], ['Size', 70], ['Feather', 16], ['Center', '455,165']])
    await set(page, name, value);
  await page.reload();
  await settled(page, 0);
  await page.locator('#frame-number').fill('30');
  await page.locator('#frame-number').press('Enter');
  await idle(page);
  await page.screenshot({ path: path.join(artifacts, 'viewer-lens.png') });
});

// The region of the frame on show: where it sits, its own size and its size on screen.
const shownPart = (page) => page.locator('#frame').evaluate((img) => {
  const [x, y, width, height] = img.dataset.region ? img.dataset.region.split(',').map(Number) : [0, 0, img.naturalWidth, img.naturalHeight];
  const box = img.getBoundingClientRect();
  return { x, y, width, height, natural: [img.naturalWidth, img.naturalHeight], shown: [box.width, box.height], region: Boolean(img.dataset.region) };
});
const zoom = (page) => page.evaluate(() => Number(document.body.dataset.zoom));

// Presses a key that changes the view, and waits for the frame that follows.
async function view(page, key) {
  const seen = await frameCount(page);
  await page.keyboard.press(key);
  await settled(page, seen);
}

test('zoom and pan a 4K frame: fit to 400 %, the wheel about the pointer; from 100 % the region in view at full resolution', async (t) => {
  const page = await opened(t, 'uhd.png');
  await set(page, 'Size', 300);
  await set(page, 'Feather', 30);
  await set(page, 'Magnification', 250);
  await set(page, 'Center', '1980,900');
  await page.reload();
  await settled(page, 0);
  const fit = await zoom(page);
  assert.ok(fit < 0.3, `fitted at ${fit}`);
  assert.equal((await shownPart(page)).region, false);
  const full = path.join(dir, 'uhd-out.png');
  renderCommand(await command(page), uhd, full);

  // 100 %, 200 %, 400 %: the region in view and round it, one pixel of the frame per pixel of the
  // screen times the zoom, each pixel kvhost render's.
  for (const [key, expected] of [['1', 1], ['+', 2], ['+', 4]]) {
    await view(page, key);
    assert.equal(await zoom(page), expected, key);
    if (expected === 1) await page.screenshot({ path: path.join(artifacts, 'viewer-zoom-100.png') });
    const part = await shownPart(page);
    assert.ok(part.region, `${key}: the whole frame at ${expected * 100} %`);
    assert.deepEqual(part.natural, [part.width, part.height]);
    assert.ok(Math.abs(part.shown[0] - part.width * expected) < 0.5 && Math.abs(part.shown[1] - part.height * expected) < 0.5, JSON.stringify(part));
    const crop = path.join(dir, `crop-${expected}.png`);
    ffmpeg(['-i', full, '-vf', `crop=${part.width}:${part.height}:${part.x}:${part.y}`, '-pix_fmt', 'rgba', crop]);
    assert.equal(compare(await framePixels(page), await pngPixels(page, readFileSync(crop))).count, 0, `${key}: not kvhost render's pixels`);
  }
  await page.keyboard.press('+');  // 400 % is the last step
  assert.equal(await zoom(page), 4);
  await view(page, '-');
  assert.equal(await zoom(page), 2);
  await page.screenshot({ path: path.join(artifacts, 'viewer-zoom-200.png') });

  // Panned with the middle button: the picture follows the pointer, and what comes into view
  // comes at full resolution.
  await view(page, '1');
  const stage = await page.locator('#stage').boundingBox();
  const before = await page.locator('#frame-box').boundingBox();
  let frames = await frameCount(page);
  await page.mouse.move(stage.x + 600, stage.y + 400);
  await page.mouse.down({ button: 'middle' });
  await page.mouse.move(stage.x + 300, stage.y + 250, { steps: 6 });
  await page.mouse.up({ button: 'middle' });
  await settled(page, frames);
  const moved = await page.locator('#frame-box').boundingBox();
  const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 1);
  assert.ok(near([moved.x - before.x, moved.y - before.y], [-300, -150]), `moved by ${moved.x - before.x}, ${moved.y - before.y}`);
  const panned = await shownPart(page);
  assert.ok(panned.x <= -(moved.x - stage.x) && panned.x + panned.width >= -(moved.x - stage.x) + stage.width, JSON.stringify(panned));
  // And with Space held and the left button; the Center stays where it was.
  const centre = await command(page);
  frames = await frameCount(page);
  await page.keyboard.down(' ');
  await page.mouse.move(stage.x + 300, stage.y + 250);
  await page.mouse.down();
  await page.mouse.move(stage.x + 500, stage.y + 300, { steps: 4 });
  await page.mouse.up();
  await page.keyboard.up(' ');
  await settled(page, frames);
  const spaced = await page.locator('#frame-box').boundingBox();
  assert.ok(near([spaced.x - moved.x, spaced.y - moved.y], [200, 50]), `moved by ${spaced.x - moved.x}, ${spaced.y - moved.y}`);
  assert.equal(await command(page), centre);

  // The wheel zooms about the pointer: the picture's point under it stays under it.
  await view(page, '0');
  const at = [stage.x + 400, stage.y + 300];
  const box0 = await page.locator('#frame-box').boundingBox();
  const point = [(at[0] - box0.x) / fit, (at[1] - box0.y) / fit];
  await page.mouse.move(at[0], at[1]);
  frames = await frameCount(page);
  await page.mouse.wheel(0, -300);
  await settled(page, frames);
  const z = await zoom(page);
  assert.ok(z > fit, `the wheel left the zoom at ${z}`);
  const box1 = await page.locator('#frame-box').boundingBox();
  assert.ok(Math.abs(box1.x + point[0] * z - at[0]) < 1.5 && Math.abs(box1.y + point[1] * z - at[1]) < 1.5, 'the point under the pointer moved');

  // The time from a change to its picture: the whole 4K frame fitted, and the region in view at
  // 100 % (rendered whole, only what is in view encoded and sent).
  const timed = async (size) => {
    const field = row(page, 'Size').locator('input.number');
    await field.fill(String(size));
    const shown = await frameCount(page);
    await page.evaluate(() => { window.sentAt = performance.now(); });
    await field.press('Enter');
    await settled(page, shown);
    const ms = await page.evaluate(() => performance.now() - window.sentAt);
    await field.blur();  // the view's keys are not typed into it
    return ms;
  };
  await view(page, '0');
  const fitted = [await timed(310), await timed(320)];
  await view(page, '1');
  const hundred = [await timed(330), await timed(340)];
  const part = await shownPart(page);
  report(t, `4K frame (3840 x 2160), from Enter to the picture: fitted (the whole frame) ${fitted.map((ms) => ms.toFixed(0)).join(', ')} ms; ` +
    `at 100 % (${part.width} x ${part.height} of it) ${hundred.map((ms) => ms.toFixed(0)).join(', ')} ms`);
});
