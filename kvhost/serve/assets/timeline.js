// The timeline under the picture: a scrubber over the clip's frames (the playhead, the frames
// already cached for scrubbing, the frames where tracking lost its target, the in and out
// marks), and a lane for each animated control with its keys, which can be selected, dragged to
// another frame and deleted. Keys on a run of consecutive frames (a track) are drawn as one bar
// with the frames tracking lost marked on it, its keys chosen one by one by pointing or with the
// arrow keys; an expanded lane draws the control's value over the clip as a small curve.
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
    this.lost = [];
    this.expanded = new Set();  // lanes drawn with their value's curve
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
    this.lost = frames;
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
    const expanded = this.expanded.has(control.name);
    row.classList.toggle('expanded', expanded);
    const label = document.createElement('div');
    label.className = 'lane-label';
    const toggle = document.createElement('button');
    toggle.type = 'button';
    toggle.className = 'lane-toggle';
    toggle.textContent = expanded ? '▾' : '▸';
    toggle.setAttribute('aria-expanded', String(expanded));
    toggle.title = expanded ? `Fold the lane of ${control.name}` : `Show the value of ${control.name} over the clip`;
    toggle.addEventListener('click', () => {
      if (expanded) this.expanded.delete(control.name); else this.expanded.add(control.name);
      this.setTracks(this.controls);
    });
    label.append(toggle, document.createTextNode(control.name));
    const lane = document.createElement('div');
    lane.className = 'lane';
    const inner = document.createElement('div');
    inner.className = 'lane-inner';
    lane.append(inner);
    lane.addEventListener('pointerdown', (event) => {
      if (event.target.closest('.key-mark, .key-span') || event.button !== 0) return;
      this.onSeek(this.posAt(event.clientX, inner), { interactive: false });
    });
    if (expanded) inner.append(this.curve(control));
    for (const run of this.runs(control.keys)) {
      if (run.length >= 4) inner.append(this.span(control, run, inner));
      else for (const key of run) inner.append(this.mark(control, key, inner));
    }
    // The key chosen inside a bar is drawn over it, so that it can be dragged and deleted.
    const chosen = this.selected?.name === control.name &&
      control.keys.find((k) => k.frame === this.selected.frame);
    if (chosen && !inner.querySelector(`.key-mark[data-frame="${chosen.frame}"]`)) inner.append(this.mark(control, chosen, inner));
    row.append(label, lane);
    return row;
  }

  // The keys in runs on consecutive frames of the clip.
  runs(keys) {
    const runs = [];
    for (const key of keys) {
      const last = runs[runs.length - 1];
      if (last && this.posOf(key.frame) === this.posOf(last[last.length - 1].frame) + 1) last.push(key);
      else runs.push([key]);
    }
    return runs;
  }

  // A run of keys as one bar; the point control's bar marks the frames tracking lost.
  span(control, run, inner) {
    const first = this.posOf(run[0].frame);
    const last = this.posOf(run[run.length - 1].frame);
    const bar = this.segment(first, last, 'key-span');
    bar.tabIndex = 0;
    bar.dataset.control = control.name;
    bar.dataset.first = String(run[0].frame);
    bar.dataset.last = String(run[run.length - 1].frame);
    bar.dataset.count = String(run.length);
    bar.setAttribute('role', 'group');
    bar.setAttribute('aria-label', `${control.name}: ${run.length} keys, frames ${bar.dataset.first} to ${bar.dataset.last}`);
    bar.title = `${run.length} keys of ${control.name}, frames ${bar.dataset.first} to ${bar.dataset.last}: click one to choose it; ← and → go key by key, Delete removes it`;
    if (control.kind === 'point') {
      const frames = new Set(run.map((k) => k.frame));
      const lost = this.lost.filter((f) => frames.has(f));
      const scale = 100 / Math.max(1, last - first + 1);
      for (const [a, b] of ranges(lost.map((f) => this.posOf(f)))) {
        const tick = document.createElement('div');
        tick.className = 'lost';
        tick.style.left = `${(a - first) * scale}%`;
        tick.style.width = `${(b - a + 1) * scale}%`;
        bar.append(tick);
      }
      bar.dataset.lost = String(lost.length);
    }
    const choose = (frame) => {
      this.select(control.name, frame);
      // Drawn again with the chosen key over the bar; the bar keeps the keyboard.
      this.setTracks(this.controls);
      this.lanes.querySelector(`.key-span[data-control="${CSS.escape(control.name)}"][data-first="${bar.dataset.first}"]`)
        ?.focus({ preventScroll: true });
      this.onSeek(this.posOf(frame), { interactive: false });
    };
    bar.addEventListener('pointerdown', (event) => {
      if (event.button !== 0) return;
      event.preventDefault();
      bar.focus({ preventScroll: true });
      const pos = Math.max(first, Math.min(last, this.posAt(event.clientX, inner)));
      choose(run[pos - first].frame);
    });
    bar.addEventListener('keydown', (event) => {
      const selected = this.selected?.name === control.name ? run.findIndex((k) => k.frame === this.selected.frame) : -1;
      if (event.key === 'ArrowLeft' || event.key === 'ArrowRight') {
        event.preventDefault();
        event.stopPropagation();
        const by = (event.key === 'ArrowRight' ? 1 : -1) * (event.shiftKey ? 10 : 1);
        const at = selected < 0 ? (by > 0 ? 0 : run.length - 1) : Math.max(0, Math.min(run.length - 1, selected + by));
        choose(run[at].frame);
      } else if ((event.key === 'Delete' || event.key === 'Backspace') && selected >= 0) {
        event.preventDefault();
        event.stopPropagation();
        this.onKeyDelete(control.name, run[selected].frame);
      }
    });
    return bar;
  }

  // The value at each key over the clip, between its least and greatest: one line for a
  // number, one for each coordinate of a point; nothing for a choice.
  curve(control) {
    const svg = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
    svg.classList.add('lane-curve');
    svg.setAttribute('viewBox', '0 0 100 100');
    svg.setAttribute('preserveAspectRatio', 'none');
    // A point's coordinates share one scale, both being pixels of the layer.
    const series = (control.kind === 'point' ? [0, 1] : control.kind === 'slider' ? [0] : []).map((axis) => ({
      axis,
      points: control.keys.map((k) => [this.percent(this.posOf(k.frame)), parseFloat(String(k.value).split(',')[axis])])
        .filter(([, v]) => Number.isFinite(v)),
    }));
    const values = series.flatMap(({ points }) => points.map(([, v]) => v));
    const low = Math.min(...values);
    const high = Math.max(...values);
    const y = (v) => (high > low ? 92 - ((v - low) / (high - low)) * 84 : 50);
    for (const { axis, points } of series) {
      if (!points.length) continue;
      const line = document.createElementNS('http://www.w3.org/2000/svg', 'polyline');
      line.setAttribute('points', points.map(([x, v]) => `${x},${y(v)}`).join(' '));
      line.classList.add(`axis-${axis}`);
      svg.append(line);
    }
    return svg;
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
