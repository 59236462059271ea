#!/usr/bin/env python3
"""Echo bot for the Quorvel relay's internal WebSocket.

The relay hands the backend every visitor message as a JSON text frame
{"content": ..., "metadata": ..., "session_id": ...}; a reply is a frame of
the same shape, routed to the visitor by its "session_id". This bot answers
each message with "Echo: " and the text.

Needs Debian's python3-websockets (or `pip install websockets`):

    python3 echo_bot.py --url ws://127.0.0.1:8081/ws
"""
import argparse
import asyncio
import json
import logging

import websockets

log = logging.getLogger("echo_bot")


async def answer(ws):
    async for frame in ws:
        try:
            msg = json.loads(frame)
            content, session_id = msg["content"], msg["session_id"]
        except (ValueError, KeyError, TypeError):
            log.warning("skipping a frame that is not a visitor message")
            continue
        if not content:
            continue
        reply = {"content": "Echo: " + content, "session_id": session_id,
                 "metadata": msg.get("metadata", "")}
        await ws.send(json.dumps(reply))


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="ws://127.0.0.1:8081/ws", help="the relay's internal WebSocket")
    args = parser.parse_args()
    # Keep going when the relay restarts: wait a little longer after each failure.
    delay = 1
    while True:
        try:
            # The library answers the relay's pings by itself.
            async with websockets.connect(args.url) as ws:
                log.info("connected to %s", args.url)
                delay = 1
                await answer(ws)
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
