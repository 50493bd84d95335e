// InfiniBand multicast transport (totemiba): one unreliable-datagram queue
// pair joined to one multicast group through the RDMA connection manager.
//
// The owner fills a node configuration and its interface records and keeps
// them alive for the transport's life: the transport keeps pointers to them
// and writes into the interface record in use (the node id of `bindnet` and,
// through interface discovery, `boundto`). The transport owns its instance,
// its buffers and its RDMA objects. It releases the objects and buffers only
// when their device is removed, and then binds again once its address has a
// device (state DOWN, then STARTING); finalising releases nothing. Everything runs on the poll
// loop's single thread; nothing is locked.
//
// Results: 0 on success, -1 on failure (or a verbs error value passed
// through, where said); failures print a one-line trace where
// totemiba_trace_set says (standard output by default) and their cause on
// standard error (transport/totemiba_cause.h).
#pragma once

#include "event/hdb.h"
#include "net/totemip.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Largest message the transport sends: the payload a receive buffer takes.
inline constexpr std::size_t TOTEMIBA_MAX_PAYLOAD = 4096;

// One interface of the node configuration.
struct totem_iface_config {
    totemip_addr bindnet;    // the configured address or network to run on
    totemip_addr boundto;    // the local interface address actually found
    totemip_addr mcast_addr; // the multicast group
    std::uint16_t ip_port;   // port of the group, host byte order
};

struct totem_node_config {
    totem_iface_config *interfaces; // indexed by the interface number
    std::uint32_t node_id;
    int clear_node_high_bit; // handed to interface discovery
};

// The configuration of a node with one interface that every owner here
// starts from: the group TOTEMIBA_GROUP_DEFAULT at TOTEMIBA_PORT_DEFAULT,
// node id TOTEMIBA_NODE_ID_DEFAULT, interface number TOTEMIBA_IFACE_NO.
inline constexpr char TOTEMIBA_GROUP_DEFAULT[] = "239.255.1.1";
inline constexpr std::uint16_t TOTEMIBA_PORT_DEFAULT = 5405;
inline constexpr std::uint32_t TOTEMIBA_NODE_ID_DEFAULT = 1;
inline constexpr int TOTEMIBA_IFACE_NO = 0;

// Fill `*iface` and `*node` with that configuration for the local IPv4
// address, or address of a local network, `address` (its `bindnet`, and its
// `boundto` until discovery finds the interface's own), `node`'s interfaces
// pointing at `iface`. With a node id configured, the high bit of a derived
// one is never cleared (0). 0, or -1 when `address` is no IPv4 address (the
// records then unspecified).
int totemiba_config_default(totem_node_config *node, totem_iface_config *iface,
                            const char *address);

// Each delivered datagram's payload; valid only during the call (its buffer
// is posted again as soon as the callback returns).
typedef void (*totemiba_deliver_fn)(void *context, const void *msg, std::uint32_t msg_len);
// The transport's own address, told once the group is joined.
typedef void (*totemiba_iface_change_fn)(void *context, const totemip_addr *iface_address);

struct totemiba_instance;

// Create an instance for interfaces[interface_no] and arm a one-shot 100 ms
// timer on the poll loop after which the transport binds and joins the
// group. 0 with *iba_handle set; -1 when no memory for the instance can be
// had or its timer cannot be armed (*iba_handle untouched).
int totemiba_initialize(hdb_handle_t poll_handle, void **iba_handle, totem_node_config *node_config,
                        int interface_no, void *context, totemiba_deliver_fn deliver_fn,
                        totemiba_iface_change_fn iface_change_fn);

// The following take the handle given out by totemiba_initialize.
int totemiba_crypto_set(void *iba_handle, int type); // 0; no effect
int totemiba_finalize(void *iba_handle);             // 0; releases nothing
int totemiba_iface_check(void *iba_handle);          // 0; no effect
int totemiba_recv_mcast_empty(void *iba_handle);     // 0; no effect
// Text of the transport's own address (totemip_print's static area, or null
// while the transport has no address yet).
const char *totemiba_iface_print(void *iba_handle);
// Copy the transport's own address record into *addr; 0.
int totemiba_iface_get(void *iba_handle, totemip_addr *addr);

// Send `msg_len` bytes to the joined group as one datagram; the bytes are
// copied, so the caller may reuse them at once. 0 when posted; -1 before the
// join, for a message longer than a receiver takes (4096 bytes) or when no
// send buffer can be had (nothing posted; no trace, but for a new buffer's
// failed registration); otherwise the post's error value.
// The sends that the poll loop's callbacks make during one pass of the loop
// go out together, as one chain of requests in one post: each is taken
// into the chain (0), and the chain is posted before the loop waits (sends
// made from a delivery: as soon as the owner's delivery callback returns),
// or at once by the send that brings the sends in flight and the chain to
// the limit below, or by totemiba_send_flush. Each send's trace line is printed
// as its chain is posted, with its own result; a send whose chained post
// fails after its call returned 0 is counted in totemiba_send_queue's
// unposted_count instead (the call that posts the chain returns its own
// message's result). Made outside a callback of the loop, a send is posted
// at once, together with any chain waiting.
// No send buffer can be had while as many sends are in flight (posted, their
// completion not yet taken by the poll loop) as the transport allows: the
// smallest of its send completion queue's and send queue's real sizes and
// its 100 receive buffers (50 on rxe, whose completion queue of 100 holds
// 127 and whose send queue holds the 50 asked).
// Every member of the group, the sender too, takes each datagram into a
// receive buffer that is posted again only when its loop runs; so the send
// is refused, not queued, and the call takes no completions itself (it
// never calls the owner back): an owner that sends a burst runs the loop
// and sends the refused messages again.
int totemiba_mcast_flush_send(void *iba_handle, const void *msg, std::uint32_t msg_len);

// Post the sends waiting in the chain now, for an owner that needs them
// gone before it returns to the loop: 0 when all were posted (or none
// waited); otherwise the post's error value, the sends it refused counted
// in unposted_count and said by their trace lines.
int totemiba_send_flush(void *iba_handle);

// The send side as the transport sees it.
struct totemiba_send_queue {
    int in_flight; // posted, their completions not yet taken
    int chained;   // taken into the chain, not yet posted
    int limit;     // in flight and chained together at most (0 until bound)
    // Sends whose call returned 0 but which never went: their chained post
    // failed, or their device went first. Counted over the instance's life.
    std::uint64_t unposted_count;
};
// Fill *queue; 0.
int totemiba_send_queue_get(void *iba_handle, totemiba_send_queue *queue);

// Where the trace lines of every instance go: `stream`, or nowhere when it
// is null; standard output until this is called. `failed_fn`, when not null,
// is called with `data` and the errno of each line that cannot be written.
typedef void (*totemiba_trace_failed_fn)(void *data, int error);
void totemiba_trace_set(FILE *stream, totemiba_trace_failed_fn failed_fn, void *data);

// Where an instance's bring-up stands: starting (from totemiba_initialize
// until the group is joined, and again once a removed device's successor
// is found), joined, failed (a bring-up step or the join failed; nothing more
// happens by itself) or down (the device went away: everything made on it is
// released, and the transport looks for a device every second).
enum totemiba_state {
    TOTEMIBA_STATE_STARTING,
    TOTEMIBA_STATE_JOINED,
    TOTEMIBA_STATE_FAILED,
    TOTEMIBA_STATE_DOWN,
};
totemiba_state totemiba_state_get(void *iba_handle);
// The state's name as an owner prints it: "starting", "joined", "failed",
// "down", or "?" for a value that names none.
const char *totemiba_state_name(totemiba_state state);

// The trace line (without its newline) of the last step that failed: a
// bring-up step, the join, an error event from the connection manager, or
// the device going away ("mcast_rdma_event_fn DEVICE REMOVAL"); empty while
// none has. It stays when the transport comes up again, so an owner whose
// transport went down and came back can say what took it down, which the
// last line of the trace (the new bring-up's) does not. Valid until the
// next failure.
inline constexpr std::size_t TOTEMIBA_FAULT_STEP_MAX = 160;
const char *totemiba_fault_step(void *iba_handle);

// The active MTU of the port the transport is bound to, in bytes: the
// largest payload that travels (a larger send completes and is never
// seen). -1 before the transport is bound or when the port cannot be read.
int totemiba_active_mtu(void *iba_handle);

// The receive queue as the transport sees it, for an owner that tells its
// own loss (datagrams that found no receive posted, which no counter of the
// device shows) from the fabric's.
struct totemiba_recv_queue {
    // Times the queue ran dry: the polls of the receive completion queue
    // (drains from the loop, feeds from the send path, one after the other
    // while completions kept waiting) took back every receive posted when
    // the first of them began, and what arrived then was dropped. Counted
    // once for each such time, over the instance's life.
    std::uint64_t dry_count;
    // Receives posted now and not yet taken back: the depth while the queue
    // is full, fewer while buffers wait for a retry to post or make them,
    // 0 while the transport is not bound.
    int posted;
    // Receive completions the send path took while its owner sent many
    // messages in one pass, an idle receive buffer posted in the place of each
    // (they are delivered by the next drain). Counted over the instance's
    // life.
    std::uint64_t fed_count;
    // Receives posted when the queue is full (totemiba_recv_depth_set).
    int depth;
};
// Fill *queue; 0.
int totemiba_recv_queue_get(void *iba_handle, totemiba_recv_queue *queue);

// The receive queue's depth: the receives posted when it is full. Datagrams
// that arrive while the owner's loop is busy wait in it, so a deeper queue
// takes a longer burst from the peers without loss. The transport keeps as
// many idle buffers again (they keep the queue fed while the owner sends
// many messages in one pass), each buffer 4136 bytes of locked memory
// (totemiba_memlock_needed, transport/totemiba_cause.h); the receive
// completion queue gets at least as many entries. Set it after
// totemiba_initialize and before its timer fires (before the loop runs):
// 0; -1 for a depth outside TOTEMIBA_RECV_DEPTH_MIN ..
// TOTEMIBA_RECV_DEPTH_MAX, after the timer fired, or when no memory can be
// had for it (the depth unchanged). A device that refuses the depth fails
// the bring-up at "couldn't create queue pair".
inline constexpr int TOTEMIBA_RECV_DEPTH_DEFAULT = 100;
inline constexpr int TOTEMIBA_RECV_DEPTH_MIN = 1;
inline constexpr int TOTEMIBA_RECV_DEPTH_MAX = 16384;
int totemiba_recv_depth_set(void *iba_handle, int depth);

// The polling budget, the owner's choice between latency and CPU: after
// a completion event, the handler that took it goes on polling both
// completion queues, without sleeping, until `usec` microseconds pass with
// no completion, and only then re-arms the queue and returns to the loop.
// A datagram that arrives meanwhile is delivered without a wake-up.
// Bounded: one handler call polls for at most TOTEMIBA_POLL_BUDGET_MAX_USEC
// in all, so the loop's other descriptors and timers wait no longer than
// that; a poll under a budget that finds nothing prints no trace line.
// 0, the default, re-arms at once, as without a budget. 0; -1 for a value
// outside 0 .. TOTEMIBA_POLL_BUDGET_MAX_USEC (the budget unchanged).
inline constexpr int TOTEMIBA_POLL_BUDGET_MAX_USEC = 10000;
int totemiba_poll_budget_set(void *iba_handle, int usec);

// The receive hold, an owner's choice of fewer wake-ups over latency: a
// receive completion event that comes less than `usec` microseconds after
// the receive queue was last armed leaves the queue unarmed, and a timer of
// the loop drains it every `usec` until a drain finds nothing; then it is
// armed again. So while datagrams come faster than one per `usec`, one
// wake-up takes all that came in that time, instead of one wake-up each;
// slower, every datagram is delivered at its own event as without a hold.
// A datagram may wait up to `usec` before it is delivered, and the receive
// queue must hold what comes in that time (its depth). Ignored while a
// polling budget is set. 0, the default: none. Any time after
// totemiba_initialize; the first non-zero hold makes the timer's descriptor
// and adds it to the loop. 0; -1 for a value outside 0 ..
// TOTEMIBA_RECV_HOLD_MAX_USEC or when the timer cannot be made or added
// (the hold unchanged).
inline constexpr int TOTEMIBA_RECV_HOLD_MAX_USEC = 100000;
int totemiba_recv_hold_set(void *iba_handle, int usec);

// Send the 9-byte test message ("asdfasdf" and its NUL) to the group.
void send_fn(totemiba_instance *instance);
