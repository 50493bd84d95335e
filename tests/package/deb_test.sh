#!/usr/bin/env bash
# deb_test.sh SOURCE WORKDIR VERSION FIXTURES
#
# Makes the Debian packages the way a packager does, from a copy of the
# source tree so that neither the checkout nor its parent folder gets the
# results: the source package (dpkg-buildpackage -S -us -uc) from a copy
# that holds what a used checkout does (build trees, the guests' cache,
# Python's byte code), which must leave all of it out and be lintian clean;
# then the binary package (dpkg-buildpackage -us -uc -b) from that source
# package unpacked, as a build daemon makes it. The binary package is held
# to lintian, its control fields, contents and hardening checked, and it is
# installed with dpkg into a fresh
# root that holds only the packages it depends on (taken from this
# machine's installation, with their dpkg status; no Recommends, so no
# matplotlib) and runs the installed programs there under chroot: both
# programs, and totemiba-fabric-matrix over a clean cluster's summaries and
# over the installed check's own failed run. A dependency missing from
# Depends shows as a program that cannot start in that root; a Depends this
# machine cannot satisfy, as a failed dpkg --install. Needs root (dpkg
# --root, chroot): exits 77 (skipped) otherwise.
set -euo pipefail
source=$1 work=$2 version=$3 fixtures=$4

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the package into a root of its own and chroot need root"
    exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work/src"

# The source tree as git sees it (tracked and new files, nothing ignored:
# no build trees, no leftovers of an earlier package build), or whole
# without git.
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
    git -C "$source" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' path; do
            [ -e "$source/$path" ] && printf '%s\0' "$path"
        done | tar -C "$source" --null -T - -cf - | tar -C "$work/src" -xf -
else
    tar -C "$source" --exclude=./build --exclude=./.cache -cf - . | tar -C "$work/src" -xf -
fi

# lintian, every tag shown (-I -E --pedantic): none may remain.
command -v lintian >/dev/null || fail "lintian is not installed (scripts/install-deps)"
lintian_clean() {
    local names
    names=$(basename -a "$@" | paste -sd ' ')
    lintian -I -E --pedantic "$@" >"$work/lintian.txt" 2>&1 || true
    if grep -E '^[EWIPXO]: ' "$work/lintian.txt" >&2; then
        fail "lintian has tags on $names"
    fi
    echo "lintian -I -E --pedantic $names: no tags"
}

# The source package, from a checkout where the tests and the guests have
# run: what they leave must stay out of it, and nothing else.
(cd "$work/src" && find . \( -type f -o -type l \) ! -path ./.gitignore | sed 's|^\./||' | sort) \
    >"$work/source-files"
mkdir -p "$work/src/build/release/tools" "$work/src/.cache/guest" "$work/src/tests/packages/__pycache__"
head -c 65536 /dev/zero >"$work/src/build/release/tools/totemiba-test"
head -c 65536 /dev/zero >"$work/src/.cache/guest/base.cpio"
: >"$work/src/tests/packages/__pycache__/packages_test.cpython-311.pyc"
(cd "$work/src" && dpkg-buildpackage -S -us -uc) >"$work/source.log" 2>&1 ||
    { tail -40 "$work/source.log" >&2; fail "dpkg-buildpackage -S -us -uc failed (log: $work/source.log)"; }
dsc=$work/totemiba-test_${version}.dsc
tarball=$work/totemiba-test_${version}.tar.xz
[ -f "$dsc" ] && [ -f "$tarball" ] && [ -f "$work/totemiba-test_${version}_source.changes" ] ||
    fail "no source package beside the build: $(ls "$work")"
tar -tJf "$tarball" | sed 's|^[^/]*/||' | grep -v -e '/$' -e '^$' | sort >"$work/tarball-files"
diff -u "$work/source-files" "$work/tarball-files" >&2 ||
    fail "the source package's files are not the source tree's (- missing, + added)"
echo "source package: $(basename "$tarball"), $(wc -l <"$work/tarball-files") files, $(stat -c %s "$tarball") bytes"
lintian_clean "$dsc" "$work/totemiba-test_${version}_source.changes"

# The binary package, from the source package alone.
dpkg-source -x "$dsc" "$work/unpacked-src" >"$work/unpack.log" 2>&1 ||
    { cat "$work/unpack.log" >&2; fail "dpkg-source -x $(basename "$dsc") failed"; }
(cd "$work/unpacked-src" && dpkg-buildpackage -us -uc -b) >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log" >&2; fail "dpkg-buildpackage -us -uc -b failed (log: $work/build.log)"; }
changes=$work/totemiba-test_${version}_$(dpkg --print-architecture).changes
deb=$work/totemiba-test_${version}_$(dpkg --print-architecture).deb
[ -f "$changes" ] && [ -f "$deb" ] || fail "no $(basename "$deb") beside the build: $(ls "$work")"
echo "package: $(basename "$deb")"
lintian_clean "$changes"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = totemiba-test ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version (debian/changelog)"
[[ "$(field Maintainer)" =~ ^[^\<]+\ \<[^@\>]+@[^\>]+\>$ ]] || fail "Maintainer: $(field Maintainer)"
depends=$(field Depends)
echo "Depends: $depends"
has() { [[ ", $1," == *", $2 "* || ", $1," == *", $2,"* ]]; }
for pkg in libibverbs1 librdmacm1 libc6 python3 python3-clustershell; do
    has "$depends" "$pkg" || fail "Depends lacks $pkg"
done
recommends=$(field Recommends)
for pkg in ibverbs-providers python3-matplotlib; do
    has "$recommends" "$pkg" || fail "Recommends lacks $pkg: $recommends"
done

# Contents.
dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
expect_file() { grep -qx "$1" "$work/contents" || fail "package lacks $1"; }
for program in totemiba-test totemiba-check totemiba-fabric-matrix; do
    expect_file "./usr/bin/$program"
    expect_file "./usr/share/man/man1/$program.1.gz"
done
expect_file ./usr/share/doc/totemiba-test/copyright
expect_file ./usr/share/doc/totemiba-test/changelog.gz

# Debian's hardening: position-independent, bound now, fortified.
mkdir -p "$work/unpacked"
dpkg-deb -x "$deb" "$work/unpacked"
for program in totemiba-test totemiba-check; do
    binary=$work/unpacked/usr/bin/$program
    # (grep -q would end readelf early, and pipefail report its SIGPIPE.)
    grep -q 'FLAGS_1.*NOW.*PIE' <<<"$(readelf -d "$binary")" || fail "$program is not PIE with BIND_NOW"
    grep -q '__[a-z_]*_chk@' <<<"$(readelf --dyn-syms --wide "$binary")" ||
        fail "$program calls no fortified function"
done

# The dependencies' closure on this machine: package names, one a line.
# An alternative "a | b" takes the first one installed; version constraints
# are met by this machine's own versions, which dpkg checks again below.
installed() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
dep_names() {
    tr ',' '\n' <<<"$1" | while read -r alternatives; do
        [ -n "$alternatives" ] || continue
        IFS='|' read -ra alts <<<"$alternatives"
        for a in "${alts[@]}"; do
            name=$(awk '{ print $1 }' <<<"$a")
            name=${name%%:*}
            if installed "$name"; then
                echo "$name"
                break
            fi
        done
    done
}
declare -A closure=()
queue=($(dep_names "$depends, $(field Pre-Depends 2>/dev/null || true)"))
while [ "${#queue[@]}" -gt 0 ]; do
    pkg=${queue[0]}
    queue=("${queue[@]:1}")
    [ -n "${closure[$pkg]:-}" ] && continue
    closure[$pkg]=1
    queue+=($(dep_names "$(dpkg-query -W -f='${Depends}, ${Pre-Depends}' "$pkg")"))
done
echo "root holds: ${!closure[*]}"
[ -z "${closure[python3-matplotlib]:-}" ] || fail "matplotlib is in the Depends' closure"

# The root: Debian's merged /usr, the closure's files and dpkg status.
root=$work/root
mkdir -p "$root"/usr/{bin,sbin,lib,lib64} "$root"/var/lib/dpkg/{info,updates,triggers} "$root"/tmp
for d in bin sbin lib lib64; do ln -s "usr/$d" "$root/$d"; done
: >"$root/var/lib/dpkg/status"
: >"$root/var/lib/dpkg/available"
for pkg in "${!closure[@]}"; do
    dpkg-query -s "$pkg" >>"$root/var/lib/dpkg/status"
    echo >>"$root/var/lib/dpkg/status"
    dpkg-query -L "$pkg" |
        tee "$root/var/lib/dpkg/info/$(dpkg-query -W -f='${binary:Package}' "$pkg").list"
done | sort -u | while read -r path; do
    if [ -e "$path" ] && [ ! -d "$path" ]; then
        printf '%s\n' "${path#/}"
    fi
done >"$work/files"
tar -C / --no-recursion -cf - -T "$work/files" | tar -C "$root" --keep-directory-symlink -xf -

dpkg --root="$root" --force-script-chrootless --install "$deb" >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg --install into the clean root failed"; }
[ "$(dpkg-query --root="$root" -W -f='${Status} ${Version}' totemiba-test)" = \
  "install ok installed $version" ] || fail "dpkg does not list totemiba-test $version as installed"
[ -x "$root/usr/bin/totemiba-test" ] || fail "no /usr/bin/totemiba-test in the root"

# The installed driver: there is no RDMA device in the root, so it stops at
# the event channel and keeps running until it is killed.
out=$work/run.stdout
timeout -s TERM 2 chroot "$root" /usr/bin/totemiba-test -i 127.0.0.1 >"$out" 2>"$work/run.stderr" || true
cat "$out"
cat "$work/run.stderr" >&2
expected=$'addr: 127.0.0.1\nfamily 2\ninitialize:\npollrun\nmcast_bind\ncouldn\'t create rdma channel'
[ "$(cat "$out")" = "$expected" ] || fail "the installed driver's trace differs from the expected one"

# --version: the package's own version, on standard output, status 0.
vout=$(chroot "$root" /usr/bin/totemiba-test --version) || fail "--version exited $?"
[ "$vout" = "totemiba-test $version" ] || fail "--version printed '$vout', not 'totemiba-test $version'"
echo "--version: $vout"

# The cluster check: its version, and without an RDMA device status 3 with
# its cause on standard error. Its output (both streams, as a launcher with
# 2>&1 collects them) is one host's file for the matrix below.
cout=$(chroot "$root" /usr/bin/totemiba-check --version) || fail "totemiba-check --version exited $?"
[ "$cout" = "totemiba-check $version" ] || fail "totemiba-check --version printed '$cout'"
mkdir -p "$root/tmp/failed"
status=0
timeout -s TERM 20 chroot "$root" /usr/bin/totemiba-check -i 127.0.0.1 -t 1 --json \
    >"$root/tmp/failed/thishost" 2>&1 || status=$?
cat "$root/tmp/failed/thishost" >&2
[ "$status" = 3 ] || fail "the installed totemiba-check without a device exited $status, not 3"
cause=$(grep -m1 -o 'totemiba-check: [^"]*' "$root/tmp/failed/thishost") ||
    fail "the failed check said nothing of its cause"

# The matrix, installed without matplotlib: the text matrix of a clean
# cluster, exit 0, and only the PNG left out.
mkdir -p "$root/tmp/all-ok"
cp "$fixtures"/all-ok/*.json "$root/tmp/all-ok/"
status=0
chroot "$root" /usr/bin/totemiba-fabric-matrix -w 'node[1-4]' --png /tmp/matrix.png /tmp/all-ok \
    >"$work/matrix.txt" 2>"$work/matrix.err" || status=$?
cat "$work/matrix.txt"
cat "$work/matrix.err" >&2
[ "$status" = 0 ] || fail "the installed matrix of a clean cluster exited $status, not 0"
grep -q '^node4 (10\.77\.1\.4) ' "$work/matrix.txt" || fail "the matrix lacks node4's row"
grep -q 'no PNG without matplotlib' "$work/matrix.err" || fail "the matrix did not say why it made no PNG"
[ ! -e "$root/tmp/matrix.png" ] || fail "a PNG without matplotlib"

# The check's own failed run: a host without a report, its cause named, and
# the host expected but absent beside it; exit 1.
status=0
chroot "$root" /usr/bin/totemiba-fabric-matrix -w thishost,otherhost /tmp/failed \
    >"$work/failed-matrix.txt" 2>&1 || status=$?
cat "$work/failed-matrix.txt"
[ "$status" = 1 ] || fail "the matrix over a failed run exited $status, not 1"
grep -F "thishost (no report): " "$work/failed-matrix.txt" | grep -qF "$cause" ||
    fail "the matrix does not give the failed host's cause"
grep -qF "otherhost (no report): no output" "$work/failed-matrix.txt" ||
    fail "the matrix does not show the absent host"
echo "ok"
