# Helpers for guest scenarios (busybox sh). A scenario writes what the host
# is to see into /out; guest_emit sends that folder to the host. Every wait
# is bounded, so a scenario always finishes.
#
# Debian's static busybox runs its own applets before programs on PATH, so
# iproute2's programs are called by their full paths.
IP=/usr/bin/ip
RDMA=/usr/bin/rdma
TC=/usr/sbin/tc
DRIVER=/payload/totemiba-test
OUT=/out
DATA_PORT=/dev/ttyS1

log() { echo "guest$GUEST_ID: $*"; }

# net_rxe ADDR/PLEN [NETDEV]: Soft-RoCE rxe0 on NETDEV (the virtio NIC eth0)
# or, without NETDEV, on a dummy Ethernet device dum0 made for it; the device
# up with ADDR/PLEN and the route of the multicast groups.
net_rxe() {
    local dev=${2:-dum0}
    if [ -z "$2" ]; then
        $IP link add dum0 type dummy || return 1
    fi
    $IP addr add "$1" dev "$dev" &&
    $IP link set "$dev" up &&
    $IP route add 224.0.0.0/4 dev "$dev" &&
    $RDMA link add rxe0 type rxe netdev "$dev"
}

# net_second ADDR/PLEN [RXE]: a second dummy Ethernet device dum1, up with
# ADDR/PLEN (the groups' route stays on the first), and with RXE a
# Soft-RoCE device of that name on it.
net_second() {
    $IP link add dum1 type dummy &&
    $IP addr add "$1" dev dum1 &&
    $IP link set dum1 up || return 1
    [ -z "$2" ] || $RDMA link add "$2" type rxe netdev dum1
}

# uptime_cs: the seconds since boot in hundredths (/proc/uptime, a clock
# that never goes back); the one clock of these helpers' bounds.
uptime_cs() {
    local up rest
    read -r up rest </proc/uptime
    # "S.CC": the hundredths behind a 1, so that a leading 0 is no octal.
    echo $(( ${up%.*} * 100 + 1${up#*.} - 100 ))
}

# poll_until SECONDS COMMAND...: COMMAND every tenth of a second until it
# succeeds; 1 once SECONDS have passed by the clock without a success,
# however long each try of COMMAND took (a command that may block needs a
# bound of its own: knock has one). The waits of these helpers are made of
# it, but for spawn's (finer) and settle's (for a file to stop growing).
poll_until() {
    local deadline=$(( $(uptime_cs) + $1 * 100 ))
    shift
    poll_until_cs $deadline "$@"
}

# poll_until_cs DEADLINE COMMAND...: poll_until to a deadline in uptime_cs's
# hundredths, for a wait that shares one bound with others (a bound in whole
# seconds left over from another wait would be rounded down).
poll_until_cs() {
    local deadline=$1
    shift
    until "$@"; do
        [ "$(uptime_cs)" -lt $deadline ] || return 1
        usleep 100000
    done
}

# matches FILE PATTERN: 0 when a line of FILE matches the extended regular
# expression PATTERN.
matches() { grep -qE -- "$2" "$1" 2>/dev/null; }

# wait_for FILE PATTERN [SECONDS]: until a line of FILE matches the extended
# regular expression PATTERN; 1 on time-out.
wait_for() {
    poll_until "${3:-30}" matches "$1" "$2" ||
        { log "timed out waiting for /$2/ in $1"; return 1; }
}

# at_least FILE PATTERN COUNT: 0 when COUNT lines of FILE match PATTERN.
at_least() {
    local n
    n=$(grep -cE -- "$2" "$1" 2>/dev/null)
    [ "${n:-0}" -ge "$3" ]
}

# wait_count FILE PATTERN COUNT [SECONDS]: until COUNT lines match.
wait_count() {
    poll_until "${4:-30}" at_least "$1" "$2" "$3" && return 0
    local n
    n=$(grep -cE -- "$2" "$1" 2>/dev/null)
    log "timed out waiting for $3 lines /$2/ in $1 (have ${n:-0})"
    return 1
}

# wait_exit NAME [SECONDS]: until the background process NAME has ended;
# its status goes to /out/NAME.status. 1 on time-out (the process is left).
# The status is kept just after the end, by the subshell that waits for the
# process (spawn): it is what is waited for, so the wait is bounded even when
# that subshell is gone.
wait_exit() {
    poll_until "${2:-30}" [ -e "/tmp/$1.rc" ] ||
        { log "timed out waiting for $1 to end"; return 1; }
    cp "/tmp/$1.rc" "$OUT/$1.status"
}

# spawn NAME COMMAND...: COMMAND in the background, its standard output and
# error in /out/NAME.stdout and /out/NAME.stderr, its exit status kept for
# wait_exit and stop (a NAME used again forgets the earlier process). 1 when
# it has not started within ten seconds. (Every process of a scenario starts
# here, so this wait polls ten times as often as poll_until.)
spawn() {
    local name=$1 i=0
    shift
    rm -f "/tmp/$name.pid" "/tmp/$name.rc"
    ( "$@" >"$OUT/$name.stdout" 2>"$OUT/$name.stderr" &
      child=$!
      echo "$child" >"/tmp/$name.pid.tmp"
      mv "/tmp/$name.pid.tmp" "/tmp/$name.pid"
      wait "$child"
      echo $? >"/tmp/$name.rc.tmp"
      mv "/tmp/$name.rc.tmp" "/tmp/$name.rc" ) 2>/dev/null &
    while [ ! -e "/tmp/$name.pid" ]; do
        i=$((i + 1))
        if [ $i -ge 1000 ]; then
            log "timed out waiting for $name to start"
            return 1
        fi
        usleep 10000
    done
}

# driver NAME ADDRESS: totemiba-test -i ADDRESS in the background.
driver() {
    spawn "$1" "$DRIVER" -i "$2"
}

# linebuf COMMAND...: COMMAND with a line-buffered standard output (coreutils'
# stdbuf preload): mckey's lines can then be waited for, and what it printed
# survives it being killed.
linebuf() {
    LD_PRELOAD=/usr/libexec/coreutils/libstdbuf.so _STDBUF_O=L "$@"
}

# settle NAME [SECONDS]: until the standard output of NAME has stopped
# growing for a second (at most SECONDS, default 60): a driver has then
# handled all that reached it.
settle() {
    local file=$OUT/$1.stdout limit=${2:-60} last=-1 size i=0
    size=$(wc -c <"$file")
    while [ "$size" != "$last" ] && [ $i -lt "$limit" ]; do
        last=$size
        sleep 1
        i=$((i + 1))
        size=$(wc -c <"$file")
    done
}

pid_of() { cat "/tmp/$1.pid"; }

# alive NAME: 0 while the process NAME runs (and is no zombie).
alive() {
    local state
    state=$(awk '/^State:/ { print $2 }' "/proc/$(pid_of "$1")/status" 2>/dev/null)
    [ -n "$state" ] && [ "$state" != Z ] && [ "$state" != X ]
}

# snapshot NAME LABEL: one line "LABEL VmRSS-kB utime+stime-ticks
# uptime-ticks" for NAME in /out/NAME.snapshots: the guest's clock in the
# same hundredths of a second as the CPU time, read just after it, so that
# two snapshots give the CPU time of a window and the window's length.
snapshot() {
    local pid rss ticks uptime
    pid=$(pid_of "$1")
    rss=$(awk '/^VmRSS:/ { print $2 }' "/proc/$pid/status" 2>/dev/null)
    ticks=$(awk '{ print $14 + $15 }' "/proc/$pid/stat" 2>/dev/null)
    uptime=$(awk '{ printf "%d\n", $1 * 100 }' /proc/uptime)
    echo "$2 ${rss:-none} ${ticks:-none} ${uptime:-none}" >>"$OUT/$1.snapshots"
}

# stop NAME: record whether NAME still ran (/out/NAME.alive: yes or no), end
# it with SIGTERM (SIGKILL if it ignores that) and record its status.
stop() {
    local name=$1 pid
    pid=$(pid_of "$name")
    if alive "$name"; then echo yes; else echo no; fi >"$OUT/$name.alive"
    kill -TERM "$pid" 2>/dev/null
    if ! wait_exit "$name" 10; then
        kill -KILL "$pid" 2>/dev/null
        wait_exit "$name" 10
    fi
}

# softnet_dropped: the packets the kernel's receive backlog dropped before
# any protocol saw them: the second column of /proc/net/softnet_stat
# (hexadecimal), summed over the CPUs.
softnet_dropped() {
    local dropped=0 column
    for column in $(awk '{ print $2 }' /proc/net/softnet_stat); do
        dropped=$((dropped + 0x$column))
    done
    echo $dropped
}

# counters NAME: rxe's port counters into /out/NAME.counters, "name value",
# and softnet_dropped.
counters() {
    local f dropped=0
    {
        for f in /sys/class/infiniband/rxe0/ports/1/hw_counters/*; do
            echo "$(basename "$f") $(cat "$f")"
        done
        echo "softnet_dropped $(softnet_dropped)"
        # Frames the NICs could not take, and datagrams the kernel's UDP
        # dropped (rxe's packets are UDP to port 4791).
        for f in /sys/class/net/*/statistics/rx_dropped; do
            dropped=$((dropped + $(cat "$f")))
        done
        echo "nic_rx_dropped $dropped"
        awk '/^Udp:/ { if (!n) { for (i = 1; i <= NF; i++) { if ($i == "InErrors") e = i
                                                            if ($i == "RcvbufErrors") r = i }
                                 n = 1 }
                       else { print "udp_in_errors " $e; print "udp_rcvbuf_errors " $r; exit } }' \
            /proc/net/snmp
    } >"$OUT/$1.counters" 2>/dev/null
}

# nodes_counters COUNT FILE [COUNTER...]: the port counters (default: all of
# them) of net_nodes' devices rxe1 to rxeCOUNT into FILE, "K name value".
nodes_counters() {
    local count=$1 file=$2 k dir name
    shift 2
    for k in $(seq 1 "$count"); do
        dir=/sys/class/infiniband/rxe$k/ports/1/hw_counters
        for name in ${*:-$(ls "$dir")}; do
            echo "$k $name $(cat "$dir/$name")"
        done
    done >"$file"
}

# guest_emit STATUS: /out as a gzipped tar, base64-encoded between markers,
# on the second serial port; the host unpacks it.
guest_emit() {
    dmesg >"$OUT/dmesg" 2>/dev/null
    {
        echo "@@@ BEGIN guest$GUEST_ID"
        tar -czf - -C "$OUT" . | base64
        echo "@@@ END guest$GUEST_ID status $1"
    } >"$DATA_PORT"
}

# step NAME...: the scenario is now at NAME: said on the console and kept in
# /out/step, so that a guest that does not report back still names the step
# it was in (scripts/guest/run reads the console's last step line).
step() {
    STEP=$*
    log "step: $*"
    echo "$*" >"$OUT/step"
}

# barrier NET [SECONDS]: until every guest of the run has come to its
# barrier of the same rank, at most SECONDS in all. The guests are NET.1 to
# NET.$GUEST_COUNT. A guest at its barrier listens on TCP port 7407, then on
# 7408; guest 1 connects to each guest's 7407 in turn (it has come), then to
# each one's 7408 (it may go). Each listener has that one client, so no
# arrival is lost between two listeners; the ports are ones that no scenario
# holds back or drops. 1 on time-out. Each barrier is a step of its own
# ("STEP: barrier RANK"), the scenario's step again once it is passed.
BARRIER_RANK=0
barrier() {
    local net=$1 limit=${2:-60} k port deadline outer=$STEP
    BARRIER_RANK=$((BARRIER_RANK + 1))
    step "${outer:+$outer: }barrier $BARRIER_RANK"
    if [ "$GUEST_ID" != 1 ]; then
        for port in 7407 7408; do
            timeout "$limit" nc -l -p $port >/dev/null 2>&1 ||
                { log "barrier $BARRIER_RANK: guest 1 did not come to port $port"; return 1; }
        done
        step "${outer:-after barrier $BARRIER_RANK}"
        return 0
    fi
    deadline=$(( $(uptime_cs) + limit * 100 ))
    for port in 7407 7408; do
        for k in $(seq 2 "$GUEST_COUNT"); do
            # Tried once at least, even past the deadline.
            poll_until_cs $deadline knock "$net.$k" $port ||
                { log "barrier $BARRIER_RANK: guest $k not at port $port"; return 1; }
        done
    done
    step "${outer:-after barrier $BARRIER_RANK}"
}

# knock HOST PORT [LINE]: 0 when a listener on HOST's PORT took a connection
# and the line LINE (default: PORT). Bounded: the connect gives up after
# KNOCK_CONNECT_SECONDS (a link that stopped passing frames), the whole
# exchange after KNOCK_SECONDS (a listener that took the connection but never
# ends it). The second is the longer: a listener that has taken the
# connection has gone on, and a knock given up after that would be tried
# again on a port where nobody listens any more.
KNOCK_CONNECT_SECONDS=3
KNOCK_SECONDS=10
knock() {
    echo "${3:-$2}" | timeout $KNOCK_SECONDS nc -w $KNOCK_CONNECT_SECONDS "$1" "$2" >/dev/null 2>&1
}

# ssh_serve: dropbear on the guest's NIC to the host (QEMU user network,
# address 10.0.2.15, MAC 52:54:00:00:01:0ID), for the key of the run
# (/payload/ssh/authorized_keys) and no password; 1 when the run brought no
# key. Its log goes to /out/dropbear.stderr.
ssh_serve() {
    local dev= f
    [ -f /payload/ssh/authorized_keys ] || { log "no key for SSH"; return 1; }
    for f in /sys/class/net/*/address; do
        [ "$(cat "$f")" = "52:54:00:00:01:0$GUEST_ID" ] && dev=$(basename "$(dirname "$f")")
    done
    [ -n "$dev" ] || { log "no NIC to the host"; return 1; }
    mkdir -p /root/.ssh &&
    chmod 0700 /root/.ssh &&
    cp /payload/ssh/authorized_keys /root/.ssh/authorized_keys &&
    chmod 0600 /root/.ssh/authorized_keys &&
    $IP link set "$dev" up &&
    $IP addr add 10.0.2.15/24 dev "$dev" &&
    spawn dropbear /usr/sbin/dropbear -F -E -R -s -p 10.0.2.15:22 -P /tmp/dropbear.pid
}

# wait_host [SECONDS]: until the host has said that it is done with this
# guest (/tmp/host.done, made over SSH); 1 on time-out.
wait_host() {
    poll_until "${1:-300}" [ -e /tmp/host.done ] ||
        { log "timed out waiting for the host"; return 1; }
}

# net_nodes COUNT NET: COUNT Soft-RoCE nodes in this one kernel, node K with
# the address NET.K/24 and the device rxeK on the veth end vK, whose peer
# end pK is a port of the bridge br0: what one node sends reaches every
# other node's device through the bridge. rxe's UDP socket lives in the
# initial network namespace, so all ends stay there; each device receives
# datagrams whose source is an address of this kernel, which accept_local 1
# and rp_filter 0 let through.
net_nodes() {
    local count=$1 net=$2 k
    echo 0 >/proc/sys/net/ipv4/conf/all/rp_filter
    echo 0 >/proc/sys/net/ipv4/conf/default/rp_filter
    echo 1 >/proc/sys/net/ipv4/conf/default/accept_local
    $IP link add br0 type bridge mcast_snooping 0 &&
    $IP link set br0 up || return 1
    for k in $(seq 1 "$count"); do
        $IP link add v$k type veth peer name p$k &&
        $IP link set p$k master br0 &&
        $IP link set p$k up &&
        $IP addr add "$net.$k/24" dev v$k &&
        $IP link set v$k up || return 1
        echo 0 >/proc/sys/net/ipv4/conf/v$k/rp_filter
        echo 1 >/proc/sys/net/ipv4/conf/v$k/accept_local
    done
    $IP route add 224.0.0.0/4 dev v1 &&
    for k in $(seq 1 "$count"); do
        $RDMA link add rxe$k type rxe netdev v$k || return 1
    done
}
