// A relay that is stopped and started again on the same database and ports,
// and a backend that outlives it: it connects again whenever the relay goes.
import WebSocket from 'ws';

import { Relay } from './relay_harness.mjs';

// Signals the relay and waits for the process to end. One still running
// graceMs later is killed, and the result says so: a relay that hangs must
// not hang the test too.
export async function endRelay(relay, signal, graceMs = 30000) {
  const signalled = performance.now();
  relay.child.kill(signal);
  let timer;
  const overdue = new Promise((resolve) => { timer = setTimeout(resolve, graceMs, 'overdue'); });
  const killedAfterGrace = await Promise.race([relay.exited, overdue]) === 'overdue';
  clearTimeout(timer);
  if (killedAfterGrace) relay.child.kill('SIGKILL');
  const exit = await relay.exited;
  return { signal, code: exit.code, endedBy: exit.signal, exitMs: performance.now() - signalled, killedAfterGrace };
}

// Ends the relay with the signal and starts a new one on the same folder,
// database and ports. Resolves to the new relay and how the old one ended.
export async function restartRelay(relay, signal, options = {}) {
  const exit = await endRelay(relay, signal);
  // Only waits (the process is gone) and looks for sanitizer reports.
  await relay.stop({ keepDir: true });
  const next = await Relay.start({ ...options, dir: relay.dir, port: relay.port, internalPort: relay.internalPort });
  return { relay: next, exit };
}

// A backend on the internal channel that comes back after the relay goes away,
// trying again every retryMs like a service under a supervisor. Every message
// is recorded with the socket it came on; `onMessage(msg, backend)` answers it,
// with one reply or with a streamed one.
export class ReconnectingBackend {
  constructor(url, { onMessage = () => {}, retryMs = 100 } = {}) {
    this.url = url;
    this.onMessage = onMessage;
    this.retryMs = retryMs;
    this.received = [];
    // Final frames of streamed replies sent: { session_id, content, socket, resumed }.
    this.finals = [];
    this.streams = 0;
    this.socketWaiters = [];
    this.socket = null;
    this.retry = null;
    this.stopped = true;
  }

  // Connects, and keeps connecting until `close`; resolves once connected.
  start() {
    this.stopped = false;
    return new Promise((resolve) => this.connect(resolve));
  }

  connect(opened) {
    const socket = new WebSocket(this.url);
    this.socket = socket;
    socket.lostAfter = false;
    socket.on('open', () => {
      opened?.();
      for (const resolve of this.socketWaiters.splice(0)) resolve(socket);
    });
    socket.on('message', (data) => {
      const msg = { ...JSON.parse(data.toString()), socket };
      this.received.push(msg);
      this.onMessage(msg, this);
    });
    socket.on('error', () => {});
    socket.on('close', () => {
      // What was answered on this socket may never have been read.
      socket.lostAfter = true;
      if (this.stopped || socket !== this.socket) return;
      this.retry = setTimeout(() => this.connect(opened), this.retryMs);
    });
  }

  // Answers on the socket the message came on: a reply is about one delivery.
  reply(msg, content) {
    if (msg.socket.readyState === WebSocket.OPEN) {
      msg.socket.send(JSON.stringify({ content, session_id: msg.session_id }));
    }
  }

  // Answers as a stream: the content in `pieces` deltas `gapMs` apart, then
  // the final frame, on the socket the message came on. When that socket is
  // lost midway, the rest of the deltas are dropped and the final goes on the
  // next socket, as a backend that kept its answer sends it once it is back
  // (to a relay that never saw the stream's start).
  async stream(msg, content, { pieces = 4, gapMs = 20 } = {}) {
    const { session_id } = msg;
    const stream_id = `t${++this.streams}`;
    const send = (socket, frame) => socket.send(JSON.stringify({ session_id, stream_id, ...frame }));
    const size = Math.ceil(content.length / pieces);
    let socket = msg.socket;
    for (let at = 0; at < content.length && socket.readyState === WebSocket.OPEN; at += size) {
      send(socket, { content: content.slice(at, at + size), final: false });
      await new Promise((resolve) => setTimeout(resolve, gapMs));
    }
    if (socket.readyState !== WebSocket.OPEN) socket = await this.nextSocket(socket);
    send(socket, { content, final: true });
    this.finals.push({ session_id, content, socket, resumed: socket !== msg.socket });
  }

  // The first open socket after `lost`; pending while the backend is away.
  nextSocket(lost) {
    if (this.socket !== lost && this.socket?.readyState === WebSocket.OPEN) return Promise.resolve(this.socket);
    return new Promise((resolve) => this.socketWaiters.push(resolve));
  }

  // Goes away until `start` is called again.
  close() {
    this.stopped = true;
    clearTimeout(this.retry);
    const socket = this.socket;
    if (!socket || socket.readyState === WebSocket.CLOSED) return Promise.resolve();
    return new Promise((resolve) => {
      socket.once('close', resolve);
      socket.close(1000);
    });
  }
}
