// totemiba-check's datagram, the probe, as it travels.
//
// A check sends one kind of datagram. Every probe carries, besides its own
// sequence number and schedule, report blocks about the peers its sender
// hears, in the manner of RTCP's receiver reports: how many of that peer's
// probes it received and lost, and an echo of the newest one with the time
// it was held, from which that peer takes a round trip (as LSR and DLSR do).
// All numbers are in network byte order, so nodes of either byte order
// understand each other. The layout is the table of offsets below, which
// check_encode and check_decode both follow.
//
// With a key shared by the cluster (--key), the last CHECK_MAC_SIZE bytes of
// a probe of any size are its keyed MAC (HMAC-SHA-512-256, libsodium's
// crypto_auth) over the bytes before them; the report blocks end before
// it. A check without the key reads such a probe as any other, the MAC in
// its padding.
//
// A probe is padded with zero bytes to its size (-S). check_decode accepts a
// probe only when every field is sound; anything else is not a probe and is
// never taken for a peer. Nothing here allocates.
#pragma once

#include "transport/totemiba.h"
#include "util/util.h"

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t CHECK_MAGIC = 0x54494243; // "TIBC"
// Largest interval a probe may announce, one probe an hour: a probe
// announcing more is refused.
inline constexpr std::uint32_t CHECK_INTERVAL_US_MAX =
    static_cast<std::uint32_t>(3600 * USEC_PER_SEC);
inline constexpr std::uint8_t CHECK_VERSION = 3;

// The fixed part of a probe: each field's offset, its size the distance to
// the next.
inline constexpr std::size_t CHECK_AT_MAGIC = 0;     // 4: "TIBC"
inline constexpr std::size_t CHECK_AT_VERSION = 4;   // 1: CHECK_VERSION
inline constexpr std::size_t CHECK_AT_KIND = 5;      // 1: CHECK_KIND_PROBE
inline constexpr std::size_t CHECK_AT_BLOCKS = 6;    // 1: report blocks in this probe
inline constexpr std::size_t CHECK_AT_SIZE_SLOT = 7; // 1: high 4 bits the index of this
                                                     // probe's size in the sender's list
                                                     // of sizes, low 4 bits its length
// 8: the sender's run, one per run: its check's tag in the high
// CHECK_TAG_BITS bits (0: a check without one), random below
inline constexpr std::size_t CHECK_AT_RUN_ID = 8;
inline constexpr std::size_t CHECK_AT_SENDER = 16;   // 4: the sender's IPv4 address
inline constexpr std::size_t CHECK_AT_SEQ = 20;      // 4: 0, 1, 2, ... of this run
inline constexpr std::size_t CHECK_AT_SEND_NS = 24;  // 8: CLOCK_MONOTONIC ns of the sender
inline constexpr std::size_t CHECK_AT_INTERVAL = 32; // 4: between probes, microseconds
// 4: probes planned in this run (the last one says seq + 1; CHECK_PLANNED_OPEN
// while the run's length is not known yet)
inline constexpr std::size_t CHECK_AT_PLANNED = 36;
inline constexpr std::size_t CHECK_AT_PEERS_HEARD = 40; // 2: peers the sender hears
// 2: the sender's active MTU in bytes (one a port has), 0 when not known
inline constexpr std::size_t CHECK_AT_MTU = 42;
// Then the report blocks, CHECK_BLOCK_SIZE bytes each.
inline constexpr std::size_t CHECK_PROBE_FIXED_SIZE = 44;

// A report block about one peer: each field's offset in the block.
inline constexpr std::size_t CHECK_BLOCK_AT_RUN_LOW = 0;  // 4: low 32 bits of its run id
inline constexpr std::size_t CHECK_BLOCK_AT_RECEIVED = 4; // 4: its probes received
// 4: its probes lost (gaps its delay and reordering do not explain)
inline constexpr std::size_t CHECK_BLOCK_AT_LOST = 8;
// 2: the low 16 bits of the highest sequence received from it
inline constexpr std::size_t CHECK_BLOCK_AT_ECHO_SEQ = 12;
// 1: its size slots received at least once (bit i: slot i)
inline constexpr std::size_t CHECK_BLOCK_AT_SIZES_HEARD = 14;
inline constexpr std::size_t CHECK_BLOCK_AT_SIZES_PASSED = 15; // 1: ... and without loss
// 4: microseconds from that highest probe's arrival to this probe's send;
// CHECK_HOLD_NONE when too long to tell
inline constexpr std::size_t CHECK_BLOCK_AT_HOLD = 16;
inline constexpr std::size_t CHECK_BLOCK_SIZE = 20;

// The run id's parts: the tag of the check the run belongs to (every run
// of one launch has the same), above the run's own random bits, of which
// a report block's run_low is the low 32.
inline constexpr int CHECK_TAG_BITS = 24;
inline constexpr int CHECK_TAG_SHIFT = 64 - CHECK_TAG_BITS;
inline constexpr std::uint64_t CHECK_RUN_RANDOM_MASK = (std::uint64_t{1} << CHECK_TAG_SHIFT) - 1;
static_assert(CHECK_TAG_SHIFT >= 32, "a report block's run_low is random bits only");

// The tag of the run `run_id` (0: none).
inline std::uint32_t check_run_tag(std::uint64_t run_id)
{
    return static_cast<std::uint32_t>(run_id >> CHECK_TAG_SHIFT);
}
// The tag of a check named by `text` (an operator's, or a launcher's
// identity): a keyed hash of it, never 0.
std::uint32_t check_tag_of(const char *text);

// What every version of the probe begins with, the magic and the version:
// shorter, or another magic, and it is no check datagram.
inline constexpr std::size_t CHECK_PREFIX_SIZE = CHECK_AT_KIND;
// The smallest probe: the fixed part and one report block.
inline constexpr std::size_t CHECK_MIN_SIZE = CHECK_PROBE_FIXED_SIZE + CHECK_BLOCK_SIZE;
// The largest payload the transport sends.
inline constexpr std::size_t CHECK_MAX_SIZE = TOTEMIBA_MAX_PAYLOAD;
// Report blocks a probe carries at most: as many as the largest holds.
inline constexpr std::size_t CHECK_BLOCKS_MAX =
    (CHECK_MAX_SIZE - CHECK_PROBE_FIXED_SIZE) / CHECK_BLOCK_SIZE;
// Sizes one run checks at most (-S with a list).
inline constexpr int CHECK_SIZES_MAX = 8;
inline constexpr std::uint32_t CHECK_HOLD_NONE = 0xFFFFFFFFu;
// The planned count of a run whose length is not known yet (a start window).
inline constexpr std::uint32_t CHECK_PLANNED_OPEN = 0xFFFFFFFFu;

// An address a probe can come from, in network byte order: not in 0.0.0.0/8
// (this network, the unspecified address), not multicast, reserved or the
// broadcast address (224.0.0.0 and up).
bool check_address_can_send(std::uint32_t address);

// An MTU a port can have: 256, 512, 1024, 2048 or 4096 bytes.
bool check_mtu_valid(std::uint32_t mtu);

// The cluster's key and the MAC a keyed probe ends with.
inline constexpr std::size_t CHECK_KEY_SIZE = 32;
inline constexpr std::size_t CHECK_MAC_SIZE = 32;

// Write the MAC of the first `length - CHECK_MAC_SIZE` bytes of `probe`
// into its last CHECK_MAC_SIZE. False, writing nothing, when `length` is
// not above CHECK_MAC_SIZE.
bool check_mac_sign(unsigned char *probe, std::size_t length, const unsigned char *key);
// The MAC at the end of `length` bytes is the one `key` gives them (in
// constant time). False for anything not above CHECK_MAC_SIZE bytes.
[[nodiscard]] bool check_mac_verify(const void *probe, std::size_t length,
                                    const unsigned char *key);

enum check_kind : std::uint8_t {
    CHECK_KIND_PROBE = 1,
};

struct check_block {
    std::uint32_t run_low;
    std::uint32_t received;
    std::uint32_t lost;
    std::uint16_t echo_seq_low;
    std::uint8_t sizes_heard;
    std::uint8_t sizes_passed;
    std::uint32_t hold_us;
};

struct check_datagram {
    check_kind kind;
    std::uint8_t size_index;
    std::uint8_t size_count;
    std::uint64_t run_id;
    std::uint32_t sender; // IPv4, network byte order
    std::uint32_t seq;
    std::uint64_t send_ns;
    std::uint32_t interval_us;
    std::uint32_t planned;
    std::uint16_t peers_heard;
    std::uint16_t mtu;
    std::uint16_t block_count;
    check_block blocks[CHECK_BLOCKS_MAX];
};

// Report blocks that fit a probe of `size` bytes.
std::size_t check_block_room(std::size_t size);

// Write `d` into `out`, padded with zeros to `size` bytes (its blocks cut to
// what fits). The bytes written, or 0 when `size` cannot hold the fixed part
// or exceeds CHECK_MAX_SIZE, or the size slot is out of bounds.
std::size_t check_encode(const check_datagram &d, unsigned char *out, std::size_t size);

enum check_decode_result {
    CHECK_DECODE_OK,
    CHECK_DECODE_NOT_CHECK,     // too short for a header, or another magic
    CHECK_DECODE_OTHER_VERSION, // a check datagram of another version: not read
    CHECK_DECODE_INVALID,       // a check datagram with a field out of bounds
};

// Read and validate `length` bytes at `in`. With CHECK_DECODE_OK, `*out`
// holds every field; otherwise `*out` is unspecified.
[[nodiscard]] check_decode_result check_decode(const void *in, std::size_t length,
                                               check_datagram *out);
