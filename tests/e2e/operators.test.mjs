// What an operator sees and sets: health, readiness and metrics on the
// internal listener only, pages of other sites allowed by name, addresses
// behind a trusted proxy, a conversation deleted for good, and sessions
// deleted after the retention.
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import WebSocket from 'ws';
import { Backend, Relay, Visitor, echoBackend } from '../support/relay_clients.mjs';
import { sqlite } from '../support/sqlite.mjs';

const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });

function get(port, target, useAgent = false) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: target, agent: useAgent ? agent : undefined }, (res) => {
      let body = '';
      res.setEncoding('utf8').on('data', (d) => { body += d; }).on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    }).on('error', reject);
  });
}

// The value of one sample line of an exposition.
function sample(text, name) {
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  assert.ok(line, `no sample ${name}`);
  return Number(line.slice(name.length + 1));
}

async function until(condition, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error('condition never held');
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('health and metrics answer on the internal listener only, and the counters follow a chat', async () => {
  const relay = await Relay.start();
  try {
    assert.deepEqual(await get(relay.internalPort, '/healthz').then((r) => [r.status, r.body]), [200, 'ok\n']);
    await until(async () => (await get(relay.internalPort, '/readyz')).status === 200);
    for (const page of ['/healthz', '/readyz', '/metrics']) {
      assert.equal((await get(relay.port, page)).status, 404, `${page} on the public listener`);
    }

    const before = (await get(relay.internalPort, '/metrics')).body;
    const backend = await echoBackend(relay.internalUrl);
    const visitor = await Visitor.connect(relay.publicUrl);
    await visitor.handshake();
    for (let i = 1; i <= 5; i++) {
      await visitor.send(`message ${i}`);
      await visitor.receive(1);
    }
    visitor.socket.send('{not json');
    await relay.waitForOutput('parse error: parsing Message JSON');
    const during = (await get(relay.internalPort, '/metrics')).body;
    const moved = (name) => sample(during, name) - sample(before, name);
    assert.equal(moved('quorvel_sessions_created_total'), 1);
    assert.equal(moved('quorvel_messages_in_total'), 5);
    assert.equal(moved('quorvel_messages_out_total'), 5);
    assert.equal(moved('quorvel_parse_errors_total{channel="visitor"}'), 1);
    assert.equal(moved('quorvel_db_commit_group_size_count') > 0, true);
    assert.equal(sample(during, 'quorvel_visitors_connected'), 1);
    assert.equal(sample(during, 'quorvel_backends_connected'), 1);
    assert.equal(sample(during, 'quorvel_messages_waiting'), 0);
    assert.ok(moved('quorvel_bytes_received_total{channel="visitor"}') > 5 * 60);
    assert.ok(sample(during, 'process_open_fds') > 3);

    // Valid exposition, as Prometheus's own checker reads it.
    const checked = spawnSync('promtool', ['check', 'metrics'], { input: during, encoding: 'utf8' });
    if (checked.error?.code !== 'ENOENT') assert.equal(checked.status, 0, checked.stdout + checked.stderr);

    await visitor.close();
    await until(async () => sample((await get(relay.internalPort, '/metrics')).body, 'quorvel_visitors_connected') === 0);
    await backend.close();
  } finally {
    await relay.stop();
  }
});

test('readiness goes when the database is locked past its time-out, and during a shutdown', async () => {
  const relay = await Relay.start();
  try {
    await until(async () => (await get(relay.internalPort, '/readyz')).status === 200);
    // Another process holds the write lock for three seconds.
    const locker = path.join(os.tmpdir(), `quorvel-lock-${process.pid}.py`);
    writeFileSync(locker, 'import sqlite3, sys, time\n' +
      'db = sqlite3.connect(sys.argv[1], isolation_level=None)\n' +
      'db.execute("BEGIN EXCLUSIVE")\nprint("locked", flush=True)\ntime.sleep(3)\ndb.execute("ROLLBACK")\n');
    const held = execFileSync('python3', ['-c', 'import subprocess, sys; p = subprocess.Popen([sys.executable, sys.argv[1], sys.argv[2]], stdout=subprocess.PIPE); print(p.stdout.readline().decode().strip(), p.pid)', locker, path.join(relay.dir, 'quorvel.db')], { encoding: 'utf8' });
    assert.match(held, /^locked \d+/);
    await until(async () => {
      const r = await get(relay.internalPort, '/readyz');
      return r.status === 503 && r.body.startsWith('not ready: database');
    });
    await until(async () => (await get(relay.internalPort, '/readyz')).status === 200, 10000);

    // During a shutdown: a visitor that never answers the close keeps it
    // going, and a kept-alive connection of the load balancer's still asks.
    assert.equal((await get(relay.internalPort, '/readyz', true)).status, 200);
    const raw = new WebSocket(relay.publicUrl);
    await new Promise((resolve) => raw.once('open', resolve));
    raw._socket.pause();
    relay.child.kill('SIGTERM');
    await until(async () => {
      const r = await get(relay.internalPort, '/readyz', true);
      return r.status === 503 && r.body === 'not ready: shutting down\n';
    });
    raw.terminate();
  } finally {
    await relay.stop();
  }
});

test('a page of an allowed site may connect, any other is refused; a trusted proxy names the visitor', async () => {
  const relay = await Relay.start({
    env: { QUORVEL_ALLOWED_ORIGINS: 'https://shop.example, http://localhost:8000', QUORVEL_TRUSTED_PROXIES: '127.0.0.1' },
  });
  try {
    const status = (origin) => new Promise((resolve) => {
      const socket = new WebSocket(relay.publicUrl, { headers: { Origin: origin } });
      socket.once('open', () => { socket.close(); resolve(101); });
      socket.once('unexpected-response', (req, res) => resolve(res.statusCode));
    });
    assert.equal(await status('https://shop.example'), 101);
    assert.equal(await status('HTTPS://Shop.Example:443'), 101);
    assert.equal(await status('http://localhost:8000'), 101);
    assert.equal(await status('https://evil.example'), 403);
    assert.equal(await status('http://shop.example'), 403);

    const visitor = await Visitor.connect(relay.publicUrl, { 'X-Forwarded-For': '198.51.100.9, 203.0.113.7' });
    await visitor.handshake();
    await relay.waitForOutput('remote_addr=203.0.113.7');
    await visitor.close();
  } finally {
    await relay.stop();
  }
});

test('a deleted conversation is gone: rows, routing and resumption', async () => {
  const relay = await Relay.start();
  try {
    const backend = await Backend.connect(relay.internalUrl);
    const visitor = await Visitor.connect(relay.publicUrl);
    const session = await visitor.handshake();
    await visitor.send('delete me');
    await backend.receive(1);
    backend.reply(session.id, 'noted');
    await visitor.receive(1);

    // Only the connection that holds the session may delete it.
    const other = await Visitor.connect(relay.publicUrl);
    await other.handshake();
    other.socket.send(`/delete:${session.id}`);
    await relay.waitForOutput(`parse error: delete: session ${session.id} is not open here`);

    visitor.socket.send(`/delete:${session.id}`);
    assert.deepEqual(await visitor.log.next(1), [`/deleted:${session.id}`]);
    const db = path.join(relay.dir, 'quorvel.db');
    assert.deepEqual(sqlite(db, `SELECT count(*) FROM messages WHERE session_id = '${session.id}'`), [[0]]);
    assert.deepEqual(sqlite(db, `SELECT count(*) FROM sessions WHERE id = '${session.id}'`), [[0]]);
    backend.reply(session.id, 'too late');
    await relay.waitForOutput(`send error: Cannot find connection for session: ${session.id}`);

    const again = await Visitor.connect(relay.publicUrl);
    const resumed = await again.handshake(session.id);
    assert.notEqual(resumed.id, session.id);
    await relay.waitForOutput(`session ${session.id} not found, creating a new one`);
    await Promise.all([visitor.close(), other.close(), again.close(), backend.close()]);
  } finally {
    await relay.stop();
  }
});

test('sessions idle longer than the retention are deleted with their messages', async () => {
  const first = await Relay.start();
  const backend = await echoBackend(first.internalUrl);
  const ids = [];
  for (let i = 0; i < 3; i++) {
    const visitor = await Visitor.connect(first.publicUrl);
    ids.push((await visitor.handshake()).id);
    await visitor.send(`message ${i}`);
    await visitor.receive(1);
    await visitor.close();
  }
  await backend.close();
  await first.stop({ keepDir: true });
  // Two of the three last spoke 40 days ago.
  const db = path.join(first.dir, 'quorvel.db');
  const old = "strftime('%Y-%m-%d %H:%M:%S', 'now', '-40 days') || '+00:00'";
  for (const id of ids.slice(0, 2)) {
    sqlite(db, `UPDATE messages SET created_at = ${old} WHERE session_id = '${id}'`);
    sqlite(db, `UPDATE sessions SET created_at = ${old} WHERE id = '${id}'`);
  }
  const relay = await Relay.start({ dir: first.dir, env: { QUORVEL_RETENTION_DAYS: '30' } });
  try {
    await relay.waitForOutput('retention sweep sessions=2 messages=4 days=30');
    assert.deepEqual(sqlite(db, 'SELECT id FROM sessions'), [[ids[2]]]);
    assert.deepEqual(sqlite(db, 'SELECT DISTINCT session_id FROM messages'), [[ids[2]]]);
  } finally {
    await relay.stop();
  }
});
