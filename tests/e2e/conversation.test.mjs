// A visitor and a backend talk through a real relay: handshake, sealed
// messages both ways, resumption with history, and a relay restart.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';

let relay;
before(async () => { relay = await Relay.start(); });
after(async () => { await relay.stop(); });

const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

test('a new session: handshake, message to the backend, sealed reply back', async () => {
  const visitor = await Visitor.connect(relay.publicUrl);
  const backend = await Backend.connect(relay.internalUrl);
  const session = await visitor.handshake();
  assert.match(session.id, UUID);
  assert.equal(session.serverKey.length, 88);
  assert.equal(Buffer.from(session.salt, 'base64').length, 32);
  assert.deepEqual([session.seqOut, session.seqInMax], [0, 0]);

  await visitor.send('Hello <b>relay</b> & co', { metadata: 'username:user1' });
  const [{ text }] = await backend.receive();
  assert.equal(text, `{"content":"Hello \\u003cb\\u003erelay\\u003c/b\\u003e \\u0026 co","metadata":"username:user1","session_id":"${session.id}"}`);

  backend.reply(session.id, 'Hi there', 'bot');
  const [reply] = await visitor.receive();
  assert.equal(reply.plain, 'Hi there');
  assert.deepEqual(Object.keys(reply.frame), ['content', 'created_at', 'id', 'is_encrypted', 'is_response', 'metadata', 'salt', 'seq_num', 'session_id']);
  assert.equal(reply.frame.seq_num, 1);
  assert.equal(reply.frame.is_response, true);
  assert.equal(reply.frame.is_encrypted, true);
  assert.equal(reply.frame.metadata, 'bot');
  assert.equal(reply.frame.salt.length, 32);
  assert.ok(Math.abs(reply.frame.created_at - Date.now()) < 60000);

  await relay.waitForOutput('NEW SESSION CREATED');
  await relay.waitForOutput('INCOMING MESSAGE\n');
  await relay.waitForOutput('OUTGOING MESSAGE\n');
  await visitor.close();
  await backend.close();
});

test('a resumed session keeps its counters and replays the 30 newest messages, oldest first', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const first = await Visitor.connect(relay.publicUrl);
  const { id } = await first.handshake();
  // 16 visitor messages and 16 replies: 32 stored, the 30 newest come back.
  for (let i = 1; i <= 16; i++) {
    await first.send(`q${i}`);
    await backend.receive();
    backend.reply(id, `a${i}`);
    await first.receive();
  }
  await first.close();

  const again = await Visitor.connect(relay.publicUrl);
  const session = await again.handshake(id.toUpperCase());
  assert.equal(session.id, id);
  assert.deepEqual([session.seqOut, session.seqInMax], [16, 16]);
  const history = await again.receive(30);
  const expected = [];
  for (let i = 1; i <= 16; i++) expected.push([`q${i}`, false, i], [`a${i}`, true, i]);
  assert.deepEqual(history.map((h) => [h.plain, h.frame.is_response, h.frame.seq_num]), expected.slice(2));
  assert.deepEqual(await again.log.quiet(200), []);

  // Numbering goes on from the stored counters.
  assert.equal(await again.send('q17'), 17);
  assert.equal((await backend.receive())[0].msg.content, 'q17');
  backend.reply(id, 'a17');
  assert.equal((await again.receive())[0].frame.seq_num, 17);
  await again.close();
  await backend.close();
});

test('resuming an unknown or malformed id', async () => {
  const unknown = '0f8fad5b-d9cb-469f-a165-70867728950e';
  const visitor = await Visitor.connect(relay.publicUrl);
  const session = await visitor.handshake(unknown);
  assert.notEqual(session.id, unknown);
  assert.deepEqual([session.seqOut, session.seqInMax], [0, 0]);
  await relay.waitForOutput(`session ${unknown} not found, creating a new one`);

  const braces = await Visitor.connect(relay.publicUrl);
  const resumed = await braces.handshake(`{${session.id}}`);
  assert.equal(resumed.id, session.id);
  await visitor.close();
  await braces.close();
});

test('a conversation survives a relay restart', async () => {
  const own = await Relay.start();
  let backend = await Backend.connect(own.internalUrl);
  let visitor = await Visitor.connect(own.publicUrl);
  const { id } = await visitor.handshake();
  await visitor.send('before restart');
  await backend.receive();
  backend.reply(id, 'echo: before restart');
  await visitor.receive();

  await own.stop({ keepDir: true });
  const restarted = await Relay.start({ dir: own.dir });
  restarted.ownsDir = true;
  try {
    backend = await Backend.connect(restarted.internalUrl);
    visitor = await Visitor.connect(restarted.publicUrl);
    const session = await visitor.handshake(id);
    assert.deepEqual([session.id, session.seqOut, session.seqInMax], [id, 1, 1]);
    const history = await visitor.receive(2);
    assert.deepEqual(history.map((h) => h.plain), ['before restart', 'echo: before restart']);
    assert.equal(await visitor.send('after restart'), 2);
    const [{ msg }] = await backend.receive();
    backend.reply(msg.session_id, `echo: ${msg.content}`);
    const [reply] = await visitor.receive();
    assert.deepEqual([reply.plain, reply.frame.seq_num], ['echo: after restart', 2]);
  } finally {
    await restarted.stop();
  }
});

test('a reply goes to the session it addresses, also after the connection has moved on to another one', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const visitor = await Visitor.connect(relay.publicUrl);
  const a = await visitor.handshake();
  await visitor.send('in A');
  await backend.receive();
  const b = await visitor.handshake();
  assert.notEqual(a.id, b.id);

  // The connection holds B now: a reply to A waits in A's history, numbered
  // there, and B's numbers are untouched.
  backend.reply(a.id, 'for A');
  backend.reply(b.id, 'for B');
  const [reply] = await visitor.receive();
  assert.equal(reply.plain, 'for B');
  assert.equal(reply.frame.session_id, b.id);
  assert.equal(reply.frame.seq_num, 1);
  await visitor.close();

  const back = await Visitor.connect(relay.publicUrl);
  const resumed = await back.handshake(a.id);
  assert.equal(resumed.seqOut, 1);
  const history = await back.receive(2);
  assert.deepEqual(history.map((m) => [m.frame.session_id, m.frame.is_response, m.plain]),
    [[a.id, false, 'in A'], [a.id, true, 'for A']]);
  await back.close();
  await backend.close();
});

test('a deleted conversation never reaches a backend, not even what waited for one', async () => {
  const visitor = await Visitor.connect(relay.publicUrl);
  const { id } = await visitor.handshake();
  await visitor.send('secret, then deleted');
  visitor.socket.send(`/delete:${id}`);
  assert.deepEqual(await visitor.log.next(1), [`/deleted:${id}`]);
  // A marker sent afterwards by another visitor: once the backend has it,
  // everything that waited before it has been handed over.
  const other = await Visitor.connect(relay.publicUrl);
  const marker = await other.handshake();
  await other.send('marker');

  const backend = await Backend.connect(relay.internalUrl);
  const received = [];
  while (!received.some((m) => m.session_id === marker.id)) received.push((await backend.receive())[0].msg);
  assert.deepEqual(received.filter((m) => m.session_id === id), []);
  await visitor.close();
  await other.close();
  await backend.close();
});
