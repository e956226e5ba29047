/* The process environment and user and group lookups. */
#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <memory>

#include "vkr_file_io.h"

namespace {

// Reads and changes environment variables and translates between user or group names and ids. The
// name and id lookups go through lookup_entry, which calls a reentrant C library function with a
// malloc buffer that it enlarges on demand. The strings of the resulting entry point into that
// buffer, so the caller holds it in a unique_ptr and copies what it needs into a pool before
// returning. Results come back as a status, with the output arguments written on success.
struct free_deleter {
    void operator()(char *p) const { free(p); }
};

/* Run a get*_r lookup with a buffer that grows while the entry does not
 * fit. ENOENT when there is no such entry. */
template <class Entry, class Lookup>
vkr_status lookup_entry(Entry *entry, Lookup lookup, std::unique_ptr<char, free_deleter> &buffer)
{
    // A starting size, used for groups as well. sysconf returns -1 when there is no fixed limit,
    // and then 1024 is taken.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
    // Starting from 1024, ten doublings reach this limit of 1 MiB. ERANGE at that size is returned
    // to the caller, which bounds the loop.
    constexpr size_t max_size = size_t(1) << 20;
    for (;;) {
        buffer.reset(static_cast<char *>(malloc(size)));
        if (!buffer)
            return ENOMEM;
        Entry *result = nullptr;
        int rc = lookup(entry, buffer.get(), size, &result);
        // The *_r functions return 0 for a hit and for a missing entry alike; a null result tells
        // them apart.
        if (rc == 0)
            return result ? VKR_SUCCESS : ENOENT;
        if (rc == ERANGE && size < max_size) {
            size *= 2;
            continue;
        }
        /* Some C libraries report an unknown name as one of these. */
        if (rc == ENOENT || rc == ESRCH || rc == EBADF || rc == EPERM)
            return ENOENT;
        return rc;
    }
}

vkr_status user_by_name(struct passwd *pw, const char *name,
                        std::unique_ptr<char, free_deleter> &buffer)
{
    return lookup_entry(
        pw,
        [name](struct passwd *e, char *b, size_t n, struct passwd **r) {
            return getpwnam_r(name, e, b, n, r);
        },
        buffer);
}

vkr_status group_by_name(struct group *gr, const char *name,
                         std::unique_ptr<char, free_deleter> &buffer)
{
    return lookup_entry(
        gr,
        [name](struct group *e, char *b, size_t n, struct group **r) {
            return getgrnam_r(name, e, b, n, r);
        },
        buffer);
}

} // namespace

/* ---- environment ---- */

vkr_status vkr_env_get(char **value, const char *envvar, vkr_pool *pool)
{
    if (!value || !envvar || !pool)
        return EINVAL;
    // The string from getenv may change or go away with a later setenv or unsetenv, so the caller
    // gets a pool copy.
    const char *v = getenv(envvar);
    if (!v)
        return ENOENT;
    *value = vkr_pstrdup(pool, v);
    return VKR_SUCCESS;
}

vkr_status vkr_env_set(const char *envvar, const char *value, vkr_pool *)
{
    if (!envvar || !value)
        return EINVAL;
    // The 1 makes setenv replace an existing value. An empty name or one containing '=' fails with
    // EINVAL from setenv itself.
    return setenv(envvar, value, 1) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_env_delete(const char *envvar, vkr_pool *)
{
    if (!envvar)
        return EINVAL;
    // Removing a variable that isn't set succeeds.
    return unsetenv(envvar) == 0 ? VKR_SUCCESS : errno;
}

/* ---- users and groups ---- */

vkr_status vkr_uid_current(vkr_uid *userid, vkr_gid *groupid, vkr_pool *)
{
    // The effective ids are the ones used for permission checks; they differ from the real ids in
    // a set-user-ID program.
    if (!userid || !groupid)
        return EINVAL;
    *userid = geteuid();
    *groupid = getegid();
    return VKR_SUCCESS;
}

vkr_status vkr_uid_name_get(char **username, vkr_uid userid, vkr_pool *p)
{
    if (!username || !p)
        return EINVAL;
    struct passwd pw;
    std::unique_ptr<char, free_deleter> buffer;
    vkr_status rv = lookup_entry(
        &pw,
        [userid](struct passwd *e, char *b, size_t n, struct passwd **r) {
            return getpwuid_r(userid, e, b, n, r);
        },
        buffer);
    // pw_name still lies in buffer, so it has to be copied before buffer goes out of scope. On
    // failure *username keeps its old value.
    if (rv != VKR_SUCCESS)
        return rv;
    *username = vkr_pstrdup(p, pw.pw_name);
    return VKR_SUCCESS;
}

vkr_status vkr_uid_get(vkr_uid *userid, vkr_gid *groupid, const char *username, vkr_pool *)
{
    if (!userid || !groupid || !username)
        return EINVAL;
    struct passwd pw;
    std::unique_ptr<char, free_deleter> buffer;
    // The group is the primary one from the passwd entry, not the user's full membership. Both
    // results are plain numbers, so nothing has to outlive the buffer.
    vkr_status rv = user_by_name(&pw, username, buffer);
    if (rv != VKR_SUCCESS)
        return rv;
    *userid = pw.pw_uid;
    *groupid = pw.pw_gid;
    return VKR_SUCCESS;
}

vkr_status vkr_uid_homepath_get(char **dirname, const char *username, vkr_pool *p)
{
    if (!dirname || !username || !p)
        return EINVAL;
    struct passwd pw;
    std::unique_ptr<char, free_deleter> buffer;
    // The directory comes from the user database, so a changed HOME variable has no effect.
    vkr_status rv = user_by_name(&pw, username, buffer);
    if (rv != VKR_SUCCESS)
        return rv;
    *dirname = vkr_pstrdup(p, pw.pw_dir);
    return VKR_SUCCESS;
}

vkr_status vkr_gid_name_get(char **groupname, vkr_gid groupid, vkr_pool *p)
{
    if (!groupname || !p)
        return EINVAL;
    struct group gr;
    std::unique_ptr<char, free_deleter> buffer;
    // A group with many members can exceed the passwd size hint; the ERANGE loop in lookup_entry
    // covers that.
    vkr_status rv = lookup_entry(
        &gr,
        [groupid](struct group *e, char *b, size_t n, struct group **r) {
            return getgrgid_r(groupid, e, b, n, r);
        },
        buffer);
    if (rv != VKR_SUCCESS)
        return rv;
    *groupname = vkr_pstrdup(p, gr.gr_name);
    return VKR_SUCCESS;
}

vkr_status vkr_gid_get(vkr_gid *groupid, const char *groupname, vkr_pool *)
{
    if (!groupid || !groupname)
        return EINVAL;
    struct group gr;
    std::unique_ptr<char, free_deleter> buffer;
    vkr_status rv = group_by_name(&gr, groupname, buffer);
    if (rv != VKR_SUCCESS)
        return rv;
    *groupid = gr.gr_gid;
    return VKR_SUCCESS;
}
