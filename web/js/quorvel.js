// Quorvel browser SDK: opens the relay's public WebSocket, agrees a session
// key with the relay (ECDH P-256 + HKDF-SHA-256), seals every text sent with
// AES-256-GCM and opens every message received.

const kDefaultCookieName = "quorvel_session";
const kCookieLifetimeMs = 7 * 24 * 60 * 60 * 1000;
const kHandshakeTimeoutMs = 10000;
const kKeyRetryMs = 1000;
const kSocketOpen = 1; // WebSocket.OPEN, spelled out so the module loads where WebSocket is absent
const kInfoPrefix = "quorvel/v1:";
const kNonceLabel = "quorvel/v1:gcm-nonce";

const encoder = new TextEncoder();
const decoder = new TextDecoder(); // malformed UTF-8 becomes U+FFFD

function noop() {}

function subtle() {
  return globalThis.crypto.subtle;
}

function bytesToBase64(bytes) {
  let binary = "";
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

function base64ToBytes(text) {
  const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

function bytesToHex(bytes) {
  let hex = "";
  for (const b of bytes) hex += (b < 16 ? "0" : "") + b.toString(16);
  return hex;
}

function hexToBytes(text) {
  const hex = text.trim();
  if (hex.length % 2 !== 0 || !/^[0-9a-fA-F]*$/.test(hex)) {
    throw new Error("invalid hex salt");
  }
  const bytes = new Uint8Array(hex.length / 2);
  for (let i = 0; i < bytes.length; i++) bytes[i] = parseInt(hex.substr(i * 2, 2), 16);
  return bytes;
}

function uuidBytes(id) {
  const hex = String(id ?? "").replace(/-/g, "");
  if (!/^[0-9a-fA-F]{32}$/.test(hex)) throw new Error("invalid UUID for nonce derivation");
  return hexToBytes(hex);
}

// Browsers before 2024 take only absolute ws: and wss: addresses; resolve a
// relative one such as "/ws" against the page as current browsers do.
function socketUrl(url) {
  if (typeof location === "undefined") return url;
  const resolved = new URL(url, location.href);
  if (resolved.protocol === "http:") resolved.protocol = "ws:";
  if (resolved.protocol === "https:") resolved.protocol = "wss:";
  return resolved.href;
}

function concatBytes(parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export default class Quorvel {
  constructor(url, options = {}) {
    this.url = url;
    this.onMessage = options.onMessage ?? noop;
    this.onOpen = options.onOpen ?? noop;
    this.onClose = options.onClose ?? noop;
    this.onError = options.onError ?? noop;

    this.cookie_name = options.cookie_name ?? kDefaultCookieName;
    this.ws = null;
    this.session_id = null;
    this.seq_out = 0;
    this.handshake_waiter = null;
    this.client_priv = null;
    this.shared_key = null;
    this.shared_key_raw = null;
    this.delivery_chain = Promise.resolve();
  }

  connect() {
    if (this.ws && this.ws.readyState === kSocketOpen) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(socketUrl(this.url));
      this.ws = ws;
      const onClose = this.onClose;
      const onError = this.onError;
      ws.addEventListener("open", (event) => {
        this.handshake(ws).then(() => {
          this.onOpen(event);
          resolve();
        }, reject);
      });
      ws.addEventListener("message", (event) => this.handleFrame(event.data));
      ws.addEventListener("close", (event) => {
        onClose(event);
        // Settles nothing once the handshake has completed.
        reject(new Error("socket closed before the session opened"));
      });
      ws.addEventListener("error", (event) => onError(event));
    });
  }

  async send(text, metadata = "") {
    const ws = this.ws;
    if (!ws || ws.readyState !== kSocketOpen) throw new Error("socket not open");
    this.seq_out += 1;
    const seq_num = this.seq_out;
    const sealed = await this.encrypt(text, seq_num);
    ws.send(JSON.stringify({
      content: sealed.content,
      metadata,
      seq_num,
      is_encrypted: true,
      salt: sealed.salt,
    }));
    return Date.now();
  }

  close(code = 1000, reason = "normal") {
    if (this.ws) this.ws.close(code, reason);
  }

  clearSessionCookie() {
    document.cookie = `${this.cookie_name}=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; SameSite=Lax`;
  }

  isKeyReady() {
    return Boolean(this.shared_key && this.shared_key_raw);
  }

  async handshake(ws) {
    // The key belongs to the socket it was agreed on: frames of this socket
    // (the replayed history first of all) must wait for the new one.
    this.shared_key = null;
    this.shared_key_raw = null;

    const pair = await subtle().generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
    this.client_priv = pair.privateKey;
    const client_key = bytesToBase64(new Uint8Array(await subtle().exportKey("raw", pair.publicKey)));

    const session_line = this.armHandshakeWaiter();
    const stored_id = this.readSessionCookie().split(":")[0];
    ws.send(stored_id ? `/open:${stored_id}:${client_key}` : `/create:${client_key}`);
    const session = await session_line;

    this.session_id = session.session_id;
    this.writeSessionCookie(`${session.session_id}:${client_key}`);
    await this.deriveSharedKey(session.server_key, session.salt);
  }

  armHandshakeWaiter() {
    if (this.handshake_waiter) clearTimeout(this.handshake_waiter.timer);
    return new Promise((resolve, reject) => {
      const waiter = { resolve, reject, timer: null };
      waiter.timer = setTimeout(() => {
        if (this.handshake_waiter === waiter) this.handshake_waiter = null;
        reject(new Error("handshake timeout waiting for /session"));
      }, kHandshakeTimeoutMs);
      this.handshake_waiter = waiter;
    });
  }

  handleSessionLine(line) {
    const waiter = this.handshake_waiter;
    if (!waiter) return;
    clearTimeout(waiter.timer);
    this.handshake_waiter = null;
    const parts = line.split(":");
    if (parts.length < 4 || parts[0] !== "/session") {
      waiter.reject(new Error(`invalid session line: ${line}`));
      return;
    }
    const [, session_id, server_key, salt, , seq_in_max] = parts;
    // The relay always sends both counters; a line without them starts from 0.
    this.seq_out = /^\d+$/.test(seq_in_max ?? "") ? Number(seq_in_max) : 0;
    console.info(`Quorvel session ${session_id} opened.`);
    waiter.resolve({ session_id, server_key, salt });
  }

  async deriveSharedKey(server_key_b64, salt_b64) {
    const server_key = await subtle().importKey(
      "raw", base64ToBytes(server_key_b64), { name: "ECDH", namedCurve: "P-256" }, false, []);
    const secret = new Uint8Array(await subtle().deriveBits(
      { name: "ECDH", public: server_key }, this.client_priv, 256));
    try {
      const material = await subtle().importKey("raw", secret, "HKDF", false, ["deriveKey"]);
      const key = await subtle().deriveKey(
        {
          name: "HKDF",
          hash: "SHA-256",
          salt: base64ToBytes(salt_b64),
          info: encoder.encode(kInfoPrefix + this.session_id),
        },
        material,
        { name: "AES-GCM", length: 256 },
        true,
        ["encrypt", "decrypt"]);
      const raw = new Uint8Array(await subtle().exportKey("raw", key));
      this.shared_key = key;
      this.shared_key_raw = raw;
    } finally {
      secret.fill(0);
    }
  }

  readSessionCookie() {
    const prefix = `${this.cookie_name}=`;
    const entry = String(document.cookie ?? "").split("; ").find((c) => c.startsWith(prefix));
    if (entry === undefined) return "";
    try {
      return decodeURIComponent(entry.slice(prefix.length));
    } catch {
      return ""; // a mangled cookie starts a new session instead of failing every handshake
    }
  }

  writeSessionCookie(value) {
    const expires = new Date(Date.now() + kCookieLifetimeMs).toUTCString();
    document.cookie = `${this.cookie_name}=${encodeURIComponent(value)}; expires=${expires}; path=/; SameSite=Lax`;
  }

  async deriveNonce(is_response, seq_num, salt) {
    const seq = new Uint8Array(8);
    new DataView(seq.buffer).setBigUint64(0, BigInt(seq_num));
    const data = concatBytes([
      encoder.encode(kNonceLabel),
      uuidBytes(this.session_id),
      salt,
      seq,
      Uint8Array.of(is_response ? 1 : 0),
    ]);
    const hmac_key = await subtle().importKey(
      "raw", this.shared_key_raw, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    const mac = new Uint8Array(await subtle().sign("HMAC", hmac_key, data));
    return mac.slice(0, 12);
  }

  async encrypt(text, seq_num) {
    if (!this.isKeyReady()) throw new Error("shared key is not initialized");
    const salt = globalThis.crypto.getRandomValues(new Uint8Array(16));
    const iv = await this.deriveNonce(false, seq_num, salt);
    const plain = encoder.encode(text);
    try {
      const sealed = await subtle().encrypt({ name: "AES-GCM", iv, tagLength: 128 }, this.shared_key, plain);
      return { content: bytesToBase64(new Uint8Array(sealed)), salt: bytesToHex(salt) };
    } finally {
      plain.fill(0);
    }
  }

  async decrypt(content, is_response, seq_num, salt_hex) {
    if (!this.isKeyReady()) throw new Error("shared key is not initialized");
    const salt = hexToBytes(salt_hex);
    const iv = await this.deriveNonce(is_response, seq_num, salt);
    const plain = await subtle().decrypt(
      { name: "AES-GCM", iv, tagLength: 128 }, this.shared_key, base64ToBytes(content));
    return decoder.decode(plain);
  }

  handleFrame(data) {
    if (typeof data !== "string") return;
    if (data.startsWith("/")) {
      if (data.startsWith("/session:")) {
        this.handleSessionLine(data);
      } else {
        console.warn(`Bad Quorvel command received: ${data}`);
      }
      return;
    }
    // History follows the session line at once, before the key is derived.
    if (!this.isKeyReady()) {
      setTimeout(() => this.handleFrame(data), kKeyRetryMs);
      return;
    }
    // Opening is asynchronous; the chain keeps onMessage in arrival order.
    this.delivery_chain = this.delivery_chain.catch(noop).then(() => this.deliverMessage(data));
    return this.delivery_chain;
  }

  async deliverMessage(data) {
    let frame;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (frame === null || typeof frame !== "object" || Array.isArray(frame)) return;
    let content = frame.content;
    const metadata = frame.metadata ?? "";
    const seq_num = frame.seq_num ?? 0;
    const is_encrypted = frame.is_encrypted ?? false;
    const is_response = frame.is_response ?? false;
    const salt = frame.salt ?? "";
    const created_at = frame.created_at ?? 0;
    if (is_encrypted === true) {
      try {
        content = await this.decrypt(content, is_response, seq_num, salt);
      } catch (err) {
        console.error("quorvel: decrypt failed", err);
        return;
      }
    }
    this.onMessage({ content, metadata, seq_num, is_response, created_at });
  }
}

if (typeof window !== "undefined") window.Quorvel = Quorvel;
