// The gateway's cost: the agent's CPU and memory while it relays its ffmpeg's
// MP3 to Icecast at 128 and 320 kbps, and the time the relay adds between
// ffmpeg's write and the server's read. For the time, a tap between ffmpeg and
// the gateway (bench/fifo-ffmpeg points ffmpeg at it) stamps each piece as it
// hands it to the gateway's inbound socket, and a small TCP server standing in
// for Icecast stamps each piece as it arrives; both in this process, on one
// clock. The tap also sends every piece straight to a second such server: the
// same path without the gateway, the floor of the method itself.
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startService } from '../../tests/e2e/lib/service.mjs';
import { Agent, SOURCE_PASSWORD, agentRequest } from './contenders.mjs';
import { alive, cpuWindow, median, peakRss, percentile, sleep, waitFor } from './proc.mjs';
import { startTlsFront } from './tls.mjs';

export const GATEWAY_BITRATES = [128, 320];

const nowUs = () => Number(process.hrtime.bigint()) / 1000;
const HEAD_END = Buffer.from('\r\n\r\n');

// Counts body bytes after the request header, however the pieces split it.
class BodyCounter {
  constructor() { this.head = Buffer.alloc(0); this.inBody = false; this.bytes = 0; }
  // How many of these bytes are body.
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

// Icecast's part of a source connection as ffmpeg sees it: "100 Continue"
// once the header is in, then it only reads. Records when each body piece
// arrived and how far into the body it reached.
function startSink() {
  const sink = { arrivals: [], connections: 0, live: false, sockets: new Set() };
  sink.server = net.createServer((socket) => {
    sink.connections++;
    sink.sockets.add(socket);
    socket.setNoDelay(true);
    const body = new BodyCounter();
    socket.on('data', (d) => {
      const t = nowUs();
      const wasBody = body.inBody;
      const n = body.take(d);
      if (!wasBody && body.inBody) { socket.write('HTTP/1.1 100 Continue\r\n\r\n'); sink.live = true; }
      if (n > 0) sink.arrivals.push([body.bytes, t]);
    });
    socket.on('error', () => {});
    socket.on('close', () => { sink.sockets.delete(socket); });
  });
  return sink;
}

// Between ffmpeg and the gateway: forwards both ways and records, for every
// body piece ffmpeg sent, the time it was handed on and how far into the body
// it reached. Every body piece also goes straight to `floor`.
function startTap(portFile, floorPort) {
  const tap = { departures: [], floorDepartures: [], sockets: new Set() };
  tap.server = net.createServer((fromFfmpeg) => {
    const gatewayPort = Number(fs.readFileSync(portFile, 'utf8').trim());
    const toGateway = net.connect({ host: '127.0.0.1', port: gatewayPort });
    const toFloor = net.connect({ host: '127.0.0.1', port: floorPort });
    for (const s of [fromFfmpeg, toGateway, toFloor]) {
      tap.sockets.add(s);
      s.setNoDelay(true);
      s.on('error', () => {});
      s.on('close', () => tap.sockets.delete(s));
    }
    toFloor.write('PUT /floor HTTP/1.1\r\n\r\n');
    const body = new BodyCounter();
    fromFfmpeg.on('data', (d) => {
      const n = body.take(d);
      const t = nowUs();
      toGateway.write(d);
      if (n > 0) {
        const tFloor = nowUs();
        toFloor.write(d.subarray(d.length - n));
        tap.departures.push([body.bytes, t, n]);
        tap.floorDepartures.push([body.bytes, tFloor, n]);
      }
    });
    toGateway.on('data', (d) => fromFfmpeg.write(d));
    fromFfmpeg.on('close', () => { toGateway.destroy(); toFloor.destroy(); });
    toGateway.on('close', () => fromFfmpeg.destroy());
  });
  return tap;
}

// For each piece that left between `from` and `to` (µs), the time until the
// sink had every byte of it, in ms.
function delays(departures, arrivals, from, to) {
  const out = [];
  let j = 0;
  for (const [end, t] of departures) {
    if (t < from || t > to) continue;
    while (j < arrivals.length && arrivals[j][0] < end) j++;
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

// The agent relaying to the real Icecast: CPU over the window, memory.
async function relayCost(ctx, bitrate, say, run) {
  const { service, front, link } = await serviceFor(ctx, bitrate, ctx.icecast.port, `icecast-${bitrate}`);
  const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: link,
    mount: '/gateway', index: `gateway-${bitrate}-${run}`, tone: ctx.tone });
  try {
    await a.start(ctx.icecast);
    const relayedBefore = await bytesRelayed();
    const readBefore = await ctx.icecast.adminStat('/gateway', 'total_bytes_read');
    const w = await cpuWindow([a.pid, a.ffmpeg], ctx.seconds);
    const relayed = (await bytesRelayed()) - relayedBefore;
    const read = (await ctx.icecast.adminStat('/gateway', 'total_bytes_read')) - readBefore;
    if (!alive(a.ffmpeg) || a.startCount() !== 1) throw new Error(`the agent's ffmpeg restarted during the window:\n${fs.readFileSync(a.log, 'utf8')}`);
    const [main, helper] = w.processes;
    const result = { bitrate, wall: w.wall, main: { cpu: main.cpu, ticks: main.ticks, rss: peakRss(a.pid), rssNow: rssNow(a.pid) },
      helper: { cpu: helper.cpu, ticks: helper.ticks, rss: peakRss(a.ffmpeg) },
      share: main.cpu / helper.cpu, relayedKbps: relayed * 8 / w.wall / 1000, icecastKbps: read * 8 / w.wall / 1000 };
    say(`  gateway ${bitrate} kbps to Icecast: agent ${main.cpu.toFixed(3)} s, ffmpeg ${helper.cpu.toFixed(3)} s ` +
      `(${(result.share * 100).toFixed(2)} %), agent peak RSS ${(result.main.rss / 1e6).toFixed(1)} MB, ` +
      `relayed ${result.relayedKbps.toFixed(1)} kbps`);
    return result;
  } finally {
    await a.stop();
    await front.stop();
    await service.stop();
  }
}

function rssNow(pid) {
  try {
    const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^VmRSS:\s+(\d+) kB/m);
    return m ? Number(m[1]) * 1024 : NaN;
  } catch { return NaN; }
}

// The agent relaying to the stand-in server through the tap: the delays.
async function relayDelay(ctx, bitrate, say, run) {
  const sink = startSink();
  const floor = startSink();
  const sinkPort = await listen(sink.server);
  const floorPort = await listen(floor.server);
  const portFile = path.join(ctx.work, `gateway-port-${bitrate}`);
  const tap = startTap(portFile, floorPort);
  const tapPort = await listen(tap.server);
  const { service, front, link } = await serviceFor(ctx, bitrate, sinkPort, `sink-${bitrate}`);
  const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: link,
    mount: '/gateway', index: `gateway-tap-${bitrate}-${run}`, tone: ctx.tone });
  Object.assign(a.env, { CAPTURE_STANDIN_FFMPEG: ctx.tone.fifoFfmpeg, BENCH_GATEWAY_TAP_PORT: String(tapPort),
    BENCH_GATEWAY_TAP_FILE: portFile });
  try {
    // What Agent.start waits for: the mount live, here the sink taking the source.
    await a.start({ mount: async () => (sink.live ? {} : null) });
    await sleep(1000);
    const from = nowUs();
    await sleep(ctx.seconds * 1000);
    const to = nowUs();
    if (a.startCount() !== 1) throw new Error(`the agent's ffmpeg restarted during the window:\n${fs.readFileSync(a.log, 'utf8')}`);
    const inWindow = tap.departures.filter(([, t]) => t >= from && t <= to);
    const result = {
      bitrate,
      gateway: summary(delays(tap.departures, sink.arrivals, from, to)),
      floor: summary(delays(tap.floorDepartures, floor.arrivals, from, to)),
      writes: inWindow.length / ((to - from) / 1e6),
      writeBytes: median(inWindow.map(([, , n]) => n)),
      serverReads: sink.arrivals.filter(([, t]) => t >= from && t <= to).length / ((to - from) / 1e6),
      connections: sink.connections,
    };
    say(`  gateway ${bitrate} kbps, delay ffmpeg's write → server's read: median ${result.gateway.p50.toFixed(3)} ms, ` +
      `p99 ${result.gateway.p99.toFixed(3)} ms over ${result.gateway.count} writes; without the gateway ` +
      `${result.floor.p50.toFixed(3)} / ${result.floor.p99.toFixed(3)} ms; ${result.writes.toFixed(1)} writes/s of ` +
      `${result.writeBytes} bytes, ${result.serverReads.toFixed(1)} reads/s at the server`);
    return result;
  } finally {
    await a.stop();
    for (const t of [tap, sink, floor]) {
      for (const s of t.sockets) s.destroy();
      await new Promise((r) => t.server.close(r));
    }
    await front.stop();
    await service.stop();
  }
}

export async function gatewayBench(ctx, say) {
  const runs = [];
  for (let r = 0; r < ctx.runs; r++) {
    const run = {};
    for (const bitrate of GATEWAY_BITRATES) {
      say(`run ${r + 1}/${ctx.runs}: gateway at ${bitrate} kbps, ${ctx.seconds} s to Icecast, ${ctx.seconds} s through the tap`);
      run[bitrate] = { cost: await relayCost(ctx, bitrate, say, r), delay: await relayDelay(ctx, bitrate, say, r) };
      await sleep(1000);
    }
    runs.push(run);
  }
  return runs;
}

// --- the table ---------------------------------------------------------------

export function gatewaySection(runs, { table, f, pct, ms, yes, seconds }) {
  const pick = (bitrate, fn) => median(runs.map((r) => r[bitrate] && fn(r[bitrate])));
  const spread = (bitrate, fn) => {
    const v = runs.map((r) => r[bitrate] && fn(r[bitrate])).filter(Number.isFinite);
    return v.length > 1 ? ` (${f(Math.min(...v), 3)}–${f(Math.max(...v), 3)})` : '';
  };
  const rows = GATEWAY_BITRATES.map((b) => [`${b} kbps`, f(pick(b, (x) => x.cost.main.cpu), 3),
    `${f(pick(b, (x) => x.cost.helper.cpu), 3)}${spread(b, (x) => x.cost.helper.cpu)}`, pct(pick(b, (x) => x.cost.share)),
    f(pick(b, (x) => x.cost.main.rss) / 1e6, 1), f(pick(b, (x) => x.cost.main.rssNow) / 1e6, 1),
    f(pick(b, (x) => x.cost.relayedKbps), 1)]);
  const delayRows = GATEWAY_BITRATES.flatMap((b) => [
    [`${b} kbps, through the gateway`, ms(pick(b, (x) => x.delay.gateway.p50)), ms(pick(b, (x) => x.delay.gateway.p99)),
      ms(Math.max(...runs.map((r) => r[b]?.delay.gateway.max).filter(Number.isFinite))),
      `${f(pick(b, (x) => x.delay.writes), 1)} of ${f(pick(b, (x) => x.delay.writeBytes), 0)} bytes`,
      f(pick(b, (x) => x.delay.serverReads), 1)],
    [`${b} kbps, the same path without it (the method's floor)`, ms(pick(b, (x) => x.delay.floor.p50)),
      ms(pick(b, (x) => x.delay.floor.p99)), ms(Math.max(...runs.map((r) => r[b]?.delay.floor.max).filter(Number.isFinite))), '', ''],
  ]);
  const worstMedian = Math.max(...GATEWAY_BITRATES.map((b) => pick(b, (x) => x.delay.gateway.p50)));
  const worstShare = Math.max(...GATEWAY_BITRATES.map((b) => pick(b, (x) => x.cost.share)));
  return `## The gateway

The agent relays its ffmpeg's MP3 to Icecast through its loopback gateway. CPU over ${seconds} s
of relaying to the local \`icecast2\`, the agent's share taken against its own ffmpeg in the same
window (in brackets: the lowest and highest ffmpeg of the runs); RSS is the agent's peak
(\`VmHWM\`) and its resident set at the end of the window. Medians of ${runs.length} runs.

${table(['bitrate', 'CPU s: agent', 'its ffmpeg', "agent's share", 'agent peak RSS MB', 'RSS at the end', 'kbps relayed'], rows)}

The delay the gateway adds, from the moment a piece of ffmpeg's output is handed to the
gateway's inbound socket to the moment the server side has all of it, over another ${seconds} s
with a small TCP server standing in for Icecast (medians of the runs' medians and p99s; worst of
all runs):

${table(['path', 'median', 'p99', 'worst', "ffmpeg's writes/s", "server's reads/s"], delayRows)}

Targets: the agent's share while relaying ≤ 1 % of its ffmpeg's: ${pct(worstShare)} at the higher
of the two, ${yes(worstShare <= 0.01)}; the gateway's median delay ≤ 1 ms: ${ms(worstMedian)}, ${yes(worstMedian <= 1)}.`;
}
