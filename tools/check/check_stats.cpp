// Sequence and round-trip accounting of one peer.

#include "tools/check/check_stats.h"

#include <cmath>
#include <cstring>

namespace
{

// Counts what one peer's stream of sequence numbers delivered and lost, and sums up its round
// trips. The window is a ring of bits indexed by the sequence number modulo CHECK_SEQ_WINDOW,
// telling which recent numbers were heard. check_seq_init must run before the first
// check_seq_record, which then keeps received + gaps equal to highest - base + 1. Gaps cover
// losses below the highest number; check_tail_lost estimates those after it.
bool window_test(const check_seq_stats *s, std::uint32_t seq)
{
    const std::uint32_t bit = seq % CHECK_SEQ_WINDOW;
    return (s->window[bit / 64] >> (bit % 64) & 1) != 0;
}

void window_set(check_seq_stats *s, std::uint32_t seq)
{
    const std::uint32_t bit = seq % CHECK_SEQ_WINDOW;
    s->window[bit / 64] |= std::uint64_t{1} << (bit % 64);
}

void window_clear(check_seq_stats *s, std::uint32_t seq)
{
    const std::uint32_t bit = seq % CHECK_SEQ_WINDOW;
    s->window[bit / 64] &= ~(std::uint64_t{1} << (bit % 64));
}

} // namespace

void check_seq_init(check_seq_stats *s)
{
    std::memset(s, 0, sizeof(*s));
}

// Hearing 5, 8, 6, 6 goes like this: 5 sets base and highest, 8 adds 2 gaps, the first 6 fills one
// of them, the second is a duplicate. That leaves 3 received and 1 gap for the 4 numbers from 5 to
// 8.
check_seq_result check_seq_record(check_seq_stats *s, std::uint32_t seq)
{
    if (!s->started) {
        s->started = true;
        s->base = seq;
        s->highest = seq;
        s->received = 1;
        window_set(s, seq);
        return CHECK_SEQ_NEW;
    }
    if (seq > s->highest) {
        const std::uint32_t skipped = seq - s->highest - 1;
        // The slots the window moves over belong to the skipped numbers now.
        if (seq - s->highest >= CHECK_SEQ_WINDOW) {
            std::memset(s->window, 0, sizeof(s->window));
        } else {
            // A bit left from one window earlier would make a late arrival look like a duplicate.
            for (std::uint32_t q = s->highest + 1; q < seq; q++) {
                window_clear(s, q);
            }
        }
        s->gaps += skipped;
        s->highest = seq;
        s->received++;
        window_set(s, seq);
        return CHECK_SEQ_NEW;
    }
    const bool in_window = s->highest - seq < CHECK_SEQ_WINDOW;
    if (seq < s->base) {
        // Earlier than anything heard: the stream as heard starts here now.
        // Only what the window still covers can be told apart from a
        // duplicate, so anything older fills nothing.
        if (!in_window) {
            s->reordered++;
            return CHECK_SEQ_REORDERED;
        }
        // With base 10, hearing 7 adds 2 gaps, for 8 and 9.
        s->gaps += s->base - seq - 1;
        s->base = seq;
        s->received++;
        s->reordered++;
        window_set(s, seq);
        return CHECK_SEQ_REORDERED;
    }
    if (!in_window) {
        // Whether this number was heard before is no longer known, so its gap stays.
        s->reordered++;
        return CHECK_SEQ_REORDERED;
    }
    if (window_test(s, seq)) {
        s->duplicates++;
        return CHECK_SEQ_DUPLICATE;
    }
    window_set(s, seq);
    s->received++;
    s->reordered++;
    if (s->gaps > 0) {
        s->gaps--;
    }
    return CHECK_SEQ_REORDERED;
}

std::uint64_t check_tail_lost(const check_seq_stats *s, std::uint64_t highest_ns,
                              std::uint32_t interval_us, std::uint32_t planned,
                              std::uint64_t now_ns, std::uint64_t grace_ns)
{
    if (!s->started || interval_us == 0 || planned == 0 || s->highest + 1 >= planned) {
        return 0;
    }
    // Also keeps the unsigned subtraction below from wrapping.
    if (now_ns <= highest_ns + grace_ns) {
        return 0;
    }
    const std::uint64_t due =
        (now_ns - highest_ns - grace_ns) / (std::uint64_t{interval_us} * 1000);
    // Caps the estimate at what the peer still planned: with highest 5 of 10 planned, 8 intervals
    // past the grace time count as 4 lost.
    const std::uint64_t left = planned - 1 - s->highest;
    return due < left ? due : left;
}

void check_rtt_add(check_rtt_stats *r, std::uint64_t rtt_ns)
{
    // The first sample sets both extremes, whatever the fields held.
    if (r->samples == 0 || rtt_ns < r->min_ns) {
        r->min_ns = rtt_ns;
    }
    if (r->samples == 0 || rtt_ns > r->max_ns) {
        r->max_ns = rtt_ns;
    }
    r->samples++;
    const auto x = static_cast<double>(rtt_ns);
    r->sum_ns += x;
    r->sum_sq_ns += x * x;
}

double check_rtt_avg_ns(const check_rtt_stats *r)
{
    return r->samples == 0 ? 0.0 : r->sum_ns / static_cast<double>(r->samples);
}

double check_rtt_mdev_ns(const check_rtt_stats *r)
{
    if (r->samples == 0) {
        return 0.0;
    }
    const double n = static_cast<double>(r->samples);
    const double mean = r->sum_ns / n;
    // Mean of the squares minus square of the mean: samples 1 and 3 give 5 - 4 = 1.
    const double var = r->sum_sq_ns / n - mean * mean;
    // Rounding can leave a tiny negative variance for equal samples.
    return var > 0.0 ? std::sqrt(var) : 0.0;
}
