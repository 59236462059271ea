#!/usr/bin/env python3
"""LLM bridge for the Quorvel relay's internal WebSocket.

Forwards each visitor message to an OpenAI-compatible chat-completions API
and sends the model's answer back to that visitor. It keeps the last few
turns of every session as context, and reconnects with a growing pause when
the relay restarts. The API key is read from a file and is never logged.

Needs Debian's python3-websockets (or `pip install websockets`):

    python3 llm_client.py --url ws://127.0.0.1:8081/ws --key-file llm_api_key.txt \\
        --api-url https://api.openai.com/v1/chat/completions --model gpt-4o-mini
"""
import argparse
import asyncio
import collections
import json
import logging
import urllib.error
import urllib.parse
import urllib.request

import websockets

log = logging.getLogger("llm_client")

SORRY = "Sorry, the assistant cannot answer right now. Please try again later."
MAX_SESSIONS = 1000  # contexts kept; the least recently used is forgotten first


def read_key(path):
    with open(path, encoding="utf-8") as f:
        key = f.read().strip()
    if not key:
        raise SystemExit(f"{path}: the key file is empty")
    return key


def check_api_url(url):
    # The key travels in a header: plain HTTP only to this machine.
    parts = urllib.parse.urlsplit(url)
    local = parts.hostname in ("localhost", "127.0.0.1", "::1")
    if parts.scheme != "https" and not (parts.scheme == "http" and local):
        raise SystemExit(f"{url}: use an https:// address (http:// only for localhost)")
    return url


class Bridge:
    def __init__(self, args, key):
        self.args = args
        self.key = key
        self.contexts = collections.OrderedDict()  # session id -> deque of turns
        self.locks = {}  # one answer at a time per session keeps its context in order

    def context(self, session_id):
        turns = self.contexts.pop(session_id, None)
        if turns is None:
            turns = collections.deque(maxlen=2 * self.args.turns)
        self.contexts[session_id] = turns
        while len(self.contexts) > MAX_SESSIONS:
            forgotten, _ = self.contexts.popitem(last=False)
            self.locks.pop(forgotten, None)
        return turns

    def complete(self, messages):
        """One blocking chat-completions call; returns the answer text."""
        body = json.dumps({"model": self.args.model, "messages": messages}).encode()
        request = urllib.request.Request(self.args.api_url, data=body, method="POST", headers={
            "Content-Type": "application/json",
            "Authorization": "Bearer " + self.key,
        })
        with urllib.request.urlopen(request, timeout=self.args.timeout) as response:
            answer = json.load(response)
        return answer["choices"][0]["message"]["content"]

    async def answer(self, ws, msg):
        session_id = msg["session_id"]
        lock = self.locks.setdefault(session_id, asyncio.Lock())
        async with lock:
            turns = self.context(session_id)
            messages = [{"role": "system", "content": self.args.system}] if self.args.system else []
            messages += list(turns) + [{"role": "user", "content": msg["content"]}]
            try:
                # In a thread, so that other sessions and the relay's pings go on meanwhile.
                reply = await asyncio.to_thread(self.complete, messages)
                turns.append({"role": "user", "content": msg["content"]})
                turns.append({"role": "assistant", "content": reply})
            except urllib.error.HTTPError as err:
                log.warning("API answered %d %s", err.code, err.reason)
                reply = SORRY
            except (OSError, ValueError, LookupError, TypeError) as err:
                log.warning("API call failed: %s", err)
                reply = SORRY
            try:
                await ws.send(json.dumps({"content": reply, "session_id": session_id,
                                          "metadata": msg.get("metadata", "")}))
            except websockets.ConnectionClosed:
                log.warning("connection closed before a reply could be sent")

    async def serve(self, ws):
        tasks = set()
        try:
            async for frame in ws:
                try:
                    msg = json.loads(frame)
                    if not msg["content"] or not msg["session_id"]:
                        continue
                except (ValueError, KeyError, TypeError):
                    log.warning("skipping a frame that is not a visitor message")
                    continue
                task = asyncio.create_task(self.answer(ws, msg))
                tasks.add(task)
                task.add_done_callback(tasks.discard)
        finally:
            for task in tasks:
                task.cancel()


async def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", default="ws://127.0.0.1:8081/ws", help="the relay's internal WebSocket")
    parser.add_argument("--key-file", required=True, help="file holding the API key")
    parser.add_argument("--api-url", type=check_api_url,
                        default="https://api.openai.com/v1/chat/completions",
                        help="chat-completions endpoint")
    parser.add_argument("--model", default="gpt-4o-mini", help="model name sent to the API")
    parser.add_argument("--system", default="You are a helpful assistant on a website chat.",
                        help="system prompt (empty for none)")
    parser.add_argument("--turns", type=int, default=5, help="earlier exchanges kept per session")
    parser.add_argument("--timeout", type=float, default=60, help="seconds to wait for the API")
    args = parser.parse_args()
    bridge = Bridge(args, read_key(args.key_file))

    # Keep going when the relay restarts: wait a little longer after each failure.
    delay = 1
    while True:
        try:
            # The library answers the relay's pings by itself.
            async with websockets.connect(args.url) as ws:
                log.info("connected to %s", args.url)
                delay = 1
                await bridge.serve(ws)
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
