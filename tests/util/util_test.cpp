// Support utilities: service names, name records, wall clock and fatal exits.
#include "util/util.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace
{

// A record on the heap of exactly its own size, so that the sanitizer build
// catches any read beyond the value.
struct FreeDeleter {
    void operator()(zv_name_t *p) const { std::free(p); }
};
using NamePtr = std::unique_ptr<zv_name_t, FreeDeleter>;

// Fills the whole value, then lays `bytes` over its start, cut to the value's size. `length` is
// stored unchecked, so a test can make it disagree with the content: 3, "abcdef" and 'x' give a
// value of "abcdef" followed by x's to the end, with no NUL anywhere.
NamePtr make_name(std::uint16_t length, const std::string &bytes, char fill = '\0')
{
    auto *p = static_cast<zv_name_t *>(std::malloc(sizeof(zv_name_t)));
    if (p == nullptr) {
        ADD_FAILURE() << "out of memory";
        std::abort();
    }
    std::memset(p->value, fill, sizeof(p->value));
    std::memcpy(p->value, bytes.data(), std::min(bytes.size(), sizeof(p->value)));
    p->length = length;
    return NamePtr(p);
}

// ---- servicenames and short_service_name_get ----

TEST(ServiceNames, TableShape)
{
    for (std::size_t i = 0; i < SERVICENAMES_COUNT; i++) {
        const servicename_entry &row = servicenames[i];
        // A row's id has to equal its index; KnownIdsReturnTableText relies on this when it uses
        // the id as a subscript.
        EXPECT_EQ(row.id, static_cast<std::int32_t>(i));
        ASSERT_NE(row.name, nullptr) << i;
        ASSERT_GT(std::strlen(row.name), 0u) << i;
        for (const char *c = row.name; *c != '\0'; c++) {
            EXPECT_TRUE(*c >= 'A' && *c <= 'Z') << row.name;
        }
    }
    // The table has one more row than SERVICENAMES_COUNT, so this subscript is within the array.
    EXPECT_EQ(servicenames[SERVICENAMES_COUNT].name, nullptr);
    EXPECT_EQ(servicenames[SERVICENAMES_COUNT].id, -1);
}

TEST(ServiceNames, KnownIdsReturnTableText)
{
    char buf[16] = "untouched";
    for (std::int32_t id = 0; id < static_cast<std::int32_t>(SERVICENAMES_COUNT); id++) {
        // Both sides are char pointers, so EXPECT_EQ compares addresses: the result has to be the
        // table's own text and not a copy in buf.
        EXPECT_EQ(short_service_name_get(id, buf, sizeof(buf)), servicenames[id].name) << id;
    }
    EXPECT_STREQ(buf, "untouched");
    // Ids 17 and 2 carry the same text. It is compared by content, since two rows need not share
    // one pointer.
    EXPECT_STREQ(short_service_name_get(17, buf, sizeof(buf)),
                 short_service_name_get(2, buf, sizeof(buf)));
}

TEST(ServiceNames, UnknownIdsAsDecimal)
{
    struct Case {
        std::int32_t id;
        std::size_t size;
        const char *want;
    };
    // A size of n leaves room for n - 1 characters and the NUL, so 123 gives "1" with size 2 and
    // an empty text with size 1. The last two rows are the ends of the 32-bit range; the longest
    // result, a sign and ten digits, needs 12 bytes with its NUL.
    const Case cases[] = {
        {18, 16, "18"},
        {-1, 16, "-1"}, // the closing row's id is never compared
        {123, 2, "1"},  // cut to the buffer, terminated
        {123, 1, ""},
        {-2147483647 - 1, 16, "-2147483648"},
        {2147483647, 16, "2147483647"},
    };
    for (const Case &c : cases) {
        char buf[16];
        // The filler makes any byte written past c.size show up in the loop below.
        std::memset(buf, 'x', sizeof(buf));
        const char *got = short_service_name_get(c.id, buf, c.size);
        EXPECT_EQ(got, buf) << c.id;
        EXPECT_STREQ(got, c.want) << c.id;
        // Nothing written beyond the size given.
        for (std::size_t i = c.size; i < sizeof(buf); i++) {
            EXPECT_EQ(buf[i], 'x') << c.id << " at " << i;
        }
    }
}

// ---- setzv_name_t ----

TEST(SetName, ShortText)
{
    zv_name_t n;
    // Starting from 0xEE bytes means the zeros found after the text must have been written by the
    // call itself.
    std::memset(&n, 0xEE, sizeof(n));
    setzv_name_t(&n, "abc");
    EXPECT_EQ(n.length, 3);
    EXPECT_EQ(std::memcmp(n.value, "abc", 3), 0);
    for (std::size_t i = 3; i < ZV_NAME_MAX; i++) {
        EXPECT_EQ(n.value[i], '\0') << i;
    }
}

TEST(SetName, LengthsAtAndBeyondCapacity)
{
    struct Case {
        std::size_t text_len;
        std::uint16_t want_len;
    };
    // At most 255 bytes are kept, one fewer than the value holds, which leaves room for a NUL.
    // Texts of 256 and 300 bytes are therefore both stored with length 255.
    const Case cases[] = {{0, 0}, {254, 254}, {255, 255}, {256, 255}, {300, 255}};
    for (const Case &c : cases) {
        std::string text(c.text_len, 'q');
        for (std::size_t i = 0; i < text.size(); i++) {
            // A running alphabet shows bytes copied from a wrong offset, which a text of one
            // repeated letter would hide.
            text[i] = static_cast<char>('a' + i % 26);
        }
        zv_name_t n;
        std::memset(&n, 0xEE, sizeof(n));
        setzv_name_t(&n, text.c_str());
        EXPECT_EQ(n.length, c.want_len) << c.text_len;
        EXPECT_EQ(std::memcmp(n.value, text.data(), c.want_len), 0) << c.text_len;
        for (std::size_t i = c.want_len; i < ZV_NAME_MAX; i++) {
            EXPECT_EQ(n.value[i], '\0') << c.text_len << " at " << i;
        }
    }
}

// ---- getzv_name_t ----

TEST(GetName, CopiesWhenNotTerminatedAtLength)
{
    // The byte at index 3 is 'd' and not a NUL, so the value cannot be returned as a C string of
    // length 3.
    NamePtr n = make_name(3, "abcdef", 'x');
    const char *got = getzv_name_t(n.get());
    EXPECT_STREQ(got, "abc");
    EXPECT_NE(got, n->value) << "copied into the static area";
}

TEST(GetName, ReturnsValueWhenTerminatedAtLength)
{
    // The explicit count of 7 keeps the NUL and the bytes after it, which the plain literal would
    // lose. The value then has its NUL at index 3, exactly at its length, and the pointer comes
    // back without a copy.
    NamePtr n = make_name(3, std::string("abc\0def", 7), 'x');
    EXPECT_EQ(getzv_name_t(n.get()), n->value);
}

TEST(GetName, OverlongLengthGivesFirst255Bytes)
{
    for (std::uint16_t length : {std::uint16_t{255}, std::uint16_t{256}, std::uint16_t{65535}}) {
        // All of the value is 'y' with no NUL, so even length 255 needs a copy. Lengths 256 and
        // 65535 are cut to 255 characters.
        NamePtr n = make_name(length, "", 'y');
        const char *got = getzv_name_t(n.get());
        EXPECT_NE(got, n->value) << length;
        EXPECT_EQ(std::string(got), std::string(255, 'y')) << length;
    }
}

TEST(GetName, StaticAreaClearedBetweenCalls)
{
    NamePtr longer = make_name(10, "0123456789", 'x');
    NamePtr shorter = make_name(2, "ab", 'x');
    // Each result is checked before the next call, because both calls use the same static area.
    // The longer name goes first on purpose: if its bytes stayed behind, the second result would
    // read "ab23456789".
    EXPECT_STREQ(getzv_name_t(longer.get()), "0123456789");
    EXPECT_STREQ(getzv_name_t(shorter.get()), "ab");
}

// ---- name_match and zv_name_tisEqual ----

TEST(NameMatch, Table)
{
    struct Case {
        std::uint16_t len_a;
        std::string a;
        std::uint16_t len_b;
        std::string b;
        int want;
        const char *what;
    };
    // Rows shorter than the value are padded with the same 'x' in both records, so in "lengths
    // differ" the first four bytes agree ("abcx") and only the length can give 0. In the row with
    // a shared NUL the bytes after it differ, yet the names match, because comparison stops there.
    // From 257 on the answer is 0 although the contents are identical.
    const Case cases[] = {
        {3, "abc", 3, "abc", 1, "same name"},
        {3, "abc", 4, "abc", 0, "lengths differ"},
        {3, "abc", 3, "abd", 0, "values differ"},
        {3, "abcX", 3, "abcY", 1, "bytes beyond length ignored"},
        {4, std::string("ab\0x", 4), 4, std::string("ab\0y", 4), 1, "ends at a shared NUL"},
        {0, "p", 0, "q", 1, "empty names"},
        // The value holds 256 bytes: a full value is compared to its last byte.
        {256, std::string(256, 'm'), 256, std::string(256, 'm'), 1, "full values"},
        {256, std::string(256, 'm'), 256, std::string(255, 'm') + "n", 0,
         "full values differ in the last byte"},
        // A length beyond the value names bytes the record does not have.
        {257, std::string(256, 'm'), 257, std::string(256, 'm'), 0, "one byte beyond the value"},
        {300, std::string(256, 'm'), 300, std::string(256, 'm'), 0, "length 300"},
        {65535, std::string(256, 'm'), 65535, std::string(256, 'm'), 0, "largest length"},
    };
    for (const Case &c : cases) {
        NamePtr a = make_name(c.len_a, c.a, 'x');
        NamePtr b = make_name(c.len_b, c.b, 'x');
        EXPECT_EQ(name_match(a.get(), b.get()), c.want) << c.what;
        // The order of the two names must not matter.
        EXPECT_EQ(name_match(b.get(), a.get()), c.want) << c.what << " (swapped)";
    }
}

TEST(NameIsEqual, Table)
{
    struct Case {
        std::uint16_t length;
        std::string value;
        std::string text;
        int want;
        const char *what;
    };
    // In the last three rows the text is exactly as long as the record's length says (257, 300 and
    // 65535), and the stored 256 bytes all agree with it. Neither a length check nor a comparison
    // of the stored bytes would give 0 there; the result has to come from the length passing the
    // value's size.
    const Case cases[] = {
        {3, "abc", "abc", 1, "same text"},
        {3, "abc", "abcd", 0, "text longer"},
        {3, "abc", "ab", 0, "text shorter"},
        {3, "abd", "abc", 0, "bytes differ"},
        {3, "abcdef", "abc", 1, "value not terminated"},
        {0, "", "", 1, "empty"},
        {255, std::string(255, 'z'), std::string(255, 'z'), 1, "longest stored name"},
        {256, std::string(256, 'z'), std::string(256, 'z'), 1, "full value, no NUL"},
        {256, std::string(255, 'z') + "y", std::string(256, 'z'), 0, "full value, last byte"},
        // A text longer than the value is never equal, whatever the length says.
        {257, std::string(256, 'z'), std::string(257, 'z'), 0, "one byte beyond the value"},
        {300, std::string(256, 'z'), std::string(256, 'z') + std::string(44, 'q'), 0,
         "length 300, the text goes on past the value"},
        {65535, std::string(256, 'z'), std::string(65535, 'z'), 0, "largest length"},
    };
    for (const Case &c : cases) {
        NamePtr n = make_name(c.length, c.value, 'x');
        EXPECT_EQ(zv_name_tisEqual(n.get(), c.text.c_str()), c.want) << c.what;
    }
}

TEST(NameIsEqual, StoredNameEqualsWhatWasKept)
{
    std::string text(300, 'k');
    for (std::size_t i = 0; i < text.size(); i++) {
        text[i] = static_cast<char>('a' + i % 26);
    }
    zv_name_t n;
    setzv_name_t(&n, text.c_str());
    // Of the 300 characters 255 were stored, so the full text no longer matches, its first 255 do,
    // and 254 are one too few.
    EXPECT_EQ(zv_name_tisEqual(&n, text.c_str()), 0) << "the text was cut";
    EXPECT_EQ(zv_name_tisEqual(&n, text.substr(0, 255).c_str()), 1);
    EXPECT_EQ(zv_name_tisEqual(&n, text.substr(0, 254).c_str()), 0);
}

// ---- clust_time_now ----

std::uint64_t realtime_ns()
{
    timespec ts;
    EXPECT_EQ(clock_gettime(CLOCK_REALTIME, &ts), 0);
    // The cast comes before the multiplication so that the product is worked out in unsigned 64
    // bits.
    return static_cast<std::uint64_t>(ts.tv_sec) * NSEC_PER_SEC +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

TEST(ClustTime, WithinWallClockBracket)
{
    // The reading under test falls between two finer ones. With `before` at 1000000700 ns, a
    // reading in whole microseconds may be 1000000000, so the lower bound has to be rounded down
    // in the same way.
    const std::uint64_t before = realtime_ns();
    const std::uint64_t now = clust_time_now();
    const std::uint64_t after = realtime_ns();
    // The clock is read in microseconds.
    EXPECT_GE(now, before / NSEC_PER_USEC * NSEC_PER_USEC);
    // No rounding is needed on this side: cutting to microseconds can only make the reading
    // smaller.
    EXPECT_LE(now, after);
    EXPECT_EQ(now % NSEC_PER_USEC, 0u);
}

// Nanoseconds of a reading, worked out apart from the code under test.
std::uint64_t chrono_ns(const timeval &tv)
{
    // The sum has microsecond resolution, so turning it into nanoseconds loses nothing.
    const auto since_epoch =
        std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

TEST(ClustTime, FromTimevalOfFixedAndRealReadings)
{
    timeval real = {};
    ASSERT_EQ(gettimeofday(&real, nullptr), 0);
    struct Case {
        timeval tv;
        std::uint64_t want;
        const char *what;
    };
    // The second row works out as 1 * 1000000000 + 500000 * 1000. The row with 4294967296 seconds,
    // which is 2 to the 32nd, would come out as 999999000 if the seconds passed through a 32-bit
    // type.
    const Case cases[] = {
        {{0, 0}, 0, "the epoch"},
        {{1, 500000}, 1500000000ULL, "1.5 s after the epoch"},
        {{0, 999999}, 999999000ULL, "microseconds only"},
        {{4294967296, 999999},
         4294967296ULL * NSEC_PER_SEC + 999999000ULL,
         "seconds beyond 32 bits"},
        {real, chrono_ns(real), "a reading of the wall clock"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(clust_time_from_timeval(c.tv), c.want) << c.what;
    }
}

TEST(ClustTime, NowIsGettimeofdayInNanoseconds)
{
    timeval before = {};
    timeval after = {};
    ASSERT_EQ(gettimeofday(&before, nullptr), 0);
    const std::uint64_t now = clust_time_now();
    ASSERT_EQ(gettimeofday(&after, nullptr), 0);
    // Both bounds come from the same microsecond clock call, so unlike in WithinWallClockBracket
    // neither needs rounding.
    EXPECT_GE(now, chrono_ns(before));
    EXPECT_LE(now, chrono_ns(after));
}

// ---- fatal exits ----

TEST(FatalExitDeathTest, ExitErrorPrintsAndExits)
{
    // In this style the child runs the test program afresh instead of going on from a bare fork.
    // Its standard output is flushed before being pointed at standard error, so earlier text does
    // not land in the output under test; StrEq compares all of that output and one stray line
    // would fail it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The message goes to standard output; send it where the matcher looks.
    EXPECT_EXIT(
        {
            std::fflush(stdout);
            dup2(STDERR_FILENO, STDOUT_FILENO);
            _zarvel_exit_error(3, "main", 42);
        },
        ::testing::ExitedWithCode(3),
        ::testing::StrEq("Zarvel Cluster Engine exiting with status 3 at main:42.\n"));
}

TEST(FatalExit, MessageReachesRedirectedStdout)
{
    // A file, so standard output is fully buffered: the exit must flush it.
    char path[] = "/tmp/util_test_stdout_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The open descriptor keeps the file usable, and with its name gone nothing is left behind
    // when a later assertion ends the test early.
    unlink(path);
    std::fflush(stdout); // nothing of ours pending in the child's copy
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Redirects only the child. The child must end inside this branch: if it returned, a
        // second copy of the test program would run on.
        dup2(fd, STDOUT_FILENO);
        _zarvel_exit_error(7, "file.c", 0);
    }
    int status = 0;
    // Waiting for the child also makes sure that its message is in the file before it is read.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    char buf[128] = {};
    // The child's standard output shares this descriptor's file offset, which its writing moved to
    // the end, so a plain read would find nothing. Reading one byte less than the buffer keeps the
    // closing NUL.
    const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
    close(fd);
    ASSERT_GT(n, 0);
    EXPECT_STREQ(buf, "Zarvel Cluster Engine exiting with status 7 at file.c:0.\n");
}

TEST(FatalExitDeathTest, OutOfMemoryAsserts)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is matched against the text assert prints, so it depends on the source path, the
    // function name and the exact expression; the line number is left open. A build with NDEBUG
    // has no such text to match.
    EXPECT_EXIT(_zarvel_out_of_memory_error(), ::testing::KilledBySignal(SIGABRT),
                "util/util\\.cpp:[0-9]+: .*_zarvel_out_of_memory_error.*"
                "Assertion `0==1' failed");
}

} // namespace
