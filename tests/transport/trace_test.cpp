// Where the transport's trace goes: standard output by default, a stream of
// the owner's, or nowhere; lines that cannot be written are reported.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"
#include "transport/totemiba_sink.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>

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

// `format` with its arguments as the sink writes it (to a stream of its
// own) and as vsnprintf formats it.
struct written {
    std::string sink;
    std::string printf;
};

written __attribute__((format(printf, 1, 2))) both_ways(const char *format, ...)
{
    std::FILE *file = std::tmpfile();
    EXPECT_NE(file, nullptr);
    totemiba_sink sink{};
    totemiba_sink_set(&sink, file, nullptr, nullptr);
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    totemiba_sink_vwrite(&sink, nullptr, false, format, args);
    char expected[2048];
    const int n = std::vsnprintf(expected, sizeof(expected), format, again);
    va_end(again);
    va_end(args);
    written w{contents(file), std::string(expected, static_cast<std::size_t>(n))};
    std::fclose(file);
    return w;
}

// The sink formats the conversions of the transport's lines itself and
// hands the rest to vfprintf: either way the bytes are printf's.
TEST(TraceFormat, EveryLineIsWhatPrintfWrites)
{
    const std::string long_text(600, 'y');
    const written cases[] = {
        // The lines of every message.
        both_ways("in totemiba_mcast_flush_send: called ibv_post_send with res=%d, msg_len=%d;, "
                  "qp_num=%d, qkey=%x\n",
                  0, 9, 17, 0x80010000u),
        both_ways("in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[%d].byte_len=%d\n", 63,
                  4136),
        both_ways("IN iba_deliver_fn calling main_deliver_fn with bytes=%d\n", 49),
        both_ways("in mcast_cq_recv_event_fn res=%d\n", -1),
        both_ways("mcast_cq_send_event_fn, res of ibv_poll_cq=%d\n", 0),
        // Numbers at their ends.
        both_ways("%d %d %d %i", INT_MIN, INT_MAX, -7, 0),
        both_ways("%u %x %x", UINT_MAX, 0u, 0xdeadbeefu),
        both_ways("%ld %ld %lu %lx", LONG_MIN, LONG_MAX, ULONG_MAX, 0xabcUL),
        both_ways("%lld %llu %llx", LLONG_MIN, ULLONG_MAX, 1ULL << 63),
        both_ways("%zu kB %zx", SIZE_MAX, static_cast<std::size_t>(4096)),
        // Texts and characters.
        both_ways("%s: %s: %c%%%c", "ibv_reg_mr", "", 'a', '\n'),
        both_ways("no conversion\n"),
        // What the sink leaves to vfprintf.
        both_ways("%5d|%-4s|%.2s|%08x|%+d|%p", 42, "ab", "xyz", 0xbeu, 3,
                  static_cast<void *>(nullptr)),
        both_ways("%c|%s", '\0', "after a NUL"),
        both_ways("%s and %d", long_text.c_str(), 1),
    };
    for (const written &w : cases) {
        EXPECT_EQ(w.sink, w.printf);
    }
}

} // namespace
