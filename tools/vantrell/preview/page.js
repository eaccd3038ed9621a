'use strict';
// The preview page: keeps the script as a list of calls, asks the server
// for the frames it renders, and writes the script back as text.

const token = new URLSearchParams(location.search).get('token') || '';
const client = Array.from(crypto.getRandomValues(new Uint8Array(8)),
                          (b) => b.toString(16).padStart(2, '0')).join('');
const $ = (id) => document.getElementById(id);

// A picture takes this long before the old one is marked stale.
const STALE_AFTER_MS = 150;

const state = {
  info: null,
  calls: [],
  selected: 0,
  frame: 0,
  scriptError: '',
  notes: [],  // the server's notes on values the filters take only in part
};

// What the tests read: the script and frame of the pictures on screen, and
// how long each move took to reach the screen.
window.vantrell = {timings: [], shown: {source: null, result: null}};

function post(path, body, signal) {
  return fetch(path, {
    method: 'POST',
    headers: {'Content-Type': 'application/json', 'X-Vantrell-Token': token},
    body: JSON.stringify(body),
    signal,
  });
}

async function errorText(response) {
  try {
    const body = await response.json();
    if (body.error) return body.error;
  } catch (e) { /* the status says it */ }
  return `the server answered ${response.status}`;
}

function showMessage(text) {
  const box = $('message');
  box.textContent = text;
  box.hidden = !text;
}

// The notes that came with the last result, one a line; the sliders move to
// where the filters take the noted values.
function showNotes(header) {
  let notes = [];
  try {
    notes = JSON.parse(header || '[]');
  } catch (e) { /* no notes then */ }
  const changed = JSON.stringify(notes) !== JSON.stringify(state.notes);
  state.notes = notes;
  $('notes').textContent = notes.map((n) => n.text).join('\n');
  $('notes').hidden = !notes.length;
  if (changed) showCall();
}

// The value a slider shows for a written one: where the filters take it.
function usedValue(index, value) {
  const note = state.notes.find((n) => n.call === state.selected && n.argument === index &&
                                       n.value === value);
  return note ? note.used : value;
}

// ---- the script as text -------------------------------------------------

function argText(call, index) {
  const v = call.args[index];
  if (call.name.toLowerCase() === 'rgbosmerin' && index === 0 && v >= 0) {
    return '$' + v.toString(16).toUpperCase().padStart(6, '0');
  }
  return String(v);
}

function scriptText(calls) {
  return calls.map((c) => `${c.name}(${c.args.map((_, i) => argText(c, i)).join(', ')})`).join('.');
}

function shellQuote(word) {
  return /^[A-Za-z0-9_./:=+-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`;
}

function showScript() {
  const text = scriptText(state.calls);
  $('script-text').value = text;
  const input = state.info && state.info.input;
  $('command-text').value = ['vantrell', ...(input ? ['-i', shellQuote(input)] : []),
                             '-o', 'out.y4m', shellQuote(text)].join(' ');
  return text;
}

function isRgb(call) { return call && call.name.toLowerCase() === 'rgbosmerin'; }

// The argument a slider sets: RGBOsmerin's arguments sit at other places.
function argIndex(label, rgb) {
  return Number(rgb ? label.dataset.rgbArg ?? label.dataset.arg : label.dataset.arg);
}

// Sliders follow the selected call; a call of another shape leaves them off.
function showCall() {
  const select = $('call-select');
  select.replaceChildren(...state.calls.map((c, i) => new Option(`${i + 1}: ${c.name}`, i)));
  state.selected = Math.min(state.selected, state.calls.length - 1);
  select.value = state.selected;
  const call = state.calls[state.selected];
  const rgb = isRgb(call);
  $('sliders').classList.toggle('rgb-call', rgb);
  const needed = rgb ? 3 : 5;
  const usable = call && call.args.length === needed;
  for (const label of $('sliders').querySelectorAll('label')) {
    const index = argIndex(label, rgb);
    for (const input of label.querySelectorAll('input')) {
      input.disabled = !usable;
      if (!usable) continue;
      if (input.type === 'color') {
        input.value = '#' + (usedValue(0, call.args[0]) & 0xffffff).toString(16).padStart(6, '0');
      } else {
        input.value = input.type === 'range' ? usedValue(index, call.args[index]) : call.args[index];
      }
    }
  }
}

function setArgs(values) {
  const call = state.calls[state.selected];
  if (!call) return;
  for (const [index, v] of Object.entries(values)) call.args[index] = v;
  $('script-input').value = showScript();
  showCall();
}

// ---- pictures -----------------------------------------------------------

class Picture {
  constructor(img, box, path) {
    this.img = img;
    this.box = box;
    this.path = path;
    this.controller = null;
    this.generation = 0;
    this.url = null;
  }

  // Asks for a new picture; an older request still out is aborted, and the
  // server drops it too if it has not rendered it yet.
  async request(body, startedAt) {
    if (this.controller) this.controller.abort();
    const controller = new AbortController();
    this.controller = controller;
    const generation = ++this.generation;
    const staleTimer = setTimeout(() => this.box.classList.add('stale'), STALE_AFTER_MS);
    try {
      const response = await post(this.path, {...body, client: client + this.path, generation},
                                  controller.signal);
      if (response.status === 409) return null;
      if (!response.ok) throw new Error(await errorText(response));
      const keyed = response.headers.get('X-Keyed-Fraction');
      const notes = response.headers.get('X-Value-Notes');
      const blob = await response.blob();
      if (generation !== this.generation) return null;
      const url = URL.createObjectURL(blob);
      await new Promise((resolve, reject) => {
        this.img.onload = resolve;
        this.img.onerror = () => reject(new Error('the picture could not be shown'));
        this.img.src = url;
      });
      if (this.url) URL.revokeObjectURL(this.url);
      this.url = url;
      this.box.classList.remove('failed');
      return {blob, keyed, notes, ms: performance.now() - startedAt};
    } catch (e) {
      if (e.name === 'AbortError') return null;
      if (generation === this.generation) {
        this.box.classList.add('failed');
        throw e;
      }
      return null;
    } finally {
      clearTimeout(staleTimer);
      if (generation === this.generation) this.box.classList.remove('stale');
    }
  }
}

const source = new Picture($('source'), $('source-box'), '/api/source');
const result = new Picture($('result'), $('result-box'), '/api/render');

async function showSource(startedAt) {
  const frame = state.frame;
  try {
    const got = await source.request({frame}, startedAt);
    if (got) window.vantrell.shown.source = {frame};
  } catch (e) {
    showMessage(`frame ${frame}: ${e.message}`);
  }
}

async function showResult(startedAt, what) {
  if (state.scriptError) return;
  const script = scriptText(state.calls);
  const frame = state.frame;
  try {
    const got = await result.request({script, frame, selected: state.selected}, startedAt);
    if (!got) return;
    showMessage('');
    showNotes(got.notes);
    window.vantrell.shown.result = {script, frame, size: got.blob.size};
    window.vantrell.timings.push({what, ms: got.ms});
    $('status').textContent = `${what}: ${got.ms.toFixed(0)} ms to the picture`;
    $('keyed').textContent = got.keyed === null ? ''
        : `(${(100 * Number(got.keyed)).toFixed(2)}% of the frame keyed by call ${state.selected + 1})`;
  } catch (e) {
    showMessage(e.message);
  }
}

function setFrame(n, startedAt) {
  const last = Math.max(0, state.info.frames - 1);
  state.frame = Math.min(Math.max(0, Math.trunc(n) || 0), last);
  $('frame-slider').value = state.frame;
  $('frame-number').value = state.frame;
  showSource(startedAt);
  showResult(startedAt, 'frame');
}

// ---- the script input ---------------------------------------------------

let parseController = null;
async function parseInput() {
  if (parseController) parseController.abort();
  parseController = new AbortController();
  const startedAt = performance.now();
  try {
    const response = await post('/api/parse', {script: $('script-input').value},
                                parseController.signal);
    if (!response.ok) {
      state.scriptError = await errorText(response);
      showMessage(state.scriptError);
      $('result-box').classList.add('failed');
      return;
    }
    state.scriptError = '';
    state.calls = (await response.json()).calls;
    showCall();
    showScript();
    showResult(startedAt, 'script');
  } catch (e) {
    if (e.name !== 'AbortError') showMessage(e.message);
  }
}

// ---- picking from the picture -------------------------------------------

function pixelAt(event, img) {
  const r = img.getBoundingClientRect();
  const w = state.info.width, h = state.info.height;
  const x = Math.floor((event.clientX - r.left) * w / r.width);
  const y = Math.floor((event.clientY - r.top) * h / r.height);
  return {x: Math.min(Math.max(x, 0), w - 1), y: Math.min(Math.max(y, 0), h - 1)};
}

function applyKey(key, tolerances) {
  const call = state.calls[state.selected];
  if (!call) return;
  if (isRgb(call)) {
    if (key.rgb === undefined) {
      showMessage('this call takes an RGB colour; the server gave no RGB key for this point');
      return;
    }
    setArgs({0: key.rgb, ...(tolerances ? {1: key.lumaTolerance, 2: key.chromaTolerance} : {})});
  } else {
    setArgs({0: key.y, 1: key.u, 2: key.v,
             ...(tolerances ? {3: key.lumaTolerance, 4: key.chromaTolerance} : {})});
  }
}

async function pick(point, startedAt) {
  const response = await post('/api/pick', {frame: state.frame, ...point});
  if (!response.ok) return showMessage(await errorText(response));
  const key = await response.json();
  $('pick-info').textContent = `(${point.x}, ${point.y}): Y ${key.y}, U ${key.u}, V ${key.v}`;
  $('region-stats').hidden = true;
  applyKey(key, false);
  showResult(startedAt, 'pick');
}

function showStats(stats) {
  const rows = ['y', 'u', 'v'].map((c) => {
    const s = stats[c];
    const tr = document.createElement('tr');
    for (const text of [c.toUpperCase(), s.min, s.p1, s.median, s.p99, s.max]) {
      const td = document.createElement('td');
      td.textContent = text;
      tr.append(td);
    }
    return tr;
  });
  $('region-stats').tBodies[0].replaceChildren(...rows);
  $('region-stats').hidden = false;
}

async function pickRegion(rect, startedAt) {
  const response = await post('/api/region', {frame: state.frame, ...rect});
  if (!response.ok) return showMessage(await errorText(response));
  const got = await response.json();
  showStats(got.stats);
  const k = got.key;
  $('pick-info').textContent = `region ${rect.width}x${rect.height} at (${rect.x}, ${rect.y}), ` +
      `${got.stats.pixels} pixels: key ${k.y}, ${k.u}, ${k.v}, tolerances ` +
      `${k.lumaTolerance}, ${k.chromaTolerance}`;
  applyKey(k, true);
  showResult(startedAt, 'region');
}

async function suggest() {
  const startedAt = performance.now();
  const response = await post('/api/suggest', {frame: state.frame});
  if (!response.ok) return showMessage(await errorText(response));
  const got = await response.json();
  if (!got.found) {
    $('pick-info').textContent = 'no dominant backdrop in this frame to suggest a key from';
    $('region-stats').hidden = true;
    return;
  }
  showStats(got.stats);
  const k = got.key;
  $('pick-info').textContent = `suggested: key ${k.y}, ${k.u}, ${k.v}, tolerances ` +
      `${k.lumaTolerance}, ${k.chromaTolerance}, keying ${(100 * got.keyedFraction).toFixed(1)}%`;
  applyKey(k, true);
  showResult(startedAt, 'suggest');
}

function watchPicking(img, box) {
  let start = null;
  const selection = $('selection');
  img.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !state.info) return;
    e.preventDefault();
    start = {point: pixelAt(e, img), x: e.clientX, y: e.clientY};
  });
  window.addEventListener('mousemove', (e) => {
    if (!start) return;
    const r = box.getBoundingClientRect();
    const left = Math.min(start.x, e.clientX), top = Math.min(start.y, e.clientY);
    Object.assign(selection.style, {
      left: `${left - r.left}px`, top: `${top - r.top}px`,
      width: `${Math.abs(e.clientX - start.x)}px`, height: `${Math.abs(e.clientY - start.y)}px`,
    });
    if (box === $('source-box')) selection.hidden = false;
  });
  window.addEventListener('mouseup', (e) => {
    if (!start) return;
    const begun = start;
    start = null;
    selection.hidden = true;
    const startedAt = performance.now();
    const end = pixelAt(e, img);
    if (Math.abs(e.clientX - begun.x) < 4 && Math.abs(e.clientY - begun.y) < 4) {
      pick(begun.point, startedAt);
      return;
    }
    const x = Math.min(begun.point.x, end.x), y = Math.min(begun.point.y, end.y);
    pickRegion({x, y, width: Math.abs(end.x - begun.point.x) + 1,
                height: Math.abs(end.y - begun.point.y) + 1}, startedAt);
  });
}

// ---- wiring -------------------------------------------------------------

function wire() {
  $('frame-slider').addEventListener('input', (e) => setFrame(e.target.value, performance.now()));
  $('frame-number').addEventListener('change', (e) => setFrame(e.target.value, performance.now()));
  for (const radio of document.querySelectorAll('#view input')) {
    radio.addEventListener('change', () => { $('stage').className = radio.value; });
  }
  for (const label of $('sliders').querySelectorAll('label')) {
    for (const input of label.querySelectorAll('input')) {
      input.addEventListener('input', () => {
        const startedAt = performance.now();
        const rgb = isRgb(state.calls[state.selected]);
        if (input.type === 'color') {
          setArgs({0: parseInt(input.value.slice(1), 16)});
        } else {
          const index = argIndex(label, rgb);
          const v = Math.trunc(Number(input.value));
          if (!Number.isFinite(v)) return;
          setArgs({[index]: v});
        }
        showResult(startedAt, 'slider');
      });
    }
  }
  $('call-select').addEventListener('change', (e) => {
    state.selected = Number(e.target.value);
    showCall();
  });
  let typing = null;
  $('script-input').addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(parseInput, 200);
  });
  $('suggest').addEventListener('click', suggest);
  $('copy-script').addEventListener('click', async () => {
    $('script-text').select();
    try {
      await navigator.clipboard.writeText($('script-text').value);
    } catch (e) {
      document.execCommand('copy');
    }
  });
  watchPicking($('source'), $('source-box'));
  watchPicking($('result'), $('result-box'));
}

async function start() {
  wire();
  try {
    const response = await fetch('/api/info', {headers: {'X-Vantrell-Token': token}});
    if (!response.ok) throw new Error(await errorText(response));
    state.info = await response.json();
  } catch (e) {
    showMessage(`cannot reach the preview server: ${e.message}`);
    return;
  }
  const frames = state.info.frames;
  $('frame-slider').max = Math.max(0, frames - 1);
  $('frame-number').max = Math.max(0, frames - 1);
  $('frame-count').textContent = `of ${frames}${state.info.framesKnown ? '' : ' at most'}, ` +
      `${state.info.width}x${state.info.height}`;
  $('script-input').value = state.info.script;
  // The page opens at frame 0; parsing the script renders its result there.
  showSource(performance.now());
  await parseInput();
}

start();
