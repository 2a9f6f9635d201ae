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
import { OPERATIONS } from '../src/contract.js';
import { Faults } from '../src/faults.js';
import { toolList } from '../src/mcp.js';
import { Merchant } from '../src/state.js';
import { SAMPLE_INPUTS, TENANT, contract, profileScan as scan, wire } from './helpers.js';

const Ajv2020 = Ajv2020Module.default ?? Ajv2020Module;
const addFormats = addFormatsModule.default ?? addFormatsModule;
const CORPUS = fileURLToPath(new URL('../../contracts/mcpcorpus/', import.meta.url));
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
