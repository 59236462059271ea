// Stand-ins for the browser objects the SDK touches: the document's cookie
// string and visibility, the window's events and the WebSocket class.
import { setMaxListeners } from "node:events";

// The document: keeps cookies the way a browser's document.cookie does (the
// setter takes one cookie with attributes, the getter gives
// "name=value; name=value") and fires "visibilitychange".
export class CookieJar extends EventTarget {
  constructor() {
    super();
    this.values = new Map();
    this.writes = [];
    this.visibilityState = "visible";
  }

  setVisibility(state) {
    this.visibilityState = state;
    this.dispatchEvent(new Event("visibilitychange"));
  }

  get cookie() {
    return [...this.values].map(([name, value]) => `${name}=${value}`).join("; ");
  }

  set cookie(text) {
    this.writes.push(text);
    const [pair, ...attributes] = text.split("; ");
    const eq = pair.indexOf("=");
    const name = pair.slice(0, eq);
    const expires = attributes.find((a) => a.startsWith("expires="));
    if (expires && Date.parse(expires.slice("expires=".length)) <= Date.now()) {
      this.values.delete(name);
    } else {
      this.values.set(name, pair.slice(eq + 1));
    }
  }
}

// A WebSocket whose far end is the test: it records what the SDK sends and
// lets the test open it, deliver frames and close it.
export class FakeWebSocket {
  static CONNECTING = 0;
  static OPEN = 1;
  static CLOSING = 2;
  static CLOSED = 3;
  static instances = [];

  constructor(url) {
    this.url = url;
    this.readyState = FakeWebSocket.CONNECTING;
    this.sent = [];
    this.listeners = new Map();
    this.sentWaiters = [];
    FakeWebSocket.instances.push(this);
  }

  addEventListener(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, []);
    this.listeners.get(type).push(fn);
  }

  emit(type, event) {
    for (const fn of this.listeners.get(type) ?? []) fn(event);
  }

  send(text) {
    if (this.readyState !== FakeWebSocket.OPEN) throw new Error("fake socket: send while not open");
    this.sent.push(text);
    for (const waiter of this.sentWaiters.splice(0)) waiter();
  }

  close(code, reason) {
    this.closedWith = { code, reason };
    this.serverClose(code, reason);
  }

  // Test side.
  serverOpen() {
    this.readyState = FakeWebSocket.OPEN;
    this.emit("open", { type: "open" });
  }

  deliver(text) {
    this.emit("message", { type: "message", data: text });
  }

  serverClose(code = 1000, reason = "") {
    if (this.readyState === FakeWebSocket.CLOSED) return;
    this.readyState = FakeWebSocket.CLOSED;
    this.emit("close", { type: "close", code, reason });
  }

  // Resolves once the SDK has sent n frames in all.
  async sentCount(n) {
    while (this.sent.length < n) await new Promise((resolve) => this.sentWaiters.push(resolve));
    return this.sent;
  }
}

let windowEvents = new EventTarget();

// Fires an event at the window, such as "online".
export function fireWindowEvent(type) {
  windowEvents.dispatchEvent(new Event(type));
}

// Installs the doubles as the globals the SDK reads; returns the cookie jar.
// `webSocket` replaces the fake socket class, for a real relay.
export function installBrowserDoubles({ webSocket = FakeWebSocket } = {}) {
  const jar = new CookieJar();
  globalThis.document = jar;
  globalThis.WebSocket = webSocket;
  windowEvents = new EventTarget();
  // A browser sets no bound; tests may run many SDK instances on one window.
  setMaxListeners(0, jar, windowEvents);
  globalThis.addEventListener = windowEvents.addEventListener.bind(windowEvents);
  globalThis.removeEventListener = windowEvents.removeEventListener.bind(windowEvents);
  FakeWebSocket.instances.length = 0;
  return jar;
}
