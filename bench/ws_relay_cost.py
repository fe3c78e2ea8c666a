#!/usr/bin/python3
"""The relay cost of a WebSocket session through quib-proxy: the proxy's CPU
time (utime + stime from /proc/<pid>/stat, before and after) per MiB and per
message, for a metered OpenAI Responses socket (127.0.0.1, assigned to openai
by a whitelist rule) next to the same traffic on an intercepted host nothing
meters (localhost, decrypt-all), with permessage-deflate off and on.

Each response is one client "response.create", then MESSAGES text deltas of
SIZE bytes from the server, then "response.completed" with usage; the client
reads until the completion, so the socket carries the messages of both
directions as the proxy relays them. Needs Debian's python3-websockets.

usage: bench/ws_relay_cost.py BUILD_DIR [MESSAGES] [SIZE] [ROUNDS]
"""
import asyncio
import base64
import json
import os
import ssl
import sys
import tempfile
import threading

import websockets
import websockets.client
import websockets.server
from websockets.extensions.permessage_deflate import (ClientPerMessageDeflateFactory,
                                                      ServerPerMessageDeflateFactory)

from benchlib import free_port, make_upstream_certs, open_tunnel, start_proxy
from metering_throughput import cpu_seconds, median

RESPONSES_PER_SOCKET = 4


def upstream_server(cert, key, deflate, messages, size):
    """A WebSocket server on its own thread answering every response.create
    with `messages` deltas and a completion; returns its port."""
    delta = json.dumps({"type": "response.output_text.delta", "delta": "lorem ipsum " * (size // 12)})
    done = json.dumps({"type": "response.completed", "response": {
        "id": "r", "model": "gpt-bench", "usage": {"input_tokens": 10, "output_tokens": messages}}})
    ready = threading.Event()
    port = []

    async def handler(ws):
        async for _ in ws:
            await ws.send(json.dumps({"type": "response.created", "response": {"id": "r"}}))
            for _ in range(messages):
                await ws.send(delta)
            await ws.send(done)

    async def main():
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)
        extensions = [ServerPerMessageDeflateFactory()] if deflate else []
        async with websockets.server.serve(handler, "127.0.0.1", 0, ssl=ctx, compression=None,
                                           extensions=extensions, max_size=None) as server:
            port.append(server.sockets[0].getsockname()[1])
            ready.set()
            await asyncio.Future()

    threading.Thread(target=lambda: asyncio.run(main()), daemon=True).start()
    ready.wait()
    return port[0], len(delta)


async def session(proxy_port, host, port, ca, deflate):
    """One socket through the proxy; returns the message bytes received."""
    sock = open_tunnel(proxy_port, host, port, nodelay=True)
    ctx = ssl.create_default_context(cafile=ca)
    extensions = [ClientPerMessageDeflateFactory(client_max_window_bits=True)] if deflate else []
    received = 0
    async with websockets.client.connect(f"wss://{host}:{port}/v1/responses", ssl=ctx, sock=sock,
                                         server_hostname=host, compression=None, extensions=extensions,
                                         max_size=None) as ws:
        for _ in range(RESPONSES_PER_SOCKET):
            await ws.send(json.dumps({"type": "response.create", "model": "gpt-bench", "input": "go"}))
            while True:
                message = await ws.recv()
                received += len(message)
                if '"response.completed"' in message:
                    break
    return received


def main():
    build = sys.argv[1]
    messages = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    size = int(sys.argv[3]) if len(sys.argv) > 3 else 200
    rounds = int(sys.argv[4]) if len(sys.argv) > 4 else 3
    tmp = tempfile.mkdtemp()
    up_ca, cert, key = make_upstream_certs(tmp)
    whitelist = {"version": 1, "rules": [{"host": "127.0.0.1", "provider": "openai"}]}
    ca = os.path.join(tmp, "ca.pem")
    proxy_port = free_port()
    proxy = start_proxy(build, proxy_port, ca, TOVARIN_QUIB_PROXY_UPSTREAM_CA=up_ca,
                        TOVARIN_QUIB_PROXY_DECRYPT_ALL="1",
                        TOVARIN_QUIB_WHITELIST=base64.b64encode(json.dumps(whitelist).encode()).decode())
    try:
        for deflate in (False, True):
            port, delta_size = upstream_server(cert, key, deflate, messages, size)
            results = {"metered": [], "unmetered": []}
            for round_ in range(rounds):
                order = (("unmetered", "localhost"), ("metered", "127.0.0.1"))
                for name, host in order if round_ % 2 == 0 else order[::-1]:
                    before = cpu_seconds(proxy.pid)
                    received = asyncio.run(session(proxy_port, host, port, ca, deflate))
                    cpu = cpu_seconds(proxy.pid) - before
                    results[name].append((cpu, received))
            count = RESPONSES_PER_SOCKET * (messages + 2)
            line = f"deflate {'on ' if deflate else 'off'} ({count} messages of ~{delta_size} B per socket):"
            for name in ("unmetered", "metered"):
                cpu = median([c for c, _ in results[name]])
                mib = results[name][0][1] / (1 << 20)
                line += f"   {name} {cpu / mib * 1000:6.1f} ms/MiB, {cpu / count * 1e6:5.1f} us/message"
            print(line)
    finally:
        proxy.kill()


if __name__ == "__main__":
    main()
