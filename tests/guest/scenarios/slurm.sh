# Four guests on one Ethernet segment as a Slurm cluster from Debian's
# packages (the run's --slurm layer): slurmctld on g1, slurmd on every
# guest, munge with the key that the host makes for the run and sends over
# SSH. The host does the rest (scenarios/slurm_host.sh): srun and sbatch on
# g1, faults at one node. Each guest keeps its daemons' logs in /out and
# waits until the host is done with it.
ME=10.77.1.$GUEST_ID
net_rxe $ME/24 eth0 || { log "no Soft-RoCE link"; exit 1; }
ssh_serve || exit 1

hostname "g$GUEST_ID"
i=1
while [ $i -le "$GUEST_COUNT" ]; do
    echo "10.77.1.$i g$i"
    i=$((i + 1))
done >>/etc/hosts
# munged refuses folders that others may write; Slurm's state and spool.
mkdir -p /etc/munge /var/lib/munge /var/log/munge /run/munge /etc/slurm \
    /var/spool/slurmd /var/spool/slurmctld /sys/fs/cgroup
chmod 0700 /etc/munge /var/log/munge
# slurmd starts only with a cgroup file system: version 1's, which it mounts
# itself (version 2's plugin needs systemd). Nothing of it is used here: the
# processes of a job are followed through /proc.
mount -t tmpfs cgroup_root /sys/fs/cgroup
printf 'CgroupPlugin=cgroup/v1\nCgroupAutomount=yes\n' >/etc/slurm/cgroup.conf
# A node that misses its pings for 10 s is down; back when its slurmd
# registers again.
{
    cat <<CONF
ClusterName=guests
SlurmctldHost=g1(10.77.1.1)
AuthType=auth/munge
CredType=cred/munge
SlurmUser=root
SlurmdUser=root
StateSaveLocation=/var/spool/slurmctld
SlurmdSpoolDir=/var/spool/slurmd
SlurmctldPidFile=/run/slurmctld.pid
SlurmdPidFile=/run/slurmd.pid
SlurmctldLogFile=$OUT/slurmctld.log
SlurmdLogFile=$OUT/slurmd.log
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SwitchType=switch/none
MpiDefault=none
SchedulerType=sched/builtin
SelectType=select/linear
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
JobCompType=jobcomp/none
SlurmdTimeout=10
ReturnToService=2
CONF
    i=1
    while [ $i -le "$GUEST_COUNT" ]; do
        echo "NodeName=g$i NodeAddr=10.77.1.$i CPUs=$(nproc) State=UNKNOWN"
        i=$((i + 1))
    done
    echo "PartitionName=all Nodes=ALL Default=YES MaxTime=INFINITE State=UP"
} >/etc/slurm/slurm.conf

# No key comes with the guest: the host's, made for this run, is the only one.
if [ -e /etc/munge/munge.key ]; then echo present; else echo none; fi >$OUT/munge-key-at-boot
poll_until 300 [ -s /etc/munge/munge.key ] || { log "no munge key from the host"; exit 1; }
/usr/sbin/munged >$OUT/munged.out 2>&1 || { log "munged did not start"; exit 1; }
if [ "$GUEST_ID" = 1 ]; then
    /usr/sbin/slurmctld >$OUT/slurmctld.out 2>&1 || { log "slurmctld did not start"; exit 1; }
fi
/usr/sbin/slurmd >$OUT/slurmd.out 2>&1 || { log "slurmd did not start"; exit 1; }
wait_host 540 || exit 1
counters rxe
