// Receiving from the group: the receive completion handler and delivery.
//
// A completed receive buffer is handed to the owner past its header area
// and posted again right after the owner returns; a completion that carries
// no datagram is dropped and its buffer posted again as well. Nothing here
// allocates: the buffers and their requests are made once, at bring-up
// (totemiba_buf.cpp).
//
// An owner that sends many messages in one pass of the loop keeps the loop
// from the receive queue meanwhile, and every send's looped-back copy uses a
// receive: a burst of sends alone would run the queue dry and drop what the
// peers send. So before each send the send path feeds the queue
// (mcast_recv_feed): it takes the completions waiting and posts spare
// buffers in their place, without delivering (the owner is never called
// back from inside its own send). The next drain delivers those first, with
// the trace lines of the poll that took them: they came before anything
// still in the completion queue, and a drain that delivers them after each
// poll's batch keeps the order when the owner sends from a delivery.

#include "transport/totemiba_internal.h"

#include <algorithm>
#include <cassert>

namespace
{

void mcast_recv_polled(int res)
{
    totemiba_trace("in mcast_cq_recv_event_fn res=%d\n", res);
}

// A failed receive carries no valid byte count (only its id is valid), and
// a count outside the buffer cannot come from a datagram the buffer holds.
bool mcast_recv_deliverable(const ibv_wc *wc)
{
    return wc->status == IBV_WC_SUCCESS && wc->byte_len >= TOTEMIBA_GRH_SIZE &&
           wc->byte_len <= TOTEMIBA_BUFFER_SIZE;
}

// A receive completion, `index` within its poll's batch: delivered if it
// carries a datagram, else dropped.
void mcast_recv_use(totemiba_instance *instance, const ibv_wc *wc, int index)
{
    if (mcast_recv_deliverable(wc)) {
        totemiba_trace("in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[%d].byte_len=%d\n",
                       index, static_cast<int>(wc->byte_len));
        iba_deliver_fn(instance, wc->wr_id, wc->byte_len);
    } else {
        totemiba_trace("in mcast_cq_recv_event_fn dropping wc[%d], status=%d byte_len=%d\n", index,
                       static_cast<int>(wc->status), static_cast<int>(wc->byte_len));
    }
}

// Post a buffer in a place of the queue; one that cannot be posted is said
// (`who`: couldn't post `what`) and kept for the retry timer, so the queue is
// not left short.
void mcast_recv_post_or_hold(totemiba_instance *instance, mcast_recv_buf *recv_buf, const char *who,
                             const char *what)
{
    const int res = mcast_recv_buf_post(instance, recv_buf);
    if (res != 0 && instance->recv_held_count < TOTEMIBA_RECV_BUFFERS) {
        totemiba_trace("%s: couldn't post %s (res=%d); trying again every %d ms\n", who, what, res,
                       TOTEMIBA_RETRY_MSEC);
        mcast_recv_buf_hold(instance, recv_buf);
        mcast_retry_schedule(instance);
    }
}

// A completion a drain polled: used, and its buffer posted again.
void mcast_recv_complete(totemiba_instance *instance, const ibv_wc *wc, int index)
{
    if (instance->recv_posted > 0) {
        instance->recv_posted--;
    }
    mcast_recv_use(instance, wc, index);
    // Delivered or dropped, the buffer goes back to the queue pair.
    mcast_recv_post_or_hold(instance, static_cast<mcast_recv_buf *>(wrid2void(wc->wr_id)),
                            "mcast_cq_recv_event_fn", "receive buffer again");
}

// Whatever the owner's sends took during a poll's deliveries came after that
// poll and before the next: delivered first. What a bound leaves of it stops
// the drain, which would otherwise deliver newer datagrams before it.
bool mcast_recv_batch_done(totemiba_instance *instance)
{
    (void)mcast_recv_taken_deliver(instance, TOTEMIBA_RECV_SPARES);
    return instance->recv_taken_count == 0;
}

constexpr mcast_cq_drain_ops RECV_DRAIN = {mcast_recv_polled, mcast_recv_complete,
                                           mcast_recv_batch_done};

// Completions come in the order of their posts, and a buffer posted again
// goes behind every one posted before it: a drain (or a feed) that takes as
// many as were posted when it began has found each of those used, so for a
// while the queue held none.
void mcast_recv_dry_check(totemiba_instance *instance, int posted, int taken)
{
    if (posted > 0 && taken >= posted) {
        instance->recv_dry_count++;
    }
}

} // namespace

void mcast_recv_cq_drain(totemiba_instance *instance)
{
    // What the send path took came before anything still in the queue. Its
    // trace stands for the drain's own poll: a poll that finds nothing
    // behind it is not traced.
    const bool quiet_before = mcast_cq_quiet_empty;
    if (mcast_recv_taken_deliver(instance, TOTEMIBA_RECV_SPARES) > 0) {
        mcast_cq_quiet_empty = true;
    }
    // An owner that sends from every delivery can keep the ring full. What
    // its bound leaves comes before the queue's completions, which may be
    // older than its arming and raise no event: the retry delivers the rest
    // and drains the queue behind it.
    if (instance->recv_taken_count > 0) {
        mcast_cq_quiet_empty = quiet_before;
        mcast_retry_schedule(instance);
        return;
    }
    // Every receive completion is one of the buffers posted.
    const int posted = instance->recv_posted;
    ibv_wc wc[TOTEMIBA_RECV_POLL_BATCH];
    const int taken = mcast_cq_drain(instance, instance->recv_cq, wc, TOTEMIBA_RECV_POLL_BATCH,
                                     TOTEMIBA_RECV_BUFFERS, &RECV_DRAIN);
    mcast_cq_quiet_empty = quiet_before;
    mcast_recv_dry_check(instance, posted, taken);
    if (instance->recv_taken_count > 0) {
        mcast_retry_schedule(instance);
    }
}

void mcast_recv_feed(totemiba_instance *instance)
{
    const int room =
        std::min(instance->recv_spare_count, TOTEMIBA_RECV_SPARES - instance->recv_taken_count);
    if (room <= 0 || instance->recv_cq == nullptr) {
        return;
    }
    const int posted = instance->recv_posted;
    ibv_wc wc[TOTEMIBA_RECV_POLL_BATCH];
    // A failing poll is left to the next drain, which says it.
    const int res = ibv_poll_cq(instance->recv_cq, std::min(room, TOTEMIBA_RECV_POLL_BATCH), wc);
    if (res <= 0) {
        return;
    }
    for (int i = 0; i < res; i++) {
        if (instance->recv_posted > 0) {
            instance->recv_posted--;
        }
        const int slot =
            (instance->recv_taken_first + instance->recv_taken_count) % TOTEMIBA_RECV_SPARES;
        instance->recv_taken[slot] = mcast_recv_taken{wc[i], i, res};
        instance->recv_taken_count++;
        mcast_recv_post_or_hold(instance, instance->recv_spare[--instance->recv_spare_count],
                                "totemiba_mcast_flush_send", "a spare receive buffer");
    }
    instance->recv_fed_count += static_cast<std::uint64_t>(res);
    mcast_recv_dry_check(instance, posted, res);
}

int mcast_recv_taken_deliver(totemiba_instance *instance, int bound)
{
    int delivered = 0;
    while (instance->recv_taken_count > 0 && delivered < bound) {
        // A copy: the owner may send from the delivery, and so add to the
        // ring.
        const mcast_recv_taken taken = instance->recv_taken[instance->recv_taken_first];
        instance->recv_taken_first = (instance->recv_taken_first + 1) % TOTEMIBA_RECV_SPARES;
        instance->recv_taken_count--;
        if (taken.index == 0) {
            mcast_recv_polled(taken.polled);
        }
        mcast_recv_use(instance, &taken.wc, taken.index);
        // A spare took its place in the queue: it is a spare now.
        mcast_recv_spare_put(instance, static_cast<mcast_recv_buf *>(wrid2void(taken.wc.wr_id)));
        delivered++;
    }
    return delivered;
}

int mcast_cq_recv_event_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    return mcast_cq_event_handle(static_cast<totemiba_instance *>(data), MCAST_CQ_RECV);
}

void mcast_recv_held_post(totemiba_instance *instance)
{
    int posted = 0;
    int kept = 0;
    for (int i = 0; i < instance->recv_held_count; i++) {
        mcast_recv_buf *recv_buf = instance->recv_held[i];
        if (mcast_recv_buf_post(instance, recv_buf) == 0) {
            posted++;
        } else {
            instance->recv_held[kept++] = recv_buf;
        }
    }
    instance->recv_held_count = kept;
    if (posted > 0) {
        totemiba_trace("mcast_retry: posted %d receive buffers again\n", posted);
    }
}

void iba_deliver_fn(totemiba_instance *instance, std::uint64_t wr_id, std::uint32_t byte_len)
{
    assert(byte_len >= TOTEMIBA_GRH_SIZE && byte_len <= TOTEMIBA_BUFFER_SIZE);
    auto *recv_buf = static_cast<mcast_recv_buf *>(wrid2void(wr_id));
    const unsigned char *payload = recv_buf->buffer + TOTEMIBA_GRH_SIZE;

    totemiba_trace("IN iba_deliver_fn calling main_deliver_fn with bytes=%d\n",
                   static_cast<int>(byte_len));
    instance->main_deliver_fn(instance->context, payload,
                              byte_len - static_cast<std::uint32_t>(TOTEMIBA_GRH_SIZE));
    // What the owner sent from the delivery goes out now, as one chain: an
    // answer waits for nothing else (totemiba_send.cpp).
    (void)mcast_send_chain_post(instance, nullptr, nullptr);
}
