// A relay that runs out of file descriptors keeps serving: it records the
// trouble, refuses what it cannot take, and serves again once descriptors
// are free. It raises its soft limit to the hard one at start-up.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { freePort, relayBinary } from '../support/relay_harness.mjs';
import { Visitor } from '../support/relay_clients.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function cpuSeconds(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// UBSan probes memory through a pipe before each vptr check; with no
// descriptor left the probe fails and it calls any virtual call a bad object
// and halts. That is the sanitizer starving, not the relay, so this test runs
// on uninstrumented builds only.
const ubsan = /libubsan/.test(spawnSync('ldd', [relayBinary], { encoding: 'utf8' }).stdout ?? '');

test('running out of descriptors is recorded and survived', { skip: ubsan && 'UBSan needs descriptors of its own' }, async () => {
  const dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-fd-'));
  const port = await freePort();
  const internalPort = await freePort();
  // Soft limit 32, hard 64: the relay raises itself to 64, then runs out.
  const child = spawn('prlimit', ['--nofile=32:64', relayBinary, '--host', '127.0.0.1', '--port', String(port),
    '--internal-port', String(internalPort)], { cwd: dir, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  try {
    for (let i = 0; i < 100 && !out.includes('Logging errors to'); i++) await sleep(50);
    await sleep(300);
    assert.equal(readFileSync(`/proc/${child.pid}/limits`, 'utf8').match(/Max open files\s+(\d+)/)[1], '64');

    const sockets = [];
    for (let i = 0; i < 80; i++) {
      const s = net.connect(port, '127.0.0.1');
      s.on('error', () => {});
      sockets.push(s);
    }
    await sleep(1000);
    const cpuBefore = cpuSeconds(child.pid);
    await sleep(1000);
    assert.ok(cpuSeconds(child.pid) - cpuBefore < 0.5, 'the relay must not spin while out of descriptors');
    assert.match(out, /ERRO accept error error=accept tcp 127\.0\.0\.1:\d+: Too many open files/);

    for (const s of sockets) s.destroy();
    await sleep(1500);
    const visitor = await Visitor.connect(`ws://127.0.0.1:${port}/ws`);
    const session = await visitor.handshake();
    assert.match(session.id, /^[0-9a-f-]{36}$/);
    await visitor.close();
    assert.equal(child.exitCode, null, 'still running');
  } finally {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  }
});
