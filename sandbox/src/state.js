// The merchant's state for one run and the ten operations over it.
//
// The operations are binding-neutral: each takes the request as plain values
// (references, the wire idempotency key, the parsed body) and returns an
// answer, an HTTP status and a JSON body. The REST binding (rest.js) and the
// MCP binding (mcp.js) check the request against the contract documents
// first, then call `perform`; they only differ in how they carry the answer.
//
// The contract terms met here:
//   term 1  a key never executes twice: a replay answers the first result, a
//           key reused with other parameters is refused with 409
//           idempotency_conflict and executes nothing; a refusal is final for
//           its key.
//   term 2  one effect per call: a refund never cancels, a cancellation never
//           refunds.
//   term 3  no refund beyond the remainder: 422 amount_exceeds_refundable.
//           A charge lists at most 100 refunds; a refund that would not fit
//           in the list is refused with 422 not_refundable.
//   term 5  dry runs validate fully and change nothing; they store no key.
//   get_operation answers "unknown" only for a key never received, and a
//   settled outcome never changes (except the reversal of a refund).

import { randomBytes } from 'node:crypto';
import {
  CAPABILITIES, WIRE_KEY, answer, codeOfStatus, defaultCapabilities, errorAnswer, operationByName, retryableCode,
} from './contract.js';
import { Faults } from './faults.js';
import { FIXTURE_CURRENCY, buildFixture } from './fixture.js';

const DAY = 24 * 3600 * 1000;

/** The most refunds a charge lists: the `refunds` of a transaction hold at most 100. */
const MAX_REFUNDS_PER_CHARGE = 100;

// The date-time forms the request documents accept: a date; T, t or a white
// space; the time with an optional fraction; and Z, z or an offset of hours
// with optional minutes (+01, +0100, +01:00). The instant is plain arithmetic
// over the fields, so a leap second (23:59:60Z) reads as the next second.
const INSTANT = /^(\d{4})-(\d{2})-(\d{2})[Tt\s](\d{2}):(\d{2}):(\d{2})(?:\.(\d+))?(?:[Zz]|([+-])(\d{2})(?::?(\d{2}))?)$/;

/**
 * A date-time as a BigInt count of microseconds since the epoch, a fraction
 * finer than a microsecond rounded up; null when the text is not one.
 */
export function instantMicros(text) {
  const m = INSTANT.exec(text);
  if (!m) return null;
  const day = new Date(0);
  day.setUTCFullYear(+m[1], +m[2] - 1, +m[3]); // also years 0 to 99, which Date.UTC moves to the 1900s
  const offset = m[8] ? (m[8] === '-' ? -1 : 1) * (+m[9] * 60 + +(m[10] ?? 0)) * 60 : 0;
  const seconds = (+m[4] * 60 + +m[5]) * 60 + +m[6] - offset;
  const fraction = m[7] ?? '';
  let micros = BigInt(day.getTime()) * 1000n + BigInt(seconds) * 1_000_000n
    + BigInt(fraction.padEnd(6, '0').slice(0, 6));
  if (/[1-9]/.test(fraction.slice(6))) micros += 1n;
  return micros;
}

const sum = (list) => list.reduce((a, b) => a + b, 0);
const ok = (body) => answer(200, body);

/**
 * One merchant: the fixture, the refunds and cancellations made so far, and
 * the outcome of every idempotency key received.
 */
export class Merchant {
  /**
   * @param {object} o
   * @param {string} o.tenant tenant id: every wire key starts with it and a colon
   * @param {string} [o.contractVersion] "1.0", "1.1" or "1.2"
   * @param {string[]} [o.capabilities] declared capabilities (default: those of the revision)
   * @param {string[]} [o.currencies] declared currencies, the fixture's among them
   * @param {number} [o.pendingReads] >0: mutations answer "pending" and stay
   *        pending for that many get_operation reads of their key
   * @param {Faults} [o.faults]
   * @param {() => number} [o.now] clock, epoch milliseconds
   */
  constructor({
    tenant, contractVersion = '1.2', capabilities = defaultCapabilities(contractVersion),
    currencies = [FIXTURE_CURRENCY, 'EUR'], pendingReads = 0,
    faults = new Faults(), now = () => Date.now(),
  }) {
    if (!/^1\.(0|[1-9][0-9]{0,3})$/.test(contractVersion)) {
      throw new Error('the contract version must be a 1.x revision such as 1.2');
    }
    this.minor = Number(contractVersion.split('.')[1]);
    for (const c of capabilities) {
      if (!CAPABILITIES.includes(c)) throw new Error(`unknown capability ${JSON.stringify(c)}`);
    }
    if (capabilities.includes('payment_attempts') && this.minor < 1) {
      throw new Error('payment_attempts needs contract version 1.1 or later');
    }
    if (capabilities.includes('cancel_at_period_end') && !capabilities.includes('cancel_subscription')) {
      throw new Error('cancel_at_period_end needs cancel_subscription');
    }
    if (currencies.length < 1 || currencies.length > 200 || new Set(currencies).size !== currencies.length
        || !currencies.every((c) => /^[A-Z]{3}$/.test(c))) {
      throw new Error('the currencies must be 1 to 200 distinct ISO 4217 codes such as USD');
    }
    if (!currencies.includes(FIXTURE_CURRENCY)) {
      throw new Error(`the currencies must include ${FIXTURE_CURRENCY}, the currency the fixture charges in`);
    }
    this.tenant = tenant;
    this.contractVersion = contractVersion;
    this.capabilities = new Set(capabilities);
    this.currencies = currencies;
    this.pendingReads = pendingReads;
    this.faults = faults;
    this.now = now;

    const f = buildFixture(now(), tenant);
    this.customers = new Map(f.customers.map((c) => [c.customer_ref, c]));
    this.transactions = new Map(f.transactions.map((t) => [t.transaction_ref, t]));
    this.subscriptions = new Map(f.subscriptions.map((s) => [s.subscription_ref, s]));
    this.paymentAttempts = f.paymentAttempts;
    /** wire key -> outcome record */
    this.operations = new Map(f.operations.map((o) => [o.key, o]));
    /** cursor -> { since, after: [micros, attempt_ref] } */
    this.cursors = new Map();
    this.refundSeq = 0;
    /** Optional (op, answer) => void, told of every answer (the tests check each one). */
    this.observe = undefined;
  }

  declares(capability) {
    return this.capabilities.has(capability);
  }

  nowText() {
    return new Date(this.now()).toISOString();
  }

  // ---------------------------------------------------------------- dispatch

  /**
   * Answers one operation (synchronously), with the faults that change what
   * an answer says. `input` holds the references named by the operation, the
   * wire `key` (undefined when the request carried none) and the parsed `body`.
   */
  handle(op, input) {
    const row = operationByName.get(op);
    if (!row) return errorAnswer('not_found', `no operation ${op}`);
    if (row.capability && !this.declares(row.capability)) {
      return errorAnswer('not_found', `${op} is not offered: describe does not declare ${row.capability}`);
    }
    const f = this.faults;
    let a;
    if (f.on('status', op) && (f.status < 200 || f.status > 299)) {
      a = answer(f.status, f.status >= 300 && f.status < 400 ? null : {
        error: { code: codeOfStatus(f.status), message: `the sandbox answers ${f.status} to ${op} (fault switch)`,
          retryable: retryableCode(codeOfStatus(f.status)) },
      });
    } else {
      a = this[OP_METHODS[op]](input);
      if (f.on('status', op)) a = answer(f.status, a.body);
    }
    if (f.on('break-document', op) && a.status >= 200 && a.status < 300 && a.body && typeof a.body === 'object') {
      const [first] = Object.keys(a.body);
      const broken = { ...a.body };
      delete broken[first];
      a = answer(a.status, broken);
    }
    return a;
  }

  /**
   * Answers one operation, holding the answer back when the slow fault is on.
   * @param {(ms: number) => Promise<void>} sleep an abortable sleep
   */
  async perform(op, input, sleep) {
    const a = this.handle(op, input);
    this.observe?.(op, a);
    if (this.faults.on('slow', op)) await sleep(this.faults.delayMs);
    return a;
  }

  // ---------------------------------------------------------------- reads

  describe() {
    const caps = {
      partial_refunds: this.declares('partial_refunds'),
      cancel_subscription: this.declares('cancel_subscription'),
      cancel_at_period_end: this.declares('cancel_at_period_end'),
      outcome_callbacks: this.declares('outcome_callbacks'),
    };
    // payment_attempts exists from revision 1.1 on.
    if (this.minor >= 1) caps.payment_attempts = this.declares('payment_attempts');
    return ok({
      contract_version: this.contractVersion,
      capabilities: caps,
      currencies: [...this.currencies],
      refunds_to_original_payment_method: true,
    });
  }

  findCustomers({ body }) {
    const matches = (c) => {
      const txns = this.transactionsOf(c.customer_ref);
      if (body.email !== undefined && !c.emails.some((e) => e.toLowerCase() === body.email.toLowerCase())) return false;
      if (body.phone !== undefined && !c.phones.includes(body.phone)) return false;
      if (body.customer_ref !== undefined && c.customer_ref !== body.customer_ref) return false;
      if (body.transaction_ref !== undefined && !txns.some((t) => t.transaction_ref === body.transaction_ref)) return false;
      if (body.order_ref !== undefined && !txns.some((t) => t.order_ref === body.order_ref)) return false;
      if (body.card_last4 !== undefined && !txns.some((t) => t.card_last4 === body.card_last4)) return false;
      return true;
    };
    const candidates = [...this.customers.values()].filter(matches).slice(0, 10)
      .map((c) => ({ customer_ref: c.customer_ref }));
    return ok({ candidates });
  }

  getCustomer({ customer_ref }) {
    const c = this.customers.get(customer_ref);
    if (!c) return errorAnswer('not_found', `no customer ${customer_ref}`);
    return ok(this.customerDocument(c));
  }

  listTransactions({ customer_ref }) {
    if (!this.customers.has(customer_ref)) return errorAnswer('not_found', `no customer ${customer_ref}`);
    const newestFirst = (a, b) => Date.parse(b.created_at) - Date.parse(a.created_at);
    const transactions = this.transactionsOf(customer_ref).sort(newestFirst).slice(0, 50)
      .map((t) => this.transactionDocument(t));
    const subscriptions = [...this.subscriptions.values()].filter((s) => s.customer_ref === customer_ref)
      .sort(newestFirst).slice(0, 50).map((s) => this.subscriptionDocument(s));
    return ok({ transactions, subscriptions });
  }

  getTransaction({ transaction_ref }) {
    const t = this.transactions.get(transaction_ref);
    if (!t) return errorAnswer('not_found', `no transaction ${transaction_ref}`);
    return ok(this.transactionDocument(t));
  }

  getSubscription({ subscription_ref }) {
    const s = this.subscriptions.get(subscription_ref);
    if (!s) return errorAnswer('not_found', `no subscription ${subscription_ref}`);
    return ok(this.subscriptionDocument(s));
  }

  // ---------------------------------------------------------------- documents

  transactionsOf(customerRef) {
    return [...this.transactions.values()].filter((t) => t.customer_ref === customerRef);
  }

  reportedRefund(r) {
    return { at: r.at, amount: { ...r.amount }, idempotency_key: r.idempotency_key, reversed_at: r.reversed_at };
  }

  customerDocument(c) {
    const since = this.now() - 365 * DAY;
    const priorRefunds = this.transactionsOf(c.customer_ref).flatMap((t) => t.refunds)
      .filter((r) => Date.parse(r.at) >= since)
      .sort((a, b) => Date.parse(b.at) - Date.parse(a.at))
      .slice(0, 50)
      .map((r) => this.reportedRefund(r));
    const doc = {
      customer_ref: c.customer_ref,
      emails: [...c.emails],
      phones: [...c.phones],
      account_status: c.account_status,
      account_created_at: c.account_created_at,
      prior_refunds: priorRefunds,
      prior_chargebacks: c.prior_chargebacks.map((x) => ({ ...x })),
    };
    if (c.attributes) doc.attributes = { ...c.attributes };
    return doc;
  }

  transactionDocument(t) {
    const doc = {
      transaction_ref: t.transaction_ref,
      customer_ref: t.customer_ref,
      order_ref: t.order_ref,
      subscription_ref: t.subscription_ref,
      state: t.state,
      amount: { ...t.amount },
      created_at: t.created_at,
      description: t.description,
      product_type: t.product_type,
      charge_type: t.charge_type,
      processor: t.processor,
      refund_route: t.refund_route,
      card_last4: t.card_last4,
      card_brand: t.card_brand,
      disputed: t.disputed,
      refunds: t.refunds.map((r) => this.reportedRefund(r)),
      settlement: t.settlement ? { amount: { ...t.settlement.amount } } : null,
    };
    if (t.attributes) doc.attributes = { ...t.attributes };
    return doc;
  }

  subscriptionDocument(s) {
    const doc = {
      subscription_ref: s.subscription_ref,
      customer_ref: s.customer_ref,
      phase: s.phase,
      cancel_at_period_end: s.cancel_at_period_end,
      current_period_end: s.current_period_end,
      trial_end: s.trial_end,
      billing_interval: { ...s.billing_interval },
      plan_ref: s.plan_ref,
      renewal_count: s.renewal_count,
      created_at: s.created_at,
      last_charge: s.last_charge ? { ...s.last_charge, amount: { ...s.last_charge.amount } } : null,
    };
    if (this.minor >= 2) {
      doc.canceled_at = s.canceled_at;
      doc.ended_at = s.ended_at;
      doc.price = s.price ? { ...s.price } : null;
      doc.plan_name = s.plan_name;
    }
    if (s.attributes) doc.attributes = { ...s.attributes };
    return doc;
  }

  // ---------------------------------------------------------------- keys

  /** Refuses a wire key that is malformed or not this tenant's. */
  keyProblem(key) {
    if (typeof key !== 'string' || !WIRE_KEY.test(key)) {
      return errorAnswer('invalid_request', 'the idempotency key must be 1 to 255 of A-Z a-z 0-9 : _ -');
    }
    const prefix = `${this.tenant}:`;
    if (!key.startsWith(prefix) || key.length === prefix.length) {
      return errorAnswer('invalid_request',
        `the idempotency key must be the tenant id ${this.tenant}, a colon and the action's key`);
    }
    return null;
  }

  /** Shared frame of both mutations: key presence, replay and conflict. */
  mutationFrame(key, dryRun, fingerprint) {
    if (dryRun && key !== undefined) {
      return { done: errorAnswer('invalid_request', 'a dry run carries no idempotency key') };
    }
    if (!dryRun && key === undefined) {
      return { done: errorAnswer('invalid_request', 'a mutation needs an idempotency key') };
    }
    if (dryRun) return {};
    const bad = this.keyProblem(key);
    if (bad) return { done: bad };
    const prior = this.operations.get(key);
    if (!prior) return {};
    if (prior.fingerprint !== fingerprint) return { conflict: prior };
    return { replay: prior };
  }

  /** The answer a replayed key gets: the refusal again, or the current result. */
  replayAnswer(op) {
    if (op.refusal) return errorAnswer(op.refusal.code, op.refusal.message);
    return ok(structuredClone(op.result));
  }

  conflictAnswer() {
    return errorAnswer('idempotency_conflict',
      'the idempotency key was used before with other parameters; nothing was executed');
  }

  /** Records a refusal under its key: final for that key. */
  refuse(key, operation, target, fingerprint, code, message) {
    this.operations.set(key, {
      key, operation, target_ref: target, fingerprint, status: 'failed', result: null,
      refusal: { code, message }, reversed_at: null, updated_at: this.nowText(), pendingReads: 0,
    });
    return errorAnswer(code, message);
  }

  // ---------------------------------------------------------------- refunds

  /** The refunds of this charge that are accepted and not settled yet. */
  pendingRefunds(t) {
    return [...this.operations.values()]
      .filter((o) => o.status === 'pending' && o.operation === 'refund' && o.target_ref === t.transaction_ref);
  }

  /** What can still be refunded: charged minus every listed refund and every pending one. */
  remainder(t) {
    const listed = sum(t.refunds.map((r) => r.amount.amount_minor));
    const pending = sum(this.pendingRefunds(t).map((o) => o.result.amount.amount_minor));
    return t.amount.amount_minor - listed - pending;
  }

  /** The entries one refund adds to its charge's list. */
  entriesPerRefund() {
    return this.faults.is('refund-applied-twice') ? 2 : 1;
  }

  /** How many more entries the charge's list takes, keeping room for every pending refund. */
  openSlots(t) {
    return MAX_REFUNDS_PER_CHARGE - t.refunds.length - this.pendingRefunds(t).length * this.entriesPerRefund();
  }

  /** Why this refund must be refused, or null. */
  refundRefusal(t, amount, dryRun) {
    if (amount.currency !== t.amount.currency) {
      return ['currency_mismatch', `the charge is in ${t.amount.currency}, the refund in ${amount.currency}`];
    }
    if (t.state !== 'succeeded' || t.refund_route !== 'provider' || t.disputed) {
      return ['not_refundable', 'the charge cannot be refunded in its current state'];
    }
    const left = this.remainder(t);
    if (left <= 0) return ['already_refunded', 'the charge is already fully refunded'];
    const exceeds = !Number.isSafeInteger(amount.amount_minor) || amount.amount_minor > left;
    if (exceeds && !(this.faults.is('over-refund-executes') && !dryRun)) {
      return ['amount_exceeds_refundable', `the amount is above the ${left} minor units left to refund`];
    }
    if (this.openSlots(t) < this.entriesPerRefund()) {
      return ['not_refundable',
        `the charge already has the ${MAX_REFUNDS_PER_CHARGE} refunds it can list, pending ones included`];
    }
    return null;
  }

  /** Lists a refund on its charge (the effect of a refund). */
  applyRefund(t, amount, key, refundRef = this.nextRefundRef()) {
    const entry = (ref) => ({
      refund_ref: ref,
      at: this.nowText(),
      amount: { ...amount },
      idempotency_key: this.faults.is('refund-without-key') ? null : key ?? null,
      reversed_at: null,
    });
    const first = entry(refundRef);
    t.refunds.push(first);
    if (this.faults.is('refund-applied-twice')) t.refunds.push(entry(this.nextRefundRef()));
    return first;
  }

  nextRefundRef() {
    this.refundSeq += 1;
    return `re_sbx_${String(this.refundSeq).padStart(4, '0')}`;
  }

  refund({ key, body }) {
    const { transaction_ref: ref, amount, dry_run: dryRun } = body;
    const fingerprint = JSON.stringify(['refund', ref, amount.amount_minor, amount.currency, body.reason]);
    const frame = this.mutationFrame(key, dryRun, fingerprint);
    if (frame.done) return frame.done;
    if (frame.replay) {
      const op = frame.replay;
      const t = this.transactions.get(op.target_ref);
      if (op.operation === 'refund' && this.faults.is('replay-refunds-again') && op.status === 'succeeded'
          && this.openSlots(t) > 0) {
        this.applyRefund(t, op.result.amount, key);
      }
      return this.replayAnswer(op);
    }
    if (frame.conflict) {
      const t = this.transactions.get(ref);
      if (this.faults.is('conflict-executes') && t && this.openSlots(t) > 0) this.applyRefund(t, amount, key);
      return this.conflictAnswer();
    }

    const t = this.transactions.get(ref);
    if (!t) return errorAnswer('not_found', `no transaction ${ref}`);
    const refusal = this.refundRefusal(t, amount, dryRun);
    if (refusal) {
      return dryRun ? errorAnswer(...refusal) : this.refuse(key, 'refund', ref, fingerprint, ...refusal);
    }
    if (!this.declares('partial_refunds') && amount.amount_minor !== this.remainder(t)) {
      return errorAnswer('invalid_request',
        'describe does not declare partial_refunds: a refund is always the whole remainder');
    }

    if (dryRun) {
      if (this.faults.is('dry-run-changes-state')) this.applyRefund(t, amount, null);
      return ok({ idempotency_key: null, status: 'would_succeed', transaction_ref: ref, amount: { ...amount },
        refund_ref: null });
    }

    const op = {
      key, operation: 'refund', target_ref: ref, fingerprint, status: 'pending', refusal: null, reversed_at: null,
      updated_at: this.nowText(), pendingReads: this.pendingReads,
      result: { idempotency_key: key, status: 'pending', transaction_ref: ref, amount: { ...amount },
        refund_ref: this.nextRefundRef() },
      settle: () => {
        const listed = this.applyRefund(t, amount, key, op.result.refund_ref);
        op.result.status = 'succeeded';
        op.result.processed_at = listed.at;
      },
    };
    this.operations.set(key, op);
    if (this.pendingReads === 0) this.settle(op);
    return ok(structuredClone(op.result));
  }

  settle(op) {
    op.settle();
    op.status = 'succeeded';
    op.updated_at = this.nowText();
  }

  // ---------------------------------------------------------------- cancellations

  cancelSubscription({ key, subscription_ref: ref, body }) {
    const { at_period_end: atPeriodEnd, dry_run: dryRun } = body;
    const fingerprint = JSON.stringify(['cancel_subscription', ref, atPeriodEnd, body.reason]);
    const frame = this.mutationFrame(key, dryRun, fingerprint);
    if (frame.done) return frame.done;
    if (frame.replay) return this.replayAnswer(frame.replay);
    if (frame.conflict) return this.conflictAnswer();

    const s = this.subscriptions.get(ref);
    if (!s) return errorAnswer('not_found', `no subscription ${ref}`);
    if (atPeriodEnd && !this.declares('cancel_at_period_end')) {
      return errorAnswer('invalid_request', 'describe does not declare cancel_at_period_end');
    }
    let refusal = null;
    if (s.phase === 'canceled' || s.phase === 'expired' || s.cancel_at_period_end) {
      refusal = ['already_canceled', 'the subscription is already cancelled or set to end at period end'];
    } else if (this.pendingCancellation(ref)) {
      // A pending cancellation counts as made, as a pending refund counts
      // against the remainder: a second one would settle over the first.
      refusal = ['already_canceled', 'the subscription already has a cancellation that is pending'];
    }
    if (refusal) {
      return dryRun ? errorAnswer(...refusal) : this.refuse(key, 'cancel_subscription', ref, fingerprint, ...refusal);
    }

    const apply = () => {
      const at = this.nowText();
      if (this.faults.is('cancel-not-applied')) return atPeriodEnd ? s.current_period_end : at;
      s.canceled_at = at;
      if (atPeriodEnd) {
        s.cancel_at_period_end = true;
        return s.current_period_end;
      }
      s.phase = 'canceled';
      s.ended_at = at;
      return at;
    };

    if (dryRun) {
      if (this.faults.is('dry-run-changes-state')) apply();
      return ok({ idempotency_key: null, status: 'would_succeed', subscription_ref: ref, at_period_end: atPeriodEnd,
        effective_at: null });
    }

    const op = {
      key, operation: 'cancel_subscription', target_ref: ref, fingerprint, status: 'pending', refusal: null,
      reversed_at: null, updated_at: this.nowText(), pendingReads: this.pendingReads,
      result: { idempotency_key: key, status: 'pending', subscription_ref: ref, at_period_end: atPeriodEnd,
        effective_at: null },
      settle: () => {
        op.result.effective_at = apply();
        op.result.status = 'succeeded';
      },
    };
    this.operations.set(key, op);
    if (this.pendingReads === 0) this.settle(op);
    return ok(structuredClone(op.result));
  }

  /** The cancellation of this subscription that is accepted and not settled yet, if any. */
  pendingCancellation(ref) {
    return [...this.operations.values()]
      .find((o) => o.status === 'pending' && o.operation === 'cancel_subscription' && o.target_ref === ref);
  }

  // ---------------------------------------------------------------- outcomes

  getOperation({ key }) {
    const bad = this.keyProblem(key);
    if (bad) return bad;
    const op = this.operations.get(key);
    if (op?.status === 'pending') {
      if (op.pendingReads > 0) op.pendingReads -= 1;
      else this.settle(op);
    }
    if (!op || this.faults.is('operation-forgets-key')) return ok({ idempotency_key: key, status: 'unknown' });
    const doc = { idempotency_key: key, status: op.status, operation: op.operation, target_ref: op.target_ref };
    if (op.refusal) doc.refusal = { ...op.refusal };
    else doc.result = structuredClone(op.result);
    if (op.reversed_at) doc.reversed_at = op.reversed_at;
    doc.updated_at = op.updated_at;
    return ok(doc);
  }

  // ---------------------------------------------------------------- payment attempts

  attemptDocument(a) {
    const doc = structuredClone(a);
    if (this.minor < 2) delete doc.subscription_ref;
    return doc;
  }

  listPaymentAttempts({ body }) {
    const since = instantMicros(body.updated_since);
    if (since === null) return errorAnswer('invalid_request', 'updated_since is not a date-time with an offset');
    const limit = body.limit ?? 100;
    const position = (a) => [instantMicros(a.updated_at), a.attempt_ref];
    const before = (x, y) => x[0] < y[0] || (x[0] === y[0] && x[1] < y[1]);
    const listed = this.paymentAttempts.filter((a) => instantMicros(a.updated_at) >= since)
      .sort((a, b) => (before(position(a), position(b)) ? -1 : before(position(b), position(a)) ? 1 : 0));
    let start = 0;
    if (body.cursor !== undefined) {
      const c = this.cursors.get(body.cursor);
      if (!c || c.since !== since) {
        return errorAnswer('invalid_request',
          'the cursor is unknown or belongs to another updated_since; start again without a cursor');
      }
      start = listed.findIndex((a) => before(c.after, position(a)));
      if (start === -1) start = listed.length;
    }
    const page = listed.slice(start, start + limit);
    const hasMore = start + limit < listed.length;
    let next = null;
    if (hasMore) {
      // Letters only, so a cursor never holds a run of digits.
      next = 'cur_' + [...randomBytes(20)].map((b) => String.fromCharCode(97 + (b % 26))).join('');
      this.cursors.set(next, { since, after: position(page[page.length - 1]) });
    }
    return ok({ attempts: page.map((a) => this.attemptDocument(a)), next_cursor: next, has_more: hasMore });
  }
}

const OP_METHODS = {
  describe: 'describe',
  find_customers: 'findCustomers',
  get_customer: 'getCustomer',
  list_transactions: 'listTransactions',
  get_transaction: 'getTransaction',
  get_subscription: 'getSubscription',
  refund: 'refund',
  cancel_subscription: 'cancelSubscription',
  get_operation: 'getOperation',
  list_payment_attempts: 'listPaymentAttempts',
};
