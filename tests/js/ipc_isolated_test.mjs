// The tool's isolated-world relay: what it posts for a page's message, and
// which settlements of the message's reply reach the page as answers.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../../src/webview/ipc_isolated.js', import.meta.url), 'utf8');
const run = new Function('window', 'document', 'location', 'CustomEvent', source);

// One frame with the relay. `settle(posted)` gives the promise the reply
// handler returns for each posted text.
function loadFrame(settle, { top = true } = {}) {
  const posted = [];
  const answers = [];
  const served = [];
  const listeners = {};
  const handler = { postMessage(text) { posted.push(text); return settle(text); } };
  const window = { webkit: { messageHandlers: { pavixipc: handler } } };
  window.top = top ? window : {};
  const document = {
    addEventListener(type, fn) { (listeners[type] = listeners[type] || []).push(fn); },
    dispatchEvent(event) {
      if (event.type === 'pavix-reply') answers.push(event.detail);
      if (event.type === 'pavix-service') served.push(event.detail);
    },
  };
  run(window, document, { href: 'http://h/p#f' },
      class { constructor(type, init) { this.type = type; this.detail = init && init.detail; } });
  const post = (detail) => (listeners['pavix-ipc'] || []).forEach((fn) => fn({ detail }));
  return { posted, answers, served, post };
}

const settled = () => new Promise((resolve) => setImmediate(resolve));

test('each text goes on tagged with the frame and its location; other details go nowhere', () => {
  const top = loadFrame(() => Promise.resolve());
  top.post('{"_action":"x"}');
  top.post({ not: 'text' });
  const framed = loadFrame(() => Promise.resolve(), { top: false });
  framed.post('hi');
  assert.deepEqual(top.posted, ['Thttp://h/p#f\n{"_action":"x"}']);
  assert.deepEqual(framed.posted, ['Fhttp://h/p#f\nhi']);
});

test('only the tool answer, the JSON array in the rejection, reaches the page', async () => {
  // Made only when posted: a rejection nobody handles yet would be reported.
  const settlements = [
    [() => Promise.reject(new Error('[1,"a-1",null]')), ['[1,"a-1",null]']],
    [() => Promise.reject(new Error('[0,"a-2","Connection refused (os error 111)"]')),
     ['[0,"a-2","Connection refused (os error 111)"]']],
    [() => Promise.resolve(undefined), []],                // no answer for the message
    [() => Promise.resolve('[1,"a-3",null]'), []],         // answers never come as values
    [() => Promise.reject(new Error('Handler failed')), []],  // WebKit's own failure
    [() => Promise.reject('[1,"a-4",null]'), []],          // not an error object
  ];
  for (const [settle, expected] of settlements) {
    const frame = loadFrame(settle);
    frame.post('m');
    await settled();
    assert.deepEqual(frame.answers, expected);
  }
});

test('a service answer, the caller\'s line after its tag, goes to the page as that line', async () => {
  const settlements = [
    [() => Promise.reject(new Error('service\n{"_cbid":"q1","result":[1]}')),
     ['{"_cbid":"q1","result":[1]}'], []],
    [() => Promise.reject(new Error('service\n not json')), [' not json'], []],
    [() => Promise.reject(new Error('Service\n{}')), [], []],  // the tag is exact
    [() => Promise.reject(new Error('[1,"a-1",null]')), [], ['[1,"a-1",null]']],
  ];
  for (const [settle, served, answers] of settlements) {
    const frame = loadFrame(settle);
    frame.post('m');
    await settled();
    assert.deepEqual(frame.served, served);
    assert.deepEqual(frame.answers, answers);
  }
});
