// The polling budget on the simulated fabric: what comes while a handler
// polls on is delivered in the same call, and a handler call ends within
// the bound however much keeps coming.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <algorithm>
#include <string>

namespace
{

using PollingBudget = TransportTest;

int call_recv_handler(test_node &node)
{
    totemiba_instance *instance = node.instance();
    return mcast_cq_recv_event_fn(0, instance->recv_comp_channel->fd, POLLIN, instance);
}

void inject_one(test_node &node)
{
    ASSERT_EQ(fabric_inject_recv(node.qp(), IBV_WC_SUCCESS, TOTEMIBA_GRH_SIZE + 9, "asdfasdf", 9),
              0);
}

TEST_F(PollingBudget, IsTheOwnersWithinItsRange)
{
    test_node &node = joined_node();
    EXPECT_EQ(node.instance()->poll_budget_usec, 0) << "none by default";
    EXPECT_EQ(totemiba_poll_budget_set(node.handle, 250), 0);
    for (const int refused : {-1, TOTEMIBA_POLL_BUDGET_MAX_USEC + 1}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(totemiba_poll_budget_set(node.handle, refused), -1);
        EXPECT_EQ(node.instance()->poll_budget_usec, 250);
    }
    EXPECT_EQ(totemiba_poll_budget_set(node.handle, TOTEMIBA_POLL_BUDGET_MAX_USEC), 0);
    EXPECT_EQ(totemiba_poll_budget_set(node.handle, 0), 0);
}

// Each delivery brings one more datagram (a peer that answers at once).
// Without a budget the handler takes the one its event was for and the next
// raises an event of its own; with one, the handler takes them all, and
// its polls that find nothing print no line.
TEST_F(PollingBudget, WhatComesWhileTheHandlerPollsOnIsDeliveredInTheSameCall)
{
    for (const int budget : {0, TOTEMIBA_POLL_BUDGET_MAX_USEC}) {
        SCOPED_TRACE(budget);
        test_node &node = joined_node();
        ASSERT_EQ(totemiba_poll_budget_set(node.handle, budget), 0);
        constexpr int FOLLOWING = 5;
        node.inflow_per_delivery = 1;
        node.inflow_left = FOLLOWING;
        const int start = node.deliveries;
        inject_one(node);

        stdout_capture out;
        EXPECT_EQ(call_recv_handler(node), 0);
        const std::vector<std::string> lines = out.lines();
        const auto polls = std::count_if(lines.begin(), lines.end(), [](const std::string &l) {
            return l.rfind("in mcast_cq_recv_event_fn res=", 0) == 0;
        });
        if (budget == 0) {
            EXPECT_EQ(node.deliveries - start, 1);
            EXPECT_TRUE(readable(node.instance()->recv_comp_channel->fd));
            EXPECT_EQ(polls, 1);
        } else {
            EXPECT_EQ(node.deliveries - start, 1 + FOLLOWING);
            EXPECT_EQ(polls, 1 + FOLLOWING) << "one line per poll that took a datagram";
            EXPECT_EQ(std::count(lines.begin(), lines.end(), "in mcast_cq_recv_event_fn res=0"), 0);
            EXPECT_EQ(std::count(lines.begin(), lines.end(),
                                 "mcast_cq_send_event_fn, res of ibv_poll_cq=0"),
                      0);
            // Re-armed at the end, nothing left behind.
            EXPECT_FALSE(readable(node.instance()->recv_comp_channel->fd));
            const fabric_cq_info cq = fabric_cq_state(node.instance()->recv_cq);
            EXPECT_TRUE(cq.armed);
            EXPECT_EQ(cq.entries, 0);
            EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
        }
    }
}

// A peer that never stops: the handler still returns to the loop, within
// its bound, with the queue armed for what it left.
TEST_F(PollingBudget, AnEndlessInflowDoesNotHoldTheLoopPastTheBound)
{
    test_node &node = joined_node();
    node.keep_messages = false;
    ASSERT_EQ(totemiba_poll_budget_set(node.handle, TOTEMIBA_POLL_BUDGET_MAX_USEC), 0);
    node.inflow_per_delivery = 1;
    node.inflow_left = 1 << 30;
    const int start = node.deliveries;
    inject_one(node);

    stdout_capture out;
    EXPECT_EQ(call_recv_handler(node), 0);
    (void)out.lines();
    EXPECT_GT(node.deliveries - start, 1);
    EXPECT_GT(node.inflow_left, 0) << "the call ended before the inflow did";
    EXPECT_TRUE(readable(node.instance()->recv_comp_channel->fd))
        << "what it left raised its event";

    node.inflow_left = 0;
    stdout_capture rest;
    while (readable(node.instance()->recv_comp_channel->fd)) {
        EXPECT_EQ(call_recv_handler(node), 0);
    }
    (void)rest.lines();
    EXPECT_EQ(fabric_cq_state(node.instance()->recv_cq).entries, 0);
    EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
}

} // namespace
