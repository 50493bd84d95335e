// Interface discovery, internal stages of totemip_iface_check.
//
// Discovery is split in two: the exchange (open a NETLINK_ROUTE socket, send
// one address dump request, receive the reply datagrams) and the walk of one
// received datagram (messages, route attributes, matching). The walk is a
// pure function of the bytes it is given and a scan record; it never reads
// outside the datagram or outside an attribute, whatever the lengths inside
// say, so the same code takes kernel datagrams and hand-built ones.
//
// The scan record belongs to the caller and lives for one call. The walk
// writes the caller's `boundto` and `interface_num` through the pointers
// kept in it every time an address is taken. Nothing here allocates;
// totemip_iface_receive uses the module's one static receive area and is not
// reentrant. Single-threaded.
#pragma once

#include "net/totemip.h"

#include <cstddef>
#include <cstdint>

// Route-attribute types 0..TOTEMIP_IFACE_ATTR_MAX are kept; IFA_ADDRESS and
// IFA_LOCAL are the ones matching reads.
inline constexpr int TOTEMIP_IFACE_ATTR_MAX = 7;

// One entry of the attribute table: the payload of the last attribute of its
// type in the current message, or a null payload for none.
struct totemip_iface_attr {
    const unsigned char *payload;
    std::size_t payload_len;
};

// State of one discovery call, carried from datagram to datagram.
struct totemip_iface_scan {
    const totemip_addr *bindnet;
    totemip_addr *boundto; // written on every address taken
    int *interface_num;    // written on every address taken
    int clear_node_high_bit;
    totemip_addr working; // bindnet's family and node id, candidate address
    int found;            // an address was taken
    int exact;            // the address taken equals bindnet
};

enum totemip_iface_walk_result {
    TOTEMIP_IFACE_WALK_MORE,  // datagram used up: receive the next one
    TOTEMIP_IFACE_WALK_END,   // end of the dump, or an exact match ended the scan
    TOTEMIP_IFACE_WALK_ERROR, // the kernel reported an error
};

// Start a scan: found and exact clear, the working record zero with bindnet's
// family and node id. The pointers are kept, not copied from.
void totemip_iface_scan_init(totemip_iface_scan *scan, const totemip_addr *bindnet,
                             totemip_addr *boundto, int *interface_num, int clear_node_high_bit);

// Walk the `length` bytes of one datagram at `datagram` (any alignment).
[[nodiscard]] totemip_iface_walk_result
totemip_iface_walk(totemip_iface_scan *scan, const void *datagram, std::size_t length);

// Fill `table` (max + 1 entries) from the run of route attributes at
// `attributes`, `length` bytes long; a later attribute of a type replaces an
// earlier one. The walk stops at the first attribute that is not whole.
void parse_rtattr(totemip_iface_attr *table, int max, const unsigned char *attributes,
                  std::size_t length);

// Send the 20-byte address dump request for `family` to the kernel on the
// netlink socket `fd`. 0, or -1 when sending fails.
[[nodiscard]] int totemip_iface_request(int fd, int family);

// Receive and walk the reply datagrams on `fd` until the dump ends or the
// scan does. Datagrams from a sender other than the kernel are dropped.
// 0 when the reply ended (whether or not an address was taken), -1 when the
// kernel reported an error, a receive returned 0, the receive timed out, or
// receives kept failing.
[[nodiscard]] int totemip_iface_receive(int fd, totemip_iface_scan *scan);
