"""A home network made of network namespaces, for the reachability tests.

  lan (relay)  eth0 192.168.77.10 -- lan0 192.168.77.1  rtr  wan0 WAN -- eth0 WAN+1  net
               default via .1       router daemon,          default via    100.130.0.10, .11 on lo:
                                    nft NAT                 WAN+1          STUN responder

`net` has no default route and `rtr` forwards only between the two veths,
so nothing sent in the bed (the SSDP multicast included) can leave it. The
bed creates nothing outside its own namespaces; the state lives in a
temporary directory. Every process is started by the bed, remembered and
ended by its PID.
"""
import fcntl, ipaddress, os, shutil, signal, subprocess, sys, tempfile, threading, time

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(os.path.dirname(HERE), "fixtures")
LAN_IP, ROUTER_LAN_IP = "192.168.77.10", "192.168.77.1"
SERVER_IPS = ("100.130.0.10", "100.130.0.11")
IGD_PORT = 5000
# The relay's built-in STUN host names (src/reach/stun.cpp); the bed's
# hosts file sends them to its own responder.
STUN_HOSTS = (("stun.l.google.com", SERVER_IPS[0]), ("stun1.l.google.com", SERVER_IPS[1]),
              ("stun.cloudflare.com", SERVER_IPS[0]))

NFT_ROUTER = """
table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "lan0" oifname "wan0" accept
    jump miniupnpd
  }
  chain miniupnpd { }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "wan0" masquerade
  }
  chain prerouting_miniupnpd { }
  chain postrouting_miniupnpd { }
}
"""

MINIUPNPD_CONF = """ext_ifname=wan0
listening_ip=lan0
http_port=%d
ipv6_disable=yes
enable_natpmp=no
secure_mode=yes
system_uptime=yes
uuid=9e8b1c2a-5d3f-4c6e-8a7b-0123456789ab
upnp_table_name=filter
upnp_nat_table_name=filter
upnp_forward_chain=miniupnpd
upnp_nat_chain=prerouting_miniupnpd
upnp_nat_postrouting_chain=postrouting_miniupnpd
allow 1024-65535 192.168.77.0/24 1024-65535
deny 0-65535 0.0.0.0/0 0-65535
"""


def sh(*cmd, ns=None, check=True, **kw):
    full = (["ip", "netns", "exec", ns] if ns else []) + [str(c) for c in cmd]
    r = subprocess.run(full, text=True, capture_output=True, timeout=30, **kw)
    if check and r.returncode:
        raise RuntimeError("%s failed (%d): %s" % (" ".join(full), r.returncode, r.stderr.strip()))
    return r


def add_namespace(ns):
    """Makes network namespace ns with its loopback up and IPv6 off."""
    # The first "ip netns add" on a machine sets up /run/netns; beds
    # built at the same moment take turns so that they cannot race it.
    os.makedirs("/run/lock", exist_ok=True)  # made at boot, but not in every container
    with open("/run/lock/vantorel-reach-netns.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        sh("ip", "netns", "add", ns)
    sh("ip", "link", "set", "lo", "up", ns=ns)
    sh("sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1", ns=ns)


def remove_namespaces(names):
    """Ends what is still inside the namespaces (started there by the bed, a
    child of one of its processes; never this process) and deletes them."""
    for ns in names:
        if not os.path.exists("/run/netns/" + ns):
            continue
        for pid in sh("ip", "netns", "pids", ns, check=False).stdout.split():
            if pid == str(os.getpid()):
                continue
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        sh("ip", "netns", "delete", ns, check=False)


class Proc:
    """A process started in a namespace, with its output collected by a thread."""

    def __init__(self, argv, label):
        self.label, self.lines, self.cv = label, [], threading.Condition()
        self.p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                  text=True, errors="replace", start_new_session=True)
        self.pid = self.p.pid  # ip netns exec and sh both exec: this is the program's own PID
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            with self.cv:
                self.lines.append(line.rstrip("\n"))
                self.cv.notify_all()
        with self.cv:
            self.cv.notify_all()

    def wait_line(self, test, timeout):
        """The first output line for which test(line) holds, or None after timeout seconds."""
        end = time.monotonic() + timeout
        with self.cv:
            while True:
                for l in self.lines:
                    if test(l):
                        return l
                left = end - time.monotonic()
                if left <= 0 or (self.p.poll() is not None and not self.alive_reader()):
                    return None
                self.cv.wait(min(left, 0.2))

    def alive_reader(self):
        return not self.p.stdout.closed and self.p.poll() is None

    def output(self):
        with self.cv:
            return "\n".join(self.lines)

    def stop(self, sig=signal.SIGTERM, grace=3.0):
        if self.p.poll() is None:
            try:
                os.kill(self.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.p.wait(grace)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.p.wait(5)
        return self.p.returncode


class Bed:
    """router: None, "miniupnpd" or "fake" (fake_args go to fake_igd.py);
    stun: None, "stund" or a list of "IP:PORT:MODE" for fake_stun.py;
    carrier: the address the servers see instead of the WAN's; link: False
    leaves the LAN namespace with loopback only."""

    def __init__(self, router=None, wan="100.128.0.2/24", carrier=None, stun="stund", fake_args=(), link=True):
        self.tag = "vr%d" % os.getpid()
        self.lan, self.rtr, self.net = self.tag + "-lan", self.tag + "-rtr", self.tag + "-net"
        self.dir = tempfile.mkdtemp(prefix="reach-bed-")
        self.procs, self.igd_log = [], os.path.join(self.dir, "igd.log")
        self.wan = ipaddress.ip_interface(wan)
        self.wan_gw = str(next(h for h in self.wan.network.hosts() if h != self.wan.ip))
        try:
            self._build(router, carrier, stun, fake_args, link)
        except BaseException:
            self.down()
            raise

    # ---- building ----

    def _build(self, router, carrier, stun, fake_args, link):
        names = (self.lan, self.rtr, self.net) if link else (self.lan,)
        for ns in names:
            add_namespace(ns)
        self._files()
        if not link:
            return
        L, R, I = self.lan, self.rtr, self.net
        sh("ip", "-n", R, "link", "add", "lan0", "type", "veth", "peer", "name", "eth0", "netns", L)
        sh("ip", "-n", R, "link", "add", "wan0", "type", "veth", "peer", "name", "eth0", "netns", I)
        plen = self.wan.network.prefixlen
        for ns, dev, addr in ((L, "eth0", LAN_IP + "/24"), (R, "lan0", ROUTER_LAN_IP + "/24"),
                              (R, "wan0", str(self.wan)), (I, "eth0", "%s/%d" % (self.wan_gw, plen))):
            sh("ip", "addr", "add", addr, "dev", dev, ns=ns)
            sh("ip", "link", "set", dev, "up", ns=ns)
        for ip in SERVER_IPS:
            sh("ip", "addr", "add", ip + "/32", "dev", "lo", ns=I)
        sh("ip", "route", "add", "default", "via", ROUTER_LAN_IP, ns=L)
        sh("ip", "route", "add", "default", "via", self.wan_gw, ns=R)
        sh("sysctl", "-qw", "net.ipv4.ip_forward=1", ns=R)
        sh("nft", "-f", "-", ns=R, input=NFT_ROUTER)
        if carrier:  # carrier-grade NAT in front of the servers: they see the carrier address
            sh("ip", "route", "add", carrier + "/32", "dev", "eth0", ns=I)
            sh("nft", "-f", "-", ns=I, input="table ip carrier {\n chain input { type nat hook input priority 100; "
               "ip saddr %s snat to %s; }\n}\n" % (self.wan.network, carrier))
        if stun == "stund":
            self.start(I, ["stund", "-h", SERVER_IPS[0], "-a", SERVER_IPS[1], "-p", "3478", "-o", "19302"], "stund")
            # stund binds its four sockets some time after it starts; a relay
            # that probed before then would get port-unreachable answers.
            want = {"%s:%s" % (ip, port) for ip in SERVER_IPS[:2] for port in ("3478", "19302")}
            self._wait("stund", lambda: want <= set(sh("ss", "-Hnlu", ns=I).stdout.split()))
        elif stun:
            p = self.start(I, [sys.executable, os.path.join(HERE, "fake_stun.py")] + list(stun), "fake-stun")
            assert p.wait_line(lambda l: l == "ready", 10), "fake STUN did not start:\n" + p.output()
        if router == "miniupnpd":
            conf = os.path.join(self.dir, "miniupnpd.conf")
            with open(conf, "w") as f:
                f.write(MINIUPNPD_CONF % IGD_PORT)
            self.router = self.start(R, ["miniupnpd", "-d", "-f", conf, "-P", os.path.join(self.dir, "mupnp.pid")],
                                     "miniupnpd")
        elif router == "fake":
            self.router = self.start(R, [sys.executable, os.path.join(HERE, "fake_igd.py"), ROUTER_LAN_IP,
                                         str(IGD_PORT), self.igd_log, FIXTURES] + list(fake_args), "fake-igd")
        if router:
            self._wait("router HTTP", lambda: sh(sys.executable, "-c", "import socket; socket.create_connection("
                                                 "('%s', %d), 1)" % (ROUTER_LAN_IP, IGD_PORT), ns=L,
                                                 check=False).returncode == 0)

    def _files(self):
        self.hosts = os.path.join(self.dir, "hosts")
        with open(self.hosts, "w") as f:
            f.write("127.0.0.1 localhost\n")
            for name, ip in STUN_HOSTS:
                f.write("%s %s\n" % (ip, name))
        # Names not in the hosts file go to a server that is not there.
        self.resolv = os.path.join(self.dir, "resolv.conf")
        with open(self.resolv, "w") as f:
            f.write("nameserver 127.0.0.1\noptions timeout:1 attempts:1\n")

    def _wait(self, what, test, timeout=10.0):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if test():
                return
            time.sleep(0.1)
        raise RuntimeError("timed out waiting for " + what + "\n" + self.logs())

    def start(self, ns, argv, label, own_files=False):
        if own_files:  # the bed's hosts and resolv.conf, in the private mount namespace of ip netns exec
            argv = ["sh", "-c", 'mount --bind "$1" /etc/hosts && mount --bind "$2" /etc/resolv.conf && shift 2 && '
                    'exec "$@"', "sh", self.hosts, self.resolv] + list(argv)
        p = Proc(["ip", "netns", "exec", ns] + [str(a) for a in argv], label)
        self.procs.append(p)
        return p

    # ---- observing ----

    def relay(self, binary, *args):
        return self.start(self.lan, [binary, "--no-browser"] + list(args), "relay", own_files=True)

    def nft_mappings(self):
        return sh("nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd", ns=self.rtr).stdout

    def igd_requests(self):
        import json
        try:
            with open(self.igd_log) as f:
                return [json.loads(l) for l in f if l.strip()]
        except FileNotFoundError:
            return []

    def sockets_of(self, pid):
        """The relay's sockets in the LAN namespace, as (netid, state) pairs."""
        out = sh("ss", "-tuanpH", ns=self.lan).stdout
        return [(l.split()[0], l.split()[1]) for l in out.splitlines() if "pid=%d," % pid in l]

    def logs(self):
        return "\n".join("--- %s\n%s" % (p.label, p.output()[-3000:]) for p in self.procs)

    # ---- removing ----

    def down(self):
        for p in reversed(self.procs):
            p.stop(signal.SIGKILL if p.label == "relay" else signal.SIGTERM)
        remove_namespaces((self.lan, self.rtr, self.net))
        shutil.rmtree(self.dir, ignore_errors=True)
