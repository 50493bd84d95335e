// Encoding and validation of totemiba-check's datagrams.

#include "tools/check/check_probe.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace
{

// Translates between check_datagram and the bytes on the wire. The small put and get helpers move
// one big-endian number at a time through plain bytes, so neither the host's byte order nor the
// alignment of the buffer matters. check_encode clears the buffer, writes the common header and
// then the part that belongs to the kind. check_decode reads the same offsets back, so a change to
// one needs the same change in the other. No state is kept between calls.
void put16(unsigned char *p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

void put32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; i++) {
        p[i] = static_cast<unsigned char>(v >> (24 - 8 * i));
    }
}

void put64(unsigned char *p, std::uint64_t v)
{
    put32(p, static_cast<std::uint32_t>(v >> 32));
    put32(p + 4, static_cast<std::uint32_t>(v));
}

// Addresses travel as they are held, in network byte order.
void put_addr(unsigned char *p, std::uint32_t addr)
{
    std::memcpy(p, &addr, sizeof(addr));
}

std::uint16_t get16(const unsigned char *p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

std::uint32_t get32(const unsigned char *p)
{
    // Each byte is widened before the shift: left alone it would become a signed int, where 0x80
    // << 24 does not fit.
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t get64(const unsigned char *p)
{
    return static_cast<std::uint64_t>(get32(p)) << 32 | get32(p + 4);
}

std::uint32_t get_addr(const unsigned char *p)
{
    std::uint32_t addr;
    std::memcpy(&addr, p, sizeof(addr));
    return addr;
}

// A node's own unicast IPv4 address: not 0.0.0.0, not multicast or above
// (224.0.0.0 and up), not the broadcast address.
bool unicast_address(std::uint32_t addr)
{
    // In host order the first octet is on top, so one upper bound refuses multicast, reserved and
    // broadcast addresses alike.
    const std::uint32_t host = ntohl(addr);
    return host != 0 && host < 0xE0000000u;
}

} // namespace

std::size_t check_heard_room(std::size_t size)
{
    // Tested first because the subtraction below is unsigned and would wrap to a huge room.
    if (size < CHECK_PROBE_FIXED_SIZE) {
        return 0;
    }
    // A size of 64 leaves (64 - 44) / 4 = 5 entries; 4096 leaves 1013, which is CHECK_HEARD_MAX.
    return std::min((size - CHECK_PROBE_FIXED_SIZE) / CHECK_HEARD_ENTRY_SIZE, CHECK_HEARD_MAX);
}

std::size_t check_encode(const check_datagram &d, unsigned char *out, std::size_t size)
{
    // An unknown kind gets the answer's size here, but the test that follows refuses it whatever
    // the size.
    const std::size_t fixed =
        d.kind == CHECK_KIND_PROBE ? CHECK_PROBE_FIXED_SIZE : CHECK_ANSWER_SIZE;
    if (size < fixed || size > CHECK_MAX_SIZE ||
        (d.kind != CHECK_KIND_PROBE && d.kind != CHECK_KIND_ANSWER)) {
        return 0;
    }
    // Besides the padding, this sets the fields not written below: an answer's entry count and a
    // probe's reserved bytes, which check_decode requires to be 0.
    std::memset(out, 0, size);
    put32(out, CHECK_MAGIC);
    out[4] = CHECK_VERSION;
    out[5] = d.kind;
    put64(out + 8, d.run_id);
    put_addr(out + 16, d.sender);
    put32(out + 20, d.seq);
    put64(out + 24, d.send_ns);
    if (d.kind == CHECK_KIND_ANSWER) {
        put_addr(out + 32, d.target);
        put32(out + 36, d.target_seq);
        put64(out + 40, d.target_run_id);
        put64(out + 48, d.target_send_ns);
        return size;
    }
    // The count written is the one after the cut, so it always matches the entries that follow and
    // passes the length test in check_decode.
    const std::size_t entries = std::min<std::size_t>(d.heard_count, check_heard_room(size));
    put16(out + 6, static_cast<std::uint16_t>(entries));
    put32(out + 32, d.interval_us);
    put32(out + 36, d.planned);
    put16(out + 40, d.peers_heard);
    for (std::size_t i = 0; i < entries; i++) {
        put32(out + CHECK_PROBE_FIXED_SIZE + i * CHECK_HEARD_ENTRY_SIZE, d.heard[i]);
    }
    return size;
}

check_decode_result check_decode(const void *in, std::size_t length, check_datagram *out)
{
    const auto *p = static_cast<const unsigned char *>(in);
    // The length comes first: get32 must not read from a datagram shorter than the header.
    if (length < CHECK_HEADER_SIZE || get32(p) != CHECK_MAGIC) {
        return CHECK_DECODE_NOT_CHECK;
    }
    if (length > CHECK_MAX_SIZE || p[4] != CHECK_VERSION) {
        return CHECK_DECODE_INVALID;
    }
    // The enum's underlying type is one byte, so any value can be held here; it is checked further
    // down.
    out->kind = static_cast<check_kind>(p[5]);
    out->run_id = get64(p + 8);
    out->sender = get_addr(p + 16);
    out->seq = get32(p + 20);
    out->send_ns = get64(p + 24);
    if (out->run_id == 0 || !unicast_address(out->sender)) {
        return CHECK_DECODE_INVALID;
    }
    const std::uint16_t entries = get16(p + 6);

    if (out->kind == CHECK_KIND_ANSWER) {
        if (length < CHECK_ANSWER_SIZE || entries != 0) {
            return CHECK_DECODE_INVALID;
        }
        out->heard_count = 0;
        out->target = get_addr(p + 32);
        out->target_seq = get32(p + 36);
        out->target_run_id = get64(p + 40);
        out->target_send_ns = get64(p + 48);
        if (!unicast_address(out->target) || out->target_run_id == 0) {
            return CHECK_DECODE_INVALID;
        }
        return CHECK_DECODE_OK;
    }
    if (out->kind != CHECK_KIND_PROBE) {
        return CHECK_DECODE_INVALID;
    }
    // The first bound protects the heard array, the second keeps the reads inside the datagram.
    // With 64 bytes received, 5 entries pass and 6 would need 68. Bytes after the list are padding
    // and are not looked at.
    if (length < CHECK_PROBE_FIXED_SIZE || entries > CHECK_HEARD_MAX ||
        length < CHECK_PROBE_FIXED_SIZE + entries * CHECK_HEARD_ENTRY_SIZE) {
        return CHECK_DECODE_INVALID;
    }
    // A planned count of 0 needs no test of its own: no sequence number is below it.
    out->interval_us = get32(p + 32);
    out->planned = get32(p + 36);
    out->peers_heard = get16(p + 40);
    // The sequence counts from 0 and stays below the planned count.
    if (out->interval_us == 0 || out->interval_us > CHECK_INTERVAL_US_MAX || out->seq >= out->planned ||
        get16(p + 42) != 0) {
        return CHECK_DECODE_INVALID;
    }
    out->heard_count = entries;
    for (std::size_t i = 0; i < entries; i++) {
        out->heard[i] = get32(p + CHECK_PROBE_FIXED_SIZE + i * CHECK_HEARD_ENTRY_SIZE);
    }
    return CHECK_DECODE_OK;
}
