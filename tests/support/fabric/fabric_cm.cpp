// Simulated RDMA fabric: the librdmacm entry points. Events wait on their
// channel in order, one byte on its pipe each; an event taken stays
// outstanding until it is acknowledged.

#include "tests/support/fabric/fabric_internal.h"

#include <unistd.h>

#include <cstring>

namespace
{

// Clears the target before copying, so a null `addr` leaves a zero family. rdma_get_cm_event
// relies on that to tell that a resolution named no source.
void address_copy(sockaddr_storage *out, const sockaddr *addr)
{
    std::memset(out, 0, sizeof(*out));
    if (addr == nullptr) {
        return;
    }
    // The caller's object may be no larger than its family's structure, so only that much is read:
    // 16 bytes for an IPv4 address, not the whole sockaddr_storage.
    const std::size_t length =
        addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    std::memcpy(out, addr, length);
}

bool address_is_wildcard(const sockaddr *addr)
{
    return addr->sa_family == AF_INET &&
           reinterpret_cast<const sockaddr_in *>(addr)->sin_addr.s_addr == htonl(INADDR_ANY);
}

// Valid only while the rdma_cm_id is the first member of fabric_cm_id: rdma_create_id hands out
// the address of that member, and this cast turns it back into the whole object.
fabric_cm_id *id_of(rdma_cm_id *id)
{
    return reinterpret_cast<fabric_cm_id *>(id);
}

// Adds an event at the tail of the channel's ring. When the ring is full, or the descriptor can't
// be signalled, the event is dropped and the caller isn't told.
void queue_event(fabric_cm_id *id, rdma_cm_event_type type, int status)
{
    fabric_cm_channel *channel = id->owner;
    if (channel->queue_count == FABRIC_CM_QUEUE) {
        return;
    }
    // Signalled before the entry is stored, so a failed signal leaves the ring as it was and
    // signals stay matched one to one with queued events.
    if (!fabric_event_signal(channel->write_fd)) {
        return;
    }
    // The tail wraps: with the head in the last slot and one event waiting, the new one goes into
    // slot 0.
    channel->queue[(channel->queue_head + channel->queue_count) % FABRIC_CM_QUEUE] =
        fabric_cm_pending{id, type, status};
    channel->queue_count++;
    fabric().cm_queued++;
}

int fail_with(int error)
{
    errno = error;
    return -1;
}

} // namespace

void fabric_cm_inject(rdma_cm_id *id, rdma_cm_event_type type, int status)
{
    queue_event(id_of(id), type, status);
}

rdma_event_channel *rdma_create_event_channel()
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_CREATE_EVENT_CHANNEL, &error)) {
        errno = error;
        return nullptr;
    }
    auto *channel = new fabric_cm_channel{};
    fabric_keep(channel);
    if (!fabric_pipe(&channel->channel.fd, &channel->write_fd)) {
        return nullptr;
    }
    // Listed only once its descriptors exist. rdma_ack_cm_event searches this list to find the
    // event it is given.
    fabric().cm_channels.push_back(channel);
    return &channel->channel;
}

int rdma_create_id(rdma_event_channel *channel, rdma_cm_id **id, void *context, rdma_port_space ps)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_CREATE_ID, &error)) {
        return fail_with(error);
    }
    if (channel == nullptr) {
        return fail_with(EINVAL);
    }
    // Value-initialized, so `verbs`, `qp` and `group` start null; the later calls test them to see
    // how far the id has got.
    auto *cm_id = new fabric_cm_id{};
    fabric_keep(cm_id);
    cm_id->owner = reinterpret_cast<fabric_cm_channel *>(channel);
    cm_id->id.channel = channel;
    cm_id->id.context = context;
    cm_id->id.ps = ps;
    cm_id->id.qp_type = IBV_QPT_UD;
    cm_id->info.channel = channel;
    cm_id->info.context = context;
    cm_id->info.ps = ps;
    fabric().ids.push_back(cm_id);
    *id = &cm_id->id;
    return 0;
}

int rdma_bind_addr(rdma_cm_id *id, sockaddr *addr)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_BIND_ADDR, &error)) {
        return fail_with(error);
    }
    // RoCEv2 over IPv4 only.
    if (addr == nullptr || addr->sa_family != AF_INET) {
        return fail_with(EAFNOSUPPORT);
    }
    // Comes after the family check, because the cast to sockaddr_in holds for AF_INET only.
    if (fabric_address_removed(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr)) {
        return fail_with(ENODEV);
    }
    address_copy(&id_of(id)->info.bound, addr);
    // A specific address names its device; the wildcard names none yet.
    if (!address_is_wildcard(addr)) {
        id->verbs = fabric_device_of(reinterpret_cast<const sockaddr_in *>(addr)->sin_addr);
        id->port_num = FABRIC_PORT_NUM;
    }
    return 0;
}

int rdma_resolve_addr(rdma_cm_id *id, sockaddr *src_addr, sockaddr *dst_addr, int timeout_ms)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_RESOLVE_ADDR, &error)) {
        return fail_with(error);
    }
    if (dst_addr == nullptr || dst_addr->sa_family != AF_INET) {
        return fail_with(EAFNOSUPPORT);
    }
    fabric_cm_id *cm_id = id_of(id);
    address_copy(&cm_id->info.resolve_src, src_addr);
    address_copy(&cm_id->info.resolve_dst, dst_addr);
    // Recorded for the tests only; nothing here waits on it.
    cm_id->info.resolve_timeout_ms = timeout_ms;
    // Even an immediate resolution shows only through the channel: an id without a device gets one
    // when the event is taken, not here.
    if (fabric().auto_events) {
        queue_event(cm_id, RDMA_CM_EVENT_ADDR_RESOLVED, 0);
    }
    return 0;
}

int rdma_create_qp(rdma_cm_id *id, ibv_pd *pd, ibv_qp_init_attr *qp_init_attr)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_CREATE_QP, &error)) {
        return fail_with(error);
    }
    // The protection domain must be on the id's device, as librdmacm checks.
    if (id->verbs == nullptr || pd == nullptr || pd->context != id->verbs ||
        qp_init_attr == nullptr) {
        return fail_with(EINVAL);
    }
    if (qp_init_attr->qp_type != IBV_QPT_UD) {
        return fail_with(EOPNOTSUPP);
    }
    if (qp_init_attr->send_cq == nullptr || qp_init_attr->recv_cq == nullptr ||
        qp_init_attr->cap.max_recv_wr == 0 || qp_init_attr->cap.max_send_wr == 0) {
        return fail_with(EINVAL);
    }
    fabric_qp *qp = fabric_qp_create(pd, qp_init_attr);
    // The join event attaches whatever queue pair the id has when that event is taken, so this
    // call has to come before it.
    id->qp = &qp->qp;
    // As ibv_create_qp does, and librdmacm hands on: the sizes given.
    qp_init_attr->cap.max_send_wr = qp->send_capacity;
    qp_init_attr->cap.max_recv_wr = qp->recv_capacity;
    return 0;
}

int rdma_join_multicast(rdma_cm_id *id, sockaddr *addr, void *context)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_JOIN_MULTICAST, &error)) {
        return fail_with(error);
    }
    if (id->verbs == nullptr) {
        return fail_with(ENODEV);
    }
    fabric_group *group = fabric_group_of(addr);
    if (group == nullptr) {
        return fail_with(EAFNOSUPPORT);
    }
    fabric_cm_id *cm_id = id_of(id);
    address_copy(&cm_id->info.join_addr, addr);
    cm_id->info.join_context = context;
    cm_id->info.joins++;
    // Read again when the event is taken: after two joins with no event taken between them, both
    // events carry the second group.
    cm_id->group = group;
    if (fabric().auto_events) {
        queue_event(cm_id, RDMA_CM_EVENT_MULTICAST_JOIN, 0);
    }
    return 0;
}

int rdma_get_cm_event(rdma_event_channel *channel, rdma_cm_event **event)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_GET_CM_EVENT, &error)) {
        return fail_with(error);
    }
    auto *cm_channel = reinterpret_cast<fabric_cm_channel *>(channel);
    // A free slot is sought before the event is taken, so the ENOMEM return leaves the event
    // queued and its signal unread.
    int slot = 0;
    while (slot < FABRIC_CM_OUTSTANDING && cm_channel->outstanding[slot]) {
        slot++;
    }
    if (slot == FABRIC_CM_OUTSTANDING) {
        return fail_with(ENOMEM);
    }
    if (!fabric_event_take(channel->fd)) {
        return -1;
    }
    // Copied out, since advancing the head frees the ring entry for a later event.
    const fabric_cm_pending pending = cm_channel->queue[cm_channel->queue_head];
    cm_channel->queue_head = (cm_channel->queue_head + 1) % FABRIC_CM_QUEUE;
    cm_channel->queue_count--;

    rdma_cm_event &out = cm_channel->events[slot];
    std::memset(&out, 0, sizeof(out));
    out.id = &pending.id->id;
    out.event = pending.type;
    out.status = pending.status;
    fabric_cm_id *cm_id = pending.id;
    // A resolution from the wildcard finds a device: the source's, if the
    // resolution named one.
    if (pending.type == RDMA_CM_EVENT_ADDR_RESOLVED && pending.status == 0 &&
        cm_id->id.verbs == nullptr) {
        const auto *source = reinterpret_cast<const sockaddr *>(&cm_id->info.resolve_src);
        cm_id->id.verbs =
            source->sa_family == AF_INET && !address_is_wildcard(source)
                ? fabric_device_of(reinterpret_cast<const sockaddr_in *>(source)->sin_addr)
                : fabric_device_default();
        cm_id->id.port_num = FABRIC_PORT_NUM;
    }
    if (pending.type == RDMA_CM_EVENT_MULTICAST_JOIN) {
        fabric_group *group = cm_id->group;
        // An injected join event may come with no rdma_join_multicast before it; the resolved
        // destination then names the group.
        if (group == nullptr) {
            group = fabric_group_of(reinterpret_cast<const sockaddr *>(&cm_id->info.resolve_dst));
        }
        if (group != nullptr) {
            fabric_group_ud_param(group, &out.param.ud);
            // librdmacm attaches the id's queue pair as it hands the event out.
            if (cm_id->id.qp != nullptr) {
                fabric_group_attach(group, reinterpret_cast<fabric_qp *>(cm_id->id.qp));
            }
        }
        // The context given to rdma_join_multicast comes back here, which is how a caller tells
        // its joins apart.
        out.param.ud.private_data = cm_id->info.join_context;
    }
    // Reserves the slot, so later calls can't overwrite the event the caller holds. After the
    // acknowledgement the slot may be reused and the pointer must not be read.
    cm_channel->outstanding[slot] = true;
    fabric().cm_taken++;
    *event = &out;
    return 0;
}

// Finds the event by its address among the slots of every channel. A second acknowledgement of the
// same event finds its slot no longer outstanding, counts as bad and fails with EINVAL.
int rdma_ack_cm_event(rdma_cm_event *event)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_ACK_CM_EVENT, &error)) {
        return fail_with(error);
    }
    fabric_state &f = fabric();
    for (fabric_cm_channel *channel : f.cm_channels) {
        for (int slot = 0; slot < FABRIC_CM_OUTSTANDING; slot++) {
            if (&channel->events[slot] == event && channel->outstanding[slot]) {
                channel->outstanding[slot] = false;
                f.cm_acked++;
                return 0;
            }
        }
    }
    f.cm_bad_acks++;
    return fail_with(EINVAL);
}
