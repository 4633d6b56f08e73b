// The knock window: who knocks (or whose message came), from the snapshot,
// for the item in the page's address. Names go in as text, never as markup.
// Once the item is drawn the page tells the native side, which places and
// shows the window.
'use strict';

const $ = (id) => document.getElementById(id);
const id = new URLSearchParams(location.search).get('knock') || '';
let readySent = false;
let busy = false;

function itemOf(snapshot) {
  const door = (snapshot && snapshot.door) || {};
  if (door.incoming && door.incoming.id === id) return {name: door.incoming.name, line: ' klopft an', accept: 'Annehmen'};
  const glimt = snapshot && snapshot.contactChats && snapshot.contactChats.glimt;
  if (glimt && glimt.id === id) return {name: glimt.name, line: glimt.text ? ': ' + glimt.text : ' schreibt', accept: 'Öffnen'};
  return null;
}

function show(snapshot) {
  const item = itemOf(snapshot);
  if (!item) return;  // the native side closes a window whose item is gone
  $('who').textContent = String(item.name) + item.line;
  $('who').title = $('who').textContent;
  $('accept').textContent = item.accept;
  if (readySent) return;
  readySent = true;
  window.qev.invoke('knock_ready', {id}).catch(() => { readySent = false; });
}

async function answer(accept) {
  if (busy) return;
  busy = true;
  try {
    await window.qev.invoke('knock_control', {id, accept});
  } catch (error) {
    $('who').textContent = String(error);
    $('who').title = $('who').textContent;
  } finally {
    busy = false;
  }
}

window.qev.listen('qev://snapshot', (e) => show(e.payload));
window.qev.invoke('get_snapshot').then(show, () => {});
$('accept').addEventListener('click', () => answer(true));
$('dismiss').addEventListener('click', () => answer(false));
