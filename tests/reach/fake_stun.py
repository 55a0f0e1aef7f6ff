#!/usr/bin/env python3
"""A STUN responder that answers each bound address in its own way, for
the tests of bad answers. Python 3 standard library only.

fake_stun.py IP:PORT:MODE ...
MODE: valid | garbage | oversized | short | silent, or one of HOSTILE.
valid answers XOR-MAPPED-ADDRESS with the address the request came from;
the hostile answers that still carry a usable attribute name an address of
198.51.100.0/24 of their own (see HOSTILE), so the test can tell which
answer was used.
"""
import os, selectors, socket, struct, sys

COOKIE = b"\x21\x12\xa4\x42"


def answer(mode, req, peer):
    head = b"\x01\x01\x00\x00" + req[4:20] if len(req) >= 20 else b"\x01\x01" + b"\x00" * 18
    ip = socket.inet_aton(peer[0])
    xor = bytes(b ^ k for b, k in zip(ip, COOKIE))
    if mode == "valid":
        return head + b"\x00\x20\x00\x08\x00\x01\x12\x34" + xor
    if mode == "garbage":
        return os.urandom(7)
    if mode == "short":  # header and a truncated attribute
        return head + b"\x00\x20\x00\x08\x00\x01\x12"
    if mode == "oversized":  # 1400 bytes of unknown attributes; the usable one lies beyond 512
        body = b"".join(b"\x80\x22\x00\x04abcd" for _ in range(150))
        return head + body + b"\x00\x20\x00\x08\x00\x01\x12\x34" + xor
    if mode in HOSTILE:
        return HOSTILE[mode](req)
    return None


def xor_attr(ip, family=1, length=8, kind=0x0020):
    """An address attribute with a declared length of its own; the value is 8 bytes."""
    addr = socket.inet_aton(ip)
    if kind == 0x0020:
        addr = bytes(b ^ k for b, k in zip(addr, COOKIE))
    return struct.pack("!HHBBH", kind, length, 0, family, 0x1234) + addr


def hostile_head(req, length=0, kind=0x0101, cookie=COOKIE, txid=None):
    txid = txid if txid is not None else (req[8:20] if len(req) >= 20 else b"\0" * 12)
    return struct.pack("!HH", kind, length) + cookie + txid


# Answers that break the message format in one way each. The comment says
# what the relay makes of it: an address (the one named) or nothing.
HOSTILE = {
    # 19 bytes, one short of a header: nothing
    "header19": lambda q: hostile_head(q)[:19],
    # header only, declaring 0xFFFF bytes of attributes: nothing
    "header-only-long": lambda q: hostile_head(q, 0xFFFF),
    # header length past the end, usable attribute: 198.51.100.1
    "length-past-end": lambda q: hostile_head(q, 0xFFFF) + xor_attr("198.51.100.1"),
    # wrong cookie, transaction id and message type: 198.51.100.2
    "wrong-ids": lambda q: hostile_head(q, 12, kind=0x0111, cookie=b"\xde\xad\xbe\xef", txid=os.urandom(12)) +
                           xor_attr("198.51.100.2"),
    # attribute declares 0xFFFF bytes, 8 arrive: counts, 198.51.100.3
    "attr-truncated": lambda q: hostile_head(q) + xor_attr("198.51.100.3", length=0xFFFF),
    # an unknown attribute declaring 0xFFFF bytes jumps past the end: nothing
    "attr-skip-past-end": lambda q: hostile_head(q) + struct.pack("!HH", 0x8022, 0xFFFF) + xor_attr("198.51.100.4"),
    # declared length below 8 never counts, even with bytes behind it: nothing
    "attr-length-7": lambda q: hostile_head(q) + xor_attr("198.51.100.5", length=7) + b"\0" * 8,
    # IPv6 family only: nothing
    "family-6": lambda q: hostile_head(q) + xor_attr("198.51.100.6", family=2, length=20) + b"\0" * 12,
    # 120 empty attributes, the usable one ends exactly at byte 512: 198.51.100.7
    "many-attrs": lambda q: hostile_head(q) + struct.pack("!HH", 0x8022, 0) * 120 + xor_attr("198.51.100.7"),
    # one more empty attribute pushes it past the 512 bytes read: nothing
    "many-attrs-past": lambda q: hostile_head(q) + struct.pack("!HH", 0x8022, 0) * 121 + xor_attr("198.51.100.8"),
    # a 64 KiB datagram of empty attributes: nothing
    "jumbo": lambda q: hostile_head(q) + struct.pack("!HH", 0x8022, 0) * 16000,
}


def main():
    sel = selectors.DefaultSelector()
    # A valid answer sent from this other socket: the source does not match
    # the server the relay asked, so the answer must not be taken.
    elsewhere = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    elsewhere.bind(("0.0.0.0", 0))
    for arg in sys.argv[1:]:
        ip, port, mode = arg.split(":")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, int(port)))
        sel.register(s, selectors.EVENT_READ, mode)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            data, peer = key.fileobj.recvfrom(2048)
            if key.data == "wrong-source":
                elsewhere.sendto(answer("valid", data, peer), peer)
                continue
            out = answer(key.data, data, peer)
            if out is not None:
                key.fileobj.sendto(out, peer)


if __name__ == "__main__":
    main()
