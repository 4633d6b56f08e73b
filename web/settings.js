// The settings window: its tabs, the settings of the newest snapshot, and the
// commands that change them. Every text from outside goes in as text.
'use strict';

const $ = (id) => document.getElementById(id);
const tabs = ['general', 'video', 'curtain', 'calendar'];
let revision = 0;
// The address the core's mail command accepts (the build's support address).
const kSupportMail = 'support@qev.app';

function text(id, value) {
  $(id).textContent = value == null ? '' : String(value);
}

function showError(error) {
  $('error').hidden = !error;
  text('error', error);
}

// Runs a command; its error text is shown as the core wrote it, on the tab
// the command came from. A success that comes late does not hide the error of
// a command started after it. The answer, or undefined when it failed.
let commandsStarted = 0;
let errorFrom = 0;  // the command whose error is shown
async function run(name, args) {
  const seq = ++commandsStarted;
  const tab = document.body.dataset.tab;
  try {
    const answer = await window.qev.invoke(name, args);
    if (seq >= errorFrom) showError(null);
    return answer === undefined ? null : answer;  // undefined only for a failure
  } catch (error) {
    if (document.body.dataset.tab !== tab) return undefined;
    errorFrom = seq;
    showError(String(error));
    return undefined;
  }
}

function selectTab(tab) {
  if (!tabs.includes(tab)) tab = 'general';
  // An error belongs to what was done on its tab.
  if (document.body.dataset.tab !== tab) {
    errorFrom = commandsStarted;
    showError(null);
  }
  for (const button of document.querySelectorAll('[data-tab]'))
    button.setAttribute('aria-selected', String(button.dataset.tab === tab));
  for (const name of tabs) $('tab-' + name).hidden = name !== tab;
  document.body.dataset.tab = tab;
}

function fillSelect(select, entries, chosen) {
  select.replaceChildren(...entries.map((e) => {
    const option = document.createElement('option');
    option.value = e.id;
    // A device's name comes from the device: without bidi controls, and
    // isolated, it cannot reorder the words after it.
    const label = e.own ? String(e.label) : '\u2068' +
        String(e.label).replace(/[\u200E\u200F\u202A-\u202E\u2066-\u2069]/g, '') + '\u2069';
    option.textContent = label + (e.available ? '' : ' (nicht verbunden)');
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

const kNoCamera = 'Keine Kamera gefunden.';

const calendarAccess = {unknown: 'Noch nicht gefragt', notDetermined: 'Noch nicht gefragt',
  restricted: 'Eingeschränkt', denied: 'Abgelehnt', writeOnly: 'Nur Schreibzugriff',
  fullAccess: 'Erlaubt', unavailable: 'Auf diesem System nicht verfügbar'};

function show(snapshot) {
  if (!snapshot || typeof snapshot.revision !== 'number' || snapshot.revision < revision) return;
  revision = snapshot.revision;
  const settings = snapshot.settings || {};
  const name = $('display-name');
  if (document.activeElement !== name) name.value = (settings.profile && settings.profile.displayName) || '';
  $('auto-update').checked = !!(settings.updates && settings.updates.auto);
  showUpdates(snapshot.updates || {});
  showIdentity(snapshot.identity || {});

  const devices = snapshot.devices || {};
  const chosen = settings.devices || {};
  const cameras = Array.isArray(devices.cameras) ? devices.cameras : [];
  // Without a camera there is nothing to choose.
  fillSelect($('camera'), cameras.length ? cameras : [{id: '', label: kNoCamera, available: true, own: true}],
    cameras.length ? chosen.camera : '');
  $('camera').disabled = !cameras.length;
  fillSelect($('audio-in'), devices.audioIn || [], chosen.audioIn);
  fillSelect($('audio-out'), devices.audioOut || [], chosen.audioOut);
  const media = settings.media || {};
  $('background').value = media.cameraBackgroundStyle || 'none';
  $('always-video').checked = !!media.alwaysSendVideo;

  const curtain = snapshot.curtain || {};
  $('curtain-enabled').checked = !!curtain.enabled;
  showCurtainApps(Array.isArray(curtain.apps) ? curtain.apps : []);

  const calendar = snapshot.calendar || {};
  text('calendar-access', calendarAccess[calendar.access] || calendar.access);
  $('calendar-request').hidden = calendar.access === 'unavailable';
  fillList('calendar-list', Array.isArray(calendar.calendars) ? calendar.calendars : [],
    (c) => (c && (c.title || c.name || c.id)) || '');
}

// Sizes as people read them: MB with one decimal.
function megabytes(bytes) {
  return (Math.max(0, Number(bytes) || 0) / 1e6).toLocaleString('de-DE', {maximumFractionDigits: 1}) + ' MB';
}

function button(label, onClick) {
  const b = document.createElement('button');
  b.type = 'button';
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

// ---- updates ----

let downloaded = null;  // the version whose package waits for installation
let notesShown = null;  // version and notes the notes area was built for
let mediaUrls = [];     // the object URLs of the media shown, let go with the notes

const mediaTypes = {png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif',
  webp: 'image/webp', mp4: 'video/mp4', webm: 'video/webm'};
const kMaxMedia = 8;

// A notes line of the form ![text](file) names a media file of the release;
// anything else stays text.
function mediaLine(line) {
  const t = line.trim();
  if (!t.startsWith('![') || !t.endsWith(')')) return null;
  const close = t.indexOf('](');
  if (close < 0) return null;
  const file = t.slice(close + 2, -1).trim();
  const ext = file.slice(file.lastIndexOf('.') + 1).toLowerCase();
  if (!file || file.includes('/') || !mediaTypes[ext]) return null;
  return {alt: t.slice(2, close), file, type: mediaTypes[ext]};
}

async function loadMedia(holder, version, media) {
  const bytes = await window.qev.invoke('whats_new_media', {version, file: media.file})
    .catch(() => null);
  if (!(bytes instanceof ArrayBuffer) || !holder.isConnected) return;
  const url = URL.createObjectURL(new Blob([bytes], {type: media.type}));
  mediaUrls.push(url);
  const element = document.createElement(media.type.startsWith('video/') ? 'video' : 'img');
  if (element.tagName === 'VIDEO') {
    element.controls = true;
    element.muted = true;
  } else {
    element.alt = media.alt;
  }
  element.src = url;
  holder.replaceChildren(element);
}

function showNotes(version, notes) {
  const key = version && notes ? version + '\n' + notes : null;
  if (key === notesShown) return;
  notesShown = key;
  for (const url of mediaUrls) URL.revokeObjectURL(url);
  mediaUrls = [];
  const area = $('update-notes');
  area.hidden = !key;
  area.replaceChildren();
  if (!key) return;
  let block = [];
  let media = 0;
  const flush = () => {
    if (!block.length) return;
    const p = document.createElement('p');
    p.textContent = block.join('\n');
    area.append(p);
    block = [];
  };
  for (const line of String(notes).split('\n')) {
    const m = media < kMaxMedia ? mediaLine(line) : null;
    if (!m) {
      block.push(line);
      continue;
    }
    flush();
    const holder = document.createElement('figure');
    holder.dataset.file = m.file;
    holder.textContent = m.alt;  // until the file is there, or if it never comes
    area.append(holder);
    media++;
    loadMedia(holder, version, m);
  }
  flush();
}

function showUpdates(updates) {
  text('update-state', updates.checking ? 'Suche nach Updates …'
    : updates.available ? 'Version ' + updates.available + ' ist verfügbar.' : 'Version ' + (updates.version || ''));
  showNotes(updates.available || null, updates.notes || null);
  // Downloading and installing are this build's own road; a store build updates elsewhere.
  const offered = !!updates.available && !!updates.selfUpdating && !updates.storeBuild;
  $('download-update').hidden = !offered || downloaded === updates.available;
  $('install-update').hidden = !offered || downloaded !== updates.available;
}

function showProgress(progress) {
  if (!progress || typeof progress.downloaded !== 'number') return;
  $('update-download').hidden = false;
  const total = typeof progress.total === 'number' && progress.total > 0 ? progress.total : null;
  const bar = $('update-progress');
  if (total) {
    bar.max = total;
    bar.value = Math.min(progress.downloaded, total);
  } else {
    bar.removeAttribute('value');
  }
  text('update-progress-text', megabytes(progress.downloaded) + (total ? ' von ' + megabytes(total) : ''));
}

async function downloadUpdate() {
  const b = $('download-update');
  b.disabled = true;
  showProgress({downloaded: 0, total: null});
  const version = await run('download_update');
  b.disabled = false;
  if (typeof version !== 'string') {
    $('update-download').hidden = true;
    return;
  }
  downloaded = version;
  text('update-progress-text', 'Version ' + version + ' ist bereit zur Installation.');
  $('download-update').hidden = true;
  $('install-update').hidden = false;
}

async function installUpdate() {
  const b = $('install-update');
  b.disabled = true;
  await run('install_update');  // on success the app ends and the installer takes over
  b.disabled = false;
}

// ---- contact identity and TURN ----

function showIdentity(identity) {
  text('identity-state', !identity.loaded ? 'Wird geladen …'
    : identity.enabled ? 'Eingeschaltet' : 'Ausgeschaltet');
  text('identity-handle', identity.handle || '–');
  $('identity-enable').hidden = !identity.loaded || !!identity.enabled;
}

// The credential goes to the core once and is never put back into the page.
async function saveTurn(credential) {
  $('turn-credential').value = '';
  const saved = await run('set_turn_credential', {credential});
  if (saved !== undefined) text('turn-state', credential ? 'Gespeichert.' : 'Entfernt.');
  else text('turn-state', '');
}

// ---- music models ----

const modelNames = {small: 'Kleines Modell', base: 'Basismodell'};
const modelPhases = {missing: 'Nicht geladen', verifying: 'Wird geprüft …', downloading: 'Wird geladen',
  paused: 'Pausiert', ready: 'Bereit', failed: 'Fehlgeschlagen'};
const modelErrors = {insufficient_space: 'Auf dem Laufwerk ist zu wenig Speicherplatz verfügbar.',
  network: 'Das Modell konnte nicht heruntergeladen werden.',
  storage: 'Das Modell konnte lokal nicht gespeichert werden.',
  integrity: 'Die Modellprüfung ist fehlgeschlagen.'};
const kLicenseLinks = {'CC-BY-4.0': 'https://creativecommons.org/licenses/by/4.0/'};
let musicLicense = null;

function showModels(list) {
  if (!Array.isArray(list)) return;
  const entries = list.filter((m) => m && typeof m === 'object');
  $('music-models').replaceChildren(...entries.map((m) => {
    const li = document.createElement('li');
    li.dataset.model = String(m.model);
    const label = document.createElement('span');
    let line = (modelNames[m.model] || String(m.model)) + ': ' + (modelPhases[m.phase] || String(m.phase));
    if (m.phase === 'downloading' || m.phase === 'paused')
      line += ' (' + megabytes(m.bytesDownloaded) + ' von ' + megabytes(m.bytesTotal) + ')';
    else if (m.phase === 'missing' && m.bytesTotal) line += ' (' + megabytes(m.bytesTotal) + ')';
    if (m.error) line += ' – ' + (modelErrors[m.error] || String(m.error));
    label.textContent = line;
    li.append(label);
    const model = String(m.model);
    if (['missing', 'paused', 'failed'].includes(m.phase))
      li.append(button(m.phase === 'paused' ? 'Fortsetzen' : 'Herunterladen',
        () => run('start_ai_music_model_download', {model})));
    if (m.phase === 'downloading')
      li.append(button('Pausieren', () => run('pause_ai_music_model_download', {model})));
    if (['ready', 'paused', 'failed'].includes(m.phase))
      li.append(button('Löschen', () => run('delete_ai_music_model', {model})));
    return li;
  }));
  const license = entries.length ? entries[0].license : null;
  musicLicense = typeof license === 'string' ? license : null;
  text('music-license', musicLicense || '–');
  $('music-license-link').hidden = !kLicenseLinks[musicLicense];
}

// ---- curtain ----

function identityOf(entry) {
  const identity = entry && (entry.identity || entry);
  if (!identity || typeof identity.id !== 'string') return null;
  return {os: typeof identity.os === 'string' ? identity.os : 'linux', id: identity.id};
}

function showCurtainApps(apps) {
  $('curtain-apps').replaceChildren(...apps.map((a) => {
    const li = document.createElement('li');
    const label = document.createElement('span');
    const identity = identityOf(a);
    label.textContent = ((a && (a.name || (identity && identity.id))) || '')
      + (a && a.builtin ? ' (vorgegeben)' : '') + (a && a.running ? ' – läuft' : '');
    li.append(label);
    if (a && !a.builtin && identity)
      li.append(button('Entfernen', () => run('remove_custom_app', {identity})));
    return li;
  }));
}

async function listRunningApps() {
  const apps = await run('list_running_apps');
  $('running-list').replaceChildren(...(Array.isArray(apps) ? apps : []).map((a) => {
    const identity = identityOf(a);
    if (!identity) return document.createComment('');
    const li = document.createElement('li');
    const label = document.createElement('span');
    label.textContent = (a && a.name) || identity.id;
    li.append(label, button('Hinzufügen', () => run('add_custom_app', {identity})));
    return li;
  }));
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
    text('profile-state', '');
    patch({'profile.displayName': name || null}).then((answer) => {
      if (answer !== undefined && $('display-name').value.trim() === name) text('profile-state', 'Gespeichert.');
    });
  });
  $('display-name').addEventListener('input', () => text('profile-state', ''));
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
  $('microphone-privacy').addEventListener('click', () => run('open_microphone_privacy_settings'));

  window.qev.listen('tavro://update-progress', (e) => showProgress(e.payload));
  $('download-update').addEventListener('click', downloadUpdate);
  $('install-update').addEventListener('click', installUpdate);

  $('identity-enable').addEventListener('click', () => run('set_identity_enabled', {enabled: true}));
  $('identity-load').addEventListener('click', () => run('load_identity'));
  $('turn').addEventListener('submit', (event) => {
    event.preventDefault();
    const credential = $('turn-credential').value;
    if (credential) saveTurn(credential);
  });
  $('turn-clear').addEventListener('click', () => saveTurn(''));
  $('feedback-mail').addEventListener('click', () =>
    run('open_feedback_mail', {url: 'mailto:' + kSupportMail + '?subject=' + encodeURIComponent('Rückmeldung zu Qev')}));

  window.qev.listen('qev://ai-music-model-status', (e) => showModels(e.payload));
  $('music-license-link').addEventListener('click', () => {
    if (kLicenseLinks[musicLicense]) run('open_external', {target: kLicenseLinks[musicLicense]});
  });
  run('get_ai_music_model_status').then(showModels);

  $('curtain-add').addEventListener('submit', async (event) => {
    event.preventDefault();
    const id = $('curtain-app-id').value;
    if (!id.trim()) return;
    // Only the id that was added leaves the field: what was typed meanwhile stays.
    if (await run('add_custom_app', {identity: {os: 'linux', id}}) !== undefined &&
        $('curtain-app-id').value === id)
      $('curtain-app-id').value = '';
  });
  $('running-apps').addEventListener('click', listRunningApps);

  window.qev.invoke('get_snapshot').then(show, (error) => showError(String(error)));
  // The application may open the window to show what is new in this version.
  window.qev.invoke('whats_new_from_native').then((asked) => {
    if (asked !== true) return;
    selectTab('general');
    $('update-state').scrollIntoView();
  }, () => {});
});
