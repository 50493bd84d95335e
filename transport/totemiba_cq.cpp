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

#include "transport/totemiba_internal.h"

int mcast_cq_event_take(ibv_comp_channel *channel)
{
    ibv_cq *event_cq = nullptr;
    void *event_context = nullptr;
    if (ibv_get_cq_event(channel, &event_cq, &event_context) != 0) {
        return -1;
    }
    ibv_ack_cq_events(event_cq, 1);
    (void)ibv_req_notify_cq(event_cq, TOTEMIBA_NOTIFY_ANY);
    return 0;
}

int mcast_cq_drain(totemiba_instance *instance, ibv_cq *cq, ibv_wc *wc, int batch, int bound,
                   const mcast_cq_drain_ops *ops)
{
    int res = 0;
    int taken = 0;
    do {
        res = ibv_poll_cq(cq, batch, wc);
        ops->polled(res);
        for (int i = 0; i < res; i++) {
            ops->completed(instance, &wc[i], i);
        }
        taken += res > 0 ? res : 0;
    } while (res == batch && taken < bound);
    return taken;
}
