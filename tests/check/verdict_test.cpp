// The verdicts of whole checks on the simulated fabric, as tables of cases:
// both directions of every pair, silences and stops, a node short of its
// schedule, loss at the end, who counts as a node, two checks at once, MTU
// and sizes, and the start window. Each case runs a
// small cluster in this process and judges every node's verdict.

#include "tests/check/cluster.h"

#include "check/check_main.h"
#include "check/check_report.h"
#include "tests/support/fabric/fabric.h"
#include "util/util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace
{

check_config fast_config(int nodes, std::uint32_t run_ms = 600)
{
    check_config config;
    config.expected_nodes = nodes;
    config.run_ms = run_ms;
    config.rate = 100.0;
    config.join_timeout_ms = 2000;
    return config;
}

in_addr_t addr(const cluster &c, int i)
{
    return inet_addr(c.addresses[static_cast<std::size_t>(i)].c_str());
}

// The progress line of one node as of its end.
std::string progress_of(const check_node *node)
{
    char *buffer = nullptr;
    std::size_t size = 0;
    std::FILE *out = open_memstream(&buffer, &size);
    check_progress_write(node, node->end_ns, out);
    std::fclose(out);
    std::string text(buffer, size);
    std::free(buffer);
    return text;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

using json = nlohmann::ordered_json;

// One node's JSON summary, parsed: one object on one line (null when it is
// not, which fails the test).
json json_of(const check_node *node)
{
    const std::string text = cluster_summary(node, true);
    EXPECT_EQ(text.find('\n'), text.size() - 1) << "one line: " << text;
    json doc = json::parse(text, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << text;
    return doc.is_object() ? doc : json();
}

// The record of the first run heard from `address` in a summary (null when
// there is none).
json peer_of(const json &doc, const std::string &address)
{
    for (const json &peer : doc.value("peers", json::array())) {
        if (peer.value("address", "") == address) {
            return peer;
        }
    }
    ADD_FAILURE() << "no peer " << address << " in " << doc.dump();
    return json();
}

using link_rule = cluster_link_rule;

struct fault_plan {
    const cluster *c = nullptr;
    std::vector<link_rule> rules;
    std::uint64_t t0_ns = 0;
};

fabric_fault_action plan_fn(void *data, in_addr from, in_addr to, const void * /*payload*/,
                            std::uint32_t length)
{
    auto *plan = static_cast<fault_plan *>(data);
    if (from.s_addr == to.s_addr) {
        return FABRIC_FAULT_DELIVER;
    }
    // Before the start only the rules from the first moment on take any.
    const std::uint64_t ms =
        plan->t0_ns == 0 ? 0 : (poll_now_ns(plan->c->poll_handle) - plan->t0_ns) / NSEC_PER_MSEC;
    return cluster_link_rules_apply(&plan->rules, cluster_index_of(*plan->c, from.s_addr),
                                    cluster_index_of(*plan->c, to.s_addr),
                                    static_cast<std::int64_t>(ms), length);
}

void plan_start(cluster *c)
{
    static_cast<fault_plan *>(c->user)->t0_ns = poll_now_ns(c->poll_handle);
}

// ------------------------------------------------------------ directions

TEST(CheckVerdict, BothDirectionsOfEveryPairAreKnownAtBothEnds)
{
    struct Case {
        const char *name;
        std::vector<link_rule> rules;
        check_verdict_kind a, b, c; // node 0 (A) is the one at fault, if any
        std::function<void(const cluster &, const fault_plan &)> also;
    };
    const std::vector<Case> cases = {
        {"healthy",
         {},
         CHECK_VERDICT_OK,
         CHECK_VERDICT_OK,
         CHECK_VERDICT_OK,
         [](const cluster &c, const fault_plan &) {
             for (const check_node *node : c.nodes) {
                 for (int i = 0; i < node->peer_count; i++) {
                     EXPECT_EQ(node->peers[i].out_lost, 0u);
                     EXPECT_GT(node->peers[i].rtt.samples, 3u);
                 }
             }
         }},
        // One in ten of A's datagrams lost on its way to anyone: A names
        // itself, from the reports of both peers.
        {"A's outgoing link lossy",
         {{.from = 0, .to = 1, .every = 10}, {.from = 0, .to = 2, .every = 10}},
         CHECK_VERDICT_LOSS,
         CHECK_VERDICT_LOSS,
         CHECK_VERDICT_LOSS,
         [](const cluster &c, const fault_plan &plan) {
             const check_verdict v = check_verdict_of(c.nodes[0]);
             EXPECT_EQ(v.lost, 0u);
             EXPECT_EQ(v.out_lossy_peers, 2);
             const auto dropped =
                 static_cast<std::uint64_t>(plan.rules[0].applied + plan.rules[1].applied);
             // The last few of the run are not reported back before it ends.
             EXPECT_GE(v.out_lost + 4, dropped);
             EXPECT_LE(v.out_lost, dropped);
             const std::string text = cluster_summary(c.nodes[0], false);
             EXPECT_TRUE(contains(text, "outgoing loss: ")) << text;
             EXPECT_TRUE(contains(text, " of ours lost at 2 peers\n")) << text;
             EXPECT_EQ(json_of(c.nodes[0])["out_lossy_peers"], 2);
             // The progress line has both directions, at A and at the others.
             const std::string progress = progress_of(c.nodes[0]);
             EXPECT_TRUE(contains(progress, "incoming 0 lost (0.0%), outgoing " +
                                                std::to_string(v.out_lost) + " lost ("))
                 << progress;
             // B and C see it as loss from A alone.
             for (int i : {1, 2}) {
                 const check_verdict w = check_verdict_of(c.nodes[i]);
                 const auto to_it = static_cast<std::uint64_t>(plan.rules[i - 1].applied);
                 EXPECT_GE(w.lost + 1, to_it);
                 EXPECT_LE(w.lost, to_it);
                 const std::string seen =
                     cluster_summary(c.nodes[static_cast<std::size_t>(i)], false);
                 EXPECT_TRUE(
                     contains(seen, " probes lost from 1 of 2 peers: " + c.addresses[0] + "\n"))
                     << seen;
                 EXPECT_EQ(w.out_lost, 0u);
                 const std::string line = progress_of(c.nodes[static_cast<std::size_t>(i)]);
                 EXPECT_TRUE(contains(line, "incoming " + std::to_string(w.lost) + " lost ("))
                     << line;
                 EXPECT_TRUE(contains(line, ", outgoing 0 lost (0.0%)")) << line;
                 EXPECT_EQ(
                     check_peer_lost(c.nodes[i], cluster_peer(c.nodes[i], c.addresses[3 - i])), 0u);
             }
         }},
        // Nothing of A's arrives: it is heard by nobody and says so.
        {"A's outgoing link dead",
         {{.from = 0, .to = -1}},
         CHECK_VERDICT_MISSING,
         CHECK_VERDICT_MISSING,
         CHECK_VERDICT_MISSING,
         [](const cluster &c, const fault_plan &) {
             const check_verdict v = check_verdict_of(c.nodes[0]);
             EXPECT_EQ(v.peers_heard, 2);
             EXPECT_EQ(v.peers_hearing_us, 0);
             EXPECT_EQ(v.deaf, 2);
             EXPECT_TRUE(contains(cluster_summary(c.nodes[0], false), "not hearing us: "));
             EXPECT_EQ(check_verdict_of(c.nodes[1]).missing, 1);
         }},
        // A hears nothing from B; B sends fine to C and hears A.
        {"the link B to A dead",
         {{.from = 1, .to = 0}},
         CHECK_VERDICT_MISSING,
         CHECK_VERDICT_MISSING,
         CHECK_VERDICT_OK,
         [](const cluster &c, const fault_plan &) {
             EXPECT_EQ(cluster_peer(c.nodes[0], c.addresses[1]), nullptr);
             const check_peer *a_at_b = cluster_peer(c.nodes[1], c.addresses[0]);
             ASSERT_NE(a_at_b, nullptr);
             EXPECT_FALSE(a_at_b->hears_us);
         }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        cluster_make(&c, 3, fast_config(3));
        fault_plan plan;
        plan.c = &c;
        plan.rules = k.rules;
        fabric_fault_set(plan_fn, &plan);
        ASSERT_TRUE(cluster_run(&c));
        const check_verdict_kind expected[] = {k.a, k.b, k.c};
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(c.addresses[static_cast<std::size_t>(i)]);
            ASSERT_EQ(c.nodes[static_cast<std::size_t>(i)]->state, CHECK_NODE_DONE);
            EXPECT_EQ(check_verdict_of(c.nodes[static_cast<std::size_t>(i)]).kind, expected[i])
                << cluster_summary(c.nodes[static_cast<std::size_t>(i)], false);
        }
        k.also(c, plan);
        fabric_reset();
    }
}

// ------------------------------------------------------------ silences

// The probe clock of one node held still for a while: its process frozen,
// as far as its peers can tell. Its sequence goes on where it stopped.
struct freeze {
    check_node *node = nullptr;
    int after_ms = 0;
    int for_ms = 0;
    poll_timer_handle timer = 0;
    hdb_handle_t poll = 0;
};

void freeze_end(void *data)
{
    auto *f = static_cast<freeze *>(data);
    if (f->node->state != CHECK_NODE_RUNNING) {
        return;
    }
    itimerspec again{};
    again.it_interval.tv_nsec = static_cast<long>(f->node->interval_us) * 1000;
    again.it_value.tv_nsec = again.it_interval.tv_nsec;
    (void)poll_clock_timer_set(f->poll, f->node->clock_fd, &again);
}

void freeze_start(void *data)
{
    auto *f = static_cast<freeze *>(data);
    itimerspec still{};
    (void)poll_clock_timer_set(f->poll, f->node->clock_fd, &still);
    (void)poll_timer_add(f->poll, f->for_ms, f, freeze_end, &f->timer);
}

TEST(CheckVerdict, SilencesAndStopsAreNamedWithTheirTime)
{
    struct Case {
        const char *name;
        int freeze_ms; // A's clock held this long from 300 ms, or 0
        int killed_ms; // A's datagrams all dropped from then on, or 0
        int stop_ms;   // A ended by a signal then (its last probe says so), or 0
        check_verdict_kind at_others;
        bool stopped;
        double silence_from_s; // at the others, or -1 without a silence above the threshold
    };
    const Case cases[] = {
        {"frozen 0.6 s", 600, 0, 0, CHECK_VERDICT_GAP, false, 0.3},
        {"frozen 0.15 s, below the threshold", 150, 0, 0, CHECK_VERDICT_OK, false, -1},
        {"killed: silent for good without its last probe", 0, 500, 0, CHECK_VERDICT_STOPPED, true,
         -1},
        {"ended early with its last probe", 0, 0, 500, CHECK_VERDICT_OK, false, -1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(3, 1500);
        config.rate = 50.0;
        config.gap_ms = 300;
        cluster_make(&c, 3, config);
        fault_plan plan;
        plan.c = &c;
        if (k.killed_ms > 0) {
            plan.rules.push_back({.from = 0, .to = -1, .from_ms = k.killed_ms});
        }
        fabric_fault_set(plan_fn, &plan);
        c.user = &plan;
        freeze f;
        f.node = c.nodes[0];
        f.for_ms = k.freeze_ms;
        f.poll = c.poll_handle;
        static freeze *current;
        static int stop_ms;
        current = &f;
        stop_ms = k.stop_ms;
        c.all_running_fn = [](cluster *cl) {
            plan_start(cl);
            static poll_timer_handle t1;
            static poll_timer_handle t2;
            if (current->for_ms > 0) {
                (void)poll_timer_add(cl->poll_handle, 300, current, freeze_start, &t1);
            }
            if (stop_ms > 0) {
                (void)poll_timer_add(
                    cl->poll_handle, stop_ms, cl->nodes[0],
                    [](void *node) { check_node_stop(static_cast<check_node *>(node)); }, &t2);
            }
        };
        ASSERT_TRUE(cluster_run(&c));
        for (int i : {1, 2}) {
            const check_node *node = c.nodes[static_cast<std::size_t>(i)];
            SCOPED_TRACE(c.addresses[static_cast<std::size_t>(i)]);
            const check_peer *a = cluster_peer(node, c.addresses[0]);
            ASSERT_NE(a, nullptr);
            const std::string text = cluster_summary(node, false);
            EXPECT_EQ(check_verdict_of(node).kind, k.at_others) << text;
            EXPECT_EQ(check_peer_stopped(node, a), k.stopped);
            // Not one probe lost: a stop is not loss after it.
            EXPECT_EQ(check_peer_lost(node, a), 0u) << text;
            if (k.stopped) {
                EXPECT_TRUE(contains(text, "stopped: " + c.addresses[0] + " at 0.")) << text;
                const json stopped_at = peer_of(json_of(node), c.addresses[0])["stopped_at_s"];
                EXPECT_TRUE(stopped_at.is_number_float() && stopped_at > 0 && stopped_at < 1)
                    << stopped_at;
            }
            if (k.silence_from_s >= 0) {
                EXPECT_GE(a->longest_gap_ns, static_cast<std::uint64_t>(k.freeze_ms) * 900000);
                EXPECT_EQ(a->silences, 1u);
                const double from =
                    static_cast<double>(a->longest_gap_from_ns - node->join_ns) / 1e9;
                EXPECT_NEAR(from, k.silence_from_s, 0.15);
                EXPECT_TRUE(contains(text, "silence: " + c.addresses[0] + " 0.")) << text;
            } else {
                EXPECT_EQ(a->silences, 0u) << text;
            }
        }
        fabric_reset();
    }
}

// A run that ended as planned, its last probe lost on the way to us but its
// closing table come: its last probe is lost, and it did not stop, however
// long it was quiet before our own end (B's run ends well before A's).
fabric_fault_action last_probe_fn(void *data, in_addr from, in_addr to, const void *payload,
                                  std::uint32_t length)
{
    const auto *c = static_cast<const cluster *>(data);
    const auto *p = static_cast<const unsigned char *>(payload);
    if (from.s_addr != addr(*c, 1) || to.s_addr != addr(*c, 0) || length < CHECK_PROBE_FIXED_SIZE ||
        p[CHECK_AT_KIND] != CHECK_KIND_PROBE) {
        return FABRIC_FAULT_DELIVER;
    }
    const auto be32 = [p](std::size_t at) {
        return std::uint32_t{p[at]} << 24 | std::uint32_t{p[at + 1]} << 16 |
               std::uint32_t{p[at + 2]} << 8 | std::uint32_t{p[at + 3]};
    };
    return be32(CHECK_AT_PLANNED) == be32(CHECK_AT_SEQ) + 1 ? FABRIC_FAULT_DROP
                                                            : FABRIC_FAULT_DELIVER;
}

TEST(CheckVerdict, ARunWhoseLastProbeWasLostButWhoseTableCameDidNotStop)
{
    cluster c;
    check_config config = fast_config(2, 1500);
    config.gap_ms = 300;
    cluster_make(&c, 2, config);
    c.nodes[1]->config.run_ms = 800;
    fabric_fault_set(last_probe_fn, &c);
    ASSERT_TRUE(cluster_run(&c));
    const check_node *a = c.nodes[0];
    const check_peer *b = cluster_peer(a, c.addresses[1]);
    ASSERT_NE(b, nullptr);
    const std::string text = cluster_summary(a, false);
    EXPECT_TRUE(b->closed) << text;
    EXPECT_FALSE(check_peer_stopped(a, b)) << text;
    EXPECT_EQ(check_peer_lost(a, b), 1u) << text;
    EXPECT_EQ(check_verdict_of(a).kind, CHECK_VERDICT_LOSS) << text;
}

// ------------------------------------------------------------ shortfall

// One node's loop gets to its probe clock at a part of its rate (a starved
// process: each late pass sends one probe for the ticks it missed), or is
// stopped early by a signal. Its own summary and its peers' say how many
// it sent against its schedule; a material shortfall fails everywhere.
TEST(CheckVerdict, ANodeThatFellShortOfItsScheduleNamesItselfAndIsNamedByItsPeers)
{
    struct Case {
        const char *name;
        int clock_pct; // node 0's clock served at this part of its rate, 0: every tick
        int stop_ms;   // node 0 stopped by a signal then, or 0
        bool short_at_0;
    };
    const Case cases[] = {
        {"starved to half its rate", 50, 0, true},
        // 4 of 75 short, well within one silence below the gap threshold.
        {"starved to 95% of its rate", 95, 0, false},
        {"stopped early by a signal, its schedule ending there", 0, 700, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(3, 1500);
        config.rate = 50.0;
        config.gap_ms = 300;
        cluster_make(&c, 3, config);
        static const Case *current;
        current = &k;
        c.all_running_fn = [](cluster *cl) {
            check_node *a = cl->nodes[0];
            if (current->clock_pct > 0) {
                itimerspec slow{};
                slow.it_interval.tv_nsec =
                    static_cast<long>(a->interval_us) * 1000 * 100 / current->clock_pct;
                slow.it_value = slow.it_interval;
                (void)poll_clock_timer_set(cl->poll_handle, a->clock_fd, &slow);
            }
            static poll_timer_handle t;
            if (current->stop_ms > 0) {
                (void)poll_timer_add(
                    cl->poll_handle, current->stop_ms, a,
                    [](void *node) { check_node_stop(static_cast<check_node *>(node)); }, &t);
            }
        };
        ASSERT_TRUE(cluster_run(&c));
        const check_node *a = c.nodes[0];
        const std::uint64_t planned = check_node_planned(a);
        const std::string a_text = cluster_summary(a, false);
        const json a_doc = json_of(a);
        if (k.stop_ms == 0) {
            EXPECT_NEAR(static_cast<double>(planned), 75.0, 1.0) << a_text;
        } else {
            EXPECT_LT(planned, 40u) << a_text;
        }
        if (k.clock_pct > 0) {
            EXPECT_NEAR(static_cast<double>(a->seq_next), 75.0 * k.clock_pct / 100, 2.0);
        }
        EXPECT_EQ(a_doc["probes_planned"], planned);
        EXPECT_EQ(a_doc["probes_sent"], a->seq_next);
        EXPECT_EQ(a_doc["short_self"], k.short_at_0);
        EXPECT_TRUE(contains(a_text, " probes sent of " + std::to_string(planned) + " planned, "))
            << a_text;
        EXPECT_EQ(contains(a_text, "short: this node sent " + std::to_string(a->seq_next) + " of " +
                                       std::to_string(planned) + " probes planned ("),
                  k.short_at_0)
            << a_text;
        const check_verdict_kind expected = k.short_at_0 ? CHECK_VERDICT_SHORT : CHECK_VERDICT_OK;
        EXPECT_EQ(check_verdict_of(a).kind, expected) << a_text;
        for (int i : {1, 2}) {
            const check_node *node = c.nodes[static_cast<std::size_t>(i)];
            SCOPED_TRACE(c.addresses[static_cast<std::size_t>(i)]);
            const std::string text = cluster_summary(node, false);
            const json doc = json_of(node);
            EXPECT_EQ(check_verdict_of(node).kind, expected) << text;
            EXPECT_EQ(doc["short_self"], false);
            EXPECT_EQ(doc["short"], k.short_at_0 ? 1 : 0);
            EXPECT_EQ(doc["short_hosts"],
                      k.short_at_0 ? json::array({c.addresses[0]}) : json::array());
            const json peer = peer_of(doc, c.addresses[0]);
            EXPECT_EQ(peer["short"], k.short_at_0);
            // Its schedule as its probes' own times tell it, within a probe
            // of its own account: the first may come before we listened.
            EXPECT_NEAR(peer["planned"].get<double>(), static_cast<double>(planned), 2.0) << peer;
            EXPECT_EQ(contains(text, "short: " + c.addresses[0] + " sent "), k.short_at_0) << text;
            // A shortfall is no loss: every probe it did send arrived.
            EXPECT_EQ(doc["lost"], 0);
        }
        fabric_reset();
    }
}

// ------------------------------------------------------------ two checks

// The run id a probe carries (big-endian, as written).
std::uint64_t run_of(const void *payload, std::uint32_t length)
{
    if (length < CHECK_PROBE_FIXED_SIZE) {
        return 0;
    }
    const auto *p = static_cast<const unsigned char *>(payload) + CHECK_AT_RUN_ID;
    std::uint64_t id = 0;
    for (int i = 0; i < 8; i++) {
        id = id << 8 | p[i];
    }
    return id;
}

// A run killed: every datagram of it dropped from a time on.
struct run_kill {
    const cluster *c = nullptr;
    const check_node *victim = nullptr;
    std::uint64_t from_ns = 0;
};

fabric_fault_action kill_fn(void *data, in_addr, in_addr, const void *payload, std::uint32_t length)
{
    const auto *k = static_cast<const run_kill *>(data);
    const bool dead = k->victim != nullptr && k->from_ns != 0 &&
                      poll_now_ns(k->c->poll_handle) >= k->from_ns &&
                      run_of(payload, length) == k->victim->run_id;
    return dead ? FABRIC_FAULT_DROP : FABRIC_FAULT_DELIVER;
}

// Two checks on one group: a second launch on the same hosts (a second
// process on each address) with a tag of its own, from the start or from
// halfway; an untagged check beside a tagged one; one check started twice on
// one host (two of its runs alive at one address); and a real restart (the
// first run killed, a second at its address after it). The first launch's
// nodes are 0 to 3; the second's come after.
TEST(CheckVerdict, TwoChecksAtOnceAreToldApartFromARestartAndFromEachOther)
{
    struct Case {
        const char *name;
        std::uint32_t first_tag, second_tag;
        std::vector<int> second_on; // the addresses of the second launch's nodes
        int second_delay_ms;
        int kill_ms;                  // the first run at address 0 killed then, or 0
        check_verdict_kind at_others; // at the first launch's nodes 1 to 3
        int restarted, alongside, other_checks;
        std::vector<std::string> text; // at node 1; A is address 0
    };
    const std::uint32_t one = check_tag_of("launch-1");
    const std::uint32_t two = check_tag_of("launch-2");
    char two_id[16];
    std::snprintf(two_id, sizeof(two_id), "%06x", two);
    const std::vector<std::string> all = cluster_addresses(4);
    const std::vector<Case> cases = {
        {"two launches from the start",
         one,
         two,
         {0, 1, 2, 3},
         0,
         0,
         CHECK_VERDICT_OK,
         0,
         0,
         1,
         {"another check on this group: tag " + std::string(two_id) + ", ",
          " probes from 4 addresses ignored (not judged, nor judging this one)\n"}},
        {"the second launch from halfway",
         one,
         two,
         {0, 1, 2, 3},
         700,
         0,
         CHECK_VERDICT_OK,
         0,
         0,
         1,
         {" probes from 4 addresses ignored"}},
        {"an untagged check beside a tagged one",
         0,
         two,
         {0, 1, 2, 3},
         0,
         0,
         CHECK_VERDICT_OK,
         0,
         0,
         1,
         {"another check on this group: tag "}},
        {"one check started twice on one host",
         0,
         0,
         {0},
         300,
         0,
         CHECK_VERDICT_OK,
         0,
         1,
         0,
         {"two runs at once: " + all[0] + " (two runs of this check alive at one address",
          ", alongside another run at this address"}},
        {"a real restart",
         0,
         0,
         {0},
         700,
         500,
         CHECK_VERDICT_STOPPED,
         1,
         0,
         0,
         {"restarted: " + all[0] + " (a second run at one address)",
          ", restarted (run 2 at this address)"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(4, 1500);
        config.gap_ms = 300;
        config.tag = k.first_tag;
        cluster_make(&c, 4, config);
        check_config second = config;
        second.tag = k.second_tag;
        for (int at : k.second_on) {
            ASSERT_NE(cluster_add(&c, static_cast<std::size_t>(at), second, k.second_delay_ms),
                      nullptr);
        }
        static run_kill kill;
        kill = run_kill{&c, k.kill_ms > 0 ? c.nodes[0] : nullptr, 0};
        static int kill_ms;
        kill_ms = k.kill_ms;
        fabric_fault_set(kill_fn, &kill);
        // From the first node's start, before the restart starts.
        c.started_fn = [](cluster *cl, std::size_t index) {
            if (index == 0) {
                kill.from_ns = poll_now_ns(cl->poll_handle) +
                               static_cast<std::uint64_t>(kill_ms) * NSEC_PER_MSEC;
            }
        };
        ASSERT_TRUE(cluster_run(&c));
        for (std::size_t i = 0; i < c.nodes.size(); i++) {
            const check_node *node = c.nodes[i];
            SCOPED_TRACE("node " + std::to_string(i));
            const bool killed = k.kill_ms > 0 && i == 0;
            const bool restart = k.kill_ms > 0 && i >= 4;
            if (killed) {
                continue;
            }
            const std::string text = cluster_summary(node, false);
            const json doc = json_of(node);
            const check_verdict v = check_verdict_of(node);
            // Each launch judges its own nodes only, and says the other once.
            const bool twice_here =
                k.other_checks == 0 && k.kill_ms == 0 && node->address == addr(c, 0);
            if (restart) {
                // Started late without -w: not what this judges.
            } else if (i == 0 || i >= 4 || twice_here) {
                EXPECT_EQ(v.kind, CHECK_VERDICT_OK) << text;
            } else {
                EXPECT_EQ(v.kind, k.at_others) << text;
                EXPECT_EQ(v.restarted, k.restarted) << text;
                EXPECT_EQ(v.alongside, k.alongside) << text;
                EXPECT_EQ(doc["restarted"], k.restarted);
                EXPECT_EQ(doc["alongside"], k.alongside);
            }
            EXPECT_EQ(v.other_checks, k.other_checks) << text;
            EXPECT_EQ(doc["other_checks"].size(), static_cast<std::size_t>(k.other_checks));
            if (k.other_checks > 0) {
                // Every node of the other check, and nothing of it among the peers.
                EXPECT_EQ(node->other_checks[0].addresses,
                          i < 4 ? static_cast<int>(k.second_on.size()) : 4);
                EXPECT_EQ(v.peers_heard, 3) << text;
                const std::uint32_t other_tag = i < 4 ? k.second_tag : k.first_tag;
                char id[16];
                std::snprintf(id, sizeof(id), "%06x", other_tag);
                EXPECT_EQ(doc["other_checks"][0]["tag_id"],
                          other_tag != 0 ? json(id) : json(nullptr));
                for (int p = 0; p < node->peer_count; p++) {
                    EXPECT_EQ(check_run_tag(node->peers[p].run_id), node->config.tag);
                }
            }
            if (twice_here) {
                EXPECT_GT(node->own_address_runs, 0u);
            }
            if (i == 1) {
                for (const std::string &part : k.text) {
                    EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
                }
            }
        }
        fabric_reset();
    }
}

// ------------------------------------------------------------ late probes

// A path that reorders (one probe in n held back until the next passes)
// loses nothing: the probes still on their way at the end are not lost.
TEST(CheckVerdict, ProbesInFlightOnAReorderingPathAreNotLossAtTheEnd)
{
    for (int every : {2, 3, 5}) {
        SCOPED_TRACE("every " + std::to_string(every));
        for (int round = 0; round < 3; round++) {
            cluster c;
            cluster_make(&c, 2, fast_config(2));
            fault_plan plan;
            plan.c = &c;
            plan.rules.push_back({.from = 0, .to = 1, .every = every, .action = FABRIC_FAULT_HOLD});
            fabric_fault_set(plan_fn, &plan);
            ASSERT_TRUE(cluster_run(&c));
            const check_peer *a = cluster_peer(c.nodes[1], c.addresses[0]);
            ASSERT_NE(a, nullptr);
            EXPECT_GT(a->seq.reordered, 5u);
            // A probe still held when A's run ended never arrives at all.
            EXPECT_LE(check_peer_lost(c.nodes[1], a),
                      static_cast<std::uint64_t>(fabric_fault_held()));
            fabric_reset();
        }
    }
}

// A node whose outgoing path delays half of its probes, as netem's delay
// with reorder 50 % does: each picked at random is held back for
// `delay_ms`, and those after it pass. Its round trips read what the path
// does, as its peers read them for the same pairs, and once a few of them
// went through the delay, it does not count a probe lost at a peer that
// lost none.
struct delay_release {
    in_addr from;
    in_addr to;
    poll_timer_handle timer;
};

struct delay_path {
    const cluster *c = nullptr;
    int from = 0;
    int delay_ms = 0;
    std::minstd_rand random{7};
    int held = 0;
    std::map<in_addr_t, std::pair<int, int>> sent; // per receiver: held, all
    std::uint64_t out_lost_seen = 0;               // the most the node counted lost at a peer
    poll_timer_handle watch = 0;
    // The releases to come; the ones still waiting at the end never come.
    std::vector<std::unique_ptr<delay_release>> releases;
};

fabric_fault_action delay_fn(void *data, in_addr from, in_addr to, const void * /*payload*/,
                             std::uint32_t /*length*/)
{
    auto *path = static_cast<delay_path *>(data);
    if (from.s_addr == to.s_addr || from.s_addr != addr(*path->c, path->from)) {
        return FABRIC_FAULT_DELIVER;
    }
    path->sent[to.s_addr].second++;
    if (path->random() % 2 != 0) {
        return FABRIC_FAULT_DELIVER;
    }
    path->held++;
    path->sent[to.s_addr].first++;
    path->releases.push_back(std::make_unique<delay_release>(delay_release{from, to, 0}));
    delay_release *release = path->releases.back().get();
    (void)poll_timer_add(
        path->c->poll_handle, path->delay_ms, release,
        [](void *arg) {
            const auto *r = static_cast<delay_release *>(arg);
            EXPECT_TRUE(fabric_fault_release(r->from, r->to));
        },
        &release->timer);
    return FABRIC_FAULT_HOLD;
}

// Round trips through the delay by then.
constexpr std::uint64_t WATCH_AFTER_MS = 1000;

void delay_watch(void *data)
{
    auto *path = static_cast<delay_path *>(data);
    const check_node *node = path->c->nodes[static_cast<std::size_t>(path->from)];
    const bool learnt = node->state == CHECK_NODE_RUNNING &&
                        check_now_ns(node) - node->join_ns > WATCH_AFTER_MS * 1000000;
    for (int i = 0; learnt && i < node->peer_count; i++) {
        path->out_lost_seen = std::max(path->out_lost_seen, node->peers[i].out_lost);
    }
    if (node->state != CHECK_NODE_DONE && node->state != CHECK_NODE_FAILED) {
        (void)poll_timer_add(path->c->poll_handle, 2, path, delay_watch, &path->watch);
    }
}

TEST(CheckVerdict, ADelayingPathReadsTheSameRoundTripsAtBothEndsAndLosesNothing)
{
    struct Case {
        const char *name;
        int nodes;
        int delay_ms;
    };
    // At the default rate, a delay of two and a half intervals (netem's
    // 300 ms in the guests was three; a whole number here would have each
    // delayed probe arrive at the very instant of a later one, and always
    // after it).
    const Case cases[] = {
        {"two nodes", 2, 250},
        {"three nodes", 3, 250},
        {"four nodes", 4, 250},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(k.nodes, 10000);
        config.rate = 10.0;
        cluster_make(&c, static_cast<std::size_t>(k.nodes), config);
        delay_path path;
        path.c = &c;
        path.delay_ms = k.delay_ms;
        fabric_fault_set(delay_fn, &path);
        delay_watch(&path);
        ASSERT_TRUE(cluster_run(&c));
        (void)poll_timer_delete(c.poll_handle, path.watch);
        EXPECT_GT(path.held, 5);
        const check_node *f = c.nodes[0];
        EXPECT_EQ(path.out_lost_seen, 0u) << cluster_summary(f, false);
        EXPECT_EQ(check_verdict_of(f).out_lost, 0u) << cluster_summary(f, false);
        for (int i = 1; i < k.nodes; i++) {
            SCOPED_TRACE(c.addresses[static_cast<std::size_t>(i)]);
            const check_node *p = c.nodes[static_cast<std::size_t>(i)];
            const check_peer *p_at_f = cluster_peer(f, c.addresses[static_cast<std::size_t>(i)]);
            const check_peer *f_at_p = cluster_peer(p, c.addresses[0]);
            ASSERT_NE(p_at_f, nullptr);
            ASSERT_NE(f_at_p, nullptr);
            ASSERT_GT(p_at_f->rtt.samples, 10u);
            ASSERT_GT(f_at_p->rtt.samples, 10u);
            // The mean delay of the probes one way, and nothing the other:
            // so much on average beyond the fabric's own round trip (none),
            // as either end reads it.
            const auto [held, sent] = path.sent[addr(c, i)];
            const double mean_ms = k.delay_ms * static_cast<double>(held) / sent;
            const double at_f = check_rtt_avg_ns(&p_at_f->rtt) / 1e6;
            const double at_p = check_rtt_avg_ns(&f_at_p->rtt) / 1e6;
            EXPECT_GT(at_f, mean_ms / 2) << cluster_summary(f, false);
            EXPECT_LT(at_f, mean_ms * 2) << cluster_summary(f, false);
            EXPECT_GT(at_p, mean_ms / 2) << cluster_summary(p, false);
            EXPECT_LT(at_p, mean_ms * 2) << cluster_summary(p, false);
        }
        fabric_reset();
    }
}

// ------------------------------------------------------------ identity

// A peer the test writes: a raw transport that sends probes under any
// address and run id, hearing the cluster's nodes or not.
struct puppet {
    totem_iface_config iface = {};
    totem_node_config config = {};
    void *handle = nullptr;
    bool joined = false;
    const cluster *c = nullptr;
    hdb_handle_t poll = 0;
    poll_timer_handle timer = 0;
    int tick = 0;
    // Fill the probes of this tick (10 ms each); none, to send nothing.
    std::function<void(puppet *, int tick, std::vector<check_datagram> *)> script;
    // The runs it spoke for, each with its last probe: the ones still going
    // when the nodes close send their tables then, as a check does.
    std::map<std::uint64_t, check_datagram> runs;
    std::map<std::uint64_t, int> last_tick;
    bool closed = false;
};

check_datagram puppet_probe(const puppet *p, std::uint32_t address, std::uint64_t run_id,
                            std::uint32_t seq, std::uint32_t planned, bool hears)
{
    check_datagram d;
    std::memset(&d, 0, sizeof(d));
    d.kind = CHECK_KIND_PROBE;
    d.size_count = 1;
    d.run_id = run_id;
    d.sender = address;
    d.seq = seq;
    d.interval_us = 10000;
    d.planned = planned;
    d.mtu = 1024;
    if (!hears) {
        return d;
    }
    for (const check_node *node : p->c->nodes) {
        if (node->state != CHECK_NODE_RUNNING || node->seq_next == 0) {
            continue;
        }
        check_block &b = d.blocks[d.block_count++];
        b.run_low = static_cast<std::uint32_t>(node->run_id);
        b.received = node->seq_next;
        b.echo_seq_low = static_cast<std::uint16_t>(node->seq_next - 1);
        b.sizes_heard = b.sizes_passed = 1;
        b.hold_us = CHECK_HOLD_NONE;
    }
    d.peers_heard = d.block_count;
    return d;
}

// The closing tables of the puppet's runs still going, once every node
// closes: what each run's probes said of the nodes, final.
void puppet_close(puppet *p)
{
    bool closing = true;
    for (const check_node *node : p->c->nodes) {
        closing =
            closing && (node->state != CHECK_NODE_RUNNING || node->close_phase != CHECK_CLOSE_NONE);
    }
    if (p->closed || !closing) {
        return;
    }
    p->closed = true;
    unsigned char bytes[CHECK_MAX_SIZE];
    for (const auto &[run_id, probe] : p->runs) {
        if (p->last_tick[run_id] < p->tick - 2) {
            continue;
        }
        check_datagram d = puppet_probe(p, probe.sender, run_id, 0, 1, probe.block_count > 0);
        d.kind = CHECK_KIND_CLOSE;
        d.parts = 1;
        d.planned = probe.seq + 1;
        const std::size_t length =
            check_encode(d, bytes, CHECK_CLOSE_FIXED_SIZE + d.block_count * CHECK_BLOCK_SIZE);
        (void)totemiba_mcast_flush_send(p->handle, bytes, static_cast<std::uint32_t>(length));
    }
}

void puppet_tick(void *data)
{
    auto *p = static_cast<puppet *>(data);
    bool running = false;
    for (const check_node *node : p->c->nodes) {
        running = running || node->state == CHECK_NODE_RUNNING;
    }
    if (p->joined && running) {
        std::vector<check_datagram> probes;
        p->script(p, p->tick++, &probes);
        unsigned char bytes[CHECK_MAX_SIZE];
        for (const check_datagram &d : probes) {
            const std::size_t length = check_encode(d, bytes, 1024);
            (void)totemiba_mcast_flush_send(p->handle, bytes, static_cast<std::uint32_t>(length));
            if (d.kind == CHECK_KIND_PROBE) {
                p->runs[d.run_id] = d;
                p->last_tick[d.run_id] = p->tick;
            }
        }
        puppet_close(p);
    }
    bool done = true;
    for (const check_node *node : p->c->nodes) {
        done = done && (node->state == CHECK_NODE_DONE || node->state == CHECK_NODE_FAILED);
    }
    if (!done) {
        (void)poll_timer_add(p->poll, 10, p, puppet_tick, &p->timer);
    }
}

void puppet_start(puppet *p, cluster *c, const std::string &address)
{
    p->c = c;
    p->poll = c->poll_handle;
    ASSERT_EQ(totemip_parse(&p->iface.mcast_addr, "239.255.1.1", 0), 0);
    ASSERT_EQ(totemip_parse(&p->iface.bindnet, address.c_str(), AF_INET), 0);
    ASSERT_EQ(totemip_parse(&p->iface.boundto, address.c_str(), AF_INET), 0);
    p->iface.ip_port = 5405;
    p->config.interfaces = &p->iface;
    p->config.node_id = 1;
    ASSERT_EQ(totemiba_initialize(
                  c->poll_handle, &p->handle, &p->config, 0, p,
                  [](void *, const void *, std::uint32_t) {},
                  [](void *context, const totemip_addr *) {
                      static_cast<puppet *>(context)->joined = true;
                  }),
              0);
    puppet_tick(p);
}

// Two nodes of `config` run to their end beside the puppet, which speaks
// from `address` by `script`.
void run_beside_puppet(cluster *c, puppet *p, const check_config &config,
                       const std::string &address,
                       std::function<void(puppet *, int, std::vector<check_datagram> *)> script)
{
    cluster_make(c, 2, config);
    p->script = std::move(script);
    puppet_start(p, c, address);
    ASSERT_TRUE(cluster_run(c));
    (void)poll_timer_delete(c->poll_handle, p->timer);
}

TEST(CheckVerdict, NodesAreAddressesThatHeardUsOrWereHeardForARealPart)
{
    // Two real nodes, A and B; the puppet speaks as P (and, for the table's
    // overflow, as many others).
    const std::vector<std::string> all = cluster_addresses(4);
    const in_addr_t p_addr = inet_addr(all[2].c_str());
    const in_addr_t q_addr = inet_addr(all[3].c_str());
    using script_fn = std::function<void(puppet *, int, std::vector<check_datagram> *)>;
    // P probing all along, hearing the nodes; a first run until tick 20
    // (ended with its last probe, or cut off) and a second from tick 30, if
    // asked.
    const auto p_runs = [p_addr](bool restart, bool cut) -> script_fn {
        return [=](puppet *p, int t, std::vector<check_datagram> *out) {
            if (!restart || t < 20) {
                const bool last = restart && !cut && t == 19;
                out->push_back(puppet_probe(p, p_addr, 0xAAAA0001, static_cast<std::uint32_t>(t),
                                            last ? static_cast<std::uint32_t>(t) + 1 : 100000,
                                            true));
            } else if (t >= 30) {
                out->push_back(puppet_probe(p, p_addr, 0xAAAA0002,
                                            static_cast<std::uint32_t>(t - 30), 100000, true));
            }
        };
    };
    struct Case {
        const char *name;
        int expected;                 // -n
        std::vector<in_addr_t> hosts; // beyond A and B, when a list is given
        bool list;
        script_fn script;
        check_verdict_kind kind;
        int heard, restarted, uncounted, missing, extra;
        std::vector<std::string> text; // at A
        // Beyond the verdict's counts, which the JSON gives as they are:
        // top-level fields, and a field that some peer's record has.
        std::vector<std::pair<std::string, json>> fields;
        std::vector<std::pair<std::string, json>> some_peer;
        bool overflow = false;   // probes refused by a full table
        bool a_unlisted = false; // A left out of the list (which names B and P)
    };
    const std::vector<Case> cases = {
        {"a second run at one address is one node, restarted",
         3,
         {},
         false,
         p_runs(true, false),
         CHECK_VERDICT_OK,
         2,
         1,
         0,
         0,
         0,
         {"restarted: " + all[2] + " (a second run at one address)",
          ", restarted (run 2 at this address)"},
         {},
         {{"earlier_runs", 1}}},
        {"two runs at one address are not two nodes",
         4,
         {},
         false,
         p_runs(true, false),
         CHECK_VERDICT_MISSING,
         2,
         1,
         0,
         1,
         0,
         {"missing: 1 of 3 expected peers not heard"},
         {},
         {}},
        {"a run cut off, then a restart",
         3,
         {},
         false,
         p_runs(true, true),
         CHECK_VERDICT_STOPPED,
         2,
         1,
         0,
         0,
         0,
         {"stopped: " + all[2] + " at 0."},
         {},
         {}},
        {"one probe planned as the only one is no node",
         3,
         {},
         false,
         [p_addr](puppet *p, int t, std::vector<check_datagram> *out) {
             if (t == 5) {
                 out->push_back(puppet_probe(p, p_addr, 0xBBBB, 0, 1, false));
             }
         },
         CHECK_VERDICT_MISSING,
         1,
         0,
         1,
         1,
         0,
         {", not counted (heard 0.00 s, does not hear us)"},
         {},
         {{"counted", false}}},
        {"a replay heard over the run that never hears us",
         3,
         {},
         false,
         [p_addr](puppet *p, int t, std::vector<check_datagram> *out) {
             out->push_back(
                 puppet_probe(p, p_addr, 0xCCCC, static_cast<std::uint32_t>(t), 100000, false));
         },
         CHECK_VERDICT_MISSING,
         2,
         0,
         0,
         0,
         0,
         {"not hearing us: " + all[2] + "\n"},
         {},
         {{"hears_us", false}}},
        {"more nodes than expected",
         2,
         {},
         false,
         p_runs(false, false),
         CHECK_VERDICT_EXTRA,
         2,
         0,
         0,
         0,
         1,
         {"extra: 2 nodes heard, 1 expected besides this one"},
         {{"missing_hosts", nullptr}},
         {}},
        {"the expected hosts name the one missing",
         0,
         {q_addr},
         true,
         [](puppet *, int, std::vector<check_datagram> *) {},
         CHECK_VERDICT_MISSING,
         1,
         0,
         0,
         1,
         0,
         {"missing: " + all[3] + "\n"},
         {{"missing_hosts", json::array({all[3]})}},
         {}},
        {"a node not among the expected hosts",
         0,
         {},
         true,
         p_runs(false, false),
         CHECK_VERDICT_EXTRA,
         2,
         0,
         0,
         0,
         1,
         {"extra: " + all[2] + " not among the expected hosts"},
         {{"missing_hosts", json::array()}, {"self_listed", true}},
         {}},
        // The list is the cluster: A, not on it, is extra to itself as to
        // the others, and expects both hosts listed.
        {"a node not among its own expected hosts",
         0,
         {p_addr},
         true,
         p_runs(false, false),
         CHECK_VERDICT_EXTRA,
         2,
         0,
         0,
         0,
         1,
         {"extra: " + all[0] + " (this node) not among the expected hosts\n",
          "verdict: extra: 2 of 2 expected peers heard"},
         {{"missing_hosts", json::array()}, {"self_listed", false}, {"expected_nodes", 2}},
         {},
         false,
         true},
        // It says one probe a second and sends a hundred: silent for 450 ms, it is silent well
        // beyond what its real rate explains.
        {"a peer announcing a slow rate cannot widen its silence threshold",
         3,
         {},
         false,
         [p_addr](puppet *p, int t, std::vector<check_datagram> *out) {
             if (t < 20 || t >= 65) {
                 check_datagram d =
                     puppet_probe(p, p_addr, 0xFFFF,
                                  static_cast<std::uint32_t>(t < 20 ? t : t - 45), 100000, true);
                 d.interval_us = 1000000;
                 out->push_back(d);
             }
         },
         CHECK_VERDICT_GAP,
         2,
         0,
         0,
         0,
         0,
         {"silence: " + all[2] + " 0."},
         {},
         {{"silences", 1}}},
        // 1100 runs, 20 a tick, each still going (an hour between its
        // probes): the table holds 1024 peers. They come once each node has
        // a report from the other: in a full table a peer's turn for a
        // report block comes once in a thousand probes, and a loaded host's
        // loop can leave the two strangers until then.
        {"the peer table overflows",
         3,
         {},
         false,
         [p_addr, flooded = std::make_shared<std::uint32_t>(0)](puppet *p, int t,
                                                                std::vector<check_datagram> *out) {
             out->push_back(
                 puppet_probe(p, p_addr, 0xDDDD, static_cast<std::uint32_t>(t), 100000, true));
             for (const check_node *node : p->c->nodes) {
                 bool reported = false;
                 for (int i = 0; i < node->peer_count; i++) {
                     reported = reported ||
                                (node->peers[i].address != p_addr && node->peers[i].reports > 0);
                 }
                 if (!reported) {
                     return;
                 }
             }
             for (int i = 0; i < 20 && *flooded < 1100; i++) {
                 const std::uint32_t n = (*flooded)++;
                 check_datagram d =
                     puppet_probe(p, htonl(0x0A500000u + n), 0xE0000000ull + n, 0, 100000, false);
                 d.interval_us = CHECK_INTERVAL_US_MAX;
                 out->push_back(d);
             }
         },
         CHECK_VERDICT_EXTRA,
         2,
         0,
         1020,
         0,
         0,
         {"peer table full: "},
         {},
         {},
         true},
        // Without -n as with it: 1100 runs of one probe each, then a real
        // peer. The runs that ended and did not count make room for it.
        {"ended runs give their places to a peer heard after them",
         3,
         {},
         false,
         [p_addr](puppet *p, int t, std::vector<check_datagram> *out) {
             if (t < 55) {
                 for (int i = 0; i < 20; i++) {
                     const auto n = static_cast<std::uint32_t>(t * 20 + i);
                     out->push_back(
                         puppet_probe(p, htonl(0x0A500000u + n), 0xE0000000ull + n, 0, 1, false));
                 }
             } else if (t >= 60) {
                 out->push_back(puppet_probe(p, p_addr, 0xDDDD, static_cast<std::uint32_t>(t - 60),
                                             100000, true));
             }
         },
         CHECK_VERDICT_OK,
         2,
         0,
         1000,
         0,
         0,
         {"ended runs that did not count gave their places in the peer table to new ones"},
         {},
         {}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(k.expected, 1500);
        config.gap_ms = 300;
        std::vector<std::uint32_t> hosts;
        if (k.list) {
            hosts = {inet_addr(all[1].c_str())};
            if (!k.a_unlisted) {
                hosts.insert(hosts.begin(), inet_addr(all[0].c_str()));
            }
            hosts.insert(hosts.end(), k.hosts.begin(), k.hosts.end());
            config.hosts = hosts.data();
            config.host_count = static_cast<int>(hosts.size());
        }
        puppet p;
        run_beside_puppet(&c, &p, config, all[2], k.script);
        if (HasFatalFailure()) {
            return;
        }
        const check_node *a = c.nodes[0];
        const check_verdict v = check_verdict_of(a);
        const std::string text = cluster_summary(a, false);
        json doc = json_of(a);
        EXPECT_EQ(v.kind, k.kind) << text;
        if (k.a_unlisted) {
            // B says the same of A.
            EXPECT_EQ(check_verdict_of(c.nodes[1]).extra, 1) << cluster_summary(c.nodes[1], false);
        }
        EXPECT_EQ(v.peers_heard, k.heard) << text;
        EXPECT_EQ(v.restarted, k.restarted) << text;
        if (k.uncounted > 1) {
            EXPECT_GE(v.uncounted, k.uncounted);
            EXPECT_EQ(a->peers_overflow > 0, k.overflow) << a->peers_overflow;
        } else {
            EXPECT_EQ(v.uncounted, k.uncounted);
        }
        EXPECT_EQ(v.missing, k.missing) << text;
        EXPECT_EQ(v.extra, k.extra) << text;
        for (const std::string &part : k.text) {
            EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
        }
        EXPECT_EQ(doc["verdict"], check_verdict_name(v.kind));
        EXPECT_EQ(doc["peers_heard"], v.peers_heard);
        EXPECT_EQ(doc["restarted"], v.restarted);
        EXPECT_EQ(doc["uncounted"], v.uncounted);
        EXPECT_EQ(doc["missing"], v.missing);
        EXPECT_EQ(doc["extra"], v.extra);
        EXPECT_EQ(doc["not_hearing_us"], v.deaf);
        EXPECT_EQ(doc["silent"], v.silent);
        EXPECT_EQ(doc["peers_overflow"], a->peers_overflow);
        for (const auto &[name, value] : k.fields) {
            EXPECT_EQ(doc[name], value) << name << "\n" << doc.dump();
        }
        // Named apart: clang 14 takes no structured binding into a lambda.
        for (const auto &field : k.some_peer) {
            const std::string &name = field.first;
            const json &value = field.second;
            const json &peers = doc["peers"];
            EXPECT_TRUE(
                std::any_of(peers.begin(), peers.end(),
                            [&](const json &peer) { return peer.value(name, json()) == value; }))
                << name << " " << value << "\n"
                << doc.dump();
        }
        fabric_reset();
    }
}

// ------------------------------------------------------------ deaf

// The fabric loops every probe back to its sender: a node that does not
// hear its own, or whose receive queue never held a buffer, hears nothing,
// and fails saying so itself, whatever it made of its peers.
TEST(CheckVerdict, ANodeThatHearsNothingSaysSoItself)
{
    struct Case {
        const char *name;
        int nodes;
        std::function<void(cluster *)> fault;
        std::string line;
        std::string deaf; // the JSON's "deaf"
    };
    const std::vector<Case> cases = {
        {"its own probes do not come back", 2,
         [](cluster *c) {
             fabric_fault_set(
                 [](void *data, in_addr from, in_addr to, const void *,
                    std::uint32_t) -> fabric_fault_action {
                     const in_addr_t first = addr(*static_cast<const cluster *>(data), 0);
                     return from.s_addr == first && to.s_addr == first ? FABRIC_FAULT_DROP
                                                                       : FABRIC_FAULT_DELIVER;
                 },
                 c);
         },
         "deaf: none of this node's ", "not_self"},
        {"every receive it posts fails", 1,
         [](cluster *) { fabric_fail(FABRIC_IBV_POST_RECV, 0, -1); },
         "deaf: this node's receive queue never held a buffer: it could hear nothing\n",
         "no_receives"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        cluster_make(&c, static_cast<std::size_t>(k.nodes), fast_config(k.nodes));
        k.fault(&c);
        ASSERT_TRUE(cluster_run(&c));
        const check_node *node = c.nodes[0];
        const std::string text = cluster_summary(node, false);
        EXPECT_EQ(check_verdict_of(node).kind, CHECK_VERDICT_DEAF) << text;
        EXPECT_TRUE(contains(text, k.line)) << text;
        EXPECT_TRUE(contains(text, "verdict: deaf: ")) << text;
        const json doc = json_of(node);
        EXPECT_EQ(doc["verdict"], "deaf");
        EXPECT_EQ(doc["deaf"], k.deaf);
        EXPECT_EQ(doc["recv_posted_max"] == 0, k.deaf == "no_receives") << doc;
        fabric_reset();
    }
}

// ------------------------------------------------------------ forgery

// The report block of `d` about `node`, or null.
check_block *block_about(check_datagram *d, const check_node *node)
{
    for (int i = 0; i < d->block_count; i++) {
        if (d->blocks[i].run_low == static_cast<std::uint32_t>(node->run_id)) {
            return &d->blocks[i];
        }
    }
    return nullptr;
}

TEST(CheckVerdict, WhatContradictsItselfOrUsIsRefusedNamedAndNeverJudged)
{
    // A and B are real nodes; the puppet speaks as P, or for B, or for A.
    const std::vector<std::string> all = cluster_addresses(3);
    const in_addr_t a_addr = inet_addr(all[0].c_str());
    const in_addr_t b_addr = inet_addr(all[1].c_str());
    const in_addr_t p_addr = inet_addr(all[2].c_str());
    using script_fn = std::function<void(puppet *, int, std::vector<check_datagram> *)>;
    // P probing all along, its report on A spoilt by `spoil`.
    const auto p_lying =
        [p_addr](std::function<void(check_block *, const check_node *, int)> spoil) -> script_fn {
        return [=](puppet *p, int t, std::vector<check_datagram> *out) {
            check_datagram d =
                puppet_probe(p, p_addr, 0xFACE, static_cast<std::uint32_t>(t), 100000, true);
            const check_node *a = p->c->nodes[0];
            check_block *block = block_about(&d, a);
            if (block != nullptr) {
                spoil(block, a, t);
            }
            out->push_back(d);
        };
    };
    struct Case {
        const char *name;
        int expected; // -n
        script_fn script;
        check_verdict_kind kind; // at A
        std::vector<std::string> text;
        std::vector<std::string> not_text;
        bool keyed = false; // A and B share a key the puppet does not have
    };
    // A forger under B's run and address, one probe ahead of B, saying A's
    // probes were lost at B.
    const script_fn for_b = [b_addr](puppet *p, int, std::vector<check_datagram> *out) {
        const check_node *a = p->c->nodes[0];
        const check_node *b = p->c->nodes[1];
        if (b->state != CHECK_NODE_RUNNING || b->seq_next == 0 || a->seq_next < 2) {
            return;
        }
        check_datagram d = puppet_probe(p, b_addr, b->run_id, b->seq_next, b->planned, true);
        d.interval_us = b->interval_us;
        check_block *block = block_about(&d, a);
        if (block != nullptr) {
            block->received = 1;
            block->lost = a->seq_next - 1;
        }
        out->push_back(d);
    };
    const std::vector<Case> cases = {
        // Under B's run and address, one probe ahead of B, saying A's
        // probes were lost at B: B's real probe comes second, a duplicate
        // whose bytes differ.
        {"a third host speaks for B one probe ahead",
         2,
         for_b,
         CHECK_VERDICT_FORGED,
         {"forged: " + all[1] + " (probes under its run that differ",
          ", forged: ", ", ours there: not believed, "},
         {"outgoing loss"}},
        {"a report of 80 of 130 received, after 80 sent",
         3,
         p_lying([](check_block *b, const check_node *, int) { b->lost = 50; }),
         CHECK_VERDICT_FORGED,
         {"forged: " + all[2] + " ", " reports refused"},
         {"outgoing loss", "not hearing us"}},
        {"a report of more received than we sent",
         3,
         p_lying([](check_block *b, const check_node *, int) { b->received += 40; }),
         CHECK_VERDICT_FORGED,
         {"forged: " + all[2] + " "},
         {"outgoing loss"}},
        {"a report of 2^32 - 1 lost",
         3,
         p_lying([](check_block *b, const check_node *, int) { b->lost = 0xFFFFFFFFu; }),
         CHECK_VERDICT_FORGED,
         {"forged: " + all[2] + " "},
         {"outgoing loss"}},
        {"a run whose received goes back",
         3,
         p_lying([](check_block *b, const check_node *, int t) {
             if (t % 2 == 1 && b->received > 1) {
                 b->received = 1;
                 b->lost = 0;
             }
         }),
         CHECK_VERDICT_FORGED,
         {"forged: " + all[2] + " "},
         {}},
        {"a size reported that we never sent",
         3,
         p_lying([](check_block *b, const check_node *, int) { b->sizes_heard = 0x03; }),
         CHECK_VERDICT_FORGED,
         {"forged: " + all[2] + " "},
         {}},
        // One well-formed probe of a run planning 100: listed, no node, and
        // neither stopped nor lossy.
        {"a stray probe of a run that does not count",
         2,
         [p_addr](puppet *p, int t, std::vector<check_datagram> *out) {
             if (t == 5) {
                 out->push_back(puppet_probe(p, p_addr, 0xBBBB, 0, 100, false));
             }
         },
         CHECK_VERDICT_OK,
         {", not counted (heard 0.00 s, does not hear us)"},
         {"stopped: ", "incoming loss"}},
        // A's address under another run id, as a replay of an earlier run of
        // A would be.
        {"a node's own earlier run is never its peer",
         2,
         [a_addr](puppet *p, int t, std::vector<check_datagram> *out) {
             out->push_back(
                 puppet_probe(p, a_addr, 0xA0A0, static_cast<std::uint32_t>(t), 100000, true));
         },
         CHECK_VERDICT_OK,
         {" probes of another run under this node's own address ignored"},
         {"restarted", "\n" + all[0] + ": "}},
        // With the cluster's key nobody without it speaks at all.
        {"with a key, the third host cannot speak for B",
         2,
         for_b,
         CHECK_VERDICT_OK,
         {" probes without a valid MAC ignored\n"},
         {"forged", "outgoing loss"},
         true},
        {"with a key, a check without it is no peer",
         2,
         p_lying([](check_block *, const check_node *, int) {}),
         CHECK_VERDICT_OK,
         {" probes without a valid MAC ignored\n"},
         {all[2] + ":"},
         true},
    };
    static const unsigned char key[CHECK_KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(k.expected, 1500);
        config.gap_ms = 300;
        if (k.keyed) {
            config.key = key;
            config.sizes[0] = CHECK_MIN_SIZE + CHECK_MAC_SIZE;
        }
        puppet p;
        run_beside_puppet(&c, &p, config, all[2], k.script);
        if (HasFatalFailure()) {
            return;
        }
        const check_node *a = c.nodes[0];
        const std::string text = cluster_summary(a, false);
        EXPECT_EQ(check_verdict_of(a).kind, k.kind) << text;
        if (k.keyed) {
            EXPECT_EQ(check_verdict_of(c.nodes[1]).kind, CHECK_VERDICT_OK)
                << cluster_summary(c.nodes[1], false);
        }
        // The JSON names the same: the forged runs' addresses, and counts.
        const json doc = json_of(a);
        EXPECT_EQ(doc["verdict"], check_verdict_name(k.kind));
        EXPECT_EQ(doc["authenticated"], k.keyed);
        EXPECT_EQ(doc["unauthenticated"] != 0, k.keyed) << doc["unauthenticated"];
        const bool speaks_for_b =
            std::string(k.name) == "a third host speaks for B one probe ahead";
        json forged = json::array();
        if (k.kind == CHECK_VERDICT_FORGED) {
            forged.push_back(speaks_for_b ? all[1] : all[2]);
        }
        EXPECT_EQ(doc["forged_hosts"], forged);
        EXPECT_EQ(doc["forged"], forged.size());
        for (const json &peer : doc["peers"]) {
            const bool named = !forged.empty() && peer["address"] == forged[0];
            EXPECT_TRUE(!named || peer["out"].is_null()) << peer;
            EXPECT_EQ(peer["forged_duplicates"].get<std::uint64_t>() +
                              peer["refused_reports"].get<std::uint64_t>() >
                          0,
                      named)
                << peer;
        }
        EXPECT_EQ(doc["own_address_runs"] != 0,
                  std::string(k.name) == "a node's own earlier run is never its peer");
        for (const std::string &part : k.text) {
            EXPECT_TRUE(contains(text, part)) << part << "\n" << text;
        }
        for (const std::string &part : k.not_text) {
            EXPECT_FALSE(contains(text, part)) << part << "\n" << text;
        }
        fabric_reset();
    }
}

// ------------------------------------------------------------ MTU, sizes

TEST(CheckVerdict, ANodeOfAnotherMtuIsSaidByEveryNode)
{
    cluster c;
    cluster_make(&c, 3, fast_config(3));
    // C's port says 512 from its first probe on (the fabric has one MTU).
    c.all_running_fn = [](cluster *cl) { cl->nodes[2]->active_mtu = 512; };
    ASSERT_TRUE(cluster_run(&c));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(c.addresses[static_cast<std::size_t>(i)]);
        const check_node *node = c.nodes[static_cast<std::size_t>(i)];
        const check_verdict v = check_verdict_of(node);
        EXPECT_EQ(v.kind, CHECK_VERDICT_MTU) << cluster_summary(node, false);
        EXPECT_EQ(v.mtu_differ, i == 2 ? 2 : 1);
        EXPECT_EQ(v.lost, 0u);
    }
    const std::string text = cluster_summary(c.nodes[0], false);
    EXPECT_TRUE(contains(text, "mtu: " + c.addresses[2] + " has 512, this node 1024")) << text;
    json doc = json_of(c.nodes[0]);
    EXPECT_EQ(doc["mtu_mismatch"], 1);
    EXPECT_EQ(peer_of(doc, c.addresses[2])["active_mtu"], 512);
}

TEST(CheckVerdict, EachSizeIsCheckedInTurnAndTheLargestPassedBothWaysIsGiven)
{
    using sizes = std::vector<std::uint32_t>;
    struct Case {
        const char *name;
        std::vector<link_rule> rules;
        int largest[3]; // at A, B, C
        check_verdict_kind kind[3];
        sizes lists[3] = {{64, 256, 512}, {64, 256, 512}, {64, 256, 512}};
    };
    // Lists that differ: a size passes with a peer when all of ours of that
    // size arrived there, and all of its of that size here when it has it.
    const sizes a_list = {128, 1024};
    const sizes b_list = {64};
    const sizes c_list = {64, 128, 512};
    const std::vector<Case> cases = {
        {"every size passes",
         {},
         {512, 512, 512},
         {CHECK_VERDICT_OK, CHECK_VERDICT_OK, CHECK_VERDICT_OK}},
        // Above 300 bytes nothing goes from A to B: 512 fails for that pair,
        // at both ends, and only there.
        {"A to B stops above 300 bytes",
         {{.from = 0, .to = 1, .min_length = 300}},
         {256, 256, 512},
         {CHECK_VERDICT_LOSS, CHECK_VERDICT_LOSS, CHECK_VERDICT_OK}},
        {"lists that differ",
         {},
         {1024, 64, 512},
         {CHECK_VERDICT_OK, CHECK_VERDICT_OK, CHECK_VERDICT_OK},
         {a_list, b_list, c_list}},
        // A's 1024 fails at A. B heard none of A's second size: for all B
        // can tell, that was 64 bytes, and its 64 does not pass.
        {"lists that differ, A to B stops above 300 bytes",
         {{.from = 0, .to = 1, .min_length = 300}},
         {128, -1, 512},
         {CHECK_VERDICT_LOSS, CHECK_VERDICT_LOSS, CHECK_VERDICT_OK},
         {a_list, b_list, c_list}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        cluster_make(&c, 3, fast_config(3, 900));
        for (int i = 0; i < 3; i++) {
            check_config &config = c.nodes[static_cast<std::size_t>(i)]->config;
            std::copy(k.lists[i].begin(), k.lists[i].end(), config.sizes);
            config.size_count = static_cast<int>(k.lists[i].size());
        }
        fault_plan plan;
        plan.c = &c;
        plan.rules = k.rules;
        fabric_fault_set(plan_fn, &plan);
        ASSERT_TRUE(cluster_run(&c));
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(c.addresses[static_cast<std::size_t>(i)]);
            const check_node *node = c.nodes[static_cast<std::size_t>(i)];
            const check_verdict v = check_verdict_of(node);
            const std::string text = cluster_summary(node, false);
            EXPECT_EQ(v.kind, k.kind[i]) << text;
            EXPECT_EQ(v.largest_size_passed, k.largest[i]) << text;
            if (k.lists[i].size() > 1) {
                const std::string largest =
                    k.largest[i] > 0 ? std::to_string(k.largest[i]) : "none";
                EXPECT_TRUE(contains(text, "; largest " + largest + "\n")) << text;
            }
            json doc = json_of(node);
            EXPECT_EQ(doc["sizes"], json(k.lists[i]));
            EXPECT_EQ(doc["largest_size_passed"],
                      k.largest[i] > 0 ? json(k.largest[i]) : json(nullptr));
            // Per peer, per size of this node's list; its probes of a size
            // it does not have are null.
            for (const json &peer : doc["peers"]) {
                if (!k.rules.empty()) {
                    break;
                }
                ASSERT_EQ(peer["sizes"].size(), k.lists[i].size()) << peer;
                const std::size_t other = peer["address"] == c.addresses[(i + 1) % 3]
                                              ? static_cast<std::size_t>((i + 1) % 3)
                                              : static_cast<std::size_t>((i + 2) % 3);
                for (const json &size : peer["sizes"]) {
                    const bool shared =
                        std::count(k.lists[other].begin(), k.lists[other].end(), size["size"]) > 0;
                    EXPECT_EQ(size["received"].is_null(), !shared) << size;
                }
            }
        }
        fabric_reset();
    }
}

// ------------------------------------------------------------ start window

TEST(CheckVerdict, AStartWindowWaitsForTheExpectedNodesAndSaysWhoNeverCame)
{
    const std::vector<std::string> all = cluster_addresses(4);
    struct Case {
        const char *name;
        std::uint32_t window_ms;
        bool list_with_absent; // the hosts list names a fourth that never runs
        check_verdict_kind kind[3];
        int never_came;
    };
    // Starts spread over 700 ms, runs of 400 ms: without a window the
    // first run ends before the last begins.
    const Case cases[] = {
        // The middle one overlaps both, the first and the last never meet.
        {"no window",
         0,
         false,
         {CHECK_VERDICT_MISSING, CHECK_VERDICT_OK, CHECK_VERDICT_MISSING},
         0},
        {"a window longer than the spread",
         2000,
         false,
         {CHECK_VERDICT_OK, CHECK_VERDICT_OK, CHECK_VERDICT_OK},
         0},
        {"a host that never comes",
         1200,
         true,
         {CHECK_VERDICT_MISSING, CHECK_VERDICT_MISSING, CHECK_VERDICT_MISSING},
         1},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(3, 400);
        config.start_window_ms = k.window_ms;
        std::vector<std::uint32_t> hosts;
        if (k.list_with_absent) {
            for (const std::string &a : all) {
                hosts.push_back(inet_addr(a.c_str()));
            }
            config.hosts = hosts.data();
            config.host_count = 4;
        }
        cluster_make(&c, 3, config);
        c.start_delay_ms = {0, 350, 700};
        ASSERT_TRUE(cluster_run(&c));
        for (int i = 0; i < 3; i++) {
            SCOPED_TRACE(c.addresses[static_cast<std::size_t>(i)]);
            const check_node *node = c.nodes[static_cast<std::size_t>(i)];
            const std::string text = cluster_summary(node, false);
            EXPECT_EQ(check_verdict_of(node).kind, k.kind[i]) << text;
            if (k.window_ms == 0) {
                continue;
            }
            EXPECT_EQ(node->window_never_came, k.never_came) << text;
            if (k.never_came > 0) {
                EXPECT_TRUE(contains(text, "never came: " + all[3] + "\n")) << text;
                EXPECT_EQ(json_of(node)["never_came_hosts"], json::array({all[3]}));
                EXPECT_TRUE(contains(text, "missing: " + all[3] + "\n")) << text;
            } else {
                EXPECT_TRUE(contains(text, "every expected node heard after ")) << text;
            }
        }
        if (k.window_ms > 0 && k.never_came == 0) {
            // The timed runs start together, when the last node is heard.
            for (const check_node *node : c.nodes) {
                EXPECT_LT(node->run_start_ns - c.nodes[2]->join_ns, 100000000u);
            }
        }
        fabric_reset();
    }
}

} // namespace

namespace
{

// Three nodes each post as many datagrams as their transports take at
// once, from one callback: 150 arrive at every node before its loop can
// take one, more than the 100 receives it has posted (the transport's own
// depth, below the check's).
void burst_from_three(cluster *c)
{
    unsigned char bytes[64] = {};
    for (std::size_t n = 1; n < c->nodes.size(); n++) {
        while (totemiba_mcast_flush_send(c->nodes[n]->iba, bytes, sizeof(bytes)) == 0) {
        }
    }
}

// A summary so far (SIGUSR1) is the run as if it ended now: its duration,
// the start window waited until now and who has not come; the node itself
// is left as it was and runs on to its own end.
struct so_far_seen {
    json doc;
    std::string text;
    bool window_still_open = false;
    std::uint64_t end_ns = 1;
};

void so_far_take(void *data)
{
    auto *c = static_cast<cluster *>(data);
    auto *seen = static_cast<so_far_seen *>(c->user);
    static check_node view;
    check_node_so_far(c->nodes[0], check_now_ns(c->nodes[0]), &view);
    seen->doc = json_of(&view);
    seen->text = cluster_summary(&view, false);
    seen->window_still_open = c->nodes[0]->window_open;
    seen->end_ns = c->nodes[0]->end_ns;
}

TEST(CheckVerdict, ASummarySoFarIsTheRunAsIfItEndedNow)
{
    const std::vector<std::string> all = cluster_addresses(4);
    cluster c;
    // A host that never comes: the window stays open for all of it.
    check_config config = fast_config(3, 400);
    config.start_window_ms = 1500;
    std::vector<std::uint32_t> hosts;
    for (const std::string &a : all) {
        hosts.push_back(inet_addr(a.c_str()));
    }
    config.hosts = hosts.data();
    config.host_count = 4;
    cluster_make(&c, 3, config);
    so_far_seen seen;
    c.user = &seen;
    c.all_running_fn = [](cluster *cl) {
        static poll_timer_handle t;
        (void)poll_timer_add(cl->poll_handle, 300, cl, so_far_take, &t);
    };
    ASSERT_TRUE(cluster_run(&c));
    ASSERT_TRUE(seen.window_still_open) << "taken too late to tell";
    EXPECT_EQ(seen.end_ns, 0u) << "the node itself was changed";
    EXPECT_EQ(seen.text.rfind("--- " + all[0] + " totemiba-check statistics so far ---\n", 0), 0u)
        << seen.text;
    json &so_far = seen.doc;
    EXPECT_EQ(so_far["final"], false);
    EXPECT_EQ(so_far["verdict"], "missing");
    EXPECT_EQ(so_far["peers_heard"], 2);
    EXPECT_EQ(so_far["never_came"], 1);
    EXPECT_EQ(so_far["never_came_hosts"], json::array({all[3]}));
    // Both from the join to now.
    EXPECT_EQ(so_far["window_waited_s"], so_far["duration_s"]);
    EXPECT_GT(so_far["duration_s"], 0.25);

    json done = json_of(c.nodes[0]);
    EXPECT_EQ(done["final"], true);
    EXPECT_GT(done["window_waited_s"], 1.4);
    EXPECT_GT(done["duration_s"], done["window_waited_s"]);
    // The transport waits 100 ms before it binds.
    EXPECT_GE(done["joined_after_s"], 0.1);
    EXPECT_EQ(so_far["joined_after_s"], done["joined_after_s"]);
    EXPECT_TRUE(contains(cluster_summary(c.nodes[0], false),
                         "--- " + all[0] + " totemiba-check statistics ---\n"));
    fabric_reset();
}

// A receive queue that ran dry is said, so that the loss seen then is not
// taken for the fabric's: the transport's own count, read at the end.
TEST(CheckVerdict, AReceiveQueueThatRanDryIsSaidInBothSummaries)
{
    {
        cluster c;
        check_config config = fast_config(4);
        config.recv_depth = TOTEMIBA_RECV_DEPTH_DEFAULT;
        cluster_make(&c, 4, config);
        c.all_running_fn = burst_from_three;
        ASSERT_TRUE(cluster_run(&c));
        const check_node *node = c.nodes[0];
        EXPECT_GE(node->recv_dry, 1u);
        EXPECT_TRUE(contains(cluster_summary(node, false), "receive queue ran dry "));
        EXPECT_EQ(json_of(node)["recv_queue_dry"], node->recv_dry);
        fabric_reset();
    }

    cluster c;
    cluster_make(&c, 2, fast_config(2));
    ASSERT_TRUE(cluster_run(&c));
    check_node *node = c.nodes[0];
    EXPECT_EQ(node->recv_dry, 0u);
    EXPECT_FALSE(contains(cluster_summary(node, false), "receive queue ran dry"));
    node->recv_dry = 3;
    EXPECT_TRUE(
        contains(cluster_summary(node, false),
                 "receive queue ran dry 3 times: loss seen then may be this node's own, not "
                 "the fabric's\n"));
    EXPECT_EQ(json_of(node)["recv_queue_dry"], 3);
    fabric_reset();
}

// A probe that the transport took into its chain and the device then
// refused is its node's send failure, said as such, not only a loss at its
// peers.
TEST(CheckVerdict, AProbeTheDeviceRefusesAfterItWasTakenIsARefusedSend)
{
    cluster c;
    cluster_make(&c, 2, fast_config(2));
    fabric_fail_request(FABRIC_IBV_POST_SEND, 20, ENOMEM);
    ASSERT_TRUE(cluster_run(&c));
    EXPECT_EQ(c.nodes[0]->send_failures + c.nodes[1]->send_failures, 1u);
    const check_node *refused = c.nodes[0]->send_failures > 0 ? c.nodes[0] : c.nodes[1];
    EXPECT_TRUE(contains(cluster_summary(refused, false), ", 1 sends refused\n"))
        << cluster_summary(refused, false);
    EXPECT_TRUE(contains(cluster_summary(refused, true), "\"send_failures\":1,"));
    fabric_reset();
}

// A node whose own process does not run (stopped, starved) sees every
// peer fall silent at once: the silence is its own. It fails, naming
// itself and when, and blames no peer. Here the whole loop, every node of
// the cluster, is held for 0.6 s.
void hold_the_loop(void *data)
{
    cluster_hold(static_cast<cluster *>(data), 600);
}

TEST(CheckVerdict, ANodeThatDidNotRunNamesItsOwnStallNotItsPeersSilence)
{
    cluster c;
    check_config config = fast_config(3, 1500);
    config.rate = 50.0;
    config.gap_ms = 300;
    cluster_make(&c, 3, config);
    c.all_running_fn = [](cluster *cl) {
        static poll_timer_handle t;
        (void)poll_timer_add(cl->poll_handle, 300, cl, hold_the_loop, &t);
    };
    ASSERT_TRUE(cluster_run(&c));
    for (const check_node *node : c.nodes) {
        const std::string text = cluster_summary(node, false);
        const check_verdict v = check_verdict_of(node);
        EXPECT_EQ(v.kind, CHECK_VERDICT_GAP) << text;
        EXPECT_EQ(v.silent, 0) << text;
        EXPECT_EQ(node->stalls, 1u);
        EXPECT_GE(node->stall_ns, 600u * 1000000u);
        EXPECT_TRUE(contains(text, "stall: this node did not run for 0.6")) << text;
        EXPECT_FALSE(contains(text, "silence: ")) << text;
        json doc = json_of(node);
        EXPECT_EQ(doc["stalls"], 1);
        EXPECT_TRUE(doc["longest_stall_s"] >= 0.6 && doc["longest_stall_s"] < 0.7) << doc.dump();
    }
    fabric_reset();
}

} // namespace
