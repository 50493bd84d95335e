// Timer list: the wait arithmetic on both clocks, ordering, and what a
// callback may do during an expiry pass.
#include "event/timerlist.h"
#include "tests/event/timerlist_check.h"
#include "tests/support/alloc_hook.h"
#include "util/util.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

namespace
{

// The answer for an empty list. All 64 bits are set, which no real wait can reach, since a
// distance in nanoseconds is divided down to milliseconds first.
constexpr std::uint64_t WAIT_FOREVER = 0xFFFFFFFFFFFFFFFFULL;
// Bounded retries for measurements that need the clock not to move across
// a boundary between two reads.
constexpr int CLOCK_TRIES = 200000;

// Picks the clock by the same flag that add_at stores in the timer, so that an expiry and the
// reading it is compared with share one time base.
std::uint64_t clock_now(bool wall_clock)
{
    return wall_clock ? timerlist_nano_from_epoch() : timerlist_nano_current_get();
}

// The answer the list must give for a first timer due at `expiry` when it
// reads `now`.
std::uint64_t wait_at(std::uint64_t expiry, std::uint64_t now)
{
    // The comparison comes first because the subtraction is unsigned and would wrap for a past
    // expiry. The division rounds down before 10 is added: 1 500 000 ns ahead gives 1 + 10 = 11,
    // and exactly due gives 0 + 10, not 0.
    return expiry < now ? 0 : (expiry - now) / NSEC_PER_MSEC + 10;
}

// Log shared by the callbacks: each appends its timer's name, so the string shows both which
// timers fired and in what order.
std::string fired;
void record(void *data)
{
    fired += static_cast<const char *>(data);
}

class TimerlistTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        timerlist_init(&list);
        fired.clear();
    }
    void TearDown() override
    {
        // A timer still listed here names a handle variable in the test
        // body's frame, which is gone: tests delete their pending timers.
        timerlist_check(&list);
        // The head is read anew on each turn, because a timer just deleted cannot be used to step
        // to the next one.
        while (!list_empty(&list.head)) {
            timerlist_del(&list, list_entry(list.head.next, timerlist_timer, link));
        }
    }

    // A timer with a chosen expiry, made as timerlist_add_duration makes one.
    timerlist_timer *add_at(std::uint64_t expiry, bool wall_clock, const char *name,
                            timer_handle *handle, void (*callback)(void *) = record)
    {
        // malloc leaves the fields unset, so the expiry has to be written before timerlist_add,
        // which sorts by it.
        auto *timer = static_cast<timerlist_timer *>(malloc(sizeof(timerlist_timer)));
        timer->expiry_ns = expiry;
        timer->wall_clock = wall_clock ? 1 : 0;
        timer->callback = callback;
        timer->callback_data = const_cast<char *>(name);
        // The list writes null through this pointer when the timer fires or is deleted, so the
        // variable must outlive the timer. timerlist_check also requires it to hold the timer's
        // address while the timer is listed.
        timer->handle_ref = handle;
        timerlist_add(&list, timer);
        *handle = timer;
        return timer;
    }

    timerlist list;
};

TEST_F(TimerlistTest, EmptyListWaitsForever)
{
    EXPECT_EQ(timerlist_msec_duration_to_expire(&list), WAIT_FOREVER);
}

TEST_F(TimerlistTest, WaitArithmetic)
{
    struct {
        const char *what;
        std::int64_t ahead_ns;
        bool wall_clock;
        std::uint64_t expected;
    } const cases[] = {
        {"999 999 ns ahead", 999999, false, 10},
        {"999 999 ns ahead, wall clock", 999999, true, 10},
        {"1.5 ms ahead", 1500000, false, 11},
        {"1.5 ms ahead, wall clock", 1500000, true, 11},
        {"5 s and 0.5 ms ahead", 5000500000, false, 5010},
        // Exactly due needs the clock to stand still across two reads, which
        // the microsecond wall clock does often enough.
        {"due exactly now, wall clock", 0, true, 10},
        {"1 us past", -1000, false, 0},
        {"1 us past, wall clock", -1000, true, 0},
    };
    for (const auto &c : cases) {
        bool measured = false;
        // A single attempt proves nothing if the clock crosses a boundary between the two reads.
        // The 1.5 ms case stays at 11 only while no more than 500 000 ns pass; the exactly due
        // case needs both reads to be equal.
        for (int attempt = 0; attempt < CLOCK_TRIES && !measured; attempt++) {
            timer_handle handle = nullptr;
            const std::uint64_t before = clock_now(c.wall_clock);
            // A negative offset becomes a huge unsigned value, and the addition wraps back around:
            // -1000 yields before - 1000.
            const std::uint64_t expiry = before + static_cast<std::uint64_t>(c.ahead_ns);
            add_at(expiry, c.wall_clock, "", &handle);
            const std::uint64_t wait = timerlist_msec_duration_to_expire(&list);
            const std::uint64_t after = clock_now(c.wall_clock);
            // Deleted before the result is judged, so an inconclusive attempt leaves no timer
            // behind that names this turn's handle variable.
            timerlist_del(&list, handle);
            // The list read its clock between `before` and `after`; the
            // answer is pinned when both give the expected value.
            if (wait_at(expiry, before) == c.expected && wait_at(expiry, after) == c.expected) {
                // The expected wait never rises as the clock advances, so equal values at both
                // ends also fix it for the list's own reading in between.
                EXPECT_EQ(wait, c.expected) << c.what;
                measured = true;
            }
        }
        EXPECT_TRUE(measured) << c.what << ": the clock never held still long enough";
    }
}

TEST_F(TimerlistTest, WaitIsTakenFromTheFirstTimer)
{
    timer_handle late = nullptr;
    timer_handle early = nullptr;
    const std::uint64_t now = timerlist_nano_current_get();
    // The later timer goes in first, so an answer taken from insertion order instead of expiry
    // order would show up as about 60 s.
    add_at(now + 60000 * NSEC_PER_MSEC, false, "", &late);
    add_at(now + 30000 * NSEC_PER_MSEC, false, "", &early);
    const std::uint64_t wait = timerlist_msec_duration_to_expire(&list);
    // With no time lost the wait is 30000 + 10. The lower bound leaves about a second for a slow
    // machine.
    EXPECT_LE(wait, 30010u);
    EXPECT_GE(wait, 29000u);
    timerlist_del(&list, early);
    EXPECT_GE(timerlist_msec_duration_to_expire(&list), 59000u);
    timerlist_del(&list, late);
}

TEST_F(TimerlistTest, InsertionIsSortedAndEqualExpiriesKeepTheirOrder)
{
    timer_handle handles[6];
    // Names follow the expected firing order, not the order of the calls. The expiries are a few
    // nanoseconds on the monotonic clock, long past, so one pass fires all six; "b" and "e" repeat
    // an earlier expiry and must land behind "a" and "d".
    add_at(30, false, "d", &handles[0]);
    add_at(10, false, "a", &handles[1]);
    add_at(20, false, "c", &handles[2]);
    add_at(10, false, "b", &handles[3]);
    add_at(40, false, "f", &handles[4]);
    add_at(30, false, "e", &handles[5]);
    EXPECT_EQ(timerlist_check(&list), 6u);

    timerlist_expire(&list);
    EXPECT_EQ(fired, "abcdef");
    for (timer_handle handle : handles) {
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(timerlist_check(&list), 0u);
}

TEST_F(TimerlistTest, ThreeTimersDueTogetherFireInTheOrderAdded)
{
    timer_handle handles[3];
    // One nanosecond back, because a timer fires only when its expiry is strictly below the pass's
    // clock reading.
    const std::uint64_t due = timerlist_nano_current_get() - 1;
    add_at(due, false, "1", &handles[0]);
    add_at(due, false, "2", &handles[1]);
    add_at(due, false, "3", &handles[2]);
    timerlist_expire(&list);
    EXPECT_EQ(fired, "123");
}

TEST_F(TimerlistTest, TimerDueExactlyAtThePassSampleWaits)
{
    timer_handle handle = nullptr;
    bool measured = false;
    for (int attempt = 0; attempt < CLOCK_TRIES && !measured; attempt++) {
        const std::uint64_t before = timerlist_nano_from_epoch();
        add_at(before, true, "x", &handle);
        timerlist_expire(&list);
        const std::uint64_t after = timerlist_nano_from_epoch();
        // Equal readings on both sides mean that the pass sampled this very value too. Otherwise
        // the timer may rightly have fired, and the attempt is repeated.
        if (after == before) {
            EXPECT_EQ(fired, "") << "a timer due exactly at the sample fired";
            measured = true;
        }
        // The handle is null if the pass fired the timer; only one still listed may be deleted.
        if (handle != nullptr) {
            timerlist_del(&list, handle);
        }
        fired.clear();
    }
    EXPECT_TRUE(measured) << "the wall clock never held still across a pass";
}

TEST_F(TimerlistTest, PassStopsAtTheFirstTimerNotYetDue)
{
    timer_handle due = nullptr;
    timer_handle later = nullptr;
    const std::uint64_t now = timerlist_nano_current_get();
    add_at(now - 1, false, "d", &due);
    add_at(now + 60000 * NSEC_PER_MSEC, false, "l", &later);
    timerlist_expire(&list);
    EXPECT_EQ(fired, "d");
    EXPECT_EQ(due, nullptr);
    EXPECT_NE(later, nullptr);
    EXPECT_EQ(timerlist_check(&list), 1u);
    if (later != nullptr) {
        timerlist_del(&list, later);
    }
}

// Callbacks that act on the list from inside a pass.
timerlist *pass_list;
// These stand at file scope because a callback receives nothing but its data pointer, which
// carries the name to record. A test sets those its callback uses before it starts the pass.
timer_handle victim_handle;
timer_handle seen_inside;
timer_handle *own_handle;
timer_handle zero_handle;

void delete_victim(void *data)
{
    record(data);
    // Deletes a timer other than the one firing. The handle turns null through handle_ref, which
    // the check below confirms while the pass is still open.
    if (victim_handle != nullptr) {
        timerlist_del(pass_list, victim_handle);
    }
    EXPECT_EQ(victim_handle, nullptr);
}

void look_at_own_handle(void *data)
{
    record(data);
    seen_inside = *own_handle;
}

void add_zero_duration(void *data)
{
    record(data);
    EXPECT_EQ(timerlist_add_duration(pass_list, record, const_cast<char *>("z"), 0, &zero_handle),
              0);
}

TEST_F(TimerlistTest, DeletingTheNextDueTimerFromACallback)
{
    pass_list = &list;
    timer_handle first = nullptr;
    timer_handle last = nullptr;
    const std::uint64_t due = timerlist_nano_current_get() - 1000;
    // All three are due, and "a" deletes the very timer the pass would visit next. A pass that had
    // kept that timer's address would step into a deleted one.
    add_at(due, false, "a", &first, delete_victim);
    add_at(due + 1, false, "b", &victim_handle);
    add_at(due + 2, false, "c", &last);
    timerlist_expire(&list);
    EXPECT_EQ(fired, "ac") << "the deleted timer fired, or the pass stopped at it";
    EXPECT_EQ(victim_handle, nullptr);
    EXPECT_EQ(timerlist_check(&list), 0u);
}

TEST_F(TimerlistTest, DeletingTheLastDueTimerFromACallbackEndsThePass)
{
    pass_list = &list;
    timer_handle first = nullptr;
    timer_handle later = nullptr;
    const std::uint64_t now = timerlist_nano_current_get();
    add_at(now - 1000, false, "a", &first, delete_victim);
    add_at(now - 999, false, "b", &victim_handle);
    // Here the timer behind the deleted one is a minute away, so the pass has to carry on from the
    // right place and still stop there.
    add_at(now + 60000 * NSEC_PER_MSEC, false, "l", &later);
    timerlist_expire(&list);
    EXPECT_EQ(fired, "a");
    EXPECT_EQ(timerlist_check(&list), 1u);
    if (later != nullptr) {
        timerlist_del(&list, later);
    }
}

TEST_F(TimerlistTest, OwnersVariableReadsZeroInsideTheCallback)
{
    timer_handle handle = nullptr;
    own_handle = &handle;
    // A non-null marker, so that the null expected below can only come from the callback having
    // read the handle.
    seen_inside = &seen_inside;
    add_at(timerlist_nano_current_get() - 1, false, "x", &handle, look_at_own_handle);
    timerlist_expire(&list);
    EXPECT_EQ(fired, "x");
    EXPECT_EQ(seen_inside, nullptr);
}

TEST_F(TimerlistTest, ZeroDurationTimerAddedInAPassFiresInTheNext)
{
    pass_list = &list;
    timer_handle handle = nullptr;
    timer_handle after = nullptr;
    // "b", still due, keeps the pass going past the point where the new
    // timer is inserted.
    const std::uint64_t due = timerlist_nano_current_get() - 2;
    // The new timer's expiry is the clock at the moment "a" runs, later than that of "b", so it is
    // inserted behind "b", directly in the path of the open pass.
    add_at(due, false, "a", &handle, add_zero_duration);
    add_at(due + 1, false, "b", &after);
    timerlist_expire(&list);
    EXPECT_EQ(fired, "ab") << "the new timer fired in the pass that added it";
    // Assertions rather than expectations, since the lines below read the expiry through
    // zero_handle.
    ASSERT_EQ(timerlist_check(&list), 1u);
    ASSERT_NE(zero_handle, nullptr);

    // The next pass fires it once its clock has moved past the expiry.
    const std::uint64_t expiry = static_cast<timerlist_timer *>(zero_handle)->expiry_ns;
    // Waits until the clock is strictly past the expiry; at equality the timer would stay in the
    // list.
    while (timerlist_nano_current_get() <= expiry) {
    }
    timerlist_expire(&list);
    EXPECT_EQ(fired, "abz");
    EXPECT_EQ(zero_handle, nullptr);
}

TEST_F(TimerlistTest, AddDurationMakesAMonotonicTimer)
{
    timer_handle handle = nullptr;
    const std::uint64_t before = timerlist_nano_current_get();
    ASSERT_EQ(timerlist_add_duration(&list, record, const_cast<char *>("x"), 250 * NSEC_PER_MSEC,
                                     &handle),
              0);
    const std::uint64_t after = timerlist_nano_current_get();
    auto *timer = static_cast<timerlist_timer *>(handle);
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->wall_clock, 0);
    // The list reads its clock somewhere between the two samples, so the expiry must lie between
    // each sample plus 250 ms.
    EXPECT_GE(timer->expiry_ns, before + 250 * NSEC_PER_MSEC);
    EXPECT_LE(timer->expiry_ns, after + 250 * NSEC_PER_MSEC);
    EXPECT_EQ(timer->callback_data, static_cast<void *>(const_cast<char *>("x")));
    EXPECT_EQ(timerlist_check(&list), 1u);

    timerlist_del(&list, handle);
    EXPECT_EQ(handle, nullptr);
    EXPECT_EQ(fired, "") << "a deleted timer's callback never runs";
    EXPECT_EQ(timerlist_check(&list), 0u);
}

TEST_F(TimerlistTest, OutOfMemoryInsertsNothingAndLeavesTheVariable)
{
    // Holds its own address as a recognisable non-null value, so that any write to the variable by
    // the failed call would be noticed.
    timer_handle handle = &handle;
    alloc_hook::fail_after(0);
    const int res = timerlist_add_duration(&list, record, nullptr, 0, &handle);
    // Saved at once, because later calls may change errno. The allocation failure is then switched
    // off before the checks, which may allocate memory themselves.
    const int saved_errno = errno;
    alloc_hook::fail_after(-1);
    EXPECT_EQ(res, -1);
    EXPECT_EQ(saved_errno, ENOMEM);
    EXPECT_EQ(handle, static_cast<timer_handle>(&handle));
    EXPECT_EQ(timerlist_check(&list), 0u);
}

TEST(TimerlistClockTest, ClocksCountNanoseconds)
{
    const std::uint64_t first = timerlist_nano_current_get();
    const std::uint64_t second = timerlist_nano_current_get();
    EXPECT_LE(first, second);

    const std::uint64_t epoch_ns = timerlist_nano_from_epoch();
    const auto seconds = static_cast<std::uint64_t>(std::time(nullptr));
    // The two clocks are read one after the other, so a second may turn over in between; a
    // difference of one is allowed either way.
    EXPECT_LE(epoch_ns / NSEC_PER_SEC, seconds + 1);
    EXPECT_GE(epoch_ns / NSEC_PER_SEC + 1, seconds);
    EXPECT_EQ(epoch_ns % 1000, 0u) << "the wall clock counts whole microseconds";
}

} // namespace
