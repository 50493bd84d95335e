# Faults on one host, each with the driver still running afterwards:
#   nowhere  -i with an address on no local network
#   bare     -i with the address of an interface that has no RDMA device
#   down     the interface under the Soft-RoCE device is down: the group's
#            address cannot be resolved
#   removal  the Soft-RoCE link deleted under a joined driver
OWN=10.77.1.1
NOWHERE=192.0.2.1
net_dummy $OWN/24 || { log "no Soft-RoCE link"; exit 1; }

driver nowhere $NOWHERE
wait_for $OUT/nowhere.stdout '^mcast_bind$' 30
# Bring-up has nothing left to try; the process must live on regardless.
sleep 2
snapshot nowhere settled
stop nowhere

$IP link add dum1 type dummy &&
$IP addr add 10.77.9.1/24 dev dum1 &&
$IP link set dum1 up || { log "no second interface"; exit 1; }
driver bare 10.77.9.1
wait_for $OUT/bare.stdout '^error doing rdma_bind_addr for mcast$' 30
sleep 2
stop bare

$IP link set dum0 down
driver down $OWN
wait_for $OUT/down.stdout '^error resolving multicast address ' 30
sleep 2
stop down
$IP link set dum0 up
i=0
until $RDMA link show rxe0/1 | grep -q 'state ACTIVE'; do
    i=$((i + 1))
    [ $i -lt 100 ] || { log "rxe0 stays down"; exit 1; }
    usleep 100000
done

driver removal $OWN
wait_for $OUT/removal.stdout '^deliver_fn: Received message asdfasdf$' 30
wait_for $OUT/removal.stdout '^mcast_cq_send_event_fn, res of ibv_poll_cq=1$' 10
snapshot removal joined
# Deleting the link waits until every process has let go of the device, so
# it runs in the background while the driver is watched.
spawn delete $RDMA link delete rxe0
wait_for $OUT/removal.stdout '^mcast_rdma_event_fn DEVICE REMOVAL$' 30
snapshot removal removed
sleep 2
snapshot removal later
if alive delete; then echo yes; else echo no; fi >$OUT/delete.pending
stop removal
wait_exit delete 30
$RDMA link show >$OUT/links.after
