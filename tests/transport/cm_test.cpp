// Connection-manager events on the simulated fabric.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>

#include <chrono>

namespace
{

// Feeds connection-manager events to one node's handler on the simulated fabric and checks what
// follows: the lines printed, the transport's state, the group joined and the event's
// acknowledgement. Tests of a transport without a group start from bound_node(), inject an event
// and call the handler directly through call_cm_handler(); those that need a group start from a
// joined node, and pump() runs the loop where a message has to come back. Failures are armed and
// captures opened just before the call they are meant for, so that set-up neither uses up the one
// nor prints into the other.
class Events : public TransportTest
{
  protected:
    // A bound node whose events the test injects one by one.
    test_node &bound_node()
    {
        // Must come before bring_up(), or the fabric's own events would mix with the injected
        // ones.
        fabric_set_auto_events(false);
        test_node &node = add_node();
        initialize(node);
        stdout_capture quiet;
        bring_up(node);
        return node;
    }

    // Stands in for the loop: one call with the channel's descriptor, POLLIN and the instance
    // handles the injected event, with no timer or other descriptor running in between.
    static int call_cm_handler(test_node &node)
    {
        totemiba_instance *instance = node.instance();
        return mcast_rdma_event_fn(0, instance->mcast_channel->fd, POLLIN, instance);
    }
};

// All rows run on one node, so the state carries over: the four events that leave it starting come
// before the first that fails it.
TEST_F(Events, EachEventTypeHasItsLineAndIsAcknowledgedOnce)
{
    struct Case {
        rdma_cm_event_type type;
        const char *line;
        totemiba_state state; // after the event, in this order
    };
    // The number after "default" is the event's value in rdma_cm_event_type, for example 2 for
    // RDMA_CM_EVENT_ROUTE_RESOLVED. Reordering the rows so that an error comes first would break
    // the starting ones.
    const Case cases[] = {
        {RDMA_CM_EVENT_ROUTE_RESOLVED, "default 2", TOTEMIBA_STATE_STARTING},
        {RDMA_CM_EVENT_ADDR_CHANGE, "default 14", TOTEMIBA_STATE_STARTING},
        {RDMA_CM_EVENT_ESTABLISHED, "default 9", TOTEMIBA_STATE_STARTING},
        {RDMA_CM_EVENT_TIMEWAIT_EXIT, "default 15", TOTEMIBA_STATE_STARTING},
        {RDMA_CM_EVENT_ADDR_ERROR, "multicast error", TOTEMIBA_STATE_FAILED},
        {RDMA_CM_EVENT_ROUTE_ERROR, "multicast error", TOTEMIBA_STATE_FAILED},
        {RDMA_CM_EVENT_MULTICAST_ERROR, "multicast error", TOTEMIBA_STATE_FAILED},
    };
    test_node &node = bound_node();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // The fabric's counts run on from row to row, so each row checks a difference of one and
        // not a total.
        const fabric_cm_counts before = fabric_cm_state();
        fabric_cm_inject(node.instance()->mcast_cma_id, c.type, -ETIMEDOUT);
        stdout_capture out;
        EXPECT_EQ(call_cm_handler(node), 0);
        EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
        const fabric_cm_counts after = fabric_cm_state();
        EXPECT_EQ(after.taken, before.taken + 1);
        EXPECT_EQ(after.acked, before.acked + 1);
        EXPECT_EQ(after.bad_acks, 0);
        EXPECT_EQ(totemiba_state_get(node.handle), c.state);
    }
    // Nothing moved the transport on.
    EXPECT_EQ(fabric_calls(FABRIC_RDMA_JOIN_MULTICAST), 0);
    EXPECT_EQ(fabric_calls(FABRIC_IBV_CREATE_AH), 0);
    EXPECT_EQ(node.instance()->mcast_ah, nullptr);
}

// The event that cannot be taken stays queued, so its channel stays
// readable: the channel leaves the loop (which would call the handler again
// at once, for ever) until the retry timer puts it back.
TEST_F(Events, FailingRetrievalIsSaidOnceAndTakesTheChannelOffTheLoop)
{
    test_node &node = bound_node();
    totemiba_instance *instance = node.instance();
    fabric_cm_inject(instance->mcast_cma_id, RDMA_CM_EVENT_ROUTE_RESOLVED);
    // Two failures, spent by the first two handler calls below; the third call finds none left and
    // takes the event.
    fabric_fail(FABRIC_RDMA_GET_CM_EVENT, 0, 2, ENOMEM);
    stdout_capture out;
    stderr_capture err;
    EXPECT_EQ(call_cm_handler(node), 0);
    // The delete serves as a probe: -9 is -EBADF, the answer for a descriptor the loop does not
    // hold.
    EXPECT_EQ(poll_dispatch_delete(poll_handle, instance->mcast_channel->fd), -9);
    EXPECT_NE(instance->timer_retry, nullptr);
    // The retry puts it back; failing again, it goes out again, silently.
    mcast_retry_fn(instance);
    EXPECT_EQ(call_cm_handler(node), 0);
    EXPECT_EQ(poll_dispatch_delete(poll_handle, instance->mcast_channel->fd), -9);
    const std::vector<std::string> err_lines = err.lines();
    // Read once after both failing calls, so a single line shows that the second failure was
    // silent.
    EXPECT_EQ(out.lines(), std::vector<std::string>{"mcast_rdma_event_fn: couldn't get the event "
                                                    "(errno=12); trying again every 10 ms"});
    EXPECT_EQ(err_lines, std::vector<std::string>{"rdma_get_cm_event: Cannot allocate memory: "
                                                  "memory ran short, on the host or on the "
                                                  "device"});
    // No event was handed over, so there is nothing to acknowledge; the readable descriptor shows
    // it is still queued.
    EXPECT_EQ(fabric_cm_state().acked, 0);
    EXPECT_EQ(fabric_calls(FABRIC_RDMA_ACK_CM_EVENT), 0);
    EXPECT_TRUE(readable(instance->mcast_channel->fd));

    // Back in the loop, the event is taken, and the recovery said once.
    (void)poll_timer_delete(poll_handle, instance->timer_retry);
    // Called by hand in place of the timer just deleted, so the test need not wait out the 10 ms.
    mcast_retry_fn(instance);
    EXPECT_EQ(instance->timer_retry, nullptr);
    stdout_capture later;
    EXPECT_EQ(call_cm_handler(node), 0);
    // "default 2" is the event injected at the start, which outlived both failures.
    EXPECT_EQ(later.lines(),
              (std::vector<std::string>{"mcast_rdma_event_fn: got an event again", "default 2"}));
    // Now 0 and not -9: the channel was in the loop, and this probe takes it out.
    EXPECT_EQ(poll_dispatch_delete(poll_handle, instance->mcast_channel->fd), 0);
}

// The handler itself sleeps for the pause, so the time is taken around the one call, on a clock
// that cannot be set back.
TEST_F(Events, ResolvedAddressAsksToJoinTheGroupThenPauses)
{
    test_node &node = bound_node();
    totemiba_instance *instance = node.instance();
    fabric_cm_inject(instance->mcast_cma_id, RDMA_CM_EVENT_ADDR_RESOLVED);
    stdout_capture out;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call_cm_handler(node), 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(out.lines(), std::vector<std::string>{"mcast_rdma_event_fn ADDR_RESOLVED"});
    // Only a lower bound: a sleep may overrun by any amount on a busy machine.
    EXPECT_GE(elapsed, std::chrono::microseconds(TOTEMIBA_JOIN_PAUSE_USEC));

    const fabric_id_info id = fabric_id_state(instance->mcast_cma_id);
    EXPECT_EQ(id.joins, 1);
    EXPECT_EQ(id.join_context, instance);
    const auto *group = reinterpret_cast<const sockaddr_in *>(&id.join_addr);
    EXPECT_EQ(group->sin_family, AF_INET);
    // Address and port are compared in network byte order, as sockaddr_in holds them.
    EXPECT_EQ(group->sin_addr.s_addr, inet_addr("239.255.1.1"));
    EXPECT_EQ(group->sin_port, htons(5405));
    EXPECT_EQ(fabric_cm_state().acked, 1);
}

// The order is shown in two ways: by the sequence of printed lines, and by values recorded while
// the owner's callback ran.
TEST_F(Events, JoinSetsTheDestinationBeforeTellingTheOwnerAndSending)
{
    std::vector<std::string> lines;
    test_node &node = joined_node_lines(&lines);
    const totemiba_instance *instance = node.instance();

    // An assertion, because the checks below index up to lines[3].
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[1], "mcast_rdma_event_fn MULTICAST_JOIN");
    EXPECT_EQ(lines[2], "calling in send_fn");
    // rfind from position 0 tests for a prefix, leaving out the queue pair number and key that
    // follow. The length 9 is the eight letters of "asdfasdf" and the terminating null.
    EXPECT_EQ(lines[3].rfind("in totemiba_mcast_flush_send: called ibv_post_send with res=0, "
                             "msg_len=9;",
                             0),
              0u);
    // 0xFFFFFF is the queue pair number InfiniBand reserves for multicast.
    EXPECT_EQ(instance->remote_qpn, 0xFFFFFFu);
    EXPECT_EQ(instance->remote_qkey, static_cast<std::uint32_t>(RDMA_UDP_QKEY));
    EXPECT_EQ(node.iface_changes, 1);
    // Recorded inside the callback; the instance's fields read here would be the same even if they
    // had been set after it.
    EXPECT_EQ(node.qpn_at_iface_change, 0xFFFFFFu);
    EXPECT_EQ(node.ah_at_iface_change, instance->mcast_ah);
    // The address handle is made from the join's attributes as given (here
    // those rxe gives over IPv4).
    const ibv_ah_attr ah_attr = fabric_last_ah_attr();
    EXPECT_EQ(ah_attr.is_global, 1);
    char dgid[INET6_ADDRSTRLEN] = {};
    ASSERT_NE(inet_ntop(AF_INET6, ah_attr.grh.dgid.raw, dgid, sizeof(dgid)), nullptr);
    // The IPv4 group appears as an IPv4-mapped IPv6 address in the GID.
    EXPECT_STREQ(dgid, "::ffff:239.255.1.1");
    EXPECT_EQ(ah_attr.grh.sgid_index, 1);
    EXPECT_EQ(ah_attr.grh.hop_limit, 64);
    EXPECT_EQ(ah_attr.dlid, 0);
    EXPECT_EQ(ah_attr.sl, 0);
    EXPECT_EQ(ah_attr.port_num, 1);
    EXPECT_EQ(fabric_cm_state().acked, fabric_cm_state().taken);
    // Two events: the resolved address and the join.
    EXPECT_EQ(fabric_cm_state().taken, 2);
}

// A repeated join goes through the whole path again, so the totals reach 2: one each from
// joined_node() and one each from the injected event.
TEST_F(Events, SecondJoinSendsASecondTestMessage)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    ibv_ah *first_ah = instance->mcast_ah;
    fabric_cm_inject(instance->mcast_cma_id, RDMA_CM_EVENT_MULTICAST_JOIN);
    stdout_capture out;
    pump();
    const std::vector<std::string> lines = out.lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "mcast_rdma_event_fn MULTICAST_JOIN");
    EXPECT_EQ(lines[1], "calling in send_fn");
    EXPECT_EQ(fabric_qp_state(node.qp()).sends, 2);
    EXPECT_EQ(node.iface_changes, 2);
    EXPECT_EQ(node.deliveries, 2);
    // The second join made a handle of its own and did not keep the first; the old pointer is
    // compared, not followed.
    EXPECT_NE(instance->mcast_ah, first_ah);
    EXPECT_EQ(fabric_cm_state().acked, fabric_cm_state().taken);
}

// The new handle has to exist before anything of the old destination is replaced, so a failure
// leaves handle, number and send count as they were, and the owner is not told.
TEST_F(Events, NoAddressHandleStopsTheJoin)
{
    struct Case {
        const char *name;
        bool joined_before;
    };
    for (const Case &c : {Case{"first join", false}, Case{"second join", true}}) {
        SCOPED_TRACE(c.name);
        // Each case needs its own fabric, since the counts and the joined state of one would spoil
        // the next.
        fresh_fabric_and_loop();
        test_node &node = c.joined_before ? joined_node() : bound_node();
        fabric_cm_inject(node.instance()->mcast_cma_id, RDMA_CM_EVENT_MULTICAST_JOIN);
        totemiba_instance *instance = node.instance();
        const ibv_ah *ah_before = instance->mcast_ah;
        const std::uint32_t qpn_before = instance->remote_qpn;
        const int sends = fabric_qp_state(node.qp()).sends;
        // Armed only now: joined_node() makes an address handle too and would have used up the
        // failure.
        fabric_fail(FABRIC_IBV_CREATE_AH);

        stdout_capture out;
        EXPECT_EQ(call_cm_handler(node), 0);
        EXPECT_EQ(out.lines(), (std::vector<std::string>{"mcast_rdma_event_fn MULTICAST_JOIN",
                                                         "couldn't create address handle"}));
        // The 1 is from the earlier join; this one adds nothing.
        EXPECT_EQ(node.iface_changes, c.joined_before ? 1 : 0);
        EXPECT_EQ(fabric_qp_state(node.qp()).sends, sends);
        EXPECT_EQ(instance->mcast_ah, ah_before);
        EXPECT_EQ(instance->remote_qpn, qpn_before);
        // The event is acknowledged on the failing path as well.
        EXPECT_EQ(fabric_cm_state().acked, fabric_cm_state().taken);
        // With no group to send to the transport has failed; a group joined
        // before is still reachable through its own handle.
        EXPECT_EQ(totemiba_state_get(node.handle),
                  c.joined_before ? TOTEMIBA_STATE_JOINED : TOTEMIBA_STATE_FAILED);
        if (c.joined_before) {
            stdout_capture quiet;
            EXPECT_EQ(totemiba_mcast_flush_send(node.handle, "still", 5), 0);
        }
    }
}

// An error event fails a transport that has no group yet (above); one that
// has joined goes on sending through the group it has.
TEST_F(Events, AnErrorEventLeavesAJoinedTransportJoined)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    ibv_ah *ah = instance->mcast_ah;
    // The same three events fail a transport that is still starting.
    for (rdma_cm_event_type type :
         {RDMA_CM_EVENT_ADDR_ERROR, RDMA_CM_EVENT_ROUTE_ERROR, RDMA_CM_EVENT_MULTICAST_ERROR}) {
        SCOPED_TRACE(type);
        fabric_cm_inject(instance->mcast_cma_id, type, -ETIMEDOUT);
        stdout_capture out;
        stderr_capture err;
        EXPECT_EQ(call_cm_handler(node), 0);
        err.finish();
        EXPECT_EQ(out.lines(), std::vector<std::string>{"multicast error"});
        EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
        EXPECT_EQ(instance->mcast_ah, ah);
    }
    stdout_capture quiet;
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, "after", 5), 0);
    // A result of 0 only says the send was accepted; the loop has to run for the message to come
    // back from the group.
    pump();
    // Ends the capture before the check, because gtest reports failures on standard output.
    quiet.finish();
    EXPECT_EQ(node.messages.back(), "after");
}

} // namespace
