// Poll loop on real pipes: dispatch, registration, the wake-up pipe, stop,
// EINTR, the descriptor budget under a real RLIMIT_NOFILE, bad handles and
// descriptors, out of memory, and a steady state that does not allocate.
//
// The binary is linked with -Wl,--wrap=poll: every poll() of the loop goes
// to the real poll() through poll_spy below, which only records the call.
#include "event/poll.h"
#include "event/poll_internal.h"
#include "tests/event/timerlist_check.h"
#include "tests/support/alloc_hook.h"
#include "util/util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

// With --wrap the linker sends calls of poll to __wrap_poll and resolves __real_poll to the
// library's function. It matches plain symbol names, hence the C linkage.
extern "C" int __real_poll(struct pollfd *fds, nfds_t nfds, int timeout);
extern "C" int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout);

namespace
{

constexpr hdb_handle_t POLL_INVALID = POLL_HANDLE_INVALID;
// Limit for a loop that hangs. The alarm raises SIGALRM, whose default action ends the process,
// since a poll() without a timeout would otherwise never return.
constexpr unsigned WATCHDOG_SECONDS = 60;

// What the loop handed to poll(), call by call.
struct poll_call {
    // Only the address of the loop's array is kept, not its contents. What a test reads through it
    // after the run is the state the last pass left there.
    struct pollfd *fds;
    nfds_t nfds;
    int timeout;
    int result;
    // errno right after the call; it means something only when result is -1.
    int error;
    // Monotonic clock when the call began and when it returned.
    std::uint64_t entered_ns;
    std::uint64_t returned_ns;
};
// Bounds the records, not the count: poll_spy.calls goes on rising past it. A test that indexes
// call[] by the count has to compare the two first.
constexpr int SPY_CALLS_KEPT = 64;
// A fixed array, so that recording a call allocates nothing and does not disturb the tests that
// count or refuse allocations.
struct {
    int calls;
    poll_call call[SPY_CALLS_KEPT];
} poll_spy;

void poll_spy_reset()
{
    // Clearing the count is enough, but records at or beyond calls are then left over from earlier
    // runs and must not be read.
    poll_spy.calls = 0;
}

} // namespace

extern "C" int __wrap_poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    const std::uint64_t entered_ns = timerlist_nano_current_get();
    const int result = __real_poll(fds, nfds, timeout);
    // Saved at once, because reading the clock again might change it, and put back before
    // returning. The loop has to tell EINTR, which it retries, from errors that end the run.
    const int error = errno;
    const std::uint64_t returned_ns = timerlist_nano_current_get();
    if (poll_spy.calls < SPY_CALLS_KEPT) {
        poll_spy.call[poll_spy.calls] = {fds,   nfds,       timeout,    result,
                                         error, entered_ns, returned_ns};
    }
    poll_spy.calls++;
    errno = error;
    return result;
}

namespace
{

// Borrowed view of an instance; the tests never keep it across a destroy.
poll_instance *peek(hdb_handle_t handle)
{
    void *instance = nullptr;
    if (hdb_handle_get(&poll_instance_database, handle, &instance) != 0) {
        return nullptr;
    }
    // The reference is given back before the pointer is used. The pointer stays good because the
    // creator's reference keeps the instance alive until poll_destroy.
    hdb_handle_put(&poll_instance_database, handle);
    return static_cast<poll_instance *>(instance);
}

bool fd_open(int fd)
{
    // F_GETFD only reads the descriptor's flags, and it fails for a number that is not open.
    return fcntl(fd, F_GETFD) != -1;
}

int open_fd_count()
{
    int count = 0;
    // Descriptors numbered 1024 and up would go unnoticed. The caller compares two counts, so what
    // the test program itself holds open cancels out.
    for (int fd = 0; fd < 1024; fd++) {
        count += fd_open(fd) ? 1 : 0;
    }
    return count;
}

int bytes_waiting(int fd)
{
    // Stays -1 if the ioctl fails, a value that no test expects as a count.
    int n = -1;
    EXPECT_EQ(ioctl(fd, FIONREAD, &n), 0);
    return n;
}

void write_byte(int fd)
{
    const char byte = 'x';
    EXPECT_EQ(write(fd, &byte, 1), 1);
}

// For timers whose expiry matters and not their action: one that shortens a wait, or one that must
// stay pending.
void noop_timer(void *) {}

// One dispatch, as the callback saw it.
struct dispatch_seen {
    hdb_handle_t handle;
    int fd;
    int revents;
    void *data;
    // Number of poll() calls made by then. The value 1 means that the dispatch belongs to the pass
    // after the first poll().
    int poll_calls;
};

// The fixture's instance and its helpers, reachable from plain callbacks.
struct loop_state {
    hdb_handle_t handle;
    // Lives here and not in stop_soon's frame, because the variable is set to null when its timer
    // fires or the instance is destroyed, which is after stop_soon has returned.
    poll_timer_handle kick_timer;
    std::vector<dispatch_seen> seen;
    // 0 means never: the first dispatch is already recorded when the comparison is made, so the
    // size is at least 1.
    int stop_after_calls;
    int timer_fired;
    // poll_spy.calls at the last firing, which tells the pass the timer fired in.
    int timer_fired_at_call;
    std::uint64_t timer_fired_ns;
};
loop_state loop;

// Stop, and make sure the next poll() returns soon so that the stop is seen.
void stop_soon()
{
    // poll_stop sets the flag but writes no wake-up byte, so on its own it does not end a wait.
    // The 0 ms timer is added to keep the next wait short.
    EXPECT_EQ(poll_stop(loop.handle), 0);
    EXPECT_EQ(poll_timer_add(loop.handle, 0, nullptr, noop_timer, &loop.kick_timer), 0);
}

// Records the dispatch; stops once it has been called stop_after_calls times.
int record_dispatch(hdb_handle_t handle, int fd, int revents, void *data)
{
    loop.seen.push_back({handle, fd, revents, data, poll_spy.calls});
    // Equality and not "at least", so later dispatches of the same pass do not add the timer again
    // while kick_timer may still name the first one.
    if (static_cast<int>(loop.seen.size()) == loop.stop_after_calls) {
        stop_soon();
    }
    return 0;
}

int record_and_remove(hdb_handle_t handle, int fd, int revents, void *data)
{
    record_dispatch(handle, fd, revents, data);
    // The value -1 makes the loop free this entry. The descriptor itself stays open, and the
    // fixture closes it.
    return -1;
}

void record_timer(void *)
{
    loop.timer_fired++;
    loop.timer_fired_at_call = poll_spy.calls;
    loop.timer_fired_ns = timerlist_nano_current_get();
}

struct test_pipe {
    int rd;
    int wr;
};

// Gives each test a new instance, an empty recorder and a cleared loop state, all under the
// watchdog. The fixture looks the instance up by handle each time, so a test may destroy it and
// put another in its place.
class PollTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        alarm(WATCHDOG_SECONDS);
        loop = loop_state{};
        // Space up front, so that recording a dispatch does not have to allocate in the middle of
        // a run.
        loop.seen.reserve(4096);
        poll_spy_reset();
        handle = poll_create();
        ASSERT_NE(handle, POLL_INVALID);
        loop.handle = handle;
    }

    void TearDown() override
    {
        // First of all, so that a failure still armed by a test that ended early does not hit the
        // clean-up.
        alloc_hook::fail_after(-1);
        // Null when the instance is already gone, for example after an ASSERT that failed between
        // a poll_destroy and the poll_create after it.
        if (poll_instance *instance = peek(handle)) {
            timerlist_check(&instance->timers);
            EXPECT_EQ(poll_destroy(handle), 0);
        }
        // Closed only after poll_destroy, so that no descriptor disappears while the instance
        // still has it registered.
        for (const test_pipe &p : pipes) {
            close(p.rd);
            close(p.wr);
        }
        alarm(0);
    }

    test_pipe make_pipe()
    {
        int fds[2] = {-1, -1};
        EXPECT_EQ(pipe(fds), 0);
        pipes.push_back({fds[0], fds[1]});
        // Returned by value, since a reference into the vector would dangle once a later make_pipe
        // moved its elements.
        return pipes.back();
    }

    poll_instance *instance() { return peek(handle); }

    hdb_handle_t handle = POLL_INVALID;
    std::vector<test_pipe> pipes;
};

TEST_F(PollTest, NewInstanceHoldsOnlyTheWakeupPipeAtIndexZero)
{
    poll_instance *inst = instance();
    ASSERT_NE(inst, nullptr);
    ASSERT_EQ(inst->entry_count, 1);
    EXPECT_EQ(inst->entries[0].pfd.fd, inst->wakeup_pipe[0]);
    EXPECT_EQ(inst->entries[0].pfd.events, POLLIN);
    EXPECT_EQ(inst->entries[0].data, nullptr);
    EXPECT_TRUE(fd_open(inst->wakeup_pipe[0]));
    EXPECT_TRUE(fd_open(inst->wakeup_pipe[1]));
    EXPECT_EQ(inst->stop_flag, 0);
    EXPECT_EQ(inst->low_fds_state, 0);
    EXPECT_EQ(inst->low_fds_event_fn, nullptr);
    EXPECT_EQ(timerlist_check(&inst->timers), 0u);

    const test_pipe p = make_pipe();
    EXPECT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    inst = instance();
    ASSERT_EQ(inst->entry_count, 2);
    // The wake-up pipe takes index 0, so the first registration of a test lands at 1, the second
    // at 2 and so on. Many checks below read entries by these positions.
    EXPECT_EQ(inst->entries[1].pfd.fd, p.rd);
}

TEST_F(PollTest, ReadyDescriptorIsDispatchedWithHandleFdReventsAndData)
{
    const test_pipe quiet = make_pipe();
    const test_pipe ready = make_pipe();
    int quiet_data = 0;
    int ready_data = 0;
    ASSERT_EQ(poll_dispatch_add(handle, quiet.rd, POLLIN, &quiet_data, record_dispatch), 0);
    ASSERT_EQ(poll_dispatch_add(handle, ready.rd, POLLIN, &ready_data, record_dispatch), 0);
    write_byte(ready.wr);
    loop.stop_after_calls = 1;

    EXPECT_EQ(poll_run(handle), 0);

    ASSERT_EQ(loop.seen.size(), 1u);
    EXPECT_EQ(loop.seen[0].handle, handle);
    EXPECT_EQ(loop.seen[0].fd, ready.rd);
    EXPECT_EQ(loop.seen[0].revents, POLLIN);
    EXPECT_EQ(loop.seen[0].data, &ready_data);
    EXPECT_EQ(loop.seen[0].poll_calls, 1);
    // The first poll() leads to the dispatch, which asks for the stop; the stop is noticed only
    // when the second one returns.
    ASSERT_GE(poll_spy.calls, 2);
    EXPECT_EQ(poll_spy.call[0].nfds, 3u);
    EXPECT_EQ(poll_spy.call[0].timeout, -1) << "no timers: wait without limit";
}

// Counts calls per descriptor; the third one stops the loop.
int keep_until_second_call(hdb_handle_t handle, int fd, int revents, void *data)
{
    record_dispatch(handle, fd, revents, data);
    int calls = 0;
    // The current dispatch has been recorded already, so the count reaches 2 at this descriptor's
    // second dispatch, and that is where the loop is stopped.
    for (const dispatch_seen &s : loop.seen) {
        calls += s.fd == fd ? 1 : 0;
    }
    if (calls == 2) {
        stop_soon();
    }
    return 0;
}

TEST_F(PollTest, MinusOneFreesTheEntryAndFreeEntriesAreReusedLowestFirst)
{
    const test_pipe a = make_pipe();
    const test_pipe b = make_pipe();
    const test_pipe c = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, a.rd, POLLIN, nullptr, record_and_remove), 0);
    ASSERT_EQ(poll_dispatch_add(handle, b.rd, POLLIN, nullptr, keep_until_second_call), 0);
    ASSERT_EQ(poll_dispatch_add(handle, c.rd, POLLIN, nullptr, record_and_remove), 0);
    // Left unread: ready at every pass.
    write_byte(a.wr);
    write_byte(b.wr);
    write_byte(c.wr);

    EXPECT_EQ(poll_run(handle), 0);

    // Pass 1 dispatches a, b and c in index order and frees the entries of a and c. Pass 2 has
    // only b left, and its second call stops the loop: 3 + 1 = 4.
    ASSERT_EQ(loop.seen.size(), 4u);
    EXPECT_EQ(loop.seen[0].fd, a.rd);
    EXPECT_EQ(loop.seen[1].fd, b.rd);
    EXPECT_EQ(loop.seen[2].fd, c.rd);
    EXPECT_EQ(loop.seen[3].fd, b.rd) << "removed entries were dispatched again";
    poll_instance *inst = instance();
    ASSERT_EQ(inst->entry_count, 4);
    // A free entry keeps its place and is marked by descriptor -1, which poll() ignores. That is
    // why entry_count is still 4 and b has not moved from index 2.
    EXPECT_EQ(inst->entries[1].pfd.fd, -1);
    EXPECT_EQ(inst->entries[2].pfd.fd, b.rd);
    EXPECT_EQ(inst->entries[3].pfd.fd, -1);

    const test_pipe d = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, d.rd, POLLIN, nullptr, record_dispatch), 0);
    ASSERT_EQ(poll_dispatch_add(handle, d.wr, POLLOUT, nullptr, record_dispatch), 0);
    // The two ends of d have taken the free entries 1 and 3, so this add finds none and goes to
    // the new index 4.
    ASSERT_EQ(poll_dispatch_add(handle, c.rd, POLLIN, nullptr, record_dispatch), 0);
    inst = instance();
    ASSERT_EQ(inst->entry_count, 5) << "arrays grow only when no entry is free";
    EXPECT_EQ(inst->entries[1].pfd.fd, d.rd);
    EXPECT_EQ(inst->entries[3].pfd.fd, d.wr);
    EXPECT_EQ(inst->entries[4].pfd.fd, c.rd);
}

// Registration changes made by a callback in the middle of a pass.
struct mid_pass {
    int victim_fd;
    int newcomer_fd;
};

int change_registrations(hdb_handle_t handle, int fd, int revents, void *data)
{
    record_dispatch(handle, fd, revents, nullptr);
    const auto *change = static_cast<const mid_pass *>(data);
    // Both changes come halfway through pass 1. The delete frees index 2 and the add takes it over
    // at once. All three pipes are readable, so if the victim's result for index 2 were still
    // used, the newcomer would be dispatched one pass early.
    if (loop.seen.size() == 1) {
        EXPECT_EQ(poll_dispatch_delete(handle, change->victim_fd), 0);
        EXPECT_EQ(poll_dispatch_add(handle, change->newcomer_fd, POLLIN, nullptr, record_dispatch),
                  0);
    } else {
        stop_soon();
    }
    return 0;
}

TEST_F(PollTest, EntriesDeletedDuringAPassAreSkippedAndTheirIndexReused)
{
    const test_pipe first = make_pipe();
    const test_pipe victim = make_pipe();
    const test_pipe newcomer = make_pipe();
    mid_pass change = {victim.rd, newcomer.rd};
    ASSERT_EQ(poll_dispatch_add(handle, first.rd, POLLIN, &change, change_registrations), 0);
    ASSERT_EQ(poll_dispatch_add(handle, victim.rd, POLLIN, nullptr, record_dispatch), 0);
    write_byte(first.wr);
    write_byte(victim.wr);
    write_byte(newcomer.wr);

    EXPECT_EQ(poll_run(handle), 0);

    // Pass 1: first (deletes victim, adds newcomer at victim's index).
    // Pass 2: first, newcomer.
    ASSERT_EQ(loop.seen.size(), 3u);
    EXPECT_EQ(loop.seen[0].fd, first.rd);
    EXPECT_EQ(loop.seen[1].fd, first.rd);
    EXPECT_EQ(loop.seen[1].poll_calls, 2);
    EXPECT_EQ(loop.seen[2].fd, newcomer.rd);
    EXPECT_EQ(loop.seen[2].poll_calls, 2);
    EXPECT_EQ(instance()->entries[2].pfd.fd, newcomer.rd);
}

int grow_during_pass(hdb_handle_t handle, int fd, int revents, void *data)
{
    record_dispatch(handle, fd, revents, nullptr);
    if (loop.seen.size() == 1) {
        // Adding moves both arrays: the loop must not keep their addresses.
        for (int i = 0; i < 64; i++) {
            // Registering one descriptor 64 times takes 64 entries, because entries are not merged
            // by descriptor.
            EXPECT_EQ(poll_dispatch_add(handle, *static_cast<int *>(data), POLLIN, nullptr,
                                        record_dispatch),
                      0);
        }
    } else if (loop.seen.size() == 2) {
        stop_soon();
    }
    return 0;
}

TEST_F(PollTest, EntriesAddedDuringAPassWaitForTheNext)
{
    const test_pipe first = make_pipe();
    const test_pipe later = make_pipe();
    int later_fd = later.rd;
    ASSERT_EQ(poll_dispatch_add(handle, first.rd, POLLIN, &later_fd, grow_during_pass), 0);
    write_byte(first.wr);
    write_byte(later.wr);

    EXPECT_EQ(poll_run(handle), 0);

    ASSERT_GE(loop.seen.size(), 2u);
    EXPECT_EQ(loop.seen[1].fd, first.rd) << "an entry added during pass 1 was dispatched in it";
    // One dispatch in pass 1, then the first pipe and the 64 new entries in pass 2. The first
    // dispatch of pass 2 asks for the stop, but the rest of that pass still runs: 1 + 1 + 64.
    EXPECT_EQ(loop.seen.size(), 2u + 64u);
    EXPECT_EQ(instance()->entry_count, 2 + 64);
}

int other_dispatch(hdb_handle_t, int, int, void *)
{
    return 0;
}

TEST_F(PollTest, DescriptorRegisteredTwiceIsModifiedAndDeletedAtTheLowerIndex)
{
    const test_pipe p = make_pipe();
    int first = 0;
    int second = 0;
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, &first, record_dispatch), 0);
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, &second, record_dispatch), 0);
    ASSERT_EQ(instance()->entry_count, 3);

    EXPECT_EQ(poll_dispatch_modify(handle, p.rd, POLLIN | POLLPRI, other_dispatch), 0);
    poll_instance *inst = instance();
    EXPECT_EQ(inst->entries[1].pfd.events, POLLIN | POLLPRI);
    EXPECT_EQ(inst->entries[1].dispatch_fn, other_dispatch);
    EXPECT_EQ(inst->entries[1].data, &first) << "modify keeps the data pointer";
    EXPECT_EQ(inst->entries[2].pfd.events, POLLIN);
    EXPECT_EQ(inst->entries[2].dispatch_fn, record_dispatch);

    // The same call is made three times. It frees entry 1, then finds the second registration at
    // entry 2, and at last finds nothing and returns -EBADF.
    EXPECT_EQ(poll_dispatch_delete(handle, p.rd), 0);
    EXPECT_EQ(inst->entries[1].pfd.fd, -1);
    EXPECT_EQ(inst->entries[2].pfd.fd, p.rd);
    EXPECT_EQ(poll_dispatch_delete(handle, p.rd), 0);
    EXPECT_EQ(inst->entries[2].pfd.fd, -1);
    EXPECT_EQ(poll_dispatch_delete(handle, p.rd), -EBADF);
}

TEST_F(PollTest, OnlyAChangedEventMaskWritesAWakeupByte)
{
    const test_pipe p = make_pipe();
    const int wakeup = instance()->wakeup_pipe[0];
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    EXPECT_EQ(bytes_waiting(wakeup), 0) << "registration writes nothing";

    EXPECT_EQ(poll_dispatch_modify(handle, p.rd, POLLIN, other_dispatch), 0);
    EXPECT_EQ(bytes_waiting(wakeup), 0) << "same events, new function: nothing written";
    EXPECT_EQ(instance()->entries[1].dispatch_fn, other_dispatch);

    EXPECT_EQ(poll_dispatch_modify(handle, p.rd, POLLOUT, other_dispatch), 0);
    // Each change adds a byte of its own. They pile up here because no pass of the loop runs in
    // between to drain them.
    EXPECT_EQ(bytes_waiting(wakeup), 1);
    EXPECT_EQ(poll_dispatch_modify(handle, p.rd, POLLIN, other_dispatch), 0);
    EXPECT_EQ(bytes_waiting(wakeup), 2);

    EXPECT_EQ(poll_stop(handle), 0);
    EXPECT_EQ(poll_dispatch_delete(handle, p.rd), 0);
    EXPECT_EQ(bytes_waiting(wakeup), 2) << "stop and delete write nothing";
}

TEST_F(PollTest, PassThatFindsTheWakeupByteOnlyDrainsIt)
{
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    write_byte(p.wr);
    poll_timer_handle due = nullptr;
    // A negative delay puts the expiry in the past, so the timer is due before the first poll()
    // begins.
    ASSERT_EQ(poll_timer_add(handle, -1, nullptr, record_timer, &due), 0);
    // Adding POLLPRI changes the mask, and that writes the wake-up byte before the run starts. The
    // first poll() therefore meets the byte, a readable pipe and a due timer all at once.
    ASSERT_EQ(poll_dispatch_modify(handle, p.rd, POLLIN | POLLPRI, record_dispatch), 0);
    loop.stop_after_calls = 1;

    EXPECT_EQ(poll_run(handle), 0);

    // poll() 1 saw the wake-up byte (and the ready pipe, and a due timer):
    // it only drained. poll() 2 dispatched and fired.
    ASSERT_EQ(loop.seen.size(), 1u);
    EXPECT_EQ(loop.seen[0].poll_calls, 2);
    EXPECT_EQ(loop.timer_fired, 1);
    EXPECT_EQ(loop.timer_fired_at_call, 2);
    EXPECT_EQ(poll_spy.call[0].result, 2) << "both the wake-up pipe and the pipe were ready";
    EXPECT_EQ(bytes_waiting(instance()->wakeup_pipe[0]), 0);
}

// Asks for no events from its own descriptor: the next poll set has none.
int mute_self(hdb_handle_t handle, int fd, int revents, void *data)
{
    record_dispatch(handle, fd, revents, data);
    // The byte in the pipe is left unread, so only the empty mask keeps the descriptor from being
    // reported again.
    EXPECT_EQ(poll_dispatch_modify(handle, fd, 0, mute_self), 0);
    return 0;
}

void stop_timer(void *)
{
    record_timer(nullptr);
    stop_soon();
}

TEST_F(PollTest, ChangedMaskTakesEffectAtTheNextPass)
{
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, mute_self), 0);
    write_byte(p.wr);
    poll_timer_handle stopper = nullptr;
    // Gives the loop 100 ms in which a stale mask would show up as further dispatches, and then
    // ends the run.
    ASSERT_EQ(poll_timer_add(handle, 100, nullptr, stop_timer, &stopper), 0);

    EXPECT_EQ(poll_run(handle), 0);

    EXPECT_EQ(loop.seen.size(), 1u) << "the still readable pipe was polled with its old mask";
    EXPECT_EQ(loop.timer_fired, 1);
    // The first poll() brings the dispatch, the second returns for the wake-up byte written by the
    // modify, and the third waits for the timer.
    ASSERT_GE(poll_spy.calls, 3);
    // Index 1 is this test's pipe. Nothing was registered during the run, so the address recorded
    // for the second call still names the loop's array.
    EXPECT_EQ(poll_spy.call[1].fds[1].events, 0) << "poll set not rebuilt from the changed entry";
}

TEST_F(PollTest, StopTakesEffectWhenTheNextPollReturns)
{
    const test_pipe a = make_pipe();
    const test_pipe b = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, a.rd, POLLIN, nullptr, record_dispatch), 0);
    ASSERT_EQ(poll_dispatch_add(handle, b.rd, POLLIN, nullptr, record_dispatch), 0);
    write_byte(a.wr);
    write_byte(b.wr);
    poll_timer_handle due = nullptr;
    // Due from the start, so it fires in pass 1 once the dispatches are done. Its variable then
    // reads null, which is checked below.
    ASSERT_EQ(poll_timer_add(handle, -1, nullptr, record_timer, &due), 0);
    // a's dispatch stops the loop; b's dispatch and the timer still belong to
    // that pass.
    loop.stop_after_calls = 1;

    EXPECT_EQ(poll_run(handle), 0);

    ASSERT_EQ(loop.seen.size(), 2u);
    EXPECT_EQ(loop.seen[0].fd, a.rd);
    EXPECT_EQ(loop.seen[1].fd, b.rd);
    EXPECT_EQ(loop.timer_fired, 1);
    EXPECT_EQ(due, nullptr);
    EXPECT_EQ(poll_spy.calls, 2) << "returned before, or later than, the next poll()";
    EXPECT_EQ(poll_spy.call[1].result, 2) << "the pipes were still ready: not dispatched";

    // The stop flag is never cleared: a second run returns at its first poll().
    EXPECT_EQ(poll_run(handle), 0);
    EXPECT_EQ(poll_spy.calls, 3);
    EXPECT_EQ(loop.seen.size(), 2u);
}

// A stop with a wake-up, from wherever a program may ask for it, with
// nothing else due: no timer, no descriptor ready after this pass. The
// loop must not wait: poll_run returns at the poll() after the pass, and
// no allocation is needed for it (a program out of memory can still stop).
void stop_wakeup_no_memory()
{
    // Every allocation fails from here to the fail_after(-1) below, so a stop that needed memory
    // would not return 0.
    alloc_hook::fail_all();
    EXPECT_EQ(poll_stop_wakeup(loop.handle), 0);
    alloc_hook::fail_after(-1);
}

int stop_wakeup_dispatch(hdb_handle_t, int fd, int, void *)
{
    char byte;
    // Empties the pipe, so that after this pass only the wake-up byte can end a poll().
    EXPECT_EQ(read(fd, &byte, 1), 1);
    stop_wakeup_no_memory();
    return 0;
}

void stop_wakeup_timer(void *)
{
    stop_wakeup_no_memory();
}

TEST_F(PollTest, StopWithWakeupEndsTheLoopAfterThePassFromAnyCallback)
{
    enum where { BEFORE_RUN, FROM_DISPATCH, FROM_TIMER };
    for (where from : {BEFORE_RUN, FROM_DISPATCH, FROM_TIMER}) {
        SCOPED_TRACE(static_cast<int>(from));
        // Each round needs a new instance because a stopped one stays stopped. The first round
        // replaces the unused instance made by SetUp.
        if (poll_instance *old = peek(handle)) {
            timerlist_check(&old->timers);
            ASSERT_EQ(poll_destroy(handle), 0);
        }
        handle = poll_create();
        ASSERT_NE(handle, POLL_INVALID);
        loop.handle = handle;
        poll_spy_reset();

        const test_pipe p = make_pipe();
        poll_timer_handle timer = nullptr;
        switch (from) {
        case BEFORE_RUN:
            ASSERT_EQ(poll_stop_wakeup(handle), 0);
            break;
        case FROM_DISPATCH:
            ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, stop_wakeup_dispatch), 0);
            write_byte(p.wr);
            break;
        case FROM_TIMER:
            ASSERT_EQ(poll_timer_add(handle, 0, nullptr, stop_wakeup_timer, &timer), 0);
            break;
        }

        // Nothing else will ever be ready: a loop that waited would wait
        // until the watchdog ends the test binary.
        EXPECT_EQ(poll_run(handle), 0);
        ASSERT_GE(poll_spy.calls, 1);
        // A stop before the run needs one poll(). A stop from a callback needs two: one for the
        // pass that calls it and one that returns for the byte.
        ASSERT_LE(poll_spy.calls, 2) << "the stop took more than the pass after it";
        EXPECT_EQ(poll_spy.call[poll_spy.calls - 1].result, 1)
            << "the last poll() returned for something else than the wake-up byte";
    }
}

// ---------------------------------------------------------------------------
// Real signals during the wait: a POSIX timer on the monotonic clock raises
// SIGUSR1 every period, handled without SA_RESTART, so that a waiting poll()
// fails with EINTR. ITIMER_REAL stays with the watchdog.

// The owner's call before each wait, and a signal held back outside it.
struct before_wait_state {
    int calls;
    int polls_at_call[8];       // poll() calls made when it was called
    int timer_fired_at_call[8]; // timers fired by then
    // Written by the signal handler and read by ordinary code, hence volatile sig_atomic_t.
    volatile sig_atomic_t held_arrived;
    int held_arrived_at_call[8]; // whether the held signal had come by then
    bool raised;
};
before_wait_state before_wait;

void on_held(int)
{
    before_wait.held_arrived = 1;
}

void record_before_wait(void *data)
{
    EXPECT_EQ(data, &before_wait);
    // Calls beyond the eighth are still counted but not recorded, so a loop that calls too often
    // fails the count check without writing past the arrays.
    const int i = before_wait.calls++;
    if (i < 8) {
        before_wait.polls_at_call[i] = poll_spy.calls;
        before_wait.timer_fired_at_call[i] = loop.timer_fired;
        before_wait.held_arrived_at_call[i] = before_wait.held_arrived;
    }
}

// Raises the held signal during the pass, then stops the loop at a later
// timer.
void raise_held(void *)
{
    record_timer(nullptr);
    // SIGUSR2 is blocked while callbacks run, so raise() only leaves it pending. If the handler
    // had already run, the check on the next line would catch it.
    before_wait.raised = raise(SIGUSR2) == 0;
    EXPECT_EQ(before_wait.held_arrived, 0) << "a held signal came during the pass";
}

void stop_wakeup_timer_fired(void *)
{
    record_timer(nullptr);
    EXPECT_EQ(poll_stop_wakeup(loop.handle), 0);
}

TEST_F(PollTest, TheOwnerIsCalledBeforeEachWaitAndHeldSignalsComeOnlyDuringIt)
{
    before_wait = before_wait_state{};
    struct sigaction action = {};
    action.sa_handler = on_held;
    sigemptyset(&action.sa_mask);
    struct sigaction old_action;
    ASSERT_EQ(sigaction(SIGUSR2, &action, &old_action), 0);
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGUSR2);
    // SIGUSR2 is held back for the whole run. The mask saved in before, taken without this block,
    // is what the loop is told to use while it waits, so the wait is where the signal can get in.
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &held, &before), 0);

    ASSERT_EQ(poll_wait_fn_set(handle, record_before_wait, &before_wait), 0);
    ASSERT_EQ(poll_wait_sigmask_set(handle, &before), 0);
    poll_timer_handle first = nullptr;
    poll_timer_handle last = nullptr;
    // The first timer raises the signal during a pass. The second is due 100 ms after it, which
    // leaves a wait between them in which the signal is delivered.
    ASSERT_EQ(poll_timer_add(handle, 0, nullptr, raise_held, &first), 0);
    ASSERT_EQ(poll_timer_add(handle, 100, nullptr, stop_wakeup_timer_fired, &last), 0);
    EXPECT_EQ(poll_run(handle), 0);

    // Looked at before the mask is restored, because unblocking would deliver a signal that is
    // still pending and hide the failure.
    sigset_t pending;
    sigpending(&pending);
    const bool still_pending = sigismember(&pending, SIGUSR2) == 1;
    // The mask goes back before the old action. A signal still pending is then taken by on_held
    // and not by the default action, which would end the process.
    ASSERT_EQ(sigprocmask(SIG_SETMASK, &before, nullptr), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &old_action, nullptr), 0);

    ASSERT_TRUE(before_wait.raised);
    EXPECT_FALSE(still_pending);
    EXPECT_EQ(before_wait.held_arrived, 1);
    // Pass 1: no timer yet; pass 2 after the first timer (its signal still
    // held); the wait of pass 2 took the signal and went on waiting without
    // a call of its own; pass 3 after the stop.
    ASSERT_EQ(before_wait.calls, 3);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        // Call 0 comes before any timer, call 1 after raise_held and call 2 after the stopping
        // timer, so the number fired equals the index.
        EXPECT_EQ(before_wait.timer_fired_at_call[i], i);
    }
    EXPECT_EQ(before_wait.held_arrived_at_call[0], 0);
    EXPECT_EQ(before_wait.held_arrived_at_call[1], 0);
    EXPECT_EQ(before_wait.held_arrived_at_call[2], 1);
    // With a wait mask the loop waits in ppoll(2), not poll(2).
    EXPECT_EQ(poll_spy.calls, 0);

    // Set and unset again, the loop waits in poll(2) with the process's
    // mask, and calls no one before it; on an instance of its own, as the
    // stop flag is never cleared.
    ASSERT_EQ(poll_destroy(handle), 0);
    handle = poll_create();
    ASSERT_NE(handle, POLL_INVALID);
    loop.handle = handle;
    before_wait = before_wait_state{};
    poll_spy_reset();
    loop.timer_fired = 0;
    ASSERT_EQ(poll_wait_fn_set(handle, record_before_wait, &before_wait), 0);
    ASSERT_EQ(poll_wait_sigmask_set(handle, &before), 0);
    ASSERT_EQ(poll_wait_fn_set(handle, nullptr, nullptr), 0);
    ASSERT_EQ(poll_wait_sigmask_set(handle, nullptr), 0);
    ASSERT_EQ(poll_timer_add(handle, 0, nullptr, stop_wakeup_timer_fired, &last), 0);
    EXPECT_EQ(poll_run(handle), 0);
    EXPECT_EQ(loop.timer_fired, 1);
    EXPECT_EQ(before_wait.calls, 0);
    EXPECT_GE(poll_spy.calls, 1);
}

// The modules' calls before each wait, and what each saw: its name, the
// loop's dispatching flag and the poll() calls made by then.
struct hook_call {
    char name;
    int dispatching;
    int polls;
};
std::vector<hook_call> hook_calls;

void hook_record(char name)
{
    hook_calls.push_back({name, poll_dispatching(loop.handle), poll_spy.calls});
}

void hook_a(void *data)
{
    EXPECT_EQ(data, &hook_calls);
    hook_record('a');
}

// At its first call, deletes both of hook_a's registrations: the one
// before it, already called, and the one after it, not yet.
void hook_b(void *)
{
    hook_record('b');
    if (hook_calls.size() == 2) {
        EXPECT_EQ(poll_wait_hook_delete(loop.handle, hook_a, &hook_calls), 0);
        EXPECT_EQ(poll_wait_hook_delete(loop.handle, hook_a, &hook_calls), 0);
        EXPECT_EQ(poll_wait_hook_delete(loop.handle, hook_a, &hook_calls), -EBADF);
    }
}

void owner_wait(void *)
{
    hook_record('w');
}

int dispatching_dispatch(hdb_handle_t, int fd, int, void *)
{
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    hook_record('d');
    return 0;
}

void dispatching_timer(void *)
{
    hook_record('t');
    EXPECT_EQ(poll_stop_wakeup(loop.handle), 0);
}

TEST_F(PollTest, WaitHooksRunInTheirOrderBeforeTheOwnersWaitFunctionAndOutsideTheDispatch)
{
    hook_calls.clear();
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, dispatching_dispatch), 0);
    write_byte(p.wr);
    poll_timer_handle timer = nullptr;
    ASSERT_EQ(poll_timer_add(handle, 0, nullptr, dispatching_timer, &timer), 0);
    ASSERT_EQ(poll_wait_fn_set(handle, owner_wait, nullptr), 0);
    ASSERT_EQ(poll_wait_hook_add(handle, hook_a, &hook_calls), 0);
    ASSERT_EQ(poll_wait_hook_add(handle, hook_b, nullptr), 0);
    ASSERT_EQ(poll_wait_hook_add(handle, hook_a, &hook_calls), 0);
    EXPECT_EQ(poll_dispatching(handle), 0);
    EXPECT_EQ(poll_run(handle), 0);
    EXPECT_EQ(poll_dispatching(handle), 0);

    // Pass 1: a, then b, which deletes both of a's, so the second is not
    // called; then the owner's, before the first poll(). The descriptor and
    // the timer are dispatched after it, with the flag set; pass 2 begins
    // after the stop.
    std::string names;
    for (const hook_call &call : hook_calls) {
        names += call.name;
        EXPECT_EQ(call.dispatching, call.name == 'd' || call.name == 't' ? 1 : 0) << call.name;
    }
    EXPECT_EQ(names, "abwdtbw");
    ASSERT_EQ(hook_calls.size(), 7u);
    EXPECT_EQ(hook_calls[2].polls, 0);
    EXPECT_EQ(hook_calls[6].polls, 1);

    // The deleted places are reused, lowest first.
    ASSERT_EQ(poll_wait_hook_add(handle, owner_wait, nullptr), 0);
    EXPECT_EQ(instance()->wait_hook_count, 3);
    EXPECT_EQ(instance()->wait_hooks[0].fn, owner_wait);
}

void recording_timer(void *)
{
    hook_record('t');
}

// A pass the caller runs has no wait to come: it ends with the hooks, so
// that what its callbacks started is finished when it returns.
TEST_F(PollTest, APassTheCallerRunsEndsWithTheWaitHooks)
{
    hook_calls.clear();
    poll_timer_handle timer = nullptr;
    ASSERT_EQ(poll_timer_add(handle, 0, nullptr, recording_timer, &timer), 0);
    ASSERT_EQ(poll_wait_hook_add(handle, hook_a, &hook_calls), 0);
    int handled = 0;
    ASSERT_EQ(poll_run_pass(handle, &handled), 0);
    EXPECT_EQ(handled, 1);
    std::string names;
    for (const hook_call &call : hook_calls) {
        names += call.name;
        EXPECT_EQ(call.dispatching, call.name == 't' ? 1 : 0) << call.name;
    }
    EXPECT_EQ(names, "ata");
}

struct signal_rain_state {
    timer_t timer;
    struct sigaction old_action;
    volatile sig_atomic_t signals;
    sig_atomic_t last_signal; // the timer is disarmed at this signal
    int wake_fd;              // -1, or written once at the last signal
};
signal_rain_state rain;

void on_rain(int)
{
    // The signal can land anywhere in the loop, also between a failed call and the test of its
    // errno, so the handler must leave errno as it found it.
    const int saved_errno = errno;
    rain.signals = rain.signals + 1;
    // An all-zero setting disarms the timer, so no further signals are raised. Both
    // timer_settime() and write() may be called from a signal handler under POSIX.
    if (rain.signals == rain.last_signal) {
        const itimerspec off = {};
        timer_settime(rain.timer, 0, &off, nullptr);
        if (rain.wake_fd != -1) {
            const char byte = 'x';
            const ssize_t written = write(rain.wake_fd, &byte, 1);
            (void)written;
        }
    }
    errno = saved_errno;
}

bool rain_start(int period_ms, int last_signal, int wake_fd)
{
    // All that the handler reads is in place before the timer is armed at the end: these three
    // fields here, and rain.timer by timer_create.
    rain.signals = 0;
    rain.last_signal = last_signal;
    rain.wake_fd = wake_fd;
    struct sigaction action = {};
    action.sa_handler = on_rain;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: poll() fails with EINTR
    if (sigaction(SIGUSR1, &action, &rain.old_action) != 0) {
        return false;
    }
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGUSR1;
    if (timer_create(CLOCK_MONOTONIC, &event, &rain.timer) != 0) {
        // Without a timer the caller's ASSERT leaves the test before rain_stop, so the old action
        // is restored here.
        sigaction(SIGUSR1, &rain.old_action, nullptr);
        return false;
    }
    const long period_ns = static_cast<long>(period_ms) * static_cast<long>(NSEC_PER_MSEC);
    // Split into whole seconds and a rest, since tv_nsec has to stay below one second. For 150 ms
    // this gives 0 s and 150,000,000 ns.
    const timespec period = {period_ns / static_cast<long>(NSEC_PER_SEC),
                             period_ns % static_cast<long>(NSEC_PER_SEC)};
    // The first member is the repeat interval and the second the initial delay, so the first
    // signal comes one period after the start.
    const itimerspec every = {period, period};
    return timer_settime(rain.timer, 0, &every, nullptr) == 0;
}

void rain_stop()
{
    // The timer goes before the handler does, because a signal arriving under the default action
    // of SIGUSR1 would end the test program.
    timer_delete(rain.timer);
    sigaction(SIGUSR1, &rain.old_action, nullptr);
}

int interrupted_calls(int calls)
{
    int interrupted = 0;
    // Stays within the records kept. When calls is larger than that, the result is a lower bound.
    for (int i = 0; i < calls && i < SPY_CALLS_KEPT; i++) {
        interrupted += poll_spy.call[i].result == -1 && poll_spy.call[i].error == EINTR ? 1 : 0;
    }
    return interrupted;
}

void wake_and_stop(void *data)
{
    record_timer(nullptr);
    // poll_stop does not wake the loop, so the byte written next makes the registered pipe
    // readable and the following poll() returns at once.
    EXPECT_EQ(poll_stop(loop.handle), 0);
    write_byte(*static_cast<int *>(data));
}

TEST_F(PollTest, SignalDuringTheWaitIsRetriedWithWhatIsLeftOfIt)
{
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    int write_end = p.wr;
    poll_timer_handle timer = nullptr;
    ASSERT_EQ(poll_timer_add(handle, 300, &write_end, wake_and_stop, &timer), 0);

    // Signals come after about 20, 40 and 60 ms and then cease, so they fall early in the 300 ms
    // wait and the rest of it is undisturbed.
    ASSERT_TRUE(rain_start(20, 3, -1));
    const int res = poll_run(handle);
    rain_stop();

    EXPECT_EQ(res, 0) << "an interrupted wait ended the loop";
    EXPECT_EQ(rain.signals, 3);
    EXPECT_EQ(loop.timer_fired, 1);
    // The byte from wake_and_stop made the pipe readable, but the stop is noticed before anything
    // is dispatched.
    EXPECT_TRUE(loop.seen.empty());
    ASSERT_LE(poll_spy.calls, SPY_CALLS_KEPT);
    // The first poll() of a pass gets the timer's whole wait; a retry gets
    // that wait less the time since that first call began.
    constexpr std::int64_t LATE_MS = 10; // between the loop's clock and the spy's
    int interrupted = 0;
    int pass_first = 0;
    for (int i = 0; i + 1 < poll_spy.calls; i++) {
        const poll_call &call = poll_spy.call[i];
        // A call that was not interrupted closes its pass, so the call after it is the first of a
        // new one and carries a fresh timeout.
        if (call.result != -1 || call.error != EINTR) {
            pass_first = i + 1;
            continue;
        }
        interrupted++;
        const poll_call &pass = poll_spy.call[pass_first];
        const poll_call &retry = poll_spy.call[i + 1];
        EXPECT_EQ(retry.fds, call.fds);
        EXPECT_EQ(retry.nfds, call.nfds);
        // Two bounds on the time used up, rounded down and up. Say the pass began with 300 ms, its
        // first call returned after 20.4 ms and the retry began at 20.6 ms. At least 20 ms are
        // gone, so the retry may get no more than 280. At most 21 are gone, and with LATE_MS it
        // must get no less than 269.
        const auto waited_at_least =
            static_cast<std::int64_t>((call.returned_ns - pass.entered_ns) / NSEC_PER_MSEC);
        const auto waited_at_most =
            static_cast<std::int64_t>((retry.entered_ns - pass.entered_ns) / NSEC_PER_MSEC) + 1;
        const std::int64_t left = pass.timeout - waited_at_least;
        // Once the time is used up the limit is 0 and not a negative number, because poll() takes
        // a negative timeout as a wait without limit.
        EXPECT_LE(retry.timeout, left < 0 ? 0 : left)
            << "call " << i + 1 << " waits again the time already waited";
        EXPECT_GE(retry.timeout, pass.timeout - waited_at_most - LATE_MS)
            << "call " << i + 1 << " cuts the wait short";
    }
    EXPECT_GE(interrupted, 1) << "no signal arrived during a wait";
}

TEST_F(PollTest, SignalDuringAnUnlimitedWaitWaitsWithoutLimitAgain)
{
    // No timer: only the byte written at the third signal ends the wait.
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    loop.stop_after_calls = 1;

    ASSERT_TRUE(rain_start(20, 3, p.wr));
    const int res = poll_run(handle);
    rain_stop();

    EXPECT_EQ(res, 0);
    EXPECT_EQ(rain.signals, 3);
    ASSERT_EQ(loop.seen.size(), 1u);
    // Later calls are left out: the dispatch adds a 0 ms timer through stop_soon, so their timeout
    // may be finite.
    const int calls_before_dispatch = loop.seen[0].poll_calls;
    ASSERT_LE(calls_before_dispatch, SPY_CALLS_KEPT);
    for (int i = 0; i < calls_before_dispatch; i++) {
        EXPECT_EQ(poll_spy.call[i].timeout, -1) << "call " << i;
    }
    // Two out of three signals are enough, since a signal that lands between two waits interrupts
    // no poll().
    EXPECT_GE(interrupted_calls(calls_before_dispatch), 2);
}

// A handled signal every GetParam() ms, from before the loop starts until
// well after its one timer is due. The signals then stop, so that a loop
// that keeps its timers waiting still ends, late.
class PollSignalRainTest : public PollTest, public ::testing::WithParamInterface<int>
{
};

TEST_P(PollSignalRainTest, TimerFiresOnTimeThroughSignalsEveryPeriod)
{
    constexpr int TIMER_MS = 200;
    constexpr int RAIN_MS = 1500;
    // Both periods are shorter than the 200 ms timer. A loop that began the full wait again at
    // each signal would fire only after the last one, at about 1500 + 200 ms, far beyond this
    // limit. A correct loop fires soon after 200.
    constexpr std::uint64_t FIRED_BY_MS = 1000;
    const int period_ms = GetParam();
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    int write_end = p.wr;
    poll_timer_handle timer = nullptr;

    const std::uint64_t start = timerlist_nano_current_get();
    ASSERT_EQ(poll_timer_add(handle, TIMER_MS, &write_end, wake_and_stop, &timer), 0);
    // The number of signals follows from the period, 1500 / 50 = 30 or 1500 / 150 = 10, so the
    // signals go on for 1.5 s in both cases.
    ASSERT_TRUE(rain_start(period_ms, RAIN_MS / period_ms, -1));
    const int res = poll_run(handle);
    rain_stop();

    EXPECT_EQ(res, 0);
    ASSERT_EQ(loop.timer_fired, 1);
    const std::uint64_t fired_ms = (loop.timer_fired_ns - start) / NSEC_PER_MSEC;
    EXPECT_GE(fired_ms, static_cast<std::uint64_t>(TIMER_MS)) << "fired early";
    EXPECT_LT(fired_ms, FIRED_BY_MS) << "signals every " << period_ms << " ms held it back";
    // Counts only the calls made up to the firing; later interruptions would say nothing about the
    // timer's own wait.
    EXPECT_GE(interrupted_calls(loop.timer_fired_at_call), 1) << "no signal during the wait";
}

INSTANTIATE_TEST_SUITE_P(Periods, PollSignalRainTest, ::testing::Values(50, 150));

TEST_F(PollTest, TimersFireOnceAfterTheDispatchesAndCanBeDeleted)
{
    poll_timer_handle fires = nullptr;
    poll_timer_handle deleted = nullptr;
    int data = 0;
    ASSERT_EQ(poll_timer_add(handle, 20, &data, stop_timer, &fires), 0);
    ASSERT_EQ(poll_timer_add(handle, 10, &data, record_timer, &deleted), 0);
    ASSERT_NE(deleted, nullptr);
    EXPECT_EQ(timerlist_check(&instance()->timers), 2u);
    EXPECT_EQ(poll_timer_delete(handle, deleted), 0);
    EXPECT_EQ(deleted, nullptr);
    EXPECT_EQ(timerlist_check(&instance()->timers), 1u);

    const std::uint64_t start = timerlist_nano_current_get();
    EXPECT_EQ(poll_run(handle), 0);
    EXPECT_GE(timerlist_nano_current_get() - start, 20 * NSEC_PER_MSEC);
    // The single firing is stop_timer's, which records itself too. The deleted timer was due 10 ms
    // earlier and would have made this 2.
    EXPECT_EQ(loop.timer_fired, 1);
    EXPECT_EQ(fires, nullptr);
    // A deleted or fired timer reads 0, and deleting 0 does nothing.
    EXPECT_EQ(poll_timer_delete(handle, fires), 0);
}

TEST_F(PollTest, WaitHandedToPollFollowsTheFirstTimer)
{
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    write_byte(p.wr);
    // Stopped: every run makes exactly one poll() and returns, and the ready
    // pipe makes that poll() return at once whatever its wait.
    ASSERT_EQ(poll_stop(handle), 0);

    // poll() takes its wait as an int, so anything longer has to be capped at INT_MAX. Cutting to
    // 32 bits would go wrong in different ways: 2^33 would become 0, a loop that spins, and 2^32 -
    // 1 would become -1, a wait without limit. The 1 s case allows 10 ms either way for the time
    // that passes between the clock readings.
    struct {
        const char *what;
        std::uint64_t ahead_ms;
        int lowest;
        int highest;
    } const cases[] = {
        {"1 s", 1000, 990, 1010},
        {"INT_MAX ms", INT_MAX, INT_MAX, INT_MAX},
        {"2^31 ms", 1ULL << 31, INT_MAX, INT_MAX},
        {"2^32 - 1 ms", 0xFFFFFFFFULL, INT_MAX, INT_MAX},
        {"2^33 ms", 1ULL << 33, INT_MAX, INT_MAX},
        {"2^44 ms", 1ULL << 44, INT_MAX, INT_MAX},
    };
    for (const auto &c : cases) {
        poll_timer_handle timer = nullptr;
        // Filled in by hand so that expiry_ns can be set directly. It comes from malloc because it
        // is handed over to the instance's list, and the test takes it out again only through
        // poll_timer_delete.
        auto *t = static_cast<timerlist_timer *>(malloc(sizeof(timerlist_timer)));
        ASSERT_NE(t, nullptr);
        *t = {};
        // The longest case still fits: 2^44 ms is about 1.76e19 ns, below the 64-bit limit of
        // about 1.84e19, with room left for the current clock value.
        t->expiry_ns = timerlist_nano_current_get() + c.ahead_ms * NSEC_PER_MSEC;
        t->callback = record_timer;
        // The timer and its variable name each other, as they do after poll_timer_add. The
        // variable therefore has to live as long as the timer is in the list.
        t->handle_ref = &timer;
        timer = t;
        timerlist_add(&instance()->timers, t);

        poll_spy_reset();
        EXPECT_EQ(poll_run(handle), 0);
        ASSERT_EQ(poll_spy.calls, 1);
        EXPECT_GE(poll_spy.call[0].timeout, c.lowest) << c.what;
        EXPECT_LE(poll_spy.call[0].timeout, c.highest) << c.what;
        // Removed before the next round, whose wait would otherwise follow this timer whenever it
        // is the earlier of the two.
        EXPECT_EQ(poll_timer_delete(handle, timer), 0);
    }

    poll_spy_reset();
    EXPECT_EQ(poll_run(handle), 0);
    EXPECT_EQ(poll_spy.call[0].timeout, -1) << "no timer: wait without limit";
    poll_timer_handle past = nullptr;
    ASSERT_EQ(poll_timer_add(handle, -5, nullptr, record_timer, &past), 0);
    poll_spy_reset();
    EXPECT_EQ(poll_run(handle), 0);
    EXPECT_EQ(poll_spy.call[0].timeout, 0) << "a timer already due: no wait";
    EXPECT_TRUE(loop.seen.empty());
    // The stopped run returned before the due timer fired; delete it while
    // its variable still lives, or the teardown check reads a dead frame.
    EXPECT_EQ(poll_timer_delete(handle, past), 0);
}

TEST_F(PollTest, StaleOrForeignHandlesChangeNothing)
{
    const hdb_handle_t gone = poll_create();
    ASSERT_NE(gone, POLL_INVALID);
    ASSERT_EQ(poll_destroy(gone), 0);
    const hdb_handle_t forged = handle ^ (1ULL << 40);
    const hdb_handle_t out_of_range = (handle & 0xFFFFFFFF00000000ULL) | 0x7FFFFFFFULL;
    const test_pipe p = make_pipe();

    for (hdb_handle_t bad : {gone, forged, out_of_range}) {
        poll_timer_handle timer = &timer;
        EXPECT_EQ(poll_destroy(bad), -ENOENT);
        EXPECT_EQ(poll_dispatch_add(bad, p.rd, POLLIN, nullptr, record_dispatch), -ENOENT);
        EXPECT_EQ(poll_dispatch_modify(bad, p.rd, POLLOUT, record_dispatch), -ENOENT);
        EXPECT_EQ(poll_dispatch_delete(bad, p.rd), -ENOENT);
        EXPECT_EQ(poll_timer_add(bad, 10, nullptr, record_timer, &timer), -ENOENT);
        EXPECT_EQ(timer, static_cast<poll_timer_handle>(&timer));
        EXPECT_EQ(poll_timer_delete(bad, &timer), -ENOENT);
        EXPECT_EQ(poll_timer_delete(bad, nullptr), 0) << "a 0 timer is accepted before the lookup";
        EXPECT_EQ(poll_stop(bad), -ENOENT);
        EXPECT_EQ(poll_low_fds_event_set(bad, nullptr), -ENOENT);
        EXPECT_EQ(poll_wait_hook_add(bad, noop_timer, nullptr), -ENOENT);
        EXPECT_EQ(poll_wait_hook_delete(bad, noop_timer, nullptr), -ENOENT);
        EXPECT_EQ(poll_dispatching(bad), 0);
        EXPECT_EQ(poll_run(bad), -1);
    }
    EXPECT_EQ(poll_timer_add(handle, 10, nullptr, record_timer, nullptr), -ENOENT)
        << "a null handle variable is refused even for a live instance";

    poll_instance *inst = instance();
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->entry_count, 1);
    EXPECT_EQ(inst->stop_flag, 0);
    EXPECT_EQ(timerlist_check(&inst->timers), 0u);
    EXPECT_EQ(poll_spy.calls, 0);
}

TEST_F(PollTest, UnregisteredDescriptorsAreRefused)
{
    const test_pipe p = make_pipe();
    const test_pipe other = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    ASSERT_EQ(poll_dispatch_add(handle, other.rd, POLLIN, nullptr, record_dispatch), 0);
    ASSERT_EQ(poll_dispatch_delete(handle, other.rd), 0); // leaves a free entry (fd -1)

    // In turn: a descriptor whose entry was freed, one that is open but was not registered, the
    // value that marks a free entry, and a number that was not registered either. The -1 must not
    // match the free entry at index 2.
    for (int fd : {other.rd, p.wr, -1, 1000}) {
        EXPECT_EQ(poll_dispatch_modify(handle, fd, POLLOUT, other_dispatch), -EBADF) << fd;
        EXPECT_EQ(poll_dispatch_delete(handle, fd), -EBADF) << fd;
    }
    poll_instance *inst = instance();
    EXPECT_EQ(inst->entries[1].pfd.events, POLLIN);
    EXPECT_EQ(inst->entries[1].dispatch_fn, record_dispatch);
    EXPECT_EQ(inst->entries[2].pfd.fd, -1);
    EXPECT_EQ(inst->entries[2].pfd.events, POLLIN) << "the free entry was modified";
    EXPECT_EQ(bytes_waiting(inst->wakeup_pipe[0]), 0);
}

TEST_F(PollTest, OutOfMemoryInDispatchAddLeavesTheInstanceUsable)
{
    const test_pipe p = make_pipe();
    // The entries array cannot grow; then it grows but the poll set cannot.
    for (int failing : {0, 1}) {
        alloc_hook::fail_after(failing);
        EXPECT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), -ENOMEM);
        alloc_hook::fail_after(-1);
        // The count may rise only once both arrays have room, or the next pass would take in an
        // entry that was never filled.
        EXPECT_EQ(instance()->entry_count, 1) << "allocation " << failing;
    }

    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    ASSERT_EQ(poll_dispatch_delete(handle, p.rd), 0);
    // A free entry is reused without allocating.
    alloc_hook::fail_all();
    EXPECT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    alloc_hook::fail_after(-1);

    write_byte(p.wr);
    loop.stop_after_calls = 1;
    EXPECT_EQ(poll_run(handle), 0);
    ASSERT_EQ(loop.seen.size(), 1u);
    EXPECT_EQ(loop.seen[0].fd, p.rd);
}

TEST_F(PollTest, OutOfMemoryInTimerAddLeavesTheVariableUntouched)
{
    poll_timer_handle timer = &timer;
    alloc_hook::fail_after(0);
    const int res = poll_timer_add(handle, 10, nullptr, record_timer, &timer);
    alloc_hook::fail_after(-1);
    EXPECT_EQ(res, -ENOMEM);
    EXPECT_EQ(timer, static_cast<poll_timer_handle>(&timer));
    EXPECT_EQ(timerlist_check(&instance()->timers), 0u);
}

int active_instances()
{
    int active = 0;
    // The slots are read directly and not through a handle call, so the lock is taken here. A slot
    // in PENDINGREMOVAL counts as well, which would reveal an instance kept alive by a reference
    // that was not given back.
    hdb_database_lock(&poll_instance_database.lock);
    for (std::uint32_t i = 0; i < poll_instance_database.handle_count; i++) {
        active += poll_instance_database.handles[i].state != HDB_HANDLE_STATE_EMPTY ? 1 : 0;
    }
    hdb_database_unlock(&poll_instance_database.lock);
    return active;
}

TEST_F(PollTest, FailedCreateLeavesNoHandleNoMemoryAndNoDescriptor)
{
    const int fds_before = open_fd_count();
    const int instances_before = active_instances();
    int failures = 0;
    hdb_handle_t created = POLL_INVALID;
    // Round 0 refuses the first allocation of poll_create, round 1 the second, and so on until a
    // create succeeds. The 16 only bounds the search if none ever does.
    for (int failing = 0; failing < 16 && created == POLL_INVALID; failing++) {
        alloc_hook::fail_after(failing);
        created = poll_create();
        alloc_hook::fail_after(-1);
        if (created == POLL_INVALID) {
            failures++;
            EXPECT_EQ(open_fd_count(), fds_before) << "allocation " << failing;
            EXPECT_EQ(active_instances(), instances_before) << "allocation " << failing;
        }
    }
    // Instance, entries, poll set, and the slot array unless a slot was free.
    EXPECT_GE(failures, 3);
    ASSERT_NE(created, POLL_INVALID);
    // The two extra descriptors are the ends of the new instance's wake-up pipe.
    EXPECT_EQ(open_fd_count(), fds_before + 2);
    EXPECT_EQ(poll_destroy(created), 0);
    EXPECT_EQ(open_fd_count(), fds_before);
}

TEST_F(PollTest, DestroyClosesTheWakeupPipeAndDropsPendingTimers)
{
    const hdb_handle_t other = poll_create();
    ASSERT_NE(other, POLL_INVALID);
    // The numbers are copied now because peek gives null once the instance is destroyed.
    const int rd = peek(other)->wakeup_pipe[0];
    const int wr = peek(other)->wakeup_pipe[1];
    poll_timer_handle pending = nullptr;
    ASSERT_EQ(poll_timer_add(other, 60000, nullptr, record_timer, &pending), 0);
    ASSERT_NE(pending, nullptr);

    EXPECT_EQ(poll_destroy(other), 0);
    EXPECT_FALSE(fd_open(rd));
    EXPECT_FALSE(fd_open(wr));
    EXPECT_EQ(pending, nullptr) << "the owner's variable must not name a freed timer";
    EXPECT_EQ(peek(other), nullptr);
    EXPECT_EQ(poll_destroy(other), -ENOENT);
}

TEST_F(PollTest, WakeupWritesNeverBlockOnAFullPipe)
{
    const test_pipe p = make_pipe();
    ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_dispatch), 0);
    const int wakeup = instance()->wakeup_pipe[0];
    const int capacity = fcntl(wakeup, F_GETPIPE_SZ);
    ASSERT_GT(capacity, 0);
    // Running from 0 through capacity makes capacity + 1 changes, one more than a pipe takes at a
    // byte each. The first goes from POLLIN to POLLOUT and the masks then alternate, so each call
    // is a real change that tries to write. A blocking write would hang in the last one.
    for (int i = 0; i <= capacity; i++) {
        ASSERT_EQ(poll_dispatch_modify(handle, p.rd, i % 2 ? POLLIN : POLLOUT, record_dispatch), 0);
    }
    // The last byte found no room and was dropped, yet the modify returned 0. A full pipe already
    // wakes the loop, so nothing is lost.
    EXPECT_EQ(bytes_waiting(wakeup), capacity);
}

// Steady state: three pipes kept readable, one entry freed and taken again
// at every pass, a timer that re-arms itself, and a long timer pending.
struct steady_state {
    int pass;
    int rearms;
    std::uint64_t descriptor_phase_allocations;
    std::uint64_t timer_phase_allocations;
    int timer_phase_rearms;
    poll_timer_handle rearmed;
    poll_timer_handle pending;
};
steady_state steady;
// Passes made before counting starts, so that what is allocated only once at the beginning is not
// charged to the steady state.
constexpr int WARMUP_PASSES = 10;
constexpr int PHASE_PASSES = 1000;

// Each firing adds one new timer and counts it, so rearms is the number of timers added since it
// was last set to 0.
void rearm(void *)
{
    steady.rearms++;
    poll_timer_add(loop.handle, 0, nullptr, rearm, &steady.rearmed);
}

// First registered: runs once per dispatching pass and drives the phases.
int echo_and_count(hdb_handle_t, int fd, int, void *data)
{
    char byte;
    // The byte goes back into the pipe it came from. The descriptor is thus ready again at the
    // next pass, and no backlog builds up.
    if (read(fd, &byte, 1) == 1) {
        const ssize_t written = write(*static_cast<int *>(data), &byte, 1);
        (void)written;
    }
    steady.pass++;
    // Pass 10 starts the count. Pass 1010 stores it, starts a new one and sets the timer chain
    // going. Pass 2010 stores the second count and stops the loop.
    if (steady.pass == WARMUP_PASSES) {
        alloc_hook::reset_count();
    } else if (steady.pass == WARMUP_PASSES + PHASE_PASSES) {
        steady.descriptor_phase_allocations = alloc_hook::count();
        alloc_hook::reset_count();
        // Both counters restart before the first timer is added, and that add is counted by hand
        // below, because rearm counts only the ones it makes itself.
        steady.rearms = 0;
        poll_timer_add(loop.handle, 0, nullptr, rearm, &steady.rearmed);
        steady.rearms++;
    } else if (steady.pass == WARMUP_PASSES + 2 * PHASE_PASSES) {
        steady.timer_phase_allocations = alloc_hook::count();
        // Stored before the stop is requested, since the rest of this pass can still fire the
        // timer and allocate another.
        steady.timer_phase_rearms = steady.rearms;
        poll_stop(loop.handle);
    }
    return 0;
}

int echo(hdb_handle_t, int fd, int, void *data)
{
    char byte;
    if (read(fd, &byte, 1) == 1) {
        const ssize_t written = write(*static_cast<int *>(data), &byte, 1);
        (void)written;
    }
    return 0;
}

// Gives its entry back and registers again: the freed entry is reused.
int echo_and_reregister(hdb_handle_t handle, int fd, int revents, void *data)
{
    echo(handle, fd, revents, data);
    // The delete has to come first, so that the add finds the entry just freed. The other way
    // round it would take a new one and the arrays would grow.
    poll_dispatch_delete(handle, fd);
    poll_dispatch_add(handle, fd, POLLIN, data, echo_and_reregister);
    return 0;
}

TEST_F(PollTest, SteadyStateAllocatesOnlyForTimersItAdds)
{
    steady = steady_state{};
    test_pipe p[3] = {make_pipe(), make_pipe(), make_pipe()};
    ASSERT_EQ(poll_dispatch_add(handle, p[0].rd, POLLIN, &p[0].wr, echo_and_count), 0);
    ASSERT_EQ(poll_dispatch_add(handle, p[1].rd, POLLIN, &p[1].wr, echo_and_reregister), 0);
    ASSERT_EQ(poll_dispatch_add(handle, p[2].rd, POLLIN, &p[2].wr, echo), 0);
    for (const test_pipe &one : p) {
        write_byte(one.wr);
    }
    // Far beyond the length of the run, so it stays in the list throughout and record_timer must
    // not be called.
    ASSERT_EQ(poll_timer_add(handle, 60000, nullptr, record_timer, &steady.pending), 0);

    // The stop is seen at the next poll(), which the ready pipes end at once.
    EXPECT_EQ(poll_run(handle), 0);

    EXPECT_EQ(steady.pass, WARMUP_PASSES + 2 * PHASE_PASSES);
    EXPECT_EQ(steady.descriptor_phase_allocations, 0u)
        << "passes that only dispatch descriptors and reuse entries allocated";
    // Each one-shot timer is one allocation when added, and nothing else is.
    EXPECT_GT(steady.timer_phase_rearms, 0);
    EXPECT_EQ(steady.timer_phase_allocations,
              static_cast<std::uint64_t>(steady.timer_phase_rearms));
    EXPECT_EQ(instance()->entry_count, 4) << "re-registration grew the arrays";
    EXPECT_EQ(loop.timer_fired, 0);
}

// ---------------------------------------------------------------------------
// The descriptor budget is process-wide and read once, so each case runs in
// a fresh process (a re-executed death-test child) with its own soft limit.

struct low_fds_call {
    // Passes are numbered from 1 here, while budget.pass counts the finished ones from 0.
    int pass;
    int state;
    int available;
};
struct budget_run {
    const int *in_use; // entries in use (the wake-up pipe's included) per pass
    int passes;
    int raise_soft_limit_after_pass; // 0: never
    rlim_t raised_soft_limit;
    low_fds_call calls[16];
    int call_count;
    int state_after_first_pass;
    // Passes finished so far. budget_step raises it at the end of each pass.
    int pass;
    int in_use_now;
    int fd;
    poll_timer_handle step_timer;
};
budget_run budget;

void record_low_fds(int state, int available)
{
    if (budget.call_count < 16) {
        // The report comes before budget_step has counted the current pass, so that pass is
        // budget.pass + 1.
        budget.calls[budget.call_count++] = {budget.pass + 1, state, available};
    }
}

int never_ready(hdb_handle_t, int, int, void *)
{
    return 0;
}

void set_in_use(int target)
{
    // Every entry registers the same descriptor. The number in use can therefore go up and down
    // without opening files, which the low soft limit would restrict. A delete frees the lowest
    // match, and as all are alike it does not matter which.
    while (budget.in_use_now < target) {
        poll_dispatch_add(loop.handle, budget.fd, POLLIN, nullptr, never_ready);
        budget.in_use_now++;
    }
    while (budget.in_use_now > target) {
        poll_dispatch_delete(loop.handle, budget.fd);
        budget.in_use_now--;
    }
}

// Fires at the end of every pass and sets up the next one.
void budget_step(void *)
{
    budget.pass++;
    if (budget.pass == 1) {
        // Captured now because later passes may change the state again.
        budget.state_after_first_pass = peek(loop.handle)->low_fds_state;
    }
    // A value of 0 matches no pass, as the counter is at least 1 by now.
    if (budget.pass == budget.raise_soft_limit_after_pass) {
        struct rlimit lim;
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = budget.raised_soft_limit;
        setrlimit(RLIMIT_NOFILE, &lim);
    }
    if (budget.pass == budget.passes) {
        poll_stop(loop.handle);
    } else {
        // The counter was just raised, so as an index from 0 it picks the next pass: after pass 1
        // it reads in_use[1], the number for pass 2.
        set_in_use(budget.in_use[budget.pass]);
    }
    // Added after the stop as well, so that the next poll() has a due timer, returns at once and
    // lets the loop see the stop flag.
    poll_timer_add(loop.handle, 0, nullptr, budget_step, &budget.step_timer);
}

// Runs in the child: the budget scenario, then exit 0 when the callbacks
// were exactly `expected`, else 1 with what happened on standard error.
void budget_case(rlim_t soft_limit, const std::vector<int> &in_use, bool with_callback,
                 const std::vector<low_fds_call> &expected, int expected_first_state,
                 int raise_after = 0, rlim_t raised = 0)
{
    // PollBudgetTest sets no alarm, so the child needs its own watchdog.
    alarm(WATCHDOG_SECONDS);
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // Set before poll_create and the run, so that the first reading of the budget sees it. The
    // hard limit is left alone, which lets budget_step raise the soft one again later.
    lim.rlim_cur = soft_limit;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) {
        perror("setrlimit");
        // Status 2 marks a failed set-up and 1 a wrong result. Both fail the test, which expects
        // 0, but they can be told apart in its output.
        _exit(2);
    }
    int fds[2];
    if (pipe(fds) != 0) {
        perror("pipe");
        _exit(2);
    }
    loop = loop_state{};
    loop.handle = poll_create();
    if (loop.handle == POLL_INVALID) {
        _exit(2);
    }
    budget = budget_run{};
    budget.in_use = in_use.data();
    budget.passes = static_cast<int>(in_use.size());
    budget.raise_soft_limit_after_pass = raise_after;
    budget.raised_soft_limit = raised;
    // The wake-up pipe's entry is already there, so a target of 9 adds only 8 registrations.
    budget.in_use_now = 1;
    budget.fd = fds[0];
    set_in_use(in_use[0]);
    if (with_callback) {
        poll_low_fds_event_set(loop.handle, record_low_fds);
    }
    poll_timer_add(loop.handle, 0, nullptr, budget_step, &budget.step_timer);

    const int res = poll_run(loop.handle);

    // The lengths are compared first and ok guards the loop below, so expected[i] is not read past
    // its end.
    bool ok = res == 0 && budget.call_count == static_cast<int>(expected.size()) &&
              budget.state_after_first_pass == expected_first_state;
    for (int i = 0; ok && i < budget.call_count; i++) {
        ok = budget.calls[i].pass == expected[i].pass &&
             budget.calls[i].state == expected[i].state &&
             budget.calls[i].available == expected[i].available;
    }
    if (!ok) {
        fprintf(stderr, "run %d, state after pass 1: %d, calls:", res,
                budget.state_after_first_pass);
        for (int i = 0; i < budget.call_count; i++) {
            fprintf(stderr, " pass %d (%d, %d)", budget.calls[i].pass, budget.calls[i].state,
                    budget.calls[i].available);
        }
        fprintf(stderr, "\n");
    }
    _exit(ok ? 0 : 1);
}

class PollBudgetTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        struct rlimit lim;
        ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
        // A soft limit cannot be raised above the hard one, and the cases below set values of up
        // to 100.
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < 200) {
            GTEST_SKIP() << "hard RLIMIT_NOFILE below 200";
        }
    }
};

// The budget is the soft limit less 50, and what is available is the budget less the entries in
// use, not below 0. The state becomes 1 when 1 is left and goes back to 0 only when 3 are. With 2
// left it stays as it was, so passes 2 and 4 report nothing, and passes 6 and 7 are silent because
// the state is already 1.
TEST_F(PollBudgetTest, SoftLimitSixtyGivesABudgetOfTen)
{
    // Available per pass: 1, 2, 3, 2, 1, 0, 0 (11 in use, floored), 7.
    EXPECT_EXIT(budget_case(60, {9, 8, 7, 8, 9, 10, 11, 3}, true,
                            {{1, 1, 1}, {3, 0, 3}, {5, 1, 1}, {8, 0, 7}}, 1),
                ::testing::ExitedWithCode(0), "");
}

// The shortage is reported once, in pass 1, and not again in pass 2 where nothing has changed. The
// 48 in the second report is 100 - 50 - 2.
TEST_F(PollBudgetTest, SoftLimitAtOrBelowFiftyIsShortAtTheFirstPassAndReadAgain)
{
    // Budget 0 until the soft limit is raised to 100 after pass 2: pass 3
    // reads it again, budget 50, 2 in use.
    EXPECT_EXIT(budget_case(50, {2, 2, 2, 2}, true, {{1, 1, 0}, {3, 0, 48}}, 1, 2, 100),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(PollBudgetTest, StateChangesWithoutACallbackSet)
{
    // A limit of 40 leaves no budget, so the state has to be 1 after the first pass even though
    // there is no function to tell.
    EXPECT_EXIT(budget_case(40, {2, 2}, false, {}, 1), ::testing::ExitedWithCode(0), "");
}

// More entries than the soft limit allows makes poll() fail with EINVAL.
void failing_poll_case()
{
    alarm(WATCHDOG_SECONDS);
    struct rlimit lim;
    getrlimit(RLIMIT_NOFILE, &lim);
    // Lowered before any entry is added; the kernel compares the number of entries given to poll()
    // with this limit.
    lim.rlim_cur = 60;
    int fds[2];
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || pipe(fds) != 0) {
        _exit(2);
    }
    const hdb_handle_t handle = poll_create();
    // 70 registrations and the wake-up pipe make 71 entries, more than the limit of 60. They share
    // one descriptor, so the adds open no files.
    for (int i = 0; i < 70; i++) {
        poll_dispatch_add(handle, fds[0], POLLIN, nullptr, never_ready);
    }
    poll_timer_handle timer = nullptr;
    // The failing poll() ends the run before any timer is handled, so this one stays pending and
    // its variable is still set afterwards.
    poll_timer_add(handle, 10, nullptr, noop_timer, &timer);
    const int res = poll_run(handle);
    // Read right after the run, before peek makes further calls that might change it.
    const int error = errno;
    const poll_instance *inst = peek(handle);
    const bool ok = res == -1 && error == EINVAL && inst->entry_count == 71 && timer != nullptr;
    if (!ok) {
        fprintf(stderr, "run %d errno %d entries %d timer %p\n", res, error, inst->entry_count,
                timer);
    }
    _exit(ok ? 0 : 1);
}

// ------------------------------------------------------------ the loop's clock

// A caller's clock that counts its reads, with timer descriptors that only
// count what is asked of them.
struct counting_clock {
    std::uint64_t now_ns;
    int reads;
    int timers_made;
    int timers_set;
    int timers_closed;
};

std::uint64_t counting_now(void *data)
{
    auto *clock = static_cast<counting_clock *>(data);
    clock->reads++;
    return clock->now_ns;
}

int counting_timer_create(void *data)
{
    static_cast<counting_clock *>(data)->timers_made++;
    return dup(0);
}

int counting_timer_set(void *data, int, const itimerspec *)
{
    static_cast<counting_clock *>(data)->timers_set++;
    return 0;
}

void counting_timer_close(void *data, int fd)
{
    static_cast<counting_clock *>(data)->timers_closed++;
    close(fd);
}

std::vector<std::uint64_t> nows_seen;

int record_now(hdb_handle_t handle, int fd, int, void *)
{
    nows_seen.push_back(poll_now_ns(handle));
    char byte;
    EXPECT_EQ(read(fd, &byte, 1), 1);
    return 0;
}

TEST_F(PollTest, OnTheCallersClockPassesDoNotWaitAndEveryCallbackOfAPassReadsItsTime)
{
    counting_clock clock{5 * NSEC_PER_SEC, 0, 0, 0, 0};
    const poll_clock ops = {counting_now, counting_timer_create, counting_timer_set,
                            counting_timer_close, &clock};
    ASSERT_EQ(poll_clock_set(handle, &ops), 0);

    poll_timer_handle timer = nullptr;
    ASSERT_EQ(poll_timer_add(handle, 100, nullptr, record_timer, &timer), 0);
    std::uint64_t next = 0;
    ASSERT_EQ(poll_timer_next_ns(handle, &next), 0);
    EXPECT_EQ(next, clock.now_ns + 100 * NSEC_PER_MSEC);

    // Nothing ready, nothing due: the pass returns at once.
    int handled = -1;
    EXPECT_EQ(poll_run_pass(handle, &handled), 0);
    EXPECT_EQ(handled, 0);
    ASSERT_EQ(poll_spy.calls, 1);
    EXPECT_EQ(poll_spy.call[0].timeout, 0);
    // Due exactly now is not yet due; a nanosecond later it fires.
    clock.now_ns = next;
    EXPECT_EQ(poll_run_pass(handle, &handled), 0);
    EXPECT_EQ(loop.timer_fired, 0);
    clock.now_ns = next + 1;
    EXPECT_EQ(poll_run_pass(handle, &handled), 0);
    EXPECT_EQ(handled, 1);
    EXPECT_EQ(loop.timer_fired, 1);
    EXPECT_EQ(timer, nullptr);

    // Three datagrams in one pass: each callback reads the pass's time,
    // and the pass reads the clock twice whatever it dispatches (for its
    // wait, and when the wait ended).
    for (int i = 0; i < 3; i++) {
        const test_pipe p = make_pipe();
        write_byte(p.wr);
        ASSERT_EQ(poll_dispatch_add(handle, p.rd, POLLIN, nullptr, record_now), 0);
    }
    nows_seen.clear();
    clock.now_ns += NSEC_PER_SEC;
    const int reads = clock.reads;
    EXPECT_EQ(poll_run_pass(handle, &handled), 0);
    EXPECT_EQ(handled, 3);
    EXPECT_EQ(clock.reads - reads, 2);
    EXPECT_EQ(nows_seen, std::vector<std::uint64_t>(3, clock.now_ns));
    // Outside a pass, the clock as it reads now.
    clock.now_ns += 7;
    EXPECT_EQ(poll_now_ns(handle), clock.now_ns);

    // Timer descriptors are the caller's too.
    const int fd = poll_clock_timer_create(handle);
    ASSERT_GE(fd, 0);
    const itimerspec tick = {{0, 1000}, {0, 1000}};
    EXPECT_EQ(poll_clock_timer_set(handle, fd, &tick), 0);
    EXPECT_EQ(poll_clock_timer_close(handle, fd), 0);
    EXPECT_EQ(clock.timers_made, 1);
    EXPECT_EQ(clock.timers_set, 1);
    EXPECT_EQ(clock.timers_closed, 1);

    EXPECT_EQ(poll_stop(handle), 0);
    EXPECT_EQ(poll_run_pass(handle, &handled), 1);
    EXPECT_EQ(poll_run_pass(POLL_INVALID, &handled), -1);
    EXPECT_EQ(poll_now_ns(POLL_INVALID), 0u);
}

int stop_on_tick(hdb_handle_t handle, int fd, int, void *)
{
    std::uint64_t expirations = 0;
    EXPECT_EQ(read(fd, &expirations, sizeof(expirations)), 8);
    loop.timer_fired++;
    EXPECT_EQ(poll_stop_wakeup(handle), 0);
    return 0;
}

TEST_F(PollTest, OnTheMonotonicClockTimerDescriptorsAreTimerfds)
{
    const int fd = poll_clock_timer_create(handle);
    ASSERT_GE(fd, 0);
    const itimerspec once = {{0, 0}, {0, 2 * static_cast<long>(NSEC_PER_MSEC)}};
    ASSERT_EQ(poll_clock_timer_set(handle, fd, &once), 0);
    ASSERT_EQ(poll_dispatch_add(handle, fd, POLLIN, nullptr, stop_on_tick), 0);
    const std::uint64_t start = timerlist_nano_current_get();
    EXPECT_EQ(poll_run(handle), 0);
    EXPECT_EQ(loop.timer_fired, 1);
    EXPECT_GE(timerlist_nano_current_get() - start, 2 * NSEC_PER_MSEC);
    EXPECT_EQ(poll_dispatch_delete(handle, fd), 0);
    EXPECT_EQ(poll_clock_timer_close(handle, fd), 0);
    EXPECT_FALSE(fd_open(fd));
    EXPECT_EQ(poll_clock_timer_set(handle, fd, &once), -EBADF);
}

TEST_F(PollBudgetTest, FailingPollEndsTheRunAndKeepsRegistrations)
{
    EXPECT_EXIT(failing_poll_case(), ::testing::ExitedWithCode(0), "");
}

} // namespace
