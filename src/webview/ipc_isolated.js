// Runs in the tool's own script world: forwards what the page's window.ipc
// posts, prefixed with whether this frame is the top one and its location.
(function () {
  'use strict';
  var handler = window.webkit.messageHandlers.pavixipc;
  var top = window === window.top ? 'T' : 'F';
  document.addEventListener('pavix-ipc', function (event) {
    if (typeof event.detail !== 'string') return;
    handler.postMessage(top + location.href + '\n' + event.detail);
  }, true);
})();
