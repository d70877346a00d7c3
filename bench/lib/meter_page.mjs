// From a level step at the input to the page's meter showing it. The tone
// feeder switches between the tone and silence on a signal and says when the
// first period of the new level went into the FIFO (CLOCK_MONOTONIC, the
// clock of process.hrtime); the control page, open in headless Chromium,
// reports every change of its meter's value to this process as it happens.
import fs from 'node:fs';
import { Agent } from './contenders.mjs';
import { openPage } from './page_open.mjs';
import { alive, cpuWindow, median, sleep, waitFor } from './proc.mjs';

export const METER_STEPS = 10; // in each direction

// The meter shows -23 dB for the tone and its floor, -60, for silence: a
// value past the middle in the new direction is the step arriving.
const TONE_SHOWN = -35;
const SILENCE_SHOWN = -55;

const hrNs = () => process.hrtime.bigint();

function feederSteps(feeder) {
  const steps = [];
  let rest = '';
  feeder.stdout.on('data', (d) => {
    rest += d;
    let nl;
    while ((nl = rest.indexOf('\n')) >= 0) {
      const m = rest.slice(0, nl).match(/^step (tone|silence) (\d+)$/);
      rest = rest.slice(nl + 1);
      if (m) steps.push({ to: m[1], at: BigInt(m[2]) });
    }
  });
  return steps;
}

async function watchMeter(page) {
  const shown = [];
  await page.exposeFunction('benchMeterShown', (value) => { shown.push({ value: Number(value), at: hrNs() }); });
  await page.evaluate(() => {
    const meter = document.querySelector('[role=meter]');
    new MutationObserver(() => window.benchMeterShown(meter.getAttribute('aria-valuenow')))
      .observe(meter, { attributes: true, attributeFilter: ['aria-valuenow'] });
  });
  return shown;
}

export async function meterToPage(ctx, say) {
  if (ctx.tone.mode !== 'fed') throw new Error('the meter-page part needs the fed tone (--tone fed)');
  const runs = [];
  for (let r = 0; r < ctx.runs; r++) {
    say(`run ${r + 1}/${ctx.runs}: level steps to the page's meter, ${METER_STEPS} each way`);
    const a = new Agent({ work: ctx.work, bin: ctx.agentBin, standin: ctx.standin, service: ctx.service,
      mount: '/agent', index: `meter-page-${r}`, tone: ctx.tone });
    let opened;
    try {
      await a.start(ctx.icecast);
      const steps = feederSteps(a.feeder);
      opened = await openPage();
      const shown = await watchMeter(opened.page);
      await waitFor(() => shown.some((s) => s.value >= TONE_SHOWN), 10000, 'the page to show the tone');
      // CPU while the steps run, over the usual window.
      const cpu = cpuWindow([a.pid, a.ffmpeg], ctx.seconds);
      let cpuDone = false;
      cpu.then(() => { cpuDone = true; });
      const delays = { silence: [], tone: [] };
      for (let i = 0; i < 2 * METER_STEPS || !cpuDone; i++) {
        const before = steps.length;
        process.kill(a.feeder.pid, 'SIGUSR1');
        const step = await waitFor(() => steps[before], 5000, "the feeder's step");
        const seen = (s) => s.at >= step.at && (step.to === 'tone' ? s.value >= TONE_SHOWN : s.value <= SILENCE_SHOWN);
        const hit = await waitFor(() => shown.find(seen), 15000, `the page to show the ${step.to}`);
        delays[step.to].push(Number(hit.at - step.at) / 1e6);
        // Land the next step at another point of the meter's report window.
        await sleep(300 + Math.random() * 1200);
      }
      const [main, helper] = (await cpu).processes;
      if (!alive(a.ffmpeg) || a.startCount() !== 1) throw new Error(`the agent's ffmpeg restarted during the run:\n${fs.readFileSync(a.log, 'utf8')}`);
      const run = { delays, main: { cpu: main.cpu }, helper: { cpu: helper.cpu }, share: main.cpu / helper.cpu };
      say(`  tone → silence: median ${median(delays.silence).toFixed(0)} ms, worst ${Math.max(...delays.silence).toFixed(0)} ms; ` +
        `silence → tone: median ${median(delays.tone).toFixed(0)} ms, worst ${Math.max(...delays.tone).toFixed(0)} ms; ` +
        `agent ${main.cpu.toFixed(3)} s, ffmpeg ${helper.cpu.toFixed(3)} s (${(run.share * 100).toFixed(2)} %)`);
      runs.push(run);
    } finally {
      await opened?.browser.close();
      await a.stop();
    }
    await sleep(1000);
  }
  return runs;
}

// --- the table ---------------------------------------------------------------

const dB = (v) => `${String(v).replace('-', '−')} dB`;

export function meterPageSection(runs, { table, ms, pct, f, yes, seconds }) {
  const all = (to) => runs.flatMap((r) => r.delays[to]);
  const row = (label, to) => [label, ms(median(all(to))), ms(Math.max(...all(to))), String(all(to).length)];
  const both = [...all('silence'), ...all('tone')];
  const worstMedian = Math.max(median(all('silence')), median(all('tone')));
  return `## The meter to the page

A level step at the input, the tone feeder switching from the tone to silence or back, until the
control page's meter shows it: the page open in headless Chromium, its meter's value reported
to the benchmark as it changes (a \`MutationObserver\` on \`aria-valuenow\`); the step's time is
the moment the feeder wrote the first period of the new level into the FIFO. A step counts as
shown when the meter passes ${dB(TONE_SHOWN)} (to the tone, shown at about −23 dB) or ${dB(SILENCE_SHOWN)} (to
silence, shown at the meter's floor, −60). Between steps 0.3–1.5 s pass at random, so that steps
fall at every point of the meter's report window. All steps of ${runs.length} runs.

${table(['step', 'median', 'worst', 'steps'], [row('tone → silence', 'silence'), row('silence → tone', 'tone')])}

The agent's CPU over ${seconds} s while the steps ran and the page was open, against its ffmpeg's:
${f(median(runs.map((r) => r.main.cpu)), 4)} s against ${f(median(runs.map((r) => r.helper.cpu)), 3)} s,
${pct(median(runs.map((r) => r.share)))}.

Target: median ≤ 150 ms: ${ms(worstMedian)} in the slower direction, ${yes(worstMedian <= 150)}
(worst of all ${both.length} steps ${ms(Math.max(...both))}).`;
}
