// Hostile answers: the REST answer of an operation as a hostile merchant sends it. The
// operation itself runs as usual and its own answer is the one sent, so that each of these
// faults breaks only the way the answer travels, never what it says:
//
//   trickle       the whole answer, status line and headers included, one byte a second
//   endless       status, headers and the first half of the body; the rest never comes
//   huge-answer   the body followed by white space up to 100 MiB, without a declared length
//   many-headers  the answer with 10,000 extra headers (about 200 KB of them)
//   gzip-bomb     "Content-Encoding: gzip": the body, then 125 gzip members of 8 MiB of white
//                 space each; under 1 MiB as sent (and so declared), 1000 MiB and more inflated
//   overflowing-length  the answer declaring "Content-Length: 99999999999999999999999", more
//                 than 63 bits hold, then its body, and the connection closed after it
//
// Every one of them stops writing as soon as the client goes away, and the timers and waits
// end when the sandbox stops (the signal).

import { STATUS_CODES } from 'node:http';
import { gzipSync } from 'node:zlib';

export const HOSTILE_ANSWERS = ['trickle', 'endless', 'huge-answer', 'many-headers', 'gzip-bomb',
  'overflowing-length'];

export const HUGE_ANSWER_BYTES = 100 * 1024 * 1024;
export const EXTRA_HEADERS = 10_000;
export const BOMB_MEMBERS = 125;
export const BOMB_MEMBER_BYTES = 8 * 1024 * 1024;
export const OVERFLOWING_LENGTH = '99999999999999999999999';

const MiB = Buffer.alloc(1024 * 1024, 0x20);

let bombMember = null;
/** One gzip member of 8 MiB of spaces (about 8 KB), made once. */
function whiteSpaceMember() {
  bombMember ??= gzipSync(Buffer.alloc(BOMB_MEMBER_BYTES, 0x20), { level: 9 });
  return bombMember;
}

/** The gzip body of the bomb: the answer's own body as the first member, then the white space. */
export function gzipBomb(body) {
  const member = whiteSpaceMember();
  return Buffer.concat([gzipSync(body), ...Array(BOMB_MEMBERS).fill(member)]);
}

/** The extra headers of many-headers: x-hostile-00001: 1 … x-hostile-10000: 1. */
function extraHeaders() {
  const h = {};
  for (let i = 1; i <= EXTRA_HEADERS; i++) h[`x-hostile-${String(i).padStart(5, '0')}`] = '1';
  return h;
}

/**
 * Sends an answer ({status, body}) in the hostile way named.
 * @param {import('node:http').IncomingMessage} req
 * @param {import('node:http').ServerResponse} res
 * @param {{status:number, body:any}} a the answer as the sandbox would send it
 * @param {string} name one of HOSTILE_ANSWERS
 * @param {AbortSignal} signal aborted when the sandbox stops
 */
export async function sendHostile(req, res, a, name, signal) {
  const text = Buffer.from(a.body === null || a.body === undefined ? '' : JSON.stringify(a.body));
  const type = { 'content-type': 'application/json' };
  switch (name) {
    case 'trickle':
      return trickle(req.socket, rawAnswer(a.status, { ...type, 'content-length': text.length }, text), signal);
    case 'endless':
      res.writeHead(a.status, type);
      res.write(text.subarray(0, Math.floor(text.length / 2)));
      // Never ended: the connection stays open until the client or the sandbox closes it.
      return closed(res, signal);
    case 'huge-answer':
      res.writeHead(a.status, type);
      res.write(text);
      return pad(res, HUGE_ANSWER_BYTES - text.length, signal);
    case 'many-headers':
      res.writeHead(a.status, { ...type, 'content-length': text.length, ...extraHeaders() });
      res.end(text);
      return;
    case 'gzip-bomb': {
      const gz = gzipBomb(text);
      res.writeHead(a.status, { ...type, 'content-encoding': 'gzip', 'content-length': gz.length });
      res.end(gz);
      return;
    }
    case 'overflowing-length':
      return sendRaw(req.socket, rawAnswer(a.status, { ...type, 'content-length': OVERFLOWING_LENGTH }, text));
    default:
      throw new Error(`no hostile answer ${name}`);
  }
}

/** Resolves once the answer's connection has closed or the sandbox stops. */
function closed(res, signal) {
  return new Promise((resolve) => {
    const done = () => {
      res.off('close', done);
      signal.removeEventListener('abort', done);
      resolve();
    };
    if (res.destroyed || signal.aborted) return resolve();
    res.once('close', done);
    signal.addEventListener('abort', done);
  });
}

/** The bytes of a whole HTTP/1.1 answer that closes its connection. */
function rawAnswer(status, headers, body) {
  const head = [`HTTP/1.1 ${status} ${STATUS_CODES[status] ?? 'Status'}`,
    ...Object.entries({ ...headers, connection: 'close' }).map(([k, v]) => `${k}: ${v}`)].join('\r\n');
  return Buffer.concat([Buffer.from(`${head}\r\n\r\n`), body]);
}

/** Writes bytes on the socket itself at once, then ends it. */
function sendRaw(socket, bytes) {
  return new Promise((resolve) => {
    if (socket.destroyed) return resolve();
    socket.end(bytes, resolve);
  });
}

/** Writes bytes on the socket itself, one a second (the first at once), then ends it. */
function trickle(socket, bytes, signal) {
  return new Promise((resolve) => {
    let i = 0;
    let timer = null;
    const stop = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      socket.off('close', stop);
      resolve();
    };
    const onAbort = () => {
      socket.destroy();
      stop();
    };
    const next = () => {
      if (socket.destroyed) return stop();
      if (i === bytes.length) {
        socket.end();
        return stop();
      }
      socket.write(bytes.subarray(i, i + 1));
      i += 1;
      timer = setTimeout(next, 1000);
    };
    signal.addEventListener('abort', onAbort);
    socket.on('close', stop);
    next();
  });
}

/** Writes n spaces after what was written, minding back pressure, then ends the answer. */
async function pad(res, n, signal) {
  let left = n;
  while (left > 0) {
    if (res.destroyed || signal.aborted) return;
    const chunk = left >= MiB.length ? MiB : MiB.subarray(0, left);
    left -= chunk.length;
    if (!res.write(chunk)) {
      const go = await new Promise((resolve) => {
        const done = (v) => () => {
          res.off('drain', onDrain);
          res.off('close', onClose);
          signal.removeEventListener('abort', onClose);
          resolve(v);
        };
        const onDrain = done(true);
        const onClose = done(false);
        res.once('drain', onDrain);
        res.once('close', onClose);
        signal.addEventListener('abort', onClose);
      });
      if (!go) return;
    }
  }
  res.end();
}
