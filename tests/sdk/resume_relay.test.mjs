// The SDK in Node (ws for the browser's WebSocket, a cookie jar for the
// document) against a real relay that is killed and started again on the
// same database and ports: every message and reply is counted end to end.

import { test } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import WebSocket from "ws";

import Quorvel from "../../web/js/quorvel.js";
import { fireWindowEvent, installBrowserDoubles } from "../support/browser_doubles.mjs";
import { Backend, Relay } from "../support/relay_clients.mjs";
import { until } from "../support/sdk_relay_double.mjs";
import { sqlite } from "../support/sqlite.mjs";

// A backend that answers "re: " + text at once and records what it got.
async function answeringBackend(url, received) {
  const backend = await Backend.connect(url);
  backend.socket.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    received.push(msg.content);
    backend.reply(msg.session_id, `re: ${msg.content}`);
  });
  return backend;
}

test("a relay killed and restarted: the SDK resumes, sends again what was not stored, and nothing arrives twice", async (t) => {
  for (const level of ["info", "warn", "error"]) t.mock.method(console, level, () => {});
  installBrowserDoubles({ webSocket: WebSocket });
  let relay = await Relay.start({ logLevel: "warn" });
  const { dir, port, internalPort } = relay;
  const atBackend = [];
  let backend = await answeringBackend(relay.internalUrl, atBackend);
  t.after(async () => {
    await backend.close();
    relay.ownsDir = true;
    await relay.stop();
  });

  const delivered = [];
  const states = [];
  const sdk = new Quorvel(relay.publicUrl, {
    reconnect: true,
    onMessage: (m) => delivered.push(`${m.is_response ? "r" : "v"}${m.seq_num} ${m.content}`),
    onStateChange: (state) => states.push(state),
  });
  t.after(() => sdk.close());
  await sdk.connect();
  const sessionId = sdk.session_id;
  for (const text of ["m1", "m2", "m3"]) await sdk.send(text);
  await until(() => delivered.length === 3, "three replies");

  // Frozen, the relay reads nothing more: m4 leaves the page but is never
  // stored. Then it dies, and m5 and m6 are typed while it is away.
  relay.child.kill("SIGSTOP");
  await sdk.send("m4");
  relay.child.kill("SIGKILL");
  await relay.exited;
  await until(() => sdk.state === "reconnecting", "the loss noticed");
  const waiting = [sdk.send("m5"), sdk.send("m6")];

  await relay.stop({ keepDir: true });
  relay = await Relay.start({ dir, port, internalPort, logLevel: "warn" });
  backend = await answeringBackend(relay.internalUrl, atBackend);
  fireWindowEvent("online");
  await Promise.all(waiting);
  await until(() => delivered.length === 6, "six replies", 15000);
  await new Promise((resolve) => setTimeout(resolve, 200)); // room for a duplicate to show

  assert.equal(sdk.session_id, sessionId);
  assert.deepEqual(atBackend, ["m1", "m2", "m3", "m4", "m5", "m6"]);
  assert.deepEqual(delivered, [1, 2, 3, 4, 5, 6].map((n) => `r${n} re: m${n}`));
  assert.deepEqual(states, ["connecting", "open", "reconnecting", "open"]);
  const rows = sqlite(path.join(dir, "quorvel.db"),
    "SELECT is_response, seq_num, content FROM messages ORDER BY is_response, seq_num");
  assert.deepEqual(rows, [
    ...[1, 2, 3, 4, 5, 6].map((n) => [0, n, `m${n}`]),
    ...[1, 2, 3, 4, 5, 6].map((n) => [1, n, `re: m${n}`]),
  ]);
});
