// Failing bring-ups on a real kernel RDMA stack (scenarios/causes.sh): each
// keeps its line on standard output and says its cause on standard error,
// once, as the errors the real libraries give in each case call for.

#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace guest;

GUEST_SUITE(Causes, "causes");

constexpr char OWN[] = "10.77.1.1";
constexpr char NO_DESCRIPTORS[] = "and the transport needs 5: raise it (`ulimit -n`)";
constexpr char PERMISSION[] =
    "this user may not open the RDMA device files: check the permissions of /dev/infiniband/*";

TEST_F(Causes, EachFailingStepSaysItsCauseOnStandardError)
{
    // The error numbers are librdmacm's and libibverbs' own: too few
    // descriptors show as ENODEV at the first two steps, device files that
    // may not be opened as ENOENT or ENODEV. The processes of
    // scenarios/causes.sh, each on -i OWN.
    expect_stopped_bring_ups(
        run(),
        {
            {"nodevice", OWN, "couldn't create rdma channel",
             "rdma_create_event_channel: No such device: no RDMA device: check `rdma link` (an "
             "adapter with its driver, or a Soft-RoCE link)"},
            // Few descriptors, but no device file to open with them.
            {"nodevice_nofile9", OWN, "couldn't create rdma channel",
             "rdma_create_event_channel: No such device: no RDMA device: check `rdma link` (an "
             "adapter with its driver, or a Soft-RoCE link)"},
            {"nofile5", OWN, "couldn't create rdma channel",
             std::string("rdma_create_event_channel: No such device: too few file descriptors: 5 "
                         "of a limit of 5 are open ") +
                 NO_DESCRIPTORS},
            {"nofile7", OWN, "error doing rdma_bind_addr for mcast",
             std::string("rdma_bind_addr: No such device: too few file descriptors: 6 of a limit "
                         "of 7 are open ") +
                 NO_DESCRIPTORS},
            {"nofile8", OWN, "couldn't create completion channel",
             std::string("ibv_create_comp_channel: Too many open files: too few file descriptors: "
                         "8 of a limit of 8 are open ") +
                 NO_DESCRIPTORS},
            {"denied", OWN, "couldn't create rdma channel",
             std::string("rdma_create_event_channel: No such file or directory: ") + PERMISSION},
            {"verbs_denied", OWN, "error doing rdma_bind_addr for mcast",
             std::string("rdma_bind_addr: No such device: ") + PERMISSION},
        });
}

TEST_F(Causes, ALockedMemoryLimitTooLowIsSaidOnceWithWhatIsNeeded)
{
    const auto out = run().lines("memlock.stdout");
    // Each registration that fails keeps its line; at 512 kB about a third
    // of the 101 fail, the test message's send buffer among them.
    const long failed = count_equal(out, "couldn't register memory range");
    EXPECT_GE(failed, 30);
    EXPECT_LE(failed, 40);
    // The receive queue is short by those of them that were receive
    // buffers: said once (the retries that fail again say nothing).
    const std::string short_line =
        "mcast_recv_buf_post_initial: posted " + std::to_string(RECEIVE_BUFFERS - (failed - 1)) +
        " of " + std::to_string(RECEIVE_BUFFERS) + " receive buffers; trying again every 10 ms";
    EXPECT_EQ(count_equal(out, short_line), 1);
    ASSERT_GE(out.size(), 2U);
    EXPECT_EQ(out[out.size() - 2], "calling in send_fn");
    EXPECT_EQ(out.back(), "couldn't register memory range");
    EXPECT_EQ(run().lines("memlock.stderr"),
              std::vector<std::string>{
                  "ibv_reg_mr: Cannot allocate memory: the locked-memory limit (RLIMIT_MEMLOCK) is "
                  "512 kB and the transport's buffers need 1616 kB: raise it (`ulimit -l 1616` or "
                  "more)"});
    EXPECT_EQ(run().word("memlock.alive"), "yes");
}

} // namespace
