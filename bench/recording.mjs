// What recording the stream costs: the agent streaming the capture
// stand-in's tone at 128 kbps to a real icecast2 for a while with recording
// on, then again with it off, the same set-up otherwise. For each run the CPU
// time (user + system, /proc/<pid>/stat) of the agent and of its ffmpeg over
// the window, the bytes the recording folder grew by and the bytes the agent
// had the kernel write (/proc/<pid>/io); the difference in the agent's CPU as
// a share of ffmpeg's, and the bytes an hour against 128000 / 8 * 3600.
// Needs port 8767 to itself: run it in a network namespace of its own.
//
//   unshare -n bash -c 'ip link set lo up; node bench/recording.mjs
//       [--build build/linux] [--minutes 10] [--json build/bench/recording.json]'
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..');
process.env.SOURCE_DIR ||= root;
const { freshConfig, installAgent, request, startAgent, stopAgent, waitFor, sleep } = await import('../tests/e2e/lib/agent.mjs');
const { startIcecast } = await import('../tests/e2e/lib/icecast.mjs');
const { startService } = await import('../tests/e2e/lib/service.mjs');
const { cpuTicks, ffmpegOf } = await import('../tests/e2e/lib/procs.mjs');

const BITRATE = 128;
const TICK_S = 0.01;  // USER_HZ on Linux

function options(argv) {
  const o = { build: path.join(root, 'build', 'linux'), minutes: 10, json: path.join(root, 'build', 'bench', 'recording.json') };
  for (let i = 0; i < argv.length; i += 2) {
    const k = argv[i].replace(/^--/, '');
    if (!(k in o) || argv[i + 1] === undefined) throw new Error(`unknown or incomplete option ${argv[i]}`);
    o[k] = typeof o[k] === 'number' ? Number(argv[i + 1]) : argv[i + 1];
  }
  return o;
}

function say(...args) { console.log(`[recording ${new Date().toISOString().slice(11, 19)}]`, ...args); }

function folderBytes(dir) {
  let n = 0;
  for (const f of fs.existsSync(dir) ? fs.readdirSync(dir) : []) n += fs.statSync(path.join(dir, f)).size;
  return n;
}

function written(pid) {
  const io = fs.readFileSync(`/proc/${pid}/io`, 'utf8');
  return Number(io.match(/^write_bytes: (\d+)/m)[1]);
}

async function run({ o, work, icecast, service, record }) {
  const install = path.join(work, `install-${record ? 'on' : 'off'}`);
  const bin = installAgent(install, { bin: path.join(o.build, 'lumivane-encoder') });
  const folder = path.join(work, `recordings-${record ? 'on' : 'off'}`);
  const config = freshConfig();
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'), JSON.stringify({ serverUrl: service.url, token: 'tok-bench',
    device: 'Studio tone', record, recordFolder: folder, recordDays: 42 }));
  const agent = startAgent(['--background'], config, {}, bin);
  try {
    await waitFor(async () => {
      try { return JSON.parse((await request('GET', '/api/state', { timeoutMs: 2000 })).body).status.streaming; } catch { return false; }
    }, 60000, 'the agent on the air');
    // Past the start: the encoder's and the recorder's first steps are not
    // what an hour costs.
    await sleep(5000);
    // The recorder writes once a minute: with it on, the window runs from
    // one write to another, so that the folder holds all it took within.
    const nextWrite = async () => {
      const was = folderBytes(folder);
      await waitFor(async () => folderBytes(folder) !== was, 90000, 'the recorder\'s next write');
    };
    if (record) await nextWrite();
    const ffmpeg = ffmpegOf(agent.pid);
    const start = { at: process.hrtime.bigint(), agent: cpuTicks(agent.pid), ffmpeg: cpuTicks(ffmpeg),
      folder: folderBytes(folder), written: written(agent.pid) };
    await sleep(o.minutes * 60000 - (record ? 5000 : 0));
    if (record) await nextWrite();
    if (ffmpegOf(agent.pid) !== ffmpeg) throw new Error('the agent\'s ffmpeg restarted during the window');
    const wall = Number(process.hrtime.bigint() - start.at) / 1e9;
    const r = { record, wall, agentCpu: (cpuTicks(agent.pid) - start.agent) * TICK_S,
      ffmpegCpu: (cpuTicks(ffmpeg) - start.ffmpeg) * TICK_S, folderBytes: folderBytes(folder) - start.folder,
      writtenBytes: written(agent.pid) - start.written, recording: JSON.parse((await request('GET', '/api/activity')).body).recording };
    say(`recording ${record ? 'on ' : 'off'}: agent ${r.agentCpu.toFixed(2)} s, ffmpeg ${r.ffmpegCpu.toFixed(2)} s CPU in ` +
      `${wall.toFixed(1)} s; folder +${r.folderBytes} B, written ${r.writtenBytes} B`);
    return r;
  } finally {
    await stopAgent(agent);
    config.cleanup();
  }
}

const o = options(process.argv.slice(2));
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-bench-rec-'));
fs.chmodSync(work, 0o755);
let icecast, service;
try {
  icecast = await startIcecast({ sourcePassword: 'hackme' });
  service = await startService(['--token', 'tok-bench', '--stream-port', String(icecast.port), '--password', 'hackme',
    '--bitrate', String(BITRATE), '--station', 'Bench FM'], { bin: path.join(o.build, 'tests', 'fake-service') });
  say(`${os.cpus().length} cores, ${os.cpus()[0]?.model?.trim()}; ${o.minutes} min a run, recording on, then off`);
  const on = await run({ o, work, icecast, service, record: true });
  await sleep(2000);
  const off = await run({ o, work, icecast, service, record: false });
  const perHour = (bytes, wall) => bytes * 3600 / wall;
  const nominal = BITRATE * 1000 / 8 * 3600;
  const result = { minutes: o.minutes, on, off,
    extraAgentCpuPerHour: (on.agentCpu / on.wall - off.agentCpu / off.wall) * 3600,
    shareOfFfmpeg: (on.agentCpu / on.wall - off.agentCpu / off.wall) / (on.ffmpegCpu / on.wall),
    folderBytesPerHour: perHour(on.folderBytes, on.wall), writtenBytesPerHour: perHour(on.writtenBytes, on.wall),
    nominalBytesPerHour: nominal };
  say(`recording adds ${result.extraAgentCpuPerHour.toFixed(1)} s of agent CPU an hour: ` +
    `${(result.shareOfFfmpeg * 100).toFixed(2)} % of ffmpeg's`);
  say(`recording: ${(result.folderBytesPerHour / 1e6).toFixed(2)} MB an hour in the folder ` +
    `(${(result.folderBytesPerHour / nominal * 100).toFixed(2)} % of ${(nominal / 1e6).toFixed(1)} MB), ` +
    `${(result.writtenBytesPerHour / 1e6).toFixed(2)} MB an hour written by the agent`);
  fs.mkdirSync(path.dirname(o.json), { recursive: true });
  fs.writeFileSync(o.json, `${JSON.stringify(result, null, 2)}\n`);
} finally {
  await service?.stop();
  await icecast?.stop();
  icecast?.cleanup();
  fs.rmSync(work, { recursive: true, force: true });
}
