// A hostile peer on Soft-RoCE: whatever bytes it sends to the group, the
// driver shows each message on one line of printable text; and a third host
// that speaks for a node of totemiba-check is named, never believed, and
// with the cluster's key not heard at all.

#include "tests/guest/check_json.h"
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

GUEST_SUITE(HostileCheck, "hostile_check");

const char VICTIM[] = "10.78.0.2";

TEST_F(HostileCheck, AThirdHostSpeakingForANodeIsNamedAndNotBelieved)
{
    ASSERT_EQ(run().word("open.forger.status"), "0") << run().text("open.forger.stderr");
    EXPECT_NE(run().text("open.forger.stdout"), "forged 0\n");
    const CheckReport a = check_report(run().text("open.1.stdout"));
    ASSERT_TRUE(a.parsed) << run().text("open.1.stdout") << run().text("open.1.stderr");
    // The node it speaks to fails, naming the node spoken for, and blames
    // it for nothing: no loss either way.
    EXPECT_EQ(run().word("open.1.status"), "1");
    EXPECT_EQ(json_value(a.own, "verdict"), "forged") << a.text;
    EXPECT_EQ(json_value(a.own, "forged_hosts"), std::string("[\"") + VICTIM + "\"]") << a.text;
    EXPECT_EQ(json_number(a.own, "out_lost"), 0) << a.text;
    EXPECT_EQ(json_number(a.own, "lost"), 0) << a.text;
    // What the forged run says of our probes is not shown as if believed.
    const std::string victim = a.peer(VICTIM);
    EXPECT_GT(json_number(victim, "forged_duplicates") + json_number(victim, "refused_reports"), 0)
        << victim;
    EXPECT_EQ(json_value(victim, "out"), "null") << victim;
    // The node spoken for hears its own probes and its peer: ok.
    const CheckReport b = check_report(run().text("open.2.stdout"));
    ASSERT_TRUE(b.parsed) << run().text("open.2.stdout") << run().text("open.2.stderr");
    EXPECT_EQ(run().word("open.2.status"), "0") << b.text;
}

TEST_F(HostileCheck, WithTheClustersKeyTheThirdHostIsNotHeard)
{
    ASSERT_EQ(run().word("keyed.forger.status"), "0") << run().text("keyed.forger.stderr");
    for (int k = 1; k <= 2; k++) {
        const std::string name = "keyed." + std::to_string(k);
        const CheckReport r = check_report(run().text(name + ".stdout"));
        ASSERT_TRUE(r.parsed) << run().text(name + ".stdout") << run().text(name + ".stderr");
        EXPECT_EQ(run().word(name + ".status"), "0") << r.text;
        EXPECT_EQ(json_value(r.own, "verdict"), "ok") << r.text;
        EXPECT_EQ(json_value(r.own, "authenticated"), "true") << r.text;
        EXPECT_EQ(json_value(r.own, "forged_hosts"), "[]") << r.text;
        // Every forgery reaches both nodes: counted, never read.
        EXPECT_GT(json_number(r.own, "unauthenticated"), 0) << r.text;
    }
}

} // namespace
