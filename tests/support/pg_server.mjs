// A PostgreSQL server of the test process's own, for relays that store in
// PostgreSQL: initdb in a temporary folder, pg_ctl on a free loopback port,
// run as the unprivileged "postgres" user when the tests run as root. It is
// stopped when the process exits.
import { execFileSync, spawnSync } from 'node:child_process';
import { chownSync, chmodSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort } from './relay_harness.mjs';

const bin = '/usr/lib/postgresql/15/bin/';

function asPostgres(command, args) {
  const root = process.getuid?.() === 0;
  const file = root ? 'runuser' : command;
  const argv = root ? ['-u', 'postgres', '--', command, ...args] : args;
  return spawnSync(file, argv, { encoding: 'utf8' });
}

export class PgServer {
  static async start() {
    const server = new PgServer();
    server.dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-pg-'));
    server.port = await freePort();
    if (process.getuid?.() === 0) {
      const id = (flag) => Number(execFileSync('id', [flag, 'postgres'], { encoding: 'utf8' }).trim());
      chownSync(server.dir, id('-u'), id('-g'));
      chmodSync(server.dir, 0o700);
    }
    const made = asPostgres(`${bin}initdb`, ['-D', server.data, '-U', 'postgres', '-A', 'trust', '--no-sync',
      '-E', 'UTF8', '--locale=C']);
    if (made.status !== 0) throw new Error(`initdb failed: ${made.stderr}`);
    server.begin();
    process.once('exit', () => server.stop());
    return server;
  }

  get data() { return path.join(this.dir, 'data'); }

  // Starts the server (again) on its port.
  begin() {
    const options = `-p ${this.port} -k ${this.dir} -c listen_addresses=127.0.0.1 -c fsync=off ` +
      '-c max_connections=300';
    const started = asPostgres(`${bin}pg_ctl`, ['-D', this.data, '-o', options, '-l', path.join(this.dir, 'log'),
      '-w', '-t', '60', 'start']);
    if (started.status !== 0) throw new Error(`pg_ctl start failed: ${started.stdout}${started.stderr}`);
    this.running = true;
  }

  // Stops it at once, as a crash would.
  halt() {
    if (!this.running) return;
    asPostgres(`${bin}pg_ctl`, ['-D', this.data, '-m', 'immediate', '-w', 'stop']);
    this.running = false;
  }

  url(database = 'postgres') {
    return `postgresql://postgres@127.0.0.1:${this.port}/${database}?connect_timeout=5`;
  }

  // SQL through psql; its output as text.
  sql(statement, database = 'postgres') {
    const run = spawnSync('psql', ['-X', '-q', '-t', '-A', '-v', 'ON_ERROR_STOP=1', '-h', '127.0.0.1',
      '-p', String(this.port), '-U', 'postgres', '-d', database, '-c', statement], { encoding: 'utf8' });
    if (run.status !== 0) throw new Error(`psql failed: ${run.stderr}`);
    return run.stdout.trim();
  }

  createDatabase(name) {
    this.sql(`CREATE DATABASE ${name}`);
    return this.url(name);
  }

  stop() {
    this.halt();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

let shared = null;
let databases = 0;
// One server for the whole test process, a database of its own per caller.
export async function sharedPgDatabase() {
  shared ??= PgServer.start();
  const server = await shared;
  databases += 1;
  return server.createDatabase(`relay_${process.pid}_${databases}`);
}
