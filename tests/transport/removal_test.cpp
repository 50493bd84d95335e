// Device removal on the simulated fabric: everything made on the device is
// released in an order the libraries accept, and the transport binds again
// once its address has a device.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <functional>

namespace
{

using std::chrono::milliseconds;

constexpr char REMOVED[] = "mcast_rdma_event_fn DEVICE REMOVAL";
constexpr char DOWN[] = "mcast_rdma_event_fn transport down, waiting for a device";

in_addr local_address()
{
    in_addr address;
    address.s_addr = inet_addr("127.0.0.1");
    return address;
}

// How a removal on the poll loop went: whether the node got its second
// message, the stage it stopped in when not (0 joining, 1 going down, 2
// down, 3 coming back), and the device that was removed.
struct RemovalRun {
    bool done = false;
    int stage = 0;
    ibv_context *removed = nullptr;
};

class Removal : public TransportTest
{
  protected:
    // The node's device removed and added again on the poll loop (20 s at
    // most): once the node is joined with its own message, `before_removal`
    // runs and the device goes; once the node is down, `while_down` runs on
    // each pass, given the removed device, until it returns true, and the
    // device is back. The run ends when the node has a second message.
    RemovalRun remove_and_return(test_node &node, const std::function<void()> &before_removal,
                                 const std::function<bool(ibv_context *removed)> &while_down)
    {
        RemovalRun r;
        r.done = LoopWatch(
                     poll_handle,
                     [&] {
                         const totemiba_state state = totemiba_state_get(node.handle);
                         switch (r.stage) {
                         case 0: // joined: the device goes
                             if (state != TOTEMIBA_STATE_JOINED || node.messages.size() != 1) {
                                 return false;
                             }
                             r.removed = node.instance()->mcast_cma_id->verbs;
                             before_removal();
                             EXPECT_EQ(fabric_device_remove(local_address()), r.removed);
                             r.stage++;
                             return false;
                         case 1: // down
                             if (state != TOTEMIBA_STATE_DOWN) {
                                 return false;
                             }
                             r.stage++;
                             [[fallthrough]];
                         case 2: // down, until the test lets the device come back
                             if (!while_down(r.removed)) {
                                 return false;
                             }
                             fabric_device_add(local_address());
                             r.stage++;
                             return false;
                         default:
                             return node.messages.size() == 2;
                         }
                     },
                     milliseconds(20000))
                     .run();
        return r;
    }
};

bool is_destroy(fabric_call call)
{
    switch (call) {
    case FABRIC_IBV_DESTROY_AH:
    case FABRIC_RDMA_DESTROY_QP:
    case FABRIC_IBV_DESTROY_QP:
    case FABRIC_IBV_DESTROY_CQ:
    case FABRIC_IBV_DESTROY_COMP_CHANNEL:
    case FABRIC_IBV_DEREG_MR:
    case FABRIC_IBV_DEALLOC_PD:
    case FABRIC_RDMA_DESTROY_ID:
    case FABRIC_RDMA_DESTROY_EVENT_CHANNEL:
    case FABRIC_RDMA_ACK_CM_EVENT:
    case FABRIC_RDMA_LEAVE_MULTICAST:
        return true;
    default:
        return false;
    }
}

// The release calls of the log from `from` on, with runs of one call kept
// as one entry and its count.
std::vector<std::pair<std::string, int>> release_calls(std::size_t from)
{
    const std::vector<fabric_call> log = fabric_call_log();
    std::vector<std::pair<std::string, int>> out;
    for (std::size_t i = from; i < log.size(); i++) {
        if (!is_destroy(log[i])) {
            continue;
        }
        const std::string name = fabric_call_name(log[i]);
        if (!out.empty() && out.back().first == name) {
            out.back().second++;
        } else {
            out.emplace_back(name, 1);
        }
    }
    return out;
}

TEST_F(Removal, EverythingOnTheDeviceIsReleasedInReverseOrder)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    // Two more sends: one buffer completed and idle, one still in flight
    // (its completion and the datagram it brings back not yet taken).
    ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "one", 4), 0);
    {
        stdout_capture quiet;
        pump();
    }
    ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "two", 4), 0);
    const std::size_t send_buffers = all_list_size(instance);
    ASSERT_GE(send_buffers, 1u);
    ibv_context *device = instance->mcast_cma_id->verbs;
    const std::vector<int> fds = {instance->recv_comp_channel->fd, instance->send_comp_channel->fd,
                                  instance->mcast_channel->fd};
    ASSERT_GT(fabric_device_objects(device), 0);

    ASSERT_EQ(fabric_device_remove(local_address()), device);
    const std::size_t from = fabric_call_log().size();
    stdout_capture out;
    // Straight to the event, with the completions still waiting.
    EXPECT_EQ(mcast_rdma_event_fn(poll_handle, fds[2], POLLIN, instance), 0);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{REMOVED, DOWN}));

    EXPECT_EQ(fabric_device_objects(device), 0);
    EXPECT_EQ(fabric_destroy_refusals(), 0);
    const fabric_cm_counts cm = fabric_cm_state();
    EXPECT_EQ(cm.acked, cm.taken);
    EXPECT_EQ(cm.bad_acks, 0);
    const std::vector<std::pair<std::string, int>> expected = {
        {"rdma_ack_cm_event", 1},
        {"ibv_destroy_ah", 1},
        {"rdma_leave_multicast", 1},
        {"ibv_destroy_qp", 1},
        {"ibv_destroy_cq", 1}, // send side
        {"ibv_destroy_comp_channel", 1},
        {"ibv_destroy_cq", 1}, // receive side
        {"ibv_destroy_comp_channel", 1},
        {"ibv_dereg_mr", static_cast<int>(send_buffers) + TOTEMIBA_RECV_DEPTH_DEFAULT +
                             TOTEMIBA_RECV_DEPTH_DEFAULT},
        {"ibv_dealloc_pd", 1},
        {"rdma_destroy_id", 1},
        {"rdma_destroy_event_channel", 1},
    };
    EXPECT_EQ(release_calls(from), expected);

    EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_DOWN);
    EXPECT_EQ(instance->mcast_channel, nullptr);
    EXPECT_EQ(instance->mcast_cma_id, nullptr);
    EXPECT_EQ(instance->mcast_pd, nullptr);
    EXPECT_EQ(instance->mcast_ah, nullptr);
    EXPECT_EQ(instance->send_cq, nullptr);
    EXPECT_EQ(instance->recv_cq, nullptr);
    EXPECT_EQ(instance->send_comp_channel, nullptr);
    EXPECT_EQ(instance->recv_comp_channel, nullptr);
    EXPECT_EQ(all_list_size(instance), 0u);
    EXPECT_TRUE(free_list_of(instance).empty());
    EXPECT_NE(instance->timer_netif_check_timeout, nullptr) << "the watch for a device";
    for (int fd : fds) {
        EXPECT_EQ(poll_dispatch_delete(poll_handle, fd), -9) << "descriptor " << fd;
    }
    // Nothing can be sent while down, and nothing is handled.
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, "x", 1), -1);
    EXPECT_EQ(pump(), 0);
}

TEST_F(Removal, ABringUpThatStoppedHalfwayIsReleasedToo)
{
    // A transport whose queue pair could not be made holds the rest.
    test_node &node = add_node();
    initialize(node);
    fabric_fail(FABRIC_RDMA_CREATE_QP);
    {
        stdout_capture quiet;
        bring_up(node);
    }
    totemiba_instance *instance = node.instance();
    ibv_context *device = instance->mcast_cma_id->verbs;
    ASSERT_GT(fabric_device_objects(device), 0);
    mcast_release(instance);
    EXPECT_EQ(fabric_device_objects(device), 0);
    EXPECT_EQ(fabric_destroy_refusals(), 0);
    EXPECT_EQ(instance->mcast_channel, nullptr);
}

// The poll loop runs once per process instance (a stop stays in force), so
// each test below steps through its stages inside one run.
TEST_F(Removal, OnThePollLoopTheTransportWaitsQuietlyThenBindsAgainAndSends)
{
    test_node &node = add_node();
    stdout_capture out;
    initialize(node);
    int first_objects_left = -1;
    int binds = -1;
    bool quiet_while_gone = false;
    const RemovalRun r = remove_and_return(
        node, [] {},
        [&](ibv_context *removed) {
            if (binds < 0) {
                first_objects_left = fabric_device_objects(removed);
                binds = fabric_calls(FABRIC_RDMA_BIND_ADDR);
                return false;
            }
            // Two looks that find no device; then it is back.
            if (fabric_calls(FABRIC_RDMA_BIND_ADDR) < binds + 2) {
                return false;
            }
            quiet_while_gone = totemiba_state_get(node.handle) == TOTEMIBA_STATE_DOWN &&
                               node.instance()->mcast_channel == nullptr;
            return true;
        });
    const std::vector<std::string> lines = out.lines();
    ASSERT_TRUE(r.done) << "stage " << r.stage;
    EXPECT_EQ(first_objects_left, 0);
    EXPECT_TRUE(quiet_while_gone);
    EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
    EXPECT_EQ(node.iface_changes, 2);
    EXPECT_EQ(node.messages[1], std::string("asdfasdf", 9));
    EXPECT_NE(node.instance()->mcast_cma_id->verbs, r.removed);
    EXPECT_EQ(fabric_destroy_refusals(), 0);

    const auto removed = std::find(lines.begin(), lines.end(), REMOVED);
    ASSERT_NE(removed, lines.end());
    ASSERT_GE(lines.end() - removed, 6);
    const std::vector<std::string> again(removed, removed + 6);
    EXPECT_EQ(again, (std::vector<std::string>{
                         REMOVED, DOWN, "mcast_bind", "mcast_rdma_event_fn ADDR_RESOLVED",
                         "mcast_rdma_event_fn MULTICAST_JOIN", "calling in send_fn"}));
    // Up again, the transport still names what took it down, not the new
    // bring-up that the trace ends with.
    EXPECT_EQ(std::string(totemiba_fault_step(node.handle)), REMOVED);
}

TEST_F(Removal, ABindThatFailsOnTheNewDeviceHoldsNothingThere)
{
    test_node &node = add_node();
    stdout_capture out;
    initialize(node);
    int channels = 0;
    bool removed = false;
    const bool done = LoopWatch(
                          poll_handle,
                          [&] {
                              const totemiba_state state = totemiba_state_get(node.handle);
                              if (!removed) {
                                  if (state != TOTEMIBA_STATE_JOINED) {
                                      return false;
                                  }
                                  // Gone and back at once; the new device cannot take a
                                  // queue pair.
                                  EXPECT_NE(fabric_device_remove(local_address()), nullptr);
                                  fabric_device_add(local_address());
                                  fabric_fail(FABRIC_RDMA_CREATE_QP);
                                  channels = fabric_calls(FABRIC_RDMA_CREATE_EVENT_CHANNEL);
                                  removed = true;
                                  return false;
                              }
                              return state == TOTEMIBA_STATE_FAILED;
                          },
                          milliseconds(20000))
                          .run();
    const std::vector<std::string> lines = out.lines();
    ASSERT_TRUE(done);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "mcast_bind");
    EXPECT_EQ(lines.back(), "couldn't create queue pair");
    // The look for a device and the bring-up: two channels, both gone.
    EXPECT_EQ(fabric_calls(FABRIC_RDMA_CREATE_EVENT_CHANNEL), channels + 2);
    EXPECT_TRUE(fabric_descriptors().empty());
    EXPECT_EQ(node.instance()->mcast_cma_id, nullptr);
    EXPECT_EQ(fabric_destroy_refusals(), 0);
    // A failed bring-up is not tried again.
    EXPECT_EQ(node.instance()->timer_netif_check_timeout, nullptr);
}

} // namespace

namespace
{

// A removal while a repost and a re-arm wait for their retry: the retries
// go with the device, and nothing of the old queues is counted on.
TEST_F(Removal, PendingRetriesGoWithTheDevice)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    ASSERT_EQ(fabric_inject_recv(node.qp(), IBV_WC_SUCCESS, TOTEMIBA_GRH_SIZE + 2, "d", 2), 0);
    fabric_fail(FABRIC_IBV_POST_RECV);
    fabric_fail(FABRIC_IBV_REQ_NOTIFY_CQ);
    ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "in flight", 10), 0);
    {
        stdout_capture quiet;
        EXPECT_EQ(
            mcast_cq_recv_event_fn(poll_handle, instance->recv_comp_channel->fd, POLLIN, instance),
            0);
    }
    ASSERT_NE(instance->timer_retry, nullptr);
    ASSERT_EQ(instance->rq.held_count, 1);
    ASSERT_TRUE(instance->recv_cq_unarmed);
    ASSERT_GT(instance->sends_in_flight, 0);

    ASSERT_NE(fabric_device_remove(local_address()), nullptr);
    stdout_capture out;
    EXPECT_EQ(mcast_rdma_event_fn(poll_handle, instance->mcast_channel->fd, POLLIN, instance), 0);
    EXPECT_EQ(out.lines(), (std::vector<std::string>{REMOVED, DOWN}));
    EXPECT_EQ(instance->timer_retry, nullptr);
    EXPECT_EQ(instance->rq.held_count, 0);
    EXPECT_FALSE(instance->recv_cq_unarmed);
    EXPECT_FALSE(instance->send_cq_unarmed);
    EXPECT_EQ(instance->sends_in_flight, 0);
}

} // namespace

namespace
{

// A second join replaces the address handle: the replaced one is destroyed
// (or, refused, kept and destroyed with the rest), so that a removal leaves
// nothing on the device and the protection domain can go.
TEST_F(Removal, AfterASecondJoinNothingIsLeftOnTheDevice)
{
    struct Case {
        const char *name;
        bool refuse_replaced;
        std::vector<std::string> join_lines;
    };
    const Case cases[] = {
        {"replaced handle destroyed", false, {}},
        {"replaced handle kept",
         true,
         {"mcast_rdma_event_fn: couldn't destroy the replaced address handle (res=16); keeping "
          "it until the device goes"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fabric_and_loop();
        test_node &node = joined_node();
        totemiba_instance *instance = node.instance();
        ibv_context *device = instance->mcast_cma_id->verbs;
        const int objects_joined = fabric_device_objects(device);
        ibv_ah *first = instance->mcast_ah;
        if (c.refuse_replaced) {
            fabric_fail(FABRIC_IBV_DESTROY_AH, 0, 1, EBUSY);
        }
        fabric_cm_inject(instance->mcast_cma_id, RDMA_CM_EVENT_MULTICAST_JOIN);
        std::vector<std::string> lines;
        {
            stdout_capture out;
            pump();
            lines = out.lines();
        }
        ASSERT_NE(instance->mcast_ah, first);
        EXPECT_EQ(node.iface_changes, 2);
        for (const std::string &line : c.join_lines) {
            EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1) << line;
        }
        // One handle on the device, or two while the first is kept.
        EXPECT_EQ(fabric_device_objects(device), objects_joined + (c.refuse_replaced ? 1 : 0));

        ASSERT_EQ(fabric_device_remove(local_address()), device);
        stdout_capture out;
        EXPECT_EQ(mcast_rdma_event_fn(poll_handle, instance->mcast_channel->fd, POLLIN, instance),
                  0);
        EXPECT_EQ(out.lines(), (std::vector<std::string>{REMOVED, DOWN}));
        EXPECT_EQ(fabric_device_objects(device), 0);
        EXPECT_EQ(fabric_destroy_refusals(), 0);
        EXPECT_EQ(instance->mcast_pd, nullptr);
    }
}

// A destroy the libraries refuse is said once; its object (and what needs
// it gone first) stays named by the transport, which tries again once a
// second before it looks for a device, and binds again only once nothing is
// left on the old one.
TEST_F(Removal, ARefusedDestroyIsSaidKeptAndTriedAgainBeforeTheTransportBindsAgain)
{
    struct Case {
        fabric_call call;
        const char *line;
    };
    const Case cases[] = {
        {FABRIC_IBV_DEALLOC_PD, "mcast_release: couldn't destroy the protection domain (res=16); "
                                "trying again every 1000 ms"},
        {FABRIC_IBV_DESTROY_QP,
         "mcast_release: couldn't destroy the queue pair (res=16); trying again every 1000 ms"},
        // A queue pair still attached cannot go.
        {FABRIC_RDMA_LEAVE_MULTICAST,
         "mcast_release: couldn't destroy the queue pair (res=16); trying again every 1000 ms"},
        {FABRIC_IBV_DEREG_MR, "mcast_release: couldn't destroy the memory region of a send "
                              "buffer (res=16); trying again every 1000 ms"},
        {FABRIC_RDMA_DESTROY_ID,
         "mcast_release: couldn't destroy the rdma id (res=16); trying again every 1000 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(fabric_call_name(c.call));
        fresh_fabric_and_loop();
        test_node &node = add_node();
        stdout_capture out;
        initialize(node);
        int left_while_down = -1;
        const RemovalRun r = remove_and_return(
            // One destroy will be refused.
            node, [&] { fabric_fail(c.call, 0, 1, EBUSY); },
            // Down, holding what could not go.
            [&](ibv_context *removed) {
                left_while_down = fabric_device_objects(removed);
                return true;
            });
        const std::vector<std::string> lines = out.lines();
        ASSERT_TRUE(r.done) << "stage " << r.stage;
        EXPECT_GT(left_while_down, 0);
        EXPECT_EQ(fabric_device_objects(r.removed), 0);
        EXPECT_EQ(totemiba_state_get(node.handle), TOTEMIBA_STATE_JOINED);
        const auto removed = std::find(lines.begin(), lines.end(), REMOVED);
        ASSERT_NE(removed, lines.end());
        ASSERT_GE(lines.end() - removed, 5);
        EXPECT_EQ(std::vector<std::string>(removed, removed + 5),
                  (std::vector<std::string>{REMOVED, c.line, DOWN,
                                            "mcast_release: released what was left on the device",
                                            "mcast_bind"}));
    }
}

} // namespace
