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

const GuestRun &booted()
{
    return boot("burst");
}

TEST(Burst, EachBurstPostsTheLimitAndRefusesTheRest)
{
    const auto &run = booted();
    ASSERT_BOOTED(run);
    auto values = report(run);
    ASSERT_EQ(values.count("done"), 1u) << run.text("burst.stdout") << run.text("burst.stderr");
    // rxe's sizes: a completion queue of 100 holds 127, the send queue the
    // 50 asked; the limit is the smallest of those and the 100 receives.
    EXPECT_EQ(number(values, "send_cq.cqe"), 127);
    EXPECT_EQ(number(values, "recv_cq.cqe"), 127);
    const long limit = number(values, "send_limit");
    EXPECT_EQ(limit, 50);
    const int count = burst_count(run);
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
    const auto trace = run.lines("burst.trace");
    long send_lines = 0;
    for (const auto &line : trace) {
        const SendTrace send = parse_send_trace(line);
        if (send.ok) {
            EXPECT_EQ(send.res, 0) << line;
            send_lines++;
        }
    }
    EXPECT_EQ(send_lines, posted_total + 1) << "the test message, then each posted send";
    expect_ran_clean(run, "burst");
}

TEST(Burst, EveryMessageABurstPostedComesBack)
{
    const auto &run = booted();
    ASSERT_BOOTED(run);
    auto values = report(run);
    long posted_total = 0;
    for (int round = 1; round <= ROUNDS; round++) {
        SCOPED_TRACE(round);
        const long posted = number(values, round_key(round, "posted"));
        EXPECT_EQ(number(values, round_key(round, "delivered")), posted);
        posted_total += posted;
    }
    // rxe received and completed every one: nothing found its receive
    // queue empty.
    const auto before = run.counters("before");
    const auto after = run.counters("after");
    EXPECT_EQ(after.at("rdma_sends") - before.at("rdma_sends"), posted_total + 1);
    EXPECT_EQ(after.at("rdma_recvs") - before.at("rdma_recvs"), posted_total + 1);
}

TEST(Burst, RegistrationsAreTheReceiveBuffersAndAtMostTheLimit)
{
    const auto &run = booted();
    ASSERT_BOOTED(run);
    auto values = report(run);
    const long limit = number(values, "send_limit");
    for (int round = 1; round <= ROUNDS; round++) {
        SCOPED_TRACE(round);
        const long pool = number(values, round_key(round, "pool"));
        EXPECT_GE(pool, 1);
        EXPECT_LE(pool, limit);
    }
    long registrations = 0;
    for (const auto &line : run.lines("burst.mr")) {
        if (line.find(" mrn ") != std::string::npos &&
            line.find("guest_burst") != std::string::npos) {
            registrations++;
        }
    }
    EXPECT_EQ(registrations, RECEIVE_BUFFERS + number(values, round_key(ROUNDS, "pool")))
        << run.text("burst.mr");
    EXPECT_LE(registrations, RECEIVE_BUFFERS + limit);
}

TEST(Burst, ResidentSizeIsFlatFromRoundToRound)
{
    const auto &run = booted();
    ASSERT_BOOTED(run);
    auto values = report(run);
    const long joined = number(values, "rss.joined");
    const long first = number(values, "rss.round1");
    const long last = number(values, "rss.round" + std::to_string(ROUNDS));
    std::printf("VmRSS kB: joined %ld, after round 1 %ld, after round %d %ld\n", joined, first,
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
