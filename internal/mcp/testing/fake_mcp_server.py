#!/usr/bin/env python3
"""A scripted MCP server for the tests: line-delimited JSON-RPC 2.0 on stdin/stdout.

Flags:
  --tool NAME=DESCRIPTION   offer this tool (repeatable); calls echo. Without any,
                            the standard tools below are offered.
  --mode MODE               noise | hang-init | exit-init | fail-list | bad-list |
                            paged (one tool a page, then nextCursor) |
                            endless-pages (a new nextCursor on every page) |
                            slow-list (tools/list answers after half a second) |
                            odd-names (descriptions end in a byte that is not UTF-8,
                            as Python lists such file names) (repeatable)
  --count FILE              append one line to FILE at every start

Standard tools and what a call does:
  echo        text: {"id", "name", "arguments"} of the request as JSON
  picture     text "before", an image part, text "after"
  env         text: the environment, one NAME=VALUE per line, sorted
  huge        text of arguments.bytes bytes
  fail        result marked isError with two text parts
  rpc_error   a JSON-RPC error answer
  bad_result  a result that is not an object
  hang        never answers
  exit        exits without answering
  exit_after  answers like echo, then exits
  close_input closes its standard input, answers like echo, then sleeps
  cut_emoji   text cut inside an emoji: a lone UTF-16 surrogate escape
"""
import json
import os
import sys
import time

STANDARD_TOOLS = [
    ("echo", "Echoes the arguments back"),
    ("picture", "Returns a tiny picture"),
    ("env", "Prints the environment"),
    ("huge", "Returns a very long text"),
    ("fail", "Always fails"),
    ("rpc_error", "Answers with a protocol error"),
    ("bad_result", "Answers with a malformed result"),
    ("hang", "Never answers"),
    ("exit", "Exits while working"),
    ("exit_after", "Answers, then exits"),
    ("close_input", "Stops reading requests"),
    ("cut_emoji", "Cuts a text inside an emoji"),
]
PNG = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg=="


def main():
    tools, modes, count = [], set(), None
    args = sys.argv[1:]
    i = 0
    while i < len(args):
        flag, value = args[i], args[i + 1] if i + 1 < len(args) else ""
        i += 2
        if flag == "--tool":
            name, _, desc = value.partition("=")
            tools.append((name, desc))
        elif flag == "--mode":
            modes.add(value)
        elif flag == "--count":
            count = value
    if count:
        with open(count, "a") as f:
            f.write("start %d\n" % os.getpid())
    if not tools:
        tools = STANDARD_TOOLS
    offered = {name for name, _ in tools}

    out = sys.stdout

    def send(obj):
        out.write(json.dumps(obj) + "\n")
        out.flush()

    def noise(msg_id):
        if "noise" not in modes:
            return
        out.write("server starting up, not JSON\n")
        out.write("\n")
        out.write("[1, 2, 3]\n")
        out.write('{"jsonrpc":"2.0","method":"notifications/message","params":{"level":"info"}}\n')
        out.write('{"jsonrpc":"2.0","id":%d,"method":"roots/list"}\n' % msg_id)
        out.write('{"jsonrpc":"2.0","id":%d,"result":{}}\n' % (msg_id + 1000))
        out.write('{"jsonrpc":"2.0","id":"%d","result":{}}\n' % msg_id)
        out.write('{"jsonrpc":"2.0","id":-1,"result":{}}\n')
        out.write("{not json at all\n")
        out.flush()

    def text(t):
        return {"type": "text", "text": t}

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        msg = json.loads(line)
        method, msg_id = msg.get("method"), msg.get("id")
        if msg_id is None:
            continue  # a notification
        if method == "initialize":
            if "hang-init" in modes:
                continue
            if "exit-init" in modes:
                sys.exit(3)
            noise(msg_id)
            send({"jsonrpc": "2.0", "id": msg_id, "result": {
                "protocolVersion": msg["params"]["protocolVersion"],
                "capabilities": {"tools": {}},
                "serverInfo": {"name": "fake", "version": "1"}}})
        elif method == "tools/list":
            noise(msg_id)
            if "slow-list" in modes:
                time.sleep(0.5)
            if "fail-list" in modes:
                send({"jsonrpc": "2.0", "id": msg_id,
                      "error": {"code": -32601, "message": "listing refused"}})
            elif "bad-list" in modes:
                send({"jsonrpc": "2.0", "id": msg_id, "result": {"tools": "nope"}})
            else:
                odd = os.fsdecode(b"\xff") if "odd-names" in modes else ""
                listed = [{"name": n, "description": d + odd,
                           "inputSchema": {"type": "object", "properties": {}}}
                          for n, d in tools]
                cursor = (msg.get("params") or {}).get("cursor")
                page = int(cursor) if cursor else 0
                if "endless-pages" in modes:
                    result = {"tools": [] if page else listed[:1], "nextCursor": str(page + 1)}
                elif "paged" in modes:
                    result = {"tools": listed[page:page + 1]}
                    if page + 1 < len(listed):
                        result["nextCursor"] = str(page + 1)
                else:
                    result = {"tools": listed}
                send({"jsonrpc": "2.0", "id": msg_id, "result": result})
        elif method == "tools/call":
            params = msg.get("params") or {}
            name, arguments = params.get("name"), params.get("arguments")
            noise(msg_id)

            def answer(result):
                send({"jsonrpc": "2.0", "id": msg_id, "result": result})

            echo = {"content": [text(json.dumps(
                {"id": msg_id, "name": name, "arguments": arguments}, sort_keys=True))]}
            if name not in offered:
                send({"jsonrpc": "2.0", "id": msg_id,
                      "error": {"code": -32602, "message": "unknown tool " + str(name)}})
            elif tools is not STANDARD_TOOLS or name == "echo":
                answer(echo)
            elif name == "picture":
                answer({"content": [text("before"),
                                    {"type": "image", "data": PNG, "mimeType": "image/png"},
                                    text("after")]})
            elif name == "env":
                answer({"content": [text("\n".join(
                    sorted("%s=%s" % kv for kv in os.environ.items())))]})
            elif name == "huge":
                answer({"content": [text("x" * int(arguments["bytes"]))]})
            elif name == "fail":
                answer({"content": [text("  disk "), text("full  ")], "isError": True})
            elif name == "rpc_error":
                send({"jsonrpc": "2.0", "id": msg_id,
                      "error": {"code": -32000, "message": "tool exploded"}})
            elif name == "bad_result":
                answer({"content": "not a list"})
            elif name == "hang":
                pass
            elif name == "exit":
                sys.exit(4)
            elif name == "exit_after":
                answer(echo)
                sys.exit(0)
            elif name == "cut_emoji":
                answer({"content": [text("smile \ud83d")]})
            elif name == "close_input":
                os.close(0)
                answer(echo)
                time.sleep(600)
        else:
            send({"jsonrpc": "2.0", "id": msg_id,
                  "error": {"code": -32601, "message": "method not found"}})


if __name__ == "__main__":
    main()
