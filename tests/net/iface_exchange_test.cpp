// The receive side of the exchange on real netlink sockets: datagrams from a
// sender other than the kernel, a kernel error, a receive that returns 0,
// receives that keep failing and a kernel that never answers. Each case runs
// in its own network namespace.
#include "net/totemip.h"
#include "net/totemip_iface.h"
#include "tests/net/datagram.h"
#include "tests/net/netns.h"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>

namespace
{

struct Received {
    int sent; // bytes the foreign sender got out, or -1
    int rc;   // totemip_iface_receive
    int found;
    int exact;
    int num;
    double seconds;
};

totemip_addr rec4(unsigned a, unsigned b, unsigned c, unsigned d)
{
    totemip_addr r;
    std::memset(&r, 0, sizeof(r));
    r.family = AF_INET;
    const bytes addr = v4(a, b, c, d);
    std::memcpy(r.addr, addr.data(), addr.size());
    return r;
}

// A netlink socket bound to a port of its own, with a receive time-out so
// that a case whose datagram never comes fails instead of hanging.
int netlink_socket()
{
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    timeval timeout{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    sockaddr_nl self;
    std::memset(&self, 0, sizeof(self));
    self.nl_family = AF_NETLINK;
    bind(fd, reinterpret_cast<sockaddr *>(&self), sizeof(self));
    return fd;
}

std::uint32_t port_id(int fd)
{
    sockaddr_nl self;
    socklen_t len = sizeof(self);
    std::memset(&self, 0, sizeof(self));
    getsockname(fd, reinterpret_cast<sockaddr *>(&self), &len);
    return self.nl_pid;
}

int send_to_port(int from, std::uint32_t port, const bytes &datagram)
{
    sockaddr_nl to;
    std::memset(&to, 0, sizeof(to));
    to.nl_family = AF_NETLINK;
    to.nl_pid = port;
    return static_cast<int>(sendto(from, datagram.data(), datagram.size(), 0,
                                   reinterpret_cast<sockaddr *>(&to), sizeof(to)));
}

// Receive on `fd` into a fresh scan for `bindnet`.
Received receive(int fd, const totemip_addr &bindnet)
{
    Received r;
    std::memset(&r, 0, sizeof(r));
    totemip_addr boundto;
    std::memset(&boundto, 0, sizeof(boundto));
    totemip_iface_scan scan;
    totemip_iface_scan_init(&scan, &bindnet, &boundto, &r.num, 0);
    const auto start = std::chrono::steady_clock::now();
    r.rc = totemip_iface_receive(fd, &scan);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.found = scan.found;
    r.exact = scan.exact;
    return r;
}

// A foreign datagram, queued ahead of the kernel's reply to a real dump
// request: one exact match for 10.99.0.1 on index 4242 and an NLMSG_DONE.
Received foreign_then_dump(const totemip_addr &bindnet)
{
    const int a = netlink_socket();
    const int b = netlink_socket();
    Received r{};
    const int sent =
        send_to_port(b, port_id(a), cat({inet_addr_msg(v4(10, 99, 0, 1), 24, 4242), done_msg()}));
    if (totemip_iface_request(a, AF_INET) != 0) {
        r.rc = -99;
        return r;
    }
    r = receive(a, bindnet);
    r.sent = sent;
    close(a);
    close(b);
    return r;
}

const std::string ONE_ADDRESS = "link set lo up\naddr add 10.0.0.1/24 dev lo\n";

class IfaceExchange : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!netns_available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
    }
};

TEST_F(IfaceExchange, ForeignSenderIsDropped)
{
    // Accepted, the foreign datagram would match 10.99.0.1 ...
    const auto fake = in_netns(ONE_ADDRESS, [] { return foreign_then_dump(rec4(10, 99, 0, 1)); });
    ASSERT_TRUE(fake);
    ASSERT_GT(fake->sent, 0)
        << "the foreign datagram must reach the socket for this to prove anything";
    EXPECT_EQ(fake->rc, 0);
    EXPECT_EQ(fake->found, 0);
    EXPECT_NE(fake->num, 4242);

    // ... and its NLMSG_DONE would end the dump before the kernel's 10.0.0.1.
    const auto real = in_netns(ONE_ADDRESS, [] { return foreign_then_dump(rec4(10, 0, 0, 1)); });
    ASSERT_TRUE(real);
    ASSERT_GT(real->sent, 0);
    EXPECT_EQ(real->rc, 0);
    EXPECT_EQ(real->exact, 1);
}

// A datagram socket pair stands in for the kernel where netlink cannot make
// the datagram: an unnamed sender leaves the sender address zero, as the
// kernel's is.
TEST_F(IfaceExchange, ReceiveOfZeroBytesFails)
{
    const auto r = in_netns("", [] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return Received{-1, -99, 0, 0, 0, 0.0};
        }
        const int sent = static_cast<int>(send(sv[1], "", 0, 0));
        Received got = receive(sv[0], rec4(10, 0, 0, 1));
        got.sent = sent;
        close(sv[0]);
        close(sv[1]);
        return got;
    });
    ASSERT_TRUE(r);
    ASSERT_EQ(r->sent, 0);
    EXPECT_EQ(r->rc, -1);
    EXPECT_LT(r->seconds, 5.0);
}

// A datagram longer than the receive area arrives cut: the messages that are
// whole in it count, the one across the cut does not, and the next datagram
// is received.
TEST_F(IfaceExchange, CutDatagramIsWalkedAsFarAsItsMessagesAreWhole)
{
    const auto r = in_netns("", [] {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
            return Received{-1, -99, 0, 0, 0, 0.0};
        }
        int sndbuf = 1 << 20;
        setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
        constexpr std::size_t AREA = 16384;
        const bytes other = inet_addr_msg(v4(10, 7, 7, 7), 24, 6);
        bytes first;
        while (first.size() + other.size() <= AREA - other.size() / 2) {
            first.insert(first.end(), other.begin(), other.end());
        }
        const bytes exact = inet_addr_msg(v4(10, 1, 2, 9), 24, 3); // across the cut
        first.insert(first.end(), exact.begin(), exact.end());
        const bytes second = cat({inet_addr_msg(v4(10, 1, 2, 7), 24, 2), done_msg()});
        int sent = static_cast<int>(send(sv[1], first.data(), first.size(), 0));
        if (first.size() <= AREA || send(sv[1], second.data(), second.size(), 0) < 0) {
            sent = -1;
        }
        Received got = receive(sv[0], rec4(10, 1, 2, 9));
        got.sent = sent;
        close(sv[0]);
        close(sv[1]);
        return got;
    });
    ASSERT_TRUE(r);
    ASSERT_GT(r->sent, 16384);
    EXPECT_EQ(r->rc, 0);
    EXPECT_EQ(r->exact, 0) << "the message across the cut is not read";
    EXPECT_EQ(r->found, 1) << "the next datagram was walked";
    EXPECT_EQ(r->num, 2);
}

TEST_F(IfaceExchange, KernelErrorFails)
{
    // A request type rtnetlink does not know: the kernel answers NLMSG_ERROR.
    const auto r = in_netns(ONE_ADDRESS, [] {
        const int a = netlink_socket();
        bytes req = nlmsg(0x7fff, bytes(4, 0));
        put_u16(&req, 6, NLM_F_REQUEST);
        const int sent = send_to_port(a, 0, req);
        Received got = receive(a, rec4(10, 0, 0, 1));
        got.sent = sent;
        close(a);
        return got;
    });
    ASSERT_TRUE(r);
    ASSERT_GT(r->sent, 0);
    EXPECT_EQ(r->rc, -1);
    EXPECT_EQ(r->found, 0);
    EXPECT_LT(r->seconds, 5.0) << "failed on the kernel's answer, not by a time-out";
}

TEST_F(IfaceExchange, ReceivesThatKeepFailingEnd)
{
    const auto r = in_netns("", [] {
        int fds[2];
        if (pipe(fds) != 0) {
            return Received{-1, -99, 0, 0, 0, 0.0};
        }
        const Received not_socket = receive(fds[0], rec4(10, 0, 0, 1)); // ENOTSOCK
        close(fds[0]);
        close(fds[1]);
        const Received closed = receive(fds[0], rec4(10, 0, 0, 1)); // EBADF
        return Received{0, not_socket.rc == -1 && closed.rc == -1 ? -1 : 0,
                        0, 0,
                        0, not_socket.seconds + closed.seconds};
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, -1);
    EXPECT_LT(r->seconds, 1.0);
}

TEST_F(IfaceExchange, KernelThatNeverAnswersEndsTheCall)
{
    const auto r = in_netns("", [] {
        const int a = netlink_socket();
        timeval timeout{0, 200 * 1000};
        setsockopt(a, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        // No request sent: nothing will ever come.
        const Received got = receive(a, rec4(10, 0, 0, 1));
        close(a);
        return got;
    });
    ASSERT_TRUE(r);
    EXPECT_EQ(r->rc, -1);
    EXPECT_LT(r->seconds, 3.0) << "the time-out ends the call; it is not retried";
}

} // namespace
