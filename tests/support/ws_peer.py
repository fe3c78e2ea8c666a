#!/usr/bin/python3
"""A scripted WebSocket server over TLS on loopback, for end-to-end tests.

    ws_peer.py --cert CERT --key KEY --script SCRIPT --record RECORD [--deflate]

Listens on 127.0.0.1 (an ephemeral port), prints "PORT <n>" on standard output
once it accepts connections, and serves until killed. Uses Debian's
python3-websockets (run it with /usr/bin/python3).

With --deflate the server agrees to permessage-deflate when the client offers
it; without, no extension is agreed.

SCRIPT is a JSON file: {"replies": [[action, ...], ...]}. The n-th message a
client sends on a connection is answered by the n-th list of actions (messages
beyond the list get no answer). An action is one of

    {"send": VALUE}   a message: a string goes as it is, anything else as
                      compact JSON; optional "binary": true sends a binary
                      message; "fragments": N (> 1) splits it into N frames,
                      "ping_between": true sends a ping between fragments
    {"close": true}   closes the connection (code 1000) there, mid-response
    {"drop": true}    drops the TCP connection there, without a close frame

RECORD gets one JSON line per event, in order, written and flushed as it
happens:

    {"event": "open", "path": "/v1/responses?x=1", "extensions": "..."}
    {"event": "message", "type": "text", "data": "..."}
    {"event": "message", "type": "binary", "data_hex": "..."}
    {"event": "closed", "code": 1000}
"""
import argparse
import asyncio
import itertools
import json
import ssl
import sys

import websockets
import websockets.server
from websockets.extensions.permessage_deflate import ServerPerMessageDeflateFactory


PING_NUMBERS = itertools.count(1)


def encode(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"))


class Recorder:
    def __init__(self, path):
        self.file = open(path, "a", encoding="utf-8")

    def write(self, event):
        self.file.write(json.dumps(event, separators=(",", ":")) + "\n")
        self.file.flush()


def message_event(message):
    if isinstance(message, bytes):
        return {"event": "message", "type": "binary", "data_hex": message.hex()}
    return {"event": "message", "type": "text", "data": message}


async def send_action(ws, action):
    payload = encode(action["send"])
    if action.get("binary"):
        payload = payload.encode("utf-8")
    fragments = int(action.get("fragments", 1))
    if fragments <= 1:
        await ws.send(payload)
        return
    step = max(1, -(-len(payload) // fragments))
    pieces = [payload[i:i + step] for i in range(0, len(payload), step)] or [payload]

    async def generate():
        for index, piece in enumerate(pieces):
            if index > 0 and action.get("ping_between"):
                # Distinct data across the whole run: the library keeps one
                # waiter per ping payload until its pong comes back.
                await ws.ping(f"hb{next(PING_NUMBERS)}".encode("ascii"))
            yield piece

    await ws.send(generate())


async def serve(args):
    with open(args.script, encoding="utf-8") as f:
        script = json.load(f)
    replies = script.get("replies", [])
    recorder = Recorder(args.record)

    async def handler(ws):
        extensions = ws.response_headers.get("Sec-WebSocket-Extensions", "")
        recorder.write({"event": "open", "path": ws.path, "extensions": extensions})
        index = 0
        try:
            async for message in ws:
                recorder.write(message_event(message))
                actions = replies[index] if index < len(replies) else []
                index += 1
                for action in actions:
                    if action.get("close"):
                        await ws.close(1000)
                        return
                    if action.get("drop"):
                        ws.transport.abort()
                        return
                    await send_action(ws, action)
        except websockets.ConnectionClosed:
            pass
        finally:
            recorder.write({"event": "closed", "code": ws.close_code})

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    extensions = [ServerPerMessageDeflateFactory()] if args.deflate else []
    async with websockets.server.serve(handler, "127.0.0.1", 0, ssl=context, compression=None,
                                       extensions=extensions, max_size=None) as server:
        port = server.sockets[0].getsockname()[1]
        print(f"PORT {port}", flush=True)
        await asyncio.Future()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--deflate", action="store_true")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    sys.exit(main())
