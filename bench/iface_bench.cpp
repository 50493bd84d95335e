// Interface discovery beside glibc's getifaddrs() (which also dumps the
// address table over netlink), in one network namespace of the benchmark's
// own holding 1, 100 and 10 000 IPv4 addresses on one link. Needs root.
//
// For N addresses the link holds N - 1 host addresses 10.2.x.y/32 and, last
// in the dump, 10.255.0.1/24. Discovery cases:
//   exact_first  bindnet is the first address: the scan stops at once
//   exact_last   bindnet is 10.255.0.1: the whole dump is read
//   network      bindnet is 10.255.0.0: a network match, the whole dump read
#include "net/totemip.h"
#include "tests/net/netns.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <sched.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>

namespace
{

constexpr int SIZES[] = {1, 100, 10000};
int configured = -1;

std::string address(int i, int n)
{
    if (i == n - 1) {
        return "10.255.0.1/24";
    }
    return "10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) + "/32";
}

bool run_ip(const std::string &batch)
{
    FILE *ip = popen("ip -batch -", "w");
    if (ip == nullptr) {
        return false;
    }
    std::fputs(batch.c_str(), ip);
    return pclose(ip) == 0;
}

// Give d0 exactly n addresses (once per size, not per benchmark run).
bool configure(int n)
{
    if (configured == n) {
        return true;
    }
    std::string batch = "addr flush dev d0\n";
    for (int i = 0; i < n; i++) {
        batch += "addr add " + address(i, n) + " dev d0\n";
    }
    if (!run_ip(batch)) {
        return false;
    }
    configured = n;
    return true;
}

totemip_addr record(const std::string &with_prefix)
{
    const std::string text = with_prefix.substr(0, with_prefix.find('/'));
    totemip_addr r;
    std::memset(&r, 0, sizeof(r));
    r.family = AF_INET;
    inet_pton(AF_INET, text.c_str(), r.addr);
    return r;
}

void discovery(benchmark::State &state, totemip_addr (*bindnet_for)(int n))
{
    const int n = static_cast<int>(state.range(0));
    if (!configure(n)) {
        state.SkipWithError("ip -batch failed");
        return;
    }
    const totemip_addr bindnet = bindnet_for(n);
    for (auto _ : state) {
        totemip_addr boundto;
        int up = 0;
        int num = 0;
        const int rc = totemip_iface_check(&bindnet, &boundto, &up, &num, 0);
        if (rc != 0) {
            state.SkipWithError("discovery found nothing");
            return;
        }
        benchmark::DoNotOptimize(boundto);
    }
}

void bm_exact_first(benchmark::State &state)
{
    discovery(state, [](int n) { return record(address(0, n)); });
}

void bm_exact_last(benchmark::State &state)
{
    discovery(state, [](int n) { return record(address(n - 1, n)); });
}

void bm_network(benchmark::State &state)
{
    discovery(state, [](int) { return record("10.255.0.0"); });
}

void bm_getifaddrs(benchmark::State &state)
{
    const int n = static_cast<int>(state.range(0));
    if (!configure(n)) {
        state.SkipWithError("ip -batch failed");
        return;
    }
    for (auto _ : state) {
        ifaddrs *list = nullptr;
        if (getifaddrs(&list) != 0) {
            state.SkipWithError("getifaddrs failed");
            return;
        }
        benchmark::DoNotOptimize(list);
        freeifaddrs(list);
    }
}

// Prints each discovery time beside getifaddrs() of the same size.
class RatioReporter : public benchmark::ConsoleReporter
{
  public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
                // In the unit each benchmark was given: microseconds.
                times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            }
        }
    }

    void Finalize() override
    {
        ConsoleReporter::Finalize();
        std::printf("\n%-8s %-12s %14s %14s %8s\n", "addrs", "case", "discovery", "getifaddrs",
                    "ratio");
        for (const int n : SIZES) {
            // Appended: g++ 12 at -O3 warns falsely (restrict) on "/" + to_string.
            std::string arg = "/";
            arg += std::to_string(n);
            const auto base = times_.find("getifaddrs" + arg);
            if (base == times_.end()) {
                continue;
            }
            for (const char *c : {"exact_first", "exact_last", "network"}) {
                const auto t = times_.find(std::string(c) + arg);
                if (t == times_.end()) {
                    continue;
                }
                std::printf("%-8d %-12s %11.1f us %11.1f us %8.2f\n", n, c, t->second, base->second,
                            t->second / base->second);
            }
        }
    }

  private:
    std::map<std::string, double> times_;
};

} // namespace

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    if (!netns_available()) {
        // ctest reports this exit status as a skip (SKIP_RETURN_CODE).
        std::printf("skipped: needs root for a network namespace of its own\n");
        return 77;
    }
    // The link kind is probed in a child before this process leaves the
    // host's namespace; from then on everything happens in its own.
    const std::string link = netns_link_add("d0");
    if (unshare(CLONE_NEWNET) != 0) {
        std::perror("unshare(CLONE_NEWNET) (needs root)");
        return 1;
    }
    if (!run_ip(link + "link set d0 up\n")) {
        std::fprintf(stderr, "could not make the test link\n");
        return 1;
    }
    for (const int n : SIZES) {
        benchmark::RegisterBenchmark("exact_first", bm_exact_first)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("exact_last", bm_exact_last)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("network", bm_network)->Arg(n)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("getifaddrs", bm_getifaddrs)
            ->Arg(n)
            ->Unit(benchmark::kMicrosecond);
    }
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
