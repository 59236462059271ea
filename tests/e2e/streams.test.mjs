// Streamed replies, typing, quick replies and the backends' events, end to
// end: what a backend sends, what the relay answers (its log line and the
// "refused" event), and what a visitor's client receives and can open.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';

let relay;
before(async () => { relay = await Relay.start({ env: { QUORVEL_STREAM_TIMEOUT: '1' } }); });
after(async () => { await relay.stop(); });

// A visitor whose client takes streams (it says so before its handshake).
async function streamingVisitor(sessionId) {
  const v = await Visitor.connect(relay.publicUrl);
  v.socket.send('/features:stream');
  await v.handshake(sessionId);
  return v;
}

// Waits for the next event frame of one kind, skipping others.
async function nextEvent(backend, kind, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const [{ msg }] = await backend.receive(1, deadline - Date.now());
    if (msg.event === kind) return msg;
  }
  throw new Error(`no ${kind} event`);
}

const unknownSession = '6f1c2a90-7e2b-4c55-9a0e-1d2b3c4d5e6f';
const many = (n, make) => Array.from({ length: n }, (_, i) => make(i));

test('each refused backend frame: its log line and the refused event, with the session when it had one', async () => {
  const backend = await Backend.connect(relay.internalUrl, { events: true });
  const v = await streamingVisitor();
  const s = v.sessionId;
  await nextEvent(backend, 'visitor_online');
  const cases = [
    ['not JSON', '{"content":', 'parse error: ', null, /^parsing Message JSON: /],
    ['bad session id', { content: 'x', session_id: 'nope' }, 'parse error: ', null, /^invalid session_id: /],
    ['empty reply', { content: '', session_id: s }, 'parse error: ', s, /^parsing Message: content is empty$/],
    ['empty final', { content: '', session_id: s, stream_id: 'f', final: true }, 'parse error: ', s,
      /^parsing Message: content is empty$/],
    ['final of the wrong type', { final: 'yes', content: 'x', session_id: s, stream_id: 'f' }, 'parse error: ', s,
      /^parsing Message JSON: json: cannot read string into field "final" of type bool$/],
    ['nine actions', { content: 'x', session_id: s, actions: many(9, (i) => ({ label: `l${i}`, value: 'v' })) },
      'parse error: ', s, /^parsing Message: too many actions \(9 > 8\)$/],
    ['a label of 61 characters', { content: 'x', session_id: s, actions: [{ label: 'é'.repeat(61), value: 'v' }] },
      'parse error: ', s, /^parsing Message: action label must be 1 to 60 characters$/],
    ['an empty label', { content: 'x', session_id: s, actions: [{ label: '', value: 'v' }] },
      'parse error: ', s, /^parsing Message: action label must be 1 to 60 characters$/],
    ['a value of 501 characters', { content: 'x', session_id: s, actions: [{ label: 'l', value: 'v'.repeat(501) }] },
      'parse error: ', s, /^parsing Message: action value must be 1 to 500 characters$/],
    ['a stream id of 65 characters', { content: 'x', session_id: s, stream_id: 'a'.repeat(65), final: false },
      'parse error: ', s, /^parsing Message: stream_id must be 1 to 64 printable ASCII characters$/],
    ['a stream id with a line break', { content: 'x', session_id: s, stream_id: 'a\nb' },
      'parse error: ', s, /^parsing Message: stream_id must be 1 to 64 printable ASCII characters$/],
    ['a reply for no session', { content: 'x', session_id: unknownSession }, 'send error: ', unknownSession,
      new RegExp(`^Cannot find connection for session: ${unknownSession}$`)],
  ];
  for (const [name, frame, label, session, reason] of cases) {
    backend.socket.send(typeof frame === 'string' ? frame : JSON.stringify(frame));
    const event = await nextEvent(backend, 'refused');
    assert.match(event.reason, reason, name);
    assert.equal(event.session_id, session ?? undefined, name);
    await relay.waitForOutput(`${label}${event.reason}`);
  }
  // The valid frames of the same kinds pass: eight actions at their bounds,
  // a stream id of 64 characters.
  backend.send({ content: 'eight', session_id: s,
    actions: many(8, (i) => ({ label: `${i}`.padEnd(60, 'l'), value: 'v'.repeat(500) })) });
  backend.send({ content: 'piece', session_id: s, stream_id: 'b'.repeat(64), final: false });
  backend.send({ content: 'piece!', session_id: s, stream_id: 'b'.repeat(64), final: true });
  const [eight] = await v.receive(1);
  assert.equal((await v.actions(eight.frame)).length, 8);
  const [piece, final] = await v.receive(2);
  assert.equal(piece.plain, 'piece');
  assert.equal(final.plain, 'piece!');
  assert.equal(final.frame.stream, piece.frame.stream);
  assert.deepEqual(await backend.log.quiet(300).then((f) => f.map((t) => JSON.parse(t).event).filter((e) => e === 'refused')), []);
  await v.close();
  await backend.close();
});

test('a streamed reply: pieces as they come, then the final, stored once and told delivered', async () => {
  const backend = await Backend.connect(relay.internalUrl, { events: true });
  const v = await streamingVisitor();
  const s = v.sessionId;
  assert.deepEqual(await nextEvent(backend, 'visitor_online'), { event: 'visitor_online', session_id: s });

  backend.send({ session_id: s, typing: true });
  assert.deepEqual(await v.log.next(1), ['/typing:on']);
  const words = ['Hello', ' there', ', ', 'visitor', '.'];
  for (const w of words) backend.send({ session_id: s, stream_id: 'r1', content: w, final: false });
  const pieces = await v.receive(words.length);
  assert.deepEqual(pieces.map((p) => p.plain), words);
  assert.deepEqual(pieces.map((p) => p.frame.delta), words.map(() => 'append'));
  // Every piece under its own number: no nonce repeats under the key.
  assert.deepEqual(pieces.map((p) => p.frame.seq_num), [1, 2, 3, 4, 5]);
  assert.match(pieces[0].frame.stream, /^[0-9a-f]{16}$/);
  assert.equal(new Set(pieces.map((p) => p.frame.stream)).size, 1);
  // A piece opened as a reply fails: its direction byte is its own.
  await assert.rejects(v.openText(pieces[0].frame.content, pieces[0].frame.salt, 1, true));

  backend.send({ session_id: s, stream_id: 'r1', content: '**Hello there, visitor.**', metadata: 'm', final: true,
    actions: [{ label: 'More', value: 'tell me more' }, { label: 'Bye', value: 'bye' }] });
  const [final] = await v.receive(1);
  assert.equal(final.plain, '**Hello there, visitor.**');
  assert.equal(final.frame.stream, pieces[0].frame.stream);
  assert.equal(final.frame.seq_num, 1);
  assert.deepEqual(await v.actions(final.frame),
    [{ label: 'More', value: 'tell me more' }, { label: 'Bye', value: 'bye' }]);
  assert.deepEqual(await nextEvent(backend, 'delivered'),
    { event: 'delivered', session_id: s, seq_num: 1, stream_id: 'r1' });
  backend.reply(s, 'plain');
  await v.receive(1);
  assert.deepEqual(await nextEvent(backend, 'delivered'), { event: 'delivered', session_id: s, seq_num: 2 });

  // Resumed: the final alone is in the history, with its quick replies, and
  // no piece comes again.
  await v.close();
  assert.deepEqual(await nextEvent(backend, 'visitor_offline'), { event: 'visitor_offline', session_id: s });
  const again = await streamingVisitor(s);
  assert.deepEqual(await nextEvent(backend, 'visitor_online'), { event: 'visitor_online', session_id: s });
  const history = await again.receive(2);
  assert.deepEqual(history.map((h) => h.plain), ['**Hello there, visitor.**', 'plain']);
  assert.equal(history[0].frame.stream, undefined);
  assert.equal((await again.actions(history[0].frame)).length, 2);
  assert.deepEqual(await again.log.quiet(300), []);
  // The quick replies go with the conversation.
  again.socket.send(`/delete:${s}`);
  assert.deepEqual(await again.log.next(1), [`/deleted:${s}`]);
  await again.close();
  await backend.close();
});

test('a visitor who opens the session mid-stream is shown the text so far, then the rest', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const first = await streamingVisitor();
  const s = first.sessionId;
  backend.send({ session_id: s, stream_id: 'long', content: 'One ', final: false });
  backend.send({ session_id: s, stream_id: 'long', content: 'two ', final: false });
  await first.receive(2);
  await first.close();

  const reloaded = await streamingVisitor(s);
  const [whole] = await reloaded.receive(1);
  assert.equal(whole.frame.delta, 'replace');
  assert.equal(whole.plain, 'One two ');
  backend.send({ session_id: s, stream_id: 'long', content: 'three', final: false });
  backend.send({ session_id: s, stream_id: 'long', content: 'One two three', final: true });
  const [piece, final] = await reloaded.receive(2);
  assert.equal(piece.plain, 'three');
  assert.equal(final.plain, 'One two three');
  assert.equal(final.frame.stream, whole.frame.stream);
  // The id is free again once its stream ended: a new stream under it is
  // a new stream to the client.
  backend.send({ session_id: s, stream_id: 'long', content: 'Again', final: false });
  backend.send({ session_id: s, stream_id: 'long', content: 'Again.', final: true });
  const [again, againFinal] = await reloaded.receive(2);
  assert.notEqual(again.frame.stream, whole.frame.stream);
  assert.equal(againFinal.frame.stream, again.frame.stream);
  await reloaded.close();
  await backend.close();
});

test('a client that does not say it takes streams gets the final reply only, and no typing', async () => {
  const backend = await Backend.connect(relay.internalUrl);
  const v = await Visitor.connect(relay.publicUrl);
  await v.handshake();
  backend.send({ session_id: v.sessionId, typing: true });
  backend.send({ session_id: v.sessionId, stream_id: 'x', content: 'par', final: false });
  backend.send({ session_id: v.sessionId, stream_id: 'x', content: 'partial', final: true });
  const [only] = await v.receive(1);
  assert.equal(only.plain, 'partial');
  assert.deepEqual(await v.log.quiet(300), []);
  await v.close();
  await backend.close();
});

test('a stream its backend never ends is stored as far as it came; a session holds eight streams at most', async () => {
  const backend = await Backend.connect(relay.internalUrl, { events: true });
  const v = await streamingVisitor();
  const s = v.sessionId;
  for (let i = 0; i < 8; i++) backend.send({ session_id: s, stream_id: `s${i}`, content: `part ${i}`, final: false });
  backend.send({ session_id: s, stream_id: 's8', content: 'one too many', final: false });
  const refused = await nextEvent(backend, 'refused');
  assert.deepEqual(refused, { event: 'refused', session_id: s, reason: `stream refused: session ${s} has 8 streams open` });
  await v.receive(8);
  // QUORVEL_STREAM_TIMEOUT is 1 s here: each is ended and stored.
  await relay.waitForOutput('stream timed out', 5000);
  const finals = await v.receive(8, 5000);
  assert.deepEqual(finals.map((f) => f.plain).sort(), many(8, (i) => `part ${i}`));
  assert.deepEqual(finals.map((f) => f.frame.seq_num).sort((a, b) => a - b), [1, 2, 3, 4, 5, 6, 7, 8]);
  await v.close();
  await backend.close();
});

test('a backend that did not ask for events gets none', async () => {
  const plain = await Backend.connect(relay.internalUrl);
  const v = await streamingVisitor();
  plain.reply(v.sessionId, 'hi');
  plain.send({ content: '', session_id: v.sessionId });
  await v.receive(1);
  await v.close();
  assert.deepEqual(await plain.log.quiet(300), []);
  await plain.close();
});

test('nobody there: a visitor who writes is told at once, in the relay\'s words; the message waits for the first backend', async () => {
  const quiet = await Relay.start({ env: { QUORVEL_AWAY_TEXT: 'Back soon: we answer within a day.' } });
  try {
    const v = await Visitor.connect(quiet.publicUrl);
    v.socket.send('/features:stream,away');
    await v.handshake();
    await v.send('anyone?');
    assert.deepEqual(await v.log.next(1), ['/away:Back soon: we answer within a day.']);
    // A client that did not ask is told nothing.
    const old = await Visitor.connect(quiet.publicUrl);
    await old.handshake();
    await old.send('hello?');
    const backend = await Backend.connect(quiet.internalUrl);
    const waiting = await backend.receive(2);
    assert.deepEqual(waiting.map((w) => w.msg.content).sort(), ['anyone?', 'hello?']);
    assert.deepEqual(await old.log.quiet(200), []);
    // With a backend there, nothing is said.
    await v.send('still there?');
    await backend.receive(1);
    assert.deepEqual(await v.log.quiet(300), []);
    await Promise.all([v.close(), old.close(), backend.close()]);
  } finally {
    await quiet.stop();
  }
});
