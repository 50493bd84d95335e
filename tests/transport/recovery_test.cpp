// A completion queue that cannot be re-armed, and receive buffers that
// cannot be posted again: traced, and tried again on the real poll loop
// until the transport hears and holds its receive queue full again.

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>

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

class Recovery : public TransportTest
{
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

// A completion channel whose event cannot be taken stays readable: left in
// the poll loop it would have the loop call its handler again at once, for
// ever, and never wait. It leaves the loop, the failure is said once (a
// trace line and its cause), the retries poll its queue meanwhile and put
// it back, and the first event taken again is said.
TEST_F(Recovery, AChannelWhoseEventCannotBeTakenLeavesTheLoopUntilItCan)
{
    struct Case {
        const char *name;
        int failures; // of ibv_get_cq_event, both channels'; < 0: for the whole case
    };
    const Case cases[] = {
        {"once each", 2},
        {"for a while", 20},
        {"for good", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fabric_and_loop();
        test_node &node = joined_node();
        totemiba_instance *instance = node.instance();
        stdout_capture out;
        stderr_capture err;
        fabric_fail(FABRIC_IBV_GET_CQ_EVENT, 0, c.failures);
        const int calls_before = fabric_calls(FABRIC_IBV_GET_CQ_EVENT);
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "one", 3), 0);
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "two", 3), 0);
        // What a failing channel leaves is delivered all the same, and the
        // sends' buffers come back.
        const bool served = LoopWatch(
                                poll_handle,
                                [&] {
                                    return delivered(node, "two") &&
                                           instance->sends_in_flight == 0 &&
                                           (c.failures < 0 || (!instance->recv_get_failing &&
                                                               !instance->send_get_failing &&
                                                               instance->timer_retry == nullptr));
                                },
                                LOOP_LIMIT)
                                .run();
        // A few more retries: a loop that spins would call the handler
        // thousands of times meanwhile.
        (void)LoopWatch(
            poll_handle, [] { return false; }, milliseconds(100))
            .run();
        const std::vector<std::string> lines = out.lines();
        const std::vector<std::string> causes = err.lines();
        ASSERT_TRUE(served);
        EXPECT_EQ(node.messages,
                  (std::vector<std::string>{"asdfasdf" + std::string(1, '\0'), "one", "two"}));
        EXPECT_LT(fabric_calls(FABRIC_IBV_GET_CQ_EVENT) - calls_before, 100);
        for (const char *handler : {"mcast_cq_recv_event_fn", "mcast_cq_send_event_fn"}) {
            EXPECT_EQ(count_lines(lines, std::string(handler) +
                                             ": couldn't get the completion event (errno=5); "
                                             "trying again every 10 ms"),
                      1)
                << handler;
            EXPECT_EQ(count_lines(lines, std::string(handler) + ": got a completion event again"),
                      c.failures < 0 ? 0 : 1)
                << handler;
        }
        EXPECT_EQ(causes, (std::vector<std::string>(2, "ibv_get_cq_event: Input/output error")));
        if (c.failures < 0) {
            continue;
        }
        // Events carry the transport again.
        stdout_capture quiet;
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "three", 5), 0);
        EXPECT_TRUE(readable(instance->recv_comp_channel->fd));
        pump();
        quiet.finish();
        EXPECT_EQ(node.messages.back(), "three");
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

// A receive buffer whose repost fails is unposted and posted again by the
// retries, however often that fails first; the receive queue ends full. The
// failure is said once, however many buffers the device refuses.
TEST_F(Recovery, AReceiveBufferThatCannotBePostedAgainIsPostedLater)
{
    struct Case {
        int datagrams;
        int failures; // of ibv_post_recv, the handler's reposts first
        const char *recovered_line;
    };
    const Case cases[] = {
        {1, 1, "mcast_retry: posted 1 receive buffers again"},
        {1, 4, "mcast_retry: posted 1 receive buffers again"},
        // The whole queue taken, and none posted again by the handler.
        {TOTEMIBA_RECV_DEPTH_DEFAULT, TOTEMIBA_RECV_DEPTH_DEFAULT,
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
        EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted,
                  TOTEMIBA_RECV_DEPTH_DEFAULT - handler_failures);
        EXPECT_EQ(node.deliveries, 1 + c.datagrams);

        const bool full =
            LoopWatch(
                poll_handle,
                [&] {
                    return fabric_qp_state(node.qp()).recv_posted == TOTEMIBA_RECV_DEPTH_DEFAULT &&
                           instance->timer_retry == nullptr;
                },
                LOOP_LIMIT)
                .run();
        const std::vector<std::string> lines = out.lines();
        ASSERT_TRUE(full);
        EXPECT_EQ(count_lines(lines, "mcast_cq_recv_event_fn: couldn't post receive buffer again "
                                     "(res=5); trying again every 10 ms"),
                  1);
        EXPECT_EQ(count_lines(lines, c.recovered_line), 1);
        EXPECT_EQ(mcast_recv_counts_get(instance).unposted, 0);

        // The buffers that were unposted take datagrams again.
        stdout_capture quiet;
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "again", 5), 0);
        pump();
        quiet.finish();
        EXPECT_EQ(node.messages.back(), "again");
        EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    }
}

} // namespace

namespace
{

// An event that cannot be taken stays queued and its channel readable: the
// transport takes the channel off the loop instead of being called again at
// once, for ever, and tries every 10 ms. A device removal queued behind the
// failures is handled once they end.
TEST_F(Recovery, EventsThatCannotBeTakenWaitWithoutSpinningAndARemovalIsHandledAfter)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    ibv_context *device = instance->mcast_cma_id->verbs;
    in_addr address;
    address.s_addr = inet_addr("127.0.0.1");
    fabric_fail(FABRIC_RDMA_GET_CM_EVENT, 0, -1, ENOMEM);
    ASSERT_EQ(fabric_device_remove(address), device);

    constexpr milliseconds FAILING(300);
    stdout_capture out;
    stderr_capture err;
    int gets_while_failing = -1;
    bool failing = true;
    const auto start = std::chrono::steady_clock::now();
    const bool down = LoopWatch(
                          poll_handle,
                          [&] {
                              if (failing) {
                                  if (std::chrono::steady_clock::now() - start < FAILING) {
                                      return false;
                                  }
                                  gets_while_failing = fabric_calls(FABRIC_RDMA_GET_CM_EVENT);
                                  fabric_fail(FABRIC_RDMA_GET_CM_EVENT, 0, 0);
                                  failing = false;
                                  return false;
                              }
                              return totemiba_state_get(node.handle) == TOTEMIBA_STATE_DOWN;
                          },
                          LOOP_LIMIT)
                          .run();
    const std::vector<std::string> err_lines = err.lines();
    const std::vector<std::string> lines = out.lines();
    ASSERT_TRUE(down);
    // The join's two events, then one try per retry at most: not a loop
    // that calls again at once.
    const int retries = static_cast<int>(FAILING / milliseconds(TOTEMIBA_RETRY_MSEC));
    EXPECT_LE(gets_while_failing, 2 + retries + 2);
    EXPECT_GE(gets_while_failing, 2 + 2);
    EXPECT_EQ(lines,
              (std::vector<std::string>{
                  "mcast_rdma_event_fn: couldn't get the event (errno=12); trying again "
                  "every 10 ms",
                  "mcast_rdma_event_fn: got an event again", "mcast_rdma_event_fn DEVICE REMOVAL",
                  "mcast_rdma_event_fn transport down, waiting for a device"}));
    EXPECT_EQ(err_lines, std::vector<std::string>{"rdma_get_cm_event: Cannot allocate memory: "
                                                  "memory ran short, on the host or on the "
                                                  "device"});
    EXPECT_EQ(fabric_device_objects(device), 0);
    EXPECT_EQ(fabric_destroy_refusals(), 0);
}

// A receive queue left short at bring-up (a buffer that cannot be allocated
// or registered, or whose first post fails) is said, and the retries fill
// it up to 100, then make the idle ones; idle ones that cannot be made are said in
// a line of their own and made by the retries as well.
TEST_F(Recovery, AReceiveQueueLeftShortAtBringUpIsFilledByTheRetries)
{
    const std::string spares_made = "mcast_retry: made 100 spare receive buffers";
    struct Case {
        const char *name;
        void (*fail)();
        int posted; // after the bring-up
        std::string short_line;
        std::vector<std::string> recovered_lines;
        std::vector<std::string> causes;
    };
    const Case cases[] = {
        {"registration",
         [] { fabric_fail(FABRIC_IBV_REG_MR, 10, 3, ENOMEM); },
         97,
         "mcast_recv_buf_post_initial: posted 97 of 100 receive buffers; trying again every 10 ms",
         {"mcast_retry: posted 3 new receive buffers", spares_made},
         {"ibv_reg_mr: Cannot allocate memory: memory ran short, on the host or on the device"}},
        {"allocation",
         [] { alloc_hook::fail_after(10); },
         99,
         "mcast_recv_buf_post_initial: posted 99 of 100 receive buffers; trying again every 10 ms",
         {"mcast_retry: posted 1 new receive buffers", spares_made},
         {"malloc: Cannot allocate memory: the process ran out of memory: check its limits "
          "(`ulimit -v`, `ulimit -d`) and the host's free memory"}},
        {"first post",
         [] { fabric_fail(FABRIC_IBV_POST_RECV, 10, 2); },
         98,
         "mcast_recv_buf_post_initial: posted 98 of 100 receive buffers; trying again every 10 ms",
         {"mcast_retry: posted 2 receive buffers again", spares_made},
         {"ibv_post_recv: Input/output error"}},
        {"a spare's registration",
         [] { fabric_fail(FABRIC_IBV_REG_MR, TOTEMIBA_RECV_DEPTH_DEFAULT + 40, 1, ENOMEM); },
         TOTEMIBA_RECV_DEPTH_DEFAULT,
         "mcast_recv_buf_post_initial: made 40 of 100 spare receive buffers; trying again every "
         "10 ms",
         {"mcast_retry: made 60 spare receive buffers"},
         {"ibv_reg_mr: Cannot allocate memory: memory ran short, on the host or on the device"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fabric_and_loop();
        test_node &node = add_node();
        initialize(node);
        stdout_capture out;
        stderr_capture err;
        c.fail();
        bring_up(node);
        alloc_hook::fail_after(-1);
        totemiba_instance *instance = node.instance();
        EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, c.posted);
        const bool full =
            LoopWatch(
                poll_handle,
                [&] {
                    return fabric_qp_state(node.qp()).recv_posted == TOTEMIBA_RECV_DEPTH_DEFAULT &&
                           instance->timer_retry == nullptr && node.deliveries == 1;
                },
                LOOP_LIMIT)
                .run();
        const std::vector<std::string> err_lines = err.lines();
        const std::vector<std::string> lines = out.lines();
        ASSERT_TRUE(full);
        EXPECT_EQ(count_lines(lines, c.short_line), 1);
        for (const std::string &line : c.recovered_lines) {
            EXPECT_EQ(count_lines(lines, line), 1) << line;
        }
        EXPECT_EQ(err_lines, c.causes);
        EXPECT_EQ(mcast_recv_counts_get(instance).made,
                  TOTEMIBA_RECV_DEPTH_DEFAULT + TOTEMIBA_RECV_DEPTH_DEFAULT);
        EXPECT_EQ(mcast_recv_counts_get(instance).idle, TOTEMIBA_RECV_DEPTH_DEFAULT);
        totemiba_recv_queue queue{};
        EXPECT_EQ(totemiba_recv_queue_get(node.handle, &queue), 0);
        EXPECT_EQ(queue.posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    }
}

} // namespace
