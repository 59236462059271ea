// The SDK with `reconnect` on, through a fake WebSocket: when it tries again,
// what it reports, what it sends again after resuming and what it does not
// deliver twice.

import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import Quorvel from "../../web/js/quorvel.js";
import { FakeWebSocket, fireWindowEvent, installBrowserDoubles } from "../support/browser_doubles.mjs";
import * as relay from "../support/relay_crypto.mjs";
import { connected, handshakeCommand, kSessionId, openNewest, sentMessages, settled, until } from "../support/sdk_relay_double.mjs";

const kOtherSession = "0b7e5a4c-1d2f-4e3a-8b9c-7d6e5f4a3b2c";

let jar;
beforeEach(() => {
  jar = installBrowserDoubles();
});

function quiet(t) {
  for (const level of ["info", "warn", "error"]) t.mock.method(console, level, () => {});
}

function resuming(options = {}) {
  const states = [];
  const received = [];
  const q = new Quorvel("/ws", {
    reconnect: true,
    onStateChange: (state, previous) => states.push(`${previous}>${state}`),
    onMessage: (m) => received.push(m),
    ...options,
  });
  return { q, states, received };
}

const sockets = () => FakeWebSocket.instances.length;

test("tries again after full-jitter delays that double from 0.5 s up to 30 s, and from 0.5 s again once open", async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const { q } = resuming();
  await connected(q);
  const cases = [
    [0.999999, [499, 999, 1999, 3999, 7999, 15999, 29999, 29999, 29999]],
    [0.5, [250, 500, 1000, 2000, 4000, 8000, 15000, 15000]],
  ];
  for (const [random, delays] of cases) {
    t.mock.method(Math, "random", () => random);
    FakeWebSocket.instances.at(-1).serverClose(1006, "");
    for (const delay of delays) {
      const before = sockets();
      t.mock.timers.tick(delay - 1);
      assert.equal(sockets(), before, `random ${random}: no try before ${delay} ms`);
      t.mock.timers.tick(1);
      assert.equal(sockets(), before + 1, `random ${random}: a try at ${delay} ms`);
      FakeWebSocket.instances.at(-1).serverClose(1006, ""); // refused before opening
    }
    // The next try succeeds: the delays start over.
    t.mock.timers.tick(delays.at(-1));
    await openNewest(q, { seqInMax: 0 });
    assert.equal(q.state, "open");
  }
  t.mock.method(Math, "random", () => 0);
  FakeWebSocket.instances.at(-1).serverClose(1006, "");
  const before = sockets();
  t.mock.timers.tick(0);
  assert.equal(sockets(), before + 1, "no delay is ever negative or skipped");
});

test("every close but the page's own is followed by a resumed session; close() ends it for good", async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ["setTimeout"] });
  t.mock.method(Math, "random", () => 0.5);
  const closes = [];
  const { q, states } = resuming({ onClose: (e) => closes.push(e.code) });
  assert.equal(q.state, "idle");
  await assert.rejects(q.send("before connect"), { message: "socket not open" });
  const first = await connected(q);
  assert.match(first.command, /^\/create:/);

  // Going away (a restarting relay), policy and too big (a visitor too fast),
  // a normal close from the relay, an abnormal one: each resumes.
  for (const code of [1001, 1008, 1009, 1000, 1006]) {
    FakeWebSocket.instances.at(-1).serverClose(code, "");
    assert.equal(q.state, "reconnecting", String(code));
    t.mock.timers.tick(250);
    const again = await openNewest(q, {});
    assert.equal(again.command, `/open:${kSessionId}:${again.clientKey}`, String(code));
    assert.equal(q.state, "open");
  }
  assert.deepEqual(closes, [1001, 1008, 1009, 1000, 1006]);
  assert.deepEqual(states, [
    "idle>connecting", "connecting>open",
    ...Array(5).fill(["open>reconnecting", "reconnecting>open"]).flat(),
  ]);

  // The page's own close: no more tries, not even when the network returns.
  const last = FakeWebSocket.instances.at(-1);
  q.close();
  assert.deepEqual(last.closedWith, { code: 1000, reason: "normal" });
  assert.equal(q.state, "closed");
  t.mock.timers.tick(60000);
  fireWindowEvent("online");
  jar.setVisibility("visible");
  assert.equal(sockets(), 6);
  await assert.rejects(q.send("after close"), { message: "socket not open" });

  // connect() after close() starts over.
  const resumed = q.connect();
  await openNewest(q, {}, resumed);
  assert.equal(q.state, "open");
});

test("the network coming back, or the page coming into view, tries at once", async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ["setTimeout"] });
  t.mock.method(Math, "random", () => 0.999999);
  const { q } = resuming();
  await connected(q);
  FakeWebSocket.instances.at(-1).serverClose(1006, "");
  for (let i = 0; i < 4; i++) {
    t.mock.timers.tick(30000);
    FakeWebSocket.instances.at(-1).serverClose(1006, "");
  }
  const before = sockets();
  jar.setVisibility("hidden");
  assert.equal(sockets(), before);
  jar.setVisibility("visible");
  assert.equal(sockets(), before + 1, "in view");
  jar.setVisibility("visible");
  assert.equal(sockets(), before + 1, "a try in flight is not doubled");

  FakeWebSocket.instances.at(-1).serverClose(1006, "");
  fireWindowEvent("online");
  assert.equal(sockets(), before + 2, "online");
  FakeWebSocket.instances.at(-1).serverClose(1006, "");
  t.mock.timers.tick(499);
  assert.equal(sockets(), before + 3, "online starts the delays over");
  await openNewest(q, {});
  assert.equal(q.state, "open");
});

test("a first connect keeps trying until the relay answers; a failed handshake is dropped and tried again", async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ["setTimeout"] });
  t.mock.method(Math, "random", () => 0.5);
  const { q, states } = resuming();
  let opened = false;
  const connecting = q.connect().then(() => {
    opened = true;
  });
  FakeWebSocket.instances.at(-1).serverClose(1006, "");
  t.mock.timers.tick(250);
  const bad = FakeWebSocket.instances.at(-1);
  bad.serverOpen();
  await handshakeCommand(bad);
  bad.deliver("/session:garbage");
  await settled(() => bad.closedWith, "the keyless socket closed");
  assert.deepEqual(bad.closedWith, { code: 4000, reason: "handshake failed" });
  assert.equal(opened, false);
  t.mock.timers.tick(1000);
  await openNewest(q, {}, connecting);
  assert.equal(opened, true);
  assert.deepEqual(states, ["idle>connecting", "connecting>open"]);
});

test("without reconnect a lost socket stays closed", async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const states = [];
  const q = new Quorvel("/ws", { onStateChange: (s) => states.push(s) });
  const first = await connected(q);
  first.ws.serverClose(1001, "");
  t.mock.timers.tick(60000);
  fireWindowEvent("online");
  assert.equal(sockets(), 1);
  assert.deepEqual(states, ["connecting", "open", "closed"]);
  await assert.rejects(q.send("x"), { message: "socket not open" });
});

// Sent on the first socket: 1, 2, 3. Lost. Queued meanwhile: 4. The resumed
// session line's incoming counter says what the relay stored.
const kResendCases = [
  { name: "the relay stored 1", sessionId: kSessionId, seqInMax: 1, resent: [[2, "two"], [3, "three"], [4, "four"]] },
  { name: "the relay stored all", sessionId: kSessionId, seqInMax: 3, resent: [[4, "four"]] },
  { name: "the relay stored none", sessionId: kSessionId, seqInMax: 0, resent: [[1, "one"], [2, "two"], [3, "three"], [4, "four"]] },
  { name: "the session was lost and a new one made", sessionId: kOtherSession, seqInMax: 0,
    resent: [[1, "one"], [2, "two"], [3, "three"], [4, "four"]] },
];

for (const c of kResendCases) {
  test(`after a resume, what the relay did not store is sealed again and sent once, in order: ${c.name}`, async (t) => {
    quiet(t);
    const { q } = resuming();
    const first = await connected(q);
    for (const text of ["one", "two", "three"]) await q.send(text, `meta ${text}`);
    const firstFrames = sentMessages(first);
    assert.deepEqual(firstFrames.map((f) => [f.seq_num, f.plain]), [[1, "one"], [2, "two"], [3, "three"]]);

    first.ws.serverClose(1006, "");
    let queuedAt = null;
    const queued = q.send("four", "meta four").then((at) => {
      queuedAt = at;
    });
    await new Promise((resolve) => setImmediate(resolve));
    assert.equal(queuedAt, null, "a send while away waits for the session");

    fireWindowEvent("online");
    const second = await openNewest(q, { sessionId: c.sessionId, seqInMax: c.seqInMax });
    await queued;
    assert.equal(typeof queuedAt, "number");
    await until(() => second.ws.sent.length === 2 + c.resent.length, "the resent frames");
    const frames = sentMessages(second);
    assert.deepEqual(frames.map((f) => [f.seq_num, f.plain]), c.resent);
    for (const f of frames) {
      assert.equal(f.metadata, `meta ${f.plain}`);
      const old = firstFrames.find((o) => o.seq_num === f.seq_num);
      if (old) assert.notEqual(f.salt, old.salt, "a fresh seal, never the old ciphertext");
    }

    // Once: the next resume, with everything stored, sends nothing again,
    // and new messages continue above the highest number.
    second.ws.serverClose(1001, "");
    fireWindowEvent("online");
    const third = await openNewest(q, { sessionId: c.sessionId, seqInMax: 4 });
    await q.send("five");
    assert.deepEqual(sentMessages(third).map((f) => [f.seq_num, f.plain]), [[5, "five"]]);
  });
}

test("sends keep their order and numbers while the socket changes under them", async (t) => {
  quiet(t);
  const { q } = resuming();
  const first = await connected(q, { seqInMax: 10 });
  const texts = ["a", "b", "c", "d", "e"];
  const sending = texts.map((text) => q.send(text));
  first.ws.serverClose(1006, ""); // while the first seals are being made
  fireWindowEvent("online");
  const second = await openNewest(q, { seqInMax: 10 });
  await Promise.all(sending);
  const onFirst = sentMessages(first).map((f) => f.plain);
  assert.deepEqual(onFirst, texts.slice(0, onFirst.length));
  assert.deepEqual(sentMessages(second).map((f) => [f.seq_num, f.plain]), texts.map((text, i) => [11 + i, text]));
});

test("the replayed history delivers only what the page has not had; a new session starts afresh", async (t) => {
  quiet(t);
  const { q, received } = resuming();
  const first = await connected(q);
  await q.send("hello");
  first.ws.deliver(relay.messageFrame(first.key, kSessionId, { content: "hi", seqNum: 1, isResponse: true, createdAt: 2 }));
  await until(() => received.length === 1, "the live reply");
  first.ws.serverClose(1001, "");

  fireWindowEvent("online");
  const history = [
    { content: "hello", seqNum: 1, isResponse: false, createdAt: 1 },
    { content: "hi", seqNum: 1, isResponse: true, createdAt: 2 },
    { content: "stored while away", seqNum: 2, isResponse: true, createdAt: 3 },
  ];
  const second = await openNewest(q, { seqOut: 2, seqInMax: 1, history });
  second.ws.deliver(relay.messageFrame(second.key, kSessionId, { content: "live again", seqNum: 3, isResponse: true, createdAt: 4 }));
  second.ws.deliver(relay.messageFrame(second.key, kSessionId, { content: "stored while away", seqNum: 2, isResponse: true, createdAt: 3 }));
  await until(() => received.length === 3, "the new messages");
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.deepEqual(received.map((m) => [m.content, m.seq_num]), [["hi", 1], ["stored while away", 2], ["live again", 3]]);

  // The relay lost the session: numbers start again in the new one.
  second.ws.serverClose(1006, "");
  fireWindowEvent("online");
  const third = await openNewest(q, { sessionId: kOtherSession });
  third.ws.deliver(relay.messageFrame(third.key, kOtherSession, { content: "first of the new", seqNum: 1, isResponse: true, createdAt: 5 }));
  await until(() => received.length === 4, "the new session's reply");
  assert.equal(received[3].content, "first of the new");
});

test("a socket lost while its key is being agreed leaves nothing behind for the next one", async (t) => {
  quiet(t);
  const { q, received } = resuming();
  await connected(q);
  FakeWebSocket.instances.at(-1).serverClose(1006, "");
  fireWindowEvent("online");
  const doomed = FakeWebSocket.instances.at(-1);
  doomed.serverOpen();
  const command = await handshakeCommand(doomed);
  const agreed = relay.agree(kSessionId, command.split(":").at(-1));
  // The session line arrives, and before its key is derived the socket is
  // gone and the next one opens.
  doomed.deliver(`/session:${kSessionId}:${agreed.serverKey}:${agreed.salt}:0:0`);
  doomed.serverClose(1006, "");
  fireWindowEvent("online");
  const history = [{ content: "from the history", seqNum: 1, isResponse: true, createdAt: 1 }];
  const next = await openNewest(q, { history });
  await until(() => received.length === 1, "the history under the new key");
  await q.send("sealed under the new key");
  assert.deepEqual(sentMessages(next).map((f) => f.plain), ["sealed under the new key"]);
  assert.equal(received[0].content, "from the history");
});

test("close() while sends wait refuses them; the page's close is not resumed", async (t) => {
  quiet(t);
  const { q, states } = resuming();
  const first = await connected(q);
  first.ws.serverClose(1006, "");
  const waiting = [q.send("x"), q.send("y")];
  q.close();
  for (const p of waiting) await assert.rejects(p, { message: "socket not open" });
  assert.equal(q.state, "closed");
  assert.deepEqual(states, ["idle>connecting", "connecting>open", "open>reconnecting", "reconnecting>closed"]);
  assert.equal(sockets(), 1);
});
