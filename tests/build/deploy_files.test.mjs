// deploy/quorvel.service, deploy/nginx-quorvel.conf and deploy/logrotate-quorvel
// are the files the documentation page shows under "Setting up in
// production", byte for byte.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const read = (name) => readFileSync(path.join(root, name), "utf8");

const entities = { amp: "&", lt: "<", gt: ">", quot: '"', "#39": "'" };
const unescape = (html) => html.replace(/&(amp|lt|gt|quot|#39);/g, (_, name) => entities[name]);

// The preformatted blocks of the page's production section, as text.
function productionBlocks() {
  const page = read("server/dist/docs.html");
  const start = page.indexOf('<h2 id="production">');
  const end = page.indexOf("<h2 ", start + 1);
  assert.ok(start >= 0 && end > start, "the page has a production section");
  return [...page.slice(start, end).matchAll(/<pre[^>]*>([\s\S]*?)<\/pre>/g)].map((m) => unescape(m[1]));
}

for (const [file, opening] of [
  ["deploy/quorvel.service", "[Unit]\n"],
  ["deploy/nginx-quorvel.conf", "server {\n"],
  ["deploy/logrotate-quorvel", "# The relay's error log"],
]) {
  test(`${file} is the block the documentation page shows`, () => {
    const shown = productionBlocks().filter((block) => block.startsWith(opening));
    assert.equal(shown.length, 1, `one block starting with ${JSON.stringify(opening)}`);
    assert.equal(`${shown[0]}\n`, read(file));
  });
}
