// Where the encode's CPU goes: `perf record` on the agent with its ffmpeg and
// on darkice, each with its feeder, over the same length of window after the
// mount went live, one after the other. The kernel samples each process once
// per millisecond of its CPU time, so a count of samples reads as milliseconds
// and the two recordings compare directly. Needs Debian's linux-perf.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Agent, Darkice } from './contenders.mjs';
import { cpuWindow } from './proc.mjs';

// One sample per millisecond of CPU time of the process sampled.
const PERIOD_NS = 1000000;

function say(...args) { console.log(`[bench ${new Date().toISOString().slice(11, 19)}]`, ...args); }

// perf report's rows as [samples, ...keys], with its own field separator.
function reportRows(data, sort, limit) {
  const r = spawnSync('perf', ['report', '-i', data, '--stdio', '-n', '-t', '\t', '--sort', sort,
    '--percent-limit', String(limit)], { encoding: 'utf8', maxBuffer: 64 * 2 ** 20 });
  if (r.status !== 0) throw new Error(`perf report failed: ${r.stderr}`);
  return r.stdout.split('\n').filter((l) => l.trim() && !l.startsWith('#')).map((l) => {
    const [, samples, ...keys] = l.split('\t').map((x) => x.trim());
    return [Number(samples), ...keys];
  }).filter((row) => Number.isFinite(row[0]));
}

// Records `pids` for `seconds` while their CPU clocks are read over the same
// window.
async function record(pids, seconds, data) {
  const perf = spawn('perf', ['record', '-q', '-e', 'cpu-clock', '-c', String(PERIOD_NS), '-p', pids.join(','),
    '-o', data, '--', 'sleep', String(seconds)], { stdio: ['ignore', 'ignore', 'pipe'] });
  let err = '';
  perf.stderr.on('data', (d) => { err += d; });
  const ended = new Promise((resolve) => perf.once('close', resolve));
  const window = await cpuWindow(pids, seconds);
  const code = await ended;
  if (code !== 0) throw new Error(`perf record failed (${code}): ${err}`);
  return window;
}

function breakdown(data) {
  const dso = reportRows(data, 'comm,dso', 0.2).map(([ms, comm, obj]) => ({ ms, comm, dso: obj }));
  const sym = reportRows(data, 'comm,dso,sym', 0.4).map(([ms, comm, obj, symbol]) => ({ ms, comm, dso: obj, sym: symbol }));
  return { dso, sym };
}

async function one(ctx, kind, index) {
  const dir = path.join(ctx.work, `profile-${kind}`);
  fs.mkdirSync(dir, { recursive: true });
  const c = kind === 'agent'
    ? new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: ctx.service, mount: '/agent',
      index: `profile-${index}`, tone: ctx.tone })
    : new Darkice({ work: ctx.work, icePort: ctx.icecast.port, mount: '/darkice', index: `profile-${index}`, tone: ctx.tone });
  try {
    await c.start(ctx.icecast);
    const pids = kind === 'agent' ? [c.pid, c.ffmpeg, c.feeder.pid] : [c.pid, c.feeder.pid];
    say(`profile: ${kind}, ${ctx.seconds} s under perf record`);
    const data = path.join(dir, 'perf.data');
    const w = await record(pids, ctx.seconds, data);
    const out = { contender: kind, wall: w.wall, cpu: w.processes.map((p) => p.cpu), ...breakdown(data) };
    const sampled = out.dso.reduce((a, r) => a + r.ms, 0);
    say(`  ${kind}: ${w.processes.map((p) => `${p.cpu.toFixed(3)} s`).join(' + ')} CPU by the clocks, ` +
      `${(sampled / 1000).toFixed(3)} s sampled`);
    return out;
  } finally {
    await c.stop();
  }
}

export async function profile(ctx) {
  if (spawnSync('perf', ['--version']).status !== 0) throw new Error('the profile needs perf (Debian linux-perf)');
  if (ctx.tone.mode !== 'fed') throw new Error('the profile compares the fed tone: run it with --tone fed');
  // One recording of each: the split by shared object holds still from run
  // to run far better than the totals do.
  return [{ agent: await one(ctx, 'agent', '0'), darkice: await one(ctx, 'darkice', '0') }];
}

// --- the table --------------------------------------------------------------

const f = (v, d = 0) => (Number.isFinite(v) ? v.toFixed(d) : '–');

// Shared objects grouped as the notes speak of them; the agent itself and
// the feeder each in one row, so that the rest compares encoder with encoder.
function group(comm, dso) {
  if (/^lumivane/.test(comm)) return 'the agent itself, all of it';
  if (comm === 'tone-feeder') return 'the feeder, all of it';
  if (/^libmp3lame/.test(dso)) return 'LAME (libmp3lame)';
  if (/^\[kernel/.test(dso)) return 'the kernel';
  if (/^libc\.so|^libm\.so|^libstdc\+\+/.test(dso)) return 'C and C++ runtime';
  if (/^ld-linux/.test(dso)) return 'the dynamic loader';
  if (/^libav|^libsw|^libpostproc/.test(dso)) return dso.replace(/\.so.*/, '');
  if (/^(ffmpeg|darkice)$/.test(dso)) return 'the encoder program itself';
  return 'other libraries';
}

function byGroup(rows, minutes) {
  const out = {};
  for (const r of rows) {
    const g = group(r.comm, r.dso);
    out[g] = (out[g] ?? 0) + r.ms / minutes;
  }
  return out;
}

export function profileSection(res) {
  const runs = res.profile;
  if (!runs?.length) return '';
  const minutes = (run) => run.wall / 60;
  const sides = ['agent', 'darkice'].map((k) => runs.map((r) => byGroup(r[k].dso, minutes(r[k]))));
  const mean = (list, g) => list.reduce((a, x) => a + (x[g] ?? 0), 0) / list.length;
  const groups = [...new Set(sides.flatMap((l) => l.flatMap(Object.keys)))]
    .sort((a, b) => mean(sides[0], b) + mean(sides[1], b) - mean(sides[0], a) - mean(sides[1], a));
  const rows = groups.map((g) => [g, f(mean(sides[0], g)), f(mean(sides[1], g)), f(mean(sides[0], g) - mean(sides[1], g))]);
  const totals = sides.map((l) => l.reduce((a, x) => a + Object.values(x).reduce((s, v) => s + v, 0), 0) / l.length);
  rows.push(['**all sampled**', f(totals[0]), f(totals[1]), f(totals[0] - totals[1])]);
  const head = ['CPU ms a minute in', 'agent + ffmpeg + feeder', 'darkice + feeder', 'difference'];
  const table = [`| ${head.join(' | ')} |`, `|${head.map((_, i) => (i ? '---:' : '---')).join('|')}|`,
    ...rows.map((r) => `| ${r.join(' | ')} |`)].join('\n');
  return `## Where the encode's time goes

\`perf record -e cpu-clock\`, one sample per millisecond of each process's CPU time, over
${res.seconds} s after the mount went live, with the fed tone; mean of ${runs.length} recording(s) of each.
Grouped by the shared object the sample fell in.

${table}`;
}
