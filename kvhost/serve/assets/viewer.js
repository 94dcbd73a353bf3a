// The frame on the stage: fitted to the space or zoomed (50 % to 400 % and by the wheel about the
// pointer, panned with the middle button or with Space held), the lens drawn over it as the
// effect draws it with handles for its centre, Size and Feather, and the input layer's outline
// when the effect resized the layer. At 100 % and above only the region of the frame in view is
// asked for, at full resolution; the last whole frame stays beneath it while panning. Nothing
// drawn here is part of the frame: the picture is always the server's.
import { lensGeometry, outlinePath } from './lens.js';

const ZOOMS = [0.5, 1, 2, 4];
const MAX_ZOOM = 8;
const SVG = 'http://www.w3.org/2000/svg';

export class Viewer {
  // onMove(x, y, {interactive, repeat, gesture}): the centre dragged or nudged.
  // onHandle(name, value, {interactive, repeat, gesture}): Size or Feather dragged or nudged.
  // onView(): the zoom or the region in view changed, so another region may be wanted.
  // onTrackBox(width, height): the tracking region's corner dragged.
  constructor({
    stage, box, image, backdrop, crosshair, outline, overlay, sizeHandle, featherHandle, trackRegion, trackHandle,
    onMove, onHandle, onView, onTrackBox, newGesture,
  }) {
    Object.assign(this, {
      stage, box, image, backdrop, crosshair, outline, overlay, sizeHandle, featherHandle, trackRegion, trackHandle,
      onMove, onHandle, onView, onTrackBox, newGesture,
    });
    this.trackBox = null;   // {width, height} of the region tracking follows, when shown
    this.frame = null;      // geometry of the frame on show
    this.input = null;      // {width, height} of the input at full resolution
    this.center = [0, 0];   // full-resolution pixels on the input layer
    this.lens = null;       // the control values the outline is drawn from
    this.showLens = true;
    this.zoom = null;       // null: fitted; else screen pixels per full-resolution pixel
    this.scale = 1;         // the zoom in force
    this.pan = [0, 0];      // the picture's top-left on the stage, screen pixels
    this.url = null;
    this.wholeUrl = null;   // the last whole frame, beneath a region
    // Each outline over a dark halo of its own, so that it shows on light and dark pictures.
    this.paths = {};
    for (const name of ['outer', 'inner', 'size']) {
      const halo = document.createElementNS(SVG, 'path');
      halo.classList.add('halo', `lens-${name}`);
      const path = document.createElementNS(SVG, 'path');
      path.classList.add(`lens-${name}`);
      overlay.append(halo, path);
      this.paths[name] = [halo, path];
    }
    new ResizeObserver(() => this.layout()).observe(stage);
    this.bindPointer();
    this.bindKeys();
    this.bindHandles();
    this.bindTrackBox();
    this.bindZoom();
  }

  // The region Track from here follows, centred on the crosshair; null hides it.
  setTrackBox(box) {
    this.trackBox = box;
    this.placeTrackBox();
  }

  placeTrackBox() {
    const on = Boolean(this.trackBox && this.frame) || this.trackDragged;
    this.trackRegion.hidden = !on;
    if (!on || !this.trackBox) return;
    const e = this.extent();
    const s = this.scale;
    const { width, height } = this.trackBox;
    Object.assign(this.trackRegion.style, {
      left: `${(this.center[0] + e.originX - width / 2) * s}px`, top: `${(this.center[1] + e.originY - height / 2) * s}px`,
      width: `${width * s}px`, height: `${height * s}px`,
    });
    Object.assign(this.trackRegion.dataset, { width, height });
  }

  // The corner sizes the region about its centre, in whole pixels from 8 to 1024.
  bindTrackBox() {
    const side = (v) => Math.max(8, Math.min(1024, Math.round(Math.abs(v) * 2)));
    let dragging = false;
    this.trackHandle.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !this.trackBox) return;
      event.preventDefault();
      event.stopPropagation();
      dragging = true;
      this.trackDragged = true;
      this.trackHandle.setPointerCapture(event.pointerId);
    });
    this.trackHandle.addEventListener('pointermove', (event) => {
      if (!dragging) return;
      const e = this.extent();
      const [x, y] = this.toOutput(event);
      const box = { width: side(x - e.originX - this.center[0]), height: side(y - e.originY - this.center[1]) };
      this.setTrackBox(box);
      this.onTrackBox(box.width, box.height);
    });
    const end = () => {
      dragging = false;
      this.trackDragged = false;
    };
    this.trackHandle.addEventListener('pointerup', end);
    this.trackHandle.addEventListener('pointercancel', end);
  }

  setInput(width, height) { this.input = { width, height }; }

  setCenter(x, y) {
    this.center = [x, y];
    this.placeCrosshair();
    this.drawLens();
    this.placeTrackBox();
  }

  // values as lensGeometry takes them, without the centre (which setCenter gives).
  setLens(values) {
    this.lens = values;
    this.drawLens();
  }

  toggleLens(on = !this.showLens) {
    this.showLens = on;
    this.box.classList.toggle('lens-hidden', !on);
    this.drawLens();
    return on;
  }

  async show(frame) {
    const url = URL.createObjectURL(frame.blob);
    const loaded = new Promise((resolve, reject) => {
      this.image.onload = resolve;
      this.image.onerror = () => reject(new Error('The frame could not be shown'));
    });
    this.image.src = url;
    // Ready once decoded, which a busy page may report before its load event; a decode that
    // cannot say (the image replaced meanwhile) leaves it to the load event.
    await Promise.race([loaded, this.image.decode().catch(() => loaded)]);
    if (this.url && this.url !== this.wholeUrl) URL.revokeObjectURL(this.url);
    if (!frame.region) {
      if (this.wholeUrl && this.wholeUrl !== url) URL.revokeObjectURL(this.wholeUrl);
      this.wholeUrl = url;
    }
    this.url = url;
    this.frame = frame;
    this.backdrop.hidden = !frame.region || !this.wholeUrl;
    if (frame.region && this.wholeUrl && this.backdrop.src !== this.wholeUrl) this.backdrop.src = this.wholeUrl;
    this.layout();
  }

  // The frame's extent in full-resolution pixels, and the input's origin inside it.
  extent() {
    const f = this.frame;
    return { width: f.width * f.scale, height: f.height * f.scale, originX: f.originX * f.scale, originY: f.originY * f.scale };
  }

  // The zoom that fits the picture into the stage; a small picture is enlarged by a whole
  // factor, so that its pixels, drawn nearest-neighbour, stay square and all the same size.
  fitScale() {
    const e = this.extent();
    const style = getComputedStyle(this.stage);
    const padX = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
    const padY = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
    const fit = Math.min((this.stage.clientWidth - padX) / e.width, (this.stage.clientHeight - padY) / e.height);
    return Math.max(0.01, fit >= 1 ? Math.floor(fit) : fit);
  }

  layout() {
    if (!this.frame) return;
    const e = this.extent();
    const fit = this.fitScale();
    this.scale = this.zoom ?? fit;
    const s = this.scale;
    const room = [this.stage.clientWidth, this.stage.clientHeight];
    const size = [e.width * s, e.height * s];
    // A picture smaller than the stage is centred; a larger one may not leave a gap at its edges.
    // Placed on whole screen pixels, so that a picture at 100 % is not resampled.
    for (let i = 0; i < 2; i++) {
      this.pan[i] = this.zoom === null || size[i] <= room[i]
        ? (room[i] - size[i]) / 2
        : Math.min(0, Math.max(room[i] - size[i], this.pan[i]));
    }
    Object.assign(this.box.style, {
      left: `${Math.round(this.pan[0])}px`, top: `${Math.round(this.pan[1])}px`, width: `${size[0]}px`, height: `${size[1]}px`,
    });
    this.box.classList.toggle('magnified', s > 1);
    this.box.classList.toggle('zoomed', size[0] > room[0] || size[1] > room[1]);
    const r = this.frame.region ?? { x: 0, y: 0, width: e.width, height: e.height };
    Object.assign(this.image.style, {
      left: `${r.x * s}px`, top: `${r.y * s}px`, width: `${r.width * s}px`, height: `${r.height * s}px`,
    });
    const resized = this.input && (e.originX !== 0 || e.originY !== 0 ||
      Math.abs(e.width - this.input.width) >= this.frame.scale || Math.abs(e.height - this.input.height) >= this.frame.scale);
    this.outline.hidden = !resized;
    if (resized) {
      Object.assign(this.outline.style, {
        left: `${e.originX * s}px`, top: `${e.originY * s}px`,
        width: `${this.input.width * s}px`, height: `${this.input.height * s}px`,
      });
    }
    this.overlay.setAttribute('width', String(size[0]));
    this.overlay.setAttribute('height', String(size[1]));
    document.body.dataset.zoom = String(Math.round(s * 1000) / 1000);
    this.placeCrosshair();
    this.drawLens();
    this.placeTrackBox();
  }

  placeCrosshair() {
    if (!this.frame) return;
    const e = this.extent();
    const [x, y] = this.center;
    this.crosshair.hidden = !this.showLens;
    this.crosshair.style.left = `${(x + e.originX) * this.scale}px`;
    this.crosshair.style.top = `${(y + e.originY) * this.scale}px`;
    this.crosshair.setAttribute('aria-label',
      `Center ${Math.round(x)}, ${Math.round(y)}: drag, or move with the arrow keys (Shift for 10 pixels)`);
  }

  // The lens where the frame on show has it, at the centre being set.
  geometry() {
    if (!this.frame || !this.lens) return null;
    const e = this.extent();
    return lensGeometry({ ...this.lens, center: this.center }, { scale: this.frame.scale, originX: e.originX, originY: e.originY });
  }

  drawLens() {
    const g = this.geometry();
    const on = Boolean(g) && this.showLens;
    this.overlay.toggleAttribute('hidden', !on);  // an SVG element has no hidden property
    this.sizeHandle.hidden = !on;
    this.featherHandle.hidden = !on;
    if (!on) return;
    const s = this.scale;
    const at = { size: g.featherWidth / 2, inner: 0, outer: g.featherWidth };
    for (const [name, paths] of Object.entries(this.paths)) {
      const d = outlinePath(g, at[name], s);
      for (const path of paths) path.setAttribute('d', d);
    }
    // Size on the right of the outline, Feather below it on the outer edge (left and above when
    // those are out of view): straight out from the centre, where a step of either moves its
    // outline by the same on both shapes.
    const inView = (x, y) => x + this.pan[0] >= 0 && x + this.pan[0] <= this.stage.clientWidth &&
      y + this.pan[1] >= 0 && y + this.pan[1] <= this.stage.clientHeight;
    if (!this.handleDragged) {
      this.sides = {
        size: inView((g.cx + g.size) * s, g.cy * s) ? 1 : -1,
        feather: inView(g.cx * s, (g.cy + g.outer) * s) ? 1 : -1,
      };
    }
    Object.assign(this.sizeHandle.style, { left: `${(g.cx + this.sides.size * g.size) * s}px`, top: `${g.cy * s}px` });
    Object.assign(this.featherHandle.style, { left: `${g.cx * s}px`, top: `${(g.cy + this.sides.feather * g.outer) * s}px` });
    Object.assign(this.overlay.dataset, { cx: g.cx, cy: g.cy, size: g.size, inner: g.inner, outer: g.outer });
    this.sizeHandle.setAttribute('aria-label', `Size ${this.lens.size}: drag, or the arrow keys (Shift for 10)`);
    this.featherHandle.setAttribute('aria-label', `Feather ${this.lens.feather}: drag, or the arrow keys (Shift for 10)`);
  }

  // Pointer position in full-resolution pixels of the output layer.
  toOutput(event) {
    const rect = this.box.getBoundingClientRect();
    return [(event.clientX - rect.left) / this.scale, (event.clientY - rect.top) / this.scale];
  }

  // Pointer position as a point on the input layer, whole pixels.
  toLayer(event) {
    const e = this.extent();
    const [x, y] = this.toOutput(event);
    return [Math.round(x - e.originX), Math.round(y - e.originY)];
  }

  // ---- zoom and pan ----

  // The region of the frame to ask for at full resolution: what is in view and a quarter of the
  // view round it, in whole pixels of the output; null when the whole frame is wanted (below
  // 100 %, or all of it in view).
  wantedRegion() {
    if (!this.frame || this.scale < 1 || !this.box.classList.contains('zoomed')) return null;
    const e = this.extent();
    const s = this.scale;
    const view = [this.stage.clientWidth / s, this.stage.clientHeight / s];
    const x0 = Math.max(0, Math.floor(-this.pan[0] / s - view[0] / 4));
    const y0 = Math.max(0, Math.floor(-this.pan[1] / s - view[1] / 4));
    const x1 = Math.min(Math.ceil(e.width), Math.ceil(-this.pan[0] / s + view[0] * 1.25));
    const y1 = Math.min(Math.ceil(e.height), Math.ceil(-this.pan[1] / s + view[1] * 1.25));
    return { x: x0, y: y0, width: Math.max(1, x1 - x0), height: Math.max(1, y1 - y0) };
  }

  // True when the region on show still covers what is in view.
  regionCovers() {
    const r = this.frame?.region;
    if (!r) return true;
    const s = this.scale;
    const x0 = -this.pan[0] / s; const y0 = -this.pan[1] / s;
    const x1 = x0 + this.stage.clientWidth / s; const y1 = y0 + this.stage.clientHeight / s;
    const e = this.extent();
    return r.x <= Math.max(0, x0) && r.y <= Math.max(0, y0) &&
      r.x + r.width >= Math.min(e.width, x1) && r.y + r.height >= Math.min(e.height, y1);
  }

  zoomLevels() {
    const fit = this.frame ? this.fitScale() : 1;
    return [...new Set([fit, ...ZOOMS])].sort((a, b) => a - b);
  }

  // Zooms to `zoom` (null: fit) keeping the picture's point under (clientX, clientY) in place,
  // the stage's middle when none is given.
  zoomTo(zoom, clientX, clientY) {
    if (!this.frame) return;
    const stageRect = this.stage.getBoundingClientRect();
    const at = [clientX ?? stageRect.left + stageRect.width / 2, clientY ?? stageRect.top + stageRect.height / 2];
    const before = this.scale;
    const fit = this.fitScale();
    const next = zoom === null ? null : Math.max(Math.min(fit, ZOOMS[0]), Math.min(Math.max(fit, MAX_ZOOM), zoom));
    const after = next ?? fit;
    for (let i = 0; i < 2; i++) {
      const point = (at[i] - (i ? stageRect.top : stageRect.left) - this.pan[i]) / before;
      this.pan[i] = at[i] - (i ? stageRect.top : stageRect.left) - point * after;
    }
    this.zoom = next !== null && Math.abs(next - fit) < 1e-9 ? null : next;
    this.layout();
    this.onView();
  }

  zoomStep(up) {
    const now = this.scale;
    const levels = this.zoomLevels();
    const next = up ? levels.find((z) => z > now * 1.0001) : [...levels].reverse().find((z) => z < now / 1.0001);
    if (next === undefined) return;
    this.zoomTo(Math.abs(next - this.fitScale()) < 1e-9 ? null : next);
  }

  panBy(dx, dy) {
    this.pan[0] += dx;
    this.pan[1] += dy;
    this.layout();
    if (!this.regionCovers()) this.onView();
  }

  bindZoom() {
    this.stage.addEventListener('wheel', (event) => {
      if (!this.frame) return;
      event.preventDefault();
      const lines = event.deltaMode === 1 ? 40 : event.deltaMode === 2 ? 800 : 1;
      this.zoomTo(this.scale * Math.exp(-event.deltaY * lines * 0.002), event.clientX, event.clientY);
    }, { passive: false });
    // Panning: the middle button anywhere on the stage, or the left one with Space held.
    let panning = null;
    this.stage.addEventListener('pointerdown', (event) => {
      if (!this.frame || !(event.button === 1 || (event.button === 0 && this.spaceHeld))) return;
      event.preventDefault();
      event.stopPropagation();
      panning = { x: event.clientX, y: event.clientY, id: event.pointerId };
      this.panned = true;
      this.stage.setPointerCapture(event.pointerId);
      this.stage.classList.add('panning');
    }, true);
    this.stage.addEventListener('pointermove', (event) => {
      if (!panning || event.pointerId !== panning.id) return;
      this.panBy(event.clientX - panning.x, event.clientY - panning.y);
      panning.x = event.clientX;
      panning.y = event.clientY;
    });
    const end = (event) => {
      if (!panning || event.pointerId !== panning.id) return;
      panning = null;
      this.stage.classList.remove('panning');
      this.onView();
    };
    this.stage.addEventListener('pointerup', end);
    this.stage.addEventListener('pointercancel', end);
    // The middle button's own scrolling would fight the pan.
    this.stage.addEventListener('auxclick', (event) => { if (event.button === 1) event.preventDefault(); });
  }

  // Space held turns the left button into panning; false when it panned nothing, so that the
  // press was a tap (play or pause).
  holdSpace(on) {
    this.spaceHeld = on;
    this.stage.classList.toggle('space-held', on);
    if (on) {
      this.panned = false;
      return true;
    }
    return this.panned;
  }

  // True when the picture is larger than the stage, so that there is something to pan.
  pannable() { return this.box.classList.contains('zoomed'); }

  // ---- the centre and the handles ----

  bindPointer() {
    let dragging = false;
    let gesture = null;
    const move = (event, interactive) => {
      const [x, y] = this.toLayer(event);
      if (interactive && x === this.center[0] && y === this.center[1]) return;
      this.setCenter(x, y);
      this.onMove(x, y, { interactive, gesture });
    };
    this.box.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !this.frame) return;
      event.preventDefault();
      dragging = true;
      gesture = this.newGesture();
      this.box.setPointerCapture(event.pointerId);
      this.box.classList.add('dragging');
      this.crosshair.focus({ preventScroll: true });
      move(event, true);
    });
    this.box.addEventListener('pointermove', (event) => { if (dragging) move(event, true); });
    const end = (event) => {
      if (!dragging) return;
      dragging = false;
      this.box.classList.remove('dragging');
      const [x, y] = this.toLayer(event);
      // Released where the last move was sent: only the full-resolution frame is still owed.
      if (x === this.center[0] && y === this.center[1]) this.onMove(x, y, { interactive: false, repeat: true, gesture });
      else move(event, false);
    };
    this.box.addEventListener('pointerup', end);
    this.box.addEventListener('pointercancel', end);
  }

  bindKeys() {
    const steps = { ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1] };
    this.crosshair.addEventListener('keydown', (event) => {
      const step = steps[event.key];
      if (!step) return;
      event.preventDefault();
      const by = event.shiftKey ? 10 : 1;
      // From the last position sent, not the last one rendered, so that no press is lost.
      const [x, y] = this.center;
      this.setCenter(Math.round(x) + step[0] * by, Math.round(y) + step[1] * by);
      this.onMove(this.center[0], this.center[1], { interactive: false });
    });
  }

  // Size follows the handle's distance to the right of the centre, Feather its distance below;
  // each changes by the distance dragged over the step its outline moves by (the magnification
  // when Link ties it), in whole pixels below 200 % and tenths above.
  bindHandles() {
    const handles = [
      { element: this.sizeHandle, name: 'size', control: 'Size', axis: 0, step: 'sizeStep', min: 1, max: 4000 },
      { element: this.featherHandle, name: 'feather', control: 'Feather', axis: 1, step: 'featherStep', min: 0, max: 1000 },
    ];
    for (const h of handles) {
      const round = (v) => {
        const places = this.scale >= 2 ? 10 : 1;
        return Math.min(h.max, Math.max(h.min, Math.round(v * places) / places));
      };
      const send = (value, options) => {
        this.lens = { ...this.lens, [h.name]: value };
        this.drawLens();
        this.onHandle(h.control, value, options);
      };
      let drag = null;
      h.element.addEventListener('pointerdown', (event) => {
        if (event.button !== 0 || !this.lens) return;
        event.preventDefault();
        event.stopPropagation();
        h.element.setPointerCapture(event.pointerId);
        h.element.focus({ preventScroll: true });
        const g = this.geometry();
        drag = {
          start: this.toOutput(event)[h.axis], value: this.lens[h.name], step: g[h.step] * this.sides[h.name],
          gesture: this.newGesture(), last: this.lens[h.name],
        };
        h.element.classList.add('dragging');
        this.handleDragged = true;
      });
      const valueAt = (event) => round(drag.value + (this.toOutput(event)[h.axis] - drag.start) / drag.step);
      h.element.addEventListener('pointermove', (event) => {
        if (!drag) return;
        const value = valueAt(event);
        if (value === drag.last) return;
        drag.last = value;
        send(value, { interactive: true, gesture: drag.gesture });
      });
      const end = (event) => {
        if (!drag) return;
        const value = valueAt(event);
        const { gesture, last } = drag;
        drag = null;
        this.handleDragged = false;
        h.element.classList.remove('dragging');
        if (value === last) this.onHandle(h.control, value, { interactive: false, repeat: true, gesture });
        else send(value, { interactive: false, gesture });
      };
      h.element.addEventListener('pointerup', end);
      h.element.addEventListener('pointercancel', end);
      h.element.addEventListener('keydown', (event) => {
        const by = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1 }[event.key];
        if (!by || !this.lens) return;
        event.preventDefault();
        event.stopPropagation();
        send(round(this.lens[h.name] + by * (event.shiftKey ? 10 : 1)), { interactive: false });
      });
    }
  }
}
