# Latency without a budget: several builds of the benchmark side by side in
# one boot, in a rotating order (each after a warm-up pair of its own),
# beside ib_send_lat -e. Run by hand: each build NAME's totemiba-bench
# copied as tb-NAME,
#
#   { echo "VARIANTS='before now'"; echo REPS=6; cat bench/latency_builds.sh; } >/tmp/l.sh
#   scripts/guest/run --scenario /tmp/l.sh --out DIR --file build/pay/tb-before \
#       --file build/pay/tb-now --file "$(command -v ib_send_lat)" --timeout 1200
#
# DIR/guest1/res/ping-NAME-REP: each pair's figures (ping_rtt_median_ns: the
# round trip), latev-REP.client: ib_send_lat -e's report.
OWN=10.77.1.1
LAT=/payload/ib_send_lat
PINGS=1000
RES=$OUT/res
REPS=${REPS:-6}
VARIANTS=${VARIANTS:-before now}
PERFTEST_PORT=18515
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
mkdir -p $RES
tcp_listening() {
    awk -v p=":$(printf '%04X' "$1")" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' \
        /proc/net/tcp
}
perftest() {
    local name=$1 program=$2 i=0
    shift 2
    "$program" "$@" >"$RES/$name.server" 2>&1 &
    local server=$!
    while ! tcp_listening $PERFTEST_PORT && [ $i -lt 100 ]; do usleep 50000; i=$((i + 1)); done
    timeout 60 "$program" "$@" 127.0.0.1 >"$RES/$name.client" 2>&1
    i=0
    while kill -0 $server 2>/dev/null && [ $i -lt 100 ]; do usleep 100000; i=$((i + 1)); done
    kill $server 2>/dev/null; wait $server 2>/dev/null
}
ping_pong() {
    local name=$1 bench=$2
    ( $bench pong -i $OWN -s 64 -W 60 -P 0 >/dev/null 2>$RES/pong-$name ) &
    pong=$!
    wait_for $RES/pong-$name '^ready 1$' 30
    $bench ping -i $OWN -s 64 -n $PINGS -W 60 -P 0 >/dev/null 2>$RES/ping-$name
    wait $pong
}
# A warm-up of each, not counted.
for v in $VARIANTS; do ping_pong warm-$v /payload/tb-$v; done
for rep in $(seq 1 $REPS); do
    step "latency $rep"
    perftest latev-$rep $LAT -c UD -x 1 -F -s 64 -n $PINGS -e
    order=$VARIANTS
    [ $((rep % 2)) = 0 ] && order=$(echo $VARIANTS | awk '{ for (i = NF; i > 0; i--) printf "%s ", $i }')
    for v in $order; do ping_pong $v-$rep /payload/tb-$v; done
done
step done
