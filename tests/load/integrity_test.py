"""Pipe integrity under disturbance: hundreds of pipes carry seeded random
streams both ways, each direction its own stream, while other games are
closed from the panel, joiners wait in vain for hosts that never answer,
and joiners are refused (no such game, game full). Every byte of every
stream must arrive, in order, on its own pipe; a byte lost, reordered or
crossed over to another pipe shows as a mismatch against the stream the
receiver expects.
"""
import asyncio
import hashlib
import random
import time

import relayload as rl

BLOCK = 4096


class Stream:
    """A seeded byte stream, the same whichever sizes it is taken in."""

    def __init__(self, seed):
        self.rnd = random.Random(seed)
        self.buf = b""
        self.pos = 0
        self.sha = hashlib.sha256()

    def take(self, n):
        while len(self.buf) - self.pos < n:
            self.buf = self.buf[self.pos:] + self.rnd.randbytes(BLOCK)
            self.pos = 0
        out = self.buf[self.pos:self.pos + n]
        self.pos += n
        self.sha.update(out)
        return out


class Direction:
    def __init__(self, name, seed, total):
        self.name = name
        self.seed = seed
        self.total = total
        self.sent = 0
        self.received = 0
        self.bad_at = None  # offset of the first byte that did not match
        self.send_sha = None
        self.recv_sha = None
        self.ended = None  # when the receiver saw the end of the stream


async def send_stream(conn, d, pace, rnd):
    s = Stream(d.seed)
    t0 = time.monotonic()
    try:
        while d.total is None or d.sent < d.total:
            if conn.w.is_closing() or conn.r.at_eof():
                break  # the relay ended the pipe: a write would go nowhere
            n = rnd.choice((1, 7, rnd.randint(1, 16384), rnd.randint(1, 65536)))
            if d.total is not None:
                n = min(n, d.total - d.sent)
            await conn.send(s.take(n), limit=30)
            d.sent += n
            if d.total is None:
                await asyncio.sleep(rnd.uniform(0, 2 * pace))
            else:
                # Keep to an even rate that ends the stream after pace seconds.
                await asyncio.sleep(max(0.0, t0 + pace * d.sent / d.total - time.monotonic()) + rnd.uniform(0, 0.01))
    except (OSError, ConnectionError, asyncio.TimeoutError):
        if d.total is not None:
            raise
    d.send_sha = s.sha.hexdigest()


async def recv_stream(conn, d, limit):
    want = Stream(d.seed)
    end = time.monotonic() + limit
    try:
        while d.total is None or d.received < d.total:
            left = end - time.monotonic()
            chunk = await asyncio.wait_for(conn.r.read(65536), max(left, 0.1))
            if not chunk:
                break
            expect = want.take(len(chunk))
            if chunk != expect and d.bad_at is None:
                i = next(k for k in range(len(chunk)) if chunk[k] != expect[k])
                d.bad_at = d.received + i
            d.received += len(chunk)
    except (OSError, ConnectionError):
        pass
    d.ended = time.monotonic()
    d.recv_sha = want.sha.hexdigest()


class Pipe:
    def __init__(self, name, seed, total):
        self.up = Direction(name + " up", seed * 2, total)
        self.down = Direction(name + " down", seed * 2 + 1, total)
        self.j = self.d = None


async def open_game(host_src, joiner_base, n_pipes, seed0, total, port):
    control, code = await rl.host_game(host_src, port, "PUBLIC")
    pipes = []
    for k in range(n_pipes):
        p = Pipe(f"{code}/{k}", seed0 + k, total)
        p.j, p.d, _ = await rl.join_game(control, code, rl.addr(joiner_base, seed0 + k), host_src, port)
        pipes.append(p)
    return control, code, pipes


def run_pipe(p, pace, limit, rnd):
    return [send_stream(p.j, p.up, pace, rnd), recv_stream(p.d, p.up, limit),
            send_stream(p.d, p.down, pace, rnd), recv_stream(p.j, p.down, limit)]


async def keep_alive(control, stop):
    """A host that reports its details now and then, so its game outlives
    the control connection's idle limit."""
    i = 0
    while not stop.is_set():
        try:
            await asyncio.wait_for(stop.wait(), 30)
        except asyncio.TimeoutError:
            i += 1
            await control.send(f"INFO name=load{i}\tplayers=5\n")


async def refuse_joiners(relay, full_codes, stop, counts):
    """JOINs that must be refused: codes no game holds, and full games."""
    i = 0
    while not stop.is_set():
        i += 1
        src = rl.addr(90, i)
        if i % 2:
            code, want = "ABCDE", "NOROOM"  # five characters: no game can hold it
        else:
            code, want = full_codes[i % len(full_codes)], "FULL"
        try:
            c = await rl.Conn.open(src, relay.port)
            await c.send(f"VNTREL1 JOIN {code}\n")
            got = await c.read_to_end(10)
            c.close()
            key = "ok" if got == (want + "\n").encode() else f"{want} got {got[:20]!r}"
        except (OSError, asyncio.TimeoutError) as e:
            key = f"{want} {type(e).__name__}"
        counts[key] = counts.get(key, 0) + 1
        await asyncio.sleep(0.05)


async def unanswered_host(relay, k, result):
    """A joiner whose host reads "CONN" and never opens the data connection:
    "TIMEOUT" after the relay's wait, and the late ACCEPT gets "GONE"."""
    control, code = await rl.host_game(rl.addr(80, k), relay.port)
    j = await rl.Conn.open(rl.addr(81, k), relay.port)
    t0 = time.monotonic()
    await j.send(f"VNTREL1 JOIN {code}\n")
    conn = await rl.next_line(control)
    got = await j.read_to_end(30)
    waited = time.monotonic() - t0
    d = await rl.Conn.open(rl.addr(80, k), relay.port)
    await d.send(f"VNTREL1 ACCEPT {conn[5:]}\n")
    late = await d.read_to_end(10)
    result.append((got, late, waited))
    for c in (j, d, control):
        c.close()


async def main():
    p = rl.common_args(__doc__)
    args = p.parse_args()
    if args.long:
        duration, n_games, total = 180, 125, 4 << 20
    else:
        duration, n_games, total = 25, 50, rl.scaled(512 << 10, args.scale, 64 << 10)
    n_victims, n_unanswered = 20, 10
    # The long form also has hosts that fall silent: their games end at the
    # control connection's idle limit while their pipes stream on.
    n_silent = 10 if args.long else 0
    pace = duration * 0.6  # each whole stream is spread over this many seconds

    relay = rl.Relay(args.relay)
    await relay.start()
    failures = []
    try:
        base = await rl.warm_up(relay)
        rnd = random.Random(1)
        # Games whose pipes must come through whole, four players each.
        mains = [await open_game(rl.addr(30, g), 31, 4, 1000 + g * 4, total, relay.port) for g in range(n_games)]
        # Games that the panel closes while their two pipes stream.
        victims = [await open_game(rl.addr(32, g), 33, 2, 100000 + g * 2, None, relay.port)
                   for g in range(n_victims)]
        silent = [await open_game(rl.addr(34, g), 35, 2, 200000 + g * 2, total, relay.port)
                  for g in range(n_silent)]
        main_pipes = [pp for _, _, ps in mains + silent for pp in ps]
        victim_pipes = [pp for _, _, ps in victims for pp in ps]
        print(f"pipes: {len(main_pipes)} that must arrive whole ({total} bytes each way), "
              f"{len(victim_pipes)} in {n_victims} games closed from the panel; {rl.fmt_fig(relay.figures())}")

        silent_pipes = [pp for _, _, ps in silent for pp in ps]
        stop = asyncio.Event()
        t0 = time.monotonic()
        work = []
        for pp in main_pipes:
            span = duration * 0.9 if pp in silent_pipes else pace
            work += [asyncio.ensure_future(x) for x in run_pipe(pp, span, duration * 4, random.Random(rnd.random()))]
        for pp in victim_pipes:
            work += [asyncio.ensure_future(x) for x in run_pipe(pp, 0.05, duration * 2, random.Random(rnd.random()))]
        side = [asyncio.ensure_future(keep_alive(c, stop)) for c, _, _ in mains]
        refusals = {}
        side.append(asyncio.ensure_future(refuse_joiners(relay, [code for _, code, _ in mains], stop, refusals)))
        unanswered = []
        waiters = [asyncio.ensure_future(unanswered_host(relay, k, unanswered)) for k in range(n_unanswered)]

        # Close the victims at spread-out moments.
        closes = []
        order = list(range(n_victims))
        rnd.shuffle(order)
        for i, g in enumerate(order):
            at = t0 + 1 + (duration * 0.6) * i / n_victims
            await asyncio.sleep(max(0, at - time.monotonic()))
            ok = await rl.panel_close(relay, victims[g][1])
            closes.append((g, time.monotonic(), ok))

        peak = relay.figures()
        while not all(w.done() for w in work + waiters) and time.monotonic() - t0 < duration * 4:
            await asyncio.sleep(0.5)
            f = relay.figures()
            for k in peak:
                peak[k] = max(peak[k], f[k])
        took = time.monotonic() - t0
        print("finished after: " + ", ".join(
            f"{name} {max((x.ended for pp in ps for x in (pp.up, pp.down) if x.ended), default=t0) - t0:.1f} s"
            for name, ps in (("main pipes", main_pipes), ("closed games' pipes", victim_pipes))))
        stop.set()
        await asyncio.wait(side, timeout=5)
        for w in work + waiters:
            if w.done() and w.exception():
                failures.append(f"a stream task failed: {type(w.exception()).__name__} {w.exception()}")
            elif not w.done():
                failures.append("a stream task did not finish")
                w.cancel()

        # Main pipes: whole, in order, each on its own pipe, checksums equal.
        carried = 0
        for pp in main_pipes:
            for d in (pp.up, pp.down):
                carried += d.received
                if d.bad_at is not None:
                    failures.append(f"{d.name}: wrong byte at offset {d.bad_at}")
                elif d.received != d.total:
                    failures.append(f"{d.name}: {d.received} of {d.total} bytes arrived")
                elif d.send_sha != d.recv_sha:
                    failures.append(f"{d.name}: checksums differ")
        # Victim pipes: what arrived is a prefix of what was sent, and they
        # ended soon after the close.
        cut_delays = []
        closed_at = {g: t for g, t, _ in closes}
        for g, (_, code, ps) in enumerate(victims):
            for pp in ps:
                for d in (pp.up, pp.down):
                    if d.bad_at is not None:
                        failures.append(f"{d.name}: wrong byte at offset {d.bad_at} before the close")
                    if d.received > d.sent:
                        failures.append(f"{d.name}: {d.received} bytes arrived, {d.sent} sent")
                    if d.ended is not None:
                        cut_delays.append(d.ended - closed_at[g])
        if not all(ok for _, _, ok in closes):
            failures.append("a close from the panel answered ok false")
        if cut_delays and max(cut_delays) > 5:
            failures.append(f"a closed game's pipe ran on {max(cut_delays):.1f} s after the close")
        timeouts = sum(1 for got, late, _ in unanswered if got == b"TIMEOUT\n" and late == b"GONE\n")
        if timeouts != n_unanswered:
            failures.append(f"unanswered joiners: {[(g, l) for g, l, _ in unanswered]}")
        bad_refusals = {k: v for k, v in refusals.items() if k != "ok"}
        if bad_refusals or not refusals.get("ok"):
            failures.append(f"refused joiners: {refusals}")

        status = await rl.panel_status(relay)
        open_codes = {g["code"].replace("-", "") for g in status["games"]}
        lost = [code for _, code, _ in mains if code not in open_codes]
        if lost:
            failures.append(f"{len(lost)} main games were closed: {lost[:5]}")
        gone = [code for _, code, _ in victims + silent if code in open_codes]
        if gone:
            failures.append(f"games closed from the panel or by their silent host still listed: {gone[:5]}")

        print(f"ran {took:.1f} s; main pipes carried {carried / 1e6:.1f} MB, "
              f"{sum(1 for pp in main_pipes for d in (pp.up, pp.down) if d.received == d.total and d.bad_at is None)}"
              f" of {2 * len(main_pipes)} streams whole")
        print(f"closed from the panel: {len(closes)} games; their pipes ended after the close: "
              f"{rl.fmt_ms([max(0, x) for x in cut_delays])}")
        print(f"unanswered joiners: {timeouts}/{n_unanswered} got TIMEOUT then GONE, waited "
              f"{rl.fmt_ms([w for _, _, w in unanswered])}")
        print(f"refused joiners: {refusals}")
        print(f"relay: baseline {rl.fmt_fig(base)}; peak {rl.fmt_fig(peak)}; status players={status['players']} "
              f"bytes={status['bytes']}")

        if silent:
            print(f"silent hosts: {sum(1 for _, code, _ in silent if code not in open_codes)}/{n_silent} games "
                  f"ended at the idle limit; their {len(silent_pipes)} pipes streamed on")
        for c, _, ps in mains + victims + silent:
            for pp in ps:
                pp.j.close()
                pp.d.close()
            c.close()
        after = await rl.settle(relay, base["fds"], 20)
        if abs(after - base["fds"]) > 2:
            failures.append(f"descriptors {after} at the end, {base['fds']} at the start")
        end = relay.figures()
        print(f"end: {rl.fmt_fig(end)}")
        if end["threads"] != base["threads"]:
            failures.append(f"threads {end['threads']} at the end, {base['threads']} at the start")
    finally:
        await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
