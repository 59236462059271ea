#!/usr/bin/env node
// Echo bot for the Quorvel relay's internal WebSocket, in Node.js.
//
// The relay hands the backend every visitor message as a JSON text frame
// {"content": ..., "metadata": ..., "session_id": ...}; a reply is a frame of
// the same shape, routed to the visitor by its "session_id". This bot answers
// each message with "Echo: " and the text.
//
//   npm install ws
//   node echo_bot.mjs ws://127.0.0.1:8081/ws
import WebSocket from "ws";

const url = process.argv[2] ?? "ws://127.0.0.1:8081/ws";
let delay = 1000;

function connect() {
  // The ws package answers the relay's pings by itself.
  const ws = new WebSocket(url);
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
    if (typeof msg?.content !== "string" || msg.content === "") return;
    ws.send(JSON.stringify({
      content: `Echo: ${msg.content}`,
      session_id: msg.session_id,
      metadata: msg.metadata ?? "",
    }));
  });
  ws.on("error", (err) => console.warn(`connection failed: ${err.message}`));
  // Keep going when the relay restarts: wait a little longer after each failure.
  ws.on("close", () => {
    setTimeout(connect, delay);
    delay = Math.min(delay * 2, 30000);
  });
}

connect();
