#!/usr/bin/env node
// Four ways to use pavix from Node.
// Run it with pavix on the PATH, or say which binary: PAVIX=build/pavix node ask.js
'use strict';
const { spawn } = require('child_process');
const os = require('os');
const path = require('path');
const readline = require('readline');
const { pathToFileURL } = require('url');

const PAVIX = process.env.PAVIX || 'pavix';
const PAGES = path.join(__dirname, '..', 'pages');

// USER, or where it is not set (cron, a container) the account's name; '' for none.
function loginName() {
  try {
    return process.env.USER || os.userInfo().username;
  } catch (e) {
    return '';
  }
}

// Shows one pavix window and resolves to its result record.
function ask(options) {
  return new Promise((resolve, reject) => {
    const child = spawn(PAVIX, [], { stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('error', reject);
    child.on('close', (code) => {
      // 101: the options or the display were not usable.
      if (code !== 0) reject(new Error(err.trim()));
      else resolve(JSON.parse(out));
    });
    child.stdin.end(JSON.stringify(options) + '\n');
  });
}

// Runs pavix in service mode: each action line the page sends goes to
// handlers[action](message), whose value (or promise) is the reply's result;
// a thrown error becomes the reply's error. Resolves to the result record.
function serve(options, handlers) {
  return new Promise((resolve, reject) => {
    const child = spawn(PAVIX, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    child.on('error', reject);
    child.stdin.write(JSON.stringify({ ...options, service: true }) + '\n');
    let result = null;
    readline.createInterface({ input: child.stdout }).on('line', async (line) => {
      const message = JSON.parse(line);
      if (message._action === undefined) {  // the result line ends the run
        result = message;
        child.stdin.end();
        return;
      }
      const handler = handlers[message._action];
      if (!handler) return;  // title updates and other actions: not served here
      let reply;
      try {
        reply = { _cbid: message._cbid, result: (await handler(message)) ?? null };
      } catch (error) {
        reply = { _cbid: message._cbid, error: String(error.message || error) };
      }
      child.stdin.write(JSON.stringify(reply) + '\n');
    });
    child.on('close', () => resolve(result));
  });
}

async function main() {
  // 1. A message dialog. Enter presses the last button; closing the window
  //    answers with the first one.
  let answer = await ask({ title: 'pavix example: deploy', message: 'Deploy to production?',
                           buttons: ['Cancel', 'Deploy'] });
  console.log(`message: ${answer.button}`);

  // 2. An input prompt, filled in with the login name, that gives up after 20 seconds.
  answer = await ask({ title: 'pavix example: name', message: 'Your name?', allowInput: true,
                       defaultValue: loginName(), inputPlaceholder: 'name',
                       timeout: 20 });
  console.log(`input: ${answer.timeout ? '(no answer)' : answer.value}`);

  // 3. A page of your own (URL mode); it answers with a form of its own.
  answer = await ask({ url: pathToFileURL(path.join(PAGES, 'visits.html')).href });
  console.log(`page: ${answer.button}, visit ${answer.form?.visits ?? '?'}`);

  // 4. Service mode: the page's native calls come here to be served.
  let sent = 'nothing sent';
  answer = await serve({ url: pathToFileURL(path.join(PAGES, 'service.html')).href }, {
    'udp-send': (message) => {
      // A real service would send the datagram; this one only reports it.
      const data = Buffer.from(message.data, 'base64').toString();
      sent = `page sent "${data}" to ${message.host}:${message.port}`;
      return null;
    },
  });
  console.log(`service: ${sent}; result ${answer.button}`);
}

main().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
