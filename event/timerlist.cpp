// Timer list: sorted one-shot timers on the monotonic (or wall) clock.
#include "event/timerlist.h"

#include "util/util.h"

#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace
{

// Added to every non-zero wait so that poll() never wakes just before the
// first timer is due and spins on a wait of 0.
constexpr std::uint64_t TIMERLIST_WAIT_SLACK_MS = 10;

timerlist_timer *timer_of(list_head *node)
{
    return list_entry(node, timerlist_timer, link);
}

} // namespace

void timerlist_init(timerlist *list)
{
    list_init(&list->head);
    list->expire_cursor = nullptr;
    list->clock_fn = nullptr;
    list->clock_data = nullptr;
}

void timerlist_clock_set(timerlist *list, timerlist_clock_fn fn, void *data)
{
    list->clock_fn = fn;
    list->clock_data = data;
}

std::uint64_t timerlist_now(const timerlist *list)
{
    return list->clock_fn != nullptr ? list->clock_fn(list->clock_data)
                                     : timerlist_nano_current_get();
}

void timerlist_add(timerlist *list, timerlist_timer *timer)
{
    list_for_each(node, &list->head) {
        if (timer_of(node)->expiry_ns > timer->expiry_ns) {
            list_add(&timer->link, node->prev);
            return;
        }
    }
    list_add(&timer->link, list->head.prev);
}

int timerlist_add_duration(timerlist *list, void (*callback)(void *data), void *data,
                           std::uint64_t nano_duration, timer_handle *handle)
{
    auto *timer = static_cast<timerlist_timer *>(malloc(sizeof(timerlist_timer)));
    if (timer == nullptr) {
        errno = ENOMEM;
        return -1;
    }

    // Unsigned addition: a duration that was a negative count wraps round
    // to a moment in the past, which fires at the next pass.
    timer->expiry_ns = timerlist_now(list) + nano_duration;
    timer->wall_clock = 0;
    timer->callback = callback;
    timer->callback_data = data;
    timer->handle_ref = handle;
    timerlist_add(list, timer);

    *handle = timer;
    return 0;
}

void timerlist_del(timerlist *list, timer_handle timer_in)
{
    auto *timer = static_cast<timerlist_timer *>(timer_in);

    *timer->handle_ref = nullptr;
    // An expiry pass under way continues with the successor, which may be
    // the head and so ends the pass.
    if (list->expire_cursor == &timer->link) {
        list->expire_cursor = timer->link.next;
    }
    // Out of the list, its links pointing at the timer itself.
    list_del(&timer->link);
    free(timer);
}

void timerlist_pre_dispatch(timerlist *list, timer_handle timer_in)
{
    (void)list;
    auto *timer = static_cast<timerlist_timer *>(timer_in);

    *timer->handle_ref = nullptr;
    list_del(&timer->link);
}

void timerlist_post_dispatch(timerlist *list, timer_handle timer_in)
{
    (void)list;
    free(timer_in);
}

std::uint64_t timerlist_msec_duration_to_expire(timerlist *list)
{
    if (list_empty(&list->head)) {
        return TIMERLIST_WAIT_FOREVER;
    }
    return timerlist_msec_duration_to_expire_at(list, timerlist_now(list));
}

std::uint64_t timerlist_msec_duration_to_expire_at(timerlist *list, std::uint64_t now_ns)
{
    if (list_empty(&list->head)) {
        return TIMERLIST_WAIT_FOREVER;
    }

    const timerlist_timer *first = timer_of(list->head.next);
    const std::uint64_t now = first->wall_clock ? timerlist_nano_from_epoch() : now_ns;

    if (first->expiry_ns < now) {
        return 0;
    }
    return (first->expiry_ns - now) / NSEC_PER_MSEC + TIMERLIST_WAIT_SLACK_MS;
}

std::uint64_t timerlist_next_expiry(const timerlist *list)
{
    if (list_empty(&list->head)) {
        return TIMERLIST_WAIT_FOREVER;
    }
    return timer_of(list->head.next)->expiry_ns;
}

void timerlist_expire(timerlist *list)
{
    (void)timerlist_expire_at(list, timerlist_now(list));
}

int timerlist_expire_at(timerlist *list, std::uint64_t now_ns)
{
    // One sample of each clock for the whole pass: a timer added by a
    // callback with a duration of 0 is due no earlier than this sample and
    // so waits for the next pass. The wall clock is sampled when a timer
    // on it is first met: no timer of this engine is, and a loop's pass
    // costs a clock read the less.
    bool wall_read = false;
    std::uint64_t wall_now = 0;
    int fired = 0;

    list->expire_cursor = list->head.next;
    while (list->expire_cursor != &list->head) {
        timerlist_timer *timer = timer_of(list->expire_cursor);
        if (timer->wall_clock && !wall_read) {
            wall_now = timerlist_nano_from_epoch();
            wall_read = true;
        }
        const std::uint64_t now = timer->wall_clock ? wall_now : now_ns;

        // Sorted: nothing after the first timer not yet due is due either.
        if (timer->expiry_ns >= now) {
            break;
        }

        // Move on before the callback runs: it may delete the successor,
        // which then moves the cursor on again (timerlist_del).
        list->expire_cursor = timer->link.next;
        timerlist_pre_dispatch(list, timer);
        timer->callback(timer->callback_data);
        timerlist_post_dispatch(list, timer);
        fired++;
    }
    list->expire_cursor = nullptr;
    return fired;
}

std::uint64_t timerlist_nano_current_get()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * NSEC_PER_SEC +
           static_cast<std::uint64_t>(now.tv_nsec);
}

std::uint64_t timerlist_nano_from_epoch()
{
    return clust_time_now();
}
