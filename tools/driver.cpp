// The test driver: option, configuration, transport bring-up, poll loop.

#include "tools/driver.h"

#include "event/poll.h"
#include "transport/totemiba.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr char MCAST_GROUP[] = "239.255.1.1";
constexpr std::uint16_t MCAST_PORT = 5405;
constexpr std::uint32_t NODE_ID = 1;
// A node id is derived from an address only when none is configured, and
// this one is: the flag changes nothing here.
constexpr int CLEAR_NODE_HIGH_BIT = 0;
constexpr int INTERFACE_NO = 0;
constexpr char OPTIONS[] = "i:";
constexpr int EXIT_NO_MEMORY = 1;
constexpr int EXIT_USAGE = 2;

// The longest escape of one byte ("\xHH"), and how much of a message is
// escaped at a time: a message of any length is shown through this much
// stack, with no allocation.
constexpr std::size_t ESCAPE_MAX = 4;
constexpr std::size_t DELIVER_CHUNK = 1024;

void usage(const char *program)
{
    std::fprintf(stderr,
                 "usage: %s -i ADDRESS (a local IPv4 address, or a host name that resolves to "
                 "one)\n",
                 program);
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
}

void iface_change_fn(void * /*context*/, const totemip_addr * /*iface_address*/)
{
    std::printf("Entering iface_change_fn\n");
}

int totemiba_test_main(int argc, char **argv)
{
    // The program ends by being killed: every trace line must already be out
    // when it is, whatever standard output is connected to.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);

    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "totemiba-test";
    const char *address = nullptr;
    int option;
    while ((option = getopt(argc, argv, OPTIONS)) != -1) {
        if (option == 'i') {
            address = optarg;
        }
    }

    // The configuration lives as long as the process: the transport keeps
    // pointers into it.
    static totem_iface_config iface;
    static totem_node_config node_config;
    iface = totem_iface_config{};
    node_config = totem_node_config{};

    // Without an IPv4 address to run on there is nothing to bring up; the
    // group is IPv4, so the address is parsed as IPv4.
    (void)totemip_parse(&iface.mcast_addr, MCAST_GROUP, 0);
    if (address == nullptr ||
        totemip_parse(&iface.bindnet, address, iface.mcast_addr.family) != 0 ||
        iface.bindnet.family != AF_INET) {
        usage(program);
        return EXIT_USAGE;
    }

    std::printf("addr: %s\n", address);
    (void)totemip_parse(&iface.boundto, address, iface.mcast_addr.family);
    std::printf("family %d\n", static_cast<int>(iface.mcast_addr.family));

    iface.ip_port = MCAST_PORT;
    node_config.node_id = NODE_ID;
    node_config.clear_node_high_bit = CLEAR_NODE_HIGH_BIT;
    auto *interfaces = static_cast<totem_iface_config *>(std::malloc(sizeof(totem_iface_config)));
    if (interfaces == nullptr) {
        std::printf("couldn't allocate interface configuration\n");
        return EXIT_NO_MEMORY;
    }
    *interfaces = iface;
    node_config.interfaces = interfaces;

    const hdb_handle_t poll_handle = poll_create();

    std::printf("initialize:\n");
    int context = 0;
    void *iba_handle = nullptr;
    (void)totemiba_initialize(poll_handle, &iba_handle, &node_config, INTERFACE_NO, &context,
                              deliver_fn, iface_change_fn);

    std::printf("pollrun\n");
    (void)poll_run(poll_handle);
    return 0;
}
