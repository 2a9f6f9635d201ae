// The command line of the sandbox.

import { parseArgs } from 'node:util';
import { CAPABILITIES, OPERATION_NAMES, defaultCapabilities } from './contract.js';
import { FAULTS } from './faults.js';
import { DEFAULT_TENANT, FIXTURE_CURRENCY } from './fixture.js';
import { SANDBOX_SECRET_PREFIX } from './signing.js';

export const SECRET_ENV = 'TALLYVET_SANDBOX_SIGNING_SECRET';

const OPTIONS = {
  binding: { type: 'string', default: 'both', arg: 'rest|mcp|both', help: 'the binding(s) to serve' },
  host: { type: 'string', default: '127.0.0.1', arg: 'ADDR', help: 'loopback address to bind: 127.0.0.1 or ::1' },
  port: { type: 'string', default: '8787', arg: 'N', help: 'port to listen on; 0 picks a free one' },
  'base-path': { type: 'string', default: '', arg: 'PATH', help: 'REST base path, e.g. /merchant (operations at PATH/v1/...)' },
  'mcp-path': { type: 'string', default: '/mcp', arg: 'PATH', help: 'path of the MCP endpoint' },
  'mcp-response': { type: 'string', default: 'sse', arg: 'sse|json', help: 'MCP answers as an event stream or as plain JSON' },
  'mcp-event-store': { type: 'boolean',
    help: 'give each MCP session an in-memory event store: resumable streams, and with revision 2025-11-25 '
      + 'every event-stream answer starts with a priming event (an id, a retry field, empty data)' },
  'mcp-zod': { type: 'boolean',
    help: 'declare the MCP tools as the SDK\'s high-level server does (McpServer.registerTool with zod shapes '
      + 'matching the contract): their inputSchemas are the SDK\'s draft-07 JSON Schemas, not references' },
  'mcp-zod-v3': { type: 'boolean',
    help: 'declare the MCP tools as --mcp-zod does, with zod v3 shapes (the zod package\'s "zod/v3") that reuse one '
      + 'value for the reference fields: the SDK publishes each later use as a local $ref such as '
      + '{"$ref":"#/properties/customer_ref"}' },
  'mcp-close-streams': { type: 'boolean',
    help: 'tool handlers end their call\'s event stream before answering (the SDK\'s closeSSEStream): with '
      + '--mcp-event-store the client resumes it with a GET and Last-Event-ID and gets the answer there, without '
      + 'one the answer is lost; needs --mcp-response sse' },
  'signing-secret': { type: 'string', arg: 'SECRET',
    help: `signing secret (${SANDBOX_SECRET_PREFIX}...); default: $${SECRET_ENV}, which keeps it out of ps` },
  tenant: { type: 'string', default: DEFAULT_TENANT, arg: 'UUID', help: 'tenant id every idempotency key must start with' },
  'bearer-token': { type: 'string', arg: 'TOKEN', help: 'require "Authorization: Bearer TOKEN" on every request' },
  'tls-cert': { type: 'string', arg: 'FILE', help: 'serve HTTPS with this certificate (PEM), with --tls-key' },
  'tls-key': { type: 'string', arg: 'FILE', help: 'private key of --tls-cert (PEM)' },
  'client-ca': { type: 'string', arg: 'FILE', help: 'require client certificates issued by this CA (mutual TLS)' },
  'signed-host': { type: 'string', arg: 'HOST', help: 'host the platform signs (default: the request\'s Host header)' },
  'contract-version': { type: 'string', default: '1.2', arg: 'V', help: 'contract revision describe answers: 1.0, 1.1 or 1.2' },
  capabilities: { type: 'string', arg: 'LIST',
    help: `declared capabilities, comma-separated, or "none" (${CAPABILITIES.join(', ')}); `
      + `default ${defaultCapabilities('1.0').join(',')}, and payment_attempts from revision 1.1` },
  currencies: { type: 'string', default: `${FIXTURE_CURRENCY},EUR`, arg: 'LIST',
    help: `declared currencies, comma-separated; ${FIXTURE_CURRENCY}, the fixture's, among them` },
  'pending-reads': { type: 'string', default: '0', arg: 'N',
    help: 'mutations answer pending and settle after N get_operation reads of their key (0: at once)' },
  contracts: { type: 'string', arg: 'DIR', help: 'folder of the contract documents (default: the repository\'s)' },
  fault: { type: 'string', arg: 'NAME', help: 'inject one fault (list below)' },
  'fault-op': { type: 'string', arg: 'OP',
    help: 'limit status, break-document, slow, jsonrpc-error, the mcp- call faults, the tool faults and the '
      + 'hostile answers to one operation' },
  'fault-status': { type: 'string', default: '500', arg: 'N', help: 'status answered by the status fault' },
  'fault-delay': { type: 'string', default: '6s', arg: 'DURATION', help: 'delay of the slow fault (e.g. 6s, 1500ms)' },
  verbose: { type: 'boolean', short: 'v', help: 'log every request on standard error' },
  'timing-log': { type: 'string', arg: 'FILE',
    help: 'write one line per answered request to FILE: handling time in ms, status, method, path, request id' },
  'request-log': { type: 'string', arg: 'FILE',
    help: 'write one line per request to FILE as it arrives: method, path and, on MCP, each message\'s method '
      + 'with the tool of a tools/call' },
  help: { type: 'boolean', short: 'h', help: 'print this help' },
};

export function usage() {
  const lines = [
    'Usage: node sandbox/main.js [options]',
    '',
    'The reference merchant sandbox of merchant-provider/v1: REST and MCP on one loopback port,',
    'with a fixture customer, a refundable transaction, an active subscription and payment attempts.',
    'It prints "sandbox listening on URL rest=URL mcp=URL" and the fixture references at start,',
    'and stops on SIGTERM or SIGINT. The fixture serves one run: restart the sandbox for a fresh one.',
    '',
    'Options:',
  ];
  for (const [name, o] of Object.entries(OPTIONS)) {
    const flag = `${o.short ? `-${o.short}, ` : '    '}--${name}${o.arg ? ` ${o.arg}` : ''}`;
    const def = o.default !== undefined && o.default !== '' ? ` (default ${o.default})` : '';
    lines.push(`  ${flag.padEnd(34)} ${o.help}${def}`);
  }
  lines.push('', 'Faults (--fault NAME, one at a time):');
  for (const [name, what] of Object.entries(FAULTS)) lines.push(`  ${name.padEnd(30)} ${what}`);
  lines.push('', `Operations for --fault-op: ${OPERATION_NAMES.join(', ')}`);
  return lines.join('\n') + '\n';
}

/** Parses a duration such as 6s, 1500ms, 2m or a bare number of milliseconds. */
export function parseDuration(text) {
  const m = /^([0-9]+(?:\.[0-9]+)?)(ms|s|m)?$/.exec(text);
  if (!m) throw new Error(`not a duration: ${JSON.stringify(text)} (use e.g. 6s or 1500ms)`);
  const factor = { ms: 1, s: 1000, m: 60000 }[m[2] ?? 'ms'];
  return Math.round(Number(m[1]) * factor);
}

function integer(name, text, min, max) {
  if (!/^[0-9]+$/.test(text) || Number(text) < min || Number(text) > max) {
    throw new Error(`--${name} must be an integer from ${min} to ${max}`);
  }
  return Number(text);
}

const list = (text) => text.split(',').map((s) => s.trim()).filter(Boolean);

/**
 * Parses the arguments. Returns { help: true } or the sandbox configuration
 * (fields of startSandbox) plus the fault settings and `verbose`.
 * @param {string[]} argv arguments after the script name
 * @param {Record<string,string|undefined>} env
 */
export function parseOptions(argv, env) {
  const parseOpts = Object.fromEntries(Object.entries(OPTIONS).map(([k, o]) => [k,
    { type: o.type, ...(o.short ? { short: o.short } : {}), ...(o.default !== undefined ? { default: o.default } : {}) }]));
  const { values } = parseArgs({ args: argv, options: parseOpts, strict: true, allowPositionals: false });
  if (values.help) return { help: true };
  const secret = values['signing-secret'] ?? env[SECRET_ENV];
  if (!secret) {
    throw new Error(`a signing secret is required: set ${SECRET_ENV} or pass --signing-secret `
      + `(a sandbox secret starts with ${SANDBOX_SECRET_PREFIX})`);
  }
  // Unless given, the capabilities follow the revision (see Merchant).
  const capabilities = values.capabilities === undefined ? undefined
    : values.capabilities === 'none' ? [] : list(values.capabilities);
  return {
    binding: values.binding,
    host: values.host,
    port: integer('port', values.port, 0, 65535),
    basePath: values['base-path'],
    mcpPath: values['mcp-path'],
    mcpResponse: values['mcp-response'],
    mcpEventStore: Boolean(values['mcp-event-store']),
    mcpZod: Boolean(values['mcp-zod']),
    mcpZodV3: Boolean(values['mcp-zod-v3']),
    mcpCloseStreams: Boolean(values['mcp-close-streams']),
    secret,
    tenant: values.tenant,
    bearerToken: values['bearer-token'],
    tlsCert: values['tls-cert'],
    tlsKey: values['tls-key'],
    clientCa: values['client-ca'],
    signedHost: values['signed-host'],
    contractVersion: values['contract-version'],
    capabilities,
    currencies: list(values.currencies),
    pendingReads: integer('pending-reads', values['pending-reads'], 0, 1000),
    contractDir: values.contracts,
    fault: {
      name: values.fault,
      op: values['fault-op'],
      status: integer('fault-status', values['fault-status'], 200, 599),
      delayMs: parseDuration(values['fault-delay']),
    },
    verbose: Boolean(values.verbose),
    timingLog: values['timing-log'],
    requestLog: values['request-log'],
  };
}
