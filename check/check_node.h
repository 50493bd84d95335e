// One node of a check: the transport brought up on one address, its probes
// multicast at a fixed rate, and what it hears.
//
// A node lives on a poll loop it does not own; several nodes may share one
// loop (each with its own address), which is how the tests run a whole
// cluster in one process. The owner creates the node, starts it, runs the
// loop until the node's done_fn is called, and reads the result. The node
// holds one timer descriptor (the probe clock) and poll-loop timers for its
// bring-up and its end; everything else is allocated at creation: the peer
// table (CHECK_MAX_PEERS, zero pages until peers are heard), the datagram
// buffer, the send-time ring. Nothing
// is allocated per probe. The transport is never released (it cannot be):
// a node stays allocated for as long as its transport may call back, i.e.
// while its poll loop may still run.
//
// Both directions: every probe carries report blocks about a rotating part
// of the peers the sender heard lately (as many as its size holds), so each
// node learns from each peer how many of its own probes that peer received
// and lost, and takes a round trip from the echo of its newest probe there
// less the time the peer held it. A node receives nothing but the probes of
// its peers and its own: (N - 1) x r + r datagrams a second. Peers are
// records of (address, run id); a second run id at one address is a
// restart of that node.
//
// The closing exchange: when its run ends, a node sends its last probe,
// then its whole table, a final report block for every peer it heard, in
// closes of one MTU each (the smallest any peer announced), one a probe
// interval, and counts its peers' probes until the last part is out (what
// each part says is as of its own sending). Then its figures are final, and
// it waits, for a bounded time, until every peer that counts has sent its
// own table (or fell quiet: stopped, or its table lost on the way). So
// every node ends with every peer's final count of its probes and whether
// that peer heard it, whatever N, the probe size or the rate; a peer whose
// table did not come is said as not known. The receive cost it adds: one
// datagram per part per peer, (N - 1) x ceil((N - 1) / blocks a part), once
// a run. A close also carries its sender's own troubles (its receive queue
// running dry, its stalls): a peer's loss of our probes that its own
// troubles explain is not held against us. Single-threaded.
#pragma once

#include "check/check_probe.h"
#include "check/check_stats.h"
#include "event/poll.h"
#include "transport/totemiba.h"

#include <cstdint>

inline constexpr int CHECK_MAX_PEERS = 1024;
inline constexpr std::uint32_t CHECK_DIGEST_WINDOW = 64;
inline constexpr std::uint32_t CHECK_SEND_RING = 1024;

// The receive hold the check chooses: none where the expected nodes (-n)
// at the rate bring fewer than CHECK_RECV_HOLD_PROBES_MIN probes in
// CHECK_RECV_HOLD_US, or without -n; else CHECK_RECV_HOLD_US, less where
// they would fill a quarter of the receive queue in one hold. A probe waits
// up to one hold before it is read, so a round trip reads up to two holds
// long.
inline constexpr int CHECK_RECV_HOLD_AUTO = -1;
inline constexpr int CHECK_RECV_HOLD_US = 5000;
// Measured in one guest, 64 nodes (3 probes a hold) gained nothing by it and
// 128 over four guests (6) did.
inline constexpr double CHECK_RECV_HOLD_PROBES_MIN = 4.0;

struct check_config {
    const char *address = nullptr; // local address or network, IPv4
    const char *group = TOTEMIBA_GROUP_DEFAULT;
    std::uint16_t port = TOTEMIBA_PORT_DEFAULT;
    int expected_nodes = 0; // this one included; 0: not given
    // The expected hosts (IPv4, network byte order), this one among them or
    // not; owned by the caller. With a list, expected_nodes is its length.
    const std::uint32_t *hosts = nullptr;
    int host_count = 0;
    // The name each host was given by (as given, beside hosts), null for
    // one given as an address; null: none named. The summaries print it.
    const char *const *host_names = nullptr;
    std::uint32_t run_ms = 10000;
    double rate = 10.0; // probes per second
    // The sizes checked, each in turn probe by probe: probe seq goes out at
    // sizes[seq % size_count] bytes.
    std::uint32_t sizes[CHECK_SIZES_MAX] = {64};
    int size_count = 1;
    std::uint32_t gap_ms = 1000;       // a silence longer than this fails the verdict
    std::uint32_t start_window_ms = 0; // 0: the run starts at the join
    std::uint32_t join_timeout_ms = 15000;
    // Receives the transport posts (totemiba_recv_depth_set): a flood of
    // 10 000 datagrams at mckey's pace on Soft-RoCE was delivered whole at
    // 250 in 12 of 12 runs (two boots, a quiet and a busy guest in each),
    // not at 100 (0 to 709 dropped, 8 of 12 runs). 4 MB of locked memory.
    int recv_depth = 250;
    // Microseconds the transport holds the receive queue unarmed once
    // probes come faster than that (totemiba_recv_hold_set), so that one
    // wake-up takes all that came meanwhile; 0: none; CHECK_RECV_HOLD_AUTO:
    // check_recv_hold_us chooses.
    int recv_hold_us = CHECK_RECV_HOLD_AUTO;
    // The key shared by the cluster's hosts (CHECK_KEY_SIZE bytes, owned by
    // the caller), or null: with a key every probe carries a keyed MAC in its
    // last CHECK_MAC_SIZE bytes, and a probe without a valid one is counted
    // and never read.
    const unsigned char *key = nullptr;
    // The check this node belongs to: its tag (check_tag_of) in every run id,
    // and the text it came from (owned by the caller), or 0 and null. Runs
    // of another tag are another check's: counted, never peers.
    std::uint32_t tag = 0;
    const char *tag_text = nullptr;
};

// Another check heard on the group: its tag, its probes, and the addresses
// they came from (counted up to CHECK_MAX_PEERS).
inline constexpr int CHECK_OTHER_CHECKS_MAX = 8;
struct check_other_check {
    std::uint32_t tag;
    std::uint64_t probes;
    int addresses;
};

enum check_node_state {
    CHECK_NODE_IDLE,
    CHECK_NODE_STARTING, // transport coming up
    CHECK_NODE_RUNNING,  // joined, probing (in the start window, or the timed run)
    CHECK_NODE_DONE,     // run over (time, or stopped early): figures final
    CHECK_NODE_FAILED,   // could not run; see fail_step
};

// Where a running node is in its end: probing, sending its table, waiting
// for its peers' tables.
enum check_close_phase {
    CHECK_CLOSE_NONE,
    CHECK_CLOSE_SENDING, // the run over, its table going out part by part
    CHECK_CLOSE_WAITING, // figures final, waiting for the peers' tables
};

enum check_fail_step {
    CHECK_FAIL_NONE,
    CHECK_FAIL_CONFIG,    // the address or group does not parse
    CHECK_FAIL_INIT,      // totemiba_initialize failed
    CHECK_FAIL_TRANSPORT, // the transport went to FAILED or DOWN (also during the
                          // run, even if it joined again)
    CHECK_FAIL_TIMEOUT,   // no join within join_timeout_ms
    CHECK_FAIL_SIZE,      // a size above the port's active MTU
    CHECK_FAIL_TIMER,     // the probe clock or a timer could not be set up
    CHECK_FAIL_STOPPED,   // stopped before the join
};

struct check_peer {
    std::uint32_t address; // network byte order
    std::uint64_t run_id;
    check_seq_stats seq;
    check_late_stats late;
    check_rtt_stats rtt;
    std::uint64_t first_ns;   // when its first probe arrived (our clock)
    std::uint64_t highest_ns; // when the highest probe arrived
    std::uint64_t last_ns;    // its last datagram
    std::uint32_t interval_us;
    std::uint32_t planned;
    std::uint16_t peers_heard; // as its newest probe says
    std::uint16_t block_room;  // most report blocks one of its probes carried
    std::uint16_t mtu;         // its active MTU as its probes say; 0 unknown
    // Its own clock (the probes' send times) at its lowest and its highest
    // probe heard: how many its schedule called for in between.
    std::uint64_t base_send_ns;
    std::uint64_t highest_send_ns;
    // Silences: the longest between two of its datagrams and when it began,
    // and how many were longer than the gap threshold.
    std::uint64_t longest_gap_ns;
    std::uint64_t longest_gap_from_ns;
    std::uint32_t silences;
    // What it reports about our probes (its newest report).
    bool hears_us;
    std::uint64_t reports;
    std::uint32_t out_received;
    std::uint64_t out_lost;
    std::uint8_t out_sizes_heard;
    std::uint8_t out_sizes_passed;
    std::uint64_t out_highest_plus1; // our highest probe it had heard, + 1; 0 none
    std::uint64_t report_seq_plus1;  // its probe that carried the report we hold, + 1
    std::uint64_t rtt_seq_plus1;     // our probe its latest round trip was taken on, + 1
    // Its probe heard most recently for the first time, and when: our
    // reports give the round trip on it.
    std::uint32_t newest_seq;
    std::uint64_t newest_ns;
    // Its probes by the slots of its own list of sizes (which may not be
    // ours); size_count 0 until its first probe.
    std::uint8_t size_count;
    bool sizes_differ; // its list's length changed during its run
    check_size_stream sizes[CHECK_SIZES_MAX];
    // Runs of this address heard before this one (a restart when above 0),
    // and whether another run of it was heard since this one last spoke.
    int earlier_runs;
    bool superseded;
    // Heard while another run of its address was heard too, both alive at
    // once: not a restart but a second check of this tag on that host.
    bool alongside;
    // Forgery: duplicates whose bytes differ from the probe first heard with
    // that sequence number, and reports that contradict what we sent or what
    // this run reported before. Neither is read; a run with either is not
    // judged on what it says.
    std::uint64_t forged_duplicates;
    std::uint64_t refused_reports;
    // A digest of each of the newest CHECK_DIGEST_WINDOW sequence numbers
    // heard, by seq % CHECK_DIGEST_WINDOW. A forged copy and the real one
    // both come near the highest heard; older duplicates are not told apart.
    std::uint32_t digests[CHECK_DIGEST_WINDOW];
    // Its closing table: the parts heard (bit i: part i) of how many, the
    // whole of it come, when anything of it was last heard while we closed,
    // and what it says of its own troubles.
    std::uint64_t close_seen[CHECK_CLOSE_PARTS_MAX / 64];
    std::uint16_t close_parts;
    std::uint16_t close_parts_heard;
    bool closed;
    std::uint64_t closing_heard_ns;
    std::uint16_t its_stalls;
    std::uint32_t its_recv_dry;
    std::uint32_t its_lost;
    std::uint32_t its_stall_ms;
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
    std::uint32_t fail_size;        // the size refused with CHECK_FAIL_SIZE

    totem_iface_config iface;
    totem_node_config node_config;
    void *iba;

    std::uint32_t address; // ours once joined, network byte order
    std::uint64_t run_id;
    std::uint32_t interval_us;
    std::uint32_t planned; // CHECK_PLANNED_OPEN during the start window
    std::uint32_t run_planned;
    std::uint32_t seq_next;
    std::uint64_t start_ns; // created
    std::uint64_t join_ns;
    std::uint64_t run_start_ns; // the timed run's start: the join, or the window's end
    std::uint64_t end_ns;
    std::uint64_t send_ns[CHECK_SEND_RING];
    int clock_fd;
    poll_timer_handle bring_up_timer;
    poll_timer_handle end_timer;

    // The start window: open until every expected node was heard, or its
    // time is up; then the expected nodes not heard by then.
    bool window_open;
    std::uint64_t window_deadline_ns;
    int window_never_came;
    bool host_seen[CHECK_MAX_PEERS]; // by index in config.hosts
    bool host_seen_at_window[CHECK_MAX_PEERS];

    // Own datagrams heard back (the fabric loops multicast back).
    std::uint64_t self_received;
    std::uint64_t non_probe;     // not a check datagram
    std::uint64_t other_version; // a check datagram of another version
    std::uint64_t invalid;       // a check datagram with a field out of bounds
    std::uint64_t send_failures; // refused at once, or by the device later (at the end)
    std::uint64_t send_unposted_at_join;
    std::uint64_t peers_overflow;   // probes refused: the table full of runs still going
    std::uint64_t peers_evicted;    // ended runs that made room for new ones
    std::uint64_t own_address_runs; // probes of another run under our own address
    // Other checks on the group (runs of another tag), in the order heard;
    // the probes of tags beyond the table's.
    check_other_check other_checks[CHECK_OTHER_CHECKS_MAX];
    int other_check_count;
    std::uint64_t other_checks_beyond;
    // (tag << 32 | address) of each other check's addresses heard, open
    // addressing, 0 free.
    std::uint64_t other_addresses[2 * CHECK_MAX_PEERS];
    std::uint64_t unauthenticated; // with a key: probes without a valid MAC
    std::uint64_t stale_echoes;    // an echo that matches no probe we sent
    std::uint64_t recv_dry_at_join;
    std::uint64_t recv_dry; // times the receive queue ran dry during the run
    // The most receives found posted, at the join and at every probe: 0 when
    // the queue never held a buffer, and nothing could be received.
    int recv_posted_max;
    std::uint64_t first_send_ns; // our first probe
    // The probe clock's schedule: its first tick, then one every interval;
    // the ticks that are to send a probe end at planned_cap
    // (CHECK_PLANNED_OPEN while the run's length is not known). A tick that
    // finds the loop late sends one probe for every tick missed, so a
    // starved or stalled node falls behind its schedule.
    std::uint64_t first_tick_ns;
    std::uint32_t planned_cap;

    // This node's own stalls: its loop handled nothing (not even its own
    // probe clock, which ticks every interval) for longer than a silence
    // threshold, as when the process was stopped or starved. Peers' silences
    // that this explains are not theirs.
    std::uint64_t active_ns;          // the last time the loop handled the clock or a datagram
    std::uint32_t stalls;             // stalls above the threshold
    std::uint64_t stall_ns;           // the longest
    std::uint64_t stall_from_ns;      // when it began
    std::uint64_t last_stall_from_ns; // the newest, for the peers heard after it
    std::uint64_t last_stall_to_ns;

    int peer_count;
    int addresses_heard; // distinct addresses among the peers
    int hosts_heard;     // of the expected hosts
    int block_cursor;
    // CHECK_MAX_PEERS records, zeroed by the allocator: only the pages of the
    // peers heard are ever touched.
    check_peer *peers;
    std::int16_t peer_index[2 * CHECK_MAX_PEERS]; // open addressing, -1 free

    // The key of the digests that tell a duplicate from a forgery: this
    // node's own secret, so that no forger can make its bytes match.
    unsigned char digest_key[16];
    std::uint64_t forged; // forged duplicates and refused reports, over every run
    // The closing exchange: the run's end (its last probe), our table's
    // blocks (the peers as they were then), parts and the next to send, how
    // many blocks a part holds, until when we wait for the peers' tables, and
    // how many came whole.
    check_close_phase close_phase;
    std::uint64_t run_end_ns;
    int close_blocks;
    std::uint16_t close_parts;
    std::uint16_t close_part_next;
    std::uint16_t close_room;
    std::uint64_t close_deadline_ns;
    int closes_heard;
    // A signal ended the run: the peers' tables were not waited for, and
    // each peer is judged by its last report, as a cut run always was.
    bool close_cut;
    unsigned char datagram[CHECK_MAX_SIZE];
    // Decoded datagrams: the last one heard, and the probe being sent.
    check_datagram received;
    check_datagram scratch;
};

// A node for `config` on `poll_handle`; null when there is no memory.
check_node *check_node_create(const check_config &config, hdb_handle_t poll_handle,
                              check_done_fn done_fn, void *done_data);
// Bring the transport up; the run starts at the join (or at the end of the
// start window). 0, or -1 with the node FAILED (done_fn is not called
// then). After a 0, done_fn is called once, when the node is DONE or FAILED.
int check_node_start(check_node *node);
// End the run now (a signal): the node sends a last probe that says so and
// its table at once, and is DONE (also when it was closing); done_fn is
// called. Does nothing unless it is starting or running.
void check_node_stop(check_node *node);

// The figures of a running node as they would be if its run ended at
// `now_ns`, in *view (a copy of the node, still RUNNING, whose peers are the
// node's own): what the summaries read for a summary so far. The node is
// not changed; *view is read only, and only until the loop runs again.
void check_node_so_far(const check_node *node, std::uint64_t now_ns, check_node *view);

// Times the transport's receive queue was found with every posted receive
// used (the transport's own count; 0 without a transport).
std::uint64_t check_recv_queue_dry(void *iba);
// The hold a node with `config` asks of its transport.
int check_recv_hold_us(const check_config &config);

// Sends the transport took (their call returned 0) and never posted: their
// chained post was refused, or their device went first (0 without a
// transport).
std::uint64_t check_send_unposted(void *iba);

// Whether the node itself could hear: the fabric loops every probe back to
// its sender, so a node that did not hear its own, or whose receive queue
// never held a buffer, heard nothing of the cluster either.
enum check_deaf {
    CHECK_DEAF_NONE,
    CHECK_DEAF_NO_RECEIVES, // the receive queue never held a buffer
    CHECK_DEAF_NOT_SELF,    // none of its own probes came back
};
check_deaf check_node_deaf(const check_node *node);

// Probes under this run whose bytes differ from the first heard with their
// number, or reports that contradict what we sent or what the run said
// before: someone else speaks for it, and what it says is not judged.
bool check_peer_forged(const check_peer *peer);

// A peer that does not hear us, but whose run ended (its last probe says
// so) too soon after we first heard it for it to have told us, and whose
// closing table did not come: a node started near the end of another's
// run. Its not hearing us is not held
// against the cluster.
bool check_peer_ended_early(const check_node *node, const check_peer *peer);
// Heard long enough to count towards the expected nodes: it hears us, or
// it was heard over a real part of our run (a quarter of it, 3 probes).
bool check_peer_counts(const check_node *node, const check_peer *peer);
// Fell silent for good, without the last probe of its run, longer ago than
// its gap threshold, as of the node's end.
bool check_peer_stopped(const check_node *node, const check_peer *peer);
// A silence from this peer above the threshold: max(gap_ms, 2 intervals).
std::uint64_t check_peer_gap_threshold_ns(const check_node *node, const check_peer *peer);
// A stall of this node itself above the threshold: max(gap_ms, 2 of its
// own intervals).
std::uint64_t check_node_stall_threshold_ns(const check_node *node);

// Probes lost from `peer` as of the node's end (gaps and tail, less what
// its delay and reordering explain, no tail for a stopped peer).
std::uint64_t check_peer_lost(const check_node *node, const check_peer *peer);
// The same, as if the check ended at `now_ns`.
std::uint64_t check_peer_lost_at(const check_node *node, const check_peer *peer,
                                 std::uint64_t now_ns);

// Probes sent materially fewer than planned: short by at least
// CHECK_SHORT_MIN, by more than a tenth of those planned, and by more than
// `silence_probes`, what one silence just below the threshold of a gap
// costs (which is no fault). A healthy node's late pass now and then costs
// it a probe; a starved one sends half its rate.
inline constexpr std::uint64_t CHECK_SHORT_MIN = 3;
inline constexpr std::uint64_t CHECK_SHORT_DIVISOR = 10;
bool check_short(std::uint64_t planned, std::uint64_t sent, std::uint64_t silence_probes);
// The probes of one silence threshold: the node's own, or a peer's.
std::uint64_t check_node_silence_probes(const check_node *node);
std::uint64_t check_peer_silence_probes(const check_node *node, const check_peer *peer);
// The probes this node's schedule called for up to its end (or `now_ns`):
// its clock's ticks since the first, up to the run's planned count.
std::uint64_t check_node_planned(const check_node *node);
std::uint64_t check_node_planned_at(const check_node *node, std::uint64_t now_ns);
// What a peer's schedule called for between its lowest and its highest
// probe heard, by its own clock (the send times its probes carry), and
// what it sent in between (the probes heard and lost). 0 and 0 before its
// first probe.
std::uint64_t check_peer_planned(const check_peer *peer);
std::uint64_t check_peer_sent_span(const check_peer *peer);

// The closing table of the peer said its own receive queue ran dry or it
// stalled, and that it lost probes: what it lost of ours may be its own
// doing, and is not held against us.
bool check_peer_own_loss(const check_peer *peer);
// A peer that counts, still going at our end as far as we know (not
// stopped, no other run of its address since, its run not ended too soon
// to tell), whose closing table did not come whole: its final count of our
// probes, and whether it hears us when it never said so, are not known.
bool check_peer_unknown(const check_node *node, const check_peer *peer);
// The probes this node lost while its own receive queue ran dry or it
// stalled: the loss may be its own, and its verdict says so.
bool check_node_own_loss(const check_node *node, std::uint64_t lost);

// The shortest run (-t) whose verdict can tell what it claims: a silence
// above the threshold and a stop need a threshold's time to show and as
// much again to have been heard before, and a peer needs ten probes for
// its loss to mean anything. Milliseconds.
std::uint32_t check_shortest_run_ms(const check_config &config);
// The run `node` planned was shorter than that, or the run it made (ended
// by a signal).
bool check_node_too_short(const check_node *node);

// The clock every time of the check is read from, in ns: the time of the
// node's poll loop's pass (poll_now_ns), the monotonic clock in a program.
std::uint64_t check_now_ns(const check_node *node);
