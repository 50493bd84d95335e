// Per-peer figures of a check: probes received, lost (gaps and tail),
// duplicates, out of order, lateness, the streams of each size, and
// round-trip times.
//
// A peer's probes are numbered 0, 1, 2, ... by its run; the stream as heard
// starts at the first probe heard (a peer that ran before we listened lost
// nothing to us). A window of the last CHECK_SEQ_WINDOW sequence numbers
// behind the highest tells duplicates from late arrivals; one older than the
// window counts as out of order and fills no gap. Lateness: each probe's
// arrival minus its place in the peer's schedule (seq x interval), whose
// largest value so far says by when a probe of that peer arrives at the
// latest; a probe missing (in a gap or after the last one heard) counts as
// lost only once it is later than that by a margin, so that delay and
// reordering the peer has shown are never taken for loss. Round trips: min/avg/max and mdev =
// sqrt(mean(x^2) - mean(x)^2), as ping has it. Plain records, no allocation.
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

// Sequences in [from, highest] not heard, as far as the window covers them.
std::uint64_t check_seq_missing_from(const check_seq_stats *s, std::uint64_t from);

// Arrival offsets of one peer: arrival time minus seq x interval, in ns of
// our clock (a double: a forged schedule cannot overflow it).
struct check_late_stats {
    bool started;
    double offset_min_ns;
    double offset_max_ns;
};

void check_late_add(check_late_stats *l, std::uint32_t seq, std::uint32_t interval_us,
                    std::uint64_t arrival_ns);
// The first sequence whose probe may still arrive after `now_ns`: every
// probe before it is due, by the latest offset seen plus `margin_ns`.
std::uint64_t check_late_first_pending(const check_late_stats *l, std::uint32_t interval_us,
                                       std::uint64_t now_ns, std::uint64_t margin_ns);
// Probes lost as of `now_ns`: the gaps and the tail (sequences after the
// highest heard and below `planned`) whose probes are due, as
// check_late_first_pending has it. With `stopped`, no tail: a peer that
// fell silent for good sent nothing after its last probe heard.
std::uint64_t check_lost_at(const check_seq_stats *s, const check_late_stats *l,
                            std::uint32_t interval_us, std::uint32_t planned, std::uint64_t now_ns,
                            std::uint64_t margin_ns, bool stopped);

// The probes of one size of a peer that checks several in turn: slot i of
// k sizes carries sequences i, i + k, i + 2k, ..., numbered here seq / k.
// Recorded only for probes heard for the first time.
struct check_size_stream {
    bool started;
    std::uint32_t base;
    std::uint32_t highest;
    std::uint64_t received;
    std::uint32_t bytes; // the size its probes had
};

void check_size_record(check_size_stream *z, std::uint32_t slot_seq, std::uint32_t bytes);
// Slot sequences between the lowest and the highest heard that were not.
std::uint64_t check_size_lost(const check_size_stream *z);

void check_rtt_add(check_rtt_stats *r, std::uint64_t rtt_ns);
// Mean and mean deviation, in ns; 0 without samples.
double check_rtt_avg_ns(const check_rtt_stats *r);
double check_rtt_mdev_ns(const check_rtt_stats *r);

// `lost` as a percentage of `sent` probes; 0 when none were sent.
double check_loss_pct(std::uint64_t lost, std::uint64_t sent);
