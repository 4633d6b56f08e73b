// The annotation overlay: a transparent page laid over the user's own shared
// region, showing the marks the others draw on the share and, while the pen
// is on, taking the user's own strokes (the window lets the mouse through
// otherwise). It reports where it draws, for a screen that cannot blend it.
'use strict';

const canvas = document.getElementById('marks');
let snapshot = null;
let revision = 0;
const penOn = () => !!(snapshot && snapshot.share && snapshot.share.marks === 'pen');
// The window covers exactly the shared region: the picture is the whole page.
const wholeRect = () => ({x: 0, y: 0, width: canvas.clientWidth, height: canvas.clientHeight});
const marks = new window.QevMarks(canvas, wholeRect, () => snapshot);
marks.attachPen(canvas, penOn);
// The window takes the mouse only while the pen is on, and the call sends the pointer only then.
marks.attachPointer(canvas, penOn);

function render(s) {
  if (!s || typeof s.revision !== 'number' || s.revision < revision) return;
  const before = snapshot && snapshot.share ? snapshot.share.id : undefined;
  const penBefore = penOn();
  revision = s.revision;
  snapshot = s;
  // Another share starts without the last one's marks.
  if (s.share && s.share.id !== before && before !== undefined) marks.clear();
  marks.follow();
  document.body.classList.toggle('pen', penOn());
  followBackdrop();
  // Drawing reports the shape itself; here only the pen changes it, or a
  // report that is still owed (none sent yet, or the last one failed).
  if (penOn() !== penBefore || shapeSent === null) shapeSoon();
}

// Where nothing is drawn the overlay must not hide what lies below it. A
// screen without a compositor shows a see-through window's clear pixels as
// black: there the window keeps only the pixels that are drawn, which the
// page reports after drawing (at most every SHAPE_EVERY_MS). Where the screen
// blends, cells of SHAPE_CELL do.
const SHAPE_CELL = 8;         // CSS pixels
const SHAPE_MOST = 4096;      // rectangles in one report; past it the cells grow
const SHAPE_EVERY_MS = 50;
let shapeTimer = null;
let shapeSent = null;

// The runs of cells with a drawn pixel, in CSS pixels: per row, a run that
// continues the row above's run of the same columns grows that one.
function drawnRects() {
  const w = canvas.width;
  const h = canvas.height;
  if (!w || !h) return [];
  const dpr = window.devicePixelRatio || 1;
  const pixels = new Uint32Array(canvas.getContext('2d').getImageData(0, 0, w, h).data.buffer);
  for (let side = blends ? Math.max(1, Math.round(SHAPE_CELL * dpr)) : 1; ; side *= 2) {
    const cols = Math.ceil(w / side);
    const used = new Uint8Array(cols * Math.ceil(h / side));
    for (let y = 0; y < h; y++) {
      const row = y * w;
      const cells = Math.floor(y / side) * cols;
      for (let x = 0; x < w; x++) {
        if (pixels[row + x] === 0) continue;
        const c = Math.floor(x / side);
        used[cells + c] = 1;
        x = (c + 1) * side - 1;  // the rest of this cell adds nothing
      }
    }
    const runs = [];       // in cells: [col, row, cols, rows]
    let above = new Map(); // the previous row's runs by their first column
    for (let r = 0, i = 0; r * cols < used.length; r++) {
      const here = new Map();
      for (let col = 0; col < cols; col++, i++) {
        if (!used[i]) continue;
        const start = col;
        while (col + 1 < cols && used[i + 1]) col++, i++;
        const prev = above.get(start);
        const run = prev && prev[2] === col - start + 1 ? prev : null;
        if (run) run[3]++;
        else if (runs.push([start, r, col - start + 1, 1]) > SHAPE_MOST) break;
        here.set(start, run || runs[runs.length - 1]);
      }
      if (runs.length > SHAPE_MOST) break;
      above = here;
    }
    if (runs.length <= SHAPE_MOST)
      return runs.map(([x, y, width, height]) => ({x: (x * side) / dpr, y: (y * side) / dpr,
        width: (width * side) / dpr, height: (height * side) / dpr}));
  }
}

// Without blending a pixel shows all of its colour or none: each mark's
// pixel is made opaque from half its cover on and clear below it, so that the
// window's shape holds exactly the pixels that show the marks.
function harden() {
  const g = canvas.getContext('2d');
  if (!canvas.width || !canvas.height) return;
  const image = g.getImageData(0, 0, canvas.width, canvas.height);
  const pixels = new Uint32Array(image.data.buffer);
  let changed = false;
  for (let i = 0; i < pixels.length; i++) {
    const alpha = pixels[i] >>> 24;
    if (alpha === 0 || alpha === 255) continue;
    pixels[i] = alpha >= 128 ? (pixels[i] | 0xff000000) >>> 0 : 0;
    changed = true;
  }
  if (changed) g.putImageData(image, 0, 0);
}

// While the pen is on, the whole window takes the strokes; where the screen
// cannot blend, it then shows the user's own share (the window it lies over)
// under the marks.
let blends = true;   // as the last report's answer says
let shapeApplied = null;
const whole = () => penOn() && !blends;

function reportShape() {
  shapeTimer = null;
  const rects = whole() ? [wholeRect()] : drawnRects();
  const key = JSON.stringify(rects);
  if (key === shapeSent) return;
  shapeSent = key;
  window.qev.invoke('overlay_report_shape', {rects})
      .then(
          (answer) => {
            shapeApplied = key;
            const now = !(answer && answer.blends === false);
            if (now === blends) return;
            blends = now;
            followBackdrop();
            marks.draw();
          },
          () => {
            shapeSent = null;
          });
}

function shapeSoon() {
  if (!shapeTimer) shapeTimer = setTimeout(reportShape, SHAPE_EVERY_MS);
}

const backdrop = document.getElementById('backdrop');
const BACKDROP_FPS = 15;
let pictures = null;  // {id, share} of the own share's pictures while they show

async function followBackdrop() {
  const share = snapshot && snapshot.share;
  const want = whole() && !!share && share.state === 'sharing' ? String(share.id) : null;
  if (pictures && pictures.share === want) return;
  if (pictures) {
    window.qev.invoke('frame_unsubscribe', {subscription: pictures.id}).catch(() => {});
    pictures = null;
    backdrop.width = backdrop.width;  // cleared
  }
  if (want === null) return;
  const mine = {id: null, share: want};
  pictures = mine;
  try {
    const size = window.QevFrames.deviceSize(canvas.clientWidth, canvas.clientHeight);
    mine.id = (await window.qev.invoke('frame_subscribe', {windowLabel: 'overlay', role: {kind: 'screen'}, size, fps: BACKDROP_FPS})).id;
  } catch (error) {
    if (pictures === mine) pictures = null;
    return;
  }
  if (pictures !== mine) {
    window.qev.invoke('frame_unsubscribe', {subscription: mine.id}).catch(() => {});
    return;
  }
  window.QevFrames.pull(mine.id, () => pictures === mine, {
    frame: (picture) => {
      if (backdrop.width !== picture.width) backdrop.width = picture.width;
      if (backdrop.height !== picture.height) backdrop.height = picture.height;
      backdrop.getContext('2d').putImageData(new ImageData(picture.rgba, picture.width, picture.height), 0, 0);
    },
    idle: () => {},
    gone: () => { if (pictures === mine) pictures = null; },
  });
}

const drawMarks = marks.draw.bind(marks);
marks.draw = () => {
  drawMarks();
  if (!blends) harden();
  shapeSoon();
};

new ResizeObserver(() => marks.draw()).observe(canvas);

// For checks from outside: a pixel of the drawn marks, [r, g, b, a].
window.qevOverlay = {
  pixel(fx, fy) {
    const x = Math.min(canvas.width - 1, Math.floor(fx * canvas.width));
    const y = Math.min(canvas.height - 1, Math.floor(fy * canvas.height));
    return Array.from(canvas.getContext('2d').getImageData(x, y, 1, 1).data);
  },
  strokes: () => marks.strokes.size,
  // The whole window is shown and takes the pointer (the pen where the screen cannot blend).
  whole: () => shapeApplied === JSON.stringify([wholeRect()]),
};

window.qev.listen('qev://snapshot', (e) => render(e.payload));
window.qev.invoke('get_snapshot').then(render, () => {});
