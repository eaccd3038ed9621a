'use strict';
// The preview page: keeps the script as a list of calls, asks the server
// for the frames it renders, and writes the script back as text.

const token = new URLSearchParams(location.search).get('token') || '';
const client = Array.from(crypto.getRandomValues(new Uint8Array(8)),
                          (b) => b.toString(16).padStart(2, '0')).join('');
const $ = (id) => document.getElementById(id);

// A picture takes this long before the old one is marked stale, unless
// pictures of a drag are still coming in, one within ARRIVING_MS.
const STALE_AFTER_MS = 150;
const ARRIVING_MS = 500;

const state = {
  info: null,
  calls: [],
  selected: 0,
  frame: 0,
  scriptError: '',
  notes: [],  // the server's notes on values the filters take only in part
  stopped: false,
};

// What the tests read: the script and frame of the pictures on screen, and
// how long each move took to reach the screen.
window.vantrell = {timings: [], shown: {source: null, result: null},
                   pictures: {source: 0, result: 0}};

// A request that gets no answer at all: on this machine, that is the
// program having ended, which the browser calls "Failed to fetch".
class Stopped extends Error {
  constructor() {
    super('the preview has stopped');
    this.name = 'Stopped';
  }
}

async function request(path, options) {
  try {
    return await fetch(path, options);
  } catch (e) {
    if (e.name === 'AbortError') throw e;
    throw new Stopped();
  }
}

function post(path, body, signal) {
  return request(path, {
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
  if (state.stopped) return;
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

// Says what failed; once the server has gone, only that.
function showError(e, prefix = '') {
  if (e.name === 'AbortError') return;
  if (e instanceof Stopped) {
    showMessage(e.message);
    state.stopped = true;
    $('status').textContent = e.message;
    document.body.classList.add('stopped');
    return;
  }
  showMessage(prefix + e.message);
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

// The boxes to copy from hold the script of the last result rendered, so a
// script that fails never reaches them.
function showScript(text) {
  $('script-text').value = text;
  const input = state.info && state.info.input;
  $('command-text').value = ['vantrell', ...(input ? ['-i', shellQuote(input)] : []),
                             '-o', 'out.y4m', shellQuote(text)].join(' ');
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
  $('script-input').value = scriptText(state.calls);
  showCall();
}

// ---- pictures -----------------------------------------------------------

class Picture {
  constructor(img, box, path) {
    this.img = img;
    this.box = box;
    this.path = path;
    this.generation = 0;
    this.url = null;
    this.busy = false;
    this.pending = null;
    this.behindSince = null;  // when the picture fell behind the settings
    this.shownAt = 0;
    this.staleTimer = null;
  }

  // Asks for a new picture. One request is out at a time; a newer one waits
  // for it and replaces any other waiting, so during a drag each picture
  // that finishes is shown and the newest settings are rendered next. A
  // request replaced before it was sent gives null.
  request(body, startedAt) {
    const generation = ++this.generation;
    if (this.behindSince === null) this.behindSince = performance.now();
    this.checkStale();
    if (this.pending) this.pending.resolve(null);
    return new Promise((resolve, reject) => {
      this.pending = {body, startedAt, generation, resolve, reject};
      this.send();
    });
  }

  async send() {
    if (this.busy || !this.pending) return;
    const {body, startedAt, generation, resolve, reject} = this.pending;
    this.pending = null;
    this.busy = true;
    try {
      resolve(await this.fetchPicture(body, generation, startedAt));
    } catch (e) {
      reject(e);
    } finally {
      this.busy = false;
      if (generation === this.generation) this.caughtUp();
      this.send();
    }
  }

  async fetchPicture(body, generation, startedAt) {
    try {
      const response = await post(this.path, {...body, client: client + this.path, generation});
      if (response.status === 409) return null;
      if (!response.ok) throw new Error(await errorText(response));
      const keyed = response.headers.get('X-Keyed-Fraction');
      const notes = response.headers.get('X-Value-Notes');
      const blob = await response.blob();
      const url = URL.createObjectURL(blob);
      await new Promise((resolve, reject) => {
        this.img.onload = resolve;
        this.img.onerror = () => reject(new Error('the picture could not be shown'));
        this.img.src = url;
      });
      if (this.url) URL.revokeObjectURL(this.url);
      this.url = url;
      this.shownAt = performance.now();
      this.box.classList.remove('failed');
      return {blob, keyed, notes, ms: performance.now() - startedAt};
    } catch (e) {
      // A failure of settings since replaced is not told.
      if (generation !== this.generation) return null;
      this.box.classList.add('failed');
      throw e;
    }
  }

  caughtUp() {
    this.behindSince = null;
    this.checkStale();
  }

  // Marked stale once behind the settings for STALE_AFTER_MS with no
  // picture in the last ARRIVING_MS.
  checkStale() {
    clearTimeout(this.staleTimer);
    if (this.behindSince === null) {
      this.box.classList.remove('stale');
      return;
    }
    const wait = Math.max(this.behindSince + STALE_AFTER_MS, this.shownAt + ARRIVING_MS) -
        performance.now();
    if (wait <= 0) {
      this.box.classList.add('stale');
    } else {
      this.box.classList.remove('stale');
      this.staleTimer = setTimeout(() => this.checkStale(), wait);
    }
  }
}

const source = new Picture($('source'), $('source-box'), '/api/source');
const result = new Picture($('result'), $('result-box'), '/api/render');

async function showSource(startedAt) {
  const frame = state.frame;
  try {
    const got = await source.request({frame}, startedAt);
    if (got) {
      window.vantrell.shown.source = {frame};
      window.vantrell.pictures.source++;
      drawComposite();
    }
  } catch (e) {
    showError(e, `frame ${frame}: `);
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
    showScript(script);
    afterResult(script, frame);
    window.vantrell.shown.result = {script, frame, size: got.blob.size};
    window.vantrell.pictures.result++;
    window.vantrell.timings.push({what, ms: got.ms});
    $('status').textContent = `${what}: ${got.ms.toFixed(0)} ms to the picture`;
    $('keyed').textContent = got.keyed === null ? ''
        : `(${(100 * Number(got.keyed)).toFixed(2)}% of the frame keyed by call ${state.selected + 1})`;
  } catch (e) {
    showError(e);
  }
}

function setFrame(n, startedAt) {
  const last = Math.max(0, state.info.frames - 1);
  state.frame = Math.min(Math.max(0, Math.trunc(n) || 0), last);
  $('frame-slider').value = state.frame;
  $('frame-number').value = state.frame;
  drawStrip();
  showSource(startedAt);
  showResult(startedAt, 'frame');
  refreshReadout();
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
    const calls = (await response.json()).calls;
    if (scriptText(calls) !== scriptText(state.calls)) remember();
    state.calls = calls;
    showCall();
    showResult(startedAt, 'script');
  } catch (e) {
    showError(e);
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
    remember();
    setArgs({0: key.rgb, ...(tolerances ? {1: key.lumaTolerance, 2: key.chromaTolerance} : {})});
  } else {
    remember();
    setArgs({0: key.y, 1: key.u, 2: key.v,
             ...(tolerances ? {3: key.lumaTolerance, 4: key.chromaTolerance} : {})});
  }
}

// A key's answer is shown only while it is the latest asked for: a drag or
// the clip's suggestion can take a second and be overtaken by a click.
let keysAsked = 0;

// The words of a key found, and the parts of the clip one call each keys
// when no one call keys it all, each with a button that applies its call.
function showKeyInfo(text, parts = []) {
  $('pick-info').textContent = text;
  const list = $('parts').querySelector('ul');
  list.replaceChildren(...parts.map((part) => {
    const li = document.createElement('li');
    const button = document.createElement('button');
    button.type = 'button';
    button.textContent = 'Apply';
    button.setAttribute('aria-label', `Apply the call of frames ${part.first} to ${part.last}`);
    button.addEventListener('click', () => applyPart(part));
    li.append(button, ` frames ${part.first} to ${part.last}: ${part.call}`);
    return li;
  }));
  $('parts').hidden = !parts.length;
}

// A part's call, seen on its first frame unless the frame shown is in it.
function applyPart(part) {
  const startedAt = performance.now();
  applyKey(part.key, true);
  if (state.frame < part.first || state.frame > part.last) {
    setFrame(part.first, startedAt);
  } else {
    showResult(startedAt, 'part');
  }
}

async function pick(point, startedAt) {
  const asked = ++keysAsked;
  try {
    const response = await post('/api/pick', {frame: state.frame, ...point});
    if (asked !== keysAsked) return;
    if (!response.ok) return showMessage(await errorText(response));
    const key = await response.json();
    showKeyInfo(`(${point.x}, ${point.y}): Y ${key.y}, U ${key.u}, V ${key.v}`);
    $('region-stats').hidden = true;
    applyKey(key, false);
    showResult(startedAt, 'pick');
  } catch (e) {
    showError(e);
  }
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

// A share as the command line prints it: rounded down, so 100.00% is all.
function percentText(share) {
  return `${(Math.floor(10000 * share) / 100).toFixed(2)}%`;
}

// What a key across sampled frames found, the clip's suggestion or a drag's:
// the call, or the best of none, with the frames it fails and the worst.
function acrossText(got) {
  const k = got.key;
  const call = `key ${k.y}, ${k.u}, ${k.v}, tolerances ${k.lumaTolerance}, ${k.chromaTolerance}`;
  const worst = got.worst && got.samples > 1 ? `; worst sampled frame ${got.worst.frame}: ` +
      `${percentText(got.worst.backdropKeyed)} of its backdrop keyed` : '';
  if (got.holds) return `${call}${worst}`;
  // A few of the frames the best call fails, so that the line stays short.
  const failed = got.failed.slice(0, 4)
      .map((f) => `${f.frame} (${percentText(f.backdropKeyed)})`);
  if (got.failed.length > 4) failed.push(`${got.failed.length - 4} more`);
  return `no one call keys every sampled frame's backdrop without keying other colours; the ` +
      `best, ${call}, fails frames ${failed.join(', ')}${worst}` +
      (got.parts.length ? '; one call keys each of these runs of sampled frames:' : '');
}

// A drag keys the backdrop of the rectangle's colour across the clip's
// sampled frames and the rectangle's own, as `--pick` does across a range.
async function pickRegion(rect, startedAt) {
  const asked = ++keysAsked;
  const at = `region ${rect.width}x${rect.height} at (${rect.x}, ${rect.y})`;
  const working = 'keying the region\'s colour over the clip\u2026';
  showKeyInfo(`${at}: ${working}`);
  $('status').textContent = working;
  try {
    const response = await post('/api/region', {frame: state.frame, ...rect});
    if (asked !== keysAsked) return;
    if (!response.ok) {
      showKeyInfo('');
      return showMessage(await errorText(response));
    }
    const got = await response.json();
    const r = got.rectangle;
    showStats(r.stats);
    const c = r.colour;
    const second = c.second ? ` in ${Math.round(100 * c.share)}% of it and another near ` +
        `${c.second.u}, ${c.second.v} in ${Math.round(100 * c.second.share)}%, the call keying ` +
        'the first' : '';
    const head = `${at}, ${r.stats.pixels} pixels, its colour U, V near ${c.u}, ${c.v}${second}`;
    const over = got.alone ? `frame ${got.first} alone, as ${got.alone}`
        : `the clip, ${got.samples} frames sampled from ${got.first} to ${got.last}`;
    if (!got.found) {
      showKeyInfo(`${head}: no backdrop of the rectangle's colour in ${over}`);
      return;
    }
    showKeyInfo(`${head}; over ${over}: ${acrossText(got)}`, got.holds ? [] : got.parts);
    applyKey(got.key, true);
    showResult(startedAt, 'region');
  } catch (e) {
    showError(e);
  } finally {
    if ($('status').textContent === working) $('status').textContent = '';
  }
}

async function suggest() {
  const startedAt = performance.now();
  const asked = ++keysAsked;
  try {
    const response = await post('/api/suggest', {frame: state.frame});
    if (asked !== keysAsked) return;
    if (!response.ok) return showMessage(await errorText(response));
    const got = await response.json();
    if (!got.found) {
      showKeyInfo('no dominant backdrop colour in this frame to suggest a key from');
      $('region-stats').hidden = true;
      return;
    }
    showStats(got.stats);
    const k = got.key;
    showKeyInfo(`suggested: key ${k.y}, ${k.u}, ${k.v}, tolerances ` +
        `${k.lumaTolerance}, ${k.chromaTolerance}, keying ${(100 * got.keyedFraction).toFixed(1)}%`);
    applyKey(k, true);
    showResult(startedAt, 'suggest');
  } catch (e) {
    showError(e);
  }
}

// One key for the whole clip, as `--suggest-key` finds it: the server reads
// frames sampled across the clip, between the pictures' own renders, so it
// may take a while the first time.
async function suggestClip() {
  const button = $('suggest-clip');
  // Marked, not disabled, so that it keeps the keyboard's focus.
  if (button.getAttribute('aria-disabled') === 'true') return;
  button.setAttribute('aria-disabled', 'true');
  button.setAttribute('aria-busy', 'true');
  const asked = ++keysAsked;
  const working = 'suggesting for the clip\u2026';
  showKeyInfo('suggesting for the clip: reading frames sampled across it\u2026');
  $('status').textContent = working;
  const startedAt = performance.now();
  try {
    const response = await post('/api/suggest-clip', {});
    if (asked !== keysAsked) return;
    if (!response.ok) {
      showKeyInfo('');
      return showMessage(await errorText(response));
    }
    const got = await response.json();
    window.vantrell.clipSuggestion = got;
    if (!got.available) {
      showKeyInfo(`no suggestion for the clip: ${got.reason}`);
      return;
    }
    const sampled = `clip, ${got.samples} frames sampled from ${got.first} to ${got.last}`;
    if (!got.found) {
      showKeyInfo(`${sampled}: no dominant backdrop colour in any of them to suggest a key from`);
      $('region-stats').hidden = true;
      return;
    }
    showStats(got.stats);
    showKeyInfo(`${sampled}: ${acrossText(got)}`, got.holds ? [] : got.parts);
    applyKey(got.key, true);
    showResult(startedAt, 'clip suggestion');
  } catch (e) {
    if (asked === keysAsked) showKeyInfo('');
    showError(e);
  } finally {
    if ($('status').textContent === working) $('status').textContent = '';
    button.removeAttribute('aria-disabled');
    button.removeAttribute('aria-busy');
  }
}

// The rectangle of the last region picked stays drawn, in frame pixels, on
// every picture, until a point is picked.
const marks = {region: null, cursor: null, corner: null};

function rectBetween(a, b) {
  const x = Math.min(a.x, b.x), y = Math.min(a.y, b.y);
  return {x, y, width: Math.abs(a.x - b.x) + 1, height: Math.abs(a.y - b.y) + 1};
}

function placeMarks() {
  const {sx, sy} = view;
  const region = marks.corner && marks.cursor ? rectBetween(marks.corner, marks.cursor)
                                              : marks.region;
  const place = (el, r) => {
    el.hidden = !r;
    if (!r) return;
    Object.assign(el.style, {left: `${r.x * sx}px`, top: `${r.y * sy}px`,
                             width: `${Math.max(r.width * sx, 1)}px`,
                             height: `${Math.max(r.height * sy, 1)}px`});
  };
  const focused = document.activeElement && document.activeElement.closest('.picture');
  for (const canvas of document.querySelectorAll('.picture .canvas')) {
    place(canvas.querySelector('.selection'), region);
    // The cross of keyboard picking: at least 9 screen pixels, centred on its frame pixel.
    const c = focused && marks.cursor;
    const size = Math.max(9, sx);
    place(canvas.querySelector('.cursor'), c && {x: (c.x + 0.5) - size / sx / 2,
                                                 y: (c.y + 0.5) - size / sy / 2,
                                                 width: size / sx, height: size / sy});
  }
}

function watchPicking(img) {
  let start = null;
  img.addEventListener('mousedown', (e) => {
    if (e.button !== 0 || !state.info) return;
    e.preventDefault();
    start = {point: pixelAt(e, img), x: e.clientX, y: e.clientY, moved: false};
  });
  img.addEventListener('mousemove', (e) => {
    if (state.info) readoutAt(pixelAt(e, img));
  });
  window.addEventListener('mousemove', (e) => {
    if (!start) return;
    start.moved = start.moved || Math.abs(e.clientX - start.x) >= 4 ||
                  Math.abs(e.clientY - start.y) >= 4;
    if (!start.moved) return;
    marks.corner = null;
    marks.region = rectBetween(start.point, pixelAt(e, img));
    placeMarks();
  });
  window.addEventListener('mouseup', (e) => {
    if (!start) return;
    const begun = start;
    start = null;
    const startedAt = performance.now();
    if (!begun.moved) {
      marks.region = null;
      placeMarks();
      pick(begun.point, startedAt);
      return;
    }
    marks.region = rectBetween(begun.point, pixelAt(e, img));
    placeMarks();
    pickRegion(marks.region, startedAt);
  });

  // From the keyboard: a cross moved by the arrows picks as a click does.
  img.addEventListener('focus', () => {
    if (!state.info) return;
    if (!marks.cursor) {
      marks.cursor = {x: state.info.width >> 1, y: state.info.height >> 1};
    }
    placeMarks();
    readoutAt(marks.cursor);
  });
  img.addEventListener('blur', () => {
    marks.corner = null;
    placeMarks();
  });
  img.addEventListener('keydown', (e) => {
    if (!state.info || e.ctrlKey || e.altKey || e.metaKey) return;
    const steps = {ArrowLeft: [-1, 0], ArrowRight: [1, 0], ArrowUp: [0, -1], ArrowDown: [0, 1]};
    const c = marks.cursor;
    if (e.key in steps) {
      // A screen pixel's worth at least; ten with Shift.
      const step = Math.max(1, Math.round(1 / view.sx)) * (e.shiftKey ? 10 : 1);
      const [dx, dy] = steps[e.key];
      c.x = Math.min(Math.max(c.x + dx * step, 0), state.info.width - 1);
      c.y = Math.min(Math.max(c.y + dy * step, 0), state.info.height - 1);
      placeMarks();
      scrollIntoView(c);
      readoutAt(c);
    } else if (e.key === ' ') {
      marks.corner = {...c};
      marks.region = null;
      placeMarks();
    } else if (e.key === 'Enter') {
      const startedAt = performance.now();
      if (marks.corner) {
        marks.region = rectBetween(marks.corner, c);
        marks.corner = null;
        placeMarks();
        pickRegion(marks.region, startedAt);
      } else {
        marks.region = null;
        placeMarks();
        pick({...c}, startedAt);
      }
    } else if (e.key === 'Escape' && marks.corner) {
      marks.corner = null;
      placeMarks();
    } else {
      return;
    }
    e.preventDefault();
    e.stopPropagation();
  });
}

// ---- Y, U, V under the pointer ------------------------------------------

// One reading in flight at a time; the pointer's latest place is read next.
const readout = {wanted: null, last: null, busy: false};

function readoutAt(point) {
  readout.wanted = {...point};
  if (!readout.busy) readNext();
}

function refreshReadout() {
  if (readout.last) readoutAt(readout.last);
}

async function readNext() {
  const point = readout.wanted;
  readout.wanted = null;
  if (!point || state.stopped) return;
  readout.busy = true;
  const frame = state.frame;
  try {
    const response = await post('/api/yuv', {frame, ...point});
    if (response.ok) {
      const v = await response.json();
      readout.last = point;
      $('readout').textContent =
          `under the pointer (${point.x}, ${point.y}): Y ${v.y}, U ${v.u}, V ${v.v}`;
    }
  } catch (e) {
    showError(e);
  } finally {
    readout.busy = false;
    if (readout.wanted) readNext();
  }
}

// ---- size: fit or 1:1 and zoomed ----------------------------------------

// `zoom` is "fit" or the screen pixels per frame pixel; sx, sy are the CSS
// pixels per frame pixel the pictures are shown at.
const view = {zoom: 'fit', sx: 1, sy: 1, left: 0, top: 0};
const ZOOMS = ['fit', '1', '2', '4', '8'];
// Below this the page scrolls rather than shrink the pictures further.
const MIN_ROOM_PX = 160;

function shownBoxes() {
  return [...$('stage').querySelectorAll('.picture')]
      .filter((box) => getComputedStyle(box).display !== 'none');
}

// Sizes every picture alike, from the room the stage has: fitted (never
// past one frame pixel to a CSS pixel) or at a whole number of screen
// pixels per frame pixel, in a viewport that scrolls.
function layout() {
  if (!state.info) return;
  const stage = $('stage');
  const boxes = shownBoxes();
  if (!boxes.length) return;
  const w = state.info.width, h = state.info.height;
  const style = getComputedStyle(stage);
  const padX = parseFloat(style.paddingLeft) + parseFloat(style.paddingRight);
  const padY = parseFloat(style.paddingTop) + parseFloat(style.paddingBottom);
  const stacked = style.display === 'grid';
  const columns = stacked ? 1 : boxes.length;
  const gap = stacked ? 0 : (parseFloat(style.columnGap) || 0);
  const caption = Math.max(0, ...boxes.map((b) => b.querySelector('figcaption').offsetHeight));
  // The height the rest of the page leaves in the window.
  let others = 0;
  for (const el of document.body.children) {
    if (el === stage) continue;
    const s = getComputedStyle(el);
    if (s.display !== 'none') {
      others += el.getBoundingClientRect().height + parseFloat(s.marginTop) + parseFloat(s.marginBottom);
    }
  }
  const roomW = Math.max(16, (stage.clientWidth - padX - gap * (columns - 1)) / columns);
  const roomH = Math.max(MIN_ROOM_PX, window.innerHeight - others - padY - caption);
  const dpr = window.devicePixelRatio || 1;
  const scale = view.zoom === 'fit' ? Math.min(1, roomW / w, roomH / h) : Number(view.zoom) / dpr;
  // Whole screen pixels, one size for every picture.
  const cssW = Math.max(1, Math.floor(w * scale * dpr + 1e-6)) / dpr;
  const cssH = Math.max(1, Math.floor(h * scale * dpr + 1e-6)) / dpr;
  view.sx = cssW / w;
  view.sy = cssH / h;
  const viewW = Math.min(cssW, Math.floor(roomW)), viewH = Math.min(cssH, Math.floor(roomH));
  for (const box of document.querySelectorAll('.picture')) {
    const port = box.querySelector('.viewport');
    Object.assign(port.style, {width: `${viewW}px`, height: `${viewH}px`});
    Object.assign(box.querySelector('.canvas').style, {width: `${cssW}px`, height: `${cssH}px`});
    box.style.width = `${viewW}px`;
    box.classList.toggle('zoomed', view.zoom !== 'fit' && Number(view.zoom) > 1);
  }
  if (stacked) {
    // The top picture takes the room the scrollbars leave under it.
    const under = $('source-box').querySelector('.viewport');
    Object.assign($('result-box').querySelector('.viewport').style,
                  {width: `${under.clientWidth}px`, height: `${under.clientHeight}px`});
  }
  scrollAll();
  placeMarks();
}

// A new zoom keeps the frame pixel at the centre of the view where it was
// (or the one under the cross, when picking from the keyboard).
function setZoom(zoom) {
  if (!ZOOMS.includes(zoom) || !state.info) return;
  const port = shownBoxes()[0].querySelector('.viewport');
  const focusOn = document.activeElement && document.activeElement.closest('.picture') &&
                  marks.cursor;
  const centre = focusOn ? {x: marks.cursor.x + 0.5, y: marks.cursor.y + 0.5}
                         : {x: (port.scrollLeft + port.clientWidth / 2) / view.sx,
                            y: (port.scrollTop + port.clientHeight / 2) / view.sy};
  view.zoom = zoom;
  $('zoom').value = zoom;
  layout();
  port.scrollLeft = centre.x * view.sx - port.clientWidth / 2;
  port.scrollTop = centre.y * view.sy - port.clientHeight / 2;
}

function stepZoom(by) {
  setZoom(ZOOMS[Math.min(Math.max(ZOOMS.indexOf(view.zoom) + by, 0), ZOOMS.length - 1)]);
}

// Keeps a frame pixel in the view, scrolling as little as needed.
function scrollIntoView(point) {
  const port = shownBoxes()[0].querySelector('.viewport');
  const x = point.x * view.sx, y = point.y * view.sy, margin = 16;
  if (x < port.scrollLeft + margin) port.scrollLeft = x - margin;
  if (x > port.scrollLeft + port.clientWidth - margin) port.scrollLeft = x - port.clientWidth + margin;
  if (y < port.scrollTop + margin) port.scrollTop = y - margin;
  if (y > port.scrollTop + port.clientHeight - margin) port.scrollTop = y - port.clientHeight + margin;
}

// Zoomed pictures scroll together. The place is kept apart from them, for
// a picture hidden meanwhile, which forgets its own.
function syncScrolling() {
  const ports = [...document.querySelectorAll('.picture .viewport')];
  for (const port of ports) {
    port.addEventListener('scroll', () => {
      if (!port.offsetParent) return;
      view.left = port.scrollLeft;
      view.top = port.scrollTop;
      scrollAll();
    });
  }
}

function scrollAll() {
  for (const port of document.querySelectorAll('.picture .viewport')) {
    if (port.scrollLeft !== view.left) port.scrollLeft = view.left;
    if (port.scrollTop !== view.top) port.scrollTop = view.top;
  }
}

// A drag with the middle button pans a zoomed picture.
function watchPanning(port) {
  let from = null;
  port.addEventListener('mousedown', (e) => {
    if (e.button !== 1) return;
    e.preventDefault();
    from = {x: e.clientX, y: e.clientY, left: port.scrollLeft, top: port.scrollTop};
  });
  window.addEventListener('mousemove', (e) => {
    if (!from) return;
    port.scrollLeft = from.left - (e.clientX - from.x);
    port.scrollTop = from.top - (e.clientY - from.y);
  });
  window.addEventListener('mouseup', (e) => {
    if (e.button === 1) from = null;
  });
}

// ---- undo ---------------------------------------------------------------

// The scripts before each change. Moves of one value in a row make one
// change, as a drag does.
const history = {undo: [], redo: [], group: null, at: 0};
const HISTORY_LIMIT = 200;
const GROUP_MS = 1000;

function snapshot() {
  return {calls: structuredClone(state.calls), selected: state.selected};
}

// Called before a change; `group` names a run of changes taken as one.
function remember(group = null) {
  if (!state.calls.length) return;
  const now = performance.now();
  if (group && group === history.group && now - history.at < GROUP_MS) {
    history.at = now;
    return;
  }
  history.group = group;
  history.at = now;
  const top = history.undo[history.undo.length - 1];
  const current = snapshot();
  if (!top || scriptText(top.calls) !== scriptText(current.calls)) {
    history.undo.push(current);
    if (history.undo.length > HISTORY_LIMIT) history.undo.shift();
  }
  history.redo = [];
  showHistory();
}

function showHistory() {
  $('undo').disabled = !history.undo.length;
  $('redo').disabled = !history.redo.length;
}

function restore(from, to) {
  const back = from.pop();
  if (!back) return;
  to.push(snapshot());
  history.group = null;
  state.calls = back.calls;
  state.selected = back.selected;
  state.scriptError = '';
  $('script-input').value = scriptText(state.calls);
  showCall();
  showHistory();
  showResult(performance.now(), 'undo');
}

const undo = () => restore(history.undo, history.redo);
const redo = () => restore(history.redo, history.undo);

// ---- keyboard -----------------------------------------------------------

// The value the up and down arrows nudge: the slider last touched.
let chosenValue = 3;

function valueLabels() {
  return [...$('sliders').querySelectorAll('label')]
      .filter((l) => l.querySelector('input[type=range]') && getComputedStyle(l).display !== 'none');
}

function showChosen() {
  const labels = valueLabels();
  if (!labels.length) return;
  chosenValue = Math.min(Math.max(chosenValue, 0), labels.length - 1);
  for (const l of $('sliders').querySelectorAll('label')) {
    l.classList.toggle('chosen', l === labels[chosenValue]);
  }
}

function chooseValue(label) {
  const i = valueLabels().indexOf(label);
  if (i >= 0) chosenValue = i;
  showChosen();
}

function nudge(by) {
  const label = valueLabels()[chosenValue];
  const input = label && label.querySelector('input[type=range]');
  if (!input || input.disabled) return;
  const v = Math.min(Math.max(Number(input.value) + by, Number(input.min)), Number(input.max));
  if (v === Number(input.value)) return;
  input.value = v;
  input.dispatchEvent(new Event('input'));
}

function typing(target) {
  return target.closest('input, textarea, select, [contenteditable]');
}

function onKey(e) {
  if (!state.info) return;
  const ctrl = e.ctrlKey || e.metaKey;
  const text = e.target.closest('input[type=text], textarea');
  if (ctrl && !e.altKey && !text) {
    const key = e.key.toLowerCase();
    if (key === 'z' && !e.shiftKey) undo();
    else if ((key === 'z' && e.shiftKey) || key === 'y') redo();
    else return;
    e.preventDefault();
    return;
  }
  if (ctrl || e.altKey || typing(e.target)) return;
  const startedAt = performance.now();
  const big = e.shiftKey ? 10 : 1;
  switch (e.key) {
    case 'ArrowLeft': setFrame(state.frame - big, startedAt); break;
    case 'ArrowRight': setFrame(state.frame + big, startedAt); break;
    case 'Home': setFrame(0, startedAt); break;
    case 'End': setFrame(Number($('frame-slider').max), startedAt); break;
    case 'ArrowUp': nudge(big); break;
    case 'ArrowDown': nudge(-big); break;
    case '[': chosenValue -= 1; showChosen(); break;
    case ']': chosenValue += 1; showChosen(); break;
    case '+': case '=': stepZoom(1); break;
    case '-': stepZoom(-1); break;
    case '0': setZoom('fit'); break;
    case '1': setZoom('1'); break;
    default: return;
  }
  e.preventDefault();
}

// ---- the strip: the share keyed across the clip -------------------------

// A change of the script settles for this long before the strip is asked
// for; while the server measures it, the page asks again this often.
const STRIP_SETTLE_MS = 400;
const STRIP_POLL_MS = 300;
// Samples marked as the worst.
const STRIP_WORST = 3;

const strip = {timer: null, asking: false, data: null};

function scheduleStrip(ms = STRIP_SETTLE_MS) {
  clearTimeout(strip.timer);
  strip.timer = setTimeout(fetchStrip, ms);
}

async function fetchStrip() {
  strip.timer = null;
  if (state.scriptError || !state.calls.length || strip.asking) return;
  const script = scriptText(state.calls), selected = state.selected;
  let got;
  strip.asking = true;
  try {
    const response = await post('/api/strip', {script, selected});
    if (!response.ok) throw new Error(await errorText(response));
    got = await response.json();
  } catch (e) {
    if (e instanceof Stopped) return showError(e);
    $('strip-info').textContent = `strip: ${e.message}`;
    return;
  } finally {
    strip.asking = false;
  }
  // A newer change asks for its own strip.
  if (script !== scriptText(state.calls) || selected !== state.selected) {
    if (!strip.timer) scheduleStrip();
    return;
  }
  strip.data = {...got, script};
  window.vantrell.strip = strip.data;
  drawStrip();
  if (got.state === 'running' && !strip.timer) scheduleStrip(STRIP_POLL_MS);
}

// The measured samples, lowest share first.
function stripWorst(d) {
  return d.frames.map((frame, i) => ({frame, keyed: d.keyed[i]}))
      .filter((s) => s.keyed !== null).sort((a, b) => a.keyed - b.keyed);
}

// The middle of a frame's place along the strip.
function stripX(frame, width) {
  return (frame + 0.5) / Math.max(1, state.info.frames) * width;
}

// Each sample's bar reaches halfway to its neighbours, so the bars cover the
// clip and a click falls on the sample nearest it.
function stripSpans(frames, width) {
  const xs = frames.map((f) => stripX(f, width));
  return xs.map((x, i) => [i ? (xs[i - 1] + x) / 2 : 0,
                           i + 1 < xs.length ? (x + xs[i + 1]) / 2 : width]);
}

function drawStrip() {
  const canvas = $('strip');
  const d = strip.data;
  const info = $('strip-info'), worstButton = $('strip-worst');
  const ratio = window.devicePixelRatio || 1;
  const w = Math.max(1, Math.round(canvas.clientWidth * ratio));
  const h = Math.max(1, Math.round(canvas.clientHeight * ratio));
  if (canvas.width !== w || canvas.height !== h) Object.assign(canvas, {width: w, height: h});
  const g = canvas.getContext('2d');
  g.clearRect(0, 0, w, h);
  if (!d || !d.frames || !d.frames.length) {
    info.textContent = d && d.state === 'unavailable' ? d.reason
        : d && d.state === 'none' ? `call ${d.call + 1} is not a key call: no strip` : '';
    worstButton.classList.add('unshown');
    canvas.setAttribute('aria-label', info.textContent || 'share keyed across the clip');
    return;
  }
  const sorted = stripWorst(d);
  // Bars from a floor under the lowest share, in tenths, to 100%.
  const floor = sorted.length ? Math.min(0.9, Math.floor(sorted[0].keyed * 10) / 10) : 0;
  const spans = stripSpans(d.frames, w);
  const span = (i) => [spans[i][0], Math.max(ratio, spans[i][1] - spans[i][0] - ratio)];
  d.frames.forEach((frame, i) => {
    const [x, bar] = span(i);
    const v = d.keyed[i];
    if (v === null) {
      g.fillStyle = '#444';
      g.fillRect(x, h - 3 * ratio, bar, 3 * ratio);
      return;
    }
    const top = h - Math.max(ratio, (v - floor) / (1 - floor) * h);
    g.fillStyle = '#5a8';
    g.fillRect(x, top, bar, h - top);
  });
  const worst = sorted.slice(0, STRIP_WORST);
  g.fillStyle = '#f55';
  for (const s of worst) {
    const [x, bar] = span(d.frames.indexOf(s.frame));
    g.fillRect(x, 0, bar, 4 * ratio);
    g.fillRect(stripX(s.frame, w) - ratio / 2, 0, ratio, h);
  }
  g.fillStyle = '#ff0';
  g.fillRect(stripX(state.frame, w) - ratio, 0, ratio * 2, h);

  const pct = (v) => `${(100 * v).toFixed(1)}%`;
  const what = `share keyed by call ${d.call + 1}`;
  if (d.state === 'failed') {
    info.textContent = `${what}: ${d.error}`;
  } else if (d.state === 'running') {
    info.textContent = `${what}: measuring, ${d.done} of ${d.samples} frames`;
  } else {
    info.textContent = `${what} over ${d.samples} frames across the clip: ` +
        `${pct(sorted[0].keyed)} to ${pct(sorted[sorted.length - 1].keyed)}; lowest at ` +
        `${worst.map((s) => `frame ${s.frame} (${pct(s.keyed)})`).join(', ')}; ` +
        `bars from ${(100 * floor).toFixed(0)}% to 100%`;
  }
  canvas.setAttribute('aria-label', info.textContent);
  info.title = info.textContent;
  worstButton.classList.toggle('unshown', !worst.length);
  if (worst.length) {
    worstButton.textContent = `Go to frame ${worst[0].frame}`;
    worstButton.dataset.frame = worst[0].frame;
  }
}

// A click jumps to the sample whose bar is under it.
function stripClick(e) {
  const d = strip.data;
  if (!d || !d.frames || !state.info) return;
  const r = $('strip').getBoundingClientRect();
  const x = e.clientX - r.left;
  // The sample whose bar is under the pointer.
  const spans = stripSpans(d.frames, r.width);
  let frame = d.frames[0];
  spans.forEach(([from], i) => {
    if (from <= x) frame = d.frames[i];
  });
  setFrame(frame, performance.now());
}

// ---- the composite: the subject over a chosen background ----------------

const composite = {busy: false, pending: null, mask: null, generation: 0};

function compositeOn() { return $('stage').classList.contains('composite'); }

// The mask for the picture just shown; one request out at a time, the
// newest waiting.
async function requestMask(script, frame) {
  if (!compositeOn()) return;
  composite.pending = {script, frame};
  if (composite.busy) return;
  composite.busy = true;
  try {
    while (composite.pending) {
      const want = composite.pending;
      composite.pending = null;
      const response = await post('/api/mask', {...want, client: client + '/api/mask',
                                                generation: ++composite.generation});
      if (response.status === 409) continue;
      if (!response.ok) {
        showMessage(await errorText(response));
        continue;
      }
      composite.mask = {...want, bits: new Uint8Array(await response.arrayBuffer())};
      drawComposite();
    }
  } catch (e) {
    showError(e, 'composite: ');
  } finally {
    composite.busy = false;
  }
}

function backgroundColour() {
  const v = parseInt($('composite-colour').value.slice(1), 16);
  return [v >> 16 & 255, v >> 8 & 255, v & 255];
}

// Keyed pixels (the mask's 255) show the background, the others the source.
function drawComposite() {
  const m = composite.mask, shown = window.vantrell.shown.source;
  if (!compositeOn() || !m || !shown || shown.frame !== m.frame) return;
  const img = $('source'), canvas = $('composite');
  const w = img.naturalWidth, h = img.naturalHeight;
  if (m.bits.length * 8 < w * h) return;
  if (canvas.width !== w || canvas.height !== h) Object.assign(canvas, {width: w, height: h});
  const g = canvas.getContext('2d', {willReadFrequently: true});
  g.drawImage(img, 0, 0);
  const picture = g.getImageData(0, 0, w, h);
  const px = picture.data, bits = m.bits;
  const checker = $('composite-background').value === 'checkerboard';
  const colour = backgroundColour();
  const squares = [[102, 102, 102], [153, 153, 153]];
  for (let y = 0, i = 0; y < h; ++y) {
    for (let x = 0; x < w; ++x, ++i) {
      if (!(bits[i >> 3] & (0x80 >> (i & 7)))) continue;
      const c = checker ? squares[((x >> 4) ^ (y >> 4)) & 1] : colour;
      px[4 * i] = c[0];
      px[4 * i + 1] = c[1];
      px[4 * i + 2] = c[2];
      px[4 * i + 3] = 255;
    }
  }
  g.putImageData(picture, 0, 0);
  window.vantrell.shown.composite = {script: m.script, frame: m.frame,
                                     background: checker ? 'checkerboard' : colour};
}

// What the pictures shown ask of the strip and the composite.
function afterResult(script, frame) {
  const d = strip.data;
  if (!d || d.script !== script || d.call !== state.selected) {
    scheduleStrip();
  } else if (d.state === 'running' && !strip.timer && !strip.asking) {
    scheduleStrip(STRIP_POLL_MS);  // its asking was cut short, by a script that failed
  }
  requestMask(script, frame);
}

function wireStripAndComposite() {
  $('strip').addEventListener('click', stripClick);
  $('strip-worst').addEventListener('click', (e) => {
    setFrame(Number(e.target.dataset.frame), performance.now());
  });
  window.addEventListener('resize', drawStrip);
  for (const radio of document.querySelectorAll('#view input')) {
    radio.addEventListener('change', () => {
      $('composite-controls').hidden = !compositeOn();
      if (compositeOn() && window.vantrell.shown.result) {
        const r = window.vantrell.shown.result;
        requestMask(r.script, r.frame);
      }
    });
  }
  const redraw = () => {
    $('composite-colour').disabled = $('composite-background').value !== 'colour';
    drawComposite();
  };
  $('composite-background').addEventListener('change', redraw);
  $('composite-colour').addEventListener('input', redraw);
  redraw();
}

// ---- a clip whose length is found by reading (a pipe) -------------------

const LENGTH_POLL_MS = 500;

function showFrameCount() {
  const info = state.info;
  const last = Math.max(0, info.frames - 1);
  $('frame-slider').max = last;
  $('frame-number').max = last;
  $('frame-count').textContent = (info.framesKnown ? `of ${info.frames}`
      : `of ${info.frames} read so far (the length is not known until the end is read)`) +
      `, ${info.width}x${info.height}`;
}

// The range grows as the server reads frames, until it reaches the end.
async function watchLength() {
  while (!state.info.framesKnown) {
    await new Promise((resolve) => setTimeout(resolve, LENGTH_POLL_MS));
    try {
      const response = await request('/api/info', {headers: {'X-Vantrell-Token': token}});
      if (!response.ok) return;
      const got = await response.json();
      state.info.frames = got.frames;
      state.info.framesKnown = got.framesKnown;
    } catch (e) {
      return;
    }
    showFrameCount();
  }
}

// ---- wiring -------------------------------------------------------------

function wire() {
  $('frame-slider').addEventListener('input', (e) => setFrame(e.target.value, performance.now()));
  $('frame-number').addEventListener('change', (e) => setFrame(e.target.value, performance.now()));
  for (const radio of document.querySelectorAll('#view input')) {
    radio.addEventListener('change', () => {
      $('stage').className = radio.value;
      // Picking from the keyboard goes to the source, or to the result alone.
      $('result').tabIndex = getComputedStyle($('source-box')).display === 'none' ? 0 : -1;
      layout();
    });
  }
  $('zoom').addEventListener('change', (e) => setZoom(e.target.value));
  for (const label of $('sliders').querySelectorAll('label')) {
    for (const input of label.querySelectorAll('input')) {
      input.addEventListener('focus', () => chooseValue(label));
      input.addEventListener('input', () => {
        const startedAt = performance.now();
        const rgb = isRgb(state.calls[state.selected]);
        chooseValue(label);
        if (input.type === 'color') {
          remember('colour');
          setArgs({0: parseInt(input.value.slice(1), 16)});
        } else {
          const index = argIndex(label, rgb);
          const v = Math.trunc(Number(input.value));
          if (!Number.isFinite(v)) return;
          remember(`value ${state.selected} ${index}`);
          setArgs({[index]: v});
        }
        showResult(startedAt, 'slider');
      });
    }
  }
  $('call-select').addEventListener('change', (e) => {
    state.selected = Number(e.target.value);
    showCall();
    showChosen();
    scheduleStrip();
  });
  let typingTimer = null;
  $('script-input').addEventListener('input', () => {
    clearTimeout(typingTimer);
    typingTimer = setTimeout(parseInput, 200);
  });
  $('suggest').addEventListener('click', suggest);
  $('suggest-clip').addEventListener('click', suggestClip);
  $('undo').addEventListener('click', undo);
  $('redo').addEventListener('click', redo);
  $('copy-script').addEventListener('click', async () => {
    $('script-text').select();
    try {
      await navigator.clipboard.writeText($('script-text').value);
    } catch (e) {
      document.execCommand('copy');
    }
  });
  watchPicking($('source'));
  watchPicking($('result'));
  syncScrolling();
  for (const port of document.querySelectorAll('.picture .viewport')) watchPanning(port);
  document.addEventListener('keydown', onKey);
  // The pictures take the height the rest leaves, and follow it.
  const resized = new ResizeObserver(() => layout());
  for (const el of document.body.children) resized.observe(el);
  window.addEventListener('resize', () => layout());
  showChosen();
}

async function start() {
  wire();
  try {
    const response = await request('/api/info', {headers: {'X-Vantrell-Token': token}});
    if (!response.ok) throw new Error(await errorText(response));
    state.info = await response.json();
  } catch (e) {
    showError(e, 'cannot reach the preview server: ');
    return;
  }
  wireStripAndComposite();
  showFrameCount();
  watchLength();
  $('script-input').value = state.info.script;
  // Why the script is not a key suggested for the clip, when it is not.
  if (state.info.scriptNote) showKeyInfo(state.info.scriptNote);
  layout();
  // The page opens at frame 0; parsing the script renders its result there.
  showSource(performance.now());
  await parseInput();
}

start();
