// Encoding and validation of totemiba-check's probes.

#include "check/check_probe.h"

#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace
{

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

} // namespace

bool check_address_can_send(std::uint32_t address)
{
    const std::uint32_t host = ntohl(address);
    return (host >> 24) != 0 && host < 0xE0000000u;
}

static_assert(CHECK_KEY_SIZE == crypto_auth_KEYBYTES);
static_assert(CHECK_MAC_SIZE == crypto_auth_BYTES);

bool check_mac_sign(unsigned char *probe, std::size_t length, const unsigned char *key)
{
    if (length <= CHECK_MAC_SIZE) {
        return false;
    }
    const std::size_t covered = length - CHECK_MAC_SIZE;
    return crypto_auth(probe + covered, probe, covered, key) == 0;
}

bool check_mac_verify(const void *probe, std::size_t length, const unsigned char *key)
{
    if (length <= CHECK_MAC_SIZE) {
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(probe);
    const std::size_t covered = length - CHECK_MAC_SIZE;
    return crypto_auth_verify(bytes + covered, bytes, covered, key) == 0;
}

bool check_mtu_valid(std::uint32_t mtu)
{
    return mtu == 256 || mtu == 512 || mtu == 1024 || mtu == 2048 || mtu == 4096;
}

std::size_t check_block_room(std::size_t size)
{
    if (size < CHECK_PROBE_FIXED_SIZE) {
        return 0;
    }
    return std::min((size - CHECK_PROBE_FIXED_SIZE) / CHECK_BLOCK_SIZE, CHECK_BLOCKS_MAX);
}

std::size_t check_encode(const check_datagram &d, unsigned char *out, std::size_t size)
{
    if (size < CHECK_PROBE_FIXED_SIZE || size > CHECK_MAX_SIZE || d.kind != CHECK_KIND_PROBE ||
        d.size_count == 0 || d.size_count > CHECK_SIZES_MAX || d.size_index >= d.size_count) {
        return 0;
    }
    std::memset(out, 0, size);
    const std::size_t blocks = std::min<std::size_t>(d.block_count, check_block_room(size));
    put32(out, CHECK_MAGIC);
    out[4] = CHECK_VERSION;
    out[5] = d.kind;
    out[6] = static_cast<unsigned char>(blocks);
    out[7] = static_cast<unsigned char>(d.size_index << 4 | d.size_count);
    put64(out + 8, d.run_id);
    put_addr(out + 16, d.sender);
    put32(out + 20, d.seq);
    put64(out + 24, d.send_ns);
    put32(out + 32, d.interval_us);
    put32(out + 36, d.planned);
    put16(out + 40, d.peers_heard);
    put16(out + 42, d.mtu);
    for (std::size_t i = 0; i < blocks; i++) {
        unsigned char *b = out + CHECK_PROBE_FIXED_SIZE + i * CHECK_BLOCK_SIZE;
        const check_block &block = d.blocks[i];
        put32(b, block.run_low);
        put32(b + 4, block.received);
        put32(b + 8, block.lost);
        put16(b + 12, block.echo_seq_low);
        b[14] = block.sizes_heard;
        b[15] = block.sizes_passed;
        put32(b + 16, block.hold_us);
    }
    return size;
}

check_decode_result check_decode(const void *in, std::size_t length, check_datagram *out)
{
    const auto *p = static_cast<const unsigned char *>(in);
    if (length < CHECK_HEADER_SIZE || get32(p) != CHECK_MAGIC) {
        return CHECK_DECODE_NOT_CHECK;
    }
    // Another version may mean anything by its fields: counted, not read.
    if (p[4] != CHECK_VERSION) {
        return CHECK_DECODE_OTHER_VERSION;
    }
    if (length > CHECK_MAX_SIZE || length < CHECK_PROBE_FIXED_SIZE) {
        return CHECK_DECODE_INVALID;
    }
    out->kind = static_cast<check_kind>(p[5]);
    out->block_count = p[6];
    out->size_index = static_cast<std::uint8_t>(p[7] >> 4);
    out->size_count = static_cast<std::uint8_t>(p[7] & 0x0F);
    out->run_id = get64(p + 8);
    out->sender = get_addr(p + 16);
    out->seq = get32(p + 20);
    out->send_ns = get64(p + 24);
    out->interval_us = get32(p + 32);
    out->planned = get32(p + 36);
    out->peers_heard = get16(p + 40);
    out->mtu = get16(p + 42);
    if (out->kind != CHECK_KIND_PROBE || out->run_id == 0 || !check_address_can_send(out->sender) ||
        out->size_count == 0 || out->size_count > CHECK_SIZES_MAX ||
        out->size_index >= out->size_count || out->block_count > CHECK_BLOCKS_MAX ||
        length < CHECK_PROBE_FIXED_SIZE + out->block_count * CHECK_BLOCK_SIZE) {
        return CHECK_DECODE_INVALID;
    }
    // The sequence counts from 0 and stays below the planned count.
    if (out->interval_us == 0 || out->interval_us > CHECK_INTERVAL_US_MAX ||
        out->seq >= out->planned || (out->mtu != 0 && !check_mtu_valid(out->mtu))) {
        return CHECK_DECODE_INVALID;
    }
    for (std::size_t i = 0; i < out->block_count; i++) {
        const unsigned char *b = p + CHECK_PROBE_FIXED_SIZE + i * CHECK_BLOCK_SIZE;
        check_block &block = out->blocks[i];
        block.run_low = get32(b);
        block.received = get32(b + 4);
        block.lost = get32(b + 8);
        block.echo_seq_low = get16(b + 12);
        block.sizes_heard = b[14];
        block.sizes_passed = b[15];
        block.hold_us = get32(b + 16);
        // A block is about probes received: none received, nothing to say.
        if (block.received == 0 || (block.sizes_passed & ~block.sizes_heard) != 0) {
            return CHECK_DECODE_INVALID;
        }
    }
    return CHECK_DECODE_OK;
}
