// Three relays as one behind nginx: one PostgreSQL, one Redis, and failures
// of each part while visitors chat. Every message and reply is counted end
// to end.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';
import { ChatVisitor, Cluster, eventually as until } from '../support/cluster.mjs';
import { launchChromium, noChromium } from '../support/chromium.mjs';
import { echoBackend } from '../support/relay_clients.mjs';
import * as widget from '../support/widget_page.mjs';

let cluster;
let backend;
before(async () => {
  cluster = await Cluster.start(3);
  // The only backend, on the first relay: every other relay's visitors
  // depend on the hand-off and the reply routing.
  backend = await echoBackend(cluster.relays[0].internalUrl);
});
after(async () => {
  await backend?.close();
  await cluster?.stop();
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
