// guest_burst ADDRESS TRACE_FILE [COUNT [LENGTH [ROUNDS]]]: an owner that
// sends bursts. Brings the transport up on ADDRESS as the driver does (from
// the transport's default configuration), with its trace lines in
// TRACE_FILE. Once its own test message is back, each round calls
// totemiba_mcast_flush_send COUNT times (default 20000) with LENGTH bytes
// (default 64) without returning to the poll loop, then lets the loop run
// for a few seconds. Reports, one "key value" line each on standard output:
//
//   send_cq.cqe, recv_cq.cqe, send_limit   the queue sizes the device gave
//                                          and the transport's limit
//   roundN.posted/refused/other            results of the N-th burst's calls
//   roundN.delivered                       its messages that came back
//   roundN.pool                            send buffers made so far
//   rss.joined, rss.roundN                 resident size in kB, once joined
//                                          and after each round's loop run
//                                          (smaps_rollup's Rss: VmRSS comes
//                                          from counters the kernel folds in
//                                          only now and then, and lags)
//   done                                   after the last round
//   queue DRY POSTED DELIVERED             then every 500 ms: the receive
//                                          queue's dry count and receives
//                                          posted (totemiba_recv_queue_get),
//                                          and the burst messages delivered
//                                          since the start
//
// then runs the loop until it is killed.

#include "event/poll.h"
#include "transport/totemiba.h"
#include "transport/totemiba_internal.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace
{

constexpr int LOOP_RUN_MSEC = 3000;
constexpr int QUEUE_REPORT_MSEC = 500;
constexpr char BURST_PREFIX[] = "burst";

struct burst_state {
    hdb_handle_t poll_handle = 0;
    void *iba_handle = nullptr;
    int count = 20000;
    std::uint32_t length = 64;
    int rounds = 2;
    int round = 0;
    bool started = false;
    int delivered = 0;
    long delivered_total = 0;
    poll_timer_handle timer = nullptr;
};

burst_state state;

long rss_kb()
{
    std::ifstream status("/proc/self/smaps_rollup");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "Rss:") {
            status >> value;
            return value;
        }
        std::getline(status, key);
    }
    return -1;
}

std::size_t pool_size(const totemiba_instance *instance)
{
    std::size_t n = 0;
    for (const list_head *node = instance->send_buf_all_list.next;
         node != &instance->send_buf_all_list; node = node->next) {
        n++;
    }
    return n;
}

void round_start(void *data);

void queue_report(void * /*data*/)
{
    totemiba_recv_queue queue{};
    (void)totemiba_recv_queue_get(state.iba_handle, &queue);
    std::printf("queue %llu %d %ld\n", static_cast<unsigned long long>(queue.dry_count),
                queue.posted, state.delivered_total);
    (void)poll_timer_add(state.poll_handle, QUEUE_REPORT_MSEC, nullptr, queue_report, &state.timer);
}

void round_end(void * /*data*/)
{
    auto *instance = static_cast<totemiba_instance *>(state.iba_handle);
    std::printf("round%d.delivered %d\n", state.round, state.delivered);
    std::printf("round%d.pool %zu\n", state.round, pool_size(instance));
    std::printf("rss.round%d %ld\n", state.round, rss_kb());
    if (state.round < state.rounds) {
        (void)poll_timer_add(state.poll_handle, 0, nullptr, round_start, &state.timer);
        return;
    }
    std::printf("done\n");
    queue_report(nullptr);
}

// One burst: every call made before the loop gets control again.
void round_start(void * /*data*/)
{
    state.round++;
    state.delivered = 0;
    static char message[TOTEMIBA_MAX_PAYLOAD];
    int posted = 0;
    int refused = 0;
    int other = 0;
    for (int i = 0; i < state.count; i++) {
        std::memset(message, 'x', state.length);
        std::snprintf(message, state.length, "%s %d %d", BURST_PREFIX, state.round, i);
        const int res = totemiba_mcast_flush_send(state.iba_handle, message, state.length);
        if (res == 0) {
            posted++;
        } else if (res == -1) {
            refused++;
        } else {
            other++;
        }
    }
    std::printf("round%d.posted %d\nround%d.refused %d\nround%d.other %d\n", state.round, posted,
                state.round, refused, state.round, other);
    (void)poll_timer_add(state.poll_handle, LOOP_RUN_MSEC, nullptr, round_end, &state.timer);
}

void deliver(void * /*context*/, const void *msg, std::uint32_t msg_len)
{
    if (msg_len >= sizeof(BURST_PREFIX) - 1 &&
        std::memcmp(msg, BURST_PREFIX, sizeof(BURST_PREFIX) - 1) == 0) {
        state.delivered++;
        state.delivered_total++;
        return;
    }
    // The own test message is back: the transport is up. The burst runs
    // from the loop, not from inside the transport's callback.
    if (!state.started && msg_len == 9 && std::memcmp(msg, "asdfasdf", 9) == 0) {
        state.started = true;
        auto *instance = static_cast<totemiba_instance *>(state.iba_handle);
        std::printf("send_cq.cqe %d\nrecv_cq.cqe %d\nsend_limit %d\n", instance->send_cq->cqe,
                    instance->recv_cq->cqe, instance->send_limit);
        std::printf("rss.joined %ld\n", rss_kb());
        (void)poll_timer_add(state.poll_handle, 0, nullptr, round_start, &state.timer);
    }
}

void iface_change(void * /*context*/, const totemip_addr * /*address*/) {}

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s ADDRESS TRACE_FILE [COUNT [LENGTH [ROUNDS]]]\n", argv[0]);
        return 2;
    }
    if (argc > 3) {
        state.count = std::atoi(argv[3]);
    }
    if (argc > 4) {
        state.length = static_cast<std::uint32_t>(std::atoi(argv[4]));
    }
    if (argc > 5) {
        state.rounds = std::atoi(argv[5]);
    }
    if (state.length < sizeof(BURST_PREFIX) || state.length > TOTEMIBA_MAX_PAYLOAD) {
        std::fprintf(stderr, "length out of range\n");
        return 2;
    }
    std::FILE *trace = std::fopen(argv[2], "w");
    if (trace == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    totemiba_trace_set(trace, nullptr, nullptr);

    static totem_iface_config iface;
    static totem_node_config node_config;
    if (totemiba_config_default(&node_config, &iface, argv[1]) != 0) {
        std::fprintf(stderr, "bad address %s\n", argv[1]);
        return 2;
    }

    state.poll_handle = poll_create();
    if (state.poll_handle == POLL_HANDLE_INVALID ||
        totemiba_initialize(state.poll_handle, &state.iba_handle, &node_config, TOTEMIBA_IFACE_NO,
                            nullptr, deliver, iface_change) != 0) {
        std::fprintf(stderr, "no transport\n");
        return 1;
    }
    return poll_run(state.poll_handle) == 0 ? 0 : 1;
}
