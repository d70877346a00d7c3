// platforms: linux
// The control interface is its own user's: another local user's programs
// are refused whatever they ask, except the playout automation's title
// calls, which any local user may make. Runs as root, the other user being
// "nobody".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { freshConfig, startServing, stopAgent, request, PORT } from './lib/agent.mjs';

const isRoot = process.getuid?.() === 0;
const skip = isRoot ? false : 'needs root to make requests as the user "nobody" (setpriv)';

let agent;
let config;
let settingsFile;

before(async () => {
  if (!isRoot) return;
  config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  settingsFile = path.join(config.appDir, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({ serverUrl: 'http://127.0.0.1:9', device: 'Studio tone' }));
  agent = await startServing(['--background'], config);
});

after(async () => {
  if (agent) await stopAgent(agent);
  config?.cleanup();
});

// One request made by curl running as "nobody": its status and body.
function asNobody(method, urlPath, body) {
  const args = ['--reuid=nobody', '--regid=nogroup', '--clear-groups', 'curl', '-s', '--max-time', '10',
    '-X', method, '-H', `Host: 127.0.0.1:${PORT}`, '-w', '\n%{http_code}'];
  if (body !== undefined) args.push('-H', 'Content-Type: application/json', '--data-binary', body);
  args.push(`http://127.0.0.1:${PORT}${urlPath}`);
  const r = spawnSync('setpriv', args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `curl as nobody: ${r.stderr}`);
  const cut = r.stdout.lastIndexOf('\n');
  return { status: Number(r.stdout.slice(cut + 1)), body: r.stdout.slice(0, cut) };
}

// A held event stream answers its head and then keeps going: the head is
// all that is wanted here.
function headOf(urlPath) {
  return new Promise((resolve, reject) => {
    const req = http.get({ host: '127.0.0.1', port: PORT, path: urlPath, headers: { Host: `127.0.0.1:${PORT}` }, agent: false },
      (res) => { resolve(res.statusCode); req.destroy(); });
    req.on('error', reject);
    req.setTimeout(10000, () => req.destroy(new Error(`no head for ${urlPath}`)));
  });
}

const routes = [
  ['GET', '/api/state'],
  ['GET', '/'],
  ['GET', '/api/activity'],
  ['GET', '/api/events'],
  ['POST', '/api/settings', JSON.stringify({ device: 'Silent input', metaFile: '/etc/shadow' })],
  ['POST', '/api/pair', JSON.stringify({ code: '123456' })],
  ['POST', '/api/unpair', '{}'],
  ['POST', '/api/startup', JSON.stringify({ on: false })],
];

test('another user is refused on every route but the automation\'s', { skip }, () => {
  const before = fs.readFileSync(settingsFile);
  for (const [method, urlPath, body] of routes) {
    const r = asNobody(method, urlPath, body);
    assert.equal(r.status, 403, `${method} ${urlPath} as nobody`);
    assert.equal(r.body, 'forbidden\n', `${method} ${urlPath} as nobody`);
  }
  assert.deepEqual(fs.readFileSync(settingsFile), before, 'the settings file is untouched');
});

test('another user may set the title and start an ad break', { skip }, async () => {
  const np = asNobody('GET', '/np?artist=Other&title=User');
  assert.equal(np.status, 200);
  assert.equal(np.body, 'ok');
  const state = JSON.parse((await request('GET', '/api/state')).body);
  assert.match(JSON.stringify(state), /Other - User|"User"/, 'the title arrived');
  assert.equal(asNobody('POST', '/adbreak?seconds=30').status, 200);
});

test('the agent\'s own user reaches every route', { skip }, async () => {
  for (const [method, urlPath, body] of routes) {
    const status = urlPath === '/api/events'
      ? await headOf(urlPath)
      : (await request(method, urlPath, { body, headers: body ? { 'Content-Type': 'application/json' } : {} })).status;
    assert.notEqual(status, 403, `${method} ${urlPath} as the agent's user`);
    assert.ok(status === 200 || status === 400, `${method} ${urlPath}: ${status}`);
  }
});
