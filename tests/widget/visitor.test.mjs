// The widget as real visitors meet it, in Chromium on a site page that embeds
// it with the loader: a phone and a desktop window. Skipped where Chromium is
// missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { axeViolations } from "../support/axe.mjs";
import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Relay, echoBackend } from "../support/relay_clients.mjs";
import { sqlite } from "../support/sqlite.mjs";
import * as widget from "../support/widget_page.mjs";
import { connected, connectionIs, posted, ready, screenshot, shown } from "../support/widget_page.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const kPhone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const kDesktop = { viewport: { width: 1280, height: 800 } };

let browser;
let relay;
let backend;

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  relay = await Relay.start();
  // Slow enough for the typing indicator to be seen.
  backend = await echoBackend(relay.internalUrl, { delayMs: 400 });
});

after(async () => {
  await browser?.close();
  await backend?.close();
  await relay?.stop();
});

// A page of the site, tall enough to scroll, that embeds the widget.
async function sitePage(t, device, options = {}, site = relay) {
  const opened = await widget.openPage(browser, t, device);
  const body = "<!DOCTYPE html><html lang=\"en\"><head><meta charset=\"utf-8\">" +
    '<meta name="viewport" content="width=device-width, initial-scale=1"><title>Shop</title>' +
    '<script src="/js/quorvel_widget.js"></script></head><body>' +
    '<main><h1>Shop</h1><p style="height: 3000px">Products</p></main>' +
    `<script>quorvelWidget(${JSON.stringify(options)});</script></body></html>`;
  await opened.page.route(`${site.httpBase}/shop.html`, (route) =>
    route.fulfill({ contentType: "text/html; charset=utf-8", body }));
  await opened.page.goto(`${site.httpBase}/shop.html`);
  return { ...opened, frame: opened.page.frameLocator("iframe"), iframe: opened.page.locator("iframe") };
}

const widgetFrame = (page) => page.frames().find((f) => f !== page.mainFrame());
const focused = (locator) => locator.evaluate((el) => el === document.activeElement);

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

test("desktop: the open widget is the 500 x 700 corner window, greeting the visitor until the first message", { skip }, async (t) => {
  for (const [options, greeting] of [[{}, "Hello! How can we help you today?"], [{ greeting: "Hi! Ask us about <orders>." }, "Hi! Ask us about <orders>."]]) {
    const { page, frame, iframe } = await sitePage(t, kDesktop, options);
    await frame.locator("header").click();
    await page.waitForFunction(() => document.querySelector("iframe").getBoundingClientRect().height === 700);
    assert.deepEqual(await box(iframe), [1280 - 20 - 500, 800 - 20 - 700, 500, 700]);
    await connected(frame);
    const [, , width, height] = await box(frame.locator(".minimize"));
    assert.ok(width < 44 && height < 44, "mouse-sized buttons");
    assert.deepEqual(await frame.locator(".chat-history").innerText(), greeting);
    await frame.locator("textarea").fill("First");
    await frame.locator("textarea").press("Enter");
    assert.equal(await frame.locator(".chat-greeting").count(), 0);
  }
});

test("keyboard: the launcher is a button reached by Tab; Escape minimises and gives it focus back", { skip }, async (t) => {
  for (const [minimized_mode, launcherSelector] of [["icon", ".chat-launcher"], ["bar", ".minimize"]]) {
    const { page, frame } = await sitePage(t, kDesktop, { minimized_mode });
    const launcher = frame.locator(launcherSelector);
    await launcher.waitFor();
    await page.keyboard.press("Tab");
    assert.ok(await focused(launcher), `${minimized_mode}: Tab reaches the launcher`);
    await frame.getByRole("button", { name: "Open chat", expanded: false }).waitFor();

    await page.keyboard.press("Enter");
    assert.ok(await focused(frame.locator("textarea")), "opened, the input has focus");
    await frame.getByRole("button", { name: "Minimise chat", expanded: true }).waitFor();
    await connected(frame);
    await page.keyboard.type("Hello from the keyboard");
    await page.keyboard.press("Enter");
    await frame.locator(".chat-history .message.reply", { hasText: "Echo: Hello from the keyboard" }).waitFor();

    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__posted.at(-1)?.open === false);
    assert.deepEqual((await posted(page)).at(-1), { type: "quorvel-widget:toggle", open: false });
    assert.ok(await focused(launcher), `${minimized_mode}: focus is back on the launcher`);
    await frame.getByRole("button", { name: "Open chat", expanded: false }).waitFor();
  }
});

test("screen readers: the typing indicator is read out; the delete dialog alone holds focus", { skip }, async (t) => {
  const { page, frame } = await sitePage(t, kDesktop, {});
  await frame.locator("header").click();
  await connected(frame);
  const log = frame.getByRole("log", { name: "Conversation" });
  await frame.locator("textarea").fill("Anyone there?");
  await frame.locator("textarea").press("Enter");
  await log.locator(".typing", { hasText: "Typing…" }).waitFor({ state: "attached" });
  await log.locator(".message.reply", { hasText: "Echo: Anyone there?" }).waitFor();

  // Tab goes round the whole window while it is open...
  const reached = new Set();
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press("Tab");
    reached.add(await widgetFrame(page).evaluate(() => document.activeElement?.className || document.activeElement?.tagName));
  }
  assert.ok(reached.has("minimize") && reached.has("send-message") && reached.has("TEXTAREA"), [...reached].join());

  // ...and only round the dialog while it is shown.
  await frame.getByRole("button", { name: "Delete conversation" }).click();
  const dialog = frame.getByRole("dialog", { name: /delete this conversation/ });
  await dialog.waitFor();
  for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
    await page.keyboard.press(key);
    assert.ok(await widgetFrame(page).evaluate(() => Boolean(document.activeElement?.closest("dialog"))), key);
  }
  await page.keyboard.press("Escape");
  await dialog.waitFor({ state: "hidden" });
  assert.equal(await frame.locator(".message-form").isVisible(), true, "Escape in the dialog closes only the dialog");
  assert.ok(await focused(frame.locator(".close")), "focus returns to the delete control");
});

test("axe-core finds no WCAG A or AA violation on the widget, open and closed, and on every served page, light and dark", { skip }, async (t) => {
  const found = [];
  const check = async (what, target) => {
    for (const violation of await axeViolations(target)) found.push(`${what}: ${violation}`);
  };
  for (const colorScheme of ["light", "dark"]) {
    // Still, so that colours are judged as they end, not halfway through a fade-in.
    const still = { ...kDesktop, colorScheme, reducedMotion: "reduce" };
    for (const minimized_mode of ["bar", "icon"]) {
      const { page, frame } = await sitePage(t, still, { minimized_mode });
      const where = `${colorScheme} ${minimized_mode}`;
      await frame.locator(minimized_mode === "icon" ? ".chat-launcher" : ".minimize").waitFor();
      await check(`${where}: closed launcher`, widgetFrame(page));
      await check(`${where}: site page`, page);
      await frame.locator(minimized_mode === "icon" ? ".chat-launcher" : "header").click();
      await connected(frame);
      await frame.locator("textarea").fill("Check me");
      await frame.locator("textarea").press("Enter");
      await frame.locator(".message.reply", { hasText: "Echo: Check me" }).waitFor();
      await frame.locator("textarea").fill("Unsent draft");
      await check(`${where}: open widget`, widgetFrame(page));
      await frame.locator(".close").click();
      await check(`${where}: delete dialog`, widgetFrame(page));
    }
    const { page } = await widget.openPage(browser, t, still);
    // A relay that cannot be reached: the status line shows.
    await page.goto(`${relay.httpBase}/?ws=${encodeURIComponent("ws://127.0.0.1:9/ws")}`);
    await page.click("header");
    await page.locator(".chat-status:not([hidden])").waitFor();
    await check(`${colorScheme}: status line`, page);
    for (const served of ["/", "/docs.html", "/embed_example.html", "/sdk_example.html"]) {
      await page.goto(`${relay.httpBase}${served}`);
      await check(`${colorScheme}: ${served}`, page);
    }
  }
  assert.deepEqual(found, []);
});

// Colours as the page computes them: [text, background] of a few parts, and
// the contrast of the input's placeholder, which axe does not judge.
const colours = (frame) => frame.locator(".chat").evaluate((root) => {
  const get = (selector, pseudo) => getComputedStyle(root.querySelector(selector) ?? root, pseudo);
  const rgb = (text) => text.match(/[\d.]+/g).slice(0, 3).map(Number);
  const luminance = (c) => {
    const [r, g, b] = c.map((v) => (v / 255 <= 0.04045 ? v / 255 / 12.92 : ((v / 255 + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const contrast = (a, b) => {
    const [hi, lo] = [luminance(rgb(a)), luminance(rgb(b))].sort((x, y) => y - x);
    return (hi + 0.05) / (lo + 0.05);
  };
  const textarea = get("textarea");
  return {
    window: [get(".chat").color, get(".chat").backgroundColor],
    own: [get(".message:not(.reply)").color, get(".message:not(.reply)").backgroundColor],
    reply: [get(".message.reply").color, get(".message.reply").backgroundColor],
    radius: get(".message.reply").borderTopRightRadius,
    font: get(".chat").fontFamily,
    placeholderContrast: contrast(get("textarea", "::placeholder").color, textarea.backgroundColor),
  };
});

test("themes: light unless the system prefers dark, which keeps the dark look; a site restyles them without !important", { skip }, async (t) => {
  const looks = {};
  for (const colorScheme of ["light", "dark"]) {
    for (const restyled of [false, true]) {
      const { page, frame } = await sitePage(t, { ...kDesktop, colorScheme }, {});
      if (restyled) {
        // What --custom-css appends after the built-in stylesheet.
        const builtIn = readFileSync(path.join(repoRoot, "server/dist/css/style.css"), "utf8");
        const custom = ":root { --chat-own-bg: #1b5e20; --chat-own-text: #ffffff; --chat-radius: 4px; --chat-font: Georgia, serif; }\n";
        await page.context().route(`${relay.httpBase}/css/style.css`, (route) =>
          route.fulfill({ contentType: "text/css", body: builtIn + custom }));
        await page.reload();
      }
      await frame.locator("header").click();
      await connected(frame);
      await frame.locator("textarea").fill("Colours?");
      await frame.locator("textarea").press("Enter");
      await frame.locator(".message.reply", { hasText: "Echo: Colours?" }).waitFor();
      const look = await colours(frame);
      assert.ok(look.placeholderContrast >= 4.5, `${colorScheme}: placeholder contrast ${look.placeholderContrast}`);
      looks[`${colorScheme}${restyled ? " restyled" : ""}`] = look;
    }
  }
  assert.deepEqual(looks.dark.window, ["rgb(236, 239, 241)", "rgb(55, 62, 67)"], "the dark look as it was");
  assert.deepEqual(looks.dark.reply, ["rgb(236, 239, 241)", "rgb(68, 75, 81)"]);
  assert.deepEqual(looks.light.window, ["rgb(28, 35, 41)", "rgb(247, 249, 250)"]);
  for (const scheme of ["light", "dark"]) {
    const restyled = looks[`${scheme} restyled`];
    assert.deepEqual(restyled.own, ["rgb(255, 255, 255)", "rgb(27, 94, 32)"], scheme);
    assert.equal(restyled.radius, "4px");
    assert.equal(restyled.font, "Georgia, serif");
    assert.deepEqual(restyled.reply, looks[scheme].reply, "what the site did not set stays");
  }
});

test("page views where nobody opens the chat make no socket and no session; a conversation connects on every page", { skip }, async (t) => {
  const site = await Relay.start();
  const siteBackend = await echoBackend(site.internalUrl);
  t.after(async () => {
    await siteBackend.close();
    await site.stop();
  });
  const sessionRows = () => sqlite(path.join(site.dir, "quorvel.db"), "SELECT id FROM sessions");

  for (const device of [kPhone, kDesktop]) {
    for (const minimized_mode of ["bar", "icon"]) {
      const { page, frame, seen } = await sitePage(t, device, { minimized_mode }, site);
      await ready(frame);
      await page.reload();
      await ready(frame);
      await page.goto(`${site.httpBase}/`);
      await ready(page);
      assert.deepEqual(seen.sockets, [], `${device.viewport.width} ${minimized_mode}`);
    }
  }
  assert.deepEqual(sessionRows(), []);

  const { page, frame, seen } = await sitePage(t, kDesktop, { minimized_mode: "icon" }, site);
  await frame.locator(".chat-launcher").click();
  await connected(frame);
  await frame.locator("textarea").fill("Where is my order?");
  await frame.locator("textarea").press("Enter");
  await frame.locator(".message.reply", { hasText: "Echo: Where is my order?" }).waitFor();
  assert.deepEqual(sessionRows(), [[seen.sessions[0]]]);

  // The same visitor on the next page: the widget connects at once, closed,
  // so that the conversation is there when it opens.
  await page.goto(`${site.httpBase}/embed_example.html`);
  const next = page.frameLocator("iframe");
  await connected(next);
  await next.locator(".message.reply", { hasText: "Echo: Where is my order?" }).waitFor({ state: "attached" });
  assert.equal(await next.locator(".chat").evaluate((el) => el.classList.contains("chat--minimized")), true);
  assert.deepEqual(sessionRows(), [[seen.sessions[0]]]);
  assert.equal(seen.sockets.length, 2);
});

// Open, chat, reload, and the relay restarting under the open window, on a
// phone and a desktop, light and dark; screenshots of each step are kept.
for (const [device, deviceName] of [[kPhone, "phone"], [kDesktop, "desktop"]]) {
  for (const colorScheme of ["light", "dark"]) {
    const name = `${deviceName}-${colorScheme}`;
    test(`${name}: open, chat, reload and a relay restart, every message once`, { skip }, async (t) => {
      let site = await Relay.start();
      const { dir, port, internalPort } = site;
      let siteBackend = await echoBackend(site.internalUrl);
      t.after(async () => {
        await siteBackend.close();
        site.ownsDir = true;
        await site.stop();
      });
      const minimized_mode = deviceName === "phone" ? "icon" : "bar";
      const { page, frame, seen } = await sitePage(t, { ...device, colorScheme, reducedMotion: "reduce" },
        { minimized_mode, title: "Shop help" }, site);
      await ready(frame);
      await screenshot(t, page, `${name}-closed.png`);

      await frame.locator(minimized_mode === "icon" ? ".chat-launcher" : "header").click();
      await connected(frame);
      const textarea = frame.locator("textarea");
      await textarea.fill("Do you ship **abroad**? See https://example.com/shipping");
      await textarea.press("Enter");
      await frame.locator(".message.reply", { hasText: "Echo:" }).waitFor();
      const conversation = [
        ["Do you ship **abroad**? See https://example.com/shipping", "own"],
        ["Echo: Do you ship abroad? See https://example.com/shipping", "reply"],
      ];
      assert.deepEqual(await shown(frame), conversation);
      await screenshot(t, page, `${name}-open.png`);

      await page.reload();
      await connected(frame);
      await frame.locator(minimized_mode === "icon" ? ".chat-launcher" : "header").click();
      await frame.locator(".message.reply", { hasText: "Echo:" }).waitFor();
      assert.deepEqual(await shown(frame), conversation);

      await siteBackend.close();
      await site.stop({ keepDir: true });
      await connectionIs(frame, "reconnecting");
      await textarea.fill("Typed while the relay was away");
      await textarea.press("Enter");
      await frame.locator(".message.pending").waitFor();
      await screenshot(t, page, `${name}-reconnecting.png`);
      assert.deepEqual(await axeViolations(widgetFrame(page)), [], "the window while reconnecting");
      site = await Relay.start({ dir, port, internalPort });
      siteBackend = await echoBackend(site.internalUrl);
      await connected(frame, 40000);
      // Now and then, in a whole test run, this answer has not come: the
      // relay's own account goes with such a failure, to find out why.
      await frame.locator(".message.reply", { hasText: "Echo: Typed while" }).waitFor().catch((err) => {
        t.diagnostic(`relay output after the restart:\n${site.stdout.slice(-6000)}`);
        t.diagnostic(`backend received: ${JSON.stringify(siteBackend.received)}`);
        throw err;
      });
      assert.deepEqual(await shown(frame), [...conversation,
        ["Typed while the relay was away", "own"], ["Echo: Typed while the relay was away", "reply"]]);
      assert.equal(new Set(seen.sessions).size, 1);
      await screenshot(t, page, `${name}-resumed.png`);
      assert.deepEqual(seen.problems, []);
    });
  }
}
