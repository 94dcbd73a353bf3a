// The preview page: loads the plug-in's controls and the clip, sends every change through the
// server (which runs the host flow), and keeps one request in flight so the picture follows the
// latest value and the latest frame. The setup is the server's: another tab's changes arrive
// through a light poll. The frame on show is this tab's own.
import * as api from './api.js';
import { buildPanel, formatNumber } from './panel.js';
import { Timeline } from './timeline.js';
import { Viewer } from './viewer.js';

const $ = (id) => document.getElementById(id);
const page = {
  controls: [], image: null, clip: null, limits: null, view: 'after', frames: 0, version: 0,
  numbers: [0], pos: 0, outputFolder: null, media: false, tracking: false, lost: [],
};
let panel = { update: () => {}, showValue: () => {}, showKeys: () => {} };
let viewer;
let timeline;

const frameNumber = () => page.numbers[page.pos] ?? 0;

// Values sent, or waiting to be, whose answer has not come back, by control name. State from the
// server is older than these, so the panel and the crosshair keep them.
const unsettled = new Map();
const isUnsettled = (name) => unsettled.has(name);

// ---- messages -----------------------------------------------------------------------------

function showError(text) {
  $('message-text').textContent = text;
  $('message').hidden = false;
}
function clearError() {
  $('message').hidden = true;
  $('message-text').textContent = '';
}
let noteTimer;
function note(text, ms = 4000) {
  $('status-note').textContent = text;
  clearTimeout(noteTimer);
  if (ms) noteTimer = setTimeout(clearNote, ms);
}
function clearNote() {
  clearTimeout(noteTimer);
  $('status-note').textContent = '';
}

function formatBytes(bytes) {
  return bytes >= 1 << 20 ? `${formatNumber(bytes / (1 << 20), 1)} MB` : `${bytes} bytes`;
}

// ---- state --------------------------------------------------------------------------------

function expand(ranges) {
  const numbers = [];
  for (const [a, b] of ranges) for (let n = a; n <= b; n++) numbers.push(n);
  return numbers;
}

function rate() {
  const [num, den] = page.clip?.rate ?? [24, 1];
  return num / den;
}

// When each frame is shown, as a render shows it: frame i from the start of its slot (the
// frame durations the frames before it hold), `times` its own time in the clip. Without them,
// one frame every 1/rate.
const timing = { starts: null, total: 0, times: null };

async function loadTiming() {
  const count = page.numbers.length;
  Object.assign(timing, { starts: null, total: 0, times: null });
  try {
    const answer = await api.getTiming();
    const starts = [];
    let at = 0;
    for (const [slots, frames] of answer.slots) {
      for (let i = 0; i < frames; i++) {
        starts.push(at);
        at += slots;
      }
    }
    // An answer for another clip (it changed meanwhile) is not this one's.
    if (page.numbers.length !== count) return;
    if (starts.length === count) Object.assign(timing, { starts, total: at });
    if (answer.times && answer.times.length === count) timing.times = answer.times;
    showPosition();
  } catch (_) { /* one frame every 1/rate, then */ }
}

const slotStart = (pos) => (timing.starts ? timing.starts[pos] : pos);
const totalSlots = () => (timing.starts ? timing.total : page.numbers.length);
const timeOf = (pos) => (timing.times ? timing.times[pos] : slotStart(pos) / rate());

// The frame on show at slot `slot`; the frame count once past the last.
function posAtSlot(slot) {
  if (slot >= totalSlots()) return page.numbers.length;
  let lo = 0; let hi = page.numbers.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (slotStart(mid) <= slot) lo = mid; else hi = mid - 1;
  }
  return lo;
}

function takeClip(clip) {
  const same = page.clip && clip && page.clip.name === clip.name && page.clip.count === clip.count &&
    page.clip.kind === clip.kind && page.clip.width === clip.width;
  page.clip = clip;
  if (same) return;
  stop(false);
  page.numbers = clip ? expand(clip.frames) : [0];
  page.pos = 0;
  timeline.setClip(page.numbers);
  const moving = page.numbers.length > 1;
  $('timeline').hidden = !moving;
  document.body.classList.toggle('single-frame', !moving);
  $('frame-range').textContent = moving ? `${page.numbers[0]}–${page.numbers[page.numbers.length - 1]}` : '';
  $('render-name').value = '';
  showPosition();
  loadTiming();
}

function takeState(state) {
  page.version = Math.max(page.version, state.version ?? 0);
  page.controls = state.controls;
  page.image = state.image;
  page.lost = state.lost ?? [];
  if (state.limits) page.limits = state.limits;
  if ('outputFolder' in state) page.outputFolder = state.outputFolder;
  if ('media' in state) page.media = state.media;
  if ('tracking' in state) page.tracking = state.tracking;
  takeClip(state.clip);
  const clip = state.clip;
  $('image-info').textContent = clip && clip.count > 1
    ? `${clip.name} · ${clip.width} × ${clip.height} · ${clip.count} frames at ${formatNumber(rate(), 3)} fps`
    : `${state.image.name} · ${state.image.width} × ${state.image.height}`;
  $('plugin-name').textContent = state.plugin.split('/').pop();
  $('plugin-name').title = state.plugin;
  viewer.setInput(state.image.width, state.image.height);
  panel.update(state.controls, isUnsettled, frameNumber());
  timeline.setTracks(state.controls);
  timeline.setLost(page.lost);
  const center = state.controls.find((c) => c.kind === 'point');
  if (center && !isUnsettled(center.name)) viewer.setCenter(center.value[0], center.value[1]);
  if (state.faults.length) note(`The plug-in misbehaved: ${state.faults[state.faults.length - 1]}`);
  if (state.job) showJob(state.job);
  showTools();
}

// The values a frame arrived with: the panel and the crosshair follow the frame on show. Only
// what changed is shown again, so that a refused text stays where it was typed.
function takeValues(values) {
  if (!values) return;
  const changed = [];
  for (const v of values) {
    const control = page.controls.find((c) => c.name === v.name);
    if (!control) continue;
    if (JSON.stringify(control.value) === JSON.stringify(v.value) && control.greyed === v.greyed) continue;
    control.value = v.value;
    control.greyed = v.greyed;
    changed.push(control);
  }
  if (changed.length) panel.update(changed, isUnsettled, frameNumber());
  const center = page.controls.find((c) => c.kind === 'point');
  if (center && !isUnsettled(center.name)) viewer.setCenter(center.value[0], center.value[1]);
}

function showTools() {
  const render = $('render-file');
  render.disabled = !page.outputFolder;
  render.title = page.outputFolder
    ? `Render the clip with these settings into ${page.outputFolder}`
    : 'Rendering to a file needs an output folder: start kvhost serve with --output-dir DIR';
  $('render-where').textContent = page.outputFolder ? `into ${page.outputFolder}` : '';
  const track = $('track');
  const trackable = page.tracking && page.clip && page.clip.kind !== 'still' && page.clip.fromFile;
  track.disabled = !trackable;
  track.title = !page.tracking ? 'This kvhost was built without the tracker'
    : trackable ? 'Follow what is under the crosshair through the clip, forwards and backwards, as Center keys'
      : 'Tracking needs a video or a sequence';
}

// ---- the playhead -------------------------------------------------------------------------

function formatTime(seconds) {
  const minutes = Math.floor(seconds / 60);
  const rest = seconds - minutes * 60;
  return `${String(minutes).padStart(2, '0')}:${rest.toFixed(3).padStart(6, '0')}`;
}

function showPosition() {
  const number = frameNumber();
  const field = $('frame-number');
  if (document.activeElement !== field) field.value = String(number);
  $('frame-time').textContent = formatTime(timeOf(page.pos));
  timeline.setPosition(page.pos);
  $('save').href = `/api/frame?frame=${number}&scale=1&download=1`;
  document.body.dataset.frameNumber = String(number);
  panel.showKeys(number);
}

function seek(pos, { interactive = false } = {}) {
  const clamped = Math.max(0, Math.min(page.numbers.length - 1, pos));
  stop(false);
  page.pos = clamped;
  showPosition();
  schedule(null, interactive);
}

function step(by) {
  seek(page.pos + by);
}

// ---- the request pump: changes and frames, latest wins --------------------------------------

let pending = null;
let running = false;

// The page is busy while a change, a key or a frame is on its way (the tests wait for idle).
let busyCount = 0;
function busy(on) {
  busyCount += on ? 1 : -1;
  document.body.dataset.busy = String(busyCount > 0);
}

function interactiveScale() {
  return page.clip?.interactiveScale ?? 2;
}

// The pump's frame on its way; a change or a seek that is not a drag cancels it, so that the
// frame it wants comes next, whatever the server is still rendering.
let frameAbort = null;

function schedule(change, interactive) {
  if (!interactive && frameAbort) frameAbort.abort();
  if (!pending) pending = { changes: new Map(), scale: 1 };
  if (change) {
    pending.changes.set(change.name, { ...change, frame: frameNumber() });
    unsettled.set(change.name, change.value);
  }
  pending.scale = interactive ? interactiveScale() : 1;
  pump();
}

// The answer for `change` is in: the control settles unless a newer value is on its way.
function settle(change) {
  if (unsettled.get(change.name) === change.value) unsettled.delete(change.name);
}

async function pump() {
  if (running) return;
  running = true;
  busy(true);
  try {
    while (pending) {
      const job = pending;
      pending = null;
      for (const change of job.changes.values()) {
        try {
          const state = await api.setControl(change.name, change.value, change.frame);
          settle(change);
          takeState(state);
          clearError();
        } catch (error) {
          // The panel goes back to the values in force; the refused text stays, marked.
          settle(change);
          showError(error.message);
          panel.update(page.controls, isUnsettled, frameNumber());
          for (const { field, text } of change.fields ?? []) {
            field.value = text;
            field.committed = text;
            field.setAttribute('aria-invalid', 'true');
          }
          const center = page.controls.find((c) => c.kind === 'point');
          if (center && center.name === change.name) viewer.setCenter(center.value[0], center.value[1]);
        }
      }
      if (!player.playing) await render(job.scale);
    }
  } finally {
    await showing;
    running = false;
    busy(false);
  }
}

// Shows a frame that arrived, and what it came with.
async function present(frame, started) {
  await viewer.show(frame);
  takeValues(frame.values);
  page.frames += 1;
  const img = $('frame');
  img.dataset.frame = String(page.frames);
  img.dataset.scale = String(frame.scale);
  img.dataset.view = page.view;
  img.dataset.number = String(frame.frame);
  if (!player.playing) {
    const ms = performance.now() - started;
    $('status-render').textContent = `${frame.scale === 1 ? 'Full resolution' : `1/${frame.scale} resolution`} · ${formatNumber(ms, 0)} ms`;
  }
  showOutput(frame);
}

// Frames are shown in the order they arrive; while one is decoded and drawn, the next one is
// already asked for (scrubbing), but the last one asked is on show before the page is idle.
let showing = Promise.resolve();

async function render(scale, number = frameNumber()) {
  const started = performance.now();
  const abort = new AbortController();
  frameAbort = abort;
  try {
    const frame = await api.getFrame(number, scale, page.view, abort.signal);
    showing = showing.then(() => present(frame, started)).catch((error) => showError(error.message));
    if (scale === 1 || !pending) await showing;
    return true;
  } catch (error) {
    if (error.name !== 'AbortError') showError(error.message);
    return false;
  } finally {
    if (frameAbort === abort) frameAbort = null;
  }
}

function showOutput(frame) {
  const out = $('status-output');
  if (page.view === 'before') {
    out.textContent = `Input ${page.image.width} × ${page.image.height}`;
    out.classList.remove('resized');
    return;
  }
  const e = viewer.extent();
  const resized = frame.originX !== 0 || frame.originY !== 0 ||
    (frame.scale === 1 && (frame.width !== page.image.width || frame.height !== page.image.height));
  out.textContent = resized
    ? `Layer resized: output ${Math.round(e.width)} × ${Math.round(e.height)}, input at (${e.originX}, ${e.originY})`
    : `Output ${Math.round(e.width)} × ${Math.round(e.height)}`;
  out.classList.toggle('resized', resized);
}

// `repeat`: the value was sent already; only the full-resolution frame is still owed.
function onControl(name, value, { interactive, fields, repeat }) {
  clearNote();
  schedule(repeat ? null : { name, value, fields }, interactive);
}

// ---- keys ---------------------------------------------------------------------------------

// Key changes wait for the changes before them, so that a key takes the value just sent.
async function keyChange(body) {
  busy(true);
  try {
    while (running || pending) await new Promise((resolve) => { setTimeout(resolve, 20); });
    takeState(await api.changeKey({ ...body, at: frameNumber() }));
    clearError();
    schedule(null, false);
  } catch (error) {
    showError(error.message);
  } finally {
    busy(false);
  }
}

const onKey = (name, on) => keyChange({ op: on ? 'remove' : 'add', name, frame: frameNumber() });

// ---- playing ------------------------------------------------------------------------------

const player = {
  playing: false, shown: 0, dropped: 0, started: 0, clock: 0, startPos: 0, lastPos: -1, run: 0, abort: null,
};

// The resolution the view shows: the largest reduction that still has a pixel for each pixel
// of the frame on screen.
function playScale() {
  const box = $('frame-box').getBoundingClientRect();
  const shown = Math.max(box.width, 1) * (window.devicePixelRatio || 1);
  const width = page.image?.width ?? 1;
  let scale = 1;
  for (const s of [2, 4, 8]) if (width / s >= shown) scale = s;
  return $('play-resolution').value === 'full' ? 1 : scale;
}

function showPlaying() {
  const button = $('play');
  button.setAttribute('aria-pressed', String(player.playing));
  button.textContent = player.playing ? '❚❚' : '▶';
  button.setAttribute('aria-label', player.playing ? 'Pause' : 'Play');
  button.title = player.playing ? 'Pause (Space)' : 'Play (Space)';
  document.body.dataset.playing = String(player.playing);
}

function playStatus() {
  const seconds = (performance.now() - player.started) / 1000;
  if (seconds < 0.5) return;
  const fps = player.shown / seconds;
  const target = rate();
  document.body.dataset.playFps = formatNumber(fps, 1);
  document.body.dataset.dropped = String(player.dropped);
  $('play-status').textContent = player.dropped > 0
    ? `${formatNumber(fps, 1)} of ${formatNumber(target, 2)} fps: rendering cannot keep up, ${player.dropped} frames dropped`
    : `Playing at ${formatNumber(target, 2)} fps`;
  $('play-status').classList.toggle('dropping', player.dropped > 0);
}

// The frame due now on the clip's clock, each frame held for its slots.
function duePos() {
  const slots = Math.floor(((performance.now() - player.clock) / 1000) * rate());
  return posAtSlot(slotStart(player.startPos) + slots);
}

const sleepUntil = (time) => new Promise((resolve) => { setTimeout(resolve, Math.max(0, time - performance.now())); });

// Playing keeps one frame on its way while the one before is shown, so that the server renders
// the next frame while the browser decodes this one. A frame that cannot be shown in its time is
// skipped, and counted.
async function play() {
  if (player.playing || page.numbers.length < 2) return;
  // This run of playing: a pause, or a later run, ends it wherever it waits.
  const run = ++player.run;
  player.playing = true;
  showPlaying();
  if (frameAbort) frameAbort.abort();
  while (running) await new Promise((resolve) => { setTimeout(resolve, 10); });
  if (player.run !== run) return;
  if (!player.playing) return;
  const now = performance.now();
  const abort = new AbortController();
  Object.assign(player, {
    shown: 0, dropped: 0, started: now, clock: now,
    startPos: page.pos >= page.numbers.length - 1 ? 0 : page.pos, lastPos: -1, abort,
  });
  $('play-status').textContent = `Playing at ${formatNumber(rate(), 2)} fps`;
  const scale = playScale();
  document.body.dataset.playScale = String(scale);
  const count = page.numbers.length;
  // Each frame's time on the clip's clock is fixed when it is asked for.
  const ask = (pos) => {
    const due = player.clock + ((slotStart(pos) - slotStart(player.startPos)) / rate()) * 1000;
    return api.getFrame(page.numbers[pos], scale, page.view, abort.signal).then(
      (frame) => ({ pos, due, frame }), (error) => ({ pos, due, error }));
  };
  const going = () => player.run === run && player.playing;
  // Two frames on their way: the server's two workers encode them side by side.
  const queue = [ask(player.startPos)];
  let asked = player.startPos;
  const topUp = () => {
    while (queue.length < 2) {
      let next = Math.max(asked + 1, duePos());
      if (next >= count) {
        // Round again from the first frame, due a frame after the last; the counts go on.
        player.dropped += count - asked - 1;
        player.clock += ((totalSlots() - slotStart(player.startPos)) / rate()) * 1000;
        player.startPos = 0;
        next = 0;
      } else if (next > asked + 1) {
        player.dropped += next - asked - 1;
      }
      asked = next;
      queue.push(ask(next));
    }
  };
  topUp();
  while (going()) {
    const { pos, due, frame, error } = await queue.shift();
    if (!going()) break;
    if (error) {
      showError(error.message);
      break;
    }
    topUp();
    // Not before its time.
    await sleepUntil(due);
    if (!going()) break;
    page.pos = pos;
    showPosition();
    // In the page's one line of frames shown, so that the frame a pause asks for comes after.
    let shown = true;
    showing = showing.then(() => present(frame, performance.now())).catch((e) => {
      showError(e.message);
      shown = false;
    });
    await showing;
    if (!shown) break;
    player.lastPos = pos;
    player.shown += 1;
    playStatus();
  }
  abort.abort();
  if (player.run !== run) return;
  stop();
  playStatus();
}

// Takes effect at once: the frames on their way are cancelled, not waited for, and (unless the
// caller asks for another) the frame where it stopped comes at full resolution.
function stop(showHere = true) {
  if (!player.playing) return;
  player.playing = false;
  player.abort?.abort();
  showPlaying();
  if (showHere) schedule(null, false);
}

function togglePlay() {
  if (player.playing) stop(); else play();
}

// ---- jobs: tracking and rendering to a file ---------------------------------------------------

let jobTimer = null;
let lastJob = 0;

// What became of a finished track here: put in, or dropped (the server's message says only what
// was tracked).
const trackOutcome = new Map();

function showJob(job) {
  if (!job) return;
  const box = $('job');
  // A question about keys to replace stays until it is answered.
  if (box.dataset.state === 'asking' && box.dataset.id === String(job.id)) return;
  $('track-ask').hidden = true;
  const running = job.state === 'running';
  const what = job.kind === 'render' ? `Rendering ${job.detail || 'to a file'}` : 'Tracking';
  box.hidden = !running && job.id === lastJob && box.dataset.closed === 'true';
  box.dataset.state = job.state;
  box.dataset.kind = job.kind;
  box.dataset.id = String(job.id);
  const progress = $('job-progress');
  if (job.total > 0) {
    progress.max = job.total;
    progress.value = job.done;
  } else {
    progress.removeAttribute('value');
  }
  $('job-cancel').hidden = !running;
  const counted = job.total > 0 ? ` · ${job.done} of ${job.total} frames` : job.done ? ` · ${job.done} frames` : '';
  $('job-text').textContent = running ? `${what}${counted}` : job.state === 'done' ? trackOutcome.get(job.id) ?? job.message
    : job.state === 'cancelled' ? `${what}: cancelled` : `${what} failed: ${job.message}`;
  if (running) {
    box.hidden = false;
    box.dataset.closed = 'false';
    watchJob();
  }
  if (!running && job.id !== lastJob && box.dataset.watching === 'true') {
    box.dataset.watching = 'false';
    lastJob = job.id;
    // This tab's track is put in once it has asked about keys it would replace; another tab's
    // keys arrive with the state.
    if (job.kind === 'track' && job.state === 'done' && job.id === myTrack) applyTrack(job, false);
    else if (job.kind === 'track') refresh();
  }
}

function watchJob() {
  const box = $('job');
  box.dataset.watching = 'true';
  if (jobTimer) return;
  jobTimer = setInterval(async () => {
    try {
      const { job } = await api.getJob();
      showJob(job);
      if (job.state !== 'running') {
        clearInterval(jobTimer);
        jobTimer = null;
      }
    } catch (_) { /* the next tick asks again */ }
  }, 200);
}

let myTrack = 0;  // the tracking job this tab started, put in when it ends

// The tracking fields as kvhost track's options; null (and the field marked) when one is not.
function trackOptions() {
  const fields = [];
  const read = (id, test, empty) => {
    const field = $(id);
    const text = field.value.trim();
    const value = text === '' ? empty : Number(text);
    const ok = value === null || (Number.isFinite(value) && test(value));
    field.setAttribute('aria-invalid', String(!ok));
    if (!ok) fields.push(field);
    return value;
  };
  const whole = (lo, hi) => (v) => Number.isInteger(v) && v >= lo && v <= hi;
  const any = () => true;
  const options = {
    box: [read('track-w', whole(8, 1024), NaN), read('track-h', whole(8, 1024), NaN)],
    first: read('track-first', whole(0, 999999999), null),
    last: read('track-last', whole(0, 999999999), null),
    offset: [read('track-dx', any, 0), read('track-dy', any, 0)],
    smooth: read('track-smooth', whole(1, 1001), 1),
    hold: $('track-hold').checked,
    acrossCuts: $('track-across').checked,
    outside: $('track-outside').value,
  };
  if (fields.length) {
    showError('The box is 8 to 1024 pixels a side, the frames and the smoothing whole numbers, the offset in pixels');
    fields[0].focus();
    return null;
  }
  return options;
}

async function track() {
  const center = page.controls.find((c) => c.kind === 'point');
  if (!center) return;
  const options = trackOptions();
  if (!options) return;
  toggleTrackForm(false);
  try {
    const { job } = await api.startTrack({ frame: frameNumber(), x: center.value[0], y: center.value[1], ...options });
    myTrack = job.id;
    clearError();
    showJob(job);
  } catch (error) {
    showError(error.message);
  }
}

function keyList(frames) {
  return frames.length > 6 ? `${frames.slice(0, 5).join(', ')} and ${frames.length - 5} more` : frames.join(', ');
}

// The track into the setup: on its own frames only, and keys already there replaced only once
// asked.
async function applyTrack(job, replace) {
  $('track-ask').hidden = true;
  try {
    takeState(await api.applyTrack(job.id, replace));
    schedule(null, false);
    const [first, last] = job.detail.split('-').map(Number);
    const lost = page.lost.filter((f) => f >= first && f <= last).length;
    trackOutcome.set(job.id, `Center keys on frames ${job.detail}${lost ? `, the target lost on ${lost}` : ''}`);
    $('job').dataset.state = 'done';
    $('job-text').textContent = trackOutcome.get(job.id);
  } catch (error) {
    const replaces = error.body?.replaces;
    if (!replaces) { showError(error.message); return; }
    const parts = [];
    if (replaces.Center.length) parts.push(`Center has keys on frames ${keyList(replaces.Center)} within ${job.detail}`);
    if (replaces.Opacity.length) parts.push(`switching the lens off outside ${job.detail} drops the Opacity keys on frames ${keyList(replaces.Opacity)}`);
    $('job').dataset.state = 'asking';
    $('job-text').textContent = `${parts.join('; ')}. Replace them with the track?`;
    $('track-ask').hidden = false;
    $('track-replace').onclick = () => applyTrack(job, true);
    $('track-keep').onclick = async () => {
      $('track-ask').hidden = true;
      try { await api.discardTrack(job.id); } catch (_) { /* already gone */ }
      trackOutcome.set(job.id, 'Track dropped; the keys stay as they were');
      $('job').dataset.state = 'done';
      $('job-text').textContent = trackOutcome.get(job.id);
    };
    $('track-replace').focus();
  }
}

function toggleTrackForm(show = $('track-form').hidden) {
  $('track-form').hidden = !show;
  $('track-options').setAttribute('aria-expanded', String(show));
}

function defaultRenderName() {
  const name = (page.clip?.name ?? 'out').split('/').pop().replace(/\.[^.]*$/, '').replace(/%0?\d*d|#+/g, '');
  const base = `${name.replace(/[^A-Za-z0-9._-]+/g, '_').replace(/^[._]+|[._]+$/g, '') || 'out'}-loupe`;
  if (page.clip?.kind === 'sequence') return `${base}.%04d.png`;
  if (page.clip?.kind === 'still') return `${base}.png`;
  return `${base}.mp4`;
}

function toggleRenderForm(show = $('render-form').hidden) {
  const form = $('render-form');
  form.hidden = !show;
  $('render-file').setAttribute('aria-expanded', String(show));
  $('render-exists').hidden = true;
  if (show) {
    if (!$('render-name').value) $('render-name').value = defaultRenderName();
    $('render-name').focus();
    $('render-name').select();
  }
}

async function renderToFile(overwrite) {
  const name = $('render-name').value.trim();
  try {
    const { job, name: safe } = await api.startRender(name, overwrite);
    $('render-name').value = safe;
    toggleRenderForm(false);
    clearError();
    showJob(job);
  } catch (error) {
    if (error.body?.exists) {
      $('render-name').value = error.body.name;
      $('render-exists-text').textContent = error.message;
      $('render-exists').hidden = false;
      $('render-replace').focus();
      return;
    }
    showError(error.message);
  }
}

// ---- other tabs ---------------------------------------------------------------------------

async function refresh() {
  try {
    takeState(await api.getState(frameNumber()));
    schedule(null, false);
  } catch (error) {
    showError(error.message);
  }
}

function startPolling() {
  setInterval(async () => {
    if (document.hidden) return;
    try {
      const answer = await api.poll();
      if (answer.cached && page.numbers.length > 1) timeline.setCached(answer.cached);
      if (answer.job && (answer.job.state === 'running' || answer.job.id !== lastJob)) showJob(answer.job);
      // Another tab changed the setup or the clip: this one shows it too.
      if (answer.version > page.version && !running && !pending && unsettled.size === 0) {
        page.version = answer.version;
        await refresh();
      }
    } catch (_) { /* the server may be restarting; ask again later */ }
  }, 800);
}

// ---- actions ------------------------------------------------------------------------------

function toggleView() {
  page.view = page.view === 'after' ? 'before' : 'after';
  const button = $('compare');
  button.setAttribute('aria-pressed', String(page.view === 'before'));
  button.textContent = page.view === 'before' ? 'After' : 'Before';
  button.title = page.view === 'before' ? 'Show the effect again (B)' : 'Show the input without the effect (B)';
  document.body.classList.toggle('showing-before', page.view === 'before');
  schedule(null, false);
}

async function copyCommand() {
  try {
    const command = await api.getCommand();
    $('copy-command').dataset.command = command;
    try {
      await navigator.clipboard.writeText(command);
    } catch (_) {
      // Outside a secure context (another --host) the clipboard API is missing.
      const area = document.createElement('textarea');
      area.value = command;
      area.setAttribute('readonly', '');
      area.className = 'offscreen';
      document.body.append(area);
      area.select();
      document.execCommand('copy');
      area.remove();
    }
    note(`Copied: ${command}`);
  } catch (error) {
    showError(error.message);
  }
}

const isVideoName = (name) => /\.(mp4|m4v|mov|mkv|webm|avi|mpg|mpeg|mxf|wmv|flv|ogv|ts)$/i.test(name);

async function upload(file) {
  if (!file) return;
  clearNote();
  // Refused here, before megabytes cross the wire only to be refused by the server.
  if (page.limits && file.size > page.limits.uploadBytes) {
    showError(`${file.name} is ${formatBytes(file.size)}: the preview takes ${isVideoName(file.name) ? 'clips' : 'images'} of ${page.limits.uploadText}`);
    return;
  }
  note(`Reading ${file.name}…`, 0);
  try {
    takeState(await (isVideoName(file.name) ? api.uploadClip(file) : api.uploadImage(file)));
    clearError();
    note(`Opened ${file.name}`);
    schedule(null, false);
  } catch (error) {
    clearNote();
    showError(`${file.name}: ${error.message}`);
  }
}

async function openFromMedia(name) {
  toggleOpenMenu(false);
  note(`Opening ${name}…`, 0);
  try {
    takeState(await api.openMedia(name));
    clearError();
    note(`Opened ${name}`);
    schedule(null, false);
  } catch (error) {
    clearNote();
    showError(error.message);
  }
}

async function toggleOpenMenu(show = $('open-menu').hidden) {
  if (!page.media) {
    if (show) $('file-input').click();
    return;
  }
  $('open-menu').hidden = !show;
  $('open-image').setAttribute('aria-expanded', String(show));
  if (!show) return;
  const list = $('media-list');
  list.replaceChildren();
  try {
    const { entries } = await api.listMedia();
    for (const entry of entries) {
      const item = document.createElement('li');
      const button = document.createElement('button');
      button.type = 'button';
      button.className = 'media-entry';
      button.dataset.name = entry.name;
      button.textContent = entry.name;
      const kind = document.createElement('span');
      kind.className = 'muted';
      kind.textContent = entry.kind === 'sequence' ? ` ${entry.frames} frames` : ` ${entry.kind}`;
      button.append(kind);
      button.addEventListener('click', () => openFromMedia(entry.name));
      item.append(button);
      list.append(item);
    }
    if (!entries.length) list.innerHTML = '<li class="muted">No pictures or videos in the media folder</li>';
  } catch (error) {
    showError(error.message);
  }
}

async function loadPreset(file) {
  if (!file) return;
  try {
    takeState(await api.loadPreset(await file.text(), frameNumber()));
    clearError();
    note(`Loaded ${file.name}`);
    schedule(null, false);
  } catch (error) {
    showError(`${file.name}: ${error.message}`);
  }
}

function bindActions() {
  $('compare').addEventListener('click', toggleView);
  $('copy-command').addEventListener('click', copyCommand);
  $('open-image').addEventListener('click', () => toggleOpenMenu());
  $('upload-file').addEventListener('click', () => { toggleOpenMenu(false); $('file-input').click(); });
  $('file-input').addEventListener('change', (event) => {
    upload(event.target.files[0]);
    event.target.value = '';
  });
  $('load-preset').addEventListener('click', () => $('preset-input').click());
  $('preset-input').addEventListener('change', (event) => {
    loadPreset(event.target.files[0]);
    event.target.value = '';
  });
  $('message-close').addEventListener('click', clearError);
  $('play').addEventListener('click', togglePlay);
  $('step-back').addEventListener('click', (event) => step(event.shiftKey ? -10 : -1));
  $('step-forward').addEventListener('click', (event) => step(event.shiftKey ? 10 : 1));
  $('go-first').addEventListener('click', () => seek(0));
  $('go-last').addEventListener('click', () => seek(page.numbers.length - 1));
  const field = $('frame-number');
  field.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    const wanted = Number(field.value);
    field.blur();
    if (Number.isFinite(wanted)) seek(timeline.posOf(wanted));
  });
  field.addEventListener('blur', () => { field.value = String(frameNumber()); });
  $('track').addEventListener('click', track);
  $('track-options').addEventListener('click', () => toggleTrackForm());
  $('track-form').addEventListener('submit', (event) => { event.preventDefault(); track(); });
  $('render-file').addEventListener('click', () => toggleRenderForm());
  $('render-form').addEventListener('submit', (event) => { event.preventDefault(); renderToFile(false); });
  $('render-replace').addEventListener('click', () => renderToFile(true));
  $('render-keep').addEventListener('click', () => { $('render-exists').hidden = true; $('render-name').focus(); });
  $('job-cancel').addEventListener('click', async () => {
    try { showJob((await api.cancelJob()).job); } catch (error) { showError(error.message); }
  });
  document.addEventListener('keydown', (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey) return;
    const typing = event.target.closest('input, select, textarea');
    if (typing) return;
    if (event.key === 'Escape') { toggleRenderForm(false); toggleOpenMenu(false); toggleTrackForm(false); return; }
    if (event.key.toLowerCase() === 'b') { toggleView(); return; }
    if (page.numbers.length < 2) return;
    // Frame steps on , and . (never the arrow keys, which move the Center).
    if (event.key === ',' || event.key === '<') { event.preventDefault(); step(event.shiftKey ? -10 : -1); return; }
    if (event.key === '.' || event.key === '>') { event.preventDefault(); step(event.shiftKey ? 10 : 1); return; }
    if (event.key === ' ' && !event.target.closest('button, a')) { event.preventDefault(); togglePlay(); return; }
    if (event.key === 'Home' && !event.target.closest('[role=slider]')) { seek(0); return; }
    if (event.key === 'End' && !event.target.closest('[role=slider]')) { seek(page.numbers.length - 1); return; }
    if ((event.key === 'Delete' || event.key === 'Backspace') && timeline.selected) {
      event.preventDefault();
      keyChange({ op: 'remove', name: timeline.selected.name, frame: timeline.selected.frame });
    }
  });
  const stage = $('stage');
  stage.addEventListener('dragover', (event) => {
    event.preventDefault();
    stage.classList.add('dropping');
  });
  stage.addEventListener('dragleave', (event) => {
    if (!stage.contains(event.relatedTarget)) stage.classList.remove('dropping');
  });
  stage.addEventListener('drop', (event) => {
    event.preventDefault();
    stage.classList.remove('dropping');
    upload(event.dataTransfer.files[0]);
  });
}

// ---- start --------------------------------------------------------------------------------

async function start() {
  viewer = new Viewer({
    stage: $('stage'), box: $('frame-box'), image: $('frame'), crosshair: $('crosshair'), outline: $('layer-outline'),
    onMove: (x, y, { interactive, repeat }) => {
      const center = page.controls.find((c) => c.kind === 'point');
      if (!center) return;
      if (!repeat) panel.showValue(center.name, [x, y]);
      onControl(center.name, `${x},${y}`, { interactive, repeat });
    },
  });
  timeline = new Timeline({
    root: $('timeline'), scrubber: $('scrubber'), lanes: $('lanes'), keyBar: $('key-bar'),
    onSeek: (pos, options) => seek(pos, options),
    onKeyMove: (name, from, to) => keyChange({ op: 'move', name, frame: from, to }),
    onKeyDelete: (name, frame) => keyChange({ op: 'remove', name, frame }),
    onKeyEase: (name, frame, ease) => keyChange({ op: 'ease', name, frame, ease }),
  });
  bindActions();
  try {
    const state = await api.getState();
    panel = buildPanel($('controls'), state.controls, onControl, onKey);
    takeState(state);
    document.body.dataset.ready = 'true';
    schedule(null, false);
    startPolling();
  } catch (error) {
    showError(error.message);
  }
}

start();
