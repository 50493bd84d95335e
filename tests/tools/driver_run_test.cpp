// The built driver run as a process: on the simulated fabric, where it goes
// all the way to a delivered message, and as installed, on this host's real
// rdma-core, where it stops at the first step the host cannot do. Its
// standard output goes to a file, as when an engineer redirects it, and it
// ends the way it always ends: killed.

#include "tests/support/driver_trace.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/child_run.h"
#include "tests/support/stdout_capture.h"
#include "tools/driver.h"
#include "totem_version.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool contains_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : stdout_capture::split_lines(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

bool exited_with(const child_run &run, int code)
{
    return !run.still_running && WIFEXITED(run.status) && WEXITSTATUS(run.status) == code;
}

// The standard output of a run on the fabric with -i 127.0.0.1, up to the
// test message's send completion.
// The whole standard output of a run on the fabric, once its own message
// is back and its send completed.
std::vector<std::string> fabric_run_trace()
{
    std::vector<std::string> lines = driver_bring_up_trace("127.0.0.1");
    const std::vector<std::string> after_bring_up = {
        "in totemiba_mcast_flush_send: called ibv_post_send with res=0, msg_len=9;, qp_num=17, "
        "qkey=1234567",
        // Its own datagram comes back from the group.
        "in mcast_cq_recv_event_fn res=1",
        "in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[0].byte_len=49",
        "IN iba_deliver_fn calling main_deliver_fn with bytes=49",
        "deliver_fn: Received message asdfasdf",
        "mcast_cq_send_event_fn, res of ibv_poll_cq=1",
    };
    lines.insert(lines.end(), after_bring_up.begin(), after_bring_up.end());
    return lines;
}
const std::vector<std::string> FABRIC_RUN = fabric_run_trace();

// Exit status 2, nothing on standard output, the usage line last on
// standard error.
void expect_usage_failure(const child_run &run);

bool fabric_run_done(const std::string &out)
{
    return contains_line(out, FABRIC_RUN.back());
}

TEST(DriverRun, OnTheFabricItJoinsSendsAndDeliversItsMessage)
{
    // The last -i counts; the first is never looked at. An unknown option is
    // skipped after getopt's diagnostic; other arguments are ignored.
    const child_run run = run_child(TOTEMIBA_TEST_FABRIC_PATH,
                                    {"-i", "192.0.2.7", "-x", "-i", "127.0.0.1", "leftover"},
                                    fabric_run_done, SIGTERM);
    ASSERT_TRUE(run.condition_met) << run.out << run.err;

    EXPECT_EQ(stdout_capture::split_lines(run.out), FABRIC_RUN);
    EXPECT_EQ(run.err, std::string(TOTEMIBA_TEST_FABRIC_PATH) + ": invalid option -- 'x'\n");
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM);
}

// A receive depth changes nothing a good run prints; one the transport does
// not take is a usage error, said with the text given.
TEST(DriverRun, TheReceiveDepthIsASettingThatAGoodRunDoesNotShow)
{
    const child_run good =
        run_child(TOTEMIBA_TEST_FABRIC_PATH, {"--recv-depth", "8", "-i", "127.0.0.1"},
                  fabric_run_done, SIGTERM);
    ASSERT_TRUE(good.condition_met) << good.out << good.err;
    EXPECT_EQ(stdout_capture::split_lines(good.out), FABRIC_RUN);
    EXPECT_EQ(good.err, "");

    for (const char *depth : {"0", "16385", "-1", "8x", ""}) {
        SCOPED_TRACE(depth);
        const child_run run = run_child(TOTEMIBA_TEST_FABRIC_PATH,
                                        {"-i", "127.0.0.1", "--recv-depth", depth}, nullptr, 0);
        expect_usage_failure(run);
        EXPECT_EQ(stdout_capture::split_lines(run.err).front(),
                  std::string(TOTEMIBA_TEST_FABRIC_PATH) +
                      ": --recv-depth wants a number of receives from 1 to 16384, not '" + depth +
                      "'");
    }
}

TEST(DriverRun, HelpAndVersionGoToStandardOutputAndExitZero)
{
    const std::string path = TOTEMIBA_TEST_PATH;
    const std::string version = "totemiba-test " TOTEM_VERSION "\n";
    struct Case {
        std::vector<std::string> args;
        bool help;
    };
    const Case cases[] = {
        {{"-h"}, true},
        {{"--help"}, true},
        // With an address as well: nothing is started.
        {{"-i", "127.0.0.1", "--help"}, true},
        {{"--version"}, false},
        {{"-i", "127.0.0.1", "--version"}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args.back());
        const child_run run = run_child(path, c.args, nullptr, 0);
        EXPECT_TRUE(exited_with(run, EXIT_OK)) << run.status;
        EXPECT_EQ(run.err, "");
        if (!c.help) {
            EXPECT_EQ(run.out, version);
            continue;
        }
        const std::vector<std::string> lines = stdout_capture::split_lines(run.out);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "usage: " + path + " -i ADDRESS");
        // A user reading the help must learn that a good run does not end
        // by itself.
        EXPECT_NE(run.out.find("A run lasts until it is interrupted"), std::string::npos)
            << run.out;
        for (const char *option : {"  -i ADDRESS", "  -h, --help", "      --version"}) {
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string &l) {
                return l.rfind(option, 0) == 0;
            })) << option;
        }
    }
}

// The line the driver writes on standard error when its trace is lost.
std::string trace_lost(int error)
{
    return std::string("totemiba-test: cannot write the trace to standard output: ") +
           strerror(error) + "\n";
}

TEST(DriverRun, ATraceThatCannotBeWrittenIsSaidOnceAndEndsTheRun)
{
    // Every write fails (no space left) or there is no standard output at
    // all: nothing is started.
    const std::function<void()> to_full = [] {
        const int full = open("/dev/full", O_WRONLY);
        if (full < 0 || dup2(full, STDOUT_FILENO) < 0) {
            _exit(126);
        }
    };
    const std::function<void()> closed = [] { close(STDOUT_FILENO); };
    for (const auto &[name, setup, error] :
         {std::tuple{"/dev/full", to_full, ENOSPC}, std::tuple{"closed", closed, EBADF}}) {
        SCOPED_TRACE(name);
        const child_run run =
            run_child(TOTEMIBA_TEST_PATH, {"-i", "127.0.0.1"}, nullptr, 0, false, setup);
        EXPECT_TRUE(exited_with(run, EXIT_TRACE)) << run.status << run.out;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, trace_lost(error));
    }

    // Standard output stops taking lines in the middle of a run (a file at
    // its size limit): the line that fails is the transport's own, written
    // from its timer or from a descriptor's handler, or one of the driver's
    // callbacks'. Standard error goes to a pipe, which has no size limit.
    for (const char *first_lost :
         {"mcast_bind", "mcast_rdma_event_fn MULTICAST_JOIN", "Entering iface_change_fn",
          "deliver_fn: Received message asdfasdf"}) {
        SCOPED_TRACE(first_lost);
        const auto cut = std::find(FABRIC_RUN.begin(), FABRIC_RUN.end(), first_lost);
        ASSERT_NE(cut, FABRIC_RUN.end());
        const std::vector<std::string> written(FABRIC_RUN.begin(), cut);
        rlim_t size = 0;
        for (const std::string &line : written) {
            size += line.size() + 1;
        }
        int err_pipe[2];
        ASSERT_EQ(pipe2(err_pipe, O_CLOEXEC), 0);
        const int err_in = err_pipe[1];
        const child_run run = run_child(
            TOTEMIBA_TEST_FABRIC_PATH, {"-i", "127.0.0.1"}, nullptr, 0, false, [size, err_in] {
                // A write beyond the limit fails with EFBIG.
                signal(SIGXFSZ, SIG_IGN);
                const rlimit limit{size, size};
                if (dup2(err_in, STDERR_FILENO) < 0 || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
                    _exit(126);
                }
            });
        close(err_pipe[1]);
        std::string err;
        char chunk[256];
        ssize_t n;
        while ((n = read(err_pipe[0], chunk, sizeof(chunk))) > 0) {
            err.append(chunk, static_cast<std::size_t>(n));
        }
        close(err_pipe[0]);
        EXPECT_TRUE(exited_with(run, EXIT_TRACE)) << run.status;
        EXPECT_EQ(stdout_capture::split_lines(run.out), written);
        EXPECT_EQ(err, trace_lost(EFBIG));
    }
}

TEST(DriverRun, WithTooFewDescriptorsForThePollLoopItSaysSoAndExitsThree)
{
    const child_run run = run_child(TOTEMIBA_TEST_PATH, {"-i", "127.0.0.1"}, nullptr, 0, false, [] {
        // Standard input, output and error and one more: the loop's
        // wake-up pipe needs two.
        const rlimit limit{4, 4};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            _exit(126);
        }
    });
    EXPECT_TRUE(exited_with(run, EXIT_POLL_CREATE)) << run.status;
    EXPECT_EQ(stdout_capture::split_lines(run.out),
              driver_bring_up_trace("127.0.0.1", DRIVER_TRACE_TO_FAMILY));
    EXPECT_EQ(run.err, "totemiba-test: cannot create the poll loop: Too many open files\n");
}

TEST(DriverRun, APollLoopThatFailsEndsTheRunWithALine)
{
    // With a descriptor limit of 0, poll() refuses any set (EINVAL). The
    // loop waits without a timeout once the transport has joined: a stop
    // and a continue have it call poll() again.
    const child c = start_child(exec_body(TOTEMIBA_TEST_FABRIC_PATH, {"-i", "127.0.0.1"}, [] {
        // The sanitizer's leak check at exit needs a descriptor; with the
        // limit at 0 it would fail the run.
        const char *options = getenv("ASAN_OPTIONS");
        const std::string with_leaks_off =
            std::string(options != nullptr ? options : "") + ":detect_leaks=0";
        setenv("ASAN_OPTIONS", with_leaks_off.c_str(), 1);
    }));
    int status = 0;
    bool exited = false;
    const bool met = wait_for(c, fabric_run_done, &status, &exited);
    if (met) {
        rlimit limit{};
        EXPECT_EQ(prlimit(c.pid, RLIMIT_NOFILE, nullptr, &limit), 0);
        limit.rlim_cur = 0;
        EXPECT_EQ(prlimit(c.pid, RLIMIT_NOFILE, &limit, nullptr), 0);
        kill(c.pid, SIGSTOP);
        kill(c.pid, SIGCONT);
    }
    const child_run run = finish_child(c, met, 0, status, exited);
    ASSERT_TRUE(run.condition_met) << run.out << run.err;
    EXPECT_TRUE(exited_with(run, EXIT_POLL_RUN)) << run.status;
    EXPECT_EQ(stdout_capture::split_lines(run.out), FABRIC_RUN);
    EXPECT_EQ(run.err, "totemiba-test: the poll loop failed: Invalid argument\n");
}

TEST(DriverRun, NoMemoryForThePollLoopOrTheTransportIsSaidAndEndsTheRun)
{
    // The driver's own main, in a child of this process, with the k-th heap
    // allocation of its run failing (the 0th is the interface
    // configuration's), for every k until the run reaches its loop.
    const std::vector<std::string> until_create =
        driver_bring_up_trace("127.0.0.1", DRIVER_TRACE_TO_FAMILY);
    const std::vector<std::string> until_initialize =
        driver_bring_up_trace("127.0.0.1", DRIVER_TRACE_TO_INITIALIZE);
    int poll_create_failures = 0;
    int initialize_failures = 0;
    bool loop_reached = false;
    for (int k = 1; k < 100 && !loop_reached; k++) {
        SCOPED_TRACE(testing::Message() << "allocation " << k);
        const child c = start_child([k] {
            std::string args[] = {"totemiba-test", "-i", "127.0.0.1"};
            char *argv[] = {args[0].data(), args[1].data(), args[2].data(), nullptr};
            optind = 0;
            alloc_hook::fail_after(k);
            const int res = totemiba_test_main(3, argv);
            alloc_hook::fail_after(-1);
            std::fflush(nullptr);
            _exit(res);
        });
        int status = 0;
        bool exited = false;
        const bool met = wait_for(
            c, [](const std::string &out) { return contains_line(out, "pollrun"); }, &status,
            &exited);
        const child_run run = finish_child(c, met, SIGKILL, status, exited);
        if (run.condition_met) {
            loop_reached = true;
            continue;
        }
        const std::vector<std::string> lines = stdout_capture::split_lines(run.out);
        if (exited_with(run, EXIT_POLL_CREATE)) {
            // Every failure inside poll_create comes before any inside
            // totemiba_initialize.
            EXPECT_EQ(initialize_failures, 0);
            poll_create_failures++;
            EXPECT_EQ(lines, until_create);
            EXPECT_EQ(run.err,
                      "totemiba-test: cannot create the poll loop: Cannot allocate memory\n");
        } else if (exited_with(run, EXIT_TRANSPORT)) {
            initialize_failures++;
            EXPECT_EQ(lines, until_initialize);
            EXPECT_EQ(run.err,
                      "totemiba-test: cannot start the transport: Cannot allocate memory\n");
        } else {
            ADD_FAILURE() << "status " << run.status << "\n" << run.out << run.err;
        }
    }
    EXPECT_TRUE(loop_reached);
    EXPECT_GT(poll_create_failures, 0);
    EXPECT_GT(initialize_failures, 0);
}

TEST(DriverRun, KilledItLeavesEveryLineInTheFile)
{
    // Without an RDMA device the first step fails; with one, later lines vary.
    struct stat st;
    const bool no_rdma_cm = stat("/dev/infiniband/rdma_cm", &st) != 0;
    // Every signal that ends a process and can be caught: its lines of the
    // pass it came in are written before it ends the run.
    for (int signal : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF,
                       SIGPOLL, SIGPWR, SIGSTKFLT}) {
        SCOPED_TRACE(strsignal(signal));
        const auto stopped_at = std::make_shared<steady_clock::time_point>();
        const child_run run = run_child(
            TOTEMIBA_TEST_PATH, {"-i", "127.0.0.1"},
            [&](const std::string &out) {
                const bool done = no_rdma_cm ? contains_line(out, "couldn't create rdma channel")
                                             : contains_line(out, "mcast_bind");
                if (!done) {
                    return false;
                }
                // It keeps running after the failure, until it is killed.
                if (*stopped_at == steady_clock::time_point{}) {
                    *stopped_at = steady_clock::now();
                }
                return steady_clock::now() - *stopped_at > milliseconds(300);
            },
            signal);
        ASSERT_TRUE(run.condition_met) << run.out << run.err;
        EXPECT_TRUE(run.still_running);

        std::vector<std::string> expected =
            driver_bring_up_trace("127.0.0.1", DRIVER_TRACE_TO_BIND);
        if (no_rdma_cm) {
            expected.emplace_back("couldn't create rdma channel");
        }
        std::vector<std::string> lines = stdout_capture::split_lines(run.out);
        if (!no_rdma_cm && lines.size() > expected.size()) {
            lines.resize(expected.size());
        }
        EXPECT_EQ(lines, expected);
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == signal);
    }
}

// The system call the process `pid` is in now ("running" when none).
std::string syscall_of(pid_t pid)
{
    std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/syscall").c_str(), "r");
    if (f == nullptr) {
        return "";
    }
    char word[64] = "";
    const int got = std::fscanf(f, "%63s", word);
    std::fclose(f);
    return got == 1 ? word : "";
}

TEST(DriverRun, KilledWhileItWaitsItHasWrittenEveryLineToAFileOrAPipe)
{
    // SIGKILL cannot be caught: a run killed while its loop waits must have
    // written every line of the passes before. To a file, and to a pipe
    // whose reader copies it to the file.
    const std::function<void()> to_pipe = [] {
        int fds[2];
        if (pipe(fds) != 0) {
            _exit(126);
        }
        const pid_t reader = fork();
        if (reader == 0) {
            dup2(fds[0], STDIN_FILENO);
            close(fds[0]);
            close(fds[1]);
            execlp("cat", "cat", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (reader < 0 || dup2(fds[1], STDOUT_FILENO) < 0) {
            _exit(126);
        }
        close(fds[0]);
        close(fds[1]);
    };
    for (const auto &[name, setup] :
         {std::pair<const char *, std::function<void()>>{"file", nullptr},
          std::pair<const char *, std::function<void()>>{"pipe", to_pipe}}) {
        SCOPED_TRACE(name);
        const child c =
            start_child(exec_body(TOTEMIBA_TEST_FABRIC_PATH, {"-i", "127.0.0.1"}, setup));
        int status = 0;
        bool exited = false;
        const bool met = wait_for(c, fabric_run_done, &status, &exited);
        ASSERT_TRUE(met) << status;
        // Nothing more happens on the fabric: the loop waits in ppoll(2)
        // (x86_64: 271; aarch64: 73).
        std::string in;
        for (int i = 0; i < 100; i++) {
            in = syscall_of(c.pid);
            if (in == "271" || in == "73") {
                break;
            }
            usleep(10000);
        }
        EXPECT_TRUE(in == "271" || in == "73") << in;
        const child_run run = finish_child(c, met, SIGKILL, status, exited);
        EXPECT_EQ(stdout_capture::split_lines(run.out), FABRIC_RUN);
        EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGKILL);
    }
}

void expect_usage_failure(const child_run &run)
{
    EXPECT_FALSE(run.still_running);
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << run.status;
    EXPECT_EQ(run.out, "");
    const std::vector<std::string> errors = stdout_capture::split_lines(run.err);
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.back().rfind("usage: ", 0), 0u) << run.err;
}

TEST(DriverRun, WithoutAUsableAddressItExitsTwoAndStartsNothing)
{
    const std::vector<std::vector<std::string>> cases = {{}, {"-i"}, {"-i", "::1"}};
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(testing::Message() << args.size() << " arguments");
        expect_usage_failure(run_child(TOTEMIBA_TEST_PATH, args, nullptr, 0));
    }
}

// A name is looked up: the lookup is kept off every network, in a network
// namespace of its own.
TEST(DriverRun, AnAddressThatDoesNotResolveExitsTwoAndStartsNothing)
{
    const std::vector<std::vector<std::string>> cases = {{"-i", "no-such-host-anywhere"},
                                                         {"-i", ""}};
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args.back());
        const child_run run = run_child(TOTEMIBA_TEST_PATH, args, nullptr, 0, true);
        if (WIFEXITED(run.status) && WEXITSTATUS(run.status) == 126) {
            GTEST_SKIP() << "no network namespace can be made here (root, or unprivileged user "
                            "namespaces, is needed)";
        }
        expect_usage_failure(run);
    }
}

} // namespace
