# A peer that no one here wrote: mckey senders of several message sizes at
# once into one driver. Each size has its own count, so that every delivery
# can be told apart by its byte count. A size above the port's active MTU
# (1024 here) shows what the stack does with a datagram that cannot travel.
OWN=10.77.1.1
net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
/usr/bin/ibv_devinfo -d rxe0 >$OUT/devinfo

driver drv $OWN
wait_for $OUT/drv.stdout '^deliver_fn: Received message asdfasdf$' 30
counters before
for sizecount in 1:7 100:20 1024:5 2000:3; do
    size=${sizecount%%:*}
    count=${sizecount#*:}
    spawn mckey-$size linebuf mckey -m 239.255.1.1 -b $OWN -s -C $count -S $size
done
for size in 1 100 1024 2000; do
    wait_exit mckey-$size 60
done
# Every datagram that was sent has arrived once its sender has finished;
# the driver prints it right away.
sleep 1
counters after
stop drv
