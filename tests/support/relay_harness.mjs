// Starts a real relay binary on free loopback ports with its own database in
// a temporary folder, and collects what it prints.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const relayBinary = path.resolve(process.env.QUORVEL_BIN || path.join(root, 'build', 'quorvel'));

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Resolves once something accepts on the port; fails when the child that
// should listen exits first or the deadline passes.
export async function waitForPort(port, child, deadline, name = 'relay') {
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`${name} exited with ${child.exitCode}`);
    const ok = await new Promise((resolve) => {
      const socket = net.connect(port, '127.0.0.1');
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
    });
    if (ok) return;
    await new Promise((r) => setTimeout(r, 20));
  }
  throw new Error(`${name} did not listen on ${port}`);
}

// QUORVEL_TEST_STORE=postgresql runs every relay of the tests on PostgreSQL
// (a database of its own on a server the test process starts), so that the
// same tests prove both stores.
const onPostgres = process.env.QUORVEL_TEST_STORE === 'postgresql';
const databaseOfDir = new Map();

export class Relay {
  // options.dir reuses a folder (and its database) of an earlier relay;
  // options.port and options.internalPort its addresses; options.env adds
  // to the relay's environment.
  static async start(options = {}) {
    const relay = new Relay();
    relay.dir = options.dir || mkdtempSync(path.join(os.tmpdir(), 'quorvel-relay-'));
    relay.ownsDir = !options.dir;
    relay.port = options.port ?? await freePort();
    relay.internalPort = options.internalPort ?? await freePort();
    relay.stdout = '';
    relay.stderr = '';
    const args = ['--port', String(relay.port), '--internal-port', String(relay.internalPort),
      '--host', '127.0.0.1', '--log-level', options.logLevel || 'info', ...(options.args || [])];
    const env = { ...process.env, ...(options.env || {}) };
    if (onPostgres && !env.QUORVEL_DATABASE_URL) {
      if (!databaseOfDir.has(relay.dir)) {
        const { sharedPgDatabase } = await import('./pg_server.mjs');
        databaseOfDir.set(relay.dir, await sharedPgDatabase());
      }
      env.QUORVEL_DATABASE_URL = databaseOfDir.get(relay.dir);
    }
    relay.child = spawn(relayBinary, args, { cwd: relay.dir, stdio: ['ignore', 'pipe', 'pipe'], env });
    relay.child.stdout.setEncoding('utf8').on('data', (d) => { relay.stdout += d; });
    relay.child.stderr.setEncoding('utf8').on('data', (d) => { relay.stderr += d; });
    relay.exited = new Promise((resolve) => relay.child.once('exit', (code, signal) => resolve({ code, signal })));
    const deadline = Date.now() + 10000;
    await waitForPort(relay.internalPort, relay.child, deadline);
    await waitForPort(relay.port, relay.child, deadline);
    return relay;
  }

  get publicUrl() { return `ws://127.0.0.1:${this.port}/ws`; }
  get internalUrl() { return `ws://127.0.0.1:${this.internalPort}/ws`; }
  get httpBase() { return `http://127.0.0.1:${this.port}`; }

  // Resolves once the relay's standard output holds the text.
  async waitForOutput(text, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (!this.stdout.includes(text)) {
      if (Date.now() > deadline) throw new Error(`relay never printed ${JSON.stringify(text)}:\n${this.stdout}`);
      await new Promise((r) => setTimeout(r, 10));
    }
  }

  async stop({ keepDir = false } = {}) {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    const result = await this.exited;
    if (this.ownsDir && !keepDir) rmSync(this.dir, { recursive: true, force: true });
    // Sanitizer builds report on standard error; any report fails the test.
    if (/(AddressSanitizer|LeakSanitizer|ThreadSanitizer|runtime error:)/.test(this.stderr)) {
      throw new Error(`relay sanitizer report:\n${this.stderr}`);
    }
    return result;
  }
}
