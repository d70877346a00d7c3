// The agent's cost while the control page is open: the real page in headless
// Chromium, which polls /api/state (and /api/activity) every 2 s and keeps
// its level stream /api/events going, against a window of the same session
// with no page. Each share is the agent's CPU over its own ffmpeg's in the
// same window; ffmpeg's CPU from run to run shows how steady the yardstick is.
//
// The level events' own cost: the events the page received in its window are
// counted in the page; then a plain client holds /api/events alone for a
// window, and the same client holds bench/held-stream-ref's stream (the
// least a held-stream server can do per event) beside a window of it with no
// client. Each cost per event is the CPU a window with the events took over
// the window without them, divided by the events the client counted. The
// agent's wake-ups in each window are kept by thread too.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import { launchBrowser } from '../../tests/e2e/lib/browser.mjs';
import { AGENT_HOST, AGENT_PORT, Agent } from './contenders.mjs';
import { alive, cpuWindow, end, median, sleep, waitFor } from './proc.mjs';
import { frameNames, threadStacks } from './relay.mjs';

// What the page asks for, by path.
function countRequests(page) {
  const counts = {};
  page.on('request', (req) => {
    const p = new URL(req.url()).pathname;
    counts[p] = (counts[p] || 0) + 1;
  });
  return counts;
}

// The control page open and showing the live level, in its own browser.
export async function openPage() {
  const browser = await launchBrowser();
  try {
    const context = await browser.newContext();
    // Counts the level events the page's EventSource delivers.
    await context.addInitScript(() => {
      window.benchEvents = 0;
      const Native = window.EventSource;
      if (typeof Native !== 'function') return;
      window.EventSource = class extends Native {
        constructor(...args) { super(...args); this.addEventListener('message', () => { window.benchEvents++; }); }
      };
    });
    const page = await context.newPage();
    const counts = countRequests(page);
    await page.goto(`http://${AGENT_HOST}/`);
    // Paired and streaming: the events have begun to arrive.
    // /api/events is one held request: the events are counted in the page.
    await waitFor(async () => (await page.evaluate(() => window.benchEvents)) >= 3 &&
      (await page.evaluate(() => !document.getElementById('paired').hidden)), 20000, 'the page to show the live level');
    return { browser, page, counts };
  } catch (e) {
    await browser.close();
    throw e;
  }
}

function windowOf(w) {
  const [main, helper] = w.processes;
  return { wall: w.wall, main: { cpu: main.cpu, ticks: main.ticks }, helper: { cpu: helper.cpu, ticks: helper.ticks },
    share: main.cpu / helper.cpu, wakeups: main.wakeups.total,
    threads: main.wakeups.threads.filter((t) => t.total >= 0.5).map((t) => ({ tid: t.tid, perSecond: t.total })) };
}

// Each window's wake-ups by thread, the threads named by the agent's code
// they were blocked in (gdb, after the windows).
function threadsText(w, stacks) {
  return w.threads.map((t) => `${frameNames(stacks[t.tid]).join('/') || t.tid} ${t.perSecond.toFixed(1)}`).join(', ');
}

// A plain client holding a text/event-stream: counts the events that arrive.
function holdStream(port, host) {
  const held = { events: 0 };
  let rest = '';
  held.req = http.get({ host: '127.0.0.1', port, path: '/api/events', agent: false, headers: { Host: host } }, (res) => {
    res.setEncoding('utf8');
    res.on('data', (d) => {
      rest += d;
      let at;
      while ((at = rest.indexOf('\n\n')) >= 0) { held.events++; rest = rest.slice(at + 2); }
    });
  });
  held.req.on('error', () => {});
  held.stop = () => held.req.destroy();
  return held;
}

// CPU of `pid` over a window while `held` counts events.
async function eventWindow(pids, seconds, held) {
  const before = held?.events ?? 0;
  const w = await cpuWindow(pids, seconds);
  return { w, events: (held?.events ?? 0) - before };
}

// The reference server: idle, then with one client holding its stream.
async function referenceEvents(bin, seconds) {
  const ref = spawn(bin, [], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const port = await new Promise((resolve, reject) => {
      ref.stdout.once('data', (d) => resolve(Number(String(d).trim())));
      ref.once('exit', () => reject(new Error('held-stream-ref ended before it listened')));
    });
    const idle = await eventWindow([ref.pid], seconds, null);
    const held = holdStream(port, `127.0.0.1:${port}`);
    await waitFor(() => held.events > 0, 5000, "the reference's first event");
    const busy = await eventWindow([ref.pid], seconds, held);
    held.stop();
    const idleCpu = idle.w.processes[0].cpu;
    const busyCpu = busy.w.processes[0].cpu;
    return { idleCpu, heldCpu: busyCpu, events: busy.events, eventsPerSecond: busy.events / busy.w.wall,
      usPerEvent: (busyCpu - idleCpu * busy.w.wall / idle.w.wall) / busy.events * 1e6,
      wakeups: busy.w.processes[0].wakeups.total };
  } finally {
    await end(ref.pid);
  }
}

const perSecond = (after, before, wall) => Object.fromEntries(Object.keys(after)
  .map((k) => [k, ((after[k] || 0) - (before[k] || 0)) / wall]));

export async function pageOpen(ctx, say) {
  const runs = [];
  for (let r = 0; r < ctx.runs; r++) {
    say(`run ${r + 1}/${ctx.runs}: the page closed, then open, ${ctx.seconds} s each`);
    const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: ctx.service,
      mount: '/agent', index: `page-${r}`, tone: ctx.tone });
    let opened;
    try {
      await a.start(ctx.icecast);
      const pids = [a.pid, a.ffmpeg];
      const closed = windowOf(await cpuWindow(pids, ctx.seconds));
      opened = await openPage();
      const before = { ...opened.counts };
      const eventsBefore = await opened.page.evaluate(() => window.benchEvents);
      const open = windowOf(await cpuWindow(pids, ctx.seconds));
      open.requests = perSecond(opened.counts, before, open.wall);
      open.events = (await opened.page.evaluate(() => window.benchEvents)) - eventsBefore;
      // The page's whole cost (its polls too) per event it received.
      open.usPerEvent = (open.main.cpu - closed.main.cpu * open.wall / closed.wall) / open.events * 1e6;
      await opened.browser.close();
      opened = null;
      // The level stream alone, held by a plain client.
      const heldStream = holdStream(AGENT_PORT, AGENT_HOST);
      await waitFor(() => heldStream.events > 1, 5000, 'the first level events');
      const h = await eventWindow(pids, ctx.seconds, heldStream);
      heldStream.stop();
      const held = { ...windowOf(h.w), events: h.events };
      held.usPerEvent = (held.main.cpu - closed.main.cpu * held.wall / closed.wall) / held.events * 1e6;
      if (!alive(a.ffmpeg) || a.startCount() !== 1) throw new Error(`the agent's ffmpeg restarted during the run:\n${fs.readFileSync(a.log, 'utf8')}`);
      const stacks = threadStacks(a.pid);
      for (const w of [closed, open, held]) for (const t of w.threads) t.name = frameNames(stacks[t.tid]).join('/');
      const reference = await referenceEvents(ctx.heldRef, ctx.seconds);
      const rates = Object.entries(open.requests).map(([k, v]) => `${k} ${v.toFixed(2)}/s`).join(', ');
      say(`  page closed: agent ${closed.main.cpu.toFixed(3)} s, ffmpeg ${closed.helper.cpu.toFixed(3)} s (${(closed.share * 100).toFixed(2)} %), ` +
        `${closed.wakeups.toFixed(1)} wake-ups/s; open: agent ${open.main.cpu.toFixed(3)} s, ffmpeg ${open.helper.cpu.toFixed(3)} s ` +
        `(${(open.share * 100).toFixed(2)} %), ${open.wakeups.toFixed(1)} wake-ups/s, ${open.events} events, ` +
        `${open.usPerEvent.toFixed(0)} µs per event; ${rates}`);
      say(`  level stream alone: agent ${held.main.cpu.toFixed(3)} s (${(held.share * 100).toFixed(2)} %), ${held.events} events, ` +
        `${held.usPerEvent.toFixed(0)} µs per event, ${held.wakeups.toFixed(1)} wake-ups/s; reference server ` +
        `${reference.usPerEvent.toFixed(1)} µs per event over ${reference.events} events, ${reference.wakeups.toFixed(1)} wake-ups/s`);
      say(`  wake-ups/s by thread: closed ${threadsText(closed, stacks)}; open ${threadsText(open, stacks)}; ` +
        `level stream alone ${threadsText(held, stacks)}`);
      runs.push({ closed, open, held, reference });
    } finally {
      await opened?.browser.close();
      await a.stop();
    }
    await sleep(1000);
  }
  return runs;
}

// --- the table ---------------------------------------------------------------

export function pageOpenSection(runs, { table, f, pct, yes, seconds }) {
  const rows = ['closed', 'open'].map((k) => [k === 'open' ? 'open: polls every 2 s, level stream running' : 'closed',
    f(median(runs.map((r) => r[k].main.cpu)), 4), f(median(runs.map((r) => r[k].helper.cpu)), 3),
    pct(median(runs.map((r) => r[k].share)))]);
  const helpers = runs.flatMap((r) => [r.closed.helper.cpu, r.open.helper.cpu]);
  const lo = Math.min(...helpers);
  const hi = Math.max(...helpers);
  const rates = {};
  for (const r of runs) for (const [p, v] of Object.entries(r.open.requests || {})) (rates[p] ||= []).push(v);
  const asked = Object.entries(rates).filter(([, v]) => median(v) > 0).sort().map(([p, v]) => `\`${p}\` ${f(median(v), 2)}/s`).join(', ');
  const share = median(runs.map((r) => r.open.share));
  const perRun = runs.map((r, i) => [String(i + 1), f(r.closed.main.cpu, 4), f(r.closed.helper.cpu, 3), pct(r.closed.share),
    f(r.open.main.cpu, 4), f(r.open.helper.cpu, 3), pct(r.open.share)]);
  return `## The page open

The agent streaming (as in the streaming table) for ${seconds} s with no page, then ${seconds} s
more in the same session with the control page open in headless Chromium: the page itself,
polling and holding its level stream as it does for an operator. Each share is the agent's CPU
over its own ffmpeg's in the same window. Medians of ${runs.length} runs. The page asked for ${asked || '–'}.

${table(['page', 'CPU s: agent', 'its ffmpeg', "agent's share"], rows)}

ffmpeg's own CPU over the windows of all runs went from ${f(lo, 3)} s to ${f(hi, 3)} s
(${pct(hi / lo - 1, 0)} apart): the yardstick moves with the machine, which is why each share is
taken inside its window.

${table(['run', 'closed: agent', 'ffmpeg', 'share', 'open: agent', 'ffmpeg', 'share'], perRun)}

Target: the agent's share with the page open ≤ 1 % of its ffmpeg's: ${pct(share)}, ${yes(share <= 0.01)}.
${levelEvents(runs, { table, f })}`;
}

// The level events' cost, when the runs measured it.
function levelEvents(runs, { table, f }) {
  const with_ = runs.filter((r) => r.held && r.reference);
  if (!with_.length) return '';
  const m = (fn) => median(with_.map(fn));
  const rows = [
    ['the page open (its polls included), events counted in the page', f(m((r) => r.open.events / r.open.wall), 1),
      f(m((r) => r.open.usPerEvent), 0), f(m((r) => r.open.wakeups), 1)],
    ['a plain client holding `/api/events` alone', f(m((r) => r.held.events / r.held.wall), 1), f(m((r) => r.held.usPerEvent), 0),
      f(m((r) => r.held.wakeups), 1)],
    ['the reference held-stream server, the same client', f(m((r) => r.reference.eventsPerSecond), 1),
      f(m((r) => r.reference.usPerEvent), 1), f(m((r) => r.reference.wakeups), 1)],
  ];
  return `
The level events' cost: each window's CPU over the window without events (the agent with no
page; the reference server with no client), divided by the events the client counted;
\`bench/held-stream-ref\` writes an event the size of the agent's to each held reply every 100 ms
on one thread. Wake-ups are the whole process's (the agent's with no page: ${f(m((r) => r.closed.wakeups), 1)}/s).
Medians of ${with_.length} runs.

${table(['client', 'events/s', 'µs of CPU per event', 'wake-ups/s'], rows)}`;
}
