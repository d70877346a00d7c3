// What every page state is checked with: axe-core's rules, run inside the
// page, and a screenshot for reviewers to see each state. Screenshots go to
// the build folder; with LUMIVANE_SCREENSHOTS=docs they replace the ones in
// docs/screenshots/ that the README shows (a test run leaves the tree as it
// was otherwise).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { resolveBootstrapped } from './bootstrapped.mjs';

const AXE = fs.readFileSync(resolveBootstrapped('axe-core/axe.min.js'), 'utf8');
export const SHOTS = process.env.LUMIVANE_SCREENSHOTS === 'docs' || !process.env.BUILD_DIR
  ? fileURLToPath(new URL('../../../docs/screenshots/', import.meta.url))
  : path.join(process.env.BUILD_DIR, 'screenshots');

// The rules that fail, with the elements that break them. Evaluated through
// the browser's debugging channel, so the page's script policy does not apply.
// axe waits on the page's timers: on a page whose clock a test holds
// (page.fakeClock), the clock is stepped until the run is done.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(AXE);
  const run = page.evaluate(() => window.axe.run(document, { resultTypes: ['violations'] }));
  let done = false;
  run.then(() => { done = true; }, () => { done = true; });
  while (page.fakeClock && !done) await page.clock.runFor(20);
  const result = await run;
  return result.violations.map((v) => ({ rule: v.id, nodes: v.nodes.map((n) => n.target.join(' ')) }));
}

// Saves the whole page as <name>.png in SHOTS, with the meter's
// animation finished so the picture shows what the page settles on.
export async function shoot(page, name) {
  await page.evaluate(() => { for (const a of document.getAnimations()) a.finish(); });
  fs.mkdirSync(SHOTS, { recursive: true });
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`), fullPage: true, animations: 'disabled' });
}
