"""The desktop relay's /metrics as an operator's scraper reads it, with games
open, pipes running and joins of every result the relay can be led to give:
promtool passes the text, and every figure matches what the test did.
"""
import asyncio
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
import relayload as rl  # noqa: E402


async def scrape(relay, host=None):
    st, body = await rl.http(relay.panel_port, "GET", "/metrics",
                             {"Host": host} if host else None)
    return st, body.decode()


async def main():
    args = rl.common_args(__doc__).parse_args()
    relay = rl.Relay(args.relay)
    await relay.start()
    failures = []
    conns = []
    try:
        port = relay.port
        # Two pipes of a listed game carry bytes and stay open.
        ctl, code = await rl.host_game("127.0.0.2", port, "PUBLIC")
        conns.append(ctl)
        pipes = []
        for i in range(2):
            j, d, _ = await rl.join_game(ctl, code, f"127.0.1.{i + 1}", "127.0.0.2", port)
            conns += [j, d]
            pipes.append((j, d))
        for j, d in pipes:
            await j.send(b"x" * 1000)
            await d.r.readexactly(1000)
            await d.send(b"y" * 300)
            await j.r.readexactly(300)

        # An unlisted game whose host never answers CONN: four joiners wait
        # (each a timeout in 15 s), the fifth is FULL.
        quiet, quiet_code = await rl.host_game("127.0.0.3", port)
        conns.append(quiet)
        waiting = []
        for i in range(4):
            w = await rl.Conn.open(f"127.0.2.{i + 1}", port)
            await w.send(f"VNTREL1 JOIN {quiet_code}\n")
            waiting.append(w)
            conns.append(w)
        t_waits = time.monotonic()
        await asyncio.sleep(0.3)
        fifth = await rl.Conn.open("127.0.2.9", port)
        await fifth.send(f"VNTREL1 JOIN {quiet_code}\n")
        if await fifth.line() != "FULL":
            failures.append("the fifth joiner was not answered FULL")

        # A game that ends while its joiner waits: TIMEOUT at once.
        gone, gone_code = await rl.host_game("127.0.0.4", port)
        w = await rl.Conn.open("127.0.3.1", port)
        await w.send(f"VNTREL1 JOIN {gone_code}\n")
        await rl.next_line(gone)  # its CONN
        gone.close()
        if await w.line() != "TIMEOUT":
            failures.append("the joiner of a game that ended was not answered TIMEOUT")

        # No such game, twice.
        for i in range(2):
            n = await rl.Conn.open(f"127.0.4.{i + 1}", port)
            await n.send("VNTREL1 JOIN ZZZZZZ\n")
            if await n.line() != "NOROOM":
                failures.append("JOIN of no game was not answered NOROOM")

        # Games that end from the panel and by a line too long.
        closed, closed_code = await rl.host_game("127.0.0.5", port)
        if not await rl.panel_close(relay, closed_code):
            failures.append("Close from the panel failed")
        long_line, _ = await rl.host_game("127.0.0.6", port)
        await long_line.send("x" * 600 + "\n")

        # First lines: one that names no command, one that ends first, one
        # that never comes (10 s), and a LIST.
        bad = await rl.Conn.open("127.0.5.1", port)
        await bad.send("HELLO\n")
        early = await rl.Conn.open("127.0.5.2", port)
        early.close()
        silent = await rl.Conn.open("127.0.5.3", port)
        conns.append(silent)
        await rl.list_games(port, "127.0.5.4")

        # The 25th connection from one address is refused.
        crowd = [await rl.Conn.open("127.0.6.1", port) for _ in range(25)]
        conns += crowd
        await asyncio.sleep(0.3)

        # The timeouts (15 s) and the silent first lines (10 s) take their time.
        await asyncio.sleep(max(0, 15.5 - (time.monotonic() - t_waits)))
        for w in waiting:
            if await w.line(3) != "TIMEOUT":
                failures.append("a joiner of the quiet game was not answered TIMEOUT")

        st, text = await scrape(relay)
        if st != 200:
            raise rl.Failure(f"/metrics answered {st}")
        verdict = rl.promtool_check(text)
        if verdict:
            failures.append("promtool check metrics: " + verdict)
        m = rl.parse_metrics(text)
        status = await rl.panel_status(relay)
        want = {
            'vantorel_relay_joins_total{result="ok"}': 2,
            'vantorel_relay_joins_total{result="full"}': 1,
            'vantorel_relay_joins_total{result="timeout"}': 4,
            'vantorel_relay_joins_total{result="room_closed"}': 1,
            'vantorel_relay_joins_total{result="no_room"}': 2,
            'vantorel_relay_joins_total{result="host_unreachable"}': 0,
            'vantorel_relay_joins_total{result="busy"}': 0,
            "vantorel_relay_join_wait_seconds_count": 2,
            'vantorel_relay_join_wait_seconds_bucket{le="+Inf"}': 2,
            "vantorel_relay_players": 2,
            'vantorel_relay_rooms_open{listed="true",region="none"}': 1,
            'vantorel_relay_rooms_open{listed="false",region="none"}': 1,
            "vantorel_relay_rooms_opened_total": 5,
            'vantorel_relay_rooms_closed_total{reason="host_left"}': 1,
            'vantorel_relay_rooms_closed_total{reason="panel"}': 1,
            'vantorel_relay_rooms_closed_total{reason="line_too_long"}': 1,
            'vantorel_relay_rooms_closed_total{reason="silence"}': 0,
            'vantorel_relay_first_lines_total{command="host"}': 5,
            'vantorel_relay_first_lines_total{command="join"}': 2 + 5 + 1 + 2,
            'vantorel_relay_first_lines_total{command="accept"}': 2,
            'vantorel_relay_first_lines_total{command="list"}': 1,
            'vantorel_relay_first_lines_total{command="invalid"}': 1,
            'vantorel_relay_first_lines_total{command="closed"}': 1,
            # The silent connection and the crowd's 24 sent nothing for 10 s.
            'vantorel_relay_first_lines_total{command="timed_out"}': 25,
            'vantorel_relay_list_requests_total{result="answered"}': 1,
            'vantorel_relay_connections_refused_total{reason="host_limit"}': 1,
            'vantorel_relay_region_lookups_total{result="skipped"}': 1,
            'vantorel_relay_relayed_bytes_total{direction="to_host"}': 2 * 1000,
            'vantorel_relay_relayed_bytes_total{direction="to_player"}': 2 * 300,
            'vantorel_relay_reachability{state="skipped"}': 1,
            "vantorel_relay_rooms_limit": 2000,
        }
        for series, value in want.items():
            if m.get(series) != value:
                failures.append(f"{series} = {m.get(series)}, want {value}")
        # Open: two games' controls and two pipes (the player's side and
        # the host's); the relay has closed the others.
        if m.get("vantorel_relay_connections_open") != 2 + 2 * 2:
            failures.append(f"connections_open = {m.get('vantorel_relay_connections_open')}, want 6")
        # The status reply counts the same bytes.
        total = sum(v for k, v in m.items() if k.startswith("vantorel_relay_relayed_bytes_total"))
        if status["bytes"] != total:
            failures.append(f"status bytes {status['bytes']} but the metrics {total}")
        fds = relay.fds()
        if abs(m.get("process_open_fds", -1) - fds) > 2:
            failures.append(f"process_open_fds {m.get('process_open_fds')}, /proc shows {fds}")
        if m.get("process_resident_memory_bytes", 0) < 1 << 20:
            failures.append("process_resident_memory_bytes is missing")
        if not any(k.startswith('vantorel_relay_build_info{version="') and 'mode="desktop"' in k for k in m):
            failures.append("build_info is missing")

        # The panel's Host rule holds for the metrics too.
        st, _ = await scrape(relay, host="metrics.example:80")
        if st != 403:
            failures.append(f"/metrics with a foreign Host answered {st}, want 403")
        print(f"/metrics: {len(text)} bytes, {len(m)} series")
    finally:
        for c in conns:
            c.close()
        await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
