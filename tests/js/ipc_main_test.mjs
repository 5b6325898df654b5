// The page's channel script: window.ipc, and the service lines it hands to
// the page's three functions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

const source = readFileSync(new URL('../../src/webview/ipc_main.js', import.meta.url), 'utf8');
const run = new Function('window', 'document', 'EventTarget', 'CustomEvent', 'setTimeout', source);

// A page that records every call of its three functions; `thrown` collects
// what the script throws again from a timer, once `runTimers` runs them.
function loadPage() {
  const calls = [];
  const thrown = [];
  const timers = [];
  const listeners = {};
  const window = {
    _brondapiResolve: (id, result) => calls.push(['resolve', id, result]),
    _brondapiReject: (id, error) => calls.push(['reject', id, error]),
    _brondapiEvent: (msg) => calls.push(['event', msg]),
  };
  const document = {
    addEventListener(type, fn) { (listeners[type] = listeners[type] || []).push(fn); },
  };
  const runTimers = () => {
    while (timers.length) {
      try { timers.shift()(); } catch (e) { thrown.push(e); }
    }
  };
  const sent = [];
  run(window, document, { prototype: { dispatchEvent(event) { sent.push(event.detail); } } },
      class { constructor(type, init) { this.detail = init && init.detail; } },
      (fn) => timers.push(fn));
  const serve = (detail) => (listeners['pavix-service'] || []).forEach((fn) => fn({ detail }));
  const batch = (lines, after = 0) => serve({ after, lines });
  const flow = (detail) => (listeners['pavix-flow'] || []).forEach((fn) => fn({ detail }));
  return { window, calls, thrown, serve, batch, runTimers, sent, flow };
}

test('each line of a batch calls the function it names, in order', () => {
  const page = loadPage();
  page.batch([
    '{"_cbid":"3","result":{"a":1}}',
    '{"_cbid":"c2","error":"no such service","result":7}',
    '{"_cbid":0,"_event":"tick","n":1}',
    '{"_cbid":"c3","error":""}',
    '{"result":"neither"}',
    'not json {',
    '{"_event":"\u00e9","data":["\u00df",null]}',
  ]);
  assert.deepEqual(page.calls, [
    ['resolve', '3', { a: 1 }],
    ['reject', 'c2', 'no such service'],
    ['event', { _cbid: 0, _event: 'tick', n: 1 }],
    ['resolve', 'c3', undefined],
    ['event', { _event: '\u00e9', data: ['\u00df', null] }],
  ]);
  page.runTimers();
  assert.equal(page.thrown.length, 1);
  assert.ok(page.thrown[0] instanceof SyntaxError);
});

test('one line alone, as an answer through a request\'s reply, is served the same way', () => {
  const page = loadPage();
  page.serve('{"_cbid":"q7","result":{"rows":[1]}}');
  page.serve({ not: 'lines' });
  page.serve(['{"_event":"an array is no batch"}']);
  assert.deepEqual(page.calls, [['resolve', 'q7', { rows: [1] }]]);
});

test('a batch waits for the answers sent before it, and no longer than a while', () => {
  const page = loadPage();
  page.batch(['{"_event":"second"}'], 1);
  page.batch(['{"_event":"third"}'], 1);
  assert.deepEqual(page.calls, []);
  page.serve('{"_cbid":"first","result":1}');
  page.batch(['{"_event":"fourth"}'], 2);
  assert.deepEqual(page.calls.map((c) => c[1]._event || c[1]), ['first', 'second', 'third']);
  // The answer it waits for went to a document that has gone.
  page.runTimers();
  assert.deepEqual(page.calls.map((c) => c[1]._event || c[1]),
                   ['first', 'second', 'third', 'fourth']);
  page.serve('{"_cbid":"late","result":3}');
  page.batch(['{"_event":"fifth"}'], 3);
  assert.equal(page.calls.length, 6);
});

test('a function that throws or is missing stops only its own line', () => {
  const page = loadPage();
  page.window._brondapiEvent = () => { throw new Error('page bug'); };
  delete page.window._brondapiReject;
  page.batch(['{"_event":"x"}', '{"_cbid":"a","error":"e"}', '{"_cbid":"b","result":2}']);
  assert.deepEqual(page.calls, [['resolve', 'b', 2]]);
  page.runTimers();
  assert.deepEqual(page.thrown.map((e) => e.constructor.name), ['Error', 'TypeError']);
});

// While the caller has not read what waits for it, what the page posts waits
// in the page, in order; only its saved data, which never goes to the
// caller, goes on.
test('while the tool holds the channel, posts wait but saved data goes on', () => {
  const page = loadPage();
  const post = (message) => page.window.ipc.postMessage(JSON.stringify(message));
  post({ _action: 'svc.a' });
  page.flow('hold');
  post({ _action: 'svc.b' });
  post({ _action: 'store-save', key: 'k', value: '1' });
  post({ button: 'done' });
  page.window.ipc.postMessage('not json');
  post({ _action: 'svc.c' });
  assert.deepEqual(page.sent.map((text) => text.slice(0, 22)),
                   ['{"_action":"svc.a"}', '{"_action":"store-save']);
  page.flow('go');
  assert.deepEqual(page.sent.slice(2),
                   ['{"_action":"svc.b"}', '{"button":"done"}', 'not json', '{"_action":"svc.c"}']);
});
