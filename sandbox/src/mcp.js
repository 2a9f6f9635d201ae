// The MCP binding: the ten hv_ tools over the streamable HTTP transport of
// the official MCP SDK, one server and one transport per session.
//
// Tool schemas reference the contract documents by their $id, never a copy:
//   inputSchema  {"type":"object","$ref":"<base>tool-inputs.json#/$defs/refund"}
//   outputSchema {"type":"object","anyOf":[{"$ref":"<base>refund-result.json"},
//                                          {"$ref":"<base>error.json"}]}
// A tool result carries the contract answer as structuredContent (and the
// same JSON as text content); an error carries the contract's error envelope
// with isError true, its code standing for the HTTP status REST would send.
// The output schema names both, because MCP clients (the official SDK's among
// them) hold the structured content of error results to it as well.
//
// Every HTTP request of a session (initialize, notifications, tools/call,
// DELETE) is signed like a REST request, with an empty idempotency key; the
// signature was verified before a request gets here (server.js). The call's
// correlation travels in _meta ("dev.halvane/request_id", ...).
//
// With an event store (--mcp-event-store) each session's transport keeps its
// events in the SDK's own in-memory store, so that its streams are resumable;
// a client speaking revision 2025-11-25 then gets, before each response on an
// event stream, a priming event with an id, a retry field and empty data.
//
// With --mcp-zod the tools are declared the way the SDK's high-level server
// does it instead (zod-tools.js): McpServer.registerTool with zod shapes, so
// that the published schemas are the SDK's own draft-07 ones; --mcp-zod-v3
// does the same with zod v3 shapes that reuse one value in several fields.
//
// With --mcp-close-streams every tool handler ends its call's event stream
// before it answers, as a server does to turn a long call into polling: with
// an event store through the SDK's closeSSEStream (the answer is stored and
// the client resumes the stream with a GET carrying Last-Event-ID), without
// one by closing the transport's stream all the same (the answer is lost).

import { randomUUID } from 'node:crypto';
import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { InMemoryEventStore } from '@modelcontextprotocol/sdk/examples/shared/inMemoryEventStore.js';
import {
  CallToolRequestSchema, ErrorCode, InitializeRequestSchema, ListToolsRequestSchema, McpError, isInitializeRequest,
} from '@modelcontextprotocol/sdk/types.js';
import {
  CONTRACT_BASE, OPERATIONS, codeOfStatus, errorAnswer, operationByTool, retryableCode,
} from './contract.js';
import { zod3Input, zod3Output, zodInput, zodOutput } from './zod-tools.js';

const SERVER_INFO = { name: 'tallyvet-sandbox', version: '1.0.0' };

/** The revision initialize answers with the fault mcp-revision-unsupported: the SDK's, not the platform's. */
export const UNSUPPORTED_REVISION = '2024-11-05';

/** The retry field of the priming events, in milliseconds, when there is an event store. */
export const RETRY_INTERVAL_MS = 1000;
/** The retry field with --mcp-close-streams, where every tool call is resumed once. */
export const POLLING_RETRY_INTERVAL_MS = 50;

/**
 * The SDK's in-memory event store, logging each priming event it stores. The transport stores a
 * priming event (an empty message) right before it writes it to the stream, and only for a client
 * at revision 2025-11-25 or later, so each line stands for one priming event sent.
 */
class PrimingLoggedEventStore extends InMemoryEventStore {
  constructor(log) {
    super();
    this.log = log;
    this.sequence = 0;
  }

  /**
   * The store replays the events after an id in the order of their ids as strings; the SDK's own
   * ids (the stream, the millisecond, a random suffix) misorder two events of one millisecond, so
   * that a resumption could skip an answer stored right after the priming event. A counter of
   * fixed width keeps the order, and the stream id stays the part before the first "_".
   */
  generateEventId(streamId) {
    this.sequence += 1;
    return `${streamId}_${String(this.sequence).padStart(12, '0')}`;
  }

  async storeEvent(streamId, message) {
    const id = await super.storeEvent(streamId, message);
    if (Object.keys(message).length === 0) this.log?.(`mcp priming event ${id}`);
    return id;
  }
}

/** The tool definitions the sandbox lists, after the tool faults. */
export function toolList(merchant, faults) {
  const tools = [];
  for (const row of OPERATIONS) {
    if (row.capability && !merchant.declares(row.capability)) continue;
    if (faults.on('tool-missing', row.op)) continue;
    const tool = {
      name: row.tool,
      description: `merchant-provider/v1 ${row.op}`,
      inputSchema: { type: 'object', $ref: CONTRACT_BASE + row.input },
      outputSchema: {
        type: 'object',
        anyOf: [{ $ref: CONTRACT_BASE + row.output }, { $ref: `${CONTRACT_BASE}error.json` }],
      },
    };
    if (faults.on('tool-schema-outside-profile', row.op)) {
      // A self-contained schema with local definitions: outside the profile.
      tool.inputSchema = {
        type: 'object',
        $defs: { request: { type: 'object' } },
        properties: { idempotency_key: { type: 'string' }, request: { $ref: '#/$defs/request' } },
      };
    }
    tools.push(tool);
    if (faults.on('tool-duplicated', row.op)) tools.push({ ...tool });
  }
  return tools;
}

/** The operation's input from the tool's arguments (already checked against the input schema). */
export function inputOfArguments(op, args) {
  switch (op) {
    case 'find_customers':
    case 'list_payment_attempts':
      return { body: args };
    case 'refund':
      return { key: args.idempotency_key, body: args.request };
    case 'cancel_subscription':
      return { key: args.idempotency_key, subscription_ref: args.subscription_ref, body: args.request };
    case 'get_operation':
      return { key: args.idempotency_key };
    default:
      return { ...args };
  }
}

/**
 * A tool result from an answer: structured content, or an error envelope
 * with isError, as the faults (when given) send it.
 */
export function toolResult(a, faults) {
  if (a.status >= 200 && a.status < 300) {
    return { content: [{ type: 'text', text: JSON.stringify(a.body) }], structuredContent: a.body };
  }
  let envelope = a.body;
  if (!envelope?.error) {
    const code = codeOfStatus(a.status);
    envelope = { error: { code, message: `the sandbox answered ${a.status}`, retryable: retryableCode(code) } };
  }
  if (faults) envelope = faults.sent({ status: a.status, body: envelope }).body;
  return { isError: true, content: [{ type: 'text', text: JSON.stringify(envelope) }], structuredContent: envelope };
}

/**
 * The MCP endpoint: sessions and their servers.
 * @param {object} ctx { merchant, contract, faults, jsonResponse, sleep, log, stopping (an AbortSignal
 *   aborted when the sandbox stops) }
 */
export class McpEndpoint {
  constructor(ctx) {
    this.ctx = ctx;
    /** session id -> transport */
    this.sessions = new Map();
  }

  newServer(transport) {
    if (this.ctx.zod || this.ctx.zodV3) return this.newZodServer(transport);
    const { merchant, faults } = this.ctx;
    const server = new Server(SERVER_INFO, { capabilities: { tools: {} } });
    server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: toolList(merchant, faults) }));
    server.setRequestHandler(CallToolRequestSchema, async (request, extra) => {
      const { name, arguments: args = {}, _meta: meta = {} } = request.params;
      const row = operationByTool.get(name);
      if (!row || !toolList(merchant, faults).some((t) => t.name === name)) {
        throw new McpError(ErrorCode.InvalidParams, `unknown tool ${name}`);
      }
      if (faults.on('jsonrpc-error', row.op)) {
        this.ctx.log?.(`mcp tools/call ${name} request_id=${meta['dev.halvane/request_id'] ?? '-'}`);
        throw new McpError(ErrorCode.InternalError, `the sandbox answers ${name} with a JSON-RPC error (fault jsonrpc-error)`);
      }
      return this.call(row, args, meta, extra, transport);
    });
    return server;
  }

  /**
   * The SDK's high-level server: one registerTool per listed tool, with its
   * zod shapes. The SDK answers tools/list and checks the arguments itself.
   */
  newZodServer(transport) {
    const { merchant, faults, zodV3 } = this.ctx;
    const server = new McpServer(SERVER_INFO);
    for (const row of OPERATIONS) {
      if (row.capability && !merchant.declares(row.capability)) continue;
      if (faults.on('tool-missing', row.op)) continue;
      server.registerTool(row.tool, {
        description: `merchant-provider/v1 ${row.op}`,
        inputSchema: zodV3 ? zod3Input(row.op) : zodInput(row.op, faults),
        outputSchema: zodV3 ? zod3Output() : zodOutput(),
      }, async (args, extra) => this.call(row, args, extra._meta ?? {}, extra, transport));
    }
    return server;
  }

  /**
   * Runs a tool call whose arguments the transport has accepted. With --mcp-close-streams the
   * call's stream is ended once the answer is ready and before it is handed to the transport, so
   * that the answer is stored before the client can resume: a resumption that raced the SDK's
   * storing of the answer could miss it.
   */
  async call(row, args, meta, extra, transport) {
    const { log } = this.ctx;
    log?.(`mcp tools/call ${row.tool} request_id=${meta['dev.halvane/request_id'] ?? '-'}`);
    const result = await this.perform(row, args);
    if (this.ctx.closeStreams) {
      // The SDK offers closeSSEStream only with an event store and to a client at 2025-11-25.
      if (extra?.closeSSEStream) extra.closeSSEStream();
      else transport?.closeSSEStream(extra?.requestId);
      log?.(`mcp tools/call ${row.tool} stream closed before the answer`);
    }
    return result;
  }

  /** The tool result of a call. */
  async perform(row, args) {
    const { merchant, contract, faults, sleep, log, stopping } = this.ctx;
    const problem = contract.problem(row.input, args);
    if (problem) {
      return toolResult(errorAnswer('invalid_request', `the arguments do not fit ${row.input}: ${problem}`), faults);
    }
    if (faults.on('mcp-handler-throws', row.op)) {
      throw new Error(`the sandbox's ${row.tool} handler failed (fault mcp-handler-throws)`);
    }
    if (faults.on('mcp-error-text-only', row.op)) {
      const { structuredContent, ...textOnly } = toolResult(
        errorAnswer('internal_error', `the sandbox failed ${row.tool} (fault mcp-error-text-only)`), faults);
      return textOnly;
    }
    if (faults.on('mcp-response-withheld', row.op)) {
      // Held until the sandbox stops; the stream of an event-stream answer is open meanwhile.
      log?.(`mcp tools/call ${row.tool} withheld (fault mcp-response-withheld)`);
      await stopped(stopping);
      throw new McpError(ErrorCode.InternalError, 'the sandbox is stopping');
    }
    const a = await merchant.perform(row.op, inputOfArguments(row.op, args), sleep);
    const result = toolResult(a, faults);
    if (faults.on('mcp-structured-missing', row.op) && !result.isError) delete result.structuredContent;
    return result;
  }

  /**
   * Handles one HTTP request to the endpoint.
   * @param {import('node:http').IncomingMessage} req (its body already read)
   * @param {import('node:http').ServerResponse} res
   * @param {Buffer} raw the body bytes
   */
  async handle(req, res, raw) {
    let parsed;
    if (req.method === 'POST') {
      try {
        parsed = JSON.parse(raw.toString('utf8'));
      } catch {
        return jsonRpcError(res, 400, -32700, 'Parse error: the body is not JSON');
      }
    }
    // The transport reads the body from here, since the stream was consumed.
    req.rawBody = raw;
    const sid = req.headers['mcp-session-id'];
    if (sid !== undefined) {
      const transport = this.sessions.get(String(sid));
      if (!transport) return jsonRpcError(res, 404, -32001, 'Session not found');
      return transport.handleRequest(req, res, parsed);
    }
    const initialize = req.method === 'POST' && (Array.isArray(parsed) ? parsed.some(isInitializeRequest)
      : isInitializeRequest(parsed));
    if (!initialize) {
      return jsonRpcError(res, 400, -32000, 'Bad Request: no valid session id; start with initialize');
    }
    const transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: this.ctx.jsonResponse,
      ...(this.ctx.eventStore
        ? {
          eventStore: new PrimingLoggedEventStore(this.ctx.log),
          retryInterval: this.ctx.closeStreams ? POLLING_RETRY_INTERVAL_MS : RETRY_INTERVAL_MS,
        } : {}),
      onsessioninitialized: (id) => this.sessions.set(id, transport),
    });
    const server = this.newServer(transport);
    if (this.ctx.faults.is('mcp-revision-unsupported')) {
      const base = server instanceof McpServer ? server.server : server;
      base.setRequestHandler(InitializeRequestSchema, async () => ({
        protocolVersion: UNSUPPORTED_REVISION, capabilities: base.getCapabilities(), serverInfo: SERVER_INFO,
      }));
    }
    transport.onclose = () => {
      if (transport.sessionId) this.sessions.delete(transport.sessionId);
      server.close().catch(() => {});
    };
    await server.connect(transport);
    return transport.handleRequest(req, res, parsed);
  }

  async close() {
    const all = [...this.sessions.values()];
    this.sessions.clear();
    await Promise.allSettled(all.map((t) => t.close()));
  }
}

/** Resolves once the signal is aborted (at once without a signal). */
function stopped(signal) {
  if (!signal || signal.aborted) return Promise.resolve();
  return new Promise((resolve) => signal.addEventListener('abort', resolve, { once: true }));
}

function jsonRpcError(res, status, code, message) {
  res.writeHead(status, { 'content-type': 'application/json' });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}
