// Simulated RDMA fabric: its state, failure injection, groups and the test
// control operations that read and steer it.

#include "tests/support/fabric/fabric_internal.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <new>

fabric_state &fabric()
{
    static fabric_state state;
    return state;
}

void fabric_keep(const void *object)
{
    // Objects outlive resets, and the process: held here (a list never
    // destroyed, not even at exit) they stay reachable, not leaked.
    static auto *kept = new std::vector<const void *>;
    kept->push_back(object);
}

// Each call counts, one that fails too. With skip 2 and times 1 the first two calls pass, the
// third fails and later ones pass; a negative times fails every call once skip has run out. The
// error is written only on failure.
bool fabric_fails(fabric_call call, int *error)
{
    fabric_state &f = fabric();
    f.calls[call]++;
    // The log stops at its capacity, while the counts above go on.
    if (f.log_size < FABRIC_CALL_LOG) {
        f.log[f.log_size++] = call;
    }
    fabric_failure &failure = f.failures[call];
    if (failure.times == 0) {
        return false;
    }
    if (failure.skip > 0) {
        failure.skip--;
        return false;
    }
    if (failure.times > 0) {
        failure.times--;
    }
    *error = failure.error;
    return true;
}

bool fabric_pipe(int *read_fd, int *write_fd)
{
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC | EFD_SEMAPHORE);
    if (fd < 0) {
        return false;
    }
    *read_fd = fd;
    *write_fd = fd;
    // Entered once, although both ends name it, so that fabric_reset closes it once.
    fabric().descriptors.push_back(fd);
    return true;
}

bool fabric_event_signal(int write_fd)
{
    const std::uint64_t one = 1;
    // A write adds its value to the descriptor's counter. The descriptor is non-blocking, so a
    // counter that can take no more gives an error, seen here as false.
    return write(write_fd, &one, sizeof(one)) == static_cast<ssize_t>(sizeof(one));
}

bool fabric_event_take(int read_fd)
{
    std::uint64_t count = 0;
    // In semaphore mode a read lowers the counter by one, however many events wait; at zero it
    // fails instead of blocking.
    return read(read_fd, &count, sizeof(count)) == static_cast<ssize_t>(sizeof(count));
}

// Joins of one address must all reach the same object, since its member list is what a send
// delivers to.
fabric_group *fabric_group_of(const sockaddr *addr)
{
    if (addr == nullptr || addr->sa_family != AF_INET) {
        return nullptr;
    }
    in_addr group_addr;
    std::memcpy(&group_addr, &reinterpret_cast<const sockaddr_in *>(addr)->sin_addr,
                sizeof(group_addr));
    fabric_state &f = fabric();
    for (fabric_group *group : f.groups) {
        if (group->addr.s_addr == group_addr.s_addr) {
            return group;
        }
    }
    auto *group = new fabric_group{};
    fabric_keep(group);
    group->addr = group_addr;
    // An IPv4 group's GID on RoCEv2: the IPv4-mapped ::ffff:a.b.c.d.
    group->mgid.raw[10] = 0xff;
    group->mgid.raw[11] = 0xff;
    std::memcpy(&group->mgid.raw[12], &group_addr, sizeof(group_addr));
    f.groups.push_back(group);
    return group;
}

// Attaching twice leaves one entry, so that a member is not sent the same datagram twice. With the
// list full, the queue pair is not added and its joined flag stays as it was.
void fabric_group_attach(fabric_group *group, fabric_qp *qp)
{
    for (int i = 0; i < group->member_count; i++) {
        if (group->members[i] == qp) {
            return;
        }
    }
    if (group->member_count < FABRIC_MAX_GROUP_MEMBERS) {
        group->members[group->member_count++] = qp;
        qp->joined = true;
    }
}

void fabric_group_ud_param(const fabric_group *group, rdma_ud_param *ud)
{
    std::memset(ud, 0, sizeof(*ud));
    // As rdma_cm reports a join on rxe over IPv4: routed by the GID, from the
    // port's IPv4-mapped GID (index 1), no LID.
    ud->ah_attr.is_global = 1;
    ud->ah_attr.grh.dgid = group->mgid;
    ud->ah_attr.grh.sgid_index = FABRIC_SGID_INDEX;
    ud->ah_attr.grh.hop_limit = FABRIC_HOP_LIMIT;
    ud->ah_attr.dlid = 0;
    ud->ah_attr.sl = 0;
    ud->ah_attr.port_num = FABRIC_PORT_NUM;
    // Number and key must be the two that send_one compares with: a datagram sent with others
    // reaches no member.
    ud->qp_num = FABRIC_MCAST_QPN;
    ud->qkey = RDMA_UDP_QKEY;
}

const char *fabric_call_name(fabric_call call)
{
    // Indexed by fabric_call, so the names must stand in the order of that enum's values.
    static const char *const names[FABRIC_CALL_COUNT] = {
        "ibv_alloc_pd",
        "ibv_reg_mr",
        "ibv_create_comp_channel",
        "ibv_create_cq",
        "ibv_req_notify_cq",
        "ibv_get_cq_event",
        "ibv_ack_cq_events",
        "ibv_poll_cq",
        "ibv_create_ah",
        "ibv_post_send",
        "ibv_post_recv",
        "rdma_create_event_channel",
        "rdma_create_id",
        "rdma_bind_addr",
        "rdma_resolve_addr",
        "rdma_create_qp",
        "rdma_join_multicast",
        "rdma_get_cm_event",
        "rdma_ack_cm_event",
        "ibv_query_port",
        "ibv_destroy_ah",
        "rdma_destroy_qp",
        "ibv_destroy_cq",
        "ibv_destroy_comp_channel",
        "ibv_dereg_mr",
        "ibv_dealloc_pd",
        "rdma_destroy_id",
        "rdma_destroy_event_channel",
        "rdma_leave_multicast",
        "rdma_get_devices",
        "ibv_destroy_qp",
    };
    return call >= 0 && call < FABRIC_CALL_COUNT ? names[call] : "?";
}

void fabric_reset()
{
    fabric_state &f = fabric();
    for (int fd : f.descriptors) {
        close(fd);
    }
    // The objects stay allocated: the transports of earlier tests still
    // point at them, as they would at a real library's.
    f.~fabric_state();
    // Rebuilding in place keeps references from fabric() valid and brings back each default. The
    // lists are empty again, so keys restart at 0x1000, and a device made for an address used
    // before is a new object whose queue pairs count from 17.
    new (&f) fabric_state();
}

// Replaces any earlier plan for the call; a times of 0 ends it.
void fabric_fail(fabric_call call, int skip, int times, int error)
{
    fabric().failures[call] = fabric_failure{skip, times, error};
}

// Counts requests, not calls: with n 1, a chain of three valid requests has its second refused,
// and n 0 refuses the next one. It fires once and then disarms itself.
void fabric_fail_request(fabric_call call, int n, int error)
{
    fabric_request_failure &failure = fabric().request_failures[call];
    failure.countdown = n;
    failure.error = error;
}

bool fabric_request_fails(fabric_call call, int *error)
{
    fabric_request_failure &failure = fabric().request_failures[call];
    if (failure.countdown < 0) {
        return false;
    }
    if (failure.countdown > 0) {
        failure.countdown--;
        return false;
    }
    failure.countdown = -1;
    *error = failure.error;
    return true;
}

std::vector<fabric_call> fabric_call_log()
{
    const fabric_state &f = fabric();
    // A copy, so it outlasts a later fabric_reset.
    return std::vector<fabric_call>(f.log, f.log + f.log_size);
}

int fabric_calls(fabric_call call)
{
    return fabric().calls[call];
}

void fabric_set_active_mtu(ibv_mtu mtu)
{
    fabric().active_mtu = mtu;
}

void fabric_set_queue_sizes(int cqe, int max_send_wr)
{
    fabric().min_cqe = cqe;
    fabric().min_max_send_wr = max_send_wr;
}

std::vector<ibv_event_type> fabric_async_events()
{
    return fabric().async_events;
}

// The smallest power of two above the asked size, less one: 10 gives 16 slots and 15 entries, 15
// gives 15 too, and 16 gives 31.
int fabric_queue_size(int asked)
{
    int slots = 1;
    while (slots < asked + 1) {
        slots *= 2;
    }
    return slots - 1;
}

void fabric_set_auto_events(bool on)
{
    fabric().auto_events = on;
}

// On the send side each accepted request uses up one of times, signalled or not; on the receive
// side each datagram that finds a posted receive does.
void fabric_completion_status(bool send, ibv_wc_status status, int times)
{
    fabric_state &f = fabric();
    if (send) {
        f.send_status = status;
        f.send_status_times = times;
    } else {
        f.recv_status = status;
        f.recv_status_times = times;
    }
}

fabric_cm_counts fabric_cm_state()
{
    const fabric_state &f = fabric();
    return fabric_cm_counts{f.cm_queued, f.cm_taken, f.cm_acked, f.cm_bad_acks};
}

fabric_send_posted fabric_last_send()
{
    return fabric().last_send;
}

ibv_ah_attr fabric_last_ah_attr()
{
    return fabric().last_ah_attr;
}

int fabric_mr_count()
{
    return static_cast<int>(fabric().mrs.size());
}

int fabric_last_mr_access()
{
    return fabric().last_mr_access;
}

std::vector<int> fabric_descriptors()
{
    // One descriptor per listed channel, the completion channels before the connection-manager
    // ones.
    std::vector<int> read_ends;
    for (const fabric_channel *channel : fabric().channels) {
        read_ends.push_back(channel->channel.fd);
    }
    for (const fabric_cm_channel *channel : fabric().cm_channels) {
        read_ends.push_back(channel->channel.fd);
    }
    return read_ends;
}

fabric_cq_info fabric_cq_state(const ibv_cq *cq)
{
    const auto *fcq = reinterpret_cast<const fabric_cq *>(cq);
    return fabric_cq_info{fcq->cqe_asked,           fcq->cq.cqe,       fcq->cq.cq_context,
                          fcq->cq.channel,          fcq->comp_vector,  fcq->armed,
                          fcq->last_solicited_only, fcq->count,        fcq->events_raised,
                          fcq->events_taken,        fcq->events_acked, fcq->overruns,
                          fcq->overflowed};
}

fabric_qp_info fabric_qp_state(const ibv_qp *qp)
{
    const auto *fqp = reinterpret_cast<const fabric_qp *>(qp);
    // The init_attr keeps the sizes asked for; this copy shows the ones granted.
    ibv_qp_cap cap = fqp->init_attr.cap;
    cap.max_send_wr = fqp->send_capacity;
    cap.max_recv_wr = fqp->recv_capacity;
    return fabric_qp_info{fqp->init_attr,
                          cap,
                          fqp->qp.pd,
                          fqp->recv_count,
                          fqp->send_outstanding,
                          fqp->sends,
                          fqp->datagrams_dropped,
                          fqp->joined,
                          fqp->qp.state};
}

// Index 0 is the oldest receive still posted, and the index must be below recv_count: the ring
// wraps, so nothing here tells a stale slot from a posted one. Of the slot's elements the first is
// returned.
fabric_recv_posted fabric_qp_recv(const ibv_qp *qp, int index)
{
    const auto *fqp = reinterpret_cast<const fabric_qp *>(qp);
    const int capacity = static_cast<int>(fqp->recv_capacity);
    const fabric_recv_slot &slot = fqp->recv_ring[(fqp->recv_head + index) % capacity];
    return fabric_recv_posted{slot.wr_id, slot.num_sge, slot.sge[0]};
}

fabric_id_info fabric_id_state(const rdma_cm_id *id)
{
    return reinterpret_cast<const fabric_cm_id *>(id)->info;
}
