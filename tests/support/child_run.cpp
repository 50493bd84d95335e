/*
 * Runs a program or a body of code in a forked child and collects its output through temporary
 * files. run_child chains the steps: exec_body builds the body, start_child forks, wait_for polls
 * for the child's exit and checks its output, and finish_child ends the child if needed, reads the
 * files and removes them. The status and exited flag from wait_for must reach finish_child, since
 * a reaped child cannot be waited for again.
 */
#include "tests/support/child_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace
{

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr milliseconds WAIT_STEP(20);

std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

child start_child(const std::function<void()> &body, bool netns)
{
    child c;
    static int serial = 0;
    // Fixed before the fork so that parent and child use the same paths; pid and serial keep test
    // processes and successive children apart.
    const std::string base = testing::TempDir() + "totemiba-run-" + std::to_string(getpid()) + "-" +
                             std::to_string(serial++);
    c.out_path = base + ".out";
    c.err_path = base + ".err";

    c.pid = fork();
    if (c.pid == 0) {
        if (netns && unshare(CLONE_NEWNET) != 0) {
            _exit(126);
        }
        const int out = open(c.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const int err = open(c.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (out < 0 || err < 0 || dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0) {
            _exit(126);
        }
        body();
        // Reached only if the body returns. _exit skips the exit handlers and unflushed stdio
        // buffers inherited from the parent.
        _exit(127);
    }
    EXPECT_GT(c.pid, 0) << "fork failed";
    return c;
}

std::function<void()> exec_body(const std::string &program, const std::vector<std::string> &args,
                                const std::function<void()> &setup)
{
    // Captures by copy, so the strings argv points into are still alive at execv.
    return [=] {
        if (setup) {
            setup();
        }
        (void)close_range(3, ~0U, 0);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &arg : args) {
            argv.push_back(const_cast<char *>(arg.c_str()));
        }
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    };
}

bool wait_for(const child &c, const std::function<bool(const std::string &)> &condition,
              int *status, bool *exited)
{
    const auto deadline = steady_clock::now() + CHILD_WAIT_LIMIT;
    while (steady_clock::now() < deadline) {
        // Checked before the output: a child that printed the awaited text but has already ended
        // gives false, with *exited set.
        if (waitpid(c.pid, status, WNOHANG) == c.pid) {
            *exited = true;
            return false;
        }
        if (condition && condition(read_file(c.out_path))) {
            return true;
        }
        std::this_thread::sleep_for(WAIT_STEP);
    }
    return false;
}

child_run finish_child(const child &c, bool condition_met, int signal, int status, bool exited)
{
    child_run result;
    result.condition_met = condition_met;
    result.status = status;
    // With pid -1, kill and waitpid below would act on processes other than this child.
    if (c.pid <= 0) {
        return result;
    }
    // A child not yet seen to end is waited for once its condition was met.
    if (!exited && signal == 0 && condition_met) {
        (void)wait_for(c, nullptr, &result.status, &exited);
    }
    if (!exited) {
        result.still_running = true;
        if (signal != 0 && signal != SIGKILL) {
            kill(c.pid, signal);
            (void)wait_for(c, nullptr, &result.status, &exited);
        }
        // A requested SIGKILL gets here without a wait and is not a timeout; any other nonzero
        // signal first gives the child a fresh CHILD_WAIT_LIMIT, up to 30 s more.
        if (!exited) {
            // Not ended by the signal, or by itself within the limit.
            result.timed_out = signal != SIGKILL;
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &result.status, 0);
        }
    }
    // Read once the child is reaped, so the files hold everything it wrote.
    result.out = read_file(c.out_path);
    result.err = read_file(c.err_path);
    unlink(c.out_path.c_str());
    unlink(c.err_path.c_str());
    return result;
}

child_run run_child(const std::string &program, const std::vector<std::string> &args,
                    const std::function<bool(const std::string &)> &condition, int signal,
                    bool netns, const std::function<void()> &setup)
{
    const child c = start_child(exec_body(program, args, setup), netns);
    int status = 0;
    bool exited = false;
    const bool met = c.pid > 0 && wait_for(c, condition, &status, &exited);
    return finish_child(c, met, signal, status, exited);
}
