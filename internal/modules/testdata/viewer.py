#!/usr/bin/env python3
"""A module for the tests, both of its programs in one script.

  viewer.py window --port P [--token T] --log FILE
      the window: listens on 127.0.0.1:P; each connection sends one line
      "TOKEN PATH"; a matching token appends "shown PATH" to FILE.
  viewer.py channel [--port P --token T]
      the channel: an MCP server on stdin/stdout with the tools "open" (shows
      a path in the window; headless it fails) and "preview" (two pictures,
      two texts and an empty picture).
"""
import json
import socket
import sys

PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="


def flags(args):
    out = {}
    for i in range(0, len(args) - 1, 2):
        out[args[i].lstrip("-")] = args[i + 1]
    return out


def window(opts):
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", int(opts["port"])))
    srv.listen(8)
    token = opts.get("token", "")
    with open(opts["log"], "a") as f:
        f.write("window token=%s\n" % token)
    while True:
        conn, _ = srv.accept()
        data = b""
        conn.settimeout(2)
        try:
            while not data.endswith(b"\n"):
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
        except OSError:
            pass
        line = data.decode().strip()
        got, _, path = line.partition(" ")
        if line:
            ok = got == token
            with open(opts["log"], "a") as f:
                f.write(("shown %s\n" % path) if ok else "refused\n")
            try:
                conn.sendall(b"ok\n" if ok else b"no\n")
            except OSError:
                pass
        conn.close()


def channel(opts):
    def send(obj):
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()

    for raw in sys.stdin:
        msg = json.loads(raw)
        method, mid = msg.get("method"), msg.get("id")
        if method == "initialize":
            send({"jsonrpc": "2.0", "id": mid, "result": {
                "protocolVersion": msg["params"]["protocolVersion"],
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "viewer", "version": "1"}}})
        elif method == "tools/list":
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [
                {"name": "open", "description": "Shows a document",
                 "inputSchema": {"type": "object"}},
                {"name": "preview", "description": "Pictures the window",
                 "inputSchema": {"type": "object"}}]}})
        elif method == "tools/call":
            name = msg["params"]["name"]
            if name == "open":
                if "port" not in opts:
                    result = {"isError": True, "content": [{"type": "text", "text": "headless"}]}
                else:
                    path = msg["params"]["arguments"]["path"]
                    s = socket.create_connection(("127.0.0.1", int(opts["port"])), timeout=5)
                    s.sendall(("%s %s\n" % (opts.get("token", ""), path)).encode())
                    answer = s.recv(16).decode().strip()
                    s.close()
                    if answer == "ok":
                        result = {"content": [{"type": "text", "text": "shown"}]}
                    else:
                        result = {"isError": True, "content": [{"type": "text", "text": "refused"}]}
            else:
                result = {"content": [
                    {"type": "image", "data": "Zmlyc3Q=", "mimeType": "image/gif"},
                    {"type": "text", "text": " page 1 "},
                    {"type": "image", "data": PNG},
                    {"type": "text", "text": "  "},
                    {"type": "image", "data": "", "mimeType": "image/jpeg"},
                    {"type": "text", "text": "port %s" % opts.get("port", "none")}]}
            send({"jsonrpc": "2.0", "id": mid, "result": result})
        elif mid is not None:
            send({"jsonrpc": "2.0", "id": mid, "result": {}})


if __name__ == "__main__":
    mode, opts = sys.argv[1], flags(sys.argv[2:])
    window(opts) if mode == "window" else channel(opts)
