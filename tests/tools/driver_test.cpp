// The driver's callbacks and its refusals, run in-process.

#include "tests/support/alloc_hook.h"
#include "tests/support/driver_trace.h"
#include "tests/support/stdout_capture.h"
#include "tools/driver.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

int run_main(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    optind = 0; // a fresh getopt scan
    return totemiba_test_main(static_cast<int>(args.size()), argv.data());
}

TEST(Driver, DeliverPrintsNoMoreThanTheLengthAndStopsAtANul)
{
    struct Case {
        std::string bytes;
        std::uint32_t length;
        const char *line;
    };
    const Case cases[] = {
        {std::string("asdfasdf", 9), 9, "deliver_fn: Received message asdfasdf"},
        {"abcdef", 3, "deliver_fn: Received message abc"},
        {std::string("ab\0cd", 5), 5, "deliver_fn: Received message ab"},
        {"xyz", 0, "deliver_fn: Received message "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Only `length` bytes are readable: the rest of the page is not ours.
        const std::size_t readable = std::max<std::size_t>(c.length, 1);
        std::vector<char> exact(c.bytes.begin(), c.bytes.begin() + static_cast<long>(readable));
        stdout_capture out;
        deliver_fn(nullptr, exact.data(), c.length);
        EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
    }
}

TEST(Driver, InterfaceChangePrintsOneLine)
{
    totemip_addr addr{};
    stdout_capture out;
    iface_change_fn(nullptr, &addr);
    EXPECT_EQ(out.finish(), "Entering iface_change_fn\n");
}

TEST(Driver, WithoutAUsableAddressPrintsUsageAndExitsTwo)
{
    // Numeric forms only: a name would be looked up in DNS.
    const std::vector<std::vector<std::string>> cases = {
        {"totemiba-test"},       {"totemiba-test", "-i"},        {"totemiba-test", "-i", "::1"},
        {"totemiba-test", "-x"}, {"totemiba-test", "127.0.0.1"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(testing::Message() << args.size() << " arguments, last " << args.back());
        stdout_capture out;
        stderr_capture err;
        EXPECT_EQ(run_main(args), 2);
        const std::string errors = err.finish();
        EXPECT_EQ(out.finish(), "");
        const std::vector<std::string> lines = stdout_capture::split_lines(errors);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("usage: totemiba-test -i ADDRESS", 0), 0u) << errors;
    }
}

TEST(Driver, NoMemoryForTheInterfaceConfiguration)
{
    stdout_capture out;
    alloc_hook::fail_all();
    const int status = run_main({"totemiba-test", "-i", "127.0.0.1"});
    alloc_hook::fail_after(-1);
    EXPECT_EQ(status, 1);
    std::vector<std::string> expected = driver_bring_up_trace("127.0.0.1", DRIVER_TRACE_TO_FAMILY);
    expected.emplace_back("couldn't allocate interface configuration");
    EXPECT_EQ(out.lines(), expected);
}

} // namespace
