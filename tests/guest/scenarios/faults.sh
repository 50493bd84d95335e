# Faults on one host, each with the driver still running afterwards:
#   nowhere  -i with an address on no local network
#   bare     -i with the address of an interface that has no RDMA device
#   down     the interface under the Soft-RoCE device is down: the group's
#            address cannot be resolved
# (Device removal has a scenario of its own: removal.sh.)
OWN=10.77.1.1
NOWHERE=192.0.2.1
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }

driver nowhere $NOWHERE
wait_for $OUT/nowhere.stdout '^mcast_bind$' 30
# Bring-up has nothing left to try; the process must live on regardless.
sleep 2
snapshot nowhere settled
stop nowhere

net_second 10.77.9.1/24 || { log "no second interface"; exit 1; }
driver bare 10.77.9.1
wait_for $OUT/bare.stdout '^error doing rdma_bind_addr for mcast$' 30
sleep 2
stop bare

$IP link set dum0 down
driver down $OWN
wait_for $OUT/down.stdout '^error resolving multicast address ' 30
sleep 2
stop down
