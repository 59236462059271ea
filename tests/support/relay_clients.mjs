// A visitor's side of the public channel, written from the protocol alone
// with WebCrypto and the ws package: independent of the relay's own code.
import WebSocket from 'ws';

export { Relay } from './relay_harness.mjs';

const subtle = globalThis.crypto.subtle;
const encoder = new TextEncoder();

export const b64 = (bytes) => Buffer.from(bytes).toString('base64');
export const fromB64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
export const hex = (bytes) => Buffer.from(bytes).toString('hex');

function idBytes(sessionId) {
  return new Uint8Array(Buffer.from(sessionId.replaceAll('-', ''), 'hex'));
}

// The direction byte: 0 for a visitor message, 1 for a reply (isResponse
// false or true), or the byte itself for the other sealed texts (2: a piece
// of a streamed reply, 3: a reply's quick replies).
export const kStreamPiece = 2;
export const kQuickReplies = 3;

export async function deriveNonce(rawKey, sessionId, salt, seqNum, isResponse) {
  const label = encoder.encode('quorvel/v1:gcm-nonce');
  const seq = new Uint8Array(8);
  new DataView(seq.buffer).setBigUint64(0, BigInt(seqNum));
  const direction = typeof isResponse === 'number' ? isResponse : isResponse ? 1 : 0;
  const data = new Uint8Array([...label, ...idBytes(sessionId), ...salt, ...seq, direction]);
  const hmacKey = await subtle.importKey('raw', rawKey, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  return new Uint8Array(await subtle.sign('HMAC', hmacKey, data)).slice(0, 12);
}

// Collects every frame, so tests can wait for the n-th one or see that none came.
export class FrameLog {
  constructor(socket) {
    this.frames = [];
    this.waiters = [];
    socket.on('message', (data) => {
      this.frames.push(data.toString('utf8'));
      this.waiters = this.waiters.filter((w) => !w());
    });
  }

  next(count = 1, timeoutMs = 5000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        if (this.frames.length < count) return false;
        clearTimeout(timer);
        resolve(this.frames.splice(0, count));
        return true;
      };
      // A wait that timed out takes no frame that comes later.
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== check);
        reject(new Error(`expected ${count} frames, got ${this.frames.length}: ${this.frames.join('\n')}`));
      }, timeoutMs);
      if (!check()) this.waiters.push(check);
    });
  }

  async quiet(ms = 300) {
    await new Promise((r) => setTimeout(r, ms));
    return this.frames.splice(0);
  }
}

export class Visitor {
  static async connect(url, headers = {}) {
    const v = new Visitor();
    v.socket = new WebSocket(url, { headers });
    v.log = new FrameLog(v.socket);
    await new Promise((resolve, reject) => {
      v.socket.once('open', resolve);
      v.socket.once('error', reject);
    });
    v.closed = new Promise((resolve) => v.socket.once('close', (code, reason) => resolve({ code, reason: reason.toString() })));
    return v;
  }

  async newKeyPair() {
    this.keys = await subtle.generateKey({ name: 'ECDH', namedCurve: 'P-256' }, true, ['deriveBits']);
    this.clientKey = b64(new Uint8Array(await subtle.exportKey('raw', this.keys.publicKey)));
    return this.clientKey;
  }

  // Sends "/create:" or "/open:<id>:" with a fresh key, reads the session line
  // and derives the key. Returns the parsed session line.
  async handshake(sessionId) {
    await this.newKeyPair();
    this.socket.send(sessionId ? `/open:${sessionId}:${this.clientKey}` : `/create:${this.clientKey}`);
    const [line] = await this.log.next(1);
    const parts = line.split(':');
    if (parts[0] !== '/session' || parts.length !== 6) throw new Error(`bad session line ${line}`);
    const [, id, serverKey, salt, seqOut, seqInMax] = parts;
    await this.deriveKey(id, serverKey, salt);
    this.seq = Number(seqInMax);
    return { id, serverKey, salt, seqOut: Number(seqOut), seqInMax: Number(seqInMax), line };
  }

  async deriveKey(id, serverKeyB64, saltB64) {
    const peer = await subtle.importKey('raw', fromB64(serverKeyB64), { name: 'ECDH', namedCurve: 'P-256' }, false, []);
    const secret = await subtle.deriveBits({ name: 'ECDH', public: peer }, this.keys.privateKey, 256);
    const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveBits']);
    const raw = await subtle.deriveBits(
      { name: 'HKDF', hash: 'SHA-256', salt: fromB64(saltB64), info: encoder.encode(`quorvel/v1:${id}`) }, ikm, 256);
    this.sessionId = id;
    this.rawKey = new Uint8Array(raw);
    this.aesKey = await subtle.importKey('raw', this.rawKey, 'AES-GCM', false, ['encrypt', 'decrypt']);
  }

  async seal(text, seqNum, { salt = globalThis.crypto.getRandomValues(new Uint8Array(16)), isResponse = false } = {}) {
    const iv = await deriveNonce(this.rawKey, this.sessionId, salt, seqNum, isResponse);
    const ct = new Uint8Array(await subtle.encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, this.aesKey, encoder.encode(text)));
    return { content: b64(ct), salt: hex(salt) };
  }

  async open(frame) {
    const direction = frame.delta ? kStreamPiece : frame.is_response;
    return this.openText(frame.content, frame.salt, frame.seq_num, direction, frame.session_id);
  }

  async openText(content, saltHex, seqNum, direction, sessionId = this.sessionId) {
    const salt = new Uint8Array(Buffer.from(saltHex, 'hex'));
    const iv = await deriveNonce(this.rawKey, sessionId, salt, seqNum, direction);
    const pt = await subtle.decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, this.aesKey, fromB64(content));
    return new TextDecoder().decode(pt);
  }

  // A reply's quick replies, opened; [] when it has none.
  async actions(frame) {
    if (frame.actions === undefined) return [];
    return JSON.parse(await this.openText(frame.actions, frame.actions_salt, frame.seq_num, kQuickReplies));
  }

  // Sends one message with the next sequence number (or the given one).
  async send(text, { metadata, seqNum } = {}) {
    const seq = seqNum ?? ++this.seq;
    const { content, salt } = await this.seal(text, seq);
    const frame = { content, seq_num: seq, is_encrypted: true, salt };
    if (metadata !== undefined) frame.metadata = metadata;
    this.socket.send(JSON.stringify(frame));
    return seq;
  }

  // Reads n message frames and opens them.
  async receive(n = 1, timeoutMs = 5000) {
    const frames = await this.log.next(n, timeoutMs);
    return Promise.all(frames.map(async (text) => {
      const frame = JSON.parse(text);
      return { frame, text, plain: await this.open(frame) };
    }));
  }

  close(code = 1000) {
    this.socket.close(code);
    return this.closed;
  }
}

// A backend on the internal channel.
export class Backend {
  // `events`: connects to "/ws?events=1".
  static async connect(url, { events = false } = {}) {
    const b = new Backend();
    b.socket = new WebSocket(events ? `${url}?events=1` : url);
    b.log = new FrameLog(b.socket);
    await new Promise((resolve, reject) => {
      b.socket.once('open', resolve);
      b.socket.once('error', reject);
    });
    b.closed = new Promise((resolve) => b.socket.once('close', (code) => resolve(code)));
    return b;
  }

  async receive(n = 1, timeoutMs = 5000) {
    return (await this.log.next(n, timeoutMs)).map((text) => ({ text, msg: JSON.parse(text) }));
  }

  // Sends any frame, as an object.
  send(frame) {
    this.socket.send(JSON.stringify(frame));
  }

  reply(sessionId, content, metadata) {
    const frame = { content, session_id: sessionId };
    if (metadata !== undefined) frame.metadata = metadata;
    this.socket.send(JSON.stringify(frame));
  }

  close(code = 1000) {
    this.socket.close(code);
    return this.closed;
  }
}

// A backend that answers every visitor message with "Echo: " and its text,
// after delayMs (long enough for a page to show that it is waiting), and
// keeps every message it received in `received`.
export async function echoBackend(url, { delayMs = 0 } = {}) {
  const backend = await Backend.connect(url);
  backend.received = [];
  backend.socket.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    backend.received.push(msg);
    setTimeout(() => backend.reply(msg.session_id, `Echo: ${msg.content}`), delayMs);
  });
  return backend;
}
