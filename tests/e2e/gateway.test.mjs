// platforms: linux
// The stream through the agent's gateway, on a real icecast2 and the real
// ffmpeg: what the agent says about being on the air, and how fast it gets
// back there after the server, the encoder, the input or the service changes.
// One agent, the test build, plays through the cases in order. A session
// counts as settled once it has been live LIVE_LONG_MS (a minute in the
// program that ships), after which the supervisor's back-off starts from the
// first again; the test build is told a shorter time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freshConfig, installAgent, readLog, startAgent, stopAgent, waitFor, sleep, request } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { startIcecast, freePort, ICECAST_STATS_PERIOD_MS } from './lib/icecast.mjs';
import { descendants, ffmpegOf, cpuTicks } from './lib/procs.mjs';
import { frames, FRAME_S, decodeErrors } from './lib/mp3.mjs';

const PASSWORD = 'G4teway-S3cret';
const LIVE_LONG_MS = 2000;
let port;
let icecast;
let service;
let agent;
let config;
let installDir;
let unpluggedFile;  // the capture stand-in's unplugged inputs, one a line
const times = {};

async function state() { return JSON.parse((await request('GET', '/api/state')).body).status; }
const live = async () => (await icecast?.mount('/live')) !== undefined;
const log = () => readLog(config);

// Waits until the session on the air has been live longer than LIVE_LONG_MS.
async function settled(what) {
  await waitFor(async () => {
    const s = await state();
    return s.streaming && Date.now() - Date.parse(s.since) > LIVE_LONG_MS + 500;
  }, LIVE_LONG_MS + 30000, what);
}

// Waits until a session newer than `after` is on the air; returns how long
// from `from` that took.
async function liveAgain(after, from, timeoutMs, what) {
  await waitFor(async () => {
    const s = await state();
    return s.streaming && Date.parse(s.since) > after && await live();
  }, timeoutMs, what);
  return Date.now() - from;
}

async function restartIcecast(downMs) {
  await icecast.stop();
  icecast.cleanup();
  const down = Date.now();
  await sleep(downMs);
  icecast = await startIcecast({ port, sourcePassword: PASSWORD });
  return down;
}

function noPasswordInAnyChild() {
  for (const p of descendants(agent.pid))
    assert.ok(!p.cmdline.includes(PASSWORD), `the password in the command line of ${p.comm}`);
}

before(async () => {
  service = await startService(['--token', 'tok-e2e', '--password', PASSWORD, '--bitrate', '128',
    '--station', 'Gateway FM']);
  // A port that is free now and not the service's own.
  do port = await freePort(); while (service.url.endsWith(`:${port}`));
  await service.set('stream', { host: '127.0.0.1', port, password: PASSWORD, bitrate: 128,
    station: 'Gateway FM', enabled: true, mount: '/live' });
  installDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-gateway-'));
  const bin = installAgent(installDir, { bin: process.env.NIGHTLY_AGENT_BIN });
  config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, token: 'tok-e2e', device: 'Studio tone' }));
  unpluggedFile = path.join(installDir, 'unplugged.txt');
  agent = startAgent(['--background'], config, { LUMIVANE_LIVE_LONG_MS: String(LIVE_LONG_MS),
    CAPTURE_STANDIN_UNPLUGGED: unpluggedFile }, bin);
});

after(async () => {
  if (agent) await stopAgent(agent);
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
  config?.cleanup();
  if (installDir) fs.rmSync(installDir, { recursive: true, force: true });
  console.log('measured (ms):', JSON.stringify(times));
});

test('while Icecast is down the state never says streaming, and no child holds the password', async () => {
  await waitFor(async () => ffmpegOf(agent.pid) !== undefined || /streaming Studio tone/.test(log()), 30000,
    'a first session');
  const end = Date.now() + 5000;
  let samples = 0;
  while (Date.now() < end) {
    const s = await state();
    assert.equal(s.streaming, false, 'streaming while Icecast is down');
    noPasswordInAnyChild();
    samples++;
    await sleep(50);
  }
  assert.ok(samples > 40);
  assert.match(log(), /error: stream stopped: can't reach the stream server\. Check the internet connection\./);

  icecast = await startIcecast({ port, sourcePassword: PASSWORD });
  const back = Date.now();
  await waitFor(async () => (await state()).streaming && await live(), 30000, 'on the air');
  times.firstIcecastBack = Date.now() - back;
  noPasswordInAnyChild();
  // ffmpeg writes into the agent's own pipe: no address or secret to find.
  const ffmpeg = descendants(agent.pid).find((p) => p.comm === 'ffmpeg');
  assert.ok(ffmpeg?.cmdline.includes('pipe:3'), ffmpeg?.cmdline);
  assert.ok(!/icecast:|127\.0\.0\.1|\/live/.test(ffmpeg.cmdline), ffmpeg.cmdline);
  assert.ok(!log().includes(PASSWORD));
});

test('after Icecast restarts, the new mount gets the current title once it is live', async () => {
  assert.equal((await request('GET', '/np?artist=Gateway%20Band&title=Still%20Here')).body, 'ok');
  await waitFor(async () => (await icecast.mount('/live'))?.title === 'Gateway Band - Still Here', 10000, 'the title');
  // An ad afterwards does not reach the mount, nor its successor.
  assert.equal((await request('GET', '/np?title=Spot&type=ad')).body, 'ok');
  await sleep(300);

  const before = Date.now();
  await restartIcecast(500);
  await waitFor(live, 30000, 'the mount back');
  const mountBack = Date.now();
  await waitFor(async () => (await icecast.mount('/live'))?.title === 'Gateway Band - Still Here', 5000,
    'the title back');
  times.restartTitleBack = Date.now() - mountBack;
  await liveAgain(before, before, 10000, 'the state to say streaming');
  // The operator reads what happened, not ffmpeg's words about its pipe.
  assert.match(log(), /error: stream stopped: the stream server closed the connection\n/);
  assert.doesNotMatch(log(), /Broken pipe|Error closing file/);
});

test('Icecast restarted five times, each once the stream had settled: back on the air after each return', async () => {
  times.icecastBack = [];
  for (let i = 0; i < 5; i++) {
    await settled(`the stream to settle before restart ${i + 1}`);
    const down = await restartIcecast(1500);
    const returned = Date.now();
    const took = await liveAgain(down, returned, 30000, `on the air after restart ${i + 1}`);
    times.icecastBack.push(took);
  }
  assert.ok(!log().includes(PASSWORD));
});

// Icecast away while the programme is recorded: the encoder does not notice.
// The same ffmpeg throughout, the recording without a gap (its frames play as
// long as the wall clock ran), and the mount back with its title moments
// after the server returns.
test('Icecast away for a while: one ffmpeg throughout, a recording without a gap, the mount back with its title', async () => {
  const OUTAGE_MS = 8000;
  const folder = path.join(installDir, 'Recordings');
  const record = async (on) => assert.equal((await request('POST', '/api/settings', {
    body: JSON.stringify({ record: on, recordFolder: folder, recordDays: 42 }) })).body, '{"ok":true}\n');
  await settled('the stream to settle before the recording');
  const pid = ffmpegOf(agent.pid);
  await record(true);
  const recordFrom = Date.now();
  const recording = async () => JSON.parse((await request('GET', '/api/activity')).body).recording;
  await waitFor(async () => (await recording()).active, 10000, 'the recording under way');
  assert.equal((await request('GET', '/np?artist=Ride&title=Through')).body, 'ok');
  await waitFor(async () => (await icecast.mount('/live'))?.title === 'Ride - Through', 10000, 'the title');

  const down = await restartIcecast(OUTAGE_MS);
  const returned = Date.now();
  times.rideThroughBack = await liveAgain(down, returned, 30000, 'on the air after the outage');
  await waitFor(async () => (await icecast.mount('/live'))?.title === 'Ride - Through', 5000,
    'the title back');
  times.rideThroughTitleBack = Date.now() - returned;
  assert.equal(ffmpegOf(agent.pid), pid, 'the same ffmpeg throughout');
  await sleep(2000);
  await record(false);
  const recordTo = Date.now();
  // The recorder writes out and closes its file on its own thread.
  await waitFor(async () => !(await recording()).active, 10000, 'the recorder to close');

  const files = fs.readdirSync(folder).filter((f) => f.endsWith('.mp3')).sort();
  let seconds = 0;
  for (const f of files) {
    // Whole frames only, and nothing ffmpeg would stumble over.
    seconds += frames(path.join(folder, f)) * FRAME_S;
    assert.equal(decodeErrors(path.join(folder, f)), '', f);
  }
  const wall = (recordTo - recordFrom) / 1000;
  times.recordingVsWallMs = Math.round((seconds - wall) * 1000);
  // The outage alone would be a gap of OUTAGE_MS; what is allowed is the
  // encoder's gathering at either end of the recording.
  assert.ok(Math.abs(seconds - wall) < 0.5, `${seconds} s recorded in ${wall} s of wall time`);
  assert.equal(ffmpegOf(agent.pid), pid, 'the same ffmpeg after the recording stopped');
});

test('a new input goes on the air once it is saved', async () => {
  const saved = Date.now();
  const res = await request('POST', '/api/settings', { body: JSON.stringify({
    device: 'Silent input', metaSource: '', metaFile: '', metaFormat: 'artist - title',
    adWords: '', adSeconds: 120, silenceDb: -50, fmSource: 'none', fmDevice: '', fmFreq: '' }) });
  assert.equal(res.body, '{"ok":true}\n');
  times.inputChange = await liveAgain(saved, saved, 10000, 'the new input on the air');
  assert.match(log(), /streaming Silent input to/);
});

test('a hung encoder is noticed and replaced; Icecast counted exactly the bytes the gateway relayed', async () => {
  // Some stream to count first: more than the one second the check below
  // asks of the relayed count.
  await waitFor(async () => (await icecast.adminStat('/live', 'total_bytes_read')) > 32000, 30000,
    'Icecast to count some stream');
  const pid = ffmpegOf(agent.pid);
  assert.ok(pid);
  const stopped = Date.now();
  process.kill(pid, 'SIGSTOP');
  // Nothing flows now. Icecast updates its byte count only every few seconds:
  // the count is final once it has changed after the last bytes arrived, or
  // once a whole period has passed without a change.
  await sleep(250);
  const early = await icecast.adminStat('/live', 'total_bytes_read');
  let counted = early;
  await waitFor(async () => {
    counted = await icecast.adminStat('/live', 'total_bytes_read');
    return counted !== early || Date.now() - stopped > ICECAST_STATS_PERIOD_MS + 1000;
  }, ICECAST_STATS_PERIOD_MS + 5000, 'Icecast to count the last bytes');
  times.hungEncoder = await liveAgain(stopped, stopped, 30000, 'a new session after the hung one');
  assert.match(log(), /error: stream stopped: the audio engine stopped sending sound; starting it again/);
  const relayed = [...log().matchAll(/relayed (\d+) bytes to the stream server/g)].map((m) => Number(m[1]));
  assert.ok(relayed.at(-1) > 16000, `${relayed.at(-1)} bytes relayed`);
  assert.equal(counted, relayed.at(-1), 'bytes Icecast read == bytes relayed');
  try { process.kill(pid, 0); assert.fail('the hung ffmpeg still exists'); } catch (e) { assert.equal(e.code, 'ESRCH'); }
});

test('the service down and ffmpeg killed meanwhile: back on the air on the settings it had', async () => {
  // The station has been on the air a while when it happens, as in the field.
  const since = Date.parse((await state()).since);
  await service.stop();
  await sleep(Math.max(1000, since + LIVE_LONG_MS + 1000 - Date.now()));
  const pid = ffmpegOf(agent.pid);
  const killed = Date.now();
  process.kill(pid, 'SIGKILL');
  times.serviceDownFfmpegEnded = await liveAgain(killed, killed, 30000, 'on the air without the service');
});

test('the agent\'s CPU beside its ffmpeg while relaying 128 kbps', { skip: !process.env.LUMIVANE_MEASURE_CPU }, async () => {
  const pid = ffmpegOf(agent.pid);
  const a0 = cpuTicks(agent.pid), f0 = cpuTicks(pid);
  await sleep(60000);
  const a1 = cpuTicks(agent.pid), f1 = cpuTicks(pid);
  times.cpu = { agentTicks: a1 - a0, ffmpegTicks: f1 - f0, share: (a1 - a0) / (f1 - f0) };
  assert.equal(ffmpegOf(agent.pid), pid, 'the same session throughout');
});

// A USB card unplugged while on the air: the agent does not keep retrying
// while it is away, and is back on the air within moments of its return,
// however long it was away.
test('an unplugged input is watched for and back on the air soon after it is plugged in again', async () => {
  const AWAY_MS = 10000;
  const device = JSON.parse(fs.readFileSync(path.join(config.appDir, 'settings.json'), 'utf8')).device;
  await waitFor(async () => (await state()).streaming && await live(), 30000, 'on the air before');
  const logBefore = log().length;
  const unplugged = Date.now();
  fs.writeFileSync(unpluggedFile, `${device}\n`);
  // A real capture fails as the card goes; the stand-in's tone does not.
  process.kill(ffmpegOf(agent.pid), 'SIGKILL');
  await waitFor(() => log().slice(logBefore).includes(
    "error: stream stopped: the sound card isn't available. Choose it again on this page."), 10000,
  'the missing input worded');
  await sleep(Math.max(0, unplugged + AWAY_MS - Date.now()));
  const attempts = (log().slice(logBefore).match(/ streaming .+ to 127\.0\.0\.1:/g) || []).length;
  fs.rmSync(unpluggedFile);
  const replugged = Date.now();
  times.replugBack = await liveAgain(replugged, replugged, 30000, 'on the air after the input is back');
  times.attemptsWhileUnplugged = attempts;
  assert.equal(attempts, 1, `${attempts} sessions started while the input was away:\n${log().slice(logBefore)}`);
  // The next case starts from a settled stream, its back-off afresh.
  await settled('the stream to settle after the input came back');
});

// A server that takes the source and hangs up at once, as Icecast kicking a
// source does, or a proxy in front of a dead Icecast: every such session is a
// failure, so the supervisor backs off (4, 8, 16 s...) instead of coming back
// every second or so. Counts the source connections over a short window.
test('a server that takes the source and hangs up at once is tried less and less often', async () => {
  const WINDOW_MS = 30000;
  const connections = [];
  const dropper = net.createServer((socket) => {
    let head = '';
    socket.on('data', (chunk) => {
      if (head.includes('\r\n\r\n')) return;
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      // The title's update comes to the same port: only source requests count.
      if (head.startsWith('PUT ')) connections.push(Date.now());
      // As Icecast answers a source that asks before it sends.
      socket.write(/^expect: *100-continue/im.test(head) ? 'HTTP/1.1 100 Continue\r\n\r\n'
        : 'HTTP/1.0 200 OK\r\n\r\n');
      setTimeout(() => socket.destroy(), 300);
    });
    socket.on('error', () => {});
  });
  // The service is away since the case before: the stand-in takes Icecast's
  // place on the port of the settings the agent streams with.
  await icecast.stop();
  icecast.cleanup();
  icecast = undefined;
  await new Promise((resolve, reject) => {
    dropper.once('error', reject);
    dropper.listen(port, '127.0.0.1', resolve);
  });
  try {
    const logBefore = log().length;
    await waitFor(() => connections.length > 0, 30000, 'a source connection to the stand-in');
    const first = connections[0];
    await sleep(WINDOW_MS - (Date.now() - first));
    const within = connections.filter((at) => at - first < WINDOW_MS);
    // One session throughout: the encoder keeps running, the gateway alone
    // connects again.
    const sessions = (log().slice(logBefore).match(/ streaming .+ to 127\.0\.0\.1:/g) || []).length;
    times.dropper = { windowMs: WINDOW_MS, sessions, connections: within.length,
      gapsMs: within.slice(1).map((at, i) => at - within[i]) };
    // Back-offs of 4, 8 and 16 s fit four attempts into 30 s; a second or so
    // between them would be twenty and more.
    assert.ok(within.length <= 5,
      `${within.length} source connections in ${WINDOW_MS} ms:\n${log().slice(logBefore)}`);
    assert.ok(within.length >= 2, 'the agent kept trying');
    assert.ok(sessions <= 1, `${sessions} new sessions: the encoder was restarted`);
    assert.match(log(), /error: stream stopped: the stream server closed the connection\n/);
  } finally {
    dropper.close();
  }
});
