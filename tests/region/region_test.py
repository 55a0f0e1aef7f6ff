#!/usr/bin/env python3
"""Region lookup end to end.

The real relay runs in a network and mount namespace that this script makes
for itself. In it the relay's geolocation host name resolves, through a
private /etc/hosts, to a local HTTPS service whose certificate comes from a
test CA that is mounted over the system trust store. Hosts open listed games
from addresses added to the namespace's loopback, and LIST shows the region
each one got. Nothing leaves the namespace: it has no interface but lo.

Usage: region_test.py PATH_TO_VantorelRelay   (as root; exit 77 = skipped)
"""
import ctypes, http.server, json, os, shutil, signal, socket, ssl, subprocess, sys, tempfile, threading, time

# The host of the relay's built-in geolocation base URL (regionServiceURL in
# src/region/lookup.cpp). Inside the namespace it names the local service.
SERVICE_HOST = "ipwho.is"
SERVICE_IP = "100.130.0.10"
RELAY_PORT = 47620
TEST_LIMIT = 100  # seconds for the whole run inside the namespace

DE = {"success": True, "country_code": "DE", "continent": "Europe", "longitude": 10.4}

def big_body():
    """Valid JSON of exactly 5000 bytes: it closes only after byte 4096."""
    head = json.dumps(DE)[:-1] + ', "pad": "'
    return head + "x" * (5000 - len(head) - 2) + '"}'


# Listed rooms from public addresses: (host address, service entry, region
# LIST must show, requests the service must have seen for this address).
# Entry keys: "reply" (JSON body), "status", "body" (raw body), "delay"
# (seconds before answering), "redirect" (Location), "cut" (declare more
# body than is sent, then close).
PUBLIC = [
    ("100.128.0.1", {"reply": {"success": True, "country_code": "jp", "continent": "Asia", "longitude": 139.7}}, "EA", 1),
    ("100.128.0.2", {"status": 404, "reply": DE}, "", 1),
    ("100.128.0.3", {"reply": {"success": False, "message": "reserved range"}}, "", 1),
    ("100.128.0.4", {"body": big_body()}, "", 1),
    ("100.128.0.5", {"delay": 4, "reply": DE}, "", 1),  # answers after the relay's 3-second limit
    ("100.128.0.6", {"body": "<html>garbage</html>"}, "", 1),
    ("100.128.0.7", {"cut": True, "body": json.dumps(DE)}, "", 1),
    ("100.128.0.8", {"redirect": "/json/100.128.0.99"}, "NA-WEST", 1),
    ("100.128.0.9", {"redirect": "http://%s/100.128.0.99" % SERVICE_HOST}, "", 1),
    ("100.128.0.10", {"redirect": "/100.128.0.10"}, "", 11),  # a loop: the first request and 10 redirects
    ("100.128.0.11", {"reply": {"success": True, "country_code": "SA", "continent": "Asia", "longitude": 45}}, "ME", 1),
]
REDIRECT_TARGET = ("100.128.0.99", {"reply": {"success": True, "country_code": "US", "continent": "North America",
                                              "longitude": -122.4}})
# Rooms that must never cause a request: listed ones from addresses that are
# not looked up, and an unlisted one from a public address.
NOT_LOOKED_UP = [("127.0.0.1", True), ("10.1.2.3", True), ("192.168.1.20", True), ("100.64.0.1", True),
                 ("::1", True), ("100.128.0.12", False)]
OTHER_CA = "100.128.0.20"  # looked up while the service shows a certificate from another CA
CONTROL = "100.128.0.21"  # looked up after the trusted certificate is back
STALLED = "100.128.0.30"  # looked up while the name server never answers
AFTER_STALL = "100.128.0.31"  # looked up once the name resolves again
DNS_IP = "100.131.0.53"  # a name server that reads queries and never answers


def fail(msg):
    raise AssertionError(msg)


def print_logs(relay, events):
    """What a failed test leaves to look at: the relay's log, the service's
    requests and the relay's standard error."""
    print("relay log:\n" + "\n".join(relay.lines))
    print("service log:\n" + "\n".join(json.dumps(e) for e in events))
    time.sleep(0.5)
    print("relay exit status %s, stderr:\n%s" % (relay.p.poll(), "".join(relay.err[:3000])))


def check_exit(relay, rc):
    """A relay that ended with a status other than 0 or wrote a sanitizer
    report fails the test."""
    errors = [l for l in relay.err if "Sanitizer" in l or "runtime error" in l]
    # Under wine the stand-in's 137 is wine ending the process with SIGKILL
    # after the clean-up (tests/wine/relay); the relay never does that.
    if os.environ.get("VANTOREL_UNDER_WINE") and rc == 137:
        rc = 0
    if rc != 0 or errors:
        fail("relay exit status %s; stderr:\n%s" % (rc, "".join(relay.err[-40:])))


# ---------- certificates ----------

def make_certs(d):
    """Two CAs, each with a leaf for the service's host name."""
    ext = os.path.join(d, "leaf.ext")
    with open(ext, "w") as f:
        f.write("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                "extendedKeyUsage=serverAuth\nsubjectAltName=DNS:%s\n" % SERVICE_HOST)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
    for ca in ("trusted", "other"):
        p = lambda n: os.path.join(d, "%s-%s" % (ca, n))
        run("openssl", "req", "-x509", *ec, "-subj", "/CN=Region test %s CA" % ca, "-days", "2",
            "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
            "-keyout", p("ca.key"), "-out", p("ca.pem"))
        run("openssl", "req", *ec, "-subj", "/CN=" + SERVICE_HOST, "-keyout", p("leaf.key"), "-out", p("leaf.csr"))
        run("openssl", "x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
            "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", p("leaf.pem"))
    return os.path.join(d, "trusted-ca.pem")


def run(*cmd):
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if r.returncode:
        fail("%s: %s" % (" ".join(cmd), r.stderr.strip()))
    return r.stdout


# ---------- the geolocation service ----------

class Geo:
    """HTTPS on SERVICE_IP:443. Entries are looked up by the last path
    segment; every request and every failed handshake is recorded."""

    def __init__(self, d, table):
        self.table, self.events, self.lock, self.ca = table, [], threading.Lock(), "trusted"
        self.contexts = {}
        for ca in ("trusted", "other"):
            c = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            c.load_cert_chain(os.path.join(d, ca + "-leaf.pem"), os.path.join(d, ca + "-leaf.key"))
            c.sni_callback = lambda sock, name, _: setattr(sock, "sni", name)
            self.contexts[ca] = c
        geo = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                self.request.settimeout(10)
                try:
                    self.request = geo.contexts[geo.ca].wrap_socket(self.request, server_side=True)
                except (ssl.SSLError, OSError) as e:
                    geo.record(event="handshake-failed", error=str(e))
                    raise
                super().setup()

            def do_GET(self):
                addr = self.path.split("?")[0].rsplit("/", 1)[-1]
                geo.record(event="request", path=self.path, addr=addr, sni=getattr(self.connection, "sni", None),
                           host=self.headers.get("Host"))
                e = geo.table.get(addr, {"reply": {"success": False}})
                time.sleep(e.get("delay", 0))
                if "redirect" in e:
                    self.send_response(302)
                    self.send_header("Location", e["redirect"])
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                body = (e["body"] if "body" in e else json.dumps(e["reply"])).encode()
                self.send_response(e.get("status", 200))
                self.send_header("Content-Type", "application/json; charset=utf-8")
                self.send_header("Content-Length", str(len(body) * 2 if e.get("cut") else len(body)))
                self.end_headers()
                self.wfile.write(body)
                if e.get("cut"):
                    self.close_connection = True

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, request, client_address):
                pass  # failed handshakes and clients that gave up

        self.server = Server((SERVICE_IP, 443), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def record(self, **ev):
        with self.lock:
            self.events.append(dict(ev, t=time.monotonic()))

    def seen(self, event="request", addr=None):
        with self.lock:
            return [e for e in self.events if e["event"] == event and (addr is None or e.get("addr") == addr)]


class Names:
    """The namespace's /etc/hosts and /etc/resolv.conf, bind-mounted from d
    and rewritten in place (the C library rereads both when they change)."""

    def __init__(self, d):
        self.hosts, self.resolv = os.path.join(d, "hosts"), os.path.join(d, "resolv.conf")
        self.queries = 0
        self.dns = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.dns.bind((DNS_IP, 53))
        threading.Thread(target=self._swallow, daemon=True).start()
        self.set(True)

    def _swallow(self):
        while True:
            self.dns.recvfrom(512)
            self.queries += 1

    def set(self, service_known):
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n::1 localhost\n")
            if service_known:
                f.write("%s %s\n" % (SERVICE_IP, SERVICE_HOST))
        # Without the hosts entry the name goes to the silent server, whose
        # 5-second wait is longer than the relay's limit.
        with open(self.resolv, "w") as f:
            f.write("nameserver %s\noptions timeout:5 attempts:1\n" % DNS_IP)


# ---------- the relay and the app side ----------

class Relay:
    def __init__(self, binary):
        env = {k: v for k, v in os.environ.items() if not k.startswith("SSL_CERT")}
        self.p = subprocess.Popen([binary, "--no-upnp", "--no-browser", str(RELAY_PORT)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env, preexec_fn=die_with_parent)
        self.lines, self.cond = [], threading.Condition()
        threading.Thread(target=self._read, daemon=True).start()
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.p.stderr), daemon=True).start()
        self.wait_line("Relay listening on port", 20)

    def _read(self):
        for line in self.p.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()

    def wait_line(self, text, timeout, count=1):
        end = time.monotonic() + timeout
        with self.cond:
            while sum(text in l for l in self.lines) < count:
                left = end - time.monotonic()
                if left <= 0 or self.p.poll() is not None:
                    fail("relay never logged %r %d time(s); log:\n%s" % (text, count, "\n".join(self.lines)))
                self.cond.wait(min(left, 0.2))

    def fds(self):
        """The relay's open descriptors, by what they refer to."""
        d = "/proc/%d/fd" % self.p.pid
        out = []
        for n in os.listdir(d):
            try:
                out.append(os.readlink(os.path.join(d, n)))
            except OSError:
                pass
        return sorted(out)

    def stop(self):
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
        try:
            return self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait(5)
            return None


def tcp_inodes(pid):
    """Inodes of the TCP sockets in the relay's network namespace."""
    out = set()
    for name in ("tcp", "tcp6"):
        try:
            with open("/proc/%d/net/%s" % (pid, name)) as f:
                next(f, None)
                out.update(line.split()[9] for line in f if len(line.split()) > 9)
        except OSError:
            pass
    return out


def sockets(fds, pid=None):
    """The TCP sockets among the descriptors. The system resolver's own UDP
    socket is left out: a lookup abandoned under the stalled name server
    holds it until the resolver thread has worked through its queue."""
    inodes = tcp_inodes(pid) if pid else None
    return sum(f.startswith("socket:") and (inodes is None or f[8:-1] in inodes) for f in fds)


def die_with_parent():
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def connect(src, dst):
    fam = socket.AF_INET6 if ":" in src else socket.AF_INET
    s = socket.socket(fam, socket.SOCK_STREAM)
    s.settimeout(5)
    s.bind((src, 0))
    s.connect((dst, RELAY_PORT))
    return s


def read_until(s, end):
    data = b""
    while not data.endswith(end):
        chunk = s.recv(4096)
        if not chunk:
            break
        data += chunk
    return data.decode()


def host(addr, listed=True):
    """Opens a game from addr; returns the open control connection and the code."""
    s = connect(addr, addr)
    s.sendall(b"VNTREL1 HOST PUBLIC\n" if listed else b"VNTREL1 HOST\n")
    line = read_until(s, b"\n")
    if not line.startswith("ROOM "):
        fail("HOST from %s got %r" % (addr, line))
    return s, line.split()[1]


_list_src = [0]


def listing():
    """LIST, from a new 127.0.1.x address each time (the list is limited per
    address and minute): code -> region, the last GAME field."""
    _list_src[0] += 1
    s = connect("127.0.1.%d" % (_list_src[0] % 250 + 1), "127.0.0.1")
    s.sendall(b"VNTREL1 LIST\n")
    reply = read_until(s, b"END\n")
    s.close()
    if not reply.endswith("END\n"):
        fail("LIST reply %r" % reply)
    games = {}
    for l in reply.splitlines()[:-1]:
        fields = l[len("GAME "):].split("|")
        games[fields[0]] = fields[-1]
    return games


def metrics():
    """The relay's /metrics from its panel: {series: value}."""
    s = socket.create_connection(("127.0.0.1", RELAY_PORT + 1), timeout=5)
    s.sendall(b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n")
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    out = {}
    for line in data.partition(b"\r\n\r\n")[2].decode().splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = float(value)
    return out


def shows(pairs):
    """True when one LIST shows each (code, region) pair."""
    games = listing()
    return all(games.get(c) == w for c, w in pairs)


def wait_until(what, cond, timeout, detail=None):
    end = time.monotonic() + timeout
    while not cond():
        if time.monotonic() > end:
            fail("timed out waiting for " + what + (": " + detail() if detail else ""))
        time.sleep(0.2)


def differences(pairs):
    """The (code, region) pairs that one LIST does not show, with what it shows."""
    games = listing()
    return ", ".join("%s shows %r, want %r" % (c, games.get(c), w) for c, w in pairs if games.get(c) != w)


# ---------- the test ----------

def scenario(binary, geo, names):
    relay = Relay(binary)
    try:
        # The panel's listener and the signal watcher's pipe come after the
        # "listening" line; once a LIST is answered, start-up is over.
        listing()
        baseline = relay.fds()
        rooms = []  # (address, code, wanted region); every control connection stays open until the end
        conns = []

        def open_room(addr, want, listed=True):
            s, code = host(addr, listed)
            conns.append(s)
            rooms.append((addr, code, want))
            return code

        # First rooms: every address at once, so the slow cases overlap.
        started = time.monotonic()
        for addr, _, want, _ in PUBLIC:
            open_room(addr, want)
        for addr, listed in NOT_LOOKED_UP:
            open_room(addr, "", listed)
        found = [(c, w) for _, c, w in rooms if w]
        # A bound, not a pace (the lookups' own limit is 3 s): the Windows
        # program under wine on a busy machine takes longer to show them.
        wait_until("the found regions", lambda: shows(found), 20, lambda: differences(found))
        # Past the delayed answer (4 s): a client without the 3-second limit
        # would have stored "EU" by now.
        time.sleep(max(0.0, started + 5.5 - time.monotonic()))
        games = listing()
        for addr, code, want in rooms:
            listed = dict(NOT_LOOKED_UP).get(addr, True)
            if listed and games.get(code) != want:
                fail("room from %s: region %r, want %r" % (addr, games.get(code), want))
            if not listed and code in games:
                fail("unlisted room from %s is in the list" % addr)

        def check_requests(stage):
            for addr, _, _, n in PUBLIC:
                got = len(geo.seen(addr=addr))
                if got != n:
                    fail("%s: %d request(s) for %s, want %d" % (stage, got, addr, n))
            if len(geo.seen(addr=REDIRECT_TARGET[0])) != 1:
                fail("%s: the redirect target was asked %d time(s)" % (stage, len(geo.seen(addr=REDIRECT_TARGET[0]))))
            for addr, _ in NOT_LOOKED_UP:
                if geo.seen(addr=addr):
                    fail("%s: a request was sent for %s" % (stage, addr))

        check_requests("first rooms")
        for e in geo.seen():
            if e["sni"] != SERVICE_HOST or e["host"] != SERVICE_HOST:
                fail("request without the service's name: %r" % e)
        for addr, _, _, _ in PUBLIC:
            e = geo.seen(addr=addr)[0]
            if e["path"] != "/" + addr:
                fail("request path %r for %s" % (e["path"], addr))

        # Second rooms from the same addresses: served from the cache, the
        # found regions (24 hours) and the empty ones (5 minutes) alike.
        second = []
        for addr, _, want, _ in PUBLIC:
            second.append((addr, open_room(addr, want), want))
        wait_until("the cached regions", lambda: shows([(c, w) for _, c, w in second if w]), 5)
        time.sleep(1)
        games = listing()
        for addr, code, want in second:
            if games.get(code) != want:
                fail("second room from %s: region %r, want %r" % (addr, games.get(code), want))
        check_requests("second rooms")

        # The metrics count the open rooms by region as LIST shows them, and
        # every lookup by its outcome.
        m = metrics()
        regions = {}
        for addr, _, want in rooms:
            if dict(NOT_LOOKED_UP).get(addr, True):
                regions[want or "none"] = regions.get(want or "none", 0) + 1
        for region, n in regions.items():
            got = m.get('vantorel_relay_rooms_open{listed="true",region="%s"}' % region)
            if got != n:
                fail("rooms_open in %s: %s, want %d" % (region, got, n))
        if m.get('vantorel_relay_rooms_open{listed="false",region="none"}') != 1:
            fail("unlisted rooms_open: %s" % m.get('vantorel_relay_rooms_open{listed="false",region="none"}'))
        looked = {r: m.get('vantorel_relay_region_lookups_total{result="%s"}' % r) for r in
                  ("skipped", "cached", "found", "not_found", "failed")}
        if (looked["skipped"], looked["cached"], looked["found"]) != (5, len(PUBLIC), 3) or \
                looked["found"] + looked["not_found"] + looked["failed"] != len(PUBLIC):
            fail("region lookups counted %s" % looked)
        print("metrics: listed rooms by region %s, lookups %s" % (regions, looked))

        # A certificate from a CA the system store does not hold: no request
        # goes out and the region stays empty.
        geo.ca = "other"
        code = open_room(OTHER_CA, "")
        wait_until("the refused handshake", lambda: geo.seen("handshake-failed"), 5)
        time.sleep(1)
        if listing().get(code) != "" or geo.seen(addr=OTHER_CA):
            fail("the lookup under another CA was not refused")
        geo.ca = "trusted"
        code = open_room(CONTROL, "EU")
        wait_until("the region once the trusted certificate is back", lambda: listing().get(code) == "EU", 5)

        # A name server slower than the limit: the lookup ends at 3 s while
        # the system resolver still waits, and its empty region is cached.
        # Had it gone on waiting, the room opened at 3.6 s would find no
        # cache entry and be looked up once the name resolves at 5 s.
        names.set(False)
        t0 = time.monotonic()
        first = open_room(STALLED, "")
        wait_until("the query to the silent name server", lambda: names.queries, 3)
        time.sleep(max(0.0, t0 + 3.6 - time.monotonic()))
        names.set(True)
        again = open_room(STALLED, "")
        code = open_room(AFTER_STALL, "EU")
        wait_until("the region once the name resolves", lambda: listing().get(code) == "EU", 6)
        time.sleep(0.5)
        games = listing()
        if games.get(first) != "" or games.get(again) != "" or geo.seen(addr=STALLED):
            fail("the lookup under a stalled name server did not end at its limit")

        # Every lookup is over: once the hosts have gone, the relay holds no
        # more sockets than at the start. (Other descriptors may be made once,
        # lazily, by the libraries.)
        for s in conns:
            s.close()
        relay.wait_line("closed", 10, count=len(rooms))
        # A lookup abandoned under the stalled name server keeps its socket
        # until the system resolver itself gives up (its timeout and
        # retries, 10 s or more), so allow for that.
        try:
            wait_until("the relay's sockets to return",
                       lambda: sockets(relay.fds(), relay.p.pid) <= sockets(baseline, relay.p.pid), 40)
        except AssertionError:
            fail("descriptors at the start %s, now %s" % (baseline, relay.fds()))
        if relay.p.poll() is not None:
            fail("the relay ended early")
    except BaseException:
        print_logs(relay, geo.events)
        raise
    finally:
        rc = relay.stop()
    check_exit(relay, rc)


def inside(binary):
    """In the new namespaces: addresses, name, trust store, service, relay."""
    run("ip", "link", "set", "lo", "up")
    addrs = [SERVICE_IP, DNS_IP] + [a for a, *_ in PUBLIC] + [a for a, _ in NOT_LOOKED_UP if ":" not in a] + \
            [REDIRECT_TARGET[0], OTHER_CA, CONTROL, STALLED, AFTER_STALL]
    for a in addrs:
        if not a.startswith("127."):
            run("ip", "addr", "add", a + "/32", "dev", "lo")
    d = tempfile.mkdtemp(prefix="region-test-")
    try:
        ca = make_certs(d)
        names = Names(d)
        run("mount", "--bind", os.path.join(d, "hosts"), "/etc/hosts")
        run("mount", "--bind", os.path.join(d, "resolv.conf"), "/etc/resolv.conf")
        run("mount", "--bind", ca, "/etc/ssl/certs/ca-certificates.crt")
        table = {a: e for a, e, _, _ in PUBLIC}
        table[REDIRECT_TARGET[0]] = REDIRECT_TARGET[1]
        for a, _ in NOT_LOOKED_UP:
            table[a] = {"reply": DE}
        for a in (OTHER_CA, CONTROL, STALLED, AFTER_STALL):
            table[a] = {"reply": DE}
        geo = Geo(d, table)
        scenario(binary, geo, names)
        geo.server.shutdown()
    finally:
        shutil.rmtree(d, ignore_errors=True)


def run_test(script, inside, flag, limit, usage=__doc__):
    """Runs inside(binary) in a network and mount namespace of its own:
    this process starts script again under unshare with flag set in the
    environment, and that run calls inside within limit seconds."""
    if len(sys.argv) != 2:
        sys.exit(usage)
    binary = os.path.abspath(sys.argv[1])
    if os.environ.get(flag) == "1":
        signal.alarm(limit)
        try:
            inside(binary)
        except AssertionError as e:
            print("FAIL:", e)
            sys.exit(1)
        print("PASS")
        return
    if os.geteuid() != 0 or not shutil.which("unshare") or not os.path.exists("/etc/ssl/certs/ca-certificates.crt"):
        print("skipped: needs root, unshare (util-linux) and ca-certificates")
        sys.exit(77)
    env = dict(os.environ, **{flag: "1"})
    r = subprocess.run(["unshare", "--net", "--mount", "--propagation", "private", "--", sys.executable,
                        os.path.abspath(script), binary], env=env, preexec_fn=die_with_parent)
    sys.exit(r.returncode)


def main():
    run_test(__file__, inside, "REGION_TEST_INSIDE", TEST_LIMIT)


if __name__ == "__main__":
    main()
