// Interface discovery: the netlink address dump exchange and the read of the
// flags of the interface found. The walk of each datagram lives in
// totemip_iface_walk.cpp.
#include "net/totemip.h"
#include "net/totemip_iface.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace
{

// The whole dump passes through this one area. The kernel sizes its dump
// datagrams to the reader's buffer, so in practice none arrives cut.
constexpr std::size_t RCVBUF_SIZE = 16384;
alignas(nlmsghdr) unsigned char rcvbuf[RCVBUF_SIZE];

constexpr int SOCKET_RCVBUF = 16384;

constexpr std::uint32_t DUMP_SEQ = 1;
constexpr std::uint16_t DUMP_FLAGS = NLM_F_REQUEST | NLM_F_ROOT | NLM_F_MATCH;
static_assert(DUMP_FLAGS == 0x0301);

// A kernel that never answers must not hold the caller for ever: a receive
// that waits this long ends the call.
constexpr time_t RECV_TIMEOUT_SEC = 5;
// Receives that fail in a row (interrupted, out of buffer space, anything but
// the time-out) before the call gives up.
constexpr int RECV_FAILURES_MAX = 5;

struct dump_request {
    nlmsghdr nlh;
    rtgenmsg gen;
    unsigned char pad[3];
};
static_assert(sizeof(dump_request) == 20, "the dump request is 20 bytes on the wire");

sockaddr_nl kernel_address()
{
    sockaddr_nl nladdr;
    std::memset(&nladdr, 0, sizeof(nladdr));
    nladdr.nl_family = AF_NETLINK;
    nladdr.nl_pid = 0;
    nladdr.nl_groups = 0;
    return nladdr;
}

// Flags of the interface at `index`; -1 when they cannot be read.
int read_interface_up(int index, int *interface_up)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) {
        return -1;
    }
    ifreq ifr;
    std::memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_ifindex = index;
    // Fills in the name SIOCGIFFLAGS looks the interface up by; if it fails
    // the name stays empty and SIOCGIFFLAGS fails for it.
    (void)ioctl(fd, SIOCGIFNAME, &ifr);
    const int res = ioctl(fd, SIOCGIFFLAGS, &ifr);
    close(fd);
    if (res < 0) {
        return -1;
    }
    if (ifr.ifr_flags & IFF_UP) {
        *interface_up = 1;
    }
    return 0;
}

} // namespace

int totemip_iface_request(int fd, int family)
{
    dump_request req;
    std::memset(&req, 0, sizeof(req));
    req.nlh.nlmsg_len = sizeof(req);
    req.nlh.nlmsg_type = RTM_GETADDR;
    req.nlh.nlmsg_flags = DUMP_FLAGS;
    req.nlh.nlmsg_seq = DUMP_SEQ;
    req.nlh.nlmsg_pid = 0;
    req.gen.rtgen_family = static_cast<unsigned char>(family);

    sockaddr_nl nladdr = kernel_address();
    const ssize_t sent =
        sendto(fd, &req, sizeof(req), 0, reinterpret_cast<sockaddr *>(&nladdr), sizeof(nladdr));
    return sent < 0 ? -1 : 0;
}

int totemip_iface_receive(int fd, totemip_iface_scan *scan)
{
    int failures = 0;
    for (;;) {
        sockaddr_nl sender;
        std::memset(&sender, 0, sizeof(sender));
        iovec iov;
        iov.iov_base = rcvbuf;
        iov.iov_len = sizeof(rcvbuf);
        msghdr msg;
        std::memset(&msg, 0, sizeof(msg));
        msg.msg_name = &sender;
        msg.msg_namelen = sizeof(sender);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;

        const ssize_t len = recvmsg(fd, &msg, 0);
        if (len == 0) {
            return -1;
        }
        if (len < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                return -1;
            }
            if (++failures >= RECV_FAILURES_MAX) {
                return -1;
            }
            continue;
        }
        failures = 0;
        if (sender.nl_pid != 0) {
            continue;
        }
        // A datagram cut to the area (MSG_TRUNC) is walked as far as its
        // messages are whole; the walk never looks past `len`.
        switch (totemip_iface_walk(scan, rcvbuf, static_cast<std::size_t>(len))) {
        case TOTEMIP_IFACE_WALK_MORE:
            break;
        case TOTEMIP_IFACE_WALK_END:
            return 0;
        case TOTEMIP_IFACE_WALK_ERROR:
            return -1;
        }
    }
}

int totemip_iface_check(const totemip_addr *bindnet, totemip_addr *boundto, int *interface_up,
                        int *interface_num, int clear_node_high_bit)
{
    *interface_up = 0;
    *interface_num = 0;

    const int fd = socket(AF_NETLINK, SOCK_RAW, NETLINK_ROUTE);
    if (fd < 0) {
        return -1;
    }
    int rcvbuf_size = SOCKET_RCVBUF;
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf_size, sizeof(rcvbuf_size));
    // Without the time-out the receive blocks as before; nothing else depends on it.
    timeval timeout{RECV_TIMEOUT_SEC, 0};
    (void)setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));

    if (totemip_iface_request(fd, bindnet->family) < 0) {
        close(fd);
        return -1;
    }

    totemip_iface_scan scan;
    totemip_iface_scan_init(&scan, bindnet, boundto, interface_num, clear_node_high_bit);
    const int res = totemip_iface_receive(fd, &scan);
    close(fd);
    if (res < 0 || !scan.found) {
        return -1;
    }
    return read_interface_up(*interface_num, interface_up);
}
