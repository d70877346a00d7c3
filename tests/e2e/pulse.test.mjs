// platforms: linux
// The agent on a real sound server: a PulseAudio daemon of this suite's own
// with a null sink whose monitor is the studio input, real ffmpeg, real
// icecast2. A tone played into the sink reaches a listener at its level, the
// meter agrees, and silence into the sink raises the silent flag.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { freshConfig, readLog, startAgent, stopAgent, waitFor, request } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { startIcecast, listen } from './lib/icecast.mjs';

const run = promisify(execFile);
const TONE = 'aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=44100';

let server;
let icecast;
let service;

// A user-mode daemon in a folder of its own: no default script, no hardware,
// one null sink, clients admitted on its socket without a cookie. It runs as
// root here too, which it warns about and allows.
async function startSoundServer() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-pulse-'));
  const socket = path.join(dir, 'native');
  // Its socket, runtime and state folders are all in `dir`: suites side by side
  // and the developer's own sound server never share them.
  const env = { ...process.env, HOME: dir, XDG_RUNTIME_DIR: dir, PULSE_RUNTIME_PATH: dir, PULSE_STATE_PATH: dir };
  delete env.PULSE_SERVER;
  const daemon = spawn('pulseaudio', ['-n', '--daemonize=no', '--exit-idle-time=-1', '--use-pid-file=no',
    '--log-target=stderr', '-L', `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
    '-L', 'module-null-sink sink_name=studio sink_properties=\'device.description="Studio Bus"\''],
  { env, stdio: ['ignore', 'ignore', 'pipe'] });
  let log = '';
  daemon.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => daemon.on('exit', resolve));
  const clientEnv = { ...process.env, HOME: dir, PULSE_SERVER: `unix:${socket}` };
  await waitFor(async () => {
    if (daemon.exitCode !== null || daemon.signalCode !== null) throw new Error(`pulseaudio ended: ${log}`);
    try { await run('pactl', ['info'], { env: clientEnv }); return true; } catch { return false; }
  }, 20000, 'the sound server');
  return {
    env: clientEnv,
    async stop() { daemon.kill('SIGTERM'); await exited; fs.rmSync(dir, { recursive: true, force: true }); },
  };
}

// The tone into the sink, as a studio's playout would send it.
function play() {
  const p = spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-re', '-f', 'lavfi', '-i', TONE,
    '-f', 'pulse', '-device', 'studio', 'playout'], { env: server.env, stdio: 'ignore' });
  p.exited = new Promise((resolve) => p.on('exit', resolve));
  return p;
}

// The RMS level ffmpeg measures in a file or a generated source, in dB.
async function meanVolume(args) {
  const { stderr } = await run('ffmpeg', ['-hide_banner', '-nostdin', ...args, '-af', 'volumedetect', '-f', 'null', '-']);
  const m = /mean_volume: (-?[\d.]+) dB/.exec(stderr);
  assert.ok(m, stderr);
  return Number(m[1]);
}


before(async () => {
  server = await startSoundServer();
  icecast = await startIcecast();
  service = await startService(['--token', 'tok-e2e', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '128', '--station', 'Pulse FM']);
});
after(async () => {
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
  await server?.stop();
});

test('lists the monitor, streams the tone at its level, and the meter agrees', async () => {
  // The agent alone in its folder: the system's ffmpeg and pactl on PATH.
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-install-'));
  const bin = path.join(dir, 'lumivane-encoder');
  fs.copyFileSync(process.env.AGENT_BIN, bin);
  fs.chmodSync(bin, 0o755);
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, token: 'tok-e2e', device: 'Monitor of Studio Bus' }));
  const player = play();
  const agent = startAgent(['--background'], config, { PULSE_SERVER: server.env.PULSE_SERVER }, bin);
  try {
    await waitFor(async () => (await request('GET', '/api/devices').catch(() => ({}))).status === 200, 30000,
      'the input list');
    assert.deepEqual(JSON.parse((await request('GET', '/api/devices')).body), ['Monitor of Studio Bus']);

    await waitFor(async () => (await icecast.mount('/live')) !== undefined, 30000, 'the mount to go live');
    const input = await meanVolume(['-f', 'lavfi', '-i', TONE, '-t', '5']);
    const status = async () => JSON.parse((await request('GET', '/api/state')).body).status;
    await waitFor(async () => Math.abs((await status()).levelDb - input) <= 1, 20000, 'the meter at the tone level');

    // Six seconds at 128 kbps; Icecast's burst may reach back to the start of
    // the capture, so the first second is left out.
    const mp3 = path.join(dir, 'listened.mp3');
    fs.writeFileSync(mp3, await listen(`${icecast.url}/live`, 96000));
    const heard = await meanVolume(['-ss', '1', '-i', mp3]);
    const metered = (await status()).levelDb;
    console.log(`input ${input} dB RMS, listener ${heard} dB RMS (${(heard - input).toFixed(2)} dB), meter ${metered} dB`);
    assert.ok(Math.abs(heard - input) <= 1, `listener ${heard} dB against input ${input} dB`);
    assert.ok(Math.abs(metered - input) <= 1, `meter ${metered} dB against input ${input} dB`);
    assert.equal((await status()).silent, false);
    assert.equal((await status()).streaming, true);

    assert.ok(readLog(config).includes('streaming Monitor of Studio Bus to 127.0.0.1:'), readLog(config));
  } finally {
    player.kill('SIGKILL');
    await player.exited;
    await stopAgent(agent);
    config.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('silence into the sink raises the silent flag after the silence time', async () => {
  // The agent's silence time is half a minute; its capture unit, on the same
  // server and ffmpeg, runs with a shortened one.
  const { stdout } = await run(path.join(process.env.BUILD_DIR, 'tests', 'capture_test'),
    ['--gtest_filter=RealSoundServer.*'],
    { env: { ...server.env, LUMIVANE_TEST_SINK: 'studio', LUMIVANE_TEST_MONITOR: 'Monitor of Studio Bus' } });
  assert.match(stdout, /\[ {2}PASSED {2}\] 1 test/);
  assert.doesNotMatch(stdout, /SKIPPED/);
});
