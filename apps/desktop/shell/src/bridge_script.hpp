// The page side of the bridge, injected at document start into the top
// frame of the app origin only.
#pragma once

namespace corvana_shell {

// Gives the page `invoke`, which posts the command name, the arguments as JSON text and a channel
// number to the native handler and returns that post's promise. `channel` numbers callbacks from 1
// and keeps them in a map; `invoke` reads the number from `args.onProgress`, or sends -1 without
// one, and `__ortaviDeliver` uses it to find the callback again. Undefined arguments become an
// empty object, and values that have no JSON text reject before anything is posted. In a subframe
// or without the handler, nothing is defined.
inline constexpr const char* kBridgeScript = R"JS((() => {
  'use strict';
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ortavi;
  if (!handler || window.top !== window) return;
  const post = handler.postMessage.bind(handler);
  const channels = new Map();
  let next = 1;
  const bridge = Object.freeze({
    invoke(command, args) {
      const a = args === undefined ? {} : args;
      let text;
      try {
        text = JSON.stringify(a);
      } catch (e) {
        return Promise.reject(new Error('arguments are not JSON'));
      }
      if (typeof text !== 'string') return Promise.reject(new Error('arguments are not JSON'));
      // The progress channel travels beside the argument text.
      const ch = a !== null && typeof a === 'object' && a.onProgress;
      const channel = ch && typeof ch.__ortaviChannel === 'number' ? ch.__ortaviChannel : -1;
      return post({ command: String(command), args: text, channel });
    },
    channel(receive) {
      const id = next++;
      channels.set(id, receive);
      return { __ortaviChannel: id };
    },
  });
  Object.defineProperty(window, '__ORTAVI_BRIDGE__', { value: bridge });
  Object.defineProperty(window, '__ORTAVI_DESKTOP__', { value: true });
  // Called by the shell for each progress message.
  Object.defineProperty(window, '__ortaviDeliver', {
    value(id, index, message) {
      const receive = channels.get(id);
      if (typeof receive === 'function') {
        try { receive({ index, message }); } catch (e) { /* the page's own fault */ }
      }
    },
  });
})();)JS";

}  // namespace corvana_shell
