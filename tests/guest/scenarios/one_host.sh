# One host on a dummy device with Soft-RoCE. Runs, one after the other:
#   own      -i with the interface's own address, mckey receiving on the group
#   network  -i with the address of the network
#   other    -i with another address of the local network
#   first, second  two drivers at once on the interface's own address
OWN=10.77.1.1
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
/lib64/ld-linux-x86-64.so.2 --list $DRIVER >$OUT/driver.libs

DELIVERED='^deliver_fn: Received message asdfasdf$'
SENT_DONE='^mcast_cq_send_event_fn, res of ibv_poll_cq=1$'

# own: mckey is joined before the driver sends.
spawn mckey linebuf mckey -m 239.255.1.1 -b $OWN -C 1
wait_for $OUT/mckey.stdout '^mckey: joined' 30
driver own $OWN
wait_for $OUT/own.stdout "$DELIVERED" 30
wait_for $OUT/own.stdout "$SENT_DONE" 10
wait_exit mckey 30
$RDMA res show qp >$OUT/own.qp
stop own

for run in network:10.77.1.0 other:10.77.1.200; do
    name=${run%%:*}
    driver $name ${run#*:}
    wait_for $OUT/$name.stdout "$DELIVERED" 30
    wait_for $OUT/$name.stdout "$SENT_DONE" 10
    stop $name
done

# The second joins once the first has delivered its own message.
driver first $OWN
wait_for $OUT/first.stdout "$DELIVERED" 30
driver second $OWN
wait_for $OUT/second.stdout "$DELIVERED" 30
wait_count $OUT/first.stdout "$DELIVERED" 2 30
$RDMA res show qp >$OUT/two.qp
stop second
stop first
