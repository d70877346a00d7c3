// platforms: linux
// The control page in headless Chromium on the built agent, with real
// icecast2, the real ffmpeg behind the capture stand-in and the service
// stand-in: what the operator sees when the service or the stream server goes
// away, when the air goes silent, and when ffmpeg is missing. One agent plays
// through the streaming cases in order, on the stand-in's "Test feed", whose
// sound this suite writes as it goes.
import { test, before, after, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  AGENT_BIN, PORT, freshConfig, installAgent, portOpen, request, startServing, stopAgent, waitFor,
} from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { startIcecast } from './lib/icecast.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { axeViolations, shoot } from './lib/audit.mjs';

const ZONE = 'Europe/Berlin';
const RATE = 44100;
const serviceArgs = ['--token', 'tok-page', '--password', 'hackme', '--bitrate', '128', '--station', 'Page FM'];

let icecast;
let service;
let servicePort;
let feed;
let agent;
let agentBin;
let agentEnv;
let config;
let dir;
let browser;
let page;

// 44.1 kHz stereo s16le into the stand-in's FIFO at the pace of the clock, a
// 440 Hz tone at the level of "Studio tone" (-23 dBFS RMS) or silence. Writes
// run at most 20 ms ahead, so a switch reaches ffmpeg within a tick. Each
// session of the agent opens the FIFO anew; the feed follows it.
function startFeed(file) {
  execFileSync('mkfifo', [file]);
  const f = { path: file, tone: true, fd: null, base: 0, frames: 0 };
  const chunk = (from, n) => {
    const buf = Buffer.alloc(n * 4);
    if (f.tone) {
      for (let i = 0; i < n; i++) {
        const v = Math.round(3277 * Math.sin(2 * Math.PI * 440 * (from + i) / RATE));
        buf.writeInt16LE(v, i * 4);
        buf.writeInt16LE(v, i * 4 + 2);
      }
    }
    return buf;
  };
  f.timer = setInterval(() => {
    if (f.fd === null) {
      // No reader yet (ENXIO): the next tick tries again.
      try { f.fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK); } catch { return; }
      f.base = performance.now();
      f.frames = 0;
    }
    let due = Math.floor((performance.now() - f.base) / 1000 * RATE) + RATE / 50 - f.frames;
    // 1024 frames are 4096 bytes, which a pipe takes whole or not at all.
    while (due > 0) {
      const n = Math.min(due, 1024);
      try {
        fs.writeSync(f.fd, chunk(f.frames, n));
      } catch (e) {
        if (e.code !== 'EAGAIN') { fs.closeSync(f.fd); f.fd = null; }
        return;
      }
      f.frames += n;
      due -= n;
    }
  }, 10);
  f.stop = () => {
    clearInterval(f.timer);
    if (f.fd !== null) fs.closeSync(f.fd);
  };
  return f;
}

// The time of day as the page shows it, in the browser's zone and locale.
const clock = (t) => new Date(t).toLocaleTimeString('en-US', { timeZone: ZONE });
const squash = (s) => s.replace(/\s/g, ' ');
const textOf = (sel) => page.$eval(sel, (e) => e.textContent);
const colour = (sel) => page.$eval(sel, (e) => getComputedStyle(e).color);
const state = async () => JSON.parse((await request('GET', '/api/state')).body);
const activity = async () => JSON.parse((await request('GET', '/api/activity')).body);
const live = async () => (await icecast.mount('/live')) !== undefined;
const settingsOf = (s) => Object.fromEntries(['device', 'metaSource', 'metaFile', 'metaFormat', 'adWords',
  'adSeconds', 'silenceDb', 'fmSource', 'fmDevice', 'fmFreq'].map((k) => [k, s[k]]));
const shows = (sel, want, timeout = 15000) => page.waitForFunction(
  ([s, w]) => document.querySelector(s).textContent === w, [sel, want], { timeout });

// The element reads what the agent's own record says, within a poll or two.
async function agrees(sel, expected) {
  let shown;
  let want;
  try {
    await waitFor(async () => {
      shown = squash(await textOf(sel));
      want = squash(await expected());
      return shown === want;
    }, 5000, `${sel} to match the agent`);
  } catch {
    assert.equal(shown, want, sel);
  }
}

async function openPage() {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: ZONE });
  const p = await context.newPage();
  p.errors = [];
  p.on('pageerror', (e) => p.errors.push(e.message));
  await p.goto(`http://127.0.0.1:${PORT}/`);
  return p;
}

async function onAir() {
  await waitFor(live, 30000, 'the mount to go live');
  await shows('#badge', 'On air', 30000);
}

// The test build's silence time instead of the agent's half a minute: long
// enough for the page's count of quiet seconds to be seen going up.
const SILENCE_MS = 6000;
// The pauses between two asks for the listener count and two writes of the
// history, instead of the agent's half a minute and five seconds.
const LISTENERS_MS = 1000;
const HISTORY_MS = 300;

before(async () => {
  // Another suite's agent may still be winding down on the one control port.
  await waitFor(async () => !(await portOpen()), 60000, `port ${PORT} to be free`);
  icecast = await startIcecast();
  service = await startService([...serviceArgs, '--stream-port', String(icecast.port)]);
  servicePort = new URL(service.url).port;
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-page-agent-'));
  // The test build, which takes a shorter silence time from the environment.
  const bin = installAgent(dir, { bin: process.env.NIGHTLY_AGENT_BIN });
  agentBin = bin;
  feed = startFeed(path.join(dir, 'feed'));
  config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, token: 'tok-page', device: 'Test feed', silenceDb: -50 }));
  agentEnv = { CAPTURE_STANDIN_FEED: feed.path, LUMIVANE_SILENCE_MS: String(SILENCE_MS),
    LUMIVANE_LISTENERS_MS: String(LISTENERS_MS), LUMIVANE_HISTORY_MS: String(HISTORY_MS) };
  agent = await startServing(['--background'], config, agentEnv, bin);
  browser = await launchBrowser();
  page = await openPage();
});

after(async () => {
  await browser?.close();
  if (agent) await stopAgent(agent);
  feed?.stop();
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
  config?.cleanup();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

afterEach(() => assert.deepEqual(page?.errors ?? [], [], 'no script errors on the page'));

// Timings are printed, never asserted. LUMIVANE_MEASURE_METER=1 takes ten
// steps instead of two, enough for a median.
test('a level step at the input reaches the page\'s meter, up and down', async () => {
  await onAir();
  await page.evaluate(() => {
    window.meterLog = [];
    const bar = document.getElementById('bar');
    new MutationObserver(() => window.meterLog.push([Date.now(), parseFloat(bar.style.width)]))
      .observe(bar, { attributes: true, attributeFilter: ['style'] });
  });
  // The tone fills about 62 % of the track, silence none of it.
  const reached = (tone) => (w) => (tone ? w > 40 : w < 10);
  const settled = async (tone) => {
    await page.waitForFunction(([t]) => { const w = parseFloat(document.getElementById('bar').style.width);
      return t ? w > 40 : w < 10; }, [tone], { timeout: 15000 });
  };
  await settled(true);
  const steps = process.env.LUMIVANE_MEASURE_METER ? 10 : 2;
  const delays = { down: [], up: [] };
  for (let i = 0; i < steps; i++) {
    const tone = i % 2 === 1;
    // Two whole report windows on the old level first.
    await new Promise((r) => setTimeout(r, 2500));
    feed.tone = tone;
    const stepped = Date.now();
    await settled(tone);
    const seen = (await page.evaluate(() => window.meterLog))
      .find(([t, w]) => t >= stepped && reached(tone)(w));
    assert.ok(seen, `the meter moved ${tone ? 'up' : 'down'} after step ${i + 1}`);
    delays[tone ? 'up' : 'down'].push(seen[0] - stepped);
  }
  const all = [...delays.down, ...delays.up].sort((a, b) => a - b);
  const median = all.length % 2 ? all[(all.length - 1) / 2] : (all[all.length / 2 - 1] + all[all.length / 2]) / 2;
  console.log(`input step to the page's meter over ${all.length} steps: median ${median} ms, worst ${all.at(-1)} ms;` +
    ` tone to silence ${JSON.stringify(delays.down)}, silence to tone ${JSON.stringify(delays.up)} (ms)`);
  feed.tone = true;
});

test('dead air: quiet in amber at once, then silent in red for as long as it lasts with the tab title, logged and in Lately; it clears with sound', async () => {
  await onAir();
  feed.tone = false;
  await page.waitForFunction(() => /^Quiet for \d+ s$/.test(document.getElementById('alarm').textContent), null,
    { timeout: 15000 });
  assert.equal(await colour('#alarm'), 'rgb(255, 210, 61)');
  assert.equal(await page.title(), 'Lumivane Encoder');
  assert.equal(await textOf('#level'), '-90 dB');
  assert.equal((await state()).status.silent, false);
  try {
    await silentInRed();
  } finally {
    feed.tone = true;
  }
  await shows('#alarm', '');
  await page.waitForFunction(() => document.title === 'Lumivane Encoder', null, { timeout: 15000 });
  await shows('#badge', 'On air');
  // Its start and its end are in the log and in Lately.
  await page.waitForFunction(() => /Silence ended after \d+ s/.test(document.getElementById('titles').textContent), null,
    { timeout: 15000 });
  const a = await activity();
  assert.deepEqual(a.events.slice(0, 2).map((e) => [e.kind, e.text.replace(/\d+/, 'N')]),
    [['event', 'Silence ended after N s'], ['event', 'Silence began']]);
  assert.ok(a.log.some((l) => /silence: nothing above the silence level since \d\d:\d\d:\d\d$/.test(l)), a.log.join('\n'));
  assert.ok(a.log.some((l) => /silence ended after \d+ s$/.test(l)), a.log.join('\n'));
  assert.equal(a.silentSince, '0001-01-01T00:00:00Z');
});

async function silentInRed() {
  const quiet = [];
  const watch = setInterval(async () => {
    try { quiet.push(await textOf('#alarm')); } catch { /* the page is busy */ }
  }, 1000);
  try {
    await page.waitForFunction(() => /^Silent for /.test(document.getElementById('alarm').textContent), null,
      { timeout: SILENCE_MS + 30000 });
  } finally {
    clearInterval(watch);
  }
  const counts = quiet.map((q) => /^Quiet for (\d+) s$/.exec(q)?.[1]).filter(Boolean).map(Number);
  assert.ok(counts.length >= 2 && counts.at(-1) > counts[0], `the quiet counted up: ${JSON.stringify(quiet)}`);
  assert.equal((await state()).status.silent, true);
  // From the start of the quiet run the agent reports, which came before the alarm.
  const since = (await activity()).silentSince;
  await agrees('#alarm', async () => {
    const from = Date.parse(since);
    const s = Math.floor((Date.now() - from) / 1000);
    return `Silent for ${s} s (since ${clock(from)})`;
  });
  assert.ok(Date.now() - Date.parse(since) >= SILENCE_MS, 'dead air counted from its start');
  assert.equal(await colour('#alarm'), 'rgb(255, 93, 93)');
  assert.equal(await page.title(), 'Silent · Lumivane Encoder');
  assert.equal(await textOf('#level'), 'Silent');
  assert.equal(await textOf('#badge'), 'On air — silent', 'silence still goes out');
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'agent-silent');
}

test('a second tab never undoes what another saved: untouched fields follow the agent, a stale save is refused and shown, an empty input asks first', async () => {
  await onAir();
  const before = await state();
  const saveAs = (changes) => request('POST', '/api/settings', {
    body: JSON.stringify({ ...settingsOf(before), ...changes }),
  });
  const second = await openPage();
  try {
    await second.waitForFunction(() => document.getElementById('device').value === 'Test feed', null,
      { timeout: 15000 });
    // Another window changes a field this tab has not touched: it follows.
    assert.equal((await saveAs({ metaFormat: 'title - artist' })).status, 200);
    await second.waitForFunction(() => document.getElementById('metaFormat').value === 'title - artist',
      null, { timeout: 10000 });

    // This tab edits one field; meanwhile another window saves another.
    await second.fill('#adSeconds', '90');
    assert.equal((await saveAs({ metaFormat: 'title - artist', adWords: 'promo' })).status, 200);
    await second.waitForFunction(() => document.getElementById('adWords').value === 'promo', null,
      { timeout: 10000 });
    // The tab's save rests on the revision it was editing from: refused and said.
    await second.click('#save');
    await second.waitForFunction(() => /changed in another window/.test(document.getElementById('saveError').textContent),
      null, { timeout: 10000 });
    assert.match(await second.$eval('#saveError', (e) => e.textContent), /Ad words: "promo"/);
    assert.equal(await second.$eval('#adSeconds', (e) => e.value), '90', 'the edit is kept');
    let now = await state();
    assert.equal(now.adSeconds, before.adSeconds);
    // Saved again, it goes through with both changes and the input kept.
    await second.click('#save');
    await second.waitForFunction(() => document.getElementById('saved').textContent === 'Saved', null,
      { timeout: 10000 });
    now = await state();
    assert.deepEqual([now.adSeconds, now.adWords, now.metaFormat, now.device], [90, 'promo', 'title - artist', 'Test feed']);

    // Emptying the input while on the air asks first; dismissed, nothing is sent.
    let asked = '';
    second.once('dialog', (d) => { asked = d.message(); d.dismiss(); });
    await second.selectOption('#device', '');
    await second.click('#save');
    await waitFor(async () => asked !== '', 5000, 'the question');
    assert.match(asked, /without a sound card input/);
    assert.equal((await state()).device, 'Test feed');
    assert.equal((await state()).status.streaming, true);
    assert.deepEqual(second.errors, []);
  } finally {
    await second.context().close();
    await saveAs({});
  }
});

test('the service away while on the air: the stream goes on, the page shows the link\'s error and its time, and it goes when the service is back', async () => {
  await onAir();
  await service.stop();
  try {
    await linkErrorWhileOnAir();
  } finally {
    service = await startService(['--port', servicePort, ...serviceArgs, '--stream-port', String(icecast.port)]);
  }
  // The title is sent again by itself; its getting through ends the error.
  await shows('#linkError', '', 60000);
  assert.equal((await activity()).linkError, '');
  assert.ok((await service.requests()).some((r) => r.path === '/api/encoder/now-playing' &&
    r.body.includes('Still Playing')), 'the title reached the service once it was back');
  assert.equal(await textOf('#badge'), 'On air');
  assert.ok(await live());
});

async function linkErrorWhileOnAir() {
  // A title the service cannot take; the stream itself needs nothing of it.
  assert.equal((await request('GET', '/np?artist=Away%20Band&title=Still%20Playing')).body, 'ok');
  await page.waitForFunction(() => document.getElementById('linkError').textContent !== '', null, { timeout: 15000 });
  const a = await activity();
  assert.match(a.linkError, /^can't reach Lumivane \(/);
  // Each failed call renews the agent's record, so the page may be a poll behind.
  await agrees('#linkError', async () => {
    const now = await activity();
    return `Titles and ad breaks are not reaching Lumivane: ${now.linkError} (since ${clock(now.linkErrorAt)})`;
  });
  assert.equal(await colour('#linkError'), 'rgb(255, 210, 61)');
  assert.equal(await page.isVisible('#linkError'), true);
  assert.equal(await textOf('#badge'), 'On air');
  assert.ok(await live(), 'the mount stays live without the service');
  assert.equal((await state()).status.streaming, true);
  await shows('#nowPlaying', '♪ Away Band - Still Playing');
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'agent-service-down');
}

test('Icecast away: off the air in red since a time that stands, the last error with its time, each next try counted down with its attempt, and Retry now', async () => {
  await onAir();
  await icecast.stop();
  try {
    await countedDown();
  } finally {
    icecast = await startIcecast({ port: icecast.port });
  }
  await onAir();
  await shows('#retry', '');
  await shows('#lastError', '');
});

async function countedDown() {
  await shows('#badge', 'Off air', 30000);
  await page.waitForFunction(() => document.title === 'Off air · Lumivane Encoder', null, { timeout: 15000 });
  const offAir = (await activity()).offAirSince;
  assert.notEqual(offAir, '0001-01-01T00:00:00Z');
  const since = `Off the air since ${clock(offAir)} (`;
  assert.ok((await textOf('#offAir')).startsWith(since), await textOf('#offAir'));
  const seen = [];
  try {
    await waitFor(async () => {
      const retry = await textOf('#retry');
      if (retry !== '' && retry !== seen.at(-1)) seen.push(retry);
      return /\(attempt 3\)$/.test(retry);
    }, 60000, 'the third attempt on the page');
  } catch (e) {
    throw new Error(`${e.message}; the retry line read ${JSON.stringify(seen)}`);
  }
  console.log(`retry line: ${JSON.stringify(seen)}`);
  // An attempt under way reads "Connecting…" between the waits; the reason
  // above it stays meanwhile.
  const connecting = seen.filter((r) => /^Connecting… \(attempt \d+\)$/.test(r));
  const parsed = seen.filter((r) => !connecting.includes(r)).map((r) => {
    const m = /^retrying (?:in (\d+) s|now)(?: \(attempt (\d+)\))?$/.exec(r);
    assert.ok(m, `a retry line: ${JSON.stringify(r)}`);
    // "now" comes after "in 0 s": the last fraction of a second is floored.
    return { wait: m[1] === undefined ? -1 : Number(m[1]), attempt: Number(m[2] ?? 0) };
  });
  // The wait ends on the first line of the third attempt, which on a slow
  // machine may be its "Connecting…" line: every line counts here.
  const attempts = [...new Set(seen.map((r) => Number(/\(attempt (\d+)\)$/.exec(r)?.[1] ?? 0)))];
  assert.deepEqual(attempts.filter((k) => k > 0), [1, 2, 3], `one attempt after the other: ${JSON.stringify(seen)}`);
  for (let i = 1; i < parsed.length; i++) {
    assert.ok(parsed[i].attempt >= parsed[i - 1].attempt, `attempts only go up: ${JSON.stringify(seen)}`);
    if (parsed[i].attempt === parsed[i - 1].attempt)
      assert.ok(parsed[i].wait < parsed[i - 1].wait, `each wait counts down: ${JSON.stringify(seen)}`);
  }

  const st = (await state()).status;
  assert.match(st.lastError, /^stream stopped: can't reach the stream server/);
  await agrees('#lastError', async () => {
    const now = (await state()).status;
    return `${now.lastError} (at ${clock(now.errorAt)})`;
  });
  assert.equal(await page.isVisible('#lastError'), true);
  assert.equal(await page.$eval('#bar', (e) => e.style.width), '0%');
  assert.equal((await activity()).offAirSince, offAir, 'retries leave the time off the air alone');
  assert.ok((await textOf('#offAir')).startsWith(since));
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'agent-retrying');

  // Retry now: the next attempt starts at once instead of after the wait.
  await page.waitForFunction(() => !document.getElementById('retryNow').hidden &&
    /^retrying in (\d+) s/.test(document.getElementById('retry').textContent) &&
    Number(/^retrying in (\d+) s/.exec(document.getElementById('retry').textContent)[1]) >= 5, null, { timeout: 60000 });
  const before = await activity();
  await page.click('#retryNow');
  await waitFor(async () => (await activity()).attempt > before.attempt, 10000, 'the attempt Retry now started');
  assert.ok(Date.now() < Date.parse(before.nextRetry), 'before the wait had run out');
  assert.ok((await activity()).log.some((l) => l.endsWith('retrying now, as asked on the control page')));
  assert.equal(await textOf('#retryError'), '');
}

test('the agent gone: the banner says since when and how to start it, nothing is shown as known; back, the page and its meter follow without a reload', async () => {
  await onAir();
  await page.waitForFunction(() => /dB$/.test(document.getElementById('level').textContent), null, { timeout: 15000 });
  const stopped = Date.now();
  await stopAgent(agent);
  agent = undefined;
  await page.waitForSelector('#offline', { state: 'visible', timeout: 20000 });
  const banner = await textOf('#offline');
  const m = /^No answer from Lumivane Encoder on this computer since (.+?) \(/.exec(banner);
  assert.ok(m, banner);
  // The first unanswered poll began within a few seconds of the stop.
  const shownTimes = [];
  for (let t = stopped - 3000; t <= Date.now(); t += 1000) shownTimes.push(clock(t));
  assert.ok(shownTimes.includes(m[1]), `${m[1]} is one of ${shownTimes}`);
  assert.ok(banner.includes('systemctl --user start lumivane-encoder'), banner);
  assert.equal(await textOf('#badge'), 'Unknown');
  for (const sel of ['#since', '#level', '#nowPlaying', '#alarm', '#offAir', '#lastError', '#retry']) {
    assert.equal(await textOf(sel), '', `${sel} shows nothing it cannot vouch for`);
  }
  assert.equal(await page.title(), 'No answer · Lumivane Encoder');
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'agent-lost');

  // Counts the level streams the page opens from now on.
  await page.evaluate(() => {
    const Base = window.EventSource;
    window.opened = 0;
    window.EventSource = class extends Base {
      constructor(...args) { super(...args); window.opened++; }
    };
  });
  agent = await startServing(['--background'], config, agentEnv, agentBin);
  await page.waitForSelector('#offline', { state: 'hidden', timeout: 30000 });
  await onAir();
  // The live meter moves again: a step in the input reaches the bar by events.
  const settled = (tone) => page.waitForFunction(([t]) => {
    const w = parseFloat(document.getElementById('bar').style.width);
    return t ? w > 40 : w < 10;
  }, [tone], { timeout: 15000 });
  await settled(true);
  feed.tone = false;
  try {
    await settled(false);
  } finally {
    feed.tone = true;
  }
  await settled(true);
  assert.ok(await page.evaluate(() => window.opened) > 0, 'the level stream is opened again');
  assert.equal(await page.evaluate(() => performance.getEntriesByType('navigation').length), 1, 'no reload');
});

test('what the engineer looks for, from the agent: the stream, its format, the input, the listeners Icecast counts, reconnects and bytes', async () => {
  await onAir();
  const want = `127.0.0.1:${icecast.port}/live · MP3 128 kbps 44.1 kHz stereo · input Test feed`;
  await shows('#streamLine', `${want} · 0 listeners`);
  // A listener on the mount: the count follows within an ask or two.
  const ac = new AbortController();
  const listening = fetch(`http://127.0.0.1:${icecast.port}/live`, { signal: ac.signal })
    .then((r) => r.body.getReader().read()).catch(() => {});
  try {
    await shows('#streamLine', `${want} · 1 listener`);
  } finally {
    ac.abort();
    await listening;
  }
  const a = await activity();
  assert.equal(a.listeners >= 0, true);
  assert.equal(JSON.stringify(a).includes('hackme'), false, 'never the password');
  assert.match(await textOf('#counters'), /^\d+ reconnects? since start · \d+(\.\d)? (B|kB|MB) sent this session$/);
  assert.deepEqual(await axeViolations(page), []);
});

test('the history survives a restart: titles and events from before it, the restart itself, and the filters', async () => {
  await onAir();
  const title = `History Artist - Before the restart ${Date.now()}`;
  const [artist, song] = title.split(' - ');
  await request('GET', `/np?artist=${encodeURIComponent(artist)}&title=${encodeURIComponent(song)}`);
  const file = path.join(config.appDir, 'history.jsonl');
  // Written by the agent's worker within its pause, without a stop.
  await waitFor(() => { try { return fs.readFileSync(file, 'utf8').includes(title); } catch { return false; } },
    10000, 'the title in the history file');
  const before = (await activity()).history;
  assert.equal(before[0].text, title);
  await stopAgent(agent);  // a crash: no chance to write anything more
  agent = undefined;
  agent = await startServing(['--background'], config, agentEnv, agentBin);
  await onAir();
  const after = (await activity()).history;
  const started = after.findIndex((e) => /^Lumivane Encoder .* started$/.test(e.text));
  assert.ok(started >= 0, 'the restart is an event of its own');
  assert.equal(after[started].kind, 'event');
  const entry = (e) => [Date.parse(e.at), e.text, e.kind];
  const kept = after.slice(started + 1).map(entry);
  assert.deepEqual(kept.slice(0, before.length), before.map(entry).slice(0, kept.length),
    'what was there before follows, in its order, with its times to the millisecond');
  assert.ok(kept.length >= before.length - 1);
  assert.ok(after.length <= 200);

  // The page, without a reload, shows it all; the filters split it.
  const rows = () => page.$$eval('#titles li', (ls) => ls.map((l) => [...l.children].map((c) => c.textContent)));
  await waitFor(async () => (await rows()).some((r) => r[2] === title), 10000, 'the title in Lately');
  await page.click('.filters button:has-text("Titles")');
  const titles = await rows();
  assert.ok(titles.some((r) => r[2] === title));
  assert.ok(titles.every((r) => r[1] === 'Song' || r[1] === 'Ad'), JSON.stringify(titles));
  await page.click('.filters button:has-text("Events")');
  const events = await rows();
  assert.ok(events.length > 0 && events.every((r) => r[1] === 'Event'), JSON.stringify(events));
  assert.ok(events.some((r) => /^Lumivane Encoder .* started$/.test(r[2])));
  assert.ok(events.some((r) => r[2] === 'On the air'));
  assert.deepEqual(await axeViolations(page), []);
  await page.click('.filters button:has-text("All")');
});

test('no ffmpeg where the agent looks: the page names the audio engine and how to install it on Linux', async () => {
  await stopAgent(agent);
  agent = undefined;
  // The agent alone, with the sound server's listing beside it; PATH holds
  // the shell that listing runs in and nothing else.
  const bare = path.join(dir, 'bare');
  const tools = path.join(dir, 'tools');
  fs.mkdirSync(bare);
  fs.mkdirSync(tools);
  const bin = path.join(bare, path.basename(AGENT_BIN));
  fs.copyFileSync(AGENT_BIN, bin);
  fs.chmodSync(bin, 0o755);
  fs.copyFileSync(path.join(process.env.SOURCE_DIR, 'tests', 'support', 'capture-pactl'), path.join(bare, 'pactl'));
  fs.chmodSync(path.join(bare, 'pactl'), 0o755);
  fs.symlinkSync('/bin/bash', path.join(tools, 'bash'));
  agent = await startServing(['--background'], config, { PATH: tools }, bin);

  const help = 'The audio engine, ffmpeg, was not found. Install the ffmpeg package (sudo apt install ffmpeg).';
  const fresh = await openPage();
  page = fresh;
  await shows('#engine', help, 20000);
  assert.equal(await colour('#engine'), 'rgb(255, 93, 93)');
  assert.equal(await page.$eval('#engine', (e) => e.closest('section').id), 'statusCard');
  assert.equal(await textOf('#badge'), 'Off air');
  const a = await activity();
  assert.equal(a.ffmpegFound, false);
  assert.equal(a.ffmpegHelp, help);
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'agent-no-ffmpeg');
});
