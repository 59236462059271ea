// The widget page, the loader and the SDK example in Debian's Chromium,
// against a relay double that speaks the public protocol with node:crypto
// and echoes every message. Skipped where /usr/bin/chromium is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { existsSync, mkdirSync, readFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { startRelayDouble } from "./support/relay_double.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const kChromium = process.env.QUORVEL_CHROMIUM ?? "/usr/bin/chromium";
const skip = !existsSync(kChromium) && `no Chromium at ${kChromium}`;
const artifactDir = process.env.QUORVEL_ARTIFACT_DIR ?? path.join(os.tmpdir(), "quorvel-artifacts");

let browser;
let relay;

before(async () => {
  if (skip) return;
  const { chromium } = await import("playwright-core");
  browser = await chromium.launch({ executablePath: kChromium, args: ["--no-sandbox"] });
  relay = await startRelayDouble();
});

after(async () => {
  await browser?.close();
  await relay?.close();
});

// A page that records the window messages posted to it (the widget page
// opened directly is its own parent) and the time "Connected." appeared.
async function newPage(t, viewport = { width: 500, height: 700 }) {
  const context = await browser.newContext({ viewport });
  t.after(() => context.close());
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(err.message));
  await context.addInitScript(() => {
    window.__posted = [];
    window.addEventListener("message", (event) => window.__posted.push(event.data));
    new MutationObserver(() => {
      if (window.__connectedAt === undefined && document.body?.textContent.includes("Connected.")) {
        window.__connectedAt = performance.now();
      }
    }).observe(document, { childList: true, subtree: true });
  });
  return { page, context, problems };
}

const posted = (page) => page.evaluate(() => window.__posted.filter((m) => String(m?.type).startsWith("quorvel-widget:")));
const connected = (frame) => frame.locator(".message.system", { hasText: "Connected." }).waitFor({ state: "attached" });

// The history as shown, top to bottom: [text, is reply].
const shown = (frame) => frame.locator(".chat-history .message:not(.system):not(.typing)").evaluateAll((els) =>
  els
    .map((el) => ({ y: el.getBoundingClientRect().top, text: el.textContent, reply: el.classList.contains("reply") }))
    .sort((a, b) => a.y - b.y)
    .map((m) => [m.text, m.reply]));

test("widget page: bar mode, a conversation, its replay after a reload, and forgetting it", { skip }, async (t) => {
  const { page, context, problems } = await newPage(t);
  await page.goto(`${relay.base}/`);
  await connected(page);
  t.diagnostic(`page load to "Connected.": ${Math.round(await page.evaluate(() => window.__connectedAt))} ms`);

  assert.equal(await page.title(), "Quorvel");
  assert.equal(await page.locator("header h2").textContent(), "Chat with our assistant");
  assert.deepEqual(await page.locator(".chat").evaluate((el) => [...el.classList]), ["chat", "chat--minimized"]);
  assert.equal(await page.locator(".chat-history").isVisible(), false);
  assert.equal(await page.locator(".close").isVisible(), false);
  const first = await posted(page);
  assert.equal(first.length, 1, JSON.stringify(first));
  assert.equal(first[0].type, "quorvel-widget:header-size");
  assert.ok(first[0].height > 30 && first[0].height < 80, String(first[0].height));
  const sessionId = relay.events.at(-1).session_id;
  assert.equal(relay.events.at(-1).type, "create");

  await page.click("header");
  assert.deepEqual((await posted(page)).slice(1), [{ type: "quorvel-widget:toggle", open: true }]);
  assert.equal(await page.locator(".message-form").isVisible(), true);

  // Blank input is not sent; Shift+Enter breaks the line; Enter sends.
  const textarea = page.locator("textarea");
  await textarea.fill("   ");
  await textarea.press("Enter");
  assert.equal(await textarea.inputValue(), "   ");
  await textarea.fill("<i>hi</i> & co");
  await textarea.press("Shift+Enter");
  await textarea.pressSequentially("second line");
  assert.equal(await textarea.inputValue(), "<i>hi</i> & co\nsecond line");
  await textarea.press("Enter");
  assert.equal(await textarea.inputValue(), "");
  await page.locator(".message.typing").waitFor();
  await page.locator(".send-message").click(); // empty: nothing more
  await page.locator(".message.reply", { hasText: "Echo:" }).waitFor();
  assert.equal(await page.locator(".message.typing").count(), 0);
  assert.equal(await page.locator(".chat-history i").count(), 0, "markup stays text");
  assert.deepEqual(await shown(page), [["<i>hi</i> & co\nsecond line", false], ["Echo: <i>hi</i> & co\nsecond line", true]]);
  assert.deepEqual(relay.events.filter((e) => e.type === "message").map((e) => [e.content, e.metadata, e.seq_num]).at(-1),
    ["<i>hi</i> & co\nsecond line", "", 1]);

  await textarea.fill("How's the weather in Brazil?");
  await page.locator(".send-message").click();
  await page.locator(".message.reply", { hasText: "Echo: How's" }).waitFor();
  mkdirSync(artifactDir, { recursive: true });
  const shot = path.join(artifactDir, "widget-open.png");
  await page.screenshot({ path: shot });
  t.diagnostic(`screenshot: ${shot}`);

  // A reload resumes the session and replays it in order, newest at the bottom.
  await page.reload();
  await connected(page);
  assert.deepEqual(relay.events.at(-1), { type: "open", session_id: sessionId });
  await page.click("header");
  await page.locator(".message.reply", { hasText: "Echo: How's" }).waitFor({ state: "attached" });
  assert.deepEqual(await shown(page), [
    ["<i>hi</i> & co\nsecond line", false],
    ["Echo: <i>hi</i> & co\nsecond line", true],
    ["How's the weather in Brazil?", false],
    ["Echo: How's the weather in Brazil?", true],
  ]);
  const notices = await page.locator(".message.system").evaluateAll((els) => els.map((el) => [el.textContent, el.style.opacity]));
  assert.deepEqual(notices, [["Connected.", "0.7"]]);

  // Cancel keeps everything; Yes forgets the session and reloads into a new one.
  await page.click(".close");
  assert.equal(await page.locator("dialog").isVisible(), true);
  await page.click("#return_to_chat");
  assert.equal(await page.locator("dialog").isVisible(), false);
  await page.click(".close");
  await Promise.all([page.waitForEvent("load"), page.click("#delete_chat")]);
  await connected(page);
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === "quorvel_session");
  assert.equal(relay.events.at(-1).type, "create");
  assert.notEqual(relay.events.at(-1).session_id, sessionId);
  assert.ok(decodeURIComponent(session.value).startsWith(`${relay.events.at(-1).session_id}:`));
  assert.equal(session.sameSite, "Lax");
  assert.equal(session.path, "/");
  assert.deepEqual(await shown(page), []);
  assert.deepEqual(problems, []);
});

test("widget page: icon mode starts as the icon and opens to the full window", { skip }, async (t) => {
  const { page, problems } = await newPage(t);
  await page.goto(`${relay.base}/?min_mode=icon&title=Help+desk&icon=%2Fimg%2Fchat.svg`);
  await connected(page);
  assert.deepEqual(await page.locator(".chat").evaluate((el) => [...el.classList]), ["chat", "chat--iconmode", "chat--minimized"]);
  assert.deepEqual(await posted(page), [{ type: "quorvel-widget:toggle", open: false }]);
  assert.equal(await page.locator("header").isVisible(), false);
  assert.match(await page.locator(".chat-icon").evaluate((el) => el.style.backgroundImage), /^url\("\/img\/chat\.svg"\)$/);

  await page.click(".chat-icon");
  assert.deepEqual((await posted(page)).at(-1), { type: "quorvel-widget:toggle", open: true });
  assert.equal(await page.locator("header h2").textContent(), "Help desk");
  assert.equal(await page.locator(".chat-icon").isVisible(), false);
  await page.click("header"); // only the icon and the button toggle in icon mode
  assert.equal(await page.locator(".message-form").isVisible(), true);
  await page.click(".minimize");
  assert.deepEqual((await posted(page)).at(-1), { type: "quorvel-widget:toggle", open: false });
  assert.equal(await page.locator(".chat-icon").isVisible(), true);
  assert.deepEqual(problems, []);
});

test("widget page: an unknown minimised mode toggles only by its button", { skip }, async (t) => {
  const { page } = await newPage(t);
  await page.goto(`${relay.base}/?min_mode=side`);
  await connected(page);
  await page.click("header");
  assert.equal(await page.locator(".message-form").isVisible(), false);
  await page.click(".minimize");
  assert.equal(await page.locator(".message-form").isVisible(), true);
});

test("loader: the embedding example sizes its iframe on toggles; a bar-mode host fits the header", { skip }, async (t) => {
  const { page, problems } = await newPage(t, { width: 1100, height: 800 });
  await page.goto(`${relay.base}/embed_example.html`);
  const iframe = page.locator("iframe");
  const frame = page.frameLocator("iframe");
  await connected(frame);
  const size = () => iframe.evaluate((el) => [el.style.width, el.style.height, Math.round(el.getBoundingClientRect().right), Math.round(el.getBoundingClientRect().bottom)]);
  assert.deepEqual(await size(), ["64px", "64px", 1080, 780]);
  await frame.locator(".chat-icon").click();
  await page.waitForFunction(() => document.querySelector("iframe").style.height === "700px");
  assert.equal(await frame.locator("header h2").textContent(), "Chat With Your Agentic Backend");
  await frame.locator("textarea").fill("from the host page");
  await frame.locator("textarea").press("Enter");
  await frame.locator(".message.reply", { hasText: "Echo: from the host page" }).waitFor();
  assert.equal(relay.events.filter((e) => e.type === "message").at(-1).metadata, "username:user1");
  await frame.locator(".minimize").click();
  await page.waitForFunction(() => document.querySelector("iframe").style.height === "64px");
  assert.deepEqual((await size()).slice(0, 2), ["64px", "64px"]);

  await page.route(`${relay.base}/bar_host.html`, (route) => route.fulfill({
    contentType: "text/html",
    body: '<!DOCTYPE html><html><head><script src="/js/quorvel_widget.js"></script></head>' +
      '<body><p>Host</p><script>quorvelWidget({ title: "Bar chat" });</script></body></html>',
  }));
  await page.goto(`${relay.base}/bar_host.html`);
  await connected(page.frameLocator("iframe"));
  await page.waitForFunction(() => document.querySelector("iframe").style.height !== "56px");
  const header = await page.frameLocator("iframe").locator("header").evaluate((el) => el.getBoundingClientRect().height);
  assert.deepEqual((await size()).slice(0, 2), ["500px", `${Math.ceil(header)}px`]);
  await page.frameLocator("iframe").locator("header").click();
  await page.waitForFunction(() => document.querySelector("iframe").style.height === "700px");
  assert.deepEqual(problems, []);
});

test("the SDK example's console statements work as written", { skip }, async (t) => {
  const { page, problems } = await newPage(t);
  await page.goto(`${relay.base}/sdk_example.html`);
  const statements = await page.locator("pre").textContent();
  const replies = await page.evaluate(async (code) => {
    const log = [];
    const original = console.log;
    console.log = (...args) => log.push(args[0]);
    try {
      await (0, eval)(`(async () => { ${code.replace("const quorvel", "window.quorvel")} })()`);
      const deadline = Date.now() + 5000;
      while (log.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    } finally {
      console.log = original;
    }
    return log;
  }, statements);
  assert.equal(replies.length, 1);
  assert.equal(replies[0].content, "Echo: How's the weather in Brazil?");
  assert.equal(replies[0].is_response, true);
  assert.deepEqual(problems, []);
});

// Chat on the widget page's markup with a scripted SDK: the ordering rule
// and the failure notices, which the relay double cannot provoke.
test("Chat: ordering by time, failure notices and construction errors", { skip }, async (t) => {
  const { page, problems } = await newPage(t);
  const markup = readFileSync(path.join(repoRoot, "server/dist/index.html"), "utf8")
    .replace('<script src="/js/application.js" type="module"></script>', "");
  await page.route(`${relay.base}/chat_unit.html`, (route) => route.fulfill({ contentType: "text/html", body: markup }));
  await page.route(`${relay.base}/src/chat.js`, (route) => route.fulfill({
    contentType: "text/javascript",
    body: readFileSync(path.join(repoRoot, "web/js/chat.js"), "utf8"),
  }));
  await page.goto(`${relay.base}/chat_unit.html`);
  await page.addScriptTag({ type: "module", content: 'import Chat from "/src/chat.js"; window.Chat = Chat;' });
  await page.waitForFunction(() => window.Chat);

  const result = await page.evaluate(async () => {
    const errors = [];
    console.error = (...args) => errors.push(args[0]);
    const refusals = [];
    const attempt = (fn) => {
      try {
        fn();
      } catch (err) {
        refusals.push(err.message);
      }
    };
    const root = document.querySelector(".chat");
    attempt(() => new window.Chat(null));
    root.remove();
    attempt(() => new window.Chat({}));
    document.body.append(root);
    attempt(() => new window.Chat({}, { root: document.createElement("div") }));

    const sdk = {
      connect: () => Promise.reject(new Error("no relay")),
      send: () => Promise.reject(new Error("socket not open")),
      close: () => {
        throw new Error("already closed");
      },
    };
    const chat = new window.Chat(sdk, { title: "Unit", metadata: "m" });
    await new Promise((resolve) => setTimeout(resolve, 20));
    const history = document.querySelector(".chat-history");
    const texts = () => [...history.children].map((el) => (el.classList.contains("typing") ? "(typing)" : el.textContent));

    const afterConnect = texts();
    history.replaceChildren();
    chat.addMessage("at 2000", true, 2000);
    chat.addMessage("at 1000", false, 1000);
    chat.addMessage("at 3000", false, 3000);
    chat.addMessage("also 2000", true, 2000);
    chat.showTypingIndicator();
    chat.showTypingIndicator();
    chat.addMessage("at 4000", true, 4000);
    chat.addMessage("no time", true, undefined);
    const ordered = texts();

    history.replaceChildren();
    document.querySelector("textarea").value = "  hello  ";
    await chat.handleSend();
    const afterFailedSend = texts();

    history.replaceChildren();
    chat.showTypingIndicator();
    chat.handleIncoming({ content: "own", is_response: false, created_at: 10 });
    chat.handleIncoming({ content: "odd flag", is_response: "yes", created_at: 11 });
    const sides = [...history.children].map((el) => [el.textContent, el.classList.contains("reply")]);
    return { refusals, afterConnect, ordered, afterFailedSend, sides, errors, title: document.querySelector("h2").textContent };
  });

  assert.deepEqual(result.refusals, [
    "Chat requires an Quorvel instance",
    "Chat root element (.chat) not found",
    "Chat DOM structure is incomplete",
  ]);
  assert.equal(result.title, "Unit");
  assert.deepEqual(result.afterConnect, ["Failed to connect to chat server."]);
  assert.deepEqual(result.ordered, ["no time", "(typing)", "at 4000", "at 3000", "at 2000", "also 2000", "at 1000"]);
  assert.deepEqual(result.afterFailedSend, ["Failed to send message."]);
  assert.deepEqual(result.sides, [["odd flag", true], ["own", false]]);
  assert.deepEqual(result.errors, ["Chat: failed to connect Quorvel", "Chat: send failed"]);
  assert.deepEqual(problems, []);
});
