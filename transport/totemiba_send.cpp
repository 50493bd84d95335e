// Sending to the group, and the send completion handler.
//
// A message goes out as one signalled SEND_WITH_IMM on the unreliable-
// datagram queue pair, its bytes copied into a registered send buffer whose
// record carries the request; the immediate data is the sender's queue-pair
// number. A send buffer goes back to the pool when its completion is taken
// (or at once when its post fails). The handler drains its queue by the
// rule of totemiba_cq.cpp.
//
// On rxe each ibv_post_send is a system call in which the kernel does the
// send (and, for a group, the delivery of the looped-back copy): one per
// message is what bounds the send rate. So the sends that the poll loop's
// callbacks make during one pass are linked into a chain and posted
// together, once, before the loop waits (the transport's wait hook), or
// when the owner's delivery callback that made them returns (an answer
// waits for nothing else: its latency stays what it was without the
// chain; totemiba_recv.cpp); the send that fills the window below posts the
// chain at once, and so does a send made outside the loop's callbacks (no
// hook would follow it) and totemiba_send_flush. A request's destination is
// filled in as the chain is posted: a join that replaces the address handle meanwhile may destroy
// the old one.
//
// Sends in flight (posted, completion not yet taken) and chained are
// bounded together, so that whatever the owner does the send completion
// queue cannot overflow (on an adapter that is a fatal error that takes the
// queue pair down; on rxe the completions are lost, and their buffers with
// them) and the pool, which makes a buffer only when none is idle, stays at
// the limit. At the limit a send is refused: the send path takes no
// completions itself, so the owner is never called back from inside its own
// send, and the receivers, which take nothing from their queues until their
// loop runs either, are never sent more between two runs of the loop than
// their receive queues hold. Each send first feeds the receive queue
// (totemiba_recv.cpp), delivering nothing.
// Nothing here allocates once the pool holds enough idle buffers.

#include "transport/totemiba_cause.h"
#include "transport/totemiba_internal.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdio>
#include <cstring>

namespace
{

mcast_send_buf *send_buf_of(const ibv_send_wr *wr)
{
    return static_cast<mcast_send_buf *>(wrid2void(wr->wr_id));
}

// Whether `wr` is one of the chain's requests from `first` on.
bool in_chain(const ibv_send_wr *first, const ibv_send_wr *wr)
{
    for (const ibv_send_wr *w = first; w != nullptr; w = w->next) {
        if (w == wr) {
            return true;
        }
    }
    return false;
}

} // namespace

int mcast_send_chain_post(totemiba_instance *instance, const mcast_send_buf *caller,
                          int *caller_res)
{
    mcast_send_buf *first = instance->send_chain_first;
    if (first == nullptr) {
        return 0;
    }
    instance->send_chain_first = nullptr;
    instance->send_chain_last = nullptr;
    instance->send_chain_count = 0;

    // Only a release takes the destination or the queue pair away, and it
    // drops the chain first.
    assert(instance->mcast_ah != nullptr && instance->mcast_cma_id->qp != nullptr);
    ibv_qp *qp = instance->mcast_cma_id->qp;
    for (ibv_send_wr *wr = &first->send_wr; wr != nullptr; wr = wr->next) {
        wr->wr.ud.ah = instance->mcast_ah;
        wr->wr.ud.remote_qpn = instance->remote_qpn;
        wr->wr.ud.remote_qkey = instance->remote_qkey;
    }
    ibv_send_wr *bad_wr = nullptr;
    const int res = ibv_post_send(qp, &first->send_wr, &bad_wr);
    // Those before the request bad_wr names were posted, it and those after
    // it were not; a library that names none of the chain posted none.
    const ibv_send_wr *refused_from = nullptr;
    if (res != 0) {
        refused_from = in_chain(&first->send_wr, bad_wr) ? bad_wr : &first->send_wr;
        if (!instance->send_post_cause_told) {
            instance->send_post_cause_told = true;
            totemiba_cause("ibv_post_send", res);
        }
    }
    bool refused = false;
    for (ibv_send_wr *wr = &first->send_wr; wr != nullptr;) {
        ibv_send_wr *next = wr->next;
        mcast_send_buf *send_buf = send_buf_of(wr);
        refused = refused || wr == refused_from;
        const int own = refused ? res : 0;
        totemiba_trace("in totemiba_mcast_flush_send: called ibv_post_send with res=%d, "
                       "msg_len=%d;, qp_num=%d, qkey=%x\n",
                       own, static_cast<int>(send_buf->sge.length), static_cast<int>(qp->qp_num),
                       wr->wr.ud.remote_qkey);
        if (send_buf == caller) {
            *caller_res = own;
        } else if (refused) {
            instance->send_unposted_count++;
        }
        // A request that was never posted gets no completion to return its
        // buffer.
        if (refused) {
            mcast_send_buf_put(instance, send_buf);
        } else {
            instance->sends_in_flight++;
        }
        wr = next;
    }
    return res;
}

void mcast_send_chain_hook(void *data)
{
    (void)mcast_send_chain_post(static_cast<totemiba_instance *>(data), nullptr, nullptr);
}

void mcast_send_chain_drop(totemiba_instance *instance)
{
    const int dropped = instance->send_chain_count;
    for (mcast_send_buf *send_buf = instance->send_chain_first; send_buf != nullptr;) {
        ibv_send_wr *next = send_buf->send_wr.next;
        mcast_send_buf_put(instance, send_buf);
        send_buf = next != nullptr ? send_buf_of(next) : nullptr;
    }
    instance->send_chain_first = nullptr;
    instance->send_chain_last = nullptr;
    instance->send_chain_count = 0;
    if (dropped > 0) {
        instance->send_unposted_count += static_cast<std::uint64_t>(dropped);
        totemiba_trace("mcast_release: %d sends not posted; their device is gone\n", dropped);
    }
}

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
    const int window = instance->send_limit - instance->sends_in_flight;
    if (instance->send_chain_count >= window) {
        return -1;
    }
    mcast_send_buf *send_buf = mcast_send_buf_get(instance);
    if (send_buf == nullptr) {
        return -1;
    }
    std::memcpy(send_buf->buffer, msg, msg_len);

    send_buf->sge.addr = reinterpret_cast<std::uintptr_t>(send_buf->buffer);
    send_buf->sge.length = msg_len;
    send_buf->sge.lkey = send_buf->mr->lkey;
    ibv_send_wr &send_wr = send_buf->send_wr;
    std::memset(&send_wr, 0, sizeof(send_wr));
    send_wr.wr_id = void2wrid(send_buf);
    send_wr.next = nullptr;
    send_wr.sg_list = &send_buf->sge;
    send_wr.num_sge = TOTEMIBA_SGE_PER_WR;
    send_wr.opcode = IBV_WR_SEND_WITH_IMM;
    send_wr.send_flags = IBV_SEND_SIGNALED;
    send_wr.imm_data = htonl(instance->mcast_cma_id->qp->qp_num);

    // The datagrams' own copies come back into this queue, and a pass of
    // sends would otherwise run it dry: each send feeds it as the owner makes
    // the send, before the chain that carries it is posted.
    mcast_recv_feed(instance);
    // A chain is only begun inside a callback of the loop, whose wait hook
    // then posts it before the loop waits or returns; every later send of
    // the pass joins it.
    const bool chained =
        instance->send_chain_hooked &&
        (instance->send_chain_count > 0 || poll_dispatching(instance->poll_handle) == 1);
    if (instance->send_chain_last != nullptr) {
        instance->send_chain_last->send_wr.next = &send_wr;
    } else {
        instance->send_chain_first = send_buf;
    }
    instance->send_chain_last = send_buf;
    instance->send_chain_count++;
    if (chained && instance->send_chain_count < window) {
        return 0;
    }
    int res = 0;
    (void)mcast_send_chain_post(instance, send_buf, &res);
    return res;
}

int totemiba_send_flush(void *iba_handle)
{
    auto *instance = static_cast<totemiba_instance *>(iba_handle);
    return mcast_send_chain_post(instance, nullptr, nullptr);
}

int totemiba_send_queue_get(void *iba_handle, totemiba_send_queue *queue)
{
    const auto *instance = static_cast<const totemiba_instance *>(iba_handle);
    queue->in_flight = instance->sends_in_flight;
    queue->chained = instance->send_chain_count;
    queue->limit = instance->send_limit;
    queue->unposted_count = instance->send_unposted_count;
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
