/*
 * Runs transports on the simulated fabric and records what they report. Handlers called by the
 * pump deliver messages to a node's callback, which may send echoes or inject receives; these can
 * make descriptors readable again, so pumping goes on until a whole pass finds nothing. The
 * callbacks get the node itself as context, so a node must stay at its address while its transport
 * can still call back. Tests that need the real poll loop use a timer that re-arms itself until a
 * condition or deadline stops it.
 */
#include "tests/transport/transport_fixture.h"

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"

#include <poll.h>

#include <cstring>

namespace
{

constexpr int PUMP_PASSES_MAX = 100000;

void record_delivery(void *context, const void *msg, std::uint32_t msg_len)
{
    auto *node = static_cast<test_node *>(context);
    node->deliveries++;
    node->last_payload = msg;
    node->last_length = msg_len;
    if (node->keep_messages) {
        node->messages.emplace_back(static_cast<const char *>(msg), msg_len);
        // Reads backwards from the payload, so msg must have TOTEMIBA_GRH_SIZE bytes of its buffer
        // in front of it.
        node->headers.emplace_back(static_cast<const char *>(msg) - TOTEMIBA_GRH_SIZE,
                                   TOTEMIBA_GRH_SIZE);
    }
    // Echoes are numbered by those already sent: "echo0", then "echo1". A failed send changes
    // neither count, so the next delivery tries the same text again.
    if (node->echoes_left > 0) {
        const std::string echo = "echo" + std::to_string(node->echoes_sent.size());
        if (totemiba_mcast_flush_send(node->handle, echo.data(),
                                      static_cast<std::uint32_t>(echo.size())) == 0) {
            node->echoes_left--;
            node->echoes_sent.push_back(echo);
        }
    }
    // A failed injection uses up a turn of this delivery but not inflow_left. The payload is 7
    // bytes, as sizeof counts the terminating NUL.
    for (int i = 0; i < node->inflow_per_delivery && node->inflow_left > 0; i++) {
        static constexpr char INFLOW[] = "inflow";
        if (fabric_inject_recv(node->qp(), IBV_WC_SUCCESS,
                               static_cast<std::uint32_t>(TOTEMIBA_GRH_SIZE + sizeof(INFLOW)),
                               INFLOW, sizeof(INFLOW)) == 0) {
            node->inflow_left--;
        }
    }
}

void record_iface_change(void *context, const totemip_addr * /*iface_address*/)
{
    auto *node = static_cast<test_node *>(context);
    node->iface_changes++;
    // Copied during the callback, since a later look at the instance would not show what was
    // already set when the owner was told.
    node->qpn_at_iface_change = node->instance()->remote_qpn;
    node->ah_at_iface_change = node->instance()->mcast_ah;
}

} // namespace

bool readable(int fd)
{
    // The zero timeout makes this a check without waiting; a hang-up or error without POLLIN does
    // not count as readable.
    pollfd pfd{fd, POLLIN, 0};
    return poll(&pfd, 1, 0) == 1 && (pfd.revents & POLLIN) != 0;
}

std::vector<mcast_send_buf *> free_list_of(const totemiba_instance *instance)
{
    std::vector<mcast_send_buf *> out;
    // The list is circular: the walk ends back at the head, and an empty list gives an empty
    // vector.
    for (const list_head *node = instance->send_buf_free_list.next;
         node != &instance->send_buf_free_list; node = node->next) {
        out.push_back(list_entry(const_cast<list_head *>(node), mcast_send_buf, free_list));
    }
    return out;
}

std::size_t all_list_size(const totemiba_instance *instance)
{
    std::size_t n = 0;
    for (const list_head *node = instance->send_buf_all_list.next;
         node != &instance->send_buf_all_list; node = node->next) {
        n++;
    }
    return n;
}

void TransportTest::SetUp()
{
    alloc_hook::fail_after(-1);
    fabric_reset();
    poll_handle = poll_create();
    ASSERT_NE(poll_handle, POLL_HANDLE_INVALID);
}

void TransportTest::fresh_fabric_and_loop()
{
    // The old loop goes first, while its handle is still held. Clearing the nodes ends every
    // reference add_node gave out.
    ASSERT_EQ(poll_destroy(poll_handle), 0);
    fabric_reset();
    nodes.clear();
    poll_handle = poll_create();
    ASSERT_NE(poll_handle, POLL_HANDLE_INVALID);
}

void TransportTest::TearDown()
{
    alloc_hook::fail_after(-1);
}

test_node &TransportTest::add_node(const char *address)
{
    // A deque keeps earlier elements in place when it grows at the end, so references and callback
    // contexts stay valid.
    test_node &node = nodes.emplace_back();
    totem_iface_config iface;
    EXPECT_EQ(totemiba_config_default(&node.config, &iface, address), 0);
    // The second interface as the first, for a node brought up on it.
    node.interfaces[0] = iface;
    node.interfaces[1] = iface;
    // The local iface ends with this function, so the configuration must point at the node's own
    // array.
    node.config.interfaces = node.interfaces;
    return node;
}

void TransportTest::initialize(test_node &node, int interface_no)
{
    ASSERT_EQ(totemiba_initialize(poll_handle, &node.handle, &node.config, interface_no, &node,
                                  record_delivery, record_iface_change),
              0);
    // A transport is never released: its owner keeps the handle for the
    // life of the process, and so do the tests, whatever becomes of the node.
    static auto *kept = new std::vector<void *>;
    kept->push_back(node.handle);
}

// Needs an initialized node, as the instance is read through its handle.
void TransportTest::bring_up(test_node &node)
{
    (void)poll_timer_delete(poll_handle, node.instance()->timer_netif_check_timeout);
    timer_function_netif_check_timeout(node.instance());
}

// Each descriptor is tested just before its handler, so what the receive handler causes on the
// send channel can be served in the same pass.
int TransportTest::pump_node(test_node &node)
{
    totemiba_instance *instance = node.instance();
    int calls = 0;
    if (instance->recv_comp_channel != nullptr && readable(instance->recv_comp_channel->fd)) {
        mcast_cq_recv_event_fn(poll_handle, instance->recv_comp_channel->fd, POLLIN, instance);
        calls++;
    }
    if (instance->send_comp_channel != nullptr && readable(instance->send_comp_channel->fd)) {
        mcast_cq_send_event_fn(poll_handle, instance->send_comp_channel->fd, POLLIN, instance);
        calls++;
    }
    // An event channel whose event could not be taken is out of the loop.
    if (instance->mcast_channel != nullptr && !instance->cm_channel_unheard &&
        readable(instance->mcast_channel->fd)) {
        mcast_rdma_event_fn(poll_handle, instance->mcast_channel->fd, POLLIN, instance);
        calls++;
    }
    return calls;
}

int TransportTest::pump()
{
    int total = 0;
    // One node's handlers may give another work, so only a pass without calls ends the pump:
    // passes of 2, 1 and 0 calls return 3.
    for (int pass = 0; pass < PUMP_PASSES_MAX; pass++) {
        int calls = 0;
        for (test_node &node : nodes) {
            if (node.handle != nullptr) {
                calls += pump_node(node);
            }
        }
        if (calls == 0) {
            return total;
        }
        total += calls;
    }
    ADD_FAILURE() << "descriptors still readable after " << PUMP_PASSES_MAX << " passes";
    return total;
}

test_node &TransportTest::joined_node()
{
    test_node &node = add_node();
    stdout_capture quiet;
    initialize(node);
    bring_up(node);
    pump();
    quiet.finish();
    EXPECT_NE(node.instance()->mcast_ah, nullptr);
    // The join's own test message is counted, so a test's deliveries start from 1.
    EXPECT_EQ(node.deliveries, 1);
    return node;
}

test_node &TransportTest::joined_node_lines(std::vector<std::string> *lines)
{
    test_node &node = add_node();
    initialize(node);
    stdout_capture quiet;
    bring_up(node);
    quiet.finish();
    // A second capture, begun after the first has finished, keeps the bring-up's lines out of the
    // result.
    stdout_capture out;
    pump();
    *lines = out.lines();
    return node;
}

namespace
{

constexpr int LOOP_CHECK_MSEC = 5;

void nothing(void * /*data*/) {}

} // namespace

// The limit counts from construction, not from run().
LoopWatch::LoopWatch(hdb_handle_t handle, std::function<bool()> done,
                     std::chrono::milliseconds limit)
    : handle_(handle), done_(std::move(done)), deadline_(std::chrono::steady_clock::now() + limit)
{
}

bool LoopWatch::run()
{
    EXPECT_EQ(poll_timer_add(handle_, LOOP_CHECK_MSEC, this, check, &timer_), 0);
    EXPECT_EQ(poll_run(handle_), 0);
    return met_;
}

// The condition is tested before the deadline, so one that holds at a late last check still counts
// as met. Each new timer replaces timer_, leaving the destructor the latest to delete.
void LoopWatch::check(void *data)
{
    auto *watch = static_cast<LoopWatch *>(data);
    watch->met_ = watch->done_();
    if (watch->met_ || std::chrono::steady_clock::now() > watch->deadline_) {
        // The stop takes effect when the next wait ends: make it short.
        poll_stop(watch->handle_);
        poll_timer_add(watch->handle_, 1, watch, nothing, &watch->timer_);
        return;
    }
    poll_timer_add(watch->handle_, LOOP_CHECK_MSEC, watch, check, &watch->timer_);
}
