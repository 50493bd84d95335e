// Handle database: maps opaque 64-bit handles to zero-filled heap instances.
//
// A handle is (stamp << 32) | slot index; a stamp of 0xFFFFFFFF in a handle
// matches any slot's stamp. The database owns the slot array and every
// instance: it allocates an instance on create and frees it (after calling
// the destructor) when the last reference is put. Each database has one
// mutex, set up lazily by the first operation on it, so the first operation
// on a static database must not race with another.
// Results: 0, or -1 with errno (ENOMEM, EBADF).
#pragma once

#include <pthread.h>

#include <cstdint>

typedef std::uint64_t hdb_handle_t;

enum : std::int32_t {
    HDB_HANDLE_STATE_EMPTY = 0,
    HDB_HANDLE_STATE_PENDINGREMOVAL = 1,
    HDB_HANDLE_STATE_ACTIVE = 2,
};

struct hdb_handle {
    std::int32_t state;
    void *instance;
    std::uint32_t stamp;
    std::int32_t ref_count;
};

struct hdb_handle_database {
    std::uint32_t handle_count;
    hdb_handle *handles;
    void (*destructor)(void *instance);
    pthread_mutex_t lock;
    std::uint32_t lock_init_pending;
};

// Constant initialiser for a static database: no slots, no destructor, lock
// still to be initialised.
#define HDB_DATABASE_INITIALIZER                                                                   \
    {                                                                                              \
        0, nullptr, nullptr, PTHREAD_MUTEX_INITIALIZER, 1                                          \
    }

void hdb_database_lock(pthread_mutex_t *lock);
void hdb_database_unlock(pthread_mutex_t *lock);
void hdb_database_lock_init(pthread_mutex_t *lock);

// Allocate a zero-filled instance of `instance_size` bytes in the lowest free
// slot; the creator holds one reference. -1/ENOMEM (also for a negative
// size) leaves no slot taken.
int hdb_handle_create(hdb_handle_database *handle_database, int instance_size,
                      hdb_handle_t *handle_id_out);

// Take a reference on an ACTIVE handle and write its instance. On -1/EBADF a
// null pointer has been written.
int hdb_handle_get(hdb_handle_database *handle_database, hdb_handle_t handle_in, void **instance);

// Give one reference back; the last one frees the instance and empties the
// slot. A put below zero references is a fatal assertion.
int hdb_handle_put(hdb_handle_database *handle_database, hdb_handle_t handle_in);

// Withdraw the handle (no further gets) and give back the creator's
// reference; returns the result of that put.
int hdb_handle_destroy(hdb_handle_database *handle_database, hdb_handle_t handle_in);
