// What a simulated cluster of totemiba-check nodes costs, from 64 to 4096
// nodes in one process, each with its own address and its own transport,
// on one poll loop on a virtual clock: the wall time the process takes
// per simulated node-second, and the memory per node, at the check's
// defaults (64-byte probes, 10 a second). A table, not a timed test: the
// only assertions are that every node ran and, up to the size of a node's
// peer table, judged its cluster right.
//
// Per node: the resident set and the heap it added (the node, its peer
// table, its transport with 100 receive buffers and its send buffers); and
// the datagrams each node received a simulated second, against N x r (its
// peers' probes and its own) plus its peers' closing tables. Every datagram
// goes to every node in this one process, so the wall time per node-second
// grows with N: each node takes N x r datagrams a simulated second, as on a
// real fabric, where that work is spread over the hosts. At 4096 nodes a
// node's peer table holds CHECK_MAX_PEERS (1024) of its peers: the probes
// of the others are counted as an overflow, not received, and its verdict
// is "extra".
//
// The rows a test run takes are short at 1024 and 4096 nodes (the work is
// N x N x r datagrams a simulated second); CHECK_SCALE_FULL=1 runs the
// check's default 10 s there too, which takes minutes at 1024 nodes and
// more than an hour at 4096 (docs/performance.md has the figures).

#include "tests/check/cluster.h"

#include "check/check_report.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/fabric/fabric.h"
#include "transport/totemiba_internal.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace
{

long vm_rss_kb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::stol(line.substr(6));
        }
    }
    return -1;
}

std::size_t heap_bytes()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

double wall_seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Descriptors a node holds: three channels, a probe clock and the receive
// hold's timer.
constexpr int NODE_DESCRIPTORS = 5;

// Descriptors for `count` nodes, raising the hard limit where this process
// may. False when there cannot be enough.
bool descriptors_for(int count)
{
    const rlim_t needed = static_cast<rlim_t>(count) * NODE_DESCRIPTORS + 256;
    rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return false;
    }
    if (limit.rlim_cur >= needed) {
        return true;
    }
    limit.rlim_cur = needed;
    if (limit.rlim_max < needed) {
        limit.rlim_max = needed;
    }
    return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

// What the kernel says could still be allocated without swapping, in kB;
// -1 when it cannot be read.
long mem_available_kb()
{
    std::ifstream meminfo("/proc/meminfo");
    std::string line;
    while (std::getline(meminfo, line)) {
        if (line.rfind("MemAvailable:", 0) == 0) {
            return std::stol(line.substr(13));
        }
    }
    return -1;
}

constexpr int START_SPREAD_MS = 100;

// A node holds its receive queue and spares and its peer table (about 3 MB
// resident with 1023 peers at the defaults): a row is skipped when the
// machine cannot hold this much a node, rather than run into the kernel's
// out-of-memory killer beside the rest of a test run.
constexpr long NODE_BUDGET_KB = 4096;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's shadow and quarantine multiply the cost of a node, and its
// figures are not the table's: the small clusters only, for what it checks.
constexpr int MAX_NODES = 256;
#else
constexpr int MAX_NODES = 4096;
#endif

struct scale_row {
    int nodes;
    std::uint64_t run_ms;
    bool full; // only with CHECK_SCALE_FULL=1
};

bool full_rows()
{
    const char *full = std::getenv("CHECK_SCALE_FULL");
    return full != nullptr && std::string(full) == "1";
}

TEST(CheckScale, WallTimePerSimulatedNodeSecondAndMemoryPerNode)
{
    // The simulated seconds of a test run's rows shrink as the cluster
    // grows: the work is N x N x r datagrams a simulated second, and each
    // node's closing table once (6 closes a peer at 1024 nodes). 1 s at
    // 1024 nodes is below the shortest run that tells every verdict (2 s):
    // the row costs what it did with 4 KB probes. The full rows are the
    // check's default run.
    const scale_row rows[] = {{64, 10 * MSEC_PER_SEC, false},  {256, 10 * MSEC_PER_SEC, false},
                              {1024, MSEC_PER_SEC, false},     {4096, MSEC_PER_SEC / 5, false},
                              {1024, 10 * MSEC_PER_SEC, true}, {4096, 10 * MSEC_PER_SEC, true}};
    const bool full = full_rows();
    std::printf("%6s %7s %8s %14s %12s %12s %12s %10s %12s %10s %10s\n", "nodes", "sim s", "wall s",
                "wall ms/node-s", "rss kB/node", "heap kB/node", "recv/node/s", "N x r",
                "allocs/node", "overruns", "ok");
    for (const scale_row &row : rows) {
        const int count = row.nodes;
        if (row.full && !full) {
            continue;
        }
        if (count > MAX_NODES) {
            std::printf("%6d skipped: more than the %d nodes of the sanitizer build\n", count,
                        MAX_NODES);
            continue;
        }
        const long available = mem_available_kb();
        if (available >= 0 && available < NODE_BUDGET_KB * count) {
            std::printf("%6d skipped: needs about %ld MB, %ld MB available\n", count,
                        NODE_BUDGET_KB * count / 1024, available / 1024);
            continue;
        }
        if (!descriptors_for(count)) {
            std::printf("%6d skipped: %d descriptors are more than this process may open\n", count,
                        count * NODE_DESCRIPTORS + 256);
            continue;
        }
        // The defaults but the run's length: each probe carries one report
        // block, and the closing tables tell every pair what it heard.
        check_config config;
        config.expected_nodes = count;
        config.run_ms = static_cast<std::uint32_t>(row.run_ms);
        config.join_timeout_ms = static_cast<std::uint32_t>(10 * MSEC_PER_SEC);

        const long rss_before = vm_rss_kb();
        const std::size_t heap_before = heap_bytes();
        cluster c;
        cluster_make(&c, static_cast<std::size_t>(count), config);
        fabric_set_active_mtu(IBV_MTU_4096);
        // Started over 100 ms, as a launcher starts them: nodes that join
        // at one instant send their joins' messages at that instant, more
        // than a receive queue holds.
        for (int i = 0; i < count; i++) {
            c.start_delay_ms[static_cast<std::size_t>(i)] = i % START_SPREAD_MS;
        }
        const double wall_before = wall_seconds();
        alloc_hook::reset_count();
        ASSERT_TRUE(cluster_run(&c, static_cast<int>(60 * MSEC_PER_SEC)));
        const std::uint64_t allocations = alloc_hook::count();
        const double wall = wall_seconds() - wall_before;
        const long rss = vm_rss_kb() - rss_before;
        const std::size_t heap = heap_bytes() - heap_before;

        int ok = 0;
        double run_s = 0.0;
        // Datagrams that found no receive posted: each is loss to the node
        // that missed it.
        long overruns = 0;
        for (const check_node *node : c.nodes) {
            ASSERT_EQ(node->state, CHECK_NODE_DONE);
            const auto *instance = static_cast<const totemiba_instance *>(node->iba);
            overruns += fabric_qp_state(instance->mcast_cma_id->qp).datagrams_dropped;
            ok += check_verdict_of(node).kind == CHECK_VERDICT_OK ? 1 : 0;
            // The run, not its closing exchange.
            run_s += static_cast<double>(node->run_end_ns - node->join_ns) /
                     static_cast<double>(NSEC_PER_SEC);
        }
        run_s /= count;
        // Every probe reaches every node, its sender's included: nothing
        // else is sent. What each node took, counted by the node.
        std::uint64_t received = 0;
        for (const check_node *node : c.nodes) {
            received += node->self_received + node->non_probe + node->invalid;
            for (int i = 0; i < node->peer_count; i++) {
                received += node->peers[i].seq.received + node->peers[i].seq.duplicates;
            }
        }
        std::printf("%6d %7.2f %8.1f %14.3f %12.1f %12.1f %12.1f %10.1f %12.1f %10ld %5d/%d\n",
                    count, run_s, wall, wall * static_cast<double>(MSEC_PER_SEC) / count / run_s,
                    static_cast<double>(rss) / count, static_cast<double>(heap) / 1024.0 / count,
                    static_cast<double>(received) / count / run_s, count * config.rate,
                    static_cast<double>(allocations) / count, overruns, ok, count);
        std::fflush(stdout);
        // Every verdict is right where a node can hold every peer: ok
        // unless the fabric lost datagrams.
        if (overruns == 0 && count <= CHECK_MAX_PEERS) {
            EXPECT_EQ(ok, count);
        }
        virtual_clock_release(c.clock);
        fabric_reset();
    }
}

} // namespace
