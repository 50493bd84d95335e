// Poll loop internals: the instance record behind a poll handle.
//
// Only event/poll.cpp and the loop's own tests include this. The instance is
// allocated, zero-filled and freed by poll_instance_database; the instance
// owns its two arrays, its timers and its wake-up pipe, all released by
// poll_destroy. Single-threaded: used by poll_run and by the operations its
// callbacks call, without a lock.
#pragma once

#include "event/poll.h"

#include <poll.h>
#include <signal.h>

#include <cstdint>

struct poll_entry {
    // fd -1 marks a free entry; revents is always 0 here.
    struct pollfd pfd;
    poll_dispatch_fn dispatch_fn;
    void *data;
};

// A module's call before each wait (poll_wait_hook_add); fn null: a free
// place.
struct poll_wait_hook {
    poll_wait_fn fn;
    void *data;
};

struct poll_instance {
    // entries[i] pairs with pollfds[i]; both have entry_count elements.
    poll_entry *entries;
    struct pollfd *pollfds;
    std::int32_t entry_count;
    timerlist timers;
    std::int32_t stop_flag;
    // Read end, write end. The read end is always entry 0.
    int wakeup_pipe[2];
    ::low_fds_event_fn low_fds_event_fn;
    std::int32_t low_fds_state;
    // Called before each wait (poll_wait_fn_set); null: none.
    ::poll_wait_fn wait_fn;
    void *wait_data;
    // The modules' calls before each wait, wait_hook_count places.
    poll_wait_hook *wait_hooks;
    std::int32_t wait_hook_count;
    // The signal mask of each wait (poll_wait_sigmask_set), when set.
    bool wait_sigmask_set;
    sigset_t wait_sigmask;
    // The owner's clock (poll_clock_set), when set; the timer list reads it.
    bool clock_set;
    poll_clock clock;
    // The time of the pass under way, while in_pass.
    bool in_pass;
    std::uint64_t pass_ns;
};
