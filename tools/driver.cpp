// The test driver: option, configuration, transport bring-up, poll loop.

#include "tools/driver.h"

#include "event/poll.h"
#include "tools/program.h"
#include "totem_version.h"
#include "transport/totemiba.h"

#include <getopt.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char PROGRAM_NAME[] = "totemiba-test";
constexpr char OPTIONS[] = "hi:";
// Long options only: they have no one-letter form.
constexpr int OPTION_VERSION = 256;
constexpr int OPTION_RECV_DEPTH = 257;
const option LONG_OPTIONS[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPTION_VERSION},
    {"recv-depth", required_argument, nullptr, OPTION_RECV_DEPTH},
    {nullptr, 0, nullptr, 0},
};

// The longest escape of one byte ("\xHH"), and how much of a message is
// escaped at a time: a message of any length is shown through this much
// stack, with no allocation.
constexpr std::size_t ESCAPE_MAX = 4;
constexpr std::size_t DELIVER_CHUNK = 1024;

// The process: its loop, and whether the trace could not be written. One
// run per process.
program run;

void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s -i ADDRESS (a local IPv4 address, or a host name that resolves to "
                 "one)\n",
                 program);
}

// Standard output is where the operator reads the result: a trace that
// cannot be written there ends the run, said once on standard error.
void trace_failed(int error)
{
    program_output_failed(&run, "the trace", error);
}

__attribute__((format(printf, 1, 2))) bool print_line(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    errno = 0;
    const int res = std::vprintf(format, args);
    const int error = errno;
    va_end(args);
    if (res < 0) {
        trace_failed(error);
        return false;
    }
    return true;
}

// Writes the shown form of `byte` at `out`; returns its length.
std::size_t escape_byte(unsigned char byte, char *out)
{
    static constexpr char HEX[] = "0123456789abcdef";
    if (byte >= ' ' && byte <= '~' && byte != '\\') {
        out[0] = static_cast<char>(byte);
        return 1;
    }
    out[0] = '\\';
    switch (byte) {
    case '\\':
        out[1] = '\\';
        return 2;
    case '\n':
        out[1] = 'n';
        return 2;
    case '\t':
        out[1] = 't';
        return 2;
    case '\r':
        out[1] = 'r';
        return 2;
    default:
        out[1] = 'x';
        out[2] = HEX[byte >> 4];
        out[3] = HEX[byte & 0xf];
        return ESCAPE_MAX;
    }
}

bool print_help(const char *program)
{
    return print_line("usage: %s -i ADDRESS\n"
                      "Brings up the InfiniBand multicast transport on the interface that\n"
                      "carries ADDRESS, joins the group %s and prints a trace line for\n"
                      "every step. A run lasts until it is interrupted (Ctrl-C, or a\n"
                      "signal); it ends by itself only when it cannot go on.\n"
                      "  -i ADDRESS     a local IPv4 address, the address of its network,\n"
                      "                 or a host name that resolves to one\n"
                      "      --recv-depth N  receives posted to the queue (%d to %d,\n"
                      "                 default %d)\n"
                      "  -h, --help     print this help and exit\n"
                      "      --version  print the version and exit\n",
                      program, TOTEMIBA_GROUP_DEFAULT, TOTEMIBA_RECV_DEPTH_MIN,
                      TOTEMIBA_RECV_DEPTH_MAX, TOTEMIBA_RECV_DEPTH_DEFAULT);
}

} // namespace

void deliver_fn(void * /*context*/, const void *msg, std::uint32_t msg_len)
{
    // The text ends at the first NUL, or at the length when it holds none.
    const auto *bytes = static_cast<const unsigned char *>(msg);
    const void *nul = msg_len > 0 ? std::memchr(msg, '\0', msg_len) : nullptr;
    const std::size_t text_len =
        nul != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char *>(nul) - bytes)
                       : msg_len;

    // Only the newline written here ends the line: every byte from the
    // fabric that could end, forge or recolour one is escaped.
    char chunk[DELIVER_CHUNK];
    std::clearerr(stdout);
    errno = 0;
    (void)std::fputs("deliver_fn: Received message ", stdout);
    std::size_t used = 0;
    for (std::size_t i = 0; i < text_len; i++) {
        // Room for one more escape and the newline.
        if (sizeof(chunk) - used < ESCAPE_MAX + 1) {
            (void)std::fwrite(chunk, 1, used, stdout);
            used = 0;
        }
        used += escape_byte(bytes[i], chunk + used);
    }
    chunk[used++] = '\n';
    (void)std::fwrite(chunk, 1, used, stdout);
    // fwrite counts what went into the buffer, not what was written: the
    // stream's error flag tells.
    if (std::ferror(stdout)) {
        trace_failed(errno);
    }
}

void iface_change_fn(void * /*context*/, const totemip_addr * /*iface_address*/)
{
    (void)print_line("Entering iface_change_fn\n");
}

namespace
{

// What the command line asks for.
struct driver_options {
    const char *program; // the name the usage and help lines give
    const char *address; // -i, or null
    // --recv-depth: 0 when not given; -1 when not a depth (its text in
    // recv_depth_text).
    int recv_depth;
    const char *recv_depth_text;
    bool help;
    bool version;
};

// A step's result that lets the run go on; every other one is its status.
constexpr int DRIVER_GO_ON = -1;

// The configuration lives as long as the process: the transport keeps
// pointers into it.
totem_iface_config iface;
totem_node_config node_config;
// The context the transport hands back to the callbacks, which need none.
int context;

driver_options driver_options_parse(int argc, char **argv)
{
    driver_options options{};
    options.program = argc > 0 && argv[0] != nullptr ? argv[0] : PROGRAM_NAME;
    int option;
    while ((option = getopt_long(argc, argv, OPTIONS, LONG_OPTIONS, nullptr)) != -1) {
        if (option == 'i') {
            options.address = optarg;
        } else if (option == 'h') {
            options.help = true;
        } else if (option == OPTION_VERSION) {
            options.version = true;
        } else if (option == OPTION_RECV_DEPTH) {
            options.recv_depth_text = optarg;
            char *end = nullptr;
            errno = 0;
            const long depth = std::strtol(optarg, &end, 10);
            const bool valid = errno == 0 && end != optarg && *end == '\0' &&
                               depth >= TOTEMIBA_RECV_DEPTH_MIN && depth <= TOTEMIBA_RECV_DEPTH_MAX;
            options.recv_depth = valid ? static_cast<int>(depth) : -1;
        }
    }
    return options;
}

// -h, --help and --version print and end the run.
int driver_info(const driver_options &options)
{
    if (!options.help && !options.version) {
        return DRIVER_GO_ON;
    }
    if (program_stdout_refused(&run, "the trace")) {
        return EXIT_TRACE;
    }
    if (options.help) {
        return print_help(options.program) ? EXIT_OK : EXIT_TRACE;
    }
    return print_line("%s %s\n", PROGRAM_NAME, TOTEM_VERSION) ? EXIT_OK : EXIT_TRACE;
}

// The transport's default configuration for the address to run on, or the
// usage line.
int driver_address_parse(const driver_options &options)
{
    if (options.recv_depth < 0) {
        std::fprintf(stderr,
                     "%s: --recv-depth wants a number of receives from %d to %d, not '%s'\n",
                     options.program, TOTEMIBA_RECV_DEPTH_MIN, TOTEMIBA_RECV_DEPTH_MAX,
                     options.recv_depth_text);
        usage(options.program);
        return EXIT_USAGE;
    }
    // Without an IPv4 address to run on there is nothing to bring up.
    if (options.address == nullptr ||
        totemiba_config_default(&node_config, &iface, options.address) != 0) {
        usage(options.program);
        return EXIT_USAGE;
    }
    return DRIVER_GO_ON;
}

// The trace lines that show the address and the group's family, and the
// configuration's interface record copied to the heap.
int driver_config_build(const char *address)
{
    if (!print_line("addr: %s\n", address)) {
        return EXIT_TRACE;
    }
    if (!print_line("family %d\n", static_cast<int>(iface.mcast_addr.family))) {
        return EXIT_TRACE;
    }
    auto *interfaces = static_cast<totem_iface_config *>(std::malloc(sizeof(totem_iface_config)));
    if (interfaces == nullptr) {
        (void)print_line("couldn't allocate interface configuration\n");
        return run.output_failed ? EXIT_TRACE : EXIT_NO_MEMORY;
    }
    *interfaces = iface;
    node_config.interfaces = interfaces;
    return DRIVER_GO_ON;
}

// The poll loop and the transport on it. Whatever fails here leaves nothing
// behind: the transport never started, so nothing points into the
// configuration.
int driver_bring_up(int recv_depth)
{
    if (program_poll_create(&run) == POLL_HANDLE_INVALID) {
        program_fail_line(&run, "cannot create the poll loop", errno);
        std::free(node_config.interfaces);
        return EXIT_POLL_CREATE;
    }

    if (!print_line("initialize:\n")) {
        (void)poll_destroy(run.poll_handle);
        std::free(node_config.interfaces);
        return EXIT_TRACE;
    }
    void *iba_handle = nullptr;
    errno = 0;
    if (totemiba_initialize(run.poll_handle, &iba_handle, &node_config, TOTEMIBA_IFACE_NO, &context,
                            deliver_fn, iface_change_fn) != 0) {
        program_fail_line(&run, "cannot start the transport", errno);
        (void)poll_destroy(run.poll_handle);
        std::free(node_config.interfaces);
        return EXIT_TRANSPORT;
    }
    // Before the loop runs, so before the transport's timer fires: only
    // memory for the queue's records can be missing.
    if (recv_depth > 0 && totemiba_recv_depth_set(iba_handle, recv_depth) != 0) {
        program_fail_line(&run, "cannot make a receive queue of that depth", ENOMEM);
        return EXIT_TRANSPORT;
    }
    return DRIVER_GO_ON;
}

// From here on the transport holds the configuration and the loop: both
// live until the process ends.
int driver_loop()
{
    if (!print_line("pollrun\n")) {
        return EXIT_TRACE;
    }
    const int res = program_run(&run);
    const int poll_errno = errno;

    if (run.output_failed) {
        return EXIT_TRACE;
    }
    if (res != 0) {
        program_fail_line(&run, "the poll loop failed", poll_errno);
        return EXIT_POLL_RUN;
    }
    return EXIT_OK;
}

int totemiba_test_run(int argc, char **argv)
{
    program_trace_to(&run, stdout);

    const driver_options options = driver_options_parse(argc, argv);
    int status = driver_info(options);
    if (status != DRIVER_GO_ON) {
        return status;
    }
    status = driver_address_parse(options);
    if (status != DRIVER_GO_ON) {
        return status;
    }
    // Closed, it was made /dev/null at the start: the trace would vanish.
    if (program_stdout_refused(&run, "the trace")) {
        return EXIT_TRACE;
    }
    status = driver_config_build(options.address);
    if (status != DRIVER_GO_ON) {
        return status;
    }
    status = driver_bring_up(options.recv_depth);
    if (status != DRIVER_GO_ON) {
        return status;
    }
    return driver_loop();
}

} // namespace

int totemiba_test_main(int argc, char **argv)
{
    program_start(&run, PROGRAM_NAME);
    // The program ends by being killed: every line must already be out when
    // it is, whatever standard output is connected to. The lines of a pass
    // are written together, before the loop waits, which is the only time a
    // signal from outside can end the run; an exit or a return writes them
    // too.
    program_output_gather(&run);
    const int status = totemiba_test_run(argc, argv);
    // What could not be written ends the run as a failed trace, whatever
    // the run came to.
    if (!program_output_end(&run)) {
        return EXIT_TRACE;
    }
    return status;
}
