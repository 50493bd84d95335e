// One node of a check: the transport brought up on one address, its probes
// multicast at a fixed rate, the answers it gives, and what it hears.
//
// A node lives on a poll loop it does not own; several nodes may share one
// loop (each with its own address), which is how the tests run a whole
// cluster in one process. The owner creates the node, starts it, runs the
// loop until the node's done_fn is called, and reads the result. The node
// holds one timer descriptor (the probe clock) and poll-loop timers for its
// bring-up and its end; everything else is allocated at creation: the peer
// table (CHECK_MAX_PEERS), the datagram buffer, the send-time ring. Nothing
// is allocated per probe or per answer. The transport is never released
// (it cannot be): a node stays allocated for as long as its transport may
// call back, i.e. while its poll loop may still run.
//
// Answering: a node answers a peer's probe only for a sample of sequence
// numbers, every k-th one (at a phase of its own per peer, so that the
// answerers of one probe are spread), where k grows with the probe rate the
// node hears (the peers it hears, and at least the expected node count,
// times their rates) so that its answers stay within `answer_budget` per
// second; a token bucket holds that budget even while k adapts. Without an
// expected count, a node gives no answers during its first warm-up, until
// it has heard the peers that are there. Hears-us: an answer from the peer
// addressed to this run, or this run in the heard list a peer's probe
// carries (a rotating sample of the peers it hears). Single-threaded.
#pragma once

#include "event/poll.h"
#include "tools/check/check_probe.h"
#include "tools/check/check_stats.h"
#include "transport/totemiba.h"

#include <cstdint>

inline constexpr int CHECK_MAX_PEERS = 1024;
inline constexpr std::uint32_t CHECK_SEND_RING = 1024;

struct check_config {
    const char *address = nullptr; // local address or network, IPv4
    const char *group = "239.255.1.1";
    std::uint16_t port = 5405;
    int expected_nodes = 0; // this one included; 0: not given
    std::uint32_t run_ms = 10000;
    double rate = 10.0;      // probes per second
    std::uint32_t size = 64; // bytes of every datagram
    int answer_budget = 50;  // answers per second, at most
    std::uint32_t join_timeout_ms = 15000;
};

enum check_node_state {
    CHECK_NODE_IDLE,
    CHECK_NODE_STARTING, // transport coming up
    CHECK_NODE_RUNNING,  // joined, probing
    CHECK_NODE_DONE,     // run over (time, or stopped early): figures final
    CHECK_NODE_FAILED,   // could not run; see fail_step
};

enum check_fail_step {
    CHECK_FAIL_NONE,
    CHECK_FAIL_CONFIG,    // the address or group does not parse
    CHECK_FAIL_INIT,      // totemiba_initialize failed
    CHECK_FAIL_TRANSPORT, // the transport went to FAILED or DOWN (also during the
                          // run, even if it joined again)
    CHECK_FAIL_TIMEOUT,   // no join within join_timeout_ms
    CHECK_FAIL_SIZE,      // size above the port's active MTU
    CHECK_FAIL_TIMER,     // the probe clock or a timer could not be set up
    CHECK_FAIL_STOPPED,   // stopped before the join
};

struct check_peer {
    std::uint32_t address; // network byte order
    std::uint64_t run_id;
    check_seq_stats seq;
    check_rtt_stats rtt;
    std::uint64_t first_ns;   // when its first probe arrived (our clock)
    std::uint64_t highest_ns; // when the highest probe arrived
    std::uint64_t last_ns;    // last datagram of any kind
    std::uint32_t interval_us;
    std::uint32_t planned;
    std::uint16_t peers_heard; // as its newest probe says
    std::uint16_t heard_room;  // most heard entries one of its probes carried
    std::uint64_t answers_to_us;
    bool hears_us;
    // Which of its probes this node answers: those whose sequence plus this
    // seed is a multiple of the node's k.
    std::uint32_t phase_seed;
};

struct check_node;
typedef void (*check_done_fn)(void *data, check_node *node);

struct check_node {
    check_config config;
    hdb_handle_t poll_handle;
    check_done_fn done_fn;
    void *done_data;
    check_done_fn running_fn; // told the join, with done_data; may be null

    check_node_state state;
    check_fail_step fail_step;
    int fail_error;                 // errno of the call that failed, 0 when none tells
    totemiba_state transport_state; // at the failure
    int active_mtu;                 // -1: unknown

    totem_iface_config iface;
    totem_node_config node_config;
    void *iba;

    std::uint32_t address; // ours once joined, network byte order
    std::uint64_t run_id;
    std::uint32_t interval_us;
    std::uint32_t planned;
    std::uint32_t seq_next;
    std::uint64_t start_ns; // created
    std::uint64_t join_ns;
    std::uint64_t end_ns;
    std::uint64_t warmup_end_ns;
    std::uint64_t send_ns[CHECK_SEND_RING];
    int clock_fd;
    poll_timer_handle bring_up_timer;
    poll_timer_handle end_timer;

    // Own datagrams heard back (the fabric loops multicast back).
    std::uint64_t self_received;
    std::uint64_t non_probe; // not a check datagram
    std::uint64_t invalid;   // a check datagram with a field out of bounds
    std::uint64_t answers_sent;
    std::uint64_t answers_skipped; // sampled, but over the budget
    std::uint64_t send_failures;
    std::uint64_t peers_overflow; // peers beyond CHECK_MAX_PEERS
    std::uint64_t stale_answers;  // addressed to us, echo not matching a probe sent

    // Answer budget: tokens, refilled at answer_budget per second.
    double tokens;
    std::uint64_t tokens_ns;
    std::uint32_t answer_every; // k

    int peer_count;
    int heard_cursor;
    check_peer peers[CHECK_MAX_PEERS];
    std::int16_t peer_index[2 * CHECK_MAX_PEERS]; // open addressing, -1 free

    unsigned char datagram[CHECK_MAX_SIZE];
    // Decoded datagrams: the last one heard, and the probe being sent.
    check_datagram received;
    check_datagram scratch;
};

// A node for `config` on `poll_handle`; null when there is no memory.
check_node *check_node_create(const check_config &config, hdb_handle_t poll_handle,
                              check_done_fn done_fn, void *done_data);
// Bring the transport up; the run starts at the join. 0, or -1 with the
// node FAILED (done_fn is not called then). After a 0, done_fn is called
// once, when the node is DONE or FAILED.
int check_node_start(check_node *node);
// End the run now (a signal): the node sends a last probe that says so and
// is DONE; done_fn is called. Does nothing unless it is starting or running.
void check_node_stop(check_node *node);

// A peer that does not hear us, but whose run ended (its last probe says
// so) too soon after we first heard it for it to have told us: a node
// started near the end of another's run. It counts as heard, and its not
// hearing us is not held against the cluster.
bool check_peer_ended_early(const check_node *node, const check_peer *peer);

// Probes lost from `peer` as of the node's end (gaps and tail).
std::uint64_t check_peer_lost(const check_node *node, const check_peer *peer);
// The same, as if the check ended at `now_ns`.
std::uint64_t check_peer_lost_at(const check_peer *peer, std::uint64_t now_ns);

std::uint64_t check_now_ns();
