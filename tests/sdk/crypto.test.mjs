// The SDK's key derivation, nonce derivation and AES-GCM against values made
// without WebCrypto: fixed vectors computed with node:crypto, the relay core's
// vector file when the tree has one, and live cross-checks in both directions.

import { test } from "node:test";
import assert from "node:assert/strict";
import { existsSync, readFileSync } from "node:fs";
import { randomBytes } from "node:crypto";
import path from "node:path";
import { fileURLToPath } from "node:url";

import Quorvel from "../../web/js/quorvel.js";
import * as relay from "../support/relay_crypto.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// Made once with createECDH, hkdfSync, createHmac and createCipheriv.
const kFixed = {
  session_id: "3f2b8c1e-7d4a-4e9b-a6c5-0d1e2f3a4b5c",
  client_priv: "1fa3c5e7092b4d6f8190a2b4c6d8e0f1121324354657687980a1b2c3d4e5f607",
  client_pub: "BHjqITNqqMnyLirWxjkBjDNQFCnmLNMuUJJcDsxbDReZKB+cwdxYIdDfxAkWR2llexsHyGIFtcUbQI9Di751YjQ=",
  server_pub: "BMUmhqarB3mFh9KKUb5lnT+wVTBrcnbTjB/3g09jNFZ1EikzM1aX6OntnqfADDpYe4L3S8XAOJHAEan7AQwzcug=",
  hkdf_salt: "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
  shared_key: "23a6f5214c6cfddc47b09a30c727df66949d5c75a885c0654e870316d6e5dc46",
  message_salt: "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf",
  plaintext: "Hello there",
  messages: [
    { seq_num: 1, is_response: false, nonce: "2cb2a0e699b090c815f5482e", content: "nzbkHuN3gH3rnEVt/LN450aHLReZrA50CQoa" },
    { seq_num: 41, is_response: true, nonce: "a39eafe28b36f018c4eee3f0", content: "UIn4IQp5nIsYmtSM9pLkbnH43KB24WKJoKtL" },
    { seq_num: 9007199254740991, is_response: false, nonce: "b883b5155ddefffa2368b3e3", content: "84LxLye6ObQyIUUi6t8MxaFlT9BBNaUKROl6" },
  ],
};

const hex = (bytes) => Buffer.from(bytes).toString("hex");

async function importShared(q, keyHex, sessionId) {
  const raw = new Uint8Array(Buffer.from(keyHex, "hex"));
  q.session_id = sessionId;
  q.shared_key = await crypto.subtle.importKey("raw", raw, { name: "AES-GCM" }, true, ["encrypt", "decrypt"]);
  q.shared_key_raw = raw;
}

// The P-256 private key with the given scalar, as WebCrypto takes it.
async function importPrivateKey(scalarHex, publicB64) {
  const pub = Buffer.from(publicB64, "base64");
  const b64url = (b) => Buffer.from(b).toString("base64url");
  return crypto.subtle.importKey(
    "jwk",
    { kty: "EC", crv: "P-256", d: b64url(Buffer.from(scalarHex, "hex")), x: b64url(pub.subarray(1, 33)), y: b64url(pub.subarray(33)), ext: true },
    { name: "ECDH", namedCurve: "P-256" },
    true,
    ["deriveBits"]);
}

test("the session key from the server's key, the salt and the session id", async () => {
  const q = new Quorvel("/ws");
  q.client_priv = await importPrivateKey(kFixed.client_priv, kFixed.client_pub);
  q.session_id = kFixed.session_id;
  await q.deriveSharedKey(kFixed.server_pub, kFixed.hkdf_salt);
  assert.equal(hex(q.shared_key_raw), kFixed.shared_key);
  assert.equal(q.isKeyReady(), true);
  assert.equal(hex(await crypto.subtle.exportKey("raw", q.shared_key)), kFixed.shared_key);

  // The info label carries the id exactly as the session line gave it.
  const upper = new Quorvel("/ws");
  upper.client_priv = q.client_priv;
  upper.session_id = kFixed.session_id.toUpperCase();
  await upper.deriveSharedKey(kFixed.server_pub, kFixed.hkdf_salt);
  assert.notEqual(hex(upper.shared_key_raw), kFixed.shared_key);
});

test("an invalid server key fails the derivation and leaves no key", async () => {
  const q = new Quorvel("/ws");
  q.client_priv = await importPrivateKey(kFixed.client_priv, kFixed.client_pub);
  q.session_id = kFixed.session_id;
  const offCurve = Buffer.from(kFixed.server_pub, "base64");
  offCurve[64] ^= 1;
  for (const bad of ["", offCurve.toString("base64"), Buffer.alloc(65, 4).toString("base64"), "not base64!"]) {
    await assert.rejects(q.deriveSharedKey(bad, kFixed.hkdf_salt));
    assert.equal(q.isKeyReady(), false);
  }
});

test("nonces and sealed contents match the fixed vectors", async () => {
  const q = new Quorvel("/ws");
  await importShared(q, kFixed.shared_key, kFixed.session_id);
  const salt = new Uint8Array(Buffer.from(kFixed.message_salt, "hex"));
  for (const m of kFixed.messages) {
    assert.equal(hex(await q.deriveNonce(m.is_response, m.seq_num, salt)), m.nonce, `seq ${m.seq_num}`);
    assert.equal(await q.decrypt(m.content, m.is_response, m.seq_num, kFixed.message_salt), kFixed.plaintext);
    assert.equal(await q.decrypt(m.content, m.is_response, m.seq_num, ` ${kFixed.message_salt.toUpperCase()}\n`), kFixed.plaintext);
  }
});

test("the nonce takes the session id with or without hyphens, in either case, and nothing else", async () => {
  const q = new Quorvel("/ws");
  await importShared(q, kFixed.shared_key, kFixed.session_id);
  const salt = new Uint8Array(Buffer.from(kFixed.message_salt, "hex"));
  for (const id of [kFixed.session_id.toUpperCase(), kFixed.session_id.replace(/-/g, "")]) {
    q.session_id = id;
    assert.equal(hex(await q.deriveNonce(false, 1, salt)), kFixed.messages[0].nonce, id);
  }
  for (const id of ["", "3f2b8c1e-7d4a-4e9b-a6c5-0d1e2f3a4b5", "3f2b8c1e-7d4a-4e9b-a6c5-0d1e2f3a4b5cd", "zf2b8c1e-7d4a-4e9b-a6c5-0d1e2f3a4b5c", "{3f2b8c1e-7d4a-4e9b-a6c5-0d1e2f3a4b5c}", null]) {
    q.session_id = id;
    await assert.rejects(q.deriveNonce(false, 1, salt), { message: "invalid UUID for nonce derivation" }, String(id));
  }
});

test("a sealed message opens only with its own number, direction, salt and key", async () => {
  const q = new Quorvel("/ws");
  await importShared(q, kFixed.shared_key, kFixed.session_id);
  const m = kFixed.messages[1];
  const wrong = [
    [m.content, !m.is_response, m.seq_num, kFixed.message_salt],
    [m.content, m.is_response, m.seq_num + 1, kFixed.message_salt],
    [m.content, m.is_response, m.seq_num, kFixed.message_salt.replace(/^a0/, "a1")],
    [m.content, m.is_response, m.seq_num, ""],
    [m.content, m.is_response, m.seq_num, "a0a"],
    [m.content, m.is_response, m.seq_num, "zz"],
    [m.content.replace(/^U/, "V"), m.is_response, m.seq_num, kFixed.message_salt],
    ["", m.is_response, m.seq_num, kFixed.message_salt],
    ["not base64!", m.is_response, m.seq_num, kFixed.message_salt],
  ];
  for (const args of wrong) await assert.rejects(q.decrypt(...args), args.join(" "));

  await importShared(q, "00".repeat(31) + "01", kFixed.session_id);
  await assert.rejects(q.decrypt(m.content, m.is_response, m.seq_num, kFixed.message_salt));
});

test("what the SDK seals, the relay's primitives open, and the other way round", async () => {
  const key = randomBytes(32);
  const sessionId = "0b6e7a3c-51d2-4f08-9c3e-7a1b2c3d4e5f";
  const q = new Quorvel("/ws");
  await importShared(q, key.toString("hex"), sessionId);
  for (const text of ["Hi", "Zwölf Boxkämpfer jagen Viktor 🥊", "<b>&amp;</b>\u2028", "x".repeat(5000)]) {
    const sealed = await q.encrypt(text, 7);
    assert.match(sealed.salt, /^[0-9a-f]{32}$/);
    assert.equal(Buffer.from(sealed.content, "base64").length, Buffer.byteLength(text) + 16);
    assert.equal(Buffer.from(sealed.content, "base64").toString("base64"), sealed.content);
    assert.equal(relay.open(key, sessionId, sealed.content, 7, false, sealed.salt), text);

    const reply = relay.seal(key, sessionId, text, 3, true);
    assert.equal(await q.decrypt(reply.content, true, 3, reply.salt), text);
  }
  const a = await q.encrypt("same", 1);
  const b = await q.encrypt("same", 1);
  assert.notEqual(a.salt, b.salt);
  assert.notEqual(a.content, b.content);
});

test("malformed UTF-8 in an opened message becomes U+FFFD", async () => {
  const key = randomBytes(32);
  const sessionId = "0b6e7a3c-51d2-4f08-9c3e-7a1b2c3d4e5f";
  const q = new Quorvel("/ws");
  await importShared(q, key.toString("hex"), sessionId);
  const salt = randomBytes(16);
  const { createCipheriv } = await import("node:crypto");
  const cipher = createCipheriv("aes-256-gcm", key, relay.deriveNonce(key, sessionId, salt, 5, true));
  const sealed = Buffer.concat([cipher.update(Buffer.from([0x61, 0xff, 0x62])), cipher.final(), cipher.getAuthTag()]);
  assert.equal(await q.decrypt(sealed.toString("base64"), true, 5, salt.toString("hex")), "a\ufffdb");
});

test("without a key, sealing and opening refuse", async () => {
  const q = new Quorvel("/ws");
  q.session_id = kFixed.session_id;
  await assert.rejects(q.encrypt("hi", 1), { message: "shared key is not initialized" });
  await assert.rejects(q.decrypt("AAAA", true, 1, ""), { message: "shared key is not initialized" });
  q.shared_key_raw = new Uint8Array(32);
  await assert.rejects(q.encrypt("hi", 1), { message: "shared key is not initialized" });
});

// The secure channel core's known-answer vectors, made with Node's WebCrypto
// and reproduced by the relay's core, when this tree has them.
const kCoreVectors = path.join(repoRoot, "tests/core/crypto_vectors.json");

test("the core's crypto vectors: key agreement, nonces, sealing and opening", {
  skip: !existsSync(kCoreVectors) && "tests/core/crypto_vectors.json is not in this tree",
}, async (t) => {
  const { agreements } = JSON.parse(readFileSync(kCoreVectors, "utf8"));
  assert.ok(agreements.length > 0);
  for (const a of agreements) {
    const q = new Quorvel("/ws");
    const clientPublic = Buffer.from(a.client_public_key, "hex").toString("base64");
    q.client_priv = await importPrivateKey(a.client_private_key, clientPublic);
    q.session_id = a.session_id;
    await q.deriveSharedKey(Buffer.from(a.server_public_key, "hex").toString("base64"), Buffer.from(a.hkdf_salt, "hex").toString("base64"));
    assert.equal(hex(q.shared_key_raw), a.shared_key, a.name);

    for (const m of a.messages) {
      const what = `${a.name}: ${m.content}`;
      // Numbers above 2^53 only survive as text or BigInt, so the vector's text is passed on.
      const salt = new Uint8Array(Buffer.from(m.salt, "hex"));
      assert.equal(hex(await q.deriveNonce(m.is_response, m.seq_num, salt)), m.nonce, what);
      assert.equal(await q.decrypt(m.ciphertext, m.is_response, m.seq_num, m.salt), m.content, what);
      if (!m.is_response && salt.length === 16) {
        const draw = t.mock.method(globalThis.crypto, "getRandomValues", (bytes) => {
          bytes.set(salt);
          return bytes;
        });
        assert.deepEqual(await q.encrypt(m.content, m.seq_num), { content: m.ciphertext, salt: m.salt }, what);
        draw.mock.restore();
      }
    }
  }
});

test("frames that arrived under one key are opened with it after a reconnect replaced the key", async () => {
  const sessionId = "0b6e7a3c-51d2-4f08-9c3e-7a1b2c3d4e5f";
  const oldKey = randomBytes(32);
  const q = new Quorvel("/ws");
  await importShared(q, oldKey.toString("hex"), sessionId);
  const delivered = [];
  q.onMessage = (m) => delivered.push(m.content);
  // Held by a delivery still in progress, as under load.
  let release;
  q.delivery_chain = new Promise((resolve) => (release = resolve));
  for (const [seq, text] of [[1, "first"], [2, "second"]]) {
    const sealed = relay.seal(oldKey, sessionId, text, seq, true);
    q.handleFrame(JSON.stringify({ content: sealed.content, is_encrypted: true, is_response: true, salt: sealed.salt, seq_num: seq }));
  }
  await importShared(q, randomBytes(32).toString("hex"), sessionId);
  release();
  await q.delivery_chain;
  assert.deepEqual(delivered, ["first", "second"]);
});
