// Causes on standard error: each failing step's line on standard output
// stays as it is and its cause follows on standard error, once.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"
#include "transport/totemiba_cause.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace
{

// Fixture for tests that lower the limits of the whole process or redirect the cause lines. It
// notes the limits before each test and restores them, with the default stream, afterwards, so one
// test's settings don't leak into the next.
class Cause : public TransportTest
{
  protected:
    // The limits are read before the test body runs, since the body may lower them.
    void SetUp() override
    {
        TransportTest::SetUp();
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &nofile_), 0);
        ASSERT_EQ(getrlimit(RLIMIT_MEMLOCK, &memlock_), 0);
    }

    void TearDown() override
    {
        // Only the soft limits are lowered, so they can be put back.
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &nofile_), 0);
        EXPECT_EQ(setrlimit(RLIMIT_MEMLOCK, &memlock_), 0);
        // A test may have pointed the causes at a file it has closed and at a vector on its own
        // stack. Going back to standard error drops both pointers before the base class tears
        // down.
        totemiba_cause_set(stderr, nullptr, nullptr);
        TransportTest::TearDown();
    }

    // Standard output and error of a bring-up of a new node.
    void bring_up_captured(test_node &node, std::vector<std::string> *out,
                           std::vector<std::string> *err)
    {
        // Both captures start before the call and are read after it, so the vectors hold this
        // bring-up alone. They are assigned, not appended to, which lets a test reuse them for
        // several bring-ups.
        stdout_capture out_capture;
        stderr_capture err_capture;
        bring_up(node);
        *err = err_capture.lines();
        *out = out_capture.lines();
    }

    // The limits as found in `SetUp`. Tests copy one and change `rlim_cur` in the copy, so these
    // stay fit for restoring.
    rlimit nofile_{};
    rlimit memlock_{};
};

// Expected for ENODEV from `rdma_bind_addr`, whatever device files exist, unless both files are
// there and the process is short of descriptors.
constexpr char NO_RDMA_DEVICE[] = "the interface with this address has no RDMA device: check "
                                  "`rdma link` for a link on it";

// Each row makes one call of the bring-up fail with a given errno and compares both streams in
// full, so an extra line fails the test as surely as a missing one.
TEST_F(Cause, EachFailingStepNamesItsCallErrorAndWhatToCheck)
{
    struct Case {
        fabric_call call;
        // How many calls of this kind succeed before the failing one. With 1, the first completion
        // channel is made and the second one fails.
        int skip;
        int error;
        const char *out_line;
        const char *err_line;
    };
    // The advice depends on the call as well as on the error: EMFILE gets the descriptor advice
    // from two different calls, while EINVAL and EIO have none, so their lines end after the error
    // text. In the resolve row, 101 is the Linux number of ENETUNREACH.
    const Case cases[] = {
        {FABRIC_RDMA_CREATE_EVENT_CHANNEL, 0, EMFILE, "couldn't create rdma channel",
         "rdma_create_event_channel: Too many open files: too few file descriptors: raise the "
         "limit (`ulimit -n`)"},
        {FABRIC_RDMA_CREATE_EVENT_CHANNEL, 0, EACCES, "couldn't create rdma channel",
         "rdma_create_event_channel: Permission denied: this user may not open the RDMA device "
         "files: check the permissions of /dev/infiniband/*"},
        {FABRIC_RDMA_CREATE_ID, 0, ENOMEM, "error creating mcast_cma_id",
         "rdma_create_id: Cannot allocate memory: memory ran short, on the host or on the "
         "device"},
        {FABRIC_RDMA_BIND_ADDR, 0, EADDRNOTAVAIL, "error doing rdma_bind_addr for mcast",
         "rdma_bind_addr: Cannot assign requested address: the address is on no local "
         "interface: check `ip -4 addr`"},
        {FABRIC_RDMA_BIND_ADDR, 0, EMFILE, "error doing rdma_bind_addr for mcast",
         "rdma_bind_addr: Too many open files: too few file descriptors: raise the limit "
         "(`ulimit -n`)"},
        {FABRIC_RDMA_RESOLVE_ADDR, 0, ENETUNREACH, "error resolving multicast address -1 101",
         "rdma_resolve_addr: Network is unreachable: no route to the group: check that the "
         "interface is up (`ip link`) and routes 224.0.0.0/4 (`ip route`)"},
        {FABRIC_IBV_ALLOC_PD, 0, ENOMEM, "couldn't allocate protection domain",
         "ibv_alloc_pd: Cannot allocate memory: memory ran short, on the host or on the device"},
        {FABRIC_IBV_CREATE_COMP_CHANNEL, 1, EMFILE, "couldn't create completion channel",
         "ibv_create_comp_channel: Too many open files: too few file descriptors: raise the "
         "limit (`ulimit -n`)"},
        {FABRIC_IBV_CREATE_CQ, 0, EINVAL, "couldn't create completion queue",
         "ibv_create_cq: Invalid argument"},
        {FABRIC_IBV_REQ_NOTIFY_CQ, 1, EIO, "couldn't request notifications of the completion queue",
         "ibv_req_notify_cq: Input/output error"},
        {FABRIC_RDMA_CREATE_QP, 0, ENOMEM, "couldn't create queue pair",
         "rdma_create_qp: Cannot allocate memory: memory ran short, on the host or on the device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << fabric_call_name(c.call) << " " << c.error);
        // A new fabric for each row, so that neither a half-built node nor an unused failure from
        // the row before takes part.
        fresh_fabric_and_loop();
        test_node &node = add_node();
        initialize(node);
        fabric_fail(c.call, c.skip, 1, c.error);
        std::vector<std::string> out;
        std::vector<std::string> err;
        bring_up_captured(node, &out, &err);
        // Nothing follows the failing step's line: the bring-up stops there and tries no later
        // step.
        EXPECT_EQ(out, (std::vector<std::string>{"mcast_bind", c.out_line}));
        EXPECT_EQ(err, std::vector<std::string>{c.err_line});
    }
}

// A folder standing in for /dev/infiniband, with the device files asked
// for (or none at all), for as long as it lives.
class device_dir
{
  public:
    // Makes the folder and its empty files, then points the cause code at it. Only the names
    // matter to the cases below. An empty list gives a path at which nothing exists, which is how
    // a host without RDMA support looks.
    explicit device_dir(const std::vector<const char *> &files)
    {
        // `mkdtemp` writes the unique name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char templ[] = "/tmp/totemiba-dev-XXXXXX";
        const char *made = mkdtemp(templ);
        EXPECT_NE(made, nullptr);
        path_ = made != nullptr ? made : "";
        for (const char *file : files) {
            const std::string name = path_ + "/" + file;
            const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0600);
            EXPECT_GE(fd, 0) << name;
            close(fd);
            // Noted for the destructor, as `rmdir` removes only an empty folder.
            names_.push_back(name);
        }
        // None at all: the folder itself is missing.
        if (files.empty()) {
            rmdir(path_.c_str());
        }
        // `path_` is not changed after this and outlives the setting, which the destructor takes
        // back first, so the pointer stays valid for as long as it may be used.
        totemiba_cause_device_dir_set(path_.c_str());
    }
    // A copy would remove the same folder a second time and reset the device folder while the
    // other object still relied on it.
    device_dir(const device_dir &) = delete;
    device_dir &operator=(const device_dir &) = delete;
    // Undoes the constructor in reverse: the setting first, then the files, then the folder. When
    // no files were asked for, the folder is already gone and the failing `rmdir` is ignored.
    ~device_dir()
    {
        totemiba_cause_device_dir_set(nullptr);
        for (const std::string &name : names_) {
            unlink(name.c_str());
        }
        rmdir(path_.c_str());
    }

  private:
    std::string path_;
    std::vector<std::string> names_;
};

// Expected whenever `rdma_cm` is missing, even if the process is short of descriptors too.
constexpr char NO_CM[] = "no RDMA support: /dev/infiniband/rdma_cm is missing: load rdma_ucm and "
                         "the adapter's driver (`rdma link` lists the devices)";
// Expected when `rdma_cm` exists but either no `uverbs0` does or there are descriptors enough.
constexpr char NO_DEVICE[] =
    "no RDMA device: check `rdma link` (an adapter with its driver, or a Soft-RoCE link)";
// Only the start of the advice, because the numbers after it depend on what the test process has
// open. It also marks the rows whose line is taken apart by `sscanf` instead of being compared
// whole.
constexpr char TOO_FEW[] = "too few file descriptors: ";

// librdmacm says ENODEV for no device and for a process out of descriptors
// alike (it cannot open the device files then). The device files are looked
// for first: where they are missing, no descriptor limit is to blame.
TEST_F(Cause, NoDeviceIsToldApartFromMissingSupportAndFromTooFewDescriptors)
{
    struct Case {
        std::vector<const char *> files; // none: no /dev/infiniband at all
        fabric_call call;
        bool short_of_descriptors;
        const char *advice; // TOO_FEW: the limit's line
    };
    // The descriptor limit is blamed in just two rows, one for each call: both device files exist
    // and descriptors are short. Take away `uverbs0` and the same shortage gives the no-device
    // line instead.
    const Case cases[] = {
        {{}, FABRIC_RDMA_CREATE_EVENT_CHANNEL, false, NO_CM},
        {{}, FABRIC_RDMA_CREATE_EVENT_CHANNEL, true, NO_CM},
        {{"rdma_cm"}, FABRIC_RDMA_CREATE_EVENT_CHANNEL, false, NO_DEVICE},
        {{"rdma_cm"}, FABRIC_RDMA_CREATE_EVENT_CHANNEL, true, NO_DEVICE},
        {{"rdma_cm", "uverbs0"}, FABRIC_RDMA_CREATE_EVENT_CHANNEL, false, NO_DEVICE},
        {{"rdma_cm", "uverbs0"}, FABRIC_RDMA_CREATE_EVENT_CHANNEL, true, TOO_FEW},
        {{}, FABRIC_RDMA_BIND_ADDR, true, NO_RDMA_DEVICE},
        {{"rdma_cm"}, FABRIC_RDMA_BIND_ADDR, false, NO_RDMA_DEVICE},
        {{"rdma_cm"}, FABRIC_RDMA_BIND_ADDR, true, NO_RDMA_DEVICE},
        {{"rdma_cm", "uverbs0"}, FABRIC_RDMA_BIND_ADDR, false, NO_RDMA_DEVICE},
        {{"rdma_cm", "uverbs0"}, FABRIC_RDMA_BIND_ADDR, true, TOO_FEW},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << fabric_call_name(c.call) << " with " << c.files.size() << " device files"
                     << (c.short_of_descriptors ? ", few descriptors" : ""));
        // Declared inside the loop so that each row has its own folder, removed at the end of the
        // pass, also when the pass ends by `continue`.
        device_dir dir(c.files);
        fresh_fabric_and_loop();
        test_node &node = add_node();
        initialize(node);
        fabric_fail(c.call, 0, 1, ENODEV);
        // The captures are made before the free descriptor numbers are counted, so whatever
        // descriptors they hold are already taken into account.
        stdout_capture out_capture;
        stderr_capture err_capture;
        // A limit with two descriptor numbers free below it.
        int limit = 0;
        // Stops at the third free number and uses it as the limit. With 0 to 9 open, the loop
        // finds 10, 11 and 12 free and ends with limit 12. As the limit is one above the highest
        // number allowed, 10 and 11 can still be opened, fewer than the 5 the transport needs.
        for (int fd = 0, free_numbers = 0; free_numbers < 3; fd++) {
            if (fcntl(fd, F_GETFD) == -1) {
                free_numbers++;
            }
            limit = fd;
        }
        if (c.short_of_descriptors) {
            rlimit low = nofile_;
            low.rlim_cur = static_cast<rlim_t>(limit);
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        bring_up(node);
        // Put back straight after the bring-up, before the captures are read, so that the shortage
        // affects the transport and not the test's own work. Where the limit was not lowered this
        // changes nothing.
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &nofile_), 0);
        const std::vector<std::string> lines = err_capture.lines();
        out_capture.finish();
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = std::string(fabric_call_name(c.call)) + ": No such device: ";
        // This compares addresses, not text: a row gets the numeric check only if its advice is
        // the `TOO_FEW` array itself.
        if (c.advice != TOO_FEW) {
            EXPECT_EQ(lines[0], prefix + c.advice);
            continue;
        }
        const std::string too_few = prefix + TOO_FEW;
        // `rfind` with position 0 can match only at the start, so a result of 0 means that the
        // line begins with this text.
        ASSERT_EQ(lines[0].rfind(too_few, 0), 0u) << lines[0];
        long open_fds = -1;
        long shown_limit = -1;
        int end = 0;
        // `%n` stores how many characters were read and is not counted in the result, hence 2 for
        // the two numbers. If the words after the second number differ, `end` stays 0 and the
        // comparison of the remainder fails.
        ASSERT_EQ(std::sscanf(lines[0].c_str() + too_few.size(), "%ld of a limit of %ld are open%n",
                              &open_fds, &shown_limit, &end),
                  2)
            << lines[0];
        EXPECT_EQ(lines[0].substr(too_few.size() + static_cast<std::size_t>(end)),
                  " and the transport needs 5: raise it (`ulimit -n`)");
        // The line must quote the soft limit in force during the bring-up, not the one restored
        // since.
        EXPECT_EQ(shown_limit, limit);
        // The channel made before the bind holds descriptors of its own.
        EXPECT_LE(shown_limit - open_fds, 2);
    }
}

// Three bring-ups in which registrations fail with ENOMEM: under a limit too low for the default
// depth, under one just high enough, and under that same limit with a deeper queue. The cause
// names the limit only where it is below what the buffers need.
TEST_F(Cause, ALockedMemoryLimitTooLowIsToldOnceWithWhatIsNeeded)
{
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GT(page, 0);
    // 100 receive buffers, 100 spare ones and one send buffer of 4136 bytes,
    // two pages each, and one buffer's pages to spare: 1616 kB with 4 kB
    // pages.
    const std::size_t pages_per_buffer = (4136 + page - 1) / page;
    // A buffer counts in whole pages: with 4096-byte pages, (4136 + 4095) / 4096 gives 2. 202
    // buffers then take 404 pages, or 1616 kB.
    const std::size_t needed = 202 * pages_per_buffer * static_cast<std::size_t>(page);
    EXPECT_EQ(totemiba_memlock_needed(TOTEMIBA_RECV_DEPTH_DEFAULT), needed);
    if (page == 4096) {
        EXPECT_EQ(needed / 1024, 1616u);
    }
    // A deeper queue: its buffers and as many spares.
    EXPECT_EQ(totemiba_memlock_needed(1000),
              2002 * pages_per_buffer * static_cast<std::size_t>(page));
    rlimit low = memlock_;
    low.rlim_cur = 512 * 1024;
    // A soft limit can't be set above the hard one, so with a hard limit this low the case can't
    // be arranged.
    if (memlock_.rlim_max != RLIM_INFINITY && memlock_.rlim_max < low.rlim_cur) {
        GTEST_SKIP() << "hard locked-memory limit below 512 kB";
    }
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &low), 0);

    // As measured at 512 kB: 64 registrations fit, the other 37 of 101 fail.
    test_node &node = add_node();
    initialize(node);
    // The fabric fails by count, not by the real limit: 64 registrations succeed and, with a count
    // of -1, all later ones fail. The lowered limit matters only for the wording of the cause.
    fabric_fail(FABRIC_IBV_REG_MR, 64, -1, ENOMEM);
    stdout_capture out;
    stderr_capture err;
    bring_up(node);
    pump(); // the join, and the test message that finds no send buffer
    const std::vector<std::string> err_lines = err.lines();
    const std::vector<std::string> lines = out.lines();
    // 36 receive buffers and the test message's send buffer.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "couldn't register memory range"), 37);
    // The line right after this one ties one of the 37 failures to the send path. The two
    // assertions keep `send[1]` within the vector.
    const auto send = std::find(lines.begin(), lines.end(), "calling in send_fn");
    ASSERT_NE(send, lines.end());
    ASSERT_NE(send + 1, lines.end());
    EXPECT_EQ(send[1], "couldn't register memory range");
    const std::string kb = std::to_string(needed / 1024);
    // 37 failed registrations but a single cause line, with the limit in force and the amount
    // needed both in kB.
    EXPECT_EQ(err_lines, std::vector<std::string>{
                             "ibv_reg_mr: Cannot allocate memory: the locked-memory limit "
                             "(RLIMIT_MEMLOCK) is 512 kB and the transport's buffers need " +
                             kb + " kB: raise it (`ulimit -l " + kb + "` or more)"});

    // With the limit high enough, the error itself is the cause; still once.
    low.rlim_cur = needed;
    // The limit now equals the need exactly, which counts as enough, so the cause falls back to
    // the general line for ENOMEM.
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &low), 0);
    fresh_fabric_and_loop();
    // The second node gets a cause line of its own, so a cause is not held back for the rest of
    // the process once it has been told.
    test_node &other = add_node();
    initialize(other);
    fabric_fail(FABRIC_IBV_REG_MR, 0, -1, ENOMEM);
    stdout_capture quiet;
    stderr_capture err_other;
    bring_up(other);
    EXPECT_EQ(err_other.lines(),
              std::vector<std::string>{"ibv_reg_mr: Cannot allocate memory: memory ran short, on "
                                       "the host or on the device"});
    // "mcast_bind", a line per registration, and how many receives were
    // posted.
    EXPECT_EQ(quiet.lines(), [] {
        // 102 lines in all. There is no `pump()` here, so no send buffer is tried and only the 100
        // receives fail.
        std::vector<std::string> expected{"mcast_bind"};
        expected.insert(expected.end(), 100, "couldn't register memory range");
        expected.emplace_back("mcast_recv_buf_post_initial: posted 0 of 100 receive buffers; "
                              "trying again every 10 ms");
        return expected;
    }());

    // A deeper queue needs more, and the line says how much.
    low.rlim_cur = needed;
    // The same limit as before, but for depth 1000 the need is 2002 buffers, 16016 kB with 4 kB
    // pages, so it is too low again.
    ASSERT_EQ(setrlimit(RLIMIT_MEMLOCK, &low), 0);
    fresh_fabric_and_loop();
    test_node &deep = add_node();
    initialize(deep);
    // Set between initialise and bring-up, as the depth is refused once the transport is bound.
    ASSERT_EQ(totemiba_recv_depth_set(deep.handle, 1000), 0);
    fabric_fail(FABRIC_IBV_REG_MR, 0, -1, ENOMEM);
    stdout_capture quiet_deep;
    stderr_capture err_deep;
    bring_up(deep);
    const std::string deep_kb = std::to_string(totemiba_memlock_needed(1000) / 1024);
    EXPECT_EQ(err_deep.lines(),
              std::vector<std::string>{"ibv_reg_mr: Cannot allocate memory: the locked-memory "
                                       "limit (RLIMIT_MEMLOCK) is " +
                                       std::to_string(needed / 1024) +
                                       " kB and the transport's buffers need " + deep_kb +
                                       " kB: raise it (`ulimit -l " + deep_kb + "` or more)"});
}

TEST_F(Cause, ADescriptorTheLoopCannotTakeAndAnAddressHandleNotMade)
{
    test_node &node = add_node();
    initialize(node);
    // The loop goes away while `poll_handle` still holds its old value, so the bring-up fails when
    // it hands over its first descriptor.
    ASSERT_EQ(poll_destroy(poll_handle), 0);
    std::vector<std::string> out;
    std::vector<std::string> err;
    bring_up_captured(node, &out, &err);
    EXPECT_EQ(err, std::vector<std::string>{
                       "poll_dispatch_add: No such file or directory: the poll loop is gone"});

    // Its loop destroyed above, so not by fresh_fabric_and_loop.
    fabric_reset();
    nodes.clear();
    // The second half needs a live loop, so a new one takes the destroyed one's place before the
    // next node is initialised.
    poll_handle = poll_create();
    test_node &joining = add_node();
    initialize(joining);
    fabric_fail(FABRIC_IBV_CREATE_AH, 0, 1, ENOMEM);
    stdout_capture out_capture;
    stderr_capture err_capture;
    bring_up(joining);
    // The address handle is made from what the join's event carries, so the events have to be run
    // before the failure can show.
    pump();
    EXPECT_EQ(err_capture.lines(),
              std::vector<std::string>{"ibv_create_ah: Cannot allocate memory: memory ran short, "
                                       "on the host or on the device"});
    const std::vector<std::string> lines = out_capture.lines();
    // `back()` on an empty vector is undefined, so this has to stop the test first.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "couldn't create address handle");
}

TEST_F(Cause, ErrorEventsSayTheirStatusAndARefusedJoinIsAFailure)
{
    // With automatic events off, the handler sees only the errors injected below, one for each
    // call.
    fabric_set_auto_events(false);
    test_node &node = add_node();
    initialize(node);
    {
        stdout_capture quiet;
        bring_up(node);
    }
    totemiba_instance *instance = node.instance();
    struct Case {
        rdma_cm_event_type type;
        int status;
        const char *cause;
    };
    // A negative status is an errno with its sign changed and is shown as that error's text; the
    // positive 3 is shown as a plain number. ETIMEDOUT appears twice because its advice differs
    // between a join and an address that did not resolve.
    const Case cases[] = {
        {RDMA_CM_EVENT_MULTICAST_ERROR, -ETIMEDOUT,
         "RDMA_CM_EVENT_MULTICAST_ERROR: Connection timed out: the join got no answer: on "
         "InfiniBand, check that a subnet manager runs (`sminfo`)"},
        {RDMA_CM_EVENT_ADDR_ERROR, -ETIMEDOUT,
         "RDMA_CM_EVENT_ADDR_ERROR: Connection timed out: the group's address did not resolve in "
         "time: check the interface (`ip link`) and its routes (`ip route`)"},
        {RDMA_CM_EVENT_ROUTE_ERROR, -EHOSTUNREACH, "RDMA_CM_EVENT_ROUTE_ERROR: No route to host"},
        {RDMA_CM_EVENT_MULTICAST_ERROR, 3, "RDMA_CM_EVENT_MULTICAST_ERROR: status 3"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cause);
        fabric_cm_inject(instance->mcast_cma_id, c.type, c.status);
        stdout_capture out;
        stderr_capture err;
        EXPECT_EQ(mcast_rdma_event_fn(poll_handle, instance->mcast_channel->fd, POLLIN, instance),
                  0);
        EXPECT_EQ(err.lines(), std::vector<std::string>{c.cause});
        // Standard output has the same line for all of these events, so the cause is what tells
        // them apart.
        EXPECT_EQ(out.lines(), std::vector<std::string>{"multicast error"});
    }

    // A join refused at once brings no event: bring-up has failed.
    fresh_fabric_and_loop();
    // The new fabric sends events by itself again: the `ADDR_RESOLVED` expected below is not
    // injected.
    test_node &refused = add_node();
    initialize(refused);
    fabric_fail(FABRIC_RDMA_JOIN_MULTICAST, 0, 1, ENOMEM);
    stdout_capture out;
    stderr_capture err;
    bring_up(refused);
    pump();
    EXPECT_EQ(err.lines(), std::vector<std::string>{"rdma_join_multicast: Cannot allocate memory: "
                                                    "memory ran short, on the host or on the "
                                                    "device"});
    // The refused join prints nothing on standard output, so the failed state is what shows the
    // owner that the bring-up is over.
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"mcast_bind", "mcast_rdma_event_fn ADDR_RESOLVED"}));
    EXPECT_EQ(totemiba_state_get(refused.handle), TOTEMIBA_STATE_FAILED);
}

TEST_F(Cause, AGoodRunSaysNothingOnStandardError)
{
    test_node &node = add_node();
    initialize(node);
    std::vector<std::string> out;
    std::vector<std::string> err;
    {
        stdout_capture out_capture;
        stderr_capture err_capture;
        bring_up(node);
        pump();
        err = err_capture.lines();
    }
    // The delivered test message proves that the run got all the way through; without this check,
    // a run that stalled early would also leave standard error empty.
    EXPECT_EQ(node.deliveries, 1);
    EXPECT_TRUE(err.empty());
}

// Three settings in turn on one node: a stream of the owner's, none at all, and one that can't be
// written. Each failure is used up by a single bring-up, so it is set again before the next.
TEST_F(Cause, GoesToTheOwnersStreamOrNowhereAndReportsLinesNotWritten)
{
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    totemiba_cause_set(file, nullptr, nullptr);
    test_node &node = add_node();
    initialize(node);
    fabric_fail(FABRIC_RDMA_BIND_ADDR, 0, 1, EADDRNOTAVAIL);
    std::vector<std::string> out;
    std::vector<std::string> err;
    bring_up_captured(node, &out, &err);
    EXPECT_TRUE(err.empty());
    // The same stream was written and is now read, which C allows only after a flush or a
    // repositioning; this does both.
    std::rewind(file);
    char line[512] = {};
    ASSERT_NE(std::fgets(line, sizeof(line), file), nullptr);
    EXPECT_EQ(std::string(line).rfind("rdma_bind_addr: Cannot assign requested address: ", 0), 0u);
    // The transport keeps this stream until the next `totemiba_cause_set`, so no failing step may
    // come between the two calls.
    std::fclose(file);

    totemiba_cause_set(nullptr, nullptr, nullptr);
    fabric_fail(FABRIC_RDMA_BIND_ADDR, 0, 1, EADDRNOTAVAIL);
    bring_up_captured(node, &out, &err);
    // A null stream means silence, not a return to standard error.
    EXPECT_TRUE(err.empty());

    // On Linux, writes to this device fail with ENOSPC. The stream is buffered, so the error can
    // reach the callback within the bring-up only if the line is flushed there.
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Filled through the `data` pointer, as a lambda passed as a plain function pointer can't
    // capture. It must outlive each bring-up that may report to it.
    std::vector<int> failures;
    totemiba_cause_set(
        full,
        [](void *data, int error) { static_cast<std::vector<int> *>(data)->push_back(error); },
        &failures);
    fabric_fail(FABRIC_RDMA_BIND_ADDR, 0, 1, EADDRNOTAVAIL);
    bring_up_captured(node, &out, &err);
    EXPECT_EQ(failures, std::vector<int>{ENOSPC});
    std::fclose(full);
}

// Formatting alone needs no fabric or node, so this is a plain test without the fixture.
TEST(CauseFormat, TruncatesLikeSnprintf)
{
    char small[16];
    // The call's name has 14 characters; with the colon and the terminating zero it fills all 16
    // bytes. As with `snprintf`, the result is the full length, so anything above 15 tells the
    // caller that the text was cut.
    const int n = totemiba_cause_format(small, sizeof(small), "rdma_bind_addr", EADDRNOTAVAIL);
    EXPECT_GT(n, 15);
    EXPECT_EQ(std::string(small), "rdma_bind_addr:");
}

} // namespace
