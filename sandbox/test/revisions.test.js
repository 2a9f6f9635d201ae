// Each contract revision answers only what it has: 1.0 has no payment
// attempts, 1.0 and 1.1 have none of the 1.2 subscription and attempt fields.
// The reads, a cancellation and a refund run at every revision on both
// bindings, and every answer fits its document.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import {
  CUSTOMER, SUBSCRIPTION, TRANSACTION, answerProblems, call, cancel, mcpSuite, operation, problem, refund,
} from './helpers.js';

const SUBSCRIPTION_FIELDS_OF_1_2 = ['canceled_at', 'ended_at', 'price', 'plan_name'];
const ATTEMPT_FIELDS_OF_1_2 = ['subscription_ref'];

/** The fields of `names` that `doc` carries. */
const present = (doc, names) => names.filter((n) => n in doc);

for (const version of ['1.0', '1.1', '1.2']) {
  const has12 = version === '1.2';
  const hasAttempts = version !== '1.0';
  const key = `rev-${version.replace('.', '_')}`;

  describe(`contract revision ${version}`, () => {
    let sb;
    let mcp;
    mcpSuite({ contractVersion: version }, (s, m) => {
      sb = s;
      mcp = m;
    });
    const tool = async (name, args) => {
      const r = await mcp.client.callTool({ name, arguments: args });
      assert.equal(r.isError, undefined, `${name}: ${JSON.stringify(r.structuredContent)}`);
      return r.structuredContent;
    };

    test('describe names the revision and declares payment_attempts only from 1.1', async () => {
      const rest = (await call(sb, 'GET', '/v1/describe')).body;
      const viaMcp = await tool('hv_describe', {});
      for (const d of [rest, viaMcp]) {
        assert.equal(problem('describe.json', d), null);
        assert.equal(d.contract_version, version);
        assert.equal('payment_attempts' in d.capabilities, hasAttempts);
        if (hasAttempts) assert.equal(d.capabilities.payment_attempts, true);
      }
    });

    test(`subscriptions ${has12 ? 'carry' : 'leave out'} the 1.2 fields, before and after a cancellation`,
      async () => {
        const reads = async () => {
          const list = (await call(sb, 'GET', `/v1/customers/${CUSTOMER}/transactions`)).body;
          const docs = [
            (await call(sb, 'GET', `/v1/subscriptions/${SUBSCRIPTION}`)).body,
            list.subscriptions[0],
            await tool('hv_get_subscription', { subscription_ref: SUBSCRIPTION }),
            (await tool('hv_list_transactions', { customer_ref: CUSTOMER })).subscriptions[0],
          ];
          assert.equal(problem('transaction-list.json', list), null);
          for (const s of docs) {
            assert.equal(problem('subscription.json', s), null);
            assert.deepEqual(present(s, SUBSCRIPTION_FIELDS_OF_1_2), has12 ? SUBSCRIPTION_FIELDS_OF_1_2 : []);
          }
          return docs;
        };
        await reads();
        const c = await cancel(sb, `${key}-cancel`);
        assert.equal(c.status, 200);
        assert.equal(problem('cancel-result.json', c.body), null);
        for (const s of await reads()) {
          assert.equal(s.phase, 'canceled');
          if (has12) assert.equal(s.canceled_at, c.body.effective_at);
        }
      });

    test(hasAttempts ? 'payment attempts are listed without subscription_ref before 1.2'
      : 'payment attempts are not offered', async () => {
      const query = { updated_since: new Date(Date.now() - 86400000).toISOString() };
      const { tools } = await mcp.client.listTools();
      assert.equal(tools.some((t) => t.name === 'hv_list_payment_attempts'), hasAttempts);
      const rest = await call(sb, 'POST', '/v1/payment-attempts/list', { body: query });
      if (!hasAttempts) {
        assert.equal(rest.status, 404);
        assert.equal(rest.body.error.code, 'not_found');
        return;
      }
      const pages = [rest.body, await tool('hv_list_payment_attempts', query)];
      for (const page of pages) {
        assert.equal(problem('payment-attempt-list.json', page), null);
        assert.equal(page.attempts.length, 4);
        for (const a of page.attempts) {
          assert.deepEqual(present(a, ATTEMPT_FIELDS_OF_1_2), has12 ? ATTEMPT_FIELDS_OF_1_2 : []);
        }
      }
    });

    test('a refund, its replay and its outcome fit their documents', async () => {
      const r = await refund(sb, 3, `${key}-refund`);
      assert.equal(r.status, 200);
      assert.equal(problem('refund-result.json', r.body), null);
      assert.deepEqual((await refund(sb, 3, `${key}-refund`)).body, r.body);
      const op = await operation(sb, `${key}-refund`);
      assert.equal(problem('operation.json', op.body), null);
      assert.equal(op.body.status, 'succeeded');
      const t = await tool('hv_get_transaction', { transaction_ref: TRANSACTION });
      assert.equal(problem('transaction.json', t), null);
      assert.equal(t.refunds.length, 1);
    });
  });
}

test('every answer the sandboxes of this file gave fits its contract document', () => {
  assert.deepEqual(answerProblems, []);
});
