// What hostile or broken peers cost the relay in memory and in other
// visitors' latency. Each scenario runs on a relay of its own, so that its
// lifetime high-water mark (VmHWM) belongs to that scenario alone; resident
// memory is read from /proc/<pid>/status every 50 ms and given above the
// same relay's RSS when idle right after start. Scenarios: a visitor that
// never reads while 60 replies of 1 MiB come for it; 30 resumptions of a
// session of 30 large messages that never read their history; a 200 MiB
// frame streamed at the backend port; one 100 MiB backend reply; and the
// reply latency of five ordinary visitors alone, beside a backend that keeps
// sending 1 MiB replies to a session nobody has open, and beside a visitor
// that never reads (coming back each time it is let go) while the same
// backend keeps sending to it. Prints one line per figure (`scenario: figure
// value unit`); asserts nothing. Figures vary with the machine's other load.
//   QUORVEL_BIN=build/quorvel node bench/hostile_memory.mjs
import crypto from 'node:crypto';
import { readFileSync, rmSync } from 'node:fs';
import net from 'node:net';
import { performance } from 'node:perf_hooks';
import WebSocket from 'ws';
import { Backend, Relay, Visitor } from '../tests/support/relay_clients.mjs';

const MiB = 1 << 20;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const mib = (kb) => `${(kb / 1024).toFixed(1)} MiB`;
const noop = () => {};

function status(pid) {
  const text = readFileSync(`/proc/${pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(text)?.[1]);
  return { rss: kb('VmRSS'), hwm: kb('VmHWM') };
}

// Resolves with the promise's value, or rejects after ms with the message.
function within(promise, ms, message) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(message)), ms); }),
  ]);
}

async function until(check, ms, message) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error(message);
    await sleep(20);
  }
}

// One relay per scenario; every socket a scenario opens is registered here so
// that a failure or a stuck client cannot keep the relay or the program up.
class Scene {
  constructor(name) {
    this.name = name;
    this.sockets = [];
    this.dirs = [];
  }

  print(figure, value) { console.log(`${this.name}: ${figure} ${value}`); }

  async start(options = {}) {
    this.relay = await Relay.start({ logLevel: 'warn', ...options });
    this.pid = this.relay.child.pid;
    await sleep(300);
    this.baseline = status(this.pid).rss;
    this.peakRss = this.baseline;
    this.poller = setInterval(() => {
      try { this.peakRss = Math.max(this.peakRss, status(this.pid).rss); } catch { /* exited */ }
    }, 50);
    this.print('baseline RSS', mib(this.baseline));
    return this.relay;
  }

  // Peak above the idle figure: the kernel's high-water mark, or what the
  // poll saw if that is higher (it never should be).
  peakAbove() {
    const { hwm } = status(this.pid);
    return mib(Math.max(hwm, this.peakRss) - this.baseline);
  }

  rssAbove() { return mib(status(this.pid).rss - this.baseline); }

  // The relay's own account, from its log: how many lines match, and the first.
  relaySaid(figure, pattern) {
    const relay = this.relay;
    const lines = `${relay.stdout}\n${relay.stderr}`.split('\n').filter((l) => pattern.test(l));
    const first = lines[0]?.replace(/^\S+Z /, '').slice(0, 160);
    this.print(figure, lines.length ? `${lines.length} line(s), first: ${first}` : 'nothing');
  }

  track(socket) {
    socket.on('error', noop);
    this.sockets.push(socket);
    return socket;
  }

  async visitor() {
    const v = await Visitor.connect(this.relay.publicUrl);
    this.track(v.socket);
    return v;
  }

  async backend() {
    const b = await Backend.connect(this.relay.internalUrl);
    this.track(b.socket);
    return b;
  }

  // A connection that sends one text frame and then never reads again.
  async nonReader(text) {
    const socket = this.track(new WebSocket(this.relay.publicUrl));
    await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
    socket.send(text);
    socket._socket.pause();
    return socket;
  }

  async stop({ keepDir = false } = {}) {
    clearInterval(this.poller);
    for (const s of this.sockets) {
      if (s instanceof WebSocket) s.terminate(); else s.destroy();
    }
    this.sockets = [];
    if (!this.relay) return;
    const relay = this.relay;
    this.relay = null;
    const kill = setTimeout(() => relay.child.kill('SIGKILL'), 5000);
    try { await relay.stop({ keepDir }); } catch (err) { this.print('relay stop', `error ${err.message}`); }
    clearTimeout(kill);
  }
}

async function scenario(name, ms, body) {
  const scene = new Scene(name);
  try {
    await within(body(scene), ms, `did not finish within ${ms / 1000} s`);
  } catch (err) {
    scene.print('error', err.message.split('\n')[0]);
  } finally {
    await scene.stop();
    for (const dir of scene.dirs) rmSync(dir, { recursive: true, force: true });
  }
}

// A visitor with a new session whose first message the backend has seen.
async function liveSession(scene, backend) {
  const v = await scene.visitor();
  const { id } = await v.handshake();
  await v.send('hello');
  await backend.receive(1);
  return { v, id };
}

// Lets a paused visitor read again and reports how its connection ended.
async function endOf(socket, ms) {
  const closed = new Promise((resolve) => {
    if (socket.readyState === WebSocket.CLOSED) resolve('closed before');
    socket.once('close', (code, reason) => resolve(`${code}${reason.length ? ` "${reason}"` : ''}`));
  });
  socket._socket.resume();
  try {
    return await within(closed, ms, 'timeout');
  } catch {
    socket.terminate();
    return `still open after ${ms / 1000} s`;
  }
}

const started = performance.now();
const reply1MiB = 'r'.repeat(MiB);

await scenario('non-reader', 60000, async (scene) => {
  await scene.start();
  const backend = await scene.backend();
  const { v, id } = await liveSession(scene, backend);
  const heard = v.log.frames.length;
  v.socket._socket.pause();
  for (let i = 0; i < 60; i++) backend.reply(id, reply1MiB);
  await until(() => backend.socket.bufferedAmount === 0, 30000, 'backend never got its 60 MiB out');
  await sleep(2000);
  scene.print('peak RSS above baseline', scene.peakAbove());
  const end = await endOf(v.socket, 10000);
  scene.print('visitor connection ended with', end);
  scene.print('replies the visitor got before that', String(v.log.frames.length - heard));
  scene.relaySaid('relay log', /not keeping up/);
  await sleep(2000);
  scene.print('RSS above baseline 2 s after the visitor is gone', scene.rssAbove());
  scene.print('backend still connected', String(backend.socket.readyState === WebSocket.OPEN));
});

await scenario('history replay', 90000, async (scene) => {
  // The history is written by a relay of its own, so that the measured
  // relay's high-water mark holds the replays alone.
  const writer = await Relay.start({ logLevel: 'warn' });
  const dir = writer.dir;
  scene.dirs.push(dir);
  let id;
  try {
    const backend = await Backend.connect(writer.internalUrl);
    backend.socket.on('error', noop);
    const v = await Visitor.connect(writer.publicUrl);
    v.socket.on('error', noop);
    ({ id } = await v.handshake());
    await v.send('hello');
    await backend.receive(1);
    // One at a time, read before the next, so that the writing visitor is
    // never let go for falling behind.
    for (let i = 0; i < 30; i++) {
      backend.reply(id, `${i} `.padEnd(MiB, 'h'));
      await v.log.next(1, 15000);
    }
    await v.close();
    await backend.close();
  } finally {
    await writer.stop({ keepDir: true });
  }

  await scene.start({ dir });
  const keys = new Visitor();
  const key = await keys.newKeyPair();
  const readers = [];
  for (let i = 0; i < 30; i++) readers.push(await scene.nonReader(`/open:${id}:${key}`));
  await sleep(4000);
  scene.print('peak RSS above baseline with 30 non-reading resumptions', scene.peakAbove());
  scene.print('RSS above baseline while they stay', scene.rssAbove());
  for (const r of readers) r.terminate();
  await sleep(3000);
  scene.print('RSS above baseline 3 s after the client closed them', scene.rssAbove());

  // The history must still come whole to a visitor that reads it.
  const reader = await scene.visitor();
  const t0 = performance.now();
  await reader.handshake(id);
  const frames = await reader.log.next(30, 20000);
  scene.print('a reading visitor then got its history', `${frames.length} messages in ${(performance.now() - t0).toFixed(0)} ms`);
});

// A backend connection upgraded by hand that announces a masked text frame
// of `announced` bytes and then streams `streamed` bytes of garbage. Tells
// whether a close frame was read, how the socket ended and how many bytes
// the kernel took from us (socket buffers on both sides and the relay's reads).
async function rawFrame(scene, announced, streamed) {
  const port = scene.relay.internalPort;
  const sock = scene.track(net.connect(port, '127.0.0.1'));
  await new Promise((resolve, reject) => { sock.once('connect', resolve); sock.once('error', reject); });
  let writeError = null;
  sock.on('error', (err) => { writeError = err.code || err.message; });
  sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nUpgrade: websocket\r\n` +
    `Connection: Upgrade\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n` +
    'Sec-WebSocket-Version: 13\r\n\r\n');

  // Reads the 101 answer, then watches for the relay's close frame.
  let received = Buffer.alloc(0);
  let upgraded = null;
  let closeCode = null;
  let ended = false;
  const answered = new Promise((resolve) => {
    sock.on('data', (chunk) => {
      received = Buffer.concat([received, chunk]);
      if (!upgraded) {
        const end = received.indexOf('\r\n\r\n');
        if (end < 0) return;
        upgraded = received.subarray(0, received.indexOf('\r\n')).toString();
        received = received.subarray(end + 4);
        resolve();
      }
      if (closeCode === null && received.length >= 4 && received[0] === 0x88) closeCode = received.readUInt16BE(2);
    });
    sock.on('close', () => { ended = true; resolve(); });
  });
  await within(answered, 5000, 'no answer to the upgrade');
  if (!upgraded?.includes(' 101 ')) throw new Error(`upgrade refused: ${upgraded}`);

  const header = Buffer.alloc(14);
  header[0] = 0x81; // text, final
  header[1] = 0x80 | 127; // masked, 64-bit length
  header.writeBigUInt64BE(BigInt(announced), 2);
  crypto.randomFillSync(header, 10, 4);
  sock.write(header);
  const garbage = crypto.randomBytes(64 * 1024);
  let accepted = 0;
  let sent = 0;
  // One chunk at a time, letting reads run between them, so that a close
  // frame is read as soon as it comes.
  while (sent < streamed && closeCode === null && !ended && !sock.destroyed) {
    await new Promise((resolve) => sock.write(garbage, (err) => { if (!err) accepted += garbage.length; resolve(); }));
    sent += garbage.length;
    await new Promise((r) => setImmediate(r));
  }
  const atClose = accepted;
  await until(() => closeCode !== null || ended, 5000, 'timeout').catch(noop);
  const how = closeCode ?? (ended ? `none, socket ended${writeError ? ` with ${writeError}` : ''}` : 'none, still open');
  return { how, accepted: atClose };
}

await scenario('backend garbage frame', 60000, async (scene) => {
  const relay = await scene.start();
  const total = 200 * MiB;
  const streamed = await rawFrame(scene, total, total);
  scene.print('close code read while streaming', streamed.how);
  scene.print('garbage bytes taken before the close', `${(streamed.accepted / MiB).toFixed(1)} MiB of ${total / MiB} MiB`);
  // The relay cuts the connection with our bytes still unread, and the reset
  // can take its close frame with it; the header alone shows what it answers.
  const alone = await rawFrame(scene, total, 0);
  scene.print('close code for the header alone', alone.how);
  scene.print('peak RSS above baseline', scene.peakAbove());
  scene.relaySaid('relay log', /read error/);
  scene.print('relay still running', String(relay.child.exitCode === null));
});

await scenario('100 MiB reply', 60000, async (scene) => {
  const relay = await scene.start();
  const backend = await scene.backend();
  const { v, id } = await liveSession(scene, backend);
  const heard = v.log.frames.length;
  let socketError = null;
  backend.socket.on('error', (err) => { socketError = err.code || err.message; });
  backend.reply(id, 'b'.repeat(100 * MiB));
  let outcome;
  try {
    const code = await within(backend.closed, 20000, 'timeout');
    outcome = `backend closed with ${code}${code === 1006 ? ' (no close frame read)' : ''}${socketError ? `, ${socketError}` : ''}`;
  } catch {
    outcome = 'backend still open after 20 s';
  }
  await sleep(1000);
  scene.print('outcome', outcome);
  scene.print('visitor', `got ${v.log.frames.length - heard} replies, ${v.socket.readyState === WebSocket.OPEN ? 'still connected' : 'disconnected'}`);
  scene.print('peak RSS above baseline', scene.peakAbove());
  scene.relaySaid('relay log', /read error/);
  scene.print('relay still running', String(relay.child.exitCode === null));
});

await scenario('head-of-line', 90000, async (scene) => {
  await scene.start({
    env: { QUORVEL_MESSAGE_RATE: '1000000', QUORVEL_MESSAGE_BURST: '1000000', QUORVEL_MAX_SESSION_BYTES_PER_DAY: String(2 ** 40) },
  });
  const backend = await scene.backend();
  const quietIds = []; // sessions the backend floods instead of echoing
  backend.socket.on('message', (data) => {
    const msg = JSON.parse(data.toString());
    if (!quietIds.includes(msg.session_id)) backend.reply(msg.session_id, msg.content);
  });
  const normals = [];
  for (let i = 0; i < 5; i++) {
    const v = await scene.visitor();
    await v.handshake();
    normals.push(v);
  }

  // Every normal visitor does round trips one after another until the end.
  const roundTrips = async (ms) => {
    const times = [];
    const deadline = performance.now() + ms;
    await Promise.all(normals.map(async (v, n) => {
      for (let i = 0; performance.now() < deadline; i++) {
        const t0 = performance.now();
        const text = `v${n} m${i}`;
        await v.send(text);
        const [reply] = await v.receive(1, 30000);
        if (reply.plain !== text) throw new Error(`wrong echo ${reply.plain}`);
        times.push(performance.now() - t0);
      }
    }));
    times.sort((a, b) => a - b);
    const at = (q) => times[Math.min(times.length - 1, Math.floor(q * times.length))];
    return { n: times.length, p50: at(0.5), p99: at(0.99), max: times.at(-1) };
  };
  const show = (label, r) => scene.print(`latency ${label} p50 / p99 / max`,
    `${r.p50.toFixed(2)} / ${r.p99.toFixed(2)} / ${r.max.toFixed(2)} ms (${r.n} round trips)`);

  // A reply of 1 MiB every 50 ms to the session, never more than 2 MiB in
  // the backend's own send buffer; runs until the returned stop is called.
  const flood = (sessionId) => {
    let on = true;
    let sent = 0;
    const done = (async () => {
      while (on) {
        if (backend.socket.bufferedAmount < 2 * MiB) {
          backend.reply(sessionId, reply1MiB);
          sent++;
        }
        await sleep(50);
      }
    })();
    return async () => { on = false; await done; return sent; };
  };

  await roundTrips(1000); // warm-up
  const alone = await roundTrips(5000);
  show('alone', alone);

  // The same flood to a session nobody has open: what storing the replies
  // costs by itself, to tell it apart from what the staller costs.
  const away = await scene.visitor();
  ({ id: quietIds[0] } = await away.handshake());
  await away.close();
  let stop = flood(quietIds[0]);
  const stored = await roundTrips(6000);
  await stop();
  show('beside the flood, no staller', stored);

  // The staller: never reads, and comes back (resuming its session, again
  // never reading) each time the relay lets it go.
  const staller = await scene.visitor();
  ({ id: quietIds[1] } = await staller.handshake());
  await staller.send('hello');
  staller.socket._socket.pause();
  const key = staller.clientKey;
  const letGo = () => (scene.relay.stdout.match(new RegExp(`not keeping up.*session_id=${quietIds[1]}`, 'g')) || []).length;
  let comebacks = 0;
  let watching = true;
  const comeback = (async () => {
    for (let seen = 0; watching; await sleep(20)) {
      if (letGo() > seen) {
        seen = letGo();
        comebacks++;
        await scene.nonReader(`/open:${quietIds[1]}:${key}`);
      }
    }
  })();
  stop = flood(quietIds[1]);
  const stalled = await roundTrips(6000);
  const flooded = await stop();
  watching = false;
  await comeback;
  show('beside the staller', stalled);
  const ratio = (a, b) => (a / b).toFixed(2);
  scene.print('ratio beside the staller / alone p50 / p99', `${ratio(stalled.p50, alone.p50)} / ${ratio(stalled.p99, alone.p99)}`);
  scene.print('ratio beside the staller / beside the flood alone p50 / p99',
    `${ratio(stalled.p50, stored.p50)} / ${ratio(stalled.p99, stored.p99)}`);
  scene.print('replies of 1 MiB sent to the staller', String(flooded));
  scene.print('times the staller was let go and came back', String(comebacks));
  scene.print('first staller connection ended with', await endOf(staller.socket, 5000));
  scene.print('peak RSS above baseline', scene.peakAbove());
});

console.log(`total: ${((performance.now() - started) / 1000).toFixed(1)} s`);
