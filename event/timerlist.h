// Timer list: one-shot timers sorted by expiry, in nanoseconds.
//
// The list owns its timers: timerlist_add_duration allocates one, and the
// list frees it after its callback ran or when it is deleted. The caller's
// handle variable, whose address is given at creation, reads 0 from the
// moment the timer leaves the list, so it never names a freed timer.
// No lock: every operation runs on the thread of the loop that owns the list.
#pragma once

#include "event/list.h"

#include <cstdint>

typedef void *timer_handle;

// What a list reads as now for its monotonic timers, in ns.
typedef std::uint64_t (*timerlist_clock_fn)(void *data);

struct timerlist {
    list_head head;
    // The node timerlist_expire looks at next; null outside an expiry pass.
    list_head *expire_cursor;
    // The owner's clock (timerlist_clock_set); null: the monotonic clock.
    timerlist_clock_fn clock_fn;
    void *clock_data;
};

struct timerlist_timer {
    list_head link;
    std::uint64_t expiry_ns;
    std::int32_t wall_clock; // 0: monotonic clock; else the wall clock
    void (*callback)(void *data);
    void *callback_data;
    timer_handle *handle_ref;
};

// Empty, on the monotonic clock.
void timerlist_init(timerlist *list);

// The clock the list's monotonic timers count on from now on (null: the
// monotonic clock): a simulation's, which it advances itself. Timers already
// in the list keep their expiry.
void timerlist_clock_set(timerlist *list, timerlist_clock_fn fn, void *data);
// Now on the list's clock.
std::uint64_t timerlist_now(const timerlist *list);

// Insert `timer` after every timer due no later than it.
void timerlist_add(timerlist *list, timerlist_timer *timer);

// Allocate a monotonic timer due `nano_duration` from now and insert it; the
// timer's address is written to *handle. -1/ENOMEM writes nothing.
int timerlist_add_duration(timerlist *list, void (*callback)(void *data), void *data,
                           std::uint64_t nano_duration, timer_handle *handle);

// Remove and free a timer that is in this list (never null).
void timerlist_del(timerlist *list, timer_handle timer);

// Take a timer out of the list (caller's variable reads 0) without freeing it.
void timerlist_pre_dispatch(timerlist *list, timer_handle timer);
// Free a timer taken out by timerlist_pre_dispatch.
void timerlist_post_dispatch(timerlist *list, timer_handle timer);

// timerlist_msec_duration_to_expire's answer for an empty list: all ones.
inline constexpr std::uint64_t TIMERLIST_WAIT_FOREVER = 0xFFFFFFFFFFFFFFFFULL;

// Milliseconds poll() may wait for the first timer: 0 when it is past, the
// whole milliseconds left plus 10 otherwise, TIMERLIST_WAIT_FOREVER for an
// empty list.
std::uint64_t timerlist_msec_duration_to_expire(timerlist *list);
// The same against `now_ns`, a sample of the list's clock the caller took.
std::uint64_t timerlist_msec_duration_to_expire_at(timerlist *list, std::uint64_t now_ns);

// The first timer's expiry on its clock; TIMERLIST_WAIT_FOREVER for an empty
// list.
std::uint64_t timerlist_next_expiry(const timerlist *list);

// Fire every timer that is due against one sample of each clock.
void timerlist_expire(timerlist *list);
// The same against `now_ns`, a sample of the list's clock the caller took
// (the wall clock is read only if a wall-clock timer is met). The number of
// timers fired.
int timerlist_expire_at(timerlist *list, std::uint64_t now_ns);

// The monotonic clock in nanoseconds: the one clock the engine measures
// time spans with.
std::uint64_t timerlist_nano_current_get();
// The wall clock in nanoseconds since the Unix epoch (clust_time_now).
std::uint64_t timerlist_nano_from_epoch();
