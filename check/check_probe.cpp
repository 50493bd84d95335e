// Encoding and validation of totemiba-check's probes.

#include "check/check_probe.h"

#include <netinet/in.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace
{

// Turns a check_datagram into network-order bytes and back, and signs and verifies the MAC at the
// end of such bytes. The put helpers serve check_encode and the get helpers serve check_decode,
// both going by the header's offsets. Neither touches the MAC: a keyed sender encodes first and
// then signs the finished buffer, and a keyed receiver must call check_mac_verify as well as
// check_decode. No state is kept between calls, and callers own all buffers.
void put16(unsigned char *p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}

// Most significant byte first: i = 0 shifts by 24, i = 3 by 0, so 0x54494243 goes out as 54 49 42
// 43.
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

// Each byte is widened before the shift, since a byte of 0x80 or more shifted by 24 as a plain int
// would reach the sign bit.
std::uint32_t get32(const unsigned char *p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t get64(const unsigned char *p)
{
    return static_cast<std::uint64_t>(get32(p)) << 32 | get32(p + 4);
}

// Copied with memcpy because p may not be aligned for a 32-bit read. The bytes are not swapped, so
// the result is still in network order.
std::uint32_t get_addr(const unsigned char *p)
{
    std::uint32_t addr;
    std::memcpy(&addr, p, sizeof(addr));
    return addr;
}

// Each field ends where the next begins, the last at the end of its part.
static_assert(CHECK_AT_MAGIC + 4 == CHECK_AT_VERSION && CHECK_AT_VERSION + 1 == CHECK_AT_KIND &&
              CHECK_AT_KIND + 1 == CHECK_AT_BLOCKS && CHECK_AT_BLOCKS + 1 == CHECK_AT_SIZE_SLOT &&
              CHECK_AT_SIZE_SLOT + 1 == CHECK_AT_RUN_ID && CHECK_AT_RUN_ID + 8 == CHECK_AT_SENDER &&
              CHECK_AT_SENDER + 4 == CHECK_AT_SEQ && CHECK_AT_SEQ + 4 == CHECK_AT_SEND_NS &&
              CHECK_AT_SEND_NS + 8 == CHECK_AT_INTERVAL &&
              CHECK_AT_INTERVAL + 4 == CHECK_AT_PLANNED &&
              CHECK_AT_PLANNED + 4 == CHECK_AT_PEERS_HEARD &&
              CHECK_AT_PEERS_HEARD + 2 == CHECK_AT_MTU &&
              CHECK_AT_MTU + 2 == CHECK_PROBE_FIXED_SIZE);
// The same chain for a report block, ending at 20 bytes. These sums don't cover the put and get
// calls, so a field that changes width needs its calls in check_encode and check_decode changed
// too.
static_assert(CHECK_BLOCK_AT_RUN_LOW + 4 == CHECK_BLOCK_AT_RECEIVED &&
              CHECK_BLOCK_AT_RECEIVED + 4 == CHECK_BLOCK_AT_LOST &&
              CHECK_BLOCK_AT_LOST + 4 == CHECK_BLOCK_AT_ECHO_SEQ &&
              CHECK_BLOCK_AT_ECHO_SEQ + 2 == CHECK_BLOCK_AT_SIZES_HEARD &&
              CHECK_BLOCK_AT_SIZES_HEARD + 1 == CHECK_BLOCK_AT_SIZES_PASSED &&
              CHECK_BLOCK_AT_SIZES_PASSED + 1 == CHECK_BLOCK_AT_HOLD &&
              CHECK_BLOCK_AT_HOLD + 4 == CHECK_BLOCK_SIZE);

} // namespace

bool check_address_can_send(std::uint32_t address)
{
    const std::uint32_t host = ntohl(address);
    return (host >> 24) != 0 && host < 0xE0000000u;
}

// Keys and MACs are passed as bare pointers with no length, so a size that differs from
// libsodium's must stop the build here.
static_assert(CHECK_KEY_SIZE == crypto_auth_KEYBYTES);
static_assert(CHECK_MAC_SIZE == crypto_auth_BYTES);

bool check_mac_sign(unsigned char *probe, std::size_t length, const unsigned char *key)
{
    // Also keeps the unsigned subtraction below from wrapping. With 64 bytes, the first 32 are
    // covered and the MAC fills bytes 32 to 63.
    if (length <= CHECK_MAC_SIZE) {
        return false;
    }
    const std::size_t covered = length - CHECK_MAC_SIZE;
    return crypto_auth(probe + covered, probe, covered, key) == 0;
}

// The MAC is found by counting back from the end, so `length` must be the whole datagram as
// received, padding included.
bool check_mac_verify(const void *probe, std::size_t length, const unsigned char *key)
{
    if (length <= CHECK_MAC_SIZE) {
        return false;
    }
    const auto *bytes = static_cast<const unsigned char *>(probe);
    const std::size_t covered = length - CHECK_MAC_SIZE;
    return crypto_auth_verify(bytes + covered, bytes, covered, key) == 0;
}

std::uint32_t check_tag_of(const char *text)
{
    // FNV-1a, folded to the tag's bits: the same text gives the same tag
    // everywhere, and nothing about it is secret.
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The cast to unsigned char matters: where plain char is signed, bytes from 0x80 up would be
    // sign-extended and give another tag than on other platforms. The multiplication wraps modulo
    // 2^64.
    for (const char *c = text; *c != '\0'; c++) {
        hash = (hash ^ static_cast<unsigned char>(*c)) * 0x100000001b3ULL;
    }
    // Shifts bind tighter than ^, so this folds the upper bits onto the low 24 before masking.
    const auto tag = static_cast<std::uint32_t>((hash ^ hash >> CHECK_TAG_BITS ^ hash >> 48) &
                                                ((1u << CHECK_TAG_BITS) - 1));
    // 0 stands for a check without a tag, so a hash that folds to 0 becomes 1.
    return tag != 0 ? tag : 1;
}

// 0 is not valid here, so check_decode tests for an unknown MTU before calling this.
bool check_mtu_valid(std::uint32_t mtu)
{
    return mtu == 256 || mtu == 512 || mtu == 1024 || mtu == 2048 || mtu == 4096;
}

std::size_t check_block_room(std::size_t size)
{
    // Without this the unsigned subtraction would wrap. Partial blocks don't count: 104 bytes
    // leave room for 3 blocks, 103 for 2.
    if (size < CHECK_PROBE_FIXED_SIZE) {
        return 0;
    }
    return std::min((size - CHECK_PROBE_FIXED_SIZE) / CHECK_BLOCK_SIZE, CHECK_BLOCKS_MAX);
}

// Only the size, kind and size slot are checked here. The caller must fill in the rest so that
// check_decode accepts it, such as a nonzero run id and interval, and a seq below planned. A probe
// to be signed also needs block_count kept within check_block_room(size - CHECK_MAC_SIZE), or the
// MAC overwrites the last blocks.
std::size_t check_encode(const check_datagram &d, unsigned char *out, std::size_t size)
{
    if (size < CHECK_PROBE_FIXED_SIZE || size > CHECK_MAX_SIZE || d.kind != CHECK_KIND_PROBE ||
        d.size_count == 0 || d.size_count > CHECK_SIZES_MAX || d.size_index >= d.size_count) {
        return 0;
    }
    // Clears the whole buffer first, so the padding after the last block carries no leftover
    // bytes.
    std::memset(out, 0, size);
    const std::size_t blocks = std::min<std::size_t>(d.block_count, check_block_room(size));
    put32(out + CHECK_AT_MAGIC, CHECK_MAGIC);
    out[CHECK_AT_VERSION] = CHECK_VERSION;
    out[CHECK_AT_KIND] = d.kind;
    // The count written is the one after cutting, not d.block_count, so it matches the blocks that
    // follow.
    out[CHECK_AT_BLOCKS] = static_cast<unsigned char>(blocks);
    // Both halves fit 4 bits because size_count was held to CHECK_SIZES_MAX: index 2 of 3 sizes
    // gives 0x23.
    out[CHECK_AT_SIZE_SLOT] = static_cast<unsigned char>(d.size_index << 4 | d.size_count);
    put64(out + CHECK_AT_RUN_ID, d.run_id);
    put_addr(out + CHECK_AT_SENDER, d.sender);
    put32(out + CHECK_AT_SEQ, d.seq);
    put64(out + CHECK_AT_SEND_NS, d.send_ns);
    put32(out + CHECK_AT_INTERVAL, d.interval_us);
    put32(out + CHECK_AT_PLANNED, d.planned);
    put16(out + CHECK_AT_PEERS_HEARD, d.peers_heard);
    put16(out + CHECK_AT_MTU, d.mtu);
    for (std::size_t i = 0; i < blocks; i++) {
        unsigned char *b = out + CHECK_PROBE_FIXED_SIZE + i * CHECK_BLOCK_SIZE;
        const check_block &block = d.blocks[i];
        put32(b + CHECK_BLOCK_AT_RUN_LOW, block.run_low);
        put32(b + CHECK_BLOCK_AT_RECEIVED, block.received);
        put32(b + CHECK_BLOCK_AT_LOST, block.lost);
        put16(b + CHECK_BLOCK_AT_ECHO_SEQ, block.echo_seq_low);
        b[CHECK_BLOCK_AT_SIZES_HEARD] = block.sizes_heard;
        b[CHECK_BLOCK_AT_SIZES_PASSED] = block.sizes_passed;
        put32(b + CHECK_BLOCK_AT_HOLD, block.hold_us);
    }
    return size;
}

check_decode_result check_decode(const void *in, std::size_t length, check_datagram *out)
{
    const auto *p = static_cast<const unsigned char *>(in);
    // The length is tested first, so the magic and the version byte are there to be read.
    if (length < CHECK_PREFIX_SIZE || get32(p + CHECK_AT_MAGIC) != CHECK_MAGIC) {
        return CHECK_DECODE_NOT_CHECK;
    }
    // Another version may mean anything by its fields: counted, not read.
    if (p[CHECK_AT_VERSION] != CHECK_VERSION) {
        return CHECK_DECODE_OTHER_VERSION;
    }
    // Comes after the version test, so another version's datagram is reported as such whatever its
    // size.
    if (length > CHECK_MAX_SIZE || length < CHECK_PROBE_FIXED_SIZE) {
        return CHECK_DECODE_INVALID;
    }
    out->kind = static_cast<check_kind>(p[CHECK_AT_KIND]);
    out->block_count = p[CHECK_AT_BLOCKS];
    out->size_index = static_cast<std::uint8_t>(p[CHECK_AT_SIZE_SLOT] >> 4);
    out->size_count = static_cast<std::uint8_t>(p[CHECK_AT_SIZE_SLOT] & 0x0F);
    out->run_id = get64(p + CHECK_AT_RUN_ID);
    out->sender = get_addr(p + CHECK_AT_SENDER);
    out->seq = get32(p + CHECK_AT_SEQ);
    out->send_ns = get64(p + CHECK_AT_SEND_NS);
    out->interval_us = get32(p + CHECK_AT_INTERVAL);
    out->planned = get32(p + CHECK_AT_PLANNED);
    out->peers_heard = get16(p + CHECK_AT_PEERS_HEARD);
    out->mtu = get16(p + CHECK_AT_MTU);
    // The block count must pass both tests before the loop below, which writes into a fixed array
    // and reads from the input: 3 blocks need at least 104 bytes. Bytes beyond the blocks are
    // accepted unread, whether padding or a MAC.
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
        block.run_low = get32(b + CHECK_BLOCK_AT_RUN_LOW);
        block.received = get32(b + CHECK_BLOCK_AT_RECEIVED);
        block.lost = get32(b + CHECK_BLOCK_AT_LOST);
        block.echo_seq_low = get16(b + CHECK_BLOCK_AT_ECHO_SEQ);
        block.sizes_heard = b[CHECK_BLOCK_AT_SIZES_HEARD];
        block.sizes_passed = b[CHECK_BLOCK_AT_SIZES_PASSED];
        block.hold_us = get32(b + CHECK_BLOCK_AT_HOLD);
        // A block is about probes received: none received, nothing to say.
        if (block.received == 0 || (block.sizes_passed & ~block.sizes_heard) != 0) {
            // One bad block refuses the whole probe. A slot can't have passed without being heard:
            // passed 0b101 with heard 0b001 leaves bit 2 over and fails.
            return CHECK_DECODE_INVALID;
        }
    }
    return CHECK_DECODE_OK;
}
