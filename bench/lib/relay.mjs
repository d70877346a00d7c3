// The gateway on the agent's real path: ffmpeg writes its MP3 into a pipe on
// its descriptor 3 and the agent's gateway reads it (at most once per 100 ms)
// and speaks the source request to the server itself.
//
// Cost: the agent relaying to the local icecast2 at 128 and 320 kbps, its CPU
// against its own ffmpeg's in the same window, and the wake-ups of each of its
// threads (context switches over the window). Start → on the air is taken
// from the agent's log line and, apart, from Icecast's status listing.
//
// Delay: bench/fd3-tap runs the agent's ffmpeg with descriptor 3 on a pipe of
// its own, stamps each piece ffmpeg writes and forwards it to the agent's
// pipe and to bench/ref-relay, the least a relay with the same 100 ms gather
// can do. The agent and the reference relay each send to a small TCP server
// standing in for Icecast, which stamps what arrives: the gateway's delay
// and the floor, measured in the same window on one clock (CLOCK_MONOTONIC).
// The reference relay's CPU and wake-ups are counted in that window too.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startService } from '../../tests/e2e/lib/service.mjs';
import { Agent, SOURCE_PASSWORD, agentRequest } from './contenders.mjs';
import { alive, cpuWindow, end, median, peakRss, percentile, sleep } from './proc.mjs';
import { startTlsFront } from './tls.mjs';

export const RELAY_BITRATES = [128, 320];

const nowUs = () => Number(process.hrtime.bigint()) / 1000;
const HEAD_END = Buffer.from('\r\n\r\n');

// Counts body bytes after the request header, however the pieces split it.
class BodyCounter {
  constructor() { this.head = Buffer.alloc(0); this.inBody = false; this.bytes = 0; }
  take(chunk) {
    if (this.inBody) { this.bytes += chunk.length; return chunk.length; }
    this.head = Buffer.concat([this.head, chunk]);
    const at = this.head.indexOf(HEAD_END);
    if (at < 0) return 0;
    this.inBody = true;
    const body = this.head.length - at - HEAD_END.length;
    this.bytes += body;
    this.head = null;
    return body;
  }
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// Icecast's part of a source connection: "100 Continue" once the request
// head is in, then it only reads, stamping how far into the body each piece
// reached.
function startSink() {
  const sink = { arrivals: [], connections: 0, answeredAt: NaN, sockets: new Set() };
  sink.server = net.createServer((socket) => {
    sink.connections++;
    sink.sockets.add(socket);
    socket.setNoDelay(true);
    const body = new BodyCounter();
    socket.on('data', (d) => {
      const t = nowUs();
      const wasBody = body.inBody;
      const n = body.take(d);
      if (!wasBody && body.inBody) {
        socket.write('HTTP/1.1 100 Continue\r\n\r\n');
        if (!Number.isFinite(sink.answeredAt)) sink.answeredAt = performance.now();
      }
      if (n > 0) sink.arrivals.push([body.bytes, t]);
    });
    socket.on('error', () => {});
    socket.on('close', () => { sink.sockets.delete(socket); });
  });
  return sink;
}

async function closeSink(sink) {
  for (const s of sink.sockets) s.destroy();
  await new Promise((r) => sink.server.close(r));
}

// The tap's stamps: [offset the piece reached, µs].
function readStamps(file) {
  let text = '';
  try { text = fs.readFileSync(file, 'utf8'); } catch { return []; }
  return text.split('\n').filter(Boolean).map((l) => { const [e, ns] = l.split(' '); return [Number(e), Number(ns) / 1000]; });
}

// For each piece stamped between `from` and `to` (µs), the time until the
// server had every byte of it, in ms.
function delays(departures, arrivals, from, to) {
  const out = [];
  let j = 0;
  for (const [endAt, t] of departures) {
    if (t < from || t > to) continue;
    while (j < arrivals.length && arrivals[j][0] < endAt) j++;
    if (j === arrivals.length) break;
    out.push((arrivals[j][1] - t) / 1000);
  }
  return out;
}

function summary(xs) {
  return { count: xs.length, p50: median(xs), p99: percentile(xs, 99), max: xs.length ? Math.max(...xs) : NaN };
}

async function serviceFor(ctx, bitrate, port, name) {
  const service = await startService(['--token', 'tok-bench', '--stream-host', '127.0.0.1', '--stream-port', String(port),
    '--mount', '/gateway', '--password', SOURCE_PASSWORD, '--bitrate', String(bitrate), '--station', 'Bench FM'],
  { bin: ctx.serviceBin });
  const front = await startTlsFront(service.url, path.join(ctx.work, `tls-${name}`));
  return { service, front, link: { url: front.url, token: 'tok-bench', certDirs: front.certDirs } };
}

async function bytesRelayed() {
  const r = await agentRequest('GET', '/api/activity');
  return JSON.parse(r.body).bytesRelayed;
}

// Where each of the agent's threads is blocked, by its stack: gdb stops the
// agent for a moment, so this is taken after the windows.
export function threadStacks(pid) {
  const r = spawnSync('gdb', ['-batch', '-nx', '-p', String(pid), '-ex', 'thread apply all bt 14'],
    { encoding: 'utf8', timeout: 30000 });
  const out = {};
  let tid = null;
  for (const line of (r.stdout || '').split('\n')) {
    const t = line.match(/^Thread \d+ .*\(LWP (\d+)\)/);
    if (t) { tid = Number(t[1]); out[tid] = []; continue; }
    const f = line.match(/^#\d+\s+(?:0x[0-9a-f]+ in )?(.+?) \(/);
    if (tid !== null && f) out[tid].push(f[1].replace(/<[^<>]*(<[^<>]*>[^<>]*)*>/g, '<>').slice(0, 110));
  }
  return out;
}

// The frames of a stack that name the agent's own code, innermost first.
export function ownFrames(frames = []) {
  return frames.filter((f) => /\bencoder::/.test(f)).slice(0, 6);
}

// A thread's name from those frames: the agent's functions it is in, waits
// and std::function's plumbing left out, as they say nothing of why.
export function frameNames(frames = []) {
  const names = [];
  for (const f of frames) {
    const m = f.replace(/\(anonymous namespace\)::/g, '').match(/encoder::[\w:~]+/);
    if (!m || /^encoder::(CondVar|Mutex|pause|waitAny)\b/.test(m[0]) || names.includes(m[0])) continue;
    names.push(m[0]);
  }
  return names.slice(0, 2);
}

function threadsText(w) {
  return w.threads.filter((t) => t.total >= 0.5).map((t) => `${t.tid} ${t.total.toFixed(1)}/s`).join(', ');
}

// The agent relaying to the real Icecast.
async function relayCost(ctx, bitrate, say, run) {
  const { service, front, link } = await serviceFor(ctx, bitrate, ctx.icecast.port, `icecast-${bitrate}-${run}`);
  const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: link,
    mount: '/gateway', index: `relay-${bitrate}-${run}`, tone: ctx.tone });
  try {
    await a.start(ctx.icecast);
    const relayedBefore = await bytesRelayed();
    const readBefore = await ctx.icecast.adminStat('/gateway', 'total_bytes_read');
    const w = await cpuWindow([a.pid, a.ffmpeg], ctx.seconds);
    const relayed = (await bytesRelayed()) - relayedBefore;
    const read = (await ctx.icecast.adminStat('/gateway', 'total_bytes_read')) - readBefore;
    if (!alive(a.ffmpeg) || a.startCount() !== 1) throw new Error(`the agent's ffmpeg restarted during the window:\n${fs.readFileSync(a.log, 'utf8')}`);
    const [main, helper] = w.processes;
    const result = { bitrate, wall: w.wall, main: { cpu: main.cpu, rss: peakRss(a.pid) }, helper: { cpu: helper.cpu },
      share: main.cpu / helper.cpu, wakeups: main.wakeups, relayedKbps: relayed * 8 / w.wall / 1000,
      icecastKbps: read * 8 / w.wall / 1000, startToOnAir: a.startToOnAir, startToListed: a.startToLive };
    if (run === 0) {
      const stacks = threadStacks(a.pid);
      for (const t of result.wakeups.threads) t.frames = ownFrames(stacks[t.tid]);
    }
    say(`  ${bitrate} kbps to Icecast: agent ${main.cpu.toFixed(3)} s, ffmpeg ${helper.cpu.toFixed(3)} s ` +
      `(${(result.share * 100).toFixed(2)} %), ${main.wakeups.total.toFixed(1)} wake-ups/s (${threadsText(main.wakeups)}), ` +
      `on the air after ${result.startToOnAir.toFixed(0)} ms, listed after ${result.startToListed.toFixed(0)} ms, ` +
      `${result.icecastKbps.toFixed(1)} kbps at Icecast`);
    return result;
  } finally {
    await a.stop();
    await front.stop();
    await service.stop();
  }
}

// The agent relaying to the stand-in through the tap, the reference relay
// beside it.
async function relayDelay(ctx, bitrate, say, run) {
  const sink = startSink();
  const floor = startSink();
  const sinkPort = await listen(sink.server);
  const floorPort = await listen(floor.server);
  const dir = path.join(ctx.work, `relay-tap-${bitrate}-${run}`);
  fs.mkdirSync(dir, { recursive: true });
  const fifo = path.join(dir, 'floor.fifo');
  const stampsFile = path.join(dir, 'stamps');
  if (spawnSync('mkfifo', ['-m', '600', fifo]).status !== 0) throw new Error('mkfifo failed');
  const ref = spawn(ctx.refRelay, [fifo, String(floorPort)], { stdio: ['ignore', 'ignore', 'inherit'] });
  const { service, front, link } = await serviceFor(ctx, bitrate, sinkPort, `sink-${bitrate}-${run}`);
  const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: link,
    mount: '/gateway', index: `relay-tap-${bitrate}-${run}`, tone: ctx.tone });
  Object.assign(a.env, { CAPTURE_STANDIN_FFMPEG: ctx.tone.fifoFfmpeg, BENCH_FD3_TAP: ctx.fd3Tap,
    BENCH_FD3_STAMPS: stampsFile, BENCH_FD3_FLOOR: fifo });
  try {
    await a.start({ mount: async () => (Number.isFinite(sink.answeredAt) ? {} : null) });
    const startToAnswer = sink.answeredAt - a.startedAt;
    await sleep(1000);
    const from = nowUs();
    const w = await cpuWindow([a.pid, a.ffmpeg, ref.pid], ctx.seconds);
    const to = nowUs();
    if (a.startCount() !== 1 || !alive(a.ffmpeg)) throw new Error(`the agent's ffmpeg restarted during the window:\n${fs.readFileSync(a.log, 'utf8')}`);
    const stamps = readStamps(stampsFile);
    const inWindow = stamps.filter(([, t]) => t >= from && t <= to);
    const [main, helper, reference] = w.processes;
    const result = {
      bitrate, startToAnswer, startToOnAir: a.startToOnAir,
      gateway: summary(delays(stamps, sink.arrivals, from, to)),
      floor: summary(delays(stamps, floor.arrivals, from, to)),
      writes: inWindow.length / ((to - from) / 1e6),
      serverReads: sink.arrivals.filter(([, t]) => t >= from && t <= to).length / ((to - from) / 1e6),
      floorReads: floor.arrivals.filter(([, t]) => t >= from && t <= to).length / ((to - from) / 1e6),
      agent: { cpu: main.cpu, share: main.cpu / helper.cpu, wakeups: main.wakeups.total },
      reference: { cpu: reference.cpu, share: reference.cpu / helper.cpu, wakeups: reference.wakeups.total },
      connections: sink.connections,
    };
    say(`  ${bitrate} kbps, ffmpeg's write → server's read: gateway p50 ${result.gateway.p50.toFixed(1)} ms, ` +
      `p99 ${result.gateway.p99.toFixed(1)} ms; reference relay ${result.floor.p50.toFixed(1)} / ${result.floor.p99.toFixed(1)} ms ` +
      `over ${result.gateway.count} writes (${result.writes.toFixed(1)}/s); server reads ${result.serverReads.toFixed(1)}/s vs ` +
      `${result.floorReads.toFixed(1)}/s; CPU agent ${(result.agent.share * 100).toFixed(2)} %, reference ` +
      `${(result.reference.share * 100).toFixed(3)} % of ffmpeg; wake-ups ${result.agent.wakeups.toFixed(1)} vs ` +
      `${result.reference.wakeups.toFixed(1)}/s; source request answered ${startToAnswer.toFixed(0)} ms after start`);
    return result;
  } finally {
    await a.stop();
    await end(ref.pid);
    await closeSink(sink);
    await closeSink(floor);
    await front.stop();
    await service.stop();
  }
}

export async function relayBench(ctx, say) {
  const runs = [];
  for (let r = 0; r < ctx.runs; r++) {
    const run = {};
    for (const bitrate of RELAY_BITRATES) {
      say(`run ${r + 1}/${ctx.runs}: gateway at ${bitrate} kbps, ${ctx.seconds} s to Icecast, ${ctx.seconds} s through the tap`);
      run[bitrate] = { cost: await relayCost(ctx, bitrate, say, r), delay: await relayDelay(ctx, bitrate, say, r) };
      await sleep(500);
    }
    runs.push(run);
  }
  return runs;
}

// --- the table ---------------------------------------------------------------

// The wake-ups of one thread across runs, by the frames run 1 found it in.
function threadRows(runs, bitrate, f) {
  const first = runs[0]?.[bitrate]?.cost.wakeups.threads || [];
  return first.filter((t) => t.total >= 0.5).map((t) => [(frameNames(t.frames).length ? frameNames(t.frames).map((x) => `\`${x}\``).join(' in ') : t.comm),
    f(t.voluntary, 1), f(t.involuntary, 1)]);
}

export function relaySection(runs, { table, f, pct, ms, seconds }) {
  const pick = (b, fn) => median(runs.map((r) => r[b] && fn(r[b])));
  const cost = RELAY_BITRATES.map((b) => [`${b} kbps`, f(pick(b, (x) => x.cost.main.cpu), 3), f(pick(b, (x) => x.cost.helper.cpu), 3),
    pct(pick(b, (x) => x.cost.share)), f(pick(b, (x) => x.cost.wakeups.total), 1), f(pick(b, (x) => x.cost.main.rss) / 1e6, 1),
    f(pick(b, (x) => x.cost.icecastKbps), 1)]);
  const delay = RELAY_BITRATES.flatMap((b) => [
    [`${b} kbps, the agent's gateway`, ms(pick(b, (x) => x.delay.gateway.p50)), ms(pick(b, (x) => x.delay.gateway.p99)),
      ms(Math.max(...runs.map((r) => r[b]?.delay.gateway.max).filter(Number.isFinite))), f(pick(b, (x) => x.delay.serverReads), 1),
      pct(pick(b, (x) => x.delay.agent.share)), f(pick(b, (x) => x.delay.agent.wakeups), 1)],
    [`${b} kbps, the reference relay`, ms(pick(b, (x) => x.delay.floor.p50)), ms(pick(b, (x) => x.delay.floor.p99)),
      ms(Math.max(...runs.map((r) => r[b]?.delay.floor.max).filter(Number.isFinite))), f(pick(b, (x) => x.delay.floorReads), 1),
      pct(pick(b, (x) => x.delay.reference.share), 3), f(pick(b, (x) => x.delay.reference.wakeups), 1)],
  ]);
  const starts = RELAY_BITRATES.flatMap((b) => runs.map((r) => r[b]));
  const onAir = starts.map((x) => x.cost.startToOnAir);
  const listed = starts.map((x) => x.cost.startToListed);
  const lag = starts.map((x) => x.cost.startToListed - x.cost.startToOnAir);
  const answered = starts.map((x) => x.delay.startToAnswer);
  const writes = f(pick(128, (x) => x.delay.writes), 1);
  return `## The gateway on the encoder's pipe

ffmpeg writes its MP3 into a pipe on its descriptor 3; the gateway reads it at most once per
100 ms and sends it on to the server. CPU and wake-ups over ${seconds} s of relaying to the
local \`icecast2\`, the agent's share against its own ffmpeg in the same window; wake-ups are the
context switches (voluntary and not) of all the agent's threads over the window. Medians of
${runs.length} runs.

${table(['bitrate', 'CPU s: agent', 'its ffmpeg', "agent's share", 'wake-ups/s', 'agent peak RSS MB', 'kbps at Icecast'], cost)}

The delay from ffmpeg's write to the server having all of it, over another ${seconds} s:
\`bench/fd3-tap\` runs ffmpeg with descriptor 3 on a pipe of its own, stamps each write (about
${writes} a second: one per MP3 frame) and forwards it to the agent and to \`bench/ref-relay\`, a
reference relay that reads its FIFO at most once per 100 ms and writes in the same thread;
each sends to a stand-in TCP server that stamps what arrives (medians of the runs' medians and
p99s, worst of all runs; CPU and wake-ups in that window, the reference's against the same ffmpeg):

${table(['path', 'median', 'p99', 'worst', "server's reads/s", 'CPU, share of ffmpeg', 'wake-ups/s'], delay)}

A gathered read waits up to 100 ms for what ffmpeg wrote just after the previous one: the
reference shows that floor, and what the gateway adds is the difference.

Start → on the air: the stand-in answered the agent's source request ${ms(median(answered))} after the
agent started (worst ${ms(Math.max(...answered))}); against the real Icecast the agent logged "on the air"
after ${ms(median(onAir))} (worst ${ms(Math.max(...onAir))}), and Icecast's status listing showed the
mount after ${ms(median(listed))}: its listing lags ${ms(median(lag))} (worst ${ms(Math.max(...lag))}) behind the
answer, polled every 10 ms. ${starts.length} starts each.

Where the agent's wake-ups came from at 128 kbps (run 1, each thread named by the innermost
frame of the agent's own code it was blocked in, taken with gdb after the window):

${table(['thread', 'voluntary/s', 'involuntary/s'], threadRows(runs, 128, f))}`;
}

// The figures the streaming targets are held to.
export function relayTargets(runs) {
  const pick = (b, fn) => median(runs.map((r) => r[b] && fn(r[b])));
  return {
    share: Math.max(...RELAY_BITRATES.map((b) => pick(b, (x) => x.cost.share))),
    wakeups: Math.max(...RELAY_BITRATES.map((b) => pick(b, (x) => x.cost.wakeups.total))),
    p99: Math.max(...RELAY_BITRATES.map((b) => pick(b, (x) => x.delay.gateway.p99))),
    floorP99: Math.max(...RELAY_BITRATES.map((b) => pick(b, (x) => x.delay.floor.p99))),
    // Through the tap, against the same ffmpeg: the agent and the reference
    // relay, the least a relay that reads every 100 ms costs.
    tapShare: Math.max(...RELAY_BITRATES.map((b) => pick(b, (x) => x.delay.agent.share))),
    floorShare: Math.max(...RELAY_BITRATES.map((b) => pick(b, (x) => x.delay.reference.share))),
  };
}
