"""Slow and idle connections in bulk against the relay port and the panel
port, while real games keep pairing, running pipes keep flowing and the
owner keeps loading the panel from 127.0.0.1.

Each flood connection either sends nothing or sends one byte a second of a
line that never completes; when the relay or the panel drops it, it comes
back half a second later, for the whole flood time.
"""
import asyncio
import multiprocessing
import os
import random
import time

import relayload as rl

PER_HOST_MAX = 24  # the relay admits this many running connections per host
FIRST_LINE_WAIT = 10.0  # seconds the relay waits for a connection's first line


class Flood:
    def __init__(self, port, addresses, per_addr, slow_line, refused_within):
        self.port = port
        self.addresses = addresses
        self.per_addr = per_addr
        self.slow_line = slow_line
        self.open_now = 0
        self.peak_open = 0
        self.connects = 0
        self.connect_errors = 0
        self.replied = 0  # connections that got any byte back
        # A connection the server closes sooner than this, without a byte,
        # was refused at once; one it held waited for its first line (far
        # longer). The margin is wide: a starved flood process may see a
        # close seconds late.
        self.refused_within = refused_within
        self.lifetimes = []  # seconds from connect to the server's close
        # Each address's first round: (connected at, lifetime, got bytes).
        self.first = {a: [] for a in addresses}
        self.stop = False
        self.gate = asyncio.Semaphore(400)  # connects in flight at once

    async def one(self, src, k):
        first = True
        while not self.stop:
            try:
                async with self.gate:
                    c = await rl.Conn.open(src, self.port, limit=10)
            except (OSError, asyncio.TimeoutError):
                self.connect_errors += 1
                await asyncio.sleep(0.5)
                continue
            self.connects += 1
            self.open_now += 1
            self.peak_open = max(self.peak_open, self.open_now)
            t0 = time.monotonic()
            byte_by_byte = k % 2 == 1
            got = b""
            closed = False  # by the server, not by the flood's end
            try:
                i = 0
                while not self.stop:
                    try:
                        chunk = await asyncio.wait_for(c.r.read(4096), 1.0)
                        if not chunk:
                            closed = True
                            break
                        got += chunk
                    except asyncio.TimeoutError:
                        pass
                    if byte_by_byte:
                        c.w.write(self.slow_line[i % len(self.slow_line):][:1])
                        i += 1
            except (OSError, ConnectionError):
                closed = True
            life = time.monotonic() - t0
            self.open_now -= 1
            c.abort()
            if first and closed:
                self.first[src].append((t0, life, bool(got)))
            if self.stop:
                break
            if got:
                self.replied += 1
            first = False
            self.lifetimes.append(life)
            await asyncio.sleep(0.5)

    def tasks(self):
        return [asyncio.ensure_future(self.one(a, k)) for a in self.addresses for k in range(self.per_addr)]

    def first_round(self):
        """How the first round of each address went. An address is judged
        when all its first connections were open before the server could
        have dropped any of them for its first line: then the server must
        have held exactly its cap and refused the rest at once. The rest are
        counted apart (a flood process too starved to open an address's
        connections within seconds of each other)."""
        judged = unjudged = 0
        wrong = []
        for a, rounds in self.first.items():
            if len(rounds) < self.per_addr:
                unjudged += 1  # some were still being opened at the end
                continue
            starts = [t for t, _, _ in rounds]
            if max(starts) - min(starts) >= FIRST_LINE_WAIT - 2:
                unjudged += 1
                continue
            judged += 1
            refused = sum(1 for _, life, got in rounds if life < self.refused_within and not got)
            held = sum(1 for _, life, _ in rounds if life >= self.refused_within)
            if refused != self.per_addr - PER_HOST_MAX or held != PER_HOST_MAX:
                wrong.append(f"{a}: {held} held, {refused} refused at once")
        return {"judged": judged, "unjudged": unjudged, "wrong": wrong}

    def stats(self):
        keys = ("connects", "connect_errors", "replied", "peak_open", "lifetimes", "refused_within")
        out = {k: getattr(self, k) for k in keys}
        out.update(self.first_round())
        return out


def flood_process(port, addresses, per_addr, slow_line, duration, results):
    """A flood in a process of its own, so that its work does not slow the
    clients whose latencies are measured."""
    rl.raise_fd_limit()

    async def body():
        fl = Flood(port, addresses, per_addr, slow_line, FIRST_LINE_WAIT / 2)
        tasks = fl.tasks()
        await asyncio.sleep(duration)
        fl.stop = True
        await asyncio.wait(tasks, timeout=20)
        return fl.stats()

    results.put(asyncio.run(body()))


async def keep_pairing(relay, stop, latencies, errors):
    """Opens, pairs, uses and closes games one after another from addresses
    that no flood connection uses."""
    i = 0
    while not stop.is_set():
        host_src, joiner_src = rl.addr(2, i), rl.addr(3, i)
        i += 1
        try:
            control, code = await rl.host_game(host_src, relay.port)
            j, d, took = await rl.join_game(control, code, joiner_src, host_src, relay.port)
            latencies.append(took)
            payload = os.urandom(1024)
            await j.send(payload)
            back = await asyncio.wait_for(d.r.readexactly(len(payload)), 5)
            await d.send(back[::-1])
            again = await asyncio.wait_for(j.r.readexactly(len(payload)), 5)
            if back != payload or again != payload[::-1]:
                errors.append(f"game {code}: bytes changed in the pipe")
            for c in (j, d, control):
                c.close()
        except (rl.Failure, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            errors.append(f"game {i}: {type(e).__name__} {e}")
        await asyncio.sleep(0.05)


async def keep_flowing(relay, stop, rtts, errors, n):
    """n pipes opened before the flood, each running 64-byte ping-pong."""
    async def pipe(k):
        control, code = await rl.host_game(rl.addr(4, k), relay.port)
        j, d, _ = await rl.join_game(control, code, rl.addr(5, k), rl.addr(4, k), relay.port)
        rnd = random.Random(k)
        while not stop.is_set():
            msg = rnd.randbytes(64)
            t0 = time.monotonic()
            await j.send(msg)
            got = await asyncio.wait_for(d.r.readexactly(64), 5)
            await d.send(got)
            back = await asyncio.wait_for(j.r.readexactly(64), 5)
            rtts.append(time.monotonic() - t0)
            if got != msg or back != msg:
                errors.append(f"pipe {k}: bytes changed")
                break
            await asyncio.sleep(0.02)
        for c in (j, d, control):
            c.close()

    async def guarded(k):
        try:
            await pipe(k)
        except (rl.Failure, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
            errors.append(f"pipe {k}: {type(e).__name__} {e}")

    return [asyncio.ensure_future(guarded(k)) for k in range(n)]


async def owner(relay, stop, lat, fails):
    """The owner's browser: the page and the status, every half second."""
    while not stop.is_set():
        t0 = time.monotonic()
        try:
            st, _ = await rl.http(relay.panel_port, "GET", "/", limit=10)
            st2, _ = await rl.http(relay.panel_port, "GET", "/api/status", limit=10)
            if st == 200 and st2 == 200:
                lat.append(time.monotonic() - t0)
            else:
                fails.append(f"{st}/{st2}")
        except (OSError, asyncio.TimeoutError) as e:
            fails.append(type(e).__name__)
        await asyncio.sleep(0.5)


async def main():
    p = rl.common_args(__doc__)
    args = p.parse_args()
    duration = 120 if args.long else 25
    n_addr = rl.scaled(200, args.scale, 8)
    per_addr = 25  # one more than the relay admits from a host

    relay = rl.Relay(args.relay)
    await relay.start()
    failures = []
    try:
        base = await rl.warm_up(relay)
        print(f"baseline: {rl.fmt_fig(base)}")

        stop = asyncio.Event()
        pipe_rtts, pipe_errors = [], []
        pipes = await keep_flowing(relay, stop, pipe_rtts, pipe_errors, 8)
        await asyncio.sleep(0.5)

        addresses = [rl.addr(10, k) for k in range(n_addr)]
        ctx = multiprocessing.get_context("spawn")
        q_relay, q_panel = ctx.Queue(), ctx.Queue()
        floods = [
            ctx.Process(target=flood_process, args=(relay.port, addresses, per_addr,
                                                    b"VNTREL1 SLOWLY" + b"x" * 200, duration, q_relay)),
            ctx.Process(target=flood_process,
                        args=(relay.panel_port, addresses, per_addr,
                              b"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + b"y" * 4000,
                              duration, q_panel)),
        ]
        for f in floods:
            f.start()
        print(f"flood: {2 * n_addr * per_addr} connections from {n_addr} addresses, {per_addr} per address "
              f"to each port, for {duration} s")

        latencies, game_errors = [], []
        owner_lat, owner_fails = [], []
        side = [asyncio.ensure_future(keep_pairing(relay, stop, latencies, game_errors)),
                asyncio.ensure_future(owner(relay, stop, owner_lat, owner_fails))]
        peak = dict(base)
        t_end = time.monotonic() + duration
        while time.monotonic() < t_end:
            await asyncio.sleep(1)
            f = relay.figures()
            for k in peak:
                peak[k] = max(peak[k], f[k])
        stop.set()
        await asyncio.wait(side + pipes, timeout=30)
        loop = asyncio.get_running_loop()
        relay_flood = await loop.run_in_executor(None, q_relay.get, True, 40)
        panel_flood = await loop.run_in_executor(None, q_panel.get, True, 40)
        for f in floods:
            f.join(10)

        after = await rl.settle(relay, base["fds"], 30)
        end = relay.figures()
        print(f"peak: {rl.fmt_fig(peak)}; open flood connections at once: relay {relay_flood['peak_open']}, "
              f"panel {panel_flood['peak_open']}")
        for name, fl in (("relay", relay_flood), ("panel", panel_flood)):
            held = [x for x in fl["lifetimes"] if x >= fl["refused_within"]]
            # The panel caps no host's connections (it drops a slow request
            # at its own, shorter limit), so its first round is not judged.
            judged = (f"first round of {fl['judged']} addresses judged ({fl['unjudged']} opened too slowly to "
                      f"judge), {len(fl['wrong'])} wrong; ") if name == "relay" else ""
            print(f"{name} flood: {fl['connects']} connects, {fl['connect_errors']} connect errors, {judged}"
                  f"{fl['replied']} got bytes back; "
                  f"held connections dropped after p50={rl.pct(held, 50):.1f} s max={max(held, default=0):.1f} s")
        print(f"games paired during the flood: {rl.fmt_ms(latencies)}; errors {len(game_errors)}")
        print(f"running pipes: {len(pipe_rtts)} round trips, {rl.fmt_ms(pipe_rtts)}; errors {len(pipe_errors)}")
        print(f"owner page+status loads: {rl.fmt_ms(owner_lat)}; failures {len(owner_fails)} {owner_fails[:5]}")
        print(f"after: {rl.fmt_fig(end)}")

        failures += game_errors[:10] + pipe_errors[:10]
        if not latencies:
            failures.append("no game paired during the flood")
        bound = 2.0 / min(1.0, args.scale)  # generous: sanitizer builds are several times slower
        if latencies and max(latencies) > bound:
            failures.append(f"a game took {max(latencies):.2f} s to pair")
        if len(pipe_rtts) < 8 * duration:
            failures.append(f"running pipes made only {len(pipe_rtts)} round trips")
        # Each address's first round: its cap held until the first-line
        # limit, the one over it refused at once.
        for w in relay_flood["wrong"][:10]:
            failures.append(f"relay flood, first round of {w} (want {PER_HOST_MAX} held, "
                            f"{per_addr - PER_HOST_MAX} refused)")
        if relay_flood["judged"] < n_addr / 2:
            failures.append(f"the flood opened only {relay_flood['judged']} of {n_addr} addresses' first rounds "
                            f"close enough together to judge the relay's cap")
        if relay_flood["replied"]:
            failures.append(f"{relay_flood['replied']} flood connections got bytes from the relay")
        if not owner_lat:
            failures.append("the owner never loaded the panel during the flood")
        if abs(after - base["fds"]) > 2:
            failures.append(f"descriptors {after} after the flood, {base['fds']} before")
        if end["threads"] != base["threads"]:
            failures.append(f"threads {end['threads']} after the flood, {base['threads']} before")
    finally:
        await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
