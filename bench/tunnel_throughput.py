#!/usr/bin/env python3
"""Bulk throughput of a blind tunnel through quib-proxy next to a direct
loopback connection, measured in the same run.

usage: bench/tunnel_throughput.py BUILD_DIR [MEBIBYTES]
"""
import os
import socket
import sys
import tempfile
import time

from benchlib import free_port, loopback_server, open_tunnel, start_proxy

CHUNK = 1 << 20


def drain_and_echo_count(conn):
    total = 0
    while True:
        data = conn.recv(CHUNK)
        if not data:
            break
        total += len(data)
    conn.sendall(str(total).encode())
    conn.close()


def push(sock, mebibytes):
    block = os.urandom(CHUNK)
    start = time.perf_counter()
    for _ in range(mebibytes):
        sock.sendall(block)
    sock.shutdown(socket.SHUT_WR)
    reply = b""
    while True:
        data = sock.recv(64)
        if not data:
            break
        reply += data
    elapsed = time.perf_counter() - start
    assert int(reply) == mebibytes * CHUNK, reply
    return mebibytes / elapsed


def main():
    build = sys.argv[1]
    mebibytes = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    target = loopback_server(drain_and_echo_count)
    port = free_port()
    proxy = start_proxy(build, port, os.path.join(tempfile.mkdtemp(), "ca.pem"))
    try:
        for round_ in range(3):
            direct = socket.create_connection(("127.0.0.1", target))
            d = push(direct, mebibytes)
            t = push(open_tunnel(port, "127.0.0.1", target), mebibytes)
            print(f"round {round_ + 1}: direct {d:8.0f} MiB/s   through blind tunnel {t:8.0f} MiB/s   ({t / d * 100:.0f}%)")
    finally:
        proxy.kill()


if __name__ == "__main__":
    main()
