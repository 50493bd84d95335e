#!/usr/bin/python3
"""The shell scan of packages_test.py: which words it takes for commands.

A command it misses is a program the package check never sees; a word it
takes for one (an argument, a message) may fail the check on a machine that
happens to have a program of that name."""

import os
import sys
import unittest

# Imported from the source tree: no __pycache__ left in the checkout.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import packages_test  # noqa: E402


def commands(text):
    words, _ = packages_test.shell_words(packages_test.shell_code(text))
    return words


class ShellScan(unittest.TestCase):
    def test_commands_found(self):
        cases = [
            ("plain", "cpio -o\n", {"cpio"}),
            ("after assignments and a redirection", "LC_ALL=C 2>/dev/null sort -z\n", {"sort"}),
            ("pipes and lists", "find . | sort && gzip -1 || rm x; touch y\n",
             {"find", "sort", "gzip", "rm", "touch"}),
            ("in $() inside double quotes", 'kv="$(ls "$d")"\n', {"ls"}),
            ("process substitution", "mapfile -t l < <(ldd x)\n", {"ldd"}),
            ("after timeout's options", "timeout -k 5 240 qemu-system-x86_64 -m 1\n",
             {"timeout", "qemu-system-x86_64"}),
            ("after env's assignments", "env A=1 B=2 bash x\n", {"env", "bash"}),
            ("after nsenter's --", "nsenter --net=/proc/1/ns/net -- ip link\n", {"nsenter", "ip"}),
            ("after a command in a variable", '"${enter[@]}" timeout 5 qemu-img x\n',
             {"timeout", "qemu-img"}),
            ("after a function of the script", "f() { \"$@\"; }\nf ssh -F c g1 true\n", {"ssh"}),
            ("in if, while and a negation", "if ! grep -q x f; then stat f; fi\n"
             "while read -r l; do cut -c1 <<<\"$l\"; done\n", {"grep", "stat", "cut"}),
            ("a case's branches", 'case "$1" in\n  --a) sed -n p ;;\n  *) awk 1 ;;\nesac\n',
             {"sed", "awk"}),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(commands(text), want)

    def test_words_that_are_no_commands(self):
        cases = [
            ("arguments", "ip route add 239.77.0.1/32 dev lo\n", {"ip"}),
            ("a message", 'echo "run: see the host file"\n', set()),
            ("a comment", "# run file and host here\ntrue\n", set()),
            ("an awk program", "awk '/x/ { print $3; exit }' f\n", {"awk"}),
            ("a here-document", "cat >c <<CONFIG\nHost *\n    User root\nCONFIG\nsleep 1\n",
             {"cat", "sleep"}),
            ("a for loop's words", "for p in file host see; do echo \"$p\"; done\n", set()),
            ("builtins and keywords", "set -e; local x=1; export Y; trap 'exit 1' INT\n", set()),
        ]
        for name, text, want in cases:
            with self.subTest(name):
                self.assertEqual(commands(text), want)

    def test_program_paths(self):
        code = packages_test.shell_code(
            'programs=(/bin/busybox /usr/sbin/tc)\ncp "$root/usr/bin/x" y\n'
            'LD_PRELOAD=/usr/libexec/coreutils/libstdbuf.so z\n')
        self.assertEqual(packages_test.shell_paths(code),
                         {"/bin/busybox", "/usr/sbin/tc", "/usr/libexec/coreutils/libstdbuf.so"})


if __name__ == "__main__":
    unittest.main()
