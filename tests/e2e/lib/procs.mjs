// The agent's child processes as Linux shows them in /proc.
import fs from 'node:fs';

function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    // The command name is in parentheses and may hold spaces.
    const close = text.lastIndexOf(')');
    const rest = text.slice(close + 2).split(' ');
    return { pid, comm: text.slice(text.indexOf('(') + 1, close), ppid: Number(rest[1]),
      ticks: Number(rest[11]) + Number(rest[12]) };
  } catch { return undefined; }
}

// Every living process below `pid`, with its command line.
export function descendants(pid) {
  const all = fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).map((d) => stat(Number(d))).filter(Boolean);
  const found = [];
  const parents = new Set([pid]);
  for (let grew = true; grew;) {
    grew = false;
    for (const p of all) {
      if (parents.has(p.ppid) && !parents.has(p.pid)) {
        parents.add(p.pid);
        let cmdline = '';
        try { cmdline = fs.readFileSync(`/proc/${p.pid}/cmdline`, 'utf8').split('\0').join(' '); } catch {}
        found.push({ ...p, cmdline });
        grew = true;
      }
    }
  }
  return found;
}

// The pid of the agent's running ffmpeg, or undefined.
export function ffmpegOf(pid) {
  return descendants(pid).find((p) => p.comm === 'ffmpeg')?.pid;
}

// CPU time (user + system) a process has used, in clock ticks.
export function cpuTicks(pid) { return stat(pid)?.ticks; }
