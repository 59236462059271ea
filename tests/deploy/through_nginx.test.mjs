// The documented production set-up for real: nginx with the site of
// deploy/nginx-quorvel.conf terminating TLS (a certificate made here) in
// front of the relay, and Chromium chatting through it with an echo backend.
// Chromium reaches relay.example.com at 127.0.0.1 and trusts this test's
// certificate only, so the page is a real secure context on a real name.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import WebSocket from 'ws';

import { Relay, freePort } from '../support/relay_harness.mjs';
import { certificateLines, checkSite, documentedSite, makeCertificate, startNginx } from './support/nginx.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const kChromium = process.env.QUORVEL_CHROMIUM ?? '/usr/bin/chromium';
const kHost = 'relay.example.com';

let dir;
let certificate;

before(() => {
  dir = mkdtempSync(path.join(os.tmpdir(), 'quorvel-nginx-'));
  certificate = makeCertificate(dir, kHost);
});

after(() => rmSync(dir, { recursive: true, force: true }));

test('nginx -t accepts the documented site', () => {
  const report = checkSite(dir, documentedSite(certificateLines(certificate)));
  assert.match(report, /syntax is ok/);
  assert.match(report, /test is successful/);
});

test('a browser chats over https:// and wss:// through nginx', async (t) => {
  const relay = await Relay.start();
  t.after(() => relay.stop());
  const [httpPort, httpsPort] = [await freePort(), await freePort()];
  const site = documentedSite([
    ['listen 80;', `listen 127.0.0.1:${httpPort};`],
    ['listen [::]:80;\n', ''],
    ['listen 443 ssl;', `listen 127.0.0.1:${httpsPort} ssl;`],
    ['listen [::]:443 ssl;\n', ''],
    ['http://127.0.0.1:8080;', `http://127.0.0.1:${relay.port};`, 2],
    ...certificateLines(certificate),
  ]);
  const nginx = await startNginx(dir, site, [httpPort, httpsPort]);
  t.after(() => nginx.stop());

  const bot = spawn(process.execPath, [path.join(root, 'examples/echo_bot.mjs'), relay.internalUrl], { stdio: 'ignore' });
  t.after(() => bot.kill());

  // Plain HTTP is sent on to HTTPS.
  const redirect = await new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port: httpPort, path: '/embed_example.html', headers: { Host: kHost } }, (res) => {
      res.resume();
      resolve(res);
    }).on('error', reject);
  });
  assert.equal(redirect.statusCode, 301);
  assert.equal(redirect.headers.location, `https://${kHost}/embed_example.html`);

  const { chromium } = await import('playwright-core');
  const browser = await chromium.launch({
    executablePath: kChromium,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-quic', `--host-resolver-rules=MAP ${kHost} 127.0.0.1`,
      `--ignore-certificate-errors-spki-list=${certificate.spki}`],
  });
  t.after(() => browser.close());
  const page = await browser.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(err.message));

  const origin = `https://${kHost}:${httpsPort}`;
  const response = await page.goto(`${origin}/embed_example.html`);
  assert.equal(response.status(), 200);
  assert.equal((await response.securityDetails())?.subjectName, kHost);
  const frame = page.frameLocator('iframe');
  await frame.locator('.chat-icon').click();
  await frame.locator('.chat-status[data-state="open"]').waitFor({ state: 'attached', timeout: 15000 });
  await frame.locator('textarea').fill('hello through nginx');
  await frame.locator('textarea').press('Enter');
  await frame.locator('.message.reply', { hasText: 'Echo: hello through nginx' }).waitFor({ timeout: 15000 });

  const widget = page.frames().find((f) => f !== page.mainFrame());
  assert.deepEqual(await widget.evaluate(() => [location.origin, window.isSecureContext]), [origin, true]);
  assert.deepEqual(problems, []);
  // The relay accepted the browser's upgrade: its Origin matched the Host nginx passed on.
  await relay.waitForOutput('session_id=');

  // Without the browser's Host (as nginx would send by default) the same Origin is refused.
  const refused = await new Promise((resolve, reject) => {
    const ws = new WebSocket(relay.publicUrl, { headers: { Origin: origin } });
    ws.on('unexpected-response', (_, res) => resolve(res.statusCode));
    ws.on('open', () => reject(new Error('upgrade accepted without the browser Host')));
    ws.on('error', reject);
  });
  assert.equal(refused, 403);
});

test('nginx tells the relay the visitor address in X-Forwarded-For and X-Real-IP', async (t) => {
  // An upstream in the relay's place that records what nginx sends it.
  const seen = [];
  const upstream = http.createServer((req, res) => {
    seen.push(req.headers);
    res.end();
  });
  upstream.on('upgrade', (req, socket) => {
    seen.push(req.headers);
    socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
  });
  await new Promise((resolve) => upstream.listen(0, '127.0.0.1', resolve));
  t.after(() => upstream.close());
  const [httpPort, httpsPort] = [await freePort(), await freePort()];
  const site = documentedSite([
    ['listen 80;', `listen 127.0.0.1:${httpPort};`],
    ['listen [::]:80;\n', ''],
    ['listen 443 ssl;', `listen 127.0.0.1:${httpsPort} ssl;`],
    ['listen [::]:443 ssl;\n', ''],
    ['http://127.0.0.1:8080;', `http://127.0.0.1:${upstream.address().port};`, 2],
    ...certificateLines(certificate),
  ]);
  const nginx = await startNginx(dir, site, [httpPort, httpsPort]);
  t.after(() => nginx.stop());

  const upgrade = { Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' };
  // A forwarded-for the client made up stays first: only the last address is nginx's own word.
  for (const [where, extra, forwardedFor] of [
    ['/embed_example.html', {}, '127.0.0.1'],
    ['/ws', upgrade, '127.0.0.1'],
    ['/ws', { ...upgrade, 'X-Forwarded-For': '203.0.113.7' }, '203.0.113.7, 127.0.0.1'],
  ]) {
    seen.length = 0;
    await new Promise((resolve, reject) => {
      const req = https.get({ host: '127.0.0.1', port: httpsPort, path: where, servername: kHost, rejectUnauthorized: false,
        headers: { Host: kHost, ...extra } }, (res) => { res.resume(); res.on('end', resolve); });
      req.on('upgrade', (res, socket) => { socket.destroy(); resolve(); });
      req.on('error', reject);
    });
    assert.equal(seen.length, 1, where);
    assert.equal(seen[0]['x-forwarded-for'], forwardedFor, where);
    assert.equal(seen[0]['x-real-ip'], '127.0.0.1', where);
  }
});
