// The program as a merchant or a test harness runs it: node main.js.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { SECRET, call, mcpClient } from './helpers.js';

const MAIN = fileURLToPath(new URL('../main.js', import.meta.url));

function run(args, env = {}) {
  const child = spawn(process.execPath, [MAIN, ...args], {
    env: { PATH: process.env.PATH, ...env }, stdio: ['ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const exited = once(child, 'exit').then(([code, signal]) => ({ code, signal, stdout, stderr }));
  const line = (re) => new Promise((resolve, reject) => {
    const look = () => {
      const m = re.exec(stdout);
      if (m) resolve(m);
    };
    child.stdout.on('data', look);
    exited.then((r) => reject(new Error(`exited ${r.code} before ${re}: ${r.stderr}`)));
    look();
  });
  return { child, exited, line };
}

test('--help lists every option and every fault', async () => {
  const r = await run(['--help']).exited;
  assert.equal(r.code, 0);
  for (const option of ['--binding', '--host', '--port', '--base-path', '--mcp-path', '--mcp-response', '--mcp-event-store', '--mcp-zod',
    '--signing-secret', '--tenant', '--bearer-token', '--tls-cert', '--tls-key', '--client-ca', '--signed-host',
    '--contract-version', '--capabilities', '--currencies', '--pending-reads', '--contracts', '--fault ',
    '--fault-op', '--fault-status', '--fault-delay', '--verbose', '--timing-log', '--request-log', '--help']) {
    assert.ok(r.stdout.includes(option), option);
  }
  for (const fault of ['accept-wrong-signature', 'tool-schema-outside-profile', 'break-document', 'jsonrpc-error']) {
    assert.ok(r.stdout.includes(fault), fault);
  }
});

test('started on port 0 it prints its URLs, answers REST and MCP, and stops on SIGTERM', async () => {
  const p = run(['--port', '0', '--base-path', '/merchant', '--mcp-response', 'json'],
    { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET });
  const [, origin, rest, mcp] = await p.line(/^sandbox listening on (http:\/\/127\.0\.0\.1:\d+) rest=(\S+) mcp=(\S+) \(loopback only\)$/m);
  const [, tenant, customer] = await p.line(/^sandbox fixture tenant=(\S+) customer=(\S+) transaction=\S+ subscription=\S+/m);
  await p.line(/^sandbox try: tallyvet .* -transaction txn_sbx_charge_02 -subscription sub_sbx_monthly$/m);
  await p.line(/^sandbox note: the fixture serves one run .*; restart the sandbox for a fresh one /m);
  assert.equal(rest, `${origin}/merchant`);
  assert.equal(customer, 'cus_sbx_ada');
  const sb = { restBase: rest, mcpEndpoint: mcp };
  const d = await call(sb, 'GET', '/v1/describe');
  assert.equal(d.status, 200);
  assert.equal(d.body.refunds_to_original_payment_method, true);
  assert.equal(tenant, '0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b');
  const client = await mcpClient(sb);
  const { tools } = await client.client.listTools();
  assert.equal(tools.length, 10);
  await client.close();
  p.child.kill('SIGTERM');
  const r = await p.exited;
  assert.equal(r.code, 0);
  assert.match(r.stdout, /sandbox stopped\n$/);
});

test('--timing-log FILE holds a line for each answered request once it stopped', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'sandbox-cli-timing-'));
  try {
    const file = join(dir, 'timing.log');
    const p = run(['--port', '0', '--timing-log', file], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET });
    const [, rest] = await p.line(/^sandbox listening on \S+ rest=(\S+)/m);
    assert.equal((await call({ restBase: rest }, 'GET', '/v1/describe')).status, 200);
    p.child.kill('SIGTERM');
    assert.equal((await p.exited).code, 0);
    assert.match(readFileSync(file, 'utf8'), /^[0-9]+\.[0-9]{3} 200 GET \/v1\/describe \S+\n$/);
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
});

test('the default capabilities follow the revision', async () => {
  const cases = [
    ['1.0', 'partial_refunds,cancel_subscription,cancel_at_period_end'],
    ['1.1', 'partial_refunds,cancel_subscription,cancel_at_period_end,payment_attempts'],
    ['1.2', 'partial_refunds,cancel_subscription,cancel_at_period_end,payment_attempts'],
  ];
  for (const [version, capabilities] of cases) {
    const p = run(['--port', '0', '--contract-version', version], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET });
    try {
      const [, rest] = await p.line(/^sandbox listening on \S+ rest=(\S+)/m);
      const [, said] = await p.line(/^sandbox contract \S+ capabilities=(\S+) /m);
      assert.equal(said, capabilities, version);
      const d = await call({ restBase: rest }, 'GET', '/v1/describe');
      assert.equal(d.body.contract_version, version);
      assert.equal(Object.keys(d.body.capabilities).filter((k) => d.body.capabilities[k]).join(','), capabilities);
    } finally {
      p.child.kill('SIGTERM');
    }
    assert.equal((await p.exited).code, 0, version);
  }
});

test('SIGINT stops it as well, with an MCP session still open', async () => {
  const p = run(['--port', '0', '--binding', 'mcp'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET });
  const [, mcp] = await p.line(/mcp=(\S+)/);
  const client = await mcpClient({ mcpEndpoint: mcp });
  p.child.kill('SIGINT');
  const r = await p.exited;
  assert.equal(r.code, 0);
  await client.client.close();
});

test('refused configurations exit 2 with a sentence', async () => {
  const cases = [
    [['--port', '0'], {}, /signing secret is required/],
    [['--port', '0'], { TALLYVET_SANDBOX_SIGNING_SECRET: 'prod_secret' }, /must be a sandbox secret starting with hvsbx_/],
    [['--port', '0', '--host', '0.0.0.0'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /loopback only/],
    [['--port', '0', '--fault', 'nope'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /unknown fault/],
    [['--port', '0', '--tenant', 'ABC'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /canonical lower-case UUID/],
    [['--port', '0', '--contract-version', '2.0'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /1\.x revision/],
    [['--port', '0', '--capabilities', 'cancel_at_period_end'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET },
      /needs cancel_subscription/],
    [['--port', 'x'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /--port must be an integer/],
    [['--port', '0', '--currencies', 'usd'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /ISO 4217/],
    [['--port', '0', '--currencies', 'EUR,GBP'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET },
      /currencies must include USD, the currency the fixture charges in/],
    [['--port', '0', '--contract-version', '1.0', '--capabilities', 'partial_refunds,payment_attempts'],
      { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /payment_attempts needs contract version 1\.1/],
    [['--unknown'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET }, /Unknown option/],
    [['--port', '0', '--timing-log', '/nonexistent-folder/timing.log'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET },
      /ENOENT/],
    [['--port', '0', '--request-log', '/nonexistent-folder/requests.log'], { TALLYVET_SANDBOX_SIGNING_SECRET: SECRET },
      /ENOENT/],
  ];
  for (const [args, env, want] of cases) {
    const p = run(args, env);
    // A configuration wrongly accepted starts a sandbox that would run on.
    const stop = setTimeout(() => p.child.kill('SIGTERM'), 10_000);
    const r = await p.exited;
    clearTimeout(stop);
    assert.equal(r.code, 2, args.join(' '));
    assert.match(r.stderr, want, args.join(' '));
  }
});
