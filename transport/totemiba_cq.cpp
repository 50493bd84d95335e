// The rule both completion handlers take their queue's completions by.
//
// A completion channel raises one event per arming of its queue, for the
// first completion added after the arming. So a handler takes the event,
// acknowledges it, re-arms the queue and only then polls: a completion
// added after the re-arm raises an event of its own, and every one added
// before it is polled now. A poll that fills its batch may have left older
// ones behind, so it is followed by another, until one comes back short.
// Completions older than the re-arm are at most the queue's work requests
// outstanding at that moment (the receive buffers posted, or the sends in
// flight): once that many are taken, every older one is, and whatever
// comes after has raised its own event. Stopping there keeps a peer that
// sends faster than the owner takes its messages from holding the loop in
// one handler call.
//
// A queue whose re-arm fails raises no more events, a receive buffer whose
// repost fails leaves the receive queue one short, and so does one that
// could not be made or posted at bring-up; a channel whose event cannot be
// taken (a completion channel here, the event channel in totemiba_cm.cpp)
// stays readable and is taken out of the poll loop, which would otherwise
// call its handler again at once and never wait (nor let the signals that
// its owner takes in the wait through): none is left so.
// A retry timer on the loop tries again every TOTEMIBA_RETRY_MSEC; until an
// unarmed queue is armed, or a channel is back in the loop, each retry polls
// its queue as its handler would, so the transport goes on sending and
// delivering meanwhile. A failure is traced
// once, where it happens, and the recovery once; retries that fail again
// are not traced.

#include "transport/totemiba_internal.h"

#include "event/timerlist.h"
#include "transport/totemiba_cause.h"
#include "util/util.h"

#include <cerrno>

#include <algorithm>

const mcast_cq_side MCAST_CQ_SEND = {&totemiba_instance::send_comp_channel,
                                     &totemiba_instance::send_cq,
                                     &totemiba_instance::send_cq_unarmed,
                                     &totemiba_instance::send_channel_unheard,
                                     &totemiba_instance::send_get_failing,
                                     "mcast_cq_send_event_fn",
                                     "send",
                                     mcast_send_cq_drain,
                                     mcast_cq_send_event_fn};
const mcast_cq_side MCAST_CQ_RECV = {&totemiba_instance::recv_comp_channel,
                                     &totemiba_instance::recv_cq,
                                     &totemiba_instance::recv_cq_unarmed,
                                     &totemiba_instance::recv_channel_unheard,
                                     &totemiba_instance::recv_get_failing,
                                     "mcast_cq_recv_event_fn",
                                     "receive",
                                     mcast_recv_cq_drain,
                                     mcast_cq_recv_event_fn};

// Taking an event from the side's channel failed with `error`: the channel
// leaves the poll loop until the retry puts it back.
static void mcast_cq_channel_unheard(totemiba_instance *instance, const mcast_cq_side &side,
                                     int error)
{
    (void)poll_dispatch_delete(instance->poll_handle, (instance->*side.channel)->fd);
    if (!(instance->*side.get_failing)) {
        totemiba_trace("%s: couldn't get the completion event (errno=%d); trying again every %d "
                       "ms\n",
                       side.handler, error, TOTEMIBA_RETRY_MSEC);
        totemiba_cause("ibv_get_cq_event", error);
    }
    instance->*side.get_failing = true;
    instance->*side.unheard = true;
    mcast_retry_schedule(instance);
}

int mcast_cq_event_handle(totemiba_instance *instance, const mcast_cq_side &side)
{
    ibv_cq *event_cq = nullptr;
    void *event_context = nullptr;
    if (ibv_get_cq_event(instance->*side.channel, &event_cq, &event_context) != 0) {
        mcast_cq_channel_unheard(instance, side, errno);
        return 0;
    }
    if (instance->*side.get_failing) {
        instance->*side.get_failing = false;
        totemiba_trace("%s: got a completion event again\n", side.handler);
    }
    ibv_ack_cq_events(event_cq, 1);
    mcast_cq_event_serve(instance, side);
    return 0;
}

void mcast_cq_rearm(totemiba_instance *instance, const mcast_cq_side &side)
{
    const int res = ibv_req_notify_cq(instance->*side.cq, TOTEMIBA_NOTIFY_ANY);
    if (res == 0) {
        return;
    }
    bool &unarmed = instance->*side.unarmed;
    if (!unarmed) {
        totemiba_trace("%s: couldn't re-arm the completion queue (res=%d); polling it every %d ms "
                       "until it is re-armed\n",
                       side.handler, res, TOTEMIBA_RETRY_MSEC);
    }
    unarmed = true;
    mcast_retry_schedule(instance);
}

void mcast_retry_schedule(totemiba_instance *instance)
{
    if (instance->timer_retry != nullptr) {
        return;
    }
    if (!instance->send_cq_unarmed && !instance->recv_cq_unarmed &&
        !instance->send_channel_unheard && !instance->recv_channel_unheard &&
        !mcast_recv_retry_wanted(instance) && !instance->cm_channel_unheard) {
        return;
    }
    const int res = poll_timer_add(instance->poll_handle, TOTEMIBA_RETRY_MSEC, instance,
                                   mcast_retry_fn, &instance->timer_retry);
    if (res != 0) {
        totemiba_trace("couldn't arm the retry timer (res=%d); trying again at the next "
                       "completion\n",
                       res);
    }
}

// An unarmed queue: armed now if it can be, and polled either way (what came
// while it was unarmed raised no event).
static void mcast_retry_queue(totemiba_instance *instance, const mcast_cq_side &side)
{
    bool &unarmed = instance->*side.unarmed;
    if (!unarmed) {
        return;
    }
    if (ibv_req_notify_cq(instance->*side.cq, TOTEMIBA_NOTIFY_ANY) == 0) {
        unarmed = false;
        totemiba_trace("mcast_retry: re-armed the %s completion queue\n", side.name);
    }
    side.drain(instance);
}

// A channel out of the loop: put back, and its queue armed and polled, as
// its handler would (the event that could not be taken may be lost, and
// with it the queue's arming). Until it is back, polled at each retry.
static void mcast_retry_channel(totemiba_instance *instance, const mcast_cq_side &side)
{
    bool &unheard = instance->*side.unheard;
    if (!unheard) {
        return;
    }
    if (poll_dispatch_add(instance->poll_handle, (instance->*side.channel)->fd, POLLIN, instance,
                          side.event_fn) == 0) {
        unheard = false;
        mcast_cq_rearm(instance, side);
    }
    // Polls that find nothing are not traced: the failure may last.
    const bool quiet_before = instance->cq_quiet_empty;
    instance->cq_quiet_empty = true;
    side.drain(instance);
    instance->cq_quiet_empty = quiet_before;
}

void mcast_retry_fn(void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    mcast_retry_channel(instance, MCAST_CQ_RECV);
    mcast_retry_channel(instance, MCAST_CQ_SEND);
    mcast_retry_queue(instance, MCAST_CQ_RECV);
    mcast_retry_queue(instance, MCAST_CQ_SEND);
    mcast_recv_retry(instance);
    // The channel only goes back in the loop here; its events are handled
    // from the loop, after this returns.
    (void)mcast_cm_channel_retry(instance);
    mcast_retry_schedule(instance);
}

mcast_cq_drained mcast_cq_drain(totemiba_instance *instance, ibv_cq *cq, ibv_wc *wc, int batch,
                                int bound, const mcast_cq_drain_ops *ops, bool exact)
{
    int res = 0;
    int asked = 0;
    int taken = 0;
    bool stopped = false;
    do {
        asked = exact ? std::min(batch, bound - taken) : batch;
        res = ibv_poll_cq(cq, asked, wc);
        if (ops->polled != nullptr && (res != 0 || !instance->cq_quiet_empty)) {
            ops->polled(res);
        }
        for (int i = 0; i < res; i++) {
            ops->completed(instance, &wc[i], i);
        }
        taken += res > 0 ? res : 0;
        if (res > 0 && ops->batch_done != nullptr && !ops->batch_done(instance)) {
            stopped = true;
            break;
        }
    } while (res == asked && taken < bound);
    instance->cq_taken += taken;
    // A failing poll tells nothing of what is waiting.
    return mcast_cq_drained{taken, !stopped && res >= 0 && res < asked};
}

int totemiba_poll_budget_set(void *iba_handle, int usec)
{
    if (usec < 0 || usec > TOTEMIBA_POLL_BUDGET_MAX_USEC) {
        return -1;
    }
    static_cast<totemiba_instance *>(iba_handle)->poll_budget_usec = usec;
    return 0;
}

void mcast_cq_event_serve(totemiba_instance *instance, const mcast_cq_side &side)
{
    if (&side == &MCAST_CQ_RECV && mcast_recv_hold_serve(instance)) {
        return;
    }
    if (instance->poll_budget_usec == 0) {
        mcast_cq_rearm(instance, side);
        side.drain(instance);
        return;
    }
    // Unarmed, the queue raises no event for what comes now: poll both
    // queues until the budget passes with nothing, within the bound. The
    // owner may release the transport from a delivery (a removed device is
    // seen on the event channel only, not here), so the queues are read
    // afresh at each round.
    ibv_cq *cq = instance->*side.cq;
    side.drain(instance);
    const std::uint64_t budget_ns =
        static_cast<std::uint64_t>(instance->poll_budget_usec) * NSEC_PER_USEC;
    const std::uint64_t started = timerlist_nano_current_get();
    std::uint64_t last_taken = started;
    const bool quiet_before = instance->cq_quiet_empty;
    instance->cq_quiet_empty = true;
    for (;;) {
        const std::uint64_t now = timerlist_nano_current_get();
        if (now - last_taken >= budget_ns ||
            now - started >=
                static_cast<std::uint64_t>(TOTEMIBA_POLL_BUDGET_MAX_USEC) * NSEC_PER_USEC) {
            break;
        }
        if (instance->recv_cq == nullptr || instance->send_cq == nullptr) {
            break;
        }
        instance->cq_taken = 0;
        mcast_recv_cq_drain(instance);
        mcast_send_cq_drain(instance);
        if (instance->cq_taken > 0) {
            last_taken = timerlist_nano_current_get();
        }
    }
    // Re-armed, then polled once more: what came between the last poll and
    // the arming raised no event.
    if (cq != nullptr && cq == instance->*side.cq) {
        mcast_cq_rearm(instance, side);
        side.drain(instance);
    }
    instance->cq_quiet_empty = quiet_before;
}
