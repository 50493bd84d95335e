#!/usr/bin/python3
"""totemiba-fabric-matrix on collected summaries: all heard, one node heard
by nobody, one node silent without a report, clush's directories of one file
per host, failed runs' objects, the launchers' own lines, the hosts expected
(ClusterShell's host lists), no matplotlib, and input it must refuse; with
both directions per pair, a faulty sender, an MTU apart, each cell judged
from both ends, rows in the hosts' order and one per host expected; what is
not loss (a killed host, a frozen one, a receiver's own dry queue) in the
cells and the findings; several killed hosts named by the names the checks
were given; hosts in groups (a bad rack is its group, a bad host in a good
rack only that host); 1024 hosts; every hostile input, option and output
refused in one line with status 2; the heat map's fixed colours, and its
picture of the groups.

The script runs as it is installed (its version written in), by its own #!
interpreter. Its heat map needs matplotlib there: without it that case is
skipped, and says so.

Usage: fabric_matrix_test.py SCRIPT FIXTURES VERSION [TEST-NAME...]"""

import json
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
FIXTURES = None
VERSION = None


def run(args, stdin=None, env=None):
    result = subprocess.run([SCRIPT] + args, input=stdin, capture_output=True,
                            text=True, timeout=60, env=env)
    return result.returncode, result.stdout, result.stderr


def matrix_rows(out):
    """The cells of each row of the matrix, by row label."""
    lines = out.splitlines()
    rows = {}
    start = next(n for n, line in enumerate(lines) if line.startswith("receiver \\ sender"))
    for line in lines[start + 1:]:
        if not line.strip():
            break
        # Labels hold spaces ("node4 (no report)"): the cells are the last N words.
        words = line.split()
        rows[line] = words
    count = len(rows)
    return {" ".join(words[:-count]): words[-count:] for words in rows.values()}


def header(out):
    """The matrix's column headers."""
    line = next(line for line in out.splitlines() if line.startswith("receiver \\ sender"))
    return line.split()[3:]


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


def all_ok_files():
    return sorted(os.path.join(fixture("all-ok"), f) for f in os.listdir(fixture("all-ok")))


def fixture_line(path, host):
    """The summary that HOST's line of a collected fixture holds, without its prefix."""
    with open(fixture(path), encoding="utf-8") as handle:
        for line in handle:
            if line.startswith(host + ": {"):
                return line[len(host) + 2:]
    raise LookupError(host)


# The objects of failed runs, as totemiba-check --json prints them: a size
# above the active MTU (status 2, "usage", the bound address known) and a
# transport that could not come up (status 3, "error", before any bind).
MTU_LINE = ("totemiba-check: -S 1025 is above the port's active MTU of 1024 bytes: a larger "
            "datagram would not travel")
FAILED_MTU = ('{"program":"totemiba-check","version":"0.2.0","node":"10.77.1.4",'
              '"address":"10.77.1.0","status":2,"verdict":"usage","error":"' + MTU_LINE + '"}')
DOWN_LINE = ("totemiba-check: the transport could not come up on 10.77.1.0 (state failed); its "
             "last step: couldn't create rdma channel")
FAILED_DOWN = ('{"program":"totemiba-check","version":"0.2.0","node":null,'
               '"address":"10.77.1.0","status":3,"verdict":"error","error":"' + DOWN_LINE + '"}')


class FabricMatrix(unittest.TestCase):
    def test_every_node_heard_both_ways_is_a_clean_matrix(self):
        files = sorted(os.path.join(fixture("all-ok"), f) for f in os.listdir(fixture("all-ok")))
        code, out, err = run(files)
        self.assertEqual(code, 0, err)
        rows = matrix_rows(out)
        # Each file is named after its host.
        self.assertEqual(list(rows), [f"node{i} (10.77.1.{i})" for i in range(1, 5)])
        for i, cells in enumerate(rows.values()):
            expected = ["0.0%"] * 4
            expected[i] = "self"
            self.assertEqual(cells, expected)
        self.assertNotIn("heard by", out)

    def test_a_node_heard_by_nobody_has_an_empty_column_and_a_one_way_row(self):
        with open(fixture("one-deaf.txt"), encoding="utf-8") as handle:
            code, out, err = run([], stdin=handle.read())
        self.assertEqual(code, 1, err)
        rows = matrix_rows(out)
        self.assertEqual(list(rows)[3], "node4 (10.77.1.4)")
        for label in ["node1 (10.77.1.1)", "node2 (10.77.1.2)", "node3 (10.77.1.3)"]:
            self.assertEqual(rows[label][3], "-", label)
            self.assertNotIn("-", rows[label][:3], label)
        self.assertEqual(rows["node4 (10.77.1.4)"], ["0.0%*", "0.0%*", "0.0%*", "-"])
        self.assertIn("node4 (10.77.1.4): verdict missing; heard by 0 of 3 reporting nodes\n", out)
        self.assertIn("node1 (10.77.1.1): verdict missing; hears 2 of 3 hosts; heard one way "
                      "only: it does not hear node4\n", out)

    def test_a_silent_node_without_a_report_has_its_row_and_column_missing(self):
        code, out, err = run([fixture("one-silent.txt")])
        self.assertEqual(code, 1, err)
        rows = matrix_rows(out)
        self.assertEqual(list(rows), ["node1 (10.77.1.1)", "node2 (10.77.1.2)",
                                      "node3 (10.77.1.3)", "node4 (no report)"])
        self.assertEqual(rows["node4 (no report)"], ["?"] * 4)
        self.assertEqual([rows[label][3] for label in list(rows)[:3]], ["-"] * 3)
        # The loss on one link shows in its cell only.
        self.assertEqual(rows["node2 (10.77.1.2)"], ["10.0%", "self", "0.0%", "-"])
        self.assertEqual(rows["node1 (10.77.1.1)"], ["self", "0.0%", "0.0%", "-"])
        self.assertIn("node4 (no report): totemiba-check: the transport could not come up", out)

    # clush --outdir and --errdir: one file per host, empty for a host that
    # printed nothing. The host that could not run is a row of its own.
    def test_clush_directories_name_every_host_an_empty_file_included(self):
        code, out, err = run([fixture("clush-dirs", "out"), fixture("clush-dirs", "err")])
        self.assertEqual(code, 1, err)
        rows = matrix_rows(out)
        self.assertEqual(list(rows), ["g1 (10.77.1.1)", "g2 (10.77.1.2)", "g3 (10.77.1.3)",
                                      "g4 (no report)"])
        self.assertEqual(rows["g4 (no report)"], ["?"] * 4)
        self.assertIn("g4 (no report): ssh: connect to host g4 port 22: Connection refused\n",
                      out)
        # Without the error files the host is still there, with nothing to say.
        code, out, err = run([fixture("clush-dirs", "out")])
        self.assertEqual(code, 1, err)
        self.assertIn("g4 (no report): no output\n", out)
        self.assertEqual(len(matrix_rows(out)), 4)

    def test_a_failed_run_is_a_row_with_its_error_and_status(self):
        lines = "".join(f"node{i}: " + fixture_line("one-silent.txt", f"node{i}")
                        for i in (1, 2, 3))
        cases = [
            # clush's or pdsh's prefixed line: the host is named.
            ("node4: " + FAILED_MTU + "\n", "node4 (no report)", MTU_LINE, 2),
            ("node4: " + FAILED_DOWN + "\n", "node4 (no report)", DOWN_LINE, 3),
            # srun's bare line: the bound address when the run knew it,
            (FAILED_MTU + "\n", "10.77.1.4 (no report)", MTU_LINE, 2),
            # else the -i text;
            (FAILED_DOWN + "\n", "10.77.1.0 (no report)", DOWN_LINE, 3),
            # once, when standard error's line comes with it (2>&1).
            (DOWN_LINE + "\n" + FAILED_DOWN + "\n", "10.77.1.0 (no report)", DOWN_LINE, 3),
            # Without the fields a summary has and a failed run has not.
            (FAILED_DOWN.replace('"program":"totemiba-check",', '').replace('"node":null,', '') +
             "\n", "10.77.1.0 (no report)", DOWN_LINE, 3),
        ]
        for failed, label, line, status in cases:
            with self.subTest(failed=failed):
                code, out, err = run([], stdin=lines + failed)
                self.assertEqual(code, 1, err)
                rows = matrix_rows(out)
                self.assertEqual(len(rows), 4, out)
                self.assertEqual(list(rows)[3], label)
                self.assertEqual(rows[label], ["?"] * 4)
                self.assertIn(f"{label}: {line} (exit status {status})\n", out)

    # What clush and pdsh say about a host on their standard error, merged
    # into the collected lines (2>&1 outside the launcher).
    def test_the_launchers_lines_name_a_host_that_did_not_run(self):
        lines = "".join(f"g{i}: " + fixture_line("one-silent.txt", f"node{i}")
                        for i in (1, 2, 3))
        cases = [
            ("g4: ssh: connect to host g4 port 22: Connection refused\n"
             "clush: g4: exited with exit code 255\n",
             "g4 (no report): ssh: connect to host g4 port 22: Connection refused; "
             "exited with exit code 255\n"),
            ("g4: ssh: connect to host g4 port 22: Connection refused\n"
             "pdsh@head: g4: ssh exited with exit code 255\n",
             "g4 (no report): ssh: connect to host g4 port 22: Connection refused; "
             "ssh exited with exit code 255\n"),
            # pdsh's own rcmd (rsh) failing.
            ("pdsh@head: g4: connect: Connection refused\n",
             "g4 (no report): connect: Connection refused\n"),
            ("g4: bash: line 1: totemiba-check: command not found\n"
             "clush: g4: exited with exit code 127\n",
             "g4 (no report): bash: line 1: totemiba-check: command not found; "
             "exited with exit code 127\n"),
        ]
        for said, expected in cases:
            with self.subTest(said=said):
                code, out, err = run([], stdin=lines + said)
                self.assertEqual(code, 1, err)
                self.assertEqual(list(matrix_rows(out))[3], "g4 (no report)")
                self.assertIn(expected, out)
        # A host that gave a verdict is no "no report" for its exit status,
        # nor, with srun's bare lines, for the status srun names it with.
        # (The checks' -n 4 asks for a fourth row, of a host nowhere named.)
        code, out, _ = run([], stdin=lines + "clush: g1: exited with exit code 1\n")
        self.assertEqual(list(matrix_rows(out)), ["g1 (10.77.1.1)", "g2 (10.77.1.2)",
                                                  "g3 (10.77.1.3)", "unknown1 (no report)"])
        self.assertNotIn("g1 (no report)", out)
        bare = "".join(fixture_line("one-silent.txt", f"node{i}") for i in (1, 2, 3))
        code, out, _ = run(["-n", "3"], stdin=bare + "srun: error: n1: task 0: Exited with exit "
                                                     "code 1\n")
        self.assertEqual(code, 1)
        self.assertEqual(list(matrix_rows(out)), ["10.77.1.1", "10.77.1.2", "10.77.1.3"])

    def test_hosts_expected_but_absent_are_rows_and_fail_the_run(self):
        files = all_ok_files()
        code, out, err = run(["-w", "node[1-4]"] + files)
        self.assertEqual(code, 0, err + out)
        # The same files as a directory: named after their hosts alike.
        code, out, err = run(["-w", "node[1-4]", fixture("all-ok")])
        self.assertEqual(code, 0, err + out)
        self.assertEqual(list(matrix_rows(out)), [f"node{i} (10.77.1.{i})" for i in range(1, 5)])
        # In the order of -w, whoever reported.
        for hosts, row in ((["-w", "node[1-5]"], 4), (["-w", "node[1-3,5],node4"], 4),
                           (["-w", "node5", "-w", "node[1-4]"], 0)):
            with self.subTest(hosts=hosts):
                code, out, err = run(hosts + files)
                self.assertEqual(code, 1, err)
                rows = matrix_rows(out)
                self.assertEqual(len(rows), 5)
                self.assertEqual(list(rows)[row], "node5 (no report)")
                self.assertEqual(header(out)[row], "node5")
                self.assertIn("node5 (no report): no output\n", out)
        with tempfile.TemporaryDirectory() as directory:
            hostfile = os.path.join(directory, "hosts")
            with open(hostfile, "w", encoding="utf-8") as handle:
                handle.write("node[1-2]\nnode[03-04]  # zero-padded: node03, node04\n")
            code, out, _ = run(["-w", "^" + hostfile] + files)
            self.assertEqual(code, 1)
            self.assertIn("node03 (no report): no output\n", out)
        # A count, for lines without host names; the checks' own -n by default.
        code, out, _ = run(["-n", "4"] + files)
        self.assertEqual(code, 0, out)
        code, out, _ = run(["-n", "5"] + files)
        self.assertEqual(code, 1)
        self.assertIn("expected 5 hosts, 4 in the input\n", out)
        code, out, _ = run(files[:3])
        self.assertEqual(code, 1)
        self.assertIn("expected 4 hosts, 3 in the input\n", out)

    def test_without_matplotlib_the_text_matrix_and_its_status_stand(self):
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "matplotlib"))
            with open(os.path.join(directory, "matplotlib", "__init__.py"), "w",
                      encoding="utf-8") as handle:
                handle.write("raise ImportError('no matplotlib here')\n")
            env = dict(os.environ, PYTHONPATH=directory)
            png = os.path.join(directory, "matrix.png")
            code, out, err = run(["--png", png] + all_ok_files(), env=env)
            self.assertEqual(code, 0, err)
            self.assertEqual(len(matrix_rows(out)), 4)
            self.assertIn("no PNG without matplotlib", err)
            self.assertFalse(os.path.exists(png))

    def test_input_it_cannot_use_is_refused_with_status_two(self):
        cases = [
            ("", "no summaries"),
            ("just some words\n", "neither JSON"),
            ("node1: {not json\n", "<stdin>:1"),
            ('{"node": "10.0.0.1"}\n', "not a totemiba-check summary"),
            ('node1: {"program": "totemiba-check", "verdict": "ok"}\n', "lacks a field"),
            ('node1: {"program": "other", "verdict": "error", "status": 2}\n',
             "not a totemiba-check summary"),
        ]
        for text, why in cases:
            with self.subTest(text=text):
                code, out, err = run([], stdin=text)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                self.assertIn(why, err)
        code, _, err = run([fixture("no-such-file.json")])
        self.assertEqual(code, 2)
        self.assertIn("no-such-file.json", err)
        for hosts in ("node[a-b]", "node[3-1]"):
            code, _, err = run(["-w", hosts] + all_ok_files())
            self.assertEqual(code, 2, hosts)
            self.assertIn(hosts, err)


def summaries(path):
    """HOST -> the summary of that host's line in a collected fixture."""
    with open(fixture(path), encoding="utf-8") as handle:
        return {line.split(": ", 1)[0]: json.loads(line.split(": ", 1)[1])
                for line in handle if line.strip()}


def collected(by_host, bare=False):
    return "".join(("" if bare else host + ": ") + json.dumps(data) + "\n"
                   for host, data in by_host.items())


def peer_of(data, address):
    return next(p for p in data["peers"] if p["address"] == address)


def host_line(out, label):
    lines = [line for line in out.splitlines() if line.startswith(label + ": ")]
    if len(lines) != 1:
        raise AssertionError(f"{len(lines)} lines for {label} in:\n{out}")
    return lines[0][len(label) + 2:]


class BothEnds(unittest.TestCase):
    """Summaries of probe format 2: each node's incoming loss from a peer and
    its outgoing loss there, as the peer's receiver reports told it."""

    def test_a_faulty_sender_and_a_lower_mtu_are_named_in_their_row_column_and_line(self):
        code, out, err = run([fixture("faulty-sender-mtu.txt")])
        self.assertEqual(code, 1, err)
        rows = matrix_rows(out)
        # node3's probes lost at every peer: the worse of the peers' 10.0%
        # and node3's own reports of 10 of 99 (10.1%); node2 at 1024 bytes
        # where the others have 4096: its row and column marked.
        self.assertEqual(rows, {
            "node1 (10.77.1.1)": ["self", "0.0%m", "10.1%", "0.0%"],
            "node2 (10.77.1.2)": ["0.0%m", "self", "10.1%m", "0.0%m"],
            "node3 (10.77.1.3)": ["0.0%", "0.0%m", "self", "0.0%"],
            "node4 (10.77.1.4)": ["0.0%", "0.0%m", "10.1%", "self"],
        })
        self.assertEqual(header(out), ["node1", "node2", "node3", "node4"])
        self.assertEqual(host_line(out, "node3 (10.77.1.3)"),
                         "verdict mtu; its datagrams lost at 3 of 3 peers")
        self.assertEqual(host_line(out, "node2 (10.77.1.2)"),
                         "verdict mtu; loses datagrams of 1 of 3 peers heard; "
                         "mtu 1024 where others have 4096")
        self.assertEqual(host_line(out, "node1 (10.77.1.1)"),
                         "verdict mtu; loses datagrams of 1 of 3 peers heard")
        self.assertIn("\nkey: ", out)

    def test_a_cell_is_judged_from_both_ends(self):
        healthy = summaries("healthy-v2.txt")
        code, out, err = run([], stdin=collected(healthy))
        self.assertEqual(code, 0, err + out)

        def outgoing_lost(by_host):
            # node2's own reports: 8 of its probes lost at node1, though
            # node1 counts none lost.
            peer_of(by_host["node2"], "10.77.1.1")["out"].update(received=92, lost=8,
                                                                 loss_pct=8.0)

        def sender_deaf(by_host):
            # node2 never heard node1; node1's record still says it does.
            by_host["node2"]["peers"] = [p for p in by_host["node2"]["peers"]
                                         if p["address"] != "10.77.1.1"]

        def receiver_says_deaf(by_host):
            peer_of(by_host["node1"], "10.77.1.2")["hears_us"] = False

        def other_mtu(by_host):
            by_host["node2"]["active_mtu"] = 2048
            for host in ("node1", "node3", "node4"):
                peer_of(by_host[host], "10.77.1.2")["active_mtu"] = 2048

        def stopped(by_host):
            for host in ("node1", "node3"):
                peer_of(by_host[host], "10.77.1.2").update(stopped_at_s=4.2 if host == "node1"
                                                           else 4.3)

        def silent(by_host):
            peer_of(by_host["node1"], "10.77.1.2").update(silences=1, longest_gap_s=3.004)

        def restarted(by_host):
            peer_of(by_host["node4"], "10.77.1.2")["earlier_runs"] = 1

        cases = [
            # change, node1's row, node2's host line
            (outgoing_lost, ["self", "8.0%", "0.0%", "0.0%"],
             "verdict ok; its datagrams lost at 1 of 3 peers; at node1: 0.0% lost as node1 "
             "counts, 8.0% as its reports told node2; the worse shown"),
            (sender_deaf, ["self", "0.0%*", "0.0%", "0.0%"],
             "verdict ok; hears 2 of 3 hosts; heard one way only: it does not hear node1"),
            (receiver_says_deaf, ["self", "0.0%*", "0.0%", "0.0%"],
             "verdict ok; heard one way only: it does not hear node1"),
            (other_mtu, ["self", "0.0%m", "0.0%", "0.0%"],
             "verdict ok; mtu 2048 where others have 4096"),
            # What the peers' records of its run say.
            (stopped, ["self", "0.0%s", "0.0%", "0.0%"],
             "verdict ok; stopped at 4.2 s as 2 of 3 peers saw"),
            (silent, ["self", "0.0%g", "0.0%", "0.0%"],
             "verdict ok; silent for up to 3.0 s at 1 of 3 peers"),
            # (A restart alone fails nothing.)
            (restarted, ["self", "0.0%", "0.0%", "0.0%"],
             "verdict ok; restarted, as 1 of 3 peers saw"),
        ]
        for change, row, line in cases:
            with self.subTest(change=change.__name__):
                by_host = summaries("healthy-v2.txt")
                change(by_host)
                code, out, err = run([], stdin=collected(by_host))
                self.assertEqual(code, 0 if change is restarted else 1, err + out)
                self.assertEqual(matrix_rows(out)["node1 (10.77.1.1)"], row)
                self.assertEqual(host_line(out, "node2 (10.77.1.2)"), line)

    def test_rows_keep_the_order_of_the_hosts_whoever_reported(self):
        files = [f for f in all_ok_files() if not f.endswith("node2.json")]
        code, out, err = run(["-w", "node[1-4]"] + files)
        self.assertEqual(code, 1, err)
        self.assertEqual(list(matrix_rows(out)), ["node1 (10.77.1.1)", "node2 (no report)",
                                                  "node3 (10.77.1.3)", "node4 (10.77.1.4)"])
        self.assertEqual(header(out), ["node1", "node2", "node3", "node4"])
        # Without -w, the host names of clush's lines, the missing one in
        # its place.
        by_host = summaries("healthy-v2.txt")
        text = collected({h: d for h, d in by_host.items() if h != "node2"})
        code, out, _ = run([], stdin=text + "clush: node2: exited with exit code 255\n")
        self.assertEqual(code, 1)
        self.assertEqual(list(matrix_rows(out)), ["node1 (10.77.1.1)", "node2 (no report)",
                                                  "node3 (10.77.1.3)", "node4 (10.77.1.4)"])

    def test_every_host_expected_by_count_is_a_row(self):
        by_host = summaries("healthy-v2.txt")
        # srun's bare lines: three summaries, the fourth node heard by them,
        # a fifth nowhere.
        text = collected({h: d for h, d in by_host.items() if h != "node3"}, bare=True)
        code, out, err = run(["-n", "5"], stdin=text)
        self.assertEqual(code, 1, err)
        rows = matrix_rows(out)
        self.assertEqual(list(rows), ["10.77.1.1", "10.77.1.2", "10.77.1.3 (no report)",
                                      "10.77.1.4", "unknown1 (no report)"])
        self.assertEqual(header(out),
                         ["10.77.1.1", "10.77.1.2", "10.77.1.3", "10.77.1.4", "unknown1"])
        self.assertEqual(rows["10.77.1.3 (no report)"], ["?"] * 5)
        self.assertEqual(rows["10.77.1.1"], ["self", "0.0%", "0.0%", "0.0%", "-"])
        self.assertEqual(host_line(out, "10.77.1.3 (no report)"),
                         "no summary in the input; heard by 3 of 3 reporting nodes")
        self.assertIn("expected 5 hosts, 3 in the input\n", out)

def findings(out):
    """The summary line and the findings, before the first blank line."""
    lines = out.splitlines()
    return lines[:lines.index("")]


def killed(by_host, host="node4", address="10.77.1.4", at=4.2):
    """HOST's check killed AT s into its run: no summary of its own; its
    peers saw it stop, none of its probes lost."""
    del by_host[host]
    for data in by_host.values():
        data["verdict"] = "stopped"
        peer_of(data, address).update(received=42, sent=42, stopped_at_s=at)


def frozen(by_host):
    """node4's check stopped for 3 s 4 s into its run: its peers saw a
    silence; it names its own stall, and blames none of them."""
    for host, data in by_host.items():
        data["verdict"] = "gap"
        if host == "node4":
            data.update(stalls=1, longest_stall_s=3.012, longest_stall_from_s=4.001)
        else:
            peer_of(data, "10.77.1.4").update(silences=1, longest_gap_s=3.104,
                                              longest_gap_from_s=3.998)


def frozen_short(by_host):
    """As frozen, and, as a real check says of it, node4 fell short of its
    schedule by the probes the freeze cost: at its peers and by its own
    count. The silence and the stall are the more exact findings."""
    frozen(by_host)
    by_host["node4"].update(short_self=True, probes_sent=70, probes_planned=100)
    for host, data in by_host.items():
        if host != "node4":
            peer_of(data, "10.77.1.4").update(short=True, planned=100)


def dry(by_host):
    """node2's own receive queue ran dry: it lost 2 % of every peer's probes."""
    by_host["node2"].update(recv_queue_dry=3, verdict="loss")
    for peer in by_host["node2"]["peers"]:
        peer.update(received=98, lost=2, loss_pct=2.0)
    for host in ("node1", "node3", "node4"):
        peer_of(by_host[host], "10.77.1.2")["out"].update(received=97, lost=2, loss_pct=2.0)
        by_host[host]["verdict"] = "loss"


def short(by_host):
    """node3 sent 80 of the 100 probes its schedule planned (starved): it
    says so itself, and its peers saw it from its probes' send times; none
    of its probes sent was lost."""
    for host, data in by_host.items():
        data["verdict"] = "short"
        if host == "node3":
            data.update(short_self=True, probes_sent=80, probes_planned=100)
        else:
            peer_of(data, "10.77.1.3").update(short=True, planned=100)


def dry_told(by_host):
    """node2's own receive queue ran dry and its summary is not in the input:
    its closing table told each peer so, and that the 2 % of theirs it lost
    is its own (their checks hold it against none of them)."""
    del by_host["node2"]
    for data in by_host.values():
        peer_of(data, "10.77.1.2").update(closed=True, unknown=False, its_recv_queue_dry=3,
                                          its_stalls=0, its_longest_stall_s=0.0, its_lost=6,
                                          out_own=True)
        peer_of(data, "10.77.1.2")["out"].update(received=98, lost=2, loss_pct=2.0)
        data.update(out_lost_own=2, out_own_peers=1)


def unknown_resolved(by_host):
    """node3's closing table did not come to node1, whose verdict is so
    "unknown"; node3's own final summary says what it heard."""
    by_host["node1"].update(verdict="unknown", unknown=1, unknown_hosts=["10.77.1.3"])
    peer_of(by_host["node1"], "10.77.1.3").update(closed=False, unknown=True)


def unknown_open(by_host):
    """node3 gave no summary and its closing table came to nobody: what it
    heard of each at the end is not known."""
    del by_host["node3"]
    for data in by_host.values():
        data.update(verdict="unknown", unknown=1, unknown_hosts=["10.77.1.3"])
        peer_of(data, "10.77.1.3").update(closed=False, unknown=True)


def late_join(by_host):
    """node4 joined the group 5.2 s after its start, the others at 0.1-0.2 s;
    -w held their runs for it: every verdict ok."""
    for host, data in by_host.items():
        data["joined_after_s"] = {"node1": 0.1, "node2": 0.15, "node3": 0.2, "node4": 5.2}[host]


def too_short(by_host):
    """Runs of 1 s, below the 2 s a silence, a stop or a loss rate needs."""
    for data in by_host.values():
        data.update(duration_s=1.0, too_short=True, shortest_run_s=2.0)


class NotLoss(unittest.TestCase):
    """What is not loss, in the cells and said in so many words."""

    def test_a_killed_host_is_a_stop_in_its_column_with_or_without_the_host_list(self):
        by_host = summaries("healthy-v2.txt")
        killed(by_host)
        text = collected(by_host)
        cases = [
            # -w names it: the one address heard that no report claims is its.
            (["-w", "node[1-4]"], "node4 (no report)",
             "node4 (no report): no output; at 10.77.1.4, the address its peers heard that no "
             "report claims; heard by 3 of 3 reporting nodes; stopped at 4.2 s as 3 of 3 "
             "peers saw"),
            # A launcher's line names it too.
            ([], "node4 (no report)", None),
            # Unnamed, it is its address.
            ([], "10.77.1.4 (no report)",
             "10.77.1.4 (no report): no summary in the input; heard by 3 of 3 reporting "
             "nodes; stopped at 4.2 s as 3 of 3 peers saw"),
        ]
        for number, (args, label, line) in enumerate(cases):
            with self.subTest(args=args, label=label):
                stdin = text + ("clush: node4: exited with exit code 137\n" if number == 1
                                else "")
                code, out, err = run(args, stdin=stdin)
                self.assertEqual(code, 1, err)
                rows = matrix_rows(out)
                self.assertEqual(len(rows), 4, out)
                self.assertEqual(rows[label], ["?"] * 4)
                column = list(rows).index(label)
                for other, cells in rows.items():
                    if other != label:
                        self.assertEqual(cells[column], "0.0%s", out)
                name = label.split()[0]
                self.assertIn(f"at fault: {name}, its run: stopped at 4.2 s, as 3 of 3 peers saw",
                              findings(out))
                self.assertFalse(any("not heard" in said for said in findings(out)), out)
                self.assertNotIn("hears 2 of 3", out)
                if line is not None:
                    self.assertEqual(host_line(out, label), line[len(label) + 2:])
        # Two hosts killed: which address is which name the checks do not
        # say. Each address heard is a row, its stop in its column, and the
        # names stay rows of their own.
        by_host = summaries("healthy-v2.txt")
        killed(by_host)
        killed(by_host, "node3", "10.77.1.3", 5.5)
        code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host))
        self.assertEqual(code, 1, err)
        rows = matrix_rows(out)
        self.assertEqual(list(rows), ["node1 (10.77.1.1)", "node2 (10.77.1.2)",
                                      "node3 (no report)", "node4 (no report)",
                                      "10.77.1.3 (no report)", "10.77.1.4 (no report)"])
        self.assertEqual(rows["node1 (10.77.1.1)"], ["self", "0.0%", "-", "-", "0.0%s", "0.0%s"])
        self.assertIn("note: node3, node4 gave no report, and 10.77.1.3, 10.77.1.4 were heard "
                      "without one: the checks' output does not say which is which",
                      findings(out))
        # The checks given the hosts by name (-H) say it: each killed host is
        # named, and a bare summary is the host its peers name. A name the
        # checks disagree on joins nothing.
        for data in by_host.values():
            for peer in data["peers"]:
                peer["host"] = "node" + peer["address"].rsplit(".", 1)[1]
        for bare, label in ((False, "node1 (10.77.1.1)"), (True, "node1 (10.77.1.1)")):
            with self.subTest(bare=bare):
                code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host, bare=bare))
                self.assertEqual(code, 1, err)
                rows = matrix_rows(out)
                self.assertEqual(list(rows), ["node1 (10.77.1.1)", "node2 (10.77.1.2)",
                                              "node3 (no report)", "node4 (no report)"])
                self.assertEqual(rows[label], ["self", "0.0%", "0.0%s", "0.0%s"])
                self.assertEqual(host_line(out, "node3 (no report)"),
                                 "no output; at 10.77.1.3, the address its peers' checks were "
                                 "given its name for; heard by 2 of 2 reporting nodes; stopped "
                                 "at 5.5 s as 2 of 2 peers saw")
                self.assertFalse(any("which is which" in said for said in findings(out)))
        peer_of(by_host["node2"], "10.77.1.4")["host"] = "node3"
        code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host))
        rows = matrix_rows(out)
        self.assertEqual(list(rows), ["node1 (10.77.1.1)", "node2 (10.77.1.2)",
                                      "node3 (no report)", "node4 (no report)",
                                      "10.77.1.3 (no report)", "10.77.1.4 (no report)"])

    def test_a_frozen_host_a_receivers_own_dry_queue_and_a_short_sender_are_marked_and_found(self):
        cases = [
            (frozen, {"node1 (10.77.1.1)": ["self", "0.0%", "0.0%", "0.0%g"],
                      "node4 (10.77.1.4)": ["0.0%", "0.0%", "0.0%", "self:t"]},
             ["at fault: node4, its own: it did not run for 3.0 s from 4.0 s (a stall of its "
              "own; its peers' silences then are not theirs)",
              "at fault: node4, its run: silent for up to 3.1 s from 4.0 s, as 3 of 3 peers "
              "saw (its own stall)"]),
            (frozen_short, {"node1 (10.77.1.1)": ["self", "0.0%", "0.0%", "0.0%g"],
                            "node4 (10.77.1.4)": ["0.0%", "0.0%", "0.0%", "self:t"]},
             ["at fault: node4, its own: it did not run for 3.0 s from 4.0 s (a stall of its "
              "own; its peers' silences then are not theirs)",
              "at fault: node4, its run: silent for up to 3.1 s from 4.0 s, as 3 of 3 peers "
              "saw (its own stall)"]),
            # The loss at a receiver whose queue ran dry is its own: no
            # sender is at fault for it.
            (dry, {"node2 (10.77.1.2)": ["2.0%d", "self:d", "2.0%d", "2.0%d"],
                   "node1 (10.77.1.1)": ["self", "0.0%", "0.0%", "0.0%"]},
             ["at fault: node2, its own: its receive queue ran dry 3 times: its incoming loss "
              "is its own (from 3 of 3 peers, up to 2.0 %)"]),
            # A node that did not keep its rate lost nothing: it sent less.
            (short, {"node1 (10.77.1.1)": ["self", "0.0%", "0.0%f", "0.0%"],
                     "node3 (10.77.1.3)": ["0.0%", "0.0%", "self:f", "0.0%"]},
             ["at fault: node3, its run: it sent materially fewer probes than its schedule "
              "planned (80 of 100 sent, as it says itself), as 3 of 3 peers saw: it did not "
              "keep its rate"]),
        ]
        for change, cells, said in cases:
            with self.subTest(change=change.__name__):
                by_host = summaries("healthy-v2.txt")
                change(by_host)
                code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host))
                self.assertEqual(code, 1, err)
                rows = matrix_rows(out)
                for label, row in cells.items():
                    self.assertEqual(rows[label], row, out)
                lines = findings(out)
                self.assertTrue(lines[0].startswith("summary: 4 hosts, all with a report; "), out)
                self.assertTrue(lines[0].endswith(": fail"), out)
                self.assertEqual(lines[1:], said, out)

    def test_a_receivers_own_troubles_unknown_tables_late_joins_and_short_runs(self):
        # (change, status, cells by row, findings after the summary line,
        # the host line of one row).
        cases = [
            # From its peers' view alone: the loss is the receiver's own,
            # and no sender is at fault for it.
            (dry_told, 1, {"node1 (10.77.1.1)": ["self", "0.0%", "0.0%", "0.0%"],
                           "node2 (no report)": ["?"] * 4},
             ["at fault: node2, no report: no output",
              "at fault: node2, its own: its receive queue ran dry 3 times: its incoming loss "
              "is its own (as its closing table told 3 of 3 peers)"],
             ("node2 (no report)", "no output; at 10.77.1.2, the address its peers heard that "
              "no report claims; its own loss (dry queue or stall) as its closing table told 3 "
              "peers; heard by 3 of 3 reporting nodes")),
            # A table that did not come, where its sender's own summary is
            # in the input: known here, and the run is ok.
            (unknown_resolved, 0, {"node3 (10.77.1.3)": ["0.0%", "0.0%", "self", "0.0%"]},
             ["note: node1: its verdict unknown: the closing table of node3 did not come to it: "
              "their own summaries say what they heard of it"], None),
            # Without it: neither ok nor loss.
            (unknown_open, 1, {"node3 (no report)": ["u", "u", "?", "u"],
                               "node1 (10.77.1.1)": ["self", "0.0%", "0.0%", "0.0%"]},
             ["at fault: node3, no report: no output",
              "note: node1: its verdict unknown: the closing table of node3 did not come to it: "
              "what 1 without a summary heard of it at the end is not known",
              "note: node2: its verdict unknown: the closing table of node3 did not come to it: "
              "what 1 without a summary heard of it at the end is not known",
              "note: node4: its verdict unknown: the closing table of node3 did not come to it: "
              "what 1 without a summary heard of it at the end is not known"],
             ("node3 (no report)", "no output; at 10.77.1.3, the address its peers heard that "
              "no report claims; its closing table did not come to 3 of 3 peers: what it heard "
              "of them is not known; heard by 3 of 3 reporting nodes")),
            (late_join, 0, {},
             ["note: node4: joined the group 5.2 s after its start, where the others' median "
              "is 0.1 s"],
             ("node4 (10.77.1.4)", "verdict ok; joined after 5.2 s (the others' median 0.1 s)")),
            (too_short, 0, {},
             ["note: runs too short at 4 of 4 hosts (node1, node2, node3, node4): a run of "
              "1.0 s cannot show a silence, a stop or a loss rate: give -t 2 or more"], None),
        ]
        for change, status, cells, said, line in cases:
            with self.subTest(change=change.__name__):
                by_host = summaries("healthy-v2.txt")
                change(by_host)
                code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host))
                self.assertEqual(code, status, err + out)
                rows = matrix_rows(out)
                for label, row in cells.items():
                    self.assertEqual(rows[label], row, out)
                self.assertEqual(findings(out)[1:], said, out)
                if line is not None:
                    self.assertEqual(host_line(out, line[0]), line[1])
                document = json.loads(run(["--json", "-w", "node[1-4]"],
                                          stdin=collected(by_host))[1])
                self.assertEqual(document["status"], status)
                hosts = {h["host"]: h for h in document["hosts"]}
                self.assertEqual(hosts["node2"]["own_loss"], change is dry_told)
                self.assertEqual(hosts["node4"]["joined_late"], change is late_join)
                self.assertEqual(hosts["node3"]["unknown_at"],
                                 ["node1", "node2", "node4"] if change is unknown_open else
                                 ["node1"] if change is unknown_resolved else [])
                if change is unknown_open:
                    self.assertIn({"receiver": "node3", "sender": "node1", "cell": "u",
                                   "loss_pct": None}, document["cells"])

    def test_every_verdict_of_the_check_is_known(self):
        for verdict in ("deaf", "missing", "stopped", "extra", "mtu", "gap", "short", "loss",
                        "forged", "unknown"):
            with self.subTest(verdict=verdict):
                by_host = summaries("healthy-v2.txt")
                by_host["node2"]["verdict"] = verdict
                code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host))
                # Alone, without the fields that say why, "unknown" is
                # known here: node2 names no peer whose table did not come.
                self.assertEqual(code, 0 if verdict == "unknown" else 1, err + out)
                self.assertFalse(any("does not know" in said for said in findings(out)), out)
        # The node's own deafness, and someone else speaking for a run.
        by_host = summaries("healthy-v2.txt")
        by_host["node2"].update(verdict="deaf", deaf="no_receives")
        by_host["node1"].update(verdict="forged", forged=1, forged_hosts=["10.77.1.3"])
        code, out, _ = run(["-w", "node[1-4]"], stdin=collected(by_host))
        self.assertEqual(code, 1)
        self.assertIn("at fault: node2, its own: its receive queue never held a buffer: it "
                      "could hear nothing", findings(out))
        self.assertIn("note: node3: someone else spoke for its run (forged probes or reports "
                      "under its address) at 1 of 4 reporting nodes (node1): only --key keeps "
                      "that out", findings(out))

    def test_fields_it_does_not_read_pass_and_a_verdict_it_does_not_know_fails(self):
        # A newer check's summary: fields of any kind beside the ones read,
        # in the node's and in each peer's record.
        by_host = summaries("healthy-v2.txt")
        for data in by_host.values():
            data.update(newer={"a": [1, None]}, later_count=-3, note="\x1b[2J")
            for peer in data["peers"]:
                peer.update(own_troubles={"queue_dry": 2}, later_text="many", later_none=None)
        code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host))
        self.assertEqual((code, err), (0, ""), out)
        by_host["node2"]["verdict"] = "newer"
        code, out, err = run(["-w", "node[1-4]"], stdin=collected(by_host))
        self.assertEqual(code, 1, err)
        self.assertIn("note: node2: its verdict newer, which this program does not know",
                      findings(out))

    def test_a_faulty_sender_is_at_fault_outgoing_and_a_lone_pair_is_the_pairs(self):
        code, out, _ = run([fixture("faulty-sender-mtu.txt")])
        self.assertEqual(code, 1)
        self.assertEqual(findings(out), [
            "summary: 4 hosts, all with a report; 2 findings, at fault: node2, node3: fail",
            "at fault: node2, mtu: active MTU 1024 where 3 others have 4096",
            "at fault: node3, outgoing: its datagrams lost at 3 of 3 peers (up to 10.1 %)"])
        code, out, _ = run([fixture("one-deaf.txt")])
        self.assertIn("at fault: node4, outgoing: not heard by 3 of 3 peers", findings(out))
        code, out, _ = run([fixture("one-silent.txt")])
        self.assertEqual(findings(out)[1:], [
            "at fault: node4, no report: totemiba-check: the transport could not come up on "
            "10.77.1.4 (state failed); its last step: couldn't create rdma channel",
            "at fault: node1 -> node2, the pair: 10.0% of node1's datagrams lost at node2"])
        code, out, _ = run(all_ok_files())
        self.assertEqual(findings(out), ["summary: 4 hosts, all with a report; every pair heard "
                                         "both ways without loss: ok"])

    def test_a_summary_so_far_gives_way_to_the_final_one(self):
        by_host = summaries("healthy-v2.txt")
        so_far = json.loads(json.dumps(by_host["node2"]))
        so_far.update(final=False, verdict="loss")
        peer_of(so_far, "10.77.1.1").update(loss_pct=50.0)
        # Before the final summary, or after it (a signal to a process
        # that had printed it already), the final one stands.
        for order in ([("node2", so_far)] + list(by_host.items()),
                      list(by_host.items()) + [("node2", so_far)]):
            with self.subTest(first=order[0][1].get("final", True)):
                text = "".join(f"{host}: {json.dumps(data)}\n" for host, data in order)
                code, out, err = run([], stdin=text)
                self.assertEqual(code, 0, err + out)
                self.assertEqual(matrix_rows(out)["node2 (10.77.1.2)"][0], "0.0%")
        # Alone, it is what there is, and said to be so.
        by_host["node2"] = so_far
        code, out, _ = run([], stdin=collected(by_host))
        self.assertEqual(code, 1)
        self.assertIn("note: node2: only a summary so far (its run did not end with one of its "
                      "own)", findings(out))
        self.assertTrue(host_line(out, "node2 (10.77.1.2)").startswith("verdict loss so far;"))

    def test_the_json_output_carries_the_clusters_verdict_and_findings(self):
        by_host = summaries("healthy-v2.txt")
        killed(by_host)
        code, out, err = run(["--json", "-w", "node[1-4]"], stdin=collected(by_host))
        self.assertEqual(code, 1, err)
        document = json.loads(out)
        self.assertEqual((document["program"], document["version"], document["status"],
                          document["verdict"]), ("totemiba-fabric-matrix", VERSION, 1, "fail"))
        self.assertEqual([h["host"] for h in document["hosts"]],
                         ["node1", "node2", "node3", "node4"])
        self.assertEqual(document["hosts"][3]["report"], False)
        self.assertIn({"host": "node4", "direction": "its run",
                       "evidence": "stopped at 4.2 s, as 3 of 3 peers saw", "peers": 3, "of": 3},
                      document["findings"])
        code, out, _ = run(["--json"] + all_ok_files())
        self.assertEqual((code, json.loads(out)["verdict"], json.loads(out)["findings"]),
                         (0, "ok", []))


def generated(hosts, lossy=None, absent=None):
    """Summaries of HOSTS nodes n1... at 10.1.X.Y, each hearing every other;
    LOSSY's probes lost at every peer, ABSENT with no summary."""
    def address(k):
        return f"10.1.{k // 256}.{k % 256}"
    lines = []
    for i in range(1, hosts + 1):
        if i == absent:
            continue
        peers = [{"address": address(j), "received": 100,
                  "loss_pct": 5.0 if j == lossy else 0.0, "hears_us": True}
                 for j in range(1, hosts + 1) if j != i]
        lines.append(f"n{i}: " + json.dumps({"program": "totemiba-check", "node": address(i),
                                              "verdict": "loss" if lossy else "ok",
                                              "self_heard": True, "expected_nodes": hosts,
                                              "peers": peers}, separators=(",", ":")))
    return "\n".join(lines) + "\n"


def srun_label(outputs, launcher=""):
    """What srun --label prints of the tasks' OUTPUTS (task 0 first): each
    task's lines in pieces of at most 1024 bytes, a line's end ending a
    piece, each piece behind its task's number (right-aligned to the widest),
    the tasks' pieces in turn; then srun's own LAUNCHER lines (2>&1)."""
    width = len(str(len(outputs) - 1))
    queues = []
    for text in outputs:
        pieces = []
        for line in text.encode().splitlines(keepends=True):
            while len(line) > 1024:
                pieces.append(line[:1024])
                line = line[1024:]
            pieces.append(line)
        queues.append([piece.decode().rstrip("\n") for piece in pieces])
    lines = []
    while any(queues):
        for task, queue in enumerate(queues):
            if queue:
                lines.append(f"{task:>{width}}: {queue.pop(0)}\n")
    return "".join(lines) + launcher


class SrunLabel(unittest.TestCase):
    """srun --label: each task's object in pieces, the tasks' pieces
    interleaved, rejoined by task; srun's own lines name a task's node."""

    def test_the_pieces_of_each_task_are_its_summary(self):
        recorded = {}
        for name in ("srun-label.txt", "srun-label-g3-dropped.txt"):
            with open(fixture(name), encoding="utf-8") as handle:
                recorded[name] = handle.read()
        many = [line.split(": ", 1)[1] for line in generated(20).splitlines(keepends=True)]
        # A line of exactly two pieces: its end is a piece of its own, empty.
        padded = json.loads(many[0])
        padded["pad"] = ""
        padded["pad"] = "x" * (2048 - len(json.dumps(padded, separators=(",", ":"))))
        even = json.dumps(padded, separators=(",", ":")) + "\n"
        self.assertEqual(len(even), 2049)
        three = [fixture_line("one-silent.txt", f"node{i}") for i in (1, 2, 3)]
        cases = [
            # Four guests of Slurm, as srun printed them: every object in pieces.
            ("recorded", recorded["srun-label.txt"], 0, [f"10.77.1.{i}" for i in range(1, 5)],
             "10.77.1.4: verdict ok\n"),
            # g3's datagrams dropped, srun's standard error on its output
            # (2>&1): srun's lines, amid the pieces, name every task's node.
            ("named", recorded["srun-label-g3-dropped.txt"], 1, [f"g{i} (10.77.1.{i})" for i in range(1, 5)],
             "g3 (10.77.1.3): verdict missing; heard by 0 of 3 reporting nodes\n"),
            # Labels " 0:" to "19:".
            ("twenty", srun_label(many), 0, None, "10.1.0.20: verdict ok\n"),
            ("even", srun_label([even] + many[1:]), 0, None, "10.1.0.1: verdict ok\n"),
            # A task that ran no check, with its error line (2>&1 in the
            # task) and without srun's line, is known by its number;
            ("unnamed", srun_label(three + [DOWN_LINE + "\n" + FAILED_DOWN + "\n"]), 1,
             ["10.77.1.1", "10.77.1.2", "10.77.1.3", "task 3 (no report)"],
             f"task 3 (no report): {DOWN_LINE} (exit status 3)\n"),
            # with it, by its node.
            ("launched", srun_label(three + [FAILED_DOWN + "\n"], "srun: error: node4: task 3: "
                                    "Exited with exit code 3\n"), 1, None,
             f"node4 (no report): task 3: Exited with exit code 3; {DOWN_LINE}\n"),
        ]
        for name, stdin, status, rows, line in cases:
            with self.subTest(name):
                code, out, err = run(["--table"], stdin=stdin)
                self.assertEqual((code, err), (status, ""), out)
                if rows is not None:
                    self.assertEqual(list(matrix_rows(out)), rows)
                self.assertIn(line, out)
        self.assertTrue(srun_label(many).startswith(" 0: {"))
        self.assertIn("\n0: \n", srun_label([even] + many[1:9]))

    def test_a_task_line_or_tasks_beyond_the_bounds_are_refused(self):
        cases = [
            (("0: " + "x" * 1024 + "\n") * (16 * 1024 + 1),
             "<stdin>:16385: task 0: a line longer than 16777216 bytes"),
            ("".join(f"{k}: x\n" for k in range(4097)), "<stdin>:4097: more than 4096 tasks"),
        ]
        for stdin, why in cases:
            with self.subTest(why=why):
                code, out, err = run([], stdin=stdin)
                self.assertEqual((code, out), (2, ""))
                self.assertTrue(err.startswith("totemiba-fabric-matrix: " + why), err)


def racks(lost):
    """Three racks of four, n1-n12 at 10.2.0.N, each host's summary with a
    prefix; LOST(receiver, sender) is the loss of what sender sends there."""
    lines = []
    for i in range(1, 13):
        peers = [{"address": f"10.2.0.{j}", "received": 100, "hears_us": True,
                  "loss_pct": lost(i, j)} for j in range(1, 13) if j != i]
        lines.append(f"n{i}: " + json.dumps({"program": "totemiba-check",
                                              "node": f"10.2.0.{i}", "verdict": "ok",
                                              "self_heard": True, "peers": peers}))
    return "\n".join(lines) + "\n"


def in_rack_b(number):
    return 5 <= number <= 8


class Groups(unittest.TestCase):
    GROUPS = ["-g", "n[5-8]", "-g", "n[1-4]", "-g", "n[9-12]"]

    def test_hosts_in_groups_show_a_bad_rack_first_and_group_by_group(self):
        # What rack b (n5-n8) sends is lost outside it.
        stdin = racks(lambda i, j: 4.0 if in_rack_b(j) and not in_rack_b(i) else 0.0)
        code, out, err = run(self.GROUPS, stdin=stdin)
        self.assertEqual(code, 1, err)
        self.assertEqual(findings(out)[:3], [
            "summary: 12 hosts, all with a report; 4 findings, at fault: group n[5-8] and 4 "
            "hosts: fail",
            "at fault: group n[5-8] (4 hosts), outgoing: 4 of its 4 hosts (n5, n6, n7, n8)",
            "at fault: n5, outgoing: its datagrams lost at 8 of 11 peers (up to 4.0 %)"])
        # The rows go by group, in the order of the groups.
        self.assertEqual(header(out), ["n5", "n6", "n7", "n8", "n1", "n2", "n3", "n4", "n9",
                                       "n10", "n11", "n12"])
        self.assertIn("group n[5-8]: 4 hosts, 4 at fault (n5, n6, n7, n8)\nn5 (10.2.0.5): ", out)
        self.assertIn("group n[1-4]: 4 hosts\nn1 (10.2.0.1): ", out)
        code, out, _ = run(["--json"] + self.GROUPS, stdin=stdin)
        document = json.loads(out)["groups"]
        self.assertEqual([g["group"] for g in document], ["n[5-8]", "n[1-4]", "n[9-12]"])
        self.assertEqual(document[1]["senders"][0], {"group": "n[5-8]", "failing": 16,
                                                     "pairs": 16, "worst_loss_pct": 4.0})
        self.assertEqual(document[0]["faults"], [
            "at fault: group n[5-8] (4 hosts), outgoing: 4 of its 4 hosts (n5, n6, n7, n8)"])

    # Rack b's every host losing to the others, either way, is the rack at
    # fault; one bad host inside it is that host, its rack's pairs failing
    # in the share that one host of four makes, never the whole rack.
    CASES = [
        ("rack b's datagrams lost outside it",
         lambda i, j: 4.0 if in_rack_b(j) and not in_rack_b(i) else 0.0,
         ["at fault: group n[5-8] (4 hosts), outgoing: 4 of its 4 hosts (n5, n6, n7, n8)"],
         "at fault: group n[5-8] and 4 hosts",
         [["n[5-8]", "0/12", "0/16", "0/16"],
          ["n[1-4]", "16/16", "4.0%", "0/12", "0/16"],
          ["n[9-12]", "16/16", "4.0%", "0/16", "0/12"]]),
        ("rack b losing what the others send",
         lambda i, j: 4.0 if in_rack_b(i) and not in_rack_b(j) else 0.0,
         ["at fault: group n[5-8] (4 hosts), incoming: 4 of its 4 hosts (n5, n6, n7, n8)"],
         "at fault: group n[5-8] and 4 hosts",
         [["n[5-8]", "0/12", "16/16", "4.0%", "16/16", "4.0%"],
          ["n[1-4]", "0/16", "0/12", "0/16"],
          ["n[9-12]", "0/16", "0/16", "0/12"]]),
        ("n6's datagrams lost everywhere",
         lambda i, j: 4.0 if j == 6 else 0.0,
         [], "at fault: n6",
         [["n[5-8]", "3/12", "4.0%", "0/16", "0/16"],
          ["n[1-4]", "4/16", "4.0%", "0/12", "0/16"],
          ["n[9-12]", "4/16", "4.0%", "0/16", "0/12"]]),
        ("n6 losing what everyone sends",
         lambda i, j: 4.0 if i == 6 else 0.0,
         [], "at fault: n6",
         [["n[5-8]", "3/12", "4.0%", "4/16", "4.0%", "4/16", "4.0%"],
          ["n[1-4]", "0/16", "0/12", "0/16"],
          ["n[9-12]", "0/16", "0/16", "0/12"]]),
    ]

    def test_the_groups_of_a_clustershell_source_are_the_groups(self):
        stdin = racks(lambda i, j: 4.0 if in_rack_b(j) and not in_rack_b(i) else 0.0)
        with tempfile.TemporaryDirectory() as directory:
            os.mkdir(os.path.join(directory, "groups.d"))
            with open(os.path.join(directory, "groups.conf"), "w", encoding="utf-8") as f:
                f.write("[Main]\ndefault: racks\nconfdir: $CFGDIR/groups.d\n"
                        "autodir: $CFGDIR/groups.d\n")
            with open(os.path.join(directory, "groups.d", "racks.yaml"), "w",
                      encoding="utf-8") as f:
                f.write("racks:\n    b: 'n[5-8]'\n    a: 'n[1-4]'\n    c: 'n[9-12]'\n"
                        "    empty: 'x[1-2]'\n")
            env = dict(os.environ, CLUSTERSHELL_CFGDIR=directory)
            code, out, err = run(["-G", "racks"], stdin=stdin, env=env)
            self.assertEqual(code, 1, err)
            self.assertEqual(findings(out)[1], "at fault: group @racks:b (4 hosts), outgoing: "
                                               "4 of its 4 hosts (n5, n6, n7, n8)")
            # In the order ClusterShell lists them (its names sorted).
            self.assertIn("group @racks:a: 4 hosts\nn1 (10.2.0.1): ", out)
            # -g first, then the source's; a group with none of the hosts is not shown.
            code, out, err = run(["-g", "n[9-12]", "-G", "racks", "--json"], stdin=stdin,
                                 env=env)
            self.assertEqual([g["group"] for g in json.loads(out)["groups"]],
                             ["n[9-12]", "@racks:a", "@racks:b"])
            for args, why in ((["-G", "nosuch"], "-G nosuch: no group source nosuch"),
                              (["-G", "a\x1bb"], "-G a\\x1bb: not a group source's name")):
                with self.subTest(args=args):
                    Hostile.refused(self, *run(args, stdin=stdin, env=env), why)

    def test_a_bad_rack_is_its_group_and_a_bad_host_in_a_good_rack_is_that_host(self):
        for name, lost, group_faults, summary, table in self.CASES:
            with self.subTest(name):
                code, out, err = run(self.GROUPS, stdin=racks(lost))
                self.assertEqual(code, 1, err)
                said = findings(out)
                self.assertIn(summary + ": fail", said[0])
                self.assertEqual([line for line in said if line.startswith("at fault: group")],
                                 group_faults)
                lines = out.splitlines()
                at = lines.index("by group: the pairs of hosts that fail, of those there are, "
                                 "and the worst loss")
                self.assertEqual([line.split() for line in lines[at + 2:at + 5]], table)
                code, out, _ = run(["--json"] + self.GROUPS, stdin=racks(lost))
                document = json.loads(out)
                self.assertEqual([f for g in document["groups"] for f in g["faults"]],
                                 group_faults)


class Large(unittest.TestCase):
    def test_1024_hosts_are_a_summary_findings_and_a_bounded_line_per_host(self):
        with tempfile.TemporaryDirectory() as directory:
            path = os.path.join(directory, "all.txt")
            with open(path, "w", encoding="utf-8") as handle:
                handle.write(generated(1024, lossy=300, absent=700))
            code, out, err = run(["-w", "n[1-1024]", path])
            self.assertEqual(code, 1, err)
            lines = out.splitlines()
            self.assertEqual(findings(out), [
                "summary: 1024 hosts, 1023 with a report; 2 findings, at fault: n300, n700: fail",
                "at fault: n300, outgoing: its datagrams lost at 1022 of 1022 peers (up to "
                "5.0 %)",
                "at fault: n700, no report: no output"])
            # No table that no terminal shows, unless asked for; a line per host.
            self.assertFalse(any(line.startswith("receiver \\ sender") for line in lines))
            self.assertEqual(len([line for line in lines if line.startswith("n")]), 1024)
            self.assertLessEqual(max(len(line) for line in lines), 160, out)
            self.assertLess(len(out), 120 * 1024)
            code, out, _ = run(["--table", "-w", "n[1-1024]", path])
            self.assertEqual(len(matrix_rows(out)), 1024)
            self.assertEqual(matrix_rows(out)["n1 (10.1.0.1)"][299], "5.0%")


def run_shell(command, stdin=None):
    """The script under sh, for what only a shell sets up (closed streams)."""
    result = subprocess.run(["sh", "-c", command, SCRIPT] + all_ok_files(), input=stdin,
                            capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


def summary_of(**fields):
    data = {"program": "totemiba-check", "node": "10.0.0.1", "verdict": "ok",
            "peers": [{"address": "10.0.0.2", "received": 5, "loss_pct": 0.0,
                       "hears_us": True}]}
    data["peers"][0].update(fields.pop("peer", {}))
    data.update(fields)
    return "n1: " + json.dumps(data) + "\n"


class Hostile(unittest.TestCase):
    """Every input, option or output it cannot use: one line on standard
    error naming it and the program as installed, status 2, nothing on
    standard output."""

    def refused(self, code, out, err, why):
        self.assertEqual(code, 2, err)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertTrue(err.startswith("totemiba-fabric-matrix: "), err)
        self.assertIn(why, err)

    def test_hostile_input_is_refused_in_one_line(self):
        cases = [
            (summary_of(peer={"loss_pct": float("nan")}).replace("NaN", "NaN"),
             "NaN is not a finite number"),
            (summary_of(peer={"loss_pct": 1}).replace('"loss_pct": 1', '"loss_pct": Infinity'),
             "Infinity is not a finite number"),
            (summary_of(peer={"loss_pct": -1}), '"loss_pct" is -1'),
            (summary_of(peer={"loss_pct": 101}), "above 100"),
            (summary_of(peer={"received": 1e400}).replace("Infinity", "1e400"),
             '"received" is Infinity'),
            (summary_of(peer={"received": 10**30}), '"received" is 1000000000000000000000000000000'),
            (summary_of(peer={"address": 5}), '"address" is 5, not an IP address'),
            (summary_of(peer={"address": None}), '"address" is null'),
            (summary_of(active_mtu="1024"), '"active_mtu" is "1024", not a whole number'),
            (summary_of(node="\x1b[2J"), '"node" is "\\\\u001b[2J", not an IP address'),
            (summary_of(peers={}), '"peers" is not a list'),
            (summary_of(stalls=True), '"stalls" is true'),
            (summary_of(missing_hosts=[3]), '"missing_hosts" is 3'),
            (summary_of(peer={"host": 5}), '"host" is 5, not a string'),
            (summary_of(peer={"host": "n" * 300}), '"host" is longer than 255 bytes'),
            ("n1: " + '{"a":' * 100000 + "1" + "}" * 100000 + "\n", "nested too deep"),
            ("n1: {\"program\": \"totemiba-check\", \"verdict\": \"error\", \"status\": \"x\"}\n",
             '"status" is "x"'),
            ("x" * 300 + ": {}\n", "a host name longer than 255 bytes"),
        ]
        for text, why in cases:
            with self.subTest(why=why):
                self.refused(*run([], stdin=text), why)

    def test_hostile_files_options_and_streams_are_refused_in_one_line(self):
        with tempfile.TemporaryDirectory() as directory:
            many = os.path.join(directory, "many")
            os.mkdir(many)
            for number in range(10000):
                open(os.path.join(many, f"h{number}"), "w", encoding="utf-8").close()
            cases = [
                (["/dev/zero"], "/dev/zero:1: a line longer than 16777216 bytes"),
                ([many], "more than 4096 files (hosts)"),
                (["-n", "-1"] + all_ok_files(), "-1 is not from 1 to 4096"),
                (["-n", "0"] + all_ok_files(), "0 is not from 1 to 4096"),
                (["-n", "1000000"] + all_ok_files(), "1000000 is not from 1 to 4096"),
                (["-n", "x"] + all_ok_files(), "x is not a whole number"),
                (["-w", "n[1-100000]"] + all_ok_files(), "more than 4096 hosts"),
                (["-w", "n[1-99999999999999]"] + all_ok_files(), "more than 4096 hosts"),
                (["-w", "n[1-65]p[1-64]"] + all_ok_files(), "4160 hosts, more than 4096"),
                (["-w", ",,,"] + all_ok_files(), "-w ,,,: missing nodeset operand"),
                (["-w", "@nosource:rack1"] + all_ok_files(), "no group source nosource"),
                (["-w", "@nosuchgroup"] + all_ok_files(), "@nosuchgroup: no hosts"),
                (["-w", "^" + os.path.join(directory, "none")] + all_ok_files(),
                 "No such file or directory"),
                (["--png", directory] + all_ok_files(), "--png"),
                (["--width", "5"] + all_ok_files(), "5 is not from 20"),
                (["--no-such-option"], "unrecognized arguments"),
            ]
            for args, why in cases:
                with self.subTest(args=args[:2]):
                    code, out, err = run(args)
                    if args[0] == "--png":
                        # The text was written before the PNG was refused.
                        self.assertEqual((code, len(err.splitlines())), (2, 1), err)
                        self.assertIn(why, err)
                        continue
                    self.refused(code, out, err, why)
        cases = [
            ('exec "$0" "$@" >/dev/full', "standard output: No space left on device"),
            ('exec "$0" --help >/dev/full', "standard output: No space left on device"),
            ('exec "$0" --version >/dev/full', "standard output: No space left on device"),
            ('exec "$0" "$@" >&-', "standard output is closed"),
            ('exec "$0" <&-', "standard input is closed"),
        ]
        for command, why in cases:
            with self.subTest(command=command):
                self.refused(*run_shell(command), why)

    def test_names_from_the_input_are_escaped_as_the_driver_escapes_payloads(self):
        text = summary_of(verdict="o\x1b]0;x\x07k").replace("n1: ", "n\x1b[31m1\\: ")
        code, out, err = run([], stdin=text)
        self.assertEqual(code, 1, err)
        self.assertNotIn("\x1b", out)
        self.assertNotIn("\x07", out)
        self.assertIn("n\\x1b[31m1\\\\ (10.0.0.1): verdict o\\x1b]0;x\\x07k", out)
        code, out, _ = run([], stdin="h\xe9: totemiba-check: t\u00e9st\n")
        self.assertIn("h\\xc3\\xa9 (no report): totemiba-check: t\\xc3\\xa9st\n", out)
        # A host's line of any length is cut in ours.
        for said in ("x" * 100000, "clush: g1: exited with exit code " + "9" * 5000):
            code, out, _ = run([], stdin="g1: " + said + "\n")
            self.assertEqual(code, 1)
            self.assertLess(max(len(line) for line in out.splitlines()), 200, out[:400])

    def test_version_and_host_lists_as_clusterShell_reads_them(self):
        code, out, err = run(["--version"])
        self.assertEqual((code, out, err), (0, f"totemiba-fabric-matrix {VERSION}\n", ""))
        cases = [
            ("node[1-9/3]", ["node1", "node4", "node7"]),
            ("node[1-5]!node3", ["node1", "node2", "node4", "node5"]),
            ("node[1-3]&node[2-5]", ["node2", "node3"]),
            ("node1,node1,node[1-2]", ["node1", "node2"]),
            ("node[01-02]", ["node01", "node02"]),
        ]
        for hosts, expected in cases:
            with self.subTest(hosts=hosts):
                code, out, err = run(["-w", hosts, "--table"] + all_ok_files())
                self.assertLess(code, 2, err)
                labels = [label.split()[0] for label in matrix_rows(out)]
                self.assertEqual(labels[:len(expected)], expected)


class HeatMap(unittest.TestCase):
    def test_the_heat_map_is_a_png_beside_the_same_matrix(self):
        plain = run([fixture("one-silent.txt")])
        with tempfile.TemporaryDirectory() as directory:
            png = os.path.join(directory, "matrix.png")
            code, out, err = run(["--png", png, fixture("one-silent.txt")])
            if "no PNG without matplotlib" in err:
                self.skipTest("no matplotlib for scripts/fabric-matrix (python3-matplotlib)")
            self.assertEqual((code, out), plain[:2], err)
            with open(png, "rb") as handle:
                self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n")


    def test_the_same_loss_has_the_same_colour_and_no_report_is_not_unheard(self):
        try:
            import matplotlib.image
        except ImportError:
            self.skipTest("no matplotlib for this test (python3-matplotlib)")

        def colours(stdin):
            with tempfile.TemporaryDirectory() as directory:
                png = os.path.join(directory, "matrix.png")
                _, _, err = run(["--png", png], stdin=stdin)
                if "no PNG without matplotlib" in err:
                    self.skipTest("no matplotlib for scripts/fabric-matrix (python3-matplotlib)")
                pixels = matplotlib.image.imread(png)
            return {tuple(round(float(v) * 255) for v in pixel[:3]) for line in pixels
                    for pixel in line}

        with open(fixture("faulty-sender-mtu.txt"), encoding="utf-8") as handle:
            faulty = handle.read()
        worse = summaries("faulty-sender-mtu.txt")
        peer_of(worse["node1"], "10.77.1.3").update(received=40, lost=60, loss_pct=60.0)
        # 10.1 % in both, beside a highest loss of 10.1 % in one and of 60 %
        # in the other: one colour.
        five_to_twenty = (0xfc, 0x8d, 0x59)
        self.assertTrue(five_to_twenty in colours(faulty), "no colour of 5 to 20 %")
        self.assertTrue(five_to_twenty in colours(collected(worse)), "no colour of 5 to 20 %")
        with open(fixture("one-silent.txt"), encoding="utf-8") as handle:
            silent = colours(handle.read())
        self.assertTrue((0x30, 0x30, 0x30) in silent, "no colour of not heard")
        self.assertTrue((0xbd, 0xbd, 0xbd) in silent, "no colour of no report")
        # What is not loss has colours of its own: a stop, a silence, a
        # node's own trouble; 0 % green is not all there is.
        for change, colour in ((killed, (0x54, 0x27, 0x88)), (frozen, (0x43, 0x93, 0xc3)),
                               (frozen, (0xe7, 0x29, 0x8a)), (dry, (0xe7, 0x29, 0x8a)),
                               (short, (0x8c, 0x51, 0x0a))):
            with self.subTest(change=change.__name__, colour=colour):
                by_host = summaries("healthy-v2.txt")
                change(by_host)
                self.assertIn(colour, colours(collected(by_host)))
        # A row whose final word did not come has cells of its own colour,
        # many more pixels of it than the key's patch.
        counts = []
        for change in (unknown_resolved, unknown_open):
            by_host = summaries("healthy-v2.txt")
            change(by_host)
            with tempfile.TemporaryDirectory() as directory:
                png = os.path.join(directory, "matrix.png")
                run(["-w", "node[1-4]", "--png", png], stdin=collected(by_host))
                pixels = matplotlib.image.imread(png)
            counts.append(sum(1 for line in pixels for pixel in line
                              if tuple(round(float(v) * 255) for v in pixel[:3]) ==
                              (0xfd, 0xbf, 0x6f)))
        self.assertGreater(counts[1], counts[0] + 3 * 100, counts)

    def test_the_heat_map_shows_the_groups_first_a_bad_rack_dark_a_bad_host_light(self):
        try:
            import matplotlib.image
        except ImportError:
            self.skipTest("no matplotlib for this test (python3-matplotlib)")
        # The groups' picture: the share of a pair of groups' pairs of hosts
        # that fail, in fixed colours: all of them, a quarter, none.
        all_of_them, a_quarter = (0x49, 0x00, 0x6a), (0xfc, 0xc5, 0xc0)
        for name, lost, group_faults, _, _ in Groups.CASES:
            with self.subTest(name):
                with tempfile.TemporaryDirectory() as directory:
                    png = os.path.join(directory, "matrix.png")
                    _, _, err = run(["--png", png] + Groups.GROUPS, stdin=racks(lost))
                    if "no PNG without matplotlib" in err:
                        self.skipTest("no matplotlib for scripts/fabric-matrix")
                    pixels = matplotlib.image.imread(png)
                counts = {}
                for line in pixels:
                    for pixel in line:
                        colour = tuple(round(float(v) * 255) for v in pixel[:3])
                        counts[colour] = counts.get(colour, 0) + 1
                # A block of the picture, not the key's patch of that colour.
                block = 40 * 40
                self.assertEqual(counts.get(all_of_them, 0) > block, bool(group_faults))
                self.assertEqual(counts.get(a_quarter, 0) > block, not group_faults)


if __name__ == "__main__":
    SCRIPT, FIXTURES, VERSION = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[4:])
