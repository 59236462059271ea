// The operators' console live, in Chromium against a real relay: a visitor
// on the widget page, an echo bot on the backend channel that also takes the
// relay's events, and operators signed in through the console's form. What
// one side does is checked on the others: answers, take-over and hand-back,
// typing both ways, reloads, the older pages; and every state of the page
// passes axe-core, light and dark, on a desktop and on a phone.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { axeViolations } from "../support/axe.mjs";
import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Backend, Relay, Visitor } from "../support/relay_clients.mjs";
import * as widget from "../support/widget_page.mjs";
import { connected, screenshot, until } from "../support/widget_page.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const kDesktop = { viewport: { width: 1280, height: 800 } };
const kPhone = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true };
const kPassword = "open sesame";

let browser;
let relay;
let bot;
let folder;

// Answers every visitor message with "Echo: " and its text; keeps the
// messages and the events it was sent.
async function echoBot(url) {
  const backend = await Backend.connect(url, { events: true });
  backend.messages = [];
  backend.events = [];
  backend.socket.on("message", (data) => {
    const msg = JSON.parse(data.toString());
    if (msg.event !== undefined) {
      backend.events.push(msg);
      return;
    }
    backend.messages.push(msg);
    backend.reply(msg.session_id, `Echo: ${msg.content}`);
  });
  return backend;
}

before(async () => {
  if (skip) return;
  folder = mkdtempSync(path.join(os.tmpdir(), "quorvel-console-live-"));
  const hash = (salt) => execFileSync("argon2", [salt, "-id", "-t", "1", "-m", "10", "-p", "1", "-e"],
    { input: kPassword, encoding: "utf8" }).trim();
  writeFileSync(path.join(folder, "operators"), `alice:${hash("console-live-alice")}\nbob:${hash("console-live-bob")}\n`,
    { mode: 0o600 });
  relay = await Relay.start({ env: { QUORVEL_OPERATORS_FILE: path.join(folder, "operators") } });
  bot = await echoBot(relay.internalUrl);
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await bot?.close();
  await relay?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

// The console's script and stylesheet from this tree, like the widget's
// files: the relay may be an older build.
async function serveConsoleFiles(context) {
  await context.route(/^http:\/\/127\.0\.0\.1:\d+\/console\/console\.(js|css)$/, (route) => {
    const name = new URL(route.request().url()).pathname.slice("/console/".length);
    return route.fulfill({
      status: 200,
      headers: { "content-type": name.endsWith(".css") ? "text/css; charset=utf-8" : "text/javascript; charset=utf-8" },
      body: readFileSync(path.join(repoRoot, "server/console", name)),
    });
  });
}

// An operator signed in through the form, on the console.
async function operator(t, name, options = kDesktop) {
  // The page's policy forbids inline script; axe is let in past it.
  const context = await browser.newContext({ ...options, bypassCSP: true });
  t.after(() => context.close());
  await serveConsoleFiles(context);
  const page = await context.newPage();
  const problems = [];
  page.on("pageerror", (err) => problems.push(err.message));
  await page.goto(`http://127.0.0.1:${relay.internalPort}/console`);
  await page.getByLabel("Name").fill(name);
  await page.getByLabel("Password").fill(kPassword);
  await page.getByRole("button", { name: "Sign in" }).click();
  await page.getByText(`Signed in as ${name}`).waitFor();
  return { page, context, problems };
}

// A visitor on the widget page, connected, having said `text`.
async function visitor(t, text) {
  const opened = await widget.openPage(browser, t);
  await opened.page.goto(`${relay.httpBase}/`);
  await opened.page.click("header");
  await connected(opened.page);
  const [sessionId] = opened.seen.sessions;
  await say(opened.page, text);
  await opened.page.locator(".message.reply", { hasText: `Echo: ${text}` }).waitFor();
  return { ...opened, sessionId };
}

async function say(page, text) {
  await page.locator("textarea").fill(text);
  await page.locator("textarea").press("Enter");
}

const conversations = (page) => page.getByRole("list", { name: "Conversations" });
const item = (page, sessionId) => conversations(page).locator(`a[href="#${sessionId}"]`);
const heading = (page, sessionId) => page.getByRole("heading", { name: `Visitor ${sessionId.slice(0, 8)}` });
const log = (page) => page.getByRole("log");
const shownIds = (page) => log(page).locator("article").evaluateAll((els) => els.map((el) => el.dataset.id));
const eventFor = (sessionId, to) => bot.events.some((e) => e.event === "handover" && e.session_id === sessionId && e.to === to);

test("an operator answers a visitor, takes the conversation over and hands it back; typing shows both ways; reloads keep both pages", { skip }, async (t) => {
  const v = await visitor(t, "Where is my parcel?");
  const { page: op, problems } = await operator(t, "alice");

  // The conversation is listed with the visitor's text, live, the bot answering.
  const link = item(op, v.sessionId);
  await link.filter({ hasText: "Where is my parcel?" }).waitFor();
  const listed = await link.innerText();
  assert.match(listed, /Online/);
  assert.match(listed, /Bot/);

  // Opened from the keyboard.
  await link.focus();
  await op.keyboard.press("Enter");
  await heading(op, v.sessionId).waitFor();
  assert.equal(new URL(op.url()).hash, `#${v.sessionId}`);
  assert.equal(await link.getAttribute("aria-current"), "true");
  await log(op).getByText("Where is my parcel?", { exact: true }).waitFor();
  await log(op).getByText("Echo: Where is my parcel?", { exact: true }).waitFor();

  // Take over: the bot is told and hears no more from this visitor.
  await op.getByRole("button", { name: "Take over" }).press("Enter");
  await until(() => eventFor(v.sessionId, "operator"), "the handover to the operator");
  await op.getByRole("button", { name: "Hand back" }).waitFor();
  await link.filter({ hasText: "alice" }).waitFor();
  const heard = bot.messages.length;
  await say(v.page, "Can a person help?");
  await log(op).getByText("Can a person help?", { exact: true }).waitFor();
  await link.filter({ hasText: /\d+ unread/ }).waitFor();

  // Typing: the visitor's on the console, the operator's on the widget.
  await v.page.locator("textarea").pressSequentially("I also");
  await op.getByRole("status").filter({ hasText: "Visitor is typing…" }).waitFor();
  const reply = op.getByLabel("Reply");
  await reply.focus();
  await op.keyboard.type("Yes: it left");
  await v.page.locator(".message.reply.typing").waitFor();

  // Shift+Enter is a new line, Enter sends; the visitor gets it.
  await op.keyboard.press("Shift+Enter");
  await op.keyboard.type("this morning.");
  await op.keyboard.press("Enter");
  const answer = "Yes: it left\nthis morning.";
  await v.page.locator(".message.reply", { hasText: "this morning." }).waitFor();
  assert.equal(await v.page.locator(".message.reply", { hasText: "this morning." }).innerText(), answer);
  assert.equal(await reply.inputValue(), "");
  const sent = log(op).locator("article", { hasText: "this morning." });
  await sent.waitFor();
  assert.match(await sent.innerText(), /alice/);
  await link.filter({ hasNotText: "unread" }).waitFor();
  await v.page.locator(".message.reply.typing").waitFor({ state: "detached" });
  assert.equal(bot.messages.slice(heard).filter((m) => m.session_id === v.sessionId).length, 0,
    "no visitor message reached the bot while the operator held the conversation");

  // A reload of either page keeps its state.
  await op.reload();
  await heading(op, v.sessionId).waitFor();
  await log(op).locator("article", { hasText: "this morning." }).waitFor();
  await log(op).getByText("Can a person help?", { exact: true }).waitFor();
  await op.getByRole("button", { name: "Hand back" }).waitFor();
  await v.page.reload();
  await v.page.click("header");
  await connected(v.page);
  await v.page.locator(".message.reply", { hasText: "this morning." }).waitFor();

  // Another operator sees who holds it and may take it over; alice then
  // sees bob, and takes it back.
  const { page: other } = await operator(t, "bob");
  await item(other, v.sessionId).filter({ hasText: "alice" }).waitFor();
  await item(other, v.sessionId).click();
  await other.getByText("alice answers").waitFor();
  await other.getByRole("button", { name: "Take over" }).click();
  await other.getByRole("button", { name: "Hand back" }).waitFor();
  await op.getByText("bob answers").waitFor();
  await op.getByRole("button", { name: "Take over" }).click();
  await op.getByRole("button", { name: "Hand back" }).waitFor();
  await other.getByRole("button", { name: "Take over" }).waitFor();

  // Hand back: the bot is told and answers again.
  await op.getByRole("button", { name: "Hand back" }).click();
  await until(() => eventFor(v.sessionId, "bot"), "the handover to the bot");
  await op.getByRole("button", { name: "Take over" }).waitFor();
  await say(v.page, "Thanks");
  await v.page.locator(".message.reply", { hasText: "Echo: Thanks" }).waitFor();
  await log(op).getByText("Echo: Thanks", { exact: true }).waitFor();
  assert.deepEqual(problems, []);
});

test("older messages come a page at a time above the newest, each once and in order, until there are none", { skip }, async (t) => {
  const v = await Visitor.connect(relay.publicUrl);
  t.after(() => v.close());
  const { id: sessionId } = await v.handshake();
  // Under the visitor's frame rate; the bot answers each.
  const count = 120;
  for (let i = 0; i < count; i++) {
    await v.send(`Message ${i}`);
    await new Promise((resolve) => setTimeout(resolve, 60));
  }
  await until(() => bot.messages.filter((m) => m.session_id === sessionId).length === count, "the bot to hear all");

  const { page: op, problems } = await operator(t, "alice");
  await op.goto(`http://127.0.0.1:${relay.internalPort}/console#${sessionId}`);
  await log(op).getByText(`Echo: Message ${count - 1}`, { exact: true }).waitFor();
  const older = op.getByRole("button", { name: "Older messages" });
  await older.waitFor();
  const first = (await shownIds(op)).length;
  assert.ok(first < 2 * count, `a page, not all (${first})`);
  await older.focus();
  while (await older.isVisible()) {
    const before = (await shownIds(op)).length;
    await op.keyboard.press("Enter");
    await until(async () => (await shownIds(op)).length > before, "an older page");
  }
  const ids = await shownIds(op);
  assert.equal(ids.length, 2 * count);
  assert.equal(new Set(ids).size, ids.length);
  const texts = await log(op).locator(".message-text").allInnerTexts();
  const expected = [];
  for (let i = 0; i < count; i++) expected.push(`Message ${i}`, `Echo: Message ${i}`);
  assert.deepEqual(texts, expected);
  // The keyboard is not left on the button that went away.
  assert.ok(await log(op).evaluate((el) => el === document.activeElement));
  assert.deepEqual(problems, []);
});

test("the console passes axe-core light and dark on a desktop and a phone; a phone shows one pane at a time", { skip }, async (t) => {
  const v = await visitor(t, "A question about <b>sizes</b> & colours");
  await say(v.page, "And a second, longer one that takes more than one line in the list and in the conversation.");
  const found = [];
  for (const [device, options] of [["desktop", kDesktop], ["phone", kPhone]]) {
    for (const scheme of ["light", "dark"]) {
      const what = `${device} ${scheme}`;
      const { page: op, problems } = await operator(t, "alice", { ...options, colorScheme: scheme });
      const link = item(op, v.sessionId);
      await link.filter({ hasText: "longer one" }).waitFor();
      for (const violation of await axeViolations(op)) found.push(`${what} list: ${violation}`);

      await link.click();
      await heading(op, v.sessionId).waitFor();
      await log(op).getByText("A question about <b>sizes</b> & colours", { exact: true }).waitFor();
      for (const violation of await axeViolations(op)) found.push(`${what} open: ${violation}`);
      const width = await op.evaluate(() => document.documentElement.scrollWidth);
      assert.ok(width <= options.viewport.width, `${what}: no sideways scrolling (${width})`);
      await screenshot(t, op, `console-${device}-${scheme}.png`);

      const back = op.getByRole("link", { name: "Back to conversations" });
      if (device === "phone") {
        assert.equal(await conversations(op).isVisible(), false, `${what}: the list is hidden while one is open`);
        await back.click();
        await link.waitFor();
        assert.equal(await log(op).isVisible(), false, `${what}: the conversation is hidden on the list`);
        assert.ok(await link.evaluate((el) => el === document.activeElement), `${what}: the focus is back on its link`);
      } else {
        assert.ok(await conversations(op).isVisible(), `${what}: the list stays beside the conversation`);
        assert.equal(await back.isVisible(), false);
      }
      assert.deepEqual(problems, [], what);
    }
  }
  assert.deepEqual(found, []);
});
