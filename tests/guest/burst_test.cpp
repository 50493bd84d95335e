// An owner's bursts on Soft-RoCE (scenarios/burst.sh, burst.cpp): every
// burst of 20000 sends made without returning to the loop posts no more than
// the transport's in-flight limit and refuses the rest; what it posts comes
// back; the process holds no more registrations than its receive buffers and
// the limit, and its resident size does not grow from round to round.

#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using namespace guest;

GUEST_SUITE(Burst, "burst");
GUEST_SUITE(Overrun, "overrun");

constexpr int ROUNDS = 2;

std::map<std::string, std::string> report(const GuestRun &run)
{
    return key_values(run.lines("burst.stdout"));
}

long number(std::map<std::string, std::string> &values, const std::string &key)
{
    const std::string &text = values[key];
    EXPECT_FALSE(text.empty()) << "no " << key;
    return text.empty() ? -1 : std::stol(text);
}

std::string round_key(int round, const char *what)
{
    return "round" + std::to_string(round) + "." + what;
}

int burst_count(const GuestRun &run)
{
    std::istringstream params(run.text("burst.params"));
    int count = 0;
    params >> count;
    return count;
}

TEST_F(Burst, EachBurstPostsTheLimitAndRefusesTheRest)
{
    auto values = report(run());
    ASSERT_EQ(values.count("done"), 1u) << run().text("burst.stdout") << run().text("burst.stderr");
    // rxe's sizes: a completion queue of 100 holds 127, the send queue the
    // 50 asked; the limit is the smallest of those and the 100 receives.
    EXPECT_EQ(number(values, "send_cq.cqe"), 127);
    EXPECT_EQ(number(values, "recv_cq.cqe"), 127);
    const long limit = number(values, "send_limit");
    EXPECT_EQ(limit, 50);
    const int count = burst_count(run());
    ASSERT_GT(count, 0);
    long posted_total = 0;
    for (int round = 1; round <= ROUNDS; round++) {
        SCOPED_TRACE(round);
        const long posted = number(values, round_key(round, "posted"));
        EXPECT_EQ(posted, limit) << "no completion is taken while the burst runs";
        EXPECT_EQ(number(values, round_key(round, "refused")), count - posted);
        EXPECT_EQ(number(values, round_key(round, "other")), 0);
        posted_total += posted;
    }
    // Every posted send printed its line; a refused one printed none.
    const auto trace = run().lines("burst.trace");
    long send_lines = 0;
    for (const auto &line : trace) {
        const SendTrace send = parse_send_trace(line);
        if (send.ok) {
            EXPECT_EQ(send.res, 0) << line;
            send_lines++;
        }
    }
    EXPECT_EQ(send_lines, posted_total + 1) << "the test message, then each posted send";
    expect_ran_clean(run(), "burst");
}

TEST_F(Burst, EveryMessageABurstPostedComesBack)
{
    auto values = report(run());
    long posted_total = 0;
    for (int round = 1; round <= ROUNDS; round++) {
        SCOPED_TRACE(round);
        const long posted = number(values, round_key(round, "posted"));
        EXPECT_EQ(number(values, round_key(round, "delivered")), posted);
        posted_total += posted;
    }
    // rxe received and completed every one: nothing found its receive
    // queue empty.
    const auto before = run().counters("before");
    const auto after = run().counters("after");
    EXPECT_EQ(after.at("rdma_sends") - before.at("rdma_sends"), posted_total + 1);
    EXPECT_EQ(after.at("rdma_recvs") - before.at("rdma_recvs"), posted_total + 1);
}

TEST_F(Burst, RegistrationsAreTheReceiveBuffersAndAtMostTheLimit)
{
    auto values = report(run());
    const long limit = number(values, "send_limit");
    for (int round = 1; round <= ROUNDS; round++) {
        SCOPED_TRACE(round);
        const long pool = number(values, round_key(round, "pool"));
        EXPECT_GE(pool, 1);
        EXPECT_LE(pool, limit);
    }
    long registrations = 0;
    for (const auto &line : run().lines("burst.mr")) {
        if (line.find(" mrn ") != std::string::npos &&
            line.find("guest_burst") != std::string::npos) {
            registrations++;
        }
    }
    EXPECT_EQ(registrations,
              RECEIVE_BUFFERS + SPARE_RECEIVE_BUFFERS + number(values, round_key(ROUNDS, "pool")))
        << run().text("burst.mr");
    EXPECT_LE(registrations, RECEIVE_BUFFERS + SPARE_RECEIVE_BUFFERS + limit);
}

TEST_F(Burst, ResidentSizeIsFlatFromRoundToRound)
{
    auto values = report(run());
    const long joined = number(values, "rss.joined");
    const long first = number(values, "rss.round1");
    const long last = number(values, "rss.round" + std::to_string(ROUNDS));
    std::printf("Rss kB: joined %ld, after round 1 %ld, after round %d %ld\n", joined, first,
                ROUNDS, last);
    // The first burst makes the pool (at most the limit's buffers of 4 kB
    // each) and touches the send path's pages for the first time; later
    // ones make nothing. Under the sanitizer, whose red zones, shadow and
    // quarantine come on top, that first cost was seen from 0.3 to 1.1 MB.
    const long first_round_kb = env("GUEST_SANITIZED") == "ON" ? 2048 : 1024;
    EXPECT_LE(first - joined, first_round_kb);
    EXPECT_LE(last - first, 64);
}

} // namespace

namespace
{

// The receiver's last "queue DRY POSTED DELIVERED" line.
struct queue_line {
    bool ok = false;
    unsigned long long dry = 0;
    int posted = 0;
    long delivered = 0;
};

queue_line last_queue_line(const std::vector<std::string> &lines)
{
    queue_line q;
    for (const std::string &line : lines) {
        std::istringstream in(line);
        std::string key;
        queue_line one;
        if (in >> key && key == "queue" && in >> one.dry >> one.posted >> one.delivered) {
            one.ok = true;
            q = one;
        }
    }
    return q;
}

// A receiver stopped while three senders each post their limit
// (scenarios/overrun.sh): its queue of 100 takes the first 100 datagrams and
// the rest are dropped where no device counter shows them. The transport's
// count says that its queue ran dry: the loss is the receiver's own.
TEST_F(Overrun, AReceiverThatFallsBehindSeesItsQueueRunDry)
{
    long posted = 0;
    for (int n = 1; n <= 3; n++) {
        auto values = key_values(run().lines("sender" + std::to_string(n) + ".stdout"));
        posted += number(values, "round1.posted");
    }
    ASSERT_GT(posted, RECEIVE_BUFFERS) << "the senders posted less than a queue holds";

    const auto lines = run().lines("receiver.stdout");
    const std::string stopped_at = run().word("receiver.lines_stopped");
    ASSERT_FALSE(stopped_at.empty());
    const std::vector<std::string> before(lines.begin(), lines.begin() + std::stol(stopped_at));
    const queue_line joined = last_queue_line(before);
    ASSERT_TRUE(joined.ok) << run().text("receiver.stdout");
    EXPECT_EQ(joined.dry, 0u);
    EXPECT_EQ(joined.posted, RECEIVE_BUFFERS);

    const queue_line after = last_queue_line(lines);
    ASSERT_TRUE(after.ok);
    EXPECT_GE(after.dry, 1u);
    EXPECT_EQ(after.posted, RECEIVE_BUFFERS);
    // The senders' own test messages took some of the 100 receives first.
    EXPECT_LE(after.delivered, RECEIVE_BUFFERS);
    EXPECT_GE(after.delivered, RECEIVE_BUFFERS - 3);
    EXPECT_LT(after.delivered, posted);
    expect_ran_clean(run(), "receiver");
}

} // namespace
