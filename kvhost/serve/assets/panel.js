// The control panel, built from the controls the effect registered: sliders with their slider
// range beside a text field that takes the whole valid range, popups with their dividers, the
// point's coordinates, the checkbox with its label. The server validates every value.
//
// A text field is sent once, on Enter or when it loses focus (whichever comes first), and only
// when its text differs from what it last showed or sent. While the user is typing in a field,
// or while a value sent for a control has not come back, answers from the server leave that
// control's fields alone.
//
// Beside each control a key button sets a key on the frame on show, or removes the one there:
// filled when the frame has a key, outlined when the control has keys elsewhere.
import { controlHints, choiceHints, greyedHints } from './hints.js';

let newGesture = () => null;

let uid = 0;
const fieldId = () => `control-${++uid}`;

function decimals(control) {
  return Math.max(0, Math.min(6, control.precision ?? 0));
}

export function formatNumber(value, places) {
  return Number(value).toFixed(places).replace(/\.?0+$/, '') || '0';
}

function row(control, labelFor) {
  const element = document.createElement('div');
  element.className = `control control-${control.kind}`;
  element.dataset.control = control.name;
  const hint = controlHints[control.name];
  if (hint) element.title = hint;
  if (control.kind !== 'checkbox') {
    const label = document.createElement(labelFor ? 'label' : 'span');
    label.className = 'control-label';
    label.textContent = control.name;
    if (labelFor) label.htmlFor = labelFor;
    else label.id = `${fieldId()}-label`;
    element.append(label);
  }
  return element;
}

// A text field that commits its text through `commit(text)` on Enter or on leaving it.
function textField(id, labelText, commit) {
  const input = document.createElement('input');
  input.type = 'text';
  input.inputMode = 'decimal';
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.className = 'number';
  input.id = id;
  input.committed = '';
  input.dirty = false;
  if (labelText) input.setAttribute('aria-label', labelText);
  input.addEventListener('input', () => { input.dirty = true; });
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') { event.preventDefault(); commit(); }
  });
  input.addEventListener('change', commit);
  input.addEventListener('blur', () => { input.dirty = false; });
  return input;
}

// Shows a value from the server (or from the crosshair) unless the user is typing there.
function show(input, text) {
  if (input.dirty && document.activeElement === input) return;
  input.value = text;
  input.committed = text;
  input.dirty = false;
  input.removeAttribute('aria-invalid');
}

function slider(control, onChange) {
  const rangeId = fieldId();
  const element = row(control, rangeId);
  const places = decimals(control);
  const range = document.createElement('input');
  range.type = 'range';
  range.id = rangeId;
  range.min = control.sliderMin;
  range.max = control.sliderMax;
  range.step = places > 0 ? 10 ** -places : 1;
  const commit = () => {
    const text = number.value.trim();
    number.dirty = false;
    if (text === number.committed) return;
    number.committed = text;
    onChange(control.name, text, { interactive: false, fields: [{ field: number, text }] });
  };
  const number = textField(fieldId(), `${control.name} value`, commit);
  number.title = `${formatNumber(control.validMin, places)} to ${formatNumber(control.validMax, places)}`;
  const unit = document.createElement('span');
  unit.className = 'unit';
  unit.textContent = control.unit ?? '';
  const line = document.createElement('div');
  line.className = 'slider-line';
  line.append(range, number, unit);
  element.append(line);

  // A drag of the slider is one step of the history.
  let gesture = null;
  range.addEventListener('pointerdown', () => { gesture = newGesture(); });
  range.addEventListener('input', () => {
    show(number, formatNumber(range.value, places));
    onChange(control.name, number.value, { interactive: true, gesture });
  });
  // The value went with the last input event; releasing the slider only asks for the full frame.
  range.addEventListener('change', () => {
    onChange(control.name, number.value, { interactive: false, repeat: true });
    gesture = null;
  });
  element.update = (c) => {
    range.value = c.value;
    show(number, formatNumber(c.value, places));
  };
  element.editing = () => document.activeElement === number && number.dirty;
  element.fields = [range, number];
  return element;
}

function popup(control, onChange) {
  const id = fieldId();
  const element = row(control, id);
  const select = document.createElement('select');
  select.id = id;
  const hints = choiceHints[control.name] ?? {};
  for (const choice of control.choices) {
    const option = document.createElement('option');
    if (choice.divider) {
      option.disabled = true;
      option.className = 'divider';
      option.textContent = '──────────';
      option.setAttribute('role', 'separator');
    } else {
      option.textContent = choice.label;
      option.value = String(choice.number);
      if (hints[choice.label]) option.title = hints[choice.label];
    }
    select.append(option);
  }
  // The field's tooltip explains the choice in force, then the control.
  const describe = () => {
    const choice = control.choices[Number(select.value) - 1];
    select.title = [choice && hints[choice.label], controlHints[control.name]].filter(Boolean).join(' ');
  };
  select.addEventListener('change', () => {
    const choice = control.choices[Number(select.value) - 1];
    describe();
    onChange(control.name, choice.label, { interactive: false });
  });
  element.append(select);
  element.update = (c) => {
    select.value = String(c.value);
    describe();
  };
  element.editing = () => false;
  element.fields = [select];
  return element;
}

function point(control, onChange) {
  const element = row(control, null);
  const labelId = element.querySelector('.control-label').id;
  const line = document.createElement('div');
  line.className = 'point-line';
  const commit = () => {
    const tx = x.value.trim();
    const ty = y.value.trim();
    x.dirty = false;
    y.dirty = false;
    if (tx === x.committed && ty === y.committed) return;
    x.committed = tx;
    y.committed = ty;
    onChange(control.name, `${tx},${ty}`, { interactive: false, fields: [{ field: x, text: tx }, { field: y, text: ty }] });
  };
  const x = textField(fieldId(), `${control.name} X`, commit);
  const y = textField(fieldId(), `${control.name} Y`, commit);
  for (const [axis, input] of [['X', x], ['Y', y]]) {
    const tag = document.createElement('span');
    tag.className = 'axis';
    tag.textContent = axis;
    tag.setAttribute('aria-hidden', 'true');
    input.setAttribute('aria-describedby', labelId);
    line.append(tag, input);
  }
  element.append(line);
  element.update = (c) => {
    show(x, formatNumber(c.value[0], 2));
    show(y, formatNumber(c.value[1], 2));
  };
  element.editing = () => [x, y].some((f) => document.activeElement === f && f.dirty);
  element.fields = [x, y];
  return element;
}

function checkbox(control, onChange) {
  const element = row(control, null);
  const id = fieldId();
  const box = document.createElement('input');
  box.type = 'checkbox';
  box.id = id;
  const label = document.createElement('label');
  label.htmlFor = id;
  label.className = 'checkbox-label';
  label.append(box, document.createTextNode(control.label || control.name));
  const note = document.createElement('span');
  note.className = 'greyed-note';
  note.textContent = greyedHints[control.name] ?? 'greyed by the effect';
  element.append(label, note);
  box.addEventListener('change', () => onChange(control.name, box.checked ? 'on' : 'off', { interactive: false }));
  element.update = (c) => { box.checked = c.value; };
  element.editing = () => false;
  element.fields = [box];
  return element;
}

const builders = { slider, popup, point, checkbox };

function keyButton(control, onKey) {
  const button = document.createElement('button');
  button.type = 'button';
  button.className = 'key-toggle';
  button.dataset.state = 'none';
  button.setAttribute('aria-pressed', 'false');
  button.addEventListener('click', () => onKey(control.name, button.dataset.state === 'on'));
  return button;
}

// Builds the panel; `gestures()` names each drag of a slider. Returns update(controls, unsettled, frame), which shows new values (except
// for the controls `unsettled(name)` names), greyed states and the key buttons for `frame`;
// showKeys(frame), the key buttons alone; and showValue(name, value), which shows a value the
// page itself is sending (the crosshair's position).
export function buildPanel(form, controls, onChange, onKey = () => {}, gestures = () => null) {
  newGesture = gestures;
  form.replaceChildren();
  const rows = new Map();
  for (const control of controls) {
    const build = builders[control.kind];
    if (!build) continue;
    const element = build(control, onChange);
    element.key = keyButton(control, onKey);
    element.append(element.key);
    rows.set(control.name, element);
    form.append(element);
  }
  let shownFrame = 0;
  const keysOf = new Map();
  const showKeys = (frame = shownFrame) => {
    shownFrame = frame;
    for (const [name, keys] of keysOf) {
      const element = rows.get(name);
      const control = { name, keys };
      {
        const here = control.keys.some((k) => k.frame === frame);
        const state = here ? 'on' : control.keys.length ? 'animated' : 'none';
        element.key.dataset.state = state;
        element.key.setAttribute('aria-pressed', String(here));
        element.dataset.animated = String(control.keys.length > 0);
        element.key.title = here
          ? `Remove the key of ${control.name} on frame ${frame}`
          : `Set a key of ${control.name} on frame ${frame}${control.keys.length ? '' : ' (it is then animated: each change on another frame keys it there)'}`;
        element.key.setAttribute('aria-label', element.key.title);
      }
    }
  };
  const update = (next, unsettled = () => false, frame = shownFrame) => {
    for (const control of next) {
      const element = rows.get(control.name);
      if (!element) continue;
      if (!unsettled(control.name) && !element.editing()) element.update(control);
      element.classList.toggle('greyed', control.greyed);
      element.dataset.greyed = String(control.greyed);
      for (const field of element.fields) field.disabled = control.greyed;
      if (control.keys) keysOf.set(control.name, control.keys);
    }
    showKeys(frame);
  };
  const showValue = (name, value) => {
    const element = rows.get(name);
    const control = controls.find((c) => c.name === name);
    if (element && control && !element.editing()) element.update({ ...control, value });
  };
  update(controls);
  return { update, showValue, showKeys };
}
