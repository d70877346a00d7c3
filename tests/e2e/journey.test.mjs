// platforms: linux
// A new station's first hour, start to finish, in a real browser: pairing,
// going on the air, titles and ads, changing the input, the FM monitor, the
// faults a station meets, and disconnecting.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freshConfig, installAgent, startAgent, stopAgent, waitFor, request } from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { startIcecast } from './lib/icecast.mjs';
import { launchBrowser } from './lib/browser.mjs';
import { axeViolations, shoot } from './lib/audit.mjs';


function children(pid) {
  try { return execFileSync('pgrep', ['-P', String(pid)], { encoding: 'utf8' }).split('\n').filter(Boolean).map(Number); } catch { return []; }
}

test('a station pairs, goes on the air and rides out the usual faults', { timeout: 300000 }, async () => {
  let icecast = await startIcecast();
  const serviceArgs = ['--code', '123456', '--token', 'tok-journey', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '128', '--station', 'Journey FM'];
  let service = await startService(serviceArgs);
  const servicePort = new URL(service.url).port;

  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-journey-'));
  const bin = installAgent(dir);
  const starts = path.join(dir, 'starts.log');
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  const settingsFile = path.join(config.appDir, 'settings.json');
  fs.writeFileSync(settingsFile, JSON.stringify({ serverUrl: service.url }));
  const logText = () => { try { return fs.readFileSync(path.join(config.appDir, 'encoder.log'), 'utf8'); } catch { return ''; } };
  const startLines = () => { try { return fs.readFileSync(starts, 'utf8').split('\n').filter(Boolean); } catch { return []; } };
  let agent = startAgent([], config, { CAPTURE_STANDIN_LOG: starts }, bin);
  const browser = await launchBrowser();
  const page = await browser.newPage();
  const live = async () => (await icecast.mount('/live')) !== undefined;
  try {
    await waitFor(async () => { try { return (await request('GET', '/api/state')).status === 200; } catch { return false; } },
      20000, 'the agent');

    // Open the page and pair with the code the service showed.
    await page.goto('http://127.0.0.1:8767/');
    await page.fill('#code', '123456');
    await page.click('#pairForm button[type=submit]');
    await page.waitForSelector('#paired', { state: 'visible' });

    // Choose the studio input and save: on the air.
    await page.waitForSelector('#device option[value="Studio tone"]', { state: 'attached' });
    await page.selectOption('#device', 'Studio tone');
    await page.click('#settings button[type=submit]');
    await page.waitForFunction(() => document.getElementById('saved').textContent === 'Saved');
    await waitFor(live, 30000, 'the mount to go live');
    const listen = await fetch(`${icecast.url}/live`);
    const reader = listen.body.getReader();
    const { value } = await reader.read();
    assert.ok(value.length > 0, 'an MP3 client reads audio');
    await reader.cancel();
    await page.waitForFunction(() => document.getElementById('badge').textContent === 'On air', null, { timeout: 10000 });
    await page.waitForFunction(() => /^128 kbps · on air for \d+ s$/.test(document.getElementById('since').textContent));
    await page.waitForFunction(() => /Journey FM/.test(document.body.innerText) && /128/.test(document.body.innerText));
    await page.waitForFunction(() => /-2\d(\.\d)? dB/.test(document.getElementById('level').textContent), null, { timeout: 10000 });
    // The meter follows the level events, between the state polls.
    await page.waitForFunction(() => parseFloat(document.getElementById('bar').style.width) > 50, null, { timeout: 10000 });
    assert.deepEqual(await axeViolations(page), []);

    // Titles: non-ASCII on the mount and the page; an ad raises a break.
    await request('GET', '/np?artist=Sigur%20R%C3%B3s&title=Hopp%C3%ADpolla');
    await waitFor(async () => (await icecast.mount('/live'))?.title === 'Sigur Rós - Hoppípolla', 10000, 'the title on the mount');
    await page.waitForFunction(() => /Sigur Rós - Hoppípolla/.test(document.getElementById('nowPlaying').textContent), null, { timeout: 10000 });
    await request('GET', '/np?title=Commercial%20block%202');
    await waitFor(async () => (await service.requests()).some((r) => r.path === '/api/encoder/ad-break'), 10000, 'the ad break');
    // The page tells the ad from the song, and counts the break down.
    await page.waitForFunction(() => document.getElementById('nowPlaying').textContent === 'Ad: Commercial block 2', null, { timeout: 10000 });
    await page.waitForFunction(() => /^Ad break — [12]:\d\d left$/.test(document.getElementById('adBreak').textContent));
    // Newest first; going on the air is among the agent's events, before both
    // titles, and before it the settings saved, the pairing and the start.
    assert.deepEqual(await page.$$eval('#titles .kind', (ks) => ks.map((k) => k.textContent)),
      ['Ad', 'Song', 'Event', 'Event', 'Event', 'Event']);
    assert.deepEqual((await page.$$eval('#titles li', (ls) => ls.map((l) => l.lastChild.textContent))).slice(2)
      .map((t) => t.replace(/"[^"]*"/g, '"…"').replace(/\d+\.\d+\.\d+/, 'N')),
    ['On the air', 'Settings saved: device "…" -> "…"', 'Paired with Lumivane as "…"', 'Lumivane Encoder N started']);
    await page.setViewportSize({ width: 1000, height: 900 });
    await shoot(page, 'streaming');

    // Another input: the stream restarts on it.
    await page.selectOption('#device', 'Silent input');
    await page.click('#settings button[type=submit]');
    await waitFor(async () => startLines().some((l) => l.includes('-i standin.silent_input')) && await live(), 30000,
      'the stream on the silent input');
    // Dead air on the input: the status card counts the quiet at once.
    await page.waitForFunction(() => /^Quiet for \d+ s$/.test(document.getElementById('alarm').textContent), null, { timeout: 15000 });
    assert.equal(await page.$eval('#alarm', (e) => getComputedStyle(e).color), 'rgb(255, 210, 61)');
    await page.waitForFunction(() => document.getElementById('level').textContent === '-90 dB', null, { timeout: 10000 });

    // The FM monitor with a typing slip, then corrected.
    await page.selectOption('#fmSource', 'rtlsdr');
    await page.fill('#fmFreq', '99,3');
    await page.click('#settings button[type=submit]');
    await page.waitForFunction(() => document.getElementById('fmLine').textContent ===
      "FM monitor: enter the station's FM frequency, like 99.3", null, { timeout: 20000 });
    await page.fill('#fmFreq', '99.3');
    await page.click('#settings button[type=submit]');
    await waitFor(async () => logText().includes('FM monitor listening (rtlsdr)'), 30000, 'the FM monitor trying');
    await page.waitForFunction(() => document.getElementById('fmLine').textContent === '', null, { timeout: 20000 });

    // Icecast restarted under the stream: back on air by itself.
    await icecast.stop();
    icecast.cleanup();
    await page.waitForFunction(() => document.getElementById('badge').textContent !== 'On air', null, { timeout: 30000 });
    await page.waitForFunction(() => / \(at \d+:\d\d:\d\d [AP]M\)$/.test(document.getElementById('lastError').textContent),
      null, { timeout: 30000 });
    assert.equal(await page.$eval('#bar', (e) => e.style.width), '0%', 'an empty meter off the air');
    icecast = await startIcecast({ port: icecast.port });
    await waitFor(live, 90000, 'back on the air after the Icecast restart');
    await page.waitForFunction(() => document.getElementById('badge').textContent === 'On air', null, { timeout: 30000 });

    // The service away for a while: errors, no crash, then recovery.
    await service.stop();
    await waitFor(async () => /error: can't reach Lumivane \(/.test(logText()), 60000, 'the unreachable service in the log');
    assert.ok(await live(), 'the stream carries on without the service');
    service = await startService(['--port', servicePort, ...serviceArgs]);
    await waitFor(async () => (await service.requests()).some((r) => r.path === '/api/encoder/heartbeat'), 60000,
      'heartbeats again');

    // ffmpeg killed from outside: the supervisor starts a new session.
    const before = startLines().length;
    for (const pid of children(agent.pid)) process.kill(pid, 'SIGKILL');
    await waitFor(async () => startLines().length > before && await live(), 90000, 'a new session');

    // The agent ended and started again: the page says it lost it, then recovers.
    await stopAgent(agent);
    await page.waitForSelector('#offline', { state: 'visible', timeout: 20000 });
    assert.match(await page.textContent('#offline'),
      /^No answer from Lumivane Encoder on this computer since .+ It may be restarting; .*systemctl --user start lumivane-encoder/);
    await page.click('#settings button[type=submit]');
    await page.waitForFunction(() => document.getElementById('saveError').textContent !== '', null, { timeout: 10000 });
    agent = startAgent([], config, { CAPTURE_STANDIN_LOG: starts }, bin);
    await page.waitForSelector('#offline', { state: 'hidden', timeout: 30000 });
    await page.waitForFunction(() => document.getElementById('badge').textContent === 'On air', null, { timeout: 60000 });
    await page.click('summary');
    await page.waitForFunction(() => /streaming Silent input to /.test(document.getElementById('log').textContent));
    assert.ok(!(await page.textContent('#log')).includes('hackme'), 'no password in the log shown');

    // Disconnect: the stream stops, the token goes, every other setting stays.
    page.once('dialog', (d) => d.accept());
    await page.click('#disconnect');
    await page.waitForSelector('#pairForm', { state: 'visible' });
    await shoot(page, 'pairing');
    await waitFor(async () => !(await live()), 30000, 'the stream to stop');
    const saved = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
    assert.equal(saved.token, '');
    assert.equal(saved.serverUrl, service.url);
    assert.equal(saved.device, 'Silent input');
    assert.equal(saved.fmSource, 'rtlsdr');
    assert.equal(saved.fmFreq, '99.3');
    assert.ok(saved.name.length > 0, 'the computer name stays');
    assert.equal(JSON.parse((await request('GET', '/api/state')).body).paired, false);
    assert.ok(!logText().includes('hackme') && !logText().includes('tok-journey'), 'no secrets in the log');
  } finally {
    await browser.close();
    await stopAgent(agent);
    await service.stop();
    await icecast.stop();
    icecast.cleanup();
    config.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
