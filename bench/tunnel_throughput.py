#!/usr/bin/env python3
"""Bulk throughput of a blind tunnel through quib-proxy next to a direct
loopback connection, measured in the same run.

usage: bench/tunnel_throughput.py BUILD_DIR [MEBIBYTES]
"""
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

CHUNK = 1 << 20


def sink_server():
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def serve():
        while True:
            conn, _ = srv.accept()
            threading.Thread(target=drain_and_echo_count, args=(conn,), daemon=True).start()

    threading.Thread(target=serve, daemon=True).start()
    return srv.getsockname()[1]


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


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def main():
    build = sys.argv[1]
    mebibytes = int(sys.argv[2]) if len(sys.argv) > 2 else 1024
    target = sink_server()
    port = free_port()
    tmp = tempfile.mkdtemp()
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVARIN_QUIB_")}
    env.update(TOVARIN_QUIB_PROXY_PORT=str(port), TOVARIN_QUIB_PROXY_CA=os.path.join(tmp, "ca.pem"))
    proxy = subprocess.Popen([os.path.join(build, "src", "quib-proxy")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        while b"listening on" not in proxy.stderr.readline():
            pass
        for round_ in range(3):
            direct = socket.create_connection(("127.0.0.1", target))
            d = push(direct, mebibytes)
            tunnel = socket.create_connection(("127.0.0.1", port))
            tunnel.sendall(f"CONNECT 127.0.0.1:{target} HTTP/1.1\r\n\r\n".encode())
            head = b""
            while not head.endswith(b"\r\n\r\n"):
                head += tunnel.recv(1)
            t = push(tunnel, mebibytes)
            print(f"round {round_ + 1}: direct {d:8.0f} MiB/s   through blind tunnel {t:8.0f} MiB/s   ({t / d * 100:.0f}%)")
    finally:
        proxy.kill()


if __name__ == "__main__":
    main()
