"""Churn: many games opened, joined and dropped in every way the app can
drop them (mid-handshake, mid-pipe, mid-LIST, by reset), from several client
processes at once. Afterwards the relay's descriptors and threads are back
where they were, no room is left, and the panel's counters match what the
clients did. The run comes in two halves, so that memory that keeps growing
from one half to the next shows up as a leak rather than as warm caches.
"""
import asyncio
import multiprocessing
import os
import time

import relayload as rl

SCENARIOS = [
    "joiner_leaves", "data_leaves", "reset_mid_pipe", "joiner_vanishes_after_conn",
    "host_leaves_while_waiting", "host_vanishes_after_host_line", "data_vanishes_after_accept",
    "list_then_reset", "half_first_line", "host_leaves_mid_pipe", "closed_from_panel_mid_pipe",
]


class Tally:
    """What the clients know happened: counts that are sure, and a margin of
    those that may or may not have reached the relay before a reset."""

    def __init__(self):
        self.t = {k: 0 for k in ("games", "games_maybe", "joins", "joins_maybe", "bytes", "bytes_maybe",
                                 "done", "bad", "lists", "list_busy", "panel_closes")}
        self.errors = []
        self.by_scenario = {s: 0 for s in SCENARIOS}

    def add(self, k, n=1):
        self.t[k] += n


async def expect_end(c, limit=5):
    """Reads until the relay ends the connection; the bytes that came."""
    try:
        return await c.read_to_end(limit)
    except (ConnectionError, OSError):
        return b""


async def pair(tally, h_src, j_src, port, listed):
    control, code = await rl.host_game(h_src, port, "PUBLIC" if listed else "")
    control.code = code
    tally.add("games")
    j, d, _ = await rl.join_game(control, code, j_src, h_src, port)
    tally.add("joins")
    return control, j, d


async def exchange(tally, j, d, n):
    a, b = os.urandom(n), os.urandom(n)
    await j.send(a)
    await d.send(b)
    got_a = await asyncio.wait_for(d.r.readexactly(n), 5)
    got_b = await asyncio.wait_for(j.r.readexactly(n), 5)
    if got_a != a or got_b != b:
        raise rl.Failure("pipe changed bytes")
    tally.add("bytes", 2 * n)


async def play(tally, scenario, h_src, j_src, l_src, port):
    if scenario in ("joiner_leaves", "data_leaves", "host_leaves_mid_pipe"):
        control, j, d = await pair(tally, h_src, j_src, port, listed=True)
        await exchange(tally, j, d, 512)
        if scenario == "joiner_leaves":
            j.close()
            await expect_end(d)
        elif scenario == "data_leaves":
            d.close()
            await expect_end(j)
        else:
            control.close()
            await exchange(tally, j, d, 100)  # a pipe outlives its room
            j.close()
            await expect_end(d)
        for c in (j, d, control):
            c.close()
    elif scenario == "closed_from_panel_mid_pipe":
        control, j, d = await pair(tally, h_src, j_src, port, listed=True)
        await exchange(tally, j, d, 300)
        code = control.code
        if not await rl.panel_close_port(port + 1, code):
            raise rl.Failure(f"close of {code} from the panel answered false")
        tally.add("panel_closes")
        for c in (control, j, d):
            await expect_end(c)  # the close ends the game and its pipe
            c.close()
    elif scenario == "reset_mid_pipe":
        control, j, d = await pair(tally, h_src, j_src, port, listed=False)
        await exchange(tally, j, d, 256)
        await j.send(os.urandom(3000))  # in flight when everything resets
        tally.add("bytes_maybe", 3000)
        for c in (j, d, control):
            c.abort()
    elif scenario == "joiner_vanishes_after_conn":
        control, code = await rl.host_game(h_src, port)
        tally.add("games")
        j = await rl.Conn.open(j_src, port)
        await j.send(f"VNTREL1 JOIN {code}\n")
        conn = await rl.next_line(control)
        j.abort()
        if not conn or not conn.startswith("CONN "):
            raise rl.Failure(f"host got {conn!r}")
        d = await rl.Conn.open(h_src, port)
        await d.send(f"VNTREL1 ACCEPT {conn[5:]}\n")
        tally.add("joins_maybe")  # the relay may pair before it sees the reset
        await expect_end(d)
        d.close()
        control.close()
    elif scenario == "host_leaves_while_waiting":
        control, code = await rl.host_game(h_src, port)
        tally.add("games")
        j = await rl.Conn.open(j_src, port)
        await j.send(f"VNTREL1 JOIN {code}\n")
        conn = await rl.next_line(control)
        if not conn or not conn.startswith("CONN "):
            raise rl.Failure(f"host got {conn!r}")
        control.close()
        got = await expect_end(j)
        if got != b"TIMEOUT\n":
            raise rl.Failure(f"waiting joiner got {got!r} when its host left")
        j.close()
    elif scenario == "host_vanishes_after_host_line":
        c = await rl.Conn.open(h_src, port)
        await c.send("VNTREL1 HOST\n")
        c.abort()
        tally.add("games_maybe")
    elif scenario == "data_vanishes_after_accept":
        control, code = await rl.host_game(h_src, port)
        tally.add("games")
        j = await rl.Conn.open(j_src, port)
        await j.send(f"VNTREL1 JOIN {code}\n")
        conn = await rl.next_line(control)
        if not conn or not conn.startswith("CONN "):
            raise rl.Failure(f"host got {conn!r}")
        d = await rl.Conn.open(h_src, port)
        await d.send(f"VNTREL1 ACCEPT {conn[5:]}\n")
        d.abort()
        tally.add("joins_maybe")
        got = await expect_end(j)
        if got not in (b"OK\n", b"TIMEOUT\n", b""):
            raise rl.Failure(f"joiner got {got!r} after the data connection vanished")
        j.close()
        control.close()
    elif scenario == "list_then_reset":
        c = await rl.Conn.open(l_src, port)
        await c.send("VNTREL1 LIST\n")
        c.abort()
        tally.add("lists")
    elif scenario == "half_first_line":
        c = await rl.Conn.open(l_src, port)
        await c.send("VNTREL1 JO")
        c.abort()


def churn_process(idx, port, games, deadline, workers, results):
    rl.raise_fd_limit()

    async def body():
        tally = Tally()
        counter = iter(range(games))

        async def worker(w):
            for i in counter:
                if time.time() > deadline:
                    break
                s = SCENARIOS[(i + w) % len(SCENARIOS)]
                k = w * 250 + (i // workers) % 250  # each address belongs to one worker
                h_src, j_src = rl.addr(20 + idx, k), rl.addr(40 + idx, k)
                l_src = rl.addr(60 + idx, i)  # LIST callers spread so none hits its per-minute limit
                try:
                    await asyncio.wait_for(play(tally, s, h_src, j_src, l_src, port), 20)
                    tally.add("done")
                    tally.by_scenario[s] += 1
                except (rl.Failure, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
                    tally.add("bad")
                    if len(tally.errors) < 10:
                        tally.errors.append(f"{s} from {h_src}: {type(e).__name__} {e}")

        await asyncio.gather(*(worker(w) for w in range(workers)))
        return {"t": tally.t, "errors": tally.errors, "by": tally.by_scenario}

    results.put(asyncio.run(body()))


async def watch_status(relay, stop, seen, errors):
    """The owner's page polling the status during the churn: every reply is
    whole JSON, and the totals never go down."""
    last = None
    while not stop.is_set():
        try:
            s = await rl.panel_status(relay)
            seen.append(len(s["games"]))
            now = (s["gamesTotal"], s["joinsTotal"], s["bytes"])
            if last and any(a < b for a, b in zip(now, last)):
                errors.append(f"status totals went down: {last} then {now}")
            if s["players"] < 0:
                errors.append(f"status players {s['players']}")
            last = now
        except (OSError, asyncio.TimeoutError, ValueError, rl.Failure) as e:
            errors.append(f"status: {type(e).__name__} {e}")
        await asyncio.sleep(0.1)


async def run_half(relay, procs, games, seconds, workers):
    ctx = multiprocessing.get_context("spawn")
    q = ctx.Queue()
    deadline = time.time() + seconds
    ps = [ctx.Process(target=churn_process, args=(i, relay.port, games // procs, deadline, workers, q))
          for i in range(procs)]
    for p in ps:
        p.start()
    stop, seen, status_errors = asyncio.Event(), [], []
    watcher = asyncio.ensure_future(watch_status(relay, stop, seen, status_errors))
    peak = relay.figures()
    loop = asyncio.get_running_loop()
    got = []
    t0 = time.monotonic()
    while len(got) < procs and time.monotonic() - t0 < seconds + 60:
        try:
            got.append(await loop.run_in_executor(None, q.get, True, 1))
        except Exception:
            f = relay.figures()
            for k in peak:
                peak[k] = max(peak[k], f[k])
    for p in ps:
        p.join(10)
    stop.set()
    await asyncio.wait([watcher], timeout=15)
    print(f"  status polled {len(seen)} times during the half, up to {max(seen, default=0)} games open; "
          f"{len(status_errors)} bad replies")
    if len(got) < procs:
        raise rl.Failure(f"only {len(got)} of {procs} churn processes reported")
    total = {"t": {}, "errors": [], "by": {}}
    for g in got:
        for k, v in g["t"].items():
            total["t"][k] = total["t"].get(k, 0) + v
        for k, v in g["by"].items():
            total["by"][k] = total["by"].get(k, 0) + v
        total["errors"] += g["errors"]
    total["errors"] += status_errors[:5]
    total["t"]["bad"] += len(status_errors)
    return total, peak, time.monotonic() - t0


def within(name, got, lo, hi, failures):
    ok = lo <= got <= hi
    print(f"  {name}: {got} (clients account for {lo}..{hi}) {'ok' if ok else 'MISMATCH'}")
    if not ok:
        failures.append(f"{name} {got}, want {lo}..{hi}")


async def main():
    p = rl.common_args(__doc__)
    args = p.parse_args()
    # The long form runs for its whole time; the short one stops at its
    # count, which takes about 40 s on two CPUs: its time is only a bound,
    # four times that, so that a machine busy with other work makes it
    # slower, not failed.
    if args.long:
        games, seconds, procs, workers, least = 10_000_000, 600, 6, 48, 100_000
    else:
        games, seconds, procs, workers = rl.scaled(20_000, args.scale, 200), 160, 2, 24
        least = int(games * 0.9)

    relay = rl.Relay(args.relay)
    await relay.start()
    failures = []
    try:
        base = await rl.warm_up(relay)
        s0 = await rl.panel_status(relay)
        print(f"baseline: {rl.fmt_fig(base)}")

        sums = {"t": {}, "by": {}}
        rss_halves = []
        for half in (1, 2):
            total, peak, took = await run_half(relay, procs, games // 2, seconds / 2, workers)
            t = total["t"]
            after = await rl.settle(relay, base["fds"], 30)
            f = relay.figures()
            rss_halves.append(f["rss_kb"])
            print(f"half {half}: {t['done']} games in {took:.1f} s ({t['done'] / took:.0f}/s), {t['bad']} failed; "
                  f"peak {rl.fmt_fig(peak)}; settled {rl.fmt_fig(f)}")
            failures += total["errors"][:10]
            if t["bad"]:
                failures.append(f"{t['bad']} games went wrong in half {half}")
            if abs(after - base["fds"]) > 2:
                failures.append(f"descriptors {after} after half {half}, {base['fds']} before")
            if f["threads"] != base["threads"]:
                failures.append(f"threads {f['threads']} after half {half}, {base['threads']} before")
            for k, v in t.items():
                sums["t"][k] = sums["t"].get(k, 0) + v
            for k, v in total["by"].items():
                sums["by"][k] = sums["by"].get(k, 0) + v
        t = sums["t"]
        print("by ending: " + ", ".join(f"{k} {v}" for k, v in sums["by"].items()))
        if t["done"] < least:
            failures.append(f"only {t['done']} games ran in the time, want {least}")

        # Every room gone, every counter accounted for.
        end = time.monotonic() + 20
        s1 = await rl.panel_status(relay)
        while (s1["games"] or s1["players"]) and time.monotonic() < end:
            await asyncio.sleep(0.2)
            s1 = await rl.panel_status(relay)
        listing = await rl.list_games(relay.port, "127.0.0.9")
        print("after the churn:")
        within("open games in the status", len(s1["games"]), 0, 0, failures)
        within("players", s1["players"], 0, 0, failures)
        if listing != ["END"]:
            failures.append(f"LIST after the churn: {listing[:3]}")
        dg, dj, db = (s1[k] - s0[k] for k in ("gamesTotal", "joinsTotal", "bytes"))
        within("gamesTotal", dg, t["games"], t["games"] + t["games_maybe"], failures)
        within("joinsTotal", dj, t["joins"], t["joins"] + t["joins_maybe"], failures)
        within("bytes", db, t["bytes"], t["bytes"] + t["bytes_maybe"], failures)
        await asyncio.sleep(0.5)  # the last log lines
        within("'opened by' log lines", relay.count("opened by") - 1, dg, dg, failures)
        within("'closed' log lines", relay.count("closed") - 1, dg, dg, failures)
        within("'closed from the panel' log lines", relay.count("closed from the panel"), t["panel_closes"],
               t["panel_closes"], failures)
        within("'a player joined' log lines", relay.count("a player joined from") - 1, dj, dj, failures)
        f = relay.figures()
        print(f"end: {rl.fmt_fig(f)}; RSS after each half: "
              + ", ".join(f"{r / 1024:.1f} MB" for r in rss_halves))
        # Memory kept by the allocator after the first half is reused by the
        # second; growth beyond that is a leak.
        # (Sanitizer builds hold freed memory in quarantine: not comparable.)
        if args.scale >= 1 and rss_halves[1] > rss_halves[0] * 1.25 + 8 * 1024:
            failures.append(f"RSS grew from {rss_halves[0]} kB to {rss_halves[1]} kB between the halves")
    finally:
        await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
