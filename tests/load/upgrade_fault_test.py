"""Upgrades in place that fail: the successor killed in the middle of the
handover, a successor that exits at once, a file that is not a program, a
successor that hangs, one that cannot read the state's version, a hello
from another process than the relay's child, a garbled and a cut state, a
second request during a handover, and the successor's flag given by hand
with no relay behind it. In each the old relay must go on with everything
(pipes streaming, games open, joins pairing, its descriptors as before),
log one line saying why, and a later good handover must work.
"""
import asyncio
import os
import random
import subprocess
import time

import integrity_test as it
import relayload as rl

STANDIN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "standin_successor.py")

# name, what the program file becomes, fault of the stand-in, words of the failure line
CASES = [
    ("killed in the middle", "standin", "kill-in-state", "(it was ended by signal 9"),
    ("killed once the state is whole", "standin", "kill-after-state", "it was ended by signal 9"),
    ("exits at once", "exit", None, "ended before it was ready (it exited with status 3)"),
    ("not a program", "garbage", None, "could not be started (Exec format error)"),
    ("not executable", "noexec", None, "could not be started (Permission denied)"),
    ("hangs after its hello", "standin", "hang", "in time"),
    ("a part of an unknown version", "standin", "newer-part", "the part relay is of version 99"),
    ("a garbled state", "standin", "garble", "the state is not a relay's"),
    ("a cut state", "standin", "cut", "the state came incomplete"),
    ("a hello from another process", "standin", "forge", "a message from another process than the one expected"),
]


def no_pipes(relay):
    """The relay's descriptors but its pipes."""
    return sum(n for k, n in relay.fd_kinds().items() if k != "pipe")


async def check_serving(relay, games, base_fds, failures, name):
    """The old relay goes on: every game open, a new join pairs and carries
    bytes, its descriptors as before."""
    st = await rl.panel_status(relay)
    codes = {g["code"].replace("-", "") for g in st["games"]}
    lost = [code for _, code in games if code not in codes]
    if lost:
        failures.append(f"{name}: games gone: {lost[:3]}")
    control, code = games[0]
    try:
        j, d, _ = await rl.join_game(control, code, rl.addr(45, len(failures) + int(time.monotonic())), rl.addr(40, 0),
                                     relay.port)
        await j.send(b"ping")
        if await asyncio.wait_for(d.r.readexactly(4), 5) != b"ping":
            failures.append(f"{name}: a new pair carried the wrong bytes")
        j.close()
        d.close()
    except (rl.Failure, OSError, asyncio.TimeoutError, asyncio.IncompleteReadError) as e:
        failures.append(f"{name}: a new join did not pair ({type(e).__name__} {e})")
    # The streaming directions open and close kernel pipes as they go: the
    # other descriptors must be as they were.
    end = time.monotonic() + 10
    while no_pipes(relay) != base_fds and time.monotonic() < end:
        await asyncio.sleep(0.2)
    if no_pipes(relay) != base_fds:
        failures.append(f"{name}: {relay.fd_kinds()}, {base_fds} but pipes before")


async def by_hand(progs, failures):
    """The successor's flag given by hand: with descriptor 3 not open, and
    with it a file; each time one line that says there is nothing to take
    over, and status 1."""
    for name, fd3 in (("no descriptor 3", None), ("descriptor 3 a file", "/dev/null")):
        kw = {}
        f = open(fd3) if fd3 else None
        if f:
            # Descriptor 3 of the child only: this process may use its own 3.
            kw = {"pass_fds": (f.fileno(),), "preexec_fn": lambda: os.dup2(f.fileno(), 3)}
        p = await asyncio.create_subprocess_exec(progs.path, "--no-upnp", "--handover=3", stdout=subprocess.PIPE,
                                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, **kw)
        out, _ = await asyncio.wait_for(p.communicate(), 10)
        if f:
            f.close()
        lines = out.decode().splitlines()
        if p.returncode != 1 or len(lines) != 1 or not lines[0].startswith("Nothing to take over ("):
            failures.append(f"by hand, {name}: status {p.returncode}, said {lines}")


async def main():
    p = rl.common_args(__doc__)
    args = p.parse_args()
    rl.become_subreaper()
    progs = rl.Programs(args.relay)
    fault = os.path.join(progs.dir, "fault")
    env = dict(os.environ, STANDIN_REAL=progs.versions[0], STANDIN_FAULT=fault)
    relay = rl.Relay(progs.path, env=env)
    await relay.start()
    failures = []
    try:
        base = await rl.warm_up(relay)
        total = rl.scaled(256 << 10, args.scale, 32 << 10)
        streams = [await it.open_game(rl.addr(30, g), 31, 2, 500 + g * 2, total, relay.port) for g in range(4)]
        games = [await rl.host_game(rl.addr(40, i), relay.port, "PUBLIC" if i % 2 else "") for i in range(100)]
        pipes = [pp for _, _, ps in streams for pp in ps]
        before = no_pipes(relay)
        rnd = random.Random(3)
        work = []
        for pp in pipes:
            r = random.Random(rnd.random())
            work += [asyncio.ensure_future(x) for x in it.run_pipe(pp, 25, 90, r)]

        await by_hand(progs, failures)
        await check_serving(relay, games, before, failures, "by hand")
        pid = relay.pid
        for name, kind, standin, words in CASES:
            if kind == "standin":
                with open(fault, "w") as f:
                    f.write(standin)
                progs.put(STANDIN)
            elif kind == "exit":
                progs.put_bytes(b"#!/bin/sh\nexit 3\n")
            elif kind == "garbage":
                progs.put_bytes(bytes(random.Random(1).randrange(256) for _ in range(4096)))
            elif kind == "noexec":
                progs.put(progs.versions[0], mode=0o644)
            t0 = time.monotonic()
            ok, line = await relay.upgrade()
            took = time.monotonic() - t0
            print(f"{name}: {took:.2f} s: {line[10:]}")
            if ok or relay.pid != pid:
                failures.append(f"{name}: the handover did not fail")
                break
            if words not in line or "This version goes on serving" not in line:
                failures.append(f"{name}: {line!r} does not say {words!r}")
            await check_serving(relay, games, before, failures, name)

        # A second request while a handover is under way is only logged;
        # the first one then takes over with the good program.
        with open(fault, "w") as f:
            f.write("slow-hello")
        progs.put(STANDIN)
        seen = relay.total_lines
        waiting = asyncio.ensure_future(relay.upgrade())
        await asyncio.sleep(0.5)
        os.kill(pid, 12)  # SIGUSR2
        ok, line = await waiting
        said = [l for l in relay.lines[-(relay.total_lines - seen):] if "Upgrade already under way" in l]
        print(f"a second request during a handover: {len(said)} line(s); then {line[10:]}")
        if len(said) != 1:
            failures.append(f"a second request: {said}")
        if not ok:
            failures.append(f"the good handover after the faults: {line}")
        progs.put(progs.versions[0])
        await check_serving(relay, games, before, failures, "after the good handover")

        while not all(w.done() for w in work):
            await asyncio.sleep(0.5)
        for pp in pipes:
            for d in (pp.up, pp.down):
                if d.bad_at is not None or d.received != d.total or d.send_sha != d.recv_sha:
                    failures.append(f"{d.name}: {d.received} of {d.total} bytes, first wrong at {d.bad_at}")
        for c, _ in games:
            c.close()
        for c, _, ps in streams:
            c.close()
            for pp in ps:
                pp.j.close()
                pp.d.close()
        print(f"relay: baseline {rl.fmt_fig(base)}; end {rl.fmt_fig(relay.figures())}")
    finally:
        await rl.stop_checked(relay, failures)
        progs.remove()
    return failures


if __name__ == "__main__":
    rl.run(main)
