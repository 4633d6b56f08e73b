// The share window: the picture of the share being viewed (or, for the
// sharer, the own share as the others get it) pulled through the frame
// scheme, with the peers' marks over it and the user's own pen; remote
// control asked for, given up and, while held, the pointer and keys over the
// picture sent to the sharer; with the pen on, the user's pointer over the
// picture shown to the others; the call's own controls (mute, camera and its choice, chat,
// reactions, pause and resume, quality or stop of the own share, leave) and
// becoming contacts with the sharer. Names go in as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const LABEL = 'share';
const FPS = 30;
let snapshot = null;
let revision = 0;
let sub = null;          // {id, key, size}
let place = null;        // where the picture lies in the stage, CSS pixels
let picture = null;      // {width, height, rgba} of the last frame
const paints = [];       // [wall-clock ms, r, g, b] of the latest painted frames, for checks
const marks = new window.QevMarks($('marks'), () => place, () => snapshot);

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
  return window.QevFrames.deviceSize(box.width, box.height);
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
    const mine = {id: made.id, key, size};
    sub = mine;
    problem(null);
    window.QevFrames.pull(mine.id, () => sub === mine, {
      frame: show,
      idle: () => note('Die Freigabe ist gerade angehalten.'),
      gone: () => { if (sub === mine) sub = null; },
    });
  } catch (error) {
    problem(error);
  }
}

function show(shown) {
  picture = shown;
  const {width, height} = picture;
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
  marks.follow();
  const share = s.share || {};
  const sharing = share.state === 'sharing';
  const people = Array.isArray(s.roster) ? s.roster : [];
  const sharer = people.find((p) => p.id === share.sharer);
  const role = controlRole(s);
  const controller = role === 'controlled' && people.find((p) => p.id === share.control.controller);
  const ofWindow = share.surface === 'window';
  $('who').textContent = controller ? String(controller.name) + (ofWindow ? ' steuert dein Fenster.' : ' steuert deinen Bildschirm.')
    : sharing ? (ofWindow ? 'Du teilst ein Fenster.' : 'Du teilst deinen Bildschirm.')
    : sharer ? String(sharer.name) + (ofWindow ? ' teilt ein Fenster.' : ' teilt den Bildschirm.') : '';
  $('who').title = $('who').textContent;
  $('stop').hidden = !sharing;
  renderCallControls(s);
  $('pen').setAttribute('aria-pressed', penOn() ? 'true' : 'false');
  $('stage').classList.toggle('pen', penOn());
  $('stage').classList.toggle('control', role === 'controlling');
  $('control').hidden = !role;
  $('control').disabled = role === 'requesting';
  $('control').textContent = CONTROL_TEXT[role] || CONTROL_TEXT.viewer;
  // A request that ends with the share still viewed and no control was
  // declined by the sharer or not answered in time: the requester is told.
  if (asked !== null && role === 'viewer' && asked === share.id) problem(NOT_GRANTED);
  asked = role === 'requesting' ? share.id : null;
  if (role !== 'controlling') queued.length = 0;
  follow();
}

// Remote control. The viewer asks for it, then (once the sharer granted it)
// steers; either side may end it. Every command names the call, the share
// and, once it runs, the control session it is meant for.
const CONTROL_TEXT = {
  viewer: 'Steuerung anfragen',
  requesting: 'Anfrage gesendet …',
  controlling: 'Steuerung beenden',
  controlled: 'Steuerung entziehen',
};

const NOT_GRANTED = 'Die Steuerung wurde nicht freigegeben.';
let asked = null;  // the share whose control was asked for, while the request runs

function controlRole(s) {
  const share = (s && s.share) || {};
  const c = share.control || {};
  const me = (s && s.me && s.me.id) || '';
  if (!s || !s.join || s.join.state !== 'inCall' || typeof share.sharer !== 'string' || typeof share.id !== 'number') return null;
  if (share.state === 'viewing' && share.sharer !== me) {
    if (c.controlling === share.sharer && typeof c.generation === 'string') return 'controlling';
    return c.requesting ? 'requesting' : 'viewer';
  }
  if (share.state === 'sharing' && typeof c.controller === 'string' && typeof c.generation === 'string') return 'controlled';
  return null;
}

function controlGuard(withGeneration) {
  const s = snapshot;
  const args = {
    expectedCall: s.me.id,
    expectedCallGeneration: String(s.callGeneration),
    expectedSharer: s.share.sharer,
    expectedShare: s.share.id,
  };
  if (withGeneration) args.expectedGeneration = s.share.control.generation;
  return args;
}

$('control').addEventListener('click', () => {
  const role = controlRole(snapshot);
  if (role === 'viewer') {
    window.qev.invoke('request_control', controlGuard(false)).then(() => problem(null), problem);
  } else if (role === 'controlling' || role === 'controlled') {
    window.qev.invoke('revoke_control', controlGuard(true)).then(() => problem(null), problem);
  }
});

// The input goes out one command at a time, in order; pointer moves waiting
// behind another are merged into the latest. A bounded queue: when full, the
// waiting moves go first, then new input is dropped.
const INPUT_QUEUE = 64;
const queued = [];
let sendingInput = false;

function sendInput(input) {
  if (controlRole(snapshot) !== 'controlling') return;
  const last = queued[queued.length - 1];
  const move = input.kind === 'mouseMove' || input.kind === 'mouseDrag';
  if (move && last && last.kind === input.kind) {
    queued[queued.length - 1] = input;
  } else {
    if (queued.length >= INPUT_QUEUE) {
      const kept = queued.filter((q) => q.kind !== 'mouseMove' && q.kind !== 'mouseDrag');
      queued.splice(0, queued.length, ...kept);
      if (queued.length >= INPUT_QUEUE) return;
    }
    queued.push(input);
  }
  if (!sendingInput) drainInput();
}

async function drainInput() {
  sendingInput = true;
  while (queued.length && controlRole(snapshot) === 'controlling') {
    const input = queued.shift();
    try {
      await window.qev.invoke('share_control_input', Object.assign(controlGuard(true), {input}));
    } catch (error) {
      problem(error);
    }
  }
  sendingInput = false;
}

const steering = () => controlRole(snapshot) === 'controlling' && !penOn();
let buttonDown = false;

$('marks').addEventListener('pointerdown', (e) => {
  if (!steering()) return;
  $('stage').focus();
  const at = marks.fraction(e);
  if (!at) return;
  if (e.button === 2) {
    sendInput({kind: 'rightClick', x: at.x, y: at.y});
  } else if (e.button === 0) {
    buttonDown = true;
    try {
      $('marks').setPointerCapture(e.pointerId);
    } catch (error) {
      // An ended pointer: the press still counts.
    }
    sendInput({kind: 'mouseDown', x: at.x, y: at.y, clickCount: Math.min(3, Math.max(1, e.detail || 1))});
  }
});
$('marks').addEventListener('pointermove', (e) => {
  if (!steering()) return;
  const at = marks.fraction(e);
  if (at) sendInput({kind: buttonDown ? 'mouseDrag' : 'mouseMove', x: at.x, y: at.y});
});
const release = (e) => {
  if (!buttonDown) return;
  buttonDown = false;
  const at = marks.fraction(e);
  const box = place || {width: 1, height: 1, x: 0, y: 0};
  // A release outside the picture lands on its nearest edge.
  const clamp = (v) => Math.min(1, Math.max(0, v));
  const r = $('marks').getBoundingClientRect();
  const x = at ? at.x : clamp((e.clientX - r.left - box.x) / box.width);
  const y = at ? at.y : clamp((e.clientY - r.top - box.y) / box.height);
  if (steering()) sendInput({kind: 'mouseUp', x, y});
};
$('marks').addEventListener('pointerup', release);
$('marks').addEventListener('pointercancel', release);
$('marks').addEventListener('contextmenu', (e) => {
  if (steering()) e.preventDefault();
});
$('marks').addEventListener('wheel', (e) => {
  if (!steering()) return;
  e.preventDefault();
  const unit = e.deltaMode === 1 ? 16 : e.deltaMode === 2 ? 400 : 1;
  const limit = (v) => Math.max(-4096, Math.min(4096, v * unit));
  sendInput({kind: 'scroll', scrollDx: limit(e.deltaX), scrollDy: limit(e.deltaY)});
}, {passive: false});

// Keys go by their place on the keyboard, as the sharer's key codes.
const KEY_CODES = {
  KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9, IntlBackslash: 10,
  KeyB: 11, KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17, Digit1: 18, Digit2: 19, Digit3: 20,
  Digit4: 21, Digit6: 22, Digit5: 23, Equal: 24, Digit9: 25, Digit7: 26, Minus: 27, Digit8: 28, Digit0: 29,
  BracketRight: 30, KeyO: 31, KeyU: 32, BracketLeft: 33, KeyI: 34, KeyP: 35, Enter: 36, KeyL: 37, KeyJ: 38,
  Quote: 39, KeyK: 40, Semicolon: 41, Backslash: 42, Comma: 43, Slash: 44, KeyN: 45, KeyM: 46, Period: 47,
  Tab: 48, Space: 49, Backquote: 50, Backspace: 51, Escape: 53, MetaRight: 54, MetaLeft: 55, ShiftLeft: 56,
  CapsLock: 57, AltLeft: 58, ControlLeft: 59, ShiftRight: 60, AltRight: 61, ControlRight: 62,
  NumpadDecimal: 65, NumpadMultiply: 67, NumpadAdd: 69, NumLock: 71, NumpadDivide: 75, NumpadEnter: 76,
  NumpadSubtract: 78, NumpadEqual: 81, Numpad0: 82, Numpad1: 83, Numpad2: 84, Numpad3: 85, Numpad4: 86,
  Numpad5: 87, Numpad6: 88, Numpad7: 89, Numpad8: 91, Numpad9: 92, F5: 96, F6: 97, F7: 98, F3: 99, F8: 100,
  F9: 101, F11: 103, F10: 109, F12: 111, Home: 115, PageUp: 116, Delete: 117, F4: 118, End: 119, F2: 120,
  PageDown: 121, F1: 122, ArrowLeft: 123, ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
};

function keyFlags(e) {
  return (e.getModifierState('CapsLock') ? 0x10000 : 0) | (e.shiftKey ? 0x20000 : 0) |
    (e.ctrlKey ? 0x40000 : 0) | (e.altKey ? 0x80000 : 0) | (e.metaKey ? 0x100000 : 0) |
    (e.location === KeyboardEvent.DOM_KEY_LOCATION_NUMPAD ? 0x200000 : 0);
}

for (const [type, kind] of [['keydown', 'keyDown'], ['keyup', 'keyUp']]) {
  $('stage').addEventListener(type, (e) => {
    if (!steering() || !Object.hasOwn(KEY_CODES, e.code)) return;
    e.preventDefault();
    sendInput({kind, keyCode: KEY_CODES[e.code], flags: keyFlags(e)});
  });
}

// A control of the call; `button`, when given, waits for the answer.
function control(name, button) {
  const me = (snapshot && snapshot.me && snapshot.me.id) || '';
  if (button) button.disabled = true;
  return window.qev.invoke('share_control', {expectedCall: me, control: name}).then(() => problem(null), problem)
    .finally(() => { if (button) button.disabled = false; });
}

// A command of this window that keeps its control disabled until it answered.
async function busy(control, name, args) {
  control.disabled = true;
  try {
    await window.qev.invoke(name, args);
    problem(null);
  } catch (error) {
    problem(error);
  } finally {
    control.disabled = false;
    if (snapshot) renderCallControls(snapshot);
  }
}

// The call's controls: offered only while the share leaves the call window
// its full bar (a screen share whose exclusion is unproven keeps only stop).
function renderCallControls(s) {
  const share = s.share || {};
  const policy = share.surfacePolicy || {};
  const full = !!s.join && s.join.state === 'inCall' && (policy.pill || 'full') === 'full';
  const me = s.me || {};
  const paused = share.curtain === 'paused';
  $('mute').hidden = !full;
  $('mute').textContent = me.muted ? 'Stumm aus' : 'Stumm';
  $('mute').setAttribute('aria-pressed', me.muted ? 'true' : 'false');
  const cameraOn = !!(s.media && s.media.cameraMode && s.media.cameraMode !== 'off');
  // The call lists the machine's cameras: with none there is nothing to switch on.
  const noCamera = !!s.devices && Array.isArray(s.devices.cameras) && !s.devices.cameras.length;
  $('camera').hidden = !full;
  $('camera').disabled = noCamera;
  $('camera').textContent = noCamera ? 'Keine Kamera gefunden.' : cameraOn ? 'Kamera aus' : 'Kamera an';
  $('camera').setAttribute('aria-pressed', cameraOn && !noCamera ? 'true' : 'false');
  $('chat').hidden = !full;
  $('chat').setAttribute('aria-pressed', s.chat && s.chat.open ? 'true' : 'false');
  // Reactions wait while the share holds pop-overs back; the picker is this
  // window's only while the call says it is open here.
  const reacting = full && policy.popover !== 'afterPause';
  const pickerHere = reacting && !!s.reactions && s.reactions.open && s.reactions.window === 'share';
  $('reactions').hidden = !reacting;
  $('reactions').setAttribute('aria-pressed', pickerHere ? 'true' : 'false');
  $('reaction-picker').hidden = !pickerHere;
  $('pause').hidden = !full || share.state !== 'sharing';
  $('pause').textContent = paused ? 'Fortsetzen' : 'Pausieren';
  $('pause').setAttribute('aria-pressed', paused ? 'true' : 'false');
  $('leave').hidden = !full;
  $('quality').hidden = !full || share.state !== 'sharing';
  if (document.activeElement !== $('quality')) $('quality').value = share.quality === 'motion' ? 'motion' : 'detail';
  const cameras = s.devices && Array.isArray(s.devices.cameras) ? s.devices.cameras : [];
  $('camera-choice').hidden = !full || !cameras.length;
  if (cameras.length) {
    window.QevFrames.fillCameras($('camera-choice'), cameras,
      (s.settings && s.settings.devices && s.settings.devices.camera) || '');
  }
  const step = contactStep(s);
  $('contact').hidden = !step;
  $('contact').disabled = !!step && step.waiting;
  $('contact').textContent = step ? step.text : '';
}

// Becoming contacts with the sharer being viewed: the step the roster's
// flags leave open. "add" runs whatever is still missing (answering the
// sharer's request, sending the own card, asking for the sharer's door link,
// saving it).
function contactStep(s) {
  const share = s.share || {};
  const policy = share.surfacePolicy || {};
  if (!s.join || s.join.state !== 'inCall' || share.state !== 'viewing') return null;
  if (policy.pill !== 'full' || policy.popover !== 'allowed') return null;
  const people = Array.isArray(s.roster) ? s.roster : [];
  const p = people.find((r) => r.id === share.sharer);
  if (!p || p.state !== 'connected') return null;
  if (p.doorChallengePending) return {text: 'Kontaktanfrage annehmen', waiting: false};
  if (p.contactAvailable) return {text: 'Als Kontakt speichern', waiting: false};
  if (p.doorOfferPending) return {text: 'Kontaktanfrage gesendet …', waiting: true};
  if (p.doorOfferRequestable) return {text: 'Als Kontakt hinzufügen', waiting: false};
  return null;
}

$('contact').addEventListener('click', () => {
  const s = snapshot;
  const step = s && contactStep(s);
  if (!step || step.waiting) return;
  window.qev.invoke('share_contact', {expectedCall: s.me.id, peer: s.share.sharer, action: 'add'})
    .then(() => problem(null), problem);
});
$('mute').addEventListener('click', () => control(snapshot && snapshot.me && snapshot.me.muted ? 'unmute' : 'mute'));
$('pause').addEventListener('click', () => {
  const share = (snapshot && snapshot.share) || {};
  control(share.curtain === 'paused' ? 'resumeShare' : 'pauseShare', $('pause'));
});
// The own share's quality: sharp detail or smooth motion.
$('quality').addEventListener('change', (e) => busy(e.target, 'set_share_quality', {quality: e.target.value}));
$('camera-choice').addEventListener('change', (e) => {
  const me = (snapshot && snapshot.me && snapshot.me.id) || '';
  busy(e.target, 'share_select_camera', {expectedCall: me, id: e.target.value || null});
});
$('leave').addEventListener('click', () => control('leave'));
$('camera').addEventListener('click', () => {
  const media = (snapshot && snapshot.media) || {};
  control(media.cameraMode && media.cameraMode !== 'off' ? 'cameraOff' : 'cameraAlways');
});
$('chat').addEventListener('click', () => control('toggleChat'));
$('reactions').addEventListener('click', () => control('toggleReactions'));
for (const b of document.querySelectorAll('#reaction-picker [data-control]'))
  b.addEventListener('click', () => control(b.dataset.control));

$('pen').addEventListener('click', () => {
  window.qev.invoke('set_pen', {on: !penOn()}).then(() => problem(null), problem);
});
$('stop').addEventListener('click', () => control('stopShare'));
marks.attachPen($('marks'), penOn);
// With the pen on, the pointer over the picture shows to the others (the call sends it only then).
marks.attachPointer($('marks'), penOn);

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
  // A pixel of the marks drawn over the picture, [r, g, b, a].
  mark(fx, fy) {
    if (!place) return null;
    const c = $('marks');
    const dpr = window.devicePixelRatio || 1;
    const x = Math.min(c.width - 1, Math.floor((place.x + fx * place.width) * dpr));
    const y = Math.min(c.height - 1, Math.floor((place.y + fy * place.height) * dpr));
    return Array.from(c.getContext('2d').getImageData(x, y, 1, 1).data);
  },
  place: () => place,
  subscription: () => (sub ? sub.id : null),
};

// Files let go over the window go to everyone in the call.
window.qev.listen('qev://drag-drop', (e) => {
  const paths = e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths.filter((p) => typeof p === 'string') : [];
  if (paths.length) window.qev.invoke('send_files', {paths}).then(() => problem(null), problem);
});

window.qev.listen('qev://snapshot', (e) => render(e.payload));
window.qev.invoke('get_snapshot').then(render, problem);
