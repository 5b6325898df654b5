// With diagnostics on: hands each console message of the page to the tool,
// which writes it to standard error, and still lets the console have it.
(function () {
  'use strict';
  var handler = window.webkit && window.webkit.messageHandlers &&
    window.webkit.messageHandlers.pavixconsole;
  if (!handler) return;
  var post = handler.postMessage.bind(handler);
  function text(value) {
    if (typeof value === 'string') return value;
    try {
      var json = JSON.stringify(value);
      if (json !== undefined) return json;
    } catch (e) {
      // a cycle, a BigInt: the plain form below
    }
    return String(value);
  }
  ['log', 'info', 'warn', 'error', 'debug'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      try {
        post(level + ': ' + Array.prototype.map.call(arguments, text).join(' '));
      } catch (e) {
        // the console keeps working when the tool cannot be told
      }
      return original.apply(console, arguments);
    };
  });
})();
