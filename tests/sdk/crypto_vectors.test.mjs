import test from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';

import { FIXTURE_PATH, cryptoVectorsText, makeCryptoVectors } from './make_crypto_vectors.mjs';

test('the committed crypto vectors are what the generator makes', async () => {
  const committed = await readFile(FIXTURE_PATH, 'utf8');
  assert.deepEqual(JSON.parse(committed), await makeCryptoVectors());
  assert.equal(committed, await cryptoVectorsText());
});

test('every vector opens again with Web Crypto', async () => {
  const { agreements } = await makeCryptoVectors();
  for (const a of agreements) {
    const key = await globalThis.crypto.subtle.importKey('raw', Buffer.from(a.shared_key, 'hex'), 'AES-GCM', false, ['decrypt']);
    for (const m of a.messages) {
      const plain = await globalThis.crypto.subtle.decrypt(
        { name: 'AES-GCM', iv: Buffer.from(m.nonce, 'hex'), tagLength: 128 },
        key,
        Buffer.from(m.ciphertext, 'base64'),
      );
      assert.equal(new TextDecoder().decode(plain), m.content);
    }
  }
});
