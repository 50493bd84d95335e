// Release of everything the transport made on its device, and the watch for
// a device to bind to again after a removal.
//
// The kernel finishes removing a device (`rdma link delete`, a driver
// unload) only once every process has destroyed what it made there, so a
// removal is answered by releasing all of it at once. Afterwards the
// transport checks every second, without a word, whether its address has a
// usable device again; when it has, bring-up runs as it did at the start.
// Only a removal starts this watch: a bring-up that fails on its own is not
// tried again.

#include "transport/totemiba_internal.h"

#include <cstdlib>
#include <cstring>

namespace
{

// A descriptor leaves the poll loop before what it belongs to is destroyed.
void dispatch_delete(const totemiba_instance *instance, int fd)
{
    // -9 for one that was never added (a bring-up that stopped earlier).
    (void)poll_dispatch_delete(instance->poll_handle, fd);
}

void recv_bufs_release(totemiba_instance *instance)
{
    list_head *head = &instance->recv_buf_all_list;
    while (list_empty(head) == 0) {
        list_head *node = head->next;
        list_del(node);
        auto *recv_buf = list_entry(node, mcast_recv_buf, all_list);
        (void)ibv_dereg_mr(recv_buf->mr);
        std::free(recv_buf);
    }
    list_init(head);
}

void send_bufs_release(totemiba_instance *instance)
{
    list_head *head = &instance->send_buf_all_list;
    while (list_empty(head) == 0) {
        list_head *node = head->next;
        list_del(node);
        auto *send_buf = list_entry(node, mcast_send_buf, all_list);
        (void)ibv_dereg_mr(send_buf->mr);
        std::free(send_buf);
    }
    list_init(head);
    list_init(&instance->send_buf_free_list);
}

void cq_release(const totemiba_instance *instance, ibv_cq **cq, ibv_comp_channel **channel)
{
    if (*cq != nullptr) {
        (void)ibv_destroy_cq(*cq);
        *cq = nullptr;
    }
    if (*channel != nullptr) {
        dispatch_delete(instance, (*channel)->fd);
        (void)ibv_destroy_comp_channel(*channel);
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
    if (!device_present(instance)) {
        rebind_watch(instance);
        return;
    }
    instance->state = TOTEMIBA_STATE_STARTING;
    timer_function_netif_check_timeout(instance);
    // A bring-up that fails now holds nothing on the new device either.
    if (instance->state == TOTEMIBA_STATE_FAILED) {
        mcast_release(instance);
    }
}

void rebind_watch(totemiba_instance *instance)
{
    // Without the timer the transport stays down; it says so already.
    (void)poll_timer_add(instance->poll_handle, TOTEMIBA_REBIND_CHECK_MSEC, instance,
                         timer_function_rebind_check, &instance->timer_netif_check_timeout);
}

} // namespace

void mcast_release(totemiba_instance *instance)
{
    // The retries work on queues and buffers that are about to go.
    (void)poll_timer_delete(instance->poll_handle, instance->timer_retry);
    instance->send_cq_unarmed = false;
    instance->recv_cq_unarmed = false;
    instance->recv_held_count = 0;
    if (instance->mcast_ah != nullptr) {
        (void)ibv_destroy_ah(instance->mcast_ah);
        instance->mcast_ah = nullptr;
    }
    rdma_cm_id *id = instance->mcast_cma_id;
    // The kernel refuses to destroy a queue pair still attached to a group.
    if (instance->mcast_joined) {
        (void)rdma_leave_multicast(id, reinterpret_cast<sockaddr *>(&instance->mcast_addr));
        instance->mcast_joined = false;
    }
    // The queue pair gives the posted receive buffers back.
    if (id != nullptr && id->qp != nullptr) {
        rdma_destroy_qp(id);
    }
    cq_release(instance, &instance->send_cq, &instance->send_comp_channel);
    cq_release(instance, &instance->recv_cq, &instance->recv_comp_channel);
    send_bufs_release(instance);
    recv_bufs_release(instance);
    if (instance->mcast_pd != nullptr) {
        (void)ibv_dealloc_pd(instance->mcast_pd);
        instance->mcast_pd = nullptr;
    }
    if (id != nullptr) {
        (void)rdma_destroy_id(id);
        instance->mcast_cma_id = nullptr;
    }
    forget_dead_devices();
    if (instance->mcast_channel != nullptr) {
        dispatch_delete(instance, instance->mcast_channel->fd);
        rdma_destroy_event_channel(instance->mcast_channel);
        instance->mcast_channel = nullptr;
    }
    // Sends in flight died with their queue pair; a new one sets its limit.
    instance->sends_in_flight = 0;
    instance->send_limit = 0;
    instance->remote_qpn = 0;
    instance->remote_qkey = 0;
    instance->reg_mr_cause_told = false;
}

void mcast_device_removed(totemiba_instance *instance, rdma_cm_event *event)
{
    // Destroying the id waits until each of its events is acknowledged.
    (void)rdma_ack_cm_event(event);
    mcast_release(instance);
    instance->state = TOTEMIBA_STATE_DOWN;
    totemiba_trace("mcast_rdma_event_fn transport down, waiting for a device\n");
    rebind_watch(instance);
}
