# The shared libraries that go into a guest with a program, as ldd finds them
# on this machine: sourced (bash) by build-base, for the guest's base, and by
# run, for each run's payload.

# libraries FILE...: the libraries of the files, one absolute path a line,
# each once. A static program has none: ldd fails on it.
libraries() {
    local f
    for f in "$@"; do
        { ldd "$f" 2>/dev/null || true; } |
            awk '/=> \// { print $3 } /^[[:space:]]*\/[^ ]+ \(/ { print $1 }'
    done | sort -u
}

# copy_libraries ROOT FILE...: the libraries of the files copied into the
# tree ROOT, each at its own path, under /usr for one that ldd names under
# /lib or /lib64: the guest's /lib and /lib64 are links into /usr (as on
# Debian), which an archive entry for a directory /lib would replace.
copy_libraries() {
    local root=$1 lib dest
    shift
    while read -r lib; do
        dest=$lib
        case "$lib" in
            /lib/* | /lib64/*) dest=/usr$lib ;;
        esac
        mkdir -p "$root/$(dirname "$dest")"
        cp -L "$lib" "$root/$dest"
    done < <(libraries "$@")
}
