// totemiba-check: options, signals, progress, summary and exit status.

#include "check/check_main.h"

#include "check/check_report.h"
#include "tools/program.h"
#include "util/util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <getopt.h>
#include <netdb.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

namespace
{

// Turns a command line into a check_config, runs one check_node inside a poll loop and maps the
// outcome to an exit status. totemiba_check_main drives it: parse, create the loop and the node,
// catch signals, start the node, run until the loop ends, then report. signal_fn and progress_fn
// find the node through the run_state passed as their data. A failure's text stays in `failure`,
// which failure_json puts in the JSON object, while `keeper` holds the trace line that
// report_failure quotes. These and the expected-hosts table are single static objects, so two
// checks in one process would share them.
constexpr double RUN_SECONDS_MAX = 86400.0;
constexpr double RATE_MAX = 1000.0;
// The lowest rate whose interval a peer accepts in a probe.
constexpr double RATE_MIN = static_cast<double>(USEC_PER_SEC) / CHECK_INTERVAL_US_MAX;
constexpr int NODES_MAX = CHECK_MAX_PEERS;
// Codes for options that have only a long form start at 256, above every character value, so they
// cannot collide with a short option letter in the switch of check_parse_args.
constexpr int OPTION_JSON = 256;
constexpr int OPTION_VERSION = 257;
constexpr std::size_t TRACE_LINE_MAX = 256;
constexpr std::size_t FAILURE_LINE_MAX = 512;

constexpr int OPTION_HOSTS_FILE = 258;
constexpr int OPTION_RECV_DEPTH = 259;
constexpr int OPTION_KEY = 260;
constexpr int OPTION_RECV_HOLD = 270;
// A check's tag as given: printable ASCII, this long at most.
constexpr std::size_t TAG_TEXT_MAX = 64;
// A key file: at least as many bytes as the key has, and no more than a
// page; the key is their hash.
constexpr std::size_t KEY_FILE_MIN = CHECK_KEY_SIZE;
constexpr std::size_t KEY_FILE_MAX = 4096;
constexpr double GAP_SECONDS_MAX = 3600.0;
// A line of a hosts file, its newline apart, is shorter than this.
constexpr std::size_t HOSTS_LINE_MAX = 256;
constexpr std::size_t HOSTS_FILE_MAX = 1024 * 1024;

const char SHORT_OPTIONS[] = ":i:n:t:r:S:m:p:g:H:w:T:qh";
const option LONG_OPTIONS[] = {
    {"json", no_argument, nullptr, OPTION_JSON},
    {"hosts-file", required_argument, nullptr, OPTION_HOSTS_FILE},
    {"recv-depth", required_argument, nullptr, OPTION_RECV_DEPTH},
    {"key", required_argument, nullptr, OPTION_KEY},
    {"recv-hold", required_argument, nullptr, OPTION_RECV_HOLD},
    {"tag", required_argument, nullptr, 'T'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {nullptr, 0, nullptr, 0},
};

// Accepts the text only when the whole of it is one decimal number within min and max, both
// included. `out` is written on success only, so a refused option leaves the caller's value as it
// was.
bool parse_long(const char *text, long min, long max, long *out)
{
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(text, &end, 10);
    // strtol reports overflow only through errno, hence the reset before the call. end == text
    // catches an empty or non-numeric word, and a non-zero *end catches trailing characters: "12x"
    // stops at 'x' and is refused.
    if (errno != 0 || end == text || *end != '\0' || v < min || v > max) {
        return false;
    }
    *out = v;
    return true;
}

bool parse_positive(const char *text, double max, double *out)
{
    char *end = nullptr;
    errno = 0;
    const double v = std::strtod(text, &end);
    // strtod also reads "inf" and "nan". The finite test is needed for nan, because both v <= 0.0
    // and v > max are false for it.
    if (errno != 0 || end == text || *end != '\0' || !std::isfinite(v) || v <= 0.0 || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Seconds above 0, up to `max` and not below a millisecond, as whole
// milliseconds.
bool parse_seconds_ms(const char *text, double max, std::uint32_t *ms)
{
    constexpr double MS_PER_S = static_cast<double>(MSEC_PER_SEC);
    double value = 0;
    // A value under one millisecond is refused rather than rounded, so the result is never 0:
    // 0.0004 gives 0.4 and fails, while 0.0015 gives 1.5 and rounds to 2. The largest limit passed
    // here, 86400 seconds, becomes 86400000 and fits in 32 bits.
    if (!parse_positive(text, max, &value) || value * MS_PER_S < 1.0) {
        return false;
    }
    *ms = static_cast<std::uint32_t>(std::lround(value * MS_PER_S));
    return true;
}

// The expected hosts of -H and --hosts-file: the process's whole life.
std::uint32_t expected_hosts[CHECK_MAX_PEERS];
// And the names they were given by, as given (null for an address).
char expected_names_text[CHECK_MAX_PEERS][HOSTS_LINE_MAX];
const char *expected_names[CHECK_MAX_PEERS];

// Why a host was refused, said by the caller with where it was given.
struct host_fault {
    char text[HOSTS_LINE_MAX + 160];
};

// Digits and dots only: meant as an address (inet_pton's four parts), never
// a name, nor the resolver's older forms ("10.1" for 10.0.0.1).
bool numeric_form(const char *text)
{
    return text[std::strspn(text, "0123456789.")] == '\0';
}

// One host more for the expected ones: an IPv4 address, or a name resolved
// now, once (the first IPv4 address the resolver gives). A host given twice
// is one host. False, with the reason in *fault, for a name that does not
// resolve, an address that no probe can come from, or one too many.
bool hosts_add(check_config *config, const char *text, host_fault *fault)
{
    in_addr address;
    const bool named = inet_pton(AF_INET, text, &address) != 1;
    if (named) {
        if (numeric_form(text)) {
            std::snprintf(fault->text, sizeof(fault->text), "'%s' is not an IPv4 address", text);
            return false;
        }
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo *found = nullptr;
        const int error = getaddrinfo(text, nullptr, &hints, &found);
        if (error != 0 || found == nullptr) {
            std::snprintf(fault->text, sizeof(fault->text),
                          "'%s' is not an IPv4 address, and as a name it does not resolve: %s",
                          text, error != 0 ? gai_strerror(error) : "no address");
            if (found != nullptr) {
                freeaddrinfo(found);
            }
            return false;
        }
        address = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
        freeaddrinfo(found);
    }
    if (!check_address_can_send(address.s_addr)) {
        char shown[INET_ADDRSTRLEN] = "?";
        (void)inet_ntop(AF_INET, &address, shown, sizeof(shown));
        std::snprintf(fault->text, sizeof(fault->text),
                      "'%s' (%s) is no host: no probe can come from 0.0.0.0/8, a multicast, "
                      "reserved or broadcast address",
                      text, shown);
        return false;
    }
    for (int i = 0; i < config->host_count; i++) {
        if (expected_hosts[i] == address.s_addr) {
            return true;
        }
    }
    if (config->host_count == CHECK_MAX_PEERS) {
        std::snprintf(fault->text, sizeof(fault->text), "'%s' is one host more than %d", text,
                      CHECK_MAX_PEERS);
        return false;
    }
    const int at = config->host_count++;
    expected_hosts[at] = address.s_addr;
    expected_names[at] = nullptr;
    if (named) {
        std::snprintf(expected_names_text[at], sizeof(expected_names_text[at]), "%s", text);
        expected_names[at] = expected_names_text[at];
    }
    config->hosts = expected_hosts;
    config->host_names = expected_names;
    return true;
}

// "10.77.1.1,node2": false at the first word that is no host.
bool hosts_parse_list(check_config *config, const char *text, host_fault *fault)
{
    const char *word = text;
    for (;;) {
        const char *end = std::strchr(word, ',');
        const std::size_t length =
            end != nullptr ? static_cast<std::size_t>(end - word) : std::strlen(word);
        char one[HOSTS_LINE_MAX];
        if (length == 0 || length >= sizeof(one)) {
            std::snprintf(fault->text, sizeof(fault->text), "'%.*s' is no host name or address",
                          static_cast<int>(length < 64 ? length : 64), word);
            return false;
        }
        std::memcpy(one, word, length);
        one[length] = '\0';
        if (!hosts_add(config, one, fault)) {
            return false;
        }
        if (end == nullptr) {
            return true;
        }
        word = end + 1;
    }
}

// The whole of a hosts file, read at once: a regular file no larger than
// HOSTS_FILE_MAX. Null with errno, or with *why, when it cannot be had;
// the caller frees it.
char *hosts_file_read(const char *path, std::size_t *size, const char **why)
{
    // Not blocking at the open: a FIFO or a device is refused, not waited on.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    struct stat st;
    char *text = nullptr;
    if (fstat(fd, &st) != 0) {
        *why = nullptr;
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (st.st_size > static_cast<off_t>(HOSTS_FILE_MAX)) {
        *why = "larger than a hosts file can be (1 MiB)";
    } else {
        text = static_cast<char *>(std::malloc(HOSTS_FILE_MAX + 1));
        std::size_t length = 0;
        while (text != nullptr && length <= HOSTS_FILE_MAX) {
            const ssize_t got = read(fd, text + length, HOSTS_FILE_MAX + 1 - length);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                if (got < 0) {
                    std::free(text);
                    text = nullptr;
                    *why = nullptr;
                }
                break;
            }
            length += static_cast<std::size_t>(got);
        }
        // It grew while read.
        if (text != nullptr && length > HOSTS_FILE_MAX) {
            std::free(text);
            text = nullptr;
            *why = "larger than a hosts file can be (1 MiB)";
        }
        *size = length;
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    return text;
}

// One host a line (a name or an address); blank lines and what follows a
// '#' do not count. 0, or the number of the line at fault with the reason
// in *fault; -1 when the file cannot be read (*fault says why, or errno).
long hosts_parse_file(check_config *config, const char *path, host_fault *fault)
{
    const char *why = nullptr;
    std::size_t size = 0;
    errno = 0;
    char *text = hosts_file_read(path, &size, &why);
    if (text == nullptr) {
        std::snprintf(fault->text, sizeof(fault->text), "%s",
                      why != nullptr ? why : std::strerror(errno != 0 ? errno : EIO));
        return -1;
    }
    long number = 0;
    long at_fault = 0;
    for (std::size_t at = 0; at < size && at_fault == 0;) {
        number++;
        const auto *newline = static_cast<const char *>(std::memchr(text + at, '\n', size - at));
        const std::size_t end =
            newline != nullptr ? static_cast<std::size_t>(newline - text) : size;
        char *line = text + at;
        const std::size_t length = end - at;
        at = end + 1;
        if (length >= HOSTS_LINE_MAX) {
            std::snprintf(fault->text, sizeof(fault->text), "a line longer than %zu bytes",
                          HOSTS_LINE_MAX - 1);
            at_fault = number;
            break;
        }
        if (std::memchr(line, '\0', length) != nullptr) {
            std::snprintf(fault->text, sizeof(fault->text), "a NUL byte");
            at_fault = number;
            break;
        }
        line[length] = '\0';
        line[std::strcspn(line, "#\r")] = '\0';
        char *word = line + std::strspn(line, " \t");
        char *rest = word + std::strcspn(word, " \t");
        const bool more = rest[std::strspn(rest, " \t")] != '\0';
        *rest = '\0';
        if (*word == '\0') {
            continue;
        }
        if (more) {
            std::snprintf(fault->text, sizeof(fault->text), "more than one host on the line");
            at_fault = number;
        } else if (!hosts_add(config, word, fault)) {
            at_fault = number;
        }
    }
    std::free(text);
    return at_fault;
}

// The cluster's key, for the process's whole life.
unsigned char cluster_key[CHECK_KEY_SIZE];

// The key of --key: the BLAKE2b hash of a file that only its owner, the
// user running the check, may read or write. False with the reason in
// *why (or in errno when *why is null).
bool key_read(const char *path, unsigned char *key, const char **why)
{
    *why = nullptr;
    if (sodium_init() < 0) {
        *why = "the MAC library could not start";
        return false;
    }
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st;
    unsigned char bytes[KEY_FILE_MAX + 1];
    ssize_t length = -1;
    if (fstat(fd, &st) != 0) {
        *why = nullptr;
    } else if (!S_ISREG(st.st_mode)) {
        *why = "not a regular file";
    } else if (st.st_uid != geteuid()) {
        *why = "owned by another user: a key file is its owner's alone";
    } else if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
        *why = "others than its owner may read or write it (chmod 600 it, and make a new key)";
    } else {
        do {
            length = read(fd, bytes, sizeof(bytes));
        } while (length < 0 && errno == EINTR);
        if (length >= 0 && static_cast<std::size_t>(length) < KEY_FILE_MIN) {
            *why = "shorter than 32 bytes: make it with head -c 32 /dev/urandom";
        } else if (length > static_cast<ssize_t>(KEY_FILE_MAX)) {
            *why = "longer than 4096 bytes";
        }
    }
    const int saved = errno;
    close(fd);
    errno = saved;
    const bool usable = *why == nullptr && length >= 0;
    if (usable) {
        (void)crypto_generichash(key, CHECK_KEY_SIZE, bytes, static_cast<std::size_t>(length),
                                 nullptr, 0);
    }
    sodium_memzero(bytes, sizeof(bytes));
    return usable;
}

// "256,1024,4096": each size within the bounds, CHECK_SIZES_MAX at most.
bool sizes_parse(check_config *config, const char *text)
{
    // Counting starts from 0 on each call, so a later -S replaces an earlier one, unlike the
    // hosts, which add up. size_count is set only once the whole list has parsed.
    int count = 0;
    const char *word = text;
    for (;;) {
        char *end = nullptr;
        errno = 0;
        const long v = std::strtol(word, &end, 10);
        // The number must end at a comma or at the end of the text. For "256,1024" the first
        // strtol stops at ',' and the second at the terminating zero, giving two sizes. A trailing
        // comma leaves an empty word, which end == word refuses. The count test comes before the
        // store, so `sizes` is never written past its end.
        if (errno != 0 || end == word || (*end != ',' && *end != '\0') ||
            v < static_cast<long>(CHECK_MIN_SIZE) || v > static_cast<long>(CHECK_MAX_SIZE) ||
            count == CHECK_SIZES_MAX) {
            return false;
        }
        config->sizes[count++] = static_cast<std::uint32_t>(v);
        if (*end == '\0') {
            break;
        }
        word = end + 1;
    }
    config->size_count = count;
    return true;
}

// The last trace line of the transport, kept in place of printing it: what a
// failure message quotes. Writes never fail and never allocate.
struct trace_last_line {
    // `line` collects the trace line in progress and `last` holds the latest finished one.
    // `length` counts the characters in `line`, which carries no terminating zero, and stays at
    // 255 or below so that `last` has room for its own.
    char line[TRACE_LINE_MAX];
    char last[TRACE_LINE_MAX];
    std::size_t length;
};

trace_last_line trace_last;

ssize_t trace_last_write(void *cookie, const char *buf, std::size_t size)
{
    auto *k = static_cast<trace_last_line *>(cookie);
    for (std::size_t i = 0; i < size; i++) {
        if (buf[i] == '\n') {
            std::memcpy(k->last, k->line, k->length);
            k->last[k->length] = '\0';
            k->length = 0;
        } else if (k->length + 1 < sizeof(k->line)) {
            k->line[k->length++] = buf[i];
        }
    }
    return static_cast<ssize_t>(size);
}

// The line a run that could not go on gave on standard error, kept for the
// JSON object that --json still prints then.
struct failure_record {
    char line[FAILURE_LINE_MAX];
};

failure_record failure;

// Says why the run cannot go on: on standard error, and kept in `failure`.
__attribute__((format(printf, 1, 2))) void failure_say(const char *format, ...)
{
    // The text is formatted once into the record and printed from there, so standard error and the
    // JSON object carry the same words, both cut at 511 characters. Each call replaces the line
    // before it.
    va_list args;
    va_start(args, format);
    (void)std::vsnprintf(failure.line, sizeof(failure.line), format, args);
    va_end(args);
    std::fputs(failure.line, stderr);
}

struct run_state {
    program process;
    check_node *node;
    bool json;
    int progress_fd;
    bool progress_shown;
};

// The summary of `node` on standard output, in the run's form: false
// (errno set) when it could not be made or written.
bool summary_write(const check_node *node, bool json)
{
    errno = 0;
    if (json) {
        if (!check_report_json(node, stdout)) {
            return false;
        }
    } else {
        check_report_text(node, stdout);
    }
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0;
}

// The figures of the node as if its run ended now: large, and made only
// on request.
check_node so_far_view;

// SIGUSR1: the summary as it stands, in the run's own form, and the run
// goes on. Before the join there is nothing to sum up; once the node is done
// its summary comes anyway.
void summary_so_far(run_state *run)
{
    const check_node *node = run->node;
    if (node->state == CHECK_NODE_STARTING) {
        std::fprintf(stderr, "%s: no summary yet: the group %s is not joined on %s\n",
                     run->process.name, node->config.group, node->config.address);
        return;
    }
    if (node->state != CHECK_NODE_RUNNING) {
        return;
    }
    check_node_so_far(node, check_now_ns(node), &so_far_view);
    // The progress line stays above the summary, not under its first line.
    if (run->progress_shown) {
        std::fputc('\n', stderr);
        run->progress_shown = false;
    }
    // What cannot reach standard output now would not at the end either:
    // the run ends, its status that of a summary not written.
    if (!summary_write(&so_far_view, run->json)) {
        program_output_failed(&run->process, "the summary", errno);
        check_node_stop(run->node);
    }
}

void signal_fn(void *data, int signo)
{
    auto *run = static_cast<run_state *>(data);
    if (signo == SIGUSR1) {
        summary_so_far(run);
        return;
    }
    check_node_stop(run->node);
}

// Joined: from now on the trace holds nothing a failure message needs, and
// formatting it for every datagram would only cost time.
void running_fn(void * /*data*/, check_node * /*node*/)
{
    totemiba_trace_set(nullptr, nullptr, nullptr);
}

void done_fn(void *data, check_node * /*node*/)
{
    // Whatever the loop's pass is doing, it ends without waiting for the
    // next datagram or timer.
    program_stop(&static_cast<run_state *>(data)->process);
}

} // namespace

void check_progress_write(const check_node *node, std::uint64_t now_ns, std::FILE *out)
{
    int heard = 0;
    int hearing = 0;
    std::uint64_t lost = 0;
    std::uint64_t received = 0;
    std::uint64_t out_lost = 0;
    std::uint64_t out_received = 0;
    for (int i = 0; i < node->peer_count; i++) {
        const check_peer *peer = &node->peers[i];
        // Ours as the peers report, unless someone else speaks for them.
        if (peer->reports > 0 && !check_peer_forged(peer)) {
            out_lost += peer->out_lost;
            out_received += peer->out_received;
        }
        if (peer->seq.received == 0) {
            continue;
        }
        heard++;
        hearing += peer->hears_us ? 1 : 0;
        lost += check_peer_lost_at(node, peer, now_ns);
        received += peer->seq.received;
    }
    const std::uint64_t seconds =
        now_ns > node->join_ns ? (now_ns - node->join_ns) / NSEC_PER_SEC : 0;
    std::fprintf(out,
                 "\r%" PRIu64 " s: %d peers heard, %d hear us, incoming %" PRIu64
                 " lost (%.1f%%), outgoing %" PRIu64 " lost (%.1f%%)   ",
                 seconds, heard, hearing, lost, check_loss_pct(lost, received + lost), out_lost,
                 check_loss_pct(out_lost, out_received + out_lost));
}

namespace
{

int progress_fn(hdb_handle_t /*handle*/, int fd, int /*revents*/, void *data)
{
    auto *run = static_cast<run_state *>(data);
    std::uint64_t expirations = 0;
    if (read(fd, &expirations, sizeof(expirations)) != sizeof(expirations)) {
        return 0;
    }
    const check_node *node = run->node;
    if (node->state != CHECK_NODE_RUNNING) {
        return 0;
    }
    check_progress_write(node, check_now_ns(node), stderr);
    std::fflush(stderr);
    run->progress_shown = true;
    return 0;
}

bool progress_start(hdb_handle_t poll_handle, run_state *run)
{
    run->progress_fd = poll_clock_timer_create(poll_handle);
    if (run->progress_fd < 0) {
        return false;
    }
    itimerspec period;
    std::memset(&period, 0, sizeof(period));
    period.it_interval.tv_sec = 1;
    period.it_value.tv_sec = 1;
    return poll_clock_timer_set(poll_handle, run->progress_fd, &period) == 0 &&
           poll_dispatch_add(poll_handle, run->progress_fd, POLLIN, run, progress_fn) == 0;
}

// One line on standard error for a node that could not run; its status.
int report_failure(const check_node *node, const char *program)
{
    const char *last = trace_last.last[0] != '\0' ? trace_last.last : "(none)";
    switch (node->fail_step) {
    case CHECK_FAIL_SIZE:
        failure_say("%s: -S %u is above the port's active MTU of %d bytes: a larger datagram "
                    "would not travel\n",
                    program, node->fail_size, node->active_mtu);
        return CHECK_EXIT_USAGE;
    case CHECK_FAIL_CONFIG:
        failure_say("%s: cannot use address %s or group %s\n", program, node->config.address,
                    node->config.group);
        return CHECK_EXIT_USAGE;
    case CHECK_FAIL_INIT:
        failure_say("%s: could not start the transport on %s (no memory for it, or its timer "
                    "could not be armed)\n",
                    program, node->config.address);
        break;
    case CHECK_FAIL_TRANSPORT:
        // A transport that had joined did come up: it went down later. Its
        // trace is not kept past the join, so the last line kept is the
        // bring-up's, long past: when it went down is said instead, and the
        // transport's own line on standard error says why.
        if (node->join_ns != 0) {
            const std::uint64_t after =
                node->end_ns > node->join_ns ? node->end_ns - node->join_ns : 0;
            failure_say("%s: the transport went down on %s during the run, %.2f s after the join "
                        "(state %s)\n",
                        program, node->config.address,
                        static_cast<double>(after) / static_cast<double>(NSEC_PER_SEC),
                        totemiba_state_name(node->transport_state));
            break;
        }
        failure_say("%s: the transport could not come up on %s (state %s); its last step: %s\n",
                    program, node->config.address, totemiba_state_name(node->transport_state),
                    last);
        break;
    case CHECK_FAIL_TIMEOUT:
        failure_say("%s: the group %s was not joined on %s within %u s (state %s); its last "
                    "step: %s\n",
                    program, node->config.group, node->config.address,
                    static_cast<unsigned>(node->config.join_timeout_ms / MSEC_PER_SEC),
                    totemiba_state_name(node->transport_state), last);
        break;
    case CHECK_FAIL_TIMER:
        failure_say("%s: could not set up the probe clock: %s\n", program,
                    node->fail_error != 0 ? std::strerror(node->fail_error) : "unknown cause");
        break;
    case CHECK_FAIL_STOPPED:
        failure_say("%s: stopped before the group %s was joined on %s (state %s)\n", program,
                    node->config.group, node->config.address,
                    totemiba_state_name(node->transport_state));
        break;
    case CHECK_FAIL_NONE:
        failure_say("%s: the check did not run\n", program);
        break;
    }
    return CHECK_EXIT_NO_TRANSPORT;
}

// --json asked for on a command line that may not parse: the option or an
// abbreviation of it, before any "--".
bool json_asked(int argc, char **argv)
{
    // Needed because check_parse_args returns at the first bad option and never sees a --json
    // behind it.
    for (int i = 1; i < argc && argv[i] != nullptr; i++) {
        if (std::strcmp(argv[i], "--") == 0) {
            return false;
        }
        const std::size_t length = std::strlen(argv[i]);
        // Comparing over the argument's own length accepts prefixes: "--j" and "--js" match, while
        // "--jsonx" differs at its seventh character. At least three characters are required,
        // since "--" alone ends the options.
        if (length >= 3 && std::strncmp(argv[i], "--json", length) == 0) {
            return true;
        }
    }
    return false;
}

// With --json, a run that cannot go on still gives its one object: the
// status, and the line standard error got. Returns `status`.
int failure_json(program *process, const check_options *options, const check_node *node, int status)
{
    if (!options->json) {
        return status;
    }
    // The kept line without its newline.
    const std::size_t length = std::strcspn(failure.line, "\n");
    failure.line[length] = '\0';
    errno = 0;
    if (!check_report_failure_json(node, options->config.address, status,
                                   status == CHECK_EXIT_USAGE ? "usage" : "error", failure.line,
                                   stdout) ||
        std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
        program_output_failed(process, "the summary", errno);
    }
    return status;
}

} // namespace

void check_usage(std::FILE *out, const char *program)
{
    const check_config defaults{};
    std::fprintf(
        out,
        "usage: %s -i ADDRESS [-n NODES] [-H HOSTS | --hosts-file FILE] [-t SECONDS] "
        "[-r RATE] [-S SIZE[,SIZE...]] [-g SECONDS] [-w SECONDS] [-m GROUP] [-p PORT] "
        "[-T TAG] [--recv-depth N] [--recv-hold USEC] [--key FILE] [--json] [-q]\n"
        "       %s -h | --help | --version\n"
        "  -i ADDRESS  local IPv4 address, or the address of a local network, to run on\n"
        "  -n NODES    nodes expected, this one included (1 to %d)\n"
        "  -H HOSTS    the expected nodes, host names or addresses, comma-separated (-n is "
        "their count); names are resolved once, at the start\n"
        "  --hosts-file FILE  the same, one a line ('#' starts a comment)\n"
        "  -t SECONDS  run time after the join or the start window (default 10)\n"
        "  -r RATE     probes per second (default 10, %.6g to %g)\n"
        "  -S SIZE     bytes of every probe, %zu to %zu and at most the port's "
        "active MTU (default 64); a list of up to %d sizes is checked in turn\n"
        "  -g SECONDS  a silence of a peer longer than this fails the check (default 1)\n"
        "  -w SECONDS  wait up to this long after the join until every expected node "
        "is heard, then run (default 0: no wait)\n"
        "  -m GROUP    IPv4 multicast group (default %s)\n"
        "  -p PORT     port of the group (default %u)\n"
        "  -T, --tag TAG  this check's tag (1 to %zu printable characters): runs of another "
        "tag are another check's, said and never judged (default: slurm:JOB.STEP from "
        "SLURM_JOB_ID and SLURM_STEP_ID when set, else none)\n"
        "  --recv-depth N  receives posted to the transport's queue (%d to %d, default %d)\n"
        "  --recv-hold USEC  once probes come faster than one per USEC microseconds, read "
        "them together every USEC (0 to %d; 0: each at its own wake-up; default %d where -n "
        "nodes bring 4 probes in that time, less where they would fill a quarter of the "
        "queue, else 0); round trips read up to twice as long\n"
        "  --key FILE  authenticate every probe with the cluster's key, the hash of FILE "
        "(at least 32 bytes, only its owner may read it); a probe without a valid MAC is "
        "counted and never read; -S from %zu bytes (default %zu)\n"
        "  --json      one JSON object on standard output instead of the summary\n"
        "  -q          no progress line\n"
        "exit status: 0 every expected peer heard both ways without loss or silence; 1 this "
        "node deaf, a peer missing, not hearing us, stopped, silent, extra, of another MTU, "
        "short of its schedule, loss either way, or a node someone else spoke for; 2 usage; 3 the "
        "transport did not come "
        "up, or the summary cannot be "
        "written; %d the help or version cannot be written\n",
        program, program, NODES_MAX, RATE_MIN, RATE_MAX, CHECK_MIN_SIZE, CHECK_MAX_SIZE,
        CHECK_SIZES_MAX, defaults.group, static_cast<unsigned>(defaults.port), TAG_TEXT_MAX,
        TOTEMIBA_RECV_DEPTH_MIN, TOTEMIBA_RECV_DEPTH_MAX, defaults.recv_depth,
        TOTEMIBA_RECV_HOLD_MAX_USEC, CHECK_RECV_HOLD_US, CHECK_MIN_SIZE + CHECK_MAC_SIZE,
        CHECK_MIN_SIZE + CHECK_MAC_SIZE, PROGRAM_EXIT_OUTPUT);
}

namespace
{

bool tag_text_valid(const char *text)
{
    const std::size_t length = std::strlen(text);
    if (length == 0 || length > TAG_TEXT_MAX) {
        return false;
    }
    for (std::size_t i = 0; i < length; i++) {
        if (text[i] < 0x21 || text[i] > 0x7E) {
            return false;
        }
    }
    return true;
}

// Without -T, the launch's own identity where the launcher gives one: every
// task of one Slurm job step has the same job and step ids, and a second
// step (a launcher started twice) has another. Null elsewhere.
const char *launch_tag()
{
    static char text[TAG_TEXT_MAX + 1];
    const char *job = std::getenv("SLURM_JOB_ID");
    const char *step = std::getenv("SLURM_STEP_ID");
    if (job == nullptr || *job == '\0') {
        return nullptr;
    }
    const int length = step != nullptr && *step != '\0'
                           ? std::snprintf(text, sizeof(text), "slurm:%s.%s", job, step)
                           : std::snprintf(text, sizeof(text), "slurm:%s", job);
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof(text) || !tag_text_valid(text)) {
        return nullptr;
    }
    return text;
}

} // namespace

int check_parse_args(int argc, char **argv, check_options *options, std::FILE *errors)
{
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "totemiba-check";
    check_config &config = options->config;
    optind = 1;
    opterr = 0;
    int option;
    long number = 0;
    double value = 0.0;
    bool sizes_given = false;
    while ((option = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        switch (option) {
        case 'i':
            config.address = optarg;
            break;
        case 'n':
            if (!parse_long(optarg, 1, NODES_MAX, &number)) {
                std::fprintf(errors, "%s: -n wants a node count from 1 to %d, not '%s'\n", program,
                             NODES_MAX, optarg);
                return -1;
            }
            config.expected_nodes = static_cast<int>(number);
            break;
        case 't':
            if (!parse_seconds_ms(optarg, RUN_SECONDS_MAX, &config.run_ms)) {
                std::fprintf(errors, "%s: -t wants seconds above 0 and up to %g, not '%s'\n",
                             program, RUN_SECONDS_MAX, optarg);
                return -1;
            }
            break;
        case 'r':
            // Below one probe an hour the interval is one that peers refuse
            // (and soon one that 32 bits do not hold).
            if (!parse_positive(optarg, RATE_MAX, &value) ||
                static_cast<double>(USEC_PER_SEC) / value > CHECK_INTERVAL_US_MAX) {
                std::fprintf(errors,
                             "%s: -r wants probes per second from %.6g (one an hour) up to %g, "
                             "not '%s'\n",
                             program, RATE_MIN, RATE_MAX, optarg);
                return -1;
            }
            config.rate = value;
            break;
        case 'S':
            sizes_given = true;
            if (!sizes_parse(&config, optarg)) {
                std::fprintf(errors,
                             "%s: -S wants a size from %zu to %zu bytes, or up to %d of them "
                             "separated by commas, not '%s'\n",
                             program, CHECK_MIN_SIZE, CHECK_MAX_SIZE, CHECK_SIZES_MAX, optarg);
                return -1;
            }
            break;
        case 'g':
            if (!parse_seconds_ms(optarg, GAP_SECONDS_MAX, &config.gap_ms)) {
                std::fprintf(errors, "%s: -g wants seconds from 0.001 up to %g, not '%s'\n",
                             program, GAP_SECONDS_MAX, optarg);
                return -1;
            }
            break;
        case 'w':
            if (!parse_seconds_ms(optarg, RUN_SECONDS_MAX, &config.start_window_ms)) {
                std::fprintf(errors, "%s: -w wants seconds above 0 and up to %g, not '%s'\n",
                             program, RUN_SECONDS_MAX, optarg);
                return -1;
            }
            break;
        case 'H': {
            host_fault fault{};
            if (!hosts_parse_list(&config, optarg, &fault)) {
                std::fprintf(errors,
                             "%s: -H wants host names or IPv4 addresses separated by commas (%d "
                             "at most): %s\n",
                             program, NODES_MAX, fault.text);
                return -1;
            }
            break;
        }
        case OPTION_HOSTS_FILE: {
            host_fault fault{};
            const int before = config.host_count;
            const long at = hosts_parse_file(&config, optarg, &fault);
            if (at < 0) {
                std::fprintf(errors, "%s: cannot read the hosts file %s: %s\n", program, optarg,
                             fault.text);
                return -1;
            }
            if (at > 0) {
                std::fprintf(errors, "%s: %s:%ld: %s (one host name or IPv4 address a line)\n",
                             program, optarg, at, fault.text);
                return -1;
            }
            if (config.host_count == before) {
                std::fprintf(errors, "%s: the hosts file %s names no host\n", program, optarg);
                return -1;
            }
            break;
        }
        case 'm': {
            in_addr group;
            if (inet_pton(AF_INET, optarg, &group) != 1 || !IN_MULTICAST(ntohl(group.s_addr))) {
                std::fprintf(errors, "%s: -m wants an IPv4 multicast group, not '%s'\n", program,
                             optarg);
                return -1;
            }
            config.group = optarg;
            break;
        }
        case 'p':
            if (!parse_long(optarg, 1, 65535, &number)) {
                std::fprintf(errors, "%s: -p wants a port from 1 to 65535, not '%s'\n", program,
                             optarg);
                return -1;
            }
            config.port = static_cast<std::uint16_t>(number);
            break;
        case OPTION_RECV_DEPTH:
            if (!parse_long(optarg, TOTEMIBA_RECV_DEPTH_MIN, TOTEMIBA_RECV_DEPTH_MAX, &number)) {
                std::fprintf(errors,
                             "%s: --recv-depth wants a number of receives from %d to %d, not "
                             "'%s'\n",
                             program, TOTEMIBA_RECV_DEPTH_MIN, TOTEMIBA_RECV_DEPTH_MAX, optarg);
                return -1;
            }
            config.recv_depth = static_cast<int>(number);
            break;
        case OPTION_RECV_HOLD:
            if (!parse_long(optarg, 0, TOTEMIBA_RECV_HOLD_MAX_USEC, &number)) {
                std::fprintf(errors, "%s: --recv-hold wants microseconds from 0 to %d, not '%s'\n",
                             program, TOTEMIBA_RECV_HOLD_MAX_USEC, optarg);
                return -1;
            }
            config.recv_hold_us = static_cast<int>(number);
            break;
        case OPTION_KEY: {
            const char *why = nullptr;
            if (!key_read(optarg, cluster_key, &why)) {
                std::fprintf(errors, "%s: cannot take the key file %s: %s\n", program, optarg,
                             why != nullptr ? why : std::strerror(errno));
                return -1;
            }
            config.key = cluster_key;
            break;
        }
        case 'T':
            if (!tag_text_valid(optarg)) {
                std::fprintf(errors,
                             "%s: -T wants a tag of 1 to %zu printable characters without spaces, "
                             "not '%s'\n",
                             program, TAG_TEXT_MAX, optarg);
                return -1;
            }
            config.tag_text = optarg;
            break;
        case OPTION_JSON:
            options->json = true;
            break;
        case 'q':
            options->quiet = true;
            break;
        case 'h':
            options->help = true;
            return 0;
        case OPTION_VERSION:
            options->version = true;
            return 0;
        case ':':
            std::fprintf(errors, "%s: %s wants a value\n", program, argv[optind - 1]);
            return -1;
        default:
            std::fprintf(errors, "%s: unknown option %s\n", program, argv[optind - 1]);
            return -1;
        }
    }
    if (optind < argc) {
        std::fprintf(errors, "%s: unexpected argument '%s'\n", program, argv[optind]);
        return -1;
    }
    if (config.address == nullptr) {
        std::fprintf(errors, "%s: -i ADDRESS is required\n", program);
        return -1;
    }
    if (config.tag_text == nullptr) {
        config.tag_text = launch_tag();
    }
    config.tag = config.tag_text != nullptr ? check_tag_of(config.tag_text) : 0;
    if (config.host_count > 0) {
        if (config.expected_nodes > 0 && config.expected_nodes != config.host_count) {
            std::fprintf(errors, "%s: -n %d, but %d expected hosts are named\n", program,
                         config.expected_nodes, config.host_count);
            return -1;
        }
        config.expected_nodes = config.host_count;
    }
    // The MAC takes the end of every probe: the smallest holds it besides
    // the fixed part and a report block.
    if (config.key != nullptr) {
        for (int i = 0; i < config.size_count; i++) {
            if (!sizes_given) {
                config.sizes[i] = static_cast<std::uint32_t>(CHECK_MIN_SIZE + CHECK_MAC_SIZE);
            } else if (config.sizes[i] < CHECK_MIN_SIZE + CHECK_MAC_SIZE) {
                std::fprintf(errors, "%s: with --key, -S wants sizes from %zu bytes, not %u\n",
                             program, CHECK_MIN_SIZE + CHECK_MAC_SIZE, config.sizes[i]);
                return -1;
            }
        }
    }
    if (config.start_window_ms > 0 && config.expected_nodes == 0) {
        std::fprintf(errors, "%s: -w waits for the expected nodes: give -n or the hosts\n",
                     program);
        return -1;
    }
    totemip_addr parsed;
    if (totemip_parse(&parsed, config.address, AF_INET) != 0 || parsed.family != AF_INET) {
        std::fprintf(errors, "%s: -i wants a local IPv4 address or network, not '%s'\n", program,
                     config.address);
        return -1;
    }
    return 0;
}

int totemiba_check_main(int argc, char **argv)
{
    // The node and its transport, which is never released, live as long as
    // the process.
    static run_state run;
    run = run_state{};
    run.progress_fd = -1;
    program *process = &run.process;
    program_start(process, "totemiba-check");
    const char *program = process->name;
    failure = failure_record{};

    // The reason a command line is refused is kept for the JSON object as
    // well as said.
    check_options options;
    std::FILE *errors = fmemopen(failure.line, sizeof(failure.line), "w");
    const int parsed = check_parse_args(argc, argv, &options, errors != nullptr ? errors : stderr);
    if (errors != nullptr) {
        (void)std::fclose(errors);
        std::fputs(failure.line, stderr);
    }
    if (parsed != 0) {
        check_usage(stderr, program);
        options.json = options.json || json_asked(argc, argv);
        return failure_json(process, &options, nullptr, CHECK_EXIT_USAGE);
    }
    if (options.help || options.version) {
        const char *what = options.help ? "the help" : "the version";
        if (program_stdout_refused(process, what)) {
            return PROGRAM_EXIT_OUTPUT;
        }
        errno = 0;
        if (options.help) {
            check_usage(stdout, program);
        } else {
            std::printf("totemiba-check %s\n", CHECK_VERSION_TEXT);
        }
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            program_output_failed(process, what, errno);
            return PROGRAM_EXIT_OUTPUT;
        }
        return CHECK_EXIT_OK;
    }
    // Closed, it was made /dev/null at the start: the summary, the only
    // result of a run, would go nowhere. Said before the run, not after it.
    if (program_stdout_refused(process, "the summary")) {
        return CHECK_EXIT_NO_TRANSPORT;
    }

    // The transport's trace is kept, not printed: only its last line
    // matters, for a failure message.
    static cookie_io_functions_t trace_last_io = {nullptr, trace_last_write, nullptr, nullptr};
    std::FILE *trace = fopencookie(&trace_last, "w", trace_last_io);
    if (trace != nullptr) {
        std::setvbuf(trace, nullptr, _IONBF, 0);
    }
    program_trace_to(process, trace);

    const hdb_handle_t poll_handle = program_poll_create(process);
    if (poll_handle == POLL_HANDLE_INVALID) {
        failure_say("%s: could not create the poll loop: %s\n", program, std::strerror(errno));
        return failure_json(process, &options, nullptr, CHECK_EXIT_NO_TRANSPORT);
    }
    run.node = check_node_create(options.config, poll_handle, done_fn, &run);
    if (run.node == nullptr) {
        failure_say("%s: no memory for the check\n", program);
        return failure_json(process, &options, nullptr, CHECK_EXIT_NO_TRANSPORT);
    }
    run.node->running_fn = running_fn;
    run.json = options.json;
    if (!program_signals_catch(process, signal_fn, &run) || !program_signal_add(process, SIGUSR1)) {
        failure_say("%s: could not catch SIGINT, SIGTERM and SIGUSR1: %s\n", program,
                    std::strerror(errno));
        return failure_json(process, &options, run.node, CHECK_EXIT_NO_TRANSPORT);
    }
    if (!options.quiet && isatty(STDERR_FILENO) == 1 && !progress_start(poll_handle, &run)) {
        std::fprintf(stderr, "%s: no progress line: %s\n", program, std::strerror(errno));
    }

    // Said before the run, and again in its summary.
    const std::uint32_t shortest = check_shortest_run_ms(options.config);
    if (options.config.run_ms < shortest) {
        std::fprintf(stderr,
                     "%s: warning: a run of %g s is too short to show a silence, a stop or a "
                     "loss rate: give -t %g or more\n",
                     program, options.config.run_ms / static_cast<double>(MSEC_PER_SEC),
                     shortest / static_cast<double>(MSEC_PER_SEC));
    }
    if (check_node_start(run.node) != 0) {
        return failure_json(process, &options, run.node, report_failure(run.node, program));
    }
    if (program_run(process) != 0) {
        failure_say("%s: the poll loop failed: %s\n", program, std::strerror(errno));
        return failure_json(process, &options, run.node, CHECK_EXIT_NO_TRANSPORT);
    }
    program_trace_to(process, nullptr);
    if (run.progress_shown) {
        std::fprintf(stderr, "\n");
    }
    if (run.node->state != CHECK_NODE_DONE) {
        return failure_json(process, &options, run.node, report_failure(run.node, program));
    }

    if (!summary_write(run.node, options.json)) {
        program_output_failed(process, "the summary", errno);
        return CHECK_EXIT_NO_TRANSPORT;
    }
    return check_verdict_of(run.node).kind == CHECK_VERDICT_OK ? CHECK_EXIT_OK : CHECK_EXIT_FAULT;
}
