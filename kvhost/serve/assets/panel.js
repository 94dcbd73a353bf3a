// The control panel, built from the controls the effect registered: sliders with their slider
// range beside a text field that takes the whole valid range, popups with their dividers, the
// point's coordinates, the checkbox with its label. The server validates every value.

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

function textField(id, labelText) {
  const input = document.createElement('input');
  input.type = 'text';
  input.inputMode = 'decimal';
  input.autocomplete = 'off';
  input.spellcheck = false;
  input.className = 'number';
  input.id = id;
  if (labelText) input.setAttribute('aria-label', labelText);
  return input;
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
  const number = textField(fieldId(), `${control.name} value`);
  number.title = `${formatNumber(control.validMin, places)} to ${formatNumber(control.validMax, places)}`;
  const unit = document.createElement('span');
  unit.className = 'unit';
  unit.textContent = control.displayFlags === 1 ? '%' : '';
  const line = document.createElement('div');
  line.className = 'slider-line';
  line.append(range, number, unit);
  element.append(line);

  range.addEventListener('input', () => {
    number.value = formatNumber(range.value, places);
    number.removeAttribute('aria-invalid');
    onChange(control.name, number.value, { interactive: true });
  });
  range.addEventListener('change', () => onChange(control.name, number.value, { interactive: false }));
  number.addEventListener('change', () => onChange(control.name, number.value.trim(), { interactive: false, field: number }));
  number.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') { event.preventDefault(); number.dispatchEvent(new Event('change')); }
  });
  element.update = (c) => {
    range.value = c.value;
    number.value = formatNumber(c.value, places);
    number.removeAttribute('aria-invalid');
  };
  element.fields = [range, number];
  return element;
}

function popup(control, onChange) {
  const id = fieldId();
  const element = row(control, id);
  const select = document.createElement('select');
  select.id = id;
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
    }
    select.append(option);
  }
  select.addEventListener('change', () => {
    const choice = control.choices[Number(select.value) - 1];
    onChange(control.name, choice.label, { interactive: false });
  });
  element.append(select);
  element.update = (c) => { select.value = String(c.value); };
  element.fields = [select];
  return element;
}

function point(control, onChange) {
  const element = row(control, null);
  const labelId = element.querySelector('.control-label').id;
  const line = document.createElement('div');
  line.className = 'point-line';
  const x = textField(fieldId(), `${control.name} X`);
  const y = textField(fieldId(), `${control.name} Y`);
  const send = () => onChange(control.name, `${x.value.trim()},${y.value.trim()}`, { interactive: false, field: x });
  for (const [axis, input] of [['X', x], ['Y', y]]) {
    const tag = document.createElement('span');
    tag.className = 'axis';
    tag.textContent = axis;
    tag.setAttribute('aria-hidden', 'true');
    input.setAttribute('aria-describedby', labelId);
    input.addEventListener('change', send);
    line.append(tag, input);
  }
  element.append(line);
  element.update = (c) => {
    x.value = formatNumber(c.value[0], 2);
    y.value = formatNumber(c.value[1], 2);
    x.removeAttribute('aria-invalid');
    y.removeAttribute('aria-invalid');
  };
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
  note.textContent = 'greyed by the effect';
  element.append(label, note);
  box.addEventListener('change', () => onChange(control.name, box.checked ? 'on' : 'off', { interactive: false }));
  element.update = (c) => { box.checked = c.value; };
  element.fields = [box];
  return element;
}

const builders = { slider, popup, point, checkbox };

// Builds the panel; returns update(controls), which shows new values and greyed states.
export function buildPanel(form, controls, onChange) {
  form.replaceChildren();
  const rows = new Map();
  for (const control of controls) {
    const build = builders[control.kind];
    if (!build) continue;
    const element = build(control, onChange);
    rows.set(control.name, element);
    form.append(element);
  }
  const update = (next) => {
    for (const control of next) {
      const element = rows.get(control.name);
      if (!element) continue;
      element.update(control);
      element.classList.toggle('greyed', control.greyed);
      element.dataset.greyed = String(control.greyed);
      for (const field of element.fields) field.disabled = control.greyed;
    }
  };
  update(controls);
  return update;
}
