// The DBM layer: type names, handles, argument checks and errors shared by
// every format; the formats themselves live in dbm_<format>.cpp.
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <string_view>

#include "dbm_internal.h"
#include "vkr_dbm.h"
#include "vkr_file_io.h"
#include "vkr_strings.h"

namespace vkr::dbm {

// Puts a C interface over database objects of several formats. A type name is looked up in a table
// whose open function creates a dbm_file, and the handle around it is tied to the caller's pool by
// a cleanup. Each later call checks its handle and arguments and then passes the work to that
// object. Errors met after opening are recorded in the object through fail and read back with
// vkr_dbm_geterror, while failures to open are reported by status alone.
vkr_status dbm_file::fail(vkr_status status, const char *text)
{
    errcode_ = status;
    if (text) {
        size_t n = strlen(text);
        // Longer text is cut so that the terminating NUL still fits.
        if (n >= sizeof(errtext_))
            n = sizeof(errtext_) - 1;
        memcpy(errtext_, text, n);
        errtext_[n] = '\0';
    } else {
        vkr_strerror(status, errtext_, sizeof(errtext_));
    }
    return status;
}

// Results are pool copies, so they outlast the library's own buffers. The extra NUL lets text be
// used as a C string but is not counted in the size.
vkr_datum dbm_file::copy_out(const void *data, size_t size)
{
    char *copy = static_cast<char *>(vkr_palloc(pool_, size + 1));
    // An empty datum may come with a null pointer, which must not reach memcpy.
    if (size)
        memcpy(copy, data, size);
    copy[size] = '\0';
    return vkr_datum{copy, size};
}

// Waits until the lock is granted: shared for readers, exclusive for writers. Returns 0 or an
// errno value.
vkr_status lock_file(int fd, bool exclusive)
{
    struct flock lock {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    // Start 0 with length 0 covers the whole file, however far it grows.
    lock.l_len = 0;
    for (;;) {
        // Descriptor locks belong to the open file, so two opens within one process exclude each
        // other too. They require l_pid to be 0, which the empty initializer provides.
        if (fcntl(fd, F_OFD_SETLKW, &lock) == 0)
            return VKR_SUCCESS;
        if (errno == EINTR)
            continue;
        // EINVAL leads to the fallback below; other errors are final.
        if (errno != EINVAL)
            return errno;
        break;
    }
    // A kernel without descriptor locks: classic process locks.
    lock = {};
    lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
    lock.l_whence = SEEK_SET;
    // Process locks do not conflict within one process, and closing any descriptor of the file
    // drops them.
    while (fcntl(fd, F_SETLKW, &lock) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return VKR_SUCCESS;
}

} // namespace vkr::dbm

using vkr::dbm::dbm_file;

// file becomes NULL on close while the struct stays in the pool, so the calls below can recognise
// a closed handle until the pool goes.
struct vkr_dbm {
    vkr_pool *pool;
    dbm_file *file;
    const char *type_name;
    bool read_only;
};

namespace {

struct dbm_type {
    std::string_view name;  // as callers spell it
    const char *canonical;  // what vkr_dbm_type_name reports
    vkr::dbm::open_fn open; // NULL when this build lacks the format
    const char *suffix1;    // file names: name + suffix1 [, name + suffix2]
    const char *suffix2;
};

// Formats left out of the build stay listed with a null open function, so callers get "not
// implemented" for them and EINVAL for unknown names.
constexpr dbm_type dbm_types[] = {
    {"SDBM", "SDBM", vkr::dbm::sdbm_open, ".dir", ".pag"},
    {"default", "SDBM", vkr::dbm::sdbm_open, ".dir", ".pag"},
#if VKR_HAVE_GDBM
    {"GDBM", "GDBM", vkr::dbm::gdbm_file_open, "", nullptr},
#else
    {"GDBM", "GDBM", nullptr, "", nullptr},
#endif
#if VKR_HAVE_NDBM
    {"NDBM", "NDBM", vkr::dbm::ndbm_file_open, ".dir", ".pag"},
#else
    {"NDBM", "NDBM", nullptr, ".dir", ".pag"},
#endif
#if VKR_HAVE_DB
    {"DB", "DB", vkr::dbm::bdb_file_open, "", nullptr},
#else
    {"DB", "DB", nullptr, "", nullptr},
#endif
};

// The type of a name (case-sensitive), or NULL.
const dbm_type *find_type(const char *name)
{
    if (!name)
        return nullptr;
    for (const dbm_type &t : dbm_types)
        if (t.name == name)
            return &t;
    return nullptr;
}

mode_t file_mode(vkr_fileperms perm)
{
    // The process umask narrows this when the file is created.
    if (perm == VKR_FPROT_OS_DEFAULT)
        return 0666;
    return vkr_unix_perms2mode(perm);
}

vkr_status close_cleanup(void *data)
{
    vkr_dbm *dbm = static_cast<vkr_dbm *>(data);
    if (dbm->file) {
        // Runs the destructor alone, which closes the database; the object's memory is not freed
        // here. Clearing the pointer keeps a second run from destroying it twice.
        dbm->file->~dbm_file();
        dbm->file = nullptr;
    }
    return VKR_SUCCESS;
}

char empty_value[1] = "";

} // namespace

extern "C" {

int vkr_dbm_type_available(const char *type)
{
    const dbm_type *t = find_type(type);
    return t && t->open;
}

vkr_status vkr_dbm_open_ex(vkr_dbm **dbm, const char *type, const char *name, int32_t mode,
                           vkr_fileperms perm, vkr_pool *cntxt)
{
    if (!dbm)
        return EINVAL;
    *dbm = nullptr;
    if (!cntxt)
        return VKR_STATUS_NO_POOL;
    const dbm_type *t = find_type(type);
    // The range test relies on the mode constants staying in order from VKR_DBM_READONLY to
    // VKR_DBM_RWTRUNC.
    if (!t || !name || !*name || mode < VKR_DBM_READONLY || mode > VKR_DBM_RWTRUNC)
        return EINVAL;
    if (!t->open)
        return VKR_STATUS_NOT_IMPLEMENTED;

    dbm_file *file = nullptr;
    vkr_status rv = t->open(cntxt, name, mode, file_mode(perm), &file);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_dbm *d = static_cast<vkr_dbm *>(vkr_palloc(cntxt, sizeof(vkr_dbm)));
    d->pool = cntxt;
    d->file = file;
    d->type_name = t->canonical;
    d->read_only = mode == VKR_DBM_READONLY;
    // Registered once file and handle are both complete, so the cleanup does not meet a half-built
    // handle.
    vkr_pool_cleanup_register(cntxt, d, close_cleanup, vkr_pool_cleanup_null);
    *dbm = d;
    return VKR_SUCCESS;
}

vkr_status vkr_dbm_open(vkr_dbm **dbm, const char *name, int32_t mode, vkr_fileperms perm,
                        vkr_pool *cntxt)
{
    return vkr_dbm_open_ex(dbm, "default", name, mode, perm, cntxt);
}

void vkr_dbm_close(vkr_dbm *dbm)
{
    // Uses the same data and function as the registration. A second close finds file NULL and does
    // nothing.
    if (dbm && dbm->file)
        vkr_pool_cleanup_run(dbm->pool, dbm, close_cleanup);
}

vkr_status vkr_dbm_fetch(vkr_dbm *dbm, vkr_datum key, vkr_datum *pvalue)
{
    if (!pvalue)
        return EINVAL;
    *pvalue = vkr_datum{nullptr, 0};
    if (!dbm || !dbm->file)
        return EINVAL;
    // The result was emptied above, so it holds no stale data on any error. A missing key is no
    // error in the DB and GDBM formats: they return success with a null dptr.
    if (!key.dptr)
        return dbm->file->fail(EINVAL, "key without data");
    return dbm->file->fetch(key, pvalue);
}

vkr_status vkr_dbm_store(vkr_dbm *dbm, vkr_datum key, vkr_datum value)
{
    if (!dbm || !dbm->file)
        return EINVAL;
    if (!key.dptr)
        return dbm->file->fail(EINVAL, "key without data");
    // Null with size 0 means an empty value and gets a real pointer; null with a size is an error.
    if (!value.dptr) {
        if (value.dsize)
            return dbm->file->fail(EINVAL, "value without data");
        value.dptr = empty_value;
    }
    // Checked ahead of the format, so a read-only handle gives the same EACCES for each of them.
    if (dbm->read_only)
        return dbm->file->fail(EACCES, "database opened read-only");
    return dbm->file->store(key, value);
}

vkr_status vkr_dbm_delete(vkr_dbm *dbm, vkr_datum key)
{
    if (!dbm || !dbm->file)
        return EINVAL;
    if (!key.dptr)
        return dbm->file->fail(EINVAL, "key without data");
    if (dbm->read_only)
        return dbm->file->fail(EACCES, "database opened read-only");
    return dbm->file->remove(key);
}

// Returns 0 for a missing key and for an error alike.
int vkr_dbm_exists(vkr_dbm *dbm, vkr_datum key)
{
    if (!dbm || !dbm->file || !key.dptr)
        return 0;
    return dbm->file->exists(key) ? 1 : 0;
}

vkr_status vkr_dbm_firstkey(vkr_dbm *dbm, vkr_datum *pkey)
{
    if (!pkey)
        return EINVAL;
    *pkey = vkr_datum{nullptr, 0};
    if (!dbm || !dbm->file)
        return EINVAL;
    return dbm->file->firstkey(pkey);
}

vkr_status vkr_dbm_nextkey(vkr_dbm *dbm, vkr_datum *pkey)
{
    if (!pkey)
        return EINVAL;
    // The key is cleared here only when there is no open file. Otherwise it goes through
    // untouched, since GDBM continues from the key passed in.
    if (!dbm || !dbm->file) {
        *pkey = vkr_datum{nullptr, 0};
        return EINVAL;
    }
    return dbm->file->nextkey(pkey);
}

void vkr_dbm_freedatum(vkr_dbm *, vkr_datum)
{
    // Data is a copy in the dbm's pool and goes with it.
}

char *vkr_dbm_geterror(vkr_dbm *dbm, int *errcode, char *errbuf, size_t errbufsize)
{
    vkr_status code = VKR_SUCCESS;
    const char *text = "no error";
    // A null or closed handle also reports "no error".
    if (dbm && dbm->file && dbm->file->last_error() != VKR_SUCCESS) {
        code = dbm->file->last_error();
        text = dbm->file->last_error_text();
    }
    if (errcode)
        *errcode = code;
    if (errbuf && errbufsize) {
        size_t n = strlen(text);
        // Cuts the text to fit: with a size of 8, "no error" becomes "no erro" plus NUL.
        if (n >= errbufsize)
            n = errbufsize - 1;
        memcpy(errbuf, text, n);
        errbuf[n] = '\0';
    }
    return errbuf;
}

vkr_status vkr_dbm_get_usednames_ex(vkr_pool *pool, const char *type, const char *pathname,
                                    const char **used1, const char **used2)
{
    if (used1)
        *used1 = nullptr;
    if (used2)
        *used2 = nullptr;
    if (!pool)
        return VKR_STATUS_NO_POOL;
    const dbm_type *t = find_type(type);
    if (!t || !pathname)
        return EINVAL;
    if (!t->open)
        return VKR_STATUS_NOT_IMPLEMENTED;
    if (used1)
        *used1 = vkr_pstrcat(pool, pathname, t->suffix1, static_cast<char *>(nullptr));
    // Stays NULL for formats that use a single file. For SDBM, "users" gives "users.dir" and
    // "users.pag".
    if (used2 && t->suffix2)
        *used2 = vkr_pstrcat(pool, pathname, t->suffix2, static_cast<char *>(nullptr));
    return VKR_SUCCESS;
}

// Reports the canonical name: a handle opened as "default" answers "SDBM".
const char *vkr_dbm_type_name(vkr_dbm *dbm) { return dbm ? dbm->type_name : nullptr; }

} // extern "C"
