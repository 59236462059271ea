// The operators' console reached from another machine as documented: nginx
// with the site of deploy/nginx-quorvel-console.conf terminating TLS (a
// certificate made here) in front of the relay's internal listener, the
// relay trusting it as a proxy. Only /console and what is below it get
// through; the rest of the internal listener stays inside.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import WebSocket from 'ws';

import { Relay, freePort } from '../support/relay_harness.mjs';
import { certificateLines, checkSite, documentedSite, makeCertificate, startNginx } from './support/nginx.mjs';

const kHost = 'console.example.com';
const kSite = 'deploy/nginx-quorvel-console.conf';
const kOrigin = `https://${kHost}`;
// The operator's browser, on an address of its own: the relay trusts only
// nginx's 127.0.0.1, so what it logs as the operator's address came from
// nginx's X-Forwarded-For.
const kBrowser = '127.0.0.2';

let dir;
let certificate;
let ca;
let relay;
let nginx;
let httpPort;
let httpsPort;

before(async () => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-console-nginx-'));
  certificate = makeCertificate(dir, kHost);
  ca = readFileSync(certificate.cert);
  const hash = execFileSync('argon2', ['console-nginx-salt', '-id', '-t', '1', '-m', '10', '-p', '1', '-e'],
    { input: 'open sesame', encoding: 'utf8' }).trim();
  const operators = path.join(dir, 'operators');
  writeFileSync(operators, `alice:${hash}\n`, { mode: 0o600 });
  relay = await Relay.start({ env: { QUORVEL_OPERATORS_FILE: operators, QUORVEL_TRUSTED_PROXIES: '127.0.0.1' } });
  [httpPort, httpsPort] = [await freePort(), await freePort()];
  const site = documentedSite([
    ['listen 80;', `listen 127.0.0.1:${httpPort};`],
    ['listen [::]:80;\n', ''],
    ['listen 443 ssl;', `listen 127.0.0.1:${httpsPort} ssl;`],
    ['listen [::]:443 ssl;\n', ''],
    ['http://127.0.0.1:8081;', `http://127.0.0.1:${relay.internalPort};`, 2],
    ...certificateLines(certificate, kHost),
  ], kSite);
  nginx = await startNginx(dir, site, [httpPort, httpsPort]);
});

after(async () => {
  await nginx?.stop();
  await relay?.stop();
  rmSync(dir, { recursive: true, force: true });
});

// One request to nginx's HTTPS port as the operator's browser, checking the
// certificate against the host name.
function request(method, target, { headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = https.request({ host: '127.0.0.1', port: httpsPort, method, path: target, servername: kHost, ca,
      localAddress: kBrowser, headers: { Host: kHost, ...headers } }, (res) => {
      let text = '';
      res.setEncoding('utf8').on('data', (d) => { text += d; }).on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

// The sign-in form posted from the console's own page.
const signIn = (password, headers = {}) => request('POST', '/console/signin', {
  headers: { 'Content-Type': 'application/x-www-form-urlencoded', Origin: kOrigin, ...headers },
  body: new URLSearchParams({ name: 'alice', password }).toString(),
});

async function signedIn() {
  const res = await signIn('open sesame');
  assert.equal(res.status, 303);
  return /^quorvel_console=[A-Za-z0-9_-]+/.exec(res.headers['set-cookie'][0])[0];
}

test('nginx -t accepts the console\'s site beside the relay\'s', () => {
  const check = path.join(dir, 'check');
  mkdirSync(check);
  const report = checkSite(check, documentedSite(certificateLines(certificate)) +
    documentedSite(certificateLines(certificate, kHost), kSite));
  assert.match(report, /test is successful/);
});

test('an operator signs in over HTTPS through nginx and gets a Secure cookie', async () => {
  // Plain HTTP is sent on to HTTPS.
  const redirect = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: httpPort, path: '/console', headers: { Host: kHost } }, (res) => {
      res.resume();
      resolve(res);
    }).on('error', reject);
  });
  assert.equal(redirect.statusCode, 301);
  assert.equal(redirect.headers.location, `${kOrigin}/console`);

  const page = await request('GET', '/console');
  assert.equal(page.status, 200);
  assert.match(page.body, /Sign in/);
  assert.equal(page.headers['strict-transport-security'], 'max-age=63072000');
  const script = await request('GET', '/console/console.js');
  assert.equal(script.status, 200);
  assert.match(script.headers['content-type'], /^text\/javascript/);

  // The relay still tells the console's own page from another site's.
  assert.equal((await signIn('open sesame', { Origin: 'https://elsewhere.example' })).status, 403);

  // A client's own X-Forwarded-For is kept before nginx's word, never instead of it.
  const wrong = await signIn('not it', { 'X-Forwarded-For': '203.0.113.7' });
  assert.equal(wrong.status, 401);
  await relay.waitForOutput('console sign-in refused');
  assert.match(relay.stdout, /console sign-in refused.*alice.*127\.0\.0\.2/);
  assert.doesNotMatch(relay.stdout, /203\.0\.113\.7/);

  const ok = await signIn('open sesame');
  assert.equal(ok.status, 303);
  assert.equal(ok.headers.location, '/console');
  assert.match(ok.headers['set-cookie'][0], /^quorvel_console=[A-Za-z0-9_-]+; Path=\/console; HttpOnly; SameSite=Strict; Secure$/);
  assert.equal(ok.headers['strict-transport-security'], 'max-age=63072000');
  const cookie = /^[^;]+/.exec(ok.headers['set-cookie'][0])[0];

  const signedInPage = await request('GET', '/console', { headers: { Cookie: cookie } });
  assert.equal(signedInPage.status, 200);
  assert.match(signedInPage.body, /Signed in as <strong>alice<\/strong>/);
  const session = await request('GET', '/console/session', { headers: { Cookie: cookie } });
  assert.equal(session.status, 200);
  assert.equal(JSON.parse(session.body).name, 'alice');
});

test('the rest of the internal listener answers 404 through nginx, however it is spelt', async () => {
  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  for (const [target, headers] of [
    ['/ws', upgrade],
    ['/metrics', {}],
    ['/healthz', {}],
    ['/readyz', {}],
    ['/', {}],
    ['/consoles', {}],
    ['/console/../metrics', {}],
    ['/console/..%2fhealthz', {}],
    ['/console/%2e%2e/ws', upgrade],
  ]) {
    const res = await request('GET', target, { headers });
    assert.equal(res.status, 404, target);
    assert.equal(res.headers['strict-transport-security'], 'max-age=63072000', target);
  }
});

test('the console\'s socket opens through nginx with the cookie, the page\'s Origin and the CSRF token', async () => {
  const cookie = await signedIn();
  const { csrf } = JSON.parse((await request('GET', '/console/session', { headers: { Cookie: cookie } })).body);
  const open = (origin) => new Promise((resolve, reject) => {
    const ws = new WebSocket(`wss://127.0.0.1:${httpsPort}/console/ws?csrf=${encodeURIComponent(csrf)}`, {
      servername: kHost, ca, localAddress: kBrowser, headers: { Host: kHost, Origin: origin, Cookie: cookie } });
    ws.on('open', () => {
      ws.close();
      resolve(101);
    });
    ws.on('unexpected-response', (_, res) => resolve(res.statusCode));
    ws.on('error', reject);
  });
  assert.equal(await open(kOrigin), 101);
  assert.equal(await open('https://elsewhere.example'), 403);
});
