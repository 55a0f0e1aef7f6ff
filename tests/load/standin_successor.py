#!/usr/bin/env python3
"""A stand-in for the new version of the relay in an upgrade in place, with
faults on order. The relay starts it as its successor (it is the program
file at the relay's path), with the channel on descriptor 3; it starts the
real program named by $STANDIN_REAL as its own successor on a channel of
its own and passes every message through, descriptors and all, until the
fault named in the file $STANDIN_FAULT (read at start) says otherwise:

  pass              nothing: the real program takes over
  kill-in-state     SIGKILL to itself after the first piece of the state
  kill-after-state  SIGKILL to itself once the state is whole
  hang              passes the hello, then nothing more
  slow-hello        waits 1.5 s, then becomes the real program (which takes over)
  garble            flips a byte of the state's header
  cut               drops the last piece of the state's bytes
  newer-part        the relay part's version raised to 99
  forge             a child of its own sends the hello (not the relay's child)
  dump:PATH         passes everything and writes the state's bytes to PATH

Only the standard library is used."""
import array
import os
import signal
import socket
import struct
import sys
import time

MAX_MESSAGE = 1 << 16
MAX_FDS = 253


def recv(sock):
    """One message: (bytes, fds); (b"", []) at the end."""
    fds = array.array("i")
    msg, anc, flags, _ = sock.recvmsg(MAX_MESSAGE, socket.CMSG_SPACE(MAX_FDS * fds.itemsize) +
                                      socket.CMSG_SPACE(12))
    for level, kind, data in anc:
        if level == socket.SOL_SOCKET and kind == socket.SCM_RIGHTS:
            fds.frombytes(data[:len(data) - len(data) % fds.itemsize])
    return msg, list(fds)


def send(sock, msg, fds=()):
    anc = [(socket.SOL_SOCKET, socket.SCM_RIGHTS, array.array("i", fds))] if fds else []
    sock.sendmsg([msg], anc)
    for fd in fds:
        os.close(fd)


def channel(fd):
    s = socket.socket(fileno=fd)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    return s


def main():
    fault = open(os.environ["STANDIN_FAULT"]).read().strip()
    real = os.environ["STANDIN_REAL"]
    if fault == "slow-hello":
        time.sleep(1.5)
        os.execv(real, [real] + sys.argv[1:])
    old = channel(3)
    ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
    for s in (ours, theirs):
        s.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
    args = [a for a in sys.argv[1:] if not a.startswith("--handover=")]
    pid = os.fork()
    if pid == 0:
        os.dup2(theirs.fileno(), 3)
        os.execv(real, [real] + args + ["--handover=3"])
    theirs.close()

    hello, _ = recv(ours)
    if fault == "forge":
        # The hello from another process than the one the relay started.
        if os.fork() == 0:
            send(old, hello)
            os._exit(0)
        time.sleep(5)
        os.kill(pid, signal.SIGKILL)
        return
    send(old, hello)
    if fault == "hang":
        time.sleep(60)
        return

    pieces = []
    while True:
        msg, fds = recv(old)
        if not msg:
            os.kill(pid, signal.SIGKILL)
            return
        if msg[:1] == b"S":
            pieces.append((msg, fds))
            if fault == "kill-in-state":
                os.kill(os.getpid(), signal.SIGKILL)
            continue
        if msg[:1] != b"E":
            send(ours, msg, fds)
            continue
        # The whole state, changed as asked, then the end.
        state = b"".join(m[1:] for m, _ in pieces)
        if fault == "kill-after-state":
            os.kill(os.getpid(), signal.SIGKILL)
        if fault.startswith("dump:"):
            with open(fault[5:], "wb") as f:
                f.write(state)
        if fault == "garble":
            state = state[:3] + bytes([state[3] ^ 0x5A]) + state[4:]
        if fault == "newer-part":
            at = state.find(b"\x05\x00\x00\x00relay")
            state = state[:at + 9] + struct.pack("<H", 99) + state[at + 11:]
        if fault == "cut":
            state = state[:len(state) - len(pieces[-1][0]) + 1]
        allfds = [fd for _, fds in pieces for fd in fds]
        for i in range(0, max(len(state), 1), MAX_MESSAGE - 1):
            send(ours, b"S" + state[i:i + MAX_MESSAGE - 1], allfds[:MAX_FDS])
            allfds = allfds[MAX_FDS:]
        while allfds:
            send(ours, b"S", allfds[:MAX_FDS])
            allfds = allfds[MAX_FDS:]
        send(ours, msg)
        break

    # Ready or refusal to the relay, go to the real program, and so on to
    # the end of both.
    while True:
        msg, fds = recv(ours)
        if not msg:
            break
        send(old, msg, fds)
        if msg[:1] == b"X":
            break
        go, gfds = recv(old)
        if go:
            send(ours, go, gfds)
        # The relay ends its side once it has let go; so does the real one.
        while recv(old)[0]:
            pass
        break
    ours.close()
    old.close()
    # The real program goes on alone; this one waits for it, so that it
    # stays the relay's process and its pid the one in charge.
    os.waitpid(pid, 0)


if __name__ == "__main__":
    main()
