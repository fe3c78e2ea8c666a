#!/usr/bin/env python3
"""The proxy's cost of a cold intercepted tunnel: CONNECT, both TLS
handshakes and one GET of a small body on a new connection each time, through
quib-proxy (the upstream host metered by a whitelist rule) to a loopback TLS
upstream. Prints the proxy's CPU time per tunnel (user + system, from
/proc); with --callgrind OUT the proxy runs under callgrind, counting is
zeroed after the warm-up, and the instructions per tunnel are printed from the
profile written to OUT.

usage: bench/cold_tunnel.py BUILD_DIR [TUNNELS] [--callgrind OUT]
"""
import base64
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time

from benchlib import free_port, loopback_server, make_upstream_certs, open_tunnel, serve_requests, start_proxy

BODY = b"x" * 1024
WARM_UP = 5


def serve(conn):
    serve_requests(conn, lambda c, _head: c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % len(BODY) + BODY))


def upstream_server(cert, key):
    """A loopback TLS upstream like the shared harness's nginx: no session
    tickets, so every upstream handshake is a full one, and the client's
    order of cipher suites decides."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    ctx.num_tickets = 0
    ctx.options &= ~ssl.OP_CIPHER_SERVER_PREFERENCE

    def handshake(raw):
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return ctx.wrap_socket(raw, server_side=True)

    return loopback_server(serve, handshake)


def cold_request(proxy_port, upstream_port, ctx):
    raw = open_tunnel(proxy_port, "localhost", upstream_port, nodelay=True)
    with ctx.wrap_socket(raw, server_hostname="localhost") as tls:
        tls.sendall(b"GET /small HTTP/1.1\r\nHost: localhost\r\n\r\n")
        buf = b""
        while not buf.endswith(BODY):
            data = tls.recv(65536)
            if not data:
                raise RuntimeError(f"short response: {buf[:200]!r}")
            buf += data


def cpu_seconds(pid):
    """(user, system) CPU seconds of process `pid` so far, its ended threads included."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick


def total_instructions(profile):
    with open(profile) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError(f"no totals in {profile}")


def main():
    args = sys.argv[1:]
    out = None
    if "--callgrind" in args:
        i = args.index("--callgrind")
        out = os.path.abspath(args[i + 1])
        del args[i:i + 2]
    build = args[0]
    tunnels = int(args[1]) if len(args) > 1 else 300
    with tempfile.TemporaryDirectory() as tmp:
        up_ca, cert, key = make_upstream_certs(tmp)
        upstream_port = upstream_server(cert, key)
        rules = {"version": 1, "rules": [{"host": "localhost", "provider": "anthropic"}]}
        wrapper = ()
        if out:
            wrapper = ("valgrind", "--tool=callgrind", f"--callgrind-out-file={out}.%p", "--dump-instr=no")
        proxy_port = free_port()
        proxy = start_proxy(build, proxy_port, os.path.join(tmp, "proxy-ca.pem"), wrapper=wrapper,
                            TOVARIN_QUIB_PROXY_UPSTREAM_CA=up_ca,
                            TOVARIN_QUIB_WHITELIST=base64.b64encode(json.dumps(rules).encode()).decode())
        try:
            ctx = ssl.create_default_context(cafile=os.path.join(tmp, "proxy-ca.pem"))
            ctx.set_alpn_protocols(["http/1.1"])
            for _ in range(WARM_UP):
                cold_request(proxy_port, upstream_port, ctx)
            if out:
                subprocess.run(["callgrind_control", "--zero", str(proxy.pid)], check=True,
                               stdout=subprocess.DEVNULL)
            cpu0, wall0 = cpu_seconds(proxy.pid), time.monotonic()
            for _ in range(tunnels):
                cold_request(proxy_port, upstream_port, ctx)
            cpu1, wall1 = cpu_seconds(proxy.pid), time.monotonic()
            if out:
                # The last connection's thread may still be finishing.
                time.sleep(1)
                subprocess.run(["callgrind_control", "--dump=cold", str(proxy.pid)], check=True,
                               stdout=subprocess.DEVNULL)
        finally:
            proxy.terminate()
            proxy.wait()
        user, system = ((b - a) / tunnels * 1e6 for a, b in zip(cpu0, cpu1))
        print(f"{tunnels} cold tunnels: proxy CPU {user + system:.0f} µs per tunnel "
              f"(user {user:.0f}, system {system:.0f}), "
              f"wall {(wall1 - wall0) / tunnels * 1e3:.2f} ms per tunnel")
        if out:
            profile = os.path.join(os.path.dirname(out), os.path.basename(out) + f".{proxy.pid}.1")
            print(f"callgrind: {total_instructions(profile) / tunnels:.0f} instructions per tunnel ({profile})")


if __name__ == "__main__":
    main()
