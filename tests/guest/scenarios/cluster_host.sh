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
# Phases: staggered (guest k starts k seconds late), dropped (guest 3's
# outgoing RoCE datagrams dropped by tc), mckey (mckey in guest 2 sends on
# the group meanwhile) and mtu (-S above the active MTU).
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
on() {
    local nodes=$1 phase=$2
    shift 2
    mkdir -p "$HOST_OUT/$phase"
    clush -o "-F $GUEST_SSH_CONFIG" -w "$nodes" \
        --outdir "$HOST_OUT/$phase/out" --errdir "$HOST_OUT/$phase/err" "$@" \
        >>"$HOST_OUT/$phase/stdout" 2>>"$HOST_OUT/$phase/clush"
}

# collate PHASE: the matrix of who hears whom over the phase's outputs.
collate() {
    [ -x "$matrix" ] || return 0
    "$matrix" --png "$HOST_OUT/$1/matrix.png" "$HOST_OUT/$1/stdout" \
        >"$HOST_OUT/$1/matrix.txt" 2>"$HOST_OUT/$1/matrix.err"
    echo $? >"$HOST_OUT/$1/matrix.status"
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
stamp mtu
