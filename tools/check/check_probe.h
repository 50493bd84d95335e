// totemiba-check's datagrams: probes and answers, as they travel.
//
// Every datagram of a check starts with one fixed header; all numbers are in
// network byte order, so nodes of either byte order understand each other.
//
//   offset size  field
//   0      4     magic "TIBC"
//   4      1     version (1)
//   5      1     kind: 1 probe, 2 answer
//   6      2     probe: entries in its heard list; answer: 0
//   8      8     run id of the sender (random, one per run)
//   16     4     sender's IPv4 address
//   20     4     sequence number (probes: 0, 1, 2, ... of this run)
//   24     8     send time, CLOCK_MONOTONIC ns of the sender
// probe:
//   32     4     interval between probes, microseconds
//   36     4     probes planned in this run (the last one says seq + 1)
//   40     2     peers the sender hears
//   42     2     reserved, 0
//   44     4*n   heard list: the low 32 bits of the run id of each peer
//                named (a rotating part of the peers the sender hears)
// answer (the sequence field numbers the sender's answers):
//   32     4     target: the probe's sender address
//   36     4     the probe's sequence number
//   40     8     the probe's sender run id
//   48     8     the probe's send time, echoed
//
// Both kinds are padded with zero bytes to the size of the check (-S).
// check_decode accepts a datagram only when every field is sound; anything
// else is not a check datagram and is never taken for a peer. Nothing here
// allocates.
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr std::uint32_t CHECK_MAGIC = 0x54494243; // "TIBC"
// Largest interval a probe may announce, one probe an hour: a probe
// announcing more is refused.
inline constexpr std::uint32_t CHECK_INTERVAL_US_MAX = 3600u * 1000000u;
inline constexpr std::uint8_t CHECK_VERSION = 1;
inline constexpr std::size_t CHECK_HEADER_SIZE = 32;
inline constexpr std::size_t CHECK_PROBE_FIXED_SIZE = 44;
inline constexpr std::size_t CHECK_HEARD_ENTRY_SIZE = 4;
inline constexpr std::size_t CHECK_ANSWER_SIZE = 56;
// The smallest datagram a check sends: an answer, or a probe with no room
// for its heard list.
inline constexpr std::size_t CHECK_MIN_SIZE = CHECK_ANSWER_SIZE;
// The largest payload the transport sends.
inline constexpr std::size_t CHECK_MAX_SIZE = 4096;
// Heard entries a probe carries at most: as many as the largest holds.
inline constexpr std::size_t CHECK_HEARD_MAX =
    (CHECK_MAX_SIZE - CHECK_PROBE_FIXED_SIZE) / CHECK_HEARD_ENTRY_SIZE;

enum check_kind : std::uint8_t {
    CHECK_KIND_PROBE = 1,
    CHECK_KIND_ANSWER = 2,
};

struct check_datagram {
    check_kind kind;
    std::uint64_t run_id;
    std::uint32_t sender; // IPv4, network byte order
    std::uint32_t seq;
    std::uint64_t send_ns;
    // probe
    std::uint32_t interval_us;
    std::uint32_t planned;
    std::uint16_t peers_heard;
    std::uint16_t heard_count;
    std::uint32_t heard[CHECK_HEARD_MAX]; // low 32 bits of run ids
    // answer
    std::uint32_t target;
    std::uint32_t target_seq;
    std::uint64_t target_run_id;
    std::uint64_t target_send_ns;
};

// Heard entries that fit a probe of `size` bytes.
std::size_t check_heard_room(std::size_t size);

// Write `d` into `out`, padded with zeros to `size` bytes (at least the
// kind's own length; a probe's heard list is cut to what fits). The bytes
// written, or 0 when `size` cannot hold the kind's fixed part or exceeds
// CHECK_MAX_SIZE.
std::size_t check_encode(const check_datagram &d, unsigned char *out, std::size_t size);

enum check_decode_result {
    CHECK_DECODE_OK,
    CHECK_DECODE_NOT_CHECK, // too short for a header, or another magic
    CHECK_DECODE_INVALID,   // a check datagram with a field out of bounds
};

// Read and validate `length` bytes at `in`. With CHECK_DECODE_OK, `*out`
// holds every field; otherwise `*out` is unspecified.
[[nodiscard]] check_decode_result check_decode(const void *in, std::size_t length,
                                               check_datagram *out);
