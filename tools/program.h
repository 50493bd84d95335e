// The process around a program of this project: what totemiba-test and
// totemiba-check share between start-up and exit.
//
// - program_start makes descriptors 0-2 safe (a closed one gets /dev/null, so
//   that no descriptor made later takes its place) and says whether
//   standard output was closed.
// - program_poll_create makes the program's poll loop; program_stop ends it
//   from any callback (or before it runs) without waiting for an event, and
//   allocates nothing, so that a program out of memory still stops.
// - program_signals_catch turns SIGINT and SIGTERM into a call of the
//   program's own function from the loop, through a pipe (the handler only
//   writes a byte); program_signal_add adds a signal that asks for
//   something without ending the run (SIGUSR1 for totemiba-check's summary
//   so far).
// - program_output_failed is what a program calls when its standard output
//   cannot be written: one line on standard error, said once, and the loop
//   stopped; program_trace_to wires the transport's trace to a stream with
//   that as its failure callback.
//
// - program_output_gather makes standard output gathered per pass of the
//   loop: fully buffered, written before the loop waits and when the process
//   ends by return, exit or a catchable signal that ends it (the signals that
//   end a process are held back outside the loop's wait, so one that comes
//   during a pass ends the process only once the pass is written).
//   program_output_end writes what is left and lets a held signal through.
//
// One program record per process; single-threaded.
#pragma once

#include "event/poll.h"

#include <signal.h>

#include <cstdio>

// Standard output cannot be written (closed, full, a broken pipe, a file
// size limit): the status both programs give when what they were asked to
// print did not reach it.
inline constexpr int PROGRAM_EXIT_OUTPUT = 6;

// Told the signal (SIGINT, SIGTERM or one added) that arrived, from the
// poll loop.
typedef void (*program_signal_fn)(void *data, int signo);

struct program {
    const char *name = nullptr; // what the lines on standard error begin with
    hdb_handle_t poll_handle = POLL_HANDLE_INVALID;
    bool stdout_closed = false; // descriptor 1 was closed at the start
    bool output_failed = false; // said on standard error already
    int output_error = 0;       // errno of the first failed write
    program_signal_fn signal_fn = nullptr;
    void *signal_data = nullptr;
    int signal_pipe[2] = {-1, -1};
    bool output_gathered = false; // program_output_gather is in force
    sigset_t output_mask_before;  // the signal mask before it, and of each wait
};

// Descriptors 0-2 made safe; `name` kept for the lines on standard error.
void program_start(program *p, const char *name);

// The program's poll loop: POLL_HANDLE_INVALID (errno set) when it cannot
// be made.
hdb_handle_t program_poll_create(program *p);

// Ends program_run: the loop finishes the pass it is in, if any, and
// returns without waiting. Does nothing before program_poll_create.
void program_stop(program *p);

// Runs the loop until program_stop: 0, or -1 when poll() failed (errno set).
int program_run(program *p);

// SIGINT and SIGTERM call `fn` from the loop. false (errno set) when the
// pipe, the handlers or the registration cannot be made.
bool program_signals_catch(program *p, program_signal_fn fn, void *data);

// `signo` calls the same `fn` from the loop too (after
// program_signals_catch). The run goes on after it, so a system call it
// interrupts is restarted rather than failed. false (errno set) when the
// handler cannot be set.
bool program_signal_add(program *p, int signo);

// Standard output failed with `error` (0: unknown) while writing `what`
// ("the trace", "the summary", ...): "NAME: cannot write WHAT to standard
// output: CAUSE" on standard error, once per process, and the loop stopped.
void program_output_failed(program *p, const char *what, int error);

// A closed descriptor 1 at the start: said as a failed write of `what`.
// true when it was closed.
bool program_stdout_refused(program *p, const char *what);

// Standard output gathered per pass, from here until program_output_end
// (before any output; program_poll_create wires the loop's waits to it).
// Allocates nothing. The signals that end a process and come from outside
// it (SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2, SIGALRM, SIGABRT,
// SIGVTALRM, SIGPROF, SIGPOLL, SIGPWR, SIGSTKFLT, SIGXCPU) are held back
// outside the loop's waits; a program that catches some of them
// (program_signals_catch) gets them from its loop as before.
void program_output_gather(program *p);

// Write what standard output holds: false, and program_output_failed(p,
// "the trace", errno), when it cannot be written.
bool program_output_flush(program *p);

// The end of the gathering: what is left written, and the signal mask as it
// was, so that a signal held back now ends the process as it would have.
// false when the output could not be written (now or before). Also run at
// exit.
bool program_output_end(program *p);

// The transport's trace to `stream` (null: silenced); a line that cannot
// be written there is program_output_failed(p, "the trace", errno).
void program_trace_to(program *p, std::FILE *stream);

// "NAME: WHAT: CAUSE" on standard error (no cause when `error` is 0).
void program_fail_line(const program *p, const char *what, int error);
