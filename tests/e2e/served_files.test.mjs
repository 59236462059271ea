// The static files of the served set: what the relay rewrites and serves
// byte for byte, how browsers may cache each kind, and what the reference
// pages may and may not load.

import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { createHash } from "node:crypto";
import { mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

import { Relay, relayBinary } from "../support/relay_harness.mjs";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../server/dist");
const read = (name) => readFileSync(path.join(dist, name), "utf8");
const digest = (bytes) => createHash("sha256").update(bytes).digest("hex").slice(0, 16);
const kForGood = "public, max-age=31536000, immutable";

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

async function get(url, headers = {}) {
  const res = await fetch(url, { headers });
  return { status: res.status, headers: res.headers, body: Buffer.from(await res.arrayBuffer()) };
}

// The stylesheet and script the served widget page names.
async function pageAssets(relay) {
  const page = (await get(`${relay.httpBase}/`)).body.toString();
  const style = /<link href="([^"]+)" rel="stylesheet">/.exec(page)[1];
  const script = /<script src="([^"]+)" type="module"><\/script>/.exec(page)[1];
  return { page, style, script };
}

async function startRelay(t, args = []) {
  const relay = await Relay.start({ args });
  t.after(() => relay.stop());
  return relay;
}

test("each kind of file: its caching, its entity tag, and a 304 while the tag matches", async (t) => {
  const relay = await startRelay(t);
  const { page, style, script } = await pageAssets(relay);
  assert.match(style, /^\/css\/style\.[0-9a-f]{16}\.css$/);
  assert.match(script, /^\/js\/application\.[0-9a-f]{16}\.js$/);
  assert.equal(page, read("index.html")
    .replace('<link href="/css/style.css"', `<link href="${style}"`)
    .replace('<script src="/js/application.js"', `<script src="${script}"`));

  // [address, the file of server/dist it serves, Cache-Control]
  const files = [
    [style, "css/style.css", kForGood],
    [script, "js/application.js", kForGood],
    ["/css/style.css", "css/style.css", "no-cache"],
    ["/js/application.js", "js/application.js", "no-cache"],
    ["/js/application.js.map", "js/application.js.map", "no-cache"],
    ["/js/quorvel_widget.js", "js/quorvel_widget.js", "no-cache"],
    ["/js/quorvel.js", "js/quorvel.js", "no-cache"],
    ["/img/chat.svg", "img/chat.svg", "no-cache"],
    ["/docs.html", "docs.html", "no-cache"],
    ["/embed_example.html", "embed_example.html", "no-cache"],
    ["/sdk_example.html", "sdk_example.html", "no-cache"],
  ];
  for (const [address, file, cacheControl] of files) {
    const bytes = readFileSync(path.join(dist, file));
    const tag = `W/"${digest(bytes)}"`;
    const res = await get(relay.httpBase + address);
    assert.deepEqual([res.status, res.headers.get("cache-control"), res.headers.get("etag")], [200, cacheControl, tag], address);
    assert.ok(res.body.equals(bytes), address);
    if (cacheControl === kForGood) assert.ok(address.includes(`.${digest(bytes)}.`), `${address} names its bytes`);
    const again = await get(relay.httpBase + address, { "If-None-Match": tag });
    assert.deepEqual([again.status, again.headers.get("cache-control"), again.headers.get("etag"), again.body.length],
      [304, cacheControl, tag, 0], `${address} revalidated`);
  }

  for (const headers of [{}, { "If-None-Match": `W/"${digest(Buffer.from(page))}"` }, { "If-None-Match": "*" }]) {
    const res = await get(`${relay.httpBase}/`, headers);
    assert.deepEqual([res.status, res.headers.get("cache-control"), res.headers.get("etag")], [200, "no-store", null]);
  }
});

test("the page's script finds its source map beside it", async (t) => {
  const relay = await startRelay(t);
  const scriptUrl = new URL((await pageAssets(relay)).script, relay.httpBase);
  const bundle = (await get(scriptUrl)).body.toString();
  const reference = /\/\/# sourceMappingURL=(\S+)\n$/.exec(bundle)[1];
  const map = await get(new URL(reference, scriptUrl));
  assert.equal(map.status, 200);
  assert.deepEqual(JSON.parse(map.body).sources, ["web/js/quorvel.js", "web/js/chat.js", "web/js/application.js"]);
});

test("another custom stylesheet gives the stylesheet another address and tag, and leaves the script's", async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorvel-css-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const builtin = readFileSync(path.join(dist, "css/style.css"));
  const runs = [];
  for (const custom of [".chat { color: red; }\n", ".chat { color: blue; }\n"]) {
    const file = path.join(dir, `${runs.length}.css`);
    writeFileSync(file, custom);
    const relay = await startRelay(t, ["--custom-css", file]);
    const served = Buffer.concat([builtin, Buffer.from(custom)]);
    const tag = `W/"${digest(served)}"`;
    const { style, script } = await pageAssets(relay);
    assert.equal(style, `/css/style.${digest(served)}.css`);
    for (const address of [style, "/css/style.css"]) {
      const res = await get(relay.httpBase + address);
      assert.equal(res.headers.get("etag"), tag, address);
      assert.ok(res.body.equals(served), address);
    }
    runs.push({ relay, style, script, tag });
  }
  const [before, after] = runs;
  assert.notEqual(after.style, before.style);
  assert.equal(after.script, before.script);
  const revalidated = await get(`${after.relay.httpBase}/css/style.css`, { "If-None-Match": before.tag });
  assert.equal(revalidated.status, 200);
  assert.equal((await get(after.relay.httpBase + before.style)).status, 404);
});

test("the extracted assets hold the files that the widget page names under an external root", async (t) => {
  const dir = mkdtempSync(path.join(os.tmpdir(), "quorvel-cdn-"));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const extract = spawnSync(relayBinary, ["-a", "public"], { cwd: dir, encoding: "utf8" });
  assert.equal(extract.status, 0, extract.stdout);
  writeFileSync(path.join(dir, "custom.css"), ".chat { color: red; }\n");
  const cdn = "https://cdn.example.com/quorvel";
  const relay = await startRelay(t, ["--assets-url", cdn, "--custom-css", path.join(dir, "custom.css")]);
  const { style, script } = await pageAssets(relay);
  for (const [address, file] of [[style, "css/style.css"], [script, "js/application.js"]]) {
    assert.ok(address.startsWith(`${cdn}/`), address);
    const extracted = readFileSync(path.join(dir, "public/quorvel_assets", address.slice(cdn.length + 1)));
    assert.ok(extracted.equals(readFileSync(path.join(dist, file))), address);
  }
});
