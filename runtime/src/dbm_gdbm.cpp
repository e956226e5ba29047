// GDBM files through libgdbm.
#include "vkr_build_config.h"

#if VKR_HAVE_GDBM

#include <errno.h>
#include <stdlib.h>

#include <gdbm.h>

#include "dbm_internal.h"

namespace vkr::dbm {

// Adapts libgdbm to the dbm_file interface and maps its error codes to statuses. Each operation
// clears the handle's error, makes the call and, if that fails or finds nothing, reads the error
// back to tell a missing item from a real failure. Data returned by the library is copied into the
// pool and the original freed. Walking the keys depends on the caller handing back the key it got
// last.
vkr_status gdbm_error_status(int err, int syserr)
{
    switch (err) {
    case GDBM_NO_ERROR:
        return VKR_SUCCESS;
    case GDBM_ITEM_NOT_FOUND:
        return VKR_STATUS_NOT_FOUND;
    case GDBM_CANT_BE_READER: // another process holds the lock
    case GDBM_CANT_BE_WRITER:
        return EAGAIN;
    case GDBM_READER_CANT_STORE:
    case GDBM_READER_CANT_DELETE:
        return EACCES;
    case GDBM_MALFORMED_DATA:
    case GDBM_BAD_OPEN_FLAGS:
    case GDBM_OPT_BADVAL:
    case GDBM_ERR_USAGE:
        return EINVAL;
    case GDBM_MALLOC_ERROR:
        return ENOMEM;
    // These codes all say that the file's contents are damaged or not usable as a database, so
    // they share one status.
    case GDBM_BAD_MAGIC_NUMBER:
    case GDBM_EMPTY_DATABASE:
    case GDBM_BAD_FILE_OFFSET:
    case GDBM_FILE_EOF:
    case GDBM_NEED_RECOVERY:
    case GDBM_BAD_HASH_TABLE:
    case GDBM_BAD_DIR_ENTRY:
    case GDBM_BAD_BUCKET:
    case GDBM_BAD_HEADER:
    case GDBM_BAD_AVAIL:
    case GDBM_BAD_HASH_ENTRY:
    case GDBM_DIR_OVERFLOW:
    case GDBM_BYTE_SWAPPED:
    case GDBM_BUCKET_CACHE_CORRUPTED:
        return corrupt_status;
    default:
        break;
    }
    // gdbm_syserr marks the codes that come with an errno; the bounds tests keep err inside that
    // table. A system error is passed on only if one was really recorded.
    if (err > _GDBM_MIN_ERRNO && err <= _GDBM_MAX_ERRNO && gdbm_syserr[err] && syserr)
        return syserr;
    return VKR_STATUS_GENERAL;
}

namespace {

class gdbm_file final : public dbm_file {
public:
    // Takes over db, which the destructor closes.
    gdbm_file(vkr_pool *pool, GDBM_FILE db) : dbm_file(pool), db_(db) {}
    ~gdbm_file() override { gdbm_close(db_); }

    vkr_status fetch(vkr_datum key, vkr_datum *value) override
    {
        if (too_large_for_int(key))
            return VKR_SUCCESS; // no such key can have been stored
        // Without this, an error left by an earlier call could be taken for the reason this one
        // found nothing.
        gdbm_clear_error(db_);
        datum d = gdbm_fetch(db_, to_int_sized<datum>(key));
        // A null pointer means either no such key or a failure; not_found_is_fine tells them
        // apart.
        if (!d.dptr)
            return not_found_is_fine();
        *value = take(d);
        return VKR_SUCCESS;
    }

    vkr_status store(vkr_datum key, vkr_datum value) override
    {
        // GDBM sizes are ints, so anything larger is refused before the conversion.
        if (too_large_for_int(key) || too_large_for_int(value))
            return fail(EINVAL, "key or value too large for GDBM");
        gdbm_clear_error(db_);
        // GDBM_REPLACE overwrites an existing key instead of failing.
        if (gdbm_store(db_, to_int_sized<datum>(key), to_int_sized<datum>(value), GDBM_REPLACE) !=
            0)
            return failure();
        return VKR_SUCCESS;
    }

    vkr_status remove(vkr_datum key) override
    {
        if (too_large_for_int(key))
            return fail(VKR_STATUS_NOT_FOUND, "key not found");
        gdbm_clear_error(db_);
        // A missing key counts as a failure here and comes back as VKR_STATUS_NOT_FOUND.
        if (gdbm_delete(db_, to_int_sized<datum>(key)) != 0)
            return failure();
        return VKR_SUCCESS;
    }

    bool exists(vkr_datum key) override
    {
        if (too_large_for_int(key))
            return false;
        gdbm_clear_error(db_);
        if (gdbm_exists(db_, to_int_sized<datum>(key)))
            return true;
        // Called for its side effect: a real error gets recorded, though the answer is still
        // false.
        not_found_is_fine();
        return false;
    }

    vkr_status firstkey(vkr_datum *key) override
    {
        gdbm_clear_error(db_);
        datum d = gdbm_firstkey(db_);
        if (!d.dptr)
            return not_found_is_fine();
        *key = take(d);
        return VKR_SUCCESS;
    }

    vkr_status nextkey(vkr_datum *key) override
    {
        // The previous key is the only record of the position. At the end of a walk it is null, so
        // one more call gives EINVAL, where the DB format reports the end again.
        if (!key->dptr || too_large_for_int(*key)) {
            *key = vkr_datum{nullptr, 0};
            return fail(EINVAL, "no current key to continue from");
        }
        gdbm_clear_error(db_);
        // The old key is input to this call and may be cleared only afterwards.
        datum d = gdbm_nextkey(db_, to_int_sized<datum>(*key));
        *key = vkr_datum{nullptr, 0};
        if (!d.dptr)
            return not_found_is_fine();
        *key = take(d);
        return VKR_SUCCESS;
    }

private:
    // Copies a datum gdbm allocated and frees its copy.
    vkr_datum take(datum d)
    {
        vkr_datum out = copy_out(d.dptr, static_cast<size_t>(d.dsize));
        // libgdbm allocates with malloc and leaves the freeing to the caller.
        free(d.dptr);
        return out;
    }

    vkr_status failure()
    {
        gdbm_error err = gdbm_last_errno(db_);
        // Uses the error kept in the handle, not the global gdbm_errno, so other databases do not
        // interfere.
        return fail(gdbm_error_status(err, gdbm_last_syserr(db_)), gdbm_db_strerror(db_));
    }

    // After a call that found nothing: success when that was the reason.
    vkr_status not_found_is_fine()
    {
        gdbm_error err = gdbm_last_errno(db_);
        // No error at all also counts as not found, for calls that return null without setting a
        // code.
        if (err == GDBM_NO_ERROR || err == GDBM_ITEM_NOT_FOUND)
            return VKR_SUCCESS;
        return failure();
    }

    GDBM_FILE db_;
};

} // namespace

vkr_status gdbm_file_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm,
                          dbm_file **file)
{
    // Read-only mode keeps this default. libgdbm does its own locking and does not wait, so a busy
    // file gives EAGAIN, whereas the DB format waits for its lock.
    int flags = GDBM_READER;
    switch (mode) {
    case VKR_DBM_READWRITE:
        flags = GDBM_WRITER;
        break;
    case VKR_DBM_RWCREATE:
        flags = GDBM_WRCREAT;
        break;
    case VKR_DBM_RWTRUNC:
        flags = GDBM_NEWDB;
        break;
    default:
        break;
    }
    // Both are reset so that a failed open does not report a stale error; there is no handle yet
    // to hold one.
    gdbm_errno = GDBM_NO_ERROR;
    errno = 0;
    // Block size 0 leaves the choice to the library.
    GDBM_FILE db = gdbm_open(name, 0, flags | GDBM_CLOEXEC, static_cast<int>(perm), nullptr);
    if (!db) {
        // Saved at once, before another call can change errno.
        int syserr = errno;
        return gdbm_error_status(gdbm_errno, syserr);
    }
    *file = pool_new<gdbm_file>(pool, db);
    return VKR_SUCCESS;
}

} // namespace vkr::dbm

#endif
