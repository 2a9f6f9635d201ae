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
