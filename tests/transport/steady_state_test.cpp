// Several transports on one fabric, and the allocation-free steady state.

#include "tests/support/alloc_hook.h"
#include "tests/transport/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <fcntl.h>

namespace
{

using SteadyState = TransportTest;

TEST_F(SteadyState, TwoTransportsEachDeliverTheOthersMessage)
{
    test_node &a = add_node();
    test_node &b = add_node();
    stdout_capture quiet;
    initialize(a);
    initialize(b);
    bring_up(a);
    bring_up(b);
    pump();
    ASSERT_NE(a.instance()->mcast_ah, nullptr);
    ASSERT_NE(b.instance()->mcast_ah, nullptr);
    ASSERT_NE(a.qp()->qp_num, b.qp()->qp_num);
    a.messages.clear();
    b.messages.clear();

    EXPECT_EQ(totemiba_mcast_flush_send(a.handle, "from a", 6), 0);
    EXPECT_EQ(totemiba_mcast_flush_send(b.handle, "from b", 6), 0);
    pump();
    quiet.finish();
    const std::vector<std::string> both = {"from a", "from b"};
    EXPECT_EQ(a.messages, both);
    EXPECT_EQ(b.messages, both);
    for (const test_node *node : {&a, &b}) {
        EXPECT_EQ(fabric_qp_state(node->qp()).recv_posted, TOTEMIBA_RECV_BUFFERS);
        EXPECT_EQ(fabric_qp_state(node->qp()).datagrams_dropped, 0);
    }
}

TEST_F(SteadyState, SendCompleteReceiveCyclesDoNotAllocate)
{
    constexpr int WARM_UP = 50;
    constexpr int CYCLES = 1000;
    test_node &node = joined_node();
    node.keep_messages = false;

    // The traces go to a file whose buffer stdio set up long before.
    stdout_capture quiet;
    for (int i = 0; i < WARM_UP; i++) {
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "asdfasdf", 9), 0);
        pump();
    }
    const int deliveries = node.deliveries;
    alloc_hook::reset_count();
    int failures = 0;
    for (int i = 0; i < CYCLES; i++) {
        failures += totemiba_mcast_flush_send(node.handle, "asdfasdf", 9) != 0;
        pump();
    }
    const std::uint64_t allocations = alloc_hook::count();
    quiet.finish();

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(node.deliveries - deliveries, CYCLES);
    EXPECT_EQ(all_list_size(node.instance()), 1u);
    const fabric_cq_info send_cq = fabric_cq_state(node.instance()->send_cq);
    EXPECT_EQ(send_cq.overruns, 0);
    EXPECT_EQ(static_cast<int>(send_cq.events_acked), send_cq.events_taken);
}

} // namespace
