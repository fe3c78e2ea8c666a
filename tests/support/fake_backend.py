#!/usr/bin/env python3
"""A stand-in for the reporter's backend and aggregator in tests.

Listens on 127.0.0.1 on a port the system picks and prints "PORT <n>" on
standard output. It exits when its standard input reaches end of file, so it
never outlives the test that started it.

Every request outside /__control/ is recorded and answered from a plan:

  POST /__control/plan      {"path": P, "responses": [R, ...], "default": R}
      queues answers for requests to path P (the path without the query);
      once they are used up, "default" when given, else the built-in answer.
  GET  /__control/requests  the recorded requests, oldest first, as a JSON
      array of {"t_ms", "method", "path", "headers", "body", "peer_port"};
      t_ms is this process's monotonic clock at arrival, header names are
      lower case.

An answer R is {"status": int, "body": str}. The built-in answer is
200 {"data":{"token":"tok-<n>"}} for paths ending in "/auth.login" and
200 "{}" for every other path.

Options: --tls CERT KEY serves HTTPS with that certificate and key.
"""

import argparse
import json
import os
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class State:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []
        self.plans = {}
        self.defaults = {}
        self.logins = 0

    def answer_for(self, path):
        with self.lock:
            queued = self.plans.get(path)
            if queued:
                return queued.pop(0)
            if path in self.defaults:
                return self.defaults[path]
            if path.endswith("/auth.login"):
                self.logins += 1
                return {"status": 200, "body": json.dumps({"data": {"token": "tok-%d" % self.logins}})}
            return {"status": 200, "body": "{}"}


STATE = State()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def send(self, status, body):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        if self.path == "/__control/requests":
            with STATE.lock:
                text = json.dumps(STATE.requests)
            self.send(200, text)
        else:
            self.send(404, "")

    def do_POST(self):
        arrived = time.monotonic() * 1000.0
        body = self.read_body()
        path = self.path.split("?", 1)[0]
        if path == "/__control/plan":
            plan = json.loads(body)
            with STATE.lock:
                STATE.plans[plan["path"]] = list(plan.get("responses", []))
                if "default" in plan:
                    STATE.defaults[plan["path"]] = plan["default"]
            self.send(200, "{}")
            return
        record = {
            "t_ms": arrived,
            "method": self.command,
            "path": self.path,
            "headers": {name.lower(): value for name, value in self.headers.items()},
            "body": body.decode("utf-8", "replace"),
            "peer_port": self.client_address[1],
        }
        with STATE.lock:
            STATE.requests.append(record)
        answer = STATE.answer_for(path)
        self.send(int(answer.get("status", 200)), answer.get("body", ""))


def exit_when_parent_goes():
    while sys.stdin.buffer.read(4096):
        pass
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"))
    args = parser.parse_args()
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if args.tls:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.tls[0], args.tls[1])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=exit_when_parent_goes, daemon=True).start()
    print("PORT %d" % server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
