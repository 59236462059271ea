// axe-core run inside a page or a frame: the WCAG 2.x level A and AA
// violations, each as "rule: target, target".
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const kLevels = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22a", "wcag22aa"];

// `target` is a Playwright Page or Frame; its frames are left to their own run.
export async function axeViolations(target) {
  if (!(await target.evaluate(() => Boolean(window.axe)))) await target.addScriptTag({ content: axeSource });
  const violations = await target.evaluate((levels) => window.axe.run(document, {
    runOnly: { type: "tag", values: levels },
    iframes: false,
    resultTypes: ["violations"],
  }).then((result) => result.violations.map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(" ")).join(", ")}`)), kLevels);
  return violations;
}
