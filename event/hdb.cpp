// Handle database: slot array, stamps and reference counts.
#include "event/hdb.h"

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace
{

constexpr std::uint32_t HDB_STAMP_ANY = 0xFFFFFFFFu;
constexpr std::uint32_t HDB_INDEX_MASK = 0xFFFFFFFFu;
constexpr int HDB_HANDLE_INDEX_SHIFT = 32;
// A stamp of 0 would match an EMPTY slot and 0xFFFFFFFF is the wildcard;
// draw again a bounded number of times to avoid both.
constexpr int HDB_STAMP_DRAWS = 200;

void hdb_lock_lazy_init(hdb_handle_database *handle_database)
{
    // Runs before the lock is taken: the first operation on a static
    // database must not race with another.
    if (handle_database->lock_init_pending == 1) {
        handle_database->lock_init_pending = 0;
        hdb_database_lock_init(&handle_database->lock);
    }
}

std::uint32_t hdb_stamp_draw()
{
    std::uint32_t stamp = 0;
    for (int draw = 0; draw < HDB_STAMP_DRAWS; draw++) {
        stamp = static_cast<std::uint32_t>(random());
        if (stamp != 0 && stamp != HDB_STAMP_ANY) {
            break;
        }
    }
    return stamp;
}

// Under the lock: 1 when `handle_in` names slot `*index_out` of this
// database (and, if `require_active`, that slot is ACTIVE).
bool hdb_handle_valid(const hdb_handle_database *handle_database, hdb_handle_t handle_in,
                      bool require_active, std::uint32_t *index_out)
{
    const std::uint32_t check = static_cast<std::uint32_t>(handle_in >> HDB_HANDLE_INDEX_SHIFT);
    const std::uint32_t index = static_cast<std::uint32_t>(handle_in & HDB_INDEX_MASK);

    if (index >= handle_database->handle_count) {
        return false;
    }
    const hdb_handle *slot = &handle_database->handles[index];
    if (require_active && slot->state != HDB_HANDLE_STATE_ACTIVE) {
        return false;
    }
    if (check != HDB_STAMP_ANY && check != slot->stamp) {
        return false;
    }
    *index_out = index;
    return true;
}

// Lazy set-up, then take the lock and validate `handle_in`. On success the
// lock is held and `*index_out` names the slot; on failure the lock is
// released and errno is EBADF.
bool hdb_handle_lock_valid(hdb_handle_database *handle_database, hdb_handle_t handle_in,
                           bool require_active, std::uint32_t *index_out)
{
    hdb_lock_lazy_init(handle_database);
    hdb_database_lock(&handle_database->lock);
    if (!hdb_handle_valid(handle_database, handle_in, require_active, index_out)) {
        hdb_database_unlock(&handle_database->lock);
        errno = EBADF;
        return false;
    }
    return true;
}

} // namespace

void hdb_database_lock(pthread_mutex_t *lock)
{
    pthread_mutex_lock(lock);
}

void hdb_database_unlock(pthread_mutex_t *lock)
{
    pthread_mutex_unlock(lock);
}

void hdb_database_lock_init(pthread_mutex_t *lock)
{
    pthread_mutex_init(lock, nullptr);
}

int hdb_handle_create(hdb_handle_database *handle_database, int instance_size,
                      hdb_handle_t *handle_id_out)
{
    hdb_lock_lazy_init(handle_database);
    hdb_database_lock(&handle_database->lock);

    // A negative size cannot be allocated; refuse it as the allocator would
    // refuse an impossible request.
    if (instance_size < 0) {
        hdb_database_unlock(&handle_database->lock);
        errno = ENOMEM;
        return -1;
    }

    std::uint32_t index = 0;
    while (index < handle_database->handle_count &&
           handle_database->handles[index].state != HDB_HANDLE_STATE_EMPTY) {
        index++;
    }

    if (index == handle_database->handle_count) {
        const std::size_t new_count = static_cast<std::size_t>(handle_database->handle_count) + 1;
        void *grown = realloc(handle_database->handles, new_count * sizeof(hdb_handle));
        if (grown == nullptr) {
            hdb_database_unlock(&handle_database->lock);
            errno = ENOMEM;
            return -1;
        }
        handle_database->handles = static_cast<hdb_handle *>(grown);
        std::memset(&handle_database->handles[index], 0, sizeof(hdb_handle));
        handle_database->handle_count++;
    }

    void *instance = malloc(static_cast<std::size_t>(instance_size));
    if (instance == nullptr) {
        hdb_database_unlock(&handle_database->lock);
        errno = ENOMEM;
        return -1;
    }

    const std::uint32_t stamp = hdb_stamp_draw();

    std::memset(instance, 0, static_cast<std::size_t>(instance_size));
    hdb_handle *slot = &handle_database->handles[index];
    slot->state = HDB_HANDLE_STATE_ACTIVE;
    slot->instance = instance;
    slot->ref_count = 1;
    slot->stamp = stamp;

    *handle_id_out = (static_cast<hdb_handle_t>(stamp) << HDB_HANDLE_INDEX_SHIFT) | index;

    hdb_database_unlock(&handle_database->lock);
    return 0;
}

int hdb_handle_get(hdb_handle_database *handle_database, hdb_handle_t handle_in, void **instance)
{
    *instance = nullptr;
    std::uint32_t handle = 0;
    if (!hdb_handle_lock_valid(handle_database, handle_in, true, &handle)) {
        return -1;
    }

    *instance = handle_database->handles[handle].instance;
    handle_database->handles[handle].ref_count += 1;

    hdb_database_unlock(&handle_database->lock);
    return 0;
}

int hdb_handle_put(hdb_handle_database *handle_database, hdb_handle_t handle_in)
{
    std::uint32_t handle = 0;
    if (!hdb_handle_lock_valid(handle_database, handle_in, false, &handle)) {
        return -1;
    }

    handle_database->handles[handle].ref_count -= 1;
    assert(handle_database->handles[handle].ref_count >= 0);

    if (handle_database->handles[handle].ref_count == 0) {
        if (handle_database->destructor != nullptr) {
            handle_database->destructor(handle_database->handles[handle].instance);
        }
        free(handle_database->handles[handle].instance);
        std::memset(&handle_database->handles[handle], 0, sizeof(hdb_handle));
    }

    hdb_database_unlock(&handle_database->lock);
    return 0;
}

int hdb_handle_destroy(hdb_handle_database *handle_database, hdb_handle_t handle_in)
{
    std::uint32_t handle = 0;
    if (!hdb_handle_lock_valid(handle_database, handle_in, false, &handle)) {
        return -1;
    }
    handle_database->handles[handle].state = HDB_HANDLE_STATE_PENDINGREMOVAL;

    // The lock is not recursive: release it before the closing put.
    hdb_database_unlock(&handle_database->lock);
    return hdb_handle_put(handle_database, handle_in);
}
