// A program (or a body of code) run as a child process of a test, its
// standard output and error going to files that the test reads back.
//
// The test waits until a condition holds for the output so far or the
// child ends, then sends a signal or waits for the exit. No wait lasts
// longer than CHILD_WAIT_LIMIT: a child still running then is killed
// (SIGKILL) and its run says so.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

inline constexpr std::chrono::milliseconds CHILD_WAIT_LIMIT(30000);

struct child_run {
    std::string out;
    std::string err;
    int status = 0; // as waitpid gives it
    bool condition_met = false;
    bool still_running = false; // when the condition was met
    bool timed_out = false;     // killed for not ending within the limit
};

// A child process whose standard output and error go to files.
struct child {
    pid_t pid = -1;
    std::string out_path;
    std::string err_path;
};

// Fork a child with standard output and error to files, which runs `body`
// (with `netns`, in a network namespace of its own, with no route
// anywhere); `body` never returns.
child start_child(const std::function<void()> &body, bool netns = false);

// A body that runs `setup`, closes every descriptor but standard input,
// output and error (as a shell would start it), and executes `program`
// with `args`.
std::function<void()> exec_body(const std::string &program, const std::vector<std::string> &args,
                                const std::function<void()> &setup = nullptr);

// Wait until `condition` holds for the output so far (true) or the child
// ends (false, its status in *status and *exited set).
bool wait_for(const child &c, const std::function<bool(const std::string &)> &condition,
              int *status, bool *exited);

// Once the child has ended (or is sent `signal` now; 0: wait for its exit),
// what it wrote and how it ended; its files are removed.
child_run finish_child(const child &c, bool condition_met, int signal, int status = 0,
                       bool exited = false);

// Start `program` with `args`, standard output and error to files; wait
// until `condition` holds for the output so far (or the child ends), then
// send `signal` (0: wait for the exit instead). `setup` runs in the child
// before the program is started.
child_run run_child(const std::string &program, const std::vector<std::string> &args,
                    const std::function<bool(const std::string &)> &condition, int signal,
                    bool netns = false, const std::function<void()> &setup = nullptr);
