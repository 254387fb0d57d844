#!/usr/bin/python3
"""A team-chat relay server for tests (Debian's python3-aiohttp and python3-nacl).

Run:   /usr/bin/python3 test_relay.py [--faults JSON|@FILE] [--blob-cap N] [--delay MS]
                                      [--ts-window SECONDS] [--cert PEM --key PEM] [--verbose]
                                      [--host ADDRESS] [--port N] [--state FILE]

It listens on 127.0.0.1 (or --host), port 0, and prints the port (a bare decimal number and
a line feed) as the first line of stdout; then it serves until killed. The
WebSocket and the file blocks share that port:

  ws://127.0.0.1:PORT/ws              relay messages (any path ending in "/ws")
  http://127.0.0.1:PORT/files/R/F     file blocks PUT / GET / DELETE (any prefix
                                      before "/files/" is accepted, so a relay
                                      address with a path prefix works too)

With --cert and --key it speaks TLS (wss:// and https://) instead.

A slow relay: with --delay MS every message is answered MS milliseconds after
it came (messages of one connection one after another, as they came).

Stopping and starting again (a relay outage): GET /admin/rooms gives the rooms
whole (members, events, numbering, watermarks, invite secrets); a relay started
with --state FILE holding that text begins with those rooms, and with --port N
it listens on that port instead of a free one, so clients find it again at its
old address.

What it checks
  "auth":        room known, user a member, nonce == "quorel-relay-auth-v1|" room "|" user,
                 Ed25519 sig over the nonce with the member's identity key,
                 key_sig over the relay-key message of x25519_pub, proto 2. A profile
                 given replaces the member's, with its profile_sig (kept unchecked,
                 as every field the members check themselves).
  "create_room": identity_pub 32 bytes and user_id derived from it, x25519_pub 32 bytes,
                 key_sig when a room id is given (an empty room id gets a new id),
                 proto 2; the owner may register the same room again.
  "join":        the room's invite secret, user_id derived from identity_pub, key_sig, proto 2.
  requests:      only after "auth", for the authenticated room and user (a room_id or
                 user_id that names another is refused); "post" carries exactly
                 one event of this room, authored by the authenticated user, with an id
                 and without a plain "body". Posts are idempotent per event id (the same
                 id answers the first seq again and pushes nothing).
  file blocks:   the six X-TC-* headers: room and file equal to the path, action equal to
                 the method (PUT upload, GET download, DELETE delete), X-TC-TS within
                 --ts-window seconds (default 300) of now, signature over
                 "teamchat-file-v1\\n<action>\\n<room>\\n<file>\\n<ts>" with X-TC-Pub,
                 and X-TC-Pub the identity key of a member of the room. PUT bodies above
                 --blob-cap bytes (default 105907776) are refused with 413; an existing
                 block gives 409; a missing one 404; ids that are not 1 to 64 lower-case
                 hexadecimal characters 400. Bad signature or time: 401; not a member
                 (or DELETE by another than the uploader or the room's owner): 403.
                 A stored PUT answers 201, a DELETE 204, a GET 200 with the bytes.
                 409 and 413 are answered as soon as known, without reading the rest
                 of the body. Fault rules act before these checks.

What it sends
  replies:  "ok" with room_id (and seq, event_id for "post"; events and watermarks
            for "sync", each left out when empty; members for "get_members" and "join")
            or "error" with a text in "error". "mark_read" gets no reply.
  pushes to the room's other authenticated connections (the sender's own other
  connections included):
            "event" {room_id, event} after a new post;
            "joined" {room_id, user_id, members} after a join;
            "typing" {room_id, user_id}; "presence" {room_id, presence: every entry};
            "read_receipt" {room_id, user_id, seq} after mark_read raised the read seq;
            "delivered" {room_id, user_id, seq} after a "sync" raised the syncing user's
            delivered seq to the room's last seq.

Fault script
  A JSON list of rules (or {"rules": [...]}), given with --faults (inline JSON or
  @file) or replaced at any time by POST /admin/faults with the JSON as body. Rules
  are tried in order; the first that matches a request and has uses left applies,
  once per request. Common keys:
    "on":     a message type ("auth", "post", "sync", "get_members", "set_presence",
              "typing", "mark_read", "create_room", "join"), "*" for any message,
              or an HTTP method of the file blocks: "PUT", "GET", "DELETE", "FILES" (any).
    "user":   only requests of this user id (optional).
    "file":   only file blocks with this file id (optional).
    "skip":   let this many matching requests pass first (default 0).
    "times":  how many requests it applies to (default 1; 0 = every one).
    "action": one of the lists below.
              "upgrade" is the WebSocket upgrade itself (never matched by "*").
    "process": whether the relay still handles the request (stores the post, and so
              on) before the fault; default true, but false for "close" and "oversize".
  Message actions:
    "drop"        no reply (e.g. a lost "ok": the post is stored all the same).
    "delay"       wait "ms" milliseconds, then answer normally.
    "push_first"  send the frames in "pushes" (default: one "typing" push) to this
                  connection before the reply; a frame without room_id gets the room's.
    "reply"       send "frame" (any JSON value) instead of the reply.
    "extend"      merge "fields" into the reply; a field set to null is removed
                  (e.g. {"room_id": null} gives "ok" without room_id).
    "append_events" add the events of "events" to a "sync" reply.
    "raw"         send the text "text" as one text frame instead of the reply.
    "oversize"    send a text frame of "bytes" bytes (default 64 MiB + 1) instead.
    "close"       close the connection instead of replying: with close code "code"
                  (default 1011), or with "abrupt": true drop the TCP connection.
    "seq_jump"    before numbering a post, add "by" (default 100) to the room's next
                  sequence number, or set it to "to".
  Upgrade action:
    "status"      answer the upgrade request with HTTP "status" (default 500) and the
                  body "text" instead of a WebSocket.
  File-block actions:
    "status"      answer "status" (e.g. 409, 413, 500) without doing anything.
    "redirect"    answer with "count" redirects in a row (default 1; each with status
                  "status", default 307, and a Location path on this relay that
                  begins "/redir/") before the real answer; with "to" (e.g.
                  "http://10.1.2.3:8080") the first redirect goes to that base
                  instead, with the same path.
    "flip"        GET: flip the lowest bit of the byte at "offset" (default: middle).
    "truncate"    GET: send only the first "bytes" bytes (default: half); with
                  "abort": true announce the full length and cut the connection.
    "stall"       send the headers and the first "bytes" bytes (GET, default 0), or
                  read nothing (PUT), then wait "ms" ms (default: an hour) and answer.
    "delay"       wait "ms" ms, then answer normally.
    "drop"        cut the connection without an answer.

Admin routes (for tests)
  POST /admin/faults   body: a fault script; replaces the current one.
  GET  /admin/state    rooms (members, events, last seq, watermarks, presence,
                       authenticated connections), blocks (sizes), fault uses left.
  GET  /admin/log      every message received ({"conn", "user_id", "frame"}; frames
                       that are not JSON as {"raw": text}) and every file request
                       ({"http", "path", "headers", "status"}), oldest first.
  POST /admin/push     body {"room_id", "frame"}: sends the frame to every authenticated
                       connection of the room; answers {"sent": n}.
  POST /admin/remove   body {"room_id", "user_id"}: the owner's removal of a member. The
                       member leaves the room's member list, and its "auth" and requests
                       are answered with the error "removed" until it joins again.
  POST /admin/forget   body {"room_id"}: the room loses its events, numbering and watermarks
                       (its members stay): a relay restored from an old copy of its state.
  GET  /admin/rooms    the rooms whole, as --state reads them.
"""

import argparse
import asyncio
import base64
import binascii
import hashlib
import hmac
import json
import os
import re
import ssl
import sys
import time

from aiohttp import WSMsgType, web
from nacl.exceptions import BadSignatureError
from nacl.signing import VerifyKey

MAX_FRAME = 64 * 1024 * 1024
FILE_BLOB_CAP = 105_907_776
PUSH_TYPES = ("event", "joined", "typing", "presence", "delivered", "read_receipt")
ID_RE = re.compile(r"^[0-9a-f]{1,64}$")
REDIR_RE = re.compile(r"^[0-9]+-[0-9]{3}$")
ACTION_OF_METHOD = {"PUT": "upload", "GET": "download", "DELETE": "delete"}


class Refused(Exception):
    """A request the relay answers with "error"."""


def user_id_from_identity(pub):
    if not pub:
        return ""
    return hashlib.sha256(pub).digest()[:8].hex()


def length_prefixed(b):
    return len(b).to_bytes(4, "big") + b


def relay_key_message(room, user, x25519_pub):
    return (b"quorel-relay-key-v1" + length_prefixed(room.encode()) +
            length_prefixed(user.encode()) + length_prefixed(x25519_pub))


def relay_auth_nonce(room, user):
    return ("quorel-relay-auth-v1|" + room + "|" + user).encode()


def file_signed_text(action, room, file_id, ts):
    return f"teamchat-file-v1\n{action}\n{room}\n{file_id}\n{ts}".encode()


def ed25519_ok(pub, msg, sig):
    if len(pub) != 32 or len(sig) != 64:
        return False
    try:
        VerifyKey(pub).verify(msg, sig)
        return True
    except (BadSignatureError, ValueError, TypeError):
        return False


def verify_relay_key(room, user, identity_pub, x25519_pub, sig):
    if len(identity_pub) != 32 or len(sig) != 64:
        return False
    if user_id_from_identity(identity_pub) != user:
        return False
    return ed25519_ok(identity_pub, relay_key_message(room, user, x25519_pub), sig)


def b64(b):
    return base64.b64encode(b).decode()


def get_str(msg, key):
    v = msg.get(key, "")
    if v is None:
        return ""
    if not isinstance(v, str):
        raise Refused(f"bad field {key}")
    return v


def get_bytes(msg, key):
    v = get_str(msg, key)
    try:
        return base64.b64decode(v, validate=True)
    except (binascii.Error, ValueError):
        raise Refused(f"bad field {key}")


def get_int(msg, key):
    v = msg.get(key, 0)
    if v is None:
        return 0
    if isinstance(v, bool) or not isinstance(v, int):
        raise Refused(f"bad field {key}")
    return v


class Room:
    def __init__(self, room_id, owner):
        self.id = room_id
        self.owner = owner
        self.name = ""
        self.policy = {}
        self.invite_secret = ""
        self.members = {}        # user id -> Member record (wire form)
        self.events = []         # stored events, ascending seq
        self.seq_of = {}         # event id -> seq
        self.next_seq = 1
        self.watermarks = {}     # user id -> [delivered, read]
        self.presence = {}       # user id -> status
        self.removed = []        # user ids removed from the room (until they join again)

    def last_seq(self):
        return self.events[-1]["seq"] if self.events else 0

    def saved(self):
        return dict(vars(self))

    @staticmethod
    def loaded(d):
        room = Room(d["id"], d["owner"])
        vars(room).update(d)
        return room

    def watermark_list(self):
        return [{"user_id": u, "delivered_seq": w[0], "read_seq": w[1]}
                for u, w in self.watermarks.items()]


class Conn:
    def __init__(self, relay, ws, request, number):
        self.relay = relay
        self.ws = ws
        self.request = request
        self.number = number
        self.room = None
        self.user = ""
        self.queue = asyncio.Queue()

    async def writer(self):
        while True:
            item = await self.queue.get()
            if item is None:
                return
            kind, value = item
            try:
                if kind == "text":
                    await self.ws.send_str(value)
                elif kind == "close":
                    await self.ws.close(code=value)
                    return
                elif kind == "abort":
                    transport = self.request.transport
                    if transport is not None:
                        transport.abort()
                    return
            except (ConnectionError, RuntimeError, asyncio.CancelledError):
                return

    def send(self, frame):
        self.queue.put_nowait(("text", json.dumps(frame, ensure_ascii=False)))

    def send_text(self, text):
        self.queue.put_nowait(("text", text))


class Faults:
    def __init__(self):
        self.rules = []

    def load(self, script):
        if isinstance(script, dict):
            script = script.get("rules", [])
        if not isinstance(script, list) or not all(isinstance(r, dict) for r in script):
            raise ValueError("a fault script is a list of rule objects")
        rules = []
        for r in script:
            r = dict(r)
            r.setdefault("times", 1)
            r.setdefault("skip", 0)
            r["_used"] = 0
            r["_seen"] = 0
            rules.append(r)
        self.rules = rules

    def match(self, on, user="", file_id=""):
        for r in self.rules:
            want = r.get("on", "*")
            if want == "*":
                if on.isupper() or on == "upgrade":
                    continue
            elif want == "FILES":
                if not on.isupper():
                    continue
            elif want != on:
                continue
            if r.get("user") and r["user"] != user:
                continue
            if r.get("file") and r["file"] != file_id:
                continue
            if r["times"] and r["_used"] >= r["times"]:
                continue
            r["_seen"] += 1
            if r["_seen"] <= r["skip"]:
                continue
            r["_used"] += 1
            return r
        return None

    def summary(self):
        return [{k: v for k, v in r.items() if not k.startswith("_")} |
                {"used": r["_used"]} for r in self.rules]


class Relay:
    def __init__(self, args):
        self.args = args
        self.rooms = {}
        self.blocks = {}         # (room, file) -> [bytes, uploader]
        self.conns = set()
        self.faults = Faults()
        self.log = []
        self.conn_counter = 0

    def note(self, entry):
        if len(self.log) < 100_000:
            self.log.append(entry)
        if self.args.verbose:
            print(json.dumps(entry, ensure_ascii=False)[:500], file=sys.stderr, flush=True)

    def room_conns(self, room_id, skip=None):
        return [c for c in self.conns if c.room == room_id and c is not skip]

    def push(self, room_id, frame, skip=None):
        for c in self.room_conns(room_id, skip):
            c.send(frame)

    # ---- WebSocket -------------------------------------------------------

    async def ws_handler(self, request):
        rule = self.faults.match("upgrade")
        if rule and rule.get("action") == "status":
            self.note({"http": "upgrade", "path": request.path, "status": int(rule.get("status", 500))})
            return web.Response(status=int(rule.get("status", 500)), text=rule.get("text", ""))
        ws = web.WebSocketResponse(max_msg_size=MAX_FRAME, autoping=True)
        await ws.prepare(request)
        self.conn_counter += 1
        conn = Conn(self, ws, request, self.conn_counter)
        writer = asyncio.create_task(conn.writer())
        try:
            async for m in ws:
                if m.type == WSMsgType.TEXT:
                    await self.on_text(conn, m.data)
                elif m.type == WSMsgType.BINARY:
                    self.note({"conn": conn.number, "user_id": conn.user, "frame": {"binary": len(m.data)}})
                    conn.send({"type": "error", "error": "binary frames are not accepted"})
                else:
                    break
        finally:
            self.conns.discard(conn)
            conn.queue.put_nowait(None)
            try:
                await asyncio.wait_for(writer, 5)
            except (asyncio.TimeoutError, asyncio.CancelledError):
                writer.cancel()
        return ws

    async def on_text(self, conn, text):
        try:
            msg = json.loads(text)
        except ValueError:
            msg = None
        if not isinstance(msg, dict):
            self.note({"conn": conn.number, "user_id": conn.user, "frame": {"raw": text[:10000]}})
            conn.send({"type": "error", "error": "not a JSON object"})
            return
        self.note({"conn": conn.number, "user_id": conn.user, "frame": msg})
        mtype = msg.get("type")
        if not isinstance(mtype, str):
            mtype = ""
        user = conn.user or (msg.get("user_id") if isinstance(msg.get("user_id"), str) else "")
        rule = self.faults.match(mtype, user)
        action = rule.get("action") if rule else None
        process = rule.get("process", action not in ("close", "oversize")) if rule else True

        if self.args.delay:
            await asyncio.sleep(self.args.delay / 1000)
        if action == "delay":
            await asyncio.sleep(rule.get("ms", 0) / 1000)
        reply, pushes = None, []
        if process:
            try:
                reply, pushes = self.handle(conn, mtype, msg, rule)
            except Refused as e:
                reply, pushes = {"type": "error", "error": str(e)}, []
        room_id = conn.room or get_str_safe(msg, "room_id")

        if action == "drop":
            reply = None
        elif action == "close":
            if rule.get("abrupt"):
                conn.queue.put_nowait(("abort", None))
            else:
                conn.queue.put_nowait(("close", int(rule.get("code", 1011))))
            reply = None
            pushes = pushes if process else []
        elif action == "push_first":
            for p in rule.get("pushes", [{"type": "typing", "user_id": "0000000000000000"}]):
                if isinstance(p, dict) and "room_id" not in p:
                    p = {"type": p.get("type"), "room_id": room_id} | p
                conn.send(p)
        elif action == "reply":
            conn.send(rule.get("frame"))
            reply = None
        elif action == "extend" and reply is not None:
            for k, v in rule.get("fields", {}).items():
                if v is None:
                    reply.pop(k, None)
                else:
                    reply[k] = v
        elif action == "append_events" and reply is not None:
            reply["events"] = reply.get("events", []) + list(rule.get("events", []))
        elif action == "raw":
            conn.send_text(str(rule.get("text", "")))
            reply = None
        elif action == "oversize":
            size = int(rule.get("bytes", MAX_FRAME + 1))
            head = '{"type":"ok","pad":"'
            conn.send_text(head + "x" * max(0, size - len(head) - 2) + '"}')
            reply = None

        if reply is not None:
            conn.send(reply)
        for target_room, frame, skip in pushes:
            self.push(target_room, frame, skip)

    def handle(self, conn, mtype, msg, rule):
        """Handles one message; gives the reply (or None) and pushes (room, frame, skip)."""
        if mtype == "create_room":
            return self.create_room(msg), []
        if mtype == "join":
            return self.join(msg)
        if mtype == "auth":
            return self.auth(conn, msg), []
        if mtype not in ("post", "sync", "get_members", "set_presence", "typing", "mark_read"):
            raise Refused(f"unknown type {mtype!r}")
        if conn.room is None:
            raise Refused("not authenticated")
        room = self.rooms[conn.room]
        rid = get_str(msg, "room_id")
        if rid and rid != room.id:
            raise Refused("room_id does not match the authenticated room")
        if conn.user not in room.members:
            raise Refused("removed" if conn.user in room.removed else "not a member")
        uid = get_str(msg, "user_id")
        if uid and uid != conn.user:
            raise Refused("user_id is not the authenticated user")
        ok = {"type": "ok", "room_id": room.id}
        if mtype == "post":
            return self.post(conn, room, msg, rule)
        if mtype == "sync":
            since = get_int(msg, "since_seq")
            events = [e for e in room.events if e["seq"] > since]
            pushes = []
            last = room.last_seq()
            wm = room.watermarks.setdefault(conn.user, [0, 0])
            if last > wm[0]:
                wm[0] = last
                pushes.append((room.id, {"type": "delivered", "room_id": room.id,
                                         "user_id": conn.user, "seq": last}, conn))
            if events:
                ok["events"] = events
            wms = room.watermark_list()
            if wms:
                ok["watermarks"] = wms
            return ok, pushes
        if mtype == "get_members":
            ok["members"] = list(room.members.values())
            return ok, []
        if mtype == "set_presence":
            status = get_str(msg, "status")
            if not status:
                raise Refused("status is empty")
            room.presence[conn.user] = status
            entries = [{"user_id": u, "status": s} for u, s in room.presence.items()]
            return ok, [(room.id, {"type": "presence", "room_id": room.id, "presence": entries}, conn)]
        if mtype == "typing":
            return ok, [(room.id, {"type": "typing", "room_id": room.id, "user_id": conn.user}, conn)]
        # mark_read: no reply
        seq = get_int(msg, "last_read_seq")
        wm = room.watermarks.setdefault(conn.user, [0, 0])
        if seq > wm[1]:
            wm[1] = seq
            return None, [(room.id, {"type": "read_receipt", "room_id": room.id,
                                     "user_id": conn.user, "seq": seq}, conn)]
        return None, []

    def check_identity(self, msg, room_id, need_key_sig):
        if get_int(msg, "proto") != 2:
            raise Refused("unsupported proto")
        user = get_str(msg, "user_id")
        ident = get_bytes(msg, "identity_pub")
        xpub = get_bytes(msg, "x25519_pub")
        if len(ident) != 32:
            raise Refused("identity_pub must be 32 bytes")
        if len(xpub) != 32:
            raise Refused("x25519_pub must be 32 bytes")
        if user_id_from_identity(ident) != user:
            raise Refused("user_id does not belong to identity_pub")
        key_sig = get_bytes(msg, "key_sig")
        if need_key_sig or key_sig:
            if not verify_relay_key(room_id, user, ident, xpub, key_sig):
                raise Refused("key_sig does not verify")
        profile_sig = get_str(msg, "profile_sig")
        return {"user_id": user, "identity_pub": b64(ident), "x25519_pub": b64(xpub),
                **({"x25519_sig": b64(key_sig)} if key_sig else {}),
                "role": "member", "status": "active", "profile": get_str(msg, "profile"),
                **({"profile_sig": profile_sig} if profile_sig else {})}

    def create_room(self, msg):
        room_id = get_str(msg, "room_id")
        if room_id and not ID_RE.match(room_id):
            raise Refused("bad room_id")
        new_id = room_id or os.urandom(8).hex()
        member = self.check_identity(msg, new_id, need_key_sig=bool(room_id))
        policy = msg.get("policy", {})
        if not isinstance(policy, dict):
            raise Refused("bad field policy")
        room = self.rooms.get(new_id)
        if room is not None and room.owner != member["user_id"]:
            raise Refused("room exists")
        if room is None:
            room = Room(new_id, member["user_id"])
            self.rooms[new_id] = room
        member["role"] = "owner"
        room.members[member["user_id"]] = member
        room.name = get_str(msg, "name") or room.name
        room.policy = policy
        secret = get_str(msg, "invite_secret")
        if secret:
            room.invite_secret = secret
        return {"type": "ok", "room_id": new_id}

    def join(self, msg):
        room_id = get_str(msg, "room_id")
        room = self.rooms.get(room_id)
        if room is None:
            raise Refused("unknown room")
        secret = get_str(msg, "invite_secret")
        if not room.invite_secret or not hmac.compare_digest(secret.encode(), room.invite_secret.encode()):
            raise Refused("invite not accepted")
        member = self.check_identity(msg, room_id, need_key_sig=True)
        if member["user_id"] in room.removed:
            room.removed.remove(member["user_id"])
        old = room.members.get(member["user_id"])
        if old is not None:
            member["role"] = old["role"]
        room.members[member["user_id"]] = member
        members = list(room.members.values())
        push = {"type": "joined", "room_id": room.id, "user_id": member["user_id"], "members": members}
        return {"type": "ok", "room_id": room.id, "members": members}, [(room.id, push, None)]

    def auth(self, conn, msg):
        if conn.room is not None:
            raise Refused("already authenticated")
        if get_int(msg, "proto") != 2:
            raise Refused("unsupported proto")
        room_id = get_str(msg, "room_id")
        user = get_str(msg, "user_id")
        room = self.rooms.get(room_id)
        if room is None:
            raise Refused("unknown room")
        member = room.members.get(user)
        if member is None:
            raise Refused("removed" if user in room.removed else "not a member")
        ident = base64.b64decode(member["identity_pub"])
        nonce = get_bytes(msg, "nonce")
        if nonce != relay_auth_nonce(room_id, user):
            raise Refused("bad nonce")
        if not ed25519_ok(ident, nonce, get_bytes(msg, "sig")):
            raise Refused("bad auth signature")
        xpub = get_bytes(msg, "x25519_pub")
        key_sig = get_bytes(msg, "key_sig")
        if len(xpub) != 32 or not verify_relay_key(room_id, user, ident, xpub, key_sig):
            raise Refused("key_sig does not verify")
        member["x25519_pub"] = b64(xpub)
        member["x25519_sig"] = b64(key_sig)
        profile = get_str(msg, "profile")
        if profile:
            member["profile"] = profile
            # Kept and reported as it came; the members check it.
            profile_sig = get_str(msg, "profile_sig")
            if profile_sig:
                member["profile_sig"] = profile_sig
            else:
                member.pop("profile_sig", None)
        conn.room = room_id
        conn.user = user
        self.conns.add(conn)
        return {"type": "ok", "room_id": room_id}

    def post(self, conn, room, msg, rule):
        events = msg.get("events")
        if not isinstance(events, list) or len(events) != 1 or not isinstance(events[0], dict):
            raise Refused("post carries exactly one event")
        ev = events[0]
        eid = get_str(ev, "id")
        if not eid:
            raise Refused("event without id")
        if get_str(ev, "room_id") != room.id:
            raise Refused("event of another room")
        if get_str(ev, "author_user_id") != conn.user:
            raise Refused("event author is not the authenticated user")
        if ev.get("body"):
            raise Refused("event carries a plain body")
        if eid in room.seq_of:
            seq = room.seq_of[eid]
            return {"type": "ok", "room_id": room.id, "seq": seq, "event_id": eid}, []
        if rule and rule.get("action") == "seq_jump":
            if "to" in rule:
                room.next_seq = int(rule["to"])
            else:
                room.next_seq += int(rule.get("by", 100))
        seq = room.next_seq
        room.next_seq += 1
        ev = dict(ev)
        ev["seq"] = seq
        room.events.append(ev)
        room.seq_of[eid] = seq
        return ({"type": "ok", "room_id": room.id, "seq": seq, "event_id": eid},
                [(room.id, {"type": "event", "room_id": room.id, "event": ev}, conn)])

    # ---- file blocks -----------------------------------------------------

    async def files_handler(self, request):
        parts = [p for p in request.path.split("/") if p]
        redirected = None
        if len(parts) >= 2 and parts[0] == "redir" and REDIR_RE.match(parts[1]):
            left, status = parts[1].split("-")
            redirected = (int(left), int(status))
            parts = parts[2:]
        if len(parts) < 3 or parts[-3] != "files":
            if request.method == "GET" and (request.path.endswith("/ws") or request.path == "/"):
                return await self.ws_handler(request)
            return web.Response(status=404, text="not found")
        room_id, file_id = parts[-2], parts[-1]
        entry = {"http": request.method, "path": request.path,
                 "headers": {k: v for k, v in request.headers.items() if k.lower().startswith("x-tc-")}}
        status = await self.file_request(request, room_id, file_id, redirected, entry)
        if isinstance(status, web.StreamResponse):
            entry["status"] = status.status
            self.note(entry)
            return status
        entry["status"] = status
        self.note(entry)
        return web.Response(status=status, text=f"{status}\n")

    def check_file_headers(self, request, room_id, file_id):
        h = request.headers
        action = ACTION_OF_METHOD.get(request.method)
        if action is None:
            return 405, ""
        if not ID_RE.match(room_id) or not ID_RE.match(file_id):
            return 400, ""
        if h.get("X-TC-Room") != room_id or h.get("X-TC-File") != file_id or h.get("X-TC-Action") != action:
            return 401, ""
        ts = h.get("X-TC-TS", "")
        if not ts.isdigit() or not ts.isascii() or abs(int(ts) - time.time()) > self.args.ts_window:
            return 401, ""
        try:
            pub = base64.b64decode(h.get("X-TC-Pub", ""), validate=True)
            sig = base64.b64decode(h.get("X-TC-Sig", ""), validate=True)
        except (binascii.Error, ValueError):
            return 401, ""
        if not ed25519_ok(pub, file_signed_text(action, room_id, file_id, ts), sig):
            return 401, ""
        room = self.rooms.get(room_id)
        if room is None:
            return 404, ""
        user = user_id_from_identity(pub)
        member = room.members.get(user)
        if member is None or member["identity_pub"] != b64(pub):
            return 403, ""
        return 0, user

    async def file_request(self, request, room_id, file_id, redirected, entry):
        if redirected is not None and redirected[0] > 0:
            return self.redirect_to(request, redirected[0] - 1, None, redirected[1])
        rule = None
        if redirected is None:
            rule = self.faults.match(request.method, "", file_id)
        action = rule.get("action") if rule else None
        if action == "delay":
            await asyncio.sleep(rule.get("ms", 0) / 1000)
        elif action == "status":
            return int(rule.get("status", 500))
        elif action == "drop":
            request.transport.abort()
            return web.Response(status=500)
        elif action == "redirect":
            count = int(rule.get("count", 1))
            return self.redirect_to(request, count - 1, rule.get("to"), int(rule.get("status", 307)))
        elif action == "stall" and request.method != "GET":
            await asyncio.sleep(rule.get("ms", 3_600_000) / 1000)

        status, user = self.check_file_headers(request, room_id, file_id)
        if status:
            return status
        key = (room_id, file_id)
        if request.method == "PUT":
            if key in self.blocks:
                return 409
            cap = self.args.blob_cap
            if request.content_length is not None and request.content_length > cap:
                return 413
            data = bytearray()
            async for chunk in request.content.iter_chunked(1 << 16):
                data += chunk
                if len(data) > cap:
                    return 413
            if key in self.blocks:
                return 409
            # Kept as received: a copy of a 100 MiB block would cost the relay
            # more than its reading did.
            self.blocks[key] = [data, user]
            entry["bytes"] = len(data)
            return 201
        if request.method == "DELETE":
            block = self.blocks.get(key)
            if block is None:
                return 404
            if block[1] != user and self.rooms[room_id].owner != user:
                return 403
            del self.blocks[key]
            return 204
        block = self.blocks.get(key)
        if block is None:
            return 404
        data = block[0]
        if action == "flip" and data:
            off = int(rule.get("offset", len(data) // 2))
            data = bytearray(data)
            data[off] ^= 0x01
            data = bytes(data)
        elif action == "truncate":
            cut = int(rule.get("bytes", len(data) // 2))
            if rule.get("abort"):
                resp = web.StreamResponse(status=200)
                resp.content_length = len(data)
                resp.content_type = "application/octet-stream"
                await resp.prepare(request)
                await resp.write(data[:cut])
                request.transport.abort()
                return resp
            data = data[:cut]
        elif action == "stall":
            resp = web.StreamResponse(status=200)
            resp.content_length = len(data)
            resp.content_type = "application/octet-stream"
            await resp.prepare(request)
            await resp.write(data[:int(rule.get("bytes", 0))])
            await asyncio.sleep(rule.get("ms", 3_600_000) / 1000)
            await resp.write(data[int(rule.get("bytes", 0)):])
            await resp.write_eof()
            return resp
        return await self.send_block(request, data)

    async def send_block(self, request, data):
        """The block in slices of 1 MiB, each sent as the client takes it: a
        whole block handed to the transport at once would first be copied
        into its buffer, which costs more (and varies more) than the send."""
        resp = web.StreamResponse(status=200)
        resp.content_length = len(data)
        resp.content_type = "application/octet-stream"
        await resp.prepare(request)
        view = memoryview(data)
        for at in range(0, len(data), 1 << 20):
            await resp.write(view[at:at + (1 << 20)])
        await resp.write_eof()
        return resp

    def redirect_to(self, request, left, to, status):
        path = request.path
        parts = [p for p in path.split("/") if p]
        if len(parts) >= 2 and parts[0] == "redir":
            path = "/" + "/".join(parts[2:])
        target = f"/redir/{left}-{status}{path}" if left > 0 else path
        if to:
            target = to.rstrip("/") + path
        return web.Response(status=status, headers={"Location": target})

    # ---- admin -----------------------------------------------------------

    async def admin_faults(self, request):
        try:
            self.faults.load(json.loads(await request.text() or "[]"))
        except ValueError as e:
            return web.json_response({"error": str(e)}, status=400)
        return web.json_response({"ok": True})

    async def admin_state(self, request):
        rooms = {}
        for r in self.rooms.values():
            rooms[r.id] = {
                "name": r.name, "owner": r.owner, "policy": r.policy,
                "members": list(r.members.values()),
                "events": r.events, "last_seq": r.last_seq(),
                "watermarks": r.watermark_list(),
                "presence": [{"user_id": u, "status": s} for u, s in r.presence.items()],
                "connections": sorted(c.user for c in self.room_conns(r.id)),
            }
        blocks = {f"{k[0]}/{k[1]}": len(v[0]) for k, v in self.blocks.items()}
        return web.json_response({"rooms": rooms, "blocks": blocks, "faults": self.faults.summary()})

    async def admin_rooms(self, request):
        return web.json_response([r.saved() for r in self.rooms.values()])

    async def admin_log(self, request):
        return web.json_response(self.log)

    async def admin_push(self, request):
        body = await request.json()
        conns = self.room_conns(body.get("room_id"))
        for c in conns:
            c.send(body.get("frame"))
        return web.json_response({"sent": len(conns)})

    async def admin_forget(self, request):
        body = await request.json()
        room = self.rooms.get(body.get("room_id"))
        if room is None:
            return web.json_response({"error": "no such room"}, status=404)
        room.events = []
        room.seq_of = {}
        room.next_seq = 1
        room.watermarks = {}
        return web.json_response({"ok": True})

    async def admin_remove(self, request):
        body = await request.json()
        room = self.rooms.get(body.get("room_id"))
        user = body.get("user_id")
        if room is None or user not in room.members:
            return web.json_response({"error": "no such member"}, status=404)
        del room.members[user]
        room.presence.pop(user, None)
        room.removed.append(user)
        return web.json_response({"ok": True})


def get_str_safe(msg, key):
    v = msg.get(key)
    return v if isinstance(v, str) else ""


async def serve(args):
    relay = Relay(args)
    if args.faults:
        text = args.faults
        if text.startswith("@"):
            with open(text[1:], encoding="utf-8") as f:
                text = f.read()
        relay.faults.load(json.loads(text))
    app = web.Application(client_max_size=MAX_FRAME)
    app.router.add_post("/admin/faults", relay.admin_faults)
    app.router.add_get("/admin/state", relay.admin_state)
    app.router.add_get("/admin/log", relay.admin_log)
    app.router.add_get("/admin/rooms", relay.admin_rooms)
    app.router.add_post("/admin/push", relay.admin_push)
    app.router.add_post("/admin/remove", relay.admin_remove)
    app.router.add_post("/admin/forget", relay.admin_forget)
    app.router.add_route("*", "/{tail:.*}", relay.files_handler)
    runner = web.AppRunner(app, access_log=None)
    await runner.setup()
    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)
    if args.state:
        with open(args.state, encoding="utf-8") as f:
            for d in json.load(f):
                room = Room.loaded(d)
                relay.rooms[room.id] = room
    site = web.TCPSite(runner, args.host, args.port, ssl_context=tls)
    await site.start()
    port = runner.addresses[0][1]
    print(port, flush=True)
    await asyncio.Event().wait()


def main():
    p = argparse.ArgumentParser(description="team-chat relay for tests")
    p.add_argument("--faults", default="", help="fault script: JSON text or @file")
    p.add_argument("--blob-cap", type=int, default=FILE_BLOB_CAP)
    p.add_argument("--ts-window", type=int, default=300)
    p.add_argument("--delay", type=int, default=0, help="answer every message after MS ms")
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--verbose", action="store_true")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (a test network's own address)")
    p.add_argument("--port", type=int, default=0, help="port to listen on; 0: a free one")
    p.add_argument("--state", default="", help="rooms to begin with (as GET /admin/rooms gives them)")
    args = p.parse_args()
    try:
        asyncio.run(serve(args))
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
