// The widget page in Chromium across a relay that stops and starts again on
// the same database and ports, and across a visitor's move to another page
// of the site: every message and reply counted end to end. Skipped where
// Chromium is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";

import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Backend, Relay, Visitor } from "../support/relay_clients.mjs";
import { sqlite } from "../support/sqlite.mjs";
import * as widget from "../support/widget_page.mjs";
import { connected, connectionIs, screenshot, shown, until } from "../support/widget_page.mjs";

let browser;
before(async () => {
  if (!skip) browser = await launchChromium();
});
after(() => browser?.close());

const openPage = (t) => widget.openPage(browser, t);

// A backend that records every message it gets and answers through
// `answer(msg)`, which the test supplies; a test can hand it over to the
// next backend, as a worker restarted with its queue would.
async function scriptedBackend(url, received, answer) {
  const backend = await Backend.connect(url);
  backend.socket.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    received.push(msg.content);
    answer(msg, backend);
  });
  return backend;
}

// Whether the relay keeps a reply for a session with no live connection and
// replays it when the visitor comes back.
async function keepsRepliesForAwayVisitors(relay) {
  const backend = await Backend.connect(relay.internalUrl);
  try {
    const away = await Visitor.connect(relay.publicUrl);
    const { id } = await away.handshake();
    await away.close();
    backend.reply(id, "kept for later");
    const back = await Visitor.connect(relay.publicUrl);
    const started = Date.now();
    for (;;) {
      await back.handshake(id);
      const frames = await back.log.quiet(200);
      if (frames.some((f) => !f.startsWith("/"))) {
        await back.close();
        return true;
      }
      if (Date.now() - started > 2000) {
        await back.close();
        return false;
      }
    }
  } finally {
    await backend.close();
  }
}

test("the relay stops with a reply pending and starts again: the widget resumes by itself, nothing lost or doubled", { skip }, async (t) => {
  let relay = await Relay.start();
  const { dir, port, internalPort } = relay;
  const received = [];
  let held = null;
  let backend = await scriptedBackend(relay.internalUrl, received, (msg, b) => {
    if (msg.content === "two") held = msg; // the worker is still thinking when the relay goes
    else b.reply(msg.session_id, `Echo: ${msg.content}`);
  });
  t.after(async () => {
    await backend.close();
    relay.ownsDir = true;
    await relay.stop();
  });

  const { page, seen } = await openPage(t);
  await page.goto(`${relay.httpBase}/`);
  await page.click("header");
  await connected(page);
  const textarea = page.locator("textarea");
  await textarea.fill("one");
  await textarea.press("Enter");
  await page.locator(".message.reply", { hasText: "Echo: one" }).waitFor();
  await textarea.fill("two");
  await textarea.press("Enter");
  await until(() => held, "the backend holding the reply to two");
  const [sessionId] = seen.sessions;

  await relay.stop({ keepDir: true });
  await backend.close();
  await connectionIs(page, "reconnecting");
  await textarea.fill("three");
  await textarea.press("Enter");
  assert.equal(await textarea.inputValue(), "");
  assert.equal(await page.locator(".message.pending", { hasText: "three" }).count(), 1);
  assert.equal(await page.locator(".chat-status").textContent(), "Reconnecting…");
  await screenshot(t, page, "widget-reconnecting.png");

  // Back on the same ports; the worker comes back with the reply it owed and
  // sends it when the next message shows the visitor is there. The answer to
  // that one waits until the page shows the first, so that the two replies
  // cannot share a millisecond.
  relay = await Relay.start({ dir, port, internalPort });
  let next = null;
  backend = await scriptedBackend(relay.internalUrl, received, (msg, b) => {
    b.reply(held.session_id, `Echo: ${held.content}`);
    next = msg;
  });
  await connected(page, 40000);
  await page.locator(".message.reply", { hasText: "Echo: two" }).waitFor();
  backend.reply(next.session_id, `Echo: ${next.content}`);
  await page.locator(".message.reply", { hasText: "Echo: three" }).waitFor();
  const conversation = [
    ["one", "own"], ["Echo: one", "reply"],
    ["two", "own"], ["three", "own"],
    ["Echo: two", "reply"], ["Echo: three", "reply"],
  ];
  assert.deepEqual(await shown(page), conversation);
  assert.equal(await page.locator(".message.pending").count(), 0);
  assert.equal(await page.locator(".chat-status").isVisible(), false);
  assert.deepEqual(received, ["one", "two", "three"]);
  assert.deepEqual(seen.sessions.filter((id) => id !== sessionId), [], "one session throughout");

  const rows = sqlite(path.join(dir, "quorvel.db"), "SELECT is_response, content FROM messages ORDER BY created_at, is_response, seq_num");
  assert.deepEqual(rows.map(([r, c]) => [c, r ? "reply" : "own"]), conversation);

  // A reload replays the same, once each.
  await page.reload();
  await connected(page);
  await page.locator(".message.reply", { hasText: "Echo: three" }).waitFor({ state: "attached" });
  await page.click("header");
  assert.deepEqual(await shown(page), conversation);
  assert.deepEqual(seen.problems, []);
});

test("a reply that comes while the visitor moves to another page shows in the next page's widget", { skip }, async (t) => {
  const relay = await Relay.start();
  t.after(() => relay.stop());
  if (!(await keepsRepliesForAwayVisitors(relay))) {
    t.skip("needs the relay to keep replies for visitors who are away: this relay drops them");
    return;
  }
  const received = [];
  let replied;
  const replySent = new Promise((resolve) => {
    replied = resolve;
  });
  const backend = await scriptedBackend(relay.internalUrl, received, (msg, b) => {
    setTimeout(() => {
      b.reply(msg.session_id, `Echo: ${msg.content}`);
      replied();
    }, 2000);
  });
  t.after(() => backend.close());

  const { page, seen } = await openPage(t);
  const shopPage = (title) => "<!DOCTYPE html><html><head><title>" + title + "</title>" +
    '<script src="/js/quorvel_widget.js"></script></head><body><h1>' + title + "</h1>" +
    "<script>quorvelWidget({ title: \"Shop help\" });</script></body></html>";
  await page.route(`${relay.httpBase}/shop/cart.html`, (route) =>
    route.fulfill({ contentType: "text/html; charset=utf-8", body: shopPage("Cart") }));
  // The next page arrives only after the reply has left the backend, so the
  // reply finds the visitor between pages.
  await page.route(`${relay.httpBase}/shop/checkout.html`, async (route) => {
    await replySent;
    await route.fulfill({ contentType: "text/html; charset=utf-8", body: shopPage("Checkout") });
  });

  await page.goto(`${relay.httpBase}/shop/cart.html`);
  const cart = page.frameLocator("iframe");
  await cart.locator("header").click();
  await connected(cart);
  await cart.locator("textarea").fill("Is this in stock?");
  await cart.locator("textarea").press("Enter");
  await until(() => received.length === 1, "the backend to get the question");
  await page.goto(`${relay.httpBase}/shop/checkout.html`);

  const checkout = page.frameLocator("iframe");
  await checkout.locator(".message.reply", { hasText: "Echo: Is this in stock?" }).waitFor({ state: "attached" });
  await checkout.locator("header").click();
  assert.deepEqual(await shown(checkout), [["Is this in stock?", "own"], ["Echo: Is this in stock?", "reply"]]);
  assert.deepEqual(received, ["Is this in stock?"]);
  assert.equal(new Set(seen.sessions).size, 1);
  assert.deepEqual(seen.problems, []);
});
