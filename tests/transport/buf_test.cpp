// Transport records and buffer pools on the simulated fabric.

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <set>

namespace
{

using Buffers = TransportTest;

// The node is initialised but not brought up, so these are the values an instance starts with.
// Interface index 1 is passed rather than 0 so that a hard-wired first interface would show: node
// id 7 must land in `interfaces[1]` and leave `interfaces[0]` at 0.
TEST_F(Buffers, FreshInstanceIsClearAndUsesItsInterface)
{
    test_node &node = add_node();
    node.config.node_id = 7;
    initialize(node, 1);
    const totemiba_instance *instance = node.instance();

    EXPECT_EQ(list_empty(&instance->send_buf_free_list), 1);
    EXPECT_EQ(list_empty(&instance->send_buf_all_list), 1);
    EXPECT_EQ(instance->mcast_channel, nullptr);
    EXPECT_EQ(instance->mcast_cma_id, nullptr);
    EXPECT_EQ(instance->mcast_pd, nullptr);
    EXPECT_EQ(instance->mcast_ah, nullptr);
    EXPECT_EQ(instance->remote_qpn, 0u);
    EXPECT_EQ(instance->remote_qkey, 0u);
    EXPECT_EQ(instance->totem_iface, &node.interfaces[1]);
    EXPECT_EQ(node.interfaces[1].bindnet.nodeid, 7u);
    EXPECT_EQ(node.interfaces[0].bindnet.nodeid, 0u);

    // No address before the interface check.
    totemip_addr addr;
    // Filled with 0xff so that the zeros checked below can only come from `totemiba_iface_get`
    // writing them.
    std::memset(&addr, 0xff, sizeof(addr));
    EXPECT_EQ(totemiba_iface_get(node.handle, &addr), 0);
    EXPECT_EQ(addr.nodeid, 0u);
    EXPECT_EQ(addr.family, 0);
    EXPECT_EQ(totemiba_iface_print(node.handle), nullptr);
}

// A failed initialise must leave the caller's handle as it was. It is preset to the address of the
// node, a value that is neither null nor an instance, so a store on the failure path would be
// seen.
TEST_F(Buffers, NoMemoryForTheInstance)
{
    test_node &node = add_node();
    void *handle = &node;
    // The hook stays armed until it is given -1, so it is turned off right after the call. Left
    // armed it could fail an allocation that has nothing to do with this test.
    alloc_hook::fail_after(0);
    EXPECT_EQ(totemiba_initialize(poll_handle, &handle, &node.config, 0, &node, nullptr, nullptr),
              -1);
    alloc_hook::fail_after(-1);
    EXPECT_EQ(handle, &node);
}

// A work request id is the buffer's address in integer form, and `wrid2void` turns it back. That
// is how a completion finds its buffer, so each posted request is checked against the buffer its
// id names.
TEST_F(Buffers, InitialFillPostsOneHundredDistinctReceives)
{
    test_node &node = add_node();
    initialize(node);
    stdout_capture out;
    bring_up(node);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"mcast_bind"});

    const fabric_qp_info qp = fabric_qp_state(node.qp());
    ASSERT_EQ(qp.recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    // A set drops duplicates: a buffer posted twice would leave fewer than 100 ids, although 100
    // receives were counted.
    std::set<std::uint64_t> ids;
    for (int i = 0; i < qp.recv_posted; i++) {
        const fabric_recv_posted recv = fabric_qp_recv(node.qp(), i);
        auto *buf = static_cast<mcast_recv_buf *>(wrid2void(recv.wr_id));
        ids.insert(recv.wr_id);
        EXPECT_EQ(buf->recv_wr.wr_id, recv.wr_id);
        EXPECT_EQ(recv.num_sge, 1);
        EXPECT_EQ(recv.sge.addr, reinterpret_cast<std::uintptr_t>(buf->buffer));
        EXPECT_EQ(recv.sge.length, TOTEMIBA_BUFFER_SIZE);
    }
    EXPECT_EQ(ids.size(), static_cast<std::size_t>(TOTEMIBA_RECV_DEPTH_DEFAULT));
    // The device writes incoming datagrams into these buffers, which verbs allow only on memory
    // registered with local write access.
    EXPECT_EQ(fabric_last_mr_access(), IBV_ACCESS_LOCAL_WRITE);
}

// The receive depth is set before the bring-up and makes the queue: that
// many receives posted (the queue pair and the completion queue sized for
// them), as many idle ones, and a send limit no higher. Once the transport is
// bound, or out of its range, it is refused and nothing changes.
TEST_F(Buffers, TheReceiveDepthMakesTheQueue)
{
    // Depths below, at and above the default. Each pass starts from a new fabric and loop, so
    // counts from the previous depth can't satisfy the checks.
    for (const int depth : {1, 8, TOTEMIBA_RECV_DEPTH_DEFAULT, 300}) {
        SCOPED_TRACE(depth);
        fresh_fabric_and_loop();
        test_node &node = add_node();
        initialize(node);
        // One step outside each end of the range. The refusals come before the good value, which
        // shows that they don't block a later valid setting.
        for (const int refused : {TOTEMIBA_RECV_DEPTH_MIN - 1, TOTEMIBA_RECV_DEPTH_MAX + 1}) {
            EXPECT_EQ(totemiba_recv_depth_set(node.handle, refused), -1);
        }
        ASSERT_EQ(totemiba_recv_depth_set(node.handle, depth), 0);
        {
            stdout_capture out;
            bring_up(node);
            EXPECT_EQ(out.lines(), std::vector<std::string>{"mcast_bind"});
        }
        // 2 is within the range, so this refusal can only come from the transport being bound. The
        // checks that follow still expect `depth`.
        EXPECT_EQ(totemiba_recv_depth_set(node.handle, 2), -1);
        const fabric_qp_info qp = fabric_qp_state(node.qp());
        EXPECT_EQ(qp.init_attr.cap.max_recv_wr, static_cast<std::uint32_t>(depth));
        EXPECT_EQ(qp.recv_posted, depth);
        EXPECT_GE(fabric_cq_state(node.instance()->recv_cq).cqe_asked,
                  std::max(depth, TOTEMIBA_CQ_ENTRIES));
        EXPECT_EQ(mcast_recv_counts_get(node.instance()).idle, depth);
        EXPECT_LE(node.instance()->send_limit, depth);
        totemiba_recv_queue queue{};
        ASSERT_EQ(totemiba_recv_queue_get(node.handle, &queue), 0);
        EXPECT_EQ(queue.depth, depth);
        EXPECT_EQ(queue.posted, depth);
    }
}

// The bring-up goes on without it, and says how short the queue is (the
// retry timer makes it later: recovery_test.cpp).
TEST_F(Buffers, AReceiveBufferThatCannotBeMadeIsLeftOutAndSaid)
{
    test_node &node = add_node();
    initialize(node);
    // Ten registrations succeed, the eleventh fails and the rest succeed again: 10 + 89 makes the
    // 99 posted of 100. One bad buffer must not end the filling loop.
    fabric_fail(FABRIC_IBV_REG_MR, 10);
    stdout_capture out;
    bring_up(node);
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"mcast_bind", "couldn't register memory range",
                                        "mcast_recv_buf_post_initial: posted 99 of 100 receive "
                                        "buffers; trying again every 10 ms"}));
    EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT - 1);
    // The timer is what will make the missing receive later, so it has to exist as soon as the
    // queue is short.
    EXPECT_NE(node.instance()->timer_retry, nullptr);
}

TEST_F(Buffers, SendPoolIsFirstInFirstOutAndRegistersOnce)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    ASSERT_EQ(free_list_of(instance).size(), 1u); // the test message's buffer

    // This takes the one idle buffer and empties the free list. The registration count is read
    // only afterwards, so the next get alone accounts for the one it adds.
    mcast_send_buf *a = mcast_send_buf_get(instance);
    const int registered = fabric_mr_count();
    mcast_send_buf *b = mcast_send_buf_get(instance); // none idle: a new one
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(fabric_mr_count(), registered + 1);
    // The list of all buffers counts those in use as well: both are out here, so it holds two
    // while the free list is empty.
    EXPECT_EQ(all_list_size(instance), 2u);
    EXPECT_EQ(list_empty(&instance->send_buf_free_list), 1);

    // Returned in the order a, b and handed out again in that order. Registration is costly, so a
    // buffer keeps its own while idle: neither the registration count nor the list of all buffers
    // grows on reuse.
    mcast_send_buf_put(instance, a);
    mcast_send_buf_put(instance, b);
    EXPECT_EQ(free_list_of(instance), (std::vector<mcast_send_buf *>{a, b}));
    EXPECT_EQ(mcast_send_buf_get(instance), a);
    EXPECT_EQ(mcast_send_buf_get(instance), b);
    EXPECT_EQ(fabric_mr_count(), registered + 1);
    EXPECT_EQ(all_list_size(instance), 2u);
}

TEST_F(Buffers, SendBufferThatCannotBeMade)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    (void)mcast_send_buf_get(instance); // empty the free list

    struct Case {
        const char *name;
        bool fail_allocation;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"registration", false, {"couldn't register memory range"}},
        {"allocation", true, {"couldn't allocate send buffer"}},
    };
    // A buffer that could not be completed must appear in neither list. The list of all buffers
    // therefore stays at 1, the buffer taken above and still in use, and the free list stays empty
    // in both cases.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.fail_allocation) {
            alloc_hook::fail_after(0);
        } else {
            fabric_fail(FABRIC_IBV_REG_MR);
        }
        stdout_capture out;
        EXPECT_EQ(mcast_send_buf_get(instance), nullptr);
        // Disarmed in both cases before the checks, so that an armed hook can't reach the next
        // pass.
        alloc_hook::fail_after(-1);
        EXPECT_EQ(out.lines(), c.lines);
        EXPECT_EQ(all_list_size(instance), 1u);
        EXPECT_EQ(list_empty(&instance->send_buf_free_list), 1);
    }
}

} // namespace
