#!/usr/bin/python3
"""A real SMTP server for the mail tests (Debian's python3-aiosmtpd).

Prints "PORT <n>" once it listens on 127.0.0.1, then serves until killed.
Every AUTH attempt, refused recipient and received letter is appended as one
JSON line to --events; letters are parsed with the email package.

Modes: tls (implicit TLS), starttls (STARTTLS required before AUTH), plain
(no STARTTLS offered, AUTH allowed in clear), noauth (no AUTH offered),
silent (accepts connections and never answers).
"""

import argparse
import asyncio
import base64
import email
import email.policy
import json
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True)
    p.add_argument("--cert")
    p.add_argument("--key")
    p.add_argument("--user", default="")
    p.add_argument("--password", default="")
    p.add_argument("--reject", default="")
    p.add_argument("--events", required=True)
    args = p.parse_args()
    reject = {a for a in args.reject.split(",") if a}

    def record(obj):
        with open(args.events, "a", encoding="utf-8") as f:
            f.write(json.dumps(obj, ensure_ascii=False) + "\n")

    def encrypted(server):
        return (server.session.ssl is not None
                or server.transport.get_extra_info("ssl_object") is not None)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login.decode() == args.user
              and auth_data.password.decode() == args.password)
        record({"event": "auth", "mechanism": mechanism, "ok": ok, "tls": encrypted(server)})
        return AuthResult(success=ok, handled=False)

    class Handler:
        async def handle_RCPT(self, server, session, envelope, address, options):
            if address in reject:
                record({"event": "rcpt-refused", "address": address})
                return "550 5.1.1 no such user"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            raw = envelope.original_content
            msg = email.message_from_bytes(raw, policy=email.policy.default)
            body = msg.get_payload(decode=True) or b""
            record({
                "event": "mail",
                "mail_from": envelope.mail_from,
                "rcpt": envelope.rcpt_tos,
                "tls": encrypted(server),
                "raw": base64.b64encode(raw).decode(),
                "from": str(msg["From"]),
                "from_name": msg["From"].addresses[0].display_name if msg["From"] else "",
                "to": [a.addr_spec for a in msg["To"].addresses] if msg["To"] else [],
                "subject": str(msg["Subject"]),
                "date": str(msg["Date"]),
                "mime_version": str(msg["MIME-Version"]),
                "content_type": msg.get_content_type(),
                "charset": msg.get_content_charset(),
                "cte": str(msg["Content-Transfer-Encoding"]),
                "body": base64.b64encode(body).decode(),
                "defects": [str(d) for d in msg.defects],
            })
            return "250 OK delivered"

    tls = None
    if args.cert:
        tls = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        tls.load_cert_chain(args.cert, args.key)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    if args.mode == "silent":
        async def hold(reader, writer):
            await asyncio.sleep(3600)
        server = loop.run_until_complete(asyncio.start_server(hold, "127.0.0.1", 0))
    else:
        def factory():
            kw = dict(hostname="mail.test", authenticator=authenticator, auth_required=True)
            if args.mode == "starttls":
                kw.update(tls_context=tls, require_starttls=True, auth_require_tls=True)
            elif args.mode in ("tls", "plain"):
                kw.update(auth_require_tls=False)
            elif args.mode == "noauth":
                kw.update(auth_required=False, auth_require_tls=True)
            return SMTP(Handler(), **kw)
        server = loop.run_until_complete(loop.create_server(
            factory, "127.0.0.1", 0, ssl=tls if args.mode == "tls" else None))
    print("PORT", server.sockets[0].getsockname()[1], flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
