// The send buffer pool (the receive buffers are the receive queue's,
// totemiba_recv.cpp).
//
// Every buffer is registered once, at creation, and then reused through the
// instance's free list (returned at the tail, drawn from the head, so
// first-in first-out). Buffers are freed and deregistered only with their
// device (mcast_release).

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
