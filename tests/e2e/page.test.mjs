// platforms: linux
// The control page in headless Chromium: against an in-memory stand-in of the
// local API for the page's own behaviour, and against the built agent for the
// whole pairing-and-settings path. The page's timers run on playwright's fake
// clock, so a "poll" is a clock step, never a wait.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { launchBrowser } from './lib/browser.mjs';
import { startStub } from './lib/stub-agent.mjs';
import {
  AGENT_BIN, PORT, freshConfig, startAgent, stopAgent, waitFor, portOpen, request, sleep,
} from './lib/agent.mjs';
import { startService } from './lib/service.mjs';
import { AGENT_VERSION } from './lib/version.mjs';
import { axeViolations, shoot } from './lib/audit.mjs';

let browser;
let stub;
let contexts = [];
let pages = [];

before(async () => {
  browser = await launchBrowser();
  stub = await startStub();
});
after(async () => {
  await browser?.close();
  await stub?.close();
});
beforeEach(() => stub.reset());
afterEach(async () => {
  const errors = pages.flatMap((p) => p.errors);
  await Promise.all(contexts.map((c) => c.close()));
  contexts = [];
  pages = [];
  assert.deepEqual(errors, [], 'no script errors on the page');
});

const until = (check, what) => waitFor(check, 5000, what);

// A paired agent's state, with status and top-level members overridden.
function paired(top = {}, status = {}) {
  const s = stub.state;
  Object.assign(s, { paired: true, device: 'Studio tone' }, top);
  Object.assign(s.status, status);
  return s;
}

// Opens the page on a fresh profile and waits for the first state reply to be
// shown. Dialogs are recorded and answered with page.answer.
async function open({ url = stub.url, clock = true, wait = true, contextOptions = {} } = {}) {
  const context = await browser.newContext({
    locale: 'en-US', timezoneId: 'Europe/Berlin', permissions: ['clipboard-read', 'clipboard-write'], ...contextOptions,
  });
  contexts.push(context);
  const page = await context.newPage();
  pages.push(page);
  page.errors = [];
  page.dialogs = [];
  page.answer = true;
  page.on('pageerror', (e) => page.errors.push(e.message));
  page.on('dialog', (d) => {
    page.dialogs.push({ type: d.type(), message: d.message() });
    return page.answer ? d.accept() : d.dismiss();
  });
  page.fakeClock = clock;
  if (clock) {
    // Paused: the page's timers move only when a test steps the clock.
    const start = new Date('2024-05-01T10:00:00Z');
    await page.clock.install({ time: start });
    await page.clock.pauseAt(new Date(start.getTime() + 1000));
  }
  await page.goto(url);
  if (wait) await shown(page);
  return page;
}

const textOf = (page, sel) => page.$eval(sel, (e) => e.textContent);
const visible = (page, sel) => page.isVisible(sel);
const valueOf = (page, sel) => page.$eval(sel, (e) => e.value);
const options = (page, sel) => page.$$eval(`${sel} option`, (os) => os.map((o) => [o.value, o.text]));

// The version text is the first thing a state reply sets, and the rest of
// that reply is applied in the same turn: a changed version means the whole
// reply is on the page.
let generation = 0;
async function shown(page) {
  await until(async () => (await textOf(page, '#version')) === stub.state.version, 'the state on the page');
}
async function poll(page) {
  stub.state.version = `1.0.${100 + ++generation}`;
  await page.clock.runFor(2000);
  await shown(page);
}
// `ms` of the page's time, a poll at a time: each poll's reply is shown
// before the clock moves on. One long jump would fire the requests' own
// time-outs while their replies are still on the way, and a page that
// thinks it lost the agent shows nothing of what it said.
async function pollFor(page, ms) {
  for (let t = 0; t < ms; t += 2000) await poll(page);
}

// A round trip through the page's own event loop: replies that arrived before
// it have been handled when it returns.
const settle = (page) => page.evaluate(() => fetch('/settle').then((r) => r.text()));

async function devicesLoaded(page) {
  await until(async () => (await options(page, '#device'))[0]?.[1] !== 'Loading…', 'the input list');
}

function held() {
  let release;
  const gate = new Promise((r) => { release = r; });
  return { gate, release };
}

test('shows the header alone until the agent answers, then the pairing card', async () => {
  const { gate, release } = held();
  stub.hooks.set('GET /api/state', async () => { await gate; return false; });
  const page = await open({ wait: false });
  await until(async () => stub.sent('GET /api/state').length === 1, 'the first poll');
  assert.equal(await page.title(), 'Lumivane Encoder');
  assert.equal((await textOf(page, 'header')).trim(), 'Lumivane Encoder');
  assert.equal(await visible(page, '#pairing'), false);
  assert.equal(await visible(page, '#paired'), false);
  release();
  await shown(page);
  assert.equal(await textOf(page, '#version'), AGENT_VERSION);
  assert.equal(await visible(page, '#pairing'), true);
  assert.equal(await visible(page, '#paired'), false);
  assert.equal(await textOf(page, '#pairing h2'), 'Connect this computer to your station');
  assert.equal(await textOf(page, '#pairing p'),
    'In Lumivane, open Stream and click Get a pairing code. Type the 6 digits here.');
  assert.deepEqual(await page.$$eval('#pairing p b', (bs) => bs.map((b) => b.textContent)),
    ['Stream', 'Get a pairing code']);
  const get = stub.sent('GET /api/state')[0];
  assert.equal(get.headers['content-type'], undefined, 'a GET carries no body header');
});

test('pairing: a refused code shows the reason and keeps the fields; a good one shows the paired view', async () => {
  stub.state.device = 'Studio tone';
  const page = await open();
  await page.fill('#code', '654321');
  await page.fill('#name', 'Studio B');
  await page.click('button:has-text("Connect")');
  await until(async () => (await textOf(page, '#pairError')) !== '', 'the error line');
  assert.equal(await textOf(page, '#pairError'), 'That pairing code is not valid');
  assert.equal(await valueOf(page, '#code'), '654321');
  assert.equal(await valueOf(page, '#name'), 'Studio B');
  const sent = stub.sent('POST /api/pair');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].body, '{"code":"654321","name":"Studio B"}');
  assert.equal(sent[0].headers['content-type'], 'application/json');

  const polls = stub.sent('GET /api/state').length;
  await page.fill('#code', '123456');
  await page.click('button:has-text("Connect")');
  await until(() => visible(page, '#paired'), 'the paired view');
  assert.equal(await visible(page, '#pairing'), false);
  assert.equal(await textOf(page, '#pairError'), '');
  assert.equal(stub.sent('GET /api/state').length, polls + 1, 'the state is asked for at once');
  await devicesLoaded(page);
  assert.equal(await valueOf(page, '#adWords'), 'ad, advert', 'the form is filled');
  assert.equal(await valueOf(page, '#device'), 'Studio tone');
});

test('a failed request shows the reply\'s error text, or a fallback, or the browser\'s message', async (t) => {
  const cases = [
    ['an error text', 400, 'application/json', '{"error":"can\'t reach Lumivane (timed out)"}', "can't reach Lumivane (timed out)"],
    ['an empty error text', 400, 'application/json', '{"error":""}', 'Something went wrong'],
    ['no error member', 400, 'application/json', '{}', 'Something went wrong'],
    ['a body that is not JSON', 502, 'text/html', '<h1>Bad gateway</h1>', 'Something went wrong'],
    ['markup in the error', 400, 'application/json', '{"error":"\\u003cb\\u003enope\\u003c/b\\u003e"}', '<b>nope</b>'],
    ['no reply at all', 0, '', '', 'Failed to fetch'],
  ];
  for (const [name, status, type, body, shownText] of cases) {
    await t.test(name, async () => {
      stub.hooks.set('POST /api/pair', (req, res) => {
        if (status === 0) res.socket.destroy();
        else { res.writeHead(status, { 'Content-Type': type }); res.end(body); }
        return true;
      });
      const page = await open();
      await page.fill('#code', '123456');
      await page.click('button:has-text("Connect")');
      await until(async () => (await textOf(page, '#pairError')) !== '', 'the error line');
      assert.equal(await textOf(page, '#pairError'), shownText);
      assert.equal(await page.$eval('#pairError', (e) => e.childElementCount), 0);
      assert.equal(await visible(page, '#pairing'), true);
    });
  }
});

test('a pairing waits longer than the agent gives the service, and says while it is still under way', async () => {
  const { gate, release } = held();
  stub.hooks.set('POST /api/pair', async () => { await gate; return false; });
  const page = await open();
  await page.fill('#code', '123456');
  await page.click('button:has-text("Connect")');
  await until(async () => stub.sent('POST /api/pair').length === 1, 'the pairing request');
  assert.equal(await textOf(page, '#pairNote'), '');
  await page.clock.runFor(3000);
  assert.equal(await textOf(page, '#pairNote'), 'Still connecting to Lumivane…');
  assert.equal(await page.$eval('#pairNote', (e) => e.getAttribute('role')), 'status');
  // The agent allows the service 20 s: a page that gave up before would
  // call a pairing that goes through a failure.
  await page.clock.runFor(18000);
  await settle(page);
  assert.equal(await textOf(page, '#pairError'), '', 'not given up at 21 s');
  assert.equal(await page.$eval('#pairing button', (b) => b.disabled), true);
  assert.deepEqual(await axeViolations(page), []);
  release();
  await until(() => visible(page, '#paired'), 'the paired view');
  assert.equal(await textOf(page, '#pairNote'), '');

  // One that never answers fails after the agent's limit and a margin.
  stub.hooks.set('POST /api/pair', async () => new Promise(() => {}));
  stub.state.paired = false;
  await poll(page);
  await page.fill('#code', '123456');
  await page.click('button:has-text("Connect")');
  await until(async () => stub.sent('POST /api/pair').length === 2, 'the second pairing request');
  await page.clock.runFor(24000);
  await settle(page);
  assert.equal(await textOf(page, '#pairError'), '');
  await page.clock.runFor(1000);
  await until(async () => (await textOf(page, '#pairError')) !== '', 'the time-out');
  assert.equal(await textOf(page, '#pairError'), 'Lumivane Encoder did not answer');
  assert.equal(await textOf(page, '#pairNote'), '');
});

test('the pairing code is required, six digits, focused at load; the name may be empty', async () => {
  const page = await open();
  const attrs = await page.$eval('#code', (e) => ({
    required: e.required, maxLength: e.maxLength, inputMode: e.inputMode, autocomplete: e.autocomplete,
  }));
  assert.deepEqual(attrs, { required: true, maxLength: 6, inputMode: 'numeric', autocomplete: 'one-time-code' });
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code', 'focused at load');
  assert.equal(await page.getAttribute('#name', 'placeholder'), 'Studio PC');
  assert.equal(await page.$eval('#name', (e) => e.required), false);

  await page.click('button:has-text("Connect")');
  assert.equal(await page.$eval('#code', (e) => e.validity.valueMissing), true);
  await page.click('#code');
  await page.keyboard.type('1234567');
  assert.equal(await valueOf(page, '#code'), '123456');
  // Pasted the way codes travel in mail and chat: every digit kept, nothing else.
  for (const [pasted, want] of [['123 456', '123456'], ['123-456', '123456'], [' 12 34 56 \n', '123456'], ['code: 98-76-54-3', '987654']]) {
    await page.fill('#code', '');
    await page.focus('#code');
    await page.evaluate((t) => navigator.clipboard.writeText(t), pasted);
    await page.keyboard.press('Control+V');
    assert.equal(await valueOf(page, '#code'), want, JSON.stringify(pasted));
  }
  await page.fill('#code', '');
  await page.keyboard.type('12a-3 4.56');
  assert.equal(await valueOf(page, '#code'), '123456', 'typed separators are dropped');
  await page.click('button:has-text("Connect")');
  await until(() => visible(page, '#paired'), 'the paired view');
  const sent = stub.sent('POST /api/pair');
  assert.equal(sent.length, 1, 'the empty code was never sent');
  assert.equal(sent[0].body, '{"code":"123456","name":""}');
});

test('the settings form is filled from the agent and sends all ten members, typed and in order', async () => {
  paired({
    device: 'Silent input', metaSource: 'http', metaFile: 'C:\\SAM\\np.txt', metaFormat: 'title - artist',
    adWords: 'promo', adSeconds: 90, silenceDb: -45, fmSource: 'none', fmDevice: 'Studio tone', fmFreq: '101.7',
  });
  const page = await open();
  await devicesLoaded(page);
  const filled = {};
  for (const k of ['device', 'metaSource', 'metaFile', 'metaFormat', 'adWords', 'adSeconds', 'silenceDb', 'fmSource', 'fmDevice', 'fmFreq']) {
    filled[k] = await valueOf(page, `#${k}`);
  }
  assert.deepEqual(filled, {
    device: 'Silent input', metaSource: 'http', metaFile: 'C:\\SAM\\np.txt', metaFormat: 'title - artist',
    adWords: 'promo', adSeconds: '90', silenceDb: '-45', fmSource: 'none', fmDevice: 'Studio tone', fmFreq: '101.7',
  });
  // The file field and the FM fields are hidden, and still sent.
  assert.equal(await visible(page, '#metaFile'), false);
  assert.equal(await visible(page, '#fmFreq'), false);

  await page.selectOption('#device', 'Studio tone');
  await page.fill('#adSeconds', '300');
  await page.fill('#adWords', 'spot, "sponsor"');
  await page.click('button:has-text("Save")');
  await until(async () => (await textOf(page, '#saved')) === 'Saved', 'the Saved note');
  const sent = stub.sent('POST /api/settings');
  assert.equal(sent.length, 1);
  assert.equal(sent[0].headers['content-type'], 'application/json');
  assert.equal(sent[0].body, JSON.stringify({
    device: 'Studio tone', metaSource: 'http', metaFile: 'C:\\SAM\\np.txt', metaFormat: 'title - artist',
    adWords: 'spot, "sponsor"', adSeconds: 300, silenceDb: -45,
    fmSource: 'none', fmDevice: 'Studio tone', fmFreq: '101.7',
  }));

  await page.clock.runFor(1900);
  assert.equal(await textOf(page, '#saved'), 'Saved');
  await page.clock.runFor(100);
  assert.equal(await textOf(page, '#saved'), '');
});

test('number fields: out of range or fractional stops the save; empty is sent as 0', async () => {
  paired();
  const page = await open();
  await devicesLoaded(page);
  assert.deepEqual(await page.$eval('#adSeconds', (e) => [e.type, e.min, e.max, e.step]), ['number', '15', '600', '1']);
  assert.deepEqual(await page.$eval('#silenceDb', (e) => [e.type, e.min, e.max, e.step]), ['number', '-80', '-20', '1']);
  const refused = [['#adSeconds', '10'], ['#adSeconds', '700'], ['#adSeconds', '30.5'],
    ['#silenceDb', '-10'], ['#silenceDb', '-81']];
  for (const [field, value] of refused) {
    await page.fill(field, value);
    await page.click('button:has-text("Save")');
    assert.equal(await page.$eval('#settings', (f) => f.checkValidity()), false, `${field} ${value}`);
    await page.fill('#adSeconds', '120');
    await page.fill('#silenceDb', '-50');
  }
  await page.fill('#adSeconds', '');
  await page.fill('#silenceDb', '-20');
  await page.click('button:has-text("Save")');
  await until(async () => stub.sent('POST /api/settings').length > 0, 'the save');
  await settle(page);
  const sent = stub.sent('POST /api/settings');
  assert.equal(sent.length, 1, 'only the valid form was sent');
  const body = JSON.parse(sent[0].body);
  assert.equal(body.adSeconds, 0);
  assert.equal(body.silenceDb, -20);
});

test('recording: the form takes its settings from the activity reply and sends them; the status card says where, how much and how long, or why not', async () => {
  paired({}, { streaming: true, levelDb: -20, station: 'Demo FM', bitrate: 128 });
  const path = '/home/studio/Music/Lumivane Encoder';
  stub.activity.recording = { on: true, folder: '', path, days: 42, active: true, bytes: 3_200_000_000,
    heldHours: 41 * 24 + 5, paused: '', error: '' };
  const page = await open();
  await devicesLoaded(page);
  await until(async () => (await textOf(page, '#recordLine')) === `Recording to ${path} · 3.2 GB, 41 days`, 'the recording line');
  assert.equal(await page.$eval('#recordLine', (e) => e.closest('section').id), 'statusCard');
  assert.equal(await page.$eval('#record', (e) => e.checked), true);
  assert.equal(await valueOf(page, '#recordDays'), '42');
  assert.equal(await valueOf(page, '#recordFolder'), '');
  assert.equal(await page.$eval('#recordFolder', (e) => e.placeholder), path, 'the default folder shows as the hint');
  assert.deepEqual(await page.$eval('#recordDays', (e) => [e.type, e.min, e.max, e.step]), ['number', '1', '3650', '1']);
  assert.deepEqual(await axeViolations(page), []);
  const cases = [
    { change: { heldHours: 5 }, line: `Recording to ${path} · 3.2 GB, 5 hours`, why: 'less than a day' },
    { change: { heldHours: 30, bytes: 999 }, line: `Recording to ${path} · 999 B, 1 day`, why: 'one day' },
    { change: { paused: 'the disk is almost full (0.8 GB free)' },
      line: 'Recording paused: the disk is almost full (0.8 GB free)', why: 'a low disk' },
    { change: { paused: '', error: "can't write in /x (Permission denied)" },
      line: "Not recording: can't write in /x (Permission denied)", why: 'a folder it cannot write' },
    { change: { error: '', active: false }, line: `Recording to ${path} starts with the stream`, why: 'no stream yet' },
    { change: { on: false }, line: '', why: 'switched off' },
  ];
  for (const c of cases) {
    Object.assign(stub.activity.recording, c.change);
    await poll(page);
    assert.equal(await textOf(page, '#recordLine'), c.line, c.why);
  }
  for (const value of ['0', '3651', '2.5']) {
    await page.fill('#recordDays', value);
    await page.click('button:has-text("Save")');
    assert.equal(await page.$eval('#settings', (f) => f.checkValidity()), false, `days ${value}`);
  }
  await page.check('#record');
  await page.fill('#recordDays', '90');
  await page.fill('#recordFolder', ' D:\\Logger ');
  await page.click('button:has-text("Save")');
  await until(async () => stub.sent('POST /api/settings').length > 0, 'the save');
  const body = JSON.parse(stub.sent('POST /api/settings')[0].body);
  assert.deepEqual([body.record, body.recordFolder, body.recordDays], [true, 'D:\\Logger', 90]);
  assert.equal(body.device, 'Studio tone', 'the other members go as before');
});

test('a refused save shows no Saved note', async () => {
  paired();
  stub.hooks.set('POST /api/settings', (req, res) => {
    res.writeHead(400, { 'Content-Type': 'application/json' });
    res.end('{"error":"bad settings"}\n');
    return true;
  });
  const page = await open();
  await page.click('button:has-text("Save")');
  await until(async () => stub.sent('POST /api/settings').length === 1, 'the save');
  await settle(page);
  assert.equal(await textOf(page, '#saved'), '');
});

test('the input lists: loading, the agent\'s names, a saved input gone missing, a failed listing', async (t) => {
  await t.test('before and after the list arrives', async () => {
    paired({ device: 'Old USB card', fmSource: 'device', fmDevice: 'Silent input' });
    const { gate, release } = held();
    stub.hooks.set('GET /api/devices', async () => { await gate; return false; });
    const page = await open();
    assert.deepEqual(await options(page, '#device'), [['', 'Loading…']]);
    assert.deepEqual(await options(page, '#fmDevice'), [['', 'Choose…']]);
    release();
    await devicesLoaded(page);
    const list = [['', 'Choose…'], ['Studio tone', 'Studio tone'], ['Silent input', 'Silent input']];
    assert.deepEqual(await options(page, '#fmDevice'), list);
    // The saved input, gone from the list, stays chosen and says so: a save
    // keeps it rather than turning the input off.
    assert.deepEqual(await options(page, '#device'), [...list, ['Old USB card', 'Old USB card (not found now)']]);
    assert.equal(await valueOf(page, '#device'), 'Old USB card');
    assert.equal(await valueOf(page, '#fmDevice'), 'Silent input');
    await page.click('button:has-text("Save")');
    await until(async () => stub.sent('POST /api/settings').length === 1, 'the save');
    assert.equal(JSON.parse(stub.sent('POST /api/settings')[0].body).device, 'Old USB card');
  });
  await t.test('no saved input selects Choose…', async () => {
    paired({ device: '' });
    const page = await open();
    await devicesLoaded(page);
    assert.equal(await page.$eval('#device', (s) => s.selectedOptions[0].text), 'Choose…');
  });
  await t.test('a failed listing', async () => {
    paired();
    stub.devicesError = 'no sound inputs found';
    const page = await open();
    await devicesLoaded(page);
    assert.deepEqual(await options(page, '#device'), [['', 'no sound inputs found']]);
    assert.deepEqual(await options(page, '#fmDevice'), [['', 'Choose…']]);
  });
});

test('polls update the status and every untouched field but leave unsaved edits alone; a failed poll changes nothing', async () => {
  paired({}, { station: 'Radio A' });
  const page = await open();
  await devicesLoaded(page);
  await page.fill('#adWords', 'my edit');
  await page.selectOption('#metaSource', 'none');
  Object.assign(stub.state, { adWords: 'from the agent', metaSource: 'file', device: 'Silent input' });
  stub.state.status.station = 'Radio B';
  await poll(page);
  assert.equal(await textOf(page, '#station'), 'Radio B');
  assert.equal(await valueOf(page, '#adWords'), 'my edit');
  assert.equal(await valueOf(page, '#metaSource'), 'none');
  // Untouched, the input follows what another window saved.
  assert.equal(await valueOf(page, '#device'), 'Silent input');

  const failures = [
    (req, res) => { res.socket.destroy(); return true; },
    (req, res) => { res.writeHead(500, { 'Content-Type': 'text/plain' }); res.end('oops'); return true; },
  ];
  for (const failure of failures) {
    stub.hooks.set('GET /api/state', failure);
    stub.state.status.station = 'Radio C';
    const before = stub.sent('GET /api/state').length;
    await page.clock.runFor(2000);
    await until(async () => stub.sent('GET /api/state').length > before, 'the failed poll');
    await settle(page);
    assert.equal(await textOf(page, '#station'), 'Radio B');
    assert.equal(await visible(page, '#paired'), true);
  }
  stub.hooks.delete('GET /api/state');
  await poll(page);
  assert.equal(await textOf(page, '#station'), 'Radio C', 'back by itself');
  assert.equal(await valueOf(page, '#adWords'), 'my edit', 'not refilled');
  assert.equal(stub.sent('GET /api/devices').length, 1, 'the input list is asked for once');
});

test('the status card, the level and the FM line for a few agent states', async (t) => {
  // The page's clock stands at 10:00:01 UTC.
  const rows = [
    {
      name: 'streaming with a title, an old error and FM on',
      status: { streaming: true, station: 'Radio One', bitrate: 128, since: '2024-05-01T07:46:01Z', levelDb: -23.4,
        nowPlaying: 'Artist - Song', lastError: 'stream stopped: old', fm: { on: true, levelDb: -31.5, silent: false, error: '' } },
      activity: { onAirSince: '2024-05-01T07:46:01Z' },
      want: { station: 'Radio One', badge: 'On air', badgeColor: 'rgb(255, 93, 93)', since: '128 kbps · on air for 2 h 14 min',
        level: '-23.4 dB', nowPlaying: '♪ Artist - Song', lastError: '', fm: 'FM: -31.5 dB' },
    },
    {
      name: 'streaming silence, FM silent',
      status: { streaming: true, station: 'Radio One', bitrate: 96, since: '2024-05-01T11:59:31+02:00', levelDb: -90,
        silent: true, fm: { on: true, levelDb: -70, silent: true, error: '' } },
      activity: { onAirSince: '2024-05-01T11:59:31+02:00' },
      want: { station: 'Radio One', badge: 'On air — silent', badgeColor: 'rgb(255, 93, 93)', since: '96 kbps · on air for 30 s',
        level: 'Silent', nowPlaying: '', lastError: '', fm: 'FM: silent — nothing is on the air' },
    },
    {
      name: 'streaming at a whole level, on air for days',
      status: { streaming: true, station: 'Radio One', bitrate: 128, since: '2024-04-28T07:00:00Z', levelDb: -12,
        fm: { on: true, levelDb: 0, silent: false, error: '' } },
      activity: { onAirSince: '2024-04-28T07:00:00Z' },
      want: { station: 'Radio One', badge: 'On air', badgeColor: 'rgb(255, 93, 93)', since: '128 kbps · on air for 3 d 3 h',
        level: '-12 dB', nowPlaying: '', lastError: '', fm: 'FM: 0 dB' },
    },
    {
      name: 'started but not yet taken by the stream server',
      status: { streaming: true, station: 'Radio One', bitrate: 128, since: '2024-05-01T09:59:58Z', levelDb: -20 },
      want: { station: 'Radio One', badge: 'Connecting', badgeColor: 'rgb(154, 163, 177)', since: '',
        level: '-20 dB', nowPlaying: '', lastError: '', fm: '' },
    },
    {
      name: 'stopped with an error, no station name, FM failing',
      status: { streaming: false, station: '', bitrate: 128, levelDb: -23.4, nowPlaying: 'Still - Here',
        lastError: "can't reach the stream server", errorAt: '2024-05-01T09:58:30Z',
        fm: { on: false, levelDb: -40, silent: false, error: "enter the station's FM frequency, like 99.3" } },
      want: { station: 'Your station', badge: 'Off air', badgeColor: 'rgb(15, 17, 20)', since: '',
        level: '', nowPlaying: '♪ Still - Here', lastError: "can't reach the stream server (at 11:58:30 AM)",
        fm: "FM monitor: enter the station's FM frequency, like 99.3" },
    },
    {
      name: 'stopped, FM off without error',
      status: { streaming: false, station: 'Radio One', fm: { on: false, levelDb: 0, silent: false, error: '' } },
      want: { station: 'Radio One', badge: 'Off air', badgeColor: 'rgb(15, 17, 20)', since: '',
        level: '', nowPlaying: '', lastError: '', fm: '' },
    },
    {
      name: 'no FM object at all',
      status: { streaming: false, station: 'Radio One', fm: undefined },
      want: { station: 'Radio One', badge: 'Off air', badgeColor: 'rgb(15, 17, 20)', since: '',
        level: '', nowPlaying: '', lastError: '', fm: '' },
    },
  ];
  for (const row of rows) {
    await t.test(row.name, async () => {
      stub.reset();
      paired({}, row.status);
      Object.assign(stub.activity, row.activity);
      const page = await open();
      const got = {};
      for (const k of ['station', 'badge', 'since', 'level', 'nowPlaying', 'lastError']) {
        got[k] = (await textOf(page, `#${k}`)).replace(/\s/g, ' ');
      }
      got.fm = await textOf(page, '#fmLine');
      got.badgeColor = await page.$eval('#badge', (e) => getComputedStyle(e).color);
      assert.deepEqual(got, row.want);
      assert.equal(await visible(page, '#lastError'), row.want.lastError !== '');
    });
  }
});

test('a last error hides while streaming and shows when streaming stops', async () => {
  paired({}, { streaming: true, lastError: 'stream stopped: refused' });
  const page = await open();
  assert.equal(await textOf(page, '#lastError'), '');
  stub.state.status.streaming = false;
  await poll(page);
  assert.equal(await textOf(page, '#lastError'), 'stream stopped: refused');
  assert.equal(await visible(page, '#lastError'), true);
});

test('the meter fills (level + 60) / 60 of its track, clamped, and is empty when not streaming', async () => {
  paired({}, { streaming: true });
  const page = await open();
  const rows = [[-90, true, 0], [-60, true, 0], [-45, true, 25], [-30, true, 50], [-6, true, 90],
    [0, true, 100], [4.5, true, 100], [-30, false, 0], [0, false, 0], [-75, false, 0]];
  for (const [levelDb, streaming, percent] of rows) {
    Object.assign(stub.state.status, { levelDb, streaming });
    await poll(page);
    const fill = await page.evaluate(() => {
      const bar = document.getElementById('bar');
      for (const a of bar.getAnimations()) a.finish();
      return bar.getBoundingClientRect().width / bar.parentElement.clientWidth * 100;
    });
    assert.ok(Math.abs(fill - percent) < 0.5, `${levelDb} dB (streaming ${streaming}): ${fill}% filled, want ${percent}%`);
  }
});

test('names from the agent are shown as typed, never as markup', async () => {
  stub.devices = ['<b>x</b>', 'Line In & <i>Mic</i>'];
  paired({ device: '<b>x</b>' }, {
    station: '<b>x</b>', nowPlaying: '<img src=x onerror="window.hit=1">', lastError: '<script>window.hit=2</script>',
    fm: { on: false, levelDb: 0, silent: false, error: '<u>fm</u>' },
  });
  const page = await open();
  await devicesLoaded(page);
  assert.equal(await textOf(page, '#station'), '<b>x</b>');
  assert.equal(await textOf(page, '#nowPlaying'), '♪ <img src=x onerror="window.hit=1">');
  assert.equal(await textOf(page, '#lastError'), '<script>window.hit=2</script>');
  assert.equal(await textOf(page, '#fmLine'), 'FM monitor: <u>fm</u>');
  const list = [['', 'Choose…'], ['<b>x</b>', '<b>x</b>'], ['Line In & <i>Mic</i>', 'Line In & <i>Mic</i>']];
  assert.deepEqual(await options(page, '#device'), list);
  assert.deepEqual(await options(page, '#fmDevice'), list);
  assert.equal(await valueOf(page, '#device'), '<b>x</b>');
  assert.equal(await page.$$eval('#paired b, #paired i, #paired u, #paired img, #paired script', (es) => es.length), 0);
  assert.equal(await page.evaluate(() => window.hit), undefined);
  await page.click('button:has-text("Save")');
  await until(async () => stub.sent('POST /api/settings').length === 1, 'the save');
  assert.equal(JSON.parse(stub.sent('POST /api/settings')[0].body).device, '<b>x</b>');
});

test('the title and FM choices show only the fields that apply', async () => {
  paired({ metaSource: 'file', fmSource: 'device' });
  const page = await open();
  const meta = async () => [await visible(page, '#metaHint'), await visible(page, '#metaFile'), await visible(page, '#metaFormat')];
  const fm = async () => [await visible(page, '#fmFreq'), await visible(page, '#sdrHint'), await visible(page, '#fmDevice')];
  assert.deepEqual(await meta(), [false, true, true], 'filled with "file"');
  assert.deepEqual(await fm(), [false, false, true], 'filled with "device"');
  for (const [value, want] of [['http', [true, false, true]], ['none', [false, false, true]], ['file', [false, true, true]]]) {
    await page.selectOption('#metaSource', value);
    assert.deepEqual(await meta(), want, value);
  }
  for (const [value, want] of [['rtlsdr', [true, true, false]], ['none', [false, false, false]], ['device', [false, false, true]]]) {
    await page.selectOption('#fmSource', value);
    assert.deepEqual(await fm(), want, value);
  }
  await page.selectOption('#metaSource', 'http');
  assert.equal((await textOf(page, '#metaHint')).replace(/\s+/g, ' '),
    'In your automation\'s "now playing" or web-call setting, use:http://127.0.0.1:8767/np?artist=ARTIST&title=TITLE' +
    'For a commercial break:http://127.0.0.1:8767/adbreak?seconds=120');
  assert.deepEqual(await page.$$eval('#metaHint code, #sdrHint code', (cs) => cs.map((c) => c.textContent)),
    ['http://127.0.0.1:8767/np?artist=ARTIST&title=TITLE', 'http://127.0.0.1:8767/adbreak?seconds=120', 'rtl_fm.exe']);
  assert.deepEqual(await options(page, '#metaSource'), [['http', 'My automation calls this app (recommended)'],
    ['file', 'My automation writes a now-playing file'], ['none', "Don't send song titles"]]);
  assert.deepEqual(await options(page, '#metaFormat'), [['artist - title', 'Artist - Title'], ['title - artist', 'Title - Artist']]);
  assert.deepEqual(await options(page, '#fmSource'), [['none', 'Off'],
    ['rtlsdr', 'A USB SDR stick tuned to the station (RTL-SDR)'], ['device', 'A radio plugged into a sound card input']]);
  assert.deepEqual(await page.$eval('#fmFreq', (e) => [e.placeholder, e.inputMode]), ['99.3', 'decimal']);
  assert.equal(await page.getAttribute('#metaFile', 'placeholder'), 'C:\\SAM\\nowplaying.txt');
  assert.deepEqual(await page.$$eval('#settings h3', (hs) => hs.map((h) => h.textContent)),
    ['Sound', 'Song titles', 'Stream ads', 'Off-air monitor (FM)', 'Recording']);
});

test('the start-at-sign-in switch sends its state, says why it failed beside it and follows the agent', async () => {
  paired({ startup: true });
  const page = await open();
  assert.equal(await page.isChecked('#startup'), true);
  await page.click('#startup');
  await until(async () => stub.sent('POST /api/startup').length === 1, 'the switch off');
  assert.equal(stub.sent('POST /api/startup')[0].body, '{"on":false}');
  await poll(page);
  assert.equal(await page.isChecked('#startup'), false);

  stub.startupError = "couldn't add the autostart entry: <denied>";
  await page.click('#startup');
  await until(async () => (await textOf(page, '#startupError')) !== '', 'the message');
  assert.equal(await textOf(page, '#startupError'), "couldn't add the autostart entry: <denied>");
  assert.equal(page.dialogs.length, 0, 'no alert box');
  assert.equal(stub.sent('POST /api/startup')[1].body, '{"on":true}');
  assert.equal(await page.isChecked('#startup'), true, 'left as clicked until the next poll');
  await poll(page);
  assert.equal(await page.isChecked('#startup'), false, 'the agent\'s answer wins');
});

test('disconnect asks first; declining sends nothing; after a new pairing the form is filled afresh', async () => {
  paired({ adWords: 'before' });
  const page = await open();
  await devicesLoaded(page);
  const question = 'Disconnect this computer? The stream stops until it is connected again.';

  page.answer = false;
  await page.click('button:has-text("Disconnect from Lumivane")');
  await until(async () => page.dialogs.length === 1, 'the question');
  await settle(page);
  assert.deepEqual(page.dialogs[0], { type: 'confirm', message: question });
  assert.equal(stub.sent('POST /api/unpair').length, 0);
  assert.equal(await visible(page, '#paired'), true);

  page.answer = true;
  await page.fill('#adWords', 'unsaved');
  await page.click('button:has-text("Disconnect from Lumivane")');
  await until(() => visible(page, '#pairing'), 'the pairing card');
  assert.equal(page.dialogs[1].message, question);
  assert.equal(stub.sent('POST /api/unpair')[0].body, '{}');
  assert.equal(await visible(page, '#paired'), false);

  stub.state.adWords = 'after';
  stub.devices = ['Studio tone', 'New USB card'];
  await page.fill('#code', '123456');
  await page.click('button:has-text("Connect")');
  await until(async () => (await valueOf(page, '#adWords')) === 'after', 'the form filled again');
  await devicesLoaded(page);
  assert.equal(stub.sent('GET /api/devices').length, 2, 'the input list is fetched again');
  assert.deepEqual((await options(page, '#device')).map(([v]) => v), ['', 'Studio tone', 'New USB card']);
});

test('works from the keyboard alone, with every field labelled and focus visible', async () => {
  const page = await open();
  const focused = () => page.evaluate(() => document.activeElement.id || document.activeElement.textContent);
  const labels = () => page.$$eval('label', (ls) => ls.map((l) => [l.textContent, l.control?.id ?? null]));
  assert.deepEqual((await labels()).slice(0, 2), [['Pairing code', 'code'], ['Name for this computer', 'name']]);

  assert.equal(await focused(), 'code', 'the code field has the focus at load');
  await page.keyboard.type('123456');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'name');
  await page.keyboard.type('Desk 2');
  await page.keyboard.press('Tab');
  assert.equal(await focused(), 'Connect');
  const ring = await page.evaluate(() => {
    const s = getComputedStyle(document.activeElement);
    return [s.outlineStyle, s.outlineWidth, s.outlineColor];
  });
  assert.deepEqual(ring, ['solid', '2px', 'rgb(46, 196, 182)']);
  await page.keyboard.press('Enter');
  await until(() => visible(page, '#paired'), 'the paired view');
  assert.equal(stub.sent('POST /api/pair')[0].body, '{"code":"123456","name":"Desk 2"}');
  await devicesLoaded(page);

  // Every label names a field, and every field has one.
  for (const [label, control] of await labels()) assert.ok(control, `"${label}" belongs to a field`);
  const unlabelled = await page.$$eval('input, select', (fs) => fs.filter((f) => f.labels.length === 0).map((f) => f.id));
  assert.deepEqual(unlabelled, []);
  await page.click('label[for="silenceDb"]');
  assert.equal(await focused(), 'silenceDb');

  // Through the paired view in order; hidden fields are skipped.
  await page.focus('#device');
  const order = ['device'];
  for (let i = 0; i < 13; i++) {
    await page.keyboard.press('Tab');
    order.push(await focused());
  }
  assert.deepEqual(order, ['device', 'metaSource', 'metaFormat', 'adWords', 'adSeconds', 'silenceDb', 'fmSource',
    'record', 'recordFolder', 'recordDays', 'save', 'startup', 'notify', 'disconnect']);

  await page.focus('#adSeconds');
  await page.keyboard.press('Control+A');
  await page.keyboard.type('240');
  await page.focus('#startup');
  await page.keyboard.press('Space');
  await until(async () => stub.sent('POST /api/startup').length === 1, 'the switch');
  assert.equal(stub.sent('POST /api/startup')[0].body, '{"on":true}');
  await page.focus('#adWords');
  await page.keyboard.press('Enter');
  await until(async () => (await textOf(page, '#saved')) === 'Saved', 'the Saved note');
  assert.equal(JSON.parse(stub.sent('POST /api/settings')[0].body).adSeconds, 240);
});

test('the dark theme: colours and sizes of the key elements', async () => {
  const style = (page, sel, props) => page.$eval(sel, (e, ps) => {
    const s = getComputedStyle(e);
    return Object.fromEntries(ps.map((p) => [p, s.getPropertyValue(p)]));
  }, props);
  const unpairedPage = await open();
  const unpaired = [
    ['body', { 'background-color': 'rgb(15, 17, 20)', color: 'rgb(238, 241, 245)', 'font-size': '14px', 'line-height': '21px' }],
    ['main', { 'max-width': '760px', 'padding-top': '24px', 'padding-left': '24px' }],
    ['.brand', { 'font-size': '18px', 'font-weight': '750' }],
    ['#version', { color: 'rgb(154, 163, 177)', 'font-weight': '400' }],
    ['header', { 'column-gap': '10px' }],
    ['#pairing', { 'background-color': 'rgb(23, 26, 31)', 'border-top-color': 'rgb(42, 47, 56)', 'border-top-width': '1px',
      'border-top-left-radius': '14px', 'padding-top': '18px', 'margin-bottom': '14px' }],
    ['#pairing h2', { 'font-size': '16px' }],
    ['label[for="code"]', { 'font-size': '12px', 'font-weight': '600', color: 'rgb(154, 163, 177)', display: 'block' }],
    ['#code', { 'font-size': '28px', 'font-weight': '700', 'text-align': 'center', 'background-color': 'rgb(15, 17, 20)',
      'border-top-color': 'rgb(107, 117, 133)', 'border-top-left-radius': '9px' }],
    ['#pairError', { color: 'rgb(255, 93, 93)' }],
    ['#pairing button', { 'background-color': 'rgb(46, 196, 182)', color: 'rgb(6, 32, 29)', height: '36px',
      'border-top-left-radius': '10px', 'font-size': '13px', 'font-weight': '600' }],
  ];
  for (const [sel, want] of unpaired) assert.deepEqual(await style(unpairedPage, sel, Object.keys(want)), want, sel);
  assert.match(await unpairedPage.$eval('#code', (e) => getComputedStyle(e).fontFamily), /monospace/);
  assert.ok(parseFloat(await unpairedPage.$eval('#code', (e) => getComputedStyle(e).letterSpacing)) >= 5, 'wide letter spacing');
  assert.match(await unpairedPage.$eval('body', (e) => getComputedStyle(e).fontFamily), /^Inter,.*sans-serif$/);

  stub.reset();
  paired({ metaSource: 'http' }, { streaming: true, levelDb: -30 });
  stub.activity.onAirSince = '2024-05-01T09:00:00Z';
  const page = await open();
  const pairedRows = [
    ['#badge', { 'background-color': 'rgba(255, 93, 93, 0.15)', color: 'rgb(255, 93, 93)', 'font-size': '11px',
      'font-weight': '700', 'text-transform': 'uppercase', 'letter-spacing': '0.88px' }],
    ['.track', { height: '10px', 'background-color': 'rgb(29, 33, 40)' }],
    ['#bar', { 'transition-property': 'width', 'transition-duration': '0.1s' }],
    ['#settings h3', { 'font-size': '16px', 'margin-top': '14px' }],
    ['#settings h3:nth-of-type(4)', { 'font-size': '16px', 'margin-top': '14px' }],
    ['#device', { 'background-color': 'rgb(15, 17, 20)', 'border-top-color': 'rgb(107, 117, 133)', 'border-top-left-radius': '9px' }],
    ['#metaHint code', { 'font-size': '12px', 'background-color': 'rgb(11, 13, 16)', 'border-top-color': 'rgb(42, 47, 56)',
      'border-top-left-radius': '6px' }],
    ['#disconnect', { 'background-color': 'rgb(29, 33, 40)', 'border-top-width': '1px', 'border-top-color': 'rgb(107, 117, 133)', height: '36px' }],
    ['#settings button', { 'background-color': 'rgb(46, 196, 182)', color: 'rgb(6, 32, 29)' }],
    ['#lastError', { color: 'rgb(255, 93, 93)' }],
    ['#fmLine', { color: 'rgb(154, 163, 177)' }],
  ];
  for (const [sel, want] of pairedRows) assert.deepEqual(await style(page, sel, Object.keys(want)), want, sel);
  // The colours stand on the dB scale: -18 dB is 70 % of the track, -6 dB 90 %,
  // and they span the whole track whatever the bar's length.
  const gradient = await page.$eval('#bar', (e) => getComputedStyle(e, '::before').backgroundImage);
  assert.equal(gradient, 'linear-gradient(90deg, rgb(61, 220, 132) 70%, rgb(255, 210, 61) 70%, rgb(255, 210, 61) 90%, rgb(255, 93, 93) 90%)');
  for (const db of [-43, -10, -3]) {
    stub.state.status.levelDb = db;
    await poll(page);
    const [colours, track] = await page.$eval('#bar', (e) => [getComputedStyle(e, '::before').width, e.parentElement.clientWidth]);
    assert.equal(parseFloat(colours), track, `at ${db} dB the colours are laid over the whole track`);
  }
  // Borders and the meter's track stand out from what they sit on by 3:1.
  const ratio = (a, b) => {
    const lum = (c) => {
      const [r, g, bl] = c.match(/\d+/g).slice(0, 3).map((v) => { const x = v / 255; return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4; });
      return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
    };
    const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
    return (x + 0.05) / (y + 0.05);
  };
  const card = 'rgb(23, 26, 31)', back = 'rgb(15, 17, 20)';
  const field = await page.$eval('#device', (e) => getComputedStyle(e).borderTopColor);
  const trackLine = await page.$eval('.track', (e) => getComputedStyle(e).borderTopColor);
  for (const [what, colour, against] of [['field border', field, back], ['field border', field, card], ['meter track', trackLine, card]]) {
    assert.ok(ratio(colour, against) >= 3, `${what} ${colour} against ${against}: ${ratio(colour, against).toFixed(2)}:1`);
  }
  const widths = await page.evaluate(() => [document.getElementById('adWords'), document.getElementById('adSeconds')]
    .map((e) => e.getBoundingClientRect().width));
  assert.ok(Math.abs(widths[0] / widths[1] - 2) < 0.1, `the ad words take two thirds of the row: ${widths}`);
  stub.state.status.streaming = false;
  await poll(page);
  assert.deepEqual(await style(page, '#badge', ['background-color', 'color']),
    { 'background-color': 'rgb(255, 93, 93)', color: 'rgb(15, 17, 20)' }, 'off the air is loud');
});

test('the page loads nothing from anywhere but its own origin', async () => {
  paired({ metaSource: 'http', fmSource: 'rtlsdr' });
  const context = await browser.newContext();
  contexts.push(context);
  const page = await context.newPage();
  page.errors = [];
  pages.push(page);
  const elsewhere = [];
  page.on('request', (r) => { if (!r.url().startsWith(stub.url) && !r.url().startsWith('data:')) elsewhere.push(r.url()); });
  await page.goto(stub.url);
  await shown(page);
  await devicesLoaded(page);
  assert.deepEqual(elsewhere, []);
  const html = fs.readFileSync(new URL('../../src/encoder/page.html', import.meta.url), 'utf8');
  assert.doesNotMatch(html, /<script[^>]+src=|<link[^>]+stylesheet|@import|url\(|<img|https?:\/\/(?!127\.0\.0\.1:8767\/)/i);
  assert.equal(await page.$eval('meta[name=viewport]', (m) => m.content), 'width=device-width, initial-scale=1');
  assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
});

test('the lost agent: since when and what to do, every status unknown, and back with polls and the live meter without a reload', async (t) => {
  for (const [system, advice] of [
    ['linux', 'Start it from the applications menu, or with: systemctl --user start lumivane-encoder'],
    ['windows', 'Start it from the Start menu.'],
  ]) {
    await t.test(system, async () => {
      stub.reset();
      paired({}, { streaming: true, levelDb: -20, station: 'Radio A', nowPlaying: 'Artist - Song', lastError: 'old' });
      Object.assign(stub.activity, { onAirSince: '2024-05-01T09:00:00Z', system,
        linkError: "can't reach Lumivane (refused)", linkErrorAt: '2024-05-01T09:58:00Z' });
      const page = await open();
      assert.equal(await visible(page, '#offline'), false);
      assert.equal(await textOf(page, '#badge'), 'On air');
      const down = (req, res) => { res.socket.destroy(); return true; };
      stub.hooks.set('GET /api/state', down);
      stub.hooks.set('GET /api/events', down);
      const failedPoll = async () => {
        const before = stub.sent('GET /api/state').length;
        await page.clock.runFor(2000);
        await until(async () => stub.sent('GET /api/state').length > before, 'the failed poll');
        await settle(page);
      };
      await failedPoll();  // at 10:00:03 UTC, 12:00:03 in Berlin
      assert.equal(await visible(page, '#offline'), false, 'one failed poll is not yet a lost agent');
      await failedPoll();
      assert.equal(await visible(page, '#offline'), true);
      await page.clock.runFor(1000);
      assert.equal(await textOf(page, '#offline'), 'No answer from Lumivane Encoder on this computer since 12:00:03 PM (3 s). ' +
        `It may be restarting; if this lasts, it is not running. ${advice} Whether the station is on the air is unknown.`);
      assert.equal(await page.$eval('#offline', (e) => e.getAttribute('role')), 'alert');
      assert.equal(await page.$eval('#statusCard', (e) => getComputedStyle(e).filter), 'grayscale(1)');
      assert.equal(await textOf(page, '#badge'), 'Unknown', 'not the last value');
      for (const id of ['since', 'level', 'nowPlaying', 'alarm', 'offAir', 'lastError', 'retry', 'linkError', 'fmLine']) {
        assert.equal(await textOf(page, `#${id}`), '', `#${id} is not shown as if known`);
      }
      assert.equal(await page.$eval('#bar', (e) => e.style.width), '0%');
      assert.equal(await page.title(), 'No answer · Lumivane Encoder');
      assert.deepEqual(await axeViolations(page), []);
      if (system === 'linux') await shoot(page, 'lost-agent');

      if (system === 'linux') {
        // Every action says why it failed, next to its button.
        stub.hooks.set('POST /api/settings', down);
        await page.click('#save');
        await until(async () => (await textOf(page, '#saveError')) !== '', 'the save failure');
        assert.equal(await textOf(page, '#saveError'), 'Failed to fetch');
        assert.equal(await textOf(page, '#saved'), '');
        stub.hooks.set('POST /api/unpair', down);
        await page.click('#disconnect');
        await until(async () => (await textOf(page, '#disconnectError')) !== '', 'the disconnect failure');
        assert.equal(await textOf(page, '#disconnectError'), 'Failed to fetch');
      }

      // The agent answers again: polls and the live meter resume by themselves.
      // Counted before it does: the page may ask for events again as soon as
      // the poll that finds the agent is handled.
      const events = stub.sent('GET /api/events').length;
      stub.hooks.delete('GET /api/state');
      stub.hooks.delete('GET /api/events');
      await poll(page);
      assert.equal(await visible(page, '#offline'), false, 'gone by itself');
      assert.equal(await textOf(page, '#badge'), 'On air');
      assert.equal(await textOf(page, '#nowPlaying'), '♪ Artist - Song');
      assert.equal(await page.title(), 'Lumivane Encoder');
      const polls = stub.sent('GET /api/state').length;
      stub.state.status.levelDb = -6;  // only an event can bring this: the clock stands still
      await until(async () => (await textOf(page, '#level')) === '-6 dB', 'the live meter moving again');
      assert.ok(stub.sent('GET /api/events').length > events, 'events asked for again');
      assert.equal(stub.sent('GET /api/state').length, polls, 'not through a poll');
    });
  }
});

test('an action\'s button is disabled while its request runs; polls are chained and pause while hidden', async () => {
  paired();
  const page = await open();
  const { gate, release } = held();
  stub.hooks.set('POST /api/settings', async () => { await gate; return false; });
  await page.click('#save');
  await until(async () => stub.sent('POST /api/settings').length === 1, 'the save');
  assert.equal(await page.$eval('#save', (b) => b.disabled), true);
  release();
  await until(async () => (await textOf(page, '#saved')) === 'Saved', 'the Saved note');
  assert.equal(await page.$eval('#save', (b) => b.disabled), false);

  // A poll that hangs holds back the next one until it times out.
  const slow = held();
  stub.hooks.set('GET /api/state', async () => { await slow.gate; return false; });
  const before = stub.sent('GET /api/state').length;
  await page.clock.runFor(2000);
  await until(async () => stub.sent('GET /api/state').length === before + 1, 'the slow poll');
  await page.clock.runFor(4000);
  await settle(page);
  assert.equal(stub.sent('GET /api/state').length, before + 1, 'no second poll while the first runs');
  await page.clock.runFor(1000 + 2000);
  await until(async () => stub.sent('GET /api/state').length === before + 2, 'the poll after the time-out');
  slow.release();
  stub.hooks.delete('GET /api/state');

  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await settle(page);
  const hiddenAt = stub.sent('GET /api/state').length;
  await page.clock.runFor(2000);
  await settle(page);
  assert.equal(stub.sent('GET /api/state').length, hiddenAt, 'no poll at the visible pace while hidden');
  await page.clock.runFor(8000);
  await until(async () => stub.sent('GET /api/state').length === hiddenAt + 1, 'a poll every 10 s while hidden');
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => false });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await until(async () => stub.sent('GET /api/state').length === hiddenAt + 2, 'a poll on coming back');
});

test('off the air is loud: a red badge, since when, the reason kept through each attempt, the tab title, a retry', async () => {
  paired({}, { streaming: false, lastError: "can't reach the stream server", errorAt: '2024-05-01T09:59:40Z' });
  Object.assign(stub.activity, { nextRetry: '2024-05-01T10:00:13Z', attempt: 3, offAirSince: '2024-05-01T09:58:30Z' });
  const page = await open();
  assert.equal(await textOf(page, '#badge'), 'Off air');
  assert.equal(await page.$eval('#badge', (e) => getComputedStyle(e).backgroundColor), 'rgb(255, 93, 93)');
  assert.equal(await textOf(page, '#offAir'), 'Off the air since 11:58:30 AM (1 min 31 s)');
  assert.equal(await page.title(), 'Off air · Lumivane Encoder');
  assert.equal(await textOf(page, '#lastError'), "can't reach the stream server (at 11:59:40 AM)");
  assert.equal(await textOf(page, '#retry'), 'retrying in 12 s (attempt 3)');
  await page.clock.runFor(5000);
  assert.equal(await textOf(page, '#retry'), 'retrying in 7 s (attempt 3)', 'counts down between polls');
  assert.equal(await textOf(page, '#offAir'), 'Off the air since 11:58:30 AM (1 min 36 s)', 'the length grows, the time stands');
  await page.clock.runFor(6500);
  assert.equal(await textOf(page, '#retry'), 'retrying in 1 s (attempt 3)', 'half a second left');
  await page.clock.runFor(600);
  assert.equal(await textOf(page, '#retry'), 'retrying now (attempt 3)');
  assert.equal(await visible(page, '#retryNow'), true);
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'off-air');

  // An attempt under way: the reason stays, and no retry is offered.
  Object.assign(stub.activity, { connecting: true, nextRetry: '0001-01-01T00:00:00Z', attempt: 4 });
  await poll(page);
  assert.equal(await textOf(page, '#retry'), 'Connecting… (attempt 4)');
  assert.equal(await textOf(page, '#lastError'), "can't reach the stream server (at 11:59:40 AM)");
  assert.equal(await textOf(page, '#badge'), 'Off air');
  assert.equal(await visible(page, '#retryNow'), false);
  assert.deepEqual(await axeViolations(page), []);

  // Waiting again: Retry now asks the agent at once and shows what follows.
  Object.assign(stub.activity, { connecting: false, nextRetry: '2024-05-01T10:01:30Z', attempt: 4 });
  await poll(page);
  assert.equal(await visible(page, '#retryNow'), true);
  const polls = stub.sent('GET /api/state').length;
  await page.click('#retryNow');
  await until(async () => (await textOf(page, '#retry')) === 'Connecting… (attempt 5)', 'the attempt it started');
  assert.equal(stub.sent('POST /api/retry').length, 1);
  assert.equal(stub.sent('POST /api/retry')[0].body, '{}');
  assert.equal(stub.sent('POST /api/retry')[0].headers['content-type'], 'application/json');
  assert.ok(stub.sent('GET /api/state').length > polls, 'a poll at once');
  assert.equal(await visible(page, '#retryNow'), false);

  // A failed retry says why beside the button.
  Object.assign(stub.activity, { connecting: false, nextRetry: '2024-05-01T10:01:30Z' });
  await poll(page);
  stub.hooks.set('POST /api/retry', (req, res) => { res.writeHead(403, { 'Content-Type': 'text/plain' }); res.end('forbidden\n'); return true; });
  await page.click('#retryNow');
  await until(async () => (await textOf(page, '#retryError')) !== '', 'the failure');
  assert.equal(await textOf(page, '#retryError'), 'Something went wrong');

  // Back on the air: the off-air line, its title and the reason go.
  Object.assign(stub.state.status, { streaming: true, lastError: '' });
  Object.assign(stub.activity, { onAirSince: '2024-05-01T10:01:40Z', offAirSince: '0001-01-01T00:00:00Z', nextRetry: '0001-01-01T00:00:00Z' });
  await poll(page);
  assert.equal(await textOf(page, '#badge'), 'On air');
  assert.equal(await textOf(page, '#offAir'), '');
  assert.equal(await visible(page, '#offAir'), false);
  assert.equal(await page.title(), 'Lumivane Encoder');
});

test('dead air is an alarm: quiet in amber, then silent in red for as long as it lasts, with the tab title; the FM monitor alike', async () => {
  paired({ silenceDb: -50 }, { streaming: true, levelDb: -20 });
  stub.activity.onAirSince = '2024-05-01T09:00:00Z';
  const page = await open();
  assert.equal(await textOf(page, '#alarm'), '');
  stub.state.status.levelDb = -72;
  await poll(page);
  await pollFor(page, 12000);
  assert.equal(await textOf(page, '#alarm'), 'Quiet for 12 s', 'counted from the poll that saw it');
  assert.equal(await page.$eval('#alarm', (e) => getComputedStyle(e).color), 'rgb(255, 210, 61)');
  assert.equal(await page.title(), 'Lumivane Encoder');
  // The agent says when the dead air began: its quiet run's start.
  stub.state.status.silent = true;
  stub.activity.silentSince = '2024-05-01T09:56:05Z';
  await poll(page);
  assert.equal(await textOf(page, '#alarm'), 'Silent for 4 min 12 s (since 11:56:05 AM)');
  assert.equal(await page.$eval('#alarm', (e) => getComputedStyle(e).color), 'rgb(255, 93, 93)');
  assert.equal(await textOf(page, '#badge'), 'On air — silent');
  assert.equal(await page.$eval('#badge', (e) => getComputedStyle(e).textTransform), 'uppercase');
  assert.equal(await page.title(), 'Silent · Lumivane Encoder');
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'silent');
  await pollFor(page, 60000);
  assert.equal(await textOf(page, '#alarm'), 'Silent for 5 min 12 s (since 11:56:05 AM)', 'it goes on counting');
  stub.activity.silentSince = '2024-05-01T08:56:00Z';
  await poll(page);
  assert.equal(await textOf(page, '#alarm'), 'Silent for 1 h 5 min (since 10:56:00 AM)');
  // Silence begun and ended show in Lately as the stream's events.
  stub.activity.events = [
    { at: '2024-05-01T10:07:00Z', text: 'Silence ended after 1 h 11 min', kind: 'event' },
    { at: '2024-05-01T08:56:00Z', text: 'Silence began', kind: 'event' },
  ];
  stub.activity.titles = [{ at: '2024-05-01T09:30:00Z', text: 'Artist - Song', kind: 'song' }];
  Object.assign(stub.state.status, { silent: false, levelDb: -18 });
  stub.activity.silentSince = '0001-01-01T00:00:00Z';
  await poll(page);
  assert.equal(await textOf(page, '#alarm'), '');
  assert.equal(await textOf(page, '#badge'), 'On air');
  assert.equal(await page.title(), 'Lumivane Encoder');
  assert.deepEqual(await page.$$eval('#titles li', (ls) => ls.map((l) => [...l.children].map((c) => c.textContent))),
    [['12:07:00 PM', 'Event', 'Silence ended after 1 h 11 min'], ['11:30:00 AM', 'Song', 'Artist - Song'],
      ['10:56:00 AM', 'Event', 'Silence began']]);

  // The FM monitor's state sits in the status card with the same treatment.
  assert.equal(await page.$eval('#fmLine', (e) => e.closest('section').id), 'statusCard');
  stub.state.status.fm = { on: true, levelDb: -66, silent: false, error: '' };
  await poll(page);
  await poll(page);
  assert.match(await textOf(page, '#fmLine'), /^FM: quiet for \d+ s$/);
  assert.equal(await page.$eval('#fmLine', (e) => getComputedStyle(e).color), 'rgb(255, 210, 61)');
  stub.state.status.fm.silent = true;
  await poll(page);
  assert.equal(await textOf(page, '#fmLine'), 'FM: silent — nothing is on the air');
  assert.equal(await page.$eval('#fmLine', (e) => getComputedStyle(e).color), 'rgb(255, 93, 93)');
  assert.equal(await page.title(), 'Silent · Lumivane Encoder');
});

test('a background tab keeps watch: every 10 s its title follows the alarms', async () => {
  paired({}, { streaming: true, levelDb: -20 });
  stub.activity.onAirSince = '2024-05-01T09:00:00Z';
  const page = await open();
  await page.evaluate(() => {
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => true });
    document.dispatchEvent(new Event('visibilitychange'));
  });
  await settle(page);
  const eventsHidden = stub.sent('GET /api/events').length;
  const titles = [
    ['silence', () => { Object.assign(stub.state.status, { silent: true, levelDb: -90 }); }, 'Silent · Lumivane Encoder'],
    ['off the air', () => {
      Object.assign(stub.state.status, { streaming: false, silent: false, lastError: 'stream stopped: the stream server closed the connection' });
      Object.assign(stub.activity, { onAirSince: '0001-01-01T00:00:00Z', offAirSince: '2024-05-01T10:00:02Z' });
    }, 'Off air · Lumivane Encoder'],
    ['back on the air', () => {
      Object.assign(stub.state.status, { streaming: true, lastError: '' });
      Object.assign(stub.activity, { onAirSince: '2024-05-01T10:00:20Z', offAirSince: '0001-01-01T00:00:00Z' });
    }, 'Lumivane Encoder'],
  ];
  for (const [what, stage, title] of titles) {
    stage();
    const before = stub.sent('GET /api/state').length;
    await page.clock.runFor(10000);
    await until(async () => stub.sent('GET /api/state').length > before, `the hidden tab's poll (${what})`);
    await until(async () => (await page.title()) === title, `the title for ${what}: ${await page.title()}`);
  }
  assert.equal(stub.sent('GET /api/events').length, eventsHidden, 'the live meter rests while nobody looks');
});

test('notifications, once asked for: one when the air goes silent and one when the stream stops, never repeated', async () => {
  paired({}, { streaming: true, levelDb: -20 });
  stub.activity.onAirSince = '2024-05-01T09:00:00Z';
  const page = await open({ contextOptions: { permissions: ['clipboard-read', 'clipboard-write', 'notifications'] } });
  // What the page asks the browser to show, kept for the test.
  await page.evaluate(() => {
    window.shown = [];
    const Real = window.Notification;
    window.Notification = class extends Real {
      constructor(title, options) { window.shown.push([title, options.body]); super(title, options); }
    };
  });
  const shownNow = () => page.evaluate(() => window.shown);
  assert.equal(await visible(page, '#notifyRow'), true);
  assert.equal(await page.isChecked('#notify'), false, 'off until asked for');
  Object.assign(stub.state.status, { silent: true, levelDb: -90 });
  await poll(page);
  assert.deepEqual(await shownNow(), [], 'nothing before the operator asks');

  Object.assign(stub.state.status, { silent: false, levelDb: -20 });
  await poll(page);
  await page.check('#notify');
  await until(async () => page.evaluate(() => localStorage.getItem('lumivane-notify') === '1'), 'the choice kept');
  Object.assign(stub.state.status, { silent: true, levelDb: -90 });
  await poll(page);
  await poll(page);
  const silent = await shownNow();
  assert.equal(silent.length, 1, `once per alarm: ${JSON.stringify(silent)}`);
  assert.equal(silent[0][0], 'Silent · Lumivane Encoder');
  assert.match(silent[0][1], /^Silent for /);

  Object.assign(stub.state.status, { streaming: false, silent: false, lastError: 'stream stopped: the stream server closed the connection' });
  Object.assign(stub.activity, { onAirSince: '0001-01-01T00:00:00Z', offAirSince: '2024-05-01T10:00:08Z' });
  await poll(page);
  await poll(page);
  assert.deepEqual((await shownNow()).slice(1),
    [['Off air · Lumivane Encoder', 'stream stopped: the stream server closed the connection']]);

  // Switched off again: the next alarm shows nothing.
  await page.uncheck('#notify');
  Object.assign(stub.state.status, { streaming: true, lastError: '', silent: false, levelDb: -20 });
  Object.assign(stub.activity, { onAirSince: '2024-05-01T10:00:20Z', offAirSince: '0001-01-01T00:00:00Z' });
  await poll(page);
  Object.assign(stub.state.status, { silent: true, levelDb: -90 });
  await poll(page);
  assert.equal((await shownNow()).length, 2);
  assert.deepEqual(page.errors, []);
});

test('a live meter: levels come as events between polls, on a dB scale with a peak mark', async () => {
  paired({}, { streaming: true, levelDb: -30 });
  const page = await open();
  const width = () => page.evaluate(() => {
    const bar = document.getElementById('bar');
    for (const a of bar.getAnimations()) a.finish();
    return Math.round(bar.getBoundingClientRect().width / bar.parentElement.clientWidth * 100);
  });
  assert.equal(await width(), 50);
  const polls = stub.sent('GET /api/state').length;
  stub.state.status.levelDb = -6;  // only events can bring this: the clock stands still
  await until(async () => (await width()) === 90, 'an event to move the meter');
  assert.equal(stub.sent('GET /api/state').length, polls, 'no poll in between');
  assert.equal(await textOf(page, '#level'), '-6 dB');
  const events = stub.sent('GET /api/events').length;
  await until(async () => stub.sent('GET /api/events').length >= events + 3, 'more events');
  stub.state.status.levelDb = -45;
  await until(async () => (await width()) === 25, 'the meter going down');
  assert.equal(await page.$eval('#peak', (e) => e.style.left), '90%', 'the peak holds');
  await page.clock.runFor(2100);
  await until(async () => (await page.$eval('#peak', (e) => e.style.left)) === '25%', 'the peak to fall back');
  assert.deepEqual(await page.$$eval('.scale span', (ss) => ss.map((x) => x.textContent)),
    ['-60', '-50', '-40', '-30', '-20', '-10', '0 dB']);
  stub.state.status.streaming = false;
  await until(async () => (await width()) === 0, 'an empty meter once the stream stops');
  assert.equal(await visible(page, '#peak'), false);
});

test('events that find no agent are asked for again once a second, not at once', async () => {
  paired({}, { streaming: true, levelDb: -30 });
  const page = await open();
  const events = () => stub.sent('GET /api/events').length;
  await until(async () => events() >= 3, 'events flowing');
  stub.hooks.set('GET /api/events', (req, res) => { res.socket.destroy(); return true; });
  const cut = events();
  await sleep(1500);  // real time: the page's own timers stand still
  assert.ok(events() - cut <= 3, `${events() - cut} tries in 1.5 s with no answer`);
  stub.hooks.delete('GET /api/events');
  await page.clock.runFor(1000);
  stub.state.status.levelDb = -6;
  await until(async () => (await textOf(page, '#level')) === '-6 dB', 'events again once the agent answers');
});

test('what the engineer looks for: the stream and its format, the input, the listeners, reconnects and bytes; unknown while the agent is gone', async () => {
  paired({}, { streaming: true, levelDb: -20, station: 'Demo FM', bitrate: 128 });
  Object.assign(stub.activity, {
    onAirSince: '2024-05-01T09:00:00Z', reconnects: 2, bytesRelayed: 4321000,
    streamAddress: 'icecast.example:8000/live', streamFormat: 'MP3 128 kbps 44.1 kHz stereo',
    input: 'Studio tone', listeners: 17,
  });
  const page = await open();
  assert.equal(await textOf(page, '#streamLine'),
    'icecast.example:8000/live · MP3 128 kbps 44.1 kHz stereo · input Studio tone · 17 listeners');
  assert.equal(await textOf(page, '#counters'), '2 reconnects since start · 4.3 MB sent this session');
  assert.equal(await page.$eval('#engineer', (e) => e.closest('section').id), 'statusCard');
  assert.equal(await page.$eval('#engineer', (e) => e.closest('[aria-live]')), null, 'counters are not announced');
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'engineer');
  const stream = 'icecast.example:8000/live · MP3 128 kbps 44.1 kHz stereo · input Studio tone';
  const cases = [
    { change: { listeners: null }, line: stream, counters: '2 reconnects since start · 4.3 MB sent this session',
      why: 'an unreadable status page: no count' },
    { change: { listeners: 1, reconnects: 1, bytesRelayed: 999 }, line: `${stream} · 1 listener`,
      counters: '1 reconnect since start · 999 B sent this session', why: 'one of each' },
    { change: { listeners: 0, reconnects: 0, bytesRelayed: 12_500_000_000 }, line: `${stream} · 0 listeners`,
      counters: '0 reconnects since start · 13 GB sent this session', why: 'nobody listens: still a count' },
    { change: { streamAddress: '', streamFormat: '', input: '', listeners: null, reconnects: 0, bytesRelayed: 0 },
      line: '', counters: '', why: 'before the first stream settings' },
  ];
  for (const c of cases) {
    Object.assign(stub.activity, c.change);
    await poll(page);
    assert.equal(await textOf(page, '#streamLine'), c.line, c.why);
    assert.equal(await textOf(page, '#counters'), c.counters, c.why);
  }
  // The agent gone: none of it is vouched for.
  Object.assign(stub.activity, { streamAddress: 'icecast.example:8000/live', listeners: 5, reconnects: 3 });
  await poll(page);
  assert.notEqual(await textOf(page, '#streamLine'), '');
  const down = (req, res) => { res.socket.destroy(); return true; };
  stub.hooks.set('GET /api/state', down);
  stub.hooks.set('GET /api/activity', down);
  stub.hooks.set('GET /api/events', down);
  await until(async () => { await page.clock.runFor(2000); await settle(page); return visible(page, '#offline'); }, 'the lost banner');
  assert.equal(await textOf(page, '#streamLine'), '');
  assert.equal(await textOf(page, '#counters'), '');
});

test('Lately keeps the whole history with filters for titles and events; each filter says when it has nothing', async () => {
  paired({}, { streaming: true, levelDb: -20 });
  const history = [
    { at: '2024-05-01T09:59:00Z', text: 'Settings saved: silence level -50 -> -45', kind: 'event' },
    { at: '2024-05-01T09:58:00Z', text: 'Ad break (2 min 0 s)', kind: 'ad' },
    { at: '2024-05-01T09:57:00Z', text: 'Artist - Song', kind: 'song' },
    { at: '2024-05-01T09:50:00Z', text: 'On the air', kind: 'event' },
    { at: '2024-05-01T09:49:00Z', text: 'Lumivane Encoder 1.0.24 started', kind: 'event' },
  ];
  for (let i = 0; i < 195; i++) {
    history.push({ at: new Date(Date.parse('2024-05-01T09:00:00Z') - i * 60000).toISOString(), text: `Old ${i}`, kind: 'song' });
  }
  // The reply's few newest titles and events are not what the page shows:
  // the history is.
  Object.assign(stub.activity, { history, titles: [history[1]], events: [history[0]] });
  const page = await open();
  const rows = () => page.$$eval('#titles li', (ls) => ls.map((l) => [...l.children].map((c) => c.textContent)));
  const all = await rows();
  assert.equal(all.length, 200);
  assert.deepEqual(all.slice(0, 5), [
    ['11:59:00 AM', 'Event', 'Settings saved: silence level -50 -> -45'], ['11:58:00 AM', 'Ad', 'Ad break (2 min 0 s)'],
    ['11:57:00 AM', 'Song', 'Artist - Song'], ['11:50:00 AM', 'Event', 'On the air'],
    ['11:49:00 AM', 'Event', 'Lumivane Encoder 1.0.24 started']]);
  assert.equal(await page.$eval('#titles', (e) => e.scrollHeight > e.clientHeight), true, 'a long history scrolls in its card');
  const pressed = () => page.$$eval('.filters button', (bs) => bs.map((b) => [b.textContent, b.getAttribute('aria-pressed')]));
  assert.deepEqual(await pressed(), [['All', 'true'], ['Titles', 'false'], ['Events', 'false']]);

  await page.click('.filters button:has-text("Events")');
  assert.deepEqual(await rows(), [
    ['11:59:00 AM', 'Event', 'Settings saved: silence level -50 -> -45'], ['11:50:00 AM', 'Event', 'On the air'],
    ['11:49:00 AM', 'Event', 'Lumivane Encoder 1.0.24 started']]);
  assert.deepEqual(await pressed(), [['All', 'false'], ['Titles', 'false'], ['Events', 'true']]);
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'lately-events');
  // The filter holds across polls.
  history.unshift({ at: '2024-05-01T10:00:30Z', text: 'Next Song', kind: 'song' });
  await poll(page);
  assert.equal((await rows()).length, 3);

  await page.click('.filters button:has-text("Titles")');
  const titles = await rows();
  assert.equal(titles.length, 198);
  assert.deepEqual(titles.slice(0, 3).map((r) => r[1]), ['Song', 'Ad', 'Song']);
  assert.ok(titles.every((r) => r[1] !== 'Event'));
  assert.equal(await visible(page, '#noTitles'), false);

  // A filter with nothing to show says so.
  stub.activity.history = history.filter((t) => t.kind === 'event');
  await poll(page);
  assert.deepEqual(await rows(), []);
  assert.equal(await textOf(page, '#noTitles'), 'No titles yet.');
  stub.activity.history = history.filter((t) => t.kind !== 'event');
  await page.click('.filters button:has-text("Events")');
  await poll(page);
  assert.deepEqual(await rows(), []);
  assert.equal(await textOf(page, '#noTitles'), 'No events yet.');
  assert.equal(await visible(page, '#noTitles'), true);
  await page.click('.filters button:has-text("All")');
  assert.equal((await rows()).length, 198);
  assert.equal(await visible(page, '#noTitles'), false);
  assert.deepEqual(await axeViolations(page), []);
});

test('what happened lately: titles with their kind, the ad break, the link error while streaming, the log', async () => {
  paired({}, { streaming: true, levelDb: -20, nowPlaying: 'Spot - Car dealer' });
  Object.assign(stub.activity, {
    onAirSince: '2024-05-01T09:00:00Z',
    titles: [
      { at: '2024-05-01T09:59:50Z', text: 'Spot - Car dealer', kind: 'ad' },
      { at: '2024-05-01T09:56:00Z', text: 'Artist - <Song>', kind: 'song' },
    ],
    adBreakEnd: '2024-05-01T10:01:24Z',
    linkError: "can't reach Lumivane (connection refused)", linkErrorAt: '2024-05-01T09:58:00Z',
    log: ['2024/05/01 11:59:50 now playing: Spot - Car dealer (ad)', '2024/05/01 11:58:00 error: <x>'],
  });
  const page = await open();
  assert.equal(await textOf(page, '#nowPlaying'), 'Ad: Spot - Car dealer', 'an ad is not shown as a song');
  assert.deepEqual(await page.$$eval('#titles li', (ls) => ls.map((l) => [...l.children].map((c) => c.textContent))),
    [['11:59:50 AM', 'Ad', 'Spot - Car dealer'], ['11:56:00 AM', 'Song', 'Artist - <Song>']]);
  assert.equal(await textOf(page, '#adBreak'), 'Ad break — 1:23 left');
  await page.clock.runFor(3000);
  assert.equal(await textOf(page, '#adBreak'), 'Ad break — 1:20 left');
  assert.equal(await textOf(page, '#linkError'),
    "Titles and ad breaks are not reaching Lumivane: can't reach Lumivane (connection refused) (since 11:58:00 AM)");
  assert.equal(await visible(page, '#log'), false, 'the log waits under Details');
  await page.click('summary:has-text("Details")');
  assert.equal(await textOf(page, '#log'),
    '2024/05/01 11:59:50 now playing: Spot - Car dealer (ad)\n2024/05/01 11:58:00 error: <x>');
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'lately');
  await page.clock.runFor(90000);
  assert.equal(await textOf(page, '#adBreak'), '', 'the break is over');
});

test('a missing audio engine says what to do', async () => {
  paired();
  Object.assign(stub.activity, { ffmpegFound: false,
    ffmpegHelp: 'The audio engine, ffmpeg, was not found. Put ffmpeg.exe beside lumivane-encoder.exe.' });
  stub.devicesError = 'no sound inputs found';
  const page = await open();
  await devicesLoaded(page);
  assert.equal(await textOf(page, '#engine'), 'The audio engine, ffmpeg, was not found. Put ffmpeg.exe beside lumivane-encoder.exe.');
  assert.deepEqual(await options(page, '#device'),
    [['', 'The audio engine, ffmpeg, was not found. Put ffmpeg.exe beside lumivane-encoder.exe.']]);
});

test('accessible: one h1, a live status card, alerts for errors, focus after pairing and disconnecting, 360 px wide', async () => {
  const page = await open({ contextOptions: { viewport: { width: 360, height: 740 } } });
  assert.deepEqual(await page.$$eval('h1', (hs) => hs.map((h) => h.textContent)), ['Lumivane Encoder' + AGENT_VERSION]);
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'pairing-phone');
  await page.keyboard.type('123456');
  await page.keyboard.press('Enter');
  await until(() => visible(page, '#paired'), 'the paired view');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'device', 'focus on the first field that appeared');
  await devicesLoaded(page);
  // Only the badge and the alarm lines are announced; the ticking counters are not.
  assert.deepEqual(await page.$$eval('[aria-live]', (es) => es.map((e) => `${e.id}:${e.getAttribute('aria-live')}`)),
    ['badge:polite', 'offAir:polite', 'alarm:polite']);
  assert.deepEqual(await page.$$eval('#statusCard .err, #pairError, #saveError', (es) => es.map((e) => e.getAttribute('role'))),
    ['alert', 'alert', 'alert', 'alert', 'alert']);
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 360), 'nothing wider than the phone');
  assert.deepEqual(await axeViolations(page), []);
  await shoot(page, 'paired-phone');
  await page.click('#disconnect');
  await until(() => visible(page, '#pairing'), 'the pairing card');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'code');
});

// The built agent: the service stand-in accepts 123456, and the capture
// stand-in beside a copy of the agent offers "Studio tone" and "Silent input".
test('the real agent: pair with a code, choose an input, save', { timeout: 180000 }, async (t) => {
  if (!AGENT_BIN || !process.env.BUILD_DIR || !process.env.SOURCE_DIR) {
    t.skip('AGENT_BIN, BUILD_DIR and SOURCE_DIR are set when run through ctest');
    return;
  }
  const undo = [];
  try {
    // Another agent may still be winding down on the one control port.
    await waitFor(async () => !(await portOpen()), 60000, `port ${PORT} to be free`);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-page-'));
    undo.push(() => fs.rmSync(dir, { recursive: true, force: true }));
    const bin = path.join(dir, 'lumivane-encoder');
    fs.copyFileSync(AGENT_BIN, bin);
    fs.chmodSync(bin, 0o755);
    for (const [standin, tool] of [['capture-ffmpeg', 'ffmpeg'], ['capture-pactl', 'pactl']]) {
      fs.copyFileSync(path.join(process.env.SOURCE_DIR, 'tests', 'support', standin), path.join(dir, tool));
      fs.chmodSync(path.join(dir, tool), 0o755);
    }
    const service = await startService();
    undo.push(() => service.stop());
    const config = freshConfig();
    undo.push(() => config.cleanup());
    fs.mkdirSync(config.appDir, { recursive: true });
    fs.writeFileSync(path.join(config.appDir, 'settings.json'), JSON.stringify({ serverUrl: service.url }));
    const agent = startAgent(['--background'], config, {}, bin);
    undo.push(() => stopAgent(agent));

    await waitFor(portOpen, 30000, 'the agent to listen');
    if ((await request('GET', '/api/state')).status === 404) {
      t.skip('this agent build has no control API yet');
      return;
    }
    const page = await open({ url: `http://127.0.0.1:${PORT}/`, clock: false, wait: false });
    await until(() => visible(page, '#pairing'), 'the pairing card');
    assert.equal(await textOf(page, '#version'), AGENT_VERSION);

    await page.fill('#code', '000000');
    await page.click('button:has-text("Connect")');
    await until(async () => (await textOf(page, '#pairError')) !== '', 'the refusal');
    assert.equal(await textOf(page, '#pairError'), 'invalid or expired pairing code');

    await page.fill('#code', '123456');
    await page.fill('#name', 'E2E <Studio>');
    await page.click('button:has-text("Connect")');
    await until(() => visible(page, '#paired'), 'the paired view');
    await waitFor(async () => (await options(page, '#device')).length === 3, 15000, 'the input list');
    assert.deepEqual(await options(page, '#device'),
      [['', 'Choose…'], ['Studio tone', 'Studio tone'], ['Silent input', 'Silent input']]);

    await page.selectOption('#device', 'Silent input');
    await page.click('button:has-text("Save")');
    await until(async () => (await textOf(page, '#saved')) === 'Saved', 'the Saved note');
    const saved = JSON.parse(fs.readFileSync(path.join(config.appDir, 'settings.json'), 'utf8'));
    assert.equal(saved.device, 'Silent input');
    assert.equal(saved.token, 'tok-demo');
    assert.equal(saved.name, 'E2E <Studio>');
    const state = async () => JSON.parse((await request('GET', '/api/state')).body);
    const view = await state();
    assert.equal(view.device, 'Silent input');
    assert.equal(view.token, '');

    // The switch reaches the agent's sign-in registration, and polls show it.
    const was = await page.isChecked('#startup');
    await page.click('#startup');
    await waitFor(async () => (await state()).startup === !was, 10000, 'the registration to change');
    await waitFor(async () => (await page.isChecked('#startup')) === !was, 10000, 'a poll to show it');

    await page.click('button:has-text("Disconnect from Lumivane")');
    await until(() => visible(page, '#pairing'), 'the pairing card again');
    assert.equal(page.dialogs.length, 1);
    assert.equal(JSON.parse(fs.readFileSync(path.join(config.appDir, 'settings.json'), 'utf8')).token, '');
  } finally {
    for (const step of undo.reverse()) await step();
  }
});
