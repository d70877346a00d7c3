// The agent's cost while the control page is open: the real page in headless
// Chromium, which polls /api/state (and /api/activity) every 2 s and keeps
// its level stream /api/events going, against a window of the same session
// with no page. Each share is the agent's CPU over its own ffmpeg's in the
// same window; ffmpeg's CPU from run to run shows how steady the yardstick is.
import fs from 'node:fs';
import { launchBrowser } from '../../tests/e2e/lib/browser.mjs';
import { AGENT_HOST, Agent } from './contenders.mjs';
import { alive, cpuWindow, median, sleep, waitFor } from './proc.mjs';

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
    const page = await context.newPage();
    const counts = countRequests(page);
    await page.goto(`http://${AGENT_HOST}/`);
    // Paired and streaming: the events have begun to arrive.
    await waitFor(async () => (counts['/api/events'] || 0) >= 3 &&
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
    share: main.cpu / helper.cpu };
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
      const open = windowOf(await cpuWindow(pids, ctx.seconds));
      open.requests = perSecond(opened.counts, before, open.wall);
      if (!alive(a.ffmpeg) || a.startCount() !== 1) throw new Error(`the agent's ffmpeg restarted during the run:\n${fs.readFileSync(a.log, 'utf8')}`);
      const rates = Object.entries(open.requests).map(([k, v]) => `${k} ${v.toFixed(2)}/s`).join(', ');
      say(`  page closed: agent ${closed.main.cpu.toFixed(3)} s, ffmpeg ${closed.helper.cpu.toFixed(3)} s (${(closed.share * 100).toFixed(2)} %); ` +
        `open: agent ${open.main.cpu.toFixed(3)} s, ffmpeg ${open.helper.cpu.toFixed(3)} s (${(open.share * 100).toFixed(2)} %); ${rates}`);
      runs.push({ closed, open });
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

Target: the agent's share with the page open ≤ 1 % of its ffmpeg's: ${pct(share)}, ${yes(share <= 0.01)}.`;
}
