// A table of faults on a cluster of FAULT_TABLE_NODES nodes in virtual
// time, each run for 10 s at the check's defaults (10 probes a second of 64
// bytes), and the faults that fit in it also for the shortest run the check
// takes without a warning, judged node by node against what was injected:
// the verdict each node should give, knowing only the fault.
//
// Node 0 is the faulty node (F); nodes 1 and 2 are the pair (A, B) of the
// one-way cases. The nodes start over 100 ms, as a launcher starts them,
// and the faults are timed from the moment every node runs. A second check
// is a second node on some of the same addresses (a second process on
// those hosts); its nodes come after the first launch's.
//
// Built three times: at 64 nodes among the unit tests, at 256 among the
// benchmarks, and at 1024 as a program that no test runs (a run of 10 s
// takes minutes there, and about 3 MB a node). The cases whose verdicts the
// check does not get right yet at that size are in the DISABLED_ table,
// run by hand with --gtest_also_run_disabled_tests, which prints for each
// case how many nodes were right, what the others said and its wall time.
// FAULT_TABLE_CASES="healthy;frozen 3 s at 3 s" runs only the cases so
// named, FAULT_TABLE_RUN=10 or FAULT_TABLE_RUN=shortest only that column.

#include "tests/check/cluster.h"

#include "check/check_report.h"
#include "tests/support/fabric/fabric.h"
#include "transport/totemiba_internal.h"
#include "util/util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr int NODES = FAULT_TABLE_NODES;
constexpr int F = 0;
constexpr int A = 1;
constexpr int B = 2;
constexpr int START_SPREAD_MS = 100;
// Not judged: a killed node prints nothing.
constexpr int UNJUDGED = -1;

using link_rule = cluster_link_rule;

// What one case does to node F from a time on, for a while: its probe
// clock held (a frozen process), its receive queue not served (a process
// too busy to take what arrives); again every `every_ms` when set.
struct node_pause {
    int at_ms = 0;
    int for_ms = 0;
    bool clock = false;
    bool receive = false;
    int every_ms = 0;
};

// A second check on the group: a node on each of the first `nodes`
// addresses (a second process on those hosts), started `delay_ms` after
// the first launch's, with a tag of its own or the first launch's.
struct second_launch {
    int nodes = 0;
    int delay_ms = 0;
    bool same_tag = false;
};

struct fault_case {
    const char *name = "";
    std::vector<link_rule> rules = {};
    node_pause pause = {};
    int late_ms = 0;      // F starts this late
    int join_late_ms = 0; // F's bring-up held this long after its start
    // F's loop gets to its probe clock only at this part of its rate, from
    // the moment every node runs (a starved process); 0: at every tick.
    int clock_pct = 0;
    int window_ms = 0; // -w for every node
    bool mtu_differs = false;
    second_launch second = {};
    // What node i should say (the second launch's from NODES on).
    std::function<int(int i)> expected = {};
    // What else node i's figures should hold, if set: what is wrong, or "".
    std::function<std::string(int i, const check_node *, const check_verdict &)> also = {};
    // What its summaries say besides, if anything.
    std::function<void(const cluster &c)> summaries = {};
};

struct run_state {
    cluster *c = nullptr;
    std::vector<link_rule> rules;
    std::uint64_t t0_ns = 0;
    node_pause pause;
    bool mtu_differs = false;
    int join_late_ms = 0;
    int clock_pct = 0;
    poll_timer_handle pause_start = 0;
    poll_timer_handle pause_end = 0;
    poll_timer_handle join_hold = 0;
};
run_state *current;

std::uint64_t since_start_ms(const run_state *run)
{
    if (run->t0_ns == 0) {
        return 0;
    }
    return (poll_now_ns(run->c->poll_handle) - run->t0_ns) / NSEC_PER_MSEC;
}

fabric_fault_action rules_fn(void *data, in_addr from, in_addr to, const void * /*payload*/,
                             std::uint32_t length)
{
    auto *run = static_cast<run_state *>(data);
    if (from.s_addr == to.s_addr) {
        return FABRIC_FAULT_DELIVER;
    }
    // Before every node runs, only the rules from before the start take any.
    const std::int64_t ms = run->t0_ns == 0 ? std::int64_t{CLUSTER_BEFORE_START}
                                            : static_cast<std::int64_t>(since_start_ms(run));
    return cluster_link_rules_apply(&run->rules, cluster_index_of(*run->c, from.s_addr),
                                    cluster_index_of(*run->c, to.s_addr), ms, length);
}

void receive_served(check_node *node, bool served)
{
    auto *instance = static_cast<totemiba_instance *>(node->iba);
    (void)poll_dispatch_modify(node->poll_handle, instance->recv_comp_channel->fd,
                               served ? POLLIN : 0, mcast_cq_recv_event_fn);
}

// The probe clock ticking at `pct` percent of the node's rate, or held (0).
void clock_ticks(check_node *node, bool ticking, int pct = 100)
{
    itimerspec setting{};
    if (ticking) {
        const long interval_ns = static_cast<long>(node->interval_us) * 1000 * 100 / pct;
        setting.it_interval.tv_sec = interval_ns / 1000000000;
        setting.it_interval.tv_nsec = interval_ns % 1000000000;
        setting.it_value = setting.it_interval;
    }
    (void)poll_clock_timer_set(node->poll_handle, node->clock_fd, &setting);
}

// The bring-up's event channel not served: the join waits.
void cm_served(check_node *node, bool served)
{
    auto *instance = static_cast<totemiba_instance *>(node->iba);
    (void)poll_dispatch_modify(node->poll_handle, instance->mcast_channel->fd, served ? POLLIN : 0,
                               mcast_rdma_event_fn);
}

void join_release_fn(void *data)
{
    cm_served(static_cast<run_state *>(data)->c->nodes[F], true);
}

// The transport binds and makes its event channel 100 ms after its start;
// this runs just after, in the same pass.
void join_hold_fn(void *data)
{
    auto *run = static_cast<run_state *>(data);
    auto *instance = static_cast<totemiba_instance *>(run->c->nodes[F]->iba);
    if (instance->mcast_channel == nullptr) {
        ADD_FAILURE() << "no event channel to hold";
        return;
    }
    cm_served(run->c->nodes[F], false);
    (void)poll_timer_add(run->c->poll_handle, run->join_late_ms, run, join_release_fn,
                         &run->join_hold);
}

void started(cluster *c, std::size_t index)
{
    run_state *run = current;
    if (index == F && run->join_late_ms > 0) {
        (void)poll_timer_add(c->poll_handle, 100, run, join_hold_fn, &run->join_hold);
    }
}

void pause_end_fn(void *data)
{
    auto *run = static_cast<run_state *>(data);
    check_node *node = run->c->nodes[F];
    if (node->state != CHECK_NODE_RUNNING) {
        return;
    }
    if (run->pause.clock) {
        clock_ticks(node, true);
    }
    if (run->pause.receive) {
        receive_served(node, true);
    }
}

void pause_start_fn(void *data)
{
    auto *run = static_cast<run_state *>(data);
    check_node *node = run->c->nodes[F];
    if (node->state != CHECK_NODE_RUNNING) {
        return;
    }
    if (run->pause.every_ms > 0) {
        (void)poll_timer_add(run->c->poll_handle, run->pause.every_ms, run, pause_start_fn,
                             &run->pause_start);
    }
    if (run->pause.clock) {
        clock_ticks(node, false);
    }
    if (run->pause.receive) {
        receive_served(node, false);
    }
    (void)poll_timer_add(run->c->poll_handle, run->pause.for_ms, run, pause_end_fn,
                         &run->pause_end);
}

void all_running(cluster *c)
{
    run_state *run = current;
    run->t0_ns = poll_now_ns(c->poll_handle);
    if (run->mtu_differs) {
        c->nodes[F]->active_mtu = 512;
    }
    if (run->pause.for_ms > 0) {
        (void)poll_timer_add(c->poll_handle, run->pause.at_ms, run, pause_start_fn,
                             &run->pause_start);
    }
    if (run->clock_pct > 0) {
        clock_ticks(c->nodes[F], true, run->clock_pct);
    }
}

using json = nlohmann::json;

json json_of(const check_node *node)
{
    return json::parse(cluster_summary(node, true));
}

// Its record of the peer at `address`.
json peer_json(const json &doc, const std::string &address)
{
    for (const json &p : doc["peers"]) {
        if (p["address"] == address) {
            return p;
        }
    }
    ADD_FAILURE() << "no peer " << address;
    return json::object();
}

struct case_result {
    int judged = 0;
    int right = 0;
    std::string wrong; // "node: said (should say)", a few
    std::uint64_t seed = 0;
};

case_result run_case(const fault_case &k, bool shortest)
{
    check_config config;
    if (shortest) {
        config.run_ms = check_shortest_run_ms(config);
    }
    config.expected_nodes = NODES;
    config.join_timeout_ms = 10000;
    // The pauses below stop the node's completion channel, which a held
    // receive queue does not wait on (its timer drains it): no hold here,
    // as at a node of a smaller cluster. The hold has tests of its own.
    config.recv_hold_us = 0;
    config.start_window_ms = static_cast<std::uint32_t>(k.window_ms);
    // Each launch of two a check of its own, as two Slurm job steps are.
    if (k.second.nodes > 0 && !k.second.same_tag) {
        config.tag = check_tag_of("first");
    }
    cluster c;
    cluster_make(&c, NODES, config);
    run_state run;
    run.c = &c;
    run.rules = k.rules;
    run.pause = k.pause;
    run.mtu_differs = k.mtu_differs;
    run.join_late_ms = k.join_late_ms;
    run.clock_pct = k.clock_pct;
    for (int i = 0; i < NODES; i++) {
        c.start_delay_ms[static_cast<std::size_t>(i)] = i % START_SPREAD_MS;
    }
    c.start_delay_ms[F] += k.late_ms;
    if (k.second.nodes > 0) {
        check_config other = config;
        other.tag = k.second.same_tag ? 0 : check_tag_of("second");
        for (int i = 0; i < k.second.nodes; i++) {
            (void)cluster_add(&c, static_cast<std::size_t>(i), other,
                              k.second.delay_ms + i % START_SPREAD_MS);
        }
    }
    current = &run;
    fabric_fault_set(rules_fn, &run);
    c.all_running_fn = all_running;
    c.started_fn = started;
    case_result result;
    const auto wall_start = std::chrono::steady_clock::now();
    EXPECT_TRUE(cluster_run(&c, 60000)) << k.name;
    const double wall_s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start).count();
    int shown = 0;
    for (int i = 0; i < static_cast<int>(c.nodes.size()); i++) {
        const int expected = k.expected(i);
        if (expected == UNJUDGED) {
            continue;
        }
        result.judged++;
        const check_node *node = c.nodes[static_cast<std::size_t>(i)];
        const check_verdict v = check_verdict_of(node);
        const std::string also = k.also ? k.also(i, node, v) : "";
        if (node->state == CHECK_NODE_DONE && v.kind == expected && also.empty()) {
            result.right++;
        } else if (shown++ < 4) {
            char figures[128];
            std::snprintf(figures, sizeof(figures),
                          " [deaf %d missing %d stopped %d silent %d stalls %u lost %llu out_lost "
                          "%llu]",
                          v.deaf, v.missing, v.stopped, v.silent, node->stalls,
                          static_cast<unsigned long long>(v.lost),
                          static_cast<unsigned long long>(v.out_lost));
            result.wrong += "\n    node " + std::to_string(i) + ": " + check_verdict_name(v.kind) +
                            ", should be " +
                            check_verdict_name(static_cast<check_verdict_kind>(expected)) +
                            figures + (also.empty() ? "" : " " + also);
        }
    }
    if (k.summaries) {
        k.summaries(c);
    }
    // Its join as late as its bring-up was held, and said so.
    const check_node *f = c.nodes[F];
    EXPECT_GE(f->join_ns - f->start_ns, static_cast<std::uint64_t>(k.join_late_ms) * NSEC_PER_MSEC)
        << k.name;
    result.seed = c.seed;
    std::printf("%-44s -t %-4g %4d/%-4d right %7.1f s wall%s\n", k.name, config.run_ms / 1000.0,
                result.right, result.judged, wall_s, result.wrong.c_str());
    std::fflush(stdout);
    virtual_clock_release(c.clock);
    fabric_reset();
    return result;
}

int all(check_verdict_kind kind)
{
    return kind;
}

// The node at fault and the others.
std::function<int(int)> f_and_others(check_verdict_kind at_f, check_verdict_kind others)
{
    return [=](int i) { return i == F ? at_f : others; };
}

std::function<int(int)> pair_and_others(check_verdict_kind at_a, check_verdict_kind at_b,
                                        check_verdict_kind others)
{
    return [=](int i) { return i == A ? at_a : i == B ? at_b : others; };
}

// The cases, with the largest cluster at which every node's verdict is
// right today (0: not even at 64 nodes), run for 10 s and for the shortest
// run the check accepts without a warning (check_shortest_run_ms; 0: not
// run, as for the cases timed beyond it). Each node's verdict rests on its
// peers' closing tables, which do not depend on N.
struct table_entry {
    int right_up_to;
    int shortest_right_up_to;
    fault_case k;
};

std::vector<table_entry> table()
{
    const auto ok = [](int) { return all(CHECK_VERDICT_OK); };
    const auto loss = [](int) { return all(CHECK_VERDICT_LOSS); };
    const auto pair_loss =
        pair_and_others(CHECK_VERDICT_LOSS, CHECK_VERDICT_LOSS, CHECK_VERDICT_OK);
    const auto pair_missing =
        pair_and_others(CHECK_VERDICT_MISSING, CHECK_VERDICT_MISSING, CHECK_VERDICT_OK);
    const auto others_stopped = [](int i) {
        return i == F ? UNJUDGED : all(CHECK_VERDICT_STOPPED);
    };
    // Every node of either launch hears the other check once, from every
    // address of it.
    const auto other_check_said = [](int, const check_node *node, const check_verdict &v) {
        return v.other_checks == 1 && node->other_checks[0].addresses == NODES
                   ? std::string()
                   : "other checks " + std::to_string(v.other_checks);
    };
    // F's address has two runs alive at once: said so, and no restart.
    const auto alongside_said = [](int i, const check_node *node, const check_verdict &v) {
        if (i == F || i == NODES) {
            return node->own_address_runs > 0 ? std::string() : "no other run at its address";
        }
        return v.alongside == 1 && v.restarted == 0
                   ? std::string()
                   : "alongside " + std::to_string(v.alongside) + " restarted " +
                         std::to_string(v.restarted);
    };
    return {
        {256, 256, {.name = "healthy", .expected = ok}},
        {256,
         256,
         {.name = "MTU mismatch on one node",
          .mtu_differs = true,
          .expected = [](int) { return all(CHECK_VERDICT_MTU); }}},
        {256,
         256,
         {.name = "duplicates from one node",
          .rules = {{.from = F, .every = 5, .action = FABRIC_FAULT_DUPLICATE}},
          .expected = ok}},
        {256,
         0,
         {.name = "late start by 5 s, -w 10", .late_ms = 5000, .window_ms = 10000, .expected = ok}},
        {64,
         0,
         {.name = "joined 5 s after its start, -w 10",
          .join_late_ms = 5000,
          .window_ms = 10000,
          .expected = ok}},
        // Starved: its loop gets to its probe clock at half the rate, every
        // silence well below the threshold of a gap.
        {64,
         0,
         {.name = "starved to half its rate",
          .clock_pct = 50,
          .expected = [](int) { return all(CHECK_VERDICT_SHORT); }}},
        {64,
         0,
         {.name = "joined 5 s after its start, starved to 40%, -w 10",
          .join_late_ms = 5000,
          .clock_pct = 40,
          .window_ms = 10000,
          .expected = [](int) { return all(CHECK_VERDICT_SHORT); }}},
        // Two launches of 64 on the same hosts: each judges its own and
        // says the other once.
        {64,
         0,
         {.name = "two checks at once",
          .second = {.nodes = NODES},
          .expected = ok,
          .also = other_check_said}},
        {64,
         0,
         {.name = "two checks, the second from 5 s on",
          .second = {.nodes = NODES, .delay_ms = 5000},
          .expected = ok,
          .also = other_check_said}},
        // Untagged both: one check, two of its runs alive at F's address.
        {64,
         0,
         {.name = "one check started twice on one host",
          .second = {.nodes = 1, .delay_ms = 1000, .same_tag = true},
          .expected = ok,
          .also = alongside_said}},
        {64,
         0,
         {.name = "its probe clock held 0.8 s four times",
          .pause = {.at_ms = 2000, .for_ms = 800, .clock = true, .every_ms = 2000},
          .expected = [](int) { return all(CHECK_VERDICT_SHORT); }}},
        {256,
         256,
         {.name = "one pair one way 10%",
          .rules = {{.from = A, .to = B, .every = 10}},
          .expected = pair_loss}},
        // Now and then the reordering node counts one of its own probes
        // lost at the peer it reorders to, which lost nothing.
        {0,
         0,
         {.name = "reordering from one node",
          .rules = {{.from = F, .to = A, .every = 3, .action = FABRIC_FAULT_HOLD}},
          .expected = ok}},
        {256,
         256,
         {.name = "egress loss 10% on one node",
          .rules = {{.from = F, .every = 10}},
          .expected = loss}},
        {256,
         256,
         {.name = "egress loss 10% on two nodes",
          .rules = {{.from = F, .every = 10}, {.from = 3, .every = 10}},
          .expected = loss}},
        {256,
         256,
         {.name = "ingress loss 10% on one node",
          .rules = {{.to = F, .every = 10}},
          .expected = loss}},
        {256,
         256,
         {.name = "ingress loss 10% on two nodes",
          .rules = {{.to = F, .every = 10}, {.to = 3, .every = 10}},
          .expected = loss}},
        // From the start: a probe of A's that B heard before every node ran
        // would be a pair at 99 % loss.
        {256,
         256,
         {.name = "one pair one way 100%",
          .rules = {{.from = A, .to = B, .from_ms = -1}},
          .expected = pair_missing}},
        {256,
         0,
         {.name = "killed at 4 s",
          .rules = {{.from = F, .from_ms = 4000}, {.to = F, .from_ms = 4000}},
          .expected = others_stopped,
          // A stopped peer sends no table, and is not "not known" for it.
          .summaries =
              [](const cluster &c) {
                  const json a = json_of(c.nodes[A]);
                  EXPECT_EQ(a["unknown"], 0);
                  EXPECT_EQ(a["closes_heard"], NODES - 2);
                  const json at_a = peer_json(a, c.addresses[F]);
                  EXPECT_EQ(at_a["closed"], false);
                  EXPECT_EQ(at_a["unknown"], false);
                  EXPECT_EQ(at_a["its_recv_queue_dry"], nullptr);
              }}},
        {256,
         0,
         {.name = "frozen 3 s at 3 s",
          .pause = {.at_ms = 3000, .for_ms = 3000, .clock = true, .receive = true},
          .expected = [](int) { return all(CHECK_VERDICT_GAP); }}},
        // The early nodes wait for F's table beyond their own end.
        {256, 0, {.name = "late start by 5 s", .late_ms = 5000, .expected = ok}},
        {256, 0, {.name = "joined 5 s after its start", .join_late_ms = 5000, .expected = ok}},
        // F drops what comes while its queue is not served (beyond its
        // receives and their spares) and says so in its table: the loss is
        // its own, and no sender fails for it.
        {256,
         0,
         {.name = "receive queue not served 0.9 s at 3 s",
          .pause = {.at_ms = 3000, .for_ms = 900, .receive = true},
          .expected = f_and_others(CHECK_VERDICT_LOSS, CHECK_VERDICT_OK),
          .summaries =
              [](const cluster &c) {
                  const json f = json_of(c.nodes[F]);
                  EXPECT_EQ(f["own_loss"], true);
                  EXPECT_GT(f["recv_queue_dry"], 0);
                  EXPECT_NE(cluster_summary(c.nodes[F], false).find("\nown loss: "),
                            std::string::npos);
                  const json a = json_of(c.nodes[A]);
                  EXPECT_GT(a["out_lost_own"], 0);
                  EXPECT_EQ(a["out_own_peers"], 1);
                  EXPECT_EQ(a["out_lost"], 0);
                  const json at_a = peer_json(a, c.addresses[F]);
                  EXPECT_EQ(at_a["out_own"], true);
                  EXPECT_EQ(at_a["closed"], true);
                  EXPECT_GT(at_a["its_recv_queue_dry"], 0);
                  EXPECT_GT(at_a["its_lost"], 0);
              }}},
    };
}

// Whether the environment leaves this case and column to run (a run by
// hand picks a few).
bool case_picked(const char *name, bool shortest)
{
    const char *column = std::getenv("FAULT_TABLE_RUN");
    if (column != nullptr && *column != '\0' &&
        std::string(column) != (shortest ? "shortest" : "10")) {
        return false;
    }
    const char *names = std::getenv("FAULT_TABLE_CASES");
    if (names == nullptr || *names == '\0') {
        return true;
    }
    const std::string list = std::string(";") + names + ";";
    return list.find(std::string(";") + name + ";") != std::string::npos;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

void run_table(bool right_today)
{
    // The sanitizer multiplies every node's cost several times: its tree
    // runs the 64-node table, which takes the same paths.
    if (SANITIZED && NODES > 64) {
        GTEST_SKIP() << "the sanitizer's tree runs the table at 64 nodes; at " << NODES
                     << " it would take as long as the rest of its tests";
    }
    int run = 0;
    for (const table_entry &e : table()) {
        for (const bool shortest : {false, true}) {
            const int right_up_to = shortest ? e.shortest_right_up_to : e.right_up_to;
            if ((shortest && right_today && right_up_to == 0) ||
                (right_up_to >= NODES) != right_today || !case_picked(e.k.name, shortest)) {
                continue;
            }
            SCOPED_TRACE(e.k.name);
            run++;
            const case_result r = run_case(e.k, shortest);
            EXPECT_EQ(r.right, r.judged)
                << r.wrong << "\n  (run again with CLUSTER_SEED=" << r.seed << ")";
        }
    }
    if (run == 0) {
        GTEST_SKIP() << "no case is right at every node of " << NODES << " today";
    }
}

// One suite name a build: CheckFaultTableAt64Nodes, CheckFaultTableAt256Nodes, ...
#define FAULT_TABLE_SUITE_OF(n) CheckFaultTableAt##n##Nodes
#define FAULT_TABLE_SUITE(n) FAULT_TABLE_SUITE_OF(n)

TEST(FAULT_TABLE_SUITE(FAULT_TABLE_NODES), VerdictsThatAreRightAtEveryNode)
{
    run_table(true);
}

TEST(FAULT_TABLE_SUITE(FAULT_TABLE_NODES), DISABLED_VerdictsNotRightAtEveryNodeYet)
{
    run_table(false);
}

} // namespace
