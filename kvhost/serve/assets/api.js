// The preview server's API: every call resolves to data or throws an Error whose message is
// the server's one-line explanation (and whose `body` is the server's whole answer).

async function failure(response) {
  try {
    const body = await response.json();
    if (body && body.error) return Object.assign(new Error(body.error), { body, status: response.status });
  } catch (_) { /* not JSON */ }
  return Object.assign(new Error(`The server answered ${response.status} ${response.statusText}`), { status: response.status });
}

async function json(path, options) {
  const response = await fetch(path, options);
  if (!response.ok) throw await failure(response);
  return response.json();
}

const post = (path, body) => json(path, {
  method: 'POST',
  headers: { 'Content-Type': 'application/json' },
  body: JSON.stringify(body),
});

export const getState = (frame = 0) => json(`/api/state?frame=${frame}`);
export const poll = () => json('/api/poll');

export const setControl = (name, value, frame) => post('/api/control', { name, value: String(value), frame });

// op: add, remove, move (with `to`) or ease (with `ease`); `at` is the frame the answer's state
// is for.
export const changeKey = (body) => post('/api/key', body);

export const getTiming = () => json('/api/timing');

// `signal` cancels the request (and the server's work on it) when the frame is no longer wanted.
export async function getFrame(frame, scale, view, signal) {
  const response = await fetch(`/api/frame?frame=${frame}&scale=${scale}&view=${view}`, { signal });
  if (!response.ok) throw await failure(response);
  const header = (name) => Number(response.headers.get(name));
  let values = null;
  try {
    values = JSON.parse(response.headers.get('X-Frame-Values') ?? 'null');
  } catch (_) { /* the frame stands without them */ }
  return {
    blob: await response.blob(),
    frame: header('X-Frame-Number'),
    width: header('X-Frame-Width'),
    height: header('X-Frame-Height'),
    originX: header('X-Origin-X'),
    originY: header('X-Origin-Y'),
    scale: header('X-Scale'),
    values,
  };
}

function upload(path, file) {
  return json(path, {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream', 'X-File-Name': encodeURIComponent(file.name) },
    body: file,
  });
}
export const uploadImage = (file) => upload('/api/image', file);
export const uploadClip = (file) => upload('/api/clip', file);

export const listMedia = () => json('/api/media');
export const openMedia = (name) => post('/api/open', { name });

export async function loadPreset(text, frame) {
  return json(`/api/preset?frame=${frame}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: text });
}

export const startTrack = (body) => post('/api/track', body);
// A finished track put into the setup; refused with `body.replaces` when it would replace keys
// and `replace` is not set.
export const applyTrack = (job, replace) => post('/api/track/apply', { job, replace });
export const discardTrack = (job) => post('/api/track/discard', { job });
export const startRender = (name, overwrite) => post('/api/render', { name, overwrite });
export const getJob = () => json('/api/job');
export const cancelJob = () => post('/api/job/cancel', {});

export async function getCommand() {
  return (await json('/api/command')).command;
}
