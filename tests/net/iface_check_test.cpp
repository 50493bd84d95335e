// totemip_iface_check against the real kernel: every case builds its own
// network namespace with test links and addresses and runs discovery there.
#include "net/totemip.h"
#include "tests/net/netns.h"
#include "tests/support/alloc_hook.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

namespace
{

// Runs totemip_iface_check on address layouts built from setup text and compares what it reports
// with the links and addresses put there. The path is the same in nearly all cases: links() and
// the case's own lines form the setup, record() makes the bindnet, and discover() makes the call
// inside a new namespace and brings back a Discovery. Outputs are filled with marker values before
// the call, so a case can tell a value the call wrote from one it left alone. The fixture skips
// the cases where namespaces are not available.
constexpr unsigned char BOUNDTO_UNTOUCHED = 0xab;
constexpr int LINKS = 3; // d0, d1, d2

// "d" and the number, appended: g++ 12 at -O3 warns falsely (restrict) on
// "d" + std::to_string(i), which inserts in front of the number.
std::string link_name(int i)
{
    std::string name = "d";
    name += std::to_string(i);
    return name;
}

totemip_addr record(const char *text, std::uint32_t nodeid = 0)
{
    totemip_addr r;
    // Clears the bytes an IPv4 address does not use, and leaves family 0 when the text is no
    // address.
    std::memset(&r, 0, sizeof(r));
    r.nodeid = nodeid;
    if (inet_pton(AF_INET, text, r.addr) == 1) {
        r.family = AF_INET;
    } else if (inet_pton(AF_INET6, text, r.addr) == 1) {
        r.family = AF_INET6;
    } else {
        ADD_FAILURE() << "not an address: " << text;
    }
    return r;
}

std::uint32_t nodeid_of(const char *v4)
{
    std::uint32_t id = 0;
    inet_pton(AF_INET, v4, &id); // the address bytes as they lie in memory
    return id;
}

// Everything a case checks, gathered inside the namespace because interface indexes have a meaning
// only there. rc is what the call returned, or -99 if the namespace run gave no result.
struct Discovery {
    int rc;
    totemip_addr boundto;
    int up;
    int num;
    int index[LINKS]; // of d0, d1, d2 in the case's namespace; 0 if absent
    std::uint64_t allocations;
    double seconds;
};

// Run discovery in a fresh namespace built from `setup`.
Discovery discover(const std::string &setup, const totemip_addr &bindnet,
                   int clear_node_high_bit = 0)
{
    const auto got = in_netns(setup, [&]() {
        Discovery d;
        std::memset(&d, 0, sizeof(d));
        // Must follow the clearing of the whole struct, or the marker that untouched() looks for
        // would be wiped out.
        std::memset(&d.boundto, BOUNDTO_UNTOUCHED, sizeof(d.boundto));
        // -1 is no value the cases expect, so a 0 found in up or num after a failed discovery was
        // written by the call.
        d.up = -1;
        d.num = -1;
        for (int i = 0; i < LINKS; i++) {
            d.index[i] = static_cast<int>(if_nametoindex(link_name(i).c_str()));
        }
        const auto start = std::chrono::steady_clock::now();
        // Reset right before the call and read right after it, so that allocations made by
        // link_name() and the rest of the setup are not counted.
        alloc_hook::reset_count();
        d.rc = totemip_iface_check(&bindnet, &d.boundto, &d.up, &d.num, clear_node_high_bit);
        d.allocations = alloc_hook::count();
        d.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return d;
    });
    if (!got) {
        Discovery failed;
        std::memset(&failed, 0, sizeof(failed));
        // Neither 0 nor -1, so that a namespace that could not be set up fails the cases expecting
        // a match as well as those expecting none.
        failed.rc = -99;
        return failed;
    }
    return *got;
}

// Compares the whole record byte by byte with the marker, so a single field written by the call is
// enough to make it false.
bool untouched(const totemip_addr &a)
{
    totemip_addr fill;
    std::memset(&fill, BOUNDTO_UNTOUCHED, sizeof(fill));
    return std::memcmp(&a, &fill, sizeof(a)) == 0;
}

std::string text(const totemip_addr &a)
{
    char buf[INET6_ADDRSTRLEN] = "?";
    inet_ntop(a.family, a.addr, buf, sizeof(buf));
    return buf;
}

// Setup lines that create d0 up to d(n-1). They have to come first in a setup, since later lines
// refer to the links by name. Keep n within LINKS, or the extra links get no entry in
// Discovery::index.
std::string links(int n)
{
    std::string s;
    for (int i = 0; i < n; i++) {
        s += netns_link_add(link_name(i));
    }
    return s;
}

class IfaceCheck : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!netns_available()) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
    }
};

TEST_F(IfaceCheck, ExactMatchOnInterfaceUp)
{
    const Discovery d =
        discover(links(1) + "link set d0 up\naddr add 10.0.0.1/24 dev d0\n", record("10.0.0.1"));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(d.boundto.family, AF_INET);
    EXPECT_EQ(text(d.boundto), "10.0.0.1");
    EXPECT_EQ(d.boundto.nodeid, nodeid_of("10.0.0.1"));
    EXPECT_EQ(d.num, d.index[0]);
    EXPECT_EQ(d.up, 1);
    EXPECT_EQ(d.allocations, 0u) << "discovery allocates nothing";
}

// d1 is never set up, yet its address still matches: the link state is reported through up and
// does not decide the match.
TEST_F(IfaceCheck, ExactMatchOnInterfaceDown)
{
    const Discovery d = discover(links(2) + "link set d0 up\naddr add 10.0.0.2/24 dev d0\n"
                                            "addr add 10.0.0.1/24 dev d1\n",
                                 record("10.0.0.1", 77));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(text(d.boundto), "10.0.0.1");
    EXPECT_EQ(d.boundto.nodeid, 77u) << "a configured node id passes through";
    EXPECT_EQ(d.num, d.index[1]);
    EXPECT_EQ(d.up, 0);
}

TEST_F(IfaceCheck, NetworkMatchReadsTheWholeDump)
{
    const Discovery d = discover(links(2) + "link set d0 up\naddr add 10.1.2.7/24 dev d0\n"
                                            "link set d1 up\naddr add 10.9.0.1/16 dev d1\n",
                                 record("10.1.2.0"));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(text(d.boundto), "10.1.2.7");
    EXPECT_EQ(d.num, d.index[0]);
    EXPECT_EQ(d.up, 1);
    EXPECT_EQ(d.allocations, 0u);
}

TEST_F(IfaceCheck, SecondAddressOfTheNetworkWinsWhenExact)
{
    const Discovery d = discover(links(2) + "link set d0 up\naddr add 10.1.2.7/24 dev d0\n"
                                            "link set d1 up\naddr add 10.1.2.9/24 dev d1\n",
                                 record("10.1.2.9"));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(text(d.boundto), "10.1.2.9");
    EXPECT_EQ(d.num, d.index[1]);
    EXPECT_EQ(d.boundto.nodeid, nodeid_of("10.1.2.7")) << "node id from the first address taken";
}

TEST_F(IfaceCheck, DerivedNodeIds)
{
    const std::string setup = links(1) + "link set d0 up\naddr add 192.168.1.200/24 dev d0\n";
    const Discovery kept = discover(setup, record("192.168.1.200"), 0);
    ASSERT_EQ(kept.rc, 0);
    EXPECT_EQ(kept.boundto.nodeid, nodeid_of("192.168.1.200"));
    const Discovery cleared = discover(setup, record("192.168.1.200"), 1);
    ASSERT_EQ(cleared.rc, 0);
    EXPECT_EQ(cleared.boundto.nodeid, nodeid_of("192.168.1.200") & 0x7fffffff);
    EXPECT_EQ(cleared.boundto.nodeid, nodeid_of("192.168.1.72")) << "little-endian host";
}

TEST_F(IfaceCheck, PrefixLengths)
{
    const std::string host = links(1) + "link set d0 up\naddr add 10.5.5.5/32 dev d0\n";
    EXPECT_EQ(discover(host, record("10.5.5.0")).rc, -1) << "/32 matches only itself";
    EXPECT_EQ(discover(host, record("10.5.5.5")).rc, 0);

    const Discovery any =
        discover(links(1) + "link set d0 up\naddr add 10.9.9.9/0 dev d0\n", record("172.16.3.4"));
    ASSERT_EQ(any.rc, 0) << "/0 matches every IPv4 bindnet";
    EXPECT_EQ(text(any.boundto), "10.9.9.9");

    const Discovery first = discover(links(2) + "link set d0 up\naddr add 10.1.2.7/24 dev d0\n"
                                                "link set d1 up\naddr add 10.9.9.9/0 dev d1\n",
                                     record("10.1.2.0"));
    ASSERT_EQ(first.rc, 0);
    EXPECT_EQ(text(first.boundto), "10.1.2.7") << "/0 does not displace an address taken before";
    EXPECT_EQ(first.num, first.index[0]);
}

TEST_F(IfaceCheck, Ipv6ExactOnly)
{
    const std::string setup = links(1) + "link set d0 up\naddr add fd00::5/64 dev d0 nodad\n";
    const Discovery exact = discover(setup, record("fd00::5"));
    ASSERT_EQ(exact.rc, 0);
    EXPECT_EQ(exact.boundto.family, AF_INET6);
    EXPECT_EQ(text(exact.boundto), "fd00::5");
    // No node id is derived from an IPv6 address: the 0 from the bindnet comes through.
    EXPECT_EQ(exact.boundto.nodeid, 0u);
    EXPECT_EQ(exact.num, exact.index[0]);
    EXPECT_EQ(exact.up, 1);

    // On this kernel the IPv6 dump ends with NLMSG_DONE in the datagram of
    // its last addresses; the call must see it there and not wait.
    const Discovery near = discover(setup, record("fd00::6"));
    // fd00::6 shares the /64 with fd00::5, which would be a network match in IPv4. For IPv6 it is
    // none.
    EXPECT_EQ(near.rc, -1);
    EXPECT_TRUE(untouched(near.boundto));
    EXPECT_EQ(near.num, 0);
    EXPECT_EQ(near.up, 0);
    EXPECT_LT(near.seconds, 2.0) << "ended at the end of the dump, not by a time-out";
}

TEST_F(IfaceCheck, NoMatch)
{
    const Discovery d = discover(links(2) + "link set d0 up\naddr add 10.0.0.1/24 dev d0\n"
                                            "addr add 10.0.1.1/24 dev d1\n",
                                 record("10.77.0.1"));
    EXPECT_EQ(d.rc, -1);
    EXPECT_TRUE(untouched(d.boundto));
    EXPECT_EQ(d.num, 0);
    EXPECT_EQ(d.up, 0);
    EXPECT_LT(d.seconds, 2.0);
}

// A new namespace has just a loopback link without an address, so the dump holds nothing to match.
TEST_F(IfaceCheck, EmptyNamespace)
{
    const Discovery d = discover("", record("10.0.0.1"));
    EXPECT_EQ(d.rc, -1);
    EXPECT_TRUE(untouched(d.boundto));
}

// Thousands of addresses: the reply spans many datagrams. Addresses are
// dumped link by link in index order, so what d1 holds comes after all of d0.
class IfaceCheckManyAddresses : public IfaceCheck
{
  protected:
    static constexpr int COUNT = 3000;

    static std::string many_on_d0()
    {
        std::string s = links(2) + "link set d0 up\naddr add 10.1.0.1/16 dev d0\n";
        for (int i = 0; i < COUNT; i++) {
            s += "addr add 10.2." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1) +
                 "/32 dev d0\n";
        }
        return s;
    }
};

// Checks the premise of the cases below: if the dump fitted in a few datagrams, they would not
// show that the walk goes on across receives.
TEST_F(IfaceCheckManyAddresses, DumpSpansManyDatagrams)
{
    const auto datagrams = in_netns(many_on_d0(), []() {
        const auto d = netns_dump_datagrams(AF_INET);
        return static_cast<int>(d.size());
    });
    ASSERT_TRUE(datagrams);
    EXPECT_GT(*datagrams, 5);
}

TEST_F(IfaceCheckManyAddresses, ExactMatchInTheLastDatagram)
{
    // A network match in the first datagram, the exact one at the very end.
    const Discovery d =
        discover(many_on_d0() + "addr add 10.1.200.200/32 dev d1\n", record("10.1.200.200"));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(text(d.boundto), "10.1.200.200");
    EXPECT_EQ(d.num, d.index[1]);
    EXPECT_EQ(d.up, 0);
    EXPECT_EQ(d.boundto.nodeid, nodeid_of("10.1.0.1"));
    EXPECT_EQ(d.allocations, 0u);
}

TEST_F(IfaceCheckManyAddresses, NetworkMatchInTheLastDatagram)
{
    // Taken only if the walk reaches the last datagram, and returned only if
    // the end of the dump is seen: a time-out would give -1.
    const Discovery d = discover(many_on_d0() + "link set d1 up\naddr add 10.3.0.9/24 dev d1\n",
                                 record("10.3.0.0"));
    ASSERT_EQ(d.rc, 0);
    EXPECT_EQ(text(d.boundto), "10.3.0.9");
    EXPECT_EQ(d.num, d.index[1]);
    EXPECT_EQ(d.up, 1);
    EXPECT_LT(d.seconds, 4.0) << "ended at the end of the dump, not by a time-out";
}

TEST_F(IfaceCheckManyAddresses, NoMatchEndsAtTheEndOfTheDump)
{
    const Discovery d = discover(many_on_d0(), record("10.4.0.1"));
    EXPECT_EQ(d.rc, -1);
    EXPECT_TRUE(untouched(d.boundto));
    EXPECT_EQ(d.num, 0);
    EXPECT_LT(d.seconds, 4.0) << "ended at the end of the dump, not by a time-out";
}

} // namespace
