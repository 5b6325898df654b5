// The page's message channel. Texts travel to the tool through an isolated
// script world, which tags each one with the location of its own frame, so a
// page cannot claim to be another document.
(function () {
  'use strict';
  var dispatch = EventTarget.prototype.dispatchEvent;
  var channel = document;
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: function (text) {
        dispatch.call(channel, new CustomEvent('pavix-ipc', { detail: String(text) }));
      }
    }),
    configurable: true,
    enumerable: false,
    writable: true
  });
})();
