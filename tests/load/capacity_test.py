"""The relay at its room limit: 2000 open games (half of them listed), the
next HOST refused with BUSY, joins into open games still paired, the status
and the list still served and timed, and everything given back when the
hosts go. Then one address's LIST limit per minute.
"""
import asyncio
import time

import relayload as rl

MAX_ROOMS = 2000
LIST_MAX = 200  # GAME lines in one LIST reply
LIST_PER_MINUTE = 30
ROOMS_PER_HOST = 8


async def timed(coro):
    t0 = time.monotonic()
    out = await coro
    return out, time.monotonic() - t0


async def main():
    p = rl.common_args(__doc__)
    args = p.parse_args()
    relay = rl.Relay(args.relay)
    await relay.start()
    failures = []
    try:
        base = await rl.warm_up(relay)  # once start-up has opened all it keeps
        gate = asyncio.Semaphore(200)

        async def open_one(k):
            async with gate:
                return await rl.host_game(rl.addr(20, k // ROOMS_PER_HOST), relay.port, "PUBLIC" if k % 2 else "")

        (hosts, took) = await timed(asyncio.gather(*(open_one(k) for k in range(MAX_ROOMS))))
        full = relay.figures()
        print(f"{MAX_ROOMS} games opened in {took:.2f} s; relay {rl.fmt_fig(full)} (baseline {rl.fmt_fig(base)})")

        c = await rl.Conn.open("127.0.0.5", relay.port)
        await c.send("VNTREL1 HOST\n")
        got = await c.read_to_end(5)
        c.close()
        if got != b"BUSY\n":
            failures.append(f"HOST past the limit got {got!r}, want BUSY")

        # Joins into open games still pair, and the status and list are served.
        control, code = hosts[7]
        (pairing, took_join) = await timed(rl.join_game(control, code, "127.0.0.6", rl.addr(20, 0), relay.port))
        j, d, _ = pairing
        await j.send(b"ping")
        if await asyncio.wait_for(d.r.readexactly(4), 5) != b"ping":
            failures.append("the pipe at the room limit changed bytes")
        j.close()
        d.close()
        st_times, list_times = [], []
        for i in range(5):
            status, t = await timed(rl.panel_status(relay))
            st_times.append(t)
            listing, t = await timed(rl.list_games(relay.port, rl.addr(7, i)))
            list_times.append(t)
        _, body = await rl.http(relay.panel_port, "GET", "/api/status")
        print(f"status with {len(status['games'])} games: {len(body) / 1024:.0f} kB, {rl.fmt_ms(st_times)}")
        print(f"LIST with {MAX_ROOMS // 2} listed games: {len(listing) - 1} GAME lines, {rl.fmt_ms(list_times)}")
        if len(status["games"]) != MAX_ROOMS:
            failures.append(f"status shows {len(status['games'])} games, want {MAX_ROOMS}")
        if len(listing) != LIST_MAX + 1 or listing[-1] != "END":
            failures.append(f"LIST gave {len(listing)} lines, want {LIST_MAX} GAME lines and END")
        want_oldest = {cd for k, (_, cd) in enumerate(hosts) if k % 2}
        listed = [l[5:11] for l in listing if l.startswith("GAME ")]
        if not set(listed) <= want_oldest:
            failures.append("LIST shows a game that is not listed")

        # One game goes: the next HOST gets a room again.
        hosts[0][0].close()
        end = time.monotonic() + 5
        room = None
        while time.monotonic() < end and room is None:
            try:
                extra, room = await rl.host_game("127.0.0.5", relay.port)
            except rl.Failure:
                await asyncio.sleep(0.1)
        if room is None:
            failures.append("no HOST was admitted after a game ended at the limit")
        else:
            extra.close()

        for ctl, _ in hosts:
            ctl.close()
        after = await rl.settle(relay, base["fds"], 20)
        s = await rl.panel_status(relay)
        end = time.monotonic() + 10
        while s["games"] and time.monotonic() < end:
            await asyncio.sleep(0.2)
            s = await rl.panel_status(relay)
        print(f"after the hosts left: {len(s['games'])} games; relay {rl.fmt_fig(relay.figures())}")
        if s["games"]:
            failures.append(f"{len(s['games'])} games left after every host went")
        if abs(after - base["fds"]) > 2:
            failures.append(f"descriptors {after} at the end, {base['fds']} at the start")

        # LIST per minute from one address; not across a minute's end.
        while time.time() % 60 > 50:
            await asyncio.sleep(0.5)
        answers = [await rl.list_games(relay.port, "127.0.0.8") for _ in range(LIST_PER_MINUTE + 1)]
        if any(a != ["END"] for a in answers[:LIST_PER_MINUTE]) or answers[-1] != ["BUSY"]:
            failures.append(f"LIST limit: answers {[a[:1] for a in answers]}")
        other = await rl.list_games(relay.port, "127.0.0.10")
        if other != ["END"]:
            failures.append(f"another address's LIST got {other}")
    finally:
        await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
