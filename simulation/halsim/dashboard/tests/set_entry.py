#!/usr/bin/python3
"""Writes one entry as a separate client: set_entry.py WS_URL KEY JSON_VALUE [TYPE]; or
deletes it: set_entry.py WS_URL KEY --delete."""

import asyncio
import json
import sys

import websockets


async def Delete(url, key):
    async with websockets.connect(url, open_timeout=10, close_timeout=5) as socket:
        await socket.send(json.dumps({"op": "delete", "key": key, "id": 1, "ack": True}))
        while True:
            reply = json.loads(await asyncio.wait_for(socket.recv(), 10))
            if reply.get("op") == "error":
                raise SystemExit(f"refused: {reply.get('message')}")
            if reply.get("op") == "ack":
                return


async def Main(url, key, value, value_type):
    async with websockets.connect(url, open_timeout=10, close_timeout=5) as socket:
        snapshot = json.loads(await asyncio.wait_for(socket.recv(), 10))
        if snapshot.get("op") != "snapshot":
            raise SystemExit(f"expected a snapshot first, got {snapshot}")
        message = {"op": "set", "key": key, "value": value}
        if value_type is not None:
            message["type"] = value_type
        await socket.send(json.dumps(message))
        # A refused write answers with an error; an accepted one with nothing, so listen a
        # moment for one among the updates.
        loop = asyncio.get_running_loop()
        deadline = loop.time() + 0.5
        while (left := deadline - loop.time()) > 0:
            try:
                reply = json.loads(await asyncio.wait_for(socket.recv(), left))
            except asyncio.TimeoutError:
                return
            if reply.get("op") == "error":
                raise SystemExit(f"refused: {reply.get('message')}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[3] == "--delete":
        asyncio.run(Delete(sys.argv[1], sys.argv[2]))
        raise SystemExit(0)
    if len(sys.argv) not in (4, 5):
        raise SystemExit("usage: set_entry.py WS_URL KEY JSON_VALUE [TYPE]")
    asyncio.run(Main(sys.argv[1], sys.argv[2], json.loads(sys.argv[3]),
                     sys.argv[4] if len(sys.argv) == 5 else None))
