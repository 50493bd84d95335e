#!/usr/bin/env bash
# deb_test.sh CPACK CPACK_CONFIG WORKDIR VERSION [MANPAGE_SOURCE]
#
# Makes the Debian package of a build tree with CPack, checks its control
# fields and contents, installs it with dpkg into a fresh root that holds
# only the packages it depends on (taken from this machine's installation,
# with their dpkg status) and runs the installed driver there under chroot.
# A dependency missing from the package's Depends shows as a driver that
# cannot start in that root; a Depends this machine cannot satisfy, as a
# failed dpkg --install. Needs root (dpkg --root, chroot): exits 77 (skipped)
# otherwise.
set -euo pipefail
cpack=$1 config=$2 work=$3 version=$4 manpage=${5:-}

if [ "$(id -u)" -ne 0 ]; then
    echo "skipped: installing the package into a root of its own and chroot need root"
    exit 77
fi

fail() { echo "FAIL: $*" >&2; exit 1; }

rm -rf "$work"
mkdir -p "$work"
"$cpack" -G DEB --config "$config" -B "$work/cpack" >"$work/cpack.log" 2>&1 ||
    { cat "$work/cpack.log" >&2; fail "cpack -G DEB failed"; }
debs=("$work"/cpack/*.deb)
[ "${#debs[@]}" -eq 1 ] && [ -f "${debs[0]}" ] || fail "cpack made no single .deb: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

# Control fields.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = totemiba-test ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
depends=$(field Depends)
echo "Depends: $depends"
for lib in libibverbs1 librdmacm1 libc6; do
    [[ ", $depends," == *", $lib "* || ", $depends," == *", $lib,"* ]] ||
        fail "Depends lacks $lib"
done

# Contents.
dpkg-deb -c "$deb" | awk '{ print $6 }' >"$work/contents"
expect_file() { grep -qx "$1" "$work/contents" || fail "package lacks $1"; }
expect_file ./usr/bin/totemiba-test
expect_file ./usr/bin/totemiba-check
expect_file ./usr/share/doc/totemiba-test/copyright
if [ -n "$manpage" ] && [ -f "$manpage" ]; then
    grep -qE '^\./usr/share/man/man1/totemiba-test\.1(\.gz)?$' "$work/contents" ||
        fail "package lacks the manual page"
    grep -qE '^\./usr/share/man/man1/totemiba-check\.1(\.gz)?$' "$work/contents" ||
        fail "package lacks totemiba-check's manual page"
fi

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
# its cause on standard error.
cout=$(chroot "$root" /usr/bin/totemiba-check --version) || fail "totemiba-check --version exited $?"
[ "$cout" = "totemiba-check $version" ] || fail "totemiba-check --version printed '$cout'"
status=0
timeout -s TERM 20 chroot "$root" /usr/bin/totemiba-check -i 127.0.0.1 -t 1 >/dev/null \
    2>"$work/check.stderr" || status=$?
cat "$work/check.stderr" >&2
[ "$status" = 3 ] || fail "the installed totemiba-check without a device exited $status, not 3"
echo "ok"
