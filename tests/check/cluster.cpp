/*
 * Builds check nodes that share one poll loop on a virtual clock, runs them to completion and
 * reads back what they recorded. cluster_make comes first, since it fills in the addresses, clock
 * and loop that the rest uses; cluster_add, delays, hooks and fault rules follow, then
 * cluster_run. Nodes and start delays are parallel vectors and must stay the same length. The run
 * ends when the finished count, raised by done callbacks and by failed starts alike, reaches the
 * number of nodes, or when the guard timer stops the loop.
 */
#include "tests/check/cluster.h"

#include "check/check_report.h"
#include "tests/support/fabric/fabric.h"
#include "tests/support/seeded_random.h"
#include "util/util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

namespace
{

bool on_local_network(in_addr_t address, const ifaddrs *interfaces)
{
    for (const ifaddrs *i = interfaces; i != nullptr; i = i->ifa_next) {
        // getifaddrs can list entries without an address or netmask; these must be skipped before
        // the family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
            i->ifa_addr->sa_family != AF_INET) {
            continue;
        }
        const in_addr_t own = reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
        const in_addr_t mask =
            reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
        if ((own & mask) == (address & mask)) {
            return true;
        }
    }
    return false;
}

void node_done(void *data, check_node * /*node*/)
{
    auto *c = static_cast<cluster *>(data);
    c->finished++;
    // The last node to finish stops the loop. The empty timer due at once gives the loop an event
    // to wake for.
    if (c->finished == static_cast<int>(c->nodes.size())) {
        (void)poll_stop(c->poll_handle);
        (void)poll_timer_add(
            c->poll_handle, 0, nullptr, [](void *) {}, &c->wake);
    }
}

// Heap-allocated per delayed node in cluster_run and deleted by start_fn, so it is lost if the
// timer never fires.
struct start_arg {
    cluster *c;
    std::size_t index;
};

void start_fn(void *data)
{
    auto *arg = static_cast<start_arg *>(data);
    check_node *node = arg->c->nodes[arg->index];
    if (check_node_start(node) != 0) {
        // A node that fails to start still counts as finished, otherwise the run would wait for it
        // until the guard fires.
        node_done(arg->c, node);
    } else if (arg->c->started_fn != nullptr) {
        arg->c->started_fn(arg->c, arg->index);
    }
    delete arg;
}

void guard_fn(void *data)
{
    auto *c = static_cast<cluster *>(data);
    ADD_FAILURE() << "the cluster did not finish in time: " << c->finished << " of "
                  << c->nodes.size() << " done";
    for (check_node *node : c->nodes) {
        check_node_stop(node);
    }
    (void)poll_stop(c->poll_handle);
}

// Every node running: the test's hook, once. Looked at every 10 ms.
void running_watch_fn(void *data)
{
    auto *c = static_cast<cluster *>(data);
    bool all = true;
    for (const check_node *node : c->nodes) {
        all = all && node->state == CHECK_NODE_RUNNING;
    }
    if (all && c->all_running_fn != nullptr) {
        c->all_running_seen = true;
        c->all_running_fn(c);
        return;
    }
    static poll_timer_handle watch;
    // Once a node has finished, the nodes can no longer all be running together, so the watch ends
    // without calling the hook.
    if (c->finished == 0) {
        (void)poll_timer_add(c->poll_handle, 10, c, running_watch_fn, &watch);
    }
}

} // namespace

// The result is in ascending order and repeatable while the interfaces stay the same, so a request
// for three addresses begins with the two that a request for two returns. It may be shorter than
// asked, or empty when the interfaces cannot be read.
std::vector<std::string> cluster_addresses(std::size_t count)
{
    std::vector<std::string> found;
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return found;
    }
    // The benchmarking range 198.18.0.0/15.
    for (std::uint32_t host = 0xC6120001; host < 0xC6140000 && found.size() < count; host++) {
        if ((host & 0xFF) == 0 || (host & 0xFF) == 0xFF) {
            continue;
        }
        const in_addr_t address = htonl(host);
        if (on_local_network(address, interfaces)) {
            continue;
        }
        char text[INET_ADDRSTRLEN];
        in_addr in;
        in.s_addr = address;
        found.emplace_back(inet_ntop(AF_INET, &in, text, sizeof(text)));
    }
    freeifaddrs(interfaces);
    return found;
}

// A fatal assertion here returns from this function but not from the calling test. The seed is set
// before the nodes are created.
void cluster_make(cluster *c, std::size_t count, const check_config &config)
{
    fabric_reset();
    c->seed = seeded_random_seed_from_env("CLUSTER_SEED", CLUSTER_SEED_DEFAULT);
    seeded_random_set(c->seed);
    totemiba_trace_set(nullptr, nullptr, nullptr);
    // Each node holds four descriptors (three channels and its probe clock).
    rlimit limit;
    // The soft descriptor limit is raised to the hard one, which needs no privilege.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        (void)setrlimit(RLIMIT_NOFILE, &limit);
    }
    c->poll_handle = poll_create();
    ASSERT_NE(c->poll_handle, POLL_HANDLE_INVALID);
    c->clock = new virtual_clock;
    ASSERT_EQ(virtual_clock_attach(c->clock, c->poll_handle), 0);
    c->addresses = cluster_addresses(count);
    ASSERT_EQ(c->addresses.size(), count) << "the benchmarking range is a local network here";
    c->index_of.clear();
    for (std::size_t i = 0; i < count; i++) {
        c->index_of[inet_addr(c->addresses[i].c_str())] = static_cast<int>(i);
        check_config node_config = config;
        // This points into the addresses vector, which is left unchanged once the nodes are being
        // made.
        node_config.address = c->addresses[i].c_str();
        check_node *node = check_node_create(node_config, c->poll_handle, node_done, c);
        ASSERT_NE(node, nullptr);
        c->nodes.push_back(node);
        // Its transport points at it for good.
        static auto *kept = new std::vector<check_node *>;
        kept->push_back(node);
    }
    c->start_delay_ms.assign(count, 0);
}

// The address index is not updated, so a lookup by this address still gives the original node's
// index.
check_node *cluster_add(cluster *c, std::size_t index, const check_config &config, int delay_ms)
{
    check_config node_config = config;
    node_config.address = c->addresses[index].c_str();
    check_node *node = check_node_create(node_config, c->poll_handle, node_done, c);
    if (node == nullptr) {
        ADD_FAILURE() << "no memory for a node";
        return nullptr;
    }
    c->nodes.push_back(node);
    c->start_delay_ms.push_back(delay_ms);
    static auto *kept = new std::vector<check_node *>;
    kept->push_back(node);
    return node;
}

bool cluster_run(cluster *c, int guard_ms)
{
    // Sized before any timer is added, because the loop is handed pointers to the elements;
    // resizing during the run would leave them dangling.
    c->start_timers.assign(c->nodes.size(), 0);
    for (std::size_t i = 0; i < c->nodes.size(); i++) {
        if (c->start_delay_ms[i] == 0) {
            if (check_node_start(c->nodes[i]) != 0) {
                // Counted directly instead of through node_done, since the loop is not running yet
                // and must not be stopped. If all nodes fail here, the run returns true without
                // entering the loop.
                c->finished++;
            } else if (c->started_fn != nullptr) {
                c->started_fn(c, i);
            }
            continue;
        }
        EXPECT_EQ(poll_timer_add(c->poll_handle, c->start_delay_ms[i], new start_arg{c, i},
                                 start_fn, &c->start_timers[i]),
                  0);
    }
    if (c->finished == static_cast<int>(c->nodes.size())) {
        return true;
    }
    EXPECT_EQ(poll_timer_add(c->poll_handle, guard_ms, c, guard_fn, &c->guard), 0);
    if (c->all_running_fn != nullptr) {
        running_watch_fn(c);
    }
    EXPECT_EQ(virtual_clock_run(c->clock), 0);
    // A zero handle means the guard has fired, so it is read before the timer is deleted.
    const bool in_time = c->guard != 0;
    (void)poll_timer_delete(c->poll_handle, c->guard);
    return in_time;
}

void cluster_hold(cluster *c, int ms)
{
    virtual_clock_advance_to(c->clock,
                             c->clock->now_ns + static_cast<std::uint64_t>(ms) * NSEC_PER_MSEC);
}

// Rules are tried in order. With every = 3, the first two matching datagrams on a link go on to
// the next rule and the third gets the action; a hold rule instead answers release for those two,
// so later rules neither see nor count them. The start time is inclusive, the end exclusive, and
// every must not be zero.
fabric_fault_action cluster_link_rules_apply(std::vector<cluster_link_rule> *rules, int sender,
                                             int receiver, std::int64_t ms, std::uint32_t length)
{
    for (cluster_link_rule &r : *rules) {
        if ((r.from >= 0 && r.from != sender) || (r.to >= 0 && r.to != receiver) ||
            static_cast<int>(length) < r.min_length || ms < r.from_ms ||
            (r.until_ms > 0 && ms >= r.until_ms)) {
            continue;
        }
        if (++r.seen[{sender, receiver}] % r.every == 0) {
            r.applied++;
            return r.action;
        }
        if (r.action == FABRIC_FAULT_HOLD) {
            return FABRIC_FAULT_RELEASE;
        }
    }
    return FABRIC_FAULT_DELIVER;
}

std::string cluster_summary(const check_node *node, bool json)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&buffer, &size);
    if (out == nullptr) {
        ADD_FAILURE() << "open_memstream";
        return "";
    }
    if (json) {
        EXPECT_TRUE(check_report_json(node, out));
    } else {
        check_report_text(node, out);
    }
    // Closing the stream brings the buffer and size up to date, so both are read afterwards; the
    // buffer is then ours to free.
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

int cluster_index_of(const cluster &c, in_addr_t address)
{
    const auto found = c.index_of.find(address);
    return found != c.index_of.end() ? found->second : -1;
}

// The pointer refers into the node's own peer table. If several records share the address, the
// first is returned.
const check_peer *cluster_peer(const check_node *node, const std::string &address)
{
    const in_addr_t wanted = inet_addr(address.c_str());
    for (int i = 0; i < node->peer_count; i++) {
        if (node->peers[i].address == wanted) {
            return &node->peers[i];
        }
    }
    return nullptr;
}
