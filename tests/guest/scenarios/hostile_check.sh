# totemiba-check beside a third host that speaks for one of its nodes: two
# checks on nodes 1 and 2 of one kernel (net_nodes), the forger on node 3
# sending every probe of node 2 again as node 2's next one, its report
# blocks saying that nothing arrived. First without a key, then with the
# key that the two checks share and the forger has not. Each phase's checks
# print JSON to /out/PHASE.K.stdout, their status in /out/PHASE.K.status.
NET=10.78.0
CHECK=/payload/totemiba-check
KEY=/tmp/cluster.key

# phase NAME [OPTIONS...]: the forger for 15 s, then both checks with
# OPTIONS (about 7 s from their start), until all three have ended.
phase() {
    local name=$1
    shift
    spawn $name.forger /payload/guest_check_forger $NET.3 $NET.2 15 || return 1
    sleep 2
    spawn $name.1 $CHECK -i $NET.1 -n 2 -w 20 -t 5 --json -q "$@" || return 1
    spawn $name.2 $CHECK -i $NET.2 -n 2 -w 20 -t 5 --json -q "$@" || return 1
    wait_exit $name.1 90 && wait_exit $name.2 90 && wait_exit $name.forger 60
}

ulimit -l unlimited
net_nodes 3 $NET || { log "no Soft-RoCE nodes"; exit 1; }
phase open || exit 1
head -c 32 /dev/urandom >$KEY && chmod 600 $KEY || exit 1
phase keyed --key $KEY || exit 1
