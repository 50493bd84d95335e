# The transport's benchmark beside its peers, all on one rxe device in one
# boot: perftest's ib_send_bw and ib_send_lat (server and client in this
# guest, their rendezvous on 127.0.0.1), rdma-core's mckey, and
# totemiba-bench. Every figure is taken REPS times. Each run leaves its
# "key value" results (or the peer's own report) in /out/res; bench/collate
# turns them into tables on the host. The transport's trace goes to
# /dev/null unless a run is about the trace itself; a trace written to a
# file goes to /tmp, so that it does not travel back to the host.
#
# Set before this file by bench/run: REPS, LARGE (1: the 100 000-message
# runs too).
OWN=10.77.1.1
GROUP=239.255.1.1
BENCH=/payload/totemiba-bench
BW=/payload/ib_send_bw
LAT=/payload/ib_send_lat
SIZES="64 256 1024"
COUNT=20000
FLOOD_COUNT=10000
FLOOD_SIZE=100
FLOOD_DEPTHS="100 250" # the transport's receive depth, and totemiba-check's
PINGS=1000
POLL_BUDGETS="20 200" # us; the latency and the 64-byte send rate with each, beside none
PERFTEST_PORT=18515
PEER_LIMIT=60 # seconds for one perftest client
RES=$OUT/res
REPS=${REPS:-3}
LARGE=${LARGE:-1}

net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
mkdir -p $RES
echo "reps $REPS" >$RES/params
echo "large $LARGE" >>$RES/params
echo "count $COUNT" >>$RES/params
echo "flood_count $FLOOD_COUNT" >>$RES/params
echo "flood_size $FLOOD_SIZE" >>$RES/params
echo "flood_depths $FLOOD_DEPTHS" >>$RES/params
echo "sizes $SIZES" >>$RES/params
echo "guest_nproc $(nproc)" >>$RES/params
echo "poll_budgets $POLL_BUDGETS" >>$RES/params
/usr/bin/ibv_devinfo -d rxe0 -v >$OUT/devinfo 2>&1

reps() { seq 1 "$REPS"; }

# tcp_listening PORT: 0 once something listens on PORT (perftest's server).
tcp_listening() {
    awk -v p=":$(printf '%04X' "$1")" '$2 ~ p"$" && $4 == "0A" { found = 1 } END { exit !found }' \
        /proc/net/tcp
}

# perftest NAME PROGRAM ARGS...: server in the background, client here;
# the client's report in $RES/NAME.client, the server's in $RES/NAME.server.
perftest() {
    local name=$1 program=$2 i=0
    shift 2
    # Under launch, each side's CPU time is recorded too (.server.cost).
    $BENCH launch -- "$program" "$@" >"$RES/$name.server" 2>"$RES/$name.server.cost" &
    local server=$!
    while ! tcp_listening $PERFTEST_PORT && [ $i -lt 100 ]; do
        usleep 50000
        i=$((i + 1))
    done
    timeout $PEER_LIMIT $BENCH launch -- "$program" "$@" 127.0.0.1 >"$RES/$name.client" \
        2>"$RES/$name.client.cost"
    # A server that lost a datagram would wait for ever.
    i=0
    while kill -0 $server 2>/dev/null && [ $i -lt 100 ]; do
        usleep 100000
        i=$((i + 1))
    done
    kill $server 2>/dev/null
    wait $server 2>/dev/null
}

# The cost rows at 64 B are taken beside their anchors within each
# repetition (ib_send_bw for the peer's, ours to /dev/null for ours), one
# after the other, so that the host's drift over minutes moves a row and its
# anchor alike. (-Q 1 and -e at once make perftest's sender wait for ever.)
# At every size: ib_send_bw's default, ours, ours with the trace to a file a
# pass at a time (as totemiba-test writes it), and ib_send_bw posting lists
# of 32 sends with a completion every 32 (-l 32 -Q 32): rxe's best here.
for rep in $(reps); do
    for size in $SIZES; do
        step "send rate: $size B, repetition $rep"
        perftest bw-$size-$rep $BW -c UD -x 1 -F -s $size -n $COUNT
        $BENCH send -i $OWN -s $size -n $COUNT >/dev/null 2>$RES/send-$size-$rep
        $BENCH send -i $OWN -s $size -n $COUNT -B pass >/tmp/trace.out 2>$RES/tracepass-$size-$rep
        rm -f /tmp/trace.out
        perftest bwlist-$size-$rep $BW -c UD -x 1 -F -s $size -n $COUNT -l 32 -Q 32
        [ $size = 64 ] || continue
        step "what the defined behaviour costs: repetition $rep"
        perftest bwsig-64-$rep $BW -c UD -x 1 -F -s 64 -n $COUNT -Q 1
        $BENCH send -i $OWN -s 64 -n $COUNT >/tmp/trace.out 2>$RES/tracefile-64-$rep
        wc -l </tmp/trace.out >$RES/tracefile-64-$rep.lines
        rm -f /tmp/trace.out
        perftest bwev-64-$rep $BW -c UD -x 1 -F -s 64 -n $COUNT -e
        $BENCH send -i $OWN -s 64 -n $COUNT -B full >/dev/null 2>$RES/tracefull-64-$rep
        $BENCH send -i $OWN -s 64 -n $COUNT -t null >/dev/null 2>$RES/tracenull-64-$rep
        # What a polling budget costs the sender (each beside ours without).
        for budget in $POLL_BUDGETS; do
            $BENCH send -i $OWN -s 64 -n $COUNT -P $budget >/dev/null \
                2>$RES/sendbudget-$budget-64-$rep
        done
    done
done

# ping_pong NAME BUDGET_USEC: one ping/pong pair, both with that polling
# budget (0: none).
ping_pong() {
    ( $BENCH pong -i $OWN -s 64 -W 60 -P $2 >/dev/null 2>$RES/pong-$1 ) &
    pong=$!
    wait_for $RES/pong-$1 '^ready 1$' 30
    $BENCH ping -i $OWN -s 64 -n $PINGS -W 60 -P $2 >/dev/null 2>$RES/ping-$1
    wait $pong
}
for rep in $(reps); do
    step "latency: repetition $rep"
    perftest lat-64-$rep $LAT -c UD -x 1 -F -s 64 -n $PINGS
    perftest latev-64-$rep $LAT -c UD -x 1 -F -s 64 -n $PINGS -e
    ping_pong 64-$rep 0
    for budget in $POLL_BUDGETS; do
        ping_pong budget-$budget-64-$rep $budget
    done
done

for rep in $(reps); do
    step "bring-up: repetition $rep"
    # What starting a process costs alone: each prints its usage and ends.
    $BENCH launch -- $BENCH >/dev/null 2>$RES/start-bench-$rep
    $BENCH launch -- mckey >/dev/null 2>$RES/start-mckey-$rep
    # The steps of the bring-up, from the trace as it comes out.
    $BENCH launch -m "initialized=totemiba-bench: initialized" -m bind=mcast_bind -m resolved=ADDR_RESOLVED \
        -m joined=MULTICAST_JOIN \
        -m delivered=main_deliver_fn -- $BENCH bringup -i $OWN 2>$RES/bringup-$rep
    linebuf timeout $PEER_LIMIT $BENCH launch -p joined -- mckey -m $GROUP -b $OWN -C 1 >/dev/null \
        2>$RES/mckeyjoin-$rep
done

# At the transport's own receive depth (100, what totemiba-test posts) and at
# totemiba-check's (250), one after the other in each repetition.
for rep in $(reps); do
    for depth in $FLOOD_DEPTHS; do
        step "receive flood: depth $depth, repetition $rep"
        tag=$rep
        depth_option=
        if [ $depth != 100 ]; then
            tag=d$depth-$rep
            depth_option="-d $depth"
        fi
        ( $BENCH recv -i $OWN -s $FLOOD_SIZE -n $FLOOD_COUNT -w 3000 -W 120 $depth_option \
            >/dev/null 2>$RES/recv-$tag ) &
        receiver=$!
        wait_for $RES/recv-$tag '^ready 1$' 30
        # One more than the flood: mckey's receiver then stays, to be
        # measured; rxe's counters tell how many it took.
        spawn mrecv-$tag linebuf mckey -m $GROUP -b $OWN -C $((FLOOD_COUNT + 1)) -S $FLOOD_SIZE
        wait_for $OUT/mrecv-$tag.stdout 'joined' 30
        grep -E '^Vm(RSS|HWM):' /proc/$(pidof mckey)/status >$RES/mrecv-$tag.join
        counters flood-before-$tag
        spawn flood-$tag linebuf mckey -m $GROUP -b $OWN -s -C $FLOOD_COUNT -S $FLOOD_SIZE
        wait_exit flood-$tag 120
        # Our receiver ends once no datagram came for 3 s; mckey's only once
        # it has them all.
        wait $receiver
        counters flood-after-$tag
        mv $OUT/flood-before-$tag.counters $OUT/flood-after-$tag.counters $RES/
        grep -E '^Vm(RSS|HWM):' /proc/$(pidof mckey)/status >$RES/mrecv-$tag.after
        # mckey runs under linebuf's shell: end mckey itself, then that shell.
        kill $(pidof mckey) 2>/dev/null
        stop mrecv-$tag
    done
done

# The short runs are repeated within each process: one of 1 000 messages
# takes a fraction of a second, where a burst of the host's own load shows.
counts=1000,1000,1000,1000,1000,10000,10000
[ "$LARGE" = 1 ] && counts=$counts,100000
for rep in $(reps); do
    step "CPU and memory per message: repetition $rep"
    $BENCH send -i $OWN -s 64 -n $counts -W 300 >/dev/null 2>$RES/cpu-$rep
done
step done
