// The page's message channel. Texts travel to the tool through an isolated
// script world, which tags each one with the location of its own frame, so a
// page cannot claim to be another document.
(function () {
  'use strict';
  var dispatch = EventTarget.prototype.dispatchEvent;
  var channel = document;
  // Service mode: while the caller has not read what the page asked for a
  // good while, the tool has the channel hold what the page posts, in
  // order, until the caller has caught up: a result posted after requests
  // still comes after them. The page's saved data, which never goes to the
  // caller, goes on at once, so that a run ending meanwhile keeps it.
  var holding = false, heldPosts = [];
  function savedData(text) {
    try {
      var message = JSON.parse(text);
      return !!message && typeof message._action === 'string' &&
        message._action.lastIndexOf('store-', 0) === 0;
    } catch (e) {
      return false;
    }
  }
  function send(text) {
    dispatch.call(channel, new CustomEvent('pavix-ipc', { detail: text }));
  }
  document.addEventListener('pavix-flow', function (event) {
    holding = event.detail === 'hold';
    if (holding) return;
    var posts = heldPosts;
    heldPosts = [];
    for (var i = 0; i < posts.length; i++) send(posts[i]);
  }, true);
  Object.defineProperty(window, 'ipc', {
    value: Object.freeze({
      postMessage: function (text) {
        text = String(text);
        if (holding && !savedData(text)) heldPosts.push(text); else send(text);
      }
    }),
    configurable: true,
    enumerable: false,
    writable: true
  });

  // Service mode: the calling process's lines, as texts, each handed to the
  // page's function it names. A batch comes from one script, with the number
  // of answers sent before it; an answer to a request comes alone, through
  // the request's reply, which WebKit may hand over after a script evaluated
  // later. So a batch waits for the answers before it, and no longer than
  // kWaitMs: one meant for a document that has gone never comes.
  // A line that throws (not JSON, a function missing or failing) stops only
  // itself; the page sees the error as its own uncaught one.
  var kWaitMs = 500;
  var answers = 0, held = [], waiting = 0;
  function serve(line) {
    var msg = JSON.parse(line);
    if (msg._cbid) {
      if (msg.error) window._brondapiReject(msg._cbid, msg.error);
      else window._brondapiResolve(msg._cbid, msg.result);
    } else if (msg._event) {
      window._brondapiEvent(msg);
    }
  }
  function rethrow(e) { setTimeout(function () { throw e; }); }
  function serveAll(lines) {
    for (var i = 0; i < lines.length; i++) {
      try { serve(lines[i]); } catch (e) { rethrow(e); }
    }
  }
  function release() {
    while (held.length && held[0].after <= answers) serveAll(held.shift().lines);
    if (!held.length || waiting) return;
    waiting = setTimeout(function () {
      waiting = 0;
      if (held.length) answers = Math.max(answers, held[0].after);
      release();
    }, kWaitMs);
  }
  document.addEventListener('pavix-service', function (event) {
    var detail = event.detail;
    if (typeof detail === 'string') {
      answers++;
      serveAll([detail]);
    } else if (detail && Array.isArray(detail.lines) && typeof detail.after === 'number') {
      held.push(detail);
    }
    release();
  }, true);
})();
