// platforms: linux
// The Debian package: what it holds, installing it into a root of its own and
// removing it cleanly, what lintian says of it, installing it with apt into a
// throwaway copy of this system and running it there as a user would, and the
// installed program starting at sign-in through its systemd user unit instead
// of an autostart entry.
import assert from 'node:assert/strict';
import {execFile, spawn} from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {promisify} from 'node:util';

import {freshConfig, portOpen, request, startAgent, stopAgent, waitFor} from './lib/agent.mjs';

const run = promisify(execFile);

// Made once for all cases: none of them changes the file.
let made;
function buildPackage() {
  made ??= run(path.join(process.env.SOURCE_DIR, 'scripts', 'package-linux'), [
             '--no-build'
           ]).then(({stdout}) => stdout.trim().split('\n').at(-1));
  return made;
}

test(
    'the package installs the program, its entry, icon and user unit, and removes them',
    async () => {
      const deb = await buildPackage();
      const {stdout: control} =
          await run('dpkg-deb', ['--field', deb, 'Package', 'Version', 'Depends']);
      assert.match(control, /^Package: lumivane-encoder$/m);
      assert.match(
          control,
          new RegExp(`^Version: ${process.env.AGENT_VERSION.replaceAll('.', '\\.')}$`, 'm'));
      assert.match(control, /^Depends: .*\bffmpeg\b/m);
      const {stdout: contents} = await run('dpkg-deb', ['--contents', deb]);
      for (const file
               of ['./usr/bin/lumivane-encoder',
                   './usr/share/applications/lumivane-encoder.desktop',
                   './usr/share/icons/hicolor/scalable/apps/lumivane-encoder.svg',
                   './usr/lib/systemd/user/lumivane-encoder.service'])
        assert.ok(contents.includes(` ${file}\n`), `${file} in\n${contents}`);

      const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-root-'));
      try {
        for (const d of ['var/lib/dpkg/info', 'var/lib/dpkg/updates'])
          fs.mkdirSync(path.join(root, d), {recursive: true});
        fs.writeFileSync(path.join(root, 'var/lib/dpkg/status'), '');
        // The root has no ffmpeg of its own; the dependency is the real system's.
        await run(
            'dpkg', [`--root=${root}`, '--force-depends', '--force-script-chrootless', '-i', deb]);
        const desktop = fs.readFileSync(
            path.join(root, 'usr/share/applications/lumivane-encoder.desktop'), 'utf8');
        assert.match(desktop, /^Exec=lumivane-encoder$/m);
        assert.match(desktop, /^Icon=lumivane-encoder$/m);
        const unit = fs.readFileSync(
            path.join(root, 'usr/lib/systemd/user/lumivane-encoder.service'), 'utf8');
        assert.match(unit, /^ExecStart=\/usr\/bin\/lumivane-encoder --background$/m);
        assert.match(unit, /^Restart=always$/m);
        assert.match(unit, /^WantedBy=default\.target$/m);
        assert.equal(fs.statSync(path.join(root, 'usr/bin/lumivane-encoder')).mode & 0o777, 0o755);

        await run('dpkg', [`--root=${root}`, '-r', 'lumivane-encoder']);
        assert.equal(fs.existsSync(path.join(root, 'usr')), false, 'nothing left under usr');
      } finally {
        fs.rmSync(root, {recursive: true, force: true});
      }
    });

// The package's program, unpacked into a root of its own and started with
// `systemctl` on PATH as the given shell script; check({agent, config, tools})
// once it listens.
async function withInstalledAgent(systemctl, check) {
  const deb = await buildPackage();
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-root-'));
  const config = freshConfig();
  let agent;
  try {
    await run('dpkg-deb', ['-x', deb, root]);
    const tools = path.join(root, 'tools');
    fs.mkdirSync(tools);
    fs.writeFileSync(path.join(tools, 'systemctl'), systemctl(tools));
    fs.chmodSync(path.join(tools, 'systemctl'), 0o755);
    await waitFor(async () => !(await portOpen()), 60000, 'port 8767 to be free');
    agent = startAgent(
        ['--background'], config, {PATH: `${tools}:${process.env.PATH}`},
        path.join(root, 'usr/bin/lumivane-encoder'));
    await waitFor(portOpen, 30000, 'the agent to listen');
    await check({agent, config, tools});
  } finally {
    if (agent) await stopAgent(agent);
    config.cleanup();
    fs.rmSync(root, {recursive: true, force: true});
  }
}

test('the installed program starts at sign-in through its user unit', async () => {
  // systemctl as the user session would answer, recording what it is asked.
  const asked = (tools) => path.join(tools, 'asked.log');
  await withInstalledAgent(
      (tools) => `#!/bin/sh\necho "$*" >> '${asked(tools)}'\ncase "$*" in *is-enabled*) grep -q '^--user enable' '${
          asked(tools)}' ;; esac\n`,
      async ({config, tools}) => {
        const calls = () => fs.readFileSync(asked(tools), 'utf8').split('\n').filter(Boolean);
        await waitFor(
            async () => fs.existsSync(asked(tools)) &&
                calls().includes('--user enable lumivane-encoder.service'),
            10000, 'the unit enabled');
        const state = JSON.parse((await request('GET', '/api/state')).body);
        assert.equal(state.startup, true);
        assert.equal(
            fs.existsSync(
                path.join(config.env.XDG_CONFIG_HOME, 'autostart', 'lumivane-encoder.desktop')),
            false, 'no autostart entry beside the unit');

        const off = await request('POST', '/api/startup', {body: JSON.stringify({on: false})});
        assert.equal(off.body, '{"ok":true}\n');
        assert.ok(calls().includes('--user disable lumivane-encoder.service'), calls().join('\n'));
      });
});

test('a user manager that does not answer holds neither the page nor the agent', async () => {
  // Enabling works; asking whether it is enabled never comes back.
  await withInstalledAgent(
      () => '#!/bin/sh\ncase "$*" in *is-enabled*) exec sleep 600 ;; esac\n', async () => {
        const order = [];
        const state = request('GET', '/api/state', {timeoutMs: 60000}).then((r) => {
          order.push('state');
          return r;
        });
        // While the state reply waits on systemctl, what takes the agent's
        // state lock still answers: the activity and a title.
        await new Promise((resolve) => setTimeout(resolve, 500));
        const activity = await request('GET', '/api/activity');
        order.push('activity');
        assert.equal(activity.status, 200);
        assert.equal((await request('GET', '/np?title=Meanwhile')).body, 'ok');
        // The query is given up after its bound, and reads as off.
        const reply = await state;
        assert.equal(JSON.parse(reply.body).startup, false);
        assert.equal(JSON.parse(reply.body).status.nowPlaying, 'Meanwhile');
        assert.deepEqual(order, ['activity', 'state']);
      });
});

test('lintian finds no error or warning in the package', async () => {
  const deb = await buildPackage();
  // Informational tags are printed for the record but do not fail the check.
  const result = await run('lintian', [
                   '--allow-root', '--fail-on', 'error,warning', '--info', deb
                 ]).catch((e) => e);
  assert.equal(result.code ?? 0, 0, `lintian:\n${result.stdout}${result.stderr}`);
  if (result.stdout.trim()) console.log(result.stdout.trim());
});

// A copy of this whole system to install into: an overlay whose lower layer is
// the running system's root, read-only, and whose upper layer is a tmpfs, in a
// mount and network namespace of its own. Whatever apt and dpkg write there
// goes to the tmpfs and vanishes with the namespace; the upper layer is exactly
// what the installation changed. Commands run chrooted into it.
async function throwawayRoot() {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-throwaway-'));
  const merged = path.join(base, 'merged');
  const script = `set -eu
mount -t tmpfs -o mode=0755 throwaway "$0"
mkdir "$0/upper" "$0/work" "$0/merged"
mount -t overlay throwaway -o "lowerdir=/,upperdir=$0/upper,workdir=$0/work" "$0/merged"
for d in proc sys dev; do mount --rbind "/$d" "$0/merged/$d"; done
mount -t tmpfs -o mode=1777 throwaway-tmp "$0/merged/tmp"
ip link set lo up
echo ready
read -r _ || true`;
  // The holder keeps the namespaces alive until its input closes, also when
  // this process dies.
  const holder = spawn(
      'unshare', ['--mount', '--net', '--propagation', 'private', 'sh', '-c', script, base],
      {stdio: ['pipe', 'pipe', 'pipe']});
  let said = '';
  holder.stdout.on('data', (d) => {
    said += d;
  });
  holder.stderr.on('data', (d) => {
    said += d;
  });
  const exited = new Promise((resolve) => holder.on('exit', resolve));
  await Promise.race([
    waitFor(async () => said.includes('ready\n'), 30000, 'the throwaway root'),
    exited.then(() => {
      throw new Error(`no throwaway root: ${said}`);
    }),
  ]);
  const enter =
      (argv) => ['-t', String(holder.pid), '--mount', '--net', '--', 'chroot', merged, ...argv];
  const root = {
    // Runs a command inside the root; resolves with its output, rejects with it.
    run(argv, env = {}, options = {}) {
      return run(
          'nsenter', enter(['env', ...Object.entries(env).map(([k, v]) => `${k}=${v}`), ...argv]),
          {maxBuffer: 64 << 20, ...options});
    },
    spawn(argv) {
      return spawn('nsenter', enter(argv), {stdio: ['ignore', 'pipe', 'pipe']});
    },
    // The root's files, seen from here through the holder's mount namespace.
    path: (p) => path.join(`/proc/${holder.pid}/root`, merged, p),
    upper: path.join(`/proc/${holder.pid}/root`, base, 'upper'),
    async close() {
      holder.stdin.end();
      await exited;
      // Here, outside the namespace, it was only ever an empty mount point.
      fs.rmdirSync(base);
    },
  };
  // Never install into the real system: the root must be the overlay.
  const {stdout: fstype} = await run(
      'nsenter', ['-t', String(holder.pid), '--mount', 'findmnt', '-n', '-o', 'FSTYPE', merged]);
  if (fstype.trim() !== 'overlay') {
    await root.close();
    throw new Error(`the throwaway root is ${fstype.trim()}, not an overlay`);
  }
  return root;
}

// Indexes that other packages' triggers rebuild whenever a package brings or
// takes files of theirs (icons, desktop entries, manual pages), each with the
// question whether it names the package, and whether it must stop naming it
// once the package is gone: man-db's trigger never purges (its daily run does).
const mentions = (root, file) => fs.readFileSync(root.path(file)).includes('lumivane-encoder');
const triggerCaches = {
  '/usr/share/icons/hicolor/icon-theme.cache':
      {names: mentions, onInstall: true, afterRemoval: true},
  // Only entries that open files are in it.
  '/usr/share/applications/mimeinfo.cache': {names: mentions, onInstall: false, afterRemoval: true},
  '/var/cache/man/index.db': {
    names: (root) => root.run(['whatis', 'lumivane-encoder']).then(() => true, () => false),
    onInstall: true,
    afterRemoval: false,
  },
};
// man-db's trigger also brings up to date the index of any language whose
// manual pages changed since its last run (another package's, on this
// system); the package has pages in none of them.
const cacheOf = (file) => triggerCaches[file] ??
    (/^\/var\/cache\/man\/[^/]+\/index\.db$/.test(file) ?
         {names: () => false, onInstall: false, afterRemoval: false} :
         undefined);

// What the upper layer holds besides the package manager's own records, as
// "type path" lines: the changes to the system. A file rewritten to what it
// was is no change.
function changes(upper) {
  const records =
      /^(var\/lib\/dpkg|var\/lib\/apt|var\/cache\/apt|var\/cache\/debconf|var\/log)(\/|$)/;
  const out = [];
  const walk = (rel) => {
    for (const entry of fs.readdirSync(path.join(upper, rel), {withFileTypes: true})) {
      const p = path.join(rel, entry.name);
      if (records.test(p)) continue;
      const host = path.join('/', p);
      if (entry.isDirectory()) {
        if (!fs.existsSync(host)) out.push(`directory /${p}`);
        walk(p);
      } else if (entry.isCharacterDevice()) {
        out.push(`removed /${p}`);  // an overlay whiteout
      } else if (entry.isSymbolicLink()) {
        let same = false;
        try {
          same = fs.readlinkSync(host) === fs.readlinkSync(path.join(upper, p));
        } catch {
        }
        if (!same) out.push(`link /${p}`);
      } else {
        let same = false;
        try {
          same = fs.readFileSync(host).equals(fs.readFileSync(path.join(upper, p)));
        } catch {
        }
        if (!same) out.push(`file /${p}`);
      }
    }
  };
  walk('');
  return out.sort();
}

const isRoot = process.getuid() === 0;

test(
    'apt installs the package into a copy of this system, the program runs from it, and removing it leaves nothing',
    {
      skip: !isRoot &&
          'installing into a throwaway root needs root (mount and network namespaces, chroot)'
    },
    async () => {
      const deb = await buildPackage();
      const root = await throwawayRoot();
      let agent;
      try {
        assert.deepEqual(changes(root.upper), [], 'a fresh root');
        const apt = {DEBIAN_FRONTEND: 'noninteractive'};
        // As the README says: apt with the file's path, which brings the
        // dependencies along; the root has no network, so they come from here.
        // The file goes into the root's own /tmp, which is no change to the
        // system: the root's fresh /tmp would hide a checkout under /tmp.
        const inRoot = path.join('/tmp', path.basename(deb));
        fs.copyFileSync(deb, root.path(inRoot));
        fs.chmodSync(root.path(inRoot), 0o644);
        await root.run(['apt-get', 'install', '-y', '-q', inRoot], apt);
        const status = async (pkg) =>
            (await root.run(['dpkg-query', '-W', '-f', '${Status}', pkg])).stdout;
        assert.equal(await status('lumivane-encoder'), 'install ok installed');
        assert.equal(await status('ffmpeg'), 'install ok installed');
        // Every installed file as the package's checksums say.
        const verify = await root.run(['dpkg', '--verify', 'lumivane-encoder']);
        assert.equal(verify.stdout, '');

        // The install changed the system by the package's own files and nothing else.
        const listed = (await root.run(['dpkg-query', '-L', 'lumivane-encoder']))
                           .stdout.split('\n')
                           .filter((p) => p && p !== '/.');
        const files = listed.filter((p) => !fs.statSync(root.path(p)).isDirectory());
        const created =
            listed.filter((p) => fs.statSync(root.path(p)).isDirectory() && !fs.existsSync(p));
        const rebuilt = (list) => list.filter((c) => cacheOf(c.replace(/^file /, '')) !== undefined);
        const installed = changes(root.upper);
        assert.deepEqual(
            installed.filter((c) => !rebuilt(installed).includes(c)),
            [...files.map((p) => `file ${p}`), ...created.map((p) => `directory ${p}`)].sort());
        // The indexes now name it: desktops find the icon without a scan, and
        // apropos finds the manual page.
        for (const c of rebuilt(installed)) {
          const file = c.replace(/^file /, '');
          if (cacheOf(file).onInstall)
            assert.ok(await cacheOf(file).names(root, file), `${file} names it`);
        }
        for (const file
                 of ['/usr/bin/lumivane-encoder',
                     '/usr/share/applications/lumivane-encoder.desktop',
                     '/usr/share/icons/hicolor/scalable/apps/lumivane-encoder.svg',
                     '/usr/lib/systemd/user/lumivane-encoder.service',
                     '/usr/share/man/man1/lumivane-encoder.1.gz',
                     '/usr/share/doc/lumivane-encoder/copyright'])
          assert.ok(files.includes(file), `${file} in\n${files.join('\n')}`);

        // The desktop entry is valid and its icon is found in the icon theme by name.
        const desktop = '/usr/share/applications/lumivane-encoder.desktop';
        const validated = await root.run(['desktop-file-validate', desktop]);
        assert.equal(validated.stdout + validated.stderr, '');
        const entry = fs.readFileSync(root.path(desktop), 'utf8');
        const icon = entry.match(/^Icon=(.*)$/m)[1];
        const exec = entry.match(/^Exec=(\S+)/m)[1];
        assert.equal(
            (await root.run(['sh', '-c', `command -v ${exec}`], {PATH: '/usr/bin:/bin'}))
                .stdout.trim(),
            '/usr/bin/lumivane-encoder');
        const svg = `/usr/share/icons/hicolor/scalable/apps/${icon}.svg`;
        const png =
            await root.run(['rsvg-convert', '-w', '48', '-h', '48', svg], {}, {encoding: 'buffer'});
        assert.ok(png.stdout.length > 0, `${svg} renders`);

        // The user unit passes systemd's own check, which also looks for its program.
        const user = {XDG_RUNTIME_DIR: '/tmp/run'};
        await root.run(['install', '-d', '-m', '0700', '/tmp/run']);
        await root.run(['systemd-analyze', 'verify', '--user', 'lumivane-encoder.service'], user);

        // The program as its unit starts it, as an ordinary user. Its
        // systemctl is the real one, which in a chroot links the user's unit
        // files itself instead of asking a manager; the browser is a stand-in
        // that notes what it was asked to open.
        const unit =
            fs.readFileSync(root.path('/usr/lib/systemd/user/lumivane-encoder.service'), 'utf8');
        const execStart = unit.match(/^ExecStart=(.*)$/m)[1].split(' ');
        await root.run([
          'sh', '-c', `install -d -o nobody -g nogroup /tmp/home /tmp/bin
printf '#!/bin/sh\\necho "$1" >> /tmp/home/opened\\n' > /tmp/bin/xdg-open; chmod 755 /tmp/bin/xdg-open`
        ]);
        agent = root.spawn([
          'setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', 'env', '-i',
          'HOME=/tmp/home', 'PATH=/tmp/bin:/usr/bin:/bin', ...execStart
        ]);
        agent.output = '';
        agent.stdout.on('data', (d) => {
          agent.output += d;
        });
        agent.stderr.on('data', (d) => {
          agent.output += d;
        });
        agent.exited =
            new Promise((resolve) => agent.on('exit', (code, signal) => resolve({code, signal})));
        // As the agent's own user: the control interface answers no other.
        const curl = (url) => root.run([
          'setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', 'curl', '-sS', '--max-time', '5',
          `http://127.0.0.1:8767${url}`
        ]);
        await waitFor(async () => {
          if (agent.exitCode !== null || agent.signalCode !== null)
            throw new Error(`the installed agent ended (${agent.signalCode ?? `exit ${agent.exitCode}`}): ${agent.output}`);
          return curl('/api/state').then(() => true, () => false);
        }, 30000, 'the installed agent to serve');
        const page = (await curl('/')).stdout;
        assert.match(page, /<title>[^<]*Lumivane Encoder/);
        const state = JSON.parse((await curl('/api/state')).stdout);
        assert.equal(state.startup, true);
        const wants = root.path(
            '/tmp/home/.config/systemd/user/default.target.wants/lumivane-encoder.service');
        assert.equal(fs.readlinkSync(wants), '/usr/lib/systemd/user/lumivane-encoder.service');
        assert.equal(
            (await root.run([
              'setpriv', '--reuid=nobody', '--regid=nogroup', '--clear-groups', 'env', '-i',
              'HOME=/tmp/home', 'systemctl', '--user', 'is-enabled', 'lumivane-encoder.service'
            ])).stdout.trim(),
            'enabled');
        // Its log goes to the user's configuration folder, as the manual page says.
        assert.match(
            fs.readFileSync(root.path('/tmp/home/.config/Lumivane Encoder/encoder.log'), 'utf8'),
            /\S/);
        // Not paired yet, so it opened its page, even when started in the background.
        await waitFor(
            async () => fs.existsSync(root.path('/tmp/home/opened')), 10000,
            'the page to be opened');
        assert.equal(
            fs.readFileSync(root.path('/tmp/home/opened'), 'utf8'), 'http://127.0.0.1:8767\n');

        // Stopped as systemd stops it: in order, and the log says so.
        agent.kill('SIGTERM');
        assert.deepEqual(await agent.exited, {code: 0, signal: null});
        assert.match(
            fs.readFileSync(root.path('/tmp/home/.config/Lumivane Encoder/encoder.log'), 'utf8'),
            /stopping: asked to close\n/);
        await assert.rejects(curl('/api/state'));
        agent = undefined;

        await root.run(['dpkg', '-r', 'lumivane-encoder']);
        for (const p of [...files, ...created])
          assert.equal(fs.existsSync(root.path(p)), false, `${p} after removal`);
        await root.run(['dpkg', '-P', 'lumivane-encoder']);
        await assert.rejects(
            root.run(['dpkg-query', '-W', 'lumivane-encoder']), /no packages found/);
        // The system is as it was: what the package manager recorded aside,
        // nothing in the upper layer differs from the real system but indexes
        // rebuilt without the package.
        const left = changes(root.upper);
        assert.deepEqual(left.filter((c) => !rebuilt(left).includes(c)), []);
        for (const c of rebuilt(left)) {
          const file = c.replace(/^file /, '');
          if (cacheOf(file).afterRemoval)
            assert.equal(
                await cacheOf(file).names(root, file), false, `${file} still names it`);
        }
      } finally {
        if (agent) {
          agent.kill('SIGKILL');
          await agent.exited;
        }
        await root.close();
      }
    });
