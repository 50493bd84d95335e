// The check's datagrams as bytes: what is written, and what is refused.

#include "tools/check/check_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <vector>

namespace
{

check_datagram probe()
{
    check_datagram d;
    std::memset(&d, 0, sizeof(d));
    d.kind = CHECK_KIND_PROBE;
    d.run_id = 0x0102030405060708ULL;
    d.sender = inet_addr("10.77.1.1");
    d.seq = 7;
    d.send_ns = 0x1122334455667788ULL;
    d.interval_us = 100000;
    d.planned = 100;
    d.peers_heard = 3;
    d.heard_count = 2;
    d.heard[0] = 0xAABBCCDD;
    d.heard[1] = 0x01020304;
    return d;
}

check_datagram answer()
{
    check_datagram d;
    std::memset(&d, 0, sizeof(d));
    d.kind = CHECK_KIND_ANSWER;
    d.run_id = 0x0A0B0C0D0E0F1011ULL;
    d.sender = inet_addr("10.77.1.2");
    d.seq = 3;
    d.send_ns = 99;
    d.target = inet_addr("10.77.1.1");
    d.target_seq = 7;
    d.target_run_id = 0x0102030405060708ULL;
    d.target_send_ns = 0x1122334455667788ULL;
    return d;
}

TEST(CheckProbe, AProbeIsWrittenInNetworkOrderAndPaddedToTheSize)
{
    unsigned char out[CHECK_MAX_SIZE];
    ASSERT_EQ(check_encode(probe(), out, 80), 80u);
    const unsigned char head[] = {'T', 'I', 'B', 'C', 1,  1,  0, 2, 1, 2, 3, 4,
                                  5,   6,   7,   8,   10, 77, 1, 1, 0, 0, 0, 7};
    EXPECT_EQ(std::memcmp(out, head, sizeof(head)), 0);
    const unsigned char send_time[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(out + 24, send_time, 8), 0);
    const unsigned char fixed[] = {0, 1, 0x86, 0xA0, 0, 0, 0, 100, 0, 3, 0, 0};
    EXPECT_EQ(std::memcmp(out + 32, fixed, sizeof(fixed)), 0);
    const unsigned char entries[] = {0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4};
    EXPECT_EQ(std::memcmp(out + 44, entries, sizeof(entries)), 0);
    for (std::size_t i = 44 + 2 * CHECK_HEARD_ENTRY_SIZE; i < 80; i++) {
        EXPECT_EQ(out[i], 0) << i;
    }

    check_datagram back;
    ASSERT_EQ(check_decode(out, 80, &back), CHECK_DECODE_OK);
    EXPECT_EQ(back.kind, CHECK_KIND_PROBE);
    EXPECT_EQ(back.run_id, probe().run_id);
    EXPECT_EQ(back.sender, probe().sender);
    EXPECT_EQ(back.seq, 7u);
    EXPECT_EQ(back.send_ns, probe().send_ns);
    EXPECT_EQ(back.interval_us, 100000u);
    EXPECT_EQ(back.planned, 100u);
    EXPECT_EQ(back.peers_heard, 3);
    ASSERT_EQ(back.heard_count, 2);
    EXPECT_EQ(back.heard[0], 0xAABBCCDDu);
    EXPECT_EQ(back.heard[1], 0x01020304u);
}

TEST(CheckProbe, TheHeardListIsCutToTheRoomTheSizeLeaves)
{
    // Past the 44 fixed bytes, one 4-byte entry each.
    const std::pair<std::size_t, std::size_t> rooms[] = {
        {43, 0}, {44, 0}, {47, 0}, {48, 1}, {56, 3}, {64, 5}, {1024, 245}, {4096, 1013}};
    for (const auto &[size, room] : rooms) {
        EXPECT_EQ(check_heard_room(size), room) << size;
    }
    unsigned char out[CHECK_MAX_SIZE];
    check_datagram many = probe();
    many.heard_count = 7;
    for (std::uint32_t i = 0; i < 7; i++) {
        many.heard[i] = 100 + i;
    }
    ASSERT_EQ(check_encode(many, out, 56), 56u);
    check_datagram back;
    ASSERT_EQ(check_decode(out, 56, &back), CHECK_DECODE_OK);
    EXPECT_EQ(back.heard_count, 3);
    EXPECT_EQ(back.heard[2], 102u);
}

TEST(CheckProbe, AnAnswerEchoesTheProbe)
{
    unsigned char out[CHECK_MAX_SIZE];
    ASSERT_EQ(check_encode(answer(), out, 64), 64u);
    EXPECT_EQ(out[5], CHECK_KIND_ANSWER);
    check_datagram back;
    ASSERT_EQ(check_decode(out, 64, &back), CHECK_DECODE_OK);
    EXPECT_EQ(back.kind, CHECK_KIND_ANSWER);
    EXPECT_EQ(back.sender, inet_addr("10.77.1.2"));
    EXPECT_EQ(back.target, inet_addr("10.77.1.1"));
    EXPECT_EQ(back.target_seq, 7u);
    EXPECT_EQ(back.target_run_id, 0x0102030405060708ULL);
    EXPECT_EQ(back.target_send_ns, 0x1122334455667788ULL);
    EXPECT_EQ(back.heard_count, 0);
}

TEST(CheckProbe, SizesOutsideTheKindsBoundsAreNotWritten)
{
    unsigned char out[CHECK_MAX_SIZE + 1];
    EXPECT_EQ(check_encode(answer(), out, CHECK_ANSWER_SIZE - 1), 0u);
    EXPECT_EQ(check_encode(probe(), out, CHECK_PROBE_FIXED_SIZE - 1), 0u);
    EXPECT_EQ(check_encode(probe(), out, CHECK_MAX_SIZE + 1), 0u);
    check_datagram other = probe();
    other.kind = static_cast<check_kind>(3);
    EXPECT_EQ(check_encode(other, out, 64), 0u);
}

TEST(CheckProbe, EveryFieldIsValidated)
{
    struct Case {
        const char *name;
        bool probe;
        std::size_t length; // of the datagram handed to decode
        std::function<void(unsigned char *)> spoil;
        check_decode_result expected;
    };
    const auto set32 = [](unsigned char *p, std::uint32_t v) {
        const std::uint32_t n = htonl(v);
        std::memcpy(p, &n, 4);
    };
    const std::vector<Case> cases = {
        // Sound
        {"probe", true, 64, [](unsigned char *) {}, CHECK_DECODE_OK},
        {"answer", false, 64, [](unsigned char *) {}, CHECK_DECODE_OK},
        {"answer, no padding", false, CHECK_ANSWER_SIZE, [](unsigned char *) {}, CHECK_DECODE_OK},
        // Not a check datagram at all: counted apart, never a peer
        {"totemiba-test's message", true, 9,
         [](unsigned char *p) { std::memcpy(p, "asdfasdf", 9); }, CHECK_DECODE_NOT_CHECK},
        {"empty", true, 0, [](unsigned char *) {}, CHECK_DECODE_NOT_CHECK},
        {"shorter than a header", true, CHECK_HEADER_SIZE - 1, [](unsigned char *) {},
         CHECK_DECODE_NOT_CHECK},
        {"another magic", true, 64, [](unsigned char *p) { p[3] = 'X'; }, CHECK_DECODE_NOT_CHECK},
        {"mckey's uninitialised bytes", true, 100,
         [](unsigned char *p) { std::memset(p, 0xA5, 100); }, CHECK_DECODE_NOT_CHECK},
        // A check datagram with a field out of bounds
        {"version 2", true, 64, [](unsigned char *p) { p[4] = 2; }, CHECK_DECODE_INVALID},
        {"kind 0", true, 64, [](unsigned char *p) { p[5] = 0; }, CHECK_DECODE_INVALID},
        {"kind 3", true, 64, [](unsigned char *p) { p[5] = 3; }, CHECK_DECODE_INVALID},
        {"run id 0", true, 64, [](unsigned char *p) { std::memset(p + 8, 0, 8); },
         CHECK_DECODE_INVALID},
        {"sender 0.0.0.0", true, 64, [](unsigned char *p) { std::memset(p + 16, 0, 4); },
         CHECK_DECODE_INVALID},
        {"sender multicast", true, 64, [&](unsigned char *p) { set32(p + 16, 0xEFFF0101); },
         CHECK_DECODE_INVALID},
        {"probe cut before its fixed part", true, CHECK_PROBE_FIXED_SIZE - 1,
         [](unsigned char *) {}, CHECK_DECODE_INVALID},
        {"heard list longer than the datagram", true, CHECK_PROBE_FIXED_SIZE + 7,
         [](unsigned char *) {}, CHECK_DECODE_INVALID},
        {"heard list beyond the maximum", true, 64,
         [](unsigned char *p) {
             p[6] = 0x04;
             p[7] = 0x00;
         },
         CHECK_DECODE_INVALID},
        {"interval 0", true, 64, [&](unsigned char *p) { set32(p + 32, 0); }, CHECK_DECODE_INVALID},
        {"interval above an hour", true, 64, [&](unsigned char *p) { set32(p + 32, 3600000001u); },
         CHECK_DECODE_INVALID},
        {"sequence not below the planned count", true, 64,
         [&](unsigned char *p) { set32(p + 36, 7); }, CHECK_DECODE_INVALID},
        {"reserved bytes set", true, 64, [](unsigned char *p) { p[43] = 1; }, CHECK_DECODE_INVALID},
        {"answer cut short", false, CHECK_ANSWER_SIZE - 1, [](unsigned char *) {},
         CHECK_DECODE_INVALID},
        {"answer with heard entries", false, 64, [](unsigned char *p) { p[7] = 1; },
         CHECK_DECODE_INVALID},
        {"answer to 0.0.0.0", false, 64, [](unsigned char *p) { std::memset(p + 32, 0, 4); },
         CHECK_DECODE_INVALID},
        {"answer to run 0", false, 64, [](unsigned char *p) { std::memset(p + 40, 0, 8); },
         CHECK_DECODE_INVALID},
        {"longer than any payload", true, CHECK_MAX_SIZE + 1, [](unsigned char *) {},
         CHECK_DECODE_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char bytes[CHECK_MAX_SIZE + 1] = {};
        ASSERT_EQ(check_encode(c.probe ? probe() : answer(), bytes, 64), 64u);
        c.spoil(bytes);
        check_datagram out;
        EXPECT_EQ(check_decode(bytes, c.length, &out), c.expected);
    }
}

} // namespace
