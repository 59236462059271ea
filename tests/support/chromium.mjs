// Debian's Chromium, headless, driven by playwright-core: never a browser of
// the tool's own. Quiet on the network so that only the pages' own requests
// reach the relay. Pages that a test answers itself have no address, which
// Chromium takes for a public one; local network access checks would then
// refuse their sockets to the relay on 127.0.0.1.
import { existsSync } from "node:fs";

export const chromiumPath = process.env.QUORVEL_CHROMIUM ?? "/usr/bin/chromium";

// A reason to skip browser tests, or false.
export const noChromium = !existsSync(chromiumPath) && `no Chromium at ${chromiumPath}`;

const kArgs = [
  "--no-sandbox",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--no-first-run",
  "--disable-quic",
  "--disable-features=LocalNetworkAccessChecks",
];

export async function launchChromium() {
  const { chromium } = await import("playwright-core");
  return chromium.launch({ executablePath: chromiumPath, headless: true, args: kArgs });
}

// A browser context over a profile folder that outlives it, cache and
// cookies included: launched again on the same folder, it is the same
// browser coming back.
export async function launchChromiumProfile(profileDir, options = {}) {
  const { chromium } = await import("playwright-core");
  return chromium.launchPersistentContext(profileDir, { executablePath: chromiumPath, headless: true, args: kArgs, ...options });
}
