// Internals of the InfiniBand multicast transport, shared by its modules
// (buffers, completion queues, sending, receiving, connection-manager
// events, bring-up).
// Not installed; the transport's owners use transport/totemiba.h only.
//
// The instance owns every send buffer (all on send_buf_all_list, idle ones
// also on send_buf_free_list), every receive buffer (all on the receive
// queue's list, totemiba_recv.h) and every verbs and connection-manager
// object it names. They are released only when their device goes away
// (mcast_release); an object whose destroy is refused stays named by the
// instance until a later release destroys it. Work requests carry the
// address of their buffer record as their id. Single-threaded: everything
// runs on the poll loop's thread.
#pragma once

#include "event/list.h"
#include "event/poll.h"
#include "net/totemip.h"
#include "transport/totemiba.h"
#include "transport/totemiba_recv.h"

#include <infiniband/verbs.h>
#include <netinet/in.h>
#include <rdma/rdma_cma.h>

#include <cstddef>
#include <cstdint>

// Both completion queues hold at least this many; the receive queue's at
// least its depth too, so posted receives never outnumber its entries.
inline constexpr int TOTEMIBA_CQ_ENTRIES = 100;
inline constexpr std::uint32_t TOTEMIBA_MAX_SEND_WR = 50;
// One scatter/gather element per request, no inline data.
inline constexpr std::uint32_t TOTEMIBA_SGE_PER_WR = 1;
inline constexpr std::uint32_t TOTEMIBA_MAX_INLINE_DATA = 0;
inline constexpr int TOTEMIBA_COMP_VECTOR = 0;
// The solicited_only argument of ibv_req_notify_cq: an event for the next
// completion of any kind.
inline constexpr int TOTEMIBA_NOTIFY_ANY = 0;
// Completions taken per poll (totemiba_cq.cpp says how many polls).
inline constexpr int TOTEMIBA_SEND_POLL_BATCH = 32;
inline constexpr int TOTEMIBA_RECV_POLL_BATCH = 64;

inline constexpr int TOTEMIBA_NETIF_CHECK_MSEC = 100;
inline constexpr int TOTEMIBA_RESOLVE_TIMEOUT_MSEC = 5000;
// A failed re-arm or repost, a receive buffer bring-up could not make or
// post, and an event channel whose event could not be taken are tried again
// after this long, and again until they succeed.
inline constexpr int TOTEMIBA_RETRY_MSEC = 10;
// After its device went away, how often the transport looks for one again
// (and tries again to destroy what its release could not).
inline constexpr int TOTEMIBA_REBIND_CHECK_MSEC = 1000;
// Replaced address handles whose destroy was refused, kept for the release.
inline constexpr int TOTEMIBA_AH_KEPT_MAX = 4;
// Pause after asking to join the group.
inline constexpr unsigned int TOTEMIBA_JOIN_PAUSE_USEC = 1000;

struct mcast_send_buf {
    list_head free_list; // first member: the record's address is this node's
    list_head all_list;
    ibv_mr *mr;
    // The send's request, made at each send; while it waits in the chain,
    // its next is the following send's.
    ibv_send_wr send_wr;
    ibv_sge sge;
    unsigned char buffer[TOTEMIBA_BUFFER_SIZE];
};

struct totemiba_instance {
    sockaddr_in mcast_addr;     // group address and port: resolved and joined
    sockaddr_in mcast_src_addr; // local interface address, port 0: bound
    totem_iface_config *totem_iface;
    totem_node_config *node_config;
    totemiba_iface_change_fn main_iface_change_fn;
    totemiba_deliver_fn main_deliver_fn;
    void *context;
    poll_timer_handle timer_netif_check_timeout;
    hdb_handle_t poll_handle;
    totemip_addr my_address;
    rdma_event_channel *mcast_channel;
    rdma_cm_id *mcast_cma_id; // its qp is the transport's queue pair
    ibv_pd *mcast_pd;
    std::uint32_t remote_qpn;
    std::uint32_t remote_qkey;
    ibv_ah *mcast_ah; // set once the group is joined
    // Handles of earlier joins that could not be destroyed when replaced.
    ibv_ah *mcast_ah_kept[TOTEMIBA_AH_KEPT_MAX];
    int mcast_ah_kept_count;
    ibv_comp_channel *send_comp_channel;
    ibv_comp_channel *recv_comp_channel;
    ibv_cq *send_cq;
    ibv_cq *recv_cq;
    list_head send_buf_free_list;
    list_head send_buf_all_list;
    totemiba_state state;
    // Sends posted whose completion is not yet taken, and how many may be
    // (mcast_send_limit_set): every send holds a buffer and, until polled,
    // an entry of send_cq.
    int sends_in_flight;
    int send_limit;
    // The chain: sends made by the poll loop's callbacks during a pass,
    // oldest first, linked by their requests and posted together in one
    // ibv_post_send before the loop waits (from its wait hook, added with
    // the descriptors: send_chain_hooked) or when a delivery that made them
    // returns, or once the sends in flight and the chain reach the limit. Each holds a buffer and
    // counts against the limit. send_unposted_count: sends whose call returned 0 and whose chained
    // post then failed (or whose device went first), over the instance's life.
    mcast_send_buf *send_chain_first;
    mcast_send_buf *send_chain_last;
    int send_chain_count;
    bool send_chain_hooked;
    std::uint64_t send_unposted_count;
    // A refused post's cause goes to standard error once per binding: a
    // queue pair that refuses one post refuses the next ones too.
    bool send_post_cause_told;
    // A queue whose re-arm failed raises no event: until a retry arms it,
    // the retry timer polls it (totemiba_cq.cpp).
    bool send_cq_unarmed;
    bool recv_cq_unarmed;
    // A completion channel is out of the poll loop: taking its event failed,
    // and the retry puts it back (totemiba_cq.cpp). Failing: said, and no
    // event taken since.
    bool send_channel_unheard;
    bool recv_channel_unheard;
    bool send_get_failing;
    bool recv_get_failing;
    // The receive queue: its buffers and their states (totemiba_recv.h).
    mcast_recv_queue rq;
    // Microseconds a completion handler polls on after an event
    // (totemiba_poll_budget_set); 0: it re-arms at once.
    int poll_budget_usec;
    // A drain's state (mcast_cq_drain): whether its polls that find nothing
    // are traced (not while a handler polls under its budget), and the
    // completions the drains took since the budget last looked.
    bool cq_quiet_empty;
    int cq_taken;
    poll_timer_handle timer_retry;
    // The receive hold (totemiba_recv_hold_set, totemiba_hold.cpp): its
    // length, 0 for none; its timer descriptor on the loop's clock (-1 until
    // a hold is first set); whether the receive queue is held unarmed and
    // the timer runs; and when the queue was last armed by the loop's clock.
    int recv_hold_usec;
    int recv_hold_fd;
    bool recv_holding;
    std::uint64_t recv_armed_ns;
    // The event channel is out of the poll loop: taking an event failed, and
    // the retry puts the channel back (totemiba_cm.cpp). Failing: said, and
    // no event taken since.
    bool cm_channel_unheard;
    bool cm_get_failing;
    bool reg_mr_cause_told; // a failed registration's cause is given once
    bool alloc_cause_told;  // so is a failed buffer allocation's
    bool mcast_joined;      // the queue pair is attached to the group
    // A release left objects whose destroy was refused: the rebind watch
    // tries again before it looks for a device.
    bool release_left;
    // The trace line of the last step that failed (totemiba_fault_step).
    char fault_step[TOTEMIBA_FAULT_STEP_MAX];
};

inline std::uint64_t void2wrid(void *record)
{
    return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(record));
}

inline void *wrid2void(std::uint64_t wr_id)
{
    return reinterpret_cast<void *>(static_cast<std::uintptr_t>(wr_id));
}

// One trace line, printf-style, to where totemiba_trace_set says
// (totemiba_trace.cpp).
void totemiba_trace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The trace line of a step that failed, kept (without its newline) as the
// instance's fault step (totemiba_fault_step).
void mcast_trace_fault(totemiba_instance *instance, const char *format, ...)
    __attribute__((format(printf, 2, 3)));

// A registration failed with `error`: its cause, with the locked-memory
// limit when that is too low, once per instance (totemiba_cause.cpp).
void mcast_reg_mr_failed(totemiba_instance *instance, int error);
// A buffer's allocation failed with `error`: its cause, once per instance.
void mcast_alloc_failed(totemiba_instance *instance, int error);

// Buffers (totemiba_buf.cpp). The buffer operations need mcast_pd, the
// posts the queue pair of mcast_cma_id: only after mcast_bind made them.
// An idle buffer (oldest returned first), or a new registered one; null when
// none can be made.
mcast_send_buf *mcast_send_buf_get(totemiba_instance *instance);
void mcast_send_buf_put(totemiba_instance *instance, mcast_send_buf *send_buf);

// Completion queues (totemiba_cq.cpp): the rule both handlers drain by.
// What a drain does with its polls: the trace line of each poll's result
// (null: none), and each completion of a batch, `index` counted from 0
// within its poll.
struct mcast_cq_drain_ops {
    void (*polled)(int res);
    void (*completed)(totemiba_instance *instance, const ibv_wc *wc, int index);
    // After each poll's completions, before the next poll: false stops the
    // drain there. May be null.
    bool (*batch_done)(totemiba_instance *instance);
};
// What a drain took, and whether its last poll came back short of what it
// asked (nothing more was waiting then).
struct mcast_cq_drained {
    int taken;
    bool caught_up;
};
// One side of the completion handling, for the rule both handlers share:
// the instance's completion channel, queue and unarmed flag of that side,
// the handler's name in its trace lines, the side's name in the retry's, and
// its drain. MCAST_CQ_SEND and MCAST_CQ_RECV are the two.
struct mcast_cq_side {
    ibv_comp_channel *totemiba_instance::*channel;
    ibv_cq *totemiba_instance::*cq;
    bool totemiba_instance::*unarmed;
    // The channel is out of the poll loop (its event could not be taken);
    // failing: said, and no event taken since.
    bool totemiba_instance::*unheard;
    bool totemiba_instance::*get_failing;
    const char *handler;
    const char *name;
    void (*drain)(totemiba_instance *instance);
    poll_dispatch_fn event_fn;
};
extern const mcast_cq_side MCAST_CQ_SEND;
extern const mcast_cq_side MCAST_CQ_RECV;
// A completion handler's work: take one event from the side's channel and
// acknowledge it, then serve the queue. An event that cannot be taken stays
// in the channel, which would have the loop call again at once, for ever:
// the channel leaves the loop, the failure is said once (a trace line and
// its cause), and until the retry timer puts it back the retry polls the
// queue. 0.
int mcast_cq_event_handle(totemiba_instance *instance, const mcast_cq_side &side);
// Arm the side's queue for the next completion of any kind. On failure a
// trace line names its handler, its unarmed flag is set and the retry timer
// is armed.
void mcast_cq_rearm(totemiba_instance *instance, const mcast_cq_side &side);
// Arm the retry timer if a queue is unarmed, a receive buffer is unposted or
// missing, or the event channel is out of the poll loop, and the timer is not
// pending yet (on failure, a trace line).
void mcast_retry_schedule(totemiba_instance *instance);
// The retry timer: re-arm the unarmed queues, poll them, post the unposted
// receive buffers again, make the missing ones, put the event channel back
// in the poll loop; armed again while anything is still left.
void mcast_retry_fn(void *data);
// The one loop that polls a completion queue: `batch` completions at a
// time into `wc` (of at least `batch` entries) until a poll returns less
// than it asked or at least `bound` completions (the most the queue can hold
// from before its re-arm) are taken. `exact`: never more than `bound`, each
// poll asking for no more than is left of it.
mcast_cq_drained mcast_cq_drain(totemiba_instance *instance, ibv_cq *cq, ibv_wc *wc, int batch,
                                int bound, const mcast_cq_drain_ops *ops, bool exact = false);
// What a handler does with its event's queue once the event is taken: with
// no polling budget, re-arm it and drain it; with one, drain both queues
// until the budget passes with nothing taken (or its bound), then re-arm
// and drain once more. The polls under a budget that find nothing are not
// traced.
void mcast_cq_event_serve(totemiba_instance *instance, const mcast_cq_side &side);

// The receive hold (totemiba_hold.cpp). A receive event's queue served
// under the hold: true when it was (drained, and either armed again or
// held), false when no hold applies and the caller serves it as usual.
bool mcast_recv_hold_serve(totemiba_instance *instance);
// The receive queue is going with its device: the hold's timer stops, and
// a queue made anew starts armed.
void mcast_recv_hold_stop(totemiba_instance *instance);

// Sending (totemiba_send.cpp). Set the in-flight limit from the sizes the
// queues really got (ibv_create_cq and rdma_create_qp may give more than
// asked): once send_cq and the queue pair exist.
void mcast_send_limit_set(totemiba_instance *instance, const ibv_qp_cap *cap);
// The poll loop's wait hook (data: the instance): post the chain.
void mcast_send_chain_hook(void *data);
// Post the chain, if any, in one ibv_post_send: each send's trace line with
// its own result, in the chain's order; the sends refused (the one bad_wr
// names and all after it) give their buffers back and are counted in
// send_unposted_count, but for `caller`, whose result goes to *caller_res
// (0 when posted). The result of the post: 0 when all went or none waited.
int mcast_send_chain_post(totemiba_instance *instance, const mcast_send_buf *caller,
                          int *caller_res);
// The device is going: the chain is not posted; its sends are counted in
// send_unposted_count and said in one line, their buffers idle again.
void mcast_send_chain_drop(totemiba_instance *instance);

// The completion handlers: poll-loop callbacks whose data is the instance.
// Both return 0: the descriptor stays registered. Sends and their
// completions are in totemiba_send.cpp, receives and delivery in
// totemiba_recv.cpp. Each handler drains its queue with mcast_*_cq_drain.
int mcast_cq_send_event_fn(hdb_handle_t handle, int fd, int revents, void *data);
void mcast_send_cq_drain(totemiba_instance *instance);
// Connection-manager events (totemiba_cm.cpp): one event per call; 0. An
// event that cannot be taken stays queued: the channel leaves the poll loop
// (which would otherwise call again at once, for ever) and the retry timer
// puts it back (mcast_cm_channel_retry).
int mcast_rdma_event_fn(hdb_handle_t handle, int fd, int revents, void *data);
// Put the event channel back in the poll loop; 0, or -1 while it cannot be.
int mcast_cm_channel_retry(totemiba_instance *instance);

// Every change of the transport's state, in one place (totemiba.cpp): the
// owner reads it with totemiba_state_get. A failure is said by its own trace
// line where it happens, and a good run's trace has no line of its own for
// the change, so none is printed here.
void mcast_state_set(totemiba_instance *instance, totemiba_state state);

// Bring-up (totemiba.cpp). The fresh instance: all zero, both send-buffer
// lists empty.
void totemiba_instance_initialize(totemiba_instance *instance);
void timer_function_netif_check_timeout(void *data);
// 0 when every object exists and the three descriptors are registered; -1
// at the first failing step (its trace printed, nothing released).
int mcast_bind(totemiba_instance *instance);

// Release (totemiba_release.cpp). Everything the instance made on its
// device, in this order: first the retry timer goes and the three
// descriptors (receive and send completion channels, event channel) leave
// the poll loop, whatever stays afterwards; then the address handles (the
// group's and those kept), the group (left, so that the queue pair can go),
// the queue pair (which gives back the posted receive buffers; while it
// stays, nothing after it is tried), the send and then the receive
// completion queue, each before its channel, the send and then the receive
// buffers with their registrations, the protection domain and the id (each
// only when nothing before it is left), and the event channel (only once the
// id is gone). Whatever does not exist is skipped. Every destroy's result is
// checked: a refused one is said (on the first release that meets it) and
// its object stays named by the instance, as does whatever needs it gone
// first.
// 0 when nothing is left: the fields read null and the instance can be
// bound again; -1 otherwise (release_left is set, and a later call tries
// again). Any event taken from the channel must have been acknowledged:
// destroying the id waits for that.
int mcast_release(totemiba_instance *instance);
// The device went away (`event`, a DEVICE_REMOVAL, not yet acknowledged):
// acknowledge it, release everything, say that the transport is down and
// watch for a device to bind to again.
void mcast_device_removed(totemiba_instance *instance, rdma_cm_event *event);
