#include "qev/app/surface/webkit_shell.hpp"

namespace qev::app::surface {

const char* const kBridgeScript = R"js((() => {
  'use strict';
  if (window.qev) return;
  const handler = window.webkit.messageHandlers.qev;
  const listeners = new Map();
  const api = {
    invoke(name, args) {
      const message = {cmd: String(name), args: args === undefined ? {} : args};
      return handler.postMessage(message).catch((e) =>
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
  Object.defineProperty(window, '__qevEvent', {value: (name, payload) => {
    const set = listeners.get(name);
    if (!set) return;
    for (const fn of [...set]) {
      try { fn({event: name, payload}); } catch (e) { console.error(e); }
    }
  }});
})();)js";

}  // namespace qev::app::surface
