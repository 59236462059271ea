// The static files of the served set: what the relay rewrites and serves
// byte for byte, and what the reference pages may and may not load.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readdirSync, readFileSync, statSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../server/dist");
const read = (name) => readFileSync(path.join(dist, name), "utf8");

function walk(dir, prefix = "") {
  return readdirSync(dir, { withFileTypes: true }).flatMap((entry) => {
    const name = prefix + entry.name;
    return entry.isDirectory() ? [`${name}/`, ...walk(path.join(dir, entry.name), `${name}/`)] : [name];
  });
}

test("the served set holds exactly the pages, assets and placeholder", () => {
  assert.deepEqual(walk(dist).sort(), [
    ".gitkeep",
    "css/",
    "css/style.css",
    "docs.html",
    "embed_example.html",
    "img/",
    "img/chat.svg",
    "index.html",
    "js/",
    "js/application.js",
    "js/application.js.map",
    "js/quorvel.js",
    "js/quorvel_widget.js",
    "sdk_example.html",
  ]);
  assert.equal(statSync(path.join(dist, ".gitkeep")).size, 0);
});

test("the widget page carries the two rewritable tags byte for byte, after its title", () => {
  const page = read("index.html");
  const title = page.indexOf("<title>Quorvel</title>");
  const link = page.indexOf('<link href="/css/style.css" rel="stylesheet">');
  const script = page.indexOf('<script src="/js/application.js" type="module"></script>');
  assert.ok(title >= 0 && title < link && link < script && script < page.indexOf("</head>"));
  assert.equal(page.split('<link href="/css/style.css" rel="stylesheet">').length, 2);
  assert.equal(page.split('<script src="/js/application.js" type="module"></script>').length, 2);
  for (const part of ['class="chat"', "<h2>Chat with our assistant</h2>", 'class="minimize"', 'class="close"',
    'class="chat-history"', 'placeholder="Type your message here"', 'class="send-message"', 'id="delete_chat"',
    'id="return_to_chat"', 'class="chat-icon" aria-hidden="true"']) {
    assert.ok(page.includes(part), part);
  }
});

test("the stylesheet ends with a line feed and inlines the icon; the icon is 64 x 64", () => {
  const css = read("css/style.css");
  assert.ok(css.endsWith("}\n"));
  assert.match(css, /url\("data:image\/svg\+xml,%3Csvg [^"]+%3C\/svg%3E"\)/);
  for (const glyph of ["\\2501", "\\2715", "\\21F1"]) assert.ok(css.includes(`content: "${glyph}"`), glyph);
  for (const name of ["@keyframes chat-typing-bounce", "@keyframes chat-dialog-show"]) assert.ok(css.includes(name), name);
  const svg = read("img/chat.svg");
  assert.match(svg, /^<svg [^>]*width="64" height="64" viewBox="0 0 64 64"/);
});

test("the documentation page loads nothing and names only placeholder hosts", () => {
  const page = read("docs.html");
  assert.doesNotMatch(page, /<script|<link|<img|<iframe|<object|<embed|@import|url\(/i);
  assert.ok(page.includes("<title>Quorvel – End-to-End Encrypted Messaging for Websites</title>"));
  const hosts = new Set([...page.matchAll(/\b(?:https?|wss?):\/\/([^/\s"'<:$,]+)/g)].map((m) => m[1]));
  for (const host of hosts) assert.match(host, /(^|\.)example\.com$|^127\.0\.0\.1$|^localhost$/, host);
  const sections = [...page.matchAll(/<h2 id="[^"]+">(.*?)<\/h2>/g)].map((m) => m[1]);
  assert.deepEqual(sections, ["Problem", "Download", "Local test / demo", "Setting up in production", "Note",
    "Using the JavaScript SDK", "Adding the chat widget", "Working with the internal websocket",
    "Styling the chat widget", "Serving Assets From a CDN"]);
});

test("the example pages use the relay's own paths", () => {
  const embed = read("embed_example.html");
  const start = embed.indexOf("<!-- QUORVEL WIDGET");
  const end = embed.indexOf("<!-- /QUORVEL WIDGET -->");
  assert.ok(start >= 0 && end > start && end < embed.indexOf("</head>"));
  const snippet = embed.slice(start, end);
  assert.ok(snippet.includes('<script src="/js/quorvel_widget.js"></script>'));
  assert.ok(snippet.includes('minimized_mode: "icon"'));
  const sdk = read("sdk_example.html");
  assert.ok(sdk.includes('<script src="/js/quorvel.js" type="module"></script>'));
  for (const page of [embed, sdk]) assert.doesNotMatch(page, /https?:\/\//);
});
