// Where the transport's trace goes: standard output by default, a stream of
// the owner's, or nowhere; lines that cannot be written are reported.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <cerrno>
#include <cstdio>

namespace
{

class Trace : public TransportTest
{
  protected:
    // The trace setter takes no transport handle, so its target is shared by every transport in
    // the process. Putting standard output back here keeps the next test from tracing into a
    // stream that this one has closed.
    void TearDown() override
    {
        totemiba_trace_set(stdout, nullptr, nullptr);
        TransportTest::TearDown();
    }

    // `data` is the third argument given to totemiba_trace_set, so it must point to a
    // std::vector<int>.
    static void count_failure(void *data, int error)
    {
        static_cast<std::vector<int> *>(data)->push_back(error);
    }
};

std::string contents(std::FILE *file)
{
    // The stream was last written to, and the C library requires a flush or a reposition before it
    // may be read.
    std::fflush(file);
    std::rewind(file);
    std::string text;
    for (int c; (c = std::fgetc(file)) != EOF;) {
        text.push_back(static_cast<char>(c));
    }
    return text;
}

TEST_F(Trace, GoesToTheOwnersStreamOrNowhere)
{
    test_node &node = add_node();
    initialize(node);
    std::FILE *file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    totemiba_trace_set(file, nullptr, nullptr);
    stdout_capture out;
    bring_up(node);
    pump();
    EXPECT_EQ(out.finish(), "");
    const std::string traced = contents(file);
    // rfind with position 0 can match only at index 0, which makes this a test for a prefix.
    EXPECT_EQ(traced.rfind("mcast_bind\nmcast_rdma_event_fn ADDR_RESOLVED\n", 0), 0u) << traced;
    std::fclose(file);

    totemiba_trace_set(nullptr, nullptr, nullptr);
    stdout_capture silent;
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, "x", 1), 0);
    pump();
    EXPECT_EQ(silent.finish(), "");
    // One delivery comes from the join's own test message, the second from the "x" sent while
    // nothing was traced.
    EXPECT_EQ(node.deliveries, 2);
}

TEST_F(Trace, EveryLineThatCannotBeWrittenIsReported)
{
    std::FILE *full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Line buffering pushes text to the device at each newline, so ENOSPC arises with the line
    // itself and not later at fclose.
    std::setvbuf(full, nullptr, _IOLBF, 0);
    std::vector<int> failures;
    totemiba_trace_set(full, count_failure, &failures);
    test_node &node = add_node();
    initialize(node);
    bring_up(node);
    EXPECT_EQ(failures, std::vector<int>{ENOSPC}); // "mcast_bind"
    pump();
    EXPECT_GE(failures.size(), 5u);
    for (int error : failures) {
        EXPECT_EQ(error, ENOSPC);
    }
    std::fclose(full);
}

} // namespace
