// Sequence and round-trip accounting of one peer.

#include "check/check_stats.h"

#include "util/util.h"

#include <cmath>
#include <cstring>

namespace
{

// A schedule's microseconds in the nanoseconds of our clock (a double: a
// forged schedule cannot overflow it).
double ns_of_us(double us)
{
    return us * static_cast<double>(NSEC_PER_USEC);
}

// The bitmap is a ring: numbers a multiple of CHECK_SEQ_WINDOW apart share one bit. The answer
// therefore holds only for a number within the window that ends at `highest`, which callers check
// first.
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

// Keeps `gaps` as the count of numbers between `base` and `highest` not heard so far. Hearing 5,
// 8, 6 sets base 5, then gaps 2 (6 and 7), then gaps 1 when 6 arrives late. A second 6 finds its
// bit set and changes only `duplicates`.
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
            // A jump of a full window or more leaves no old slot valid, so one wipe replaces a
            // loop that could run over billions of numbers.
            std::memset(s->window, 0, sizeof(s->window));
        } else {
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
    // `seq` is at most `highest` from here on, so the unsigned subtraction cannot wrap.
    const bool in_window = s->highest - seq < CHECK_SEQ_WINDOW;
    if (seq < s->base) {
        // Earlier than anything heard: the stream as heard starts here now.
        // Only what the window still covers can be told apart from a
        // duplicate, so anything older fills nothing.
        if (!in_window) {
            s->reordered++;
            return CHECK_SEQ_REORDERED;
        }
        // With base 10 and seq 7, only 8 and 9 become gaps; 7 itself was never counted as one.
        s->gaps += s->base - seq - 1;
        s->base = seq;
        s->received++;
        s->reordered++;
        window_set(s, seq);
        return CHECK_SEQ_REORDERED;
    }
    // Its bit now belongs to a newer number, so late and duplicate look alike; `received` and
    // `gaps` stay as they are.
    if (!in_window) {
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

// Counts clear bits from `from` to `highest`, clamped to `base` and to what the window still
// remembers. The 64-bit counter lets the loop end even when `highest` is the largest 32-bit value.
std::uint64_t check_seq_missing_from(const check_seq_stats *s, std::uint64_t from)
{
    if (!s->started || from > s->highest) {
        return 0;
    }
    std::uint64_t first = from > s->base ? from : s->base;
    if (s->highest - first >= CHECK_SEQ_WINDOW) {
        first = s->highest - CHECK_SEQ_WINDOW + 1;
    }
    std::uint64_t missing = 0;
    for (std::uint64_t q = first; q <= s->highest; q++) {
        missing += window_test(s, static_cast<std::uint32_t>(q)) ? 0 : 1;
    }
    return missing;
}

// The offset is the arrival time less the probe's scheduled time, so a constant difference between
// the two clocks is in every offset alike. The spread between minimum and maximum reflects varying
// delay.
void check_late_add(check_late_stats *l, std::uint32_t seq, std::uint32_t interval_us,
                    std::uint64_t arrival_ns)
{
    const double offset = static_cast<double>(arrival_ns) -
                          ns_of_us(static_cast<double>(seq) * static_cast<double>(interval_us));
    if (!l->started || offset < l->offset_min_ns) {
        l->offset_min_ns = offset;
    }
    if (!l->started || offset > l->offset_max_ns) {
        l->offset_max_ns = offset;
    }
    l->started = true;
}

// Returns the first number that may still be on its way; those below it are overdue. With a 1 ms
// interval, a latest offset of 2 ms, a 1 ms margin and now at 8 ms, slack is 5 ms and the result
// is 6. Zero means nothing can be called overdue yet.
std::uint64_t check_late_first_pending(const check_late_stats *l, std::uint32_t interval_us,
                                       std::uint64_t now_ns, std::uint64_t margin_ns)
{
    if (!l->started || interval_us == 0) {
        return 0;
    }
    // Probe q is due by q x interval + the latest offset + the margin.
    const double slack =
        static_cast<double>(now_ns) - l->offset_max_ns - static_cast<double>(margin_ns);
    if (slack < 0.0) {
        return 0;
    }
    const double due = std::floor(slack / ns_of_us(static_cast<double>(interval_us))) + 1.0;
    // Capped before the cast, since converting a double beyond the integer's range is undefined;
    // the cap still exceeds any 32-bit sequence number.
    return due > 1e18 ? std::uint64_t{1} << 60 : static_cast<std::uint64_t>(due);
}

// Adds overdue holes below `highest` to the overdue tail above it. With highest 9, planned 12 and
// first pending 13, the tail adds 2: probes 10 and 11. A stopped peer, or a planned count of zero,
// gets no tail.
std::uint64_t check_lost_at(const check_seq_stats *s, const check_late_stats *l,
                            std::uint32_t interval_us, std::uint32_t planned, std::uint64_t now_ns,
                            std::uint64_t margin_ns, bool stopped)
{
    if (!s->started) {
        return 0;
    }
    const std::uint64_t pending_from = check_late_first_pending(l, interval_us, now_ns, margin_ns);
    const std::uint64_t pending = check_seq_missing_from(s, pending_from);
    // Holes not yet due are taken off, held at zero so the unsigned result cannot wrap.
    std::uint64_t lost = s->gaps > pending ? s->gaps - pending : 0;
    if (stopped || planned == 0) {
        return lost;
    }
    const std::uint64_t tail_end = pending_from < planned ? pending_from : planned;
    if (tail_end > std::uint64_t{s->highest} + 1) {
        lost += tail_end - s->highest - 1;
    }
    return lost;
}

void check_size_record(check_size_stream *z, std::uint32_t slot_seq, std::uint32_t bytes)
{
    if (!z->started || slot_seq < z->base) {
        z->base = slot_seq;
    }
    if (!z->started || slot_seq > z->highest) {
        z->highest = slot_seq;
    }
    z->started = true;
    z->received++;
    z->bytes = bytes;
}

// Loss is the span of slots less the arrivals: base 4, highest 10 and 5 received give 7 - 5 = 2.
// Repeats count as arrivals too, so `received` can exceed the span, which yields 0.
std::uint64_t check_size_lost(const check_size_stream *z)
{
    if (!z->started) {
        return 0;
    }
    const std::uint64_t span = std::uint64_t{z->highest} - z->base + 1;
    return span > z->received ? span - z->received : 0;
}

void check_rtt_add(check_rtt_stats *r, std::uint64_t rtt_ns)
{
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

// Standard deviation from the running sums, so no samples are stored: the root of the mean square
// less the squared mean. Samples 2 and 4 give 10 - 9 = 1, hence 1.
double check_rtt_mdev_ns(const check_rtt_stats *r)
{
    if (r->samples == 0) {
        return 0.0;
    }
    const double n = static_cast<double>(r->samples);
    const double mean = r->sum_ns / n;
    const double var = r->sum_sq_ns / n - mean * mean;
    // Rounding can leave a tiny negative variance for equal samples.
    return var > 0.0 ? std::sqrt(var) : 0.0;
}

double check_loss_pct(std::uint64_t lost, std::uint64_t sent)
{
    return sent == 0 ? 0.0 : 100.0 * static_cast<double>(lost) / static_cast<double>(sent);
}
