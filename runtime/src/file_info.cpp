/* File information, permission bits and directories. */
#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "file_internal.h"

using namespace vkr_file_detail;

// Collects file metadata, converts between Unix mode bits and portable permission flags, and
// opens, reads, makes and removes directories. vkr_stat, vkr_file_info_get and vkr_dir_read fill a
// vkr_finfo mainly through fill_from_stat, and its valid field records which members hold data; a
// wanted field left out gives VKR_STATUS_INCOMPLETE. An open directory is a pool-allocated vkr_dir
// whose stream is closed by dir_cleanup, which is registered on the pool and also run by
// vkr_dir_close.
struct vkr_dir {
    vkr_pool *pool;
    // Pool copy of the opened path; vkr_dir_read joins entry names to it for stat.
    const char *dirname;
    // Null once closed; reading and rewinding test it and return EBADF.
    DIR *dirstruct;
};

namespace {

// One table serves both directions, so the two conversions stay inverse. Mode 0640 gives the
// UREAD, UWRITE and GREAD flags, and those give 0640 back.
constexpr std::pair<mode_t, vkr_fileperms> permission_bits[] = {
    {S_ISUID, VKR_FPROT_USETID},   {S_IRUSR, VKR_FPROT_UREAD},    {S_IWUSR, VKR_FPROT_UWRITE},
    {S_IXUSR, VKR_FPROT_UEXECUTE}, {S_ISGID, VKR_FPROT_GSETID},   {S_IRGRP, VKR_FPROT_GREAD},
    {S_IWGRP, VKR_FPROT_GWRITE},   {S_IXGRP, VKR_FPROT_GEXECUTE}, {S_ISVTX, VKR_FPROT_WSTICKY},
    {S_IROTH, VKR_FPROT_WREAD},    {S_IWOTH, VKR_FPROT_WWRITE},   {S_IXOTH, VKR_FPROT_WEXECUTE},
};

vkr_filetype filetype_of_mode(mode_t mode)
{
    // The type is a number inside the S_IFMT field, not a set of flags, so the field is compared
    // as a whole.
    switch (mode & S_IFMT) {
    case S_IFREG:
        return VKR_REG;
    case S_IFDIR:
        return VKR_DIR;
    case S_IFCHR:
        return VKR_CHR;
    case S_IFBLK:
        return VKR_BLK;
    case S_IFIFO:
        return VKR_PIPE;
    case S_IFLNK:
        return VKR_LNK;
    case S_IFSOCK:
        return VKR_SOCK;
    default:
        return VKR_UNKFILE;
    }
}

/* VKR_NOFILE when readdir does not know the type. */
vkr_filetype filetype_of_dirent(unsigned char type)
{
    switch (type) {
    case DT_REG:
        return VKR_REG;
    case DT_DIR:
        return VKR_DIR;
    case DT_CHR:
        return VKR_CHR;
    case DT_BLK:
        return VKR_BLK;
    case DT_FIFO:
        return VKR_PIPE;
    case DT_LNK:
        return VKR_LNK;
    case DT_SOCK:
        return VKR_SOCK;
    // DT_UNKNOWN lands here; some file systems don't supply the type, and vkr_dir_read then falls
    // back on stat.
    default:
        return VKR_NOFILE;
    }
}

// Nanoseconds become microseconds by truncation: 1999 ns count as 1 us.
vkr_time time_of(const struct timespec &ts) { return vkr_time_make(ts.tv_sec, ts.tv_nsec / 1000); }

/* The last component of a path, ignoring trailing slashes; a pool copy
 * when there is a pool, so it outlives the caller's string. */
const char *base_name(const char *path, vkr_pool *pool)
{
    // For "/usr/lib/" end moves from 9 to 8 and start to 5, which gives "lib".
    size_t end = strlen(path);
    while (end > 1 && path[end - 1] == '/')
        --end;
    size_t start = end;
    while (start > 0 && path[start - 1] != '/')
        --start;
    if (pool)
        return vkr_pstrndup(pool, path + start, end - start);
    // Without a pool the name has to be the tail of the caller's string. If trailing slashes were
    // skipped, no terminator follows the name, so null is returned and the caller leaves
    // VKR_FINFO_NAME unset.
    return path[end] == '\0' ? path + start : nullptr;
}

vkr_status dir_cleanup(void *data)
{
    auto *d = static_cast<vkr_dir *>(data);
    if (!d->dirstruct)
        return EBADF;
    int r = closedir(d->dirstruct);
    // Cleared even if closedir failed, since the stream must not be used again.
    d->dirstruct = nullptr;
    return r == 0 ? VKR_SUCCESS : errno;
}

} // namespace

namespace vkr_file_detail {

// Leaves name, fname, filehand and valid alone; the caller must store or merge the returned bits
// into valid.
int32_t fill_from_stat(vkr_finfo *finfo, const struct stat &st, vkr_pool *pool)
{
    finfo->pool = pool;
    finfo->protection = vkr_unix_mode2perms(st.st_mode);
    finfo->filetype = filetype_of_mode(st.st_mode);
    finfo->user = st.st_uid;
    finfo->group = st.st_gid;
    finfo->size = st.st_size;
    // On Linux st_blocks counts units of 512 bytes whatever the block size of the file system. A
    // sparse file can have csize below size.
    finfo->csize = static_cast<vkr_off>(st.st_blocks) * 512;
    finfo->device = st.st_dev;
    finfo->inode = st.st_ino;
    finfo->nlink = static_cast<int32_t>(st.st_nlink);
    finfo->atime = time_of(st.st_atim);
    finfo->mtime = time_of(st.st_mtim);
    finfo->ctime = time_of(st.st_ctim);
    return VKR_FINFO_MIN | VKR_FINFO_IDENT | VKR_FINFO_NLINK | VKR_FINFO_OWNER | VKR_FINFO_PROT |
           VKR_FINFO_CSIZE;
}

} // namespace vkr_file_detail

vkr_fileperms vkr_unix_mode2perms(mode_t mode)
{
    vkr_fileperms perms = 0;
    for (auto [bit, perm] : permission_bits)
        if (mode & bit)
            perms |= perm;
    return perms;
}

mode_t vkr_unix_perms2mode(vkr_fileperms perms)
{
    mode_t mode = 0;
    for (auto [bit, perm] : permission_bits)
        if (perms & perm)
            mode |= bit;
    return mode;
}

vkr_status vkr_stat(vkr_finfo *finfo, const char *fname, int32_t wanted, vkr_pool *pool)
{
    if (!finfo || !fname)
        return EINVAL;
    // Zeroed first, so that after a failed stat valid is 0 and no stale field looks filled.
    memset(finfo, 0, sizeof *finfo);
    finfo->pool = pool;
    finfo->fname = fname;
    struct stat st;
    // With VKR_FINFO_LINK a symbolic link itself is described, otherwise its target; a dangling
    // link then fails with ENOENT.
    int r = (wanted & VKR_FINFO_LINK) ? lstat(fname, &st) : stat(fname, &st);
    if (r != 0)
        return errno;
    finfo->valid = fill_from_stat(finfo, st, pool);
    if (wanted & VKR_FINFO_NAME) {
        finfo->name = base_name(fname, pool);
        if (finfo->name)
            finfo->valid |= VKR_FINFO_NAME;
    }
    return missing_fields(wanted, finfo->valid) ? VKR_STATUS_INCOMPLETE : VKR_SUCCESS;
}

vkr_status vkr_file_info_get(vkr_finfo *finfo, int32_t wanted, vkr_file *thefile)
{
    if (!finfo || !thefile)
        return EINVAL;
    /* The size must count what still sits in the buffer. */
    vkr_status rv = vkr_file_flush(thefile);
    if (rv != VKR_SUCCESS)
        return rv;
    memset(finfo, 0, sizeof *finfo);
    struct stat st;
    // Asks the open descriptor, so the answer is right even after the name was renamed or removed.
    if (fstat(thefile->fd, &st) != 0)
        return errno;
    finfo->valid = fill_from_stat(finfo, st, thefile->pool);
    finfo->fname = thefile->fname;
    finfo->filehand = thefile;
    // Wrapped descriptors have no name, so asking for VKR_FINFO_NAME on one ends in
    // VKR_STATUS_INCOMPLETE.
    if ((wanted & VKR_FINFO_NAME) && thefile->fname) {
        finfo->name = base_name(thefile->fname, thefile->pool);
        if (finfo->name)
            finfo->valid |= VKR_FINFO_NAME;
    }
    return missing_fields(wanted, finfo->valid) ? VKR_STATUS_INCOMPLETE : VKR_SUCCESS;
}

/* ---- directories ---- */

vkr_status vkr_dir_open(vkr_dir **new_dir, const char *dirname, vkr_pool *pool)
{
    if (!new_dir || !dirname || !pool)
        return EINVAL;
    *new_dir = nullptr;
    DIR *d = opendir(dirname);
    if (!d)
        return errno;
    auto *dir = static_cast<vkr_dir *>(vkr_palloc(pool, sizeof(vkr_dir)));
    dir->pool = pool;
    dir->dirname = vkr_pstrdup(pool, dirname);
    dir->dirstruct = d;
    // Registered after opendir succeeded, so the cleanup has a stream to close.
    vkr_pool_cleanup_register(pool, dir, dir_cleanup, vkr_pool_cleanup_null);
    *new_dir = dir;
    return VKR_SUCCESS;
}

vkr_status vkr_dir_read(vkr_finfo *finfo, int32_t wanted, vkr_dir *thedir)
{
    if (!finfo || !thedir)
        return EINVAL;
    if (!thedir->dirstruct)
        return EBADF;
    memset(finfo, 0, sizeof *finfo);
    finfo->pool = thedir->pool;
    // readdir returns null at the end and on an error; clearing errno beforehand tells them apart.
    // The end gives VKR_STATUS_NOT_FOUND.
    errno = 0;
    struct dirent *entry = readdir(thedir->dirstruct);
    if (!entry)
        return errno ? errno : VKR_STATUS_NOT_FOUND;
    // The next readdir may overwrite entry, so the name is copied. The copies stay in the
    // directory's pool, one per entry read.
    finfo->name = vkr_pstrdup(thedir->pool, entry->d_name);
    finfo->valid = VKR_FINFO_NAME;

    /* readdir describes the entry itself: a symbolic link tells nothing of
     * its target unless the caller asked for the link. */
    vkr_filetype type = filetype_of_dirent(entry->d_type);
    bool describes_target = (wanted & VKR_FINFO_LINK) || (type != VKR_NOFILE && type != VKR_LNK);
    if (describes_target) {
        finfo->inode = entry->d_ino;
        finfo->valid |= VKR_FINFO_INODE;
        if (type != VKR_NOFILE) {
            finfo->filetype = type;
            finfo->valid |= VKR_FINFO_TYPE;
        }
    }
    if (!missing_fields(wanted, finfo->valid))
        return VKR_SUCCESS;

    /* The rest needs a stat of the entry. */
    char path[VKR_PATH_MAX];
    // A path that doesn't fit skips the stat, because a name cut short could belong to another
    // file.
    int n = snprintf(path, sizeof path, "%s/%s", thedir->dirname, entry->d_name);
    struct stat st;
    if (n > 0 && static_cast<size_t>(n) < sizeof path &&
        ((wanted & VKR_FINFO_LINK) ? lstat(path, &st) : stat(path, &st)) == 0)
        finfo->valid |= fill_from_stat(finfo, st, thedir->pool);
    // A failed stat, as on a dangling link, is not reported through its errno: the name is valid
    // and the status tells that fields are missing.
    return missing_fields(wanted, finfo->valid) ? VKR_STATUS_INCOMPLETE : VKR_SUCCESS;
}

vkr_status vkr_dir_close(vkr_dir *thedir)
{
    if (!thedir)
        return EINVAL;
    return vkr_pool_cleanup_run(thedir->pool, thedir, dir_cleanup);
}

vkr_status vkr_dir_rewind(vkr_dir *thedir)
{
    if (!thedir)
        return EINVAL;
    if (!thedir->dirstruct)
        return EBADF;
    rewinddir(thedir->dirstruct);
    return VKR_SUCCESS;
}

vkr_status vkr_dir_make(const char *path, vkr_fileperms perm, vkr_pool *)
{
    if (!path)
        return EINVAL;
    // mkdir applies the umask to this mode: 0777 with umask 022 makes 0755.
    mode_t mode = perm == VKR_FPROT_OS_DEFAULT ? 0777 : vkr_unix_perms2mode(perm);
    return mkdir(path, mode) == 0 ? VKR_SUCCESS : errno;
}

namespace {

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

/* Make every missing component from the top down; an existing directory
 * on the way is fine whatever mkdir says about it. */
vkr_status make_recursive(char *path, size_t len, mode_t mode)
{
    while (len > 1 && path[len - 1] == '/')
        path[--len] = '\0';
    // A slash is replaced by a terminator for a moment so that mkdir sees the prefix. "/a//b"
    // makes "/a" at i = 2, skips i = 3 and makes the whole path at i = 5. The root needs no mkdir,
    // as path[0] is '/' when i is 1.
    for (size_t i = 1; i <= len; ++i) {
        if (i < len && path[i] != '/')
            continue;
        if (path[i - 1] == '/')
            continue; /* a doubled slash */
        char saved = path[i];
        path[i] = '\0';
        if (mkdir(path, mode) != 0) {
            // Kept here because the stat in is_directory may overwrite errno.
            int e = errno;
            // A plain file in the middle of the path gives ENOTDIR; at the end of the path it
            // keeps EEXIST.
            if (!is_directory(path))
                return (e == EEXIST && i < len) ? ENOTDIR : e;
        }
        path[i] = saved;
    }
    return VKR_SUCCESS;
}

} // namespace

vkr_status vkr_dir_make_recursive(const char *path, vkr_fileperms perm, vkr_pool *)
{
    if (!path || !*path)
        return path ? ENOENT : EINVAL;
    size_t len = strlen(path);
    if (len >= VKR_PATH_MAX)
        return ENAMETOOLONG;
    char copy[VKR_PATH_MAX];
    // make_recursive cuts the string in place, so it works on a copy; len + 1 takes the terminator
    // along.
    memcpy(copy, path, len + 1);
    mode_t mode = perm == VKR_FPROT_OS_DEFAULT ? 0777 : vkr_unix_perms2mode(perm);
    return make_recursive(copy, len, mode);
}

vkr_status vkr_dir_remove(const char *path, vkr_pool *)
{
    if (!path)
        return EINVAL;
    return rmdir(path) == 0 ? VKR_SUCCESS : errno;
}
