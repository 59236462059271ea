// No backend for a while: visitors send, the relay is stopped with SIGTERM and
// later killed with SIGKILL, and the backend that connects at last receives
// every waiting message once, the ones of earlier runs first in the order
// they were stored.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';

import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';
import { endRelay, restartRelay } from '../support/relay_restarts.mjs';
import { sqlite } from '../support/sqlite.mjs';

// More than one page of the relay's backlog (64) is left by the earlier runs.
const kVisitors = 40;

async function waitForRows(dbFile, count) {
  const deadline = Date.now() + 10000;
  const sql = 'SELECT count(*) FROM messages WHERE is_response = 0';
  while (sqlite(dbFile, sql)[0][0] < count) {
    if (Date.now() > deadline) throw new Error(`fewer than ${count} visitor messages stored`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}

test('with no backend through a SIGTERM and a SIGKILL restart, the backend that comes receives every waiting message in order', async (t) => {
  let relay = await Relay.start({ logLevel: 'warn' });
  const { dir } = relay;
  const dbFile = path.join(dir, 'quorvel.db');
  const open = [];
  t.after(async () => {
    for (const socket of open) socket.terminate();
    await endRelay(relay, 'SIGTERM');
    relay.ownsDir = true;
    await relay.stop();
  });
  const connect = async (sessionId) => {
    const v = await Visitor.connect(relay.publicUrl);
    open.push(v.socket);
    return { v, session: await v.handshake(sessionId) };
  };

  // One message per visitor and run: with no backend to take them the relay
  // holds only a few in hand, and reads no more from a visitor beyond that.
  const sessions = [];
  for (let i = 0; i < kVisitors; i++) {
    const { v, session } = await connect();
    sessions.push(session.id);
    await v.send(`s${i} m1`);
  }
  await waitForRows(dbFile, kVisitors);

  for (const [run, signal] of [[2, 'SIGTERM'], [3, 'SIGKILL']]) {
    ({ relay } = await restartRelay(relay, signal, { logLevel: 'warn' }));
    for (const [i, id] of sessions.entries()) {
      const { v, session } = await connect(id);
      assert.equal(session.seqInMax, run - 1, `s${i} after ${signal}: its messages are counted`);
      await v.send(`s${i} m${run}`);
    }
    await waitForRows(dbFile, kVisitors * run);
  }

  const stored = sqlite(dbFile, 'SELECT content FROM messages WHERE is_response = 0 ORDER BY rowid').map(([c]) => c);
  const backend = await Backend.connect(relay.internalUrl);
  const received = (await backend.receive(stored.length, 15000)).map(({ msg }) => msg.content);
  const earlier = kVisitors * 2;
  assert.deepEqual(received.slice(0, earlier), stored.slice(0, earlier), 'earlier runs, in the order stored');
  assert.deepEqual(received.slice(earlier).sort(), stored.slice(earlier).sort(), 'this run');
  // A message sent now comes after anything the relay still had: nothing twice.
  const { v: late } = await connect();
  await late.send('late');
  assert.deepEqual((await backend.receive(1)).map(({ msg }) => msg.content), ['late']);
  await backend.close();
});
