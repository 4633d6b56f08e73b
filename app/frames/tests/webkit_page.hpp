/*
 * Holds a page whose script awaits its probes one after another and posts them as a single JSON
 * array at the end. The loader must pass the subscription ids own, other and idle in the page's
 * own query.
 */
#pragma once
// The test page: runs the scheme's requests with fetch() and reports what the
// page could see through the `report` message handler.
namespace qev::app::frames::testing {

// A fetch that rejects yields an entry with error and no status, which is how a refused page shows
// up. The order counts: frame takes the one published picture, so pending, asking again with
// wait=0, finds nothing new. Entries are told apart by name, so names must stay unique.
inline constexpr const char* kProbePage = R"html(<!doctype html>
<meta charset="utf-8">
<script>
const q = new URLSearchParams(location.search);
const base = 'qev-frames://localhost';
async function probe(name, url, init) {
  try {
    const r = await fetch(url, init);
    const b = new Uint8Array(await r.arrayBuffer());
    const type = r.headers.get('content-type') || '';
    return {name, status: r.status, state: r.headers.get('X-Qev-State'), type, len: b.length,
            magic: String.fromCharCode(...b.slice(0, 4)),
            text: type.includes('json') ? new TextDecoder().decode(b) : ''};
  } catch (e) {
    return {name, error: String(e)};
  }
}
(async () => {
  const own = base + '/s/' + q.get('own') + '/next';
  const out = [];
  out.push(await probe('origin probe', 'probe://localhost/x'));
  out.push(await probe('hello', base + '/hello?sw=1'));
  out.push(await probe('post', base + '/hello', {method: 'POST'}));
  out.push(await probe('head', base + '/hello', {method: 'HEAD'}));
  out.push(await probe('path', base + '/hello/'));
  out.push(await probe('query', base + '/hello?sw=2'));
  out.push(await probe('not owner', base + '/s/' + q.get('other') + '/next?wait=0'));
  out.push(await probe('gone', base + '/s/999/next?wait=0'));
  out.push(await probe('idle', base + '/s/' + q.get('idle') + '/next?wait=2000'));
  out.push(await probe('frame', own + '?fmt=rgba&wait=2000'));
  out.push(await probe('pending', own + '?wait=0'));
  window.webkit.messageHandlers.report.postMessage(JSON.stringify(out));
})();
</script>
)html";

}  // namespace qev::app::frames::testing
