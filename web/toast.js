// The control toast: who asks to control the shared screen, and the answer.
// The request comes from the snapshot; every answer carries the call, the
// share and the request it was shown for, so a late click changes nothing.
// Names go in as text, never as markup.
'use strict';

const $ = (id) => document.getElementById(id);
let revision = 0;
let request = null;
let readyFor = '';

function requestOf(s) {
  const share = s.share || {};
  const me = s.me || {};
  const incoming = share.control && share.control.incoming;
  if (!s.join || s.join.state !== 'inCall' || share.state !== 'sharing' || !incoming || share.sharer !== me.id ||
      typeof share.id !== 'number')
    return null;
  return {
    expectedCall: me.id,
    expectedCallGeneration: String(s.callGeneration),
    expectedSharer: share.sharer,
    expectedShare: share.id,
    requester: incoming.peerId,
    requestId: incoming.requestId,
  };
}

function show(s) {
  if (!s || typeof s.revision !== 'number' || s.revision < revision) return;
  revision = s.revision;
  request = requestOf(s);
  if (!request) return;  // the native side closes a toast whose request is gone
  const who = (Array.isArray(s.roster) ? s.roster : []).find((p) => p.id === request.requester);
  $('ask').textContent = (who ? String(who.name) : 'Jemand') + ' möchte deinen Bildschirm steuern.';
  report();
}

function report() {
  if (!request) return;
  const height = Math.ceil($('toast').getBoundingClientRect().height);
  const key = request.requestId + ' ' + height;
  if (key === readyFor) return;
  readyFor = key;
  window.qev.invoke('control_toast_ready', Object.assign({height}, request)).catch((error) => {
    readyFor = '';
    problem(error);
  });
}

function problem(error) {
  $('problem').hidden = !error;
  $('problem').textContent = error ? String(error) : '';
  report();
}

async function answer(command) {
  if (!request) return;
  $('grant').disabled = $('deny').disabled = true;
  try {
    await window.qev.invoke(command, request);
  } catch (error) {
    problem(error);
  } finally {
    $('grant').disabled = $('deny').disabled = false;
  }
}

window.qev.listen('qev://snapshot', (e) => show(e.payload));
window.qev.invoke('get_snapshot').then(show, problem);
$('grant').addEventListener('click', () => answer('grant_control'));
$('deny').addEventListener('click', () => answer('deny_control'));
new ResizeObserver(report).observe($('toast'));
