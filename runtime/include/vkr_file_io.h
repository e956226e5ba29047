/* Files, file information, directories, path merging, pipes, memory maps. */
#ifndef VKR_FILE_IO_H
#define VKR_FILE_IO_H

#include <sys/uio.h>

#include "vkr_pools.h"
#include "vkr_tables.h"
#include "vkr_time.h"

VKR_BEGIN_DECLS

typedef struct vkr_file vkr_file;
typedef struct vkr_dir vkr_dir;
typedef uid_t vkr_uid;
typedef gid_t vkr_gid;
typedef int vkr_os_file;
typedef struct iovec vkr_iovec;

/* ---- open flags ---- */
#define VKR_FOPEN_READ 0x00001
#define VKR_FOPEN_WRITE 0x00002
#define VKR_FOPEN_CREATE 0x00004
#define VKR_FOPEN_APPEND 0x00008
#define VKR_FOPEN_TRUNCATE 0x00010
#define VKR_FOPEN_BINARY 0x00020
#define VKR_FOPEN_EXCL 0x00040       /* fail if it exists (with CREATE) */
#define VKR_FOPEN_BUFFERED 0x00080   /* user-space buffering */
#define VKR_FOPEN_DELONCLOSE 0x00100 /* unlink when closed */
#define VKR_FOPEN_XTHREAD 0x00200    /* shared by threads: lock the buffer */
#define VKR_FOPEN_SHARELOCK 0x00400
#define VKR_FOPEN_NOCLEANUP 0x00800 /* no close cleanup on the pool */
#define VKR_FOPEN_SENDFILE_ENABLED 0x01000
#define VKR_FOPEN_LARGEFILE 0x04000
#define VKR_FOPEN_NONBLOCK 0x40000
#define VKR_FOPEN_NOFOLLOW 0x80000 /* refuse a symbolic link as the last component */

/* ---- permissions ---- */
#define VKR_FPROT_USETID 0x8000
#define VKR_FPROT_UREAD 0x0400
#define VKR_FPROT_UWRITE 0x0200
#define VKR_FPROT_UEXECUTE 0x0100
#define VKR_FPROT_GSETID 0x4000
#define VKR_FPROT_GREAD 0x0040
#define VKR_FPROT_GWRITE 0x0020
#define VKR_FPROT_GEXECUTE 0x0010
#define VKR_FPROT_WSTICKY 0x2000
#define VKR_FPROT_WREAD 0x0004
#define VKR_FPROT_WWRITE 0x0002
#define VKR_FPROT_WEXECUTE 0x0001
#define VKR_FPROT_OS_DEFAULT 0x0FFF        /* 0666 for files, 0777 for dirs, less the umask */
#define VKR_FPROT_FILE_SOURCE_PERMS 0x1000 /* vkr_file_copy: take the source's */

/* Conversions between runtime and Unix permission bits. */
vkr_fileperms vkr_unix_mode2perms(mode_t mode);
mode_t vkr_unix_perms2mode(vkr_fileperms perms);

/* ---- file information ---- */
typedef enum {
    VKR_NOFILE = 0,
    VKR_REG,
    VKR_DIR,
    VKR_CHR,
    VKR_BLK,
    VKR_PIPE,
    VKR_LNK,
    VKR_SOCK,
    VKR_UNKFILE = 127
} vkr_filetype;

#define VKR_FINFO_LINK 0x00000001 /* do not follow a final symbolic link */
#define VKR_FINFO_MTIME 0x00000010
#define VKR_FINFO_CTIME 0x00000020
#define VKR_FINFO_ATIME 0x00000040
#define VKR_FINFO_SIZE 0x00000100
#define VKR_FINFO_CSIZE 0x00000200
#define VKR_FINFO_DEV 0x00001000
#define VKR_FINFO_INODE 0x00002000
#define VKR_FINFO_NLINK 0x00004000
#define VKR_FINFO_TYPE 0x00008000
#define VKR_FINFO_USER 0x00010000
#define VKR_FINFO_GROUP 0x00020000
#define VKR_FINFO_UPROT 0x00100000
#define VKR_FINFO_GPROT 0x00200000
#define VKR_FINFO_WPROT 0x00400000
#define VKR_FINFO_ICASE 0x01000000
#define VKR_FINFO_NAME 0x02000000
#define VKR_FINFO_MIN 0x00008170   /* type, size, mtime, ctime, atime */
#define VKR_FINFO_IDENT 0x00003000 /* dev and inode */
#define VKR_FINFO_OWNER 0x00030000
#define VKR_FINFO_PROT 0x00700000
#define VKR_FINFO_NORM 0x0073b170
#define VKR_FINFO_DIRENT 0x02000000

typedef struct vkr_finfo {
    vkr_pool *pool;
    int32_t valid;            /* which VKR_FINFO_* fields are filled */
    vkr_fileperms protection; /* VKR_FPROT_* bits */
    vkr_filetype filetype;
    vkr_uid user;
    vkr_gid group;
    ino_t inode;
    dev_t device;
    int32_t nlink;
    vkr_off size;
    vkr_off csize; /* bytes used on disk */
    vkr_time atime;
    vkr_time mtime;
    vkr_time ctime;
    const char *fname; /* the path given (vkr_stat) or NULL */
    const char *name;  /* the entry name (vkr_dir_read) */
    vkr_file *filehand;
} vkr_finfo;

/* VKR_SUCCESS when every wanted field was filled, VKR_STATUS_INCOMPLETE
 * when only some were (valid tells which), else an error. */
vkr_status vkr_stat(vkr_finfo *finfo, const char *fname, int32_t wanted, vkr_pool *pool);

/* ---- files ---- */
vkr_status vkr_file_open(vkr_file **newf, const char *fname, int32_t flag, vkr_fileperms perm,
                         vkr_pool *pool);
vkr_status vkr_file_close(vkr_file *file);
vkr_status vkr_file_remove(const char *path, vkr_pool *pool);
vkr_status vkr_file_rename(const char *from_path, const char *to_path, vkr_pool *pool);
vkr_status vkr_file_link(const char *from_path, const char *to_path);
/* Copy from_path over to_path (created or truncated first). perms is the
 * mode for a created file, or VKR_FPROT_FILE_SOURCE_PERMS. */
vkr_status vkr_file_copy(const char *from_path, const char *to_path, vkr_fileperms perms,
                         vkr_pool *pool);
vkr_status vkr_file_append(const char *from_path, const char *to_path, vkr_fileperms perms,
                           vkr_pool *pool);

vkr_status vkr_file_open_stderr(vkr_file **thefile, vkr_pool *pool);
vkr_status vkr_file_open_stdout(vkr_file **thefile, vkr_pool *pool);
vkr_status vkr_file_open_stdin(vkr_file **thefile, vkr_pool *pool);
vkr_status vkr_file_open_flags_stderr(vkr_file **thefile, int32_t flags, vkr_pool *pool);
vkr_status vkr_file_open_flags_stdout(vkr_file **thefile, int32_t flags, vkr_pool *pool);
vkr_status vkr_file_open_flags_stdin(vkr_file **thefile, int32_t flags, vkr_pool *pool);

/* Read/write at most *nbytes; *nbytes gets the count done. End of file is
 * VKR_STATUS_EOF with *nbytes 0. Pipes honour their timeout. */
vkr_status vkr_file_read(vkr_file *thefile, void *buf, size_t *nbytes);
vkr_status vkr_file_write(vkr_file *thefile, const void *buf, size_t *nbytes);
vkr_status vkr_file_writev(vkr_file *thefile, const vkr_iovec *vec, size_t nvec, size_t *nbytes);
/* Loop until all is done, end of file, or an error. */
vkr_status vkr_file_read_full(vkr_file *thefile, void *buf, size_t nbytes, size_t *bytes_read);
/* Read at most *nbytes at offset without using or moving the position
 * (what was written to the buffer is flushed first). End of file is
 * VKR_STATUS_EOF with *nbytes 0. */
vkr_status vkr_file_read_at(vkr_file *thefile, vkr_off offset, void *buf, size_t *nbytes);
vkr_status vkr_file_write_full(vkr_file *thefile, const void *buf, size_t nbytes,
                               size_t *bytes_written);
vkr_status vkr_file_writev_full(vkr_file *thefile, const vkr_iovec *vec, size_t nvec,
                                size_t *nbytes);
vkr_status vkr_file_putc(char ch, vkr_file *thefile);
vkr_status vkr_file_getc(char *ch, vkr_file *thefile);
vkr_status vkr_file_ungetc(char ch, vkr_file *thefile);
/* Read a line (with its newline) into str of len bytes, NUL-terminated. */
vkr_status vkr_file_gets(char *str, int len, vkr_file *thefile);
vkr_status vkr_file_puts(const char *str, vkr_file *thefile);
/* VKR_SUCCESS or the status of the failed write. */
vkr_status vkr_file_printf(vkr_file *fptr, const char *format, ...) VKR_PRINTF(2, 3);
vkr_status vkr_file_flush(vkr_file *thefile);
vkr_status vkr_file_sync(vkr_file *thefile);
vkr_status vkr_file_datasync(vkr_file *thefile);
/* A new file on a duplicate of the descriptor. */
vkr_status vkr_file_dup(vkr_file **new_file, vkr_file *old_file, vkr_pool *p);
/* Make new_file's descriptor a duplicate of old_file's (dup2). */
vkr_status vkr_file_dup2(vkr_file *new_file, vkr_file *old_file, vkr_pool *p);
/* Move the file's cleanup (and record) to another pool. */
vkr_status vkr_file_setaside(vkr_file **new_file, vkr_file *old_file, vkr_pool *p);
vkr_status vkr_file_buffer_set(vkr_file *thefile, char *buffer, size_t bufsize);
size_t vkr_file_buffer_size_get(vkr_file *thefile);

#define VKR_SET SEEK_SET
#define VKR_CUR SEEK_CUR
#define VKR_END SEEK_END
/* *offset in: the distance; out: the new position. */
vkr_status vkr_file_seek(vkr_file *thefile, int where, vkr_off *offset);
vkr_status vkr_file_trunc(vkr_file *fp, vkr_off offset);
/* VKR_STATUS_EOF when at end of file, else VKR_SUCCESS. */
vkr_status vkr_file_eof(vkr_file *fptr);
int32_t vkr_file_flags_get(vkr_file *f);
/* Set or clear VKR_FOPEN_SENDFILE_ENABLED on an open file. */
void vkr_file_sendfile_enable(vkr_file *f, int enabled);
vkr_pool *vkr_file_pool_get(const vkr_file *thefile);
vkr_status vkr_file_name_get(const char **new_path, vkr_file *thefile);
vkr_status vkr_file_info_get(vkr_finfo *finfo, int32_t wanted, vkr_file *thefile);
vkr_status vkr_file_data_get(void **data, const char *key, vkr_file *file);
vkr_status vkr_file_data_set(vkr_file *file, void *data, const char *key,
                             vkr_status (*cleanup)(void *));

vkr_status vkr_file_perms_set(const char *fname, vkr_fileperms perms);
vkr_status vkr_file_mtime_set(const char *fname, vkr_time mtime, vkr_pool *pool);

#define VKR_FLOCK_SHARED 1
#define VKR_FLOCK_EXCLUSIVE 2
#define VKR_FLOCK_TYPEMASK 0x000F
#define VKR_FLOCK_NONBLOCK 0x0010
vkr_status vkr_file_lock(vkr_file *thefile, int type);
vkr_status vkr_file_unlock(vkr_file *thefile);

/* Whether the descriptor survives exec in processes we start. Files are
 * close-on-exec by default. */
vkr_status vkr_file_inherit_set(vkr_file *thefile);
vkr_status vkr_file_inherit_unset(vkr_file *thefile);

/* Create a unique file from a template ending in "XXXXXX" (modified in
 * place). flags 0 means read/write/create/exclusive/delete-on-close, mode
 * 0600. */
vkr_status vkr_file_mktemp(vkr_file **fp, char *templ, int32_t flags, vkr_pool *p);
/* The directory for temporary files: $TMPDIR, $TMP, $TEMP, /tmp, /var/tmp,
 * /usr/tmp, or the current directory, the first that is writable. */
vkr_status vkr_temp_dir_get(const char **temp_dir, vkr_pool *p);

/* ---- pipes ----
 * Pipe ends block by default. Timeouts: negative blocks, 0 never waits,
 * positive waits that long (then VKR_STATUS_TIMEOUT). */
#define VKR_FULL_BLOCK 1
#define VKR_FULL_NONBLOCK 0
#define VKR_READ_BLOCK_PIPE 3  /* read end blocks, write end does not */
#define VKR_WRITE_BLOCK_PIPE 4 /* write end blocks, read end does not */
/* in gets the read end, out the write end. */
vkr_status vkr_file_pipe_create(vkr_file **in, vkr_file **out, vkr_pool *pool);
vkr_status vkr_file_pipe_create_ex(vkr_file **in, vkr_file **out, int32_t blocking, vkr_pool *pool);
vkr_status vkr_file_namedpipe_create(const char *filename, vkr_fileperms perm, vkr_pool *pool);
vkr_status vkr_file_pipe_timeout_set(vkr_file *thepipe, vkr_interval_time timeout);
vkr_status vkr_file_pipe_timeout_get(vkr_file *thepipe, vkr_interval_time *timeout);

/* ---- descriptors ---- */
vkr_status vkr_os_file_get(vkr_os_file *thefile, vkr_file *file);
/* Wrap a descriptor; flags are VKR_FOPEN_*. The pool gets no cleanup that
 * closes it (a buffered one is flushed when the pool is cleared). */
vkr_status vkr_os_file_put(vkr_file **file, vkr_os_file *thefile, int32_t flags, vkr_pool *cont);
/* Same for a pipe end (so its timeout applies). */
vkr_status vkr_os_pipe_put(vkr_file **file, vkr_os_file *thefile, vkr_pool *cont);
/* Same with a cleanup that closes it when register_cleanup is nonzero. */
vkr_status vkr_os_pipe_put_ex(vkr_file **file, vkr_os_file *thefile, int register_cleanup,
                              vkr_pool *cont);

/* ---- directories ---- */
vkr_status vkr_dir_open(vkr_dir **new_dir, const char *dirname, vkr_pool *pool);
/* The next entry (including "." and ".."); VKR_STATUS_NOT_FOUND at the end.
 * Name, and type and inode when the entry tells them, come from the
 * directory; other wanted fields take a stat of the entry (an lstat with
 * VKR_FINFO_LINK), and VKR_STATUS_INCOMPLETE when that fails. name lives in
 * the directory's pool; fname is NULL. */
vkr_status vkr_dir_read(vkr_finfo *finfo, int32_t wanted, vkr_dir *thedir);
vkr_status vkr_dir_close(vkr_dir *thedir);
vkr_status vkr_dir_rewind(vkr_dir *thedir);
vkr_status vkr_dir_make(const char *path, vkr_fileperms perm, vkr_pool *pool);
vkr_status vkr_dir_make_recursive(const char *path, vkr_fileperms perm, vkr_pool *pool);
vkr_status vkr_dir_remove(const char *path, vkr_pool *pool);

/* ---- paths ---- */
#define VKR_FILEPATH_NOTABOVEROOT 0x01   /* addpath may not leave rootpath */
#define VKR_FILEPATH_SECUREROOTTEST 0x02 /* like NOTABOVEROOT, root itself not checked */
#define VKR_FILEPATH_SECUREROOT 0x03
#define VKR_FILEPATH_NOTRELATIVE 0x04 /* the result must be absolute */
#define VKR_FILEPATH_NOTABSOLUTE 0x08 /* the result must be relative */
#define VKR_FILEPATH_NATIVE 0x10
#define VKR_FILEPATH_TRUENAME 0x20 /* resolve the true case (no-op here) */

/* Merge addpath onto rootpath (the current directory when NULL), removing
 * "." segments, resolving ".." lexically and folding repeated '/'. An
 * absolute addpath replaces rootpath unless NOTABOVEROOT is asked and it
 * lies outside it. Statuses: VKR_STATUS_ABOVE_ROOT (left the root),
 * VKR_STATUS_NOT_RELATIVE (NOTABSOLUTE and the result is absolute),
 * VKR_STATUS_ABS_PATH (NOTABSOLUTE with an absolute addpath),
 * VKR_STATUS_BAD_PATH (NOTRELATIVE and the result would be relative, as
 * with an empty root), ENAMETOOLONG (a result of VKR_PATH_MAX or more).
 * The root counts as a directory: an empty addpath gives it with a
 * trailing '/'; a trailing '/' of addpath is kept. */
vkr_status vkr_filepath_merge(char **newpath, const char *rootpath, const char *addpath,
                              int32_t flags, vkr_pool *p);
/* The root of an absolute path ("/"), advancing *filepath past it; a
 * relative path gives VKR_STATUS_NOT_RELATIVE. */
vkr_status vkr_filepath_root(const char **rootpath, const char **filepath, int32_t flags,
                             vkr_pool *p);
vkr_status vkr_filepath_get(char **path, int32_t flags, vkr_pool *p);
vkr_status vkr_filepath_set(const char *path, vkr_pool *p);
/* Expand a wildcard pattern in the last segment into the matching names of
 * that directory (not sorted): result is an array of char *, the entry
 * names only (the caller joins them to the directory). "." and ".." never
 * match; names starting with '.' only when the last segment does. */
vkr_status vkr_match_glob(const char *pattern, vkr_array **result, vkr_pool *p);

/* ---- memory maps ---- */
typedef struct vkr_mmap {
    vkr_pool *cntxt;
    void *mm;
    size_t size;
    struct vkr_mmap *link_next; /* shared-ownership ring of duplicates */
    struct vkr_mmap *link_prev;
} vkr_mmap;

#define VKR_MMAP_READ 1
#define VKR_MMAP_WRITE 2
/* Files smaller than this are read, not mapped; mappings are at most LIMIT. */
#define VKR_MMAP_THRESHOLD 1
#define VKR_MMAP_LIMIT (4 * 1024 * 1024)

/* Map [offset, offset+size) of the file (offset need not be page aligned;
 * mm points at offset). A range past the end of a regular file is EINVAL.
 * The pool's cleanup deletes it. */
vkr_status vkr_mmap_create(vkr_mmap **newmmap, vkr_file *file, vkr_off offset, size_t size,
                           int32_t flag, vkr_pool *cntxt);
/* A copy sharing the mapping; the last one deleted unmaps. Deleting one
 * twice is harmless. */
vkr_status vkr_mmap_dup(vkr_mmap **new_mmap, vkr_mmap *old_mmap, vkr_pool *p);
vkr_status vkr_mmap_delete(vkr_mmap *mm);
vkr_status vkr_mmap_offset(void **addr, vkr_mmap *mm, vkr_off offset);

/* ---- environment ---- */
vkr_status vkr_env_get(char **value, const char *envvar, vkr_pool *pool);
vkr_status vkr_env_set(const char *envvar, const char *value, vkr_pool *pool);
vkr_status vkr_env_delete(const char *envvar, vkr_pool *pool);

/* ---- users and groups ---- */
vkr_status vkr_uid_current(vkr_uid *userid, vkr_gid *groupid, vkr_pool *p);
vkr_status vkr_uid_name_get(char **username, vkr_uid userid, vkr_pool *p);
/* Both ids of a user name; ENOENT when the name is unknown (so for every
 * lookup of a name or id here). */
vkr_status vkr_uid_get(vkr_uid *userid, vkr_gid *groupid, const char *username, vkr_pool *p);
vkr_status vkr_uid_homepath_get(char **dirname, const char *username, vkr_pool *p);
vkr_status vkr_gid_name_get(char **groupname, vkr_gid groupid, vkr_pool *p);
vkr_status vkr_gid_get(vkr_gid *groupid, const char *groupname, vkr_pool *p);

VKR_END_DECLS

#endif
