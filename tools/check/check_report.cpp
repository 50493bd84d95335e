// The verdict and the summaries of a finished check.

#include "tools/check/check_report.h"

#include <arpa/inet.h>

#include <cinttypes>

namespace
{

// Judges a node whose run is over and prints the result, as text or as one JSON object.
// check_verdict_of walks the peer table once and folds it into counts and a verdict; both
// summaries call it, so they agree on the outcome. What a peer sent is not stored but derived, as
// probes received plus probes lost up to the node's end, which is why end_ns must be final first.
// check_report_failure_json is a path apart for a run that could not go on, and can do without a
// node. The node is only read here.
constexpr double NS_PER_MS = 1e6;
constexpr double NS_PER_S = 1e9;

// Returned by value, so each call has its own text and no static buffer is shared between calls.
struct address_text {
    char text[INET_ADDRSTRLEN];
};

address_text address_of(std::uint32_t address)
{
    address_text a;
    in_addr in;
    // The address is already in network byte order, which is what in_addr holds, so nothing is
    // swapped.
    in.s_addr = address;
    if (inet_ntop(AF_INET, &in, a.text, sizeof(a.text)) == nullptr) {
        a.text[0] = '?';
        a.text[1] = '\0';
    }
    return a;
}

// Being in the peer table is not enough: an answer alone can put a peer there, with no probe
// counted.
bool peer_heard(const check_peer *peer)
{
    return peer->seq.received > 0;
}

// Probes the peer sent while we listened: the ones heard and the ones lost.
std::uint64_t peer_sent(const check_node *node, const check_peer *peer)
{
    return peer->seq.received + check_peer_lost(node, peer);
}

double loss_pct(std::uint64_t lost, std::uint64_t sent)
{
    // Nothing sent gives 0 instead of a division by zero, whose NaN would not be valid JSON. For
    // example, 3 lost of 200 gives 1.5.
    return sent == 0 ? 0.0 : 100.0 * static_cast<double>(lost) / static_cast<double>(sent);
}

double duration_s(const check_node *node)
{
    // The times are unsigned, so without the test an end before the join would wrap to an enormous
    // duration.
    return node->end_ns > node->join_ns
               ? static_cast<double>(node->end_ns - node->join_ns) / NS_PER_S
               : 0.0;
}

} // namespace

const char *check_verdict_name(check_verdict_kind kind)
{
    switch (kind) {
    case CHECK_VERDICT_OK:
        return "ok";
    case CHECK_VERDICT_MISSING:
        return "missing";
    case CHECK_VERDICT_LOSS:
        return "loss";
    }
    // Only a value outside the enum gets here; callers still have a string to print.
    return "?";
}

// A missing peer outranks loss. With expected_nodes 4, peers_expected is 3; if only 2 peers are
// heard the verdict is MISSING, however many probes were lost from them.
check_verdict check_verdict_of(const check_node *node)
{
    check_verdict v{};
    // An expected_nodes of 1 gives 0, a real expectation of no peers, so "not given" has to be -1
    // and later tests use >= 0.
    v.peers_expected = node->config.expected_nodes > 0 ? node->config.expected_nodes - 1 : -1;
    bool deaf_peer = false;
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        if (!peer_heard(peer)) {
            // Its answers reached us, its probes never did.
            deaf_peer = true;
            // Such a peer counts neither as heard nor towards the lost probes, yet it alone makes
            // the verdict MISSING.
            continue;
        }
        v.peers_heard++;
        // A peer that ended early is left out of peers_hearing_us without being a fault, so an OK
        // verdict can show fewer peers hearing us than heard.
        if (peer->hears_us) {
            v.peers_hearing_us++;
        } else if (!check_peer_ended_early(node, peer)) {
            deaf_peer = true;
        }
        v.lost += check_peer_lost(node, peer);
    }
    // Only too few peers count against the cluster; more than expected is accepted.
    if (deaf_peer || (v.peers_expected >= 0 && v.peers_heard < v.peers_expected)) {
        v.kind = CHECK_VERDICT_MISSING;
    } else if (v.lost > 0 || node->send_failures > 0) {
        // Our own refused sends count as loss even when every peer's probes arrived complete.
        v.kind = CHECK_VERDICT_LOSS;
    } else {
        v.kind = CHECK_VERDICT_OK;
    }
    return v;
}

void check_report_text(const check_node *node, std::FILE *out)
{
    // Variadic arguments are not converted to match the format, so the 32-bit seq_next is cast to
    // the 64 bits that PRIu64 reads.
    std::fprintf(out,
                 "--- %s totemiba-check statistics ---\nrun %016" PRIx64
                 ", %.1f s, %u bytes, %g probes/s, %" PRIu64 " probes sent, own probes %s\n",
                 address_of(node->address).text, node->run_id, duration_s(node), node->config.size,
                 node->config.rate, static_cast<std::uint64_t>(node->seq_next),
                 node->self_received > 0 ? "heard back" : "not heard back");
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        const std::uint64_t sent = peer_sent(node, peer);
        const std::uint64_t lost = check_peer_lost(node, peer);
        std::fprintf(out,
                     "%s: %" PRIu64 " sent, %" PRIu64 " received, %.1f%% loss, %" PRIu64
                     " duplicates, %" PRIu64 " reordered, ",
                     address_of(peer->address).text, sent, peer->seq.received, loss_pct(lost, sent),
                     peer->seq.duplicates, peer->seq.reordered);
        // The average and deviation of no samples come back as 0.0, so the dash is what tells
        // "never measured" from a real figure.
        if (peer->rtt.samples > 0) {
            std::fprintf(out, "rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms",
                         static_cast<double>(peer->rtt.min_ns) / NS_PER_MS,
                         check_rtt_avg_ns(&peer->rtt) / NS_PER_MS,
                         static_cast<double>(peer->rtt.max_ns) / NS_PER_MS,
                         check_rtt_mdev_ns(&peer->rtt) / NS_PER_MS);
        } else {
            std::fprintf(out, "rtt -");
        }
        // The early end is asked about only for a peer that does not hear us, as the reason for
        // the "no".
        std::fprintf(out, ", hears us: %s\n",
                     peer->hears_us ? "yes"
                     : check_peer_ended_early(node, peer)
                         ? "no (its run ended before it could tell)"
                         : "no");
    }
    if (node->non_probe > 0 || node->invalid > 0) {
        std::fprintf(out, "%" PRIu64 " other datagrams, %" PRIu64 " malformed probes ignored\n",
                     node->non_probe, node->invalid);
    }

    const check_verdict v = check_verdict_of(node);
    std::fprintf(out, "verdict: %s: %d", check_verdict_name(v.kind), v.peers_heard);
    if (v.peers_expected >= 0) {
        std::fprintf(out, " of %d expected", v.peers_expected);
    }
    std::fprintf(out, " peers heard, %d hear us, %" PRIu64 " probes lost", v.peers_hearing_us,
                 v.lost);
    if (node->send_failures > 0) {
        std::fprintf(out, ", %" PRIu64 " sends refused", node->send_failures);
    }
    std::fprintf(out, "\n");
}

namespace
{

// `text` as a JSON string, or null. Every byte that JSON or a terminal
// could take for something else is escaped: the text may hold what a user
// typed.
void json_string(std::FILE *out, const char *text)
{
    // A missing text becomes the bare word null, which a reader can tell from an empty string.
    if (text == nullptr) {
        std::fputs("null", out);
        return;
    }
    std::fputc('"', out);
    for (const char *c = text; *c != '\0'; c++) {
        // Plain char may be signed; a byte from 0x80 up would then be negative, miss the upper
        // range test and print as more than four hex digits.
        const auto byte = static_cast<unsigned char>(*c);
        if (byte == '"' || byte == '\\') {
            std::fputc('\\', out);
            std::fputc(byte, out);
        } else if (byte < 0x20 || byte >= 0x7f) {
            std::fprintf(out, "\\u%04x", byte);
        } else {
            std::fputc(byte, out);
        }
    }
    std::fputc('"', out);
}

} // namespace

void check_report_failure_json(const check_node *node, const char *address, int status,
                               const char *verdict, const char *error, std::FILE *out)
{
    std::fprintf(out, "{\"program\":\"totemiba-check\",\"version\":\"%s\",\"node\":",
                 CHECK_VERSION_TEXT);
    // The address is 0 until the join, so a run that failed earlier prints null here.
    if (node != nullptr && node->address != 0) {
        std::fprintf(out, "\"%s\"", address_of(node->address).text);
    } else {
        std::fputs("null", out);
    }
    std::fputs(",\"address\":", out);
    // The texts passed in go through json_string, which quotes them and turns a null pointer into
    // null.
    json_string(out, address);
    std::fprintf(out, ",\"status\":%d,\"verdict\":", status);
    json_string(out, verdict);
    std::fputs(",\"error\":", out);
    json_string(out, error);
    std::fputs("}\n", out);
}

// The object is put together by hand, so the commas are part of the formats: each piece before the
// peer list ends with its own comma, while the peers are separated by one placed before every
// entry but the first. Keep to this when adding a field.
void check_report_json(const check_node *node, std::FILE *out)
{
    const check_verdict v = check_verdict_of(node);
    std::fprintf(out,
                 "{\"program\":\"totemiba-check\",\"version\":\"%s\",\"node\":\"%s\","
                 "\"run_id\":\"%016" PRIx64 "\",\"duration_s\":%.3f,\"size\":%u,\"rate\":%g,",
                 CHECK_VERSION_TEXT, address_of(node->address).text, node->run_id, duration_s(node),
                 node->config.size, node->config.rate);
    // An unknown value is written as null and its key kept, so the object has the same fields in
    // every run.
    if (node->active_mtu > 0) {
        std::fprintf(out, "\"active_mtu\":%d,", node->active_mtu);
    } else {
        std::fprintf(out, "\"active_mtu\":null,");
    }
    if (node->config.expected_nodes > 0) {
        std::fprintf(out, "\"expected_nodes\":%d,", node->config.expected_nodes);
    } else {
        std::fprintf(out, "\"expected_nodes\":null,");
    }
    std::fprintf(out,
                 "\"probes_sent\":%" PRIu32 ",\"self_heard\":%s,\"answers_sent\":%" PRIu64
                 ",\"send_failures\":%" PRIu64 ",\"non_probe\":%" PRIu64 ",\"invalid\":%" PRIu64
                 ",\"peers\":[",
                 node->seq_next, node->self_received > 0 ? "true" : "false", node->answers_sent,
                 node->send_failures, node->non_probe, node->invalid);
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        const std::uint64_t sent = peer_sent(node, peer);
        const std::uint64_t lost = check_peer_lost(node, peer);
        // The run id is a hex string because many JSON readers hold numbers as doubles, which are
        // exact only up to 2^53.
        std::fprintf(out,
                     "%s{\"address\":\"%s\",\"run_id\":\"%016" PRIx64 "\",\"sent\":%" PRIu64
                     ",\"received\":%" PRIu64 ",\"lost\":%" PRIu64 ",\"loss_pct\":%.3f,"
                     "\"duplicates\":%" PRIu64 ",\"reordered\":%" PRIu64 ",\"rtt_ms\":",
                     i == 0 ? "" : ",", address_of(peer->address).text, peer->run_id, sent,
                     peer->seq.received, lost, loss_pct(lost, sent), peer->seq.duplicates,
                     peer->seq.reordered);
        if (peer->rtt.samples > 0) {
            std::fprintf(out,
                         "{\"samples\":%" PRIu64
                         ",\"min\":%.6f,\"avg\":%.6f,\"max\":%.6f,\"mdev\":%.6f}",
                         peer->rtt.samples, static_cast<double>(peer->rtt.min_ns) / NS_PER_MS,
                         check_rtt_avg_ns(&peer->rtt) / NS_PER_MS,
                         static_cast<double>(peer->rtt.max_ns) / NS_PER_MS,
                         check_rtt_mdev_ns(&peer->rtt) / NS_PER_MS);
        } else {
            std::fprintf(out, "null");
        }
        std::fprintf(out, ",\"hears_us\":%s,\"ended_early\":%s}", peer->hears_us ? "true" : "false",
                     check_peer_ended_early(node, peer) ? "true" : "false");
    }
    // This lost is the sum over the peers that were heard, while the one inside each entry is that
    // peer's own.
    std::fprintf(out,
                 "],\"peers_heard\":%d,\"peers_hearing_us\":%d,\"lost\":%" PRIu64
                 ",\"verdict\":\"%s\"}\n",
                 v.peers_heard, v.peers_hearing_us, v.lost, check_verdict_name(v.kind));
}
