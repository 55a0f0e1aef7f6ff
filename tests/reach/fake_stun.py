#!/usr/bin/env python3
"""A STUN responder that answers each bound address in its own way, for
the tests of bad answers. Python 3 standard library only.

fake_stun.py IP:PORT:MODE ...   MODE: valid | garbage | oversized | short | silent
valid answers XOR-MAPPED-ADDRESS with the address the request came from.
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
    return None


def main():
    sel = selectors.DefaultSelector()
    for arg in sys.argv[1:]:
        ip, port, mode = arg.split(":")
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((ip, int(port)))
        sel.register(s, selectors.EVENT_READ, mode)
    print("ready", flush=True)
    while True:
        for key, _ in sel.select():
            data, peer = key.fileobj.recvfrom(2048)
            out = answer(key.data, data, peer)
            if out is not None:
                key.fileobj.sendto(out, peer)


if __name__ == "__main__":
    main()
