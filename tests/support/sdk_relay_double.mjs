// The relay's side of the SDK's socket, played by a test over FakeWebSocket
// with node:crypto: handshakes and message frames.
import assert from "node:assert/strict";

import { FakeWebSocket } from "./browser_doubles.mjs";
import * as relay from "./relay_crypto.mjs";

export const kSessionId = "5d0f6c2a-8b1e-4c3d-9e7f-a1b2c3d4e5f6";

export async function until(predicate, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 10));
  }
}

export const kFeaturesLine = "/features:stream,away";

// The socket's handshake command, once sent; the features line comes first.
export async function handshakeCommand(ws) {
  const [features, command] = await ws.sentCount(2);
  assert.equal(features, kFeaturesLine);
  return command;
}

// Plays the relay's side of one handshake on the socket: reads the command,
// agrees a key, answers with the session line and at once the history and
// then `after` (frame texts made with the key: (key) => [text, ...]).
export async function answerHandshake(ws, { sessionId = kSessionId, seqOut = 0, seqInMax = 0, history = [], after } = {}) {
  const command = await handshakeCommand(ws);
  const match = /^\/(?:create:|open:[^:]*:)(.*)$/.exec(command);
  assert.ok(match, `handshake command ${command}`);
  const clientKey = match[1];
  const agreed = relay.agree(sessionId, clientKey);
  ws.deliver(`/session:${sessionId}:${agreed.serverKey}:${agreed.salt}:${seqOut}:${seqInMax}`);
  for (const m of history) ws.deliver(relay.messageFrame(agreed.key, sessionId, m));
  for (const text of after?.(agreed.key) ?? []) ws.deliver(text);
  return { command, clientKey, key: agreed.key, sessionId };
}

// Polls on the event loop's check phase, so that it also works while a test
// holds setTimeout in mock timers.
export async function settled(predicate, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setImmediate(resolve));
  }
}

// Opens the newest socket and answers its handshake; resolves once `opening`
// has (connect's promise), or else once q holds the new session's key.
export async function openNewest(q, options, opening) {
  const ws = FakeWebSocket.instances.at(-1);
  ws.serverOpen();
  const session = await answerHandshake(ws, options);
  if (opening) {
    await opening;
  } else {
    await settled(() => q.state === "open" && q.ws === ws, "the resumed session");
  }
  return { ws, ...session };
}

export async function connected(q, options) {
  const connecting = q.connect();
  return openNewest(q, options, connecting);
}

// The message frames the SDK sent on a socket after its handshake, opened.
export function sentMessages(session) {
  return session.ws.sent.slice(2).map((text) => {
    const frame = JSON.parse(text);
    const plain = relay.open(session.key, session.sessionId, frame.content, frame.seq_num, false, frame.salt);
    return { ...frame, plain };
  });
}
