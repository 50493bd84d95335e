# The demonstration that scripts/demo boots: totemiba-test on a Soft-RoCE
# device, with rdma-core's mckey as the peer on the group, and a second
# driver joining later. A wait that times out ends it at once with status 1,
# the reason in /out/failed for scripts/demo to print.
OWN=10.77.1.1
say() { echo; echo "== $*"; }
# fail REASON: the demonstration stops here.
fail() {
    log "demo stopped: $*"
    echo "$*" >"$OUT/failed"
    exit 1
}
# show NAME: the lines of NAME's trace not shown yet, indented. (The driver
# escapes every byte of a payload that is not printable ASCII, mckey's
# uninitialised ones included, so the trace is plain text.)
show() {
    local shown
    shown=$(cat /tmp/shown-$1 2>/dev/null || echo 0)
    sed -n "$((shown + 1)),\$p" "$OUT/$1.stdout" | sed "s/^/   $1 | /"
    wc -l <"$OUT/$1.stdout" >/tmp/shown-$1
}
DELIVERED='^deliver_fn: Received message asdfasdf$'

say "Soft-RoCE device rxe0 on dum0, address $OWN/24"
net_rxe $OWN/24 || fail "could not add the Soft-RoCE link"
$RDMA link show

say "mckey joins 239.255.1.1 and waits for one datagram"
spawn mckey-recv linebuf mckey -m 239.255.1.1 -b $OWN -C 1 || fail "mckey did not start"
wait_for $OUT/mckey-recv.stdout '^mckey: joined' 30 || fail "mckey did not join the group"

say "totemiba-test -i $OWN"
driver first $OWN || fail "the first driver did not start"
wait_for $OUT/first.stdout "$DELIVERED" 30 || fail "the first driver delivered no test message"
wait_exit mckey-recv 30 || fail "mckey did not receive the driver's test message"
settle first 10
show first
say "mckey received our test message: $(grep -c 'data transfers complete' $OUT/mckey-recv.stdout) transfer(s) complete, status $(cat $OUT/mckey-recv.status)"

say "mckey -s sends three 64-byte datagrams (its payload is uninitialised bytes)"
spawn mckey-send linebuf mckey -m 239.255.1.1 -b $OWN -s -C 3 -S 64 || fail "mckey -s did not start"
wait_exit mckey-send 60 || fail "mckey -s did not finish sending"
settle first 10
show first

say "a second totemiba-test -i $OWN joins and sends its own test message"
driver second $OWN || fail "the second driver did not start"
wait_for $OUT/second.stdout "$DELIVERED" 30 || fail "the second driver delivered no test message"
settle first 10
show first
stop second || fail "the second driver did not end when stopped"
stop first || fail "the first driver did not end when stopped"
say "first driver: $(grep -c '^deliver_fn: ' $OUT/first.stdout) messages delivered, still running when stopped: $(cat $OUT/first.alive)"
