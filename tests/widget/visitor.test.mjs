// The widget as real visitors meet it, in Chromium on a site page that embeds
// it with the loader: a phone and a desktop window. Skipped where Chromium is
// missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Relay, echoBackend } from "../support/relay_clients.mjs";
import * as widget from "../support/widget_page.mjs";
import { connected } from "../support/widget_page.mjs";

const kPhone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const kDesktop = { viewport: { width: 1280, height: 800 } };

let browser;
let relay;
let backend;

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  relay = await Relay.start();
  backend = await echoBackend(relay.internalUrl);
});

after(async () => {
  await browser?.close();
  await backend?.close();
  await relay?.stop();
});

// A page of the site, tall enough to scroll, that embeds the widget.
async function sitePage(t, device, options = {}) {
  const opened = await widget.openPage(browser, t, device);
  const body = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">" +
    '<meta name="viewport" content="width=device-width, initial-scale=1"><title>Shop</title>' +
    '<script src="/js/quorvel_widget.js"></script></head><body>' +
    '<main><h1>Shop</h1><p style="height: 3000px">Products</p></main>' +
    `<script>quorvelWidget(${JSON.stringify(options)});</script></body></html>`;
  await opened.page.route(`${relay.httpBase}/shop.html`, (route) =>
    route.fulfill({ contentType: "text/html; charset=utf-8", body }));
  await opened.page.goto(`${relay.httpBase}/shop.html`);
  return { ...opened, frame: opened.page.frameLocator("iframe"), iframe: opened.page.locator("iframe") };
}

const box = (locator) => locator.evaluate((el) => {
  const r = el.getBoundingClientRect();
  return [r.left, r.top, r.width, r.height].map(Math.round);
});

test("phone: the open widget is a full-screen sheet with big buttons and the input in view; the page behind stays put", { skip }, async (t) => {
  for (const minimized_mode of ["bar", "icon"]) {
    const { page, frame, iframe } = await sitePage(t, kPhone, { minimized_mode });
    const launcher = frame.locator(minimized_mode === "icon" ? ".chat-icon" : "header");
    await launcher.waitFor();
    if (minimized_mode === "bar") await page.waitForFunction(() => document.querySelector("iframe").style.height !== "56px");
    const closed = await box(iframe);
    assert.ok(closed[0] >= 0 && closed[0] + closed[2] <= 390, `closed ${minimized_mode} fits the screen: ${closed}`);

    await launcher.tap();
    await page.waitForFunction(() => document.querySelector("iframe").getBoundingClientRect().width === 390);
    assert.deepEqual(await box(iframe), [0, 0, 390, 844], minimized_mode);
    assert.deepEqual(await box(frame.locator(".chat")), [0, 0, 390, 844]);
    for (const control of [".minimize", ".close"]) {
      const [, , width, height] = await box(frame.locator(control));
      assert.ok(width >= 44 && height >= 44, `${control} is ${width} x ${height}`);
    }
    const [, top, , height] = await box(frame.locator("textarea"));
    assert.ok(top >= 0 && top + height <= 844, "the input is on screen");

    await page.mouse.wheel(0, 600);
    await frame.locator(".chat-history").evaluate(() => new Promise(requestAnimationFrame));
    assert.equal(await page.evaluate(() => window.scrollY), 0, "the page behind does not scroll");

    await frame.locator(".minimize").tap();
    await page.waitForFunction((size) => {
      const r = document.querySelector("iframe").getBoundingClientRect();
      return [r.left, r.top, r.width, r.height].map(Math.round).join() === size.join();
    }, closed);
    await page.mouse.wheel(0, 600);
    await page.waitForFunction(() => window.scrollY > 0);
  }
});

test("desktop: the open widget is the 500 x 700 corner window", { skip }, async (t) => {
  const { page, frame, iframe } = await sitePage(t, kDesktop, {});
  await frame.locator("header").click();
  await page.waitForFunction(() => document.querySelector("iframe").getBoundingClientRect().height === 700);
  assert.deepEqual(await box(iframe), [1280 - 20 - 500, 800 - 20 - 700, 500, 700]);
  await connected(frame);
  const [, , width, height] = await box(frame.locator(".minimize"));
  assert.ok(width < 44 && height < 44, "mouse-sized buttons");
});
