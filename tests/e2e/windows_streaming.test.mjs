// platforms: windows
// The Windows program on the air under Wine: paired through its own API,
// streaming to a real icecast2 through an ffmpeg.exe of Windows' own kind
// (the relay stand-in, whose far end runs the capture stand-in and the real
// ffmpeg), a title on the mount, and back by itself after Icecast restarts.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { AGENT_BIN, freshConfig, readLog, request, startAgent, stopAgent, waitFor } from './lib/agent.mjs';
import { startIcecast } from './lib/icecast.mjs';
import { startRelay } from './lib/relay.mjs';
import { startService } from './lib/service.mjs';

let icecast;
let service;
let relay;
before(async () => {
  icecast = await startIcecast();
  relay = await startRelay();
  service = await startService(['--code', '123456', '--token', 'tok-win', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '96', '--station', 'Windows FM']);
});
after(async () => {
  await service?.stop();
  await relay?.stop();
  await icecast?.stop();
  icecast?.cleanup();
});

test('pairs, goes on the air through ffmpeg.exe, carries a title and comes back after Icecast restarts', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-win-install-'));
  const bin = path.join(dir, 'lumivane-encoder.exe');
  fs.copyFileSync(AGENT_BIN, bin);
  fs.copyFileSync(path.join(process.env.BUILD_DIR, 'tests', 'ffmpeg-relay.exe'), path.join(dir, 'ffmpeg.exe'));
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'), JSON.stringify({ serverUrl: service.url, device: 'Studio tone' }));
  const agent = startAgent(['--background'], config, { LUMIVANE_RELAY_PORT: String(relay.port) }, bin);
  try {
    await waitFor(async () => {
      try { return (await request('GET', '/api/state', { timeoutMs: 2000 })).status === 200; } catch { return false; }
    }, 30000, 'the agent to answer');

    const paired = await request('POST', '/api/pair', { body: JSON.stringify({ code: '123456', name: 'Studio W' }),
      headers: { 'Content-Type': 'application/json' } });
    assert.equal(paired.status, 200, paired.body);
    assert.equal(JSON.parse((await request('GET', '/api/state')).body).paired, true);
    const saved = JSON.parse(fs.readFileSync(path.join(config.appDir, 'settings.json'), 'utf8'));
    assert.match(saved.token, /^dpapi:/, 'the token is sealed for this Windows account');

    await waitFor(async () => (await icecast.mount('/live')) !== undefined, 60000, 'the mount to go live');
    assert.equal((await icecast.mount('/live')).server_name, 'Windows FM');
    const capture = relay.starts.find((args) => args.includes('audio=Studio tone'));
    assert.ok(capture, `ffmpeg.exe got the DirectShow input: ${JSON.stringify(relay.starts)}`);
    assert.ok(capture.includes('dshow'));

    assert.equal((await request('GET', '/np?artist=Mot%C3%B6rhead&title=Ace%20of%20Spades')).body, 'ok');
    await waitFor(async () => (await icecast.mount('/live'))?.title === 'Motörhead - Ace of Spades', 15000,
      'the title on the mount');

    // The level comes through the PCM pipe of ffmpeg.exe.
    await waitFor(async () => {
      const level = JSON.parse((await request('GET', '/api/state')).body).status.levelDb;
      return typeof level === 'number' && level > -26 && level < -20;
    }, 30000, 'the tone level on the page');

    await icecast.stop();
    await waitFor(async () => /error: stream stopped: /.test(readLog(config)), 30000, 'the stopped stream in the log');
    assert.ok(!readLog(config).includes('hackme'), 'no password in the log');
    icecast.cleanup();
    icecast = await startIcecast({ port: icecast.port });
    await waitFor(async () => (await icecast.mount('/live')) !== undefined, 90000, 'the mount to come back');
  } finally {
    await stopAgent(agent);
    config.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
