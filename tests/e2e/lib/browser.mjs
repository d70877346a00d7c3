// Headless Chromium for the page suites: the distribution's own build, found
// on PATH, driven through playwright-core (which downloads no browser).
import fs from 'node:fs';
import path from 'node:path';
import { importBootstrapped } from './bootstrapped.mjs';

const { chromium } = await importBootstrapped('playwright-core');

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir || '.', name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch { /* not here */ }
    }
  }
  throw new Error('chromium is not on PATH (scripts/bootstrap installs it)');
}

// Each launch gets a fresh user-data folder from playwright. The switches keep
// Chromium from reaching out to the network on its own.
export function launchBrowser() {
  return chromium.launch({
    executablePath: findChromium(),
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
}
