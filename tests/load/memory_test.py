"""The server-mode relay's resident memory before, during and after a flood
of connections against the relay port and the panel's HTTPS port, from 200
addresses: bare connections that send nothing, and connections that send a
line or, after a TLS handshake, request headers one byte a second. Each
flood connection comes back half a second after it is dropped.

A minute after the flood at the latest, the relay is back within twice its
resident memory before it, with its descriptors and threads.
"""
import asyncio
import multiprocessing
import os
import ssl
import tempfile
import time

import relayload as rl

RECOVERY = 60  # seconds after the flood within which memory comes back


def tls_client():
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE  # the panel's own certificate; only its memory is looked at
    return ctx


async def one(port, src, tls, slow, stop, tally):
    """One flood connection for as long as stop is unset, back half a second
    after each drop."""
    while not stop():
        try:
            r, w = await asyncio.wait_for(
                asyncio.open_connection("127.0.0.1", port, local_addr=(src, 0), ssl=tls_client() if tls else None), 10)
        except (OSError, asyncio.TimeoutError, ssl.SSLError):
            tally["refused"] += 1
            await asyncio.sleep(0.5)
            continue
        tally["connects"] += 1
        try:
            if slow:
                w.write(slow[:1])
            i = 1
            while not stop():
                try:
                    if not await asyncio.wait_for(r.read(4096), 1.0):
                        break
                except asyncio.TimeoutError:
                    if slow:
                        w.write(slow[i % len(slow):][:1])
                        i += 1
        except (OSError, ConnectionError, ssl.SSLError):
            pass
        w.transport.abort()
        await asyncio.sleep(0.5)


def flood_process(port, addresses, per_addr, tls, slow, duration, results):
    """A flood in a process of its own, so that its TLS work does not starve
    the measuring loop."""
    rl.raise_fd_limit()

    async def body():
        tally = {"connects": 0, "refused": 0}
        end = time.monotonic() + duration
        stop = lambda: time.monotonic() > end  # noqa: E731
        # Half of them bare: no byte, no TLS handshake.
        tasks = [asyncio.ensure_future(one(port, a, tls and k % 2, slow if k % 2 else b"", stop, tally))
                 for a in addresses for k in range(per_addr)]
        await asyncio.wait(tasks, timeout=duration + 30)
        return tally

    results.put(asyncio.run(body()))


async def panel_get(relay):
    """The sign-in page over HTTPS: the owner's browser at the panel."""
    r, w = await asyncio.wait_for(asyncio.open_connection("127.0.0.1", relay.panel_port, ssl=tls_client()), 10)
    w.write(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
    raw = await asyncio.wait_for(r.read(), 10)
    w.close()
    return raw.split(b" ", 2)[1] if raw else b""


async def main():
    p = rl.common_args(__doc__)
    args = p.parse_args()
    duration = 60 if args.long else 15
    n_addr = rl.scaled(200, args.scale, 8)
    failures = []
    with tempfile.TemporaryDirectory() as d:
        pw = os.path.join(d, "panel-password")
        with open(pw, "w") as f:
            f.write("correct-horse-42\n")
        relay = rl.Relay(args.relay, args=("--server", "--password-file=" + pw))
        await relay.start()
        try:
            await rl.warm_up(relay)
            if await panel_get(relay) != b"200":
                failures.append("the sign-in page was not served before the flood")
            await asyncio.sleep(1)
            base = relay.figures()
            print(f"before: {rl.fmt_fig(base)}")

            ctx = multiprocessing.get_context("spawn")
            q = ctx.Queue()
            relay_addrs = [rl.addr(10, k) for k in range(n_addr)]
            panel_addrs = [rl.addr(11, k) for k in range(max(2, n_addr // 5))]
            floods = [
                # 24 a host is all the relay port takes; 32 a host and 1,024
                # in all the panel's.
                ctx.Process(target=flood_process, args=(relay.port, relay_addrs, 24, False,
                                                        b"VNTREL1 SLOWLY" + b"x" * 100, duration, q)),
                ctx.Process(target=flood_process, args=(relay.panel_port, panel_addrs, 32, True,
                                                        b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"y" * 4000, duration,
                                                        q)),
            ]
            for f in floods:
                f.start()
            print(f"flood: {len(relay_addrs) * 24} relay and {len(panel_addrs) * 32} HTTPS connections, "
                  f"half of them bare, for {duration} s")
            peak = dict(base)
            t_end = time.monotonic() + duration
            while time.monotonic() < t_end:
                await asyncio.sleep(1)
                f = relay.figures()
                peak = {k: max(peak[k], f[k]) for k in peak}
            loop = asyncio.get_running_loop()
            tallies = [await loop.run_in_executor(None, q.get, True, 60) for _ in floods]
            for f in floods:
                f.join(10)
            t_flood_end = time.monotonic()
            print(f"during: peak {rl.fmt_fig(peak)}; flood connections made (relay port, panel port): "
                  f"{[t['connects'] for t in tallies]}")

            # Back within twice the memory of before, within a minute.
            limit_kb = 2 * base["rss_kb"]
            after = relay.figures()
            while time.monotonic() - t_flood_end < RECOVERY and (
                    after["rss_kb"] > limit_kb or after["fds"] > base["fds"] + 2):
                await asyncio.sleep(1)
                after = relay.figures()
            took = time.monotonic() - t_flood_end
            print(f"after {took:.0f} s: {rl.fmt_fig(after)} (limit {limit_kb / 1024:.1f} MB)")
            if args.scale < 1:
                print("a sanitizer build (its allocator keeps freed memory): memory reported, not checked")
            elif after["rss_kb"] > limit_kb:
                failures.append(f"resident memory {after['rss_kb'] / 1024:.1f} MB a minute after the flood, "
                                f"more than twice the {base['rss_kb'] / 1024:.1f} MB before it")
            if peak["rss_kb"] <= base["rss_kb"] + 1024:
                failures.append("the flood cost no memory: it did not reach the relay")
            if abs(after["fds"] - base["fds"]) > 2:
                failures.append(f"descriptors {after['fds']} after the flood, {base['fds']} before")
            if after["threads"] != base["threads"]:
                failures.append(f"threads {after['threads']} after the flood, {base['threads']} before")
            if await panel_get(relay) != b"200":
                failures.append("the sign-in page was not served after the flood")
            control, code = await rl.host_game("127.0.0.2", relay.port)
            j, dconn, _ = await rl.join_game(control, code, "127.0.0.3", "127.0.0.2", relay.port)
            for c in (j, dconn, control):
                c.close()
        finally:
            await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
