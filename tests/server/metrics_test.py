"""The server-mode relay's /metrics over HTTPS.

prometheus: a real Prometheus (Debian's), started here inside the test's
network namespace, scrapes the relay with the token from the file the relay
made, checking the relay's certificate, and its HTTP API's PromQL answers
give the games the test opened and the joins it had refused.

flood: scrapes with wrong, missing, huge and malformed tokens from many
addresses, and a flood of scrapes with the right one, each get their
refusal, while the relay's games keep their round trips and lose nothing.
"""
import asyncio
import concurrent.futures
import json
import multiprocessing
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "load"))
import relayload as rl  # noqa: E402

PASSWORD = "correct-horse-42"
PROMETHEUS_PORT = 9090  # inside the test's own namespace


class ServerRelay:
    """A server-mode relay with its password file in a folder of its own."""

    def __init__(self, binary):
        self.dir = tempfile.mkdtemp(prefix="metrics_test_")
        self.password_file = os.path.join(self.dir, "panel-password")
        self.token_file = os.path.join(self.dir, "metrics-token")
        with open(self.password_file, "w") as f:
            f.write(PASSWORD + "\n")
        self.relay = rl.Relay(binary, args=["--server", f"--password-file={self.password_file}"])

    async def start(self):
        await self.relay.start()
        with open(self.token_file) as f:
            self.token = f.read().strip()

    async def get(self, target="/metrics", headers=None, src="127.0.0.1", limit=10):
        return await rl.http(self.relay.panel_port, "GET", target, headers, src=src, limit=limit, tls=True)

    async def scrape(self, src="127.0.0.1"):
        st, body = await self.get(headers={"Authorization": f"Bearer {self.token}"}, src=src)
        return st, body.decode()

    async def stop(self, failures):
        await rl.stop_checked(self.relay, failures)
        shutil.rmtree(self.dir, ignore_errors=True)


def check_token_file(sr, failures):
    mode = os.stat(sr.token_file).st_mode & 0o777
    if mode != 0o600:
        failures.append(f"the token file has mode {mode:o}, want 600")
    if len(sr.token) != 32:
        failures.append(f"the token is {len(sr.token)} characters, want 32")
    if sr.token in "\n".join(sr.relay.lines):
        failures.append("the token shows in the relay's output")


def promql(query):
    url = f"http://127.0.0.1:{PROMETHEUS_PORT}/api/v1/query?" + urllib.parse.urlencode({"query": query})
    with urllib.request.urlopen(url, timeout=5) as r:
        data = json.load(r)
    result = data.get("data", {}).get("result", [])
    return float(result[0]["value"][1]) if result else None


def start_prometheus(sr, work):
    cert = ssl.get_server_certificate(("127.0.0.1", sr.relay.panel_port))
    with open(os.path.join(work, "relay.pem"), "w") as f:
        f.write(cert)
    # The scrape configuration the README shows, with the relay's certificate
    # of this start as the one trusted.
    config = f"""global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: vantorel-relay
    scheme: https
    authorization:
      credentials_file: {sr.token_file}
    tls_config:
      ca_file: {work}/relay.pem
      server_name: localhost
    static_configs:
      - targets: ['127.0.0.1:{sr.relay.panel_port}']
"""
    with open(os.path.join(work, "prometheus.yml"), "w") as f:
        f.write(config)
    log = open(os.path.join(work, "prometheus.log"), "w")
    try:
        proc = subprocess.Popen(
            ["prometheus", f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
             f"--web.listen-address=127.0.0.1:{PROMETHEUS_PORT}"],
            stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT, preexec_fn=sr.relay._child_setup)
    except FileNotFoundError:
        raise rl.Failure("prometheus is not installed (scripts/deps-metrics.sh installs it)")
    return proc


async def prometheus_case(args):
    failures = []
    sr = ServerRelay(args.relay)
    await sr.start()
    work = tempfile.mkdtemp(prefix="prometheus_")
    prom = None
    conns = []
    try:
        check_token_file(sr, failures)
        port = sr.relay.port
        # Three games, two listed; one full of players, then joins refused:
        # FULL once and NOROOM three times.
        games = []
        for i, listing in enumerate(("PUBLIC", "PUBLIC", "")):
            ctl, code = await rl.host_game(f"127.0.0.{i + 2}", port, listing)
            games.append((ctl, code))
            conns.append(ctl)
        ctl, code = games[0]
        for i in range(4):
            j, d, _ = await rl.join_game(ctl, code, f"127.0.1.{i + 1}", "127.0.0.2", port)
            conns += [j, d]
        refused = []
        c = await rl.Conn.open("127.0.2.1", port)
        await c.send(f"VNTREL1 JOIN {code}\n")
        refused.append(await c.line())
        for i in range(3):
            c = await rl.Conn.open(f"127.0.2.{i + 2}", port)
            await c.send("VNTREL1 JOIN 222222\n")
            refused.append(await c.line())
        if refused != ["FULL", "NOROOM", "NOROOM", "NOROOM"]:
            failures.append(f"the refused joins got {refused}")

        prom = start_prometheus(sr, work)
        want = {
            'up{job="vantorel-relay"}': 1,
            "sum(vantorel_relay_rooms_open)": 3,
            'sum(vantorel_relay_rooms_open{listed="true"})': 2,
            'sum(vantorel_relay_joins_total{result!="ok"})': len(refused),
            'vantorel_relay_joins_total{result="ok"}': 4,
            "vantorel_relay_players": 4,
        }
        got = {}
        end = time.monotonic() + 60
        while time.monotonic() < end:
            if prom.poll() is not None:
                break
            try:
                got = {q: promql(q) for q in want}
            except OSError:
                got = {}
            if got == want:
                break
            await asyncio.sleep(0.5)
        if got != want:
            with open(os.path.join(work, "prometheus.log")) as f:
                tail = f.read()[-3000:]
            failures.append(f"Prometheus answered {got}, want {want}\n{tail}")
        else:
            print(f"Prometheus scraped the relay over HTTPS with its token: {got}")
        if any("wrong metrics token" in line for line in sr.relay.lines):
            failures.append("the relay logged a wrong token from Prometheus")
    finally:
        if prom and prom.poll() is None:
            prom.send_signal(signal.SIGTERM)
            try:
                prom.wait(10)
            except subprocess.TimeoutExpired:
                prom.kill()
                prom.wait()
        for c in conns:
            c.close()
        await sr.stop(failures)
        shutil.rmtree(work, ignore_errors=True)
    return failures


async def echo_pairs(port, n):
    """n paired players whose host sides echo every byte back."""
    ctl, code = await rl.host_game("127.0.0.2", port)
    pairs = []
    for i in range(n):
        if i and i % 4 == 0:
            ctl, code = await rl.host_game(f"127.0.0.{2 + i // 4}", port)
        j, d, _ = await rl.join_game(ctl, code, f"127.0.1.{i + 1}", f"127.0.0.{2 + i // 4}", port)
        pairs.append((ctl, j, d))
    return pairs


async def echo(d):
    try:
        while data := await d.r.read(4096):
            d.w.write(data)
            await d.w.drain()
    except (ConnectionError, asyncio.CancelledError):
        pass


async def round_trips(j, until, times, lost):
    """64-byte messages, 20 a second, each timed until its echo."""
    msg = b"m" * 64
    while time.monotonic() < until:
        t0 = time.monotonic()
        await j.send(msg)
        try:
            got = await asyncio.wait_for(j.r.readexactly(len(msg)), 5)
        except (asyncio.TimeoutError, asyncio.IncompleteReadError):
            lost.append(1)
            return
        if got != msg:
            lost.append(1)
        times.append(time.monotonic() - t0)
        await asyncio.sleep(0.05)


async def flood_case(args):
    failures = []
    sr = ServerRelay(args.relay)
    await sr.start()
    conns = []
    echoes = []
    try:
        port, pp = sr.relay.port, sr.relay.panel_port
        pairs = await echo_pairs(port, 8)
        for ctl, j, d in pairs:
            conns += [ctl, j, d]
            echoes.append(asyncio.ensure_future(echo(d)))

        before, lost = [], []
        await asyncio.gather(*(round_trips(j, time.monotonic() + 2, before, lost) for _, j, _ in pairs))

        # The flood comes from processes of its own, so that its TLS work
        # does not slow this one's timing of the games.
        t_flood = time.monotonic()
        during = []
        loop = asyncio.get_running_loop()
        jobs = ([("wrong", a) for a in range(48)] + [("bad", a) for a in range(16)] + [("good", k) for k in range(8)])
        ctx = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(4, mp_context=ctx) as pool:
            parts = [jobs[i::4] for i in range(4)]
            flood = asyncio.gather(*(loop.run_in_executor(pool, flood_worker, pp, sr.token, part) for part in parts))
            games = asyncio.gather(*(round_trips(j, time.monotonic() + 8, during, lost) for _, j, _ in pairs))
            results, _ = await asyncio.wait_for(asyncio.gather(flood, games), 120)
        flood_s = time.monotonic() - t_flood
        statuses = {}
        for r in results:
            for kind, counts in r.items():
                for st, n in counts.items():
                    statuses.setdefault(kind, {})
                    statuses[kind][st] = statuses[kind].get(st, 0) + n

        # A flood scrape may also be dropped unanswered (0): on a machine
        # starved of CPU its TLS handshake can take longer than the panel's
        # 5 s limit. Some must still be served and some refused.
        expect = {"wrong": {401}, "locked": {429}, "huge": {431}, "malformed": {400, 401}, "flood": {0, 200, 429},
                  "dropped": {0}}
        for kind, allowed in expect.items():
            got = statuses.get(kind, {})
            if kind == "dropped" and not got:
                continue
            if not got or not set(got) <= allowed:
                failures.append(f"{kind} scrapes were answered {got}, want only {sorted(allowed)}")
        if not {200, 429} <= set(statuses.get("flood", {})):
            failures.append(f"flood scrapes were answered {statuses.get('flood')}, want some served and some refused")
        served = statuses.get("flood", {}).get(200, 0)
        if served > 10 * (flood_s + 2):
            failures.append(f"{served} flood scrapes were served in {flood_s:.1f} s, want at most 10 a second")
        if lost:
            failures.append(f"{len(lost)} game messages were lost or changed during the flood")
        # A generous bound: the games must not stall, whatever the machine.
        if not during or max(during) > 1.0:
            failures.append(f"game round trips during the flood: {rl.fmt_ms(during)}")
        print(f"flood of {sum(sum(v.values()) for v in statuses.values())} scrapes in {flood_s:.1f} s: {statuses}")
        print(f"game round trips before: {rl.fmt_ms(before)}; during: {rl.fmt_ms(during)}")

        # Afterwards the right token from a fresh address still scrapes,
        # and the refusals were counted.
        await asyncio.sleep(1.1)
        st, text = await sr.scrape(src="127.0.3.1")
        if st != 200:
            failures.append(f"a scrape after the flood answered {st}")
        m = rl.parse_metrics(text)
        wrong = m.get('vantorel_relay_scrapes_refused_total{reason="wrong_token"}', 0)
        want_wrong = 48 * 8 + statuses.get("malformed", {}).get(401, 0)
        if wrong != want_wrong:
            failures.append(f"wrong_token refusals counted {wrong}, want {want_wrong}")
        locked = m.get('vantorel_relay_scrapes_refused_total{reason="locked_out"}')
        if locked != 48 * 4:
            failures.append(f"locked_out refusals counted {locked}, want {48 * 4}")
        if m.get('vantorel_relay_scrapes_refused_total{reason="too_many"}', 0) < 1:
            failures.append("no scrape was refused as too many")
        if not any("Panel: wrong metrics token from 127.9." in line for line in sr.relay.lines):
            failures.append("no wrong token was logged")
        # A signed-in session opens the metrics without a token.
        st, _ = await sr.get(headers={"Cookie": await sign_in(sr)}, src="127.0.3.2")
        if st != 200:
            failures.append(f"a signed-in session's scrape answered {st}")
    finally:
        for e in echoes:
            e.cancel()
        for c in conns:
            c.close()
        await sr.stop(failures)
    return failures


async def flood_jobs(pp, token, jobs):
    statuses = {}

    def note(kind, st):
        statuses.setdefault(kind, {})
        statuses[kind][st] = statuses[kind].get(st, 0) + 1

    async def get(headers, src):
        # 0: dropped before an answer (on a machine starved of CPU a TLS
        # handshake can outlast the panel's 5 s limit).
        try:
            st, _ = await rl.http(pp, "GET", "/metrics", headers, src=src, limit=20, tls=True)
        except (ConnectionError, ssl.SSLError, asyncio.TimeoutError):
            st = 0
        return st

    async def answered(kind, headers, src):
        # A dropped request reached no count: it is made again (a few times
        # at most), so that the counts below stay exact.
        for _ in range(5):
            st = await get(headers, src)
            if st != 0:
                break
            note("dropped", st)
        note(kind, st)

    async def wrong_tokens(a):
        # Eight wrong or missing tokens are each answered 401 after a
        # second; from then on the address is refused with 429 at once.
        src = rl.addr(9, a)
        for i in range(12):
            h = {} if i % 3 == 0 else {"Authorization": "Bearer " + ("x" * 32 if i % 3 == 1 else token[:-1])}
            await answered("wrong" if i < 8 else "locked", h, src)

    async def bad_headers(a):
        src = rl.addr(10, a)
        await answered("huge", {"Authorization": "Bearer " + "A" * 20000}, src)
        await answered("malformed", {"Authorization": "Bearer \x01\x7f\x02"}, src)
        await answered("malformed", {"Authorization": "Bearer", "X-Pad": "y" * 15000}, src)

    async def good_flood(k):
        # The right token, as fast as the relay answers: past ten a second
        # the scrapes are refused.
        src = rl.addr(11, k)
        for _ in range(40):
            note("flood", await get({"Authorization": f"Bearer {token}"}, src))

    work = {"wrong": wrong_tokens, "bad": bad_headers, "good": good_flood}
    await asyncio.gather(*(work[kind](a) for kind, a in jobs))
    return statuses


def flood_worker(pp, token, jobs):
    return asyncio.run(flood_jobs(pp, token, jobs))


async def sign_in(sr):
    r, w = await asyncio.open_connection("127.0.0.1", sr.relay.panel_port, ssl=rl._unchecked_tls(),
                                         server_hostname="localhost", local_addr=("127.0.3.2", 0))
    body = f"password={PASSWORD}"
    w.write((f"POST /login HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
             f"Content-Type: application/x-www-form-urlencoded\r\nContent-Length: {len(body)}\r\n\r\n{body}").encode())
    await w.drain()
    head = (await asyncio.wait_for(r.readuntil(b"\r\n\r\n"), 10)).decode()
    w.close()
    for line in head.split("\r\n"):
        if line.lower().startswith("set-cookie:"):
            return line.split(":", 1)[1].strip().split(";")[0]
    raise rl.Failure(f"sign-in answered {head.splitlines()[0]}")


async def main():
    p = rl.common_args(__doc__)
    p.add_argument("--case", choices=["prometheus", "flood"], required=True)
    args = p.parse_args()
    return await (prometheus_case(args) if args.case == "prometheus" else flood_case(args))


if __name__ == "__main__":
    rl.run(main)
