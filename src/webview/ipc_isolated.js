// Runs in the tool's own script world: forwards what the page's window.ipc
// posts, prefixed with whether this frame is the top one and its location.
// The tool answers a call through the message's own reply, which comes back
// here and goes on to the page as a pavix-reply event on the document.
(function () {
  'use strict';
  var handler = window.webkit.messageHandlers.pavixipc;
  var top = window === window.top ? 'T' : 'F';
  function deliver(answer) {
    if (typeof answer !== 'string') return;  // null: no answer for the page
    document.dispatchEvent(new CustomEvent('pavix-reply', { detail: answer }));
  }
  document.addEventListener('pavix-ipc', function (event) {
    if (typeof event.detail !== 'string') return;
    handler.postMessage(top + location.href + '\n' + event.detail).then(deliver);
  }, true);
})();
