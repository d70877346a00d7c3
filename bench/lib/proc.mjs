// What the kernel knows about a process: CPU time, peak memory, its children,
// and the CPU it spends over a window.
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';

const TICK = 100; // USER_HZ, the unit of utime and stime in /proc/<pid>/stat

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

export async function waitFor(check, timeoutMs, what, everyMs = 10) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(everyMs);
  }
}

function statFields(pid) {
  const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  // The command name may hold spaces and parentheses: split after the last ')'.
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// utime + stime in seconds, whole process, exited threads included.
export function cpuSeconds(pid) {
  const f = statFields(pid);
  return (Number(f[11]) + Number(f[12])) / TICK;
}

function statusField(pid, name) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) * 1024 : 0;
}

// Peak resident set size in bytes.
export function peakRss(pid) { return statusField(pid, 'VmHWM'); }

// Where the resident memory is: file-backed pages (program and shared
// libraries) against anonymous ones (heap, stacks).
export function rssParts(pid) {
  try {
    const t = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const get = (k) => Number((t.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]) * 1024;
    return { rss: get('Rss'), anonymous: get('Anonymous'), file: get('Rss') - get('Anonymous'), pss: get('Pss'),
      private: get('Private_Clean') + get('Private_Dirty'), threads: threadCount(pid) };
  } catch { return null; }
}

function threadCount(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/^Threads:\s+(\d+)/m);
  return m ? Number(m[1]) : 0;
}

export function alive(pid) {
  try { return statFields(pid)[0] !== 'Z'; } catch { return false; }
}

export function exeOf(pid) {
  try { return fs.readlinkSync(`/proc/${pid}/exe`); } catch { return ''; }
}

export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try { if (Number(statFields(name)[1]) === pid) out.push(Number(name)); } catch {}
  }
  return out;
}

// The CPU clock reader (bench/cpu_clock.cpp), set once by the driver.
let cpuClockBin = '';
export function useCpuClock(bin) { cpuClockBin = bin; }

// Precise CPU seconds of each process, NaN for one that is gone or when the
// reader is missing.
function cpuClocks(pids) {
  if (!cpuClockBin) return pids.map(() => NaN);
  const r = spawnSync(cpuClockBin, pids.map(String), { encoding: 'utf8' });
  const lines = r.status === 0 ? r.stdout.trim().split('\n') : [];
  return pids.map((_, i) => (lines[i] && lines[i] !== '-' ? Number(lines[i]) / 1e9 : NaN));
}

export function cpuMeterName() {
  return cpuClockBin ? 'the processes\' CPU clocks (clock_getcpuclockid, nanoseconds)' : '/proc/<pid>/stat ticks (10 ms)';
}

// CPU seconds each process spends during the next `seconds`: the process's
// own CPU clock, every thread included (the agent starts one per connection),
// its children not (so the agent and its ffmpeg are told apart). /proc's
// 10 ms ticks are kept as a cross-check and as the fallback.
export async function cpuWindow(pids, seconds) {
  const before = cpuClocks(pids);
  const ticksBefore = pids.map(cpuSeconds);
  const started = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const after = cpuClocks(pids);
  const ticksAfter = pids.map((pid) => (alive(pid) ? cpuSeconds(pid) : NaN));
  const processes = pids.map((pid, i) => {
    const ticks = ticksAfter[i] - ticksBefore[i];
    const clock = after[i] - before[i];
    return { pid, cpu: Number.isFinite(clock) ? clock : ticks, ticks, source: Number.isFinite(clock) ? 'clock' : 'ticks' };
  });
  return { wall, processes };
}

// Ends a process this benchmark started (or one its contender started) and
// waits until it is gone.
export async function end(pid, { graceMs = 3000 } = {}) {
  if (!pid || !alive(pid)) return;
  try { process.kill(pid, 'SIGTERM'); } catch { return; }
  const deadline = Date.now() + graceMs;
  while (alive(pid) && Date.now() < deadline) await sleep(20);
  if (alive(pid)) {
    try { process.kill(pid, 'SIGKILL'); } catch {}
    while (alive(pid)) await sleep(20);
  }
}

export function median(xs) {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (!v.length) return NaN;
  const m = v.length >> 1;
  return v.length % 2 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// Nearest-rank percentile.
export function percentile(xs, p) {
  const v = xs.filter(Number.isFinite).sort((a, b) => a - b);
  if (!v.length) return NaN;
  return v[Math.min(v.length - 1, Math.max(0, Math.ceil((p / 100) * v.length) - 1))];
}
