/*
 * Holds two small pages that use window.qev inside a web view and post JSON objects of what and
 * value to the `report` message handler. The test page gathers its command results into one
 * `calls` report, while toasts are collected apart and reported once one is marked last. The
 * foreign page tries a single command and keeps the toasts it hears until it is asked for them.
 */
#pragma once
// The pages of the bridge test: our own test page (script from the page
// scheme, as the content-security policy wants) and a foreign page.
namespace qev::app::surface::testing {

// The inline script sets a flag that test.js passes on as inlineRan, so a false there shows that
// it was refused while the script file ran.
inline constexpr const char* kTestHtml = R"html(<!doctype html>
<meta charset="utf-8">
<script>window.inlineRan = true;</script>
<script src="test.js"></script>
)html";

// A refused call becomes an err value and does not end the sequence. The two chat calls are both
// started before either is awaited, so order records which answer came first.
inline constexpr const char* kTestJs = R"js('use strict';
const report = (what, value) =>
  window.webkit.messageHandlers.report.postMessage(JSON.stringify({what, value}));
const attempt = (name, args) =>
  window.qev.invoke(name, args).then((ok) => ({ok}), (err) => ({err}));
const events = [];
window.qev.listen('qev://toast', (e) => {
  events.push(e.payload.n);
  if (e.payload.last) report('events', events);
});
(async () => {
  const r = {};
  r.snapshot = await attempt('get_snapshot');
  r.joinOk = await attempt('join', {input: 'abc'});
  r.joinMissing = await attempt('join', {});
  r.joinWrong = await attempt('join', {input: 5});
  r.muted = await attempt('set_muted', {muted: true});
  r.capital = await attempt('Join', {input: 'abc'});
  r.settings = await attempt('update_settings', {patch: {}});
  r.never = await attempt('leave');
  r.media = await window.qev.invoke('whats_new_media', {version: '1.0.0', file: 'a.png'}).then(
      (b) => ({buffer: b instanceof ArrayBuffer, bytes: Array.from(new Uint8Array(b))}), (err) => ({err}));
  const order = [];
  const first = attempt('send_contact_chat', {n: 1}).then((x) => { order.push(1); return x; });
  const second = attempt('send_contact_chat', {n: 2}).then((x) => { order.push(2); return x; });
  r.first = await first;
  r.second = await second;
  r.order = order;
  r.inlineRan = window.inlineRan === true;
  report('calls', r);
})();
)js";

// Hearing nothing would trigger no report, so reportEvents lets the test ask for the list, even an
// empty one.
inline constexpr const char* kForeignHtml = R"html(<!doctype html>
<meta charset="utf-8">
<script>
const events = [];
window.qev.listen('qev://toast', (e) => events.push(e.payload.n));
window.reportEvents = () =>
  window.webkit.messageHandlers.report.postMessage(JSON.stringify({what: 'foreign events', value: events}));
window.qev.invoke('get_snapshot').then(
  (ok) => ({ok}), (err) => ({err})).then((r) =>
  window.webkit.messageHandlers.report.postMessage(JSON.stringify({what: 'foreign', value: r})));
</script>
)html";

}  // namespace qev::app::surface::testing
