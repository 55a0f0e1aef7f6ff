#!/usr/bin/env python3
"""Medians of relaybench result lines (one JSON object a line) as markdown tables,
followed by the ratios of the relay to the other targets."""
import json
import re
import statistics
import sys

TARGETS = ["relay", "fleet", "haproxy", "nginx", "direct"]
PEERS = ["haproxy", "nginx"]
MB = 1 / 1024

# (workload, title, [(column, key, scale, decimals)])
TABLES = [
    ("bulk", "Bulk throughput, one pair, one way", [
        ("MB/s", "mb_per_s", 1, 0),
        ("server CPU %", "server_cpu_pct", 1, 0),
        ("server CPUs busy %", "server_cpus_busy_pct", 1, 0),
        ("server CPU s/GB", "server_cpu_us_per_mb", 1e-3, 2),
        ("server peak RSS MB", "server_peak_rss_kb", MB, 1),
        ("relaybench CPU %", "gen_cpu_pct", 1, 0),
    ]),
    ("pingpong", "Round trip of 64-byte ping-pong, one pair", [
        ("p50 us", "p50_us", 1, 1),
        ("p99 us", "p99_us", 1, 1),
        ("max us", "max_us", 1, 0),
        ("server CPU us/round trip", "server_cpu_us_per_rt", 1, 1),
        ("server CPUs us/round trip", "server_cpus_us_per_rt", 1, 1),
        ("server peak RSS MB", "server_peak_rss_kb", MB, 1),
        ("failed", "failed", 1, 0),
    ]),
    ("games", "Many games: 100-byte messages both ways, echoed", [
        ("pairs", "pairs", 1, 0),
        ("p50 ms", "p50_us", 1e-3, 2),
        ("p99 ms", "p99_us", 1e-3, 2),
        ("max ms", "max_us", 1e-3, 1),
        ("sent", "sent", 1, 0),
        ("lost", "lost", 1, 0),
        ("misrouted", "misrouted", 1, 0),
        ("msgs/s through", "msgs_per_s", 1, 0),
        ("offered msgs/s", "offered_msgs_per_s", 1, 0),
        ("server CPU %", "server_cpu_pct", 1, 0),
        ("server CPUs busy %", "server_cpus_busy_pct", 1, 0),
        ("server CPU us/msg", "server_cpu_us_per_msg", 1, 2),
        ("server CPUs us/msg", "server_cpus_us_per_msg", 1, 2),
        ("server peak RSS MB", "server_peak_rss_kb", MB, 1),
        ("server PSS MB", "server_pss_kb", MB, 1),
        ("setup s", "setup_s", 1, 2),
        ("errors", "errors", 1, 0),
    ]),
    ("growth", "Growth: the same offered messages a second at every size", [
        ("pairs", "pairs", 1, 0),
        ("msgs/s through", "msgs_per_s", 1, 0),
        ("p50 ms", "p50_us", 1e-3, 2),
        ("p99 ms", "p99_us", 1e-3, 2),
        ("lost", "lost", 1, 0),
        ("server CPU %", "server_cpu_pct", 1, 0),
        ("server CPU us/msg", "server_cpu_us_per_msg", 1, 2),
        ("server CPUs us/msg", "server_cpus_us_per_msg", 1, 2),
        ("server peak RSS MB", "server_peak_rss_kb", MB, 1),
        ("peak RSS kB/pair", "rss_kb_per_pair", 1, 2),
        ("server PSS MB", "server_pss_kb", MB, 1),
        ("errors", "errors", 1, 0),
    ]),
    ("pairing", "Pairing: JOIN, CONN, ACCEPT, both OKs and close, many in flight", [
        ("games", "games", 1, 0),
        ("in flight", "in_flight", 1, 0),
        ("pairings/s", "pairings_per_s", 1, 0),
        ("p50 ms", "p50_us", 1e-3, 2),
        ("p99 ms", "p99_us", 1e-3, 2),
        ("server CPU %", "server_cpu_pct", 1, 0),
        ("server CPU us/pairing", "server_cpu_us_per_pairing", 1, 1),
        ("server CPUs us/pairing", "server_cpus_us_per_pairing", 1, 1),
        ("server peak RSS MB", "server_peak_rss_kb", MB, 1),
        ("refused", "refused", 1, 0),
        ("failed", "failed", 1, 0),
        ("gone", "gone", 1, 0),
    ]),
    ("upgrade", "Upgrades in place under 8000 pairs at 5 messages a second: round trips of the messages sent "
                "in a handover's window (from 50 ms before its request to 1 s after) against the others'", [
        ("pairs", "pairs", 1, 0),
        ("upgrades", "upgrades", 1, 0),
        ("failed", "upgrades_failed", 1, 0),
        ("inside p99 ms", "in_p99_us", 1e-3, 1),
        ("inside max ms", "in_max_us", 1e-3, 1),
        ("outside p99 ms", "out_p99_us", 1e-3, 1),
        ("outside max ms", "out_max_us", 1e-3, 1),
        ("inside p50 ms", "in_p50_us", 1e-3, 1),
        ("outside p50 ms", "out_p50_us", 1e-3, 1),
        ("request to old relay gone, max ms", "takeover_max_ms", 1, 0),
        ("lost", "lost", 1, 0),
        ("errors", "errors", 1, 0),
    ]),
    ("fleet", "Fleet: three relays on one Redis behind HAProxy, beside one relay alone", [
        ("pairings/s", "pairings_per_s", 1, 0),
        ("p50 ms", "p50_us", 1e-3, 3),
        ("p99 ms", "p99_us", 1e-3, 3),
        ("MB/s", "mb_per_s", 1, 0),
        ("server CPU us/pairing", "server_cpu_us_per_pairing", 1, 1),
        ("relays us/pairing", "relays_cpu_us", 1, 1),
        ("HAProxy us/pairing", "front_cpu_us", 1, 1),
        ("Redis us/pairing", "redis_cpu_us", 1, 1),
        ("relaybench us/pairing", "gen_cpu_us_per_pairing", 1, 1),
        ("server CPU us/round trip", "server_cpu_us_per_rt", 1, 1),
        ("server CPU s/GB", "server_cpu_us_per_mb", 1e-3, 2),
        ("refused", "refused", 1, 0),
        ("failed", "failed", 1, 0),
    ]),
    ("list", "List, panel status and metrics with listed games and idle pipes, one request at a time", [
        ("games", "games", 1, 0),
        ("pipes", "pipes", 1, 0),
        ("LIST p50 us", "list_p50_us", 1, 0),
        ("LIST p99 us", "list_p99_us", 1, 0),
        ("LIST bytes", "list_bytes", 1, 0),
        ("status p50 ms", "status_p50_us", 1e-3, 2),
        ("status p99 ms", "status_p99_us", 1e-3, 2),
        ("status kB", "status_bytes", 1e-3, 0),
        ("server CPU us/LIST", "server_cpu_us_per_list", 1, 0),
        ("server CPU us/status", "server_cpu_us_per_status", 1, 0),
        ("metrics p50 ms", "metrics_p50_us", 1e-3, 2),
        ("metrics p99 ms", "metrics_p99_us", 1e-3, 2),
        ("metrics kB", "metrics_bytes", 1e-3, 0),
        ("server CPU us/metrics", "server_cpu_us_per_metrics", 1, 0),
        ("bad replies", "bad", 1, 0),
    ]),
]

# Counted together in the games and growth tables' "errors" column.
ERROR_KEYS = ["conn_errors", "misrouted", "setup_errors", "control_lost", "relay_join_failures"]


def set_key(name):
    """Orders sets by workload, then by the numbers in their names."""
    return [int(x) if x.isdigit() else x for x in re.split(r"(\d+)", name)]


def med(rows, key):
    vals = [r[key] for r in rows if r.get("rc") == 0 and isinstance(r.get(key), (int, float))]
    return statistics.median(vals) if vals else None


def labels_of(rows):
    labels = [t for t in TARGETS if any(r.get("label") == t for r in rows)]
    return labels + sorted({r.get("label") for r in rows} - set(labels))


def tables(rows):
    for workload, title, cols in TABLES:
        mine = [r for r in rows if r.get("workload") == workload]
        if not mine:
            continue
        print(f"### {title}\n")
        sets = sorted({r.get("set", workload) for r in mine}, key=set_key)
        several = len(sets) > 1
        head = "| set | target | runs | " if several else "| target | runs | "
        print(head + " | ".join(c[0] for c in cols) + " |")
        print("|---" * (1 + several) + "|---:|" + "---:|" * len(cols))
        for s in sets:
            of_set = [r for r in mine if r.get("set", workload) == s]
            for label in labels_of(of_set):
                runs = [r for r in of_set if r.get("label") == label]
                ok = sum(1 for r in runs if r.get("rc") == 0)
                cells = []
                for _, key, scale, dec in cols:
                    v = med(runs, key)
                    cells.append(f"{v * scale:.{dec}f}" if v is not None else "-")
                runs_cell = f"{ok}" if ok == len(runs) else f"{ok} of {len(runs)} ok"
                first = f"| {s} | {label} | " if several else f"| {label} | "
                print(first + runs_cell + " | " + " | ".join(cells) + " |")
        print()


def pick(rows, workload, label, set_name=None):
    return [r for r in rows if r.get("workload") == workload and r.get("label") == label
            and (set_name is None or r.get("set", workload) == set_name)]


def ratio(a, b, dec=2):
    return f"{a / b:.{dec}f}" if a is not None and b not in (None, 0) else "-"


def goals(rows):
    lines = []
    relay_bulk = med(pick(rows, "bulk", "relay"), "mb_per_s")
    for other in ["haproxy", "direct"]:
        lines.append((f"bulk MB/s, relay / {other}", ratio(relay_bulk, med(pick(rows, "bulk", other), "mb_per_s"))))
    relay_gb = med(pick(rows, "bulk", "relay"), "server_cpu_us_per_mb")
    lines.append(("bulk server CPU per GB, relay / haproxy", ratio(relay_gb, med(pick(rows, "bulk", "haproxy"), "server_cpu_us_per_mb"))))
    direct = {q: med(pick(rows, "pingpong", "direct"), q) for q in ["p50_us", "p99_us"]}
    for q in ["p50_us", "p99_us"]:
        relay = med(pick(rows, "pingpong", "relay"), q)
        peers = [(med(pick(rows, "pingpong", p), q), p) for p in PEERS]
        peers = [x for x in peers if x[0] is not None]
        if relay is None or direct[q] is None or not peers:
            lines.append((f"pingpong {q[:3]}, (relay - direct) / (best peer - direct)", "-"))
            continue
        best, who = min(peers)
        lines.append((f"pingpong {q[:3]}, (relay - direct) / ({who} - direct)", ratio(relay - direct[q], best - direct[q])))
    # The fleet against one relay: pairings through HAProxy, and what one
    # hop adds to a pairing, a round trip and bulk.
    fl = {(s, t): pick(rows, "fleet", t, "fleet " + s) for s in ["pairing", "spread", "light", "pingpong", "bulk"]
          for t in ["relay", "fleet"]}
    if fl[("pairing", "fleet")]:
        lines.append(("fleet pairings/s through HAProxy / one relay's",
                      ratio(med(fl[("pairing", "fleet")], "pairings_per_s"), med(fl[("pairing", "relay")], "pairings_per_s"))))
    if fl[("spread", "fleet")]:
        lines.append(("fleet pairings/s spread straight over the relays / one relay's",
                      ratio(med(fl[("spread", "fleet")], "pairings_per_s"), med(fl[("spread", "relay")], "pairings_per_s"))))
    for s, what in [("light", "pairing p50 at light load"), ("pingpong", "ping-pong round trip p50")]:
        a, b = med(fl[(s, "fleet")], "p50_us"), med(fl[(s, "relay")], "p50_us")
        if a is not None and b is not None:
            lines.append((f"fleet {what}: one hop adds", f"{a - b:.0f} us (one relay alone {b:.0f} us)"))
    if fl[("bulk", "fleet")]:
        lines.append(("fleet bulk MB/s over one hop / one relay's",
                      ratio(med(fl[("bulk", "fleet")], "mb_per_s"), med(fl[("bulk", "relay")], "mb_per_s"))))
    for workload in ["games", "growth"]:
        sets = sorted({r.get("set", workload) for r in rows if r.get("workload") == workload}, key=set_key)
        for s in sets:
            relay = med(pick(rows, workload, "relay", s), "server_cpu_us_per_msg")
            nginx = med(pick(rows, workload, "nginx", s), "server_cpu_us_per_msg")
            if relay is not None and nginx is not None:
                lines.append((f"{s}: server CPU/msg, relay / nginx", ratio(relay, nginx)))
            if med(pick(rows, workload, "relay", s), "pairs") == 8000:
                rss = {t: med(pick(rows, workload, t, s), "server_peak_rss_kb") for t in ["relay", "haproxy"]}
                lines.append((f"{s}: server peak RSS, relay / haproxy", ratio(rss["relay"], rss["haproxy"])))
    # Growth: the spread of CPU per message and RSS per pair over the sizes.
    for label in labels_of([r for r in rows if r.get("workload") == "growth"]):
        sets = sorted({r.get("set", "growth") for r in pick(rows, "growth", label)}, key=set_key)
        cpu = [med(pick(rows, "growth", label, s), "server_cpu_us_per_msg") for s in sets]
        cpu = [c for c in cpu if c]
        if len(cpu) > 1:
            lines.append((f"growth {label}: server CPU/msg, highest / lowest over {len(cpu)} sizes", ratio(max(cpu), min(cpu))))
        pts = [(med(pick(rows, "growth", label, s), "pairs"), med(pick(rows, "growth", label, s), "server_peak_rss_kb"))
               for s in sets]
        pts = [p for p in pts if None not in p]
        if len(pts) > 1:
            (p0, m0), (p1, m1) = pts[0], pts[-1]
            lines.append((f"growth {label}: added peak RSS per added pair, {p0:.0f} to {p1:.0f} pairs",
                          f"{(m1 - m0) / (p1 - p0):.2f} kB" if p1 != p0 else "-"))
    if not lines:
        return
    print("### Ratios\n")
    print("| ratio | value |")
    print("|---|---:|")
    for name, value in lines:
        print(f"| {name} | {value} |")
    print()


def main(path):
    rows = [json.loads(l) for l in open(path) if l.strip()]
    for r in rows:
        if r.get("workload") in ("games", "growth"):
            r["errors"] = sum(r.get(k, 0) for k in ERROR_KEYS)
            if r.get("pairs") and isinstance(r.get("server_peak_rss_kb"), (int, float)):
                r["rss_kb_per_pair"] = r["server_peak_rss_kb"] / r["pairs"]
        if r.get("workload") == "fleet":
            # Each process's CPU per pairing, in run.sh's order: Redis, the
            # three relays, HAProxy.
            each = r.get("server_cpu_us_per_pairing_each")
            if each and len(each.split(",")) == 5:
                v = [float(x) for x in each.split(",")]
                r["redis_cpu_us"], r["relays_cpu_us"], r["front_cpu_us"] = v[0], sum(v[1:4]), v[4]
            elif r.get("label") == "relay" and "server_cpu_us_per_pairing" in r:
                r["relays_cpu_us"] = r["server_cpu_us_per_pairing"]
        if r.get("workload") == "list":
            r["bad"] = r.get("list_bad", 0) + r.get("status_bad", 0) + r.get("metrics_bad", 0) + r.get("setup_errors", 0)
    tables(rows)
    goals(rows)
    print("Server CPU is the server's utime+stime (/proc/PID/stat; for nginx the master and its two workers); server CPUs busy is all")
    print("non-idle time of its two CPUs (/proc/stat), which also holds the loopback softirq work not charged to the process.")
    print("Peak RSS is VmHWM, summed over nginx's three processes (their shared pages counted in each); PSS, read at the end of the")
    print("measured interval, counts shared pages once. The direct runs have no server between the two ends.")
    print("Errors: connections dropped, misrouted or malformed messages, failed handshakes, lost control connections, and relay log")
    print("lines about players not getting through. Pairing: refused is FULL, NOROOM or TIMEOUT; failed is a connection closed")
    print("without a reply line; gone is GONE to an ACCEPT.")


if __name__ == "__main__":
    main(sys.argv[1])
