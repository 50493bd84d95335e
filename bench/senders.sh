# Several senders on one segment of four guests (one vCPU each): in each
# run, guests 1 to SENDERS each send COUNT datagrams at RATE msg/s, and
# every member (the senders too) counts what it delivered from each sender
# and the transport's count of a dry receive queue (totemiba-bench member).
# A member that delivers fewer of the others' datagrams than they sent
# missed the rest: either they never reached its device (the segment lost
# them) or rxe dropped them for want of a posted receive (the packets it
# took, rcvd_pkts, less the receives it completed, rdma_recvs), which the
# transport's dry count confirms from its side. Results in
# /out/res/member-SENDERS-RATE ("key value" lines) and its rxe counters
# before and after.
NET=10.77.1
ME=$NET.$GUEST_ID
BENCH=/payload/totemiba-bench
RES=$OUT/res
COUNT=2000
SIZE=64
RATES="250 500 1000 2000"
SENDERS="2 3 4"

net_rxe $ME/24 eth0 || { log "no Soft-RoCE link"; exit 1; }
mkdir -p $RES
{
    echo "count $COUNT"
    echo "size $SIZE"
    echo "rates $RATES"
    echo "senders $SENDERS"
    echo "guests $GUEST_COUNT"
    echo "guest_nproc $(nproc)"
} >$RES/params
step start
barrier $NET 120 || exit 1

for senders in $SENDERS; do
    for rate in $RATES; do
        name=member-$senders-$rate
        step "$senders senders at $rate msg/s"
        mine=0
        [ "$GUEST_ID" -le "$senders" ] && mine=$rate
        rm -f /tmp/go
        ( $BENCH member -i $ME -s $SIZE -n $COUNT -r $mine -g /tmp/go -w 2000 -W 120 \
            >/dev/null 2>$RES/$name ) &
        member=$!
        wait_for $RES/$name '^ready 1$' 30 || { log "$name: not ready"; exit 1; }
        # Read before the barrier: once it is passed, the others send.
        counters $name-before
        barrier $NET 60 || exit 1
        touch /tmp/go
        wait $member
        counters $name-after
        mv $OUT/$name-before.counters $OUT/$name-after.counters $RES/
        barrier $NET 120 || exit 1
    done
done
step done
