// Poll loop: a single-threaded event loop around poll(2).
//
// Instances live in poll_instance_database and are named by their handle.
// An instance holds its registered descriptors, one-shot timers and a
// wake-up pipe (always entry 0). Callbacks run on the loop's thread and may
// call any operation on their own instance except poll_destroy.
// Results: 0, or -2 (no such instance), -9 (descriptor not registered),
// -12 (out of memory); poll_create returns POLL_HANDLE_INVALID on failure
// and poll_run returns 0 after a stop, -1 on failure.
#pragma once

#include "event/hdb.h"
#include "event/timerlist.h"

#include <poll.h>
#include <signal.h>
#include <sys/timerfd.h>

#include <cstdint>

typedef timer_handle poll_timer_handle;

// What poll_create returns when no instance could be made.
inline constexpr hdb_handle_t POLL_HANDLE_INVALID = ~hdb_handle_t{0};

// Returns -1 to remove the registration, anything else to keep it.
typedef int (*poll_dispatch_fn)(hdb_handle_t handle, int fd, int revents, void *data);
typedef void (*poll_timer_fn)(void *data);
// Told the new state (1: descriptors short, 0: enough again) and how many
// descriptors are still available.
typedef void (*low_fds_event_fn)(int not_enough, int fds_available);

extern hdb_handle_database poll_instance_database;

hdb_handle_t poll_create();
// Frees the instance's arrays, closes its wake-up pipe and deletes its
// pending timers (their owners' variables read 0). Never from inside
// poll_run of the same instance.
int poll_destroy(hdb_handle_t handle);

int poll_dispatch_add(hdb_handle_t handle, int fd, int events, void *data,
                      poll_dispatch_fn dispatch_fn);
// Both act on the lowest-index entry registered for `fd`; -9 if none
// (fd -1 never names a registration).
int poll_dispatch_modify(hdb_handle_t handle, int fd, int events, poll_dispatch_fn dispatch_fn);
int poll_dispatch_delete(hdb_handle_t handle, int fd);

// One-shot timer of `msec_duration` ms; *timer_handle_out reads 0 once it
// fired or was deleted. A null timer_handle_out gives -2.
int poll_timer_add(hdb_handle_t handle, int msec_duration, void *data, poll_timer_fn timer_fn,
                   poll_timer_handle *timer_handle_out);
// A 0 timer handle is accepted and does nothing.
int poll_timer_delete(hdb_handle_t handle, poll_timer_handle timer);

// Takes effect when the next poll() of poll_run returns.
int poll_stop(hdb_handle_t handle);
// poll_stop, and a byte in the wake-up pipe so that the next poll()
// returns at once: called from a callback, the loop ends when the current
// pass has finished its dispatches and timers, without waiting for any
// event; called before poll_run, its first poll() ends it. Allocates
// nothing. 0; -2.
int poll_stop_wakeup(hdb_handle_t handle);
int poll_low_fds_event_set(hdb_handle_t handle, low_fds_event_fn fn);

// Called with `data` at every pass, after its dispatches and timers and
// right before the loop waits (once a pass: not again when a signal
// interrupts the wait): where an owner writes out what it gathered during
// the pass. It may stop the loop; it must not add descriptors. A null `fn`:
// none (the default). Allocates nothing. 0; -2.
typedef void (*poll_wait_fn)(void *data);
int poll_wait_fn_set(hdb_handle_t handle, poll_wait_fn fn, void *data);
// The modules' own calls before each wait, by the same rules: each `fn` with
// its `data`, in the order added, all before the owner's wait function, so
// that what they post and trace is written out by it in the same pass. Added
// twice, a pair is called twice. Add: 0; -2; -12 (the list grows by one
// where no deleted place is free). Delete: the first place of the pair,
// free for the next add, and not called after the delete, in the pass under
// way either (0; -2; -9 when it was not added).
int poll_wait_hook_add(hdb_handle_t handle, poll_wait_fn fn, void *data);
int poll_wait_hook_delete(hdb_handle_t handle, poll_wait_fn fn, void *data);
// 1 while the loop calls the instance's descriptor and timer callbacks
// (poll_run, poll_run_pass), so that what a callback starts is finished by
// the wait hooks before the loop waits or returns (poll_run_pass runs them
// once more at the end of its pass); 0 otherwise (before and after a run,
// in the wait hooks and the wait function, and for a handle that names no
// instance). Allocates nothing.
int poll_dispatching(hdb_handle_t handle);
// The loop waits with ppoll(2) and `mask` as the signal mask of the wait,
// so that signals the owner keeps blocked otherwise arrive only while the
// loop waits. Null: poll(2) with the process's own mask (the default).
// 0; -2.
int poll_wait_sigmask_set(hdb_handle_t handle, const sigset_t *mask);

// Waits at most INT_MAX ms at a time, however far off the first timer is.
// A signal during a wait does not restart it: poll() is called again for
// what is left of it.
int poll_run(hdb_handle_t handle);

// The loop's clock: what its timers and its owners read as now, in ns, and
// timer descriptors that count that time. An instance starts on the
// monotonic clock, with timerfd(2) on it, which is what a program keeps; a
// simulation gives a clock that it advances itself and runs the loop pass
// by pass (poll_run_pass), moving its clock on when a pass finds nothing
// to do.
struct poll_clock {
    std::uint64_t (*now_ns)(void *data);
    // A non-blocking descriptor that reads as a timerfd(2) does: readable
    // once due, an 8-byte count of expirations. The descriptor, or -1 with
    // errno.
    int (*timer_create)(void *data);
    // As timerfd_settime(2) with no flags: a zero it_value disarms. 0, or -1
    // with errno.
    int (*timer_set)(void *data, int fd, const itimerspec *setting);
    void (*timer_close)(void *data, int fd);
    void *data;
};
// The instance's clock from now on (copied); null: the monotonic clock
// again. Set before any timer is added: timers already waiting keep their
// expiry. 0; -2.
int poll_clock_set(hdb_handle_t handle, const poll_clock *clock);
// The time of this pass: the loop's clock as read once when the pass's wait
// ended, the same for every callback of the pass, so that a pass of many
// datagrams costs one clock read. Outside a pass, the clock as it reads
// now. 0 for a handle that names no instance.
std::uint64_t poll_now_ns(hdb_handle_t handle);
// A timer descriptor on the loop's clock, for a periodic tick that
// allocates nothing: the descriptor or a negated errno; arm or disarm it
// (0 or a negated errno); close it (0; -2). The owner registers it with
// poll_dispatch_add and deletes it before closing it.
int poll_clock_timer_create(hdb_handle_t handle);
int poll_clock_timer_set(hdb_handle_t handle, int fd, const itimerspec *setting);
int poll_clock_timer_close(hdb_handle_t handle, int fd);
// When the first timer is due on the loop's clock; all ones with no timer.
// 0; -2.
int poll_timer_next_ns(hdb_handle_t handle, std::uint64_t *expiry_ns);
// One pass of poll_run that does not wait: what is ready now is dispatched
// and the timers due now fire. 0 after the pass, with *handled the
// callbacks it ran (descriptors and timers; 1 for a pass that only drained
// the wake-up pipe, which dispatches nothing: a changed mask takes another
// pass); 1 once stopped (nothing run); -1 for an invalid handle or a failed
// poll(). A null `handled` is allowed.
int poll_run_pass(hdb_handle_t handle, int *handled);
