"""Helpers the bench scripts share: loopback ports, the proxy process, a
throwaway upstream CA and certificate, a TLS upstream server, and CONNECT
tunnels through the proxy."""
import os
import socket
import ssl
import subprocess
import threading


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def start_proxy(build, port, ca_path, wrapper=(), **settings):
    """Runs BUILD/src/quib-proxy on `port` with its CA written to `ca_path` and
    the given TOVARIN_QUIB_* settings (those of this environment are dropped),
    under the command `wrapper` when one is given (a profiler). Returns the
    process once it logs "listening on"; its standard error is drained from
    then on."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("TOVARIN_QUIB_")}
    env.update(TOVARIN_QUIB_PROXY_PORT=str(port), TOVARIN_QUIB_PROXY_CA=ca_path, **settings)
    proxy = subprocess.Popen([*wrapper, os.path.join(build, "src", "quib-proxy")], env=env,
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    while True:
        line = proxy.stderr.readline()
        if not line:
            proxy.kill()
            raise RuntimeError(f"quib-proxy exited before listening (status {proxy.wait()})")
        if b"listening on" in line:
            break
    threading.Thread(target=proxy.stderr.read, daemon=True).start()
    return proxy


def make_upstream_certs(tmp):
    """A throwaway CA and a leaf for 127.0.0.1 and localhost in `tmp`;
    returns the paths (ca_pem, cert_pem, key_pem)."""
    ca_key, ca_pem = os.path.join(tmp, "up-ca.key"), os.path.join(tmp, "up-ca.pem")
    key, csr, pem = (os.path.join(tmp, n) for n in ("up.key", "up.csr", "up.pem"))
    ext = os.path.join(tmp, "ext.cnf")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    run = lambda *a: subprocess.run(a, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", ca_key, "-out", ca_pem, "-days", "1", "-subj", "/CN=bench upstream CA")
    run("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=localhost")
    run("openssl", "x509", "-req", "-in", csr, "-CA", ca_pem, "-CAkey", ca_key, "-CAcreateserial",
        "-out", pem, "-days", "1", "-extfile", ext)
    return ca_pem, pem, key


def serve_requests(conn, respond):
    """Reads request heads off a keep-alive connection and answers each with
    respond(conn, head) until the peer leaves; closes the connection."""
    buf = b""
    try:
        while True:
            while b"\r\n\r\n" not in buf:
                data = conn.recv(65536)
                if not data:
                    return
                buf += data
            head, buf = buf.split(b"\r\n\r\n", 1)
            respond(conn, head)
    except OSError:
        pass
    finally:
        conn.close()


def loopback_server(serve, wrap=lambda raw: raw):
    """A loopback TCP server that calls serve(wrap(socket)) on a thread of its
    own for every accepted connection (dropped when wrap raises OSError);
    returns its port."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)

    def accept():
        while True:
            raw, _ = srv.accept()
            try:
                conn = wrap(raw)
            except OSError:
                continue
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    return srv.getsockname()[1]


def tls_upstream_server(cert, key, serve):
    """A loopback_server whose connections complete a TLS handshake with
    `cert` first."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)

    def handshake(raw):
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return ctx.wrap_socket(raw, server_side=True)

    return loopback_server(serve, handshake)


def open_tunnel(proxy_port, host, port, nodelay=False):
    """A socket to the proxy on which CONNECT host:port was answered 200,
    positioned right after the answer's head."""
    raw = socket.create_connection(("127.0.0.1", proxy_port))
    if nodelay:
        raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    raw.sendall(f"CONNECT {host}:{port} HTTP/1.1\r\nHost: {host}:{port}\r\n\r\n".encode())
    answer = b""
    while not answer.endswith(b"\r\n\r\n"):
        data = raw.recv(1)
        if not data:
            raise RuntimeError(f"proxy closed the tunnel to {host}:{port}: {answer!r}")
        answer += data
    if b" 200 " not in answer.split(b"\r\n")[0]:
        raise RuntimeError(f"CONNECT {host}:{port} refused: {answer!r}")
    return raw
