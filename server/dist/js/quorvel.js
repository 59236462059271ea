// Quorvel browser SDK: opens the relay's public WebSocket, agrees a session
// key with the relay (ECDH P-256 + HKDF-SHA-256), seals every text sent with
// AES-256-GCM and opens every message received.
//
// With the `reconnect` option the instance outlives its sockets: a socket
// lost for any reason but the page's own close() is reopened with backoff and
// the session resumed with "/open:" and a fresh key. Sends go through one
// queue, so numbering and order hold across sockets; a message handed to a
// socket stays remembered until a session line's incoming counter shows that
// the relay stored it, and is sealed again under the new key otherwise.
// Messages already delivered are not delivered again when the relay replays
// the history on resuming.
//
// Streamed replies, typing and quick replies: each socket announces
// "/features:stream,away" before its handshake, so that the relay sends delta
// frames and typing lines to this client and to no older one. A delta frame
// carries a piece of a reply being written, sealed like a reply under its own
// direction byte; the SDK keeps each stream's text by its tag and hands the
// whole text so far to onStream. The final reply names its stream, and from
// then on that stream's deltas are ignored, so a page never shows a delta
// after the text that replaced it. A stream that was open when the socket
// went is not known to go on: the new socket's relay resends the text of one
// that does ("replace"); one it does not resend ended meanwhile, its final
// reply in the replayed history, and is dropped just before that reply is
// delivered. A reply's quick replies come sealed in its "actions" member.

const kDefaultCookieName = "quorvel_session";
const kCookieLifetimeMs = 7 * 24 * 60 * 60 * 1000;
const kHandshakeTimeoutMs = 10000;
const kDeleteTimeoutMs = 10000;
const kKeyRetryMs = 1000;
// Reconnection delay: full jitter, uniform in [0, min(cap, first * 2^n)) for
// the n-th consecutive try, so that visitors dropped together by a restarting
// relay come back spread out.
const kReconnectFirstMs = 500;
const kReconnectCapMs = 30000;
const kSocketOpen = 1; // WebSocket.OPEN, spelled out so the module loads where WebSocket is absent
const kInfoPrefix = "quorvel/v1:";
const kNonceLabel = "quorvel/v1:gcm-nonce";
const kFeaturesLine = "/features:stream,away";
// The relay's typing lasts this long unless it says so again.
const kTypingTimeoutMs = 10000;
// The last byte of a nonce's input: who sealed the text, and what it is.
const kFromVisitor = 0;
const kFromBackend = 1;
const kDelta = 2;
const kActions = 3;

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
    this.onStateChange = options.onStateChange ?? noop;
    this.onTyping = options.onTyping ?? noop;
    this.onAway = options.onAway ?? noop;
    this.onStream = options.onStream ?? noop;
    this.reconnect = options.reconnect === true;
    // "idle", "connecting", "open", "reconnecting" or "closed".
    this.state = "idle";

    this.cookie_name = options.cookie_name ?? kDefaultCookieName;
    this.ws = null;
    this.session_id = null;
    this.seq_out = 0;
    this.handshake_waiter = null;
    this.client_priv = null;
    this.shared_key = null;
    this.shared_key_raw = null;
    this.delivery_chain = Promise.resolve();
    // Message frames that arrive during a handshake, opened once its key is ready.
    this.early_frames = null;

    // Reconnection.
    this.stopped = false;
    this.was_open = false;
    this.retry_count = 0;
    this.retry_timer = null;
    this.open_waiters = [];
    this.browser_hooks = null;
    // Sending: `outbox` holds what waits for an open session, oldest first;
    // `unconfirmed` what was handed to a socket and not yet known stored.
    this.outbox = [];
    this.unconfirmed = [];
    this.pumping = false;
    // "r<seq>" and "v<seq>" of the current session already delivered or sent.
    this.seen = new Set();

    // Whether the relay says the backend is typing; the timer ends it.
    this.typing = false;
    this.typing_timer = null;
    // Streamed replies of the current session: tag -> { text, stale }; a
    // stream is stale from a new key until the relay resends its text.
    this.streams = new Map();
    // Tags whose final reply came: their late deltas are ignored.
    this.finished_streams = new Set();
  }

  connect() {
    if (this.reconnect) return this.connectResuming();
    if (this.ws && this.ws.readyState === kSocketOpen) return Promise.resolve();
    this.setState("connecting");
    return this.openSocket();
  }

  async send(text, metadata = "") {
    if (this.reconnect) return this.enqueue(text, metadata);
    const ws = this.ws;
    if (!ws || ws.readyState !== kSocketOpen) throw new Error("socket not open");
    this.seq_out += 1;
    const frame = await this.sealFrame(text, metadata, this.seq_out);
    ws.send(frame);
    return Date.now();
  }

  // Tells the relay that the visitor is typing or stopped, for an operator
  // who has the conversation open. Only while a session is open; otherwise
  // there is nobody to tell, and nothing is queued.
  sendTyping(typing) {
    const ws = this.ws;
    if (!ws || ws.readyState !== kSocketOpen || !this.session_id || !this.isKeyReady()) return false;
    ws.send(typing ? "/typing:on" : "/typing:off");
    return true;
  }

  close(code = 1000, reason = "normal") {
    if (this.reconnect) {
      this.stopped = true;
      this.stopRetrying();
      for (const item of this.outbox.splice(0)) item.reject?.(new Error("socket not open"));
      for (const waiter of this.open_waiters.splice(0)) waiter.reject(new Error("closed before the session opened"));
      if (this.state !== "idle") this.setState("closed");
    }
    if (this.ws) this.ws.close(code, reason);
  }

  // Deletes the conversation at the relay, every message of it and the
  // session itself, then forgets it here: the cookie goes and the socket
  // closes for good. Rejects, changing nothing, when the relay cannot be
  // asked or does not answer in time.
  async deleteConversation(timeoutMs = kDeleteTimeoutMs) {
    const ws = this.ws;
    const id = this.session_id;
    if (!ws || ws.readyState !== kSocketOpen || !id || !this.isKeyReady()) throw new Error("socket not open");
    await new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.delete_waiter = null;
        reject(new Error("delete timeout waiting for /deleted"));
      }, timeoutMs);
      this.delete_waiter = { id, resolve: () => { clearTimeout(timer); resolve(); } };
      ws.send(`/delete:${id}`);
    });
    this.clearSessionCookie();
    this.session_id = null;
    this.close(1000, "deleted");
  }

  clearSessionCookie() {
    this.setSessionCookie("", "Thu, 01 Jan 1970 00:00:00 GMT", () => this.readSessionCookie() === "");
  }

  // Whether the cookie names a session for `connect` to resume.
  hasSessionCookie() {
    return this.readSessionCookie().split(":")[0] !== "";
  }

  setState(state) {
    if (state === this.state) return;
    const previous = this.state;
    this.state = state;
    this.onStateChange(state, previous);
  }

  // Opens one socket and runs the handshake on it. Resolves once the session
  // key is ready; rejects when the socket closes first or the handshake fails.
  openSocket() {
    return new Promise((resolve, reject) => {
      const ws = new WebSocket(socketUrl(this.url));
      this.ws = ws;
      const onClose = this.onClose;
      const onError = this.onError;
      ws.addEventListener("open", (event) => {
        this.handshake(ws).then((session) => this.sessionOpened(ws, event, session).then(resolve), (err) => {
          this.handshakeFailed(ws);
          reject(err);
        });
      });
      ws.addEventListener("message", (event) => {
        if (ws === this.ws) this.handleFrame(event.data);
      });
      ws.addEventListener("close", (event) => {
        if (ws === this.ws) this.socketClosed();
        onClose(event);
        // Settles nothing once the handshake has completed.
        reject(new Error("socket closed before the session opened"));
      });
      ws.addEventListener("error", (event) => onError(event));
    });
  }

  async sessionOpened(ws, event, session) {
    if (this.reconnect) {
      // Closed while the key was being derived: the close has scheduled a retry.
      if (ws !== this.ws || ws.readyState !== kSocketOpen) return;
      // Whatever the relay has not counted in was lost with the old socket:
      // it goes out again first, under the new key, keeping its number.
      const lost = this.unconfirmed.filter((m) => m.seq_num > session.seq_in_max);
      this.unconfirmed = [];
      this.outbox.unshift(...lost);
      this.was_open = true;
      this.retry_count = 0;
    }
    if (ws === this.ws && ws.readyState === kSocketOpen) this.setState("open");
    this.onOpen(event);
    if (this.reconnect && ws === this.ws) {
      for (const waiter of this.open_waiters.splice(0)) waiter.resolve();
      this.pump();
    }
  }

  handshakeFailed(ws) {
    // A replaced socket's handshake owns nothing any more.
    if (ws !== this.ws) return;
    const frames = this.early_frames ?? [];
    this.early_frames = null;
    if (this.reconnect) {
      // A socket without a key is of no use: drop it and try again.
      if (ws.readyState === kSocketOpen) ws.close(4000, "handshake failed");
      return;
    }
    for (const data of frames) setTimeout(() => this.handleFrame(data), kKeyRetryMs);
  }

  socketClosed() {
    // Nobody tells this page any more whether the backend is typing.
    this.setTyping(false);
    const waiter = this.handshake_waiter;
    if (waiter) {
      clearTimeout(waiter.timer);
      this.handshake_waiter = null;
      waiter.reject(new Error("socket closed before the session opened"));
    }
    if (this.reconnect && !this.stopped) {
      this.setState(this.was_open ? "reconnecting" : "connecting");
      this.scheduleRetry();
    } else {
      this.setState("closed");
    }
  }

  connectResuming() {
    if (this.state === "open") return Promise.resolve();
    const opened = new Promise((resolve, reject) => this.open_waiters.push({ resolve, reject }));
    this.stopped = false;
    this.hookBrowser();
    if (this.state === "idle" || this.state === "closed") {
      this.setState(this.was_open ? "reconnecting" : "connecting");
      this.tryNow();
    } else if (this.retry_timer !== null) {
      this.tryNow();
    }
    return opened;
  }

  scheduleRetry() {
    const ceiling = Math.min(kReconnectCapMs, kReconnectFirstMs * 2 ** Math.min(this.retry_count, 16));
    this.retry_count += 1;
    clearTimeout(this.retry_timer);
    this.retry_timer = setTimeout(() => this.tryNow(), Math.floor(Math.random() * ceiling));
  }

  tryNow() {
    clearTimeout(this.retry_timer);
    this.retry_timer = null;
    // A failure is answered by the socket's close event, which schedules the next try.
    this.openSocket().catch(noop);
  }

  // Back online, or back in view: try at once instead of waiting out the delay.
  retrySoon(fresh) {
    if (this.retry_timer === null) return;
    if (fresh) this.retry_count = 0;
    this.tryNow();
  }

  stopRetrying() {
    clearTimeout(this.retry_timer);
    this.retry_timer = null;
    if (!this.browser_hooks) return;
    const { online, visible } = this.browser_hooks;
    globalThis.removeEventListener("online", online);
    document.removeEventListener?.("visibilitychange", visible);
    this.browser_hooks = null;
  }

  hookBrowser() {
    if (this.browser_hooks || typeof globalThis.addEventListener !== "function") return;
    const online = () => this.retrySoon(true);
    const visible = () => {
      if (document.visibilityState === "visible") this.retrySoon(false);
    };
    globalThis.addEventListener("online", online);
    document.addEventListener?.("visibilitychange", visible);
    this.browser_hooks = { online, visible };
  }

  enqueue(text, metadata) {
    if (this.state === "idle" || this.state === "closed") return Promise.reject(new Error("socket not open"));
    return new Promise((resolve, reject) => {
      this.outbox.push({ text, metadata, seq_num: 0, resolve, reject });
      this.pump();
    });
  }

  // The one sender of message frames while reconnecting is on: oldest first,
  // each numbered above the last and sealed under the key of the socket that
  // carries it.
  async pump() {
    if (this.pumping) return;
    this.pumping = true;
    try {
      while (this.outbox.length > 0 && this.state === "open") {
        const ws = this.ws;
        const item = this.outbox[0];
        const seq_num = item.seq_num || this.seq_out + 1;
        let frame;
        try {
          frame = await this.sealFrame(item.text, item.metadata, seq_num);
        } catch (err) {
          if (ws !== this.ws) continue;
          this.outbox.splice(this.outbox.indexOf(item), 1);
          item.reject?.(err);
          continue;
        }
        // A socket that went while sealing: the next session's key seals it again.
        if (ws !== this.ws) continue;
        if (this.state !== "open" || ws.readyState !== kSocketOpen) break;
        this.outbox.splice(this.outbox.indexOf(item), 1);
        this.seq_out = Math.max(this.seq_out, seq_num);
        ws.send(frame);
        this.unconfirmed.push({ text: item.text, metadata: item.metadata, seq_num });
        this.seen.add(`v${seq_num}`);
        item.resolve?.(Date.now());
      }
    } finally {
      this.pumping = false;
    }
  }

  async sealFrame(text, metadata, seq_num) {
    const sealed = await this.encrypt(text, seq_num);
    return JSON.stringify({
      content: sealed.content,
      metadata,
      seq_num,
      is_encrypted: true,
      salt: sealed.salt,
    });
  }

  isKeyReady() {
    return Boolean(this.shared_key && this.shared_key_raw);
  }

  // The session and key in force now. A frame keeps the ones it came under,
  // since a reconnect replaces them while earlier frames still wait to be opened.
  currentKeys() {
    return { session_id: this.session_id, key: this.shared_key, raw: this.shared_key_raw };
  }

  async handshake(ws) {
    // The key belongs to the socket it was agreed on: frames of this socket
    // (the replayed history first of all) must wait for the new one.
    this.shared_key = null;
    this.shared_key_raw = null;
    this.early_frames = [];

    const pair = await subtle().generateKey({ name: "ECDH", namedCurve: "P-256" }, true, ["deriveBits"]);
    this.client_priv = pair.privateKey;
    const client_key = bytesToBase64(new Uint8Array(await subtle().exportKey("raw", pair.publicKey)));

    const session_line = this.armHandshakeWaiter();
    const stored_id = this.readSessionCookie().split(":")[0];
    ws.send(kFeaturesLine);
    ws.send(stored_id ? `/open:${stored_id}:${client_key}` : `/create:${client_key}`);
    const session = await session_line;
    if (ws !== this.ws) throw new Error("socket replaced during the handshake");

    // Numbers and streams count per session: what was seen in another one says nothing here.
    if (session.session_id !== this.session_id) {
      this.seen.clear();
      this.dropStreams(() => true);
      this.finished_streams.clear();
    }
    for (const stream of this.streams.values()) stream.stale = true;
    this.session_id = session.session_id;
    this.writeSessionCookie(`${session.session_id}:${client_key}`);
    await this.deriveSharedKey(session.server_key, session.salt);
    const early = this.early_frames;
    this.early_frames = null;
    for (const data of early) this.handleFrame(data);
    return session;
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
    const [, session_id, server_key, salt, , counter] = parts;
    // The relay always sends both counters; a line without them starts from 0.
    const seq_in_max = /^\d+$/.test(counter ?? "") ? Number(counter) : 0;
    this.seq_out = seq_in_max;
    console.info(`Quorvel session ${session_id} opened.`);
    waiter.resolve({ session_id, server_key, salt, seq_in_max });
  }

  async deriveSharedKey(server_key_b64, salt_b64) {
    // A key derived for a socket that has since been replaced must not
    // become the key of the socket that replaced it.
    const owner = this.ws;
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
      if (this.ws !== owner) throw new Error("socket replaced during the handshake");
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
    this.setSessionCookie(encodeURIComponent(value), expires, () => this.readSessionCookie() === value);
  }

  // Writes the cookie as a first-party one (SameSite=Lax). In a frame on
  // another site's page the browser refuses that, and browsers that block
  // cookies shared across sites refuse SameSite=None too; there, in a secure
  // context, the cookie is written for this frame under that site alone
  // (Partitioned), which they keep. `took` tells whether the write had its
  // effect.
  setSessionCookie(text, expires, took) {
    const cookie = `${this.cookie_name}=${text}; expires=${expires}; path=/`;
    document.cookie = `${cookie}; SameSite=Lax`;
    if (!took() && globalThis.isSecureContext) document.cookie = `${cookie}; SameSite=None; Secure; Partitioned`;
  }

  // `direction` is the nonce's last byte; true and false stand for a reply and
  // a visitor's message.
  async deriveNonce(direction, seq_num, salt, keys = this.currentKeys()) {
    const seq = new Uint8Array(8);
    new DataView(seq.buffer).setBigUint64(0, BigInt(seq_num));
    const data = concatBytes([
      encoder.encode(kNonceLabel),
      uuidBytes(keys.session_id),
      salt,
      seq,
      Uint8Array.of(typeof direction === "number" ? direction : direction ? kFromBackend : kFromVisitor),
    ]);
    const hmac_key = await subtle().importKey(
      "raw", keys.raw, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
    const mac = new Uint8Array(await subtle().sign("HMAC", hmac_key, data));
    return mac.slice(0, 12);
  }

  async encrypt(text, seq_num) {
    if (!this.isKeyReady()) throw new Error("shared key is not initialized");
    const salt = globalThis.crypto.getRandomValues(new Uint8Array(16));
    const iv = await this.deriveNonce(kFromVisitor, seq_num, salt);
    const plain = encoder.encode(text);
    try {
      const sealed = await subtle().encrypt({ name: "AES-GCM", iv, tagLength: 128 }, this.shared_key, plain);
      return { content: bytesToBase64(new Uint8Array(sealed)), salt: bytesToHex(salt) };
    } finally {
      plain.fill(0);
    }
  }

  async decrypt(content, direction, seq_num, salt_hex, keys = this.currentKeys()) {
    if (!keys.key || !keys.raw) throw new Error("shared key is not initialized");
    const salt = hexToBytes(salt_hex);
    const iv = await this.deriveNonce(direction, seq_num, salt, keys);
    const plain = await subtle().decrypt(
      { name: "AES-GCM", iv, tagLength: 128 }, keys.key, base64ToBytes(content));
    return decoder.decode(plain);
  }

  handleFrame(data) {
    if (typeof data !== "string") return;
    if (data.startsWith("/")) {
      if (data.startsWith("/session:")) {
        this.handleSessionLine(data);
      } else if (data === "/typing:on" || data === "/typing:off") {
        this.setTyping(data === "/typing:on");
      } else if (data.startsWith("/away:")) {
        // Nobody is there to answer: the message just sent waits for them.
        this.onAway(data.slice("/away:".length));
      } else if (data.startsWith("/deleted:")) {
        const waiter = this.delete_waiter;
        if (waiter && data === `/deleted:${waiter.id}`) {
          this.delete_waiter = null;
          waiter.resolve();
        }
      } else {
        console.warn(`Bad Quorvel command received: ${data}`);
      }
      return;
    }
    // History follows the session line at once, before the key is derived.
    if (!this.isKeyReady()) {
      if (this.early_frames) {
        this.early_frames.push(data);
      } else {
        setTimeout(() => this.handleFrame(data), kKeyRetryMs);
      }
      return;
    }
    // Opening is asynchronous; the chain keeps onMessage in arrival order.
    const keys = this.currentKeys();
    this.delivery_chain = this.delivery_chain.catch(noop).then(() => this.deliverMessage(data, keys));
    return this.delivery_chain;
  }

  async deliverMessage(data, keys) {
    let frame;
    try {
      frame = JSON.parse(data);
    } catch {
      return;
    }
    if (frame === null || typeof frame !== "object" || Array.isArray(frame)) return;
    if (frame.delta !== undefined) return this.deliverDelta(frame, keys);
    let content = frame.content;
    const metadata = frame.metadata ?? "";
    const seq_num = frame.seq_num ?? 0;
    const is_encrypted = frame.is_encrypted ?? false;
    const is_response = frame.is_response ?? false;
    const salt = frame.salt ?? "";
    const created_at = frame.created_at ?? 0;
    if (is_encrypted === true) {
      try {
        content = await this.decrypt(content, is_response, seq_num, salt, keys);
      } catch (err) {
        console.error("quorvel: decrypt failed", err);
        return;
      }
    }
    if (this.reconnect && seq_num > 0) {
      const key = `${is_response === true ? "r" : "v"}${seq_num}`;
      if (this.seen.has(key)) return;
      this.seen.add(key);
    }
    const actions = await this.openActions(frame, seq_num, keys);
    const message = { content, metadata, seq_num, is_response, created_at, actions };
    if (is_response === true) {
      this.setTyping(false);
      const tag = typeof frame.stream === "string" ? frame.stream : null;
      if (tag !== null) {
        message.stream = tag;
        this.streams.delete(tag);
        this.finished_streams.add(tag);
      }
      // A stream the new socket did not continue ended while this page was
      // away; its final reply is in the history now being delivered.
      this.dropStreams((stream) => stream.stale);
    }
    this.onMessage(message);
  }

  // The quick replies sealed in a reply: [{ label, value }], [] when none or
  // when they cannot be opened (the reply itself still counts).
  async openActions(frame, seq_num, keys) {
    if (typeof frame.actions !== "string") return [];
    let list;
    try {
      list = JSON.parse(await this.decrypt(frame.actions, kActions, seq_num, frame.actions_salt ?? "", keys));
    } catch (err) {
      console.error("quorvel: the quick replies could not be opened", err);
      return [];
    }
    if (!Array.isArray(list)) return [];
    return list
      .filter((a) => a !== null && typeof a === "object" && typeof a.label === "string" && typeof a.value === "string")
      .map(({ label, value }) => ({ label, value }));
  }

  async deliverDelta(frame, keys) {
    const tag = frame.stream;
    if (typeof tag !== "string" || (frame.delta !== "append" && frame.delta !== "replace")) return;
    let delta;
    try {
      delta = await this.decrypt(frame.content, kDelta, frame.seq_num ?? 0, frame.salt ?? "", keys);
    } catch (err) {
      console.error("quorvel: decrypt failed", err);
      return;
    }
    // A key replaced while this frame was opened: the new socket resends the text.
    if (keys.key !== this.shared_key) return;
    this.setTyping(false);
    if (this.finished_streams.has(tag)) return;
    const stream = this.streams.get(tag) ?? { text: "", stale: false };
    stream.text = frame.delta === "replace" ? delta : stream.text + delta;
    stream.stale = false;
    this.streams.set(tag, stream);
    this.onStream({ stream: tag, text: stream.text, delta, dropped: false });
  }

  // Forgets the streams that `which` picks, telling the page to take their text away.
  dropStreams(which) {
    for (const [tag, stream] of [...this.streams]) {
      if (!which(stream)) continue;
      this.streams.delete(tag);
      this.onStream({ stream: tag, text: "", delta: "", dropped: true });
    }
  }

  setTyping(typing) {
    clearTimeout(this.typing_timer);
    this.typing_timer = typing ? setTimeout(() => this.setTyping(false), kTypingTimeoutMs) : null;
    if (typing === this.typing) return;
    this.typing = typing;
    this.onTyping(typing);
  }
}

if (typeof window !== "undefined") window.Quorvel = Quorvel;
