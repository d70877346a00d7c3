// An HTTPS front for the service stand-in, so that the agent talks to it as it
// talks to the real service: TLS, a certificate checked against the system's
// roots. The agent finds them as on a station's PC, in the hashed certificate
// folder; SSL_CERT_DIR adds a folder with this run's own CA before it.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';

const SYSTEM_FOLDER = '/etc/ssl/certs';

function makeCertificates(dir) {
  const openssl = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: ['ignore', 'ignore', 'pipe'] });
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-subj', `/CN=Lumivane bench CA ${process.pid}`, '-addext', 'basicConstraints=critical,CA:TRUE',
    '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  fs.writeFileSync(path.join(dir, 'server.ext'), ['subjectAltName=IP:127.0.0.1,DNS:127.0.0.1',
    'basicConstraints=CA:FALSE', 'keyUsage=critical,digitalSignature,keyEncipherment',
    'extendedKeyUsage=serverAuth'].join('\n') + '\n');
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1');
  openssl('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'server.ext', '-out', 'server.pem');
  const folder = path.join(dir, 'certs');
  fs.mkdirSync(folder, { recursive: true });
  const hash = execFileSync('openssl', ['x509', '-hash', '-noout', '-in', path.join(dir, 'ca.pem')], { encoding: 'utf8' }).trim();
  fs.copyFileSync(path.join(dir, 'ca.pem'), path.join(folder, `${hash}.0`));
  const certDirs = `${folder}:${SYSTEM_FOLDER}`;
  return { key: fs.readFileSync(path.join(dir, 'server.key')), cert: fs.readFileSync(path.join(dir, 'server.pem')), certDirs };
}

// Forwards every request to `backendUrl` (plain HTTP) and its answer back.
export async function startTlsFront(backendUrl, dir) {
  fs.mkdirSync(dir, { recursive: true });
  const { key, cert, certDirs } = makeCertificates(dir);
  const backend = new URL(backendUrl);
  // X25519 first, as common web servers choose.
  const server = https.createServer({ key, cert, ecdhCurve: 'X25519:prime256v1' }, (req, res) => {
    const out = http.request({ host: backend.hostname, port: backend.port, method: req.method, path: req.url,
      headers: { ...req.headers, host: backend.host } }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    out.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(out);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    url: `https://127.0.0.1:${server.address().port}`,
    certDirs,
    async stop() {
      server.closeAllConnections?.();
      await new Promise((r) => server.close(r));
    },
  };
}
