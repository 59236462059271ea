// A stand-in for the relay, for browser tests of the web files: serves
// server/dist over HTTP and speaks the public WebSocket protocol on /ws with
// node:crypto, answering each visitor message with an echo. Sessions live in
// memory for the life of the double.

import { createServer } from "node:http";
import { randomUUID } from "node:crypto";
import { readFile } from "node:fs/promises";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer } from "ws";

import * as relay from "./relay_crypto.mjs";

const distRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../../server/dist");
const kTypes = {
  ".css": "text/css; charset=utf-8",
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".svg": "image/svg+xml",
};

export async function startRelayDouble({ replyDelayMs = 150 } = {}) {
  const sessions = new Map();
  const events = [];

  const server = createServer(async (req, res) => {
    const url = new URL(req.url, "http://x");
    const name = url.pathname === "/" ? "index.html" : url.pathname.slice(1);
    const file = path.resolve(distRoot, name);
    if (!file.startsWith(distRoot + path.sep)) {
      res.writeHead(404).end("404 page not found\n");
      return;
    }
    try {
      const body = await readFile(file);
      const type = kTypes[path.extname(file)];
      res.writeHead(200, type ? { "Content-Type": type, "Cache-Control": "no-store" } : {});
      res.end(body);
    } catch {
      res.writeHead(404, { "Content-Type": "text/plain; charset=utf-8" }).end("404 page not found\n");
    }
  });

  const wss = new WebSocketServer({ server, path: "/ws" });
  wss.on("connection", (socket) => {
    let session = null;
    let key = null;

    const sendReply = (content, metadata) => {
      session.seqOut += 1;
      const message = { content, seqNum: session.seqOut, isResponse: true, createdAt: Date.now(), metadata };
      session.messages.push(message);
      socket.send(relay.messageFrame(key, session.id, message));
    };

    socket.on("message", (data) => {
      const text = data.toString();
      const command = /^\/+(create|open):(.*)$/s.exec(text);
      if (command) {
        let clientKey = command[2];
        let id = null;
        if (command[1] === "open") {
          const colon = clientKey.indexOf(":");
          id = clientKey.slice(0, colon).toLowerCase();
          clientKey = clientKey.slice(colon + 1);
        }
        if (!id || !sessions.has(id)) {
          id = randomUUID();
          sessions.set(id, { id, seqOut: 0, seqInMax: 0, messages: [] });
        }
        session = sessions.get(id);
        events.push({ type: command[1], session_id: id });
        const agreed = relay.agree(id, clientKey);
        key = agreed.key;
        socket.send(`/session:${id}:${agreed.serverKey}:${agreed.salt}:${session.seqOut}:${session.seqInMax}`);
        for (const message of session.messages.slice(-30)) socket.send(relay.messageFrame(key, id, message));
        return;
      }
      const frame = JSON.parse(text);
      if (!session || frame.seq_num <= session.seqInMax) return;
      const content = relay.open(key, session.id, frame.content, frame.seq_num, false, frame.salt);
      session.seqInMax = frame.seq_num;
      session.messages.push({ content, seqNum: frame.seq_num, isResponse: false, createdAt: Date.now(), metadata: frame.metadata });
      events.push({ type: "message", session_id: session.id, content, metadata: frame.metadata, seq_num: frame.seq_num });
      setTimeout(() => sendReply(`Echo: ${content}`, ""), replyDelayMs);
    });
  });

  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address();
  return {
    base: `http://127.0.0.1:${port}`,
    sessions,
    events,
    close: () => new Promise((resolve) => {
      for (const client of wss.clients) client.terminate();
      wss.close();
      server.close(resolve);
    }),
  };
}
