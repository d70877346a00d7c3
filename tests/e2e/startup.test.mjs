// platforms: linux windows
// Start at sign-in and the browser as a user meets them: the first start
// registers the agent with the system and opens the control page in the
// default browser; the page's switch changes the registration, and a
// switch-off outlasts the next start.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  AGENT_BIN, EMULATOR, isWindowsBuild, freshConfig, startAgent, stopAgent, waitFor, portOpen,
  request,
} from './lib/agent.mjs';

const RUN_KEY = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
const VALUE = 'Lumivane Encoder';

// The system's record of start at sign-in, read with the system's own tools:
// reg in the Wine prefix, or the XDG autostart entry. null when there is none.
function registration(config) {
  if (isWindowsBuild) {
    const r = spawnSync(EMULATOR, ['reg', 'query', RUN_KEY, '/v', VALUE], { encoding: 'utf8' });
    return r.status === 0 ? r.stdout : null;
  }
  try {
    return fs.readFileSync(path.join(config.env.XDG_CONFIG_HOME, 'autostart', 'lumivane-encoder.desktop'), 'utf8');
  } catch {
    return null;
  }
}

function clearRegistration() {
  if (isWindowsBuild) spawnSync(EMULATOR, ['reg', 'delete', RUN_KEY, '/v', VALUE, '/f']);
}

// How the entry names the agent: Wine maps the Unix root to drive Z:.
const command = isWindowsBuild
  ? `"Z:${AGENT_BIN.replaceAll('/', '\\')}" --background`
  : `\nExec="${AGENT_BIN}" --background\n`;

// Wine's URL protocol handler canonicalises the address on its way to the
// Linux browser, as a Windows browser would on its own.
const PAGE = isWindowsBuild ? 'http://127.0.0.1:8767/' : 'http://127.0.0.1:8767';

// A stand-in for xdg-open, first on the Linux search path; under Wine the
// URL protocol handler ends up there too.
let browserDir;
let browserLog;
before(() => {
  browserDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-browser-'));
  browserLog = path.join(browserDir, 'opened');
  fs.writeFileSync(path.join(browserDir, 'xdg-open'), `#!/bin/sh\nprintf '%s\\n' "$*" >> '${browserLog}'\n`,
    { mode: 0o755 });
});
after(() => {
  clearRegistration();
  fs.rmSync(browserDir, { recursive: true, force: true });
});

const opened = () => (fs.existsSync(browserLog) ? fs.readFileSync(browserLog, 'utf8').split('\n').filter(Boolean) : []);

async function running(config) {
  const agent = startAgent([], config, { PATH: `${browserDir}:${process.env.PATH}` });
  // The port is claimed early; replies begin once start-up is complete.
  await waitFor(portOpen, 30000, 'the agent to listen');
  assert.equal((await request('GET', '/api/state')).status, 200);
  return agent;
}

async function startupShown() {
  const res = await request('GET', '/api/state');
  assert.equal(res.status, 200);
  return JSON.parse(res.body).startup;
}

async function switchStartup(on) {
  const res = await request('POST', '/api/startup', { body: JSON.stringify({ on }) });
  assert.equal(res.status, 200, res.body);
  assert.deepEqual(JSON.parse(res.body), { ok: true });
}

test('the first start registers start at sign-in, leaves its marker and opens the page', async () => {
  clearRegistration();
  fs.rmSync(browserLog, { force: true });
  const config = freshConfig();
  const agent = await running(config);
  try {
    const marker = path.join(config.appDir, 'startup-set');
    assert.equal(fs.readFileSync(marker, 'utf8'), '1');
    const entry = registration(config);
    assert.ok(entry && entry.includes(command), `entry: ${entry}`);
    assert.equal(await startupShown(), true);
    await waitFor(async () => opened().length > 0, 30000, 'the browser to be asked');
    assert.deepEqual(opened(), [PAGE]);
  } finally {
    await stopAgent(agent);
    config.cleanup();
  }
});

test('the page switch changes the registration, and a switch-off outlasts a restart', async () => {
  clearRegistration();
  const config = freshConfig();
  let agent = await running(config);
  try {
    await switchStartup(false);
    assert.equal(registration(config), null);
    assert.equal(await startupShown(), false);
    await switchStartup(false);

    await stopAgent(agent);
    agent = await running(config);
    assert.equal(registration(config), null, 'the next start leaves it off');
    assert.equal(await startupShown(), false);

    await switchStartup(true);
    const entry = registration(config);
    assert.ok(entry && entry.includes(command), `entry: ${entry}`);
    assert.equal(await startupShown(), true);
  } finally {
    await stopAgent(agent);
    config.cleanup();
  }
});
