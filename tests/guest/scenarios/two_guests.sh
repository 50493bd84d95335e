# Two guests on one Ethernet segment, one driver each; each must deliver the
# other's test message. A driver sends its message right after its own join,
# so neither message may leave its guest before the other guest's driver has
# joined: each guest holds its RoCE datagrams (UDP port 4791) back in a plug
# queue until it has heard from the peer that the peer's driver is joined,
# and the peers tell each other over TCP (port 7405), which is not held.
ME=10.77.2.$GUEST_ID
PEER=10.77.2.$((3 - GUEST_ID))
ROCE_PORT=4791
READY_PORT=7405
net_rxe $ME/24 eth0 || { log "no Soft-RoCE link"; exit 1; }
$TC qdisc add dev eth0 root handle 1: prio &&
$TC qdisc add dev eth0 parent 1:3 handle 30: plug &&
$TC filter add dev eth0 parent 1: protocol ip prio 1 u32 \
    match ip protocol 17 0xff match ip dport $ROCE_PORT 0xffff flowid 1:3 ||
    { log "no plug queue"; exit 1; }

reachable() { ping -c 1 -W 1 $PEER >/dev/null 2>&1; }
poll_until 60 reachable || { log "peer $PEER unreachable"; exit 1; }

driver drv $ME
wait_for $OUT/drv.stdout '^in totemiba_mcast_flush_send: ' 30
wait_for $OUT/drv.stdout '^deliver_fn: Received message asdfasdf$' 30
# Joined: say so to the peer, and wait until the peer says so too.
spawn ready nc -l -p $READY_PORT
poll_until 30 knock $PEER $READY_PORT joined || log "peer never joined"
$TC -s qdisc show dev eth0 >$OUT/held
$TC qdisc change dev eth0 parent 1:3 handle 30: plug release_indefinite
wait_count $OUT/drv.stdout '^deliver_fn: Received message asdfasdf$' 2 30
wait_exit ready 30
$TC -s qdisc show dev eth0 >$OUT/released
counters rxe
settle drv 10
stop drv
