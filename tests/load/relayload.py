"""Shared pieces of the load tests: a network namespace of our own, the relay
binary as a child process, game-app clients over asyncio, the panel's API,
and the relay's descriptors, threads and memory from /proc.

Only the standard library is used. Every wait has a deadline.
"""
import argparse
import asyncio
import ctypes
import json
import os
import resource
import signal
import ssl
import subprocess
import sys
import time

RELAY_PORT = 47620
PANEL_PORT = RELAY_PORT + 1
SKIP = 77  # ctest's SKIP_RETURN_CODE
PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36


class Failure(Exception):
    pass


def enter_netns():
    """Re-runs this script inside a fresh network namespace with only lo up,
    so every address the test and the relay use is a private loopback."""
    if os.environ.get("RELAYLOAD_NETNS") == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        # A private namespace has its own TCP settings: widen the client
        # port range and let TIME_WAIT pairs be reused, since churn opens
        # hundreds of thousands of short connections.
        tune = {
            "net/ipv4/ip_local_port_range": "1024 65000",
            "net/ipv4/tcp_tw_reuse": "1",
            "net/core/somaxconn": "8192",
            "net/ipv4/tcp_max_syn_backlog": "8192",
        }
        for k, v in tune.items():
            try:
                with open("/proc/sys/" + k, "w") as f:
                    f.write(v)
            except OSError:
                pass
        return
    if os.geteuid() != 0:
        print("not root: cannot make a network namespace; skipped")
        sys.exit(SKIP)
    env = dict(os.environ, RELAYLOAD_NETNS="1")
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable] + sys.argv, env)


def raise_fd_limit():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    return hard


def common_args(description):
    p = argparse.ArgumentParser(description=description)
    p.add_argument("--relay", required=True, help="path of the VantorelRelay binary")
    p.add_argument("--long", action="store_true", help="the long form")
    p.add_argument("--scale", type=float, default=float(os.environ.get("RELAYLOAD_SCALE", "1")),
                   help="multiplies counts (sanitizer builds run smaller)")
    return p


def scaled(n, scale, least=1):
    return max(least, int(n * scale))


def addr(block, n):
    """The n-th address of the 127.block.x.y range, skipping .0 and .255."""
    n = n % (254 * 254)
    return f"127.{block}.{n // 254 + 1}.{n % 254 + 1}"


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p / 100))]


def fmt_ms(values):
    if not values:
        return "n=0"
    return (f"n={len(values)} p50={pct(values, 50) * 1e3:.1f} ms p99={pct(values, 99) * 1e3:.1f} ms "
            f"max={max(values) * 1e3:.1f} ms")


class Relay:
    """The relay binary, run with its router check and browser off. Its
    standard output is drained all the time (a full pipe would stall its
    log) and kept as counts of log messages plus the latest lines."""

    def __init__(self, binary, port=RELAY_PORT, nofile=None, args=(), env=None):
        self.binary = os.path.abspath(binary)
        self.args = list(args)  # more arguments; "--server" waits for the HTTPS panel's line
        self.port = port
        self.panel_port = port + 1
        self.nofile = nofile  # a descriptor limit for the relay alone
        self.env = env
        self.proc = None
        self.pid = None  # the process in charge: the first, then each successor
        self.lines = []
        self.counts = {}
        self.total_lines = 0
        self._reader = None
        self._listening = None

    async def start(self, limit=15):
        self._listening = asyncio.get_running_loop().create_future()
        self.proc = await asyncio.create_subprocess_exec(
            self.binary, "--no-upnp", "--no-browser", str(self.port), *self.args,
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=None, preexec_fn=self._child_setup,
            env=self.env)
        self.pid = self.proc.pid
        self._reader = asyncio.ensure_future(self._read())
        try:
            await asyncio.wait_for(asyncio.shield(self._listening), limit)
        except asyncio.TimeoutError:
            self.proc.kill()
            raise Failure("relay did not log 'Relay listening on port'")
        # The panel starts right after the relay listener; wait for its line too.
        ready = "Panel: https" if "--server" in self.args else "Panel: open"
        end = time.monotonic() + limit
        while not any(ready in l for l in self.lines) and time.monotonic() < end:
            await asyncio.sleep(0.05)

    def _child_setup(self):
        # The relay must not outlive a test that is killed (a ctest time-out):
        # the kernel ends it when its parent goes.
        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0)
        if self.nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (self.nofile, self.nofile))

    async def _read(self):
        while True:
            raw = await self.proc.stdout.readline()
            if not raw:
                break
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.total_lines += 1
            msg = line[10:] if len(line) > 10 and line[2] == ":" else line
            key = classify(msg)
            self.counts[key] = self.counts.get(key, 0) + 1
            self.lines.append(line)
            if len(self.lines) > 2000:
                del self.lines[:1000]
            if "Relay listening on port" in line and not self._listening.done():
                self._listening.set_result(True)

    def count(self, key):
        return self.counts.get(key, 0)

    async def stop(self, limit=10):
        if self.proc is None:
            return None
        if self.pid != self.proc.pid:
            return await self._stop_successor(limit)
        if self.proc.returncode is not None:
            return self.proc.returncode
        self.proc.send_signal(signal.SIGTERM)
        try:
            rc = await asyncio.wait_for(self.proc.wait(), limit)
        except asyncio.TimeoutError:
            self.proc.kill()
            rc = await self.proc.wait()
        if self._reader:
            await asyncio.wait([self._reader], timeout=2)
        return rc

    async def _stop_successor(self, limit):
        """A successor is this script's child only as its subreaper: it is
        waited for here, by its pid."""
        rc = await wait_pid(self.pid, 0.1)
        if rc is None:
            os.kill(self.pid, signal.SIGTERM)
            rc = await wait_pid(self.pid, limit)
        if rc is None:
            os.kill(self.pid, signal.SIGKILL)
            rc = await wait_pid(self.pid, 5)
        if self._reader:
            await asyncio.wait([self._reader], timeout=2)
        return rc

    async def upgrade(self, limit=20):
        """Asks the relay in charge to upgrade in place (USR2) and waits for
        its outcome: (True, line) once a successor has taken over (it is then
        the one in charge, and the old one has exited with status 0), or
        (False, line) with the old relay's line saying why it did not."""
        seen = self.total_lines
        old = self.pid
        os.kill(old, signal.SIGUSR2)
        end = time.monotonic() + limit
        while time.monotonic() < end:
            for line in self.lines[-(self.total_lines - seen):] if self.total_lines > seen else []:
                if "Upgrade failed: " in line:
                    return False, line
                if "Upgraded in place to " in line:
                    new = successor_of(old)
                    rc = await (self._first_exit(10) if old == self.proc.pid else wait_pid(old, 10))
                    if rc != 0:
                        raise Failure(f"the old relay {old} ended with status {rc} after its handover")
                    if new is None:
                        raise Failure("no successor process found after a handover")
                    self.pid = new
                    return True, line
            await asyncio.sleep(0.02)
        raise Failure(f"no outcome of the upgrade within {limit} s")

    async def _first_exit(self, limit):
        """The first relay's exit status once it has handed over: its
        standard output stays open (the successor writes to it), so
        asyncio's wait, which waits for the pipes too, would never end."""
        end = time.monotonic() + limit
        while self.proc.returncode is None and time.monotonic() < end:
            await asyncio.sleep(0.02)
        return self.proc.returncode

    # Figures from /proc.
    def fds(self):
        return len(os.listdir(f"/proc/{self.pid}/fd"))

    def fd_kinds(self):
        """The relay's descriptors counted by kind (socket, pipe, anon_inode:...)."""
        kinds = {}
        for fd in os.listdir(f"/proc/{self.pid}/fd"):
            try:
                t = os.readlink(f"/proc/{self.pid}/fd/{fd}")
            except OSError:
                continue
            k = t.split(":")[0] if not t.startswith("anon_inode") else t
            kinds[k] = kinds.get(k, 0) + 1
        return kinds

    def status(self):
        out = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                out[k] = v.strip()
        return out

    def figures(self):
        s = self.status()
        return {"fds": self.fds(), "threads": int(s["Threads"]), "rss_kb": int(s["VmRSS"].split()[0])}


def successor_of(old):
    """The live process started by old with --handover, now or before old
    exited (this script is then its subreaper)."""
    for _ in range(100):
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")
            except OSError:
                continue
            state, ppid = fields[0], int(fields[1])
            if state != "Z" and ppid in (old, os.getpid()) and int(name) != old and \
                    any(a.startswith(b"--handover=") for a in cmd):
                return int(name)
        time.sleep(0.02)
    return None


async def wait_pid(pid, limit):
    """Waits for a child (by adoption too) to end; its status as asyncio
    gives it (negative: a signal), or None when it runs on after limit."""
    end = time.monotonic() + limit
    while True:
        try:
            got, status = os.waitpid(pid, os.WNOHANG)
        except ChildProcessError:
            return 0
        if got == pid:
            return os.waitstatus_to_exitcode(status)
        if time.monotonic() >= end:
            return None
        await asyncio.sleep(0.02)


def become_subreaper():
    """Orphaned successors of the relay become this script's children, so
    that it can wait for them and none outlives it unnoticed."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


class Programs:
    """The program file the relay runs from, in a folder of its own, and
    the versions an upgrade puts there: the binary itself, and a copy whose
    version text differs (the successor tells them apart in its log line)."""

    def __init__(self, binary):
        import tempfile
        self.dir = tempfile.mkdtemp(prefix="relay-upgrade-")
        self.path = os.path.join(self.dir, "VantorelRelay")
        self.versions = [os.path.abspath(binary)]
        self.put(self.versions[0])

    def put(self, source, mode=0o755):
        """Replaces the program file by a copy of source, as install does."""
        tmp = self.path + ".new"
        with open(source, "rb") as f, open(tmp, "wb") as g:
            g.write(f.read())
        os.chmod(tmp, mode)
        os.replace(tmp, self.path)

    def put_bytes(self, data, mode=0o755):
        tmp = self.path + ".new"
        with open(tmp, "wb") as g:
            g.write(data)
        os.chmod(tmp, mode)
        os.replace(tmp, self.path)

    def second_version(self):
        """A copy of the binary whose version text differs in its last
        character; returns (its path, the two version texts)."""
        out = subprocess.run([self.versions[0], "--version"], capture_output=True, text=True, timeout=10).stdout
        v = out.strip().split(" ", 1)[1].encode()
        w = v[:-1] + (b"x" if v[-1:] != b"x" else b"y")
        with open(self.versions[0], "rb") as f:
            data = f.read()
        if data.count(v + b"\0") != 1:
            raise Failure(f"the version text {v!r} is not in the binary once")
        other = os.path.join(self.dir, "VantorelRelay.second")
        with open(other, "wb") as g:
            g.write(data.replace(v + b"\0", w + b"\0"))
        os.chmod(other, 0o755)
        self.versions.append(other)
        return other, v.decode(), w.decode()

    def remove(self):
        import shutil
        shutil.rmtree(self.dir, ignore_errors=True)


def classify(msg):
    """Groups log messages by their fixed words, so counts can be checked."""
    for key in ("closed from the panel", "a player joined from", "a player left", "couldn't reach game",
                "no such game", "opened by"):
        if key in msg:
            return key
    if msg.startswith("Game ") and msg.endswith(" closed"):
        return "closed"
    return "other"


def fmt_fig(f):
    return f"fds={f['fds']} threads={f['threads']} rss={f['rss_kb'] / 1024:.1f} MB"


class Conn:
    """One relay connection as the game app opens it."""

    def __init__(self, reader, writer):
        self.r = reader
        self.w = writer

    @classmethod
    async def open(cls, src, port, limit=5):
        r, w = await asyncio.wait_for(
            asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0), limit=1 << 20), limit)
        return cls(r, w)

    async def send(self, data, limit=10):
        if isinstance(data, str):
            data = data.encode()
        self.w.write(data)
        await asyncio.wait_for(self.w.drain(), limit)

    async def line(self, limit=5):
        """The next line without its LF; None at the end of the stream."""
        raw = await asyncio.wait_for(self.r.readline(), limit)
        if not raw.endswith(b"\n"):
            return None
        return raw[:-1].decode("utf-8", "replace")

    async def read_to_end(self, limit=5):
        return await asyncio.wait_for(self.r.read(), limit)

    def close(self):
        try:
            self.w.close()
        except Exception:
            pass

    def abort(self):
        """Ends with a reset rather than an orderly close."""
        try:
            self.w.transport.abort()
        except Exception:
            pass


async def host_game(src, port, args=""):
    c = await Conn.open(src, port)
    await c.send(f"VNTREL1 HOST {args}".rstrip() + "\n")
    room = await c.line()
    if not room or not room.startswith("ROOM "):
        c.close()
        raise Failure(f"HOST from {src}: got {room!r}")
    return c, room[5:]


async def next_line(control, limit=5):
    """The next line on a control connection that is not the relay's PING."""
    line = await control.line(limit)
    while line == "PING":
        line = await control.line(limit)
    return line


async def join_game(control, code, joiner_src, host_src, port, limit=5):
    """Pairs a player with a host data connection; returns (joiner, data, seconds
    from the JOIN line to the player's OK)."""
    t0 = time.monotonic()
    j = await Conn.open(joiner_src, port)
    await j.send(f"VNTREL1 JOIN {code}\n")
    conn = await next_line(control, limit)
    if not conn or not conn.startswith("CONN "):
        j.close()
        raise Failure(f"JOIN {code}: host got {conn!r}")
    d = await Conn.open(host_src, port)
    await d.send(f"VNTREL1 ACCEPT {conn[5:]}\n")
    ok = await j.line(limit)
    took = time.monotonic() - t0
    ok2 = await d.line(limit)
    if ok != "OK" or ok2 != "OK":
        j.close()
        d.close()
        raise Failure(f"JOIN {code}: joiner {ok!r}, data {ok2!r}")
    return j, d, took


def _unchecked_tls():
    # The server-mode panel's certificate is self-made at every start.
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


async def http(port, method, target, headers=None, src="127.0.0.1", limit=10, tls=False):
    """One request to the panel over a fresh connection (HTTPS with tls,
    the certificate unchecked): (status, body)."""
    extra = {"ssl": _unchecked_tls(), "server_hostname": "localhost"} if tls else {}
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0), **extra), limit)
    try:
        h = {"Host": f"127.0.0.1:{port}", "Connection": "close"}
        h.update(headers or {})
        req = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items())
        if method == "POST":
            req += "Content-Length: 0\r\n"
        raw = b""
        try:
            w.write((req + "\r\n").encode())
            await w.drain()
        except ConnectionError:
            # Dropped before the request went out (a panel drops a handshake
            # that took longer than its limit): no reply, status 0.
            return 0, b""
        end = time.monotonic() + limit
        try:
            while chunk := await asyncio.wait_for(r.read(65536), max(0.01, end - time.monotonic())):
                raw += chunk
        except (ssl.SSLError, ConnectionError):
            pass  # a refusal may end the connection without TLS's own close
    finally:
        w.close()
    head, _, body = raw.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head else 0
    if b"transfer-encoding: chunked" in head.lower():
        body = unchunk(body)
    return status, body


def unchunk(body):
    out = b""
    while body:
        size, _, rest = body.partition(b"\r\n")
        n = int(size.split(b";")[0], 16)
        if n == 0:
            break
        out += rest[:n]
        body = rest[n + 2:]
    return out


async def panel_status(relay, limit=10):
    st, body = await http(relay.panel_port, "GET", "/api/status", limit=limit)
    if st != 200:
        raise Failure(f"/api/status answered {st}")
    return json.loads(body)


async def panel_close(relay, code):
    return await panel_close_port(relay.panel_port, code)


async def panel_close_port(panel_port, code):
    st, body = await http(panel_port, "POST", f"/api/close?code={code}", {"X-Relay-Panel": "1"})
    return st == 200 and json.loads(body).get("ok") is True


async def list_games(port, src):
    c = await Conn.open(src, port)
    await c.send("VNTREL1 LIST\n")
    data = await c.read_to_end(10)
    c.close()
    return data.decode().splitlines()


async def settle(relay, want, limit, margin=0):
    """Polls the relay's descriptor count until it is within margin of want."""
    end = time.monotonic() + limit
    n = relay.fds()
    while abs(n - want) > margin and time.monotonic() < end:
        await asyncio.sleep(0.2)
        n = relay.fds()
    return n


async def warm_up(relay):
    """Pairs one game and drops it, then returns the relay's figures: the
    baseline that later figures are compared with, taken once the relay has
    opened whatever it keeps open for good."""
    control, code = await host_game("127.0.0.2", relay.port)
    j, d, _ = await join_game(control, code, "127.0.0.3", "127.0.0.2", relay.port)
    for c in (j, d, control):
        c.close()
    await asyncio.sleep(0.5)
    return relay.figures()


async def stop_checked(relay, failures):
    """Stops the relay; an exit status other than 0 is a failure."""
    rc = await relay.stop()
    if rc != 0:
        failures.append(f"relay exit status {rc}")


def run(main):
    """Runs an async test body in our own namespace; exit 0 when it passes."""
    enter_netns()
    raise_fd_limit()
    try:
        failures = asyncio.run(main())
    except Failure as e:
        print(f"FAILED: {e}")
        sys.exit(1)
    if failures:
        print("FAILED:")
        for f in failures:
            print("  " + f)
        sys.exit(1)
    print("passed")


# The metrics text.
def parse_metrics(text):
    """Samples of a metrics text as {series: value}, the series written as
    the relay writes it: name{label="value",...}."""
    out = {}
    for line in text.splitlines():
        if line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            out[series] = float(value)
    return out


def promtool_check(text):
    """promtool's verdict on a metrics text: empty when it passes, else what
    it said. promtool comes with Debian's prometheus package
    (scripts/deps-metrics.sh)."""
    try:
        r = subprocess.run(["promtool", "check", "metrics"], input=text.encode(), capture_output=True, timeout=30)
    except FileNotFoundError:
        return "promtool is not installed (scripts/deps-metrics.sh installs it)"
    if r.returncode != 0:
        return (r.stdout + r.stderr).decode("utf-8", "replace") or f"exit status {r.returncode}"
    return ""
