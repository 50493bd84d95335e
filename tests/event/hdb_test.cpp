// Handle database: stamps, slot reuse, the wildcard stamp, references and
// the destructor's moment, out of memory, the put-below-zero assertion.
#include "event/hdb.h"
#include "tests/support/alloc_hook.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace
{

// A stamp half with all bits set. The cases below expect it to match a live slot whatever stamp
// that slot carries, so a test can address a slot by index alone.
constexpr std::uint32_t STAMP_ANY = 0xFFFFFFFFu;
constexpr int INSTANCE_SIZE = 64;

std::uint32_t stamp_of(hdb_handle_t handle)
{
    // The stamp is the upper 32 bits: 0x0000000500000002 gives 5 here and 2 in index_of.
    return static_cast<std::uint32_t>(handle >> 32);
}
std::uint32_t index_of(hdb_handle_t handle)
{
    return static_cast<std::uint32_t>(handle);
}
hdb_handle_t make_handle(std::uint32_t stamp, std::uint32_t index)
{
    // The cast has to come before the shift, as shifting a 32-bit value by 32 is undefined. The
    // index is unsigned, so 0x80000000 is not sign-extended into the stamp half.
    return (static_cast<hdb_handle_t>(stamp) << 32) | index;
}

// Instances in the order their destructor ran. It is a global because record_destructor gets no
// context argument, and SetUp clears it so that no test sees another's entries.
std::vector<void *> destroyed;
void record_destructor(void *instance)
{
    destroyed.push_back(instance);
}

// Each test gets its own database, starting from the static initializer. TearDown expects every
// slot to be EMPTY, so a test has to give back each reference and handle it made.
class HdbTest : public ::testing::Test
{
  protected:
    void SetUp() override { destroyed.clear(); }
    void TearDown() override
    {
        // A test that ended early through an ASSERT may have left a failure armed; it must not
        // reach the next test.
        alloc_hook::fail_after(-1);
        for (std::uint32_t i = 0; i < db.handle_count; i++) {
            EXPECT_EQ(db.handles[i].state, HDB_HANDLE_STATE_EMPTY)
                << "slot " << i << " left in use";
            free(db.handles[i].instance);
        }
        free(db.handles);
        // The flag goes from 1 to 0 at the first create. While it is still set there is no
        // initialised mutex to destroy.
        if (db.lock_init_pending == 0) {
            pthread_mutex_destroy(&db.lock);
        }
    }

    hdb_handle_t create()
    {
        hdb_handle_t handle = 0;
        EXPECT_EQ(hdb_handle_create(&db, INSTANCE_SIZE, &handle), 0);
        return handle;
    }

    // The get's result; on success the reference is given back at once.
    int get_put(hdb_handle_t handle)
    {
        // Starts as its own address, which is not null, so the check after a refused get shows
        // that the call itself wrote the null.
        void *instance = &instance;
        const int res = hdb_handle_get(&db, handle, &instance);
        if (res == 0) {
            EXPECT_NE(instance, nullptr);
            EXPECT_EQ(hdb_handle_put(&db, handle), 0);
        } else {
            EXPECT_EQ(errno, EBADF);
            EXPECT_EQ(instance, nullptr) << "a failed get leaves a null instance";
        }
        return res;
    }

    hdb_handle_database db = HDB_DATABASE_INITIALIZER;
};

TEST_F(HdbTest, FirstHandleIsStampInHighHalfAndIndexZero)
{
    EXPECT_EQ(db.lock_init_pending, 1u);
    const hdb_handle_t handle = create();
    EXPECT_EQ(db.lock_init_pending, 0u);
    EXPECT_EQ(index_of(handle), 0u);
    EXPECT_NE(stamp_of(handle), 0u);
    EXPECT_NE(stamp_of(handle), STAMP_ANY);
    ASSERT_EQ(db.handle_count, 1u);
    EXPECT_EQ(db.handles[0].stamp, stamp_of(handle));
    EXPECT_EQ(db.handles[0].state, HDB_HANDLE_STATE_ACTIVE);
    // This one reference is the creator's; hdb_handle_destroy gives it back.
    EXPECT_EQ(db.handles[0].ref_count, 1);
    EXPECT_EQ(hdb_handle_destroy(&db, handle), 0);
}

TEST_F(HdbTest, InstanceIsZeroFilledEvenInReusedMemory)
{
    for (int round = 0; round < 3; round++) {
        const hdb_handle_t handle = create();
        void *instance = nullptr;
        ASSERT_EQ(hdb_handle_get(&db, handle, &instance), 0);
        const auto *bytes = static_cast<const unsigned char *>(instance);
        for (int i = 0; i < INSTANCE_SIZE; i++) {
            ASSERT_EQ(bytes[i], 0) << "byte " << i << " in round " << round;
        }
        // Dirties the block before it is released, so a later round that gets the same memory
        // would find 0xA5 bytes if creation did not clear it.
        std::memset(instance, 0xA5, INSTANCE_SIZE);
        EXPECT_EQ(hdb_handle_put(&db, handle), 0);
        EXPECT_EQ(hdb_handle_destroy(&db, handle), 0);
    }
}

TEST_F(HdbTest, StampsAreNeverZeroOrWildcard)
{
    std::vector<hdb_handle_t> handles;
    // All 500 handles stay live, so no slot is reused and the index has to follow the order of
    // creation.
    for (int i = 0; i < 500; i++) {
        handles.push_back(create());
        EXPECT_NE(stamp_of(handles.back()), 0u);
        EXPECT_NE(stamp_of(handles.back()), STAMP_ANY);
        EXPECT_EQ(index_of(handles.back()), static_cast<std::uint32_t>(i));
    }
    for (hdb_handle_t handle : handles) {
        EXPECT_EQ(hdb_handle_destroy(&db, handle), 0);
    }
}

TEST_F(HdbTest, EmptiedSlotIsReusedLowestFirstAndOldHandleRefused)
{
    const hdb_handle_t a = create();
    const hdb_handle_t b = create();
    const hdb_handle_t c = create();
    ASSERT_EQ(index_of(c), 2u);

    // Slot 2 is emptied before slot 1, so a first-in, first-out list of free slots would hand out
    // 2 next; the 1 expected below comes from searching by lowest index.
    EXPECT_EQ(hdb_handle_destroy(&db, c), 0);
    EXPECT_EQ(hdb_handle_destroy(&db, b), 0);
    EXPECT_EQ(db.handles[1].stamp, 0u) << "an emptied slot is all zero";
    EXPECT_EQ(db.handles[1].instance, nullptr);

    // Emptied: every use of the old handle is refused.
    EXPECT_EQ(get_put(b), -1);
    EXPECT_EQ(hdb_handle_put(&db, b), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(hdb_handle_destroy(&db, b), -1);
    EXPECT_EQ(errno, EBADF);

    const hdb_handle_t d = create();
    EXPECT_EQ(index_of(d), 1u) << "lowest EMPTY slot first";
    EXPECT_EQ(db.handle_count, 3u) << "the array never shrinks";
    // Both handles have index 1, so with equal stamps b and d would be the same number and b would
    // rightly be accepted.
    if (stamp_of(d) != stamp_of(b)) {
        EXPECT_EQ(get_put(b), -1) << "old handle must not reach the new occupant";
    }
    EXPECT_EQ(get_put(d), 0);
    EXPECT_EQ(index_of(create()), 2u);

    EXPECT_EQ(hdb_handle_destroy(&db, a), 0);
    EXPECT_EQ(hdb_handle_destroy(&db, d), 0);
    // The handle for slot 2 was not kept above, so it is rebuilt from the stamp stored in the
    // slot.
    EXPECT_EQ(hdb_handle_destroy(&db, make_handle(db.handles[2].stamp, 2)), 0);
}

TEST_F(HdbTest, HandleValidation)
{
    const hdb_handle_t live = create();
    const hdb_handle_t withdrawn = create();
    void *held = nullptr;
    // This extra reference holds slot 1 in PENDINGREMOVAL: the count is 2 after the get and 1
    // after the destroy. Without it the slot would be EMPTY at once and the withdrawn cases could
    // not be tried.
    ASSERT_EQ(hdb_handle_get(&db, withdrawn, &held), 0);
    ASSERT_EQ(hdb_handle_destroy(&db, withdrawn), 0);
    ASSERT_EQ(db.handles[1].state, HDB_HANDLE_STATE_PENDINGREMOVAL);

    struct {
        const char *what;
        hdb_handle_t handle;
        int get;
    } const cases[] = {
        // Accepted
        {"own stamp", live, 0},
        {"wildcard stamp", make_handle(STAMP_ANY, 0), 0},
        // Refused
        {"other stamp", make_handle(stamp_of(live) ^ 1u, 0), -1},
        {"zero stamp on a live slot", make_handle(0, 0), -1},
        {"index equal to handle_count", make_handle(STAMP_ANY, 2), -1},
        {"index with its top bit set", make_handle(STAMP_ANY, 0x80000000u), -1},
        {"withdrawn slot, own stamp", withdrawn, -1},
        {"withdrawn slot, wildcard stamp", make_handle(STAMP_ANY, 1), -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(get_put(c.handle), c.get) << c.what;
    }
    // Put and destroy check the index and stamp but not the state.
    for (hdb_handle_t bad : {make_handle(stamp_of(live) ^ 1u, 0), make_handle(STAMP_ANY, 2),
                             make_handle(STAMP_ANY, 0x80000000u)}) {
        EXPECT_EQ(hdb_handle_put(&db, bad), -1);
        EXPECT_EQ(errno, EBADF);
        EXPECT_EQ(hdb_handle_destroy(&db, bad), -1);
        EXPECT_EQ(errno, EBADF);
    }
    EXPECT_EQ(db.handles[0].ref_count, 1) << "refusals change nothing";
    EXPECT_EQ(db.handles[0].state, HDB_HANDLE_STATE_ACTIVE);

    EXPECT_EQ(hdb_handle_put(&db, withdrawn), 0);
    EXPECT_EQ(hdb_handle_destroy(&db, live), 0);
}

TEST_F(HdbTest, DestroyWithoutReferencesRunsDestructorDuringDestroy)
{
    db.destructor = record_destructor;
    const hdb_handle_t handle = create();
    // Read before the destroy, because an emptied slot no longer holds the pointer.
    void *instance = db.handles[0].instance;
    EXPECT_EQ(hdb_handle_destroy(&db, handle), 0);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0], instance);
    EXPECT_EQ(db.handles[0].state, HDB_HANDLE_STATE_EMPTY);
}

TEST_F(HdbTest, InstanceOutlivesDestroyUntilLastPut)
{
    db.destructor = record_destructor;
    const hdb_handle_t handle = create();
    void *first = nullptr;
    void *second = nullptr;
    ASSERT_EQ(hdb_handle_get(&db, handle, &first), 0);
    ASSERT_EQ(hdb_handle_get(&db, handle, &second), 0);
    EXPECT_EQ(first, second);
    // One from create and one from each get. The destroy below takes it to 2, the first put to 1
    // and the second to 0, where the destructor runs.
    EXPECT_EQ(db.handles[0].ref_count, 3);

    EXPECT_EQ(hdb_handle_destroy(&db, handle), 0);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(get_put(handle), -1) << "a withdrawn handle can no longer be got";
    std::memset(first, 0x5A, INSTANCE_SIZE); // still ours: ASan would object otherwise

    EXPECT_EQ(hdb_handle_put(&db, handle), 0);
    EXPECT_TRUE(destroyed.empty());
    EXPECT_EQ(db.handles[0].state, HDB_HANDLE_STATE_PENDINGREMOVAL);

    EXPECT_EQ(hdb_handle_put(&db, handle), 0);
    ASSERT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(destroyed[0], first);
    EXPECT_EQ(db.handles[0].state, HDB_HANDLE_STATE_EMPTY);
    EXPECT_EQ(hdb_handle_put(&db, handle), -1) << "the emptied slot has stamp 0";
    EXPECT_EQ(errno, EBADF);
}

TEST_F(HdbTest, PuttingEveryReferenceOfAnActiveHandleFreesIt)
{
    db.destructor = record_destructor;
    const hdb_handle_t handle = create();
    // Gives back the creator's own reference without a destroy. The count drops from 1 to 0 and
    // the slot goes from ACTIVE straight to EMPTY, so no destroy follows.
    EXPECT_EQ(hdb_handle_put(&db, handle), 0);
    EXPECT_EQ(destroyed.size(), 1u);
    EXPECT_EQ(db.handles[0].state, HDB_HANDLE_STATE_EMPTY);
    EXPECT_EQ(get_put(handle), -1);
}

TEST_F(HdbTest, OutOfMemoryTakesNoSlotAndWritesNoHandle)
{
    constexpr hdb_handle_t UNTOUCHED = 0x1234;
    hdb_handle_t handle = UNTOUCHED;

    // The slot array cannot grow.
    alloc_hook::fail_after(0);
    EXPECT_EQ(hdb_handle_create(&db, INSTANCE_SIZE, &handle), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(handle, UNTOUCHED);
    EXPECT_EQ(db.handle_count, 0u);

    // The slot array grows, the instance cannot be had: the slot stays EMPTY.
    alloc_hook::fail_after(1);
    EXPECT_EQ(hdb_handle_create(&db, INSTANCE_SIZE, &handle), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(handle, UNTOUCHED);
    ASSERT_EQ(db.handle_count, 1u);
    EXPECT_EQ(db.handles[0].state, HDB_HANDLE_STATE_EMPTY);
    EXPECT_EQ(db.handles[0].instance, nullptr);

    // With a free slot only the instance is allocated.
    alloc_hook::fail_after(0);
    EXPECT_EQ(hdb_handle_create(&db, INSTANCE_SIZE, &handle), -1);
    EXPECT_EQ(handle, UNTOUCHED);

    // The hook is not reset first: fail_after fails a single allocation, and the refused create
    // above used it up.
    const hdb_handle_t reused = create();
    EXPECT_EQ(index_of(reused), 0u);
    EXPECT_EQ(db.handle_count, 1u);
    EXPECT_EQ(hdb_handle_destroy(&db, reused), 0);
}

TEST_F(HdbTest, NegativeSizeIsRefusedAsOutOfMemory)
{
    hdb_handle_t handle = 0;
    EXPECT_EQ(hdb_handle_create(&db, -1, &handle), -1);
    EXPECT_EQ(errno, ENOMEM);
    EXPECT_EQ(handle, 0u);
}

// Runs in the death-test child. If the set-up fails it returns normally, and the test then fails
// because the process did not die.
void put_below_zero()
{
    static hdb_handle_database victim = HDB_DATABASE_INITIALIZER;
    hdb_handle_t handle = 0;
    if (hdb_handle_create(&victim, INSTANCE_SIZE, &handle) != 0 ||
        hdb_handle_destroy(&victim, handle) != 0) {
        return;
    }
    // The slot is EMPTY now; the wildcard stamp still passes validation.
    hdb_handle_put(&victim, make_handle(STAMP_ANY, index_of(handle)));
}

TEST(HdbDeathTest, PutBelowZeroReferencesIsAFatalAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is a regular expression for the C library's assert message, so its dots and
    // brackets are escaped.
    EXPECT_DEATH(put_below_zero(), "event/hdb\\.cpp:[0-9]+: .*hdb_handle_put.*: Assertion "
                                   "`handle_database->handles\\[handle\\]\\.ref_count >= 0' "
                                   "failed");
}

} // namespace
