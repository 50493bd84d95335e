// Poll loop: descriptor table, wake-up pipe, descriptor budget and the run loop.
#include "event/poll.h"
#include "event/poll_internal.h"

#include "util/util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

hdb_handle_database poll_instance_database = HDB_DATABASE_INITIALIZER;

namespace
{

constexpr int POLL_WAIT_FOREVER = -1;
constexpr int WAKEUP_READ = 0;
constexpr int WAKEUP_WRITE = 1;
constexpr unsigned char WAKEUP_BYTE = 1;
// Descriptors kept back from the soft limit for the rest of the process.
constexpr std::int32_t SOCKS_RESERVED = 50;
// Available descriptors at or below which the budget is short, and above
// which it has recovered; at exactly 2 the state holds.
constexpr std::int32_t LOW_FDS_SHORT_AT = 1;
constexpr std::int32_t LOW_FDS_ENOUGH_ABOVE = 2;
constexpr std::int32_t LOW_FDS_ENOUGH = 0;
constexpr std::int32_t LOW_FDS_SHORT = 1;

// Descriptor budget of the process, shared by all instances; 0 until known.
std::int32_t socks_limit;

int dummy_dispatch_fn(hdb_handle_t handle, int fd, int revents, void *data)
{
    (void)handle;
    (void)fd;
    (void)revents;
    (void)data;
    return 0;
}

poll_instance *poll_instance_get(hdb_handle_t handle)
{
    void *instance = nullptr;
    if (hdb_handle_get(&poll_instance_database, handle, &instance) != 0) {
        return nullptr;
    }
    return static_cast<poll_instance *>(instance);
}

void poll_instance_put(hdb_handle_t handle)
{
    hdb_handle_put(&poll_instance_database, handle);
}

// The look-up and give-back around every public operation but poll_create
// and poll_run: -2 when `handle` names no live instance, else what
// `operation` returns for the instance, whose reference is given back after
// it, on every path.
template <typename Operation> int poll_instance_apply(hdb_handle_t handle, Operation operation)
{
    poll_instance *instance = poll_instance_get(handle);
    if (instance == nullptr) {
        return -ENOENT;
    }
    const int res = operation(instance);
    poll_instance_put(handle);
    return res;
}

// Lowest-index registered entry for `fd`, or -1. Free entries never match,
// so fd -1 is never "registered".
int poll_entry_find(const poll_instance *instance, int fd)
{
    if (fd < 0) {
        return -1;
    }
    for (int i = 0; i < instance->entry_count; i++) {
        if (instance->entries[i].pfd.fd == fd) {
            return i;
        }
    }
    return -1;
}

void wakeup_pipe_close(poll_instance *instance)
{
    close(instance->wakeup_pipe[WAKEUP_READ]);
    close(instance->wakeup_pipe[WAKEUP_WRITE]);
    instance->wakeup_pipe[WAKEUP_READ] = -1;
    instance->wakeup_pipe[WAKEUP_WRITE] = -1;
}

// A soft limit above INT_MAX, or none at all, leaves plenty of descriptors:
// count it as INT_MAX rather than letting its low 32 bits decide.
std::int32_t socks_budget_from_limit(rlim_t soft_limit)
{
    const std::int64_t limit = (soft_limit == RLIM_INFINITY || soft_limit > INT_MAX)
                                   ? INT_MAX
                                   : static_cast<std::int64_t>(soft_limit);
    const std::int64_t budget = limit - SOCKS_RESERVED;
    return budget < 0 ? 0 : static_cast<std::int32_t>(budget);
}

void poll_fds_usage_check(poll_instance *instance)
{
    if (socks_limit == 0) {
        struct rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) == -1) {
            perror("getrlimit() failed");
            return;
        }
        socks_limit = socks_budget_from_limit(lim.rlim_cur);
    }

    std::int32_t in_use = 0;
    for (int i = 0; i < instance->entry_count; i++) {
        if (instance->entries[i].pfd.fd != -1) {
            in_use++;
        }
    }

    std::int32_t available = socks_limit - in_use;
    if (available < 0) {
        available = 0;
    }

    if (instance->low_fds_state == LOW_FDS_SHORT && available > LOW_FDS_ENOUGH_ABOVE) {
        instance->low_fds_state = LOW_FDS_ENOUGH;
    } else if (instance->low_fds_state == LOW_FDS_ENOUGH && available <= LOW_FDS_SHORT_AT) {
        instance->low_fds_state = LOW_FDS_SHORT;
    } else {
        return;
    }
    if (instance->low_fds_event_fn != nullptr) {
        instance->low_fds_event_fn(instance->low_fds_state, available);
    }
}

// The poll() wait for a timer list answer in milliseconds: -1 (no limit) for
// an empty list, else the answer clamped to INT_MAX.
int poll_timeout_from_msec(std::uint64_t msec)
{
    if (msec == TIMERLIST_WAIT_FOREVER) {
        return POLL_WAIT_FOREVER;
    }
    // A negative wait would make poll() wait without limit: a timer more
    // than 24.8 days ahead is waited for in INT_MAX steps instead, the loop
    // asking the timer list again after each.
    if (msec > static_cast<std::uint64_t>(INT_MAX)) {
        return INT_MAX;
    }
    return static_cast<int>(msec);
}

// What is left of a poll() wait of `timeout` ms that began at `started_ns`
// (the loop's clock), for the call that follows a signal. The time waited is
// rounded down, so the wait never ends before the timer it was made for; an
// unlimited wait stays unlimited.
int poll_timeout_left(const poll_instance *instance, int timeout, std::uint64_t started_ns)
{
    if (timeout <= 0) {
        return timeout;
    }
    const std::uint64_t waited_ms = (timerlist_now(&instance->timers) - started_ns) / NSEC_PER_MSEC;
    if (waited_ms >= static_cast<std::uint64_t>(timeout)) {
        return 0;
    }
    return timeout - static_cast<int>(waited_ms);
}

} // namespace

hdb_handle_t poll_create()
{
    hdb_handle_t handle = 0;
    if (hdb_handle_create(&poll_instance_database, static_cast<int>(sizeof(poll_instance)),
                          &handle) != 0) {
        return POLL_HANDLE_INVALID;
    }

    poll_instance *instance = poll_instance_get(handle);
    if (instance == nullptr) {
        hdb_handle_destroy(&poll_instance_database, handle);
        return POLL_HANDLE_INVALID;
    }

    instance->entries = nullptr;
    instance->pollfds = nullptr;
    instance->entry_count = 0;
    instance->stop_flag = 0;
    instance->low_fds_state = LOW_FDS_ENOUGH;
    instance->wait_hooks = nullptr;
    instance->wait_hook_count = 0;
    timerlist_init(&instance->timers);

    // Non-blocking, so that a modification made while the pipe is full can
    // never block the loop's own thread; the bytes already waiting wake it.
    if (pipe2(instance->wakeup_pipe, O_NONBLOCK) == -1) {
        poll_instance_put(handle);
        hdb_handle_destroy(&poll_instance_database, handle);
        return POLL_HANDLE_INVALID;
    }

    if (poll_dispatch_add(handle, instance->wakeup_pipe[WAKEUP_READ], POLLIN, nullptr,
                          dummy_dispatch_fn) != 0) {
        // The arrays may have grown before the failure; they and the pipe
        // go with the instance.
        wakeup_pipe_close(instance);
        free(instance->entries);
        free(instance->pollfds);
        poll_instance_put(handle);
        hdb_handle_destroy(&poll_instance_database, handle);
        return POLL_HANDLE_INVALID;
    }

    poll_instance_put(handle);
    return handle;
}

int poll_destroy(hdb_handle_t handle)
{
    return poll_instance_apply(handle, [handle](poll_instance *instance) {
        free(instance->entries);
        free(instance->pollfds);
        free(instance->wait_hooks);
        instance->entries = nullptr;
        instance->pollfds = nullptr;
        instance->wait_hooks = nullptr;
        instance->entry_count = 0;
        instance->wait_hook_count = 0;
        wakeup_pipe_close(instance);
        // Timers still pending go with the instance; their owners' variables
        // read 0.
        while (!list_empty(&instance->timers.head)) {
            timerlist_del(&instance->timers,
                          list_entry(instance->timers.head.next, timerlist_timer, link));
        }
        // The instance is freed when the reference of this look-up is given
        // back.
        hdb_handle_destroy(&poll_instance_database, handle);
        return 0;
    });
}

int poll_dispatch_add(hdb_handle_t handle, int fd, int events, void *data,
                      poll_dispatch_fn dispatch_fn)
{
    return poll_instance_apply(handle, [=](poll_instance *instance) {
        int index = -1;
        for (int i = 0; i < instance->entry_count; i++) {
            if (instance->entries[i].pfd.fd == -1) {
                index = i;
                break;
            }
        }

        if (index == -1) {
            const std::size_t new_count = static_cast<std::size_t>(instance->entry_count) + 1;
            void *entries = realloc(instance->entries, new_count * sizeof(poll_entry));
            if (entries == nullptr) {
                return -ENOMEM;
            }
            instance->entries = static_cast<poll_entry *>(entries);

            void *pollfds = realloc(instance->pollfds, new_count * sizeof(struct pollfd));
            if (pollfds == nullptr) {
                // entries keeps its extra element; entry_count is unchanged.
                return -ENOMEM;
            }
            instance->pollfds = static_cast<struct pollfd *>(pollfds);

            index = instance->entry_count;
            instance->entry_count++;
            // Not polled before the next pass fills it from the entry.
            instance->pollfds[index].fd = -1;
            instance->pollfds[index].events = 0;
            instance->pollfds[index].revents = 0;
        }

        poll_entry *entry = &instance->entries[index];
        entry->pfd.fd = fd;
        entry->pfd.events = static_cast<short>(events);
        entry->pfd.revents = 0;
        entry->dispatch_fn = dispatch_fn;
        entry->data = data;
        return 0;
    });
}

int poll_dispatch_modify(hdb_handle_t handle, int fd, int events, poll_dispatch_fn dispatch_fn)
{
    return poll_instance_apply(handle, [=](poll_instance *instance) {
        const int index = poll_entry_find(instance, fd);
        if (index == -1) {
            return -EBADF;
        }

        poll_entry *entry = &instance->entries[index];
        const bool changed = static_cast<int>(entry->pfd.events) != events;
        entry->pfd.events = static_cast<short>(events);
        entry->dispatch_fn = dispatch_fn;

        // Every caller runs on the loop's thread, so no poll() is waiting
        // with the old mask: the next pass builds its poll set from the
        // entries, the new mask included, in any case. All the byte does is
        // make that pass's poll() return at once, into a pass that drains it
        // and starts again without dispatching or firing a timer.
        if (changed) {
            while (write(instance->wakeup_pipe[WAKEUP_WRITE], &WAKEUP_BYTE, 1) == -1 &&
                   errno == EINTR) {
            }
        }
        return 0;
    });
}

int poll_dispatch_delete(hdb_handle_t handle, int fd)
{
    return poll_instance_apply(handle, [fd](poll_instance *instance) {
        const int index = poll_entry_find(instance, fd);
        if (index == -1) {
            return -EBADF;
        }

        // A dispatch pass under way skips the element from here on.
        instance->pollfds[index].fd = -1;
        instance->entries[index].pfd.fd = -1;
        instance->entries[index].pfd.revents = 0;
        return 0;
    });
}

int poll_timer_add(hdb_handle_t handle, int msec_duration, void *data, poll_timer_fn timer_fn,
                   poll_timer_handle *timer_handle_out)
{
    if (timer_handle_out == nullptr) {
        return -ENOENT;
    }
    return poll_instance_apply(handle, [=](poll_instance *instance) {
        const std::int64_t nano_duration =
            static_cast<std::int64_t>(msec_duration) * static_cast<std::int64_t>(NSEC_PER_MSEC);
        const int res =
            timerlist_add_duration(&instance->timers, timer_fn, data,
                                   static_cast<std::uint64_t>(nano_duration), timer_handle_out);
        return res == 0 ? 0 : -ENOMEM;
    });
}

int poll_timer_delete(hdb_handle_t handle, poll_timer_handle timer)
{
    if (timer == nullptr) {
        return 0;
    }
    return poll_instance_apply(handle, [timer](poll_instance *instance) {
        timerlist_del(&instance->timers, timer);
        return 0;
    });
}

int poll_stop(hdb_handle_t handle)
{
    return poll_instance_apply(handle, [](poll_instance *instance) {
        instance->stop_flag = 1;
        return 0;
    });
}

int poll_stop_wakeup(hdb_handle_t handle)
{
    return poll_instance_apply(handle, [](poll_instance *instance) {
        instance->stop_flag = 1;
        // A full pipe is readable already; the byte is only needed there.
        while (write(instance->wakeup_pipe[WAKEUP_WRITE], &WAKEUP_BYTE, 1) == -1 &&
               errno == EINTR) {
        }
        return 0;
    });
}

int poll_low_fds_event_set(hdb_handle_t handle, low_fds_event_fn fn)
{
    return poll_instance_apply(handle, [fn](poll_instance *instance) {
        instance->low_fds_event_fn = fn;
        return 0;
    });
}

int poll_wait_fn_set(hdb_handle_t handle, poll_wait_fn fn, void *data)
{
    return poll_instance_apply(handle, [fn, data](poll_instance *instance) {
        instance->wait_fn = fn;
        instance->wait_data = data;
        return 0;
    });
}

int poll_wait_hook_add(hdb_handle_t handle, poll_wait_fn fn, void *data)
{
    return poll_instance_apply(handle, [fn, data](poll_instance *instance) {
        int index = -1;
        for (int i = 0; i < instance->wait_hook_count; i++) {
            if (instance->wait_hooks[i].fn == nullptr) {
                index = i;
                break;
            }
        }
        if (index == -1) {
            const std::size_t new_count = static_cast<std::size_t>(instance->wait_hook_count) + 1;
            void *hooks = realloc(instance->wait_hooks, new_count * sizeof(poll_wait_hook));
            if (hooks == nullptr) {
                return -ENOMEM;
            }
            instance->wait_hooks = static_cast<poll_wait_hook *>(hooks);
            index = instance->wait_hook_count++;
        }
        instance->wait_hooks[index] = poll_wait_hook{fn, data};
        return 0;
    });
}

int poll_wait_hook_delete(hdb_handle_t handle, poll_wait_fn fn, void *data)
{
    return poll_instance_apply(handle, [fn, data](poll_instance *instance) {
        for (int i = 0; i < instance->wait_hook_count; i++) {
            poll_wait_hook &hook = instance->wait_hooks[i];
            if (fn != nullptr && hook.fn == fn && hook.data == data) {
                hook.fn = nullptr;
                hook.data = nullptr;
                return 0;
            }
        }
        return -EBADF;
    });
}

int poll_dispatching(hdb_handle_t handle)
{
    const int res = poll_instance_apply(
        handle, [](poll_instance *instance) { return instance->in_pass ? 1 : 0; });
    return res == 1 ? 1 : 0;
}

int poll_wait_sigmask_set(hdb_handle_t handle, const sigset_t *mask)
{
    return poll_instance_apply(handle, [mask](poll_instance *instance) {
        instance->wait_sigmask_set = mask != nullptr;
        if (mask != nullptr) {
            instance->wait_sigmask = *mask;
        }
        return 0;
    });
}

int poll_clock_set(hdb_handle_t handle, const poll_clock *clock)
{
    return poll_instance_apply(handle, [clock](poll_instance *instance) {
        instance->clock_set = clock != nullptr;
        if (clock != nullptr) {
            instance->clock = *clock;
            timerlist_clock_set(&instance->timers, clock->now_ns, clock->data);
        } else {
            timerlist_clock_set(&instance->timers, nullptr, nullptr);
        }
        return 0;
    });
}

std::uint64_t poll_now_ns(hdb_handle_t handle)
{
    poll_instance *instance = poll_instance_get(handle);
    if (instance == nullptr) {
        return 0;
    }
    const std::uint64_t now =
        instance->in_pass ? instance->pass_ns : timerlist_now(&instance->timers);
    poll_instance_put(handle);
    return now;
}

int poll_clock_timer_create(hdb_handle_t handle)
{
    return poll_instance_apply(handle, [](poll_instance *instance) {
        const int fd = instance->clock_set
                           ? instance->clock.timer_create(instance->clock.data)
                           : timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
        return fd >= 0 ? fd : -errno;
    });
}

int poll_clock_timer_set(hdb_handle_t handle, int fd, const itimerspec *setting)
{
    return poll_instance_apply(handle, [fd, setting](poll_instance *instance) {
        const int res = instance->clock_set
                            ? instance->clock.timer_set(instance->clock.data, fd, setting)
                            : timerfd_settime(fd, 0, setting, nullptr);
        return res == 0 ? 0 : -errno;
    });
}

int poll_clock_timer_close(hdb_handle_t handle, int fd)
{
    return poll_instance_apply(handle, [fd](poll_instance *instance) {
        if (instance->clock_set) {
            instance->clock.timer_close(instance->clock.data, fd);
        } else {
            close(fd);
        }
        return 0;
    });
}

int poll_timer_next_ns(hdb_handle_t handle, std::uint64_t *expiry_ns)
{
    return poll_instance_apply(handle, [expiry_ns](poll_instance *instance) {
        *expiry_ns = timerlist_next_expiry(&instance->timers);
        return 0;
    });
}

namespace
{

// One wait of `wait` ms (negative: without limit), with the instance's
// signal mask for the wait when it has one.
int poll_wait(poll_instance *instance, int wait)
{
    const auto nfds = static_cast<nfds_t>(instance->entry_count);
    if (!instance->wait_sigmask_set) {
        return poll(instance->pollfds, nfds, wait);
    }
    timespec limit;
    limit.tv_sec = wait / static_cast<int>(MSEC_PER_SEC);
    limit.tv_nsec =
        static_cast<long>(wait % static_cast<int>(MSEC_PER_SEC)) * static_cast<long>(NSEC_PER_MSEC);
    return ppoll(instance->pollfds, nfds, wait < 0 ? nullptr : &limit, &instance->wait_sigmask);
}

// The modules' calls before a wait. A hook may add hooks (and so move the
// array): each is read afresh through the instance, and one deleted before
// it is reached has a null fn.
void wait_hooks_run(poll_instance *instance)
{
    for (int i = 0; i < instance->wait_hook_count; i++) {
        const poll_wait_hook hook = instance->wait_hooks[i];
        if (hook.fn != nullptr) {
            hook.fn(hook.data);
        }
    }
}

// The passes of poll_run, or one pass without a wait (`once`): 0 after a
// stop (or after the one pass), 1 for a pass that found the stop flag,
// -1 on failure.
int poll_passes(hdb_handle_t handle, bool once, int *handled)
{
    // This reference is held for the whole run and given back on return.
    poll_instance *instance = poll_instance_get(handle);
    if (instance == nullptr) {
        return -1;
    }

    for (;;) {
        for (int i = 0; i < instance->entry_count; i++) {
            instance->pollfds[i].fd = instance->entries[i].pfd.fd;
            instance->pollfds[i].events = instance->entries[i].pfd.events;
            instance->pollfds[i].revents = 0;
        }

        poll_fds_usage_check(instance);

        // Before the wait, not after it: what the pass gathered is out by
        // the time the loop sleeps.
        wait_hooks_run(instance);
        if (instance->wait_fn != nullptr) {
            instance->wait_fn(instance->wait_data);
        }

        // One clock read for the wait and its start: a signal must not
        // restart it.
        const std::uint64_t wait_started_ns = timerlist_now(&instance->timers);
        const int timeout = once ? 0
                                 : poll_timeout_from_msec(timerlist_msec_duration_to_expire_at(
                                       &instance->timers, wait_started_ns));

        int res;
        int wait = timeout;
        for (;;) {
            res = poll_wait(instance, wait);
            if (instance->stop_flag) {
                poll_instance_put(handle);
                return once ? 1 : 0;
            }
            // A signal during the wait: wait again for what is left of it.
            // Waiting the full time again would let a steady stream of
            // signals hold every timer back for good.
            if (res == -1 && errno == EINTR) {
                wait = poll_timeout_left(instance, timeout, wait_started_ns);
                continue;
            }
            break;
        }
        if (res == -1) {
            poll_instance_put(handle);
            return -1;
        }

        // A changed event mask left a byte: drain it and start the next
        // pass without dispatching anything or firing a timer.
        if (instance->pollfds[WAKEUP_READ].revents != 0) {
            unsigned char byte;
            while (read(instance->wakeup_pipe[WAKEUP_READ], &byte, 1) == -1 && errno == EINTR) {
            }
            if (once) {
                *handled = 1;
                poll_instance_put(handle);
                return 0;
            }
            continue;
        }

        // One clock read for everything the pass does.
        instance->pass_ns = timerlist_now(&instance->timers);
        instance->in_pass = true;

        // Callbacks may add (and so move both arrays), modify and delete
        // entries: re-read the arrays through the instance at every step.
        // Entries added during this pass (index >= n) wait for the next one;
        // an entry deleted before it is reached has its pollfds fd at -1.
        const int n = instance->entry_count;
        int ran = 0;
        for (int i = 0; i < n; i++) {
            const struct pollfd ready = instance->pollfds[i];
            if (ready.fd == -1 || ready.revents == 0) {
                continue;
            }
            const int keep = instance->entries[i].dispatch_fn(handle, ready.fd, ready.revents,
                                                              instance->entries[i].data);
            if (keep == -1) {
                instance->entries[i].pfd.fd = -1;
            }
            ran++;
        }

        ran += timerlist_expire_at(&instance->timers, instance->pass_ns);
        instance->in_pass = false;
        if (once) {
            // No wait follows: what the callbacks started is finished before
            // the pass returns.
            wait_hooks_run(instance);
            *handled = ran;
            poll_instance_put(handle);
            return 0;
        }
    }
}

} // namespace

int poll_run(hdb_handle_t handle)
{
    int handled = 0;
    return poll_passes(handle, false, &handled);
}

int poll_run_pass(hdb_handle_t handle, int *handled)
{
    int ran = 0;
    const int res = poll_passes(handle, true, &ran);
    if (handled != nullptr) {
        *handled = ran;
    }
    return res;
}
