// A clock that a simulation moves on itself, for a poll loop
// (poll_clock_set), with the timer descriptors the loop's owners ask for on
// it: a cluster of many nodes in one process runs as fast as it can be
// computed, whatever the time it stands for, and the same run gives the
// same times on a loaded machine as on an idle one.
//
// virtual_clock_run drives the loop pass by pass without waiting; when a
// pass finds nothing to do, the clock jumps to the next thing due (the
// loop's first timer or a timer descriptor), which a wait would have slept
// until. A timer descriptor is an eventfd(2), made readable with its count
// of expirations when due, as a timerfd(2) is. The clock owns its
// descriptors (closed by virtual_clock_release or by their owner through
// poll_clock_timer_close). Single-threaded; nothing allocates once the
// descriptors are made.
#pragma once

#include "event/poll.h"

#include <cstdint>
#include <vector>

struct virtual_timer {
    int fd = -1; // -1: slot free
    bool armed = false;
    std::uint64_t due_ns = 0;
    std::uint64_t interval_ns = 0; // 0: one-shot
};

struct virtual_clock {
    // Not 0: times of 0 mean "never" to some owners.
    std::uint64_t now_ns = 1000000000;
    std::vector<virtual_timer> timers;
    hdb_handle_t poll_handle = 0;
};

// Put the loop of `poll_handle` on `clock`. 0, or the loop's error.
int virtual_clock_attach(virtual_clock *clock, hdb_handle_t poll_handle);
// Close the descriptors still open.
void virtual_clock_release(virtual_clock *clock);

// Move the clock on to `ns` (never back): the timer descriptors due by then
// become readable. Called from a callback it stands for a loop held that
// long (a stopped or starved process): what fell due meanwhile is seen at
// the next pass.
void virtual_clock_advance_to(virtual_clock *clock, std::uint64_t ns);

// Run the loop until it is stopped: 0; -1 when a pass fails, or when
// nothing is ready and nothing will ever be due (the loop would wait for
// good).
int virtual_clock_run(virtual_clock *clock);
