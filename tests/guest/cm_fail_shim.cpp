// libguest_cm_fail.so: preloaded into a program (LD_PRELOAD), it makes
// rdma_get_cm_event fail as librdmacm does when its allocation fails (-1,
// errno ENOMEM, the event left queued) for as long as the file named by
// CM_FAIL_FILE exists. Otherwise the call goes to librdmacm. The first call
// that goes through after a failing period writes "failed N" (the calls that
// failed in it) to CM_FAIL_FILE.count. Only for the guest suites.

#include <rdma/rdma_cma.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace
{

typedef int (*get_cm_event_fn)(rdma_event_channel *channel, rdma_cm_event **event);

long failed = 0;

void count_write(const char *file)
{
    char name[4096];
    if (std::snprintf(name, sizeof(name), "%s.count", file) >= static_cast<int>(sizeof(name))) {
        return;
    }
    FILE *out = std::fopen(name, "w");
    if (out == nullptr) {
        return;
    }
    std::fprintf(out, "failed %ld\n", failed);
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
        count_write(file);
        failed = 0;
    }
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(channel, event);
}
