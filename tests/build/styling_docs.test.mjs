// The documentation page's styling section names exactly the custom
// properties the widget's stylesheet defines, so a site can rely on it.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

const dist = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../server/dist");

test("every custom property of the stylesheet is documented, and only those", () => {
  const css = readFileSync(path.join(dist, "css/style.css"), "utf8");
  const page = readFileSync(path.join(dist, "docs.html"), "utf8");
  const styling = page.slice(page.indexOf('<h2 id="styling">'), page.indexOf('<h2 id="cdn">'));
  const defined = new Set([...css.matchAll(/^\s*(--chat-[a-z-]+):/gm)].map((m) => m[1]));
  // The table's first column: one or more property names per row.
  const documented = new Set();
  for (const cell of styling.matchAll(/<tr><td>(.*?)<\/td>/g)) {
    for (const m of cell[1].matchAll(/<code>(--chat-[a-z-]+)<\/code>/g)) documented.add(m[1]);
  }
  assert.ok(defined.size > 10);
  assert.deepEqual([...documented].sort(), [...defined].sort());
});
