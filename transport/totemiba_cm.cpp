// Connection-manager events: resolution leads to the join, the join to the
// group's destination, the owner's interface-change callback and the test
// message. Every event taken is acknowledged once, after everything it
// carries has been used. Error events are traced with their cause; they
// fail a transport that has no group to send to yet, and nothing is retried
// or torn down. A device removal releases everything made on the device
// (totemiba_release.cpp).
//
// An event that cannot be taken (librdmacm's allocation failing: ENOMEM)
// stays queued, so the channel stays readable: left in the poll loop it
// would have the loop call this handler again at once, for ever. It leaves
// the loop instead, the failure is said once, and the retry timer
// (totemiba_cq.cpp) puts the channel back every TOTEMIBA_RETRY_MSEC; the
// first event taken after that is said once, and the events queued
// meanwhile, a removal among them, are handled in their order.

#include "transport/totemiba_internal.h"

#include "transport/totemiba_cause.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace
{

// "asdfasdf" and its terminating NUL.
constexpr char TEST_MESSAGE[] = "asdfasdf";
static_assert(sizeof(TEST_MESSAGE) == 9);

} // namespace

void send_fn(totemiba_instance *instance)
{
    totemiba_trace("calling in send_fn\n");
    // Posted now, not with the pass's chain: its trace line follows this one.
    if (totemiba_mcast_flush_send(instance, TEST_MESSAGE, sizeof(TEST_MESSAGE)) == 0) {
        (void)totemiba_send_flush(instance);
    }
}

// The handle of an earlier join, replaced by a new one. A send posted
// through it carries a copy of its address (the providers, rxe among them,
// copy it into the work request as it is posted), so it can go at once; one
// whose destroy is refused is kept for the release, or, with no room left to
// keep it, stays in use and the new one goes instead.
static ibv_ah *mcast_ah_replace(totemiba_instance *instance, ibv_ah *old_ah, ibv_ah *new_ah)
{
    if (old_ah == nullptr) {
        return new_ah;
    }
    const int res = ibv_destroy_ah(old_ah);
    if (res == 0) {
        return new_ah;
    }
    if (instance->mcast_ah_kept_count < TOTEMIBA_AH_KEPT_MAX) {
        totemiba_trace("mcast_rdma_event_fn: couldn't destroy the replaced address handle "
                       "(res=%d); keeping it until the device goes\n",
                       res);
        instance->mcast_ah_kept[instance->mcast_ah_kept_count++] = old_ah;
        return new_ah;
    }
    totemiba_trace("mcast_rdma_event_fn: couldn't destroy the replaced address handle (res=%d); "
                   "keeping it in use\n",
                   res);
    const int new_res = ibv_destroy_ah(new_ah);
    if (new_res != 0) {
        totemiba_trace("mcast_rdma_event_fn: couldn't destroy the new address handle (res=%d)\n",
                       new_res);
    }
    return old_ah;
}

// Without an address handle nothing can reach the group: the destination of
// an earlier join, if any, stays as it was, and the owner is not told.
static void mcast_join_complete(totemiba_instance *instance, const rdma_cm_event *event)
{
    totemiba_trace("mcast_rdma_event_fn MULTICAST_JOIN\n");
    // librdmacm attached the queue pair as it handed the event out.
    instance->mcast_joined = true;
    rdma_ud_param ud = event->param.ud;
    ibv_ah *ah = ibv_create_ah(instance->mcast_pd, &ud.ah_attr);
    if (ah == nullptr) {
        const int error = errno;
        mcast_trace_fault(instance, "couldn't create address handle\n");
        totemiba_cause("ibv_create_ah", error);
        // A group joined before is still reachable through its own handle.
        if (instance->mcast_ah == nullptr) {
            mcast_state_set(instance, TOTEMIBA_STATE_FAILED);
        }
        return;
    }
    instance->remote_qpn = ud.qp_num;
    instance->remote_qkey = ud.qkey;
    instance->mcast_ah = mcast_ah_replace(instance, instance->mcast_ah, ah);
    mcast_state_set(instance, TOTEMIBA_STATE_JOINED);

    instance->main_iface_change_fn(instance->context, &instance->my_address);
    send_fn(instance);
}

// Taking an event failed with `error`: the channel leaves the poll loop
// until the retry puts it back.
static void mcast_cm_channel_unheard(totemiba_instance *instance, int error)
{
    (void)poll_dispatch_delete(instance->poll_handle, instance->mcast_channel->fd);
    if (!instance->cm_get_failing) {
        totemiba_trace("mcast_rdma_event_fn: couldn't get the event (errno=%d); trying again "
                       "every %d ms\n",
                       error, TOTEMIBA_RETRY_MSEC);
        totemiba_cause("rdma_get_cm_event", error);
    }
    instance->cm_get_failing = true;
    instance->cm_channel_unheard = true;
    mcast_retry_schedule(instance);
}

int mcast_cm_channel_retry(totemiba_instance *instance)
{
    if (!instance->cm_channel_unheard) {
        return 0;
    }
    // Back in the loop, the channel's next readiness calls the handler, which
    // takes the event or sends the channel out again.
    if (poll_dispatch_add(instance->poll_handle, instance->mcast_channel->fd, POLLIN, instance,
                          mcast_rdma_event_fn) != 0) {
        return -1;
    }
    instance->cm_channel_unheard = false;
    return 0;
}

int mcast_rdma_event_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    rdma_cm_event *event = nullptr;
    if (rdma_get_cm_event(instance->mcast_channel, &event) != 0) {
        mcast_cm_channel_unheard(instance, errno);
        return 0;
    }
    if (instance->cm_get_failing) {
        instance->cm_get_failing = false;
        totemiba_trace("mcast_rdma_event_fn: got an event again\n");
    }

    switch (event->event) {
    case RDMA_CM_EVENT_ADDR_RESOLVED: {
        // A join accepted but failing shows as a later error event, or as
        // none; a join refused at once brings no event at all.
        const int join_res = rdma_join_multicast(
            instance->mcast_cma_id, reinterpret_cast<sockaddr *>(&instance->mcast_addr), instance);
        const int join_errno = errno;
        if (join_res != 0) {
            mcast_trace_fault(instance, "mcast_rdma_event_fn ADDR_RESOLVED\n");
        } else {
            totemiba_trace("mcast_rdma_event_fn ADDR_RESOLVED\n");
        }
        if (join_res != 0) {
            totemiba_cause("rdma_join_multicast", join_errno);
            mcast_state_set(instance, TOTEMIBA_STATE_FAILED);
        }
        usleep(TOTEMIBA_JOIN_PAUSE_USEC);
        break;
    }
    case RDMA_CM_EVENT_ADDR_ERROR:
    case RDMA_CM_EVENT_ROUTE_ERROR:
    case RDMA_CM_EVENT_MULTICAST_ERROR:
        mcast_trace_fault(instance, "multicast error\n");
        totemiba_cause_event(event->event, event->status);
        if (instance->mcast_ah == nullptr) {
            mcast_state_set(instance, TOTEMIBA_STATE_FAILED);
        }
        break;
    case RDMA_CM_EVENT_DEVICE_REMOVAL:
        mcast_trace_fault(instance, "mcast_rdma_event_fn DEVICE REMOVAL\n");
        // The event channel goes with the device: nothing of it may be
        // touched after this.
        mcast_device_removed(instance, event);
        return 0;
    case RDMA_CM_EVENT_MULTICAST_JOIN:
        mcast_join_complete(instance, event);
        break;
    default:
        totemiba_trace("default %d\n", static_cast<int>(event->event));
        break;
    }

    (void)rdma_ack_cm_event(event);
    return 0;
}
