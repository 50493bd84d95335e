// A cluster of check nodes in one process on the simulated fabric: one poll
// loop, each node with an address of its own (a device of its own), started
// together or at chosen delays, run until every node is done. The loop runs
// on a virtual clock (virtual_clock.h): every time in the run, the guard's
// included, is simulated time, and a run of 10 s takes what its datagrams
// take to compute.
//
// The nodes' random numbers (run ids, first-probe offsets) come from a
// seed (seeded_random.h), so a run is the same every time: the seed of the
// environment's CLUSTER_SEED when set, else a fixed one.
//
// Nodes are never freed: their transports keep pointers to them.
#pragma once

#include "check/check_node.h"
#include "tests/support/fabric/fabric.h"
#include "tests/support/virtual_clock.h"

#include <netinet/in.h>

#include <cstdint>
#include <map>
#include <utility>
#include <string>
#include <vector>

// `count` IPv4 addresses on no local network, so that interface discovery
// finds nothing and each node binds the address it is given.
std::vector<std::string> cluster_addresses(std::size_t count);

constexpr std::uint64_t CLUSTER_SEED_DEFAULT = 1;

struct cluster {
    hdb_handle_t poll_handle = 0;
    std::uint64_t seed = 0;         // the run's, for a replay
    virtual_clock *clock = nullptr; // kept with the loop, never freed
    std::vector<check_node *> nodes;
    std::vector<int> start_delay_ms;
    std::vector<std::string> addresses;
    std::map<in_addr_t, int> index_of; // a node's index by its address
    int finished = 0;
    poll_timer_handle wake = 0;
    poll_timer_handle guard = 0;
    std::vector<poll_timer_handle> start_timers;
    // Called as each node has started (its transport coming up), if set.
    void (*started_fn)(cluster *c, std::size_t index) = nullptr;
    // Called once every node runs (joined and probing), if set.
    void (*all_running_fn)(cluster *c) = nullptr;
    bool all_running_seen = false;
    void *user = nullptr;
};

// A fresh fabric and poll loop, the random numbers seeded afresh, and
// `count` nodes made from `config` (the address filled in per node). The
// transport's trace is silenced.
void cluster_make(cluster *c, std::size_t count, const check_config &config);
// Another node on the address of node `index` (a second process on that
// host), made from `config`, started with the others after `delay_ms`.
check_node *cluster_add(cluster *c, std::size_t index, const check_config &config, int delay_ms);
// Start each node after its delay and run the loop until all are done (or
// `guard_ms` of simulated time passed, which fails the test). False on a
// guard stop.
bool cluster_run(cluster *c, int guard_ms = 30000);
// From a callback: the whole process held for `ms` (stopped, starved), its
// clock moving on; what fell due meanwhile is seen at the next pass.
void cluster_hold(cluster *c, int ms);

// Faults on the links between nodes, by index (-1: any): every `every`-th
// datagram on each of them at least `min_length` bytes long, from `from_ms`
// after the run's start on (CLUSTER_BEFORE_START: also before it) and, with
// `until_ms`, until then. Counted on each link (sender, receiver): one count
// over the links would take every n-th receiver of each multicast instead of
// every n-th datagram of each. A node's datagrams to itself are its caller's
// to let through.
inline constexpr int CLUSTER_BEFORE_START = -1;
struct cluster_link_rule {
    int from = -1;
    int to = -1;
    int every = 1;
    int min_length = 0;
    int from_ms = 0;
    int until_ms = 0; // 0: to the end
    fabric_fault_action action = FABRIC_FAULT_DROP;
    std::map<std::pair<int, int>, int> seen = {};
    int applied = 0; // datagrams faulted
};
// What becomes of a datagram of `length` bytes from node `sender` to node
// `receiver`, `ms` after the start (negative before it): the action of the
// first rule that takes it when the datagram is that rule's every-th on its
// link (a held one released in between); delivered when no rule takes it.
fabric_fault_action cluster_link_rules_apply(std::vector<cluster_link_rule> *rules, int sender,
                                             int receiver, std::int64_t ms, std::uint32_t length);

// What the node's summary says, as text or as JSON.
std::string cluster_summary(const check_node *node, bool json);

// The index of the node with `address`, or -1.
int cluster_index_of(const cluster &c, in_addr_t address);
// The node's record of the peer with `address`, or null.
const check_peer *cluster_peer(const check_node *node, const std::string &address);
