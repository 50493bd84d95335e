// Simulated RDMA fabric: the objects behind the library's handles and the
// fabric's state, shared by its verbs and connection-manager halves. Each
// object embeds the library's record as its first member, so a handle the
// library hands out converts back to the fabric's object. Objects and their
// rings are allocated at creation (with operator new, so that the C heap
// failures the tests inject never hit the fabric) and never freed.
#pragma once

#include "tests/support/fabric/fabric.h"

#include <netinet/in.h>

#include <cstdint>
#include <vector>

inline constexpr int FABRIC_MAX_SGE = 4;
// A port's active MTU: 1024 as rxe has it on a 1500-byte Ethernet, at most
// 4096.
inline constexpr ibv_mtu FABRIC_DEFAULT_MTU = IBV_MTU_1024;
inline constexpr std::uint32_t FABRIC_MTU_MAX_BYTES = 4096;
inline constexpr std::uint32_t FABRIC_MCAST_QPN = 0xFFFFFF;
inline constexpr std::uint32_t FABRIC_LKEY_BASE = 0x1000;
// A device's first queue pair has this number (0 and 1 are its special queue
// pairs, the numbers between are the kernel's).
inline constexpr std::uint32_t FABRIC_QPN_BASE = 17;
inline constexpr std::uint8_t FABRIC_PORT_NUM = 1;
// A join's address handle: the port's GID at this index is its IPv4 address
// (index 0 is the link-local one), and datagrams go out with this TTL.
inline constexpr std::uint8_t FABRIC_SGID_INDEX = 1;
inline constexpr std::uint8_t FABRIC_HOP_LIMIT = 64;
// Members of one group: a cluster of a few thousand nodes in one process.
inline constexpr int FABRIC_MAX_GROUP_MEMBERS = 4096;
// Datagrams held back for reordering at once, over all receivers.
inline constexpr int FABRIC_HELD_MAX = 16;
inline constexpr int FABRIC_CM_QUEUE = 64;
inline constexpr int FABRIC_CM_OUTSTANDING = 16;
inline constexpr std::size_t FABRIC_CALL_LOG = 8192;

// A device, one per local IPv4 address bound (a host's adapter, as far as
// the transport can tell): its queue-pair numbers and the source of the
// datagrams it sends.
struct fabric_device {
    ibv_context context; // first member
    in_addr address;
    std::uint32_t next_qpn;
    std::uint16_t next_ip_id;
};

struct fabric_mr {
    ibv_mr mr;
    int access;
    bool deregistered;
};

// Completion events a channel holds before it is read.
inline constexpr int FABRIC_CQ_EVENTS = 256;

struct fabric_channel {
    ibv_comp_channel channel;
    int write_fd;
    // The queues whose events wait on the channel, oldest first.
    ibv_cq *raised[FABRIC_CQ_EVENTS];
    int raised_head;
    int raised_count;
};

struct fabric_cq {
    ibv_cq cq;
    int cqe_asked;
    int comp_vector;
    ibv_wc *ring; // cqe entries
    int head;
    int count;
    bool armed;
    int last_solicited_only;
    int events_raised;
    int events_taken;
    unsigned events_acked;
    int overruns;
    bool overflowed;
};

struct fabric_recv_slot {
    std::uint64_t wr_id;
    int num_sge;
    ibv_sge sge[FABRIC_MAX_SGE];
};

struct fabric_qp {
    ibv_qp qp;
    ibv_qp_init_attr init_attr;
    std::uint32_t send_capacity; // the sizes it got
    std::uint32_t recv_capacity;
    fabric_recv_slot *recv_ring; // recv_capacity entries
    int recv_head;
    int recv_count;
    int send_outstanding;
    int sends;
    int datagrams_dropped;
    bool joined;
};

// rxe's size for a completion queue: one slot of its ring is kept free, and
// the ring is a power of two.
int fabric_queue_size(int asked);

struct fabric_ah {
    ibv_ah ah;
    ibv_ah_attr attr;
};

struct fabric_group {
    in_addr addr;
    ibv_gid mgid;
    fabric_qp *members[FABRIC_MAX_GROUP_MEMBERS];
    int member_count;
};

struct fabric_cm_channel;

struct fabric_cm_id {
    rdma_cm_id id;
    fabric_cm_channel *owner;
    fabric_id_info info;
    fabric_group *group; // last asked to join
};

struct fabric_cm_pending {
    fabric_cm_id *id;
    rdma_cm_event_type type;
    int status;
};

struct fabric_cm_channel {
    rdma_event_channel channel;
    int write_fd;
    fabric_cm_pending queue[FABRIC_CM_QUEUE];
    int queue_head;
    int queue_count;
    rdma_cm_event events[FABRIC_CM_OUTSTANDING];
    bool outstanding[FABRIC_CM_OUTSTANDING];
};

// A datagram held back for one receiver (fabric_faults.cpp).
struct fabric_held {
    fabric_qp *receiver; // null: slot free
    const fabric_qp *sender;
    ibv_send_wr wr;      // opcode and immediate data; its pointers are not used
    std::uint64_t order; // held after those of a lower order
    std::uint32_t length;
    unsigned char frame[sizeof(ibv_grh) + FABRIC_MTU_MAX_BYTES];
};

struct fabric_failure {
    int skip;
    int times; // < 0: until reset
    int error;
};

// A request to refuse, `countdown` requests from now (fabric_fail_request).
struct fabric_request_failure {
    int countdown = -1; // < 0: none
    int error = 0;
};

struct fabric_state {
    bool auto_events = true;
    fabric_failure failures[FABRIC_CALL_COUNT] = {};
    fabric_request_failure request_failures[FABRIC_CALL_COUNT] = {};
    int calls[FABRIC_CALL_COUNT] = {};
    fabric_call log[FABRIC_CALL_LOG] = {};
    std::size_t log_size = 0;
    ibv_wc_status send_status = IBV_WC_SUCCESS;
    int send_status_times = 0;
    ibv_wc_status recv_status = IBV_WC_SUCCESS;
    int recv_status_times = 0;
    ibv_mtu active_mtu = FABRIC_DEFAULT_MTU;
    int min_cqe = 0;         // 0: rxe's rule
    int min_max_send_wr = 0; // 0: as asked, as rxe has it
    std::vector<ibv_event_type> async_events;
    int cm_queued = 0;
    int cm_taken = 0;
    int cm_acked = 0;
    int cm_bad_acks = 0;
    fabric_send_posted last_send = {};
    ibv_ah_attr last_ah_attr = {};
    int last_mr_access = 0;
    std::vector<fabric_device *> devices;
    std::vector<fabric_mr *> mrs; // index = lkey - FABRIC_LKEY_BASE
    std::vector<fabric_qp *> qps;
    std::vector<fabric_group *> groups;
    std::vector<fabric_channel *> channels;
    std::vector<fabric_cm_channel *> cm_channels;
    std::vector<int> descriptors;
    // Live objects that the lists above do not hold (fabric_destroy.cpp).
    std::vector<ibv_pd *> pds;
    std::vector<fabric_cq *> cqs;
    std::vector<fabric_ah *> ahs;
    std::vector<fabric_cm_id *> ids;
    std::vector<in_addr> removed_addresses;
    int destroy_refusals = 0;
    fabric_fault_fn fault_fn = nullptr;
    void *fault_data = nullptr;
    fabric_held held[FABRIC_HELD_MAX] = {};
    int held_count = 0;
    std::uint64_t held_order = 0;
};

fabric_state &fabric();
// Hold a new object for the life of the process.
void fabric_keep(const void *object);

// Count and log the call; true when it is to fail, with *error set.
bool fabric_fails(fabric_call call, int *error);
// For each request of a post of `call`, before it is looked at: true when it
// is the one to refuse (fabric_fail_request), with *error set.
bool fabric_request_fails(fabric_call call, int *error);
// The device of a local IPv4 address, made on first use.
ibv_context *fabric_device_of(in_addr address);
// The device that resolves for an id bound to the wildcard address: the
// first one made (one without an address if there is none yet).
ibv_context *fabric_device_default();
// A channel's descriptor, readable while it holds an event: a non-blocking
// eventfd(2) that counts them, each take one (EFD_SEMAPHORE), so that a
// cluster of thousands of nodes fits a process's descriptors. It is both
// ends: *read_fd and *write_fd are the same descriptor. False when none can
// be made.
bool fabric_pipe(int *read_fd, int *write_fd);
// Close a pipe made by fabric_pipe and forget its descriptors.
void fabric_pipe_close(int read_fd, int write_fd);
// One event more on a channel's descriptor, and one taken; false when the
// descriptor does not take it (full, closed) or has none.
bool fabric_event_signal(int write_fd);
bool fabric_event_take(int read_fd);
// Whether the device of `address` was removed and not added again.
bool fabric_address_removed(in_addr address);

// A queue pair on the device of `pd`, with its receive ring.
fabric_qp *fabric_qp_create(ibv_pd *pd, const ibv_qp_init_attr *attr);

// The group of an IPv4 multicast address, made on first use; null for
// another family.
fabric_group *fabric_group_of(const sockaddr *addr);
void fabric_group_attach(fabric_group *group, fabric_qp *qp);
// The UD parameters a join of `group` reports.
void fabric_group_ud_param(const fabric_group *group, rdma_ud_param *ud);

// One datagram into the oldest receive posted on `receiver` (fabric_verbs.cpp):
// `frame` holds the header area and `length` payload bytes after it.
void fabric_deliver(fabric_qp *receiver, const fabric_qp *sender, const unsigned char *frame,
                    std::uint32_t length, const ibv_send_wr *wr);
// The same, through the test's fault hook, if any (fabric_faults.cpp).
void fabric_faults_deliver(fabric_qp *receiver, const fabric_qp *sender, const unsigned char *frame,
                           std::uint32_t length, const ibv_send_wr *wr);
