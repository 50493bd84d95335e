// Address record: parsing, comparison, printing and socket address conversions.
#include "net/totemip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace
{

// A record parsed from numeric text, with a node id and the IPv4 tail set so
// that tests can see which bytes an operation leaves alone.
totemip_addr make(const char *text, int family = 0)
{
    // totemip_parse leaves the node id alone, and for IPv4 the last 12 address bytes too, so the
    // zero fill decides them: both are 0 in a record made here.
    totemip_addr a;
    std::memset(&a, 0, sizeof(a));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns one.
    EXPECT_EQ(totemip_parse(&a, text, family), 0) << text;
    return a;
}

totemip_addr zeroed()
{
    totemip_addr a;
    std::memset(&a, 0, sizeof(a));
    return a;
}

// Stricter than totemip_equal: node id, family and the unused IPv4 tail all count.
bool same_bytes(const totemip_addr &a, const totemip_addr &b)
{
    return std::memcmp(&a, &b, sizeof(a)) == 0;
}

// ---- totemip_parse ----

TEST(TotemipParse, NumericAddresses)
{
    // want_print is separate from text because printing shortens: fe80:0:0:0:0:0:0:1 comes back as
    // fe80::1.
    struct Case {
        const char *text;
        int family;
        int want_family;
        const char *want_print;
    };
    const Case cases[] = {
        // IPv4
        {"239.255.1.1", 0, AF_INET, "239.255.1.1"},
        {"10.0.0.2", AF_INET, AF_INET, "10.0.0.2"},
        {"0.0.0.0", 0, AF_INET, "0.0.0.0"},
        // IPv6
        {"::1", 0, AF_INET6, "::1"},
        {"ff02::1", AF_INET6, AF_INET6, "ff02::1"},
        {"fe80:0:0:0:0:0:0:1", 0, AF_INET6, "fe80::1"},
    };
    for (const Case &c : cases) {
        totemip_addr a = zeroed();
        ASSERT_EQ(totemip_parse(&a, c.text, c.family), 0) << c.text;
        EXPECT_EQ(a.family, c.want_family) << c.text;
        const char *printed = totemip_print(&a);
        ASSERT_NE(printed, nullptr) << c.text;
        EXPECT_STREQ(printed, c.want_print);
    }
}

TEST(TotemipParse, Ipv4KeepsNodeidAndTail)
{
    totemip_addr a;
    // The fill marks bytes the parser does not write. Four of them read as 0xABABABAB in either
    // byte order, which is the node id expected below.
    std::memset(&a, 0xAB, sizeof(a));
    ASSERT_EQ(totemip_parse(&a, "192.168.1.2", AF_INET), 0);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_EQ(a.nodeid, 0xABABABABu);
    const std::uint8_t want[4] = {192, 168, 1, 2};
    EXPECT_EQ(std::memcmp(a.addr, want, sizeof(want)), 0);
    // Bytes 4 to 15 lie behind an IPv4 address and must still hold the fill.
    for (std::size_t i = 4; i < sizeof(a.addr); i++) {
        EXPECT_EQ(a.addr[i], 0xAB) << i;
    }
}

TEST(TotemipParse, Ipv6FillsAllBytes)
{
    totemip_addr a;
    std::memset(&a, 0xAB, sizeof(a));
    ASSERT_EQ(totemip_parse(&a, "::1", AF_INET6), 0);
    EXPECT_EQ(a.family, AF_INET6);
    EXPECT_EQ(a.nodeid, 0xABABABABu);
    // ::1 is fifteen zero bytes and a 1, so a parser that wrote only the nonzero part would leave
    // 0xAB here.
    for (std::size_t i = 0; i < 15; i++) {
        EXPECT_EQ(a.addr[i], 0) << i;
    }
    EXPECT_EQ(a.addr[15], 1);
}

TEST(TotemipParse, LocalhostResolves)
{
    // IPv4 localhost is in every hosts file; family 0 may answer either one.
    totemip_addr a = zeroed();
    // Goes through the host's resolver, so this test depends on the machine's name setup.
    ASSERT_EQ(totemip_parse(&a, "localhost", AF_INET), 0);
    EXPECT_EQ(a.family, AF_INET);
    EXPECT_STREQ(totemip_print(&a), "127.0.0.1");

    totemip_addr b = zeroed();
    ASSERT_EQ(totemip_parse(&b, "localhost", 0), 0);
    EXPECT_TRUE(b.family == AF_INET || b.family == AF_INET6) << b.family;
    EXPECT_EQ(totemip_localhost_check(&b), 1) << totemip_print(&b);
}

TEST(TotemipParse, FailureLeavesRecordUntouched)
{
    struct Case {
        const char *text;
        int family;
    };
    // The .invalid domain is reserved and never resolves. The numeric rows fail only because of
    // the family asked for, since the same kinds of text parse with a matching family or 0.
    const Case cases[] = {
        {"no-such-host.invalid", 0},
        {"no-such-host.invalid", AF_INET6},
        {"::1", AF_INET},       // an IPv6 text asked for as IPv4
        {"10.0.0.1", AF_INET6}, // and the other way round
        {"", 0},
        {"10.0.0.1", AF_UNIX}, // a family the resolver does not serve
    };
    for (const Case &c : cases) {
        totemip_addr a;
        std::memset(&a, 0x5A, sizeof(a));
        // Kept so that the whole record can be compared afterwards: a failed parse must not leave
        // even the family changed.
        const totemip_addr before = a;
        EXPECT_EQ(totemip_parse(&a, c.text, c.family), -1) << c.text << " " << c.family;
        EXPECT_TRUE(same_bytes(a, before)) << c.text << " " << c.family;
    }
}

// ---- totemip_equal ----

TEST(TotemipEqual, Table)
{
    totemip_addr v4 = make("10.0.0.1");
    totemip_addr v4_other_nodeid = v4;
    v4_other_nodeid.nodeid = 7;
    totemip_addr v4_other_tail = v4;
    // The 12 bytes behind an IPv4 address may hold anything, so equality has to stop after the
    // first 4.
    std::memset(v4_other_tail.addr + 4, 0xFF, 12);
    totemip_addr v4_other = make("10.0.0.2");
    totemip_addr v6 = make("::1");
    totemip_addr v6_other_nodeid = v6;
    v6_other_nodeid.nodeid = 9;
    totemip_addr v6_other = make("::2");
    // The IPv4 bytes of 10.0.0.1 under an IPv6 family.
    totemip_addr v4_as_v6 = v4;
    // Both records now hold the same 16 address bytes, so only a look at the family can tell them
    // apart.
    v4_as_v6.family = AF_INET6;

    struct Case {
        const totemip_addr *a;
        const totemip_addr *b;
        int want;
        const char *what;
    };
    const Case cases[] = {
        {&v4, &v4, 1, "same IPv4"},
        {&v4, &v4_other_nodeid, 1, "IPv4 differing only in node id"},
        {&v4, &v4_other_tail, 1, "IPv4 differing only in the last 12 bytes"},
        {&v4, &v4_other, 0, "different IPv4"},
        {&v6, &v6, 1, "same IPv6"},
        {&v6, &v6_other_nodeid, 1, "IPv6 differing only in node id"},
        {&v6, &v6_other, 0, "different IPv6"},
        {&v4, &v6, 0, "IPv4 and IPv6"},
        {&v4, &v4_as_v6, 0, "same bytes, different families"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(totemip_equal(c.a, c.b), c.want) << c.what;
        // Equality must not depend on the order of its arguments.
        EXPECT_EQ(totemip_equal(c.b, c.a), c.want) << c.what << " (swapped)";
    }
}

TEST(TotemipEqual, UnknownFamilyNeverEqual)
{
    // A record whose family was never set holds no address; nothing matches it,
    // not even an identical record.
    totemip_addr a = zeroed();
    totemip_addr b = zeroed();
    EXPECT_EQ(totemip_equal(&a, &b), 0);
    EXPECT_EQ(totemip_equal(&a, &a), 0);
    // AF_UNIX is a valid system family but not one an address record can hold, so it is treated
    // like an unset one.
    a.family = b.family = AF_UNIX;
    EXPECT_EQ(totemip_equal(&a, &b), 0);
}

// ---- totemip_compare ----

TEST(TotemipCompare, Table)
{
    struct Case {
        const char *a;
        const char *b;
        int want;
    };
    const Case cases[] = {
        // IPv4: -1, 0 or 1, numeric order
        {"10.0.0.2", "10.0.0.10", -1},
        {"10.0.0.10", "10.0.0.2", 1},
        {"10.0.0.2", "10.0.0.2", 0},
        {"9.255.255.255", "10.0.0.0", -1},
        {"255.0.0.0", "1.2.3.4", 1},
        // IPv6: difference of the first differing byte
        {"::1", "::3", -2},
        {"::3", "::1", 2},
        {"ff02::1", "::1", 255},
        {"::1", "ff02::1", -255},
        {"fe80::1", "fe80::1", 0},
    };
    for (const Case &c : cases) {
        const totemip_addr a = make(c.a);
        const totemip_addr b = make(c.b);
        EXPECT_EQ(totemip_compare(&a, &b), c.want) << c.a << " vs " << c.b;
    }
}

TEST(TotemipCompare, IgnoresNodeidAndIpv4Tail)
{
    // Comparison leaves out the same fields as totemip_equal, so the two agree on IPv4 records
    // that differ only there.
    totemip_addr a = make("10.0.0.1");
    totemip_addr b = a;
    b.nodeid = 42;
    std::memset(b.addr + 4, 0xFF, 12);
    EXPECT_EQ(totemip_compare(&a, &b), 0);
}

TEST(TotemipCompare, UnknownFamilyOrdersAllBytes)
{
    // Unlike totemip_equal, which never calls such records equal, the comparison returns 0 for two
    // identical ones. A 0 here means same order, while a 0 from totemip_equal means different.
    totemip_addr a = zeroed();
    totemip_addr b = zeroed();
    EXPECT_EQ(totemip_compare(&a, &b), 0);
    // The last of the 16 bytes, so the results of -5 and 5 show that the comparison runs to the
    // end.
    b.addr[15] = 5;
    EXPECT_EQ(totemip_compare(&a, &b), -5);
    EXPECT_EQ(totemip_compare(&b, &a), 5);
}

// ---- totemip_is_mcast ----

TEST(TotemipIsMcast, Table)
{
    // Here 0 means yes and -1 means no, the reverse of a truth value. The IPv4 range is a first
    // byte of 0xe0 to 0xef; 223 is 0xdf and 240 is 0xf0, just outside on either side.
    struct Case {
        const char *text;
        int want;
    };
    const Case cases[] = {
        // IPv4 group range 224/4
        {"224.0.0.0", 0},
        {"239.255.1.1", 0},
        {"239.255.255.255", 0},
        {"223.255.255.255", -1},
        {"240.0.0.0", -1},
        {"10.0.0.1", -1},
        // Every IPv6 record is accepted
        {"::1", 0},
        {"ff02::1", 0},
        {"fe80::1", 0},
    };
    for (const Case &c : cases) {
        const totemip_addr a = make(c.text);
        EXPECT_EQ(totemip_is_mcast(&a), c.want) << c.text;
    }
    // A record without a family is accepted too, so 0 tells of a group address only when the
    // family is IPv4.
    const totemip_addr unset = zeroed();
    EXPECT_EQ(totemip_is_mcast(&unset), 0);
}

// ---- totemip_localhost and totemip_localhost_check ----

TEST(TotemipLocalhost, Ipv4)
{
    totemip_addr a;
    // A nonzero fill, so that a byte the call forgets to set does not pass for a zero.
    std::memset(&a, 0xEE, sizeof(a));
    ASSERT_EQ(totemip_localhost(AF_INET, &a), 0);
    EXPECT_EQ(a.family, 2);
    // The node id is the address in network byte order, compared as bytes so that the test holds
    // on any host.
    const std::uint8_t want_nodeid[4] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&a.nodeid, want_nodeid, sizeof(want_nodeid)), 0);
    // The initializer sets the other 12 bytes to 0, so this also checks that the tail is cleared,
    // which totemip_parse does not do.
    const std::uint8_t want_addr[16] = {127, 0, 0, 1};
    EXPECT_EQ(std::memcmp(a.addr, want_addr, sizeof(want_addr)), 0);
}

TEST(TotemipLocalhost, Ipv6)
{
    totemip_addr a;
    std::memset(&a, 0xEE, sizeof(a));
    ASSERT_EQ(totemip_localhost(AF_INET6, &a), 0);
    EXPECT_EQ(a.family, AF_INET6);
    // For IPv6 no node id is derived from the address.
    EXPECT_EQ(a.nodeid, 0u);
    EXPECT_STREQ(totemip_print(&a), "::1");
}

TEST(TotemipLocalhost, OtherFamilyFailsAllZero)
{
    for (int family : {0, AF_UNIX, 12345}) {
        totemip_addr a;
        std::memset(&a, 0xEE, sizeof(a));
        // A failure here clears the record, whereas a failed totemip_parse leaves it as it was.
        EXPECT_EQ(totemip_localhost(family, &a), -1) << family;
        EXPECT_TRUE(same_bytes(a, zeroed())) << family;
    }
}

TEST(TotemipLocalhostCheck, Table)
{
    struct Case {
        const char *text;
        int want;
    };
    const Case cases[] = {
        {"127.0.0.1", 1}, {"::1", 1}, {"127.0.0.2", 0},
        {"10.0.0.1", 0},  {"::2", 0}, {"::ffff:127.0.0.1", 0},
    };
    for (const Case &c : cases) {
        totemip_addr a = make(c.text);
        a.nodeid = 99; // node id plays no part
        EXPECT_EQ(totemip_localhost_check(&a), c.want) << c.text;
    }
    const totemip_addr unset = zeroed();
    EXPECT_EQ(totemip_localhost_check(&unset), 0);
}

// ---- totemip_print ----

TEST(TotemipPrint, StaticAreaAndUnknownFamily)
{
    const totemip_addr group = make("239.255.1.1");
    const char *first = totemip_print(&group);
    ASSERT_NE(first, nullptr);
    // Has to be checked before the next print, which overwrites the text that first points to.
    EXPECT_STREQ(first, "239.255.1.1");

    // The longest IPv6 text fits the area.
    const totemip_addr longest = make("ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255");
    const char *second = totemip_print(&longest);
    ASSERT_NE(second, nullptr);
    // The text is 8 groups of 4 digits and 7 colons, 39 characters; strictly less leaves room for
    // the terminator. The dotted tail of the input comes back as hex.
    EXPECT_LT(std::strlen(second), static_cast<std::size_t>(TOTEMIP_PRINT_SIZE));
    EXPECT_EQ(first, second) << "one static area";
    EXPECT_STREQ(second, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");

    const totemip_addr unset = zeroed();
    // Callers must expect a null pointer when the family is not set.
    EXPECT_EQ(totemip_print(&unset), nullptr);
}

// ---- totemip_copy and totemip_copy_endian_convert ----

TEST(TotemipCopy, AllBytes)
{
    totemip_addr src;
    // Every byte gets a different nonzero value, so one that is skipped or misplaced shows.
    for (std::size_t i = 0; i < sizeof(src); i++) {
        reinterpret_cast<std::uint8_t *>(&src)[i] = static_cast<std::uint8_t>(i + 1);
    }
    totemip_addr dst = zeroed();
    totemip_copy(&dst, &src);
    EXPECT_TRUE(same_bytes(dst, src));
}

TEST(TotemipCopyEndianConvert, SwapsNodeidAndFamilyOnly)
{
    totemip_addr src = make("::1");
    // Four different bytes, so only a full reversal gives 0x04030201.
    src.nodeid = 0x01020304;
    totemip_addr dst;
    std::memset(&dst, 0xEE, sizeof(dst));
    totemip_copy_endian_convert(&dst, &src);
    EXPECT_EQ(dst.nodeid, 0x04030201u);
    // AF_INET6 is 10 on Linux, so 0x000a becomes 0x0a00. The mask keeps the expected value to 16
    // bits.
    EXPECT_EQ(dst.family, static_cast<std::uint16_t>((AF_INET6 << 8) & 0xFFFF));
    // The address is kept in network order on every host and must not be swapped.
    EXPECT_EQ(std::memcmp(dst.addr, src.addr, sizeof(src.addr)), 0);

    // A record from the other byte order comes back to the original.
    totemip_addr back;
    // The source's family is 0x0a00 here, not a known one, so the conversion cannot depend on
    // recognising it. back starts uninitialised, and the comparison needs all of it written.
    totemip_copy_endian_convert(&back, &dst);
    EXPECT_TRUE(same_bytes(back, src));
}

// ---- totemip_totemip_to_sockaddr_convert ----

TEST(TotemipToSockaddr, Ipv4SixteenBytes)
{
    const totemip_addr a = make("192.168.1.2");
    sockaddr_storage ss;
    // The nonzero fill makes sure that the zeros expected in sin_zero were written by the
    // conversion.
    std::memset(&ss, 0xEE, sizeof(ss));
    int len = 0;
    ASSERT_EQ(totemip_totemip_to_sockaddr_convert(&a, 5405, &ss, &len), 0);
    // The length is that of the address actually written, not of the whole sockaddr_storage.
    EXPECT_EQ(len, 16);

    sockaddr_in want;
    std::memset(&want, 0, sizeof(want));
    want.sin_family = AF_INET;
    want.sin_port = htons(5405);
    const std::uint8_t addr[4] = {192, 168, 1, 2};
    std::memcpy(&want.sin_addr, addr, sizeof(addr));
    static_assert(sizeof(want) == 16);
    EXPECT_EQ(std::memcmp(&ss, &want, sizeof(want)), 0);

    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&ss);
    // The port is in network order at bytes 2 and 3: 5405 is 0x151D.
    EXPECT_EQ(bytes[2], 0x15);
    EXPECT_EQ(bytes[3], 0x1D);
    // Bytes 8 to 15 are sin_zero, behind the family, port and address.
    for (int i = 8; i < 16; i++) {
        EXPECT_EQ(bytes[i], 0) << i;
    }
}

TEST(TotemipToSockaddr, Ipv6TwentyEightBytesScopeTwo)
{
    const totemip_addr a = make("fe80::1");
    sockaddr_storage ss;
    std::memset(&ss, 0xEE, sizeof(ss));
    int len = 0;
    ASSERT_EQ(totemip_totemip_to_sockaddr_convert(&a, 5405, &ss, &len), 0);
    EXPECT_EQ(len, 28);

    sockaddr_in6 want;
    std::memset(&want, 0, sizeof(want));
    want.sin6_family = AF_INET6;
    want.sin6_port = htons(5405);
    // The text fe80::1 names no scope; the conversion supplies 2 by itself.
    want.sin6_scope_id = 2;
    std::memcpy(&want.sin6_addr, a.addr, sizeof(a.addr));
    static_assert(sizeof(want) == 28);
    EXPECT_EQ(std::memcmp(&ss, &want, sizeof(want)), 0);

    const auto *bytes = reinterpret_cast<const std::uint8_t *>(&ss);
    EXPECT_EQ(bytes[2], 0x15);
    EXPECT_EQ(bytes[3], 0x1D);
    // Copied out and not reached through a cast pointer, which keeps clear of the aliasing rules.
    sockaddr_in6 got;
    std::memcpy(&got, &ss, sizeof(got));
    EXPECT_EQ(got.sin6_flowinfo, 0u);
    EXPECT_EQ(got.sin6_scope_id, 2u);
}

TEST(TotemipToSockaddr, OtherFamilyWritesNothing)
{
    totemip_addr a = make("10.0.0.1");
    // Set after parsing, so the address bytes are good and the family is the only reason to fail.
    a.family = AF_UNIX;
    sockaddr_storage ss;
    std::memset(&ss, 0xEE, sizeof(ss));
    sockaddr_storage before = ss;
    // A length no conversion gives, so a write to it on failure shows.
    int len = -7;
    EXPECT_EQ(totemip_totemip_to_sockaddr_convert(&a, 5405, &ss, &len), -1);
    EXPECT_EQ(len, -7);
    EXPECT_EQ(std::memcmp(&ss, &before, sizeof(ss)), 0);
}

// ---- totemip_sockaddr_to_totemip_convert ----

TEST(TotemipFromSockaddr, Ipv4)
{
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    sockaddr_in sin;
    std::memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5405);
    ASSERT_EQ(inet_pton(AF_INET, "172.16.0.9", &sin.sin_addr), 1);
    std::memcpy(&ss, &sin, sizeof(sin));

    totemip_addr a;
    std::memset(&a, 0xEE, sizeof(a));
    ASSERT_EQ(totemip_sockaddr_to_totemip_convert(&ss, &a), 0);
    EXPECT_EQ(a.family, AF_INET);
    // The node id is set to 0 and not derived from the address, unlike in totemip_localhost.
    EXPECT_EQ(a.nodeid, 0u);
    EXPECT_EQ(std::memcmp(a.addr, &sin.sin_addr, 4), 0);
    EXPECT_STREQ(totemip_print(&a), "172.16.0.9");
}

TEST(TotemipFromSockaddr, Ipv6RoundTrip)
{
    const totemip_addr orig = make("2001:db8::42");
    sockaddr_storage ss;
    int len = 0;
    ASSERT_EQ(totemip_totemip_to_sockaddr_convert(&orig, 5405, &ss, &len), 0);

    totemip_addr a;
    std::memset(&a, 0xEE, sizeof(a));
    ASSERT_EQ(totemip_sockaddr_to_totemip_convert(&ss, &a), 0);
    EXPECT_EQ(a.family, AF_INET6);
    EXPECT_EQ(a.nodeid, 0u);
    // Holds because make leaves the node id at 0 and the conversion back also sets it to 0. The
    // port and scope have no place in the record and are dropped.
    EXPECT_TRUE(same_bytes(a, orig));
}

TEST(TotemipFromSockaddr, UnixFamilyFailsKeepsAddr)
{
    sockaddr_storage ss;
    std::memset(&ss, 0, sizeof(ss));
    sockaddr_un sun;
    std::memset(&sun, 0, sizeof(sun));
    sun.sun_family = AF_UNIX;
    std::strcpy(sun.sun_path, "x");
    std::memcpy(&ss, &sun, sizeof(sun));

    totemip_addr a;
    std::memset(&a, 0xEE, sizeof(a));
    EXPECT_EQ(totemip_sockaddr_to_totemip_convert(&ss, &a), -1);
    // The record is partly written even on failure: the family is copied over, AF_UNIX being 1,
    // and the node id is cleared, while the address keeps its old bytes. Callers must go by the
    // return value, not by the record.
    EXPECT_EQ(a.family, 1);
    EXPECT_EQ(a.nodeid, 0u);
    for (std::uint8_t byte : a.addr) {
        EXPECT_EQ(byte, 0xEE);
    }
}

} // namespace
