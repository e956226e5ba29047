/* The DBM layer's inside: one open database behind a small interface that
 * each format implements in its own file (dbm_sdbm.cpp, dbm_gdbm.cpp, ...). */
#ifndef VKR_DBM_INTERNAL_H
#define VKR_DBM_INTERNAL_H

#include <errno.h>
#include <limits.h>
#include <stddef.h>
#include <sys/types.h>

#include <new>
#include <utility>

#include "vkr_dbm.h"
#include "vkr_errno.h"
#include "vkr_pools.h"

namespace vkr::dbm {

// What a file that is not a sound database of its type reports.
inline constexpr vkr_status corrupt_status = EUCLEAN;

// An open database. Objects live in the pool given to open and are
// destroyed explicitly (the destructor closes the files).
class dbm_file {
public:
    explicit dbm_file(vkr_pool *pool) : pool_(pool) {}
    virtual ~dbm_file() = default;
    dbm_file(const dbm_file &) = delete;
    dbm_file &operator=(const dbm_file &) = delete;

    // Missing key: VKR_SUCCESS with value->dptr NULL.
    virtual vkr_status fetch(vkr_datum key, vkr_datum *value) = 0;
    // Inserts or replaces.
    virtual vkr_status store(vkr_datum key, vkr_datum value) = 0;
    // Missing key: VKR_STATUS_NOT_FOUND.
    virtual vkr_status remove(vkr_datum key) = 0;
    // Errors are recorded and count as "not there".
    virtual bool exists(vkr_datum key) = 0;
    // End of keys: VKR_SUCCESS with key->dptr NULL. nextkey gets the key
    // returned last (some formats continue from it).
    virtual vkr_status firstkey(vkr_datum *key) = 0;
    virtual vkr_status nextkey(vkr_datum *key) = 0;

    // Records a failure (text copied; NULL takes the status text) and
    // returns the status, so callers can write `return fail(...)`.
    vkr_status fail(vkr_status status, const char *text = nullptr);
    vkr_status last_error() const { return errcode_; }
    const char *last_error_text() const { return errtext_; }

protected:
    // A pool copy of size bytes plus a NUL (never NULL, even for 0 bytes).
    vkr_datum copy_out(const void *data, size_t size);

    vkr_pool *pool_;

private:
    vkr_status errcode_ = VKR_SUCCESS;
    char errtext_[256] = "";
};

// GDBM and NDBM count a datum's bytes in an int; a longer runtime datum
// cannot be passed to them.
inline bool too_large_for_int(vkr_datum d) { return d.dsize > static_cast<size_t>(INT_MAX); }

// A runtime datum as the library's {char *dptr; int dsize;} datum.
template <class Datum>
Datum to_int_sized(vkr_datum d)
{
    return Datum{d.dptr, static_cast<int>(d.dsize)};
}

// Constructs a T(pool, args...) in the pool.
template <class T, class... Args>
T *pool_new(vkr_pool *pool, Args &&...args)
{
    return new (vkr_palloc(pool, sizeof(T))) T(pool, std::forward<Args>(args)...);
}

// Opens a database of one format. mode is VKR_DBM_*, perm the Unix mode
// for created files. On failure *file is untouched.
using open_fn = vkr_status (*)(vkr_pool *pool, const char *name, int32_t mode, mode_t perm,
                               dbm_file **file);

vkr_status sdbm_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm, dbm_file **file);
#if VKR_HAVE_GDBM
vkr_status gdbm_file_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm,
                          dbm_file **file);
// A status for a GDBM error code: the system error behind it when there is one.
vkr_status gdbm_error_status(int err, int syserr);
#endif
#if VKR_HAVE_NDBM
vkr_status ndbm_file_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm,
                          dbm_file **file);
#endif
#if VKR_HAVE_DB
vkr_status bdb_file_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm,
                         dbm_file **file);
#endif

// Takes a whole-file lock held by this descriptor until it closes (shared
// or exclusive), waiting for other holders. Open-file-description locks, so
// two handles in one process do not silently share or drop each other's.
vkr_status lock_file(int fd, bool exclusive);

} // namespace vkr::dbm

#endif
