"""Meets a running relay as its users do, over loopback: a host opens a
listed game, LIST shows it, a player joins and bytes go both ways; then the
panel answers (desktop: plain HTTP status JSON; server: the HTTPS sign-in
with the password from the file, then the status JSON with the cookie),
its metrics count the game (server: for the token in the file beside the
password file) and it starts a reachability check.
Standard library only; every socket has a deadline.

In the mode across (server mode), games go on while the relay upgrades in
place: it opens games with players whose pipes stream both ways and signs
in, says "ready", and goes on until the file named by --stop appears; then
every byte sent must have arrived in order, every game must still be
listed, and the session and the certificate must be the same as before.

Usage: operator_check.py desktop|server|across [--password-file PATH] [--port N] [--stop PATH]
Exits 0 when every check passed, 1 with a FAIL line otherwise.
"""
import argparse
import hashlib
import json
import os
import random
import socket
import ssl
import sys
import threading
import time
import urllib.parse

LIMIT = 10


class Failure(Exception):
    pass


class Conn:
    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
        self.buf = b""

    def send(self, data):
        self.s.sendall(data.encode() if isinstance(data, str) else data)

    def line(self):
        while b"\n" not in self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                return None
            self.buf += chunk
        raw, _, self.buf = self.buf.partition(b"\n")
        return raw.decode()

    def exactly(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                break
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def close(self):
        self.s.close()


def expect(what, want, got):
    if want != got:
        raise Failure(f"{what}: want {want!r}, got {got!r}")


def control_line(c):
    line = c.line()
    while line == "PING":
        line = c.line()
    return line


def game(port):
    host = Conn(port)
    host.send("VNTREL1 HOST PUBLIC\n")
    room = host.line() or ""
    if not room.startswith("ROOM ") or len(room) != 11:
        raise Failure(f"HOST: got {room!r}")
    code = room[5:]
    host.send("INFO Release check|1|4|0\n")

    # The listed game shows in LIST (the region lookup finds no way out).
    deadline = time.monotonic() + LIMIT
    while True:
        lister = Conn(port)
        lister.send("VNTREL1 LIST\n")
        lines = []
        while True:
            line = lister.line()
            if line is None or line == "END":
                break
            lines.append(line)
        lister.close()
        expect("LIST ends with END", "END", line)
        if any(code in l for l in lines):
            break
        if time.monotonic() > deadline:
            raise Failure(f"LIST never showed {code}: {lines!r}")
        time.sleep(0.2)
    print(f"  LIST shows game {code}")

    player = Conn(port)
    player.send(f"VNTREL1 JOIN {code}\n")
    conn = control_line(host) or ""
    if not conn.startswith("CONN "):
        raise Failure(f"JOIN: host got {conn!r}")
    data = Conn(port)
    data.send(f"VNTREL1 ACCEPT {conn[5:]}\n")
    expect("player OK", "OK", player.line())
    expect("host data OK", "OK", data.line())
    up = bytes(range(256)) * 256
    down = bytes(reversed(range(256))) * 128
    player.send(up)
    expect("bytes player to host", up, data.exactly(len(up)))
    data.send(down)
    expect("bytes host to player", down, player.exactly(len(down)))
    print(f"  joined {code}: {len(up)} bytes up, {len(down)} bytes down")
    for c in (player, data, host):
        c.close()
    return code


def http(port, method, path, tls, headers=None, body=b""):
    raw = socket.create_connection(("127.0.0.1", port), timeout=LIMIT)
    if tls:
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        raw = ctx.wrap_socket(raw, server_hostname="localhost")
    h = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
    h.update(headers or {})
    if body or method == "POST":
        h["Content-Length"] = str(len(body))
    req = f"{method} {path} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n"
    raw.sendall(req.encode() + body)
    reply = b""
    while True:
        try:
            chunk = raw.recv(65536)
        except ssl.SSLError:
            break
        if not chunk:
            break
        reply += chunk
    raw.close()
    head, _, payload = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split(" ")[1]) if lines and lines[0] else 0
    fields = {}
    for l in lines[1:]:
        k, _, v = l.partition(":")
        fields.setdefault(k.strip().lower(), v.strip())
    return status, fields, payload


def sign_in(panel, password_file):
    """Signs in with the password from the file: the session cookie, and
    the SHA-256 of the certificate the panel showed."""
    with open(password_file) as f:
        pw = f.read().strip()
    raw = socket.create_connection(("127.0.0.1", panel), timeout=LIMIT)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    raw = ctx.wrap_socket(raw, server_hostname="localhost")
    cert = hashlib.sha256(raw.getpeercert(binary_form=True)).hexdigest()
    raw.close()
    form = urllib.parse.urlencode({"password": pw}).encode()
    st, fields, _ = http(panel, "POST", "/login", True, {"Content-Type": "application/x-www-form-urlencoded"}, form)
    expect("sign-in", 303, st)
    cookie = fields.get("set-cookie", "").split(";")[0]
    if not cookie.startswith("relay_session="):
        raise Failure(f"sign-in set no session cookie: {fields!r}")
    return cookie, cert


class Stream:
    """One direction of a pipe: a seeded byte stream sent in pieces every
    few milliseconds and checked as it arrives."""

    def __init__(self, seed, src, dst):
        self.seed, self.src, self.dst = seed, src, dst
        self.sent = self.received = 0
        self.bad = None
        self.stop = False

    def send(self):
        rnd = random.Random(self.seed)
        while not self.stop:
            piece = rnd.randbytes(rnd.randint(1, 4096))
            self.src.send(piece)
            self.sent += len(piece)
            time.sleep(0.01)

    def receive(self):
        rnd = random.Random(self.seed)
        want = b""
        while True:
            try:
                chunk = self.dst.s.recv(65536)
            except socket.timeout:
                continue
            if not chunk:
                return
            while len(want) < len(chunk):
                want += rnd.randbytes(rnd.randint(1, 4096))
            if chunk != want[:len(chunk)] and self.bad is None:
                self.bad = self.received
            want = want[len(chunk):]
            self.received += len(chunk)


def across(port, password_file, stop):
    """Games go on while the relay upgrades in place (see the module's
    text)."""
    panel = port + 1
    cookie, cert = sign_in(panel, password_file)
    codes, streams, conns = [], [], []
    for g in range(3):
        host = Conn(port)
        host.send("VNTREL1 HOST PUBLIC\n")
        room = host.line() or ""
        if not room.startswith("ROOM "):
            raise Failure(f"HOST: got {room!r}")
        codes.append(room[5:])
        conns.append(host)
        for k in range(2):
            player = Conn(port)
            player.send(f"VNTREL1 JOIN {room[5:]}\n")
            conn = control_line(host) or ""
            data = Conn(port)
            data.send(f"VNTREL1 ACCEPT {conn[5:]}\n")
            expect("player OK", "OK", player.line())
            expect("host data OK", "OK", data.line())
            conns += [player, data]
            streams += [Stream(g * 10 + k * 2, player, data), Stream(g * 10 + k * 2 + 1, data, player)]
    threads = []
    for st in streams:
        for work in (st.send, st.receive):
            t = threading.Thread(target=work, daemon=True)
            t.start()
            threads.append(t)
    # The hosts read their PINGs meanwhile.
    def pings(host):
        while True:
            try:
                if host.line() is None:
                    return
            except socket.timeout:
                pass
    for host in conns[::5]:
        threading.Thread(target=pings, args=(host,), daemon=True).start()
    print("ready", flush=True)
    deadline = time.monotonic() + 600
    while not os.path.exists(stop) and time.monotonic() < deadline:
        time.sleep(0.2)
    for st in streams:
        st.stop = True
    time.sleep(0.5)
    end = time.monotonic() + LIMIT
    while any(st.received < st.sent for st in streams) and time.monotonic() < end:
        time.sleep(0.1)
    for i, st in enumerate(streams):
        if st.bad is not None or st.received != st.sent:
            raise Failure(f"stream {i}: {st.received} of {st.sent} bytes, first wrong at {st.bad}")
    print(f"  {len(streams)} streams carried {sum(st.sent for st in streams)} bytes whole across the upgrades")
    s = status_json(panel, True, {"Cookie": cookie})
    listed = {g["code"].replace("-", "") for g in s["games"] if g["listed"]}
    missing = [c for c in codes if c not in listed]
    if missing:
        raise Failure(f"games no longer listed: {missing}")
    if s["players"] != len(streams) // 2:
        raise Failure(f"status counts {s['players']} players, {len(streams) // 2} play")
    _, now = sign_in(panel, password_file)
    expect("the panel's certificate across the upgrades", cert, now)
    print("  the session and the certificate held across the upgrades")
    for c in conns:
        c.close()


def status_json(port, tls, headers=None):
    st, _, body = http(port, "GET", "/api/status", tls, headers)
    expect("/api/status", 200, st)
    return json.loads(body)


def scrape(port, tls, headers=None):
    """The panel's /metrics as {series: value}; the game's figures must be
    there. The relay counts a write once it has returned, so a player can
    hold its bytes a moment before they are counted: the scrape is made
    again until they are, for a few seconds at most."""
    deadline = time.monotonic() + LIMIT
    while True:
        st, fields, body = http(port, "GET", "/metrics", tls, headers)
        expect("/metrics", 200, st)
        expect("/metrics content type", "text/plain; version=0.0.4; charset=utf-8", fields.get("content-type"))
        m = {}
        for line in body.decode().splitlines():
            if line and not line.startswith("#"):
                k, _, v = line.rpartition(" ")
                m[k] = float(v)
        short = [(series, least) for series, least in (
            ('vantorel_relay_joins_total{result="ok"}', 1),
            ('vantorel_relay_relayed_bytes_total{direction="to_host"}', 65536),
            ('vantorel_relay_relayed_bytes_total{direction="to_player"}', 32768)) if m.get(series, 0) < least]
        if not short:
            break
        if time.monotonic() > deadline:
            series, least = short[0]
            raise Failure(f"/metrics: {series} is {m.get(series)}, want {least} or more")
        time.sleep(0.1)
    joins = m['vantorel_relay_joins_total{result="ok"}']
    print(f"  metrics: {len(m)} series, {joins:.0f} joins")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["desktop", "server", "across"])
    ap.add_argument("--password-file")
    ap.add_argument("--port", type=int, default=47620)
    ap.add_argument("--stop")
    a = ap.parse_args()
    panel = a.port + 1
    try:
        if a.mode == "across":
            across(a.port, a.password_file, a.stop)
            return 0
        game(a.port)
        if a.mode == "desktop":
            s = status_json(panel, False)
        else:
            st, _, page = http(panel, "GET", "/", True)
            expect("sign-in page", 200, st)
            if b"Open panel" not in page:
                raise Failure("GET / without a session is not the sign-in page")
            st, _, _ = http(panel, "GET", "/api/status", True)
            expect("/api/status without a session", 401, st)
            with open(a.password_file) as f:
                pw = f.read().strip()
            form = urllib.parse.urlencode({"password": pw}).encode()
            st, fields, _ = http(panel, "POST", "/login", True,
                                 {"Content-Type": "application/x-www-form-urlencoded"}, form)
            expect("sign-in", 303, st)
            cookie = fields.get("set-cookie", "").split(";")[0]
            if not cookie.startswith("relay_session="):
                raise Failure(f"sign-in set no session cookie: {fields!r}")
            print("  signed in to the HTTPS panel with the password from the file")
            s = status_json(panel, True, {"Cookie": cookie})
            # A scraper has the token that install (or the first start) made
            # beside the password file.
            with open(os.path.join(os.path.dirname(a.password_file), "metrics-token")) as f:
                token = f.read().strip()
            scrape(panel, True, {"Authorization": f"Bearer {token}"})
        if a.mode == "desktop":
            scrape(panel, False)
        if s.get("gamesTotal", 0) < 1 or s.get("joinsTotal", 0) < 1:
            raise Failure(f"status counts no game: {s!r}")
        print(f"  panel status: gamesTotal {s['gamesTotal']}, joinsTotal {s['joinsTotal']}")
        # A reachability check from the panel (it finds no way out here).
        h = {"X-Relay-Panel": "1"}
        if a.mode == "server":
            h["Cookie"] = cookie
        st, _, body = http(panel, "POST", "/api/recheck", a.mode == "server", h)
        expect("/api/recheck", 200, st)
        if json.loads(body).get("ok") is not True:
            raise Failure(f"/api/recheck answered {body!r}")
        print("  recheck started from the panel")
    except (Failure, OSError, ValueError) as e:
        print(f"FAIL: {a.mode}: {e}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
