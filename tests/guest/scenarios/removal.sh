# A Soft-RoCE link deleted under a joined driver, and added again:
#   spare  a second device (rxe1 on dum1) is present: the deletion of rxe0
#          completes at once, and a new rxe0 carries the test message again
#   alone  rxe0 is the only device
OWN=10.77.1.1
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
net_second 10.77.9.1/24 rxe1 || { log "no second Soft-RoCE link"; exit 1; }

# centiseconds since boot
now() { awk '{ printf "%d\n", $1 * 100 }' /proc/uptime; }

# joined NAME: until the driver NAME has its own message back.
joined() {
    wait_for "$OUT/$1.stdout" '^deliver_fn: Received message asdfasdf$' 30 &&
    wait_for "$OUT/$1.stdout" '^mcast_cq_send_event_fn, res of ibv_poll_cq=1$' 10
}

driver spare $OWN
joined spare
snapshot spare joined
start=$(now)
spawn delete $RDMA link delete rxe0
wait_exit delete 10
echo $(( $(now) - start )) >$OUT/delete.centiseconds
wait_for $OUT/spare.stdout '^mcast_rdma_event_fn transport down' 10
snapshot spare down
sleep 2
snapshot spare later
ls -l /proc/$(pid_of spare)/fd >$OUT/spare.fds
$RDMA link add rxe0 type rxe netdev dum0 >$OUT/readd.stdout 2>$OUT/readd.stderr
echo $? >$OUT/readd.status
wait_count $OUT/spare.stdout '^deliver_fn: Received message asdfasdf$' 2 30
wait_count $OUT/spare.stdout '^mcast_cq_send_event_fn, res of ibv_poll_cq=1$' 2 10
stop spare

# librdmacm lets go of a device that is gone only when the devices it lists
# afterwards are not none.
$RDMA link delete rxe1
driver alone $OWN
joined alone
spawn delete_alone $RDMA link delete rxe0
wait_for $OUT/alone.stdout '^mcast_rdma_event_fn transport down' 30
sleep 2
ls -l /proc/$(pid_of alone)/fd >$OUT/alone.fds
if alive delete_alone; then echo yes; else echo no; fi >$OUT/delete_alone.pending
stop alone
wait_exit delete_alone 30
$RDMA link show >$OUT/links.after
