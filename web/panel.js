// The panel: the state of the newest snapshot, joining by a pasted code or
// link, the door, contacts and the window error entries. Every text from
// outside goes in as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
let revision = 0;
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

  const door = snapshot.door || {};
  const missed = Array.isArray(door.missed) ? door.missed : [];
  $('door').hidden = !door.enabled && !door.incoming && missed.length === 0;
  text('door-incoming', door.incoming ? door.incoming.name + ' klopft an' : '');
  $('dnd').checked = !!door.doNotDisturb;
  fillList('door-missed', missed, (k) => 'Verpasst: ' + k.name);

  const contacts = (snapshot.contacts && snapshot.contacts.items) || [];
  $('contacts').hidden = contacts.length === 0;
  const list = $('contact-list');
  list.replaceChildren(...contacts.map((c) => {
    const li = document.createElement('li');
    const name = document.createElement('span');
    name.textContent = c.name + (c.status ? ' – ' + c.status : '');
    const call = document.createElement('button');
    call.type = 'button';
    call.textContent = 'Anrufen';
    call.addEventListener('click', () => act('join_contact', {id: c.id}));
    li.append(name, call);
    return li;
  }));

  fillList('errors', Array.isArray(snapshot.errors) ? snapshot.errors : [], (e) => e.text);
  const profile = (snapshot.settings && snapshot.settings.profile && snapshot.settings.profile.ovidra) || {};
  ovidraWanted = !profile.onboardingDeferred && (profile.identity == null || profile.contactIdentityHandle == null);
  showOvidra();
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

async function startOvidra() {
  ovidraError(null);
  const own = {requestId: randomUuid()};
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
    ovidraError(String(error));
  }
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
  $('join-error').hidden = true;
  // Hiding ended this window's lifetime and its capture with it.
  capture = null;
  text('ovidra-phase', '');
  showOvidra();
});
window.qev.invoke('get_snapshot').then(show, (error) => text('status', error));
// A command of a button; its error text is shown as the core wrote it.
async function act(name, args) {
  let error = null;
  try {
    await window.qev.invoke(name, args || {});
  } catch (e) {
    error = String(e);
  }
  $('action-error').hidden = !error;
  text('action-error', error);
  reportSize();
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
