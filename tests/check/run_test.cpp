// totemiba-check run as a process: its command line, its summaries and its
// exit statuses, on the simulated fabric (one node, which hears itself) and
// as installed, on this host's real rdma-core.

#include "check/check_main.h"
#include "tests/support/child_run.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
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

using json = nlohmann::ordered_json;

// What --json printed, parsed: one object on one line, in ASCII (every
// control byte and every byte above escaped, whatever a user typed); null
// when it is not, which fails the test.
json json_of(const std::string &out)
{
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    EXPECT_TRUE(std::all_of(out.begin(), out.end() - (out.empty() ? 0 : 1), [](char c) {
        return c >= 0x20 && c < 0x7f;
    })) << out;
    json doc = json::parse(out, nullptr, false);
    EXPECT_TRUE(doc.is_object()) << out;
    return doc.is_object() ? doc : json();
}

// A host name that resolves nowhere, and without a query leaving the host:
// a label longer than 63 bytes is no DNS name, so the resolver asks no one.
const std::string UNRESOLVABLE = std::string(70, 'x') + ".invalid";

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
        // Below one probe an hour: an interval that peers refuse, and below
        // about 1/4295 one that 32 bits do not hold.
        {"-i", "127.0.0.1", "-r", "0.00025"},
        {"-i", "127.0.0.1", "-r", "0.0002"},
        {"-i", "127.0.0.1", "-r", "1e-300"},
        {"-i", "127.0.0.1", "-S", "55"},
        // The smallest probe holds one report block.
        {"-i", "127.0.0.1", "-S", "63"},
        {"-i", "127.0.0.1", "-S", "4097"},
        {"-i", "127.0.0.1", "-S", "64,,128"},
        {"-i", "127.0.0.1", "-S", "64,128,"},
        {"-i", "127.0.0.1", "-S", "64,64,64,64,64,64,64,64,64"},
        {"-i", "127.0.0.1", "-g", "0"},
        {"-i", "127.0.0.1", "-g", "3601"},
        {"-i", "127.0.0.1", "-w", "0"},
        // A start window waits for the expected nodes: it needs them.
        {"-i", "127.0.0.1", "-w", "5"},
        {"-i", "127.0.0.1", "-H", "10.0.0.1,10.0.0.300"},
        {"-i", "127.0.0.1", "-H", "10.0.0.1,"},
        {"-i", "127.0.0.1", "-H", UNRESOLVABLE},
        {"-i", "127.0.0.1", "-n", "3", "-H", "10.0.0.1,10.0.0.2"},
        {"-i", "127.0.0.1", "--hosts-file", "/nonexistent/hosts"},
        {"-i", "127.0.0.1", "-m", "10.0.0.1"},
        {"-i", "127.0.0.1", "-m", "239.255.1"},
        {"-i", "127.0.0.1", "-p", "0"},
        {"-i", "127.0.0.1", "-p", "65536"},
        {"-i", "127.0.0.1", "--recv-depth", "0"},
        {"-i", "127.0.0.1", "--recv-depth", "16385"},
        {"-i", "127.0.0.1", "--recv-hold", "-1"},
        {"-i", "127.0.0.1", "--recv-hold", "100001"},
        {"-i", "127.0.0.1", "-T", ""},
        {"-i", "127.0.0.1", "--tag", "two words"},
        {"-i", "127.0.0.1", "-T", std::string(65, 't')},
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

// The receive hold a node asks for: none where too few probes would come
// in one, the default, less where the expected nodes at the rate would
// fill a quarter of the queue within it, and the operator's own as given.
TEST(CheckRun, TheReceiveHoldFitsAQuarterOfTheQueue)
{
    struct hold_case {
        int nodes;
        double rate;
        int depth;
        int given;
        int hold_us;
    };
    const hold_case cases[] = {
        {0, 10.0, 250, CHECK_RECV_HOLD_AUTO, 0},                     // no -n
        {64, 10.0, 250, CHECK_RECV_HOLD_AUTO, 0},                    // 3.15 probes a hold
        {81, 10.0, 250, CHECK_RECV_HOLD_AUTO, CHECK_RECV_HOLD_US},   // 4
        {128, 10.0, 250, CHECK_RECV_HOLD_AUTO, CHECK_RECV_HOLD_US},  // 6.35
        {1024, 10.0, 250, CHECK_RECV_HOLD_AUTO, CHECK_RECV_HOLD_US}, // 62.5 in 6.1 ms
        {1024, 100.0, 250, CHECK_RECV_HOLD_AUTO, 610},
        {64, 1000.0, 100, CHECK_RECV_HOLD_AUTO, 396},
        {1024, 100.0, 250, 0, 0},
        {2, 10.0, 250, 20000, 20000},
    };
    for (const hold_case &c : cases) {
        SCOPED_TRACE(std::to_string(c.nodes) + " nodes at " + std::to_string(c.rate));
        check_config config;
        config.expected_nodes = c.nodes;
        config.rate = c.rate;
        config.recv_depth = c.depth;
        config.recv_hold_us = c.given;
        EXPECT_EQ(check_recv_hold_us(config), c.hold_us);
    }
}

// What the list options hold once read.
TEST(CheckRun, ListsOfSizesAndHostsAreReadIntoTheConfiguration)
{
    const std::string path = testing::TempDir() + "check-hosts-" + std::to_string(getpid());
    {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("# the cluster\n10.77.1.1\n\n  10.77.1.2   # g2\n10.77.1.1\n10.77.1.3\n", f);
        std::fclose(f);
    }
    std::vector<std::string> words = {
        "totemiba-check", "-i", "127.0.0.1",    "-S",  "256,1024,4096", "-g", "0.5", "-w", "30",
        "--hosts-file",   path, "--recv-depth", "400", "--recv-hold",   "0"};
    std::vector<char *> argv;
    for (std::string &w : words) {
        argv.push_back(w.data());
    }
    argv.push_back(nullptr);
    check_options options;
    ASSERT_EQ(check_parse_args(static_cast<int>(words.size()), argv.data(), &options, stderr), 0);
    const check_config &config = options.config;
    ASSERT_EQ(config.size_count, 3);
    EXPECT_EQ(config.sizes[0], 256u);
    EXPECT_EQ(config.sizes[2], 4096u);
    EXPECT_EQ(config.gap_ms, 500u);
    EXPECT_EQ(config.start_window_ms, 30000u);
    EXPECT_EQ(config.recv_depth, 400);
    EXPECT_EQ(config.recv_hold_us, 0);
    // A host named twice is one host; -n is their count.
    ASSERT_EQ(config.host_count, 3);
    EXPECT_EQ(config.expected_nodes, 3);
    EXPECT_EQ(config.hosts[1], inet_addr("10.77.1.2"));
    EXPECT_EQ(config.hosts[2], inet_addr("10.77.1.3"));
    std::remove(path.c_str());

    // A line that is not an address is named by its number.
    {
        std::FILE *f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(("10.77.1.1\n" + UNRESOLVABLE + "\n").c_str(), f);
        std::fclose(f);
    }
    const run_result bad =
        run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "--hosts-file", path});
    EXPECT_EQ(bad.status, 2);
    EXPECT_TRUE(contains(bad.err, path + ":2: '" + UNRESOLVABLE +
                                      "' is not an IPv4 address, and as a name it does not "
                                      "resolve: "))
        << bad.err;
    std::remove(path.c_str());
}

// A check's tag: the operator's -T, else the Slurm job step's, else none.
TEST(CheckRun, ATagIsTheOperatorsOrTheLaunchersJobStep)
{
    struct Case {
        const char *name;
        const char *job; // SLURM_JOB_ID, or unset
        const char *step;
        std::vector<std::string> args;
        const char *text; // the tag's text, or null for none
    };
    const Case cases[] = {
        {"no launcher, no -T", nullptr, nullptr, {}, nullptr},
        {"a job step", "4242", "3", {}, "slurm:4242.3"},
        {"a batch script's job", "4242", nullptr, {}, "slurm:4242"},
        {"-T over the job step", "4242", "3", {"-T", "ops-1"}, "ops-1"},
        {"--tag", nullptr, nullptr, {"--tag", "ops-2"}, "ops-2"},
        {"a job id that is no tag", "42 42", "3", {}, nullptr},
    };
    // The test may itself run under a launcher.
    const char *names[] = {"SLURM_JOB_ID", "SLURM_STEP_ID"};
    std::vector<std::string> saved;
    std::vector<bool> was_set;
    for (const char *name : names) {
        const char *value = std::getenv(name);
        was_set.push_back(value != nullptr);
        saved.emplace_back(value != nullptr ? value : "");
    }
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        const char *values[] = {k.job, k.step};
        for (int i = 0; i < 2; i++) {
            if (values[i] != nullptr) {
                setenv(names[i], values[i], 1);
            } else {
                unsetenv(names[i]);
            }
        }
        std::vector<std::string> words = {"totemiba-check", "-i", "127.0.0.1"};
        words.insert(words.end(), k.args.begin(), k.args.end());
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        check_options options;
        ASSERT_EQ(check_parse_args(static_cast<int>(words.size()), argv.data(), &options, stderr),
                  0);
        if (k.text == nullptr) {
            EXPECT_EQ(options.config.tag_text, nullptr);
            EXPECT_EQ(options.config.tag, 0u);
        } else {
            ASSERT_NE(options.config.tag_text, nullptr);
            EXPECT_STREQ(options.config.tag_text, k.text);
            EXPECT_EQ(options.config.tag, check_tag_of(k.text));
        }
    }
    for (int i = 0; i < 2; i++) {
        if (was_set[static_cast<std::size_t>(i)]) {
            setenv(names[i], saved[static_cast<std::size_t>(i)].c_str(), 1);
        } else {
            unsetenv(names[i]);
        }
    }
    // The program says its tag, in the text and in the JSON.
    const run_result text =
        run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-t", "0.3", "-q", "-T", "ops-1"});
    char id[16];
    std::snprintf(id, sizeof(id), "%06x", check_tag_of("ops-1"));
    EXPECT_TRUE(contains(text.out, "\ncheck ops-1 (tag " + std::string(id) + ")\n")) << text.out;
    const run_result doc =
        run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-t", "0.3", "--json", "-T", "ops-1"});
    const json d = json_of(doc.out);
    EXPECT_EQ(d["tag"], "ops-1");
    EXPECT_EQ(d["tag_id"], id);
    EXPECT_EQ(d["other_checks"], json::array());
}

// Hosts by name or address, resolved at the start; files read bounded.
// Whatever is wrong gives one line naming it (and its line) and status 2.
TEST(CheckRun, HostsAreNamesOrAddressesAndTheirFilesAreReadBounded)
{
    {
        std::vector<std::string> words = {"totemiba-check", "-i", "127.0.0.1", "-H",
                                          "localhost,10.77.1.2,127.0.0.1"};
        std::vector<char *> argv;
        for (std::string &w : words) {
            argv.push_back(w.data());
        }
        argv.push_back(nullptr);
        check_options options;
        ASSERT_EQ(check_parse_args(static_cast<int>(words.size()), argv.data(), &options, stderr),
                  0);
        // localhost is 127.0.0.1: named twice, one host.
        ASSERT_EQ(options.config.host_count, 2);
        EXPECT_EQ(options.config.hosts[0], inet_addr("127.0.0.1"));
        EXPECT_EQ(options.config.hosts[1], inet_addr("10.77.1.2"));
    }
    const std::string path = testing::TempDir() + "check-hosts-" + std::to_string(getpid());
    const std::string no_host = ") is no host: no probe can come from 0.0.0.0/8, a multicast, "
                                "reserved or broadcast address";
    struct Case {
        const char *name;
        std::vector<std::string> args; // "FILE": the file written from `content`
        std::string content;
        std::string said;
    };
    const std::vector<Case> cases = {
        {"-H 0.0.0.0", {"-H", "0.0.0.0"}, "", "'0.0.0.0' (0.0.0.0" + no_host},
        {"-H 0.1.2.3", {"-H", "10.0.0.1,0.1.2.3"}, "", "'0.1.2.3' (0.1.2.3" + no_host},
        {"-H the group", {"-H", "239.255.1.1"}, "", "'239.255.1.1' (239.255.1.1" + no_host},
        {"-H reserved", {"-H", "240.0.0.1"}, "", "'240.0.0.1' (240.0.0.1" + no_host},
        {"-H broadcast", {"-H", "255.255.255.255"}, "", no_host},
        {"-H the resolver's short form", {"-H", "10.1"}, "", "'10.1' is not an IPv4 address\n"},
        {"-H a name that does not resolve",
         {"-H", "10.0.0.1," + UNRESOLVABLE},
         "",
         "'" + UNRESOLVABLE + "' is not an IPv4 address, and as a name it does not resolve: "},
        {"a file of no lines", {"--hosts-file", "FILE"}, "", " names no host\n"},
        {"a file of comments",
         {"--hosts-file", "FILE"},
         "# none yet\n\n  # still\n",
         " names no host\n"},
        {"a multicast address in the file",
         {"--hosts-file", "FILE"},
         "10.0.0.1\n224.0.0.1\n",
         "FILE:2: '224.0.0.1' (224.0.0.1" + no_host},
        {"a line too long",
         {"--hosts-file", "FILE"},
         "10.0.0.1\n" + std::string(300, 'a') + "\n",
         "FILE:2: a line longer than 255 bytes"},
        {"a file without a newline, too long",
         {"--hosts-file", "FILE"},
         std::string(4000, '1'),
         "FILE:1: a line longer than 255 bytes"},
        {"a NUL",
         {"--hosts-file", "FILE"},
         std::string("10.0.0.1\n10.0.0.2\0\n", 19),
         "FILE:2: a NUL byte"},
        {"two hosts on a line",
         {"--hosts-file", "FILE"},
         "10.0.0.1 10.0.0.2\n",
         "FILE:1: more than one host on the line"},
        {"larger than a hosts file",
         {"--hosts-file", "FILE"},
         std::string(1024 * 1024 + 1, '#'),
         "larger than a hosts file can be (1 MiB)"},
        {"an endless device", {"--hosts-file", "/dev/zero"}, "", "/dev/zero: not a regular file"},
        {"a directory", {"--hosts-file", "/"}, "", "/: not a regular file"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> args = {"-i", "127.0.0.1"};
        for (const std::string &a : k.args) {
            args.push_back(a == "FILE" ? path : a);
        }
        {
            std::ofstream f(path, std::ios::binary | std::ios::trunc);
            f << k.content;
        }
        std::string said = k.said;
        if (said.rfind("FILE", 0) == 0) {
            said = path + said.substr(4);
        }
        const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(contains(r.err, said)) << said << "\n" << r.err;
        EXPECT_TRUE(contains(r.err, "usage: totemiba-check -i ADDRESS")) << r.err;
    }
    std::remove(path.c_str());
}

TEST(CheckRun, ALoneNodeHearsItselfAndJudgesByTheExpectedCount)
{
    // On the fabric a process is a cluster of one.
    const run_result alone = run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-t", "0.3", "-r",
                                                              "50", "-g", "0.1", "--json"});
    EXPECT_EQ(alone.status, 0) << alone.err;
    json doc = json_of(alone.out);
    EXPECT_EQ(doc["node"], "127.0.0.1");
    EXPECT_EQ(doc["self_heard"], true);
    EXPECT_EQ(doc["active_mtu"], 1024);
    EXPECT_EQ(doc["rate"], 50) << "a whole rate is an integer";
    EXPECT_TRUE(doc["rate"].is_number_integer());
    EXPECT_TRUE(doc["duration_s"].is_number_float());
    EXPECT_EQ(doc["peers"], json::array());
    EXPECT_EQ(doc["verdict"], "ok");
    EXPECT_EQ(alone.err, "");

    const run_result missing =
        run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-n", "2", "-t", "0.3", "-r", "50"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(contains(missing.out, "--- 127.0.0.1 totemiba-check statistics ---\n"))
        << missing.out;
    EXPECT_TRUE(contains(
        missing.out, "verdict: missing: 0 of 1 expected peers heard, 0 hear us, 0 probes lost\n"))
        << missing.out;
    // 0.3 s at 50 probes a second cannot show a silence above 1 s: said at
    // the start and in the summary.
    EXPECT_EQ(missing.err, "totemiba-check: warning: a run of 0.3 s is too short to show a "
                           "silence, a stop or a loss rate: give -t 2 or more\n");
    EXPECT_TRUE(contains(missing.out, "too short: a run of 0.3 s cannot show a silence above "
                                      "1.00 s, a stop or a loss rate; the verdict may miss them "
                                      "(give -t 2 or more)\n"))
        << missing.out;
    EXPECT_EQ(doc["too_short"], false);
    EXPECT_EQ(doc["shortest_run_s"], 0.2);
}

// The key of --key is a file only its owner may read; with it a lone node
// still hears itself, every probe carrying a MAC.
TEST(CheckRun, AKeyIsTakenOnlyFromAFileThatOnlyItsOwnerMayRead)
{
    const std::string path = testing::TempDir() + "check-key-" + std::to_string(getpid());
    struct Case {
        const char *name;
        std::string content;
        mode_t mode;
        std::vector<std::string> more;
        int status;
        std::string said;
    };
    const std::string key(32, 'k');
    const std::vector<Case> cases = {
        {"a key its owner alone may read", key, 0600, {"-t", "0.3", "-r", "50"}, 0, ""},
        {"read by its group", key, 0640, {}, 2, ": others than its owner may read or write it"},
        {"written by others", key, 0602, {}, 2, ": others than its owner may read or write it"},
        {"too short", std::string(31, 'k'), 0600, {}, 2, ": shorter than 32 bytes"},
        {"too long", std::string(4097, 'k'), 0600, {}, 2, ": longer than 4096 bytes"},
        {"a size too small to hold the MAC",
         key,
         0400,
         {"-S", "95"},
         2,
         "with --key, -S wants sizes from 96 bytes, not 95\n"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        (void)std::remove(path.c_str());
        {
            std::ofstream f(path, std::ios::binary);
            f << k.content;
        }
        ASSERT_EQ(chmod(path.c_str(), k.mode), 0);
        std::vector<std::string> args = {"-i", "127.0.0.1", "--key", path};
        args.insert(args.end(), k.more.begin(), k.more.end());
        const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, args);
        EXPECT_EQ(r.status, k.status) << r.err;
        if (k.status == 0) {
            EXPECT_TRUE(contains(r.out, ", 96 bytes, ")) << r.out;
            EXPECT_TRUE(contains(r.out, "own probes heard back, ")) << r.out;
            EXPECT_TRUE(contains(r.out, "verdict: ok")) << r.out;
            EXPECT_FALSE(contains(r.out, "without a valid MAC")) << r.out;
        } else {
            EXPECT_TRUE(contains(r.err, "cannot take the key file " + path + k.said) ||
                        contains(r.err, k.said))
                << r.err;
        }
    }
    (void)std::remove(path.c_str());
    const run_result device =
        run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "--key", "/dev/zero"});
    EXPECT_EQ(device.status, 2);
    EXPECT_TRUE(contains(device.err, "cannot take the key file /dev/zero: not a regular file\n"))
        << device.err;
}

TEST(CheckRun, ASizeAboveTheActiveMtuIsRefusedNamingIt)
{
    const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-S", "2000"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "totemiba-check: -S 2000 is above the port's active MTU of 1024 bytes: a "
                     "larger datagram would not travel\n");
}

// Whether process `pid` catches each of `signals` yet (its SigCgt mask).
bool catches(pid_t pid, std::initializer_list<int> signals)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) == 0) {
            const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
            unsigned long long wanted = 0;
            for (const int signo : signals) {
                wanted |= 1ull << (signo - 1);
            }
            return (mask & wanted) == wanted;
        }
    }
    return false;
}

bool catches_stop_signals(pid_t pid)
{
    return catches(pid, {SIGINT, SIGTERM});
}

// As a shell starts a program in the foreground: the signals' default
// actions, whatever the test runner was started with.
void default_signals()
{
    for (const int signo : {SIGINT, SIGTERM, SIGUSR1}) {
        (void)signal(signo, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

// A signal at each phase of a run ends it at once, every time, with the
// result of that phase: before the join the run says it was stopped (3);
// between probes, after the last probe and while the run ends by itself
// the summary is printed (0). Each phase many times, with the runs side by
// side and the cores kept busy, so that a signal lost in a pass of the loop
// (the loop then waiting with nothing due) shows as a run that does not
// end. A signal is sent only once the program catches it: one sent before
// would end it by its default action, which tells nothing.
TEST(CheckRun, ASignalAtAnyPhaseEndsTheRunAtOnce)
{
    struct phase {
        const char *name;
        std::vector<std::string> args;
        milliseconds signal_after; // from the start of the process
        int status;
        const char *output; // on standard output (status 0) or error (3)
    };
    const phase phases[] = {
        // Bring-up waits 100 ms before it binds: the signal goes as soon as
        // it is caught.
        {"before the join",
         {"-i", "127.0.0.1", "-t", "60"},
         milliseconds(0),
         3,
         "totemiba-check: stopped before the group 239.255.1.1 was joined on 127.0.0.1"},
        {"between probes",
         {"-i", "127.0.0.1", "-t", "60", "-r", "2"},
         milliseconds(700),
         0,
         "verdict: ok: 0 peers heard"},
        // Probes at the join and 1 s later; the run ends 1.5 s after the join.
        {"after the last probe",
         {"-i", "127.0.0.1", "-t", "1.5", "-r", "1"},
         milliseconds(1400),
         0,
         "verdict: ok: 0 peers heard"},
        // About when the run ends by itself, and so when it writes its summary.
        {"as the run ends",
         {"-i", "127.0.0.1", "-t", "0.2", "-r", "20"},
         milliseconds(330),
         0,
         "verdict: ok: 0 peers heard"},
    };
    constexpr int RUNS_PER_CASE = 12;
    // Far above a prompt end even under load; a lost signal waits for ever.
    constexpr milliseconds ENDS_WITHIN(4000);

    struct run_of {
        const phase *of;
        int signal;
        child c;
        steady_clock::time_point start;
        bool signalled = false;
        bool ended = false;
        bool hung = false; // killed for not ending after the signal
        int status = 0;
    };
    std::vector<run_of> runs;
    for (const phase &p : phases) {
        for (int signal : {SIGINT, SIGTERM}) {
            for (int i = 0; i < RUNS_PER_CASE; i++) {
                run_of r;
                r.of = &p;
                r.signal = signal;
                runs.push_back(r);
            }
        }
    }

    std::atomic<bool> loading{true};
    std::vector<std::thread> load;
    for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency() / 2); i++) {
        load.emplace_back([&loading] {
            while (loading.load(std::memory_order_relaxed)) {
            }
        });
    }

    // Batches of runs side by side, each signalled at its own time.
    constexpr std::size_t SIDE_BY_SIDE = 16;
    for (std::size_t first = 0; first < runs.size(); first += SIDE_BY_SIDE) {
        const std::size_t last = std::min(runs.size(), first + SIDE_BY_SIDE);
        for (std::size_t i = first; i < last; i++) {
            runs[i].start = steady_clock::now();
            runs[i].c = start_child(
                exec_body(TOTEMIBA_CHECK_FABRIC_PATH, runs[i].of->args, default_signals));
        }
        for (;;) {
            bool running = false;
            for (std::size_t i = first; i < last; i++) {
                run_of &r = runs[i];
                if (r.ended || r.c.pid <= 0) {
                    continue;
                }
                const auto now = steady_clock::now();
                if (!r.signalled && now - r.start >= r.of->signal_after &&
                    catches_stop_signals(r.c.pid)) {
                    kill(r.c.pid, r.signal);
                    r.signalled = true;
                }
                int status = 0;
                if (waitpid(r.c.pid, &status, WNOHANG) == r.c.pid) {
                    r.ended = true;
                    r.status = status;
                    continue;
                }
                if (now - r.start > r.of->signal_after + ENDS_WITHIN) {
                    kill(r.c.pid, SIGKILL);
                    (void)waitpid(r.c.pid, &r.status, 0);
                    r.ended = true;
                    r.hung = true;
                    continue;
                }
                running = true;
            }
            if (!running) {
                break;
            }
            std::this_thread::sleep_for(milliseconds(2));
        }
    }
    loading = false;
    for (std::thread &t : load) {
        t.join();
    }

    int missed = 0;
    int before_join = 0;
    int late_for_the_join = 0;
    for (const run_of &r : runs) {
        const child_run got = finish_child(r.c, false, 0, r.status, true);
        SCOPED_TRACE(std::string(r.of->name) + ", " + strsignal(r.signal));
        if (r.hung) {
            missed++;
            ADD_FAILURE() << "still running " << ENDS_WITHIN.count()
                          << " ms after the signal; stderr: " << got.err;
            continue;
        }
        ASSERT_TRUE(WIFEXITED(r.status)) << "ended by the signal itself";
        int status = r.of->status;
        const char *output = r.of->output;
        // A loaded machine may let the join come before the test sends the
        // signal: the run then ends as one stopped between probes.
        if (status == 3) {
            before_join++;
            if (WEXITSTATUS(r.status) == 0) {
                late_for_the_join++;
                status = 0;
                output = "verdict: ok: 0 peers heard";
            }
        }
        EXPECT_EQ(WEXITSTATUS(r.status), status) << got.err;
        EXPECT_TRUE(contains(status == 0 ? got.out : got.err, output)) << got.out << got.err;
    }
    EXPECT_EQ(missed, 0) << "of " << runs.size() << " runs";
    EXPECT_LE(late_for_the_join * 2, before_join) << "the phase before the join was not tested";
}

// SIGUSR1 prints the summary so far, in the run's form, each time it is
// sent, and the run goes on to its own end and summary. Sent before the
// join, it says on standard error that there is none yet. Every summary
// gives the time from the start to the join. A storm of them hides no
// SIGTERM.
TEST(CheckRun, SigusrOnePrintsTheSummarySoFarAndTheRunGoesOn)
{
    const std::string not_yet =
        "totemiba-check: no summary yet: the group 239.255.1.1 is not joined on 127.0.0.1";
    for (const bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "--json" : "text");
        std::vector<std::string> args = {"-i", "127.0.0.1", "-t", "1.5", "-r", "20", "-g", "0.5"};
        if (as_json) {
            args.push_back("--json");
        }
        const child c = start_child(exec_body(TOTEMIBA_CHECK_FABRIC_PATH, args, default_signals));
        // The first as soon as it is caught (before the join, as a rule),
        // then one every 100 ms until three summaries so far came.
        const std::string so_far = as_json ? "\"final\":false" : "totemiba-check statistics so far";
        steady_clock::time_point last{};
        int status = 0;
        bool exited = false;
        const bool met = wait_for(
            c,
            [&](const std::string &out) {
                std::size_t count = 0;
                for (std::size_t at = out.find(so_far); at != std::string::npos;
                     at = out.find(so_far, at + 1)) {
                    count++;
                }
                if (count >= 3) {
                    return true;
                }
                if (steady_clock::now() - last >= milliseconds(100) && catches(c.pid, {SIGUSR1})) {
                    kill(c.pid, SIGUSR1);
                    last = steady_clock::now();
                }
                return false;
            },
            &status, &exited);
        const child_run r = finish_child(c, met, 0, status, exited);
        ASSERT_TRUE(met) << "the run ended before three summaries so far: " << r.out << r.err;
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
        for (const std::string &line : stdout_capture::split_lines(r.err)) {
            EXPECT_EQ(line, not_yet);
        }

        // Each summary's duration, in order, and its join time.
        std::vector<double> durations;
        std::vector<double> joins;
        std::vector<bool> finals;
        if (as_json) {
            for (const std::string &line : stdout_capture::split_lines(r.out)) {
                json doc = json_of(line + "\n");
                finals.push_back(doc["final"] == true);
                durations.push_back(doc.value("duration_s", -1.0));
                joins.push_back(doc.value("joined_after_s", -1.0));
            }
        } else {
            const std::vector<std::string> lines = stdout_capture::split_lines(r.out);
            for (std::size_t i = 0; i + 1 < lines.size(); i++) {
                if (lines[i].rfind("--- 127.0.0.1 totemiba-check statistics", 0) != 0) {
                    continue;
                }
                finals.push_back(lines[i] == "--- 127.0.0.1 totemiba-check statistics ---");
                // run ID, D s, ..., joined after J s
                double duration = -1;
                double join = -1;
                char id[17];
                EXPECT_EQ(
                    std::sscanf(lines[i + 1].c_str(), "run %16[0-9a-f], %lf s,", id, &duration), 2)
                    << lines[i + 1];
                const std::size_t at = lines[i + 1].rfind(", joined after ");
                EXPECT_NE(at, std::string::npos) << lines[i + 1];
                if (at != std::string::npos) {
                    EXPECT_EQ(std::sscanf(lines[i + 1].c_str() + at, ", joined after %lf s", &join),
                              1);
                    EXPECT_EQ(lines[i + 1].substr(lines[i + 1].size() - 2), " s");
                }
                durations.push_back(duration);
                joins.push_back(join);
            }
            EXPECT_TRUE(contains(r.out, "verdict: ok: 0 peers heard")) << r.out;
        }
        ASSERT_GE(finals.size(), 4u) << r.out;
        for (std::size_t i = 0; i < finals.size(); i++) {
            SCOPED_TRACE("summary " + std::to_string(i));
            EXPECT_EQ(finals[i], i + 1 == finals.size()) << r.out;
            // The transport waits 100 ms before it binds.
            EXPECT_GE(joins[i], 0.1);
            EXPECT_EQ(joins[i], joins[0]);
            if (i > 0) {
                EXPECT_GE(durations[i], durations[i - 1]) << r.out;
            }
        }
        EXPECT_GE(durations.back(), 1.5) << "the run went on to its end";
        EXPECT_LT(durations.back(), 1.5 + 1.0);
    }

    // A storm of SIGUSR1 and then a SIGTERM: the run ends at once, with its
    // summary.
    const child c = start_child(exec_body(
        TOTEMIBA_CHECK_FABRIC_PATH, {"-i", "127.0.0.1", "-t", "60", "-r", "20"}, default_signals));
    int status = 0;
    bool exited = false;
    const bool joined = wait_for(
        c,
        [&](const std::string &out) {
            if (catches(c.pid, {SIGUSR1})) {
                kill(c.pid, SIGUSR1);
            }
            return contains(out, "statistics so far");
        },
        &status, &exited);
    const auto storm = steady_clock::now();
    for (int i = 0; joined && i < 2000; i++) {
        kill(c.pid, SIGUSR1);
    }
    if (joined) {
        kill(c.pid, SIGTERM);
    }
    const bool ended = joined && !wait_for(c, nullptr, &status, &exited);
    const child_run r = finish_child(c, false, ended ? 0 : SIGKILL, status, exited);
    ASSERT_TRUE(joined) << r.out << r.err;
    EXPECT_TRUE(ended && steady_clock::now() - storm < milliseconds(10000)) << r.err;
    ASSERT_TRUE(WIFEXITED(r.status));
    EXPECT_EQ(WEXITSTATUS(r.status), 0) << r.err;
    const std::size_t final_at = r.out.rfind("--- 127.0.0.1 totemiba-check statistics ---\n");
    ASSERT_NE(final_at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("statistics so far", final_at), std::string::npos) << "the last is final";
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

// What the check was asked to print cannot reach standard output: closed
// at the start, full, or a pipe nobody reads. Each gives a line naming
// what was lost and a status that is not success: 6 for the help and the
// version, as the driver gives; 3 for a run, whose summary is its result
// (a closed output is refused before the run).
TEST(CheckRun, OutputThatCannotBeWrittenGivesALineAndAStatus)
{
    enum output { CLOSED, FULL };
    struct Case {
        std::vector<std::string> args;
        output to;
        int status;
        const char *line;
    };
    const Case cases[] = {
        {{"-h"}, CLOSED, 6, "cannot write the help to standard output: Bad file descriptor"},
        {{"-h"}, FULL, 6, "cannot write the help to standard output: No space left on device"},
        {{"--version"},
         CLOSED,
         6,
         "cannot write the version to standard output: Bad file descriptor"},
        {{"--version"},
         FULL,
         6,
         "cannot write the version to standard output: No space left on device"},
        {{"-i", "127.0.0.1", "-t", "60"},
         CLOSED,
         3,
         "cannot write the summary to standard output: Bad file descriptor"},
        // Long enough to give no warning (check_shortest_run_ms).
        {{"-i", "127.0.0.1", "-t", "0.2", "-r", "100", "-g", "0.05"},
         FULL,
         3,
         "cannot write the summary to standard output: No space left on device"},
        {{"-i", "127.0.0.1", "-t", "0.2", "-r", "100", "-g", "0.05", "--json"},
         FULL,
         3,
         "cannot write the summary to standard output: No space left on device"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front() + (c.to == CLOSED ? " >&-" : " >/dev/full"));
        const output to = c.to;
        const child_run r = run_child(TOTEMIBA_CHECK_FABRIC_PATH, c.args, nullptr, 0, false, [to] {
            if (to == CLOSED) {
                (void)close(STDOUT_FILENO);
            } else {
                const int full = open("/dev/full", O_WRONLY);
                (void)dup2(full, STDOUT_FILENO);
                (void)close(full);
            }
        });
        ASSERT_FALSE(r.timed_out);
        ASSERT_TRUE(WIFEXITED(r.status));
        EXPECT_EQ(WEXITSTATUS(r.status), c.status);
        EXPECT_EQ(r.err, std::string("totemiba-check: ") + c.line + "\n");
    }
}

// With --json every run that ends gives one object on standard output,
// one that could not run too: its status, "usage" or "error", and the line
// standard error got. Its text in ASCII, whatever a user typed: a byte that
// is not UTF-8 is U+FFFD.
json failure_object(const char *node, const char *address, int status, const char *verdict,
                    const std::string &error)
{
    json d = json::object();
    d["program"] = "totemiba-check";
    d["version"] = "0.2.0";
    d["node"] = node != nullptr ? json(node) : json(nullptr);
    d["address"] = address != nullptr ? json(address) : json(nullptr);
    d["status"] = status;
    d["verdict"] = verdict;
    d["error"] = error;
    return d;
}

TEST(CheckRun, WithJsonAFailedRunStillGivesOneObject)
{
    const std::string program = TOTEMIBA_CHECK_FABRIC_PATH;
    struct Case {
        std::vector<std::string> args;
        int status;
        json object;
    };
    const Case cases[] = {
        {{"--json", "-i", "300.1.1.1"},
         2,
         failure_object(nullptr, "300.1.1.1", 2, "usage",
                        program + ": -i wants a local IPv4 address or network, not '300.1.1.1'")},
        // Typed by a user: quotes, a backslash and a control byte; UTF-8, and
        // a byte that is not.
        {{"-i", "127.0.0.1", "-p", "\"\\\x1b", "--json"},
         2,
         failure_object(nullptr, "127.0.0.1", 2, "usage",
                        program + ": -p wants a port from 1 to 65535, not '\"\\\x1b'")},
        {{"-i", "127.0.0.1", "-p", "\xc3\xa9\xff\x7f", "--json"},
         2,
         failure_object(nullptr, "127.0.0.1", 2, "usage",
                        program +
                            ": -p wants a port from 1 to 65535, not '\xc3\xa9\xef\xbf\xbd\x7f'")},
        // --json abbreviated, on a line that stops before it is read.
        {{"-x", "--js", "-i", "127.0.0.1"},
         2,
         failure_object(nullptr, nullptr, 2, "usage", program + ": unknown option -x")},
        {{"-i", "127.0.0.1", "-S", "2000", "--json"},
         2,
         failure_object("127.0.0.1", "127.0.0.1", 2, "usage",
                        "totemiba-check: -S 2000 is above the port's active MTU of 1024 bytes: a "
                        "larger datagram would not travel")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.front());
        const run_result r = run(TOTEMIBA_CHECK_FABRIC_PATH, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(json_of(r.out), c.object) << r.out;
    }

    // The real transport, where this host has no RDMA device: status 3.
    struct stat st;
    if (stat("/dev/infiniband/rdma_cm", &st) == 0) {
        return;
    }
    const run_result none = run(TOTEMIBA_CHECK_PATH, {"-i", "127.0.0.1", "-q", "--json"});
    EXPECT_EQ(none.status, 3);
    EXPECT_EQ(json_of(none.out),
              failure_object(nullptr, "127.0.0.1", 3, "error",
                             "totemiba-check: the transport could not come up on 127.0.0.1 "
                             "(state failed); its last step: couldn't create rdma channel"))
        << none.out;
}

} // namespace
