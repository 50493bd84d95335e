// Per-peer figures of a check: probes received, lost (gaps and tail),
// duplicates, out of order, and round-trip times.
//
// A peer's probes are numbered 0, 1, 2, ... by its run; the stream as heard
// starts at the first probe heard (a peer that ran before we listened lost
// nothing to us). A window of the last CHECK_SEQ_WINDOW sequence numbers
// behind the highest tells duplicates from late arrivals; one older than the
// window counts as out of order and fills no gap. Lost = probes in the gaps
// not filled by late arrivals, plus the tail: probes the peer should have
// sent after the last one heard, judged by its announced interval and
// planned count at the moment the check ends (with a grace for probes still
// on their way). Round trips: min/avg/max and mdev = sqrt(mean(x^2) -
// mean(x)^2), as ping has it. Plain records, no allocation.
#pragma once

#include <cstdint>

inline constexpr std::uint32_t CHECK_SEQ_WINDOW = 512;

enum check_seq_result {
    CHECK_SEQ_NEW,       // a probe heard for the first time, in order
    CHECK_SEQ_REORDERED, // a probe heard for the first time, after a later one
    CHECK_SEQ_DUPLICATE, // heard before
};

struct check_seq_stats {
    bool started;
    std::uint32_t base;    // lowest sequence heard
    std::uint32_t highest; // highest sequence heard
    std::uint64_t received;
    std::uint64_t duplicates;
    std::uint64_t reordered;
    std::uint64_t gaps; // sequences in [base, highest] not heard (yet)
    std::uint64_t window[CHECK_SEQ_WINDOW / 64];
};

struct check_rtt_stats {
    std::uint64_t samples;
    std::uint64_t min_ns;
    std::uint64_t max_ns;
    double sum_ns;
    double sum_sq_ns;
};

void check_seq_init(check_seq_stats *s);
check_seq_result check_seq_record(check_seq_stats *s, std::uint32_t seq);

// Probes missing at the tail at time `now_ns`: the peer's probe `highest`
// was heard at `highest_ns`; it sends one every `interval_us` and `planned`
// in all. Probes due within `grace_ns` of now are not counted yet.
std::uint64_t check_tail_lost(const check_seq_stats *s, std::uint64_t highest_ns,
                              std::uint32_t interval_us, std::uint32_t planned,
                              std::uint64_t now_ns, std::uint64_t grace_ns);

void check_rtt_add(check_rtt_stats *r, std::uint64_t rtt_ns);
// Mean and mean deviation, in ns; 0 without samples.
double check_rtt_avg_ns(const check_rtt_stats *r);
double check_rtt_mdev_ns(const check_rtt_stats *r);
