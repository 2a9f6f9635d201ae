// HTTPS and mutual TLS: with a client CA configured, a request without a
// client certificate of that CA is refused with 401 before anything else.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { SECRET, nowSeconds, sandbox } from './helpers.js';
import { sign } from '../src/signing.js';

let dir;
let hasOpenssl = true;
try {
  execFileSync('openssl', ['version'], { stdio: 'ignore' });
} catch {
  hasOpenssl = false;
}

function openssl(...args) {
  execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
}

/** A CA, a server certificate for 127.0.0.1 and a client certificate, all made here. */
function makeCertificates() {
  dir = mkdtempSync(join(tmpdir(), 'sandbox-tls-'));
  const issue = (name, subject, ca, ext) => {
    openssl('req', '-new', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', subject);
    writeFileSync(join(dir, `${name}.ext`), ext);
    openssl('x509', '-req', '-in', `${name}.csr`, '-CA', `${ca}.crt`, '-CAkey', `${ca}.key`, '-CAcreateserial',
      '-out', `${name}.crt`, '-days', '2', '-extfile', `${name}.ext`);
  };
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '2',
    '-subj', '/CN=sandbox test CA');
  issue('server', '/CN=127.0.0.1', 'ca', 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n');
  issue('client', '/CN=platform', 'ca', 'extendedKeyUsage=clientAuth\n');
  openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'other.key', '-out', 'other.crt', '-days', '2',
    '-subj', '/CN=someone else');
}

const file = (name) => join(dir, name);

function describeOver(sb, tls) {
  const u = new URL(`${sb.restBase}/v1/describe`);
  const ts = String(nowSeconds());
  return new Promise((resolve, reject) => {
    const req = request(u, {
      ca: readFileSync(file('ca.crt')), ...tls,
      headers: { 'x-halvane-timestamp': ts, 'x-halvane-signature': sign(SECRET, ts, 'GET', u.host, u.pathname, '', '') },
    }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(body) }));
    });
    req.on('error', reject);
    req.end();
  });
}

let sb;
before(async () => {
  if (!hasOpenssl) return;
  makeCertificates();
  sb = await sandbox({ tlsCert: file('server.crt'), tlsKey: file('server.key'), clientCa: file('ca.crt') });
});
after(async () => {
  await sb?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

test('https with a client certificate of the configured CA is answered', { skip: !hasOpenssl && 'no openssl' }, async () => {
  assert.match(sb.restBase, /^https:\/\/127\.0\.0\.1:\d+$/);
  const a = await describeOver(sb, { cert: readFileSync(file('client.crt')), key: readFileSync(file('client.key')) });
  assert.equal(a.status, 200);
  assert.equal(a.body.contract_version, '1.2');
});

test('without a client certificate, or with one of another issuer: 401', { skip: !hasOpenssl && 'no openssl' }, async () => {
  for (const tls of [{}, { cert: readFileSync(file('other.crt')), key: readFileSync(file('other.key')) }]) {
    const a = await describeOver(sb, tls);
    assert.equal(a.status, 401);
    assert.equal(a.body.error.code, 'credentials_rejected');
    assert.match(a.body.error.message, /client certificate/);
  }
});
