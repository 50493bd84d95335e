// Name records, service names, wall-clock time and the fatal exits.

// The out-of-memory exit is an assertion and must stay one in every build.
#undef NDEBUG
#include "util/util.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const servicename_entry servicenames[SERVICENAMES_COUNT + 1] = {
    {"EVS", 0},    {"CLM", 1},     {"AMF", 2},     {"CKPT", 3},   {"EVT", 4},
    {"LCK", 5},    {"MSG", 6},     {"CFG", 7},     {"CPG", 8},    {"CMAN", 9},
    {"PCMK", 10},  {"CONFDB", 11}, {"QUORUM", 12}, {"PLOAD", 13}, {"TMR", 14},
    {"VOTEQ", 15}, {"NTF", 16},    {"AMF", 17},    {nullptr, -1},
};

namespace
{

// Longest name a record can hand out as terminated text.
constexpr std::size_t ZV_NAME_TEXT_MAX = ZV_NAME_MAX - 1;

char name_text_area[ZV_NAME_MAX];

// A length field can claim more than the value holds. Such a record names
// bytes it does not have, so it is equal to nothing, itself included: a
// comparison of the bytes it does have would answer for bytes nobody saw.
bool length_fits(const zv_name_t *name)
{
    return name->length <= ZV_NAME_MAX;
}

} // namespace

const char *short_service_name_get(std::int32_t service_id, char *buf, std::size_t size)
{
    for (const servicename_entry *row = servicenames; row->name != nullptr; row++) {
        if (row->id == service_id) {
            return row->name;
        }
    }
    std::snprintf(buf, size, "%d", static_cast<int>(service_id));
    return buf;
}

int name_match(const zv_name_t *a, const zv_name_t *b)
{
    if (a->length != b->length || !length_fits(a)) {
        return 0;
    }
    return std::strncmp(a->value, b->value, a->length) == 0 ? 1 : 0;
}

int zv_name_tisEqual(const zv_name_t *name, const char *text)
{
    // A text longer than the value can never be equal to it; there is no
    // need to measure more of it than that.
    if (!length_fits(name) || name->length != strnlen(text, ZV_NAME_MAX + 1)) {
        return 0;
    }
    return std::strncmp(name->value, text, name->length) == 0 ? 1 : 0;
}

const char *getzv_name_t(const zv_name_t *name)
{
    if (name->length <= ZV_NAME_TEXT_MAX && name->value[name->length] == '\0') {
        return name->value;
    }
    std::memset(name_text_area, 0, sizeof(name_text_area));
    const std::size_t len = name->length < ZV_NAME_TEXT_MAX ? name->length : ZV_NAME_TEXT_MAX;
    std::memcpy(name_text_area, name->value, len);
    return name_text_area;
}

void setzv_name_t(zv_name_t *name, const char *text)
{
    const std::size_t len = strnlen(text, ZV_NAME_TEXT_MAX);
    std::memcpy(name->value, text, len);
    std::memset(name->value + len, 0, ZV_NAME_MAX - len);
    name->length = static_cast<std::uint16_t>(len);
}

std::uint64_t clust_time_now()
{
    timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) {
        return 0;
    }
    return clust_time_from_timeval(tv);
}

void _zarvel_exit_error(int status, const char *file, unsigned int line)
{
    // exit() flushes standard output, so the line reaches a file or pipe too.
    std::printf("Zarvel Cluster Engine exiting with status %d at %s:%u.\n", status, file, line);
    std::exit(status);
}

void _zarvel_out_of_memory_error()
{
    // The report quotes the expression as written.
    // clang-format off
    assert(0==1);
    // clang-format on
}
