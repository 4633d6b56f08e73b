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
  reportSize();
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
window.qev.listen('panel://hidden', () => { joinError = null; $('join-error').hidden = true; });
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
