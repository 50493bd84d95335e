// Memory, CPU and receive rate per node as a cluster on the simulated
// fabric grows: 8, 16, 32, 64 and 256 nodes in one process, each with its own address and its own
// transport, on one poll loop. A table, not a timed test: the only
// assertions are that every node ran and judged its cluster right.
//
// Per node: the resident set and the heap it added (the node, its peer
// table, its transport with 100 receive buffers and its send buffers), and
// the CPU time of the whole process during the run, divided by the nodes
// and the seconds; and the datagrams each node received a second, against
// N x r (its peers' probes and its own). The fabric delivers every
// datagram to every node in this one process, so the CPU per node grows
// with the node count: each node takes N x rate datagrams a second, as on a
// real fabric, where that work is spread over the hosts.

#include "tests/check/cluster.h"

#include "check/check_report.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/fabric/fabric.h"
#include "transport/totemiba_internal.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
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

double cpu_seconds()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(CheckScale, MemoryAndCpuPerNodeAsTheClusterGrows)
{
    std::printf("%6s %8s %12s %12s %14s %12s %12s %10s %12s %10s %8s\n", "nodes", "run s",
                "rss kB/node", "heap kB/node", "cpu ms/node/s", "datagrams/s", "recv/node/s",
                "N x r", "allocs/node", "overruns", "ok");
    for (int count : {8, 16, 32, 64, 256}) {
        check_config config;
        config.expected_nodes = count;
        // A fifth of the default rate (the one process carries every node's
        // traffic), 4 KB probes, whose report blocks cover 202 peers each:
        // every pair learns that it is heard within two probes.
        config.run_ms = 3000;
        config.rate = 2.0;
        config.sizes[0] = 4096;
        config.join_timeout_ms = 10000;

        const long rss_before = vm_rss_kb();
        const std::size_t heap_before = heap_bytes();
        cluster c;
        cluster_make(&c, static_cast<std::size_t>(count), config);
        fabric_set_active_mtu(IBV_MTU_4096);
        const double cpu_before = cpu_seconds();
        alloc_hook::reset_count();
        ASSERT_TRUE(cluster_run(&c, 60000));
        const std::uint64_t allocations = alloc_hook::count();
        const double cpu = cpu_seconds() - cpu_before;
        const long rss = vm_rss_kb() - rss_before;
        const std::size_t heap = heap_bytes() - heap_before;

        int ok = 0;
        double run_s = 0.0;
        // Datagrams that found no receive posted: one process carrying the
        // whole cluster cannot always repost in time (a sanitized build
        // seldom can at 256 nodes); each is loss to the node that missed it.
        long overruns = 0;
        for (const check_node *node : c.nodes) {
            ASSERT_EQ(node->state, CHECK_NODE_DONE);
            const auto *instance = static_cast<const totemiba_instance *>(node->iba);
            overruns += fabric_qp_state(instance->mcast_cma_id->qp).datagrams_dropped;
            ok += check_verdict_of(node).kind == CHECK_VERDICT_OK ? 1 : 0;
            run_s += static_cast<double>(node->end_ns - node->join_ns) / 1e9;
        }
        run_s /= count;
        // Every probe reaches every node, its sender's included: nothing
        // else is sent. What each node took, counted by the node.
        std::uint64_t sent = 0;
        std::uint64_t received = 0;
        for (const check_node *node : c.nodes) {
            sent += node->seq_next;
            received += node->self_received + node->non_probe + node->invalid;
            for (int i = 0; i < node->peer_count; i++) {
                received += node->peers[i].seq.received + node->peers[i].seq.duplicates;
            }
        }
        std::printf("%6d %8.2f %12.1f %12.1f %14.2f %12.0f %12.1f %10.1f %12.1f %10ld %5d/%d\n",
                    count, run_s, static_cast<double>(rss) / count,
                    static_cast<double>(heap) / 1024.0 / count, cpu * 1000.0 / count / run_s,
                    static_cast<double>(sent * count) / run_s,
                    static_cast<double>(received) / count / run_s, count * config.rate,
                    static_cast<double>(allocations) / count, overruns, ok, count);
        std::fflush(stdout);
        // Every verdict is right: ok unless the fabric lost datagrams.
        if (overruns == 0) {
            EXPECT_EQ(ok, count);
        }
    }
}

} // namespace
