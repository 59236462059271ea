#!/usr/bin/env node
// Streaming assistant for the Quorvel relay's internal WebSocket, in Node.js.
//
// A shop assistant without a model behind it: it picks one of a few canned
// answers by a keyword of the visitor's message and writes it the way a
// language model would. For each visitor message it shows the typing
// indicator, thinks a moment, streams the answer a few words at a time
// ({"stream_id": ..., "content": ..., "final": false}) and ends the stream
// with the whole text and quick replies that ask for the other answers
// ({"final": true, "actions": [...]}).
//
// It connects with ?events=1, so the relay also tells it which visitors come
// and go, which replies reached a visitor's socket, and which of its frames
// were refused. A visitor who goes offline gets the rest of the answer at
// once, as one final frame, and finds it in the history when they come back.
//
//   npm install ws
//   node assistant_bot.mjs ws://127.0.0.1:8081/ws
import { randomBytes } from "node:crypto";
import WebSocket from "ws";

// A quick reply's label and value, the words that pick the answer, and the
// answer in markdown.
const TOPICS = [
  {
    label: "Delivery",
    question: "How long does delivery take?",
    keywords: ["deliver", "shipping", "ship", "parcel", "track"],
    answer: "**Delivery** takes 2 to 4 working days at home and 5 to 10 days abroad.\n\n"
      + "- Orders placed before 2 pm leave the warehouse the same day.\n"
      + "- Every parcel is tracked: the link comes by e-mail.\n"
      + "- Delivery is free from 50 € upwards.",
  },
  {
    label: "Returns",
    question: "How do I return an item?",
    keywords: ["return", "refund", "exchange", "send back"],
    answer: "**Returns** are free within 30 days of delivery.\n\n"
      + "1. Open *My orders* and choose **Return an item**.\n"
      + "2. Print the label and take the parcel to any post office.\n"
      + "3. The refund reaches your account within 5 working days of the parcel's arrival.",
  },
  {
    label: "Payment",
    question: "Which payment methods do you accept?",
    keywords: ["pay", "card", "invoice", "price"],
    answer: "**Payment** is by card (Visa, Mastercard), bank transfer or invoice.\n\n"
      + "- A card is charged when the order ships, not before.\n"
      + "- An invoice is due within 14 days.\n"
      + "- All prices include VAT.",
  },
];
const GREETING = "**Hello!** I am the shop's demo assistant and know about delivery, returns "
  + "and payment. Pick a topic below or ask in your own words.";

// The answer to a visitor's message and its quick replies: one per other topic.
function choose(message) {
  const text = message.toLowerCase();
  const topic = TOPICS.find((t) => t.keywords.some((word) => text.includes(word)));
  const actions = TOPICS.filter((t) => t !== topic).map((t) => ({ label: t.label, value: t.question }));
  return { text: topic?.answer ?? GREETING, actions };
}

// The text cut into deltas of one to three words, each with its trailing space.
function* pieces(text) {
  const words = text.match(/\s*\S+\s*/g) ?? [];
  while (words.length > 0) yield words.splice(0, 1 + Math.floor(Math.random() * 3)).join("");
}

const between = (low, high) => low + Math.random() * (high - low);

// One session as the relay's events describe it, with its answers in turn.
class Visitor {
  online = true;
  // Counts refusals: an answer asked for before the last one is dropped.
  refusals = 0;
  pending = 0;
  turn = Promise.resolve();
  #wakers = new Set();

  leave() {
    this.online = false;
    this.#wake();
  }

  drop() {
    this.refusals += 1;
    this.#wake();
  }

  #wake() {
    for (const wake of this.#wakers) wake();
  }

  // Sleeps, but not past the moment the visitor goes offline or is dropped.
  pause(ms) {
    if (!this.online) return Promise.resolve();
    return new Promise((resolve) => {
      const wake = () => {
        clearTimeout(timer);
        this.#wakers.delete(wake);
        resolve();
      };
      const timer = setTimeout(wake, ms);
      this.#wakers.add(wake);
    });
  }
}

// Serves one connection to the relay; a new connection starts afresh.
class Assistant {
  #visitors = new Map();
  #run = randomBytes(4).toString("hex");
  #streams = 0;

  constructor(ws) {
    this.ws = ws;
  }

  #visitor(sessionId) {
    let v = this.#visitors.get(sessionId);
    if (!v) this.#visitors.set(sessionId, v = new Visitor());
    return v;
  }

  // Sends a frame; false once the connection is gone, which ends the answer.
  #send(frame) {
    if (this.ws.readyState !== WebSocket.OPEN) return false;
    this.ws.send(JSON.stringify(frame));
    return true;
  }

  onEvent({ event, session_id: sessionId, seq_num: seqNum, stream_id: streamId, reason }) {
    if (event === "visitor_online") {
      console.log(`visitor ${sessionId} online`);
      this.#visitor(sessionId).online = true;
    } else if (event === "visitor_offline") {
      console.log(`visitor ${sessionId} offline`);
      const v = this.#visitors.get(sessionId);
      v?.leave();
      if (v?.pending === 0) this.#visitors.delete(sessionId);
    } else if (event === "delivered") {
      console.log(`delivered reply ${seqNum} to ${sessionId}${streamId ? ` (end of stream ${streamId})` : ""}`);
    } else if (event === "refused") {
      console.warn(`relay refused a frame${sessionId ? ` for ${sessionId}` : ""}: ${reason}`);
      // Whatever the reason (the visitor deleted the conversation, say), the
      // rest of that answer would be refused too.
      this.#visitors.get(sessionId)?.drop();
    }
  }

  onMessage({ content, session_id: sessionId }) {
    const v = this.#visitor(sessionId);
    // A message comes from a visitor who is there.
    v.online = true;
    v.pending += 1;
    const refusals = v.refusals;
    v.turn = v.turn.then(() => this.#answer(sessionId, v, content, () => v.refusals !== refusals)).finally(() => {
      v.pending -= 1;
      if (v.pending === 0 && !v.online && this.#visitors.get(sessionId) === v) this.#visitors.delete(sessionId);
    });
  }

  async #answer(sessionId, v, content, dropped) {
    if (dropped()) return;
    const { text, actions } = choose(content);
    // Stream ids need only be unique per session while open; the prefix of
    // this run keeps them apart from the streams of an earlier run.
    const streamId = `${this.#run}-${++this.#streams}`;
    let sent = "";
    if (v.online) {
      if (!this.#send({ session_id: sessionId, typing: true })) return;
      await v.pause(between(600, 1200));
      for (const piece of pieces(text)) {
        if (dropped()) return;
        if (!v.online) {
          if (sent) console.log(`visitor ${sessionId} went offline: the rest of stream ${streamId} sent at once`);
          break;
        }
        if (!this.#send({ session_id: sessionId, stream_id: streamId, content: piece, final: false })) return;
        sent += piece;
        await v.pause(between(20, 60));
      }
    }
    if (dropped()) return;
    const final = { session_id: sessionId, content: text, metadata: "", actions };
    // Without a delta there is no stream to end: an ordinary reply.
    if (sent) Object.assign(final, { stream_id: streamId, final: true });
    this.#send(final);
  }
}

const url = new URL(process.argv[2] ?? "ws://127.0.0.1:8081/ws");
url.searchParams.set("events", "1");
let delay = 1000;

function connect() {
  // The ws package answers the relay's pings by itself.
  const ws = new WebSocket(url);
  const assistant = new Assistant(ws);
  ws.on("open", () => {
    delay = 1000;
    console.log(`connected to ${url}`);
  });
  ws.on("message", (data) => {
    let msg;
    try {
      msg = JSON.parse(data.toString("utf8"));
    } catch {
      console.warn("skipping a frame that is not JSON");
      return;
    }
    if (typeof msg?.event === "string") assistant.onEvent(msg);
    else if (typeof msg?.content === "string" && msg.content !== "" && typeof msg.session_id === "string") assistant.onMessage(msg);
  });
  ws.on("error", (err) => console.warn(`connection failed: ${err.message}`));
  // Keep going when the relay restarts: wait a little longer after each failure.
  ws.on("close", () => {
    console.log(`reconnecting in ${delay / 1000} s`);
    setTimeout(connect, delay);
    delay = Math.min(delay * 2, 30000);
  });
}

connect();
