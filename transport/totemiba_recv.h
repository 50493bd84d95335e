// The receive queue of one transport: its receive buffers and the state of
// each, the feed from the send path, the ring of what the feed took, and
// the count of the queue running dry. Internal to the transport; included
// by totemiba_internal.h, whose instance holds one mcast_recv_queue.
//
// A receive buffer's life: made once (allocated and registered), it is
// then, until its device goes, in exactly one of these states:
//   posted     in the queue pair, waiting for a datagram;
//   delivering polled by a drain and handed to the owner; then posted again;
//   taken      polled by the feed (a send), kept in the ring with a spare
//              posted in its place; the next drain delivers it, oldest
//              first, and it becomes a spare;
//   spare      idle, for the feed to post in the place of a taken one;
//   held       its post was refused; the retry timer posts it again.
// Posted, held and those a drain polled fill the queue's `depth` places;
// spares and taken ones are at most `depth` more. Nothing is lost between states:
// their counts add up to the buffers made (asserted after every change).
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

// A receive completion the feed took: the drain that delivers it traces it
// as the poll that took it (`polled` completions, this one at `index`).
struct mcast_recv_taken {
    ibv_wc wc;
    int index;
    int polled;
};

struct mcast_recv_queue {
    // Places of the queue (receives posted when it is full); as many spares.
    int depth;
    // Every buffer made, and how many; those in each state.
    list_head all_list;
    int made;
    int posted;
    int delivering;       // polled by a drain from a place of the queue
    int delivering_taken; // taken from the ring, its place given to a spare
    // Arrays of `depth` entries each, made with the instance (or when the
    // depth is set) and kept for its life.
    mcast_recv_buf **held;
    int held_count;
    mcast_recv_buf **spare;
    int spare_count;
    mcast_recv_taken *taken; // a ring from taken_first
    int taken_first;
    int taken_count;
    // Posts and completions taken back, over the queue's life on its device:
    // completions come in the order of their posts. A watch is set when a
    // poll pass (a drain or a feed) begins, at the posts made by then: once
    // that many are taken back, every receive posted when it began has been
    // used, and for a while the queue held none. A pass that comes back with
    // nothing more waiting ends the watch; one that stops with more waiting
    // leaves it to the next pass, whichever path that is.
    std::uint64_t posts;
    std::uint64_t takes;
    std::uint64_t dry_mark;
    bool dry_watch;
    int passes;          // running now, one inside the other
    bool pass_caught_up; // one of them came back with nothing more waiting
    // Over the instance's life: how often the queue ran dry, and the
    // completions the feed took.
    std::uint64_t dry_count;
    std::uint64_t fed_count;
    // Said once each until the held buffers are all posted again.
    bool repost_failure_said;
    bool spare_failure_said;
    bool post_cause_told; // a failed first post's cause, once per binding
};

// Give the queue `depth` places (and as many spares): its arrays made anew.
// 0; -1 when they cannot be allocated (the queue as it was).
int mcast_recv_queue_init(mcast_recv_queue *queue, int depth);
// Free the arrays of a queue that never served (its instance is not kept).
void mcast_recv_queue_free(mcast_recv_queue *queue);

// A new registered receive buffer, on the queue's list; null when none can
// be made (with `trace`: a failed registration's line, and once each, the
// cause of a failed allocation or registration).
mcast_recv_buf *mcast_recv_buf_create(totemiba_instance *instance, bool trace);
// The result of ibv_post_recv of the buffer's own request: 0 when posted.
int mcast_recv_buf_post(totemiba_instance *instance, mcast_recv_buf *recv_buf);
// Make and post `depth` receive buffers. Those that cannot be made, or
// posted, are said in one line and left to the retry timer. Once they all
// are made, the spares: those that cannot be made are said in a line of
// their own and left to the retry too.
void mcast_recv_buf_post_initial(totemiba_instance *instance);

// From the send path, before each send: take the receive completions
// waiting, as many as there are spares, and post a spare in the place of
// each; nothing is delivered.
void mcast_recv_feed(totemiba_instance *instance);
// Drain the receive completion queue: first what the feed took, oldest
// first, then the queue's completions, each delivered (or dropped) and its
// buffer posted again.
void mcast_recv_cq_drain(totemiba_instance *instance);

// The retry timer's part: post the held buffers again, and make the missing
// ones, the queue's first (posted) and then the spares, until one fails
// (quietly). Each recovery is said once.
void mcast_recv_retry(totemiba_instance *instance);
// Whether the retry has anything to do here: buffers held, missing, or taken
// and not yet delivered.
bool mcast_recv_retry_wanted(const totemiba_instance *instance);
// Delivered and not yet: the ring of what the feed took is not empty.
bool mcast_recv_taken_waiting(const totemiba_instance *instance);

// The device went with everything the queue held: no buffer is posted,
// held, spare or taken any more (release frees them, totemiba_release.cpp).
void mcast_recv_queue_forget(totemiba_instance *instance);

// Hand the payload of a completed receive (byte_len counts the header area,
// at least TOTEMIBA_GRH_SIZE) to the owner.
void iba_deliver_fn(totemiba_instance *instance, std::uint64_t wr_id, std::uint32_t byte_len);
// The receive completion handler: a poll-loop callback whose data is the
// instance; 0.
int mcast_cq_recv_event_fn(hdb_handle_t handle, int fd, int revents, void *data);
