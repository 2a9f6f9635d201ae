import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  CUSTOMER, SUBSCRIPTION, TRANSACTION, WRONG_SECRET, mcpClient, mcpSuite, nowSeconds, problem, sandbox, wireKey,
  answerProblems,
} from './helpers.js';
import { CONTRACT_BASE, OPERATIONS } from '../src/contract.js';
import { POLLING_RETRY_INTERVAL_MS, RETRY_INTERVAL_MS } from '../src/mcp.js';
import { sign } from '../src/signing.js';

const refundArgs = (amount, key, dryRun = false) => ({
  ...(key ? { idempotency_key: wireKey(key) } : {}),
  request: { transaction_ref: TRANSACTION, amount: { amount_minor: amount, currency: 'USD' }, reason: 'other', dry_run: dryRun },
});

/** The contract answer of a tool result, or its error envelope; with the document it fits. */
function read(result) {
  return { isError: result.isError === true, body: result.structuredContent };
}

for (const mode of ['sse', 'json']) {
  describe(`MCP over streamable HTTP, ${mode} answers`, () => {
    let sb;
    let mcp;
    mcpSuite({ mcpResponse: mode }, (s, m) => {
      sb = s;
      mcp = m;
    });

    test('the SDK client lists the ten hv_ tools with schemas that reference the contract by $id', async () => {
      const { tools } = await mcp.client.listTools();
      assert.deepEqual(tools.map((t) => t.name), OPERATIONS.map((o) => o.tool));
      for (const t of tools) {
        const row = OPERATIONS.find((o) => o.tool === t.name);
        assert.deepEqual(t.inputSchema, { type: 'object', $ref: CONTRACT_BASE + row.input });
        assert.deepEqual(t.outputSchema, { type: 'object',
          anyOf: [{ $ref: CONTRACT_BASE + row.output }, { $ref: `${CONTRACT_BASE}error.json` }] });
      }
    });

    const reads = [
      ['hv_describe', {}, 'describe.json'],
      ['hv_find_customers', { customer_ref: CUSTOMER }, 'customer-candidates.json'],
      ['hv_get_customer', { customer_ref: CUSTOMER }, 'customer.json'],
      ['hv_list_transactions', { customer_ref: CUSTOMER }, 'transaction-list.json'],
      ['hv_get_transaction', { transaction_ref: TRANSACTION }, 'transaction.json'],
      ['hv_get_subscription', { subscription_ref: SUBSCRIPTION }, 'subscription.json'],
      ['hv_get_operation', { idempotency_key: wireKey('never_sent') }, 'operation.json'],
      ['hv_list_payment_attempts', { updated_since: new Date(Date.now() - 86400000).toISOString(), limit: 10 },
        'payment-attempt-list.json'],
    ];
    for (const [tool, args, doc] of reads) {
      test(`${tool}: structuredContent fits ${doc}`, async () => {
        const r = read(await mcp.client.callTool({ name: tool, arguments: args,
          _meta: { 'dev.halvane/request_id': '01934b6e-0000-7000-8000-000000000002' } }));
        assert.equal(r.isError, false, JSON.stringify(r.body));
        assert.equal(problem(doc, r.body), null);
      });
    }

    test('refund over MCP: dry run, over-refund refusal, refund, replay, conflict', async () => {
      const dry = read(await mcp.client.callTool({ name: 'hv_refund', arguments: refundArgs(4999, undefined, true) }));
      assert.equal(dry.body.status, 'would_succeed');
      const over = read(await mcp.client.callTool({ name: 'hv_refund', arguments: refundArgs(5000, 'm-over') }));
      assert.equal(over.isError, true);
      assert.equal(problem('error.json#/$defs/refusal_envelope', over.body), null);
      assert.equal(over.body.error.code, 'amount_exceeds_refundable');
      const ok = read(await mcp.client.callTool({ name: 'hv_refund', arguments: refundArgs(7, 'm1') }));
      assert.equal(problem('refund-result.json', ok.body), null);
      assert.equal(ok.body.status, 'succeeded');
      const replay = read(await mcp.client.callTool({ name: 'hv_refund', arguments: refundArgs(7, 'm1') }));
      assert.deepEqual(replay.body, ok.body);
      const conflict = read(await mcp.client.callTool({ name: 'hv_refund', arguments: refundArgs(8, 'm1') }));
      assert.equal(conflict.isError, true);
      assert.deepEqual(conflict.body.error.code, 'idempotency_conflict');
      assert.equal(conflict.body.error.retryable, false);
      const t = read(await mcp.client.callTool({ name: 'hv_get_transaction', arguments: { transaction_ref: TRANSACTION } }));
      assert.deepEqual(t.body.refunds.map((x) => [x.idempotency_key, x.amount.amount_minor]), [[wireKey('m1'), 7]]);
    });

    test('cancellation over MCP, then get_operation', async () => {
      const args = { idempotency_key: wireKey('mc'), subscription_ref: SUBSCRIPTION,
        request: { at_period_end: false, reason: 'other', dry_run: false } };
      const c = read(await mcp.client.callTool({ name: 'hv_cancel_subscription', arguments: args }));
      assert.equal(problem('cancel-result.json', c.body), null);
      assert.equal(c.body.status, 'succeeded');
      const op = read(await mcp.client.callTool({ name: 'hv_get_operation', arguments: { idempotency_key: wireKey('mc') } }));
      assert.equal(problem('operation.json', op.body), null);
      assert.equal(op.body.status, 'succeeded');
    });

    test('arguments outside the input schema are an isError invalid_request', async () => {
      const cases = [
        ['hv_refund', { ...refundArgs(1, 'k', true) }], // a dry run with a key
        ['hv_refund', { request: refundArgs(1).request }], // a real refund without its key
        ['hv_get_customer', { customer_ref: CUSTOMER, extra: 1 }],
        ['hv_find_customers', {}],
      ];
      for (const [name, args] of cases) {
        const r = read(await mcp.client.callTool({ name, arguments: args }));
        assert.equal(r.isError, true, `${name} ${JSON.stringify(args)}`);
        assert.equal(r.body.error.code, 'invalid_request');
        assert.equal(problem('error.json', r.body), null);
      }
    });

    test('an unknown tool is a JSON-RPC error', async () => {
      await assert.rejects(mcp.client.callTool({ name: 'hv_unknown', arguments: {} }), /unknown tool/);
    });
  });
}

describe('MCP request authentication', () => {
  let sb;
  before(async () => { sb = await sandbox(); });
  after(() => sb.close());

  test('an unsigned initialize is refused with 401 and the envelope', async () => {
    const res = await fetch(sb.mcpEndpoint, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
        params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'x', version: '1' } } }),
    });
    assert.equal(res.status, 401);
    const body = await res.json();
    assert.equal(body.error.code, 'credentials_rejected');
    assert.equal(problem('error.json', body), null);
  });

  for (const [name, o] of [['a wrong key', { callSecret: WRONG_SECRET }], ['a stale timestamp', { stale: true }]]) {
    test(`a tools/call signed with ${name} is refused with 401 after a correct handshake`, async () => {
      const mcp = await mcpClient(sb, o);
      try {
        await assert.rejects(mcp.client.callTool({ name: 'hv_describe', arguments: {} }),
          (e) => e.code === 401 && /credentials_rejected/.test(e.message));
      } finally {
        await mcp.close();
      }
    });
  }

  test('a request for an unknown session is 404; a request without a session is 400', async () => {
    const post = async (headers) => {
      const body = JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} });
      const ts = String(nowSeconds());
      const u = new URL(sb.mcpEndpoint);
      return fetch(sb.mcpEndpoint, { method: 'POST', body, headers: {
        'content-type': 'application/json', accept: 'application/json, text/event-stream', 'x-halvane-timestamp': ts,
        'x-halvane-signature': sign('hvsbx_test_secret_for_the_sandbox_suite', ts, 'POST', u.host, u.pathname, '', body),
        ...headers } });
    };
    assert.equal((await post({ 'mcp-session-id': 'no-such-session' })).status, 404);
    assert.equal((await post({})).status, 400);
  });
});

describe('MCP with capabilities left out', () => {
  test('gated tools are not listed', async () => {
    const sb = await sandbox({ capabilities: ['partial_refunds'], binding: 'mcp' });
    const mcp = await mcpClient(sb);
    try {
      const { tools } = await mcp.client.listTools();
      assert.deepEqual(tools.map((t) => t.name), ['hv_describe', 'hv_find_customers', 'hv_get_customer',
        'hv_list_transactions', 'hv_get_transaction', 'hv_refund', 'hv_get_operation']);
      assert.equal(sb.restBase, null);
    } finally {
      await mcp.close();
      await sb.close();
    }
  });
});

describe('MCP on the wire', () => {
  /** A signed HTTP request to the endpoint, as the platform's own client sends it. */
  async function rpc(sb, method, body, headers = {}) {
    const text = body === undefined ? '' : JSON.stringify(body);
    const ts = String(nowSeconds());
    const u = new URL(sb.mcpEndpoint);
    return fetch(sb.mcpEndpoint, { method, body: text || undefined, headers: {
      accept: 'application/json, text/event-stream', ...(text ? { 'content-type': 'application/json' } : {}),
      'x-halvane-timestamp': ts,
      'x-halvane-signature': sign('hvsbx_test_secret_for_the_sandbox_suite', ts, method, u.host, u.pathname, '', text),
      ...headers } });
  }

  for (const [mode, type] of [['sse', 'text/event-stream'], ['json', 'application/json']]) {
    test(`${mode}: the tool call is answered as ${type}; DELETE ends the session`, async () => {
      const sb = await sandbox({ mcpResponse: mode, mcpPath: '/merchant/mcp' });
      try {
        const init = await rpc(sb, 'POST', { jsonrpc: '2.0', id: 1, method: 'initialize',
          params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'halvane', version: 'v1' } } });
        assert.equal(init.status, 200);
        await init.text();
        const sid = init.headers.get('mcp-session-id');
        assert.ok(sid);
        const h = { 'mcp-session-id': sid, 'mcp-protocol-version': '2025-06-18' };
        assert.equal((await rpc(sb, 'POST', { jsonrpc: '2.0', method: 'notifications/initialized' }, h)).status, 202);
        const call = await rpc(sb, 'POST', { jsonrpc: '2.0', id: 2, method: 'tools/call',
          params: { name: 'hv_describe', arguments: {}, _meta: { 'dev.halvane/request_id': 'r' } } }, h);
        assert.equal(call.status, 200);
        assert.equal(call.headers.get('content-type').split(';')[0], type);
        const text = await call.text();
        const message = JSON.parse(mode === 'json' ? text : text.split('\n').find((l) => l.startsWith('data:')).slice(5));
        assert.equal(message.id, 2);
        assert.equal(problem('describe.json', message.result.structuredContent), null);
        assert.equal((await rpc(sb, 'DELETE', undefined, h)).status, 200);
        assert.equal((await rpc(sb, 'POST', { jsonrpc: '2.0', id: 3, method: 'tools/list' }, h)).status, 404);
      } finally {
        await sb.close();
      }
    });
  }
});

describe('MCP with an event store', () => {
  /** The events of an event stream: their id, retry and data fields (data lines joined). */
  function events(text) {
    return text.split(/\r?\n\r?\n/).filter((e) => e.trim() !== '').map((e) => {
      const ev = {};
      for (const line of e.split(/\r?\n/)) {
        const colon = line.indexOf(':');
        const field = colon < 0 ? line : line.slice(0, colon);
        const value = colon < 0 ? '' : line.slice(colon + 1).replace(/^ /, '');
        ev[field] = field === 'data' && 'data' in ev ? `${ev.data}\n${value}` : value;
      }
      return ev;
    });
  }

  /** The events of the answer to a tools/call after a handshake at `revision`. */
  async function callEvents(sb, revision) {
    const post = async (body, headers = {}) => {
      const text = JSON.stringify(body);
      const ts = String(nowSeconds());
      const u = new URL(sb.mcpEndpoint);
      return fetch(sb.mcpEndpoint, { method: 'POST', body: text, headers: {
        accept: 'application/json, text/event-stream', 'content-type': 'application/json', 'x-halvane-timestamp': ts,
        'x-halvane-signature': sign('hvsbx_test_secret_for_the_sandbox_suite', ts, 'POST', u.host, u.pathname, '', text),
        ...headers } });
    };
    const init = await post({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: revision, capabilities: {}, clientInfo: { name: 'halvane', version: 'v1' } } });
    assert.equal(init.status, 200);
    await init.text();
    const h = { 'mcp-session-id': init.headers.get('mcp-session-id'), 'mcp-protocol-version': revision };
    assert.equal((await post({ jsonrpc: '2.0', method: 'notifications/initialized' }, h)).status, 202);
    const res = await post({ jsonrpc: '2.0', id: 2, method: 'tools/call',
      params: { name: 'hv_describe', arguments: {}, _meta: { 'dev.halvane/request_id': 'r' } } }, h);
    assert.equal(res.status, 200);
    assert.equal(res.headers.get('content-type').split(';')[0], 'text/event-stream');
    // The session's headers ride along, for a resumption.
    return Object.assign(events(await res.text()), { session: h });
  }

  /** A signed GET that resumes a stream after the event lastEventId. */
  async function resume(sb, session, lastEventId) {
    const ts = String(nowSeconds());
    const u = new URL(sb.mcpEndpoint);
    return fetch(sb.mcpEndpoint, { method: 'GET', headers: {
      accept: 'text/event-stream', 'last-event-id': lastEventId, 'x-halvane-timestamp': ts,
      'x-halvane-signature': sign('hvsbx_test_secret_for_the_sandbox_suite', ts, 'GET', u.host, u.pathname, '', ''),
      ...session } });
  }

  // The priming event comes only with the store and a client at 2025-11-25.
  for (const [store, revision, primed] of [[true, '2025-11-25', true], [true, '2025-06-18', false],
    [false, '2025-11-25', false]]) {
    test(`${store ? 'with' : 'without'} the store at ${revision}: ${primed ? 'an empty priming event first' : 'the response alone'}`,
      async () => {
        const logged = [];
        const sb = await sandbox({ mcpEventStore: store, log: (line) => logged.push(line) });
        try {
          const got = await callEvents(sb, revision);
          const response = got.at(-1);
          assert.equal(JSON.parse(response.data).id, 2);
          assert.equal(got.length, primed ? 2 : 1, JSON.stringify(got));
          assert.equal('id' in response, store, 'a stored event carries its id');
          if (primed) {
            assert.deepEqual(got[0], { id: got[0].id, retry: String(RETRY_INTERVAL_MS), data: '' });
            assert.ok(got[0].id !== '' && got[0].id !== response.id, got[0].id);
          }
          // The log names each priming event sent (the initialize answer's too), and only those.
          const primings = logged.filter((l) => l.startsWith('mcp priming event '));
          assert.equal(primings.length, primed ? 2 : 0, logged.join('\n'));
          if (primed) assert.equal(primings[1], `mcp priming event ${got[0].id}`);
        } finally {
          await sb.close();
        }
      });
  }

  test('--mcp-close-streams: the call\'s stream ends after its priming event, and a GET resumes it with the answer',
    async () => {
      const sb = await sandbox({ mcpEventStore: true, mcpCloseStreams: true });
      try {
        const got = await callEvents(sb, '2025-11-25');
        assert.equal(got.length, 1, JSON.stringify(got));
        assert.deepEqual(got[0], { id: got[0].id, retry: String(POLLING_RETRY_INTERVAL_MS), data: '' });
        const res = await resume(sb, got.session, got[0].id);
        assert.equal(res.status, 200);
        // The resumed stream stays open once it replayed the answer: read up to the answer.
        const reader = res.body.getReader();
        let text = '';
        while (!/"id":2/.test(text)) {
          const { value, done } = await reader.read();
          assert.ok(!done, text);
          text += new TextDecoder().decode(value);
        }
        await reader.cancel();
        const answer = events(text).find((e) => e.data && JSON.parse(e.data).id === 2);
        assert.equal(problem('describe.json', JSON.parse(answer.data).result.structuredContent), null);
      } finally {
        await sb.close();
      }
    });

  test('--mcp-close-streams without the store: the stream ends empty, and the answer is lost', async () => {
    const sb = await sandbox({ mcpCloseStreams: true });
    try {
      assert.deepEqual([...await callEvents(sb, '2025-11-25')], []);
    } finally {
      await sb.close();
    }
    await assert.rejects(sandbox({ mcpCloseStreams: true, mcpResponse: 'json' }), /needs --mcp-response sse/);
  });

  test('the SDK client reads every answer of a session with the store', async () => {
    const sb = await sandbox({ mcpEventStore: true });
    const mcp = await mcpClient(sb);
    try {
      assert.equal((await mcp.client.listTools()).tools.length, 10);
      const r = await mcp.client.callTool({ name: 'hv_get_customer', arguments: { customer_ref: CUSTOMER } });
      assert.equal(problem('customer.json', r.structuredContent), null);
    } finally {
      await mcp.close();
      await sb.close();
    }
  });
});

test('every answer the correct sandboxes of this file gave fits its contract document', () => {
  assert.deepEqual(answerProblems, []);
});
