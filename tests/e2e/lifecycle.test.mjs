// platforms: linux windows
// Start-up as a user meets it: the log, the single instance on port 8767, the
// update switch waiting for the old build, and the request guard on the wire.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import {
  freshConfig, startAgent, startServing, stopAgent, waitFor, portOpen, request, readLog, sleep, PORT, browserOpened,
} from './lib/agent.mjs';
import { AGENT_VERSION } from './lib/version.mjs';

const STAMP = /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /;
const startLines = (log) => log.split('\n').filter((l) => l.endsWith(`Lumivane Encoder ${AGENT_VERSION} starting`));

// The log and the one it was moved to once it passed its limit while running
// (the Windows build logs a second line at start, which can move a log that
// was just within the limit).
function bothLogs(config) {
  const older = path.join(config.appDir, 'encoder.log.1');
  return (fs.existsSync(older) ? fs.readFileSync(older, 'utf8') : '') + readLog(config);
}

async function running(config, args = []) {
  const agent = await startServing(args, config);
  assert.equal(startLines(bothLogs(config)).length > 0, true);
  return agent;
}

test('starts, logs its start line and answers on the loopback port', async () => {
  const config = freshConfig();
  const agent = await running(config);
  try {
    const log = readLog(config);
    assert.match(startLines(log)[0], STAMP);
    const res = await request('GET', '/nothing-here');
    assert.equal(res.status, 404);
    assert.equal(res.body, '404 page not found\n');
    const refused = await request('GET', '/', { host: 'evil.example:8767' });
    assert.equal(refused.status, 403);
    assert.equal(refused.body, 'forbidden\n');
    const crossSite = await request('POST', '/np', { headers: { Origin: 'https://evil.example' } });
    assert.equal(crossSite.status, 403);
  } finally {
    await stopAgent(agent);
    config.cleanup();
  }
});

test('a second start exits 0 at once, with and without --background, and writes no log line', async () => {
  const config = freshConfig();
  const settings = path.join(config.appDir, 'settings.json');
  const agent = await running(config);
  try {
    fs.writeFileSync(settings, '{"token":"kept", "odd":  true}');
    for (const args of [[], ['--background']]) {
      const second = startAgent(args, config);
      const { code } = await second.exited;
      assert.equal(code, 0, `second start ${JSON.stringify(args)}: ${second.output}`);
    }
    assert.equal(fs.readFileSync(settings, 'utf8'), '{"token":"kept", "odd":  true}');
    // The plain second start showed the running instance's page; the one
    // started at sign-in did not.
    await waitFor(async () => browserOpened(config).length >= 2, 10000, 'the browser');
    await sleep(300);
    assert.deepEqual(browserOpened(config), ['http://127.0.0.1:8767', 'http://127.0.0.1:8767']);
    assert.equal(startLines(readLog(config)).length, 1);
    assert.ok(await portOpen(), 'the first instance still serves');
  } finally {
    await stopAgent(agent);
    config.cleanup();
  }
});

test('the log is trimmed at start only when it is larger than 5 MiB, also by a second start', async () => {
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  const logPath = path.join(config.appDir, 'encoder.log');
  let agent;
  try {
    fs.writeFileSync(logPath, Buffer.alloc(5242880, 'x'));
    agent = await running(config);
    assert.ok(bothLogs(config).startsWith('x'.repeat(5242880)), 'a log of exactly 5 MiB is kept');
    await stopAgent(agent);
    fs.rmSync(path.join(config.appDir, 'encoder.log.1'), { force: true });

    fs.writeFileSync(logPath, Buffer.alloc(5242881, 'x'));
    agent = await running(config);
    assert.equal(startLines(readLog(config)).length, 1);
    assert.ok(fs.statSync(logPath).size < 1000, 'an oversized log is emptied');

    // While it runs, the log grows past the limit; a second start trims it.
    fs.appendFileSync(logPath, Buffer.alloc(5242881, 'y'));
    const second = startAgent([], config);
    assert.equal((await second.exited).code, 0);
    assert.equal(fs.statSync(logPath).size, 0);
  } finally {
    if (agent) await stopAgent(agent);
    config.cleanup();
  }
});

test('with the update switch the new build waits for the old one to let go of the port', async () => {
  const config = freshConfig();
  const holder = net.createServer();
  await new Promise((r) => holder.listen(PORT, '127.0.0.1', r));
  let agent;
  try {
    // Without the switch a held port means another instance: exit at once.
    const plain = startAgent([], config);
    assert.equal((await plain.exited).code, 0);
    assert.equal(startLines(readLog(config)).length, 0);

    agent = startAgent(['--background', '--after-update'], config);
    await sleep(2000);
    assert.equal(agent.exitCode, null, 'still waiting for the port');
    await new Promise((r) => holder.close(r));
    await waitFor(async () => startLines(readLog(config)).length === 1, 30000, 'the start line');
    await waitFor(async () => {
      try { await request('GET', '/api/state', { timeoutMs: 2000 }); return true; } catch { return false; }
    }, 60000, 'the agent to serve');
  } finally {
    if (holder.listening) holder.close();
    if (agent) await stopAgent(agent);
    config.cleanup();
  }
});

test('the page opens after start unless a paired agent started at sign-in', async () => {
  const cases = [
    { args: [], token: '', opens: true },
    { args: ['--background'], token: '', opens: true },
    { args: ['--background'], token: 'tok', opens: false },
    { args: ['--after-update', '--background'], token: 'tok', opens: true },
  ];
  for (const c of cases) {
    const config = freshConfig();
    fs.mkdirSync(config.appDir, { recursive: true });
    fs.writeFileSync(path.join(config.appDir, 'settings.json'),
      JSON.stringify({ token: c.token, serverUrl: 'http://127.0.0.1:9' }));
    const agent = await running(config, c.args);
    try {
      if (c.opens) {
        await waitFor(async () => browserOpened(config).length === 1, 10000, 'the browser');
        assert.deepEqual(browserOpened(config), ['http://127.0.0.1:8767']);
      } else {
        await sleep(1000);
        assert.deepEqual(browserOpened(config), [], JSON.stringify(c));
      }
    } finally {
      await stopAgent(agent);
      config.cleanup();
    }
  }
});

test('--help and --version answer and exit 0, an unknown switch exits 2, and none of them starts anything', async () => {
  const config = freshConfig();
  try {
    const cases = [
      { args: ['--help'], code: 0, says: /Usage: lumivane-encoder[\s\S]*--background[\s\S]*--version/ },
      { args: ['-h'], code: 0, says: /Usage: lumivane-encoder/ },
      { args: ['--version'], code: 0, says: new RegExp(`^Lumivane Encoder ${AGENT_VERSION.replace(/\./g, '\\.')}\r?\n$`) },
      { args: ['--background', '-V'], code: 0, says: /^Lumivane Encoder / },
      { args: ['--bogus'], code: 2, says: /^lumivane-encoder: unknown option --bogus \(see --help\)\r?\n$/ },
    ];
    for (const c of cases) {
      const run = startAgent(c.args, config);
      const { code } = await run.exited;
      assert.equal(code, c.code, `${c.args.join(' ')}: ${run.output}`);
      assert.match(run.output, c.says, c.args.join(' '));
    }
    // No log, no settings, no sign-in entry, no page: nothing ran.
    const left = fs.existsSync(config.appDir) ? fs.readdirSync(config.appDir) : [];
    assert.deepEqual(left, []);
    if (config.env.XDG_CONFIG_HOME)
      assert.equal(fs.existsSync(path.join(config.env.XDG_CONFIG_HOME, 'autostart')), false);
    assert.deepEqual(browserOpened(config), []);
    assert.equal(await portOpen(), false);
  } finally {
    config.cleanup();
  }
});
