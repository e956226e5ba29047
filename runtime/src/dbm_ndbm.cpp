// NDBM files through GDBM's compatibility library: name.pag holds the data
// (a GDBM file), name.dir is the library's marker file beside it.
#include "vkr_build_config.h"

#if VKR_HAVE_NDBM

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

// The compatibility header has no C++ linkage block of its own.
extern "C" {
#if __has_include(<gdbm-ndbm.h>)
#include <gdbm-ndbm.h>
#else
#include <ndbm.h>
#endif
}

#include "dbm_internal.h"

namespace vkr::dbm {
namespace {

// Does nothing for a negative descriptor. The existing flags are read first and kept, and a
// failing fcntl is ignored, so this is best effort.
void set_cloexec(int fd)
{
    if (fd < 0)
        return;
    int flags = fcntl(fd, F_GETFD);
    if (flags >= 0 && !(flags & FD_CLOEXEC))
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// gdbm_error_status is declared only when GDBM support is built in. Without it the GDBM code is
// dropped and the system error, if there is one, becomes the status.
vkr_status status_of(int gdbm_err, int syserr)
{
#if VKR_HAVE_GDBM
    return gdbm_error_status(gdbm_err, syserr);
#else
    (void)gdbm_err;
    return syserr ? syserr : VKR_STATUS_GENERAL;
#endif
}

// Each operation calls start() to clear old error state, makes one library call, then interprets a
// null or nonzero result through not_found_is_fine() or failure(). The object owns both the
// library handle and the lock descriptor, and holds the lock for its whole life.
class ndbm_file final : public dbm_file {
public:
    ndbm_file(vkr_pool *pool, DBM *db, int lock_fd) : dbm_file(pool), db_(db), lock_fd_(lock_fd) {}
    ~ndbm_file() override
    {
        dbm_close(db_);
        ::close(lock_fd_); // releases the lock once the data is written
    }

    vkr_status fetch(vkr_datum key, vkr_datum *value) override
    {
        // A key of INT_MAX + 1 bytes would turn negative in the library's int size. store()
        // refuses such keys, so here it simply counts as absent.
        if (too_large_for_int(key))
            return VKR_SUCCESS;
        start();
        datum d = dbm_fetch(db_, to_int_sized<datum>(key));
        if (!d.dptr)
            return not_found_is_fine();
        // The library keeps the value only until its next call.
        *value = copy_out(d.dptr, static_cast<size_t>(d.dsize));
        return VKR_SUCCESS;
    }

    vkr_status store(vkr_datum key, vkr_datum value) override
    {
        if (too_large_for_int(key) || too_large_for_int(value))
            return fail(EINVAL, "key or value too large for NDBM");
        start();
        if (dbm_store(db_, to_int_sized<datum>(key), to_int_sized<datum>(value), DBM_REPLACE) != 0)
            return failure();
        return VKR_SUCCESS;
    }

    vkr_status remove(vkr_datum key) override
    {
        if (too_large_for_int(key))
            return fail(VKR_STATUS_NOT_FOUND, "key not found");
        start();
        // Unlike in fetch(), a missing key is an error here, so every nonzero result goes to
        // failure().
        if (dbm_delete(db_, to_int_sized<datum>(key)) != 0)
            return failure();
        return VKR_SUCCESS;
    }

    bool exists(vkr_datum key) override
    {
        if (too_large_for_int(key))
            return false;
        start();
        datum d = dbm_fetch(db_, to_int_sized<datum>(key));
        if (d.dptr)
            return true;
        // Called for its side effect: a real error gets recorded, while a plain miss leaves no
        // trace.
        not_found_is_fine();
        return false;
    }

    vkr_status firstkey(vkr_datum *key) override
    {
        start();
        return take_key(dbm_firstkey(db_), key);
    }

    vkr_status nextkey(vkr_datum *key) override
    {
        // The library carries the position itself.
        start();
        return take_key(dbm_nextkey(db_), key);
    }

private:
    // A null datum can mean either "missing" or "failed", and only the error variables tell which.
    // Values left from an earlier call would turn a plain miss into a failure.
    void start()
    {
        gdbm_errno = GDBM_NO_ERROR;
        errno = 0;
        dbm_clearerr(db_);
    }

    // The key is reset first, so both the end of the keys and an error leave dptr NULL; the
    // returned status tells them apart.
    vkr_status take_key(datum d, vkr_datum *key)
    {
        *key = vkr_datum{nullptr, 0};
        if (!d.dptr)
            return not_found_is_fine();
        *key = copy_out(d.dptr, static_cast<size_t>(d.dsize));
        return VKR_SUCCESS;
    }

    // With no GDBM code set, errno decides: EIO is returned as EIO, and 0 becomes
    // VKR_STATUS_GENERAL.
    vkr_status failure()
    {
        int err = gdbm_errno;
        if (err == GDBM_NO_ERROR)
            return fail(errno ? errno : VKR_STATUS_GENERAL);
        return fail(status_of(err, errno), gdbm_strerror(err));
    }

    vkr_status not_found_is_fine()
    {
        int err = gdbm_errno;
        if (err == GDBM_NO_ERROR || err == GDBM_ITEM_NOT_FOUND)
            return VKR_SUCCESS;
        return failure();
    }

    DBM *db_;
    // Separate from the library's own descriptors; closed after db_.
    int lock_fd_;
};

} // namespace

vkr_status ndbm_file_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm,
                          dbm_file **file)
{
    int flags = O_RDONLY;
    switch (mode) {
    case VKR_DBM_READWRITE:
        flags = O_RDWR;
        break;
    case VKR_DBM_RWCREATE:
        flags = O_RDWR | O_CREAT;
        break;
    case VKR_DBM_RWTRUNC:
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    default:
        break;
    }
    // The library opens its files unlocked: hold our own lock on name.dir,
    // taken before it truncates anything.
    const char *dir_name = vkr_pstrcat(pool, name, ".dir", static_cast<char *>(nullptr));
    int lock_fd;
    do {
        // O_TRUNC is masked because this open happens before the lock is held. O_CREAT stays, so a
        // new database has a file to lock.
        lock_fd = ::open(dir_name, (flags & ~O_TRUNC) | O_CLOEXEC, perm);
    } while (lock_fd < 0 && errno == EINTR);
    if (lock_fd < 0)
        return errno;
    // Read-only handles share the lock; every other mode excludes all other holders.
    vkr_status rv = lock_file(lock_fd, mode != VKR_DBM_READONLY);
    if (rv != VKR_SUCCESS) {
        ::close(lock_fd);
        return rv;
    }

    gdbm_errno = GDBM_NO_ERROR;
    errno = 0;
    // O_TRUNC is still in flags here, so truncation happens under the lock.
    DBM *db = dbm_open(vkr_pstrdup(pool, name), flags | O_CLOEXEC, static_cast<int>(perm));
    if (!db) {
        // Both codes are saved before close(), which may overwrite errno.
        int syserr = errno;
        int err = gdbm_errno;
        ::close(lock_fd);
        if (err == GDBM_NO_ERROR)
            return syserr ? syserr : VKR_STATUS_GENERAL;
        // The files opened (our lock shows it) but their contents were refused.
        if (err == GDBM_FILE_OPEN_ERROR && syserr == 0)
            return corrupt_status;
        return status_of(err, syserr);
    }
    set_cloexec(dbm_dirfno(db));
    set_cloexec(dbm_pagfno(db));
    *file = pool_new<ndbm_file>(pool, db, lock_fd);
    return VKR_SUCCESS;
}

} // namespace vkr::dbm

#endif
