#!/usr/bin/env python3
"""Relay throughput of a large chunked Anthropic event stream through
quib-proxy's HTTP/1.1 relay, metered (127.0.0.1, assigned to anthropic by a
whitelist rule) next to the same stream on an unmetered intercepted host
(localhost, decrypt-all), in the same run and alternating rounds. Besides
MiB/s at the client, the proxy's own CPU time per GiB relayed is reported
(from /proc/<pid>/stat), which is steadier when the Python client or a busy
machine is the bottleneck.

usage: bench/metering_throughput.py BUILD_DIR [MEBIBYTES] [ROUNDS]
"""
import base64
import json
import os
import ssl
import sys
import tempfile
import time

from benchlib import free_port, make_upstream_certs, open_tunnel, serve_requests, start_proxy, tls_upstream_server

CHUNK_DATA = 16 * 1024  # data bytes per chunk, about what a provider flushes at a time


def event(name, payload):
    return f"event: {name}\ndata: {json.dumps(payload, separators=(',', ':'))}\n\n".encode()


def build_stream(mebibytes):
    """Chunked body: message_start, text deltas, message_delta, message_stop."""
    start = event("message_start", {"type": "message_start", "message": {
        "model": "claude-bench", "usage": {"input_tokens": 1000, "cache_read_input_tokens": 5000, "output_tokens": 1}}})
    delta = event("content_block_delta", {"type": "content_block_delta", "index": 0,
                                          "delta": {"type": "text_delta", "text": "lorem ipsum dolor sit amet " * 3}})
    end = event("message_delta", {"type": "message_delta", "delta": {"stop_reason": "end_turn"},
                                  "usage": {"output_tokens": 123456}}) + event("message_stop", {"type": "message_stop"})
    data = bytearray(start)
    while len(data) < (mebibytes << 20):
        data += delta
    data += end
    body = bytearray()
    for at in range(0, len(data), CHUNK_DATA):
        piece = data[at:at + CHUNK_DATA]
        body += b"%x\r\n" % len(piece) + piece + b"\r\n"
    body += b"0\r\n\r\n"
    return bytes(body)


HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"


def serve(conn, body):
    def respond(c, _head):
        c.sendall(HEAD)
        view = memoryview(body)
        for at in range(0, len(body), CHUNK_DATA + 16):
            c.sendall(view[at:at + CHUNK_DATA + 16])

    serve_requests(conn, respond)


def fetch(proxy_port, host, port, ca, expected):
    """One request through a fresh tunnel; returns MiB/s of the response."""
    raw = open_tunnel(proxy_port, host, port, nodelay=True)
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["http/1.1"])
    conn = ctx.wrap_socket(raw, server_hostname=host)
    start = time.perf_counter()
    conn.sendall(f"POST /v1/messages HTTP/1.1\r\nHost: {host}\r\nContent-Length: 2\r\n\r\n{{}}".encode())
    received = 0
    buf = bytearray(1 << 20)
    while received < expected:
        n = conn.recv_into(buf)
        if n == 0:
            break
        received += n
    elapsed = time.perf_counter() - start
    conn.close()
    assert received == expected, (received, expected)
    return received / (1 << 20) / elapsed


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def median(values):
    values = sorted(values)
    mid = len(values) // 2
    return values[mid] if len(values) % 2 else (values[mid - 1] + values[mid]) / 2


def main():
    build = sys.argv[1]
    mebibytes = int(sys.argv[2]) if len(sys.argv) > 2 else 256
    rounds = int(sys.argv[3]) if len(sys.argv) > 3 else 5
    tmp = tempfile.mkdtemp()
    up_ca, cert, key = make_upstream_certs(tmp)
    body = build_stream(mebibytes)
    upstream = tls_upstream_server(cert, key, lambda conn: serve(conn, body))
    port = free_port()
    whitelist = {"version": 1, "rules": [{"host": "127.0.0.1", "provider": "anthropic"}]}
    ca = os.path.join(tmp, "ca.pem")
    proxy = start_proxy(build, port, ca, TOVARIN_QUIB_PROXY_UPSTREAM_CA=up_ca, TOVARIN_QUIB_PROXY_DECRYPT_ALL="1",
                        TOVARIN_QUIB_WHITELIST=base64.b64encode(json.dumps(whitelist).encode()).decode())
    try:
        expected = len(HEAD) + len(body)
        gib = expected / (1 << 30)
        results = {"metered": ([], []), "unmetered": ([], [])}
        for round_ in range(rounds):
            line = f"round {round_ + 1}:"
            order = (("unmetered", "localhost"), ("metered", "127.0.0.1"))
            for name, host in order if round_ % 2 == 0 else order[::-1]:
                before = cpu_seconds(proxy.pid)
                speed = fetch(port, host, upstream, ca, expected)
                cpu = (cpu_seconds(proxy.pid) - before) / gib
                results[name][0].append(speed)
                results[name][1].append(cpu)
                line += f"   {name} {speed:6.0f} MiB/s, proxy CPU {cpu:5.2f} s/GiB"
            print(line)
        (m_speed, m_cpu), (p_speed, p_cpu) = results["metered"], results["unmetered"]
        print(f"median of {rounds}: unmetered {median(p_speed):.0f} MiB/s at {median(p_cpu):.2f} s/GiB, "
              f"metered {median(m_speed):.0f} MiB/s at {median(m_cpu):.2f} s/GiB")
        print(f"metering: throughput {(median(m_speed) / median(p_speed) - 1) * 100:+.1f}%, "
              f"proxy CPU per byte {(median(m_cpu) / median(p_cpu) - 1) * 100:+.1f}%")
    finally:
        proxy.kill()


if __name__ == "__main__":
    main()
