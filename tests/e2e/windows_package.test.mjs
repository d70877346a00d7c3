// platforms: windows
// What a station downloads: scripts/package's signed program, installer, zip,
// digests and update offer; then the installer as a station engineer meets
// it, run silently under Wine, the agent started from what it installed, and
// the uninstaller taking everything away but the settings.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { AGENT_BIN, EMULATOR, PORT, freshConfig, portOpen, request, sleep, waitFor } from './lib/agent.mjs';
import { AGENT_VERSION } from './lib/version.mjs';

const SOURCE_DIR = process.env.SOURCE_DIR;
const prefix = process.env.WINEPREFIX || process.env.LUMIVANE_WINEPREFIX || path.join(os.homedir(), '.wine-lumivane');
const user = path.join(prefix, 'drive_c', 'users', os.userInfo().username);
const installDir = path.join(user, 'AppData', 'Local', 'Programs', 'Lumivane Encoder');
const shortcut = path.join(user, 'AppData', 'Roaming', 'Microsoft', 'Windows', 'Start Menu', 'Programs', 'Lumivane Encoder.lnk');
const uninstallKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Lumivane Encoder';
const runKey = 'HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run';

let out;
let download;
before(() => {
  out = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-package-'));
  execFileSync(path.join(SOURCE_DIR, 'scripts', 'package'), ['windows'], {
    env: { ...process.env, LUMIVANE_PACKAGE_DIR: out, LUMIVANE_SIGN_CERT: '' }, stdio: ['ignore', 'pipe', 'inherit'],
  });
  // What a station downloads into one folder: the installer and, beside it,
  // the ffmpeg.exe it should take along.
  download = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-download-'));
  fs.copyFileSync(path.join(out, `lumivane-encoder-${AGENT_VERSION}-setup.exe`), path.join(download, 'setup.exe'));
  fs.writeFileSync(path.join(download, 'ffmpeg.exe'), 'stand-in for an ffmpeg build');
});
after(() => {
  fs.rmSync(out, { recursive: true, force: true });
  fs.rmSync(download, { recursive: true, force: true });
});

const sha256 = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
const wine = (args, opts = {}) => spawnSync(EMULATOR, args, { encoding: 'utf8', timeout: 120000, ...opts });
const regQuery = (key, value) => {
  const r = wine(['reg', 'query', key, ...(value ? ['/v', value] : [])]);
  return r.status === 0 ? r.stdout : '';
};
const verify = (file) => spawnSync('osslsigncode', ['verify', '-CAfile', path.join(out, 'test-signing.crt'), '-in', file],
  { encoding: 'utf8' });

test('scripts/package writes the program, installer, zip, digests and the update offer', () => {
  const installer = `lumivane-encoder-${AGENT_VERSION}-setup.exe`;
  const zip = `lumivane-encoder-${AGENT_VERSION}-windows.zip`;
  for (const f of ['lumivane-encoder.exe', 'lumivane-encoder.exe.debug', installer, zip, 'SHA256SUMS', 'update.json'])
    assert.ok(fs.existsSync(path.join(out, f)), f);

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
    const setup = wine([path.join(download, 'setup.exe'), '/S']);
    assert.equal(setup.status, 0, setup.stderr);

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
    const started = wine(['start', '/unix', path.join(installDir, 'lumivane-encoder.exe'), '--background'], { timeout: 30000 });
    assert.equal(started.status, 0, started.stderr);
    await waitFor(async () => {
      try { return (await request('GET', '/api/state', { timeoutMs: 2000 })).status === 200; } catch { return false; }
    }, 30000, 'the installed agent to answer');
    assert.match(regQuery(runKey, 'Lumivane Encoder'), /lumivane-encoder\.exe" --background/, 'its first start registers it');
    assert.ok(fs.existsSync(path.join(config.appDir, 'settings.json')) || fs.existsSync(path.join(config.appDir, 'startup-set')));

    const removal = wine([path.join(installDir, 'uninstall.exe'), '/S']);
    assert.equal(removal.status, 0, removal.stderr);
    // The uninstaller goes on from a copy of itself in the temporary folder.
    await waitFor(async () => !fs.existsSync(installDir), 60000, 'the program folder to go');
    await waitFor(async () => !(await portOpen()), 10000, `the agent to end and free port ${PORT}`);
    assert.equal(fs.existsSync(shortcut), false, 'shortcut');
    assert.equal(regQuery(uninstallKey), '', 'Apps & Features entry');
    assert.equal(regQuery(runKey, 'Lumivane Encoder'), '', 'Run value');
    assert.ok(fs.existsSync(config.appDir), 'the settings stay after a silent uninstall');
  } finally {
    // Whatever failed, no agent of this case outlives it.
    wine(['taskkill', '/F', '/IM', 'lumivane-encoder.exe']);
    await sleep(200);
    config.cleanup();
  }
});
