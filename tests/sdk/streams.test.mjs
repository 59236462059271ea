// Streamed replies, typing and quick replies in the SDK, against the relay
// double: delta frames and sealed actions made with node:crypto, typing lines
// as the relay sends them.

import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import Quorvel from "../../web/js/quorvel.js";
import { FakeWebSocket, installBrowserDoubles } from "../support/browser_doubles.mjs";
import * as relay from "../support/relay_crypto.mjs";
import { connected, kFeaturesLine, kSessionId, openNewest, settled, until } from "../support/sdk_relay_double.mjs";

const kTag = "0123456789abcdef";
const kOther = "fedcba9876543210";

beforeEach(() => {
  installBrowserDoubles();
});

function quiet(t) {
  t.mock.method(console, "info", () => {});
  t.mock.method(console, "warn", () => {});
  return t.mock.method(console, "error", () => {});
}

// An SDK whose callbacks all write into one log, in the order they came.
function recorded(options = {}) {
  const events = [];
  const q = new Quorvel("/ws", {
    ...options,
    onMessage: (m) => events.push(["message", m.content, m.stream ?? null, m.actions]),
    onStream: (u) => events.push(u.dropped ? ["dropped", u.stream] : ["stream", u.stream, u.text, u.delta]),
    onTyping: (typing) => events.push(["typing", typing]),
  });
  return { q, events };
}

const delta = (session, stream, text, seqNum, kind = "append") =>
  session.ws.deliver(relay.deltaFrame(session.key, kSessionId, { stream, text, kind, seqNum }));
const reply = (session, content, seqNum, extra = {}) =>
  session.ws.deliver(relay.messageFrame(session.key, kSessionId, { content, seqNum, isResponse: true, createdAt: 1000 + seqNum, ...extra }));

test("a streamed reply grows delta by delta, ends as its final reply, and no delta shows after the final", async (t) => {
  const errors = quiet(t);
  const { q, events } = recorded();
  const session = await connected(q);
  session.ws.deliver("/typing:on");
  delta(session, kTag, "Hel", 1);
  delta(session, kTag, "lo, ", 2);
  delta(session, kOther, "Other", 3);
  delta(session, kTag, "wörld", 4);
  // Sealed as a reply (direction 1) instead of a delta: it does not open.
  session.ws.deliver(JSON.stringify({ ...JSON.parse(relay.deltaFrame(session.key, kSessionId, { stream: kTag, text: "forged", seqNum: 5 })),
    content: relay.seal(session.key, kSessionId, "forged", 5, true, Buffer.alloc(16, 1)).content, salt: "01".repeat(16) }));
  session.ws.deliver(JSON.stringify({ ...JSON.parse(relay.deltaFrame(session.key, kSessionId, { stream: kTag, text: "?", seqNum: 6 })), delta: "insert" }));
  reply(session, "Hello, **world**", 7, { stream: kTag });
  delta(session, kTag, " late", 8);
  delta(session, kTag, "late whole", 9, "replace");
  delta(session, kOther, " goes on", 10);
  await until(() => events.length === 8, "every event");
  await new Promise((resolve) => setTimeout(resolve, 30));

  assert.deepEqual(events, [
    ["typing", true],
    ["typing", false],
    ["stream", kTag, "Hel", "Hel"],
    ["stream", kTag, "Hello, ", "lo, "],
    ["stream", kOther, "Other", "Other"],
    ["stream", kTag, "Hello, wörld", "wörld"],
    ["message", "Hello, **world**", kTag, []],
    ["stream", kOther, "Other goes on", " goes on"],
  ]);
  assert.equal(errors.mock.callCount(), 1, "the forged delta");
  assert.equal(errors.mock.calls[0].arguments[0], "quorvel: decrypt failed");
  assert.deepEqual([...q.streams.keys()], [kOther]);
});

test("quick replies open from their own sealed member, live and in the history; ones that do not open leave the reply alone", async (t) => {
  const errors = quiet(t);
  const { q, events } = recorded();
  const actions = [{ label: "Yes 👍", value: "yes please" }, { label: "No", value: "no" }];
  const session = await connected(q, {
    history: [
      { content: "question", seqNum: 1, isResponse: false, createdAt: 1 },
      { content: "Shall we?", seqNum: 1, isResponse: true, createdAt: 2, actions },
    ],
  });
  reply(session, "Pick one", 2, { actions: [...actions, { label: 3, value: "x" }, null, { label: "Only a label" }] });
  reply(session, "none", 3);
  // Sealed as the reply text is (direction 1): refused, the reply still shows.
  const wrong = JSON.parse(relay.messageFrame(session.key, kSessionId, { content: "wrongly sealed", seqNum: 4, isResponse: true, createdAt: 4 }));
  const sealed = relay.seal(session.key, kSessionId, JSON.stringify(actions), 4, true);
  session.ws.deliver(JSON.stringify({ actions: sealed.content, actions_salt: sealed.salt, ...wrong }));
  // The design's members in the order the relay writes them, and one it may add later.
  reply(session, "unknown member", 5, { actions: [] });
  await until(() => events.length === 6, "six messages");

  assert.deepEqual(events, [
    ["message", "question", null, []],
    ["message", "Shall we?", null, actions],
    ["message", "Pick one", null, actions],
    ["message", "none", null, []],
    ["message", "wrongly sealed", null, []],
    ["message", "unknown member", null, []],
  ]);
  assert.equal(errors.mock.callCount(), 1);
  assert.equal(errors.mock.calls[0].arguments[0], "quorvel: the quick replies could not be opened");
});

test("typing: on until the relay says off, a reply or delta comes, 10 s pass without a new on, or the socket closes", async (t) => {
  quiet(t);
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const { q, events } = recorded();
  const opening = q.connect();
  const session = await openNewest(q, {}, opening);
  const typing = () => events.filter(([kind]) => kind === "typing").map(([, on]) => on);

  session.ws.deliver("/typing:on");
  session.ws.deliver("/typing:off");
  session.ws.deliver("/typing:off");
  assert.deepEqual(typing(), [true, false], "only changes are reported");

  session.ws.deliver("/typing:on");
  t.mock.timers.tick(6000);
  session.ws.deliver("/typing:on"); // renews the 10 s
  t.mock.timers.tick(9999);
  assert.equal(q.typing, true);
  t.mock.timers.tick(1);
  assert.equal(q.typing, false);
  assert.deepEqual(typing(), [true, false, true, false]);

  session.ws.deliver("/typing:on");
  reply(session, "answer", 1);
  await settled(() => events.some(([kind]) => kind === "message"), "the reply");
  session.ws.deliver("/typing:on");
  delta(session, kTag, "a", 1);
  await settled(() => events.some(([kind]) => kind === "stream"), "the delta");
  session.ws.deliver("/typing:on");
  session.ws.serverClose(1006, "");
  assert.deepEqual(typing(), [true, false, true, false, true, false, true, false, true, false]);
  assert.deepEqual(events.filter(([kind]) => kind !== "typing").map(([kind]) => kind), ["message", "stream"]);
});

test("after a lost socket a stream the relay resends goes on; one it does not was finished meanwhile and makes way for its reply", async (t) => {
  quiet(t);
  const { q, events } = recorded({ reconnect: true });
  const hi = { content: "hi", seqNum: 1, isResponse: false, createdAt: 1 };
  const first = await connected(q, { history: [hi] });
  delta(first, kTag, "Still ", 1);
  await until(() => events.length === 2, "the stream");
  const resume = async (options) => {
    FakeWebSocket.instances.at(-1).serverClose(1006, "");
    events.length = 0;
    await settled(() => FakeWebSocket.instances.length > 1 && FakeWebSocket.instances.at(-1).readyState === 0, "a new socket", 3000);
    return openNewest(q, options);
  };

  // The stream goes on: the relay resends its text after the history.
  const second = await resume({
    history: [hi],
    after: (key) => [relay.deltaFrame(key, kSessionId, { stream: kTag, text: "Still going", kind: "replace", seqNum: 1 })],
  });
  assert.deepEqual(second.ws.sent.slice(0, 2).map((line) => line.split(":")[0]), [kFeaturesLine.split(":")[0], "/open"]);
  delta(second, kTag, " on", 2);
  await until(() => events.length === 2, "the resumed stream");
  assert.deepEqual(events, [["stream", kTag, "Still going", "Still going"], ["stream", kTag, "Still going on", " on"]]);

  // It ends while the page is away: its final reply comes with the history,
  // and the streamed text makes way for it first.
  await resume({ history: [hi, { content: "Still going on.", seqNum: 1, isResponse: true, createdAt: 2 }] });
  await until(() => events.length === 2, "the final from the history");
  assert.deepEqual(events, [["dropped", kTag], ["message", "Still going on.", null, []]]);
  assert.equal(q.streams.size, 0);
  q.close();
});

test("a reload mid-stream: the replace delta shows the text so far, then the final", async (t) => {
  quiet(t);
  const { q, events } = recorded({ reconnect: true });
  const session = await connected(q, {
    history: [{ content: "tell me", seqNum: 1, isResponse: false, createdAt: 1 }],
    after: (key) => [relay.deltaFrame(key, kSessionId, { stream: kTag, text: "Once upon", kind: "replace", seqNum: 1 })],
  });
  delta(session, kTag, " a time", 2);
  reply(session, "Once upon a time.", 1, { stream: kTag });
  await until(() => events.length === 4, "four events");
  assert.deepEqual(events, [
    ["message", "tell me", null, []],
    ["stream", kTag, "Once upon", "Once upon"],
    ["stream", kTag, "Once upon a time", " a time"],
    ["message", "Once upon a time.", kTag, []],
  ]);
  assert.equal(q.streams.size, 0);
  q.close();
});
