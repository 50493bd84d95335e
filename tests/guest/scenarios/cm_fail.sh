# rdma_get_cm_event failing (ENOMEM, the shim libguest_cm_fail.so preloaded)
# under a joined driver, with a Soft-RoCE link deleted meanwhile: the
# driver waits without spinning, and handles the removal once the failures
# end. A second device (rxe1 on dum1) lets the deletion complete at once.
# Then ibv_get_cq_event failing (EIO) under a driver on that second device
# while mckey sends it five datagrams: the driver waits without spinning,
# delivers them all the same, takes events again once the failures end, and
# ends at SIGTERM.
OWN=10.77.1.1
SECOND=10.77.9.1
FAIL=/tmp/cm_fail
CQ_FAIL=/tmp/cq_fail
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
net_second $SECOND/24 rxe1 || { log "no second Soft-RoCE link"; exit 1; }

# A sanitized driver's runtime is loaded after the preloaded shim.
spawn stalled env CM_FAIL_FILE=$FAIL LD_PRELOAD=/payload/libguest_cm_fail.so \
    ASAN_OPTIONS=verify_asan_link_order=0 $DRIVER -i $OWN
wait_for $OUT/stalled.stdout '^deliver_fn: Received message asdfasdf$' 30
wait_for $OUT/stalled.stdout '^mcast_cq_send_event_fn, res of ibv_poll_cq=1$' 10
touch $FAIL
spawn delete $RDMA link delete rxe0
# The removal's event waits behind the failing calls, and so does the
# deletion.
wait_for $OUT/stalled.stdout "^mcast_rdma_event_fn: couldn't get the event" 10
snapshot stalled failing
sleep 3
snapshot stalled failed
if alive delete; then echo yes; else echo no; fi >$OUT/delete.pending_while_failing
rm -f $FAIL
wait_for $OUT/stalled.stdout '^mcast_rdma_event_fn transport down' 10
wait_exit delete 10
cp $FAIL.count $OUT/shim.count 2>/dev/null
$RDMA link show >$OUT/links.after
stop stalled

spawn deaf env CQ_FAIL_FILE=$CQ_FAIL LD_PRELOAD=/payload/libguest_cm_fail.so \
    ASAN_OPTIONS=verify_asan_link_order=0 $DRIVER -i $SECOND
wait_for $OUT/deaf.stdout '^deliver_fn: Received message asdfasdf$' 30
wait_for $OUT/deaf.stdout '^mcast_cq_send_event_fn, res of ibv_poll_cq=1$' 10
touch $CQ_FAIL
spawn cqflood linebuf mckey -m 239.255.1.1 -b $SECOND -s -C 5
wait_for $OUT/deaf.stdout "^mcast_cq_recv_event_fn: couldn't get the completion event" 30
snapshot deaf failing
sleep 3
snapshot deaf failed
rm -f $CQ_FAIL
wait_for $OUT/deaf.stdout '^mcast_cq_recv_event_fn: got a completion event again$' 10
wait_exit cqflood 30
cp $CQ_FAIL.count $OUT/cqshim.count 2>/dev/null
stop deaf
