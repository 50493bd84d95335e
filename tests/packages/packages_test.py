#!/usr/bin/python3
"""Every program that the build, the tests and the scripts run comes from a
package of scripts/packages.txt or from an Essential package.

    packages_test.py SOURCE-DIR CMAKE-CACHE

The programs are gathered from the code, not from a list kept by hand:
- the build tree's CMakeCache.txt: every program that find_program, the
  compilers' probes and FindPython3 found (FILEPATH entries, *_EXECUTABLE and
  *_COMMAND), and every find_program that found nothing;
- the shell scripts of scripts/, tests/ and bench/ (comments, quoted text and
  here-documents left aside; the commands inside $(...) kept), their #!
  interpreters, the names they look up with `command -v`;
- the Python scripts' shutil.which() and subprocess calls, the C++ tests'
  popen/exec calls, the CMake files' find_program and COMMAND words;
- the sh blocks of README.md and docs/*.md and the first word of their
  inline code.
Each word that names a program on this machine is followed through its
symbolic links and alternatives to the packages that own the links and the
file (dpkg -S); one of them must be listed, brought in by a listed one (its
Depends and Pre-Depends, as apt installs them: groff-base brings
/usr/bin/groff, pkg-config brings pkgconf-bin) or Essential. Every listed
package must be installed (scripts/install-deps). A program that no
package owns (a local install ahead on PATH) is looked up again in the
system's directories, where a fresh machine finds it.

scripts/programs.txt names each program of a non-Essential package with its
package: a program found and not named there, a name that the code no longer
uses, and a named program missing on this machine all fail.

The scripts that run inside the QEMU guests (busybox sh) are checked against
the guest's base instead: every program path they run is a busybox applet or
one of the files that scripts/guest/build-base copies from this machine, and
those files, checked as above, come from listed packages. The guest's kernel
is downloaded by build-base (apt-get download) and never installed here: it
is no program of this machine. Exit 77 where there is no dpkg.
"""

import glob
import os
import re
import shutil
import subprocess
import sys

SYSTEM_DIRS = ["/usr/bin", "/usr/sbin", "/bin", "/sbin"]

# Cache entries that CMake's CTest module finds for dashboards (ctest -T),
# which nothing here runs.
DASHBOARD_ENTRIES = {"GITCOMMAND", "HGCOMMAND", "SVNCOMMAND", "CVSCOMMAND", "BZRCOMMAND",
                     "P4COMMAND", "COVERAGE_COMMAND", "MEMORYCHECK_COMMAND",
                     "MEMORYCHECK_SUPPRESSIONS_FILE", "SITE", "BUILDNAME"}

SHELL_WORDS = set("""
if then else elif fi for in do done while until case esac function select time
return local declare export readonly set shift unset trap eval exec source break
continue wait kill echo printf test true false read cd pwd type command exit
mapfile readarray ulimit umask getopts let alias hash builtin enable shopt
""".split())

# The files that run inside the guests, under busybox sh, and the one run by
# the host's busybox the same way.
GUEST_FILES = ["scripts/guest/init", "scripts/guest/lib.sh", "scripts/guest/demo.sh",
               "bench/scenario.sh", "bench/senders.sh", "bench/flood_depth.sh",
               "bench/latency_builds.sh", "tests/guest/scenarios/*.sh", "tests/guest/lib_test.sh"]

failures = []
notes = []


def fail(text):
    failures.append(text)


def read(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        return f.read()


def list_file(path):
    lines = []
    for line in read(path).splitlines():
        line = line.split("#", 1)[0].strip()
        if line:
            lines.append(line)
    return lines


# --- Shell -----------------------------------------------------------------

def shell_code(text):
    """The text of a shell script as the shell reads commands from it:
    comments, single-quoted and double-quoted text and here-documents
    become one placeholder character each, but a $(...) inside double
    quotes is kept."""
    out = []
    i = 0
    n = len(text)
    # Each entry: the closing character of an open context, ")" for $( and
    # '"' for a double quote.
    stack = []
    pending_heredocs = []
    while i < n:
        c = text[i]
        in_quote = bool(stack) and stack[-1] == '"'
        if in_quote:
            if c == "\\":
                i += 2
                continue
            if c == '"':
                stack.pop()
                out.append("Q")
                i += 1
                continue
            if text.startswith("$(", i):
                stack.append(")")
                out.append(" ")
                i += 2
                continue
            if text.startswith("`", i):
                end = text.find("`", i + 1)
                out.append(" " + text[i + 1:end] + " ")
                i = end + 1
                continue
            i += 1
            continue
        if c == "\\":
            out.append(" ")
            i += 2
            continue
        if c == "'":
            end = text.find("'", i + 1)
            i = n if end < 0 else end + 1
            out.append("Q")
            continue
        if c == '"':
            stack.append('"')
            i += 1
            continue
        if c == "#" and (not out or out[-1] in " \t\n;(|&"):
            end = text.find("\n", i)
            i = n if end < 0 else end
            continue
        if text.startswith("$(", i):
            stack.append(")")
            out.append(" ")
            i += 2
            continue
        if c == "(" and stack:
            stack.append(")")
        elif c == ")" and stack and stack[-1] == ")":
            stack.pop()
            out.append(" ")
            i += 1
            continue
        m = re.match(r"<<-?\s*(['\"]?)(\w+)\1", text[i:])
        if m:
            pending_heredocs.append(m.group(2))
            out.append(" ")
            i += m.end()
            continue
        if c == "\n" and pending_heredocs:
            out.append("\n")
            i += 1
            for word in pending_heredocs:
                end = re.compile(r"^\s*" + re.escape(word) + r"\s*$", re.M).search(text, i)
                i = n if end is None else end.end()
            pending_heredocs = []
            continue
        out.append(c)
        i += 1
    return "".join(out)


PATH = re.compile(r"(?<![\w$}\]Q.-])(/(?:usr/|bin/|sbin/|lib|etc/libibverbs)[\w./+-]*)")
TOKEN = re.compile(r"\n|;;?|&&?|\|\|?|[(){}]|[0-9]*[<>]+&?|[^\s;&|(){}<>]+")
# Commands that run the command after their options.
PREFIXES = {"timeout", "env", "exec", "command", "nice", "setsid", "xargs", "nohup", "stdbuf"}
KEYWORDS = {"then", "do", "else", "elif", "if", "while", "until", "!", "time"}


def shell_words(code):
    """The words of shell code in command position (after assignments and
    redirections, and after the options of timeout, env, nsenter, ...),
    less builtins and the code's own functions."""
    functions = set(re.findall(r"(?m)^\s*(?:function\s+)?([\w-]+)\s*\(\)", code))
    words = set()
    start = True
    skip_until = None
    prefix = None
    redirect = False
    for tok in TOKEN.findall(code):
        if tok in ("\n", ";", ";;", "&", "&&", "|", "||", "(", ")", "{", "}"):
            start, prefix, redirect = True, None, False
            if skip_until == "\n" and tok in ("\n", ";"):
                skip_until = None
            continue
        if skip_until:
            if tok == skip_until:
                skip_until = None
                start = True
            continue
        if redirect:
            redirect = False
            continue
        if re.fullmatch(r"[0-9]*[<>]+&?", tok):
            redirect = True
            continue
        if not start:
            if prefix == "nsenter":
                if tok == "--":
                    start, prefix = True, None
                continue
            if prefix and (tok.startswith("-") or re.fullmatch(r"[\d.]+[smhd]?", tok)
                           or re.fullmatch(r"\w+=.*", tok)):
                continue
            if prefix:
                start, prefix = True, None
            else:
                continue
        if tok in KEYWORDS:
            continue
        if re.fullmatch(r"[A-Za-z_]\w*(\[[^]]*\])?\+?=.*", tok):
            continue
        if tok == "case":
            skip_until = "in"
            start = False
            continue
        if tok in ("for", "select"):
            skip_until = "\n"
            start = False
            continue
        start = False
        if tok in ("[", "[["):
            continue
        if tok.startswith(("Q", "$", '"')) or tok in functions:
            # A command named by a variable (maybe a prefix such as
            # "${enter[@]}") or a function (in_netns ssh ...): a word after
            # its options may be a command.
            prefix = "variable"
            continue
        if tok in PREFIXES:
            prefix = tok
        elif tok == "nsenter":
            prefix = "nsenter"
        if re.fullmatch(r"[A-Za-z_][\w.+-]*", tok) and tok not in SHELL_WORDS | functions:
            words.add(tok)
    return words, functions


def shell_paths(code):
    return {p.rstrip(".") for p in PATH.findall(code)}


def command_v_names(text):
    return set(re.findall(r"command -v \"?([\w.+-]+)", text))


def shebang(text):
    m = re.match(r"#!\s*(\S+)(?:\s+(\S+))?", text)
    if not m:
        return []
    if m.group(1).endswith("/env") and m.group(2):
        return [m.group(1), m.group(2)]
    return [m.group(1)]


# --- Packages --------------------------------------------------------------

def dpkg_owners(paths):
    """{path: {package, ...}} for the paths that dpkg knows. With usr-merge
    a file may be known under /bin, /sbin, /lib as well as /usr/..."""
    aliases = {}
    for p in paths:
        names = {p}
        for top in ("/bin/", "/sbin/", "/lib/", "/lib64/"):
            if p.startswith("/usr" + top):
                names.add(p[4:])
            elif p.startswith(top):
                names.add("/usr" + p)
        for a in names:
            aliases.setdefault(a, set()).add(p)
    result = {}
    if not aliases:
        return result
    run = subprocess.run(["dpkg", "-S"] + sorted(aliases), capture_output=True, text=True)
    for line in run.stdout.splitlines():
        if line.startswith("diversion ") or ": " not in line:
            continue
        pkgs, path = line.split(": ", 1)
        for original in aliases.get(path.strip(), ()):
            for pkg in pkgs.split(","):
                result.setdefault(original, set()).add(pkg.strip().split(":")[0])
    return result


def chain(path):
    """The path, every symbolic link it goes through, and the file."""
    seen = [path]
    p = path
    for _ in range(40):
        if not os.path.islink(p):
            break
        target = os.readlink(p)
        p = os.path.normpath(os.path.join(os.path.dirname(p), target))
        seen.append(p)
    real = os.path.realpath(path)
    if real not in seen:
        seen.append(real)
    return seen


def depends_closure(roots, depends, provides):
    """The packages that ROOTS bring in through Depends and Pre-Depends, as
    installed here (of an alternative "a | b", the installed ones)."""
    seen = set()
    todo = list(roots)
    while todo:
        pkg = todo.pop()
        if pkg in seen:
            continue
        seen.add(pkg)
        for alternatives in depends.get(pkg, []):
            for name in alternatives:
                for real in [name] + sorted(provides.get(name, ())):
                    if real in depends:
                        todo.append(real)
    return seen


class Checker:
    def __init__(self, listed, essential, depends, provides):
        self.listed = listed
        self.essential = essential
        self.depends = depends
        self.provides = provides
        # What installing the list brings: each listed package with its
        # dependencies, the Essential ones with theirs.
        self.brought = depends_closure(listed | essential, depends, provides)
        self.owner_cache = {}

    def owners(self, paths):
        todo = [p for p in paths if p not in self.owner_cache]
        found = dpkg_owners(todo)
        for p in todo:
            self.owner_cache[p] = found.get(p, set())
        out = set()
        for p in paths:
            out |= self.owner_cache[p]
        return out

    def prefetch(self, paths):
        """One dpkg -S for many paths and their links."""
        chains = [p for path in paths for p in chain(path)]
        self.owners(sorted(set(chains)))

    def packages_of(self, path):
        return self.owners(chain(path))

    def allowed(self, pkgs):
        return {p for p in pkgs if p in self.brought}

    def brings(self, root, pkgs):
        return bool(depends_closure([root], self.depends, self.provides) & pkgs)

    def check_file(self, what, path):
        """Checks one program or file; returns its packages (empty when
        none owns it)."""
        pkgs = self.packages_of(path)
        if not pkgs:
            fail("%s: %s belongs to no package" % (what, path))
            return pkgs
        if not self.allowed(pkgs):
            fail("%s: %s comes from %s, which no package of scripts/packages.txt brings "
                 "(nor an Essential one)"
                 % (what, path, ", ".join(sorted(pkgs))))
        return pkgs


def system_lookup(name):
    for d in SYSTEM_DIRS:
        p = os.path.join(d, name)
        if os.path.isfile(p) and os.access(p, os.X_OK):
            return p
    return None


def resolve(checker, name):
    """The program a script would run for NAME, or the system's one when
    what PATH finds first is no package's; None when there is none."""
    path = shutil.which(name)
    if path and not checker.packages_of(path):
        system = system_lookup(name)
        if system:
            notes.append("%s: %s (first on PATH) is no package's; checked %s instead"
                         % (name, path, system))
            return system
    return path


# --- Gathering -------------------------------------------------------------

# The tools that CMake's probe of the toolchain looks for beside the
# compiler, each with a fallback (llvm-ar-14, else ar): what it found is
# what the machine happens to have, so one of an unlisted package is
# reported, not failed; the fallbacks are named in scripts/programs.txt.
TOOLCHAIN_PROBE = re.compile(r"CMAKE_(AR|RANLIB|NM|OBJCOPY|OBJDUMP|READELF|STRIP|LINKER|ADDR2LINE|"
                             r"DLLTOOL|(C|CXX)_COMPILER_(AR|RANLIB))$")


def cmake_cache(path):
    """(name, value) of the cache entries that name programs."""
    entries = []
    for line in read(path).splitlines():
        m = re.match(r"([\w.+-]+):(FILEPATH|INTERNAL|STRING)=(.*)$", line)
        if not m:
            continue
        name, kind, value = m.groups()
        if name in DASHBOARD_ENTRIES or name.startswith("pkgcfg_lib_"):
            continue
        if kind == "FILEPATH" or re.search(r"(_EXECUTABLE|_COMMAND)$", name):
            entries.append((name, value))
    return entries


def source_files(src, patterns):
    files = set()
    for pattern in patterns:
        files.update(glob.glob(os.path.join(src, pattern), recursive=True))
    return sorted(f for f in files if os.path.isfile(f) and "/build/" not in f[len(src):])


def main():
    if len(sys.argv) != 3:
        print("usage: packages_test.py SOURCE-DIR CMAKE-CACHE", file=sys.stderr)
        return 2
    src, cache = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not shutil.which("dpkg-query") or not shutil.which("dpkg"):
        print("skipped: no dpkg on this machine, so no package to check against")
        return 77

    listed = set(list_file(os.path.join(src, "scripts/packages.txt")))
    run = subprocess.run(["dpkg-query", "-W", "-f=${Package}\\t${Essential}\\t${db:Status-Abbrev}\\t"
                          "${Pre-Depends}, ${Depends}\\t${Provides}\\n"],
                         capture_output=True, text=True, check=True)
    essential, installed, depends, provides = set(), set(), {}, {}
    for line in run.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) < 5 or not fields[2].startswith("ii"):
            continue
        pkg = fields[0]
        installed.add(pkg)
        if fields[1] == "yes":
            essential.add(pkg)
        depends[pkg] = []
        for clause in fields[3].split(","):
            names = [re.sub(r"[\s(:].*", "", a.strip()) for a in clause.split("|")]
            names = [n for n in names if n]
            if names:
                depends[pkg].append(names)
        for name in fields[4].split(","):
            name = re.sub(r"[\s(:].*", "", name.strip())
            if name:
                provides.setdefault(name, set()).add(pkg)
    for pkg in sorted(listed - installed):
        fail("scripts/packages.txt: %s is not installed (scripts/install-deps)" % pkg)

    declared, ignored, indirect = {}, set(), set()
    for line in list_file(os.path.join(src, "scripts/programs.txt")):
        fields = line.split()
        if fields[0] == "ignore" and len(fields) >= 2:
            ignored.add(fields[1])
        elif len(fields) == 2:
            declared[fields[0]] = fields[1]
        elif len(fields) >= 4 and fields[2] == "via":
            # Run by another program (cpack runs file), not by the code.
            declared[fields[0]] = fields[1]
            indirect.add(fields[0])
        else:
            fail("scripts/programs.txt: cannot read %r" % line)
    for name, pkg in sorted(declared.items()):
        if pkg not in listed:
            fail("scripts/programs.txt: %s comes from %s, which is not in scripts/packages.txt"
                 % (name, pkg))

    checker = Checker(listed, essential, depends, provides)
    # name -> where the code runs it; paths -> where
    names, paths, required = {}, {}, {}

    def add_name(name, where, must_exist=False):
        if name in ignored:
            return
        names.setdefault(name, set()).add(where)
        if must_exist:
            required.setdefault(name, set()).add(where)

    def add_path(path, where):
        if path in ignored or path.endswith("/"):
            return
        paths.setdefault(path, set()).add(where)

    # What the code runs where the scan cannot see it must be here too.
    for name in sorted(indirect):
        add_name(name, "scripts/programs.txt", must_exist=True)

    # The build tree's cache.
    checker.prefetch([v for _, v in cmake_cache(cache) if v.startswith("/") and os.path.exists(v)])
    for entry, value in cmake_cache(cache):
        where = "CMakeCache.txt " + entry
        if value.endswith("-NOTFOUND"):
            if not entry.startswith("CMAKE_"):
                fail("%s: find_program found nothing (%s)" % (where, value))
            continue
        if not value.startswith("/") or not os.path.isfile(value) or not os.access(value, os.X_OK):
            continue
        if re.search(r"\.(so(\.\d+)*|a)$", value):
            continue
        pkgs = checker.packages_of(value)
        if TOOLCHAIN_PROBE.match(entry) and pkgs and not checker.allowed(pkgs):
            notes.append("%s: %s, from %s, which the list does not bring: the toolchain probe "
                         "took what this machine has" % (where, value, ", ".join(sorted(pkgs))))
            continue
        if not pkgs:
            system = system_lookup(os.path.basename(value))
            if system:
                notes.append("%s: %s is no package's; checked %s instead" % (where, value, system))
                value = system
        add_path(value, where)
        add_name(os.path.basename(value), where)

    guest_files = set(source_files(src, GUEST_FILES))
    # A scenario's host part, named by a guest test (boot_with_host), runs on
    # the host.
    for f in source_files(src, ["tests/guest/*.cpp"]):
        for call in re.findall(r"boot_with_host\(([^;]*)", read(f)):
            for name in re.findall(r"\"(\w+)\"", call)[1:2]:
                guest_files.discard(os.path.join(src, "tests/guest/scenarios", name + ".sh"))
    candidates = source_files(src, ["scripts/**/*", "tests/**/*", "bench/**/*", ".ci/*"])
    shell, python, cxx, cmake = [], [], [], []
    for f in candidates:
        if f.endswith((".cpp", ".h")):
            cxx.append(f)
        elif f.endswith(".py"):
            python.append(f)
        elif f.endswith((".cmake", "CMakeLists.txt")):
            cmake.append(f)
        elif f.endswith(".sh") or f in guest_files:
            shell.append(f)
        elif not f.endswith(".txt"):
            head = read(f)[:200]
            if re.match(r"#!.*python", head):
                python.append(f)
            elif re.match(r"#!.*\b(ba)?sh\b", head):
                shell.append(f)
    cmake += source_files(src, ["CMakeLists.txt", "cmake/*.cmake", "*/CMakeLists.txt"])
    cmake = sorted(set(cmake))

    # What the guest holds: busybox's applets and the files build-base copies.
    build_base = read(os.path.join(src, "scripts/guest/build-base"))
    guest_base = set()
    # (slurm_programs: the Slurm layer, in the guests of the runs that ask
    # for it.)
    for array in ("programs", "plugins", "plain_files", "slurm_programs"):
        m = re.search(r"(?ms)^%s=\((.*?)\)" % array, build_base)
        if not m:
            fail("scripts/guest/build-base: no %s=(...) list found" % array)
            continue
        for p in m.group(1).split():
            guest_base.add(p)
            add_path(p, "scripts/guest/build-base (copied into the guest)")
    # The libraries of what is copied, as build-base finds them (ldd).
    for p in sorted(guest_base):
        if not os.path.exists(p):
            continue
        run = subprocess.run(["ldd", p], capture_output=True, text=True)
        for lib in re.findall(r"=> (/\S+)|^\s*(/\S+) \(", run.stdout, re.M):
            add_path(lib[0] or lib[1], "scripts/guest/build-base (a library copied into the guest)")
    busybox = system_lookup("busybox")
    applets = set()
    if busybox:
        run = subprocess.run([busybox, "--list"], capture_output=True, text=True)
        applets = set(run.stdout.split())

    for f in shell:
        rel = os.path.relpath(f, src)
        text = read(f)
        for interpreter in shebang(text):
            if interpreter.startswith("/"):
                add_path(interpreter, rel + " (#!)")
            else:
                add_name(interpreter, rel + " (#!)", must_exist=True)
        code = shell_code(text)
        for name in command_v_names(text):
            add_name(name, rel, must_exist=True)
        if f in guest_files:
            # Inside the guest: program paths must be there.
            for p in shell_paths(code):
                if re.match(r"/(usr/)?(s?bin|libexec)/", p) and p not in guest_base:
                    applet = p == "/usr/libexec/busybox" or (
                        p.startswith("/usr/libexec/busybox/") and os.path.basename(p) in applets)
                    if not applet:
                        fail("%s: runs %s, which the guest's base does not hold "
                             "(scripts/guest/build-base)" % (rel, p))
            continue
        words, _ = shell_words(code)
        for w in words:
            add_name(w, rel)
        for p in shell_paths(code):
            add_path(p, rel)

    for f in python:
        rel = os.path.relpath(f, src)
        text = read(f)
        for interpreter in shebang(text):
            add_path(interpreter, rel + " (#!)")
        for name in re.findall(r"shutil\.which\(\s*[\"']([\w.+-]+)", text):
            add_name(name, rel, must_exist=True)
        for name in re.findall(r"subprocess\.\w+\(\s*\[\s*[\"']([\w./+-]+)", text):
            (add_path if name.startswith("/") else add_name)(name, rel)

    for f in cxx:
        rel = os.path.relpath(f, src)
        text = read(f)
        # The program of each popen/system/exec call that names it: its
        # first argument, or either side of a ?: there.
        for call in re.finditer(r"\b(popen|system|execlp|execvp|execl|execv)\s*\(([^;]*)", text):
            argument = re.match(r"\s*((?:[^,\"]|\"(?:[^\"\\]|\\.)*\")*)", call.group(2)).group(1)
            for literal in re.findall(r"\"((?:[^\"\\]|\\.)*)\"", argument):
                first = literal.split(" ", 1)[0]
                if first.startswith("/"):
                    add_path(first, rel)
                elif re.fullmatch(r"[\w.+-]+", first):
                    add_name(first, rel, must_exist=True)

    # Programs the build makes: its targets, and the guest suites' binaries
    # (named after their sources).
    targets = {os.path.splitext(os.path.basename(f))[0]
               for f in source_files(src, ["tests/**/*.cpp", "bench/*.cpp"])}
    for f in cmake:
        targets.update(re.findall(r"add_(?:executable|custom_target)\(\s*([\w.+-]+)",
                                  re.sub(r"#[^\n]*", "", read(f))))
    for f in cmake:
        rel = os.path.relpath(f, src)
        text = re.sub(r"#[^\n]*", "", read(f))
        for m in re.finditer(r"find_program\(\s*\w+\s+(?:NAMES\s+)?([^)]*)\)", text):
            for name in m.group(1).split():
                if name.isupper() or name.startswith("$"):
                    break
                add_name(name, rel, must_exist=True)
        for m in re.finditer(r"\bCOMMAND\s+([\w.+-]+)", text):
            if m.group(1) not in targets:
                add_name(m.group(1), rel, must_exist=True)

    # The documents' sh blocks, and their inline commands: code spans of a
    # word and an option ("man -l man/totemiba-test.1", "ctest -V").
    for doc in ["README.md"] + sorted(glob.glob(os.path.join(src, "docs", "*.md"))):
        rel = os.path.relpath(os.path.join(src, doc), src)
        text = read(os.path.join(src, doc))
        for block in re.findall(r"(?ms)^ *```sh\n(.*?)^ *```", text):
            words, _ = shell_words(shell_code(block))
            for w in words:
                add_name(w, rel)
        for span in re.findall(r"`([^`]+)`", re.sub(r"(?ms)^ *```.*?^ *```", "", text)):
            words = span.split()
            if len(words) >= 2 and re.fullmatch(r"[a-z][\w.+-]*", words[0]) and words[1].startswith("-"):
                add_name(words[0], rel)

    # Words that name programs of this machine; the rest are no programs.
    checker.prefetch([p for p in (shutil.which(n) for n in names) if p]
                     + [p for p in paths if os.path.exists(p)])
    found = {}
    for name, where in sorted(names.items()):
        # The project's own programs, wherever cmake --install put them.
        if name in targets:
            continue
        path = resolve(checker, name)
        if path is None:
            if name in declared or name in required:
                fail("%s: not on this machine (from %s; used by %s)"
                     % (name, declared.get(name, "an unknown package"),
                        ", ".join(sorted(where))))
            continue
        found[name] = path
        add_path(path, "%s (%s)" % (name, ", ".join(sorted(where))))

    for path, where in sorted(paths.items()):
        what = "%s (%s)" % (path, ", ".join(sorted(where)))
        if not os.path.exists(path):
            fail("%s: missing on this machine" % what)
            continue
        checker.check_file(what, path)

    for name, path in sorted(found.items()):
        pkgs = checker.packages_of(path)
        if pkgs & essential:
            continue
        if name not in declared:
            fail("%s (%s, from %s): not named in scripts/programs.txt"
                 % (name, path, ", ".join(sorted(pkgs)) or "no package"))
        elif not checker.brings(declared[name], pkgs):
            fail("%s (%s): scripts/programs.txt says %s, but that does not bring %s"
                 % (name, path, declared[name], ", ".join(sorted(pkgs))))
    for name in sorted(set(declared) - indirect - set(names)
                       - {os.path.basename(p) for p in paths}):
        fail("scripts/programs.txt: %s is not run by the code any more" % name)

    for line in notes:
        print("note: " + line)
    checked = sorted(found)
    print("checked %d programs and %d files: %s" % (len(checked), len(paths), " ".join(checked)))
    for line in failures:
        print("FAIL: " + line)
    if failures:
        print("%d failures" % len(failures))
        return 1
    print("every program comes from a listed or an Essential package")
    return 0


if __name__ == "__main__":
    sys.exit(main())
