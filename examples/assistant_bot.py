#!/usr/bin/env python3
"""Streaming assistant for the Quorvel relay's internal WebSocket.

A shop assistant without a model behind it: it picks one of a few canned
answers by a keyword of the visitor's message and writes it the way a
language model would. For each visitor message it shows the typing
indicator, thinks a moment, streams the answer a few words at a time
({"stream_id": ..., "content": ..., "final": false}) and ends the stream
with the whole text and quick replies that ask for the other answers
({"final": true, "actions": [...]}).

It connects with ?events=1, so the relay also tells it which visitors come
and go, which replies reached a visitor's socket, and which of its frames
were refused. A visitor who goes offline gets the rest of the answer at
once, as one final frame, and finds it in the history when they come back.

Needs Debian's python3-websockets (or `pip install websockets`):

    python3 assistant_bot.py --url ws://127.0.0.1:8081/ws
"""
import argparse
import asyncio
import collections
import itertools
import json
import logging
import random
import re
import secrets
import urllib.parse

import websockets

log = logging.getLogger("assistant_bot")

# (label, question, keywords, answer): a quick reply's label and value, the
# words that pick the answer, and the answer in markdown.
TOPICS = [
    ("Delivery", "How long does delivery take?", ("deliver", "shipping", "ship", "parcel", "track"),
     "**Delivery** takes 2 to 4 working days at home and 5 to 10 days abroad.\n\n"
     "- Orders placed before 2 pm leave the warehouse the same day.\n"
     "- Every parcel is tracked: the link comes by e-mail.\n"
     "- Delivery is free from 50 € upwards."),
    ("Returns", "How do I return an item?", ("return", "refund", "exchange", "send back"),
     "**Returns** are free within 30 days of delivery.\n\n"
     "1. Open *My orders* and choose **Return an item**.\n"
     "2. Print the label and take the parcel to any post office.\n"
     "3. The refund reaches your account within 5 working days of the parcel's arrival."),
    ("Payment", "Which payment methods do you accept?", ("pay", "card", "invoice", "price"),
     "**Payment** is by card (Visa, Mastercard), bank transfer or invoice.\n\n"
     "- A card is charged when the order ships, not before.\n"
     "- An invoice is due within 14 days.\n"
     "- All prices include VAT."),
]
GREETING = ("**Hello!** I am the shop's demo assistant and know about delivery, returns "
            "and payment. Pick a topic below or ask in your own words.")


def choose(message):
    """The answer to a visitor's message and its quick replies: one per other topic."""
    text = message.lower()
    for label, _, keywords, answer in TOPICS:
        if any(word in text for word in keywords):
            return answer, [{"label": l, "value": q} for l, q, _, _ in TOPICS if l != label]
    return GREETING, [{"label": l, "value": q} for l, q, _, _ in TOPICS]


def pieces(text):
    """The text cut into deltas of one to three words, each with its trailing space."""
    words = re.findall(r"\s*\S+\s*", text)
    while words:
        n = random.randint(1, 3)
        yield "".join(words[:n])
        words = words[n:]


def with_events(url):
    """The URL with events=1 in its query."""
    parts = urllib.parse.urlsplit(url)
    query = [(k, v) for k, v in urllib.parse.parse_qsl(parts.query) if k != "events"]
    return urllib.parse.urlunsplit(parts._replace(query=urllib.parse.urlencode(query + [("events", "1")])))


class Visitor:
    """One session as the relay's events describe it, with its answers in turn."""

    def __init__(self):
        self.offline = asyncio.Event()
        self.waiting = collections.deque()
        self.worker = None

    async def pause(self, seconds):
        """Sleeps, but not past the moment the visitor goes offline."""
        try:
            await asyncio.wait_for(self.offline.wait(), seconds)
        except asyncio.TimeoutError:
            pass


class Assistant:
    """Serves one connection to the relay; a new connection starts afresh."""

    def __init__(self, ws):
        self.ws = ws
        self.visitors = {}
        # Stream ids need only be unique per session while open; a prefix of
        # this run keeps them apart from the streams of an earlier run.
        run = secrets.token_hex(4)
        self.stream_ids = (f"{run}-{n}" for n in itertools.count(1))

    async def send(self, frame):
        await self.ws.send(json.dumps(frame))

    def visitor(self, session_id):
        v = self.visitors.get(session_id)
        if v is None:
            v = self.visitors[session_id] = Visitor()
        return v

    def on_event(self, event):
        kind, session_id = event.get("event"), event.get("session_id")
        if kind == "visitor_online":
            log.info("visitor %s online", session_id)
            self.visitor(session_id).offline.clear()
        elif kind == "visitor_offline":
            log.info("visitor %s offline", session_id)
            v = self.visitors.get(session_id)
            if v is not None:
                v.offline.set()
                if v.worker is None:
                    del self.visitors[session_id]
        elif kind == "delivered":
            stream = f" (end of stream {event['stream_id']})" if "stream_id" in event else ""
            log.info("delivered reply %s to %s%s", event.get("seq_num"), session_id, stream)
        elif kind == "refused":
            log.warning("relay refused a frame%s: %s", f" for {session_id}" if session_id else "",
                        event.get("reason"))
            # Whatever the reason (the visitor deleted the conversation, say),
            # the rest of that answer would be refused too.
            v = self.visitors.get(session_id)
            if v is not None and v.worker is not None:
                v.waiting.clear()
                v.worker.cancel()

    def on_message(self, msg):
        session_id = msg["session_id"]
        v = self.visitor(session_id)
        v.offline.clear()  # a message comes from a visitor who is there
        v.waiting.append(msg["content"])
        if v.worker is None:
            v.worker = asyncio.create_task(self.work(session_id, v))

    async def work(self, session_id, v):
        try:
            while v.waiting:
                await self.answer(session_id, v, v.waiting[0])
                v.waiting.popleft()
        except websockets.ConnectionClosed:
            log.warning("connection closed while answering %s", session_id)
        finally:
            v.worker = None
            if v.offline.is_set() and self.visitors.get(session_id) is v:
                del self.visitors[session_id]

    async def answer(self, session_id, v, content):
        text, actions = choose(content)
        stream_id = next(self.stream_ids)
        sent = ""
        if not v.offline.is_set():
            await self.send({"session_id": session_id, "typing": True})
            await v.pause(random.uniform(0.6, 1.2))
            for piece in pieces(text):
                if v.offline.is_set():
                    if sent:
                        log.info("visitor %s went offline: the rest of stream %s sent at once", session_id, stream_id)
                    break
                await self.send({"session_id": session_id, "stream_id": stream_id, "content": piece, "final": False})
                sent += piece
                await v.pause(random.uniform(0.02, 0.06))
        final = {"session_id": session_id, "content": text, "metadata": "", "actions": actions}
        if sent:
            final.update(stream_id=stream_id, final=True)
        # Without a delta there is no stream to end: an ordinary reply.
        await self.send(final)

    async def serve(self):
        try:
            async for frame in self.ws:
                try:
                    msg = json.loads(frame)
                    if "event" in msg:
                        self.on_event(msg)
                    elif msg["content"] and msg["session_id"]:
                        self.on_message(msg)
                except (ValueError, KeyError, TypeError, AttributeError):
                    log.warning("skipping a frame that is neither an event nor a visitor message")
        finally:
            for v in self.visitors.values():
                if v.worker is not None:
                    v.worker.cancel()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="ws://127.0.0.1:8081/ws", help="the relay's internal WebSocket")
    args = parser.parse_args()
    url = with_events(args.url)
    # Keep going when the relay restarts: wait a little longer after each failure.
    delay = 1
    while True:
        try:
            # The library answers the relay's pings by itself.
            async with websockets.connect(url) as ws:
                log.info("connected to %s", url)
                delay = 1
                await Assistant(ws).serve()
        except (OSError, websockets.WebSocketException) as err:
            log.warning("connection failed: %s", err)
        log.info("reconnecting in %d s", delay)
        await asyncio.sleep(delay)
        delay = min(delay * 2, 30)


if __name__ == "__main__":
    logging.basicConfig(level=logging.INFO, format="%(asctime)s %(name)s %(message)s")
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
