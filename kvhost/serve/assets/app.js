// The preview page: loads the plug-in's controls, sends every change through the server (which
// runs the host flow), and keeps one request in flight so the picture follows the latest value.
import * as api from './api.js';
import { buildPanel, formatNumber } from './panel.js';
import { Viewer } from './viewer.js';

const $ = (id) => document.getElementById(id);
const page = { controls: [], image: null, limits: null, view: 'after', frames: 0 };
let panel = { update: () => {}, showValue: () => {} };
let viewer;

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
function note(text) {
  $('status-note').textContent = text;
  clearTimeout(noteTimer);
  noteTimer = setTimeout(clearNote, 4000);
}
function clearNote() {
  clearTimeout(noteTimer);
  $('status-note').textContent = '';
}

function formatBytes(bytes) {
  return bytes >= 1 << 20 ? `${formatNumber(bytes / (1 << 20), 1)} MB` : `${bytes} bytes`;
}

// ---- state --------------------------------------------------------------------------------

function takeState(state) {
  page.controls = state.controls;
  page.image = state.image;
  if (state.limits) page.limits = state.limits;
  $('image-info').textContent = `${state.image.name} · ${state.image.width} × ${state.image.height}`;
  $('plugin-name').textContent = state.plugin.split('/').pop();
  $('plugin-name').title = state.plugin;
  viewer.setInput(state.image.width, state.image.height);
  panel.update(state.controls, isUnsettled);
  const center = state.controls.find((c) => c.kind === 'point');
  if (center && !isUnsettled(center.name)) viewer.setCenter(center.value[0], center.value[1]);
  if (state.faults.length) note(`The plug-in misbehaved: ${state.faults[state.faults.length - 1]}`);
}

// ---- the request pump: changes and frames, latest wins --------------------------------------

let pending = null;
let running = false;

function dragScale() {
  const pixels = page.image ? page.image.width * page.image.height : 0;
  return pixels > 8e6 ? 8 : pixels > 2e6 ? 4 : 2;
}

function schedule(change, interactive) {
  if (!pending) pending = { changes: new Map(), scale: 1 };
  if (change) {
    pending.changes.set(change.name, change);
    unsettled.set(change.name, change.value);
  }
  pending.scale = interactive ? dragScale() : 1;
  pump();
}

// The answer for `change` is in: the control settles unless a newer value is on its way.
function settle(change) {
  if (unsettled.get(change.name) === change.value) unsettled.delete(change.name);
}

async function pump() {
  if (running) return;
  running = true;
  document.body.dataset.busy = 'true';
  try {
    while (pending) {
      const job = pending;
      pending = null;
      for (const change of job.changes.values()) {
        try {
          const state = await api.setControl(change.name, change.value);
          settle(change);
          takeState(state);
          clearError();
        } catch (error) {
          // The panel goes back to the values in force; the refused text stays, marked.
          settle(change);
          showError(error.message);
          panel.update(page.controls, isUnsettled);
          for (const { field, text } of change.fields ?? []) {
            field.value = text;
            field.committed = text;
            field.setAttribute('aria-invalid', 'true');
          }
          const center = page.controls.find((c) => c.kind === 'point');
          if (center && center.name === change.name) viewer.setCenter(center.value[0], center.value[1]);
        }
      }
      await render(job.scale);
    }
  } finally {
    running = false;
    document.body.dataset.busy = 'false';
  }
}

async function render(scale) {
  const started = performance.now();
  try {
    const frame = await api.getFrame(scale, page.view);
    await viewer.show(frame);
    page.frames += 1;
    const img = $('frame');
    img.dataset.frame = String(page.frames);
    img.dataset.scale = String(frame.scale);
    img.dataset.view = page.view;
    const ms = performance.now() - started;
    $('status-render').textContent = `${scale === 1 ? 'Full resolution' : `1/${scale} resolution`} · ${formatNumber(ms, 0)} ms`;
    showOutput(frame);
  } catch (error) {
    showError(error.message);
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

async function upload(file) {
  if (!file) return;
  clearNote();
  // Refused here, before megabytes cross the wire only to be refused by the server.
  if (page.limits && file.size > page.limits.uploadBytes) {
    showError(`${file.name} is ${formatBytes(file.size)}: the preview takes images of ${page.limits.uploadText}`);
    return;
  }
  note(`Reading ${file.name}…`);
  try {
    takeState(await api.uploadImage(file));
    clearError();
    note(`Opened ${file.name}`);
    schedule(null, false);
  } catch (error) {
    clearNote();
    showError(`${file.name}: ${error.message}`);
  }
}

function bindActions() {
  $('compare').addEventListener('click', toggleView);
  $('copy-command').addEventListener('click', copyCommand);
  $('open-image').addEventListener('click', () => $('file-input').click());
  $('file-input').addEventListener('change', (event) => {
    upload(event.target.files[0]);
    event.target.value = '';
  });
  $('message-close').addEventListener('click', clearError);
  document.addEventListener('keydown', (event) => {
    const typing = event.target.closest('input, select, textarea');
    if (!typing && !event.ctrlKey && !event.metaKey && !event.altKey && event.key.toLowerCase() === 'b') toggleView();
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
  bindActions();
  try {
    const state = await api.getState();
    panel = buildPanel($('controls'), state.controls, onControl);
    takeState(state);
    document.body.dataset.ready = 'true';
    schedule(null, false);
  } catch (error) {
    showError(error.message);
  }
}

start();
