// platforms: linux
// The agent on the air: real icecast2, real ffmpeg behind the capture stand-in,
// the service stand-in handing out the mount.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshConfig, installAgent, readLog, startAgent, stopAgent, waitFor, sleep, request } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { startIcecast, listen } from './lib/icecast.mjs';

function installCopy() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-install-'));
  return { bin: installAgent(dir), dir, standinLog: path.join(dir, 'starts.log') };
}

async function run(settings, { icecast, service }) {
  const install = installCopy();
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, token: 'tok-e2e', ...settings }));
  const started = Date.now();
  const agent = startAgent(['--background'], config, { CAPTURE_STANDIN_LOG: install.standinLog },
    install.bin);
  const log = () => readLog(config);
  return {
    agent, config, install, started, log,
    starts() { try { return fs.readFileSync(install.standinLog, 'utf8').split('\n').filter(Boolean).length; } catch { return 0; } },
    async stop() {
      await stopAgent(agent);
      config.cleanup();
      fs.rmSync(install.dir, { recursive: true, force: true });
    },
  };
}


// The bitrate of the first MPEG-1 Layer III frame header found.
function mp3Bitrate(buf) {
  const rates = [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320];
  for (let i = 0; i + 4 < buf.length; i++) {
    if (buf[i] === 0xff && (buf[i + 1] & 0xfe) === 0xfa) {
      const idx = buf[i + 2] >> 4;
      if (idx > 0 && idx < 15) return rates[idx];
    }
  }
  return 0;
}

let icecast;
let service;
before(async () => {
  icecast = await startIcecast();
  service = await startService(['--token', 'tok-e2e', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '96', '--station', 'E2E FM']);
});
after(async () => {
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
});

test('goes on the air, reports the level, and comes back by itself after Icecast restarts', async () => {
  await service.set('stream', handedOut());
  const a = await run({ device: 'Studio tone' }, { icecast, service });
  try {
    await waitFor(async () => (await icecast.mount('/live')) !== undefined, 30000, 'the mount to go live');
    const liveAfter = Date.now() - a.started;
    console.log(`mount live ${liveAfter} ms after the agent started`);
    const mount = await icecast.mount('/live');
    assert.equal(mount.server_name, 'E2E FM');
    const audio = await listen(`${icecast.url}/live`);
    assert.equal(mp3Bitrate(audio), 96, 'MP3 frames at the handed-out bitrate');

    // A title from the automation shows on the mount, UTF-8 intact.
    const np = await request('GET', '/np?artist=Mot%C3%B6rhead&title=Ace%20of%20Spades');
    assert.equal(np.body, 'ok');
    await waitFor(async () => (await icecast.mount('/live'))?.title === 'Motörhead - Ace of Spades', 10000,
      'the title on the mount');
    const notices = (await service.requests()).filter((r) => r.path === '/api/encoder/now-playing');
    assert.equal(notices.at(-1).body, '{"artist":"Motörhead","kind":"song","title":"Ace of Spades"}');

    // The heartbeat carries the tone's level (-23 dBFS RMS).
    await waitFor(async () => {
      const beats = (await service.requests()).filter((r) => r.path === '/api/encoder/heartbeat');
      return beats.some((b) => { const v = JSON.parse(b.body).level_db; return v > -26 && v < -20; });
    }, 70000, 'a heartbeat with the tone level');

    // Icecast goes away under the running stream.
    await icecast.stop();
    await waitFor(async () => /error: stream stopped: /.test(a.log()), 30000, 'the stopped stream in the log');
    assert.ok(!a.log().includes('hackme'), 'no password in the log');
    icecast.cleanup();
    icecast = await startIcecast({ port: icecast.port });
    await waitFor(async () => (await icecast.mount('/live')) !== undefined, 60000, 'the mount to come back');
  } finally {
    await a.stop();
  }
});

// Stream settings the service hands out, with this case's changes.
function handedOut(changes = {}) {
  return { host: '127.0.0.1', port: icecast.port, password: 'hackme', bitrate: 96, station: 'E2E FM',
    enabled: true, mount: '/live', ...changes };
}

// Streams that cannot start: each one's reason is worded in the log, and no
// secret reaches it.
const refusals = [
  { name: 'a password the server refuses is worded and never logged',
    stream: { password: 'wrong-secret' },
    logged: 'error: stream stopped: Lumivane turned the stream away. Check that streaming is on, and pair this computer again if it keeps happening.',
    secret: 'wrong-secret' },
  { name: 'streaming turned off in the service: no ffmpeg runs',
    stream: { enabled: false },
    logged: 'error: Streaming is turned off in Lumivane.',
    noFfmpeg: true },
  { name: 'a missing sound input is worded for the user',
    device: 'Unplugged USB',
    logged: "error: stream stopped: the sound card isn't available. Choose it again on this page." },
];

for (const c of refusals) {
  test(c.name, async () => {
    await service.set('stream', handedOut(c.stream));
    const a = await run({ device: c.device ?? 'Studio tone' }, { icecast, service });
    try {
      await waitFor(async () => a.log().includes(c.logged), 30000, `"${c.logged}" in the log`);
      if (c.secret) assert.ok(!a.log().includes(c.secret), 'no password in the log');
      if (c.noFfmpeg) {
        await sleep(500);
        assert.equal(a.starts(), 0);
        assert.equal(await icecast.mount('/live'), undefined);
      }
    } finally {
      await a.stop();
    }
  });
}

test('titles on the mount: AC/DC through /live, ads left off, and the now-playing file', async () => {
  await service.set('stream', handedOut());
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-np-'));
  const npFile = path.join(dir, 'nowplaying.txt');
  const a = await run({ device: 'Studio tone' }, { icecast, service });
  try {
    await waitFor(async () => (await icecast.mount('/live')) !== undefined, 30000, 'the mount to go live');
    const asked = Date.now();
    assert.equal((await request('GET', '/np?artist=AC%2FDC&title=T.N.T.')).body, 'ok');
    await waitFor(async () => (await icecast.mount('/live'))?.title === 'AC/DC - T.N.T.', 10000, 'AC/DC on the mount');
    console.log(`title visible on the mount ${Date.now() - asked} ms after /np`);

    // An ad: the service hears of the break, the mount keeps the song.
    await request('POST', '/np', { body: 'title=Spot+Break+3', headers: { 'Content-Type': 'application/x-www-form-urlencoded' } });
    await waitFor(async () => (await service.requests()).some((r) => r.path === '/api/encoder/ad-break' && r.body === '{"seconds":120}'),
      10000, 'the ad-break notice');
    assert.equal((await icecast.mount('/live')).title, 'AC/DC - T.N.T.');

    // The automation writes a file instead.
    fs.writeFileSync(npFile, '\ufeffFile Artist - Über Title\r\nnext\n');
    const res = await request('POST', '/api/settings', { body: JSON.stringify({
      device: 'Studio tone', metaSource: 'file', metaFile: npFile, metaFormat: 'artist - title',
      adWords: 'commercial, spot break, ad break', adSeconds: 120, silenceDb: -50, fmSource: 'none', fmDevice: '', fmFreq: '',
    }) });
    assert.equal(res.body, '{"ok":true}\n');
    await waitFor(async () => (await icecast.mount('/live'))?.title === 'File Artist - Über Title', 15000, 'the file title on the mount');
  } finally {
    await a.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

// The children of a process, from the kernel's own list of each thread's.
function childrenOf(pid) {
  const out = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      out.push(...fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
    } catch { }
  }
  return out;
}

test('stopped as systemd stops it (SIGTERM) while on the air: its ffmpeg ended, the log says so, the port freed', async () => {
  await service.set('stream', handedOut());
  const a = await run({ device: 'Studio tone' }, { icecast, service });
  try {
    // The agent's own word, not the mount, which the last case's stream may still hold.
    await waitFor(async () => {
      try { return JSON.parse((await request('GET', '/api/state')).body).status.streaming === true; } catch { return false; }
    }, 30000, 'the agent to be on the air');
    const children = childrenOf(a.agent.pid);
    assert.ok(children.length > 0, 'a session runs its ffmpeg');
    a.agent.kill('SIGTERM');
    assert.deepEqual(await a.agent.exited, { code: 0, signal: null });
    assert.match(a.log(), /stopping: asked to close\n/);
    for (const pid of children) assert.equal(fs.existsSync(`/proc/${pid}`), false, `child ${pid} ended`);
    await waitFor(async () => (await icecast.mount('/live')) === undefined, 15000, 'the mount to go');
  } finally {
    await a.stop();
  }
});
