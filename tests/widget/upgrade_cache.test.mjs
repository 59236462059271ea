// A returning visitor's browser, its cache kept in a profile folder, across
// two runs of the relay whose stylesheets differ (another custom stylesheet,
// as a rebuild would give): what it asks the relay for, and what it shows.
// Skipped where Chromium is missing.

import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";

import { launchChromiumProfile, noChromium as skip } from "../support/chromium.mjs";
import { Relay, freePort } from "../support/relay_harness.mjs";
import { ready, until } from "../support/widget_page.mjs";

// Another site's page that includes the relay's files by their fixed
// addresses: the stylesheet and the loader, which puts the widget page in a
// frame.
async function hostSite(relayBase) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { "content-type": "text/html; charset=utf-8", "cache-control": "no-store" });
    res.end(`<!DOCTYPE html><title>Host</title>
<link rel="stylesheet" href="${relayBase}/css/style.css">
<script src="${relayBase}/js/quorvel_widget.js"></script>
<script>quorvelWidget();</script>`);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return { url: `http://127.0.0.1:${server.address().port}/`, close: () => new Promise((r) => server.close(r)) };
}

// What each kind of file cost on one visit: the status the relay answered
// (304: revalidated), or "cache" when no request left the browser.
const kinds = [
  ["stylesheet at its fixed address", /^\/css\/style\.css$/],
  ["loader", /^\/js\/quorvel_widget\.js$/],
  ["widget page", /^\/$/],
  ["page's stylesheet", /^\/css\/style\.[0-9a-f]{16}\.css$/],
  ["page's script", /^\/js\/application\.[0-9a-f]{16}\.js$/],
];

const probe = () => getComputedStyle(document.documentElement).getPropertyValue("--upgrade-probe").trim();

async function visit(context, host, relayPort) {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  const requests = new Map(); // requestId -> { path, cached, status }
  const entry = (id) => requests.get(id) ?? requests.set(id, {}).get(id);
  cdp.on("Network.requestWillBeSent", (e) => {
    const url = new URL(e.request.url);
    if (url.port === String(relayPort)) entry(e.requestId).path = url.pathname;
  });
  cdp.on("Network.requestServedFromCache", (e) => { entry(e.requestId).cached = true; });
  cdp.on("Network.responseReceived", (e) => { if (e.response.fromDiskCache) entry(e.requestId).cached = true; });
  // The status as it came off the wire, before the cache merged a 304.
  cdp.on("Network.responseReceivedExtraInfo", (e) => { entry(e.requestId).status = e.statusCode; });

  await page.goto(host.url);
  const frame = page.frameLocator("iframe");
  await ready(frame);
  const outcome = {};
  await until(() => {
    for (const [kind, pattern] of kinds) {
      const seen = [...requests.values()].find((r) => pattern.test(r.path ?? ""));
      const result = seen?.cached ? "cache" : seen?.status;
      if (result === undefined) return false;
      outcome[kind] = result;
    }
    return true;
  }, "every file of the visit");
  const shown = { host: await page.evaluate(probe), widget: await frame.locator("html").evaluate(probe) };
  const stylesheet = await frame.locator('link[rel="stylesheet"]').getAttribute("href");
  await page.close();
  return { outcome, shown, stylesheet };
}

test("After a rebuild with a changed stylesheet, a browser with a warm cache loads the new one", { skip }, async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorvel-upgrade-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const profile = path.join(dir, "profile");
  const port = await freePort();
  const host = await hostSite(`http://127.0.0.1:${port}`);
  t.after(() => host.close());

  const runRelay = async (probeValue) => {
    const css = path.join(dir, `${probeValue}.css`);
    writeFileSync(css, `:root { --upgrade-probe: ${probeValue}; }\n`);
    const relay = await Relay.start({ port, args: ["--custom-css", css] });
    const browser = await launchChromiumProfile(profile);
    return {
      visit: () => visit(browser, host, port),
      stop: async () => {
        await browser.close();
        await relay.stop();
      },
    };
  };

  const before = await runRelay("before");
  const first = await before.visit();
  const again = await before.visit();
  await before.stop();
  const after = await runRelay("after");
  const upgraded = await after.visit();
  await after.stop();

  assert.deepEqual(first.outcome, {
    "stylesheet at its fixed address": 200,
    loader: 200,
    "widget page": 200,
    "page's stylesheet": 200,
    "page's script": 200,
  });
  assert.deepEqual(first.shown, { host: "before", widget: "before" });

  // Nothing changed: the fixed addresses cost a 304 each, the page's own
  // files not even that.
  assert.deepEqual(again.outcome, {
    "stylesheet at its fixed address": 304,
    loader: 304,
    "widget page": 200,
    "page's stylesheet": "cache",
    "page's script": "cache",
  });
  assert.deepEqual(again.shown, { host: "before", widget: "before" });
  assert.equal(again.stylesheet, first.stylesheet);

  // The browser comes back after the change: the new stylesheet everywhere;
  // the script, which did not change, still from the cache.
  assert.notEqual(upgraded.stylesheet, first.stylesheet);
  assert.deepEqual(upgraded.outcome, {
    "stylesheet at its fixed address": 200,
    loader: 304,
    "widget page": 200,
    "page's stylesheet": 200,
    "page's script": "cache",
  });
  assert.deepEqual(upgraded.shown, { host: "after", widget: "after" });
});
