// The settings window: its tabs, the settings of the newest snapshot, and the
// commands that change them. Every text from outside goes in as text.
'use strict';

const $ = (id) => document.getElementById(id);
const tabs = ['general', 'video', 'curtain', 'calendar'];
let revision = 0;

function text(id, value) {
  $(id).textContent = value == null ? '' : String(value);
}

function showError(error) {
  $('error').hidden = !error;
  text('error', error);
}

// Runs a command; its error text is shown as the core wrote it.
async function run(name, args) {
  try {
    const answer = await window.qev.invoke(name, args);
    showError(null);
    return answer;
  } catch (error) {
    showError(String(error));
    return undefined;
  }
}

function selectTab(tab) {
  if (!tabs.includes(tab)) tab = 'general';
  for (const button of document.querySelectorAll('[data-tab]'))
    button.setAttribute('aria-selected', String(button.dataset.tab === tab));
  for (const name of tabs) $('tab-' + name).hidden = name !== tab;
  document.body.dataset.tab = tab;
}

function fillSelect(select, entries, chosen) {
  select.replaceChildren(...entries.map((e) => {
    const option = document.createElement('option');
    option.value = e.id;
    option.textContent = e.label + (e.available ? '' : ' (nicht verbunden)');
    return option;
  }));
  if (chosen != null) select.value = chosen;
}

function fillList(id, items, line) {
  $(id).replaceChildren(...items.map((item) => {
    const li = document.createElement('li');
    li.textContent = line(item);
    return li;
  }));
}

const calendarAccess = {unknown: 'Noch nicht gefragt', granted: 'Erlaubt', denied: 'Abgelehnt',
  unavailable: 'Auf diesem System nicht verfügbar'};

function show(snapshot) {
  if (!snapshot || typeof snapshot.revision !== 'number' || snapshot.revision < revision) return;
  revision = snapshot.revision;
  const settings = snapshot.settings || {};
  const name = $('display-name');
  if (document.activeElement !== name) name.value = (settings.profile && settings.profile.displayName) || '';
  $('auto-update').checked = !!(settings.updates && settings.updates.auto);
  const updates = snapshot.updates || {};
  text('update-state', updates.checking ? 'Suche nach Updates …'
    : updates.available ? 'Version ' + updates.available + ' ist verfügbar.' : 'Version ' + (updates.version || ''));

  const devices = snapshot.devices || {};
  const chosen = settings.devices || {};
  fillSelect($('camera'), devices.cameras || [], chosen.camera);
  fillSelect($('audio-in'), devices.audioIn || [], chosen.audioIn);
  fillSelect($('audio-out'), devices.audioOut || [], chosen.audioOut);
  const media = settings.media || {};
  $('background').value = media.cameraBackgroundStyle || 'none';
  $('always-video').checked = !!media.alwaysSendVideo;

  const curtain = snapshot.curtain || {};
  $('curtain-enabled').checked = !!curtain.enabled;
  fillList('curtain-apps', Array.isArray(curtain.apps) ? curtain.apps : [],
    (a) => (a && (a.name || a.id)) || '');

  const calendar = snapshot.calendar || {};
  text('calendar-access', calendarAccess[calendar.access] || calendar.access);
  fillList('calendar-list', Array.isArray(calendar.calendars) ? calendar.calendars : [],
    (c) => (c && (c.title || c.name || c.id)) || '');
}

function patch(values) {
  return run('update_settings', {patch: values});
}

document.addEventListener('DOMContentLoaded', () => {
  selectTab(new URLSearchParams(location.search).get('tab'));
  for (const button of document.querySelectorAll('[data-tab]'))
    button.addEventListener('click', () => selectTab(button.dataset.tab));
  window.qev.listen('settings://navigate', (e) => selectTab(e.payload && e.payload.tab));
  window.qev.listen('qev://snapshot', (e) => show(e.payload));

  $('profile').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = $('display-name').value.trim();
    patch({'profile.displayName': name || null});
  });
  $('auto-update').addEventListener('change', (e) => patch({'updates.auto': e.target.checked}));
  $('check-updates').addEventListener('click', () => run('check_for_updates'));
  $('export-diagnostics').addEventListener('click', () => run('export_diagnostics'));
  $('log-folder').addEventListener('click', () => run('open_log_folder'));
  $('feedback').addEventListener('submit', async (event) => {
    event.preventDefault();
    const sent = await run('send_feedback', {kind: $('feedback-kind').value,
      message: $('feedback-message').value, email: null, system: null,
      includeLogs: $('feedback-logs').checked});
    if (sent !== undefined) $('feedback-message').value = '';
  });
  for (const id of ['camera', 'audio-in', 'audio-out']) {
    $(id).addEventListener('change', (e) => run('select_device', {kind: e.target.dataset.kind, id: e.target.value}));
  }
  $('background').addEventListener('change', (e) => patch({'media.cameraBackgroundStyle': e.target.value}));
  $('always-video').addEventListener('change', (e) => patch({'media.alwaysSendVideo': e.target.checked}));
  $('curtain-enabled').addEventListener('change', (e) => run('set_curtain_enabled', {enabled: e.target.checked}));
  $('calendar-request').addEventListener('click', () => run('request_calendar_access'));

  window.qev.invoke('get_snapshot').then(show, (error) => showError(String(error)));
});
