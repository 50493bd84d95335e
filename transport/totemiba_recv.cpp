// Receiving from the group: the receive completion handler and delivery.
//
// A completed receive buffer is handed to the owner past its header area
// and posted again right after the owner returns; a completion that carries
// no datagram is dropped and its buffer posted again as well. Nothing here
// allocates: the buffers and their requests are made once, at bring-up
// (totemiba_buf.cpp).

#include "transport/totemiba_internal.h"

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

// One receive completion, `index` within its poll's batch: delivered if it
// carries a datagram, then its buffer goes back to the queue pair.
void mcast_recv_complete(totemiba_instance *instance, const ibv_wc *wc, int index)
{
    if (instance->recv_posted > 0) {
        instance->recv_posted--;
    }
    if (mcast_recv_deliverable(wc)) {
        totemiba_trace("in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[%d].byte_len=%d\n",
                       index, static_cast<int>(wc->byte_len));
        iba_deliver_fn(instance, wc->wr_id, wc->byte_len);
    } else {
        totemiba_trace("in mcast_cq_recv_event_fn dropping wc[%d], status=%d byte_len=%d\n", index,
                       static_cast<int>(wc->status), static_cast<int>(wc->byte_len));
    }
    // Delivered or dropped, the buffer goes back to the queue pair; if it
    // cannot, it is kept for the retry timer, so the queue is not left short.
    auto *recv_buf = static_cast<mcast_recv_buf *>(wrid2void(wc->wr_id));
    const int res = mcast_recv_buf_post(instance, recv_buf);
    if (res != 0 && instance->recv_held_count < TOTEMIBA_RECV_BUFFERS) {
        totemiba_trace("mcast_cq_recv_event_fn: couldn't post receive buffer again (res=%d); "
                       "trying again every %d ms\n",
                       res, TOTEMIBA_RETRY_MSEC);
        instance->recv_held[instance->recv_held_count++] = recv_buf;
        mcast_retry_schedule(instance);
    }
}

constexpr mcast_cq_drain_ops RECV_DRAIN = {mcast_recv_polled, mcast_recv_complete};

} // namespace

void mcast_recv_cq_drain(totemiba_instance *instance)
{
    // Every receive completion is one of the buffers posted. Completions
    // come in the order of their posts, and a buffer posted again during
    // the drain goes behind every one posted before it: a drain that takes
    // as many as were posted when it began has found each of those used,
    // so for a while the queue held none.
    const int posted = instance->recv_posted;
    ibv_wc wc[TOTEMIBA_RECV_POLL_BATCH];
    const int taken = mcast_cq_drain(instance, instance->recv_cq, wc, TOTEMIBA_RECV_POLL_BATCH,
                                     TOTEMIBA_RECV_BUFFERS, &RECV_DRAIN);
    if (posted > 0 && taken >= posted) {
        instance->recv_dry_count++;
    }
}

int mcast_cq_recv_event_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    if (mcast_cq_event_take(instance->recv_comp_channel) != 0) {
        return 0;
    }
    mcast_cq_event_serve(instance, instance->recv_cq, &instance->recv_cq_unarmed,
                         "mcast_cq_recv_event_fn", mcast_recv_cq_drain);
    return 0;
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
}
