// platforms: linux
// Titles from the playout automation as a hostile or careless one sends them:
// a flood while the service hangs, a now-playing file that is not a file, and
// titles in the old Windows code page.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshConfig, startServing, stopAgent, waitFor, request, readLog } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';

const NOTICE = '/api/encoder/now-playing';

async function withAgent(settings, run, extraEnv = {}) {
  const service = await startService();
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'),
    JSON.stringify({ serverUrl: service.url, ...settings }));
  const agent = await startServing([], config, extraEnv);
  try {
    await run({ agent, service, config });
  } finally {
    await stopAgent(agent);
    await service.stop();
    config.cleanup();
  }
}

// What /proc says about the agent: open descriptors, threads, resident KiB.
function usage(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return { fds: fs.readdirSync(`/proc/${pid}/fd`).length, threads: field('Threads'), rssKiB: field('VmRSS') };
}

const alive = (agent) => agent.exitCode === null && agent.signalCode === null;
const notices = async (service) => (await service.requests()).filter((r) => r.path === NOTICE);
const state = async () => JSON.parse((await request('GET', '/api/state')).body).status;

test('a flood of titles while the service never answers: bounded, and the newest thousand go out in order', async (t) => {
  await withAgent({}, async ({ agent, service, config }) => {
    await service.set('failure', { path: NOTICE, delayMs: 600000 });
    const total = 5000;
    let next = 0;
    const answers = [];
    // Fifty callers at a time: fast enough to outrun any slow service, few
    // enough that the test itself stays within its descriptors.
    await Promise.all(Array.from({ length: 50 }, async () => {
      while (next < total) {
        const i = next++;
        answers.push((await request('GET', `/np?artist=Flood&title=Title%20${i}`)).body);
      }
    }));
    assert.ok(alive(agent), `the agent exited: ${agent.output.slice(-2000)}`);
    assert.equal(answers.length, total);
    assert.ok(answers.every((a) => a === 'ok'));
    assert.equal((await request('GET', '/np?title=Still%20here')).body, 'ok');
    // Connection threads of the flood end as their callers hang up.
    let held;
    await waitFor(async () => { held = usage(agent.pid); return held.fds < 100 && held.threads < 64; },
      5000, 'descriptors and threads to settle').catch(() => {
      assert.fail(`open descriptors: ${held.fds}, threads: ${held.threads}`);
    });
    t.diagnostic(`after ${total} titles: ${held.fds} descriptors, ${held.threads} threads, ${held.rssKiB} KiB resident`);
    assert.equal((await state()).nowPlaying, 'Still here');

    await service.set('failure', { path: NOTICE });
    await waitFor(async () => (await notices(service)).some((r) => r.body.includes('"Still here"')),
      30000, 'the newest title to reach the service');
    // At most a thousand waited; the oldest were dropped and the log says how many.
    const sent = await notices(service);
    const distinct = [...new Set(sent.map((r) => r.body))];
    t.diagnostic(`notices the service received: ${sent.length}, ${distinct.length} distinct`);
    assert.ok(distinct.length >= 1000 && distinct.length <= 1002, `distinct notices: ${distinct.length}`);
    assert.ok(distinct.at(-1).includes('"Still here"'));
    assert.match(readLog(config), /\d+ notices to Lumivane were dropped, the oldest first/);
  });
});

test('with a slow service every title reaches it, in the order sent', async (t) => {
  await withAgent({}, async ({ service }) => {
    await service.set('failure', { path: NOTICE, delayMs: 1000 });
    const titles = ['Song1', 'Song2', 'Song3', 'Song4', 'Song5'];
    for (const title of titles) {
      assert.equal((await request('GET', `/np?artist=A&title=${title}`)).body, 'ok');
      await new Promise((r) => setTimeout(r, 100));
    }
    await waitFor(async () => (await notices(service)).length >= titles.length, 30000, 'every notice');
    const got = (await notices(service)).map((r) => JSON.parse(r.body).title);
    t.diagnostic(`titles delivered: ${got.length} of ${titles.length} sent: ${got.join(', ')}`);
    assert.deepEqual(got, titles);
  });
});

const notFiles = [
  { name: 'a device', file: () => '/dev/zero' },
  { name: 'a FIFO', file: (dir) => { const f = path.join(dir, 'np.fifo'); execFileSync('mkfifo', [f]); return f; } },
  { name: 'a /proc entry', file: () => '/proc/self/environ' },
  { name: 'a folder', file: (dir) => dir },
];

for (const c of notFiles) {
  test(`a now-playing file that is ${c.name} is refused with a clear error`, async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-np-'));
    const marker = 'LUMIVANE_SECRET_MARKER_7Q2';
    try {
      const file = c.file(dir);
      await withAgent({ metaSource: 'file', metaFile: file }, async ({ agent, service, config }) => {
        await waitFor(async () => (await state()).lastError.includes('is not a regular file'),
          20000, 'the status error');
        const s = await state();
        assert.equal(s.lastError, `the now-playing file ${file} is not a regular file`);
        assert.equal(s.nowPlaying, '');
        // The watcher is still free to serve a title from the automation.
        assert.equal((await request('GET', '/np?title=After')).body, 'ok');
        await waitFor(async () => (await notices(service)).length === 1, 20000, 'the /np title');
        assert.ok((await notices(service))[0].body.includes('"After"'));
        assert.ok(alive(agent));
        const held = usage(agent.pid);
        t.diagnostic(`${held.rssKiB} KiB resident, ${held.threads} threads`);
        assert.ok(held.rssKiB < 100 * 1024, `resident: ${held.rssKiB} KiB`);
        const everything = JSON.stringify(await service.requests()) + JSON.stringify(s) + readLog(config);
        assert.ok(!everything.includes(marker), 'the environment leaked');
      }, { [marker.toLowerCase()]: marker });
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
}

test('a title in the Windows code page reaches the service, the page and the log as UTF-8', async () => {
  await withAgent({}, async ({ service, config }) => {
    assert.equal((await request('GET', '/np?artist=Mot%F6rhead&title=Ace%20of%20Spades')).body, 'ok');
    await waitFor(async () => (await notices(service)).length === 1, 20000, 'the notice');
    assert.equal((await notices(service))[0].body,
      '{"artist":"Motörhead","kind":"song","title":"Ace of Spades"}');
    assert.equal((await state()).nowPlaying, 'Motörhead - Ace of Spades');
    assert.ok(readLog(config).includes('now playing: Motörhead - Ace of Spades (song)'));
  });
});
