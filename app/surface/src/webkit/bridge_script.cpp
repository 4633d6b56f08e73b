#include "qev/app/surface/webkit_shell.hpp"

namespace qev::app::surface {

const char* const kBridgeScript = R"js((() => {
  'use strict';
  if (window.qev) return;
  const handler = window.webkit.messageHandlers.qev;
  const listeners = new Map();
  // Raw bytes come as Base64 under their own key; the page gets an ArrayBuffer.
  const fromReply = (v) => {
    if (v === null || typeof v !== 'object' || typeof v.__qevBytes !== 'string') return v;
    const text = atob(v.__qevBytes);
    const bytes = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
    return bytes.buffer;
  };
  const api = {
    invoke(name, args) {
      const message = {cmd: String(name), args: args === undefined ? {} : args};
      return handler.postMessage(message).then(fromReply, (e) =>
        Promise.reject(e instanceof Error ? e.message : String(e)));
    },
    listen(name, fn) {
      let set = listeners.get(name);
      if (!set) listeners.set(name, set = new Set());
      set.add(fn);
      return () => set.delete(fn);
    },
  };
  Object.defineProperty(window, 'qev', {value: Object.freeze(api)});
  // Files let go over a page are taken by the shell (the page hears
  // 'qev://drag-drop' with their paths); the view must not open them instead.
  const takeFiles = (e) => {
    const types = e.dataTransfer ? Array.from(e.dataTransfer.types) : [];
    if (types.includes('Files') || types.includes('text/uri-list')) e.preventDefault();
  };
  window.addEventListener('dragover', takeFiles);
  window.addEventListener('drop', takeFiles);
  Object.defineProperty(window, '__qevEvent', {value: (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn({event: name, payload}); } catch (e) { console.error(e); }
    }
  }});
})();)js";

}  // namespace qev::app::surface
