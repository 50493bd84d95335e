// The kernel's random numbers replaced by a seeded stream, for simulations
// that must run the same way twice.
//
// A binary linked with this library has the project's own objects call
// getrandom(2) through the wrapper here (-Wl,--wrap=getrandom, which the
// library hands to whatever links it; calls made inside shared libraries
// are not wrapped). Unseeded, the wrapper asks the kernel. Seeded, every
// call is answered from a splitmix64 stream of the seed, so a run seeded
// with a seed that failed can be run again and fails the same way.
// Single-threaded use only.
#pragma once

#include <cstdint>

// Answer getrandom from the stream of `seed` from now on, from its start;
// 0 goes back to the kernel.
void seeded_random_set(std::uint64_t seed);

// The seed to run with: the value of the environment variable `name`
// (decimal or 0x-hexadecimal) when it is set and not 0, else `fallback`.
std::uint64_t seeded_random_seed_from_env(const char *name, std::uint64_t fallback);
