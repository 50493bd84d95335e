// Test network namespaces for interface discovery.
//
// Each case runs in a child process that leaves the host's namespace with
// unshare(CLONE_NEWNET), builds its links and addresses with iproute2
// (`ip -batch -`, fed from the case's text) and runs its body there; the body's
// result, a trivially copyable record, comes back to the parent through a
// pipe. The host's namespace is never touched. Needs root.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

// True when this process may make network namespaces.
bool netns_available();

// The iproute2 batch line that makes test link `name`: a dummy interface
// when the kernel has the dummy driver, else one end of a veth pair whose
// other end (`name` + "p") stays down without addresses.
std::string netns_link_add(const std::string &name);

// "dummy" or "veth": what netns_link_add makes on this kernel.
const char *netns_link_kind();

// In a child in a fresh network namespace, apply `setup` and run `body`,
// which writes `size` bytes at its argument; those bytes land in `out`.
// False, with the reason in *why, when any step failed.
bool netns_run(const std::string &setup, const std::function<void(void *)> &body, void *out,
               std::size_t size, std::string *why);

template <typename F>
auto in_netns(const std::string &setup, F body) -> std::optional<std::invoke_result_t<F>>
{
    using R = std::invoke_result_t<F>;
    static_assert(std::is_trivially_copyable_v<R>, "the result crosses a pipe as bytes");
    R result{};
    std::string why;
    const bool ok = netns_run(
        setup, [&](void *out) { *static_cast<R *>(out) = body(); }, &result, sizeof(result), &why);
    if (!ok) {
        ADD_FAILURE() << "namespace case failed: " << why;
        return std::nullopt;
    }
    return result;
}

// The datagrams of one RTM_GETADDR dump for `family` in the current
// namespace, up to and including the one that holds NLMSG_DONE. Empty on a
// failure.
std::vector<std::vector<unsigned char>> netns_dump_datagrams(int family);
