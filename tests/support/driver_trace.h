// The lines the driver prints on standard output from its start to the test
// message's send, when its interface joins the group: shared by every test
// folder that runs the driver (in-process, as a process on the simulated
// fabric, in a Soft-RoCE guest).
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

// The first line ends with the address given to -i.
inline constexpr const char *DRIVER_BRING_UP_TRACE[] = {
    "addr: ",
    "family 2",
    "initialize:",
    "pollrun",
    "mcast_bind",
    "mcast_rdma_event_fn ADDR_RESOLVED",
    "mcast_rdma_event_fn MULTICAST_JOIN",
    "Entering iface_change_fn",
    "calling in send_fn",
};
inline constexpr std::size_t DRIVER_BRING_UP_LINES = std::size(DRIVER_BRING_UP_TRACE);
// Lines up to the configuration's check ("family 2"), up to the
// transport's initialization, and up to the bind.
inline constexpr std::size_t DRIVER_TRACE_TO_FAMILY = 2;
inline constexpr std::size_t DRIVER_TRACE_TO_INITIALIZE = 3;
inline constexpr std::size_t DRIVER_TRACE_TO_BIND = 5;

// The first `count` lines for a driver run with -i `address`.
inline std::vector<std::string> driver_bring_up_trace(const std::string &address,
                                                      std::size_t count = DRIVER_BRING_UP_LINES)
{
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count && i < DRIVER_BRING_UP_LINES; i++) {
        lines.emplace_back(DRIVER_BRING_UP_TRACE[i]);
    }
    if (!lines.empty()) {
        lines.front() += address;
    }
    return lines;
}
