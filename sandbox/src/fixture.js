// The sandbox fixture: one customer with two charges (one refundable, one
// whose earlier refund through the contract was reversed), one active monthly
// subscription, and a few payment attempts of the last day. Every time is
// relative to the moment the sandbox starts, so the fixture is always fresh.

const DAY = 24 * 3600 * 1000;
const HOUR = 3600 * 1000;

/** The tenant whose wire keys the sandbox accepts unless --tenant says otherwise. */
export const DEFAULT_TENANT = '0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b';

/** The currency the fixture's charges and attempts are in; describe must declare it. */
export const FIXTURE_CURRENCY = 'USD';

export const FIXTURE_REFS = {
  customer: 'cus_sbx_ada',
  transaction: 'txn_sbx_charge_02',
  subscription: 'sub_sbx_monthly',
  olderTransaction: 'txn_sbx_charge_01',
};

/** The caller key (after the tenant prefix) of the refund that was reversed. */
export const REVERSED_REFUND_KEY = 'sandbox:reversed-refund';

const iso = (ms) => new Date(ms).toISOString();

/**
 * Builds a fresh fixture.
 * @param {number} now start time, epoch milliseconds
 * @param {string} tenant the tenant id whose wire keys the sandbox accepts
 */
export function buildFixture(now, tenant) {
  const usd = (minor) => ({ amount_minor: minor, currency: FIXTURE_CURRENCY });
  const reversedKey = `${tenant}:${REVERSED_REFUND_KEY}`;

  const customers = [
    {
      customer_ref: FIXTURE_REFS.customer,
      emails: ['ada@example.com'],
      phones: ['+14155550123'],
      account_status: 'active',
      account_created_at: iso(now - 400 * DAY),
      prior_chargebacks: [],
      attributes: { segment: 'sandbox', loyalty_tier: 'gold' },
    },
  ];

  const transactions = [
    {
      transaction_ref: FIXTURE_REFS.olderTransaction,
      customer_ref: FIXTURE_REFS.customer,
      order_ref: 'ord_sbx_1001',
      subscription_ref: FIXTURE_REFS.subscription,
      state: 'succeeded',
      amount: usd(4999),
      created_at: iso(now - 33 * DAY),
      description: 'Pro plan, first month',
      product_type: 'subscription',
      charge_type: 'initial',
      processor: 'sandbox_psp',
      refund_route: 'provider',
      card_last4: '4242',
      card_brand: 'visa',
      disputed: false,
      refunds: [
        // A refund made through the contract and later reversed by the processor.
        { refund_ref: 're_sbx_0000', at: iso(now - 30 * DAY), amount: usd(1000), idempotency_key: reversedKey,
          reversed_at: iso(now - 29 * DAY) },
      ],
      settlement: null,
      attributes: { plan: 'pro' },
    },
    {
      transaction_ref: FIXTURE_REFS.transaction,
      customer_ref: FIXTURE_REFS.customer,
      order_ref: 'ord_sbx_1002',
      subscription_ref: FIXTURE_REFS.subscription,
      state: 'succeeded',
      amount: usd(4999),
      created_at: iso(now - 3 * DAY),
      description: 'Pro plan, monthly renewal',
      product_type: 'subscription',
      charge_type: 'renewal',
      processor: 'sandbox_psp',
      refund_route: 'provider',
      card_last4: '4242',
      card_brand: 'visa',
      disputed: false,
      refunds: [],
      settlement: { amount: { amount_minor: 4612, currency: 'EUR' } },
      attributes: { plan: 'pro' },
    },
  ];

  const subscriptions = [
    {
      subscription_ref: FIXTURE_REFS.subscription,
      customer_ref: FIXTURE_REFS.customer,
      phase: 'active',
      cancel_at_period_end: false,
      current_period_end: iso(now + 27 * DAY),
      trial_end: null,
      billing_interval: { unit: 'month', count: 1 },
      plan_ref: 'plan_sbx_pro',
      renewal_count: 1,
      created_at: iso(now - 33 * DAY),
      last_charge: { transaction_ref: FIXTURE_REFS.transaction, at: iso(now - 3 * DAY), amount: usd(4999) },
      // Revision 1.2 fields.
      canceled_at: null,
      ended_at: null,
      price: usd(4999),
      plan_name: 'Pro (monthly)',
      attributes: { seats: 1 },
    },
  ];

  const card = (extra) => ({
    brand: 'visa', network: 'visa', funding: 'credit', country: 'US', bin: '42424242', pan_length: 16,
    last4: '4242', issuer: 'Sandbox Bank', wallet: null, three_ds_result: null, ...extra,
  });
  const attempt = (ref, hoursAgo, fields) => ({
    attempt_ref: ref,
    payment_ref: 'pay_sbx_renewal_02',
    subscription_ref: FIXTURE_REFS.subscription,
    status: 'succeeded',
    amount: usd(4999),
    attempted_at: iso(now - hoursAgo * HOUR),
    updated_at: iso(now - hoursAgo * HOUR + 2000),
    card: card({}),
    decline_code: null,
    network_decline_code: null,
    advice_code: null,
    failure_category: null,
    risk: { level: 'normal', score: 12 },
    payment_method_type: 'card',
    billing_country: 'US',
    ip_country: 'US',
    recurring: true,
    ...fields,
  });
  const paymentAttempts = [
    attempt('att_sbx_0001', 20, {
      status: 'failed', decline_code: 'insufficient_funds', network_decline_code: '51', advice_code: '02',
      failure_category: 'insufficient_funds', risk: { level: 'normal', score: 20 },
    }),
    attempt('att_sbx_0002', 14, {
      status: 'failed', decline_code: 'do_not_honor', network_decline_code: '05',
      card: card({ wallet: 'apple_pay', three_ds_result: 'authenticated' }),
    }),
    attempt('att_sbx_0003', 8, { card: card({ three_ds_result: 'authenticated' }) }),
    attempt('att_sbx_0004', 2, {
      payment_ref: 'pay_sbx_topup_01', subscription_ref: null, status: 'pending', amount: usd(1500), card: null,
      risk: null, payment_method_type: 'sepa_debit', billing_country: 'DE', ip_country: 'DE', recurring: false,
    }),
  ];

  // The operation behind the reversed refund: failed by a reversal.
  const operations = [
    {
      key: reversedKey,
      operation: 'refund',
      target_ref: FIXTURE_REFS.olderTransaction,
      fingerprint: null, // seeded: no request to compare a replay with
      status: 'failed',
      result: {
        idempotency_key: reversedKey, status: 'succeeded', transaction_ref: FIXTURE_REFS.olderTransaction,
        amount: usd(1000), refund_ref: 're_sbx_0000', processed_at: iso(now - 30 * DAY),
      },
      refusal: null,
      reversed_at: iso(now - 29 * DAY),
      updated_at: iso(now - 29 * DAY),
      pendingReads: 0,
    },
  ];

  return { customers, transactions, subscriptions, paymentAttempts, operations };
}
