// Release of everything the transport made on its device, and the watch for
// a device to bind to again after a removal.
//
// The kernel finishes removing a device (`rdma link delete`, a driver
// unload) only once every process has destroyed what it made there, so a
// removal is answered by releasing all of it at once. Afterwards the
// transport checks every second, without a word, whether its address has a
// usable device again; when it has, bring-up runs as it did at the start.
// Only a removal starts this watch: a bring-up that fails on its own is not
// tried again. A destroy that the libraries refuse leaves its object named
// by the instance (and whatever needs it gone first): the watch tries the
// release again, once a second, before it looks for a device.

#include "transport/totemiba_internal.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace
{

// A descriptor leaves the poll loop before what it belongs to is destroyed.
void dispatch_delete(const totemiba_instance *instance, int fd)
{
    // -9 for one that was never added (a bring-up that stopped earlier).
    (void)poll_dispatch_delete(instance->poll_handle, fd);
}

// A destroy that was refused: said on the first release that meets it (the
// rebind watch's later tries say nothing). *left counts what stays.
void refused(const totemiba_instance *instance, const char *what, int res, int *left)
{
    if (!instance->release_left) {
        totemiba_trace("mcast_release: couldn't destroy the %s (res=%d); trying again every %d "
                       "ms\n",
                       what, res, TOTEMIBA_REBIND_CHECK_MSEC);
    }
    (*left)++;
}

void ahs_release(totemiba_instance *instance, int *left)
{
    if (instance->mcast_ah != nullptr) {
        const int res = ibv_destroy_ah(instance->mcast_ah);
        if (res == 0) {
            instance->mcast_ah = nullptr;
        } else {
            refused(instance, "address handle", res, left);
        }
    }
    int kept = 0;
    for (int i = 0; i < instance->mcast_ah_kept_count; i++) {
        ibv_ah *ah = instance->mcast_ah_kept[i];
        const int res = ibv_destroy_ah(ah);
        if (res != 0) {
            refused(instance, "address handle", res, left);
            instance->mcast_ah_kept[kept++] = ah;
        }
    }
    instance->mcast_ah_kept_count = kept;
}

// Every buffer on `head` (its records of type Buf, linked by all_list):
// deregistered and freed. A buffer whose registration cannot be let go keeps
// its memory, which the device may still write: it stays on its list. The
// number freed.
template <typename Buf>
int bufs_release(totemiba_instance *instance, list_head *head, const char *what, int *left)
{
    int freed = 0;
    list_for_each_safe(node, next, head) {
        Buf *buf = list_entry(node, Buf, all_list);
        const int res = ibv_dereg_mr(buf->mr);
        if (res == 0) {
            list_del(node);
            std::free(buf);
            freed++;
        } else {
            refused(instance, what, res, left);
        }
    }
    return freed;
}

void recv_bufs_release(totemiba_instance *instance, int *left)
{
    instance->rq.made -= bufs_release<mcast_recv_buf>(instance, &instance->rq.all_list,
                                                      "memory region of a receive buffer", left);
}

void send_bufs_release(totemiba_instance *instance, int *left)
{
    list_head *head = &instance->send_buf_all_list;
    (void)bufs_release<mcast_send_buf>(instance, head, "memory region of a send buffer", left);
    // Those kept are in use no more; the free list is rebuilt from them.
    list_init(&instance->send_buf_free_list);
    list_for_each(node, head) {
        mcast_send_buf_put(instance, list_entry(node, mcast_send_buf, all_list));
    }
}

// The queue first, then its channel, which the queue uses.
void cq_release(totemiba_instance *instance, ibv_cq **cq, ibv_comp_channel **channel, int *left)
{
    if (*cq != nullptr) {
        const int res = ibv_destroy_cq(*cq);
        if (res != 0) {
            refused(instance, "completion queue", res, left);
            return;
        }
        *cq = nullptr;
    }
    if (*channel != nullptr) {
        const int res = ibv_destroy_comp_channel(*channel);
        if (res != 0) {
            refused(instance, "completion channel", res, left);
            return;
        }
        *channel = nullptr;
    }
}

// librdmacm keeps a device open after the last id on it is gone, until it
// next lists the devices and misses it; the kernel's removal waits for that.
// (It ignores a list with no device at all, so the last device of a host
// stays open until the process ends; and it opens each device it lists.)
void forget_dead_devices()
{
    ibv_context **devices = rdma_get_devices(nullptr);
    if (devices != nullptr) {
        rdma_free_devices(devices);
    }
}

// Whether the transport's address has a device whose port is up: an id of
// its own is bound there and let go again. Says nothing either way.
bool device_present(totemiba_instance *instance)
{
    forget_dead_devices();
    rdma_event_channel *channel = rdma_create_event_channel();
    if (channel == nullptr) {
        return false;
    }
    rdma_cm_id *id = nullptr;
    bool present = false;
    if (rdma_create_id(channel, &id, nullptr, RDMA_PS_UDP) == 0) {
        if (rdma_bind_addr(id, reinterpret_cast<sockaddr *>(&instance->mcast_src_addr)) == 0 &&
            id->verbs != nullptr) {
            ibv_port_attr port_attr;
            std::memset(&port_attr, 0, sizeof(port_attr));
            present = ibv_query_port(id->verbs, id->port_num, &port_attr) == 0 &&
                      port_attr.state == IBV_PORT_ACTIVE;
        }
        (void)rdma_destroy_id(id);
    }
    rdma_destroy_event_channel(channel);
    return present;
}

void rebind_watch(totemiba_instance *instance);

void timer_function_rebind_check(void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    // Nothing new is made while the old device still holds something.
    if (instance->release_left) {
        if (mcast_release(instance) != 0) {
            rebind_watch(instance);
            return;
        }
        totemiba_trace("mcast_release: released what was left on the device\n");
        // A bring-up that failed is not tried again.
        if (instance->state == TOTEMIBA_STATE_FAILED) {
            return;
        }
    }
    if (!device_present(instance)) {
        rebind_watch(instance);
        return;
    }
    mcast_state_set(instance, TOTEMIBA_STATE_STARTING);
    timer_function_netif_check_timeout(instance);
    // A bring-up that fails now holds nothing on the new device either.
    if (instance->state == TOTEMIBA_STATE_FAILED && mcast_release(instance) != 0) {
        rebind_watch(instance);
    }
}

void rebind_watch(totemiba_instance *instance)
{
    // Without the timer the transport stays down; it says so already.
    (void)poll_timer_add(instance->poll_handle, TOTEMIBA_REBIND_CHECK_MSEC, instance,
                         timer_function_rebind_check, &instance->timer_netif_check_timeout);
}

} // namespace

int mcast_release(totemiba_instance *instance)
{
    // The retries work on queues and buffers that are about to go.
    (void)poll_timer_delete(instance->poll_handle, instance->timer_retry);
    instance->send_cq_unarmed = false;
    instance->recv_cq_unarmed = false;
    instance->send_channel_unheard = false;
    instance->recv_channel_unheard = false;
    instance->send_get_failing = false;
    instance->recv_get_failing = false;
    // What the receive queue held, and what the send path took and did not
    // deliver, goes with its device.
    mcast_recv_queue_forget(instance);
    mcast_recv_hold_stop(instance);
    instance->cm_channel_unheard = false;
    instance->cm_get_failing = false;
    // Sends not yet posted have no queue pair to go to.
    mcast_send_chain_drop(instance);
    if (instance->send_chain_hooked) {
        (void)poll_wait_hook_delete(instance->poll_handle, mcast_send_chain_hook, instance);
        instance->send_chain_hooked = false;
    }
    // The descriptors leave the poll loop first, whatever stays: a device
    // that is gone may leave them readable for good.
    for (const auto *channel : {instance->recv_comp_channel, instance->send_comp_channel}) {
        if (channel != nullptr) {
            dispatch_delete(instance, channel->fd);
        }
    }
    if (instance->mcast_channel != nullptr) {
        dispatch_delete(instance, instance->mcast_channel->fd);
    }
    int left = 0;
    ahs_release(instance, &left);
    rdma_cm_id *id = instance->mcast_cma_id;
    // The kernel refuses to destroy a queue pair still attached to a group.
    // On a device that is being removed the connection manager refuses the
    // leave itself (ENXIO) once librdmacm has detached the queue pair: what
    // tells is the queue pair's destroy, refused while it is still attached.
    if (instance->mcast_joined &&
        rdma_leave_multicast(id, reinterpret_cast<sockaddr *>(&instance->mcast_addr)) == 0) {
        instance->mcast_joined = false;
    }
    // The queue pair gives the posted receive buffers back. Destroyed here,
    // not by rdma_destroy_qp, which forgets it even when the destroy fails.
    if (id != nullptr && id->qp != nullptr) {
        const int res = ibv_destroy_qp(id->qp);
        if (res == 0) {
            id->qp = nullptr;
            instance->mcast_joined = false;
        } else {
            refused(instance, "queue pair", res, &left);
        }
    }
    // Everything below is the queue pair's, or holds what it may still use.
    if (id != nullptr && id->qp != nullptr) {
        instance->release_left = true;
        return -1;
    }
    cq_release(instance, &instance->send_cq, &instance->send_comp_channel, &left);
    cq_release(instance, &instance->recv_cq, &instance->recv_comp_channel, &left);
    send_bufs_release(instance, &left);
    recv_bufs_release(instance, &left);
    if (instance->mcast_pd != nullptr && left == 0) {
        const int res = ibv_dealloc_pd(instance->mcast_pd);
        if (res == 0) {
            instance->mcast_pd = nullptr;
        } else {
            refused(instance, "protection domain", res, &left);
        }
    }
    if (id != nullptr && left == 0) {
        if (rdma_destroy_id(id) == 0) {
            instance->mcast_cma_id = nullptr;
        } else {
            refused(instance, "rdma id", errno, &left);
        }
    }
    forget_dead_devices();
    // The channel goes with the last id on it: one destroyed earlier would
    // leave the id's events nowhere.
    if (instance->mcast_channel != nullptr && instance->mcast_cma_id == nullptr) {
        rdma_destroy_event_channel(instance->mcast_channel);
        instance->mcast_channel = nullptr;
    }
    // Sends in flight died with their queue pair; a new one sets its limit.
    instance->sends_in_flight = 0;
    instance->send_limit = 0;
    instance->remote_qpn = 0;
    instance->remote_qkey = 0;
    instance->reg_mr_cause_told = false;
    instance->alloc_cause_told = false;
    instance->send_post_cause_told = false;
    instance->release_left = left > 0;
    return left > 0 ? -1 : 0;
}

void mcast_device_removed(totemiba_instance *instance, rdma_cm_event *event)
{
    // Destroying the id waits until each of its events is acknowledged.
    (void)rdma_ack_cm_event(event);
    // What cannot be destroyed yet is said, and tried again by the watch.
    (void)mcast_release(instance);
    mcast_state_set(instance, TOTEMIBA_STATE_DOWN);
    totemiba_trace("mcast_rdma_event_fn transport down, waiting for a device\n");
    rebind_watch(instance);
}
