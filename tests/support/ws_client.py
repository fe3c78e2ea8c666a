#!/usr/bin/python3
"""A scripted WebSocket client over TLS, directly or through an HTTPS CONNECT
proxy, for end-to-end tests.

    ws_client.py --url wss://HOST:PORT/PATH --ca CA_PEM --script SCRIPT --record RECORD
                 [--proxy 127.0.0.1:PORT] [--deflate]

With --proxy it opens a plain TCP connection to the proxy, sends
"CONNECT HOST:PORT", and runs TLS (trusting only CA_PEM, checking HOST) and
the WebSocket handshake over that tunnel. With --deflate it offers
permessage-deflate. Uses Debian's python3-websockets (run it with
/usr/bin/python3).

SCRIPT is a JSON file: {"steps": [step, ...]} where a step is

    {"send": VALUE}     a message: a string as it is, anything else as compact
                        JSON; "binary": true sends a binary message
    {"receive": N}      waits for N messages (10 s each)
    {"receive_until_close": true}   reads until the server closes

RECORD gets one JSON line per message received, in order
({"type": "text", "data": ...} or {"type": "binary", "data_hex": ...}), then
{"closed": CODE} when the server closed. Exits 0 when every step completed,
1 otherwise (the reason on standard error).
"""
import argparse
import asyncio
import json
import socket
import ssl
import sys
from urllib.parse import urlsplit

import websockets
import websockets.client
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory

RECEIVE_LIMIT_SECONDS = 10
CONNECT_HEAD_LIMIT = 16384


def encode(value):
    if isinstance(value, str):
        return value
    return json.dumps(value, separators=(",", ":"))


def tunnel(proxy, host, port):
    """A socket connected through the proxy's CONNECT tunnel to host:port."""
    proxy_host, proxy_port = proxy.rsplit(":", 1)
    sock = socket.create_connection((proxy_host, int(proxy_port)), timeout=RECEIVE_LIMIT_SECONDS)
    sock.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode("ascii"))
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(1)
        if not chunk or len(head) > CONNECT_HEAD_LIMIT:
            raise RuntimeError(f"proxy ended the CONNECT answer early: {head!r}")
        head += chunk
    status = head.split(b"\r\n", 1)[0].split()
    if len(status) < 2 or status[1] != b"200":
        raise RuntimeError(f"proxy refused CONNECT: {head!r}")
    sock.settimeout(None)
    return sock


async def run(args):
    url = urlsplit(args.url)
    host, port = url.hostname, url.port or 443
    context = ssl.create_default_context(cafile=args.ca)
    sock = tunnel(args.proxy, host, port) if args.proxy else None
    extensions = [ClientPerMessageDeflateFactory(client_max_window_bits=True)] if args.deflate else []
    with open(args.script, encoding="utf-8") as f:
        steps = json.load(f).get("steps", [])
    with open(args.record, "w", encoding="utf-8") as record:
        def write(event):
            record.write(json.dumps(event, separators=(",", ":")) + "\n")
            record.flush()

        async def receive():
            message = await asyncio.wait_for(ws.recv(), RECEIVE_LIMIT_SECONDS)
            if isinstance(message, bytes):
                write({"type": "binary", "data_hex": message.hex()})
            else:
                write({"type": "text", "data": message})

        async with websockets.client.connect(args.url, ssl=context, sock=sock, server_hostname=host,
                                             compression=None, extensions=extensions, max_size=None,
                                             open_timeout=RECEIVE_LIMIT_SECONDS) as ws:
            step = {}
            try:
                for step in steps:
                    if "send" in step:
                        payload = encode(step["send"])
                        await ws.send(payload.encode("utf-8") if step.get("binary") else payload)
                    elif "receive" in step:
                        for _ in range(int(step["receive"])):
                            await receive()
                    elif step.get("receive_until_close"):
                        while True:
                            await receive()
            except websockets.ConnectionClosed as closed:
                write({"closed": closed.rcvd.code if closed.rcvd else None})
                if not step.get("receive_until_close"):
                    raise
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--url", required=True)
    parser.add_argument("--ca", required=True)
    parser.add_argument("--script", required=True)
    parser.add_argument("--record", required=True)
    parser.add_argument("--proxy")
    parser.add_argument("--deflate", action="store_true")
    args = parser.parse_args()
    try:
        return asyncio.run(run(args))
    except Exception as error:  # the test reads the reason
        print(f"ws_client: {type(error).__name__}: {error}", file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main())
