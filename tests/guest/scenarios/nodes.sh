# Many totemiba-check nodes on one kernel (net_nodes): each node a process
# with its own rxe device on a veth end of one bridge. First every node at
# the defaults; then the same with netem dropping 10 % of what one node's
# veth end sends, so that its probes are lost at every peer while it hears
# them all. Each node's JSON goes to /out/PHASE/K.json, its status to
# /out/PHASE.K.status; rxe's counters of every device before and after each
# phase to /out/PHASE.before and PHASE.after ("K name value").
NODES=32
FAULTY=5
NET=10.78.0
CHECK=/payload/totemiba-check

# phase NAME: a check on every node at once, until all have ended.
phase() {
    local name=$1 k
    mkdir -p $OUT/$name
    nodes_counters $NODES $OUT/$name.before
    echo "bridge_rx_before $(cat /sys/class/net/p$FAULTY/statistics/rx_packets)" >$OUT/$name.truth
    echo "softnet_dropped_before $(softnet_dropped)" >>$OUT/$name.truth
    for k in $(seq 1 $NODES); do
        spawn $name.$k $CHECK -i $NET.$k -n $NODES -w 30 --json -q || return 1
    done
    for k in $(seq 1 $NODES); do
        wait_exit $name.$k 120 || return 1
        mv $OUT/$name.$k.stdout $OUT/$name/$k.json
    done
    nodes_counters $NODES $OUT/$name.after
    echo "bridge_rx_after $(cat /sys/class/net/p$FAULTY/statistics/rx_packets)" >>$OUT/$name.truth
    echo "softnet_dropped_after $(softnet_dropped)" >>$OUT/$name.truth
    $TC -s qdisc show dev v$FAULTY >>$OUT/$name.truth
}

ulimit -l unlimited
# The cluster's shape, which the test reads instead of stating it again.
echo "$NODES $FAULTY" >$OUT/shape
net_nodes $NODES $NET || { log "no Soft-RoCE nodes"; exit 1; }
phase healthy || exit 1
$TC qdisc add dev v$FAULTY root netem loss 10% || exit 1
phase faulty || exit 1
$TC qdisc del dev v$FAULTY root
