// The walk of one address-dump datagram, on datagrams built by hand: the
// matching rules, the end of the dump, and lengths that lie. Each datagram
// is walked from a heap block of exactly its size, so that a read past its
// end is caught by AddressSanitizer in the sanitizer build.
#include "net/totemip.h"
#include "net/totemip_iface.h"
#include "tests/net/datagram.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace
{

// Fill values that differ from what the tests here expect as output, so a write to either output
// shows.
constexpr unsigned char BOUNDTO_UNTOUCHED = 0xab;
constexpr int NUM_UNTOUCHED = -7;
// Offsets in an inet_addr_msg: the IFA_ADDRESS and IFA_LOCAL attributes.
constexpr std::size_t FIRST_ATTR = 24;
// An nlmsghdr takes 16 bytes and an ifaddrmsg 8, so attributes start at 24. An IPv4 attribute is a
// 4-byte header and a 4-byte address, which puts the second at 32 and the end of the message at
// 40.
constexpr std::size_t SECOND_ATTR = 32;

// The zero fill comes first because an IPv4 address covers only the first 4 address bytes. With a
// node id of 0 the walk derives one from an address; a nonzero one counts as configured.
totemip_addr rec4(unsigned a, unsigned b, unsigned c, unsigned d, std::uint32_t nodeid = 0)
{
    totemip_addr r;
    std::memset(&r, 0, sizeof(r));
    r.family = AF_INET;
    r.nodeid = nodeid;
    const bytes addr = v4(a, b, c, d);
    std::memcpy(r.addr, addr.data(), addr.size());
    return r;
}

// Takes numeric text only, since inet_pton resolves no names. The node id stays 0.
totemip_addr rec6(const char *text)
{
    totemip_addr r;
    std::memset(&r, 0, sizeof(r));
    r.family = AF_INET6;
    inet_pton(AF_INET6, text, r.addr);
    return r;
}

std::uint32_t nodeid_of(unsigned a, unsigned b, unsigned c, unsigned d)
{
    const bytes addr = v4(a, b, c, d);
    std::uint32_t id;
    std::memcpy(&id, addr.data(), sizeof(id));
    return id;
}

// What a walk left behind: the last result, the two flags of the scan, and the outputs, which
// still hold their fill values if no address was taken.
struct Outcome {
    totemip_iface_walk_result result;
    int found;
    int exact;
    totemip_addr boundto;
    int num;
};

// Walk the datagrams in turn with one scan, as the exchange does, stopping
// at the first that does not ask for more.
Outcome walk(std::initializer_list<bytes> datagrams, const totemip_addr &bindnet,
             int clear_node_high_bit = 0)
{
    Outcome out;
    // Both fills must precede the init call, which gets the addresses of these outputs. Cases that
    // take nothing therefore also show that init itself writes neither.
    std::memset(&out.boundto, BOUNDTO_UNTOUCHED, sizeof(out.boundto));
    out.num = NUM_UNTOUCHED;
    totemip_iface_scan scan;
    totemip_iface_scan_init(&scan, &bindnet, &out.boundto, &out.num, clear_node_high_bit);
    out.result = TOTEMIP_IFACE_WALK_MORE;
    for (const bytes &d : datagrams) {
        // Exactly the datagram's bytes, nothing readable after them.
        std::unique_ptr<unsigned char[]> block(new unsigned char[d.size() + 1]);
        // The spare byte in front moves the data to an odd address while the end of the block
        // stays the end of the datagram. For an empty datagram the pointer is non-null but has
        // nothing readable behind it.
        unsigned char *at = block.get() + 1; // and not 4-byte aligned
        // data() of an empty vector may be null, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (!d.empty()) {
            std::memcpy(at, d.data(), d.size());
        }
        out.result = totemip_iface_walk(&scan, at, d.size());
        if (out.result != TOTEMIP_IFACE_WALK_MORE) {
            break;
        }
    }
    out.found = scan.found;
    out.exact = scan.exact;
    return out;
}

// Compares the whole record, so a stray write to the family or node id counts as well as one to
// the address.
bool untouched(const totemip_addr &a)
{
    totemip_addr fill;
    std::memset(&fill, BOUNDTO_UNTOUCHED, sizeof(fill));
    return std::memcmp(&a, &fill, sizeof(a)) == 0;
}

// Lets a failed expectation print a word instead of a number.
const char *result_name(totemip_iface_walk_result r)
{
    switch (r) {
    case TOTEMIP_IFACE_WALK_MORE:
        return "MORE";
    case TOTEMIP_IFACE_WALK_END:
        return "END";
    case TOTEMIP_IFACE_WALK_ERROR:
        return "ERROR";
    }
    return "?";
}

constexpr auto MORE = TOTEMIP_IFACE_WALK_MORE;
constexpr auto END = TOTEMIP_IFACE_WALK_END;
constexpr auto ERROR = TOTEMIP_IFACE_WALK_ERROR;

// One row of a table: a single datagram walked by a fresh scan with the high-bit flag off.
// want_num is not looked at when want_addr is empty.
struct Case {
    const char *name;
    bytes datagram;
    totemip_addr bindnet;
    totemip_iface_walk_result want;
    bytes want_addr; // empty: nothing taken, boundto untouched
    int want_num;
};

// Compares only as many address bytes as want_addr holds, 4 for IPv4, and leaves the node id to
// the NodeIds test.
void check(const Case &c)
{
    SCOPED_TRACE(c.name);
    const Outcome out = walk({c.datagram}, c.bindnet);
    // Wrapping one side in std::string makes this a comparison of text; two plain char pointers
    // would be compared as addresses.
    EXPECT_EQ(result_name(out.result), std::string(result_name(c.want)));
    // Nothing taken means both outputs keep their fill, so a walk that writes first and rejects
    // afterwards fails here.
    if (c.want_addr.empty()) {
        EXPECT_EQ(out.found, 0);
        EXPECT_TRUE(untouched(out.boundto));
        EXPECT_EQ(out.num, NUM_UNTOUCHED);
        return;
    }
    EXPECT_EQ(out.found, 1);
    EXPECT_EQ(out.boundto.family, c.bindnet.family);
    EXPECT_EQ(0, std::memcmp(out.boundto.addr, c.want_addr.data(), c.want_addr.size()));
    EXPECT_EQ(out.num, c.want_num);
}

const bytes EXACT9 = inet_addr_msg(v4(10, 1, 2, 9), 24, 3);
const bytes NET7 = inet_addr_msg(v4(10, 1, 2, 7), 24, 2);
const bytes OTHER = inet_addr_msg(v4(10, 7, 7, 7), 24, 6);
const totemip_addr B9 = rec4(10, 1, 2, 9);
const totemip_addr NET = rec4(10, 1, 2, 0);

TEST(IfaceWalk, Matching)
{
    const Case cases[] = {
        {"empty datagram", {}, B9, MORE, {}, 0},
        {"exact match ends the scan", EXACT9, B9, END, v4(10, 1, 2, 9), 3},
        {"network match reads on", NET7, NET, MORE, v4(10, 1, 2, 7), 2},
        {"network match takes IFA_ADDRESS, not the IFA_LOCAL it tested",
         newaddr(AF_INET, 24, 2,
                 {rta(IFA_ADDRESS, v4(10, 1, 2, 50)), rta(IFA_LOCAL, v4(10, 1, 2, 7))}),
         NET, MORE, v4(10, 1, 2, 50), 2},
        {"first network match stands", cat({NET7, inet_addr_msg(v4(10, 1, 2, 8), 24, 5)}), NET,
         MORE, v4(10, 1, 2, 7), 2},
        {"exact match after a network match wins", cat({NET7, EXACT9}), B9, END, v4(10, 1, 2, 9),
         3},
        {"nothing after an exact match is read",
         cat({EXACT9, inet_addr_msg(v4(10, 1, 2, 9), 24, 8)}), B9, END, v4(10, 1, 2, 9), 3},
        {"other message types are passed over", cat({nlmsg(RTM_NEWLINK, bytes(40, 0xff)), EXACT9}),
         B9, END, v4(10, 1, 2, 9), 3},
        {"prefix 32 matches only the equal address",
         inet_addr_msg(v4(10, 1, 2, 7), 32, 2),
         NET,
         MORE,
         {},
         0},
        {"prefix 0 matches any IPv4 bindnet", inet_addr_msg(v4(10, 9, 9, 9), 0, 4),
         rec4(172, 16, 3, 4), MORE, v4(10, 9, 9, 9), 4},
        {"prefix 0 after a network match takes nothing",
         cat({NET7, inet_addr_msg(v4(10, 9, 9, 9), 0, 4)}), NET, MORE, v4(10, 1, 2, 7), 2},
        {"IPv6 exact match", inet6_addr_msg(v6("fd00::5"), 64, 3), rec6("fd00::5"), END,
         v6("fd00::5"), 3},
        {"IPv6 same prefix is no match",
         inet6_addr_msg(v6("fd00::5"), 64, 3),
         rec6("fd00::6"),
         MORE,
         {},
         0},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

// END comes either from an exact match or from NLMSG_DONE, so found is needed to tell them apart.
// EXACT9 placed behind a done or error message proves that the walk stops there. An error does not
// undo an earlier network match: found stays 1 and num stays 2.
TEST(IfaceWalk, EndOfDumpAndErrors)
{
    const Case cases[] = {
        {"NLMSG_DONE first", cat({done_msg(), EXACT9}), B9, END, {}, 0},
        {"NLMSG_ERROR first", cat({error_msg(), EXACT9}), B9, ERROR, {}, 0},
        // The kernel may put NLMSG_DONE behind the last addresses of a dump.
        {"NLMSG_DONE after a network match", cat({NET7, done_msg()}), NET, END, v4(10, 1, 2, 7), 2},
        {"NLMSG_DONE later ends the walk", cat({OTHER, done_msg(), EXACT9}), B9, END, {}, 0},
        {"NLMSG_ERROR later fails after a network match", cat({NET7, error_msg()}), NET, ERROR,
         v4(10, 1, 2, 7), 2},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(IfaceWalk, MessageLengthsThatLie)
{
    // NET7 grows from 40 to 41 bytes and its nlmsg_len says so. Aligned to 4, the step to the next
    // message is 44, past the 41 bytes there are, so the remaining count must not wrap below zero.
    // The address inside is still taken.
    bytes unaligned_last = NET7;
    unaligned_last.push_back(0xff);
    // nlmsg_len is the first field of the header, hence offset 0.
    put_u32(&unaligned_last, 0, static_cast<std::uint32_t>(unaligned_last.size()));

    const Case cases[] = {
        {"message cut inside its attributes", cut(EXACT9, 30), B9, MORE, {}, 0},
        {"datagram shorter than a header", cut(EXACT9, 15), B9, MORE, {}, 0},
        {"nlmsg_len 0", with_nlmsg_len(EXACT9, 0, 0), B9, MORE, {}, 0},
        {"nlmsg_len 15", with_nlmsg_len(EXACT9, 0, 15), B9, MORE, {}, 0},
        {"nlmsg_len one past the datagram", with_nlmsg_len(EXACT9, 0, 41), B9, MORE, {}, 0},
        {"nlmsg_len all ones", with_nlmsg_len(EXACT9, 0, 0xffffffff), B9, MORE, {}, 0},
        {"second message longer than what remains",
         cat({OTHER, with_nlmsg_len(EXACT9, 0, 400)}),
         B9,
         MORE,
         {},
         0},
        {"address message without room for its ifaddrmsg",
         nlmsg(RTM_NEWADDR, bytes(4, 0)),
         B9,
         MORE,
         {},
         0},
        {"bare address message header", nlmsg(RTM_NEWADDR, {}), B9, MORE, {}, 0},
        {"unaligned length of the last message", unaligned_last, NET, MORE, v4(10, 1, 2, 7), 2},
        {"trailing bytes shorter than a header", cat({NET7, bytes(10, 0xff)}), NET, MORE,
         v4(10, 1, 2, 7), 2},
        {"attribute past nlmsg_len belongs to no message",
         with_nlmsg_len(EXACT9, 0, SECOND_ATTR),
         B9,
         MORE,
         {},
         0},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

// A zero rta_len has to stop the attribute loop, as a step of 0 would never move on. A network
// match copies IFA_ADDRESS and so needs both attributes whole, while an exact match can do with
// IFA_LOCAL alone.
TEST(IfaceWalk, AttributesThatLie)
{
    const Case cases[] = {
        {"rta_len 0", with_rta_len(EXACT9, FIRST_ATTR, 0), B9, MORE, {}, 0},
        {"rta_len 3", with_rta_len(EXACT9, FIRST_ATTR, 3), B9, MORE, {}, 0},
        {"rta_len past the message", with_rta_len(EXACT9, SECOND_ATTR, 9), B9, MORE, {}, 0},
        {"rta_len all ones", with_rta_len(EXACT9, FIRST_ATTR, 0xffff), B9, MORE, {}, 0},
        {"IFA_LOCAL shorter than an address",
         newaddr(AF_INET, 24, 3, {rta(IFA_ADDRESS, v4(10, 1, 2, 9)), rta(IFA_LOCAL, bytes{10, 1})}),
         B9,
         MORE,
         {},
         0},
        {"IFA_LOCAL shorter than an address on a network match",
         newaddr(AF_INET, 24, 3, {rta(IFA_ADDRESS, v4(10, 1, 2, 7)), rta(IFA_LOCAL, bytes{10, 1})}),
         NET,
         MORE,
         {},
         0},
        {"IFA_ADDRESS shorter than an address on a network match",
         newaddr(AF_INET, 24, 3, {rta(IFA_ADDRESS, bytes{10, 1}), rta(IFA_LOCAL, v4(10, 1, 2, 7))}),
         NET,
         MORE,
         {},
         0},
        // Half an address over the tail of the one before would read as
        // fd00::5 if the short attribute were copied in.
        {"IPv6 IFA_ADDRESS shorter than an address",
         cat({inet6_addr_msg(v6("fd01::5"), 64, 2),
              newaddr(AF_INET6, 64, 3, {rta(IFA_ADDRESS, cut(v6("fd00::5"), 8))})}),
         rec6("fd00::5"),
         MORE,
         {},
         0},
        {"IFA_LOCAL without IFA_ADDRESS takes nothing on a network match",
         newaddr(AF_INET, 24, 3, {rta(IFA_LOCAL, v4(10, 1, 2, 7))}),
         NET,
         MORE,
         {},
         0},
        {"IFA_LOCAL without IFA_ADDRESS still matches exactly",
         newaddr(AF_INET, 24, 3, {rta(IFA_LOCAL, v4(10, 1, 2, 9))}), B9, END, v4(10, 1, 2, 9), 3},
        {"attribute types above 7 are ignored",
         newaddr(AF_INET, 24, 3,
                 {rta(IFA_ADDRESS, v4(10, 7, 7, 7)), rta(IFA_LOCAL + 8, v4(10, 1, 2, 9))}),
         B9,
         MORE,
         {},
         0},
        {"a later attribute of a type replaces the earlier",
         newaddr(AF_INET, 32, 3,
                 {rta(IFA_LOCAL, v4(10, 1, 2, 9)), rta(IFA_LOCAL, v4(10, 7, 7, 7)),
                  rta(IFA_ADDRESS, v4(10, 7, 7, 7))}),
         B9,
         MORE,
         {},
         0},
        {"prefix length beyond 32 is a full mask",
         inet_addr_msg(v4(10, 1, 2, 7), 200, 2),
         NET,
         MORE,
         {},
         0},
    };
    for (const Case &c : cases) {
        check(c);
    }
}

TEST(IfaceWalk, NodeIds)
{
    struct NodeCase {
        const char *name;
        bytes datagram;
        totemip_addr bindnet;
        int clear_node_high_bit;
        std::uint32_t want;
    };
    const NodeCase cases[] = {
        {"derived from 10.0.0.1", inet_addr_msg(v4(10, 0, 0, 1), 8, 2), rec4(10, 0, 0, 1), 0,
         nodeid_of(10, 0, 0, 1)},
        {"derived from 192.168.1.200", inet_addr_msg(v4(192, 168, 1, 200), 24, 2),
         rec4(192, 168, 1, 200), 0, nodeid_of(192, 168, 1, 200)},
        {"high bit cleared", inet_addr_msg(v4(192, 168, 1, 200), 24, 2), rec4(192, 168, 1, 200), 1,
         nodeid_of(192, 168, 1, 200) & 0x7fffffff},
        {"configured node id passes through", inet_addr_msg(v4(10, 0, 0, 1), 8, 2),
         rec4(10, 0, 0, 1, 77), 1, 77},
        {"from the first address taken, not the exact one", cat({NET7, EXACT9}), B9, 0,
         nodeid_of(10, 1, 2, 7)},
        {"IPv6 gives none", inet6_addr_msg(v6("fd00::5"), 64, 3), rec6("fd00::5"), 0, 0},
    };
    for (const NodeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome out = walk({c.datagram}, c.bindnet, c.clear_node_high_bit);
        // Without an address taken the node id would be nothing but fill, so the test stops here.
        // The IPv6 case wants 0, which differs from the fill and so shows that the field was
        // written.
        ASSERT_EQ(out.found, 1);
        EXPECT_EQ(out.boundto.nodeid, c.want);
    }
    // 200 is 0xc8. On a little-endian host the last address byte is the top byte of the integer,
    // and clearing its high bit leaves 0x48, which is 72.
    EXPECT_EQ(nodeid_of(192, 168, 1, 200) & 0x7fffffff, nodeid_of(192, 168, 1, 72))
        << "on this little-endian host the cleared bit is in the last byte";
}

// The scan carries over from one datagram to the next: the network match of
// the first datagram gives the node id, the exact match of the third wins.
TEST(IfaceWalk, ScanSpansDatagrams)
{
    // NET7 sets num to 2 and the node id, OTHER changes nothing, and EXACT9 sets num to 3 and ends
    // the walk, so the done message is never reached.
    const Outcome out = walk({NET7, OTHER, EXACT9, done_msg()}, B9);
    EXPECT_EQ(out.result, END);
    EXPECT_EQ(out.exact, 1);
    EXPECT_EQ(out.num, 3);
    EXPECT_EQ(out.boundto.nodeid, nodeid_of(10, 1, 2, 7));
    const bytes want = v4(10, 1, 2, 9);
    EXPECT_EQ(0, std::memcmp(out.boundto.addr, want.data(), want.size()));

    const Outcome failed = walk({NET7, OTHER, error_msg()}, B9);
    EXPECT_EQ(failed.result, ERROR);
    EXPECT_EQ(failed.num, 2) << "what the network match wrote stands";
}

// A seed that cannot be opened reads as an empty vector, so callers check the size before they
// trust a walk of it. NETIF_CORPUS_DIR has to be defined by the build.
bytes read_seed(const char *name)
{
    std::ifstream in(std::string(NETIF_CORPUS_DIR) + "/" + name, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fuzzer's seeds are real dump datagrams of a namespace holding
// 10.1.2.7/24 and 192.168.1.200/24 on one link and 10.0.0.1/8 on another,
// and fd00::5/64.
TEST(IfaceWalk, CapturedDumps)
{
    const bytes inet = read_seed("inet.bin");
    // Three IPv4 addresses need at least three messages of 40 bytes, so a missing or cut file
    // fails here and not in a confusing way below.
    ASSERT_GE(inet.size(), 3 * EXACT9.size());
    EXPECT_EQ(walk({inet}, rec4(10, 0, 0, 1)).result, END);
    const Outcome net = walk({inet}, rec4(192, 168, 1, 0));
    EXPECT_EQ(net.result, MORE) << "the IPv4 dump keeps NLMSG_DONE in a datagram of its own";
    const bytes want = v4(192, 168, 1, 200);
    EXPECT_EQ(0, std::memcmp(net.boundto.addr, want.data(), want.size()));

    const bytes inet6 = read_seed("inet6.bin");
    ASSERT_FALSE(inet6.empty());
    // Looks at exact and not at the result, because NLMSG_DONE in the same datagram would give END
    // without a match.
    EXPECT_EQ(walk({inet6}, rec6("fd00::5")).exact, 1);
    const Outcome none = walk({inet6}, rec6("fd00::6"));
    EXPECT_EQ(none.found, 0);
    EXPECT_EQ(result_name(none.result), std::string("END"))
        << "this kernel put NLMSG_DONE behind the IPv6 addresses";
}

} // namespace
