// platforms: windows
// What a station downloads: scripts/package's signed program, installer, zip,
// digests and update offer; then the installer as a station engineer meets
// it, run silently under Wine, the agent started from what it installed, and
// the uninstaller taking everything away but the settings. Then a roll-out as
// an administrator runs it: a silent upgrade over a station on the air, a
// refused downgrade, a custom folder kept, a reinstall after an uninstall,
// and the agent closed without force.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawn } from 'node:child_process';
import { AGENT_BIN, EMULATOR, PORT, freshConfig, portOpen, readLog, request, sleep, startAgent, waitFor } from './lib/agent.mjs';
import { startIcecast } from './lib/icecast.mjs';
import { startRelay } from './lib/relay.mjs';
import { startService } from './lib/service.mjs';
import { AGENT_VERSION } from './lib/version.mjs';

// A test build of the program as the next build number: what an upgrade
// installs.
const NEXT_BIN = process.env.NEXT_AGENT_BIN;
const NEXT_VERSION = process.env.NEXT_AGENT_VERSION;
// The program as it ships but with its self-update's pauses and clock set
// from the environment (tests/support/agent_timings.cpp), for the nightly
// swap of an installed agent.
const NIGHTLY_BIN = process.env.NIGHTLY_AGENT_BIN;
const NIGHTLY_ENV = { LUMIVANE_UPDATE_PAUSE_MS: '0', LUMIVANE_UPDATE_TICK_MS: '1000', LUMIVANE_UPDATE_HOUR: '3' };
const DOWNLOAD = '/downloads/encoder';

const SOURCE_DIR = process.env.SOURCE_DIR;
const prefix = process.env.WINEPREFIX || process.env.LUMIVANE_WINEPREFIX || path.join(os.homedir(), '.wine-lumivane');
const user = path.join(prefix, 'drive_c', 'users', os.userInfo().username);
const installDir = path.join(user, 'AppData', 'Local', 'Programs', 'Lumivane Encoder');
const shortcut = path.join(user, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Lumivane Encoder.lnk');
const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumivane Encoder';
const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';
// A folder an administrator picks with /D=, and where Wine keeps it.
const customWin = 'C:\\Studio\\Lumivane';
const customDir = path.join(prefix, 'drive_c', 'Studio', 'Lumivane');
// A second one: /D= takes the rest of the command line unquoted, and Wine
// quotes an argument with spaces, so neither folder has any.
const movedWin = 'C:\\Radio\\Lumivane';
const movedDir = path.join(prefix, 'drive_c', 'Radio', 'Lumivane');

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const wine = (args, opts = {}) => spawnSync(EMULATOR, args, { encoding: 'utf8', timeout: 120000, ...opts });

let out;
let outNext;
let outNightly;
let download;
let downloadNext;
let downloadNightly;
let downloadBare;
let signedNext;   // the next build as scripts/package signed it
let otherSigner;  // a folder with another publisher's throw-away key
let foreignNext;  // the next build signed with that key
let icecast;
let service;
let relay;
let hadDriver;  // whether the prefix named a display driver before this suite
before(async () => {
  assert.ok(NEXT_BIN && NEXT_VERSION && NIGHTLY_BIN, 'the test builds are named when run through ctest');
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-package-'));
  execFileSync(path.join(SOURCE_DIR, 'scripts', 'package'), ['windows'], {
    env: { ...process.env, LUMIVANE_PACKAGE_DIR: out, LUMIVANE_SIGN_CERT: '' }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  outNext = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-package-next-'));
  execFileSync(path.join(SOURCE_DIR, 'scripts', 'package'), ['windows'], {
    env: { ...process.env, LUMIVANE_PACKAGE_DIR: outNext, LUMIVANE_SIGN_CERT: '',
      LUMIVANE_PACKAGE_PROGRAM: NEXT_BIN, LUMIVANE_PACKAGE_VERSION: NEXT_VERSION },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  outNightly = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-package-nightly-'));
  execFileSync(path.join(SOURCE_DIR, 'scripts', 'package'), ['windows'], {
    env: { ...process.env, LUMIVANE_PACKAGE_DIR: outNightly, LUMIVANE_SIGN_CERT: '',
      LUMIVANE_PACKAGE_PROGRAM: NIGHTLY_BIN, LUMIVANE_PACKAGE_VERSION: AGENT_VERSION },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  // What a station downloads into one folder: the installer and, beside it,
  // the ffmpeg.exe it should take along (the relay stand-in, which streams).
  const relayExe = path.join(process.env.BUILD_DIR, 'tests', 'ffmpeg-relay.exe');
  download = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-download-'));
  fs.copyFileSync(path.join(out, `lumivane-encoder-${AGENT_VERSION}-setup.exe`), path.join(download, 'setup.exe'));
  fs.copyFileSync(relayExe, path.join(download, 'ffmpeg.exe'));
  downloadNightly = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-download-nightly-'));
  fs.copyFileSync(path.join(outNightly, `lumivane-encoder-${AGENT_VERSION}-setup.exe`), path.join(downloadNightly, 'setup.exe'));
  fs.copyFileSync(relayExe, path.join(downloadNightly, 'ffmpeg.exe'));
  // An installer downloaded alone.
  downloadBare = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-download-bare-'));
  fs.copyFileSync(path.join(out, `lumivane-encoder-${AGENT_VERSION}-setup.exe`), path.join(downloadBare, 'setup.exe'));
  // The next build as another publisher would sign it: a throw-away key of
  // its own under another name.
  otherSigner = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-other-signer-'));
  // Under a name of its own: the service stand-in's command line names the
  // file, and must not look like a running agent to winProcesses.
  signedNext = path.join(otherSigner, 'signed-next.exe');
  fs.copyFileSync(path.join(outNext, 'lumivane-encoder.exe'), signedNext);
  const otherCert = path.join(otherSigner, 'other.crt');
  const otherKey = path.join(otherSigner, 'other.key');
  execFileSync('openssl', ['req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-sha256',
    '-subj', '/CN=Another publisher/O=Elsewhere', '-addext', 'keyUsage=critical,digitalSignature',
    '-addext', 'extendedKeyUsage=codeSigning', '-keyout', otherKey, '-out', otherCert], { stdio: 'ignore' });
  foreignNext = path.join(otherSigner, 'foreign-next.exe');
  fs.copyFileSync(NEXT_BIN, foreignNext);
  execFileSync(path.join(SOURCE_DIR, 'packaging', 'windows', 'sign'), [foreignNext],
    { env: { ...process.env, LUMIVANE_SIGN_CERT: otherCert, LUMIVANE_SIGN_KEY: otherKey, LUMIVANE_SIGN_PASS: '' } });
  downloadNext = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-download-next-'));
  fs.copyFileSync(path.join(outNext, `lumivane-encoder-${NEXT_VERSION}-setup.exe`), path.join(downloadNext, 'setup.exe'));
  fs.copyFileSync(relayExe, path.join(downloadNext, 'ffmpeg.exe'));

  // Headless Wine has no display driver, and without one no window can be
  // made: the agent's window, which takes the request to close, needs the
  // null driver.
  // Taken back when the suite ends: with it, Wine's browser hand-off waits
  // for ever, which would hold every later suite that opens the page.
  hadDriver = wine(['reg', 'query', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics']).status === 0;
  const driver = wine(['reg', 'add', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/d', 'null', '/f']);
  assert.equal(driver.status, 0, driver.stderr);

  icecast = await startIcecast();
  relay = await startRelay();
  service = await startService(['--code', '123456', '--token', 'tok-roll-out', '--stream-port', String(icecast.port),
    '--password', 'hackme', '--bitrate', '96', '--station', 'Roll-out FM',
    '--update-file', signedNext, '--update-version', NEXT_VERSION.split('.').at(-1), '--update-url', DOWNLOAD]);
  // The download is in place; the offer waits for the nightly case.
  await service.set('update', {});
});
after(async () => {
  // The last case's installed agent is no child of this suite: left running
  // in the prefix it would hold port 8767 for the next suite.
  try { await clean(); } finally {
    if (hadDriver === false) wine(['reg', 'delete', 'HKCU\\Software\\Wine\\Drivers', '/v', 'Graphics', '/f']);
    await service?.stop();
  }
  await relay?.stop();
  await icecast?.stop();
  icecast?.cleanup();
  for (const dir of [out, outNext, outNightly, download, downloadNext, downloadNightly, downloadBare, otherSigner]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const regRun = (key, value) => wine(['reg', 'query', key, ...(value ? ['/v', value] : [])]);
// What reg shows of a key or value that must be there.
const regQuery = (key, value) => {
  const r = regRun(key, value);
  assert.equal(r.status, 0, `reg query ${key} ${value ?? ''}: ${r.stdout}${r.stderr}`);
  return r.stdout;
};
// A key or value that must be gone. reg must work (a key every profile has
// answers) and say "not found" (status 1), so that a reg that fails to run
// fails the check instead of passing it.
const assertNoReg = (key, value, what) => {
  const works = regRun('HKCU\\Software\\Microsoft\\Windows\\CurrentVersion');
  assert.equal(works.status, 0, `reg itself answers: ${works.stdout}${works.stderr}`);
  const r = regRun(key, value);
  assert.equal(r.status, 1, `${what} is gone: ${r.stdout}${r.stderr}`);
};

// An installer run as a deployment tool runs it: its exit code and how long
// it took. The agent it starts is no child of this suite but may inherit
// Wine's standard handles, so nothing waits on them.
function runSetup(file, args, env = {}) {
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(EMULATOR, [file, ...args], { stdio: 'ignore', env: { ...process.env, ...env } });
    child.on('exit', (code, signal) => resolve({ status: code, signal, ms: Date.now() - started, started }));
  });
}

// Wine processes running a program of `name` (a Windows file name), in this
// suite's network namespace: other suites on the machine run agents of the
// same name in namespaces of their own, and they are none of ours.
const ownNamespace = fs.readlinkSync('/proc/self/ns/net');
function winProcesses(name) {
  return fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d)).filter((pid) => {
    try {
      if (fs.readlinkSync(`/proc/${pid}/ns/net`) !== ownNamespace) return false;
      const line = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').toLowerCase();
      return (line.includes(`\\${name}`) || line.includes(`/${name}`)) && !line.includes('taskkill');
    } catch { return false; }
  }).map(Number);
}

async function stateNow() {
  try { return JSON.parse((await request('GET', '/api/state', { timeoutMs: 2000 })).body); } catch { return undefined; }
}

// Nothing of an earlier case left: no agent, no install, no entries.
async function clean() {
  wine(['taskkill', '/F', '/IM', 'lumivane-encoder.exe']);
  await waitFor(async () => winProcesses('lumivane-encoder.exe').length === 0 && !(await portOpen()), 20000,
    'every agent to end and free the port');
  for (const dir of [installDir, customDir, movedDir]) fs.rmSync(dir, { recursive: true, force: true });
  wine(['reg', 'delete', uninstallKey, '/f']);
  wine(['reg', 'delete', runKey, '/v', 'Lumivane Encoder', '/f']);
  fs.rmSync(shortcut, { force: true });
}

// Settings that name the service stand-in and the capture stand-in's input,
// as a paired station would have them once paired.
function seedSettings(config) {
  fs.mkdirSync(config.appDir, { recursive: true });
  fs.writeFileSync(path.join(config.appDir, 'settings.json'), JSON.stringify({ serverUrl: service.url, device: 'Studio tone' }));
}

async function pair(config) {
  const paired = await request('POST', '/api/pair', { body: JSON.stringify({ code: '123456', name: 'Studio R' }),
    headers: { 'Content-Type': 'application/json' } });
  assert.equal(paired.status, 200, paired.body);
}

// On the air: the agent says so, the mount exists and a listener hears it
// (Icecast's byte counters in its statistics lag by seconds).
async function onAir(version) {
  const s = await stateNow();
  if (!s?.status?.streaming || (version && s.version !== version)) return false;
  if ((await icecast.mount('/live')) === undefined) return false;
  try {
    const res = await fetch(`${icecast.url}/live`, { signal: AbortSignal.timeout(3000) });
    if (res.status !== 200) return false;
    const reader = res.body.getReader();
    let heard = 0;
    while (heard < 4096) {
      const { value, done } = await reader.read();
      if (done) break;
      heard += value.length;
    }
    await reader.cancel();
    return heard >= 4096;
  } catch { return false; }
}
const relayEnv = () => ({ LUMIVANE_RELAY_PORT: String(relay.port) });
// The throw-away certificate lives beside the build, out of the release folder.
const testCert = path.join(process.env.BUILD_DIR, 'test-signing', 'test-signing.crt');
const verify = (file) => spawnSync('osslsigncode', ['verify', '-CAfile', testCert, '-in', file],
  { encoding: 'utf8' });

test('scripts/package writes the program, installer, zip, digests and the update offer', () => {
  const installer = `lumivane-encoder-${AGENT_VERSION}-setup.exe`;
  const zip = `lumivane-encoder-${AGENT_VERSION}-windows.zip`;
  // What is shipped, and nothing else: no signing key, no debug file.
  assert.deepEqual(fs.readdirSync(out).sort(),
    ['lumivane-encoder.exe', installer, zip, 'SHA256SUMS', 'update.json'].sort());
  assert.ok(fs.existsSync(`${path.join(process.env.BUILD_DIR, 'lumivane-encoder.exe')}.debug`), 'the debug file stays beside the build');

  const sums = fs.readFileSync(path.join(out, 'SHA256SUMS'), 'utf8').trim().split('\n');
  assert.deepEqual(sums.map((l) => l.split(/\s+/)[1]).sort(), ['lumivane-encoder.exe', installer, zip].sort());
  for (const line of sums) {
    const [digest, name] = line.split(/\s+/);
    assert.equal(digest, sha256(path.join(out, name)), name);
  }

  const offer = JSON.parse(fs.readFileSync(path.join(out, 'update.json'), 'utf8'));
  assert.deepEqual(Object.keys(offer), ['version', 'sha256', 'url']);
  assert.equal(offer.version, Number(AGENT_VERSION.split('.').pop()));
  assert.equal(offer.sha256, sha256(path.join(out, 'lumivane-encoder.exe')));
  assert.match(offer.url, /^\/\S+$/);

  const listing = execFileSync('unzip', ['-Z1', path.join(out, zip)], { encoding: 'utf8' }).trim().split('\n');
  assert.deepEqual(listing.filter((n) => !n.endsWith('/')), ['Lumivane Encoder/lumivane-encoder.exe']);
  const zipped = execFileSync('unzip', ['-p', path.join(out, zip), 'Lumivane Encoder/lumivane-encoder.exe'],
    { maxBuffer: 64 << 20 });
  assert.ok(zipped.equals(fs.readFileSync(path.join(out, 'lumivane-encoder.exe'))), 'the zip holds the signed program');
});

test('the program and the installer carry a signature that verifies, and a tampered copy fails', () => {
  for (const f of ['lumivane-encoder.exe', `lumivane-encoder-${AGENT_VERSION}-setup.exe`]) {
    const r = verify(path.join(out, f));
    assert.equal(r.status, 0, `${f}: ${r.stdout}${r.stderr}`);
    assert.match(r.stdout, /Signature verification: ok/, f);
  }
  const tampered = path.join(out, 'tampered.exe');
  const bytes = fs.readFileSync(path.join(out, 'lumivane-encoder.exe'));
  bytes[0x1000] ^= 0xff;
  fs.writeFileSync(tampered, bytes);
  assert.notEqual(verify(tampered).status, 0, 'a changed byte breaks the signature');
});

// What the self-update learns of a file's signature, through the same
// platform code (tests/support/signature_probe_main.cpp), one record a file.
function signatures(files) {
  const probe = path.join(process.env.BUILD_DIR, 'tests', 'signature-probe.exe');
  const r = wine([probe, ...files.map((f) => 'Z:' + f.replaceAll('/', '\\'))]);
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim().split(/\r?\n/).map((line) => JSON.parse(line));
}

test('the signatures as the self-update sees them: its own, a tampered copy, an unsigned build, another publisher', () => {
  const own = path.join(out, 'lumivane-encoder.exe');
  const tampered = path.join(otherSigner, 'tampered.exe');
  const bytes = fs.readFileSync(own);
  bytes[0x1000] ^= 0xff;
  fs.writeFileSync(tampered, bytes);
  const files = { own, tampered, unsigned: AGENT_BIN, foreign: foreignNext, next: signedNext };
  const records = signatures(Object.values(files));
  const seen = Object.fromEntries(Object.keys(files).map((name, i) => [name, records[i]]));
  for (const [name, sig] of Object.entries(seen))
    console.log(`# ${name}: WinVerifyTrust ${sig.code}, chain flags ${sig.chainErrors}, ${sig.state} ${sig.subject}`);

  // A throw-away certificate chains to no root the system trusts; the
  // signature itself matches the file.
  assert.equal(seen.own.state, 'untrustedChain', seen.own.detail);
  assert.equal(seen.own.subject, 'CN=Lumivane Encoder test signing, O=Lumivane');
  assert.match(seen.own.certificate, /^[0-9a-f]{64}$/);
  // Packages made one after another share the certificate.
  assert.equal(seen.next.state, 'untrustedChain');
  assert.equal(seen.next.certificate, seen.own.certificate);
  assert.equal(seen.tampered.state, 'invalid');
  assert.equal(seen.tampered.code, '0x80096010', 'the digest in the signature no longer matches');
  assert.equal(seen.unsigned.state, 'unsigned');
  assert.equal(seen.unsigned.code, '0x800B0100', 'no signature');
  assert.equal(seen.foreign.state, 'untrustedChain');
  assert.equal(seen.foreign.subject, 'CN=Another publisher, O=Elsewhere');
  assert.notEqual(seen.foreign.certificate, seen.own.certificate);
  assert.notEqual(seen.foreign.publicKey, seen.own.publicKey);
});

test('the shipped program is stripped, links its debug file and holds the icon in every size', () => {
  const headers = execFileSync('x86_64-w64-mingw32-objdump', ['-h', AGENT_BIN], { encoding: 'utf8' });
  assert.doesNotMatch(headers, /\.debug_/);
  assert.match(headers, /\.gnu_debuglink/);
  const debugHeaders = execFileSync('x86_64-w64-mingw32-objdump', ['-h', `${AGENT_BIN}.debug`], { encoding: 'utf8' });
  assert.match(debugHeaders, /\.debug_info/);

  const icons = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-icons-'));
  try {
    for (const [file, name] of [[AGENT_BIN, 'program'], [path.join(out, `lumivane-encoder-${AGENT_VERSION}-setup.exe`), 'installer']]) {
      const dir = path.join(icons, name);
      fs.mkdirSync(dir);
      execFileSync('wrestool', ['-x', '-t', '14', '-o', dir, file]);
      const groups = fs.readdirSync(dir).filter((f) => f.endsWith('.ico'));
      assert.ok(groups.length >= 1, `${name} has an icon group`);
      const sizes = execFileSync('icotool', ['-l', path.join(dir, groups[0])], { encoding: 'utf8' })
        .split('\n').filter(Boolean).map((l) => Number(/--width=(\d+)/.exec(l)[1]));
      for (const size of [16, 32, 48, 256]) assert.ok(sizes.includes(size), `${name}: ${size} px in ${sizes}`);
    }
  } finally {
    fs.rmSync(icons, { recursive: true, force: true });
  }
});

test('installed silently, started from its shortcut, removed silently with only the settings left', async () => {
  const config = freshConfig();
  try {
    wine(['reg', 'delete', runKey, '/v', 'Lumivane Encoder', '/f']);
    await clean();
    const setup = await runSetup(path.join(download, 'setup.exe'), ['/S']);
    assert.equal(setup.status, 0, 'installed');

    for (const f of ['lumivane-encoder.exe', 'ffmpeg.exe', 'uninstall.exe'])
      assert.ok(fs.existsSync(path.join(installDir, f)), f);
    assert.ok(fs.readFileSync(path.join(installDir, 'lumivane-encoder.exe')).equals(fs.readFileSync(path.join(out, 'lumivane-encoder.exe'))));
    const uninstaller = verify(path.join(installDir, 'uninstall.exe'));
    assert.equal(uninstaller.status, 0, 'the uninstaller is signed too: ' + uninstaller.stdout);

    const entry = regQuery(uninstallKey);
    for (const [name, value] of [['DisplayName', 'Lumivane Encoder'], ['DisplayVersion', AGENT_VERSION], ['Publisher', 'Lumivane']])
      assert.match(entry, new RegExp(`${name}\\s+REG_SZ\\s+${value.replaceAll('.', '\\.')}\\r?\\n`), entry);
    assert.match(entry, /DisplayIcon\s+REG_SZ\s+.*lumivane-encoder\.exe,0/);
    assert.match(entry, /UninstallString\s+REG_SZ\s+".*\\uninstall\.exe"/);
    assert.match(entry, /QuietUninstallString\s+REG_SZ\s+".*\\uninstall\.exe" \/S/);
    const size = /EstimatedSize\s+REG_DWORD\s+0x([0-9a-f]+)/i.exec(entry);
    assert.ok(size && parseInt(size[1], 16) >= 1000, `the size in KiB: ${entry}`);

    // The shortcut names the installed program; that is what the user starts.
    const lnk = fs.readFileSync(shortcut);
    const target = 'C:\\users\\' + os.userInfo().username + '\\AppData\\Local\\Programs\\Lumivane Encoder\\lumivane-encoder.exe';
    assert.ok(lnk.includes(Buffer.from(target, 'latin1')) || lnk.includes(Buffer.from(target, 'utf16le')), 'shortcut target');
    // The installer started the agent; the user's next start is the
    // shortcut, opened by the shell as a double click would.
    await waitFor(async () => (await stateNow()) !== undefined, 30000, 'the agent the installer started');
    assert.equal(wine(['taskkill', '/IM', 'lumivane-encoder.exe']).status, 0);
    await waitFor(async () => winProcesses('lumivane-encoder.exe').length === 0 && !(await portOpen()), 20000,
      'the agent to close');
    const started = spawnSync(EMULATOR, ['start', '/unix', shortcut], { stdio: 'ignore', timeout: 30000 });
    assert.equal(started.status, 0, 'the shell opens the shortcut');
    await waitFor(async () => (await stateNow()) !== undefined, 30000, 'the agent started from its shortcut to answer');
    assert.equal(winProcesses('lumivane-encoder.exe').length, 1);
    assert.match(regQuery(runKey, 'Lumivane Encoder'), /lumivane-encoder\.exe" --background/, 'its first start registers it');
    assert.ok(fs.existsSync(path.join(config.appDir, 'settings.json')) || fs.existsSync(path.join(config.appDir, 'startup-set')));

    const removal = await runSetup(path.join(installDir, 'uninstall.exe'), ['/S']);
    assert.equal(removal.status, 0, 'uninstalled');
    // The uninstaller goes on from a copy of itself in the temporary folder.
    await waitFor(async () => !fs.existsSync(installDir), 60000, 'the program folder to go');
    await waitFor(async () => !(await portOpen()), 10000, `the agent to end and free port ${PORT}`);
    assert.equal(fs.existsSync(shortcut), false, 'shortcut');
    assertNoReg(uninstallKey, undefined, 'Apps & Features entry');
    assertNoReg(runKey, 'Lumivane Encoder', 'Run value');
    assert.ok(fs.existsSync(config.appDir), 'the settings stay after a silent uninstall');
    assert.equal(fs.existsSync(path.join(config.appDir, 'startup-set')), false, 'the sign-in marker goes');
  } finally {
    // Whatever failed, no agent of this case outlives it.
    await clean();
    config.cleanup();
  }
});

test('a silent upgrade over a station on the air puts it back on the air, settings and pairing kept', async () => {
  const config = freshConfig();
  try {
    await clean();
    seedSettings(config);
    const first = await runSetup(path.join(download, 'setup.exe'), ['/S'], relayEnv());
    assert.equal(first.status, 0, 'installed');
    await waitFor(async () => (await stateNow()) !== undefined, 30000, 'the installed agent to answer');
    await pair(config);
    await waitFor(() => onAir(AGENT_VERSION), 60000, `build ${AGENT_VERSION} on the air`);
    const settings = fs.readFileSync(path.join(config.appDir, 'settings.json'));
    const pairings = (await service.requests()).filter((r) => r.path.startsWith('/api/encoder/pair')).length;

    const upgrade = await runSetup(path.join(downloadNext, 'setup.exe'), ['/S'], relayEnv());
    assert.equal(upgrade.status, 0, 'upgraded');
    const exited = Date.now();
    await waitFor(() => onAir(NEXT_VERSION), 60000, `build ${NEXT_VERSION} on the air`);
    const live = Date.now();
    console.log(`# silent upgrade: installer ran ${upgrade.ms} ms; off the air from its start for ` +
      `${live - upgrade.started} ms (${live - exited} ms after it ended)`);

    assert.match(readLog(config), /stopping: asked to close\r?\n/, 'the old build was asked to close, not killed');
    assert.ok(fs.readFileSync(path.join(config.appDir, 'settings.json')).equals(settings), 'settings byte-identical');
    const s = await stateNow();
    assert.equal(s.paired, true, 'still paired');
    assert.equal((await service.requests()).filter((r) => r.path.startsWith('/api/encoder/pair')).length, pairings,
      'no new pairing');
    assert.ok(fs.readFileSync(path.join(installDir, 'lumivane-encoder.exe')).equals(fs.readFileSync(path.join(outNext, 'lumivane-encoder.exe'))));
    assert.equal(fs.existsSync(customDir), false);
    assert.equal(winProcesses('lumivane-encoder.exe').length, 1, 'one agent runs');
    assert.match(regQuery(uninstallKey, 'DisplayVersion'), new RegExp(`REG_SZ\\s+${NEXT_VERSION.replaceAll('.', '\\.')}`));
    assert.match(regQuery(runKey, 'Lumivane Encoder'), /Programs\\Lumivane Encoder\\lumivane-encoder\.exe" --background/);
  } finally {
    await clean();
    config.cleanup();
  }
});

test('an older version over a newer one is refused unless /DOWNGRADE is given; the same version repairs', async () => {
  const config = freshConfig();
  const log = path.join(config.appDir, '..', 'lumivane-setup.log');
  const logWin = 'C:\\users\\' + os.userInfo().username + '\\AppData\\Roaming\\lumivane-setup.log';
  try {
    await clean();
    fs.rmSync(log, { force: true });
    assert.equal((await runSetup(path.join(downloadNext, 'setup.exe'), ['/S'])).status, 0, 'the newer one installed');
    await waitFor(async () => (await stateNow())?.version === NEXT_VERSION, 30000, 'the newer agent to answer');
    const newer = fs.readFileSync(path.join(outNext, 'lumivane-encoder.exe'));
    const older = fs.readFileSync(path.join(out, 'lumivane-encoder.exe'));

    const refused = await runSetup(path.join(download, 'setup.exe'), ['/S', `/LOG=${logWin}`]);
    assert.equal(refused.status, 3, 'the refusal has its own exit code');
    assert.match(fs.readFileSync(log, 'utf8'), new RegExp(`refused: Lumivane Encoder ${NEXT_VERSION} is installed, newer than ${AGENT_VERSION}`));
    assert.ok(fs.readFileSync(path.join(installDir, 'lumivane-encoder.exe')).equals(newer), 'nothing replaced');
    assert.equal((await stateNow())?.version, NEXT_VERSION, 'the running agent is left alone');
    assert.doesNotMatch(readLog(config), /stopping: asked to close/);

    for (const [what, args, bytes, version, words] of [
      ['forced downgrade', ['/S', '/DOWNGRADE', `/LOG=${logWin}`], older, AGENT_VERSION, `replacing Lumivane Encoder ${NEXT_VERSION} with ${AGENT_VERSION}`],
      ['repair', ['/S', `/LOG=${logWin}`], older, AGENT_VERSION, `repairing Lumivane Encoder ${AGENT_VERSION}`],
    ]) {
      const run = await runSetup(path.join(download, 'setup.exe'), args);
      assert.equal(run.status, 0, what);
      assert.match(fs.readFileSync(log, 'utf8'), new RegExp(words), what);
      assert.ok(fs.readFileSync(path.join(installDir, 'lumivane-encoder.exe')).equals(bytes), what);
      assert.match(regQuery(uninstallKey, 'DisplayVersion'), new RegExp(`REG_SZ\\s+${version.replaceAll('.', '\\.')}`), what);
      await waitFor(async () => (await stateNow())?.version === version, 30000, `${what}: the agent started again`);
    }
  } finally {
    await clean();
    fs.rmSync(log, { force: true });
    config.cleanup();
  }
});

test('a folder chosen with /D= is kept by an upgrade without it, and sign-in starts that copy', async () => {
  const config = freshConfig();
  try {
    await clean();
    assert.equal((await runSetup(path.join(download, 'setup.exe'), ['/S', `/D=${customWin}`])).status, 0);
    assert.ok(fs.existsSync(path.join(customDir, 'lumivane-encoder.exe')));
    assert.match(regQuery(runKey, 'Lumivane Encoder'), /C:\\Studio\\Lumivane\\lumivane-encoder\.exe" --background/);

    assert.equal((await runSetup(path.join(downloadNext, 'setup.exe'), ['/S'])).status, 0);
    assert.ok(fs.readFileSync(path.join(customDir, 'lumivane-encoder.exe')).equals(fs.readFileSync(path.join(outNext, 'lumivane-encoder.exe'))),
      'the upgrade went to the chosen folder');
    assert.equal(fs.existsSync(installDir), false, 'no second copy in the default folder');
    assert.match(regQuery(uninstallKey, 'InstallLocation'), /REG_SZ\s+C:\\Studio\\Lumivane\r?\n/);
    assert.match(regQuery(runKey, 'Lumivane Encoder'), /REG_SZ\s+"C:\\Studio\\Lumivane\\lumivane-encoder\.exe" --background/);
    await waitFor(async () => (await stateNow())?.version === NEXT_VERSION, 30000, 'the upgraded copy to answer');

    // Moved to another folder: still one copy, and sign-in follows.
    assert.equal((await runSetup(path.join(downloadNext, 'setup.exe'), ['/S', `/D=${movedWin}`])).status, 0);
    assert.ok(fs.existsSync(path.join(movedDir, 'lumivane-encoder.exe')));
    assert.equal(fs.existsSync(customDir), false, 'the copy it replaced is gone, folder and all');
    assert.match(regQuery(runKey, 'Lumivane Encoder'), /REG_SZ\s+"C:\\Radio\\Lumivane\\lumivane-encoder\.exe" --background/);
    await waitFor(async () => (await stateNow())?.version === NEXT_VERSION, 30000, 'the moved copy to answer');
  } finally {
    await clean();
    config.cleanup();
  }
});

test('a reinstall after a silent uninstall starts at sign-in again, with the settings kept', async () => {
  const config = freshConfig();
  try {
    await clean();
    seedSettings(config);
    assert.equal((await runSetup(path.join(download, 'setup.exe'), ['/S'])).status, 0);
    await waitFor(async () => (await stateNow())?.startup === true, 30000, 'the installed agent, started at sign-in');
    await waitFor(async () => fs.existsSync(path.join(config.appDir, 'startup-set')), 10000, 'the sign-in marker');

    assert.equal((await runSetup(path.join(installDir, 'uninstall.exe'), ['/S'])).status, 0);
    await waitFor(async () => !fs.existsSync(installDir), 60000, 'the program folder to go');
    assertNoReg(runKey, 'Lumivane Encoder', 'Run value');
    assert.equal(fs.existsSync(path.join(config.appDir, 'startup-set')), false, 'the sign-in marker goes');
    assert.ok(fs.existsSync(path.join(config.appDir, 'settings.json')), 'the settings stay');

    assert.equal((await runSetup(path.join(download, 'setup.exe'), ['/S'])).status, 0);
    assert.match(regQuery(runKey, 'Lumivane Encoder'), /lumivane-encoder\.exe" --background/, 'the Run value is back');
    await waitFor(async () => (await stateNow())?.startup === true, 30000, 'the page to show start at sign-in on');
  } finally {
    await clean();
    config.cleanup();
  }
});

for (const [how, close] of [
  ['taskkill without /F', ['taskkill', '/IM', 'lumivane-encoder.exe']],
  // Wine's way of signing the user out: the session's end to every window.
  ['the end of the session', ['wineboot', '--end-session']],
]) test(`${how} ends a streaming agent in order: its ffmpeg.exe ended, its log line written, the port freed`, async () => {
  const config = freshConfig();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-close-'));
  const exe = path.join(dir, 'lumivane-encoder.exe');
  fs.copyFileSync(AGENT_BIN, exe);
  fs.copyFileSync(path.join(process.env.BUILD_DIR, 'tests', 'ffmpeg-relay.exe'), path.join(dir, 'ffmpeg.exe'));
  seedSettings(config);
  const agent = startAgent(['--background'], config, relayEnv(), exe);
  try {
    await waitFor(async () => (await stateNow()) !== undefined, 30000, 'the agent to answer');
    await pair(config);
    await waitFor(() => onAir(AGENT_VERSION), 60000, 'on the air');
    assert.ok(winProcesses('ffmpeg.exe').length >= 1, 'its ffmpeg.exe runs');

    // Wine's services, which wineboot may start again, must not inherit this
    // suite's pipes.
    const closed = spawnSync(EMULATOR, close, { stdio: 'ignore', timeout: 60000 });
    assert.equal(closed.status, 0, `${close.join(' ')} exit code`);
    const exit = await Promise.race([agent.exited, sleep(15000).then(() => 'still running')]);
    assert.deepEqual(exit, { code: 0, signal: null }, 'the agent ended by itself');
    assert.match(readLog(config), /\d\d:\d\d:\d\d stopping: asked to close\r?\n/);
    await waitFor(async () => !(await portOpen()), 5000, 'the port to be free');
    assert.deepEqual(winProcesses('ffmpeg.exe'), [], 'no ffmpeg.exe is left behind');
    await waitFor(async () => (await icecast.mount('/live')) === undefined, 15000, 'the mount to go off the air');
  } finally {
    if (agent.exitCode === null && agent.signalCode === null) agent.kill('SIGKILL');
    await clean();
    agent.stdout.destroy();
    agent.stderr.destroy();
    config.cleanup();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('without ffmpeg.exe the installer still installs, but warns and says so in its exit code and log', async () => {
  const config = freshConfig();
  const log = path.join(config.appDir, '..', 'lumivane-setup.log');
  const logWin = 'C:\\users\\' + os.userInfo().username + '\\AppData\\Roaming\\lumivane-setup.log';
  try {
    await clean();
    fs.rmSync(log, { force: true });
    const run = await runSetup(path.join(downloadBare, 'setup.exe'), ['/S', `/LOG=${logWin}`]);
    assert.equal(run.status, 4, 'the missing ffmpeg.exe has its own exit code');
    assert.ok(fs.existsSync(path.join(installDir, 'lumivane-encoder.exe')), 'installed all the same');
    assert.equal(fs.existsSync(path.join(installDir, 'ffmpeg.exe')), false);
    assert.match(fs.readFileSync(log, 'utf8'), /warning: no ffmpeg\.exe came with this installer and none is on the search path/);

    // With one beside it, the same installer says nothing of the kind.
    fs.rmSync(log, { force: true });
    assert.equal((await runSetup(path.join(download, 'setup.exe'), ['/S', `/LOG=${logWin}`])).status, 0);
    assert.doesNotMatch(fs.readFileSync(log, 'utf8'), /ffmpeg/);
  } finally {
    await clean();
    fs.rmSync(log, { force: true });
    config.cleanup();
  }
});

test('the nightly swap of an installed agent shows the new version in Apps & Features and logs its update lines', async () => {
  const config = freshConfig();
  const requestsTo = async (p) => (await service.requests()).filter((r) => r.path.split('?')[0] === p);
  try {
    await clean();
    seedSettings(config);
    assert.equal((await runSetup(path.join(downloadNightly, 'setup.exe'), ['/S'], { ...relayEnv(), ...NIGHTLY_ENV })).status, 0);
    await waitFor(async () => (await stateNow()) !== undefined, 30000, 'the installed agent to answer');
    await pair(config);
    await waitFor(() => onAir(AGENT_VERSION), 60000, `build ${AGENT_VERSION} on the air`);
    const asked = (await requestsTo('/api/apps/update')).length;
    await waitFor(async () => (await requestsTo('/api/apps/update')).length > asked, 30000, 'a check');
    assert.match(regQuery(uninstallKey, 'DisplayVersion'), new RegExp(`REG_SZ\\s+${AGENT_VERSION.replaceAll('.', '\\.')}`));

    // The program is signed: a download of the right digest that its
    // publisher did not sign is refused, and the agent stays on the air.
    const installed = fs.readFileSync(path.join(installDir, 'lumivane-encoder.exe'));
    const nextBuild = Number(NEXT_VERSION.split('.').at(-1));
    for (const [file, why] of [[NEXT_BIN, 'it carries no signature'],
      [foreignNext, 'its certificate is not one Windows trusts (0x800B0109']]) {
      const url = `/downloads/refused/${path.basename(file)}`;
      await service.set('download', { path: url, file });
      await service.set('update', { version: nextBuild, sha256: sha256(file), url });
      const line = `update: the download is not signed by this program's publisher: ${why}`;
      await waitFor(() => readLog(config).includes(line), 30000, `"${line}" in the log`);
      await service.set('update', {});
      assert.match(readLog(config), new RegExp(`${line.replace(/[()]/g, '\\$&')}.*; keeping ${AGENT_VERSION.replaceAll('.', '\\.')}\\r?\\n`));
      assert.ok(fs.readFileSync(path.join(installDir, 'lumivane-encoder.exe')).equals(installed), 'the program is unchanged');
      assert.ok(!fs.existsSync(path.join(installDir, 'lumivane-encoder.exe.new')), 'the refused download is removed');
      assert.equal((await stateNow())?.version, AGENT_VERSION, 'the old build still answers');
    }
    assert.ok(await onAir(AGENT_VERSION), 'still on the air');

    // Signed with the program's own certificate, the next build goes in.
    const next = fs.readFileSync(signedNext);
    const swapStart = Date.now();
    await service.set('update', { version: nextBuild, sha256: sha256(signedNext), url: DOWNLOAD });
    await waitFor(() => onAir(NEXT_VERSION), 90000, `build ${NEXT_VERSION} on the air`);
    console.log(`# nightly swap: off the air from the offer for ${Date.now() - swapStart} ms`);
    await service.set('update', {});

    assert.ok(fs.readFileSync(path.join(installDir, 'lumivane-encoder.exe')).equals(next), 'the new build is the program');
    assert.match(regQuery(uninstallKey, 'DisplayVersion'), new RegExp(`REG_SZ\\s+${NEXT_VERSION.replaceAll('.', '\\.')}\\r?\\n`));
    assert.match(regQuery(uninstallKey, 'DisplayIcon'), /Programs\\Lumivane Encoder\\lumivane-encoder\.exe,0/);
    const own = Number(AGENT_VERSION.split('.').at(-1));
    assert.match(readLog(config), new RegExp(`\\d\\d:\\d\\d:\\d\\d update: ${own} -> ${own + 1}, restarting\\r?\\n`),
      'the update line is in the log');
  } finally {
    await service.set('update', {});
    await clean();
    config.cleanup();
  }
});
