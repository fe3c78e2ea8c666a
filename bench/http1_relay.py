#!/usr/bin/env python3
"""Intercepted HTTP/1.1 through quib-proxy (decrypt-all) next to the same
client talking TLS to the same loopback upstream directly, in the same run:
warm keep-alive requests per second and bulk download MiB/s.

usage: bench/http1_relay.py BUILD_DIR [REQUESTS] [MEBIBYTES]
"""
import os
import socket
import ssl
import sys
import tempfile
import time

from benchlib import free_port, make_upstream_certs, open_tunnel, serve_requests, start_proxy, tls_upstream_server

SMALL_BODY = b"x" * 100
BLOCK = os.urandom(1 << 20)


def serve(conn, mebibytes):
    def respond(c, head):
        if head.startswith(b"GET /bulk"):
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (mebibytes << 20))
            for _ in range(mebibytes):
                c.sendall(BLOCK)
        else:
            c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(SMALL_BODY) + SMALL_BODY)

    serve_requests(conn, respond)


def connect(port, ca, proxy_port=None):
    if proxy_port:
        raw = open_tunnel(proxy_port, "localhost", port, nodelay=True)
    else:
        raw = socket.create_connection(("127.0.0.1", port))
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    ctx = ssl.create_default_context(cafile=ca)
    ctx.set_alpn_protocols(["http/1.1"])
    return ctx.wrap_socket(raw, server_hostname="localhost")


def read_response(sock, buf):
    while b"\r\n\r\n" not in buf:
        buf += sock.recv(65536)
    head, rest = buf.split(b"\r\n\r\n", 1)
    length = int(head.lower().split(b"content-length:")[1].split(b"\r\n")[0])
    got = len(rest)
    while got < length:
        data = sock.recv(1 << 20)
        if not data:
            raise RuntimeError("short body")
        got += len(data)
        rest = data
    return b""


def requests_per_second(sock, count):
    request = b"GET /small HTTP/1.1\r\nHost: localhost\r\n\r\n"
    for _ in range(200):  # warm-up
        sock.sendall(request)
        read_response(sock, b"")
    start = time.perf_counter()
    for _ in range(count):
        sock.sendall(request)
        read_response(sock, b"")
    return count / (time.perf_counter() - start)


def bulk_mib_per_second(sock, mebibytes):
    start = time.perf_counter()
    sock.sendall(b"GET /bulk HTTP/1.1\r\nHost: localhost\r\n\r\n")
    read_response(sock, b"")
    return mebibytes / (time.perf_counter() - start)


def main():
    build = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
    mebibytes = int(sys.argv[3]) if len(sys.argv) > 3 else 512
    tmp = tempfile.mkdtemp()
    upstream_ca, cert, key = make_upstream_certs(tmp)
    target = tls_upstream_server(cert, key, lambda conn: serve(conn, mebibytes))
    port = free_port()
    proxy_ca = os.path.join(tmp, "ca.pem")
    # The same proxy build without interception: the cost of the extra hop alone.
    blind_port = free_port()
    proxies = []
    try:
        proxies.append(start_proxy(build, port, proxy_ca, TOVARIN_QUIB_PROXY_DECRYPT_ALL="1",
                                   TOVARIN_QUIB_PROXY_UPSTREAM_CA=upstream_ca))
        proxies.append(start_proxy(build, blind_port, os.path.join(tmp, "blind-ca.pem"),
                                   TOVARIN_QUIB_PROXY_DECRYPT_ALL="0", TOVARIN_QUIB_PROXY_UPSTREAM_CA=upstream_ca))
        for round_ in range(3):
            d = requests_per_second(connect(target, upstream_ca), count)
            b = requests_per_second(connect(target, upstream_ca, blind_port), count)
            t = requests_per_second(connect(target, proxy_ca, port), count)
            print(f"round {round_ + 1}: keep-alive  direct {d:8.0f} req/s   blind tunnel {b:8.0f} req/s   "
                  f"through relay {t:8.0f} req/s   ({t / d * 100:.0f}% of direct)")
            d = bulk_mib_per_second(connect(target, upstream_ca), mebibytes)
            b = bulk_mib_per_second(connect(target, upstream_ca, blind_port), mebibytes)
            t = bulk_mib_per_second(connect(target, proxy_ca, port), mebibytes)
            print(f"round {round_ + 1}: bulk        direct {d:8.0f} MiB/s   blind tunnel {b:8.0f} MiB/s   "
                  f"through relay {t:8.0f} MiB/s   ({t / d * 100:.0f}% of direct)")
    finally:
        for proxy in proxies:
            proxy.kill()


if __name__ == "__main__":
    main()
