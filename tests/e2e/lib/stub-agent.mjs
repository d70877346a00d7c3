// A stand-in for the agent's local interface, for suites that exercise the
// control page alone: it serves the page from the source tree and answers the
// JSON calls and the level events from memory, in the agent's reply shapes.
// Tests reach into `state`, `activity`, `devices` and `hooks` directly to
// stage what the page sees.
import fs from 'node:fs';
import http from 'node:http';
import { fileURLToPath } from 'node:url';
import { AGENT_VERSION } from './version.mjs';

export const PAGE = fileURLToPath(new URL('../../../src/encoder/page.html', import.meta.url));

const NEVER = '0001-01-01T00:00:00Z';

// The agent's view of a fresh, unpaired install.
export function initialState() {
  return {
    serverUrl: 'https://lumivane.example', token: '', name: 'STUDIO-PC', device: '',
    metaSource: 'http', metaFile: '', metaFormat: 'artist - title', adWords: 'ad, advert',
    adSeconds: 120, silenceDb: -50, fmSource: 'none', fmDevice: '', fmFreq: '',
    paired: false,
    status: {
      streaming: false, since: NEVER, levelDb: -90, silent: false, nowPlaying: '',
      lastError: '', errorAt: NEVER, station: '', bitrate: 0,
      fm: { on: false, levelDb: 0, silent: false, error: '' },
    },
    version: AGENT_VERSION, startup: false,
  };
}

// The activity reply of an agent that has done nothing yet. Its `history`
// (titles and events together, newest first) is left out unless a test
// stages one: the page then merges `titles` and `events`, as it does for an
// agent without one.
export function initialActivity() {
  return {
    onAirSince: NEVER, reconnects: 0, bytesRelayed: 0, nextRetry: NEVER, attempt: 0,
    linkError: '', linkErrorAt: NEVER, offAirSince: NEVER, connecting: false, silentSince: NEVER,
    system: 'linux', streamAddress: '', streamFormat: '', input: '', listeners: null,
    titles: [], events: [], adBreakEnd: NEVER,
    ffmpegFound: true, ffmpegHelp: '', log: [],
  };
}

// The agent escapes <, > and & inside strings; so does the stand-in, so the
// page sees the same bytes.
function encode(value) {
  return JSON.stringify(value).replace(/[<>&\u2028\u2029]/g,
    (c) => `\\u${c.charCodeAt(0).toString(16).padStart(4, '0')}`) + '\n';
}

function readBody(req) {
  return new Promise((resolve) => {
    let data = '';
    req.setEncoding('utf8');
    req.on('data', (d) => { data += d; });
    req.on('end', () => resolve(data));
  });
}

function parse(body) {
  try { return JSON.parse(body); } catch { return undefined; }
}

// Keys match fields without regard to letter case, as the agent's decoder does.
function member(obj, name) {
  if (!obj || typeof obj !== 'object') return undefined;
  const key = Object.keys(obj).find((k) => k.toLowerCase() === name.toLowerCase());
  return key === undefined ? undefined : obj[key];
}

export async function startStub() {
  const stub = {
    state: initialState(),
    activity: initialActivity(),
    devices: ['Studio tone', 'Silent input'],
    devicesError: '',
    pairCode: '123456',
    startupError: '',
    requests: [],
    // "METHOD /path" -> (req, res, body) => boolean; true means the hook wrote the reply.
    hooks: new Map(),
  };

  const reply = (res, status, value) => {
    res.writeHead(status, { 'Content-Type': 'application/json' });
    res.end(encode(value));
  };

  const handlers = {
    'GET /api/state': (res) => reply(res, 200, stub.state),
    'GET /api/activity': (res) => reply(res, 200, stub.activity),
    // One event a reply after a block's time, and ask again at once, as the
    // agent does while a stream runs.
    'GET /api/events': (res) => {
      setTimeout(() => {
        const { streaming, levelDb, silent } = stub.state.status;
        res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
        res.end(`retry: 0\ndata: ${JSON.stringify({ streaming, levelDb, silent })}\n\n`);
      }, 100);
    },
    'GET /api/devices': (res) => (stub.devicesError
      ? reply(res, 400, { error: stub.devicesError }) : reply(res, 200, stub.devices)),
    'POST /api/pair': (res, body) => {
      const code = member(parse(body), 'code');
      if (typeof code !== 'string' || code.trim() !== stub.pairCode) {
        return reply(res, 400, { error: 'That pairing code is not valid' });
      }
      const name = member(parse(body), 'name');
      stub.state.name = typeof name === 'string' && name !== '' ? name : 'STUDIO-PC';
      stub.state.paired = true;
      return reply(res, 200, { ok: true });
    },
    // As the agent: one whole object; a member of the wrong type (null
    // included) refuses it, naming the field; a member left out keeps its value.
    'POST /api/settings': (res, body) => {
      const input = parse(body);
      if (!input || typeof input !== 'object' || Array.isArray(input)) {
        return reply(res, 400, { error: 'bad settings' });
      }
      const texts = ['serverUrl', 'token', 'name', 'device', 'metaSource', 'metaFile', 'metaFormat', 'adWords',
        'fmSource', 'fmDevice', 'fmFreq'];
      for (const k of [...texts, 'adSeconds', 'silenceDb']) {
        const v = member(input, k);
        const fits = texts.includes(k) ? typeof v === 'string' : Number.isInteger(v);
        if (v !== undefined && !fits) return reply(res, 400, { error: `bad settings: "${k}" has the wrong type` });
      }
      const s = stub.state;
      for (const k of ['device', 'metaSource', 'metaFile', 'metaFormat', 'adWords', 'fmSource', 'fmDevice', 'fmFreq']) {
        const v = member(input, k);
        if (v !== undefined) s[k] = v;
      }
      const ad = member(input, 'adSeconds') ?? 0;
      const silence = member(input, 'silenceDb') ?? 0;
      if (ad > 0) s.adSeconds = ad;
      if (silence < 0) s.silenceDb = silence;
      return reply(res, 200, { ok: true });
    },
    'POST /api/startup': (res, body) => {
      const input = parse(body);
      const on = member(input, 'on');
      if (!input || typeof input !== 'object' || Array.isArray(input) || Object.keys(input).length !== 1 ||
          typeof on !== 'boolean') {
        return reply(res, 400, { error: 'bad start-up setting: send {"on": true} or {"on": false}' });
      }
      if (stub.startupError) return reply(res, 400, { error: stub.startupError });
      stub.state.startup = on;
      return reply(res, 200, { ok: true });
    },
    // The supervisor's wait is cut short only while it waits.
    'POST /api/retry': (res) => {
      const a = stub.activity;
      const retrying = !stub.state.status.streaming && !a.connecting && a.nextRetry !== NEVER;
      if (retrying) Object.assign(a, { connecting: true, nextRetry: NEVER, attempt: a.attempt + 1 });
      return reply(res, 200, { ok: true, retrying });
    },
    'POST /api/unpair': (res) => {
      stub.state.paired = false;
      return reply(res, 200, { ok: true });
    },
  };

  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url, 'http://stub');
    const route = `${req.method} ${url.pathname}`;
    stub.requests.push({ method: req.method, path: url.pathname, headers: req.headers, body });
    const hook = stub.hooks.get(route);
    if (hook && (await hook(req, res, body))) return;
    if (route === 'GET /') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(fs.readFileSync(PAGE));
      return;
    }
    const handler = handlers[route];
    if (!handler) {
      res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end('404 page not found\n');
      return;
    }
    handler(res, body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  stub.url = `http://127.0.0.1:${server.address().port}`;

  // Requests of one route, optionally only those after a mark.
  stub.sent = (route, since = 0) => stub.requests.slice(since)
    .filter((r) => `${r.method} ${r.path}` === route);
  stub.mark = () => stub.requests.length;
  stub.reset = () => {
    stub.state = initialState();
    stub.activity = initialActivity();
    stub.devices = ['Studio tone', 'Silent input'];
    stub.devicesError = '';
    stub.startupError = '';
    stub.requests = [];
    stub.hooks.clear();
  };
  stub.close = () => new Promise((resolve) => {
    server.closeAllConnections();
    server.close(resolve);
  });
  return stub;
}
