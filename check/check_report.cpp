// The verdict and the summaries of a finished check.

#include "check/check_report.h"

#include "util/util.h"

#include <arpa/inet.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

namespace
{

// Nanoseconds in the summaries' units.
double ms_of(double ns)
{
    return ns / static_cast<double>(NSEC_PER_MSEC);
}

// The cast comes before the division, so the fraction survives: 1500000000 ns gives 1.5, where an
// integer division would give 1.
double seconds_of(std::uint64_t ns)
{
    return static_cast<double>(ns) / static_cast<double>(NSEC_PER_SEC);
}

double seconds_of_ms(std::uint64_t ms)
{
    return static_cast<double>(ms) / static_cast<double>(MSEC_PER_SEC);
}

// Holds the text inside a struct so that it can be returned by value. Callers pass
// address_of(x).text straight to fprintf: the temporary lives to the end of that full expression,
// so the pointer must not be kept beyond it.
struct address_text {
    char text[INET_ADDRSTRLEN];
};

// Takes the address in network byte order, as it goes into s_addr unchanged, and returns its
// dotted form.
address_text address_of(std::uint32_t address)
{
    address_text a;
    in_addr in;
    in.s_addr = address;
    // A failed conversion still has to leave a terminated string, as callers print the text
    // without a check.
    if (inet_ntop(AF_INET, &in, a.text, sizeof(a.text)) == nullptr) {
        a.text[0] = '?';
        a.text[1] = '\0';
    }
    return a;
}

// The name the address was given by in the expected hosts, or null.
const char *host_name_of(const check_node *node, std::uint32_t address)
{
    // The names are optional even when hosts are given, so the array is tested before it is read.
    // With an address listed twice the first entry gives the name; an address not in the list
    // gives null.
    for (int i = 0; node->config.host_names != nullptr && i < node->config.host_count; i++) {
        if (node->config.hosts[i] == address) {
            return node->config.host_names[i];
        }
    }
    return nullptr;
}

// Probes the peer sent while we listened: the ones heard and the ones lost.
std::uint64_t peer_sent(const check_node *node, const check_peer *peer)
{
    return peer->seq.received + check_peer_lost(node, peer);
}

// Length of the run from the join to its end. The times are unsigned, so an end at or before the
// join must be caught first: the difference would wrap to a huge number instead of going negative.
double duration_s(const check_node *node)
{
    return node->end_ns > node->join_ns ? seconds_of(node->end_ns - node->join_ns) : 0.0;
}

// From the start of the node (the transport brought up) to the join.
double joined_after_s(const check_node *node)
{
    return node->join_ns > node->start_ns ? seconds_of(node->join_ns - node->start_ns) : 0.0;
}

// A summary of a node still running (check_node_so_far), not of a finished run.
bool so_far(const check_node *node)
{
    return node->state == CHECK_NODE_RUNNING;
}

// A time of the run, in seconds from the join.
double at_s(const check_node *node, std::uint64_t ns)
{
    // A time before the join shows as 0.0 rather than wrapping. With a join at 5 s, an event at
    // 7.5 s gives 2.5 and one at 4 s gives 0.
    return ns > node->join_ns ? seconds_of(ns - node->join_ns) : 0.0;
}

// The first record of its address: the one that speaks for the node.
bool first_of_address(const check_node *node, int index)
{
    // Looks back over the records before this one. One address may hold several runs, each with
    // its own record: for addresses A, B, A the answers are true, true, false, so a tally guarded
    // by this counts A once.
    for (int i = 0; i < index; i++) {
        if (node->peers[i].address == node->peers[index].address) {
            return false;
        }
    }
    return true;
}

// What the runs heard from one address say together.
struct address_view {
    // True when at least one run of the address counts; the tallies per address ask this before
    // anything else.
    bool counts;
    // One run that hears us is enough for the whole address.
    bool hears_us;
    bool ended_early; // every run that does not hear us ended too early to tell
    // More than one run, none of them marked as alive beside another; exclusive with alongside.
    bool restarted;
    bool alongside; // two of its runs alive at once
    bool forged;    // someone else spoke for one of its runs: its hearing us is not judged
};

// Declared ahead because view_of needs it, while its definition rests on peer_short further down.
bool short_unheard(const check_node *node, const check_peer *peer);

// Folds the records of one address into a single view, in one pass over the table. An address
// without a record gives the starting values: ended_early true and the rest false.
address_view view_of(const check_node *node, std::uint32_t address)
{
    address_view v{};
    // The other flags ask whether some run has a property and start false; this one asks whether
    // all do, so it starts true and a single counterexample clears it.
    v.ended_early = true;
    int runs = 0;
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        if (peer->address != address) {
            continue;
        }
        runs++;
        v.counts = v.counts || check_peer_counts(node, peer);
        v.hears_us = v.hears_us || peer->hears_us;
        v.forged = v.forged || check_peer_forged(peer);
        v.alongside = v.alongside || peer->alongside;
        // A run clears the flag only if it does not hear us and has neither excuse: ending too
        // early, or sending so slowly that its reports could not reach us yet. With one excused
        // run and one without excuse at an address, the flag is false and the address can be
        // called deaf.
        if (!peer->hears_us && !check_peer_ended_early(node, peer) && !short_unheard(node, peer)) {
            v.ended_early = false;
        }
    }
    // Worked out after the loop, since a later record can still raise the run count or set
    // alongside.
    v.restarted = runs > 1 && !v.alongside;
    return v;
}

// Gives the same answer as view_of(...).counts but stops at the first run that counts. An address
// never heard gives false, which is how a host is found missing; callers leave out this node's own
// address themselves.
bool address_counts(const check_node *node, std::uint32_t address)
{
    for (int i = 0; i < node->peer_count; i++) {
        if (node->peers[i].address == address && check_peer_counts(node, &node->peers[i])) {
            return true;
        }
    }
    return false;
}

// Gives false for every address when no hosts were configured, so callers test host_count first;
// otherwise each peer would look like an extra one.
bool expected_host(const check_node *node, std::uint32_t address)
{
    for (int i = 0; i < node->config.host_count; i++) {
        if (node->config.hosts[i] == address) {
            return true;
        }
    }
    return false;
}

// Size slot `slot` passes with `peer` both ways: its probes of that size
// heard without loss here, and ours there, as its report says.
bool size_passes(const check_peer *peer, int slot)
{
    // Slot numbers mean the same size on both sides only while the size lists agree. The bound is
    // tested here too, before the slot is used as an index below.
    if (peer->sizes_differ || slot >= peer->size_count) {
        return false;
    }
    const check_size_stream *z = &peer->sizes[slot];
    // The shift binds tighter than the &, so this picks one bit per slot: a mask of binary 101
    // says that slots 0 and 2 passed there and slot 1 did not. A slot with nothing received fails,
    // although its loss may be zero.
    return z->received > 0 && check_size_lost(z) == 0 && (peer->out_sizes_passed >> slot & 1) != 0;
}

// A run whose figures decide the verdict: it counts, and nobody else spoke
// for it. A stray probe says nothing about the cluster.
bool judged(const check_node *node, const check_peer *peer)
{
    return check_peer_counts(node, peer) && !check_peer_forged(peer);
}

// The node's own active MTU and that of a peer judged differ (both known).
bool mtu_differs(const check_node *node, const check_peer *peer)
{
    return node->active_mtu > 0 && peer->mtu != 0 && peer->mtu != node->active_mtu &&
           judged(node, peer);
}

// Stricter than check_peer_stopped alone: the verdict and the findings use this, while the line of
// a single peer in text_peer shows the bare fact, also for a run that is not judged.
bool peer_stopped(const check_node *node, const check_peer *peer)
{
    return judged(node, peer) && check_peer_stopped(node, peer);
}

bool peer_silent(const check_node *node, const check_peer *peer)
{
    return judged(node, peer) && peer->silences > 0;
}

// A peer judged whose probes fell materially short of its schedule.
bool peer_short(const check_node *node, const check_peer *peer)
{
    // Compares the probes planned for the peer with the span it sent, and hands over the silence
    // figure as well; check_short alone decides what is material, for a peer here and for this
    // node in node_short.
    return judged(node, peer) && check_short(check_peer_planned(peer), check_peer_sent_span(peer),
                                             check_peer_silence_probes(node, peer));
}

// A peer that fell short and does not hear us, heard for less than its
// report blocks take to come round every peer it hears at the rate it
// kept: it could not have told us yet, whatever it hears.
bool short_unheard(const check_node *node, const check_peer *peer)
{
    // The excuse exists only for a peer that is short. One that kept its rate and still does not
    // hear us gets no allowance here, and one that hears us needs none.
    if (peer->hears_us || !peer_short(node, peer)) {
        return false;
    }
    const std::uint64_t sent = check_peer_sent_span(peer);
    const std::uint64_t span_ns = peer->highest_send_ns - peer->base_send_ns;
    // A span between n probes holds n - 1 intervals: 11 probes over 1 s were kept 100 ms apart.
    // With one probe or none there is no interval to divide by, so the span itself is taken and
    // the division by zero avoided.
    const std::uint64_t kept_ns = sent > 1 ? span_ns / (sent - 1) : span_ns;
    // A room of zero would divide by zero on the next line; counting it as one gives the longest
    // cycle instead.
    const std::uint64_t room = peer->block_room > 0 ? peer->block_room : 1;
    // Division rounded up: 10 peers heard with room for 4 in a block take 3 probes to report, not
    // 2.
    const std::uint64_t cycle = (peer->peers_heard + room - 1) / room;
    constexpr std::uint64_t WAY_NS = 100 * NSEC_PER_MSEC;
    // One interval of ours, one more than the cycle at the peer's real pace, and 100 ms for the
    // way. With an interval of 20 ms, a kept pace of 100 ms and a cycle of 3 this is 20 + 4 * 100
    // + 100 = 520 ms.
    const std::uint64_t needed =
        std::uint64_t{node->interval_us} * NSEC_PER_USEC + (cycle + 1) * kept_ns + WAY_NS;
    // Measured from the first to the highest probe heard, not to the end of our run, so time after
    // the peer fell silent does not count as a chance to report. In the example above a peer heard
    // for 400 ms is excused and one heard for 600 ms is not.
    return peer->highest_ns - peer->first_ns < needed;
}

// The same test as peer_short, applied to this node's own schedule; seq_next serves as the number
// of probes sent.
bool node_short(const check_node *node)
{
    return check_short(check_node_planned(node), node->seq_next, check_node_silence_probes(node));
}

// Zero for a run that is not judged, so the sums and the "lossy" tests can use the result without
// asking again. The bare figure stays visible in the peer's own line.
std::uint64_t peer_lost_judged(const check_node *node, const check_peer *peer)
{
    return judged(node, peer) ? check_peer_lost(node, peer) : 0;
}

// The counterpart for our probes lost at the peer. The figure comes from the peer's reports, so a
// forged run must not add to it.
std::uint64_t peer_out_lost_judged(const check_node *node, const check_peer *peer)
{
    return judged(node, peer) ? peer->out_lost : 0;
}

// A size passes if no run that is judged and not superseded fails it. With no such run the answer
// is true, which proves nothing; that is why callers also ask whether a peer was heard at all.
bool slot_passes(const check_node *node, int slot)
{
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        if (peer->superseded || !judged(node, peer)) {
            continue;
        }
        if (!size_passes(peer, slot)) {
            return false;
        }
    }
    return true;
}

int largest_passed(const check_node *node, int counted)
{
    if (counted == 0) {
        // Without a counted peer slot_passes would agree to each size, and the largest configured
        // one would be claimed as passed.
        return -1;
    }
    int largest = -1;
    for (int slot = 0; slot < node->config.size_count; slot++) {
        const auto size = static_cast<int>(node->config.sizes[slot]);
        // Compares the sizes themselves, so they may be configured in any order: with 1400, 9000
        // and 4000, where only 9000 fails, the result is 4000. Testing the size first spares the
        // walk over the peers for sizes that cannot win. The result stays -1 when none passes.
        if (size > largest && slot_passes(node, slot)) {
            largest = size;
        }
    }
    return largest;
}

} // namespace

// These words end the text report and fill the "verdict" field of the JSON report, so a changed
// word changes both outputs.
const char *check_verdict_name(check_verdict_kind kind)
{
    // There is no default label, which lets a compiler that warns about unhandled enumerators
    // point at a kind added without a word. A value outside the enumeration falls through to "?".
    switch (kind) {
    case CHECK_VERDICT_OK:
        return "ok";
    case CHECK_VERDICT_DEAF:
        return "deaf";
    case CHECK_VERDICT_FORGED:
        return "forged";
    case CHECK_VERDICT_MISSING:
        return "missing";
    case CHECK_VERDICT_STOPPED:
        return "stopped";
    case CHECK_VERDICT_EXTRA:
        return "extra";
    case CHECK_VERDICT_MTU:
        return "mtu";
    case CHECK_VERDICT_GAP:
        return "gap";
    case CHECK_VERDICT_SHORT:
        return "short";
    case CHECK_VERDICT_LOSS:
        return "loss";
    }
    return "?";
}

// Works in three steps: one pass over the records fills the tallies, the expected hosts or the
// expected number give missing and extra, and a ladder of conditions picks the single kind. The
// tallies stay in the result whatever kind wins, and text_findings and report_json read them. It
// leaves the node unchanged, so it can also run on one still going.
check_verdict check_verdict_of(const check_node *node)
{
    check_verdict v{};
    // The configured number includes this node: 4 expected nodes mean 3 peers. -1 stands for no
    // expectation, as 0 is a valid answer for a cluster of one.
    v.peers_expected = node->config.expected_nodes > 0 ? node->config.expected_nodes - 1 : -1;
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        // Everything in this block is counted once per address, so a peer that restarted is one
        // peer heard, not two. What follows the block is counted per run, as each run has its own
        // sequence and its own losses.
        if (first_of_address(node, i)) {
            const address_view a = view_of(node, peer->address);
            v.restarted += a.restarted ? 1 : 0;
            v.alongside += a.alongside ? 1 : 0;
            // An address with no run that counts goes into uncounted and nowhere else in this
            // block: it is neither heard nor deaf nor extra.
            if (!a.counts) {
                v.uncounted++;
            } else {
                v.peers_heard++;
                v.peers_hearing_us += a.hears_us ? 1 : 0;
                // Called deaf only when no run at the address hears us, at least one had the time
                // to say so, and none is forged. text_findings repeats this condition to name the
                // same addresses, so the two must change together.
                v.deaf += !a.hears_us && !a.ended_early && !a.forged ? 1 : 0;
                if (node->config.host_count > 0 && !expected_host(node, peer->address)) {
                    v.extra++;
                }
            }
        }
        v.lost += peer_lost_judged(node, peer);
        const std::uint64_t out_lost = peer_out_lost_judged(node, peer);
        if (out_lost > 0) {
            v.out_lost += out_lost;
            v.out_lossy_peers++;
        }
        v.stopped += peer_stopped(node, peer) ? 1 : 0;
        v.silent += peer_silent(node, peer) ? 1 : 0;
        v.short_peers += peer_short(node, peer) ? 1 : 0;
        // A superseded run is left out, so an address that came back with another MTU is held to
        // the run that still speaks for it.
        v.mtu_differ += !peer->superseded && mtu_differs(node, peer) ? 1 : 0;
        // Counts runs, also those that do not count otherwise: a forged run is by definition not
        // judged, so asking judged here would leave this at zero.
        v.forged += check_peer_forged(peer) ? 1 : 0;
    }
    v.self = check_node_deaf(node);
    // Checks that found no place in the table add one in total, because only their probes are
    // counted: 2 in the table and 500 probes beyond it give 3.
    v.other_checks = node->other_check_count + (node->other_checks_beyond > 0 ? 1 : 0);
    // A host list takes precedence over a mere number, because it tells which node is missing. One
    // host gone and one stranger present then show as one missing and one extra, where the numbers
    // alone would cancel out.
    if (node->config.host_count > 0) {
        for (int h = 0; h < node->config.host_count; h++) {
            const std::uint32_t host = node->config.hosts[h];
            // Our own address may stand in the list, as the same list can serve each node; it is
            // skipped since this node is not among its own peers.
            v.missing += host != node->address && !address_counts(node, host) ? 1 : 0;
        }
    } else if (v.peers_expected >= 0) {
        // At most one of the two is above zero: 3 expected and 5 heard give 0 missing and 2 extra.
        // Without hosts and without a number both stay zero, so the verdict cannot rest on them.
        v.missing = v.peers_expected > v.peers_heard ? v.peers_expected - v.peers_heard : 0;
        v.extra = v.peers_heard > v.peers_expected ? v.peers_heard - v.peers_expected : 0;
    }
    // Needs the final peers_heard, so it has to follow the loop over the records.
    v.largest_size_passed = largest_passed(node, v.peers_heard);
    v.short_self = node_short(node);
    // The first condition that holds names the verdict, so the order is the ranking: 1 peer
    // missing and 20 probes lost give "missing". This node's own deafness comes first, because a
    // node that hears nothing cannot judge the others. A new kind needs its place here as well as
    // in check_verdict_name.
    if (v.self != CHECK_DEAF_NONE) {
        v.kind = CHECK_VERDICT_DEAF;
    } else if (v.deaf > 0 || v.missing > 0) {
        // A peer that is heard but does not hear us ranks with one not heard at all;
        // CHECK_VERDICT_DEAF is kept for this node itself.
        v.kind = CHECK_VERDICT_MISSING;
    } else if (v.stopped > 0) {
        v.kind = CHECK_VERDICT_STOPPED;
    } else if (v.extra > 0 || node->peers_overflow > 0) {
        // Runs beyond the peer table count as extra even when no expectation was given, since they
        // could not be followed.
        v.kind = CHECK_VERDICT_EXTRA;
    } else if (v.mtu_differ > 0) {
        v.kind = CHECK_VERDICT_MTU;
    } else if (v.silent > 0 || node->stalls > 0) {
        // A stall of this node gives the same kind as a peer's silence; the findings tell the two
        // apart.
        v.kind = CHECK_VERDICT_GAP;
    } else if (v.short_self || v.short_peers > 0) {
        v.kind = CHECK_VERDICT_SHORT;
    } else if (v.lost > 0 || v.out_lost > 0 || node->send_failures > 0) {
        v.kind = CHECK_VERDICT_LOSS;
    } else if (v.forged > 0) {
        // Last before "ok", because forged runs are kept out of most tallies above: each finding
        // that is ours to judge outranks them.
        v.kind = CHECK_VERDICT_FORGED;
    } else {
        v.kind = CHECK_VERDICT_OK;
    }
    return v;
}

namespace
{

// Writes one record as one line. The first figures are printed for each run, the later parts only
// when they apply, and the newline comes at the very end, so each added part must start with its
// own comma.
void text_peer(const check_node *node, const check_peer *peer, std::FILE *out)
{
    const std::uint64_t sent = peer_sent(node, peer);
    const std::uint64_t lost = check_peer_lost(node, peer);
    std::fprintf(out,
                 "%s: %" PRIu64 " sent, %" PRIu64 " received, %.1f%% loss, %" PRIu64
                 " duplicates, %" PRIu64 " reordered, ",
                 address_of(peer->address).text, sent, peer->seq.received,
                 check_loss_pct(lost, sent), peer->seq.duplicates, peer->seq.reordered);
    // Without a sample there is no minimum or average to show, so a dash takes the place of four
    // zeros that would read as a measurement.
    if (peer->rtt.samples > 0) {
        std::fprintf(
            out, "rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms",
            ms_of(static_cast<double>(peer->rtt.min_ns)), ms_of(check_rtt_avg_ns(&peer->rtt)),
            ms_of(static_cast<double>(peer->rtt.max_ns)), ms_of(check_rtt_mdev_ns(&peer->rtt)));
    } else {
        std::fprintf(out, "rtt -");
    }
    // Tried in order: a run that hears us needs no excuse, then the two excuses that view_of also
    // accepts, and a plain "no" only when neither applies.
    std::fprintf(out, ", hears us: %s",
                 peer->hears_us                       ? "yes"
                 : check_peer_ended_early(node, peer) ? "no (its run ended before it could tell)"
                 : short_unheard(node, peer) ? "no (short: its reports could not come round yet)"
                                             : "no");
    if (peer->reports > 0 && check_peer_forged(peer)) {
        std::fprintf(out, ", ours there: not believed");
    } else if (peer->reports > 0) {
        // One operand is widened first so that the sum is made in 64 bits. The base of the
        // percentage is what the peer accounts for, not what we sent: 95 received and 5 lost there
        // make 100, whatever seq_next says.
        const std::uint64_t out_sent = std::uint64_t{peer->out_received} + peer->out_lost;
        std::fprintf(out, ", ours there: %" PRIu32 " of %" PRIu64 " received, %.1f%% loss",
                     peer->out_received, out_sent, check_loss_pct(peer->out_lost, out_sent));
    }
    std::fprintf(out, ", longest silence %.2f s", seconds_of(peer->longest_gap_ns));
    if (peer->silences > 0) {
        std::fprintf(out, " from %.2f s (%" PRIu32 " above %.2f s)",
                     at_s(node, peer->longest_gap_from_ns), peer->silences,
                     seconds_of(check_peer_gap_threshold_ns(node, peer)));
    }
    if (check_peer_stopped(node, peer)) {
        std::fprintf(out, ", stopped at %.2f s", at_s(node, peer->last_ns));
    }
    if (check_peer_forged(peer)) {
        std::fprintf(out,
                     ", forged: %" PRIu64 " duplicates that differ, %" PRIu64 " reports refused",
                     peer->forged_duplicates, peer->refused_reports);
    }
    if (peer_short(node, peer)) {
        std::fprintf(out, ", short: %" PRIu64 " of %" PRIu64 " planned sent",
                     check_peer_sent_span(peer), check_peer_planned(peer));
    }
    // Two runs alive at once are not a restart, so alongside is asked first. earlier_runs counts
    // the runs before this one, hence the + 1: one earlier run makes this run 2.
    if (peer->alongside) {
        std::fprintf(out, ", alongside another run at this address");
    } else if (peer->earlier_runs > 0) {
        std::fprintf(out, ", restarted (run %d at this address)", peer->earlier_runs + 1);
    }
    if (mtu_differs(node, peer)) {
        std::fprintf(out, ", active MTU %u", static_cast<unsigned>(peer->mtu));
    }
    if (!check_peer_counts(node, peer)) {
        std::fprintf(out, ", not counted (heard %.2f s, does not hear us)",
                     seconds_of(peer->highest_ns - peer->first_ns));
    }
    // Last, so that what a line says before it stays where it was. A name
    // is what the user typed: printed as text, every other byte escaped.
    const char *name = host_name_of(node, peer->address);
    if (name != nullptr) {
        std::fprintf(out, ", host ");
        for (const char *c = name; *c != '\0'; c++) {
            // Without the cast a byte above 0x7f could be negative where char is signed, and would
            // be widened to ffffff.. in the %02x below.
            const auto byte = static_cast<unsigned char>(*c);
            // A space is escaped too, so the name remains one word in the line, and so is the
            // backslash, so that a \x in the output can only come from an escape: "a b" is printed
            // as a\x20b.
            if (byte > 0x20 && byte < 0x7f && byte != '\\') {
                std::fputc(byte, out);
            } else {
                std::fprintf(out, "\\x%02x", byte);
            }
        }
    }
    std::fprintf(out, "\n");
}

// The nodes that make one finding, named: "10.77.1.2, 10.77.1.3".
template <typename Pred> void text_names(const check_node *node, std::FILE *out, Pred pred)
{
    // Empty before the first name and ", " after it, so the list has no trailing separator. The
    // predicate sees only the first record of each address; one that asks about any run there has
    // to walk the records itself, as those for forged and lossy runs do.
    const char *sep = "";
    for (int i = 0; i < node->peer_count; i++) {
        if (first_of_address(node, i) && pred(&node->peers[i])) {
            std::fprintf(out, "%s%s", sep, address_of(node->peers[i].address).text);
            sep = ", ";
        }
    }
}

// Prints a line for each finding, whether or not it decided the verdict. `v` has to come from
// check_verdict_of on the same node in the same state, as the names are worked out afresh here
// beside the numbers in `v`.
void text_findings(const check_node *node, const check_verdict &v, std::FILE *out)
{
    if (node->config.start_window_ms > 0) {
        std::fprintf(out, "start window %.1f s: ", seconds_of_ms(node->config.start_window_ms));
        // The run proper starts when the window closes, so its start measured from the join is the
        // time waited.
        const double waited = at_s(node, node->run_start_ns);
        if (node->window_never_came == 0) {
            // The hosts can be named only from a list; with a bare number the report can say no
            // more than how many did not come.
            std::fprintf(out, "every expected node heard after %.2f s\n", waited);
        } else if (node->config.host_count > 0) {
            std::fprintf(out, "waited %.2f s; never came: ", waited);
            const char *sep = "";
            for (int h = 0; h < node->config.host_count; h++) {
                if (!node->host_seen_at_window[h]) {
                    std::fprintf(out, "%s%s", sep, address_of(node->config.hosts[h]).text);
                    sep = ", ";
                }
            }
            std::fprintf(out, "\n");
        } else {
            std::fprintf(out, "waited %.2f s; never came: %d of %d expected peers\n", waited,
                         node->window_never_came, v.peers_expected);
        }
    }
    if (node->config.size_count > 1) {
        std::fprintf(out, "sizes passed both ways with every peer:");
        for (int slot = 0; slot < node->config.size_count; slot++) {
            // The second condition keeps a size from being called passed when there was nobody to
            // pass it with.
            std::fprintf(out, " %u %s", node->config.sizes[slot],
                         slot_passes(node, slot) && v.peers_heard > 0 ? "yes" : "no");
        }
        // -1 means that no size passed, and is put into words rather than printed.
        if (v.largest_size_passed > 0) {
            std::fprintf(out, "; largest %d\n", v.largest_size_passed);
        } else {
            std::fprintf(out, "; largest none\n");
        }
    }
    switch (v.self) {
    case CHECK_DEAF_NO_RECEIVES:
        std::fprintf(out, "deaf: this node's receive queue never held a buffer: it could hear "
                          "nothing\n");
        break;
    case CHECK_DEAF_NOT_SELF:
        std::fprintf(out,
                     "deaf: none of this node's %" PRIu32 " probes came back from the group: it "
                     "hears nothing of the cluster\n",
                     node->seq_next);
        break;
    case CHECK_DEAF_NONE:
        break;
    }
    if (node->peers_overflow > 0) {
        std::fprintf(out,
                     "peer table full: %" PRIu64 " probes from runs beyond its %d peers not "
                     "followed (every place held by a run still going)\n",
                     node->peers_overflow, CHECK_MAX_PEERS);
    }
    if (v.forged > 0) {
        std::fprintf(out, "forged: ");
        // text_names hands over the first record of an address, yet the forged run may be a later
        // one, so all the records of that address are searched.
        text_names(node, out, [node](const check_peer *peer) {
            for (int i = 0; i < node->peer_count; i++) {
                if (node->peers[i].address == peer->address && check_peer_forged(&node->peers[i])) {
                    return true;
                }
            }
            return false;
        });
        std::fprintf(out, " (probes under its run that differ from the ones first heard, or "
                          "reports that contradict ours or its own): someone else speaks for it; "
                          "what it says is not judged\n");
    }
    if (node->stalls > 0) {
        // The longest; the JSON counts them all.
        std::fprintf(out,
                     "stall: this node did not run for %.2f s from %.2f s: the silence was its "
                     "own, not its peers'\n",
                     seconds_of(node->stall_ns), at_s(node, node->stall_from_ns));
    }
    if (v.short_self) {
        // The shortfall printed below is an unsigned difference, taken only after node_short found
        // the number sent to be short of the plan.
        const std::uint64_t planned = check_node_planned(node);
        std::fprintf(out,
                     "short: this node sent %" PRIu32 " of %" PRIu64 " probes planned (%" PRIu64
                     " short): it did not keep its rate (starved, stalled or descheduled)\n",
                     node->seq_next, planned, planned - node->seq_next);
    }
    // A hint for reading the loss figures; this counter takes no part in the verdict itself.
    if (node->recv_dry > 0) {
        std::fprintf(out,
                     "receive queue ran dry %" PRIu64 " times: loss seen then may be this node's "
                     "own, not the fabric's\n",
                     node->recv_dry);
    }
    if (v.missing > 0) {
        if (node->config.host_count > 0) {
            std::fprintf(out, "missing: ");
            const char *sep = "";
            for (int h = 0; h < node->config.host_count; h++) {
                const std::uint32_t host = node->config.hosts[h];
                // The same test that raised v.missing, so the names listed match the number
                // counted.
                if (host != node->address && !address_counts(node, host)) {
                    std::fprintf(out, "%s%s", sep, address_of(host).text);
                    sep = ", ";
                }
            }
            std::fprintf(out, "\n");
        } else {
            std::fprintf(out, "missing: %d of %d expected peers not heard\n", v.missing,
                         v.peers_expected);
        }
    }
    if (v.deaf > 0) {
        std::fprintf(out, "not hearing us: ");
        text_names(node, out, [node](const check_peer *peer) {
            const address_view a = view_of(node, peer->address);
            return a.counts && !a.hears_us && !a.ended_early && !a.forged;
        });
        std::fprintf(out, "\n");
    }
    if (v.extra > 0) {
        if (node->config.host_count > 0) {
            std::fprintf(out, "extra: ");
            text_names(node, out, [node](const check_peer *peer) {
                return address_counts(node, peer->address) && !expected_host(node, peer->address);
            });
            std::fprintf(out, " not among the expected hosts\n");
        } else {
            std::fprintf(out,
                         "extra: %d nodes heard, %d expected besides this one (another check on "
                         "this group, or a wrong -n)\n",
                         v.peers_heard, v.peers_expected);
        }
    }
    // These four findings belong to single runs, so they are not gathered by address: an address
    // with two short runs gets two lines, each with its own figures.
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        if (peer_stopped(node, peer)) {
            std::fprintf(out,
                         "stopped: %s at %.2f s, silent since without the last probe of its run\n",
                         address_of(peer->address).text, at_s(node, peer->last_ns));
        }
        if (peer_silent(node, peer)) {
            std::fprintf(out, "silence: %s %.2f s from %.2f s\n", address_of(peer->address).text,
                         seconds_of(peer->longest_gap_ns), at_s(node, peer->longest_gap_from_ns));
        }
        if (peer_short(node, peer)) {
            const std::uint64_t planned = check_peer_planned(peer);
            const std::uint64_t sent = check_peer_sent_span(peer);
            std::fprintf(out,
                         "short: %s sent %" PRIu64 " of %" PRIu64
                         " probes planned while heard (%" PRIu64
                         " short): it did not keep its rate\n",
                         address_of(peer->address).text, sent, planned, planned - sent);
        }
        // Superseded runs are left out here as in the tally, so no line appears that v.mtu_differ
        // does not include.
        if (!peer->superseded && mtu_differs(node, peer)) {
            std::fprintf(
                out,
                "mtu: %s has %u, this node %d: the engine would have to send at the smallest\n",
                address_of(peer->address).text, static_cast<unsigned>(peer->mtu), node->active_mtu);
        }
    }
    if (v.restarted > 0) {
        std::fprintf(out, "restarted: ");
        text_names(node, out, [node](const check_peer *peer) {
            return view_of(node, peer->address).restarted;
        });
        std::fprintf(out, " (a second run at one address)\n");
    }
    if (v.alongside > 0) {
        std::fprintf(out, "two runs at once: ");
        text_names(node, out, [node](const check_peer *peer) {
            return view_of(node, peer->address).alongside;
        });
        std::fprintf(out, " (two runs of this check alive at one address: the check started "
                          "twice there; both are judged)\n");
    }
    if (v.lost > 0) {
        int lossy = 0;
        for (int i = 0; i < node->peer_count; i++) {
            lossy += peer_lost_judged(node, &node->peers[i]) > 0 ? 1 : 0;
        }
        std::fprintf(out, "incoming loss: %" PRIu64 " probes lost from %d of %d peers: ", v.lost,
                     lossy, v.peers_heard);
        text_names(node, out, [node](const check_peer *peer) {
            // Searches all the runs at the address, since the loss may sit in a later one than the
            // record text_names passes in.
            for (int i = 0; i < node->peer_count; i++) {
                if (node->peers[i].address == peer->address &&
                    peer_lost_judged(node, &node->peers[i]) > 0) {
                    return true;
                }
            }
            return false;
        });
        std::fprintf(out, "\n");
    }
    if (v.out_lost > 0) {
        std::fprintf(out, "outgoing loss: %" PRIu64 " of our probes lost at %d of %d peers: ",
                     v.out_lost, v.out_lossy_peers, v.peers_heard);
        text_names(node, out, [node](const check_peer *peer) {
            for (int i = 0; i < node->peer_count; i++) {
                if (node->peers[i].address == peer->address &&
                    peer_out_lost_judged(node, &node->peers[i]) > 0) {
                    return true;
                }
            }
            return false;
        });
        std::fprintf(out, "\n");
    }
}

} // namespace

// Prints the header, a line per run, the traffic that was ignored, the findings, and the verdict
// as the last line. It only reads the node, so it serves a run still going as well as a finished
// one; only the "so far" in the title tells them apart.
void check_report_text(const check_node *node, std::FILE *out)
{
    std::fprintf(out, "--- %s totemiba-check statistics%s ---\nrun %016" PRIx64 ", %.1f s, ",
                 address_of(node->address).text, so_far(node) ? " so far" : "", node->run_id,
                 duration_s(node));
    for (int slot = 0; slot < node->config.size_count; slot++) {
        std::fprintf(out, "%s%u", slot == 0 ? "" : ",", node->config.sizes[slot]);
    }
    std::fprintf(out,
                 " bytes, %g probes/s, %" PRIu64 " probes sent of %" PRIu64
                 " planned, own probes %s, joined after %.2f s\n",
                 node->config.rate, static_cast<std::uint64_t>(node->seq_next),
                 check_node_planned(node),
                 node->self_received > 0 ? "heard back" : "not heard back", joined_after_s(node));
    for (int i = 0; i < node->peer_count; i++) {
        text_peer(node, &node->peers[i], out);
    }
    if (node->non_probe > 0 || node->invalid > 0) {
        std::fprintf(out, "%" PRIu64 " other datagrams, %" PRIu64 " malformed probes ignored\n",
                     node->non_probe, node->invalid);
    }
    if (node->other_version > 0) {
        std::fprintf(out, "%" PRIu64 " probes of another check version ignored\n",
                     node->other_version);
    }
    if (node->unauthenticated > 0) {
        std::fprintf(out, "%" PRIu64 " probes without a valid MAC ignored\n",
                     node->unauthenticated);
    }
    // A tag of 0 means no tag. The number is printed even when the text is known, because another
    // check can be shown by its number only, and the two can then be compared.
    if (node->config.tag != 0) {
        if (node->config.tag_text != nullptr) {
            std::fprintf(out, "check %s (tag %06" PRIx32 ")\n", node->config.tag_text,
                         node->config.tag);
        } else {
            std::fprintf(out, "check tag %06" PRIx32 "\n", node->config.tag);
        }
    }
    for (int i = 0; i < node->other_check_count; i++) {
        const check_other_check *other = &node->other_checks[i];
        std::fprintf(out, "another check on this group: ");
        if (other->tag != 0) {
            std::fprintf(out, "tag %06" PRIx32, other->tag);
        } else {
            std::fprintf(out, "one without a tag");
        }
        std::fprintf(out,
                     ", %" PRIu64
                     " probes from %d addresses ignored (not judged, nor judging this one)\n",
                     other->probes, other->addresses);
    }
    if (node->other_checks_beyond > 0) {
        std::fprintf(out, "%" PRIu64 " probes of still more checks on this group ignored\n",
                     node->other_checks_beyond);
    }
    if (node->own_address_runs > 0) {
        std::fprintf(out,
                     "%" PRIu64 " probes of another run under this node's own address ignored (a "
                     "run of it replayed, or a second check on this address)\n",
                     node->own_address_runs);
    }
    if (node->peers_evicted > 0) {
        std::fprintf(out,
                     "%" PRIu64 " ended runs that did not count gave their places in the "
                     "peer table to new ones\n",
                     node->peers_evicted);
    }
    // Computed once and used for both the findings and the last line, so the two cannot disagree.
    const check_verdict v = check_verdict_of(node);
    text_findings(node, v, out);
    std::fprintf(out, "verdict: %s: %d", check_verdict_name(v.kind), v.peers_heard);
    // Left out when neither side of the comparison exists, that is, when no number of nodes was
    // configured.
    if (v.peers_expected >= 0) {
        std::fprintf(out, " of %d expected", v.peers_expected);
    }
    std::fprintf(out, " peers heard, %d hear us, %" PRIu64 " probes lost", v.peers_hearing_us,
                 v.lost);
    if (v.out_lost > 0) {
        std::fprintf(out, ", %" PRIu64 " of ours lost at %d peer%s", v.out_lost, v.out_lossy_peers,
                     v.out_lossy_peers == 1 ? "" : "s");
    }
    if (node->send_failures > 0) {
        std::fprintf(out, ", %" PRIu64 " sends refused", node->send_failures);
    }
    std::fprintf(out, "\n");
}

namespace
{

using json = nlohmann::ordered_json;

// `value` as printf's "%.*f" writes it, read back: the library writes the
// shortest text that reads as the same double ("0.300" is written 0.3), so
// the number is the one the fixed notation gives. NaN and infinity become
// null, which JSON has in their place.
double fixed(double value, int decimals)
{
    // The largest double has 309 digits before the point; with a sign, the point and the 6
    // decimals used at most here that makes 317 characters. snprintf and strtod follow the same
    // locale, so the decimal point written is the one read back.
    char text[400]; // the longest double in fixed notation, and its decimals
    (void)std::snprintf(text, sizeof(text), "%.*f", decimals, value);
    return std::strtod(text, nullptr);
}

// `value` to printf's "%g" six digits; a whole number as an integer, as
// "%g" writes it ("50", not "50.0").
json general(double value)
{
    // Six significant digits also round large numbers: 1234567 is written 1.23457e+06 and comes
    // back as 1234570.
    char text[32];
    (void)std::snprintf(text, sizeof(text), "%g", value);
    const double rounded = std::strtod(text, nullptr);
    constexpr double EXACT_INTEGER_MAX = 9007199254740992.0; // 2^53
    // Below 2^53 each whole number is exact as a double. The bound also has to hold before the
    // cast, as converting a double that does not fit into the integer type is undefined.
    if (std::isfinite(rounded) && std::fabs(rounded) < EXACT_INTEGER_MAX &&
        rounded == std::trunc(rounded)) {
        return static_cast<std::int64_t>(rounded);
    }
    return rounded;
}

// Seconds are given to the millisecond throughout the document: 1.23456 becomes 1.235.
json seconds_json(double seconds)
{
    return fixed(seconds, 3);
}

// A figure that only means something when `known`; null otherwise.
template <typename T> json or_null(bool known, T value)
{
    // Both arguments are evaluated before the call, so `value` must be computable even when it is
    // not known; it is merely dropped then.
    return known ? json(value) : json(nullptr);
}

json text_or_null(const char *text)
{
    // The test is needed because the library would build a string from the pointer, which is
    // undefined for null.
    return text != nullptr ? json(text) : json(nullptr);
}

// Sixteen hexadecimal digits and the terminator. As text the id keeps all its 64 bits, also for
// readers that hold JSON numbers as doubles, which are exact only up to 2^53.
std::string run_id_text(std::uint64_t run_id)
{
    char text[17];
    (void)std::snprintf(text, sizeof(text), "%016" PRIx64, run_id);
    return text;
}

// Six digits at least, eight at most, which is what the buffer holds with its terminator: 0xab
// becomes "0000ab".
std::string tag_text(std::uint32_t tag)
{
    char text[9];
    (void)std::snprintf(text, sizeof(text), "%06" PRIx32, tag);
    return text;
}

json rtt_json(const check_rtt_stats *rtt)
{
    // Null instead of an object of zeros, so a reader cannot take a missing measurement for a
    // round trip of 0 ms.
    if (rtt->samples == 0) {
        return nullptr;
    }
    // Six decimals of a millisecond are one nanosecond, the unit the samples are kept in.
    constexpr int MS_DECIMALS = 6;
    json r = json::object();
    r["samples"] = rtt->samples;
    r["min"] = fixed(ms_of(static_cast<double>(rtt->min_ns)), MS_DECIMALS);
    r["avg"] = fixed(ms_of(check_rtt_avg_ns(rtt)), MS_DECIMALS);
    r["max"] = fixed(ms_of(static_cast<double>(rtt->max_ns)), MS_DECIMALS);
    r["mdev"] = fixed(ms_of(check_rtt_mdev_ns(rtt)), MS_DECIMALS);
    return r;
}

json sizes_json(const check_node *node, const check_peer *peer)
{
    // Null when the peer's sizes cannot be matched with ours slot by slot, or when it has none;
    // the same condition makes size_passes fail.
    if (peer->sizes_differ || peer->size_count == 0) {
        return nullptr;
    }
    json sizes = json::array();
    for (int slot = 0; slot < peer->size_count; slot++) {
        const check_size_stream *z = &peer->sizes[slot];
        json s = json::object();
        // The configured size is taken where the slot exists here; beyond our list only the
        // stream's own bytes can name it.
        s["size"] = slot < node->config.size_count ? node->config.sizes[slot] : z->bytes;
        s["received"] = z->received;
        s["lost"] = check_size_lost(z);
        s["out_passed"] = (peer->out_sizes_passed >> slot & 1) != 0;
        sizes.push_back(std::move(s));
    }
    return sizes;
}

// One object per run, not per address. Where text_peer leaves out what does not apply, here each
// key is always present and null takes its place, so readers find the same set in the same order.
json peer_json(const check_node *node, const check_peer *peer)
{
    const std::uint64_t sent = peer_sent(node, peer);
    const std::uint64_t lost = check_peer_lost(node, peer);
    json p = json::object();
    p["address"] = address_of(peer->address).text;
    p["run_id"] = run_id_text(peer->run_id);
    p["sent"] = sent;
    p["received"] = peer->seq.received;
    p["lost"] = lost;
    p["loss_pct"] = fixed(check_loss_pct(lost, sent), 3);
    p["duplicates"] = peer->seq.duplicates;
    p["reordered"] = peer->seq.reordered;
    p["rtt_ms"] = rtt_json(&peer->rtt);
    p["hears_us"] = peer->hears_us;
    p["ended_early"] = check_peer_ended_early(node, peer);
    p["counted"] = check_peer_counts(node, peer);
    p["earlier_runs"] = peer->earlier_runs;
    p["active_mtu"] = or_null(peer->mtu != 0, unsigned{peer->mtu});
    p["forged_duplicates"] = peer->forged_duplicates;
    p["refused_reports"] = peer->refused_reports;
    // What a forged run says of our probes is not believed, nor shown as if it were.
    if (peer->reports > 0 && !check_peer_forged(peer)) {
        const std::uint64_t out_sent = std::uint64_t{peer->out_received} + peer->out_lost;
        json o = json::object();
        o["reports"] = peer->reports;
        o["received"] = peer->out_received;
        o["lost"] = peer->out_lost;
        o["loss_pct"] = fixed(check_loss_pct(peer->out_lost, out_sent), 3);
        p["out"] = std::move(o);
    } else {
        p["out"] = nullptr;
    }
    p["longest_gap_s"] = seconds_json(seconds_of(peer->longest_gap_ns));
    // Without a gap there is no moment at which it began, so the start is null rather than 0,
    // which would mean the join.
    p["longest_gap_from_s"] =
        or_null(peer->longest_gap_ns > 0, seconds_json(at_s(node, peer->longest_gap_from_ns)));
    p["silences"] = peer->silences;
    p["stopped_at_s"] =
        or_null(check_peer_stopped(node, peer), seconds_json(at_s(node, peer->last_ns)));
    p["sizes"] = sizes_json(node, peer);
    // New fields go at the end: the order is part of the document.
    p["alongside"] = peer->alongside;
    p["planned"] = check_peer_planned(peer);
    p["short"] = peer_short(node, peer);
    p["host"] = text_or_null(host_name_of(node, peer->address));
    return p;
}

// The document on one line. Text is written as ASCII, every control byte
// and every byte above it escaped: it may hold what a user typed, which a
// terminal could take for a command. A byte that is not UTF-8 is U+FFFD.
void json_write(const json &document, std::FILE *out)
{
    // -1 keeps the dump on one line and `true` asks for ASCII only. The replace handler also
    // matters for control flow: the default one throws a type_error on invalid UTF-8, while the
    // callers catch only bad_alloc. The whole text is built before the first byte is written, so
    // running out of memory leaves nothing half written.
    const std::string text = document.dump(-1, ' ', true, json::error_handler_t::replace);
    (void)std::fwrite(text.data(), 1, text.size(), out);
    (void)std::fputc('\n', out);
}

// Builds the whole document in memory from the node and its verdict. The ordered json type keeps
// keys in the order they are first assigned, so the order of these statements is the order of the
// output.
json report_json(const check_node *node)
{
    const check_verdict v = check_verdict_of(node);
    std::uint32_t largest = 0;
    for (int slot = 0; slot < node->config.size_count; slot++) {
        // "size" holds a single number, the largest configured size; the full list follows under
        // "sizes".
        largest = node->config.sizes[slot] > largest ? node->config.sizes[slot] : largest;
    }
    json d = json::object();
    d["program"] = "totemiba-check";
    d["version"] = CHECK_VERSION_TEXT;
    d["node"] = address_of(node->address).text;
    d["run_id"] = run_id_text(node->run_id);
    d["duration_s"] = seconds_json(duration_s(node));
    d["size"] = largest;
    d["rate"] = general(node->config.rate);
    d["active_mtu"] = or_null(node->active_mtu > 0, node->active_mtu);
    d["expected_nodes"] = or_null(node->config.expected_nodes > 0, node->config.expected_nodes);
    d["probes_sent"] = node->seq_next;
    d["self_heard"] = node->self_received > 0;
    // Answers are no more: the round trips ride in the probes.
    d["answers_sent"] = 0;
    d["send_failures"] = node->send_failures;
    d["non_probe"] = node->non_probe;
    d["invalid"] = node->invalid;
    json peers = json::array();
    for (int i = 0; i < node->peer_count; i++) {
        peers.push_back(peer_json(node, &node->peers[i]));
    }
    d["peers"] = std::move(peers);
    d["peers_heard"] = v.peers_heard;
    d["peers_hearing_us"] = v.peers_hearing_us;
    d["lost"] = v.lost;
    d["verdict"] = check_verdict_name(v.kind);
    d["out_lost"] = v.out_lost;
    d["out_lossy_peers"] = v.out_lossy_peers;
    d["missing"] = v.missing;
    d["extra"] = v.extra;
    d["not_hearing_us"] = v.deaf;
    d["stopped"] = v.stopped;
    d["silent"] = v.silent;
    d["mtu_mismatch"] = v.mtu_differ;
    d["restarted"] = v.restarted;
    d["uncounted"] = v.uncounted;
    d["peers_overflow"] = node->peers_overflow;
    d["other_version"] = node->other_version;
    d["stale_echoes"] = node->stale_echoes;
    d["recv_queue_dry"] = node->recv_dry;
    d["gap_threshold_s"] = seconds_json(seconds_of_ms(node->config.gap_ms));
    // Copies the sizes in configured order from a pointer range; the slot numbers of the peers'
    // "sizes" refer to this order.
    d["sizes"] = json(std::vector<std::uint32_t>(node->config.sizes,
                                                 node->config.sizes + node->config.size_count));
    d["largest_size_passed"] = or_null(v.largest_size_passed > 0, v.largest_size_passed);
    const bool hosts = node->config.host_count > 0;
    // Null says that no hosts were given to compare with; an empty array says that all of them
    // were heard.
    json missing_hosts = hosts ? json::array() : json(nullptr);
    for (int h = 0; h < node->config.host_count; h++) {
        const std::uint32_t host = node->config.hosts[h];
        if (host != node->address && !address_counts(node, host)) {
            missing_hosts.push_back(address_of(host).text);
        }
    }
    d["missing_hosts"] = std::move(missing_hosts);
    const bool window = node->config.start_window_ms > 0;
    d["start_window_s"] =
        or_null(window, seconds_json(seconds_of_ms(node->config.start_window_ms)));
    d["window_waited_s"] = or_null(window, seconds_json(at_s(node, node->run_start_ns)));
    d["never_came"] = or_null(window, node->window_never_came);
    // Three cases are kept apart: null without a window or without a host list, an empty array
    // when all came, and otherwise the addresses that did not.
    json never_came_hosts = window && hosts ? json::array() : json(nullptr);
    // The window is tested in the loop condition because push_back on a null value would turn it
    // into an array, and because the seen flags describe the end of a window.
    for (int h = 0; window && h < node->config.host_count; h++) {
        if (!node->host_seen_at_window[h]) {
            never_came_hosts.push_back(address_of(node->config.hosts[h]).text);
        }
    }
    d["never_came_hosts"] = std::move(never_came_hosts);
    d["stalls"] = node->stalls;
    d["longest_stall_s"] = seconds_json(seconds_of(node->stall_ns));
    d["longest_stall_from_s"] =
        or_null(node->stalls > 0, seconds_json(at_s(node, node->stall_from_ns)));
    // New fields go at the end: the order is part of the document.
    d["joined_after_s"] = seconds_json(joined_after_s(node));
    d["final"] = !so_far(node);
    // Each branch is made a json value, since the conditional operator needs one type for the
    // strings and the null.
    d["deaf"] = v.self == CHECK_DEAF_NO_RECEIVES ? json("no_receives")
                : v.self == CHECK_DEAF_NOT_SELF  ? json("not_self")
                                                 : json(nullptr);
    d["recv_posted_max"] = node->recv_posted_max;
    d["forged"] = v.forged;
    // The addresses the forged runs claim, each once.
    json forged_hosts = json::array();
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        bool named = false;
        // Looks for an earlier forged run at this address, not just for an earlier run: if the
        // first run at an address is not forged and the second is, first_of_address would skip the
        // second and the address would not be listed.
        for (int j = 0; j < i; j++) {
            named = named ||
                    (node->peers[j].address == peer->address && check_peer_forged(&node->peers[j]));
        }
        if (check_peer_forged(peer) && !named) {
            forged_hosts.push_back(address_of(peer->address).text);
        }
    }
    d["forged_hosts"] = std::move(forged_hosts);
    d["peers_evicted"] = node->peers_evicted;
    d["own_address_runs"] = node->own_address_runs;
    // Says only whether a key was set; the key itself is not written to the document.
    d["authenticated"] = node->config.key != nullptr;
    d["unauthenticated"] = node->unauthenticated;
    d["probes_planned"] = check_node_planned(node);
    d["short_self"] = v.short_self;
    // Counts runs, while "short_hosts" below lists each address once, so this number can be larger
    // than that list is long.
    d["short"] = v.short_peers;
    json short_hosts = json::array();
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        bool named = false;
        // The same search as for the forged hosts: the first short run names the address, and
        // later ones there are passed over.
        for (int j = 0; j < i; j++) {
            named = named ||
                    (node->peers[j].address == peer->address && peer_short(node, &node->peers[j]));
        }
        if (peer_short(node, peer) && !named) {
            short_hosts.push_back(address_of(peer->address).text);
        }
    }
    d["short_hosts"] = std::move(short_hosts);
    // Null without a tag, and also when the tag is set but its text is not known; "tag_id" then
    // still tells which one it is.
    d["tag"] = text_or_null(node->config.tag != 0 ? node->config.tag_text : nullptr);
    d["tag_id"] = or_null(node->config.tag != 0, tag_text(node->config.tag));
    d["alongside"] = v.alongside;
    json others = json::array();
    for (int i = 0; i < node->other_check_count; i++) {
        const check_other_check *other = &node->other_checks[i];
        json o = json::object();
        o["tag_id"] = or_null(other->tag != 0, tag_text(other->tag));
        o["probes"] = other->probes;
        o["addresses"] = other->addresses;
        others.push_back(std::move(o));
    }
    d["other_checks"] = std::move(others);
    d["other_checks_beyond"] = node->other_checks_beyond;
    return d;
}

} // namespace

// Writes the short document for a check that failed. `node` may be null; address, verdict and
// error may be null too and become JSON nulls. False means that memory ran out, with errno set to
// ENOMEM and nothing written; a write error is not part of the result and shows only in the
// stream's own state.
bool check_report_failure_json(const check_node *node, const char *address, int status,
                               const char *verdict, const char *error, std::FILE *out)
{
    try {
        json d = json::object();
        d["program"] = "totemiba-check";
        d["version"] = CHECK_VERSION_TEXT;
        // or_null gets its value evaluated even when the first argument is false, so the null node
        // has to be caught a second time inside the expression.
        d["node"] = or_null(node != nullptr && node->address != 0,
                            std::string(address_of(node != nullptr ? node->address : 0).text));
        d["address"] = text_or_null(address);
        d["status"] = status;
        d["verdict"] = text_or_null(verdict);
        d["error"] = text_or_null(error);
        json_write(d, out);
        return true;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}

// Writes the full report of a run, finished or still going, as one line. Unlike
// check_report_failure_json it needs a node, as report_json reads it at once. The result has the
// same meaning as there.
bool check_report_json(const check_node *node, std::FILE *out)
{
    try {
        json_write(report_json(node), out);
        return true;
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
}
