// A console's side of the live channel, for tests: signing in as the page's
// form does, and the socket with its frames.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import http from 'node:http';
import WebSocket from 'ws';
import { FrameLog } from './relay_clients.mjs';

// An operators file line with a hash Debian's argon2 makes, at low costs so
// that checks are quick.
export function operatorLine(name, password) {
  const hash = execFileSync('argon2', ['console-test-salt', '-id', '-t', '1', '-m', '10', '-p', '1', '-e'],
    { input: password, encoding: 'utf8' }).trim();
  return `${name}:${hash}\n`;
}

export function request(port, method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// Signs in on the internal port as the page's form would: the cookie, the
// page's token and its origin.
export async function signIn(port, name, password) {
  const origin = `http://127.0.0.1:${port}`;
  const res = await request(port, 'POST', '/console/signin', {
    headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: origin },
    body: new URLSearchParams({ name, password }).toString(),
  });
  assert.equal(res.status, 303);
  const cookie = /^(quorvel_console=[A-Za-z0-9_-]+);/.exec(res.headers['set-cookie'][0])[1];
  const session = await request(port, 'GET', '/console/session', { headers: { Cookie: cookie } });
  return { port, cookie, csrf: JSON.parse(session.body).csrf, origin };
}

// Opens the live channel; resolves to the socket with its frame log, or to
// the HTTP status that refused the upgrade.
export function openConsole({ port, cookie, csrf, origin }) {
  const query = csrf === undefined ? '' : `?csrf=${encodeURIComponent(csrf)}`;
  const headers = {};
  if (cookie) headers.Cookie = cookie;
  if (origin) headers.Origin = origin;
  const socket = new WebSocket(`ws://127.0.0.1:${port}/console/ws${query}`, { headers });
  const log = new FrameLog(socket);
  return new Promise((resolve) => {
    socket.once('open', () => resolve({ socket, log, closed: new Promise((r) => socket.once('close', (code, reason) => r({ code, reason: reason.toString() }))) }));
    socket.once('unexpected-response', (_, res) => resolve({ status: res.statusCode }));
    socket.once('error', () => resolve({ status: 0 }));
  });
}

export class Console {
  static async open(port, name, password) {
    const c = new Console();
    Object.assign(c, await openConsole(await signIn(port, name, password)));
    assert.ok(c.socket, `console of ${name} opened`);
    return c;
  }

  send(frame) { this.socket.send(JSON.stringify(frame)); }

  // The next frame of `type` (and matching `where`), skipping the others.
  async next(type, where = () => true, timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const [text] = await this.log.next(1, Math.max(1, deadline - Date.now()));
      const frame = JSON.parse(text);
      if (frame.type === type && where(frame)) return frame;
    }
  }
}

// A backend's next frame that `what` picks, skipping the others.
export async function nextOf(backend, what, timeoutMs = 5000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const [{ msg }] = await backend.receive(1, Math.max(1, deadline - Date.now()));
    if (what(msg)) return msg;
  }
}
