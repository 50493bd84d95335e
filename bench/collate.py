#!/usr/bin/python3
"""Tables and plot of one benchmark boot.

    collate.py RESULTS-DIR OUT-DIR

RESULTS-DIR is the guest's /out/res of bench/scenario.sh: "key value" files
of totemiba-bench and the peers' own reports. Writes OUT-DIR/bench.md (the
tables, every figure as min and median over the repetitions, and each goal
as a ratio to the peer of the same boot), OUT-DIR/bench.txt (one "key value"
line per figure) and OUT-DIR/send-rate.png (send rate against message size,
ours and ib_send_bw's). Exits non-zero only when there is nothing to collate
or no plot can be made; a figure that misses its goal is reported, not
failed.
"""

import math
import os
import re
import shutil
import statistics
import subprocess
import sys


def read_keys(path):
    values = {}
    try:
        with open(path) as f:
            for line in f:
                parts = line.split(None, 1)
                if len(parts) == 2:
                    values[parts[0]] = parts[1].strip()
    except OSError:
        pass
    return values


def number(values, key):
    try:
        return float(values[key])
    except (KeyError, ValueError):
        return None


def perftest_row(path):
    """The numbers of the result line that follows perftest's "#bytes" header."""
    try:
        with open(path) as f:
            lines = f.read().splitlines()
    except OSError:
        return None
    for i, line in enumerate(lines):
        if line.strip().startswith("#bytes") and i + 1 < len(lines):
            try:
                return [float(x) for x in lines[i + 1].split()]
            except ValueError:
                return None
    return None


# perftest results that were `inf` (a division by a zero time), by figure:
# such a result is no sample, and the report says how many were dropped.
DROPPED_INF = {}


def finite(key, values):
    """`values` if every one is a number, else None, counted for `key` (not
    counted without one: the same result read again)."""
    if values is None:
        return None
    if all(math.isfinite(v) for v in values):
        return values
    if key:
        DROPPED_INF[key] = DROPPED_INF.get(key, 0) + 1
    return None


def perftest_rate(res, name, key=None):
    """Messages per second of one ib_send_bw run. The receiver's figure is
    taken: it is the rate at which the datagrams arrived (and the sender
    reports 0 for messages of a full MTU); the sender's when it has none.
    An `inf` is dropped (counted under `key`)."""
    for side in ("server", "client"):
        row = perftest_row(os.path.join(res, name + "." + side))
        if row and len(row) >= 5 and row[4] > 0:
            rate = finite(key, [row[4]])
            return rate[0] * 1e6 if rate else None
    return None


def perftest_cpu_us(res, name, sides=("server", "client")):
    """CPU per message of one ib_send_bw run, of the sides named (the client
    sends, the server receives; each ran under totemiba-bench launch, which
    records its CPU time, process start included)."""
    row = perftest_row(os.path.join(res, name + ".client"))
    total = 0.0
    for side in sides:
        cpu = number(read_keys(os.path.join(res, f"{name}.{side}.cost")), "launch_cpu_ns")
        if cpu is None:
            return None
        total += cpu
    if not row or len(row) < 2 or row[1] <= 0:
        return None
    return total / row[1] / 1e3


def perftest_latency(res, name, key=None):
    """(t_min, t_typical) in microseconds, one way, of one ib_send_lat run;
    None when either is `inf` (counted under `key`)."""
    row = perftest_row(os.path.join(res, name + ".client"))
    if row and len(row) >= 5:
        return finite(key, [row[2], row[4]])
    return None


def send_runs(path):
    """The runs of one totemiba-bench send process, in order: a dict per run
    of its "send_N_FIELD" values (with "count": N), and of "after_N_..."."""
    runs = []
    try:
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) != 2:
                    continue
                m = re.fullmatch(r"(send|after)_(\d+)_(\w+)", parts[0])
                if not m:
                    continue
                kind, n, field = m.groups()
                if kind == "send" and field == "sent":
                    runs.append({"count": int(n)})
                if runs:
                    runs[-1][("" if kind == "send" else "after_") + field] = float(parts[1])
    except (OSError, ValueError):
        pass
    return runs


def counters(path):
    return {k: int(v) for k, v in read_keys(path).items() if re.fullmatch(r"-?\d+", v)}


class Figures:
    def __init__(self):
        self.samples = {}

    def add(self, key, value):
        if value is not None:
            self.samples.setdefault(key, []).append(value)

    def median(self, key):
        s = self.samples.get(key)
        return statistics.median(s) if s else None

    def minimum(self, key):
        s = self.samples.get(key)
        return min(s) if s else None

    def maximum(self, key):
        s = self.samples.get(key)
        return max(s) if s else None

    def count(self, key):
        return len(self.samples.get(key, []))


def fmt(value, digits=0):
    if value is None:
        return "-"
    if digits == 0:
        return f"{value:,.0f}".replace(",", " ")
    return f"{value:.{digits}f}"


def per(a, b, scale=1.0):
    """a / b * scale, or None when either is missing."""
    if a is None or not b:
        return None
    return a / b * scale


def ratio(a, b):
    if a is None or b is None or b == 0:
        return None
    return a / b


def collect(res):
    params = read_keys(os.path.join(res, "params"))
    reps = int(params.get("reps", "1"))
    sizes = [int(s) for s in params.get("sizes", "").split()]
    flood_count = int(params.get("flood_count", "0"))
    budgets = [int(b) for b in params.get("poll_budgets", "").split()]
    flood_depths = [int(d) for d in params.get("flood_depths", "100").split()]
    fig = Figures()

    for size in sizes:
        for rep in range(1, reps + 1):
            fig.add(f"peer_rate_{size}",
                    perftest_rate(res, f"bw-{size}-{rep}", f"ib_send_bw -s {size}"))
            for run in send_runs(os.path.join(res, f"send-{size}-{rep}")):
                fig.add(f"our_rate_{size}", per(run.get("sent"), run.get("post_ns"), 1e9))
                fig.add(f"our_cpu_{size}_us", per(run.get("cpu_ns"), run.get("sent"), 1e-3))
                fig.add(f"our_refused_{size}", run.get("refused"))
                fig.add(f"our_unposted_{size}", run.get("unposted"))
                fig.add(f"our_passes_{size}", run.get("passes"))
            fig.add(f"peer_cpu_{size}_us", perftest_cpu_us(res, f"bw-{size}-{rep}"))
            fig.add(f"peer_send_cpu_{size}_us",
                    perftest_cpu_us(res, f"bw-{size}-{rep}", ("client",)))
            fig.add(f"peer_list_rate_{size}",
                    perftest_rate(res, f"bwlist-{size}-{rep}", f"ib_send_bw -l 32 -Q 32 -s {size}"))
            fig.add(f"peer_list_cpu_{size}_us", perftest_cpu_us(res, f"bwlist-{size}-{rep}"))
            pass_rate = None
            for run in send_runs(os.path.join(res, f"tracepass-{size}-{rep}")):
                pass_rate = per(run.get("sent"), run.get("post_ns"), 1e9)
                fig.add(f"our_tracepass_rate_{size}", pass_rate)
                fig.add(f"our_tracepass_cpu_{size}_us",
                        per(run.get("cpu_ns"), run.get("sent"), 1e-3))
            # Ours a pass at a time beside each ib_send_bw of the same
            # repetition, taken just before and just after it.
            fig.add(f"pair_tracepass_bw_{size}",
                    ratio(pass_rate, perftest_rate(res, f"bw-{size}-{rep}", None)))
            fig.add(f"pair_tracepass_list_{size}",
                    ratio(pass_rate, perftest_rate(res, f"bwlist-{size}-{rep}", None)))

    for rep in range(1, reps + 1):
        fig.add("peer_sig_rate_64", perftest_rate(res, f"bwsig-64-{rep}", "ib_send_bw -Q 1"))
        fig.add("peer_ev_rate_64", perftest_rate(res, f"bwev-64-{rep}", "ib_send_bw -e"))
        fig.add("peer_sig_cpu_us", perftest_cpu_us(res, f"bwsig-64-{rep}"))
        fig.add("peer_ev_cpu_us", perftest_cpu_us(res, f"bwev-64-{rep}"))
        fig.add("peer_ev_send_cpu_us", perftest_cpu_us(res, f"bwev-64-{rep}", ("client",)))
        fig.add("peer_sig_send_cpu_us", perftest_cpu_us(res, f"bwsig-64-{rep}", ("client",)))
        for variant in ("tracefile", "tracefull", "tracenull"):
            for run in send_runs(os.path.join(res, f"{variant}-64-{rep}")):
                fig.add(f"our_{variant}_rate_64", per(run.get("sent"), run.get("post_ns"), 1e9))
                fig.add(f"our_{variant}_cpu_64_us",
                        per(run.get("cpu_ns"), run.get("sent"), 1e-3))
        # Each cost row beside its anchor of the same repetition, taken
        # right before it: a ratio that drift between repetitions cannot move.
        peer_anchor = perftest_rate(res, f"bw-64-{rep}", None)
        our_anchor = None
        for run in send_runs(os.path.join(res, f"send-64-{rep}")):
            our_anchor = per(run.get("sent"), run.get("post_ns"), 1e9)
        fig.add("pair_peer_sig_rate_64",
                ratio(perftest_rate(res, f"bwsig-64-{rep}", None), peer_anchor))
        fig.add("pair_peer_ev_rate_64",
                ratio(perftest_rate(res, f"bwev-64-{rep}", None), peer_anchor))
        fig.add("pair_our_rate_64", ratio(our_anchor, peer_anchor))
        for variant in ("tracefile", "tracepass", "tracefull", "tracenull"):
            for run in send_runs(os.path.join(res, f"{variant}-64-{rep}")):
                fig.add(f"pair_our_{variant}_rate_64",
                        ratio(per(run.get("sent"), run.get("post_ns"), 1e9), our_anchor))
        for budget in budgets:
            for run in send_runs(os.path.join(res, f"sendbudget-{budget}-64-{rep}")):
                rate = per(run.get("sent"), run.get("post_ns"), 1e9)
                fig.add(f"our_sendbudget_{budget}_rate_64", rate)
                fig.add(f"our_sendbudget_{budget}_cpu_64_us",
                        per(run.get("cpu_ns"), run.get("sent"), 1e-3))
                fig.add(f"pair_our_sendbudget_{budget}_rate_64", ratio(rate, our_anchor))
        try:
            with open(os.path.join(res, f"tracefile-64-{rep}.lines")) as f:
                fig.add("trace_lines", float(f.read().strip()))
        except (OSError, ValueError):
            pass

        lat = perftest_latency(res, f"lat-64-{rep}", "ib_send_lat")
        if lat:
            fig.add("peer_lat_min_us", lat[0])
            fig.add("peer_lat_us", lat[1])
        lat = perftest_latency(res, f"latev-64-{rep}", "ib_send_lat -e")
        if lat:
            fig.add("peer_latev_min_us", lat[0])
            fig.add("peer_latev_us", lat[1])
        ping = read_keys(os.path.join(res, f"ping-64-{rep}"))
        # One way: half the round trip.
        fig.add("our_lat_us", per(number(ping, "ping_rtt_median_ns"), 2e3))
        fig.add("our_lat_min_us", per(number(ping, "ping_rtt_min_ns"), 2e3))
        fig.add("our_lat_p99_us", per(number(ping, "ping_rtt_p99_ns"), 2e3))
        fig.add("ping_retries", number(ping, "ping_retries"))
        for budget in budgets:
            ping = read_keys(os.path.join(res, f"ping-budget-{budget}-64-{rep}"))
            fig.add(f"our_lat_budget_{budget}_us", per(number(ping, "ping_rtt_median_ns"), 2e3))
            fig.add(f"our_lat_budget_{budget}_min_us", per(number(ping, "ping_rtt_min_ns"), 2e3))
            fig.add(f"our_lat_budget_{budget}_p99_us", per(number(ping, "ping_rtt_p99_ns"), 2e3))
            fig.add(f"our_ping_budget_{budget}_cpu_us",
                    per(number(ping, "ping_cpu_ns"), number(ping, "ping_round_trips"), 1e-3))
        ping = read_keys(os.path.join(res, f"ping-64-{rep}"))
        fig.add("our_ping_cpu_us",
                per(number(ping, "ping_cpu_ns"), number(ping, "ping_round_trips"), 1e-3))

        up = read_keys(os.path.join(res, f"bringup-{rep}"))
        t0 = number(up, "launch_t0_ns")
        joined, main_to_joined = number(up, "joined_ns"), number(up, "main_to_joined_ns")
        if t0 and joined:
            fig.add("our_join_ms", (joined - t0) / 1e6)
            if main_to_joined:
                fig.add("our_exec_to_main_ms", (joined - t0 - main_to_joined) / 1e6)
        if t0 and number(up, "delivered_ns"):
            fig.add("our_delivered_ms", (number(up, "delivered_ns") - t0) / 1e6)
        for step in ("initialized", "bind", "resolved", "joined", "delivered"):
            value = number(up, f"launch_{step}_ns")
            fig.add(f"trace_{step}_ms", value / 1e6 if value else None)
        fig.add("our_join_rss_kb", number(up, "join_vmrss_kb"))
        fig.add("our_join_hwm_kb", number(up, "join_vmhwm_kb"))
        mk = read_keys(os.path.join(res, f"mckeyjoin-{rep}"))
        value = number(mk, "launch_match_ns")
        fig.add("peer_join_ms", value / 1e6 if value else None)
        fig.add("peer_join_rss_kb", number(mk, "child_join_vmrss_kb"))
        fig.add("peer_join_hwm_kb", number(mk, "child_join_vmhwm_kb"))

        # The flood at each receive depth; the transport's own (100) under
        # the plain keys, another under keys ending in _dDEPTH.
        for depth in flood_depths:
            tag, key = (f"{rep}", "") if depth == 100 else (f"d{depth}-{rep}", f"_d{depth}")
            recv = read_keys(os.path.join(res, f"recv-{tag}"))
            before = counters(os.path.join(res, f"flood-before-{tag}.counters"))
            after = counters(os.path.join(res, f"flood-after-{tag}.counters"))
            delivered = number(recv, "recv_delivered")
            if delivered is None or not before or not after:
                continue
            arrived = after.get("rcvd_pkts", 0) - before.get("rcvd_pkts", 0)
            completed = after.get("rdma_recvs", 0) - before.get("rdma_recvs", 0)
            backlog = after.get("softnet_dropped", 0) - before.get("softnet_dropped", 0)
            peer = completed - delivered
            fig.add(f"flood_sent{key}", float(flood_count))
            fig.add(f"flood_arrived{key}", float(arrived))
            fig.add(f"flood_backlog_dropped{key}", float(backlog))
            fig.add(f"our_flood_delivered{key}", delivered)
            fig.add(f"our_flood_dropped{key}", arrived - delivered)
            fig.add(f"peer_flood_received{key}", float(peer))
            fig.add(f"peer_flood_dropped{key}", float(arrived - peer))
            # Ours delivered whole where mckey's was: 1, else 0.
            if arrived - peer == 0:
                fig.add(f"flood_whole_where_peer{key}",
                        1.0 if arrived - delivered == 0 else 0.0)
            fig.add(f"our_flood_rate{key}", per(delivered, number(recv, "recv_span_ns"), 1e9))
            fig.add(f"our_flood_cpu{key}_us",
                    per(number(recv, "recv_cpu_ns"), delivered, 1e-3))
            # The longest pause between two delivering passes, beside the
            # time the receive queue takes to fill at the flood's pace.
            gap = number(recv, "recv_max_gap_ns")
            if gap is not None:
                fig.add(f"our_flood_max_gap{key}_ms", gap / 1e6)
                rate = per(delivered, number(recv, "recv_span_ns"), 1e9)
                if rate:
                    fig.add(f"our_flood_fill{key}_ms", depth / rate * 1e3)
            dry = number(recv, "recv_dry")
            if dry is not None:
                fig.add(f"our_flood_dry{key}", dry)
        recv = read_keys(os.path.join(res, f"recv-{rep}"))
        for name, suffix in (("join", "join"), ("after", "after")):
            mem = read_keys(os.path.join(res, f"mrecv-{rep}.{suffix}"))
            for field, key in (("VmRSS:", "rss"), ("VmHWM:", "hwm")):
                if field in mem:
                    fig.add(f"peer_flood_{name}_{key}_kb", float(mem[field].split()[0]))
        fig.add("our_flood_after_rss_kb", number(recv, "after_recv_vmrss_kb"))
        fig.add("our_flood_after_hwm_kb", number(recv, "after_recv_vmhwm_kb"))

        cpu = read_keys(os.path.join(res, f"cpu-{rep}"))
        fig.add("cpu_join_rss_kb", number(cpu, "join_vmrss_kb"))
        fig.add("cpu_join_hwm_kb", number(cpu, "join_vmhwm_kb"))
        for run in send_runs(os.path.join(res, f"cpu-{rep}")):
            n, sent = run["count"], run.get("sent")
            fig.add(f"cpu_{n}_us", per(run.get("cpu_ns"), sent, 1e-3))
            fig.add(f"cpu_posted_{n}_us", per(run.get("cpu_posted_ns"), sent, 1e-3))
            fig.add(f"allocs_{n}", run.get("allocs"))
            fig.add(f"heap_{n}", run.get("heap_growth_bytes"))
            fig.add(f"rss_{n}_kb", run.get("after_vmrss_kb"))
            fig.add(f"hwm_{n}_kb", run.get("after_vmhwm_kb"))
            fig.add("cpu_counts", float(n))

        for who in ("bench", "mckey"):
            start = read_keys(os.path.join(res, f"start-{who}-{rep}"))
            fig.add(f"start_{who}_ms", per(number(start, "launch_wall_ns"), 1e6))
    params["flood_depth_list"] = flood_depths
    return params, sizes, budgets, fig


def verdict(ok):
    if ok is None:
        return "-"
    return "met" if ok else "not met"


def dropped_note():
    if not DROPPED_INF:
        return "perftest results printed as `inf`: none."
    named = ", ".join(f"{key}: {n}" for key, n in sorted(DROPPED_INF.items()))
    total = sum(DROPPED_INF.values())
    return (f"perftest results printed as `inf`, dropped (not taken as samples): {total} "
            f"({named}).")


def report(params, sizes, budgets, fig, host, extra_goals=()):
    med, lo = fig.median, fig.minimum
    out = []
    w = out.append
    reps = params.get("reps", "?")
    w("# totemiba benchmark")
    w("")
    w(f"One Soft-RoCE guest boot (QEMU TCG, {params.get('guest_nproc', '?')} vCPUs), "
      f"rxe on a dummy device; host: {host.get('host_nproc', '?')} cores, "
      f"{host.get('host_cpu', '?')}. Every figure {reps} times: median (min).")
    w("")

    goals = []
    # Send rate with the trace as totemiba-test writes it (to a file, a
    # pass at a time), beside ib_send_bw's default and its best (lists of
    # 32 sends, a completion every 32).
    for size in sizes:
        ours = med(f"our_tracepass_rate_{size}")
        r = med(f"pair_tracepass_bw_{size}")
        goals.append((f"send rate {size} B, trace to a file a pass at a time",
                      f"{fmt(ours)} msg/s", f"{fmt(med(f'peer_rate_{size}'))} msg/s (ib_send_bw)",
                      r, ">= 1.00 (paired)", None if r is None else r >= 1.0))
    for size in sizes:
        r = med(f"pair_tracepass_list_{size}")
        goals.append((f"the same, toward ib_send_bw -l 32 -Q 32, {size} B",
                      f"{fmt(med(f'our_tracepass_rate_{size}'))} msg/s",
                      f"{fmt(med(f'peer_list_rate_{size}'))} msg/s (-l 32 -Q 32)", r,
                      "toward 1.00 (how far)", None))
    ours, peer = med("our_cpu_64_us"), med("peer_cpu_64_us")
    goals.append(("CPU per message 64 B, sender and receiver (ours: one process)",
                  f"{fmt(ours, 1)} us", f"{fmt(peer, 1)} us (ib_send_bw)", ratio(ours, peer),
                  "no worse than before", None))
    r = ratio(med("our_lat_us"), med("peer_lat_us"))
    goals.append(("latency 64 B, one way, no budget", f"{fmt(med('our_lat_us'), 1)} us",
                  f"{fmt(med('peer_lat_us'), 1)} us (ib_send_lat)", r, "no worse than before",
                  None))
    for budget in budgets:
        ours = med(f"our_lat_budget_{budget}_us")
        r = ratio(ours, med("peer_latev_us"))
        goals.append((f"latency 64 B, one way, polling budget {budget} us", f"{fmt(ours, 1)} us",
                      f"{fmt(med('peer_latev_us'), 1)} us (ib_send_lat -e)", r,
                      "no worse than before", None))
    ours, peer = med("our_join_ms"), med("peer_join_ms")
    limit = None if peer is None else 100 + 1.1 * peer
    goals.append(("bring-up: exec to joined", f"{fmt(ours, 1)} ms",
                  f"{fmt(peer, 1)} ms (mckey)", ratio(ours, limit),
                  f"<= 100 ms + 1.1 x mckey = {fmt(limit, 1)} ms; no worse than before",
                  None if ours is None or limit is None else ours <= limit))
    for depth in params.get("flood_depth_list", [100]):
        key = "" if depth == 100 else f"_d{depth}"
        whole = fig.samples.get(f"flood_whole_where_peer{key}", [])
        dropped = ", ".join(fmt(v) for v in fig.samples.get(f"our_flood_dropped{key}", []))
        goals.append((f"flood: 0 dropped where mckey drops 0, receive depth {depth}",
                      f"{fmt(sum(whole))} of {len(whole)} repetitions whole"
                      f" ({dropped or '-'} dropped)",
                      f"{fmt(med(f'peer_flood_dropped{key}'))} (mckey, median)", None,
                      "every repetition where mckey drops 0",
                      None if not whole else all(whole)))
    counts = sorted({int(c) for c in fig.samples.get("cpu_counts", [])})
    if counts:
        first, last = med(f"cpu_{counts[0]}_us"), med(f"cpu_{counts[-1]}_us")
        r = ratio(last, first)
        goals.append((f"CPU per message, {counts[-1]} vs {counts[0]}",
                      f"{fmt(last, 1)} us", f"{fmt(first, 1)} us", r, "within 1.00 +- 0.10",
                      None if r is None else abs(r - 1) <= 0.1))
        total = sum(sum(fig.samples.get(f"allocs_{c}", [])) for c in counts)
        messages = sum(c * fig.count(f"allocs_{c}") for c in counts)
        goals.append(("heap allocations per message", fmt(per(total, messages), 4),
                      f"{fmt(total)} in {fmt(messages)} messages", None, "0",
                      None if not messages else total == 0))

    goals.extend(extra_goals)
    w("## Goals, as ratios to the peer of the same boot")
    w("")
    w("| figure | ours | peer | ratio | goal | |")
    w("|---|---|---|---|---|---|")
    for name, a, b, r, goal, ok in goals:
        w(f"| {name} | {a} | {b} | {fmt(r, 2)} | {goal} | {verdict(ok)} |")
    w("")

    w("## Send rate (msg/s)")
    w("")
    w("Ours with the trace line by line to /dev/null and, as totemiba-test writes it, to a file "
      "a pass at a time; ib_send_bw's default (a completion every 100 sends) and with lists of "
      "32 sends, a completion every 32 (`-l 32 -Q 32`). The ratios are paired: the median over "
      "the repetitions of ours a pass at a time over each ib_send_bw of the same repetition.")
    w("")
    w("| size | ours, /dev/null | ours, a file a pass at a time | ib_send_bw | "
      "ib_send_bw -l 32 -Q 32 | ratio to ib_send_bw | ratio to -l 32 -Q 32 | "
      "CPU us/msg: ours, a pass at a time / ib_send_bw / -l 32 -Q 32 |")
    w("|---|---|---|---|---|---|---|---|")
    for size in sizes:
        cells = [f"{fmt(med(k))} ({fmt(lo(k))})" for k in
                 (f"our_rate_{size}", f"our_tracepass_rate_{size}", f"peer_rate_{size}",
                  f"peer_list_rate_{size}")]
        cpus = " / ".join(fmt(med(k), 1) for k in (f"our_tracepass_cpu_{size}_us",
                                                  f"peer_cpu_{size}_us",
                                                  f"peer_list_cpu_{size}_us"))
        w(f"| {size} | " + " | ".join(cells) +
          f" | {fmt(med(f'pair_tracepass_bw_{size}'), 2)} | "
          f"{fmt(med(f'pair_tracepass_list_{size}'), 2)} | {cpus} |")
    w("")

    w("## What the defined behaviour costs (64 B)")
    w("")
    w("One process of ours sends and also receives every message back (the group loops it "
      "back); perftest's sender and receiver are two processes, one per vCPU.")
    w("")
    w("Each repetition takes the rows in the order of this table, one after the other; the "
      "last column is the median over the repetitions of each row's ratio to its anchor taken "
      "just before it in the same repetition (ib_send_bw for the peer's rows, ours to "
      "/dev/null for ours).")
    w("")
    w("| run | msg/s | CPU us/msg, whole | CPU us/msg, sender alone | ratio to ib_send_bw | "
      "ratio to its anchor, paired |")
    w("|---|---|---|---|---|---|")
    base = med("peer_rate_64")
    rows = [
        ("ib_send_bw (a completion every 100 sends, busy polling)", "peer_rate_64",
         "peer_cpu_64_us", "peer_send_cpu_64_us"),
        ("ours, trace to /dev/null, line-buffered (one write per line)", "our_rate_64",
         "our_cpu_64_us", None),
        ("ib_send_bw -Q 1 (every send signalled)", "peer_sig_rate_64", "peer_sig_cpu_us",
         "peer_sig_send_cpu_us"),
        ("ours, trace to a file (tmpfs), line-buffered", "our_tracefile_rate_64",
         "our_tracefile_cpu_64_us", None),
        ("ours, trace to a file (tmpfs), a pass's lines written before each wait "
         "(totemiba-test's way)", "our_tracepass_rate_64", "our_tracepass_cpu_64_us", None),
        ("ib_send_bw -e (woken by events)", "peer_ev_rate_64", "peer_ev_cpu_us",
         "peer_ev_send_cpu_us"),
        ("ours, trace to /dev/null, block-buffered", "our_tracefull_rate_64",
         "our_tracefull_cpu_64_us", None),
        ("ours, trace silenced (totemiba_trace_set(nullptr, ...))", "our_tracenull_rate_64",
         "our_tracenull_cpu_64_us", None),
    ]
    for label, key, cpu_key, send_key in rows:
        cpu = fmt(med(cpu_key), 1) if cpu_key else "-"
        send = fmt(med(send_key), 1) if send_key else "-"
        paired = "anchor" if key == "peer_rate_64" else fmt(med(f"pair_{key}"), 2)
        w(f"| {label} | {fmt(med(key))} ({fmt(lo(key))}) | {cpu} | {send} | "
          f"{fmt(ratio(med(key), base), 2)} | {paired} |")
    w("")
    w(f"Trace lines per run of 20 000 messages (and the 512 of the warm-up): "
      f"{fmt(med('trace_lines'))}.")
    w("")
    w("Sends the transport refused at its in-flight limit (sent again on the next pass of the "
      "loop), and sends it took but whose post then failed (never sent), per run of 20 000, "
      "32 sends a pass:")
    w("")
    w("| size | refused | taken, never sent | passes of the loop |")
    w("|---|---|---|---|")
    for size in sizes:
        w(f"| {size} | {fmt(med(f'our_refused_{size}'))} | {fmt(med(f'our_unposted_{size}'))} | "
          f"{fmt(med(f'our_passes_{size}'))} |")
    w("")

    w("## Latency, 64 B, one way (us): half the round trip through two transports")
    w("")
    w("| | median | min |")
    w("|---|---|---|")
    w(f"| totemiba-bench ping/pong (multicast, events, traced to /dev/null) | "
      f"{fmt(med('our_lat_us'), 1)} | {fmt(lo('our_lat_min_us'), 1)} |")
    w(f"| ib_send_lat -c UD (t_typical; busy polling) | {fmt(med('peer_lat_us'), 1)} | "
      f"{fmt(lo('peer_lat_min_us'), 1)} |")
    w(f"| ib_send_lat -c UD -e (woken by events) | {fmt(med('peer_latev_us'), 1)} | "
      f"{fmt(lo('peer_latev_min_us'), 1)} |")
    w(f"| ours, 99th percentile | {fmt(med('our_lat_p99_us'), 1)} | |")
    w("")
    w("## The polling budget (totemiba_poll_budget_set, on both processes of the ping/pong; "
      "on the sender of the send rate)")
    w("")
    w("| budget | latency, median (us) | min | 99th percentile | ping CPU per round trip (us) | "
      "send rate 64 B (msg/s) | send rate, ratio to no budget (paired) | "
      "send CPU us/msg |")
    w("|---|---|---|---|---|---|---|---|")
    w(f"| none | {fmt(med('our_lat_us'), 1)} | {fmt(lo('our_lat_min_us'), 1)} | "
      f"{fmt(med('our_lat_p99_us'), 1)} | {fmt(med('our_ping_cpu_us'), 1)} | "
      f"{fmt(med('our_rate_64'))} | 1 | {fmt(med('our_cpu_64_us'), 1)} |")
    for budget in budgets:
        w(f"| {budget} us | {fmt(med(f'our_lat_budget_{budget}_us'), 1)} | "
          f"{fmt(lo(f'our_lat_budget_{budget}_min_us'), 1)} | "
          f"{fmt(med(f'our_lat_budget_{budget}_p99_us'), 1)} | "
          f"{fmt(med(f'our_ping_budget_{budget}_cpu_us'), 1)} | "
          f"{fmt(med(f'our_sendbudget_{budget}_rate_64'))} | "
          f"{fmt(med(f'pair_our_sendbudget_{budget}_rate_64'), 2)} | "
          f"{fmt(med(f'our_sendbudget_{budget}_cpu_64_us'), 1)} |")
    w("")
    w(dropped_note())
    w("")

    w("## Bring-up (ms from just before exec)")
    w("")
    w("| step | median | min |")
    w("|---|---|---|")
    for label, key in (("start alone: totemiba-bench, exec to exit (usage)", "start_bench_ms"),
                       ("start alone: mckey, exec to exit (usage)", "start_mckey_ms"),
                       ("ours: exec to main", "our_exec_to_main_ms"),
                       ("ours: totemiba_initialize returned", "trace_initialized_ms"),
                       ("ours: trace \"mcast_bind\" (after the 100 ms timer)", "trace_bind_ms"),
                       ("ours: trace \"ADDR_RESOLVED\"", "trace_resolved_ms"),
                       ("ours: trace \"MULTICAST_JOIN\"", "trace_joined_ms"),
                       ("ours: joined (interface-change callback)", "our_join_ms"),
                       ("ours: own test message delivered", "our_delivered_ms"),
                       ("mckey: \"joined\"", "peer_join_ms")):
        w(f"| {label} | {fmt(med(key), 1)} | {fmt(lo(key), 1)} |")
    w("")

    depths = params.get("flood_depth_list", [100])
    w("## Receive flood: mckey -s, 100 B, one receiver of ours and one mckey")
    w("")
    w("At each receive depth of ours (`-d`; 100 is the transport's own, what totemiba-test posts), "
      "a flood of its own: median (min).")
    w("")
    w("| | " + " | ".join(f"depth {d}" for d in depths) + " |")
    w("|---|" + "---|" * len(depths))
    keys = ["" if d == 100 else f"_d{d}" for d in depths]
    for label, name in (("sent", "flood_sent"), ("reached rxe (rcvd_pkts)", "flood_arrived"),
                        ("lost in the receive backlog", "flood_backlog_dropped"),
                        ("delivered by ours", "our_flood_delivered"),
                        ("dropped for ours (no receive buffer)", "our_flood_dropped"),
                        ("received by mckey", "peer_flood_received"),
                        ("dropped for mckey", "peer_flood_dropped"),
                        ("our delivery rate (msg/s, first to last)", "our_flood_rate")):
        w(f"| {label} | " + " | ".join(f"{fmt(med(name + k))} ({fmt(lo(name + k))})"
                                       for k in keys) + " |")
    w("| our CPU per delivered message (us) | " +
      " | ".join(f"{fmt(med(f'our_flood_cpu{k}_us'), 1)} ({fmt(lo(f'our_flood_cpu{k}_us'), 1)})"
                 for k in keys) + " |")
    for label, name, suffix, digits in (
            ("times our receive queue ran dry", "our_flood_dry", "", 0),
            ("our longest pause between deliveries (ms)", "our_flood_max_gap", "_ms", 1),
            ("the time our queue takes to fill at that rate (ms)", "our_flood_fill", "_ms", 1)):
        w(f"| {label} | " + " | ".join(
            f"{fmt(med(name + k + suffix), digits)} ({fmt(lo(name + k + suffix), digits)})"
            for k in keys) + " |")
    w("")

    w("## Memory (kB)")
    w("")
    w("| | VmRSS | VmHWM |")
    w("|---|---|---|")
    w(f"| ours after the join | {fmt(med('our_join_rss_kb'))} | {fmt(med('our_join_hwm_kb'))} |")
    w(f"| mckey after the join | {fmt(med('peer_join_rss_kb'))} | {fmt(med('peer_join_hwm_kb'))} |")
    w(f"| ours after the flood | {fmt(med('our_flood_after_rss_kb'))} | "
      f"{fmt(med('our_flood_after_hwm_kb'))} |")
    w(f"| mckey receiver after the flood | {fmt(med('peer_flood_after_rss_kb'))} | "
      f"{fmt(med('peer_flood_after_hwm_kb'))} |")
    for c in counts:
        w(f"| ours after sending {c} more | {fmt(med(f'rss_{c}_kb'))} | {fmt(med(f'hwm_{c}_kb'))} |")
    w("")

    if counts:
        w("## CPU and heap per message (64 B, one process, after a 512-message warm-up)")
        w("")
        w("| messages | runs | CPU us/msg (to the last own message back) | max | "
          "CPU us/msg (posting) | heap allocations, all runs | heap growth (bytes) |")
        w("|---|---|---|---|---|---|---|")
        for c in counts:
            w(f"| {c} | {fig.count(f'cpu_{c}_us')} | {fmt(med(f'cpu_{c}_us'), 1)} "
              f"({fmt(lo(f'cpu_{c}_us'), 1)}) | {fmt(fig.maximum(f'cpu_{c}_us'), 1)} | "
              f"{fmt(med(f'cpu_posted_{c}_us'), 1)} | "
              f"{fmt(sum(fig.samples.get(f'allocs_{c}', [])))} | "
              f"{fmt(fig.maximum(f'heap_{c}'))} |")
        w("")
    return "\n".join(out) + "\n"


def senders_report(senders_dir, host):
    """The table of the four-guest boot with several senders (bench/senders.sh),
    and the rows of the goals it answers."""
    if not senders_dir or not os.path.isdir(senders_dir):
        return [], []
    params = read_keys(os.path.join(senders_dir, "guest1", "res", "params"))
    count = int(params.get("count", "0"))
    guests = int(params.get("guests", "4"))
    rates = [int(r) for r in params.get("rates", "").split()]
    senders_list = [int(n) for n in params.get("senders", "").split()]
    out = []
    w = out.append
    w("## Several senders on four guests (one vCPU each)")
    w("")
    w(f"Guests 1 to N each send {count} datagrams of {params.get('size', '?')} B at the rate "
      "given, all at once; every member, the senders too, counts what it delivered of the "
      "other senders' datagrams. Per member: those it missed / those rxe dropped at its "
      "receive queue for want of a posted receive (rcvd_pkts less rdma_recvs; a sender's own "
      "copies included), and in brackets how often its receive queue ran dry (the "
      "transport's count) during the run, then the receive completions its sends took to keep "
      "the queue fed (`fed`), and the frames and datagrams the guest's kernel dropped before "
      "rxe (`kernel`: the NICs' rx_dropped, UDP InErrors and the backlog's drops). A miss "
      "that no queue drop covers was lost on the "
      "segment, before the member's device. (A sender's own "
      "datagrams are not counted: the segment, QEMU's multicast network, reflects some of its "
      "frames back to it, which rxe delivers a second time.)")
    w("")
    w("| senders | msg/s each | offered to each member | " +
      " | ".join(f"guest {k}" for k in range(1, guests + 1)) + " |")
    w("|---|---|---|" + "---|" * guests)
    clean_4 = []
    goals = []
    # Below the members' capacity no queue runs dry and nothing is missed;
    # above it, every miss is the receiver's own: no more than rxe dropped
    # at its queue.
    unexplained = []
    for n in senders_list:
        for rate in rates:
            cells = []
            total_missed = 0
            complete = True
            for k in range(1, guests + 1):
                v = read_keys(os.path.join(senders_dir, f"guest{k}", "res", f"member-{n}-{rate}"))
                delivered = number(v, "member_delivered")
                dry = number(v, "member_dry")
                fed = number(v, "member_fed")
                if delivered is None:
                    cells.append("-")
                    complete = False
                    continue
                # The other senders' datagrams only: a sender's own come back
                # to it twice at times (the segment reflects its frames), so
                # they are no measure.
                missed = (n - (1 if k <= n else 0)) * count - delivered
                total_missed += max(missed, 0)
                before = counters(os.path.join(senders_dir, f"guest{k}", "res",
                                               f"member-{n}-{rate}-before.counters"))
                after = counters(os.path.join(senders_dir, f"guest{k}", "res",
                                              f"member-{n}-{rate}-after.counters"))
                queue_dropped = None
                if before and after:
                    queue_dropped = (after.get("rcvd_pkts", 0) - before.get("rcvd_pkts", 0)) - \
                        (after.get("rdma_recvs", 0) - before.get("rdma_recvs", 0))
                guest_dropped = None
                if before and after:
                    guest_dropped = sum(after.get(k, 0) - before.get(k, 0)
                                        for k in ("nic_rx_dropped", "udp_in_errors",
                                                  "softnet_dropped"))
                cells.append(f"{fmt(missed)} / {fmt(queue_dropped)} ({fmt(dry)}, fed {fmt(fed)}, "
                             f"kernel {fmt(guest_dropped)})")
                if missed > 0 and (queue_dropped is None or not dry or missed > queue_dropped):
                    unexplained.append(f"{n} x {rate} msg/s, guest {k}")
            w(f"| {n} | {rate} | {n * rate} msg/s | " + " | ".join(cells) + " |")
            if n == 4 and complete:
                clean_4.append((rate, total_missed))
    w("")
    rcvbuf = number(host, "senders_segment_udp_rcvbuf_errors")
    if rcvbuf is not None:
        w(f"The segment's UDP receive-buffer overflows over the boot (`RcvbufErrors` in "
          f"the run's network namespace, where each guest's QEMU has one socket on the "
          f"group): {fmt(rcvbuf)}.")
        w("")
    if clean_4:
        clean = [rate for rate, missed in clean_4 if missed == 0]
        w("With 4 senders, rates at which no member missed a datagram: " +
          (", ".join(f"{r} msg/s each" for r in clean) if clean else "none") + ".")
        w("")
        goals.append(("4 senders: highest rate each with 0 misses at every member",
                      f"{max(clean)} msg/s each" if clean else "none", "-", None,
                      "0 misses below the members' capacity", None))
    w("Misses that are not the receiver's own (a member whose queue did not run dry, or that "
      "missed more than rxe dropped at its queue): " +
      (", ".join(unexplained) if unexplained else "none") + ".")
    w("")
    goals.append(("several senders: every miss the receiver's own (its queue ran dry, rxe "
                  "dropped at least as many)", f"{len(unexplained)} runs with others", "-", None,
                  "0 misses below the members' capacity, the rest counted", not unexplained))
    return out, goals


def plot(sizes, fig, outdir):
    data = os.path.join(outdir, "send-rate.dat")
    with open(data, "w") as f:
        f.write("# size, then median min max of: ours (/dev/null), ib_send_bw, ours (a file "
                "a pass at a time), ib_send_bw -l 32 -Q 32\n")
        for size in sizes:
            row = [size]
            for key in (f"our_rate_{size}", f"peer_rate_{size}", f"our_tracepass_rate_{size}",
                        f"peer_list_rate_{size}"):
                row += [fig.median(key) or 0, fig.minimum(key) or 0, fig.maximum(key) or 0]
            f.write(" ".join(str(x) for x in row) + "\n")
    gnuplot = shutil.which("gnuplot")
    if gnuplot is None:
        print("collate: gnuplot is missing (Debian package gnuplot-nox)", file=sys.stderr)
        return False
    script = f"""
set terminal pngcairo size 800,500 noenhanced
set output '{os.path.join(outdir, "send-rate.png")}'
set title 'UD send rate on Soft-RoCE (one guest boot; median, bars min..max)'
set xlabel 'message size (bytes)'
set ylabel 'messages per second'
set logscale x 2
set xrange [32:2048]
set yrange [0:*]
set key bottom left
set grid
plot '{data}' using 1:2:3:4 with yerrorlines title 'totemiba transport, trace to /dev/null', \\
     '{data}' using 1:8:9:10 with yerrorlines title 'totemiba transport, trace to a file a pass at a time', \\
     '{data}' using 1:5:6:7 with yerrorlines title 'ib_send_bw -c UD -x 1', \\
     '{data}' using 1:11:12:13 with yerrorlines title 'ib_send_bw -c UD -x 1 -l 32 -Q 32'
"""
    result = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
    if result.returncode != 0:
        print("collate: gnuplot failed: " + result.stderr, file=sys.stderr)
        return False
    return True


def main():
    if len(sys.argv) not in (3, 4):
        print("usage: collate.py RESULTS-DIR OUT-DIR [SENDERS-DIR]", file=sys.stderr)
        return 2
    res, outdir = sys.argv[1], sys.argv[2]
    senders_dir = sys.argv[3] if len(sys.argv) == 4 else None
    params, sizes, budgets, fig = collect(res)
    if not fig.samples:
        print(f"collate: no results in {res}", file=sys.stderr)
        return 1
    host = read_keys(os.path.join(res, "host"))
    os.makedirs(outdir, exist_ok=True)
    senders_lines, senders_goals = senders_report(senders_dir, host)
    text = report(params, sizes, budgets, fig, host, senders_goals)
    if senders_lines:
        text += "\n" + "\n".join(senders_lines) + "\n"
    with open(os.path.join(outdir, "bench.md"), "w") as f:
        f.write(text)
    with open(os.path.join(outdir, "bench.txt"), "w") as f:
        f.write(f"perftest_inf_dropped {sum(DROPPED_INF.values())}\n")
        for key in sorted(fig.samples):
            values = " ".join(f"{v:g}" for v in fig.samples[key])
            f.write(f"{key} median {fig.median(key):g} min {fig.minimum(key):g} all {values}\n")
    sys.stdout.write(text)
    return 0 if plot(sizes, fig, outdir) else 1


if __name__ == "__main__":
    sys.exit(main())
