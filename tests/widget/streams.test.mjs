// Streamed replies, the backend's typing and quick replies as a visitor meets
// them: the widget page in Chromium, a real relay, and a backend played here
// with the backend channel's frames. Skipped where Chromium is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { axeViolations } from "../support/axe.mjs";
import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Backend, Relay } from "../support/relay_clients.mjs";
import * as widget from "../support/widget_page.mjs";
import { connected, shown, until } from "../support/widget_page.mjs";

let browser;
let relay;
let backend;

before(async () => {
  if (skip) return;
  browser = await launchChromium();
  relay = await Relay.start();
  backend = await Backend.connect(relay.internalUrl);
});

after(async () => {
  await browser?.close();
  await backend?.close();
  await relay?.stop();
});

// The backend's frames.
const say = (frame) => backend.send(frame);
const typing = (session_id, on) => say({ session_id, typing: on });
const delta = (session_id, stream_id, content) => say({ session_id, stream_id, content, final: false });
const final = (session_id, stream_id, content, extra = {}) => say({ session_id, stream_id, content, metadata: "", final: true, ...extra });
const reply = (session_id, content, extra = {}) => say({ session_id, content, ...extra });

// The widget, opened and connected, with a visitor's first message sent (so
// that the backend knows the session); the backend has read it.
async function conversation(t, first, options) {
  const { page, context, seen } = await widget.openPage(browser, t, options);
  await page.goto(`${relay.httpBase}/`);
  await page.click("header");
  await connected(page);
  const sessionId = seen.sessions.at(-1);
  if (first) await visitorSays(page, first);
  return { page, context, seen, sessionId };
}

async function visitorSays(page, text) {
  await page.locator("textarea").fill(text);
  await page.locator("textarea").press("Enter");
  const [{ msg }] = await backend.receive(1);
  assert.equal(msg.content, text);
}

async function reopen(page) {
  await page.reload();
  await page.click("header");
  await connected(page);
}

const replyBubbles = (page) => page.locator(".chat-history .message.reply:not(.typing)");
// The text of the newest reply as shown, once it is `text`.
async function replyShows(page, text) {
  let last;
  await until(async () => (last = await replyBubbles(page).evaluateAll((els) => els[0]?.innerText)) === text,
    `a reply showing ${JSON.stringify(text)}`).catch((err) => assert.fail(`${err.message}; it shows ${JSON.stringify(last)}`));
}
const dots = (page) => page.locator(".message.typing");

test("a streamed reply grows in one bubble, markdown and all, before its final frame, and ends as the final text; typing comes and goes with the backend's", { skip }, async (t) => {
  const { page, sessionId } = await conversation(t, null);

  typing(sessionId, true);
  await dots(page).waitFor();
  typing(sessionId, false);
  await dots(page).waitFor({ state: "detached" });

  await visitorSays(page, "Tell me a story");
  typing(sessionId, true);
  await dots(page).waitFor();
  delta(sessionId, "story-1", "Once **upon**");
  await replyShows(page, "Once upon");
  assert.equal(await dots(page).count(), 0, "the growing reply takes the dots' place");
  assert.equal(await replyBubbles(page).locator("strong").textContent(), "upon");
  // The same element grows and becomes the final reply: nothing is shown twice or blinks.
  await replyBubbles(page).first().evaluate((el) => { el.dataset.seen = "first"; });
  delta(sessionId, "story-1", " a time\n- one");
  await replyShows(page, "Once upon a time\n\none");
  delta(sessionId, "story-1", "\n- two");
  await replyShows(page, "Once upon a time\n\none\ntwo");
  assert.deepEqual(await replyBubbles(page).locator("li").allTextContents(), ["one", "two"]);

  final(sessionId, "story-1", "Once **upon** a time\n- one\n- two\n\nThe end.");
  await replyShows(page, "Once upon a time\n\none\ntwo\n\nThe end.");
  assert.equal(await replyBubbles(page).first().getAttribute("data-seen"), "first");
  assert.deepEqual(await shown(page), [["Tell me a story", "own"], ["Once upon a time\n\none\ntwo\n\nThe end.", "reply"]]);

});

test("a reload mid-stream shows the text so far, then the rest, then the final text once, in order", { skip }, async (t) => {
  const { page, sessionId } = await conversation(t, "Count for me");
  delta(sessionId, "count", "One, two");
  await replyShows(page, "One, two");

  await reopen(page);
  await replyShows(page, "One, two");
  delta(sessionId, "count", ", three");
  await replyShows(page, "One, two, three");
  final(sessionId, "count", "One, two, three. Done.");
  await replyShows(page, "One, two, three. Done.");
  assert.deepEqual(await shown(page), [["Count for me", "own"], ["One, two, three. Done.", "reply"]]);

  await reopen(page);
  await replyShows(page, "One, two, three. Done.");
  assert.deepEqual(await shown(page), [["Count for me", "own"], ["One, two, three. Done.", "reply"]]);
});

test("the view follows a growing reply, unless the visitor scrolled up to read", { skip }, async (t) => {
  const { page, sessionId } = await conversation(t, "Fill the window", { viewport: { width: 400, height: 500 } });
  for (let i = 1; i <= 12; i++) reply(sessionId, `Earlier reply ${i}\nwith a second line`);
  await replyShows(page, "Earlier reply 12\nwith a second line");
  const history = page.locator(".chat-history");
  const atBottom = () => history.evaluate((el) => el.scrollTop);
  const grows = async (line) => {
    delta(sessionId, "long", `${line}\n\n`);
    await until(async () => (await replyBubbles(page).first().innerText()).endsWith(line), `the reply reaching ${line}`);
  };

  await grows("Line 1");
  for (let i = 2; i <= 6; i++) {
    await grows(`Line ${i}`);
    assert.equal(await atBottom(), 0, `following at line ${i}`);
  }
  const newest = await replyBubbles(page).first().evaluate((el) => {
    const box = el.getBoundingClientRect();
    const view = el.parentElement.getBoundingClientRect();
    return box.bottom <= view.bottom + 1;
  });
  assert.ok(newest, "the newest line is in view");

  // Scrolled up: what the visitor reads stays put while the reply grows and ends.
  await history.evaluate((el) => { el.scrollTop = -300; });
  const read = page.locator(".message.reply", { hasText: "Earlier reply 10" });
  const topOf = () => read.evaluate((el) => Math.round(el.getBoundingClientRect().top));
  const top = await topOf();
  for (let i = 7; i <= 9; i++) {
    await grows(`Line ${i}`);
    assert.ok(Math.abs((await topOf()) - top) <= 1, `line ${i}: ${await topOf()} vs ${top}`);
  }
  final(sessionId, "long", "Lines 1 to 9.");
  await replyShows(page, "Lines 1 to 9.");
  assert.ok(Math.abs((await topOf()) - top) <= 1, `final: ${await topOf()} vs ${top}`);
});

test("quick replies: a labelled group of buttons under the latest reply, chosen by mouse or keyboard, and after a reload only while unanswered", { skip }, async (t) => {
  const { page, sessionId } = await conversation(t, "Can I return shoes?", { viewport: { width: 500, height: 700 }, reducedMotion: "reduce" });
  const group = page.getByRole("group", { name: "Quick replies" });
  const yesNo = [{ label: "Yes", value: "Yes, please" }, { label: "No", value: "No, thanks" }];

  reply(sessionId, "Within 30 days. Start a return?", { actions: yesNo });
  await group.waitFor();
  assert.deepEqual(await group.getByRole("button").allTextContents(), ["Yes", "No"]);
  assert.deepEqual(await axeViolations(page), [], "light");
  await page.emulateMedia({ colorScheme: "dark" });
  assert.deepEqual(await axeViolations(page), [], "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await widget.screenshot(t, page, "widget-quick-replies.png");

  // By mouse: the value goes as the visitor's message and the buttons go.
  await group.getByRole("button", { name: "Yes" }).click();
  const [{ msg }] = await backend.receive(1);
  assert.deepEqual([msg.content, msg.session_id], ["Yes, please", sessionId]);
  await group.waitFor({ state: "detached" });
  assert.deepEqual((await shown(page)).slice(-2), [["Within 30 days. Start a return?", "reply"], ["Yes, please", "own"]]);

  // A streamed reply's final frame offers them too; by keyboard this time.
  const sizes = [{ label: "Size 40", value: "40" }, { label: "Size 41", value: "41" }, { label: "Size 42", value: "42" }];
  delta(sessionId, "sizes", "Which size?");
  await replyShows(page, "Which size?");
  assert.equal(await group.count(), 0, "no buttons before the final");
  final(sessionId, "sizes", "Which size?", { actions: sizes });
  await group.waitFor();
  await page.locator("textarea").focus();
  let steps = 0;
  while (!(await page.evaluate(() => document.activeElement?.textContent === "Size 42"))) {
    assert.ok(++steps < 10, "Shift+Tab reaches the buttons");
    await page.keyboard.press("Shift+Tab");
  }
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.activeElement.textContent), "Size 41");
  await page.keyboard.press("Enter");
  assert.equal((await backend.receive(1))[0].msg.content, "41");
  await group.waitFor({ state: "detached" });
  assert.equal(await page.evaluate(() => document.activeElement.tagName), "TEXTAREA", "focus goes back to the message box");

  // Answered: a reload shows no buttons.
  await reopen(page);
  await page.locator(".message:not(.reply)", { hasText: "41" }).waitFor();
  assert.equal(await group.count(), 0);

  // Two offers in a row: only the latest one's buttons, before and after a reload.
  reply(sessionId, "Gift wrap?", { actions: [{ label: "Wrap it", value: "wrap" }] });
  reply(sessionId, "Express delivery?", { actions: [{ label: "Express", value: "express" }, { label: "Standard", value: "standard" }] });
  await replyShows(page, "Express delivery?");
  await reopen(page);
  await replyShows(page, "Express delivery?");
  await group.waitFor();
  assert.deepEqual(await page.locator(".quick-reply").allTextContents(), ["Express", "Standard"]);
  // Typed instead of chosen: the buttons go too.
  await visitorSays(page, "Standard is fine");
  await group.waitFor({ state: "detached" });
});

test("nobody there: the visitor reads the site's away text under the message, not typing dots", { skip }, async (t) => {
  const quiet = await Relay.start({ env: { QUORVEL_AWAY_TEXT: "We are away until Monday; your message is kept." } });
  t.after(() => quiet.stop());
  const { page } = await widget.openPage(browser, t);
  await page.goto(`${quiet.httpBase}/`);
  await page.click("header");
  await connected(page);
  await page.locator("textarea").fill("Is anyone there?");
  await page.locator("textarea").press("Enter");
  const note = page.locator(".chat-history .message.note");
  await note.waitFor();
  assert.equal(await note.textContent(), "We are away until Monday; your message is kept.");
  await until(async () => (await page.locator(".chat-history .typing").count()) === 0, "the typing dots gone");
  // Said once, however many messages wait.
  await page.locator("textarea").fill("Hello?");
  await page.locator("textarea").press("Enter");
  await until(async () => (await shown(page)).some(([text]) => text === "Hello?"), "the second message shown");
  await page.waitForTimeout(300);
  assert.equal(await note.count(), 1);
});
