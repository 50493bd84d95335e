#!/usr/bin/python3
"""The table of bench/nodes_cost.sh's boot: for each node count and each
setting of the receive hold, node 1's system calls per probe it received
(strace -c), the other nodes' CPU per probe (utime + stime over the probes
each received), their verdicts, dry queues and round trips.

    nodes_cost.py DIR    (DIR/guest1 as scripts/guest/run left it)
"""
import json
import pathlib
import re
import statistics
import sys

TICK_MS = 10.0  # USER_HZ 100
RATE = 10.0  # the check's default probes a second
NAMES = ("poll", "clock_gettime", "read", "ioctl", "timerfd_settime")


def strace_calls(path):
    calls = {}
    for line in path.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return calls


def window(path, n):
    """The steady window's figures: each node's CPU us per probe it would
    receive at the default rate (mean over nodes 2..n), and the guest's busy
    and softirq CPU us per probe delivered in the guest; nans without one."""
    nan = float("nan")
    try:
        lines = path.read_text().splitlines()
    except OSError:
        return nan, nan, nan
    t0, t1, stat, cs = {}, {}, {}, None
    for line in lines:
        f = line.split()
        if not f:
            continue
        if f[0] in ("t0", "t1") and len(f) == 3 and f[2].isdigit():
            (t0 if f[0] == "t0" else t1)[f[1]] = int(f[2])
        elif f[0] in ("stat0", "stat1") and len(f) > 9:
            stat[f[0]] = [int(x) for x in f[2:]]
        elif f[0] == "centiseconds":
            cs = int(f[1])
    if not cs:
        return nan, nan, nan
    seconds = cs / 100.0
    per_node = (n - 1) * RATE * seconds
    nodes = [(t1[k] - t0[k]) * TICK_MS * 1000 / per_node for k in t0 if k in t1]
    node_us = statistics.mean(nodes) if nodes else nan
    if "stat0" not in stat or "stat1" not in stat:
        return node_us, nan, nan
    d = [b - a for a, b in zip(stat["stat0"], stat["stat1"])]
    # user nice system idle iowait irq softirq steal ...
    busy = sum(d) - d[3] - d[4]
    delivered = n * per_node
    return node_us, busy * TICK_MS * 1000 / delivered, d[6] * TICK_MS * 1000 / delivered


def received(report):
    return sum(peer.get("received", 0) for peer in report.get("peers", []))


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = pathlib.Path(sys.argv[1]) / "guest1"
    rows = []
    runs = [p for p in root.glob("*.n*") if p.is_dir() and re.fullmatch(r"\w+\.n\d+", p.name)]
    for run in sorted(runs, key=lambda p: (int(p.name.split(".n")[1]), p.name)):
        setting, n = run.name.split(".n")
        n = int(n)
        verdicts = {}
        cpu = []
        rtts = []
        dry = 0
        node1 = None
        for k in range(1, n + 1):
            try:
                report = json.loads((run / f"{k}.json").read_text())
            except (OSError, ValueError):
                verdicts["no report"] = verdicts.get("no report", 0) + 1
                continue
            verdict = report.get("verdict", "?")
            verdicts[verdict] = verdicts.get(verdict, 0) + 1
            dry += report.get("recv_queue_dry", 0) or 0
            got = received(report)
            for peer in report.get("peers", []):
                rtt = peer.get("rtt_ms") or {}
                if rtt.get("samples"):
                    rtts.append(rtt["avg"])
            if k == 1:
                node1 = got
                continue
            try:
                ticks = int((run / f"{k}.ticks").read_text().split()[0])
            except (OSError, ValueError, IndexError):
                continue
            if got > 0:
                cpu.append(ticks * TICK_MS / got)
        calls = strace_calls(run / "1.strace") if (run / "1.strace").exists() else {}
        total = sum(calls.values())
        per = (lambda c: c / node1) if node1 else (lambda c: float("nan"))
        rows.append((n, setting, per(total), [per(calls.get(name, 0)) for name in NAMES],
                     statistics.mean(cpu) if cpu else float("nan"), window(run / "window", n),
                     statistics.median(rtts) if rtts else float("nan"), dry,
                     ", ".join(f"{v} {c}" for v, c in sorted(verdicts.items()))))
    print("| nodes | hold | system calls / probe (node 1) | " + " | ".join(NAMES) +
          " | CPU ms / probe, whole run | steady: node CPU us / probe | steady: guest busy us / probe"
          " | of it softirq | rtt avg ms (median over pairs) | dry queues | verdicts |")
    print("|---:|---|---:|" + "---:|" * len(NAMES) + "---:|---:|---:|---:|---:|---:|---|")
    for n, setting, total, names, cpu, (node_us, busy_us, soft_us), rtt, dry, verdicts in rows:
        print(f"| {n} | {setting} | {total:.2f} | " + " | ".join(f"{x:.2f}" for x in names) +
              f" | {cpu:.3f} | {node_us:.1f} | {busy_us:.1f} | {soft_us:.1f} | {rtt:.1f} | {dry}"
              f" | {verdicts} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
