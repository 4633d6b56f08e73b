// The call window: the participants and the call's controls, laid out for the
// surface the snapshot asks for (full: the bar; chip: only "stop sharing";
// hidden: nothing). After every layout the page reports its size, then that
// it is ready; the native side shows the window only then. Names go in as
// text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const instance = new URLSearchParams(location.search).get('instance') || '';
const invoke = (cmd, args) => window.qev.invoke(cmd, Object.assign({instance}, args));
let revision = 0;
let surface = null;      // the surface the page is laid out for
let measured = null;     // "surface width x height" last reported and confirmed
let snapshot = null;

function stage(name) {
  invoke('pill_frontend_stage', {stage: name}).catch(() => {});
}

function problem(error) {
  $('problem').hidden = !error;
  $('problem').textContent = error ? String(error) : '';
}

function control(name) {
  invoke('pill_control', {control: name}).then(() => problem(null), problem);
}

function render(s) {
  if (!s || typeof s.revision !== 'number' || s.revision < revision) return;
  const first = snapshot === null;
  revision = s.revision;
  snapshot = s;
  if (first) stage('snapshot');
  const policy = (s.share && s.share.surfacePolicy && s.share.surfacePolicy.pill) || 'full';
  const me = s.me || {};
  const others = (Array.isArray(s.roster) ? s.roster : []).filter((p) => p.id !== me.id);
  $('people').replaceChildren(...others.map((p) => {
    const li = document.createElement('li');
    li.textContent = String(p.name);
    li.dataset.id = String(p.id);
    li.classList.toggle('muted', !!p.muted);
    li.classList.toggle('speaking', !!p.speaking);
    return li;
  }));
  $('mute').textContent = me.muted ? 'Stumm aus' : 'Stumm';
  $('mute').setAttribute('aria-pressed', me.muted ? 'true' : 'false');
  const cameraOn = s.media && s.media.cameraMode && s.media.cameraMode !== 'off';
  $('camera').textContent = cameraOn ? 'Kamera aus' : 'Kamera an';
  $('camera').setAttribute('aria-pressed', cameraOn ? 'true' : 'false');
  $('chat').setAttribute('aria-pressed', s.chat && s.chat.open ? 'true' : 'false');
  $('pill').hidden = policy !== 'full';
  $('chip').hidden = policy !== 'chip';
  if (policy !== surface) {
    surface = policy;
    measured = null;
  }
  if (first) stage('mounted');
  report();
}

// Size first, then ready, for the surface laid out; again when either changes.
async function report() {
  if (surface === null) return;
  const shown = surface === 'full' ? $('pill') : surface === 'chip' ? $('chip') : null;
  const box = shown ? shown.getBoundingClientRect() : {width: 16, height: 16};
  const width = Math.max(16, Math.ceil(box.width));
  const height = Math.max(16, Math.ceil(box.height));
  const key = surface + ' ' + width + 'x' + height;
  if (key === measured) return;
  measured = key;
  const at = surface;
  try {
    await invoke('pill_report_size', {surface: at, width, height});
    if (shown) {
      const radius = Math.min(height, width) / 2;
      await invoke('pill_report_hit_area', {rects: [{x: 0, y: 0, width, height, radius, capsule: true}]});
    }
    await invoke('pill_ready', {surface: at});
  } catch (error) {
    measured = null;
    stage('invalid_size');
    problem(error);
  }
}

// Dragging: the pointer's steps go to the native side, which moves the window.
let drag = null;
function startDrag(e) {
  if (e.button !== 0 || e.target.closest('button')) return;
  drag = {x: e.screenX, y: e.screenY};
  e.currentTarget.setPointerCapture(e.pointerId);
  invoke('pill_drag', {phase: 'start', dx: e.clientX, dy: e.clientY}).catch(() => { drag = null; });
}
function moveDrag(e) {
  if (!drag) return;
  const dx = e.screenX - drag.x;
  const dy = e.screenY - drag.y;
  if (!dx && !dy) return;
  drag = {x: e.screenX, y: e.screenY};
  invoke('pill_drag', {phase: 'move', dx, dy}).catch(problem);
}
function endDrag() {
  if (!drag) return;
  drag = null;
  invoke('pill_drag', {phase: 'end', dx: 0, dy: 0}).catch(problem);
}
for (const id of ['pill', 'chip']) {
  $(id).addEventListener('pointerdown', startDrag);
  $(id).addEventListener('pointermove', moveDrag);
  $(id).addEventListener('pointerup', endDrag);
  $(id).addEventListener('pointercancel', endDrag);
}
$('pill').addEventListener('dblclick', (e) => {
  if (!e.target.closest('button')) window.qev.invoke('pill_reset_position').catch(problem);
});

$('mute').addEventListener('click', () => control(snapshot && snapshot.me && snapshot.me.muted ? 'unmute' : 'mute'));
$('camera').addEventListener('click', () => {
  const on = snapshot && snapshot.media && snapshot.media.cameraMode && snapshot.media.cameraMode !== 'off';
  control(on ? 'cameraOff' : 'cameraAlways');
});
$('chat').addEventListener('click', () => control('toggleChat'));
$('leave').addEventListener('click', () => control('leave'));
$('stop-share').addEventListener('click', () => control('stopShare'));
window.addEventListener('qev-pill-outside', () => endDrag());

stage('started');
window.qev.listen('qev://snapshot', (e) => render(e.payload));
window.qev.invoke('get_snapshot').then(render, () => stage('start_error'));
new ResizeObserver(() => report()).observe(document.body);
