#!/usr/bin/python3
"""totemiba-fabric-matrix over a generated cluster of HOSTS nodes that all
hear each other (one sender's datagrams lost at every peer, one host without
a summary), in the check's own JSON: the time and peak memory of the text, of
the PNG, and of the PNG by group (racks of RACK hosts: the groups' picture
first), beside the least any reader of that input spends, Python's
json.loads of every line, in one run on this machine. A table, not a timed
test: it fails only when the matrix does not run.

Usage: matrix_bench.py SCRIPT [HOSTS...] (default 256 1024)"""

import json
import os
import resource
import subprocess
import sys
import tempfile
import time


# Hosts a rack, for the PNG by group.
RACK = 32


def address(k):
    return f"10.1.{k // 256}.{k % 256}"


def summaries(hosts, path):
    """The input as clush prints it: one prefixed line a host, every peer
    record as totemiba-check writes it."""
    lossy, absent = hosts // 3, hosts // 2
    with open(path, "w", encoding="utf-8") as out:
        for i in range(1, hosts + 1):
            if i == absent:
                continue
            peers = []
            for j in range(1, hosts + 1):
                if j == i:
                    continue
                loss = 5.0 if j == lossy else 0.0
                peers.append({
                    "address": address(j), "run_id": f"{j:016x}", "sent": 100,
                    "received": 95 if loss else 100, "lost": 5 if loss else 0, "loss_pct": loss,
                    "duplicates": 0, "reordered": 0,
                    "rtt_ms": {"samples": 99, "min": 0.041, "avg": 0.067, "max": 0.212,
                               "mdev": 0.018},
                    "hears_us": True, "ended_early": False, "counted": True, "earlier_runs": 0,
                    "active_mtu": 4096,
                    "out": {"reports": 99, "received": 99, "lost": 0, "loss_pct": 0.0},
                    "longest_gap_s": 0.104, "longest_gap_from_s": 3.1, "silences": 0,
                    "stopped_at_s": None,
                    "sizes": [{"size": 1024, "received": 100, "lost": 0, "out_passed": True}]})
            data = {"program": "totemiba-check", "version": "0.2.0", "node": address(i),
                    "verdict": "loss", "active_mtu": 4096, "expected_nodes": hosts,
                    "self_heard": True, "recv_queue_dry": 0, "stalls": 0, "peers": peers}
            out.write(f"n{i}: " + json.dumps(data, separators=(",", ":")) + "\n")


PARSE = ("import json, sys\n"
         "for line in open(sys.argv[1], encoding='utf-8'):\n"
         "    json.loads(line.split(': ', 1)[1])\n")


def measure(command):
    """Wall seconds and peak resident MB of COMMAND, this process's only child."""
    start = time.monotonic()
    result = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    seconds = time.monotonic() - start
    if result.returncode not in (0, 1):
        sys.exit(f"{command[0]} exited {result.returncode}: {result.stderr}")
    return seconds, resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0


def run_alone(command):
    """measure() in a process of its own: the children's peak is that of
    the largest child, so each command is the only child of its measurer."""
    child = subprocess.run([sys.executable, __file__, "--measure", json.dumps(command)],
                           capture_output=True, text=True)
    if child.returncode != 0:
        sys.exit(child.stderr)
    return json.loads(child.stdout)


def main(argv):
    if argv[:1] == ["--measure"]:
        print(json.dumps(measure(json.loads(argv[1]))))
        return 0
    script, sizes = argv[0], [int(a) for a in argv[1:]] or [256, 1024]
    print("hosts  input MB  json.loads s  MB   text s  MB  ratio   PNG s  MB  ratio  "
          "by group s  MB  ratio")
    with tempfile.TemporaryDirectory() as directory:
        for hosts in sizes:
            path = os.path.join(directory, f"{hosts}.txt")
            summaries(hosts, path)
            size = os.path.getsize(path) / 1e6
            parse = run_alone([sys.executable, "-c", PARSE, path])
            text = run_alone([script, "-w", f"n[1-{hosts}]", path])
            png = run_alone([script, "-w", f"n[1-{hosts}]", "--png",
                             os.path.join(directory, "m.png"), path])
            racks = []
            for first in range(1, hosts + 1, RACK):
                racks += ["-g", f"n[{first}-{min(hosts, first + RACK - 1)}]"]
            grouped = run_alone([script, "-w", f"n[1-{hosts}]", "--png",
                                 os.path.join(directory, "g.png")] + racks + [path])
            print(f"{hosts:5}  {size:8.0f}  {parse[0]:12.1f} {parse[1]:4.0f}  {text[0]:7.1f} "
                  f"{text[1]:4.0f} {text[0] / parse[0]:5.2f}  {png[0]:6.1f} {png[1]:4.0f} "
                  f"{png[0] / parse[0]:5.2f}  {grouped[0]:10.1f} {grouped[1]:4.0f} "
                  f"{grouped[0] / parse[0]:5.2f}", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
