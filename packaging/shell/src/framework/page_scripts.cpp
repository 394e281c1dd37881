/*
 * Holds the JavaScript texts injected into each page to give it a promise-based native-call API,
 * plus the relay that carries those calls to native. The core script installs a hidden
 * window.__BRIDGE__ whose invoke gives each call a numeric id, keeps its resolve and reject in a
 * pending map, and fires a tw-bridge-request DOM event carrying the call as JSON text. The relay
 * forwards that text, with location.href added, to the twBridge WebKit message handler, then fires
 * a tw-bridge-reply event with the id, an ok flag, and either the result JSON or an error string;
 * the core settles the matching promise. The core also turns primary presses inside
 * data-tw-drag-region elements into window-drag or toggle-maximise calls.
 */
#include "framework/page_scripts.hpp"

namespace tw::fw {
namespace {

// Requests and replies travel as DOM events whose detail is JSON text: a
// string crosses script worlds intact, and parsing the reply in the page
// keeps the key order of the native answer.
constexpr std::string_view CORE = R"JS((function () {
  'use strict';
  if (window.__BRIDGE__) return;
  var REQUEST = 'tw-bridge-request';
  var REPLY = 'tw-bridge-reply';
  var label = typeof window.__TW_WINDOW_LABEL__ === 'string' ? window.__TW_WINDOW_LABEL__ : '';
  var pending = new Map();
  var nextId = 1;

  document.addEventListener(REPLY, function (event) {
    var reply;
    try { reply = JSON.parse(event.detail); } catch (e) { return; }
    var entry = reply && pending.get(reply.id);
    if (!entry) return;
    pending.delete(reply.id);
    if (!reply.ok) { entry.reject(new Error(String(reply.error))); return; }
    var value;
    try { value = JSON.parse(reply.json); } catch (e) { entry.reject(new Error('malformed reply')); return; }
    entry.resolve(value);
  });

  function invoke(name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var text;
      try {
        text = JSON.stringify({ id: id, name: String(name), args: args === undefined ? {} : args });
      } catch (e) { reject(e); return; }
      pending.set(id, { resolve: resolve, reject: reject });
      document.dispatchEvent(new CustomEvent(REQUEST, { detail: text }));
    });
  }

  function windowHandle(windowLabel) {
    function call(operation) {
      return function () { return invoke('window:' + operation, { label: windowLabel }); };
    }
    return Object.freeze({
      label: windowLabel,
      minimize: call('minimize'),
      maximize: call('maximize'),
      unmaximize: call('unmaximize'),
      toggleMaximize: call('toggle_maximize'),
      close: call('close'),
      startDragging: call('start_dragging'),
      setFullscreen: function (value) {
        return invoke('window:set_fullscreen', { label: windowLabel, value: !!value });
      },
      title: call('title'),
      innerSize: call('inner_size'),
      outerSize: call('outer_size'),
      innerPosition: call('inner_position'),
      outerPosition: call('outer_position'),
      scaleFactor: call('scale_factor'),
      isMaximized: call('is_maximized'),
      isMinimized: call('is_minimized'),
      isFullscreen: call('is_fullscreen'),
      isDecorated: call('is_decorated'),
      isVisible: call('is_visible'),
      isFocused: call('is_focused'),
      isResizable: call('is_resizable')
    });
  }

  // Drag regions: a primary press moves the window, a double press toggles
  // maximise; controls inside a region keep their own behaviour.
  var INTERACTIVE = 'button, input, select, textarea, a, [contenteditable]:not([contenteditable="false"])';
  document.addEventListener('mousedown', function (event) {
    if (event.button !== 0) return;
    var target = event.target;
    var element = target && target.nodeType === 1 ? target : target && target.parentElement;
    if (!element || !element.closest) return;
    var region = element.closest('[data-tw-drag-region]');
    if (!region) return;
    var control = element.closest(INTERACTIVE);
    if (control && region.contains(control)) return;
    event.preventDefault();
    var operation = event.detail === 2 ? 'window:internal_toggle_maximize' : 'window:start_dragging';
    invoke(operation, { label: label }).catch(function () {});
  });

  var bridge = {
    invoke: invoke,
    window: Object.freeze({ current: function () { return windowHandle(label); } })
  };
  Object.defineProperty(window, '__BRIDGE__', { value: bridge, enumerable: false });
})();
)JS";

// Adds bridge.clipboard. It returns early when the core bridge is absent or a clipboard was
// already added, so running it twice changes nothing. Each method resolves with the parsed JSON of
// the native answer; writeText coerces its argument with String, so writeText(5) sends the text
// "5".
constexpr std::string_view CLIPBOARD = R"JS((function () {
  'use strict';
  var bridge = window.__BRIDGE__;
  if (!bridge || bridge.clipboard) return;
  Object.defineProperty(bridge, 'clipboard', { enumerable: true, value: Object.freeze({
    readText: function () { return bridge.invoke('clipboard:read_text', {}); },
    writeText: function (text) { return bridge.invoke('clipboard:write_text', { text: String(text) }); }
  }) });
})();
)JS";

// Adds bridge.dialog the same way. open passes its options object through unchanged, and a falsy
// argument becomes an empty object, so open() and open(null) both send {}.
constexpr std::string_view DIALOG = R"JS((function () {
  'use strict';
  var bridge = window.__BRIDGE__;
  if (!bridge || bridge.dialog) return;
  Object.defineProperty(bridge, 'dialog', { enumerable: true, value: Object.freeze({
    open: function (options) { return bridge.invoke('dialog:open', options || {}); }
  }) });
})();
)JS";

// Adds bridge.opener; openUrl sends String(url) as the url argument, so a URL object is sent as
// its string form.
constexpr std::string_view OPENER = R"JS((function () {
  'use strict';
  var bridge = window.__BRIDGE__;
  if (!bridge || bridge.opener) return;
  Object.defineProperty(bridge, 'opener', { enumerable: true, value: Object.freeze({
    openUrl: function (url) { return bridge.invoke('opener:open_url', { url: String(url) }); }
  }) });
})();
)JS";

// The address is read here, in the calling document, at call time: the web
// view's own address moves ahead of a navigation while the old page runs on.
constexpr std::string_view RELAY = R"JS((function () {
  'use strict';
  var REQUEST = 'tw-bridge-request';
  var REPLY = 'tw-bridge-reply';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var handler = handlers && handlers.twBridge;
  if (!handler) return;
  function answer(body) {
    document.dispatchEvent(new CustomEvent(REPLY, { detail: JSON.stringify(body) }));
  }
  document.addEventListener(REQUEST, function (event) {
    var call;
    try { call = JSON.parse(event.detail); } catch (e) { return; }
    if (!call || typeof call !== 'object' || typeof call.id !== 'number') return;
    var id = call.id;
    var message = JSON.stringify({
      id: id, name: String(call.name), args: call.args === undefined ? {} : call.args,
      href: location.href
    });
    handler.postMessage(message).then(function (json) {
      answer({ id: id, ok: true, json: String(json) });
    }, function (error) {
      var text = error && error.message !== undefined ? error.message : error;
      answer({ id: id, ok: false, error: String(text) });
    });
  });
})();
)JS";

}  // namespace

// The order is load order: CORE comes first because each module reads window.__BRIDGE__ when it
// runs and does nothing if it is missing. The views refer to constexpr literals with static
// storage, so they stay valid for the whole program.
std::vector<std::string_view> page_scripts() { return {CORE, CLIPBOARD, DIALOG, OPENER}; }

// The relay returns early unless the twBridge handler is visible in its world. A request whose
// detail is not JSON or lacks a numeric id is dropped without any reply, so the page's promise for
// it never settles.
std::string_view bridge_relay_script() { return RELAY; }

}  // namespace tw::fw
