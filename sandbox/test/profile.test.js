// The tool schemas sit inside the MCP tool profile as the platform checks it:
// they reference nothing but the contract documents by their $id, declare no
// local definitions, stay small, accept what the platform sends and accept
// every example answer of the contract (contracts/mcpcorpus/).

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020Module from 'ajv/dist/2020.js';
import addFormatsModule from 'ajv-formats';
import { CONTRACT_BASE, OPERATIONS } from '../src/contract.js';
import { Faults } from '../src/faults.js';
import { toolList } from '../src/mcp.js';
import { Merchant } from '../src/state.js';
import { TENANT, contract } from './helpers.js';

const Ajv2020 = Ajv2020Module.default ?? Ajv2020Module;
const addFormats = addFormatsModule.default ?? addFormatsModule;
const CORPUS = fileURLToPath(new URL('../../contracts/mcpcorpus/', import.meta.url));
const LOCAL = new Set(['$defs', 'definitions', '$id', '$anchor', '$dynamicAnchor', '$recursiveAnchor', '$dynamicRef',
  '$recursiveRef']);
const DATA = new Set(['const', 'enum', 'examples', 'default']);
const MAP_KEYS = new Set(['properties', 'patternProperties', 'dependentSchemas', 'dependencies']);

/** The structural rules of the profile; returns the first refusal or null. */
function scan(schema) {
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

/** A compiler that knows the contract documents and nothing else. */
function compile(schema, name) {
  const ajv = new Ajv2020({ strict: false, validateFormats: true });
  addFormats(ajv);
  for (const doc of contract.documents.values()) ajv.addSchema(doc);
  return ajv.compile({ ...schema, $id: `https://merchant-schemas.invalid/${name}.json` });
}

function corpus(outputDoc) {
  const stem = outputDoc.replace(/\.json$/, '.');
  return readdirSync(CORPUS).filter((f) => f.startsWith(stem))
    .map((f) => [f, JSON.parse(readFileSync(join(CORPUS, f), 'utf8'))]);
}

const wire = `${TENANT}:staff:refund:ch_1001`;
const SAMPLE_INPUTS = {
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

test('every tool of the correct sandbox is inside the profile and accepts the samples and the example answers', () => {
  const merchant = new Merchant({ tenant: TENANT });
  const tools = toolList(merchant, new Faults({}));
  assert.equal(tools.length, OPERATIONS.length);
  let answers = 0;
  for (const tool of tools) {
    const row = OPERATIONS.find((o) => o.tool === tool.name);
    for (const [which, schema] of [['input', tool.inputSchema], ['output', tool.outputSchema]]) {
      assert.equal(scan(schema), null, `${tool.name} ${which}`);
    }
    const input = compile(tool.inputSchema, `${tool.name}/input`);
    for (const sample of SAMPLE_INPUTS[row.op]) {
      assert.ok(input(sample), `${tool.name} refuses ${JSON.stringify(sample)}`);
    }
    const output = compile(tool.outputSchema, `${tool.name}/output`);
    const examples = corpus(row.output);
    for (const [name, doc] of examples) {
      assert.ok(output(doc), `${tool.name} refuses the example ${name}`);
      answers += 1;
    }
  }
  assert.equal(answers, readdirSync(CORPUS).filter((f) => f.endsWith('.json')).length, 'every example was used');
});

test('the input schemas still refuse what the contract refuses', () => {
  const merchant = new Merchant({ tenant: TENANT });
  const refund = compile(toolList(merchant, new Faults({})).find((t) => t.name === 'hv_refund').inputSchema, 'r');
  assert.equal(refund({ idempotency_key: wire, request: { ...SAMPLE_INPUTS.refund[1].request } }), false,
    'a dry run with a key');
  assert.equal(refund({ request: { ...SAMPLE_INPUTS.refund[0].request } }), false, 'a real refund without a key');
});

test('the schema of the tool-schema-outside-profile fault is refused by the profile rules', () => {
  const merchant = new Merchant({ tenant: TENANT });
  const tools = toolList(merchant, new Faults({ name: 'tool-schema-outside-profile' }));
  const refund = tools.find((t) => t.name === 'hv_refund');
  assert.match(scan(refund.inputSchema), /local definitions/);
  assert.equal(tools.filter((t) => scan(t.inputSchema) !== null).length, 1, 'only that tool');
});
