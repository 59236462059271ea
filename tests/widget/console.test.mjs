// The console's sign-in in a real browser: the form found by its labels,
// the browser's own Origin and cookie handling taken by the relay, no WCAG
// A or AA violation (light, dark, narrow), and sign-out.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import os from "node:os";
import path from "node:path";

import { axeViolations } from "../support/axe.mjs";
import { launchChromium, noChromium as skip } from "../support/chromium.mjs";
import { Relay } from "../support/relay_clients.mjs";

let browser;
let relay;
let folder;

before(async () => {
  if (skip) return;
  folder = mkdtempSync(path.join(os.tmpdir(), "quorvel-console-page-"));
  const hash = execFileSync("argon2", ["console-page-salt", "-id", "-t", "1", "-m", "10", "-p", "1", "-e"],
    { input: "open sesame", encoding: "utf8" }).trim();
  writeFileSync(path.join(folder, "operators"), `alice:${hash}\n`, { mode: 0o600 });
  relay = await Relay.start({ env: { QUORVEL_OPERATORS_FILE: path.join(folder, "operators") } });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await relay?.stop();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

test("an operator signs in and out through the form, and every page passes axe-core", { skip }, async (t) => {
  const base = `http://127.0.0.1:${relay.internalPort}`;
  const found = [];
  for (const [what, options] of [
    ["light", { colorScheme: "light", viewport: { width: 1200, height: 800 } }],
    ["dark", { colorScheme: "dark", viewport: { width: 1200, height: 800 } }],
    ["narrow", { colorScheme: "light", viewport: { width: 360, height: 700 } }],
  ]) {
    // The page's policy forbids every script; axe is let in past it.
    const context = await browser.newContext({ ...options, bypassCSP: true });
    t.after(() => context.close());
    const page = await context.newPage();
    await page.goto(`${base}/console`);
    for (const v of await axeViolations(page)) found.push(`${what} sign-in: ${v}`);

    await page.getByLabel("Name").fill("alice");
    await page.getByLabel("Password").fill("not it");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByRole("alert").filter({ hasText: "Wrong name or password." }).waitFor();
    for (const v of await axeViolations(page)) found.push(`${what} refused: ${v}`);

    await page.getByLabel("Password").fill("open sesame");
    await page.getByRole("button", { name: "Sign in" }).click();
    await page.getByText("Signed in as alice").waitFor();
    assert.equal(new URL(page.url()).pathname, "/console");
    for (const v of await axeViolations(page)) found.push(`${what} signed in: ${v}`);
    const width = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(width <= options.viewport.width, `${what}: no sideways scrolling (${width})`);

    await page.getByRole("button", { name: "Sign out" }).click();
    await page.getByRole("button", { name: "Sign in" }).waitFor();
    assert.equal((await context.cookies()).filter((c) => c.name === "quorvel_console").length, 0, what);
  }
  assert.deepEqual(found, []);
});
