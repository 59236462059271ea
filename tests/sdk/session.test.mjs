// The SDK's socket side: handshake, session line, cookie, frame handler and
// send, driven through a fake WebSocket by a relay double whose crypto is
// node:crypto's.

import { test, beforeEach } from "node:test";
import assert from "node:assert/strict";

import Quorvel from "../../web/js/quorvel.js";
import { FakeWebSocket, installBrowserDoubles } from "../support/browser_doubles.mjs";
import * as relay from "../support/relay_crypto.mjs";
import { answerHandshake, connected, handshakeCommand, kSessionId, until } from "../support/sdk_relay_double.mjs";

const kSevenDaysMs = 7 * 24 * 60 * 60 * 1000;

let jar;
beforeEach(() => {
  jar = installBrowserDoubles();
});

function quiet(t) {
  return {
    info: t.mock.method(console, "info", () => {}),
    warn: t.mock.method(console, "warn", () => {}),
    error: t.mock.method(console, "error", () => {}),
  };
}

test("a first visit creates a session; history sent before the key is ready is delivered once it is", async (t) => {
  const log = quiet(t);
  const received = [];
  const opened = [];
  const q = new Quorvel("wss://relay.example.com/ws", {
    onMessage: (m) => received.push(m),
    onOpen: (event) => opened.push(event),
  });
  assert.equal(FakeWebSocket.instances.length, 0, "the constructor opens nothing");

  const connecting = q.connect();
  const ws = FakeWebSocket.instances[0];
  assert.equal(ws.url, "wss://relay.example.com/ws");
  ws.serverOpen();
  const history = [
    { content: "What's the weather in Brazil?", seqNum: 41, isResponse: false, createdAt: 1718000000100, metadata: "username:user1" },
    { content: "Sunny <b>and</b> warm", seqNum: 5, isResponse: true, createdAt: 1718000000200 },
  ];
  const { command, clientKey, key } = await answerHandshake(ws, { seqOut: 5, seqInMax: 41, history });
  ws.deliver(JSON.stringify({ content: "plain notice", is_encrypted: false, created_at: 1718000000300 }));
  await connecting;

  assert.equal(command, `/create:${clientKey}`);
  assert.match(clientKey, /^[A-Za-z0-9+/]{87}=$/);
  const point = Buffer.from(clientKey, "base64");
  assert.equal(point.length, 65);
  assert.equal(point[0], 0x04);

  assert.equal(opened.length, 1);
  assert.equal(opened[0].type, "open");
  assert.equal(q.session_id, kSessionId);
  assert.deepEqual(log.info.mock.calls.map((c) => c.arguments), [[`Quorvel session ${kSessionId} opened.`]]);

  await until(() => received.length === 3, "three messages");
  assert.deepEqual(received.slice(0, 2), [
    { content: "What's the weather in Brazil?", metadata: "username:user1", seq_num: 41, is_response: false, created_at: 1718000000100, actions: [] },
    { content: "Sunny <b>and</b> warm", metadata: "", seq_num: 5, is_response: true, created_at: 1718000000200, actions: [] },
  ]);
  assert.deepEqual(received[2], { content: "plain notice", metadata: "", seq_num: 0, is_response: false, created_at: 1718000000300, actions: [] });
  assert.equal(log.error.mock.callCount(), 0);

  // The cookie names the session and this handshake's key, for seven days.
  const written = jar.writes.at(-1);
  const [pair, expires, ...rest] = written.split("; ");
  assert.equal(pair, `quorvel_session=${encodeURIComponent(`${kSessionId}:${clientKey}`)}`);
  assert.ok(pair.includes("%3A") && !pair.slice("quorvel_session=".length).includes(":"));
  assert.deepEqual(rest, ["path=/", "SameSite=Lax"]);
  const expiresAt = Date.parse(expires.replace(/^expires=/, ""));
  assert.ok(Math.abs(expiresAt - (Date.now() + kSevenDaysMs)) < 5000, expires);
  assert.match(expires, /^expires=\w{3}, \d{2} \w{3} \d{4} \d{2}:\d{2}:\d{2} GMT$/);

  // Sending continues from the visitor's last accepted number.
  const before = Date.now();
  const sentAt = await q.send("Thanks! & <bye>", "username:user1");
  assert.ok(sentAt >= before && sentAt <= Date.now());
  await q.send("one more");
  const frames = ws.sent.slice(2).map((text) => JSON.parse(text));
  assert.deepEqual(Object.keys(frames[0]), ["content", "metadata", "seq_num", "is_encrypted", "salt"]);
  assert.deepEqual(frames.map((f) => [f.seq_num, f.metadata, f.is_encrypted]), [[42, "username:user1", true], [43, "", true]]);
  assert.equal(relay.open(key, kSessionId, frames[0].content, 42, false, frames[0].salt), "Thanks! & <bye>");
  assert.equal(relay.open(key, kSessionId, frames[1].content, 43, false, frames[1].salt), "one more");
  assert.match(frames[0].salt, /^[0-9a-f]{32}$/);
});

test("a returning visitor resumes the session in the cookie; clearing it starts a new one", async (t) => {
  quiet(t);
  jar.values.set("theme", "dark");
  jar.values.set("quorvel_session_old", "x");
  const q = new Quorvel("/ws");
  assert.equal(q.hasSessionCookie(), false);
  jar.values.set("quorvel_session", encodeURIComponent(`${kSessionId}:BOLDKEY+/=`));
  assert.equal(q.hasSessionCookie(), true);
  const first = await connected(q);
  assert.equal(first.command, `/open:${kSessionId}:${first.clientKey}`);
  assert.equal(decodeURIComponent(jar.values.get("quorvel_session")), `${kSessionId}:${first.clientKey}`);

  q.clearSessionCookie();
  assert.equal(jar.writes.at(-1), "quorvel_session=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; SameSite=Lax");
  assert.equal(q.hasSessionCookie(), false);
  first.ws.serverClose();
  const second = await connected(q);
  assert.equal(second.command, `/create:${second.clientKey}`);
  assert.notEqual(second.clientKey, first.clientKey);

  // An empty id part, or a cookie the browser cannot decode, also starts anew.
  for (const stored of [encodeURIComponent(":somekey"), "%E0%A4%A"]) {
    jar.values.set("quorvel_session", stored);
    assert.equal(q.hasSessionCookie(), false, stored);
    second.ws.serverClose();
    const next = await connected(q);
    assert.equal(next.command, `/create:${next.clientKey}`, stored);
    second.ws = next.ws;
  }
});

test("a custom cookie name is read and written", async (t) => {
  quiet(t);
  jar.values.set("quorvel_session", encodeURIComponent(`${kSessionId}:k`));
  const q = new Quorvel("/ws", { cookie_name: "support_chat" });
  const { command, clientKey } = await connected(q);
  assert.equal(command, `/create:${clientKey}`);
  assert.equal(decodeURIComponent(jar.values.get("support_chat")), `${kSessionId}:${clientKey}`);
  q.clearSessionCookie();
  assert.equal(jar.writes.at(-1), "support_chat=; expires=Thu, 01 Jan 1970 00:00:00 GMT; path=/; SameSite=Lax");
});

test("connecting the same instance again waits for the new key before opening the replayed history", async (t) => {
  const log = quiet(t);
  const received = [];
  const closed = [];
  const q = new Quorvel("/ws", { onMessage: (m) => received.push(m), onClose: (e) => closed.push(e) });
  const first = await connected(q, { seqOut: 0, seqInMax: 0 });
  await q.send("hello");
  first.ws.deliver(relay.messageFrame(first.key, kSessionId, { content: "hi there", seqNum: 1, isResponse: true, createdAt: 2 }));
  await until(() => received.length === 1, "the live reply");
  first.ws.serverClose(1006, "");
  assert.equal(closed.length, 1);
  assert.equal(q.isKeyReady(), true, "the key stays after the close");
  await assert.rejects(q.send("lost"), { message: "socket not open" });

  const history = [
    { content: "hello", seqNum: 1, isResponse: false, createdAt: 1 },
    { content: "hi there", seqNum: 1, isResponse: true, createdAt: 2 },
  ];
  const second = await connected(q, { seqOut: 1, seqInMax: 1, history });
  assert.equal(second.command, `/open:${kSessionId}:${second.clientKey}`);
  assert.notDeepEqual(second.key, first.key);
  await until(() => received.length === 3, "the replayed history");
  assert.deepEqual(received.slice(1).map((m) => [m.content, m.is_response]), [["hello", false], ["hi there", true]]);
  assert.equal(log.error.mock.callCount(), 0, "nothing was opened with the old key");

  await q.send("again");
  const frame = JSON.parse(second.ws.sent.at(-1));
  assert.equal(frame.seq_num, 2);
  assert.equal(relay.open(second.key, kSessionId, frame.content, 2, false, frame.salt), "again");
});

test("frames: unknown commands warn, non-JSON is ignored, a frame that fails to open is dropped alone", async (t) => {
  const log = quiet(t);
  const received = [];
  const q = new Quorvel("/ws", { onMessage: (m) => received.push(m) });
  const { ws, key } = await connected(q);
  ws.deliver("/shutdown:now");
  ws.deliver("not json");
  ws.deliver("[1,2]");
  ws.deliver(relay.messageFrame(Buffer.alloc(32, 7), kSessionId, { content: "wrong key", seqNum: 1, isResponse: true, createdAt: 1 }));
  const tampered = JSON.parse(relay.messageFrame(key, kSessionId, { content: "tampered", seqNum: 2, isResponse: true, createdAt: 2 }));
  tampered.seq_num = 3;
  ws.deliver(JSON.stringify(tampered));
  ws.deliver(relay.messageFrame(key, kSessionId, { content: "fine", seqNum: 4, isResponse: true, createdAt: 4 }));
  ws.deliver(JSON.stringify({ content: "as is", metadata: "m", seq_num: 9, is_response: true }));
  await until(() => received.length === 2, "the good frames");
  await new Promise((resolve) => setTimeout(resolve, 50));

  assert.deepEqual(received.map((m) => m.content).sort(), ["as is", "fine"]);
  assert.deepEqual(received.find((m) => m.content === "as is"), { content: "as is", metadata: "m", seq_num: 9, is_response: true, created_at: 0, actions: [] });
  assert.deepEqual(log.warn.mock.calls.map((c) => c.arguments), [["Bad Quorvel command received: /shutdown:now"]]);
  assert.equal(log.error.mock.callCount(), 2);
  for (const call of log.error.mock.calls) {
    assert.equal(call.arguments[0], "quorvel: decrypt failed");
    assert.ok(call.arguments[1] instanceof Error);
  }
});

test("a bad session line fails the handshake; later session lines are ignored", async (t) => {
  const log = quiet(t);
  const q = new Quorvel("/ws");
  const connecting = q.connect();
  const ws = FakeWebSocket.instances[0];
  ws.serverOpen();
  const command = await handshakeCommand(ws);
  ws.deliver("/session:abc:def");
  await assert.rejects(connecting, { message: "invalid session line: /session:abc:def" });
  assert.equal(q.handshake_waiter, null);

  const agreed = relay.agree(kSessionId, command.slice("/create:".length));
  ws.deliver(`/session:${kSessionId}:${agreed.serverKey}:${agreed.salt}:0:9`);
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(q.isKeyReady(), false);
  assert.equal(q.seq_out, 0);
  assert.equal(log.info.mock.callCount(), 0);
  assert.equal(ws.readyState, FakeWebSocket.OPEN, "the socket stays open without a key");
  await assert.rejects(q.send("x"), { message: "shared key is not initialized" });
  assert.equal(ws.sent.length, 2);
});

test("a session line after a completed handshake changes nothing", async (t) => {
  const log = quiet(t);
  const q = new Quorvel("/ws");
  const { ws, key } = await connected(q, { seqInMax: 3 });
  const raw = Buffer.from(q.shared_key_raw).toString("hex");
  const agreed = relay.agree("00000000-0000-4000-8000-000000000000", ws.sent[1].slice("/create:".length));
  ws.deliver(`/session:00000000-0000-4000-8000-000000000000:${agreed.serverKey}:${agreed.salt}:0:77`);
  await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(q.session_id, kSessionId);
  assert.equal(q.seq_out, 3);
  assert.equal(Buffer.from(q.shared_key_raw).toString("hex"), raw);
  assert.equal(key.toString("hex"), raw);
  assert.equal(log.info.mock.callCount(), 1);
});

test("no session line within 10 seconds fails the handshake; a late one is ignored", async (t) => {
  const log = quiet(t);
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const q = new Quorvel("/ws");
  const connecting = q.connect();
  const ws = FakeWebSocket.instances[0];
  ws.serverOpen();
  const command = await handshakeCommand(ws);
  t.mock.timers.tick(9999);
  assert.notEqual(q.handshake_waiter, null);
  t.mock.timers.tick(1);
  await assert.rejects(connecting, { message: "handshake timeout waiting for /session" });
  assert.equal(q.handshake_waiter, null);

  const agreed = relay.agree(kSessionId, command.slice("/create:".length));
  ws.deliver(`/session:${kSessionId}:${agreed.serverKey}:${agreed.salt}:0:0`);
  assert.equal(q.session_id, null);
  assert.equal(log.info.mock.callCount(), 0);
});

test("send refuses without an open socket, and without a key sends nothing", async (t) => {
  quiet(t);
  const q = new Quorvel("/ws");
  await assert.rejects(q.send("x"), { message: "socket not open" });

  const connecting = q.connect();
  const ws = FakeWebSocket.instances[0];
  await assert.rejects(q.send("x"), { message: "socket not open" }, "still connecting");
  ws.serverOpen();
  await handshakeCommand(ws);
  await assert.rejects(q.send("x"), { message: "shared key is not initialized" });
  assert.equal(ws.sent.length, 2);
  assert.equal(q.seq_out, 1, "the refused number stays used");

  await answerHandshake(ws, { seqInMax: 7 });
  await connecting;
  await q.send("y");
  assert.equal(JSON.parse(ws.sent.at(-1)).seq_num, 8, "the session line replaces the counter");
});

test("connect on an open socket resolves at once; close passes its code and reason", async (t) => {
  quiet(t);
  const opened = [];
  const q = new Quorvel("/ws", { onOpen: (e) => opened.push(e) });
  q.close();
  const { ws } = await connected(q);
  await q.connect();
  assert.equal(FakeWebSocket.instances.length, 1);
  assert.equal(ws.sent.length, 2, "no second handshake");
  assert.equal(opened.length, 1);

  q.close();
  assert.deepEqual(ws.closedWith, { code: 1000, reason: "normal" });
  const again = await connected(q);
  q.close(4000, "bye");
  assert.deepEqual(again.ws.closedWith, { code: 4000, reason: "bye" });
});

test("close and error go to the callbacks held when connect was called; a socket that closes early rejects connect", async (t) => {
  quiet(t);
  const calls = [];
  const q = new Quorvel("/ws", { onClose: (e) => calls.push(["close", e.code]), onError: (e) => calls.push(["error", e.type]) });
  const connecting = q.connect();
  q.onClose = () => calls.push(["late close"]);
  q.onError = () => calls.push(["late error"]);
  const ws = FakeWebSocket.instances[0];
  ws.emit("error", { type: "error" });
  ws.serverClose(1006, "");
  await assert.rejects(connecting, { message: "socket closed before the session opened" });
  assert.deepEqual(calls, [["error", "error"], ["close", 1006]]);
});

test("a relative socket address is resolved against the page, with the socket scheme", (t) => {
  quiet(t);
  t.after(() => delete globalThis.location);
  const cases = [
    ["https://shop.example.com/help/page?x=1", "/ws", "wss://shop.example.com/ws"],
    ["http://localhost:8080/", "/ws", "ws://localhost:8080/ws"],
    ["https://shop.example.com/", "wss://relay.example.com/ws", "wss://relay.example.com/ws"],
    ["https://shop.example.com/", "ws://127.0.0.1:8080/ws", "ws://127.0.0.1:8080/ws"],
  ];
  for (const [page, url, expected] of cases) {
    globalThis.location = { href: page };
    new Quorvel(url).connect().catch(() => {});
    assert.equal(FakeWebSocket.instances.at(-1).url, expected, `${url} on ${page}`);
  }
});
