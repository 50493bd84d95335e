# What a node costs per probe it receives, of two builds of totemiba-check
# side by side in one boot: /payload/totemiba-check and the build it is
# compared with, /payload/totemiba-check-before. For each build and for 8,
# 16, 32 and 64 nodes at the defaults (net_nodes, 64 devices made once, the
# first N running, as nodes_rate.sh), node 1 runs under strace -c -f
# (/payload/strace): its system calls by name in /out/B.nN/1.strace; every
# node's JSON in /out/B.nN/K.json and the CPU time of its whole process
# (utime + stime in ticks, 100 a second) in /out/B.nN/K.ticks. The guest's
# clock source in /out/clocksource: where it is not the TSC, every clock
# read is a system call.
MAX=64
NET=10.78.0

ulimit -l unlimited
cat /sys/devices/system/clocksource/clocksource0/current_clocksource >$OUT/clocksource
net_nodes $MAX $NET || { log "no Soft-RoCE nodes"; exit 1; }
for build in before after; do
    check=/payload/totemiba-check
    [ $build = before ] && check=/payload/totemiba-check-before
    for n in 8 16 32 64; do
        tag=$build.n$n
        mkdir -p $OUT/$tag
        for k in $(seq 1 $n); do
            trace=
            [ $k = 1 ] && trace="/payload/strace -c -f -o $OUT/$tag/1.strace"
            spawn $tag.$k sh -c "$trace $check -i $NET.$k -n $n -w 30 --json -q; s=\$?
                awk '{ print \$16 + \$17 }' /proc/\$\$/stat >$OUT/$tag/$k.ticks; exit \$s" || exit 1
        done
        for k in $(seq 1 $n); do
            wait_exit $tag.$k 180 || exit 1
            mv $OUT/$tag.$k.stdout $OUT/$tag/$k.json
        done
    done
done
