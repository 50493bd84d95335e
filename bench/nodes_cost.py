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
NAMES = ("poll", "clock_gettime", "read", "ioctl", "timerfd_settime")


def strace_calls(path):
    calls = {}
    for line in path.read_text().splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
            calls[fields[-1]] = int(fields[3])
    return calls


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
                     statistics.mean(cpu) if cpu else float("nan"),
                     statistics.median(rtts) if rtts else float("nan"), dry,
                     ", ".join(f"{v} {c}" for v, c in sorted(verdicts.items()))))
    print("| nodes | hold | system calls / probe (node 1) | " + " | ".join(NAMES) +
          " | CPU ms / probe | rtt avg ms (median over pairs) | dry queues | verdicts |")
    print("|---:|---|---:|" + "---:|" * len(NAMES) + "---:|---:|---:|---|")
    for n, setting, total, names, cpu, rtt, dry, verdicts in rows:
        print(f"| {n} | {setting} | {total:.2f} | " + " | ".join(f"{x:.2f}" for x in names) +
              f" | {cpu:.3f} | {rtt:.1f} | {dry} | {verdicts} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
