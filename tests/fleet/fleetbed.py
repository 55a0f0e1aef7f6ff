"""A fleet of relays in network namespaces, for the fleet tests.

    hub    br-pub 100.127.0.1/24  -- pub0  100.127.0.1N  relay N (a, b, c)
           br-priv 10.77.0.1/24   -- priv0 10.77.0.1N    (node address 10.77.0.1N:47620)
           Redis 10.77.0.1:6379, HAProxy 100.131.0.1:47620 (round robin over
           the relays' node addresses, PROXY v2 from 10.77.0.1), a local
           HTTPS geolocation service 100.130.0.10:443, and the clients: this
           process, from any address of 100.128.0.0/16 (a local route on lo).

Each relay has two links, as a server with a public and a private
interface has: players reach it on pub0, the fleet's directory and the other
relays on priv0. The test process itself moves into the hub namespace; the
relays run in their own, each with a private /etc/hosts that names the
geolocation service and the bed's CA as its trust store. Nothing reaches
outside the namespaces. Every process is started by the bed and ended by
its PID.
"""
import ctypes, http.client, json, os, re, secrets, shutil, signal, socket, ssl, subprocess, sys, tempfile
import threading, time, http.server

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "reach"))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "region"))
from bed import STUN_HOSTS, Proc, add_namespace, remove_namespaces, sh  # noqa: E402
import region_test  # noqa: E402  (its certificates)

PORT = 47620
PANEL = PORT + 1
HUB_PUB, HUB_PRIV = "100.127.0.1", "10.77.0.1"
FRONT = "100.131.0.1"  # HAProxy: the fleet's one address
GEO_IP, GEO_HOST = "100.130.0.10", region_test.SERVICE_HOST
CLIENTS = "100.128.0.0/16"
REDIS_PORT = 6379
NAMES = "abc"
# What the geolocation service answers for every address: Germany.
GEO_REPLY = {"success": True, "country_code": "DE", "continent": "Europe", "longitude": 10.4}
REGION = "EU"


def pub(i):
    return "100.127.0.%d" % (11 + i)


def priv(i):
    return "10.77.0.%d" % (11 + i)


def client_ip(n):
    """The n-th client address: 100.128.x.y."""
    n = n % (254 * 254)
    return "100.128.%d.%d" % (n // 254 + 1, n % 254 + 1)


def enter(ns):
    libc = ctypes.CDLL("libc.so.6", use_errno=True)
    fd = os.open("/run/netns/" + ns, os.O_RDONLY)
    if libc.setns(fd, 0x40000000) != 0:  # CLONE_NEWNET
        raise OSError(ctypes.get_errno(), "setns " + ns)
    os.close(fd)


class Geo:
    """The geolocation service: HTTPS, the same answer for every address."""

    def __init__(self, d):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(d, "trusted-leaf.pem"), os.path.join(d, "trusted-leaf.key"))
        self.requests = 0

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def setup(self):
                self.request.settimeout(10)
                self.request = ctx.wrap_socket(self.request, server_side=True)
                super().setup()

            def do_GET(h):
                self.requests += 1
                body = json.dumps(GEO_REPLY).encode()
                h.send_response(200)
                h.send_header("Content-Type", "application/json")
                h.send_header("Content-Length", str(len(body)))
                h.end_headers()
                h.wfile.write(body)

            def log_message(self, *a):
                pass

        class Server(http.server.ThreadingHTTPServer):
            daemon_threads = True

            def handle_error(self, *a):
                pass

        self.server = Server((GEO_IP, 443), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()


class Fleet:
    def __init__(self, binary, relays=3, region=False, extra_args=()):
        self.binary = os.path.abspath(binary)
        self.tag = "vf%d" % os.getpid()
        self.hub = self.tag + "-hub"
        self.ns = [self.tag + "-" + NAMES[i] for i in range(relays)]
        self.dir = tempfile.mkdtemp(prefix="fleet-bed-")
        self.procs, self.relays, self.cookies = [], [None] * relays, {}
        self.extra = list(extra_args)
        self.redis = self.haproxy = None
        try:
            self._build(region)
        except BaseException:
            self.down()
            raise

    # ---- building ----

    def _build(self, region):
        for ns in [self.hub] + self.ns:
            add_namespace(ns)
        H = self.hub
        for br, addr in (("br-pub", HUB_PUB), ("br-priv", HUB_PRIV)):
            sh("ip", "link", "add", br, "type", "bridge", ns=H)
            sh("ip", "addr", "add", addr + "/24", "dev", br, ns=H)
            sh("ip", "link", "set", br, "up", ns=H)
        for ip in (FRONT, GEO_IP):
            sh("ip", "addr", "add", ip + "/32", "dev", "lo", ns=H)
        sh("ip", "route", "add", "local", CLIENTS, "dev", "lo", ns=H)
        for k, v in (("net.ipv4.ip_local_port_range", "1024 65000"), ("net.core.somaxconn", "8192"),
                     ("net.ipv4.tcp_max_syn_backlog", "8192"), ("net.ipv4.tcp_tw_reuse", "1")):
            for ns in [H] + self.ns:
                sh("sysctl", "-qw", "%s=%s" % (k, v), ns=ns, check=False)
        for i, ns in enumerate(self.ns):
            for side, br, addr in (("p", "br-pub", pub(i)), ("v", "br-priv", priv(i))):
                dev = "pub0" if side == "p" else "priv0"
                sh("ip", "link", "add", side + NAMES[i], "type", "veth", "peer", "name", dev, "netns", ns, ns=H)
                sh("ip", "link", "set", side + NAMES[i], "master", br, "up", ns=H)
                sh("ip", "addr", "add", addr + "/24", "dev", dev, ns=ns)
                sh("ip", "link", "set", dev, "up", ns=ns)
            sh("ip", "route", "add", "default", "via", HUB_PUB, ns=ns)
        # Files: the key, the names and the trust store of the relays.
        self.key = os.path.join(self.dir, "fleet.key")
        with open(self.key, "w") as f:
            f.write(secrets.token_hex(32) + "\n")
        os.chmod(self.key, 0o600)
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (GEO_IP, GEO_HOST))
            # Server mode's check asks STUN servers for the public address:
            # their names answer at once, with an address where nothing
            # listens, so that no lookup waits for a name server.
            for name, ip in STUN_HOSTS:
                f.write("%s %s\n" % (GEO_IP, name))
        self.resolv = os.path.join(self.dir, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")
        self.ca = region_test.make_certs(self.dir)
        enter(H)
        self.geo = Geo(self.dir) if region else None
        self.start_redis()
        self.start_haproxy()
        for i in range(len(self.ns)):
            self.start_relay(i)
        for i in range(len(self.ns)):
            self.wait_fleet(i, len(self.ns))

    def start(self, ns, argv, label, own_files=False):
        if own_files:
            argv = ["sh", "-c", 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && '
                    'mount --bind "$3" /etc/ssl/certs/ca-certificates.crt && shift 3 && exec "$@"', "sh", self.hosts,
                    self.resolv, self.ca] + list(argv)
        p = Proc(["ip", "netns", "exec", ns] + [str(a) for a in argv], label)
        self.procs.append(p)
        return p

    def start_redis(self):
        self.redis = self.start(self.hub, ["redis-server", "--bind", HUB_PRIV, "--port", REDIS_PORT, "--save", "",
                                           "--appendonly", "no", "--protected-mode", "no", "--daemonize", "no",
                                           "--dir", self.dir], "redis")
        self._wait("redis", lambda: self.rcli("PING") == "PONG")

    def stop_redis(self):
        self.redis.stop()

    def start_haproxy(self):
        cfg = os.path.join(self.dir, "haproxy.cfg")
        servers = "".join("    server %s %s:%d send-proxy-v2\n" % (NAMES[i], priv(i), PORT) for i in range(len(self.ns)))
        with open(cfg, "w") as f:
            f.write("global\n    maxconn 4000\ndefaults\n    mode tcp\n    timeout connect 5s\n"
                    "    timeout client 300s\n    timeout server 300s\n"
                    "frontend fleet\n    bind %s:%d\n    default_backend relays\n"
                    "backend relays\n    balance roundrobin\n    source %s\n%s" % (FRONT, PORT, HUB_PRIV, servers))
        self.haproxy = self.start(self.hub, ["haproxy", "-db", "-f", cfg], "haproxy")
        self._wait("haproxy", lambda: self._listening(FRONT, PORT))

    def start_relay(self, i):
        pw = os.path.join(self.dir, "password-" + NAMES[i])
        argv = [self.binary, "--server", "--password-file=" + pw, "--fleet=redis://%s:%d" % (HUB_PRIV, REDIS_PORT),
                "--node-address=%s:%d" % (priv(i), PORT), "--fleet-key-file=" + self.key,
                "--proxy-from=" + HUB_PRIV] + self.extra
        p = self.start(self.ns[i], argv, "relay-" + NAMES[i], own_files=True)
        self.relays[i] = p
        self.cookies.pop(i, None)
        if not p.wait_line(lambda l: "Relay listening on port" in l, 20):
            raise RuntimeError("relay %s did not start\n%s" % (NAMES[i], p.output()))
        return p

    def wait_fleet(self, i, n, timeout=15):
        """Waits until relay i sees n relays alive."""
        self._wait("relay %s to see %d relays" % (NAMES[i], n),
                   lambda: len(self.status(i).get("fleet", {}).get("relays", [])) == n, timeout)

    def _listening(self, ip, port):
        try:
            socket.create_connection((ip, port), 1).close()
            return True
        except OSError:
            return False

    def _wait(self, what, test, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                if test():
                    return
            except (OSError, ValueError, http.client.HTTPException):
                pass
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for %s\n%s" % (what, self.logs()))

    # ---- talking to it ----

    def rcli(self, *args):
        r = subprocess.run(["redis-cli", "-h", HUB_PRIV, "-p", str(REDIS_PORT), "--raw"] + [str(a) for a in args],
                           capture_output=True, text=True, timeout=10)
        return r.stdout.strip()

    def keys(self, pattern):
        return [k for k in self.rcli("--scan", "--pattern", pattern).splitlines() if k]

    def status(self, i):
        """The relay's /api/status, signed in over HTTPS."""
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        if i not in self.cookies:
            with open(os.path.join(self.dir, "password-" + NAMES[i])) as f:
                pw = f.read().strip()
            c = http.client.HTTPSConnection(pub(i), PANEL, timeout=5, context=ctx)
            c.request("POST", "/login", "password=" + pw, {"Content-Type": "application/x-www-form-urlencoded"})
            r = c.getresponse()
            r.read()
            m = re.search(r"relay_session=([^;]+)", r.getheader("Set-Cookie") or "")
            if not m:
                raise ValueError("no session from relay %s: %d" % (NAMES[i], r.status))
            self.cookies[i] = m.group(1)
        c = http.client.HTTPSConnection(pub(i), PANEL, timeout=5, context=ctx)
        c.request("GET", "/api/status", headers={"Cookie": "relay_session=" + self.cookies[i]})
        r = c.getresponse()
        body = r.read()
        if r.status != 200:
            self.cookies.pop(i, None)
            raise ValueError("status %d from relay %s" % (r.status, NAMES[i]))
        return json.loads(body)

    def fds(self, i):
        d = "/proc/%d/fd" % self.relays[i].pid
        return len(os.listdir(d))

    def rss_kb(self, i):
        with open("/proc/%d/status" % self.relays[i].pid) as f:
            for l in f:
                if l.startswith("VmRSS:"):
                    return int(l.split()[1])
        return 0

    def connections(self, i, peer_ip):
        """Relay i's TCP connections with peer_ip at either end."""
        out = sh("ss", "-tanH", ns=self.ns[i]).stdout
        return [l for l in out.splitlines() if peer_ip + ":" in l and not l.startswith("LISTEN")]

    def link_down(self, i):
        sh("ip", "link", "set", "priv0", "down", ns=self.ns[i])

    def logs(self):
        return "\n".join("--- %s\n%s" % (p.label, p.output()[-4000:]) for p in self.procs)

    def sanitizer_reports(self):
        return [l for p in self.procs if p.label.startswith("relay") for l in p.lines
                if "Sanitizer" in l or "runtime error" in l]

    # ---- removing ----

    def down(self):
        for p in reversed(self.procs):
            p.stop(signal.SIGKILL if p.label.startswith("relay") else signal.SIGTERM)
        remove_namespaces([self.hub] + self.ns)
        shutil.rmtree(self.dir, ignore_errors=True)


# ---------- the game app ----------

class Line:
    """A connection that reads lines (and then raw bytes) with deadlines."""

    def __init__(self, ip, first, src, timeout=10):
        self.s = socket.create_connection((ip, PORT), timeout, source_address=(src, 0))
        self.s.settimeout(timeout)
        self.buf = b""
        if first:
            self.s.sendall(first.encode() + b"\n")

    def line(self, timeout=None):
        if timeout is not None:
            self.s.settimeout(timeout)
        while b"\n" not in self.buf:
            chunk = self.s.recv(4096)
            if not chunk:
                raise EOFError("closed; had %r" % self.buf)
            self.buf += chunk
        l, self.buf = self.buf.split(b"\n", 1)
        return l.decode()

    def exactly(self, n):
        while len(self.buf) < n:
            chunk = self.s.recv(65536)
            if not chunk:
                raise EOFError("closed after %d of %d bytes" % (len(self.buf), n))
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def closed(self, timeout=5):
        """True when the peer closes within timeout."""
        self.s.settimeout(timeout)
        try:
            while True:
                if not self.s.recv(4096):
                    return True
        except (socket.timeout, TimeoutError):
            return False
        except OSError:
            return True

    def close(self):
        self.s.close()


class Host(Line):
    def __init__(self, ip, src, public=True, code=None):
        first = "VNTREL1 HOST" + (" " + code if code else "") + (" PUBLIC" if public else "")
        super().__init__(ip, first, src)
        self.src = src
        reply = self.line()
        if not reply.startswith("ROOM "):
            raise AssertionError("HOST got %r" % reply)
        self.code = reply[5:]

    def conn(self, timeout=10):
        while True:
            l = self.line(timeout)
            if l.startswith("CONN "):
                return l[5:]


def pair(host, join_ip, accept_ip, src):
    """A joiner at join_ip paired with the host's data connection opened at
    accept_ip; both after their "OK"."""
    j = Line(join_ip, "VNTREL1 JOIN " + host.code, src)
    cid = host.conn()
    a = Line(accept_ip, "VNTREL1 ACCEPT " + cid, host.src)
    got = j.line(), a.line()
    if got != ("OK", "OK"):
        raise AssertionError("pairing at %s/%s got %r" % (join_ip, accept_ip, got))
    return j, a
