// A compressed month: the agent streams for a while under everything a
// station's month throws at it, much faster than a month would: a title every
// 2 s, the control page's polls and its event stream, a settings save every
// 30 s, Icecast restarted every 4 minutes and the service away for a minute
// in every ten. The agent's resources are sampled throughout; what matters is
// whether they grow, how long each restart keeps the station off the air and
// whether any title went missing.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { startIcecast } from '../../tests/e2e/lib/icecast.mjs';
import { startService } from '../../tests/e2e/lib/service.mjs';
import { AGENT_HOST, AGENT_PORT, Agent, BITRATE, SOURCE_PASSWORD, agentRequest, settingsBody } from './contenders.mjs';
import { childrenOf, median, sleep } from './proc.mjs';
import { startTlsFront } from './tls.mjs';

const MOUNT = '/month';
const NOTICE = '/api/encoder/now-playing';
const HOURS_PER_MONTH = 30 * 24;
const TITLE_EVERY_MS = 2000;
const STATE_PER_SECOND = 20;
const SAMPLE_EVERY_MS = 10000;
const WATCH_EVERY_MS = 250;
// The agent keeps encoder.log and one older log, each up to this size.
const LOG_ROTATE_BYTES = 5 * 1024 * 1024;
// A run judges its last hour at most (its second half when shorter).
const JUDGED_MS = 3600000;
// Resident memory a day-and-night agent may still gain once settled: 16 kB in
// the second hour of a two-hour month, some 11 MB a month were it to go on.
const RSS_TARGET_PER_HOUR = 16000;

// The schedule of a run of `minutes`. The regular one is for 30 minutes and
// more; a shorter run compresses its outages by the same factor, so that a
// few minutes still see several Icecast restarts and a service outage.
export function monthPlan(minutes) {
  const scale = Math.min(1, minutes / 30);
  return {
    minutes,
    scale,
    restartEveryMs: 4 * 60000 * scale,
    serviceCycleMs: 10 * 60000 * scale,
    serviceDownAtMs: 5 * 60000 * scale, // within each cycle
    serviceDownForMs: 60000 * scale,
    settingsEveryMs: 30000,
    warmupMs: Math.min(120000, minutes * 60000 * 0.2),
    settleMs: Math.min(20000, 4 * 60000 * scale * 0.5),
  };
}

// A plain TCP relay in front of the service's HTTPS front. Closing its
// listener takes the service away as a dead host does (the connection is
// refused), while the stand-in behind it keeps the record of what it had
// received; the same port listens again when it is back.
async function startSwitch(target) {
  const open = new Set();
  const server = net.createServer((inbound) => {
    const outbound = net.connect(target.port, target.hostname);
    for (const s of [inbound, outbound]) {
      open.add(s);
      s.on('close', () => open.delete(s));
      s.on('error', () => { inbound.destroy(); outbound.destroy(); });
    }
    inbound.pipe(outbound);
    outbound.pipe(inbound);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    up: true,
    async down() {
      this.up = false;
      await new Promise((resolve) => { server.close(resolve); for (const s of open) s.destroy(); });
    },
    async restore() {
      await new Promise((resolve, reject) => { server.once('error', reject); server.listen(port, '127.0.0.1', resolve); });
      this.up = true;
    },
    async stop() {
      for (const s of open) s.destroy();
      if (this.up) await new Promise((resolve) => server.close(resolve));
    },
  };
}

// --- what the agent's heap holds ------------------------------------------------

// The heap probe (bench/heap_probe.cpp) preloaded into the agent keeps its
// counters in one exported structure; its address is the probe's load address
// in the agent plus the symbol's offset in the file.
function probeReader(probe, pid) {
  const sym = execFileSync('nm', ['-D', '--defined-only', probe], { encoding: 'utf8' })
    .split('\n').find((l) => l.endsWith(' heap_probe_counters'));
  if (!sym) throw new Error(`${probe} has no heap_probe_counters`);
  const offset = BigInt(`0x${sym.split(' ')[0]}`);
  const file = fs.realpathSync(probe);
  let address;
  return () => {
    try {
      if (address === undefined) {
        const line = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n')
          .find((l) => l.endsWith(` ${file}`) && l.split(/\s+/)[2] === '00000000');
        if (!line) return null;
        address = BigInt(`0x${line.split('-')[0]}`) + offset;
      }
      const fd = fs.openSync(`/proc/${pid}/mem`, 'r');
      const b = Buffer.alloc(40);
      try { fs.readSync(fd, b, 0, 40, address); } finally { fs.closeSync(fd); }
      if (b.readBigUInt64LE(0) !== 0x6865617070726f62n) return null;
      return { heap: Number(b.readBigInt64LE(8)), blocks: Number(b.readBigInt64LE(16)),
        allocations: Number(b.readBigUInt64LE(24)), threadsStarted: Number(b.readBigUInt64LE(32)) };
    } catch { return null; }
  };
}

// glibc's arenas beyond the main one: each is a heap reserved as one
// 64 MiB-aligned mapping of 64 MiB, its used part readable and writable, the
// rest without access.
const ARENA_HEAP = 64n * 1024n * 1024n;
function arenas(pid) {
  let maps;
  try { maps = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').filter(Boolean); } catch { return NaN; }
  const regions = maps.map((l) => {
    const [range, perms, , , inode] = l.split(/\s+/);
    const [a, b] = range.split('-').map((x) => BigInt(`0x${x}`));
    return { a, b, perms, anon: inode === '0' && !/\[/.test(l) };
  });
  let n = 1;
  for (let i = 0; i < regions.length; i++) {
    const r = regions[i];
    if (!r.anon || r.a % ARENA_HEAP !== 0n || !r.perms.startsWith('rw')) continue;
    const end = r.b - r.a === ARENA_HEAP ? r.b
      : (regions[i + 1]?.a === r.b && regions[i + 1].perms.startsWith('---') ? regions[i + 1].b : 0n);
    if (end - r.a === ARENA_HEAP) n++;
  }
  return n;
}

// --- what the kernel says about the agent ---------------------------------------

function procState(pid) {
  try {
    const t = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return t.slice(t.lastIndexOf(')') + 2, t.lastIndexOf(')') + 3);
  } catch { return ''; }
}

function fileSize(file) {
  try { return fs.statSync(file).size; } catch { return 0; }
}

function resources(agent) {
  // The agent may have ended (that is a finding, reported from its log):
  // its figures are then unknown rather than a crash of the benchmark.
  let status = '';
  try { status = fs.readFileSync(`/proc/${agent.pid}/status`, 'utf8'); } catch {}
  let fds = NaN;
  try { fds = fs.readdirSync(`/proc/${agent.pid}/fd`).length; } catch {}
  const field = (name) => Number((status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm')) || [0, NaN])[1]);
  const children = childrenOf(agent.pid);
  let anonymous = NaN;
  try {
    const rollup = fs.readFileSync(`/proc/${agent.pid}/smaps_rollup`, 'utf8');
    anonymous = Number(rollup.match(/^Anonymous:\s+(\d+) kB/m)[1]) * 1024;
  } catch {}
  return {
    rss: field('VmRSS') * 1024,
    // Heap and stacks: where a leak shows. The rest of the resident set is
    // the program's own pages, which grow only as code runs for the first time.
    anonymous,
    fds,
    threads: field('Threads'),
    children: children.length,
    zombies: children.filter((c) => procState(c) === 'Z').length,
    log: fileSize(agent.log),
    log1: fileSize(`${agent.log}.1`),
  };
}

// The steady level of descriptors and threads: the least of a few readings,
// so that a request in flight at one of them does not count.
async function level(agent) {
  const reads = [];
  for (let i = 0; i < 5; i++) {
    reads.push(resources(agent));
    await sleep(100);
  }
  return { fds: Math.min(...reads.map((r) => r.fds)), threads: Math.min(...reads.map((r) => r.threads)),
    children: Math.max(...reads.map((r) => r.children)) };
}

// --- the load ---------------------------------------------------------------------

// Runs `step` every `everyMs` until stopped, on a fixed beat: a slow step
// delays the next one rather than shifting every later one.
function every(everyMs, step) {
  let stopped = false;
  let wake = () => {};
  const loop = (async () => {
    const start = performance.now();
    for (let n = 0; !stopped; n++) {
      await step(n);
      const wait = start + (n + 1) * everyMs - performance.now();
      if (wait > 0 && !stopped) await new Promise((r) => { wake = r; setTimeout(r, wait); });
    }
  })();
  return { async stop() { stopped = true; wake(); await loop; } };
}

// The control page's polls, half over one kept-alive connection, half each on
// a new one; never more than a few in flight, so that a slow agent is not
// buried under its own backlog.
function statePolls() {
  const keep = new http.Agent({ keepAlive: true, maxSockets: 1 });
  const counts = { ok: 0, failed: 0, skipped: 0 };
  let inFlight = 0;
  const timer = every(1000 / STATE_PER_SECOND, (n) => {
    if (inFlight >= 4) { counts.skipped++; return; }
    inFlight++;
    agentRequest('GET', '/api/state', { agent: n % 2 ? keep : false })
      .then((r) => { counts[r.status === 200 ? 'ok' : 'failed']++; }, () => { counts.failed++; })
      .finally(() => { inFlight--; });
  });
  return { counts, async stop() { await timer.stop(); while (inFlight) await sleep(10); keep.destroy(); } };
}

// The page's event stream as a browser's EventSource keeps it: one held reply
// whose events are counted as they arrive; when the agent ends it (at its
// bound of held replies, say) the browser asks again after the pause the
// stream named. Stopping ends the held reply.
function eventStream() {
  const counts = { events: 0, failed: 0, opened: 0 };
  let stopped = false;
  let current;
  let wake = () => {};
  const loop = (async () => {
    while (!stopped) {
      let retry = 3000;
      await new Promise((done) => {
        const req = http.get({ host: '127.0.0.1', port: AGENT_PORT, path: '/api/events', agent: false,
          headers: { Host: AGENT_HOST } }, (res) => {
          if (res.statusCode !== 200) counts.failed++; else counts.opened++;
          let pending = '';
          res.setEncoding('utf8');
          res.on('data', (d) => {
            const parts = (pending + d).split('\n\n');
            pending = parts.pop();
            for (const e of parts) {
              if (e.includes('data:')) counts.events++;
              const r = e.match(/^retry: (\d+)/m);
              if (r) retry = Number(r[1]);
            }
          });
          res.on('end', done);
          res.on('error', done);
          res.on('aborted', done);
        });
        current = req;
        req.on('error', () => { if (!stopped) counts.failed++; done(); });
        req.on('close', done);
      });
      current = undefined;
      if (!stopped) await new Promise((r) => { wake = r; setTimeout(r, retry); });
    }
  })();
  return { counts, async stop() { stopped = true; current?.destroy(); wake(); await loop; } };
}

// A settings save with the values the station already has, the ad length
// nudged by a second and back: saved and applied, no new session.
function settingsSaves(everyMs) {
  const counts = { ok: 0, failed: 0 };
  const timer = every(everyMs, async (n) => {
    const body = JSON.parse(settingsBody('Studio tone'));
    body.adSeconds = 120 + (n % 2);
    try {
      const r = await agentRequest('POST', '/api/settings', { body: JSON.stringify(body) });
      counts[r.status === 200 ? 'ok' : 'failed']++;
    } catch { counts.failed++; }
  });
  return { counts, stop: () => timer.stop() };
}

function titles(t0) {
  const sent = [];
  const timer = every(TITLE_EVERY_MS, async (n) => {
    const title = `Take ${n + 1}`;
    const entry = { n: n + 1, text: `Month - ${title}`, at: performance.now() - t0, ok: false };
    sent.push(entry);
    try {
      const r = await agentRequest('GET', `/np?artist=Month&title=${encodeURIComponent(title)}`);
      entry.ok = r.body === 'ok';
    } catch {}
  });
  return { sent, stop: () => timer.stop() };
}

// Every title the mount shows, as Icecast's status tells it, and when the
// mount is there at all.
function mountWatch(ctx, t0) {
  const seen = new Map(); // title -> first time seen
  let stopped = false;
  const loop = (async () => {
    while (!stopped) {
      const m = await ctx.icecast.mount(MOUNT).catch(() => undefined);
      if (m?.title && !seen.has(m.title)) seen.set(m.title, performance.now() - t0);
      await sleep(WATCH_EVERY_MS);
    }
  })();
  return { seen, async stop() { stopped = true; await loop; } };
}

// --- the outages ------------------------------------------------------------------

async function restartIcecast(ctx, t0) {
  const now = () => performance.now() - t0;
  const before = await level(ctx.agent);
  const r = { killedAt: now(), before };
  await ctx.icecast.stop();
  ctx.icecast.cleanup();
  for (let attempt = 1; ; attempt++) {
    try {
      ctx.icecast = await startIcecast({ port: ctx.icePort, sourcePassword: SOURCE_PASSWORD });
      break;
    } catch (e) {
      if (attempt === 5) throw e;
      await sleep(500);
    }
  }
  r.upAt = now();
  const deadline = r.upAt + 120000;
  while (!(await ctx.icecast.mount(MOUNT)) && now() < deadline) await sleep(20);
  r.liveAt = now() < deadline ? now() : NaN;
  // The title the mount shows once it is back, against the newest the
  // automation had sent by then.
  const newest = ctx.titles.sent.filter((t) => t.at <= r.liveAt).at(-1)?.text;
  const titleDeadline = now() + 10000;
  let shown;
  while (now() < titleDeadline && !(shown = (await ctx.icecast.mount(MOUNT))?.title)) await sleep(20);
  r.titleAt = shown ? now() : NaN;
  r.titleBack = Boolean(shown) && (shown === newest ||
    ctx.titles.sent.some((t) => t.text === shown && t.at > r.liveAt));
  r.shown = shown || '';
  r.newest = newest || '';
  return r;
}

// --- the figures ------------------------------------------------------------------

// Theil–Sen: the median of the slopes between every two samples, which the
// odd sample taken in the middle of a restart cannot pull.
function robustLine(points) {
  const slopes = [];
  for (let i = 0; i < points.length; i++)
    for (let j = i + 1; j < points.length; j++)
      if (points[j].x !== points[i].x) slopes.push((points[j].y - points[i].y) / (points[j].x - points[i].x));
  const slope = median(slopes);
  const intercept = median(points.map((p) => p.y - slope * p.x));
  return { slope, intercept };
}

// Growth of one figure per hour and over a month, from the samples taken from
// `fromMs` on, with its noise: the spread of those samples around the line
// (1.4826 × their median absolute deviation, a standard deviation for normal
// noise), never below `quantum`.
export function growth(samples, key, { fromMs, quantum }) {
  const points = samples.filter((s) => s.t >= fromMs && Number.isFinite(s[key]))
    .map((s) => ({ x: s.t / 3600000, y: s[key] }));
  if (points.length < 4) return null;
  const { slope, intercept } = robustLine(points);
  const residuals = points.map((p) => Math.abs(p.y - (intercept + slope * p.x)));
  const noise = Math.max(quantum, 1.4826 * median(residuals));
  const span = points.at(-1).x - points[0].x;
  const w = Math.max(2, Math.floor(points.length / 5));
  const first = median(points.slice(0, w).map((p) => p.y));
  const last = median(points.slice(-w).map((p) => p.y));
  const change = slope * span;
  // Beyond noise: the line climbs more than three times the noise over these
  // samples, or the last window sits that far above the first.
  const tolerance = 3 * noise;
  return { perHour: slope, perMonth: slope * HOURS_PER_MONTH, change, noise, first, last, samples: points.length,
    spanHours: span, met: change <= tolerance && last - first <= tolerance };
}

function overlaps(intervals, from, to) { return intervals.some(([a, b]) => a < to && b > from); }

// Where the judged part of a run begins: its second half, and no more than its
// last hour.
export function judgedFrom(endMs) { return Math.max(endMs / 2, endMs - JUDGED_MS); }

export function analyse(run) {
  const { plan, samples, restarts, outages } = run;
  // The heap settles over the first few sessions (each of the first three
  // Icecast restarts leaves some 80 kB more behind, later ones next to
  // nothing), so a figure is judged on the second half of the run, or its last
  // hour, where a leak still climbs and a settling heap no longer does; the
  // line from the end of the warm-up is shown beside it.
  const from = judgedFrom(samples.at(-1)?.t ?? 0);
  const judged = (key, quantum) => {
    const g = growth(samples, key, { fromMs: from, quantum });
    if (g) g.whole = growth(samples, key, { fromMs: plan.warmupMs, quantum });
    return g;
  };
  const rss = judged('rss', 4096);
  const anonymous = judged('anonymous', 4096);
  // What the program holds, counted by the probe: a leak shows here, where
  // the allocator's caches and arenas do not. Byte-exact, so the quantum is
  // one small block.
  const heap = samples.some((s) => Number.isFinite(s.heap)) ? judged('heap', 64) : null;
  const heapBlocks = heap ? judged('heapBlocks', 1) : null;
  // Thread starts per hour over the judged part (a count, so its line is its rate).
  const started = samples.filter((s) => s.t >= from && Number.isFinite(s.threadsStarted));
  const threadStarts = started.length >= 2 ? (started.at(-1).threadsStarted - started[0].threadsStarted) /
    ((started.at(-1).t - started[0].t) / 3600000) : NaN;
  const arenaCounts = samples.map((s) => s.arenas).filter(Number.isFinite);
  const fds = judged('fds', 1);
  const threads = judged('threads', 1);
  // The log grows by design (a line for each title); what bounds it is the
  // rotation, which keeps encoder.log and one older log.
  const logSamples = samples.map((s) => ({ ...s, logs: s.log + s.log1 }));
  const logs = growth(logSamples, 'logs', { fromMs: plan.warmupMs, quantum: 1 });
  const logMax = Math.max(...samples.map((s) => s.log + s.log1));
  const baseline = restarts[0]?.before;
  const levels = restarts.map((r) => ({ fds: r.after ? r.after.fds - baseline.fds : NaN,
    threads: r.after ? r.after.threads - baseline.threads : NaN }));
  const offAir = restarts.map((r) => r.liveAt - r.killedAt);
  const reconnect = restarts.map((r) => r.liveAt - r.upAt);

  // A title was due at the mount when Icecast was up from the moment it was
  // sent until the next one: no restart began or was still under way then.
  const down = restarts.map((r) => [r.killedAt, Number.isFinite(r.liveAt) ? r.liveAt : Infinity]);
  const due = run.titles.filter((t) => t.ok && !overlaps(down, t.at, t.at + TITLE_EVERY_MS));
  const lostAtMount = due.filter((t) => !(t.text in run.seenOnMount)).map((t) => t.text);
  const serviceDown = outages.map((o) => [o.downAt, o.upAt]);
  const dueAtService = run.titles.filter((t) => t.ok && !overlaps(serviceDown, t.at, t.at + TITLE_EVERY_MS));
  const received = new Set(run.serviceTitles);
  const lostAtService = dueAtService.filter((t) => !received.has(t.text.replace(/^Month - /, ''))).map((t) => t.text);

  return {
    rss, anonymous, heap, heapBlocks, threadStarts, judgedFromMs: from,
    arenas: arenaCounts.length ? { max: Math.max(...arenaCounts), last: arenaCounts.at(-1) } : null,
    fds, threads, logs, logMax, logBound: 2 * LOG_ROTATE_BYTES, rotated: samples.some((s) => s.log1 > 0),
    levels, levelsBack: levels.every((l) => l.fds <= 0 && l.threads <= 0),
    maxChildren: Math.max(...samples.map((s) => s.children)), maxZombies: Math.max(...samples.map((s) => s.zombies)),
    offAir: { median: median(offAir), max: Math.max(...offAir), all: offAir },
    reconnect: { median: median(reconnect), max: Math.max(...reconnect) },
    titles: { sent: run.titles.length, answered: run.titles.filter((t) => t.ok).length,
      dueAtMount: due.length, lostAtMount, dueAtService: dueAtService.length, lostAtService,
      backAfterRestart: restarts.filter((r) => r.titleBack).length, restarts: restarts.length },
  };
}

// --- the run ----------------------------------------------------------------------

// `probe`: the heap probe to preload into the agent ('' runs it without, and
// the live heap goes unmeasured); `agentEnv`: more of the agent's environment.
export async function month({ build, standin, tone, work, minutes, say, probe = '', agentEnv = {} }) {
  const plan = monthPlan(minutes);
  const ctx = {};
  const cleanups = [];
  const run = { plan, samples: [], restarts: [], outages: [], ffmpegStarts: 0 };
  try {
    ctx.icecast = await startIcecast({ sourcePassword: SOURCE_PASSWORD });
    ctx.icePort = ctx.icecast.port;
    cleanups.push(async () => { await ctx.icecast.stop(); ctx.icecast.cleanup(); });
    const service = await startService(['--token', 'tok-month',
      '--stream-host', '127.0.0.1', '--stream-port', String(ctx.icePort), '--mount', MOUNT,
      '--password', SOURCE_PASSWORD, '--bitrate', String(BITRATE), '--station', 'Month FM'],
    { bin: path.join(build, 'tests', 'fake-service') });
    cleanups.push(() => service.stop());
    const front = await startTlsFront(service.url, path.join(work, 'month-tls'));
    cleanups.push(() => front.stop());
    const serviceSwitch = await startSwitch(new URL(front.url));
    cleanups.push(() => serviceSwitch.stop());

    ctx.agent = new Agent({ work, bin: path.join(build, 'lumivane-encoder'), standin,
      service: { url: `https://127.0.0.1:${serviceSwitch.port}`, token: 'tok-month', certDirs: front.certDirs },
      mount: MOUNT, index: 'month', tone, env: { ...agentEnv, ...(probe ? { LD_PRELOAD: probe } : {}) } });
    cleanups.push(() => ctx.agent.stop());
    await ctx.agent.start(ctx.icecast);
    say(`month: on the air after ${ctx.agent.startToLive.toFixed(0)} ms; ${minutes} min, Icecast restarted every ` +
      `${(plan.restartEveryMs / 1000).toFixed(0)} s, the service away ${(plan.serviceDownForMs / 1000).toFixed(0)} s ` +
      `in every ${(plan.serviceCycleMs / 1000).toFixed(0)} s`);

    const readProbe = probe ? probeReader(probe, ctx.agent.pid) : () => null;
    if (probe && !readProbe()) throw new Error(`the heap probe ${probe} is not in the agent`);
    run.probed = Boolean(probe);
    run.agentEnv = agentEnv;
    const t0 = performance.now();
    const now = () => performance.now() - t0;
    const endAt = minutes * 60000;
    ctx.titles = titles(t0);
    const watch = mountWatch(ctx, t0);
    const polls = statePolls();
    const events = eventStream();
    const saves = settingsSaves(plan.settingsEveryMs);
    const sampler = every(SAMPLE_EVERY_MS, async () => {
      // Descriptors and threads at their steady level; the single reading
      // beside it counts the connections in flight too.
      const t = now();
      const one = resources(ctx.agent);
      const steady = await level(ctx.agent);
      const p = readProbe();
      const s = { t, ...one, fdsNow: one.fds, fds: steady.fds, threads: steady.threads, arenas: arenas(ctx.agent.pid),
        heap: p?.heap ?? NaN, heapBlocks: p?.blocks ?? NaN, allocations: p?.allocations ?? NaN,
        threadsStarted: p?.threadsStarted ?? NaN };
      run.samples.push(s);
      if (run.samples.length % 6 === 1)
        say(`month ${(s.t / 60000).toFixed(1)} min: rss ${(s.rss / 1e6).toFixed(2)} MB, ` +
          `anonymous ${(s.anonymous / 1e6).toFixed(3)} MB, live heap ${(s.heap / 1e3).toFixed(1)} kB ` +
          `(${s.heapBlocks} blocks), ${s.arenas} arenas, ${s.threadsStarted} threads started, ${s.fds} fds, ` +
          `${s.threads} threads, ${s.children} children (${s.zombies} zombies), log ${s.log + s.log1} B`);
    });

    // The outages, in time order.
    const plans = [];
    for (let at = plan.restartEveryMs; at < endAt - 1000; at += plan.restartEveryMs) plans.push({ at, kind: 'restart' });
    for (let c = 0; c * plan.serviceCycleMs + plan.serviceDownAtMs < endAt; c++) {
      const at = c * plan.serviceCycleMs + plan.serviceDownAtMs;
      plans.push({ at, kind: 'down' }, { at: Math.min(at + plan.serviceDownForMs, endAt - 1), kind: 'up' });
    }
    plans.sort((a, b) => a.at - b.at || (a.kind === 'up' ? -1 : 1));
    const settling = [];
    for (const p of plans) {
      if (p.at > now()) await sleep(p.at - now());
      if (p.kind === 'down') {
        await serviceSwitch.down();
        run.outages.push({ downAt: now(), upAt: NaN });
        say(`month ${(now() / 60000).toFixed(1)} min: the service is away`);
      } else if (p.kind === 'up') {
        await serviceSwitch.restore();
        run.outages.at(-1).upAt = now();
        say(`month ${(now() / 60000).toFixed(1)} min: the service is back`);
      } else {
        const r = await restartIcecast(ctx, t0);
        run.restarts.push(r);
        say(`month ${(r.killedAt / 60000).toFixed(1)} min: Icecast restarted, up after ${(r.upAt - r.killedAt).toFixed(0)} ms, ` +
          `mount live after ${(r.liveAt - r.killedAt).toFixed(0)} ms, title ${r.titleBack ? 'back' : `NOT back (${r.shown || 'none'})`} ` +
          `after ${(r.titleAt - r.killedAt).toFixed(0)} ms`);
        // The level once the new session has settled, taken beside the schedule.
        settling.push((async () => {
          await sleep(Math.max(0, r.liveAt + plan.settleMs - now()));
          r.after = await level(ctx.agent);
        })());
      }
    }
    if (endAt > now()) await sleep(endAt - now());
    await Promise.all(settling);
    await ctx.titles.stop();
    // The last title's way to the mount and the service.
    await sleep(3000);
    await Promise.all([watch.stop(), polls.stop(), events.stop(), saves.stop(), sampler.stop()]);

    run.titles = ctx.titles.sent;
    run.seenOnMount = Object.fromEntries(watch.seen);
    run.serviceTitles = (await service.requests()).filter((r) => r.path.startsWith(NOTICE))
      .map((r) => { try { return JSON.parse(r.body).title; } catch { return ''; } });
    run.load = { state: polls.counts, events: events.counts, settings: saves.counts };
    run.ffmpegStarts = ctx.agent.startCount();
    run.agentAlive = ctx.agent.child.exitCode === null && ctx.agent.child.signalCode === null;
    run.analysis = analyse(run);
    const a = run.analysis;
    say(`month: rss ${fmtGrowth(a.rss, 1e3, 'kB')}; anonymous ${fmtGrowth(a.anonymous, 1e3, 'kB')}; ` +
      `live heap ${fmtGrowth(a.heap, 1e3, 'kB')}; ${num(a.threadStarts)} thread starts/h; ` +
      `arenas ${a.arenas ? `${a.arenas.last} (at most ${a.arenas.max})` : '–'}; fds ${fmtGrowth(a.fds, 1, '')}; threads ${fmtGrowth(a.threads, 1, '')}; ` +
      `off the air per restart: median ${a.offAir.median.toFixed(0)} ms, worst ${a.offAir.max.toFixed(0)} ms; ` +
      `titles lost at the mount ${a.titles.lostAtMount.length}/${a.titles.dueAtMount}, ` +
      `at the service ${a.titles.lostAtService.length}/${a.titles.dueAtService}`);
    return run;
  } finally {
    for (const c of cleanups.reverse()) await c().catch(() => {});
  }
}

function fmtGrowth(g, unit, name) {
  return g ? `${(g.perHour / unit).toFixed(3)} ${name}/h (noise ${(g.noise / unit).toFixed(3)})` : '–';
}

// --- the report -------------------------------------------------------------------

const yes = (ok) => (ok ? '**met**' : '**missed**');
const mark = (g) => (g ? yes(g.met) : '–');
const num = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : '–');
const ms = (v) => (Number.isFinite(v) ? `${(v / 1000).toFixed(2)} s` : '–');

function table(head, rows) {
  return [`| ${head.join(' | ')} |`, `|${head.map((_, i) => (i ? '---:' : '---')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`)].join('\n');
}

// The memory target's row, for the month's table and the report's summary.
// Resident memory grows in whole pages, often in a few steps an hour, which a
// median line can pass over: the rise from the judged part's first fifth to
// its last must stay within the target too.
export function monthMemoryTarget(run, a = analyse(run)) {
  const judgedMin = a.judgedFromMs / 60000;
  const endMin = (run.samples.at(-1)?.t ?? 0) / 60000;
  const rise = a.rss ? a.rss.last - a.rss.first : NaN;
  const hours = (endMin - judgedMin) / 60;
  const limit = RSS_TARGET_PER_HOUR * Math.max(hours, 0);
  return [`resident memory grows less than ${RSS_TARGET_PER_HOUR / 1e3} kB an hour once settled (its last hour, in a month of two)`,
    `${a.rss ? `${num(a.rss.perHour / 1e3, 1)} kB/h by the line, ${num(rise / 1e3, 1)} kB from first fifth to last` : '–'}` +
    ` over min ${num(judgedMin)}–${num(endMin)}${a.heap ? `; the live heap ${num(a.heap.perHour / 1e3, 1)} kB/h` : ''}` +
    `${endMin < 119 ? ' (a shorter run: not the figure the target is for)' : ''}`,
    yes(Boolean(a.rss) && a.rss.perHour < RSS_TARGET_PER_HOUR && rise < limit)];
}

export function monthSection(run) {
  // Worked out again from the samples, so that a table written from saved
  // results follows the method as it is now.
  const { plan, load } = run;
  const a = analyse(run);
  const g = (x, unit, d) => (x ? [num(x.whole?.perHour / unit, d + 1), num(x.first / unit, d), num(x.last / unit, d),
    num(x.perHour / unit, d + 1), num(x.perMonth / unit, d), num(x.noise / unit, d + 1)] : ['–', '–', '–', '–', '–', '–']);
  const growthRows = [
    ['resident memory (MB)', ...g(a.rss, 1e6, 3), mark(a.rss)],
    ['of it anonymous: heap, stacks (MB)', ...g(a.anonymous, 1e6, 3), mark(a.anonymous)],
    ...(a.heap ? [['live heap: the blocks the program holds (MB)', ...g(a.heap, 1e6, 3), mark(a.heap)],
      ['live heap blocks', ...g(a.heapBlocks, 1, 0), mark(a.heapBlocks)]] : []),
    ['open descriptors', ...g(a.fds, 1, 1), mark(a.fds)],
    ['threads', ...g(a.threads, 1, 1), mark(a.threads)],
  ];
  const t = a.titles;
  const levels = a.levels.map((l) => `${l.fds >= 0 ? '+' : ''}${num(l.fds)}/${l.threads >= 0 ? '+' : ''}${num(l.threads)}`).join(', ');
  const grown = growthRows.filter((r) => r.at(-1) === '**missed**').map((r) => r[0]);
  const judgedMin = a.judgedFromMs / 60000;
  const endMin = (run.samples.at(-1)?.t ?? 0) / 60000;
  const kBh = (x) => (x ? `${num(x.perHour / 1e3, 1)} kB/h` : '–');
  const verdict = table(['in the judged part (min ' + `${num(judgedMin)}–${num(endMin)})`, 'growth per hour', 'noise'], [
    ['resident memory', kBh(a.rss), a.rss ? `${num(a.rss.noise / 1e3, 1)} kB` : '–'],
    ['anonymous memory', kBh(a.anonymous), a.anonymous ? `${num(a.anonymous.noise / 1e3, 1)} kB` : '–'],
    ['live heap (heap probe)', a.heap ? kBh(a.heap) : 'not measured', a.heap ? `${num(a.heap.noise / 1e3, 2)} kB` : '–'],
  ]);
  const envNote = Object.keys(run.agentEnv || {}).length
    ? `\nThe agent ran with ${Object.entries(run.agentEnv).map(([k, v]) => `\`${k}=${v}\``).join(', ')}.\n` : '';
  const targets = [
    monthMemoryTarget(run, a),
    ['no growth of memory, descriptors or threads beyond noise', grown.length ? `grown: ${grown.join(', ')}` : 'none',
      yes(!grown.length)],
    ['descriptors and threads back at their level after each restart', `${levels || '–'} (fds/threads against the first)`,
      yes(a.levelsBack)],
    ['no zombie children, never more than the session\'s ffmpeg', `${a.maxZombies} zombies, at most ${a.maxChildren} ${a.maxChildren === 1 ? 'child' : 'children'}`,
      yes(a.maxZombies === 0 && a.maxChildren <= 1)],
    ['the logs stay within their rotation (2 × 5 MiB)', `${num(a.logMax / 1e6, 2)} MB at most${a.rotated ? ', rotated' : ''}`,
      yes(a.logMax <= a.logBound + 4096)],
    ['every title sent while Icecast was up reached the mount', `${t.lostAtMount.length} of ${t.dueAtMount} lost`,
      yes(t.lostAtMount.length === 0)],
    ['the current title on the mount after each restart', `${t.backAfterRestart} of ${t.restarts}`,
      yes(t.backAfterRestart === t.restarts)],
    ['every title sent while the service was up reached it', `${t.lostAtService.length} of ${t.dueAtService} lost`,
      yes(t.lostAtService.length === 0)],
  ];
  const restarts = run.restarts.map((r, i) => [String(i + 1), num(r.killedAt / 60000, 1), ms(r.upAt - r.killedAt),
    ms(r.liveAt - r.killedAt), ms(r.liveAt - r.upAt), ms(r.titleAt - r.killedAt), r.titleBack ? 'yes' : `**no** (${r.shown || 'none'})`,
    r.after ? `${r.before.fds} → ${r.after.fds}` : '–', r.after ? `${r.before.threads} → ${r.after.threads}` : '–']);
  const logPerMonth = a.logs ? a.logs.perMonth / 1e6 : NaN;
  const lost = [...t.lostAtMount.map((x) => `${x} (mount)`), ...t.lostAtService.map((x) => `${x} (service)`)];
  return `## A compressed month

${plan.minutes} minutes of the agent streaming with its real ffmpeg to a real \`icecast2\`, with
what a station's month brings compressed into them: a title sent to \`/np\` every 2 s,
${STATE_PER_SECOND} \`GET /api/state\` a second (half on one kept-alive connection, half each on a
new one), the page's event stream as a browser keeps it, a settings save every
${plan.settingsEveryMs / 1000} s (the same values, the ad length nudged by a second), Icecast killed
and started again on its port every ${num(plan.restartEveryMs / 1000)} s, and the service
unreachable (its port refusing connections) for ${num(plan.serviceDownForMs / 1000)} s in every
${num(plan.serviceCycleMs / 1000)} s. The agent is sampled every ${SAMPLE_EVERY_MS / 1000} s
(${run.samples.length} samples; descriptors and threads as the least of five readings over half a
second, so that requests in flight do not count). Growth is the Theil–Sen line through the
samples of the second half of the run (its last hour when it ran longer than two), per hour and over a month (×${HOURS_PER_MONTH}); noise is
the samples' robust spread around that line; growth beyond noise is the line, or the last fifth
of those samples against their first, rising more than three times the noise. The heap settles
over the first few sessions, which is why the first half is left out; the line from the end of a
${num(plan.warmupMs / 1000)} s warm-up is shown beside it. "Off the air" runs from Icecast's kill to
the mount listed in its status again; Icecast's own start is part of it. The mount's title is
read from its status every ${WATCH_EVERY_MS} ms; a title counts as due where it was sent with
Icecast (or the service) up until the next one.

${table(['target', 'measured', ''], targets)}

Memory, judged by what the program holds beside what the kernel gives it: the live heap is the
sum of the usable sizes of the blocks the agent has allocated and not freed, counted by
\`bench/heap-probe.so\` preloaded into it (every call goes on to glibc's allocator unchanged; the
benchmark reads the probe's counters from the agent's memory). A leak climbs in the live heap;
memory the allocator keeps for later (its per-thread caches, free space in its arenas) shows in
resident memory only. ${num(a.threadStarts)} threads started an hour in the judged part; glibc's
arenas: ${a.arenas ? `${a.arenas.last} at the end, at most ${a.arenas.max}` : '–'}.
${envNote}
${verdict}

${table(['figure', `per hour after ${num(plan.warmupMs / 1000)} s`, 'second half: first fifth', 'last fifth',
    'per hour', 'over a month', 'noise', ''], growthRows)}

"Over a month" multiplies the line of the second half as measured: where that line is within
noise, its month is noise too, and only a longer run can narrow it.

The logs grew ${num(a.logs?.perHour / 1e3, 1)} kB an hour (a line for each title, for each
reconnect): ${num(logPerMonth, 1)} MB over a month without the rotation, which keeps them at
2 × 5 MiB at most${a.rotated ? '; it rotated during the run' : '; this run did not reach it'}.
The agent started ffmpeg ${run.ffmpegStarts} times; it answered ${load.state.ok} state requests
(${load.state.failed} failed, ${load.state.skipped} not sent because four were in flight),
${load.events.events} events (${load.events.failed} failed) and ${load.settings.ok} settings saves
(${load.settings.failed} failed); ${t.answered} of ${t.sent} titles were taken.

Off the air per Icecast restart: median ${ms(a.offAir.median)}, worst ${ms(a.offAir.max)}; of that,
from Icecast answering to the mount live: median ${ms(a.reconnect.median)}, worst ${ms(a.reconnect.max)}.

${table(['restart', 'at min', 'Icecast up', 'mount live', 'up → live', 'title shown', 'current title', 'fds', 'threads'], restarts)}
${lost.length ? `\nTitles lost: ${lost.slice(0, 20).join(', ')}${lost.length > 20 ? ` and ${lost.length - 20} more` : ''}.\n` : ''}`;
}
