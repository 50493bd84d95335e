// A peer's figures from the sequence numbers and round trips heard.

#include "tools/check/check_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace
{

struct Counts {
    std::uint64_t received, gaps, duplicates, reordered;
};

TEST(CheckStats, SequencesGiveGapsDuplicatesAndReordering)
{
    struct Case {
        const char *name;
        std::vector<std::uint32_t> heard;
        Counts expected;
    };
    const std::vector<Case> cases = {
        {"in order", {0, 1, 2, 3}, {4, 0, 0, 0}},
        {"started late: nothing before the first heard is lost", {40, 41, 42}, {3, 0, 0, 0}},
        {"a gap", {0, 1, 4, 5}, {4, 2, 0, 0}},
        {"a gap filled late", {0, 1, 3, 2, 4}, {5, 0, 0, 1}},
        {"a duplicate", {0, 1, 1, 2}, {3, 0, 1, 0}},
        {"a late one heard twice", {0, 2, 1, 1}, {3, 0, 1, 1}},
        {"before the first heard", {5, 6, 3, 7}, {4, 1, 0, 1}},
        {"the newest twice", {0, 1, 2, 2, 2}, {3, 0, 2, 0}},
        // Older than the window: out of order, and it fills nothing.
        {"beyond the window", {0, 1, CHECK_SEQ_WINDOW + 10, 1, 2}, {3, CHECK_SEQ_WINDOW + 8, 0, 2}},
        // The window moved over 5: a slot of the window reused is clear again.
        {"window slots reused",
         {5, 5 + CHECK_SEQ_WINDOW, 5 + CHECK_SEQ_WINDOW - 1},
         {3, CHECK_SEQ_WINDOW - 2, 0, 1}},
        {"a jump beyond the window clears it",
         {0, 3 * CHECK_SEQ_WINDOW, 3 * CHECK_SEQ_WINDOW - 1},
         {3, 3 * CHECK_SEQ_WINDOW - 2, 0, 1}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        check_seq_stats s;
        check_seq_init(&s);
        for (std::uint32_t seq : c.heard) {
            (void)check_seq_record(&s, seq);
        }
        EXPECT_EQ(s.received, c.expected.received);
        EXPECT_EQ(s.gaps, c.expected.gaps);
        EXPECT_EQ(s.duplicates, c.expected.duplicates);
        EXPECT_EQ(s.reordered, c.expected.reordered);
    }
}

TEST(CheckStats, EachArrivalIsClassified)
{
    check_seq_stats s;
    check_seq_init(&s);
    EXPECT_EQ(check_seq_record(&s, 10), CHECK_SEQ_NEW);
    EXPECT_EQ(check_seq_record(&s, 12), CHECK_SEQ_NEW);
    EXPECT_EQ(check_seq_record(&s, 11), CHECK_SEQ_REORDERED);
    EXPECT_EQ(check_seq_record(&s, 11), CHECK_SEQ_DUPLICATE);
    EXPECT_EQ(check_seq_record(&s, 12), CHECK_SEQ_DUPLICATE);
    EXPECT_EQ(check_seq_record(&s, 9), CHECK_SEQ_REORDERED);
    EXPECT_EQ(s.base, 9u);
    EXPECT_EQ(s.highest, 12u);
}

TEST(CheckStats, TailLossCountsTheProbesDueSinceTheLastOneHeard)
{
    constexpr std::uint64_t MS = 1000000;
    constexpr std::uint32_t INTERVAL_US = 100000; // 10 probes a second
    struct Case {
        const char *name;
        std::uint32_t highest;
        std::uint32_t planned;
        std::uint64_t now_ms; // the last one heard at 1000 ms
        std::uint64_t grace_ms;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"heard until the end", 9, 100, 1000, 0, 0},
        {"silent 1 s: 10 due", 9, 100, 2000, 0, 10},
        {"silent 1 s, 250 ms of grace: 7 due", 9, 100, 2000, 250, 7},
        {"within the grace", 9, 100, 1200, 250, 0},
        {"the peer's run ended with the last one heard", 99, 100, 5000, 0, 0},
        {"never more than it planned", 95, 100, 5000, 0, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        check_seq_stats s;
        check_seq_init(&s);
        (void)check_seq_record(&s, 0);
        (void)check_seq_record(&s, c.highest);
        EXPECT_EQ(
            check_tail_lost(&s, 1000 * MS, INTERVAL_US, c.planned, c.now_ms * MS, c.grace_ms * MS),
            c.expected);
    }
    check_seq_stats none;
    check_seq_init(&none);
    EXPECT_EQ(check_tail_lost(&none, 0, INTERVAL_US, 100, 9000 * MS, 0), 0u);
}

TEST(CheckStats, RoundTripsAsPingReportsThem)
{
    check_rtt_stats r{};
    EXPECT_EQ(check_rtt_avg_ns(&r), 0.0);
    EXPECT_EQ(check_rtt_mdev_ns(&r), 0.0);
    // 1, 2, 3, 4 ms: mean 2.5 ms, mdev sqrt(7.5 - 6.25) = 1.118 ms.
    for (std::uint64_t ms : {3, 1, 4, 2}) {
        check_rtt_add(&r, ms * 1000000);
    }
    EXPECT_EQ(r.samples, 4u);
    EXPECT_EQ(r.min_ns, 1000000u);
    EXPECT_EQ(r.max_ns, 4000000u);
    EXPECT_DOUBLE_EQ(check_rtt_avg_ns(&r), 2.5e6);
    EXPECT_NEAR(check_rtt_mdev_ns(&r), std::sqrt(1.25) * 1e6, 1.0);

    // Equal samples have no deviation, even where rounding says otherwise.
    check_rtt_stats same{};
    for (int i = 0; i < 1000; i++) {
        check_rtt_add(&same, 123457);
    }
    EXPECT_EQ(check_rtt_mdev_ns(&same), 0.0);
}

} // namespace
