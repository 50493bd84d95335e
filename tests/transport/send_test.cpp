// Sending, completions and delivery on the simulated fabric.

#include "tests/support/alloc_hook.h"
#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>

#include <string>

namespace
{

using Sending = TransportTest;

// Eight letters and the terminating NUL make nine bytes, so sends that pass 9 carry the NUL too.
// That is why the expected messages are built as std::string(TEST_MESSAGE, 9) and not from the
// bare literal, which would stop at eight.
constexpr char TEST_MESSAGE[] = "asdfasdf";

// Builds the trace line a send is expected to print, to be compared byte for byte. The queue pair
// number is decimal, the qkey is hexadecimal without a prefix, and the odd ";," belongs to the
// text.
std::string send_trace(int res, int msg_len, const ibv_qp *qp, std::uint32_t qkey)
{
    char line[160];
    std::snprintf(line, sizeof(line),
                  "in totemiba_mcast_flush_send: called ibv_post_send with res=%d, msg_len=%d;, "
                  "qp_num=%d, qkey=%x",
                  res, msg_len, static_cast<int>(qp->qp_num), qkey);
    return line;
}

// Calls the receive handler directly, as if its channel had polled readable, without running the
// loop. A test can then see what exactly one call does; pump() would run the handlers as often as
// the loop finds work.
int call_recv_handler(test_node &node)
{
    totemiba_instance *instance = node.instance();
    return mcast_cq_recv_event_fn(0, instance->recv_comp_channel->fd, POLLIN, instance);
}

// The same for the send side: one handler call, with no receive handler run beside it.
int call_send_handler(test_node &node)
{
    totemiba_instance *instance = node.instance();
    return mcast_cq_send_event_fn(0, instance->send_comp_channel->fd, POLLIN, instance);
}

// The join itself sends the test message, so a node that has just joined already has one send, one
// delivery and one idle send buffer behind it. Later tests start from these counts.
TEST_F(Sending, TestMessageIsOneSignalledSendWithImmediateData)
{
    std::vector<std::string> lines;
    test_node &node = joined_node_lines(&lines);

    const totemiba_instance *instance = node.instance();
    const fabric_send_posted sent = fabric_last_send();
    EXPECT_EQ(fabric_qp_state(node.qp()).sends, 1);
    EXPECT_EQ(sent.wr.opcode, IBV_WR_SEND_WITH_IMM);
    EXPECT_EQ(sent.wr.send_flags, static_cast<unsigned>(IBV_SEND_SIGNALED));
    EXPECT_EQ(sent.wr.num_sge, 1);
    EXPECT_EQ(sent.wr.next, nullptr);
    // Verbs carry immediate data in network byte order, hence the htonl around the sender's queue
    // pair number.
    EXPECT_EQ(sent.wr.imm_data, htonl(node.qp()->qp_num));
    EXPECT_EQ(sent.wr.wr.ud.ah, instance->mcast_ah);
    EXPECT_EQ(sent.wr.wr.ud.remote_qpn, 0xFFFFFFu);
    EXPECT_EQ(sent.wr.wr.ud.remote_qkey, static_cast<std::uint32_t>(RDMA_UDP_QKEY));
    // The request's id is the address of the send buffer. The completion brings back the id, which
    // is how the handler finds the buffer to return.
    auto *buf = static_cast<mcast_send_buf *>(wrid2void(sent.wr.wr_id));
    EXPECT_EQ(sent.sge.addr, reinterpret_cast<std::uintptr_t>(buf->buffer));
    EXPECT_EQ(sent.sge.length, 9u);
    EXPECT_EQ(sent.sge.lkey, buf->mr->lkey);
    // sizeof counts the NUL, so all nine bytes sent are compared.
    EXPECT_EQ(std::memcmp(buf->buffer, TEST_MESSAGE, sizeof(TEST_MESSAGE)), 0);

    // Its own datagram comes back from the group and its buffer is returned.
    const std::vector<std::string> expected = {
        "mcast_rdma_event_fn ADDR_RESOLVED",
        "mcast_rdma_event_fn MULTICAST_JOIN",
        "calling in send_fn",
        send_trace(0, 9, node.qp(), RDMA_UDP_QKEY),
        "in mcast_cq_recv_event_fn res=1",
        "in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[0].byte_len=49",
        "IN iba_deliver_fn calling main_deliver_fn with bytes=49",
        "mcast_cq_send_event_fn, res of ibv_poll_cq=1",
    };
    // The lengths of 49 are the 9 bytes of the message behind a 40-byte header. The order matters
    // too: the node's own datagram is received and delivered before the send's completion is
    // taken.
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(node.messages, std::vector<std::string>{std::string(TEST_MESSAGE, 9)});
    // The list holds exactly this one buffer: the send handler gave it back, and the message
    // needed no second one.
    EXPECT_EQ(free_list_of(instance), std::vector<mcast_send_buf *>{buf});
}

// First checks the state both queues are left in after the join, then replays single send handler
// calls and compares the exact sequence of verbs calls they make.
TEST_F(Sending, EveryCompletionEventIsTakenAckedAndRearmedBeforeThePolls)
{
    test_node &node = joined_node();
    const totemiba_instance *instance = node.instance();
    for (const ibv_cq *cq : {instance->send_cq, instance->recv_cq}) {
        const fabric_cq_info state = fabric_cq_state(cq);
        EXPECT_GT(state.events_taken, 0);
        // Each event taken has to be acknowledged, because ibv_destroy_cq waits until all of a
        // queue's events have been.
        EXPECT_EQ(static_cast<int>(state.events_acked), state.events_taken);
        EXPECT_TRUE(state.armed);
        // Zero asks for an event on any completion. The sends here do not set the solicited flag,
        // so a queue armed for solicited completions alone would stay silent when their datagrams
        // arrive.
        EXPECT_EQ(state.last_solicited_only, 0);
        EXPECT_EQ(state.entries, 0);
    }

    // One send: one poll. A full batch: a second poll, which here finds
    // none, or fails and ends the call.
    struct Case {
        int sends;
        bool second_poll_fails;
        std::vector<fabric_call> calls;
        std::vector<std::string> lines;
    };
    // Re-arming comes before the poll. A completion that arrives after the last poll then raises a
    // new event; with the two swapped, one that arrived between poll and re-arm would sit in the
    // queue unannounced.
    const std::vector<fabric_call> taken = {FABRIC_IBV_GET_CQ_EVENT, FABRIC_IBV_ACK_CQ_EVENTS,
                                            FABRIC_IBV_REQ_NOTIFY_CQ, FABRIC_IBV_POLL_CQ};
    std::vector<fabric_call> taken_twice = taken;
    taken_twice.push_back(FABRIC_IBV_POLL_CQ);
    // A poll that returns fewer than the batch of 32 ends the call, so one send needs one poll. 32
    // sends fill the batch and need a second poll, which returns 0. With 33 sends the second poll
    // would find one more, but is made to fail and returns -5, that is -EIO.
    const Case cases[] = {
        {1, false, taken, {"mcast_cq_send_event_fn, res of ibv_poll_cq=1"}},
        {TOTEMIBA_SEND_POLL_BATCH,
         false,
         taken_twice,
         {"mcast_cq_send_event_fn, res of ibv_poll_cq=32",
          "mcast_cq_send_event_fn, res of ibv_poll_cq=0"}},
        {TOTEMIBA_SEND_POLL_BATCH + 1,
         true,
         taken_twice,
         {"mcast_cq_send_event_fn, res of ibv_poll_cq=32",
          "mcast_cq_send_event_fn, res of ibv_poll_cq=-5"}},
    };
    // The cases share one node, so each has to leave the send completion queue empty for the next.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sends);
        stdout_capture quiet;
        for (int i = 0; i < c.sends; i++) {
            ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "x", 1), 0);
        }
        quiet.finish();
        if (c.second_poll_fails) {
            // Lets one poll through and fails the one after it, so the failure meets the handler's
            // second poll.
            fabric_fail(FABRIC_IBV_POLL_CQ, 1, 1, EIO);
        }
        // The log runs from the start of the fabric; only the entries added after this point
        // belong to the handler call.
        const std::size_t before = fabric_call_log().size();
        stdout_capture out;
        ASSERT_EQ(call_send_handler(node), 0);
        EXPECT_EQ(out.lines(), c.lines);
        const std::vector<fabric_call> log = fabric_call_log();
        EXPECT_EQ(std::vector<fabric_call>(log.begin() + static_cast<long>(before), log.end()),
                  c.calls);
        // Clear what a failed poll left behind, for the next case.
        ibv_wc rest[TOTEMIBA_SEND_POLL_BATCH];
        // Stops at 0 or at an error. Completions taken here bypass the handler, so their buffers
        // do not return to the idle list; with 33 sends that is one buffer, in the last case.
        while (ibv_poll_cq(instance->send_cq, TOTEMIBA_SEND_POLL_BATCH, rest) > 0) {
        }
    }
}

// A send buffer that cannot be allocated is said as a registration that
// fails is: a line each time, its cause once. The test message then ends
// the output with it, not with "calling in send_fn".
TEST_F(Sending, NoBufferMeansMinusOneAndTheFailuresLine)
{
    test_node &node = joined_node();
    (void)mcast_send_buf_get(node.instance()); // the only idle buffer
    // Both captures are set up before allocations start to fail, since opening a temporary file
    // may itself allocate.
    stdout_capture out;
    stderr_capture err;
    alloc_hook::fail_all();
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, TEST_MESSAGE, 9), -1);
    // Makes the second failure. It prints its own "calling in send_fn" first and then the
    // allocation line, which gives three lines on standard output but only one cause on standard
    // error.
    send_fn(node.instance());
    // Allocation has to work again before the captured lines are read, because reading them builds
    // strings and vectors.
    alloc_hook::fail_after(-1);
    const std::vector<std::string> err_lines = err.lines();
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{"couldn't allocate send buffer", "calling in send_fn",
                                        "couldn't allocate send buffer"}));
    EXPECT_EQ(err_lines, std::vector<std::string>{
                             "malloc: Cannot allocate memory: the process ran out of memory: check "
                             "its limits (`ulimit -v`, `ulimit -d`) and the host's free memory"});
    // The one send is the test message of the join; neither failed attempt reached the queue pair.
    EXPECT_EQ(fabric_qp_state(node.qp()).sends, 1);
}

// The node is initialized but not brought up. The send is refused before it takes or registers a
// buffer, and it prints nothing.
TEST_F(Sending, BeforeTheJoinNothingIsSent)
{
    test_node &node = add_node();
    initialize(node);
    stdout_capture out;
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, TEST_MESSAGE, 9), -1);
    EXPECT_EQ(out.finish(), "");
    EXPECT_EQ(fabric_calls(FABRIC_IBV_REG_MR), 0);
}

// Tries the sizes around each limit: empty, the port's MTU, the largest payload a receiver takes,
// and the send buffer's own size. One node serves every case, so counts are compared with those
// taken just before the send.
TEST_F(Sending, MessageSizes)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    // One byte longer than the send buffer, so that even the largest case passes a length that
    // lies within this array.
    static unsigned char message[TOTEMIBA_BUFFER_SIZE + 1];
    for (std::size_t i = 0; i < sizeof(message); i++) {
        message[i] = static_cast<unsigned char>('a' + i % 26);
    }
    // The first two outcomes both return 0 to the caller and differ only in whether the message
    // arrives. A refusal returns -1, posts nothing and prints nothing.
    enum Outcome { DELIVERED, POSTED_NOT_SENT, REFUSED };
    struct Case {
        std::uint32_t length;
        ibv_mtu mtu; // the port's active MTU
        Outcome outcome;
    };
    const Case cases[] = {
        {0, IBV_MTU_1024, DELIVERED},
        {1, IBV_MTU_1024, DELIVERED},
        {1024, IBV_MTU_1024, DELIVERED},
        // Above the port's MTU the send succeeds and nothing travels, as on
        // rxe over a 1500-byte Ethernet; the transport cannot tell.
        {1025, IBV_MTU_1024, POSTED_NOT_SENT},
        {TOTEMIBA_MAX_PAYLOAD, IBV_MTU_1024, POSTED_NOT_SENT},
        {TOTEMIBA_MAX_PAYLOAD, IBV_MTU_4096, DELIVERED},
        {TOTEMIBA_MAX_PAYLOAD + 1, IBV_MTU_4096, REFUSED}, // more than a receiver takes
        {TOTEMIBA_BUFFER_SIZE + 1, IBV_MTU_4096, REFUSED}, // more than the send buffer holds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes, MTU enum " << c.mtu);
        fabric_set_active_mtu(c.mtu);
        const int sends = fabric_qp_state(node.qp()).sends;
        const std::size_t idle = free_list_of(instance).size();
        node.messages.clear();
        stdout_capture out;
        EXPECT_EQ(totemiba_mcast_flush_send(node.handle, message, c.length),
                  c.outcome == REFUSED ? -1 : 0);
        // Runs the loop so that the completions are taken; a posted buffer becomes idle only then.
        pump();
        const std::vector<std::string> lines = out.lines();
        // Built from pointer and length, so the case of length 0 expects one empty message, which
        // is not the same as no message.
        const std::string sent(reinterpret_cast<const char *>(message), c.length);
        switch (c.outcome) {
        case DELIVERED:
            EXPECT_EQ(node.messages, std::vector<std::string>{sent});
            break;
        case POSTED_NOT_SENT:
            // The send is traced and completes, but no receive line appears between the two. For
            // 1025 bytes the trace reads res=0, msg_len=1025.
            EXPECT_EQ(lines,
                      (std::vector<std::string>{
                          send_trace(0, static_cast<int>(c.length), node.qp(), RDMA_UDP_QKEY),
                          "mcast_cq_send_event_fn, res of ibv_poll_cq=1"}));
            EXPECT_TRUE(node.messages.empty());
            break;
        case REFUSED:
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(fabric_qp_state(node.qp()).sends, sends);
            EXPECT_TRUE(node.messages.empty());
            break;
        }
        // Whatever happened, the buffer is idle again.
        EXPECT_EQ(free_list_of(instance).size(), idle);
    }
}

// A post that fails never produces a completion, so the send itself has to put the buffer back;
// waiting for the send handler would lose it.
TEST_F(Sending, FailedPostReturnsItsBufferAtOnce)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    mcast_send_buf *idle = free_list_of(instance).front();
    const int registered = fabric_mr_count();
    fabric_fail(FABRIC_IBV_POST_SEND, 0, 1, ENOMEM);
    stdout_capture out;
    // The error of ibv_post_send is passed on as it is, a positive errno value, which a caller can
    // tell from the -1 of a send refused before the post.
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, TEST_MESSAGE, 9), ENOMEM);
    EXPECT_EQ(out.lines(),
              std::vector<std::string>{send_trace(ENOMEM, 9, node.qp(), RDMA_UDP_QKEY)});
    EXPECT_EQ(free_list_of(instance), std::vector<mcast_send_buf *>{idle});
    // The pool still has its single buffer, so the failed send took the idle one and made no
    // other.
    EXPECT_EQ(all_list_size(instance), 1u);
    EXPECT_EQ(fabric_mr_count(), registered);
}

TEST_F(Sending, ReceiveOfFortyNineBytesDeliversNineAfterTheHeader)
{
    test_node &node = joined_node();
    // The request at index 0 is the one the next datagram uses. Its id is kept to recognise the
    // buffer when it is posted again.
    const std::uint64_t wr_id = fabric_qp_recv(node.qp(), 0).wr_id;
    ASSERT_EQ(fabric_inject_recv(node.qp(), IBV_WC_SUCCESS, 49, TEST_MESSAGE, 9), 0);

    stdout_capture out;
    EXPECT_EQ(call_recv_handler(node), 0);
    EXPECT_EQ(out.lines(),
              (std::vector<std::string>{
                  "in mcast_cq_recv_event_fn res=1",
                  "in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[0].byte_len=49",
                  "IN iba_deliver_fn calling main_deliver_fn with bytes=49",
              }));
    // One delivery is the test message of the join, the other is the datagram injected here.
    ASSERT_EQ(node.deliveries, 2);
    EXPECT_EQ(node.last_length, 9u);
    EXPECT_EQ(node.messages.back(), std::string(TEST_MESSAGE, 9));

    // The same buffer is posted again, last in line, its request unchanged.
    const fabric_qp_info qp = fabric_qp_state(node.qp());
    EXPECT_EQ(qp.recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
    const fabric_recv_posted reposted = fabric_qp_recv(node.qp(), qp.recv_posted - 1);
    EXPECT_EQ(reposted.wr_id, wr_id);
    auto *buf = static_cast<mcast_recv_buf *>(wrid2void(reposted.wr_id));
    // The owner is given a pointer into the receive buffer itself, just past the header, and not a
    // copy.
    EXPECT_EQ(node.last_payload, buf->buffer + TOTEMIBA_GRH_SIZE);
    // The request points at the start of the buffer, not at the payload, because the device writes
    // the header area first and the datagram behind it.
    EXPECT_EQ(reposted.sge.addr, reinterpret_cast<std::uintptr_t>(buf->buffer));
    EXPECT_EQ(reposted.sge.length, TOTEMIBA_BUFFER_SIZE);
    EXPECT_EQ(buf->recv_wr.sg_list, &buf->sge);
    EXPECT_EQ(buf->recv_wr.num_sge, 1);
    // A request left linked to another would post that one as well, since ibv_post_recv walks the
    // chain.
    EXPECT_EQ(buf->recv_wr.next, nullptr);
}

// Completions queued before the handler re-armed the queue raise no event of
// their own: one call takes them all, a poll after each full batch.
TEST_F(Sending, ReceivesPendingBehindOneEventAreAllTakenInOneCall)
{
    struct Case {
        int pending;
        std::vector<int> polls; // each poll's result, in order
    };
    // The batch is 64. 63 completions come back short, so one poll is enough; 64 fill the batch
    // and cost an empty second poll; 100 take 64 and then 36, and the short second batch ends the
    // call.
    const Case cases[] = {
        {1, {1}},
        {TOTEMIBA_RECV_POLL_BATCH - 1, {63}},
        {TOTEMIBA_RECV_POLL_BATCH, {64, 0}},
        {TOTEMIBA_RECV_DEPTH_DEFAULT, {64, 36}}, // a burst that filled the receive queue
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pending);
        // Each case starts on a new fabric, so node references from the case before must not be
        // used past this call.
        fresh_fabric_and_loop();
        test_node &node = joined_node();
        std::vector<std::string> sent;
        for (int i = 0; i < c.pending; i++) {
            // Appended: g++ 12 at -O3 warns falsely (restrict) on "m" + to_string.
            std::string text = "m";
            text += std::to_string(i);
            ASSERT_EQ(
                fabric_inject_recv(node.qp(), IBV_WC_SUCCESS,
                                   static_cast<std::uint32_t>(TOTEMIBA_GRH_SIZE + text.size()),
                                   text.data(), text.size()),
                0);
            sent.push_back(text);
        }
        // The first completion uses up the queue's armed state and raises the event. The others
        // arrive while it is not armed and raise none, so a single event stands for them all.
        ASSERT_EQ(fabric_cq_state(node.instance()->recv_cq).events_raised -
                      fabric_cq_state(node.instance()->recv_cq).events_taken,
                  1);
        node.messages.clear();
        const int polls_before = fabric_calls(FABRIC_IBV_POLL_CQ);
        stdout_capture out;
        EXPECT_EQ(call_recv_handler(node), 0);
        const std::vector<std::string> lines = out.lines();

        std::vector<std::string> expected;
        // Counts across batches while the index in wc[] starts again at 0 with each poll. With 100
        // pending, wc[0] of the second poll is message 64, "m64", whose byte_len is 40 + 3 = 43.
        int delivered = 0;
        for (int batch : c.polls) {
            expected.push_back("in mcast_cq_recv_event_fn res=" + std::to_string(batch));
            for (int i = 0; i < batch; i++, delivered++) {
                const std::string bytes =
                    std::to_string(TOTEMIBA_GRH_SIZE + sent[delivered].size());
                expected.push_back("in mcast_cq_recv_event_fn calling iba_deliver_fn, wc[" +
                                   std::to_string(i) + "].byte_len=" + bytes);
                expected.push_back("IN iba_deliver_fn calling main_deliver_fn with bytes=" + bytes);
            }
        }
        EXPECT_EQ(lines, expected);
        EXPECT_EQ(node.messages, sent);
        EXPECT_EQ(fabric_calls(FABRIC_IBV_POLL_CQ) - polls_before,
                  static_cast<int>(c.polls.size()));
        // Every buffer is back in the receive queue; nothing waits in the
        // completion queue, and the queue is armed for what comes next.
        EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
        const fabric_cq_info cq = fabric_cq_state(node.instance()->recv_cq);
        EXPECT_EQ(cq.entries, 0);
        EXPECT_TRUE(cq.armed);
        EXPECT_FALSE(readable(node.instance()->recv_comp_channel->fd));
    }
}

// A peer that keeps sending faster than the node delivers keeps every poll
// full. One handler call stops once as many completions are taken as there
// are receive buffers (so every completion older than its re-arm), and the
// loop gets to its other descriptors and timers; the newer completions have
// raised their own event and are taken by the next calls, none left behind.
TEST_F(Sending, EndlessInflowDoesNotHoldTheLoopInOneHandlerCall)
{
    test_node &node = joined_node();
    node.keep_messages = false;
    const int start = node.deliveries;
    // Exactly one full batch waits at the start, so the first poll is full and the handler has
    // reason to poll again.
    for (int i = 0; i < TOTEMIBA_RECV_POLL_BATCH; i++) {
        ASSERT_EQ(
            fabric_inject_recv(node.qp(), IBV_WC_SUCCESS, TOTEMIBA_GRH_SIZE + 9, "asdfasdf", 9), 0);
    }
    constexpr int INFLOW = 1000;
    // Each delivery injects two more datagrams until 1000 have been sent, so completions arrive
    // faster than they are taken.
    node.inflow_per_delivery = 2;
    node.inflow_left = INFLOW;

    stdout_capture out;
    EXPECT_EQ(call_recv_handler(node), 0);
    const int first_call = node.deliveries - start;
    // The handler may finish the batch that reaches the limit of 100, so it takes at least 100 and
    // at most 163. With full batches of 64 it stops at 128, after the second.
    EXPECT_GE(first_call, TOTEMIBA_RECV_DEPTH_DEFAULT);
    EXPECT_LT(first_call, TOTEMIBA_RECV_DEPTH_DEFAULT + TOTEMIBA_RECV_POLL_BATCH);
    EXPECT_TRUE(readable(node.instance()->recv_comp_channel->fd));

    int calls = 1;
    // The bound on the calls ends the loop even if the channel were to stay readable for good.
    while (readable(node.instance()->recv_comp_channel->fd) && calls < INFLOW) {
        EXPECT_EQ(call_recv_handler(node), 0);
        calls++;
    }
    (void)out.lines();
    EXPECT_EQ(node.inflow_left, 0);
    // The 64 datagrams queued first and the 1000 that followed make 1064, with none lost and none
    // delivered twice.
    EXPECT_EQ(node.deliveries - start, TOTEMIBA_RECV_POLL_BATCH + INFLOW);
    EXPECT_EQ(fabric_cq_state(node.instance()->recv_cq).entries, 0);
    EXPECT_EQ(fabric_qp_state(node.qp()).recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
}

TEST_F(Sending, UnusableReceivesAreDroppedAndTheirBuffersPostedAgain)
{
    struct Case {
        ibv_wc_status status;
        std::uint32_t byte_len;
    };
    // A failed status is enough to drop a datagram, even with a plausible length of 49. With a
    // good status the length still has to cover the header and fit the buffer: taking the 40
    // header bytes from 39 would wrap around in unsigned arithmetic.
    const Case cases[] = {
        {IBV_WC_LOC_LEN_ERR, 0},
        {IBV_WC_WR_FLUSH_ERR, 49},
        {IBV_WC_SUCCESS, 0},
        {IBV_WC_SUCCESS, TOTEMIBA_GRH_SIZE - 1},
        {IBV_WC_SUCCESS, TOTEMIBA_BUFFER_SIZE + 1},
    };
    test_node &node = joined_node();
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "status " << c.status << " byte_len " << c.byte_len);
        // Read anew for each case, because every drop moves the buffer used to the end of the
        // receive queue and another one comes to the front.
        const std::uint64_t wr_id = fabric_qp_recv(node.qp(), 0).wr_id;
        ASSERT_EQ(fabric_inject_recv(node.qp(), c.status, c.byte_len, TEST_MESSAGE, 9), 0);
        stdout_capture out;
        EXPECT_EQ(call_recv_handler(node), 0);
        EXPECT_EQ(out.lines(),
                  (std::vector<std::string>{"in mcast_cq_recv_event_fn res=1",
                                            "in mcast_cq_recv_event_fn dropping wc[0], status=" +
                                                std::to_string(c.status) +
                                                " byte_len=" + std::to_string(c.byte_len)}));
        // Still only the test message of the join, however many cases have run on this node.
        EXPECT_EQ(node.deliveries, 1);
        const fabric_qp_info qp = fabric_qp_state(node.qp());
        EXPECT_EQ(qp.recv_posted, TOTEMIBA_RECV_DEPTH_DEFAULT);
        EXPECT_EQ(fabric_qp_recv(node.qp(), qp.recv_posted - 1).wr_id, wr_id);
    }
}

TEST_F(Sending, SendCompletionsReturnBuffersInOrderAPollAfterEachFullBatch)
{
    struct Case {
        int sends;
        std::vector<int> polls;
    };
    // With batches of 32, 31 completions end after one short poll, 32 need an empty second poll,
    // and 50 take 32 and then 18.
    const Case cases[] = {
        {TOTEMIBA_SEND_POLL_BATCH - 1, {31}},
        {TOTEMIBA_SEND_POLL_BATCH, {32, 0}},
        {static_cast<int>(TOTEMIBA_MAX_SEND_WR), {32, 18}}, // as many as the send queue holds
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sends);
        fresh_fabric_and_loop();
        test_node &node = joined_node();
        totemiba_instance *instance = node.instance();
        mcast_send_buf *idle_before = free_list_of(instance).front();

        // Each send draws a buffer (the one idle, then new ones); none comes
        // back until the completions are taken. A request's id names the
        // buffer its bytes go out from.
        std::vector<mcast_send_buf *> sent;
        stdout_capture quiet;
        for (int i = 0; i < c.sends; i++) {
            const char byte = static_cast<char>('a' + i % 26);
            ASSERT_EQ(totemiba_mcast_flush_send(node.handle, &byte, 1), 0);
            const fabric_send_posted posted = fabric_last_send();
            auto *buf = static_cast<mcast_send_buf *>(wrid2void(posted.wr.wr_id));
            ASSERT_EQ(posted.sge.addr, reinterpret_cast<std::uintptr_t>(buf->buffer));
            ASSERT_EQ(posted.sge.lkey, buf->mr->lkey);
            ASSERT_EQ(buf->buffer[0], byte);
            sent.push_back(buf);
        }
        // Ends the capture before the checks, so that a failure they report goes to the real
        // standard output.
        quiet.finish();
        ASSERT_EQ(sent.front(), idle_before);
        ASSERT_EQ(free_list_of(instance).size(), 0u);

        stdout_capture out;
        EXPECT_EQ(call_send_handler(node), 0);
        std::vector<std::string> expected;
        for (int batch : c.polls) {
            expected.push_back("mcast_cq_send_event_fn, res of ibv_poll_cq=" +
                               std::to_string(batch));
        }
        EXPECT_EQ(out.lines(), expected);
        // The idle list has the buffers in the order they were sent, also across the boundary
        // between two batches.
        EXPECT_EQ(free_list_of(instance), sent);
        EXPECT_EQ(fabric_cq_state(instance->send_cq).entries, 0);
        for (mcast_send_buf *expected_buf : sent) {
            // Buffers are drawn from the front of the list, so the one idle longest is used first.
            // Each call takes its buffer off the list, which lets the next one be compared.
            EXPECT_EQ(mcast_send_buf_get(instance), expected_buf);
        }
    }
}

TEST_F(Sending, SendCompletionWithErrorStillReturnsItsBuffer)
{
    test_node &node = joined_node();
    // Makes the sends that follow complete with an error. Of such a completion the verbs still
    // guarantee the request's id, and that is all the handler needs to find the buffer.
    fabric_completion_status(true, IBV_WC_GENERAL_ERR);
    stdout_capture quiet;
    ASSERT_EQ(totemiba_mcast_flush_send(node.handle, TEST_MESSAGE, 9), 0);
    auto *buf = static_cast<mcast_send_buf *>(wrid2void(fabric_last_send().wr.wr_id));
    EXPECT_EQ(call_send_handler(node), 0);
    quiet.finish();
    EXPECT_EQ(free_list_of(node.instance()), std::vector<mcast_send_buf *>{buf});
}

// The event is there in both cases, but the poll behind it yields nothing, once because the queue
// is empty and once because it fails. The handler returns 0 either way and prints the poll's
// result.
TEST_F(Sending, EmptyAndFailedPolls)
{
    struct Case {
        const char *name;
        bool fail_poll;
        const char *line;
    };
    const Case cases[] = {
        {"no completion", false, "mcast_cq_send_event_fn, res of ibv_poll_cq=0"},
        {"poll fails", true, "mcast_cq_send_event_fn, res of ibv_poll_cq=-5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_fabric_and_loop();
        test_node &node = joined_node();
        stdout_capture quiet;
        ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "x", 1), 0);
        quiet.finish();
        if (c.fail_poll) {
            fabric_fail(FABRIC_IBV_POLL_CQ, 0, 1, EIO);
        } else {
            ibv_wc wc[1]; // taken before the handler runs: its event finds none
            ASSERT_EQ(ibv_poll_cq(node.instance()->send_cq, 1, wc), 1);
        }
        stdout_capture out;
        EXPECT_EQ(call_send_handler(node), 0);
        EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
        // The handler took no completion, so the send's buffer is still out.
        EXPECT_EQ(free_list_of(node.instance()).size(), 0u);
    }
}

// An event that cannot be read must not be acknowledged, and the queue is neither re-armed nor
// polled. The single send leaves work on both queues, as its datagram also comes back to the
// sender.
TEST_F(Sending, NoCompletionEventMeansNothingIsDone)
{
    test_node &node = joined_node();
    stdout_capture quiet;
    ASSERT_EQ(totemiba_mcast_flush_send(node.handle, "x", 1), 0);
    quiet.finish();
    for (bool send_side : {true, false}) {
        SCOPED_TRACE(send_side ? "send" : "receive");
        const ibv_cq *cq = send_side ? node.instance()->send_cq : node.instance()->recv_cq;
        // Counts are taken before each side's call, since the join and the other side have already
        // added to them.
        const fabric_cq_info before = fabric_cq_state(cq);
        const int notify = fabric_calls(FABRIC_IBV_REQ_NOTIFY_CQ);
        const int polls = fabric_calls(FABRIC_IBV_POLL_CQ);
        fabric_fail(FABRIC_IBV_GET_CQ_EVENT);
        stdout_capture out;
        stderr_capture err;
        EXPECT_EQ(send_side ? call_send_handler(node) : call_recv_handler(node), 0);
        // Said, and the channel, readable still, out of the loop until the
        // retry puts it back.
        EXPECT_EQ(out.lines(),
                  std::vector<std::string>{
                      std::string(send_side ? "mcast_cq_send_event_fn" : "mcast_cq_recv_event_fn") +
                      ": couldn't get the completion event (errno=5); trying again "
                      "every 10 ms"});
        EXPECT_EQ(err.lines(), std::vector<std::string>{"ibv_get_cq_event: Input/output error"});
        // The retry timer has been set; it is what brings the channel back.
        EXPECT_NE(node.instance()->timer_retry, nullptr);
        EXPECT_EQ(fabric_cq_state(cq).events_acked, before.events_acked);
        EXPECT_EQ(fabric_calls(FABRIC_IBV_REQ_NOTIFY_CQ), notify);
        EXPECT_EQ(fabric_calls(FABRIC_IBV_POLL_CQ), polls);
    }
}

} // namespace
