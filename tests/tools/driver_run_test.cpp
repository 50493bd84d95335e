// The built driver run as a process: on the simulated fabric, where it goes
// all the way to a delivered message, and as installed, on this host's real
// rdma-core, where it stops at the first step the host cannot do. Its
// standard output goes to a file, as when an engineer redirects it, and it
// ends the way it always ends: killed.

#include "tests/support/driver_trace.h"
#include "tests/support/stdout_capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds WAIT_LIMIT(30000);
constexpr milliseconds WAIT_STEP(20);

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool contains_line(const std::string &text, const std::string &line)
{
    for (const std::string &l : stdout_capture::split_lines(text)) {
        if (l == line) {
            return true;
        }
    }
    return false;
}

struct child_run {
    std::string out;
    std::string err;
    int status = 0;
    bool condition_met = false;
    bool still_running = false; // when the condition was met
};

// Start `program` with `args`, standard output and error to files; wait
// until `condition` holds for the output so far (or the child ends), then
// send `signal` (0: wait for the exit instead). With `netns`, the child
// runs in a network namespace of its own, with no route anywhere.
child_run run_child(const std::string &program, const std::vector<std::string> &args,
                    const std::function<bool(const std::string &)> &condition, int signal,
                    bool netns = false)
{
    child_run result;
    static int serial = 0;
    const std::string base = testing::TempDir() + "totemiba-run-" + std::to_string(getpid()) + "-" +
                             std::to_string(serial++);
    const std::string out_path = base + ".out";
    const std::string err_path = base + ".err";

    const pid_t pid = fork();
    if (pid == 0) {
        if (netns && unshare(CLONE_NEWNET) != 0) {
            _exit(126);
        }
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(126);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    EXPECT_GT(pid, 0);
    if (pid <= 0) {
        return result;
    }

    bool exited = false;
    const auto deadline = steady_clock::now() + WAIT_LIMIT;
    while (steady_clock::now() < deadline) {
        if (waitpid(pid, &result.status, WNOHANG) == pid) {
            exited = true;
            break;
        }
        if (condition && condition(read_file(out_path))) {
            result.condition_met = true;
            break;
        }
        std::this_thread::sleep_for(WAIT_STEP);
    }
    if (!exited) {
        result.still_running = true;
        kill(pid, signal != 0 ? signal : SIGKILL);
        waitpid(pid, &result.status, 0);
    }
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return result;
}

TEST(DriverRun, OnTheFabricItJoinsSendsAndDeliversItsMessage)
{
    // The last -i counts; the first is never looked at.
    const child_run run = run_child(
        TOTEMIBA_TEST_FABRIC_PATH, {"-i", "192.0.2.7", "-i", "127.0.0.1"},
        [](const std::string &out) {
            return contains_line(out, "mcast_cq_send_event_fn, res of ibv_poll_cq=1");
        },
        SIGTERM);
    ASSERT_TRUE(run.condition_met) << run.out << run.err;

    std::vector<std::string> expected = driver_bring_up_trace("127.0.0.1");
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
    expected.insert(expected.end(), after_bring_up.begin(), after_bring_up.end());
    EXPECT_EQ(stdout_capture::split_lines(run.out), expected);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(WIFSIGNALED(run.status) && WTERMSIG(run.status) == SIGTERM);
}

TEST(DriverRun, KilledItLeavesEveryLineInTheFile)
{
    // Without an RDMA device the first step fails; with one, later lines vary.
    struct stat st;
    const bool no_rdma_cm = stat("/dev/infiniband/rdma_cm", &st) != 0;
    for (int signal : {SIGTERM, SIGINT}) {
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

TEST(DriverRun, WithoutAUsableAddressItExitsTwoAndStartsNothing)
{
    struct Case {
        std::vector<std::string> args;
        bool netns; // a name is looked up: keep the lookup off every network
    };
    const Case cases[] = {
        {{}, false},
        {{"-i"}, false},
        {{"-i", "::1"}, false},
        {{"-i", "no-such-host-anywhere"}, true},
        {{"-i", ""}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.args.size() << " arguments");
        const child_run run = run_child(TOTEMIBA_TEST_PATH, c.args, nullptr, 0, c.netns);
        if (c.netns && WIFEXITED(run.status) && WEXITSTATUS(run.status) == 126) {
            std::cerr << "no network namespace here: case left out\n";
            continue;
        }
        EXPECT_FALSE(run.still_running);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 2) << run.status;
        EXPECT_EQ(run.out, "");
        const std::vector<std::string> errors = stdout_capture::split_lines(run.err);
        ASSERT_FALSE(errors.empty());
        EXPECT_EQ(errors.back().rfind("usage: ", 0), 0u) << run.err;
    }
}

} // namespace
