// Misbehaving peers for the local server, and what the agent process holds
// while they do their worst. Linux only: it reads /proc.
import fs from 'node:fs';
import net from 'node:net';
import { PORT } from './agent.mjs';

// Opens `count` connections to the agent, writes `head` (if any) on each and
// then nothing more. Resolves once all are connected; `closed` resolves once
// the agent has ended every one of them.
export async function openStalled(count, head = '') {
  const sockets = [];
  const closed = [];
  const connected = [];
  for (let i = 0; i < count; i++) {
    const s = net.connect({ host: '127.0.0.1', port: PORT });
    s.on('data', () => {});
    closed.push(new Promise((resolve) => s.once('close', resolve)));
    connected.push(new Promise((resolve) => {
      s.once('connect', () => { if (head) s.write(head); resolve(); });
      s.once('error', resolve);
    }));
    s.on('error', () => {});
    sockets.push(s);
  }
  await Promise.all(connected);
  return {
    sockets,
    closed: Promise.all(closed),
    destroy() { for (const s of sockets) s.destroy(); },
  };
}

// The agent's open descriptors, threads and resident memory in KiB.
export function usage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)[1]);
  return { fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS') };
}

// The process ids of `pid`'s children.
export function children(pid) {
  const ids = [];
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    const text = fs.readFileSync(`/proc/${pid}/task/${task}/children`, 'utf8').trim();
    if (text) ids.push(...text.split(/\s+/).map(Number));
  }
  return ids.sort((a, b) => a - b);
}
