// Several relays as one, for real: a PostgreSQL and a Redis server of the
// test's own, N relays sharing them, and nginx in front of their public
// ports with plain round robin, so that any relay may get any visitor.
import { execFileSync, spawn } from 'node:child_process';
import { createHmac, hkdfSync, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startNginx } from '../deploy/support/nginx.mjs';
import { PgServer } from './pg_server.mjs';
import { RedisServer } from './redis_server.mjs';
import { Visitor } from './relay_clients.mjs';
import { Relay, freePort } from './relay_harness.mjs';

// The secret the test's relays sign their messages to each other with.
export const clusterKey = 'the cluster key of the test relays, 48 characters';

export class Cluster {
  // `env` adds to every relay's environment.
  static async start(relays = 3, env = {}) {
    const cluster = new Cluster();
    cluster.extraEnv = env;
    cluster.pg = await PgServer.start();
    cluster.databaseUrl = cluster.pg.createDatabase('cluster');
    cluster.redis = await RedisServer.start();
    cluster.relays = [];
    for (let i = 0; i < relays; i++) cluster.relays.push(await cluster.startRelay());
    cluster.dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-cluster-nginx-'));
    cluster.port = await freePort();
    cluster.nginx = await startNginx(cluster.dir, cluster.site(), [cluster.port]);
    return cluster;
  }

  get env() {
    return {
      QUORVEL_DATABASE_URL: this.databaseUrl,
      QUORVEL_REDIS_URL: this.redis.url,
      QUORVEL_CLUSTER_KEY: clusterKey,
      ...this.extraEnv,
    };
  }

  // A relay of the cluster; `port` keeps the public port of one that ended.
  startRelay(options = {}) {
    return Relay.start({ ...options, env: { ...this.env, ...(options.env || {}) } });
  }

  site() {
    const servers = this.relays.map((r) => `        server 127.0.0.1:${r.port} max_fails=0;`).join('\n');
    return `upstream quorvel {
${servers}
    }
    server {
        listen 127.0.0.1:${this.port};
        location / {
            proxy_pass http://quorvel;
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            proxy_set_header Host $http_host;
            proxy_read_timeout 1h;
            proxy_connect_timeout 2s;
        }
    }
`;
  }

  get publicUrl() { return `ws://127.0.0.1:${this.port}/ws`; }

  // What /readyz of relay i says: its status code.
  async ready(i) {
    const response = await fetch(`http://127.0.0.1:${this.relays[i].internalPort}/readyz`);
    await response.text();
    return response.status;
  }

  // SQL on the cluster's database: rows as arrays of texts.
  sql(statement) {
    const out = this.pg.sql(statement, 'cluster');
    return out === '' ? [] : out.split('\n').map((line) => line.split('|'));
  }

  // Straight to Redis, as anyone who can reach it: how many listened.
  publish(channel, payload) {
    return Number(execFileSync('redis-cli', ['-p', String(this.redis.port), 'PUBLISH', channel, payload]).toString());
  }

  // What is published on `channel` from now on, as anyone who can reach
  // Redis sees it; stop() ends the listening.
  async listen(channel) {
    const child = spawn('redis-cli', ['-p', String(this.redis.port), '--raw', 'SUBSCRIBE', channel]);
    const heard = { payloads: [], stop: () => child.kill() };
    let text = '';
    const lines = [];
    const subscribed = new Promise((resolve) => {
      child.stdout.on('data', (data) => {
        text += data.toString();
        const complete = text.split('\n');
        text = complete.pop();
        lines.push(...complete);
        // Three lines an event: its kind, the channel, and the payload or count.
        while (lines.length >= 3) {
          const [kind, , value] = lines.splice(0, 3);
          if (kind === 'subscribe') resolve();
          if (kind === 'message') heard.payloads.push(value);
        }
      });
    });
    await subscribed;
    return heard;
  }

  async stop() {
    await this.nginx?.stop();
    for (const relay of this.relays) {
      if (relay.child.exitCode === null && relay.child.signalCode === null) await relay.stop();
    }
    this.redis.stop();
    this.pg.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}

// A message between relays as a relay holding `key` signs it: the body, for
// the session whose channel it goes on, at `atMs`.
export function signClusterMessage(key, sessionId, body, atMs = Date.now()) {
  const macKey = Buffer.from(hkdfSync('sha256', key, 'quorvel/v1:cluster-key', 'quorvel/v1:cluster-mac', 32));
  const nonce = randomBytes(16);
  const at = Buffer.alloc(8);
  at.writeBigInt64BE(BigInt(atMs));
  const mac = createHmac('sha256', macKey)
    .update('quorvel/v1:cluster-message')
    .update(Buffer.from(sessionId.replaceAll('-', ''), 'hex'))
    .update(at)
    .update(nonce)
    .update(body)
    .digest('hex');
  return JSON.stringify({ v: 1, at: atMs, nonce: nonce.toString('hex'), mac, body });
}

// A visitor that chats through the cluster and comes back when its
// connection drops: it resumes its session (through nginx, so maybe on
// another relay), resends what the relay has not stored, and takes replies
// from live frames and from the history alike, each reply once by its
// number.
export class ChatVisitor {
  constructor(url) {
    this.url = url;
    this.sent = new Map();     // seq → text
    this.replies = new Map();  // reply seq_num → plain text
    this.reconnects = 0;
    this.undecryptable = 0;
  }

  async connect() {
    this.visitor = await Visitor.connect(this.url);
    const session = await this.visitor.handshake(this.id);
    this.id = session.id;
    this.stored = session.seqInMax;
    // Frames after the session line, in order: the history, then live ones.
    let chain = Promise.resolve();
    const take = (text) => {
      chain = chain.then(async () => {
        const frame = JSON.parse(text);
        if (!frame.is_response) return;
        try {
          this.replies.set(frame.seq_num, await this.visitor.open(frame));
        } catch {
          this.undecryptable += 1;
        }
      });
    };
    for (const text of this.visitor.log.frames.splice(0)) take(text);
    this.visitor.socket.on('message', (data, binary) => { if (!binary) take(data.toString()); });
    this.visitor.closed.then(() => { this.down = true; });
    this.down = false;
    // What the relay does not have is sent again.
    for (const [seq, text] of this.sent) if (seq > this.stored) await this.visitor.send(text, { seqNum: seq });
  }

  async say(text) {
    const seq = (this.lastSeq ?? 0) + 1;
    this.lastSeq = seq;
    this.sent.set(seq, text);
    if (!this.down) await this.visitor.send(text, { seqNum: seq }).catch(() => {});
  }

  // Comes back if the connection dropped; retried until a relay answers.
  async keepUp() {
    if (!this.down) return;
    for (;;) {
      try {
        await this.connect();
        this.reconnects += 1;
        return;
      } catch {
        await new Promise((r) => setTimeout(r, 100));
      }
    }
  }

  echoed() { return new Set(this.replies.values()); }

  close() { return this.visitor.close(); }
}

// Polls an (async) condition until it holds; fails after timeoutMs.
export async function eventually(predicate, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}
