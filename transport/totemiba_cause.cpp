// Cause lines: what failed, with which error, and what to check.
//
// The libraries' error numbers alone mislead: librdmacm answers ENODEV both
// for a host without RDMA device and for a process that has run out of
// descriptors (it cannot open the device files then), and a registration
// refused for the locked-memory limit is ENOMEM. So the advice looks at the
// process's limits where an error number has more than one cause.

#include "transport/totemiba_cause.h"

#include "transport/totemiba_internal.h"
#include "transport/totemiba_sink.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>

namespace
{

totemiba_sink cause;

// Descriptors a bound transport holds: the connection manager's channel, the
// device, the device's asynchronous events and the two completion channels
// (measured on Soft-RoCE).
constexpr long TRANSPORT_DESCRIPTORS = 5;
// Above this limit no scan is made: so many descriptors are not the cause.
constexpr long DESCRIPTOR_SCAN_LIMIT = 4096;
// The send buffer that the test message needs, beside the receive buffers.
constexpr std::size_t FIRST_SEND_BUFFERS = 1;
// Slack for buffers that straddle one page more than their size needs.
constexpr std::size_t SPARE_BUFFERS = 1;
constexpr std::size_t KIB = 1024;

constexpr char DEVICE_DIR[] = "/dev/infiniband";
constexpr char CM_DEVICE[] = "rdma_cm";
constexpr char VERBS_DEVICE_PREFIX[] = "uverbs";

constexpr char NO_CM[] = "no RDMA support: /dev/infiniband/rdma_cm is missing: load rdma_ucm "
                         "and the adapter's driver (`rdma link` lists the devices)";
constexpr char NO_DEVICE[] =
    "no RDMA device: check `rdma link` (an adapter with its driver, or a Soft-RoCE link)";
constexpr char PERMISSION[] =
    "this user may not open the RDMA device files: check the permissions of /dev/infiniband/*";
constexpr char NO_MEMORY[] = "memory ran short, on the host or on the device";

struct advice {
    const char *call; // null: any call
    int error;
    const char *text;
};

const advice ADVICE[] = {
    {"rdma_bind_addr", ENODEV,
     "the interface with this address has no RDMA device: check `rdma link` for a link on it"},
    {"rdma_bind_addr", EADDRNOTAVAIL, "the address is on no local interface: check `ip -4 addr`"},
    {"rdma_resolve_addr", ENETUNREACH,
     "no route to the group: check that the interface is up (`ip link`) and routes "
     "224.0.0.0/4 (`ip route`)"},
    {"ibv_alloc_pd", ENODEV,
     "the address names no RDMA device (the wildcard address?): give the adapter's own address"},
    {"poll_dispatch_add", ENOENT, "the poll loop is gone"},
    {"malloc", ENOMEM,
     "the process ran out of memory: check its limits (`ulimit -v`, `ulimit -d`) and the host's "
     "free memory"},
    {"RDMA_CM_EVENT_MULTICAST_ERROR", ETIMEDOUT,
     "the join got no answer: on InfiniBand, check that a subnet manager runs (`sminfo`)"},
    {"RDMA_CM_EVENT_ADDR_ERROR", ETIMEDOUT,
     "the group's address did not resolve in time: check the interface (`ip link`) and its "
     "routes (`ip route`)"},
    {nullptr, EACCES, PERMISSION},
    {nullptr, EPERM, PERMISSION},
    {nullptr, ENFILE, "the system's file table is full: check fs.file-max"},
    {nullptr, ENOMEM, NO_MEMORY},
};

const char *advice_of(const char *call, int error)
{
    for (const advice &a : ADVICE) {
        if (a.error == error && (a.call == nullptr || std::strcmp(a.call, call) == 0)) {
            return a.text;
        }
    }
    return nullptr;
}

// Where the device files are looked for.
const char *device_dir = DEVICE_DIR;

// FILES_UNKNOWN: the folder cannot be looked into.
enum device_files { FILES_NONE, FILES_DENIED, FILES_OPEN, FILES_UNKNOWN };

// Verbs device files are uverbs0, uverbs1, ...: more than a host has.
constexpr int VERBS_DEVICES_MAX = 64;

// One device file: missing, there but not to be opened for reading and
// writing by this process, or there to be opened.
device_files device_file_state(const char *name)
{
    char path[PATH_MAX];
    if (std::snprintf(path, sizeof(path), "%s/%s", device_dir, name) >=
        static_cast<int>(sizeof(path))) {
        return FILES_UNKNOWN;
    }
    if (access(path, F_OK) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? FILES_NONE : FILES_UNKNOWN;
    }
    return faccessat(AT_FDCWD, path, R_OK | W_OK, AT_EACCESS) == 0 ? FILES_OPEN : FILES_DENIED;
}

// Whether the device files under /dev/infiniband named `name` (the
// connection manager's) or, for the verbs devices, `name` and a number exist
// and this process may open them all for reading and writing. librdmacm
// reports a file it may not open as missing (ENOENT) or as no device
// (ENODEV), so this is looked at, not the error number. Every file is looked
// at by its name, with no descriptor: a process that has none left can
// still tell what is missing.
device_files device_files_state(const char *name)
{
    if (std::strcmp(name, VERBS_DEVICE_PREFIX) != 0) {
        return device_file_state(name);
    }
    device_files state = FILES_NONE;
    for (int i = 0; i < VERBS_DEVICES_MAX; i++) {
        char file[sizeof(VERBS_DEVICE_PREFIX) + 8];
        std::snprintf(file, sizeof(file), "%s%d", VERBS_DEVICE_PREFIX, i);
        const device_files one = device_file_state(file);
        if (one == FILES_DENIED || one == FILES_UNKNOWN) {
            return one;
        }
        if (one == FILES_OPEN) {
            state = FILES_OPEN;
        }
    }
    return state;
}

// What to check when the connection manager's channel cannot be made or its
// id cannot be bound and the error number says no device.
const char *device_advice(const char *call, int error)
{
    const bool channel = std::strcmp(call, "rdma_create_event_channel") == 0;
    if (channel && (error == ENODEV || error == ENOENT || error == ENXIO)) {
        switch (device_files_state(CM_DEVICE)) {
        case FILES_NONE:
            return NO_CM;
        case FILES_DENIED:
            return PERMISSION;
        case FILES_OPEN:
            return device_files_state(VERBS_DEVICE_PREFIX) == FILES_DENIED ? PERMISSION : NO_DEVICE;
        case FILES_UNKNOWN:
            return nullptr;
        }
    }
    if (std::strcmp(call, "rdma_bind_addr") == 0 && error == ENODEV &&
        device_files_state(VERBS_DEVICE_PREFIX) == FILES_DENIED) {
        return PERMISSION;
    }
    return nullptr;
}

// What is missing when the error number says no device and the device files
// are not there at all: then the descriptor limit cannot be the cause,
// however low it is. Null when they are there (or cannot be looked at).
const char *device_missing(const char *call, int error)
{
    if (std::strcmp(call, "rdma_create_event_channel") == 0 &&
        (error == ENODEV || error == ENOENT || error == ENXIO)) {
        const device_files cm = device_files_state(CM_DEVICE);
        if (cm == FILES_NONE) {
            return NO_CM;
        }
        if (cm != FILES_UNKNOWN && device_files_state(VERBS_DEVICE_PREFIX) == FILES_NONE) {
            return NO_DEVICE;
        }
        return nullptr;
    }
    if (std::strcmp(call, "rdma_bind_addr") == 0 && error == ENODEV &&
        device_files_state(VERBS_DEVICE_PREFIX) == FILES_NONE) {
        return advice_of(call, error);
    }
    return nullptr;
}

// The soft descriptor limit and how many descriptors are open below it;
// false when the limit is too high to matter.
bool descriptors_in_use(long *limit, long *open)
{
    rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY ||
        rl.rlim_cur > static_cast<rlim_t>(DESCRIPTOR_SCAN_LIMIT)) {
        return false;
    }
    *limit = static_cast<long>(rl.rlim_cur);
    *open = 0;
    for (int fd = 0; fd < *limit; fd++) {
        if (fcntl(fd, F_GETFD) != -1) {
            (*open)++;
        }
    }
    return true;
}

void cause_write(const char *format, ...) __attribute__((format(printf, 1, 2)));

void cause_write(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // A cause is wanted at once, whatever buffering the stream has.
    totemiba_sink_vwrite(&cause, stderr, true, format, args);
    va_end(args);
}

} // namespace

void totemiba_cause_device_dir_set(const char *dir)
{
    device_dir = dir != nullptr ? dir : DEVICE_DIR;
}

void totemiba_cause_set(FILE *stream, totemiba_trace_failed_fn failed_fn, void *data)
{
    totemiba_sink_set(&cause, stream, failed_fn, data);
}

std::size_t totemiba_memlock_needed(int recv_depth)
{
    const long page = sysconf(_SC_PAGESIZE);
    const std::size_t page_size = page > 0 ? static_cast<std::size_t>(page) : 4096;
    const std::size_t per_buffer = (TOTEMIBA_BUFFER_SIZE + page_size - 1) / page_size * page_size;
    // The queue's buffers and as many idle ones.
    const auto recv_buffers = 2 * static_cast<std::size_t>(recv_depth);
    return (recv_buffers + FIRST_SEND_BUFFERS + SPARE_BUFFERS) * per_buffer;
}

int totemiba_cause_format(char *buf, std::size_t size, const char *call, int error)
{
    const char *text = std::strerror(error);
    const char *missing = device_missing(call, error);
    if (missing != nullptr) {
        return std::snprintf(buf, size, "%s: %s: %s\n", call, text, missing);
    }
    long limit = 0;
    long open = 0;
    // Out of descriptors, librdmacm cannot open the device files and says
    // ENODEV; libibverbs says EMFILE.
    if ((error == ENODEV || error == EMFILE) && descriptors_in_use(&limit, &open) &&
        limit - open < TRANSPORT_DESCRIPTORS) {
        return std::snprintf(buf, size,
                             "%s: %s: too few file descriptors: %ld of a limit of %ld are open "
                             "and the transport needs %ld: raise it (`ulimit -n`)\n",
                             call, text, open, limit, TRANSPORT_DESCRIPTORS);
    }
    if (error == EMFILE) {
        return std::snprintf(buf, size,
                             "%s: %s: too few file descriptors: raise the limit (`ulimit -n`)\n",
                             call, text);
    }
    const char *what = device_advice(call, error);
    if (what == nullptr) {
        what = advice_of(call, error);
    }
    if (what == nullptr) {
        return std::snprintf(buf, size, "%s: %s\n", call, text);
    }
    return std::snprintf(buf, size, "%s: %s: %s\n", call, text, what);
}

void totemiba_cause(const char *call, int error)
{
    char line[512];
    (void)totemiba_cause_format(line, sizeof(line), call, error);
    cause_write("%s", line);
}

void totemiba_cause_event(rdma_cm_event_type type, int status)
{
    const char *name = "RDMA_CM_EVENT";
    switch (type) {
    case RDMA_CM_EVENT_ADDR_ERROR:
        name = "RDMA_CM_EVENT_ADDR_ERROR";
        break;
    case RDMA_CM_EVENT_ROUTE_ERROR:
        name = "RDMA_CM_EVENT_ROUTE_ERROR";
        break;
    case RDMA_CM_EVENT_MULTICAST_ERROR:
        name = "RDMA_CM_EVENT_MULTICAST_ERROR";
        break;
    default:
        break;
    }
    // The connection manager gives a negated error number; InfiniBand's
    // subnet administration may give a status of its own.
    if (status < 0) {
        totemiba_cause(name, -status);
        return;
    }
    cause_write("%s: status %d\n", name, status);
}

void mcast_alloc_failed(totemiba_instance *instance, int error)
{
    if (instance->alloc_cause_told) {
        return;
    }
    instance->alloc_cause_told = true;
    totemiba_cause("malloc", error);
}

void mcast_reg_mr_failed(totemiba_instance *instance, int error)
{
    // Up to every buffer fails alike: one cause is enough.
    if (instance->reg_mr_cause_told) {
        return;
    }
    instance->reg_mr_cause_told = true;
    rlimit rl;
    const std::size_t needed = totemiba_memlock_needed(instance->rq.depth);
    if (getrlimit(RLIMIT_MEMLOCK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY &&
        rl.rlim_cur < needed) {
        cause_write("ibv_reg_mr: %s: the locked-memory limit (RLIMIT_MEMLOCK) is %zu kB and the "
                    "transport's buffers need %zu kB: raise it (`ulimit -l %zu` or more)\n",
                    std::strerror(error), static_cast<std::size_t>(rl.rlim_cur) / KIB, needed / KIB,
                    needed / KIB);
        return;
    }
    totemiba_cause("ibv_reg_mr", error);
}
