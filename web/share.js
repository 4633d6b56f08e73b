// The share window: the picture of the share being viewed (or, for the
// sharer, the own share as the others get it) pulled through the frame
// scheme, with the peers' marks over it and the user's own pen. Names go in
// as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const LABEL = 'share';
const FPS = 30;
const WAIT_MS = 1000;
const IDLE_PAUSE_MS = 250;  // between looks at a paused share, which answers at once
let snapshot = null;
let revision = 0;
let sub = null;          // {id, key, size}
let place = null;        // where the picture lies in the stage, CSS pixels
let picture = null;      // {width, height, rgba} of the last frame
const paints = [];       // [wall-clock ms, r, g, b] of the latest painted frames, for checks
const marks = new window.QevMarks($('marks'), () => place, () => snapshot && snapshot.me && snapshot.me.id);

function problem(error) {
  $('problem').hidden = !error;
  $('problem').textContent = error ? String(error) : '';
}

function note(text) {
  $('note').hidden = !text;
  $('note').textContent = text || '';
}

// The share the window shows: another's that is viewed, or the user's own.
function roleOf(s) {
  const share = (s && s.share) || {};
  if (!s || !s.join || s.join.state !== 'inCall' || typeof share.sharer !== 'string') return null;
  if (share.state === 'viewing') return {kind: 'screen', peerId: share.sharer};
  if (share.state === 'sharing') return {kind: 'screen'};
  return null;
}

function wanted() {
  const box = $('stage').getBoundingClientRect();
  const dpr = window.devicePixelRatio || 1;
  const side = (v) => Math.max(1, Math.min(8192, Math.round(v * dpr)));
  return {width: side(box.width), height: side(box.height)};
}

async function follow() {
  const role = roleOf(snapshot);
  const key = role ? JSON.stringify(role) + ' ' + (snapshot.share.id ?? '') : null;
  if (sub && sub.key === key) return;
  if (sub) {
    const old = sub;
    sub = null;
    window.qev.invoke('frame_unsubscribe', {subscription: old.id}).catch(() => {});
  }
  picture = null;
  marks.clear();
  paint();
  if (!role) return;
  const size = wanted();
  try {
    const made = await window.qev.invoke('frame_subscribe', {windowLabel: LABEL, role, size, fps: FPS});
    const current = roleOf(snapshot);
    if (!current || JSON.stringify(current) + ' ' + (snapshot.share.id ?? '') !== key) {
      window.qev.invoke('frame_unsubscribe', {subscription: made.id}).catch(() => {});
      return;
    }
    sub = {id: made.id, key, size};
    problem(null);
    pull(sub);
  } catch (error) {
    problem(error);
  }
}

function pause(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function pull(mine) {
  while (sub === mine) {
    let answer;
    try {
      answer = await fetch(`qev-frames://localhost/s/${mine.id}/next?fmt=rgba&wait=${WAIT_MS}`);
    } catch (error) {
      await pause(500);
      continue;
    }
    if (sub !== mine) return;
    if (answer.status === 200) {
      show(await answer.arrayBuffer());
    } else if (answer.status === 204) {
      if (answer.headers.get('X-Qev-State') === 'idle') {
        note('Die Freigabe ist gerade angehalten.');
        await pause(IDLE_PAUSE_MS);
      }
    } else if (answer.status === 429) {
      await pause(500);  // too many pulls open at once: one of them ends soon
    } else {
      if (answer.status === 410 && sub === mine) sub = null;
      return;
    }
  }
}

function show(buffer) {
  if (buffer.byteLength < 48) return;
  const head = new DataView(buffer, 0, 48);
  if (head.getUint32(0, false) !== 0x51455646 || head.getUint8(5) !== 1) return;  // "QEVF", rgba
  const width = head.getUint32(24, true);
  const height = head.getUint32(28, true);
  if (!width || !height || buffer.byteLength < 48 + width * height * 4) return;
  picture = {width, height, rgba: new Uint8ClampedArray(buffer, 48, width * height * 4)};
  note(null);
  paint();
  const c = ((height >> 1) * width + (width >> 1)) * 4;
  paints.push([performance.timeOrigin + performance.now(), picture.rgba[c], picture.rgba[c + 1], picture.rgba[c + 2]]);
  if (paints.length > 512) paints.splice(0, paints.length - 512);
}

function paint() {
  const canvas = $('picture');
  const box = $('stage').getBoundingClientRect();
  if (!picture) {
    canvas.width = canvas.width;  // cleared
    place = null;
    marks.draw();
    return;
  }
  if (canvas.width !== picture.width || canvas.height !== picture.height) {
    canvas.width = picture.width;
    canvas.height = picture.height;
  }
  canvas.getContext('2d').putImageData(new ImageData(picture.rgba, picture.width, picture.height), 0, 0);
  // The canvas is fitted into the stage (object-fit: contain).
  const scale = Math.min(box.width / picture.width, box.height / picture.height);
  const width = picture.width * scale;
  const height = picture.height * scale;
  place = {x: (box.width - width) / 2, y: (box.height - height) / 2, width, height};
  marks.draw();
}

function penOn() {
  return !!(snapshot && snapshot.share && snapshot.share.marks === 'pen');
}

function render(s) {
  if (!s || typeof s.revision !== 'number' || s.revision < revision) return;
  revision = s.revision;
  snapshot = s;
  const share = s.share || {};
  const sharing = share.state === 'sharing';
  const people = Array.isArray(s.roster) ? s.roster : [];
  const sharer = people.find((p) => p.id === share.sharer);
  $('who').textContent = sharing ? 'Du teilst deinen Bildschirm.'
    : sharer ? String(sharer.name) + ' teilt den Bildschirm.' : '';
  $('stop').hidden = !sharing;
  $('pen').setAttribute('aria-pressed', penOn() ? 'true' : 'false');
  $('stage').classList.toggle('pen', penOn());
  follow();
}

function control(name) {
  const me = (snapshot && snapshot.me && snapshot.me.id) || '';
  window.qev.invoke('share_control', {expectedCall: me, control: name}).then(() => problem(null), problem);
}

$('pen').addEventListener('click', () => {
  window.qev.invoke('set_pen', {on: !penOn()}).then(() => problem(null), problem);
});
$('stop').addEventListener('click', () => control('stopShare'));
marks.attachPen($('marks'), penOn);

new ResizeObserver(() => {
  paint();
  if (!sub) return;
  const size = wanted();
  if (size.width === sub.size.width && size.height === sub.size.height) return;
  sub.size = size;
  window.qev.invoke('frame_resize', {subscription: sub.id, size}).catch(() => {});
}).observe($('stage'));

// For checks from outside: the latest painted frames and a pixel of the last one.
window.qevShare = {
  paints: () => paints.slice(),
  pixel(fx, fy) {
    if (!picture) return null;
    const x = Math.min(picture.width - 1, Math.floor(fx * picture.width));
    const y = Math.min(picture.height - 1, Math.floor(fy * picture.height));
    const i = (y * picture.width + x) * 4;
    return [picture.rgba[i], picture.rgba[i + 1], picture.rgba[i + 2]];
  },
  size: () => (picture ? [picture.width, picture.height] : null),
  place: () => place,
  subscription: () => (sub ? sub.id : null),
};

window.qev.listen('qev://snapshot', (e) => render(e.payload));
window.qev.invoke('get_snapshot').then(render, problem);
