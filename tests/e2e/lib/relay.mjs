// The Linux end of tests/support/ffmpeg_relay_main.cpp: every connection is
// one ffmpeg.exe start by the Windows agent. It runs the capture stand-in
// with the arguments it receives and sends back its output and exit; when the
// Windows side goes (the agent killed it), the stand-in is ended too.
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';

const STANDIN = path.join(process.env.SOURCE_DIR || '', 'tests', 'support', 'capture-ffmpeg');

function frame(kind, data) {
  const head = Buffer.alloc(5);
  head[0] = kind;
  head.writeUInt32LE(data.length, 1);
  return Buffer.concat([head, data]);
}

// Reads the argument list: a count, then length-prefixed UTF-8 texts.
function parseArguments(buf) {
  if (buf.length < 4) return null;
  const count = buf.readUInt32LE(0);
  let at = 4;
  const args = [];
  for (let i = 0; i < count; i++) {
    if (buf.length < at + 4) return null;
    const n = buf.readUInt32LE(at);
    if (buf.length < at + 4 + n) return null;
    args.push(buf.subarray(at + 4, at + 4 + n).toString('utf8'));
    at += 4 + n;
  }
  return args;
}

export async function startRelay({ standin = STANDIN, env = {} } = {}) {
  const children = new Set();
  const sockets = new Set();
  const starts = [];
  const server = net.createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    let pending = Buffer.alloc(0);
    let child = null;
    socket.on('data', (d) => {
      if (child) return;
      pending = Buffer.concat([pending, d]);
      const args = parseArguments(pending);
      if (!args) return;
      starts.push(args);
      // Descriptor 3 carries the encoded stream, as the agent's ffmpeg has it.
      child = spawn(standin, args, { stdio: ['ignore', 'pipe', 'pipe', 'pipe'], env: { ...process.env, ...env } });
      children.add(child);
      child.stdout.on('data', (out) => socket.write(frame(1, out)));
      child.stderr.on('data', (err) => socket.write(frame(2, err)));
      child.stdio[3].on('data', (mp3) => socket.write(frame(4, mp3)));
      child.on('close', (code, signal) => {
        children.delete(child);
        const exit = Buffer.alloc(4);
        // A stand-in ended by a signal looks like a killed ffmpeg.exe.
        exit.writeUInt32LE(code ?? (signal ? 255 : 1));
        if (!socket.destroyed) socket.end(frame(3, exit));
      });
    });
    const end = () => { if (child && child.exitCode === null && child.signalCode === null) child.kill('SIGKILL'); };
    socket.on('close', end);
    socket.on('error', end);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    starts,
    async stop() {
      for (const c of children) c.kill('SIGKILL');
      // A Windows side that never hangs up (a Wine process left behind by a
      // crashed wineserver) must not hold the suite: closing the server waits
      // for every connection.
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}
