// A Redis server of a test's own: redis-server on a free loopback port,
// nothing kept on disk, run as the unprivileged "redis" user when the tests
// run as root. Stopped and removed when the process exits.
import { spawn } from 'node:child_process';
import { chmodSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, waitForPort } from './relay_harness.mjs';

export class RedisServer {
  static async start() {
    const server = new RedisServer();
    server.dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-redis-'));
    chmodSync(server.dir, 0o777);
    server.port = await freePort();
    await server.begin();
    process.once('exit', () => server.stop());
    return server;
  }

  get url() { return `redis://127.0.0.1:${this.port}`; }

  // Starts it (again) on its port.
  async begin() {
    const args = ['--port', String(this.port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no',
      '--dir', this.dir, '--daemonize', 'no', '--loglevel', 'warning'];
    const root = process.getuid?.() === 0;
    // setpriv changes user and becomes the server (runuser would stay its
    // parent, and a kill would leave the server running).
    const asRedis = ['--reuid=redis', '--regid=redis', '--clear-groups', 'redis-server', ...args];
    this.child = spawn(root ? 'setpriv' : 'redis-server', root ? asRedis : args, { stdio: 'ignore' });
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    await waitForPort(this.port, this.child, Date.now() + 10000, 'redis-server');
  }

  // Kills it at once; nothing of it is kept.
  async halt() {
    if (this.child.exitCode !== null || this.child.signalCode !== null) return;
    this.child.kill('SIGKILL');
    await this.exited;
  }

  stop() {
    if (this.child && this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    rmSync(this.dir, { recursive: true, force: true });
  }
}
