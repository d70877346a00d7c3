// The benchmark run behind scripts/bench: streaming cost of the agent beside
// darkice and liquidsoap, the same with the control page polling, the
// agent's latencies, the meter micro-benchmark, a profile of the agent's
// encode beside darkice's, and the agent under hostile local peers; writes
// the table.
//
//   node bench/run.mjs --build build/linux --meter build/bench/meter-bench
//        --feeder build/bench/tone-feeder --clock build/bench/cpu-clock [--tone fed|generated]
//        [--runs 3] [--seconds 60] [--parts meter,streaming,latency,page,relay,meter-page,profile,hostile,month] [--month-minutes 30]
//        [--month-probe build/bench/heap-probe.so] [--month-agent-env 'NAME=value ...']
//        [--contenders agent,agent-polled,darkice,liquidsoap]
//        [--out docs/performance.md] [--json build/bench/results.json]
//   node bench/run.mjs --from build/bench/results.json   (writes the table again)
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startIcecast } from '../tests/e2e/lib/icecast.mjs';
import { Agent, AGENT_HOST, BITRATE, Darkice, Liquidsoap, SOURCE_PASSWORD, agentRequest, portOpen,
  startPolling } from './lib/contenders.mjs';
import { alive, cpuMeterName, cpuWindow, median, peakRss, percentile, rssParts, sleep, useCpuClock, waitFor } from './lib/proc.mjs';
import { startService } from '../tests/e2e/lib/service.mjs';
import { startTlsFront } from './lib/tls.mjs';
import { hostileLoad } from './lib/hostile-load.mjs';
import { profile } from './lib/profile.mjs';
import { render } from './lib/report.mjs';
import { relayBench } from './lib/relay.mjs';
import { meterToPage } from './lib/meter_page.mjs';
import { pageOpen } from './lib/page_open.mjs';
import { month } from './lib/month.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
// The e2e helpers find the capture stand-in's companions through it.
process.env.SOURCE_DIR ||= root;

const ALL_CONTENDERS = ['agent', 'agent-polled', 'darkice', 'liquidsoap'];

function options(argv) {
  const o = { build: path.join(root, 'build', 'linux'), meter: path.join(root, 'build', 'bench', 'meter-bench'),
    feeder: path.join(root, 'build', 'bench', 'tone-feeder'), clock: path.join(root, 'build', 'bench', 'cpu-clock'),
    tone: 'fed', contenders: ALL_CONTENDERS.join(','),
    runs: 3, seconds: 60, parts: 'meter,streaming,latency,page,relay,meter-page,profile,hostile,month', out: path.join(root, 'docs', 'performance.md'),
    json: path.join(root, 'build', 'bench', 'results.json'), from: '',
    'month-minutes': Number(process.env.BENCH_MONTH_MINUTES) || 30,
    'month-probe': path.join(root, 'build', 'bench', 'heap-probe.so'), 'month-agent-env': '' };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--/, '');
    if (!(k in o) || argv[i + 1] === undefined) throw new Error(`unknown or incomplete option ${argv[i]}`);
    o[k] = typeof o[k] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  o.parts = new Set(o.parts.split(','));
  o.contenders = o.contenders.split(',');
  if (!['fed', 'generated'].includes(o.tone)) throw new Error('--tone is fed or generated');
  return o;
}

function say(...args) { console.log(`[bench ${new Date().toISOString().slice(11, 19)}]`, ...args); }

function firstLine(cmd, args) {
  const r = spawnSync(cmd, args, { encoding: 'utf8' });
  return `${r.stdout || ''}${r.stderr || ''}`.split('\n').find((l) => l.trim()) || 'unknown';
}

function machine() {
  const cpus = os.cpus();
  return {
    date: new Date().toISOString().slice(0, 10),
    cores: cpus.length,
    cpu: cpus[0]?.model?.trim() || 'unknown',
    memoryGiB: Math.round(os.totalmem() / 2 ** 30),
    kernel: os.release(),
    loadBefore: os.loadavg()[0],
    cpuMeter: cpuMeterName(),
    versions: {
      ffmpeg: firstLine('ffmpeg', ['-hide_banner', '-version']).replace(/ Copyright.*/, ''),
      darkice: firstLine('darkice', ['-h']).replace(/ live audio.*/, ''),
      liquidsoap: firstLine('liquidsoap', ['--version']),
      icecast: firstLine('icecast2', ['-v']),
    },
  };
}

// --- the meter ------------------------------------------------------------

function meterBench(o) {
  const runs = [];
  for (let r = 0; r < o.runs; r++) {
    const res = spawnSync(o.meter, ['--benchmark_format=json', '--benchmark_min_time=0.5'], { encoding: 'utf8' });
    if (res.status !== 0) throw new Error(`meter benchmark failed: ${res.stderr}`);
    const rate = {};
    for (const b of JSON.parse(res.stdout).benchmarks) rate[b.name] = b.bytes_per_second;
    runs.push({ rate, meterRatio: rate.Meter / rate.SumOfSquares, levelRatio: rate.BlockLevel / rate.SumOfSquares });
    say(`meter run ${r + 1}: meter ${(rate.Meter / 1e9).toFixed(2)} GB/s, plain loop ${(rate.SumOfSquares / 1e9).toFixed(2)} GB/s`);
  }
  return runs;
}

// --- streaming cost -----------------------------------------------------------

// Bytes Icecast has taken in from the source on a mount so far: what shows
// that a contender streamed in real time, neither starved nor ahead.
async function sourceBytes(icecast, mount) {
  const auth = Buffer.from(`admin:${icecast.adminPassword}`).toString('base64');
  const xml = await (await fetch(`${icecast.url}/admin/stats`, { headers: { Authorization: `Basic ${auth}` } })).text();
  const source = xml.match(new RegExp(`<source mount="${mount}">([\\s\\S]*?)</source>`));
  const bytes = source && source[1].match(/<total_bytes_read>(\d+)</);
  return bytes ? Number(bytes[1]) : NaN;
}

// CPU of each process over the window, and the rate the mount received.
async function streamWindow(ctx, mount, pids) {
  const before = await sourceBytes(ctx.icecast, mount);
  const w = await cpuWindow(pids, ctx.seconds);
  w.kbps = ((await sourceBytes(ctx.icecast, mount)) - before) * 8 / w.wall / 1000;
  return w;
}

async function measureAgent(ctx, { polled, index }) {
  const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: ctx.service,
    mount: '/agent', index, tone: ctx.tone });
  try {
    await a.start(ctx.icecast);
    const poller = polled ? startPolling() : null;
    const pids = [a.pid, a.ffmpeg, ...(a.feeder ? [a.feeder.pid] : [])];
    const w = await streamWindow(ctx, a.mount, pids);
    const restarts = a.startCount() - 1;
    if (!alive(a.ffmpeg) || restarts) throw new Error(`the agent's ffmpeg restarted during the window:\n${fs.readFileSync(a.log, 'utf8')}`);
    const result = {
      contender: polled ? 'agent-polled' : 'agent', wall: w.wall, kbps: w.kbps, startToLive: a.startToLive,
      main: { cpu: w.processes[0].cpu, ticks: w.processes[0].ticks, rss: peakRss(a.pid), parts: rssParts(a.pid) },
      helper: { cpu: w.processes[1].cpu, ticks: w.processes[1].ticks, rss: peakRss(a.ffmpeg) },
    };
    if (a.feeder) result.feeder = { cpu: w.processes[2].cpu, ticks: w.processes[2].ticks, rss: peakRss(a.feeder.pid) };
    if (poller) result.polls = await poller.stop();
    // The session has now run for over a minute: a new input takes effect
    // after the supervisor's first back-off.
    if (!polled) result.kickAfterLongSession = await a.switchInput('Silent input');
    return result;
  } finally {
    await a.stop();
  }
}

async function measurePeer(ctx, Kind, name, index) {
  const c = new Kind({ work: ctx.work, icePort: ctx.icecast.port, mount: `/${name}`, index, tone: ctx.tone });
  try {
    await c.start(ctx.icecast);
    const pids = name === 'darkice' ? [c.pid, c.feeder.pid] : [c.pid];
    const w = await streamWindow(ctx, c.mount, pids);
    if (!pids.every(alive)) throw new Error(`${name} ended during the window:\n${c.child.output}`);
    const result = { contender: name, wall: w.wall, kbps: w.kbps, startToLive: c.startToLive,
      main: { cpu: w.processes[0].cpu, ticks: w.processes[0].ticks, rss: peakRss(c.pid) } };
    if (pids[1]) result.feeder = { cpu: w.processes[1].cpu, ticks: w.processes[1].ticks, rss: peakRss(pids[1]) };
    return result;
  } finally {
    await c.stop();
  }
}

async function streaming(ctx) {
  const kinds = ctx.contenders;
  const runs = [];
  let index = 0;
  for (let r = 0; r < ctx.runs; r++) {
    // One contender at a time, so that none takes CPU from another; the
    // order turns from run to run so that drift on the machine spreads evenly.
    const order = kinds.map((_, i) => kinds[(i + r) % kinds.length]);
    const run = {};
    for (const kind of order) {
      say(`run ${r + 1}/${ctx.runs}: ${kind}, ${ctx.seconds} s`);
      index++;
      if (kind === 'agent' || kind === 'agent-polled') run[kind] = await measureAgent(ctx, { polled: kind === 'agent-polled', index });
      else run[kind] = await measurePeer(ctx, kind === 'darkice' ? Darkice : Liquidsoap, kind, index);
      const m = run[kind];
      const parts = [m.main, m.helper, m.feeder].filter(Boolean);
      say(`  ${kind}: cpu ${parts.map((p) => `${p.cpu.toFixed(3)} s`).join(' + ')}, ` +
        `peak rss ${parts.map((p) => `${(p.rss / 1e6).toFixed(1)} MB`).join(' + ')}, ${m.kbps.toFixed(1)} kbps sent, ` +
        `live after ${m.startToLive.toFixed(0)} ms`);
      await sleep(1000);
    }
    runs.push(run);
  }
  return runs;
}

// --- latencies ----------------------------------------------------------------

async function stateTimings(count, agent) {
  const ms = [];
  for (let i = 0; i < count; i++) {
    const t0 = performance.now();
    const r = await agentRequest('GET', '/api/state', { agent });
    ms.push(performance.now() - t0);
    if (r.status !== 200) throw new Error(`GET /api/state answered ${r.status}`);
  }
  return ms;
}

function wrk() {
  const r = spawnSync('wrk', ['-t2', '-c8', '-d5s', '--latency', '-H', `Host: ${AGENT_HOST}`,
    `http://${AGENT_HOST}/api/state`], { encoding: 'utf8' });
  if (r.status !== 0) return null;
  const unit = (v, u) => Number(v) * ({ us: 0.001, ms: 1, s: 1000 }[u] ?? NaN);
  const pct = (p) => { const m = r.stdout.match(new RegExp(`^\\s+${p}%\\s+([\\d.]+)(us|ms|s)`, 'm')); return m ? unit(m[1], m[2]) : NaN; };
  const rps = Number((r.stdout.match(/Requests\/sec:\s+([\d.]+)/) || [])[1]);
  const bad = Number((r.stdout.match(/Non-2xx or 3xx responses:\s+(\d+)/) || [0, 0])[1]);
  return { connections: 8, rps, p50: pct(50), p99: pct(99), non2xx: bad, output: r.stdout };
}

async function latencies(ctx) {
  const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: ctx.service,
    mount: '/agent', index: 'latency', tone: ctx.tone });
  const out = { np: [], direct: [], state: [], kicks: [] };
  try {
    say('latencies: start to live');
    await a.start(ctx.icecast);
    out.startToLive = a.startToLive;

    say('latencies: /np to the title on the mount');
    for (let i = 1; i <= 10; i++) {
      const title = `Take ${i} ${Date.now()}`;
      const t0 = performance.now();
      const r = await agentRequest('GET', `/np?artist=Bench&title=${encodeURIComponent(title)}`);
      if (r.body !== 'ok') throw new Error(`/np answered ${r.status} ${r.body}`);
      const seen = await waitFor(async () => ((await ctx.icecast.mount('/agent'))?.title === `Bench - ${title}` ? performance.now() : 0),
        10000, 'the title on the mount');
      out.np.push(seen - t0);
      await sleep(200);
    }

    // Icecast's own part: the same update sent to it directly.
    for (let i = 1; i <= 5; i++) {
      const song = `Direct ${i} ${Date.now()}`;
      const t0 = performance.now();
      const r = await fetch(`${ctx.icecast.url}/admin/metadata?mount=/agent&mode=updinfo&charset=UTF-8&song=${encodeURIComponent(song)}`,
        { headers: { Authorization: `Basic ${Buffer.from(`source:${SOURCE_PASSWORD}`).toString('base64')}` } });
      await r.arrayBuffer();
      if (r.status !== 200) throw new Error(`Icecast refused the metadata update: ${r.status}`);
      const seen = await waitFor(async () => ((await ctx.icecast.mount('/agent'))?.title === song ? performance.now() : 0),
        10000, 'the title on the mount');
      out.direct.push(seen - t0);
      await sleep(200);
    }

    say('latencies: GET /api/state');
    for (let r = 0; r < ctx.runs; r++) {
      const keep = new http.Agent({ keepAlive: true, maxSockets: 1 });
      const kept = await stateTimings(1000, keep);
      keep.destroy();
      const fresh = await stateTimings(1000, false);
      out.state.push({ kept: { p50: median(kept), p99: percentile(kept, 99), max: Math.max(...kept) },
        fresh: { p50: median(fresh), p99: percentile(fresh, 99), max: Math.max(...fresh) } });
    }
    out.wrk = wrk();

    say('latencies: new input to new ffmpeg, sessions shorter than a minute');
    for (const device of ['Silent input', 'Studio tone']) out.kicks.push(await a.switchInput(device));
  } finally {
    await a.stop();
  }
  return out;
}

// --- main ---------------------------------------------------------------------

async function main() {
  const o = options(process.argv.slice(2));
  if (o.from) {
    fs.writeFileSync(o.out, render(JSON.parse(fs.readFileSync(o.from, 'utf8'))));
    say(`wrote ${path.relative(process.cwd(), o.out)} from ${o.from}`);
    return;
  }
  if (fs.existsSync(o.clock)) useCpuClock(o.clock);
  const results = { machine: machine(), runs: o.runs, seconds: o.seconds, tone: o.tone };
  say(`${results.machine.cores} cores, ${results.machine.cpu}; CPU meter: ${results.machine.cpuMeter}`);

  if (o.parts.has('meter')) results.meter = meterBench(o);

  if (o.parts.has('gateway')) throw new Error("the gateway part measured the loopback gateway, which is gone: the relay part measures the gateway now");
  if (['streaming', 'latency', 'page', 'relay', 'meter-page', 'profile', 'hostile'].some((p) => o.parts.has(p))) {
    if (await portOpen()) throw new Error(`port 8767 is taken: another Lumivane Encoder is running; stop it first`);
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-bench-'));
    fs.chmodSync(work, 0o755);
    let icecast, service, front;
    try {
      icecast = await startIcecast({ sourcePassword: SOURCE_PASSWORD });
      service = await startService(['--token', 'tok-bench',
        '--stream-host', '127.0.0.1', '--stream-port', String(icecast.port), '--mount', '/agent',
        '--password', SOURCE_PASSWORD, '--bitrate', String(BITRATE), '--station', 'Bench FM'],
      { bin: path.join(o.build, 'tests', 'fake-service') });
      // The agent reaches the stand-in over HTTPS, as it reaches the service.
      front = await startTlsFront(service.url, path.join(work, 'tls'));
      const link = { url: front.url, token: 'tok-bench', certDirs: front.certDirs };
      const tone = { mode: o.tone, feeder: o.feeder, fifoFfmpeg: path.join(root, 'bench', 'fifo-ffmpeg') };
      const ctx = { work, icecast, service: link, runs: o.runs, seconds: o.seconds, tone, contenders: o.contenders,
        agentBin: path.join(o.build, 'lumivane-encoder'), standin: path.join(root, 'tests', 'support', 'capture-ffmpeg'),
        serviceBin: path.join(o.build, 'tests', 'fake-service'),
        // The benchmark's own programs, built beside the feeder.
        fd3Tap: path.join(path.dirname(o.feeder), 'fd3-tap'), refRelay: path.join(path.dirname(o.feeder), 'ref-relay'),
        heldRef: path.join(path.dirname(o.feeder), 'held-stream-ref') };
      if (o.parts.has('streaming')) results.streaming = await streaming(ctx);
      if (o.parts.has('latency')) results.latency = await latencies(ctx);
      if (o.parts.has('page')) results.pageOpen = await pageOpen(ctx, say);
      if (o.parts.has('relay')) results.relay = await relayBench(ctx, say);
      if (o.parts.has('meter-page')) results.meterPage = await meterToPage(ctx, say);
      if (o.parts.has('profile')) results.profile = await profile(ctx);
      if (o.parts.has('hostile')) results.hostile = await hostileLoad(ctx);
    } finally {
      await front?.stop();
      await service?.stop();
      await icecast?.stop();
      icecast?.cleanup();
      fs.rmSync(work, { recursive: true, force: true });
    }
  }

  if (o.parts.has('month')) {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-month-'));
    fs.chmodSync(work, 0o755);
    try {
      results.month = await month({ build: o.build, standin: path.join(root, 'tests', 'support', 'capture-ffmpeg'),
        tone: { mode: o.tone, feeder: o.feeder, fifoFfmpeg: path.join(root, 'bench', 'fifo-ffmpeg') },
        work, minutes: o['month-minutes'], say, probe: o['month-probe'] && path.resolve(o['month-probe']),
        agentEnv: Object.fromEntries(o['month-agent-env'].split(/\s+/).filter(Boolean)
          .map((kv) => [kv.slice(0, kv.indexOf('=')), kv.slice(kv.indexOf('=') + 1)])) });
    } finally {
      fs.rmSync(work, { recursive: true, force: true });
    }
  }

  carryEarlierParts(results, o.json);
  fs.mkdirSync(path.dirname(o.json), { recursive: true });
  fs.writeFileSync(o.json, `${JSON.stringify(results, null, 2)}\n`);
  if (o.parts.has('streaming') && ALL_CONTENDERS.some((k) => !o.contenders.includes(k))) {
    // The table compares all of them; a run of some is for a quick look.
    say(`wrote ${path.relative(process.cwd(), o.json)} (some contenders only: no table)`);
    return;
  }
  fs.mkdirSync(path.dirname(o.out), { recursive: true });
  fs.writeFileSync(o.out, render(results));
  say(`wrote ${path.relative(process.cwd(), o.out)} and ${path.relative(process.cwd(), o.json)}`);
}

// A run of some parts keeps what an earlier run measured of the others, so
// that the page still shows every part: each part's figures say when they
// were taken (`measuredOn`), and the page says which come from an earlier run.
const PART_RESULTS = ['meter', 'streaming', 'latency', 'pageOpen', 'relay', 'meterPage', 'profile', 'hostile', 'month'];
function carryEarlierParts(results, file) {
  let earlier;
  try { earlier = JSON.parse(fs.readFileSync(file, 'utf8')); } catch { return; }
  results.measuredOn = {};
  for (const key of PART_RESULTS) {
    if (results[key] !== undefined) {
      results.measuredOn[key] = results.machine.date;
    } else if (earlier[key] !== undefined) {
      results[key] = earlier[key];
      results.measuredOn[key] = earlier.measuredOn?.[key] ?? earlier.machine?.date ?? 'an unknown day';
      // A part's table uses the run count and window of the run that took it.
      results.earlierRuns = { ...(results.earlierRuns || {}),
        [key]: { runs: earlier.earlierRuns?.[key]?.runs ?? earlier.runs, seconds: earlier.earlierRuns?.[key]?.seconds ?? earlier.seconds } };
    }
  }
}

main().catch((e) => { console.error(`bench: ${e.stack || e}`); process.exit(1); });
