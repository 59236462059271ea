// The console's live channel: one WebSocket to /console/ws at a time, kept
// up for as long as the page is open.
//
// The socket carries the session's CSRF token, read from /console/session
// before every attempt: a session that ended while the socket was down
// answers 401 there, and the page reloads into the sign-in form instead of
// knocking on the socket forever. A close with kSessionEnded reloads too.
// Any other close retries after 1 s, 2 s, 4 s ... at most 15 s; the delay
// starts again at 1 s once a socket has said "ready".

const kSessionEnded = 4401;
const kFirstDelayMs = 1000;
const kMaxDelayMs = 15000;

export class ConsoleChannel {
  // onFrame(frame): every frame from the relay, parsed.
  // onState(state): "connecting", "open" (after "ready") or "waiting".
  constructor({ onFrame, onState }) {
    this.onFrame = onFrame;
    this.onState = onState;
    this.socket = null;
    this.delayMs = kFirstDelayMs;
    this.retry = null;
  }

  start() {
    this.connect();
  }

  // Sends a frame when the socket is up; false when it is not.
  send(frame) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    this.socket.send(JSON.stringify(frame));
    return true;
  }

  get open() {
    return this.socket?.readyState === WebSocket.OPEN;
  }

  async connect() {
    this.retry = null;
    this.onState("connecting");
    let csrf;
    try {
      const res = await fetch("/console/session", { cache: "no-store", credentials: "same-origin" });
      if (res.status === 401) {
        location.reload();
        return;
      }
      if (!res.ok) throw new Error(`session: ${res.status}`);
      ({ csrf } = await res.json());
    } catch {
      this.later();
      return;
    }
    const scheme = location.protocol === "https:" ? "wss:" : "ws:";
    const socket = new WebSocket(`${scheme}//${location.host}/console/ws?csrf=${encodeURIComponent(csrf)}`);
    this.socket = socket;
    socket.addEventListener("message", (event) => {
      let frame;
      try {
        frame = JSON.parse(event.data);
      } catch {
        return;
      }
      if (frame?.type === "ready") {
        this.delayMs = kFirstDelayMs;
        this.onState("open");
      }
      this.onFrame(frame);
    });
    socket.addEventListener("close", (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (event.code === kSessionEnded) {
        location.reload();
        return;
      }
      this.later();
    });
  }

  later() {
    this.onState("waiting");
    const delay = this.delayMs;
    this.delayMs = Math.min(this.delayMs * 2, kMaxDelayMs);
    this.retry = setTimeout(() => this.connect(), delay);
  }
}
