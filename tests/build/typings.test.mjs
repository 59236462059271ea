// The SDK's TypeScript declarations (web/js/quorvel.d.ts) against the SDK
// itself and the TypeScript compiler, and the package that would publish both.

import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";

import Quorvel from "../../web/js/quorvel.js";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../web");
const declarations = readFileSync(path.join(webDir, "js/quorvel.d.ts"), "utf8");

// The body of "export interface Name {" or "export default class Name {",
// up to the closing brace at the start of a line.
function body(opening) {
  const start = declarations.indexOf(`${opening} {\n`);
  assert.ok(start >= 0, `no "${opening}" in the declarations`);
  const end = declarations.indexOf("\n}\n", start);
  return declarations.slice(start + opening.length + 3, end);
}

// Members at the first level of a body: name -> { optional, method, params, type }.
function members(text) {
  const out = new Map();
  for (const line of text.split("\n")) {
    const m = /^ {2}(?:readonly )?(\w+)(\?)?(?:\(([^)]*)\))?: (.+);$/.exec(line);
    if (!m || m[1] === "constructor") continue;
    const params = m[3] === undefined ? null : m[3].split(",").map((p) => p.trim()).filter(Boolean);
    out.set(m[1], { optional: Boolean(m[2]), method: params !== null, params, type: m[4] });
  }
  return out;
}

test("the class declares exactly the SDK's public members, with their arities", () => {
  const declared = members(body("export default class Quorvel"));
  assert.deepEqual([...declared.keys()].sort(),
    ["clearSessionCookie", "close", "connect", "deleteConversation", "hasSessionCookie", "onAway", "onClose", "onError", "onMessage", "onOpen", "onStateChange",
      "onStream", "onTyping", "send", "sendTyping", "state", "typing", "url"]);
  const sdk = new Quorvel("/ws");
  for (const [name, member] of declared) {
    if (member.method) {
      assert.equal(typeof Quorvel.prototype[name], "function", name);
      // Parameters with defaults are optional in both.
      const required = member.params.filter((p) => !/^\w+\?:/.test(p)).length;
      assert.equal(Quorvel.prototype[name].length, required, `${name}: required parameters`);
    } else {
      assert.ok(Object.hasOwn(sdk, name), `${name} is an instance property`);
      const kind = { url: "string", state: "string", typing: "boolean" }[name] ?? "function";
      assert.equal(typeof sdk[name], kind, name);
    }
  }
});

test("the options interface names what the constructor reads", () => {
  const read = new Set();
  new Quorvel("/ws", new Proxy({}, { get: (_, key) => { read.add(key); return undefined; } }));
  const declared = members(body("export interface QuorvelOptions"));
  assert.deepEqual([...declared.keys()].sort(), [...read].sort());
  for (const [name, member] of declared) assert.ok(member.optional, `${name} is optional`);
});

// The JavaScript type a declared member type stands for.
const runtimeType = (type) => (type.endsWith("[]") ? "array" : type);
const typeOf = (value) => (Array.isArray(value) ? "array" : typeof value);

test("the message, action and stream interfaces match what onMessage and onStream receive", async () => {
  const received = [];
  const updates = [];
  const sdk = new Quorvel("/ws", { onMessage: (m) => received.push(m), onStream: (u) => updates.push(u) });
  // A frame that is not encrypted needs no key material, only a ready key.
  sdk.shared_key = {};
  sdk.shared_key_raw = new Uint8Array(32);
  await sdk.handleFrame(JSON.stringify({
    content: "hi", metadata: "m", seq_num: 3, is_response: true, created_at: 1718000000123,
  }));
  await sdk.handleFrame(JSON.stringify({
    content: "all", seq_num: 4, is_response: true, created_at: 1718000000124, stream: "00ff00ff00ff00ff",
  }));
  sdk.streams.set("0123456789abcdef", { text: "so far", stale: true });
  sdk.dropStreams(() => true);
  const message = members(body("export interface QuorvelMessage"));
  const required = [...message].filter(([, m]) => !m.optional).map(([name]) => name);
  assert.deepEqual(required.sort(), Object.keys(received[0]).sort());
  assert.deepEqual([...message.keys()].sort(), Object.keys(received[1]).sort());
  for (const [name, member] of message) assert.equal(typeOf(received[1][name]), runtimeType(member.type), name);

  const update = members(body("export interface QuorvelStreamUpdate"));
  assert.deepEqual([...update.keys()].sort(), Object.keys(updates[0]).sort());
  for (const [name, member] of update) assert.equal(typeOf(updates[0][name]), runtimeType(member.type), name);
  assert.deepEqual([...members(body("export interface QuorvelAction")).keys()].sort(), ["label", "value"]);
});

test("the TypeScript compiler accepts a site's use of the SDK and refuses its misuses", () => {
  const repoRoot = path.resolve(webDir, "..");
  const tsc = path.join(repoRoot, "node_modules/typescript/bin/tsc");
  const args = [tsc, "--noEmit", "--strict", "--target", "es2020", "--lib", "es2020,dom",
    "--module", "nodenext", "--moduleResolution", "nodenext", "tests/build/typings_usage.ts"];
  // Any report (a refused use, or a misuse let through) fails with the compiler's own lines.
  try {
    execFileSync(process.execPath, args, { cwd: repoRoot, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"] });
  } catch (err) {
    assert.fail(`tsc: ${err.stdout}${err.stderr}`);
  }
});

test("the package would publish the SDK module and its declarations only", () => {
  const manifest = JSON.parse(readFileSync(path.join(webDir, "package.json"), "utf8"));
  assert.equal(manifest.type, "module");
  assert.deepEqual(manifest.exports["."], { types: manifest.types, default: manifest.main });
  const [packed] = JSON.parse(execFileSync("npm", ["pack", "--dry-run", "--json", "--ignore-scripts"],
    { cwd: webDir, encoding: "utf8", stdio: ["ignore", "pipe", "ignore"] }));
  assert.deepEqual(packed.files.map((f) => f.path).sort(), ["js/quorvel.d.ts", "js/quorvel.js", "package.json"]);
  assert.equal(`./${packed.files.find((f) => f.path.endsWith(".js")).path}`, manifest.main);
});
