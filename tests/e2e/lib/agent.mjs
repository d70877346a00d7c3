// Runs the built agent as a user would: its own configuration folder, the
// real port 8767, and (for the Windows build) Wine.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import http from 'node:http';

export const AGENT_BIN = process.env.AGENT_BIN;
export const EMULATOR = process.env.AGENT_EMULATOR || '';
export const isWindowsBuild = EMULATOR !== '';
export const PORT = 8767;

// A copy of the agent in `dir` with the capture stand-in beside it as its
// ffmpeg and pactl, where the agent looks first. Returns the copy's path.
export function installAgent(dir, { bin = AGENT_BIN,
  standin = path.join(process.env.SOURCE_DIR, 'tests', 'support', 'capture-ffmpeg') } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  const copy = path.join(dir, path.basename(bin));
  fs.copyFileSync(bin, copy);
  fs.chmodSync(copy, 0o755);
  fs.copyFileSync(standin, path.join(dir, 'ffmpeg'));
  fs.chmodSync(path.join(dir, 'ffmpeg'), 0o755);
  fs.copyFileSync(path.join(process.env.SOURCE_DIR, 'tests', 'support', 'capture-pactl'), path.join(dir, 'pactl'));
  fs.chmodSync(path.join(dir, 'pactl'), 0o755);
  return copy;
}

// A fresh configuration folder. Wine fixes %AppData% inside its prefix, so the
// Windows build's folder lives there and is emptied instead.
export function freshConfig() {
  if (isWindowsBuild) {
    // The same default as cmake/wine-run.
    const prefix = process.env.WINEPREFIX || process.env.LUMIVANE_WINEPREFIX || path.join(os.homedir(), '.wine-lumivane');
    const appData = path.join(prefix, 'drive_c', 'users', os.userInfo().username, 'AppData', 'Roaming');
    const dir = path.join(appData, 'Lumivane Encoder');
    fs.rmSync(dir, { recursive: true, force: true });
    return { env: {}, appDir: dir, cleanup() { fs.rmSync(dir, { recursive: true, force: true }); if (this.browserDir) fs.rmSync(this.browserDir, { recursive: true, force: true }); } };
  }
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-e2e-'));
  return {
    env: { XDG_CONFIG_HOME: base },
    appDir: path.join(base, 'Lumivane Encoder'),
    cleanup() {
      fs.rmSync(base, { recursive: true, force: true });
      if (this.browserDir) fs.rmSync(this.browserDir, { recursive: true, force: true });
    },
  };
}

// A stand-in for the desktop's browser opener, first on PATH: it records the
// address it was asked to open (Wine's rundll32 hands URLs to xdg-open too).
function fakeBrowser(config) {
  if (!config.browserDir) {
    config.browserDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-browser-'));
    config.browserLog = path.join(config.browserDir, 'opened.log');
    const script = path.join(config.browserDir, 'xdg-open');
    fs.writeFileSync(script, `#!/bin/sh\necho "$1" >> '${config.browserLog}'\n`);
    fs.chmodSync(script, 0o755);
  }
  return config.browserDir;
}

export function browserOpened(config) {
  let urls;
  try { urls = fs.readFileSync(config.browserLog, 'utf8').split('\n').filter(Boolean); } catch { return []; }
  // Wine's URL handler adds a slash to a bare origin before it calls xdg-open.
  return isWindowsBuild ? urls.map((u) => u.replace(/^(http:\/\/[^/]+)\/$/, '$1')) : urls;
}

export function startAgent(args, config, extraEnv = {}, bin = AGENT_BIN) {
  const browserDir = fakeBrowser(config);
  const cmd = isWindowsBuild ? EMULATOR : bin;
  const argv = isWindowsBuild ? [bin, ...args] : args;
  const child = spawn(cmd, argv, {
    env: { ...process.env, ...config.env, PATH: `${browserDir}:${process.env.PATH}`, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  child.output = '';
  child.stdout.on('data', (d) => { child.output += d; });
  child.stderr.on('data', (d) => { child.output += d; });
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

export async function stopAgent(child) {
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  await child.exited;
  // A program the agent started may still hold its output (under Wine the
  // browser it opened, when that hangs): the suite reads no more of it, and
  // an open output would keep the suite's process from ending.
  child.stdout?.destroy();
  child.stderr?.destroy();
  // The port must be free before the next case starts.
  await waitFor(async () => !(await portOpen()), 10000, 'port 8767 to close');
}

export function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

export async function waitFor(check, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

export function portOpen() {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port: PORT });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

export function request(method, urlPath, { host = `127.0.0.1:${PORT}`, headers = {}, body, timeoutMs = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: PORT, method, path: urlPath,
      headers: { Host: host, ...headers }, agent: false }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    // A hung agent fails the test instead of stalling it.
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer to ${method} ${urlPath} in ${timeoutMs} ms`)));
    if (body !== undefined) req.write(body);
    req.end();
  });
}

export function readLog(config) {
  try { return fs.readFileSync(path.join(config.appDir, 'encoder.log'), 'utf8'); } catch { return ''; }
}

// Starts the agent and waits until it answers HTTP, which it does only once
// start-up (the sign-in registration included) is over. Fails at once when it
// exits instead, as it does when another agent holds port 8767.
export async function startServing(args, config, extraEnv = {}, bin = AGENT_BIN) {
  const agent = startAgent(args, config, extraEnv, bin);
  await waitFor(async () => {
    if (agent.exitCode !== null || agent.signalCode !== null)
      throw new Error(`the agent exited early (is another one holding port ${PORT}?): ${agent.output}`);
    try { await request('GET', '/api/state', { timeoutMs: 2000 }); return true; } catch { return false; }
  }, 60000, 'the agent to serve');
  return agent;
}
