// The widget page, the loader and the SDK example in Debian's Chromium,
// against the real relay and an echo backend on its internal port. Pages are
// loaded from the relay itself: its upgrade takes only pages of its own
// origin. Skipped where Chromium is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Relay, echoBackend } from "../support/relay_clients.mjs";
import { sqlite } from "../support/sqlite.mjs";
import * as widget from "../support/widget_page.mjs";
import { connected, connectionIs, posted, ready, screenshot, sessionCookie, shown, until } from "../support/widget_page.mjs";

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const kReplyDelayMs = 250; // long enough to see the typing indicator
const kUuid = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

let browser;
const openPage = (t, viewport = { width: 500, height: 700 }) => widget.openPage(browser, t, { viewport });
let relay;
let backend;

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  relay = await Relay.start();
  backend = await echoBackend(relay.internalUrl, { delayMs: kReplyDelayMs });
});

after(async () => {
  await browser?.close();
  await backend?.close();
  await relay?.stop();
});

test("widget page: a conversation, replayed after a reload and after a relay restart, then forgotten", { skip }, async (t) => {
  const own = { relay: await Relay.start() };
  const dir = own.relay.dir;
  own.backend = await echoBackend(own.relay.internalUrl, { delayMs: kReplyDelayMs });
  t.after(async () => {
    await own.backend.close();
    own.relay.ownsDir = true;
    await own.relay.stop();
  });

  // A first visit: bar mode, minimised to the header, no socket until the
  // visitor opens it; then a new session.
  const { page, context, seen } = await openPage(t);
  await page.goto(`${own.relay.httpBase}/`);
  await page.waitForFunction(() => window.__posted.length > 0);
  assert.equal(await page.title(), "Quorvel");
  assert.equal(await page.locator("header h2").textContent(), "Chat with our assistant");
  assert.deepEqual(await page.locator(".chat").evaluate((el) => [...el.classList]), ["chat", "chat--minimized"]);
  assert.equal(await page.locator(".chat-history").isVisible(), false);
  assert.equal(await page.locator(".close").isVisible(), false);
  const first = await posted(page);
  assert.equal(first.length, 1, JSON.stringify(first));
  assert.equal(first[0].type, "quorvel-widget:header-size");
  assert.ok(first[0].height > 30 && first[0].height < 80, String(first[0].height));
  assert.deepEqual(seen.sockets, []);

  await page.click("header");
  assert.deepEqual((await posted(page)).slice(1), [{ type: "quorvel-widget:toggle", open: true }]);
  await connected(page);
  assert.deepEqual(seen.sockets, [`ws://127.0.0.1:${own.relay.port}/ws`]);
  const [sessionId] = seen.sessions;
  assert.match(sessionId, kUuid);
  const cookie = await sessionCookie(context);
  assert.match(cookie.value, new RegExp(`^${sessionId}%3A[A-Za-z0-9%]+$`));
  assert.match(decodeURIComponent(cookie.value), new RegExp(`^${sessionId}:[A-Za-z0-9+/]{87}=$`));
  assert.deepEqual([cookie.path, cookie.sameSite], ["/", "Lax"]);
  const weekAhead = Date.now() / 1000 + 7 * 24 * 3600;
  assert.ok(Math.abs(cookie.expires - weekAhead) < 120, `expires ${cookie.expires}`);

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
  assert.deepEqual(own.backend.received, [{ content: "<i>hi</i> & co\nsecond line", metadata: "", session_id: sessionId }]);

  await textarea.fill("How's the weather in Brazil?");
  await page.locator(".send-message").click();
  await page.locator(".message.reply", { hasText: "Echo: How's" }).waitFor();
  const conversation = [
    ["<i>hi</i> & co\nsecond line", "own"],
    ["Echo: <i>hi</i> & co\nsecond line", "reply"],
    ["How's the weather in Brazil?", "own"],
    ["Echo: How's the weather in Brazil?", "reply"],
  ];
  assert.deepEqual(await shown(page), conversation);
  await screenshot(t, page, "widget-open.png");

  // A reload resumes the session and replays it in order.
  await page.reload();
  await connected(page);
  assert.deepEqual(seen.sessions, [sessionId, sessionId]);
  await page.click("header");
  await page.locator(".message.reply", { hasText: "Echo: How's" }).waitFor();
  assert.deepEqual(await shown(page), conversation);
  assert.equal(await page.locator(".chat-status").isVisible(), false, "no status line while connected");

  // The relay goes away under the open page, and comes back on other ports
  // with the same database. The cookie is the host's, whatever the port.
  await own.relay.stop({ keepDir: true });
  await connectionIs(page, "reconnecting");
  assert.equal(await page.locator(".chat-status").textContent(), "Reconnecting…");
  assert.equal(await page.locator(".message.typing").count(), 0);

  own.relay = await Relay.start({ dir });
  own.backend = await echoBackend(own.relay.internalUrl, { delayMs: kReplyDelayMs });
  await page.goto(`${own.relay.httpBase}/`);
  await connected(page);
  assert.equal(seen.sessions.at(-1), sessionId);
  await page.click("header");
  await page.locator(".message.reply", { hasText: "Echo: How's" }).waitFor();
  assert.deepEqual(await shown(page), conversation);
  await textarea.fill("after the restart");
  await textarea.press("Enter");
  await page.locator(".message.reply", { hasText: "Echo: after the restart" }).waitFor();
  assert.deepEqual(own.backend.received.map((m) => [m.content, m.session_id]), [["after the restart", sessionId]]);

  // Cancel keeps everything; Yes deletes the conversation at the relay,
  // forgets the session and reloads into a new one.
  await page.click(".close");
  assert.equal(await page.locator("dialog").isVisible(), true);
  assert.equal(await page.locator("dialog p").textContent(),
    "Are you sure you want to delete this conversation and all messages in it completely?");
  await page.click("#return_to_chat");
  assert.equal(await page.locator("dialog").isVisible(), false);
  assert.equal(await page.locator(".message.reply", { hasText: "Echo: after the restart" }).count(), 1);
  await page.click(".close");
  await Promise.all([page.waitForEvent("load"), page.click("#delete_chat")]);
  const socketsBefore = seen.sockets.length;
  await ready(page);
  assert.equal(await connectionIs(page, "idle").then(() => seen.sockets.length), socketsBefore, "no cookie, no socket");
  await page.click("header");
  await connected(page);
  const newId = seen.sessions.at(-1);
  assert.match(newId, kUuid);
  assert.notEqual(newId, sessionId);
  assert.ok(decodeURIComponent((await sessionCookie(context)).value).startsWith(`${newId}:`));
  const db = path.join(dir, "quorvel.db");
  assert.deepEqual(sqlite(db, `SELECT count(*) FROM messages WHERE session_id = '${sessionId}'`), [[0]]);
  assert.deepEqual(sqlite(db, `SELECT count(*) FROM sessions WHERE id = '${sessionId}'`), [[0]]);
  assert.equal(await page.locator(".chat-history .message").count(), 0);
  assert.deepEqual(seen.problems, []);
});

test("widget page: icon mode starts as the icon and opens to the full window", { skip }, async (t) => {
  const { page, seen } = await openPage(t);
  await page.goto(`${relay.httpBase}/?min_mode=icon&title=Help+desk&icon=%2Fimg%2Fchat.svg`);
  await ready(page);
  await page.waitForFunction(() => window.__posted.length > 0);
  assert.deepEqual(await page.locator(".chat").evaluate((el) => [...el.classList]), ["chat", "chat--iconmode", "chat--minimized"]);
  assert.deepEqual(await posted(page), [{ type: "quorvel-widget:toggle", open: false }]);
  assert.equal(await page.locator("header").isVisible(), false);
  assert.equal(await page.locator(".chat-icon").evaluate((el) => el.style.backgroundImage), 'url("/img/chat.svg")');

  await page.click(".chat-icon");
  assert.deepEqual((await posted(page)).at(-1), { type: "quorvel-widget:toggle", open: true });
  await connected(page);
  assert.equal(await page.locator("header h2").textContent(), "Help desk");
  assert.equal(await page.locator(".chat-icon").isVisible(), false);
  await page.click("header"); // only the icon and the button toggle in icon mode
  assert.equal(await page.locator(".message-form").isVisible(), true);
  await page.click(".minimize");
  await page.waitForFunction(() => window.__posted.at(-1)?.open === false);
  assert.deepEqual((await posted(page)).at(-1), { type: "quorvel-widget:toggle", open: false });
  assert.equal(await page.locator(".chat-icon").isVisible(), true);
  assert.deepEqual(seen.problems, []);
});

test("widget page: an unknown minimised mode toggles only by its button", { skip }, async (t) => {
  const { page } = await openPage(t);
  await page.goto(`${relay.httpBase}/?min_mode=side`);
  await ready(page);
  await page.click("header");
  assert.equal(await page.locator(".message-form").isVisible(), false);
  await page.click(".minimize");
  assert.equal(await page.locator(".message-form").isVisible(), true);
});

test("loader: the embedding example in icon mode, and a bar-mode host fitted to the header", { skip }, async (t) => {
  const { page, seen } = await openPage(t, { width: 1100, height: 800 });
  await page.goto(`${relay.httpBase}/embed_example.html`);
  const iframe = page.locator("iframe");
  const frame = page.frameLocator("iframe");
  const size = () => iframe.evaluate((el) => [el.style.width, el.style.height]);
  const sizeBecomes = (width, height) => page.waitForFunction(
    ([w, h]) => document.querySelector("iframe").style.width === w && document.querySelector("iframe").style.height === h,
    [width, height]);
  assert.equal(await iframe.getAttribute("src"),
    "/?ws=%2Fws&meta=username%3Auser1&title=Chat+With+Your+Agentic+Backend&min_mode=icon");
  assert.equal(await iframe.getAttribute("title"), "Chat With Your Agentic Backend");
  await ready(frame);
  assert.deepEqual(await size(), ["64px", "64px"]);
  const box = await iframe.evaluate((el) => el.getBoundingClientRect().toJSON());
  assert.deepEqual([box.right, box.bottom, box.width, box.height], [1080, 780, 64, 64]);

  await frame.locator(".chat-icon").click();
  await sizeBecomes("500px", "700px");
  await connected(frame);
  const [sessionId] = seen.sessions;
  assert.equal(await frame.locator("header h2").textContent(), "Chat With Your Agentic Backend");
  await frame.locator("textarea").fill("from the host page");
  await frame.locator("textarea").press("Enter");
  await frame.locator(".message.reply", { hasText: "Echo: from the host page" }).waitFor();
  assert.deepEqual(backend.received.at(-1), { content: "from the host page", metadata: "username:user1", session_id: sessionId });
  await frame.locator(".minimize").click();
  await sizeBecomes("64px", "64px");

  // "Yes" inside the frame: the host shrinks it to the icon, and the
  // reloaded frame starts a new session.
  await frame.locator(".chat-icon").click();
  await sizeBecomes("500px", "700px");
  await frame.locator(".close").click();
  await frame.locator("#delete_chat").click();
  await sizeBecomes("64px", "64px");
  await page.waitForFunction(() => window.__posted.filter((m) => m?.type === "quorvel-widget:toggle").length === 6);
  await ready(frame);
  await frame.locator(".chat-icon").click();
  await until(() => seen.sessions.length === 2, "a second session line");
  await connected(frame);
  assert.notEqual(seen.sessions[1], sessionId);
  assert.deepEqual((await posted(page)).map((m) => m.type === "quorvel-widget:toggle" && m.open),
    [false, true, false, true, false, false, true]);

  // A host in bar mode: the first header-size message sets the closed height.
  await page.route(`${relay.httpBase}/bar_host.html`, (route) => route.fulfill({
    contentType: "text/html; charset=utf-8",
    body: '<!DOCTYPE html><html><head><script src="/js/quorvel_widget.js"></script></head>' +
      '<body><p>Host</p><script>quorvelWidget({ title: "Bar chat", metadata: "name: Zoë & co" });</script></body></html>',
  }));
  await page.goto(`${relay.httpBase}/bar_host.html`);
  // No widget_origin: the origin the loader came from.
  assert.equal(await iframe.getAttribute("src"),
    `${relay.httpBase}/?ws=%2Fws&meta=name%3A+Zo%C3%AB+%26+co&title=Bar+chat&min_mode=bar`);
  await connected(frame);
  await page.waitForFunction(() => window.__posted.some((m) => m?.type === "quorvel-widget:header-size"));
  const [headerSize] = (await posted(page)).filter((m) => m.type === "quorvel-widget:header-size");
  const closed = `${Math.ceil(headerSize.height)}px`;
  assert.deepEqual(await size(), ["500px", closed]);
  assert.notEqual(closed, "56px");
  await frame.locator("header").click();
  await sizeBecomes("500px", "700px");
  await frame.locator("textarea").fill("from the bar");
  await frame.locator("textarea").press("Enter");
  await frame.locator(".message.reply", { hasText: "Echo: from the bar" }).waitFor();
  assert.equal(backend.received.at(-1).metadata, "name: Zoë & co");
  await frame.locator("header").click();
  await sizeBecomes("500px", closed);
  assert.deepEqual(seen.problems, []);
});

test("the SDK example's console statements work as written; connecting the instance again replays the history", { skip }, async (t) => {
  const { page, seen } = await openPage(t);
  await page.goto(`${relay.httpBase}/sdk_example.html`);
  const statements = await page.locator("pre").textContent();
  assert.ok(statements.startsWith('const quorvel = new Quorvel("/ws");'), statements);
  const first = await page.evaluate(async (code) => {
    window.__logged = [];
    console.log = (...args) => window.__logged.push(args[0]);
    // As typed into the console, with the instance kept for what follows.
    await (0, eval)(`(async () => { ${code.replace("const quorvel", "window.quorvel")} })()`);
    const deadline = Date.now() + 5000;
    while (window.__logged.length === 0 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    return window.__logged.slice();
  }, statements);
  assert.deepEqual(first.map((m) => [m.content, m.is_response, m.seq_num]), [["Echo: How's the weather in Brazil?", true, 1]]);
  const [sessionId] = seen.sessions;
  assert.equal(backend.received.at(-1).session_id, sessionId);

  // The same instance after its socket closed: the replayed history waits for
  // the new key instead of being opened with the old one.
  const replayed = await page.evaluate(async () => {
    window.quorvel.close();
    while (window.quorvel.ws.readyState !== WebSocket.CLOSED) await new Promise((r) => setTimeout(r, 20));
    await window.quorvel.connect();
    const deadline = Date.now() + 5000;
    while (window.__logged.length < 3 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    await window.quorvel.send("once more");
    while (window.__logged.length < 4 && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
    return window.__logged.slice(1);
  });
  assert.deepEqual(replayed.map((m) => [m.content, m.is_response, m.seq_num]), [
    ["How's the weather in Brazil?", false, 1],
    ["Echo: How's the weather in Brazil?", true, 1],
    ["Echo: once more", true, 2],
  ]);
  assert.deepEqual(seen.sessions, [sessionId, sessionId]);
  assert.deepEqual(seen.consoleErrors, []);
  assert.deepEqual(seen.problems, []);
});

// Chat on the widget page's markup with a scripted SDK: the ordering rule,
// the construction errors, the status line and the failures that a working
// relay does not provoke on demand.
test("Chat: ordering by time, status line, failed sends and construction errors", { skip }, async (t) => {
  const { page, seen } = await openPage(t);
  const markup = readFileSync(path.join(repoRoot, "server/dist/index.html"), "utf8")
    .replace('<script src="/js/application.js" type="module"></script>', "");
  await page.route(`${relay.httpBase}/chat_unit.html`, (route) => route.fulfill({ contentType: "text/html", body: markup }));
  await page.route(`${relay.httpBase}/src/chat.js`, (route) => route.fulfill({
    contentType: "text/javascript",
    body: readFileSync(path.join(repoRoot, "web/js/chat.js"), "utf8"),
  }));
  await page.goto(`${relay.httpBase}/chat_unit.html`);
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
      state: "idle",
      connect: () => {
        sdk.state = "connecting";
        sdk.onStateChange("connecting", "idle");
        return Promise.reject(new Error("no relay"));
      },
      send: () => Promise.reject(new Error("socket not open")),
      close: () => {
        throw new Error("already closed");
      },
    };
    const chat = new window.Chat(sdk, { title: "Unit", metadata: "m" });
    await new Promise((resolve) => setTimeout(resolve, 20));
    const history = document.querySelector(".chat-history");
    const status = document.querySelector(".chat-status");
    const texts = () => [...history.children].map((el) => (el.classList.contains("typing") ? "(typing)" : el.textContent));
    const statusLines = [];
    const statusNow = () => statusLines.push(status.hidden ? null : [status.dataset.state, status.textContent]);

    const afterConnect = texts();
    statusNow();
    for (const [state, online] of [["reconnecting", true], ["reconnecting", false], ["open", true], ["closed", true]]) {
      Object.defineProperty(navigator, "onLine", { value: online, configurable: true });
      sdk.state = state;
      sdk.onStateChange(state, "x");
      statusNow();
    }
    chat.addMessage("at 2000", true, 2000);
    chat.addMessage("at 1000", false, 1000);
    chat.addMessage("at 3000", false, 3000);
    chat.addMessage("also 2000", true, 2000);
    chat.showTypingIndicator();
    chat.showTypingIndicator();
    chat.addMessage("at 4000", true, 4000);
    chat.addMessage("no time", true, undefined);
    // An own bubble that takes its place (the SDK's send time) after the
    // reply of the same millisecond came stays above that reply.
    const sent = chat.addMessage("sent", false, 2500);
    chat.addMessage("reply", true, 3000);
    chat.place(sent, 3000);
    const ordered = texts();

    history.replaceChildren();
    const textarea = document.querySelector("textarea");
    textarea.value = "  hello  ";
    await chat.handleSend();
    const afterFailedSend = [texts(), textarea.value];

    history.replaceChildren();
    chat.showTypingIndicator();
    chat.handleIncoming({ content: "own", is_response: false, created_at: 10 });
    chat.handleIncoming({ content: "odd flag", is_response: "yes", created_at: 11 });
    const sides = [...history.children].map((el) => [el.textContent, el.classList.contains("reply")]);
    return { refusals, afterConnect, statusLines, ordered, afterFailedSend, sides, errors, title: document.querySelector("h2").textContent };
  });

  assert.deepEqual(result.refusals, [
    "Chat requires an Quorvel instance",
    "Chat root element (.chat) not found",
    "Chat DOM structure is incomplete",
  ]);
  assert.equal(result.title, "Unit");
  assert.deepEqual(result.afterConnect, ["Hello! How can we help you today?"], "a greeting, no notices");
  assert.deepEqual(result.statusLines, [
    ["connecting", "Connecting…"],
    ["reconnecting", "Reconnecting…"],
    ["offline", "Offline. Messages will be sent when the connection is back."],
    null,
    ["closed", "Disconnected."],
  ]);
  // Newest first in the document; of two in the same millisecond the later
  // arrival is the newer, as a reply is to the message it answers.
  assert.deepEqual(result.ordered,
    ["no time", "(typing)", "at 4000", "reply", "sent", "at 3000", "also 2000", "at 2000", "at 1000"]);
  assert.deepEqual(result.afterFailedSend, [[], "hello"], "a refused message goes back into the box");
  assert.deepEqual(result.sides, [["odd flag", true], ["own", false]]);
  assert.deepEqual(result.errors, ["Chat: failed to connect Quorvel", "Chat: send failed"]);
  assert.deepEqual(seen.problems, []);
});
