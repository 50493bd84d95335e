// libguest_cm_fail.so: preloaded into a program (LD_PRELOAD), it makes
// rdma_get_cm_event fail as librdmacm does when its allocation fails (-1,
// errno ENOMEM, the event left queued) for as long as the file named by
// CM_FAIL_FILE exists, and ibv_get_cq_event fail as a read of its channel
// that the kernel refuses (-1, errno EIO, the event left in the channel) for
// as long as the file named by CQ_FAIL_FILE exists. Otherwise each call goes
// to its library. It also counts the program's waits in poll(2) and ppoll(2)
// while either file exists: a loop that spins comes back to its wait without
// waiting, so its count tells a spin from an idle loop whatever CPU time the
// guest charges under a loaded host. The first call that goes through after
// a failing period writes "failed N" (the calls that failed in it) and
// "waits W" (the waits meanwhile) to FILE.count. Only for the guest suites.

#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <dlfcn.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace
{

typedef int (*get_cm_event_fn)(rdma_event_channel *channel, rdma_cm_event **event);
typedef int (*get_cq_event_fn)(ibv_comp_channel *channel, ibv_cq **cq, void **cq_context);
typedef int (*poll_fn)(pollfd *fds, nfds_t count, int timeout);
typedef int (*ppoll_fn)(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask);

long failed = 0;
long cq_failed = 0;
long waits = 0;

bool failing(const char *variable)
{
    const char *file = std::getenv(variable);
    return file != nullptr && access(file, F_OK) == 0;
}

void waits_count()
{
    if (failing("CM_FAIL_FILE") || failing("CQ_FAIL_FILE")) {
        waits++;
    }
}

void count_write(const char *file, long calls)
{
    char name[4096];
    if (std::snprintf(name, sizeof(name), "%s.count", file) >= static_cast<int>(sizeof(name))) {
        return;
    }
    FILE *out = std::fopen(name, "w");
    if (out == nullptr) {
        return;
    }
    std::fprintf(out, "failed %ld\nwaits %ld\n", calls, waits);
    waits = 0;
    std::fclose(out);
}

} // namespace

extern "C" int rdma_get_cm_event(rdma_event_channel *channel, rdma_cm_event **event)
{
    static auto real = reinterpret_cast<get_cm_event_fn>(dlsym(RTLD_NEXT, "rdma_get_cm_event"));
    const char *file = std::getenv("CM_FAIL_FILE");
    if (file != nullptr && access(file, F_OK) == 0) {
        failed++;
        errno = ENOMEM;
        return -1;
    }
    if (file != nullptr && failed > 0) {
        count_write(file, failed);
        failed = 0;
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(channel, event);
}

extern "C" int ibv_get_cq_event(ibv_comp_channel *channel, ibv_cq **cq, void **cq_context)
{
    static auto real = reinterpret_cast<get_cq_event_fn>(dlsym(RTLD_NEXT, "ibv_get_cq_event"));
    const char *file = std::getenv("CQ_FAIL_FILE");
    if (file != nullptr && access(file, F_OK) == 0) {
        cq_failed++;
        errno = EIO;
        return -1;
    }
    if (file != nullptr && cq_failed > 0) {
        count_write(file, cq_failed);
        cq_failed = 0;
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(channel, cq, cq_context);
}

extern "C" int poll(pollfd *fds, nfds_t count, int timeout)
{
    static auto real = reinterpret_cast<poll_fn>(dlsym(RTLD_NEXT, "poll"));
    waits_count();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fds, count, timeout);
}

extern "C" int ppoll(pollfd *fds, nfds_t count, const timespec *timeout, const sigset_t *mask)
{
    static auto real = reinterpret_cast<ppoll_fn>(dlsym(RTLD_NEXT, "ppoll"));
    waits_count();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(fds, count, timeout, mask);
}
