#!/usr/bin/env node
// Entry point: node sandbox/main.js --help
//
// Starts the reference merchant sandbox on a loopback port, prints where it
// listens and what its fixture is, and runs until SIGTERM or SIGINT.

import { Faults } from './src/faults.js';
import { parseOptions, usage } from './src/options.js';
import { FIXTURE_REFS, REVERSED_REFUND_KEY } from './src/fixture.js';

async function main() {
  let options;
  try {
    options = parseOptions(process.argv.slice(2), process.env);
  } catch (e) {
    process.stderr.write(`sandbox: ${e.message}\nTry --help.\n`);
    return 2;
  }
  if (options.help) {
    process.stdout.write(usage());
    return 0;
  }
  let sandbox;
  try {
    const faults = new Faults(options.fault);
    // Loaded here so that --help and refused options answer without loading the MCP SDK.
    const { startSandbox } = await import('./src/server.js');
    const log = options.verbose ? (line) => process.stderr.write(`sandbox: ${line}\n`) : undefined;
    sandbox = await startSandbox({ ...options, faults, log });
  } catch (e) {
    process.stderr.write(`sandbox: ${e.message}\n`);
    return 2;
  }
  const m = sandbox.merchant;
  const out = (line) => process.stdout.write(`${line}\n`);
  out(`sandbox listening on ${sandbox.origin} rest=${sandbox.restBase ?? '-'} mcp=${sandbox.mcpEndpoint ?? '-'}`
    + ' (loopback only)');
  out(`sandbox fixture tenant=${sandbox.tenant} customer=${FIXTURE_REFS.customer} `
    + `transaction=${FIXTURE_REFS.transaction} subscription=${FIXTURE_REFS.subscription} `
    + `reversed_refund_key=${sandbox.tenant}:${REVERSED_REFUND_KEY}`);
  out(`sandbox contract ${m.contractVersion} capabilities=${[...m.capabilities].join(',') || 'none'} `
    + `currencies=${m.currencies.join(',')} pending_reads=${m.pendingReads} fault=${sandbox.faults.describe().replaceAll(' ', ',')}`);
  const target = sandbox.restBase ?? sandbox.mcpEndpoint;
  out(`sandbox try: tallyvet -sandbox -allow-private -base-url ${target}`
    + `${sandbox.restBase ? '' : ' -transport mcp'} -tenant ${sandbox.tenant} -customer ${FIXTURE_REFS.customer} `
    + `-transaction ${FIXTURE_REFS.transaction} -subscription ${FIXTURE_REFS.subscription}`);
  out('sandbox note: the fixture serves one run (a run refunds its charge and cancels its subscription for real); '
    + 'restart the sandbox for a fresh one (the demo command starts a fresh sandbox every time)');

  await new Promise((resolve) => {
    const stop = (signal) => {
      process.stderr.write(`sandbox: ${signal}, stopping\n`);
      resolve();
    };
    process.once('SIGTERM', stop);
    process.once('SIGINT', stop);
  });
  await sandbox.close();
  out('sandbox stopped');
  return 0;
}

main().then((code) => {
  process.exitCode = code;
});
