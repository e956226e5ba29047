// "DB": Berkeley DB hash files, one file per database.
#include "vkr_build_config.h"

#if VKR_HAVE_DB

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <limits>

#include <db.h>

#include "dbm_internal.h"

namespace vkr::dbm {
namespace {

// Adapts a Berkeley DB handle to the dbm_file interface, with a file lock of its own held for as
// long as the database is open. Opening locks the file, then lets the library open it by name, and
// the resulting object owns both. Operations convert datums to DBTs, clear the saved library
// message, make the call and turn a failure into a status with text. A walk over the keys keeps
// its place in a cursor that lives from firstkey to the end of the walk.
DBT to_dbt(vkr_datum d)
{
    DBT t;
    // The library requires unused DBT fields to be zero.
    memset(&t, 0, sizeof t);
    t.data = d.dptr;
    // Narrows the size to 32 bits, so callers test too_large first: 4294967296 would become 0.
    t.size = static_cast<u_int32_t>(d.dsize);
    return t;
}

bool too_large(vkr_datum d) { return d.dsize > std::numeric_limits<u_int32_t>::max(); }

// The library's detailed message for the call in progress; it would print
// it on standard error otherwise.
thread_local char last_message[200];

// Copies the message into a buffer of the current thread, so calls on different threads do not mix
// their texts. A null message counts as empty.
void keep_message(const DB_ENV *, const char *, const char *msg)
{
    size_t n = msg ? strlen(msg) : 0;
    if (n >= sizeof last_message)
        n = sizeof last_message - 1;
    memcpy(last_message, msg ? msg : "", n);
    last_message[n] = '\0';
}

// Berkeley DB returns system errors as they are and its own as negatives.
vkr_status db_status(int ret)
{
    // Zero and positive values pass through unchanged as success or errno.
    if (ret >= 0)
        return ret;
    switch (ret) {
    case DB_NOTFOUND:
    case DB_KEYEMPTY:
        return VKR_STATUS_NOT_FOUND;
    case DB_RUNRECOVERY:
    case DB_VERIFY_BAD:
    case DB_OLD_VERSION:
        return corrupt_status;
    case DB_LOCK_NOTGRANTED:
    case DB_LOCK_DEADLOCK:
        return EAGAIN;
    default:
        return VKR_STATUS_GENERAL;
    }
}

class bdb_file final : public dbm_file {
public:
    bdb_file(vkr_pool *pool, DB *db, int lock_fd) : dbm_file(pool), db_(db), lock_fd_(lock_fd) {}
    ~bdb_file() override
    {
        // The cursor must be closed before the database it belongs to.
        close_cursor();
        db_->close(db_, 0);
        ::close(lock_fd_); // releases the lock after the data is flushed
    }

    vkr_status fetch(vkr_datum key, vkr_datum *value) override
    {
        // Such a key cannot have been stored, so this is the ordinary "not found": success with
        // *value left as the caller set it.
        if (too_large(key))
            return VKR_SUCCESS;
        DBT k = to_dbt(key), v;
        memset(&v, 0, sizeof v);
        // Cleared before the call so that failure() cannot attach a message from an earlier one.
        last_message[0] = '\0';
        // With no flags in v the library returns its own memory, good only until a later call,
        // hence the copy below.
        int ret = db_->get(db_, nullptr, &k, &v, 0);
        if (ret == DB_NOTFOUND)
            return VKR_SUCCESS;
        if (ret != 0)
            return failure(ret);
        *value = copy_out(v.data, v.size);
        return VKR_SUCCESS;
    }

    vkr_status store(vkr_datum key, vkr_datum value) override
    {
        if (too_large(key) || too_large(value))
            return fail(EINVAL, "key or value too large for DB");
        DBT k = to_dbt(key), v = to_dbt(value);
        last_message[0] = '\0';
        // Without flags, put replaces the value of an existing key.
        int ret = db_->put(db_, nullptr, &k, &v, 0);
        return ret == 0 ? VKR_SUCCESS : failure(ret);
    }

    vkr_status remove(vkr_datum key) override
    {
        // Removing a missing key is an error, unlike fetching one; del reports it as DB_NOTFOUND,
        // which maps to the same status.
        if (too_large(key))
            return fail(VKR_STATUS_NOT_FOUND, "key not found");
        DBT k = to_dbt(key);
        last_message[0] = '\0';
        int ret = db_->del(db_, nullptr, &k, 0);
        return ret == 0 ? VKR_SUCCESS : failure(ret);
    }

    bool exists(vkr_datum key) override
    {
        if (too_large(key))
            return false;
        DBT k = to_dbt(key);
        last_message[0] = '\0';
        int ret = db_->exists(db_, nullptr, &k, 0);
        if (ret == 0)
            return true;
        // The caller sees false either way, but a real error is recorded for vkr_dbm_geterror.
        if (ret != DB_NOTFOUND)
            failure(ret);
        return false;
    }

    vkr_status firstkey(vkr_datum *key) override
    {
        // A new walk drops the cursor of an unfinished one.
        close_cursor();
        last_message[0] = '\0';
        int ret = db_->cursor(db_, nullptr, &cursor_, 0);
        if (ret != 0) {
            // Keeps the destructor from closing a cursor that was not created.
            cursor_ = nullptr;
            return failure(ret);
        }
        return step(DB_FIRST, key);
    }

    vkr_status nextkey(vkr_datum *key) override
    {
        // The place is held in the cursor, so the key passed in is not used to continue.
        if (!cursor_) {
            *key = vkr_datum{nullptr, 0};
            return VKR_SUCCESS; // the walk is over (or never started)
        }
        return step(DB_NEXT, key);
    }

private:
    // Moves the cursor and copies out the key. A null key with success marks the end.
    vkr_status step(u_int32_t how, vkr_datum *key)
    {
        *key = vkr_datum{nullptr, 0};
        DBT k, v;
        memset(&k, 0, sizeof k);
        memset(&v, 0, sizeof v);
        last_message[0] = '\0';
        int ret = cursor_->get(cursor_, &k, &v, how);
        if (ret == DB_NOTFOUND) {
            // With the cursor gone, further nextkey calls report the end again.
            close_cursor();
            return VKR_SUCCESS;
        }
        if (ret != 0) {
            close_cursor();
            return failure(ret);
        }
        *key = copy_out(k.data, k.size);
        return VKR_SUCCESS;
    }

    void close_cursor()
    {
        if (cursor_) {
            cursor_->close(cursor_);
            cursor_ = nullptr;
        }
    }

    vkr_status failure(int ret)
    {
        char text[256];
        // Joins the general error text with the library's detail when there is one; snprintf cuts
        // the result to the buffer.
        if (last_message[0])
            snprintf(text, sizeof text, "%s: %s", db_strerror(ret), last_message);
        else
            snprintf(text, sizeof text, "%s", db_strerror(ret));
        return fail(db_status(ret), text);
    }

    DB *db_;
    // Set only while a walk is in progress.
    DBC *cursor_ = nullptr;
    int lock_fd_;
};

} // namespace

vkr_status bdb_file_open(vkr_pool *pool, const char *name, int32_t mode, mode_t perm,
                         dbm_file **file)
{
    // The library takes no lock without an environment: hold our own on the
    // file, taken before any truncation.
    int open_flags = mode == VKR_DBM_READONLY ? O_RDONLY : O_RDWR;
    if (mode == VKR_DBM_RWCREATE || mode == VKR_DBM_RWTRUNC)
        open_flags |= O_CREAT;
    int fd;
    do {
        fd = ::open(name, open_flags | O_CLOEXEC, perm);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    // May wait for other holders. Readers share the lock; other modes need it alone.
    vkr_status rv = lock_file(fd, mode != VKR_DBM_READONLY);
    if (rv != VKR_SUCCESS) {
        ::close(fd);
        return rv;
    }

    u_int32_t flags = 0;
    switch (mode) {
    case VKR_DBM_READONLY:
        flags = DB_RDONLY;
        break;
    case VKR_DBM_RWCREATE:
        flags = DB_CREATE;
        break;
    case VKR_DBM_RWTRUNC:
        flags = DB_CREATE | DB_TRUNCATE;
        break;
    // Read-write without creation needs no flag; the file must already exist.
    default:
        break;
    }
    DB *db = nullptr;
    int ret = db_create(&db, nullptr, 0);
    if (ret != 0) {
        ::close(fd);
        return db_status(ret);
    }
    // Set before open, so messages from a failed open do not reach standard error.
    db->set_errcall(db, keep_message);
    // The null database name means the file holds a single database.
    ret = db->open(db, nullptr, name, nullptr, DB_HASH, flags, static_cast<int>(perm));
    if (ret != 0) {
        // The handle has to be closed even when open failed; closing fd then gives up the lock.
        db->close(db, 0);
        ::close(fd);
        return db_status(ret);
    }
    *file = pool_new<bdb_file>(pool, db, fd);
    return VKR_SUCCESS;
}

} // namespace vkr::dbm

#endif
