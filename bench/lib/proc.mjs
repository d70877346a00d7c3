// What the kernel knows about a process: CPU time, peak memory, its children,
// its threads' wake-ups, and the CPU it spends over a window. A process may
// end between any two reads (an ffmpeg the agent restarts, a session that
// stops): every read of /proc gives "unknown" (NaN, null, empty) for one that
// has gone instead of throwing, and the callers decide what a gone process
// means for their window.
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

// The file's text, or null when the process (or thread) has gone.
function procText(file) {
  try { return fs.readFileSync(file, 'utf8'); } catch (e) {
    if (['ENOENT', 'ESRCH', 'EACCES'].includes(e.code)) return null;
    throw e;
  }
}

function statFields(pid) {
  const text = procText(`/proc/${pid}/stat`);
  if (text === null) return null;
  // The command name may hold spaces and parentheses: split after the last ')'.
  return text.slice(text.lastIndexOf(')') + 2).split(' ');
}

// utime + stime in seconds, whole process, exited threads included.
export function cpuSeconds(pid) {
  const f = statFields(pid);
  return f ? (Number(f[11]) + Number(f[12])) / TICK : NaN;
}

function statusField(pid, name) {
  const m = (procText(`/proc/${pid}/status`) ?? '').match(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm'));
  return m ? Number(m[1]) * 1024 : NaN;
}

// Peak resident set size in bytes; NaN once the process has gone.
export function peakRss(pid) { return statusField(pid, 'VmHWM'); }

// Where the resident memory is: file-backed pages (program and shared
// libraries) against anonymous ones (heap, stacks).
export function rssParts(pid) {
  const t = procText(`/proc/${pid}/smaps_rollup`);
  if (t === null) return null;
  {
    const get = (k) => Number((t.match(new RegExp(`^${k}:\\s+(\\d+) kB`, 'm')) || [0, 0])[1]) * 1024;
    return { rss: get('Rss'), anonymous: get('Anonymous'), file: get('Rss') - get('Anonymous'), pss: get('Pss'),
      private: get('Private_Clean') + get('Private_Dirty'), threads: threadCount(pid) };
  }
}

function threadCount(pid) {
  const m = (procText(`/proc/${pid}/status`) ?? '').match(/^Threads:\s+(\d+)/m);
  return m ? Number(m[1]) : NaN;
}

export function alive(pid) {
  const f = statFields(pid);
  return f !== null && f[0] !== 'Z';
}

export function exeOf(pid) {
  try { return fs.readlinkSync(`/proc/${pid}/exe`); } catch { return ''; }
}

export function childrenOf(pid) {
  const out = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    if (Number(statFields(name)?.[1]) === pid) out.push(Number(name));
  }
  return out;
}

// The process's children, theirs, and so on.
export function descendantsOf(pid) {
  const out = [];
  for (let todo = childrenOf(pid); todo.length;) {
    const p = todo.shift();
    out.push(p);
    todo.push(...childrenOf(p));
  }
  return out;
}

// Each thread's name and context switches so far: tid -> { comm, voluntary,
// involuntary }. Every switch away is one wake-up to come (a thread that
// blocks is woken again; one that is preempted runs again). Threads that
// end between the listing and the read are left out.
export function threadSwitches(pid) {
  const out = new Map();
  let tids;
  try { tids = fs.readdirSync(`/proc/${pid}/task`); } catch { return out; }
  for (const tid of tids) {
    const status = procText(`/proc/${pid}/task/${tid}/status`);
    if (status === null) continue;
    const n = (k) => Number((status.match(new RegExp(`^${k}:\\s+(\\d+)`, 'm')) || [0, NaN])[1]);
    out.set(Number(tid), { comm: (procText(`/proc/${pid}/task/${tid}/comm`) ?? '?').trim(),
      voluntary: n('voluntary_ctxt_switches'), involuntary: n('nonvoluntary_ctxt_switches') });
  }
  return out;
}

// Wake-ups per second of each thread between two threadSwitches readings;
// a thread that started or ended in between counts from zero or to its end
// as far as seen. Sorted busiest first.
export function wakeups(before, after, wall) {
  const rows = [];
  for (const [tid, a] of after) {
    const b = before.get(tid) || { voluntary: 0, involuntary: 0 };
    rows.push({ tid, comm: a.comm, voluntary: (a.voluntary - b.voluntary) / wall,
      involuntary: (a.involuntary - b.involuntary) / wall, started: !before.has(tid) });
  }
  for (const [tid, b] of before) if (!after.has(tid)) rows.push({ tid, comm: b.comm, voluntary: NaN, involuntary: NaN, ended: true });
  for (const r of rows) r.total = r.voluntary + r.involuntary;
  rows.sort((x, y) => (y.total || 0) - (x.total || 0));
  const total = rows.filter((r) => Number.isFinite(r.total)).reduce((s, r) => s + r.total, 0);
  return { total, threads: rows };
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
// A process that is gone at either end of the window has NaN for its CPU and
// `gone` set. Each process's threads' wake-ups come along (see wakeups()).
export async function cpuWindow(pids, seconds) {
  const switchesBefore = pids.map(threadSwitches);
  const before = cpuClocks(pids);
  const ticksBefore = pids.map(cpuSeconds);
  const started = process.hrtime.bigint();
  await sleep(seconds * 1000);
  const wall = Number(process.hrtime.bigint() - started) / 1e9;
  const after = cpuClocks(pids);
  const ticksAfter = pids.map((pid) => (alive(pid) ? cpuSeconds(pid) : NaN));
  const switchesAfter = pids.map(threadSwitches);
  const processes = pids.map((pid, i) => {
    const ticks = ticksAfter[i] - ticksBefore[i];
    const clock = after[i] - before[i];
    const gone = !Number.isFinite(ticks);
    return { pid, cpu: gone ? NaN : Number.isFinite(clock) ? clock : ticks, ticks, gone,
      source: Number.isFinite(clock) ? 'clock' : 'ticks', wakeups: wakeups(switchesBefore[i], switchesAfter[i], wall) };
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
