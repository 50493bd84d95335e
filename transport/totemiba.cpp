// Transport bring-up and entry points.
//
// totemiba_initialize records the owner's configuration and callbacks and
// arms a one-shot 100 ms timer. The timer finds the local interface, builds
// the two IPv4 socket addresses and calls mcast_bind, which creates the RDMA
// objects in a fixed order (connection-manager channel and id, bind, address
// resolution, protection domain, receive side, send side, queue pair), posts
// the receive buffers and registers the three descriptors with the poll
// loop. A failing step leaves what was made as it is and stops there: no
// descriptor stays registered and nothing is tried again. (Only a device
// removal releases what was made and, once a device is back, binds again:
// totemiba_release.cpp.)

#include "transport/totemiba_internal.h"

#include "transport/totemiba_cause.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

void totemiba_instance_initialize(totemiba_instance *instance)
{
    std::memset(instance, 0, sizeof(*instance));
    list_init(&instance->send_buf_free_list);
    list_init(&instance->send_buf_all_list);
    list_init(&instance->rq.all_list);
    instance->recv_hold_fd = -1;
}

int totemiba_initialize(hdb_handle_t poll_handle, void **iba_handle, totem_node_config *node_config,
                        int interface_no, void *context, totemiba_deliver_fn deliver_fn,
                        totemiba_iface_change_fn iface_change_fn)
{
    auto *instance = static_cast<totemiba_instance *>(std::malloc(sizeof(totemiba_instance)));
    if (instance == nullptr) {
        return -1;
    }
    totemiba_instance_initialize(instance);
    if (mcast_recv_queue_init(&instance->rq, TOTEMIBA_RECV_DEPTH_DEFAULT) != 0) {
        std::free(instance);
        return -1;
    }

    instance->totem_iface = &node_config->interfaces[interface_no];
    instance->poll_handle = poll_handle;
    instance->totem_iface->bindnet.nodeid = node_config->node_id;
    instance->main_deliver_fn = deliver_fn;
    instance->main_iface_change_fn = iface_change_fn;
    instance->node_config = node_config;
    instance->context = context;

    // Without its timer the instance would never bind: nothing would happen.
    if (poll_timer_add(instance->poll_handle, TOTEMIBA_NETIF_CHECK_MSEC, instance,
                       timer_function_netif_check_timeout,
                       &instance->timer_netif_check_timeout) != 0) {
        mcast_recv_queue_free(&instance->rq);
        std::free(instance);
        return -1;
    }

    *iba_handle = instance;
    return 0;
}

// The socket-address members hold IPv4 only; `addr` must be IPv4.
static void mcast_sockaddr_in_set(sockaddr_in *out, const totemip_addr *addr, std::uint16_t port)
{
    sockaddr_storage storage;
    int addrlen = 0;
    std::memset(&storage, 0, sizeof(storage));
    (void)totemip_totemip_to_sockaddr_convert(addr, port, &storage, &addrlen);
    std::memcpy(out, &storage, sizeof(*out));
}

void timer_function_netif_check_timeout(void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    totem_iface_config *iface = instance->totem_iface;
    int interface_up = 0;
    int interface_num = 0;

    // Whatever discovery finds, bring-up goes on with boundto as it then is.
    (void)totemip_iface_check(&iface->bindnet, &iface->boundto, &interface_up, &interface_num,
                              instance->node_config->clear_node_high_bit);

    // An IPv6 socket address does not fit the instance's IPv4 members.
    if (iface->boundto.family != AF_INET || iface->mcast_addr.family != AF_INET) {
        mcast_trace_fault(instance, "couldn't use non-IPv4 address for mcast\n");
        mcast_state_set(instance, TOTEMIBA_STATE_FAILED);
        return;
    }
    mcast_sockaddr_in_set(&instance->mcast_src_addr, &iface->boundto, 0);
    totemip_copy(&instance->my_address, &iface->boundto);
    mcast_sockaddr_in_set(&instance->mcast_addr, &iface->mcast_addr, iface->ip_port);

    if (mcast_bind(instance) != 0) {
        mcast_state_set(instance, TOTEMIBA_STATE_FAILED);
        // A short receive queue's retry has nothing to serve on a transport
        // that stops here.
        (void)poll_timer_delete(instance->poll_handle, instance->timer_retry);
    }
}

// A completion queue of `entries`, the instance as its context, its own
// channel, vector 0; armed for any completion.
// 0, or -1 with the failing step's line printed.
static int mcast_cq_create(totemiba_instance *instance, int entries, ibv_comp_channel **channel,
                           ibv_cq **cq)
{
    ibv_context *verbs = instance->mcast_cma_id->verbs;

    *channel = ibv_create_comp_channel(verbs);
    if (*channel == nullptr) {
        const int error = errno;
        mcast_trace_fault(instance, "couldn't create completion channel\n");
        totemiba_cause("ibv_create_comp_channel", error);
        return -1;
    }
    *cq = ibv_create_cq(verbs, entries, instance, *channel, TOTEMIBA_COMP_VECTOR);
    if (*cq == nullptr) {
        const int error = errno;
        mcast_trace_fault(instance, "couldn't create completion queue\n");
        totemiba_cause("ibv_create_cq", error);
        return -1;
    }
    const int notify_res = ibv_req_notify_cq(*cq, TOTEMIBA_NOTIFY_ANY);
    if (notify_res != 0) {
        mcast_trace_fault(instance, "couldn't request notifications of the completion queue\n");
        totemiba_cause("ibv_req_notify_cq", notify_res);
        return -1;
    }
    return 0;
}

static int mcast_qp_create(totemiba_instance *instance)
{
    ibv_qp_init_attr init_qp_attr;
    std::memset(&init_qp_attr, 0, sizeof(init_qp_attr));
    init_qp_attr.qp_context = instance;
    init_qp_attr.send_cq = instance->send_cq;
    init_qp_attr.recv_cq = instance->recv_cq;
    init_qp_attr.srq = nullptr;
    init_qp_attr.cap.max_send_wr = TOTEMIBA_MAX_SEND_WR;
    init_qp_attr.cap.max_recv_wr = static_cast<std::uint32_t>(instance->rq.depth);
    init_qp_attr.cap.max_send_sge = TOTEMIBA_SGE_PER_WR;
    init_qp_attr.cap.max_recv_sge = TOTEMIBA_SGE_PER_WR;
    init_qp_attr.cap.max_inline_data = TOTEMIBA_MAX_INLINE_DATA;
    init_qp_attr.qp_type = IBV_QPT_UD;
    // Only sends flagged as signalled complete; every send is flagged.
    init_qp_attr.sq_sig_all = 0;

    if (rdma_create_qp(instance->mcast_cma_id, instance->mcast_pd, &init_qp_attr) != 0) {
        const int error = errno;
        mcast_trace_fault(instance, "couldn't create queue pair\n");
        totemiba_cause("rdma_create_qp", error);
        return -1;
    }
    // rdma_create_qp has written the queue pair's real sizes back.
    mcast_send_limit_set(instance, &init_qp_attr.cap);
    return 0;
}

// The three descriptors, in the loop's order: receive channel, send
// channel, event channel. The event channel goes last, so that resolution's
// outcome is taken only once everything is in place. A descriptor the loop
// does not watch would leave the transport deaf: on a failure the ones
// already added are taken out again, and bring-up fails.
static int mcast_dispatch_add(totemiba_instance *instance)
{
    const struct {
        int fd;
        poll_dispatch_fn dispatch_fn;
    } registrations[] = {
        {instance->recv_comp_channel->fd, mcast_cq_recv_event_fn},
        {instance->send_comp_channel->fd, mcast_cq_send_event_fn},
        {instance->mcast_channel->fd, mcast_rdma_event_fn},
    };
    std::size_t added = 0;
    for (const auto &registration : registrations) {
        const int res = poll_dispatch_add(instance->poll_handle, registration.fd, POLLIN, instance,
                                          registration.dispatch_fn);
        if (res != 0) {
            mcast_trace_fault(instance, "couldn't add descriptor to the poll loop\n");
            totemiba_cause("poll_dispatch_add", -res);
            while (added > 0) {
                added--;
                (void)poll_dispatch_delete(instance->poll_handle, registrations[added].fd);
            }
            return -1;
        }
        added++;
    }
    // Without it every send is posted at once, as made.
    instance->send_chain_hooked =
        poll_wait_hook_add(instance->poll_handle, mcast_send_chain_hook, instance) == 0;
    return 0;
}

int mcast_bind(totemiba_instance *instance)
{
    totemiba_trace("mcast_bind\n");

    instance->mcast_channel = rdma_create_event_channel();
    if (instance->mcast_channel == nullptr) {
        const int error = errno;
        mcast_trace_fault(instance, "couldn't create rdma channel\n");
        totemiba_cause("rdma_create_event_channel", error);
        return -1;
    }
    if (rdma_create_id(instance->mcast_channel, &instance->mcast_cma_id, nullptr, RDMA_PS_UDP) !=
        0) {
        const int error = errno;
        mcast_trace_fault(instance, "error creating mcast_cma_id\n");
        totemiba_cause("rdma_create_id", error);
        return -1;
    }
    auto *src_addr = reinterpret_cast<sockaddr *>(&instance->mcast_src_addr);
    auto *dst_addr = reinterpret_cast<sockaddr *>(&instance->mcast_addr);
    if (rdma_bind_addr(instance->mcast_cma_id, src_addr) != 0) {
        const int error = errno;
        mcast_trace_fault(instance, "error doing rdma_bind_addr for mcast\n");
        totemiba_cause("rdma_bind_addr", error);
        return -1;
    }
    const int res = rdma_resolve_addr(instance->mcast_cma_id, src_addr, dst_addr,
                                      TOTEMIBA_RESOLVE_TIMEOUT_MSEC);
    if (res != 0) {
        const int resolve_errno = errno;
        mcast_trace_fault(instance, "error resolving multicast address %d %d\n", res,
                          resolve_errno);
        totemiba_cause("rdma_resolve_addr", resolve_errno);
        return -1;
    }

    // An id bound to no particular device (the wildcard address) has no
    // device context yet: there is nothing to allocate a domain on.
    ibv_context *verbs = instance->mcast_cma_id->verbs;
    instance->mcast_pd = verbs != nullptr ? ibv_alloc_pd(verbs) : nullptr;
    if (instance->mcast_pd == nullptr) {
        const int error = verbs != nullptr ? errno : ENODEV;
        mcast_trace_fault(instance, "couldn't allocate protection domain\n");
        totemiba_cause("ibv_alloc_pd", error);
        return -1;
    }

    // The receive side is made before the send side.
    // Posted receives never outnumber the receive queue's entries.
    const int recv_entries = std::max(TOTEMIBA_CQ_ENTRIES, instance->rq.depth);
    if (mcast_cq_create(instance, recv_entries, &instance->recv_comp_channel, &instance->recv_cq) !=
        0) {
        return -1;
    }
    if (mcast_cq_create(instance, TOTEMIBA_CQ_ENTRIES, &instance->send_comp_channel,
                        &instance->send_cq) != 0) {
        return -1;
    }
    if (mcast_qp_create(instance) != 0) {
        return -1;
    }

    mcast_recv_buf_post_initial(instance);

    if (mcast_dispatch_add(instance) != 0) {
        return -1;
    }
    return 0;
}

int totemiba_crypto_set(void * /*iba_handle*/, int /*type*/)
{
    return 0;
}

int totemiba_finalize(void * /*iba_handle*/)
{
    return 0;
}

int totemiba_iface_check(void * /*iba_handle*/)
{
    return 0;
}

int totemiba_recv_mcast_empty(void * /*iba_handle*/)
{
    return 0;
}

const char *totemiba_iface_print(void *iba_handle)
{
    auto *instance = static_cast<totemiba_instance *>(iba_handle);
    return totemip_print(&instance->my_address);
}

void mcast_state_set(totemiba_instance *instance, totemiba_state state)
{
    instance->state = state;
}

totemiba_state totemiba_state_get(void *iba_handle)
{
    return static_cast<totemiba_instance *>(iba_handle)->state;
}

int totemiba_config_default(totem_node_config *node, totem_iface_config *iface, const char *address)
{
    *iface = totem_iface_config{};
    *node = totem_node_config{};
    (void)totemip_parse(&iface->mcast_addr, TOTEMIBA_GROUP_DEFAULT, 0);
    // The group is IPv4, so the address is parsed as IPv4.
    if (totemip_parse(&iface->bindnet, address, iface->mcast_addr.family) != 0 ||
        iface->bindnet.family != AF_INET) {
        return -1;
    }
    (void)totemip_parse(&iface->boundto, address, iface->mcast_addr.family);
    iface->ip_port = TOTEMIBA_PORT_DEFAULT;
    node->interfaces = iface;
    node->node_id = TOTEMIBA_NODE_ID_DEFAULT;
    node->clear_node_high_bit = 0;
    return 0;
}

const char *totemiba_state_name(totemiba_state state)
{
    switch (state) {
    case TOTEMIBA_STATE_STARTING:
        return "starting";
    case TOTEMIBA_STATE_JOINED:
        return "joined";
    case TOTEMIBA_STATE_FAILED:
        return "failed";
    case TOTEMIBA_STATE_DOWN:
        return "down";
    }
    return "?";
}

const char *totemiba_fault_step(void *iba_handle)
{
    return static_cast<totemiba_instance *>(iba_handle)->fault_step;
}

int totemiba_active_mtu(void *iba_handle)
{
    auto *instance = static_cast<totemiba_instance *>(iba_handle);
    rdma_cm_id *id = instance->mcast_cma_id;
    if (id == nullptr || id->verbs == nullptr) {
        return -1;
    }
    ibv_port_attr port_attr;
    std::memset(&port_attr, 0, sizeof(port_attr));
    if (ibv_query_port(id->verbs, id->port_num, &port_attr) != 0) {
        return -1;
    }
    // IBV_MTU_256 is 1, and each step doubles the size.
    constexpr int MTU_256_BYTES = 256;
    const int step = static_cast<int>(port_attr.active_mtu) - static_cast<int>(IBV_MTU_256);
    if (step < 0 || step > static_cast<int>(IBV_MTU_4096) - static_cast<int>(IBV_MTU_256)) {
        return -1;
    }
    return MTU_256_BYTES << step;
}

int totemiba_recv_queue_get(void *iba_handle, totemiba_recv_queue *queue)
{
    const mcast_recv_counts counts =
        mcast_recv_counts_get(static_cast<const totemiba_instance *>(iba_handle));
    queue->dry_count = counts.dry_count;
    queue->posted = counts.posted;
    queue->fed_count = counts.fed_count;
    queue->depth = counts.depth;
    return 0;
}

int totemiba_recv_depth_set(void *iba_handle, int depth)
{
    auto *instance = static_cast<totemiba_instance *>(iba_handle);
    if (depth < TOTEMIBA_RECV_DEPTH_MIN || depth > TOTEMIBA_RECV_DEPTH_MAX) {
        return -1;
    }
    // The queue is made with the queue pair: its depth is fixed once the
    // interface-check timer has fired (a removed device's successor gets
    // the same).
    if (instance->state != TOTEMIBA_STATE_STARTING || instance->my_address.family != 0 ||
        instance->rq.made > 0) {
        return -1;
    }
    return mcast_recv_queue_init(&instance->rq, depth);
}

int totemiba_iface_get(void *iba_handle, totemip_addr *addr)
{
    auto *instance = static_cast<totemiba_instance *>(iba_handle);
    totemip_copy(addr, &instance->my_address);
    return 0;
}
