// guest_probe ADDRESS: what the real verbs stack does with the datagrams the
// transport sends. Joins 239.255.1.1:5405 through the connection manager on
// ADDRESS as the transport does (UDP port space, one UD queue pair), then
// sends to the group and reports, one "key value" line each, the join
// event's parameters and every field of the work completions that follow:
//
//   test 9-byte SEND_WITH_IMM with the own QPN as immediate data
//   plain 9-byte SEND without immediate data
//   mtu   a SEND of exactly the port's active MTU
//   big   a SEND of twice the port's active MTU
//
// Completions are polled (no completion channel), each case until its send
// has completed and any receive has had a second to arrive.

#include <rdma/rdma_cma.h>
#include <infiniband/verbs.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{

constexpr char GROUP[] = "239.255.1.1";
constexpr std::uint16_t PORT = 5405;
constexpr int RESOLVE_TIMEOUT_MS = 5000;
constexpr int GRH_BYTES = 40;
// One area holds the 40-byte GRH plus 8192 bytes of payload. The longest send is twice the active
// MTU, so a port with a 4096-byte MTU fills the payload part exactly: 2 * 4096 = 8192.
constexpr int AREA_BYTES = 8192 + GRH_BYTES;
constexpr int RECEIVES = 16;
constexpr int CQ_ENTRIES = 64;
constexpr int SENDS = 8;
constexpr auto SETTLE = std::chrono::seconds(1);

// Reads errno, so it must be called before anything else can change it. The 1 it returns becomes
// the exit status of main.
int fail(const char *what)
{
    std::printf("error %s: %s\n", what, std::strerror(errno));
    return 1;
}

const char *event_name(rdma_cm_event_type type)
{
    return rdma_event_str(type);
}

// Prints the fields as the completion holds them, whatever the status. For a status other than
// success, verbs defines only wr_id, status, qp_num and vendor_err, so the other lines then carry
// no meaning.
void print_wc(const char *label, int index, const ibv_wc &wc, bool receive)
{
    std::printf("%s.wc%d.queue %s\n", label, index, receive ? "recv" : "send");
    std::printf("%s.wc%d.status %d (%s)\n", label, index, wc.status, ibv_wc_status_str(wc.status));
    std::printf("%s.wc%d.opcode %d\n", label, index, wc.opcode);
    std::printf("%s.wc%d.byte_len %u\n", label, index, wc.byte_len);
    std::printf("%s.wc%d.wc_flags 0x%x grh=%d with_imm=%d\n", label, index, wc.wc_flags,
                (wc.wc_flags & IBV_WC_GRH) != 0, (wc.wc_flags & IBV_WC_WITH_IMM) != 0);
    // The immediate travels in network order. run_case sends htonl of the QPN, so for the
    // program's own datagram this number equals the qp.qp_num line.
    std::printf("%s.wc%d.imm_data_host_order %u\n", label, index, ntohl(wc.imm_data));
    std::printf("%s.wc%d.qp_num %u\n", label, index, wc.qp_num);
    std::printf("%s.wc%d.src_qp %u\n", label, index, wc.src_qp);
    std::printf("%s.wc%d.slid %u sl %u dlid_path_bits %u pkey_index %u\n", label, index, wc.slid,
                wc.sl, wc.dlid_path_bits, wc.pkey_index);
}

// State that main fills step by step and run_case then uses. The queue pair itself is reached
// through id->qp, and the remote values and the address handle exist only after the join event.
struct Probe {
    rdma_event_channel *channel = nullptr;
    rdma_cm_id *id = nullptr;
    ibv_pd *pd = nullptr;
    ibv_cq *send_cq = nullptr;
    ibv_cq *recv_cq = nullptr;
    ibv_mr *mr = nullptr;
    char *area = nullptr;
    ibv_ah *ah = nullptr;
    std::uint32_t remote_qpn = 0;
    std::uint32_t remote_qkey = 0;
};

// Offers one area to the receive queue. The slot number doubles as wr_id, which is how run_case
// finds the bytes of a completed receive and reposts the same area. Returns 0 when posted.
int post_receive(Probe &p, int slot)
{
    ibv_sge sge{};
    sge.addr = reinterpret_cast<std::uintptr_t>(p.area + slot * AREA_BYTES);
    sge.length = AREA_BYTES;
    sge.lkey = p.mr->lkey;
    ibv_recv_wr wr{};
    wr.wr_id = static_cast<std::uint64_t>(slot);
    wr.sg_list = &sge;
    wr.num_sge = 1;
    ibv_recv_wr *bad = nullptr;
    return ibv_post_recv(p.id->qp, &wr, &bad);
}

// One case: post one send of LENGTH bytes, then report every completion of
// either queue until the send has completed and the receive side has been
// quiet for a second.
void run_case(Probe &p, const char *label, std::uint32_t length, bool with_imm)
{
    // Slot 16 is the seventeenth area, which main allocates but never posts as a receive, so an
    // arriving datagram cannot overwrite the bytes being sent or compared.
    const int slot = RECEIVES; // the send area follows the receive areas
    char *buffer = p.area + slot * AREA_BYTES;
    std::memset(buffer, 0, length);
    // Nine bytes are the eight letters and their terminating NUL. In longer sends the rest stays
    // zero from the memset.
    std::memcpy(buffer, "asdfasdf", length < 9 ? length : 9);
    ibv_sge sge{};
    sge.addr = reinterpret_cast<std::uintptr_t>(buffer);
    sge.length = length;
    sge.lkey = p.mr->lkey;
    ibv_send_wr wr{};
    wr.wr_id = 1000;
    wr.sg_list = &sge;
    wr.num_sge = 1;
    wr.opcode = with_imm ? IBV_WR_SEND_WITH_IMM : IBV_WR_SEND;
    // The queue pair is created without sq_sig_all, so a successful send gives a completion only
    // when asked to. Without this flag the loop below would run to its ten-second limit.
    wr.send_flags = IBV_SEND_SIGNALED;
    // Set in both cases, but a plain SEND does not carry it.
    wr.imm_data = htonl(p.id->qp->qp_num);
    wr.wr.ud.ah = p.ah;
    wr.wr.ud.remote_qpn = p.remote_qpn;
    wr.wr.ud.remote_qkey = p.remote_qkey;
    ibv_send_wr *bad = nullptr;
    const int res = ibv_post_send(p.id->qp, &wr, &bad);
    std::printf("%s.post_send %d length %u\n", label, res, length);
    if (res != 0) {
        // A refused send yields no completion to wait for, so the case ends here without an order
        // line.
        return;
    }
    bool sent = false;
    int index = 0;
    auto quiet_since = std::chrono::steady_clock::now();
    // Bounds the case when the send never completes, or when steady traffic from the group keeps
    // resetting the quiet time.
    const auto give_up = quiet_since + std::chrono::seconds(10);
    std::string order;
    while (std::chrono::steady_clock::now() < give_up) {
        ibv_wc wc{};
        if (ibv_poll_cq(p.send_cq, 1, &wc) == 1) {
            print_wc(label, index++, wc, false);
            // Records the order in which polling saw the completions, not a measured arrival
            // order: the send queue is looked at first, so if both are ready the send is listed
            // first.
            order += order.empty() ? "send" : ",send";
            sent = true;
            quiet_since = std::chrono::steady_clock::now();
            continue;
        }
        if (ibv_poll_cq(p.recv_cq, 1, &wc) == 1) {
            print_wc(label, index++, wc, true);
            order += order.empty() ? "recv" : ",recv";
            // On a UD queue pair byte_len counts the 40 bytes reserved for the GRH: a 9-byte
            // datagram completes with 49.
            if (wc.status == IBV_WC_SUCCESS && wc.byte_len >= GRH_BYTES) {
                const auto *grh = reinterpret_cast<const unsigned char *>(
                    p.area + static_cast<int>(wc.wr_id) * AREA_BYTES);
                std::printf("%s.wc%d.grh", label, index - 1);
                for (int i = 0; i < GRH_BYTES; ++i) {
                    std::printf("%s%02x", i % 4 == 0 ? " " : "", grh[i]);
                }
                // The index was already advanced by the print_wc call, hence the minus one. A
                // match means equal length and bytes; it does not say who sent the datagram, for
                // which src_qp is printed.
                std::printf("\n%s.wc%d.payload_matches %d\n", label, index - 1,
                            wc.byte_len - GRH_BYTES == length &&
                                std::memcmp(grh + GRH_BYTES, buffer, length) == 0);
            }
            (void)post_receive(p, static_cast<int>(wc.wr_id));
            quiet_since = std::chrono::steady_clock::now();
            continue;
        }
        if (sent && std::chrono::steady_clock::now() - quiet_since > SETTLE) {
            break;
        }
    }
    std::printf("%s.order %s\n", label, order.empty() ? "none" : order.c_str());
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering even into a file or pipe, so the lines already reported survive if the
    // program is stopped midway.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s ADDRESS\n", argv[0]);
        return 2;
    }
    sockaddr_in src{};
    src.sin_family = AF_INET;
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_port = htons(PORT);
    if (inet_pton(AF_INET, argv[1], &src.sin_addr) != 1 ||
        inet_pton(AF_INET, GROUP, &dst.sin_addr) != 1) {
        std::fprintf(stderr, "bad address\n");
        return 2;
    }

    Probe p;
    p.channel = rdma_create_event_channel();
    if (p.channel == nullptr) {
        return fail("rdma_create_event_channel");
    }
    if (rdma_create_id(p.channel, &p.id, nullptr, RDMA_PS_UDP) != 0) {
        return fail("rdma_create_id");
    }
    // Resolution binds the id to the device that owns ADDRESS. The id's verbs context and port
    // number, used from here on, depend on it.
    if (rdma_resolve_addr(p.id, reinterpret_cast<sockaddr *>(&src),
                          reinterpret_cast<sockaddr *>(&dst), RESOLVE_TIMEOUT_MS) != 0) {
        return fail("rdma_resolve_addr");
    }
    rdma_cm_event *event = nullptr;
    if (rdma_get_cm_event(p.channel, &event) != 0) {
        return fail("rdma_get_cm_event");
    }
    std::printf("event %s status %d\n", event_name(event->event), event->status);
    rdma_ack_cm_event(event);

    ibv_port_attr port{};
    if (ibv_query_port(p.id->verbs, p.id->port_num, &port) != 0) {
        return fail("ibv_query_port");
    }
    // active_mtu is an enumeration, not a size: IBV_MTU_1024 is 3, and 128 << 3 = 1024.
    const std::uint32_t mtu_bytes = 128U << port.active_mtu;
    std::printf("port.active_mtu %u\n", mtu_bytes);

    p.pd = ibv_alloc_pd(p.id->verbs);
    // With separate completion queues, run_case knows whether a completion is a send or a receive
    // without trusting its opcode.
    p.send_cq = ibv_create_cq(p.id->verbs, CQ_ENTRIES, nullptr, nullptr, 0);
    p.recv_cq = ibv_create_cq(p.id->verbs, CQ_ENTRIES, nullptr, nullptr, 0);
    if (p.pd == nullptr || p.send_cq == nullptr || p.recv_cq == nullptr) {
        return fail("pd/cq");
    }
    ibv_qp_init_attr attr{};
    attr.send_cq = p.send_cq;
    attr.recv_cq = p.recv_cq;
    attr.cap.max_send_wr = SENDS;
    attr.cap.max_recv_wr = RECEIVES;
    attr.cap.max_send_sge = 1;
    attr.cap.max_recv_sge = 1;
    attr.qp_type = IBV_QPT_UD;
    if (rdma_create_qp(p.id, p.pd, &attr) != 0) {
        return fail("rdma_create_qp");
    }
    std::printf("qp.qp_num %u\n", p.id->qp->qp_num);
    const std::size_t bytes = static_cast<std::size_t>(RECEIVES + 1) * AREA_BYTES;
    p.area = static_cast<char *>(std::calloc(1, bytes));
    // A plain int: ibv_reg_mr masks the flags with another enumeration's value.
    constexpr int access = IBV_ACCESS_LOCAL_WRITE;
    // The device writes arriving datagrams into this memory, which needs local write access. One
    // registration covers the receive areas and the send area, so all requests share one lkey.
    p.mr = p.area != nullptr ? ibv_reg_mr(p.pd, p.area, bytes, access) : nullptr;
    if (p.mr == nullptr) {
        return fail("ibv_reg_mr");
    }
    // Receives are posted before the join because a UD datagram that finds no posted receive is
    // dropped.
    for (int slot = 0; slot < RECEIVES; ++slot) {
        if (post_receive(p, slot) != 0) {
            return fail("ibv_post_recv");
        }
    }

    if (rdma_join_multicast(p.id, reinterpret_cast<sockaddr *>(&dst), nullptr) != 0) {
        return fail("rdma_join_multicast");
    }
    if (rdma_get_cm_event(p.channel, &event) != 0) {
        return fail("rdma_get_cm_event");
    }
    std::printf("event %s status %d\n", event_name(event->event), event->status);
    if (event->event != RDMA_CM_EVENT_MULTICAST_JOIN) {
        return 1;
    }
    // A reference into the event, valid only until the event is acknowledged; the numbers needed
    // later are copied into p.
    rdma_ud_param &ud = event->param.ud;
    p.remote_qpn = ud.qp_num;
    p.remote_qkey = ud.qkey;
    std::printf("join.qp_num 0x%x\n", ud.qp_num);
    std::printf("join.qkey 0x%x\n", ud.qkey);
    std::printf("join.ah.is_global %u dlid %u sl %u port_num %u static_rate %u\n",
                ud.ah_attr.is_global, ud.ah_attr.dlid, ud.ah_attr.sl, ud.ah_attr.port_num,
                ud.ah_attr.static_rate);
    char dgid[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, ud.ah_attr.grh.dgid.raw, dgid, sizeof dgid);
    std::printf("join.ah.grh dgid %s sgid_index %u hop_limit %u traffic_class %u flow_label %u\n",
                dgid, ud.ah_attr.grh.sgid_index, ud.ah_attr.grh.hop_limit,
                ud.ah_attr.grh.traffic_class, ud.ah_attr.grh.flow_label);
    // Must precede the acknowledgement, because ah_attr lies inside the event.
    p.ah = ibv_create_ah(p.pd, &ud.ah_attr);
    rdma_ack_cm_event(event);
    if (p.ah == nullptr) {
        return fail("ibv_create_ah");
    }

    // The cases run one after another on the same queue pair, and a late receive is reported under
    // whichever case is then polling. Their results appear only in the output: the exit status is
    // 0 even when a send fails.
    run_case(p, "test", 9, true);
    run_case(p, "plain", 9, false);
    run_case(p, "mtu", mtu_bytes, true);
    run_case(p, "big", 2 * mtu_bytes, true);
    std::printf("done\n");
    return 0;
}
