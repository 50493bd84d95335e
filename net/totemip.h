// Network address record and its operations.
//
// totemip_addr is the one form in which the engine holds an address: a packed
// 22-byte record (node id and family in host order, address bytes in network
// order) that travels between nodes as raw bytes. The operations work on
// records the caller owns and allocate nothing that outlives a call.
// totemip_print and totemip_iface_check use static storage and are not
// reentrant; the engine is single-threaded.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Address bytes of each family.
inline constexpr std::size_t TOTEMIP_INET_ADDR_LEN = 4;
inline constexpr std::size_t TOTEMIP_INET6_ADDR_LEN = 16;

struct totemip_addr {
    std::uint32_t nodeid;                      // host order; 0: not set
    std::uint16_t family;                      // host order; AF_INET or AF_INET6
    std::uint8_t addr[TOTEMIP_INET6_ADDR_LEN]; // network order; IPv4 in the first 4 bytes
} __attribute__((packed));

static_assert(sizeof(totemip_addr) == 22, "totemip_addr travels as 22 raw bytes");

// Room for the longest IPv6 text and its terminator.
inline constexpr int TOTEMIP_PRINT_SIZE = 46;

// 1 when the families agree and so do the address bytes of that family. A
// family other than AF_INET and AF_INET6 has no address: never equal, 0.
int totemip_equal(const totemip_addr *a, const totemip_addr *b);
void totemip_copy(totemip_addr *dst, const totemip_addr *src);
// Copy with node id and family byte-swapped (a record from the other byte order).
void totemip_copy_endian_convert(totemip_addr *dst, const totemip_addr *src);
// 0 when usable as a group address (IPv4 224/4, or any non-IPv4), else -1.
int totemip_is_mcast(const totemip_addr *addr);
// Sort comparator on two records of the first record's family. IPv4: -1, 0
// or 1; IPv6 and any other family: first differing byte of all 16, a minus b.
int totemip_compare(const void *a, const void *b);
int totemip_localhost(int family, totemip_addr *localhost);
int totemip_localhost_check(const totemip_addr *addr);
// Presentation text in a static area overwritten by the next call; null for
// a family other than IPv4 and IPv6.
const char *totemip_print(const totemip_addr *addr);
// Build a sockaddr_in (16 bytes) or sockaddr_in6 (28 bytes) with `port` in
// host order; -1 for another family, nothing written.
int totemip_totemip_to_sockaddr_convert(const totemip_addr *ip_addr, std::uint16_t port,
                                        sockaddr_storage *saddr, int *addrlen);
// Resolve a numeric address or host name (family 0: either); -1 leaves the
// record untouched.
int totemip_parse(totemip_addr *totemip, const char *addr, int family);
int totemip_sockaddr_to_totemip_convert(const sockaddr_storage *saddr, totemip_addr *ip_addr);

// Find the local interface that carries `bindnet`, or an IPv4 address of its
// network, through a netlink address dump. 0 when found and its flags read.
int totemip_iface_check(const totemip_addr *bindnet, totemip_addr *boundto, int *interface_up,
                        int *interface_num, int clear_node_high_bit);
