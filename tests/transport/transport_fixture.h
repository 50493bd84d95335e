// Fixture for the transport on the simulated fabric.
//
// Each test starts from a fresh fabric and a fresh poll instance. Nodes are
// transports with their own configuration records; their callbacks record
// what they are told. pump() plays the poll loop's part: it calls the
// handlers of a node's readable descriptors in the loop's order (receive
// channel, send channel, event channel) until none is readable, so a test
// sees exactly one handler call per readiness without timing.
#pragma once

#include "event/poll.h"
#include "tests/support/fabric/fabric.h"
#include "transport/totemiba.h"
#include "transport/totemiba_internal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

struct test_node {
    totem_iface_config interfaces[2] = {};
    totem_node_config config = {};
    void *handle = nullptr;
    int iface_changes = 0;
    std::uint32_t qpn_at_iface_change = 0;
    ibv_ah *ah_at_iface_change = nullptr;
    int deliveries = 0;
    const void *last_payload = nullptr;
    std::uint32_t last_length = 0;
    bool keep_messages = true; // off where allocations are counted
    // A peer that sends faster than the node delivers: each delivery has the
    // fabric complete this many more receives, while any are left to give.
    int inflow_per_delivery = 0;
    int inflow_left = 0;
    // An owner that answers: each delivery sends one echo (kept in
    // echoes_sent) while any are left to send.
    int echoes_left = 0;
    std::vector<std::string> echoes_sent;
    std::vector<std::string> messages;
    std::vector<std::string> headers; // the header area in front of each message kept

    totemiba_instance *instance() const { return static_cast<totemiba_instance *>(handle); }
    ibv_qp *qp() const { return instance()->mcast_cma_id->qp; }
};

class TransportTest : public ::testing::Test
{
  protected:
    void SetUp() override;
    void TearDown() override;

    // A node with the transport's default configuration for the IPv4
    // `address`, on both interfaces.
    test_node &add_node(const char *address = "127.0.0.1");
    void initialize(test_node &node, int interface_no = 0);
    // Fire the node's interface-check timer now (it is not left pending for
    // a later run of the loop to fire again).
    void bring_up(test_node &node);
    // Handler calls made.
    int pump();
    // A node brought up and joined, its test message sent and taken back.
    test_node &joined_node();
    // A node added, initialized and brought up (its lines not kept), then
    // pumped until it has joined; the lines the pump printed go to *lines.
    test_node &joined_node_lines(std::vector<std::string> *lines);

    // Handler calls made for one node's descriptors, in the loop's order.
    int pump_node(test_node &node);
    // A poll loop runs only once (its stop is for good): a table's cases,
    // and a test's run of the loop, each get a fresh fabric and loop.
    void fresh_fabric_and_loop();

    hdb_handle_t poll_handle = 0;
    std::deque<test_node> nodes;
};

// Whether `fd` is readable now.
bool readable(int fd);
// Send buffers on the instance's free list, head first.
std::vector<mcast_send_buf *> free_list_of(const totemiba_instance *instance);
std::size_t all_list_size(const totemiba_instance *instance);

// Runs the poll loop until `done` holds (checked every few milliseconds) or
// `limit` has passed; false on the time-out.
class LoopWatch
{
  public:
    LoopWatch(hdb_handle_t handle, std::function<bool()> done, std::chrono::milliseconds limit);
    LoopWatch(const LoopWatch &) = delete;
    LoopWatch &operator=(const LoopWatch &) = delete;
    // A timer still pending would write into this record when it fires.
    ~LoopWatch() { (void)poll_timer_delete(handle_, timer_); }
    bool run();

  private:
    static void check(void *data);

    hdb_handle_t handle_;
    std::function<bool()> done_;
    std::chrono::steady_clock::time_point deadline_;
    poll_timer_handle timer_ = nullptr;
    bool met_ = false;
};
