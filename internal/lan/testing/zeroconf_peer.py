"""An independent mDNS peer for the discovery tests: python-zeroconf's own
responder and browser (no Avahi), bound to one IPv4 address, driven by JSON
lines on standard input.

  start: zeroconf_peer.py ADDRESS
  out:   {"event": "ready"}
  in:    {"op": "announce", "services": [{"name": INSTANCE, "port": SRV_PORT,
          "txt": [STRING, ...]}, ...]}
  out:   {"event": "announced"}          (all of them probed and announced)
  in:    {"op": "browse", "seconds": N}
  out:   {"event": "found", "services": [{"name", "port", "addresses", "txt"}, ...]}

TXT strings are sent exactly as given, in order (duplicates and strings
without "=" included). It ends when its standard input closes.
"""

import asyncio
import json
import sys
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, Zeroconf

SERVICE = "_quorel._udp.local."


def emit(event):
    sys.stdout.write(json.dumps(event) + "\n")
    sys.stdout.flush()


def raw_txt(strings):
    out = b""
    for s in strings:
        data = s.encode("utf-8")
        if len(data) > 255:
            raise ValueError("a TXT string holds at most 255 bytes")
        out += bytes([len(data)]) + data
    return out


def split_txt(text):
    strings, i = [], 0
    while i < len(text):
        n = text[i]
        strings.append(text[i + 1 : i + 1 + n].decode("utf-8", "replace"))
        i += 1 + n
    return strings


def announce(zc, address, services):
    infos = [
        ServiceInfo(
            SERVICE,
            s["name"] + "." + SERVICE,
            port=s["port"],
            properties=raw_txt(s["txt"]),
            server="zpeer.local.",
            parsed_addresses=[address],
        )
        for s in services
    ]

    async def register_all():
        # Probing takes about a second per name: all names probe at once.
        broadcasts = await asyncio.gather(*(zc.async_register_service(i) for i in infos))
        await asyncio.gather(*broadcasts)

    asyncio.run_coroutine_threadsafe(register_all(), zc.loop).result(timeout=30)


def browse(zc, seconds):
    names = []
    ServiceBrowser(zc, SERVICE, handlers=[lambda **kw: names.append(kw["name"])])
    time.sleep(seconds)
    services = []
    for name in dict.fromkeys(names):
        info = zc.get_service_info(SERVICE, name, timeout=3000)
        if info is None:
            continue
        services.append(
            {
                "name": name,
                "port": info.port,
                "addresses": info.parsed_addresses(),
                "txt": split_txt(info.text or b""),
            }
        )
    return services


def main():
    address = sys.argv[1]
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    emit({"event": "ready"})
    try:
        for line in sys.stdin:
            op = json.loads(line)
            if op["op"] == "announce":
                announce(zc, address, op["services"])
                emit({"event": "announced"})
            elif op["op"] == "browse":
                emit({"event": "found", "services": browse(zc, op["seconds"])})
    finally:
        zc.close()


if __name__ == "__main__":
    main()
