// The frame on the stage: fitted to the space, the lens centre as a crosshair that follows the
// pointer and the arrow keys, and the input layer's outline when the effect resized the layer.

export class Viewer {
  constructor({ stage, box, image, crosshair, outline, onMove }) {
    Object.assign(this, { stage, box, image, crosshair, outline, onMove });
    this.frame = null;      // geometry of the frame on show
    this.input = null;      // {width, height} of the input at full resolution
    this.center = [0, 0];   // full-resolution pixels on the input layer
    this.fit = 1;
    this.url = null;
    new ResizeObserver(() => this.layout()).observe(stage);
    this.bindPointer();
    this.bindKeys();
  }

  setInput(width, height) { this.input = { width, height }; }

  setCenter(x, y) {
    this.center = [x, y];
    this.placeCrosshair();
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
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = url;
    this.frame = frame;
    this.layout();
  }

  // The frame's extent in full-resolution pixels, and the input's origin inside it.
  extent() {
    const f = this.frame;
    return { width: f.width * f.scale, height: f.height * f.scale, originX: f.originX * f.scale, originY: f.originY * f.scale };
  }

  layout() {
    if (!this.frame) return;
    const e = this.extent();
    const style = getComputedStyle(this.stage);
    const padX = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
    const padY = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
    const room = { width: this.stage.clientWidth - padX, height: this.stage.clientHeight - padY };
    // Fitted to the room; a small picture is enlarged by a whole factor, so that its pixels,
    // drawn nearest-neighbour, stay square and all the same size.
    const fit = Math.min(room.width / e.width, room.height / e.height);
    this.fit = Math.max(0.01, fit >= 1 ? Math.floor(fit) : fit);
    this.box.style.width = `${Math.round(e.width * this.fit)}px`;
    this.box.style.height = `${Math.round(e.height * this.fit)}px`;
    this.box.classList.toggle('magnified', this.fit > 1);
    const resized = this.input && (e.originX !== 0 || e.originY !== 0 ||
      Math.abs(e.width - this.input.width) >= this.frame.scale || Math.abs(e.height - this.input.height) >= this.frame.scale);
    this.outline.hidden = !resized;
    if (resized) {
      Object.assign(this.outline.style, {
        left: `${e.originX * this.fit}px`, top: `${e.originY * this.fit}px`,
        width: `${this.input.width * this.fit}px`, height: `${this.input.height * this.fit}px`,
      });
    }
    this.placeCrosshair();
  }

  placeCrosshair() {
    if (!this.frame) return;
    const e = this.extent();
    const [x, y] = this.center;
    this.crosshair.hidden = false;
    this.crosshair.style.left = `${(x + e.originX) * this.fit}px`;
    this.crosshair.style.top = `${(y + e.originY) * this.fit}px`;
    this.crosshair.setAttribute('aria-label',
      `Center ${Math.round(x)}, ${Math.round(y)}: drag, or move with the arrow keys (Shift for 10 pixels)`);
  }

  // Pointer position as a point on the input layer, whole pixels.
  toLayer(event) {
    const rect = this.box.getBoundingClientRect();
    const e = this.extent();
    return [Math.round((event.clientX - rect.left) / this.fit - e.originX),
      Math.round((event.clientY - rect.top) / this.fit - e.originY)];
  }

  bindPointer() {
    let dragging = false;
    const move = (event, interactive) => {
      const [x, y] = this.toLayer(event);
      if (interactive && x === this.center[0] && y === this.center[1]) return;
      this.setCenter(x, y);
      this.onMove(x, y, { interactive });
    };
    this.box.addEventListener('pointerdown', (event) => {
      if (event.button !== 0 || !this.frame) return;
      event.preventDefault();
      dragging = true;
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
      if (x === this.center[0] && y === this.center[1]) this.onMove(x, y, { interactive: false, repeat: true });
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
}
