// Known-answer vectors for the secure channel, computed with Web Crypto
// alone (ECDH P-256, HKDF-SHA-256, HMAC-SHA-256, AES-GCM): the algorithm set
// the browser client runs. The relay's own tests must reproduce every value.
//
//   node tests/sdk/make_crypto_vectors.mjs   rewrites tests/core/crypto_vectors.json

import { writeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

const { subtle } = globalThis.crypto;

export const FIXTURE_PATH = fileURLToPath(new URL('../core/crypto_vectors.json', import.meta.url));

// Fixed P-256 key pairs; each scalar d is the SHA-256 of a label.
const KEYS = {
  serverA: {
    d: 'e9188aead7c01b83174fdba758527ea821bc74ba5031971023852b8749ccc1e4',
    x: 'gHaSY_qZkbBTlOlNpmHN0Zt2pSn6QSzSGSQY8N2zHyE',
    y: 'D1nh4kBROkrLdallGrH3Vjur4m-Civ6mx4UuLy7Lx1A',
  },
  clientA: {
    d: '133bb4a8079095ba0ee011b4cd905f441510d08d7d05d2f75e6059591aecffb3',
    x: 'y0fPF1T3YROSrT91k9hsqqXjPAjdNFKRu4jmSID_WPM',
    y: 'S1eyBR0xW5FjNnnHxPi2Ck8CcBXiaAowB6pfVrHvefs',
  },
  serverB: {
    d: '3aa4d102e9edc15a657293c2abf5c95cdfb11de8c1491c047a0181d2a5b27ec6',
    x: 'EL3QvaR6B7-d_epHQ5ibct3DMHXIHS_KALnYon1k9uc',
    y: '3reatFRrReEvSOdo0Uao7M68Sq6fvESFSu9X7txNOQU',
  },
  clientB: {
    d: '7134dc964a66161d517ed0ac79a2385edfc4a43c550dade127910c24c71cee88',
    x: 'TUvatdK_NVPo41g9hmfFfpSZ2-6XFBazHqh7llLUw6U',
    y: 'VyP68f4EuEd-GYHuq-AKeC88NilBlooCqhSSAE-yUnc',
  },
};

const SALT_1 = '00112233445566778899aabbccddeeff';
const SALT_2 = 'f0e1d2c3b4a5968778695a4b3c2d1e0f';
const SALT_32 = '0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff';

// Each agreement: the two key pairs, the session, the server's HKDF salt,
// and messages in both directions under the agreed key.
const AGREEMENTS = [
  {
    name: 'new session, 32-byte HKDF salt',
    server: KEYS.serverA,
    client: KEYS.clientA,
    session_id: '3f2b8c1e-9d4a-4e6b-8f0c-1a2b3c4d5e6f',
    hkdf_salt: '000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f',
    messages: [
      { is_response: false, seq_num: '1', salt: SALT_1, content: 'Hello there' },
      // Same number and salt as above: only the direction byte differs.
      { is_response: true, seq_num: '1', salt: SALT_1, content: 'Hello there' },
      { is_response: true, seq_num: '2', salt: SALT_2, content: 'Grüße, 世界 🙂 <b>&</b> "quoted"\nnext line' },
      { is_response: false, seq_num: '18446744073709551615', salt: SALT_2, content: 'largest sequence number' },
      // A visitor frame may carry a salt of any length, also none.
      { is_response: false, seq_num: '2', salt: '', content: 'no salt' },
      { is_response: false, seq_num: '3', salt: SALT_32, content: 'a 32-byte salt' },
      // The browser can seal an empty text; the relay opens it to "" but
      // refuses to seal one.
      { is_response: false, seq_num: '4', salt: SALT_1, content: '' },
    ],
  },
  {
    name: 'resumed session, 16-byte HKDF salt',
    server: KEYS.serverB,
    client: KEYS.clientB,
    session_id: 'c0ffee00-1234-4abc-9def-0123456789ab',
    hkdf_salt: 'a0a1a2a3a4a5a6a7a8a9aaabacadaeaf',
    messages: [
      { is_response: true, seq_num: '41', salt: SALT_1, content: 'history replay' },
      { is_response: false, seq_num: '42', salt: SALT_2, content: 'x'.repeat(100) },
    ],
  },
];

const hexToBytes = (hex) => Uint8Array.from(hex.match(/../g) ?? [], (pair) => parseInt(pair, 16));
const bytesToHex = (bytes) => Buffer.from(bytes).toString('hex');
const bytesToBase64 = (bytes) => Buffer.from(bytes).toString('base64');
const utf8 = (text) => new TextEncoder().encode(text);

const ECDH = { name: 'ECDH', namedCurve: 'P-256' };

async function importPrivate({ d, x, y }) {
  const jwk = { kty: 'EC', crv: 'P-256', d: Buffer.from(d, 'hex').toString('base64url'), x, y };
  return subtle.importKey('jwk', jwk, ECDH, false, ['deriveBits']);
}

async function importPublic({ x, y }) {
  return subtle.importKey('jwk', { kty: 'EC', crv: 'P-256', x, y }, ECDH, true, []);
}

function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

// The browser client's nonce: HMAC-SHA-256 over label, session id bytes,
// salt, big-endian sequence number and direction byte; the first 12 bytes.
async function deriveNonce(keyRaw, sessionId, salt, seqNum, isResponse) {
  const hmacKey = await subtle.importKey('raw', keyRaw, { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
  const seq = new Uint8Array(8);
  new DataView(seq.buffer).setBigUint64(0, BigInt(seqNum), false);
  const data = concat(
    utf8('quorvel/v1:gcm-nonce'),
    hexToBytes(sessionId.replaceAll('-', '')),
    salt,
    seq,
    Uint8Array.of(isResponse ? 1 : 0),
  );
  return new Uint8Array(await subtle.sign('HMAC', hmacKey, data)).slice(0, 12);
}

async function makeAgreement(input) {
  const serverPriv = await importPrivate(input.server);
  const clientPriv = await importPrivate(input.client);
  const serverPub = await importPublic(input.server);
  const clientPub = await importPublic(input.client);

  const secret = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: serverPub }, clientPriv, 256));
  const reverse = new Uint8Array(await subtle.deriveBits({ name: 'ECDH', public: clientPub }, serverPriv, 256));
  if (bytesToHex(secret) !== bytesToHex(reverse)) throw new Error('ECDH is not symmetric');

  // As the browser client does it: HKDF straight into an AES-GCM key, then
  // exported for the nonce HMAC.
  const ikm = await subtle.importKey('raw', secret, 'HKDF', false, ['deriveKey']);
  const aesKey = await subtle.deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: hexToBytes(input.hkdf_salt), info: utf8('quorvel/v1:' + input.session_id) },
    ikm,
    { name: 'AES-GCM', length: 256 },
    true,
    ['encrypt', 'decrypt'],
  );
  const keyRaw = new Uint8Array(await subtle.exportKey('raw', aesKey));

  const messages = [];
  for (const m of input.messages) {
    const nonce = await deriveNonce(keyRaw, input.session_id, hexToBytes(m.salt), m.seq_num, m.is_response);
    const sealed = await subtle.encrypt({ name: 'AES-GCM', iv: nonce, tagLength: 128 }, aesKey, utf8(m.content));
    messages.push({ ...m, nonce: bytesToHex(nonce), ciphertext: bytesToBase64(new Uint8Array(sealed)) });
  }

  return {
    name: input.name,
    server_private_key: input.server.d,
    server_public_key: bytesToHex(new Uint8Array(await subtle.exportKey('raw', serverPub))),
    client_private_key: input.client.d,
    client_public_key: bytesToHex(new Uint8Array(await subtle.exportKey('raw', clientPub))),
    session_id: input.session_id,
    hkdf_salt: input.hkdf_salt,
    shared_secret: bytesToHex(secret),
    shared_key: bytesToHex(keyRaw),
    messages,
  };
}

export async function makeCryptoVectors() {
  const agreements = [];
  for (const input of AGREEMENTS) agreements.push(await makeAgreement(input));
  return { agreements };
}

// The fixture's exact text, so that a regenerated file is byte-identical.
export async function cryptoVectorsText() {
  return JSON.stringify(await makeCryptoVectors(), null, 2) + '\n';
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  await writeFile(FIXTURE_PATH, await cryptoVectorsText());
  console.log(`wrote ${FIXTURE_PATH}`);
}
