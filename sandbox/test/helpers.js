// Shared test helpers: a sandbox started in-process on a free loopback port,
// a correctly signing REST client, an MCP client of the official SDK whose
// every HTTP request is signed, and validators of the contract documents.

import { get } from 'node:http';
import { after, before } from 'node:test';
import { createGunzip } from 'node:zlib';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { AjvJsonSchemaValidator } from '@modelcontextprotocol/sdk/validation/ajv';
import { createRequire } from 'node:module';
import { CONTRACT_BASE, Contract, operationByName, retryableCode, statusOfCode } from '../src/contract.js';
import { Faults } from '../src/faults.js';
import { startSandbox } from '../src/server.js';
import { sign } from '../src/signing.js';

export const SECRET = 'hvsbx_test_secret_for_the_sandbox_suite';
export const TENANT = '0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b';
export const WRONG_SECRET = 'not-a-signing-secret-fixed-probe-key-47-bytes!!';
export const CUSTOMER = 'cus_sbx_ada';
export const TRANSACTION = 'txn_sbx_charge_02';
export const SUBSCRIPTION = 'sub_sbx_monthly';

/** One contract (compiled once) for every sandbox of a test file. */
export const contract = new Contract();

/**
 * Answers of correct sandboxes that do not fit their contract document, as
 * "op status: problem". Every correct sandbox started here reports each answer
 * it gives; a suite asserts at its end that this list is empty.
 */
export const answerProblems = [];

/** Checks one answer of a correct sandbox against its document. */
function checkAnswer(op, a) {
  const row = operationByName.get(op);
  const doc = a.status >= 200 && a.status < 300 ? row.output
    : a.status === 422 ? 'error.json#/$defs/refusal_envelope' : 'error.json';
  const p = contract.problem(doc, a.body);
  if (p) answerProblems.push(`${op} ${a.status}: ${p}`);
  if (a.body?.error) {
    if (statusOfCode(a.body.error.code) !== a.status) answerProblems.push(`${op} ${a.status}: code ${a.body.error.code}`);
    if (a.body.error.retryable !== retryableCode(a.body.error.code)) answerProblems.push(`${op} ${a.status}: retryable`);
  }
}

/** A sandbox on a free port; `fault` is { name, op, status, delayMs }. */
export async function sandbox({ fault, ...config } = {}) {
  const sb = await startSandbox({
    secret: SECRET, tenant: TENANT, port: 0, contract, faults: new Faults(fault ?? {}), ...config,
  });
  if (!fault) sb.merchant.observe = checkAnswer;
  return sb;
}

export const wireKey = (key) => `${TENANT}:${key}`;
export const nowSeconds = () => Math.floor(Date.now() / 1000);

/**
 * Sends one signed REST request.
 * @param {object} sb the sandbox
 * @param {string} method
 * @param {string} path path below the base (e.g. /v1/describe)
 * @param {object} [o] { body (object or string), key, secret, timestamp, headers, base, signHost }
 */
export async function call(sb, method, path, o = {}) {
  const base = new URL(o.base ?? sb.restBase);
  const fullPath = base.pathname.replace(/\/$/, '') + path;
  const body = o.body === undefined ? '' : typeof o.body === 'string' ? o.body : JSON.stringify(o.body);
  const timestamp = String(o.timestamp ?? nowSeconds());
  const headers = {
    accept: 'application/json',
    'x-halvane-timestamp': timestamp,
    'x-halvane-signature': sign(o.secret ?? SECRET, timestamp, method, o.signHost ?? base.host, fullPath, o.key ?? '', body),
    'x-hv-request-id': '01934b6e-0000-7000-8000-000000000001',
    ...(body ? { 'content-type': 'application/json' } : {}),
    ...(o.key !== undefined ? { 'idempotency-key': o.key } : {}),
    ...o.headers,
  };
  const res = await fetch(new URL(fullPath, base.origin), { method, headers, body: body || undefined });
  const text = await res.text();
  return { status: res.status, body: text ? JSON.parse(text) : null, headers: res.headers };
}

/**
 * Reads one signed REST GET as it arrives, for at most windowMs, with no limit on the size or
 * number of headers, and sums it up: the status (null while no head arrived), the number of header
 * fields, the content encoding, whether the answer ended, the body's length as sent (`wire`) and
 * decoded (`bytes`; a gzip body is inflated only up to 64 MiB, past which it is "over 64 MiB"),
 * and whether its first MiB (the whole body when shorter) is a JSON value that fits the document
 * (null when the body neither ended nor reached a MiB).
 */
export function readAnswer(sb, path, doc, { windowMs = 6000 } = {}) {
  const keep = 1024 * 1024;
  const inflateLimit = 64 * 1024 * 1024;
  const base = new URL(sb.restBase);
  const fullPath = base.pathname.replace(/\/$/, '') + path;
  const timestamp = String(nowSeconds());
  const headers = {
    accept: 'application/json',
    'accept-encoding': 'gzip',
    'x-halvane-timestamp': timestamp,
    'x-halvane-signature': sign(SECRET, timestamp, 'GET', base.host, fullPath, '', ''),
  };
  return new Promise((resolve) => {
    const out = { status: null, headers: 0, encoding: null, ended: false, wire: 0, bytes: 0, fits: null };
    const kept = [];
    let keptBytes = 0;
    let done = false;
    let req;
    let inflate = null;
    const finish = () => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      req.destroy();
      inflate?.destroy();
      if (out.ended || keptBytes >= keep) {
        try {
          out.fits = problem(doc, JSON.parse(Buffer.concat(kept).subarray(0, keep).toString('utf8'))) === null;
        } catch {
          out.fits = false;
        }
      }
      resolve(out);
    };
    const timer = setTimeout(finish, windowMs);
    const take = (d) => {
      if (typeof out.bytes !== 'number') return;
      out.bytes += d.length;
      if (keptBytes < keep) {
        kept.push(d);
        keptBytes += d.length;
      }
      if (inflate !== null && out.bytes > inflateLimit) {
        out.bytes = 'over 64 MiB';
        inflate.destroy();
      }
    };
    req = get({ host: base.hostname, port: base.port, path: fullPath, headers, maxHeaderSize: 1024 * 1024 }, (res) => {
      out.status = res.statusCode;
      out.headers = res.rawHeaders.length / 2;
      out.encoding = res.headers['content-encoding'] ?? null;
      if (out.encoding === 'gzip') {
        inflate = createGunzip({ chunkSize: 1024 * 1024 });
        inflate.on('data', take);
        inflate.on('error', () => {});
        inflate.on('close', () => {
          if (out.ended) finish();
        });
      }
      res.on('data', (d) => {
        out.wire += d.length;
        if (inflate === null) take(d);
        else if (!inflate.destroyed) inflate.write(d);
      });
      res.on('end', () => {
        out.ended = true;
        // A gzip body is summed up once the inflation has ended too (or stopped at its limit).
        if (inflate === null || inflate.destroyed) finish();
        else inflate.end();
      });
      res.on('error', finish);
    });
    req.maxHeadersCount = 0;
    req.on('error', finish);
  });
}

/** A refund request body. */
export function refundBody(amountMinor, { dryRun = false, ref = TRANSACTION, currency = 'USD', reason = 'other' } = {}) {
  return { transaction_ref: ref, amount: { amount_minor: amountMinor, currency }, reason, dry_run: dryRun };
}

export function cancelBody({ atPeriodEnd = false, dryRun = false, reason = 'other' } = {}) {
  return { at_period_end: atPeriodEnd, reason, dry_run: dryRun };
}

export const refund = (sb, amount, key, opts) => call(sb, 'POST', '/v1/refunds',
  { body: refundBody(amount, opts), key: key === undefined ? undefined : wireKey(key) });
export const cancel = (sb, key, opts) => call(sb, 'POST', `/v1/subscriptions/${SUBSCRIPTION}/cancel`,
  { body: cancelBody(opts), key: key === undefined ? undefined : wireKey(key) });
export const transaction = async (sb) => (await call(sb, 'GET', `/v1/transactions/${TRANSACTION}`)).body;
export const subscription = async (sb) => (await call(sb, 'GET', `/v1/subscriptions/${SUBSCRIPTION}`)).body;
export const operation = async (sb, key) => call(sb, 'GET', `/v1/operations/${wireKey(key)}`);
export const refunded = (t) => t.refunds.reduce((a, r) => a + r.amount.amount_minor, 0);

/** Asserts-free validation: null when the value fits the document, else the problem. */
export const problem = (doc, value) => contract.problem(doc, value);

const draft07MetaSchema = createRequire(import.meta.url)('ajv/dist/refs/json-schema-draft-07.json');

/**
 * The SDK's validator, given the contract documents so that the tools'
 * $ref schemas resolve; a client needs the documents to use them. It knows
 * the draft-07 meta-schema too, which the schemas the SDK writes for zod
 * shapes (--mcp-zod) name; what the SDK writes reads the same in both drafts.
 */
export function contractAwareValidator() {
  const ajv = contract.ajv;
  if (!ajv.getSchema(draft07MetaSchema.$id)) ajv.addMetaSchema(draft07MetaSchema);
  return new AjvJsonSchemaValidator(ajv);
}

/**
 * Registers the enclosing suite's hooks: before its tests, a sandbox started
 * with `options` and an MCP client on it, handed to `use`; after them, both
 * closed.
 */
export function mcpSuite(options, use) {
  let sb;
  let mcp;
  before(async () => {
    sb = await sandbox(options);
    mcp = await mcpClient(sb);
    use(sb, mcp);
  });
  after(async () => {
    await mcp?.close();
    await sb?.close();
  });
}

/**
 * Connects the SDK's own MCP client to the sandbox, signing every HTTP
 * request of the session the way the platform does (empty idempotency key).
 * `callSecret` and `stale` sign only the tools/call requests wrongly, as the
 * platform's signature probes do.
 */
export async function mcpClient(sb, { callSecret = SECRET, stale = false } = {}) {
  const endpoint = new URL(sb.mcpEndpoint);
  const signingFetch = async (url, init = {}) => {
    const u = new URL(url);
    const method = (init.method ?? 'GET').toUpperCase();
    const body = typeof init.body === 'string' ? init.body : '';
    const isCall = body.includes('"tools/call"');
    const ts = String(nowSeconds() - (stale && isCall ? 600 : 0));
    const headers = new Headers(init.headers);
    headers.set('x-halvane-timestamp', ts);
    headers.set('x-halvane-signature', sign(isCall ? callSecret : SECRET, ts, method, u.host, u.pathname, '', body));
    return fetch(url, { ...init, headers });
  };
  const client = new Client({ name: 'halvane', version: 'merchant-provider/v1' },
    { capabilities: {}, jsonSchemaValidator: contractAwareValidator() });
  const transport = new StreamableHTTPClientTransport(endpoint, { fetch: signingFetch });
  await client.connect(transport);
  return { client, transport, close: async () => { await transport.terminateSession().catch(() => {}); await client.close(); } };
}

const LOCAL = new Set(['$defs', 'definitions', '$id', '$anchor', '$dynamicAnchor', '$recursiveAnchor', '$dynamicRef',
  '$recursiveRef']);
const DATA = new Set(['const', 'enum', 'examples', 'default']);
const MAP_KEYS = new Set(['properties', 'patternProperties', 'dependentSchemas', 'dependencies']);

/** The structural rules of the MCP tool profile; returns the first refusal or null. */
export function profileScan(schema) {
  const ids = new Set([...contract.documents.keys()].map((n) => CONTRACT_BASE + n));
  let refs = 0;
  const walk = (value, depth) => {
    if (depth > 32) return 'nests too deep';
    if (Array.isArray(value)) {
      for (const v of value) { const r = walk(v, depth + 1); if (r) return r; }
      return null;
    }
    if (value === null || typeof value !== 'object') return null;
    for (const [k, v] of Object.entries(value)) {
      if (DATA.has(k)) continue;
      if (k === '$ref') {
        refs += 1;
        if (refs > 8) return 'more than 8 references';
        if (typeof v !== 'string' || !ids.has(v.split('#')[0])) return `a reference outside the contract: ${v}`;
        continue;
      }
      if (LOCAL.has(k) || (k === 'id' && typeof v === 'string')) return `local definitions or identifiers (${k})`;
      if (MAP_KEYS.has(k) && v && typeof v === 'object') {
        for (const sub of Object.values(v)) { const r = walk(sub, depth + 2); if (r) return r; }
        continue;
      }
      const r = walk(v, depth + 1);
      if (r) return r;
    }
    return null;
  };
  return walk(schema, 0);
}

/** A wire key of the platform's form, as the profile check's samples carry it. */
export const wire = `${TENANT}:staff:refund:ch_1001`;

/** Arguments of each tool as the platform's profile check sends them. */
export const SAMPLE_INPUTS = {
  describe: [{}],
  find_customers: [{ email: 'ada@example.com' }, { card_last4: '4242', order_ref: 'ord-2026-10-15-0001' }],
  get_customer: [{ customer_ref: 'cus_1001' }, { customer_ref: '0199e2c4-5b6a-7c8d-9e0f-a1b2c3d4e5f6' }],
  list_transactions: [{ customer_ref: 'cus_1001' }],
  get_transaction: [{ transaction_ref: 'ch_1001' }],
  get_subscription: [{ subscription_ref: 'sub_1001' }],
  refund: [
    { idempotency_key: wire, request: { transaction_ref: 'ch_1001', amount: { amount_minor: 1999, currency: 'USD' },
      reason: 'duplicate', dry_run: false } },
    { request: { transaction_ref: 'ch_1001', amount: { amount_minor: 1999, currency: 'USD' }, reason: 'duplicate',
      dry_run: true } },
  ],
  cancel_subscription: [
    { idempotency_key: wire, subscription_ref: 'sub_1001', request: { at_period_end: true, reason: 'other', dry_run: false } },
    { subscription_ref: 'sub_1001', request: { at_period_end: false, reason: 'other', dry_run: true } },
  ],
  get_operation: [{ idempotency_key: wire }],
  list_payment_attempts: [{ updated_since: '2025-09-20T00:00:00Z', limit: 100 },
    { updated_since: '2025-09-20T00:00:00Z', cursor: 'c2luY2U6MjAyNS0wOS0yMA==', limit: 200 }],
};
