# A receiver that falls behind (stopped with SIGSTOP) while three senders on
# its segment each send a burst: its receive queue overruns, which no
# counter of the device shows; the transport's own count does (burst.cpp's
# "queue" lines, from totemiba_recv_queue_get).
OWN=10.77.1.1
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
# The receiver sends no burst of its own and then runs its loop.
spawn receiver /payload/guest_burst $OWN $OUT/receiver.trace 0 64 1
wait_for $OUT/receiver.stdout '^queue ' 60
kill -STOP "$(pid_of receiver)"
counters before
for n in 1 2 3; do
    spawn sender$n /payload/guest_burst $OWN $OUT/sender$n.trace 20000 64 1
done
for n in 1 2 3; do
    wait_for $OUT/sender$n.stdout '^done$' 120
done
counters after
lines=$(wc -l <$OUT/receiver.stdout)
echo "$lines" >$OUT/receiver.lines_stopped
kill -CONT "$(pid_of receiver)"
sleep 2
stop receiver
for n in 1 2 3; do
    stop sender$n
done
