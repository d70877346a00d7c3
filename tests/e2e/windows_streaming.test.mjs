// platforms: windows
// The Windows program on the air under Wine: paired through its own API,
// streaming to a real icecast2 through an ffmpeg.exe of Windows' own kind
// (the relay stand-in, whose far end runs the capture stand-in and the real
// ffmpeg), a title on the mount, and back by itself after Icecast restarts.
// Then the nightly update: a newer build offered by the service, refused
// while its digest is wrong, then swapped in, restarted and on the air again.
// And the recording (the test build's hour lasts seconds): into the default
// folder under the Wine user's Music folder, then into one the settings name.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { AGENT_BIN, freshConfig, portOpen, readLog, request, startAgent, stopAgent, waitFor } from './lib/agent.mjs';
import { startIcecast } from './lib/icecast.mjs';
import { startRelay } from './lib/relay.mjs';
import { startService } from './lib/service.mjs';
import { decodeErrors, frames, nextHour } from './lib/mp3.mjs';
import { AGENT_VERSION } from './lib/version.mjs';

// The agent's test builds: the program as it ships, whose update pauses and
// clock the environment may set (tests/support/agent_timings.cpp), and the
// same as the next build number.
const NIGHTLY_BIN = process.env.NIGHTLY_AGENT_BIN;
const NEXT_BIN = process.env.NEXT_AGENT_BIN;
const NEXT_VERSION = process.env.NEXT_AGENT_VERSION;
const NIGHTLY_ENV = { LUMIVANE_UPDATE_PAUSE_MS: '0', LUMIVANE_UPDATE_TICK_MS: '1000', LUMIVANE_UPDATE_HOUR: '3' };
const DOWNLOAD = '/downloads/encoder';
const buildOf = (version) => Number(version.split('.').at(-1));

const sha256 = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex');

// Copies `bin` as lumivane-encoder.exe into a fresh folder, with the relay
// stand-in beside it as ffmpeg.exe.
function install(bin) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-win-install-'));
  const exe = path.join(dir, 'lumivane-encoder.exe');
  fs.copyFileSync(bin, exe);
  fs.copyFileSync(path.join(process.env.BUILD_DIR, 'tests', 'ffmpeg-relay.exe'), path.join(dir, 'ffmpeg.exe'));
  return { dir, exe };
}

// Processes started from `dir`: a build the agent started itself is no child
// of this suite, but its command line names the folder.
function processesIn(dir) {
  const name = path.basename(dir);
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d) && Number(d) !== process.pid).filter((pid) => {
    try { return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes(name); } catch { return false; }
  }).map(Number);
}

// Ends them all, also one that a build ending now starts.
async function endProcessesIn(dir) {
  await waitFor(async () => {
    const left = processesIn(dir);
    for (const pid of left) {
      try { process.kill(pid, 'SIGKILL'); } catch {}
    }
    return left.length === 0 && !(await portOpen());
  }, 10000, `the programs in ${dir} to end and port 8767 to close`);
}

// The state, or undefined while nothing answers: around a restart a
// connection may be taken by the build that is going away.
async function stateNow() {
  try { return JSON.parse((await request('GET', '/api/state', { timeoutMs: 2000 })).body); } catch { return undefined; }
}

// What `promise` gives within `ms`, else `timedOut`.
async function within(promise, ms, timedOut) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(() => resolve(timedOut), ms); });
  try { return await Promise.race([promise, late]); } finally { clearTimeout(timer); }
}

async function answering() {
  try { return (await request('GET', '/api/state', { timeoutMs: 2000 })).status === 200; } catch { return false; }
}

async function pair(config) {
  const paired = await request('POST', '/api/pair', { body: JSON.stringify({ code: '123456', name: 'Studio W' }),
    headers: { 'Content-Type': 'application/json' } });
  assert.equal(paired.status, 200, paired.body);
  assert.equal(JSON.parse((await request('GET', '/api/state')).body).paired, true);
  const saved = JSON.parse(fs.readFileSync(path.join(config.appDir, 'settings.json'), 'utf8'));
  assert.match(saved.token, /^dpapi:/, 'the token is sealed for this Windows account');
}

function seedSettings(config) {
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'), JSON.stringify({ serverUrl: service.url, device: 'Studio tone' }));
}

// Bytes reach the mount, not only its name: Icecast's count of what the
// source sent grows between two reads (it refreshes the count every few
// seconds, ICECAST_STATS_PERIOD_MS).
async function bytesArrive(what) {
  const read = () => icecast.adminStat('/live', 'total_bytes_read');
  let first;
  await waitFor(async () => (first = await read()) !== undefined, 30000, `the mount's byte count (${what})`);
  await waitFor(async () => (await read()) > first, 30000, `bytes arriving on the mount (${what})`);
}

let icecast;
let service;
let relay;
let next;
before(async () => {
  assert.ok(NIGHTLY_BIN && NEXT_BIN && NEXT_VERSION, 'the test builds are named when run through ctest');
  next = { file: NEXT_BIN, version: NEXT_VERSION, build: buildOf(NEXT_VERSION), bytes: fs.readFileSync(NEXT_BIN) };
  assert.equal(next.build, buildOf(AGENT_VERSION) + 1);
  icecast = await startIcecast();
  relay = await startRelay();
  service = await startService(['--code', '123456', '--token', 'tok-win', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '96', '--station', 'Windows FM',
    '--update-file', next.file, '--update-version', String(next.build), '--update-url', DOWNLOAD]);
  // The download is in place; the offer waits until the update case makes it.
  await service.set('update', {});
});
after(async () => {
  await service?.stop();
  await relay?.stop();
  await icecast?.stop();
  icecast?.cleanup();
});

test('pairs, goes on the air through ffmpeg.exe, carries a title and comes back after Icecast restarts', async () => {
  const { dir, exe } = install(AGENT_BIN);
  const config = freshConfig();
  seedSettings(config);
  const agent = startAgent(['--background'], config, { LUMIVANE_RELAY_PORT: String(relay.port) }, exe);
  try {
    await waitFor(answering, 30000, 'the agent to answer');
    await pair(config);

    await waitFor(async () => (await icecast.mount('/live')) !== undefined, 60000, 'the mount to go live');
    assert.equal((await icecast.mount('/live')).server_name, 'Windows FM');
    await bytesArrive('first start');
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
    await bytesArrive('after Icecast restarted');
  } finally {
    await stopAgent(agent);
    config.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('a nightly update refuses a build whose digest is wrong, then swaps in the next one, which goes on the air', async () => {
  const { dir, exe } = install(NIGHTLY_BIN);
  const own = fs.readFileSync(exe);
  const config = freshConfig();
  seedSettings(config);
  const agent = startAgent(['--background'], config, { LUMIVANE_RELAY_PORT: String(relay.port), ...NIGHTLY_ENV }, exe);
  const requestsTo = async (p) => (await service.requests()).filter((r) => r.path.split('?')[0] === p);
  try {
    await waitFor(answering, 30000, 'the agent to answer');
    await pair(config);
    const state = async () => JSON.parse((await request('GET', '/api/state')).body);
    await waitFor(async () => (await state()).status.streaming, 60000, 'the old build on the air');
    // Its update loop asks at every tick and is offered nothing newer yet.
    const asked = (await requestsTo('/api/apps/update')).length;
    await waitFor(async () => (await requestsTo('/api/apps/update')).length >= asked + 2, 30000, 'two more checks');
    assert.equal((await requestsTo(DOWNLOAD)).length, 0, 'nothing downloaded without a newer offer');

    await service.set('update', { version: next.build, sha256: sha256(own), url: DOWNLOAD });
    await waitFor(async () => agent.output.includes('update: checksum mismatch'), 30000,
      'the refused download on standard error');
    assert.ok(agent.exitCode === null && agent.signalCode === null, 'the old build keeps running');
    assert.ok(fs.readFileSync(exe).equals(own), 'the program is unchanged');
    assert.ok(!fs.existsSync(`${exe}.new`), 'the refused download is removed');
    assert.ok((await state()).status.streaming, 'still on the air');

    const swapStart = Date.now();
    // Upper-case hexadecimal is the same digest.
    await service.set('update', { version: next.build, sha256: sha256(next.bytes).toUpperCase(), url: DOWNLOAD });
    const exit = await within(agent.exited, 60000, 'still running');
    assert.deepEqual(exit, { code: 0, signal: null }, `the old build ends at once after starting the new one: ${agent.output}`);
    assert.match(agent.output, new RegExp(`^\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d update: ${next.build - 1} -> ${next.build}, restarting\\r?$`, 'm'));
    assert.ok(fs.readFileSync(exe).equals(next.bytes), 'the new build is the program now');
    assert.ok(fs.readFileSync(`${exe}.old`).equals(own), 'the old build kept beside it');
    assert.ok(!fs.existsSync(`${exe}.new`));
    const downloads = (await requestsTo(DOWNLOAD)).length;

    await waitFor(async () => (await stateNow())?.version === next.version, 60000,
      `build ${next.version} to answer on the port`);
    await waitFor(async () => {
      const s = (await stateNow())?.status;
      return s?.streaming && Date.parse(s.since) > swapStart && (await icecast.mount('/live')) !== undefined;
    }, 90000, 'the new build on the air');
    await bytesArrive('the new build');
    const beats = await requestsTo('/api/encoder/heartbeat');
    assert.ok(beats.some((b) => JSON.parse(b.body).version === next.version), 'the service hears the new build');

    // The new build asks too, and its own number is what the offer must beat.
    const swapped = (await requestsTo('/api/apps/update')).length;
    await waitFor(async () => (await requestsTo('/api/apps/update')).length >= swapped + 2, 30000,
      'two checks by the new build');
    assert.equal((await requestsTo(DOWNLOAD)).length, downloads, 'the offer of its own build is not downloaded');
    assert.ok(fs.readFileSync(exe).equals(next.bytes));
  } finally {
    // The new build is no child of this suite: it goes first, or the port
    // stays taken. Wine hands it the old one's standard error, which must not
    // keep this suite waiting.
    await endProcessesIn(dir);
    await stopAgent(agent);
    agent.stdout.destroy();
    agent.stderr.destroy();
    config.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

const winePrefix = () => process.env.WINEPREFIX || process.env.LUMIVANE_WINEPREFIX || path.join(os.homedir(), '.wine-lumivane');

// A Windows path as Linux sees it: C: is the prefix's drive_c, Z: the root.
function unixPath(windowsPath) {
  const prefix = winePrefix();
  const m = windowsPath.match(/^([A-Za-z]):\\(.*)$/);
  assert.ok(m, `a full Windows path: ${windowsPath}`);
  const rest = m[2].split('\\').join('/');
  if (m[1].toLowerCase() === 'z') return `/${rest}`;
  assert.equal(m[1].toLowerCase(), 'c', windowsPath);
  return path.join(prefix, 'drive_c', rest);
}

test('records the stream in hour files: in the Music folder when no folder is set, then in the one set; each decodes clean', async () => {
  const HOUR_MS = 4000;
  // Wine links the user's Music folder to the Linux home folder: a folder of
  // the prefix's own instead keeps the recordings of every run inside it.
  const musicLink = path.join(winePrefix(), 'drive_c', 'users', os.userInfo().username, 'Music');
  if (fs.lstatSync(musicLink, { throwIfNoEntry: false })?.isSymbolicLink()) fs.unlinkSync(musicLink);
  fs.mkdirSync(musicLink, { recursive: true });
  const { dir, exe } = install(NIGHTLY_BIN);
  const config = freshConfig();
  seedSettings(config);
  const agent = startAgent(['--background'], config, { LUMIVANE_RELAY_PORT: String(relay.port),
    LUMIVANE_RECORD_HOUR_MS: String(HOUR_MS), LUMIVANE_RECORD_FLUSH_MS: '250' }, exe);
  const json = async (method, url, body, headers = {}) => {
    const res = await request(method, url, { body: body === undefined ? undefined : JSON.stringify(body), headers });
    return { status: res.status, headers: res.headers, body: JSON.parse(res.body) };
  };
  // As the page saves: the whole form, against the settings it last read.
  const save = async (record) => {
    const { body: s, headers } = await json('GET', '/api/state');
    const res = await json('POST', '/api/settings', { device: s.device, metaSource: s.metaSource, metaFile: s.metaFile,
      metaFormat: s.metaFormat, adWords: s.adWords, adSeconds: s.adSeconds, silenceDb: s.silenceDb, fmSource: s.fmSource,
      fmDevice: s.fmDevice, fmFreq: s.fmFreq, recordDays: 42, ...record }, { 'If-Match': headers.etag });
    assert.equal(res.status, 200, JSON.stringify(res.body));
  };
  const recording = async () => (await json('GET', '/api/activity')).body.recording;
  const mp3s = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder) : []).filter((f) => f.endsWith('.mp3')).sort();
  const explicit = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-win-rec-'));
  let musicFolder;
  try {
    await waitFor(answering, 30000, 'the agent to answer');
    await pair(config);
    await waitFor(async () => (await json('GET', '/api/state')).body.status.streaming, 60000, 'on the air');
    const since = (await json('GET', '/api/state')).body.status.since;

    // The default folder shows in the activity before it is recorded to;
    // one an earlier run left there is emptied first.
    const music = (await recording()).path;
    assert.match(music, /^C:\\users\\[^\\]+\\Music\\Lumivane Encoder$/i, 'under the Wine user\'s Music folder');
    musicFolder = unixPath(music);
    assert.equal(fs.realpathSync(path.dirname(musicFolder)), fs.realpathSync(musicLink));
    fs.rmSync(musicFolder, { recursive: true, force: true });
    const named = `Z:${explicit.split('/').join('\\')}`;
    const cases = [
      { name: 'the default folder', setting: '', shown: music, folder: musicFolder },
      { name: 'a folder the settings name', setting: named, shown: named, folder: explicit },
    ];
    for (const c of cases) {
      await save({ record: true, recordFolder: c.setting });
      let r;
      await waitFor(async () => (r = await recording()).active && r.folder === c.setting, 10000, `recording to ${c.name}`);
      assert.equal(r.path, c.shown);
      assert.equal(r.error, '', `no error recording to ${c.name}`);
      const folder = c.folder;
      await waitFor(async () => mp3s(folder).length >= 3, 6 * HOUR_MS, `three hour files in ${c.name}`);
      await save({ record: false, recordFolder: c.setting });
      await waitFor(async () => !(await recording()).active, 10000, 'the recorder to close');
      const files = mp3s(folder);
      for (let i = 1; i < files.length; i++) assert.equal(files[i].slice(0, -4), nextHour(files[i - 1].slice(0, -4)));
      for (const f of files) {
        assert.equal(decodeErrors(path.join(folder, f)), '', `${c.name}: ${f} decodes without an error`);
        assert.ok(frames(path.join(folder, f)) > 0, `${c.name}: ${f} holds frames`);
      }
      console.log(`${c.name}: ${files.length} hour files in ${c.shown}`);
      c.left = files;
    }
    assert.deepEqual(mp3s(musicFolder), cases[0].left, 'nothing more in the default folder once another is set');
    const s = (await json('GET', '/api/state')).body.status;
    assert.equal(s.streaming, true);
    assert.equal(s.since, since, 'the same session on the air throughout');
  } finally {
    await stopAgent(agent);
    config.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
    fs.rmSync(explicit, { recursive: true, force: true });
    if (musicFolder) fs.rmSync(musicFolder, { recursive: true, force: true });
  }
});
