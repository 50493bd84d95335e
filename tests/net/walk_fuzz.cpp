// libFuzzer target over the walk of one address-dump datagram. Each input is
// walked as a datagram for several configured addresses (exact, network,
// IPv6, a family never set, one taken from the input itself), and twice in a
// row with one scan, as consecutive datagrams of a dump.
#include "net/totemip.h"
#include "net/totemip_iface.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace
{

totemip_addr make(int family, const char *text, std::uint32_t nodeid)
{
    totemip_addr r;
    std::memset(&r, 0, sizeof(r));
    r.family = static_cast<std::uint16_t>(family);
    r.nodeid = nodeid;
    if (text != nullptr) {
        inet_pton(family, text, r.addr);
    }
    return r;
}

void walk(const totemip_addr &bindnet, int clear_node_high_bit, const std::uint8_t *data,
          std::size_t size)
{
    totemip_addr boundto;
    std::memset(&boundto, 0, sizeof(boundto));
    int num = 0;
    totemip_iface_scan scan;
    totemip_iface_scan_init(&scan, &bindnet, &boundto, &num, clear_node_high_bit);
    if (totemip_iface_walk(&scan, data, size) == TOTEMIP_IFACE_WALK_MORE) {
        (void)totemip_iface_walk(&scan, data, size);
    }
    // An address taken is reported in bindnet's family, or nothing is.
    if (scan.found && boundto.family != bindnet.family) {
        __builtin_trap();
    }
    if (!scan.found && scan.exact) {
        __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    static const totemip_addr bindnets[] = {
        make(AF_INET, "10.0.0.1", 0),  make(AF_INET, "192.168.1.0", 0),
        make(AF_INET, "10.1.2.7", 77), make(AF_INET6, "fd00::5", 0),
        make(AF_INET, "0.0.0.0", 0),   make(0, nullptr, 0),
    };
    for (const totemip_addr &b : bindnets) {
        walk(b, 0, data, size);
        walk(b, 1, data, size);
    }
    // An address the input itself holds, so exact matches are within reach.
    if (size >= sizeof(totemip_addr::addr)) {
        totemip_addr from_input = make(AF_INET, nullptr, 0);
        std::memcpy(from_input.addr, data + size - sizeof(from_input.addr),
                    sizeof(from_input.addr));
        walk(from_input, 0, data, size);
        from_input.family = AF_INET6;
        walk(from_input, 1, data, size);
    }
    return 0;
}
