// The storage half of the page scripts on a stand-in localStorage: what a new
// document starts with (stored_data.js, called as the tool calls it), and
// what the storage methods tell the tool.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { read, readPageApi } from './page_sources.mjs';
const storedData = read('stored_data.js');
const pageApi = readPageApi();

class FakeStorage {
  constructor(entries = {}) { this.map = new Map(Object.entries(entries)); }
  get length() { return this.map.size; }
  key(i) { return [...this.map.keys()][i] ?? null; }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(String(k), String(v)); }
  removeItem(k) { this.map.delete(k); }
  clear() { this.map.clear(); }
  entries() { return Object.fromEntries(this.map); }
}

function windowWith(storage) {
  const posted = [];
  const window = {
    localStorage: storage,
    ipc: { postMessage: (text) => posted.push(JSON.parse(text)) },
    addEventListener() {},
    dispatchEvent() {},
  };
  return { window, posted };
}

// Runs stored_data.js in a document whose localStorage holds `entries`.
function startDocument(entries, known, items) {
  const storage = new FakeStorage(entries);
  const { window, posted } = windowWith(storage);
  new Function('window', 'console', storedData + '(' + JSON.stringify(known) + ', ' +
               JSON.stringify(items) + ');')(window, { error() {} });
  assert.deepEqual([...window.__pavixStoredData], items, 'handed to the page API as they came');
  return { local: storage.entries(), posted };
}

const cases = [
  {
    name: 'the stored values replace this run\'s copy, and keys removed elsewhere go',
    entries: { pavix_a: '1', pavix_gone: '2', own: 'x' },
    known: true,
    items: [['a', '10'], ['b', '20']],
    local: { pavix_a: '10', pavix_b: '20', own: 'x' },
  },
  {
    name: 'a key such as __proto__ is a key like any other',
    entries: {},
    known: true,
    items: [['__proto__', '"p"'], ['constructor', '1']],
    local: { pavix___proto__: '"p"', pavix_constructor: '1' },
  },
  {
    name: 'the first document of an origin the store never saw keeps what it has, to offer it',
    entries: { pavix_old: '"kept"', pavix_a: '1', own: 'x' },
    known: false,
    items: [['a', '2']],
    local: { pavix_old: '"kept"', pavix_a: '2', own: 'x' },
  },
];

for (const c of cases) {
  test('new document: ' + c.name, () => {
    const { local, posted } = startDocument(c.entries, c.known, c.items);
    assert.deepEqual(local, c.local);
    assert.deepEqual(posted, []);
  });
}

// A document with the page API; `reset` as the caller's option, `start` the
// values stored_data.js hands over.
function pageWith(entries, { reset = false, start = [], listeners = {} } = {}) {
  const storage = new FakeStorage(entries);
  const { window, posted } = windowWith(storage);
  window.addEventListener = (type, listener) => { listeners[type] = listener; };
  window.pavixConfig = { escapeCloses: true, reset };
  Object.defineProperty(window, '__pavixStoredData', { value: new Map(start), configurable: true });
  const timers = [];
  const quiet = { log() {}, warn() {}, error() {} };
  new Function('window', 'document', 'localStorage', 'crypto', 'setTimeout', 'clearTimeout',
               'CustomEvent', 'console', 'performance', 'location', pageApi)(
    window, { addEventListener() {} }, storage, { getRandomValues: (bytes) => bytes },
    (fn) => timers.push(fn), () => {}, class {}, quiet,
    { now: () => 0 }, { protocol: 'http:', href: 'http://h/' });
  // The timers set while the document started, as the page's loop runs them.
  const runTimers = () => timers.splice(0).forEach((fn) => fn());
  return { window, pavix: window.pavix, storage, posted, runTimers };
}

test('each change is written to this run\'s copy and told to the tool as it is stored', () => {
  const page = pageWith({ pavix_x: '1', own: 'x' });
  assert.equal(page.pavix.saveData('k', { a: [1] }), true);
  assert.equal(page.pavix.saveData(7, undefined), true);
  assert.equal(page.pavix.removeData('x'), true);
  assert.equal(page.pavix.clearData(), true);
  assert.deepEqual(page.posted, [
    { _action: 'store-save', key: 'k', value: '{"a":[1]}' },
    { _action: 'store-save', key: '7', value: 'undefined' },
    { _action: 'store-remove', key: 'x' },
    { _action: 'store-clear' },
  ]);
  assert.deepEqual(page.storage.entries(), { own: 'x' });
});

test('reset empties this run\'s copy and what the document started with', () => {
  const page = pageWith({ pavix_x: '1', own: 'x' }, { reset: true, start: [['x', '1']] });
  assert.deepEqual(page.storage.entries(), {});
  assert.equal(page.pavix.loadData('x', 'gone'), 'gone');
  assert.deepEqual(page.posted, [], 'the tool clears the store as the document comes in');
});

// stored_data_adopt.js, in the tool's own world, posts straight to the tool.
const adoptScript = read('stored_data_adopt.js');

for (const c of [
  { name: 'the top document offers the keys the store lacks', top: true,
    sent: ['T' + 'pavix://localhost/index.html\n' +
           JSON.stringify({ _action: 'store-adopt', key: 'old', value: '"kept"' })] },
  { name: 'a frame offers nothing', top: false, sent: [] },
]) {
  test('old keys: ' + c.name, () => {
    const sent = [];
    const storage = new FakeStorage({ pavix_old: '"kept"', pavix_a: '1', own: 'x' });
    const window = {
      localStorage: storage,
      webkit: { messageHandlers: { pavixipc: { postMessage: (text) => { sent.push(text); } } } },
    };
    window.top = c.top ? window : {};
    new Function('window', 'location', adoptScript + '(["a"]);')(
      window, { href: 'pavix://localhost/index.html' });
    assert.deepEqual(sent, c.sent);
  });
}

// The web view drops a change it could not write while another run held its
// database, and reloads its copy from what it did write.
test('loadData answers what the document knows, whatever the web view\'s copy shows', () => {
  const page = pageWith({ pavix_s: '"start"', pavix_t: '"t"' },
                        { start: [['s', '"start"'], ['t', '"t"'], ['c', '"c"']] });
  assert.equal('__pavixStoredData' in page.window, false, 'handed over, and gone');
  page.pavix.saveData('a', 1);
  page.pavix.removeData('s');
  // The web view's own changes to its copy, which no script makes.
  page.storage.map.delete('pavix_a');
  page.storage.map.set('pavix_s', '"start"');
  assert.equal(page.pavix.loadData('a'), 1);
  assert.equal(page.pavix.loadData('s', 'gone'), 'gone');
  assert.equal(page.pavix.loadData('c'), 'c', 'a start value the copy lacks');
  page.pavix.clearData();
  page.storage.map.set('pavix_t', '"t"');
  assert.equal(page.pavix.loadData('t', 'gone'), 'gone');
  assert.equal(page.pavix.loadData('a', 'gone'), 'gone');
  // A pavix_ key the page writes itself, and the document knows nothing of.
  page.storage.setItem('pavix_own', '"own"');
  assert.equal(page.pavix.loadData('own'), 'own');
});

// saveData is localStorage.setItem of 'pavix_' + key: pages and libraries
// that write such keys through localStorage reach the store as saveData does,
// and a write that is no call is taken back when the document goes.
test('pavix_ keys written through localStorage are told to the tool', () => {
  const listeners = {};
  const page = pageWith({ pavix_kept: '"k"', own: 'x' }, { start: [['kept', '"k"']], listeners });
  page.storage.setItem('pavix_lib', '{"v":1}');
  page.storage.setItem('other', 'not ours');
  page.storage.removeItem('pavix_kept');
  page.storage.removeItem('other');
  assert.deepEqual(page.pavix.loadData('lib'), { v: 1 });
  page.storage.clear();
  page.storage.map.set('pavix_assigned', '2');  // localStorage.pavix_assigned = 2
  listeners.pagehide();
  assert.deepEqual(page.posted, [
    { _action: 'store-save', key: 'lib', value: '{"v":1}' },
    { _action: 'store-remove', key: 'kept' },
    { _action: 'store-clear' },
    { _action: 'store-save', key: 'assigned', value: '2' },
  ]);
});

// A key a page can hold in localStorage but no Unicode text can carry (a
// lone surrogate) goes to the store marked, and comes back as it was.
test('a key with a lone surrogate goes to the store and back unchanged', () => {
  const page = pageWith({});
  assert.equal(page.pavix.saveData('k\ud800', 'v'), true);
  assert.equal(page.pavix.saveData('\ufdd0mark', 1), true);
  const stored = page.posted.map((m) => [m.key, m.value]);
  for (const [key] of stored) assert.ok(key.isWellFormed(), key);
  const storage = new FakeStorage();
  const { window } = windowWith(storage);
  new Function('window', 'console', storedData + '(true, ' + JSON.stringify(stored) + ');')(
    window, { error() {} });
  assert.deepEqual([...window.__pavixStoredData], [['k\ud800', '"v"'], ['\ufdd0mark', '1']]);
  assert.deepEqual(storage.entries(), { 'pavix_k\ud800': '"v"', 'pavix_\ufdd0mark': '1' });
});
