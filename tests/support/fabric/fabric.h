// Simulated RDMA fabric: test control.
//
// The fabric defines, with the rdma-core headers' own types, the libibverbs
// and librdmacm entry points that the transport calls, and fills each device
// context's operations so that the headers' inline ibv_post_send,
// ibv_post_recv, ibv_poll_cq and ibv_req_notify_cq dispatch into it. A
// program links it instead of the real libraries.
//
// It behaves as Soft-RoCE (rxe, RoCEv2 over IPv4, one port) was seen to:
// - Each local IPv4 address bound names a device of its own: two transports
//   bound to two addresses stand for two hosts, two bound to one address
//   for two processes on one host. A device numbers its queue pairs from 17
//   up, so queue-pair numbers are unique on a device only. An id bound to
//   the wildcard address has no device until its address is resolved.
//   IPv6 addresses are not modelled: binding one fails with EAFNOSUPPORT.
// - Completion channels and connection-manager event channels are real
//   non-blocking descriptors (one eventfd each, readable while an event
//   waits), so a poll loop drives them; a completion
//   queue raises one event per arming (ibv_req_notify_cq), only for
//   completions added after it.
// - A send to a group's address handle (remote QPN 0xFFFFFF, the group's
//   Q_Key) is delivered at once to every queue pair joined to the group, the
//   sender's included, into its oldest posted receive: a 40-byte header area
//   (20 zero bytes, then the datagram's IPv4 header from the sender's address
//   to the group's) and the payload, IBV_WC_GRH and for SEND_WITH_IMM
//   IBV_WC_WITH_IMM with the immediate data, byte_len = 40 + length. A
//   signalled send then completes (IBV_WC_WITH_IMM for SEND_WITH_IMM).
// - A send larger than the port's active MTU (1024 bytes unless set) is
//   accepted and completes with success, but nothing is sent.
// - Queues get rxe's sizes: a completion queue asked for n entries holds
//   the next 2^k - 1 >= n (100 gives 127); a queue pair's send and receive
//   queues hold what was asked (rdma_create_qp writes 50 back for 50, as
//   measured on rxe). A send's queue slot is free as soon as its completion
//   is made, before anyone polls it, as on rxe: a full send queue never
//   stops a sender whose completions are not taken.
// - A completion for a full completion queue is lost, and the queue
//   overflows as on an InfiniBand adapter: the asynchronous event
//   IBV_EVENT_CQ_ERR is recorded, every later completion for that queue is
//   lost too, and every queue pair that uses it goes to the error state: its
//   posted receives are flushed (IBV_WC_WR_FLUSH_ERR), it is no longer
//   delivered to, and later posts on it fail with EINVAL. (An adapter takes
//   such posts and flushes them; failing them keeps a transport that posts
//   its flushed receives again from looping through the fabric for ever.)
// - A queue pair joins a group when its id's MULTICAST_JOIN event is taken,
//   as librdmacm attaches it; the event's address handle is rxe's (GID
//   ::ffff:group, source GID index 1, hop limit 64, no LID). By default,
//   address resolution and joins complete at once with an event.
//
// - Objects are destroyed as the libraries have it, and only in an order
//   they accept: a queue pair still attached to a group (as the kernel
//   has it; by rdma_destroy_qp or ibv_destroy_qp), a completion queue a
//   queue pair uses, a completion channel a queue uses, a protection domain
//   anything still lives in, an id that
//   still has a queue pair are refused with EBUSY; so are a registration a
//   posted receive still names and, where the real library would wait for
//   ever, a completion queue with events taken but not acknowledged and an
//   id with an event taken but not acknowledged. An event channel destroyed
//   while ids live on it counts as refused too. A destroyed object's memory
//   stays allocated (its handles may dangle in a transport), and its
//   descriptors are closed.
// - A device can be removed (as `rdma link delete` does): every id on it gets
//   a DEVICE_REMOVAL event, and its address binds to nothing (ENODEV) until
//   a device is added for it again, which is a new device.
//
// fabric_reset closes every descriptor still open and forgets the objects. Nothing on the send,
// receive, poll or event path allocates. Single-threaded.
#pragma once

#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <rdma/rdma_cma.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <vector>

enum fabric_call {
    FABRIC_IBV_ALLOC_PD,
    FABRIC_IBV_REG_MR,
    FABRIC_IBV_CREATE_COMP_CHANNEL,
    FABRIC_IBV_CREATE_CQ,
    FABRIC_IBV_REQ_NOTIFY_CQ,
    FABRIC_IBV_GET_CQ_EVENT,
    FABRIC_IBV_ACK_CQ_EVENTS,
    FABRIC_IBV_POLL_CQ,
    FABRIC_IBV_CREATE_AH,
    FABRIC_IBV_POST_SEND,
    FABRIC_IBV_POST_RECV,
    FABRIC_RDMA_CREATE_EVENT_CHANNEL,
    FABRIC_RDMA_CREATE_ID,
    FABRIC_RDMA_BIND_ADDR,
    FABRIC_RDMA_RESOLVE_ADDR,
    FABRIC_RDMA_CREATE_QP,
    FABRIC_RDMA_JOIN_MULTICAST,
    FABRIC_RDMA_GET_CM_EVENT,
    FABRIC_RDMA_ACK_CM_EVENT,
    FABRIC_IBV_QUERY_PORT,
    FABRIC_IBV_DESTROY_AH,
    FABRIC_RDMA_DESTROY_QP,
    FABRIC_IBV_DESTROY_CQ,
    FABRIC_IBV_DESTROY_COMP_CHANNEL,
    FABRIC_IBV_DEREG_MR,
    FABRIC_IBV_DEALLOC_PD,
    FABRIC_RDMA_DESTROY_ID,
    FABRIC_RDMA_DESTROY_EVENT_CHANNEL,
    FABRIC_RDMA_LEAVE_MULTICAST,
    FABRIC_RDMA_GET_DEVICES,
    FABRIC_IBV_DESTROY_QP,
    FABRIC_CALL_COUNT
};

const char *fabric_call_name(fabric_call call);

// Forget every object (closing its descriptors), failure, record and count;
// automatic events on again.
void fabric_reset();

// Make `call` fail `times` times (< 0: until reset) after letting `skip`
// calls through. A failing call returns what the library returns: null with
// errno = `error`, -1 with errno = `error` (rdma_*, ibv_get_cq_event), the
// value `error` (ibv_post_*, ibv_req_notify_cq,
// ibv_query_port) or -`error` (ibv_poll_cq).
// The failure also applies to ibv_ack_cq_events, which then acknowledges
// nothing.
void fabric_fail(fabric_call call, int skip = 0, int times = 1, int error = EIO);

// Refuse the request `n` requests from now (0: the next one) posted with
// `call` (FABRIC_IBV_POST_SEND or FABRIC_IBV_POST_RECV), counted over posts
// and within their lists: the post that carries it takes the requests before
// it and returns `error` with *bad_wr at it, as the libraries do. Once;
// another call replaces a failure still to come, and the reset forgets it.
void fabric_fail_request(fabric_call call, int n, int error = EINVAL);

// Calls made since the reset, in order; and how many of one kind.
std::vector<fabric_call> fabric_call_log();
int fabric_calls(fabric_call call);

// The active MTU of every device's port, until the reset.
void fabric_set_active_mtu(ibv_mtu mtu);

// Sizes of the queues made from now on, until the reset: a completion
// queue gets at least `cqe` entries, a send queue at least `max_send_wr`
// requests (more when more are asked, as a device may give); 0 leaves that
// size as rxe gives it.
void fabric_set_queue_sizes(int cqe, int max_send_wr);

// Asynchronous events raised since the reset, in order.
std::vector<ibv_event_type> fabric_async_events();

// With automatic events off, resolution and joins queue no event: the test
// injects them.
void fabric_set_auto_events(bool on);

// Queue an event for `id` on its channel. A MULTICAST_JOIN carries the UD
// parameters of the group the id last asked to join (or of the group it
// resolved).
void fabric_cm_inject(rdma_cm_id *id, rdma_cm_event_type type, int status = 0);

// The next `times` completions of sends (or receives) carry `status`; an
// error receive has byte_len 0 and writes nothing.
void fabric_completion_status(bool send, ibv_wc_status status, int times = 1);

// Complete the oldest receive posted on `qp` with `status` and `byte_len`,
// writing `length` bytes of `payload` 40 bytes into its area. 0, or -1 when
// no receive is posted.
int fabric_inject_recv(ibv_qp *qp, ibv_wc_status status, std::uint32_t byte_len,
                       const void *payload, std::size_t length);

// What the fabric holds of its objects, for the tests to read.
struct fabric_cq_info {
    int cqe_asked; // as given to ibv_create_cq
    int cqe;       // the entries it holds
    void *cq_context;
    ibv_comp_channel *channel;
    int comp_vector;
    bool armed;
    int last_solicited_only;
    int entries;           // completions waiting to be polled
    int events_raised;     // written to the channel
    int events_taken;      // by ibv_get_cq_event
    unsigned events_acked; // by ibv_ack_cq_events
    int overruns;          // completions lost to a full (or overflowed) queue
    bool overflowed;       // in the error state since its first overrun
};
fabric_cq_info fabric_cq_state(const ibv_cq *cq);

struct fabric_recv_posted {
    std::uint64_t wr_id;
    int num_sge;
    ibv_sge sge; // the first element
};

struct fabric_qp_info {
    ibv_qp_init_attr init_attr; // as given to rdma_create_qp
    ibv_qp_cap cap;             // the sizes it got
    ibv_pd *pd;
    int recv_posted;       // receives waiting for a datagram
    int send_outstanding;  // posted sends whose completion is not yet polled
    int sends;             // posts accepted
    int datagrams_dropped; // arrived with no receive posted, or in the error state
    bool joined;
    ibv_qp_state state; // IBV_QPS_RTS, or IBV_QPS_ERR after an overflow
};
fabric_qp_info fabric_qp_state(const ibv_qp *qp);
// The receive request at `index` from the oldest posted one.
fabric_recv_posted fabric_qp_recv(const ibv_qp *qp, int index);

// The last send request accepted on any queue pair, with its first element.
struct fabric_send_posted {
    ibv_send_wr wr;
    ibv_sge sge;
    std::uint32_t qp_num;
};
fabric_send_posted fabric_last_send();

struct fabric_id_info {
    rdma_event_channel *channel;
    void *context;
    rdma_port_space ps;
    sockaddr_storage bound;
    sockaddr_storage resolve_src;
    sockaddr_storage resolve_dst;
    int resolve_timeout_ms;
    sockaddr_storage join_addr;
    void *join_context;
    int joins;
};
fabric_id_info fabric_id_state(const rdma_cm_id *id);

struct fabric_cm_counts {
    int queued; // events waiting on channels
    int taken;
    int acked;
    int bad_acks; // acknowledgements of events not outstanding
};
fabric_cm_counts fabric_cm_state();

// The last address-handle attributes given to ibv_create_ah.
ibv_ah_attr fabric_last_ah_attr();
// The CQ-creation arguments and MR registrations are in fabric_cq_state and
// here: registrations made since the reset, and the access flags of the last.
int fabric_mr_count();
int fabric_last_mr_access();
// Every descriptor the fabric made since the reset (read ends).
std::vector<int> fabric_descriptors();

// Remove the device of a local IPv4 address, as `rdma link delete` does: a
// DEVICE_REMOVAL event for every id on it, and binds to the address fail
// with ENODEV until fabric_device_add(address). Null when the address has no
// device; else the removed device.
ibv_context *fabric_device_remove(in_addr address);
void fabric_device_add(in_addr address);
// Objects not yet destroyed on `device`: protection domains, registrations,
// completion channels and queues, queue pairs, address handles and ids. The
// kernel completes a removal once this is 0.
int fabric_device_objects(const ibv_context *device);
// Destroy calls refused (EBUSY, or an event channel with ids) since the reset.
int fabric_destroy_refusals();

// Faults on the way to one receiver (fabric_faults.cpp). The hook is asked
// about every datagram a group delivers, with the addresses of the sending
// and the receiving device and the payload, and says what happens to it:
// delivered, dropped, delivered twice, held back, or delivered and followed
// by what is held back on the same link (same sender, same receiver): a
// datagram held and then released after a later one arrives out of order.
// At most FABRIC_HELD_MAX are held at once; beyond that, one is delivered
// at once. Datagrams still held at a reset are forgotten. Null: no hook.
// The hook is kept until the reset.
enum fabric_fault_action {
    FABRIC_FAULT_DELIVER,
    FABRIC_FAULT_DROP,
    FABRIC_FAULT_DUPLICATE,
    FABRIC_FAULT_HOLD,
    FABRIC_FAULT_RELEASE,
};
typedef fabric_fault_action (*fabric_fault_fn)(void *data, in_addr from, in_addr to,
                                               const void *payload, std::uint32_t length);
void fabric_fault_set(fabric_fault_fn fn, void *data);
// Datagrams held back now.
int fabric_fault_held();
// Deliver now the datagram held first of those held on the link from the
// device of `from` to the device of `to` (a test's timer releasing each
// after a time: netem's delay, with the reordering it brings). False when
// none is held there.
bool fabric_fault_release(in_addr from, in_addr to);
