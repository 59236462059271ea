// The widget embedded by a page of another site: the host page is served
// from http://127.0.0.1 and includes the loader from the relay reached as
// http://localhost, two sites to Chromium and both secure contexts. The
// same embedding from a page of the relay's own site is the control. Real
// relay, real cookies, no routing. Skipped where Chromium is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import http from "node:http";

import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Relay, echoBackend } from "../support/relay_clients.mjs";
import { connected, ready, sessionCookie, shown, until } from "../support/widget_page.mjs";

let browser;
let relay;
let backend;
let host;

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  relay = await Relay.start();
  backend = await echoBackend(relay.internalUrl);
  // A page that embeds the widget the documented way, with no
  // widget_origin: the loader's own origin is the relay's, whatever name
  // the page reaches it by.
  host = http.createServer((req, res) => {
    const relayHost = new URL(req.url, "http://x").searchParams.get("relay");
    res.writeHead(200, { "content-type": "text/html; charset=utf-8" });
    res.end(`<!DOCTYPE html><title>Shop</title>
<script src="http://${relayHost}:${relay.port}/js/quorvel_widget.js"></script>
<script>quorvelWidget({ title: "Shop chat" });</script>
<h1>Shop</h1>`);
  });
  await new Promise((resolve) => host.listen(0, "127.0.0.1", resolve));
});

after(async () => {
  await browser?.close();
  await backend?.close();
  await relay?.stop();
  host?.close();
});

const cases = [
  // Chromium refuses a Lax cookie in this frame, and one shared across sites.
  { name: "another site", relayHost: "localhost", sameSite: "None", secure: true, partitionKey: "http://127.0.0.1" },
  // Another port of the same site: the frame is same-site, Lax as ever.
  { name: "the relay's own site", relayHost: "127.0.0.1", sameSite: "Lax", secure: false, partitionKey: undefined },
];

for (const c of cases) {
  test(`embedded from ${c.name}: the conversation survives a reload`, { skip }, async (t) => {
    const context = await browser.newContext();
    t.after(() => context.close());
    const page = await context.newPage();
    const sessions = [];
    page.on("console", (message) => {
      const opened = /^Quorvel session (.+) opened\.$/.exec(message.text());
      if (opened) sessions.push(opened[1]);
    });
    await page.goto(`http://127.0.0.1:${host.address().port}/?relay=${c.relayHost}`);
    const relayOrigin = `http://${c.relayHost}:${relay.port}`;
    assert.equal(await page.locator("iframe").getAttribute("src"),
      `${relayOrigin}/?ws=%2Fws&meta=&title=Shop+chat&min_mode=bar`);

    const frame = page.frameLocator("iframe");
    await ready(frame);
    await frame.locator("header").click();
    await connected(frame);
    await frame.locator("textarea").fill("Is this still mine after a reload?");
    await frame.locator("textarea").press("Enter");
    await frame.locator(".message.reply", { hasText: "Echo: Is this" }).waitFor();

    const cookie = await sessionCookie(context);
    assert.ok(cookie, "the session cookie is kept");
    assert.equal(decodeURIComponent(cookie.value).split(":")[0], sessions[0]);
    assert.deepEqual([cookie.domain, cookie.path, cookie.sameSite, cookie.secure, cookie.partitionKey],
      [c.relayHost, "/", c.sameSite, c.secure, c.partitionKey]);

    await page.reload();
    await connected(frame);
    await until(() => sessions.length === 2, "the second session line");
    assert.equal(sessions[1], sessions[0], "the same session resumed");
    await frame.locator("header").click();
    await frame.locator(".message.reply", { hasText: "Echo: Is this" }).waitFor();
    assert.deepEqual(await shown(frame), [
      ["Is this still mine after a reload?", "own"],
      ["Echo: Is this still mine after a reload?", "reply"],
    ]);
  });
}

test("embedded from another site: forgetting the conversation clears the frame's cookie", { skip }, async (t) => {
  const context = await browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  await page.goto(`http://127.0.0.1:${host.address().port}/?relay=localhost`);
  const frame = page.frameLocator("iframe");
  await ready(frame);
  await frame.locator("header").click();
  await connected(frame);
  assert.ok(await sessionCookie(context));
  // The host page grows the frame after the widget opens; a click aimed
  // while it grows lands elsewhere in the header.
  await until(async () => (await page.locator("iframe").boundingBox())?.height === 700, "the frame open");

  await frame.locator(".close").click();
  await frame.locator("#delete_chat").click();
  await until(async () => (await sessionCookie(context)) === undefined, "the cookie cleared");
});
