// Several transports on one fabric, and the allocation-free steady state.

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>

#include <algorithm>

namespace
{

class SteadyState : public TransportTest
{
  protected:
    // Both brought up at once, then joined (each has its own test message).
    void join_both(test_node &a, test_node &b)
    {
        initialize(a);
        initialize(b);
        bring_up(a);
        bring_up(b);
        pump();
    }
    // `count` nodes on one address, brought up at once and pumped until
    // joined; their lines not kept.
    void join_nodes(int count)
    {
        stdout_capture quiet;
        for (int i = 0; i < count; i++) {
            test_node &node = add_node();
            initialize(node);
            bring_up(node);
        }
        pump();
    }
};

// The source address of a datagram, in the IPv4 header that ends its
// receive area's header.
in_addr_t source_of(const std::string &header)
{
    constexpr std::size_t IPV4_SOURCE_OFFSET = 20 + 12;
    in_addr_t source = 0;
    std::memcpy(&source, header.data() + IPV4_SOURCE_OFFSET, sizeof(source));
    return source;
}

// `count` addresses of the documentation ranges that are on no network of
// this machine, so that interface discovery keeps them as configured.
std::vector<std::string> addresses_off_the_local_networks(std::size_t count)
{
    std::vector<std::string> found;
    ifaddrs *interfaces = nullptr;
    if (getifaddrs(&interfaces) != 0) {
        return found;
    }
    for (const char *candidate :
         {"198.51.100.1", "198.51.100.2", "203.0.113.1", "203.0.113.2", "192.0.2.1", "192.0.2.2"}) {
        const in_addr_t address = inet_addr(candidate);
        bool local = false;
        for (const ifaddrs *i = interfaces; i != nullptr; i = i->ifa_next) {
            if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr ||
                i->ifa_addr->sa_family != AF_INET) {
                continue;
            }
            const in_addr_t own =
                reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr.s_addr;
            const in_addr_t mask =
                reinterpret_cast<const sockaddr_in *>(i->ifa_netmask)->sin_addr.s_addr;
            local = local || (own & mask) == (address & mask);
        }
        if (!local && found.size() < count) {
            found.emplace_back(candidate);
        }
    }
    freeifaddrs(interfaces);
    return found;
}

TEST_F(SteadyState, TwoTransportsEachDeliverTheOthersMessage)
{
    // Two hosts have a device each, and the same queue-pair numbers: a
    // datagram's source is told by its address, not by the immediate data.
    // Two transports on one host share its device.
    const std::vector<std::string> hosts = addresses_off_the_local_networks(2);
    ASSERT_EQ(hosts.size(), 2u) << "every documentation range is a local network here";
    struct Case {
        const char *name;
        std::string address_a;
        std::string address_b;
        bool one_device;
        std::uint32_t qpn_b;
    };
    const Case cases[] = {
        {"two hosts", hosts[0], hosts[1], false, 17},
        {"one host", "127.0.0.1", "127.0.0.1", true, 18},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fabric_and_loop();
        test_node &a = add_node(c.address_a.c_str());
        test_node &b = add_node(c.address_b.c_str());
        stdout_capture quiet;
        join_both(a, b);
        a.messages.clear();
        b.messages.clear();
        a.headers.clear();
        b.headers.clear();
        const int sent_a = totemiba_mcast_flush_send(a.handle, "from a", 6);
        const int sent_b = totemiba_mcast_flush_send(b.handle, "from b", 6);
        pump();
        quiet.finish();

        ASSERT_NE(a.instance()->mcast_ah, nullptr);
        ASSERT_NE(b.instance()->mcast_ah, nullptr);
        EXPECT_EQ(a.instance()->mcast_src_addr.sin_addr.s_addr, inet_addr(c.address_a.c_str()));
        EXPECT_EQ(b.instance()->mcast_src_addr.sin_addr.s_addr, inet_addr(c.address_b.c_str()));
        EXPECT_EQ(a.qp()->context == b.qp()->context, c.one_device);
        EXPECT_EQ(a.qp()->qp_num, 17u);
        EXPECT_EQ(b.qp()->qp_num, c.qpn_b);
        EXPECT_EQ(sent_a, 0);
        EXPECT_EQ(sent_b, 0);
        const std::vector<std::string> both = {"from a", "from b"};
        for (const test_node *node : {&a, &b}) {
            EXPECT_EQ(node->messages, both);
            ASSERT_EQ(node->headers.size(), 2u);
            EXPECT_EQ(source_of(node->headers[0]), inet_addr(c.address_a.c_str()));
            EXPECT_EQ(source_of(node->headers[1]), inet_addr(c.address_b.c_str()));
            EXPECT_EQ(fabric_qp_state(node->qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
            EXPECT_EQ(fabric_qp_state(node->qp()).datagrams_dropped, 0);
        }
    }
}

// An owner that sends a burst without returning to the loop: the transport
// posts what its queues and every receiver's receive queue hold, refuses the
// rest with -1, and overflows nothing. Then the loop runs: every message
// posted reaches the sender and a second host, and every receive buffer is
// posted again.
TEST_F(SteadyState, ABurstWithoutTheLoopIsBoundedAndAllItPostsIsDelivered)
{
    constexpr int BURST = 20000;
    constexpr std::uint32_t LENGTH = 64;
    const std::vector<std::string> hosts = addresses_off_the_local_networks(2);
    ASSERT_EQ(hosts.size(), 2u) << "every documentation range is a local network here";
    test_node &a = add_node(hosts[0].c_str());
    test_node &b = add_node(hosts[1].c_str());
    {
        stdout_capture quiet;
        join_both(a, b);
    }
    totemiba_instance *instance = a.instance();
    // rxe's queue sizes: the send queue holds the 50 asked, the completion
    // queue of 100 holds 127.
    const int limit = 50;
    ASSERT_EQ(instance->send_limit, limit);

    struct Outcome {
        int posted = 0;
        int refused = 0;
        int other = 0;
        std::vector<std::string> posted_messages;
    };
    auto burst = [&](bool keep) {
        Outcome outcome;
        char message[LENGTH];
        for (int i = 0; i < BURST; i++) {
            std::memset(message, 'a' + i % 26, sizeof(message));
            std::snprintf(message, sizeof(message), "%d", i);
            const int res = totemiba_mcast_flush_send(a.handle, message, LENGTH);
            if (res == 0) {
                outcome.posted++;
                if (keep) {
                    outcome.posted_messages.emplace_back(message, LENGTH);
                }
            } else if (res == -1) {
                outcome.refused++;
            } else {
                outcome.other++;
            }
        }
        return outcome;
    };
    char posted_line[160];
    std::snprintf(posted_line, sizeof(posted_line),
                  "in totemiba_mcast_flush_send: called ibv_post_send with res=0, msg_len=%d;, "
                  "qp_num=%d, qkey=%x",
                  static_cast<int>(LENGTH), static_cast<int>(a.qp()->qp_num), RDMA_UDP_QKEY);

    // The first burst makes the pool; what it posted arrives, in order.
    a.messages.clear();
    b.messages.clear();
    stdout_capture first_trace;
    const Outcome first = burst(true);
    const std::vector<std::string> first_lines = first_trace.lines();
    EXPECT_EQ(first.posted, limit);
    EXPECT_EQ(first.refused, BURST - limit);
    EXPECT_EQ(first.other, 0);
    EXPECT_EQ(first_lines,
              std::vector<std::string>(static_cast<std::size_t>(limit), std::string(posted_line)));
    EXPECT_EQ(all_list_size(instance), static_cast<std::size_t>(limit));
    {
        stdout_capture quiet;
        pump();
    }
    EXPECT_EQ(a.messages, first.posted_messages);
    EXPECT_EQ(b.messages, first.posted_messages);

    // After that, a burst and the loop's run allocate nothing.
    a.keep_messages = false;
    b.keep_messages = false;
    const int delivered_a = a.deliveries;
    const int delivered_b = b.deliveries;
    stdout_capture quiet;
    alloc_hook::reset_count();
    const Outcome second = burst(false);
    const std::uint64_t burst_allocations = alloc_hook::count();
    const fabric_cq_info send_cq = fabric_cq_state(instance->send_cq);
    const std::size_t pool = all_list_size(instance);
    alloc_hook::reset_count();
    pump();
    const std::uint64_t loop_allocations = alloc_hook::count();
    quiet.finish();

    EXPECT_EQ(burst_allocations, 0u);
    EXPECT_EQ(loop_allocations, 0u);
    EXPECT_EQ(second.posted, limit);
    EXPECT_EQ(second.posted + second.refused, BURST);
    EXPECT_EQ(send_cq.overruns, 0);
    EXPECT_EQ(send_cq.entries, limit);
    EXPECT_TRUE(fabric_async_events().empty());
    EXPECT_EQ(pool, static_cast<std::size_t>(limit));
    EXPECT_EQ(a.deliveries - delivered_a, second.posted);
    EXPECT_EQ(b.deliveries - delivered_b, second.posted);
    // Every send completed, and every buffer is idle and in the queues again.
    EXPECT_EQ(instance->sends_in_flight, 0);
    EXPECT_EQ(free_list_of(instance).size(), pool);
    for (const test_node *node : {&a, &b}) {
        const fabric_qp_info qp = fabric_qp_state(node->qp());
        EXPECT_EQ(qp.state, IBV_QPS_RTS);
        EXPECT_EQ(qp.recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
        EXPECT_EQ(qp.datagrams_dropped, 0);
        EXPECT_EQ(fabric_cq_state(node->instance()->recv_cq).overruns, 0);
    }
}

// The limit is the smallest of the send completion queue's and the send
// queue's real sizes and the receive buffers.
TEST_F(SteadyState, InFlightLimitFollowsTheSizesTheQueuesGot)
{
    struct Case {
        const char *name;
        int min_cqe;
        int min_max_send_wr;
        int limit;
    };
    const Case cases[] = {
        {"rxe: the send queue's 50", 0, 0, 50},
        {"a longer send queue: the receive queue's 100", 0, 200, TOTEMIBA_RECV_DEPTH_DEFAULT},
        {"a longer completion queue too", 1000, 200, TOTEMIBA_RECV_DEPTH_DEFAULT},
        {"a send queue of 64", 1000, 64, 64},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fabric_and_loop();
        fabric_set_queue_sizes(c.min_cqe, c.min_max_send_wr);
        test_node &node = joined_node();
        EXPECT_EQ(node.instance()->send_limit, c.limit);
        int posted = 0;
        stdout_capture quiet;
        while (posted <= c.limit && totemiba_mcast_flush_send(node.handle, "x", 1) == 0) {
            posted++;
        }
        quiet.finish();
        EXPECT_EQ(posted, c.limit);
        EXPECT_EQ(fabric_cq_state(node.instance()->send_cq).overruns, 0);
        EXPECT_EQ(fabric_qp_state(node.qp()).datagrams_dropped, 0);
    }
}

TEST_F(SteadyState, SendCompleteReceiveCyclesDoNotAllocate)
{
    constexpr int WARM_UP = 50;
    constexpr int CYCLES = 1000;
    test_node &node = joined_node();
    node.keep_messages = false;

    // The traces go to a file whose buffer stdio set up long before.
    stdout_capture quiet;
    for (int i = 0; i < WARM_UP; i++) {
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "asdfasdf", 9), 0);
        pump();
    }
    const int deliveries = node.deliveries;
    alloc_hook::reset_count();
    int failures = 0;
    for (int i = 0; i < CYCLES; i++) {
        failures += totemiba_mcast_flush_send(node.handle, "asdfasdf", 9) != 0;
        pump();
    }
    const std::uint64_t allocations = alloc_hook::count();
    quiet.finish();

    EXPECT_EQ(allocations, 0u);
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(node.deliveries - deliveries, CYCLES);
    EXPECT_EQ(all_list_size(node.instance()), 1u);
    const fabric_cq_info send_cq = fabric_cq_state(node.instance()->send_cq);
    EXPECT_EQ(send_cq.overruns, 0);
    EXPECT_EQ(static_cast<int>(send_cq.events_acked), send_cq.events_taken);
}

} // namespace

namespace
{

totemiba_recv_queue recv_queue_of(const test_node &node)
{
    totemiba_recv_queue queue{};
    EXPECT_EQ(totemiba_recv_queue_get(node.handle, &queue), 0);
    return queue;
}

// Four senders on one segment each send what they may before any receiver
// runs its loop: every receiver gets twice what its queue holds, and the
// fabric drops the rest with no counter to show it. The receivers' own
// count shows it: their queue ran dry.
TEST_F(SteadyState, AReceiverThatFallsBehindCountsItsQueueRunningDry)
{
    constexpr int SENDERS = 4;
    join_nodes(SENDERS);
    for (const test_node &node : nodes) {
        ASSERT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
        const totemiba_recv_queue queue = recv_queue_of(node);
        EXPECT_EQ(queue.dry_count, 0u);
        EXPECT_EQ(queue.posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    }

    // Three senders fill the queue of a fourth node, whose loop does not
    // run meanwhile; each sender's own queue is fed by its sends.
    std::vector<int> before;
    for (const test_node &node : nodes) {
        before.push_back(node.deliveries);
    }
    stdout_capture quiet;
    int sent = 0;
    for (std::size_t i = 1; i < nodes.size(); i++) {
        while (totemiba_mcast_flush_send(nodes[i].handle, "burst", 5) == 0) {
            sent++;
        }
    }
    ASSERT_GT(sent, TOTEMIBA_RECV_DEPTH_DEFAULT);
    // Before the loop runs the transport has taken nothing back yet.
    EXPECT_EQ(recv_queue_of(nodes.front()).posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    pump();
    EXPECT_EQ(fabric_qp_state(nodes.front().qp()).datagrams_dropped,
              sent - TOTEMIBA_RECV_DEPTH_DEFAULT);
    for (std::size_t i = 0; i < nodes.size(); i++) {
        // Whatever a node lost, its queue ran dry for it, once; a queue the
        // others filled to the brim ran dry too, with nothing lost yet.
        const test_node &node = nodes[i];
        const int dropped = fabric_qp_state(node.qp()).datagrams_dropped;
        EXPECT_EQ(node.deliveries - before[i] + dropped, sent);
        const totemiba_recv_queue queue = recv_queue_of(node);
        EXPECT_GE(queue.dry_count, dropped > 0 ? 1u : 0u);
        EXPECT_LE(queue.dry_count, 1u);
        EXPECT_EQ(queue.posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    }

    // A message the queues hold is no overrun.
    test_node &a = nodes.front();
    ASSERT_EQ(totemiba_mcast_flush_send(a.handle, "one", 3), 0);
    pump();
    EXPECT_EQ(recv_queue_of(a).dry_count, 1u);

    // A buffer held for a retry is not posted; nothing is, once the device
    // is gone, and the count of overruns stays.
    fabric_fail(FABRIC_IBV_POST_RECV);
    ASSERT_EQ(totemiba_mcast_flush_send(a.handle, "two", 3), 0);
    pump();
    EXPECT_EQ(recv_queue_of(a).posted, TOTEMIBA_RECV_DEPTH_DEFAULT - 1);
    in_addr address;
    address.s_addr = inet_addr("127.0.0.1");
    ASSERT_NE(fabric_device_remove(address), nullptr);
    pump();
    quiet.finish();
    EXPECT_EQ(totemiba_state_get(a.handle), TOTEMIBA_STATE_DOWN);
    EXPECT_EQ(recv_queue_of(a).posted, 0);
    EXPECT_EQ(recv_queue_of(a).dry_count, 1u);
}

// Peers overflow a node's queue while its loop is busy, and the node sends
// before its loop drains the queue: the send takes what waits (all of it,
// or as much as it has spares for, the drain taking the rest). Whichever
// takes the last of the receives posted, the queue ran dry once, and says
// so.
TEST_F(SteadyState, AQueueThatRanDryIsCountedOnceWhicheverPathFindsIt)
{
    struct Case {
        const char *name;
        int spares; // that the node could make at bring-up
    };
    const Case cases[] = {
        {"the send takes it all", TOTEMIBA_RECV_DEPTH_DEFAULT},
        {"the send takes a part, the drain the rest", 40},
    };
    constexpr int PEERS = 3;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fabric_and_loop();
        if (c.spares < TOTEMIBA_RECV_DEPTH_DEFAULT) {
            fabric_fail(FABRIC_IBV_REG_MR, TOTEMIBA_RECV_DEPTH_DEFAULT + c.spares);
        }
        {
            stderr_capture causes;
            join_nodes(1 + PEERS);
        }
        test_node &a = nodes.front();
        ASSERT_EQ(a.instance()->rq.spare_count, c.spares);
        const int before = a.deliveries;
        stdout_capture quiet;
        int sent = 0;
        for (int i = 1; i <= PEERS; i++) {
            while (totemiba_mcast_flush_send(nodes[i].handle, "flood", 5) == 0) {
                sent++;
            }
        }
        ASSERT_GT(sent, TOTEMIBA_RECV_DEPTH_DEFAULT);
        ASSERT_EQ(totemiba_mcast_flush_send(a.handle, "own", 3), 0);
        pump();
        quiet.finish();
        const int dropped = fabric_qp_state(a.qp()).datagrams_dropped;
        EXPECT_EQ(dropped, sent - TOTEMIBA_RECV_DEPTH_DEFAULT);
        EXPECT_EQ(a.deliveries - before, TOTEMIBA_RECV_DEPTH_DEFAULT + 1);
        EXPECT_EQ(recv_queue_of(a).dry_count, 1u);
        EXPECT_EQ(recv_queue_of(a).posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    }
}

// Owners that each send a pass's worth of messages without returning to the
// loop, all at once: together they send more than a receive queue holds,
// and each one's sends keep its own queue fed, so none loses a datagram, and
// each delivers them all, in the order they came, once its loop runs. None
// is called back from inside a send.
TEST_F(SteadyState, OwnersSendingBurstsAtOnceLoseNothing)
{
    constexpr int SENDERS = 3;
    join_nodes(SENDERS);
    std::vector<int> before;
    for (test_node &node : nodes) {
        ASSERT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
        node.messages.clear();
        before.push_back(node.deliveries);
    }
    std::vector<std::string> order;
    const int limit = nodes.front().instance()->send_limit;
    for (int round = 0; round < limit; round++) {
        for (int i = 0; i < SENDERS; i++) {
            const std::string text = std::to_string(i) + "." + std::to_string(round);
            ASSERT_EQ(totemiba_mcast_flush_send(nodes[i].handle, text.data(),
                                                static_cast<std::uint32_t>(text.size())),
                      0);
            order.push_back(text);
        }
    }
    ASSERT_GT(static_cast<int>(order.size()), TOTEMIBA_RECV_DEPTH_DEFAULT);
    for (int i = 0; i < SENDERS; i++) {
        EXPECT_EQ(nodes[i].deliveries, before[i]);
        EXPECT_GT(recv_queue_of(nodes[i]).fed_count, 0u);
    }

    stdout_capture out;
    pump();
    const std::vector<std::string> lines = out.lines();
    for (const test_node &node : nodes) {
        EXPECT_EQ(fabric_qp_state(node.qp()).datagrams_dropped, 0);
        EXPECT_EQ(node.messages, order);
        const totemiba_recv_queue queue = recv_queue_of(node);
        EXPECT_EQ(queue.dry_count, 0u);
        EXPECT_EQ(queue.posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
        EXPECT_EQ(node.instance()->rq.spare_count, TOTEMIBA_RECV_DEPTH_DEFAULT);
        EXPECT_EQ(node.instance()->rq.taken_count, 0);
    }
    // Each delivery is traced as the drain traces what it polls.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string &line) {
                                return line.rfind("IN iba_deliver_fn calling main_deliver_fn", 0) ==
                                       0;
                            }),
              SENDERS * static_cast<long>(order.size()));
}

// An owner that sends from its deliveries: its own copies, taken by its sends
// while the drain is delivering, are delivered after what came before them,
// in order, whatever the drain's batches. And a drain that delivers what the
// sends took traces it as the poll that took it.
TEST_F(SteadyState, SendsFromDeliveriesKeepTheOrderOfArrival)
{
    test_node &a = add_node();
    test_node &b = add_node();
    {
        stdout_capture quiet;
        join_both(a, b);
    }
    a.messages.clear();
    // B fills a part of A's queue; each delivery at A sends one echo.
    constexpr int FROM_B = 40;
    std::vector<std::string> order;
    for (int i = 0; i < FROM_B; i++) {
        const std::string text = "b" + std::to_string(i);
        ASSERT_EQ(totemiba_mcast_flush_send(b.handle, text.data(),
                                            static_cast<std::uint32_t>(text.size())),
                  0);
        order.push_back(text);
    }
    a.echoes_left = 2 * FROM_B;
    {
        stdout_capture quiet;
        pump();
    }
    // Every echo answers a delivery, and comes back behind what was there.
    ASSERT_EQ(a.echoes_sent.size(), static_cast<std::size_t>(2 * FROM_B));
    order.insert(order.end(), a.echoes_sent.begin(), a.echoes_sent.end());
    EXPECT_EQ(a.messages, order);
    EXPECT_EQ(fabric_qp_state(a.qp()).datagrams_dropped, 0);
    EXPECT_GT(recv_queue_of(a).fed_count, 0u);
    EXPECT_EQ(a.instance()->rq.taken_count, 0);
}

// What the sends took and no drain delivered yet goes with the device, and a
// node bound again starts with a full queue and every spare.
TEST_F(SteadyState, TakenDatagramsGoWithTheirDevice)
{
    stdout_capture quiet;
    test_node &a = joined_node();
    for (int i = 0; i < a.instance()->send_limit; i++) {
        ASSERT_EQ(totemiba_mcast_flush_send(a.handle, "burst", 5), 0);
    }
    ASSERT_GT(a.instance()->rq.taken_count, 0);
    in_addr address;
    address.s_addr = inet_addr("127.0.0.1");
    ASSERT_NE(fabric_device_remove(address), nullptr);
    pump();
    ASSERT_EQ(totemiba_state_get(a.handle), TOTEMIBA_STATE_DOWN);
    EXPECT_EQ(a.instance()->rq.taken_count, 0);
    EXPECT_EQ(a.instance()->rq.spare_count, 0);
    EXPECT_EQ(a.instance()->rq.made, 0);

    fabric_device_add(address);
    const bool joined =
        LoopWatch(
            poll_handle, [&] { return totemiba_state_get(a.handle) == TOTEMIBA_STATE_JOINED; },
            std::chrono::milliseconds(10000))
            .run();
    ASSERT_TRUE(joined);
    EXPECT_EQ(recv_queue_of(a).posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    EXPECT_EQ(a.instance()->rq.spare_count, TOTEMIBA_RECV_DEPTH_DEFAULT);
    EXPECT_EQ(a.instance()->rq.taken_count, 0);
}

// A spare that the device refuses is said, held and posted again by the
// retry: the queue is full again and nothing is lost.
TEST_F(SteadyState, ASpareThatCannotBePostedIsHeldForTheRetry)
{
    stdout_capture out;
    test_node &a = joined_node();
    a.messages.clear();
    ASSERT_EQ(totemiba_mcast_flush_send(a.handle, "one", 3), 0);
    // The second send takes the first one's copy and posts a spare for it.
    fabric_fail(FABRIC_IBV_POST_RECV);
    ASSERT_EQ(totemiba_mcast_flush_send(a.handle, "two", 3), 0);
    EXPECT_EQ(a.instance()->rq.held_count, 1);
    const bool refilled =
        LoopWatch(
            poll_handle, [&] { return a.instance()->rq.held_count == 0 && a.messages.size() == 2; },
            std::chrono::milliseconds(10000))
            .run();
    const std::vector<std::string> lines = out.lines();
    ASSERT_TRUE(refilled);
    EXPECT_EQ(a.messages, (std::vector<std::string>{"one", "two"}));
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                         "totemiba_mcast_flush_send: couldn't post a spare receive buffer (res=5); "
                         "trying again every 10 ms"),
              1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "mcast_retry: posted 1 receive buffers again"),
              1);
    EXPECT_EQ(recv_queue_of(a).posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    EXPECT_EQ(fabric_qp_state(a.qp()).datagrams_dropped, 0);
}

// A full ring of what the sends took, and an owner that answers each of
// those deliveries: more than one drain delivers, and what one drain leaves
// still comes before the newer completions in the queue.
TEST_F(SteadyState, WhatADrainLeavesOfTheTakenComesBeforeTheQueue)
{
    join_nodes(3);
    test_node &a = nodes[0];
    a.messages.clear();
    std::vector<std::string> order;
    stdout_capture quiet;
    // B and C fill A's queue; two sends of A's take it all into the ring.
    const int limit = a.instance()->send_limit;
    for (int i = 0; i < TOTEMIBA_RECV_DEPTH_DEFAULT; i++) {
        const std::string text = std::string(i % 2 == 0 ? "b" : "c") + std::to_string(i);
        ASSERT_EQ(totemiba_mcast_flush_send(nodes[1 + i % 2].handle, text.data(),
                                            static_cast<std::uint32_t>(text.size())),
                  0);
        order.push_back(text);
    }
    for (const char *text : {"t0", "t1"}) {
        ASSERT_EQ(totemiba_mcast_flush_send(a.handle, text, 2), 0);
        order.emplace_back(text);
    }
    ASSERT_EQ(a.instance()->rq.taken_count, TOTEMIBA_RECV_DEPTH_DEFAULT);
    a.echoes_left = limit - 2;
    const bool all =
        LoopWatch(
            poll_handle,
            [&] { return a.messages.size() == order.size() + static_cast<std::size_t>(limit - 2); },
            std::chrono::milliseconds(10000))
            .run();
    quiet.finish();
    ASSERT_TRUE(all);
    order.insert(order.end(), a.echoes_sent.begin(), a.echoes_sent.end());
    EXPECT_EQ(a.messages, order);
    EXPECT_EQ(fabric_qp_state(a.qp()).datagrams_dropped, 0);
    EXPECT_EQ(a.instance()->rq.taken_count, 0);
    EXPECT_EQ(recv_queue_of(a).posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
}

} // namespace
