// The merchant-provider/v1 contract as the sandbox uses it: the ten
// operations with their REST paths and MCP tools, the contract documents
// (JSON Schema draft 2020-12, read from contracts/schemas/merchant-provider/v1/),
// and the error envelope with the status, code and retryable flag the
// contract ties together.

import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import Ajv2020Module from 'ajv/dist/2020.js';
import addFormatsModule from 'ajv-formats';

const Ajv2020 = Ajv2020Module.default ?? Ajv2020Module;
const addFormats = addFormatsModule.default ?? addFormatsModule;

/** Every document's $id is this base followed by the document's file name. */
export const CONTRACT_BASE = 'https://contracts.tallyvet.dev/merchant-provider/v1/';

/** Where the documents live in this repository, relative to this file. */
export const DEFAULT_CONTRACT_DIR = resolve(
  dirname(fileURLToPath(import.meta.url)),
  '../../contracts/schemas/merchant-provider/v1',
);

/**
 * The operation table. `rest` is the method and the path below the base
 * path (":name" segments are references); `input` and `output` name the
 * contract documents of the MCP tool's inputSchema and outputSchema;
 * `body` names the document a REST body must satisfy; `capability` gates the
 * operation.
 */
export const OPERATIONS = [
  { op: 'describe', tool: 'hv_describe', method: 'GET', path: '/v1/describe',
    input: 'tool-inputs.json#/$defs/describe', output: 'describe.json' },
  { op: 'find_customers', tool: 'hv_find_customers', method: 'POST', path: '/v1/customers/search',
    input: 'customer-query.json', output: 'customer-candidates.json', body: 'customer-query.json' },
  { op: 'get_customer', tool: 'hv_get_customer', method: 'GET', path: '/v1/customers/:customer_ref',
    input: 'tool-inputs.json#/$defs/get_customer', output: 'customer.json' },
  { op: 'list_transactions', tool: 'hv_list_transactions', method: 'GET',
    path: '/v1/customers/:customer_ref/transactions',
    input: 'tool-inputs.json#/$defs/list_transactions', output: 'transaction-list.json' },
  { op: 'get_transaction', tool: 'hv_get_transaction', method: 'GET', path: '/v1/transactions/:transaction_ref',
    input: 'tool-inputs.json#/$defs/get_transaction', output: 'transaction.json' },
  { op: 'get_subscription', tool: 'hv_get_subscription', method: 'GET',
    path: '/v1/subscriptions/:subscription_ref', capability: 'cancel_subscription',
    input: 'tool-inputs.json#/$defs/get_subscription', output: 'subscription.json' },
  { op: 'refund', tool: 'hv_refund', method: 'POST', path: '/v1/refunds',
    input: 'tool-inputs.json#/$defs/refund', output: 'refund-result.json', body: 'refund-request.json' },
  { op: 'cancel_subscription', tool: 'hv_cancel_subscription', method: 'POST',
    path: '/v1/subscriptions/:subscription_ref/cancel', capability: 'cancel_subscription',
    input: 'tool-inputs.json#/$defs/cancel_subscription', output: 'cancel-result.json', body: 'cancel-request.json' },
  { op: 'get_operation', tool: 'hv_get_operation', method: 'GET', path: '/v1/operations/:idempotency_key',
    input: 'tool-inputs.json#/$defs/get_operation', output: 'operation.json' },
  { op: 'list_payment_attempts', tool: 'hv_list_payment_attempts', method: 'POST',
    path: '/v1/payment-attempts/list', capability: 'payment_attempts',
    input: 'payment-attempt-query.json', output: 'payment-attempt-list.json', body: 'payment-attempt-query.json' },
];

export const OPERATION_NAMES = OPERATIONS.map((o) => o.op);
export const operationByName = new Map(OPERATIONS.map((o) => [o.op, o]));
export const operationByTool = new Map(OPERATIONS.map((o) => [o.tool, o]));

export const CAPABILITIES = [
  'partial_refunds', 'cancel_subscription', 'cancel_at_period_end', 'outcome_callbacks', 'payment_attempts',
];

/**
 * The capabilities declared when none are configured: every one the sandbox
 * implements that the revision has (payment_attempts came with 1.1).
 */
export function defaultCapabilities(contractVersion) {
  const caps = ['partial_refunds', 'cancel_subscription', 'cancel_at_period_end'];
  if (Number(String(contractVersion).split('.')[1]) >= 1) caps.push('payment_attempts');
  return caps;
}

// Status, code and retryable flag, as the contract ties them together.
const STATUS_OF_CODE = {
  invalid_request: 400,
  credentials_rejected: 401,
  not_found: 404,
  idempotency_conflict: 409,
  in_progress: 409,
  rate_limited: 429,
  internal_error: 500,
  unavailable: 503,
};
const RETRYABLE_CODES = new Set(['in_progress', 'rate_limited', 'internal_error', 'unavailable']);

/** The refusal vocabulary: state-class codes, guard-class codes. */
export const REFUSAL_CODES = new Set([
  'already_refunded', 'amount_exceeds_refundable', 'not_refundable', 'subscription_not_active',
  'already_canceled', 'currency_mismatch', 'account_restricted', 'merchant_hold',
]);

/** The HTTP status an error code stands for (every refusal code is a 422). */
export function statusOfCode(code) {
  return STATUS_OF_CODE[code] ?? 422;
}

/** Whether the contract marks an answer with this code as retryable. */
export function retryableCode(code) {
  return RETRYABLE_CODES.has(code);
}

/** The error code a bare status stands for, for answers chosen by status. */
export function codeOfStatus(status) {
  if (status === 400) return 'invalid_request';
  if (status === 401 || status === 403) return 'credentials_rejected';
  if (status === 404) return 'not_found';
  if (status === 409) return 'in_progress';
  if (status === 422) return 'merchant_hold';
  if (status === 429) return 'rate_limited';
  if (status === 503) return 'unavailable';
  if (status >= 500) return 'internal_error';
  return 'invalid_request';
}

/** An answer: an HTTP status and a JSON body. */
export function answer(status, body) {
  return { status, body };
}

/**
 * An error answer carrying the contract's envelope. The message is plain
 * text for the merchant's staff and never longer than 500 characters.
 */
export function errorAnswer(code, message, status = statusOfCode(code)) {
  return answer(status, {
    error: { code, message: String(message).slice(0, 500), retryable: retryableCode(code) },
  });
}

// Reference rule: 1 to 128 of A-Z a-z 0-9 . _ : -, starting with a letter or
// digit, and no run of 13 or more digits unless the whole is a canonical UUID.
const REF_SHAPE = /^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/;
const UUID_LOWER = /^[0-9a-f]{8}-[0-9a-f]{4}-[1-8][0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const UUID_UPPER = /^[0-9A-F]{8}-[0-9A-F]{4}-[1-8][0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}$/;
const DIGIT_RUN = /[0-9](?:[._:-]{0,3}[0-9]){12}/;

export function validReference(text) {
  if (typeof text !== 'string' || !REF_SHAPE.test(text)) return false;
  return UUID_LOWER.test(text) || UUID_UPPER.test(text) || !DIGIT_RUN.test(text);
}

export const WIRE_KEY = /^[A-Za-z0-9:_-]{1,255}$/;
export const CANONICAL_TENANT = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;

/**
 * The contract documents and validators compiled from them.
 */
export class Contract {
  /** @param {string} dir folder holding the documents */
  constructor(dir = DEFAULT_CONTRACT_DIR) {
    this.dir = dir;
    this.documents = new Map(); // file name -> parsed document
    if (!existsSync(dir)) {
      throw new Error(`contract documents not found in ${dir}`);
    }
    for (const name of readdirSync(dir).filter((n) => n.endsWith('.json')).sort()) {
      const doc = JSON.parse(readFileSync(join(dir, name), 'utf8'));
      const want = CONTRACT_BASE + name;
      if (doc.$id !== want) {
        throw new Error(`contract document ${name}: $id ${JSON.stringify(doc.$id)}, want ${JSON.stringify(want)}`);
      }
      this.documents.set(name, doc);
    }
    this.ajv = new Ajv2020({ strict: false, allErrors: false, validateFormats: true });
    addFormats(this.ajv);
    for (const doc of this.documents.values()) this.ajv.addSchema(doc);
    this.cache = new Map();
  }

  /** The absolute reference of a document, with an optional fragment. */
  static ref(relative) {
    return CONTRACT_BASE + relative;
  }

  /** Whether a document (by file name, fragment ignored) is present. */
  has(relative) {
    return this.documents.has(relative.split('#')[0]);
  }

  /** A compiled validator for a document reference such as "tool-inputs.json#/$defs/refund". */
  validator(relative) {
    let v = this.cache.get(relative);
    if (!v) {
      if (!this.has(relative)) throw new Error(`contract document ${relative.split('#')[0]} is missing`);
      v = this.ajv.compile({ $ref: CONTRACT_BASE + relative });
      this.cache.set(relative, v);
    }
    return v;
  }

  /** Validates a value; returns null or a short description of the first problem. */
  problem(relative, value) {
    const v = this.validator(relative);
    if (v(value)) return null;
    const e = v.errors?.[0];
    if (!e) return 'does not match the contract';
    const at = e.instancePath === '' ? 'the document' : e.instancePath;
    return `${at} ${e.message}`;
  }
}
