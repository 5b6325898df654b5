// The page API's own bookkeeping (call ids and their time limit, stream events kept until their
// callbacks exist, listener callbacks, what tcp.write and tcp.connect post), run on a
// stand-in document: the tool's replies are made by calling the reply
// functions the way a reply script does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { webcrypto } from 'node:crypto';

import { read, readPageApi } from './page_sources.mjs';
// As the tool puts it together: the window's keys (in service mode when the
// test's window says so), then the page API.
const source = read('window_keys.js') + '(true, window.testService === true);\n' + readPageApi();
const run = new Function('window', 'document', 'localStorage', 'crypto', 'setTimeout',
                         'clearTimeout', 'CustomEvent', 'console', 'performance', 'location',
                         source);

// One document with the page API: what it posted, its pending timers, and
// the errors its callbacks threw (reported from timers, as in a browser).
function loadPage(config, service = false) {
  const posted = [];
  const windowListeners = {};
  const timers = new Map();
  const clock = { now: 0 };
  let lastTimer = 0;
  const quiet = { log() {}, warn() {}, error() {} };
  const window = {
    ipc: { postMessage: (text) => posted.push(JSON.parse(text)) },
    pavixConfig: config,
    testService: service,
    addEventListener(type, fn) { (windowListeners[type] = windowListeners[type] || []).push(fn); },
    dispatchEvent() {},
    close() {},
  };
  const listeners = {};
  const document = {
    addEventListener(type, fn) { (listeners[type] = listeners[type] || []).push(fn); },
  };
  run(window, document, { clear() {} },
      { getRandomValues: (bytes) => webcrypto.getRandomValues(bytes) },
      (fn, ms) => { timers.set(++lastTimer, { fn, ms, due: clock.now + (ms || 0) }); return lastTimer; },
      (id) => timers.delete(id),
      class { constructor(type, init) { this.type = type; this.detail = init && init.detail; } },
      quiet, { now: () => clock.now }, { protocol: 'http:', href: 'http://h/' });
  const page = {
    window, posted, timers, clock, api: window.nuvapi,
    // A key pressed in the page: whether the tool's listener cancelled it
    // and stopped the page's own handlers.
    press(key, repeat = false) {
      const event = { key, repeat, prevented: false, stopped: false,
                      preventDefault() { this.prevented = true; },
                      stopImmediatePropagation() { this.stopped = true; } };
      for (const fn of windowListeners.keydown || []) fn(event);
      return { prevented: event.prevented, stopped: event.stopped };
    },
    // Moves the clock on and runs the timers due by then, as a browser would.
    advance(ms) {
      clock.now += ms;
      for (const [id, timer] of [...timers]) {
        if (timer.ms === undefined || timer.due > clock.now) continue;
        timers.delete(id);
        timer.fn();
      }
    },
    // Errors thrown by page callbacks, reported by zero-delay timers.
    thrown() {
      const errors = [];
      for (const [id, timer] of timers) {
        if (timer.ms !== undefined) continue;
        timers.delete(id);
        try { timer.fn(); } catch (e) { errors.push(e.message); }
      }
      return errors;
    },
    // An answer that came back through a call's own message, as the
    // tool's script world hands it on.
    answer(detail) {
      for (const fn of listeners['pavix-reply'] || []) fn({ type: 'pavix-reply', detail });
    },
    // The `_cbid` of the last call posted with `action`.
    idOf(action) { return posted.filter((m) => m._action === action).at(-1)._cbid; },
  };
  return page;
}

// Lets promise continuations and queued microtasks run.
const settle = () => new Promise((resolve) => setImmediate(resolve));

// With escapeCloses off, Escape is the page's: it goes on to the page's
// handlers untouched; in service mode the caller hears of it too, once per
// press.
test('Escape is the tool\'s unless escapeCloses is off; F11 always is', () => {
  const taken = { prevented: true, stopped: true };
  const untouched = { prevented: false, stopped: false };
  const off = { escapeCloses: false };
  const cases = [
    [undefined, 'Escape', taken, [{ _action: 'escape', canClose: true }]],
    [{ escapeCloses: true }, 'Escape', taken, [{ _action: 'escape', canClose: true }]],
    [off, 'Escape', untouched, []],
    [off, 'Escape', untouched, [{ _action: 'escape', canClose: false }], 'service'],
    [off, 'Escape', untouched, [], 'service', 'repeated'],
    [off, 'F11', taken, [{ _action: 'toggleFullscreen' }]],
    [off, 'a', untouched, []],
  ];
  for (const [config, key, handled, posts, service, repeat] of cases) {
    const page = loadPage(config, !!service);
    const label = `${JSON.stringify(config)} ${key} ${service || ''} ${repeat || ''}`;
    assert.deepEqual(page.press(key, !!repeat), handled, label);
    assert.deepEqual(page.posted, posts, label);
  }
});

test('call ids are unique for the run: a random prefix per document, then a count', () => {
  const first = loadPage(), second = loadPage();
  first.api.udp.send('127.0.0.1', 9, 'a');
  first.api.udp.send('127.0.0.1', 9, 'b');
  second.api.udp.send('127.0.0.1', 9, 'c');
  const [a, b] = first.posted.map((m) => m._cbid);
  const c = second.posted[0]._cbid;
  assert.match(a, /^[0-9a-f]{16}-1$/);
  assert.equal(b, a.replace(/1$/, '2'));
  assert.match(c, /^[0-9a-f]{16}-1$/);
  assert.notEqual(c, a);
});

test('calls run out of time in order under one timer; settled ones never do', async () => {
  const page = loadPage();
  const outcome = [];
  const call = (name) => page.api.udp.send('127.0.0.1', 9, name).then(
      () => outcome.push(name + ' sent'), (e) => outcome.push(name + ': ' + e.message));
  call('a');
  page.clock.now += 10000;
  call('b');
  call('c');
  for (let i = 0; i < 200; i++) {
    call('quick');
    page.window._nuvapiResolve(page.posted.at(-1)._cbid, null);
  }
  assert.equal(page.timers.size, 1);
  page.window._nuvapiResolve(page.posted[1]._cbid, null);  // b answers in time
  page.advance(20000);  // a's 30 s are up, c's not yet
  await settle();
  assert.deepEqual(outcome.filter((o) => o !== 'quick sent'),
                   ['b sent', 'a: pavix IPC timeout: udp-send']);
  page.advance(10000);
  await settle();
  assert.equal(outcome.at(-1), 'c: pavix IPC timeout: udp-send');
  assert.equal(page.timers.size, 0);
  page.window._nuvapiResolve(page.posted[2]._cbid, null);  // too late: nothing happens
  await settle();
  assert.equal(outcome.filter((o) => o.startsWith('c')).length, 1);
});

test("a reply meant for another document's call settles nothing here", async () => {
  const gone = loadPage(), shown = loadPage();
  gone.api.udp.sendReceive('127.0.0.1', 9, 'old', 1000);
  const outcome = [];
  shown.api.udp.sendReceive('127.0.0.1', 9, 'new', 1000).then(
      (bytes) => outcome.push(new TextDecoder().decode(bytes)), (e) => outcome.push(e.message));
  shown.window._nuvapiResolve(gone.idOf('udp-send-receive'), btoa('old reply'));
  shown.window._nuvapiReject("bad'id\n", 'no');
  await settle();
  assert.deepEqual(outcome, []);
  shown.window._nuvapiResolve(shown.idOf('udp-send-receive'), btoa('new reply'));
  await settle();
  assert.deepEqual(outcome, ['new reply']);
});

test("answers through the call's own message settle it; a page's own message hears as by script", async () => {
  const page = loadPage();
  const outcome = [];
  const raw = [];
  const before = { resolve: page.window._nuvapiResolve, reject: page.window._nuvapiReject };
  page.window._nuvapiResolve = (id, value) => { raw.push(['resolve', id, value]); before.resolve(id, value); };
  page.window._nuvapiReject = (id, ...args) => { raw.push(['reject', id, ...args]); before.reject(id, ...args); };
  const note = (name) => [(v) => outcome.push([name, v]), (e) => outcome.push([name, e.message])];
  page.api.udp.send('127.0.0.1', 9, 'a').then(...note('send'));
  const sent = page.idOf('udp-send');
  page.api.udp.sendReceive('127.0.0.1', 9, 'b', 1000).then(...note('exchange'));
  const exchanged = page.idOf('udp-send-receive');
  page.api.http.fetch('http://h/x').then((r) => r.text()).then(...note('fetch'));
  await settle();
  const fetched = page.idOf('http-fetch');
  const response = { body: 'h\u00e9', headers: { 'content-type': 'text/plain' }, status: 200,
                     statusText: 'OK', url: 'http://h/x' };
  page.answer(JSON.stringify([1, sent, null]));
  page.answer(JSON.stringify([0, exchanged, 'timed out']));
  page.answer(JSON.stringify([1, fetched, response]));
  page.answer(JSON.stringify([1, 'mine', response]));
  page.answer(JSON.stringify([0, 'mine too', 'status code 404', response]));
  page.answer(null);  // not an answer: ignored
  await settle();
  await settle();
  assert.deepEqual(outcome, [['send', null], ['exchange', 'timed out'], ['fetch', 'h\u00e9']]);
  const base64 = Buffer.from(JSON.stringify(response)).toString('base64');
  assert.deepEqual(raw, [['resolve', 'mine', base64], ['reject', 'mine too', 'status code 404', base64]]);
});

test('a fetch that runs out of time ends its transfer', async () => {
  const page = loadPage();
  const outcome = [];
  page.api.http.fetch('http://h/slow').then(() => outcome.push('answered'), (e) => outcome.push(e.message));
  await settle();
  const id = page.idOf('http-fetch');
  page.advance(30000);
  await settle();
  await settle();
  assert.deepEqual(outcome, ['pavix IPC timeout: http-fetch']);
  assert.deepEqual(page.posted.at(-1), { _action: 'http-abort', callId: id });
});

test('a listener gets the datagrams that arrive in the same evaluation as its listen reply', async () => {
  const page = loadPage();
  const got = [];
  const handle = page.api.udp.listen(0, (bytes, from) => got.push([String.fromCharCode(...bytes), from]));
  page.window._nuvapiResolve(page.idOf('udp-listen'), { listenId: 'L1', port: 4000 });
  page.window._nuvapiUdpReceive('L1', btoa('hi'), '127.0.0.1', 5000);
  page.window._nuvapiUdpReceive('L2', btoa('not ours'), '127.0.0.1', 5000);
  assert.deepEqual(got, [['hi', { host: '127.0.0.1', port: 5000 }]]);
  assert.equal((await handle).port, 4000);
});

test('tcp.write sends text as text and exactly the bytes a binary value covers', async () => {
  const page = loadPage();
  const refused = [
    [5, 'number'], [[104, 105], 'Array'], [null, 'null'], [undefined, 'undefined'], [{}, 'Object'],
  ];
  for (const [data, type] of refused) {
    await assert.rejects(page.api.tcp.write(1, data), {
      name: 'TypeError',
      message: 'tcp.write: data must be a string, a Uint8Array, an ArrayBuffer or another ' +
               'ArrayBuffer view, not ' + type,
    });
  }
  assert.deepEqual(page.posted, []);
  const buffer = new Uint8Array([0x82, 0x00, 0xff, 0x10, 0x20, 0x30]).buffer;
  const sent = [
    ['text', { data: 'text' }],
    ['\u00e9', { data: '\u00e9' }],
    [new Uint8Array([0x82, 0x00, 0xff]), { dataBase64: 'ggD/' }],
    [buffer, { dataBase64: btoa('\x82\x00\xff\x10\x20\x30') }],
    // A view sends only its part of the buffer.
    [new Uint8Array(buffer, 2, 2), { dataBase64: btoa('\xff\x10') }],
    [new Uint16Array(buffer, 2, 1), { dataBase64: btoa('\xff\x10') }],
    [new DataView(buffer, 4), { dataBase64: btoa('\x20\x30') }],
    [new Uint8Array(0), { dataBase64: '' }],
  ];
  for (const [data, members] of sent) {
    page.api.tcp.write(1, data);
    const { _action, _cbid, streamId, ...rest } = page.posted.at(-1);
    assert.equal(_action, 'tcp-write');
    assert.deepEqual(rest, members);
  }
});

test('tcp.connect takes tls alone or an options object', () => {
  const page = loadPage();
  const cases = [
    [[], {}],
    [[true], { tls: true }],
    [[false], { tls: false }],
    [[{ tls: true, binary: true }], { tls: true, binary: true }],
    [[{ binary: true }], { binary: true }],
  ];
  for (const [args, members] of cases) {
    page.api.tcp.connect('127.0.0.1', 25, ...args);
    const { _action, _cbid, host, port, ...rest } = page.posted.at(-1);
    assert.deepEqual(rest, members, JSON.stringify(args));
  }
});

test('a binary stream hands onData Uint8Array chunks in order, counting bytes for its bound', async () => {
  const page = loadPage(), window = page.window;
  const id = page.api.tcp.connect('127.0.0.1', 6379, { binary: true });
  window._nuvapiResolve(page.idOf('tcp-connect'), 7);
  await id;
  // Kept before onData; 16 MiB of bytes is within the bound.
  window._nuvapiTcpData(7, 'ggD/', true);
  const mebibyte = btoa('\xff'.repeat(1 << 20));
  for (let i = 0; i < 15; i++) window._nuvapiTcpData(7, mebibyte, true);
  window._nuvapiTcpData(7, btoa('\xff'.repeat((1 << 20) - 3)), true);
  const chunks = [];
  page.api.tcp.onData(7, (d) => chunks.push(d));
  await settle();
  window._nuvapiTcpData(7, 'AQ==', true);
  assert.ok(chunks.every((c) => c instanceof Uint8Array));
  assert.deepEqual([...chunks[0]], [0x82, 0x00, 0xff]);
  assert.equal(chunks.length, 18);
  assert.equal(chunks.slice(0, 17).reduce((n, c) => n + c.length, 0), 16 << 20);
  assert.deepEqual([...chunks[17]], [1]);
  assert.ok(!page.posted.some((m) => m._action === 'tcp-close'));

  // One byte past the bound closes a stream that has no reader.
  const other = page.api.tcp.connect('127.0.0.1', 6379, { binary: true });
  window._nuvapiResolve(page.idOf('tcp-connect'), 8);
  await other;
  for (let i = 0; i < 16; i++) window._nuvapiTcpData(8, mebibyte, true);
  window._nuvapiTcpData(8, 'AQ==', true);
  assert.deepEqual(page.posted.at(-1), { _action: 'tcp-close', streamId: 8 });
});

// Stream event orders. Steps run in one evaluation unless a 'later' step
// lets the page's continuations run first:
//   connect        tcp.connect; its continuation registers `register`
//   resolve        the connect is answered with stream 7
//   reject         the connect fails
//   data/error/close  an event of stream 7 (as the tool's reader sends it)
//   on:<slot>      the page registers a callback itself
//   pageClose      the page closes stream 7
//   later          promise continuations and microtasks run
const streamCases = [
  { name: 'a greeting in the same evaluation as the connect reply',
    register: ['onData', 'onError', 'onClose'],
    steps: ['connect', 'resolve', 'data:220 ready', 'close:false'],
    expect: ['data:220 ready', 'close:false'] },
  { name: 'events before the connect reply are not this document\'s (the tool answers first)',
    register: ['onData', 'onClose'],
    steps: ['connect', 'data:a', 'later', 'resolve', 'data:b'],
    expect: ['data:b'] },
  { name: 'onClose registered before onData still comes after the data',
    register: ['onClose', 'onData'],
    steps: ['connect', 'resolve', 'data:a', 'data:b', 'close:false'],
    expect: ['data:a', 'data:b', 'close:false'] },
  { name: 'without onError, the close still comes; the error waits for its callback',
    register: ['onData', 'onClose'],
    steps: ['connect', 'resolve', 'data:a', 'error:reset', 'close:true', 'later', 'on:onError'],
    expect: ['data:a', 'close:true', 'error:reset'] },
  { name: 'callbacks registered much later get everything, in order, then live events',
    register: [],
    steps: ['connect', 'resolve', 'data:a', 'later', 'data:b', 'later', 'on:onData', 'data:c',
            'on:onClose', 'close:false'],
    expect: ['data:a', 'data:b', 'data:c', 'close:false'] },
  { name: 'events of a stream this document never connected are ignored, callbacks or not',
    register: [],
    steps: ['data:old', 'on:onData', 'on:onClose', 'later', 'data:new', 'close:false'],
    expect: [] },
  { name: 'events kept during a connect that fails are let go with it',
    register: [],
    steps: ['connect', 'data:not ours', 'reject', 'later', 'on:onData'],
    expect: [] },
  { name: 'the page closing the stream forgets its events',
    register: ['onData', 'onClose'],
    steps: ['connect', 'resolve', 'data:a', 'later', 'pageClose', 'data:b', 'close:false'],
    expect: ['data:a'] },
  { name: 'a data callback that throws stops neither the next data nor the close',
    register: ['onData', 'onClose'], throwing: true,
    steps: ['connect', 'resolve', 'data:a', 'data:b', 'close:false'],
    expect: ['data:a', 'data:b', 'close:false'], thrown: ['data:a', 'data:b'] },
];

for (const c of streamCases) {
  test('stream events: ' + c.name, async () => {
    const page = loadPage(), window = page.window;
    const seen = [];
    const recorder = (kind) => (value) => {
      seen.push(kind + ':' + value);
      if (c.throwing && kind === 'data') throw new Error(kind + ':' + value);
    };
    const kinds = { onData: 'data', onError: 'error', onClose: 'close' };
    for (const step of c.steps) {
      const [what, value] = step.split(/:(.*)/s);
      if (what === 'connect') {
        page.api.tcp.connect('127.0.0.1', 25).then((id) => {
          for (const slot of c.register) page.api.tcp[slot](id, recorder(kinds[slot]));
        }, () => {});
      } else if (what === 'resolve') {
        window._nuvapiResolve(page.idOf('tcp-connect'), 7);
      } else if (what === 'reject') {
        window._nuvapiReject(page.idOf('tcp-connect'), 'Connection refused (os error 111)');
      } else if (what === 'data') {
        window._nuvapiTcpData(7, value);
      } else if (what === 'error') {
        window._nuvapiTcpError(7, value);
      } else if (what === 'close') {
        window._nuvapiTcpClose(7, value === 'true');
      } else if (what === 'on') {
        page.api.tcp[value](7, recorder(kinds[value]));
      } else if (what === 'pageClose') {
        page.api.tcp.close(7);
      } else if (what === 'later') {
        await settle();
      }
    }
    await settle();
    assert.deepEqual(seen, c.expect);
    assert.deepEqual(page.thrown(), c.thrown || []);
  });
}

test('too much text before onData closes the stream and says why; nothing else is lost', async () => {
  const page = loadPage(), window = page.window;
  const chunk = 'x'.repeat(1 << 20);
  const id = page.api.tcp.connect('127.0.0.1', 25);
  window._nuvapiResolve(page.idOf('tcp-connect'), 7);
  await id;
  for (let i = 0; i < 17; i++) window._nuvapiTcpData(7, chunk);
  window._nuvapiTcpData(7, 'after the bound');
  window._nuvapiTcpClose(7, false);
  assert.deepEqual(page.posted.at(-1), { _action: 'tcp-close', streamId: 7 });
  let text = 0;
  const seen = [];
  page.api.tcp.onData(7, (d) => { text += d.length; });
  page.api.tcp.onError(7, (m) => seen.push(['error', text, m]));
  page.api.tcp.onClose(7, (hadError) => seen.push(['close', text, hadError]));
  await settle();
  const limit = 16 << 20;
  assert.deepEqual(seen, [
    ['error', limit, 'Stream 7 closed: more than 16 MiB of data arrived before a data callback was registered'],
    ['close', limit, true],
  ]);
});

test('after an overflow, a page without onData still gets the error and the close', async () => {
  const page = loadPage(), window = page.window;
  const seen = [];
  const id = page.api.tcp.connect('127.0.0.1', 25).then((streamId) => {
    page.api.tcp.onError(streamId, (m) => seen.push('error'));
    page.api.tcp.onClose(streamId, (hadError) => seen.push('close:' + hadError));
  });
  window._nuvapiResolve(page.idOf('tcp-connect'), 7);
  await id;
  window._nuvapiTcpData(7, 'x'.repeat((16 << 20) + 1));
  assert.deepEqual(seen, ['error', 'close:true']);
});
