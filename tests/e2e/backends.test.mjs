// Several backends on the internal channel share the visitors' messages:
// each message reaches exactly one of them, none is lost while no backend is
// connected or when one goes away.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';

let relay;
before(async () => { relay = await Relay.start(); });
after(async () => { await relay.stop(); });

async function visitorsWithSessions(n) {
  const visitors = [];
  for (let i = 0; i < n; i++) {
    const v = await Visitor.connect(relay.publicUrl);
    await v.handshake();
    visitors.push(v);
  }
  return visitors;
}

test('seventeen messages with no backend wait and arrive in order', async () => {
  const visitors = await visitorsWithSessions(17);
  for (let i = 0; i < 17; i++) {
    await visitors[i].send(`m${i}`);
    // Each is stored before the next visitor sends.
    await relay.waitForOutput(`message (decrypted)=m${i} `);
  }
  const backend = await Backend.connect(relay.internalUrl);
  const got = await backend.receive(17);
  assert.deepEqual(got.map((g) => g.msg.content), visitors.map((_, i) => `m${i}`));
  await backend.close();
  await Promise.all(visitors.map((v) => v.close()));
});

test('two backends: each message reaches exactly one', async () => {
  const a = await Backend.connect(relay.internalUrl);
  const b = await Backend.connect(relay.internalUrl);
  const [visitor] = await visitorsWithSessions(1);
  for (let i = 1; i <= 40; i++) await visitor.send(`n${i}`);
  await new Promise((r) => setTimeout(r, 500));
  const seen = [...a.log.frames, ...b.log.frames].map((t) => JSON.parse(t).content);
  assert.equal(seen.length, 40);
  assert.equal(new Set(seen).size, 40);
  await visitor.close();
  await a.close();
  await b.close();
});

test('two backends replying to one session at once are numbered without gaps or repeats', async () => {
  const a = await Backend.connect(relay.internalUrl);
  const b = await Backend.connect(relay.internalUrl);
  const [visitor] = await visitorsWithSessions(1);
  for (let i = 0; i < 25; i++) {
    a.reply(visitor.sessionId, `a${i}`);
    b.reply(visitor.sessionId, `b${i}`);
  }
  const replies = await visitor.receive(50);
  assert.deepEqual(replies.map((r) => r.frame.seq_num), Array.from({ length: 50 }, (_, i) => i + 1));
  assert.equal(new Set(replies.map((r) => r.plain)).size, 50);
  await visitor.close();
  await a.close();
  await b.close();
});

test('a backend that closes hands every later message to the next one', async () => {
  const leaving = await Backend.connect(relay.internalUrl);
  const [visitor] = await visitorsWithSessions(1);
  await visitor.send('first');
  assert.equal((await leaving.receive())[0].msg.content, 'first');
  await leaving.close(1000);
  for (let i = 0; i < 5; i++) await visitor.send(`later${i}`);
  await new Promise((r) => setTimeout(r, 300));
  const staying = await Backend.connect(relay.internalUrl);
  const got = await staying.receive(5);
  assert.deepEqual(got.map((g) => g.msg.content).sort(), ['later0', 'later1', 'later2', 'later3', 'later4']);
  assert.doesNotMatch(relay.stdout, /read error: .*1000/);
  await staying.close();
  await visitor.close();
});

test("one backend's burst of replies to several sessions keeps each session's order, live and stored", async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const visitors = await visitorsWithSessions(3);
  // Interleaved, with an unroutable reply in the middle of the burst.
  for (let i = 0; i < 20; i++) {
    for (const [k, v] of visitors.entries()) backend.reply(v.sessionId, `v${k}r${i}`);
    if (i === 10) backend.reply('00000000-0000-4000-8000-000000000000', 'nobody');
  }
  const expected = (k) => Array.from({ length: 20 }, (_, i) => [`v${k}r${i}`, i + 1]);
  for (const [k, v] of visitors.entries()) {
    const got = await v.receive(20);
    assert.deepEqual(got.map((r) => [r.plain, r.frame.seq_num]), expected(k));
  }
  await relay.waitForOutput('send error: Cannot find connection for session: 00000000-0000-4000-8000-000000000000');
  await Promise.all(visitors.map((v) => v.close()));

  const again = await Visitor.connect(relay.publicUrl);
  await again.handshake(visitors[1].sessionId);
  const history = await again.receive(20);
  assert.deepEqual(history.map((h) => [h.plain, h.frame.seq_num]), expected(1));
  await again.close();
  await backend.close();
});
