"""Upgrades in place under load: while 200 pipes stream seeded random data
both ways, 2000 games are open (half of them listed), their hosts read
their PINGs and report their details, joiners wait for their hosts, LIST
and the panel's status are polled and (in server mode) the owner is signed
in, the relay hands over to a new version of itself ten times in a row,
alternating two program files that differ in their version text.

Every byte must arrive in order with equal SHA-256 at both ends; no
connection may close; every game keeps its code and its listing; a joiner
that waits across a handover pairs; the totals and every counter of
/metrics (server mode: read with the metrics token) never go down; the
chart's history keeps its seconds; the log keeps its lines; a host with its
most games open stays refused another; an address that tried codes goes on
from its count of the minute; the session and a lockout hold and the
certificate stays the same; and after the last handover the relay holds
exactly as many descriptors as before the first.
"""
import asyncio
import hashlib
import json
import random
import ssl
import time

import integrity_test as it
import relayload as rl

TAIL = 5  # one-byte writes that end each stream: a splicing direction goes back to plain


async def stream_out(conn, d, pace, rnd):
    """Sends d.total bytes over pace seconds in pieces of every size, the
    last TAIL of them one by one."""
    s = it.Stream(d.seed)
    t0 = time.monotonic()
    body = d.total - TAIL
    while d.sent < body:
        n = min(rnd.choice((1, 7, rnd.randint(1, 16384), rnd.randint(1, 65536))), body - d.sent)
        await conn.send(s.take(n), limit=30)
        d.sent += n
        await asyncio.sleep(max(0.0, t0 + pace * d.sent / body - time.monotonic()) + rnd.uniform(0, 0.01))
    for _ in range(TAIL):
        await asyncio.sleep(0.05)
        await conn.send(s.take(1), limit=30)
        d.sent += 1
    d.send_sha = s.sha.hexdigest()


class Panel:
    """The panel as its owner uses it: plain HTTP on the desktop, HTTPS
    behind the password in server mode, with the certificate it showed."""

    def __init__(self, relay, password=None):
        self.relay = relay
        self.password = password
        self.cookie = None
        self.certs = set()
        self.dropped = 0  # status requests cut by a handover, and made again

    async def request(self, method, target, body=b"", headers=None, src="127.0.0.1", limit=10):
        if self.password is None:
            return await rl.http(self.relay.panel_port, method, target, headers, src, limit)
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        r, w = await asyncio.wait_for(asyncio.open_connection(
            "127.0.0.1", self.relay.panel_port, ssl=ctx, server_hostname="localhost", local_addr=(src, 0)), limit)
        try:
            self.certs.add(hashlib.sha256(w.get_extra_info("ssl_object").getpeercert(binary_form=True)).hexdigest())
            h = {"Host": f"127.0.0.1:{self.relay.panel_port}", "Connection": "close", "Content-Length": str(len(body))}
            if self.cookie:
                h["Cookie"] = self.cookie
            h.update(headers or {})
            req = f"{method} {target} HTTP/1.1\r\n" + "".join(f"{k}: {v}\r\n" for k, v in h.items()) + "\r\n"
            w.write(req.encode() + body)
            await w.drain()
            raw = await asyncio.wait_for(r.read(), limit)
        finally:
            w.close()
        head, _, payload = raw.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1]) if head else 0
        if b"transfer-encoding: chunked" in head.lower():
            payload = rl.unchunk(payload)
        self.last_head = head
        return status, payload

    async def sign_in(self, password, src="127.0.0.1"):
        body = ("password=" + password).encode()
        st, _ = await self.request("POST", "/login", body, {"Content-Type": "application/x-www-form-urlencoded"}, src)
        if st == 303 and src == "127.0.0.1":
            for line in self.last_head.split(b"\r\n"):
                if line.lower().startswith(b"set-cookie: relay_session="):
                    self.cookie = line.split(b": ", 1)[1].split(b";", 1)[0].decode()
        return st

    async def status(self):
        # A panel connection that the old relay had open ends with it: the
        # page asks again, once.
        # (No status at all: it ended before its reply.)
        try:
            st, body = await self.request("GET", "/api/status")
        except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
            st = 0
        if st == 0:
            self.dropped += 1
            st, body = await self.request("GET", "/api/status")
        if st != 200:
            raise rl.Failure(f"/api/status answered {st}")
        return json.loads(body)


class Watch:
    """What the pollers saw, and what they found wrong."""

    def __init__(self):
        self.failures = []
        self.totals = {"gamesTotal": 0, "joinsTotal": 0, "bytes": 0}
        self.newest = None  # the newest log line of the latest status
        self.polls = {"list": 0, "status": 0, "metrics": 0}
        self.quiet = asyncio.Event()  # cleared: the pollers hold still
        self.quiet.set()
        self.busy = 0

    def fail(self, what):
        if len(self.failures) < 30:
            self.failures.append(what)


async def poll_list(relay, want, watch, stop):
    """LIST every half second from an address of its own each time: the
    200 earliest listed games, always the same."""
    i = 0
    while not stop.is_set():
        await watch.quiet.wait()
        i += 1
        watch.busy += 1
        try:
            lines = await rl.list_games(relay.port, rl.addr(70, i))
            codes = [l[5:11] for l in lines if l.startswith("GAME ")]
            if lines[-1:] != ["END"] or set(codes) != want:
                watch.fail(f"LIST {i}: {len(codes)} games, {len(set(codes) ^ want)} differ from the first")
            watch.polls["list"] += 1
        except (OSError, asyncio.TimeoutError) as e:
            watch.fail(f"LIST {i}: {type(e).__name__} {e}")
        finally:
            watch.busy -= 1
        await asyncio.sleep(0.5)


async def poll_status(panel, codes, listed, watch, stop):
    """The panel's status every half second: every game with its code and
    listing, totals that never go down, and the log going on from the
    line that was newest before."""
    while not stop.is_set():
        await watch.quiet.wait()
        watch.busy += 1
        try:
            st = await panel.status()
            watch.polls["status"] += 1
            seen = {g["code"].replace("-", ""): g["listed"] for g in st["games"]}
            if set(seen) != codes or {c for c, l in seen.items() if l} != listed:
                watch.fail(f"status: {len(seen)} games, {len(set(seen) ^ codes)} differ; listing differs: "
                           f"{len({c for c, l in seen.items() if l} ^ listed)}")
            for k in watch.totals:
                if st[k] < watch.totals[k]:
                    watch.fail(f"status: {k} went down from {watch.totals[k]} to {st[k]}")
                watch.totals[k] = st[k]
            if watch.newest and watch.newest not in st["log"]:
                watch.fail(f"status: the log lost {watch.newest!r}")
            watch.newest = st["log"][0] if st["log"] else None
        except (OSError, asyncio.TimeoutError, rl.Failure) as e:
            watch.fail(f"status: {type(e).__name__} {e}")
        finally:
            watch.busy -= 1
        await asyncio.sleep(0.5)


def counters(text):
    """The series of /metrics that may only grow: counters and histograms."""
    kinds, out = {}, {}
    for line in text.splitlines():
        if line.startswith("# TYPE "):
            _, _, name, kind = line.split(" ", 3)
            kinds[name] = kind
        elif line and not line.startswith("#"):
            series, _, value = line.rpartition(" ")
            name = series.split("{", 1)[0]
            family = name[:-len("_bucket")] if name.endswith("_bucket") else name
            for end in ("_sum", "_count"):
                if name.endswith(end) and kinds.get(name[:-len(end)]) == "histogram":
                    family = name[:-len(end)]
            if kinds.get(family) in ("counter", "histogram"):
                out[series] = float(value)
    return out


async def panel_get(relay, target, headers=None, tls=False):
    """A GET to the panel; one that a handover cut (the old relay's panel
    connections end with it) is made again, once, as the page does."""
    try:
        st, body = await rl.http(relay.panel_port, "GET", target, headers, tls=tls)
        if st:
            return st, body
    except (ConnectionError, asyncio.IncompleteReadError, ssl.SSLError):
        pass
    return await rl.http(relay.panel_port, "GET", target, headers, tls=tls)


async def poll_metrics(relay, token, watch, stop):
    """/metrics and /api/history every half second: no counter below what
    it was, and the history as long as it was (a second at most merged)."""
    headers = {"Authorization": "Bearer " + token} if token else None
    last, seconds = {}, 0
    while not stop.is_set():
        await watch.quiet.wait()
        watch.busy += 1
        try:
            st, body = await panel_get(relay, "/metrics", headers, token is not None)
            if st != 200:
                raise rl.Failure(f"/metrics answered {st}")
            now = counters(body.decode())
            if not now:
                raise rl.Failure("/metrics has no counters")
            for k, v in last.items():
                if now.get(k, 0) < v:
                    watch.fail(f"/metrics: {k} went down from {v} to {now.get(k)}")
            last = now
            watch.polls["metrics"] += 1
            if token is None:
                st, body = await panel_get(relay, "/api/history")
                n = len(json.loads(body)["bytes"]) if st == 200 else -1
                if n < min(seconds - 1, 899):
                    watch.fail(f"/api/history: {n} seconds, {seconds} before")
                seconds = max(seconds, n)
        except (OSError, asyncio.TimeoutError, rl.Failure, ValueError) as e:
            watch.fail(f"metrics: {type(e).__name__} {e}")
        finally:
            watch.busy -= 1
        await asyncio.sleep(0.5)


async def hold_control(c, code, conns, watch, stop):
    """A host's control connection: reads its PINGs (and hands "CONN" lines
    on), reports its details now and then, and must never be closed."""
    n = 0
    while not stop.is_set():
        try:
            line = await c.line(limit=35)
        except asyncio.TimeoutError:
            n += 1
            await c.send(f"INFO name=up{n}\tplayers=2\n")
            continue
        if line is None:
            if not stop.is_set():
                watch.fail(f"game {code}: its control connection closed")
            return
        if line.startswith("CONN "):
            await conns.put(line[5:])


async def wait_across(relay, k, code, src, conns, watch):
    """A joiner whose host has its "CONN" but answers only after the next
    handover; returns the pair once the host has opened its connection."""
    j = await rl.Conn.open(rl.addr(61, k), relay.port)
    await j.send(f"VNTREL1 JOIN {code}\n")
    conn = await asyncio.wait_for(conns.get(), 5)
    return j, conn, src


async def pair_across(relay, joiner, conn, src, watch, k):
    j = joiner
    d = await rl.Conn.open(src, relay.port)
    await d.send(f"VNTREL1 ACCEPT {conn}\n")
    ok = await j.line(10)
    ok2 = await d.line(10)
    if ok != "OK" or ok2 != "OK":
        watch.fail(f"the joiner waiting across handover {k}: {ok!r} / {ok2!r}")
        return
    await j.send(b"hello host")
    await d.send(b"hello player")
    a = await asyncio.wait_for(d.r.readexactly(10), 10)
    b = await asyncio.wait_for(j.r.readexactly(12), 10)
    if a != b"hello host" or b != b"hello player":
        watch.fail(f"the joiner waiting across handover {k}: its pipe carried {a!r} / {b!r}")
    j.close()
    d.close()


async def open_rooms(relay, n, block, listed_every):
    """n games with nothing in them but their hosts, every listed_every-th
    listed, each host from an address of its own."""
    async def one(i):
        args = "PUBLIC" if i % listed_every == 0 else ""
        return await rl.host_game(rl.addr(block, i), relay.port, args)
    out = []
    for at in range(0, n, 200):
        out += await asyncio.gather(*(one(i) for i in range(at, min(n, at + 200))))
    return out


GUESSES = 30  # JOINs of unknown codes an address may make in a minute


async def join_reply(relay, src, code):
    c = await rl.Conn.open(src, relay.port)
    try:
        await c.send(f"VNTREL1 JOIN {code}\n")
        return await c.line(10)
    finally:
        c.close()


class Guesser:
    """An address one miss short of its limit before a handover: after it,
    one more miss is answered NOROOM and the next JOIN BUSY. Judged only
    when the minute did not change in between (counts are per minute)."""

    def __init__(self, relay, k):
        self.relay, self.src = relay, rl.addr(80, k)

    async def before(self):
        self.minute = int(time.time() // 60)
        for i in range(GUESSES - 1):
            got = await join_reply(self.relay, self.src, "ZZZZZ" + "ABCDEFGHJKMNPQRSTUVWXYZ23456789"[i])
            if got != "NOROOM":
                raise rl.Failure(f"guess {i + 1} before the handover: {got!r}")

    async def after(self):
        """True when judged; a failure's text raised."""
        got = [await join_reply(self.relay, self.src, code) for code in ("ZZZZYA", "ZZZZYB")]
        if int(time.time() // 60) != self.minute:
            return False
        if got != ["NOROOM", "BUSY"]:
            raise rl.Failure(f"the guesses after the handover were answered {got}, not NOROOM then BUSY")
        return True


async def quiet_fds(relay, watch):
    """The relay's descriptors with the pollers holding still."""
    watch.quiet.clear()
    while watch.busy:
        await asyncio.sleep(0.05)
    await asyncio.sleep(0.5)
    n = relay.fds()
    watch.quiet.set()
    return n


async def main():
    p = rl.common_args(__doc__)
    p.add_argument("--server", action="store_true", help="server mode: the HTTPS panel behind its password")
    p.add_argument("--handovers", type=int, default=10)
    args = p.parse_args()
    rl.become_subreaper()
    if args.long:
        n_games, n_rooms, total, duration = 125, 2000, 2 << 20, 120
    else:
        n_games, n_rooms = rl.scaled(50, args.scale, 8), rl.scaled(2000, args.scale, 200)
        total, duration = rl.scaled(512 << 10, args.scale, 64 << 10), 30
    n_wait = args.handovers
    n_rooms -= 1  # below the relay's limit: only the host's own refuses its ninth game

    progs = rl.Programs(args.relay)
    second, v1, v2 = progs.second_version()
    relay_args = []
    password = None
    if args.server:
        password = "upgrade-test-password"
        with open(f"{progs.dir}/pw", "w") as f:
            f.write(password + "\n")
        relay_args = ["--server", f"--password-file={progs.dir}/pw"]
    relay = rl.Relay(progs.path, args=relay_args)
    await relay.start()
    failures = []
    stop = asyncio.Event()
    side = []
    try:
        panel = Panel(relay, password)
        if password:
            if await panel.sign_in(password) != 303:
                raise rl.Failure("the owner could not sign in")
            # Eight wrong passwords from one address lock it out, across
            # the handovers too.
            got = await asyncio.gather(*(panel.sign_in("wrong", "127.0.0.9") for _ in range(8)))
            if got != [403] * 8:
                raise rl.Failure(f"wrong passwords answered {got}")
        base = await rl.warm_up(relay)

        rnd = random.Random(7)
        mains = [await it.open_game(rl.addr(30, g), 31, 4, 1000 + g * 4, total, relay.port) for g in range(n_games)]
        waits = await open_rooms(relay, n_wait, 60, 2)
        # One host with its most games open, refused another after each
        # handover (the relay's 2000 games hold them too).
        full_src = rl.addr(81, 1)
        full = [await rl.host_game(full_src, relay.port) for _ in range(8)]
        rest = await open_rooms(relay, n_rooms - n_games - n_wait - len(full), 50, 2)
        rooms = [(c, code) for c, code, _ in mains] + waits + rest + full
        codes = {code for _, code in rooms}
        st = await panel.status()
        listed = {g["code"].replace("-", "") for g in st["games"] if g["listed"]}
        if len(st["games"]) != n_rooms or len(codes) != n_rooms:
            raise rl.Failure(f"{len(st['games'])} games open, {n_rooms} wanted")
        first_list = {l[5:11] for l in await rl.list_games(relay.port, rl.addr(70, 0)) if l.startswith("GAME ")}
        pipes = [pp for _, _, ps in mains for pp in ps]
        print(f"{n_rooms} games ({len(listed)} listed), {len(pipes)} pipes of {total} bytes each way; "
              f"versions {v1} and {v2}; {rl.fmt_fig(relay.figures())}")

        watch = Watch()
        conns = {code: asyncio.Queue() for _, code in waits}
        side += [asyncio.ensure_future(hold_control(c, code, conns.get(code, asyncio.Queue()), watch, stop))
                 for c, code in rooms]
        side.append(asyncio.ensure_future(poll_list(relay, first_list, watch, stop)))
        side.append(asyncio.ensure_future(poll_status(panel, codes, listed, watch, stop)))
        token = None
        if password:
            with open(f"{progs.dir}/metrics-token") as f:
                token = f.read().strip()
        side.append(asyncio.ensure_future(poll_metrics(relay, token, watch, stop)))
        before = await quiet_fds(relay, watch)

        work = []
        for pp in pipes:
            r = random.Random(rnd.random())
            work += [asyncio.ensure_future(x) for x in (
                stream_out(pp.j, pp.up, duration * 0.6, r), it.recv_stream(pp.d, pp.up, duration * 3),
                stream_out(pp.d, pp.down, duration * 0.6, r), it.recv_stream(pp.j, pp.down, duration * 3))]
        t0 = time.monotonic()
        outcomes = []
        guessed = False
        for k in range(args.handovers):
            await asyncio.sleep(max(0, t0 + duration * 0.05 + duration * 0.5 * k / args.handovers - time.monotonic()))
            c, code = waits[k]
            waiting = await wait_across(relay, k, code, rl.addr(60, k), conns[code], watch)
            version = (v2, v1)[k % 2]
            progs.put((second, progs.versions[0])[k % 2])
            guesser = None
            if not guessed:
                guesser = Guesser(relay, k)
                await guesser.before()
            ok, line = await relay.upgrade()
            outcomes.append(line)
            if not ok or f"to VantorelRelay {version} " not in line:
                failures.append(f"handover {k + 1}: {line}")
                break
            await pair_across(relay, *waiting, watch, k)
            if guesser:
                try:
                    guessed = await guesser.after()
                except (OSError, asyncio.TimeoutError, rl.Failure) as e:
                    failures.append(f"handover {k + 1}: {type(e).__name__} {e}")
                    guessed = True
            try:
                c = await rl.Conn.open(full_src, relay.port)
                await c.send("VNTREL1 HOST\n")
                got = await c.line(10)
                c.close()
                if got != "BUSY":
                    failures.append(f"handover {k + 1}: a host with its most games open got {got!r} for another")
            except (OSError, asyncio.TimeoutError, rl.Failure) as e:
                failures.append(f"handover {k + 1}: {type(e).__name__} {e}")
        if outcomes and not guessed:
            failures.append("every guess check straddled a minute")
        while not all(w.done() for w in work) and time.monotonic() - t0 < duration * 3:
            await asyncio.sleep(0.5)
        took = time.monotonic() - t0

        for w in work:
            if not w.done():
                failures.append("a stream did not finish")
                w.cancel()
            elif w.exception():
                failures.append(f"a stream failed: {type(w.exception()).__name__} {w.exception()}")
        whole = 0
        for pp in pipes:
            for d in (pp.up, pp.down):
                if d.bad_at is not None:
                    failures.append(f"{d.name}: wrong byte at offset {d.bad_at}")
                elif d.received != d.total:
                    failures.append(f"{d.name}: {d.received} of {d.total} bytes arrived")
                elif d.send_sha != d.recv_sha:
                    failures.append(f"{d.name}: checksums differ")
                else:
                    whole += 1
        if password:
            if await panel.sign_in(password, "127.0.0.9") != 429:
                failures.append("the lockout did not hold across the handovers")
            if len(panel.certs) != 1:
                failures.append(f"the panel showed {len(panel.certs)} certificates")
        after = await rl.settle(relay, before, 20)
        after = await quiet_fds(relay, watch)
        stop.set()
        failures += watch.failures

        pauses = [int(l.split("connections paused ")[1].split(" ")[0]) for l in outcomes if "paused " in l]
        spans = [int(l.split("(")[-1].split(" ms")[0]) for l in outcomes if "ms after" in l]
        print(f"ran {took:.1f} s: {len(outcomes)} handovers, paused {pauses} ms, served again "
              f"{spans} ms after each request; {whole} of {2 * len(pipes)} streams whole; "
              f"{watch.polls['list']} LISTs, {watch.polls['status']} status polls ({panel.dropped} made again) and "
              f"{watch.polls['metrics']} scrapes; "
              f"totals {watch.totals}")
        print(f"descriptors: {before} before the first handover, {after} after the last; "
              f"baseline {rl.fmt_fig(base)}; end {rl.fmt_fig(relay.figures())}")
        if after != before:
            failures.append(f"descriptors {after} after the last handover, {before} before the first")
        for c, _ in rooms:
            c.close()
        for pp in pipes:
            pp.j.close()
            pp.d.close()
    finally:
        stop.set()
        for s in side:
            s.cancel()
        await rl.stop_checked(relay, failures)
        progs.remove()
    return failures


if __name__ == "__main__":
    rl.run(main)
