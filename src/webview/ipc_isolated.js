// Runs in the tool's own script world: forwards what the page's window.ipc
// posts, prefixed with whether this frame is the top one and its location.
// The tool answers a call through the message's own reply, which comes back
// here and goes on to the page as a pavix-reply event on the document. The
// answer is the rejection's message (why: GtkMessageReply::answer in
// platform/gtk_web_view.cpp); the promise resolves, with nothing, only when
// the tool has no answer for the message.
(function () {
  'use strict';
  var handler = window.webkit.messageHandlers.pavixipc;
  var top = window === window.top ? 'T' : 'F';
  // The tool's answers are JSON arrays or a body's part after its tag, or in
  // service mode the caller's line after a tag; any other text is WebKit's own failure, which answers
  // no call.
  var SERVICE = 'service\n';
  var PART = 'part\n';
  function deliver(error) {
    var answer = error && error.message;
    if (typeof answer !== 'string') return;
    if (answer.charAt(0) === '[' || answer.lastIndexOf(PART, 0) === 0) {
      document.dispatchEvent(new CustomEvent('pavix-reply', { detail: answer }));
    } else if (answer.lastIndexOf(SERVICE, 0) === 0) {
      document.dispatchEvent(new CustomEvent('pavix-service',
                                             { detail: answer.slice(SERVICE.length) }));
    }
  }
  document.addEventListener('pavix-ipc', function (event) {
    if (typeof event.detail !== 'string') return;
    handler.postMessage(top + location.href + '\n' + event.detail).catch(deliver);
  }, true);
})();
