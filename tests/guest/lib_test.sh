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
# that never succeeds is tried until the bound has passed by the clock, not
# a number of tries: a slow command does not stretch it (20 tries of a
# 1-second command would be 22 s).
(sleep 1; echo ready >"$OUT/$T-late") &
check "poll_until ends at the command's success" \
    "$(bounded poll_until 10 grep -q ready "$OUT/$T-late" 2>/dev/null)" 0
check "wait_for a line that comes" "$(bounded wait_for "$OUT/$T-late" '^ready$' 10)" 0
check "wait_count of lines there" "$(bounded wait_count "$OUT/$T-late" . 1 10)" 0
# within STATUS T0 LOW HIGH: "STATUS in time" when STATUS is not 0 and the
# seconds since T0 (uptime_cs) are from LOW to below HIGH.
within() {
    local spent=$(( $(uptime_cs) - $2 ))
    if [ "$1" != 0 ] && [ $spent -ge $(($3 * 100)) ] && [ $spent -lt $(($4 * 100)) ]; then
        echo "failed in time"
    else
        echo "status $1 after $spent cs"
    fi
}
slow() { sleep 1; false; }
t0=$(uptime_cs)
poll_until 2 slow
check "poll_until's bound is time, whatever a try takes" "$(within $? "$t0" 2 6)" "failed in time"

# knock against a listener on loopback that takes the connection and never
# ends it, and against one whose queue of connections is full (the SYN is
# dropped, as on a link that passes nothing): each knock gives up within its
# bound. The listener (python3: busybox has none that holds) fills its own
# queue of one with a connection of its own once it has held the first.
python3 -c '
import socket, sys, time
held = socket.socket()
held.bind(("127.0.0.1", 0))
held.listen(0)
open(sys.argv[1] + ".tmp", "w").write(str(held.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
first, _ = held.accept()
own = socket.create_connection(held.getsockname())
time.sleep(120)
' "$OUT/$T-port" &
listener=$!
poll_until 10 [ -e "$OUT/$T-port" ]
port=$(cat "$OUT/$T-port")
t0=$(uptime_cs)
bounded knock 127.0.0.1 "$port" >"$OUT/$T-knock" 2>/dev/null
check "knock on a listener that never ends the exchange" \
    "$(within "$(cat "$OUT/$T-knock")" "$t0" 0 $((KNOCK_SECONDS + 5)))" "failed in time"
t0=$(uptime_cs)
bounded knock 127.0.0.1 "$port" >"$OUT/$T-knock" 2>/dev/null
# Within the connect's bound, well before the exchange's.
check "knock on a listener that takes no connection" \
    "$(within "$(cat "$OUT/$T-knock")" "$t0" 0 $((KNOCK_SECONDS - 3)))" "failed in time"
kill "$listener"
wait "$listener" 2>/dev/null

# A barrier that no other guest comes to gives up at its bound for all of
# them (not the bound for each guest and port), and leaves its rank as the
# step the scenario was in. (127.0.0.2 and .3 are loopback: no listener.)
t0=$(uptime_cs)
step flood >/dev/null
GUEST_ID=1 GUEST_COUNT=3 barrier 127.0.0 2 >/dev/null
check "barrier's bound for all the guests" "$(within $? "$t0" 2 5)" "failed in time"
check "the step of a barrier" "$(cat "$OUT/step")" "flood: barrier 1"

rm -rf "$OUT" /tmp/"$T"-*
[ "$failures" = 0 ]
