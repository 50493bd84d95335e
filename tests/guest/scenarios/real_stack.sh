# The probe on one host: the join's parameters and the completions of test,
# plain, MTU-sized and oversized sends to the group (see probe.cpp).
OWN=10.77.1.1
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
counters before
spawn probe /payload/guest_probe $OWN
wait_exit probe 120
counters after
