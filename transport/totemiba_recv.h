// The receive queue of one transport: its receive buffers and the state of
// each, the feed from the send path, the backlog of what the feed polled, and
// the count of the queue running dry. Internal to the transport; included
// by totemiba_internal.h, whose instance holds one mcast_recv_queue.
//
// A receive buffer's life: made once (allocated and registered), it is
// then, until its device goes, in exactly one of these states:
//   posted     in the queue pair, waiting for a datagram;
//   delivering polled by a drain and handed to the owner; then posted again;
//   backlog    its completion polled by the feed (a send) and not yet
//              delivered, with an idle buffer posted in its place; the next
//              drain delivers the backlog, oldest first, and the buffer
//              becomes idle;
//   idle       posted nowhere, for the feed to post in the place of one that
//              goes to the backlog;
//   unposted   its post was refused; the retry timer posts it again.
// Posted, unposted and those a drain polled fill the queue's `depth` places;
// the idle ones and the backlog are at most `depth` more. Nothing is lost
// between states: their counts add up to the buffers made (asserted after
// every change).
// Single-threaded, on the poll loop's thread; nothing here allocates but the
// making of buffers (at bring-up, and by the retry while some are missing).
#pragma once

#include "event/hdb.h"
#include "event/list.h"
#include "transport/totemiba.h"

#include <infiniband/verbs.h>

#include <cstddef>
#include <cstdint>

struct totemiba_instance;

// An unreliable-datagram receive area starts with the Global Routing Header
// area; the payload follows it.
inline constexpr std::size_t TOTEMIBA_GRH_SIZE = 40;
static_assert(sizeof(ibv_grh) == TOTEMIBA_GRH_SIZE, "the GRH area is 40 bytes on every fabric");
// Bytes of every send and receive buffer: header area and largest payload.
inline constexpr std::size_t TOTEMIBA_BUFFER_SIZE = TOTEMIBA_GRH_SIZE + TOTEMIBA_MAX_PAYLOAD;
static_assert(TOTEMIBA_BUFFER_SIZE == 4136);

struct mcast_recv_buf {
    ibv_recv_wr recv_wr; // built once, posted again unchanged
    ibv_sge sge;
    list_head all_list;
    ibv_mr *mr;
    unsigned char buffer[TOTEMIBA_BUFFER_SIZE];
};

// A receive completion of the backlog: the drain that delivers it traces it
// as the feed's poll that polled it (`polled` completions, this one at
// `index`).
struct mcast_recv_wc {
    ibv_wc wc;
    int index;
    int polled;
};

struct mcast_recv_queue {
    // Places of the queue (receives posted when it is full); as many idle
    // buffers.
    int depth;
    // Every buffer made, and how many; those in each state.
    list_head all_list;
    int made;
    int posted;
    int delivering;         // polled by a drain from a place of the queue
    int delivering_backlog; // from the backlog, its place given to an idle one
    // Arrays of `depth` entries each, made with the instance (or when the
    // depth is set) and freed with it.
    mcast_recv_buf **unposted;
    int unposted_count;
    mcast_recv_buf **idle;
    int idle_count;
    mcast_recv_wc *backlog; // a ring from backlog_first
    int backlog_first;
    int backlog_count;
    // Posts and their completions polled, over the queue's life on its
    // device: completions come in the order of their posts. A watch is set
    // when a poll pass (a drain or a feed) begins, at the posts made by then:
    // once that many completions are polled, every receive posted when it
    // began has been used, and for a while none was posted. A pass that
    // comes back with nothing more waiting ends the watch; one that stops
    // with more waiting hands it to the next pass, whichever path that is.
    std::uint64_t posts;
    std::uint64_t completions;
    std::uint64_t dry_mark;
    bool dry_watch;
    int passes;          // running now, one inside the other
    bool pass_caught_up; // one of them came back with nothing more waiting
    // Over the instance's life: how often the queue ran dry, and the
    // completions the feed polled.
    std::uint64_t dry_count;
    std::uint64_t fed_count;
    // Said once each until the unposted buffers are all posted again.
    bool repost_failure_said;
    bool idle_failure_said;
    bool post_cause_told; // a failed first post's cause, once per binding
};

// The queue as its owner and the transport's tests see it: the buffers in
// each state of their life (above; those being delivered are not counted),
// and the counts over the instance's life.
struct mcast_recv_counts {
    int depth;
    int made;
    int posted;
    int unposted;
    int idle;
    int backlog;
    std::uint64_t dry_count;
    std::uint64_t fed_count;
};
mcast_recv_counts mcast_recv_counts_get(const totemiba_instance *instance);

// Give the queue `depth` places (and as many idle buffers): its arrays made
// anew.
// 0; -1 when they cannot be allocated (the queue as it was).
int mcast_recv_queue_init(mcast_recv_queue *queue, int depth);
// Free the arrays of a queue that never served (its instance is freed).
void mcast_recv_queue_free(mcast_recv_queue *queue);

// A new registered receive buffer, on the queue's list; null when none can
// be made (with `trace`: a failed registration's line, and once each, the
// cause of a failed allocation or registration).
mcast_recv_buf *mcast_recv_buf_create(totemiba_instance *instance, bool trace);
// The result of ibv_post_recv of the buffer's own request: 0 when posted.
int mcast_recv_buf_post(totemiba_instance *instance, mcast_recv_buf *recv_buf);
// Make and post `depth` receive buffers. Those that cannot be made, or
// posted, are said in one line and made or posted by the retry timer. Once
// they all are made, the idle ones: those that cannot be made are said in a
// line of their own and made by the retry too.
void mcast_recv_buf_post_initial(totemiba_instance *instance);

// From the send path, before each send: poll the receive completions
// waiting into the backlog, as many as there are idle buffers, and post an
// idle one in the place of each; nothing is delivered.
void mcast_recv_feed(totemiba_instance *instance);
// Drain the receive completion queue: first the backlog, oldest first, then
// the queue's completions, each delivered (or dropped) and its buffer posted
// again.
void mcast_recv_cq_drain(totemiba_instance *instance);

// The retry timer's part: post the unposted buffers again, and make the
// missing ones, the queue's first (posted) and then the idle ones, until one
// fails (quietly). Each recovery is said once.
void mcast_recv_retry(totemiba_instance *instance);
// Whether the retry has anything to do here: buffers unposted, missing, or
// in the backlog.
bool mcast_recv_retry_wanted(const totemiba_instance *instance);
// The backlog is not empty: polled and not yet delivered.
bool mcast_recv_backlog_waiting(const totemiba_instance *instance);

// The device went with everything the queue had: no buffer is posted,
// unposted, idle or in the backlog any more (release frees them,
// totemiba_release.cpp).
void mcast_recv_queue_forget(totemiba_instance *instance);

// Hand the payload of a completed receive (byte_len counts the header area,
// at least TOTEMIBA_GRH_SIZE) to the owner.
void iba_deliver_fn(totemiba_instance *instance, std::uint64_t wr_id, std::uint32_t byte_len);
// The receive completion handler: a poll-loop callback whose data is the
// instance; 0.
int mcast_cq_recv_event_fn(hdb_handle_t handle, int fd, int revents, void *data);
