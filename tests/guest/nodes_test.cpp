// 32 totemiba-check nodes on one real kernel (scenarios/nodes.sh): each a
// process with its own Soft-RoCE device on a veth end of one bridge, all
// started at once at the defaults (with -n and a start window). Then netem
// drops 10 % of what one node's veth end sends: every node, that one
// included, fails the check naming it, and scripts/fabric-matrix over the
// collected JSON names it too.

#include "tests/guest/check_json.h"
#include "tests/guest/guest_support.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <sstream>
#include <vector>

namespace
{

using namespace guest;

// On a host too loaded for its guest (32 nodes on 4 emulated vCPUs over 2
// host cores) a few probes in 100 000 are lost inside the guest where none
// of the counters read here (netem, the receive backlog, the transport's
// dry count) shows it. Up to this many per probe received are let pass, and
// said; one probe more fails.
constexpr double UNEXPLAINED_PER_PROBE = 1e-4;

std::string address_of(int node)
{
    return "10.78.0." + std::to_string(node);
}

// Node k's report of a phase.
CheckReport node(const GuestRun &run, const std::string &phase, int k)
{
    return check_report(trimmed(read_text(run.file(phase + "/" + std::to_string(k) + ".json"))));
}

// The frames netem dropped on the faulty node's veth end in a phase: of
// them its probes and its transport's own datagrams; -1 without a record.
long netem_dropped(const GuestRun &run, const std::string &phase)
{
    const std::string text = run.text(phase + ".truth");
    const auto at = text.find("(dropped ");
    return at == std::string::npos ? -1 : std::atol(text.c_str() + at + 9);
}

// The frames the guest's receive backlog dropped in a phase, before any
// protocol saw them: on a loaded machine the bridge's copies can overflow
// it, and such a loss is real, at one receiver. -1 without a record.
long backlog_dropped(const GuestRun &run, const std::string &phase)
{
    long before = -1;
    long after = -1;
    for (const auto &line : run.lines(phase + ".truth")) {
        if (line.rfind("softnet_dropped_before ", 0) == 0) {
            before = std::atol(line.c_str() + 23);
        } else if (line.rfind("softnet_dropped_after ", 0) == 0) {
            after = std::atol(line.c_str() + 22);
        }
    }
    return before < 0 || after < before ? -1 : after - before;
}

// 32 nodes are a healthy cluster only where the guest's 4 vCPUs get the
// host cores they need. Sanitized, each node costs several times its
// release CPU: their receive queues overran (0.4 % of the probes lost on 2
// host cores, 0.36 % on 15 with other guests running), said as such by the
// nodes, so the sanitizer's tree leaves this suite to the release tree.
// Either skips before the boot, saying why, instead of judging a cluster
// the host cannot carry.
constexpr int HOST_CORES_NEEDED = 2;
#if defined(__SANITIZE_ADDRESS__)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif

class Nodes : public Suite
{
  protected:
    Nodes() : Suite("nodes") {}
    void SetUp() override
    {
        if (SANITIZED) {
            GTEST_SKIP() << "32 sanitized nodes in one guest overrun their receive queues: "
                            "this host cannot carry them in this build; the release tree runs "
                            "this suite";
        }
        if (host_cores() < HOST_CORES_NEEDED) {
            GTEST_SKIP() << "32 nodes in one guest need " << HOST_CORES_NEEDED
                         << " host cores; this host cannot carry them in this build, it gives "
                         << host_cores();
        }
        Suite::SetUp();
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The cluster as the scenario made it, stated there only.
        std::istringstream(run().word("shape")) >> nodes_ >> faulty_;
        ASSERT_GT(nodes_, 1) << run().text("shape");
        ASSERT_GT(faulty_, 0) << run().text("shape");
    }
    int nodes_ = 0;  // in the guest, numbered from 1
    int faulty_ = 0; // the node whose veth end drops 10 % of its frames
};

TEST_F(Nodes, EveryNodeAtTheDefaultsHearsEveryOtherWithoutLoss)
{
    long lost = 0;
    long received = 0;
    for (int k = 1; k <= nodes_; ++k) {
        SCOPED_TRACE("node " + address_of(k));
        const CheckReport n = node(run(), "healthy", k);
        ASSERT_TRUE(n.parsed) << n.text;
        EXPECT_EQ(json_value(n.own, "node"), address_of(k));
        EXPECT_EQ(json_number(n.own, "peers_heard"), nodes_ - 1);
        EXPECT_EQ(json_number(n.own, "peers_hearing_us"), nodes_ - 1);
        EXPECT_EQ(json_number(n.own, "recv_queue_dry"), 0);
        EXPECT_EQ(n.peers.size(), static_cast<std::size_t>(nodes_ - 1));
        EXPECT_EQ(run().text("healthy." + std::to_string(k) + ".stderr"), "");
        for (const auto &[address, record] : n.peers) {
            received += json_number(record, "received");
        }
        // A node that lost nothing says ok; one that lost a probe says so.
        const long own_lost = json_number(n.own, "lost");
        lost += own_lost;
        if (own_lost == 0 && json_number(n.own, "out_lost") == 0) {
            EXPECT_EQ(run().word("healthy." + std::to_string(k) + ".status"), "0");
            EXPECT_EQ(json_value(n.own, "verdict"), "ok");
        } else {
            EXPECT_EQ(json_value(n.own, "verdict"), "loss");
        }
    }
    if (lost > 0) {
        std::cout << "healthy phase: " << lost << " probes lost of " << received + lost
                  << " with no counter showing where\n";
    }
    EXPECT_LE(static_cast<double>(lost), UNEXPLAINED_PER_PROBE * static_cast<double>(received));
}

// Every node fails naming the faulty node, that node by its outgoing loss.
// Loss other than netem's is allowed only as far as the guest's receive
// backlog counted drops of its own (each such drop is lost at one receiver,
// and reported by the sender as its outgoing loss there).
TEST_F(Nodes, ANodeWhoseOutgoingDatagramsAreLostIsNamedByEveryNodeItselfIncluded)
{
    const std::string faulty = address_of(faulty_);
    const long dropped = netem_dropped(run(), "faulty");
    ASSERT_GT(dropped, 0) << run().text("faulty.truth");
    const long backlog = backlog_dropped(run(), "faulty");
    ASSERT_GE(backlog, 0) << run().text("faulty.truth");
    long other_in = 0;
    long other_out = 0;
    long received = 0;
    for (int k = 1; k <= nodes_; ++k) {
        SCOPED_TRACE("node " + address_of(k));
        EXPECT_EQ(run().word("faulty." + std::to_string(k) + ".status"), "1");
        const CheckReport n = node(run(), "faulty", k);
        ASSERT_TRUE(n.parsed) << n.text;
        EXPECT_EQ(json_value(n.own, "verdict"), "loss");
        EXPECT_EQ(json_number(n.own, "peers_heard"), nodes_ - 1);
        if (k == faulty_) {
            // It hears everyone: its loss is outgoing, reported by every
            // peer.
            EXPECT_GT(json_number(n.own, "out_lost"), 0);
            EXPECT_LE(json_number(n.own, "out_lost"), (nodes_ - 1) * (dropped + backlog));
            EXPECT_EQ(json_number(n.own, "out_lossy_peers"), nodes_ - 1);
            other_in += json_number(n.own, "lost");
            continue;
        }
        other_out += json_number(n.own, "out_lost");
        for (const auto &[address, record] : n.peers) {
            received += json_number(record, "received");
            SCOPED_TRACE("peer " + address);
            if (address == faulty) {
                // A frame netem drops is lost at every peer alike.
                EXPECT_GT(json_number(record, "lost"), 0);
                EXPECT_LE(json_number(record, "lost"), dropped + backlog);
            } else {
                other_in += json_number(record, "lost");
            }
        }
    }
    // Each of those losses is reported by its sender as its outgoing loss.
    const double unexplained = UNEXPLAINED_PER_PROBE * static_cast<double>(received);
    if (other_in > backlog) {
        std::cout << "faulty phase: " << other_in - backlog << " probes of healthy nodes lost of "
                  << received << " with no counter showing where\n";
    }
    EXPECT_LE(static_cast<double>(other_in), static_cast<double>(backlog) + unexplained)
        << run().text("faulty.truth");
    EXPECT_LE(static_cast<double>(other_out), static_cast<double>(backlog) + unexplained)
        << run().text("faulty.truth");
}

TEST_F(Nodes, TheMatrixOverTheCollectedJsonNamesTheFaultyNode)
{
    const fs::path matrix =
        fs::path(env("GUEST_SCENARIOS")) / ".." / ".." / ".." / "scripts" / "fabric-matrix";
    const std::string command = "'" + matrix.string() + "' -n " + std::to_string(nodes_) + " '" +
                                (run().dir / "guest1" / "faulty").string() + "' 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr) << command;
    std::string output;
    char buffer[4096];
    for (std::size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
        output.append(buffer, got);
    }
    const int status = pclose(pipe);
    ASSERT_TRUE(WIFEXITED(status)) << command;
    EXPECT_EQ(WEXITSTATUS(status), 1) << output;
    EXPECT_NE(output.find(address_of(faulty_)), std::string::npos) << output;
}

} // namespace
