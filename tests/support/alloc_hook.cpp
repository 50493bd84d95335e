/*
 * Counts heap allocations and makes chosen C heap calls fail. The malloc, calloc and realloc
 * wrappers ask should_fail first, then either return null with errno set to ENOMEM or pass the
 * call on to the __real_ function. operator new shares the counter but skips the failure check.
 */
#include "tests/support/alloc_hook.h"

#include <cerrno>
#include <cstdlib>
#include <new>

extern "C" {
void *__real_malloc(std::size_t size);
void *__real_calloc(std::size_t n, std::size_t size);
void *__real_realloc(void *p, std::size_t size);
void *__wrap_malloc(std::size_t size);
void *__wrap_calloc(std::size_t n, std::size_t size);
void *__wrap_realloc(void *p, std::size_t size);
}

namespace
{

std::uint64_t allocations;
int fail_countdown = -1;
bool failing_all;

// True when this C heap call is to fail.
bool should_fail()
{
    // Counted before the outcome is decided, so a failed call counts too.
    ++allocations;
    if (failing_all) {
        return true;
    }
    if (fail_countdown < 0) {
        return false;
    }
    // After fail_after(2), two calls pass (2 to 1, 1 to 0) and the third fails; the countdown is
    // then -1, so later calls succeed.
    if (fail_countdown == 0) {
        fail_countdown = -1;
        return true;
    }
    --fail_countdown;
    return false;
}

} // namespace

namespace alloc_hook
{

std::uint64_t count()
{
    return allocations;
}
void reset_count()
{
    allocations = 0;
}
void fail_after(int n)
{
    fail_countdown = n;
    failing_all = false;
}
void fail_all()
{
    failing_all = true;
}

} // namespace alloc_hook

extern "C" void *__wrap_malloc(std::size_t size)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_malloc(size);
}

extern "C" void *__wrap_calloc(std::size_t n, std::size_t size)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_calloc(n, size);
}

extern "C" void *__wrap_realloc(void *p, std::size_t size)
{
    if (should_fail()) {
        errno = ENOMEM;
        return nullptr;
    }
    return __real_realloc(p, size);
}

// operator new is counted, never failed: GoogleTest itself allocates with it.
void *operator new(std::size_t size)
{
    ++allocations;
    // Bypasses the malloc wrapper, which would count this allocation twice and could fail it. Size
    // 0 becomes 1 because malloc(0) may return null, which would be thrown as bad_alloc.
    void *p = __real_malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void *operator new[](std::size_t size)
{
    return operator new(size);
}
void operator delete(void *p) noexcept
{
    std::free(p);
}
void operator delete[](void *p) noexcept
{
    std::free(p);
}
void operator delete(void *p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void *p, std::size_t) noexcept
{
    std::free(p);
}
