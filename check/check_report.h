// totemiba-check's verdict and its two summaries: text in the manner of
// ping's, and one JSON object whose fields are documented in the man page.
// Both read a node that is DONE, or the view of a running one that
// check_node_so_far makes (a summary so far: said in the text's heading,
// and `final` false in the JSON), and write to the stream given; the caller
// checks the stream. The JSON is built in memory first: false (errno
// ENOMEM) when there is no memory for it, and nothing written. Its counts
// are integers; its times and percentages are rounded to 3 decimals (round
// trips in ms to 6), the rate to 6 digits (an integer when whole), and
// written in the shortest form that reads back as that value; one that JSON
// cannot hold (NaN, infinity) is null. Its text is ASCII: control bytes and
// everything above escaped, a byte that is not UTF-8 given as U+FFFD.
//
// Nodes are addresses: the runs heard from one address are one node (a
// second run there is a restart, or a second check of this tag on that
// host when both are heard alive at once), and a node counts towards the expected
// count only when it hears us or was heard over a real part of the run. A
// run that does not count, or that someone else spoke for, is listed and
// never judged: its stops, silences, MTU and loss decide nothing.
#pragma once

#include "check/check_node.h"
#include "totem_version.h"

#include <cstdint>
#include <cstdio>

// The project's version, which --version prints and the JSON carries.
inline constexpr char CHECK_VERSION_TEXT[] = TOTEM_VERSION;

// In the order they take precedence: the first that applies is the verdict.
enum check_verdict_kind {
    CHECK_VERDICT_OK,
    CHECK_VERDICT_DEAF,    // this node heard nothing: not its own probes, or no receive posted
    CHECK_VERDICT_MISSING, // an expected node not heard, or a node that does not hear us
    CHECK_VERDICT_STOPPED, // a node fell silent for good without the last probe of its run
    CHECK_VERDICT_EXTRA,   // more nodes than expected, or one not among the expected hosts
    CHECK_VERDICT_MTU,     // a node whose active MTU is not ours
    CHECK_VERDICT_GAP,     // a silence above the threshold
    CHECK_VERDICT_SHORT,   // this node or a peer sent materially fewer probes than planned
    CHECK_VERDICT_LOSS,    // probes lost either way (or ours could not be sent)
    CHECK_VERDICT_FORGED,  // someone else spoke for a node: that node is not judged
};

struct check_verdict {
    check_verdict_kind kind;
    int peers_heard;        // nodes (addresses) counted
    int peers_hearing_us;   // of those, the ones that hear us
    int peers_expected;     // expected_nodes - 1, or -1 when not given
    std::uint64_t lost;     // of their probes, over every peer
    std::uint64_t out_lost; // of ours, as the peers report
    int out_lossy_peers;    // peers that report ours lost
    int deaf;               // counted, not hearing us
    int missing;            // expected, not counted
    int extra;              // counted beyond the expected
    int stopped;
    int silent; // peers with a silence above the threshold
    int mtu_differ;
    int restarted;           // addresses heard with more than one run, one after another
    int alongside;           // addresses with two runs of this check alive at once
    int other_checks;        // other checks (tags) heard on the group
    int uncounted;           // addresses heard too briefly to count
    int forged;              // runs someone else spoke for (check_peer_forged)
    check_deaf self;         // whether this node itself could hear
    int largest_size_passed; // the largest size every pair passes both ways; -1 none
    bool short_self;         // this node sent materially fewer than planned (check_short)
    int short_peers;         // peers that did, as far as heard
};

check_verdict check_verdict_of(const check_node *node);
const char *check_verdict_name(check_verdict_kind kind);

void check_report_text(const check_node *node, std::FILE *out);
bool check_report_json(const check_node *node, std::FILE *out);

// The one JSON object of a run that could not go on (--json): the program,
// the version, the node's address once known (else null), the -i text as
// given (or null), the exit status, `verdict` ("usage" or "error") and the
// line standard error got. `node` may be null. false as check_report_json.
bool check_report_failure_json(const check_node *node, const char *address, int status,
                               const char *verdict, const char *error, std::FILE *out);
