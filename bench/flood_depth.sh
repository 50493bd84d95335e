# The receive flood of scenario.sh (mckey -s sends 10 000 datagrams of 100
# bytes to a receiver of ours and one mckey, on one rxe device) at several
# receive depths (totemiba-bench recv -d), on a quiet guest and on one whose
# vCPUs are all kept busy. Run on its own, with the benchmark:
#
#   { echo "DEPTHS='100 250 500 1000'"; echo REPS=3; cat bench/flood_depth.sh; } >/tmp/f.sh
#   scripts/guest/run --scenario /tmp/f.sh --out DIR --file build/release/bench/totemiba-bench \
#       --timeout 1500
#
# DIR/guest1/flood_depth.txt: one line per run, "LOAD DEPTH REP ARRIVED
# OURS_DROPPED MCKEY_DROPPED" (arrived: rxe's rcvd_pkts; ours dropped:
# arrived less delivered; mckey's: arrived less rxe's rdma_recvs that were
# not ours).
OWN=10.77.1.1
GROUP=239.255.1.1
BENCH=/payload/totemiba-bench
FLOOD_COUNT=10000
FLOOD_SIZE=100
DEPTHS=${DEPTHS:-100 250}
REPS=${REPS:-3}
RES=$OUT/res
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
mkdir -p $RES

# counter FILE NAME: NAME's value in a counters file.
counter() { awk -v n="$2" '$1 == n { print $2 }' "$1"; }

for load in quiet loaded; do
    hogs=
    if [ $load = loaded ]; then
        for i in $(seq 1 $(nproc)); do
            ( while :; do :; done ) &
            hogs="$hogs $!"
        done
    fi
    for depth in $DEPTHS; do
        for rep in $(seq 1 $REPS); do
            tag=$load-$depth-$rep
            log "flood $tag"
            ( $BENCH recv -i $OWN -s $FLOOD_SIZE -n $FLOOD_COUNT -w 3000 -W 120 -d $depth >/dev/null \
                2>$RES/recv-$tag ) &
            receiver=$!
            wait_for $RES/recv-$tag '^ready 1$' 60
            spawn mrecv-$tag linebuf mckey -m $GROUP -b $OWN -C $((FLOOD_COUNT + 1)) -S $FLOOD_SIZE
            wait_for $OUT/mrecv-$tag.stdout 'joined' 60
            counters flood-before-$tag
            spawn flood-$tag linebuf mckey -m $GROUP -b $OWN -s -C $FLOOD_COUNT -S $FLOOD_SIZE
            wait_exit flood-$tag 180
            wait $receiver
            counters flood-after-$tag
            before=$OUT/flood-before-$tag.counters after=$OUT/flood-after-$tag.counters
            arrived=$(( $(counter $after rcvd_pkts) - $(counter $before rcvd_pkts) ))
            completed=$(( $(counter $after rdma_recvs) - $(counter $before rdma_recvs) ))
            delivered=$(counter $RES/recv-$tag recv_delivered)
            echo "$load $depth $rep $arrived $((arrived - delivered)) $((arrived - completed + delivered))" \
                >>$OUT/flood_depth.txt
            mv $before $after $RES/
            kill $(pidof mckey) 2>/dev/null
            stop mrecv-$tag
        done
    done
    [ -n "$hogs" ] && kill $hogs
done
log "done"
