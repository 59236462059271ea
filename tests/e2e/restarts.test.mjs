// Visitors (real SDK instances, reconnect on) chat with an echo backend while
// the relay is stopped with SIGTERM three times and killed with SIGKILL once,
// each time started again on the same database and ports. The SIGKILL comes
// while the backend is connected; before the second SIGTERM the backend is
// away for a moment, so that the relay stops holding messages no backend has
// had. A third of the replies are streamed, a few deltas and then the final
// frame (on the backend's next socket when a restart cut the stream): each
// final must be stored and shown once, and no delta shown after its final. Every message and reply is counted end to end and the
// figures are printed; the test fails on any loss or duplicate row, never on
// how long anything took.
//
// QUORVEL_LOSS_VISITORS and QUORVEL_LOSS_SECONDS size the run.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { Relay } from '../support/relay_harness.mjs';
import { ReconnectingBackend, endRelay, restartRelay } from '../support/relay_restarts.mjs';
import { SdkVisitor, installCrowd } from '../support/sdk_crowd.mjs';
import { sqlite } from '../support/sqlite.mjs';

const kVisitors = Number(process.env.QUORVEL_LOSS_VISITORS || 500);
const kSeconds = Number(process.env.QUORVEL_LOSS_SECONDS || 45);
const kSignals = ['SIGTERM', 'SIGKILL', 'SIGTERM', 'SIGTERM'];
const kEcho = 'Echo: ';
const kStreamedShare = 1 / 3;
// Generous bounds for conditions that hold within moments when nothing is
// lost; they only end the waiting so that the checks can say what is missing.
// Once one has run out the relay is known to be stuck, and the rest are short.
const kSettleMs = 60000;
const kStuckSettleMs = 5000;
const kBackendAwayBefore = 2;
const kBackendAwayMs = 1000;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const between = (low, high) => low + Math.random() * (high - low);

// Whether the promise settles within timeoutMs.
async function within(promise, timeoutMs) {
  let timer;
  const late = new Promise((resolve) => { timer = setTimeout(resolve, timeoutMs, false); });
  const settled = await Promise.race([promise.then(() => true), late]);
  clearTimeout(timer);
  return settled;
}

async function waitFor(predicate, timeoutMs) {
  const deadline = Date.now() + timeoutMs;
  while (!predicate()) {
    if (Date.now() > deadline) return false;
    await sleep(100);
  }
  return true;
}

// Waits for a promise or a condition; false once the bound has run out.
function settler() {
  let patience = kSettleMs;
  return async (awaited) => {
    const ok = typeof awaited === 'function' ? await waitFor(awaited, patience) : await within(awaited, patience);
    if (!ok) patience = kStuckSettleMs;
    return ok;
  };
}

const key = (sessionId, content) => `${sessionId}|${content}`;

function countBy(items, keyOf) {
  const counts = new Map();
  for (const item of items) counts.set(keyOf(item), (counts.get(keyOf(item)) ?? 0) + 1);
  return counts;
}

function echoes(visitor) {
  const texts = new Set();
  for (const [shownKey, content] of visitor.shown) {
    if (shownKey.startsWith('r') && content.startsWith(kEcho)) texts.add(content.slice(kEcho.length));
  }
  return texts;
}

// A message is answered once its echo was shown, or once the backend's answer
// went out on a socket that was then lost (the relay may never have read it).
function unanswered(visitors, backend) {
  const lostAnswer = new Set(backend.received.filter((m) => m.socket.lostAfter).map((m) => key(m.session_id, m.content)));
  const missing = [];
  for (const v of visitors) {
    const echoed = echoes(v);
    for (const text of v.sent) {
      if (!echoed.has(text) && !lostAnswer.has(key(v.sessionId, text))) missing.push(key(v.sessionId, text));
    }
  }
  return missing;
}

const seconds = (ms) => `${(ms / 1000).toFixed(2)} s`;
const sample = (list) => list.slice(0, 5).join(', ') + (list.length > 5 ? ', ...' : '');

test(`${kVisitors} visitors, ${kSeconds} s, relay stopped with ${kSignals.join(', ')}: nothing lost`, {
  timeout: (kSeconds + 600) * 1000,
}, async (t) => {
  for (const level of ['info', 'warn']) t.mock.method(console, level, () => {});
  const sdkErrors = [];
  const consoleError = console.error.bind(console);
  t.mock.method(console, 'error', (...args) => {
    if (String(args[0]).startsWith('quorvel:')) sdkErrors.push(args.join(' '));
    else consoleError(...args);
  });
  installCrowd();

  const logLevel = 'warn';
  let relay = await Relay.start({ logLevel });
  const relays = [relay];
  const { dir } = relay;
  const backend = new ReconnectingBackend(relay.internalUrl, {
    onMessage: (msg, b) => (Math.random() < kStreamedShare ? b.stream(msg, kEcho + msg.content)
      : b.reply(msg, kEcho + msg.content)),
  });
  const visitors = Array.from({ length: kVisitors }, (_, i) => new SdkVisitor(i, relay.publicUrl));
  let chatting = true;
  t.after(async () => {
    chatting = false;
    for (const v of visitors) v.close();
    await backend.close();
    await endRelay(relay, 'SIGTERM');
    relay.ownsDir = true;
    await relay.stop();
  });
  await backend.start();
  await Promise.all(visitors.map((v) => v.connect()));

  // Each visitor types a line every 0.5 to 2 s, whatever the connection does.
  const started = performance.now();
  const chats = visitors.map(async (v) => {
    await sleep(between(0, 2000));
    for (let n = 1; chatting; n++) {
      v.send(`v${v.index}-m${n}`);
      await sleep(between(500, 2000));
    }
  });

  // The restarts are spread over the run; each waits until every visitor
  // had its session back from the one before. Visitors that do not come back
  // end the run: the checks say what it cost.
  const settle = settler();
  const exits = [];
  let notBack = 0;
  for (const [i, signal] of kSignals.entries()) {
    await sleep(started + (kSeconds * 1000 * (i + 1)) / (kSignals.length + 1) - performance.now());
    const linesBefore = visitors.map((v) => v.sessionLines);
    const backendAway = i === kBackendAwayBefore;
    if (backendAway) {
      await backend.close();
      await sleep(kBackendAwayMs);
    }
    const restarted = await restartRelay(relay, signal, { logLevel });
    relay = restarted.relay;
    if (backendAway) backend.start();
    relays.push(relay);
    exits.push(restarted.exit);
    const back = (v, j) => v.sessionLines > linesBefore[j];
    if (!await settle(() => visitors.every(back))) {
      notBack = visitors.filter((v, j) => !back(v, j)).length;
      break;
    }
  }
  if (!notBack) await sleep(started + kSeconds * 1000 - performance.now());
  chatting = false;
  await Promise.all(chats);
  await settle(Promise.all(visitors.flatMap((v) => v.sends)));
  await settle(() => unanswered(visitors, backend).length === 0);

  // Quiet now: every visitor opens its session once more and collects the
  // history; then the database is compared with what everyone saw.
  const shownInRun = new Set(visitors.flatMap((v) => [...v.shown.keys()].map((k) => `${v.sessionId}|${k}`)));
  const notResumed = await settle(Promise.all(visitors.map((v) => v.resume()))) ? 0 :
    visitors.filter((v) => v.sdk.state !== 'open').length;
  const dbFile = path.join(dir, 'quorvel.db');
  const rows = sqlite(dbFile, 'SELECT session_id, is_response, seq_num, content FROM messages');
  const repliesStored = rows.filter(([, isResponse]) => isResponse);
  const bySession = new Map(visitors.map((v) => [v.sessionId, v]));
  const replyShown = ([session, , seq, content]) => bySession.get(session)?.shown.get(`r${seq}`) === content;
  await settle(() => repliesStored.every(replyShown));

  const storedText = new Map(); // session|content -> seq_num
  const storedAt = new Map(); // session|is_response|seq_num -> content
  const storedReplies = new Set(); // session|content
  for (const [session, isResponse, seq, content] of rows) {
    if (!isResponse) storedText.set(key(session, content), seq);
    else storedReplies.add(key(session, content));
    storedAt.set(`${session}|${isResponse}|${seq}`, content);
  }
  const atBackend = countBy(backend.received, (m) => key(m.session_id, m.content));

  const lost = {
    'sent, never stored': [],
    'confirmed stored, not in the database under its number': [],
    'stored, never reached the backend': [],
    'stored reply never shown': [],
    'shown reply not in the database': [],
    'answered, reply neither stored nor shown': [],
    'streamed final sent on a socket kept, never stored': [],
  };
  let unechoed = 0;
  for (const v of visitors) {
    const echoed = echoes(v);
    v.sent.forEach((text, i) => {
      if (!echoed.has(text)) unechoed += 1;
      const k = key(v.sessionId, text);
      if (!storedText.has(k)) lost['sent, never stored'].push(k);
      // The SDK numbers its n-th message n: a session line counting n, or an
      // echo, tells it the message is stored.
      const confirmed = i + 1 <= v.seqInMax || echoed.has(text);
      if (confirmed && storedText.get(k) !== i + 1) lost['confirmed stored, not in the database under its number'].push(`${k} #${i + 1}`);
    });
    for (const [shownKey, content] of v.shown) {
      if (shownKey.startsWith('r') && storedAt.get(`${v.sessionId}|1|${shownKey.slice(1)}`) !== content) {
        lost['shown reply not in the database'].push(`${v.sessionId} ${shownKey}`);
      }
    }
  }
  for (const k of storedText.keys()) if (!atBackend.has(k)) lost['stored, never reached the backend'].push(k);
  for (const row of repliesStored) if (!replyShown(row)) lost['stored reply never shown'].push(`${row[0]} r${row[2]}`);
  for (const k of unanswered(visitors, backend)) {
    if (atBackend.has(k)) lost['answered, reply neither stored nor shown'].push(k);
  }
  const finalsKept = backend.finals.filter((f) => !f.socket.lostAfter);
  for (const f of finalsKept) {
    if (!storedReplies.has(key(f.session_id, f.content))) {
      lost['streamed final sent on a socket kept, never stored'].push(key(f.session_id, f.content));
    }
  }

  const duplicateRows = sqlite(dbFile,
    'SELECT session_id, is_response, seq_num, count(*) FROM messages GROUP BY 1, 2, 3 HAVING count(*) > 1');
  const duplicateTexts = sqlite(dbFile,
    'SELECT session_id, content, count(*) FROM messages WHERE is_response = 0 GROUP BY 1, 2 HAVING count(*) > 1');
  const lostSessions = visitors.filter((v) => v.sessionIds.size !== 1).map((v) => `v${v.index}: ${[...v.sessionIds]}`);
  const shownTwice = visitors.reduce((n, v) => n + v.shownTwice, 0);
  const finalsTwice = visitors.reduce((n, v) => n + v.finalsTwice, 0);
  const updatesAfterFinal = visitors.flatMap((v) => v.updatesAfterFinal.map((tag) => `v${v.index} ${tag}`));
  const finalsUnlikeStream = visitors.flatMap((v) => v.finalsUnlikeStream.map((what) => `v${v.index} ${what}`));

  const sent = visitors.reduce((n, v) => n + v.sent.length, 0);
  const visitorRows = rows.length - repliesStored.length;
  const backendDuplicates = [...atBackend.values()].reduce((n, c) => n + c - 1, 0);
  const reconnects = visitors.flatMap((v) => v.reconnectMs);
  const relayOutput = relays.map((r) => r.stdout + r.stderr).join('');
  const lines = (pattern) => relayOutput.split('\n').filter((l) => pattern.test(l)).length;
  const lostTotal = Object.values(lost).reduce((n, list) => n + list.length, 0);
  const figures = [
    `visitors: ${kVisitors}, chatting for ${kSeconds} s`,
    `messages sent: ${sent}, stored: ${visitorRows}, reached the backend: ${atBackend.size}, ` +
      `again at the backend (at-least-once): ${backendDuplicates}`,
    `replies stored: ${repliesStored.length}, shown to their visitor: ${repliesStored.filter(replyShown).length} ` +
      `(${repliesStored.filter((r) => replyShown(r) && !shownInRun.has(`${r[0]}|r${r[2]}`)).length} ` +
      'only in the history after the run)',
    `restarts: ${exits.filter((e) => e.signal === 'SIGTERM').length} SIGTERM, ` +
      `${exits.filter((e) => e.signal === 'SIGKILL').length} SIGKILL; ` +
      exits.map((e, i) => `${e.signal}${i === kBackendAwayBefore ? ` (backend away ${seconds(kBackendAwayMs)})` : ''}: ` +
        `${e.killedAfterGrace ? 'still running, killed' : e.endedBy ?? `exit ${e.code}`} after ${seconds(e.exitMs)}`)
        .join(', '),
    `messages never echoed (the answer was lost with a backend socket, or see lost): ${unechoed}`,
    `streamed replies: finals sent ${backend.finals.length} (${finalsKept.length} on sockets kept, ` +
      `${backend.finals.filter((f) => f.resumed).length} on the socket after the one their stream began on), ` +
      `shown live as their stream's end ${visitors.reduce((n, v) => n + v.finalsLive, 0)}; ` +
      `stream updates shown ${visitors.reduce((n, v) => n + v.streamUpdates, 0)}, ` +
      `after their final ${updatesAfterFinal.length}`,
    `resends refused as already stored: ${lines(/parse error: .*lower than current session/)}, ` +
      `relay send errors: ${lines(/send error:/)}, ` +
      `frames the SDK dropped undecrypted: ${sdkErrors.length}`,
    `lost: ${lostTotal}`,
    `duplicates in the database: ${duplicateRows.length + duplicateTexts.length}`,
    `longest reconnect: ${seconds(Math.max(0, ...reconnects))} (${reconnects.length} reconnects` +
      `${notBack ? `; ${notBack} visitors not back from the last restart, run ended there` : ''}` +
      `${notResumed ? `; ${notResumed} visitors could not open their session at the end` : ''})`,
    // What a relay that took too long to stop was still holding.
    ...relayOutput.split('\n').filter((l) => l.includes('shutdown cut short')),
  ];
  for (const line of figures) t.diagnostic(line);

  const problems = Object.entries(lost).filter(([, list]) => list.length > 0)
    .map(([what, list]) => `${what}: ${list.length} (${sample(list)})`);
  assert.deepEqual(problems, [], 'lost');
  assert.deepEqual(duplicateRows, [], 'rows with the same session, direction and number');
  assert.deepEqual(duplicateTexts, [], 'a visitor message stored twice');
  assert.deepEqual(lostSessions, [], 'visitors whose session changed');
  assert.equal(shownTwice, 0, 'messages shown twice');
  assert.equal(finalsTwice, 0, 'a stream\'s final reply shown twice');
  assert.deepEqual(updatesAfterFinal, [], 'deltas shown after their final reply');
  assert.deepEqual(finalsUnlikeStream, [], 'final replies that do not begin with their streamed text');
});
