// What the relay does on signals: SIGTERM and SIGINT end it in order (every
// peer told with 1001, what was queued sent, exit 0), a second one cuts it
// short, SIGHUP reopens the error log and changes nothing else.
import assert from 'node:assert/strict';
import { existsSync, renameSync, readFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import { Backend, Relay, Visitor, echoBackend } from '../support/relay_clients.mjs';
import { sqlite } from '../support/sqlite.mjs';

test('SIGTERM tells every peer with 1001, sends what was queued and exits 0', async () => {
  const relay = await Relay.start();
  const backend = await Backend.connect(relay.internalUrl);
  const visitors = await Promise.all([1, 2, 3].map(async () => {
    const visitor = await Visitor.connect(relay.publicUrl);
    return { visitor, session: await visitor.handshake() };
  }));
  // Replies queued when the signal comes still go out ahead of the close.
  for (const { session } of visitors) backend.reply(session.id, 'before the end');
  while ((relay.stdout.match(/OUTGOING MESSAGE/g) || []).length < 3) await new Promise((r) => setTimeout(r, 5));
  relay.child.kill('SIGTERM');
  const closes = await Promise.all([...visitors.map(({ visitor }) => visitor.closed), backend.closed]);
  for (const { visitor } of visitors) {
    assert.deepEqual((await visitor.receive(1)).map((r) => r.plain), ['before the end']);
  }
  assert.deepEqual(closes.map((c) => (typeof c === 'object' ? c.code : c)), [1001, 1001, 1001, 1001]);
  const { code } = await relay.exited;
  assert.equal(code, 0);
  assert.match(relay.stdout, /WARN shut down visitors=3 backends=1 waiting=0 seconds=/);
  assert.equal((relay.stdout.match(/WARN /g) || []).length, 1, relay.stdout);
  await relay.stop();
});

test('a reply a backend is still working on when SIGTERM comes is stored before the close', async () => {
  const relay = await Relay.start({ logLevel: 'warn' });
  const backend = await echoBackend(relay.internalUrl, { delayMs: 100 });
  const visitor = await Visitor.connect(relay.publicUrl);
  const session = await visitor.handshake();
  await visitor.send('just before the end');
  while (backend.received.length < 1) await new Promise((r) => setTimeout(r, 5));
  relay.child.kill('SIGTERM');
  assert.equal(await backend.closed, 1001);
  assert.equal((await relay.exited).code, 0);
  const rows = sqlite(path.join(relay.dir, 'quorvel.db'),
    `SELECT content FROM messages WHERE session_id = '${session.id}' ORDER BY seq_num, is_response`);
  assert.deepEqual(rows.map(([c]) => c), ['just before the end', 'Echo: just before the end']);
  await relay.stop();
});

test('SIGTERM while visitors keep sending and no backend takes their messages still ends in order', async () => {
  const relay = await Relay.start({
    logLevel: 'warn', env: { QUORVEL_MESSAGE_RATE: '100000', QUORVEL_MESSAGE_BURST: '100000' },
  });
  // Far more than the queue to the backends holds: most visitors wait for
  // room, and some have a message being stored when the signal comes.
  const visitors = await Promise.all(Array.from({ length: 60 }, async () => {
    const visitor = await Visitor.connect(relay.publicUrl);
    await visitor.handshake();
    return visitor;
  }));
  let sending = true;
  const loops = visitors.map(async (visitor) => {
    for (let i = 0; sending; i++) {
      try {
        await visitor.send(`message ${i}`);
      } catch {
        return;
      }
      await new Promise((r) => setTimeout(r, 2));
    }
  });
  await new Promise((r) => setTimeout(r, 300));
  relay.child.kill('SIGTERM');
  const { code } = await relay.exited;
  sending = false;
  await Promise.all(loops);
  assert.equal(code, 0, relay.stdout);
  assert.match(relay.stdout, /WARN shut down visitors=60 backends=0 waiting=\d+ seconds=/);
  await relay.stop();
});

test('SIGTERM with a backend that has stopped reading ends in order, without waiting for it', async () => {
  const relay = await Relay.start();
  const backend = await Backend.connect(relay.internalUrl);
  // It never reads the relay's close, so never answers it.
  backend.socket._socket.pause();
  const visitor = await Visitor.connect(relay.publicUrl);
  await visitor.handshake();
  await visitor.send('one for the backend');
  while (!relay.stdout.includes('INCOMING MESSAGE')) await new Promise((r) => setTimeout(r, 5));
  relay.child.kill('SIGTERM');
  assert.equal((await relay.exited).code, 0, relay.stdout);
  assert.match(relay.stdout, /WARN shut down visitors=1 backends=1 /);
  backend.socket.terminate();
  await relay.stop();
});

test('a second SIGTERM cuts a shutdown short, with status 1', async () => {
  const relay = await Relay.start();
  // A peer that never answers the close keeps the orderly end waiting.
  const raw = net.connect(relay.port, '127.0.0.1');
  await new Promise((resolve) => raw.once('connect', resolve));
  raw.write('GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n' +
            'Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n');
  await new Promise((resolve) => raw.once('data', resolve));
  raw.pause();

  relay.child.kill('SIGTERM');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(relay.child.exitCode, null, 'the first signal waits for the peer');
  relay.child.kill('SIGTERM');
  const { code } = await relay.exited;
  assert.equal(code, 1);
  assert.match(relay.stdout, /WARN shutdown cut short reason=second signal connections=1\n/);
  raw.destroy();
  await relay.stop();
});

test('SIGHUP reopens the error log after it was moved away and the relay goes on serving', async () => {
  const relay = await Relay.start();
  const log = path.join(relay.dir, 'quorvel.error.log');
  renameSync(log, `${log}.1`);
  relay.child.kill('SIGHUP');
  await relay.waitForOutput('error log reopened');
  assert.ok(existsSync(log), 'a new error log');
  assert.equal(readFileSync(log, 'utf8'), '');

  const visitor = await Visitor.connect(relay.publicUrl);
  await visitor.handshake();
  await visitor.close();
  assert.equal(relay.child.exitCode, null);
  await relay.stop();
});
