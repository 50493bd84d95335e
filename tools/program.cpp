// The process shell of both programs: descriptors, signals, stop, output.

#include "tools/program.h"

#include "transport/totemiba.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// The write end of the signal pipe, for the handler, which has no data
// pointer. One program per process.
int signal_write_fd = -1;

void signal_handler(int signo)
{
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signo);
    // A full pipe already wakes the loop; the signal is then one of those
    // waiting, and either ends the run.
    (void)!write(signal_write_fd, &byte, 1);
    errno = saved;
}

int signal_dispatch(hdb_handle_t /*handle*/, int fd, int /*revents*/, void *data)
{
    auto *p = static_cast<program *>(data);
    unsigned char bytes[16];
    ssize_t got;
    while ((got = read(fd, bytes, sizeof(bytes))) > 0) {
        for (ssize_t i = 0; i < got; i++) {
            if (p->signal_fn != nullptr) {
                p->signal_fn(p->signal_data, bytes[i]);
            }
        }
    }
    return 0;
}

void trace_failed(void *data, int error)
{
    program_output_failed(static_cast<program *>(data), "the trace", error);
}

} // namespace

void program_start(program *p, const char *name)
{
    *p = program{};
    p->name = name;
    // Every library writes to 0-2 by number: a closed one would be handed to
    // the next descriptor made (the poll loop's pipe, a device channel),
    // which would then receive our output.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        if (fd == STDOUT_FILENO) {
            p->stdout_closed = true;
        }
        // The lowest free descriptor is this one.
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            (void)dup2(null_fd, fd);
            (void)close(null_fd);
        }
    }
}

hdb_handle_t program_poll_create(program *p)
{
    errno = 0;
    p->poll_handle = poll_create();
    return p->poll_handle;
}

void program_stop(program *p)
{
    if (p->poll_handle != POLL_HANDLE_INVALID) {
        (void)poll_stop_wakeup(p->poll_handle);
    }
}

int program_run(program *p)
{
    errno = 0;
    return poll_run(p->poll_handle) == 0 ? 0 : -1;
}

bool program_signals_catch(program *p, program_signal_fn fn, void *data)
{
    if (pipe2(p->signal_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
        return false;
    }
    p->signal_fn = fn;
    p->signal_data = data;
    signal_write_fd = p->signal_pipe[1];
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = signal_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGINT, &action, nullptr) != 0 || sigaction(SIGTERM, &action, nullptr) != 0) {
        return false;
    }
    const int res = poll_dispatch_add(p->poll_handle, p->signal_pipe[0], POLLIN, p, signal_dispatch);
    if (res != 0) {
        errno = -res;
        return false;
    }
    return true;
}

void program_output_failed(program *p, const char *what, int error)
{
    if (p->output_failed) {
        return;
    }
    p->output_failed = true;
    p->output_error = error != 0 ? error : EIO;
    std::fprintf(stderr, "%s: cannot write %s to standard output: %s\n", p->name, what,
                 std::strerror(p->output_error));
    program_stop(p);
}

bool program_stdout_refused(program *p, const char *what)
{
    if (!p->stdout_closed) {
        return false;
    }
    program_output_failed(p, what, EBADF);
    return true;
}

void program_trace_to(program *p, std::FILE *stream)
{
    if (stream == nullptr) {
        totemiba_trace_set(nullptr, nullptr, nullptr);
        return;
    }
    totemiba_trace_set(stream, trace_failed, p);
}

void program_fail_line(const program *p, const char *what, int error)
{
    if (error != 0) {
        std::fprintf(stderr, "%s: %s: %s\n", p->name, what, std::strerror(error));
    } else {
        std::fprintf(stderr, "%s: %s\n", p->name, what);
    }
}
