# 128 totemiba-check nodes over four guests on one Ethernet segment: in each
# guest NODES nodes on one bridge (net_nodes, node K of guest G at
# 10.78.G.K), the guest's NIC a port of that bridge, so that every node's
# datagrams reach every node of every guest. The guest's own address
# (10.77.1.G, the barriers') moves to the bridge. Three phases, every node
# of every guest started together after a barrier, at the defaults with -n
# and a start window:
#   healthy  nothing done;
#   egress   netem drops 10 % of what node FAULTY of guest 1 sends;
#   killed   node VICTIM of guest 2 killed (SIGKILL) KILL_S into its timed
#            run (its start window taken as long as in the healthy phase);
#   nohold   as healthy, each node with --recv-hold 0.
# Each run lasts RUN_S, the default: a node's report on a peer rides one
# probe in 127 (every 12.7 s at the default rate), and the closing tables
# give every pair its final count whatever that round.
# The bridge hands each frame from the NIC to all 32 veth ends, each copy
# through the receive backlog of the vCPU that took the frame: all that the
# other guests send lands on the one vCPU of the NIC's interrupt, which
# dropped a third of it (at the default backlog of 1000 frames, and at
# 100 000) before any node saw it. Each node of a real cluster has a host of
# its own: here the NIC's and the veth ends' frames are spread over the
# vCPUs by their flow (RPS), as a host's multiqueue NIC spreads them, and
# the backlog is raised.
# Each node's JSON in /out/PHASE/K.json, its status in /out/PHASE.K.status,
# its CPU time (utime + stime, in ticks of 100 a second) in
# /out/PHASE/K.ticks;
# the guest's receive backlog drops and its CPU times (/proc/stat's cpu
# line) before and after each phase and netem's counters in
# /out/PHASE.truth; the cluster's shape in /out/shape.
NODES=32
FAULTY=5
VICTIM=7
NET=10.78.$GUEST_ID
ME=10.77.1.$GUEST_ID
CHECK=/payload/totemiba-check
HOLD=
TOTAL=$((NODES * GUEST_COUNT))
RUN_S=10
KILL_S=4

# phase NAME: a check on every node at once, until all have ended.
phase() {
    local name=$1 k
    step "$name"
    mkdir -p $OUT/$name
    echo "softnet_dropped_before $(softnet_dropped)" >$OUT/$name.truth
    echo "stat_before $(head -1 /proc/stat)" >>$OUT/$name.truth
    START_CS=$(uptime_cs)
    for k in $(seq 1 $NODES); do
        spawn $name.$k sh -c "$CHECK -i $NET.$k -n $TOTAL -w 60 -t $RUN_S --json -q $HOLD &
            echo \$! >/tmp/$name.$k.check; wait \$!; s=\$?
            awk '{ print \$16 + \$17 }' /proc/\$\$/stat >$OUT/$name/$k.ticks; exit \$s" || return 1
    done
}

# phase_end NAME: every node of the phase ended, its report kept.
phase_end() {
    local name=$1 k
    for k in $(seq 1 $NODES); do
        wait_exit $name.$k 240 || return 1
        mv $OUT/$name.$k.stdout $OUT/$name/$k.json
    done
    echo "softnet_dropped_after $(softnet_dropped)" >>$OUT/$name.truth
    echo "stat_after $(head -1 /proc/stat)" >>$OUT/$name.truth
    $TC -s qdisc show dev v$FAULTY >>$OUT/$name.truth
}

ulimit -l unlimited
echo 100000 >/proc/sys/net/core/netdev_max_backlog
echo "$TOTAL $FAULTY $VICTIM" >$OUT/shape
net_nodes $NODES $NET || { log "no Soft-RoCE nodes"; exit 1; }
$IP link set eth0 master br0 && $IP link set eth0 up && $IP addr add $ME/24 dev br0 ||
    { log "no uplink"; exit 1; }
cpus=$(printf '%x' $(( (1 << $(grep -c ^processor /proc/cpuinfo)) - 1 )))
for k in 0 $(seq 1 $NODES); do
    dev=v$k
    [ $k = 0 ] && dev=eth0
    echo $cpus >/sys/class/net/$dev/queues/rx-0/rps_cpus || exit 1
done
barrier 10.77.1 120 || exit 1

phase healthy || exit 1
phase_end healthy || exit 1
# The healthy phase's length, its timed run of RUN_S at the end: the kill
# comes KILL_S into the killed phase's timed run.
HEALTHY_CS=$(( $(uptime_cs) - START_CS ))
barrier 10.77.1 120 || exit 1

[ "$GUEST_ID" = 1 ] && { $TC qdisc add dev v$FAULTY root netem loss 10% || exit 1; }
phase egress || exit 1
phase_end egress || exit 1
[ "$GUEST_ID" = 1 ] && $TC qdisc del dev v$FAULTY root
barrier 10.77.1 120 || exit 1

phase killed || exit 1
if [ "$GUEST_ID" = 2 ]; then
    at=$(( START_CS + HEALTHY_CS - (RUN_S - KILL_S) * 100 ))
    [ $at -lt $(( START_CS + 500 )) ] && at=$(( START_CS + 500 ))
    while [ "$(uptime_cs)" -lt $at ]; do usleep 100000; done
    kill -KILL "$(cat /tmp/killed.$VICTIM.check)"
    echo "killed_after_cs $(( $(uptime_cs) - START_CS )) healthy_cs $HEALTHY_CS" >$OUT/killed.when
fi
phase_end killed || exit 1
barrier 10.77.1 120 || exit 1

# The healthy phase again without the receive hold, for the record.
HOLD="--recv-hold 0"
phase nohold || exit 1
phase_end nohold || exit 1
