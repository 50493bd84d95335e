// The send and receive buffer pools.
//
// Every buffer is registered once, at creation, and then reused: send
// buffers through the instance's free list (returned at the tail, drawn from
// the head, so first-in first-out), receive buffers by posting their own
// ready-made request again. Buffers are freed and deregistered only with
// their device (mcast_release).

#include "transport/totemiba_internal.h"

#include "transport/totemiba_cause.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static_assert(offsetof(mcast_send_buf, free_list) == 0,
              "a send buffer's id is both its record's and its free-list node's address");

// The buffers' access flags as a plain int: the ibv_reg_mr macro masks them
// with an enumerator of another enumeration, which C++20 deprecates for two
// enumeration operands.
constexpr int MR_ACCESS = IBV_ACCESS_LOCAL_WRITE;

mcast_send_buf *mcast_send_buf_get(totemiba_instance *instance)
{
    if (list_empty(&instance->send_buf_free_list) == 0) {
        list_head *node = instance->send_buf_free_list.next;
        list_del(node);
        return list_entry(node, mcast_send_buf, free_list);
    }

    auto *send_buf = static_cast<mcast_send_buf *>(std::malloc(sizeof(mcast_send_buf)));
    if (send_buf == nullptr) {
        totemiba_trace("couldn't allocate send buffer\n");
        mcast_alloc_failed(instance, ENOMEM);
        return nullptr;
    }
    send_buf->mr =
        ibv_reg_mr(instance->mcast_pd, send_buf->buffer, TOTEMIBA_BUFFER_SIZE, MR_ACCESS);
    if (send_buf->mr == nullptr) {
        const int reg_errno = errno;
        totemiba_trace("couldn't register memory range\n");
        mcast_reg_mr_failed(instance, reg_errno);
        std::free(send_buf);
        return nullptr;
    }
    // In use from birth: only its completion puts it on the free list.
    list_init(&send_buf->all_list);
    list_add_tail(&send_buf->all_list, &instance->send_buf_all_list);
    return send_buf;
}

void mcast_send_buf_put(totemiba_instance *instance, mcast_send_buf *send_buf)
{
    list_init(&send_buf->free_list);
    list_add_tail(&send_buf->free_list, &instance->send_buf_free_list);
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
    // Kept so that the buffer can be released with its device.
    recv_buf->mr = mr;
    list_init(&recv_buf->all_list);
    list_add_tail(&recv_buf->all_list, &instance->recv_buf_all_list);
    instance->recv_buf_count++;
    return recv_buf;
}

int mcast_recv_buf_post(totemiba_instance *instance, mcast_recv_buf *recv_buf)
{
    ibv_recv_wr *failed_wr = nullptr;
    const int res = ibv_post_recv(instance->mcast_cma_id->qp, &recv_buf->recv_wr, &failed_wr);
    if (res == 0) {
        instance->recv_posted++;
    }
    return res;
}

void mcast_recv_buf_hold(totemiba_instance *instance, mcast_recv_buf *recv_buf)
{
    if (instance->recv_held_count < TOTEMIBA_RECV_BUFFERS) {
        instance->recv_held[instance->recv_held_count++] = recv_buf;
    }
}

// Make the spares still missing (those made are either spares or in the
// place of a taken completion) until one cannot be made: what refused one
// refuses the next. The number made.
static int mcast_recv_spares_make(totemiba_instance *instance, bool trace)
{
    int made = 0;
    while (instance->recv_spare_count + instance->recv_taken_count < TOTEMIBA_RECV_SPARES) {
        mcast_recv_buf *recv_buf = mcast_recv_buf_create(instance, trace);
        if (recv_buf == nullptr) {
            break;
        }
        mcast_recv_spare_put(instance, recv_buf);
        made++;
    }
    return made;
}

void mcast_recv_buf_post_initial(totemiba_instance *instance)
{
    for (int i = 0; i < TOTEMIBA_RECV_BUFFERS; i++) {
        mcast_recv_buf *recv_buf = mcast_recv_buf_create(instance, true);
        if (recv_buf == nullptr) {
            continue;
        }
        const int res = mcast_recv_buf_post(instance, recv_buf);
        if (res != 0) {
            if (!instance->recv_post_cause_told) {
                instance->recv_post_cause_told = true;
                totemiba_cause("ibv_post_recv", res);
            }
            mcast_recv_buf_hold(instance, recv_buf);
        }
    }
    // A queue left short loses what arrives beyond it, with no counter on
    // any side to show it: it is said, and the retry fills it up.
    if (instance->recv_posted < TOTEMIBA_RECV_BUFFERS) {
        totemiba_trace("mcast_recv_buf_post_initial: posted %d of %d receive buffers; trying "
                       "again every %d ms\n",
                       instance->recv_posted, TOTEMIBA_RECV_BUFFERS, TOTEMIBA_RETRY_MSEC);
        mcast_retry_schedule(instance);
        // The spares wait for the queue's own buffers: the retry makes them
        // once those are made.
        return;
    }
    (void)mcast_recv_spares_make(instance, true);
    // Without them a pass of many sends can run the queue dry.
    if (instance->recv_spare_count < TOTEMIBA_RECV_SPARES) {
        totemiba_trace("mcast_recv_buf_post_initial: made %d of %d spare receive buffers; trying "
                       "again every %d ms\n",
                       instance->recv_spare_count, TOTEMIBA_RECV_SPARES, TOTEMIBA_RETRY_MSEC);
        mcast_retry_schedule(instance);
    }
}

void mcast_recv_spare_put(totemiba_instance *instance, mcast_recv_buf *recv_buf)
{
    // Spares and taken completions never outnumber the spares made.
    if (instance->recv_spare_count < TOTEMIBA_RECV_SPARES) {
        instance->recv_spare[instance->recv_spare_count++] = recv_buf;
    }
}

int mcast_recv_buf_fill(totemiba_instance *instance, int *spares_made)
{
    int posted = 0;
    *spares_made = 0;
    // The queue's own first. The retry runs from the loop, when no buffer is
    // being delivered: the queue's places are the posted and the held ones.
    // One failure ends the pass: the next retry tries again, so a limit that
    // refuses every registration costs one call per retry.
    while (instance->recv_posted + instance->recv_held_count < TOTEMIBA_RECV_BUFFERS) {
        mcast_recv_buf *recv_buf = mcast_recv_buf_create(instance, false);
        if (recv_buf == nullptr) {
            return posted;
        }
        if (mcast_recv_buf_post(instance, recv_buf) != 0) {
            mcast_recv_buf_hold(instance, recv_buf);
            return posted;
        }
        posted++;
    }
    *spares_made = mcast_recv_spares_make(instance, false);
    return posted;
}
