// The three streamers under test, each started on its own Icecast mount with
// the same 44.1 kHz stereo tone at 128 kbps: the agent (with the capture
// stand-in as its ffmpeg), darkice fed raw PCM through a FIFO, and liquidsoap
// with its own sine source.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { alive, childrenOf, descendantsOf, end, exeOf, sleep, waitFor } from './proc.mjs';
import { installAgent } from '../../tests/e2e/lib/agent.mjs';

export const AGENT_PORT = 8767;
export const AGENT_HOST = `127.0.0.1:${AGENT_PORT}`;
export const BITRATE = 128;
export const SOURCE_PASSWORD = 'bench-source';
// The capture stand-in's "Studio tone", the same expression everywhere.
export const TONE = 'aevalsrc=0.1*sin(2*PI*440*t)|0.1*sin(2*PI*440*t):s=44100';

export function portOpen(port = AGENT_PORT) {
  return new Promise((resolve) => {
    const s = net.connect({ host: '127.0.0.1', port });
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

function collect(child) {
  child.output = '';
  child.stdout?.on('data', (d) => { child.output = (child.output + d).slice(-20000); });
  child.stderr?.on('data', (d) => { child.output = (child.output + d).slice(-20000); });
  return child;
}

// Resolves with the time the mount first shows in Icecast's status, polled
// every 10 ms; fails early when the contender dies first.
export async function waitLive(icecast, mount, child, timeoutMs = 30000) {
  return waitFor(async () => {
    if (child.exitCode !== null || child.signalCode !== null)
      throw new Error(`${path.basename(child.spawnfile)} exited before ${mount} went live:\n${child.output}`);
    return (await icecast.mount(mount)) ? performance.now() : 0;
  }, timeoutMs, `${mount} to go live`);
}

// One request to the agent's control address, with the exact Host it admits.
export function agentRequest(method, urlPath, { body, agent = false, timeoutMs = 10000 } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port: AGENT_PORT, method, path: urlPath, agent,
      headers: { Host: AGENT_HOST, ...(body ? { 'Content-Type': 'application/json' } : {}) } }, (res) => {
      let data = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { data += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.setTimeout(timeoutMs, () => req.destroy(new Error(`no answer to ${method} ${urlPath}`)));
    if (body) req.write(body);
    req.end();
  });
}

export function settingsBody(device) {
  return JSON.stringify({ device, metaSource: 'http', metaFile: '', metaFormat: 'artist - title',
    adWords: 'commercial, spot break, ad break', adSeconds: 120, silenceDb: -50, fmSource: 'none',
    fmDevice: '', fmFreq: '' });
}

function makeFifo(file) {
  const mk = spawnSync('mkfifo', ['-m', '600', file], { encoding: 'utf8' });
  if (mk.status !== 0) throw new Error(`mkfifo failed: ${mk.stderr}`);
  return file;
}

// The sound the contender streams. "fed": tone-feeder writes the tone into a
// FIFO in real time, as a capture card would; "generated": ffmpeg computes it
// from an expression, paced by -re, as the capture stand-in of the suites does.
function startSource(tone, fifo) {
  if (tone.mode === 'fed') return collect(spawn(tone.feeder, [fifo], { stdio: ['ignore', 'pipe', 'pipe'] }));
  return collect(spawn('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-re', '-f', 'lavfi',
    '-i', TONE, '-f', 's16le', '-acodec', 'pcm_s16le', '-ar', '44100', '-ac', '2', '-y', fifo],
  { stdio: ['ignore', 'pipe', 'pipe'] }));
}

export class Agent {
  constructor({ work, bin, standin, service, mount, index, tone, env = {} }) {
    this.dir = path.join(work, `agent-${index}`);
    this.mount = mount;
    this.bin = installAgent(path.join(this.dir, 'install'), { bin, standin });
    this.starts = path.join(this.dir, 'ffmpeg-starts.log');
    const appDir = path.join(this.dir, 'config', 'Lumivane Encoder');
    fs.mkdirSync(appDir, { recursive: true });
    fs.writeFileSync(path.join(appDir, 'settings.json'),
      JSON.stringify({ serverUrl: service.url, token: service.token, device: 'Studio tone' }));
    // The agent never gets to open a real browser.
    const bindir = path.join(this.dir, 'bin');
    fs.mkdirSync(bindir, { recursive: true });
    fs.writeFileSync(path.join(bindir, 'xdg-open'), '#!/bin/sh\nexit 0\n');
    fs.chmodSync(path.join(bindir, 'xdg-open'), 0o755);
    this.env = { ...process.env, XDG_CONFIG_HOME: path.join(this.dir, 'config'),
      CAPTURE_STANDIN_LOG: this.starts, PATH: `${bindir}:${process.env.PATH}` };
    // A bundle named for this shell (some machines set one for every program)
    // is not what a station's PC has.
    delete this.env.SSL_CERT_FILE;
    // Nor is this machine's OpenSSL policy, which puts P-384 before X25519
    // for every program and so triples the cost of each handshake.
    this.env.OPENSSL_CONF = '/dev/null';
    if (service.certDirs) this.env.SSL_CERT_DIR = service.certDirs;
    Object.assign(this.env, env);
    this.tone = tone;
    if (tone.mode === 'fed') {
      this.fifo = makeFifo(path.join(this.dir, 'tone.fifo'));
      Object.assign(this.env, { CAPTURE_STANDIN_FFMPEG: tone.fifoFfmpeg, BENCH_TONE_FIFO: this.fifo });
    }
    this.log = path.join(appDir, 'encoder.log');
  }

  async start(icecast) {
    // Another agent (a suite, a demo) may hold the port for a while on a
    // shared machine: wait for it rather than lose the runs made so far.
    if (await portOpen()) {
      console.log(`[bench] port ${AGENT_PORT} is taken by another program; waiting up to 10 minutes`);
      await waitFor(async () => !(await portOpen()), 600000, `port ${AGENT_PORT} to be free`, 1000);
    }
    // The feeder waits for a reader, as a sound card waits to be opened.
    if (this.fifo) this.feeder = startSource(this.tone, this.fifo);
    const t0 = performance.now();
    this.startedAt = t0;
    this.child = collect(spawn(this.bin, ['--background'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] }));
    const onAir = this.watchOnAir();
    const live = await waitLive(icecast, this.mount, this.child);
    this.startToLive = live - t0;
    // The agent's own word that the server took the stream, apart from the
    // time the server's status listing shows the mount.
    this.startToOnAir = (await onAir) - t0;
    this.ffmpeg = await this.currentFfmpeg();
    return this;
  }

  // When the log first says "on the air", read every 5 ms; NaN when it has
  // not said so within 30 s.
  async watchOnAir() {
    const end = performance.now() + 30000;
    while (performance.now() < end && this.child.exitCode === null && this.child.signalCode === null) {
      try { if (fs.readFileSync(this.log, 'utf8').includes('on the air')) return performance.now(); } catch {}
      await sleep(5);
    }
    return NaN;
  }

  get pid() { return this.child.pid; }

  // The running session's ffmpeg: the agent's child once the stand-in has
  // exec'd the real program (its grandchild under the benchmark's fd3-tap).
  async currentFfmpeg() {
    return waitFor(() => descendantsOf(this.pid).find((p) => /\/ffmpeg$/.test(exeOf(p)) && alive(p)),
      10000, "the agent's ffmpeg");
  }

  startCount() {
    try { return fs.readFileSync(this.starts, 'utf8').split('\n').filter(Boolean).length; } catch { return 0; }
  }

  // A new input saved on the control page, timed until the new session's
  // ffmpeg has been started (the stand-in logs each start as its first act).
  async switchInput(device) {
    const before = this.startCount();
    const t0 = performance.now();
    const r = await agentRequest('POST', '/api/settings', { body: settingsBody(device) });
    if (r.status !== 200) throw new Error(`settings refused: ${r.status} ${r.body}`);
    const started = await waitFor(() => (this.startCount() > before ? performance.now() : 0), 120000,
      'the new session to start', 2);
    return started - t0;
  }

  async stop() {
    if (!this.child) return;
    const sessions = descendantsOf(this.pid);
    await end(this.pid);
    for (const pid of sessions) await end(pid);
    await end(this.feeder?.pid);
    await waitFor(async () => !(await portOpen()), 15000, `port ${AGENT_PORT} to close`, 50);
  }
}

export class Darkice {
  constructor({ work, icePort, mount, index, tone }) {
    this.dir = path.join(work, `darkice-${index}`);
    this.mount = mount;
    this.tone = tone;
    fs.mkdirSync(this.dir, { recursive: true });
    this.fifo = makeFifo(path.join(this.dir, 'tone.fifo'));
    // ALSA's file plugin reads the capture stream from a file: the FIFO. The
    // null slave takes no time of its own, so the feeder sets the pace.
    fs.writeFileSync(path.join(this.dir, '.asoundrc'), `pcm.benchfifo {
  type file
  slave.pcm "null"
  file "/dev/null"
  infile "${this.fifo}"
  format "raw"
}
`);
    // darkice turns quality q into LAME's -q (1 - q) * 10: 0.7 is -q 3, what
    // ffmpeg's libmp3lame (and so the agent) uses when it is not told.
    this.config = path.join(this.dir, 'darkice.cfg');
    fs.writeFileSync(this.config, `[general]
duration = 0
bufferSecs = 1
reconnect = no

[input]
device = benchfifo
sampleRate = 44100
bitsPerSample = 16
channel = 2

[icecast2-0]
bitrateMode = cbr
format = mp3
bitrate = ${BITRATE}
quality = 0.7
server = 127.0.0.1
port = ${icePort}
password = ${SOURCE_PASSWORD}
mountPoint = ${mount.replace(/^\//, '')}
name = Bench darkice
public = no
`);
  }

  async start(icecast) {
    this.feeder = startSource(this.tone, this.fifo);
    const t0 = performance.now();
    this.child = collect(spawn('darkice', ['-v', '1', '-c', this.config],
      { env: { ...process.env, HOME: this.dir }, stdio: ['ignore', 'pipe', 'pipe'] }));
    const live = await waitLive(icecast, this.mount, this.child);
    this.startToLive = live - t0;
    return this;
  }

  get pid() { return this.child.pid; }

  async stop() {
    await end(this.child?.pid);
    await end(this.feeder?.pid);
  }
}

export class Liquidsoap {
  constructor({ work, icePort, mount, index }) {
    // Its own sine source is liquidsoap's sound card in either tone mode.
    this.dir = path.join(work, `liquidsoap-${index}`);
    this.mount = mount;
    fs.mkdirSync(this.dir, { recursive: true });
    this.script = path.join(this.dir, 'tone.liq');
    // Root runs need the explicit permission. internal_quality is LAME's -q,
    // set to ffmpeg's default so that all three encode alike.
    fs.writeFileSync(this.script, `settings.init.allow_root.set(true)
settings.log.stdout.set(true)
settings.log.file.set(false)
settings.log.level.set(3)
settings.frame.audio.samplerate.set(44100)
output.icecast(%mp3(bitrate=${BITRATE}, samplerate=44100, stereo=true, internal_quality=3),
  host="127.0.0.1", port=${icePort}, password="${SOURCE_PASSWORD}", mount="${mount.replace(/^\//, '')}",
  name="Bench liquidsoap", public=false,
  mksafe(sine(amplitude=0.1, 440.)))
`);
  }

  async start(icecast) {
    const t0 = performance.now();
    this.child = collect(spawn('liquidsoap', [this.script], { stdio: ['ignore', 'pipe', 'pipe'] }));
    const live = await waitLive(icecast, this.mount, this.child, 60000);
    this.startToLive = live - t0;
    return this;
  }

  get pid() { return this.child.pid; }

  async stop() { await end(this.child?.pid); }
}

// The control page's poll: GET /api/state every 2 s over one kept-alive
// connection, as a browser tab does.
export function startPolling(everyMs = 2000) {
  const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
  let count = 0;
  let failures = 0;
  let stopped = false;
  let wake = () => {};
  const loop = (async () => {
    while (!stopped) {
      try {
        const r = await agentRequest('GET', '/api/state', { agent });
        if (r.status === 200) count++; else failures++;
      } catch { failures++; }
      await new Promise((r) => { wake = r; setTimeout(r, everyMs); });
    }
  })();
  return {
    async stop() { stopped = true; wake(); await loop; agent.destroy(); return { count, failures }; },
  };
}
