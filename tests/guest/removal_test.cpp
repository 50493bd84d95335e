// Device removal on a real kernel RDMA stack (scenarios/removal.sh): the
// driver lets go of everything it made on a Soft-RoCE link that is deleted
// under it, and binds again when a new link comes up on the same netdev.

#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

using namespace guest;

GUEST_SUITE(Removal, "removal");
GUEST_SUITE(StalledEvents, "cm_fail");

constexpr char DOWN[] = "mcast_rdma_event_fn transport down, waiting for a device";

// Descriptors of a listing of /proc/PID/fd whose target contains `what`.
long fds_to(const std::vector<std::string> &listing, const std::string &what)
{
    return std::count_if(listing.begin(), listing.end(), [&](const std::string &line) {
        return line.find("-> ") != std::string::npos && line.find(what) != std::string::npos;
    });
}

TEST_F(Removal, TheDeletionCompletesAtOnceAndANewLinkCarriesTheMessageAgain)
{
    const auto out = run().lines("spare.stdout");
    expect_bring_up(out, "10.77.1.1");
    // The kernel completes the deletion only once nothing is held on the
    // device: within a second.
    EXPECT_EQ(run().word("delete.status"), "0") << run().text("delete.stderr");
    const std::string took = run().word("delete.centiseconds");
    ASSERT_FALSE(took.empty());
    EXPECT_LT(std::stol(took), 100) << "centiseconds";

    const auto removed = std::find(out.begin(), out.end(), DEVICE_REMOVAL);
    ASSERT_NE(removed, out.end());
    ASSERT_GE(out.end() - removed, 2);
    EXPECT_EQ(removed[1], DOWN);
    // Down, the driver holds nothing of the deleted device (librdmacm holds
    // the other device open, having listed it) and does not spin.
    const auto fds = run().lines("spare.fds");
    EXPECT_EQ(fds_to(fds, "/dev/infiniband/rdma_cm"), 0) << run().text("spare.fds");
    EXPECT_EQ(fds_to(fds, "(deleted)"), 0) << run().text("spare.fds");
    EXPECT_LE(fds_to(fds, "infinibandevent"), 1) << run().text("spare.fds");
    const auto snaps = run().snapshots("spare");
    ASSERT_TRUE(snaps.count("down") && snaps.count("later"));
    constexpr long IDLE_TICKS = 50; // of the 200 ticks in the two seconds between
    EXPECT_LT(snaps.at("later").second - snaps.at("down").second, IDLE_TICKS);

    // A new link on the same netdev is accepted, and the driver brings up
    // again on it as at the start: the test message is delivered again.
    EXPECT_EQ(run().word("readd.status"), "0") << run().text("readd.stderr");
    const std::vector<std::string> after(removed + 2, out.end());
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.front(), "mcast_bind");
    EXPECT_EQ(count_equal(after, "mcast_rdma_event_fn MULTICAST_JOIN"), 1);
    EXPECT_EQ(count_equal(after, "calling in send_fn"), 1);
    EXPECT_EQ(count_equal(after, DELIVERED), 1);
    EXPECT_EQ(count_equal(out, DELIVERED), 2);
    expect_ran_clean(run(), "spare");
}

TEST_F(Removal, TheOnlyDeviceIsHeldByLibrdmacmAloneUntilTheDriverEnds)
{
    const auto out = run().lines("alone.stdout");
    expect_bring_up(out, "10.77.1.1");
    const auto removed = std::find(out.begin(), out.end(), DEVICE_REMOVAL);
    ASSERT_NE(removed, out.end());
    ASSERT_EQ(out.end() - removed, 2) << "nothing after the transport is down";
    EXPECT_EQ(removed[1], DOWN);
    // Everything the transport made is gone; what remains is the device
    // context that librdmacm opened itself (the device file and its
    // asynchronous events), which it closes only once it lists devices again
    // and there are some.
    const auto fds = run().lines("alone.fds");
    EXPECT_EQ(fds_to(fds, "/dev/infiniband/rdma_cm"), 0) << run().text("alone.fds");
    EXPECT_EQ(fds_to(fds, "/dev/infiniband/uverbs"), 1) << run().text("alone.fds");
    EXPECT_EQ(fds_to(fds, "infinibandevent"), 1) << run().text("alone.fds");
    EXPECT_EQ(run().word("delete_alone.pending"), "yes");
    EXPECT_EQ(run().word("delete_alone.status"), "0") << run().text("delete_alone.stderr");
    EXPECT_EQ(run().text("links.after"), "");
    expect_ran_clean(run(), "alone");
}

} // namespace

namespace
{

using namespace guest;

// Idle while the calls fail, shown by what a loaded host cannot change: the
// loop's waits (the shim's count), at most a few per try, where a loop called
// again at once comes back to its wait without waiting, thousands of times a
// second. And its CPU time, as a share of the window on the guest's clock: a
// loop that never waits takes all of it. An absolute tick bound would not
// do: the TCG guest charges a task the time its vCPU is held up on the host
// while that task runs, and host load lengthens that. The tries that failed
// (one per retry at most) are returned.
long expect_idle_while_failing(const GuestRun &run, const std::string &name,
                               const std::string &count_file)
{
    const auto snaps = run.snapshots(name);
    const auto uptimes = run.snapshot_uptimes(name);
    EXPECT_TRUE(snaps.count("failing") && snaps.count("failed")) << run.text(name + ".snapshots");
    EXPECT_TRUE(uptimes.count("failing") && uptimes.count("failed"))
        << run.text(name + ".snapshots");
    if (!snaps.count("failing") || !snaps.count("failed") || !uptimes.count("failing") ||
        !uptimes.count("failed")) {
        return -1;
    }
    const long ticks = snaps.at("failed").second - snaps.at("failing").second;
    const long window = uptimes.at("failed") - uptimes.at("failing");
    EXPECT_GE(window, 300) << "the scenario's three seconds";
    EXPECT_LT(ticks * 2, window) << "CPU ticks over a window of " << window;

    const auto shim = key_values(run.lines(count_file));
    EXPECT_TRUE(shim.count("failed") && shim.count("waits")) << run.text(count_file);
    if (!shim.count("failed") || !shim.count("waits")) {
        return -1;
    }
    const long failed_calls = std::stol(shim.at("failed"));
    const long waits = std::stol(shim.at("waits"));
    // A retry that puts the channel back, and the pass that finds it still
    // failing: two waits a try.
    EXPECT_LE(waits, 3 * failed_calls + 10) << failed_calls << " tries";
    return failed_calls;
}

constexpr char GET_FAILED[] =
    "mcast_rdma_event_fn: couldn't get the event (errno=12); trying again every 10 ms";
constexpr char GOT_AGAIN[] = "mcast_rdma_event_fn: got an event again";

// rdma_get_cm_event failing with ENOMEM for three seconds under a joined
// driver (scenarios/cm_fail.sh, the shim cm_fail_shim.cpp), with its link
// deleted meanwhile: the driver says so once and waits without spinning;
// the deletion waits behind the failing calls and completes once they end.
TEST_F(StalledEvents, AFailingEventRetrievalWaitsIdleAndTheRemovalBehindItIsHandledAfter)
{
    const auto out = run().lines("stalled.stdout");
    expect_bring_up(out, "10.77.1.1");
    EXPECT_EQ(count_equal(out, GET_FAILED), 1) << tail(run().file("stalled.stdout"));
    EXPECT_EQ(run().lines("stalled.stderr"),
              std::vector<std::string>{"rdma_get_cm_event: Cannot allocate memory: memory ran "
                                       "short, on the host or on the device"});

    // Idle while the calls fail; one try per retry at most: about 300 in
    // three seconds.
    const long failed_calls = expect_idle_while_failing(run(), "stalled", "shim.count");
    EXPECT_GE(failed_calls, 10);
    EXPECT_LE(failed_calls, 400);

    // The removal waited behind the failures, and is handled once they end.
    EXPECT_EQ(run().word("delete.pending_while_failing"), "yes");
    EXPECT_EQ(run().word("delete.status"), "0") << run().text("delete.stderr");
    const auto again = std::find(out.begin(), out.end(), GOT_AGAIN);
    ASSERT_NE(again, out.end());
    ASSERT_GE(out.end() - again, 3);
    EXPECT_EQ(again[1], DEVICE_REMOVAL);
    EXPECT_EQ(again[2], DOWN);
    EXPECT_EQ(run().text("links.after").find("rxe0"), std::string::npos)
        << run().text("links.after");
    EXPECT_EQ(run().word("stalled.alive"), "yes");
}

// ibv_get_cq_event failing with EIO for three seconds under a joined driver
// that mckey sends five datagrams (scenarios/cm_fail.sh): the receive
// channel, readable and not read, leaves the loop, said once; the driver
// stays idle, delivers what comes by polling, takes events again once the
// failures end, and SIGTERM ends it.
TEST_F(StalledEvents, AFailingCompletionChannelWaitsIdleDeliversAndEndsAtSigterm)
{
    const auto out = run().lines("deaf.stdout");
    expect_bring_up(out, "10.77.9.1");
    EXPECT_EQ(count_equal(out, "mcast_cq_recv_event_fn: couldn't get the completion event "
                               "(errno=5); trying again every 10 ms"),
              1)
        << tail(run().file("deaf.stdout"));
    EXPECT_EQ(count_equal(out, "mcast_cq_recv_event_fn: got a completion event again"), 1);
    EXPECT_EQ(run().lines("deaf.stderr"),
              std::vector<std::string>{"ibv_get_cq_event: Input/output error"});
    // The test message and mckey's five.
    EXPECT_EQ(std::count_if(out.begin(), out.end(),
                            [](const std::string &line) {
                                return line.rfind("deliver_fn: Received message ", 0) == 0;
                            }),
              6)
        << tail(run().file("deaf.stdout"));

    // Idle while the calls fail, one try per retry at most.
    const long failed_calls = expect_idle_while_failing(run(), "deaf", "cqshim.count");
    EXPECT_GE(failed_calls, 10);
    EXPECT_LE(failed_calls, 400);

    EXPECT_EQ(run().word("deaf.alive"), "yes");
    EXPECT_EQ(run().word("deaf.status"), "143") << "ended by SIGTERM";
}

} // namespace
