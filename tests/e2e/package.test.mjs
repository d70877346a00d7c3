// platforms: linux
// The Debian package: what it holds, installing it into a root of its own and
// removing it cleanly, and the installed program starting at sign-in through
// its systemd user unit instead of an autostart entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { promisify } from 'node:util';
import { freshConfig, startAgent, stopAgent, waitFor, portOpen, request } from './lib/agent.mjs';

const run = promisify(execFile);

async function buildPackage() {
  const { stdout } = await run(path.join(process.env.SOURCE_DIR, 'scripts', 'package-linux'), ['--no-build']);
  return stdout.trim().split('\n').at(-1);
}

test('the package installs the program, its entry, icon and user unit, and removes them', async () => {
  const deb = await buildPackage();
  const { stdout: control } = await run('dpkg-deb', ['--field', deb, 'Package', 'Version', 'Depends']);
  assert.match(control, /^Package: lumivane-encoder$/m);
  assert.match(control, new RegExp(`^Version: ${process.env.AGENT_VERSION.replaceAll('.', '\\.')}$`, 'm'));
  assert.match(control, /^Depends: .*\bffmpeg\b/m);
  const { stdout: contents } = await run('dpkg-deb', ['--contents', deb]);
  for (const file of ['./usr/bin/lumivane-encoder', './usr/share/applications/lumivane-encoder.desktop',
    './usr/share/icons/hicolor/scalable/apps/lumivane-encoder.svg', './usr/lib/systemd/user/lumivane-encoder.service'])
    assert.ok(contents.includes(` ${file}\n`), `${file} in\n${contents}`);

  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-root-'));
  try {
    for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates']) fs.mkdirSync(path.join(root, d), { recursive: true });
    fs.writeFileSync(path.join(root, 'var/lib/dpkg/status'), '');
    // The root has no ffmpeg of its own; the dependency is the real system's.
    await run('dpkg', [`--root=${root}`, '--force-depends', '--force-script-chrootless', '-i', deb]);
    const desktop = fs.readFileSync(path.join(root, 'usr/share/applications/lumivane-encoder.desktop'), 'utf8');
    assert.match(desktop, /^Exec=lumivane-encoder$/m);
    assert.match(desktop, /^Icon=lumivane-encoder$/m);
    const unit = fs.readFileSync(path.join(root, 'usr/lib/systemd/user/lumivane-encoder.service'), 'utf8');
    assert.match(unit, /^ExecStart=\/usr\/bin\/lumivane-encoder --background$/m);
    assert.match(unit, /^Restart=always$/m);
    assert.match(unit, /^WantedBy=default\.target$/m);
    assert.equal(fs.statSync(path.join(root, 'usr/bin/lumivane-encoder')).mode & 0o777, 0o755);

    await run('dpkg', [`--root=${root}`, '-r', 'lumivane-encoder']);
    assert.equal(fs.existsSync(path.join(root, 'usr')), false, 'nothing left under usr');
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('the installed program starts at sign-in through its user unit', async () => {
  const deb = await buildPackage();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-root-'));
  const config = freshConfig();
  let agent;
  try {
    await run('dpkg-deb', ['-x', deb, root]);
    // systemctl as the user session would answer, recording what it is asked.
    const tools = path.join(root, 'tools');
    fs.mkdirSync(tools);
    const asked = path.join(tools, 'asked.log');
    fs.writeFileSync(path.join(tools, 'systemctl'),
      `#!/bin/sh\necho "$*" >> '${asked}'\ncase "$*" in *is-enabled*) grep -q '^--user enable' '${asked}' ;; esac\n`);
    fs.chmodSync(path.join(tools, 'systemctl'), 0o755);
    await waitFor(async () => !(await portOpen()), 60000, 'port 8767 to be free');
    agent = startAgent(['--background'], config, { PATH: `${tools}:${process.env.PATH}` },
      path.join(root, 'usr/bin/lumivane-encoder'));
    await waitFor(portOpen, 30000, 'the agent to listen');
    const calls = () => fs.readFileSync(asked, 'utf8').split('\n').filter(Boolean);
    await waitFor(async () => fs.existsSync(asked) && calls().includes('--user enable lumivane-encoder.service'),
      10000, 'the unit enabled');
    const state = JSON.parse((await request('GET', '/api/state')).body);
    assert.equal(state.startup, true);
    assert.equal(fs.existsSync(path.join(config.env.XDG_CONFIG_HOME, 'autostart', 'lumivane-encoder.desktop')), false,
      'no autostart entry beside the unit');

    const off = await request('POST', '/api/startup', { body: JSON.stringify({ on: false }) });
    assert.equal(off.body, '{"ok":true}\n');
    assert.ok(calls().includes('--user disable lumivane-encoder.service'), calls().join('\n'));
  } finally {
    if (agent) await stopAgent(agent);
    config.cleanup();
    fs.rmSync(root, { recursive: true, force: true });
  }
});
