// The timing log (--timing-log): one line per answered request with the time the sandbox spent on
// it, for benchmarks that hold a client's time against the sandbox's own.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { CUSTOMER, call, refund, sandbox } from './helpers.js';

const REQUEST_ID = '01934b6e-0000-7000-8000-000000000001';  // what call() sends

test('one line per answered request: handling ms, status, method, path and request id', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'sandbox-timing-'));
  try {
    const log = join(dir, 'timing.log');
    const sb = await sandbox({ timingLog: log, fault: { name: 'slow', op: 'get_customer', delayMs: 50 } });
    await call(sb, 'GET', '/v1/describe');
    await (await fetch(`${sb.restBase}/v1/describe`)).text();  // unsigned, without a request id
    await refund(sb, 5, 'timed');
    await call(sb, 'GET', `/v1/customers/${CUSTOMER}`);
    await sb.close();

    const text = readFileSync(log, 'utf8');
    assert.ok(text.endsWith('\n'), 'complete once the sandbox has closed');
    const rows = text.slice(0, -1).split('\n').map((l) => l.split(' '));
    assert.deepEqual(rows.map((r) => r.slice(1)), [
      ['200', 'GET', '/v1/describe', REQUEST_ID],
      ['401', 'GET', '/v1/describe', '-'],
      ['200', 'POST', '/v1/refunds', REQUEST_ID],
      ['200', 'GET', `/v1/customers/${CUSTOMER}`, REQUEST_ID],
    ]);
    for (const [ms] of rows) assert.match(ms, /^[0-9]+\.[0-9]{3}$/);
    // An answer held back counts in full: the handling ends with its last byte, not at its start.
    assert.ok(Number(rows[3][0]) >= 50, rows[3][0]);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});
