// The check's probes as bytes: what is written, and what is refused.

#include "check/check_probe.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <functional>
#include <vector>

namespace
{

// Checks that the probe encoder and decoder agree on one byte layout and refuse what lies outside
// it. A single builder makes a sound probe with two report blocks; the tests encode it, compare
// bytes at fixed offsets, decode it again, or change a copy so that a bound is crossed. The
// builder returns a fresh value on each call, so a test may alter its copy freely. Its numbers are
// tied to the expected bytes and to the table of spoiled datagrams, so a change here must be
// carried into both.
check_datagram probe()
{
    check_datagram d;
    // Blocks past the two set below hold zeros instead of stack contents, so raising block_count
    // in a copy never exposes indeterminate values.
    std::memset(&d, 0, sizeof(d));
    d.kind = CHECK_KIND_PROBE;
    d.size_index = 1;
    d.size_count = 3;
    d.run_id = 0x0102030405060708ULL;
    // inet_addr already gives network order, so the bytes in memory read 10, 77, 1, 1, just as the
    // test expects them on the wire.
    d.sender = inet_addr("10.77.1.1");
    d.seq = 7;
    d.send_ns = 0x1122334455667788ULL;
    d.interval_us = 100000;
    d.planned = 100;
    d.peers_heard = 3;
    d.mtu = 1024;
    d.block_count = 2;
    // The sizes passed must be among the sizes heard: 0x05 lies within 0x07. A passed bit outside
    // the heard ones makes the decoder refuse the datagram.
    d.blocks[0] = {0xAABBCCDD, 90, 3, 0x1234, 0x07, 0x05, 1500};
    d.blocks[1] = {0x01020304, 1, 0, 0, 0x01, 0x01, CHECK_HOLD_NONE};
    return d;
}

TEST(CheckProbe, AProbeIsWrittenInNetworkOrderAndPaddedToTheSize)
{
    unsigned char out[CHECK_MAX_SIZE];
    ASSERT_EQ(check_encode(probe(), out, 100), 100u);
    // Byte 6 is the block count, 2. Byte 7 packs two fields: size_index 1 in the high four bits
    // and size_count 3 in the low four give 0x13. The run id follows at 8, the sender at 16 and
    // the sequence at 20.
    const unsigned char head[] = {
        'T', 'I', 'B', 'C', CHECK_VERSION, 1, 2, 0x13, 1, 2, 3, 4, 5, 6, 7, 8, 10, 77, 1, 1,
        0,   0,   0,   7};
    EXPECT_EQ(std::memcmp(out, head, sizeof(head)), 0);
    const unsigned char send_time[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    EXPECT_EQ(std::memcmp(out + 24, send_time, 8), 0);
    // From byte 32: the interval 100000 is 0x000186A0, then planned 100, peers_heard 3 in two
    // bytes, and the MTU 1024 as 0x0400. That ends the fixed part at byte 44.
    const unsigned char fixed[] = {0, 1, 0x86, 0xA0, 0, 0, 0, 100, 0, 3, 0x04, 0x00};
    EXPECT_EQ(std::memcmp(out + 32, fixed, sizeof(fixed)), 0);
    const unsigned char block[] = {0xAA, 0xBB, 0xCC, 0xDD, 0, 0, 0, 90, 0,    0,
                                   0,    3,    0x12, 0x34, 7, 5, 0, 0,  0x05, 0xDC};
    EXPECT_EQ(std::memcmp(out + 44, block, sizeof(block)), 0);
    // Two blocks end at 44 + 2 * 20 = 84, so bytes 84 to 99 are padding. The buffer was never
    // initialised, so the encoder itself has to write these zeros.
    for (std::size_t i = 44 + 2 * CHECK_BLOCK_SIZE; i < 100; i++) {
        EXPECT_EQ(out[i], 0) << i;
    }

    check_datagram back;
    // An assertion rather than an expectation, because back is uninitialised and its fields mean
    // something only after a successful decode.
    ASSERT_EQ(check_decode(out, 100, &back), CHECK_DECODE_OK);
    EXPECT_EQ(back.kind, CHECK_KIND_PROBE);
    EXPECT_EQ(back.size_index, 1);
    EXPECT_EQ(back.size_count, 3);
    EXPECT_EQ(back.run_id, probe().run_id);
    EXPECT_EQ(back.sender, probe().sender);
    EXPECT_EQ(back.seq, 7u);
    EXPECT_EQ(back.send_ns, probe().send_ns);
    EXPECT_EQ(back.interval_us, 100000u);
    EXPECT_EQ(back.planned, 100u);
    EXPECT_EQ(back.peers_heard, 3);
    EXPECT_EQ(back.mtu, 1024);
    ASSERT_EQ(back.block_count, 2);
    EXPECT_EQ(back.blocks[0].run_low, 0xAABBCCDDu);
    EXPECT_EQ(back.blocks[0].received, 90u);
    EXPECT_EQ(back.blocks[0].lost, 3u);
    EXPECT_EQ(back.blocks[0].echo_seq_low, 0x1234);
    EXPECT_EQ(back.blocks[0].sizes_heard, 7);
    EXPECT_EQ(back.blocks[0].sizes_passed, 5);
    EXPECT_EQ(back.blocks[0].hold_us, 1500u);
    EXPECT_EQ(back.blocks[1].hold_us, CHECK_HOLD_NONE);
}

TEST(CheckProbe, TheReportBlocksAreCutToTheRoomTheSizeLeaves)
{
    // Past the 44 fixed bytes, one 20-byte block each.
    const std::pair<std::size_t, std::size_t> rooms[] = {{43, 0}, {44, 0},    {63, 0},    {64, 1},
                                                         {84, 2}, {1024, 49}, {4096, 202}};
    // The room is the whole number of blocks: 63 leaves 19 bytes and so none, 1024 leaves 980 and
    // so 49, 4096 leaves 4052 and so 202 with 12 bytes over. The 43 case guards the unsigned
    // subtraction, which would wrap to a huge room if sizes below 44 were not handled first.
    for (const auto &[size, room] : rooms) {
        EXPECT_EQ(check_block_room(size), room) << size;
    }
    EXPECT_EQ(CHECK_MIN_SIZE, 64u);
    unsigned char out[CHECK_MAX_SIZE];
    check_datagram many = probe();
    // Too many blocks for the size is no error: the encoder keeps the first ones that fit and
    // writes the reduced count. At 84 bytes, 2 of the 7 remain, with run_low 100 and 101.
    many.block_count = 7;
    for (std::uint32_t i = 0; i < 7; i++) {
        many.blocks[i] = {100 + i, 1, 0, 0, 1, 1, 0};
    }
    ASSERT_EQ(check_encode(many, out, 84), 84u);
    check_datagram back;
    ASSERT_EQ(check_decode(out, 84, &back), CHECK_DECODE_OK);
    EXPECT_EQ(back.block_count, 2);
    EXPECT_EQ(back.blocks[1].run_low, 101u);
}

// A run id's high bits name its check: the tag of the same text is the same
// on every host, of another text another, and never the "no tag" 0.
TEST(CheckProbe, ARunIdCarriesItsChecksTagAboveItsOwnRandomBits)
{
    // The tag is the top 24 bits of the 64-bit run id, so the lower 40 bits, 0x0405060708 here, do
    // not affect it.
    EXPECT_EQ(check_run_tag(0x0102030405060708ULL), 0x010203u);
    EXPECT_EQ(check_run_tag(0x00000000AAAA0001ULL), 0u);
    const char *texts[] = {"slurm:4242.0", "slurm:4242.1", "slurm:4243.0", "a", "b", "ops-1"};
    std::vector<std::uint32_t> tags;
    for (const char *text : texts) {
        const std::uint32_t tag = check_tag_of(text);
        EXPECT_NE(tag, 0u) << text;
        EXPECT_LT(tag, 1u << CHECK_TAG_BITS) << text;
        EXPECT_EQ(check_tag_of(text), tag) << text;
        // Compares with the tags of all earlier texts, so every pair in the list is covered,
        // including job steps that differ in one digit.
        for (std::uint32_t other : tags) {
            EXPECT_NE(tag, other) << text;
        }
        tags.push_back(tag);
    }
}

TEST(CheckProbe, ProbesOutsideTheBoundsAreNotWritten)
{
    // One byte above the maximum, so that the oversized request below still names a length the
    // buffer really has.
    unsigned char out[CHECK_MAX_SIZE + 1];
    EXPECT_EQ(check_encode(probe(), out, CHECK_PROBE_FIXED_SIZE - 1), 0u);
    EXPECT_EQ(check_encode(probe(), out, CHECK_MAX_SIZE + 1), 0u);
    // The size of 64 used from here on is acceptable in itself, so a return of 0 comes from the
    // altered field.
    check_datagram other = probe();
    other.kind = static_cast<check_kind>(2);
    EXPECT_EQ(check_encode(other, out, 64), 0u);
    check_datagram slot = probe();
    // Slots count from 0, so with size_count 3 the last valid index is 2.
    slot.size_index = 3;
    EXPECT_EQ(check_encode(slot, out, 64), 0u);
    // Index 3 is now below the count, which leaves the limit of 8 sizes as the reason for refusal.
    slot.size_count = 9;
    EXPECT_EQ(check_encode(slot, out, 64), 0u);
}

TEST(CheckProbe, EveryFieldIsValidated)
{
    struct Case {
        const char *name;
        std::size_t length; // of the datagram handed to decode
        // Edits the encoded bytes in place. Cases about length alone leave them untouched and rely
        // on the length field.
        std::function<void(unsigned char *)> spoil;
        check_decode_result expected;
    };
    // Takes the value in host order and stores it big-endian, as the wire has it. The copy avoids
    // assuming that p is aligned for a 32-bit access.
    const auto set32 = [](unsigned char *p, std::uint32_t v) {
        const std::uint32_t n = htonl(v);
        std::memcpy(p, &n, 4);
    };
    // Offsets are those of the layout test above. For example, planned at 36 set to 7 fails
    // because seq is also 7 and must be below it; byte 44 + 15 is the first block's sizes_passed,
    // where 0x08 is not within the heard 0x07; and 44 + 20 + 7 = 71 bytes cannot hold the 84 that
    // two blocks need.
    const std::vector<Case> cases = {
        // Sound
        {"probe", 100, [](unsigned char *) {}, CHECK_DECODE_OK},
        {"probe, no padding", CHECK_PROBE_FIXED_SIZE + 2 * CHECK_BLOCK_SIZE, [](unsigned char *) {},
         CHECK_DECODE_OK},
        {"MTU not known", 100, [](unsigned char *p) { p[42] = p[43] = 0; }, CHECK_DECODE_OK},
        // Not a check datagram at all: counted apart, never a peer
        {"totemiba-test's message", 9, [](unsigned char *p) { std::memcpy(p, "asdfasdf", 9); },
         CHECK_DECODE_NOT_CHECK},
        {"empty", 0, [](unsigned char *) {}, CHECK_DECODE_NOT_CHECK},
        {"shorter than its magic and version", CHECK_PREFIX_SIZE - 1, [](unsigned char *) {},
         CHECK_DECODE_NOT_CHECK},
        {"another magic", 100, [](unsigned char *p) { p[3] = 'X'; }, CHECK_DECODE_NOT_CHECK},
        {"mckey's uninitialised bytes", 100, [](unsigned char *p) { std::memset(p, 0xA5, 100); },
         CHECK_DECODE_NOT_CHECK},
        // Another version: counted, its fields not read
        {"version 1", 100, [](unsigned char *p) { p[4] = 1; }, CHECK_DECODE_OTHER_VERSION},
        {"the next version, short", CHECK_PREFIX_SIZE,
         [](unsigned char *p) { p[4] = CHECK_VERSION + 1; }, CHECK_DECODE_OTHER_VERSION},
        {"this version, cut after its version", CHECK_PREFIX_SIZE, [](unsigned char *) {},
         CHECK_DECODE_INVALID},
        // A check datagram with a field out of bounds
        {"kind 0", 100, [](unsigned char *p) { p[5] = 0; }, CHECK_DECODE_INVALID},
        {"kind 2 (the answers of version 1)", 100, [](unsigned char *p) { p[5] = 2; },
         CHECK_DECODE_INVALID},
        {"size slot beyond the list", 100, [](unsigned char *p) { p[7] = 0x33; },
         CHECK_DECODE_INVALID},
        {"no sizes", 100, [](unsigned char *p) { p[7] = 0x00; }, CHECK_DECODE_INVALID},
        {"more than 8 sizes", 100, [](unsigned char *p) { p[7] = 0x09; }, CHECK_DECODE_INVALID},
        {"run id 0", 100, [](unsigned char *p) { std::memset(p + 8, 0, 8); }, CHECK_DECODE_INVALID},
        {"sender 0.0.0.0", 100, [](unsigned char *p) { std::memset(p + 16, 0, 4); },
         CHECK_DECODE_INVALID},
        {"sender multicast", 100, [&](unsigned char *p) { set32(p + 16, 0xEFFF0101); },
         CHECK_DECODE_INVALID},
        {"cut before its fixed part", CHECK_PROBE_FIXED_SIZE - 1, [](unsigned char *) {},
         CHECK_DECODE_INVALID},
        {"blocks longer than the datagram", CHECK_PROBE_FIXED_SIZE + CHECK_BLOCK_SIZE + 7,
         [](unsigned char *) {}, CHECK_DECODE_INVALID},
        {"blocks beyond the maximum", 100, [](unsigned char *p) { p[6] = 203; },
         CHECK_DECODE_INVALID},
        {"interval 0", 100, [&](unsigned char *p) { set32(p + 32, 0); }, CHECK_DECODE_INVALID},
        {"interval above an hour", 100, [&](unsigned char *p) { set32(p + 32, 3600000001u); },
         CHECK_DECODE_INVALID},
        {"sequence not below the planned count", 100, [&](unsigned char *p) { set32(p + 36, 7); },
         CHECK_DECODE_INVALID},
        {"an MTU below the smallest probe", 100,
         [](unsigned char *p) {
             // Bytes 42 and 43 together read 32: not the 0 that means unknown, yet below the 64
             // bytes of the smallest probe.
             p[42] = 0;
             p[43] = 32;
         },
         CHECK_DECODE_INVALID},
        // A port's MTU is one of five; anything else no port has.
        {"MTU 256", 100, [](unsigned char *p) { p[42] = 1, p[43] = 0; }, CHECK_DECODE_OK},
        {"MTU 4096", 100, [](unsigned char *p) { p[42] = 16, p[43] = 0; }, CHECK_DECODE_OK},
        {"MTU 65", 100, [](unsigned char *p) { p[42] = 0, p[43] = 65; }, CHECK_DECODE_INVALID},
        {"MTU 1023", 100, [](unsigned char *p) { p[42] = 3, p[43] = 0xFF; }, CHECK_DECODE_INVALID},
        {"MTU 9000", 100, [](unsigned char *p) { p[42] = 0x23, p[43] = 0x28; },
         CHECK_DECODE_INVALID},
        {"MTU 65535", 100, [](unsigned char *p) { p[42] = p[43] = 0xFF; }, CHECK_DECODE_INVALID},
        {"sender 0.1.2.3", 100, [&](unsigned char *p) { set32(p + 16, 0x00010203); },
         CHECK_DECODE_INVALID},
        {"sender reserved", 100, [&](unsigned char *p) { set32(p + 16, 0xF0000001); },
         CHECK_DECODE_INVALID},
        {"sender broadcast", 100, [&](unsigned char *p) { set32(p + 16, 0xFFFFFFFF); },
         CHECK_DECODE_INVALID},
        {"a block about no probe received", 100, [&](unsigned char *p) { set32(p + 48, 0); },
         CHECK_DECODE_INVALID},
        {"a size passed that was not heard", 100, [](unsigned char *p) { p[44 + 15] = 0x08; },
         CHECK_DECODE_INVALID},
        {"longer than any payload", CHECK_MAX_SIZE + 1, [](unsigned char *) {},
         CHECK_DECODE_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Encoded anew for each case, so no edit carries over to the next. The zeroed extra space
        // lets the longest case hand over CHECK_MAX_SIZE + 1 readable bytes.
        unsigned char bytes[CHECK_MAX_SIZE + 1] = {};
        ASSERT_EQ(check_encode(probe(), bytes, 100), 100u);
        // Spoiling comes after encoding because the encoder refuses some of these values itself,
        // such as kind 2, and would leave nothing to decode.
        c.spoil(bytes);
        check_datagram out;
        EXPECT_EQ(check_decode(bytes, c.length, &out), c.expected);
    }
}

} // namespace
