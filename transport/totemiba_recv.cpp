// Receiving from the group: the receive queue's buffers, the receive
// completion handler and delivery (the buffer's life: totemiba_recv.h).
//
// A completed receive buffer is handed to the owner past its header area
// and posted again right after the owner returns; a completion that carries
// no datagram is dropped and its buffer posted again as well. Every post goes
// through mcast_recv_post_or_retry: a buffer the device refuses is unposted
// until the retry timer posts it, so the queue is never short for good.
//
// An owner that sends many messages in one pass of the loop keeps the loop
// from the receive queue meanwhile, and every send's looped-back copy uses a
// receive: a burst of sends alone would run the queue dry and drop what the
// peers send. So before each send the send path feeds the queue
// (mcast_recv_feed): it polls the completions waiting into the backlog and
// posts idle buffers in their place, without delivering (the owner is never
// called back from inside its own send). The next drain delivers those first, with
// the trace lines of the poll that took them: they came before anything
// still in the completion queue, and a drain that delivers them after each
// poll's batch keeps the order when the owner sends from a delivery.
//
// The feed and the drain poll the queue through the one loop of
// totemiba_cq.cpp, and both count what they poll alike: whichever of them
// finds every posted receive used counts the queue running dry.

#include "transport/totemiba_internal.h"

#include "transport/totemiba_cause.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

// The buffers' access flags as a plain int: the ibv_reg_mr macro masks them
// with an enumerator of another enumeration, which C++20 deprecates for two
// enumeration operands.
constexpr int MR_ACCESS = IBV_ACCESS_LOCAL_WRITE;

// Every buffer made is in one state, the queue's places hold no more than
// its depth, and the idle ones with the backlog no more than as many.
void mcast_recv_check(const mcast_recv_queue &rq)
{
    assert(rq.posted >= 0 && rq.delivering >= 0 && rq.unposted_count >= 0 && rq.idle_count >= 0 &&
           rq.backlog_count >= 0 && rq.delivering_backlog >= 0);
    assert(rq.posted + rq.delivering + rq.unposted_count <= rq.depth);
    assert(rq.idle_count + rq.backlog_count + rq.delivering_backlog <= rq.depth);
    assert(rq.posted + rq.delivering + rq.unposted_count + rq.idle_count + rq.backlog_count +
               rq.delivering_backlog ==
           rq.made);
    assert(rq.completions <= rq.posts);
    (void)rq;
}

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

// Who says a refused post, once until the unposted buffers are all posted
// again.
struct mcast_recv_post_say {
    const char *who;
    const char *what;
    bool mcast_recv_queue::*said;
};
constexpr mcast_recv_post_say REPOST = {"mcast_cq_recv_event_fn", "receive buffer again",
                                        &mcast_recv_queue::repost_failure_said};
constexpr mcast_recv_post_say IDLE_POST = {"totemiba_mcast_flush_send", "a spare receive buffer",
                                           &mcast_recv_queue::idle_failure_said};

void mcast_recv_unposted_add(totemiba_instance *instance, mcast_recv_buf *recv_buf)
{
    mcast_recv_queue &rq = instance->rq;
    assert(rq.unposted_count < rq.depth);
    rq.unposted[rq.unposted_count++] = recv_buf;
}

// The one way a buffer goes into a place of the queue: posted, or, refused,
// unposted until the retry timer posts it (said by `say` unless it is null).
// The result of the post.
int mcast_recv_post_or_retry(totemiba_instance *instance, mcast_recv_buf *recv_buf,
                             const mcast_recv_post_say *say)
{
    const int res = mcast_recv_buf_post(instance, recv_buf);
    if (res == 0) {
        return 0;
    }
    mcast_recv_unposted_add(instance, recv_buf);
    if (say != nullptr && !(instance->rq.*say->said)) {
        instance->rq.*say->said = true;
        totemiba_trace("%s: couldn't post %s (res=%d); trying again every %d ms\n", say->who,
                       say->what, res, TOTEMIBA_RETRY_MSEC);
    }
    mcast_retry_schedule(instance);
    return res;
}

void mcast_recv_idle_put(mcast_recv_queue &rq, mcast_recv_buf *recv_buf)
{
    assert(rq.idle_count + rq.backlog_count < rq.depth);
    rq.idle[rq.idle_count++] = recv_buf;
}

// A poll pass (a drain or a feed) begins: a watch for the queue running dry
// from the receives posted by now, unless an earlier pass handed one on (or
// this one runs inside another: a feed from a send the owner makes in a
// delivery).
void mcast_recv_pass_begin(mcast_recv_queue &rq)
{
    if (!rq.dry_watch) {
        rq.dry_mark = rq.posts;
        rq.dry_watch = rq.posts > rq.completions;
    }
    rq.passes++;
}

// A pass that came back with nothing more waiting found receives still
// posted: the watch ends with it, or with the pass it runs inside.
void mcast_recv_pass_end(mcast_recv_queue &rq, bool caught_up)
{
    rq.passes--;
    rq.pass_caught_up = rq.pass_caught_up || caught_up;
    if (rq.passes == 0) {
        if (rq.pass_caught_up) {
            rq.dry_watch = false;
        }
        rq.pass_caught_up = false;
    }
}

// A completion polled back from the queue, by a drain or by the feed.
mcast_recv_buf *mcast_recv_reap(mcast_recv_queue &rq, const ibv_wc *wc)
{
    rq.posted--;
    rq.completions++;
    if (rq.dry_watch && rq.completions >= rq.dry_mark) {
        rq.dry_watch = false;
        rq.dry_count++;
    }
    return static_cast<mcast_recv_buf *>(wrid2void(wc->wr_id));
}

// A completion a drain polled: used, and its buffer posted again.
void mcast_recv_complete(totemiba_instance *instance, const ibv_wc *wc, int index)
{
    mcast_recv_queue &rq = instance->rq;
    mcast_recv_buf *recv_buf = mcast_recv_reap(rq, wc);
    rq.delivering++;
    mcast_recv_use(instance, wc, index);
    rq.delivering--;
    // Delivered or dropped, the buffer goes back to the queue pair.
    (void)mcast_recv_post_or_retry(instance, recv_buf, &REPOST);
    mcast_recv_check(rq);
}

// Deliver the backlog, oldest first, at most `bound`; the number delivered.
int mcast_recv_backlog_deliver(totemiba_instance *instance, int bound)
{
    mcast_recv_queue &rq = instance->rq;
    int delivered = 0;
    while (rq.backlog_count > 0 && delivered < bound) {
        // A copy: the owner may send from the delivery, and so add to the
        // ring.
        const mcast_recv_wc entry = rq.backlog[rq.backlog_first];
        rq.backlog_first = (rq.backlog_first + 1) % rq.depth;
        rq.backlog_count--;
        rq.delivering_backlog++;
        if (entry.index == 0) {
            mcast_recv_polled(entry.polled);
        }
        mcast_recv_use(instance, &entry.wc, entry.index);
        rq.delivering_backlog--;
        // An idle one took its place in the queue: it is idle now.
        mcast_recv_idle_put(rq, static_cast<mcast_recv_buf *>(wrid2void(entry.wc.wr_id)));
        mcast_recv_check(rq);
        delivered++;
    }
    return delivered;
}

// Whatever the owner's sends took during a poll's deliveries came after that
// poll and before the next: delivered first. What a bound leaves of it stops
// the drain, which would otherwise deliver newer datagrams before it.
bool mcast_recv_batch_done(totemiba_instance *instance)
{
    (void)mcast_recv_backlog_deliver(instance, instance->rq.depth);
    return instance->rq.backlog_count == 0;
}

constexpr mcast_cq_drain_ops RECV_DRAIN = {mcast_recv_polled, mcast_recv_complete,
                                           mcast_recv_batch_done};

// A completion the feed polled, `index` within its poll: into the backlog,
// an idle buffer posted in its place.
void mcast_recv_feed_complete(totemiba_instance *instance, const ibv_wc *wc, int index)
{
    mcast_recv_queue &rq = instance->rq;
    (void)mcast_recv_reap(rq, wc);
    const int slot = (rq.backlog_first + rq.backlog_count) % rq.depth;
    // How many its poll took is known once the poll's batch is done.
    rq.backlog[slot] = mcast_recv_wc{*wc, index, 0};
    rq.backlog_count++;
    rq.fed_count++;
    (void)mcast_recv_post_or_retry(instance, rq.idle[--rq.idle_count], &IDLE_POST);
    mcast_recv_check(rq);
}

// The batch of a poll is the ring's newest entries, the last of them at
// index count - 1: each is told the count, for its trace.
bool mcast_recv_feed_batch_done(totemiba_instance *instance)
{
    mcast_recv_queue &rq = instance->rq;
    const int newest = (rq.backlog_first + rq.backlog_count - 1) % rq.depth;
    const int polled = rq.backlog[newest].index + 1;
    for (int i = 0; i < polled; i++) {
        rq.backlog[(newest - i + rq.depth) % rq.depth].polled = polled;
    }
    return true;
}

// Its polls are not traced: what it polls is traced when delivered, and a
// failing poll is said by the next drain, which polls again.
constexpr mcast_cq_drain_ops FEED_DRAIN = {nullptr, mcast_recv_feed_complete,
                                           mcast_recv_feed_batch_done};

// Make the idle buffers still missing (those made are either idle or in the
// place of one in the backlog) until one cannot be made: what refused one
// refuses the next. The number made.
int mcast_recv_idle_make(totemiba_instance *instance, bool trace)
{
    mcast_recv_queue &rq = instance->rq;
    int made = 0;
    while (rq.idle_count + rq.backlog_count < rq.depth) {
        mcast_recv_buf *recv_buf = mcast_recv_buf_create(instance, trace);
        if (recv_buf == nullptr) {
            break;
        }
        mcast_recv_idle_put(rq, recv_buf);
        mcast_recv_check(rq);
        made++;
    }
    return made;
}

} // namespace

int mcast_recv_queue_init(mcast_recv_queue *queue, int depth)
{
    const auto places = static_cast<std::size_t>(depth);
    auto *unposted = static_cast<mcast_recv_buf **>(std::calloc(places, sizeof(mcast_recv_buf *)));
    auto *idle = static_cast<mcast_recv_buf **>(std::calloc(places, sizeof(mcast_recv_buf *)));
    auto *backlog = static_cast<mcast_recv_wc *>(std::calloc(places, sizeof(mcast_recv_wc)));
    if (unposted == nullptr || idle == nullptr || backlog == nullptr) {
        std::free(unposted);
        std::free(idle);
        std::free(backlog);
        return -1;
    }
    // Touched now, so that the steady state touches no new page: the ring's
    // later slots are first used by a later burst.
    std::memset(unposted, 0, places * sizeof(*unposted));
    std::memset(idle, 0, places * sizeof(*idle));
    std::memset(static_cast<void *>(backlog), 0, places * sizeof(*backlog));
    std::free(queue->unposted);
    std::free(queue->idle);
    std::free(queue->backlog);
    queue->unposted = unposted;
    queue->idle = idle;
    queue->backlog = backlog;
    queue->depth = depth;
    return 0;
}

void mcast_recv_queue_free(mcast_recv_queue *queue)
{
    std::free(queue->unposted);
    std::free(queue->idle);
    std::free(queue->backlog);
    queue->unposted = nullptr;
    queue->idle = nullptr;
    queue->backlog = nullptr;
}

mcast_recv_buf *mcast_recv_buf_create(totemiba_instance *instance, bool trace)
{
    auto *recv_buf = static_cast<mcast_recv_buf *>(std::malloc(sizeof(mcast_recv_buf)));
    if (recv_buf == nullptr) {
        // Up to every buffer fails alike: the bring-up's one line says how
        // many were posted.
        if (trace) {
            mcast_alloc_failed(instance, ENOMEM);
        }
        return nullptr;
    }
    ibv_mr *mr = ibv_reg_mr(instance->mcast_pd, recv_buf->buffer, TOTEMIBA_BUFFER_SIZE, MR_ACCESS);
    if (mr == nullptr) {
        const int reg_errno = errno;
        if (trace) {
            totemiba_trace("couldn't register memory range\n");
            mcast_reg_mr_failed(instance, reg_errno);
        }
        std::free(recv_buf);
        return nullptr;
    }
    std::memset(&recv_buf->recv_wr, 0, sizeof(recv_buf->recv_wr));
    recv_buf->recv_wr.wr_id = void2wrid(recv_buf);
    recv_buf->recv_wr.next = nullptr;
    recv_buf->recv_wr.sg_list = &recv_buf->sge;
    recv_buf->recv_wr.num_sge = TOTEMIBA_SGE_PER_WR;
    recv_buf->sge.addr = reinterpret_cast<std::uintptr_t>(recv_buf->buffer);
    recv_buf->sge.length = TOTEMIBA_BUFFER_SIZE;
    recv_buf->sge.lkey = mr->lkey;
    // Its registration, released with its device.
    recv_buf->mr = mr;
    list_init(&recv_buf->all_list);
    list_add_tail(&recv_buf->all_list, &instance->rq.all_list);
    instance->rq.made++;
    return recv_buf;
}

int mcast_recv_buf_post(totemiba_instance *instance, mcast_recv_buf *recv_buf)
{
    ibv_recv_wr *failed_wr = nullptr;
    const int res = ibv_post_recv(instance->mcast_cma_id->qp, &recv_buf->recv_wr, &failed_wr);
    if (res == 0) {
        instance->rq.posted++;
        instance->rq.posts++;
    }
    return res;
}

void mcast_recv_buf_post_initial(totemiba_instance *instance)
{
    mcast_recv_queue &rq = instance->rq;
    for (int i = 0; i < rq.depth; i++) {
        mcast_recv_buf *recv_buf = mcast_recv_buf_create(instance, true);
        if (recv_buf == nullptr) {
            continue;
        }
        const int res = mcast_recv_post_or_retry(instance, recv_buf, nullptr);
        if (res != 0 && !rq.post_cause_told) {
            rq.post_cause_told = true;
            totemiba_cause("ibv_post_recv", res);
        }
        mcast_recv_check(rq);
    }
    // A queue short of buffers loses what arrives beyond it, with no counter on
    // any side to show it: it is said, and the retry fills it up.
    if (rq.posted < rq.depth) {
        totemiba_trace("mcast_recv_buf_post_initial: posted %d of %d receive buffers; trying "
                       "again every %d ms\n",
                       rq.posted, rq.depth, TOTEMIBA_RETRY_MSEC);
        mcast_retry_schedule(instance);
        // The idle ones wait for the queue's own buffers: the retry makes them
        // once those are made.
        return;
    }
    (void)mcast_recv_idle_make(instance, true);
    // Without them a pass of many sends can run the queue dry.
    if (rq.idle_count < rq.depth) {
        totemiba_trace("mcast_recv_buf_post_initial: made %d of %d spare receive buffers; trying "
                       "again every %d ms\n",
                       rq.idle_count, rq.depth, TOTEMIBA_RETRY_MSEC);
        mcast_retry_schedule(instance);
    }
}

void mcast_recv_cq_drain(totemiba_instance *instance)
{
    mcast_recv_queue &rq = instance->rq;
    // What the send path took came before anything still in the queue. Its
    // trace stands for the drain's own poll: a poll that finds nothing
    // behind it is not traced.
    const bool quiet_before = instance->cq_quiet_empty;
    if (mcast_recv_backlog_deliver(instance, rq.depth) > 0) {
        instance->cq_quiet_empty = true;
    }
    // An owner that sends from every delivery can keep the ring full. What
    // its bound leaves comes before the queue's completions, which may be
    // older than its arming and raise no event: the retry delivers the rest
    // and drains the queue behind it.
    if (rq.backlog_count > 0) {
        instance->cq_quiet_empty = quiet_before;
        mcast_retry_schedule(instance);
        return;
    }
    // Every receive completion is one of the buffers posted.
    mcast_recv_pass_begin(rq);
    ibv_wc wc[TOTEMIBA_RECV_POLL_BATCH];
    const mcast_cq_drained drained = mcast_cq_drain(
        instance, instance->recv_cq, wc, TOTEMIBA_RECV_POLL_BATCH, rq.depth, &RECV_DRAIN);
    instance->cq_quiet_empty = quiet_before;
    mcast_recv_pass_end(rq, drained.caught_up);
    if (rq.backlog_count > 0) {
        mcast_retry_schedule(instance);
    }
}

void mcast_recv_feed(totemiba_instance *instance)
{
    mcast_recv_queue &rq = instance->rq;
    const int room = std::min(rq.idle_count, rq.depth - rq.backlog_count);
    if (room <= 0 || instance->recv_cq == nullptr) {
        return;
    }
    mcast_recv_pass_begin(rq);
    ibv_wc wc[TOTEMIBA_RECV_POLL_BATCH];
    const mcast_cq_drained drained =
        mcast_cq_drain(instance, instance->recv_cq, wc, std::min(room, TOTEMIBA_RECV_POLL_BATCH),
                       room, &FEED_DRAIN, true);
    mcast_recv_pass_end(rq, drained.caught_up);
}

mcast_recv_counts mcast_recv_counts_get(const totemiba_instance *instance)
{
    const mcast_recv_queue &rq = instance->rq;
    return mcast_recv_counts{rq.depth,      rq.made,          rq.posted,    rq.unposted_count,
                             rq.idle_count, rq.backlog_count, rq.dry_count, rq.fed_count};
}

bool mcast_recv_backlog_waiting(const totemiba_instance *instance)
{
    return instance->rq.backlog_count > 0;
}

// Only a queue pair takes buffers: none is made before the bring-up has one,
// nor after its device went.
bool mcast_recv_queue_bound(const totemiba_instance *instance)
{
    return instance->mcast_cma_id != nullptr && instance->mcast_cma_id->qp != nullptr;
}

bool mcast_recv_retry_wanted(const totemiba_instance *instance)
{
    const mcast_recv_queue &rq = instance->rq;
    return mcast_recv_queue_bound(instance) &&
           (rq.unposted_count > 0 || rq.made < 2 * rq.depth || rq.backlog_count > 0);
}

void mcast_recv_retry(totemiba_instance *instance)
{
    mcast_recv_queue &rq = instance->rq;
    if (!mcast_recv_queue_bound(instance)) {
        return;
    }
    // A backlog that a drain's bound stopped: delivered, then the queue
    // drained behind it (what is in it may be older than its arming).
    if (rq.backlog_count > 0 && instance->recv_cq != nullptr) {
        mcast_recv_cq_drain(instance);
    }
    // The unposted ones, each posted or unposted again.
    const int unposted = rq.unposted_count;
    rq.unposted_count = 0;
    int again = 0;
    for (int i = 0; i < unposted; i++) {
        if (mcast_recv_post_or_retry(instance, rq.unposted[i], nullptr) == 0) {
            again++;
        }
    }
    mcast_recv_check(rq);
    if (again > 0) {
        totemiba_trace("mcast_retry: posted %d receive buffers again\n", again);
    }
    if (rq.unposted_count == 0) {
        rq.repost_failure_said = false;
        rq.idle_failure_said = false;
    }
    // The queue's own first. The retry runs from the loop, when no buffer is
    // being delivered: the queue's places are the posted and unposted ones.
    // One failure ends the pass: the next retry tries again, so a limit that
    // refuses every registration costs one call per retry.
    int made = 0;
    while (rq.posted + rq.unposted_count < rq.depth) {
        mcast_recv_buf *recv_buf = mcast_recv_buf_create(instance, false);
        if (recv_buf == nullptr || mcast_recv_post_or_retry(instance, recv_buf, nullptr) != 0) {
            break;
        }
        made++;
    }
    mcast_recv_check(rq);
    if (made > 0) {
        totemiba_trace("mcast_retry: posted %d new receive buffers\n", made);
    }
    if (rq.posted + rq.unposted_count < rq.depth) {
        return;
    }
    const int idle_made = mcast_recv_idle_make(instance, false);
    if (idle_made > 0) {
        totemiba_trace("mcast_retry: made %d spare receive buffers\n", idle_made);
    }
}

void mcast_recv_queue_forget(totemiba_instance *instance)
{
    mcast_recv_queue &rq = instance->rq;
    rq.posted = 0;
    rq.delivering = 0;
    rq.delivering_backlog = 0;
    rq.unposted_count = 0;
    rq.idle_count = 0;
    rq.backlog_first = 0;
    rq.backlog_count = 0;
    rq.completions = rq.posts;
    rq.dry_watch = false;
    rq.passes = 0;
    rq.pass_caught_up = false;
    rq.repost_failure_said = false;
    rq.idle_failure_said = false;
    rq.post_cause_told = false;
}

int mcast_cq_recv_event_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    return mcast_cq_event_handle(static_cast<totemiba_instance *>(data), MCAST_CQ_RECV);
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
