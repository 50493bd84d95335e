/*
 * Answers wrapped getrandom calls from a source chosen on each call by the process-wide seed: zero
 * forwards to the real call, anything else copies generator words into the buffer. Setting the
 * seed also rewinds the shared state, so it comes before the draws that must repeat.
 */
#include "tests/support/seeded_random.h"

#include <sys/random.h>
#include <sys/types.h>

#include <cstdlib>
#include <cstring>

extern "C" {
ssize_t __real_getrandom(void *buffer, size_t length, unsigned int flags);
ssize_t __wrap_getrandom(void *buffer, size_t length, unsigned int flags);
}

namespace
{

std::uint64_t seed;
std::uint64_t state;

std::uint64_t splitmix64_next()
{
    std::uint64_t x = (state += 0x9e3779b97f4a7c15ULL);
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

} // namespace

ssize_t __wrap_getrandom(void *buffer, size_t length, unsigned int flags)
{
    if (seed == 0) {
        return __real_getrandom(buffer, length, flags);
    }
    auto *out = static_cast<unsigned char *>(buffer);
    for (size_t done = 0; done < length;) {
        const std::uint64_t word = splitmix64_next();
        // The last word may be cut: a 10-byte request takes 8 bytes, then 2, and drops the other
        // 6, so request sizes shape the stream too.
        const size_t n = length - done < sizeof(word) ? length - done : sizeof(word);
        std::memcpy(out + done, &word, n);
        done += n;
    }
    return static_cast<ssize_t>(length);
}

void seeded_random_set(std::uint64_t new_seed)
{
    seed = new_seed;
    state = new_seed;
}

std::uint64_t seeded_random_seed_from_env(const char *name, std::uint64_t fallback)
{
    const char *text = std::getenv(name);
    if (text == nullptr || *text == '\0') {
        return fallback;
    }
    char *end = nullptr;
    const unsigned long long value = std::strtoull(text, &end, 0);
    // Trailing text, as in 12x, gives the fallback.
    return *end == '\0' && value != 0 ? value : fallback;
}
