// Pictures pulled through the frame scheme, shared by the pages that show
// video (the share window, the call window's tiles): the long poll of one
// subscription and the RGBA packets it answers with; and the camera choice
// both offer.
'use strict';

(() => {
  const HEADER = 48;
  const WAIT_MS = 1000;
  const IDLE_PAUSE_MS = 250;  // between looks at a switched-off source, which answers at once
  const BUSY_PAUSE_MS = 500;  // after a refused or failed pull

  const pause = (ms) => new Promise((r) => setTimeout(r, ms));

  // The picture of an RGBA packet, or null when the bytes are not one.
  function decode(buffer) {
    if (!(buffer instanceof ArrayBuffer) || buffer.byteLength < HEADER) return null;
    const head = new DataView(buffer, 0, HEADER);
    if (head.getUint32(0, false) !== 0x51455646 || head.getUint8(5) !== 1) return null;  // "QEVF", rgba
    const width = head.getUint32(24, true);
    const height = head.getUint32(28, true);
    if (!width || !height || buffer.byteLength < HEADER + width * height * 4) return null;
    return {width, height, rgba: new Uint8ClampedArray(buffer, HEADER, width * height * 4)};
  }

  // Pulls the pictures of subscription `id` while `current()` holds:
  // `on.frame(picture)` for each, `on.idle()` while its source is switched
  // off (looked at again after `on.idlePause` ms), `on.gone()` once the
  // subscription no longer exists.
  async function pull(id, current, on) {
    while (current()) {
      let answer;
      try {
        answer = await fetch(`qev-frames://localhost/s/${id}/next?fmt=rgba&wait=${WAIT_MS}`);
      } catch (error) {
        await pause(BUSY_PAUSE_MS);
        continue;
      }
      if (!current()) return;
      if (answer.status === 200) {
        const picture = decode(await answer.arrayBuffer());
        if (picture && current()) on.frame(picture);
      } else if (answer.status === 204) {
        if (answer.headers.get('X-Qev-State') === 'idle') {
          if (on.idle) on.idle();
          await pause(on.idlePause || IDLE_PAUSE_MS);
        }
      } else if (answer.status === 429) {
        await pause(BUSY_PAUSE_MS);  // too many pulls open at once: one of them ends soon
      } else {
        if (answer.status === 410 && on.gone) on.gone();
        return;
      }
    }
  }

  // A size in device pixels for a box of CSS pixels, within the hub's bounds.
  function deviceSize(width, height) {
    const dpr = window.devicePixelRatio || 1;
    const side = (v) => Math.max(1, Math.min(8192, Math.round(v * dpr)));
    return {width: side(width), height: side(height)};
  }

  // The call's camera choice (the call and share windows): the system's
  // default camera ("") and the machine's cameras, `chosen` selected. An
  // unchanged list is left alone, so an open choice is not reset.
  const CAMERAS_SHOWN = 32;
  function fillCameras(select, cameras, chosen) {
    const entries = [{id: '', label: 'Standardkamera', available: true}]
      .concat(cameras.filter((c) => c && typeof c.id === 'string').slice(0, CAMERAS_SHOWN));
    const key = JSON.stringify(entries);
    if (select.dataset.key !== key) {
      select.dataset.key = key;
      select.replaceChildren(...entries.map((e) => {
        const option = document.createElement('option');
        option.value = e.id;
        option.textContent = String(e.label) + (e.available ? '' : ' (nicht verbunden)');
        return option;
      }));
    }
    if (document.activeElement !== select) select.value = entries.some((e) => e.id === chosen) ? chosen : '';
  }

  window.QevFrames = {decode, pull, deviceSize, fillCameras};
})();
