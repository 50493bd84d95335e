# What one node costs as the nodes grow: 8, 16, 32 and 64 totemiba-check
# nodes at the defaults (net_nodes, 64 devices made once, the first N
# running). For each N: each node's JSON in /out/nN/K.json, the CPU time of
# its whole process (utime + stime in ticks, 100 a second: the cutime and
# cstime of the shell that waited for it) in /out/nN/K.ticks, and rxe's
# counters of every device around the run in nN.before and nN.after.
MAX=64
NET=10.78.0
CHECK=/payload/totemiba-check

ulimit -l unlimited
net_nodes $MAX $NET || { log "no Soft-RoCE nodes"; exit 1; }
for n in 8 16 32 64; do
    mkdir -p $OUT/n$n
    nodes_counters $MAX $OUT/n$n.before rcvd_pkts sent_pkts
    for k in $(seq 1 $n); do
        spawn n$n.$k sh -c "$CHECK -i $NET.$k -n $n -w 30 --json -q; s=\$?
            awk '{ print \$16 + \$17 }' /proc/\$\$/stat >$OUT/n$n/$k.ticks; exit \$s" || exit 1
    done
    for k in $(seq 1 $n); do
        wait_exit n$n.$k 180 || exit 1
        mv $OUT/n$n.$k.stdout $OUT/n$n/$k.json
    done
    nodes_counters $MAX $OUT/n$n.after rcvd_pkts sent_pkts
done
