// A check node: bring-up, the probe clock, the report blocks and the peer
// table.

#include "check/check_node.h"

#include "util/util.h"

#include <netinet/in.h>
#include <sodium.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

namespace
{

// How often bring-up is looked at until the join.
constexpr int BRING_UP_POLL_MS = 50;
// A peer counts towards the peers a node hears, and is reported on in its
// probes, while it was heard this recently.
constexpr std::uint64_t PEER_ACTIVE_NS = 3 * NSEC_PER_SEC;
// A probe missing counts as lost once it is later than the latest arrival
// offset its sender has shown by this much: a fixed allowance for our own
// loop, and half an interval for the sender's.
constexpr std::uint64_t LATE_MARGIN_NS = 25 * NSEC_PER_MSEC;
// The way there and back, beyond the intervals, for a peer whose run ended
// too soon after we heard it first to have heard us.
constexpr std::uint64_t ENDED_EARLY_NS = 100 * NSEC_PER_MSEC;
// Heard over this part of our run (and this many probes) counts as a node.
constexpr std::uint64_t COUNTS_RUN_DIVISOR = 4;
constexpr std::uint64_t COUNTS_PROBES_MIN = 3;
// A silence counts when longer than the threshold and than this many of the
// peer's own intervals (a slow check is silent between its probes).
constexpr std::uint64_t GAP_INTERVALS_MIN = 2;
// Probes heard before a peer's observed interval is trusted.
constexpr std::uint64_t OBSERVED_INTERVALS_MIN = 3;
// Our own probes come back from the group at once: none back from this many,
// the first sent this long before the end, and the node hears nothing.
constexpr std::uint32_t SELF_PROBES_MIN = 2;
constexpr std::uint64_t SELF_BACK_NS = 250 * NSEC_PER_MSEC;
// A peer heard of neither in probes nor in its table for this long (and
// three of its intervals) while we wait for its table sends nothing more:
// its parts come one an interval after its last probe.
constexpr std::uint64_t CLOSE_QUIET_NS = NSEC_PER_SEC;
constexpr std::uint64_t CLOSE_QUIET_INTERVALS = 3;
// The longest a node waits for its peers' tables beyond its own, for a
// peer still probing (started later): at most the run's own length.
constexpr std::uint64_t CLOSE_WAIT_MAX_NS = 30 * NSEC_PER_SEC;
// A run shorter than this many of its intervals tells no loss rate.
constexpr std::uint32_t SHORTEST_RUN_INTERVALS = 10;

std::uint32_t hash32(std::uint64_t x)
{
    // A 64-bit finaliser (splitmix64): cheap and well spread.
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return static_cast<std::uint32_t>(x);
}

std::uint64_t random64()
{
    std::uint64_t value = 0;
    if (getrandom(&value, sizeof(value), 0) == static_cast<ssize_t>(sizeof(value)) && value != 0) {
        return value;
    }
    // No entropy to be had: the clock and the process still tell runs apart.
    return hash32(timerlist_nano_current_get()) |
           static_cast<std::uint64_t>(hash32(getpid())) << 32 | 1;
}

std::uint64_t late_margin_ns(const check_peer *peer)
{
    return LATE_MARGIN_NS + std::uint64_t{peer->interval_us} * NSEC_PER_USEC / 2;
}

void node_finish(check_node *node);
void close_begin(check_node *node, bool at_once);
void close_tick(check_node *node, std::uint64_t now);
void recv_posted_note(check_node *node);
void node_active(check_node *node, std::uint64_t now);

void clock_stop(check_node *node)
{
    if (node->clock_fd >= 0) {
        (void)poll_dispatch_delete(node->poll_handle, node->clock_fd);
        (void)poll_clock_timer_close(node->poll_handle, node->clock_fd);
        node->clock_fd = -1;
    }
}

// Every change of the node's state goes through here.
void node_state_set(check_node *node, check_node_state state)
{
    node->state = state;
}

// Record a failure at `step`, with the errno that tells why (0 when none
// does) and the transport's state as it is now (failed when there is none).
void node_failed(check_node *node, check_fail_step step, int error)
{
    node_state_set(node, CHECK_NODE_FAILED);
    node->fail_step = step;
    node->fail_error = error;
    node->transport_state =
        node->iba != nullptr ? totemiba_state_get(node->iba) : TOTEMIBA_STATE_FAILED;
}

// Stop the timers of the bring-up and the run, and a running node's clock,
// its run ending now.
void node_wind_down(check_node *node)
{
    (void)poll_timer_delete(node->poll_handle, node->bring_up_timer);
    (void)poll_timer_delete(node->poll_handle, node->end_timer);
    if (node->state == CHECK_NODE_RUNNING) {
        node->end_ns = check_now_ns(node);
        clock_stop(node);
    }
}

// Tell the owner that the node is done or failed, once all is recorded.
void node_tell_done(check_node *node)
{
    if (node->done_fn != nullptr) {
        node->done_fn(node->done_data, node);
    }
}

// A failure of a started node: recorded, its timers stopped, the owner told.
void node_fail(check_node *node, check_fail_step step, int error = 0)
{
    node_wind_down(node);
    node_failed(node, step, error);
    node_tell_done(node);
}

int peer_slot(std::uint32_t address, std::uint64_t run_id)
{
    return static_cast<int>(hash32(run_id ^ address) % (2 * CHECK_MAX_PEERS));
}

// A new address among the peers: one more node, and maybe an expected host.
void address_heard(check_node *node, std::uint32_t address)
{
    node->addresses_heard++;
    for (int i = 0; i < node->config.host_count; i++) {
        if (node->config.hosts[i] == address && !node->host_seen[i]) {
            node->host_seen[i] = true;
            node->hosts_heard++;
        }
    }
}

constexpr int INDEX_SLOTS = 2 * CHECK_MAX_PEERS;

// The first free slot of the index from where (address, run id) hashes.
int index_free_slot(const check_node *node, std::uint32_t address, std::uint64_t run_id)
{
    int slot = peer_slot(address, run_id);
    while (node->peer_index[slot] >= 0) {
        slot = (slot + 1) % INDEX_SLOTS;
    }
    return slot;
}

// Take peer `index` out of the index, moving back the records behind it
// that would otherwise no longer be found (open addressing, linear probes).
void index_remove(check_node *node, int index)
{
    const check_peer *gone = &node->peers[index];
    int hole = peer_slot(gone->address, gone->run_id);
    while (node->peer_index[hole] != index) {
        hole = (hole + 1) % INDEX_SLOTS;
    }
    for (int slot = (hole + 1) % INDEX_SLOTS; node->peer_index[slot] >= 0;
         slot = (slot + 1) % INDEX_SLOTS) {
        const check_peer *peer = &node->peers[node->peer_index[slot]];
        const int home = peer_slot(peer->address, peer->run_id);
        // It stays where a probe from its home slot still reaches it.
        const bool reached =
            hole < slot ? hole < home && home <= slot : hole < home || home <= slot;
        if (!reached) {
            node->peer_index[hole] = node->peer_index[slot];
            hole = slot;
        }
    }
    node->peer_index[hole] = -1;
}

// Counted towards the nodes, as check_peer_counts has it, as of `now`.
bool counts_at(const check_node *node, const check_peer *peer, std::uint64_t now)
{
    if (peer->hears_us) {
        return true;
    }
    const std::uint64_t run = now > node->join_ns ? now - node->join_ns : 0;
    return peer->seq.received >= COUNTS_PROBES_MIN &&
           peer->highest_ns - peer->first_ns >= run / COUNTS_RUN_DIVISOR;
}

bool stopped_at(const check_node *node, const check_peer *peer, std::uint64_t now);

// A record the table can give up for a new run: one that does not count
// and will say nothing more (its last probe heard, another run of its
// address heard since, or silent beyond its threshold). -1 when none.
int peer_evictable(const check_node *node, std::uint64_t now)
{
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        const bool ended = peer->seq.highest + 1 == peer->planned || peer->superseded ||
                           stopped_at(node, peer, now);
        if (ended && !counts_at(node, peer, now)) {
            return i;
        }
    }
    return -1;
}

// The peer of (address, run id) when there is one; null otherwise.
check_peer *peer_find(check_node *node, std::uint32_t address, std::uint64_t run_id)
{
    int slot = peer_slot(address, run_id);
    for (int probes = 0; probes < INDEX_SLOTS; probes++) {
        const int index = node->peer_index[slot];
        if (index < 0) {
            return nullptr;
        }
        check_peer *peer = &node->peers[index];
        if (peer->address == address && peer->run_id == run_id) {
            return peer;
        }
        slot = (slot + 1) % INDEX_SLOTS;
    }
    return nullptr;
}

// The peer of (address, run id), made on first use; null when the table
// is full of runs still going, or for a run id heard from another address.
check_peer *peer_get(check_node *node, std::uint32_t address, std::uint64_t run_id,
                     std::uint64_t now)
{
    int slot = peer_slot(address, run_id);
    for (int probes = 0; probes < INDEX_SLOTS; probes++) {
        const int index = node->peer_index[slot];
        if (index < 0) {
            break;
        }
        check_peer *peer = &node->peers[index];
        if (peer->address == address && peer->run_id == run_id) {
            return peer;
        }
        slot = (slot + 1) % INDEX_SLOTS;
    }
    // A run id is one run's, at one address: the same id from another
    // address is a forgery, never a peer of its own. Another run at the
    // same address is that node started again.
    for (int i = 0; i < node->peer_count; i++) {
        if (node->peers[i].run_id == run_id) {
            node->invalid++;
            return nullptr;
        }
    }
    int index = node->peer_count;
    if (index == CHECK_MAX_PEERS) {
        index = peer_evictable(node, now);
        if (index < 0) {
            node->peers_overflow++;
            return nullptr;
        }
        // Its address, when no other run holds it, is forgotten with it.
        bool shared = false;
        for (int i = 0; i < node->peer_count; i++) {
            shared = shared || (i != index && node->peers[i].address == node->peers[index].address);
        }
        node->addresses_heard -= shared ? 0 : 1;
        index_remove(node, index);
        node->peers_evicted++;
        slot = index_free_slot(node, address, run_id);
    } else {
        node->peer_count++;
    }
    int earlier = 0;
    for (int i = 0; i < node->peer_count; i++) {
        check_peer *other = &node->peers[i];
        if (i != index && other->address == address) {
            other->superseded = true;
            earlier++;
        }
    }
    node->peer_index[slot] = static_cast<std::int16_t>(index);
    check_peer *peer = &node->peers[index];
    std::memset(peer, 0, sizeof(*peer));
    peer->address = address;
    peer->run_id = run_id;
    peer->earlier_runs = earlier;
    check_seq_init(&peer->seq);
    if (earlier == 0) {
        address_heard(node, address);
    }
    return peer;
}

bool peer_active(const check_peer *peer, std::uint64_t now)
{
    return peer->seq.started && now - peer->last_ns < PEER_ACTIVE_NS;
}

int send_datagram(check_node *node, const check_datagram &d, std::uint32_t size)
{
    const std::size_t length = check_encode(d, node->datagram, size);
    const bool signed_ok =
        node->config.key == nullptr || check_mac_sign(node->datagram, length, node->config.key);
    if (length == 0 || !signed_ok ||
        totemiba_mcast_flush_send(node->iba, node->datagram, static_cast<std::uint32_t>(length)) !=
            0) {
        node->send_failures++;
        return -1;
    }
    return 0;
}

// What this node tells `peer` about its probes.
void block_fill(const check_peer *peer, std::uint64_t now, check_block *block)
{
    block->run_low = static_cast<std::uint32_t>(peer->run_id);
    block->received = peer->seq.received > 0xFFFFFFFFu
                          ? 0xFFFFFFFFu
                          : static_cast<std::uint32_t>(peer->seq.received);
    // Settled gaps only: the peer knows better than we do what it sent
    // after the newest probe we heard.
    const std::uint64_t lost = check_lost_at(&peer->seq, &peer->late, peer->interval_us,
                                             peer->planned, now, late_margin_ns(peer), true);
    block->lost = lost > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(lost);
    block->echo_seq_low = static_cast<std::uint16_t>(peer->seq.highest);
    // The round trip on the probe heard most recently, not on the highest:
    // a probe the path delayed is seldom the highest when it arrives, and
    // the round trips would show only the probes that were not delayed.
    // The highest when the newest is too far below it to say.
    const std::uint32_t back = peer->seq.highest - peer->newest_seq;
    const bool newest = back <= CHECK_HOLD_BACK_MAX;
    block->hold_back = static_cast<std::uint8_t>(newest ? back : 0);
    const std::uint64_t hold_us =
        (now - (newest ? peer->newest_ns : peer->highest_ns)) / NSEC_PER_USEC;
    block->hold_us =
        hold_us > CHECK_HOLD_US_MAX ? CHECK_HOLD_NONE : static_cast<std::uint32_t>(hold_us);
    block->sizes_heard = 0;
    block->sizes_passed = 0;
    if (peer->sizes_differ) {
        return;
    }
    for (int i = 0; i < peer->size_count; i++) {
        const check_size_stream *z = &peer->sizes[i];
        if (z->received > 0) {
            block->sizes_heard = static_cast<std::uint8_t>(block->sizes_heard | 1u << i);
            if (check_size_lost(z) == 0) {
                block->sizes_passed = static_cast<std::uint8_t>(block->sizes_passed | 1u << i);
            }
        }
    }
}

void probe_send(check_node *node, std::uint32_t planned)
{
    const std::uint64_t now = check_now_ns(node);
    const auto slot = static_cast<std::uint8_t>(node->seq_next % node->config.size_count);
    const std::uint32_t size = node->config.sizes[slot];

    check_datagram &d = node->scratch;
    std::memset(&d, 0, offsetof(check_datagram, blocks));
    d.kind = CHECK_KIND_PROBE;
    d.size_index = slot;
    d.size_count = static_cast<std::uint8_t>(node->config.size_count);
    d.run_id = node->run_id;
    d.sender = node->address;
    d.seq = node->seq_next;
    d.send_ns = now;
    d.interval_us = node->interval_us;
    d.planned = planned;
    // A port's MTU or nothing: a peer refuses a probe with another.
    d.mtu = node->active_mtu > 0 && check_mtu_valid(static_cast<std::uint32_t>(node->active_mtu))
                ? static_cast<std::uint16_t>(node->active_mtu)
                : 0;

    // The report blocks go round the peer table, as many per probe as fit
    // before the MAC, with a key.
    const std::size_t room =
        check_block_room(node->config.key != nullptr ? size - CHECK_MAC_SIZE : size);
    int active = 0;
    for (int i = 0; i < node->peer_count; i++) {
        active += peer_active(&node->peers[i], now) ? 1 : 0;
    }
    d.peers_heard = static_cast<std::uint16_t>(active > 0xFFFF ? 0xFFFF : active);
    for (int scanned = 0; scanned < node->peer_count && d.block_count < room; scanned++) {
        node->block_cursor = (node->block_cursor + 1) % node->peer_count;
        const check_peer *peer = &node->peers[node->block_cursor];
        if (!peer_active(peer, now)) {
            continue;
        }
        block_fill(peer, now, &d.blocks[d.block_count++]);
    }

    node->send_ns[d.seq % CHECK_SEND_RING] = now;
    if (node->seq_next == 0) {
        node->first_send_ns = now;
    }
    node->seq_next++;
    (void)send_datagram(node, d, size);
}

bool window_satisfied(const check_node *node)
{
    if (node->config.host_count > 0) {
        // Ourselves among the hosts is heard by being here.
        return node->hosts_heard >= node->config.host_count;
    }
    return node->addresses_heard >= node->config.expected_nodes - 1;
}

void end_fn(void *data)
{
    close_begin(static_cast<check_node *>(data), false);
}

// The timed run starts: its length is known from now on, and said in every
// probe.
// The window is over: who never came, and when the run starts.
void window_record(check_node *node, std::uint64_t now)
{
    node->window_open = false;
    node->run_start_ns = now;
    if (node->config.host_count > 0) {
        node->window_never_came = node->config.host_count - node->hosts_heard;
        std::memcpy(node->host_seen_at_window, node->host_seen, sizeof(node->host_seen));
    } else {
        const int missing = node->config.expected_nodes - 1 - node->addresses_heard;
        node->window_never_came = missing > 0 ? missing : 0;
    }
}

// The probe clock's ticks from its first up to `now`.
std::uint64_t ticks_by(const check_node *node, std::uint64_t now)
{
    if (node->first_tick_ns == 0 || now < node->first_tick_ns) {
        return 0;
    }
    return (now - node->first_tick_ns) / (std::uint64_t{node->interval_us} * NSEC_PER_USEC) + 1;
}

void window_close(check_node *node, std::uint64_t now)
{
    window_record(node, now);
    node->planned = node->seq_next + node->run_planned < node->seq_next
                        ? CHECK_PLANNED_OPEN - 1
                        : node->seq_next + node->run_planned;
    // The schedule's run: the ticks before this one (whatever became of
    // them), then the run's own, this one first.
    const std::uint64_t before = ticks_by(node, now) > 0 ? ticks_by(node, now) - 1 : 0;
    const std::uint64_t cap = before + node->run_planned;
    node->planned_cap =
        cap >= CHECK_PLANNED_OPEN ? CHECK_PLANNED_OPEN - 1 : static_cast<std::uint32_t>(cap);
    const int res = poll_timer_add(node->poll_handle, static_cast<int>(node->config.run_ms), node,
                                   end_fn, &node->end_timer);
    if (res != 0) {
        node_fail(node, CHECK_FAIL_TIMER, -res);
    }
}

int clock_fn(hdb_handle_t /*handle*/, int fd, int /*revents*/, void *data)
{
    auto *node = static_cast<check_node *>(data);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof(expirations)) != sizeof(expirations)) {
        return 0;
    }
    if (node->state != CHECK_NODE_RUNNING) {
        return 0;
    }
    node_active(node, check_now_ns(node));
    recv_posted_note(node);
    // A device removed under the run: nothing more can be heard or sent.
    const totemiba_state state = totemiba_state_get(node->iba);
    if (state == TOTEMIBA_STATE_FAILED || state == TOTEMIBA_STATE_DOWN) {
        node_fail(node, CHECK_FAIL_TRANSPORT);
        return 0;
    }
    if (node->close_phase != CHECK_CLOSE_NONE) {
        close_tick(node, check_now_ns(node));
        return 0;
    }
    if (node->window_open) {
        const std::uint64_t now = check_now_ns(node);
        if (window_satisfied(node) || now >= node->window_deadline_ns) {
            window_close(node, now);
            if (node->state != CHECK_NODE_RUNNING) {
                return 0;
            }
        }
    }
    // A late loop sends one probe, not a burst: the peers judge by sequence,
    // and a burst would only overrun their receive queues.
    if (node->seq_next < node->planned) {
        probe_send(node, node->planned);
    }
    return 0;
}

void node_finish(check_node *node)
{
    if (node->state == CHECK_NODE_RUNNING) {
        node_active(node, check_now_ns(node));
    }
    (void)poll_timer_delete(node->poll_handle, node->end_timer);
    if (node->end_ns == 0) {
        node->end_ns = check_now_ns(node);
    }
    node->recv_dry = check_recv_queue_dry(node->iba) - node->recv_dry_at_join;
    // Sends the transport took and the device then refused are as refused
    // as those refused at once.
    node->send_failures += check_send_unposted(node->iba) - node->send_unposted_at_join;
    recv_posted_note(node);
    node_state_set(node, CHECK_NODE_DONE);
    clock_stop(node);
    node_tell_done(node);
}

std::uint64_t clamp32(std::uint64_t value)
{
    return value > 0xFFFFFFFFu ? 0xFFFFFFFFu : value;
}

// The largest close every peer can take: the smallest MTU announced, ours
// included, or the largest payload when none is known.
std::size_t close_size_limit(const check_node *node)
{
    std::size_t limit = CHECK_MAX_SIZE;
    if (node->active_mtu > 0 && static_cast<std::size_t>(node->active_mtu) < limit) {
        limit = static_cast<std::size_t>(node->active_mtu);
    }
    for (int i = 0; i < node->peer_count; i++) {
        const std::uint16_t mtu = node->peers[i].mtu;
        limit = mtu != 0 && mtu < limit ? mtu : limit;
    }
    return limit;
}

// Part `part` of our table, as of now: the report blocks of the peers it
// covers, and what we know of our own troubles.
void close_part_send(check_node *node, std::uint16_t part, std::uint64_t now)
{
    check_datagram &d = node->scratch;
    std::memset(&d, 0, offsetof(check_datagram, blocks));
    d.kind = CHECK_KIND_CLOSE;
    d.size_index = 0;
    d.size_count = static_cast<std::uint8_t>(node->config.size_count);
    d.run_id = node->run_id;
    d.sender = node->address;
    d.seq = part;
    d.send_ns = now;
    d.interval_us = node->interval_us;
    d.planned = node->seq_next;
    d.peers_heard = static_cast<std::uint16_t>(node->close_blocks);
    d.mtu = node->active_mtu > 0 && check_mtu_valid(static_cast<std::uint32_t>(node->active_mtu))
                ? static_cast<std::uint16_t>(node->active_mtu)
                : 0;
    d.parts = node->close_parts;
    d.stalls = static_cast<std::uint16_t>(node->stalls > 0xFFFF ? 0xFFFF : node->stalls);
    d.dry = static_cast<std::uint32_t>(
        clamp32(check_recv_queue_dry(node->iba) - node->recv_dry_at_join));
    d.stall_ms = static_cast<std::uint32_t>(clamp32(node->stall_ns / NSEC_PER_MSEC));
    std::uint64_t lost = 0;
    for (int i = 0; i < node->peer_count; i++) {
        lost += check_peer_lost_at(node, &node->peers[i], now);
    }
    d.lost = static_cast<std::uint32_t>(clamp32(lost));
    const int first = part * node->close_room;
    for (int i = first; i < node->close_blocks && i < first + node->close_room; i++) {
        const check_peer *peer = &node->peers[i];
        if (peer->seq.started) {
            block_fill(peer, now, &d.blocks[d.block_count++]);
        }
    }
    const std::size_t size = CHECK_CLOSE_FIXED_SIZE +
                             std::size_t{d.block_count} * CHECK_BLOCK_SIZE +
                             (node->config.key != nullptr ? CHECK_MAC_SIZE : 0);
    (void)send_datagram(node, d, static_cast<std::uint32_t>(size));
}

// Every peer that counts has sent its whole table, or will send nothing
// more (quiet for a while), or we waited as long as we wait.
bool close_waited(const check_node *node, std::uint64_t now)
{
    if (now >= node->close_deadline_ns) {
        return true;
    }
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        if (peer->closed || peer->superseded || !counts_at(node, peer, node->end_ns)) {
            continue;
        }
        const std::uint64_t heard =
            peer->closing_heard_ns > peer->last_ns ? peer->closing_heard_ns : peer->last_ns;
        const std::uint64_t intervals =
            CLOSE_QUIET_INTERVALS * std::uint64_t{peer->interval_us} * NSEC_PER_USEC;
        const std::uint64_t quiet = intervals > CLOSE_QUIET_NS ? intervals : CLOSE_QUIET_NS;
        if (now < heard + quiet) {
            return false;
        }
    }
    return true;
}

// Our table is out: our figures are final from now on, and we wait for
// the peers' tables.
void close_sent(check_node *node, std::uint64_t now)
{
    node->end_ns = now;
    node->close_phase = CHECK_CLOSE_WAITING;
    const std::uint64_t run = node->run_end_ns - node->run_start_ns;
    node->close_deadline_ns = now + (run < CLOSE_WAIT_MAX_NS ? run : CLOSE_WAIT_MAX_NS);
}

// The probe clock while closing: the next part of our table, then the
// wait for the peers'.
void close_tick(check_node *node, std::uint64_t now)
{
    if (node->close_phase == CHECK_CLOSE_SENDING) {
        close_part_send(node, node->close_part_next++, now);
        if (node->close_part_next == node->close_parts) {
            close_sent(node, now);
        }
        return;
    }
    if (close_waited(node, now)) {
        node_finish(node);
    }
}

// The run ends: the last probe says so, and the table follows, one part a
// tick of the probe clock (or all at once, for a run ended by a signal,
// which waits for nobody).
void close_begin(check_node *node, bool at_once)
{
    const std::uint64_t now = check_now_ns(node);
    node_active(node, now);
    (void)poll_timer_delete(node->poll_handle, node->end_timer);
    // The last probe says that it is the last, so that no peer waits for
    // the ones a shorter run never sends.
    if (node->seq_next < node->planned) {
        probe_send(node, node->seq_next + 1);
    }
    // The last one goes now, so that what became of it is in the counts.
    if (node->iba != nullptr) {
        (void)totemiba_send_flush(node->iba);
    }
    node->run_end_ns = now;
    // Stopped while still waiting: the window ends here, with no run.
    if (node->window_open) {
        window_record(node, now);
    }
    // A node that sent no probe is no one's peer: its table would be read
    // by nobody.
    if (node->seq_next == 0) {
        node_finish(node);
        return;
    }
    const std::size_t limit = close_size_limit(node);
    std::size_t room =
        check_close_block_room(limit - (node->config.key != nullptr ? CHECK_MAC_SIZE : 0));
    node->close_blocks = node->peer_count;
    const std::size_t blocks = static_cast<std::size_t>(node->close_blocks);
    std::size_t parts = room > 0 ? (blocks + room - 1) / room : 1;
    parts = parts < 1 ? 1 : parts > CHECK_CLOSE_PARTS_MAX ? CHECK_CLOSE_PARTS_MAX : parts;
    room = room < 1 ? 1 : room;
    node->close_room = static_cast<std::uint16_t>(room);
    node->close_parts = static_cast<std::uint16_t>(parts);
    node->close_part_next = 0;
    if (at_once) {
        for (std::uint16_t part = 0; part < node->close_parts; part++) {
            close_part_send(node, part, now);
        }
        (void)totemiba_send_flush(node->iba);
        node->end_ns = now;
        node_finish(node);
        return;
    }
    node->close_phase = CHECK_CLOSE_SENDING;
}

// The probe clock: a timer descriptor on the loop's clock, so that no timer
// is allocated per probe. The first probe comes after a random part of one
// interval, so that nodes started together do not probe together.
// 0, or the errno of the failing call.
int clock_start(check_node *node)
{
    node->clock_fd = poll_clock_timer_create(node->poll_handle);
    if (node->clock_fd < 0) {
        const int error = -node->clock_fd;
        node->clock_fd = -1;
        return error;
    }
    const std::uint64_t interval_ns = std::uint64_t{node->interval_us} * NSEC_PER_USEC;
    const std::uint64_t first_ns = 1 + random64() % interval_ns;
    node->first_tick_ns = check_now_ns(node) + first_ns;
    itimerspec schedule;
    schedule.it_interval.tv_sec = static_cast<time_t>(interval_ns / NSEC_PER_SEC);
    schedule.it_interval.tv_nsec = static_cast<long>(interval_ns % NSEC_PER_SEC);
    schedule.it_value.tv_sec = static_cast<time_t>(first_ns / NSEC_PER_SEC);
    schedule.it_value.tv_nsec = static_cast<long>(first_ns % NSEC_PER_SEC);
    int error = 0;
    error = -poll_clock_timer_set(node->poll_handle, node->clock_fd, &schedule);
    if (error == 0) {
        // The loop answers a negated errno.
        error = -poll_dispatch_add(node->poll_handle, node->clock_fd, POLLIN, node, clock_fn);
    }
    if (error != 0) {
        (void)poll_clock_timer_close(node->poll_handle, node->clock_fd);
        node->clock_fd = -1;
    }
    return error;
}

// The receives posted now: a queue that never held one receives nothing.
void recv_posted_note(check_node *node)
{
    totemiba_recv_queue queue{};
    if (node->iba != nullptr && totemiba_recv_queue_get(node->iba, &queue) == 0 &&
        queue.posted > node->recv_posted_max) {
        node->recv_posted_max = queue.posted;
    }
}

void iface_change_fn(void *context, const totemip_addr *iface_address)
{
    auto *node = static_cast<check_node *>(context);
    // Joined again while running: the device went away and the transport
    // found it again between two looks at its state. The run was broken all
    // the same.
    if (node->state == CHECK_NODE_RUNNING) {
        node_wind_down(node);
        node_failed(node, CHECK_FAIL_TRANSPORT, 0);
        node->transport_state = TOTEMIBA_STATE_DOWN;
        node_tell_done(node);
        return;
    }
    if (node->state != CHECK_NODE_STARTING) {
        return;
    }
    (void)poll_timer_delete(node->poll_handle, node->bring_up_timer);
    std::memcpy(&node->address, iface_address->addr, sizeof(node->address));
    node->active_mtu = totemiba_active_mtu(node->iba);
    for (int i = 0; i < node->config.size_count && node->active_mtu > 0; i++) {
        if (node->config.sizes[i] > static_cast<std::uint32_t>(node->active_mtu)) {
            node->fail_size = node->config.sizes[i];
            node_fail(node, CHECK_FAIL_SIZE);
            return;
        }
    }
    // We are among the hosts we expect by being here.
    for (int i = 0; i < node->config.host_count; i++) {
        if (node->config.hosts[i] == node->address && !node->host_seen[i]) {
            node->host_seen[i] = true;
            node->hosts_heard++;
        }
    }
    node->join_ns = check_now_ns(node);
    node->run_start_ns = node->join_ns;
    node->recv_dry_at_join = check_recv_queue_dry(node->iba);
    node->send_unposted_at_join = check_send_unposted(node->iba);
    recv_posted_note(node);
    int error = clock_start(node);
    if (error == 0 && node->config.start_window_ms > 0) {
        node->window_open = true;
        node->window_deadline_ns = node->join_ns + node->config.start_window_ms * NSEC_PER_MSEC;
        node->planned = CHECK_PLANNED_OPEN;
        node->planned_cap = CHECK_PLANNED_OPEN;
    } else if (error == 0) {
        node->planned = node->run_planned;
        node->planned_cap = node->run_planned;
        error = -poll_timer_add(node->poll_handle, static_cast<int>(node->config.run_ms), node,
                                end_fn, &node->end_timer);
    }
    if (error != 0) {
        node_fail(node, CHECK_FAIL_TIMER, error);
        return;
    }
    node_state_set(node, CHECK_NODE_RUNNING);
    if (node->running_fn != nullptr) {
        node->running_fn(node->done_data, node);
    }
}

void bring_up_fn(void *data)
{
    auto *node = static_cast<check_node *>(data);
    if (node->state != CHECK_NODE_STARTING) {
        return;
    }
    const totemiba_state state = totemiba_state_get(node->iba);
    if (state == TOTEMIBA_STATE_FAILED || state == TOTEMIBA_STATE_DOWN) {
        node_fail(node, CHECK_FAIL_TRANSPORT);
        return;
    }
    if (check_now_ns(node) - node->start_ns >= node->config.join_timeout_ms * NSEC_PER_MSEC) {
        node_fail(node, CHECK_FAIL_TIMEOUT);
        return;
    }
    const int res = poll_timer_add(node->poll_handle, BRING_UP_POLL_MS, node, bring_up_fn,
                                   &node->bring_up_timer);
    if (res != 0) {
        node_fail(node, CHECK_FAIL_TIMER, -res);
    }
}

// Our probes after the newest one the peer reports, sent so long before its
// report that they would have reached it by then: lost on the way there
// (the peer cannot count what it never heard). The report left the peer
// at least one round trip ago; a probe needs at most another to get there.
std::uint32_t out_tail(const check_node *node, const check_peer *peer, std::uint32_t echoed,
                       std::uint64_t now)
{
    if (peer->rtt.samples == 0) {
        return 0;
    }
    const std::uint64_t allowance = 2 * peer->rtt.max_ns + LATE_MARGIN_NS +
                                    std::uint64_t{node->interval_us} * NSEC_PER_USEC / 2;
    if (now < allowance) {
        return 0;
    }
    const std::uint64_t cutoff = now - allowance;
    std::uint32_t tail = 0;
    for (std::uint32_t q = echoed + 1; q < node->seq_next && q - echoed < CHECK_SEND_RING; q++) {
        // Send times grow with the sequence: the first recent one ends it.
        if (node->send_ns[q % CHECK_SEND_RING] >= cutoff) {
            break;
        }
        tail++;
    }
    return tail;
}

// A round trip from a report: our clock now, less the send time of the
// probe of ours it is taken on (the one the peer heard most recently), less
// the time the peer held it. One sample per probe of ours.
void rtt_take(check_node *node, check_peer *peer, const check_block &block, std::uint32_t echoed,
              std::uint64_t now)
{
    if (block.hold_us == CHECK_HOLD_NONE) {
        return;
    }
    const std::uint32_t probe = echoed - block.hold_back;
    if (block.hold_back > echoed || node->seq_next - 1 - probe >= CHECK_SEND_RING) {
        node->stale_echoes++;
        return;
    }
    if (std::uint64_t{probe} + 1 == peer->rtt_seq_plus1) {
        return;
    }
    peer->rtt_seq_plus1 = std::uint64_t{probe} + 1;
    const std::uint64_t sent = node->send_ns[probe % CHECK_SEND_RING];
    const std::uint64_t hold = std::uint64_t{block.hold_us} * NSEC_PER_USEC;
    if (sent > now || now - sent < hold) {
        node->stale_echoes++;
    } else {
        check_rtt_add(&peer->rtt, now - sent - hold);
    }
}

// A peer's report on our probes: both directions known here, and a round
// trip. Reports are read in the order of the probes that carry them; each
// says no more than we sent up to the probe it echoes, the highest it heard
// (the peer counts from the first it heard), and what a run has received
// only grows.
void report_heard(check_node *node, check_peer *peer, const check_block &block,
                  std::uint32_t carrier_seq, std::uint64_t now)
{
    if (node->seq_next == 0) {
        peer->hears_us = true;
        peer->reports++;
        node->stale_echoes++;
        return;
    }
    // The newest probe of ours with these low 16 bits.
    const std::uint32_t last = node->seq_next - 1;
    const std::uint32_t echoed =
        last - (static_cast<std::uint32_t>(last - block.echo_seq_low) & 0xFFFFu);
    if (last - echoed >= CHECK_SEND_RING) {
        peer->hears_us = true;
        peer->reports++;
        node->stale_echoes++;
        return;
    }
    const bool overtaken = std::uint64_t{carrier_seq} + 1 < peer->report_seq_plus1;
    const bool sizes_sent = (block.sizes_heard >> node->config.size_count) == 0;
    if (std::uint64_t{block.received} + block.lost > std::uint64_t{echoed} + 1 || !sizes_sent ||
        (!overtaken && peer->reports > 0 &&
         (std::uint64_t{echoed} + 1 < peer->out_highest_plus1 ||
          block.received < peer->out_received))) {
        peer->refused_reports++;
        node->forged++;
        return;
    }
    // A report overtaken on the way says less than the one we have, but its
    // round trip is one all the same: leaving it out would leave out the
    // carriers the path delayed.
    rtt_take(node, peer, block, echoed, now);
    if (overtaken) {
        return;
    }
    peer->hears_us = true;
    peer->reports++;
    peer->report_seq_plus1 = std::uint64_t{carrier_seq} + 1;
    peer->out_received = block.received;
    peer->out_sizes_heard = block.sizes_heard;
    peer->out_sizes_passed = block.sizes_passed;
    peer->out_highest_plus1 = std::uint64_t{echoed} + 1;
    peer->out_lost = std::uint64_t{block.lost} + out_tail(node, peer, echoed, now);
}

// The loop handles something of this node's at least every interval (its
// probe clock). A longer pause is the node's own: the process stopped or
// starved. Called first by every handler of the run.
void node_active(check_node *node, std::uint64_t now)
{
    if (node->active_ns != 0 && now > node->active_ns &&
        now - node->active_ns > check_node_stall_threshold_ns(node)) {
        const std::uint64_t stall = now - node->active_ns;
        node->stalls++;
        if (stall > node->stall_ns) {
            node->stall_ns = stall;
            node->stall_from_ns = node->active_ns;
        }
        node->last_stall_from_ns = node->active_ns;
        node->last_stall_to_ns = now;
    }
    if (now > node->active_ns) {
        node->active_ns = now;
    }
}

// A probe of another check (another tag): said once, by its tag, with its
// probes and the addresses they came from; never a peer, so that neither
// check's verdict depends on the other.
void other_check_heard(check_node *node, const check_datagram &d)
{
    const std::uint32_t tag = check_run_tag(d.run_id);
    check_other_check *other = nullptr;
    for (int i = 0; i < node->other_check_count && other == nullptr; i++) {
        other = node->other_checks[i].tag == tag ? &node->other_checks[i] : nullptr;
    }
    if (other == nullptr) {
        if (node->other_check_count == CHECK_OTHER_CHECKS_MAX) {
            node->other_checks_beyond++;
            return;
        }
        other = &node->other_checks[node->other_check_count++];
        other->tag = tag;
    }
    other->probes++;
    const std::uint64_t key = std::uint64_t{tag} << 32 | d.sender;
    constexpr int SLOTS = 2 * CHECK_MAX_PEERS;
    int slot = static_cast<int>(hash32(key) % SLOTS);
    // Half full at most: beyond, addresses are no longer counted.
    for (int probes = 0; probes < SLOTS / 2; probes++) {
        if (node->other_addresses[slot] == key) {
            return;
        }
        if (node->other_addresses[slot] == 0) {
            int used = 0;
            for (int i = 0; i < node->other_check_count; i++) {
                used += node->other_checks[i].addresses;
            }
            if (used < SLOTS / 2) {
                node->other_addresses[slot] = key;
                other->addresses++;
            }
            return;
        }
        slot = (slot + 1) % SLOTS;
    }
}

// An earlier run of the peer's address speaks after a later one was heard:
// both are alive, every run of that address is alongside another.
void runs_alongside(check_node *node, std::uint32_t address)
{
    for (int i = 0; i < node->peer_count; i++) {
        if (node->peers[i].address == address) {
            node->peers[i].alongside = true;
        }
    }
}

void probe_heard(check_node *node, const check_datagram &d, std::uint32_t length,
                 std::uint32_t digest, std::uint64_t now)
{
    node_active(node, now);
    if (d.run_id == node->run_id) {
        // Our own probe back from the group; with another address, a forgery.
        if (d.sender == node->address) {
            node->self_received++;
        } else {
            node->invalid++;
        }
        return;
    }
    if (check_run_tag(d.run_id) != node->config.tag) {
        other_check_heard(node, d);
        return;
    }
    // Another run under our own address is never a peer: an earlier run of
    // ours replayed, or a second check on this address.
    if (d.sender == node->address) {
        node->own_address_runs++;
        return;
    }
    check_peer *peer = peer_get(node, d.sender, d.run_id, now);
    if (peer == nullptr) {
        return;
    }
    const std::uint32_t digest_slot = d.seq % CHECK_DIGEST_WINDOW;
    if (!peer->seq.started) {
        peer->first_ns = now;
    } else {
        // What of the silence our own stall explains is not the peer's: its
        // probes waited for us in the receive queue.
        std::uint64_t gap = now - peer->last_ns;
        const std::uint64_t from =
            peer->last_ns > node->last_stall_from_ns ? peer->last_ns : node->last_stall_from_ns;
        if (node->last_stall_to_ns > from) {
            const std::uint64_t ours = node->last_stall_to_ns - from;
            gap = ours < gap ? gap - ours : 0;
        }
        if (gap > peer->longest_gap_ns) {
            peer->longest_gap_ns = gap;
            peer->longest_gap_from_ns = peer->last_ns;
        }
        if (gap > check_peer_gap_threshold_ns(node, peer)) {
            peer->silences++;
        }
    }
    peer->last_ns = now;
    // Still speaking: no other run of its address took its place.
    if (peer->superseded) {
        runs_alongside(node, peer->address);
    }
    peer->superseded = false;
    const std::uint64_t received_before = peer->seq.received;
    const check_seq_result result = check_seq_record(&peer->seq, d.seq);
    if (result == CHECK_SEQ_DUPLICATE) {
        // The fabric duplicates a datagram byte for byte: one that differs
        // was sent by someone else under this run.
        if (peer->seq.highest - d.seq < CHECK_DIGEST_WINDOW &&
            peer->digests[digest_slot] != digest) {
            peer->seq.duplicates--;
            peer->forged_duplicates++;
            node->forged++;
        }
        return;
    }
    if (peer->seq.received > received_before) {
        peer->newest_seq = d.seq;
        peer->newest_ns = now;
        peer->digests[digest_slot] = digest;
        check_late_add(&peer->late, d.seq, d.interval_us, now);
        // Its list may differ from ours: its streams are by its own slots.
        // Only a run whose list changes contradicts itself.
        if (peer->size_count == 0) {
            peer->size_count = d.size_count;
        } else if (peer->size_count != d.size_count) {
            peer->sizes_differ = true;
        }
        if (!peer->sizes_differ) {
            check_size_record(&peer->sizes[d.size_index], d.seq / d.size_count, length);
        }
    }
    if (d.seq == peer->seq.base) {
        peer->base_send_ns = d.send_ns;
    }
    // What the newest probe announces holds.
    if (d.seq == peer->seq.highest) {
        peer->highest_send_ns = d.send_ns;
        peer->highest_ns = now;
        peer->interval_us = d.interval_us;
        peer->planned = d.planned;
        peer->peers_heard = d.peers_heard;
        peer->mtu = d.mtu;
    }
    if (d.block_count > peer->block_room) {
        peer->block_room = d.block_count;
    }
    const auto run_low = static_cast<std::uint32_t>(node->run_id);
    for (std::uint16_t i = 0; i < d.block_count; i++) {
        if (d.blocks[i].run_low == run_low) {
            report_heard(node, peer, d.blocks[i], d.seq, now);
            break;
        }
    }
}

// A part of a peer's closing table: its final report on our probes, and
// its own troubles. Only a peer whose probes we heard has a table we read:
// a close names no run of its own.
void close_heard(check_node *node, const check_datagram &d, std::uint64_t now)
{
    node_active(node, now);
    if (d.run_id == node->run_id) {
        if (d.sender != node->address) {
            node->invalid++;
        }
        return;
    }
    if (d.sender == node->address) {
        node->own_address_runs++;
        return;
    }
    check_peer *peer = peer_find(node, d.sender, d.run_id);
    if (peer == nullptr || !peer->seq.started) {
        return;
    }
    peer->closing_heard_ns = now;
    const std::uint64_t bit = std::uint64_t{1} << (d.seq % 64);
    std::uint64_t &seen = peer->close_seen[d.seq / 64];
    if ((seen & bit) != 0) {
        return;
    }
    // One table a run: parts that disagree on its length are someone else's.
    if (peer->close_parts != 0 && peer->close_parts != d.parts) {
        peer->refused_reports++;
        node->forged++;
        return;
    }
    peer->close_parts = d.parts;
    seen |= bit;
    peer->close_parts_heard++;
    peer->its_stalls = d.stalls;
    peer->its_recv_dry = d.dry;
    peer->its_lost = d.lost;
    peer->its_stall_ms = d.stall_ms;
    // The probes its run sent: a last probe lost on the way ends its stream
    // all the same, while ours is still counted.
    if (node->end_ns == 0 && d.planned >= std::uint64_t{peer->seq.highest} + 1 &&
        d.planned <= peer->planned) {
        peer->planned = d.planned;
    }
    const auto run_low = static_cast<std::uint32_t>(node->run_id);
    for (std::uint16_t i = 0; i < d.block_count; i++) {
        if (d.blocks[i].run_low == run_low) {
            // After every probe of its run: the newest report there is.
            report_heard(node, peer, d.blocks[i], d.planned, now);
            break;
        }
    }
    if (peer->close_parts_heard == peer->close_parts) {
        peer->closed = true;
        node->closes_heard++;
        // Every peer's table here: nothing more to wait for. Short of that,
        // the probe clock looks at who is still awaited, once an interval,
        // rather than every part of every table.
        if (node->close_phase == CHECK_CLOSE_WAITING && node->closes_heard == node->peer_count) {
            node_finish(node);
        }
    }
}

void deliver_fn(void *context, const void *msg, std::uint32_t msg_len)
{
    auto *node = static_cast<check_node *>(context);
    // Before the join we do not know our own address; after the end the
    // figures are final.
    if (node->state != CHECK_NODE_RUNNING) {
        return;
    }
    check_datagram &d = node->received;
    const auto *bytes = static_cast<const unsigned char *>(msg);
    std::uint32_t covered = msg_len;
    static const unsigned char magic[] = {'T', 'I', 'B', 'C'};
    if (node->config.key != nullptr && msg_len >= CHECK_PREFIX_SIZE &&
        std::memcmp(bytes, magic, sizeof(magic)) == 0) {
        // A probe of any version: without a valid MAC, never read.
        if (!check_mac_verify(msg, msg_len, node->config.key)) {
            node->unauthenticated++;
            return;
        }
        covered = msg_len - static_cast<std::uint32_t>(CHECK_MAC_SIZE);
    }
    switch (check_decode(msg, covered, &d)) {
    case CHECK_DECODE_NOT_CHECK:
        node->non_probe++;
        return;
    case CHECK_DECODE_OTHER_VERSION:
        node->other_version++;
        return;
    case CHECK_DECODE_INVALID:
        node->invalid++;
        return;
    case CHECK_DECODE_OK:
        break;
    }
    if (d.kind == CHECK_KIND_CLOSE) {
        close_heard(node, d, check_now_ns(node));
        return;
    }
    // Our figures are final: a probe now only says that its peer goes on.
    if (node->close_phase == CHECK_CLOSE_WAITING) {
        check_peer *peer = peer_find(node, d.sender, d.run_id);
        if (peer != nullptr) {
            peer->closing_heard_ns = check_now_ns(node);
        }
        return;
    }
    // Of the bytes read (the padding says nothing), and of the size: a copy
    // of another size is another datagram.
    std::uint64_t digest = 0;
    (void)crypto_shorthash(reinterpret_cast<unsigned char *>(&digest), bytes,
                           CHECK_PROBE_FIXED_SIZE + std::size_t{d.block_count} * CHECK_BLOCK_SIZE,
                           node->digest_key);
    digest ^= msg_len;
    probe_heard(node, d, msg_len, static_cast<std::uint32_t>(digest), check_now_ns(node));
}

} // namespace

std::uint64_t check_recv_queue_dry(void *iba)
{
    if (iba == nullptr) {
        return 0;
    }
    totemiba_recv_queue queue{};
    (void)totemiba_recv_queue_get(iba, &queue);
    return queue.dry_count;
}

std::uint64_t check_send_unposted(void *iba)
{
    if (iba == nullptr) {
        return 0;
    }
    totemiba_send_queue queue{};
    (void)totemiba_send_queue_get(iba, &queue);
    return queue.unposted_count;
}

int check_recv_hold_us(const check_config &config)
{
    if (config.recv_hold_us != CHECK_RECV_HOLD_AUTO) {
        return config.recv_hold_us;
    }
    // Without the cluster's size the rate that comes is unknown: no hold.
    if (config.expected_nodes < 2) {
        return 0;
    }
    const double per_us =
        config.rate * (config.expected_nodes - 1) / static_cast<double>(USEC_PER_SEC);
    // A hold that would mostly end empty costs a wake-up more than it saves.
    if (per_us * CHECK_RECV_HOLD_US < CHECK_RECV_HOLD_PROBES_MIN) {
        return 0;
    }
    const double fill_us = config.recv_depth / 4.0 / per_us;
    return fill_us < CHECK_RECV_HOLD_US ? static_cast<int>(fill_us) : CHECK_RECV_HOLD_US;
}

std::uint64_t check_now_ns(const check_node *node)
{
    return poll_now_ns(node->poll_handle);
}

check_node *check_node_create(const check_config &config, hdb_handle_t poll_handle,
                              check_done_fn done_fn, void *done_data)
{
    auto *node = new (std::nothrow) check_node{};
    if (node == nullptr) {
        return nullptr;
    }
    node->peers = static_cast<check_peer *>(std::calloc(CHECK_MAX_PEERS, sizeof(check_peer)));
    // The digests' key and the MAC need the library's own set-up, once.
    if (node->peers == nullptr || sodium_init() < 0) {
        std::free(node->peers);
        delete node;
        return nullptr;
    }
    randombytes_buf(node->digest_key, sizeof(node->digest_key));
    node->config = config;
    if (node->config.size_count < 1 || node->config.size_count > CHECK_SIZES_MAX) {
        node->config.size_count = 1;
    }
    if (node->config.host_count > CHECK_MAX_PEERS) {
        node->config.host_count = CHECK_MAX_PEERS;
    }
    if (node->config.host_count > 0) {
        node->config.expected_nodes = node->config.host_count;
    }
    node->config.tag &= (1u << CHECK_TAG_BITS) - 1;
    node->poll_handle = poll_handle;
    node->done_fn = done_fn;
    node->done_data = done_data;
    node_state_set(node, CHECK_NODE_IDLE);
    node->active_mtu = -1;
    node->clock_fd = -1;
    std::memset(node->peer_index, 0xFF, sizeof(node->peer_index));
    const double interval = static_cast<double>(USEC_PER_SEC) / config.rate;
    node->interval_us = interval < 1.0 ? 1u : static_cast<std::uint32_t>(interval);
    const double planned =
        std::floor(config.rate * config.run_ms / static_cast<double>(MSEC_PER_SEC));
    node->run_planned = planned < 1.0 ? 1u : static_cast<std::uint32_t>(planned);
    node->planned = node->run_planned;
    return node;
}

int check_node_start(check_node *node)
{
    node->start_ns = check_now_ns(node);
    // The tag above, the run's own random bits below; never 0.
    node->run_id =
        std::uint64_t{node->config.tag} << CHECK_TAG_SHIFT | (random64() & CHECK_RUN_RANDOM_MASK);
    if ((node->run_id & CHECK_RUN_RANDOM_MASK) == 0) {
        node->run_id |= 1;
    }
    totem_iface_config &iface = node->iface;
    if (totemiba_config_default(&node->node_config, &iface, node->config.address) != 0 ||
        totemip_parse(&iface.mcast_addr, node->config.group, 0) != 0 ||
        iface.mcast_addr.family != AF_INET) {
        node_failed(node, CHECK_FAIL_CONFIG, 0);
        return -1;
    }
    iface.ip_port = node->config.port;

    node_state_set(node, CHECK_NODE_STARTING);
    if (totemiba_initialize(node->poll_handle, &node->iba, &node->node_config, TOTEMIBA_IFACE_NO,
                            node, deliver_fn, iface_change_fn) != 0) {
        node_failed(node, CHECK_FAIL_INIT, 0);
        return -1;
    }
    // Only memory for the queue's records can be missing here: the transport
    // has not bound yet.
    if (totemiba_recv_depth_set(node->iba, node->config.recv_depth) != 0) {
        node_failed(node, CHECK_FAIL_INIT, 0);
        return -1;
    }
    if (totemiba_recv_hold_set(node->iba, check_recv_hold_us(node->config)) != 0) {
        node_failed(node, CHECK_FAIL_INIT, 0);
        return -1;
    }
    const int res = poll_timer_add(node->poll_handle, BRING_UP_POLL_MS, node, bring_up_fn,
                                   &node->bring_up_timer);
    if (res != 0) {
        node_failed(node, CHECK_FAIL_TIMER, -res);
        return -1;
    }
    return 0;
}

void check_node_stop(check_node *node)
{
    node->close_cut = node->state == CHECK_NODE_RUNNING;
    if (node->state == CHECK_NODE_STARTING) {
        node_fail(node, CHECK_FAIL_STOPPED);
    } else if (node->state == CHECK_NODE_RUNNING && node->close_phase == CHECK_CLOSE_NONE) {
        close_begin(node, true);
    } else if (node->state == CHECK_NODE_RUNNING) {
        // The rest of our table goes at once; the peers' are not waited for.
        const std::uint64_t now = check_now_ns(node);
        while (node->close_phase == CHECK_CLOSE_SENDING &&
               node->close_part_next < node->close_parts) {
            close_part_send(node, node->close_part_next++, now);
        }
        node_finish(node);
    }
}

void check_node_so_far(const check_node *node, std::uint64_t now_ns, check_node *view)
{
    // What node_finish settles, on the copy.
    *view = *node;
    node_active(view, now_ns);
    if (view->end_ns == 0) {
        view->end_ns = now_ns;
    }
    if (view->window_open) {
        window_record(view, now_ns);
    }
    view->recv_dry = check_recv_queue_dry(node->iba) - node->recv_dry_at_join;
}

bool check_peer_ended_early(const check_node *node, const check_peer *peer)
{
    // Its whole table tells whether it heard us.
    if (peer->hears_us || peer->closed || !peer->seq.started ||
        peer->seq.highest + 1 != peer->planned) {
        return false;
    }
    // Long enough to tell: our first probe reaches it within one of our
    // intervals, and its report blocks go round every peer it hears within
    // peers / blocks of its probes; one more of its intervals and a fixed
    // allowance for the way.
    const std::uint64_t room = peer->block_room > 0 ? peer->block_room : 1;
    const std::uint64_t cycle = (peer->peers_heard + room - 1) / room;
    const std::uint64_t needed = std::uint64_t{node->interval_us} * NSEC_PER_USEC +
                                 (cycle + 1) * peer->interval_us * NSEC_PER_USEC + ENDED_EARLY_NS;
    return peer->highest_ns - peer->first_ns < needed;
}

check_deaf check_node_deaf(const check_node *node)
{
    if (node->recv_posted_max == 0) {
        return CHECK_DEAF_NO_RECEIVES;
    }
    // Sent long enough before the end for one to have come back.
    if (node->self_received == 0 && node->seq_next >= SELF_PROBES_MIN &&
        node->end_ns > node->first_send_ns + SELF_BACK_NS) {
        return CHECK_DEAF_NOT_SELF;
    }
    return CHECK_DEAF_NONE;
}

bool check_short(std::uint64_t planned, std::uint64_t sent, std::uint64_t silence_probes)
{
    const std::uint64_t shortfall = planned > sent ? planned - sent : 0;
    return shortfall >= CHECK_SHORT_MIN && shortfall * CHECK_SHORT_DIVISOR > planned &&
           shortfall > silence_probes;
}

std::uint64_t check_node_silence_probes(const check_node *node)
{
    return check_node_stall_threshold_ns(node) / (std::uint64_t{node->interval_us} * NSEC_PER_USEC);
}

std::uint64_t check_peer_silence_probes(const check_node *node, const check_peer *peer)
{
    if (peer->interval_us == 0) {
        return 0;
    }
    return check_peer_gap_threshold_ns(node, peer) /
           (std::uint64_t{peer->interval_us} * NSEC_PER_USEC);
}

std::uint64_t check_node_planned_at(const check_node *node, std::uint64_t now_ns)
{
    const std::uint64_t ticks = ticks_by(node, now_ns);
    return ticks < node->planned_cap ? ticks : node->planned_cap;
}

std::uint64_t check_node_planned(const check_node *node)
{
    return check_node_planned_at(node, node->end_ns);
}

std::uint64_t check_peer_planned(const check_peer *peer)
{
    if (!peer->seq.started) {
        return 0;
    }
    // To the nearest tick: each send comes a little after its tick.
    const std::uint64_t interval_ns = std::uint64_t{peer->interval_us} * NSEC_PER_USEC;
    const std::uint64_t span =
        peer->highest_send_ns > peer->base_send_ns ? peer->highest_send_ns - peer->base_send_ns : 0;
    return (span + interval_ns / 2) / interval_ns + 1;
}

std::uint64_t check_peer_sent_span(const check_peer *peer)
{
    return peer->seq.started ? std::uint64_t{peer->seq.highest} - peer->seq.base + 1 : 0;
}

bool check_peer_forged(const check_peer *peer)
{
    return peer->forged_duplicates > 0 || peer->refused_reports > 0;
}

bool check_peer_counts(const check_node *node, const check_peer *peer)
{
    if (peer->hears_us) {
        return true;
    }
    const std::uint64_t run = node->end_ns > node->join_ns ? node->end_ns - node->join_ns : 0;
    return peer->seq.received >= COUNTS_PROBES_MIN &&
           peer->highest_ns - peer->first_ns >= run / COUNTS_RUN_DIVISOR;
}

std::uint64_t check_node_stall_threshold_ns(const check_node *node)
{
    const std::uint64_t own = std::uint64_t{node->config.gap_ms} * NSEC_PER_MSEC;
    const std::uint64_t intervals =
        GAP_INTERVALS_MIN * std::uint64_t{node->interval_us} * NSEC_PER_USEC;
    return own > intervals ? own : intervals;
}

std::uint64_t check_peer_gap_threshold_ns(const check_node *node, const check_peer *peer)
{
    // Its interval as announced, or as observed when it probes faster: a
    // peer that announces a slow rate cannot widen its own threshold.
    std::uint64_t interval = std::uint64_t{peer->interval_us} * NSEC_PER_USEC;
    const std::uint64_t span = peer->seq.highest - peer->seq.base;
    if (span >= OBSERVED_INTERVALS_MIN && peer->highest_ns > peer->first_ns) {
        const std::uint64_t observed = (peer->highest_ns - peer->first_ns) / span;
        interval = observed < interval ? observed : interval;
    }
    const std::uint64_t own = std::uint64_t{node->config.gap_ms} * NSEC_PER_MSEC;
    const std::uint64_t intervals = GAP_INTERVALS_MIN * interval;
    return own > intervals ? own : intervals;
}

namespace
{

// A run that did not end with its last probe, and was silent since for
// longer than the threshold, or was followed by another run of its
// address (the node started again: nothing more comes from this run). A
// run whose closing table came ended as it should, its last probe lost on
// the way or not.
bool stopped_at(const check_node *node, const check_peer *peer, std::uint64_t now)
{
    if (!peer->seq.started || peer->seq.highest + 1 == peer->planned ||
        peer->close_parts_heard > 0) {
        return false;
    }
    return peer->superseded ||
           (now > peer->last_ns && now - peer->last_ns > check_peer_gap_threshold_ns(node, peer));
}

} // namespace

bool check_peer_stopped(const check_node *node, const check_peer *peer)
{
    return stopped_at(node, peer, node->end_ns);
}

std::uint64_t check_peer_lost(const check_node *node, const check_peer *peer)
{
    return check_peer_lost_at(node, peer, node->end_ns);
}

std::uint64_t check_peer_lost_at(const check_node *node, const check_peer *peer,
                                 std::uint64_t now_ns)
{
    return check_lost_at(&peer->seq, &peer->late, peer->interval_us, peer->planned, now_ns,
                         late_margin_ns(peer), stopped_at(node, peer, now_ns));
}

bool check_peer_own_loss(const check_peer *peer)
{
    return peer->close_parts_heard > 0 && peer->its_lost > 0 &&
           (peer->its_recv_dry > 0 || peer->its_stalls > 0);
}

bool check_peer_unknown(const check_node *node, const check_peer *peer)
{
    return !node->close_cut && !peer->closed && !peer->superseded &&
           check_peer_counts(node, peer) && !check_peer_stopped(node, peer) &&
           !check_peer_ended_early(node, peer);
}

bool check_node_own_loss(const check_node *node, std::uint64_t lost)
{
    return lost > 0 && (node->recv_dry > 0 || node->stalls > 0);
}

std::uint32_t check_shortest_run_ms(const check_config &config)
{
    const double interval_ms = static_cast<double>(MSEC_PER_SEC) / config.rate;
    const double silence_ms =
        std::max(static_cast<double>(config.gap_ms), GAP_INTERVALS_MIN * interval_ms);
    const double shortest = std::max(2 * silence_ms, SHORTEST_RUN_INTERVALS * interval_ms);
    return shortest >= 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(std::ceil(shortest));
}

bool check_node_too_short(const check_node *node)
{
    const std::uint32_t shortest = check_shortest_run_ms(node->config);
    if (node->config.run_ms < shortest) {
        return true;
    }
    // Ended early (a signal): a run still going is judged by its plan.
    const std::uint64_t end = node->run_end_ns;
    const std::uint64_t run = end > node->run_start_ns ? end - node->run_start_ns : 0;
    return end != 0 && run < std::uint64_t{shortest} * NSEC_PER_MSEC;
}
