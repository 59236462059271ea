// quorvel-backup against a real relay that visitors and a backend keep
// writing to: every copy is whole and holds everything the relay had stored
// when the copy began, and a copy put in place of the database serves the
// conversations again. QUORVEL_BACKUP names the command (the packaged one in
// the deployment stage); the default is the one in deploy/.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Backend, Relay, Visitor } from '../support/relay_clients.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const backupCommand = process.env.QUORVEL_BACKUP ?? path.join(root, 'deploy/quorvel-backup');

// Rows of a query as objects, through the sqlite3 command; asynchronous, so
// that the load goes on meanwhile.
function query(db, sql) {
  return new Promise((resolve, reject) => {
    execFile('sqlite3', ['-bail', '-readonly', '-json', db, sql], (err, stdout, stderr) => {
      if (err) reject(new Error(`sqlite3 ${db}: ${stderr}`));
      else resolve(stdout.trim() ? JSON.parse(stdout) : []);
    });
  });
}

function backup(...args) {
  return new Promise((resolve) => {
    execFile(backupCommand, args, (err, stdout, stderr) => resolve({ code: err ? err.code : 0, stdout, stderr }));
  });
}

function tempDir(t) {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-backup-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Visitors that each send a message, wait for its echo and send the next,
// until stop(). `stored` collects every text the relay has stored: a visitor
// message reaches the backend only after its commit, and a reply reaches the
// visitor only after its own.
async function startLoad(relay, visitorCount) {
  const stored = new Set();
  const sessions = [];
  const backend = await Backend.connect(relay.internalUrl);
  backend.socket.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    stored.add(msg.content);
    backend.reply(msg.session_id, `Echo: ${msg.content}`);
  });
  let stopping = false;
  const loops = [];
  for (let i = 0; i < visitorCount; i++) {
    const visitor = await Visitor.connect(relay.publicUrl);
    const { id } = await visitor.handshake();
    sessions.push(id);
    loops.push((async () => {
      for (let n = 0; !stopping; n++) {
        await visitor.send(`visitor ${i} message ${n}`);
        const [reply] = await visitor.receive(1, 10000);
        stored.add(reply.plain);
      }
      await visitor.close();
    })());
  }
  const running = Promise.all(loops);
  // A failed visitor fails the test at its next wait instead of hanging it.
  let failure;
  running.catch((err) => { failure = err; });
  return {
    stored,
    sessions,
    async grownBy(count, timeoutMs = 15000) {
      const target = stored.size + count;
      const deadline = Date.now() + timeoutMs;
      while (stored.size < target) {
        if (failure) throw failure;
        if (Date.now() > deadline) throw new Error(`stored ${stored.size} of ${target} messages`);
        await new Promise((r) => setTimeout(r, 5));
      }
    },
    async stop() {
      stopping = true;
      await running;
      await backend.close();
    },
  };
}

test('backups taken under write load are whole and hold every message stored before them', async (t) => {
  // Far above a person's pace, so that the limits per visitor stay out of the way.
  process.env.QUORVEL_MESSAGE_RATE = '1000000';
  process.env.QUORVEL_MESSAGE_BURST = '1000000';
  const relay = await Relay.start();
  t.after(() => relay.stop());
  const dir = tempDir(t);
  const load = await startLoad(relay, 4);

  let copy;
  for (let round = 0; round < 5; round++) {
    await load.grownBy(200);
    const before = new Set(load.stored);
    copy = path.join(dir, `quorvel-${round}.db`);
    const run = await backup('-d', path.join(relay.dir, 'quorvel.db'), copy);
    assert.deepEqual(run, { code: 0, stdout: '', stderr: '' });
    assert.equal(statSync(copy).mode & 0o777, 0o600);
    assert.deepEqual(await query(copy, 'PRAGMA integrity_check'), [{ integrity_check: 'ok' }]);
    assert.deepEqual(await query(copy, 'PRAGMA foreign_key_check'), []);
    const copied = new Set((await query(copy, 'SELECT content FROM messages')).map((row) => row.content));
    assert.deepEqual([...before].filter((text) => !copied.has(text)), [], `round ${round}: stored before the backup, missing from it`);
  }
  await load.stop();
  await relay.stop();

  // Restored as the documentation says: the copy alone as quorvel.db.
  const restoredDir = path.join(dir, 'restored');
  mkdirSync(restoredDir);
  copyFileSync(copy, path.join(restoredDir, 'quorvel.db'));
  const restored = await Relay.start({ dir: restoredDir });
  t.after(() => restored.stop());
  const id = load.sessions[0];
  const expected = (await query(copy, `SELECT content FROM messages WHERE session_id = '${id}' ORDER BY created_at DESC LIMIT 30`))
    .map((row) => row.content);
  const visitor = await Visitor.connect(restored.publicUrl);
  const session = await visitor.handshake(id);
  assert.equal(session.id, id);
  const history = await visitor.receive(expected.length);
  assert.deepEqual(history.map((h) => h.plain).sort(), expected.sort());
  await visitor.close();
});

test('a failed backup says why and leaves the destination as it was', async (t) => {
  const dir = tempDir(t);
  const notADatabase = path.join(dir, 'notes.txt');
  writeFileSync(notADatabase, 'not a database, just text long enough to be read as a header\n'.repeat(4));
  const destination = path.join(dir, 'quorvel-monday.db');
  for (const [database, reason] of [
    [path.join(dir, 'absent.db'), /no database at .*absent\.db/],
    [notADatabase, /file is not a database/],
  ]) {
    writeFileSync(destination, 'the previous backup');
    const run = await backup('-d', database, destination);
    assert.notEqual(run.code, 0);
    assert.match(run.stderr, reason);
    assert.equal(readFileSync(destination, 'utf8'), 'the previous backup');
    assert.deepEqual(readdirSync(dir).sort(), ['notes.txt', 'quorvel-monday.db']);
  }
});
