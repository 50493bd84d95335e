# Bring-ups that fail, each with its cause on standard error; every driver
# runs on afterwards:
#   nodevice     no RDMA device yet (before the Soft-RoCE link is made)
#   nodevice_nofile9  the same with ulimit -n 9: the device is missing, not
#                descriptors
#   nofile5      ulimit -n 5: librdmacm cannot open its device files
#   nofile7      ulimit -n 7: the bind cannot open the device
#   nofile8      ulimit -n 8: no descriptor for a completion channel
#   memlock      an unprivileged user with ulimit -l 512
#   denied       an unprivileged user, /dev/infiniband/* of mode 0600
#   verbs_denied an unprivileged user, only /dev/infiniband/uverbs* 0600
OWN=10.77.1.1
# An unprivileged user for busybox su (which runs its shell with exec).
echo "user:x:1000:1000::/tmp:/usr/libexec/busybox/sh" >>/etc/passwd
echo "user:x:1000:" >>/etc/group

# failed NAME LINE: until the driver NAME printed LINE, then a little more
# time to show that nothing follows, and stop it.
failed() {
    wait_for "$OUT/$1.stdout" "^$2\$" 30
    sleep 1
    stop "$1"
}

driver nodevice $OWN
failed nodevice "couldn't create rdma channel"
spawn nodevice_nofile9 sh -c "ulimit -n 9 && exec $DRIVER -i $OWN"
failed nodevice_nofile9 "couldn't create rdma channel"

net_rxe $OWN/24 || { log "no Soft-RoCE link"; exit 1; }
for n in 5 7 8; do
    spawn nofile$n sh -c "ulimit -n $n && exec $DRIVER -i $OWN"
done
failed nofile5 "couldn't create rdma channel"
failed nofile7 "error doing rdma_bind_addr for mcast"
failed nofile8 "couldn't create completion channel"

spawn memlock su user -c "ulimit -l 512 && exec $DRIVER -i $OWN"
wait_for $OUT/memlock.stdout '^calling in send_fn$' 30
failed memlock "couldn't register memory range"

chmod 600 /dev/infiniband/*
spawn denied su user -c "exec $DRIVER -i $OWN"
failed denied "couldn't create rdma channel"
chmod 666 /dev/infiniband/rdma_cm
spawn verbs_denied su user -c "exec $DRIVER -i $OWN"
failed verbs_denied "error doing rdma_bind_addr for mcast"
chmod 666 /dev/infiniband/*
