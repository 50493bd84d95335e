// A check node: bring-up, the probe clock, answers and the peer table.

#include "tools/check/check_node.h"

#include <netinet/in.h>
#include <sys/random.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <new>

namespace
{

constexpr std::uint64_t NS_PER_MS = 1000000;
constexpr std::uint64_t NS_PER_US = 1000;
constexpr std::uint64_t NS_PER_S = 1000000000;
// How often bring-up is looked at until the join.
constexpr int BRING_UP_POLL_MS = 50;
// A peer counts towards the probe rate a node hears, and is announced in its
// heard list, while it was heard this recently.
constexpr std::uint64_t PEER_ACTIVE_NS = 3 * NS_PER_S;
// Answers sent back to back at most, however long the node stayed quiet.
constexpr double ANSWER_BURST_MIN = 1.0;
constexpr double ANSWER_BURST_FRACTION = 0.1;
// Without an expected node count, a node first listens for this many of its
// own intervals (and at least the minimum) before it answers.
constexpr std::uint64_t WARMUP_INTERVALS = 2;
constexpr std::uint64_t WARMUP_MIN_NS = 200 * NS_PER_MS;
// A peer's probes due less than this long before the end are still on their
// way, or late because the peer's loop was: three of its intervals and a
// fixed allowance. (Its sequence never skips a number, so a late sender
// shows no gap; only this estimate of the tail could take it for loss.)
constexpr std::uint64_t TAIL_GRACE_INTERVALS = 3;
constexpr std::uint64_t TAIL_GRACE_NS = 200 * NS_PER_MS;
// The way there and back, beyond the intervals, for a peer whose run ended
// too soon after we heard it first to have heard us.
constexpr std::uint64_t ENDED_EARLY_NS = 100 * NS_PER_MS;
constexpr int NODE_ID = 1;
constexpr int INTERFACE_NO = 0;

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
    return hash32(check_now_ns()) | static_cast<std::uint64_t>(hash32(getpid())) << 32 | 1;
}

void node_finish(check_node *node);

void clock_stop(check_node *node)
{
    if (node->clock_fd >= 0) {
        (void)poll_dispatch_delete(node->poll_handle, node->clock_fd);
        close(node->clock_fd);
        node->clock_fd = -1;
    }
}

void node_fail(check_node *node, check_fail_step step)
{
    const bool was_running = node->state == CHECK_NODE_RUNNING;
    node->state = CHECK_NODE_FAILED;
    node->fail_step = step;
    node->transport_state =
        node->iba != nullptr ? totemiba_state_get(node->iba) : TOTEMIBA_STATE_FAILED;
    (void)poll_timer_delete(node->poll_handle, node->bring_up_timer);
    (void)poll_timer_delete(node->poll_handle, node->end_timer);
    if (was_running) {
        node->end_ns = check_now_ns();
        clock_stop(node);
    }
    if (node->done_fn != nullptr) {
        node->done_fn(node->done_data, node);
    }
}

int peer_slot(std::uint32_t address, std::uint64_t run_id)
{
    return static_cast<int>(hash32(run_id ^ address) % (2 * CHECK_MAX_PEERS));
}

// The peer of (address, run id), made on first use; null once the table is
// full.
check_peer *peer_get(check_node *node, std::uint32_t address, std::uint64_t run_id)
{
    constexpr int slots = 2 * CHECK_MAX_PEERS;
    int slot = peer_slot(address, run_id);
    for (int probes = 0; probes < slots; probes++) {
        const int index = node->peer_index[slot];
        if (index < 0) {
            break;
        }
        check_peer *peer = &node->peers[index];
        if (peer->address == address && peer->run_id == run_id) {
            return peer;
        }
        slot = (slot + 1) % slots;
    }
    if (node->peer_count == CHECK_MAX_PEERS) {
        node->peers_overflow++;
        return nullptr;
    }
    // A run id is one run's, at one address: the same id from another
    // address is a forgery, never a peer of its own.
    for (int i = 0; i < node->peer_count; i++) {
        if (node->peers[i].run_id == run_id) {
            node->invalid++;
            return nullptr;
        }
    }
    const int index = node->peer_count++;
    node->peer_index[slot] = static_cast<std::int16_t>(index);
    check_peer *peer = &node->peers[index];
    std::memset(peer, 0, sizeof(*peer));
    peer->address = address;
    peer->run_id = run_id;
    check_seq_init(&peer->seq);
    peer->phase_seed = hash32(run_id ^ (static_cast<std::uint64_t>(address) << 32) ^ node->run_id);
    return peer;
}

bool peer_active(const check_peer *peer, std::uint64_t now)
{
    return peer->seq.started && now - peer->last_ns < PEER_ACTIVE_NS;
}

// k: answer every k-th probe of each peer, so that the probes heard, divided
// by k, stay within the budget. The rate heard is at least what the
// expected nodes would send at our own rate.
void answer_every_update(check_node *node, std::uint64_t now, int *active_peers)
{
    double heard_rate = 0.0;
    int active = 0;
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        if (peer_active(peer, now) && peer->interval_us > 0) {
            heard_rate += 1e6 / peer->interval_us;
            active++;
        }
    }
    const double expected_rate = node->config.expected_nodes > 1
                                     ? (node->config.expected_nodes - 1) * node->config.rate
                                     : 0.0;
    if (expected_rate > heard_rate) {
        heard_rate = expected_rate;
    }
    const double k = std::ceil(heard_rate / node->config.answer_budget);
    node->answer_every = k < 1.0 ? 1u : k > 1e6 ? 1000000u : static_cast<std::uint32_t>(k);
    *active_peers = active;
}

int send_datagram(check_node *node, const check_datagram &d)
{
    const std::size_t length = check_encode(d, node->datagram, node->config.size);
    if (length == 0 || totemiba_mcast_flush_send(node->iba, node->datagram,
                                                 static_cast<std::uint32_t>(length)) != 0) {
        node->send_failures++;
        return -1;
    }
    return 0;
}

void probe_send(check_node *node, std::uint32_t planned)
{
    const std::uint64_t now = check_now_ns();
    int active = 0;
    answer_every_update(node, now, &active);

    check_datagram &d = node->scratch;
    std::memset(&d, 0, offsetof(check_datagram, heard));
    d.kind = CHECK_KIND_PROBE;
    d.run_id = node->run_id;
    d.sender = node->address;
    d.seq = node->seq_next;
    d.send_ns = now;
    d.interval_us = node->interval_us;
    d.planned = planned;
    d.peers_heard = static_cast<std::uint16_t>(active > 0xFFFF ? 0xFFFF : active);

    // The heard list goes round the peer table, a few peers per probe.
    const std::size_t room = check_heard_room(node->config.size);
    for (int scanned = 0; scanned < node->peer_count && d.heard_count < room; scanned++) {
        node->heard_cursor = (node->heard_cursor + 1) % node->peer_count;
        const check_peer *peer = &node->peers[node->heard_cursor];
        if (!peer_active(peer, now)) {
            continue;
        }
        d.heard[d.heard_count++] = static_cast<std::uint32_t>(peer->run_id);
    }

    node->send_ns[d.seq % CHECK_SEND_RING] = now;
    node->seq_next++;
    (void)send_datagram(node, d);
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
    // A device removed under the run: nothing more can be heard or sent.
    const totemiba_state state = totemiba_state_get(node->iba);
    if (state == TOTEMIBA_STATE_FAILED || state == TOTEMIBA_STATE_DOWN) {
        node_fail(node, CHECK_FAIL_TRANSPORT);
        return 0;
    }
    // A late loop sends one probe, not a burst: the peers judge by sequence,
    // and a burst would only overrun their receive queues.
    if (node->seq_next < node->planned) {
        probe_send(node, node->planned);
    }
    return 0;
}

void end_fn(void *data)
{
    node_finish(static_cast<check_node *>(data));
}

void node_finish(check_node *node)
{
    (void)poll_timer_delete(node->poll_handle, node->end_timer);
    // The last probe says that it is the last, so that no peer waits for
    // the ones a shorter run never sends.
    if (node->seq_next < node->planned) {
        probe_send(node, node->seq_next + 1);
    }
    node->end_ns = check_now_ns();
    node->state = CHECK_NODE_DONE;
    clock_stop(node);
    if (node->done_fn != nullptr) {
        node->done_fn(node->done_data, node);
    }
}

// The probe clock: a timer descriptor, so that no timer is allocated per
// probe. The first probe comes after a random part of one interval, so that
// nodes started together do not probe together.
// 0, or the errno of the failing call.
int clock_start(check_node *node)
{
    node->clock_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (node->clock_fd < 0) {
        return errno;
    }
    const std::uint64_t interval_ns = std::uint64_t{node->interval_us} * NS_PER_US;
    const std::uint64_t first_ns = 1 + random64() % interval_ns;
    itimerspec schedule;
    schedule.it_interval.tv_sec = static_cast<time_t>(interval_ns / NS_PER_S);
    schedule.it_interval.tv_nsec = static_cast<long>(interval_ns % NS_PER_S);
    schedule.it_value.tv_sec = static_cast<time_t>(first_ns / NS_PER_S);
    schedule.it_value.tv_nsec = static_cast<long>(first_ns % NS_PER_S);
    int error = 0;
    if (timerfd_settime(node->clock_fd, 0, &schedule, nullptr) != 0) {
        error = errno;
    } else {
        // The loop answers a negated errno.
        error = -poll_dispatch_add(node->poll_handle, node->clock_fd, POLLIN, node, clock_fn);
    }
    if (error != 0) {
        close(node->clock_fd);
        node->clock_fd = -1;
    }
    return error;
}

void iface_change_fn(void *context, const totemip_addr *iface_address)
{
    auto *node = static_cast<check_node *>(context);
    // Joined again while running: the device went away and the transport
    // found it again between two looks at its state. The run was broken all
    // the same.
    if (node->state == CHECK_NODE_RUNNING) {
        node_fail(node, CHECK_FAIL_TRANSPORT);
        node->transport_state = TOTEMIBA_STATE_DOWN;
        return;
    }
    if (node->state != CHECK_NODE_STARTING) {
        return;
    }
    (void)poll_timer_delete(node->poll_handle, node->bring_up_timer);
    std::memcpy(&node->address, iface_address->addr, sizeof(node->address));
    node->active_mtu = totemiba_active_mtu(node->iba);
    if (node->active_mtu > 0 && node->config.size > static_cast<std::uint32_t>(node->active_mtu)) {
        node_fail(node, CHECK_FAIL_SIZE);
        return;
    }
    node->join_ns = check_now_ns();
    if (node->config.expected_nodes == 0) {
        std::uint64_t warmup = WARMUP_INTERVALS * node->interval_us * NS_PER_US;
        node->warmup_end_ns = node->join_ns + (warmup > WARMUP_MIN_NS ? warmup : WARMUP_MIN_NS);
    } else {
        node->warmup_end_ns = node->join_ns;
    }
    node->tokens_ns = node->join_ns;
    node->tokens = ANSWER_BURST_MIN;
    int error = clock_start(node);
    if (error == 0) {
        error = -poll_timer_add(node->poll_handle, static_cast<int>(node->config.run_ms), node,
                                end_fn, &node->end_timer);
    }
    if (error != 0) {
        node_fail(node, CHECK_FAIL_TIMER);
        node->fail_error = error;
        return;
    }
    node->state = CHECK_NODE_RUNNING;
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
    if (check_now_ns() - node->start_ns >= node->config.join_timeout_ms * NS_PER_MS) {
        node_fail(node, CHECK_FAIL_TIMEOUT);
        return;
    }
    const int res = poll_timer_add(node->poll_handle, BRING_UP_POLL_MS, node, bring_up_fn,
                                   &node->bring_up_timer);
    if (res != 0) {
        node_fail(node, CHECK_FAIL_TIMER);
        node->fail_error = -res;
    }
}

bool answer_token(check_node *node, std::uint64_t now)
{
    const double budget = node->config.answer_budget;
    double burst = budget * ANSWER_BURST_FRACTION;
    if (burst < ANSWER_BURST_MIN) {
        burst = ANSWER_BURST_MIN;
    }
    node->tokens += static_cast<double>(now - node->tokens_ns) * budget / NS_PER_S;
    node->tokens_ns = now;
    if (node->tokens > burst) {
        node->tokens = burst;
    }
    if (node->tokens < 1.0) {
        return false;
    }
    node->tokens -= 1.0;
    return true;
}

void answer_maybe(check_node *node, const check_peer *peer, const check_datagram &probe,
                  std::uint64_t now)
{
    if (now < node->warmup_end_ns) {
        return;
    }
    const std::uint32_t k = node->answer_every;
    if ((probe.seq + peer->phase_seed % k) % k != 0) {
        return;
    }
    if (!answer_token(node, now)) {
        node->answers_skipped++;
        return;
    }
    // Every field an answer carries is set below.
    check_datagram &d = node->scratch;
    std::memset(&d, 0, offsetof(check_datagram, heard));
    d.kind = CHECK_KIND_ANSWER;
    d.run_id = node->run_id;
    d.sender = node->address;
    d.seq = static_cast<std::uint32_t>(node->answers_sent);
    d.send_ns = now;
    d.target = probe.sender;
    d.target_seq = probe.seq;
    d.target_run_id = probe.run_id;
    d.target_send_ns = probe.send_ns;
    if (send_datagram(node, d) == 0) {
        node->answers_sent++;
    }
}

void probe_heard(check_node *node, const check_datagram &d, std::uint64_t now)
{
    if (d.run_id == node->run_id) {
        // Our own probe back from the group; with another address, a forgery.
        if (d.sender == node->address) {
            node->self_received++;
        } else {
            node->invalid++;
        }
        return;
    }
    check_peer *peer = peer_get(node, d.sender, d.run_id);
    if (peer == nullptr) {
        return;
    }
    if (!peer->seq.started) {
        peer->first_ns = now;
    }
    const check_seq_result result = check_seq_record(&peer->seq, d.seq);
    peer->last_ns = now;
    if (result == CHECK_SEQ_DUPLICATE) {
        return;
    }
    // What the newest probe announces holds.
    if (d.seq == peer->seq.highest) {
        peer->highest_ns = now;
        peer->interval_us = d.interval_us;
        peer->planned = d.planned;
        peer->peers_heard = d.peers_heard;
    }
    if (d.heard_count > peer->heard_room) {
        peer->heard_room = d.heard_count;
    }
    const auto run_low = static_cast<std::uint32_t>(node->run_id);
    for (std::uint16_t i = 0; i < d.heard_count; i++) {
        if (d.heard[i] == run_low) {
            peer->hears_us = true;
        }
    }
    answer_maybe(node, peer, d, now);
}

void answer_heard(check_node *node, const check_datagram &d, std::uint64_t now)
{
    // Answers to other nodes' probes are theirs to use.
    if (d.target != node->address || d.target_run_id != node->run_id) {
        return;
    }
    if (d.run_id == node->run_id) {
        node->invalid++; // nobody answers its own probes
        return;
    }
    // The echo must be that of a probe we sent, at the time we sent it.
    const bool sent = d.target_seq < node->seq_next &&
                      node->seq_next - d.target_seq <= CHECK_SEND_RING &&
                      node->send_ns[d.target_seq % CHECK_SEND_RING] == d.target_send_ns &&
                      d.target_send_ns <= now;
    if (!sent) {
        node->stale_answers++;
        return;
    }
    check_peer *peer = peer_get(node, d.sender, d.run_id);
    if (peer == nullptr) {
        return;
    }
    peer->last_ns = now;
    peer->hears_us = true;
    peer->answers_to_us++;
    check_rtt_add(&peer->rtt, now - d.target_send_ns);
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
    switch (check_decode(msg, msg_len, &d)) {
    case CHECK_DECODE_NOT_CHECK:
        node->non_probe++;
        return;
    case CHECK_DECODE_INVALID:
        node->invalid++;
        return;
    case CHECK_DECODE_OK:
        break;
    }
    const std::uint64_t now = check_now_ns();
    if (d.kind == CHECK_KIND_PROBE) {
        probe_heard(node, d, now);
    } else {
        answer_heard(node, d, now);
    }
}

} // namespace

std::uint64_t check_now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * NS_PER_S +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

check_node *check_node_create(const check_config &config, hdb_handle_t poll_handle,
                              check_done_fn done_fn, void *done_data)
{
    auto *node = new (std::nothrow) check_node{};
    if (node == nullptr) {
        return nullptr;
    }
    node->config = config;
    node->poll_handle = poll_handle;
    node->done_fn = done_fn;
    node->done_data = done_data;
    node->state = CHECK_NODE_IDLE;
    node->active_mtu = -1;
    node->clock_fd = -1;
    std::memset(node->peer_index, 0xFF, sizeof(node->peer_index));
    const double interval = 1e6 / config.rate;
    node->interval_us = interval < 1.0 ? 1u : static_cast<std::uint32_t>(interval);
    const double planned = std::floor(config.rate * config.run_ms / 1000.0);
    node->planned = planned < 1.0 ? 1u : static_cast<std::uint32_t>(planned);
    node->answer_every = 1;
    return node;
}

int check_node_start(check_node *node)
{
    node->start_ns = check_now_ns();
    node->run_id = random64();
    totem_iface_config &iface = node->iface;
    if (totemip_parse(&iface.mcast_addr, node->config.group, 0) != 0 ||
        iface.mcast_addr.family != AF_INET ||
        totemip_parse(&iface.bindnet, node->config.address, AF_INET) != 0 ||
        iface.bindnet.family != AF_INET) {
        node->state = CHECK_NODE_FAILED;
        node->fail_step = CHECK_FAIL_CONFIG;
        return -1;
    }
    (void)totemip_parse(&iface.boundto, node->config.address, AF_INET);
    iface.ip_port = node->config.port;
    node->node_config.interfaces = &node->iface;
    node->node_config.node_id = NODE_ID;
    node->node_config.clear_node_high_bit = 0;

    node->state = CHECK_NODE_STARTING;
    if (totemiba_initialize(node->poll_handle, &node->iba, &node->node_config, INTERFACE_NO, node,
                            deliver_fn, iface_change_fn) != 0) {
        node->state = CHECK_NODE_FAILED;
        node->fail_step = CHECK_FAIL_INIT;
        node->transport_state = TOTEMIBA_STATE_FAILED;
        return -1;
    }
    const int res = poll_timer_add(node->poll_handle, BRING_UP_POLL_MS, node, bring_up_fn,
                                   &node->bring_up_timer);
    if (res != 0) {
        node->state = CHECK_NODE_FAILED;
        node->fail_step = CHECK_FAIL_TIMER;
        node->fail_error = -res;
        return -1;
    }
    return 0;
}

void check_node_stop(check_node *node)
{
    if (node->state == CHECK_NODE_STARTING) {
        node_fail(node, CHECK_FAIL_STOPPED);
    } else if (node->state == CHECK_NODE_RUNNING) {
        node_finish(node);
    }
}

bool check_peer_ended_early(const check_node *node, const check_peer *peer)
{
    if (peer->hears_us || !peer->seq.started || peer->seq.highest + 1 != peer->planned) {
        return false;
    }
    // Long enough to tell: our first probe reaches it within one of our
    // intervals, and its heard list goes round every peer it hears within
    // peers / entries of its probes; one more of its intervals and a fixed
    // allowance for the way.
    const std::uint64_t room = peer->heard_room > 0 ? peer->heard_room : 1;
    const std::uint64_t cycle = (peer->peers_heard + room - 1) / room;
    const std::uint64_t needed = std::uint64_t{node->interval_us} * NS_PER_US +
                                 (cycle + 1) * peer->interval_us * NS_PER_US + ENDED_EARLY_NS;
    return peer->highest_ns - peer->first_ns < needed;
}

std::uint64_t check_peer_lost(const check_node *node, const check_peer *peer)
{
    return check_peer_lost_at(peer, node->end_ns);
}

std::uint64_t check_peer_lost_at(const check_peer *peer, std::uint64_t now_ns)
{
    const std::uint64_t grace =
        TAIL_GRACE_INTERVALS * std::uint64_t{peer->interval_us} * NS_PER_US + TAIL_GRACE_NS;
    return peer->seq.gaps + check_tail_lost(&peer->seq, peer->highest_ns, peer->interval_us,
                                            peer->planned, now_ns, grace);
}
