// The process shell of both programs: descriptors, signals, stop, output.

#include "tools/program.h"

#include "transport/totemiba.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

// The write end of the signal pipe, for the handler, which has no data
// pointer. One program per process.
int signal_write_fd = -1;

// The signals caught and not yet handed to the program. The byte in the
// pipe only wakes the loop: a full pipe drops it, and a signal told by its
// byte alone would be lost behind a storm of another (SIGUSR1 sent in a
// loop must not hide a SIGTERM).
volatile sig_atomic_t signal_pending[NSIG];

void signal_handler(int signo)
{
    const int saved = errno;
    signal_pending[signo] = 1;
    const auto byte = static_cast<unsigned char>(signo);
    (void)!write(signal_write_fd, &byte, 1);
    errno = saved;
}

bool signal_handler_set(int signo, int flags)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = signal_handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    return sigaction(signo, &action, nullptr) == 0;
}

int signal_dispatch(hdb_handle_t /*handle*/, int fd, int /*revents*/, void *data)
{
    auto *p = static_cast<program *>(data);
    unsigned char bytes[16];
    while (read(fd, bytes, sizeof(bytes)) > 0) {
    }
    // Drained first: a signal that comes after it writes a byte that wakes
    // the next pass, whether or not this one sees its flag.
    for (int signo = 1; signo < NSIG; signo++) {
        if (signal_pending[signo] == 0) {
            continue;
        }
        signal_pending[signo] = 0;
        if (p->signal_fn != nullptr) {
            p->signal_fn(p->signal_data, signo);
        }
    }
    return 0;
}

void trace_failed(void *data, int error)
{
    program_output_failed(static_cast<program *>(data), "the trace", error);
}

// The signals whose default action ends the process and which come from
// outside it: held back while a pass runs. SIGPIPE and SIGXFSZ come from a
// write of our own and keep their way (a write that fails is said); the
// faults (SIGSEGV, SIGBUS, SIGFPE, SIGILL) come from the code itself, and a
// blocked one would skip the sanitizers' report; abort() lets its SIGABRT
// through by itself.
constexpr int ENDING_SIGNALS[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM,   SIGUSR1,
                                  SIGUSR2, SIGALRM, SIGABRT,   SIGVTALRM, SIGPROF,
                                  SIGPOLL, SIGPWR,  SIGSTKFLT, SIGXCPU};

// Standard output's buffer: a pass's lines, written before the loop waits
// (a pass that makes more writes it as it fills). Static: nothing to
// allocate, and stdio's own would be allocated at the first line.
char output_buffer[1 << 16];

// The program whose output is gathered, for the exit handler.
program *gathering = nullptr;
bool exit_handler_set = false;

void output_at_exit()
{
    if (gathering != nullptr) {
        (void)program_output_end(gathering);
    }
}

void output_before_wait(void *data)
{
    (void)program_output_flush(static_cast<program *>(data));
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
    if (p->poll_handle != POLL_HANDLE_INVALID && p->output_gathered) {
        (void)poll_wait_fn_set(p->poll_handle, output_before_wait, p);
        (void)poll_wait_sigmask_set(p->poll_handle, &p->output_mask_before);
    }
    return p->poll_handle;
}

void program_output_gather(program *p)
{
    std::fflush(stdout);
    std::setvbuf(stdout, output_buffer, _IOFBF, sizeof(output_buffer));
    sigset_t ending;
    sigemptyset(&ending);
    for (const int signo : ENDING_SIGNALS) {
        sigaddset(&ending, signo);
    }
    (void)sigprocmask(SIG_BLOCK, &ending, &p->output_mask_before);
    p->output_gathered = true;
    gathering = p;
    if (!exit_handler_set) {
        exit_handler_set = std::atexit(output_at_exit) == 0;
    }
}

bool program_output_flush(program *p)
{
    errno = 0;
    if (std::fflush(stdout) != 0) {
        program_output_failed(p, "the trace", errno);
        return false;
    }
    return !p->output_failed;
}

bool program_output_end(program *p)
{
    const bool written = program_output_flush(p);
    if (p->output_gathered) {
        p->output_gathered = false;
        gathering = nullptr;
        if (p->poll_handle != POLL_HANDLE_INVALID) {
            (void)poll_wait_fn_set(p->poll_handle, nullptr, nullptr);
            (void)poll_wait_sigmask_set(p->poll_handle, nullptr);
        }
        // A signal held back is delivered here, its lines written.
        (void)sigprocmask(SIG_SETMASK, &p->output_mask_before, nullptr);
    }
    return written;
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
    if (!signal_handler_set(SIGINT, 0) || !signal_handler_set(SIGTERM, 0)) {
        return false;
    }
    const int res =
        poll_dispatch_add(p->poll_handle, p->signal_pipe[0], POLLIN, p, signal_dispatch);
    if (res != 0) {
        errno = -res;
        return false;
    }
    return true;
}

bool program_signal_add(program *p, int signo)
{
    if (p->signal_pipe[1] < 0) {
        errno = EINVAL;
        return false;
    }
    return signal_handler_set(signo, SA_RESTART);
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
