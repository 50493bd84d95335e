// Walk of one netlink address-dump datagram: messages, route attributes and
// the matching of each address against the configured one.
//
// Every header is copied out with memcpy before it is read, so the datagram
// may sit at any alignment, and every length is checked against the bytes
// that remain before it is used: a hostile or cut datagram can end the walk
// early but never make it read past its end.
#include "net/totemip_iface.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>

#include <cstring>

namespace
{

constexpr std::size_t NLMSG_HEADER_LEN = sizeof(nlmsghdr);
constexpr std::size_t IFADDRMSG_LEN = sizeof(ifaddrmsg);
// The attributes of an address message follow its two headers.
constexpr std::size_t IFA_ATTRS_OFFSET = NLMSG_HEADER_LEN + IFADDRMSG_LEN;
constexpr std::size_t RTA_HEADER_LEN = sizeof(rtattr);
static_assert(NLMSG_HEADER_LEN == 16);
static_assert(IFADDRMSG_LEN == 8);
static_assert(IFA_ATTRS_OFFSET == 24);
static_assert(RTA_HEADER_LEN == 4);
static_assert(IFA_ADDRESS <= TOTEMIP_IFACE_ATTR_MAX && IFA_LOCAL <= TOTEMIP_IFACE_ATTR_MAX);

constexpr unsigned INET_PREFIX_MAX = 32;
constexpr std::uint32_t NODEID_HIGH_BIT_CLEAR = 0x7fffffff;

// Netlink messages and attributes start on 4-byte boundaries. Lengths are
// widened first so that a length near the type's top cannot wrap to 0.
constexpr std::size_t align4(std::size_t len)
{
    return (len + 3) & ~static_cast<std::size_t>(3);
}

// The payload holds at least `len` bytes; an absent or shorter attribute
// holds no address and is never read.
bool holds(const totemip_iface_attr &attr, std::size_t len)
{
    return attr.payload != nullptr && attr.payload_len >= len;
}

// Copy the attribute's address into the working record: its payload, at most
// the 16 bytes of addr, the rest of addr keeping what it held.
void put_address(totemip_addr *working, const totemip_iface_attr &attr)
{
    std::size_t len = attr.payload_len;
    if (len > sizeof(working->addr)) {
        len = sizeof(working->addr);
    }
    std::memcpy(working->addr, attr.payload, len);
}

// The network mask of `prefixlen` in network byte order; a prefix longer
// than an IPv4 address is a full mask, not a shift past the word.
std::uint32_t inet_mask(unsigned prefixlen)
{
    if (prefixlen == 0) {
        return 0;
    }
    if (prefixlen > INET_PREFIX_MAX) {
        prefixlen = INET_PREFIX_MAX;
    }
    return htonl(~std::uint32_t{0} << (INET_PREFIX_MAX - prefixlen));
}

// The bytes of bindnet's address that totemip_equal compares; an attribute
// with fewer cannot be compared without reading what it does not hold.
std::size_t compared_len(const totemip_addr *bindnet)
{
    return bindnet->family == AF_INET ? TOTEMIP_INET_ADDR_LEN : TOTEMIP_INET6_ADDR_LEN;
}

// Match one RTM_NEWADDR message of `len` bytes (at least IFA_ATTRS_OFFSET).
// True when the scan ends here on an exact match.
bool match_message(totemip_iface_scan *scan, const unsigned char *msg, std::size_t len)
{
    ifaddrmsg ifa;
    std::memcpy(&ifa, msg + NLMSG_HEADER_LEN, sizeof(ifa));

    totemip_iface_attr table[TOTEMIP_IFACE_ATTR_MAX + 1];
    parse_rtattr(table, TOTEMIP_IFACE_ATTR_MAX, msg + IFA_ATTRS_OFFSET, len - IFA_ATTRS_OFFSET);
    const totemip_iface_attr &address = table[IFA_ADDRESS];
    const totemip_iface_attr &local = table[IFA_LOCAL];

    const std::size_t cmp_len = compared_len(scan->bindnet);
    bool taken_here = false;

    if (ifa.ifa_family == AF_INET6 && holds(address, cmp_len)) {
        put_address(&scan->working, address);
        if (totemip_equal(&scan->working, scan->bindnet)) {
            taken_here = true;
            scan->exact = 1;
        }
    }
    if (holds(local, cmp_len)) {
        put_address(&scan->working, local);
        if (totemip_equal(&scan->working, scan->bindnet)) {
            taken_here = true;
            scan->exact = 1;
        }
    }

    // The network match tests IFA_LOCAL but takes IFA_ADDRESS; a message
    // without an IFA_ADDRESS has nothing to take, so it takes nothing.
    if (!taken_here && !scan->found && ifa.ifa_family == AF_INET &&
        holds(local, TOTEMIP_INET_ADDR_LEN) && holds(address, TOTEMIP_INET_ADDR_LEN)) {
        std::uint32_t local_addr;
        std::uint32_t bind_addr;
        std::memcpy(&local_addr, local.payload, sizeof(local_addr));
        std::memcpy(&bind_addr, scan->bindnet->addr, sizeof(bind_addr));
        if (((local_addr ^ bind_addr) & inet_mask(ifa.ifa_prefixlen)) == 0) {
            put_address(&scan->working, address);
            taken_here = true;
        }
    }

    if (!taken_here) {
        return false;
    }

    // The first address taken gives the node id for the rest of the call:
    // its bytes as they lie in memory, no byte swap.
    if (scan->working.family == AF_INET && scan->working.nodeid == 0) {
        std::uint32_t nodeid;
        std::memcpy(&nodeid, scan->working.addr, sizeof(nodeid));
        if (scan->clear_node_high_bit) {
            nodeid &= NODEID_HIGH_BIT_CLEAR;
        }
        scan->working.nodeid = nodeid;
    }
    totemip_copy(scan->boundto, &scan->working);
    *scan->interface_num = static_cast<int>(ifa.ifa_index);
    scan->found = 1;
    return scan->exact != 0;
}

} // namespace

void totemip_iface_scan_init(totemip_iface_scan *scan, const totemip_addr *bindnet,
                             totemip_addr *boundto, int *interface_num, int clear_node_high_bit)
{
    std::memset(scan, 0, sizeof(*scan));
    scan->bindnet = bindnet;
    scan->boundto = boundto;
    scan->interface_num = interface_num;
    scan->clear_node_high_bit = clear_node_high_bit;
    scan->working.family = bindnet->family;
    scan->working.nodeid = bindnet->nodeid;
}

void parse_rtattr(totemip_iface_attr *table, int max, const unsigned char *attributes,
                  std::size_t length)
{
    for (int type = 0; type <= max; type++) {
        table[type] = totemip_iface_attr{nullptr, 0};
    }
    while (length >= RTA_HEADER_LEN) {
        rtattr rta;
        std::memcpy(&rta, attributes, sizeof(rta));
        if (rta.rta_len < RTA_HEADER_LEN || rta.rta_len > length) {
            break;
        }
        if (rta.rta_type <= max) {
            table[rta.rta_type] =
                totemip_iface_attr{attributes + RTA_HEADER_LEN, rta.rta_len - RTA_HEADER_LEN};
        }
        const std::size_t step = align4(rta.rta_len);
        if (step >= length) {
            break;
        }
        attributes += step;
        length -= step;
    }
}

totemip_iface_walk_result totemip_iface_walk(totemip_iface_scan *scan, const void *datagram,
                                             std::size_t length)
{
    const auto *msg = static_cast<const unsigned char *>(datagram);
    std::size_t remaining = length;

    while (remaining >= NLMSG_HEADER_LEN) {
        nlmsghdr nlh;
        std::memcpy(&nlh, msg, sizeof(nlh));

        // The end of the dump and a kernel error count wherever they stand in
        // a datagram: the kernel may put NLMSG_DONE behind the last addresses
        // in the same datagram, and after either no further datagram comes.
        if (nlh.nlmsg_type == NLMSG_DONE) {
            return TOTEMIP_IFACE_WALK_END;
        }
        if (nlh.nlmsg_type == NLMSG_ERROR) {
            return TOTEMIP_IFACE_WALK_ERROR;
        }
        if (nlh.nlmsg_len < NLMSG_HEADER_LEN || nlh.nlmsg_len > remaining) {
            break;
        }
        // An address message too short for its ifaddrmsg has nothing to match.
        if (nlh.nlmsg_type == RTM_NEWADDR && nlh.nlmsg_len >= IFA_ATTRS_OFFSET &&
            match_message(scan, msg, nlh.nlmsg_len)) {
            return TOTEMIP_IFACE_WALK_END;
        }
        const std::size_t step = align4(nlh.nlmsg_len);
        if (step >= remaining) {
            break;
        }
        msg += step;
        remaining -= step;
    }
    return TOTEMIP_IFACE_WALK_MORE;
}
