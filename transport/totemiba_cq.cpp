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
// could not be made or posted at bring-up; an event channel whose event
// cannot be taken is out of the poll loop (totemiba_cm.cpp): none is left so.
// A retry timer on the loop tries again every TOTEMIBA_RETRY_MSEC; until an
// unarmed queue is armed, each retry polls it as its handler would, so the
// transport goes on sending and delivering meanwhile. A failure is traced
// once, where it happens, and the recovery once; retries that fail again
// are not traced.

#include "transport/totemiba_internal.h"

#include "event/timerlist.h"
#include "util/util.h"

const mcast_cq_side MCAST_CQ_SEND = {&totemiba_instance::send_comp_channel,
                                     &totemiba_instance::send_cq,
                                     &totemiba_instance::send_cq_unarmed,
                                     "mcast_cq_send_event_fn",
                                     "send",
                                     mcast_send_cq_drain};
const mcast_cq_side MCAST_CQ_RECV = {&totemiba_instance::recv_comp_channel,
                                     &totemiba_instance::recv_cq,
                                     &totemiba_instance::recv_cq_unarmed,
                                     "mcast_cq_recv_event_fn",
                                     "receive",
                                     mcast_recv_cq_drain};

int mcast_cq_event_handle(totemiba_instance *instance, const mcast_cq_side &side)
{
    ibv_cq *event_cq = nullptr;
    void *event_context = nullptr;
    if (ibv_get_cq_event(instance->*side.channel, &event_cq, &event_context) != 0) {
        return 0;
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
        instance->recv_held_count == 0 &&
        instance->recv_buf_count >= TOTEMIBA_RECV_BUFFERS + TOTEMIBA_RECV_SPARES &&
        instance->recv_taken_count == 0 && !instance->cm_channel_unheard) {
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

void mcast_retry_fn(void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    mcast_retry_queue(instance, MCAST_CQ_RECV);
    mcast_retry_queue(instance, MCAST_CQ_SEND);
    // Taken by the send path and left by a drain that reached its bound:
    // delivered, then the queue drained behind them (what is in it may be
    // older than its arming).
    if (instance->recv_taken_count > 0 && instance->recv_cq != nullptr) {
        mcast_recv_cq_drain(instance);
    }
    mcast_recv_held_post(instance);
    int spares_made = 0;
    const int made = mcast_recv_buf_fill(instance, &spares_made);
    if (made > 0) {
        totemiba_trace("mcast_retry: posted %d new receive buffers\n", made);
    }
    if (spares_made > 0) {
        totemiba_trace("mcast_retry: made %d spare receive buffers\n", spares_made);
    }
    // The channel only goes back in the loop here; its events are handled
    // from the loop, after this returns.
    (void)mcast_cm_channel_retry(instance);
    mcast_retry_schedule(instance);
}

bool mcast_cq_quiet_empty = false;
int mcast_cq_taken = 0;

int mcast_cq_drain(totemiba_instance *instance, ibv_cq *cq, ibv_wc *wc, int batch, int bound,
                   const mcast_cq_drain_ops *ops)
{
    int res = 0;
    int taken = 0;
    do {
        res = ibv_poll_cq(cq, batch, wc);
        if (res != 0 || !mcast_cq_quiet_empty) {
            ops->polled(res);
        }
        for (int i = 0; i < res; i++) {
            ops->completed(instance, &wc[i], i);
        }
        taken += res > 0 ? res : 0;
        if (res > 0 && ops->batch_done != nullptr && !ops->batch_done(instance)) {
            break;
        }
    } while (res == batch && taken < bound);
    mcast_cq_taken += taken;
    return taken;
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
    const bool quiet_before = mcast_cq_quiet_empty;
    mcast_cq_quiet_empty = true;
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
        mcast_cq_taken = 0;
        mcast_recv_cq_drain(instance);
        mcast_send_cq_drain(instance);
        if (mcast_cq_taken > 0) {
            last_taken = timerlist_nano_current_get();
        }
    }
    // Re-armed, then polled once more: what came between the last poll and
    // the arming raised no event.
    if (cq != nullptr && cq == instance->*side.cq) {
        mcast_cq_rearm(instance, side);
        side.drain(instance);
    }
    mcast_cq_quiet_empty = quiet_before;
}
