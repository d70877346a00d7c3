// A real icecast2 on a free loopback port, configured in a temporary folder.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { sleep } from './agent.mjs';

// Icecast refreshes a mount's byte counts in its statistics this often; it
// cannot be told otherwise.
export const ICECAST_STATS_PERIOD_MS = 5000;

export function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// Icecast ends at once when its port is taken: a port found free a moment ago
// can be handed to another program's outgoing connection before Icecast binds
// it. A port of our own choosing is then tried again elsewhere; a port the
// caller named (a restart on the same address) is tried again for a while.
export async function startIcecast({ port, sourcePassword = 'hackme', adminPassword = 'adminpw' } = {}) {
  const named = Boolean(port);
  for (let attempt = 1; ; attempt++) {
    const chosen = port || await freePort();
    const started = await startIcecastOnce({ port: chosen, sourcePassword, adminPassword });
    if (started.icecast) return started.icecast;
    if (attempt >= 5) {
      throw new Error(`icecast2 did not start on port ${chosen}: ${started.why || 'no answer'}`);
    }
    if (!named) port = undefined;
    await sleep(200);
  }
}

async function startIcecastOnce({ port, sourcePassword, adminPassword }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-icecast-'));
  fs.chmodSync(dir, 0o777);
  // Icecast refuses to run as root unless it may drop to an ordinary user.
  const owner = process.getuid?.() === 0
    ? '<changeowner><user>nobody</user><group>nogroup</group></changeowner>' : '';
  const config = `<icecast>
  <location>loopback</location><admin>test@localhost</admin>
  <limits><clients>20</clients><sources>4</sources><queue-size>524288</queue-size>
    <client-timeout>30</client-timeout><header-timeout>15</header-timeout>
    <source-timeout>10</source-timeout><burst-size>65535</burst-size></limits>
  <authentication><source-password>${sourcePassword}</source-password>
    <relay-password>relaypw</relay-password><admin-user>admin</admin-user>
    <admin-password>${adminPassword}</admin-password></authentication>
  <hostname>127.0.0.1</hostname>
  <listen-socket><port>${port}</port><bind-address>127.0.0.1</bind-address></listen-socket>
  <fileserve>1</fileserve>
  <paths><basedir>/usr/share/icecast2</basedir><logdir>${dir}</logdir>
    <webroot>/usr/share/icecast2/web</webroot><adminroot>/usr/share/icecast2/admin</adminroot></paths>
  <logging><accesslog>-</accesslog><errorlog>-</errorlog><loglevel>2</loglevel></logging>
  <security><chroot>0</chroot>${owner}</security>
</icecast>
`;
  const file = path.join(dir, 'icecast.xml');
  fs.writeFileSync(file, config);
  fs.chmodSync(file, 0o644);
  const child = spawn('icecast2', ['-c', file], { stdio: ['ignore', 'ignore', 'pipe'] });
  // Taken at once: an Icecast that ends (or is ended by a signal) before
  // anyone waits for it has already sent its one 'exit'.
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  const running = () => child.exitCode === null && child.signalCode === null;
  let said = '';
  child.stderr.on('data', (d) => { said = (said + d).slice(-2000); });
  const url = `http://127.0.0.1:${port}`;
  const end = Date.now() + 15000;
  for (;;) {
    try {
      if ((await fetch(`${url}/status-json.xsl`, { signal: AbortSignal.timeout(2000) })).status === 200) break;
    } catch {}
    if (!running() || Date.now() > end) {
      const late = running();
      if (late) child.kill('SIGKILL');
      const { code, signal } = await exited;
      fs.rmSync(dir, { recursive: true, force: true });
      const how = late ? 'no answer within 15 s' : signal ? `ended by ${signal}` : `exited with ${code}`;
      return { why: [how, ...said.trim().split('\n').slice(-3)].filter(Boolean).join(' / ') };
    }
    await sleep(100);
  }
  return { icecast: {
    port, url, adminPassword, pid: child.pid,
    async sources() {
      try {
        const s = (await (await fetch(`${url}/status-json.xsl`)).json()).icestats.source;
        return s === undefined ? [] : Array.isArray(s) ? s : [s];
      } catch { return []; }
    },
    async mount(name) {
      return (await this.sources()).find((s) => s.listenurl?.endsWith(name));
    },
    // One number from the admin statistics of a mount, e.g. total_bytes_read.
    async adminStat(mount, name) {
      const res = await fetch(`${url}/admin/stats`, { headers: {
        Authorization: `Basic ${Buffer.from(`admin:${adminPassword}`).toString('base64')}` } });
      const xml = await res.text();
      const at = xml.indexOf(`<source mount="${mount}">`);
      if (at < 0) return undefined;
      const m = xml.slice(at).match(new RegExp(`<${name}>(\\d+)</${name}>`));
      return m ? Number(m[1]) : undefined;
    },
    async stop() {
      if (running()) child.kill('SIGKILL');
      await exited;
    },
    cleanup() { fs.rmSync(dir, { recursive: true, force: true }); },
  } };
}

// Reads some of the stream as a listener would and returns the bytes.
export async function listen(url, bytes = 16384) {
  const res = await fetch(url);
  if (res.status !== 200) throw new Error(`listening to ${url}: status ${res.status}`);
  const reader = res.body.getReader();
  const chunks = [];
  let total = 0;
  while (total < bytes) {
    const { value, done } = await reader.read();
    if (done) break;
    chunks.push(value);
    total += value.length;
  }
  await reader.cancel();
  return Buffer.concat(chunks);
}
