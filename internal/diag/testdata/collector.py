#!/usr/bin/env python3
"""A diagnostics collector on 127.0.0.1 for the tests, over HTTPS.

Makes a test CA (DIR/ca.pem) and a server certificate for 127.0.0.1 signed by
it, and a second, self-signed certificate no test trusts. Serves both on port
0 and prints one JSON line {"trusted": port, "untrusted": port}; then runs
until standard input closes.

Answers by path: /s/<status> answers that status; /stall waits until the
client gives up; /seq answers the statuses listed in DIR/seq (one a line,
consumed in order; 200 once empty); anything else 200. Each request is
appended to DIR/requests.jsonl as {"path", "auth", "body"}.
"""
import json
import os
import ssl
import subprocess
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DIR = sys.argv[1]
LOCK = threading.Lock()


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, cwd=DIR,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certs():
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=Quorel Test CA", "-keyout", "ca.key", "-out", "ca.pem",
            "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
            "-keyout", "server.key", "-out", "server.csr")
    with open(os.path.join(DIR, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key",
            "-CAcreateserial", "-days", "2", "-out", "server.pem", "-extfile", "ext.cnf")
    openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
            "-subj", "/CN=127.0.0.1", "-keyout", "rogue.key", "-out", "rogue.pem",
            "-addext", "subjectAltName=IP:127.0.0.1")


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8", "replace")
        with LOCK:
            with open(os.path.join(DIR, "requests.jsonl"), "a") as f:
                f.write(json.dumps({"path": self.path,
                                    "auth": self.headers.get("Authorization"),
                                    "body": body}) + "\n")
        status = 200
        if self.path.startswith("/s/"):
            status = int(self.path[3:])
        elif self.path == "/stall":
            time.sleep(60)
        elif self.path == "/seq":
            with LOCK:
                path = os.path.join(DIR, "seq")
                lines = open(path).read().split() if os.path.exists(path) else []
                if lines:
                    status = int(lines[0])
                    with open(path, "w") as f:
                        f.write("\n".join(lines[1:]))
        self.send_response(status)
        self.send_header("Content-Length", "2")
        self.end_headers()
        self.wfile.write(b"{}")


def serve(cert, key):
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(DIR, cert), os.path.join(DIR, key))
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server.server_address[1]


def main():
    make_certs()
    trusted = serve("server.pem", "server.key")
    untrusted = serve("rogue.pem", "rogue.key")
    print(json.dumps({"trusted": trusted, "untrusted": untrusted}), flush=True)
    sys.stdin.read()


main()
