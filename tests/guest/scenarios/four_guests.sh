# Four guests on one Ethernet segment (the run's multicast network), one
# driver each, started one after the other: guest k starts its driver once
# the driver of guest k-1 has joined and delivered its own message, so each
# driver delivers its own message and that of every later guest, and none of
# an earlier one (it was sent before this driver joined). Then mckey in
# guest 4 sends 20 datagrams to the group: mckey in guest 1 receives them,
# and every driver delivers them beside its test messages.
NET=10.77.1
ME=$NET.$GUEST_ID
net_rxe $ME/24 eth0 || { log "no Soft-RoCE link"; exit 1; }
barrier $NET 120 || exit 1

k=1
while [ $k -le "$GUEST_COUNT" ]; do
    if [ $k = "$GUEST_ID" ]; then
        driver drv $ME
        wait_for $OUT/drv.stdout '^deliver_fn: Received message asdfasdf$' 60 || exit 1
    fi
    barrier $NET 90 || exit 1
    k=$((k + 1))
done

[ "$GUEST_ID" = 1 ] && spawn mckey linebuf mckey -m 239.255.1.1 -b $ME -C 20
barrier $NET || exit 1
if [ "$GUEST_ID" = "$GUEST_COUNT" ]; then
    linebuf mckey -m 239.255.1.1 -b $ME -s -C 20 >$OUT/sender.stdout 2>$OUT/sender.stderr
    echo $? >$OUT/sender.status
fi
[ "$GUEST_ID" = 1 ] && wait_exit mckey 60
barrier $NET || exit 1

settle drv 20
counters rxe
stop drv
