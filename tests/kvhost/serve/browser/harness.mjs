// What the browser tests share: the built kvhost and plug-in, Debian's Chromium through
// playwright-core, a `kvhost serve` of each test's own on a free loopback port, a page on it,
// and the waits and pixel reads the tests make.
import { before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { mkdirSync, existsSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const here = path.dirname(fileURLToPath(import.meta.url));
export const sourceRoot = path.resolve(here, '../../../..');
const build = path.join(sourceRoot, 'build/linux');
export const kvhost = process.env.KVHOST ?? path.join(build, 'kvhost');
export const plugin = process.env.VIZOREL_PLUGIN ?? path.join(build, 'Vizorel.kvx');
export const artifacts = process.env.ARTIFACT_DIR ?? path.join(build, 'artifacts');

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const name of ['chromium', 'chromium-browser']) {
    try {
      return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim();
    } catch (_) { /* next */ }
  }
  throw new Error('no chromium on PATH; set CHROMIUM to its executable');
}

export let browser;
before(async () => {
  for (const file of [kvhost, plugin]) assert.ok(existsSync(file), `${file} is missing: build first`);
  mkdirSync(artifacts, { recursive: true });
  browser = await chromium.launch({ executablePath: findChromium(), headless: true, args: ['--no-sandbox'] });
});
after(async () => { await browser?.close(); });

// Starts `kvhost serve` on a free port with `args`; resolves once it printed the address to open.
export function startServer(args = []) {
  const child = spawn(kvhost, ['serve', plugin, '--port', '0', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let errors = '';
  child.stderr.on('data', (d) => { errors += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    // Two minutes, as every wait: kvhost under the sanitizers on two cores starts slowly. One
    // that did not start is ended, or it would keep the test process alive.
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`kvhost serve did not start: ${errors}`));
    }, 120000);
    child.stdout.on('data', (d) => {
      out += d;
      const match = out.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[0], stop: () => child.kill('SIGTERM'), errors: () => errors });
      }
    });
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`kvhost serve exited with ${code}: ${errors}`));
    });
  });
}

export async function openPage(t, viewport = { width: 1280, height: 720 }, args = []) {
  const server = await startServer(args);
  // The page's CSP forbids eval, which Playwright's waitForFunction needs.
  const context = await browser.newContext({ viewport, bypassCSP: true });
  // Every wait may take two minutes: a full-resolution 1080p frame takes seconds under the
  // sanitizers on two cores. A wait that does end says nothing of the time it took.
  context.setDefaultTimeout(120000);
  const page = await context.newPage();
  const pageErrors = [];
  page.on('pageerror', (e) => pageErrors.push(e.message));
  t.after(async () => {
    await context.close();
    server.stop();
    assert.deepEqual(pageErrors, [], 'the page threw');
  });
  await page.goto(server.url);
  await settled(page, 0);
  return { page, server };
}

export const frameCount = (page) => page.locator('#frame').evaluate((img) => Number(img.dataset.frame ?? 0));

// Waits until the page has shown a full-resolution frame after frame `seen` and is idle.
export async function settled(page, seen) {
  await page.waitForFunction((n) => {
    const img = document.getElementById('frame');
    return document.body.dataset.busy === 'false' && Number(img.dataset.frame ?? 0) > n &&
      img.dataset.scale === '1';
  }, seen);
}

// The frame on show, or a PNG file's bytes, as RGBA bytes at their own resolution as the page's
// canvas reads them (base64 across the wire: an array of numbers would take seconds).
async function pixels(page, png) {
  const frame = await page.evaluate(async (base64) => {
    let img = document.getElementById('frame');
    if (base64) {
      img = new Image();
      img.src = `data:image/png;base64,${base64}`;
      await img.decode();
    }
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const bytes = context.getImageData(0, 0, canvas.width, canvas.height).data;
    let text = '';
    for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
    return { width: canvas.width, height: canvas.height, data: btoa(text) };
  }, png ? png.toString('base64') : null);
  return { ...frame, data: Buffer.from(frame.data, 'base64') };
}
export const framePixels = (page) => pixels(page, null);
export const pngPixels = (page, bytes) => pixels(page, bytes);

// Pixels that differ in any channel, and where the differences lie.
export function compare(a, b) {
  assert.equal(a.width, b.width);
  assert.equal(a.height, b.height);
  let count = 0; let sumX = 0; let sumY = 0;
  for (let i = 0; i < a.data.length; i += 4) {
    if (a.data[i] !== b.data[i] || a.data[i + 1] !== b.data[i + 1] || a.data[i + 2] !== b.data[i + 2] || a.data[i + 3] !== b.data[i + 3]) {
      count += 1;
      sumX += (i / 4) % a.width;
      sumY += Math.floor(i / 4 / a.width);
    }
  }
  return { count, centroid: count ? [sumX / count, sumY / count] : null };
}

export const row = (page, name) => page.locator(`[data-control="${name}"]`);
export const sleep = (ms) => new Promise((resolve) => { setTimeout(resolve, ms); });

// Waits until every change and frame the page has asked for is done.
export async function idle(page) {
  await page.waitForFunction(() => document.body.dataset.busy === 'false');
}

// Answers to control changes arrive `ms` late, as from a busy machine.
export async function slowAnswers(page, ms) {
  await page.route('**/api/control', async (route) => {
    const response = await route.fetch();
    await sleep(ms);
    await route.fulfill({ response });
  });
}
