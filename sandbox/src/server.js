// The HTTP(S) server: loopback only, one port for both bindings. Every
// request is authenticated before it reaches a binding, in this order:
//   1. the client certificate, when a client CA is configured (mutual TLS);
//   2. the bearer token, when one is configured;
//   3. the request signature and its timestamp (signing.js).
// A refused request gets 401 and the contract's error envelope with the code
// credentials_rejected.

import { createServer as createHttpServer } from 'node:http';
import { createServer as createHttpsServer } from 'node:https';
import { closeSync, createWriteStream, openSync, readFileSync, writeSync } from 'node:fs';
import { timingSafeEqual } from 'node:crypto';
import { setTimeout as delay } from 'node:timers/promises';
import { Contract, errorAnswer } from './contract.js';
import { Faults, HAND_WRITTEN_TOOL_FAULTS } from './faults.js';
import { sendHostile } from './hostile.js';
import { McpEndpoint } from './mcp.js';
import { handleRest, restRoutes } from './rest.js';
import {
  IDEMPOTENCY_HEADER, SANDBOX_SECRET_PREFIX, SIGNATURE_HEADER, TIMESTAMP_HEADER, signedHost, signedPath,
  verifyRequest,
} from './signing.js';
import { Merchant } from './state.js';
import { DEFAULT_TENANT } from './fixture.js';

export const LOOPBACK_HOSTS = ['127.0.0.1', '::1'];
const MAX_BODY = 1024 * 1024;

/**
 * Starts a sandbox.
 * @param {object} config see options.js for every field and its default
 * @returns {Promise<Sandbox>}
 */
export async function startSandbox(config) {
  const c = {
    host: '127.0.0.1', port: 0, binding: 'both', basePath: '', mcpPath: '/mcp', mcpResponse: 'sse',
    tenant: DEFAULT_TENANT, contractVersion: '1.2', pendingReads: 0, now: () => Date.now(), ...config,
  };
  if (!LOOPBACK_HOSTS.includes(c.host)) {
    throw new Error(`the sandbox listens on loopback only (127.0.0.1 or ::1), not ${c.host}`);
  }
  if (typeof c.secret !== 'string' || !c.secret.startsWith(SANDBOX_SECRET_PREFIX)
      || c.secret.length <= SANDBOX_SECRET_PREFIX.length) {
    throw new Error(`the signing secret must be a sandbox secret starting with ${SANDBOX_SECRET_PREFIX}`);
  }
  if (c.basePath !== '' && !/^(\/[A-Za-z0-9._~-]+)+$/.test(c.basePath)) {
    throw new Error('the base path must be empty or /segment[/segment…] without a trailing slash');
  }
  if (!/^(\/[A-Za-z0-9._~-]+)+$/.test(c.mcpPath) && c.mcpPath !== '/') {
    throw new Error('the MCP path must be / or /segment[/segment…] without a trailing slash');
  }
  if (c.binding === 'both' && c.mcpPath.startsWith(`${c.basePath}/v1/`)) {
    throw new Error('the MCP path must not lie among the REST paths');
  }
  if (!['rest', 'mcp', 'both'].includes(c.binding)) throw new Error('the binding must be rest, mcp or both');
  if (!['json', 'sse'].includes(c.mcpResponse)) throw new Error('the MCP response mode must be json or sse');
  if (!/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/.test(c.tenant)
      || c.tenant === '00000000-0000-0000-0000-000000000000') {
    throw new Error('the tenant must be a canonical lower-case UUID other than the nil UUID');
  }
  if ((c.tlsCert === undefined) !== (c.tlsKey === undefined)) throw new Error('--tls-cert and --tls-key go together');
  if (c.clientCa !== undefined && c.tlsCert === undefined) throw new Error('--client-ca needs --tls-cert and --tls-key');

  const faults = c.faults ?? new Faults({});
  if (c.mcpZod && HAND_WRITTEN_TOOL_FAULTS.some((name) => faults.is(name))) {
    throw new Error(`--mcp-zod cannot have the fault ${faults.name}: the SDK's high-level server lists and calls the tools`);
  }
  if (!c.mcpZod && faults.is('tool-zod-field-missing')) throw new Error('the fault tool-zod-field-missing needs --mcp-zod');
  if (c.mcpZod && c.mcpZodV3) throw new Error('--mcp-zod and --mcp-zod-v3 declare the tools each their own way: one of them');
  if (c.mcpZodV3 && HAND_WRITTEN_TOOL_FAULTS.some((name) => faults.is(name))) {
    throw new Error(`--mcp-zod-v3 cannot have the fault ${faults.name}: the SDK's high-level server lists and calls the tools`);
  }
  if (c.mcpCloseStreams && c.mcpResponse !== 'sse') throw new Error('--mcp-close-streams needs --mcp-response sse');
  const contract = c.contract ?? new Contract(c.contractDir);
  const merchant = new Merchant({
    tenant: c.tenant, contractVersion: c.contractVersion, capabilities: c.capabilities, currencies: c.currencies,
    pendingReads: c.pendingReads, faults, now: c.now,
  });
  const log = c.log ?? (() => {});
  // The timing log: opened here, so that a path that cannot be written refuses the start.
  const timing = c.timingLog !== undefined ? createWriteStream(null, { fd: openSync(c.timingLog, 'w') }) : null;
  // The request log: written line by line as requests arrive, so that it is complete at any time.
  let requestLog = c.requestLog !== undefined ? openSync(c.requestLog, 'w') : null;

  // Slow answers wait on this, so that a shutdown ends them at once.
  const stopping = new AbortController();
  const sleep = c.sleep ?? ((ms) => delay(ms, undefined, { signal: stopping.signal }).catch(() => {}));

  const routes = restRoutes(c.basePath);
  const mcp = new McpEndpoint({
    merchant, contract, faults, jsonResponse: c.mcpResponse === 'json', eventStore: Boolean(c.mcpEventStore),
    zod: Boolean(c.mcpZod), zodV3: Boolean(c.mcpZodV3), closeStreams: Boolean(c.mcpCloseStreams),
    sleep, log, stopping: stopping.signal,
  });
  const tls = c.tlsCert !== undefined;
  const scheme = tls ? 'https' : 'http';

  const authProblem = (req, body) => {
    if (c.clientCa !== undefined && !req.socket.authorized) {
      return 'a client certificate issued by the configured CA is required';
    }
    if (c.bearerToken !== undefined) {
      const want = Buffer.from(`Bearer ${c.bearerToken}`);
      const got = Buffer.from(String(req.headers.authorization ?? ''));
      if (got.length !== want.length || !timingSafeEqual(got, want)) return 'the bearer token is missing or wrong';
    }
    const key = req.headers[IDEMPOTENCY_HEADER];
    return verifyRequest({
      secret: c.secret,
      timestamp: req.headers[TIMESTAMP_HEADER],
      signature: req.headers[SIGNATURE_HEADER],
      method: req.method,
      host: c.signedHost ?? signedHost(scheme, String(req.headers.host ?? '')),
      path: signedPath(req.url),
      key: key === undefined ? '' : String(key),
      body,
      nowSeconds: Math.floor(c.now() / 1000),
      skip: { signature: faults.is('accept-wrong-signature'), timestamp: faults.is('accept-stale-timestamp') },
    });
  };

  const send = (res, answered) => {
    const a = faults.sent(answered);
    if (a.body === null || a.body === undefined) {
      res.writeHead(a.status, { 'content-length': 0 });
      res.end();
      return;
    }
    const text = JSON.stringify(a.body);
    res.writeHead(a.status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(text) });
    res.end(text);
  };

  const onRequest = async (req, res) => {
    const started = Date.now();
    const path = signedPath(req.url);
    const isMcp = c.binding !== 'rest' && path === c.mcpPath;
    let body;
    try {
      body = await readBody(req);
    } catch (e) {
      if (requestLog !== null) writeSync(requestLog, `${req.method} ${path}\n`);
      send(res, errorAnswer('invalid_request', e.message));
      return;
    }
    if (requestLog !== null) writeSync(requestLog, requestLine(req.method, path, isMcp ? body : null));
    const refused = authProblem(req, body);
    const requestId = req.headers['x-hv-request-id'] ?? '-';
    if (refused) {
      send(res, errorAnswer('credentials_rejected', refused));
      log(`${req.method} ${path} -> 401 (${refused}) request_id=${requestId}`);
      return;
    }
    if (isMcp) {
      await mcp.handle(req, res, body);
      log(`${req.method} ${path} (mcp) -> ${res.statusCode}`);
      return;
    }
    if (c.binding !== 'mcp') {
      const a = await handleRest({ merchant, contract, routes, sleep },
        { method: req.method, path, headers: req.headers, body });
      const hostile = a.op === undefined ? undefined : faults.hostileAnswer(a.op);
      const line = `${req.method} ${path} -> ${a.status} op=${a.op ?? '-'} request_id=${requestId} `
        + `key=${req.headers[IDEMPOTENCY_HEADER] ?? '-'}`;
      if (hostile !== undefined) {
        log(`${line} sent as ${hostile}`);
        await sendHostile(req, res, faults.sent(a), hostile, stopping.signal);
        log(`${line} ${hostile} over after ${Date.now() - started}ms`);
        return;
      }
      send(res, a);
      log(`${line} ${Date.now() - started}ms`);
      return;
    }
    send(res, errorAnswer('not_found', `no MCP endpoint at ${path}; it is ${c.mcpPath}`));
  };

  const handler = (req, res) => {
    if (timing) {
      const started = process.hrtime.bigint();
      res.once('finish', () => {
        if (!timing.writableEnded) timing.write(timingLine(req, res, started));
      });
    }
    onRequest(req, res).catch((e) => {
      log(`internal error: ${e.stack ?? e}`);
      if (!res.headersSent) send(res, errorAnswer('internal_error', 'the sandbox failed to answer'));
      else res.destroy();
    });
  };

  const server = tls
    ? createHttpsServer({
      cert: readFileSync(c.tlsCert), key: readFileSync(c.tlsKey),
      ...(c.clientCa !== undefined ? { ca: readFileSync(c.clientCa), requestCert: true, rejectUnauthorized: false } : {}),
    }, handler)
    : createHttpServer(handler);

  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ host: c.host, port: c.port, exclusive: true }, () => {
      server.off('error', reject);
      resolve();
    });
  });
  const { port } = server.address();
  const hostText = c.host.includes(':') ? `[${c.host}]` : c.host;
  const origin = `${scheme}://${hostText}:${port}`;

  let closed = null;
  return {
    origin,
    port,
    host: c.host,
    restBase: c.binding === 'mcp' ? null : origin + c.basePath,
    mcpEndpoint: c.binding === 'rest' ? null : origin + c.mcpPath,
    tenant: c.tenant,
    merchant,
    faults,
    contract,
    /** Stops listening, ends open connections and sessions. Safe to call twice. */
    close() {
      if (!closed) {
        stopping.abort();
        closed = (async () => {
          const done = new Promise((resolve) => server.close(() => resolve()));
          await mcp.close();
          server.closeAllConnections();
          await done;
          if (timing) await new Promise((resolve) => timing.end(resolve));
          if (requestLog !== null) {
            closeSync(requestLog);
            requestLog = null;
          }
        })();
      }
      return closed;
    },
  };
}

/**
 * One line of the timing log: the handling time in milliseconds with three decimals (from the
 * request's arrival to the last byte of its answer handed to the system), the status, the method,
 * the path and the X-HV-Request-Id (or -), separated by spaces.
 */
function timingLine(req, res, started) {
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const requestId = String(req.headers['x-hv-request-id'] ?? '-').replace(/\s/g, '_') || '-';
  return `${ms.toFixed(3)} ${res.statusCode} ${req.method} ${signedPath(req.url)} ${requestId}\n`;
}

/**
 * One line of the request log: the method and the path and, for a request to the MCP endpoint
 * (mcpBody given), each JSON-RPC message's method, the tool's name after a tools/call ("-" for a
 * message without a method, "not-json" for a body that is not JSON), separated by spaces.
 */
export function requestLine(method, path, mcpBody) {
  const words = [method, path];
  if (mcpBody !== null && mcpBody.length > 0) {
    let parsed;
    try {
      parsed = JSON.parse(mcpBody.toString('utf8'));
    } catch {
      parsed = undefined;
    }
    if (parsed === undefined) {
      words.push('not-json');
    } else {
      for (const m of Array.isArray(parsed) ? parsed : [parsed]) {
        words.push(typeof m?.method === 'string' ? m.method : '-');
        if (m?.method === 'tools/call') words.push(String(m.params?.name ?? '-'));
      }
    }
  }
  return `${words.map((w) => w.replace(/\s/g, '_') || '-').join(' ')}\n`;
}

async function readBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY) throw new Error('the request body is larger than 1 MiB');
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}
