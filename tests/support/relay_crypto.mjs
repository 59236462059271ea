// The relay's half of the channel, written with node:crypto's own primitives
// (createECDH, hkdfSync, createHmac, createCipheriv) so that the SDK's
// WebCrypto code is checked against an independent implementation.

import { createCipheriv, createDecipheriv, createECDH, createHmac, hkdfSync, randomBytes } from "node:crypto";

const kNonceLabel = Buffer.from("quorvel/v1:gcm-nonce", "utf8");

export function uuidBytes(id) {
  return Buffer.from(id.replace(/-/g, ""), "hex");
}

// The nonce's last byte: 0 a visitor's message, 1 a reply, 2 a streamed
// delta, 3 a reply's quick replies; true and false stand for 1 and 0.
export const kDelta = 2;
export const kActions = 3;

export function deriveNonce(key, sessionId, salt, seqNum, direction) {
  const seq = Buffer.alloc(8);
  seq.writeBigUInt64BE(BigInt(seqNum));
  const last = typeof direction === "number" ? direction : direction ? 1 : 0;
  return createHmac("sha256", key)
    .update(Buffer.concat([kNonceLabel, uuidBytes(sessionId), salt, seq, Buffer.of(last)]))
    .digest()
    .subarray(0, 12);
}

export function seal(key, sessionId, plain, seqNum, isResponse, salt = randomBytes(16)) {
  const cipher = createCipheriv("aes-256-gcm", key, deriveNonce(key, sessionId, salt, seqNum, isResponse));
  const sealed = Buffer.concat([cipher.update(plain, "utf8"), cipher.final(), cipher.getAuthTag()]);
  return { content: sealed.toString("base64"), salt: salt.toString("hex") };
}

export function open(key, sessionId, contentB64, seqNum, isResponse, saltHex) {
  const data = Buffer.from(contentB64, "base64");
  const decipher = createDecipheriv("aes-256-gcm", key, deriveNonce(key, sessionId, Buffer.from(saltHex, "hex"), seqNum, isResponse));
  decipher.setAuthTag(data.subarray(data.length - 16));
  return Buffer.concat([decipher.update(data.subarray(0, data.length - 16)), decipher.final()]).toString("utf8");
}

// One key agreement as the relay makes it: a fresh server key pair and salt.
export function agree(sessionId, clientKeyB64, salt = randomBytes(32)) {
  const ecdh = createECDH("prime256v1");
  ecdh.generateKeys();
  const secret = ecdh.computeSecret(Buffer.from(clientKeyB64, "base64"));
  const key = Buffer.from(hkdfSync("sha256", secret, salt, Buffer.from(`quorvel/v1:${sessionId}`, "utf8"), 32));
  return { key, serverKey: ecdh.getPublicKey().toString("base64"), salt: salt.toString("base64") };
}

// The JSON text of a sealed message frame, members as the relay writes them;
// `actions` ([{ label, value }]) sealed in their own member, `stream` the tag
// of a stream's final reply.
export function messageFrame(key, sessionId, { content, seqNum, isResponse, createdAt, metadata = "", actions, stream }) {
  const sealed = seal(key, sessionId, content, seqNum, isResponse);
  const frame = {};
  if (actions !== undefined) {
    const sealedActions = seal(key, sessionId, JSON.stringify(actions), seqNum, kActions);
    Object.assign(frame, { actions: sealedActions.content, actions_salt: sealedActions.salt });
  }
  Object.assign(frame, {
    content: sealed.content,
    created_at: createdAt,
    id: "8a0d3c52-9a4c-4f7e-8d55-2b1f0e6c9a10",
    is_encrypted: true,
    is_response: isResponse,
  });
  if (metadata) frame.metadata = metadata;
  Object.assign(frame, { salt: sealed.salt, seq_num: seqNum, session_id: sessionId });
  if (stream !== undefined) frame.stream = stream;
  return JSON.stringify(frame);
}

// The JSON text of a delta frame: `kind` "append" or "replace", `seqNum` the
// socket's delta counter.
export function deltaFrame(key, sessionId, { stream, text, kind = "append", seqNum }) {
  const sealed = seal(key, sessionId, text, seqNum, kDelta);
  return JSON.stringify({
    content: sealed.content, delta: kind, salt: sealed.salt, seq_num: seqNum, session_id: sessionId, stream,
  });
}
