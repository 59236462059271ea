// Three relays as one behind nginx: one PostgreSQL, one Redis, and failures
// of each part while visitors chat. Every message and reply is counted end
// to end.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { randomUUID } from 'node:crypto';
import { ChatVisitor, Cluster, clusterKey, signClusterMessage, eventually as until } from '../support/cluster.mjs';
import { launchChromium, noChromium } from '../support/chromium.mjs';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Console, nextOf, operatorLine } from '../support/console_client.mjs';
import { Backend, Visitor, echoBackend } from '../support/relay_clients.mjs';
import * as widget from '../support/widget_page.mjs';

let cluster;
let backend;
const folder = mkdtempSync(path.join(os.tmpdir(), 'quorvel-cluster-console-'));
before(async () => {
  const operators = path.join(folder, 'operators');
  writeFileSync(operators, operatorLine('alice', 'open sesame'), { mode: 0o600 });
  // Some visitors here send a few hundred messages at once.
  cluster = await Cluster.start(3, { QUORVEL_MESSAGE_RATE: '1000', QUORVEL_MESSAGE_BURST: '1000', QUORVEL_OPERATORS_FILE: operators });
  // The only backend, on the first relay: every other relay's visitors
  // depend on the hand-off and the reply routing.
  backend = await echoBackend(cluster.relays[0].internalUrl);
});
after(async () => {
  await backend?.close();
  await cluster?.stop();
  rmSync(folder, { recursive: true, force: true });
});

const sessionsOn = (relay) => relay.stdout.split('NEW SESSION CREATED').length - 1 +
  relay.stdout.split('SESSION RESUMED').length - 1;

// `n` visitors with sessions of their own, connected one after another so
// that round robin spreads them.
async function connectVisitors(n) {
  const visitors = [];
  for (let i = 0; i < n; i++) {
    const v = new ChatVisitor(cluster.publicUrl);
    await v.connect();
    visitors.push(v);
  }
  return visitors;
}

// Visitors say `rounds` things each, `pause` between, while `during` runs;
// then every one must have each echo exactly once.
async function chat(visitors, rounds, { pauseMs = 20, during = async () => {}, timeoutMs = 60000, live = true } = {}) {
  const talking = visitors.map(async (v, i) => {
    for (let r = 0; r < rounds; r++) {
      await v.keepUp();
      await v.say(`v${i}-${v.lastSeq ?? 0}-${r}`);
      await new Promise((res) => setTimeout(res, pauseMs));
    }
  });
  await Promise.all([Promise.all(talking), during()]);
  if (!live) return;
  await until(async () => {
    for (const v of visitors) await v.keepUp();
    return visitors.every((v) => [...v.sent.values()].every((text) => v.echoed().has(`Echo: ${text}`)));
  }, 'every message echoed', timeoutMs);
}

function assertNothingLostOrDoubled(visitors) {
  for (const v of visitors) {
    const texts = [...v.replies.values()];
    assert.equal(new Set(texts).size, texts.length, `a reply twice for ${v.id}`);
    assert.equal(v.undecryptable, 0);
  }
  const [[doubled]] = cluster.sql(
    'SELECT count(*) FROM (SELECT session_id, is_response, seq_num FROM messages ' +
    'GROUP BY 1, 2, 3 HAVING count(*) > 1) d');
  assert.equal(doubled, '0', 'a number stored twice');
  const [[texts]] = cluster.sql(
    "SELECT count(*) FROM (SELECT session_id, content FROM messages WHERE NOT is_response " +
    'GROUP BY 1, 2 HAVING count(*) > 1) d');
  assert.equal(texts, '0', 'a visitor message stored twice');
}

test('Chromium chats through nginx in several widget pages while the only backend is on one relay', { skip: noChromium }, async (t) => {
  const browser = await launchChromium();
  t.after(() => browser.close());
  const pages = [];
  for (let i = 0; i < 4; i++) {
    const { page, seen } = await widget.openPage(browser, t);
    await page.goto(`http://127.0.0.1:${cluster.port}/`);
    await page.click('header');
    await widget.connected(page);
    pages.push({ page, seen });
  }
  for (const [i, { page }] of pages.entries()) {
    const textarea = page.locator('textarea');
    for (const word of ['one', 'two']) {
      await textarea.fill(`${word} from page ${i}`);
      await textarea.press('Enter');
      await page.locator('.message.reply', { hasText: `Echo: ${word} from page ${i}` }).waitFor({ timeout: 15000 });
    }
  }
  for (const { page, seen } of pages) {
    assert.deepEqual(seen.problems, []);
    assert.equal((await widget.shown(page)).filter(([, side]) => side === 'reply').length, 2);
  }
  const holding = cluster.relays.filter((relay) => relay.stdout.includes('NEW SESSION CREATED')).length;
  assert.ok(holding >= 2, `the pages' sessions are spread over ${holding} relay(s)`);
});

test('visitors land on every relay and every reply reaches them through the one backend', async () => {
  const visitors = await connectVisitors(24);
  for (const relay of cluster.relays) {
    await relay.waitForOutput('NEW SESSION CREATED');
    assert.ok(sessionsOn(relay) >= 4, 'round robin spreads the visitors');
  }
  await chat(visitors, 5);
  assertNothingLostOrDoubled(visitors);
  assert.ok(cluster.relays[1].stdout.includes('OUTGOING MESSAGE'), 'replies routed to another relay');
  await Promise.all(visitors.map((v) => v.close()));
});

// The metrics of relay i: its counts of messages from Redis dropped, by
// reason.
async function dropped(i) {
  const metrics = await (await fetch(`http://127.0.0.1:${cluster.relays[i].internalPort}/metrics`)).text();
  const counts = {};
  for (const [, reason, n] of metrics.matchAll(/^quorvel_cluster_messages_dropped_total\{reason="(\w+)"\} (\d+)$/gm)) {
    counts[reason] = Number(n);
  }
  return counts;
}

// A visitor straight on relay `i`, away from the backend's relay 0.
async function visitorOn(i) {
  const visitor = await Visitor.connect(cluster.relays[i].publicUrl);
  await visitor.handshake();
  return visitor;
}

// Sends `texts` all at once and reads as many replies: each once, and in
// the order of their numbers.
async function echoInOrder(visitor, texts) {
  for (const text of texts) await visitor.send(text);
  const replies = await visitor.receive(texts.length, 30000);
  const seqs = replies.map((r) => r.frame.seq_num);
  for (let k = 1; k < seqs.length; k++) {
    assert.ok(seqs[k] > seqs[k - 1], `reply ${seqs[k]} after ${seqs[k - 1]}: ${seqs.join(',')}`);
  }
  assert.deepEqual(replies.map((r) => r.plain).sort(), texts.map((t) => `Echo: ${t}`).sort());
  return replies;
}

test('replies forwarded from the backend\'s relay reach a visitor on another relay in their numbers\' order', async () => {
  const visitors = [await visitorOn(1), await visitorOn(2)];
  for (let round = 0; round < 2; round++) {
    await Promise.all(visitors.map((v, i) => echoInOrder(v, Array.from({ length: 150 }, (_, k) => `r${round}-v${i}-${k}`))));
  }
  assert.deepEqual(await dropped(1), { malformed: 0, bad_mac: 0, stale: 0, replayed: 0, not_stored: 0, unchecked: 0 });
  await Promise.all(visitors.map((v) => v.close()));
});

test('a stream from a backend on one relay reaches a visitor on another, and events reach a backend on a third', async () => {
  const streamer = await Backend.connect(cluster.relays[0].internalUrl);
  const listener = await Backend.connect(cluster.relays[2].internalUrl, { events: true });
  // The listening relay says so within a moment; the visitor's relay then
  // publishes its events.
  await new Promise((r) => setTimeout(r, 500));
  const visitor = await Visitor.connect(cluster.relays[1].publicUrl);
  visitor.socket.send('/features:stream,away');
  await visitor.handshake();
  const s = visitor.sessionId;
  const events = async (n) => (await listener.receive(n, 10000)).map((e) => e.msg).filter((e) => e.session_id === s);
  assert.deepEqual(await events(1), [{ event: 'visitor_online', session_id: s }]);

  streamer.send({ session_id: s, typing: true });
  assert.deepEqual(await visitor.log.next(1, 10000), ['/typing:on']);
  for (const w of ['Across ', 'the ', 'relays']) streamer.send({ session_id: s, stream_id: 'x', content: w, final: false });
  const pieces = await visitor.receive(3, 10000);
  assert.deepEqual(pieces.map((p) => p.plain), ['Across ', 'the ', 'relays']);
  streamer.send({ session_id: s, stream_id: 'x', content: 'Across the relays.', final: true,
    actions: [{ label: 'Again', value: 'again' }] });
  const [final] = await visitor.receive(1, 10000);
  assert.equal(final.plain, 'Across the relays.');
  assert.equal(final.frame.stream, pieces[0].frame.stream);
  assert.deepEqual(await visitor.actions(final.frame), [{ label: 'Again', value: 'again' }]);
  assert.deepEqual(await events(1), [{ event: 'delivered', session_id: s, seq_num: 1, stream_id: 'x' }]);
  // Backends are connected, if on another relay: nobody is told otherwise.
  await visitor.send('thanks');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(visitor.log.frames.some((f) => f.startsWith('/away:')), false);
  await visitor.close();
  let last;
  do [last] = await events(1); while (last?.event !== 'visitor_offline');
  assert.deepEqual(last, { event: 'visitor_offline', session_id: s });
  // The streaming backend asked for no events and got none.
  const got = [...streamer.log.frames, ...await streamer.log.quiet(200)].map((f) => JSON.parse(f));
  assert.deepEqual(got.filter((f) => 'event' in f), []);
  await streamer.close();
  await listener.close();
});

test('an operator on one relay answers a visitor on another and takes the conversation over from the bot on a third', async (t) => {
  const [botRelay, consoleRelay, visitorRelay] = cluster.relays;
  // A second bot on the bot's relay, taking events; visitor messages go to
  // either bot, so it echoes too.
  const watcher = await Backend.connect(botRelay.internalUrl, { events: true });
  t.after(() => watcher.close());
  let watcherHeard = 0;
  watcher.socket.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.content === undefined) return;
    watcherHeard += 1;
    watcher.reply(msg.session_id, `Echo: ${msg.content}`);
  });
  const alice = await Console.open(consoleRelay.internalPort, 'alice', 'open sesame');
  t.after(() => alice.socket.close());
  await alice.next('conversations');
  const v = await Visitor.connect(visitorRelay.publicUrl);
  t.after(() => v.close());
  v.socket.send('/features:stream,away');
  const { id } = await v.handshake();

  await v.send('hello from the third relay');
  const listed = await alice.next('conversation', (f) => f.item.session_id === id && f.item.last_text !== '', 10000);
  assert.equal(listed.item.online, true);
  assert.equal(listed.item.last_text, 'hello from the third relay');
  // The bot's echo, forwarded, reaches the visitor as before.
  assert.equal((await v.receive(1))[0].plain, 'Echo: hello from the third relay');

  alice.send({ type: 'open', session_id: id });
  await alice.next('history');
  alice.send({ type: 'reply', session_id: id, text: 'Alice, from the second relay' });
  assert.equal((await v.receive(1))[0].plain, 'Alice, from the second relay');

  // Held across relays: the bot's relay tells its backends, the visitor's
  // relay keeps the visitor's messages from them and shows them to Alice.
  alice.send({ type: 'take_over', session_id: id });
  assert.deepEqual(await nextOf(watcher, (m) => m.event === 'handover'), { event: 'handover', session_id: id, to: 'operator' });
  await alice.next('conversation', (f) => f.item.session_id === id && f.item.holder === 'alice');
  const echoed = backend.received.length + watcherHeard;
  await v.send('only for a person');
  assert.equal((await alice.next('message', (f) => f.message.from === 'visitor', 10000)).message.text, 'only for a person');
  watcher.reply(id, 'a bot reply while held');
  assert.equal((await nextOf(watcher, (m) => m.event === 'refused')).session_id, id);
  assert.deepEqual(await v.log.quiet(300), []);
  assert.equal(backend.received.length + watcherHeard, echoed);

  alice.send({ type: 'hand_back', session_id: id });
  assert.deepEqual(await nextOf(watcher, (m) => m.event === 'handover'), { event: 'handover', session_id: id, to: 'bot' });
  // The visitor's relay hears of the hand-back on Redis, a moment later.
  await new Promise((r) => setTimeout(r, 200));
  await v.send('back to the bot');
  assert.equal((await v.receive(1))[0].plain, 'Echo: back to the bot');
});

test('Chromium: an operator on one relay\'s console answers and takes over a widget visitor on another', { skip: noChromium }, async (t) => {
  const [, consoleRelay, visitorRelay] = cluster.relays;
  const browser = await launchChromium();
  t.after(() => browser.close());
  const { page: visitor, seen } = await widget.openPage(browser, t);
  await visitor.goto(`${visitorRelay.httpBase}/`);
  await visitor.click('header');
  await widget.connected(visitor);
  const say = async (text) => {
    await visitor.locator('textarea').fill(text);
    await visitor.locator('textarea').press('Enter');
  };
  await say('I need a person');
  await visitor.locator('.message.reply', { hasText: 'Echo: I need a person' }).waitFor({ timeout: 15000 });
  const [sessionId] = seen.sessions;

  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  t.after(() => context.close());
  const op = await context.newPage();
  await op.goto(`http://127.0.0.1:${consoleRelay.internalPort}/console`);
  await op.getByLabel('Name').fill('alice');
  await op.getByLabel('Password').fill('open sesame');
  await op.getByRole('button', { name: 'Sign in' }).click();
  const link = op.getByRole('list', { name: 'Conversations' }).locator(`a[href="#${sessionId}"]`);
  await link.filter({ hasText: 'I need a person' }).waitFor({ timeout: 15000 });
  await link.click();
  await op.getByRole('button', { name: 'Take over' }).click();
  await op.getByRole('button', { name: 'Hand back' }).waitFor();
  // The visitor's relay hears of the hold over Redis.
  await new Promise((r) => setTimeout(r, 200));
  const echoed = backend.received.length;
  await say('Are you a person?');
  await op.getByRole('log').getByText('Are you a person?', { exact: true }).waitFor({ timeout: 15000 });
  await op.getByLabel('Reply').fill('Yes, Alice here.');
  await op.getByLabel('Reply').press('Enter');
  await visitor.locator('.message.reply', { hasText: 'Yes, Alice here.' }).waitFor({ timeout: 15000 });
  assert.equal(backend.received.length, echoed, 'the bot heard nothing while the operator held it');

  await op.getByRole('button', { name: 'Hand back' }).click();
  await op.getByRole('button', { name: 'Take over' }).waitFor();
  await new Promise((r) => setTimeout(r, 200));
  await say('Thank you');
  await visitor.locator('.message.reply', { hasText: 'Echo: Thank you' }).waitFor({ timeout: 15000 });
});

test('what others publish on Redis is dropped and counted while the visitor keeps getting its replies', async () => {
  const visitor = await visitorOn(1);
  const other = await visitorOn(2);
  const channel = `quorvel:session:${visitor.sessionId}`;
  const heard = await cluster.listen(channel);
  await echoInOrder(visitor, ['first']);
  await until(() => heard.payloads.some((p) => JSON.parse(JSON.parse(p).body).type === 'reply'), 'the reply heard');
  const genuine = heard.payloads.find((p) => JSON.parse(JSON.parse(p).body).type === 'reply');
  const { id, seq } = JSON.parse(JSON.parse(genuine).body);
  heard.stop();
  const before = await dropped(1);

  const forgedReply = JSON.stringify({ type: 'reply', relay: 'elsewhere', id: randomUUID(), seq: seq + 1,
    created_at: Date.now() * 1000, content: 'forged', metadata: '' });
  const forgedTakeover = JSON.stringify({ type: 'takeover', relay: 'elsewhere' });
  const otherKey = 'another cluster key, also long enough to pass';
  const published = [
    // As the relays spoke before they signed: a reply and a takeover.
    [channel, forgedReply, 'malformed'],
    [channel, forgedTakeover, 'malformed'],
    // Signed, but with another key, or for another session.
    [channel, signClusterMessage(otherKey, visitor.sessionId, forgedTakeover), 'bad_mac'],
    [`quorvel:session:${other.sessionId}`, genuine, 'bad_mac', 2],
    // Signed with the cluster's key, but long ago, or taken already.
    [channel, signClusterMessage(clusterKey, visitor.sessionId, forgedTakeover, Date.now() - 60000), 'stale'],
    [channel, genuine, 'replayed'],
    // Signed with the cluster's key, but no stored reply bears it out.
    [channel, signClusterMessage(clusterKey, visitor.sessionId, JSON.stringify({ type: 'reply', id: randomUUID(), seq: seq + 1 })), 'not_stored'],
    [channel, signClusterMessage(clusterKey, visitor.sessionId, JSON.stringify({ type: 'reply', id, seq: seq + 1 })), 'not_stored'],
  ];
  const expected = { 1: { ...before }, 2: await dropped(2) };
  for (const [on, payload, reason, relay = 1] of published) {
    assert.equal(cluster.publish(on, payload), 1, `one relay listens on ${on}`);
    expected[relay][reason] += 1;
  }
  await until(async () => JSON.stringify(await dropped(1)) === JSON.stringify(expected[1]), 'every forgery counted on relay 1');
  assert.deepEqual(await dropped(2), expected[2]);

  // Not evicted, and nothing forged reached it: only its echoes, in order.
  await echoInOrder(visitor, ['second', 'third']);
  assert.deepEqual(await visitor.log.quiet(200), []);
  await Promise.all([visitor.close(), other.close()]);
});

test('kill -9 of a relay mid-conversation: its visitors resume elsewhere with nothing lost or doubled', async () => {
  const visitors = await connectVisitors(24);
  const victim = cluster.relays[2];
  await chat(visitors, 12, {
    during: async () => {
      await new Promise((r) => setTimeout(r, 150));
      victim.child.kill('SIGKILL');
      await victim.exited;
    },
  });
  assertNothingLostOrDoubled(visitors);
  assert.ok(visitors.some((v) => v.reconnects > 0), 'some visitors were on the relay that died');
  cluster.relays[2] = await cluster.startRelay({ port: victim.port });
  await Promise.all(visitors.map((v) => v.close()));
});

test('Redis restarted mid-chat: relays say not ready, recover by themselves, nothing committed is lost', async () => {
  const visitors = await connectVisitors(12);
  await chat(visitors, 8, {
    during: async () => {
      await cluster.redis.halt();
      await until(async () => (await cluster.ready(0)) === 503, 'relay 0 not ready without Redis', 10000);
      await cluster.redis.begin();
      for (let i = 0; i < 3; i++) {
        await until(async () => (await cluster.ready(i)) === 200, `relay ${i} ready again`, 15000);
      }
    },
    live: false,
  });
  // Every message reached the backend; replies stored while Redis was away
  // come with the history, so a visitor that resumes now has them all.
  const received = () => new Set(backend.received.map((m) => m.content));
  await until(async () => {
    for (const v of visitors) await v.keepUp();
    return visitors.every((v) => [...v.sent.values()].every((t) => received().has(t)));
  }, 'every message at the backend', 30000);
  for (const v of visitors) {
    await v.close();
    v.down = true;
    await v.keepUp();
  }
  await until(() => visitors.every((v) => [...v.sent.values()].every((t) => v.echoed().has(`Echo: ${t}`))),
    'every reply in the history', 10000);
  assertNothingLostOrDoubled(visitors);
  const metrics = await (await fetch(`http://127.0.0.1:${cluster.relays[0].internalPort}/metrics`)).text();
  assert.match(metrics, /^quorvel_redis_up 1$/m);
  assert.ok(Number(/^quorvel_redis_reconnects_total (\d+)$/m.exec(metrics)?.[1]) > 0, 'reconnects counted');
  assert.match(metrics, /^quorvel_replies_routed_total\{direction="out"\} [1-9]/m);
  await Promise.all(visitors.map((v) => v.close()));
});

test('PostgreSQL restarted mid-chat: relays say not ready, recover by themselves, nothing committed is lost', async () => {
  const visitors = await connectVisitors(12);
  await chat(visitors, 8, {
    during: async () => {
      cluster.pg.halt();
      await until(async () => (await cluster.ready(0)) === 503, 'relay 0 not ready without PostgreSQL', 10000);
      cluster.pg.begin();
      for (let i = 0; i < 3; i++) {
        await until(async () => (await cluster.ready(i)) === 200, `relay ${i} ready again`, 15000);
      }
    },
  });
  assertNothingLostOrDoubled(visitors);
  await Promise.all(visitors.map((v) => v.close()));
});
