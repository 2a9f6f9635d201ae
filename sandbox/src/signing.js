// Request authentication as the merchant sees it.
//
// Every request the platform sends is signed with HMAC-SHA256 keyed with the
// sandbox signing secret, over six parts:
//
//   timestamp "\n" method "\n" host "\n" path "\n" idempotency-key "\n" body
//
// Every text part is followed by a line feed, even when it is empty; the raw
// body bytes come last with nothing after them. The result travels in
// X-Halvane-Signature as "v1=" and 64 lower-case hex digits; the timestamp
// (Unix seconds) travels in X-Halvane-Timestamp. A merchant refuses a request
// whose signature does not verify, or whose timestamp is more than five
// minutes away from its own clock, with 401.

import { createHmac, timingSafeEqual } from 'node:crypto';

export const SIGNATURE_HEADER = 'x-halvane-signature';
export const TIMESTAMP_HEADER = 'x-halvane-timestamp';
export const IDEMPOTENCY_HEADER = 'idempotency-key';

/** Largest accepted distance between the signed timestamp and now, in seconds. */
export const MAX_SKEW_SECONDS = 300;

/** Sandbox signing secrets carry this prefix; production secrets never do. */
export const SANDBOX_SECRET_PREFIX = 'hvsbx_';

/**
 * The signature header value for one request.
 * @param {string} secret signing secret
 * @param {string} timestamp Unix seconds, decimal
 * @param {string} method "GET" or "POST" (as sent)
 * @param {string} host the signed host (see signedHost)
 * @param {string} path escaped request path, without query
 * @param {string} key Idempotency-Key header value, or ""
 * @param {Buffer|string} body body bytes exactly as sent, or ""
 */
export function sign(secret, timestamp, method, host, path, key, body) {
  const mac = createHmac('sha256', Buffer.from(secret, 'utf8'));
  mac.update(`${timestamp}\n${method}\n${host}\n${path}\n${key}\n`, 'utf8');
  mac.update(typeof body === 'string' ? Buffer.from(body, 'utf8') : body ?? Buffer.alloc(0));
  return 'v1=' + mac.digest('hex');
}

/**
 * The host text the platform signs and sends as Host: lower case, IPv6 in
 * brackets, and the port only when it is not the scheme's default.
 * @param {string} scheme "http" or "https"
 * @param {string} hostPort the Host header (host with optional port)
 */
export function signedHost(scheme, hostPort) {
  let host = hostPort;
  let port = '';
  const colon = hostPort.lastIndexOf(':');
  const close = hostPort.lastIndexOf(']');
  if (colon > close) {
    const candidate = hostPort.slice(colon + 1);
    const rest = hostPort.slice(0, colon);
    // A valid port: digits only, and the host part is not a bare IPv6 address.
    if (/^[0-9]+$/.test(candidate) && (rest.startsWith('[') || !rest.includes(':'))) {
      host = rest;
      port = candidate;
    }
  }
  if (host.startsWith('[')) host = host.slice(1);
  if (host.endsWith(']')) host = host.slice(0, -1);
  host = host.toLowerCase();
  if (host.includes(':')) host = `[${host}]`;
  const defaultPort = (scheme === 'https' && port === '443') || (scheme === 'http' && port === '80');
  if (port !== '' && !defaultPort) host += `:${port}`;
  return host;
}

/** The request path as signed: the raw request target up to the query. */
export function signedPath(rawUrl) {
  let target = rawUrl;
  // An absolute-form target ("http://host/path") signs only its path.
  const abs = /^[a-zA-Z][a-zA-Z0-9+.-]*:\/\/[^/?#]*/.exec(target);
  if (abs) target = target.slice(abs[0].length) || '/';
  const q = target.search(/[?#]/);
  return q === -1 ? target : target.slice(0, q);
}

/**
 * Verifies the signature of a request. Returns null when it verifies, or a
 * sentence saying why the request is refused.
 *
 * @param {object} r
 * @param {string} r.secret signing secret
 * @param {string|undefined} r.timestamp X-Halvane-Timestamp header
 * @param {string|undefined} r.signature X-Halvane-Signature header
 * @param {string} r.method, r.host, r.path, r.key
 * @param {Buffer} r.body
 * @param {number} r.nowSeconds the sandbox's clock, Unix seconds
 * @param {object} [r.skip] { signature: bool, timestamp: bool } (fault injection only)
 */
export function verifyRequest(r) {
  const skip = r.skip ?? {};
  if (typeof r.timestamp !== 'string' || !/^(0|[1-9][0-9]{0,15})$/.test(r.timestamp)) {
    return 'X-Halvane-Timestamp is missing or not Unix seconds';
  }
  if (typeof r.signature !== 'string' || !/^v1=[0-9a-f]{64}$/.test(r.signature)) {
    return 'X-Halvane-Signature is missing or not v1= followed by 64 lower-case hex digits';
  }
  if (!skip.timestamp && Math.abs(r.nowSeconds - Number(r.timestamp)) > MAX_SKEW_SECONDS) {
    return 'X-Halvane-Timestamp is more than five minutes away from the sandbox clock';
  }
  if (!skip.signature) {
    const want = sign(r.secret, r.timestamp, r.method, r.host, r.path, r.key, r.body);
    if (!timingSafeEqual(Buffer.from(want), Buffer.from(r.signature))) {
      return 'X-Halvane-Signature does not verify with the sandbox signing secret';
    }
  }
  return null;
}
