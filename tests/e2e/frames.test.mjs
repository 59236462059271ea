// What the public channel refuses, and how the internal channel routes
// replies: every refusal is a plain line on the relay's standard output and
// leaves the connection open.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import WebSocket from 'ws';
import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';

let relay;
before(async () => { relay = await Relay.start(); });
after(async () => { await relay.stop(); });

async function openSession() {
  const visitor = await Visitor.connect(relay.publicUrl);
  const session = await visitor.handshake();
  return { visitor, session };
}

// Sends a frame and waits for the relay's parse error line about it.
async function expectRefused(visitor, frame, line) {
  const before = relay.stdout.length;
  visitor.socket.send(frame);
  const deadline = Date.now() + 5000;
  while (!relay.stdout.slice(before).includes(line)) {
    if (Date.now() > deadline) assert.fail(`no line ${JSON.stringify(line)} for ${frame}; got:\n${relay.stdout.slice(before)}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('frames dropped before any handshake, and failed handshakes', async () => {
  const visitor = await Visitor.connect(relay.publicUrl);
  const cases = [
    ['', 'parse error: parsing Message JSON: '],
    ['[1,2]', 'parse error: parsing Message JSON: json: cannot read array into an object'],
    ['"text"', 'parse error: parsing Message JSON: json: cannot read string into an object'],
    ['{"content":""}', 'parse error: parsing Message: content is empty'],
    ['{"content":"x","salt":"zz"}', 'parse error: encoding/hex: invalid byte: U+007A \'z\''],
    ['{"content":"eA==","seq_num":1}', 'parse error: encrypt/decrypt: session must be present and have valid Id'],
    ['/open:', 'parse error: invalid format, expected session_id:pubkey'],
    ['/open:not-a-uuid:key', 'parse error: invalid UUID length: 10'],
    ['/create:', 'parse error: ecdh: invalid public key'],
    ['/create:!!!', 'parse error: illegal base64 data at input byte 0'],
  ];
  for (const [frame, line] of cases) await expectRefused(visitor, frame, line);
  await relay.waitForOutput('ERRO OpenSession() derive error');
  visitor.socket.send('//hello there');
  await relay.waitForOutput('WARN Unknown command websocket=web');
  await relay.waitForOutput('command=hello there');
  assert.deepEqual(await visitor.log.quiet(100), [], 'nothing is ever answered to a refused frame');
  // Still open: a handshake with several slashes works.
  await visitor.newKeyPair();
  visitor.socket.send(`///create:${visitor.clientKey}`);
  assert.match((await visitor.log.next())[0], /^\/session:/);
  await visitor.close();
});

test('sequence numbers must rise; bad ciphertexts are dropped', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const { visitor, session } = await openSession();
  const id = session.id;
  const refusedSeq = (seq, max) => `parse error: message seqnum (${seq}) is lower than current session (${id}) SeqInMax (${max})`;

  await expectRefused(visitor, JSON.stringify(await visitor.seal('zero', 0).then((s) => ({ ...s, seq_num: 0 }))), refusedSeq(0, 0));
  await expectRefused(visitor, JSON.stringify({ ...(await visitor.seal('none', 0)) }), refusedSeq(0, 0));
  await visitor.send('seven', { seqNum: 7 });
  assert.equal((await backend.receive())[0].msg.content, 'seven');
  await expectRefused(visitor, JSON.stringify({ ...(await visitor.seal('again', 7)), seq_num: 7 }), refusedSeq(7, 7));
  await visitor.send('twenty', { seqNum: 20 });
  assert.equal((await backend.receive())[0].msg.content, 'twenty');
  await expectRefused(visitor, JSON.stringify({ ...(await visitor.seal('nine', 9)), seq_num: 9 }), refusedSeq(9, 20));

  // Sealed for another number, for the other direction, or not sealed at all.
  const wrongNumber = { ...(await visitor.seal('x', 30)), seq_num: 31 };
  const wrongDirection = { ...(await visitor.seal('x', 32, { isResponse: true })), seq_num: 32 };
  const plain = { content: 'hello', seq_num: 33, is_encrypted: false, salt: '' };
  for (const frame of [wrongNumber, wrongDirection]) {
    await expectRefused(visitor, JSON.stringify(frame), 'parse error: cipher: message authentication failed');
  }
  await expectRefused(visitor, JSON.stringify(plain), 'parse error: illegal base64 data at input byte 4');
  await expectRefused(visitor, JSON.stringify({ content: '\n', seq_num: 34 }), 'parse error: decrypt: empty ciphertext');

  // Keys in other letter case; no metadata reaches the backend as "".
  const sealed = await visitor.seal('cased', 40);
  visitor.socket.send(JSON.stringify({ CONTENT: sealed.content, Seq_Num: 40, SALT: sealed.salt.toUpperCase() }));
  const [{ text }] = await backend.receive();
  assert.equal(text, `{"content":"cased","metadata":"","session_id":"${id}"}`);

  // A binary frame is read like a text frame.
  const bin = await visitor.seal('binary', 41);
  visitor.socket.send(Buffer.from(JSON.stringify({ ...bin, seq_num: 41 })));
  assert.equal((await backend.receive())[0].msg.content, 'binary');
  assert.deepEqual(await visitor.log.quiet(100), []);
  await visitor.close();
  await backend.close();
});

test('replies are routed by session id in every accepted form', async () => {
  const { visitor, session } = await openSession();
  const backend = await Backend.connect(relay.internalUrl);
  const id = session.id;
  const forms = [id, id.toUpperCase(), id.replaceAll('-', ''), `{${id}}`, `urn:uuid:${id}`, `URN:UUID:${id.toUpperCase()}`];
  for (const form of forms) backend.reply(form, `via ${form}`);
  // Keys in other letter case, and a binary frame.
  backend.socket.send(JSON.stringify({ Content: 'cased keys', SESSION_ID: id }));
  backend.socket.send(Buffer.from(JSON.stringify({ content: 'binary', session_id: id })));
  const replies = await visitor.receive(forms.length + 2);
  assert.deepEqual(replies.map((r) => r.plain), [...forms.map((f) => `via ${f}`), 'cased keys', 'binary']);
  assert.deepEqual(replies.map((r) => r.frame.seq_num), [1, 2, 3, 4, 5, 6, 7, 8]);
  assert.ok(replies.every((r) => !('metadata' in r.frame)));
  await visitor.close();
  await backend.close();
});

test('replies the relay cannot route', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const stranger = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const lines = [
    [{ content: '', session_id: stranger }, 'parse error: parsing Message: content is empty'],
    [{ content: 5, session_id: stranger }, 'parse error: parsing Message JSON: json: cannot read number into field "content" of type string'],
    [{ content: 'x', session_id: 'nope' }, 'parse error: invalid session_id: invalid UUID length: 4'],
    [{ content: 'x', session_id: `urn:uuix:${stranger}` }, 'parse error: invalid session_id: invalid urn prefix: "urn:uuix:"'],
    [{ content: 'x', session_id: stranger.replace('-', 'x') }, 'parse error: invalid session_id: invalid UUID format'],
    [{ content: 'x', session_id: stranger.toUpperCase() }, `send error: Cannot find connection for session: ${stranger}`],
  ];
  for (const [frame, line] of lines) {
    backend.socket.send(JSON.stringify(frame));
    await relay.waitForOutput(line);
  }
  await backend.close();
});

test('a reply to a visitor that has gone is kept for its next visit', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const { visitor, session } = await openSession();
  backend.reply(session.id, 'one');
  await visitor.receive();
  await visitor.close();
  // The relay notices the close; from then on the session has no connection.
  await new Promise((r) => setTimeout(r, 200));
  backend.reply(session.id, 'while away');
  await relay.waitForOutput('reply stored for later');

  const again = await Visitor.connect(relay.publicUrl);
  const resumed = await again.handshake(session.id);
  assert.equal(resumed.seqOut, 2);
  assert.deepEqual((await again.receive(2)).map((r) => [r.plain, r.frame.seq_num]), [['one', 1], ['while away', 2]]);
  await again.close();
  await backend.close();
});

test('the upgrade refuses a page of another origin', async () => {
  const socket = new WebSocket(relay.publicUrl, { headers: { Origin: 'https://elsewhere.example' } });
  const status = await new Promise((resolve) => socket.once('unexpected-response', (req, res) => resolve(res.statusCode)));
  assert.equal(status, 403);
  await relay.waitForOutput('ERRO upgrade error');
});

// The largest visitor frame: a 1 MiB plain text as base64 ciphertext (tag
// included) and 64 KiB for the rest of the frame.
const kMaxVisitorFrame = Math.floor((1024 * 1024 + 16 + 2) / 3) * 4 + 64 * 1024;

test('a visitor message of 1 MiB of plain text is relayed; a larger frame ends the connection with 1009', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const visitor = await Visitor.connect(relay.publicUrl);
  await visitor.handshake();
  const text = 'é'.repeat(512 * 1024);  // 1 MiB of UTF-8
  await visitor.send(text, { metadata: 'm'.repeat(32 * 1024) });
  const [{ msg }] = await backend.receive(1, 15000);
  assert.ok(msg.content === text, `the backend got ${msg.content.length} characters`);

  visitor.socket.send('x'.repeat(kMaxVisitorFrame));
  await relay.waitForOutput('parse error: parsing Message JSON');
  visitor.socket.send('x'.repeat(kMaxVisitorFrame + 1));
  // The rest of the oversized message is still on its way when the relay
  // answers: its close must reach the sender all the same, not a reset.
  const { code } = await visitor.closed;
  assert.equal(code, 1009);
  await relay.waitForOutput('ERRO read error');

  const sender = await Backend.connect(relay.internalUrl);
  sender.socket.send('x'.repeat(16 * 1024 * 1024 + 1));
  assert.equal(await sender.closed, 1009);
  await backend.close();
});
