// Transport bring-up and entry points on the simulated fabric, stepwise and
// on the real poll loop.

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <chrono>

namespace
{

using BringUp = TransportTest;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The calls of a bring-up in their order, up to the first receive post.
const std::vector<fabric_call> BRING_UP_CALLS = {
    FABRIC_RDMA_CREATE_EVENT_CHANNEL,
    FABRIC_RDMA_CREATE_ID,
    FABRIC_RDMA_BIND_ADDR,
    FABRIC_RDMA_RESOLVE_ADDR,
    FABRIC_IBV_ALLOC_PD,
    FABRIC_IBV_CREATE_COMP_CHANNEL, // receive side
    FABRIC_IBV_CREATE_CQ,
    FABRIC_IBV_REQ_NOTIFY_CQ,
    FABRIC_IBV_CREATE_COMP_CHANNEL, // send side
    FABRIC_IBV_CREATE_CQ,
    FABRIC_IBV_REQ_NOTIFY_CQ,
    FABRIC_RDMA_CREATE_QP,
};

// Both sides of a call-log comparison go through this, so a mismatch shows up as call names in
// sequence rather than as bare enum values.
std::vector<std::string> call_names(const std::vector<fabric_call> &calls)
{
    std::vector<std::string> names;
    for (fabric_call call : calls) {
        names.emplace_back(fabric_call_name(call));
    }
    return names;
}

// No descriptor the fabric made is registered with the poll loop.
void expect_no_descriptor_registered(hdb_handle_t poll_handle)
{
    // The delete serves as the probe: -9 is the answer for a descriptor the loop does not hold,
    // where a registered one gives 0. The probe is not read-only, since a descriptor that was
    // registered after all is taken out by it.
    for (int fd : fabric_descriptors()) {
        EXPECT_EQ(poll_dispatch_delete(poll_handle, fd), -9) << "descriptor " << fd;
    }
}

// Meaningful only when the storage holds an IPv4 address, because the family is not checked here.
// The cast itself is what sockaddr_storage is made for: it is large enough and aligned for every
// socket address type. The reference lives only as long as the storage passed in.
const sockaddr_in &as_in(const sockaddr_storage &storage)
{
    return *reinterpret_cast<const sockaddr_in *>(&storage);
}

TEST(Config, TheDefaultIsOneInterfaceOnTheGroupAndPortEveryOwnerRunsWith)
{
    totem_iface_config iface;
    totem_node_config node;
    // The pattern stands in for uninitialised memory. A field the call forgot to write would still
    // hold 0xA5 bytes, so the check that clear_node_high_bit is 0 proves it was written and was
    // not zero by luck.
    std::memset(&iface, 0xA5, sizeof(iface));
    std::memset(&node, 0xA5, sizeof(node));
    ASSERT_EQ(totemiba_config_default(&node, &iface, "127.0.0.1"), 0);
    // The node configuration refers to the caller's interface and holds no copy of it, so the
    // interface has to outlive the node configuration.
    EXPECT_EQ(node.interfaces, &iface);
    EXPECT_EQ(node.node_id, 1u);
    EXPECT_EQ(node.clear_node_high_bit, 0);
    EXPECT_STREQ(totemip_print(&iface.mcast_addr), "239.255.1.1");
    EXPECT_EQ(iface.ip_port, 5405);
    EXPECT_EQ(iface.bindnet.family, AF_INET);
    EXPECT_STREQ(totemip_print(&iface.bindnet), "127.0.0.1");
    EXPECT_TRUE(totemip_equal(&iface.boundto, &iface.bindnet));
}

TEST_F(BringUp, ObjectsAreMadeInOrderWithTheirAttributes)
{
    test_node &node = add_node();
    initialize(node);
    // Capturing starts after initialize(), so the single line expected below belongs to the
    // bring-up alone.
    stdout_capture out;
    bring_up(node);
    EXPECT_EQ(out.lines(), std::vector<std::string>{"mcast_bind"});
    const totemiba_instance *instance = node.instance();

    std::vector<fabric_call> expected = BRING_UP_CALLS;
    // Each buffer is registered and then posted before the next one is touched, so the two calls
    // alternate in the log. With a depth of 100 the whole log is 12 bring-up calls, 200 for the
    // queue and 100 for the spares, 312 in all.
    for (int i = 0; i < TOTEMIBA_RECV_DEPTH_DEFAULT; i++) {
        expected.push_back(FABRIC_IBV_REG_MR);
        expected.push_back(FABRIC_IBV_POST_RECV);
    }
    // The spares, made after the queue's own and not posted.
    expected.insert(expected.end(), TOTEMIBA_RECV_DEPTH_DEFAULT, FABRIC_IBV_REG_MR);
    EXPECT_EQ(call_names(fabric_call_log()), call_names(expected));

    const fabric_id_info id = fabric_id_state(instance->mcast_cma_id);
    EXPECT_EQ(id.channel, instance->mcast_channel);
    EXPECT_EQ(id.context, nullptr);
    EXPECT_EQ(id.ps, RDMA_PS_UDP);
    EXPECT_EQ(as_in(id.bound).sin_family, AF_INET);
    EXPECT_EQ(as_in(id.bound).sin_addr.s_addr, inet_addr("127.0.0.1"));
    // Port 0 leaves the choice of source port to the system; only the group's address below
    // carries the configured port.
    EXPECT_EQ(as_in(id.bound).sin_port, 0);
    // Only the sockaddr_in part is compared, as the rest of the larger storage has no meaning for
    // an IPv4 address.
    EXPECT_EQ(std::memcmp(&id.resolve_src, &id.bound, sizeof(sockaddr_in)), 0);
    EXPECT_EQ(as_in(id.resolve_dst).sin_addr.s_addr, inet_addr("239.255.1.1"));
    // sin_port is kept in network byte order, hence htons() around the configured 5405.
    EXPECT_EQ(as_in(id.resolve_dst).sin_port, htons(5405));
    EXPECT_EQ(id.resolve_timeout_ms, 5000);

    struct Side {
        const char *name;
        const ibv_cq *cq;
        const ibv_comp_channel *channel;
    };
    for (const Side &side : {Side{"receive", instance->recv_cq, instance->recv_comp_channel},
                             Side{"send", instance->send_cq, instance->send_comp_channel}}) {
        SCOPED_TRACE(side.name);
        const fabric_cq_info cq = fabric_cq_state(side.cq);
        EXPECT_EQ(cq.cqe_asked, 100);
        EXPECT_EQ(cq.cqe, 127); // rxe's size for 100
        EXPECT_EQ(cq.cq_context, instance);
        EXPECT_EQ(cq.channel, side.channel);
        EXPECT_EQ(cq.comp_vector, 0);
        EXPECT_TRUE(cq.armed);
        // Zero asks for an event on any completion. With solicited-only notification, ordinary
        // messages would complete without waking the poll loop.
        EXPECT_EQ(cq.last_solicited_only, 0);
    }

    const fabric_qp_info qp = fabric_qp_state(instance->mcast_cma_id->qp);
    EXPECT_EQ(qp.pd, instance->mcast_pd);
    EXPECT_EQ(qp.init_attr.qp_context, instance);
    EXPECT_EQ(qp.init_attr.send_cq, instance->send_cq);
    EXPECT_EQ(qp.init_attr.recv_cq, instance->recv_cq);
    EXPECT_EQ(qp.init_attr.srq, nullptr);
    EXPECT_EQ(qp.init_attr.cap.max_send_wr, 50u);
    EXPECT_EQ(qp.init_attr.cap.max_recv_wr, 100u);
    EXPECT_EQ(qp.init_attr.cap.max_send_sge, 1u);
    EXPECT_EQ(qp.init_attr.cap.max_recv_sge, 1u);
    EXPECT_EQ(qp.init_attr.cap.max_inline_data, 0u);
    // Multicast exists only for unreliable datagram queue pairs, so no other type could join the
    // group.
    EXPECT_EQ(qp.init_attr.qp_type, IBV_QPT_UD);
    // With 0 here, a successful send yields a completion only if its own work request asks for one
    // with the signalled flag.
    EXPECT_EQ(qp.init_attr.sq_sig_all, 0);

    // All three descriptors are registered.
    for (int fd : {instance->recv_comp_channel->fd, instance->send_comp_channel->fd,
                   instance->mcast_channel->fd}) {
        // A result of 0 shows that the descriptor was registered. It is also removed, so the loop
        // no longer serves this transport afterwards.
        EXPECT_EQ(poll_dispatch_delete(poll_handle, fd), 0) << "descriptor " << fd;
    }
}

TEST_F(BringUp, EachFailingStepPrintsItsLineAndStops)
{
    struct Case {
        fabric_call call;
        int skip; // earlier calls of the same kind that succeed
        const char *line;
    };
    const Case cases[] = {
        {FABRIC_RDMA_CREATE_EVENT_CHANNEL, 0, "couldn't create rdma channel"},
        {FABRIC_RDMA_CREATE_ID, 0, "error creating mcast_cma_id"},
        {FABRIC_RDMA_BIND_ADDR, 0, "error doing rdma_bind_addr for mcast"},
        {FABRIC_RDMA_RESOLVE_ADDR, 0, "error resolving multicast address -1 99"},
        {FABRIC_IBV_ALLOC_PD, 0, "couldn't allocate protection domain"},
        {FABRIC_IBV_CREATE_COMP_CHANNEL, 0, "couldn't create completion channel"},
        {FABRIC_IBV_CREATE_CQ, 0, "couldn't create completion queue"},
        {FABRIC_IBV_REQ_NOTIFY_CQ, 0, "couldn't request notifications of the completion queue"},
        {FABRIC_IBV_CREATE_COMP_CHANNEL, 1, "couldn't create completion channel"},
        {FABRIC_IBV_CREATE_CQ, 1, "couldn't create completion queue"},
        {FABRIC_IBV_REQ_NOTIFY_CQ, 1, "couldn't request notifications of the completion queue"},
        {FABRIC_RDMA_CREATE_QP, 0, "couldn't create queue pair"},
    };
    // Every case starts from a fresh fabric and loop, so neither the call log nor a leftover
    // registration carries over from the case before.
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << fabric_call_name(c.call) << " after " << c.skip);
        fresh_fabric_and_loop();
        test_node &node = add_node();
        initialize(node);
        // EADDRNOTAVAIL is 99 on Linux, which is where the 99 in the expected line for address
        // resolution comes from. Armed after initialize(), the failure is met by the bring-up.
        fabric_fail(c.call, c.skip, 1, EADDRNOTAVAIL);
        // Initialising does not bind by itself: until bring_up() runs, the state is still STARTING
        // and no step is named as the fault.
        EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_STARTING);
        EXPECT_EQ(std::string(totemiba_fault_step(node.handle)), "");
        stdout_capture out;
        bring_up(node);
        EXPECT_EQ(out.lines(), (std::vector<std::string>{"mcast_bind", c.line}));
        EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_FAILED);
        EXPECT_EQ(std::string(totemiba_fault_step(node.handle)), c.line);

        // The log ends with the failing call: nothing after it, nothing again.
        std::vector<fabric_call> expected;
        // Counts the earlier calls of the failing kind. For the completion queue with skip 1, the
        // first match compares 0 with 1 and goes on, the second compares 1 with 1 and breaks,
        // leaving ten expected calls. The increment happens only on a match, because && stops at a
        // different call.
        int seen = 0;
        for (fabric_call call : BRING_UP_CALLS) {
            expected.push_back(call);
            if (call == c.call && seen++ == c.skip) {
                break;
            }
        }
        EXPECT_EQ(call_names(fabric_call_log()), call_names(expected));
        expect_no_descriptor_registered(poll_handle);

        // The failure is armed again with the same skip because a second attempt begins at the
        // first step. For a send-side case it has to get past the receive side's call of the same
        // kind once more before it fails with the same line.
        fabric_fail(c.call, c.skip, 1, EADDRNOTAVAIL);
        stdout_capture again;
        EXPECT_EQ(mcast_bind(node.instance()), -1);
        EXPECT_EQ(again.lines(), (std::vector<std::string>{"mcast_bind", c.line}));
    }
}

// Only fills a slot of the loop. Its registrations are deleted before the loop gets to run, so it
// is not expected to be called.
int dispatch_nothing(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void * /*data*/)
{
    return 0;
}

TEST_F(BringUp, ADescriptorTheLoopCannotTakeFailsTheBringUp)
{
    // A registration takes a free slot of the loop if there is one, else it
    // grows the loop's arrays. With every allocation failing, the first,
    // second or third registration fails when 0, 1 or 2 slots are free; the
    // ones made before it are taken out again.
    for (int free_slots = 0; free_slots < 3; free_slots++) {
        SCOPED_TRACE(testing::Message() << free_slots << " free slots");
        fresh_fabric_and_loop();
        // All the adds come before the first delete. Deleting after each add would let the next
        // add reuse the same slot and leave only one free. Adding the same descriptor twice takes
        // two slots, and each needs its own delete.
        for (int i = 0; i < free_slots; i++) {
            ASSERT_EQ(
                poll_dispatch_add(poll_handle, STDIN_FILENO, POLLIN, nullptr, dispatch_nothing), 0);
        }
        for (int i = 0; i < free_slots; i++) {
            ASSERT_EQ(poll_dispatch_delete(poll_handle, STDIN_FILENO), 0);
        }
        test_node &node = add_node();
        initialize(node);
        stdout_capture out;
        // Allocations fail only during the bring-up: initialize() has to arm its timer first, and
        // the expected lines compared afterwards need memory of their own, so the hook is switched
        // off right after.
        alloc_hook::fail_all();
        bring_up(node);
        alloc_hook::fail_after(-1);
        // The receive buffers cannot be had either, nor the timer that would
        // make them later.
        EXPECT_EQ(out.lines(),
                  (std::vector<std::string>{
                      "mcast_bind",
                      "mcast_recv_buf_post_initial: posted 0 of 100 receive buffers; trying "
                      "again every 10 ms",
                      "couldn't arm the retry timer (res=-12); trying again at the next completion",
                      "couldn't add descriptor to the poll loop"}));
        EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_FAILED);
        // Covers the rollback: with two free slots, two descriptors were registered before the
        // third failed, and neither may stay behind.
        expect_no_descriptor_registered(poll_handle);
    }

    // A loop that is gone takes nothing.
    fresh_fabric_and_loop();
    test_node &node = add_node();
    initialize(node);
    // Destroyed only after initialize(), which fails without a loop to arm its timer on. Memory is
    // available this time, so the receive buffers cause no lines and only the registration is
    // reported.
    ASSERT_EQ(poll_destroy(poll_handle), 0);
    stdout_capture out;
    bring_up(node);
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"mcast_bind", "couldn't add descriptor to the poll loop"}));
    EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_FAILED);
}

TEST_F(BringUp, WildcardAddressHasNoDeviceForAProtectionDomain)
{
    test_node &node = add_node("0.0.0.0");
    initialize(node);
    stdout_capture out;
    bring_up(node);
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"mcast_bind", "couldn't allocate protection domain"}));
    // The protection domain is reported as failed although the verb was not called: with no device
    // behind the wildcard address there is nothing to pass to it.
    EXPECT_EQ(fabric_calls(FABRIC_IBV_ALLOC_PD), 0);
    EXPECT_EQ(fabric_calls(FABRIC_IBV_CREATE_COMP_CHANNEL), 0);
    expect_no_descriptor_registered(poll_handle);
}

TEST_F(BringUp, NonIpv4AddressesAreRefused)
{
    struct Case {
        const char *address;
        int family;
        const char *group;
    };
    const Case cases[] = {
        {"::1", AF_INET6, "239.255.1.1"},
        {"127.0.0.1", AF_INET, "ff0e::1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.address << " " << c.group);
        fresh_fabric_and_loop();
        test_node &node = add_node();
        // Over the default, addresses the transport cannot use.
        totem_iface_config &iface = node.interfaces[0];
        // Family 0 accepts either kind of address, which the group needs here: IPv4 in the first
        // case, IPv6 in the second. The interface addresses name their family instead.
        ASSERT_EQ(totemip_parse(&iface.mcast_addr, c.group, 0), 0);
        ASSERT_EQ(totemip_parse(&iface.bindnet, c.address, c.family), 0);
        ASSERT_EQ(totemip_parse(&iface.boundto, c.address, c.family), 0);
        initialize(node);
        stdout_capture out;
        bring_up(node);
        // The usual "mcast_bind" line is absent, and the call log is empty: the refusal comes
        // before the bind is started.
        EXPECT_EQ(out.lines(), std::vector<std::string>{"couldn't use non-IPv4 address for mcast"});
        EXPECT_TRUE(fabric_call_log().empty());
        const totemiba_instance *instance = node.instance();
        // In each case one of the two addresses would have been usable, yet neither is stored, so
        // a refused configuration leaves no half-filled pair behind.
        EXPECT_EQ(instance->mcast_addr.sin_family, 0);
        EXPECT_EQ(instance->mcast_src_addr.sin_family, 0);
        EXPECT_EQ(totemiba_iface_print(node.handle), nullptr);
    }
}

TEST_F(BringUp, OwnAddressIsTheBoundInterface)
{
    test_node &node = add_node();
    initialize(node);
    stdout_capture quiet;
    bring_up(node);
    quiet.finish();
    const totemiba_instance *instance = node.instance();
    const totemip_addr &boundto = node.interfaces[0].boundto;

    totemip_addr addr;
    EXPECT_EQ(totemiba_iface_get(node.handle, &addr), 0);
    // The whole structure is compared, node id included. Together with the check for node id 1
    // below, this means the configured boundto carries that id too.
    EXPECT_EQ(std::memcmp(&addr, &boundto, sizeof(addr)), 0);
    EXPECT_EQ(std::memcmp(&instance->my_address, &boundto, sizeof(addr)), 0);
    EXPECT_EQ(addr.nodeid, 1u);
    EXPECT_EQ(addr.family, AF_INET);
    EXPECT_STREQ(totemiba_iface_print(node.handle), "127.0.0.1");
    EXPECT_EQ(instance->mcast_src_addr.sin_port, 0);
    EXPECT_EQ(instance->mcast_src_addr.sin_addr.s_addr, inet_addr("127.0.0.1"));
    EXPECT_EQ(instance->mcast_addr.sin_port, htons(5405));
    EXPECT_EQ(instance->mcast_addr.sin_addr.s_addr, inet_addr("239.255.1.1"));
}

// Finalising releases nothing: the loop still holds the instance as the
// data of its three descriptors, so the transport must go on working (and,
// in the sanitizer build, nothing it uses may have been freed).
TEST_F(BringUp, EntryPointsWithoutEffectLeaveTheTransportWorking)
{
    test_node &node = joined_node();
    totemiba_instance snapshot;
    // A byte-for-byte copy, so the comparison after the four calls notices a change to any field
    // without naming it. The loop does not run in between, so a difference could come only from
    // those calls.
    std::memcpy(&snapshot, node.instance(), sizeof(snapshot));
    EXPECT_EQ(totemiba_crypto_set(node.handle, 1), 0);
    EXPECT_EQ(totemiba_iface_check(node.handle), 0);
    EXPECT_EQ(totemiba_recv_mcast_empty(node.handle), 0);
    EXPECT_EQ(totemiba_finalize(node.handle), 0);
    EXPECT_EQ(std::memcmp(&snapshot, node.instance(), sizeof(snapshot)), 0);

    totemiba_instance *instance = node.instance();
    stdout_capture quiet;
    // Length 6 takes in the terminating NUL after the five letters, and the received message is
    // compared with the same six bytes.
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, "after", 6), 0);
    pump();
    quiet.finish();
    EXPECT_EQ(node.messages.back(), std::string("after", 6));
    EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
    for (int fd : {instance->recv_comp_channel->fd, instance->send_comp_channel->fd,
                   instance->mcast_channel->fd}) {
        EXPECT_EQ(poll_dispatch_delete(poll_handle, fd), 0) << "descriptor " << fd;
    }
}

TEST_F(BringUp, ActiveMtuIsThePortsOnceBound)
{
    test_node &node = add_node();
    initialize(node);
    // Before the bind there is no port to ask, and -1 is the answer.
    EXPECT_EQ(totemiba_active_mtu(node.handle), -1);
    {
        stdout_capture quiet;
        bring_up(node);
        pump();
    }
    EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
    EXPECT_EQ(totemiba_active_mtu(node.handle), 1024);
    // The port is asked on each call: a change made after the bring-up shows at once, and a
    // failing query gives -1 rather than the last known size. The enum value is turned into bytes.
    fabric_set_active_mtu(IBV_MTU_4096);
    EXPECT_EQ(totemiba_active_mtu(node.handle), 4096);
    fabric_set_active_mtu(IBV_MTU_256);
    EXPECT_EQ(totemiba_active_mtu(node.handle), 256);
    fabric_fail(FABRIC_IBV_QUERY_PORT);
    EXPECT_EQ(totemiba_active_mtu(node.handle), -1);
}

TEST_F(BringUp, InitializeFailsWithoutItsTimer)
{
    test_node &node = add_node();
    // Preset to a recognisable pointer, so the last check can tell that a failed initialisation
    // leaves the caller's handle as it was.
    void *handle = &node;
    // A handle no poll instance has: the timer cannot be armed, and an
    // instance without it would never bind.
    EXPECT_EQ(
        totemiba_initialize(poll_handle + 1, &handle, &node.config, 0, &node, nullptr, nullptr),
        -1);
    EXPECT_EQ(handle, &node);
}

TEST_F(BringUp, OnThePollLoopTheTimerBindsOnceAndTheOwnMessageArrives)
{
    test_node &node = add_node();
    const auto start = steady_clock::now();
    stdout_capture out;
    initialize(node);
    // The epoch value means "not seen yet". The condition below replaces it once, when the first
    // bring-up call appears in the log.
    steady_clock::time_point bound{};
    EXPECT_TRUE(LoopWatch(
                    poll_handle,
                    [&] {
                        if (bound == steady_clock::time_point{} &&
                            fabric_calls(FABRIC_RDMA_CREATE_EVENT_CHANNEL) > 0) {
                            bound = steady_clock::now();
                        }
                        return node.deliveries > 0 && node.messages.size() == 1;
                    },
                    milliseconds(20000))
                    .run());
    const std::vector<std::string> lines = out.lines();
    // Only a lower bound is checked, so a slow machine cannot fail it. The time is noted at or
    // after the bind, and a bind that was not noticed would leave the epoch value and fail here.
    EXPECT_GE(bound - start, milliseconds(TOTEMIBA_NETIF_CHECK_MSEC));
    // Nine bytes: the eight letters and the terminating NUL, which travels with the message.
    EXPECT_EQ(node.messages, std::vector<std::string>{std::string("asdfasdf", 9)});
    // An assertion and not an expectation, because front() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "mcast_bind");
}

TEST_F(BringUp, OnThePollLoopAFailedBindIsNotTriedAgain)
{
    test_node &node = add_node();
    fabric_fail(FABRIC_RDMA_CREATE_EVENT_CHANNEL, 0, -1);
    stdout_capture out;
    initialize(node);
    steady_clock::time_point bound{};
    EXPECT_TRUE(LoopWatch(
                    poll_handle,
                    [&] {
                        if (bound == steady_clock::time_point{} &&
                            fabric_calls(FABRIC_RDMA_CREATE_EVENT_CHANNEL) > 0) {
                            bound = steady_clock::now();
                        }
                        // The first test is needed: while bound is still the epoch value, the
                        // difference would normally be far above 400 ms and end the watch before
                        // the bind. After the bind, the 400 ms leave time for a second attempt to
                        // show itself.
                        return bound != steady_clock::time_point{} &&
                               steady_clock::now() - bound > milliseconds(400);
                    },
                    milliseconds(20000))
                    .run());
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"mcast_bind", "couldn't create rdma channel"}));
    EXPECT_EQ(fabric_calls(FABRIC_RDMA_CREATE_EVENT_CHANNEL), 1);
    // No timer is left pending after the failed bind, so nothing would start another attempt
    // later.
    EXPECT_EQ(node.instance()->timer_netif_check_timeout, nullptr);
}

} // namespace
