/* Files: open and close, buffered and unbuffered I/O, seeking, locking,
 * duplication, copying, temporary files and the standard streams. */
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include "file_internal.h"
#include "vkr_strings.h"

using namespace vkr_file_detail;

namespace {

// Implements files on raw descriptors with optional user-space buffering, plus copying, locking,
// temporary files and the standard streams. A buffer serves one direction at a time: read_locked
// flushes pending writes before it reads, and write_locked steps back over read-ahead before it
// writes, so on a seekable file the descriptor matches the caller's position when the direction
// turns. The public calls that work on the buffer take buffer_lock and then use the *_locked
// helpers, which expect it to be held. Pool cleanups close or flush what the caller leaves open.
bool is_again(int e) { return e == EAGAIN || e == EWOULDBLOCK; }

// Deadlines use the monotonic clock, so setting the system time neither shortens nor stretches a
// timeout.
vkr_time monotonic_now()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return vkr_time_make(ts.tv_sec, ts.tv_nsec / 1000);
}

/* Wait until fd is ready or the deadline passes. */
vkr_status wait_until(int fd, short events, vkr_time deadline)
{
    for (;;) {
        vkr_time left = deadline - monotonic_now();
        if (left <= 0)
            return VKR_STATUS_TIMEOUT;
        // Rounded up: 1500 us left become 2 ms. Rounding down would turn the last fraction of a
        // millisecond into poll calls with timeout 0, a busy loop until the deadline. Very long
        // waits are cut to INT_MAX ms and continued by the loop.
        vkr_time ms = (left + 999) / 1000;
        struct pollfd pfd = {fd, events, 0};
        int n = poll(&pfd, 1, static_cast<int>(std::min<vkr_time>(ms, INT_MAX)));
        if (n > 0)
            return VKR_SUCCESS; /* errors and hang-ups show in the next call */
        if (n == 0)
            continue; /* the loop re-checks the clock */
        if (errno != EINTR)
            return errno;
    }
}

/* One read(2) with the pipe timeout applied. */
vkr_status raw_read(vkr_file *f, void *buf, size_t size, size_t *got)
{
    // 0 means that no wait has started. The deadline is set at the first EAGAIN and then kept, so
    // repeated waits and interruptions share one timeout.
    vkr_time deadline = 0;
    *got = 0;
    for (;;) {
        ssize_t n = ::read(f->fd, buf, size);
        if (n > 0) {
            *got = static_cast<size_t>(n);
            return VKR_SUCCESS;
        }
        if (n == 0) {
            // vkr_file_eof reports this flag. A later successful read leaves it set; ungetc, seek
            // and dup2 clear it.
            f->eof_hit = true;
            return VKR_STATUS_EOF;
        }
        int e = errno;
        if (e == EINTR)
            continue;
        // Files that aren't pipes, and pipes with a timeout of 0 or below, get EAGAIN back at
        // once.
        if (is_again(e) && f->is_pipe && f->timeout > 0) {
            if (!deadline)
                deadline = monotonic_now() + f->timeout;
            vkr_status rv = wait_until(f->fd, POLLIN, deadline);
            if (rv != VKR_SUCCESS)
                return rv;
            continue;
        }
        return e;
    }
}

// The same retry loop for writes; op makes the system call, so write and writev share the handling
// of EINTR and the timeout. The count may be short of what was asked, and the caller must go on
// from there.
template <class Op>
vkr_status raw_write_op(vkr_file *f, Op op, size_t *done)
{
    vkr_time deadline = 0;
    *done = 0;
    for (;;) {
        ssize_t n = op();
        if (n >= 0) {
            *done = static_cast<size_t>(n);
            return VKR_SUCCESS;
        }
        int e = errno;
        if (e == EINTR)
            continue;
        if (is_again(e) && f->is_pipe && f->timeout > 0) {
            if (!deadline)
                deadline = monotonic_now() + f->timeout;
            vkr_status rv = wait_until(f->fd, POLLOUT, deadline);
            if (rv != VKR_SUCCESS)
                return rv;
            continue;
        }
        return e;
    }
}

vkr_status raw_write(vkr_file *f, const void *buf, size_t size, size_t *done)
{
    return raw_write_op(
        f, [&] { return ::write(f->fd, buf, size); }, done);
}

vkr_status raw_writev(vkr_file *f, const struct iovec *vec, size_t nvec, size_t *done)
{
    // writev refuses more than IOV_MAX vectors. The surplus shows as a short count, and
    // vkr_file_writev_full sends it in another round.
    int count = static_cast<int>(std::min<size_t>(nvec, IOV_MAX));
    return raw_write_op(
        f, [&] { return ::writev(f->fd, vec, count); }, done);
}

/* Locks the buffer of an XTHREAD file for one call. */
class buffer_lock {
public:
    // The mutex is chosen once and remembered. vkr_file_setaside clears buffer while it holds the
    // lock, and the destructor must still unlock what was locked. A file without a buffer takes no
    // lock.
    explicit buffer_lock(vkr_file *f) : mutex_(f->buffer ? f->mutex : nullptr)
    {
        if (mutex_)
            vkr_thread_mutex_lock(mutex_);
    }
    ~buffer_lock()
    {
        if (mutex_)
            vkr_thread_mutex_unlock(mutex_);
    }
    buffer_lock(const buffer_lock &) = delete;
    buffer_lock &operator=(const buffer_lock &) = delete;

private:
    vkr_thread_mutex *mutex_;
};

/* Write out what the buffer holds; what could not be written stays. */
vkr_status flush_locked(vkr_file *f)
{
    if (f->direction != vkr_file_direction::writing || f->bufpos == 0)
        return VKR_SUCCESS;
    size_t off = 0;
    vkr_status rv = VKR_SUCCESS;
    while (off < f->bufpos) {
        size_t n;
        rv = raw_write(f, f->buffer + off, f->bufpos - off, &n);
        // A write that takes nothing and reports no error would repeat forever, so it becomes EIO.
        if (rv == VKR_SUCCESS && n == 0)
            rv = EIO;
        if (rv != VKR_SUCCESS)
            break;
        off += n;
    }
    // The unwritten rest moves to the front: of 10 bytes with 4 written, 6 stay and bufpos becomes
    // 6, so a retry neither repeats nor skips a byte.
    if (off)
        memmove(f->buffer, f->buffer + off, f->bufpos - off);
    // direction stays writing even when the buffer is empty; a caller that turns the file around
    // has to change it.
    f->bufpos -= off;
    return rv;
}

/* Give back what was read ahead of the caller (buffer and ungetc char) so
 * the descriptor's position is the caller's position again. */
vkr_status drop_read_ahead(vkr_file *f)
{
    // With 100 bytes in the buffer, 40 of them consumed, and one ungetc character, the step back
    // is 60 + 1 bytes.
    vkr_off ahead = f->ungetchar >= 0 ? 1 : 0;
    f->ungetchar = -1;
    if (f->direction == vkr_file_direction::reading) {
        ahead += static_cast<vkr_off>(f->dataread - f->bufpos);
        f->bufpos = f->dataread = 0;
        f->direction = vkr_file_direction::idle;
    }
    // Pipes and sockets can't seek, so ESPIPE is accepted and the read-ahead is dropped.
    if (ahead && lseek(f->fd, -ahead, SEEK_CUR) < 0 && errno != ESPIPE)
        return errno;
    return VKR_SUCCESS;
}

/* Make the buffer (or descriptor) ready for the given direction. */
vkr_status settle_locked(vkr_file *f)
{
    if (f->direction == vkr_file_direction::writing)
        return flush_locked(f);
    return drop_read_ahead(f);
}

// Serves a read from the ungetc character, then the buffer, then the descriptor. With a size above
// 0, success means at least one byte; got may still be below size, which vkr_file_read_full makes
// up for.
vkr_status read_locked(vkr_file *f, void *buf, size_t size, size_t *got)
{
    char *out = static_cast<char *>(buf);
    size_t total = 0;
    *got = 0;
    if (size == 0)
        return VKR_SUCCESS;
    // Pending output must reach the file before the buffer is filled by a read, which would
    // overwrite it.
    if (f->buffer && f->direction == vkr_file_direction::writing) {
        vkr_status rv = flush_locked(f);
        if (rv != VKR_SUCCESS)
            return rv;
        f->bufpos = f->dataread = 0;
    }
    if (f->ungetchar >= 0) {
        *out++ = static_cast<char>(f->ungetchar);
        f->ungetchar = -1;
        total = 1;
        --size;
    }
    /* At most one read(2) per call, and none once there is something to
     * return: a pipe or terminal must not block a caller holding data. */
    if (!f->buffer) {
        size_t n = 0;
        vkr_status rv = (size && !total) ? raw_read(f, out, size, &n) : VKR_SUCCESS;
        *got = total + n;
        return rv;
    }
    f->direction = vkr_file_direction::reading;
    while (size > 0) {
        if (f->bufpos < f->dataread) {
            size_t n = std::min(size, f->dataread - f->bufpos);
            memcpy(out, f->buffer + f->bufpos, n);
            f->bufpos += n;
            out += n;
            total += n;
            size -= n;
            continue;
        }
        if (total)
            break;
        size_t n;
        // total is 0 here, so n is the whole result. The buffer stays empty, with bufpos equal to
        // dataread, and the descriptor's position needs no correction afterwards.
        if (size >= f->bufsize) {
            /* Large reads go straight to the caller's memory. */
            vkr_status rv = raw_read(f, out, size, &n);
            *got = n;
            return rv;
        }
        vkr_status rv = raw_read(f, f->buffer, f->bufsize, &n);
        if (rv != VKR_SUCCESS)
            return rv;
        f->bufpos = 0;
        f->dataread = n;
    }
    *got = total;
    return VKR_SUCCESS;
}

// done counts the bytes accepted, which for a buffered file may still sit in the buffer. A write
// error can therefore show up in a later write, flush or close.
vkr_status write_locked(vkr_file *f, const void *buf, size_t size, size_t *done)
{
    const char *in = static_cast<const char *>(buf);
    *done = 0;
    if (f->direction != vkr_file_direction::writing) {
        vkr_status rv = drop_read_ahead(f);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    if (!f->buffer)
        return size ? raw_write(f, in, size, done) : VKR_SUCCESS;
    f->direction = vkr_file_direction::writing;
    vkr_status rv = VKR_SUCCESS;
    size_t written = 0;
    while (written < size) {
        // Flushed when more data arrives, not when the buffer becomes full. Writing 10000 bytes
        // into an empty 8192-byte buffer copies 8192, flushes them and leaves 1808 waiting.
        if (f->bufpos == f->bufsize) {
            rv = flush_locked(f);
            if (rv != VKR_SUCCESS)
                break;
        }
        size_t n = std::min(size - written, f->bufsize - f->bufpos);
        memcpy(f->buffer + f->bufpos, in + written, n);
        f->bufpos += n;
        written += n;
    }
    *done = written;
    return rv;
}

/* The plain cleanup: flush, close, unlink a delete-on-close file. */
vkr_status file_cleanup(void *data)
{
    auto *f = static_cast<vkr_file *>(data);
    // A closed or set-aside file has fd -1, so a second close returns EBADF and can't hit a
    // descriptor number that was given out again.
    if (f->fd < 0)
        return EBADF;
    vkr_status rv = flush_locked(f);
    // The descriptor is closed even if the flush failed, and the first error is kept. On Linux it
    // is gone after EINTR too, so that counts as closed and isn't retried.
    if (::close(f->fd) != 0 && rv == VKR_SUCCESS && errno != EINTR)
        rv = errno;
    f->fd = -1;
    f->close_cleanup = f->flush_cleanup = false;
    if ((f->flags & VKR_FOPEN_DELONCLOSE) && f->fname && unlink(f->fname) != 0 && rv == VKR_SUCCESS)
        rv = errno;
    return rv;
}

/* In a forked child: close only; the parent owns the data and the name. */
vkr_status file_child_cleanup(void *data)
{
    auto *f = static_cast<vkr_file *>(data);
    // No flush here: the child has a copy of the parent's pending bytes, and writing them would
    // put them into the file twice.
    if (f->fd >= 0)
        ::close(f->fd);
    f->fd = -1;
    return VKR_SUCCESS;
}

/* Wrapped descriptors are not ours to close, but their buffer is ours to
 * write out. */
vkr_status file_flush_cleanup(void *data)
{
    auto *f = static_cast<vkr_file *>(data);
    f->flush_cleanup = false;
    return f->fd >= 0 ? flush_locked(f) : VKR_SUCCESS;
}

// Switches the buffer without saving what the old one holds, so the file must be settled first. A
// null buffer turns buffering off. A mutex once made is kept, and buffer_lock ignores it while
// there is no buffer.
void attach_buffer(vkr_file *f, char *buffer, size_t size)
{
    f->buffer = buffer;
    f->bufsize = size;
    f->bufpos = f->dataread = 0;
    f->direction = vkr_file_direction::idle;
    if (buffer) {
        f->flags |= VKR_FOPEN_BUFFERED;
        if ((f->flags & VKR_FOPEN_XTHREAD) && !f->mutex)
            vkr_thread_mutex_create(&f->mutex, VKR_THREAD_MUTEX_DEFAULT, f->pool);
    } else {
        f->flags &= ~VKR_FOPEN_BUFFERED;
    }
}

void register_cleanups(vkr_file *f)
{
    // The child's cleanup follows inherit: file_child_cleanup closes the descriptor in a forked
    // child unless it is meant to be inherited.
    if (f->close_cleanup)
        vkr_pool_cleanup_register(f->pool, f, file_cleanup,
                                  f->inherit ? vkr_pool_cleanup_null : file_child_cleanup);
    if (f->flush_cleanup)
        vkr_pool_cleanup_register(f->pool, f, file_flush_cleanup, vkr_pool_cleanup_null);
}

// Goes by the two flags, which must still hold their values from registration; clear them after
// this call, not before.
void kill_cleanups(vkr_file *f)
{
    if (f->close_cleanup)
        vkr_pool_cleanup_kill(f->pool, f, file_cleanup);
    if (f->flush_cleanup)
        vkr_pool_cleanup_kill(f->pool, f, file_flush_cleanup);
}

/* Wrap one of the standard descriptors (never closed by a cleanup). */
vkr_status wrap_descriptor(vkr_file **file, int fd, int32_t flags, vkr_pool *pool)
{
    // The number is copied into the record, so the address of a local is enough.
    vkr_os_file os = fd;
    return vkr_os_file_put(file, &os, flags, pool);
}

enum class transfer_mode { copy, append };

vkr_status transfer_contents(const char *from_path, const char *to_path, vkr_fileperms perms,
                             transfer_mode mode, vkr_pool *pool)
{
    if (!from_path || !to_path || !pool)
        return EINVAL;
    // Opened before the destination, so a missing or unreadable source leaves the destination
    // neither created nor truncated.
    vkr_file *src;
    vkr_status rv = vkr_file_open(&src, from_path, VKR_FOPEN_READ, VKR_FPROT_OS_DEFAULT, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    struct stat sst;
    if (fstat(src->fd, &sst) != 0) {
        rv = errno;
        vkr_file_close(src);
        return rv;
    }
    // Taken from the open source file. The mode matters when the destination is created; an
    // existing file keeps its own.
    if (perms == VKR_FPROT_FILE_SOURCE_PERMS)
        perms = vkr_unix_mode2perms(sst.st_mode);

    /* Copying a file onto itself would truncate the only copy; appending
     * it to itself must stop at its original end. */
    bool same_file = false;
    struct stat dst_st;
    // Device and inode identify a file, so links and different spellings of one path are
    // recognised too. A destination that doesn't exist yet fails the stat and counts as different.
    if (stat(to_path, &dst_st) == 0 && dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino)
        same_file = true;
    if (same_file && mode == transfer_mode::copy)
        return vkr_file_close(src);

    int32_t flags = VKR_FOPEN_WRITE | VKR_FOPEN_CREATE |
                    (mode == transfer_mode::copy ? VKR_FOPEN_TRUNCATE : VKR_FOPEN_APPEND);
    vkr_file *dst;
    rv = vkr_file_open(&dst, to_path, flags, perms, pool);
    if (rv != VKR_SUCCESS) {
        vkr_file_close(src);
        return rv;
    }
    vkr_off remaining = sst.st_size;
    char buf[16384];
    for (;;) {
        size_t want = sizeof buf;
        // Without this bound the loop would read the bytes it has just appended. A 20000-byte file
        // is read as 16384 and then 3616 bytes, after which remaining is 0.
        if (same_file) {
            if (remaining <= 0)
                break;
            want = static_cast<size_t>(std::min<vkr_off>(remaining, sizeof buf));
        }
        size_t got = want;
        rv = vkr_file_read(src, buf, &got);
        if (rv == VKR_STATUS_EOF) {
            rv = VKR_SUCCESS;
            break;
        }
        if (rv != VKR_SUCCESS)
            break;
        remaining -= static_cast<vkr_off>(got);
        size_t written;
        rv = vkr_file_write_full(dst, buf, got, &written);
        if (rv != VKR_SUCCESS)
            break;
    }
    // Both files are closed whatever happened. A transfer error is reported first, then the close
    // of the destination, where a delayed write error can appear.
    vkr_status close_src = vkr_file_close(src);
    vkr_status close_dst = vkr_file_close(dst);
    if (rv != VKR_SUCCESS)
        return rv;
    return close_dst != VKR_SUCCESS ? close_dst : close_src;
}

/* Whether files can be created in dir. */
bool writable_dir(const char *dir)
{
    struct stat st;
    if (!dir || !*dir || stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    char probe[VKR_PATH_MAX];
    int n = snprintf(probe, sizeof probe, "%s/vkr.probe.XXXXXX", dir);
    if (n < 0 || static_cast<size_t>(n) >= sizeof probe)
        return false;
    // Creating a real file tests more than the permission bits, since a read-only file system
    // fails as well. mkostemp puts the actual name into probe, which is the name unlink then
    // removes.
    int fd = mkostemp(probe, O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    unlink(probe);
    return true;
}

// Guards the search and temp_dir_value until temp_dir_known is set. After that the string no
// longer changes and is read without the lock.
std::mutex temp_dir_mutex;
std::atomic<bool> temp_dir_known{false};
char temp_dir_value[VKR_PATH_MAX];

} // namespace

namespace vkr_file_detail {

vkr_file *make_file(vkr_pool *pool, int fd, int32_t flags, const char *fname,
                    bool register_close_cleanup)
{
    // Zeroed memory supplies the starting state: direction idle, no mutex, no attached data, not a
    // pipe.
    auto *f = static_cast<vkr_file *>(vkr_pcalloc(pool, sizeof(vkr_file)));
    f->pool = pool;
    f->fd = fd;
    f->flags = flags;
    f->fname = fname ? vkr_pstrdup(pool, fname) : nullptr;
    f->timeout = -1;
    // 0 is a character that can be pushed back, so an empty slot needs -1.
    f->ungetchar = -1;
    // pool and flags must be set before this, because attach_buffer uses both to create the mutex.
    if (flags & VKR_FOPEN_BUFFERED)
        attach_buffer(f, static_cast<char *>(vkr_palloc(pool, default_buffer_size)),
                      default_buffer_size);
    f->close_cleanup = register_close_cleanup;
    register_cleanups(f);
    return f;
}

} // namespace vkr_file_detail

vkr_status vkr_descriptor::set_nonblocking(int fd, bool on)
{
    int fl = fcntl(fd, F_GETFL);
    if (fl < 0)
        return errno;
    // Starts from the current flags, so that others such as O_APPEND are kept.
    int want = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    if (want != fl && fcntl(fd, F_SETFL, want) < 0)
        return errno;
    return VKR_SUCCESS;
}

/* ---- open and close ---- */

vkr_status vkr_file_open(vkr_file **newf, const char *fname, int32_t flag, vkr_fileperms perm,
                         vkr_pool *pool)
{
    if (!newf || !fname || !pool)
        return EINVAL;
    *newf = nullptr;
    int oflags;
    if ((flag & VKR_FOPEN_READ) && (flag & VKR_FOPEN_WRITE))
        oflags = O_RDWR;
    else if (flag & VKR_FOPEN_READ)
        oflags = O_RDONLY;
    else if (flag & VKR_FOPEN_WRITE)
        oflags = O_WRONLY;
    else
        return EACCES;
    // Set by open itself: with a separate fcntl, another thread could fork and exec in between and
    // pass the descriptor on.
    oflags |= O_CLOEXEC;
    if (flag & VKR_FOPEN_CREATE) {
        oflags |= O_CREAT;
        // O_EXCL has a defined meaning together with O_CREAT, so VKR_FOPEN_EXCL counts just with
        // VKR_FOPEN_CREATE.
        if (flag & VKR_FOPEN_EXCL)
            oflags |= O_EXCL;
    }
    if (flag & VKR_FOPEN_APPEND)
        oflags |= O_APPEND;
    if (flag & VKR_FOPEN_TRUNCATE)
        oflags |= O_TRUNC;
    if (flag & VKR_FOPEN_NONBLOCK)
        oflags |= O_NONBLOCK;
    if (flag & VKR_FOPEN_NOFOLLOW)
        oflags |= O_NOFOLLOW;
    // The umask is applied to this mode, and open uses it when it creates the file.
    mode_t mode = perm == VKR_FPROT_OS_DEFAULT ? 0666 : vkr_unix_perms2mode(perm);
    int fd;
    do
        fd = ::open(fname, oflags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    *newf = make_file(pool, fd, flag, fname, !(flag & VKR_FOPEN_NOCLEANUP));
    return VKR_SUCCESS;
}

vkr_status vkr_file_close(vkr_file *file)
{
    if (!file)
        return EINVAL;
    // Must come first, since file_cleanup clears the flags that kill_cleanups goes by. A wrapped
    // descriptor is closed here as well; it is the pool cleanup that leaves it open.
    kill_cleanups(file);
    return file_cleanup(file);
}

vkr_status vkr_file_remove(const char *path, vkr_pool *)
{
    if (!path)
        return EINVAL;
    return unlink(path) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_file_rename(const char *from_path, const char *to_path, vkr_pool *)
{
    if (!from_path || !to_path)
        return EINVAL;
    // rename replaces an existing target in one step. Across file systems it fails with EXDEV, and
    // there is no fallback to copying.
    return rename(from_path, to_path) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_file_link(const char *from_path, const char *to_path)
{
    if (!from_path || !to_path)
        return EINVAL;
    return link(from_path, to_path) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_file_copy(const char *from_path, const char *to_path, vkr_fileperms perms,
                         vkr_pool *pool)
{
    return transfer_contents(from_path, to_path, perms, transfer_mode::copy, pool);
}

vkr_status vkr_file_append(const char *from_path, const char *to_path, vkr_fileperms perms,
                           vkr_pool *pool)
{
    return transfer_contents(from_path, to_path, perms, transfer_mode::append, pool);
}

/* ---- standard streams ---- */

vkr_status vkr_file_open_stderr(vkr_file **thefile, vkr_pool *pool)
{
    // No buffer flag, so a write goes straight to the descriptor; the variants with a flags
    // argument can ask for VKR_FOPEN_BUFFERED.
    return wrap_descriptor(thefile, STDERR_FILENO, VKR_FOPEN_WRITE, pool);
}

vkr_status vkr_file_open_stdout(vkr_file **thefile, vkr_pool *pool)
{
    return wrap_descriptor(thefile, STDOUT_FILENO, VKR_FOPEN_WRITE, pool);
}

vkr_status vkr_file_open_stdin(vkr_file **thefile, vkr_pool *pool)
{
    return wrap_descriptor(thefile, STDIN_FILENO, VKR_FOPEN_READ, pool);
}

vkr_status vkr_file_open_flags_stderr(vkr_file **thefile, int32_t flags, vkr_pool *pool)
{
    return wrap_descriptor(thefile, STDERR_FILENO, flags | VKR_FOPEN_WRITE, pool);
}

vkr_status vkr_file_open_flags_stdout(vkr_file **thefile, int32_t flags, vkr_pool *pool)
{
    return wrap_descriptor(thefile, STDOUT_FILENO, flags | VKR_FOPEN_WRITE, pool);
}

vkr_status vkr_file_open_flags_stdin(vkr_file **thefile, int32_t flags, vkr_pool *pool)
{
    return wrap_descriptor(thefile, STDIN_FILENO, flags | VKR_FOPEN_READ, pool);
}

vkr_status vkr_os_file_get(vkr_os_file *thefile, vkr_file *file)
{
    if (!thefile || !file)
        return EINVAL;
    *thefile = file->fd;
    return VKR_SUCCESS;
}

vkr_status vkr_os_file_put(vkr_file **file, vkr_os_file *thefile, int32_t flags, vkr_pool *cont)
{
    if (!file || !thefile || !cont)
        return EINVAL;
    // make_file has already run register_cleanups when it returns, so for a buffered file the
    // flush cleanup is registered by hand below.
    vkr_file *f = make_file(cont, *thefile, flags, nullptr, false);
    if (f->buffer) {
        f->flush_cleanup = true;
        vkr_pool_cleanup_register(cont, f, file_flush_cleanup, vkr_pool_cleanup_null);
    }
    *file = f;
    return VKR_SUCCESS;
}

/* ---- reading and writing ---- */

vkr_status vkr_file_read(vkr_file *thefile, void *buf, size_t *nbytes)
{
    if (!thefile || !nbytes || (!buf && *nbytes))
        return EINVAL;
    buffer_lock lock(thefile);
    // nbytes is input and output: the size is passed by value before read_locked sets *nbytes to
    // 0.
    return read_locked(thefile, buf, *nbytes, nbytes);
}

vkr_status vkr_file_read_at(vkr_file *thefile, vkr_off offset, void *buf, size_t *nbytes)
{
    if (!thefile || !nbytes || (!buf && *nbytes) || offset < 0)
        return EINVAL;
    if (*nbytes == 0)
        return VKR_SUCCESS;
    // pread goes past the buffer, so pending output must reach the file first. pread itself moves
    // no position and leaves read-ahead and the ungetc character alone.
    if (thefile->buffer && thefile->direction == vkr_file_direction::writing) {
        buffer_lock lock(thefile);
        vkr_status rv = flush_locked(thefile);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    for (;;) {
        ssize_t got = ::pread(thefile->fd, buf, *nbytes, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            *nbytes = 0;
            return errno;
        }
        *nbytes = static_cast<size_t>(got);
        return got == 0 ? VKR_STATUS_EOF : VKR_SUCCESS;
    }
}

vkr_status vkr_file_write(vkr_file *thefile, const void *buf, size_t *nbytes)
{
    if (!thefile || !nbytes || (!buf && *nbytes))
        return EINVAL;
    buffer_lock lock(thefile);
    return write_locked(thefile, buf, *nbytes, nbytes);
}

vkr_status vkr_file_writev(vkr_file *thefile, const vkr_iovec *vec, size_t nvec, size_t *nbytes)
{
    if (!thefile || !nbytes || (!vec && nvec))
        return EINVAL;
    *nbytes = 0;
    buffer_lock lock(thefile);
    // The vectors are copied under a single lock, so another thread's output can't land between
    // them. On an error *nbytes holds what was accepted so far.
    if (thefile->buffer) {
        for (size_t i = 0; i < nvec; ++i) {
            size_t done;
            vkr_status rv = write_locked(thefile, vec[i].iov_base, vec[i].iov_len, &done);
            *nbytes += done;
            if (rv != VKR_SUCCESS)
                return rv;
        }
        return VKR_SUCCESS;
    }
    // The ungetc character counts as a byte read ahead, so the descriptor steps back by one before
    // the write, as in write_locked.
    if (thefile->ungetchar >= 0) {
        vkr_status rv = drop_read_ahead(thefile);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    return nvec ? raw_writev(thefile, vec, nvec, nbytes) : VKR_SUCCESS;
}

vkr_status vkr_file_read_full(vkr_file *thefile, void *buf, size_t nbytes, size_t *bytes_read)
{
    size_t total = 0;
    vkr_status rv = VKR_SUCCESS;
    // Repeats because a single read may return less than asked. If 10 bytes are wanted and the
    // file ends after 4, bytes_read is 4 and the status is VKR_STATUS_EOF.
    while (total < nbytes) {
        size_t n = nbytes - total;
        rv = vkr_file_read(thefile, static_cast<char *>(buf) + total, &n);
        total += n;
        if (rv != VKR_SUCCESS)
            break;
    }
    if (bytes_read)
        *bytes_read = total;
    return rv;
}

vkr_status vkr_file_write_full(vkr_file *thefile, const void *buf, size_t nbytes,
                               size_t *bytes_written)
{
    size_t total = 0;
    vkr_status rv = VKR_SUCCESS;
    while (total < nbytes) {
        size_t n = nbytes - total;
        rv = vkr_file_write(thefile, static_cast<const char *>(buf) + total, &n);
        total += n;
        if (rv != VKR_SUCCESS)
            break;
        // Ends the loop when a write accepts nothing yet reports success.
        if (n == 0) {
            rv = EIO;
            break;
        }
    }
    if (bytes_written)
        *bytes_written = total;
    return rv;
}

vkr_status vkr_file_writev_full(vkr_file *thefile, const vkr_iovec *vec, size_t nvec,
                                size_t *nbytes)
{
    size_t total = 0;
    vkr_status rv = VKR_SUCCESS;
    size_t i = 0;
    while (i < nvec) {
        size_t done;
        rv = vkr_file_writev(thefile, vec + i, nvec - i, &done);
        total += done;
        if (rv != VKR_SUCCESS)
            break;
        /* Skip the vectors written whole, finish the one cut short. */
        while (i < nvec && done >= vec[i].iov_len)
            done -= vec[i++].iov_len;
        // With three vectors of 5 bytes and 7 bytes written, the first is passed and done drops to
        // 2; the last 3 bytes of the second go out here, and the loop resumes with the third.
        if (i < nvec && done) {
            size_t rest;
            rv = vkr_file_write_full(thefile, static_cast<const char *>(vec[i].iov_base) + done,
                                     vec[i].iov_len - done, &rest);
            total += rest;
            if (rv != VKR_SUCCESS)
                break;
            ++i;
        }
    }
    if (nbytes)
        *nbytes = total;
    return rv;
}

vkr_status vkr_file_putc(char ch, vkr_file *thefile)
{
    size_t n = 1;
    vkr_status rv = vkr_file_write(thefile, &ch, &n);
    if (rv == VKR_SUCCESS && n != 1)
        rv = EIO;
    return rv;
}

vkr_status vkr_file_getc(char *ch, vkr_file *thefile)
{
    if (!ch)
        return EINVAL;
    size_t n = 1;
    return vkr_file_read(thefile, ch, &n);
}

vkr_status vkr_file_ungetc(char ch, vkr_file *thefile)
{
    if (!thefile)
        return EINVAL;
    buffer_lock lock(thefile);
    if (thefile->direction == vkr_file_direction::writing) {
        vkr_status rv = flush_locked(thefile);
        if (rv != VKR_SUCCESS)
            return rv;
        thefile->direction = vkr_file_direction::idle;
    }
    // There is one slot, so a second ungetc before a read replaces the first. The cast turns the
    // byte 0xFF into 255; as a signed char it would be -1, the mark of an empty slot.
    thefile->ungetchar = static_cast<unsigned char>(ch);
    thefile->eof_hit = false;
    return VKR_SUCCESS;
}

vkr_status vkr_file_gets(char *str, int len, vkr_file *thefile)
{
    if (!str || !thefile || len <= 0)
        return EINVAL;
    buffer_lock lock(thefile);
    int count = 0;
    vkr_status rv = VKR_SUCCESS;
    // Leaves room for the terminator, so len 1 yields an empty string. Reading single bytes leaves
    // what follows the newline for the next read; without a buffer that costs a read(2) per
    // character.
    while (count < len - 1) {
        size_t n;
        rv = read_locked(thefile, str + count, 1, &n);
        if (rv != VKR_SUCCESS)
            break;
        if (str[count++] == '\n')
            break;
    }
    str[count] = '\0';
    // A last line without a newline counts as success, and the end is reported by the next call.
    // Other errors are returned, with str still terminated.
    if (rv == VKR_STATUS_EOF && count > 0)
        rv = VKR_SUCCESS;
    return rv;
}

vkr_status vkr_file_puts(const char *str, vkr_file *thefile)
{
    if (!str)
        return EINVAL;
    // Adds no newline, unlike puts of the C library.
    return vkr_file_write_full(thefile, str, strlen(str), nullptr);
}

namespace {

// Ties the formatter's cursor to a file, so long output is written in pieces instead of being
// built in memory. rv carries the write error past the formatter, whose own result is just an int.
struct printf_target {
    vkr_vformatter_buff vbuff; /* first, so the flush callback can get back here */
    vkr_file *file;
    char *start;
    vkr_status rv;
};

int printf_flush(vkr_vformatter_buff *b)
{
    auto *t = reinterpret_cast<printf_target *>(b);
    size_t n = static_cast<size_t>(b->curpos - t->start);
    t->rv = vkr_file_write_full(t->file, t->start, n, nullptr);
    if (t->rv != VKR_SUCCESS)
        return -1;
    b->curpos = t->start;
    return 0;
}

} // namespace

vkr_status vkr_file_printf(vkr_file *fptr, const char *format, ...)
{
    if (!fptr || !format)
        return EINVAL;
    // Longer output goes out in several writes, and buffer_lock is taken for each of them, not for
    // the whole call.
    char buf[4096];
    printf_target t;
    t.vbuff.curpos = buf;
    t.vbuff.endpos = buf + sizeof buf;
    t.file = fptr;
    t.start = buf;
    t.rv = VKR_SUCCESS;
    va_list ap;
    va_start(ap, format);
    int n = vkr_vformatter(printf_flush, &t.vbuff, format, ap);
    va_end(ap);
    // A negative result comes either from printf_flush, which left its error in t.rv, or from the
    // formatter itself.
    if (n < 0)
        return t.rv != VKR_SUCCESS ? t.rv : VKR_STATUS_GENERAL;
    // Writes the last piece. Its length comes from curpos, so the buffer needs no terminator.
    return vkr_file_write_full(fptr, buf, static_cast<size_t>(t.vbuff.curpos - buf), nullptr);
}

vkr_status vkr_file_flush(vkr_file *thefile)
{
    if (!thefile)
        return EINVAL;
    buffer_lock lock(thefile);
    return flush_locked(thefile);
}

vkr_status vkr_file_sync(vkr_file *thefile)
{
    vkr_status rv = vkr_file_flush(thefile);
    if (rv != VKR_SUCCESS)
        return rv;
    // fsync knows nothing of the user-space buffer, which is why the flush has to come first.
    return fsync(thefile->fd) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_file_datasync(vkr_file *thefile)
{
    vkr_status rv = vkr_file_flush(thefile);
    if (rv != VKR_SUCCESS)
        return rv;
    // fdatasync may leave out metadata that isn't needed to read the data back, such as the
    // modification time.
    return fdatasync(thefile->fd) == 0 ? VKR_SUCCESS : errno;
}

/* ---- duplicates and moves ---- */

vkr_status vkr_file_dup(vkr_file **new_file, vkr_file *old_file, vkr_pool *p)
{
    if (!new_file || !old_file || !p)
        return EINVAL;
    // Pending output belongs to the original and is written first; a buffered copy starts with an
    // empty buffer of its own.
    vkr_status rv = vkr_file_flush(old_file);
    if (rv != VKR_SUCCESS)
        return rv;
    // Both descriptors share one file position, so a read, write or seek through either moves
    // both.
    int fd = fcntl(old_file->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    /* The copy closes its own descriptor; the name stays the original's to
     * delete. */
    int32_t flags = old_file->flags & ~(VKR_FOPEN_DELONCLOSE | VKR_FOPEN_NOCLEANUP);
    vkr_file *f = make_file(p, fd, flags, old_file->fname, true);
    f->is_pipe = old_file->is_pipe;
    f->nonblocking = old_file->nonblocking;
    f->timeout = old_file->timeout;
    *new_file = f;
    return VKR_SUCCESS;
}

vkr_status vkr_file_dup2(vkr_file *new_file, vkr_file *old_file, vkr_pool *)
{
    if (!new_file || !old_file)
        return EINVAL;
    vkr_status rv = vkr_file_flush(old_file);
    if (rv != VKR_SUCCESS)
        return rv;
    {
        buffer_lock lock(new_file);
        // Output pending in new_file must go to its old target before the descriptor is replaced.
        rv = settle_locked(new_file);
        if (rv != VKR_SUCCESS)
            return rv;
        // dup3 fails with EINVAL when both numbers are equal, and there is nothing to do then.
        if (new_file->fd != old_file->fd) {
            /* The standard streams stay inheritable: that is why they get
             * replaced. */
            int r;
            do
                r = new_file->fd <= STDERR_FILENO
                        ? dup2(old_file->fd, new_file->fd)
                        : dup3(old_file->fd, new_file->fd, new_file->inherit ? 0 : O_CLOEXEC);
            while (r < 0 && errno == EINTR);
            if (r < 0)
                return errno;
        }
        new_file->bufpos = new_file->dataread = 0;
        new_file->direction = vkr_file_direction::idle;
        new_file->eof_hit = false;
    }
    constexpr int32_t own = VKR_FOPEN_NOCLEANUP | VKR_FOPEN_BUFFERED | VKR_FOPEN_XTHREAD;
    // Buffering, locking and cleanup belong to the record and stay; the access flags follow the
    // descriptor taken over. Delete-on-close is not taken over, so closing new_file doesn't remove
    // the name of old_file.
    new_file->flags = (new_file->flags & own) | (old_file->flags & ~(own | VKR_FOPEN_DELONCLOSE));
    new_file->fname = vkr_pstrdup(new_file->pool, old_file->fname);
    new_file->is_pipe = old_file->is_pipe;
    new_file->nonblocking = old_file->nonblocking;
    new_file->timeout = old_file->timeout;
    return VKR_SUCCESS;
}

vkr_status vkr_file_setaside(vkr_file **new_file, vkr_file *old_file, vkr_pool *p)
{
    if (!new_file || !old_file || !p)
        return EINVAL;
    // The record moves, not a duplicate of the descriptor: f takes over fd, and old_file ends with
    // fd -1, so closing it returns EBADF.
    auto *f = static_cast<vkr_file *>(vkr_palloc(p, sizeof(vkr_file)));
    {
        buffer_lock lock(old_file);
        *f = *old_file;
        old_file->buffer = nullptr;
    }
    f->pool = p;
    f->fname = vkr_pstrdup(p, old_file->fname);
    // The old mutex was made in the old pool, which may end before p, so a new one is made below
    // if it is needed.
    f->mutex = nullptr;
    if (f->buffer) {
        char *buffer = static_cast<char *>(vkr_palloc(p, f->bufsize));
        // Copied whole, so bufpos and dataread still fit, for pending output as well as for
        // read-ahead.
        memcpy(buffer, f->buffer, f->bufsize);
        f->buffer = buffer;
        if (f->flags & VKR_FOPEN_XTHREAD)
            vkr_thread_mutex_create(&f->mutex, VKR_THREAD_MUTEX_DEFAULT, p);
    }
    // Rebuilds the list in the same order. The keys are copied into p, while the values stay the
    // same pointers.
    vkr_file_datum **tail = &f->data;
    for (vkr_file_datum *d = old_file->data; d; d = d->next) {
        auto *copy = static_cast<vkr_file_datum *>(vkr_palloc(p, sizeof(vkr_file_datum)));
        copy->key = vkr_pstrdup(p, d->key);
        copy->data = d->data;
        copy->next = nullptr;
        *tail = copy;
        tail = &copy->next;
    }
    // The old cleanups are found through the flags and pool of old_file, so this comes before
    // those flags are cleared. f has its own copies of the flags and registers the same cleanups
    // on p.
    kill_cleanups(old_file);
    register_cleanups(f);
    old_file->fd = -1;
    old_file->close_cleanup = old_file->flush_cleanup = false;
    *new_file = f;
    return VKR_SUCCESS;
}

vkr_status vkr_file_buffer_set(vkr_file *thefile, char *buffer, size_t bufsize)
{
    if (!thefile || (!buffer && bufsize))
        return EINVAL;
    vkr_status rv;
    {
        buffer_lock lock(thefile);
        // Writes out pending bytes or steps back over read-ahead before the old buffer is given
        // up; on an error the old buffer stays in place.
        rv = settle_locked(thefile);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    /* The old lock (if any) is released before the buffer changes under it. */
    bool had_flush_cleanup = thefile->flush_cleanup;
    // The buffer remains the caller's memory and must last as long as the file uses it. Size 0
    // makes the file unbuffered, even if a pointer is given.
    attach_buffer(thefile, bufsize ? buffer : nullptr, bufsize ? bufsize : 0);
    // file_cleanup flushes by itself, so a flush cleanup is needed just for files without it, and
    // it must not be registered twice.
    if (!thefile->close_cleanup && !had_flush_cleanup && thefile->buffer &&
        !(thefile->flags & VKR_FOPEN_NOCLEANUP)) {
        thefile->flush_cleanup = true;
        vkr_pool_cleanup_register(thefile->pool, thefile, file_flush_cleanup,
                                  vkr_pool_cleanup_null);
    }
    return VKR_SUCCESS;
}

size_t vkr_file_buffer_size_get(vkr_file *thefile) { return thefile ? thefile->bufsize : 0; }

/* ---- position ---- */

vkr_status vkr_file_seek(vkr_file *thefile, int where, vkr_off *offset)
{
    if (!thefile || !offset || (where != SEEK_SET && where != SEEK_CUR && where != SEEK_END))
        return EINVAL;
    buffer_lock lock(thefile);
    vkr_off distance = *offset;
    // Without this the pending bytes would land at the new position, and SEEK_END would not count
    // them.
    if (thefile->direction == vkr_file_direction::writing) {
        vkr_status rv = flush_locked(thefile);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    if (where == SEEK_CUR) {
        /* The caller's position is behind what was read ahead. */
        if (thefile->ungetchar >= 0)
            distance -= 1;
        // With 60 unread bytes in the buffer, a relative move of 10 becomes an lseek by -50.
        if (thefile->direction == vkr_file_direction::reading)
            distance -= static_cast<vkr_off>(thefile->dataread - thefile->bufpos);
    }
    off_t pos = lseek(thefile->fd, distance, where);
    if (pos < 0)
        return errno;
    // Dropped after lseek succeeded; if it fails, the read-ahead is still there and still matches
    // the descriptor.
    thefile->ungetchar = -1;
    thefile->bufpos = thefile->dataread = 0;
    thefile->direction = vkr_file_direction::idle;
    thefile->eof_hit = false;
    *offset = pos;
    return VKR_SUCCESS;
}

vkr_status vkr_file_trunc(vkr_file *fp, vkr_off offset)
{
    if (!fp || offset < 0)
        return EINVAL;
    buffer_lock lock(fp);
    // Pending output written after the cut could lengthen the file again, and read-ahead could
    // return bytes that are gone. ftruncate doesn't move the file position.
    vkr_status rv = settle_locked(fp);
    if (rv != VKR_SUCCESS)
        return rv;
    return ftruncate(fp->fd, offset) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_file_eof(vkr_file *fptr)
{
    if (!fptr)
        return EINVAL;
    // Tells what an earlier read met: with all bytes consumed it is still VKR_SUCCESS until a read
    // comes back with none.
    return fptr->eof_hit ? VKR_STATUS_EOF : VKR_SUCCESS;
}

int32_t vkr_file_flags_get(vkr_file *f) { return f ? f->flags : 0; }

void vkr_file_sendfile_enable(vkr_file *f, int enabled)
{
    if (!f)
        return;
    if (enabled)
        f->flags |= VKR_FOPEN_SENDFILE_ENABLED;
    else
        f->flags &= ~VKR_FOPEN_SENDFILE_ENABLED;
}

vkr_pool *vkr_file_pool_get(const vkr_file *thefile) { return thefile ? thefile->pool : nullptr; }

vkr_status vkr_file_name_get(const char **new_path, vkr_file *thefile)
{
    if (!new_path || !thefile)
        return EINVAL;
    *new_path = thefile->fname;
    return VKR_SUCCESS;
}

vkr_status vkr_file_data_get(void **data, const char *key, vkr_file *file)
{
    if (!data || !key || !file)
        return EINVAL;
    *data = nullptr;
    // An unknown key is not an error: the status is VKR_SUCCESS and *data stays null.
    for (vkr_file_datum *d = file->data; d; d = d->next)
        if (strcmp(d->key, key) == 0) {
            *data = d->data;
            break;
        }
    return VKR_SUCCESS;
}

vkr_status vkr_file_data_set(vkr_file *file, void *data, const char *key,
                             vkr_status (*cleanup)(void *))
{
    if (!file || !key)
        return EINVAL;
    vkr_file_datum *d = file->data;
    while (d && strcmp(d->key, key) != 0)
        d = d->next;
    // A new key goes to the front of the list with its text copied into the file's pool; a known
    // key keeps its place and gets the new value.
    if (!d) {
        d = static_cast<vkr_file_datum *>(vkr_palloc(file->pool, sizeof(vkr_file_datum)));
        d->key = vkr_pstrdup(file->pool, key);
        d->next = file->data;
        file->data = d;
    }
    d->data = data;
    if (cleanup)
        vkr_pool_cleanup_register(file->pool, data, cleanup, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

/* ---- attributes of names ---- */

vkr_status vkr_file_perms_set(const char *fname, vkr_fileperms perms)
{
    if (!fname)
        return EINVAL;
    return chmod(fname, vkr_unix_perms2mode(perms)) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_file_mtime_set(const char *fname, vkr_time mtime, vkr_pool *)
{
    if (!fname)
        return EINVAL;
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    vkr_time sec = mtime / VKR_USEC_PER_SEC;
    vkr_time usec = mtime % VKR_USEC_PER_SEC;
    // Division rounds toward zero, but tv_nsec must not be negative. For mtime -1, sec 0 and usec
    // -1 become sec -1 and usec 999999.
    if (usec < 0) {
        usec += VKR_USEC_PER_SEC;
        --sec;
    }
    times[1].tv_sec = static_cast<time_t>(sec);
    times[1].tv_nsec = static_cast<long>(usec * 1000);
    return utimensat(AT_FDCWD, fname, times, 0) == 0 ? VKR_SUCCESS : errno;
}

/* ---- locks ---- */

vkr_status vkr_file_lock(vkr_file *thefile, int type)
{
    if (!thefile)
        return EINVAL;
    int op;
    switch (type & VKR_FLOCK_TYPEMASK) {
    case VKR_FLOCK_SHARED:
        op = LOCK_SH;
        break;
    case VKR_FLOCK_EXCLUSIVE:
        op = LOCK_EX;
        break;
    default:
        return EINVAL;
    }
    if (type & VKR_FLOCK_NONBLOCK)
        op |= LOCK_NB;
    // flock ties the lock to the open file description and not to the process, so a file made by
    // vkr_file_dup shares it. The lock is advisory: programs that don't call flock are not held
    // back.
    int r;
    do
        r = flock(thefile->fd, op);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return VKR_SUCCESS;
    // With VKR_FLOCK_NONBLOCK, a conflicting lock gives VKR_STATUS_AGAIN instead of a wait.
    return is_again(errno) ? VKR_STATUS_AGAIN : errno;
}

vkr_status vkr_file_unlock(vkr_file *thefile)
{
    if (!thefile)
        return EINVAL;
    int r;
    do
        r = flock(thefile->fd, LOCK_UN);
    while (r < 0 && errno == EINTR);
    return r == 0 ? VKR_SUCCESS : errno;
}

/* ---- inheritance ---- */

vkr_status vkr_file_inherit_set(vkr_file *thefile)
{
    if (!thefile)
        return EINVAL;
    int fl = fcntl(thefile->fd, F_GETFD);
    if (fl < 0 || fcntl(thefile->fd, F_SETFD, fl & ~FD_CLOEXEC) < 0)
        return errno;
    // Changed after fcntl succeeded, so that the flag agrees with the descriptor;
    // register_cleanups and vkr_file_dup2 go by it.
    thefile->inherit = true;
    // The child's cleanup has to change too, as file_child_cleanup would close the descriptor that
    // the child is meant to keep.
    if (thefile->close_cleanup)
        vkr_pool_child_cleanup_set(thefile->pool, thefile, file_cleanup, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

vkr_status vkr_file_inherit_unset(vkr_file *thefile)
{
    if (!thefile)
        return EINVAL;
    int fl = fcntl(thefile->fd, F_GETFD);
    if (fl < 0 || fcntl(thefile->fd, F_SETFD, fl | FD_CLOEXEC) < 0)
        return errno;
    thefile->inherit = false;
    if (thefile->close_cleanup)
        vkr_pool_child_cleanup_set(thefile->pool, thefile, file_cleanup, file_child_cleanup);
    return VKR_SUCCESS;
}

/* ---- temporary files ---- */

vkr_status vkr_file_mktemp(vkr_file **fp, char *templ, int32_t flags, vkr_pool *p)
{
    if (!fp || !templ || !p)
        return EINVAL;
    *fp = nullptr;
    // 0 asks for the default, a read-write file that is deleted on close.
    if (flags == 0)
        flags = VKR_FOPEN_CREATE | VKR_FOPEN_READ | VKR_FOPEN_WRITE | VKR_FOPEN_EXCL |
                VKR_FOPEN_DELONCLOSE;
    int extra = O_CLOEXEC | ((flags & VKR_FOPEN_APPEND) ? O_APPEND : 0);
    // mkostemp opens for reading and writing and creates the file exclusively, so those flags are
    // merely recorded. It replaces the six X's ending templ in place, so templ must be writable;
    // the finished name is kept for delete-on-close.
    int fd = mkostemp(templ, extra);
    if (fd < 0)
        return errno;
    *fp = make_file(p, fd, flags, templ, !(flags & VKR_FOPEN_NOCLEANUP));
    return VKR_SUCCESS;
}

vkr_status vkr_temp_dir_get(const char **temp_dir, vkr_pool *)
{
    if (!temp_dir)
        return EINVAL;
    // Pairs with the release store below: a thread that sees true also sees the complete string.
    if (temp_dir_known.load(std::memory_order_acquire)) {
        *temp_dir = temp_dir_value;
        return VKR_SUCCESS;
    }
    std::lock_guard<std::mutex> guard(temp_dir_mutex);
    // Tested again under the lock, as another thread may have finished the search while this one
    // waited.
    if (!temp_dir_known.load(std::memory_order_relaxed)) {
        char cwd[VKR_PATH_MAX];
        const char *candidates[] = {getenv("TMPDIR"), getenv("TMP"), getenv("TEMP"),         "/tmp",
                                    "/var/tmp",       "/usr/tmp",    getcwd(cwd, sizeof cwd)};
        const char *found = nullptr;
        // The first usable candidate wins: environment, fixed directories, then the working
        // directory. Unset variables and a failed getcwd give null, which writable_dir rejects.
        for (const char *dir : candidates)
            if (writable_dir(dir)) {
                found = dir;
                break;
            }
        // Nothing is remembered on failure, so the next call searches again.
        if (!found)
            return VKR_STATUS_GENERAL;
        size_t len = strlen(found);
        if (len >= sizeof temp_dir_value)
            return ENAMETOOLONG;
        // "/var/tmp/" becomes "/var/tmp", while "/" stays as it is.
        while (len > 1 && found[len - 1] == '/')
            --len;
        // Copied because found may point at the local cwd or into the environment. Once stored,
        // the directory stays the same even if TMPDIR changes.
        memcpy(temp_dir_value, found, len);
        temp_dir_value[len] = '\0';
        temp_dir_known.store(true, std::memory_order_release);
    }
    *temp_dir = temp_dir_value;
    return VKR_SUCCESS;
}
