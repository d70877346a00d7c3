// platforms: linux
// The recording of the stream by the real agent (the test build, whose hour
// lasts HOUR_MS) with the real ffmpeg on a real icecast2: paired through its
// own API, recording switched on and off through the settings the page saves,
// hour files named by local time that each decode clean and together last as
// long as the recording ran, titles in the hour's text file, a folder it
// cannot write and a full disk reported while the stream goes on.
//
// Run as root (as netns-run runs it for root), the agent runs in a mount
// namespace of its own with two small file systems mounted in it: a
// read-only one and one a case fills to the recorder's free-space bound.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshConfig, installAgent, readLog, request, startAgent, stopAgent, waitFor, sleep } from './lib/agent.mjs';
import { startIcecast } from './lib/icecast.mjs';
import { startService } from './lib/service.mjs';
import { FRAME_S, decodeErrors, frames, hourName, nextHour } from './lib/mp3.mjs';

const HOUR_MS = 4000;
const FLUSH_MS = 250;
const RECHECK_MS = 300;
// The recorder's bounds (recorder.h): it pauses below 1 GiB free and
// resumes a tenth above.
const MIN_FREE = 2 ** 30;
// What the free-space case mounts: room for the bound, the tenth above it
// and a few hours of recording.
const SMALL_DISK_MIB = 1300;

const asRoot = process.getuid() === 0 && spawnSync('unshare', ['-m', 'true']).status === 0;
let work;
let icecast;
let service;
let agent;
let config;
let installDir;

// The agent's view of a path: through its own mount namespace when it has one.
const seen = (p) => (asRoot ? `/proc/${agent.pid}/root${p}` : p);

async function json(method, url, body, headers = {}) {
  const res = await request(method, url, { body: body === undefined ? undefined : JSON.stringify(body), headers });
  return { status: res.status, headers: res.headers, body: JSON.parse(res.body) };
}
const state = async () => (await json('GET', '/api/state')).body;
const recording = async () => (await json('GET', '/api/activity')).body.recording;

// Saves the settings as the page does: every field of the form, the
// recording's with them, against the settings it last read.
async function saveRecording({ on, folder = '', days = 42 }) {
  const now = await json('GET', '/api/state');
  const s = now.body;
  const body = { device: s.device, metaSource: s.metaSource, metaFile: s.metaFile, metaFormat: s.metaFormat,
    adWords: s.adWords, adSeconds: s.adSeconds, silenceDb: s.silenceDb, fmSource: s.fmSource, fmDevice: s.fmDevice,
    fmFreq: s.fmFreq, record: on, recordFolder: folder, recordDays: days };
  const res = await json('POST', '/api/settings', body, { 'If-Match': now.headers.etag });
  assert.equal(res.status, 200, JSON.stringify(res.body));
  return Date.now();
}

// Icecast's count of what the source sent grows: the stream goes on.
async function streamGoesOn(since, what) {
  const read = () => icecast.adminStat('/live', 'total_bytes_read');
  const first = await read();
  await waitFor(async () => (await read()) > first, 20000, `bytes arriving on the mount (${what})`);
  const s = (await state()).status;
  assert.equal(s.streaming, true, `streaming (${what})`);
  assert.equal(s.since, since, `the same session on the air (${what})`);
}

// The folder's files of one kind; none while the recorder has not made the
// folder yet (it does with the first bytes it keeps).
function files(dir, ext) {
  let names;
  try {
    names = fs.readdirSync(seen(dir));
  } catch (e) {
    if (e.code === 'ENOENT') return [];
    throw e;
  }
  return names.filter((f) => f.endsWith(ext)).sort();
}
const sizes = (dir) => Object.fromEntries(files(dir, '.mp3').map((f) => [f, fs.statSync(path.join(seen(dir), f)).size]));

before(async () => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-rec-'));
  icecast = await startIcecast();
  service = await startService(['--code', '123456', '--token', 'tok-rec', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '128', '--station', 'Record FM']);
  installDir = path.join(work, 'install');
  const bin = installAgent(installDir, { bin: process.env.NIGHTLY_AGENT_BIN });
  config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'), JSON.stringify({ serverUrl: service.url, device: 'Studio tone' }));
  const env = { LUMIVANE_RECORD_HOUR_MS: String(HOUR_MS), LUMIVANE_RECORD_FLUSH_MS: String(FLUSH_MS),
    LUMIVANE_RECORD_RECHECK_MS: String(RECHECK_MS) };
  for (const d of ['small', 'readonly']) fs.mkdirSync(path.join(work, d));
  if (asRoot) {
    // unshare runs the shell in the agent's place (no fork), which mounts
    // and then becomes the agent: the mounts end with it.
    const mount = `mount -t tmpfs -o size=${SMALL_DISK_MIB}m lumivane-small "$0/small" && ` +
      `mount -t tmpfs -o ro,size=1m lumivane-ro "$0/readonly" && exec "$@"`;
    agent = startAgent(['-m', '--propagation', 'private', 'sh', '-c', mount, work, bin, '--background'],
      config, env, 'unshare');
  } else {
    fs.chmodSync(path.join(work, 'readonly'), 0o555);
    agent = startAgent(['--background'], config, env, bin);
  }
  await waitFor(async () => {
    if (agent.exitCode !== null || agent.signalCode !== null) throw new Error(`the agent ended: ${agent.output}`);
    try { return (await request('GET', '/api/state', { timeoutMs: 2000 })).status === 200; } catch { return false; }
  }, 30000, 'the agent to answer');
  const paired = await json('POST', '/api/pair', { code: '123456', name: 'Recording studio' });
  assert.equal(paired.status, 200, JSON.stringify(paired.body));
  await waitFor(async () => (await state()).status.streaming && (await icecast.mount('/live')) !== undefined,
    60000, 'the agent on the air');
});

after(async () => {
  if (agent) await stopAgent(agent);
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
  config?.cleanup();
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('hour files named by local time, each decoding clean, as long together as the recording ran; titles in the hour\'s text file; off stops it, the stream goes on', async () => {
  const folder = path.join(work, 'hours');
  const since = (await state()).status.since;
  const asked = new Date();
  const on = await saveRecording({ on: true, folder });
  await waitFor(async () => (await recording()).active && files(folder, '.mp3').length > 0, 10000, 'the first hour file');
  // The recorder's clock runs 3600000 / HOUR_MS times as fast from its start:
  // the bytes that open the first file come well within a second, which
  // may be a quarter of an hour later by that clock.
  const first = files(folder, '.mp3')[0].slice(0, -4);
  const hours = [hourName(asked), ...(asked.getMinutes() >= 45 ? [nextHour(hourName(asked))] : [])];
  assert.ok(hours.includes(first), `${first} is the hour of ${asked}`);

  assert.equal((await request('GET', '/np?artist=Mot%C3%B6rhead&title=Ace%20of%20Spades')).body, 'ok');
  await waitFor(async () => files(folder, '.mp3').length >= 3, 5 * HOUR_MS, 'a third hour file');
  assert.equal((await request('GET', '/np?title=Commercial%20block%202')).body, 'ok');
  await waitFor(async () => files(folder, '.mp3').length >= 4, 3 * HOUR_MS, 'a fourth hour file');
  const off = await saveRecording({ on: false, folder });
  const ran = (off - on) / 1000;
  await waitFor(async () => !(await recording()).active, 5000, 'the recorder to close');

  // One file an hour, consecutive, each from its first frame to its last.
  const mp3s = files(folder, '.mp3');
  for (let i = 1; i < mp3s.length; i++) assert.equal(mp3s[i].slice(0, -4), nextHour(mp3s[i - 1].slice(0, -4)));
  let total = 0;
  for (const f of mp3s) {
    const file = path.join(seen(folder), f);
    assert.equal(decodeErrors(file), '', `${f} decodes without an error`);
    total += frames(file) * FRAME_S;
  }
  // What the recorder took begins and ends a request's round trip from the
  // saves: seen within two frames of the wall time; the bound leaves room
  // for a loaded machine, and is far below a lost or doubled flush or block.
  console.log(`recorded ${total.toFixed(3)} s in ${mp3s.length} files over ${ran.toFixed(3)} s`);
  assert.ok(Math.abs(total - ran) < 8 * FRAME_S, `${total} s recorded in ${ran} s`);

  // The titles, each in the text file of the hour it came in.
  const texts = files(folder, '.txt');
  const lines = texts.flatMap((t) => fs.readFileSync(path.join(seen(folder), t), 'utf8').split('\n').filter(Boolean)
    .map((line) => ({ hour: t.slice(0, -4), line })));
  assert.deepEqual(lines.map((l) => l.line.replace(/^\d\d:\d\d:\d\d /, '')),
    ['Motörhead - Ace of Spades', 'Ad: Commercial block 2', 'Ad break (2 min 0 s)']);
  for (const l of lines) {
    assert.match(l.line, /^\d\d:\d\d:\d\d /);
    assert.equal(l.line.slice(0, 2), l.hour.slice(-3, -1), `${l.line} in ${l.hour}.txt`);
    assert.ok(mp3s.includes(`${l.hour}.mp3`), `${l.hour}.txt beside its recording`);
  }
  assert.notEqual(lines[0].hour, lines[1].hour, 'titles two hours apart in two files');

  // Off: nothing more is written, the stream goes on as it was.
  const kept = sizes(folder);
  await sleep(HOUR_MS + 4 * FLUSH_MS);
  assert.deepEqual(sizes(folder), kept, 'no file grows or appears with recording off');
  assert.equal((await recording()).on, false);
  await streamGoesOn(since, 'recording off');
});

const unwritable = [
  // Root writes in any folder: read-only only as a mount of the agent's own.
  { name: 'a read-only folder', folder: () => path.join(work, 'readonly'), rootNeedsMount: true,
    error: (f) => new RegExp(`^can't write in ${f} \\(.+\\)$`) },
  { name: 'a folder under a file', folder: () => { const f = path.join(work, 'a-file'); fs.writeFileSync(f, ''); return path.join(f, 'rec'); },
    error: (f) => new RegExp(`^the folder ${f} can't be made \\(.+\\)$`) },
];

for (const c of unwritable) {
  test(`${c.name} is reported in the activity, the stream goes on`, async (t) => {
    if (c.rootNeedsMount && !asRoot && process.getuid() === 0)
      return t.skip('root writes in any folder: needs a mount namespace of its own for a read-only one');
    const folder = c.folder();
    const since = (await state()).status.since;
    await saveRecording({ on: true, folder });
    let r;
    await waitFor(async () => (r = await recording()).error !== '', 10000, 'the recording error');
    assert.match(r.error, c.error(folder));
    assert.equal(r.on, true);
    assert.equal(r.paused, '');
    assert.match(readLog(config), /error: recording: /);
    await streamGoesOn(since, c.name);
    await saveRecording({ on: false, folder });
  });
}

test('a disk filled to the free-space bound pauses the recording, the stream goes on, and room again resumes it', async (t) => {
  if (!asRoot) return t.skip('needs root: a small file system is mounted in a mount namespace of the agent\'s own');
  const folder = path.join(work, 'small');
  const since = (await state()).status.since;
  await saveRecording({ on: true, folder });
  const grows = async (what) => {
    const before = Object.values(sizes(folder)).reduce((a, b) => a + b, 0);
    await waitFor(async () => Object.values(sizes(folder)).reduce((a, b) => a + b, 0) > before, 10000, what);
  };
  await grows('the recording to grow');
  assert.equal((await recording()).paused, '');

  // Filled to some 50 MB below the bound.
  const filler = path.join(seen(folder), 'filler');
  const free = () => { const s = fs.statfsSync(seen(folder)); return s.bavail * s.bsize; };
  const fd = fs.openSync(filler, 'w');
  const block = Buffer.alloc(1 << 20, 1);
  while (free() > MIN_FREE - 50e6) fs.writeSync(fd, block);
  fs.closeSync(fd);
  let r;
  await waitFor(async () => (r = await recording()).paused !== '', 10000, 'the recording to pause');
  assert.match(r.paused, /^the disk is almost full \(1\.0 GB free\)$/);
  assert.equal(r.error, '');
  assert.equal(r.active, true);
  await sleep(4 * FLUSH_MS);
  const held = sizes(folder);
  await sleep(HOUR_MS / 2 + 4 * FLUSH_MS);
  assert.deepEqual(sizes(folder), held, 'nothing is written while paused');
  await streamGoesOn(since, 'recording paused');

  fs.rmSync(filler);
  await waitFor(async () => (await recording()).paused === '', 10000, 'the recording to resume');
  await grows('the recording to grow again');
  assert.match(readLog(config), /recording paused: the disk of .* is almost full/);
  assert.match(readLog(config), /recording resumed: the disk has room again/);
  await saveRecording({ on: false, folder });
  await waitFor(async () => !(await recording()).active, 5000, 'the recorder to close');
  for (const f of files(folder, '.mp3')) {
    assert.equal(decodeErrors(path.join(seen(folder), f)), '', `${f} decodes without an error`);
    frames(path.join(seen(folder), f));
  }
  await streamGoesOn(since, 'after the full disk');
});
