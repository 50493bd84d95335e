# An owner's bursts on one host: two rounds of 20000 sends of 64 bytes, each
# made without returning to the poll loop and followed by a few seconds of
# the loop (see burst.cpp). Then the registrations the process holds, and its
# resident size, while it still runs.
OWN=10.77.1.1
COUNT=20000
SIZE=64
ROUNDS=2
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
echo "$COUNT $SIZE $ROUNDS" >$OUT/burst.params

counters before
spawn burst /payload/guest_burst $OWN $OUT/burst.trace $COUNT $SIZE $ROUNDS
wait_for $OUT/burst.stdout '^done$' 300
counters after
$RDMA resource show mr >$OUT/burst.mr 2>&1
snapshot burst end
stop burst
