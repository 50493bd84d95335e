// totemiba-check's verdict and its two summaries: text in the manner of
// ping's, and one JSON object whose fields are documented in the man page.
// Both read a node that is DONE; they write to the stream given and report
// nothing themselves (the caller checks the stream).
#pragma once

#include "tools/check/check_node.h"

#include <cstdint>
#include <cstdio>

// The project's version, which --version prints and the JSON carries.
inline constexpr char CHECK_VERSION_TEXT[] = TOTEM_VERSION;

enum check_verdict_kind {
    CHECK_VERDICT_OK,
    CHECK_VERDICT_MISSING, // an expected peer not heard, or a peer that does not hear us
    CHECK_VERDICT_LOSS,    // all there, but probes were lost (or ours could not be sent)
};

struct check_verdict {
    check_verdict_kind kind;
    int peers_heard;      // peers whose probes we received
    int peers_hearing_us; // of those, the ones that hear us
    int peers_expected;   // expected_nodes - 1, or -1 when not given
    std::uint64_t lost;   // over every peer
};

check_verdict check_verdict_of(const check_node *node);
const char *check_verdict_name(check_verdict_kind kind);

void check_report_text(const check_node *node, std::FILE *out);
void check_report_json(const check_node *node, std::FILE *out);

// The one JSON object of a run that could not go on (--json): the program,
// the version, the node's address once known (else null), the -i text as
// given (or null), the exit status, `verdict` ("usage" or "error") and the
// line standard error got. `node` may be null.
void check_report_failure_json(const check_node *node, const char *address, int status,
                               const char *verdict, const char *error, std::FILE *out);
