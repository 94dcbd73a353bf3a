// The preview server's API: every call resolves to data or throws an Error whose message is
// the server's one-line explanation.

async function failure(response) {
  try {
    const body = await response.json();
    if (body && body.error) return new Error(body.error);
  } catch (_) { /* not JSON */ }
  return new Error(`The server answered ${response.status} ${response.statusText}`);
}

export async function getState() {
  const response = await fetch('/api/state');
  if (!response.ok) throw await failure(response);
  return response.json();
}

export async function setControl(name, value) {
  const response = await fetch('/api/control', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ name, value: String(value) }),
  });
  if (!response.ok) throw await failure(response);
  return response.json();
}

export async function getFrame(scale, view) {
  const response = await fetch(`/api/frame?scale=${scale}&view=${view}`);
  if (!response.ok) throw await failure(response);
  const header = (name) => Number(response.headers.get(name));
  return {
    blob: await response.blob(),
    width: header('X-Frame-Width'),
    height: header('X-Frame-Height'),
    originX: header('X-Origin-X'),
    originY: header('X-Origin-Y'),
    scale: header('X-Scale'),
  };
}

export async function uploadImage(file) {
  const response = await fetch('/api/image', {
    method: 'POST',
    headers: { 'Content-Type': 'application/octet-stream', 'X-File-Name': encodeURIComponent(file.name) },
    body: file,
  });
  if (!response.ok) throw await failure(response);
  return response.json();
}

export async function getCommand() {
  const response = await fetch('/api/command');
  if (!response.ok) throw await failure(response);
  return (await response.json()).command;
}
