import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  CUSTOMER, SECRET, SUBSCRIPTION, TENANT, TRANSACTION, WRONG_SECRET, call, cancel, nowSeconds, operation, problem,
  refund, refunded, sandbox, subscription, transaction, wireKey,
  answerProblems,
} from './helpers.js';
import { CONTRACT_BASE, retryableCode, statusOfCode } from '../src/contract.js';
import { Merchant, instantMicros } from '../src/state.js';

/** Asserts an error answer: status, code, the contract's retryable flag, and error.json. */
function assertError(a, status, code) {
  assert.equal(a.status, status, JSON.stringify(a.body));
  assert.equal(a.body.error.code, code);
  assert.equal(a.body.error.retryable, retryableCode(code));
  assert.equal(problem('error.json', a.body), null);
  if (status === 422) assert.equal(problem('error.json#/$defs/refusal_envelope', a.body), null);
}

describe('authentication', () => {
  let sb;
  before(async () => { sb = await sandbox(); });
  after(() => sb.close());

  test('a correctly signed describe is answered and fits describe.json', async () => {
    const a = await call(sb, 'GET', '/v1/describe');
    assert.equal(a.status, 200);
    assert.equal(a.headers.get('content-type'), 'application/json');
    assert.equal(problem('describe.json', a.body), null);
    assert.equal(a.body.contract_version, '1.2');
  });

  const refusals = [
    ['a wrong key', { secret: WRONG_SECRET }],
    ['a timestamp ten minutes old, correctly signed', { timestamp: nowSeconds() - 600 }],
    ['a timestamp ten minutes ahead', { timestamp: nowSeconds() + 600 }],
    ['no signature', { headers: { 'x-halvane-signature': '' } }],
    ['no timestamp', { headers: { 'x-halvane-timestamp': '' } }],
    ['a signature over another host', { signHost: 'elsewhere.example' }],
  ];
  for (const [name, o] of refusals) {
    test(`refused with 401 credentials_rejected: ${name}`, async () => {
      assertError(await call(sb, 'GET', '/v1/describe', o), 401, 'credentials_rejected');
    });
  }

  test('the body is signed: a body changed after signing is refused', async () => {
    const { sign } = await import('../src/signing.js');
    const ts = String(nowSeconds());
    const host = new URL(sb.restBase).host;
    const signed = JSON.stringify({ customer_ref: CUSTOMER });
    const res = await fetch(`${sb.restBase}/v1/customers/search`, {
      method: 'POST',
      headers: { 'x-halvane-timestamp': ts, 'content-type': 'application/json',
        'x-halvane-signature': sign(SECRET, ts, 'POST', host, '/v1/customers/search', '', signed) },
      body: JSON.stringify({ customer_ref: 'cus_other' }),
    });
    assert.equal(res.status, 401);
  });

  test('an unknown path is 404 not_found; a known path with another method is 400', async () => {
    assertError(await call(sb, 'GET', '/v1/nothing'), 404, 'not_found');
    assertError(await call(sb, 'POST', '/v1/describe', { body: {} }), 400, 'invalid_request');
  });
});

describe('bearer token, base path and signed host', () => {
  let sb;
  before(async () => { sb = await sandbox({ bearerToken: 'tok_sbx', basePath: '/merchant/api', binding: 'rest' }); });
  after(() => sb.close());

  test('the operations live under the base path and the token is required', async () => {
    assert.match(sb.restBase, /\/merchant\/api$/);
    assert.equal(sb.mcpEndpoint, null);
    assert.equal((await call(sb, 'GET', '/v1/describe', { headers: { authorization: 'Bearer tok_sbx' } })).status, 200);
    assertError(await call(sb, 'GET', '/v1/describe'), 401, 'credentials_rejected');
    assertError(await call(sb, 'GET', '/v1/describe', { headers: { authorization: 'Bearer tok_sbxx' } }),
      401, 'credentials_rejected');
    const outside = await call(sb, 'GET', '/v1/describe',
      { base: sb.origin, headers: { authorization: 'Bearer tok_sbx' } });
    assertError(outside, 404, 'not_found');
  });

  test('a configured signed host replaces the Host header in the signature', async () => {
    const pinned = await sandbox({ signedHost: 'sandbox.merchant.example' });
    try {
      assertError(await call(pinned, 'GET', '/v1/describe'), 401, 'credentials_rejected');
      const { sign } = await import('../src/signing.js');
      const ts = String(nowSeconds());
      const res = await fetch(`${pinned.restBase}/v1/describe`, { headers: {
        'x-halvane-timestamp': ts,
        'x-halvane-signature': sign(SECRET, ts, 'GET', 'sandbox.merchant.example', '/v1/describe', '', ''),
      } });
      assert.equal(res.status, 200);
    } finally {
      await pinned.close();
    }
  });
});

test('on ::1 the signed host is the bracketed address with its port', async (t) => {
  let sb;
  try {
    sb = await sandbox({ host: '::1', binding: 'rest' });
  } catch (e) {
    t.skip(`no IPv6 loopback here: ${e.code ?? e.message}`);
    return;
  }
  try {
    assert.match(sb.restBase, /^http:\/\/\[::1\]:\d+$/);
    assert.equal((await call(sb, 'GET', '/v1/describe')).status, 200);
  } finally {
    await sb.close();
  }
});

test('addresses other than loopback are refused', async () => {
  for (const host of ['0.0.0.0', '::', '192.0.2.1', 'localhost']) {
    await assert.rejects(sandbox({ host }), /loopback only/, host);
  }
});

describe('reads', () => {
  let sb;
  before(async () => { sb = await sandbox(); });
  after(() => sb.close());

  const reads = [
    ['find_customers by customer_ref', 'POST', '/v1/customers/search', { customer_ref: CUSTOMER }, 'customer-candidates.json'],
    ['find_customers by e-mail in another case', 'POST', '/v1/customers/search', { email: 'ADA@example.com' }, 'customer-candidates.json'],
    ['get_customer', 'GET', `/v1/customers/${CUSTOMER}`, undefined, 'customer.json'],
    ['list_transactions', 'GET', `/v1/customers/${CUSTOMER}/transactions`, undefined, 'transaction-list.json'],
    ['get_transaction', 'GET', `/v1/transactions/${TRANSACTION}`, undefined, 'transaction.json'],
    ['get_transaction, the reversed refund', 'GET', '/v1/transactions/txn_sbx_charge_01', undefined, 'transaction.json'],
    ['get_subscription', 'GET', `/v1/subscriptions/${SUBSCRIPTION}`, undefined, 'subscription.json'],
  ];
  for (const [name, method, path, body, doc] of reads) {
    test(`${name} answers 200 and fits ${doc}`, async () => {
      const a = await call(sb, method, path, { body });
      assert.equal(a.status, 200);
      assert.equal(problem(doc, a.body), null);
    });
  }

  test('find_customers: the fixture customer, no match is an empty list', async () => {
    const hit = await call(sb, 'POST', '/v1/customers/search', { body: { transaction_ref: TRANSACTION, card_last4: '4242' } });
    assert.deepEqual(hit.body, { candidates: [{ customer_ref: CUSTOMER }] });
    const none = await call(sb, 'POST', '/v1/customers/search', { body: { email: 'nobody@example.com' } });
    assert.deepEqual(none.body, { candidates: [] });
  });

  test('invalid requests are 400, unknown objects 404', async () => {
    assertError(await call(sb, 'POST', '/v1/customers/search', { body: {} }), 400, 'invalid_request');
    assertError(await call(sb, 'POST', '/v1/customers/search', { body: { email: 'x', extra: 1 } }), 400, 'invalid_request');
    assertError(await call(sb, 'POST', '/v1/customers/search', { body: '{"email":' }), 400, 'invalid_request');
    assertError(await call(sb, 'GET', '/v1/transactions/4111111111111111'), 400, 'invalid_request');
    assertError(await call(sb, 'GET', '/v1/customers/cus_nobody'), 404, 'not_found');
    assertError(await call(sb, 'GET', '/v1/customers/cus_nobody/transactions'), 404, 'not_found');
    assertError(await call(sb, 'GET', '/v1/transactions/txn_nobody'), 404, 'not_found');
    assertError(await call(sb, 'GET', '/v1/subscriptions/sub_nobody'), 404, 'not_found');
  });

  test('payment attempts: ascending pages linked by cursor, each fitting its document', async () => {
    const since = new Date(Date.now() - 24 * 3600 * 1000).toISOString();
    const seen = [];
    let cursor;
    for (let page = 0; page < 5; page += 1) {
      const a = await call(sb, 'POST', '/v1/payment-attempts/list',
        { body: { updated_since: since, limit: 3, ...(cursor ? { cursor } : {}) } });
      assert.equal(a.status, 200);
      assert.equal(problem('payment-attempt-list.json', a.body), null);
      assert.ok(a.body.attempts.length <= 3);
      seen.push(...a.body.attempts.map((x) => [x.updated_at, x.attempt_ref]));
      if (!a.body.has_more) break;
      cursor = a.body.next_cursor;
    }
    assert.equal(seen.length, 4);
    const sorted = [...seen].sort((x, y) => (x[0] === y[0] ? (x[1] < y[1] ? -1 : 1) : Date.parse(x[0]) - Date.parse(y[0])));
    assert.deepEqual(seen, sorted);
    assert.equal(new Set(seen.map((x) => x[1])).size, 4);
    const recent = await call(sb, 'POST', '/v1/payment-attempts/list',
      { body: { updated_since: new Date(Date.now() - 3 * 3600 * 1000).toISOString() } });
    assert.equal(recent.body.attempts.length, 1);
    assertError(await call(sb, 'POST', '/v1/payment-attempts/list', { body: { updated_since: since, cursor: 'cur_unknown' } }),
      400, 'invalid_request');
    assertError(await call(sb, 'POST', '/v1/payment-attempts/list', { body: { updated_since: since, limit: 0 } }),
      400, 'invalid_request');
  });
});

describe('updated_since in every form the query document accepts', () => {
  // [text, the same instant in UTC with microseconds]; each text fits payment-attempt-query.json.
  const forms = [
    ['2025-03-01T12:00:00Z', '2025-03-01T12:00:00.000000Z'],
    ['2025-03-01T13:00:00+01:00', '2025-03-01T12:00:00.000000Z'],
    ['2025-03-01T13:00:00+0100', '2025-03-01T12:00:00.000000Z'],
    ['2025-03-01T13:00:00+01', '2025-03-01T12:00:00.000000Z'],
    ['2025-03-01T09:30:00-0230', '2025-03-01T12:00:00.000000Z'],
    ['2025-03-01T00:15:00-23:59', '2025-03-02T00:14:00.000000Z'],
    ['2025-03-01t12:00:00z', '2025-03-01T12:00:00.000000Z'],
    ['2025-03-01 12:00:00Z', '2025-03-01T12:00:00.000000Z'],
    ['2025-03-01T12:00:00.5+00', '2025-03-01T12:00:00.500000Z'],
    ['2025-03-01T12:00:00.0000001Z', '2025-03-01T12:00:00.000001Z'], // rounded up: the bound is inclusive
    ['2016-12-31T23:59:60Z', '2017-01-01T00:00:00.000000Z'],
    ['0050-06-01T00:00:00Z', '0050-06-01T00:00:00.000000Z'],
  ];
  const micros = (utc) => {
    const [whole, fraction] = utc.replace('Z', '').split('.');
    const d = new Date(0);
    const [y, mo, day] = whole.slice(0, 10).split('-').map(Number);
    d.setUTCFullYear(y, mo - 1, day);
    const [h, mi, sec] = whole.slice(11).split(':').map(Number);
    return (BigInt(d.getTime()) + BigInt(((h * 60 + mi) * 60 + sec) * 1000)) * 1000n + BigInt(fraction);
  };

  test('each form the document accepts is read as its instant', () => {
    for (const [text, utc] of forms) {
      assert.equal(problem('payment-attempt-query.json', { updated_since: text }), null, text);
      assert.equal(instantMicros(text), micros(utc), text);
    }
  });

  test('a value that is no date-time never reaches the listing as no bound', () => {
    const m = new Merchant({ tenant: TENANT });
    for (const text of ['2025-03-01T12:00:00', '2025-03-01T12:00:00+1', 'yesterday']) {
      assert.notEqual(problem('payment-attempt-query.json', { updated_since: text }), null, text);
      assertError(m.handle('list_payment_attempts', { body: { updated_since: text } }), 400, 'invalid_request');
    }
  });

  test('the bound holds whatever the offset is written like', async () => {
    const sb = await sandbox();
    try {
      const bound = Date.now() - 10 * 3600 * 1000; // between the second and the third fixture attempt
      const written = (offsetMinutes, suffix, separator = 'T') => new Date(bound + offsetMinutes * 60000)
        .toISOString().slice(0, 19).replace('T', separator) + suffix;
      const texts = [written(0, 'Z'), written(60, '+01'), written(60, '+0100'), written(-150, '-0230'),
        written(345, '+05:45'), written(0, 'z', ' ')];
      for (const text of texts) {
        const a = await call(sb, 'POST', '/v1/payment-attempts/list', { body: { updated_since: text } });
        assert.equal(a.status, 200, text);
        assert.deepEqual(a.body.attempts.map((x) => x.attempt_ref), ['att_sbx_0003', 'att_sbx_0004'], text);
      }
    } finally {
      await sb.close();
    }
  });
});

describe('refunds', () => {
  let sb;
  before(async () => { sb = await sandbox(); });
  after(() => sb.close());

  test('dry runs answer would_succeed or the refusal, store no key and change nothing', async () => {
    const before = await transaction(sb);
    const fits = await refund(sb, 4999, undefined, { dryRun: true });
    assert.equal(fits.status, 200);
    assert.equal(problem('refund-result.json', fits.body), null);
    assert.deepEqual(fits.body, { idempotency_key: null, status: 'would_succeed', transaction_ref: TRANSACTION,
      amount: { amount_minor: 4999, currency: 'USD' }, refund_ref: null });
    assertError(await refund(sb, 5000, undefined, { dryRun: true }), 422, 'amount_exceeds_refundable');
    assertError(await refund(sb, 1, undefined, { dryRun: true, currency: 'EUR' }), 422, 'currency_mismatch');
    assertError(await refund(sb, 1, 'dry-with-key', { dryRun: true }), 400, 'invalid_request');
    assert.deepEqual(await transaction(sb), before);
  });

  test('an over-refund is refused, final for its key, and moves nothing', async () => {
    const first = await refund(sb, 5000, 'over');
    assertError(first, 422, 'amount_exceeds_refundable');
    assert.deepEqual(await refund(sb, 5000, 'over'), first);
    const op = await operation(sb, 'over');
    assert.equal(problem('operation.json', op.body), null);
    assert.equal(op.body.status, 'failed');
    assert.equal(op.body.refusal.code, 'amount_exceeds_refundable');
    assert.equal(op.body.operation, 'refund');
    assert.equal(op.body.target_ref, TRANSACTION);
    assert.equal(refunded(await transaction(sb)), 0);
  });

  test('a refund executes once, is listed under its wire key, replays and refuses a conflict', async () => {
    const a = await refund(sb, 100, 'r1');
    assert.equal(a.status, 200);
    assert.equal(problem('refund-result.json', a.body), null);
    assert.equal(a.body.status, 'succeeded');
    assert.equal(a.body.idempotency_key, wireKey('r1'));
    const t = await transaction(sb);
    assert.equal(refunded(t), 100);
    assert.deepEqual(t.refunds.map((r) => [r.idempotency_key, r.amount.amount_minor]), [[wireKey('r1'), 100]]);

    assert.deepEqual((await refund(sb, 100, 'r1')).body, a.body, 'a replay answers the first result');
    assertError(await refund(sb, 101, 'r1'), 409, 'idempotency_conflict');
    assertError(await refund(sb, 100, 'r1', { reason: 'duplicate' }), 409, 'idempotency_conflict');
    assert.equal(refunded(await transaction(sb)), 100, 'neither replay nor conflict refunded');

    const op = await operation(sb, 'r1');
    assert.equal(problem('operation.json', op.body), null);
    assert.equal(op.body.status, 'succeeded');
    assert.deepEqual(op.body.result, a.body);
    const customer = (await call(sb, 'GET', `/v1/customers/${TRANSACTION.replace(/.*/, 'cus_sbx_ada')}`)).body;
    assert.equal(customer.prior_refunds[0].idempotency_key, wireKey('r1'), 'newest prior refund first');
    assert.equal(problem('customer.json', customer), null);
  });

  test('the remainder shrinks with each refund; the whole rest is refundable once', async () => {
    const left = 4999 - refunded(await transaction(sb));
    assertError(await refund(sb, left + 1, 'rest-over'), 422, 'amount_exceeds_refundable');
    assert.equal((await refund(sb, left, 'rest')).status, 200);
    assertError(await refund(sb, 1, 'after-full'), 422, 'already_refunded');
    assert.equal(refunded(await transaction(sb)), 4999);
  });

  test('keys: required on a real refund, of this tenant, of the contract alphabet', async () => {
    assertError(await refund(sb, 1, undefined), 400, 'invalid_request');
    const foreign = await call(sb, 'POST', '/v1/refunds',
      { body: { transaction_ref: TRANSACTION, amount: { amount_minor: 1, currency: 'USD' }, reason: 'other', dry_run: false },
        key: '11111111-2222-4333-8444-555555555555:k' });
    assertError(foreign, 400, 'invalid_request');
    assertError(await call(sb, 'POST', '/v1/refunds', { body: { transaction_ref: TRANSACTION,
      amount: { amount_minor: 1, currency: 'USD' }, reason: 'other', dry_run: false }, key: `${TENANT}:` }), 400, 'invalid_request');
    assertError(await call(sb, 'GET', `/v1/operations/${TENANT}:a.b`), 400, 'invalid_request');
    assertError(await refund(sb, 0, 'zero'), 400, 'invalid_request');
    assertError(await refund(sb, 1, 'nowhere', { ref: 'txn_nobody' }), 404, 'not_found');
  });

  test('get_operation: an escaped colon in the key reads the same key', async () => {
    const plain = await operation(sb, 'r1');
    const escaped = await call(sb, 'GET', `/v1/operations/${wireKey('r1').replaceAll(':', '%3A')}`);
    assert.deepEqual(escaped.body, plain.body);
    assertError(await call(sb, 'GET', '/v1/operations/%E0%A4%A'), 400, 'invalid_request');
  });

  test('get_operation: unknown for a key never sent; the reversed refund in its shape', async () => {
    const unknown = await operation(sb, 'never_sent');
    assert.deepEqual(unknown.body, { idempotency_key: wireKey('never_sent'), status: 'unknown' });
    assert.equal(problem('operation.json', unknown.body), null);
    const reversed = await operation(sb, 'sandbox:reversed-refund');
    assert.equal(problem('operation.json', reversed.body), null);
    assert.equal(reversed.body.status, 'failed');
    assert.ok(reversed.body.reversed_at);
    assert.equal(reversed.body.result.status, 'succeeded');
  });
});

describe('a charge lists at most 100 refunds', () => {
  test('101 refunds on one charge: the 101st is refused with not_refundable and every answer fits its document',
    async () => {
      const sb = await sandbox();
      try {
        for (let i = 1; i <= 100; i += 1) {
          const a = await refund(sb, 1, `many-${i}`);
          assert.equal(a.status, 200, `refund ${i}: ${JSON.stringify(a.body)}`);
        }
        const full = await transaction(sb);
        assert.equal(full.refunds.length, 100);
        assert.equal(problem('transaction.json', full), null);

        const refused = await refund(sb, 1, 'many-101');
        assertError(refused, 422, 'not_refundable');
        assert.deepEqual(await refund(sb, 1, 'many-101'), refused, 'the refusal is final for its key');
        assertError(await refund(sb, 1, undefined, { dryRun: true }), 422, 'not_refundable');
        // The over-refund still answers its own code, with money left on the charge.
        assertError(await refund(sb, 4999 - 100 + 1, 'many-over'), 422, 'amount_exceeds_refundable');
        const op = await operation(sb, 'many-101');
        assert.equal(op.body.status, 'failed');
        assert.equal(op.body.refusal.code, 'not_refundable');

        assert.deepEqual(await transaction(sb), full, 'nothing was added');
        const list = await call(sb, 'GET', `/v1/customers/${CUSTOMER}/transactions`);
        assert.equal(problem('transaction-list.json', list.body), null);
        const customer = await call(sb, 'GET', `/v1/customers/${CUSTOMER}`);
        assert.equal(problem('customer.json', customer.body), null);
        assert.equal(customer.body.prior_refunds.length, 50);
      } finally {
        await sb.close();
      }
    });

  test('pending refunds keep their places: with 100 pending the next is refused, and all 100 settle', async () => {
    const sb = await sandbox({ pendingReads: 1 });
    try {
      for (let i = 1; i <= 100; i += 1) assert.equal((await refund(sb, 1, `p-${i}`)).body.status, 'pending');
      assertError(await refund(sb, 1, 'p-101'), 422, 'not_refundable');
      for (let i = 1; i <= 100; i += 1) {
        await operation(sb, `p-${i}`);
        assert.equal((await operation(sb, `p-${i}`)).body.status, 'succeeded');
      }
      const t = await transaction(sb);
      assert.equal(t.refunds.length, 100);
      assert.equal(problem('transaction.json', t), null);
    } finally {
      await sb.close();
    }
  });

  // Faults that add entries of their own stop at a full list too: the answers
  // stay documents whatever the fault.
  const fillers = [
    ['refund-applied-twice', (sb, i) => refund(sb, 1, `f-${i}`)],
    ['replay-refunds-again', async (sb, i) => { await refund(sb, 1, `f-${i}`); await refund(sb, 1, `f-${i}`); }],
    ['conflict-executes', async (sb, i) => { await refund(sb, 1, `f-${i}`); await refund(sb, 2, `f-${i}`); }],
    ['dry-run-changes-state', (sb) => refund(sb, 1, undefined, { dryRun: true })],
  ];
  for (const [name, fill] of fillers) {
    test(`with ${name} the list fills to 100 and every document stays valid`, async () => {
      const sb = await sandbox({ fault: { name } });
      try {
        for (let i = 1; i <= 101; i += 1) await fill(sb, i);
        const t = await transaction(sb);
        assert.equal(t.refunds.length, 100);
        assert.equal(problem('transaction.json', t), null);
        const list = await call(sb, 'GET', `/v1/customers/${CUSTOMER}/transactions`);
        assert.equal(problem('transaction-list.json', list.body), null);
      } finally {
        await sb.close();
      }
    });
  }
});

describe('partial refunds not declared', () => {
  test('only the whole remainder is refunded', async () => {
    const sb = await sandbox({ capabilities: ['cancel_subscription'] });
    try {
      assertError(await refund(sb, 1, 'part'), 400, 'invalid_request');
      assert.equal((await refund(sb, 4999, 'whole')).status, 200);
    } finally {
      await sb.close();
    }
  });
});

describe('cancellations', () => {
  test('immediate: cancels once, replays, refuses a conflict and a second cancellation', async () => {
    const sb = await sandbox();
    try {
      const dry = await cancel(sb, undefined, { dryRun: true });
      assert.equal(problem('cancel-result.json', dry.body), null);
      assert.equal(dry.body.status, 'would_succeed');
      assert.equal((await subscription(sb)).phase, 'active');

      const a = await cancel(sb, 'c1');
      assert.equal(a.status, 200);
      assert.equal(problem('cancel-result.json', a.body), null);
      assert.equal(a.body.status, 'succeeded');
      assert.ok(a.body.effective_at);
      const s = await subscription(sb);
      assert.equal(problem('subscription.json', s), null);
      assert.equal(s.phase, 'canceled');
      assert.ok(s.canceled_at && s.ended_at);
      assert.equal(refunded(await transaction(sb)), 0, 'a cancellation never refunds');

      assert.deepEqual((await cancel(sb, 'c1')).body, a.body);
      assertError(await cancel(sb, 'c1', { atPeriodEnd: true }), 409, 'idempotency_conflict');
      assertError(await cancel(sb, 'c1', { reason: 'duplicate' }), 409, 'idempotency_conflict');
      assertError(await cancel(sb, 'c2'), 422, 'already_canceled');
      assertError(await cancel(sb, 'c2'), 422, 'already_canceled');
      assertError(await cancel(sb, undefined, { dryRun: true }), 422, 'already_canceled');
      const op = await operation(sb, 'c2');
      assert.equal(problem('operation.json', op.body), null);
      assert.equal(op.body.status, 'failed');
      assert.equal(op.body.refusal.code, 'already_canceled');
      const done = await operation(sb, 'c1');
      assert.equal(done.body.status, 'succeeded');
      assert.equal(done.body.operation, 'cancel_subscription');
    } finally {
      await sb.close();
    }
  });

  test('at period end: the flag is set, the phase stays, a second cancellation is refused', async () => {
    const sb = await sandbox();
    try {
      const before = await subscription(sb);
      const a = await cancel(sb, 'pe', { atPeriodEnd: true });
      assert.equal(a.status, 200);
      assert.equal(a.body.effective_at, before.current_period_end);
      const s = await subscription(sb);
      assert.equal(s.phase, 'active');
      assert.equal(s.cancel_at_period_end, true);
      assertError(await cancel(sb, 'now'), 422, 'already_canceled');
    } finally {
      await sb.close();
    }
  });

  test('without cancel_subscription the operations are not offered', async () => {
    const sb = await sandbox({ capabilities: ['partial_refunds'], contractVersion: '1.0' });
    try {
      const d = await call(sb, 'GET', '/v1/describe');
      assert.equal(problem('describe.json', d.body), null);
      assert.equal(d.body.contract_version, '1.0');
      assert.equal('payment_attempts' in d.body.capabilities, false, 'revision 1.0 has no payment_attempts');
      assertError(await cancel(sb, 'c'), 404, 'not_found');
      assertError(await call(sb, 'GET', `/v1/subscriptions/${SUBSCRIPTION}`), 404, 'not_found');
      const list = await call(sb, 'GET', `/v1/customers/${CUSTOMER}/transactions`);
      assert.equal(problem('transaction-list.json', list.body), null);
      assert.equal('plan_name' in list.body.subscriptions[0], false, 'revision 1.0 has no 1.2 fields');
    } finally {
      await sb.close();
    }
  });
});

describe('pending phase', () => {
  test('mutations answer pending and settle after the configured reads', async () => {
    const sb = await sandbox({ pendingReads: 2 });
    try {
      const r = await refund(sb, 10, 'p1');
      assert.equal(r.body.status, 'pending');
      assert.equal(problem('refund-result.json', r.body), null);
      assert.equal(refunded(await transaction(sb)), 0, 'not listed while pending');
      assertError(await refund(sb, 4990, 'p-over'), 422, 'amount_exceeds_refundable');
      const statuses = [];
      for (let i = 0; i < 3; i += 1) {
        const op = await operation(sb, 'p1');
        assert.equal(problem('operation.json', op.body), null);
        statuses.push(op.body.status);
      }
      assert.deepEqual(statuses, ['pending', 'pending', 'succeeded']);
      const t = await transaction(sb);
      assert.equal(refunded(t), 10);
      const replay = await refund(sb, 10, 'p1');
      assert.equal(replay.body.status, 'succeeded');
      assert.equal(replay.body.refund_ref, r.body.refund_ref, 'the refund keeps its reference');

      const c = await cancel(sb, 'pc');
      assert.equal(c.body.status, 'pending');
      assert.equal(c.body.effective_at, null);
      assert.equal(problem('cancel-result.json', c.body), null);
      assert.equal((await subscription(sb)).phase, 'active');
      await operation(sb, 'pc');
      await operation(sb, 'pc');
      const settled = await operation(sb, 'pc');
      assert.equal(settled.body.status, 'succeeded');
      assert.equal((await subscription(sb)).phase, 'canceled');
    } finally {
      await sb.close();
    }
  });

  test('a pending cancellation counts: other keys and dry runs are refused until and after it settles', async () => {
    const sb = await sandbox({ pendingReads: 2 });
    try {
      const first = await cancel(sb, 'pc1');
      assert.equal(first.body.status, 'pending');
      assertError(await cancel(sb, 'pc2'), 422, 'already_canceled');
      assertError(await cancel(sb, 'pc3', { atPeriodEnd: true }), 422, 'already_canceled');
      assertError(await cancel(sb, undefined, { dryRun: true }), 422, 'already_canceled');
      assertError(await cancel(sb, undefined, { dryRun: true, atPeriodEnd: true }), 422, 'already_canceled');
      assert.equal((await cancel(sb, 'pc1')).body.status, 'pending', 'the first key replays pending');

      const reads = [];
      for (let i = 0; i < 3; i += 1) reads.push(await operation(sb, 'pc1'));
      assert.deepEqual(reads.map((r) => r.body.status), ['pending', 'pending', 'succeeded']);
      const settled = reads[2].body.result;
      const s = await subscription(sb);
      assert.equal(s.phase, 'canceled');
      assert.equal(s.canceled_at, settled.effective_at, 'the first key\'s result matches the subscription');
      assert.equal(s.ended_at, settled.effective_at);

      for (const key of ['pc2', 'pc3']) {
        const op = await operation(sb, key);
        assert.equal(op.body.status, 'failed', key);
        assert.equal(op.body.refusal.code, 'already_canceled', key);
      }
      assertError(await cancel(sb, 'pc2'), 422, 'already_canceled');
      assert.deepEqual(await subscription(sb), s, 'nothing settled over the first cancellation');
    } finally {
      await sb.close();
    }
  });
});

test('every status the sandbox answers carries the code and retryable flag the contract ties to it', () => {
  for (const [code, status] of [['invalid_request', 400], ['credentials_rejected', 401], ['not_found', 404],
    ['idempotency_conflict', 409], ['in_progress', 409], ['rate_limited', 429], ['internal_error', 500],
    ['unavailable', 503], ['amount_exceeds_refundable', 422]]) {
    assert.equal(statusOfCode(code), status, code);
  }
  assert.ok(CONTRACT_BASE.endsWith('/merchant-provider/v1/'));
});

test('every answer the correct sandboxes of this file gave fits its contract document', () => {
  assert.deepEqual(answerProblems, []);
});
