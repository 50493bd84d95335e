# The host's part of scenarios/cluster.sh, run by scripts/guest/run --host
# in the run's network namespace: clush starts totemiba-check on the guests
# g1..gN over SSH, in phases, and keeps what each guest printed:
#
#   HOST_OUT/PHASE/out/gK, HOST_OUT/PHASE/err/gK   the check's output, error
#   HOST_OUT/PHASE/stdout                          clush's output, "gK: LINE"
#   HOST_OUT/PHASE/clush                           clush's own diagnostics
#                                                  (each non-zero exit status)
#   HOST_OUT/PHASE/matrix.txt, matrix.png,         scripts/fabric-matrix over
#   matrix.status                                  clush's output
#   HOST_OUT/times                                 "PHASE SECONDS" when each
#                                                  phase ended, from the start
#
#   HOST_OUT/pdsh/stdout, stderr, status          the same through pdsh
#   HOST_OUT/pdsh/exit-codes, rcmd                 pdsh's status for a host it
#                                                  cannot reach, without -S and
#                                                  with it; its default rcmd
#
# Phases: staggered (guest k starts k seconds late), dropped (guest 3's
# outgoing RoCE datagrams dropped by tc), mckey (mckey in guest 2 sends on
# the group meanwhile), mtu (-S above the active MTU), lossy (netem losing
# 10 % of guest 3's outgoing frames), killed and frozen (guest 4's check
# killed, or stopped for 3 s, 4 s into its run; each collated with -w),
# named (guests 3 and 4's checks killed, every check given the hosts by
# name with -H), mtu-mismatch (guest 3's
# NIC at MTU 1000), window (starts spread over 12 s, with -w 30), then
# absent and pdsh:
# five hosts expected, the fifth (g5) a port where nothing listens, by
# clush and then by pdsh (-R ssh -S), each collated with -w g[1-5].
set -u
here=$(cd "$(dirname "$0")" && pwd)
matrix=$here/../../../scripts/fabric-matrix
nodes="g[1-$GUEST_COUNT]"
CHECK="/payload/totemiba-check -i 10.77.1.0 -n $GUEST_COUNT -t 10 --json"
TC=/usr/sbin/tc
DROPPED=3

start=$(date +%s.%N)
# stamp PHASE: the time since the start, for HOST_OUT/times.
stamp() {
    awk -v phase="$1" -v now="$(date +%s.%N)" -v start="$start" \
        'BEGIN { printf "%s %.1f\n", phase, now - start }' >>"$HOST_OUT/times"
}

# on NODES PHASE COMMAND: COMMAND on NODES, the outputs under HOST_OUT/PHASE.
SSH_CONFIG=$GUEST_SSH_CONFIG
on() {
    local nodes=$1 phase=$2
    shift 2
    # Made here: two launches of one phase at once would race to make them.
    mkdir -p "$HOST_OUT/$phase/out" "$HOST_OUT/$phase/err"
    clush -o "-F $SSH_CONFIG" -w "$nodes" \
        --outdir "$HOST_OUT/$phase/out" --errdir "$HOST_OUT/$phase/err" "$@" \
        >>"$HOST_OUT/$phase/stdout" 2>>"$HOST_OUT/$phase/clush"
}

# collate PHASE [ARGUMENTS]: the matrix of who hears whom over the phase's
# outputs (clush's prefixed lines, unless ARGUMENTS say otherwise).
collate() {
    [ -x "$matrix" ] || return 0
    local phase=$1
    shift
    [ $# -gt 0 ] || set -- "$HOST_OUT/$phase/stdout"
    "$matrix" --png "$HOST_OUT/$phase/matrix.png" "$@" \
        >"$HOST_OUT/$phase/matrix.txt" 2>"$HOST_OUT/$phase/matrix.err"
    echo $? >"$HOST_OUT/$phase/matrix.status"
}

on "$nodes" staggered 'sleep $(cat /etc/guest-id); '"$CHECK"
collate staggered
stamp staggered

on g$DROPPED tc "$TC qdisc add dev eth0 root handle 1: prio &&
    $TC filter add dev eth0 parent 1: protocol ip prio 1 u32 \
        match ip protocol 17 0xff match ip dport 4791 0xffff action drop"
on "$nodes" dropped "$CHECK"
on g$DROPPED tc "$TC -s filter show dev eth0; $TC qdisc del dev eth0 root"
collate dropped
stamp dropped

# mckey sends 20 datagrams about 3 s after its join, while every check runs.
on g2 sender 'sleep 2; LD_PRELOAD=/usr/libexec/coreutils/libstdbuf.so _STDBUF_O=L /usr/bin/mckey -m 239.255.1.1 -b 10.77.1.2 -s -C 20' &
sender=$!
on "$nodes" mckey "$CHECK"
wait $sender
collate mckey
stamp mckey

on "$nodes" mtu '/payload/totemiba-check -i 10.77.1.0 -n '"$GUEST_COUNT"' -t 1 -S 1025 --json'
# No summary from any host: each one's line on clush's standard error.
cat "$HOST_OUT/mtu/stdout" "$HOST_OUT/mtu/clush" | collate mtu -w "$nodes" -
stamp mtu

# Guest 3's outgoing datagrams on the segment 10 % lost (netem on its NIC):
# it hears every peer, the peers lose some of its probes, and their reports
# tell it so.
on g$DROPPED netem "$TC qdisc add dev eth0 root netem loss 10%"
on "$nodes" lossy "$CHECK"
on g$DROPPED netem "$TC -s qdisc show dev eth0; $TC qdisc del dev eth0 root"
collate lossy
stamp lossy

# Guest 4's check killed (SIGKILL) 4 s after it started: its peers see it
# stop, with no probe of it lost. It leaves no output.
on g4 killed "$CHECK & p=\$!; sleep 4; kill -KILL \$p; wait \$p; true" &
killer=$!
on "g[1-3]" killed "$CHECK"
wait $killer
collate killed -w "$nodes" "$HOST_OUT/killed/stdout"
stamp killed

# Guest 4's check frozen (SIGSTOP) for 3 s, 4 s after it started.
on g4 frozen "$CHECK & p=\$!; sleep 4; kill -STOP \$p; sleep 3; kill -CONT \$p; wait \$p" &
freezer=$!
on "g[1-3]" frozen "$CHECK"
wait $freezer
collate frozen -w "$nodes" "$HOST_OUT/frozen/stdout"
stamp frozen

# The last two guests' checks killed 4 s after they started, every check
# given the hosts by name (-H, each guest's /etc/hosts naming them): the
# checks name each peer, so the matrix names each killed host.
on "$nodes" hosts 'i=1; while [ $i -le '"$GUEST_COUNT"' ]; do echo "10.77.1.$i g$i"; i=$((i + 1)); done >>/etc/hosts'
NAMED="/payload/totemiba-check -i 10.77.1.0 -H $(seq -s, -f 'g%.0f' 1 "$GUEST_COUNT") -t 10 --json"
on "g[$((GUEST_COUNT - 1))-$GUEST_COUNT]" named "$NAMED & p=\$!; sleep 4; kill -KILL \$p; wait \$p; true" &
killer=$!
on "g[1-$((GUEST_COUNT - 2))]" named "$NAMED"
wait $killer
collate named -w "$nodes" "$HOST_OUT/named/stdout"
stamp named

# Guest 3's NIC at an MTU of 1000 bytes: rxe's active MTU there is 512,
# the others' 1024.
on g$DROPPED mtu-set "/usr/bin/ip link set eth0 mtu 1000 && sleep 1 && /usr/bin/ibv_devinfo -d rxe0 | grep active_mtu"
on "$nodes" mtu-mismatch "$CHECK"
on g$DROPPED mtu-reset "/usr/bin/ip link set eth0 mtu 1500"
collate mtu-mismatch
stamp mtu-mismatch

# Starts spread over 12 s, longer than the 10 s run: with a start window
# every check waits for the others before its timed run.
on "$nodes" window 'sleep $(( $(cat /etc/guest-id) * 4 )); '"$CHECK -w 30"
collate window
stamp window

# One host more than there are guests: g5, an SSH port where nothing
# listens (connection refused), in an ssh_config of its own beside the run's.
absent=g$((GUEST_COUNT + 1))
five="g[1-$((GUEST_COUNT + 1))]"
SSH_CONFIG=$HOST_OUT/ssh_config
# (The run's config first: an Include after a Host line would count only
# for that host.)
printf 'Include %s\nHost %s\n    HostName 127.0.0.1\n    Port 2209\n' "$GUEST_SSH_CONFIG" "$absent" \
    >"$SSH_CONFIG"

# clush: an empty file in --outdir for g5, ssh's line in --errdir.
on "$five" absent "$CHECK"
collate absent -w "$five" "$HOST_OUT/absent/out" "$HOST_OUT/absent/err"
stamp absent

# pdsh over ssh (its default is rsh), -S for the largest exit status; the
# guests' own lines on its standard output, ssh's and its own on standard
# error, collated together.
mkdir -p "$HOST_OUT/pdsh"
export PDSH_SSH_ARGS_APPEND="-F $SSH_CONFIG"
pdsh -R ssh -S -f 8 -w "$five" "$CHECK" >"$HOST_OUT/pdsh/stdout" 2>"$HOST_OUT/pdsh/stderr"
echo $? >"$HOST_OUT/pdsh/status"
cat "$HOST_OUT/pdsh/stdout" "$HOST_OUT/pdsh/stderr" | collate pdsh -w "$five" -
{
    pdsh -R ssh -w "$absent" true 2>/dev/null
    echo "without -S: $?"
    pdsh -R ssh -S -w "$absent" true 2>/dev/null
    echo "with -S: $?"
} >"$HOST_OUT/pdsh/exit-codes"
unset PDSH_SSH_ARGS_APPEND
pdsh -q -w "$absent" 2>&1 | awk -F'\t+' '/^Rcmd type/ { print $2 }' >"$HOST_OUT/pdsh/rcmd"
stamp pdsh
