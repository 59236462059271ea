// Builds the browser files served from server/dist/js out of web/js:
// the chat page bundle with its source map, and the SDK as it stands; and
// the operators' console script, served from server/console on the
// internal listener only.
//   node tools/build-web.mjs    (npm run build)
// The tests call buildWeb() and compare its output with the committed files.

import { readFile, writeFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import * as esbuild from "esbuild";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");

const kBundle = "server/dist/js/application.js";
const kSdkSource = "web/js/quorvel.js";
const kSdkServed = "server/dist/js/quorvel.js";
const kConsoleBundle = "server/console/console.js";

// Returns the built files as { "repo-relative path": text }.
export async function buildWeb() {
  const result = await esbuild.build({
    absWorkingDir: repoRoot,
    entryPoints: ["web/js/application.js"],
    outfile: kBundle,
    bundle: true,
    format: "esm",
    target: "es2020",
    minify: true,
    sourcemap: "linked",
    sourcesContent: true,
    legalComments: "none",
    charset: "utf8",
    write: false,
    logLevel: "silent",
  });

  const files = {};
  for (const out of result.outputFiles) {
    const name = path.relative(repoRoot, out.path).split(path.sep).join("/");
    files[name] = out.text;
  }
  const mapName = `${kBundle}.map`;
  if (!files[kBundle] || !files[mapName]) throw new Error("esbuild wrote no bundle or no source map");

  // Name the sources from the repository root, not from the bundle's folder.
  const map = JSON.parse(files[mapName]);
  map.sources = map.sources.map((source) => {
    const absolute = path.resolve(repoRoot, path.dirname(kBundle), source);
    return path.relative(repoRoot, absolute).split(path.sep).join("/");
  });
  files[mapName] = `${JSON.stringify({
    version: map.version,
    sources: map.sources,
    sourcesContent: map.sourcesContent,
    mappings: map.mappings,
    names: map.names,
  })}\n`;

  files[kSdkServed] = await readFile(path.join(repoRoot, kSdkSource), "utf8");

  const console = await esbuild.build({
    absWorkingDir: repoRoot,
    entryPoints: ["web/js/console.js"],
    outfile: kConsoleBundle,
    bundle: true,
    format: "esm",
    target: "es2020",
    minify: true,
    legalComments: "none",
    charset: "utf8",
    write: false,
    logLevel: "silent",
  });
  files[kConsoleBundle] = console.outputFiles[0].text;
  return files;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const files = await buildWeb();
  for (const [name, text] of Object.entries(files)) {
    await writeFile(path.join(repoRoot, name), text);
    console.log(`wrote ${name} (${Buffer.byteLength(text)} bytes)`);
  }
}
