// Whole checks of several nodes in one process on the simulated fabric,
// each judged: everyone heard both ways, late joiners, a node that sends
// but does not hear, loss on one direction, duplicates and reordering,
// datagrams that are not probes, and nodes that cannot run. The tables of
// verdicts (directions, silences, identity, MTU and sizes, the start
// window) are in verdict_test.cpp.

#include "tests/check/cluster.h"

#include "check/check_report.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/fabric/fabric.h"
#include "transport/totemiba_internal.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

// Short runs at a high rate: enough probes to judge by, quickly.
check_config fast_config(int nodes)
{
    check_config config;
    config.expected_nodes = nodes;
    config.run_ms = 600;
    config.rate = 100.0;
    config.join_timeout_ms = 2000;
    return config;
}

bool is_probe(const void *payload, std::uint32_t length)
{
    const auto *p = static_cast<const unsigned char *>(payload);
    return length >= CHECK_PROBE_FIXED_SIZE && std::memcmp(p, "TIBC", 4) == 0 &&
           p[5] == CHECK_KIND_PROBE;
}

// One directed link's fault: every `every`-th probe from `from` to `to` (or
// every datagram to `to`, with `all`) gets `action`.
struct link_fault {
    in_addr_t from = 0; // 0: any sender
    in_addr_t to = 0;
    int every = 1;
    bool all = false;
    fabric_fault_action action = FABRIC_FAULT_DROP;
    int seen = 0;
    int applied = 0;
};

struct faults {
    std::vector<link_fault> links;
};

fabric_fault_action fault_fn(void *data, in_addr from, in_addr to, const void *payload,
                             std::uint32_t length)
{
    auto *f = static_cast<faults *>(data);
    for (link_fault &l : f->links) {
        if (l.to != to.s_addr || (l.from != 0 && l.from != from.s_addr) ||
            (l.from == 0 && from.s_addr == to.s_addr)) {
            continue;
        }
        if (!l.all && !is_probe(payload, length)) {
            continue;
        }
        if (++l.seen % l.every == 0) {
            l.applied++;
            return l.action;
        }
        // A probe held back arrives after the next one on its link.
        if (l.action == FABRIC_FAULT_HOLD) {
            return FABRIC_FAULT_RELEASE;
        }
    }
    return FABRIC_FAULT_DELIVER;
}

void expect_all_ok(const cluster &c)
{
    for (std::size_t i = 0; i < c.nodes.size(); i++) {
        const check_node *node = c.nodes[i];
        SCOPED_TRACE(c.addresses[i]);
        ASSERT_EQ(node->state, CHECK_NODE_DONE);
        const check_verdict v = check_verdict_of(node);
        EXPECT_EQ(v.kind, CHECK_VERDICT_OK);
        EXPECT_EQ(v.peers_heard, static_cast<int>(c.nodes.size()) - 1);
        EXPECT_EQ(v.peers_hearing_us, static_cast<int>(c.nodes.size()) - 1);
        EXPECT_EQ(v.lost, 0u);
        EXPECT_GT(node->self_received, 0u);
    }
}

class CheckCluster : public ::testing::Test
{
  protected:
    void TearDown() override { fabric_reset(); }
};

TEST_F(CheckCluster, FourNodesHearEachOtherBothWaysWithRoundTrips)
{
    cluster c;
    cluster_make(&c, 4, fast_config(4));
    ASSERT_TRUE(cluster_run(&c));
    expect_all_ok(c);
    for (std::size_t i = 0; i < c.nodes.size(); i++) {
        for (std::size_t j = 0; j < c.nodes.size(); j++) {
            if (i == j) {
                continue;
            }
            const check_peer *peer = cluster_peer(c.nodes[i], c.addresses[j]);
            ASSERT_NE(peer, nullptr);
            EXPECT_GT(peer->seq.received, 20u);
            EXPECT_EQ(peer->seq.duplicates, 0u);
            EXPECT_EQ(peer->seq.reordered, 0u);
            EXPECT_GT(peer->rtt.samples, 0u);
            EXPECT_LE(peer->rtt.min_ns, peer->rtt.max_ns);
            EXPECT_TRUE(peer->hears_us);
            // Its reports on our probes: all received, none lost.
            EXPECT_GT(peer->reports, 5u);
            EXPECT_GT(peer->out_received, 20u);
            EXPECT_EQ(peer->out_lost, 0u);
            EXPECT_EQ(peer->longest_gap_ns < 100000000u, true);
            EXPECT_EQ(peer->mtu, 1024);
        }
        EXPECT_EQ(c.nodes[i]->send_failures, 0u);
        EXPECT_EQ(c.nodes[i]->stale_echoes, 0u);
    }
}

// The hosts given by name are named where their peers are (the names as
// given, a byte of a terminal's control sequence escaped), so that what
// collates the summaries can join a name to the address heard; a host given
// by its address is not.
TEST_F(CheckCluster, PeersGivenByNameAreNamedInTheSummaries)
{
    cluster c;
    check_config config = fast_config(3);
    const std::vector<std::string> all = cluster_addresses(3);
    const std::uint32_t hosts[] = {inet_addr(all[0].c_str()), inet_addr(all[1].c_str()),
                                   inet_addr(all[2].c_str())};
    const char *const names[] = {"g1", nullptr, "rack2-\x1b[2Jg3"};
    config.hosts = hosts;
    config.host_count = 3;
    config.host_names = names;
    cluster_make(&c, 3, config);
    ASSERT_TRUE(cluster_run(&c));
    expect_all_ok(c);
    const std::string text = cluster_summary(c.nodes[0], false);
    EXPECT_NE(text.find(all[2] + ": "), std::string::npos) << text;
    EXPECT_NE(text.find(", host rack2-\\x1b[2Jg3\n"), std::string::npos) << text;
    EXPECT_EQ(text.find(", host g1"), std::string::npos) << "not its own peer\n" << text;
    const std::string doc = cluster_summary(c.nodes[2], true);
    EXPECT_NE(doc.find("\"address\":\"" + all[0] + "\""), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"host\":\"g1\"}"), std::string::npos) << doc;
    EXPECT_NE(doc.find("\"host\":null}"), std::string::npos) << doc;
}

// The defaults but the run's length: 10 probes a second of 64 bytes, one
// report block each, no expected count, a silence threshold of 1 s.
TEST_F(CheckCluster, AtTheDefaultRateAndSizeAHealthyClusterIsOk)
{
    cluster c;
    check_config config;
    config.run_ms = 2500;
    cluster_make(&c, 4, config);
    ASSERT_TRUE(cluster_run(&c));
    expect_all_ok(c);
    for (const check_node *node : c.nodes) {
        for (int i = 0; i < node->peer_count; i++) {
            const check_peer *peer = &node->peers[i];
            EXPECT_GT(peer->rtt.samples, 2u);
            EXPECT_EQ(peer->out_lost, 0u);
            EXPECT_EQ(peer->silences, 0u);
        }
        EXPECT_EQ(check_verdict_of(node).largest_size_passed, 64);
    }
}

TEST_F(CheckCluster, PeersThatJoinLateAreHeardFromTheirFirstProbeWithoutLoss)
{
    cluster c;
    check_config config = fast_config(4);
    config.run_ms = 800;
    cluster_make(&c, 4, config);
    c.start_delay_ms = {0, 0, 150, 350};
    ASSERT_TRUE(cluster_run(&c));
    expect_all_ok(c);
    // The last node heard the first one only from its own start on.
    const check_peer *first_at_last = cluster_peer(c.nodes[3], c.addresses[0]);
    ASSERT_NE(first_at_last, nullptr);
    EXPECT_GT(first_at_last->seq.base, 0u);
    EXPECT_EQ(first_at_last->seq.highest + 1, first_at_last->planned);
}

TEST_F(CheckCluster, WithoutAnExpectedCountEveryPeerHeardMustHearUs)
{
    cluster c;
    check_config config = fast_config(0);
    config.run_ms = 800;
    cluster_make(&c, 3, config);
    ASSERT_TRUE(cluster_run(&c));
    expect_all_ok(c);
    for (const check_node *node : c.nodes) {
        for (int i = 0; i < node->peer_count; i++) {
            EXPECT_GT(node->peers[i].rtt.samples, 0u);
        }
    }
}

TEST_F(CheckCluster, ANodeThatSendsButDoesNotReceiveIsNamedByEveryone)
{
    cluster c;
    cluster_make(&c, 4, fast_config(4));
    // It starts first and ends first: the others hear its run end, and
    // still hold its deafness against it.
    c.start_delay_ms = {100, 100, 100, 0};
    faults f;
    link_fault deaf;
    deaf.to = inet_addr(c.addresses[3].c_str());
    deaf.all = true;
    f.links.push_back(deaf);
    fabric_fault_set(fault_fn, &f);
    ASSERT_TRUE(cluster_run(&c));

    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(c.addresses[i]);
        const check_verdict v = check_verdict_of(c.nodes[i]);
        EXPECT_EQ(v.kind, CHECK_VERDICT_MISSING);
        EXPECT_EQ(v.peers_heard, 3);
        EXPECT_EQ(v.peers_hearing_us, 2);
        const check_peer *deaf_peer = cluster_peer(c.nodes[i], c.addresses[3]);
        ASSERT_NE(deaf_peer, nullptr);
        EXPECT_GT(deaf_peer->seq.received, 20u);
        EXPECT_FALSE(deaf_peer->hears_us);
        EXPECT_FALSE(check_peer_ended_early(c.nodes[i], deaf_peer));
        EXPECT_EQ(check_peer_lost(c.nodes[i], deaf_peer), 0u);
    }
    const check_verdict deaf_view = check_verdict_of(c.nodes[3]);
    EXPECT_EQ(deaf_view.kind, CHECK_VERDICT_MISSING);
    EXPECT_EQ(deaf_view.peers_heard, 0);
    EXPECT_GT(c.nodes[3]->self_received, 0u);
}

// Heard for 80 ms of 600, it never heard us: it does not count as a node.
TEST_F(CheckCluster, APeerWhoseRunEndsAsOursBeginsIsNotHeldAgainstUsNorCounted)
{
    cluster c;
    cluster_make(&c, 2, fast_config(2));
    // B starts 80 ms before A ends, and nothing of B's reaches A.
    c.start_delay_ms = {0, 520};
    faults f;
    link_fault mute;
    mute.from = inet_addr(c.addresses[1].c_str());
    mute.to = inet_addr(c.addresses[0].c_str());
    mute.all = true;
    f.links.push_back(mute);
    fabric_fault_set(fault_fn, &f);
    ASSERT_TRUE(cluster_run(&c));

    const check_peer *a_at_b = cluster_peer(c.nodes[1], c.addresses[0]);
    ASSERT_NE(a_at_b, nullptr);
    EXPECT_FALSE(a_at_b->hears_us);
    // Its closing table came: it says it never heard us, which its early
    // end no longer has to explain.
    EXPECT_TRUE(a_at_b->closed);
    EXPECT_FALSE(check_peer_ended_early(c.nodes[1], a_at_b));
    EXPECT_FALSE(check_peer_counts(c.nodes[1], a_at_b));
    const check_verdict at_b = check_verdict_of(c.nodes[1]);
    EXPECT_EQ(at_b.kind, CHECK_VERDICT_MISSING);
    EXPECT_EQ(at_b.deaf, 0);
    EXPECT_EQ(at_b.missing, 1);
    EXPECT_EQ(at_b.uncounted, 1);
    EXPECT_EQ(check_verdict_of(c.nodes[0]).kind, CHECK_VERDICT_MISSING);
}

TEST_F(CheckCluster, LossOnOneDirectionIsCountedOnThatDirectionOnly)
{
    cluster c;
    cluster_make(&c, 3, fast_config(3));
    faults f;
    link_fault lossy;
    lossy.from = inet_addr(c.addresses[0].c_str());
    lossy.to = inet_addr(c.addresses[1].c_str());
    lossy.every = 5;
    f.links.push_back(lossy);
    fabric_fault_set(fault_fn, &f);
    ASSERT_TRUE(cluster_run(&c));

    const int dropped = f.links[0].applied;
    ASSERT_GT(dropped, 5);
    const check_peer *a_at_b = cluster_peer(c.nodes[1], c.addresses[0]);
    ASSERT_NE(a_at_b, nullptr);
    // The last probe dropped may be the run's last, whose loss is not known.
    const std::uint64_t lost = check_peer_lost(c.nodes[1], a_at_b);
    EXPECT_GE(lost, static_cast<std::uint64_t>(dropped - 1));
    EXPECT_LE(lost, static_cast<std::uint64_t>(dropped));
    EXPECT_EQ(check_verdict_of(c.nodes[1]).kind, CHECK_VERDICT_LOSS);
    // B still hears A, and A hears B: only the loss is wrong.
    EXPECT_TRUE(a_at_b->hears_us);
    // A knows it from B's reports: its probes lost there, and nowhere else.
    const check_peer *b_at_a = cluster_peer(c.nodes[0], c.addresses[1]);
    const check_peer *c_at_a = cluster_peer(c.nodes[0], c.addresses[2]);
    ASSERT_NE(b_at_a, nullptr);
    ASSERT_NE(c_at_a, nullptr);
    EXPECT_GE(b_at_a->out_lost + 3, static_cast<std::uint32_t>(dropped));
    EXPECT_LE(b_at_a->out_lost, static_cast<std::uint32_t>(dropped));
    EXPECT_EQ(c_at_a->out_lost, 0u);
    EXPECT_EQ(check_peer_lost(c.nodes[0], b_at_a), 0u);
    const check_verdict at_a = check_verdict_of(c.nodes[0]);
    EXPECT_EQ(at_a.kind, CHECK_VERDICT_LOSS);
    EXPECT_EQ(at_a.lost, 0u);
    EXPECT_EQ(at_a.out_lossy_peers, 1);
    EXPECT_EQ(check_verdict_of(c.nodes[2]).kind, CHECK_VERDICT_OK);
}

TEST_F(CheckCluster, DuplicatesAndReorderingAreCountedAndAreNoLoss)
{
    cluster c;
    cluster_make(&c, 3, fast_config(3));
    faults f;
    link_fault twice;
    twice.from = inet_addr(c.addresses[0].c_str());
    twice.to = inet_addr(c.addresses[2].c_str());
    twice.every = 4;
    twice.action = FABRIC_FAULT_DUPLICATE;
    link_fault late;
    late.from = inet_addr(c.addresses[1].c_str());
    late.to = inet_addr(c.addresses[2].c_str());
    late.every = 7;
    late.action = FABRIC_FAULT_HOLD;
    f.links = {twice, late};
    fabric_fault_set(fault_fn, &f);
    ASSERT_TRUE(cluster_run(&c));

    const check_peer *a = cluster_peer(c.nodes[2], c.addresses[0]);
    const check_peer *b = cluster_peer(c.nodes[2], c.addresses[1]);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // A datagram that arrives after the receiver's end is not counted: the
    // last one doubled, or held back, may be missing.
    EXPECT_GE(a->seq.duplicates + 1, static_cast<std::uint64_t>(f.links[0].applied));
    EXPECT_LE(a->seq.duplicates, static_cast<std::uint64_t>(f.links[0].applied));
    EXPECT_GT(a->seq.duplicates, 5u);
    EXPECT_EQ(a->seq.reordered, 0u);
    EXPECT_GE(b->seq.reordered + 1, static_cast<std::uint64_t>(f.links[1].applied));
    EXPECT_LE(b->seq.reordered, static_cast<std::uint64_t>(f.links[1].applied));
    EXPECT_GT(b->seq.reordered, 3u);
    EXPECT_EQ(b->seq.duplicates, 0u);
    EXPECT_EQ(a->seq.gaps, 0u);
    EXPECT_EQ(b->seq.gaps, 0u);
    EXPECT_EQ(check_verdict_of(c.nodes[2]).kind, CHECK_VERDICT_OK);
}

// A raw transport in the cluster, sending what is not a probe: the test
// message of totemiba-test, mckey-like bytes, and check datagrams that
// lie (another version, our own run id from another address).
struct stranger {
    totem_iface_config iface = {};
    totem_node_config config = {};
    void *handle = nullptr;
    bool joined = false;
    const check_node *victim = nullptr;
    poll_timer_handle timer = 0;
    hdb_handle_t poll_handle = 0;
    int rounds = 0;
};

void stranger_send(void *data)
{
    auto *s = static_cast<stranger *>(data);
    // Once every node has heard the victim: its run id is known by then.
    if (s->joined && s->victim->state == CHECK_NODE_RUNNING && s->victim->seq_next > 5) {
        (void)totemiba_mcast_flush_send(s->handle, "asdfasdf", 9);
        unsigned char junk[100];
        std::memset(junk, 0xA5, sizeof(junk));
        (void)totemiba_mcast_flush_send(s->handle, junk, sizeof(junk));

        unsigned char bytes[64];
        check_datagram d;
        std::memset(&d, 0, sizeof(d));
        d.kind = CHECK_KIND_PROBE;
        d.size_count = 1;
        d.run_id = 0x5151;
        d.sender = inet_addr("198.51.100.99");
        d.interval_us = 10000;
        d.planned = 10;
        (void)check_encode(d, bytes, sizeof(bytes));
        bytes[4] = 9; // a version nobody speaks
        (void)totemiba_mcast_flush_send(s->handle, bytes, sizeof(bytes));

        d.run_id = s->victim->run_id; // our run id, another address
        (void)check_encode(d, bytes, sizeof(bytes));
        (void)totemiba_mcast_flush_send(s->handle, bytes, sizeof(bytes));

        s->rounds++;
    }
    if (s->victim->state != CHECK_NODE_DONE) {
        (void)poll_timer_add(s->poll_handle, 20, s, stranger_send, &s->timer);
    }
}

TEST_F(CheckCluster, DatagramsThatAreNotProbesAreCountedApartAndNeverAPeer)
{
    cluster c;
    cluster_make(&c, 2, fast_config(2));
    // The next address is the stranger's.
    const std::string stranger_address = cluster_addresses(3)[2];

    stranger s;
    s.victim = c.nodes[0];
    s.poll_handle = c.poll_handle;
    ASSERT_EQ(totemip_parse(&s.iface.mcast_addr, "239.255.1.1", 0), 0);
    ASSERT_EQ(totemip_parse(&s.iface.bindnet, stranger_address.c_str(), AF_INET), 0);
    ASSERT_EQ(totemip_parse(&s.iface.boundto, stranger_address.c_str(), AF_INET), 0);
    s.iface.ip_port = 5405;
    s.config.interfaces = &s.iface;
    s.config.node_id = 1;
    ASSERT_EQ(totemiba_initialize(
                  c.poll_handle, &s.handle, &s.config, 0, &s,
                  [](void *, const void *, std::uint32_t) {},
                  [](void *context, const totemip_addr *) {
                      static_cast<stranger *>(context)->joined = true;
                  }),
              0);
    stranger_send(&s);
    ASSERT_TRUE(cluster_run(&c));
    (void)poll_timer_delete(c.poll_handle, s.timer);

    ASSERT_GT(s.rounds, 5);
    const check_node *victim = c.nodes[0];
    EXPECT_EQ(victim->peer_count, 1);
    EXPECT_EQ(cluster_peer(victim, "198.51.100.99"), nullptr);
    EXPECT_EQ(cluster_peer(victim, stranger_address), nullptr);
    // Two not-check datagrams a round (and the join message of the other
    // node), one of another version, one that lies; the last round may come
    // after the victim's end.
    const auto rounds = static_cast<std::uint64_t>(s.rounds - 1);
    EXPECT_GE(victim->non_probe, 2 * rounds);
    EXPECT_GE(victim->other_version, rounds);
    EXPECT_GE(victim->invalid, rounds);
    // The other node knows the victim's run id at the victim's address.
    EXPECT_GE(c.nodes[1]->invalid, rounds);
    expect_all_ok(c);
}

TEST_F(CheckCluster, ASizeAboveThePortsActiveMtuIsRefusedAtTheJoin)
{
    cluster c;
    check_config config = fast_config(1);
    config.sizes[0] = 512;
    cluster_make(&c, 1, config);
    fabric_set_active_mtu(IBV_MTU_256);
    ASSERT_TRUE(cluster_run(&c));
    EXPECT_EQ(c.nodes[0]->state, CHECK_NODE_FAILED);
    EXPECT_EQ(c.nodes[0]->fail_step, CHECK_FAIL_SIZE);
    EXPECT_EQ(c.nodes[0]->active_mtu, 256);
    EXPECT_EQ(c.nodes[0]->seq_next, 0u);
}

TEST_F(CheckCluster, ATransportThatCannotComeUpIsReportedWithItsState)
{
    struct Case {
        const char *name;
        bool fail_channel; // else: no join ever comes
        check_fail_step step;
        totemiba_state state;
    };
    const Case cases[] = {
        {"a failing bring-up step", true, CHECK_FAIL_TRANSPORT, TOTEMIBA_STATE_FAILED},
        {"no join", false, CHECK_FAIL_TIMEOUT, TOTEMIBA_STATE_STARTING},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        cluster c;
        check_config config = fast_config(1);
        config.join_timeout_ms = 300;
        cluster_make(&c, 1, config);
        if (k.fail_channel) {
            fabric_fail(FABRIC_RDMA_CREATE_EVENT_CHANNEL);
        } else {
            fabric_set_auto_events(false);
        }
        ASSERT_TRUE(cluster_run(&c));
        EXPECT_EQ(c.nodes[0]->state, CHECK_NODE_FAILED);
        EXPECT_EQ(c.nodes[0]->fail_step, k.step);
        EXPECT_EQ(c.nodes[0]->transport_state, k.state);
    }
}

TEST_F(CheckCluster, ADeviceRemovedDuringTheRunEndsThatNodesRun)
{
    cluster c;
    cluster_make(&c, 2, fast_config(2));
    // 100 ms into the run, when both have probed for a while.
    c.all_running_fn = [](cluster *cl) {
        static poll_timer_handle later;
        (void)poll_timer_add(
            cl->poll_handle, 100, cl,
            [](void *data) {
                const check_node *node = static_cast<cluster *>(data)->nodes[0];
                const auto *instance = static_cast<const totemiba_instance *>(node->iba);
                fabric_cm_inject(instance->mcast_cma_id, RDMA_CM_EVENT_DEVICE_REMOVAL);
            },
            &later);
    };
    ASSERT_TRUE(cluster_run(&c));
    const check_node *removed = c.nodes[0];
    EXPECT_EQ(removed->state, CHECK_NODE_FAILED);
    EXPECT_EQ(removed->fail_step, CHECK_FAIL_TRANSPORT);
    EXPECT_EQ(removed->transport_state, TOTEMIBA_STATE_DOWN);
    EXPECT_NE(removed->join_ns, 0u);
    // Its peer heard it stop in mid-run: the probes it never sent are lost.
    const check_peer *gone = cluster_peer(c.nodes[1], c.addresses[0]);
    ASSERT_NE(gone, nullptr);
    EXPECT_GT(gone->seq.received, 5u);
    EXPECT_GT(check_peer_lost(c.nodes[1], gone), 10u);
    // Loss, or missing when it went before it could say that it hears us.
    EXPECT_NE(check_verdict_of(c.nodes[1]).kind, CHECK_VERDICT_OK);
}

// Send buffers the nodes' transports ever made.
std::size_t send_pools(const cluster *c)
{
    std::size_t buffers = 0;
    for (const check_node *node : c->nodes) {
        const auto *instance = static_cast<const totemiba_instance *>(node->iba);
        for (const list_head *l = instance->send_buf_all_list.next;
             l != &instance->send_buf_all_list; l = l->next) {
            buffers++;
        }
    }
    return buffers;
}

struct window {
    std::size_t pools_at_start = 0;
    bool started = false;
};

void count_from_now(cluster *c)
{
    auto *w = static_cast<window *>(c->user);
    w->pools_at_start = send_pools(c);
    w->started = true;
    alloc_hook::reset_count();
}

TEST_F(CheckCluster, ProbesAndReportsAllocateNothing)
{
    cluster c;
    check_config config = fast_config(3);
    config.run_ms = 500;
    cluster_make(&c, 3, config);
    window w;
    c.user = &w;
    // Counted from 100 ms after every node probes.
    c.all_running_fn = [](cluster *cl) {
        static poll_timer_handle later;
        (void)poll_timer_add(
            cl->poll_handle, 100, cl,
            [](void *data) { count_from_now(static_cast<cluster *>(data)); }, &later);
    };
    ASSERT_TRUE(cluster_run(&c));
    ASSERT_TRUE(w.started);
    const std::uint64_t allocations = alloc_hook::count();
    // The one allocation of the check is the loop's wake-up timer at the end.
    // The transport makes a send buffer whenever none is idle (up to its
    // high-water mark, which a slow build may reach late): a buffer and its
    // registration, and now and then the fabric's lists of them growing.
    const std::size_t grown = send_pools(&c) - w.pools_at_start;
    EXPECT_LE(allocations, 1 + 4 * grown) << grown << " send buffers made";
    EXPECT_LE(send_pools(&c), 3u * 8u);
    expect_all_ok(c);
}

} // namespace
