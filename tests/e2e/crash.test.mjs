// The relay killed with SIGKILL under load, then restarted: the database is
// intact, and every visitor message a backend received and every reply a
// visitor received is stored.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';

function sqlite(dbFile, sql) {
  const script = 'import json, sqlite3, sys\n' +
    'db = sqlite3.connect(sys.argv[1])\n' +
    'print(json.dumps(db.execute(sys.argv[2]).fetchall()))\n';
  return JSON.parse(execFileSync('python3', ['-c', script, dbFile, sql], { encoding: 'utf8' }));
}

test('a relay killed under load loses nothing that was handed on', async () => {
  const relay = await Relay.start({ logLevel: 'warn' });
  const reachedBackend = [];
  const reachedVisitor = [];
  const backend = await Backend.connect(relay.internalUrl);
  backend.socket.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    reachedBackend.push(`${msg.session_id}|${msg.content}`);
    backend.reply(msg.session_id, `re: ${msg.content}`);
  });

  const visitors = [];
  for (let i = 0; i < 20; i++) {
    const v = await Visitor.connect(relay.publicUrl);
    await v.handshake();
    visitors.push(v);
  }
  let running = true;
  const loops = visitors.map(async (v, i) => {
    for (let n = 0; running; n++) {
      try {
        await v.send(`v${i} m${n}`);
        const [reply] = await v.receive(1, 2000);
        reachedVisitor.push(`${v.sessionId}|${reply.plain}`);
      } catch {
        return;  // the relay is gone
      }
    }
  });
  await new Promise((r) => setTimeout(r, 1500));
  relay.child.kill('SIGKILL');
  running = false;
  await relay.exited;
  await Promise.all(loops);
  assert.ok(reachedVisitor.length > 20, `only ${reachedVisitor.length} round trips before the kill`);

  const restarted = await Relay.start({ dir: relay.dir, logLevel: 'warn' });
  restarted.ownsDir = true;
  try {
    const dbFile = path.join(relay.dir, 'quorvel.db');
    assert.deepEqual(sqlite(dbFile, 'PRAGMA integrity_check'), [['ok']]);
    const stored = new Set(sqlite(dbFile, 'SELECT session_id, content FROM messages').map(([s, c]) => `${s}|${c}`));
    for (const m of reachedBackend) assert.ok(stored.has(m), `visitor message not stored: ${m}`);
    for (const m of reachedVisitor) assert.ok(stored.has(m), `reply not stored: ${m}`);
    // The restarted relay serves the sessions again.
    const again = await Visitor.connect(restarted.publicUrl);
    const session = await again.handshake(visitors[0].sessionId);
    assert.equal(session.id, visitors[0].sessionId);
    await again.close();
  } finally {
    await restarted.stop();
  }
});
