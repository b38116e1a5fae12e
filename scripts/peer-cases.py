#!/usr/bin/env python3
"""Hostile and odd HTTP peers on 127.0.0.1, each run against one or more fetch commands side by
side, so that what a client does with them can be compared case by case.

    scripts/peer-cases.py [--case NAME]... 'NAME=COMMAND' ...

COMMAND is a fetch command line (shell words) that takes curl's options; the case's own options
and URLs are put after it. Each row shows, per command, the exit status, what the output file
holds afterwards (it starts as "OLD") and the wall time. Every server runs on a free port of
127.0.0.1 and is stopped when its case ends.

    scripts/peer-cases.py 'curl=curl -sS' 'quilvane=build/default/tools/quilvane fetch -sS'
"""
import argparse
import os
import shlex
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HEAD_OK = b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(65536)
        if not chunk:
            return None
        data += chunk
    return data


def hold(conn, seconds=8):
    """Keeps the connection open without a word, as a server that waits for more would."""
    conn.settimeout(seconds)
    try:
        while conn.recv(65536):
            pass
    except (socket.timeout, OSError):
        pass


def reply_then_hold(reply):
    def serve(conn, n):
        if read_request(conn) is not None:
            conn.sendall(reply)
            hold(conn)
    return serve


def reply_then_close(reply):
    def serve(conn, n):
        if read_request(conn) is not None:
            conn.sendall(reply)
    return serve


def early_response(conn, n):
    # The answer to the first request comes with a second one nobody asked for.
    if n == 0:
        if read_request(conn) is not None:
            conn.sendall(HEAD_OK + b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nEVIL")
            hold(conn)
    else:
        if read_request(conn) is not None:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")
            hold(conn)


def head_with_body(conn, n):
    while read_request(conn) is not None:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody"
                     if n == 0 else b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\ngood")


def not_found_then_ok(conn, n):
    while read_request(conn) is not None:
        conn.sendall(b"HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\n\r\ngone" if n == 0
                     else b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
        n += 1


CHUNKED = b"HTTP/1.1 200 OK\r\n%s\r\n\r\n2\r\nok\r\n0\r\n\r\n"

PLAIN = [
    # name, server, options, URL paths, what the row shows
    ("status HTTP/1.1 OK", reply_then_hold(b"HTTP/1.1 OK\r\nContent-Length: 2\r\n\r\nok"),
     ["-f"], ["/a"]),
    ("status ICY 200 OK", reply_then_hold(b"ICY 200 OK\r\nContent-Length: 2\r\n\r\nok"), ["-f"],
     ["/a"]),
    ("status 000", reply_then_hold(b"HTTP/1.1 000 X\r\nContent-Length: 2\r\n\r\nok"), ["-f"],
     ["/a"]),
    ("status 099", reply_then_hold(b"HTTP/1.1 099 X\r\nContent-Length: 2\r\n\r\nok"), ["-f"],
     ["/a"]),
    ("status -404", reply_then_hold(b"HTTP/1.1 -404 X\r\nContent-Length: 2\r\n\r\nok"), ["-f"],
     ["/a"]),
    ("stray bytes before 404", reply_then_hold(b"x\r\nHTTP/1.1 404 X\r\nContent-Length: 2\r\n\r\nok"),
     ["-f"], ["/a"]),
    ("status 200x", reply_then_hold(b"HTTP/1.1 200x OK\r\nContent-Length: 2\r\n\r\nok"), ["-f"],
     ["/a"]),
    ("NUL in a field, kept open", reply_then_hold(b"HTTP/1.1 200 OK\r\nX: a\0b\r\nContent-Length: 2\r\n\r\nok"),
     [], ["/a"]),
    ("HTTP/0.9 reply, kept open", reply_then_hold(b"hello\n"), [], ["/a"]),
    ("a line after 100 that is no status line", reply_then_hold(b"HTTP/1.1 100 Continue\r\n\r\nhello\n"),
     [], ["/a"]),
    ("a response sent early (2 URLs)", early_response, [], ["/a", "/b"]),
    ("a body to HEAD (-I, 2 URLs)", head_with_body, ["-I"], ["/a", "/b"]),
    ("empty chunk-size line", reply_then_close(
        b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n\r\n3\r\nabc\r\n0\r\n\r\n"),
     [], ["/a"]),
    ("Transfer-Encoding: chunked,", reply_then_close(CHUNKED % b"Transfer-Encoding: chunked,"),
     [], ["/a"]),
    ("Transfer-Encoding: gzip + chunked fields", reply_then_close(
        CHUNKED % b"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked"), [], ["/a"]),
    ("Transfer-Encoding: chunked;x=1", reply_then_close(CHUNKED % b"Transfer-Encoding: chunked;x=1"),
     [], ["/a"]),
    ("304 over a kept file", reply_then_hold(b"HTTP/1.1 304 Not Modified\r\n\r\n"), [], ["/a"]),
    ("-f 404 whose body never ends", reply_then_hold(
        b"HTTP/1.1 404 Not Found\r\nContent-Length: 100000\r\n\r\npartial"), ["-f"], ["/a"]),
    ("-L 301 whose body runs to a close that never comes", None, ["-L"], ["/a"]),
    ("-f 404 then 200 (2 URLs)", not_found_then_ok, ["-f"], ["/a", "/b"]),
]


def redirect_to_close(port):
    def serve(conn, n):
        request = read_request(conn)
        if request is None:
            return
        if request.startswith(b"GET /a "):
            conn.sendall(b"HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:%d/b\r\n\r\n" % port)
            hold(conn)
        else:
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nhere")
            hold(conn)
    return serve


class Server:
    def __init__(self, serve, tls=None):
        self.serve = serve
        self.tls = tls
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = False
        self.threads = []
        self.accepted = 0
        self.thread = threading.Thread(target=self.loop, daemon=True)
        self.thread.start()

    def loop(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            n = self.accepted
            self.accepted += 1
            t = threading.Thread(target=self.run, args=(conn, n), daemon=True)
            t.start()
            self.threads.append(t)

    def run(self, conn, n):
        try:
            if self.tls is not None:
                self.tls(conn, n)
            else:
                self.serve(conn, n)
        except OSError:
            pass
        finally:
            try:
                conn.close()
            except OSError:
                pass

    def stop(self):
        self.stopping = True
        self.sock.close()


def tls_cases(folder):
    """HTTPS peers: a body without length ended by close_notify or by a bare TCP close."""
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                    "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                    "subjectAltName=IP:127.0.0.1"], check=True, capture_output=True)

    def serving(version, reply, notify):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        context.minimum_version = version
        context.maximum_version = version

        def serve(raw, n):
            conn = context.wrap_socket(raw, server_side=True)
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            conn.sendall(reply)
            time.sleep(0.1)
            if notify:
                conn.unwrap()  # close_notify, then the close
            else:
                raw.shutdown(socket.SHUT_RDWR)  # a bare FIN: no close_notify
        return serve

    body = b"HTTP/1.1 200 OK\r\n\r\nto the close"
    moved = b"HTTP/1.1 301 Moved\r\nLocation: /b\r\n\r\n"
    return cert, [
        ("TLS 1.3 body to the close, close_notify", serving(ssl.TLSVersion.TLSv1_3, body, True), [], ["/a"]),
        ("TLS 1.2 body to the close, close_notify", serving(ssl.TLSVersion.TLSv1_2, body, True), [], ["/a"]),
        ("TLS 1.3 body to the close, bare FIN", serving(ssl.TLSVersion.TLSv1_3, body, False), [], ["/a"]),
        ("TLS 1.3 -i 301 without body, bare FIN", serving(ssl.TLSVersion.TLSv1_3, moved, False), ["-i"], ["/a"]),
    ]


def run_one(serve, options, paths, command, cert):
    """One command against a server of its own: its connections are numbered from 0."""
    server = Server(serve, tls=serve if cert else None)
    if serve is None:
        server.serve = redirect_to_close(server.port)
    scheme = "https" if cert else "http"
    urls = [f"{scheme}://127.0.0.1:{server.port}{p}" for p in paths]
    try:
        with tempfile.TemporaryDirectory() as folder:
            out = os.path.join(folder, "out")
            with open(out, "wb") as f:
                f.write(b"OLD")
            args = shlex.split(command) + options + ["-o", out]
            if cert:
                args += ["--cacert", cert]
            args += urls
            start = time.monotonic()
            try:
                done = subprocess.run(args, capture_output=True, timeout=20)
                code, stdout = done.returncode, done.stdout
            except subprocess.TimeoutExpired:
                code, stdout = "hung", b""
            took = time.monotonic() - start
            held = open(out, "rb").read() if os.path.exists(out) else None
    finally:
        server.stop()
    shown = "no file" if held is None else repr(held[:24])[1:]
    extra = f", stdout {repr(stdout[:24])[1:]}" if stdout else ""
    return f"exit {code}, file {shown}{extra}, {took:.1f} s"


def run_case(name, serve, options, paths, commands, cert=None):
    cells = [f"{label}: " + run_one(serve, options, paths, command, cert)
             for label, command in commands]
    print(f"{name}\n    " + "\n    ".join(cells), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--case", action="append", help="run only the cases whose name holds this")
    parser.add_argument("commands", nargs="+", help="NAME=COMMAND")
    options = parser.parse_args()
    commands = [tuple(c.split("=", 1)) for c in options.commands]
    wanted = lambda name: not options.case or any(w in name for w in options.case)
    for name, serve, opts, paths in PLAIN:
        if wanted(name):
            run_case(name, serve, opts, paths, commands)
    with tempfile.TemporaryDirectory() as folder:
        cert, cases = tls_cases(folder)
        for name, serve, opts, paths in cases:
            if wanted(name):
                run_case(name, serve, opts, paths, commands, cert)


if __name__ == "__main__":
    sys.exit(main())
