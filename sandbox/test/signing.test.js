import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { VECTORS_PATH, render } from '../scripts/signing-vectors.js';
import { sign, signedHost, signedPath, verifyRequest } from '../src/signing.js';

const vectors = JSON.parse(readFileSync(VECTORS_PATH, 'utf8'));

test('the shared vectors file is what the implementation computes', () => {
  assert.equal(readFileSync(VECTORS_PATH, 'utf8'), render());
  assert.ok(vectors.cases.some((c) => c.key === '' && c.body === ''), 'a case with empty key and body');
  assert.ok(vectors.cases.some((c) => c.key === '' && c.body !== ''), 'a case with empty key only');
  assert.ok(vectors.refused.length >= 1);
});

test('each vector: the message layout and an independent HMAC agree with sign()', () => {
  for (const c of vectors.cases) {
    assert.equal(c.message, [c.timestamp, c.method, c.host, c.path, c.key].map((p) => `${p}\n`).join('') + c.body);
    const mac = createHmac('sha256', vectors.secret).update(Buffer.from(c.message, 'utf8')).digest('hex');
    assert.equal(c.signature, `v1=${mac}`, c.name);
    assert.equal(sign(vectors.secret, c.timestamp, c.method, c.host, c.path, c.key, Buffer.from(c.body)), c.signature);
  }
});

test('a request without key and body ends with two line feeds', () => {
  const c = vectors.cases.find((x) => x.key === '' && x.body === '');
  assert.ok(c.message.endsWith('\n\n'));
  assert.ok(!c.message.endsWith('\n\n\n'));
});

test('every vector verifies; every refused vector is refused', () => {
  const verify = (c) => verifyRequest({
    secret: vectors.secret, timestamp: c.timestamp, signature: c.signature, method: c.method, host: c.host,
    path: c.path, key: c.key, body: Buffer.from(c.body), nowSeconds: Number(c.timestamp),
  });
  for (const c of vectors.cases) assert.equal(verify(c), null, c.name);
  for (const c of vectors.refused) assert.match(verify(c), /does not verify/, c.name);
});

test('the signature changes with each signed part', () => {
  const c = vectors.cases[1];
  const args = [c.timestamp, c.method, c.host, c.path, c.key, c.body];
  const variants = [
    ['timestamp', '1765800043'], ['method', 'GET'], ['host', 'other.example'], ['path', '/v1/refundz'],
    ['key', `${c.key}x`], ['body', c.body.replace('"amount_minor":1', '"amount_minor":2')],
  ];
  variants.forEach(([part, value], i) => {
    const changed = [...args];
    changed[i] = value;
    assert.notEqual(sign(vectors.secret, ...changed), c.signature, part);
  });
});

test('signed host: the shared table', () => {
  for (const h of vectors.signed_host) assert.equal(signedHost(h.scheme, h.host), h.signed, h.host);
  assert.equal(signedHost('http', '[::1]:8787'), '[::1]:8787');
  assert.equal(signedHost('http', '::1'), '[::1]');
});

test('signed path: raw path without query, also for an absolute-form target', () => {
  assert.equal(signedPath('/v1/describe?x=1'), '/v1/describe');
  assert.equal(signedPath('/v1/customers/a%2Fb'), '/v1/customers/a%2Fb');
  assert.equal(signedPath('http://127.0.0.1:8787/v1/describe?q'), '/v1/describe');
});

test('refusals: stale or future timestamps, malformed headers', () => {
  const c = vectors.cases[0];
  const base = {
    secret: vectors.secret, timestamp: c.timestamp, signature: c.signature, method: c.method, host: c.host,
    path: c.path, key: c.key, body: Buffer.alloc(0), nowSeconds: Number(c.timestamp),
  };
  const cases = [
    ['exactly five minutes old', { nowSeconds: base.nowSeconds + 300 }, null],
    ['five minutes and one second old', { nowSeconds: base.nowSeconds + 301 }, /five minutes/],
    ['ten minutes in the future', { nowSeconds: base.nowSeconds - 600 }, /five minutes/],
    ['no timestamp', { timestamp: undefined }, /Timestamp/],
    ['timestamp with a leading zero', { timestamp: `0${c.timestamp}` }, /Timestamp/],
    ['timestamp with a fraction', { timestamp: `${c.timestamp}.5` }, /Timestamp/],
    ['no signature', { signature: undefined }, /Signature/],
    ['upper-case hex', { signature: c.signature.toUpperCase().replace('V1=', 'v1=') }, /Signature/],
    ['another scheme version', { signature: c.signature.replace('v1=', 'v2=') }, /Signature/],
    ['another secret', { secret: 'hvsbx_other' }, /does not verify/],
    ['stale, with the timestamp check skipped', { nowSeconds: base.nowSeconds + 600, skip: { timestamp: true } }, null],
    ['wrong secret, with the signature check skipped', { secret: 'hvsbx_other', skip: { signature: true } }, null],
  ];
  for (const [name, change, want] of cases) {
    const got = verifyRequest({ ...base, ...change });
    if (want === null) assert.equal(got, null, name);
    else assert.match(got ?? '', want, name);
  }
});
