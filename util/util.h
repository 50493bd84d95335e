// Support utilities shared by the engine's services.
//
// A fixed-capacity name record and its conversions, the short name of a
// service by id, the time units, the wall clock in nanoseconds and the two
// fatal exits.
// Nothing here allocates. getzv_name_t may return a static area overwritten
// by its next call; the engine is single-threaded and relies on that.
#pragma once

#include <sys/time.h>

#include <cstddef>
#include <cstdint>

// Capacity of a name record's value; a stored name has at most one byte less.
inline constexpr std::size_t ZV_NAME_MAX = 256;

struct zv_name_t {
    std::uint16_t length;    // meaningful bytes in value
    char value[ZV_NAME_MAX]; // not necessarily terminated
};

static_assert(sizeof(zv_name_t) == sizeof(std::uint16_t) + ZV_NAME_MAX);

struct servicename_entry {
    const char *name; // short upper-case abbreviation; null closes the table
    std::int32_t id;
};

// Ids 0..SERVICENAMES_COUNT-1 in order, then a closing row {nullptr, -1}.
inline constexpr std::size_t SERVICENAMES_COUNT = 18;
extern const servicename_entry servicenames[SERVICENAMES_COUNT + 1];

// The table's name for `service_id`, or the id as "%d" written into `buf`
// (cut to `size`, terminated) when no row carries it.
const char *short_service_name_get(std::int32_t service_id, char *buf, std::size_t size);

// A record whose length is more than the value holds (ZV_NAME_MAX) is equal
// to nothing, not even to itself. Neither comparison reads beyond the value.
//
// 1 when both lengths agree and so do the values up to that length (or an
// earlier NUL held by both).
int name_match(const zv_name_t *a, const zv_name_t *b);
// 1 when `length` is the text's length and the value holds the text; a text
// of more than ZV_NAME_MAX bytes is never equal.
int zv_name_tisEqual(const zv_name_t *name, const char *text);
// The name as terminated text: the value itself when it is terminated at
// `length`, else a copy of at most 255 bytes in a static area.
const char *getzv_name_t(const zv_name_t *name);
// Store `text`, cut to 255 characters, NUL-filled to the end of the value.
void setzv_name_t(zv_name_t *name, const char *text);

// The engine's time units. Clocks and timers count nanoseconds; the poll
// loop's waits and the options count milliseconds or microseconds.
inline constexpr std::uint64_t NSEC_PER_SEC = 1000000000ULL;
inline constexpr std::uint64_t NSEC_PER_MSEC = 1000000ULL;
inline constexpr std::uint64_t NSEC_PER_USEC = 1000ULL;
inline constexpr std::uint64_t USEC_PER_SEC = 1000000ULL;
inline constexpr std::uint64_t MSEC_PER_SEC = 1000ULL;

// Nanoseconds since the Unix epoch of a wall-clock reading.
constexpr std::uint64_t clust_time_from_timeval(const timeval &tv)
{
    return static_cast<std::uint64_t>(tv.tv_sec) * NSEC_PER_SEC +
           static_cast<std::uint64_t>(tv.tv_usec) * NSEC_PER_USEC;
}

// Wall clock in nanoseconds since the Unix epoch; 0 when it cannot be read.
std::uint64_t clust_time_now();

// Print "Zarvel Cluster Engine exiting with status S at FILE:LINE." on
// standard output and exit with `status`.
[[noreturn]] void _zarvel_exit_error(int status, const char *file, unsigned int line);
// Stop at once through a failed assertion (kept in every build).
[[noreturn]] void _zarvel_out_of_memory_error();
