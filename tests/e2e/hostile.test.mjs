// platforms: linux
// Hostile local peers against the agent on the air: floods of idle
// connections, stalled bodies and titles at an ordinary descriptor limit, and
// a foreign site's large bodies. The stream must not notice, the page must get
// in afterwards, and what the agent holds must come back down.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freshConfig, installAgent, startAgent, stopAgent, waitFor, request, PORT } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { startIcecast } from './lib/icecast.mjs';
import { openStalled, usage, children } from './lib/hostile.mjs';

// What a station's desktop session gives a program.
const FD_LIMIT = 1024;
// The agent's own deadlines for a request's header and body, with some slack.
const DEADLINE_MS = 10000;

let icecast;
let service;
let agent;
let config;
let installDir;
let baseline;
let ffmpegPids;

before(async () => {
  icecast = await startIcecast();
  service = await startService(['--token', 'tok-e2e', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '96', '--station', 'E2E FM']);
  await service.set('stream', { host: '127.0.0.1', port: icecast.port, password: 'hackme', bitrate: 96,
    station: 'E2E FM', enabled: true, mount: '/live' });
  installDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-install-'));
  const bin = installAgent(installDir);
  // exec keeps the process id, so the agent's /proc entry is the child's.
  const limited = path.join(installDir, 'limited');
  fs.writeFileSync(limited, `#!/bin/sh\nulimit -n ${FD_LIMIT}\nexec '${bin}' "$@"\n`);
  fs.chmodSync(limited, 0o755);
  config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, token: 'tok-e2e', device: 'Studio tone' }));
  agent = startAgent(['--background'], config, {}, limited);
  await waitFor(async () => (await icecast.mount('/live')) !== undefined, 30000, 'the mount to go live');
  await waitFor(async () => children(agent.pid).length > 0, 10000, 'the ffmpeg child');
  const limits = fs.readFileSync(`/proc/${agent.pid}/limits`, 'utf8');
  assert.match(limits, new RegExp(`Max open files\\s+${FD_LIMIT}\\s`), 'the agent runs at the limit');
  ffmpegPids = children(agent.pid);
  // Where the agent stands in ordinary use: the page and its calls, several
  // at once as a browser makes them, and titles from the playout automation.
  // The heap settles at the peak of what was ever in use at once, so the
  // baseline is taken after bursts of requests near the connection bound.
  for (let i = 0; i < 3; i++) {
    await Promise.all(Array.from({ length: 48 }, (_, j) =>
      request('GET', ['/api/state', '/', `/np?artist=Warm&title=Up%20${i}-${j}`][j % 3])));
  }
  await pageAnswers();
  baseline = usage(agent.pid);
  console.log('baseline', baseline);
});

after(async () => {
  if (agent) await stopAgent(agent);
  config?.cleanup();
  if (installDir) fs.rmSync(installDir, { recursive: true, force: true });
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
});

async function pageAnswers() {
  const page = await request('GET', '/', { timeoutMs: 1000 });
  assert.equal(page.status, 200);
  assert.match(page.body, /<html/i);
}

// After an attack: the agent lives, the stream never stopped, the page gets
// in, and descriptors and memory come back to where they were.
async function assertRecovered(what) {
  assert.equal(agent.exitCode, null, `the agent is still running after ${what}: ${agent.output}`);
  await pageAnswers();
  assert.ok(await icecast.mount('/live'), `the mount stayed live through ${what}`);
  assert.deepEqual(children(agent.pid), ffmpegPids, `the same ffmpeg streams after ${what}`);
  let now;
  try {
    await waitFor(async () => {
      now = usage(agent.pid);
      return now.fds <= baseline.fds * 1.1 && now.rssKiB <= baseline.rssKiB * 1.1;
    }, 15000, `descriptors and memory to come back after ${what}`);
  } finally {
    console.log(`after ${what}`, now, 'baseline', baseline);
  }
}

test('two thousand idle connections neither end the agent nor keep the page out', async () => {
  const flood = await openStalled(2000);
  try {
    // Idle connections make room for a newcomer, so the page gets in at once.
    await pageAnswers();
    const during = usage(agent.pid);
    console.log('during the idle flood', during);
    assert.ok(during.fds < FD_LIMIT / 2, `descriptors stay bounded: ${during.fds}`);
    assert.ok(during.threads <= baseline.threads + 2, `no thread per connection: ${during.threads}`);
    // Every one is closed by the agent, none by us.
    await within(flood.closed, 2000 / 64 * 1000 + DEADLINE_MS * 2 + 30000);
  } finally {
    flood.destroy();
  }
  await assertRecovered('the idle flood');
});

test('three hundred stalled bodies are let go and hold nothing afterwards', async () => {
  const stalled = await openStalled(300,
    `POST /np HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nContent-Length: 10\r\n\r\n`);
  try {
    const during = usage(agent.pid);
    console.log('during the stalled bodies', during);
    assert.ok(during.fds < FD_LIMIT / 2, `descriptors stay bounded: ${during.fds}`);
    assert.ok(during.threads <= baseline.threads + 2, `no thread per connection: ${during.threads}`);
    // At most a bound's worth at a time, each until the body deadline.
    await within(stalled.closed, 300 / 64 * DEADLINE_MS * 2 + 30000);
  } finally {
    stalled.destroy();
  }
  await assertRecovered('the stalled bodies');
});

// Polls /api/state the way the page does, on a new connection each time,
// until `done` resolves; every poll must be answered. Returns the longest
// time between one answer and the next.
async function pollState(done) {
  let finished = false;
  done.then(() => { finished = true; });
  let last = Date.now();
  let longest = 0;
  let polls = 0;
  while (!finished) {
    const reply = await request('GET', '/api/state', { timeoutMs: 20000 });
    assert.equal(reply.status, 200, 'the page is answered');
    const now = Date.now();
    longest = Math.max(longest, now - last);
    last = now;
    polls++;
    await new Promise((r) => setTimeout(r, 100));
  }
  return { longest, polls };
}

// Slowloris: `count` connections each sending its request head a byte at a
// time, all of them every `everyMs`; at each round those the agent has
// ended are opened again, so the attack holds up for as long as it runs.
function slowloris(count, everyMs) {
  const head = `GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nX-Slow: ${'a'.repeat(1000)}`;
  const sockets = new Set();
  let reopened = 0;
  const open = () => {
    const s = net.connect({ host: '127.0.0.1', port: PORT });
    s.at = 0;
    s.on('connect', () => s.write(head[s.at++]));
    s.on('data', () => {});
    s.on('error', () => {});
    s.on('close', () => sockets.delete(s));
    sockets.add(s);
  };
  for (let i = 0; i < count; i++) open();
  const timer = setInterval(() => {
    for (const s of sockets) if (!s.destroyed && s.readyState === 'open') s.write(head[s.at++ % head.length]);
    for (let i = sockets.size; i < count; i++, reopened++) open();
  }, everyMs);
  return {
    stop() { clearInterval(timer); for (const s of sockets) s.destroy(); return reopened; },
  };
}

test('the page is answered throughout two hundred slowloris connections', async (t) => {
  const attack = slowloris(200, 9000);
  let reopened = 0;
  try {
    // Three rounds of bytes and reopenings, past the agent's head deadline.
    const { longest, polls } = await pollState(new Promise((r) => setTimeout(r, 28000)));
    t.diagnostic(`slowloris: ${polls} polls of /api/state answered, the longest gap ${longest} ms`);
    console.log(`slowloris: longest gap between answers ${longest} ms over ${polls} polls`);
  } finally {
    reopened = attack.stop();
  }
  console.log(`slowloris: ${reopened} connections opened again after the agent ended them`);
  await assertRecovered('the slowloris connections');
});

test('the page is answered throughout three hundred stalled bodies opened 3 ms apart', async (t) => {
  const stalled = [];
  const opened = (async () => {
    for (let i = 0; i < 300; i++) {
      const s = net.connect({ host: '127.0.0.1', port: PORT });
      s.on('connect', () => s.write(`POST /np HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nContent-Length: 10\r\n\r\nab`));
      s.on('data', () => {});
      s.on('error', () => {});
      stalled.push(s);
      await new Promise((r) => setTimeout(r, 3));
    }
  })();
  try {
    // Through the opening and the body deadline of the last ones opened.
    const done = opened.then(() => new Promise((r) => setTimeout(r, DEADLINE_MS + 2000)));
    const { longest, polls } = await pollState(done);
    t.diagnostic(`stalled bodies: ${polls} polls of /api/state answered, the longest gap ${longest} ms`);
    console.log(`stalled bodies: longest gap between answers ${longest} ms over ${polls} polls`);
  } finally {
    await opened;
    for (const s of stalled) s.destroy();
  }
  await assertRecovered('the stalled bodies opened 3 ms apart');
});

test("a foreign site's large bodies are refused from the head, unread", async () => {
  const size = 10 * 1024 * 1024;
  const replies = await Promise.all(Array.from({ length: 16 }, () => new Promise((resolve, reject) => {
    const s = net.connect({ host: '127.0.0.1', port: PORT }, () => {
      // The body is never sent: only a decision from the head can answer.
      s.write(`POST /np HTTP/1.1\r\nHost: evil.example\r\nContent-Length: ${size}\r\n\r\n`);
    });
    let got = '';
    s.on('data', (d) => { got += d; });
    s.on('close', () => resolve(got));
    s.on('error', reject);
    s.setTimeout(DEADLINE_MS * 2, () => s.destroy(new Error('no answer from the head')));
  })));
  for (const r of replies) assert.match(r, /^HTTP\/1\.1 403 Forbidden\r\n[\s\S]*\r\n\r\nforbidden\n$/);
  await assertRecovered('the refused bodies');
});

test('while the service hangs, the mount has the newest title at once and /np answers behind eight waiting pairings', async (t) => {
  const notice = '/api/encoder/now-playing';
  await service.set('failure', { path: notice, delayMs: 600000 });
  await service.set('failure', { path: '/api/encoder/pair', delayMs: 600000 });
  const pairings = [];
  try {
    const sent = Date.now();
    assert.equal((await request('GET', '/np?artist=Mount&title=Check')).body, 'ok');
    let title;
    await waitFor(async () => { title = (await icecast.mount('/live'))?.title; return title === 'Mount - Check'; },
      30000, 'the mount to have the title');
    t.diagnostic(`the mount's title ${Date.now() - sent} ms after /np, the service hanging`);

    // Eight pairings, as many as the agent has handler threads, all waiting for the service.
    const before = (await service.requests()).filter((r) => r.path === '/api/encoder/pair').length;
    let settled = 0;
    for (let i = 0; i < 8; i++) {
      pairings.push(request('POST', '/api/pair', { headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ code: '000000' }), timeoutMs: 60000 }).finally(() => { settled++; }));
    }
    await waitFor(async () => (await service.requests()).filter((r) => r.path === '/api/encoder/pair').length
      >= before + 8, 30000, 'eight pairings at the service');
    const latencies = [];
    for (let i = 0; i < 5; i++) {
      const start = process.hrtime.bigint();
      assert.equal((await request('GET', `/np?artist=Lane&title=Check%20${i}`)).body, 'ok');
      latencies.push(Number(process.hrtime.bigint() - start) / 1e6);
    }
    assert.equal(settled, 0, 'answered while every pairing still waits');
    t.diagnostic(`/np answered in ${latencies.map((l) => l.toFixed(1)).join(', ')} ms behind eight waiting pairings`);
  } finally {
    await service.set('failure', { path: '/api/encoder/pair' });
    await service.set('failure', { path: notice });
    await Promise.allSettled(pairings);
  }
  // Every title then reaches the service, in the order sent.
  await waitFor(async () => (await service.requests()).some(
    (r) => r.path === notice && r.body.includes('"Check 4"')), 30000, 'the last title at the service');
  const titles = (await service.requests()).filter((r) => r.path === notice).map((r) => JSON.parse(r.body).title);
  const order = ['Check', 'Check 0', 'Check 1', 'Check 2', 'Check 3', 'Check 4'].map((x) => titles.lastIndexOf(x));
  assert.ok(order.every((at, i) => at >= 0 && (i === 0 || at > order[i - 1])), `titles: ${titles.slice(-8)}`);
  await assertRecovered('the hanging service');
});

test('ten thousand titles while the service never answers leave the stream and the page alone', async (t) => {
  const notice = '/api/encoder/now-playing';
  await service.set('failure', { path: notice, delayMs: 600000 });
  const total = 10000;
  let next = 0;
  let answered = 0;
  try {
    // Fifty callers at a time: far more titles than any service could take,
    // while the test stays within its own descriptors.
    await Promise.all(Array.from({ length: 50 }, async () => {
      while (next < total) {
        const i = next++;
        const reply = await request('GET', `/np?artist=Flood&title=Title%20${i}`);
        assert.equal(reply.body, 'ok', `title ${i}`);
        answered++;
      }
    }));
    assert.equal(answered, total);
    assert.equal((await request('GET', '/np?artist=Flood&title=The%20last')).body, 'ok');
    const during = usage(agent.pid);
    t.diagnostic(`after ${total} titles with the service silent: ${JSON.stringify(during)}`);
    assert.ok(during.threads <= baseline.threads + 2, `no thread per title: ${during.threads}`);
    await pageAnswers();
  } finally {
    await service.set('failure', { path: notice });
  }
  // Once the service answers, the newest thousand go out in the order they
  // came; the older ones were dropped, so memory stayed bounded.
  await waitFor(async () => (await service.requests()).some(
    (r) => r.path === notice && r.body.includes('"The last"')), 60000, 'the newest title at the service');
  const flood = (await service.requests()).filter((r) => r.path === notice && r.body.includes('"Flood"'));
  const distinct = new Set(flood.map((r) => r.body));
  t.diagnostic(`flood titles at the service: ${distinct.size} of ${total + 1}`);
  assert.ok(distinct.size >= 1000 && distinct.size <= 1002, `distinct flood titles: ${distinct.size}`);
  assert.ok(flood.at(-1).body.includes('"The last"'));
  await assertRecovered('the title flood');
});

function within(promise, ms) {
  let timer;
  return Promise.race([promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`not let go within ${ms} ms`)), ms); })]);
}
