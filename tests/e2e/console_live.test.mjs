// The console's live channel on a real relay, through its wire frames: a
// visitor, a backend taking events and an operator's console, each on its
// own socket. What the browser page makes of these frames is the widget
// suite's; here every frame and every refusal is checked as sent.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { Console as ConsoleAt, nextOf, openConsole, operatorLine, request, signIn as signInAt } from '../support/console_client.mjs';
import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';

const folder = mkdtempSync(path.join(os.tmpdir(), 'quorvel-console-live-'));
const operatorsFile = path.join(folder, 'operators');
let relay;

const signIn = (name, password) => signInAt(relay.internalPort, name, password);
const Console = { open: (name, password) => ConsoleAt.open(relay.internalPort, name, password) };

before(async () => {
  writeFileSync(operatorsFile, operatorLine('alice', 'open sesame') + operatorLine('bob', 'letmein'), { mode: 0o600 });
  relay = await Relay.start({ env: { QUORVEL_OPERATORS_FILE: operatorsFile } });
});

after(async () => {
  await relay?.stop();
  rmSync(folder, { recursive: true, force: true });
});

async function visitor() {
  const v = await Visitor.connect(relay.publicUrl);
  v.socket.send('/features:stream,away');
  const { id } = await v.handshake();
  return { v, id };
}

test('an operator answers a visitor, takes the conversation over from the bot and hands it back', async (t) => {
  const bot = await Backend.connect(relay.internalUrl, { events: true });
  t.after(() => bot.close());
  const { v, id } = await visitor();
  t.after(() => v.close());
  const alice = await Console.open('alice', 'open sesame');
  t.after(() => alice.socket.close());
  assert.equal((await alice.next('ready')).operator, 'alice');
  await alice.next('conversations');

  await v.send('hello, anyone?');
  assert.equal((await nextOf(bot, (m) => m.content !== undefined)).content, 'hello, anyone?');
  const listed = await alice.next('conversation', (f) => f.item.session_id === id);
  assert.deepEqual({ ...listed.item, last_at: 0 },
    { session_id: id, last_text: 'hello, anyone?', last_at: 0, online: true, holder: null, unread: 1 });

  alice.send({ type: 'open', session_id: id });
  const page = await alice.next('history');
  assert.deepEqual(page.messages.map((m) => [m.from, m.text]), [['visitor', 'hello, anyone?']]);
  assert.equal(page.more, false);

  // The visitor's typing reaches the console that has the conversation open,
  // the operator's reaches the visitor.
  v.socket.send('/typing:on');
  assert.equal((await alice.next('typing')).typing, true);
  alice.send({ type: 'typing', session_id: id, typing: true });
  assert.deepEqual(await v.log.next(1), ['/typing:on']);

  alice.send({ type: 'reply', session_id: id, text: 'Alice here, how can I help?' });
  const [answer] = await v.receive(1);
  assert.equal(answer.plain, 'Alice here, how can I help?');
  const echoed = await alice.next('message');
  assert.deepEqual([echoed.message.from, echoed.message.operator, echoed.message.text],
    ['operator', 'alice', 'Alice here, how can I help?']);
  assert.equal((await alice.next('conversation', (f) => f.item.unread === 0)).item.session_id, id);

  // Taken over: the bot hears of it, gets no more of the visitor, and its
  // replies for the conversation are refused.
  alice.send({ type: 'take_over', session_id: id });
  assert.deepEqual(await nextOf(bot, (m) => m.event === 'handover'), { event: 'handover', session_id: id, to: 'operator' });
  assert.equal((await alice.next('conversation', (f) => f.item.holder === 'alice')).item.session_id, id);
  await v.send('are you a person?');
  assert.equal((await alice.next('message')).message.text, 'are you a person?');
  bot.reply(id, 'I am the bot');
  const refused = await nextOf(bot, (m) => m.event === 'refused');
  assert.deepEqual(refused, { event: 'refused', session_id: id, reason: `session ${id} is answered by an operator` });
  assert.deepEqual((await bot.log.quiet(300)).filter((t) => JSON.parse(t).content !== undefined), []);
  assert.deepEqual(await v.log.quiet(100), []);

  // Another operator may take it over; only the holder hands it back.
  const bob = await Console.open('bob', 'letmein');
  t.after(() => bob.socket.close());
  bob.send({ type: 'hand_back', session_id: id });
  assert.match((await bob.next('refused')).reason, /Only the operator who took this conversation over/);

  alice.send({ type: 'hand_back', session_id: id });
  assert.deepEqual(await nextOf(bot, (m) => m.event === 'handover'), { event: 'handover', session_id: id, to: 'bot' });
  await alice.next('conversation', (f) => f.item.holder === null);
  await v.send('thanks');
  assert.equal((await nextOf(bot, (m) => m.content !== undefined)).content, 'thanks');

  const metrics = (await request(relay.internalPort, 'GET', '/metrics')).body;
  for (const [action, n] of [['take_over', 1], ['hand_back', 1], ['reply', 1]]) {
    assert.match(metrics, new RegExp(`^quorvel_console_actions_total\\{action="${action}"\\} ${n}$`, 'm'));
  }
  assert.match(metrics, /^quorvel_send_errors_total\{kind="held"\} 1$/m);
  // The audit names the operator and the session, never the text.
  const audit = relay.stdout.split('\n').filter((l) => /operator (take-over|hand-back|reply)/.test(l));
  for (const line of ['operator take-over', 'operator hand-back', 'operator reply']) {
    assert.ok(audit.some((l) => l.includes(line) && l.includes('operator=alice') && l.includes(`session_id=${id}`)), line);
  }
  assert.ok(!audit.some((l) => l.includes('Alice here')));
});

test('a long conversation comes a page at a time, oldest page last', async (t) => {
  const { v, id } = await visitor();
  t.after(() => v.close());
  // Within the visitor's frame budget (a burst, then 20 a second).
  for (let i = 1; i <= 55; i++) {
    await v.send(`message ${i}`);
    await new Promise((r) => setTimeout(r, 30));
  }
  // Nobody is there: each message stored is answered with the away line.
  await v.log.next(55);
  const alice = await Console.open('alice', 'open sesame');
  t.after(() => alice.socket.close());
  const list = await alice.next('conversations');
  assert.deepEqual(list.items.find((c) => c.session_id === id)?.unread, 55);
  alice.send({ type: 'open', session_id: id });
  const page = await alice.next('history');
  assert.equal(page.more, true);
  assert.equal(page.older, false);
  assert.deepEqual(page.messages.map((m) => m.text), Array.from({ length: 50 }, (_, i) => `message ${i + 6}`));
  alice.send({ type: 'older', session_id: id, before: page.messages[0].id });
  const older = await alice.next('history', (f) => f.older);
  assert.deepEqual(older.messages.map((m) => m.text), ['message 1', 'message 2', 'message 3', 'message 4', 'message 5']);
  assert.equal(older.more, false);
});

test('the live channel is refused without a sign-in, its token or the console\'s origin, and ends with the sign-in', async () => {
  const signedIn = await signIn('alice', 'open sesame');
  for (const [what, attempt, status] of [
    ['no cookie', { ...signedIn, cookie: undefined }, 401],
    ['an unknown cookie', { ...signedIn, cookie: 'quorvel_console=forged' }, 401],
    ['no token', { ...signedIn, csrf: undefined }, 403],
    ['a wrong token', { ...signedIn, csrf: 'x'.repeat(43) }, 403],
    ['another origin', { ...signedIn, origin: 'http://evil.example' }, 403],
  ]) {
    const opened = await openConsole(attempt);
    assert.equal(opened.status, status, what);
  }
  // Nothing of the console on the public listener.
  assert.equal((await openConsole({ ...signedIn, port: relay.port })).status, 404);
  assert.equal((await request(relay.port, 'GET', '/console')).status, 404);

  const open = await openConsole(signedIn);
  await open.log.next(2);
  const res = await request(relay.internalPort, 'POST', '/console/signout', {
    headers: { Cookie: signedIn.cookie, Origin: signedIn.origin, 'X-Quorvel-CSRF': signedIn.csrf },
  });
  assert.equal(res.status, 303);
  assert.deepEqual(await open.closed, { code: 4401, reason: 'session ended' });
});

test('with nobody to answer a visitor is told so; a console signed in counts as somebody', async (t) => {
  const { v } = await visitor();
  t.after(() => v.close());
  await v.send('is anyone there?');
  const [away] = await v.log.next(1);
  assert.match(away, /^\/away:/);
  const alice = await Console.open('alice', 'open sesame');
  t.after(() => alice.socket.close());
  await alice.next('conversations');
  await v.send('hello again');
  assert.deepEqual(await v.log.quiet(400), []);
});
