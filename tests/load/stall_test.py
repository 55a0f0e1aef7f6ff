"""A player whose app hangs: it stops reading but its connection stays up
and it still sends a byte now and then, so its own direction of the pipe is
never idle. The host keeps sending to it. The relay must keep no more than
a chunk for such a player and end the pipe once one write has waited its
30-second limit, not only when the other direction's idle limit (120 s)
comes round.
"""
import asyncio
import os
import socket
import time

import relayload as rl

WRITE_LIMIT = 30  # seconds a pipe write may wait before the pipe ends


async def stalled_pipe(relay, k, result, limit):
    control, code = await rl.host_game(rl.addr(36, k), relay.port)
    j, d, _ = await rl.join_game(control, code, rl.addr(37, k), rl.addr(36, k), relay.port)
    j.w.transport.pause_reading()  # the player's app hangs
    # The host side as a plain non-blocking socket, so that each send tells
    # how much the kernel took.
    sock = socket.socket(fileno=os.dup(d.w.get_extra_info("socket").fileno()))
    sock.setblocking(False)
    d.w.transport.pause_reading()
    d.close()
    chunk, sent, last_taken = os.urandom(65536), 0, time.monotonic()
    end = time.monotonic() + limit
    next_tick = 0.0
    ended = None
    while time.monotonic() < end and ended is None:
        if time.monotonic() > next_tick:
            next_tick = time.monotonic() + 2
            try:
                j.w.write(b".")  # the hung app's keep-alive byte
            except Exception:
                pass
        try:
            sent += sock.send(chunk)
            last_taken = time.monotonic()
            continue
        except BlockingIOError:
            pass
        except OSError:
            ended = time.monotonic()
            break
        try:
            if sock.recv(65536) == b"":
                ended = time.monotonic()
        except BlockingIOError:
            pass
        except OSError:
            ended = time.monotonic()
        await asyncio.sleep(0.05)
    sock.close()
    for c in (j, control):
        c.abort()
    result.append((None if ended is None else ended - last_taken, sent))


async def main():
    p = rl.common_args(__doc__)
    args = p.parse_args()
    n, limit = 4, 150
    relay = rl.Relay(args.relay)
    await relay.start()
    failures = []
    try:
        base = relay.figures()
        result = []
        tasks = [asyncio.ensure_future(stalled_pipe(relay, k, result, limit)) for k in range(n)]
        peak = dict(base)
        while not all(t.done() for t in tasks):
            await asyncio.sleep(1)
            f = relay.figures()
            for key in peak:
                peak[key] = max(peak[key], f[key])
        for t in tasks:
            if t.exception():
                failures.append(f"{type(t.exception()).__name__} {t.exception()}")
        ends = [e for e, _ in result if e is not None]
        print(f"{len(ends)}/{n} pipes ended; after the host's last accepted byte: {sorted(round(e, 1) for e in ends)} s; "
              f"the host got {min((b for _, b in result), default=0) / 1e6:.1f}.."
              f"{max((b for _, b in result), default=0) / 1e6:.1f} MB out before it blocked")
        print(f"relay: baseline {rl.fmt_fig(base)}; peak {rl.fmt_fig(peak)}")
        if len(ends) != n or not all(WRITE_LIMIT - 5 <= e <= WRITE_LIMIT + 15 for e in ends):
            failures.append(f"pipes to players that stopped reading ended after {sorted(ends)} s of a blocked "
                            f"write, want about {WRITE_LIMIT}")
    finally:
        await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
