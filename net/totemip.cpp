// Address record operations: parsing, comparison, printing and the socket
// address conversions. Interface discovery lives in its own file.
#include "net/totemip.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <cstring>

namespace
{

static_assert(sizeof(in_addr) == TOTEMIP_INET_ADDR_LEN);
static_assert(sizeof(in6_addr) == TOTEMIP_INET6_ADDR_LEN);

// The scope id every IPv6 socket address is given, whatever the interface.
constexpr std::uint32_t IPV6_SCOPE_ID = 2;

// IPv4 224.0.0.0/4: the top four bits of the first address byte are 1110.
constexpr std::uint8_t MCAST_MASK = 0xf0;
constexpr std::uint8_t MCAST_PREFIX = 0xe0;

constexpr const char LOCALHOST_V4[] = "127.0.0.1";
constexpr const char LOCALHOST_V6[] = "::1";

char print_area[TOTEMIP_PRINT_SIZE];

// Bytes of `addr` that carry meaning for a family; 0 when the family has no
// address of its own.
std::size_t addr_len(std::uint16_t family)
{
    switch (family) {
    case AF_INET:
        return TOTEMIP_INET_ADDR_LEN;
    case AF_INET6:
        return TOTEMIP_INET6_ADDR_LEN;
    default:
        return 0;
    }
}

// First differing byte, first minus second, each unsigned; 0 when all agree.
int compare_bytes(const std::uint8_t *a, const std::uint8_t *b, std::size_t len)
{
    for (std::size_t i = 0; i < len; i++) {
        if (a[i] != b[i]) {
            return static_cast<int>(a[i]) - static_cast<int>(b[i]);
        }
    }
    return 0;
}

} // namespace

int totemip_equal(const totemip_addr *a, const totemip_addr *b)
{
    if (a->family != b->family) {
        return 0;
    }
    // A family without a known address length holds no address, so nothing
    // equals it: interface discovery must not take any candidate for a match
    // with a record whose family was never set.
    const std::size_t len = addr_len(a->family);
    if (len == 0) {
        return 0;
    }
    return std::memcmp(a->addr, b->addr, len) == 0 ? 1 : 0;
}

void totemip_copy(totemip_addr *dst, const totemip_addr *src)
{
    std::memcpy(dst, src, sizeof(*dst));
}

void totemip_copy_endian_convert(totemip_addr *dst, const totemip_addr *src)
{
    // Go through locals: the packed fields may sit at any alignment.
    std::uint32_t nodeid = src->nodeid;
    std::uint16_t family = src->family;
    std::uint8_t addr[sizeof(src->addr)];
    std::memcpy(addr, src->addr, sizeof(addr));

    dst->nodeid = __builtin_bswap32(nodeid);
    dst->family = __builtin_bswap16(family);
    std::memcpy(dst->addr, addr, sizeof(addr));
}

int totemip_is_mcast(const totemip_addr *addr)
{
    if (addr->family != AF_INET) {
        return 0;
    }
    // Network order: the first byte holds the top bits.
    return (addr->addr[0] & MCAST_MASK) == MCAST_PREFIX ? 0 : -1;
}

int totemip_compare(const void *a, const void *b)
{
    const auto *ra = static_cast<const totemip_addr *>(a);
    const auto *rb = static_cast<const totemip_addr *>(b);

    if (ra->family == AF_INET) {
        // Network order, so byte-wise order is numeric order.
        const int diff = compare_bytes(ra->addr, rb->addr, TOTEMIP_INET_ADDR_LEN);
        if (diff == 0) {
            return 0;
        }
        return diff < 0 ? -1 : 1;
    }
    // IPv6, and any other family: all 16 bytes, which keeps records of an
    // unknown family in a consistent total order for a sort.
    return compare_bytes(ra->addr, rb->addr, TOTEMIP_INET6_ADDR_LEN);
}

int totemip_localhost(int family, totemip_addr *localhost)
{
    std::memset(localhost, 0, sizeof(*localhost));

    if (family == AF_INET) {
        std::uint8_t addr[TOTEMIP_INET_ADDR_LEN];
        if (inet_pton(AF_INET, LOCALHOST_V4, addr) != 1) {
            return -1;
        }
        // The node id an IPv4 address gives: its bytes in network order.
        std::uint32_t nodeid = 0;
        static_assert(sizeof(nodeid) == sizeof(addr));
        std::memcpy(&nodeid, addr, sizeof(nodeid));
        localhost->nodeid = nodeid;
        std::memcpy(localhost->addr, addr, sizeof(addr));
    } else {
        // Only AF_INET6 accepts this text; any other family fails here.
        std::uint8_t addr[TOTEMIP_INET6_ADDR_LEN];
        if (inet_pton(family, LOCALHOST_V6, addr) != 1) {
            return -1;
        }
        std::memcpy(localhost->addr, addr, sizeof(addr));
    }

    localhost->family = static_cast<std::uint16_t>(family);
    return 0;
}

int totemip_localhost_check(const totemip_addr *addr)
{
    totemip_addr localhost;
    if (totemip_localhost(addr->family, &localhost) != 0) {
        return 0;
    }
    return totemip_equal(addr, &localhost);
}

const char *totemip_print(const totemip_addr *addr)
{
    const int family = addr->family;
    if (family != AF_INET && family != AF_INET6) {
        return nullptr;
    }
    std::uint8_t bytes[sizeof(addr->addr)];
    std::memcpy(bytes, addr->addr, sizeof(bytes));
    return inet_ntop(family, bytes, print_area, sizeof(print_area));
}

int totemip_totemip_to_sockaddr_convert(const totemip_addr *ip_addr, std::uint16_t port,
                                        sockaddr_storage *saddr, int *addrlen)
{
    if (ip_addr->family == AF_INET) {
        sockaddr_in sin;
        std::memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(port);
        std::memcpy(&sin.sin_addr, ip_addr->addr, TOTEMIP_INET_ADDR_LEN);
        std::memcpy(saddr, &sin, sizeof(sin));
        *addrlen = sizeof(sin);
        return 0;
    }
    if (ip_addr->family == AF_INET6) {
        sockaddr_in6 sin6;
        std::memset(&sin6, 0, sizeof(sin6));
        sin6.sin6_family = AF_INET6;
        sin6.sin6_port = htons(port);
        sin6.sin6_scope_id = IPV6_SCOPE_ID;
        std::memcpy(&sin6.sin6_addr, ip_addr->addr, TOTEMIP_INET6_ADDR_LEN);
        std::memcpy(saddr, &sin6, sizeof(sin6));
        *addrlen = sizeof(sin6);
        return 0;
    }
    return -1;
}

int totemip_parse(totemip_addr *totemip, const char *addr, int family)
{
    addrinfo hints;
    std::memset(&hints, 0, sizeof(hints));
    hints.ai_family = family;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = 0;

    addrinfo *result = nullptr;
    if (getaddrinfo(addr, nullptr, &hints, &result) != 0) {
        return -1;
    }

    // Only the first answer counts. The resolver gives only the two families
    // asked for; anything else is refused before the record is touched.
    int ret = -1;
    const addrinfo *first = result;
    if (first->ai_family == AF_INET && first->ai_addrlen >= sizeof(sockaddr_in)) {
        sockaddr_in sin;
        std::memcpy(&sin, first->ai_addr, sizeof(sin));
        totemip->family = AF_INET;
        std::memcpy(totemip->addr, &sin.sin_addr, TOTEMIP_INET_ADDR_LEN);
        ret = 0;
    } else if (first->ai_family == AF_INET6 && first->ai_addrlen >= sizeof(sockaddr_in6)) {
        sockaddr_in6 sin6;
        std::memcpy(&sin6, first->ai_addr, sizeof(sin6));
        totemip->family = AF_INET6;
        std::memcpy(totemip->addr, &sin6.sin6_addr, TOTEMIP_INET6_ADDR_LEN);
        ret = 0;
    }

    freeaddrinfo(result);
    return ret;
}

int totemip_sockaddr_to_totemip_convert(const sockaddr_storage *saddr, totemip_addr *ip_addr)
{
    ip_addr->family = saddr->ss_family;
    ip_addr->nodeid = 0;

    if (saddr->ss_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(saddr);
        std::memcpy(ip_addr->addr, &sin->sin_addr, TOTEMIP_INET_ADDR_LEN);
        return 0;
    }
    if (saddr->ss_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(saddr);
        std::memcpy(ip_addr->addr, &sin6->sin6_addr, TOTEMIP_INET6_ADDR_LEN);
        return 0;
    }
    return -1;
}
