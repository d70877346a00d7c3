// The agent on the air against hostile local peers, as figures: 2,000 idle
// connections, then 300 that send a request's head and stall its body, then
// both at once, then a flood of titles. For each flood: how many of the peer's connections are
// held open, the agent's descriptors at the peak and once it is over, how long
// the agent takes to let the flood go, and how quickly GET /api/state answers
// meanwhile. The agent runs with a station's desktop limit of descriptors and
// its own shipped bounds; this process needs the floods' sockets on top.
import fs from 'node:fs';
import path from 'node:path';
import { children, openStalled, usage } from '../../tests/e2e/lib/hostile.mjs';
import { AGENT_PORT, Agent, agentRequest } from './contenders.mjs';
import { median, percentile, sleep, waitFor } from './proc.mjs';

// What a station's desktop session gives a program.
const AGENT_FD_LIMIT = 1024;
const IDLE = 2000;
const STALLED = 300;
const TITLES = 5000;
const CALLERS = 50;
// The agent's own deadline for a request's header or body.
const DEADLINE_MS = 10000;
// State requests taken during a flood, one every PACE_MS at most, spread
// over the time it is held; fewer when the flood is let go sooner.
const SAMPLES = 400;
const PACE_MS = 25;

function say(...args) { console.log(`[bench ${new Date().toISOString().slice(11, 19)}]`, ...args); }

function ownFdLimit() {
  const m = fs.readFileSync('/proc/self/limits', 'utf8').match(/^Max open files\s+(\d+|unlimited)/m);
  return m[1] === 'unlimited' ? Infinity : Number(m[1]);
}

// The agent's descriptors, sampled until stop() is called; the highest seen.
function watchDescriptors(pid, everyMs = 20) {
  let peak = usage(pid).fds;
  const timer = setInterval(() => { try { peak = Math.max(peak, usage(pid).fds); } catch {} }, everyMs);
  return { stop() { clearInterval(timer); return peak; } };
}

function timings(ms, failures) {
  return { count: ms.length, failures, p50: median(ms), p99: percentile(ms, 99), max: ms.length ? Math.max(...ms) : NaN };
}

// GET /api/state on a new connection each, as a page opened during the flood
// would make it, until `until` resolves or SAMPLES have been taken.
async function sampleState(until) {
  let done = false;
  until.then(() => { done = true; }, () => { done = true; });
  const ms = [];
  let failures = 0;
  while (!done && ms.length + failures < SAMPLES) {
    const t0 = performance.now();
    try {
      const r = await agentRequest('GET', '/api/state', { timeoutMs: DEADLINE_MS * 3 });
      if (r.status === 200) ms.push(performance.now() - t0); else failures++;
    } catch { failures++; }
    await sleep(PACE_MS);
  }
  return timings(ms, failures);
}

// `groups`: [count, head] for each kind of connection the flood opens at once.
async function flood(a, what, groups) {
  const count = groups.reduce((n, [c]) => n + c, 0);
  say(`hostile: ${what}`);
  const watch = watchDescriptors(a.pid);
  const t0 = performance.now();
  const parts = await Promise.all(groups.map(([c, head]) => openStalled(c, head)));
  const f = { sockets: parts.flatMap((p) => p.sockets), closed: Promise.all(parts.map((p) => p.closed)),
    destroy() { for (const p of parts) p.destroy(); } };
  const held = () => f.sockets.filter((s) => !s.destroyed).length;
  const connectedMs = performance.now() - t0;
  const heldAtConnect = held();
  const letGo = f.closed.then(() => performance.now() - t0);
  const state = await sampleState(letGo);
  const heldAfterSampling = held();
  // Every one is to be closed by the agent; past the bound the flood has
  // failed, and the peer closes the rest itself.
  const bound = count / 64 * DEADLINE_MS * 2 + 30000;
  const letGoMs = await Promise.race([letGo, sleep(bound).then(() => NaN)]);
  const peak = watch.stop();
  f.destroy();
  const after = await settle(a.pid);
  const out = { connections: count, connectedMs, heldAtConnect, heldAfterSampling, letGoMs, fdsPeak: peak,
    fdsAfter: after.fds, threadsAfter: after.threads, rssKiBAfter: after.rssKiB, state };
  say(`  ${what}: ${heldAtConnect} held, agent at most ${peak} descriptors, ${after.fds} after; ` +
    `let go in ${(letGoMs / 1000).toFixed(1)} s; /api/state p50 ${state.p50.toFixed(1)} ms, ` +
    `p99 ${state.p99.toFixed(1)} ms (${state.count} answered, ${state.failures} failed)`);
  return out;
}

// Where the agent's descriptors and memory come to rest after a flood.
async function settle(pid, ms = 3000) {
  let last = usage(pid);
  const end = Date.now() + ms;
  while (Date.now() < end) {
    await sleep(250);
    const now = usage(pid);
    if (now.fds === last.fds) return now;
    last = now;
  }
  return last;
}

// Titles from CALLERS automation clients at once; a drop is a title whose
// /np call did not answer "ok". The newest must still reach the mount.
async function titleFlood(a, icecast) {
  say(`hostile: ${TITLES} titles, ${CALLERS} callers at once`);
  const watch = watchDescriptors(a.pid);
  const run = Date.now();
  let next = 0;
  let ok = 0;
  let dropped = 0;
  const t0 = performance.now();
  await Promise.all(Array.from({ length: CALLERS }, async () => {
    while (next < TITLES) {
      const i = next++;
      try {
        const r = await agentRequest('GET', `/np?artist=Flood&title=${encodeURIComponent(`Title ${i} ${run}`)}`);
        if (r.status === 200 && r.body === 'ok') ok++; else dropped++;
      } catch { dropped++; }
    }
  }));
  const floodMs = performance.now() - t0;
  const last = `Last ${run}`;
  const t1 = performance.now();
  const r = await agentRequest('GET', `/np?artist=Flood&title=${encodeURIComponent(last)}`);
  if (r.body !== 'ok') dropped++;
  const seenMs = await waitFor(async () => ((await icecast.mount(a.mount))?.title === `Flood - ${last}`
    ? performance.now() - t1 : 0), 30000, 'the newest title on the mount').catch(() => NaN);
  const peak = watch.stop();
  const after = await settle(a.pid);
  const out = { titles: TITLES + 1, callers: CALLERS, ok: ok + (r.body === 'ok' ? 1 : 0), dropped, floodMs,
    newestOnMountMs: seenMs, fdsPeak: peak, fdsAfter: after.fds };
  say(`  titles: ${out.ok} of ${out.titles} answered ok, ${dropped} dropped, in ${(floodMs / 1000).toFixed(1)} s; ` +
    `the newest on the mount after ${seenMs.toFixed(0)} ms`);
  return out;
}

export async function hostileLoad(ctx) {
  const need = IDLE + STALLED + 200;  // both floods at once, and the requests beside them
  if (ownFdLimit() < need)
    throw new Error(`the hostile part needs ${need} descriptors of its own; raise this process's limit (ulimit -n)`);
  const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: ctx.service,
    mount: '/agent', index: 'hostile', tone: ctx.tone });
  // exec keeps the process id, so what /proc says of the agent is the agent's.
  const limited = path.join(path.dirname(a.bin), 'limited');
  fs.writeFileSync(limited, `#!/bin/sh\nulimit -n ${AGENT_FD_LIMIT}\nexec '${a.bin}' "$@"\n`);
  fs.chmodSync(limited, 0o755);
  a.bin = limited;
  try {
    await a.start(ctx.icecast);
    const ffmpeg = children(a.pid);
    // Where the agent stands in ordinary use: the page and its calls.
    for (let i = 0; i < 3; i++)
      await Promise.all(Array.from({ length: 8 }, (_, j) => agentRequest('GET', j % 2 ? '/api/state' : '/')));
    const baseline = usage(a.pid);
    const quiet = await sampleState(sleep(1000));
    const out = { agentFdLimit: AGENT_FD_LIMIT, baseline, quiet };
    const stalledHead = `POST /np HTTP/1.1\r\nHost: 127.0.0.1:${AGENT_PORT}\r\nContent-Length: 10\r\n\r\n`;
    out.idle = await flood(a, `${IDLE} idle connections`, [[IDLE, '']]);
    out.stalled = await flood(a, `${STALLED} stalled bodies`, [[STALLED, stalledHead]]);
    out.both = await flood(a, 'both at once', [[IDLE, ''], [STALLED, stalledHead]]);
    out.titles = await titleFlood(a, ctx.icecast);
    out.streamKept = a.startCount() === 1 && JSON.stringify(children(a.pid)) === JSON.stringify(ffmpeg) &&
      Boolean(await ctx.icecast.mount(a.mount));
    return out;
  } finally {
    await a.stop();
  }
}

// --- the table --------------------------------------------------------------

const ms = (v) => (!Number.isFinite(v) ? '–' : v >= 100 ? `${v.toFixed(0)} ms` : v >= 1 ? `${v.toFixed(1)} ms` : `${(v * 1000).toFixed(0)} µs`);
const s = (v) => (Number.isFinite(v) ? `${(v / 1000).toFixed(1)} s` : 'not within the bound');

export function hostileSection(res) {
  const h = res.hostile;
  if (!h) return '';
  const head = ['while held', 'peer connections held', 'agent descriptors: peak', 'after', 'let go after',
    '`/api/state` p50', 'p99', 'answered / failed'];
  const row = (label, f) => [label, `${f.heldAtConnect} of ${f.connections}`, String(f.fdsPeak), String(f.fdsAfter),
    s(f.letGoMs), ms(f.state.p50), ms(f.state.p99), `${f.state.count} / ${f.state.failures}`];
  const rows = [
    ['nothing (before)', '–', String(h.baseline.fds), '–', '–', ms(h.quiet.p50), ms(h.quiet.p99), `${h.quiet.count} / ${h.quiet.failures}`],
    row(`${h.idle.connections.toLocaleString('en')} idle connections`, h.idle),
    row(`${h.stalled.connections} stalled request bodies`, h.stalled),
    ...(h.both ? [row(`both at once (${h.both.connections.toLocaleString('en')})`, h.both)] : []),
  ];
  const table = [`| ${head.join(' | ')} |`, `|${head.map((_, i) => (i ? '---:' : '---')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`)].join('\n');
  const t = h.titles;
  return `## Hostile local peers

The agent on the air, at a desktop session's ${h.agentFdLimit} descriptors and its own shipped bounds, against
each flood in turn. "Held" counts the flood's connections that were open once all had connected
(the kernel's backlog holds those the agent has not accepted); "let go" is when the agent had
closed the last of them. State requests take a new connection each, one every 25 ms or so,
while the flood is held.

${table}

A flood of ${t.titles.toLocaleString('en')} titles from ${t.callers} callers at once took ${s(t.floodMs)}:
${t.ok.toLocaleString('en')} answered \`ok\`, **${t.dropped} dropped**; the newest title was on the mount
${ms(t.newestOnMountMs)} after its call; the agent held at most ${t.fdsPeak} descriptors, ${t.fdsAfter} after.
The stream ${h.streamKept ? 'went on with the same ffmpeg throughout' : '**was interrupted**'}.`;
}
