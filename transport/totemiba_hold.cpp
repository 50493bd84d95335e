// The receive hold: fewer wake-ups for an owner that receives many
// datagrams a second and can wait a little for each.
//
// Without a hold every receive event costs a wake-up of its own: the loop's
// wait and its clock, the channel's read and the re-arm, system calls each
// on a kernel where the clock is no vDSO read. At many datagrams a second
// that is the receiver's cost, not the datagrams'. Under a hold, an event
// that comes soon after the last arming (less than the hold) says that
// datagrams come faster than the hold: the queue is drained and left
// unarmed, and a periodic timer descriptor on the loop's clock drains it
// every hold, each time taking whatever came meanwhile, as long as a drain
// finds something. The first drain that finds nothing stops the timer and
// arms the queue again, and drains once more (what came between that drain
// and the arming raised no event), so that a quiet queue costs nothing and a
// slow one is served event by event, as without a hold.
//
// Nothing here allocates after the descriptor is made: the timer is armed
// and disarmed with timerfd settings, not added per hold. The time is the
// loop's pass time, read once a pass already. What the queue's drains count
// (a dry queue, the feed) is counted as without a hold: a hold longer than
// the queue's depth lasts at the incoming rate runs it dry, and says so.

#include "transport/totemiba_internal.h"

#include "util/util.h"

#include <unistd.h>

#include <cstdint>

namespace
{

// Run the timer every hold, or stop it (hold 0). The result of the setting.
int hold_timer_set(totemiba_instance *instance, int usec)
{
    itimerspec setting{};
    const long nsec = static_cast<long>(usec) * static_cast<long>(NSEC_PER_USEC);
    setting.it_value.tv_sec = nsec / static_cast<long>(NSEC_PER_SEC);
    setting.it_value.tv_nsec = nsec % static_cast<long>(NSEC_PER_SEC);
    setting.it_interval = setting.it_value;
    return poll_clock_timer_set(instance->poll_handle, instance->recv_hold_fd, &setting);
}

// The queue armed again (and drained once more), the timer stopped.
void hold_release(totemiba_instance *instance)
{
    instance->recv_holding = false;
    (void)hold_timer_set(instance, 0);
    instance->recv_armed_ns = poll_now_ns(instance->poll_handle);
    mcast_cq_rearm(instance, MCAST_CQ_RECV);
    mcast_recv_cq_drain(instance);
}

// The timer: drain what came during the hold; with nothing, arm again.
int hold_fn(hdb_handle_t /*handle*/, int fd, int /*revents*/, void *data)
{
    auto *instance = static_cast<totemiba_instance *>(data);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof(expirations)) != sizeof(expirations) ||
        !instance->recv_holding) {
        return 0;
    }
    if (instance->recv_cq == nullptr) {
        mcast_recv_hold_stop(instance);
        return 0;
    }
    // A hold's polls that find nothing are not traced: each hold ends with
    // one.
    const bool quiet_before = instance->cq_quiet_empty;
    instance->cq_quiet_empty = true;
    instance->cq_taken = 0;
    mcast_recv_cq_drain(instance);
    if (instance->cq_taken == 0 && !mcast_recv_backlog_waiting(instance)) {
        hold_release(instance);
    }
    instance->cq_quiet_empty = quiet_before;
    return 0;
}

} // namespace

bool mcast_recv_hold_serve(totemiba_instance *instance)
{
    if (instance->recv_hold_usec == 0 || instance->poll_budget_usec != 0) {
        return false;
    }
    if (instance->recv_holding) {
        // Armed meanwhile by a retry: the timer goes on.
        mcast_recv_cq_drain(instance);
        return true;
    }
    const std::uint64_t now = poll_now_ns(instance->poll_handle);
    const std::uint64_t hold_ns =
        static_cast<std::uint64_t>(instance->recv_hold_usec) * NSEC_PER_USEC;
    if (now - instance->recv_armed_ns >= hold_ns ||
        hold_timer_set(instance, instance->recv_hold_usec) != 0) {
        // Slower than the hold, or no timer to come back by: as without one.
        instance->recv_armed_ns = now;
        mcast_cq_rearm(instance, MCAST_CQ_RECV);
        mcast_recv_cq_drain(instance);
        return true;
    }
    instance->recv_holding = true;
    mcast_recv_cq_drain(instance);
    return true;
}

void mcast_recv_hold_stop(totemiba_instance *instance)
{
    if (instance->recv_holding) {
        instance->recv_holding = false;
        (void)hold_timer_set(instance, 0);
    }
    instance->recv_armed_ns = 0;
}

int totemiba_recv_hold_set(void *iba_handle, int usec)
{
    auto *instance = static_cast<totemiba_instance *>(iba_handle);
    if (usec < 0 || usec > TOTEMIBA_RECV_HOLD_MAX_USEC) {
        return -1;
    }
    if (usec > 0 && instance->recv_hold_fd < 0) {
        const int fd = poll_clock_timer_create(instance->poll_handle);
        if (fd < 0) {
            return -1;
        }
        if (poll_dispatch_add(instance->poll_handle, fd, POLLIN, instance, hold_fn) != 0) {
            (void)poll_clock_timer_close(instance->poll_handle, fd);
            return -1;
        }
        instance->recv_hold_fd = fd;
    }
    instance->recv_hold_usec = usec;
    // A hold under way at the old length: the queue armed again now, and
    // the next hold takes the new one.
    if (instance->recv_holding) {
        hold_release(instance);
    }
    return 0;
}
