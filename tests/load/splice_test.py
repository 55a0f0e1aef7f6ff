"""Bulk and game messages on one pipe. Both ways at once, a pipe carries
bulk bursts (which the relay moves through kernel pipes where it splices)
and runs of small messages in turn: every byte must arrive in order, the
game's and the relay's byte counters must equal the bytes delivered, and
once messages are small again the kernel pipes must be gone. Then peers
reset their connections in the middle of a bulk burst, on the receiving
and on the sending side: the pipe must end as at any other end, and the
relay's descriptors (sockets and kernel pipes) must come back to where
they were.

--expect-splice (the epoll poller) also requires that the bursts went
through kernel pipes.
"""
import asyncio
import os
import random
import socket
import struct
import threading
import time

import relayload as rl


def kernel_pipes(pid):
    n = 0
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("pipe:"):
                n += 1
        except OSError:
            pass
    return n


class Watch(threading.Thread):
    """Samples the relay's kernel pipes until stopped."""

    def __init__(self, pid, base):
        super().__init__(daemon=True)
        self.pid, self.base = pid, base
        self.most = 0
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.is_set():
            self.most = max(self.most, kernel_pipes(self.pid) - self.base)
            time.sleep(0.005)

    def stop(self):
        self.stopping.set()
        self.join()


def raw(conn):
    """The connection as a blocking socket of its own; the stream's
    transport lets go of it."""
    s = socket.socket(fileno=os.dup(conn.w.get_extra_info("socket").fileno()))
    s.setblocking(True)
    conn.w.transport.pause_reading()
    conn.close()
    return s


def plan(seed, rounds, burst):
    """One direction's stream as pieces: (bytes, pause after) pairs."""
    rnd = random.Random(seed)
    pieces = []
    for _ in range(rounds):
        data = rnd.randbytes(burst)
        for i in range(0, burst, 1 << 18):
            pieces.append((data[i:i + (1 << 18)], 0))
        for _ in range(40):
            pieces.append((rnd.randbytes(rnd.randint(1, 300)), 0.003))
    return pieces


def sender(sock, pieces, errors):
    try:
        for data, pause in pieces:
            sock.sendall(data)
            if pause:
                time.sleep(pause)
    except OSError as e:
        errors.append(f"send: {e}")


def receiver(sock, want, got, errors, limit=60):
    sock.settimeout(limit)
    buf = bytearray()
    try:
        while len(buf) < len(want):
            chunk = sock.recv(1 << 20)
            if not chunk:
                break
            buf += chunk
    except OSError as e:
        errors.append(f"receive: {e}")
    got.append(bytes(buf))


def first_difference(a, b):
    for i in range(min(len(a), len(b))):
        if a[i] != b[i]:
            return i
    return min(len(a), len(b))


async def game_bytes(relay, code):
    st = await rl.panel_status(relay)
    for g in st.get("games", []):
        if g.get("code", "").replace("-", "") == code:  # shown with a hyphen
            return g.get("bytes"), st.get("bytes")
    return None, st.get("bytes")


async def alternating(relay, args, failures):
    scale = args.scale
    rounds, burst = 4, rl.scaled(4 << 20, scale, 1 << 20)
    control, code = await rl.host_game("127.0.0.2", relay.port)
    _, total_before = await game_bytes(relay, code)
    j, d, _ = await rl.join_game(control, code, "127.0.0.3", "127.0.0.2", relay.port)
    js, ds = raw(j), raw(d)
    up, down = plan(1, rounds, burst), plan(2, rounds, burst)
    want_up = b"".join(p for p, _ in up)
    want_down = b"".join(p for p, _ in down)
    base = kernel_pipes(relay.proc.pid)
    watch = Watch(relay.proc.pid, base)
    watch.start()
    errors, got_up, got_down = [], [], []
    threads = [threading.Thread(target=sender, args=(js, up, errors)),
               threading.Thread(target=sender, args=(ds, down, errors)),
               threading.Thread(target=receiver, args=(ds, want_up, got_up, errors)),
               threading.Thread(target=receiver, args=(js, want_down, got_down, errors))]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    await asyncio.get_running_loop().run_in_executor(None, lambda: [t.join() for t in threads])
    took = time.monotonic() - t0
    watch.stop()
    # The last runs were small messages: a splicing direction has gone back
    # to plain reads and closed its kernel pipe.
    after = kernel_pipes(relay.proc.pid) - base
    failures.extend(errors)
    for name, want, got in (("joiner to host", want_up, got_up), ("host to joiner", want_down, got_down)):
        g = got[0] if got else b""
        if g != want:
            failures.append(f"{name}: got {len(g)} of {len(want)} bytes, first difference at "
                            f"{first_difference(g, want)}")
    delivered = sum(len(g[0]) for g in (got_up, got_down) if g)
    end = time.monotonic() + 3
    room, total = await game_bytes(relay, code)
    while (room != delivered or total - total_before != delivered) and time.monotonic() < end:
        await asyncio.sleep(0.1)
        room, total = await game_bytes(relay, code)
    print(f"alternating: {delivered / 1e6:.1f} MB both ways in {took:.1f} s; kernel pipes at most {watch.most}, "
          f"{after} after the small messages; game bytes {room}, relay bytes +{total - total_before}")
    if room != delivered or total - total_before != delivered:
        failures.append(f"counters: game {room}, relay +{total - total_before}, delivered {delivered}")
    if args.expect_splice and watch.most == 0:
        failures.append("no kernel pipe seen during the bulk bursts")
    if after != 0:
        failures.append(f"{after} kernel pipes left once messages were small again")
    for s in (js, ds):
        s.close()
    control.close()


def reset(sock):
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    sock.close()


def flood(sock, stop):
    chunk = os.urandom(1 << 18)
    try:
        while not stop.is_set():
            sock.sendall(chunk)
    except OSError:
        pass


def sink(sock, seen, stop, ended):
    sock.settimeout(1)
    while not stop.is_set():
        try:
            b = sock.recv(1 << 20)
        except socket.timeout:
            continue
        except OSError:
            break
        if not b:
            break
        seen[0] += len(b)
    ended.append(time.monotonic())


async def reset_mid_burst(relay, args, failures, k, which):
    """Both ways in bulk; then `which` side resets its connection."""
    host_src, joiner_src = rl.addr(40, k), rl.addr(41, k)
    control, code = await rl.host_game(host_src, relay.port)
    j, d, _ = await rl.join_game(control, code, joiner_src, host_src, relay.port)
    js, ds = raw(j), raw(d)
    left_before = relay.count("a player left")
    base = kernel_pipes(relay.proc.pid)
    watch = Watch(relay.proc.pid, base)
    watch.start()
    stop = threading.Event()
    seen_j, seen_d, end_j, end_d = [0], [0], [], []
    threads = [threading.Thread(target=flood, args=(js, stop)), threading.Thread(target=flood, args=(ds, stop)),
               threading.Thread(target=sink, args=(js, seen_j, stop, end_j)),
               threading.Thread(target=sink, args=(ds, seen_d, stop, end_d))]
    for t in threads:
        t.start()
    limit = time.monotonic() + 20
    while (min(seen_j[0], seen_d[0]) < (4 << 20) or (args.expect_splice and watch.most == 0)) \
            and time.monotonic() < limit:
        await asyncio.sleep(0.01)
    spliced = watch.most > 0
    gone, other, other_end = (js, ds, end_d) if which == "joiner" else (ds, js, end_j)
    t_reset = time.monotonic()
    reset(gone)
    # The other side's reader sees the end; its flooder then fails.
    end = time.monotonic() + 10
    while not other_end and time.monotonic() < end:
        await asyncio.sleep(0.01)
    stop.set()
    await asyncio.get_running_loop().run_in_executor(None, lambda: [t.join() for t in threads])
    watch.stop()
    other.close()
    control.close()
    took = other_end[0] - t_reset if other_end else None
    print(f"reset by the {which} after {seen_j[0] / 1e6:.1f}/{seen_d[0] / 1e6:.1f} MB, "
          f"{'spliced' if spliced else 'plain'}: the other side's end came "
          f"{'never' if took is None else f'after {took * 1e3:.0f} ms'}")
    if took is None or took > 3:
        failures.append(f"reset by the {which}: the other side's end came {took} s later")
    if args.expect_splice and not spliced:
        failures.append(f"reset by the {which}: the burst was not spliced")
    end = time.monotonic() + 5
    while relay.count("a player left") == left_before and time.monotonic() < end:
        await asyncio.sleep(0.05)
    if relay.count("a player left") != left_before + 1:
        failures.append(f"reset by the {which}: {relay.count('a player left') - left_before} leave lines")


async def main():
    p = rl.common_args(__doc__)
    p.add_argument("--expect-splice", action="store_true", help="bulk must go through kernel pipes")
    args = p.parse_args()
    relay = rl.Relay(args.relay)
    await relay.start()
    failures = []
    try:
        base = await rl.warm_up(relay)
        await alternating(relay, args, failures)
        for k, which in enumerate(("joiner", "host", "joiner", "host")):
            await reset_mid_burst(relay, args, failures, k, which)
        # The games' control connections are closed too: everything the
        # relay holds now is what it held before.
        n = await rl.settle(relay, base["fds"], 10)
        print(f"descriptors: {base['fds']} before, {n} after")
        if n != base["fds"]:
            failures.append(f"descriptors: {base['fds']} before, {n} after")
    finally:
        await rl.stop_checked(relay, failures)
    return failures


if __name__ == "__main__":
    rl.run(main)
