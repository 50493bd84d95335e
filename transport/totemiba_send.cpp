// Sending to the group, and the send completion handler.
//
// A message goes out as one signalled SEND_WITH_IMM on the unreliable-
// datagram queue pair, its bytes copied into a registered send buffer; the
// immediate data is the sender's queue-pair number. A send buffer goes back
// to the pool when its completion is taken (or at once when its post
// fails). The handler drains its queue by the rule of totemiba_cq.cpp.
//
// Sends in flight (posted, completion not yet taken) are bounded, so that
// whatever the owner does the send completion queue cannot overflow (on an
// adapter that is a fatal error that takes the queue pair down; on rxe the
// completions are lost, and their buffers with them) and the pool, which
// makes a buffer only when none is idle, stays at the limit. At the limit a
// send is refused: the send path takes no completions itself, so the owner
// is never called back from inside its own send, and the receivers, which
// take nothing from their queues until their loop runs either, are never
// sent more between two runs of the loop than their receive queues hold.
// Each send first feeds the receive queue (totemiba_recv.cpp), delivering
// nothing.
// Nothing here allocates once the pool holds enough idle buffers.

#include "transport/totemiba_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <climits>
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
    // Until the loop has taken completions, there is no room for another.
    if (instance->sends_in_flight >= instance->send_limit) {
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

    // The datagram's own copy comes back into this queue, and a pass of
    // sends would otherwise run it dry.
    mcast_recv_feed(instance);
    ibv_send_wr *failed_wr = nullptr;
    const int res = ibv_post_send(qp, &send_wr, &failed_wr);
    totemiba_trace("in totemiba_mcast_flush_send: called ibv_post_send with res=%d, msg_len=%d;, "
                   "qp_num=%d, qkey=%x\n",
                   res, static_cast<int>(msg_len), static_cast<int>(qp->qp_num),
                   instance->remote_qkey);
    // A request that was never posted gets no completion to return its buffer.
    if (res != 0) {
        mcast_send_buf_put(instance, send_buf);
        return res;
    }
    instance->sends_in_flight++;
    return 0;
}

void mcast_send_limit_set(totemiba_instance *instance, const ibv_qp_cap *cap)
{
    // Every send is signalled, so each one in flight holds an entry of the
    // send completion queue and a slot of the send queue (rxe frees the slot
    // when it makes the completion, an adapter may too: the queue's depth
    // alone would not stop a sender whose completions are not taken). And
    // every member of the group, this one included, takes each datagram into
    // one of its posted receives, which are not reposted before its loop
    // runs.
    int limit = instance->send_cq->cqe;
    limit = std::min(limit, static_cast<int>(std::min<std::uint32_t>(cap->max_send_wr, INT_MAX)));
    limit = std::min(limit, instance->rq.depth);
    instance->send_limit = limit;
}

namespace
{

void mcast_send_polled(int res)
{
    totemiba_trace("mcast_cq_send_event_fn, res of ibv_poll_cq=%d\n", res);
}

// Whatever its status, a completed send no longer uses its buffer.
void mcast_send_complete(totemiba_instance *instance, const ibv_wc *wc, int /*index*/)
{
    mcast_send_buf_put(instance, static_cast<mcast_send_buf *>(wrid2void(wc->wr_id)));
    if (instance->sends_in_flight > 0) {
        instance->sends_in_flight--;
    }
}

constexpr mcast_cq_drain_ops SEND_DRAIN = {mcast_send_polled, mcast_send_complete, nullptr};

} // namespace

void mcast_send_cq_drain(totemiba_instance *instance)
{
    // No more sends are in flight than the limit.
    ibv_wc wc[TOTEMIBA_SEND_POLL_BATCH];
    (void)mcast_cq_drain(instance, instance->send_cq, wc, TOTEMIBA_SEND_POLL_BATCH,
                         instance->send_limit, &SEND_DRAIN);
}

int mcast_cq_send_event_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    return mcast_cq_event_handle(static_cast<totemiba_instance *>(data), MCAST_CQ_SEND);
}
