# A flood from mckey -s into one driver. The receive queue holds 100 buffers,
# so a burst faster than the driver drains it loses datagrams: rxe drops an
# unreliable datagram that finds no receive buffer. rxe counts the packets
# it receives (rcvd_pkts) and the receives it completes (rdma_recvs), so the
# difference across the flood is the number it dropped.
OWN=10.77.1.1
COUNT=10000
SIZE=100

# counter NAME KEY: the value of KEY in what `counters NAME` recorded.
counter() { awk -v key="$2" '$1 == key { print $2 }' "$OUT/$1.counters"; }

net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
echo "$COUNT $SIZE" >$OUT/flood.params

driver drv $OWN
wait_for $OUT/drv.stdout '^deliver_fn: Received message asdfasdf$' 30
wait_for $OUT/drv.stdout '^mcast_cq_send_event_fn, res of ibv_poll_cq=1$' 10
snapshot drv before
counters before
spawn flood linebuf mckey -m 239.255.1.1 -b $OWN -s -C $COUNT -S $SIZE
wait_exit flood 240
settle drv
counters after
snapshot drv after
stop drv

# A stalled receiver: while the driver is stopped nothing drains its receive
# queue, so of a burst only as many datagrams as it has receive buffers
# posted can arrive; rxe drops the rest.
STALL_COUNT=1000
echo "$STALL_COUNT" >$OUT/stall.params
driver slow $OWN
wait_for $OUT/slow.stdout '^deliver_fn: Received message asdfasdf$' 30
wait_for $OUT/slow.stdout '^mcast_cq_send_event_fn, res of ibv_poll_cq=1$' 10
counters stall-before
kill -STOP $(pid_of slow)
spawn stall linebuf mckey -m 239.255.1.1 -b $OWN -s -C $STALL_COUNT -S $SIZE
wait_exit stall 120
counters stall-after
kill -CONT $(pid_of slow)
# No datagram follows: what the driver delivers now is what its receive
# queue held when it stopped, all of it from the one completion event.
held=$(( $(counter stall-after rdma_recvs) - $(counter stall-before rdma_recvs) ))
wait_count $OUT/slow.stdout "with bytes=$((SIZE + 40))\$" $held 60
settle slow
counters stall-end
stop slow
