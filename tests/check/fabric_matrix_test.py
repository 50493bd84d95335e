#!/usr/bin/python3
"""scripts/fabric-matrix on collected summaries: all heard, one node heard by
nobody, one node silent without a report, and input it must refuse.

The script runs as a user runs it, by its own #! interpreter. Its heat map
needs matplotlib there: without it that case is skipped, and says so.

Usage: fabric_matrix_test.py SCRIPT FIXTURES [TEST-NAME...]"""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None
FIXTURES = None


def run(args, stdin=None):
    result = subprocess.run([SCRIPT] + args, input=stdin, capture_output=True,
                            text=True, timeout=60)
    return result.returncode, result.stdout, result.stderr


def matrix_rows(out):
    """The cells of each row of the matrix, by row label."""
    lines = out.splitlines()
    rows = {}
    for line in lines[1:]:
        if not line.strip():
            break
        # Labels hold spaces ("node4 (no report)"): the cells are the last N words.
        words = line.split()
        rows[line] = words
    count = len(rows)
    return {" ".join(words[:-count]): words[-count:] for words in rows.values()}


def fixture(*parts):
    return os.path.join(FIXTURES, *parts)


class FabricMatrix(unittest.TestCase):
    def test_every_node_heard_both_ways_is_a_clean_matrix(self):
        files = sorted(os.path.join(fixture("all-ok"), f) for f in os.listdir(fixture("all-ok")))
        code, out, err = run(files)
        self.assertEqual(code, 0, err)
        rows = matrix_rows(out)
        self.assertEqual(list(rows), ["10.77.1.1", "10.77.1.2", "10.77.1.3", "10.77.1.4"])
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
        self.assertIn("node4 (10.77.1.4): heard by 0 of 3 reporting nodes\n", out)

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

    def test_input_it_cannot_use_is_refused_with_status_two(self):
        cases = [
            ("", "no summaries"),
            ("just some words\n", "neither JSON"),
            ("node1: {not json\n", "<stdin>:1"),
            ('{"node": "10.0.0.1"}\n', "not a totemiba-check summary"),
            ('node1: {"program": "totemiba-check", "verdict": "ok"}\n', "lacks a field"),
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


class HeatMap(unittest.TestCase):
    def test_the_heat_map_is_a_png_beside_the_same_matrix(self):
        plain = run([fixture("one-silent.txt")])
        with tempfile.TemporaryDirectory() as directory:
            png = os.path.join(directory, "matrix.png")
            code, out, err = run(["--png", png, fixture("one-silent.txt")])
            if code == 2 and "no PNG without matplotlib" in err:
                self.skipTest("no matplotlib for scripts/fabric-matrix (python3-matplotlib)")
            self.assertEqual((code, out), plain[:2], err)
            with open(png, "rb") as handle:
                self.assertEqual(handle.read(8), b"\x89PNG\r\n\x1a\n")


if __name__ == "__main__":
    SCRIPT, FIXTURES = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])
