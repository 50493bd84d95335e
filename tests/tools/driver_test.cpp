// The driver's callbacks and its refusals, run in-process; its callbacks
// also behind a transport on the simulated fabric, fed what a peer on the
// fabric could send.

#include "event/poll.h"
#include "tests/support/alloc_hook.h"
#include "tests/support/driver_trace.h"
#include "tests/support/fabric/fabric.h"
#include "tests/support/stdout_capture.h"
#include "tools/driver.h"
#include "transport/totemiba.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace
{

constexpr char DELIVERED[] = "deliver_fn: Received message ";
constexpr int TICK_MSEC = 5;
constexpr int TICKS_MAX = 2000;
constexpr int TICKS_AFTER_SEND = 4;

// The payloads a transport on the fabric sends to its group once joined;
// the loop stops a few ticks later. Each sent datagram comes back.
struct fabric_run {
    hdb_handle_t poll_handle = 0;
    void *handle = nullptr;
    std::vector<std::string> payloads;
    int ticks = 0;
    int ticks_since_send = -1;
    poll_timer_handle timer = nullptr;
};

void fabric_tick(void *data)
{
    auto *run = static_cast<fabric_run *>(data);
    run->ticks++;
    if (run->ticks_since_send < 0 && totemiba_state_get(run->handle) == TOTEMIBA_STATE_JOINED) {
        for (const std::string &payload : run->payloads) {
            EXPECT_EQ(totemiba_mcast_flush_send(run->handle, payload.data(),
                                                static_cast<std::uint32_t>(payload.size())),
                      0);
        }
        run->ticks_since_send = 0;
    } else if (run->ticks_since_send >= 0) {
        run->ticks_since_send++;
    }
    if (run->ticks_since_send >= TICKS_AFTER_SEND || run->ticks >= TICKS_MAX) {
        poll_stop(run->poll_handle);
    }
    // Armed again even when stopping: the stop is seen when poll() returns.
    poll_timer_add(run->poll_handle, TICK_MSEC, run, fabric_tick, &run->timer);
}

// What the driver's callbacks print for the datagrams that arrive from the
// group while `payloads` are sent: the test message first, then each
// payload.
std::vector<std::string> delivered_on_fabric(const std::vector<std::string> &payloads)
{
    fabric_reset();
    // The transport keeps pointers into its configuration for good.
    static std::deque<totem_iface_config> interfaces;
    static std::deque<totem_node_config> configs;
    totem_iface_config &iface = interfaces.emplace_back();
    EXPECT_EQ(totemip_parse(&iface.mcast_addr, "239.255.1.1", 0), 0);
    EXPECT_EQ(totemip_parse(&iface.bindnet, "127.0.0.1", AF_INET), 0);
    EXPECT_EQ(totemip_parse(&iface.boundto, "127.0.0.1", AF_INET), 0);
    iface.ip_port = 5405;
    totem_node_config &config = configs.emplace_back();
    config.interfaces = &iface;
    config.node_id = 1;

    fabric_run run;
    run.payloads = payloads;
    run.poll_handle = poll_create();
    EXPECT_NE(run.poll_handle, POLL_HANDLE_INVALID);
    stdout_capture out;
    EXPECT_EQ(totemiba_initialize(run.poll_handle, &run.handle, &config, 0, nullptr, deliver_fn,
                                  iface_change_fn),
              0);
    EXPECT_EQ(poll_timer_add(run.poll_handle, TICK_MSEC, &run, fabric_tick, &run.timer), 0);
    EXPECT_EQ(poll_run(run.poll_handle), 0);
    EXPECT_EQ(poll_timer_delete(run.poll_handle, run.timer), 0);
    EXPECT_GE(run.ticks_since_send, 0) << "never joined";

    std::vector<std::string> delivered;
    for (const std::string &line : out.lines()) {
        if (line.rfind("deliver_fn", 0) == 0) {
            delivered.push_back(line);
        }
    }
    return delivered;
}

// The bytes a shown message stands for, undoing the escapes; false for a
// character or an escape the driver never prints.
bool unescape(const std::string &shown, std::string *bytes)
{
    static constexpr char HEX[] = "0123456789abcdef";
    bytes->clear();
    for (std::size_t i = 0; i < shown.size(); i++) {
        const char c = shown[i];
        if (c < ' ' || c > '~') {
            return false;
        }
        if (c != '\\') {
            bytes->push_back(c);
            continue;
        }
        if (i + 1 == shown.size()) {
            return false;
        }
        const char kind = shown[++i];
        if (kind == '\\' || kind == 'n' || kind == 't' || kind == 'r') {
            bytes->push_back(kind == 'n' ? '\n' : kind == 't' ? '\t' : kind == 'r' ? '\r' : '\\');
            continue;
        }
        if (kind != 'x' || i + 2 >= shown.size()) {
            return false;
        }
        const char *high = std::strchr(HEX, shown[i + 1]);
        const char *low = std::strchr(HEX, shown[i + 2]);
        if (high == nullptr || low == nullptr || *high == '\0' || *low == '\0') {
            return false;
        }
        bytes->push_back(static_cast<char>((high - HEX) * 16 + (low - HEX)));
        i += 2;
    }
    return true;
}

int run_main(std::vector<std::string> args)
{
    std::vector<char *> argv;
    for (std::string &arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    optind = 0; // a fresh getopt scan
    return totemiba_test_main(static_cast<int>(args.size()), argv.data());
}

TEST(Driver, DeliverPrintsNoMoreThanTheLengthAndStopsAtANul)
{
    struct Case {
        std::string bytes;
        std::uint32_t length;
        const char *line;
    };
    const Case cases[] = {
        {std::string("asdfasdf", 9), 9, "deliver_fn: Received message asdfasdf"},
        {"abcdef", 3, "deliver_fn: Received message abc"},
        {std::string("ab\0cd", 5), 5, "deliver_fn: Received message ab"},
        {"xyz", 0, "deliver_fn: Received message "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        // Only `length` bytes are readable: the rest of the page is not ours.
        const std::size_t readable = std::max<std::size_t>(c.length, 1);
        std::vector<char> exact(c.bytes.begin(), c.bytes.begin() + static_cast<long>(readable));
        stdout_capture out;
        deliver_fn(nullptr, exact.data(), c.length);
        EXPECT_EQ(out.lines(), std::vector<std::string>{c.line});
    }
}

TEST(Driver, NothingAPeerSendsCanMakeEndOrRecolourALine)
{
    using namespace std::string_literals;
    struct Case {
        std::string payload;
        const char *shown;
    };
    const Case cases[] = {
        // Terminal controls: clear the screen, retitle the window, colour.
        {"\x1b[2J"s, R"(\x1b[2J)"},
        {"\x1b]0;owned\x07"s, R"(\x1b]0;owned\x07)"},
        {"\x1b[31mred\x1b[0m"s, R"(\x1b[31mred\x1b[0m)"},
        // A forged delivery on a line of its own, or over the line so far.
        {"x\ndeliver_fn: Received message asdfasdf"s,
         R"(x\ndeliver_fn: Received message asdfasdf)"},
        {"x\rdeliver_fn: Received message asdfasdf"s,
         R"(x\rdeliver_fn: Received message asdfasdf)"},
        {"abc\b\b\bxyz"s, R"(abc\x08\x08\x08xyz)"},
        {"del\x7f"s, R"(del\x7f)"},
        // Not ASCII: C1 controls (0x9b is a CSI), UTF-8, 0xff.
        {"\x9b"
         "2J\x80\xc3\xa9\xff"s,
         R"(\x9b2J\x80\xc3\xa9\xff)"},
        // A backslash is escaped too, so that no text reads as an escape.
        {R"(back\slash \x41)"s, R"(back\\slash \\x41)"},
        {"a\tb"s, R"(a\tb)"},
        // The test message, and text that stops at its NUL or at its end.
        {"asdfasdf\0"s, "asdfasdf"},
        {"before\0\x1b[2J\n"s, "before"},
        {"no NUL to its end"s, "no NUL to its end"},
        {" !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"s, " !\"#$%&'()*+,-./09:;<=>?@AZ[]^_`az{|}~"},
    };
    std::vector<std::string> payloads;
    std::vector<std::string> expected = {std::string(DELIVERED) + "asdfasdf"};
    for (const Case &c : cases) {
        payloads.push_back(c.payload);
        expected.push_back(std::string(DELIVERED) + c.shown);
    }
    EXPECT_EQ(delivered_on_fabric(payloads), expected);
}

TEST(Driver, EveryByteIsShownAsTextThatReadsBackWithoutAllocating)
{
    std::string every_byte;
    for (int byte = 1; byte <= 0xff; byte++) {
        every_byte.push_back(static_cast<char>(byte));
    }
    std::string largest_escapes(TOTEMIBA_MAX_PAYLOAD, '\xff');
    std::string largest_mixed;
    while (largest_mixed.size() < TOTEMIBA_MAX_PAYLOAD) {
        largest_mixed += every_byte;
    }
    largest_mixed.resize(TOTEMIBA_MAX_PAYLOAD);
    for (const std::string &payload : {every_byte, largest_escapes, largest_mixed}) {
        SCOPED_TRACE(testing::Message() << payload.size() << " bytes");
        // Exactly the payload is readable: a read beyond it is caught.
        std::vector<char> exact(payload.begin(), payload.end());
        stdout_capture out;
        alloc_hook::reset_count();
        deliver_fn(nullptr, exact.data(), static_cast<std::uint32_t>(exact.size()));
        EXPECT_EQ(alloc_hook::count(), 0u);
        const std::vector<std::string> lines = out.lines();
        ASSERT_EQ(lines.size(), 1u);
        ASSERT_EQ(lines[0].rfind(DELIVERED, 0), 0u);
        std::string bytes;
        EXPECT_TRUE(unescape(lines[0].substr(std::strlen(DELIVERED)), &bytes));
        EXPECT_EQ(bytes, payload);
    }

    // Every length across the first chunks the line is written in, in bytes
    // shown as they are and in bytes escaped to four characters.
    std::vector<std::string> payloads;
    for (std::size_t length = 1; length <= 1100; length++) {
        payloads.emplace_back(length, 'a');
        payloads.emplace_back(length, '\x1b');
    }
    stdout_capture out;
    for (const std::string &payload : payloads) {
        std::vector<char> exact(payload.begin(), payload.end());
        deliver_fn(nullptr, exact.data(), static_cast<std::uint32_t>(exact.size()));
    }
    const std::vector<std::string> lines = out.lines();
    ASSERT_EQ(lines.size(), payloads.size());
    for (std::size_t i = 0; i < lines.size(); i++) {
        std::string bytes;
        ASSERT_EQ(lines[i].rfind(DELIVERED, 0), 0u);
        EXPECT_TRUE(unescape(lines[i].substr(std::strlen(DELIVERED)), &bytes));
        EXPECT_EQ(bytes, payloads[i]) << payloads[i].size() << " bytes";
    }
}

TEST(Driver, InterfaceChangePrintsOneLine)
{
    totemip_addr addr{};
    stdout_capture out;
    iface_change_fn(nullptr, &addr);
    EXPECT_EQ(out.finish(), "Entering iface_change_fn\n");
}

TEST(Driver, WithoutAUsableAddressPrintsUsageAndExitsTwo)
{
    // Numeric forms only: a name would be looked up in DNS.
    const std::vector<std::vector<std::string>> cases = {
        {"totemiba-test"},       {"totemiba-test", "-i"},        {"totemiba-test", "-i", "::1"},
        {"totemiba-test", "-x"}, {"totemiba-test", "127.0.0.1"},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(testing::Message() << args.size() << " arguments, last " << args.back());
        stdout_capture out;
        stderr_capture err;
        EXPECT_EQ(run_main(args), 2);
        const std::string errors = err.finish();
        EXPECT_EQ(out.finish(), "");
        const std::vector<std::string> lines = stdout_capture::split_lines(errors);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back().rfind("usage: totemiba-test -i ADDRESS", 0), 0u) << errors;
    }
}

TEST(Driver, NoMemoryForTheInterfaceConfiguration)
{
    stdout_capture out;
    alloc_hook::fail_all();
    const int status = run_main({"totemiba-test", "-i", "127.0.0.1"});
    alloc_hook::fail_after(-1);
    EXPECT_EQ(status, 1);
    std::vector<std::string> expected = driver_bring_up_trace("127.0.0.1", DRIVER_TRACE_TO_FAMILY);
    expected.emplace_back("couldn't allocate interface configuration");
    EXPECT_EQ(out.lines(), expected);
}

} // namespace
