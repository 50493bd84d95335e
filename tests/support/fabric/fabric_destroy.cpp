// Simulated RDMA fabric: destroying objects, in the order the libraries
// accept, and removing devices.

#include "tests/support/fabric/fabric_internal.h"

#include <unistd.h>

#include <algorithm>

namespace
{

// Removes the first match and tells whether there was one, so callers can use it as the test for a
// live object. Only the list entry goes; the object's memory stays.
template <typename T> bool forget(std::vector<T> &list, const T &item)
{
    const auto it = std::find(list.begin(), list.end(), item);
    if (it == list.end()) {
        return false;
    }
    list.erase(it);
    return true;
}

// Counts a refusal and hands the error back, so that it fits in a return statement. The ibv_ calls
// return it directly; rdma_destroy_id passes it through fail_with, as librdmacm reports -1 and
// errno.
int refuse(int error)
{
    fabric().destroy_refusals++;
    return error;
}

int fail_with(int error)
{
    errno = error;
    return -1;
}

// A queue pair may use one completion queue for both directions or two different ones, so either
// match counts.
bool qp_uses_cq(const ibv_cq *cq)
{
    for (const fabric_qp *qp : fabric().qps) {
        if (qp->qp.send_cq == cq || qp->qp.recv_cq == cq) {
            return true;
        }
    }
    return false;
}

// Walks the receives still posted on each live queue pair, from the oldest on, and compares the
// key of each scatter entry.
bool recv_posted_with(std::uint32_t lkey)
{
    for (const fabric_qp *qp : fabric().qps) {
        const int capacity = static_cast<int>(qp->init_attr.cap.max_recv_wr);
        for (int i = 0; i < qp->recv_count; i++) {
            const fabric_recv_slot &slot = qp->recv_ring[(qp->recv_head + i) % capacity];
            for (int e = 0; e < slot.num_sge; e++) {
                if (slot.sge[e].lkey == lkey) {
                    return true;
                }
            }
        }
    }
    return false;
}

bool pd_in_use(const ibv_pd *pd)
{
    const fabric_state &f = fabric();
    for (const fabric_mr *mr : f.mrs) {
        // Deregistered regions stay in the list, since their place in it gives their key, so the
        // flag has to be tested here.
        if (!mr->deregistered && mr->mr.pd == pd) {
            return true;
        }
    }
    for (const fabric_qp *qp : f.qps) {
        if (qp->qp.pd == pd) {
            return true;
        }
    }
    for (const fabric_ah *ah : f.ahs) {
        if (ah->ah.pd == pd) {
            return true;
        }
    }
    return false;
}

// Looks only at events taken and not yet acknowledged; events still waiting in the ring do not
// count. The owner can be read even after its channel was destroyed, because objects are never
// freed.
bool event_outstanding(const fabric_cm_id *id)
{
    const fabric_cm_channel *channel = id->owner;
    for (int slot = 0; slot < FABRIC_CM_OUTSTANDING; slot++) {
        if (channel->outstanding[slot] && channel->events[slot].id == &id->id) {
            return true;
        }
    }
    return false;
}

} // namespace

void fabric_pipe_close(int read_fd, int write_fd)
{
    fabric_state &f = fabric();
    for (int fd : {read_fd, write_fd}) {
        // Forgotten first, so that the reset never closes a number reused
        // since.
        if (forget(f.descriptors, fd)) {
            close(fd);
        }
    }
}

bool fabric_address_removed(in_addr address)
{
    for (const in_addr &removed : fabric().removed_addresses) {
        if (removed.s_addr == address.s_addr) {
            return true;
        }
    }
    return false;
}

int ibv_destroy_ah(ibv_ah *ah)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_DESTROY_AH, &error)) {
        return error;
    }
    if (!forget(fabric().ahs, reinterpret_cast<fabric_ah *>(ah))) {
        return EINVAL;
    }
    return 0;
}

// Returns nothing, so a caller sees a failure only by id->qp still being set.
void rdma_destroy_qp(rdma_cm_id *id)
{
    int error = 0;
    // fabric_fails stands first so that the call is counted even for an id without a queue pair.
    if (fabric_fails(FABRIC_RDMA_DESTROY_QP, &error) || id->qp == nullptr) {
        return;
    }
    auto *qp = reinterpret_cast<fabric_qp *>(id->qp);
    // The kernel refuses while the queue pair is attached to a group; the
    // queue pair then stays.
    if (qp->joined) {
        (void)refuse(EBUSY);
        return;
    }
    (void)forget(fabric().qps, qp);
    // Its posted receives are gone with it: their buffers are the owner's.
    qp->recv_count = 0;
    // rdma_destroy_id refuses an id whose queue pair is still set, so this is what lets the id go
    // next.
    id->qp = nullptr;
}

int ibv_destroy_qp(ibv_qp *ibqp)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_DESTROY_QP, &error)) {
        return error;
    }
    auto *qp = reinterpret_cast<fabric_qp *>(ibqp);
    fabric_state &f = fabric();
    // Looked up before any field is read: a queue pair already destroyed, or one that was never
    // the fabric's, gives EINVAL and is not counted as a refusal.
    if (std::find(f.qps.begin(), f.qps.end(), qp) == f.qps.end()) {
        return EINVAL;
    }
    if (qp->joined) {
        return refuse(EBUSY);
    }
    (void)forget(f.qps, qp);
    qp->recv_count = 0;
    return 0;
}

// Must come before the queue pair is destroyed: it finds the member through id->qp, and both
// destroy calls refuse a queue pair that is still joined.
int rdma_leave_multicast(rdma_cm_id *id, sockaddr *addr)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_LEAVE_MULTICAST, &error)) {
        return fail_with(error);
    }
    fabric_group *group = fabric_group_of(addr);
    auto *qp = reinterpret_cast<fabric_qp *>(id->qp);
    if (group == nullptr || qp == nullptr) {
        return fail_with(EADDRNOTAVAIL);
    }
    fabric_qp **end = group->members + group->member_count;
    // Closes the gap and keeps the order of the others: removing B from A, B, C leaves A, C and a
    // new end 2 past the start, which becomes the member count. An unchanged end means that the
    // queue pair was no member.
    fabric_qp **kept = std::remove(group->members, end, qp);
    if (kept == end) {
        return fail_with(EADDRNOTAVAIL);
    }
    group->member_count = static_cast<int>(kept - group->members);
    qp->joined = false;
    return 0;
}

// Queue pairs go first, then the completion queue, then its channel. Events count too: with 3
// taken and 2 acknowledged the call returns EBUSY.
int ibv_destroy_cq(ibv_cq *ibcq)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_DESTROY_CQ, &error)) {
        return error;
    }
    auto *cq = reinterpret_cast<fabric_cq *>(ibcq);
    fabric_state &f = fabric();
    if (std::find(f.cqs.begin(), f.cqs.end(), cq) == f.cqs.end()) {
        return EINVAL;
    }
    // libibverbs waits until every event taken is acknowledged.
    if (qp_uses_cq(ibcq) || static_cast<unsigned>(cq->events_taken) != cq->events_acked) {
        return refuse(EBUSY);
    }
    (void)forget(f.cqs, cq);
    // ibv_destroy_comp_channel refuses while this count is not 0, so each queue destroyed has to
    // give its share back.
    if (ibcq->channel != nullptr) {
        ibcq->channel->refcnt--;
    }
    return 0;
}

int ibv_destroy_comp_channel(ibv_comp_channel *ibchannel)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_DESTROY_COMP_CHANNEL, &error)) {
        return error;
    }
    auto *channel = reinterpret_cast<fabric_channel *>(ibchannel);
    fabric_state &f = fabric();
    if (std::find(f.channels.begin(), f.channels.end(), channel) == f.channels.end()) {
        return EINVAL;
    }
    if (ibchannel->refcnt != 0) {
        return refuse(EBUSY);
    }
    (void)forget(f.channels, channel);
    fabric_pipe_close(ibchannel->fd, channel->write_fd);
    return 0;
}

// Marks the region instead of erasing it from the list: the list is indexed by key, and erasing
// would shift the regions after it. The mark also makes a second call return EINVAL.
int ibv_dereg_mr(ibv_mr *ibmr)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_DEREG_MR, &error)) {
        return error;
    }
    auto *mr = reinterpret_cast<fabric_mr *>(ibmr);
    if (mr->deregistered) {
        return EINVAL;
    }
    // Real verbs would let it go and fail the receive later; here it is
    // refused, so that the order shows.
    if (recv_posted_with(ibmr->lkey)) {
        return refuse(EBUSY);
    }
    mr->deregistered = true;
    return 0;
}

// Comes after the regions, queue pairs and address handles made on the domain; any one of them
// still live makes it return EBUSY.
int ibv_dealloc_pd(ibv_pd *pd)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_DEALLOC_PD, &error)) {
        return error;
    }
    fabric_state &f = fabric();
    if (std::find(f.pds.begin(), f.pds.end(), pd) == f.pds.end()) {
        return EINVAL;
    }
    if (pd_in_use(pd)) {
        return refuse(EBUSY);
    }
    (void)forget(f.pds, pd);
    return 0;
}

int rdma_destroy_id(rdma_cm_id *ibid)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_DESTROY_ID, &error)) {
        return fail_with(error);
    }
    auto *id = reinterpret_cast<fabric_cm_id *>(ibid);
    fabric_state &f = fabric();
    if (std::find(f.ids.begin(), f.ids.end(), id) == f.ids.end()) {
        return fail_with(EINVAL);
    }
    // librdmacm leaves a queue pair behind, and waits for ever for an event
    // not acknowledged.
    if (ibid->qp != nullptr || event_outstanding(id)) {
        // refuse counts and yields EBUSY, which fail_with puts in errno while returning -1.
        return fail_with(refuse(EBUSY));
    }
    (void)forget(f.ids, id);
    return 0;
}

// Cannot report an error, so the channel goes in any case. If ids still belong to it, one refusal
// is counted however many there are, and that count is how a test can see the wrong order.
void rdma_destroy_event_channel(rdma_event_channel *ibchannel)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_DESTROY_EVENT_CHANNEL, &error)) {
        return;
    }
    auto *channel = reinterpret_cast<fabric_cm_channel *>(ibchannel);
    fabric_state &f = fabric();
    if (!forget(f.cm_channels, channel)) {
        return;
    }
    for (const fabric_cm_id *id : f.ids) {
        if (id->owner == channel) {
            (void)refuse(EBUSY);
            break;
        }
    }
    fabric_pipe_close(ibchannel->fd, channel->write_fd);
}

// Returns a new array that the caller gives back with rdma_free_devices. Two devices make three
// entries, the last one null; with no device the result is an array holding only the null, not a
// null pointer.
ibv_context **rdma_get_devices(int *num_devices)
{
    int error = 0;
    if (fabric_fails(FABRIC_RDMA_GET_DEVICES, &error)) {
        errno = error;
        return nullptr;
    }
    const std::vector<fabric_device *> &devices = fabric().devices;
    auto **list = new ibv_context *[devices.size() + 1];
    for (std::size_t i = 0; i < devices.size(); i++) {
        list[i] = &devices[i]->context;
    }
    list[devices.size()] = nullptr;
    if (num_devices != nullptr) {
        *num_devices = static_cast<int>(devices.size());
    }
    return list;
}

// Frees the array alone; the contexts it pointed to belong to the fabric and stay usable.
void rdma_free_devices(ibv_context **list)
{
    delete[] list;
}

// Takes the device off the list and tells the ids that were using it. The device's memory stays,
// so the context returned, and the one in those ids, can still be compared and passed to
// fabric_device_objects. An address without a device gives null and is not recorded as removed.
ibv_context *fabric_device_remove(in_addr address)
{
    fabric_state &f = fabric();
    const auto it = std::find_if(f.devices.begin(), f.devices.end(), [&](const fabric_device *d) {
        return d->address.s_addr == address.s_addr;
    });
    if (it == f.devices.end()) {
        return nullptr;
    }
    ibv_context *device = &(*it)->context;
    f.devices.erase(it);
    // From now on rdma_bind_addr answers ENODEV for this address, until fabric_device_add.
    f.removed_addresses.push_back(address);
    for (fabric_cm_id *id : f.ids) {
        // Ids that have no device yet, such as those bound to the wildcard and not resolved, get
        // no event.
        if (id->id.verbs == device) {
            fabric_cm_inject(&id->id, RDMA_CM_EVENT_DEVICE_REMOVAL);
        }
    }
    return device;
}

// Only lifts the ban on the address. The device itself is made anew by fabric_device_of on its
// next use, with another context, so ids of the removed one do not move over to it.
void fabric_device_add(in_addr address)
{
    std::vector<in_addr> &removed = fabric().removed_addresses;
    removed.erase(std::remove_if(removed.begin(), removed.end(),
                                 [&](const in_addr &a) { return a.s_addr == address.s_addr; }),
                  removed.end());
}

// Compares context pointers only, so it also works for a device already removed, where 0 means
// that its owner has let go of everything. A domain, a region, a completion queue, a queue pair
// and an id make 5. Event channels of the connection manager belong to no device and are left out.
int fabric_device_objects(const ibv_context *device)
{
    const fabric_state &f = fabric();
    int n = 0;
    n += static_cast<int>(std::count_if(f.pds.begin(), f.pds.end(),
                                        [&](const ibv_pd *pd) { return pd->context == device; }));
    n += static_cast<int>(std::count_if(f.mrs.begin(), f.mrs.end(), [&](const fabric_mr *mr) {
        return !mr->deregistered && mr->mr.context == device;
    }));
    n += static_cast<int>(
        std::count_if(f.channels.begin(), f.channels.end(), [&](const fabric_channel *channel) {
            return channel->channel.context == device;
        }));
    n += static_cast<int>(std::count_if(
        f.cqs.begin(), f.cqs.end(), [&](const fabric_cq *cq) { return cq->cq.context == device; }));
    n += static_cast<int>(std::count_if(
        f.qps.begin(), f.qps.end(), [&](const fabric_qp *qp) { return qp->qp.context == device; }));
    n += static_cast<int>(std::count_if(
        f.ahs.begin(), f.ahs.end(), [&](const fabric_ah *ah) { return ah->ah.context == device; }));
    n += static_cast<int>(std::count_if(f.ids.begin(), f.ids.end(), [&](const fabric_cm_id *id) {
        return id->id.verbs == device;
    }));
    return n;
}

// Covers refusals for wrong order only: failures set by the test and unknown handles return before
// refuse is reached.
int fabric_destroy_refusals()
{
    return fabric().destroy_refusals;
}
