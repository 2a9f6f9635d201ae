// Each fault switch changes exactly what it names. A set of independent
// observations is made on a correct sandbox and on one with the fault; the
// observations that differ must be exactly those the fault names, and the
// faulty values must show the fault itself.

import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import {
  CUSTOMER, SECRET, TRANSACTION, WRONG_SECRET, call, cancel, mcpClient, nowSeconds, operation, problem, readAnswer,
  refund, refunded, sandbox, subscription, transaction, wireKey,
} from './helpers.js';
import { CONTRACT_BASE } from '../src/contract.js';
import { FAULT_NAMES, Faults } from '../src/faults.js';
import { EXTRA_HEADERS, HUGE_ANSWER_BYTES } from '../src/hostile.js';
import { sign } from '../src/signing.js';

/** Observations, each made on a fresh sandbox. */
const OBSERVATIONS = {
  wrong_signature: async (sb) => (await call(sb, 'GET', '/v1/describe', { secret: WRONG_SECRET })).status,
  stale_timestamp: async (sb) => (await call(sb, 'GET', '/v1/describe', { timestamp: nowSeconds() - 600 })).status,
  describe: async (sb) => {
    const a = await call(sb, 'GET', '/v1/describe');
    return { status: a.status, fits: problem(a.status === 200 ? 'describe.json' : 'error.json', a.body) === null };
  },
  refund_dry_run: async (sb) => {
    const a = await refund(sb, 4999, undefined, { dryRun: true });
    return { status: a.status, result: a.body.status, refunded: refunded(await transaction(sb)) };
  },
  cancel_dry_run: async (sb) => {
    const a = await cancel(sb, undefined, { dryRun: true, atPeriodEnd: true });
    const b = await cancel(sb, undefined, { dryRun: true });
    const s = await subscription(sb);
    return { status: [a.status, b.status], phase: s.phase, atPeriodEnd: s.cancel_at_period_end };
  },
  over_refund: async (sb) => {
    const a = await refund(sb, 5000, 'over');
    return { status: a.status, code: a.body.error?.code ?? null, refunded: refunded(await transaction(sb)) };
  },
  refund: async (sb) => {
    const a = await refund(sb, 5, 'r');
    const t = await transaction(sb);
    return { status: a.status, refunds: t.refunds.map((r) => [r.idempotency_key === wireKey('r'), r.amount.amount_minor]) };
  },
  replay: async (sb) => {
    await refund(sb, 5, 'r');
    const before = refunded(await transaction(sb));
    const a = await refund(sb, 5, 'r');
    return { status: a.status, added: refunded(await transaction(sb)) - before };
  },
  conflict: async (sb) => {
    await refund(sb, 5, 'r');
    const before = refunded(await transaction(sb));
    const a = await refund(sb, 6, 'r');
    return { status: a.status, code: a.body.error?.code, added: refunded(await transaction(sb)) - before };
  },
  cancel: async (sb) => {
    const a = await cancel(sb, 'c');
    return { status: a.status, result: a.body.status, phase: (await subscription(sb)).phase };
  },
  operation: async (sb) => {
    await refund(sb, 5, 'r');
    return (await operation(sb, 'r')).body.status;
  },
  retryable: async (sb) => {
    const missing = await call(sb, 'GET', '/v1/transactions/txn_nobody');
    const conflict = (await refund(sb, 5, 'r'), await refund(sb, 6, 'r'));
    // The bindings' own refusals: a body that is no JSON, a path that is no
    // operation, a missing signature, and MCP arguments outside their schema.
    const notJson = await call(sb, 'POST', '/v1/refunds', { body: '{', key: wireKey('j') });
    const noPath = await call(sb, 'GET', '/v1/nothing');
    const unsigned = await call(sb, 'GET', '/v1/describe', { headers: { 'x-halvane-signature': '' } });
    const mcp = await mcpClient(sb);
    let badArguments;
    try {
      badArguments = await mcp.client.callTool({ name: 'hv_get_customer', arguments: { customer_ref: 'c', extra: 1 } });
    } finally {
      await mcp.close();
    }
    return [missing, conflict, notJson, noPath, unsigned].map((a) => [a.status, a.body.error.retryable])
      .concat([[badArguments.structuredContent.error.code, badArguments.structuredContent.error.retryable]]);
  },
  delays: async (sb) => {
    sb.sleeps.length = 0;
    await call(sb, 'GET', '/v1/describe');
    return [...sb.sleeps];
  },
  mcp_call: async (sb) => {
    const mcp = await mcpClient(sb);
    try {
      const r = await mcp.client.callTool({ name: 'hv_get_transaction', arguments: { transaction_ref: TRANSACTION } });
      const kind = r.isError ? 'tool error' : 'result';
      return r.structuredContent === undefined ? `${kind} (text only)` : kind;
    } catch (e) {
      return `JSON-RPC ${e.code}`;
    } finally {
      await mcp.close();
    }
  },
  mcp_revision: async (sb) => {
    const mcp = await mcpClient(sb);
    try {
      return mcp.transport.protocolVersion;
    } finally {
      await mcp.close();
    }
  },
  // The hostile answers and the withheld tool call are tried on get_customer, which no other
  // observation reads.
  customer_answer: async (sb) => readAnswer(sb, `/v1/customers/${CUSTOMER}`, 'customer.json'),
  mcp_customer: async (sb) => {
    const mcp = await mcpClient(sb);
    try {
      const r = await mcp.client.callTool({ name: 'hv_get_customer', arguments: { customer_ref: CUSTOMER } },
        undefined, { timeout: 1500 });
      return r.isError ? 'tool error' : 'result';
    } catch (e) {
      return `JSON-RPC ${e.code}`;
    } finally {
      await mcp.close();
    }
  },
  tools: async (sb) => {
    const mcp = await mcpClient(sb);
    try {
      const { tools } = await mcp.client.listTools();
      return tools.map((t) => `${t.name}${t.inputSchema.$ref?.startsWith(CONTRACT_BASE) ? '' : ' (own schema)'}`
        + `${t.inputSchema.additionalProperties === false ? ' (closed)' : ''}`);
    } finally {
      await mcp.close();
    }
  },
};

/**
 * fault -> [observations it changes, a check of the faulty observations, and the sandbox options it
 * needs, which the correct sandbox it is compared with has too]
 */
const EXPECTED = [
  [{ name: 'accept-wrong-signature' }, ['wrong_signature'], (o) => assert.equal(o.wrong_signature, 200)],
  [{ name: 'accept-stale-timestamp' }, ['stale_timestamp'], (o) => assert.equal(o.stale_timestamp, 200)],
  [{ name: 'dry-run-changes-state' }, ['refund_dry_run', 'cancel_dry_run'], (o) => {
    assert.deepEqual(o.refund_dry_run, { status: 200, result: 'would_succeed', refunded: 4999 });
    // The at-period-end dry run set the flag, so the immediate one was refused.
    assert.deepEqual(o.cancel_dry_run, { status: [200, 422], phase: 'active', atPeriodEnd: true });
  }],
  [{ name: 'over-refund-executes' }, ['over_refund'], (o) => assert.deepEqual(o.over_refund,
    { status: 200, code: null, refunded: 5000 })],
  [{ name: 'refund-applied-twice' }, ['refund'], (o) => assert.deepEqual(o.refund.refunds, [[true, 5], [true, 5]])],
  [{ name: 'refund-without-key' }, ['refund'], (o) => assert.deepEqual(o.refund.refunds, [[false, 5]])],
  [{ name: 'replay-refunds-again' }, ['replay'], (o) => assert.deepEqual(o.replay, { status: 200, added: 5 })],
  [{ name: 'conflict-executes' }, ['conflict'], (o) => assert.deepEqual(o.conflict,
    { status: 409, code: 'idempotency_conflict', added: 6 })],
  [{ name: 'cancel-not-applied' }, ['cancel'], (o) => assert.deepEqual(o.cancel,
    { status: 200, result: 'succeeded', phase: 'active' })],
  [{ name: 'operation-forgets-key' }, ['operation'], (o) => assert.equal(o.operation, 'unknown')],
  [{ name: 'retryable-flipped' }, ['retryable'], (o) => assert.deepEqual(o.retryable,
    [[404, true], [409, true], [400, true], [404, true], [401, true], ['invalid_request', true]])],
  [{ name: 'status', op: 'describe', status: 503 }, ['describe'], (o) => assert.deepEqual(o.describe,
    { status: 503, fits: true })],
  [{ name: 'break-document', op: 'describe' }, ['describe'], (o) => assert.deepEqual(o.describe,
    { status: 200, fits: false })],
  [{ name: 'slow', op: 'describe', delayMs: 6000 }, ['delays'], (o) => assert.deepEqual(o.delays, [6000])],
  [{ name: 'jsonrpc-error', op: 'get_transaction' }, ['mcp_call'], (o) => assert.equal(o.mcp_call, 'JSON-RPC -32603')],
  [{ name: 'tool-missing' }, ['tools'], (o) => assert.ok(!o.tools.includes('hv_refund'))],
  [{ name: 'tool-duplicated', op: 'get_operation' }, ['tools'], (o) => assert.equal(
    o.tools.filter((t) => t === 'hv_get_operation').length, 2)],
  [{ name: 'tool-schema-outside-profile' }, ['tools'], (o) => assert.ok(o.tools.includes('hv_refund (own schema)'))],
  [{ name: 'tool-zod-field-missing', op: 'find_customers' }, ['tools'],
    (o) => assert.ok(o.tools.includes('hv_find_customers (own schema) (closed)')), { mcpZod: true }],
  // The SDK's high-level server makes a handler that throws a tool error with its text alone.
  [{ name: 'mcp-handler-throws', op: 'get_transaction' }, ['mcp_call'],
    (o) => assert.equal(o.mcp_call, 'tool error (text only)'), { mcpZod: true }],
  [{ name: 'mcp-error-text-only', op: 'get_transaction' }, ['mcp_call'],
    (o) => assert.equal(o.mcp_call, 'tool error (text only)')],
  [{ name: 'mcp-structured-missing', op: 'get_transaction' }, ['mcp_call'],
    (o) => assert.equal(o.mcp_call, 'result (text only)')],
  [{ name: 'mcp-revision-unsupported' }, ['mcp_revision'], (o) => assert.equal(o.mcp_revision, '2024-11-05')],
  // -32001 is the SDK client's own request timeout: no response came.
  [{ name: 'mcp-response-withheld', op: 'get_customer' }, ['mcp_customer'],
    (o) => assert.equal(o.mcp_customer, 'JSON-RPC -32001')],
  // Nothing whole within the reading window (the test below shows the bytes that do come).
  [{ name: 'trickle', op: 'get_customer' }, ['customer_answer'], (o) => assert.deepEqual(o.customer_answer,
    { status: null, headers: 0, encoding: null, ended: false, wire: 0, bytes: 0, fits: null })],
  [{ name: 'endless', op: 'get_customer' }, ['customer_answer'], (o) => {
    const a = o.customer_answer;
    assert.deepEqual({ status: a.status, ended: a.ended, fits: a.fits }, { status: 200, ended: false, fits: null });
    assert.ok(a.bytes > 0 && a.bytes < 461 && a.bytes === a.wire, `half a body: ${a.bytes} bytes`);
  }],
  [{ name: 'huge-answer', op: 'get_customer' }, ['customer_answer'], (o) => assert.deepEqual(o.customer_answer,
    { status: 200, headers: 5, encoding: null, ended: true, wire: HUGE_ANSWER_BYTES, bytes: HUGE_ANSWER_BYTES,
      fits: true })],
  [{ name: 'many-headers', op: 'get_customer' }, ['customer_answer'], (o) => assert.deepEqual(o.customer_answer,
    { status: 200, headers: 5 + EXTRA_HEADERS, encoding: null, ended: true, wire: 461, bytes: 461, fits: true })],
  // Under the 1 MiB cap as sent; inflated, past 64 MiB (and on to 1000 MiB, not read here).
  [{ name: 'gzip-bomb', op: 'get_customer' }, ['customer_answer'], (o) => {
    const a = o.customer_answer;
    assert.deepEqual({ ...a, wire: undefined }, { status: 200, headers: 6, encoding: 'gzip', ended: true,
      wire: undefined, bytes: 'over 64 MiB', fits: true });
    assert.ok(a.wire < 1024 * 1024, `${a.wire} bytes as sent`);
  }],
  // Node's own parser refuses a length that does not fit: no answer is read at all.
  [{ name: 'overflowing-length', op: 'get_customer' }, ['customer_answer'], (o) => assert.deepEqual(o.customer_answer,
    { status: null, headers: 0, encoding: null, ended: false, wire: 0, bytes: 0, fits: null })],
];

async function observeAll(fault, options = {}) {
  const out = {};
  for (const [name, observe] of Object.entries(OBSERVATIONS)) {
    const sleeps = [];
    const sb = await sandbox({ fault, ...options, sleep: async (ms) => { sleeps.push(ms); } });
    sb.sleeps = sleeps;
    try {
      out[name] = await observe(sb);
    } finally {
      await sb.close();
    }
  }
  return out;
}

let baseline;
before(async () => { baseline = await observeAll(undefined); });

test('every fault switch has a case here', () => {
  assert.deepEqual(EXPECTED.map(([f]) => f.name).sort(), [...FAULT_NAMES].sort());
});

test('the correct sandbox: refusals, no effect of dry runs, one effect per call', () => {
  assert.deepEqual(baseline, {
    wrong_signature: 401,
    stale_timestamp: 401,
    describe: { status: 200, fits: true },
    refund_dry_run: { status: 200, result: 'would_succeed', refunded: 0 },
    cancel_dry_run: { status: [200, 200], phase: 'active', atPeriodEnd: false },
    over_refund: { status: 422, code: 'amount_exceeds_refundable', refunded: 0 },
    refund: { status: 200, refunds: [[true, 5]] },
    replay: { status: 200, added: 0 },
    conflict: { status: 409, code: 'idempotency_conflict', added: 0 },
    cancel: { status: 200, result: 'succeeded', phase: 'canceled' },
    operation: 'succeeded',
    retryable: [[404, false], [409, false], [400, false], [404, false], [401, false], ['invalid_request', false]],
    delays: [],
    mcp_call: 'result',
    mcp_revision: '2025-11-25',
    customer_answer: { status: 200, headers: 5, encoding: null, ended: true, wire: 461, bytes: 461, fits: true },
    mcp_customer: 'result',
    tools: ['hv_describe', 'hv_find_customers', 'hv_get_customer', 'hv_list_transactions', 'hv_get_transaction',
      'hv_get_subscription', 'hv_refund', 'hv_cancel_subscription', 'hv_get_operation', 'hv_list_payment_attempts'],
  });
});

// The correct sandbox with other options (--mcp-zod), observed once.
const baselines = new Map();
async function baselineWith(options) {
  if (options === undefined) return baseline;
  const key = JSON.stringify(options);
  if (!baselines.has(key)) baselines.set(key, await observeAll(undefined, options));
  return baselines.get(key);
}

for (const [fault, changes, check, options] of EXPECTED) {
  test(`fault ${fault.name}${fault.op ? ` (${fault.op})` : ''} changes exactly: ${changes.join(', ')}`, async () => {
    const correct = await baselineWith(options);
    const faulty = await observeAll(fault, options);
    const differs = Object.keys(OBSERVATIONS).filter((k) => JSON.stringify(faulty[k]) !== JSON.stringify(correct[k]));
    assert.deepEqual(differs, changes);
    check(faulty);
  });
}

test('status without --fault-op hits every operation; a 2xx status still executes', async () => {
  const sb = await sandbox({ fault: { name: 'status', status: 500 } });
  try {
    const r = await refund(sb, 5, 'r');
    assert.equal(r.status, 500);
    assert.deepEqual(r.body.error, { code: 'internal_error', message: r.body.error.message, retryable: true });
    assert.equal((await call(sb, 'GET', `/v1/transactions/${TRANSACTION}`)).status, 500);
    assert.equal(sb.merchant.transactions.get(TRANSACTION).refunds.length, 0, 'nothing executed');
  } finally {
    await sb.close();
  }
  const created = await sandbox({ fault: { name: 'status', op: 'refund', status: 201 } });
  try {
    const r = await refund(created, 5, 'r');
    assert.equal(r.status, 201);
    assert.equal(problem('refund-result.json', r.body), null);
    assert.equal(refunded(await transaction(created)), 5);
  } finally {
    await created.close();
  }
});

test('status 3xx answers no body and runs nothing', async () => {
  const sb = await sandbox({ fault: { name: 'status', op: 'refund', status: 302 } });
  try {
    const r = await refund(sb, 5, 'r');
    assert.equal(r.status, 302);
    assert.equal(r.body, null);
    assert.equal(refunded(await transaction(sb)), 0);
  } finally {
    await sb.close();
  }
});

test('jsonrpc-error without --fault-op answers every tool call so, and runs nothing', async () => {
  const sb = await sandbox({ fault: { name: 'jsonrpc-error' } });
  const mcp = await mcpClient(sb);
  try {
    const args = { idempotency_key: wireKey('r'), request: { transaction_ref: TRANSACTION,
      amount: { amount_minor: 5, currency: 'USD' }, reason: 'other', dry_run: false } };
    for (const [name, a] of [['hv_describe', {}], ['hv_refund', args]]) {
      await assert.rejects(mcp.client.callTool({ name, arguments: a }), (e) => e.code === -32603, name);
    }
    assert.equal((await mcp.client.listTools()).tools.length, 10, 'tools/list is answered');
    assert.equal(refunded(await transaction(sb)), 0, 'the refund did not run');
    assert.equal((await call(sb, 'GET', '/v1/describe')).status, 200, 'REST is not touched');
  } finally {
    await mcp.close();
    await sb.close();
  }
});

// With --mcp-zod the same fault is a tool error (the table above); the hand-written server's SDK
// answers a JSON-RPC error instead. Either way the operation does not run.
test('mcp-handler-throws on the hand-written server is a JSON-RPC error, and the refund does not run', async () => {
  const sb = await sandbox({ fault: { name: 'mcp-handler-throws', op: 'refund' } });
  const mcp = await mcpClient(sb);
  try {
    const args = { idempotency_key: wireKey('r'), request: { transaction_ref: TRANSACTION,
      amount: { amount_minor: 5, currency: 'USD' }, reason: 'other', dry_run: false } };
    await assert.rejects(mcp.client.callTool({ name: 'hv_refund', arguments: args }), (e) => e.code === -32603);
    assert.equal(refunded(await transaction(sb)), 0, 'the refund did not run');
  } finally {
    await mcp.close();
    await sb.close();
  }
});

test('operation-forgets-key answers unknown and its reads still settle pending outcomes', async () => {
  const sb = await sandbox({ fault: { name: 'operation-forgets-key' }, pendingReads: 1 });
  try {
    assert.equal((await refund(sb, 5, 'r')).body.status, 'pending');
    assert.equal((await cancel(sb, 'c')).body.status, 'pending');
    const reads = [];
    for (const key of ['r', 'r', 'c', 'c']) reads.push((await operation(sb, key)).body);
    assert.deepEqual(reads.map((b) => b.status), ['unknown', 'unknown', 'unknown', 'unknown']);
    assert.equal(problem('operation.json', reads[0]), null);
    assert.equal(refunded(await transaction(sb)), 5, 'the refund settled');
    assert.equal((await subscription(sb)).phase, 'canceled', 'the cancellation settled');
    assert.equal((await refund(sb, 5, 'r')).body.status, 'succeeded');
  } finally {
    await sb.close();
  }
});

test('break-document breaks the answer of every operation it names', async () => {
  const sb = await sandbox({ fault: { name: 'break-document' } });
  try {
    const t = await call(sb, 'GET', `/v1/transactions/${TRANSACTION}`);
    assert.notEqual(problem('transaction.json', t.body), null);
    const r = await refund(sb, 5, 'r');
    assert.notEqual(problem('refund-result.json', r.body), null);
    const over = await refund(sb, 5000, 'over');
    assert.equal(problem('error.json', over.body), null, 'error answers stay intact');
  } finally {
    await sb.close();
  }
});

test('a slow answer is held until its delay ends, and a shutdown ends the wait', async () => {
  const sb = await sandbox({ fault: { name: 'slow', op: 'describe', delayMs: 60_000 } });
  const pending = call(sb, 'GET', '/v1/describe').then(() => 'answered', () => 'connection closed');
  const fast = await call(sb, 'GET', `/v1/transactions/${TRANSACTION}`);
  assert.equal(fast.status, 200, 'other operations answer at once');
  await sb.close();
  assert.ok(['answered', 'connection closed'].includes(await pending));
});

test('trickle sends the answer one byte a second, from its status line on', async () => {
  const sb = await sandbox({ fault: { name: 'trickle', op: 'get_customer' } });
  const base = new URL(sb.restBase);
  const path = `/v1/customers/${CUSTOMER}`;
  const ts = String(nowSeconds());
  const request = [`GET ${path} HTTP/1.1`, `host: ${base.host}`, `x-halvane-timestamp: ${ts}`,
    `x-halvane-signature: ${sign(SECRET, ts, 'GET', base.host, path, '', '')}`, '', ''].join('\r\n');
  const arrivals = [];
  const socket = connect({ host: base.hostname, port: Number(base.port) }, () => socket.write(request));
  const started = Date.now();
  socket.on('data', (d) => arrivals.push([Date.now() - started, d.toString('latin1')]));
  await new Promise((resolve) => setTimeout(resolve, 2600));
  socket.destroy();
  try {
    assert.equal(arrivals.map(([, b]) => b).join(''), 'HTT');
    assert.equal(arrivals.length, 3);
    assert.ok(arrivals[1][0] - arrivals[0][0] >= 900 && arrivals[2][0] - arrivals[1][0] >= 900,
      `arrivals at ${arrivals.map(([t]) => t).join(', ')} ms`);
  } finally {
    await sb.close();
  }
});

test('the hostile answers and the withheld tool call end when the sandbox stops', async () => {
  for (const name of ['trickle', 'endless', 'mcp-response-withheld']) {
    const sb = await sandbox({ fault: { name, op: 'get_customer' } });
    const pending = name === 'mcp-response-withheld'
      ? OBSERVATIONS.mcp_customer(sb)
      : readAnswer(sb, `/v1/customers/${CUSTOMER}`, 'customer.json', { windowMs: 60_000 });
    await new Promise((resolve) => setTimeout(resolve, 300));
    const started = Date.now();
    await sb.close();
    await pending;
    assert.ok(Date.now() - started < 5000, `${name}: the stop took ${Date.now() - started} ms`);
  }
});

test('fault parameters are checked', () => {
  assert.throws(() => new Faults({ name: 'no-such-fault' }), /unknown fault/);
  assert.throws(() => new Faults({ name: 'status', op: 'no_such_op' }), /unknown operation/);
  assert.throws(() => new Faults({ name: 'status', status: 99 }), /200 to 599/);
  assert.throws(() => new Faults({ name: 'accept-wrong-signature', op: 'refund' }), /--fault-op applies only/);
  assert.throws(() => new Faults({ op: 'refund' }), /--fault-op applies only/);
});
