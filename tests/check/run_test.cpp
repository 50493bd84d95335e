// totemiba-check run as a process: its command line, its summaries and its
// exit statuses, on the simulated fabric (one node, which hears itself) and
// as installed, on this host's real rdma-core.

#include "tests/support/child_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct run_result {
    std::string out;
    std::string err;
    int status = -1; // exit status, or -1 when it did not exit by itself
};

// Run `program` with `args`; after `signal_after` (if set) send SIGTERM.
run_result run(const std::string &program, const std::vector<std::string> &args,
               milliseconds signal_after = milliseconds(0), int signal = SIGTERM)
{
    const auto start = steady_clock::now();
    std::function<bool(const std::string &)> time_is_up;
    if (signal_after.count() > 0) {
        time_is_up = [start, signal_after](const std::string & /*out*/) {
            return steady_clock::now() - start > signal_after;
        };
    }
    const child_run child = run_child(program, args, time_is_up, time_is_up ? signal : 0);
    if (child.timed_out) {
        ADD_FAILURE() << "still running after 30 s";
    }
    run_result result;
    result.status = WIFEXITED(child.status) ? WEXITSTATUS(child.status) : -1;
    result.out = child.out;
    result.err = child.err;
    return result;
}

bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

TEST(CheckRun, HelpAndVersionGoToStandardOutput)
{
    for (const char *option : {"-h", "--help"}) {
        const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, {option});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out.rfind("usage: totemiba-check -i ADDRESS [-n NODES]", 0), 0u) << r.out;
        EXPECT_EQ(r.err, "");
    }
    const run_result v = run(TOTEMIBA_CHECK_FABRIC_PATH, {"--version"});
    EXPECT_EQ(v.status, 0);
    EXPECT_EQ(v.out, "totemiba-check 0.2.0\n");
}

TEST(CheckRun, AnUnusableCommandLineGivesTheUsageOnStandardErrorAndStatusTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"-n", "4"},
        {"-i"},
        {"-i", "not an address at all"},
        {"-i", "::1"},
        {"-i", "127.0.0.1", "-n", "0"},
        {"-i", "127.0.0.1", "-n", "1025"},
        {"-i", "127.0.0.1", "-n", "4x"},
        {"-i", "127.0.0.1", "-t", "0"},
        {"-i", "127.0.0.1", "-t", "-1"},
        {"-i", "127.0.0.1", "-t", "nan"},
        {"-i", "127.0.0.1", "-r", "0"},
        {"-i", "127.0.0.1", "-r", "1001"},
        {"-i", "127.0.0.1", "-S", "55"},
        {"-i", "127.0.0.1", "-S", "4097"},
        {"-i", "127.0.0.1", "-m", "10.0.0.1"},
        {"-i", "127.0.0.1", "-m", "239.255.1"},
        {"-i", "127.0.0.1", "-p", "0"},
        {"-i", "127.0.0.1", "-p", "65536"},
        {"-i", "127.0.0.1", "--jsn"},
        {"-i", "127.0.0.1", "-x"},
        {"-i", "127.0.0.1", "stray"},
    };
    for (const std::vector<std::string> &args : cases) {
        std::string joined;
        for (const std::string &a : args) {
            joined += a + " ";
        }
        SCOPED_TRACE(joined);
        const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, "usage: totemiba-check -i ADDRESS")) << r.err;
    }
}

TEST(CheckRun, ALoneNodeHearsItselfAndJudgesByTheExpectedCount)
{
    // On the fabric a process is a cluster of one.
    const run_result alone =
        run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-t", "0.3", "-r", "50", "--json"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    EXPECT_TRUE(contains(alone.out, "\"node\":\"127.0.0.1\"")) << alone.out;
    EXPECT_TRUE(contains(alone.out, "\"self_heard\":true")) << alone.out;
    EXPECT_TRUE(contains(alone.out, "\"active_mtu\":1024")) << alone.out;
    EXPECT_TRUE(contains(alone.out, "\"peers\":[]")) << alone.out;
    EXPECT_TRUE(contains(alone.out, "\"verdict\":\"ok\"}\n")) << alone.out;
    EXPECT_EQ(alone.out.find('\n'), alone.out.size() - 1) << "one line";
    EXPECT_EQ(alone.err, "");

    const run_result missing =
        run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-n", "2", "-t", "0.3", "-r", "50"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.out, "--- 127.0.0.1 totemiba-check statistics ---\n"))
        << missing.out;
    EXPECT_TRUE(contains(
        missing.out, "verdict: missing: 0 of 1 expected peers heard, 0 hear us, 0 probes lost\n"))
        << missing.out;
}

TEST(CheckRun, ASizeAboveTheActiveMtuIsRefusedNamingIt)
{
    const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-S", "2000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "totemiba-check: -S 2000 is above the port's active MTU of 1024 bytes: a "
                     "larger datagram would not travel\n");
}

TEST(CheckRun, ASignalEndsTheRunEarlyWithTheSummary)
{
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        const auto start = steady_clock::now();
        const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-t", "60"},
                                 milliseconds(500), signal);
        EXPECT_LT(steady_clock::now() - start, milliseconds(5000));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(contains(r.out, "verdict: ok: 0 peers heard")) << r.out;
    }
}

TEST(CheckRun, WithoutAnRdmaDeviceItExitsThreeNamingTheStep)
{
    struct stat st;
    if (stat("/dev/infiniband/rdma_cm", &st) == 0) {
        GTEST_SKIP() << "this host has an RDMA device";
    }
    const run_result r = run(TOTEMIBA_CHECK_PATH, {"-i", "127.0.0.1", "-q"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(contains(r.err, "totemiba-check: the transport could not come up on 127.0.0.1 "
                                "(state failed); its last step: couldn't create rdma channel\n"))
        << r.err;
}

TEST(CheckRun, ASummaryThatCannotBeWrittenIsNoSuccess)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, 1) < 0) {
            _exit(126);
        }
        const int null_fd = open("/dev/null", O_WRONLY);
        (void)dup2(null_fd, 2);
        execl(TOTEMIBA_CHECK_FABRIC_PATH, TOTEMIBA_CHECK_FABRIC_PATH, "-i", "127.0.0.1", "-t",
              "0.2", static_cast<char *>(nullptr));
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
}

} // namespace
