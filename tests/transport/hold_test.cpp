// The receive hold on the simulated fabric, on a virtual clock driven pass
// by pass: datagrams that come faster than the hold wait for its timer and
// are delivered together, slower ones each at its own event; a quiet queue
// is armed again; a hold that outlasts the queue counts it dry.

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"
#include "tests/support/virtual_clock.h"
#include "tests/transport/transport_fixture.h"

#include "util/util.h"

#include <arpa/inet.h>

#include <cstdint>

namespace
{

constexpr int HOLD_USEC = 1000;
constexpr std::uint64_t HOLD_NS = std::uint64_t{HOLD_USEC} * NSEC_PER_USEC;

class ReceiveHold : public TransportTest
{
  protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        ASSERT_EQ(virtual_clock_attach(&clock_, poll_handle), 0);
        // Silent, as the owners that hold are: no line is written, and the
        // passes are counted by what they deliver.
        totemiba_trace_set(nullptr, nullptr, nullptr);
    }
    void TearDown() override
    {
        totemiba_trace_set(stdout, nullptr, nullptr);
        virtual_clock_release(&clock_);
        TransportTest::TearDown();
    }

    // A joined node with a receive queue of `depth` and the hold set.
    test_node &held_node(int depth = TOTEMIBA_RECV_DEPTH_DEFAULT)
    {
        test_node &node = add_node();
        stdout_capture quiet;
        initialize(node);
        EXPECT_EQ(totemiba_recv_depth_set(node.handle, depth), 0);
        bring_up(node);
        pump();
        EXPECT_EQ(node.deliveries, 1) << "its own test message";
        EXPECT_EQ(totemiba_recv_hold_set(node.handle, HOLD_USEC), 0);
        node.keep_messages = false;
        return node;
    }

    // The loop's passes until one finds nothing ready: the callbacks run.
    int passes()
    {
        int total = 0;
        for (int i = 0; i < 1000; i++) {
            int handled = 0;
            EXPECT_EQ(poll_run_pass(poll_handle, &handled), 0);
            if (handled == 0) {
                return total;
            }
            total += handled;
        }
        ADD_FAILURE() << "the loop never went quiet";
        return total;
    }

    void later(std::uint64_t ns) { virtual_clock_advance_to(&clock_, clock_.now_ns + ns); }

    static void inject(test_node &node, int count)
    {
        for (int i = 0; i < count; i++) {
            ASSERT_EQ(
                fabric_inject_recv(node.qp(), IBV_WC_SUCCESS, TOTEMIBA_GRH_SIZE + 9, "asdfasdf", 9),
                0);
        }
    }

    // One datagram after a quiet spell (served at its event, the queue
    // armed), and one soon after it: the queue is held.
    void hold_now(test_node &node)
    {
        later(2 * HOLD_NS);
        inject(node, 1);
        (void)passes();
        later(HOLD_NS / 10);
        inject(node, 1);
        (void)passes();
    }

    static bool armed(const test_node &node)
    {
        return fabric_cq_state(node.instance()->recv_cq).armed;
    }

    virtual_clock clock_;
};

TEST_F(ReceiveHold, IsTheOwnersWithinItsRangeAndOffByDefault)
{
    test_node &node = joined_node();
    EXPECT_EQ(node.instance()->recv_hold_usec, 0);
    EXPECT_EQ(node.instance()->recv_hold_fd, -1) << "no descriptor without a hold";
    EXPECT_EQ(totemiba_recv_hold_set(node.handle, 250), 0);
    const int fd = node.instance()->recv_hold_fd;
    EXPECT_GE(fd, 0);
    for (const int refused : {-1, TOTEMIBA_RECV_HOLD_MAX_USEC + 1}) {
        SCOPED_TRACE(refused);
        EXPECT_EQ(totemiba_recv_hold_set(node.handle, refused), -1);
        EXPECT_EQ(node.instance()->recv_hold_usec, 250);
    }
    EXPECT_EQ(totemiba_recv_hold_set(node.handle, TOTEMIBA_RECV_HOLD_MAX_USEC), 0);
    EXPECT_EQ(totemiba_recv_hold_set(node.handle, 0), 0);
    EXPECT_EQ(totemiba_recv_hold_set(node.handle, 250), 0);
    EXPECT_EQ(node.instance()->recv_hold_fd, fd) << "made once";
}

// Slower than the hold: each datagram at its own event, the queue armed
// after each, the timer never running.
TEST_F(ReceiveHold, DatagramsSlowerThanTheHoldAreEachDeliveredAtTheirEvent)
{
    test_node &node = held_node();
    for (int i = 1; i <= 5; i++) {
        SCOPED_TRACE(i);
        later(2 * HOLD_NS);
        inject(node, 1);
        EXPECT_EQ(passes(), 1);
        EXPECT_EQ(node.deliveries, 1 + i);
        EXPECT_TRUE(armed(node));
        EXPECT_FALSE(node.instance()->recv_holding);
    }
}

// Faster than the hold: the event soon after the arming leaves the queue
// unarmed; what comes then waits for the timer and is taken in one pass,
// allocating nothing; the first timer that finds nothing arms the queue
// again, and the next datagram raises its own event.
TEST_F(ReceiveHold, DatagramsFasterThanTheHoldAreDeliveredTogetherAtItsTimer)
{
    test_node &node = held_node();
    later(2 * HOLD_NS);
    inject(node, 1);
    EXPECT_EQ(passes(), 1);
    EXPECT_TRUE(armed(node)) << "the first after a quiet spell is served as without a hold";

    later(HOLD_NS / 10);
    inject(node, 1);
    alloc_hook::reset_count();
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(node.deliveries, 3);
    EXPECT_FALSE(armed(node));
    EXPECT_TRUE(node.instance()->recv_holding);

    inject(node, 10);
    EXPECT_EQ(passes(), 0) << "no event while held";
    EXPECT_EQ(node.deliveries, 3);
    later(HOLD_NS);
    EXPECT_EQ(passes(), 1) << "one wake-up for the ten";
    EXPECT_EQ(node.deliveries, 13);
    EXPECT_TRUE(node.instance()->recv_holding) << "it found some: held on";
    inject(node, 4);
    later(HOLD_NS);
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(node.deliveries, 17);
    later(HOLD_NS);
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(alloc_hook::count(), 0u);
    EXPECT_FALSE(node.instance()->recv_holding) << "it found nothing";
    EXPECT_TRUE(armed(node));
    later(10 * HOLD_NS);
    EXPECT_EQ(passes(), 0) << "the timer stopped";

    later(HOLD_NS / 10);
    inject(node, 1);
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(node.deliveries, 18);
    EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    EXPECT_EQ(fabric_cq_state(node.instance()->recv_cq).entries, 0);
}

// A hold in which every posted receive is used ran the queue dry, and the
// count says so once; one in which some are left does not.
TEST_F(ReceiveHold, AHoldThatUsesEveryPostedReceiveCountsTheQueueDry)
{
    constexpr int DEPTH = 8;
    test_node &node = held_node(DEPTH);
    hold_now(node);
    ASSERT_TRUE(node.instance()->recv_holding);
    totemiba_recv_queue queue{};
    ASSERT_EQ(totemiba_recv_queue_get(node.handle, &queue), 0);
    const std::uint64_t dry = queue.dry_count;

    inject(node, DEPTH);
    EXPECT_EQ(fabric_inject_recv(node.qp(), IBV_WC_SUCCESS, TOTEMIBA_GRH_SIZE + 9, "asdfasdf", 9),
              -1)
        << "nothing posted is left for one more";
    later(HOLD_NS);
    (void)passes();
    ASSERT_EQ(totemiba_recv_queue_get(node.handle, &queue), 0);
    EXPECT_EQ(queue.dry_count, dry + 1);

    inject(node, DEPTH - 1);
    later(HOLD_NS);
    (void)passes();
    ASSERT_EQ(totemiba_recv_queue_get(node.handle, &queue), 0);
    EXPECT_EQ(queue.dry_count, dry + 1);
    EXPECT_EQ(queue.posted, DEPTH);
}

// The device goes while the queue is held: the hold ends with the queue,
// and the queue of the next binding starts armed, served at its events.
TEST_F(ReceiveHold, AHoldEndsWithItsDeviceAndTheNextQueueStartsArmed)
{
    test_node &node = held_node();
    hold_now(node);
    ASSERT_TRUE(node.instance()->recv_holding);
    in_addr address{};
    address.s_addr = inet_addr("127.0.0.1");
    ASSERT_NE(fabric_device_remove(address), nullptr);
    (void)passes();
    EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_DOWN);
    EXPECT_FALSE(node.instance()->recv_holding);
    later(HOLD_NS);
    EXPECT_EQ(passes(), 0) << "the timer stopped with the queue";

    fabric_device_add(address);
    const int delivered = node.deliveries;
    for (int i = 0; i < 100 && node.deliveries == delivered; i++) {
        later(100 * HOLD_NS);
        (void)passes();
    }
    ASSERT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
    EXPECT_EQ(node.deliveries, delivered + 1) << "its test message, sent again";
    EXPECT_TRUE(armed(node));
    later(2 * HOLD_NS);
    inject(node, 1);
    EXPECT_EQ(passes(), 1);
    EXPECT_EQ(node.deliveries, delivered + 2);
    EXPECT_TRUE(armed(node));
}

// Under a polling budget the handler polls on and re-arms itself: the hold
// does not apply.
TEST_F(ReceiveHold, APollingBudgetTakesPrecedence)
{
    test_node &node = held_node();
    ASSERT_EQ(totemiba_poll_budget_set(node.handle, 20), 0);
    for (int i = 0; i < 3; i++) {
        later(HOLD_NS / 10);
        inject(node, 1);
        (void)passes();
        EXPECT_TRUE(armed(node));
        EXPECT_FALSE(node.instance()->recv_holding);
    }
    EXPECT_EQ(node.deliveries, 4);
}

} // namespace
