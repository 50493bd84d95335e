# The scenario helpers' waits on this host, under busybox sh as in the guest:
# each gives up at its bound whatever became of the process it waits for,
# and a status kept is the process's own.
#   busybox sh tests/guest/lib_test.sh LIB.SH
LIB=$1
. "$LIB"
OUT=$(mktemp -d)
GUEST_ID=host
# lib.sh keeps its process files in /tmp by name: names of this run only.
T=lib-test-$$
failures=0
check() {
    if [ "$2" = "$3" ]; then
        echo "ok   $1"
    else
        echo "FAIL $1: got '$2', want '$3'"
        failures=$((failures + 1))
    fi
}
# bounded HELPER ARGS...: the helper's status, run in a shell of its own that
# is killed after a minute if the helper's own bound fails.
bounded() {
    OUT=$OUT GUEST_ID=$GUEST_ID timeout 60 busybox sh -c '. "$0"; "$@"' "$LIB" "$@" >/dev/null
    echo $?
}

spawn "$T-done" sh -c 'exit 3'
wait_exit "$T-done" 10
check "status of an ended process" "$? $(cat "$OUT/$T-done.status")" "0 3"

# A name used again is the new process, not the ended one of the same name.
spawn "$T-done" sh -c 'sleep 1; exit 4'
wait_exit "$T-done" 10
check "status of a process of a name used again" "$? $(cat "$OUT/$T-done.status")" "0 4"

spawn "$T-endless" sleep 120
check "time-out on a process that runs on" "$(bounded wait_exit "$T-endless" 1)" 1
kill -KILL "$(pid_of "$T-endless")"

# The process has ended but the subshell that keeps its status is gone with
# it: no status ever comes. (An ended and reaped process stands for it.)
sh -c 'exit 0' &
gone=$!
wait "$gone"
echo "$gone" >"/tmp/$T-orphan.pid"
check "time-out when no status can come" "$(bounded wait_exit "$T-orphan" 1)" 1

check "time-out of wait_for" "$(bounded wait_for "$OUT/$T-done.stdout" nothing 1)" 1
check "time-out of wait_count" "$(bounded wait_count "$OUT/$T-done.stdout" . 1 1)" 1

# poll_until: the command's first success ends the wait, in time; a command
# that never succeeds is tried SECONDS * 10 times.
(sleep 1; echo ready >"$OUT/$T-late") &
check "poll_until ends at the command's success" \
    "$(bounded poll_until 10 grep -q ready "$OUT/$T-late" 2>/dev/null)" 0
check "wait_for a line that comes" "$(bounded wait_for "$OUT/$T-late" '^ready$' 10)" 0
check "wait_count of lines there" "$(bounded wait_count "$OUT/$T-late" . 1 10)" 0
: >"$OUT/$T-tries"
tried() { echo try >>"$OUT/$T-tries"; false; }
poll_until 1 tried
check "poll_until's tries in its bound" "$? $(wc -l <"$OUT/$T-tries")" "1 10"

rm -rf "$OUT" /tmp/"$T"-*
[ "$failures" = 0 ]
