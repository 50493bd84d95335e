# Four guests on one Ethernet segment, each an SSH server for the host,
# which does all the rest with clush (scenarios/cluster_host.sh): it starts
# totemiba-check on every guest, drops one guest's RoCE traffic with tc, and
# collects the outputs. A guest waits until the host is done with it.
ME=10.77.1.$GUEST_ID
net_rxe $ME/24 eth0 || { log "no Soft-RoCE link"; exit 1; }
ssh_serve || exit 1
wait_host 540 || exit 1
counters rxe
