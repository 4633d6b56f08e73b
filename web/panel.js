// The panel: the state of the newest snapshot, joining by a pasted code or
// link, the door with its missed knocks, contacts and their chats, and the
// window error entries. Every text from outside goes in as text, never as
// markup.
'use strict';

const $ = (id) => document.getElementById(id);
let revision = 0;
let latest = null;  // the snapshot shown
let joinError = null;  // the answer of our own last join attempt

function text(id, value) {
  $(id).textContent = value == null ? '' : String(value);
}

function fillList(id, items, line) {
  const list = $(id);
  list.replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    li.textContent = line(item);
    return li;
  }));
}

const callStates = {idle: 'Bereit', joining: 'Verbinde mit dem Raum …', inCall: 'Im Gespräch'};

function show(snapshot) {
  // Events may overtake a reply: only a newer snapshot replaces the shown one.
  if (!snapshot || typeof snapshot.revision !== 'number' || snapshot.revision < revision) return;
  revision = snapshot.revision;
  latest = snapshot;
  text('version', snapshot.appVersion);
  const join = snapshot.join || {};
  text('status', callStates[join.state] || join.state);
  const inCall = join.state === 'inCall' || join.state === 'joining';
  $('call').hidden = !inCall;
  $('join').hidden = inCall;
  $('start').hidden = inCall;
  text('room', join.code ? 'Raum ' + join.code : '');
  const error = join.error || joinError;
  $('join-error').hidden = !error;
  text('join-error', error);

  showDoorChallenge(join);
  showDoor(snapshot.door || {});
  showContacts(snapshot, inCall);
  showChats(snapshot.contactChats || {}, inCall);
  fillList('errors', Array.isArray(snapshot.errors) ? snapshot.errors : [], (e) => e.text);
  const profile = (snapshot.settings && snapshot.settings.profile && snapshot.settings.profile.ovidra) || {};
  ovidraWanted = !profile.onboardingDeferred && (profile.identity == null || profile.contactIdentityHandle == null);
  showOvidra();
  reportSize();
}

function button(label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

// A contact's chat text without the bidi controls that would reorder it on
// screen; its element isolates it too.
const BIDI_CONTROLS = /[\u200E\u200F\u202A-\u202E\u2066-\u2069]/g;

function span(value, className) {
  const el = document.createElement('span');
  el.textContent = value == null ? '' : String(value);
  if (className) el.className = className;
  return el;
}

function clock(ms) {
  if (typeof ms !== 'number' || !isFinite(ms) || ms <= 0) return '';
  return new Date(ms).toLocaleTimeString('de-DE', {hour: '2-digit', minute: '2-digit'});
}

// A visitor left waiting in someone's personal room may be asked to offer a
// call-back: the answer opens the own door and sends its room there.
function showDoorChallenge(join) {
  const asked = !!join.doorChallengePending || !!join.doorChallengeFailed;
  $('door-challenge').hidden = !(join.state === 'inCall' && asked);
  const responding = !!join.doorChallengeResponding;
  text('door-challenge-text', join.doorChallengeFailed && !join.doorChallengePending
      ? 'Die Rückrufanfrage ist abgelaufen.'
      : responding ? 'Der Rückruf wird angeboten …'
                   : 'Niemand hat geöffnet. Du wirst gebeten, einen Rückruf anzubieten.');
  $('door-challenge-answer').hidden = !join.doorChallengePending;
  $('door-challenge-answer').disabled = responding;
}

const doorStates = {
  connecting: 'Die Tür verbindet …',
  listening: 'Die Tür ist offen.',
  paused: 'Die Tür ist während des Gesprächs pausiert.',
  offline: 'Die Tür ist offline.',
};

// Missed knocks: ask the visitor for a call-back, call back once the visitor
// offered a room, or drop the entry.
function missedKnock(k) {
  const li = document.createElement('li');
  const when = clock(k.receivedAt);
  const line = span('Verpasst: ' + k.name + (when ? ' (' + when + ')' : ''), 'what');
  const actions = document.createElement('span');
  actions.className = 'actions';
  const status = k.callbackStatus;
  if (status === 'available') {
    actions.append(button('Zurückrufen', () => act('call_back_missed_knock', {knockId: k.id}, 'door-error')));
  } else if (status === 'pending') {
    actions.append(span('Rückruf angefragt …', 'muted'));
  } else {
    if (status === 'unavailable') actions.append(span('Nicht erreichbar', 'muted'));
    actions.append(button('Rückruf anfragen', () => act('request_missed_callback', {knockId: k.id}, 'door-error')));
  }
  actions.append(button('Entfernen', () => act('clear_missed_knock', {id: k.id}, 'door-error')));
  li.append(line, actions);
  return li;
}

// The knock ringing at the door, answered here as in the knock window; both
// buttons wait for the answer.
let knockBusy = false;

function showKnock(incoming) {
  const place = $('door-incoming');
  if (!incoming) {
    place.replaceChildren();
    return;
  }
  const id = String(incoming.id);
  if (place.dataset.id === id && place.childElementCount) {
    for (const b of place.querySelectorAll('button')) b.disabled = knockBusy;
    return;
  }
  place.dataset.id = id;
  const answer = (name) => async () => {
    if (knockBusy) return;
    knockBusy = true;
    for (const b of place.querySelectorAll('button')) b.disabled = true;
    await act(name, {id}, 'door-error');
    knockBusy = false;
    for (const b of place.querySelectorAll('button')) b.disabled = false;
  };
  place.replaceChildren(span(incoming.name + ' klopft an', 'what'),
    button('Annehmen', answer('accept_knock')), button('Ablehnen', answer('dismiss_knock')));
}

function showDoor(door) {
  const missed = Array.isArray(door.missed) ? door.missed : [];
  $('door').hidden = !door.enabled && !door.incoming && missed.length === 0 && !door.error;
  text('door-state', door.enabled ? doorStates[door.state] || '' : '');
  showKnock(door.incoming);
  $('door-retry-row').hidden = !door.error && door.state !== 'offline';
  text('door-problem', door.error);
  $('dnd').checked = !!door.doNotDisturb;
  $('door-missed').replaceChildren(...missed.map(missedKnock));
}

// The contacts with their chats; removing asks once more on the same button.
let removing = null;  // the id of the contact whose removal waits for a second click

function contactItem(c) {
  const li = document.createElement('li');
  const line = span(c.name + (c.status ? ' – ' + (contactStates[c.status] || c.status) : ''), 'what');
  if (c.unread > 0) line.append(span(' ' + c.unread + ' neu', 'badge'));
  const actions = document.createElement('span');
  actions.className = 'actions';
  actions.append(button('Anrufen', () => act('join_contact', {id: c.id})),
                 button('Chat', () => openChat(c.id, 'contacts-error')));
  if (c.unread > 0)
    actions.append(button('Gelesen', () => act('mark_contact_chat_read', {key: c.id}, 'contacts-error')));
  const confirm = removing === c.id;
  actions.append(button(confirm ? 'Wirklich entfernen' : 'Entfernen', async () => {
    if (removing !== c.id) {
      removing = c.id;
      rerender();
      return;
    }
    removing = null;
    await act('remove_contact', {id: c.id}, 'contacts-error');
    rerender();
  }));
  li.append(line, actions);
  return li;
}

function rerender() {
  if (!latest) return;
  const state = latest.join && latest.join.state;
  showContacts(latest, state === 'inCall' || state === 'joining');
  reportSize();
}

const contactStates = {available: 'verfügbar', dnd: 'nicht stören', busy: 'im Gespräch', away: 'abwesend'};

function showContacts(snapshot, inCall) {
  const contacts = (snapshot.contacts && snapshot.contacts.items) || [];
  $('contacts').hidden = inCall;
  $('contacts-problem').hidden = !(snapshot.contacts && snapshot.contacts.error);
  text('contacts-problem', snapshot.contacts && snapshot.contacts.error);
  if (removing !== null && !contacts.some((c) => c.id === removing)) removing = null;
  $('contact-list').replaceChildren(...contacts.map(contactItem));
  const name = $('own-name-input');
  const profile = (snapshot.settings && snapshot.settings.profile) || {};
  if (document.activeElement !== name) name.value = profile.displayName || '';
}

// Conversations that are no stored contact's (people at the door, or a
// contact removed since) are listed on their own; the open one shows whole.
let openKey = null;
let marked = {key: null, unread: 0};  // the open chat's unread count last marked read

function showChats(chats, inCall) {
  const conversations = Array.isArray(chats.conversations) ? chats.conversations : [];
  const contactIds = new Set(((latest && latest.contacts && latest.contacts.items) || []).map((c) => c.id));
  const others = conversations.filter((c) => c.contactId == null || !contactIds.has(c.contactId));
  $('chats').hidden = inCall || others.length === 0;
  $('chats-problem').hidden = !chats.error;
  text('chats-problem', chats.error);
  $('chat-list').replaceChildren(...others.map((c) => {
    const li = document.createElement('li');
    const line = span(c.name, 'what');
    if (c.unverified) line.append(span(' (nicht bestätigt)', 'muted'));
    if (c.unread > 0) line.append(span(' ' + c.unread + ' neu', 'badge'));
    if (c.lastText != null) line.append(span(c.lastText, 'last'));
    const actions = document.createElement('span');
    actions.className = 'actions';
    actions.append(button('Öffnen', () => openChat(c.key, 'chats-error')));
    if (c.unread > 0)
      actions.append(button('Gelesen', () => act('mark_contact_chat_read', {key: c.key}, 'chats-error')));
    li.append(line, actions);
    return li;
  }));

  const open = conversations.find((c) => c.open) || null;
  const changed = (open && open.key) !== openKey;
  openKey = open ? open.key : null;
  $('panel').classList.toggle('chatting', !!open);
  $('chat').hidden = !open;
  if (!open) return;
  if (changed) chatError(null);
  $('chat-problem').hidden = !chats.error;
  text('chat-problem', chats.error);
  text('chat-name', open.name);
  text('chat-state', sessionStates[open.sessionState] || '');
  $('chat-unverified').hidden = !open.unverified;
  $('chat-save').hidden = !open.canSave;
  showEntries(Array.isArray(open.entries) ? open.entries : [], changed);
  // Messages that came into the open chat are read: once per new count.
  if (open.unread > 0 && (marked.key !== open.key || open.unread > marked.unread)) {
    marked = {key: open.key, unread: open.unread};
    act('mark_contact_chat_read', {key: open.key}, 'chat-error');
  } else if (!(open.unread > 0)) {
    marked = {key: open.key, unread: 0};
  }
}

const sessionStates = {idle: 'Nicht verbunden', connecting: 'Verbinde …', connected: 'Verbunden'};
const entryStates = {pending: 'Wird gesendet …', sent: 'Gesendet', failed: 'Nicht gesendet'};
const transferStates = {
  offered: 'Angeboten',
  accepted: 'Angenommen',
  transferring: 'Wird übertragen …',
  done: 'Übertragen',
  declined: 'Abgelehnt',
  cancelled: 'Abgebrochen',
  expired: 'Abgelaufen',
  stalled: 'Stockt',
  failed: 'Fehlgeschlagen',
};

function size(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let value = typeof bytes === 'number' && bytes > 0 ? bytes : 0;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return value.toLocaleString('de-DE', {maximumFractionDigits: unit === 0 ? 0 : 1}) + ' ' + units[unit];
}

// A file entry with the answers its transfer allows: an offer to us is
// accepted or declined, a running one (either way) can be cancelled.
const GOFA_NAME = /\.gofa$/i;
const GOFA_STATES = ['offered', 'accepted', 'transferring', 'done'];
const gofaBusy = new Set();      // transfers whose opening in Gofa has not answered yet
const gofaErrors = new Map();    // tid -> the last refusal

function fileLine(entry, li) {
  const f = entry.file;
  const gofa = entry.dir === 'in' && GOFA_NAME.test(String(f.name));
  if (gofa) li.append(span('gofa-Meeting', 'muted'), span(' ', ''));
  li.append(span(gofa ? String(f.name).replace(GOFA_NAME, '') : f.name, 'file'),
    span(' (' + size(f.size) + ')', 'muted'));
  if (f.transfer != null) li.append(span(transferStates[f.transfer] || f.transfer, 'transfer'));
  if (f.tid == null) return;
  const answer = (name) => () => act(name, {tid: f.tid}, 'chat-error');
  const actions = document.createElement('span');
  actions.className = 'actions';
  if (entry.dir === 'in' && f.transfer === 'offered')
    actions.append(button('Annehmen', answer('accept_file')), button('Ablehnen', answer('decline_file')));
  else if (f.transfer === 'offered' || f.transfer === 'accepted' || f.transfer === 'transferring' ||
           f.transfer === 'stalled')
    actions.append(button('Abbrechen', answer('cancel_file')));
  // A received Gofa meeting opens in Gofa (accepted first when needed); a stored chat's entry has no transfer.
  if (gofa && GOFA_STATES.includes(f.transfer)) {
    const tid = String(f.tid);
    const open = button('In gofa öffnen', async () => {
      if (gofaBusy.has(tid)) return;
      gofaBusy.add(tid);
      gofaErrors.delete(tid);
      open.disabled = true;
      try {
        await window.qev.invoke('open_in_gofa', {tid});
      } catch (error) {
        gofaErrors.set(tid, String(error));
      }
      gofaBusy.delete(tid);
      // The entry may have been drawn anew meanwhile: the one shown now gets the answer.
      for (const b of document.querySelectorAll('#chat-entries button[data-gofa]'))
        if (b.dataset.gofa === tid) {
          b.disabled = false;
          const line = b.closest('li');
          const old = line.querySelector('.gofa-error');
          if (old) old.remove();
          if (gofaErrors.has(tid)) line.append(span(gofaErrors.get(tid), 'error gofa-error'));
        }
      reportSize();
    });
    open.dataset.gofa = tid;
    open.disabled = gofaBusy.has(tid);
    actions.append(open);
  }
  if (actions.childElementCount > 0) li.append(actions);
  if (gofa && f.tid != null && gofaErrors.has(String(f.tid)))
    li.append(span(gofaErrors.get(String(f.tid)), 'error gofa-error'));
}

function showEntries(entries, fresh) {
  const list = $('chat-entries');
  const atEnd = list.scrollHeight - list.scrollTop - list.clientHeight < 8;
  list.replaceChildren(...entries.map((e) => {
    const li = document.createElement('li');
    li.className = e.dir === 'out' ? 'out' : 'in';
    li.append(span(clock(e.at), 'time'));
    if (e.file) fileLine(e, li);
    else
      li.append(span(String(e.text == null ? '' : e.text).replace(BIDI_CONTROLS, ''), 'text'));
    if (e.dir === 'out' && entryStates[e.state]) li.append(span(entryStates[e.state], 'state'));
    return li;
  }));
  if (fresh || atEnd) list.scrollTop = list.scrollHeight;
}

function chatError(error) {
  $('chat-error').hidden = error == null;
  text('chat-error', error);
}

async function openChat(key, errorId) {
  if (await act('open_contact_chat', {key}, errorId)) $('chat-input').focus();
}

async function sendChat(event) {
  event.preventDefault();
  const input = $('chat-input');
  if (!openKey || !input.value.trim()) return;
  $('chat-send-button').disabled = true;
  const sent = await act('send_contact_chat', {key: openKey, text: input.value}, 'chat-error');
  $('chat-send-button').disabled = false;
  if (sent) input.value = '';
}

// Each dropped path is offered on its own (the shell allowed every one for
// a single send), all of them even when one is refused; the first refusal
// stays shown.
async function dropFiles(paths) {
  if (!Array.isArray(paths) || paths.length === 0) return;
  if (!openKey) {
    $('action-error').hidden = false;
    text('action-error', 'Öffne einen Chat, um Dateien zu senden.');
    reportSize();
    return;
  }
  const key = openKey;
  let refused = null;
  for (const path of paths) {
    if (typeof path !== 'string') continue;
    try {
      await window.qev.invoke('offer_contact_file', {key, path});
    } catch (e) {
      if (refused === null) refused = String(e);
    }
  }
  chatError(refused);
  reportSize();
}

// The Ovidra onboarding: offered while no profile is saved and the user has
// not put it off; a capture runs with this window's consent, and its ready
// phase's identity is saved for the call it belongs to.
let ovidraWanted = false;
let capture = null;  // {token, requestId, sessionId, callId} while one runs
const phaseTexts = {
  preparing: 'Die Aufnahme wird vorbereitet …',
  listening: 'Ich höre zu …',
  retry: 'Das war zu leise oder zu kurz. Bitte versuche es noch einmal.',
  failed: 'Die Aufnahme ist fehlgeschlagen.',
  ready: 'Die Klangsignatur wird gespeichert …',
};

function showOvidra() {
  $('ovidra').hidden = !ovidraWanted && !capture;
  if (!capture) {
    $('ovidra-preview').hidden = true;
    $('ovidra-preview-note').hidden = true;
  }
  $('ovidra-start').hidden = !!capture;
  $('ovidra-later').hidden = !!capture;
  $('ovidra-cancel').hidden = !capture;
}

function ovidraError(error) {
  $('ovidra-error').hidden = error == null;
  text('ovidra-error', error);
  reportSize();
}

function showPhase(phase) {
  let line = phaseTexts[phase.phase] || '';
  if (phase.phase === 'listening' && typeof phase.progress === 'number') {
    line += ' ' + Math.round(Math.min(Math.max(phase.progress, 0), 1) * 100) + ' %';
  }
  text('ovidra-phase', line);
  reportSize();
}

// A version 4 UUID from the page's random source.
function randomUuid() {
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const hex = Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
  return hex.slice(0, 8) + '-' + hex.slice(8, 12) + '-' + hex.slice(12, 16) + '-' +
      hex.slice(16, 20) + '-' + hex.slice(20);
}

// The camera's picture while the capture runs, pulled one at a time; a
// camera that cannot be had leaves its refusal in place of the picture.
const PREVIEW = {width: 96, height: 72, fps: 5};  // each picture comes as JSON numbers: kept small
const PREVIEW_IDLE_MS = 200;
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

function previewNote(note) {
  $('ovidra-preview-note').hidden = note == null;
  text('ovidra-preview-note', note);
  reportSize();
}

async function preview(own) {
  const canvas = $('ovidra-preview');
  previewNote(null);
  try {
    await window.qev.invoke('ovidra_preview_subscribe',
                            {sessionId: own.sessionId, size: {width: PREVIEW.width, height: PREVIEW.height},
                             fps: PREVIEW.fps, ownerToken: own.token});
    while (capture === own) {
      const next = await window.qev.invoke('ovidra_preview_next', {sessionId: own.sessionId, ownerToken: own.token});
      if (capture !== own) break;
      if (next && next.status === 'frame' && next.width > 0 && next.height > 0 &&
          next.width <= 640 && next.height <= 640 && Array.isArray(next.rgba) &&
          next.rgba.length === next.width * next.height * 4) {
        if (canvas.width !== next.width || canvas.height !== next.height) {
          canvas.width = next.width;
          canvas.height = next.height;
        }
        canvas.getContext('2d').putImageData(
            new ImageData(Uint8ClampedArray.from(next.rgba), next.width, next.height), 0, 0);
        if (canvas.hidden) {
          canvas.hidden = false;
          reportSize();
        }
      } else {
        const wait = next && next.status === 'pending' && Number(next.retry_after_ms) > 0 ?
          Math.min(Number(next.retry_after_ms), 1000) : PREVIEW_IDLE_MS;
        await pause(wait);
      }
    }
  } catch (error) {
    if (capture === own) previewNote(String(error));
  }
  if (capture !== own) {
    canvas.hidden = true;
    canvas.width = canvas.width;  // cleared
    previewNote(null);
  }
}

async function startOvidra() {
  ovidraError(null);
  const own = {requestId: randomUuid()};
  let failure = null;
  capture = own;
  showOvidra();
  text('ovidra-phase', phaseTexts.preparing);
  try {
    own.token = await window.qev.invoke('ovidra_consent');
    if (capture !== own) return;
    const session = await window.qev.invoke('ovidra_capture_start',
                                             {ownerToken: own.token, requestId: own.requestId});
    own.sessionId = session.sessionId;
    own.callId = session.callId == null ? null : session.callId;
    if (capture === own) preview(own);
    if (capture !== own) {
      // Cancelled while it started: ended now that it has a request to end.
      window.qev.invoke('ovidra_capture_cancel', {ownerToken: own.token, requestId: own.requestId})
          .catch(() => {});
      return;
    }
    for (;;) {
      if (capture !== own) return;  // cancelled or hidden meanwhile
      const phase = await window.qev.invoke('ovidra_capture_next_phase',
                                            {sessionId: own.sessionId, ownerToken: own.token});
      if (capture !== own) return;
      if (phase == null) throw 'Die Ovidra-Aufnahme wurde beendet.';
      showPhase(phase);
      if (phase.phase === 'ready') {
        await window.qev.invoke('save_ovidra_profile',
                                {identity: phase.identity, expectedCallId: own.callId});
        text('ovidra-phase', 'Deine Klangsignatur ist gespeichert.');
      }
      if (phase.phase === 'ready' || phase.phase === 'retry' || phase.phase === 'failed') break;
    }
  } catch (error) {
    if (capture !== own) return;  // the end of a cancelled capture is no error
    failure = String(error);
  }
  // A finished capture keeps the microphone (and a call's media) until it is
  // ended; the next capture could not start either.
  if (own.sessionId != null) {
    try {
      await window.qev.invoke('ovidra_capture_cancel', {ownerToken: own.token, requestId: own.requestId});
    } catch (_) {
      // Already ended with its window's lifetime.
    }
  }
  if (capture !== own) return;
  if (failure != null) ovidraError(failure);
  capture = null;
  showOvidra();
  reportSize();
}

async function cancelOvidra() {
  const own = capture;
  if (!own) return;
  capture = null;
  showOvidra();
  text('ovidra-phase', '');
  if (own.token == null) return;  // not started yet: its start sees the cancel
  try {
    await window.qev.invoke('ovidra_capture_cancel', {ownerToken: own.token, requestId: own.requestId});
  } catch (error) {
    ovidraError(String(error));
  }
}

async function join(event) {
  event.preventDefault();
  const input = $('join-input').value.trim();
  if (!input) return;
  $('join-button').disabled = true;
  joinError = null;
  try {
    await window.qev.invoke('join', {input});
    $('join-input').value = '';
  } catch (error) {
    joinError = String(error);
  } finally {
    $('join-button').disabled = false;
  }
  $('join-error').hidden = !joinError;
  text('join-error', joinError);
  reportSize();
}

// The native side keeps the width at 320 and sizes the window to the page.
let reported = 0;
function reportSize() {
  const height = Math.ceil(document.getElementById('panel').getBoundingClientRect().height);
  const clamped = Math.min(Math.max(height, 40), 1000);
  if (Math.abs(clamped - reported) < 1) return;
  reported = clamped;
  window.qev.invoke('panel_report_size', {width: 320, height: clamped}).catch(() => { reported = 0; });
}

window.qev.listen('qev://snapshot', (e) => show(e.payload));
window.qev.listen('panel://hidden', () => {
  joinError = null;
  removing = null;
  $('join-error').hidden = true;
  // Hiding ended this window's lifetime and its capture with it.
  capture = null;
  text('ovidra-phase', '');
  showOvidra();
});
window.qev.invoke('get_snapshot').then(show, (error) => text('status', error));
// A command of a button; its error text is shown as the core wrote it, in
// the place of the part it belongs to. Answers whether it succeeded.
async function act(name, args, errorId) {
  let error = null;
  try {
    await window.qev.invoke(name, args || {});
  } catch (e) {
    error = String(e);
  }
  const place = $(errorId || 'action-error');
  place.hidden = !error;
  place.textContent = error || '';
  reportSize();
  return error === null;
}
$('ovidra-start').addEventListener('click', startOvidra);
$('ovidra-cancel').addEventListener('click', cancelOvidra);
$('ovidra-later').addEventListener('click', async () => {
  ovidraError(null);
  try {
    await window.qev.invoke('defer_ovidra_onboarding');
  } catch (error) {
    ovidraError(String(error));
  }
});
$('new-room').addEventListener('click', () => act('create_adhoc_room'));
$('personal-room').addEventListener('click', () => act('join_personal_room'));
$('copy-personal').addEventListener('click', () => act('copy_personal_invite'));
$('copy-invite').addEventListener('click', () => act('copy_invite'));
$('dnd').addEventListener('change', (e) => act('set_do_not_disturb', {on: e.target.checked}));
// The tray's "Gespräch starten": a new room.
window.qev.listen('panel://start-call', () => act('create_adhoc_room'));
window.qev.invoke('load_contacts').catch(() => {});
$('join').addEventListener('submit', join);
$('door-retry').addEventListener('click', () => act('retry_door', {}, 'door-error'));
$('door-challenge-answer').addEventListener('click',
                                           () => act('respond_waiting_door_challenge', {}, 'door-challenge-error'));
$('chat-close').addEventListener('click', () => act('close_contact_chat', {}, 'chat-error'));
$('chat-save').addEventListener('click', () => act('save_contact_chat', {key: openKey}, 'chat-error'));
$('chat-files').addEventListener('click',
                                 () => act('pick_contact_files', {key: openKey, directory: false}, 'chat-error'));
$('chat-folder').addEventListener('click',
                                  () => act('pick_contact_files', {key: openKey, directory: true}, 'chat-error'));
$('chat-send').addEventListener('submit', sendChat);
$('chat-input').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) {
    e.preventDefault();
    $('chat-send').requestSubmit();
  }
});
window.qev.listen('qev://drag-drop', (e) => dropFiles(e.payload && e.payload.paths));
// Adding a contact and the own name open their forms one at a time.
function openForm(form) {
  closeForms();
  $(form).hidden = false;
  $(form + '-open').hidden = true;
  $(form === 'add-contact' ? 'add-contact-name' : 'own-name-input').focus();
  reportSize();
}
function closeForms() {
  for (const form of ['add-contact', 'own-name']) {
    $(form).reset();
    $(form).hidden = true;
    $(form + '-open').hidden = false;
  }
  if (latest) rerender();
  reportSize();
}
$('add-contact-open').addEventListener('click', () => openForm('add-contact'));
$('own-name-open').addEventListener('click', () => openForm('own-name'));
$('add-contact-cancel').addEventListener('click', closeForms);
$('own-name-cancel').addEventListener('click', closeForms);
$('add-contact').addEventListener('submit', async (e) => {
  e.preventDefault();
  const name = $('add-contact-name').value.trim();
  const input = $('add-contact-link').value.trim();
  if (!input) return;
  $('add-contact-save').disabled = true;
  const added = await act('add_contact', {name, input}, 'contacts-error');
  $('add-contact-save').disabled = false;
  if (added) closeForms();
});
$('own-name').addEventListener('submit', async (e) => {
  e.preventDefault();
  const name = $('own-name-input').value.trim();
  if (await act('set_display_name', {name}, 'contacts-error')) closeForms();
});
// A whole invitation message keeps its lines (an input would join them);
// Enter joins, Shift+Enter starts a new line.
$('join-input').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' && !e.shiftKey) {
    e.preventDefault();
    $('join').requestSubmit();
  }
});
$('leave').addEventListener('click', () => window.qev.invoke('leave').catch((error) => text('status', error)));
$('settings').addEventListener('click', () =>
  window.qev.invoke('open_settings_window', {tab: 'general'}).catch((error) => text('status', error)));
// The shortcut is offered only where the desktop registered it.
window.qev.invoke('quick_invoke_status').then((s) => {
  $('shortcut').hidden = s.state !== 'active';
  text('shortcut', 'Schnellzugriff: ' + s.accelerator);
  reportSize();
}, () => {});
$('quit').addEventListener('click', () => window.qev.invoke('quit_app').catch((error) => text('status', error)));
// A hidden view draws nothing, so its resize observer stays silent: the page
// also reports after each change it makes itself.
new ResizeObserver(reportSize).observe($('panel'));
reportSize();
document.addEventListener('keydown', (e) => {
  if (e.key === 'Escape') window.qev.invoke('panel_hide').catch(() => {});
});
