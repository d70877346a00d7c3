// The Lumivane service stand-in, run as a program on a free loopback port.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { EMULATOR, isWindowsBuild } from './agent.mjs';

function defaultBin() {
  return path.join(process.env.BUILD_DIR, 'tests', isWindowsBuild ? 'fake-service.exe' : 'fake-service');
}

// `bin` names the program when the caller is not a suite run by CTest.
export async function startService(args = [], { bin = defaultBin() } = {}) {
  const cmd = isWindowsBuild ? EMULATOR : bin;
  const argv = isWindowsBuild ? [bin, ...args] : args;
  const child = spawn(cmd, argv, { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (d) => {
      out += d;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) resolve(m[1]);
    });
    child.once('error', reject);
    child.on('exit', (code) => reject(new Error(`fake-service exited with ${code}`)));
  });
  return {
    url,
    async requests() { return (await fetch(`${url}/_test/requests`)).json(); },
    async set(what, body) {
      const r = await fetch(`${url}/_test/${what}`, { method: 'POST', body: JSON.stringify(body) });
      if (!r.ok) throw new Error(`fake-service ${what}: ${r.status}`);
    },
    async stop() {
      if (child.exitCode !== null || child.signalCode !== null) return;
      child.kill('SIGKILL');
      await new Promise((r) => child.once('exit', r));
    },
  };
}
