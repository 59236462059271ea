// Helpers for the widget page in Chromium: pages that record what the widget
// tells its host, the connection's state as the page shows it, the history as
// the visitor sees it, and screenshots kept as test artefacts.
import { existsSync, mkdirSync, readFileSync, statSync } from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const artifactDir = process.env.QUORVEL_ARTIFACT_DIR ?? path.join(os.tmpdir(), "quorvel-artifacts");

const distDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../server/dist");
const kTypes = {
  ".html": "text/html; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
  ".map": "application/json",
};

// The relay answers with the files built into its binary, which may be an
// older build than this tree. The browser is given this tree's server/dist
// for every file the relay serves, so that the tests check these files; the
// relay's own serving of them has tests of its own. Everything else (the
// socket, unknown paths) still reaches the relay.
async function serveTreeFiles(context) {
  await context.route(/^http:\/\/127\.0\.0\.1:\d+\//, (route) => {
    const { pathname } = new URL(route.request().url());
    const name = pathname === "/" ? "index.html" : decodeURIComponent(pathname.slice(1));
    const file = path.join(distDir, name);
    if (!file.startsWith(distDir + path.sep) || !existsSync(file) || !statSync(file).isFile()) return route.fallback();
    return route.fulfill({
      status: 200,
      headers: { "content-type": kTypes[path.extname(name)] ?? "application/octet-stream", "cache-control": "no-store" },
      body: readFileSync(file),
    });
  });
}

// A page in a fresh browser context. Each document records the window
// messages posted to it (the widget page opened directly is its own parent);
// `seen` collects uncaught errors, the SDK's session lines, console errors
// and the sockets of the page and its frames.
export async function openPage(browser, t, contextOptions = { viewport: { width: 500, height: 700 } }) {
  const context = await browser.newContext(contextOptions);
  t.after(() => context.close());
  await serveTreeFiles(context);
  await context.addInitScript(() => {
    window.__posted = [];
    window.addEventListener("message", (event) => window.__posted.push(event.data));
  });
  const page = await context.newPage();
  const seen = { problems: [], sessions: [], consoleErrors: [], sockets: [] };
  page.on("pageerror", (err) => seen.problems.push(err.message));
  page.on("console", (message) => {
    const opened = /^Quorvel session (.+) opened\.$/.exec(message.text());
    if (opened) seen.sessions.push(opened[1]);
    if (message.type() === "error") seen.consoleErrors.push(message.text());
  });
  page.on("websocket", (socket) => seen.sockets.push(socket.url()));
  return { page, context, seen };
}

export const posted = (page) =>
  page.evaluate(() => window.__posted.filter((m) => String(m?.type).startsWith("quorvel-widget:")));

// The SDK's connection state as the status line carries it.
export const connectionIs = (frame, state, timeout) =>
  frame.locator(`.chat-status[data-state="${state}"]`).waitFor({ state: "attached", timeout });
export const connected = (frame, timeout) => connectionIs(frame, "open", timeout);
// The page's script has run: the status line carries a state.
export const ready = (frame) => frame.locator(".chat-status[data-state]").waitFor({ state: "attached" });

// The history as shown, top to bottom: [text as rendered, "own" | "reply"].
export const shown = (frame) => frame.locator(".chat-history .message:not(.typing):not(.note)").evaluateAll((els) =>
  els
    .map((el) => ({
      y: el.getBoundingClientRect().top,
      text: el.innerText,
      side: el.classList.contains("reply") ? "reply" : "own",
    }))
    .sort((a, b) => a.y - b.y)
    .map((m) => [m.text, m.side]));

export async function until(predicate, what, timeoutMs = 10000) {
  const deadline = Date.now() + timeoutMs;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

export async function sessionCookie(context) {
  return (await context.cookies()).find((c) => c.name === "quorvel_session");
}

// Saves a screenshot of the page under the artefact folder; returns its path.
export async function screenshot(t, page, name) {
  mkdirSync(artifactDir, { recursive: true });
  const file = path.join(artifactDir, name);
  await page.screenshot({ path: file });
  t.diagnostic(`screenshot: ${file}`);
  return file;
}
