// A hostile peer on Soft-RoCE: whatever bytes it sends to the group, the
// driver shows each message on one line of printable text.

#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace
{

using namespace guest;

GUEST_SUITE(Hostile, "hostile");

TEST_F(Hostile, EveryMessageIsOneLineOfPrintableText)
{
    EXPECT_EQ(run().word("send.status"), "0") << run().text("send.stderr");

    const std::string raw = run().text("drv.stdout");
    for (char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        ASSERT_TRUE(c == '\n' || (byte >= ' ' && byte <= '~'))
            << "byte " << static_cast<int>(byte) << " in\n"
            << raw;
    }
    const auto out = run().lines("drv.stdout");
    const std::vector<std::string> shown = {
        R"(deliver_fn: Received message \x1b[2Jcleared)",
        R"(deliver_fn: Received message \x1b]0;owned\x07)",
        R"(deliver_fn: Received message x\ndeliver_fn: Received message asdfasdf\n)",
        R"(deliver_fn: Received message tab\there)",
        R"(deliver_fn: Received message \\back\r)",
        R"(deliver_fn: Received message \x7f\x80\xff)",
        // Text ends at the first NUL, as it always has.
        R"(deliver_fn: Received message hi)",
    };
    for (const std::string &line : shown) {
        EXPECT_EQ(count_equal(out, line), 1) << line << "\n" << run().text("drv.stdout");
    }
    // The only plain test-message lines are the driver's own and the
    // sender's, whose join sends one as every transport's does.
    EXPECT_EQ(count_equal(out, DELIVERED), 2);
    expect_ran_clean(run(), "drv");
}

} // namespace
