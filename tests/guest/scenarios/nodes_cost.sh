# What a node costs per probe it receives, without and with the receive
# hold, side by side in one boot: /payload/totemiba-check with
# --recv-hold 0 ("off") and --recv-hold HOLD_US ("on", 5000 unless set
# before this file; bench/nodes_cost.sh), one after the other at each of 8,
# 16, 32 and 64 nodes at the default rate for RUN_S seconds (net_nodes, 64
# devices made once, the first N running, as nodes_rate.sh).
# Node 1 runs under strace -c -f (/payload/strace): its system calls by name
# in /out/B.nN/1.strace; every node's JSON in /out/B.nN/K.json and the CPU
# time of its whole process (utime + stime in ticks, 100 a second) in
# /out/B.nN/K.ticks. In the middle of the timed run, WINDOW_S apart, two
# snapshots of every other node's CPU ticks and of the guest's /proc/stat
# cpu line, in /out/B.nN/window ("ticks K T0 T1", "stat0 ...", "stat1 ...",
# "seconds S"): the steady cost, without the bring-up's. The guest's clock
# source in /out/clocksource: where it is not the TSC, every clock read is
# a system call. NODE_COUNTS and RUNS (default "8 16 32 64" and "off on")
# may be set before this file too.
MAX=64
NET=10.78.0
CHECK=/payload/totemiba-check
NODE_COUNTS=${NODE_COUNTS:-8 16 32 64}
RUNS=${RUNS:-off on}
RUN_S=30
# The snapshots: from SETTLE_S after the last node started (every node
# joined and its start window closed by then) for WINDOW_S.
SETTLE_S=12
WINDOW_S=10

ticks_of() { awk '{ print $14 + $15 }' /proc/$1/stat 2>/dev/null || echo none; }

ulimit -l unlimited
cat /sys/devices/system/clocksource/clocksource0/current_clocksource >$OUT/clocksource
net_nodes $MAX $NET || { log "no Soft-RoCE nodes"; exit 1; }
for n in $NODE_COUNTS; do
    for build in $RUNS; do
        hold="--recv-hold 0"
        [ $build = on ] && hold="--recv-hold ${HOLD_US:-5000}"
        tag=$build.n$n
        step "$tag"
        mkdir -p $OUT/$tag
        for k in $(seq 1 $n); do
            trace=
            [ $k = 1 ] && trace="/payload/strace -c -f -o $OUT/$tag/1.strace"
            spawn $tag.$k sh -c "$trace $CHECK -i $NET.$k -n $n -w 30 -t $RUN_S --json -q $hold &
                echo \$! >/tmp/$tag.$k.check; wait \$!; s=\$?
                awk '{ print \$16 + \$17 }' /proc/\$\$/stat >$OUT/$tag/$k.ticks; exit \$s" || exit 1
        done
        sleep $SETTLE_S
        {
            echo "stat0 $(head -1 /proc/stat)"
            for k in $(seq 2 $n); do echo "t0 $k $(ticks_of "$(cat /tmp/$tag.$k.check)")"; done
            t0=$(uptime_cs)
            sleep $WINDOW_S
            echo "stat1 $(head -1 /proc/stat)"
            for k in $(seq 2 $n); do echo "t1 $k $(ticks_of "$(cat /tmp/$tag.$k.check)")"; done
            echo "centiseconds $(( $(uptime_cs) - t0 ))"
        } >$OUT/$tag/window
        for k in $(seq 1 $n); do
            wait_exit $tag.$k 180 || exit 1
            mv $OUT/$tag.$k.stdout $OUT/$tag/$k.json
        done
    done
done
