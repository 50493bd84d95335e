// A completion queue that cannot be re-armed, and receive buffers that
// cannot be posted again: traced, and tried again on the real poll loop
// until the transport hears and holds its receive queue full again.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <algorithm>
#include <string>

namespace
{

// "m" and the number, appended: g++ 12 at -O3 warns falsely (restrict) on
// "m" + std::to_string(n), which inserts in front of the number.
std::string message_text(int n)
{
    std::string text = "m";
    text += std::to_string(n);
    return text;
}

// A poll loop runs only once (its stop is for good): a table's cases, and
// a test's run of the loop, each get a fresh fabric and loop.
class Recovery : public TransportTest
{
  protected:
    void fresh_fabric_and_loop()
    {
        ASSERT_EQ(poll_destroy(poll_handle), 0);
        fabric_reset();
        nodes.clear();
        poll_handle = poll_create();
        ASSERT_NE(poll_handle, ~hdb_handle_t{0});
    }
};
using std::chrono::milliseconds;

constexpr milliseconds LOOP_LIMIT(10000);

int count_lines(const std::vector<std::string> &lines, const std::string &line)
{
    return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

std::string rearm_failed_line(const char *handler)
{
    return std::string(handler) +
           ": couldn't re-arm the completion queue (res=5); polling it every 10 ms until it is "
           "re-armed";
}

bool delivered(const test_node &node, const std::string &message)
{
    return std::find(node.messages.begin(), node.messages.end(), message) != node.messages.end();
}

TEST_F(Recovery, AQueueWhoseReArmFailedIsPolledUntilItIsReArmed)
{
    struct Case {
        const char *side;
        bool send;
    };
    for (const Case &c : {Case{"receive", false}, Case{"send", true}}) {
        SCOPED_TRACE(c.side);
        fresh_fabric_and_loop();
        test_node &node = joined_node();
        totemiba_instance *instance = node.instance();
        ibv_cq *cq = c.send ? instance->send_cq : instance->recv_cq;
        const int fd = c.send ? instance->send_comp_channel->fd : instance->recv_comp_channel->fd;
        const char *handler = c.send ? "mcast_cq_send_event_fn" : "mcast_cq_recv_event_fn";

        stdout_capture out;
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "one", 3), 0);
        fabric_fail(FABRIC_IBV_REQ_NOTIFY_CQ);
        (c.send ? mcast_cq_send_event_fn : mcast_cq_recv_event_fn)(poll_handle, fd, POLLIN,
                                                                   instance);
        EXPECT_FALSE(fabric_cq_state(cq).armed);
        // What completes now raises no event.
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "two", 3), 0);
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "three", 5), 0);
        EXPECT_FALSE(readable(fd));

        const bool recovered =
            LoopWatch(
                poll_handle,
                [&] {
                    return !instance->send_cq_unarmed && !instance->recv_cq_unarmed &&
                           delivered(node, "three") && instance->sends_in_flight == 0;
                },
                LOOP_LIMIT)
                .run();
        const std::vector<std::string> lines = out.lines();
        ASSERT_TRUE(recovered);
        EXPECT_EQ(count_lines(lines, rearm_failed_line(handler)), 1);
        EXPECT_EQ(count_lines(lines, std::string("mcast_retry: re-armed the ") + c.side +
                                         " completion queue"),
                  1);
        EXPECT_EQ(node.messages, (std::vector<std::string>{"asdfasdf" + std::string(1, '\0'), "one",
                                                           "two", "three"}));
        EXPECT_TRUE(fabric_cq_state(cq).armed);
        EXPECT_EQ(free_list_of(instance).size(), all_list_size(instance));

        // Events carry the transport again.
        stdout_capture quiet;
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "four", 4), 0);
        EXPECT_TRUE(readable(fd));
        pump();
        quiet.finish();
        EXPECT_EQ(node.messages.back(), "four");
        EXPECT_EQ(instance->sends_in_flight, 0);
    }
}

// While no queue can be armed at all, the retries poll both: messages sent
// meanwhile are delivered and their buffers come back. Once arming works
// again, both queues are armed and the retries stop.
TEST_F(Recovery, WhileNoQueueCanBeArmedTheTransportStillSendsAndDelivers)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    fabric_fail(FABRIC_IBV_REQ_NOTIFY_CQ, 0, -1);
    stdout_capture out;
    constexpr int MESSAGES = 20;
    int sent = 0;
    bool served_unarmed = false;
    bool both_unarmed = false;
    bool timer_while_unarmed = false;
    const bool rearmed =
        LoopWatch(
            poll_handle,
            [&] {
                if (sent < MESSAGES) {
                    // One message at a time, each once the last arrived.
                    if (sent == 0 || delivered(node, message_text(sent))) {
                        sent++;
                        const std::string text = message_text(sent);
                        EXPECT_EQ(
                            totemiba_mcast_flush_send(node.handle, text.data(),
                                                      static_cast<std::uint32_t>(text.size())),
                            0);
                    }
                    return false;
                }
                if (!served_unarmed) {
                    if (!delivered(node, message_text(MESSAGES)) ||
                        instance->sends_in_flight != 0) {
                        return false;
                    }
                    both_unarmed = instance->send_cq_unarmed && instance->recv_cq_unarmed;
                    timer_while_unarmed = instance->timer_retry != nullptr;
                    // Arming works again from here.
                    fabric_fail(FABRIC_IBV_REQ_NOTIFY_CQ, 0, 0);
                    served_unarmed = true;
                    return false;
                }
                return !instance->send_cq_unarmed && !instance->recv_cq_unarmed;
            },
            LOOP_LIMIT)
            .run();
    EXPECT_TRUE(both_unarmed);
    EXPECT_TRUE(timer_while_unarmed);
    const std::vector<std::string> lines = out.lines();
    ASSERT_TRUE(rearmed);
    EXPECT_EQ(count_lines(lines, rearm_failed_line("mcast_cq_send_event_fn")), 1);
    EXPECT_EQ(count_lines(lines, rearm_failed_line("mcast_cq_recv_event_fn")), 1);
    EXPECT_EQ(count_lines(lines, "mcast_retry: re-armed the send completion queue"), 1);
    EXPECT_EQ(count_lines(lines, "mcast_retry: re-armed the receive completion queue"), 1);
    EXPECT_EQ(instance->timer_retry, nullptr);
    EXPECT_EQ(node.deliveries, 1 + MESSAGES);
    EXPECT_EQ(free_list_of(instance).size(), all_list_size(instance));
}

// A receive buffer whose repost fails is kept and posted again by the
// retries, however often that fails first; the receive queue ends full.
TEST_F(Recovery, AReceiveBufferThatCannotBePostedAgainIsPostedLater)
{
    struct Case {
        int datagrams;
        int failures; // of ibv_post_recv, the handler's reposts first
        int failure_lines;
        const char *recovered_line;
    };
    const Case cases[] = {
        {1, 1, 1, "mcast_retry: posted 1 receive buffers again"},
        {1, 4, 1, "mcast_retry: posted 1 receive buffers again"},
        // The whole queue taken, and none posted again by the handler.
        {TOTEMIBA_RECV_BUFFERS, TOTEMIBA_RECV_BUFFERS, TOTEMIBA_RECV_BUFFERS,
         "mcast_retry: posted 100 receive buffers again"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.datagrams << " datagrams, " << c.failures << " failures");
        fresh_fabric_and_loop();
        test_node &node = joined_node();
        totemiba_instance *instance = node.instance();
        for (int i = 0; i < c.datagrams; i++) {
            ASSERT_EQ(fabric_inject_recv(node.qp(), IBV_WC_SUCCESS, TOTEMIBA_GRH_SIZE + 2, "d", 2),
                      0);
        }
        fabric_fail(FABRIC_IBV_POST_RECV, 0, c.failures);
        stdout_capture out;
        EXPECT_EQ(
            mcast_cq_recv_event_fn(poll_handle, instance->recv_comp_channel->fd, POLLIN, instance),
            0);
        const int handler_failures = std::min(c.failures, c.datagrams);
        EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_BUFFERS - handler_failures);
        EXPECT_EQ(node.deliveries, 1 + c.datagrams);

        const bool full =
            LoopWatch(
                poll_handle,
                [&] {
                    return fabric_qp_state(node.qp()).recv_posted == TOTEMIBA_RECV_BUFFERS &&
                           instance->timer_retry == nullptr;
                },
                LOOP_LIMIT)
                .run();
        const std::vector<std::string> lines = out.lines();
        ASSERT_TRUE(full);
        EXPECT_EQ(count_lines(lines, "mcast_cq_recv_event_fn: couldn't post receive buffer again "
                                     "(res=5); trying again every 10 ms"),
                  c.failure_lines);
        EXPECT_EQ(count_lines(lines, c.recovered_line), 1);
        EXPECT_EQ(instance->recv_held_count, 0);

        // The buffers that were held take datagrams again.
        stdout_capture quiet;
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "again", 5), 0);
        pump();
        quiet.finish();
        EXPECT_EQ(node.messages.back(), "again");
        EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_BUFFERS);
    }
}

} // namespace
