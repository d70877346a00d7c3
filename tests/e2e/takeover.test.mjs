// platforms: linux
// No other program on the computer can take the station's mount: a hostile
// program that watches for every new loopback port and every new program,
// and races to the server the moment a session starts, never reaches it —
// run as another user ("nobody") and as the agent's own user, twenty new
// sessions each. Runs as root (to run a program as "nobody").
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { freshConfig, installAgent, startAgent, stopAgent, waitFor, request, portOpen, PORT } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { startIcecast, freePort } from './lib/icecast.mjs';
import { descendants } from './lib/procs.mjs';

const isRoot = process.getuid?.() === 0;
const skip = isRoot ? false : 'needs root to run the hostile program as the user "nobody" (setpriv)';
const RACER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'lib', 'racer.mjs');
const PASSWORD = 'T4keover-S3cret';
const STATION = 'Takeover FM';
const ROUNDS = 20;

let icecast;
let service;
let agent;
let config;
let installDir;
const results = {};

async function state() { return JSON.parse((await request('GET', '/api/state')).body).status; }

before(async () => {
  if (!isRoot) return;
  icecast = await startIcecast({ sourcePassword: PASSWORD });
  service = await startService(['--token', 'tok-takeover', '--password', PASSWORD, '--bitrate', '128',
    '--station', STATION]);
  await service.set('stream', { host: '127.0.0.1', port: icecast.port, password: PASSWORD, bitrate: 128,
    station: STATION, enabled: true, mount: '/live' });
  installDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-takeover-'));
  fs.chmodSync(installDir, 0o755);
  const bin = installAgent(installDir);
  config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, token: 'tok-takeover', device: 'Studio tone' }));
  agent = startAgent(['--background'], config, {}, bin);
  // A request before the agent listens would be refused, not waited for.
  await waitFor(portOpen, 10000, 'the control page to listen');
  await waitFor(async () => (await state()).streaming && await icecast.mount('/live'), 30000, 'on the air');
});

after(async () => {
  if (agent) await stopAgent(agent);
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
  config?.cleanup();
  if (installDir) fs.rmSync(installDir, { recursive: true, force: true });
  console.log('takeover attempts that reached the server, per user:', JSON.stringify(results));
});

function startRacer(asUser) {
  const leave = [PORT, icecast.port, Number(new URL(service.url).port)];
  const args = [RACER, String(agent.pid), ...leave.map(String)];
  const argv = asUser === 'nobody'
    ? ['setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups', process.execPath, ...args]]
    : [process.execPath, args];
  const child = spawn(argv[0], argv[1], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return {
    async finish() {
      child.stdin.end();
      await exited;
      return JSON.parse(out);
    },
  };
}

// Every source on the server, checked until `until` resolves: only the
// station's mount, only under the station's name.
async function watchServer(bad, until) {
  let done = false;
  until.then(() => { done = true; });
  while (!done) {
    for (const s of await icecast.sources()) {
      if (!s.listenurl?.endsWith('/live') || (s.server_name !== undefined && s.server_name !== STATION))
        bad.push(`${s.listenurl} as ${s.server_name}`);
    }
    await new Promise((r) => setTimeout(r, 20));
  }
}

for (const asUser of ['nobody', 'the agent\'s own user']) {
  test(`a racer running as ${asUser} never reaches the server in ${ROUNDS} new sessions`, { skip }, async () => {
    const racer = startRacer(asUser === 'nobody' ? 'nobody' : 'root');
    await new Promise((r) => setTimeout(r, 300));  // its first look at the table
    const bad = [];
    let finished;
    const watching = watchServer(bad, new Promise((r) => { finished = r; }));
    const devices = ['Silent input', 'Studio tone'];
    let seen;
    try {
      for (let i = 0; i < ROUNDS; i++) {
        const before = Date.parse((await state()).since);
        const res = await request('POST', '/api/settings', { body: JSON.stringify({ device: devices[i % 2] }) });
        assert.equal(res.status, 200, res.body);
        await waitFor(async () => {
          const s = await state();
          return s.streaming && Date.parse(s.since) > before && await icecast.mount('/live');
        }, 20000, `session ${i + 1} on the air`);
      }
    } finally {
      finished();
      await watching;
      seen = await racer.finish();
      console.log(`racer as ${asUser}: ${seen.ports.length} new ports, ${seen.attempts} attempts, ` +
        `${seen.answered} taken, ${seen.commandLines.length} command lines with an address or a secret; ` +
        `${bad.length} looks at the server found a foreign source`, bad.slice(0, 3));
    }
    results[asUser] = { reached: bad.length, of: ROUNDS, racerAttempts: seen.attempts, answered: seen.answered };
    assert.deepEqual(bad, [], 'a source other than the station\'s own was on the server');
    assert.deepEqual(seen.commandLines, [], 'a command line showed an address or a secret');
    assert.deepEqual(seen.ports, [], 'a session opened a loopback port that anyone could connect to');
    assert.equal(seen.answered, 0);
    const mount = await icecast.mount('/live');
    assert.equal(mount.server_name, STATION);
  });
}

test('the agent listens on no port but its control page', { skip }, () => {
  const inodes = new Set();
  for (const pid of [agent.pid, ...descendants(agent.pid).map((p) => p.pid)]) {
    for (const fd of fs.readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = fs.readlinkSync(`/proc/${pid}/fd/${fd}`).match(/^socket:\[(\d+)\]$/);
        if (m) inodes.add(m[1]);
      } catch {}
    }
  }
  const ports = [];
  for (const file of ['/proc/net/tcp', '/proc/net/tcp6']) {
    for (const line of fs.readFileSync(file, 'utf8').split('\n').slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length > 9 && f[3] === '0A' && inodes.has(f[9])) ports.push(parseInt(f[1].split(':')[1], 16));
    }
  }
  assert.deepEqual(ports, [PORT]);
});
