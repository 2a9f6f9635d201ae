// Fault switches. Each one breaks exactly one duty of a merchant, so that the
// end-to-end tests can see the kit catch it. At most one is active per run;
// without one the sandbox is a correct merchant.

import { OPERATION_NAMES, operationByName } from './contract.js';
import { HOSTILE_ANSWERS } from './hostile.js';

/** Every fault, with what it breaks (shown by --help). */
export const FAULTS = {
  'accept-wrong-signature': 'accept requests whose X-Halvane-Signature does not verify',
  'accept-stale-timestamp': 'accept signed requests whose timestamp is more than five minutes old',
  'dry-run-changes-state': 'dry runs answer would_succeed and still refund or cancel',
  'over-refund-executes': 'a real refund beyond the refundable remainder executes',
  'refund-applied-twice': 'a refund is recorded twice on the charge',
  'refund-without-key': "executed refunds are listed without the platform's idempotency key",
  'replay-refunds-again': 'replaying a refund key answers the first result and refunds again',
  'conflict-executes': 'a refund key reused with other parameters is refused with 409 and still refunds',
  'cancel-not-applied': 'a cancellation answers succeeded but leaves the subscription as it was',
  'operation-forgets-key': 'get_operation answers unknown for every key (its reads still settle pending outcomes)',
  'retryable-flipped': 'every error envelope, of the operations and of both bindings (401 and 400 included), '
    + 'carries the opposite retryable flag',
  status: 'the operation of --fault-op (default every one) answers --fault-status: a 2xx after running, '
    + 'with its own body; any other status without running, with the envelope of that status (3xx: no body)',
  'break-document': 'a 2xx answer of --fault-op (default every operation) loses its first key',
  slow: 'answers of --fault-op (default every operation) are held back by --fault-delay',
  'jsonrpc-error': 'MCP: the tool call of --fault-op (default every operation) is answered with a JSON-RPC error '
    + '(-32603) instead of a tool result, without running',
  'tool-missing': 'MCP: tools/list leaves out the tool of --fault-op (default refund)',
  'tool-duplicated': 'MCP: tools/list names the tool of --fault-op (default refund) twice',
  'tool-schema-outside-profile':
    'MCP: the inputSchema of --fault-op (default refund) uses local $defs instead of the contract',
  'tool-zod-field-missing': 'MCP with --mcp-zod: the zod shape of --fault-op (default refund) is strict and '
    + 'leaves out its last field (refund: idempotency_key; find_customers: card_last4; '
    + 'list_payment_attempts: cursor)',
  'mcp-response-withheld': 'MCP: the tool call of --fault-op (default every operation) runs nothing and is never '
    + 'answered: with event-stream answers its stream opens and stays open without the response',
  'mcp-handler-throws': 'MCP: the tool handler of --fault-op (default every operation) throws without running; the '
    + 'SDK answers what it makes of that (with --mcp-zod a tool error with the text alone, else a JSON-RPC error)',
  'mcp-error-text-only': 'MCP: the tool call of --fault-op (default every operation) is answered, without running, '
    + 'with a tool error whose envelope is text content only, without structuredContent',
  'mcp-structured-missing': 'MCP: a successful tool result of --fault-op (default every operation) carries its '
    + 'answer as text content only, without structuredContent',
  'mcp-revision-unsupported': 'MCP: initialize is answered with protocol revision 2024-11-05, which the SDK '
    + 'speaks and the platform does not',
  // The hostile answers (hostile.js): the operation runs and its own answer travels in a hostile way.
  trickle: 'REST: the answer of --fault-op (default every operation), status line and headers included, '
    + 'comes one byte a second',
  endless: 'REST: the answer of --fault-op (default every operation) sends its status, headers and half its body, '
    + 'and never ends',
  'huge-answer': 'REST: the answer of --fault-op (default every operation) is 100 MiB: its body, then white space, '
    + 'without a declared length',
  'many-headers': 'REST: the answer of --fault-op (default every operation) carries 10,000 extra headers',
  'gzip-bomb': 'REST: the answer of --fault-op (default every operation) is gzip-encoded: under 1 MiB as sent, '
    + 'its body and 1000 MiB of white space inflated',
  'overflowing-length': 'REST: the answer of --fault-op (default every operation) declares a Content-Length of 23 '
    + 'digits, more than 63 bits hold, and ends after its body',
};

/** The faults of a tool list written by hand, which the SDK's high-level server (--mcp-zod) cannot have. */
export const HAND_WRITTEN_TOOL_FAULTS = ['jsonrpc-error', 'tool-duplicated', 'tool-schema-outside-profile',
  'mcp-structured-missing'];

export const FAULT_NAMES = Object.keys(FAULTS);

const DEFAULT_OP_OF_TOOL_FAULTS = 'refund';

/** The faults that --fault-op limits to one operation. */
const OP_FAULTS = new Set(['status', 'break-document', 'slow', 'jsonrpc-error', 'tool-missing', 'tool-duplicated',
  'tool-schema-outside-profile', 'tool-zod-field-missing', 'mcp-response-withheld', 'mcp-handler-throws',
  'mcp-error-text-only', 'mcp-structured-missing', ...HOSTILE_ANSWERS]);

/**
 * The active fault and its parameters.
 */
export class Faults {
  /**
   * @param {object} o
   * @param {string} [o.name] fault name, or undefined for none
   * @param {string} [o.op] operation the fault is limited to
   * @param {number} [o.status] status of the "status" fault
   * @param {number} [o.delayMs] delay of the "slow" fault
   */
  constructor({ name, op, status = 500, delayMs = 6000 } = {}) {
    if (name !== undefined && !FAULTS[name]) {
      throw new Error(`unknown fault ${JSON.stringify(name)}; one of: ${FAULT_NAMES.join(', ')}`);
    }
    if (op !== undefined && !operationByName.has(op)) {
      throw new Error(`unknown operation ${JSON.stringify(op)}; one of: ${OPERATION_NAMES.join(', ')}`);
    }
    if (op !== undefined && !OP_FAULTS.has(name)) {
      throw new Error(`--fault-op applies only to the faults ${[...OP_FAULTS].join(', ')}`);
    }
    if (!Number.isInteger(status) || status < 200 || status > 599) {
      throw new Error('--fault-status must be an HTTP status from 200 to 599');
    }
    this.name = name;
    this.op = op;
    this.status = status;
    this.delayMs = delayMs;
  }

  /** Whether the named fault is the active one. */
  is(name) {
    return this.name === name;
  }

  /** Whether the named fault is active for this operation. */
  on(name, op) {
    if (this.name !== name) return false;
    const target = this.op ?? (name.startsWith('tool-') ? DEFAULT_OP_OF_TOOL_FAULTS : undefined);
    return target === undefined || target === op;
  }

  /** The hostile way the REST answer of this operation travels (hostile.js), or undefined. */
  hostileAnswer(op) {
    return HOSTILE_ANSWERS.find((name) => this.on(name, op));
  }

  /** An answer as the sandbox sends it: with retryable-flipped, an error envelope's flag reversed. */
  sent(a) {
    if (!this.is('retryable-flipped') || typeof a.body?.error?.retryable !== 'boolean') return a;
    return { ...a, body: { ...a.body, error: { ...a.body.error, retryable: !a.body.error.retryable } } };
  }

  describe() {
    if (!this.name) return 'none';
    const parts = [this.name];
    if (this.op) parts.push(`op=${this.op}`);
    if (this.name === 'status') parts.push(`status=${this.status}`);
    if (this.name === 'slow') parts.push(`delay=${this.delayMs}ms`);
    return parts.join(' ');
  }
}
