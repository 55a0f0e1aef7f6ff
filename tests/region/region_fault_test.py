#!/usr/bin/env python3
"""Region lookup against a geolocation service that misbehaves.

Same setting as region_test.py (whose helpers this uses): the real relay in
a network and mount namespace of the script's own, the service's name
pointing at a local HTTPS server with a test CA mounted over the trust
store. Here the server stalls before the handshake, stalls after its
headers or in the middle of the body, sends a byte a second, sends bodies
that never end or are far too large, or answers with JSON of the wrong
shape. Each lookup must end within the relay's 3-second limit with an empty
region (the server records how long the relay kept each connection), and
games and LIST must work meanwhile.

Usage: region_fault_test.py PATH_TO_VantorelRelay   (as root; exit 77 = skipped)
"""
import json, os, shutil, signal, socket, socketserver, ssl, subprocess, sys, tempfile, threading, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import region_test as R

LIMIT = 3.0  # the relay's limit for a whole lookup
SLACK = 1.0  # scheduling slack on top of it, for the sanitizer builds
HOLD = 10.0  # seconds the server keeps a slow answer going at most
TEST_LIMIT = 90
DE = R.DE


def js(obj):
    return json.dumps(obj).encode()


def nested(depth):
    """The DE reply with one more, ignored member nested depth levels down."""
    return b'{"x": ' + b"[" * depth + b"]" * depth + b", " + js(DE)[1:]


# Address -> (how the server answers, the region LIST must show, whether
# the relay must have held the connection up to its limit). The first one
# is looked up alone, while the server does not even complete handshakes.
SILENT = "100.128.1.1"
CASES = {
    "100.128.1.2": (("headers-stall", js(DE)), "", True),
    "100.128.1.3": (("trickle", js(DE)), "", True),
    "100.128.1.4": (("body-stall", js(DE)), "", True),
    "100.128.1.5": (("body", b"Hello, this is not JSON"), "", False),
    "100.128.1.6": (("huge", js(DE)), "", False),
    "100.128.1.7": (("endless-chunked", js(DE)), "", False),
    "100.128.1.8": (("body", js(dict(DE, success="true"))), "", False),
    "100.128.1.9": (("body", js(dict(DE, longitude="10.4"))), "", False),
    "100.128.1.10": (("body", js(dict(DE, country_code=49))), "", False),
    "100.128.1.11": (("body", js(dict(DE, continent=["Europe"]))), "", False),
    "100.128.1.12": (("body", js(dict(DE, country_code=None))), "", False),
    "100.128.1.13": (("body", js([DE])), "", False),
    "100.128.1.14": (("body", b'{"success": true, "country_code": "\xff\xfe", "continent": "Europe"}'), "", False),
    # Deeper than the relay parses (8 levels): refused as a whole.
    "100.128.1.15": (("body", nested(20)), "", False),
    "100.128.1.16": (("body", nested(6)), "EU", False),
    "100.128.1.17": (("huge-header", js(DE)), "", False),
    "100.128.1.18": (("body", js(DE)), "EU", False),  # the service itself works
}
PLAYER_SOURCES = ("127.0.2.1", "127.0.2.2")


def fail(msg):
    raise AssertionError(msg)


class Service:
    """HTTPS on the service address, answering each request by the mode of
    the address in its path; records every connection and how long the
    relay kept it open."""

    def __init__(self, d):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(os.path.join(d, "trusted-leaf.pem"), os.path.join(d, "trusted-leaf.key"))
        self.silent, self.events, self.lock = False, [], threading.Lock()
        svc = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                svc.serve(self.request)

        class Server(socketserver.ThreadingTCPServer):
            daemon_threads = True
            allow_reuse_address = True
            # Every lookup connects at once; a short accept queue would hold
            # some back and shorten the times measured here.
            request_queue_size = 128

            def handle_error(self, request, client_address):
                pass

        self.server = Server((R.SERVICE_IP, 443), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def record(self, **ev):
        with self.lock:
            self.events.append(ev)

    def seen(self, addr):
        with self.lock:
            return [e for e in self.events if e.get("addr") == addr]

    @staticmethod
    def closed_within(conn, wait):
        """True when the peer closed its side within wait seconds."""
        conn.settimeout(wait)
        try:
            return conn.recv(4096) == b""
        except socket.timeout:
            return False
        except (ssl.SSLError, OSError):
            return True

    def hold(self, conn, t0, addr, mode, feed=None):
        """Keeps the connection until the relay closes it or HOLD passes,
        calling feed() (which returns the bytes it wrote) between waits."""
        sent = 0
        try:
            while time.monotonic() - t0 < HOLD:
                if feed:
                    conn.settimeout(5)
                    sent += feed()
                if self.closed_within(conn, 0.05 if feed else 0.2):
                    break
        except (ssl.SSLError, OSError):
            pass
        self.record(addr=addr, mode=mode, secs=round(time.monotonic() - t0, 2), sent=sent)

    def serve(self, raw):
        t0 = time.monotonic()
        if self.silent:  # accepted, and never a byte back
            return self.hold(raw, t0, SILENT, "silent")
        raw.settimeout(5)
        conn = self.ctx.wrap_socket(raw, server_side=True)
        req = b""
        while b"\r\n\r\n" not in req and len(req) < 8192:
            chunk = conn.recv(4096)
            if not chunk:
                return
            req += chunk
        path = req.split(b" ")[1].decode() if req.count(b" ") >= 2 else "/"
        addr = path.rsplit("/", 1)[-1]
        (mode, body), _, _ = CASES.get(addr, (("body", js({"success": False})), "", False))
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
        if mode == "body":
            conn.sendall(head + b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
            return self.hold(conn, t0, addr, mode)
        if mode == "huge-header":
            conn.sendall(head + b"X-Pad: " + b"p" * 20000 + b"\r\nContent-Length: %d\r\n\r\n" % len(body) + body)
            return self.hold(conn, t0, addr, mode)
        if mode == "headers-stall":
            conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body))
            return self.hold(conn, t0, addr, mode)
        if mode == "body-stall":
            conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body) + body[:len(body) // 2])
            return self.hold(conn, t0, addr, mode)
        if mode == "trickle":  # a byte a second
            conn.sendall(head + b"Content-Length: %d\r\n\r\n" % len(body))
            left, due = list(body), [t0]

            def feed():
                if not left or time.monotonic() < due[0]:
                    return 0
                due[0] += 1.0
                conn.sendall(bytes([left.pop(0)]))
                return 1
            return self.hold(conn, t0, addr, mode, feed)
        if mode == "huge":  # 64 MiB declared: valid JSON up to the point the relay gives up
            conn.sendall(head + b"Content-Length: %d\r\n\r\n" % (64 << 20) + body[:-1] + b', "pad": "')
            return self.hold(conn, t0, addr, mode, lambda: conn.send(b"x" * 16384))
        if mode == "endless-chunked":
            conn.sendall(head + b"Transfer-Encoding: chunked\r\n\r\n")
            piece = b"%x\r\n%s\r\n" % (16384, b" " * 16384)
            return self.hold(conn, t0, addr, mode, lambda: conn.send(piece))
        fail("unknown mode " + mode)


def read_line(s):
    data = b""
    while not data.endswith(b"\n"):
        c = s.recv(1)
        if not c:
            break
        data += c
    return data.decode()


def play(ctl, code, host_addr, n):
    """A player joins the game on the host's control connection ctl and
    bytes go both ways; the player and the data connection then close."""
    player = R.connect(PLAYER_SOURCES[n % len(PLAYER_SOURCES)], "127.0.0.1")
    player.sendall(b"VNTREL1 JOIN %s\n" % code.encode())
    line = ""
    for _ in range(5):  # PING lines may come first
        line = read_line(ctl)
        if line.startswith("CONN "):
            break
    if not line.startswith("CONN "):
        fail("host got %r instead of CONN" % line)
    data = R.connect(host_addr, host_addr)
    data.sendall(b"VNTREL1 ACCEPT %s\n" % line.split()[1].encode())
    if read_line(player) != "OK\n" or read_line(data) != "OK\n":
        fail("no OK on both sides of the game from %s" % host_addr)
    player.sendall(b"ping %d" % n)
    got = data.recv(64)
    data.sendall(b"pong %d" % n)
    back = player.recv(64)
    if got != b"ping %d" % n or back != b"pong %d" % n:
        fail("bytes through the pipe: %r, %r" % (got, back))
    for s in (player, data):
        s.close()


def serves_meanwhile(ctl, code, host_addr, n):
    """While lookups hang: a game in a room whose own lookup hangs, LIST,
    an unlisted host."""
    play(ctl, code, host_addr, n)
    for _ in range(3):
        R.listing()
    s, _ = R.host("127.0.0.1", listed=False)
    s.close()


def tcp_lines(pid, fds):
    """The TCP table lines (local, remote, state) of the descriptors fds."""
    inodes = {f[8:-1] for f in fds if f.startswith("socket:")}
    out = []
    for name in ("tcp", "tcp6"):
        with open("/proc/%d/net/%s" % (pid, name)) as f:
            out += [" ".join(l.split()[1:4]) for l in f if len(l.split()) > 9 and l.split()[9] in inodes]
    return out


def scenario(binary, svc):
    relay = R.Relay(binary)
    try:
        # The panel's listener and the signal watcher's pipe come after the
        # "listening" line; once a LIST is answered, start-up is over.
        R.listing()
        baseline = relay.fds()
        conns, rooms = [], []

        # 1: the server accepts and never answers the handshake.
        svc.silent = True
        s, code = R.host(SILENT)
        conns.append(s)
        rooms.append((SILENT, code, ""))
        time.sleep(0.5)
        serves_meanwhile(s, code, SILENT, 0)
        R.wait_until("the relay to give up on the silent service", lambda: svc.seen(SILENT), LIMIT + SLACK + 1)
        svc.silent = False

        # 2: every other misbehaviour at once.
        for addr, (_, want, _) in CASES.items():
            s, code = R.host(addr)
            conns.append(s)
            rooms.append((addr, code, want))
        time.sleep(0.5)
        ctl, code, addr = next((c, k, a) for c, (a, k, _) in zip(conns, rooms) if a == "100.128.1.2")
        serves_meanwhile(ctl, code, addr, 1)
        R.wait_until("every lookup to end", lambda: all(svc.seen(a) for a in CASES), LIMIT + SLACK + 2)
        time.sleep(0.3)  # the region is stored right after the connection ends
        games = R.listing()
        for addr, code, want in rooms:
            if games.get(code) != want:
                fail("room from %s: region %r, want %r" % (addr, games.get(code), want))

        figures = []
        for addr in [SILENT] + list(CASES):
            ev = svc.seen(addr)
            if len(ev) != 1:
                fail("%d connection(s) for %s, want 1: %r" % (len(ev), addr, ev))
            e = ev[0]
            at_limit = True if addr == SILENT else CASES[addr][2]
            figures.append("%s %.2f s%s" % (e["mode"], e["secs"], " (%d bytes sent)" % e["sent"] if e["sent"] else ""))
            if e["secs"] > LIMIT + SLACK:
                fail("the relay kept the %s answer for %.2f s" % (e["mode"], e["secs"]))
            if at_limit and e["secs"] < LIMIT - 0.5:
                fail("the relay gave up on the %s answer after %.2f s only" % (e["mode"], e["secs"]))
            if not at_limit and e["secs"] > LIMIT - 1.0:
                fail("the %s answer took %.2f s to refuse" % (e["mode"], e["secs"]))
            if e["mode"] in ("huge", "endless-chunked") and e["sent"] > (16 << 20):
                fail("the relay took %d bytes of the %s answer" % (e["sent"], e["mode"]))
        print("held by the relay: " + ", ".join(figures))

        # The empty regions are cached: new rooms from the same addresses
        # send no request.
        again = []
        for addr in (SILENT, "100.128.1.2", "100.128.1.3", "100.128.1.6"):
            s, code = R.host(addr)
            conns.append(s)
            again.append((addr, code))
        time.sleep(1)
        games = R.listing()
        for addr, code in again:
            if len(svc.seen(addr)) != 1 or games.get(code) != "":
                fail("second room from %s: %d request(s), region %r" % (addr, len(svc.seen(addr)), games.get(code)))

        for s in conns:
            s.close()
        try:
            R.wait_until("the relay's sockets to return",
                         lambda: R.sockets(relay.fds(), relay.p.pid) <= R.sockets(baseline, relay.p.pid), 15)
        except AssertionError:
            fail("sockets left open: %s" % tcp_lines(relay.p.pid, set(relay.fds()) - set(baseline)))
        if relay.p.poll() is not None:
            fail("the relay ended early")
    except BaseException:
        R.print_logs(relay, svc.events)
        raise
    finally:
        rc = relay.stop()
    R.check_exit(relay, rc)


def inside(binary):
    R.run("ip", "link", "set", "lo", "up")
    for a in [R.SERVICE_IP, SILENT] + list(CASES):
        R.run("ip", "addr", "add", a + "/32", "dev", "lo")
    d = tempfile.mkdtemp(prefix="region-fault-")
    try:
        ca = R.make_certs(d)
        with open(os.path.join(d, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (R.SERVICE_IP, R.SERVICE_HOST))
        with open(os.path.join(d, "resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        R.run("mount", "--bind", os.path.join(d, "hosts"), "/etc/hosts")
        R.run("mount", "--bind", os.path.join(d, "resolv.conf"), "/etc/resolv.conf")
        R.run("mount", "--bind", ca, "/etc/ssl/certs/ca-certificates.crt")
        svc = Service(d)
        scenario(binary, svc)
        svc.server.shutdown()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def main():
    R.run_test(__file__, inside, "REGION_FAULT_INSIDE", TEST_LIMIT, __doc__)


if __name__ == "__main__":
    main()
