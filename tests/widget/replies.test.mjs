// Replies as the widget shows them, sent by a backend through a real relay to
// the widget page in Chromium: the markdown subset and links, built as DOM,
// and hostile text that must stay inert. Skipped where Chromium is missing.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";

import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Backend, Relay } from "../support/relay_clients.mjs";
import * as widget from "../support/widget_page.mjs";
import { connected } from "../support/widget_page.mjs";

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

const kLink = (href, text = href) => `<a href="${href}" rel="noopener noreferrer" target="_blank">${text}</a>`;

// [reply text, the bubble's HTML]
const kRendered = [
  ["Plain & <simple>", "<p>Plain &amp; &lt;simple&gt;</p>"],
  ["**bold**, *italic*, __bold__, _italic_, snake_case_name and 2 * 3 * 4",
    "<p><strong>bold</strong>, <em>italic</em>, <strong>bold</strong>, <em>italic</em>, snake_case_name and 2 * 3 * 4</p>"],
  ["Run `npm ci` or ``a `tick` here``", "<p>Run <code>npm ci</code> or <code>a `tick` here</code></p>"],
  ["Line one\nline two\n\nNext paragraph", "<p>Line one<br>line two</p><p>Next paragraph</p>"],
  ["Steps:\n- open *it*\n- close it\n\n3. third\n4) fourth",
    '<p>Steps:</p><ul><li>open <em>it</em></li><li>close it</li></ul><ol start="3"><li>third</li><li>fourth</li></ol>'],
  ["```sh\nnpm ci && echo '<done>'\n  indented **not bold**\n```\nAfter",
    '<pre tabindex="0"><code>npm ci &amp;&amp; echo \'&lt;done&gt;\'\n  indented **not bold**</code></pre><p>After</p>'],
  ["See https://example.com/docs?a=1&b=2. Or (https://en.wikipedia.org/wiki/Foo_(bar)), http://x.example/.",
    `<p>See ${kLink("https://example.com/docs?a=1&amp;b=2")}. Or (${kLink("https://en.wikipedia.org/wiki/Foo_(bar)")}), ${kLink("http://x.example/")}.</p>`],
  ["**https://example.com/a** and `https://example.com/b`",
    `<p><strong>${kLink("https://example.com/a")}</strong> and <code>https://example.com/b</code></p>`],
];

// Each must show as text and run nothing.
const kHostile = [
  "<script>window.pwned = 1</script>",
  '<img src="x" onerror="window.pwned = 2">',
  "[click me](javascript:window.pwned=3)",
  "javascript:window.pwned=4",
  '<a href="javascript:window.pwned=5">link</a>',
  'https://example.com/"onmouseover="window.pwned=6" x="',
  "**<svg onload=window.pwned=7>**",
  "```\n</code></pre><script>window.pwned = 8</script>\n```",
  "`<iframe src=\"javascript:window.pwned=9\"></iframe>`",
  "- <b onclick=\"window.pwned=10\">item</b>\n- <style>*{display:none}</style>",
  "data:text/html,<script>window.pwned=11</script> and vbscript:msgbox(1)",
  "*<object data=\"javascript:window.pwned=12\"></object>*",
];

// What the bubbles hold: tags, attributes and links, to be checked for
// anything that could run.
const inventory = (page) => page.locator(".message.reply:not(.typing)").evaluateAll((bubbles) => bubbles.map((b) => ({
  html: b.innerHTML,
  text: b.textContent,
  nodes: [...b.querySelectorAll("*")].map((el) => [el.tagName.toLowerCase(), ...[...el.attributes].map((a) => a.name)].join(" ")),
  links: [...b.querySelectorAll("a")].map((a) => a.protocol),
})));

test("replies: a little markdown and links become DOM; hostile text stays text; the visitor's own text stays plain", { skip }, async (t) => {
  const { page, seen } = await widget.openPage(browser, t);
  const dialogs = [];
  page.on("dialog", (d) => {
    dialogs.push(d.message());
    d.dismiss();
  });
  await page.goto(`${relay.httpBase}/`);
  await page.click("header");
  await connected(page);
  const [sessionId] = seen.sessions;

  const replies = [...kRendered.map(([text]) => text), ...kHostile];
  for (const text of replies) backend.reply(sessionId, text);
  await page.locator(".message.reply").nth(replies.length - 1).waitFor({ state: "attached" });
  // Replies that share a millisecond may show in either order: look them up by content.
  const live = await inventory(page);
  const shownHtml = live.map((b) => b.html);
  for (const [text, html] of kRendered) assert.ok(shownHtml.includes(html), `${JSON.stringify(text)}\n${shownHtml.join("\n")}`);

  const allowed = new Set(["p", "br", "strong", "em", "code", "pre tabindex", "ul", "ol", "ol start", "li",
    "a href rel target"]);
  for (const bubble of live) {
    for (const node of bubble.nodes) assert.ok(allowed.has(node), `<${node}> in ${bubble.html}`);
    for (const protocol of bubble.links) assert.match(protocol, /^https?:$/, bubble.html);
  }
  for (const text of ["<script>window.pwned = 1</script>", '<img src="x" onerror="window.pwned = 2">',
    "[click me](javascript:window.pwned=3)", "<svg onload=window.pwned=7>"]) {
    assert.ok(live.some((b) => b.text.includes(text)), `shown as the text it is: ${text}`);
  }

  // Replayed history is shown the same way.
  await page.reload();
  await page.click("header");
  await connected(page);
  await page.locator(".message.reply").nth(replies.length - 1).waitFor({ state: "attached" });
  assert.deepEqual((await inventory(page)).map((b) => b.html).sort(), [...shownHtml].sort());

  const own = "**not bold** https://example.com <b>x</b>\n- not a list";
  await page.locator("textarea").fill(own);
  await page.locator("textarea").press("Enter");
  const bubble = page.locator(".message:not(.reply)", { hasText: "not bold" });
  await bubble.waitFor();
  assert.deepEqual(await bubble.evaluate((el) => [el.textContent, el.childElementCount]), [own, 0]);

  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.deepEqual(dialogs, []);
  assert.deepEqual(seen.problems, []);
});
