// The console's sign-in on the internal listener: the pages, the session
// cookie and its timeouts, refusals of wrong or forged requests, throttling
// of guessing, and nothing of it on the public listener. Operators' hashes
// are made by Debian's argon2 tool, with low costs so that checks are quick.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, test } from 'node:test';
import { Relay } from '../support/relay_clients.mjs';

const folder = mkdtempSync(path.join(os.tmpdir(), 'quorvel-console-'));
after(() => rmSync(folder, { recursive: true, force: true }));

function hash(password) {
  return execFileSync('argon2', ['console-test-salt', '-id', '-t', '1', '-m', '10', '-p', '1', '-e'],
    { input: password, encoding: 'utf8' }).trim();
}

const operatorsFile = path.join(folder, 'operators');
writeFileSync(operatorsFile, `alice:${hash('correct horse')}\ncarol:${hash('battery staple')}\n`, { mode: 0o600 });

function request(port, method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: target, headers }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// A browser's sign-in form post from the console's own page, from the
// client `from` (an address a trusted proxy forwards).
function signIn(relay, fields, { from = '192.0.2.1', headers = {} } = {}) {
  return request(relay.internalPort, 'POST', '/console/signin', {
    headers: {
      'Content-Type': 'application/x-www-form-urlencoded',
      Origin: `http://127.0.0.1:${relay.internalPort}`,
      'X-Forwarded-For': from,
      ...headers,
    },
    body: new URLSearchParams(fields).toString(),
  });
}

function sessionCookie(res) {
  const match = /^quorvel_console=([A-Za-z0-9_-]+);/.exec(res.headers['set-cookie']?.[0] ?? '');
  assert.ok(match, `no session cookie in ${JSON.stringify(res.headers)}`);
  return `quorvel_console=${match[1]}`;
}

function sample(text, name) {
  const line = text.split('\n').find((l) => l.startsWith(`${name} `));
  return line ? Number(line.slice(name.length + 1)) : undefined;
}

async function signIns(relay, result) {
  const metrics = await request(relay.internalPort, 'GET', '/metrics');
  return sample(metrics.body, `quorvel_console_sign_ins_total{result="${result}"}`);
}

const startConsole = (env = {}) => Relay.start({
  env: { QUORVEL_OPERATORS_FILE: operatorsFile, QUORVEL_TRUSTED_PROXIES: '127.0.0.1', ...env },
});

test('without an operators file the console says how to make one; nothing of it is on the public port', async () => {
  const relay = await Relay.start({ env: { QUORVEL_OPERATORS_FILE: path.join(folder, 'missing') } });
  try {
    const page = await request(relay.internalPort, 'GET', '/console');
    assert.equal(page.status, 200);
    assert.match(page.body, /QUORVEL_OPERATORS_FILE/);
    assert.match(page.body, /quorvel-operator NAME/);
    for (const [method, target] of [['GET', '/console'], ['GET', '/console/session'], ['POST', '/console/signin'],
      ['POST', '/console/signout'], ['GET', '/console/console.css']]) {
      assert.equal((await request(relay.port, method, target)).status, 404, `${method} ${target} on the public port`);
    }
    await relay.waitForOutput('console operators file unreadable');
  } finally {
    await relay.stop();
  }
});

test('an operator signs in, gets a strict session cookie, reads the session and signs out with its token', async () => {
  const relay = await startConsole();
  try {
    const form = await request(relay.internalPort, 'GET', '/console');
    assert.equal(form.status, 200);
    assert.match(form.body, /<label for="name">Name<\/label>/);
    assert.match(form.body, /<label for="password">Password<\/label>/);
    assert.match(form.body, /<button type="submit">Sign in<\/button>/);
    assert.equal(form.headers['cache-control'], 'no-store');
    assert.match(form.headers['content-security-policy'], /frame-ancestors 'none'/);
    const css = await request(relay.internalPort, 'GET', '/console/console.css');
    assert.equal(css.status, 200);
    assert.match(css.headers['content-type'], /^text\/css/);

    const res = await signIn(relay, { name: 'alice', password: 'correct horse' });
    assert.equal(res.status, 303);
    assert.equal(res.headers.location, '/console');
    assert.match(res.headers['set-cookie'][0],
      /^quorvel_console=[A-Za-z0-9_-]{43}; Path=\/console; HttpOnly; SameSite=Strict$/);
    const cookie = sessionCookie(res);

    const page = await request(relay.internalPort, 'GET', '/console', { headers: { Cookie: cookie } });
    assert.match(page.body, /Signed in as <strong>alice<\/strong>/);
    assert.match(page.body, /<button type="submit">Sign out<\/button>/);
    const session = await request(relay.internalPort, 'GET', '/console/session', { headers: { Cookie: cookie } });
    assert.equal(session.status, 200);
    assert.equal(session.headers['access-control-allow-origin'], undefined);
    const { name, csrf } = JSON.parse(session.body);
    assert.equal(name, 'alice');
    assert.ok(page.body.includes(`name="csrf" value="${csrf}"`));
    assert.equal((await request(relay.internalPort, 'GET', '/console/session')).status, 401);

    // Sign-out refused without the token, with a wrong one, or from another
    // origin even with the right one; the session lives on.
    const own = `http://127.0.0.1:${relay.internalPort}`;
    const form_ = { 'Content-Type': 'application/x-www-form-urlencoded', Cookie: cookie };
    for (const [why, headers, body] of [
      ['no token', { ...form_, Origin: own }, ''],
      ['a wrong token', { ...form_, Origin: own }, `csrf=${csrf.slice(0, -1)}${csrf.endsWith('A') ? 'B' : 'A'}`],
      ['a wrong token in the header', { Cookie: cookie, Origin: own, 'X-Quorvel-CSRF': 'x'.repeat(43) }, ''],
      ['another origin', { ...form_, Origin: 'http://evil.example' }, `csrf=${csrf}`],
      ['another site', { ...form_, 'Sec-Fetch-Site': 'cross-site' }, `csrf=${csrf}`],
    ]) {
      const refused = await request(relay.internalPort, 'POST', '/console/signout', { headers, body });
      assert.equal(refused.status, 403, why);
      assert.equal(refused.headers['set-cookie'], undefined, why);
    }
    assert.equal((await request(relay.internalPort, 'GET', '/console/session', { headers: { Cookie: cookie } })).status, 200);

    const out = await request(relay.internalPort, 'POST', '/console/signout',
      { headers: { Cookie: cookie, Origin: own, 'X-Quorvel-CSRF': csrf } });
    assert.equal(out.status, 303);
    assert.match(out.headers['set-cookie'][0], /^quorvel_console=; Path=\/console; Max-Age=0; HttpOnly; SameSite=Strict$/);
    assert.equal((await request(relay.internalPort, 'GET', '/console/session', { headers: { Cookie: cookie } })).status, 401);

    // Over TLS at a trusted proxy the cookie is Secure; signing in again on
    // the same browser ends the session it had.
    const first = sessionCookie(await signIn(relay, { name: 'alice', password: 'correct horse' }));
    const tls = await signIn(relay, { name: 'alice', password: 'correct horse' },
      { headers: { 'X-Forwarded-Proto': 'https', Cookie: first } });
    assert.match(tls.headers['set-cookie'][0], /; Secure$/);
    assert.equal((await request(relay.internalPort, 'GET', '/console/session', { headers: { Cookie: first } })).status, 401);

    assert.equal(await signIns(relay, 'ok'), 3);
    await relay.waitForOutput('console sign-out');
    assert.match(relay.stdout, /console sign-in.*alice.*192\.0\.2\.1/);
    assert.doesNotMatch(relay.stdout, /correct horse|correct\+horse/);
  } finally {
    await relay.stop();
  }
});

test('refused sign-ins: one answer for a wrong password and an unknown name, and forged or malformed posts', async () => {
  const relay = await startConsole();
  try {
    const own = `http://127.0.0.1:${relay.internalPort}`;
    const cases = [
      // [why, fields, headers, status, text in the answer]
      ['wrong password', { name: 'alice', password: 'wrong' }, {}, 401, 'Wrong name or password.'],
      ['unknown name', { name: 'mallory', password: 'correct horse' }, {}, 401, 'Wrong name or password.'],
      ['no password', { name: 'alice' }, {}, 400, 'Enter your name and your password.'],
      ['empty name', { name: '', password: 'correct horse' }, {}, 400, 'Enter your name and your password.'],
      ['oversized body', { name: 'alice', password: 'x'.repeat(5000) }, {}, 413, ''],
      ['foreign Origin', { name: 'alice', password: 'correct horse' }, { Origin: 'http://evil.example' }, 403, ''],
      ['look-alike Origin', { name: 'alice', password: 'correct horse' }, { Origin: `${own}.evil.example` }, 403, ''],
      ['null Origin', { name: 'alice', password: 'correct horse' }, { Origin: 'null' }, 403, ''],
      ['cross-site fetch', { name: 'alice', password: 'correct horse' }, { 'Sec-Fetch-Site': 'cross-site' }, 403, ''],
      ['not a form', { name: 'alice', password: 'correct horse' }, { 'Content-Type': 'text/plain' }, 415, ''],
    ];
    let from = 10;
    for (const [why, fields, headers, status, text] of cases) {
      const res = await signIn(relay, fields, { from: `198.51.100.${from++}`, headers });
      assert.equal(res.status, status, why);
      assert.ok(res.body.includes(text), `${why}: ${res.body}`);
      assert.equal(res.headers['set-cookie'], undefined, why);
    }
    assert.equal((await request(relay.internalPort, 'GET', '/console/signin')).status, 405);
    // Names given are shown back escaped.
    const escaped = await signIn(relay, { name: '<b>x</b>', password: 'p' }, { from: '198.51.100.99' });
    assert.ok(escaped.body.includes('value="&lt;b&gt;x&lt;/b&gt;"'));

    assert.equal(await signIns(relay, 'refused'), 3);
    assert.equal(await signIns(relay, 'ok'), 0);
    assert.match(relay.stdout, /console sign-in refused.*mallory.*198\.51\.100\.11/);
  } finally {
    await relay.stop();
  }
});

test('repeated failures lock out the name and the address, not the others', async () => {
  const relay = await startConsole();
  try {
    // Five wrong passwords for carol, each from another address.
    for (let i = 1; i <= 5; i++) {
      assert.equal((await signIn(relay, { name: 'carol', password: `guess ${i}` }, { from: `203.0.113.${i}` })).status, 401);
    }
    const locked = await signIn(relay, { name: 'carol', password: 'battery staple' }, { from: '203.0.113.6' });
    assert.equal(locked.status, 429);
    assert.ok(Number(locked.headers['retry-after']) >= 1);
    assert.match(locked.body, /Too many failed sign-ins/);
    assert.equal((await signIn(relay, { name: 'alice', password: 'correct horse' }, { from: '203.0.113.6' })).status, 303);

    // Five unknown names from one address.
    for (let i = 1; i <= 5; i++) {
      assert.equal((await signIn(relay, { name: `guess${i}`, password: 'x' }, { from: '203.0.113.50' })).status, 401);
    }
    assert.equal((await signIn(relay, { name: 'alice', password: 'correct horse' }, { from: '203.0.113.50' })).status, 429);
    assert.equal((await signIn(relay, { name: 'alice', password: 'correct horse' }, { from: '203.0.113.51' })).status, 303);

    assert.equal(await signIns(relay, 'throttled'), 2);
    assert.equal(await signIns(relay, 'refused'), 10);
    assert.match(relay.stdout, /console sign-in throttled.*carol.*203\.0\.113\.6/);
  } finally {
    await relay.stop();
  }
});

test('a session ends when unused for the idle timeout, and when older than the absolute timeout', async () => {
  const relay = await startConsole({
    QUORVEL_CONSOLE_IDLE_TIMEOUT: '1', QUORVEL_CONSOLE_ABSOLUTE_TIMEOUT: '3', QUORVEL_CONSOLE_SECURE_COOKIE: '1',
    QUORVEL_TRUSTED_PROXIES: '192.0.2.250',
  });
  const alive = async (cookie) =>
    (await request(relay.internalPort, 'GET', '/console/session', { headers: { Cookie: cookie } })).status === 200;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  try {
    const idle = await signIn(relay, { name: 'alice', password: 'correct horse' });
    assert.match(idle.headers['set-cookie'][0], /; Secure$/);
    const idleCookie = sessionCookie(idle);
    assert.ok(await alive(idleCookie));
    await sleep(1300);
    assert.equal(await alive(idleCookie), false, 'idle past its timeout');

    // Used every 400 ms, so never idle: alive for 3 s, then no more.
    const used = sessionCookie(await signIn(relay, { name: 'alice', password: 'correct horse' }));
    const start = Date.now();
    while (Date.now() - start < 2500) {
      assert.ok(await alive(used), `ended after ${Date.now() - start} ms`);
      await sleep(400);
    }
    await sleep(3200 - (Date.now() - start));
    assert.equal(await alive(used), false, 'past the absolute timeout');
  } finally {
    await relay.stop();
  }
});
