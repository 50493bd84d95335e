// libguest_cm_fail.so: preloaded into a program (LD_PRELOAD), it makes
// rdma_get_cm_event fail as librdmacm does when its allocation fails (-1,
// errno ENOMEM, the event left queued) for as long as the file named by
// CM_FAIL_FILE exists, and ibv_get_cq_event fail as a read of its channel
// that the kernel refuses (-1, errno EIO, the event left in the channel) for
// as long as the file named by CQ_FAIL_FILE exists. Otherwise each call goes
// to its library. The first call that goes through after a failing period
// writes "failed N" (the calls that failed in it) to FILE.count. Only for the
// guest suites.

#include <infiniband/verbs.h>
#include <rdma/rdma_cma.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace
{

typedef int (*get_cm_event_fn)(rdma_event_channel *channel, rdma_cm_event **event);
typedef int (*get_cq_event_fn)(ibv_comp_channel *channel, ibv_cq **cq, void **cq_context);

long failed = 0;
long cq_failed = 0;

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
    std::fprintf(out, "failed %ld\n", calls);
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
