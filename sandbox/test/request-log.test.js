// The request log (--request-log): one line per request as it arrives, naming on MCP each
// message's method and the tool of a tools/call, so that a test can show which tools a client
// called (or never called), even when the request was refused or never answered.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CUSTOMER, WRONG_SECRET, call, mcpClient, sandbox } from './helpers.js';
import { requestLine } from '../src/server.js';

test('one line per request, written as it arrives: REST and MCP, refused ones too', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'sandbox-requests-'));
  try {
    const log = join(dir, 'requests.log');
    const sb = await sandbox({ requestLog: log });
    try {
      await call(sb, 'GET', `/v1/customers/${CUSTOMER}`);
      const mcp = await mcpClient(sb);
      await mcp.client.listTools();
      await mcp.client.callTool({ name: 'hv_describe', arguments: {} });
      await mcp.close();
      const refused = await mcpClient(sb, { callSecret: WRONG_SECRET });
      await assert.rejects(refused.client.callTool({ name: 'hv_refund', arguments: {} }), (e) => e.code === 401);
      await refused.close();
      // Complete before the sandbox stops.
      const lines = readFileSync(log, 'utf8').split('\n');
      assert.equal(lines.pop(), '');
      const path = new URL(sb.mcpEndpoint).pathname;
      const mcpLines = lines.filter((l) => l.startsWith('POST ') && l.split(' ')[1] === path);
      assert.equal(lines[0], `GET /v1/customers/${CUSTOMER}`);
      assert.deepEqual(mcpLines.map((l) => l.split(' ').slice(2).join(' ')), [
        'initialize', 'notifications/initialized', 'tools/list', 'tools/call hv_describe',
        'initialize', 'notifications/initialized', 'tools/call hv_refund',
      ]);
      assert.ok(lines.some((l) => l === `DELETE ${path}`), lines.join('\n'));
    } finally {
      await sb.close();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('a request line: batches, bodies that are not JSON, names with spaces', () => {
  const body = (v) => Buffer.from(typeof v === 'string' ? v : JSON.stringify(v));
  const cases = [
    [['GET', '/v1/describe', null], 'GET /v1/describe'],
    [['DELETE', '/mcp', body('')], 'DELETE /mcp'],
    [['POST', '/mcp', body('{')], 'POST /mcp not-json'],
    [['POST', '/mcp', body([{ method: 'tools/call', params: { name: 'hv_refund' } }, { id: 1, result: {} }])],
      'POST /mcp tools/call hv_refund -'],
    [['POST', '/mcp', body({ method: 'tools/call', params: { name: 'hv refund\n' } })], 'POST /mcp tools/call hv_refund_'],
    [['POST', '/mcp', body({ method: 'tools/call' })], 'POST /mcp tools/call -'],
  ];
  for (const [args, want] of cases) assert.equal(requestLine(...args), `${want}\n`, JSON.stringify(args));
});
