// Time from the start of a widget page load to its session being open, in
// Debian's Chromium against a relay it starts itself. A first visit (fresh
// browser context, new session; the window opened at once, since without a
// conversation the widget connects only when opened) and a return visit
// (reload with the cookie, resumed session) are timed alternately. Prints
// figures; asserts nothing.
//   node bench/widget_connect_time.mjs [loads=10] [relay binary]
import { launchChromium } from '../tests/support/chromium.mjs';
import { Relay } from '../tests/support/relay_clients.mjs';

const loads = Number(process.argv[2] || 10);
if (process.argv[3]) process.env.QUORVEL_BIN = process.argv[3];

const relay = await Relay.start({ logLevel: 'warn' });
const browser = await launchChromium();

// Milliseconds since the navigation started, when the status line said open.
const connectedAt = (page) => page.waitForFunction(() => window.__connectedAt, null, { polling: 10 }).then((h) => h.jsonValue());

const first = [];
const again = [];
try {
  for (let i = 0; i < loads; i++) {
    const context = await browser.newContext({ viewport: { width: 500, height: 700 } });
    await context.addInitScript(() => {
      new MutationObserver((_, observer) => {
        if (document.querySelector('.chat-status')?.dataset.state === 'open') {
          window.__connectedAt = performance.now();
          observer.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    });
    const page = await context.newPage();
    await page.goto(`${relay.httpBase}/?min_mode=icon`);
    await page.locator('.chat-launcher').click();
    first.push(await connectedAt(page));
    await page.reload();
    again.push(await connectedAt(page));
    await context.close();
  }
} finally {
  await browser.close();
  await relay.stop();
}

function summary(name, times) {
  const sorted = [...times].sort((a, b) => a - b);
  const mid = sorted.length / 2;
  const median = sorted.length % 2 ? sorted[Math.floor(mid)] : (sorted[mid - 1] + sorted[mid]) / 2;
  console.log(`${name}: median ${median.toFixed(1)} ms, min ${sorted[0].toFixed(1)} ms, max ${sorted.at(-1).toFixed(1)} ms (${times.length} loads)`);
}
summary('page load to an open session, new session', first);
summary('page load to an open session, resumed session', again);
