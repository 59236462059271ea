// The committed browser files must be exactly what `npm run build` makes of
// web/js, so that nobody edits the bundle or the served SDK by hand.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { gzipSync } from "node:zlib";

import { buildWeb, repoRoot } from "../../tools/build-web.mjs";

test("the bundle, its source map and the served SDK match a fresh build of web/js", async () => {
  const built = await buildWeb();
  assert.deepEqual(Object.keys(built).sort(), [
    "server/dist/js/application.js",
    "server/dist/js/application.js.map",
    "server/dist/js/quorvel.js",
    "server/console/console.js",
  ].sort());
  for (const [name, text] of Object.entries(built)) {
    const committed = readFileSync(path.join(repoRoot, name), "utf8");
    assert.ok(committed === text, `${name} differs from a fresh build: run npm run build and commit the result`);
  }
});

test("the source map names the three sources from the repository root and carries them", async () => {
  const map = JSON.parse(readFileSync(path.join(repoRoot, "server/dist/js/application.js.map"), "utf8"));
  assert.deepEqual(Object.keys(map), ["version", "sources", "sourcesContent", "mappings", "names"]);
  assert.equal(map.version, 3);
  assert.deepEqual(map.sources, ["web/js/quorvel.js", "web/js/chat.js", "web/js/application.js"]);
  map.sources.forEach((source, i) => {
    assert.equal(map.sourcesContent[i], readFileSync(path.join(repoRoot, source), "utf8"), source);
  });
  const bundle = readFileSync(path.join(repoRoot, "server/dist/js/application.js"), "utf8");
  assert.ok(bundle.endsWith("//# sourceMappingURL=application.js.map\n"));
});

test("the widget page's script stays within 12 KiB gzip", (t) => {
  const bundle = readFileSync(path.join(repoRoot, "server/dist/js/application.js"));
  const size = gzipSync(bundle, { level: 9 }).length;
  t.diagnostic(`server/dist/js/application.js: ${bundle.length} bytes, ${size} bytes gzip`);
  assert.ok(size <= 12 * 1024, `${size} bytes gzip`);
});
