// The timeline under the picture: a scrubber over the clip's frames (the playhead, the frames
// already cached for scrubbing, the frames where tracking lost its target), and a lane for each
// animated control with its keys, which can be selected, dragged to another frame and deleted.
// Positions are the clip's frames in order; keys carry frame numbers (a sequence's file numbers),
// mapped to positions here. It draws and reports; the page decides what a change means.

const EASES = ['', 'linear', 'in', 'out', 'inout', 'hold'];

function ranges(positions) {
  const out = [];
  for (const p of positions) {
    const last = out[out.length - 1];
    if (last && p === last[1] + 1) last[1] = p;
    else out.push([p, p]);
  }
  return out;
}

export class Timeline {
  constructor({ root, scrubber, lanes, keyBar, onSeek, onKeyMove, onKeyDelete, onKeyEase, onKeysClear }) {
    Object.assign(this, { root, scrubber, lanes, keyBar, onSeek, onKeyMove, onKeyDelete, onKeyEase, onKeysClear });
    this.numbers = [0];
    this.pos = 0;
    this.controls = [];
    this.selected = null;  // {name, frame}
    this.scrubInner = scrubber.querySelector('.lane-inner');
    this.playhead = root.querySelector('.playhead');
    this.cacheBar = scrubber.querySelector('.cache-bar');
    this.lostMarks = scrubber.querySelector('.lost-marks');
    this.markRange = scrubber.querySelector('.mark-range');
    this.bindScrubber();
    this.bindKeyBar();
  }

  get count() { return this.numbers.length; }
  numberAt(pos) { return this.numbers[Math.max(0, Math.min(this.count - 1, pos))]; }

  // The position of a frame number; a number between the clip's frames goes to the next one.
  posOf(number) {
    let lo = 0; let hi = this.count - 1;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (this.numbers[mid] < number) lo = mid + 1; else hi = mid;
    }
    return lo;
  }

  percent(pos) { return this.count > 1 ? (pos / (this.count - 1)) * 100 : 0; }

  posAt(clientX, inner = this.scrubInner) {
    const rect = inner.getBoundingClientRect();
    const t = rect.width > 0 ? (clientX - rect.left) / rect.width : 0;
    return Math.max(0, Math.min(this.count - 1, Math.round(t * (this.count - 1))));
  }

  setClip(numbers) {
    this.numbers = numbers.length ? numbers : [0];
    this.scrubber.setAttribute('aria-valuemin', '0');
    this.scrubber.setAttribute('aria-valuemax', String(this.count - 1));
    this.selected = null;
    this.showKeyBar();
  }

  setPosition(pos) {
    this.pos = pos;
    const left = `${this.percent(pos)}%`;
    this.playhead.style.left = left;
    this.scrubber.setAttribute('aria-valuenow', String(pos));
    this.scrubber.setAttribute('aria-valuetext', `frame ${this.numberAt(pos)}`);
  }

  setCached(list) {
    this.cacheBar.replaceChildren(...list.map(([a, b]) => this.segment(this.posOf(a), this.posOf(b), 'cached')));
  }

  setLost(frames) {
    const positions = frames.map((f) => this.posOf(f));
    this.lostMarks.replaceChildren(...ranges(positions).map(([a, b]) => this.segment(a, b, 'lost')));
    this.lostMarks.dataset.count = String(frames.length);
  }

  // The in and out marks: the span between them on the scrubber, each end a flag; an end that
  // is not marked runs to the clip's end.
  setMarks(marks) {
    const range = this.markRange;
    const on = marks && (marks.in !== null || marks.out !== null);
    range.hidden = !on;
    range.dataset.in = on && marks.in !== null ? String(marks.in) : '';
    range.dataset.out = on && marks.out !== null ? String(marks.out) : '';
    if (!on) return;
    const a = marks.in !== null ? this.posOf(marks.in) : 0;
    const b = marks.out !== null ? this.posOf(marks.out) : this.count - 1;
    const step = this.count > 1 ? 100 / (this.count - 1) : 100;
    range.style.left = `calc(${this.percent(a)}% - ${step / 2}%)`;
    range.style.width = `${Math.max(step, this.percent(b) - this.percent(a) + step)}%`;
    range.classList.toggle('has-in', marks.in !== null);
    range.classList.toggle('has-out', marks.out !== null);
  }

  segment(a, b, kind) {
    const element = document.createElement('div');
    element.className = kind;
    const step = this.count > 1 ? 100 / (this.count - 1) : 100;
    element.style.left = `calc(${this.percent(a)}% - ${step / 2}%)`;
    element.style.width = `${Math.max(step, this.percent(b) - this.percent(a) + step)}%`;
    return element;
  }

  // A lane for each control with keys, in the panel's order.
  setTracks(controls) {
    this.controls = controls;
    const animated = controls.filter((c) => c.keys && c.keys.length);
    const rows = animated.map((control) => this.lane(control));
    this.lanes.replaceChildren(...rows);
    this.root.classList.toggle('has-keys', animated.length > 0);
    if (this.selected) {
      const control = animated.find((c) => c.name === this.selected.name);
      if (!control || !control.keys.some((k) => k.frame === this.selected.frame)) this.selected = null;
    }
    this.showKeyBar();
  }

  lane(control) {
    const row = document.createElement('div');
    row.className = 'lane-row';
    row.dataset.lane = control.name;
    const label = document.createElement('div');
    label.className = 'lane-label';
    label.textContent = control.name;
    const lane = document.createElement('div');
    lane.className = 'lane';
    const inner = document.createElement('div');
    inner.className = 'lane-inner';
    lane.append(inner);
    lane.addEventListener('pointerdown', (event) => {
      if (event.target.closest('.key-mark') || event.button !== 0) return;
      this.onSeek(this.posAt(event.clientX, inner), { interactive: false });
    });
    for (const key of control.keys) inner.append(this.mark(control, key, inner));
    row.append(label, lane);
    return row;
  }

  mark(control, key, inner) {
    const mark = document.createElement('button');
    mark.type = 'button';
    mark.className = 'key-mark';
    mark.dataset.control = control.name;
    mark.dataset.frame = String(key.frame);
    const pos = this.posOf(key.frame);
    mark.style.left = `${this.percent(pos)}%`;
    const chosen = this.selected && this.selected.name === control.name && this.selected.frame === key.frame;
    mark.classList.toggle('selected', Boolean(chosen));
    mark.setAttribute('aria-pressed', String(Boolean(chosen)));
    const ease = key.ease ? `, ${key.ease}` : '';
    mark.title = `${control.name} key on frame ${key.frame}: ${key.value}${ease}. Drag to move it; Delete removes it.`;
    mark.setAttribute('aria-label', `${control.name} key on frame ${key.frame}`);
    mark.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      mark.setPointerCapture(event.pointerId);
      mark.focus({ preventScroll: true });
      let to = pos;
      const move = (e) => {
        to = this.posAt(e.clientX, inner);
        mark.style.left = `${this.percent(to)}%`;
        mark.classList.add('dragging');
        mark.dataset.to = String(this.numberAt(to));
      };
      const end = () => {
        mark.removeEventListener('pointermove', move);
        mark.removeEventListener('pointerup', end);
        mark.removeEventListener('pointercancel', end);
        mark.classList.remove('dragging');
        // The key stays selected where it was dropped, so that Delete removes it at once.
        this.select(control.name, this.numberAt(to));
        if (to !== pos) this.onKeyMove(control.name, key.frame, this.numberAt(to));
        else this.onSeek(pos, { interactive: false });
      };
      mark.addEventListener('pointermove', move);
      mark.addEventListener('pointerup', end);
      mark.addEventListener('pointercancel', end);
    });
    mark.addEventListener('keydown', (event) => {
      if (event.key === 'Delete' || event.key === 'Backspace') {
        event.preventDefault();
        event.stopPropagation();
        this.onKeyDelete(control.name, key.frame);
      }
    });
    return mark;
  }

  select(name, frame) {
    this.selected = name === null ? null : { name, frame };
    for (const mark of this.lanes.querySelectorAll('.key-mark')) {
      const chosen = this.selected && mark.dataset.control === name && Number(mark.dataset.frame) === frame;
      mark.classList.toggle('selected', Boolean(chosen));
      mark.setAttribute('aria-pressed', String(Boolean(chosen)));
    }
    this.showKeyBar();
  }

  selectedKey() {
    if (!this.selected) return null;
    const control = this.controls.find((c) => c.name === this.selected.name);
    const key = control?.keys.find((k) => k.frame === this.selected.frame);
    return key ? { control, key } : null;
  }

  showKeyBar() {
    const chosen = this.selectedKey();
    this.keyBar.hidden = !chosen;
    if (!chosen) return;
    const { control, key } = chosen;
    this.keyBar.querySelector('.key-what').textContent = `${control.name} · frame ${key.frame} · ${key.value}`;
    this.keyBar.querySelector('.keys-clear').textContent = `Clear the ${control.keys.length} keys of ${control.name}`;
    this.keyBar.querySelector('select').value = key.ease ?? '';
  }

  bindKeyBar() {
    const select = this.keyBar.querySelector('select');
    for (const ease of EASES) {
      const option = document.createElement('option');
      option.value = ease;
      option.textContent = ease || 'default';
      select.append(option);
    }
    select.addEventListener('change', () => {
      const chosen = this.selectedKey();
      if (chosen) this.onKeyEase(chosen.control.name, chosen.key.frame, select.value || null);
    });
    this.keyBar.querySelector('.key-delete').addEventListener('click', () => {
      const chosen = this.selectedKey();
      if (chosen) this.onKeyDelete(chosen.control.name, chosen.key.frame);
    });
    this.keyBar.querySelector('.keys-clear').addEventListener('click', () => {
      const chosen = this.selectedKey();
      if (chosen) this.onKeysClear(chosen.control.name);
    });
  }

  bindScrubber() {
    let dragging = false;
    let last = -1;
    const seek = (event, interactive) => {
      const pos = this.posAt(event.clientX);
      if (interactive && pos === last) return;
      last = pos;
      this.onSeek(pos, { interactive });
    };
    this.scrubber.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      dragging = true;
      last = -1;
      this.scrubber.setPointerCapture(event.pointerId);
      this.scrubber.focus({ preventScroll: true });
      this.scrubber.classList.add('dragging');
      seek(event, true);
    });
    this.scrubber.addEventListener('pointermove', (event) => { if (dragging) seek(event, true); });
    const end = (event) => {
      if (!dragging) return;
      dragging = false;
      this.scrubber.classList.remove('dragging');
      last = -1;
      seek(event, false);
    };
    this.scrubber.addEventListener('pointerup', end);
    this.scrubber.addEventListener('pointercancel', end);
    this.scrubber.addEventListener('keydown', (event) => {
      const by = event.shiftKey ? 10 : 1;
      const moves = { ArrowLeft: -by, ArrowRight: by, ArrowDown: -by, ArrowUp: by };
      let pos = null;
      if (event.key in moves) pos = this.pos + moves[event.key];
      else if (event.key === 'Home') pos = 0;
      else if (event.key === 'End') pos = this.count - 1;
      if (pos === null) return;
      event.preventDefault();
      this.onSeek(Math.max(0, Math.min(this.count - 1, pos)), { interactive: false });
    });
  }
}
