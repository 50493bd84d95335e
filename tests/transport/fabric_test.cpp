// The simulated fabric held to what Soft-RoCE (rxe, RoCEv2 over IPv4) was
// seen to do with the transport's datagrams: the other tests learn the
// verbs stack from the fabric, so it must not teach them what rxe does not
// do. Where a value below was measured on rxe, the case says so.

#include "tests/support/stdout_capture.h"
#include "tests/transport/transport_fixture.h"

#include <arpa/inet.h>

namespace
{

using Fabric = TransportTest;

constexpr std::uint32_t FIRST_QPN = 17;

// Post one signalled send of `length` bytes to the node's group, from a
// buffer of the node's own pool, bypassing the transport's send path.
void post_to_group(test_node &node, ibv_wr_opcode opcode, std::uint32_t length)
{
    totemiba_instance *instance = node.instance();
    mcast_send_buf *buf = mcast_send_buf_get(instance);
    ASSERT_NE(buf, nullptr);
    std::memset(buf->buffer, 'x', length);
    ibv_sge sge;
    sge.addr = reinterpret_cast<std::uintptr_t>(buf->buffer);
    sge.length = length;
    sge.lkey = buf->mr->lkey;
    ibv_send_wr wr;
    std::memset(&wr, 0, sizeof(wr));
    wr.wr_id = void2wrid(buf);
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = opcode;
    wr.send_flags = IBV_SEND_SIGNALED;
    wr.imm_data = htonl(node.qp()->qp_num);
    wr.wr.ud.ah = instance->mcast_ah;
    wr.wr.ud.remote_qpn = instance->remote_qpn;
    wr.wr.ud.remote_qkey = instance->remote_qkey;
    ibv_send_wr *bad = nullptr;
    ASSERT_EQ(ibv_post_send(node.qp(), &wr, &bad), 0);
}

std::uint16_t be16_at(const unsigned char *bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

TEST_F(Fabric, DatagramCompletionsAndHeaderAreaAreAsOnRxe)
{
    struct Case {
        const char *name;
        ibv_wr_opcode opcode;
        std::uint32_t length;
        std::uint16_t ipv4_total_length; // UDP, BTH, DETH, [ImmDt], padded payload, ICRC
    };
    const Case cases[] = {
        {"test message (measured)", IBV_WR_SEND_WITH_IMM, 9, 0x44},
        {"plain send (measured)", IBV_WR_SEND, 9, 0x40},
        {"active MTU (measured)", IBV_WR_SEND_WITH_IMM, 1024, 0x438},
        {"empty", IBV_WR_SEND_WITH_IMM, 0, 0x38},
        {"one byte", IBV_WR_SEND, 1, 0x38},
    };
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    ASSERT_EQ(node.qp()->qp_num, FIRST_QPN);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const bool with_imm = c.opcode == IBV_WR_SEND_WITH_IMM;
        post_to_group(node, c.opcode, c.length);

        ibv_wc send;
        ASSERT_EQ(ibv_poll_cq(instance->send_cq, 1, &send), 1);
        EXPECT_EQ(send.status, IBV_WC_SUCCESS);
        EXPECT_EQ(send.opcode, IBV_WC_SEND);
        EXPECT_EQ(send.byte_len, c.length);
        EXPECT_EQ(send.wc_flags, with_imm ? static_cast<unsigned>(IBV_WC_WITH_IMM) : 0u);
        EXPECT_EQ(send.imm_data, 0u);
        EXPECT_EQ(send.qp_num, FIRST_QPN);
        EXPECT_EQ(send.src_qp, 0u);
        mcast_send_buf_put(instance, static_cast<mcast_send_buf *>(wrid2void(send.wr_id)));

        ibv_wc recv;
        ASSERT_EQ(ibv_poll_cq(instance->recv_cq, 1, &recv), 1);
        EXPECT_EQ(recv.status, IBV_WC_SUCCESS);
        EXPECT_EQ(recv.opcode, IBV_WC_RECV);
        EXPECT_EQ(recv.byte_len, TOTEMIBA_GRH_SIZE + c.length);
        EXPECT_EQ(recv.wc_flags,
                  static_cast<unsigned>(IBV_WC_GRH | (with_imm ? IBV_WC_WITH_IMM : 0)));
        EXPECT_EQ(recv.imm_data, with_imm ? htonl(FIRST_QPN) : 0u);
        EXPECT_EQ(recv.qp_num, FIRST_QPN);
        EXPECT_EQ(recv.src_qp, FIRST_QPN);

        // Twenty zero bytes, then the IPv4 header: version 4, 5 words, TOS
        // 0, the total length, DF, TTL 64, UDP, a valid checksum, from the
        // sender's address to the group's.
        auto *recv_buf = static_cast<mcast_recv_buf *>(wrid2void(recv.wr_id));
        const unsigned char *area = recv_buf->buffer;
        for (int i = 0; i < 20; i++) {
            EXPECT_EQ(area[i], 0) << "byte " << i;
        }
        const unsigned char *ip = area + 20;
        EXPECT_EQ(ip[0], 0x45);
        EXPECT_EQ(ip[1], 0);
        EXPECT_EQ(be16_at(ip + 2), c.ipv4_total_length);
        EXPECT_EQ(be16_at(ip + 6), 0x4000);
        EXPECT_EQ(ip[8], 64);
        EXPECT_EQ(ip[9], IPPROTO_UDP);
        std::uint32_t sum = 0;
        for (int i = 0; i < 20; i += 2) {
            sum += be16_at(ip + i);
        }
        while (sum > 0xFFFF) {
            sum = (sum & 0xFFFF) + (sum >> 16);
        }
        EXPECT_EQ(sum, 0xFFFFu) << "header checksum";
        in_addr_t source = 0;
        in_addr_t destination = 0;
        std::memcpy(&source, ip + 12, sizeof(source));
        std::memcpy(&destination, ip + 16, sizeof(destination));
        EXPECT_EQ(source, inet_addr("127.0.0.1"));
        EXPECT_EQ(destination, inet_addr("239.255.1.1"));
        (void)mcast_recv_buf_post(instance, recv_buf);
    }
}

// Measured on rxe: a completion queue asked for 100 entries holds 127 (the
// next 2^k - 1); the queue pair's send queue holds the 50 asked. A slot of
// the send queue is free once its completion is made, polled or not.
TEST_F(Fabric, QueuesGetRxesSizesAndASendQueueSlotIsFreeOnceCompleted)
{
    test_node &node = joined_node();
    const totemiba_instance *instance = node.instance();
    EXPECT_EQ(fabric_cq_state(instance->send_cq).cqe, 127);
    EXPECT_EQ(fabric_cq_state(instance->recv_cq).cqe, 127);
    const fabric_qp_info qp = fabric_qp_state(node.qp());
    EXPECT_EQ(qp.init_attr.cap.max_send_wr, 50u);
    EXPECT_EQ(qp.cap.max_send_wr, 50u);
    EXPECT_EQ(qp.cap.max_recv_wr, 100u);
    for (std::uint32_t i = 0; i < qp.cap.max_send_wr + 10; i++) {
        post_to_group(node, IBV_WR_SEND, 1);
    }
    EXPECT_EQ(fabric_qp_state(node.qp()).send_outstanding, 60);
}

// On an adapter a completion queue that overflows is a fatal error: the
// completion is lost, IBV_EVENT_CQ_ERR is raised, and the queue pairs that
// use the queue go to the error state, their receives flushed.
TEST_F(Fabric, ACompletionQueueThatOverflowsTakesItsQueuePairDown)
{
    test_node &node = joined_node();
    totemiba_instance *instance = node.instance();
    const int cqe = fabric_cq_state(instance->send_cq).cqe;
    for (int i = 0; i < cqe; i++) {
        post_to_group(node, IBV_WR_SEND, 1);
        ibv_wc recv; // keep the receive side from filling first
        ASSERT_EQ(ibv_poll_cq(instance->recv_cq, 1, &recv), 1);
        (void)mcast_recv_buf_post(instance, static_cast<mcast_recv_buf *>(wrid2void(recv.wr_id)));
    }
    EXPECT_TRUE(fabric_async_events().empty());
    EXPECT_EQ(fabric_qp_state(node.qp()).state, IBV_QPS_RTS);

    post_to_group(node, IBV_WR_SEND, 1); // one more than the queue holds
    const fabric_cq_info send_cq = fabric_cq_state(instance->send_cq);
    EXPECT_TRUE(send_cq.overflowed);
    EXPECT_EQ(send_cq.overruns, 1);
    EXPECT_EQ(send_cq.entries, cqe);
    EXPECT_EQ(fabric_async_events(), std::vector<ibv_event_type>{IBV_EVENT_CQ_ERR});
    const fabric_qp_info qp = fabric_qp_state(node.qp());
    EXPECT_EQ(qp.state, IBV_QPS_ERR);
    EXPECT_EQ(qp.recv_posted, 0);

    // The posted receives come back flushed (the last one held the
    // datagram of the send that overflowed); later posts fail.
    ibv_wc wc[TOTEMIBA_RECV_DEPTH_DEFAULT];
    ASSERT_EQ(ibv_poll_cq(instance->recv_cq, TOTEMIBA_RECV_DEPTH_DEFAULT, wc),
              TOTEMIBA_RECV_DEPTH_DEFAULT);
    EXPECT_EQ(wc[0].status, IBV_WC_SUCCESS);
    for (int i = 1; i < TOTEMIBA_RECV_DEPTH_DEFAULT; i++) {
        EXPECT_EQ(wc[i].status, IBV_WC_WR_FLUSH_ERR) << i;
    }
    EXPECT_EQ(mcast_recv_buf_post(instance, static_cast<mcast_recv_buf *>(wrid2void(wc[0].wr_id))),
              EINVAL);
    stdout_capture quiet;
    EXPECT_EQ(totemiba_mcast_flush_send(node.handle, "x", 1), EINVAL);
    quiet.finish();
}

} // namespace
