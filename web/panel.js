// The panel for now: shows the state it receives and offers the quit.
'use strict';

function show(snapshot) {
  // Every text from the snapshot goes in as text, never as markup.
  document.getElementById('version').textContent = snapshot.appVersion;
  const state = snapshot.join && snapshot.join.state;
  document.getElementById('status').textContent = state === 'inCall' ? 'Im Gespräch' : 'Bereit';
}

window.qev.listen('qev://snapshot', (e) => show(e.payload));
window.qev.invoke('get_snapshot').then(show, (text) => {
  document.getElementById('status').textContent = String(text);
});
document.getElementById('quit').addEventListener('click', () => {
  window.qev.invoke('quit_app').catch((text) => {
    document.getElementById('status').textContent = String(text);
  });
});
