// The widget loader run as the classic script it is, in a fresh context with
// a small stand-in for the host page: iframe address, sizes and messages.

import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import path from "node:path";
import vm from "node:vm";
import { fileURLToPath } from "node:url";

const loaderPath = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../server/dist/js/quorvel_widget.js");
const loaderSource = readFileSync(loaderPath, "utf8");

// A host page: a document with or without a body, a window that dispatches
// message events, and iframes that each own a content window. `phone` gives
// it a viewport width query that matches and a visual viewport the test
// resizes, as the on-screen keyboard does. `script` is the address the
// loader was loaded from; none for an inline copy.
function hostPage({ withBody = true, phone = null, script = null } = {}) {
  const listeners = { window: {}, document: {}, query: {}, viewport: {} };
  const on = (target) => (type, fn) => (listeners[target][type] ??= []).push(fn);
  const iframes = [];
  const body = { children: [], style: { overflow: "auto" }, appendChild(el) { this.children.push(el); } };
  const document = {
    body: withBody ? body : null,
    documentElement: { style: { overflow: "" } },
    createElement(tag) {
      assert.equal(tag, "iframe");
      const el = { tag, style: {}, attributes: {}, contentWindow: { name: `frame${iframes.length}` }, setAttribute(k, v) { this.attributes[k] = String(v); } };
      iframes.push(el);
      return el;
    },
    addEventListener: on("document"),
    currentScript: script === null ? null : { src: script },
  };
  const window = { addEventListener: on("window") };
  if (phone) {
    const query = { matches: true, addEventListener: on("query") };
    window.matchMedia = (text) => {
      assert.equal(text, "(max-width: 599.98px)");
      return query;
    };
    window.innerHeight = phone.height;
    window.visualViewport = { height: phone.height, offsetTop: 0, addEventListener: on("viewport") };
  }
  const context = vm.createContext({ window, document, TextEncoder, URL, console });
  window.document = document;
  vm.runInContext(loaderSource, context, { filename: "quorvel_widget.js" });
  return {
    context,
    iframes,
    body,
    call: (options) => context.quorvelWidget(options),
    fire: (target, type, event) => {
      const fns = listeners[target][type] ?? [];
      for (const fn of [...fns]) fn(event);
      return fns.length;
    },
    post: (source, data) => {
      for (const fn of listeners.window.message ?? []) fn({ source, data });
    },
    loadBody: () => {
      document.body = body;
    },
    document,
    window,
  };
}

const size = (iframe) => [iframe.style.width, iframe.style.height];

test("with no options: one iframe at the bottom right, 500 x 56, showing / with the default query", () => {
  const page = hostPage();
  assert.equal(typeof page.context.quorvelWidget, "function");
  assert.equal(page.call(), undefined);
  assert.equal(page.iframes.length, 1);
  const [iframe] = page.iframes;
  assert.deepEqual(page.body.children, [iframe]);
  assert.equal(iframe.src, "/?ws=%2Fws&meta=&title=Chat+with+our+support&min_mode=bar");
  assert.deepEqual(iframe.attributes, { title: "Chat with our support", allow: "clipboard-write; clipboard-read" });
  assert.deepEqual(iframe.style, {
    position: "fixed",
    bottom: "20px",
    right: "20px",
    border: "none",
    zIndex: "2147483647",
    boxShadow: "0 4px 12px rgba(0,0,0,0.4)",
    borderRadius: "14px",
    overflow: "hidden",
    background: "transparent",
    transition: "height 0.25s ease, width 0.25s ease",
    maxWidth: "calc(100% - 40px)",
    width: "500px",
    height: "56px",
  });
});

test("the query is form-encoded, in order, with the greeting and the icon last and only when given", () => {
  const page = hostPage();
  page.call({
    ws_url: "wss://relay.example.com/ws?a=1&b=2",
    metadata: "username:user 1 é~!'()",
    title: "Chat *with* us_now-.",
    widget_origin: "https://relay.example.com",
    widget_path: "/widget/",
    minimized_mode: "icon",
    icon_url: "https://cdn.example.com/i.svg#x",
  });
  page.call({ title: "", icon_url: "", greeting: "" });
  page.call({ ws_url: "/ws", metadata: "🙂+%", title: "A\nB", minimized_mode: "bar", greeting: "Hi & welcome!" });
  page.call({ greeting: "Hello", icon_url: "/i.svg" });
  assert.deepEqual(page.iframes.map((f) => f.src), [
    "https://relay.example.com/widget/?ws=wss%3A%2F%2Frelay.example.com%2Fws%3Fa%3D1%26b%3D2" +
      "&meta=username%3Auser+1+%C3%A9%7E%21%27%28%29&title=Chat+*with*+us_now-.&min_mode=icon" +
      "&icon=https%3A%2F%2Fcdn.example.com%2Fi.svg%23x",
    "/?ws=%2Fws&meta=&title=&min_mode=bar",
    "/?ws=%2Fws&meta=%F0%9F%99%82%2B%25&title=A%0AB&min_mode=bar&greeting=Hi+%26+welcome%21",
    "/?ws=%2Fws&meta=&title=Chat+with+our+support&min_mode=bar&greeting=Hello&icon=%2Fi.svg",
  ]);
  assert.equal(page.iframes[1].attributes.title, "Chat widget");
});

test("the widget page comes from the loader's own origin unless widget_origin names another", () => {
  const query = "?ws=%2Fws&meta=&title=Chat+with+our+support&min_mode=bar";
  const cases = [
    ["https://relay.example.com/js/quorvel_widget.js", {}, `https://relay.example.com/${query}`],
    ["http://localhost:8080/js/quorvel_widget.js?v=2", { widget_path: "/chat/" }, `http://localhost:8080/chat/${query}`],
    ["https://cdn.example.com/q/js/quorvel_widget.js", { widget_origin: "https://relay.example.com" }, `https://relay.example.com/${query}`],
    ["https://relay.example.com/js/quorvel_widget.js", { widget_origin: "" }, `/${query}`],
    ["https://relay.example.com/js/quorvel_widget.js", { widget_origin: null }, `https://relay.example.com/${query}`],
    [null, {}, `/${query}`],
    ["data:text/javascript,0", {}, `/${query}`],
  ];
  for (const [script, options, want] of cases) {
    const page = hostPage({ script });
    page.call(options);
    assert.equal(page.iframes[0].src, want, `${script} ${JSON.stringify(options)}`);
  }
});

test("bar mode: the header size fits the closed bar, toggles open to 500 x 700 and back", () => {
  const page = hostPage();
  page.call();
  const [iframe] = page.iframes;
  const frame = iframe.contentWindow;
  page.post(frame, { type: "quorvel-widget:header-size", height: 49.6 });
  assert.deepEqual(size(iframe), ["500px", "50px"]);
  page.post(frame, { type: "quorvel-widget:toggle", open: true });
  assert.deepEqual(size(iframe), ["500px", "700px"]);
  page.post(frame, { type: "quorvel-widget:toggle", open: false });
  assert.deepEqual(size(iframe), ["500px", "50px"]);

  for (const height of [0, -3, "abc", Infinity, NaN, null, undefined]) {
    page.post(frame, { type: "quorvel-widget:header-size", height });
  }
  page.post(frame, { type: "quorvel-widget:header-size", height: "61" });
  assert.deepEqual(size(iframe), ["500px", "61px"]);
  page.post(frame, { type: "quorvel-widget:toggle", open: true });
  page.post(frame, { type: "quorvel-widget:toggle", open: 0 });
  assert.deepEqual(size(iframe), ["500px", "61px"]);
});

test("icon mode: 64 x 64 closed, 500 x 700 open; header sizes change nothing visible", () => {
  const page = hostPage();
  page.call({ minimized_mode: "icon" });
  const [iframe] = page.iframes;
  const frame = iframe.contentWindow;
  assert.deepEqual(size(iframe), ["64px", "64px"]);
  page.post(frame, { type: "quorvel-widget:header-size", height: 49.6 });
  assert.deepEqual(size(iframe), ["64px", "64px"]);
  page.post(frame, { type: "quorvel-widget:toggle", open: true });
  assert.deepEqual(size(iframe), ["500px", "700px"]);
  page.post(frame, { type: "quorvel-widget:toggle", open: false });
  assert.deepEqual(size(iframe), ["64px", "64px"]);
});

test("messages from other windows, without data or of unknown type are ignored", () => {
  const page = hostPage();
  page.call();
  page.call();
  const [first, second] = page.iframes;
  page.post({ name: "stranger" }, { type: "quorvel-widget:toggle", open: true });
  page.post(second.contentWindow, { type: "quorvel-widget:toggle", open: true });
  page.post(first.contentWindow, null);
  page.post(first.contentWindow, { type: "quorvel-widget:resize", height: 300 });
  assert.deepEqual(size(first), ["500px", "56px"]);
  assert.deepEqual(size(second), ["500px", "700px"], "each iframe follows its own page");
});

test("called before the body exists, the iframe is made once the content has loaded", () => {
  const page = hostPage({ withBody: false });
  page.call({ title: "Early" });
  assert.equal(page.iframes.length, 0);
  page.loadBody();
  assert.equal(page.fire("document", "DOMContentLoaded", {}), 1);
  assert.equal(page.iframes.length, 1);
  assert.equal(page.iframes[0].attributes.title, "Early");
  assert.deepEqual(page.body.children, page.iframes);
});

test("phone: open is a sheet over the visible viewport inside the safe area; the page behind holds still", () => {
  for (const mode of ["bar", "icon"]) {
    const page = hostPage({ phone: { height: 844 } });
    page.call({ minimized_mode: mode });
    const [iframe] = page.iframes;
    const frame = iframe.contentWindow;
    const closed = { ...iframe.style };
    page.post(frame, { type: "quorvel-widget:header-size", height: 49.6 });
    if (mode === "bar") closed.height = "50px";
    page.post(frame, { type: "quorvel-widget:toggle", open: true });
    const sheet = (height) => ({
      top: "calc(0px + env(safe-area-inset-top, 0px))",
      left: "env(safe-area-inset-left, 0px)",
      right: "auto",
      bottom: "auto",
      width: "calc(100% - env(safe-area-inset-left, 0px) - env(safe-area-inset-right, 0px))",
      height,
      maxWidth: "none",
      borderRadius: "0",
      boxShadow: "none",
    });
    const geometry = () => Object.fromEntries(Object.keys(sheet("")).map((k) => [k, iframe.style[k]]));
    assert.deepEqual(geometry(), sheet("calc(844px - env(safe-area-inset-top, 0px) - env(safe-area-inset-bottom, 0px))"), mode);
    assert.deepEqual([page.document.documentElement.style.overflow, page.body.style.overflow], ["hidden", "hidden"]);

    // The keyboard comes up: the sheet ends at its top edge, where the home
    // indicator's inset no longer applies.
    Object.assign(page.window.visualViewport, { height: 500, offsetTop: 30 });
    page.fire("viewport", "resize", {});
    assert.deepEqual(geometry(), { ...sheet("calc(500px - env(safe-area-inset-top, 0px))"), top: "calc(30px + env(safe-area-inset-top, 0px))" });

    page.post(frame, { type: "quorvel-widget:toggle", open: false });
    assert.deepEqual({ ...iframe.style, top: undefined, left: undefined }, { ...closed, top: undefined, left: undefined }, mode);
    assert.deepEqual([iframe.style.top, iframe.style.left], ["", ""]);
    assert.deepEqual([page.document.documentElement.style.overflow, page.body.style.overflow], ["", "auto"]);
    page.fire("viewport", "resize", {});
    assert.deepEqual(iframe.style.borderRadius, "14px", "a closed widget ignores the viewport");
  }
});

test("phone turned wide while open: the sheet becomes the corner window, and back", () => {
  const page = hostPage({ phone: { height: 844 } });
  page.call();
  const [iframe] = page.iframes;
  page.post(iframe.contentWindow, { type: "quorvel-widget:toggle", open: true });
  const query = page.window.matchMedia("(max-width: 599.98px)");
  query.matches = false;
  page.fire("query", "change", {});
  assert.deepEqual([iframe.style.width, iframe.style.height, iframe.style.right, iframe.style.bottom], ["500px", "700px", "20px", "20px"]);
  assert.equal(page.body.style.overflow, "auto");
  query.matches = true;
  page.fire("query", "change", {});
  assert.equal(iframe.style.borderRadius, "0");
  assert.equal(page.body.style.overflow, "hidden");
});

test("the loader defines one global and nothing else", () => {
  const page = hostPage();
  const names = Object.keys(page.context).filter((k) => !["window", "document", "TextEncoder", "URL", "console"].includes(k));
  assert.deepEqual(names, ["quorvelWidget"]);
});
