// platforms: linux windows
// HTTPS through the agent's HTTP client against a certificate authority made
// for this run: a certificate is trusted only when its CA is, and only for
// the name it was issued to. The Linux build is told of the CA with --ca; the
// Windows build, under Wine, finds it in the current user's Root store.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { EMULATOR, isWindowsBuild } from './lib/agent.mjs';

const exe = isWindowsBuild ? '.exe' : '';
const program = (name) => path.join(process.env.BUILD_DIR, 'tests', name + exe);

let dir;
let server;
let port;

// A path as the Windows build sees it: Wine maps the Linux root to Z:.
const hostPath = (p) => (isWindowsBuild ? 'Z:' + p.replaceAll('/', '\\') : p);

function run(name, args) {
  const file = program(name);
  const [cmd, argv] = isWindowsBuild ? [EMULATOR, [file, ...args]] : [file, args];
  return new Promise((resolve) => {
    execFile(cmd, argv, { encoding: 'utf8', timeout: 60000 }, (err, stdout, stderr) => {
      resolve({ code: err ? err.code : 0, out: stdout.replace(/\r\n/g, '\n').trim(), stderr });
    });
  });
}

const httpGet = (url, ca) => run('http-get', ca ? ['--ca', hostPath(ca), url] : [url]);

function openssl(...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
}

// A CA, and a server certificate it signs for the address 127.0.0.1 only.
function makeCA(name) {
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-keyout', `${name}.key`,
    '-out', `${name}.pem`, '-subj', `/CN=Lumivane test CA ${name} ${process.pid}-${Date.now()}`,
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  return path.join(dir, `${name}.pem`);
}

function makeServerCert(caName) {
  fs.writeFileSync(path.join(dir, 'server.ext'), [
    // OpenSSL matches an address against IP entries alone; Wine's certificate
    // check reads DNS entries alone, so the address is in both forms.
    'subjectAltName=IP:127.0.0.1,DNS:127.0.0.1',
    'basicConstraints=CA:FALSE',
    'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth',
  ].join('\n') + '\n');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr',
    '-subj', '/CN=127.0.0.1');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', `${caName}.pem`, '-CAkey', `${caName}.key`,
    '-CAcreateserial', '-days', '2', '-out', 'server.pem', '-extfile', 'server.ext');
}

let ca;
let otherCA;

before(async () => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumivane-https-'));
  ca = makeCA('ca');
  if (!isWindowsBuild) otherCA = makeCA('other');
  makeServerCert('ca');
  server = https.createServer({
    key: fs.readFileSync(path.join(dir, 'server.key')),
    cert: fs.readFileSync(path.join(dir, 'server.pem')),
  }, (req, res) => {
    res.writeHead(req.url === '/missing' ? 404 : 200, { 'Content-Type': 'text/plain' });
    res.end('hello');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  port = server.address().port;
});

after(async () => {
  if (isWindowsBuild && ca) await run('cert-import', ['--remove', hostPath(ca)]);
  if (server) await new Promise((resolve) => server.close(resolve));
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const url = (p = '/') => `https://127.0.0.1:${port}${p}`;

function assertRefused(r) {
  assert.equal(r.code, 1, r.out + r.stderr);
  assert.match(r.out, /^error: \S/);
}

if (!isWindowsBuild) {
  test('a certificate from the given CA is trusted', async () => {
    const r = await httpGet(url(), ca);
    assert.equal(r.code, 0, r.out + r.stderr);
    assert.equal(r.out, '200 OK');
    assert.equal((await httpGet(url('/missing'), ca)).out, '404 Not Found');
  });

  test('a certificate from a CA the system does not trust is refused', async () => {
    assertRefused(await httpGet(url()));
    assertRefused(await httpGet(url(), otherCA));
  });

  test('a certificate for another name is refused', async () => {
    assert.equal((await httpGet(url(), ca)).out, '200 OK');
    assertRefused(await httpGet(`https://localhost:${port}/`, ca));
  });
} else {
  test('a certificate is refused until its CA is in the Root store, then trusted', async () => {
    assertRefused(await httpGet(url()));
    const imported = await run('cert-import', [hostPath(ca)]);
    assert.equal(imported.code, 0, imported.out + imported.stderr);
    const r = await httpGet(url());
    assert.equal(r.code, 0, r.out + r.stderr);
    assert.equal(r.out, '200 OK');
    assert.equal((await httpGet(url('/missing'))).out, '404 Not Found');
  });

  test('a certificate for another name is refused', async () => {
    assert.equal((await run('cert-import', [hostPath(ca)])).code, 0);
    assert.equal((await httpGet(url())).out, '200 OK');
    assertRefused(await httpGet(`https://localhost:${port}/`));
  });

  test('a CA taken out of the Root store is no longer trusted', async () => {
    const removed = await run('cert-import', ['--remove', hostPath(ca)]);
    assert.equal(removed.code, 0, removed.out + removed.stderr);
    assertRefused(await httpGet(url()));
  });
}
