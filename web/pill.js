// The call window: the participants and the call's controls, laid out for the
// surface the snapshot asks for (full: the bar; chip: only "stop sharing";
// hidden: nothing). Below the bar, when there is something to show: a
// problem's text, a video tile per participant while cameras show, the
// reaction picker and the reactions received, the newest unread chat
// message, the in-call chat, the recording's consent round and the
// recordings, the share picker and the call's files. The bar stays at the
// window's top and sets its width, so growing never moves a control. After every layout the page reports its size, then that it
// is ready; the native side shows the window only then. Names go in as text,
// never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
const instance = new URLSearchParams(location.search).get('instance') || '';
const invoke = (cmd, args) => window.qev.invoke(cmd, Object.assign({instance}, args));
let revision = 0;
let surface = null;      // the surface the page is laid out for
let measured = null;     // "surface width x height" last reported and confirmed
let snapshot = null;

// Milestones go one after another: sent together, a later one could land first.
let stages = Promise.resolve();
function stage(name) {
  stages = stages.then(() => invoke('pill_frontend_stage', {stage: name})).catch(() => {});
}

function problem(error) {
  const text = error ? String(error) : '';
  if ($('problem').textContent === text && $('problem').hidden === !error) return;
  $('problem').hidden = !error;
  $('problem').textContent = text;
  layout();
}

function control(name) {
  invoke('pill_control', {control: name}).then(() => problem(null), problem);
}

// A command of the call itself (not of this window), its error shown.
function command(name, args) {
  return window.qev.invoke(name, args).then(() => problem(null), problem);
}

// Outside text (a peer's name or chat text) without the bidi controls that
// would reorder it on screen; the elements that show it isolate it too.
const BIDI_CONTROLS = /[\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;
const outside = (text) => String(text).replace(BIDI_CONTROLS, '');

function el(tag, text, className) {
  const e = document.createElement(tag);
  if (text !== undefined) e.textContent = String(text);
  if (className) e.className = className;
  return e;
}

function button(text, action) {
  const b = el('button', text);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

const myId = () => (snapshot && snapshot.me && snapshot.me.id) || '';
const callGuard = () => ({expectedCall: myId(), expectedCallGeneration: String(snapshot.callGeneration)});

// Recording: the consent round and the recordings made.
const RUNNING = ['requesting', 'active', 'paused'];
const CONSENT_TEXT = {
  requesting: 'Die Aufnahme wartet auf die Zustimmung aller.',
  active: 'Das Gespräch wird aufgenommen.',
  paused: 'Die Aufnahme ist angehalten.',
};
const STOP_TEXT = {
  declined: 'Die Aufnahme wurde abgelehnt.',
  timeout: 'Nicht alle haben der Aufnahme rechtzeitig zugestimmt.',
  ended: 'Die Aufnahme ist beendet.',
};
const RECORDING_STATE = {
  recording: 'Wird aufgenommen', processing: 'Wird verarbeitet', handedOff: 'Übergeben',
  delivering: 'Wird zugestellt', failed: 'Fehlgeschlagen',
};
const RECORDING_ERROR = {
  disk: 'Zu wenig Speicherplatz.', noContainer: 'Kein Aufnahmeordner gefunden.',
  conflict: 'Eine andere Aufnahme ist im Weg.', invalid: 'Die Aufnahme ist unbrauchbar.',
};

function renderRecording(s) {
  const c = s.recordingConsent && typeof s.recordingConsent === 'object' ? s.recordingConsent : null;
  const running = !!c && RUNNING.includes(c.state);
  const mine = running && !!c.mine;
  $('record').hidden = !(mine || (!running && s.recordingAvailable === true));
  $('record').textContent = mine ? 'Aufnahme beenden' : 'Aufnehmen';
  $('record').classList.toggle('on', mine);
  let text = '';
  if (c && c.localNeedsAnswer) {
    text = (c.initiatorName ? String(c.initiatorName) : 'Jemand') + ' möchte das Gespräch aufnehmen.';
  } else if (c && c.state === 'stopped') {
    text = STOP_TEXT[c.stopReason] || STOP_TEXT.ended;
  } else if (c) {
    text = CONSENT_TEXT[c.state] || '';
  }
  $('consent').hidden = !text;
  $('consent-text').textContent = text;
  $('consent-yes').hidden = !(c && c.localNeedsAnswer);
  $('consent-no').hidden = !(c && c.localNeedsAnswer);

  const list = Array.isArray(s.meetingRecordings) ? s.meetingRecordings : [];
  $('recordings').replaceChildren(...list.map((r) => {
    const li = el('li');
    li.dataset.id = String(r.id);
    li.append(el('span', 'Aufnahme', 'name'));
    let state = RECORDING_STATE[r.state] || '';
    if (r.error && RECORDING_ERROR[r.error]) state += ': ' + RECORDING_ERROR[r.error];
    if (r.undelivered > 0) state += ' (' + r.undelivered + ' nicht zugestellt)';
    if (r.droppedChunks > 0) state += ' (' + r.droppedChunks + ' Teile verloren)';
    li.append(el('span', state, 'state'));
    const stuck = r.state === 'failed' || (r.undelivered > 0 && r.state !== 'recording' && r.state !== 'delivering');
    if (stuck) li.append(button('Erneut versuchen', () => command('retry_meeting_recording', {id: String(r.id)})));
    return li;
  }));
}

function consentRound() {
  const c = snapshot && snapshot.recordingConsent;
  return c && typeof c.round === 'string' ? c.round : '';
}

$('record').addEventListener('click', () => {
  const c = snapshot && snapshot.recordingConsent;
  if (c && c.mine && RUNNING.includes(c.state)) {
    command('stop_recording_consent', Object.assign(callGuard(), {round: consentRound()}));
  } else {
    command('start_recording_consent', callGuard());
  }
});
for (const [id, accept] of [['consent-yes', true], ['consent-no', false]]) {
  $(id).addEventListener('click', () =>
    command('respond_recording_consent', Object.assign(callGuard(), {round: consentRound(), accept})));
}

// The in-call chat: in the tray while the call reports it open, the
// newest unread message as a line below the bar while it is closed, the
// unread count on "Chat". Enter sends; a refusal shows its text.
const CHAT_DRAWN = 200;  // the newest messages drawn
let chatDrawn = '';      // the ids the list shows, so an unchanged list is left alone
let readAsked = null;    // the unread count last marked read while open
let chatOpened = false;  // the chat just opened: its input takes the keys

function timeText(at) {
  const d = new Date(Number(at));
  return Number.isFinite(d.getTime()) ? d.toLocaleTimeString('de-DE', {hour: '2-digit', minute: '2-digit'}) : '';
}

function renderChat(s) {
  const chat = s.chat && typeof s.chat === 'object' ? s.chat : {};
  const open = chat.open === true;
  const unread = Number(chat.unread) > 0 ? Number(chat.unread) : 0;
  $('chat').setAttribute('aria-pressed', open ? 'true' : 'false');
  $('chat').textContent = !open && unread ? 'Chat (' + unread + ')' : 'Chat';
  $('chat').classList.toggle('unread', !open && unread > 0);
  const wasOpen = !$('chatbox').hidden;
  $('chatbox').hidden = !open;
  const glimt = !open && chat.glimt && typeof chat.glimt === 'object' ? chat.glimt : null;
  $('glimt').hidden = !glimt;
  $('glimt').querySelector('.who').textContent = glimt ? outside(glimt.senderName) + ':' : '';
  $('glimt').querySelector('.text').textContent = glimt ? outside(glimt.text) : '';
  $('glimt').title = glimt ? $('glimt').textContent : '';
  if (!open) {
    readAsked = null;
    chatError(null);
    return;
  }
  const messages = (Array.isArray(chat.messages) ? chat.messages : []).slice(-CHAT_DRAWN);
  const key = messages.map((m) => String(m.id)).join(' ');
  if (key !== chatDrawn) {
    chatDrawn = key;
    const list = $('chat-messages');
    const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 24;
    list.replaceChildren(...messages.map((m) => {
      const li = el('li', undefined, m.system ? 'system' : m.mine ? 'mine' : 'theirs');
      li.dataset.id = String(m.id);
      li.append(
          el('span', m.mine ? 'Du' : outside(m.senderName), 'who'),
          el('span', timeText(m.at), 'at'), el('span', outside(m.text), 'text'));
      return li;
    }));
    if (atEnd || !wasOpen) list.scrollTop = list.scrollHeight;
  }
  // Typed into at once; focused once the tray around it shows (render).
  if (!wasOpen) chatOpened = true;
  // Read while it shows: what came in before it opened, or while it was opening.
  if (unread > 0 && readAsked !== unread) {
    readAsked = unread;
    window.qev.invoke('mark_read').catch(() => {});
  }
}

function chatError(error) {
  $('chat-problem').hidden = !error;
  $('chat-problem').textContent = error ? String(error) : '';
}

$('chat-send').addEventListener('submit', (e) => {
  e.preventDefault();
  const input = $('chat-input');
  const text = input.value;
  window.qev.invoke('send_chat', {text}).then(() => {
    chatError(null);
    if (input.value === text) input.value = '';
  }, chatError);
});
$('glimt').addEventListener('click', () => control('toggleChat'));

// Reactions: the picker while the call says it is open in this window, and
// every reaction received drawn for a few seconds (the call lists each only
// briefly), with who sent it.
const REACTION_SHOWN_MS = 4000;
const REACTIONS_DRAWN = 12;
// A burst of reactions redraws the strip (and lays the window out) at most
// four times a second, each time at most REACTIONS_DRAWN items.
const REACTION_DRAW_MS = 250;
const drawnReactions = new Map();  // id -> {emoji, name, until}
let reactionTimer = null;
let reactionDrawnAt = -Infinity;

function renderReactions(s, full) {
  const policy = (s.share && s.share.surfacePolicy) || {};
  const reacting = full && policy.popover !== 'afterPause';
  const here = reacting && !!s.reactions && s.reactions.open === true && s.reactions.window === 'pill';
  $('reactions').hidden = !reacting;
  $('reactions').setAttribute('aria-pressed', here ? 'true' : 'false');
  $('reaction-picker').hidden = !here;
  const now = Date.now();
  const people = Array.isArray(s.roster) ? s.roster : [];
  const me = s.me || {};
  let added = false;
  for (const r of s.reactions && Array.isArray(s.reactions.items) ? s.reactions.items : []) {
    if (!r || typeof r.id !== 'string' || drawnReactions.has(r.id)) continue;
    added = true;
    const who = r.participantId === me.id ? me : people.find((p) => p && p.id === r.participantId);
    drawnReactions.set(r.id, {
      emoji: String(r.emoji),
      name: who ? outside(who.name) : '',
      until: now + REACTION_SHOWN_MS
    });
    while (drawnReactions.size > REACTIONS_DRAWN) drawnReactions.delete(drawnReactions.keys().next().value);
  }
  if (!added) return;
  const wait = reactionDrawnAt + REACTION_DRAW_MS - Date.now();
  if (wait <= 0) return drawReactions();
  clearTimeout(reactionTimer);
  reactionTimer = setTimeout(drawReactions, wait);
}

function drawReactions() {
  const now = Date.now();
  reactionDrawnAt = now;
  for (const [id, r] of drawnReactions) if (r.until <= now) drawnReactions.delete(id);
  const strip = $('reaction-strip');
  const ids = [...drawnReactions.keys()];
  if (strip.childElementCount !== ids.length || ids.some((id, i) => strip.children[i].dataset.id !== id)) {
    strip.replaceChildren(...ids.map((id) => {
      const r = drawnReactions.get(id);
      const li = el('li');
      li.dataset.id = id;
      const sign = el('span', window.QevGlyphs.shown(r.emoji), 'emoji');
      sign.title = window.QevGlyphs.word(r.emoji) || '';
      li.append(sign);
      if (r.name) li.append(el('span', ' ' + r.name, 'who'));
      return li;
    }));
    strip.hidden = ids.length === 0;
    layout();
  }
  clearTimeout(reactionTimer);
  reactionTimer = null;
  if (drawnReactions.size) {
    const next = Math.min(...[...drawnReactions.values()].map((r) => r.until));
    reactionTimer = setTimeout(drawReactions, Math.max(50, next - now));
  }
}

$('reactions').addEventListener('click', () => control('toggleReactions'));
for (const b of document.querySelectorAll('#reaction-picker [data-control]'))
  b.addEventListener('click', () => control(b.dataset.control));

// Files of the call: offered, sent and received.
const TRANSFER_STATE = {
  offered: 'Angeboten', accepted: 'Angenommen', declined: 'Abgelehnt', cancelled: 'Abgebrochen',
  expired: 'Abgelaufen', stalled: 'Stockt', failed: 'Fehlgeschlagen',
};
const OPEN_STATES = ['offered', 'accepted', 'transferring', 'stalled'];

function sizeText(bytes) {
  const n = Number(bytes) || 0;
  if (n < 1024) return n + ' B';
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) { v /= 1024; u++; }
  return v.toLocaleString('de-DE', {maximumFractionDigits: 1}) + ' ' + units[u];
}

function transferState(t) {
  if (t.state === 'transferring') {
    const part = t.size > 0 ? Math.min(100, Math.floor((t.bytes / t.size) * 100)) : 0;
    return part + ' %';
  }
  if (t.state === 'done') return t.direction === 'receive' ? 'Empfangen' : 'Gesendet';
  const text = TRANSFER_STATE[t.state] || '';
  return t.error ? text + ': ' + String(t.error) : text;
}

function renderTransfers(s) {
  const list = Array.isArray(s.transfers) ? s.transfers : [];
  $('transfers').replaceChildren(...list.map((t) => {
    const tid = String(t.tid);
    const li = el('li');
    li.dataset.tid = tid;
    const name = el('span', t.name, 'name');
    name.title = String(t.name);
    li.append(el('span', t.direction === 'receive' ? '↓' : '↑'), name, el('span', sizeText(t.size), 'state'),
      el('span', transferState(t), 'state'));
    const incoming = t.direction === 'receive';
    const gofa = incoming && GOFA_NAME.test(String(t.name));
    if (gofa) {
      name.textContent = String(t.name).replace(GOFA_NAME, '');
      li.insertBefore(el('span', 'gofa-Meeting', 'kind'), name);
    }
    if (incoming && t.state === 'offered') {
      li.append(button('Annehmen', () => command('accept_file', {tid})),
        button('Ablehnen', () => command('decline_file', {tid})));
    } else if (OPEN_STATES.includes(t.state)) {
      li.append(button('Abbrechen', () => command('cancel_file', {tid})));
    }
    if (incoming && t.state === 'done') li.append(button('Im Ordner zeigen', () => command('reveal_received', {tid})));
    if (gofa && GOFA_STATES.includes(t.state)) {
      const open = button('In gofa öffnen', () => openInGofa(tid));
      open.disabled = gofaBusy.has(tid);
      li.append(open);
    }
    if (gofaErrors.has(tid)) li.append(el('span', gofaErrors.get(tid), 'error'));
    return li;
  }));
}

// A received Gofa meeting opens in Gofa; the button waits for the answer,
// which may take until the file has arrived.
const GOFA_NAME = /\.gofa$/i;
const GOFA_STATES = ['offered', 'accepted', 'transferring', 'done'];
const gofaBusy = new Set();
const gofaErrors = new Map();  // tid -> the last refusal

async function openInGofa(tid) {
  if (gofaBusy.has(tid)) return;
  gofaBusy.add(tid);
  gofaErrors.delete(tid);
  if (snapshot) renderTransfers(snapshot);
  try {
    await window.qev.invoke('open_in_gofa', {tid});
  } catch (error) {
    gofaErrors.set(tid, String(error));
  } finally {
    gofaBusy.delete(tid);
    if (snapshot) renderTransfers(snapshot);
  }
}

$('files').addEventListener('click', () => command('pick_and_send_files', {directory: false, title: 'Datei senden'}));
window.qev.listen('qev://drag-drop', (e) => {
  const paths = e && e.payload && Array.isArray(e.payload.paths) ? e.payload.paths.filter((p) => typeof p === 'string') : [];
  if (paths.length) command('send_files', {paths});
});

// The share picker: opened by "Teilen", confirmed first when the curtain is
// off, then the sources with their thumbnails; a click starts the share.
let picker = null;       // {confirmed, listed} while the picker is open
const THUMB_SIDE = 4096;

function renderPicker(s) {
  const picking = !!(s.share && s.share.state === 'picking');
  if (!picking) {
    picker = null;
    $('picker').hidden = true;
    $('sources').replaceChildren();
  } else {
    if (!picker) picker = {confirmed: false, listed: false};
    const ask = !(s.curtain && s.curtain.enabled === true) && !picker.confirmed;
    $('picker').hidden = false;
    $('curtain-ask').hidden = !ask;
    if (!ask && !picker.listed) {
      picker.listed = true;
      listSources(picker);
    }
  }
  const state = s.share && s.share.state;
  const own = state === 'sharing' || state === 'starting';
  $('share').textContent = own ? 'Teilen beenden' : 'Teilen';
  $('share').hidden = state === 'picking';
}

async function listSources(mine) {
  let list;
  try {
    list = await window.qev.invoke('list_share_sources', {expectedCall: myId()});
  } catch (error) {
    if (picker === mine) problem(error);
    return;
  }
  if (picker !== mine || !Array.isArray(list)) return;
  const shown = list.filter((src) => src && typeof src.id === 'string').slice(0, 64);
  const canvases = shown.map(() => el('canvas'));
  $('sources').replaceChildren(...shown.map((src, i) => {
    const b = button('', () => command('pick_source', {surface: String(src.surface), sourceId: src.id, expectedCall: myId()}));
    b.dataset.id = src.id;
    b.append(canvases[i], el('span', src.title || (src.surface === 'monitor' ? 'Bildschirm' : 'Fenster')));
    if (src.appName) b.append(el('span', src.appName, 'state'));
    return b;
  }).map((b) => { const li = el('li'); li.append(b); return li; }));
  for (let i = 0; i < shown.length && picker === mine; i++) await thumbnail(mine, shown[i].id, canvases[i]);
}

// A thumbnail: width and height (4 bytes each, little-endian), then RGBA rows.
async function thumbnail(mine, sourceId, canvas) {
  let buffer;
  try {
    buffer = await window.qev.invoke('share_source_thumbnail', {sourceId, expectedCall: myId()});
  } catch (error) {
    return;  // the entry stays without a picture
  }
  if (picker !== mine || !(buffer instanceof ArrayBuffer) || buffer.byteLength < 8) return;
  const head = new DataView(buffer, 0, 8);
  const width = head.getUint32(0, true);
  const height = head.getUint32(4, true);
  if (!width || !height || width > THUMB_SIDE || height > THUMB_SIDE || buffer.byteLength < 8 + width * height * 4) return;
  canvas.width = width;
  canvas.height = height;
  canvas.getContext('2d').putImageData(new ImageData(new Uint8ClampedArray(buffer, 8, width * height * 4), width, height), 0, 0);
}

$('share').addEventListener('click', () => {
  const state = snapshot && snapshot.share && snapshot.share.state;
  control(state === 'sharing' || state === 'starting' ? 'stopShare' : 'startShare');
});
$('curtain-yes').addEventListener('click', () => {
  const mine = picker;
  window.qev.invoke('confirm_share_without_curtain', {expectedCall: myId()}).then(() => {
    problem(null);
    if (mine && picker === mine) {
      mine.confirmed = true;
      if (snapshot) renderPicker(snapshot);
    }
  }, problem);
});
$('picker-close').addEventListener('click', () => control('dismissSharePicker'));

// Becoming contacts with another participant: a click on the name shows,
// below the bar, the step the roster's flags leave open; "add" runs whatever
// is still missing (answering their request, sending the own card, asking
// for their door link, saving it). A second click on the name closes it.
let contactPeer = null;  // the participant whose row shows
let contactBusy = false;

function chooseContactPeer(id) {
  contactPeer = contactPeer === id ? null : id;
  contactError(null);
  if (snapshot) render(Object.assign({}, snapshot));
}

function contactError(error) {
  $('contact-problem').hidden = !error;
  $('contact-problem').textContent = error ? String(error) : '';
}

function contactStepOf(p) {
  if (!p || p.state !== 'connected') return null;
  if (p.doorChallengePending) return {text: 'Kontaktanfrage annehmen', waiting: false};
  if (p.contactAvailable) return {text: 'Als Kontakt speichern', waiting: false};
  if (p.doorOfferPending) return {text: 'Kontaktanfrage gesendet …', waiting: true};
  if (p.doorOfferRequestable) return {text: 'Als Kontakt hinzufügen', waiting: false};
  return null;
}

function renderContactRow(s, policy) {
  const popover = (s.share && s.share.surfacePolicy && s.share.surfacePolicy.popover) || 'allowed';
  const people = Array.isArray(s.roster) ? s.roster : [];
  const p = people.find((r) => r && r.id === contactPeer && r.id !== myId());
  if (!p || policy !== 'full' || !s.join || s.join.state !== 'inCall') contactPeer = null;
  const shown = !!contactPeer && popover === 'allowed';
  $('contact-row').hidden = !shown;
  if (!shown) return;
  const step = contactStepOf(p);
  $('contact-name').textContent = String(p.name);
  $('contact-name').title = String(p.name);
  $('contact-action').hidden = !step;
  $('contact-action').textContent = step ? step.text : '';
  $('contact-action').disabled = !step || step.waiting || contactBusy;
  $('contact-none').hidden = !!step;
}

$('contact-action').addEventListener('click', async () => {
  const peer = contactPeer;
  if (!peer || contactBusy) return;
  contactBusy = true;
  $('contact-action').disabled = true;
  try {
    await invoke('pill_contact', {peer, action: 'add'});
    contactError(null);
  } catch (error) {
    contactError(error);
  } finally {
    contactBusy = false;
    if (snapshot) renderContactRow(snapshot, surface);
  }
});

// The share window: brought to the front for the own share (which does not
// open it by itself) and for a viewed share whose window was closed.
let shareWindowBusy = false;

function renderShareWindow(s) {
  const share = s.share || {};
  const policy = share.surfacePolicy || {};
  const running = !!s.join && s.join.state === 'inCall' && typeof share.sharer === 'string' &&
    (share.state === 'sharing' || share.state === 'viewing');
  $('share-window').hidden = !running || policy.hud === 'denied';
  $('share-window').disabled = shareWindowBusy;
}

$('share-window').addEventListener('click', async () => {
  if (shareWindowBusy) return;
  shareWindowBusy = true;
  $('share-window').disabled = true;
  try {
    await window.qev.invoke('open_share_window');
    problem(null);
  } catch (error) {
    problem(error);
  } finally {
    shareWindowBusy = false;
    $('share-window').disabled = false;
  }
});

// The camera of the call, chosen among the machine's cameras (offered only
// where there is one); "" is the system's default camera.
let cameraBusy = false;

function renderCameraChoice(s) {
  const cameras = s.devices && Array.isArray(s.devices.cameras) ? s.devices.cameras : [];
  const choice = $('camera-choice');
  choice.hidden = cameras.length === 0;
  choice.disabled = cameraBusy;
  if (!cameras.length) return;
  const chosen = (s.settings && s.settings.devices && s.settings.devices.camera) || '';
  window.QevFrames.fillCameras(choice, cameras, chosen);
}

$('camera-choice').addEventListener('change', async (e) => {
  const id = e.target.value || null;
  cameraBusy = true;
  e.target.disabled = true;
  try {
    await invoke('pill_select_camera', {id});
    problem(null);
  } catch (error) {
    problem(error);
  } finally {
    cameraBusy = false;
    e.target.disabled = false;
  }
});

// Video: a tile for the own camera's preview and for each other participant
// whose camera is on, pulling its pictures through a frame subscription of
// this window; only on the full surface. A tile shows once its first picture
// came and hides while its source is off, so nothing shows while nobody sends
// video.
const LABEL = 'pill';
const TILE = {width: 96, height: 72};  // CSS pixels, as .tile in pill.css
const TILE_FPS = 15;
const TILE_IDLE_PAUSE_MS = 1000;  // a camera that is off is looked at once a second
// A refused subscription is asked for again while its tile stays, ever less often.
const TILE_RETRY_FIRST_MS = 250;
const TILE_RETRY_MOST_MS = 8000;
// key -> {key, role, el, canvas, caption, sub, size, shown, picture, retry, retryMs, refused}
const tiles = new Map();
let subscribeAsks = 0;

function wantedTiles(s, policy) {
  const out = new Map();
  if (policy !== 'full' || !s.join || s.join.state !== 'inCall') return out;
  const me = s.me || {};
  if (s.media && typeof s.media.cameraMode === 'string' && s.media.cameraMode !== 'off') {
    out.set('self', {role: {kind: 'camera'}, name: me.name});
  }
  for (const p of Array.isArray(s.roster) ? s.roster : []) {
    if (!p || typeof p.id !== 'string' || p.id === me.id || p.camera !== true) continue;
    out.set('peer ' + p.id, {role: {kind: 'camera', peerId: p.id}, name: p.name});
  }
  return out;
}

const tileLive = (t) => tiles.get(t.key) === t;
const unsubscribe = (id) => window.qev.invoke('frame_unsubscribe', {subscription: id}).catch(() => {});

function syncTiles(s, policy) {
  const want = wantedTiles(s, policy);
  for (const [key, t] of tiles) {
    if (want.has(key)) continue;
    tiles.delete(key);
    clearTimeout(t.retry);
    if (t.sub !== null) unsubscribe(t.sub);
    t.sub = null;
    t.el.remove();
  }
  const order = [];
  for (const [key, w] of want) {
    const t = tiles.get(key) || addTile(key, w.role);
    t.caption.textContent = w.name === undefined || w.name === null ? '' : String(w.name);
    t.caption.title = t.caption.textContent;
    order.push(t.el);
  }
  const box = $('tiles');
  if (box.children.length !== order.length || order.some((e, i) => box.children[i] !== e)) box.replaceChildren(...order);
}

function addTile(key, role) {
  const t = {key, role, el: el('figure', undefined, 'tile'), canvas: el('canvas'), caption: el('figcaption'),
    sub: null, size: null, shown: false, picture: null, retry: null, retryMs: 0, refused: null};
  t.el.hidden = true;
  t.el.dataset.key = key;
  t.el.append(t.canvas, t.caption);
  tiles.set(key, t);
  subscribeTile(t);
  return t;
}

async function subscribeTile(t) {
  const size = window.QevFrames.deviceSize(TILE.width, TILE.height);
  let made;
  try {
    ++subscribeAsks;
    made = await window.qev.invoke('frame_subscribe', {windowLabel: LABEL, role: t.role, size, fps: TILE_FPS});
  } catch (error) {
    if (!tileLive(t)) return;
    // A refusal can pass (too many pictures open at once): shown once, asked again.
    if (t.refused === null) problem(error);
    t.refused = String(error);
    t.retryMs = Math.min(t.retryMs ? t.retryMs * 2 : TILE_RETRY_FIRST_MS, TILE_RETRY_MOST_MS);
    t.retry = setTimeout(() => {
      t.retry = null;
      if (tileLive(t)) subscribeTile(t);
    }, t.retryMs);
    return;
  }
  if (!tileLive(t)) {
    unsubscribe(made.id);
    return;
  }
  if (t.refused !== null && $('problem').textContent === t.refused) problem(null);
  t.refused = null;
  t.retryMs = 0;
  const id = made.id;
  t.sub = id;
  t.size = size;
  window.QevFrames.pull(id, () => tileLive(t) && t.sub === id, {
    frame: (picture) => showTile(t, picture),
    idle: () => blankTile(t),
    idlePause: TILE_IDLE_PAUSE_MS,
    gone: () => {
      t.sub = null;
      blankTile(t);
    },
  });
}

function showTile(t, picture) {
  if (t.canvas.width !== picture.width || t.canvas.height !== picture.height) {
    t.canvas.width = picture.width;
    t.canvas.height = picture.height;
  }
  t.canvas.getContext('2d').putImageData(new ImageData(picture.rgba, picture.width, picture.height), 0, 0);
  t.picture = picture;
  if (t.shown) return;
  t.shown = true;
  t.el.hidden = false;
  layout();
}

function blankTile(t) {
  t.picture = null;
  if (!t.shown) return;
  t.shown = false;
  t.el.hidden = true;
  t.canvas.width = t.canvas.width;  // cleared
  layout();
}

// A new device pixel ratio asks for pictures of the new size.
function resizeTiles() {
  const size = window.QevFrames.deviceSize(TILE.width, TILE.height);
  for (const t of tiles.values()) {
    if (t.sub === null || (t.size.width === size.width && t.size.height === size.height)) continue;
    t.size = size;
    window.qev.invoke('frame_resize', {subscription: t.sub, size}).catch(() => {});
  }
}

let trayShown = false;

// The bar grows into a rounded box while the tiles or the tray show.
function layout() {
  const video = [...tiles.values()].some((t) => t.shown);
  $('tiles').hidden = !video;
  const below = ['problem', 'reaction-picker', 'reaction-strip', 'glimt'].some((id) => !$(id).hidden);
  $('pill').classList.toggle('tall', trayShown || video || below);
  report();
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
    li.title = li.textContent;
    li.dataset.id = String(p.id);
    li.classList.toggle('muted', !!p.muted);
    li.classList.toggle('speaking', !!p.speaking);
    li.classList.toggle('chosen', p.id === contactPeer);
    li.addEventListener('click', () => chooseContactPeer(p.id));
    return li;
  }));
  $('mute').textContent = me.muted ? 'Stumm aus' : 'Stumm';
  $('mute').setAttribute('aria-pressed', me.muted ? 'true' : 'false');
  const cameraOn = s.media && s.media.cameraMode && s.media.cameraMode !== 'off';
  // No camera on this machine: the control says so and cannot be switched on.
  const noCamera = !!s.devices && Array.isArray(s.devices.cameras) && !s.devices.cameras.length;
  $('camera').disabled = noCamera;
  $('camera').textContent = noCamera ? 'Keine Kamera gefunden.' : cameraOn ? 'Kamera aus' : 'Kamera an';
  $('camera').setAttribute('aria-pressed', cameraOn && !noCamera ? 'true' : 'false');
  renderCameraChoice(s);
  renderShareWindow(s);
  renderContactRow(s, policy);
  renderChat(s);
  renderReactions(s, policy === 'full');
  renderRecording(s);
  renderTransfers(s);
  renderPicker(s);
  const tray = !$('chatbox').hidden || !$('consent').hidden || !$('picker').hidden || !$('contact-row').hidden ||
    $('recordings').childElementCount > 0 || $('transfers').childElementCount > 0;
  $('tray').hidden = !tray;
  trayShown = tray;
  // Focused before the window has grown to the open tray: the focus must not
  // scroll the page up, which would cut the box's top edge off for good.
  if (chatOpened && !$('chatbox').hidden && policy === 'full') $('chat-input').focus({preventScroll: true});
  chatOpened = false;
  syncTiles(s, policy);
  $('pill').hidden = policy !== 'full';
  $('chip').hidden = policy !== 'chip';
  if (policy !== surface) {
    surface = policy;
    measured = null;
  }
  if (first) stage('mounted');
  layout();
}

// Size first, then ready, for the surface laid out; again when either changes.
// One report at a time, so the last size is also the last hit area.
let reporting = Promise.resolve();
function report() {
  reporting = reporting.then(reportNow).catch(() => {});
  return reporting;
}

async function reportNow() {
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
      // A bar is a capsule; with tiles above or the tray below it the corners are rounded less.
      const capsule = !shown.classList.contains('tall');
      const radius = capsule ? Math.min(height, width) / 2 : Math.min(16, Math.min(height, width) / 2);
      await invoke('pill_report_hit_area', {rects: [{x: 0, y: 0, width, height, radius, capsule}]});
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
  if (e.button !== 0 || e.target.closest('button, select, #tray, #glimt, #people li')) return;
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
  if (!e.target.closest('button, #tray')) window.qev.invoke('pill_reset_position').catch(problem);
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
// The window is as large as the page, which thus never scrolls; a focus that
// lands in a tray the window has not yet grown to (Tab) would scroll it.
window.addEventListener('scroll', () => {
  if (window.scrollX || window.scrollY) window.scrollTo(0, 0);
});
// Another scale may round the page to other whole pixels: measure and report again.
window.addEventListener('qev-pill-scale-changed', () => {
  measured = null;
  report();
});

stage('started');
window.qev.listen('qev://snapshot', (e) => render(e.payload));
window.qev.invoke('get_snapshot').then(render, () => stage('start_error'));
new ResizeObserver(() => {
  resizeTiles();
  report();
}).observe(document.body);

// For checks from outside: the tiles in their order, with a pixel of the last picture.
window.qevPill = {
  tiles: () => [...$('tiles').children].map((e) => {
    const t = tiles.get(e.dataset.key);
    const p = t && t.picture;
    const centre = p ? ((p.height >> 1) * p.width + (p.width >> 1)) * 4 : 0;
    return {
      key: e.dataset.key,
      name: t ? t.caption.textContent : '',
      shown: !!t && t.shown && !e.hidden,
      subscription: t ? t.sub : null,
      size: p ? [p.width, p.height] : null,
      centre: p ? [p.rgba[centre], p.rgba[centre + 1], p.rgba[centre + 2]] : null,
    };
  }),
  // The subscriptions the tiles asked for so far, made or refused.
  asks: () => subscribeAsks,
  pixel(key, fx, fy) {
    const t = tiles.get(key);
    const p = t && t.picture;
    if (!p) return null;
    const x = Math.min(p.width - 1, Math.floor(fx * p.width));
    const y = Math.min(p.height - 1, Math.floor(fy * p.height));
    const i = (y * p.width + x) * 4;
    return [p.rgba[i], p.rgba[i + 1], p.rgba[i + 2]];
  },
};
