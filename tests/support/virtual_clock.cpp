// A simulation's clock for a poll loop, and timer descriptors on it.
#include "tests/support/virtual_clock.h"

#include "util/util.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace
{

// The largest value, so a real due time compares as earlier when the minimum is taken.
constexpr std::uint64_t NONE = ~std::uint64_t{0};

std::uint64_t now_fn(void *data)
{
    return static_cast<virtual_clock *>(data)->now_ns;
}

virtual_timer *timer_of(virtual_clock *clock, int fd)
{
    for (virtual_timer &t : clock->timers) {
        // Free slots hold -1, so a negative fd must not match one of them.
        if (t.fd == fd && fd >= 0) {
            return &t;
        }
    }
    return nullptr;
}

int timer_create_fn(void *data)
{
    auto *clock = static_cast<virtual_clock *>(data);
    const int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0) {
        return -1;
    }
    for (virtual_timer &t : clock->timers) {
        // A closed timer's slot is taken again before the vector grows.
        if (t.fd == -1) {
            t = virtual_timer{fd};
            return fd;
        }
    }
    clock->timers.push_back(virtual_timer{fd});
    return fd;
}

int timer_set_fn(void *data, int fd, const itimerspec *setting)
{
    auto *clock = static_cast<virtual_clock *>(data);
    virtual_timer *t = timer_of(clock, fd);
    if (t == nullptr) {
        errno = EBADF;
        return -1;
    }
    // Setting a timer descriptor forgets the expirations not yet read.
    std::uint64_t count = 0;
    (void)read(fd, &count, sizeof(count));
    const std::uint64_t value =
        static_cast<std::uint64_t>(setting->it_value.tv_sec) * NSEC_PER_SEC +
        static_cast<std::uint64_t>(setting->it_value.tv_nsec);
    // A zero value disarms. Otherwise the setting counts from the clock's present time: 2 s set at
    // 1000000000 ns falls due at 3000000000.
    t->armed = value != 0;
    t->due_ns = clock->now_ns + value;
    t->interval_ns = static_cast<std::uint64_t>(setting->it_interval.tv_sec) * NSEC_PER_SEC +
                     static_cast<std::uint64_t>(setting->it_interval.tv_nsec);
    return 0;
}

void timer_close_fn(void *data, int fd)
{
    virtual_timer *t = timer_of(static_cast<virtual_clock *>(data), fd);
    // Freeing the slot keeps a later advance from writing to a descriptor number the system may
    // hand out again.
    if (t != nullptr) {
        *t = virtual_timer{};
    }
    close(fd);
}

std::uint64_t next_due(virtual_clock *clock)
{
    std::uint64_t next = NONE;
    for (const virtual_timer &t : clock->timers) {
        if (t.fd >= 0 && t.armed && t.due_ns < next) {
            next = t.due_ns;
        }
    }
    std::uint64_t expiry = NONE;
    if (poll_timer_next_ns(clock->poll_handle, &expiry) == 0 && expiry != NONE) {
        // A loop timer fires once its expiry is behind the pass's time.
        const std::uint64_t fires = expiry < clock->now_ns ? clock->now_ns : expiry + 1;
        next = fires < next ? fires : next;
    }
    return next;
}

} // namespace

int virtual_clock_attach(virtual_clock *clock, hdb_handle_t poll_handle)
{
    clock->poll_handle = poll_handle;
    // The clock is the data pointer each callback casts back, so it must stay at its address while
    // the loop uses it.
    const poll_clock ops = {now_fn, timer_create_fn, timer_set_fn, timer_close_fn, clock};
    return poll_clock_set(poll_handle, &ops);
}

void virtual_clock_release(virtual_clock *clock)
{
    for (virtual_timer &t : clock->timers) {
        if (t.fd >= 0) {
            close(t.fd);
        }
        // The emptied slot keeps a second release from closing the same number again.
        t = virtual_timer{};
    }
}

void virtual_clock_advance_to(virtual_clock *clock, std::uint64_t ns)
{
    if (ns > clock->now_ns) {
        clock->now_ns = ns;
    }
    // The scan runs even when the clock did not move, so a timer due exactly now still fires.
    for (virtual_timer &t : clock->timers) {
        if (t.fd < 0 || !t.armed || t.due_ns > clock->now_ns) {
            continue;
        }
        std::uint64_t count = 1;
        if (t.interval_ns == 0) {
            t.armed = false;
        } else {
            // Counts the expirations passed in one jump: due 100, interval 30 and now 170 give 1 +
            // 70 / 30 = 3, and the next due time becomes 190, past now.
            count += (clock->now_ns - t.due_ns) / t.interval_ns;
            t.due_ns += count * t.interval_ns;
        }
        (void)write(t.fd, &count, sizeof(count));
    }
}

int virtual_clock_run(virtual_clock *clock)
{
    for (;;) {
        int handled = 0;
        const int res = poll_run_pass(clock->poll_handle, &handled);
        if (res != 0) {
            return res == 1 ? 0 : -1;
        }
        if (handled > 0) {
            // The clock is not moved here while passes still find work, so what is ready now is
            // handled before jumping to a later time.
            continue;
        }
        // Nothing to do now: a wait would sleep until the next thing due.
        const std::uint64_t next = next_due(clock);
        if (next == NONE) {
            return -1;
        }
        virtual_clock_advance_to(clock, next);
    }
}
