// Sending to the group, and the two completion handlers.
//
// A message goes out as one signalled SEND_WITH_IMM on the unreliable-
// datagram queue pair, its bytes copied into a registered send buffer; the
// immediate data is the sender's queue-pair number. A send buffer goes back
// to the pool when its completion is taken (or at once when its post
// fails). A receive buffer is handed to the owner past its header area and
// posted again right after. Each completion event is followed by polls until
// one returns less than a full batch, so that nothing waits in a queue for
// an event that will not come, or until a queue's worth is taken, so that a
// fast peer cannot hold the loop. Nothing here allocates once the pool
// holds enough idle buffers.

#include "transport/totemiba_internal.h"

#include <arpa/inet.h>

#include <cassert>
#include <cstdio>
#include <cstring>

int totemiba_mcast_flush_send(void *iba_handle, const void *msg, std::uint32_t msg_len)
{
    auto *instance = static_cast<totemiba_instance *>(iba_handle);

    // A receiver takes no more than this past its header area.
    if (msg_len > TOTEMIBA_MAX_PAYLOAD) {
        return -1;
    }
    // The destination exists only once the group is joined.
    if (instance->mcast_ah == nullptr) {
        return -1;
    }
    mcast_send_buf *send_buf = mcast_send_buf_get(instance);
    if (send_buf == nullptr) {
        return -1;
    }
    std::memcpy(send_buf->buffer, msg, msg_len);

    ibv_qp *qp = instance->mcast_cma_id->qp;
    ibv_sge sge;
    sge.addr = reinterpret_cast<std::uintptr_t>(send_buf->buffer);
    sge.length = msg_len;
    sge.lkey = send_buf->mr->lkey;

    ibv_send_wr send_wr;
    std::memset(&send_wr, 0, sizeof(send_wr));
    send_wr.wr_id = void2wrid(send_buf);
    send_wr.next = nullptr;
    send_wr.sg_list = &sge;
    send_wr.num_sge = TOTEMIBA_SGE_PER_WR;
    send_wr.opcode = IBV_WR_SEND_WITH_IMM;
    send_wr.send_flags = IBV_SEND_SIGNALED;
    send_wr.imm_data = htonl(qp->qp_num);
    send_wr.wr.ud.ah = instance->mcast_ah;
    send_wr.wr.ud.remote_qpn = instance->remote_qpn;
    send_wr.wr.ud.remote_qkey = instance->remote_qkey;

    ibv_send_wr *failed_wr = nullptr;
    const int res = ibv_post_send(qp, &send_wr, &failed_wr);
    totemiba_trace("in totemiba_mcast_flush_send: called ibv_post_send with res=%d, msg_len=%d;, "
                   "qp_num=%d, qkey=%x\n",
                   res, static_cast<int>(msg_len), static_cast<int>(qp->qp_num),
                   instance->remote_qkey);
    // A request that was never posted gets no completion to return its buffer.
    if (res != 0) {
        mcast_send_buf_put(instance, send_buf);
    }
    return res;
}

// Take one event from `channel`, acknowledge it and re-arm its queue for the
// next completion of any kind. 0, or -1 when no event could be taken.
static int mcast_cq_event_take(ibv_comp_channel *channel)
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

// Whether completions queued before the re-arm may still be waiting after
// `taken` have been polled. A queue holds at most TOTEMIBA_CQ_ENTRIES, so
// once that many are taken every older one is; anything newer has raised an
// event of its own. Stopping there keeps a peer that sends faster than we
// deliver from holding the loop in one handler for ever.
static bool mcast_cq_more_before_rearm(int taken)
{
    return taken < TOTEMIBA_CQ_ENTRIES;
}

int mcast_cq_send_event_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    if (mcast_cq_event_take(instance->send_comp_channel) != 0) {
        return 0;
    }

    // A full batch may leave completions behind that were queued before the
    // re-arm: they raise no event of their own, so they are polled now.
    ibv_wc wc[TOTEMIBA_SEND_POLL_BATCH];
    int res = 0;
    int taken = 0;
    do {
        res = ibv_poll_cq(instance->send_cq, TOTEMIBA_SEND_POLL_BATCH, wc);
        totemiba_trace("mcast_cq_send_event_fn, res of ibv_poll_cq=%d\n", res);
        // Whatever its status, a completed send no longer uses its buffer.
        for (int i = 0; i < res; i++) {
            mcast_send_buf_put(instance, static_cast<mcast_send_buf *>(wrid2void(wc[i].wr_id)));
        }
        taken += res > 0 ? res : 0;
    } while (res == TOTEMIBA_SEND_POLL_BATCH && mcast_cq_more_before_rearm(taken));
    return 0;
}

// A failed receive carries no valid byte count (only its id is valid), and
// a count outside the buffer cannot come from a datagram the buffer holds.
static bool mcast_recv_deliverable(const ibv_wc *wc)
{
    return wc->status == IBV_WC_SUCCESS && wc->byte_len >= TOTEMIBA_GRH_SIZE &&
           wc->byte_len <= TOTEMIBA_BUFFER_SIZE;
}

// One receive completion, `index` within its poll's batch: delivered if it
// carries a datagram, then its buffer goes back to the queue pair.
static void mcast_recv_complete(totemiba_instance *instance, const ibv_wc *wc, int index)
{
    if (mcast_recv_deliverable(wc)) {
        totemiba_trace("in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[%d].byte_len=%d\n",
                       index, static_cast<int>(wc->byte_len));
        iba_deliver_fn(instance, wc->wr_id, wc->byte_len);
    } else {
        totemiba_trace("in mcast_cq_recv_event_fn dropping wc[%d], status=%d byte_len=%d\n", index,
                       static_cast<int>(wc->status), static_cast<int>(wc->byte_len));
    }
    // Delivered or dropped, the buffer goes back to the queue pair.
    (void)mcast_recv_buf_post(instance, static_cast<mcast_recv_buf *>(wrid2void(wc->wr_id)));
}

int mcast_cq_recv_event_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    if (mcast_cq_event_take(instance->recv_comp_channel) != 0) {
        return 0;
    }

    // As for sends: what a full batch leaves behind raises no event, and its
    // buffers would stay out of the receive queue until some later datagram.
    ibv_wc wc[TOTEMIBA_RECV_POLL_BATCH];
    int res = 0;
    int taken = 0;
    do {
        res = ibv_poll_cq(instance->recv_cq, TOTEMIBA_RECV_POLL_BATCH, wc);
        totemiba_trace("in mcast_cq_recv_event_fn res=%d\n", res);
        for (int i = 0; i < res; i++) {
            mcast_recv_complete(instance, &wc[i], i);
        }
        taken += res > 0 ? res : 0;
    } while (res == TOTEMIBA_RECV_POLL_BATCH && mcast_cq_more_before_rearm(taken));
    return 0;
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
