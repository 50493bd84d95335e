# The host's part of scenarios/slurm.sh, run by scripts/guest/run --host in
# the run's network namespace: it makes the run's munge key and sends it to
# every guest, waits until Slurm has every node, and then runs what a
# cluster's engineer runs on a login node, over SSH on g1. Each phase keeps,
# under HOST_OUT/PHASE/:
#
#   stdout, stderr, status      srun's (or sbatch's) on g1
#   out/gK, err/gK              what the task on gK wrote to --output=out/%N
#                               and --error=err/%N (fetched from gK: the guests
#                               share no file system, a cluster's nodes do)
#   matrix.txt, matrix.err,     scripts/fabric-matrix -w g[1-N] over out/ and
#   matrix.status               err/ (for the label phases: -n N on its
#                               standard input, srun's stdout)
#   sinfo                       sinfo -N after the phase
#
# and HOST_OUT/ready (the nodes' states once Slurm has them all, and the
# seconds it took) and HOST_OUT/times ("PHASE SECONDS" as each phase ended).
#
# Phases: label (srun -N4 --label, every task's lines on srun's standard
# output), files (srun -N4 --output=out/%N --error=err/%N), sbatch (the job
# script of docs/check.md, as it stands there, with sbatch --wait), failing
# (g3's outgoing RoCE datagrams dropped by tc: every check exits 1),
# failing-label (the same with srun --label, its standard error on its
# output, as piped into the matrix), slurmd-down (g4's slurmd killed just before srun), node-down (srun
# --immediate once slurmctld has marked g4 down).
set -u
here=$(cd "$(dirname "$0")" && pwd)
repo=$here/../../..
matrix=$repo/scripts/fabric-matrix
N=$GUEST_COUNT
nodes="g[1-$N]"
CHECK="/payload/totemiba-check -i 10.77.1.0 -n $N -t 10 --json"
SRUN="/usr/bin/srun -N$N --ntasks-per-node=1"
FILES="--output=out/%N --error=err/%N"
TC=/usr/sbin/tc
DROPPED=3
DOWN=4

start=$(date +%s.%N)
stamp() {
    awk -v phase="$1" -v now="$(date +%s.%N)" -v start="$start" \
        'BEGIN { printf "%s %.1f\n", phase, now - start }' >>"$HOST_OUT/times"
}
g() {
    local host=$1
    shift
    ssh -F "$GUEST_SSH_CONFIG" "$host" "$@" </dev/null
}
each() {
    local i
    for i in $(seq 1 "$N"); do
        g "g$i" "$@"
    done
}
# on PHASE COMMAND: COMMAND on g1 in /root, its streams and status under
# HOST_OUT/PHASE. Every node gets empty folders out/ and err/ in /root first,
# as a cluster's shared folder would hold them.
on() {
    local phase=$1
    mkdir -p "$HOST_OUT/$phase"
    each 'rm -rf /root/out /root/err && mkdir -p /root/out /root/err'
    g g1 "cd /root && $2" >"$HOST_OUT/$phase/stdout" 2>"$HOST_OUT/$phase/stderr"
    echo $? >"$HOST_OUT/$phase/status"
}
# fetch PHASE: each node's out/ and err/ files into HOST_OUT/PHASE.
fetch() {
    local i
    mkdir -p "$HOST_OUT/$1/out" "$HOST_OUT/$1/err"
    for i in $(seq 1 "$N"); do
        g "g$i" "cat /root/out/g$i" >"$HOST_OUT/$1/out/g$i" 2>/dev/null || rm -f "$HOST_OUT/$1/out/g$i"
        g "g$i" "cat /root/err/g$i" >"$HOST_OUT/$1/err/g$i" 2>/dev/null || rm -f "$HOST_OUT/$1/err/g$i"
    done
}
# collate PHASE INPUT...: the matrix of who hears whom over the inputs.
collate() {
    local phase=$1
    shift
    "$matrix" -w "$nodes" "$@" >"$HOST_OUT/$phase/matrix.txt" 2>"$HOST_OUT/$phase/matrix.err"
    echo $? >"$HOST_OUT/$phase/matrix.status"
}
# collate_label PHASE: the matrix of srun --label's output, piped into it
# as a user does: without -w (what srun prints names a task's node only
# where the task failed).
collate_label() {
    "$matrix" -n "$N" <"$HOST_OUT/$1/stdout" >"$HOST_OUT/$1/matrix.txt" 2>"$HOST_OUT/$1/matrix.err"
    echo $? >"$HOST_OUT/$1/matrix.status"
}
# states: each node and its state, one a line, as slurmctld has them.
states() { g g1 "/usr/bin/sinfo -N -h -o '%N %T'" 2>/dev/null; }
sinfo_after() { states >"$HOST_OUT/$1/sinfo"; }

# The run's munge key: made here, the same on every guest, gone with the run.
keys=$(mktemp -d)
trap 'rm -rf "$keys"' EXIT
mungekey --create --keyfile="$keys/munge.key" || exit 1
for i in $(seq 1 "$N"); do
    ssh -F "$GUEST_SSH_CONFIG" "g$i" \
        'umask 077; cat >/etc/munge/munge.key.new && mv /etc/munge/munge.key.new /etc/munge/munge.key' \
        <"$keys/munge.key" || exit 1
done

# Every node registered and idle, within two minutes.
waited=0
until [ "$(states | grep -c ' idle$')" = "$N" ]; do
    waited=$((waited + 1))
    [ "$waited" -lt 120 ] || break
    sleep 1
done
{ states; echo "after $waited s"; } >"$HOST_OUT/ready"
stamp ready

# Every task's lines on srun's own standard output, each with its number.
on label "$SRUN --label $CHECK"
collate_label label
sinfo_after label
stamp label

# One file a node, named after it.
on files "$SRUN $FILES $CHECK"
fetch files
collate files "$HOST_OUT/files/out" "$HOST_OUT/files/err"
sinfo_after files
stamp files

# The job script of docs/check.md, taken from there as it stands: the sh
# block that holds #SBATCH.
mkdir -p "$HOST_OUT/sbatch"
awk '/^```sh$/ { block = ""; inside = 1; next }
     /^```$/ && inside { if (block ~ /#SBATCH/) { printf "%s", block; exit } inside = 0; next }
     inside { block = block $0 "\n" }' "$repo/docs/check.md" >"$HOST_OUT/sbatch/script"
ssh -F "$GUEST_SSH_CONFIG" g1 'cat >/root/fabric-check.sh' <"$HOST_OUT/sbatch/script"
on sbatch "NETWORK=10.77.1.0 PATH=/payload:\$PATH /usr/bin/sbatch -N$N --wait fabric-check.sh"
job=$(sed -n 's/^Submitted batch job \([0-9]*\)$/\1/p' "$HOST_OUT/sbatch/stdout")
g g1 "cat /root/fabric-check-$job.log" >"$HOST_OUT/sbatch/log" 2>&1
fetch sbatch
collate sbatch "$HOST_OUT/sbatch/out" "$HOST_OUT/sbatch/err"
sinfo_after sbatch
stamp sbatch

# g3's outgoing RoCE datagrams dropped: every check exits 1, and srun says
# so for each task.
g g$DROPPED "$TC qdisc add dev eth0 root handle 1: prio &&
    $TC filter add dev eth0 parent 1: protocol ip prio 1 u32 \
        match ip protocol 17 0xff match ip dport 4791 0xffff action drop"
on failing "$SRUN $FILES $CHECK"
fetch failing
collate failing "$HOST_OUT/failing/out" "$HOST_OUT/failing/err"
stamp failing
on failing-label "$SRUN --label $CHECK 2>&1"
g g$DROPPED "$TC qdisc del dev eth0 root"
collate_label failing-label
sinfo_after failing
stamp failing-label

# g4's slurmd killed, and srun started before slurmctld has noticed.
g g$DOWN 'kill $(pidof slurmd); i=0; while pidof slurmd >/dev/null && [ $i -lt 100 ]; do usleep 100000; i=$((i + 1)); done'
on slurmd-down "$SRUN $FILES $CHECK"
fetch slurmd-down
collate slurmd-down "$HOST_OUT/slurmd-down/out" "$HOST_OUT/slurmd-down/err"
sinfo_after slurmd-down
stamp slurmd-down

# Once slurmctld has marked g4 down (it missed its pings for SlurmdTimeout):
# no four nodes for srun -N4, which --immediate makes it say at once.
waited=0
until states | grep -q "^g$DOWN down"; do
    waited=$((waited + 1))
    [ "$waited" -lt 120 ] || break
    sleep 1
done
on node-down "$SRUN --immediate=5 $FILES $CHECK"
echo "$waited" >"$HOST_OUT/node-down/waited"
sinfo_after node-down
stamp node-down
