#!/usr/bin/env python3
"""Medians of relaybench result lines (one JSON object a line) as markdown tables."""
import json
import statistics
import sys

TARGETS = ["relay", "haproxy", "direct"]

# (workload, title, [(column, key, scale, decimals)])
TABLES = [
    ("bulk", "Bulk throughput, one pair, one way", [
        ("MB/s", "mb_per_s", 1, 0),
        ("server CPU %", "server_cpu_pct", 1, 0),
        ("server CPUs busy %", "server_cpus_busy_pct", 1, 0),
        ("server CPU us/MB", "server_cpu_us_per_mb", 1, 0),
        ("server peak RSS MB", "server_peak_rss_kb", 1 / 1024, 1),
        ("relaybench CPU %", "gen_cpu_pct", 1, 0),
    ]),
    ("pingpong", "Round trip of 64-byte ping-pong, one pair", [
        ("p50 us", "p50_us", 1, 1),
        ("p99 us", "p99_us", 1, 1),
        ("max us", "max_us", 1, 0),
        ("server CPU us/round trip", "server_cpu_us_per_rt", 1, 1),
        ("server CPUs us/round trip", "server_cpus_us_per_rt", 1, 1),
        ("server peak RSS MB", "server_peak_rss_kb", 1 / 1024, 1),
        ("failed", "failed", 1, 0),
    ]),
    ("games", "Many games: 100-byte messages both ways, echoed", [
        ("pairs", "pairs", 1, 0),
        ("p50 ms", "p50_us", 1e-3, 2),
        ("p99 ms", "p99_us", 1e-3, 2),
        ("max ms", "max_us", 1e-3, 1),
        ("sent", "sent", 1, 0),
        ("received", "received", 1, 0),
        ("lost", "lost", 1, 0),
        ("msgs/s through", "msgs_per_s", 1, 0),
        ("offered msgs/s", "offered_msgs_per_s", 1, 0),
        ("server CPU %", "server_cpu_pct", 1, 0),
        ("server CPUs busy %", "server_cpus_busy_pct", 1, 0),
        ("server CPU us/msg", "server_cpu_us_per_msg", 1, 2),
        ("server CPUs us/msg", "server_cpus_us_per_msg", 1, 2),
        ("server peak RSS MB", "server_peak_rss_kb", 1 / 1024, 1),
        ("relaybench CPU %", "gen_cpu_pct", 1, 0),
        ("setup s", "setup_s", 1, 2),
        ("errors", "errors", 1, 0),
    ]),
]

# Counted together in the games table's "errors" column.
ERROR_KEYS = ["conn_errors", "misrouted", "setup_errors", "control_lost", "relay_join_failures"]


def main(path):
    rows = [json.loads(l) for l in open(path) if l.strip()]
    for r in rows:
        if r.get("workload") == "games":
            r["errors"] = sum(r.get(k, 0) for k in ERROR_KEYS)
    for workload, title, cols in TABLES:
        mine = [r for r in rows if r.get("workload") == workload]
        if not mine:
            continue
        print(f"### {title}\n")
        print("| target | runs | " + " | ".join(c[0] for c in cols) + " |")
        print("|---|---:|" + "---:|" * len(cols))
        labels = [t for t in TARGETS if any(r.get("label") == t for r in mine)]
        labels += sorted({r.get("label") for r in mine} - set(labels))
        for label in labels:
            runs = [r for r in mine if r.get("label") == label]
            ok = [r for r in runs if r.get("rc") == 0]
            cells = []
            for _, key, scale, dec in cols:
                vals = [r[key] for r in ok if isinstance(r.get(key), (int, float))]
                cells.append(f"{statistics.median(vals) * scale:.{dec}f}" if vals else "-")
            runs_cell = f"{len(ok)}" if len(ok) == len(runs) else f"{len(ok)} of {len(runs)} ok"
            print(f"| {label} | {runs_cell} | " + " | ".join(cells) + " |")
        print()
    print("Server CPU is the relay or HAProxy process's utime+stime (/proc/PID/stat); server CPUs busy is all non-idle time of its two CPUs (/proc/stat),")
    print("which also holds the loopback softirq work not charged to the process. The direct runs have no server between the two ends.")
    print("Games errors: connections dropped, misrouted or malformed messages, failed handshakes, lost control connections, and relay log lines about players not getting through.")


if __name__ == "__main__":
    main(sys.argv[1])
