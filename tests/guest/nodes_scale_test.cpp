// 128 totemiba-check nodes over four real kernels
// (scenarios/nodes_four_guests.sh): 32 Soft-RoCE nodes in each guest on a
// bridge that the guest's NIC is a port of, the four guests on one segment,
// every node at the defaults with -n 128 and a start window. Healthy, every
// node says ok; with 10 % of one node's outgoing datagrams lost, every node,
// that one included, names it; with one node killed in its run, every other
// node says it stopped.

#include "tests/guest/check_json.h"
#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <sched.h>

#include <iostream>
#include <sstream>
#include <string>

namespace
{

using namespace guest;

// Node k of guest g.
std::string address_of(int guest, int node)
{
    return "10.78." + std::to_string(guest) + "." + std::to_string(node);
}

// Four guests of 4 vCPUs under TCG, each carrying 32 nodes, run alone
// (RUN_SERIAL): measured on a host of 15 cores, where the nodes of one guest
// kept about 3 of its vCPUs busy. With fewer than 3 host cores a guest, or
// beside other suites, the guests' vCPUs starve and the nodes' queues
// overrun for the host's want, not the system's. The sanitizer's tree
// multiplies every node's CPU several times (the one-guest Nodes suite
// overran at 32 nodes): the release tree runs this.
constexpr int HOST_CORES_NEEDED = 12;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

class FourGuestNodes : public Suite
{
  protected:
    FourGuestNodes() : Suite("nodes_four_guests") {}
    void SetUp() override
    {
        if (SANITIZED) {
            GTEST_SKIP() << "128 sanitized nodes over four guests overrun their receive queues: "
                            "this host cannot carry them in this build; the release tree runs "
                            "this suite";
        }
        if (host_cores() < HOST_CORES_NEEDED) {
            GTEST_SKIP() << "128 nodes over four guests of 4 vCPUs need " << HOST_CORES_NEEDED
                         << " host cores; this host cannot carry them in this build, it gives "
                         << host_cores();
        }
        Suite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The cluster as the scenario made it, stated there only.
        std::istringstream(run().word("shape")) >> total_ >> faulty_ >> victim_;
        ASSERT_EQ(total_ % run().guests, 0) << run().text("shape");
        per_guest_ = total_ / run().guests;
        ASSERT_GT(faulty_, 0) << run().text("shape");
        ASSERT_GT(victim_, 0) << run().text("shape");
    }

    // Node k of guest g's report of a phase.
    CheckReport node(const std::string &phase, int guest, int k) const
    {
        return check_report(
            trimmed(read_text(run().file(guest, phase + "/" + std::to_string(k) + ".json"))));
    }

    int total_ = 0;
    int per_guest_ = 0;
    int faulty_ = 0; // of guest 1: 10 % of what it sends lost
    int victim_ = 0; // of guest 2: killed in its run
};

// A node that lost nothing, and whose probes nobody lost, says ok. On a
// host too loaded for its guests a node's queue runs dry now and then (its
// vCPU starved for longer than its queue lasts): what it lost then is its
// own, and it says so by its dry count. Up to UNEXPLAINED_PER_PROBE of the
// probes received may be lost at nodes that counted nothing, and are said.
constexpr double UNEXPLAINED_PER_PROBE = 1e-4;

TEST_F(FourGuestNodes, EveryNodeAtTheDefaultsHearsEveryOtherWithoutLoss)
{
    long received = 0;
    long own_loss = 0;
    long unexplained = 0;
    int dry_nodes = 0;
    for (int g = 1; g <= run().guests; ++g) {
        for (int k = 1; k <= per_guest_; ++k) {
            SCOPED_TRACE("node " + address_of(g, k));
            const CheckReport n = node("healthy", g, k);
            ASSERT_TRUE(n.parsed) << n.text;
            EXPECT_EQ(json_value(n.own, "node"), address_of(g, k));
            EXPECT_EQ(json_number(n.own, "peers_heard"), total_ - 1);
            EXPECT_EQ(json_number(n.own, "peers_hearing_us"), total_ - 1);
            EXPECT_EQ(run().text("healthy." + std::to_string(k) + ".stderr", g), "");
            for (const auto &[address, record] : n.peers) {
                received += json_number(record, "received");
            }
            const long lost = json_number(n.own, "lost");
            if (json_number(n.own, "recv_queue_dry") > 0) {
                dry_nodes++;
                own_loss += lost;
            } else {
                unexplained += lost;
            }
            if (lost == 0 && json_number(n.own, "out_lost") == 0) {
                EXPECT_EQ(json_value(n.own, "verdict"), "ok");
                EXPECT_EQ(run().word("healthy." + std::to_string(k) + ".status", g), "0");
            } else {
                EXPECT_EQ(json_value(n.own, "verdict"), "loss");
            }
        }
    }
    if (own_loss + unexplained > 0) {
        std::cout << "healthy phase: " << own_loss << " probes lost at " << dry_nodes
                  << " nodes whose queue ran dry, " << unexplained
                  << " at nodes that counted nothing, of " << received + own_loss + unexplained
                  << "\n";
    }
    EXPECT_LE(static_cast<double>(unexplained),
              UNEXPLAINED_PER_PROBE * static_cast<double>(received));
}

// The faulty node's probes are lost at every peer, and every peer says so;
// the faulty node hears everyone, and every peer reports its loss.
TEST_F(FourGuestNodes, ANodeWhoseOutgoingDatagramsAreLostIsNamedByEveryNodeItselfIncluded)
{
    const std::string faulty = address_of(1, faulty_);
    for (int g = 1; g <= run().guests; ++g) {
        for (int k = 1; k <= per_guest_; ++k) {
            SCOPED_TRACE("node " + address_of(g, k));
            const CheckReport n = node("egress", g, k);
            ASSERT_TRUE(n.parsed) << n.text;
            EXPECT_EQ(json_value(n.own, "verdict"), "loss");
            EXPECT_EQ(json_number(n.own, "peers_heard"), total_ - 1);
            // Every peer lost some of its probes; where a peer's own queue
            // ran dry as well, its table says so and that loss is its own.
            if (g == 1 && k == faulty_) {
                EXPECT_GT(json_number(n.own, "out_lost"), 0);
                EXPECT_EQ(json_number(n.own, "out_lossy_peers") +
                              json_number(n.own, "out_own_peers"),
                          total_ - 1);
                EXPECT_GT(json_number(n.own, "out_lossy_peers"), (total_ - 1) / 2);
                continue;
            }
            const std::string record = n.peer(faulty);
            ASSERT_NE(record, "");
            EXPECT_GT(json_number(record, "lost"), 0) << record;
        }
    }
}

// Killed in its run, the victim is "stopped" at every other node.
TEST_F(FourGuestNodes, ANodeKilledInItsRunIsStoppedAtEveryOtherNode)
{
    const std::string victim = address_of(2, victim_);
    ASSERT_NE(run().text("killed.when", 2), "") << "the scenario never killed it";
    for (int g = 1; g <= run().guests; ++g) {
        for (int k = 1; k <= per_guest_; ++k) {
            if (g == 2 && k == victim_) {
                continue;
            }
            SCOPED_TRACE("node " + address_of(g, k));
            const CheckReport n = node("killed", g, k);
            ASSERT_TRUE(n.parsed) << n.text;
            EXPECT_EQ(json_value(n.own, "verdict"), "stopped") << run().text("killed.when", 2);
            const std::string record = n.peer(victim);
            ASSERT_NE(record, "");
            EXPECT_NE(json_value(record, "stopped_at_s"), "null") << record;
        }
    }
}

} // namespace
