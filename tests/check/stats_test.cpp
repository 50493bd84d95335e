// A peer's figures from the sequence numbers and round trips heard.

#include "check/check_stats.h"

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

TEST(CheckStats, MissingSequencesAreCountedFromWhereAskedWithinTheWindow)
{
    check_seq_stats s;
    check_seq_init(&s);
    for (std::uint32_t seq : {0u, 1u, 3u, 6u, 7u}) {
        (void)check_seq_record(&s, seq);
    }
    // Missing: 2, 4, 5.
    EXPECT_EQ(check_seq_missing_from(&s, 0), 3u);
    EXPECT_EQ(check_seq_missing_from(&s, 3), 2u);
    EXPECT_EQ(check_seq_missing_from(&s, 5), 1u);
    EXPECT_EQ(check_seq_missing_from(&s, 6), 0u);
    EXPECT_EQ(check_seq_missing_from(&s, 100), 0u);
}

// Loss as of a time: a probe missing counts once it is later than the
// latest arrival offset its sender showed, plus the margin.
TEST(CheckStats, LossCountsOnlyProbesLateBeyondWhatThePeerHasShown)
{
    constexpr std::uint64_t MS = 1000000;
    constexpr std::uint32_t INTERVAL_US = 100000; // 10 probes a second
    struct Arrival {
        std::uint32_t seq;
        std::uint64_t at_ms;
    };
    struct Case {
        const char *name;
        std::vector<Arrival> heard;
        std::uint32_t planned;
        std::uint64_t now_ms;
        bool stopped;
        std::uint64_t expected;
    };
    // Arrivals 5 ms after their place: seq q at 1000 + 100 q + 5 ms.
    const auto on_time = [](std::uint32_t from, std::uint32_t to) {
        std::vector<Arrival> a;
        for (std::uint32_t q = from; q <= to; q++) {
            if (q != 4) {
                a.push_back({q, 1005 + 100 * std::uint64_t{q}});
            }
        }
        return a;
    };
    const std::vector<Case> cases = {
        // 0..9 but 4, heard until 1905 ms.
        {"a gap, nothing due after", on_time(0, 9), 100, 1905, false, 1},
        {"within the margin of the next due", on_time(0, 9), 100, 2025, false, 1},
        {"one more due", on_time(0, 9), 100, 2060, false, 2},
        {"silent 1 s: 10 more due", on_time(0, 9), 100, 2960, false, 11},
        {"no tail when stopped", on_time(0, 9), 100, 2960, true, 1},
        {"never more than planned", on_time(0, 9), 12, 9000, false, 3},
        // A path that held one probe 150 ms: later ones as late are not lost yet.
        {"reordering shown: the next one still on its way",
         {{0, 1005}, {1, 1105}, {3, 1305}, {2, 1355}, {4, 1405}, {5, 1505}},
         100,
         1690,
         false,
         0},
        {"reordering shown: then due",
         {{0, 1005}, {1, 1105}, {3, 1305}, {2, 1355}},
         100,
         1600,
         false,
         1},
        // The newest probe heard before a missing one that is not yet late.
        {"a gap still within the lateness",
         {{0, 1005}, {1, 1105}, {2, 1305}, {4, 1405}},
         100,
         1420,
         false,
         0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        check_seq_stats s;
        check_seq_init(&s);
        check_late_stats l{};
        for (const Arrival &a : c.heard) {
            if (check_seq_record(&s, a.seq) != CHECK_SEQ_DUPLICATE) {
                check_late_add(&l, a.seq, INTERVAL_US, a.at_ms * MS);
            }
        }
        EXPECT_EQ(check_lost_at(&s, &l, INTERVAL_US, c.planned, c.now_ms * MS, 25 * MS, c.stopped),
                  c.expected);
    }
    check_seq_stats none;
    check_seq_init(&none);
    check_late_stats nothing{};
    EXPECT_EQ(check_lost_at(&none, &nothing, INTERVAL_US, 100, 9000 * MS, 0, false), 0u);
}

TEST(CheckStats, EachSizeStreamCountsItsOwnGaps)
{
    check_size_stream z{};
    EXPECT_EQ(check_size_lost(&z), 0u);
    for (std::uint32_t q : {3u, 4u, 7u, 5u}) {
        check_size_record(&z, q, 256);
    }
    EXPECT_EQ(z.received, 4u);
    EXPECT_EQ(check_size_lost(&z), 1u); // 6
    EXPECT_EQ(z.bytes, 256u);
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
