// The REST binding: the ten operations at their paths below the base path.
//
//   GET  /v1/describe                              describe
//   POST /v1/customers/search                      find_customers
//   GET  /v1/customers/{customer_ref}              get_customer
//   GET  /v1/customers/{customer_ref}/transactions list_transactions
//   GET  /v1/transactions/{transaction_ref}        get_transaction
//   GET  /v1/subscriptions/{subscription_ref}      get_subscription
//   POST /v1/refunds                               refund (Idempotency-Key header)
//   POST /v1/subscriptions/{ref}/cancel            cancel_subscription (Idempotency-Key header)
//   GET  /v1/operations/{idempotency_key}          get_operation
//   POST /v1/payment-attempts/list                 list_payment_attempts
//
// A request body must satisfy its contract document (closed objects, formats
// asserted); a request that does not is answered 400 invalid_request. The
// signature, bearer token and client certificate were checked before a
// request gets here (server.js).

import { OPERATIONS, errorAnswer, validReference } from './contract.js';

/** Compiles the route table under a base path ("" or "/something"). */
export function restRoutes(basePath) {
  return OPERATIONS.map((row) => {
    const names = [];
    const pattern = row.path.replace(/:([a-z_]+)/g, (_, name) => {
      names.push(name);
      return '([^/]+)';
    });
    return { row, names, re: new RegExp(`^${escapeRegExp(basePath)}${pattern}$`) };
  });
}

function escapeRegExp(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * Answers one REST request.
 * @param {object} ctx { merchant, contract, routes, sleep }
 * @param {object} req { method, path, headers, body (Buffer) }
 * @returns {Promise<{status:number, body:any, op?:string}>}
 */
export async function handleRest(ctx, req) {
  const { merchant, contract, routes, sleep } = ctx;
  const matched = routes.map((r) => ({ r, m: r.re.exec(req.path) })).filter((x) => x.m);
  const route = matched.find((x) => x.r.row.method === req.method);
  if (!route) {
    if (matched.length > 0) {
      return errorAnswer('invalid_request', `${req.method} is not the method of ${matched[0].r.row.op}`);
    }
    return errorAnswer('not_found', `no operation at ${req.method} ${req.path}`);
  }
  const { row } = route.r;
  const input = {};
  for (const [i, name] of route.r.names.entries()) {
    // References need no escaping, but a client may still escape a colon.
    let value;
    try {
      value = decodeURIComponent(route.m[i + 1]);
    } catch {
      return { ...errorAnswer('invalid_request', `${name} is not validly percent-encoded`), op: row.op };
    }
    // The key of get_operation is checked by the operation itself.
    if (name !== 'idempotency_key' && !validReference(value)) {
      return { ...errorAnswer('invalid_request', `${name} is not a merchant reference`), op: row.op };
    }
    input[name === 'idempotency_key' ? 'key' : name] = value;
  }
  if (row.body) {
    let body;
    try {
      body = JSON.parse(req.body.toString('utf8'));
    } catch {
      return { ...errorAnswer('invalid_request', 'the request body is not JSON'), op: row.op };
    }
    const problem = contract.problem(row.body, body);
    if (problem) {
      return { ...errorAnswer('invalid_request', `the request does not fit ${row.body}: ${problem}`), op: row.op };
    }
    input.body = body;
  }
  if (row.op === 'refund' || row.op === 'cancel_subscription') {
    const key = req.headers['idempotency-key'];
    input.key = key === undefined ? undefined : String(key);
  }
  const a = await merchant.perform(row.op, input, sleep);
  return { ...a, op: row.op };
}
