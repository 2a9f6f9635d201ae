// --mcp-zod: the tools declared the way the SDK's high-level server does, with
// zod shapes. The SDK publishes draft-07 schemas written out in full; they
// stay inside the MCP tool profile, accept what the platform sends, and the
// calls still answer what the contract says. The tool-zod-field-missing fault
// makes one shape strict without its last field.

import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import AjvModule from 'ajv';
import addFormatsModule from 'ajv-formats';
import {
  CUSTOMER, SAMPLE_INPUTS, TRANSACTION, mcpClient, mcpSuite, problem, profileScan, sandbox, wireKey,
} from './helpers.js';
import { OPERATIONS } from '../src/contract.js';

const Ajv = AjvModule.default ?? AjvModule;
const addFormats = addFormatsModule.default ?? addFormatsModule;
const DRAFT_07 = 'http://json-schema.org/draft-07/schema#';
const sdkVersion = createRequire(import.meta.url)('@modelcontextprotocol/sdk/package.json').version;

/** A draft-07 validator of a listed schema, formats asserted as the platform's check does. */
function compile07(schema) {
  const ajv = new Ajv({ strict: false, validateFormats: true });
  addFormats(ajv);
  return ajv.compile(schema);
}

async function listed(sb) {
  const mcp = await mcpClient(sb);
  try {
    return (await mcp.client.listTools()).tools;
  } finally {
    await mcp.close();
  }
}

describe(`tools declared with zod shapes (SDK ${sdkVersion})`, () => {
  let sb;
  let mcp;
  mcpSuite({ mcpZod: true }, (s, m) => {
    sb = s;
    mcp = m;
  });

  test('the SDK publishes draft-07 schemas inside the profile that accept every sample of the platform', async () => {
    const { tools } = await mcp.client.listTools();
    assert.deepEqual(tools.map((t) => t.name), OPERATIONS.map((o) => o.tool));
    for (const t of tools) {
      const row = OPERATIONS.find((o) => o.tool === t.name);
      assert.equal(t.inputSchema.$schema, DRAFT_07, t.name);
      assert.equal(t.inputSchema.type, 'object', t.name);
      assert.equal(t.outputSchema.$schema, DRAFT_07, t.name);
      for (const schema of [t.inputSchema, t.outputSchema]) assert.equal(profileScan(schema), null, t.name);
      const input = compile07(t.inputSchema);
      for (const sample of SAMPLE_INPUTS[row.op]) {
        assert.ok(input(sample), `${t.name} refuses ${JSON.stringify(sample)}: ${JSON.stringify(input.errors)}`);
      }
    }
  });

  test('the shapes hold the contract\'s types: a refund with a fractional amount is refused', async () => {
    const { tools } = await mcp.client.listTools();
    const refund = compile07(tools.find((t) => t.name === 'hv_refund').inputSchema);
    const sample = structuredClone(SAMPLE_INPUTS.refund[0]);
    sample.request.amount.amount_minor = 19.5;
    assert.equal(refund(sample), false);
    sample.request.amount.amount_minor = 1950;
    sample.request.extra = true;
    assert.equal(refund(sample), false, 'the request is closed, as refund-request.json is');
  });

  test('calls answer the contract\'s documents; arguments the shape refuses are a tool error of the SDK', async () => {
    const r = await mcp.client.callTool({ name: 'hv_get_customer', arguments: { customer_ref: CUSTOMER } });
    assert.equal(r.isError, undefined);
    assert.equal(problem('customer.json', r.structuredContent), null);
    const dry = await mcp.client.callTool({ name: 'hv_refund', arguments: { request: {
      transaction_ref: TRANSACTION, amount: { amount_minor: 5, currency: 'USD' }, reason: 'other', dry_run: true } } });
    assert.equal(dry.structuredContent.status, 'would_succeed', JSON.stringify(dry));
    // A dry run with a key fits the shape but not tool-inputs.json: the contract still refuses it.
    const keyed = await mcp.client.callTool({ name: 'hv_refund', arguments: { idempotency_key: wireKey('k'),
      request: { transaction_ref: TRANSACTION, amount: { amount_minor: 5, currency: 'USD' }, reason: 'other',
        dry_run: true } } });
    assert.equal(keyed.isError, true);
    assert.equal(keyed.structuredContent.error.code, 'invalid_request');
    assert.match(keyed.structuredContent.error.message, /tool-inputs\.json#\/\$defs\/refund/);
    const wrong = await mcp.client.callTool({ name: 'hv_get_customer', arguments: { customer_ref: 5 } });
    assert.equal(wrong.isError, true);
    assert.equal(wrong.structuredContent, undefined);
    assert.match(wrong.content[0].text, /Invalid arguments for tool hv_get_customer/);
  });
});

test('tool-zod-field-missing makes the shape of --fault-op strict without its last field', async () => {
  const sb = await sandbox({ mcpZod: true, fault: { name: 'tool-zod-field-missing', op: 'find_customers' } });
  try {
    const tools = await listed(sb);
    const find = tools.find((t) => t.name === 'hv_find_customers');
    assert.equal(find.inputSchema.additionalProperties, false);
    assert.equal('card_last4' in find.inputSchema.properties, false);
    const input = compile07(find.inputSchema);
    assert.deepEqual(SAMPLE_INPUTS.find_customers.map((s) => input(s)), [true, false]);
    const others = tools.filter((t) => t.name !== 'hv_find_customers');
    assert.ok(others.every((t) => t.inputSchema.additionalProperties === undefined), 'only that tool');
  } finally {
    await sb.close();
  }
});

test('--mcp-zod refuses the faults of a hand-written tool list, and the zod fault needs it', async () => {
  for (const name of ['jsonrpc-error', 'tool-duplicated', 'tool-schema-outside-profile']) {
    await assert.rejects(sandbox({ mcpZod: true, fault: { name } }), /--mcp-zod cannot have the fault/, name);
  }
  await assert.rejects(sandbox({ fault: { name: 'tool-zod-field-missing' } }), /needs --mcp-zod/);
});

test('--mcp-zod-v3 publishes a reused zod value as a local reference to its first field', async () => {
  const sb = await sandbox({ mcpZodV3: true });
  try {
    const tools = await listed(sb);
    assert.deepEqual(tools.map((t) => t.name), OPERATIONS.map((o) => o.tool));
    const find = tools.find((t) => t.name === 'hv_find_customers');
    assert.deepEqual(find.inputSchema.properties.transaction_ref, { $ref: '#/properties/customer_ref' });
    assert.match(profileScan(find.inputSchema), /a reference outside the contract: #\/properties\/customer_ref/);
    const cancel = tools.find((t) => t.name === 'hv_cancel_subscription');
    assert.deepEqual(cancel.inputSchema.properties.request.properties.dry_run,
      { $ref: '#/properties/request/properties/at_period_end' });
    // A tool that names each value once is published in place.
    assert.equal(profileScan(tools.find((t) => t.name === 'hv_refund').inputSchema), null);
  } finally {
    await sb.close();
  }
  await assert.rejects(sandbox({ mcpZod: true, mcpZodV3: true }), /one of them/);
});
