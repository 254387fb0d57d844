#!/usr/bin/python3
"""Checks the test relay with a small client of its own that signs with nacl
exactly as the relay protocol's signed byte strings say."""

import asyncio
import base64
import hashlib
import json
import os
import ssl
import subprocess
import tempfile
import time
import unittest

import aiohttp
from nacl.public import PrivateKey
from nacl.signing import SigningKey

RELAY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "test_relay.py")
WAIT = 10  # seconds; only a bound for a hung relay, never a pacing delay


def b64(b):
    return base64.b64encode(b).decode()


def lp(b):
    return len(b).to_bytes(4, "big") + b


class Identity:
    def __init__(self, profile):
        self.sk = SigningKey.generate()
        self.pub = bytes(self.sk.verify_key)
        self.x = bytes(PrivateKey.generate().public_key)
        self.user = hashlib.sha256(self.pub).digest()[:8].hex()
        self.profile = profile

    def sign(self, msg):
        return self.sk.sign(msg).signature

    def key_sig(self, room, x=None):
        x = self.x if x is None else x
        return self.sign(b"quorel-relay-key-v1" + lp(room.encode()) + lp(self.user.encode()) + lp(x))

    def auth(self, room):
        nonce = ("quorel-relay-auth-v1|" + room + "|" + self.user).encode()
        return msg("auth", room_id=room, user_id=self.user, nonce=b64(nonce),
                   sig=b64(self.sign(nonce)), x25519_pub=b64(self.x),
                   key_sig=b64(self.key_sig(room)), proto=2, profile=self.profile)

    def create_room(self, room, secret, name="room"):
        return msg("create_room", room_id=room, user_id=self.user,
                   identity_pub=b64(self.pub), x25519_pub=b64(self.x),
                   key_sig=b64(self.key_sig(room)) if room else "", proto=2,
                   profile=self.profile, name=name,
                   policy={"assistant_read": "enabled", "assistant_draft": False,
                           "assistant_auto_send": False, "retention": ""},
                   invite_secret=secret)

    def join(self, room, secret):
        return msg("join", room_id=room, user_id=self.user, identity_pub=b64(self.pub),
                   x25519_pub=b64(self.x), key_sig=b64(self.key_sig(room)), proto=2,
                   profile=self.profile, invite_secret=secret)

    def file_headers(self, action, room, file_id, ts=None):
        ts = str(int(time.time()) if ts is None else ts)
        text = f"teamchat-file-v1\n{action}\n{room}\n{file_id}\n{ts}".encode()
        return {"X-TC-Room": room, "X-TC-File": file_id, "X-TC-Action": action,
                "X-TC-TS": ts, "X-TC-Pub": b64(self.pub), "X-TC-Sig": b64(self.sign(text))}


KEY_ORDER = ["type", "room_id", "user_id", "nonce", "sig", "identity_pub", "x25519_pub",
             "key_sig", "proto", "profile", "since_seq", "last_read_seq", "events", "status",
             "name", "policy", "invite_secret", "target_user_id"]


def msg(mtype, **fields):
    """A client message in the wire's key order, empty values left out, policy always."""
    fields["type"] = mtype
    fields.setdefault("policy", {"assistant_read": "", "assistant_draft": False,
                                 "assistant_auto_send": False, "retention": ""})
    return {k: fields[k] for k in KEY_ORDER if k in fields and (fields[k] or k == "policy")}


def event(author, room, eid=None, **extra):
    e = {"id": eid or os.urandom(8).hex(), "room_id": room, "seq": 0, "kind": "text",
         "author_user_id": author.user, "payloads": None, "sig": b64(os.urandom(64)),
         "created_at": int(time.time() * 1000)}
    e.update(extra)
    return e


def new_id():
    return os.urandom(8).hex()


PUSHES = ("event", "joined", "typing", "presence", "delivered", "read_receipt")


class Conn:
    def __init__(self, ws):
        self.ws = ws

    async def send(self, m):
        await self.ws.send_str(json.dumps(m))

    async def frame(self):
        m = await asyncio.wait_for(self.ws.receive(), WAIT)
        if m.type != aiohttp.WSMsgType.TEXT:
            return m
        return json.loads(m.data)

    async def reply(self, m=None):
        """Sends m (when given) and gives the next frame that is no push."""
        if m is not None:
            await self.send(m)
        while True:
            f = await self.frame()
            if not isinstance(f, dict) or f.get("type") not in PUSHES:
                return f

    async def push(self, ptype):
        while True:
            f = await self.frame()
            if isinstance(f, dict) and f.get("type") == ptype:
                return f


class RelayCase(unittest.IsolatedAsyncioTestCase):
    extra_args = []

    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen(["/usr/bin/python3", RELAY, *cls.extra_args],
                                    stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        cls.port = int(line)
        cls.base = f"http://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        cls.proc.terminate()
        cls.proc.wait()
        cls.proc.stdout.close()

    async def asyncSetUp(self):
        self.http = aiohttp.ClientSession()
        await self.faults([])
        self.a = Identity("Анна")
        self.b = Identity("Борис")
        self.room = new_id()
        self.secret = "s-" + new_id()

    async def asyncTearDown(self):
        await self.http.close()

    async def faults(self, script):
        async with self.http.post(self.base + "/admin/faults", data=json.dumps(script)) as r:
            self.assertEqual(r.status, 200)

    async def state(self):
        async with self.http.get(self.base + "/admin/state") as r:
            return await r.json()

    async def log(self):
        async with self.http.get(self.base + "/admin/log") as r:
            return await r.json()

    async def dial(self, **kw):
        ws = await self.http.ws_connect(f"ws://127.0.0.1:{self.port}/ws", max_msg_size=64 << 20, **kw)
        self.addAsyncCleanup(ws.close)
        return Conn(ws)

    async def one_shot(self, m):
        c = await self.dial()
        r = await c.reply(m)
        await c.ws.close()
        return r

    async def setup_room(self):
        """Room of a (owner) and b (joined); gives both authenticated connections."""
        r = await self.one_shot(self.a.create_room(self.room, self.secret))
        self.assertEqual(r, {"type": "ok", "room_id": self.room})
        r = await self.one_shot(self.b.join(self.room, self.secret))
        self.assertEqual(r["type"], "ok", r)
        ca, cb = await self.dial(), await self.dial()
        self.assertEqual((await ca.reply(self.a.auth(self.room)))["type"], "ok")
        self.assertEqual((await cb.reply(self.b.auth(self.room)))["type"], "ok")
        return ca, cb


class MainPathTest(RelayCase):
    async def test_room_join_post_push_sync_members_presence_read(self):
        r = await self.one_shot(self.a.create_room(self.room, self.secret))
        self.assertEqual(r, {"type": "ok", "room_id": self.room})
        ca = await self.dial()
        self.assertEqual((await ca.reply(self.a.auth(self.room)))["type"], "ok")

        r = await self.one_shot(self.b.join(self.room, self.secret))
        self.assertEqual(r["type"], "ok")
        members = {m["user_id"]: m for m in r["members"]}
        self.assertEqual(set(members), {self.a.user, self.b.user})
        self.assertEqual(members[self.a.user]["role"], "owner")
        self.assertEqual(members[self.b.user]["role"], "member")
        for ident in (self.a, self.b):
            m = members[ident.user]
            self.assertEqual(m["identity_pub"], b64(ident.pub))
            self.assertEqual(base64.b64decode(m["x25519_sig"]), ident.key_sig(self.room))
            self.assertEqual(m["status"], "active")
        joined = await ca.push("joined")
        self.assertEqual(joined["user_id"], self.b.user)

        cb = await self.dial()
        self.assertEqual((await cb.reply(self.b.auth(self.room)))["type"], "ok")

        e1 = event(self.a, self.room, mentions=["x"], unknown_key={"kept": True})
        r = await ca.reply(msg("post", room_id=self.room, events=[e1]))
        self.assertEqual((r["type"], r["seq"], r["room_id"]), ("ok", 1, self.room))
        pushed = await cb.push("event")
        self.assertEqual(pushed["event"], e1 | {"seq": 1})
        self.assertEqual(list(pushed["event"]), list(e1))  # key order kept

        # The same event id again: the first seq, no second copy, no push.
        r = await ca.reply(msg("post", room_id=self.room, events=[e1]))
        self.assertEqual(r["seq"], 1)
        e2 = event(self.a, self.room)
        self.assertEqual((await ca.reply(msg("post", room_id=self.room, events=[e2])))["seq"], 2)
        self.assertEqual((await cb.push("event"))["event"]["id"], e2["id"])

        r = await cb.reply(msg("sync", room_id=self.room))
        self.assertEqual([e["seq"] for e in r["events"]], [1, 2])
        self.assertEqual(r["events"][0], e1 | {"seq": 1})
        r = await cb.reply(msg("sync", room_id=self.room, since_seq=2))
        self.assertNotIn("events", r)
        self.assertIn({"user_id": self.b.user, "delivered_seq": 2, "read_seq": 0}, r["watermarks"])
        self.assertEqual((await ca.push("delivered"))["seq"], 2)

        r = await ca.reply(msg("get_members", room_id=self.room))
        self.assertEqual({m["user_id"] for m in r["members"]}, {self.a.user, self.b.user})

        r = await cb.reply(msg("set_presence", room_id=self.room, user_id=self.b.user, status="away"))
        self.assertEqual(r["type"], "ok")
        p = await ca.push("presence")
        self.assertEqual(p["presence"], [{"user_id": self.b.user, "status": "away"}])
        self.assertEqual((await cb.reply(msg("typing", room_id=self.room, user_id=self.b.user)))["type"], "ok")
        self.assertEqual((await ca.push("typing"))["user_id"], self.b.user)

        # mark_read has no reply: the next frame is the reply to the following request.
        await cb.send(msg("mark_read", room_id=self.room, last_read_seq=2))
        r = await cb.reply(msg("get_members", room_id=self.room))
        self.assertIn("members", r)
        self.assertEqual((await ca.push("read_receipt"))["seq"], 2)
        st = (await self.state())["rooms"][self.room]
        self.assertIn({"user_id": self.b.user, "delivered_seq": 2, "read_seq": 2}, st["watermarks"])
        self.assertEqual(st["last_seq"], 2)
        self.assertEqual(st["connections"], sorted([self.a.user, self.b.user]))

    async def test_create_room_without_id_gets_one_and_owner_may_register_again(self):
        r = await self.one_shot(self.a.create_room("", self.secret))
        self.assertEqual(r["type"], "ok")
        self.assertRegex(r["room_id"], "^[0-9a-f]{16}$")
        r = await self.one_shot(self.a.create_room(self.room, self.secret))
        self.assertEqual(r["room_id"], self.room)
        r = await self.one_shot(self.a.create_room(self.room, self.secret))
        self.assertEqual(r["room_id"], self.room)
        r = await self.one_shot(self.b.create_room(self.room, "other"))
        self.assertEqual(r, {"type": "error", "error": "room exists"})


class RefusalTest(RelayCase):
    async def test_handshake_and_request_refusals(self):
        await self.setup_room()
        stranger = Identity("Чужой")
        forged = self.b.auth(self.room)
        forged["key_sig"] = b64(stranger.key_sig(self.room, self.b.x))
        other_room_key = self.b.auth(self.room)
        other_room_key["key_sig"] = b64(self.b.key_sig(new_id()))
        bad_sig = self.b.auth(self.room)
        bad_sig["sig"] = b64(stranger.sign(base64.b64decode(bad_sig["nonce"])))
        bad_nonce = self.b.auth(self.room)
        bad_nonce["nonce"] = b64(b"quorel-relay-auth-v1|" + self.room.encode() + b"|x")
        no_proto = self.b.auth(self.room)
        del no_proto["proto"]
        cases = [
            ("bad auth signature", bad_sig, "bad auth signature"),
            ("forged key_sig", forged, "key_sig does not verify"),
            ("key_sig of another room", other_room_key, "key_sig does not verify"),
            ("non-member", stranger.auth(self.room), "not a member"),
            ("unknown room", self.a.auth(new_id()), "unknown room"),
            ("other nonce", bad_nonce, "bad nonce"),
            ("no proto", no_proto, "unsupported proto"),
            ("request before auth", msg("sync", room_id=self.room), "not authenticated"),
            ("unknown type", msg("shout", room_id=self.room), "unknown type 'shout'"),
            ("join with a wrong secret", stranger.join(self.room, "guess"), "invite not accepted"),
            ("join with a forged key_sig",
             stranger.join(self.room, self.secret) | {"key_sig": b64(self.a.key_sig(self.room))},
             "key_sig does not verify"),
            ("create_room for another's key",
             stranger.create_room(new_id(), "") | {"user_id": self.a.user},
             "user_id does not belong to identity_pub"),
        ]
        for name, m, want in cases:
            with self.subTest(name):
                r = await self.one_shot(m)
                self.assertEqual(r, {"type": "error", "error": want})
        st = await self.state()
        self.assertNotIn(stranger.user, {m["user_id"] for m in st["rooms"][self.room]["members"]})

    async def test_post_refusals(self):
        ca, _ = await self.setup_room()
        e_body = event(self.a, self.room, body=b64(b"plain"))
        cases = [
            ("author is someone else", [event(self.b, self.room)], "event author is not the authenticated user"),
            ("event of another room", [event(self.a, new_id())], "event of another room"),
            ("plain body", [e_body], "event carries a plain body"),
            ("two events", [event(self.a, self.room), event(self.a, self.room)], "post carries exactly one event"),
            ("no id", [event(self.a, self.room, eid="") | {"id": ""}], "event without id"),
        ]
        for name, events, want in cases:
            with self.subTest(name):
                r = await ca.reply(msg("post", room_id=self.room, events=events))
                self.assertEqual(r, {"type": "error", "error": want})
        r = await ca.reply(msg("sync", room_id=new_id()))
        self.assertEqual(r["error"], "room_id does not match the authenticated room")
        r = await ca.reply(msg("typing", room_id=self.room, user_id=self.b.user))
        self.assertEqual(r["error"], "user_id is not the authenticated user")
        r = await ca.reply(msg("sync", room_id=self.room, since_seq="1"))
        self.assertEqual(r["error"], "bad field since_seq")
        await ca.ws.send_str("[1,2")
        self.assertEqual((await ca.reply())["error"], "not a JSON object")
        self.assertEqual((await self.state())["rooms"][self.room]["last_seq"], 0)


class BlockTest(RelayCase):
    extra_args = ["--blob-cap", "1000"]

    async def req(self, method, ident, room, fid, data=None, ts=None, action=None, **kw):
        action = action or {"PUT": "upload", "GET": "download", "DELETE": "delete"}[method]
        h = ident.file_headers(action, room, fid, ts)
        async with self.http.request(method, f"{self.base}/files/{room}/{fid}", data=data,
                                     headers=h, allow_redirects=False, **kw) as r:
            return r.status, await r.read(), r.headers

    async def test_put_get_delete_and_refusals(self):
        await self.setup_room()
        fid = new_id()
        blob = os.urandom(900)

        async def chunks():
            for i in range(0, len(blob), 100):
                yield blob[i:i + 100]

        status, _, _ = await self.req("PUT", self.a, self.room, fid, chunks())
        self.assertEqual(status, 201)
        self.assertEqual((await self.req("PUT", self.a, self.room, fid, b"again"))[0], 409)
        status, body, _ = await self.req("GET", self.b, self.room, fid)
        self.assertEqual((status, body), (200, blob))

        stranger = Identity("Чужой")
        now = int(time.time())
        cases = [
            ("stale time", dict(method="GET", ident=self.b, ts=now - 301), 401),
            ("future time", dict(method="GET", ident=self.b, ts=now + 301), 401),
            ("action of another method", dict(method="GET", ident=self.b, action="delete"), 401),
            ("non-member", dict(method="GET", ident=stranger), 403),
            ("delete by another member", dict(method="DELETE", ident=self.b), 403),
        ]
        for name, kw, want in cases:
            with self.subTest(name):
                self.assertEqual((await self.req(room=self.room, fid=fid, **kw))[0], want)

        forged = self.b.file_headers("download", self.room, fid)
        forged["X-TC-Sig"] = b64(stranger.sign(b"teamchat-file-v1\ndownload\n" +
                                               f"{self.room}\n{fid}\n{forged['X-TC-TS']}".encode()))
        async with self.http.get(f"{self.base}/files/{self.room}/{fid}", headers=forged) as r:
            self.assertEqual(r.status, 401)
        moved = self.b.file_headers("download", self.room, fid)
        async with self.http.get(f"{self.base}/files/{self.room}/{new_id()}", headers=moved) as r:
            self.assertEqual(r.status, 401)

        self.assertEqual((await self.req("DELETE", self.a, self.room, fid))[0], 204)
        self.assertEqual((await self.req("GET", self.b, self.room, fid))[0], 404)
        over = new_id()
        self.assertEqual((await self.req("PUT", self.a, self.room, over, os.urandom(1001)))[0], 413)

        async def streamed_over_cap():
            for _ in range(11):
                yield os.urandom(100)

        self.assertEqual((await self.req("PUT", self.a, self.room, over, streamed_over_cap()))[0], 413)
        self.assertNotIn(f"{self.room}/{over}", (await self.state())["blocks"])

    async def test_block_faults(self):
        await self.setup_room()
        fid = new_id()
        blob = bytes(range(200))
        self.assertEqual((await self.req("PUT", self.a, self.room, fid, blob))[0], 201)

        await self.faults([{"on": "GET", "action": "flip", "offset": 3}])
        body = (await self.req("GET", self.b, self.room, fid))[1]
        self.assertEqual(len(body), 200)
        self.assertEqual([i for i in range(200) if body[i] != blob[i]], [3])
        self.assertEqual((await self.req("GET", self.b, self.room, fid))[1], blob)  # used once

        await self.faults([{"on": "GET", "action": "truncate", "bytes": 50}])
        self.assertEqual((await self.req("GET", self.b, self.room, fid))[1], blob[:50])
        await self.faults([{"on": "GET", "action": "truncate", "bytes": 50, "abort": True}])
        with self.assertRaises(aiohttp.ClientPayloadError):
            await self.req("GET", self.b, self.room, fid)

        await self.faults([{"on": "FILES", "action": "drop"}])
        with self.assertRaises(aiohttp.ServerDisconnectedError):
            await self.req("GET", self.b, self.room, fid)
        await self.faults([{"on": "GET", "action": "delay", "ms": 1}])
        self.assertEqual((await self.req("GET", self.b, self.room, fid))[1], blob)

        for code in (409, 413):
            await self.faults([{"on": "PUT", "action": "status", "status": code}])
            self.assertEqual((await self.req("PUT", self.a, self.room, new_id(), b"x"))[0], code)

        # A stalled answer: the headers and 10 bytes come, the rest never does.
        await self.faults([{"on": "GET", "action": "stall", "bytes": 10}])
        h = self.b.file_headers("download", self.room, fid)
        async with self.http.get(f"{self.base}/files/{self.room}/{fid}", headers=h) as r:
            self.assertEqual(await r.content.readexactly(10), blob[:10])
            with self.assertRaises(asyncio.TimeoutError):
                await asyncio.wait_for(r.content.read(1), 0.3)

    async def test_redirects(self):
        await self.setup_room()
        fid = new_id()
        self.assertEqual((await self.req("PUT", self.a, self.room, fid, b"block"))[0], 201)
        for count, code in ((1, 307), (2, 302), (3, 308)):
            with self.subTest(count=count):
                await self.faults([{"on": "GET", "action": "redirect", "count": count, "status": code}])
                url, hops = f"{self.base}/files/{self.room}/{fid}", 0
                while True:
                    h = self.b.file_headers("download", self.room, fid)
                    async with self.http.get(url, headers=h, allow_redirects=False) as r:
                        if r.status != code:
                            self.assertEqual((r.status, await r.read()), (200, b"block"))
                            break
                        url = self.base + r.headers["Location"]
                        hops += 1
                self.assertEqual(hops, count)
        await self.faults([{"on": "GET", "action": "redirect", "to": "http://10.9.8.7:81"}])
        _, _, headers = await self.req("GET", self.b, self.room, fid)
        self.assertEqual(headers["Location"], f"http://10.9.8.7:81/files/{self.room}/{fid}")


class MessageFaultTest(RelayCase):
    async def test_lost_ok_keeps_the_post_and_repost_answers_its_seq(self):
        ca, cb = await self.setup_room()
        await self.faults([{"on": "post", "action": "drop"}])
        e = event(self.a, self.room)
        await ca.send(msg("post", room_id=self.room, events=[e]))
        self.assertIn("members", await ca.reply(msg("get_members", room_id=self.room)))
        self.assertEqual((await cb.push("event"))["event"]["id"], e["id"])
        self.assertEqual((await ca.reply(msg("post", room_id=self.room, events=[e])))["seq"], 1)

        frame = {"type": "event", "room_id": self.room, "event": {"id": "x", "room_id": new_id()}}
        async with self.http.post(self.base + "/admin/push",
                                  data=json.dumps({"room_id": self.room, "frame": frame})) as r:
            self.assertEqual(await r.json(), {"sent": 2})
        self.assertEqual(await cb.push("event"), frame)

    async def test_reply_faults(self):
        ca, _ = await self.setup_room()
        post = lambda: msg("post", room_id=self.room, events=[event(self.a, self.room)])
        await self.faults([{"on": "post", "action": "push_first",
                            "pushes": [{"type": "typing", "user_id": "u"},
                                       {"type": "event", "event": {"id": "x"}}]}])
        await ca.send(post())
        frames = [await ca.frame() for _ in range(3)]
        self.assertEqual([f["type"] for f in frames], ["typing", "event", "ok"])
        self.assertEqual(frames[0]["room_id"], self.room)

        await self.faults([{"on": "post", "action": "reply", "frame": {"type": "joined_late"}}])
        self.assertEqual(await ca.reply(post()), {"type": "joined_late"})
        await self.faults([{"on": "post", "action": "extend", "fields": {"seq": "7"}}])
        self.assertEqual((await ca.reply(post()))["seq"], "7")
        await self.faults([{"on": "post", "action": "seq_jump", "by": 100}])
        self.assertEqual((await ca.reply(post()))["seq"], 104)
        await self.faults([{"on": "post", "action": "seq_jump", "to": 2 ** 53 + 1}])
        self.assertEqual((await ca.reply(post()))["seq"], 2 ** 53 + 1)
        r = await ca.reply(msg("sync", room_id=self.room, since_seq=104))
        self.assertEqual([e["seq"] for e in r["events"]], [2 ** 53 + 1])
        await self.faults([{"on": "sync", "action": "append_events",
                            "events": [{"id": "z", "room_id": "other", "seq": -5}]}])
        r = await ca.reply(msg("sync", room_id=self.room, since_seq=104))
        self.assertEqual([e["seq"] for e in r["events"]], [2 ** 53 + 1, -5])
        await self.faults([{"on": "sync", "action": "raw", "text": "{\"type\":"}])
        await ca.send(msg("sync", room_id=self.room))
        m = await asyncio.wait_for(ca.ws.receive(), WAIT)
        self.assertEqual(m.data, "{\"type\":")

    async def test_create_room_ok_without_room_id(self):
        await self.faults([{"on": "create_room", "action": "extend", "fields": {"room_id": None}}])
        self.assertEqual(await self.one_shot(self.a.create_room(self.room, self.secret)), {"type": "ok"})
        # Registered all the same: the owner's next registration answers normally.
        self.assertEqual((await self.one_shot(self.a.create_room(self.room, self.secret)))["room_id"], self.room)

    async def test_oversize_frame_and_close_mid_request(self):
        ca, _ = await self.setup_room()
        await self.faults([{"on": "sync", "action": "oversize", "bytes": (64 << 20) + 1}])
        small = await self.http.ws_connect(f"ws://127.0.0.1:{self.port}/ws", max_msg_size=1 << 20)
        self.addAsyncCleanup(small.close)
        await small.send_str(json.dumps(self.a.auth(self.room)))
        self.assertEqual(json.loads((await small.receive()).data)["type"], "ok")
        await small.send_str(json.dumps(msg("sync", room_id=self.room)))
        m = await asyncio.wait_for(small.receive(), WAIT)
        self.assertEqual(m.type, aiohttp.WSMsgType.ERROR)  # refused by the read limit

        await self.faults([{"on": "get_members", "action": "close", "code": 4000}])
        await ca.send(msg("get_members", room_id=self.room))
        m = await ca.frame()
        self.assertEqual((m.type, m.data), (aiohttp.WSMsgType.CLOSE, 4000))

        cb = await self.dial()
        await cb.reply(self.b.auth(self.room))
        await self.faults([{"on": "typing", "action": "close", "abrupt": True}])
        await cb.send(msg("typing", room_id=self.room, user_id=self.b.user))
        m = await cb.frame()
        self.assertIn(m.type, (aiohttp.WSMsgType.CLOSED, aiohttp.WSMsgType.ERROR, aiohttp.WSMsgType.CLOSE))

    async def test_delay_skip_times_and_user_filter(self):
        ca, cb = await self.setup_room()
        await self.faults([{"on": "typing", "user": self.b.user, "skip": 1, "times": 2,
                            "action": "reply", "frame": {"type": "nope"}}])
        typing_a = msg("typing", room_id=self.room, user_id=self.a.user)
        typing_b = msg("typing", room_id=self.room, user_id=self.b.user)
        self.assertEqual((await ca.reply(typing_a))["type"], "ok")
        got = [(await cb.reply(typing_b))["type"] for _ in range(4)]
        self.assertEqual(got, ["ok", "nope", "nope", "ok"])
        await self.faults([{"on": "*", "action": "delay", "ms": 50}])
        self.assertEqual((await ca.reply(typing_a))["type"], "ok")


class TlsTest(RelayCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.cert = os.path.join(cls.tmp.name, "cert.pem")
        key = os.path.join(cls.tmp.name, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", cls.cert,
                        "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"],
                       check=True, capture_output=True)
        cls.extra_args = ["--cert", cls.cert, "--key", key]
        super().setUpClass()
        cls.base = f"https://127.0.0.1:{cls.port}"

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.tmp.cleanup()

    async def asyncSetUp(self):
        self.tls = ssl.create_default_context(cafile=self.cert)
        self.http = aiohttp.ClientSession(connector=aiohttp.TCPConnector(ssl=self.tls))
        self.a = Identity("Анна")
        self.room = new_id()

    async def test_wss_and_https_on_one_port_and_untrusted_elsewhere(self):
        ws = await self.http.ws_connect(f"wss://127.0.0.1:{self.port}/ws")
        self.addAsyncCleanup(ws.close)
        await ws.send_str(json.dumps(self.a.create_room(self.room, "s")))
        self.assertEqual(json.loads((await ws.receive()).data)["room_id"], self.room)
        h = self.a.file_headers("download", self.room, "ab")
        async with self.http.get(f"{self.base}/files/{self.room}/ab", headers=h) as r:
            self.assertEqual(r.status, 404)
        async with aiohttp.ClientSession() as system_ca:
            with self.assertRaises(aiohttp.ClientConnectorCertificateError):
                await system_ca.ws_connect(f"wss://127.0.0.1:{self.port}/ws")


class CommandLineFaultTest(RelayCase):
    extra_args = ["--faults", json.dumps([{"on": "auth", "action": "reply",
                                           "frame": {"type": "error", "error": "go away"}}])]

    async def asyncSetUp(self):
        self.http = aiohttp.ClientSession()
        self.a = Identity("Анна")
        self.room = new_id()
        self.secret = "s"

    async def test_script_from_the_command_line_applies_from_the_start(self):
        await self.one_shot(self.a.create_room(self.room, self.secret))
        self.assertEqual(await self.one_shot(self.a.auth(self.room)), {"type": "error", "error": "go away"})
        self.assertEqual((await self.one_shot(self.a.auth(self.room)))["type"], "ok")
        frames = [e["frame"] for e in await self.log() if "frame" in e]
        self.assertEqual([f["type"] for f in frames], ["create_room", "auth", "auth"])
        self.assertTrue(all("policy" in f for f in frames))


class RemovalTest(RelayCase):
    async def remove(self, user):
        body = json.dumps({"room_id": self.room, "user_id": user})
        async with self.http.post(self.base + "/admin/remove", data=body) as r:
            return r.status

    async def test_a_removed_member_is_told_so_until_it_joins_again(self):
        ca, cb = await self.setup_room()
        self.assertEqual(await self.remove(self.b.user), 200)
        self.assertEqual(await self.remove(self.b.user), 404)
        members = (await ca.reply(msg("get_members", room_id=self.room)))["members"]
        self.assertEqual([m["user_id"] for m in members], [self.a.user])
        # Its open connection and a new handshake both hear "removed".
        self.assertEqual(await cb.reply(msg("sync", room_id=self.room)), {"type": "error", "error": "removed"})
        c = await self.dial()
        self.assertEqual(await c.reply(self.b.auth(self.room)), {"type": "error", "error": "removed"})
        # Somebody who never was a member is no removed one.
        c = await self.dial()
        stranger = Identity("Чужой")
        self.assertEqual(await c.reply(stranger.auth(self.room)), {"type": "error", "error": "not a member"})
        self.assertEqual((await self.one_shot(self.b.join(self.room, self.secret)))["type"], "ok")
        c = await self.dial()
        self.assertEqual((await c.reply(self.b.auth(self.room)))["type"], "ok")


class DelayTest(RelayCase):
    extra_args = ["--delay", "300"]

    async def test_every_message_is_answered_late(self):
        r = await self.one_shot(self.a.create_room(self.room, self.secret))
        self.assertEqual(r["type"], "ok")
        c = await self.dial()
        started = time.monotonic()
        self.assertEqual((await c.reply(self.a.auth(self.room)))["type"], "ok")
        self.assertEqual((await c.reply(msg("get_members", room_id=self.room)))["type"], "ok")
        self.assertGreaterEqual(time.monotonic() - started, 0.6)


if __name__ == "__main__":
    unittest.main(verbosity=2)
