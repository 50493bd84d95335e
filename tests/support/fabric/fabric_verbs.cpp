// Simulated RDMA fabric: the libibverbs entry points and the device
// context's operations, with unreliable-datagram delivery to groups.

#include "tests/support/fabric/fabric_internal.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace
{

constexpr std::size_t GRH_SIZE = sizeof(ibv_grh);
// RoCEv2 over IPv4: the receive area's 40 header bytes hold the IPv4 header
// in their last 20, the first 20 are zero.
constexpr std::size_t IPV4_HEADER_OFFSET = GRH_SIZE - sizeof(iphdr);
static_assert(sizeof(iphdr) == 20);
constexpr unsigned IPV4_VERSION = 4;
// The header length field counts 32-bit words: 20 / 4 = 5, a header without options.
constexpr unsigned IPV4_HEADER_WORDS = sizeof(iphdr) / 4;
// What the IPv4 datagram carries besides the payload: UDP header, base
// transport header, datagram extended header, invariant CRC; the immediate
// data when there is any; the payload padded to a multiple of 4 bytes.
constexpr std::uint32_t UDP_HEADER_SIZE = 8;
constexpr std::uint32_t BTH_SIZE = 12;
constexpr std::uint32_t DETH_SIZE = 8;
constexpr std::uint32_t IMMDT_SIZE = 4;
constexpr std::uint32_t ICRC_SIZE = 4;
constexpr std::uint32_t PAYLOAD_PAD = 4;

// Each step of the enum doubles the size: IBV_MTU_1024 is two above IBV_MTU_256, so 256 << 2 =
// 1024.
constexpr std::uint32_t mtu_bytes(ibv_mtu mtu)
{
    constexpr std::uint32_t IBV_MTU_256_BYTES = 256;
    return IBV_MTU_256_BYTES << (static_cast<int>(mtu) - static_cast<int>(IBV_MTU_256));
}
// A datagram that fits the largest MTU fits the frame below.
static_assert(mtu_bytes(IBV_MTU_4096) == FABRIC_MTU_MAX_BYTES);

fabric_device *device_of(ibv_context *context)
{
    return reinterpret_cast<fabric_device *>(context);
}

fabric_cq *cq_of(ibv_cq *cq)
{
    return reinterpret_cast<fabric_cq *>(cq);
}

fabric_qp *qp_of(ibv_qp *qp)
{
    return reinterpret_cast<fabric_qp *>(qp);
}

// The registration that `lkey` names, if it covers [addr, addr + length).
const fabric_mr *mr_covering(std::uint32_t lkey, std::uint64_t addr, std::uint64_t length)
{
    const fabric_state &f = fabric();
    // Keys are list positions counted from the base: 0x1002 names entry 2. The lower bound is
    // tested first, since the unsigned subtraction would wrap for a smaller key.
    if (lkey < FABRIC_LKEY_BASE || lkey - FABRIC_LKEY_BASE >= f.mrs.size()) {
        return nullptr;
    }
    const fabric_mr *mr = f.mrs[lkey - FABRIC_LKEY_BASE];
    const auto start = reinterpret_cast<std::uintptr_t>(mr->mr.addr);
    // The range has to lie within this one registration; ending exactly at its end still counts as
    // covered.
    if (addr < start || addr + length > start + mr->mr.length) {
        return nullptr;
    }
    return mr;
}

// Declared ahead because three functions call in a circle: cq_push finds a full queue, cq_overflow
// fails its queue pairs, and qp_error flushes their receives through cq_push.
void cq_push(fabric_cq *cq, const ibv_wc &wc);

bool recv_take(fabric_qp *qp, fabric_recv_slot *slot);

// A queue pair in the error state: its posted receives are flushed.
void qp_error(fabric_qp *qp)
{
    if (qp->qp.state == IBV_QPS_ERR) {
        return;
    }
    // Set before the flush: a completion pushed below can overflow a queue and lead back here for
    // this queue pair, and the test above then ends the recursion.
    qp->qp.state = IBV_QPS_ERR;
    fabric_recv_slot slot;
    // Flushed oldest first. When the receive queue is the one that overflowed, these completions
    // are lost in turn and add to its overruns.
    while (recv_take(qp, &slot)) {
        ibv_wc wc;
        std::memset(&wc, 0, sizeof(wc));
        wc.wr_id = slot.wr_id;
        wc.status = IBV_WC_WR_FLUSH_ERR;
        wc.opcode = IBV_WC_RECV;
        wc.qp_num = qp->qp.qp_num;
        cq_push(cq_of(qp->qp.recv_cq), wc);
    }
}

// A completion for a full queue: lost, and the queue is in error for good,
// as an adapter has it; so is every queue pair that completes into it.
void cq_overflow(fabric_cq *cq)
{
    // Each lost completion counts, but the steps after the test run once per queue, so it raises a
    // single asynchronous event.
    cq->overruns++;
    if (cq->overflowed) {
        return;
    }
    // Must precede the loop, whose flushes may push into this same queue: they then stop at the
    // test above.
    cq->overflowed = true;
    fabric().async_events.push_back(IBV_EVENT_CQ_ERR);
    for (fabric_qp *qp : fabric().qps) {
        // Either side is enough, so an overflow of the send queue also flushes the receives, into
        // a separate receive queue if there is one.
        if (qp->qp.send_cq == &cq->cq || qp->qp.recv_cq == &cq->cq) {
            qp_error(qp);
        }
    }
}

void cq_push(fabric_cq *cq, const ibv_wc &wc)
{
    if (cq->overflowed || cq->count == cq->cq.cqe) {
        cq_overflow(cq);
        return;
    }
    // The tail lies count entries after the head, modulo the size: head 13 with 4 entries in a
    // ring of 15 writes entry 2.
    cq->ring[(cq->head + cq->count) % cq->cq.cqe] = wc;
    cq->count++;
    // One event per arming, as a real queue raises it.
    if (cq->armed && cq->cq.channel != nullptr) {
        // Spent by this completion: the next event needs another ibv_req_notify_cq.
        cq->armed = false;
        auto *channel = reinterpret_cast<fabric_channel *>(cq->cq.channel);
        // Descriptor and list move together, one count per entry, so that ibv_get_cq_event finds
        // an entry for each count it takes.
        if (channel->raised_count < FABRIC_CQ_EVENTS && fabric_event_signal(channel->write_fd)) {
            channel->raised[(channel->raised_head + channel->raised_count) % FABRIC_CQ_EVENTS] =
                &cq->cq;
            channel->raised_count++;
            cq->events_raised++;
        }
    }
}

// Receives are consumed in the order posted, and the slot is copied out so that its place can be
// posted again. A ring of capacity 0 returns at the test, before the modulo.
bool recv_take(fabric_qp *qp, fabric_recv_slot *slot)
{
    if (qp->recv_count == 0) {
        return false;
    }
    *slot = qp->recv_ring[qp->recv_head];
    qp->recv_head = (qp->recv_head + 1) % static_cast<int>(qp->recv_capacity);
    qp->recv_count--;
    return true;
}

// Write `length` bytes of `frame` across the receive's elements.
ibv_wc_status scatter(const fabric_recv_slot &slot, const unsigned char *frame, std::size_t length)
{
    // Elements are filled in order: 140 bytes over elements of 40 and 4096 put the header area in
    // the first and the 100 payload bytes in the second.
    std::size_t done = 0;
    for (int i = 0; i < slot.num_sge && done < length; i++) {
        const ibv_sge &sge = slot.sge[i];
        // The registration must cover the whole element, not just the part to be written, and must
        // allow local writes.
        const fabric_mr *mr = mr_covering(sge.lkey, sge.addr, sge.length);
        if (mr == nullptr || (mr->access & IBV_ACCESS_LOCAL_WRITE) == 0) {
            return IBV_WC_LOC_PROT_ERR;
        }
        const std::size_t part = std::min<std::size_t>(sge.length, length - done);
        std::memcpy(reinterpret_cast<void *>(static_cast<std::uintptr_t>(sge.addr)), frame + done,
                    part);
        done += part;
    }
    // Too little room is an error, although the elements have been filled by then.
    return done == length ? IBV_WC_SUCCESS : IBV_WC_LOC_LEN_ERR;
}

// Uses up one forced status; the caller's status is left alone when none is pending.
bool recv_status_forced(ibv_wc_status *status)
{
    fabric_state &f = fabric();
    if (f.recv_status_times == 0) {
        return false;
    }
    f.recv_status_times--;
    *status = f.recv_status;
    return true;
}

// The Internet checksum, taken while the check field is still zero. Carries above 16 bits are
// folded back in: 0x2ABCD becomes 0xABCD + 2 = 0xABCF, whose complement is 0x5430. The words are
// read as big-endian, hence the htons at the end.
std::uint16_t ipv4_checksum(const iphdr &header)
{
    unsigned char bytes[sizeof(header)];
    std::memcpy(bytes, &header, sizeof(header));
    std::uint32_t sum = 0;
    for (std::size_t i = 0; i < sizeof(bytes); i += 2) {
        sum += static_cast<std::uint32_t>(bytes[i] << 8 | bytes[i + 1]);
    }
    while (sum >> 16 != 0) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    return htons(static_cast<std::uint16_t>(~sum));
}

// The IPv4 header of the datagram that carries `length` payload bytes of
// `wr` from `sender` to `group`, as rxe builds it: TTL and TOS from the
// address handle, DF set, the identification counted per device, the
// checksum computed.
iphdr ipv4_header(const fabric_qp *sender, const fabric_group *group, std::uint32_t length,
                  const ibv_send_wr *wr)
{
    const auto *ah = reinterpret_cast<const fabric_ah *>(wr->wr.ud.ah);
    fabric_device *device = device_of(sender->qp.context);
    // Rounds up to a multiple of 4: 5 becomes 8, while 0 and 8 stay.
    const std::uint32_t padded = (length + PAYLOAD_PAD - 1) / PAYLOAD_PAD * PAYLOAD_PAD;
    const std::uint32_t immediate = wr->opcode == IBV_WR_SEND_WITH_IMM ? IMMDT_SIZE : 0;
    iphdr header;
    std::memset(&header, 0, sizeof(header));
    header.version = IPV4_VERSION;
    header.ihl = IPV4_HEADER_WORDS;
    header.tos = ah->attr.grh.traffic_class;
    // With 5 payload bytes and immediate data: 20 + 8 + 12 + 8 + 4 + 8 + 4 = 64. The padding
    // counts here, whereas the receiver's byte_len goes by the unpadded length.
    header.tot_len = htons(static_cast<std::uint16_t>(sizeof(iphdr) + UDP_HEADER_SIZE + BTH_SIZE +
                                                      DETH_SIZE + immediate + padded + ICRC_SIZE));
    // One number per datagram, shared by all its receivers since send_one builds the header once.
    // It is 16 bits wide and wraps to 0 after 65535.
    header.id = htons(device->next_ip_id++);
    header.frag_off = htons(IP_DF);
    header.ttl = ah->attr.grh.hop_limit;
    header.protocol = IPPROTO_UDP;
    header.saddr = device->address.s_addr;
    header.daddr = group->addr.s_addr;
    // Comes last, when the fields it sums are final.
    header.check = ipv4_checksum(header);
    return header;
}

const fabric_group *group_of_ah(const fabric_ah *ah)
{
    // Without a global route the GID is not in use, so no group can match and send_one delivers to
    // nobody.
    if (ah->attr.is_global == 0) {
        return nullptr;
    }
    for (const fabric_group *group : fabric().groups) {
        if (std::memcmp(group->mgid.raw, ah->attr.grh.dgid.raw, sizeof(group->mgid.raw)) == 0) {
            return group;
        }
    }
    return nullptr;
}

// One accepted request: gather, deliver to the group, complete if signalled.
void send_one(fabric_qp *qp, const ibv_send_wr *wr)
{
    fabric_state &f = fabric();
    f.last_send.wr = *wr;
    // The copied request still points at the caller's element list, so the first element is saved
    // beside it. Both are recorded before size, memory and destination are checked:
    // fabric_last_send also shows datagrams that reach nobody.
    f.last_send.sge = wr->num_sge > 0 ? wr->sg_list[0] : ibv_sge{};
    f.last_send.qp_num = qp->qp.qp_num;
    qp->sends++;

    // Kept in 64 bits, so that the sum of several 32-bit lengths cannot wrap and pass for a small
    // datagram.
    std::uint64_t total = 0;
    for (int i = 0; i < wr->num_sge; i++) {
        total += wr->sg_list[i].length;
    }
    // A datagram larger than the port's MTU is not sent, and yet its send
    // succeeds: rxe, as the InfiniBand rules for UD have it, emits nothing
    // and reports no error.
    const bool fits = total <= mtu_bytes(f.active_mtu);
    const auto length = static_cast<std::uint32_t>(total);

    // The datagram as every receiver gets it: header area, then payload.
    static unsigned char frame[GRH_SIZE + FABRIC_MTU_MAX_BYTES];
    ibv_wc_status status = IBV_WC_SUCCESS;
    std::uint32_t gathered = 0;
    // The fits test guards the copy, as the frame has room for 4096 payload bytes. An element
    // outside its registration ends the gathering, and the status then keeps the datagram from
    // being delivered. Reading asks for a registration but for no access flag.
    for (int i = 0; fits && i < wr->num_sge; i++) {
        const ibv_sge &sge = wr->sg_list[i];
        if (mr_covering(sge.lkey, sge.addr, sge.length) == nullptr) {
            status = IBV_WC_LOC_PROT_ERR;
            break;
        }
        std::memcpy(frame + GRH_SIZE + gathered,
                    reinterpret_cast<const void *>(static_cast<std::uintptr_t>(sge.addr)),
                    sge.length);
        gathered += sge.length;
    }

    const auto *ah = reinterpret_cast<const fabric_ah *>(wr->wr.ud.ah);
    // Looked up at each send by the handle's GID. No match is no error: nothing is delivered and
    // the status stays as it is.
    const fabric_group *group = group_of_ah(ah);
    // A datagram with another Q_Key than the group's is dropped by every
    // receiver, silently.
    if (fits && status == IBV_WC_SUCCESS && group != nullptr &&
        wr->wr.ud.remote_qpn == FABRIC_MCAST_QPN && wr->wr.ud.remote_qkey == RDMA_UDP_QKEY) {
        // The buffer is static and may still have the previous datagram's header in it.
        std::memset(frame, 0, GRH_SIZE);
        const iphdr header = ipv4_header(qp, group, length, wr);
        std::memcpy(frame + IPV4_HEADER_OFFSET, &header, sizeof(header));
        // The sender receives its own datagram too if it joined the group. Each member passes the
        // fault hook separately.
        for (int i = 0; i < group->member_count; i++) {
            fabric_faults_deliver(group->members[i], qp, frame, length, wr);
        }
    }

    if (f.send_status_times != 0) {
        // Replaces the status after delivery, so receivers may have a datagram whose send is
        // reported as failed.
        f.send_status_times--;
        status = f.send_status;
    }
    if ((wr->send_flags & IBV_SEND_SIGNALED) != 0 || qp->init_attr.sq_sig_all != 0) {
        ibv_wc wc;
        std::memset(&wc, 0, sizeof(wc));
        wc.wr_id = wr->wr_id;
        wc.status = status;
        wc.opcode = IBV_WC_SEND;
        wc.byte_len = length;
        wc.qp_num = qp->qp.qp_num;
        if (wr->opcode == IBV_WR_SEND_WITH_IMM) {
            wc.wc_flags = IBV_WC_WITH_IMM; // the immediate data stays 0
        }
        // Counted before the push and taken off in fabric_poll_cq when the completion is read, so
        // a completion lost to an overflow stays outstanding.
        qp->send_outstanding++;
        cq_push(cq_of(qp->qp.send_cq), wc);
    }
}

int fabric_post_send(ibv_qp *ibqp, ibv_send_wr *wr, ibv_send_wr **bad_wr)
{
    fabric_qp *qp = qp_of(ibqp);
    int error = 0;
    // A failure of the whole call: nothing is sent, and bad_wr gets the first request. The error
    // is the return value; errno is not set.
    if (fabric_fails(FABRIC_IBV_POST_SEND, &error)) {
        if (bad_wr != nullptr) {
            *bad_wr = wr;
        }
        return error;
    }
    // Requests ahead of a refused one stay sent: of three with the second refused, the first is
    // delivered, bad_wr gets the second, and the third is not looked at.
    for (; wr != nullptr; wr = wr->next) {
        // The injected refusal is the last test, so its countdown moves only for requests that
        // pass the others.
        int refused = 0;
        if (wr->opcode != IBV_WR_SEND && wr->opcode != IBV_WR_SEND_WITH_IMM) {
            refused = EINVAL;
        } else if (wr->num_sge < 0 ||
                   wr->num_sge > static_cast<int>(qp->init_attr.cap.max_send_sge) ||
                   wr->num_sge > FABRIC_MAX_SGE || wr->wr.ud.ah == nullptr) {
            refused = EINVAL;
        } else if (qp->qp.state == IBV_QPS_ERR) {
            refused = EINVAL;
        } else {
            (void)fabric_request_fails(FABRIC_IBV_POST_SEND, &refused);
        }
        // Delivery and completion are immediate here: the request's slot in
        // the send queue is free again before the next one is looked at.
        if (refused != 0) {
            if (bad_wr != nullptr) {
                *bad_wr = wr;
            }
            return refused;
        }
        send_one(qp, wr);
    }
    return 0;
}

int fabric_post_recv(ibv_qp *ibqp, ibv_recv_wr *wr, ibv_recv_wr **bad_wr)
{
    fabric_qp *qp = qp_of(ibqp);
    int error = 0;
    if (fabric_fails(FABRIC_IBV_POST_RECV, &error)) {
        if (bad_wr != nullptr) {
            *bad_wr = wr;
        }
        return error;
    }
    const int capacity = static_cast<int>(qp->recv_capacity);
    for (; wr != nullptr; wr = wr->next) {
        int refused = 0;
        // The FABRIC_MAX_SGE limit protects the slot's fixed element array, whatever the queue
        // pair asked for. Registrations are not checked here but in scatter, when a datagram
        // arrives.
        if (wr->num_sge < 0 || wr->num_sge > static_cast<int>(qp->init_attr.cap.max_recv_sge) ||
            wr->num_sge > FABRIC_MAX_SGE || qp->qp.state == IBV_QPS_ERR) {
            refused = EINVAL;
        } else if (qp->recv_count == capacity) {
            // Tested before the slot is computed: with capacity 0 nothing gets past this point, so
            // the modulo below is not reached.
            refused = ENOMEM;
        } else {
            (void)fabric_request_fails(FABRIC_IBV_POST_RECV, &refused);
        }
        if (refused != 0) {
            if (bad_wr != nullptr) {
                *bad_wr = wr;
            }
            return refused;
        }
        // The tail of the ring: head 6 with 3 posted in a ring of 8 gives slot 1.
        fabric_recv_slot &slot = qp->recv_ring[(qp->recv_head + qp->recv_count) % capacity];
        slot.wr_id = wr->wr_id;
        slot.num_sge = wr->num_sge;
        // The elements are copied, so the caller may reuse the request after the call; the buffers
        // they name must last until the completion.
        for (int i = 0; i < wr->num_sge; i++) {
            slot.sge[i] = wr->sg_list[i];
        }
        qp->recv_count++;
    }
    return 0;
}

int fabric_poll_cq(ibv_cq *ibcq, int num_entries, ibv_wc *wc)
{
    fabric_cq *cq = cq_of(ibcq);
    int error = 0;
    if (fabric_fails(FABRIC_IBV_POLL_CQ, &error)) {
        // Negative, to be told from a count of completions; 0 means that the queue was empty.
        return -error;
    }
    int taken = 0;
    while (taken < num_entries && cq->count > 0) {
        wc[taken] = cq->ring[cq->head];
        cq->head = (cq->head + 1) % cq->cq.cqe;
        cq->count--;
        // A send's queue slot is free once its completion is taken. Numbers
        // are unique on a device only.
        if (wc[taken].opcode == IBV_WC_SEND) {
            for (fabric_qp *qp : fabric().qps) {
                // The first queue pair of two devices is number 17 on both, so the number alone
                // could take the count off the wrong one.
                if (qp->qp.context == ibcq->context && qp->qp.qp_num == wc[taken].qp_num) {
                    qp->send_outstanding--;
                }
            }
        }
        taken++;
    }
    return taken;
}

int fabric_req_notify_cq(ibv_cq *ibcq, int solicited_only)
{
    fabric_cq *cq = cq_of(ibcq);
    int error = 0;
    if (fabric_fails(FABRIC_IBV_REQ_NOTIFY_CQ, &error)) {
        return error;
    }
    // Arming does not look at what is already queued: an event comes from the next cq_push. A
    // caller has to poll once more after arming, or it may wait while completions lie unread.
    cq->armed = true;
    // Kept for fabric_cq_state; cq_push raises the event whatever this value is.
    cq->last_solicited_only = solicited_only;
    return 0;
}

} // namespace

// One datagram into the oldest receive posted on `receiver`: `frame` holds
// the header area and `length` payload bytes after it.
void fabric_deliver(fabric_qp *receiver, const fabric_qp *sender, const unsigned char *frame,
                    std::uint32_t length, const ibv_send_wr *wr)
{
    fabric_recv_slot slot;
    // Without a posted receive the datagram is lost and counted at the receiver, and the sender's
    // completion does not change. The state is tested first, so that the error state takes no
    // receive.
    if (receiver->qp.state == IBV_QPS_ERR || !recv_take(receiver, &slot)) {
        receiver->datagrams_dropped++;
        return;
    }
    ibv_wc wc;
    std::memset(&wc, 0, sizeof(wc));
    wc.wr_id = slot.wr_id;
    wc.opcode = IBV_WC_RECV;
    wc.qp_num = receiver->qp.qp_num;
    wc.src_qp = sender->qp.qp_num;
    // Tells the consumer that the first 40 bytes of the buffer are the header area.
    wc.wc_flags = IBV_WC_GRH;
    if (wr->opcode == IBV_WR_SEND_WITH_IMM) {
        wc.wc_flags |= IBV_WC_WITH_IMM;
        wc.imm_data = wr->imm_data;
    }
    // A forced status skips the scatter: the receive is consumed and completes with its buffers
    // untouched and byte_len 0.
    if (recv_status_forced(&wc.status)) {
        cq_push(cq_of(receiver->qp.recv_cq), wc);
        return;
    }

    // The header area counts as received: 100 payload bytes need 140 bytes of room and are
    // reported as 140.
    wc.status = scatter(slot, frame, GRH_SIZE + length);
    if (wc.status == IBV_WC_SUCCESS) {
        wc.byte_len = static_cast<std::uint32_t>(GRH_SIZE + length);
    }
    cq_push(cq_of(receiver->qp.recv_cq), wc);
}

ibv_context *fabric_device_of(in_addr address)
{
    fabric_state &f = fabric();
    for (fabric_device *device : f.devices) {
        if (device->address.s_addr == address.s_addr) {
            return &device->context;
        }
    }
    auto *device = new fabric_device{};
    fabric_keep(device);
    // The inline verbs in verbs.h, such as ibv_post_send and ibv_poll_cq, call through this table,
    // which is how a program reaches the functions above.
    device->context.ops.poll_cq = fabric_poll_cq;
    device->context.ops.req_notify_cq = fabric_req_notify_cq;
    device->context.ops.post_send = fabric_post_send;
    device->context.ops.post_recv = fabric_post_recv;
    // Makes 0 the one comp_vector that ibv_create_cq accepts.
    device->context.num_comp_vectors = 1;
    // Set to -1 because the zero left by initialisation is a valid descriptor number.
    device->context.cmd_fd = -1;
    device->context.async_fd = -1;
    device->address = address;
    device->next_qpn = FABRIC_QPN_BASE;
    f.devices.push_back(device);
    return &device->context;
}

ibv_context *fabric_device_default()
{
    const fabric_state &f = fabric();
    if (!f.devices.empty()) {
        return &f.devices.front()->context;
    }
    in_addr none;
    none.s_addr = htonl(INADDR_ANY);
    // The list is empty here, so this device becomes its front, where the next call looks first.
    return fabric_device_of(none);
}

fabric_qp *fabric_qp_create(ibv_pd *pd, const ibv_qp_init_attr *attr)
{
    fabric_state &f = fabric();
    fabric_device *device = device_of(pd->context);
    auto *qp = new fabric_qp{};
    fabric_keep(qp);
    qp->init_attr = *attr;
    // A negative minimum counts as 0, so that the cast to unsigned cannot turn it into a huge
    // size. The receive size has no such minimum.
    qp->send_capacity =
        std::max(attr->cap.max_send_wr, static_cast<std::uint32_t>(std::max(f.min_max_send_wr, 0)));
    qp->recv_capacity = attr->cap.max_recv_wr;
    qp->recv_ring = new fabric_recv_slot[qp->recv_capacity];
    qp->qp.context = pd->context;
    qp->qp.qp_context = attr->qp_context;
    qp->qp.pd = pd;
    qp->qp.send_cq = attr->send_cq;
    qp->qp.recv_cq = attr->recv_cq;
    qp->qp.srq = attr->srq;
    // Counted per device: the first queue pair of each is 17.
    qp->qp.qp_num = device->next_qpn++;
    // Ready at once, with no modify steps through INIT and RTR; posting and delivery ask only that
    // the state is not IBV_QPS_ERR.
    qp->qp.state = IBV_QPS_RTS;
    qp->qp.qp_type = attr->qp_type;
    f.qps.push_back(qp);
    return qp;
}

// Completes the oldest posted receive as the test dictates, past groups, the fault hook and forced
// statuses. The byte_len is reported as given and need not agree with length. Returns -1 when no
// receive is posted.
int fabric_inject_recv(ibv_qp *ibqp, ibv_wc_status status, std::uint32_t byte_len,
                       const void *payload, std::size_t length)
{
    fabric_qp *qp = qp_of(ibqp);
    fabric_recv_slot slot;
    if (!recv_take(qp, &slot)) {
        return -1;
    }
    ibv_wc wc;
    std::memset(&wc, 0, sizeof(wc));
    wc.wr_id = slot.wr_id;
    wc.status = status;
    wc.opcode = IBV_WC_RECV;
    wc.byte_len = byte_len;
    wc.qp_num = qp->qp.qp_num;
    wc.wc_flags = IBV_WC_GRH;
    // Data is written for a successful status alone, and a payload over 4096 bytes would not fit
    // the frame; the completion is pushed either way.
    if (status == IBV_WC_SUCCESS && length <= FABRIC_MTU_MAX_BYTES) {
        static unsigned char frame[GRH_SIZE + FABRIC_MTU_MAX_BYTES];
        std::memset(frame, 0, GRH_SIZE);
        if (length > 0) {
            std::memcpy(frame + GRH_SIZE, payload, length);
        }
        (void)scatter(slot, frame, GRH_SIZE + length);
    }
    cq_push(cq_of(qp->qp.recv_cq), wc);
    return 0;
}

ibv_pd *ibv_alloc_pd(ibv_context *context)
{
    int error = 0;
    // Asked before the arguments are checked, so that a call with bad arguments is counted and
    // logged too.
    if (fabric_fails(FABRIC_IBV_ALLOC_PD, &error)) {
        errno = error;
        return nullptr;
    }
    if (context == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto *pd = new ibv_pd{};
    fabric_keep(pd);
    pd->context = context;
    fabric().pds.push_back(pd);
    return pd;
}

// verbs.h makes ibv_query_port a macro over an inline function that calls
// this compatibility entry point for a context without extended operations,
// as the fabric's are: the parentheses keep the macro from expanding here.
// The port's attributes are those of rxe's one port, with its active MTU.
int(ibv_query_port)(ibv_context *context, std::uint8_t port_num, _compat_ibv_port_attr *port_attr)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_QUERY_PORT, &error)) {
        // Returned as the result, unlike in the creating calls, which set errno and return null.
        return error;
    }
    if (context == nullptr || port_num != FABRIC_PORT_NUM || port_attr == nullptr) {
        return EINVAL;
    }
    auto *attr = reinterpret_cast<ibv_port_attr *>(port_attr);
    // Just these fields are written; the rest stay as the caller had them.
    attr->state = IBV_PORT_ACTIVE;
    attr->max_mtu = IBV_MTU_4096;
    attr->active_mtu = fabric().active_mtu;
    // Two entries, indexes 0 and 1, so that FABRIC_SGID_INDEX is a valid one.
    attr->gid_tbl_len = FABRIC_SGID_INDEX + 1;
    attr->link_layer = IBV_LINK_LAYER_ETHERNET;
    return 0;
}

static ibv_mr *fabric_reg_mr(ibv_pd *pd, void *addr, std::size_t length, int access)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_REG_MR, &error)) {
        errno = error;
        return nullptr;
    }
    if (pd == nullptr || addr == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    fabric_state &f = fabric();
    auto *mr = new fabric_mr{};
    fabric_keep(mr);
    mr->mr.context = pd->context;
    mr->mr.pd = pd;
    // The caller's own memory, not a copy: sends read from it and deliveries write to it, so it
    // must outlive them.
    mr->mr.addr = addr;
    mr->mr.length = length;
    // Derived from the list's length before the push: the third registration gets 0x1002 at index
    // 2. mr_covering relies on this, so entries must keep their places while their keys are in
    // use.
    mr->mr.lkey = static_cast<std::uint32_t>(FABRIC_LKEY_BASE + f.mrs.size());
    mr->mr.rkey = mr->mr.lkey;
    mr->access = access;
    f.mrs.push_back(mr);
    f.last_mr_access = access;
    return &mr->mr;
}

// verbs.h makes ibv_reg_mr a macro over an inline function that calls one
// of these two, depending on the access flags: the parentheses keep the
// macro from expanding here.
ibv_mr *(ibv_reg_mr)(ibv_pd *pd, void *addr, std::size_t length, int access)
{
    return fabric_reg_mr(pd, addr, length, access);
}

ibv_mr *ibv_reg_mr_iova2(ibv_pd *pd, void *addr, std::size_t length, std::uint64_t /*iova*/,
                         unsigned int access)
{
    // The requested I/O address is ignored: elements are matched against the region's own
    // addresses.
    return fabric_reg_mr(pd, addr, length, static_cast<int>(access));
}

ibv_comp_channel *ibv_create_comp_channel(ibv_context *context)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_CREATE_COMP_CHANNEL, &error)) {
        errno = error;
        return nullptr;
    }
    if (context == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    auto *channel = new fabric_channel{};
    fabric_keep(channel);
    // On failure errno is as eventfd left it, and the channel does not enter the state's list.
    if (!fabric_pipe(&channel->channel.fd, &channel->write_fd)) {
        return nullptr;
    }
    channel->channel.context = context;
    fabric().channels.push_back(channel);
    return &channel->channel;
}

ibv_cq *ibv_create_cq(ibv_context *context, int cqe, void *cq_context, ibv_comp_channel *channel,
                      int comp_vector)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_CREATE_CQ, &error)) {
        errno = error;
        return nullptr;
    }
    // A queue of at least one entry also keeps the ring arithmetic from a modulo by zero.
    if (context == nullptr || cqe < 1 || comp_vector < 0 ||
        comp_vector >= context->num_comp_vectors) {
        errno = EINVAL;
        return nullptr;
    }
    // Asking for 10 gives 15; with a minimum of 100 set it gives 100, which is taken as it is,
    // without rounding.
    const int given = std::max(fabric_queue_size(cqe), fabric().min_cqe);
    auto *cq = new fabric_cq{};
    fabric_keep(cq);
    cq->ring = new ibv_wc[static_cast<std::size_t>(given)];
    cq->cq.context = context;
    cq->cq.channel = channel;
    cq->cq.cq_context = cq_context;
    cq->cq.cqe = given;
    cq->cqe_asked = cqe;
    cq->comp_vector = comp_vector;
    if (channel != nullptr) {
        channel->refcnt++; // as libibverbs counts a channel's queues
    }
    fabric().cqs.push_back(cq);
    return &cq->cq;
}

int ibv_get_cq_event(ibv_comp_channel *channel, ibv_cq **cq, void **cq_context)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_GET_CQ_EVENT, &error)) {
        errno = error;
        return -1;
    }
    auto *fc = reinterpret_cast<fabric_channel *>(channel);
    // An empty channel gives EAGAIN at once instead of waiting, and the descriptor is not touched.
    if (fc->raised_count == 0) {
        errno = EAGAIN;
        return -1;
    }
    // Takes one count off the descriptor for the one entry removed below, so that it stays
    // readable while entries remain.
    if (!fabric_event_take(channel->fd)) {
        return -1;
    }
    ibv_cq *raised = fc->raised[fc->raised_head];
    fc->raised_head = (fc->raised_head + 1) % FABRIC_CQ_EVENTS;
    fc->raised_count--;
    // Shown by fabric_cq_state beside events_acked, so a test can compare events taken with events
    // acknowledged.
    cq_of(raised)->events_taken++;
    *cq = raised;
    *cq_context = raised->cq_context;
    return 0;
}

void ibv_ack_cq_events(ibv_cq *cq, unsigned int nevents)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_ACK_CQ_EVENTS, &error)) {
        // The call has no result to report a failure with, so an injected one shows as events that
        // stay unacknowledged.
        return;
    }
    cq_of(cq)->events_acked += nevents;
}

ibv_ah *ibv_create_ah(ibv_pd *pd, ibv_ah_attr *attr)
{
    int error = 0;
    if (fabric_fails(FABRIC_IBV_CREATE_AH, &error)) {
        errno = error;
        return nullptr;
    }
    if (pd == nullptr || attr == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    fabric().last_ah_attr = *attr;
    auto *ah = new fabric_ah{};
    fabric_keep(ah);
    ah->ah.context = pd->context;
    ah->ah.pd = pd;
    // Copied, so the caller's structure need not last. The GID is matched to a group at each send,
    // so a handle can be made before its group exists.
    ah->attr = *attr;
    fabric().ahs.push_back(ah);
    return &ah->ah;
}
