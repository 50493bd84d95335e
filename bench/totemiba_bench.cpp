// totemiba-bench: the multicast transport under load, on a real RDMA stack.
//
// Brings the transport up as the test driver does (poll_create,
// totemiba_initialize, poll_run) and then, by mode:
//   send     COUNT messages of SIZE bytes as fast as the transport takes them,
//            BATCH sends per pass of the poll loop (the loop takes the
//            completions between passes); msg/s, CPU per message, heap
//            allocations, VmRSS/VmHWM. COUNT may be a list ("1000,10000"):
//            one run each, in turn, after a warm-up.
//   recv     count the datagrams of SIZE bytes that others send to the group
//            until COUNT arrived or none came for IDLE ms.
//   pong     answer every ping of another process.
//   ping     COUNT round trips through a pong over the group.
//   member   one member of a group of several senders: once GO_FILE exists,
//            send COUNT messages of SIZE bytes at RATE msg/s (none with
//            RATE 0), and count the datagrams of the other members by
//            sender, from the moment it is ready (the others may start
//            first), until none came for IDLE ms; with the transport's
//            counts of a dry receive queue and of what its sends took to
//            keep it fed.
//   bringup  exec to joined (the interface-change callback) and to the own
//            test message delivered, then exit.
//   launch   run a command; the time from just before its exec to the first
//            line of its standard output that holds PATTERN (mckey's
//            "joined"), and its VmRSS/VmHWM at that moment; or to the first
//            line of each of several marks (the steps of the bring-up trace);
//            and the command's wall and CPU time.
// The transport delivers our own sends back to us: every message of ours
// carries a header with the sender's process id (a member's mixed with its
// address), so a node tells its own looped-back messages from a peer's.
//
// Results go to standard error as "key value" lines; standard output is the
// transport's trace. Single-threaded, like the transport.
//
// The bench's own time stamps of what the loop delivers come from one read
// of the clock per pass of the loop (pass_now): under a guest's HPET
// clocksource every read is a system call, which would otherwise be charged
// to the transport once per message.

#include "event/poll.h"
#include "tests/support/alloc_hook.h"
#include "transport/totemiba.h"
#include "util/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{

constexpr char TEST_MESSAGE[] = "asdfasdf"; // the transport's own, sent after the join
constexpr std::uint32_t MAGIC = 0x7462656e;
constexpr int DRAIN_CHECK_MS = 20;
constexpr int DRAIN_IDLE_CHECKS = 5; // 100 ms without an own message coming back
constexpr int RETRY_MS = 200;        // a ping without an answer is sent again
constexpr int WARMUP_ROUND_TRIPS = 50;
constexpr int WARMUP_SENDS = 512;

enum kind : std::uint32_t { KIND_DATA = 1, KIND_PING = 2, KIND_PONG = 3, KIND_DONE = 4 };

// The head of every message of ours; the rest of SIZE is filler.
struct message_header {
    std::uint32_t magic;
    std::uint32_t sender;
    std::uint32_t kind;
    std::uint32_t seq;
};

enum class mode { send, recv, ping, pong, bringup, member };

constexpr int MEMBER_TICK_MS = 5; // a sending member's pace is kept this often
constexpr int MEMBER_SENDERS_MAX = 8;

// The poll loop's monotonic clock.
std::uint64_t now_ns()
{
    return timerlist_nano_current_get();
}

// User and system CPU time of a process's accounting.
std::uint64_t rusage_cpu_ns(const rusage &usage)
{
    return clust_time_from_timeval(usage.ru_utime) + clust_time_from_timeval(usage.ru_stime);
}

std::uint64_t cpu_ns()
{
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return rusage_cpu_ns(usage);
}

void result(const char *key, std::uint64_t value)
{
    std::fprintf(stderr, "%s %" PRIu64 "\n", key, value);
}

void result_text(const char *key, const char *value)
{
    std::fprintf(stderr, "%s %s\n", key, value);
}

// VmRSS and VmHWM of process `pid` (0: this one) as "PREFIX_vmrss_kb" and
// "PREFIX_vmhwm_kb".
void memory_result(const char *prefix, pid_t pid)
{
    char path[64];
    if (pid == 0) {
        std::snprintf(path, sizeof(path), "/proc/self/status");
    } else {
        std::snprintf(path, sizeof(path), "/proc/%d/status", static_cast<int>(pid));
    }
    FILE *status = std::fopen(path, "r");
    if (status == nullptr) {
        return;
    }
    char line[256];
    while (std::fgets(line, sizeof(line), status) != nullptr) {
        unsigned long kb = 0;
        if (std::sscanf(line, "VmRSS: %lu", &kb) == 1) {
            std::fprintf(stderr, "%s_vmrss_kb %lu\n", prefix, kb);
        } else if (std::sscanf(line, "VmHWM: %lu", &kb) == 1) {
            std::fprintf(stderr, "%s_vmhwm_kb %lu\n", prefix, kb);
        }
    }
    std::fclose(status);
}

struct bench {
    mode run_mode = mode::send;
    std::vector<std::uint32_t> counts; // send: one run per entry
    std::uint32_t size = 64;
    int batch = 32;
    int idle_ms = 2000;
    int poll_budget_usec = 0; // totemiba_poll_budget_set, from the join on
    int recv_depth = 0;       // totemiba_recv_depth_set; 0: the transport's own
    std::uint32_t self = 0;

    hdb_handle_t poll_handle = 0;
    void *iba_handle = nullptr;
    poll_timer_handle timer = 0;
    poll_timer_handle idle_timer = 0;
    int kick_pipe[2] = {-1, -1}; // always readable: a loop pass that does not wait
    bool kick_armed = false;
    bool flush_each_pass = false; // -B pass: the trace written before each wait
    std::uint64_t pass_ns = 0;    // this pass's clock reading, 0 until read
    unsigned char out[TOTEMIBA_MAX_PAYLOAD] = {};

    std::uint64_t t_main = 0;
    std::uint64_t t_joined = 0;
    bool ready = false;
    int exit_status = 0;

    // send
    std::size_t run_index = 0;
    bool warming_up = false;
    std::uint64_t target = 0;
    std::uint64_t sent = 0;
    std::uint64_t refused = 0;
    std::uint64_t passes = 0;
    std::uint64_t looped = 0;
    std::uint64_t looped_at_start = 0;
    std::uint64_t unposted_at_start = 0; // the transport's count of sends that never went
    std::uint64_t last_looped_seen = 0;
    int idle_checks = 0;
    std::uint64_t t_start = 0;
    bool posted_pending = false; // the last send made; stamped before the wait
    std::uint64_t t_posted = 0;
    std::uint64_t t_last_loop = 0;
    std::uint64_t cpu_start = 0;
    std::uint64_t allocs_start = 0;
    std::uint64_t allocs_posted = 0;
    std::uint64_t cpu_posted = 0;
    std::size_t heap_start = 0;

    // recv
    std::uint64_t received = 0;
    std::uint64_t t_first = 0;
    std::uint64_t t_last = 0;

    // member
    int rate = 0;                  // msg/s this member sends
    const char *go_file = nullptr; // sending begins once it exists
    bool going = false;
    std::uint64_t t_go = 0;
    std::uint64_t member_sent = 0;
    std::uint64_t member_refused = 0;
    std::uint64_t t_sent_all = 0;
    totemiba_recv_queue queue_at_ready = {}; // the member's counts before any sender's run
    std::uint32_t peer_id[MEMBER_SENDERS_MAX] = {};
    std::uint64_t peer_delivered[MEMBER_SENDERS_MAX] = {};
    int peers = 0;
    std::uint64_t foreign = 0; // from more senders than kept

    // ping
    std::uint32_t seq = 0;
    std::uint64_t t_sent = 0;
    std::uint64_t retries = 0;
    std::vector<std::uint64_t> rtts;
    std::uint32_t round_trips = 0;
};

void member_tick(void *data);

// The clock as of this pass of the loop: read at the first need of a pass,
// forgotten before the loop waits (bench_wait).
std::uint64_t pass_now(bench *b)
{
    if (b->pass_ns == 0) {
        b->pass_ns = now_ns();
    }
    return b->pass_ns;
}
void recv_idle_check(void *data);

// The loop sees the stop only when its poll() returns: the wake-up makes
// the next one return at once.
void stop(bench *b)
{
    (void)poll_stop_wakeup(b->poll_handle);
}

int send_message(bench *b, kind k, std::uint32_t seq)
{
    message_header header{MAGIC, b->self, k, seq};
    std::memcpy(b->out, &header, sizeof(header));
    return totemiba_mcast_flush_send(b->iba_handle, b->out, b->size);
}

// ------------------------------------------------------------------ send

void send_run_start(bench *b);
int send_pass_fn(hdb_handle_t handle, int fd, int revents, void *data);

// The kick pipe always holds a byte: while it is watched, every pass of the
// loop is a pass that does not wait.
void kick_set(bench *b, bool on)
{
    if (b->kick_armed != on) {
        (void)poll_dispatch_modify(b->poll_handle, b->kick_pipe[0], on ? POLLIN : 0, send_pass_fn);
        b->kick_armed = on;
    }
}

void send_run_report(bench *b)
{
    const std::uint64_t cpu = cpu_ns() - b->cpu_start;
    const std::uint64_t allocs = b->allocs_posted - b->allocs_start;
    const std::size_t heap = mallinfo2().uordblks;
    const std::uint64_t n = b->target;
    char key[96];
    auto put = [&](const char *name, std::uint64_t value) {
        std::snprintf(key, sizeof(key), "send_%" PRIu64 "_%s", n, name);
        result(key, value);
    };
    put("sent", b->sent);
    put("refused", b->refused);
    put("passes", b->passes);
    put("post_ns", b->t_posted - b->t_start);
    put("drain_ns", b->t_last_loop > b->t_start ? b->t_last_loop - b->t_start : 0);
    put("looped", b->looped - b->looped_at_start);
    put("cpu_ns", cpu);
    put("cpu_posted_ns", b->cpu_posted - b->cpu_start);
    put("allocs", allocs);
    // Sends the transport took (0) but whose chained post then failed.
    totemiba_send_queue queue{};
    (void)totemiba_send_queue_get(b->iba_handle, &queue);
    put("unposted", queue.unposted_count - b->unposted_at_start);
    put("heap_growth_bytes", heap > b->heap_start ? heap - b->heap_start : 0);
    std::snprintf(key, sizeof(key), "after_%" PRIu64, n);
    memory_result(key, 0);
}

void send_drain_check(void *data)
{
    auto *b = static_cast<bench *>(data);
    const std::uint64_t own = b->looped - b->looped_at_start;
    if (own < b->sent && b->looped != b->last_looped_seen) {
        b->last_looped_seen = b->looped;
        b->idle_checks = 0;
    } else if (own < b->sent && ++b->idle_checks < DRAIN_IDLE_CHECKS) {
        // still waiting for the rest to come back, or for them to be lost
    } else {
        if (b->warming_up) {
            b->warming_up = false;
        } else {
            send_run_report(b);
            b->run_index++;
        }
        if (b->run_index == b->counts.size()) {
            stop(b);
            return;
        }
        send_run_start(b);
        return;
    }
    (void)poll_timer_add(b->poll_handle, DRAIN_CHECK_MS, b, send_drain_check, &b->timer);
}

// One pass's worth of sends; the loop then takes completions and
// deliveries before the next pass. A refused send ends the pass: the
// transport takes it again once its completions are back.
int send_pass_fn(hdb_handle_t /*handle*/, int /*fd*/, int /*revents*/, void *data)
{
    auto *b = static_cast<bench *>(data);
    if (b->sent >= b->target) {
        return 0;
    }
    b->passes++;
    for (int i = 0; i < b->batch && b->sent < b->target; i++) {
        if (send_message(b, KIND_DATA, static_cast<std::uint32_t>(b->sent)) != 0) {
            b->refused++;
            break;
        }
        b->sent++;
    }
    if (b->sent == b->target) {
        // The transport may post this pass's last sends only before the
        // loop waits: the run's posting ends there (send_posted).
        b->posted_pending = true;
        kick_set(b, false);
    }
    return 0;
}

// Called before the loop waits, after the transport's own calls of that
// moment (which post what a pass sent): the end of a send run's posting.
void send_posted(bench *b)
{
    b->posted_pending = false;
    b->t_posted = now_ns();
    b->cpu_posted = cpu_ns();
    // Before the drain check's timer entry, which is ours, not the transport's.
    b->allocs_posted = alloc_hook::count();
    b->idle_checks = 0;
    b->last_looped_seen = b->looped;
    (void)poll_timer_add(b->poll_handle, DRAIN_CHECK_MS, b, send_drain_check, &b->timer);
}

// The loop's wait function: the pass is over.
void bench_wait(void *data)
{
    auto *b = static_cast<bench *>(data);
    if (b->flush_each_pass) {
        (void)std::fflush(stdout);
    }
    if (b->posted_pending) {
        send_posted(b);
    }
    b->pass_ns = 0;
}

void send_run_start(bench *b)
{
    b->target = b->warming_up ? WARMUP_SENDS : b->counts[b->run_index];
    b->sent = 0;
    b->refused = 0;
    b->passes = 0;
    b->looped_at_start = b->looped;
    b->t_last_loop = 0;
    b->allocs_start = alloc_hook::count();
    totemiba_send_queue queue{};
    (void)totemiba_send_queue_get(b->iba_handle, &queue);
    b->unposted_at_start = queue.unposted_count;
    b->heap_start = mallinfo2().uordblks;
    b->cpu_start = cpu_ns();
    b->t_start = now_ns();
    kick_set(b, true);
}

// ------------------------------------------------------------------ ping

void ping_send(bench *b)
{
    b->t_sent = now_ns();
    (void)send_message(b, KIND_PING, b->seq);
}

void ping_retry(void *data)
{
    auto *b = static_cast<bench *>(data);
    if (now_ns() - b->t_sent >= static_cast<std::uint64_t>(RETRY_MS) * NSEC_PER_MSEC) {
        b->retries++;
        ping_send(b);
    }
    (void)poll_timer_add(b->poll_handle, RETRY_MS, b, ping_retry, &b->timer);
}

void ping_answered(bench *b, std::uint32_t seq)
{
    if (seq != b->seq) {
        return; // the answer to a ping that was sent again
    }
    const std::uint64_t rtt = now_ns() - b->t_sent;
    if (b->seq >= WARMUP_ROUND_TRIPS) {
        b->rtts.push_back(rtt);
    }
    b->seq++;
    if (b->rtts.size() == b->counts[0]) {
        (void)send_message(b, KIND_DONE, b->seq);
        stop(b);
        return;
    }
    ping_send(b);
}

void ping_report(bench *b)
{
    result("ping_round_trips", b->rtts.size());
    result("ping_retries", b->retries);
    // The ping's own CPU over its round trips (the pong's is its own).
    result("ping_cpu_ns", cpu_ns() - b->cpu_start);
    if (b->rtts.empty()) {
        return;
    }
    std::vector<std::uint64_t> sorted = b->rtts;
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t sum = 0;
    for (std::uint64_t rtt : sorted) {
        sum += rtt;
    }
    result("ping_rtt_min_ns", sorted.front());
    result("ping_rtt_median_ns", sorted[sorted.size() / 2]);
    result("ping_rtt_p99_ns", sorted[sorted.size() * 99 / 100]);
    result("ping_rtt_mean_ns", sum / sorted.size());
}

// ------------------------------------------------------------------ callbacks

void on_ready(void *data)
{
    auto *b = static_cast<bench *>(data);
    memory_result("join", 0);
    switch (b->run_mode) {
    case mode::bringup:
        stop(b);
        break;
    case mode::send:
        b->warming_up = true;
        send_run_start(b);
        break;
    case mode::recv:
        b->cpu_start = cpu_ns();
        result_text("ready", "1");
        break;
    case mode::pong:
        result_text("ready", "1");
        break;
    case mode::member:
        result_text("ready", "1");
        member_tick(b);
        break;
    case mode::ping:
        b->cpu_start = cpu_ns();
        ping_send(b);
        (void)poll_timer_add(b->poll_handle, RETRY_MS, b, ping_retry, &b->timer);
        break;
    }
}

// ------------------------------------------------------------------ member

void member_report(bench *b)
{
    totemiba_recv_queue queue{};
    (void)totemiba_recv_queue_get(b->iba_handle, &queue);
    result("member_rate", static_cast<std::uint64_t>(b->rate));
    result("member_sent", b->member_sent);
    result("member_refused", b->member_refused);
    result("member_send_ns", b->t_sent_all > b->t_go ? b->t_sent_all - b->t_go : 0);
    result("member_looped", b->looped);
    std::uint64_t delivered = 0;
    for (int i = 0; i < b->peers; i++) {
        char key[64];
        std::snprintf(key, sizeof(key), "member_peer_%d_delivered", i + 1);
        result(key, b->peer_delivered[i]);
        delivered += b->peer_delivered[i];
    }
    result("member_peers", static_cast<std::uint64_t>(b->peers));
    result("member_delivered", delivered);
    result("member_foreign", b->foreign);
    result("member_dry", queue.dry_count - b->queue_at_ready.dry_count);
    result("member_fed", queue.fed_count - b->queue_at_ready.fed_count);
}

void member_tick(void *data)
{
    auto *b = static_cast<bench *>(data);
    const std::uint64_t now = now_ns();
    if (!b->going) {
        if (access(b->go_file, F_OK) != 0) {
            (void)poll_timer_add(b->poll_handle, MEMBER_TICK_MS, b, member_tick, &b->timer);
            return;
        }
        b->going = true;
        b->t_go = now;
        b->t_last = now;
        (void)poll_timer_add(b->poll_handle, 100, b, recv_idle_check, &b->idle_timer);
    }
    const std::uint64_t target = b->counts[0];
    if (b->rate > 0 && b->member_sent < target) {
        // As many as the pace allows by now; a refused one waits for the
        // next tick (the loop takes completions meanwhile).
        const std::uint64_t due = std::min<std::uint64_t>(
            target, (now - b->t_go) * static_cast<std::uint64_t>(b->rate) / NSEC_PER_SEC + 1);
        while (b->member_sent < due) {
            if (send_message(b, KIND_DATA, static_cast<std::uint32_t>(b->member_sent)) != 0) {
                b->member_refused++;
                break;
            }
            b->member_sent++;
        }
        if (b->member_sent == target) {
            b->t_sent_all = now_ns();
        }
    }
    if (b->member_sent < target && b->rate > 0) {
        (void)poll_timer_add(b->poll_handle, MEMBER_TICK_MS, b, member_tick, &b->timer);
    }
}

void member_delivered(bench *b, std::uint32_t sender)
{
    b->t_last = pass_now(b);
    for (int i = 0; i < b->peers; i++) {
        if (b->peer_id[i] == sender) {
            b->peer_delivered[i]++;
            return;
        }
    }
    if (b->peers == MEMBER_SENDERS_MAX) {
        b->foreign++;
        return;
    }
    b->peer_id[b->peers] = sender;
    b->peer_delivered[b->peers++] = 1;
}

void recv_idle_check(void *data)
{
    auto *b = static_cast<bench *>(data);
    const bool member_done =
        b->run_mode == mode::member && (b->rate == 0 || b->member_sent >= b->counts[0]);
    if ((b->received > 0 || member_done) &&
        now_ns() - b->t_last > static_cast<std::uint64_t>(b->idle_ms) * NSEC_PER_MSEC) {
        stop(b);
        return;
    }
    (void)poll_timer_add(b->poll_handle, 100, b, recv_idle_check, &b->idle_timer);
}

void deliver(void *context, const void *msg, std::uint32_t msg_len)
{
    auto *b = static_cast<bench *>(context);
    if (!b->ready && msg_len == sizeof(TEST_MESSAGE) &&
        std::memcmp(msg, TEST_MESSAGE, sizeof(TEST_MESSAGE)) == 0) {
        b->ready = true;
        (void)totemiba_recv_queue_get(b->iba_handle, &b->queue_at_ready);
        const std::uint64_t t = now_ns();
        result("delivered_ns", t);
        result("main_to_delivered_ns", t - b->t_main);
        // Out of the transport's handler before the mode starts.
        (void)poll_timer_add(b->poll_handle, 0, b, on_ready, &b->timer);
        if (b->run_mode == mode::recv) {
            (void)poll_timer_add(b->poll_handle, 100, b, recv_idle_check, &b->idle_timer);
        }
        return;
    }
    message_header header{};
    const bool ours = msg_len >= sizeof(header) &&
                      (std::memcpy(&header, msg, sizeof(header)), header.magic == MAGIC);
    if (ours && header.sender == b->self) {
        b->looped++;
        b->t_last_loop = pass_now(b);
        return;
    }
    switch (b->run_mode) {
    case mode::recv:
        if (msg_len == b->size && b->ready) {
            b->t_last = pass_now(b);
            if (b->received++ == 0) {
                b->t_first = b->t_last;
            }
            if (b->received == b->counts[0]) {
                stop(b);
            }
        }
        break;
    case mode::member:
        // Counted from the moment this member is ready, not from its own
        // start: the others may start sending first.
        if (ours && header.kind == KIND_DATA) {
            member_delivered(b, header.sender);
        }
        break;
    case mode::pong:
        if (ours && header.kind == KIND_PING) {
            (void)send_message(b, KIND_PONG, header.seq);
            b->round_trips++;
        } else if (ours && header.kind == KIND_DONE) {
            stop(b);
        }
        break;
    case mode::ping:
        if (ours && header.kind == KIND_PONG) {
            ping_answered(b, header.seq);
        }
        break;
    default:
        break;
    }
}

void iface_change(void *context, const totemip_addr * /*address*/)
{
    auto *b = static_cast<bench *>(context);
    b->t_joined = now_ns();
    if (totemiba_poll_budget_set(b->iba_handle, b->poll_budget_usec) != 0) {
        std::fprintf(stderr, "polling budget %d refused\n", b->poll_budget_usec);
    }
    result("joined_ns", b->t_joined);
    result("main_to_joined_ns", b->t_joined - b->t_main);
}

void watchdog_fired(void *data)
{
    auto *b = static_cast<bench *>(data);
    result_text("timed_out", "1");
    b->exit_status = 1;
    stop(b);
}

// ------------------------------------------------------------------ launch

// launch [-p PATTERN] [-m NAME=TEXT]... -- COMMAND...: see the top of the
// file. Each mark gives "launch_NAME_ns", the time from t0 to the first line
// that holds TEXT. With a pattern, the command is ended once it is seen;
// otherwise its standard output is read (marks) or left as ours (no marks)
// until it ends.
// The command, for a stop request to be passed on to: a launcher that is
// ended would otherwise leave its command running.
pid_t launched = 0;

void launch_forward(int signal_number)
{
    if (launched > 0) {
        kill(launched, signal_number);
    }
}

struct launch_mark {
    std::string name;
    std::string text;
    bool seen = false;
};

int launch_main(int argc, char **argv)
{
    const char *pattern = nullptr;
    std::vector<launch_mark> marks;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i++) {
        if (std::strcmp(argv[i], "-p") == 0 && i + 1 < argc) {
            pattern = argv[++i];
        } else if (std::strcmp(argv[i], "-m") == 0 && i + 1 < argc) {
            const std::string mark = argv[++i];
            const std::size_t eq = mark.find('=');
            if (eq == std::string::npos) {
                std::fprintf(stderr, "launch: a mark is NAME=TEXT\n");
                return 2;
            }
            marks.push_back({mark.substr(0, eq), mark.substr(eq + 1)});
        }
    }
    if (i + 1 >= argc) {
        std::fprintf(stderr, "launch: no command\n");
        return 2;
    }
    char **command = argv + i + 1;
    const bool reading = pattern != nullptr || !marks.empty();
    int out[2];
    if (reading && pipe(out) != 0) {
        std::perror("pipe");
        return 1;
    }
    const std::uint64_t t0 = now_ns();
    const pid_t child = fork();
    if (child == -1) {
        std::perror("fork");
        return 1;
    }
    if (child == 0) {
        if (reading) {
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
        }
        execvp(command[0], command);
        std::perror("exec");
        _exit(127);
    }
    launched = child;
    signal(SIGTERM, launch_forward);
    signal(SIGINT, launch_forward);
    result("launch_t0_ns", t0);
    if (reading) {
        close(out[1]);
        FILE *lines = fdopen(out[0], "r");
        char line[4096];
        bool matched = false;
        while (lines != nullptr && std::fgets(line, sizeof(line), lines) != nullptr) {
            const std::uint64_t t = now_ns();
            for (launch_mark &mark : marks) {
                if (!mark.seen && std::strstr(line, mark.text.c_str()) != nullptr) {
                    mark.seen = true;
                    const std::string key = "launch_" + mark.name + "_ns";
                    result(key.c_str(), t - t0);
                }
            }
            if (pattern != nullptr && std::strstr(line, pattern) != nullptr) {
                result("launch_match_ns", t - t0);
                memory_result("child_join", child);
                matched = true;
                break;
            }
        }
        if (pattern != nullptr && !matched) {
            result_text("launch_no_match", "1");
        }
        if (pattern != nullptr) {
            kill(child, SIGTERM);
        }
        if (lines != nullptr) {
            std::fclose(lines);
        }
    }
    // What the command cost, from its own accounting: a peer's CPU per
    // message is then known without its help.
    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) == -1 && errno == EINTR) {
    }
    result("launch_wall_ns", now_ns() - t0);
    result("launch_cpu_ns", rusage_cpu_ns(usage));
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// ------------------------------------------------------------------ main

void usage()
{
    std::fprintf(stderr,
                 "usage: totemiba-bench send|recv|ping|pong|bringup|member -i ADDRESS\n"
                 "                      [-n COUNT[,COUNT...]] [-r RATE -g GO_FILE]\n"
                 "                      [-s SIZE] [-b BATCH] [-w IDLE_MS] [-W SECONDS]\n"
                 "                      [-t stdout|null] [-B line|full|pass] [-P BUDGET_USEC]\n"
                 "                      [-d RECV_DEPTH]\n"
                 "       totemiba-bench launch [-p PATTERN] [-m NAME=TEXT]... -- COMMAND...\n");
}

bool parse_counts(const char *text, std::vector<std::uint32_t> *counts)
{
    std::string s(text);
    std::size_t at = 0;
    while (at <= s.size()) {
        const std::size_t comma = std::min(s.find(',', at), s.size());
        const unsigned long n = std::strtoul(s.substr(at, comma - at).c_str(), nullptr, 10);
        if (n == 0 || n > 100000000ul) {
            return false;
        }
        counts->push_back(static_cast<std::uint32_t>(n));
        at = comma + 1;
    }
    return !counts->empty();
}

// What the command line gives besides the bench's own fields.
struct bench_options {
    const char *address = nullptr;
    const char *trace = "stdout";
    const char *buffering = "line";
    int limit_s = 120;
};

// A step's result that lets the run go on; every other one is its status.
constexpr int GO_ON = -1;

bool mode_parse(const std::string &name, mode *run_mode)
{
    static const struct {
        const char *name;
        mode run_mode;
    } MODES[] = {
        {"send", mode::send}, {"recv", mode::recv},     {"ping", mode::ping},
        {"pong", mode::pong}, {"member", mode::member}, {"bringup", mode::bringup},
    };
    for (const auto &m : MODES) {
        if (name == m.name) {
            *run_mode = m.run_mode;
            return true;
        }
    }
    return false;
}

// The options after the mode, checked; false for a usage error.
bool options_parse(int argc, char **argv, bench *b, bench_options *o)
{
    int option;
    optind = 2;
    while ((option = getopt(argc, argv, "i:n:s:b:w:W:t:B:P:r:g:d:")) != -1) {
        switch (option) {
        case 'i':
            o->address = optarg;
            break;
        case 'n':
            if (!parse_counts(optarg, &b->counts)) {
                return false;
            }
            break;
        case 's':
            b->size = static_cast<std::uint32_t>(std::strtoul(optarg, nullptr, 10));
            break;
        case 'b':
            b->batch = std::atoi(optarg);
            break;
        case 'w':
            b->idle_ms = std::atoi(optarg);
            break;
        case 'W':
            o->limit_s = std::atoi(optarg);
            break;
        case 'P':
            b->poll_budget_usec = std::atoi(optarg);
            break;
        case 'd':
            b->recv_depth = std::atoi(optarg);
            if (b->recv_depth < TOTEMIBA_RECV_DEPTH_MIN ||
                b->recv_depth > TOTEMIBA_RECV_DEPTH_MAX) {
                return false;
            }
            break;
        case 'r':
            b->rate = std::atoi(optarg);
            break;
        case 'g':
            b->go_file = optarg;
            break;
        case 't':
            o->trace = optarg;
            break;
        case 'B':
            o->buffering = optarg;
            break;
        default:
            return false;
        }
    }
    if (b->counts.empty()) {
        b->counts.push_back(b->run_mode == mode::ping ? 1000 : 20000);
    }
    return o->address != nullptr && b->size >= sizeof(message_header) &&
           b->size <= TOTEMIBA_MAX_PAYLOAD && b->batch >= 1 &&
           (b->run_mode != mode::member || (b->go_file != nullptr && b->rate >= 0));
}

void self_set(bench *b, const char *address)
{
    b->self = static_cast<std::uint32_t>(getpid());
    // Members on guests that booted alike may have the same process id:
    // their address tells them apart.
    if (b->run_mode == mode::member) {
        in_addr own{};
        if (inet_pton(AF_INET, address, &own) == 1) {
            b->self = (ntohl(own.s_addr) << 16) ^ (b->self & 0xffffu);
        }
    }
}

// "line": each trace line one write, as the test driver wrote them before
// it gathered a pass's lines; "pass": as it writes them now, fully buffered
// and written before each wait of the loop; "full": the writes only when
// the buffer is full.
void output_set(const bench_options &o)
{
    const bool line_buffered = std::strcmp(o.buffering, "line") == 0;
    std::setvbuf(stdout, nullptr, line_buffered ? _IOLBF : _IOFBF, 1 << 16);
    // Silenced, the transport formats no trace line at all.
    if (std::strcmp(o.trace, "null") == 0) {
        totemiba_trace_set(nullptr, nullptr, nullptr);
    }
    result_text("trace", o.trace);
    result_text("buffering", o.buffering);
}

// The configuration lives as long as the process: the transport keeps
// pointers into it. Null for an address that is not IPv4.
totem_node_config *config_build(const char *address)
{
    static totem_iface_config iface;
    static totem_node_config node_config;
    return totemiba_config_default(&node_config, &iface, address) == 0 ? &node_config : nullptr;
}

// The poll loop, its kick pipe, the transport on it and the watchdog.
int bring_up(bench *b, const bench_options &o, totem_node_config *node_config,
             poll_timer_handle *limit)
{
    b->poll_handle = poll_create();
    if (b->poll_handle == POLL_HANDLE_INVALID) {
        std::fprintf(stderr, "no poll instance\n");
        return 1;
    }
    b->flush_each_pass = std::strcmp(o.buffering, "pass") == 0;
    (void)poll_wait_fn_set(b->poll_handle, bench_wait, b);
    if (pipe(b->kick_pipe) != 0) {
        std::perror("pipe");
        return 1;
    }
    const unsigned char byte = 1;
    if (write(b->kick_pipe[1], &byte, 1) != 1) {
        std::perror("write");
        return 1;
    }
    (void)poll_dispatch_add(b->poll_handle, b->kick_pipe[0], 0, b, send_pass_fn);
    if (totemiba_initialize(b->poll_handle, &b->iba_handle, node_config, TOTEMIBA_IFACE_NO, b,
                            deliver, iface_change) != 0) {
        std::fprintf(stderr, "no transport instance\n");
        return 1;
    }
    if (b->recv_depth != 0 && totemiba_recv_depth_set(b->iba_handle, b->recv_depth) != 0) {
        std::fprintf(stderr, "no receive queue of %d\n", b->recv_depth);
        return 1;
    }
    // A mark in the trace for the launcher: from here to "mcast_bind" is the
    // interface-check timer and interface discovery.
    if (b->run_mode == mode::bringup) {
        std::printf("totemiba-bench: initialized\n");
    }
    (void)poll_timer_add(b->poll_handle, o.limit_s * static_cast<int>(MSEC_PER_SEC), b,
                         watchdog_fired, limit);
    return GO_ON;
}

// The figures of a run that came as far as the own test message.
void report(bench *b)
{
    switch (b->run_mode) {
    case mode::recv: {
        result("recv_delivered", b->received);
        result("recv_span_ns", b->t_last - b->t_first);
        // From the join on: the idle wait at the end costs next to nothing.
        result("recv_cpu_ns", cpu_ns() - b->cpu_start);
        memory_result("after_recv", 0);
        break;
    }
    case mode::ping:
        ping_report(b);
        break;
    case mode::pong:
        result("pong_answered", b->round_trips);
        break;
    case mode::member:
        member_report(b);
        break;
    default:
        break;
    }
    result("done_ns", now_ns());
    result_text("done", "1");
}

} // namespace

int main(int argc, char **argv)
{
    static bench b; // lives as long as the transport that holds it as context
    b.t_main = now_ns();
    if (argc < 2) {
        usage();
        return 2;
    }
    const std::string mode_name = argv[1];
    if (mode_name == "launch") {
        return launch_main(argc, argv);
    }
    bench_options options;
    if (!mode_parse(mode_name, &b.run_mode) || !options_parse(argc, argv, &b, &options)) {
        usage();
        return 2;
    }
    self_set(&b, options.address);
    output_set(options);
    totem_node_config *node_config = config_build(options.address);
    if (node_config == nullptr) {
        usage();
        return 2;
    }
    poll_timer_handle limit = 0;
    const int status = bring_up(&b, options, node_config, &limit);
    if (status != GO_ON) {
        return status;
    }
    (void)poll_run(b.poll_handle);
    std::fflush(stdout);

    if (!b.ready) {
        result_text("joined", b.t_joined != 0 ? "1" : "0");
        result_text("ready", "0");
        return 1;
    }
    report(&b);
    return b.exit_status;
}
