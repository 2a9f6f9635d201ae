// The MCP tools as the SDK's high-level server declares them (--mcp-zod):
// McpServer.registerTool with a zod input shape per tool, written to match
// the contract's tool input documents (tool-inputs.json, customer-query.json,
// payment-attempt-query.json). The SDK publishes each shape as a JSON Schema
// it writes itself, draft-07 ("$schema": "http://json-schema.org/draft-07/schema#"),
// with every type spelled out instead of a reference to the contract. It
// checks the arguments against the shape before the tool runs (a refusal is
// a tool error with the SDK's text, and members the shape does not name are
// dropped), so the contract documents still judge what reaches the operation.
//
// A shape is a plain object of zod types, as the SDK's documentation writes
// them; the SDK publishes it as an object open to other members. The nested
// request objects are strict, as the contract's are. What zod cannot say
// (customer-query.json's "at least one member", the 13-digit rule of
// references and cursors) is left to the contract check behind it.
//
// Each tool declares its outputSchema as an open object: the SDK requires
// structuredContent on every result that is not an error, and the contract
// documents are what the answers are held to.

import { z } from 'zod';
import { z as z3 } from 'zod/v3';

// Fresh zod values for every use, so that the SDK writes each out in place.
const ref = () => z.string().regex(/^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/);
const wireKey = () => z.string().regex(/^[A-Za-z0-9:_-]{1,255}$/);
const reason = () => z.string().regex(/^[a-z0-9_]{1,64}$/);
const positiveMoney = () => z.strictObject({
  amount_minor: z.int().min(1),
  currency: z.string().regex(/^[A-Z]{3}$/),
});

/** The zod input shape of each operation's tool; the field named last is the one the fault drops. */
export const ZOD_SHAPES = {
  describe: () => ({}),
  find_customers: () => ({
    email: z.email().max(254).optional(),
    phone: z.string().regex(/^\+[1-9][0-9]{6,14}$/).optional(),
    customer_ref: ref().optional(),
    transaction_ref: ref().optional(),
    order_ref: ref().optional(),
    card_last4: z.string().regex(/^[0-9]{4}$/).optional(),
  }),
  get_customer: () => ({ customer_ref: ref() }),
  list_transactions: () => ({ customer_ref: ref() }),
  get_transaction: () => ({ transaction_ref: ref() }),
  get_subscription: () => ({ subscription_ref: ref() }),
  refund: () => ({
    request: z.strictObject({
      transaction_ref: ref(),
      amount: positiveMoney(),
      reason: reason(),
      dry_run: z.boolean(),
    }),
    idempotency_key: wireKey().optional(),
  }),
  cancel_subscription: () => ({
    subscription_ref: ref(),
    request: z.strictObject({
      at_period_end: z.boolean(),
      reason: reason(),
      dry_run: z.boolean(),
    }),
    idempotency_key: wireKey().optional(),
  }),
  get_operation: () => ({ idempotency_key: wireKey() }),
  list_payment_attempts: () => ({
    updated_since: z.iso.datetime({ offset: true }),
    limit: z.int().min(1).max(200).optional(),
    cursor: z.string().regex(/^[A-Za-z0-9._~:+/=-]{1,512}$/).optional(),
  }),
};

/**
 * The input schema an operation's tool registers: its shape, or with the
 * tool-zod-field-missing fault a strict object without the shape's last field.
 */
export function zodInput(op, faults) {
  const shape = ZOD_SHAPES[op]();
  if (!faults?.on('tool-zod-field-missing', op)) return shape;
  const names = Object.keys(shape);
  if (names.length > 0) delete shape[names[names.length - 1]];
  return z.strictObject(shape);
}

/** The output schema every tool registers: an object. */
export function zodOutput() {
  return z.looseObject({});
}

// ---- zod v3 (--mcp-zod-v3) ----------------------------------------------------------------
//
// The same shapes in zod v3, as a server still on it writes them: one value per kind of field,
// reused wherever the field recurs. The SDK converts v3 shapes with zod-to-json-schema, which
// writes the second use of a value as a JSON pointer to the first: hv_find_customers' transaction_ref
// and order_ref become {"$ref":"#/properties/customer_ref"}, hv_cancel_subscription's
// request.dry_run a reference to request.at_period_end.

const ref3 = z3.string().regex(/^[A-Za-z0-9][A-Za-z0-9._:-]{0,127}$/);
const wireKey3 = z3.string().regex(/^[A-Za-z0-9:_-]{1,255}$/);
const reason3 = z3.string().regex(/^[a-z0-9_]{1,64}$/);
const flag3 = z3.boolean();

/** The zod v3 input shape of each operation's tool, its values shared. */
export const ZOD3_SHAPES = {
  describe: () => ({}),
  find_customers: () => ({
    email: z3.string().email().max(254).optional(),
    phone: z3.string().regex(/^\+[1-9][0-9]{6,14}$/).optional(),
    customer_ref: ref3.optional(),
    transaction_ref: ref3.optional(),
    order_ref: ref3.optional(),
    card_last4: z3.string().regex(/^[0-9]{4}$/).optional(),
  }),
  get_customer: () => ({ customer_ref: ref3 }),
  list_transactions: () => ({ customer_ref: ref3 }),
  get_transaction: () => ({ transaction_ref: ref3 }),
  get_subscription: () => ({ subscription_ref: ref3 }),
  refund: () => ({
    request: z3.object({
      transaction_ref: ref3,
      amount: z3.object({
        amount_minor: z3.number().int().min(1),
        currency: z3.string().regex(/^[A-Z]{3}$/),
      }).strict(),
      reason: reason3,
      dry_run: flag3,
    }).strict(),
    idempotency_key: wireKey3.optional(),
  }),
  cancel_subscription: () => ({
    subscription_ref: ref3,
    request: z3.object({
      at_period_end: flag3,
      reason: reason3,
      dry_run: flag3,
    }).strict(),
    idempotency_key: wireKey3.optional(),
  }),
  get_operation: () => ({ idempotency_key: wireKey3 }),
  list_payment_attempts: () => ({
    updated_since: z3.string().datetime({ offset: true }),
    limit: z3.number().int().min(1).max(200).optional(),
    cursor: z3.string().regex(/^[A-Za-z0-9._~:+/=-]{1,512}$/).optional(),
  }),
};

/** The zod v3 input shape an operation's tool registers. */
export function zod3Input(op) {
  return ZOD3_SHAPES[op]();
}

/** The zod v3 output schema every tool registers: an object. */
export function zod3Output() {
  return z3.object({}).passthrough();
}
