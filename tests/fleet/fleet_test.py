#!/usr/bin/env python3
"""A fleet of three real relays on one real Redis, behind a real HAProxy,
each in a network namespace of its own (fleetbed.py), driven as the game
app and an operator would.

Usage: fleet_test.py PATH_TO_VantorelRelay CASE   (as root; exit 77 = skipped)
CASE: pairs, list, codes, kill, directory, cut, forged, churn, upgrade.
FLEET_SCALE (default 1) shrinks the counts, for sanitizer builds.
"""
import asyncio, os, random, resource, secrets, shutil, signal, socket, sys, time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleetbed  # noqa: E402
from fleetbed import FRONT, PORT, Host, Line, client_ip, pair, priv, pub  # noqa: E402

SCALE = float(os.environ.get("FLEET_SCALE", "1"))
A, B, C = 0, 1, 2


def check(cond, msg):
    if not cond:
        raise AssertionError(msg)


def eventually(what, test, timeout):
    end = time.monotonic() + timeout
    while True:
        got = test()
        if got:
            return got
        if time.monotonic() > end:
            raise AssertionError("not within %.0f s: %s" % (timeout, what))
        time.sleep(0.1)


LISTERS = iter(range(20_000, 40_000))


def listing(fleet, i):
    """LIST at relay i, each from an address of its own (LIST is limited
    per address and minute): its GAME rows as field lists."""
    l = Line(pub(i), "VNTREL1 LIST", client_ip(next(LISTERS)))
    rows = []
    while True:
        line = l.line()
        if line == "END":
            break
        check(line.startswith("GAME "), "LIST at %s sent %r" % (fleetbed.NAMES[i], line))
        rows.append(line[5:].split("|"))
    l.close()
    return rows


def answer(ip, code, src, timeout=20):
    """What a JOIN for code at ip is answered, and after how long."""
    t = time.monotonic()
    j = Line(ip, "VNTREL1 JOIN " + code, src, timeout)
    try:
        got = j.line(timeout)
    except EOFError:
        got = "closed"
    j.close()
    return got, time.monotonic() - t


def stream(j, a, size, seed):
    """size random bytes each way at once; True when both arrive whole."""
    rnd = random.Random(seed)
    up, down = rnd.randbytes(size), rnd.randbytes(size)
    import threading
    errs = []

    def send(s, data):
        try:
            s.sendall(data)
        except OSError as e:
            errs.append(e)

    ts = [threading.Thread(target=send, args=(j.s, up)), threading.Thread(target=send, args=(a.s, down))]
    for t in ts:
        t.start()
    got_up, got_down = a.exactly(size), j.exactly(size)
    for t in ts:
        t.join()
    return not errs and got_up == up and got_down == down


# ---------- cases ----------

def case_pairs(fleet):
    """A host at A; players join at B and C, directly and through HAProxy,
    and the host's data connections land anywhere: bytes flow both ways
    byte for byte, and A alone counts them."""
    h = Host(pub(A), client_ip(1))
    routes = [(pub(B), pub(A)), (pub(C), pub(B)), (FRONT, FRONT), (FRONT, FRONT), (FRONT, FRONT), (pub(A), pub(C))]
    size, total = 200_000, 0
    for n, (jip, aip) in enumerate(routes):
        j, a = pair(h, jip, aip, client_ip(10 + n))
        check(stream(j, a, size, n), "pair %d (%s, %s) lost or changed bytes" % (n, jip, aip))
        total += 2 * size
        j.close()
        a.close()
    sa = eventually("A to count every byte", lambda: (s := fleet.status(A)) and s["bytes"] == total and s, 10)
    check(sa["joinsTotal"] == len(routes), "A counted %d joins" % sa["joinsTotal"])
    for i in (B, C):
        s = fleet.status(i)
        check(s["bytes"] == 0 and s["joinsTotal"] == 0 and s["players"] == 0,
              "relay %s counted carried pipes: %r" % (fleetbed.NAMES[i], {k: s[k] for k in ("bytes", "joinsTotal")}))
    # The players' own addresses, masked, in A's log only.
    joined = [l for l in fleet.relays[A].lines if "a player joined from 100.128.1.x" in l]
    check(len(joined) == len(routes), "A logged %d joins:\n%s" % (len(joined), fleet.relays[A].output()))
    for i in (B, C):
        check(not any("a player joined" in l for l in fleet.relays[i].lines), "a carrier logged a join")
    # The host comes back at C with its code: B, which had carried players
    # to A, now finds the game at C.
    code = h.code
    h.close()
    eventually("A to release the code", lambda: fleet.rcli("GET", "vantorel:code:" + code) == "", 5)
    h2 = Host(pub(C), client_ip(2), code=code)
    check(h2.code == code, "the host got %s back instead of %s" % (h2.code, code))
    j, a = pair(h2, pub(B), pub(C), client_ip(30))
    check(stream(j, a, 1000, 99), "a pipe to the game's new relay")
    h2.close()


def case_list(fleet):
    """LIST at every relay shows the fleet's listed games once each, oldest
    first across relays, each with its own region; an unlisted game never,
    and a closed one leaves every list."""
    hosts = []
    for n, i in enumerate((A, B, C)):
        h = Host(pub(i), client_ip(100 + n))
        h.s.sendall(("INFO name=Game %s\tmax=6\n" % fleetbed.NAMES[i]).encode())
        hosts.append(h)
        time.sleep(0.05)
    hidden = Host(pub(B), client_ip(120), public=False)
    want = [h.code for h in hosts]

    last = {}

    def shown(i):
        rows = last[i] = listing(fleet, i)
        return rows if [r[0] for r in rows] == want and all(r[8] == fleetbed.REGION for r in rows) else None

    for i in (A, B, C):
        try:
            rows = eventually("relay %s to list the fleet's games with their region" % fleetbed.NAMES[i],
                              lambda: shown(i), 10)
        except AssertionError as e:
            raise AssertionError("%s; wanted %r, last listed %r" % (e, want, last.get(i)))
        check([r[1] for r in rows] == ["Game a", "Game b", "Game c"], "names %r" % [r[1] for r in rows])
        check(all(r[4] == "6" for r in rows), "max of the rows %r" % rows)
        check(hidden.code not in [r[0] for r in rows], "an unlisted game is listed")
    hosts[0].close()
    for i in (A, B, C):
        eventually("the closed game to leave relay %s's list" % fleetbed.NAMES[i],
                   lambda: [r[0] for r in listing(fleet, i)] == want[1:], 5)
    check(fleet.geo.requests >= 3, "the region service saw %d requests" % fleet.geo.requests)


async def host_async(ip, src, code, sem):
    async with sem:
        try:
            r, w = await asyncio.wait_for(asyncio.open_connection(ip, PORT, local_addr=(src, 0)), 30)
        except (OSError, asyncio.TimeoutError) as e:
            return ("error", str(e), None)
    w.write(("VNTREL1 HOST%s\n" % (" " + code if code else "")).encode())
    try:
        line = (await asyncio.wait_for(r.readline(), 60)).decode().strip()
    except (OSError, asyncio.TimeoutError) as e:
        line = "error " + str(e)
    return (line, ip, w)


def case_codes(fleet):
    """10,000 HOSTs at once over the three relays, a third of them asking
    for one of the same 1,000 codes at every relay: no code is given
    twice, and the directory holds exactly the codes given, each for its
    own relay."""
    n = int(10_000 * SCALE)
    rng = random.Random(5)
    shared = sorted({"".join(rng.choice("23456789ABCDEFGHJKMNPQRSTUVWXYZ") for _ in range(6)) for _ in range(n // 10)})
    asks = []
    for k in range(n):
        code = shared[(k // 3) % len(shared)] if k < 3 * len(shared) else None
        asks.append((pub(k % 3), client_ip(1000 + k // 20), code))
    random.Random(7).shuffle(asks)
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))

    def verify(got):
        rooms = [(line[5:], ip) for line, ip, w in got if line.startswith("ROOM ")]
        other = {}
        for line, ip, w in got:
            if not line.startswith("ROOM "):
                other[line.split(" ")[0]] = other.get(line.split(" ")[0], 0) + 1
        print("ROOM %d, others %r" % (len(rooms), other))
        codes = [c for c, ip in rooms]
        check(len(codes) == len(set(codes)), "a code was given twice")
        check(len(rooms) == min(n, 3 * 2000), "%d rooms opened of %d" % (len(rooms), n))
        check(set(other) <= {"BUSY"}, "HOSTs answered %r" % other)
        keys = fleet.keys("vantorel:code:*")
        values = fleet.rcli("MGET", *keys).splitlines() if keys else []
        held = {k.split(":")[-1]: v.split(" ")[0] for k, v in zip(keys, values)}
        by_ip = {pub(i): priv(i) + ":%d" % PORT for i in range(3)}
        check(held == {c: by_ip[ip] for c, ip in rooms}, "the directory holds other codes than those given")
        taken = set(codes) & set(shared)
        print("requested codes taken: %d of %d" % (len(taken), len(shared)))
        # Each is asked at all three relays; only a full relay leaves one untaken.
        check(len(taken) > len(shared) // 2, "few requested codes were taken")

    async def run():
        sem = asyncio.Semaphore(2000)  # connections being opened at once
        t = time.monotonic()
        got = await asyncio.gather(*(host_async(ip, src, code, sem) for ip, src, code in asks))
        print("%d HOSTs answered in %.1f s" % (len(got), time.monotonic() - t))
        try:
            verify(got)  # while every game is open
        finally:
            for line, ip, w in got:
                if w:
                    w.close()

    asyncio.run(run())


def case_kill(fleet):
    """A is killed with -9: its codes answer NOROOM at B and C within the
    codes' expiry and a second, and B and C end their pipes to A."""
    hosts = [Host(pub(A), client_ip(300 + n)) for n in range(3)]
    mine = Host(pub(B), client_ip(310))
    pipes = [pair(hosts[0], pub(B), pub(C), client_ip(320)), pair(hosts[1], pub(C), pub(B), client_ip(321))]
    for j, a in pipes:
        check(stream(j, a, 10_000, 1), "a pipe over hops lost bytes")
    check(fleet.connections(B, priv(A)) and fleet.connections(C, priv(A)), "no hops to A")
    killed = time.monotonic()
    fleet.relays[A].stop(signal.SIGKILL)
    for i in (B, C):
        eventually("relay %s to end its hops to A" % fleetbed.NAMES[i], lambda: not fleet.connections(i, priv(A)), 10)
    for j, a in pipes:
        check(j.closed(5) and a.closed(5), "a player's pipe through a dead relay stays open")
    limit = 30 + 1  # the codes' expiry, and a second
    for h in hosts:
        for i in (B, C):
            got, took = answer(pub(i), h.code, client_ip(330 + i))
            while got != "NOROOM" and time.monotonic() - killed < limit:
                check(got == "TIMEOUT", "a JOIN for a dead relay's game got %r" % got)
                time.sleep(0.5)
                got, took = answer(pub(i), h.code, client_ip(330 + i))
            check(got == "NOROOM", "A's code %s still answers %r at %s %.1f s after the kill" %
                  (h.code, got, fleetbed.NAMES[i], time.monotonic() - killed))
    # B's own game and the fleet's list go on without A.
    j, a = pair(mine, pub(C), pub(B), client_ip(340))
    check(stream(j, a, 1000, 2), "a pipe between the living relays")
    for i in (B, C):
        names = eventually("relay %s to see two relays" % fleetbed.NAMES[i],
                           lambda: len(fleet.status(i)["fleet"]["relays"]) == 2, 15)
        check(names, "")


def case_directory(fleet):
    """Redis stops and starts again (empty): games and pipes go on, a JOIN
    for a relay's own game still pairs, HOST is BUSY meanwhile, and on
    recovery the rooms are registered again; each relay logs the loss and
    the recovery once."""
    h = Host(pub(A), client_ip(400))
    j, a = pair(h, pub(B), pub(C), client_ip(401))
    fleet.stop_redis()
    for i in (A, B, C):
        eventually("relay %s to log the loss" % fleetbed.NAMES[i],
                   lambda: any("Lost the fleet directory" in l for l in fleet.relays[i].lines), 10)
    check(stream(j, a, 50_000, 3), "a pipe over hops while the directory is away")
    for i in (A, B, C):
        l = Line(pub(i), "VNTREL1 HOST", client_ip(410 + i))
        got = l.line()
        check(got == "BUSY", "HOST at %s without the directory got %r" % (fleetbed.NAMES[i], got))
    j2, a2 = pair(h, pub(A), pub(A), client_ip(420))
    check(stream(j2, a2, 1000, 4), "a JOIN for A's own game at A")
    time.sleep(3)  # several retries of the link, logged once
    fleet.start_redis()
    for i in (A, B, C):
        eventually("relay %s to log the recovery" % fleetbed.NAMES[i],
                   lambda: any("is back; games of this relay registered again" in l for l in fleet.relays[i].lines), 10)
    eventually("A's game to be registered again",
               lambda: fleet.rcli("GET", "vantorel:code:" + h.code).startswith(priv(A) + ":"), 5)
    # A host's data connection finds its game's relay in the relays a relay
    # has seen in the directory, which each reads again after the recovery.
    for i in (A, B, C):
        fleet.wait_fleet(i, 3)
    j3, a3 = pair(h, pub(C), pub(B), client_ip(430))
    check(stream(j3, a3, 1000, 5), "a JOIN at C for A's game after the recovery")
    h2 = Host(pub(B), client_ip(440))
    check(h2.code != h.code, "")
    for i in (A, B, C):
        lines = fleet.relays[i].lines
        lost = sum("Lost the fleet directory" in l for l in lines)
        back = sum("is back; games" in l for l in lines)
        check(lost == 1 and back == 1, "relay %s logged the loss %d and the recovery %d times" %
              (fleetbed.NAMES[i], lost, back))


def case_cut(fleet):
    """B's private link is cut: a JOIN at B for a game at A gets its answer
    within the JOIN's limit of 15 seconds."""
    h = Host(pub(A), client_ip(500))
    fleet.link_down(B)
    got, took = answer(pub(B), h.code, client_ip(501), timeout=25)
    print("JOIN at the cut relay: %r after %.1f s" % (got, took))
    check(got in ("TIMEOUT", "NOROOM"), "a JOIN at a cut relay got %r" % got)
    check(took <= 15.5, "a JOIN at a cut relay waited %.1f s" % took)
    # A and C go on.
    j, a = pair(h, pub(C), pub(A), client_ip(502))
    check(stream(j, a, 1000, 6), "a pipe between A and C while B is cut")


FORGER = r"""
import socket, sys
s = socket.create_connection((sys.argv[1], %d), 5, source_address=(sys.argv[2], 0))
s.settimeout(5)
s.sendall(bytes.fromhex(sys.argv[3]))
got = b""
try:
    while b"\n" not in got:
        c = s.recv(200)
        if not c:
            break
        got += c
except OSError:
    pass
print("said " + got.split(b"\n")[0].decode(errors="replace") if got else "closed")
""" % PORT


def hop_ask(key, carrier, holder, request, ms=None, nonce=None, proof=None):
    """A carrier's ask as a relay writes it: its first line and, proved with
    key (or with the proof given), its request."""
    import hmac, hashlib
    ms = str(int(time.time() * 1000) if ms is None else ms)
    nonce = nonce or secrets.token_hex(16)
    node, to = "%s:%d" % (carrier, PORT), "%s:%d" % (holder, PORT)
    if proof is None:
        text = "".join(p + "\n" for p in ("vantorel hop ask", node, to, ms, nonce, request))
        proof = hmac.new(key, text.encode(), hashlib.sha256).hexdigest()
    return ("VNTREL1 HOP %s %s %s\n%s %s\n" % (node, ms, nonce, proof, request)).encode()


def forge(fleet, from_ns, src, to_ip, ask):
    import subprocess
    r = subprocess.run(["ip", "netns", "exec", from_ns, sys.executable, "-c", FORGER, to_ip, src, ask.hex()],
                       capture_output=True, text=True, timeout=20)
    return r.stdout.strip() or r.stderr.strip()


def refused(fleet, i, why):
    return [l for l in fleet.relays[i].lines if "Refused a hop from 10.77.0.x: " + why in l]


def case_forged(fleet):
    """A hop of the right form with a wrong key, from a relay's own address,
    and a hop from an address that is no relay's, are refused and logged
    once a minute; the address they claim is never used. A true ask passes
    once: sent again, or with a time out of the window, it is refused."""
    h = Host(pub(B), client_ip(600))
    with open(fleet.key, "rb") as f:
        key = f.read().rstrip()
    first_minute = int(time.time() // 60)
    for _ in range(3):
        bad = hop_ask(key, priv(A), priv(B), "JOIN %s 100.128.99.99" % h.code, proof="f" * 64)
        got = forge(fleet, fleet.ns[A], priv(A), priv(B), bad)
        check(got == "closed", "a forged hop from A's address: %s" % got)
        bad = hop_ask(key, client_ip(601), pub(B), "JOIN %s 100.128.99.98" % h.code)
        got = forge(fleet, fleet.hub, client_ip(601), pub(B), bad)
        check(got == "closed", "a hop from an unknown address: %s" % got)
    # One line a minute of the clock for each kind: the attempts may span two.
    minutes = int(time.time() // 60) - first_minute + 1
    h.s.settimeout(1)
    try:
        extra = h.line(1)
    except (socket.timeout, TimeoutError):
        extra = None
    check(extra is None or not extra.startswith("CONN"), "a forged hop reached the host: %r" % extra)
    lines = fleet.relays[B].lines
    keyless = refused(fleet, B, "it does not have the fleet's key")
    unknown = [l for l in lines if "Refused a hop from 100.128.3.x: it is not a relay of the fleet" in l]
    check(1 <= len(keyless) <= minutes and 1 <= len(unknown) <= minutes,
          "refusals logged in %d minute(s):\n%s" % (minutes, fleet.relays[B].output()))
    check(not any("100.128.99" in l or "Someone tried" in l for l in lines), "the claimed address was used")

    # A true ask from C: answered with B's proof, and the host asked for a
    # data connection; the same bytes again are refused, as is an ask whose
    # time is a minute old (from A, at C: each relay logs its own refusals).
    g = Host(pub(B), client_ip(620))
    ask = hop_ask(key, priv(C), priv(B), "JOIN %s 100.128.99.97" % g.code)
    got = forge(fleet, fleet.ns[C], priv(C), priv(B), ask)
    check(got.startswith("said HOP ") and len(got) == len("said HOP ") + 64, "a true ask: %s" % got)
    check(g.conn().isdigit(), "the true ask's player")
    got = forge(fleet, fleet.ns[C], priv(C), priv(B), ask)
    check(got == "closed", "an ask sent twice: %s" % got)
    eventually("the replay's refusal logged", lambda: refused(fleet, B, "its proof was used before"), 5)
    old = hop_ask(key, priv(A), priv(C), "JOIN %s 100.128.99.96" % g.code, ms=int(time.time() * 1000) - 60000)
    got = forge(fleet, fleet.ns[A], priv(A), priv(C), old)
    check(got == "closed", "an ask a minute old: %s" % got)
    eventually("the old ask's refusal logged", lambda: refused(fleet, C, "its time is out of this relay's window"), 5)

    # A real hop still passes.
    j, a = pair(h, pub(A), pub(C), client_ip(610))
    check(stream(j, a, 1000, 7), "a real hop after forged ones")


def one_game(n):
    src = client_ip(2000 + n % 500)
    h = Host(FRONT, src)
    how = n % 3
    try:
        j, a = pair(h, FRONT, FRONT, client_ip(3000 + n % 500))
        j.s.sendall(b"x" * 100)
        a.exactly(100)
        a.s.sendall(b"y" * 100)
        j.exactly(100)
        if how == 0:
            j.close(), a.close(), h.close()
        elif how == 1:
            h.close(), j.close(), a.close()
        else:
            a.s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\0\0\0\0\0\0\0")
            a.close(), j.close(), h.close()
    finally:
        h.close()


def case_churn(fleet):
    """Many short games over the fleet through HAProxy, ended in three ways:
    descriptors and memory of every relay are flat between the two halves,
    and the directory keeps no key of a game that ended."""
    from concurrent.futures import ThreadPoolExecutor
    half = int(600 * SCALE)

    def run(first):
        with ThreadPoolExecutor(24) as ex:
            list(ex.map(one_game, range(first, first + half)))
        eventually("every game to end", lambda: all(fleet.status(i)["games"] == [] for i in (A, B, C)), 10)
        eventually("the directory to drop every code", lambda: fleet.keys("vantorel:code:*") == [], 10)
        time.sleep(1)
        return [(fleet.fds(i), fleet.rss_kb(i)) for i in (A, B, C)]

    run(0)  # warm up: thread stacks, allocator arenas
    first = run(half)
    second = run(2 * half)
    print("descriptors and RSS (kB) after each half: %r %r" % (first, second))
    for i in (A, B, C):
        check(second[i][0] <= first[i][0], "relay %s descriptors %d -> %d" % (fleetbed.NAMES[i], first[i][0],
                                                                              second[i][0]))
        # Sanitizer builds hold freed memory in quarantine: not comparable.
        check(SCALE < 1 or second[i][1] - first[i][1] < 2048,
              "relay %s memory grew %d kB" % (fleetbed.NAMES[i], second[i][1] - first[i][1]))
    games = sum(fleet.status(i)["gamesTotal"] for i in (A, B, C))
    check(games == 3 * half, "%d games opened of %d" % (games, 3 * half))


class Successor:
    """A relay that took over another by upgrading in place: its output is
    the old one's (the same stream), and this test is its subreaper."""

    def __init__(self, old, pid):
        self.label, self.lines, self.cv, self.old, self.pid = old.label, old.lines, old.cv, old, pid

    def output(self):
        return self.old.output()

    def running(self):
        try:
            got, _ = os.waitpid(self.pid, os.WNOHANG)
            return got == 0
        except ChildProcessError:
            return False

    def stop(self, sig=signal.SIGTERM, grace=3.0):
        for s, wait in ((sig, grace), (signal.SIGKILL, 5)):
            try:
                os.kill(self.pid, s)
            except ProcessLookupError:
                return
            end = time.monotonic() + wait
            while time.monotonic() < end:
                if not self.running():
                    return
                time.sleep(0.05)


def upgrade(fleet, i):
    """Relay i upgrades in place (USR2) to the same program; its line."""
    p = fleet.relays[i]
    seen, old = len(p.lines), p.pid
    os.kill(old, signal.SIGUSR2)
    end = time.monotonic() + 20
    while time.monotonic() < end:
        for l in p.lines[seen:]:
            if "Upgrade failed: " in l:
                raise AssertionError("relay %s: %s" % (fleetbed.NAMES[i], l))
            if "Upgraded in place to " in l:
                for name in os.listdir("/proc"):
                    try:
                        with open("/proc/%s/stat" % name) as f:
                            st = f.read().rsplit(")", 1)[1].split()
                        with open("/proc/%s/cmdline" % name, "rb") as f:
                            cmd = f.read()
                    except (OSError, ValueError):
                        continue
                    if st[0] != "Z" and int(st[1]) in (old, os.getpid()) and b"--handover=" in cmd and int(name) != old:
                        fleet.relays[i] = Successor(p, int(name))
                        fleet.procs.append(fleet.relays[i])
                        return l
        time.sleep(0.05)
    raise AssertionError("relay %s did not upgrade:\n%s" % (fleetbed.NAMES[i], p.output()[-2000:]))


def case_upgrade(fleet):
    """A, the host's relay, and B, which carries players to A over hops,
    each upgrade in place while the pipes stream: every byte arrives, the
    games' codes stay claimed in the directory by the same claims, each
    relay keeps its index in the fleet, and joins pair through the new
    processes. A hop's ask that A took before its upgrade is refused after
    it, and one made before but sent after passes."""
    import ctypes
    import threading
    ctypes.CDLL(None).prctl(36, 1, 0, 0, 0)  # PR_SET_CHILD_SUBREAPER: the successors become ours
    hosts = [Host(pub(A), client_ip(400 + n)) for n in range(2)]
    pipes = [pair(hosts[0], pub(B), pub(A), client_ip(410)), pair(hosts[1], pub(C), pub(B), client_ip(411))]
    claims = {h.code: fleet.rcli("GET", "vantorel:code:" + h.code) for h in hosts}
    slots = {k: fleet.rcli("GET", k) for k in fleet.keys("vantorel:slot:*")}
    check(all(claims.values()) and len(slots) == 3, "no claims or slots before: %r %r" % (claims, slots))
    done, bad = threading.Event(), []

    def streams(n, j, a):
        seed = 1000 * n
        while not done.is_set():
            seed += 1
            if not stream(j, a, 20_000, seed):
                bad.append("pipe %d lost or changed bytes at round %d" % (n, seed % 1000))
                return
    ts = [threading.Thread(target=streams, args=(n, j, a), daemon=True) for n, (j, a) in enumerate(pipes)]
    for t in ts:
        t.start()
    time.sleep(0.5)
    with open(fleet.key, "rb") as f:
        key = f.read().rstrip()
    g = Host(pub(A), client_ip(430))
    taken = hop_ask(key, priv(C), priv(A), "JOIN %s 100.128.99.91" % g.code)
    got = forge(fleet, fleet.ns[C], priv(C), priv(A), taken)
    check(got.startswith("said HOP "), "an ask before the upgrade: %s" % got)
    check(g.conn().isdigit(), "the ask's player before the upgrade")
    held = hop_ask(key, priv(C), priv(A), "JOIN %s 100.128.99.92" % g.code)
    for i in (A, B):
        print("relay %s: %s" % (fleetbed.NAMES[i], upgrade(fleet, i)[10:]))
        if i == A:
            got = forge(fleet, fleet.ns[C], priv(C), priv(A), taken)
            check(got == "closed", "an ask A took before its upgrade, sent again: %s" % got)
            got = forge(fleet, fleet.ns[C], priv(C), priv(A), held)
            check(got.startswith("said HOP "), "an ask made before A's upgrade, sent after: %s" % got)
            check(g.conn().isdigit(), "the held ask's player")
            g.s.close()
        time.sleep(1)
    done.set()
    for t in ts:
        t.join(30)
    check(not bad, "; ".join(bad))
    check({h.code: fleet.rcli("GET", "vantorel:code:" + h.code) for h in hosts} == claims,
          "the codes' claims changed across the upgrades")
    time.sleep(fleet_renew := 11)  # a renewal of the claims by the new processes
    check({h.code: fleet.rcli("GET", "vantorel:code:" + h.code) for h in hosts} == claims,
          "the codes' claims changed after %d s" % fleet_renew)
    check({k: fleet.rcli("GET", k) for k in fleet.keys("vantorel:slot:*")} == slots, "a relay's index changed")
    for i in (A, B, C):
        fleet.wait_fleet(i, 3)
    j, a = pair(hosts[0], pub(B), pub(A), client_ip(420))
    check(stream(j, a, 5000, 7), "a new pipe over a hop after the upgrades")
    s = fleet.status(A)
    check(s["players"] == 3 and len(s["games"]) == 2, "A after the upgrades: %r" % {k: s[k] for k in ("players",)})


CASES = {"pairs": (case_pairs, {}), "list": (case_list, {"region": True}), "codes": (case_codes, {}),
         "kill": (case_kill, {}), "directory": (case_directory, {}), "cut": (case_cut, {}),
         "forged": (case_forged, {}), "churn": (case_churn, {}), "upgrade": (case_upgrade, {})}


def main():
    if len(sys.argv) != 3 or sys.argv[2] not in CASES:
        print(__doc__)
        return 2
    if os.geteuid() != 0 or not all(shutil.which(p) for p in ("ip", "redis-server", "redis-cli", "haproxy")):
        print("skipped: needs root, iproute2, redis-server and haproxy (scripts/deps-fleet.sh)")
        return 77
    case, opts = CASES[sys.argv[2]]
    fleet = fleetbed.Fleet(sys.argv[1], **opts)
    ok = False
    try:
        case(fleet)
        reports = fleet.sanitizer_reports()
        check(not reports, "sanitizer reports:\n" + "\n".join(reports))
        for i, p in enumerate(fleet.relays):
            if p and i != A or sys.argv[2] != "kill":
                alive = p.running() if isinstance(p, Successor) else p.p.poll() is None
                check(alive, "relay %s ended: %s" % (fleetbed.NAMES[i], p.output()[-2000:]))
        ok = True
    finally:
        if not ok:
            print(fleet.logs())
        fleet.down()
    print("ok: " + sys.argv[2])
    return 0


if __name__ == "__main__":
    sys.exit(main())
