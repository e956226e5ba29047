/* Pipes, named pipes and pipe timeouts. */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "file_internal.h"

using namespace vkr_file_detail;

namespace {

// Wraps one descriptor for pipe_create_ex and os_pipe_put_ex. The timeout starts at -1, wait
// forever, so a caller holding a nonblocking descriptor must set nonblocking and timeout
// afterwards.
vkr_file *make_pipe_end(vkr_pool *pool, int fd, int32_t flags, bool cleanup)
{
    vkr_file *f = make_file(pool, fd, flags, nullptr, cleanup);
    f->is_pipe = true;
    f->timeout = -1;
    return f;
}

/* A nonblocking end never waits (timeout 0); a blocking one waits forever. */
vkr_status make_nonblocking(vkr_file *f)
{
    vkr_status rv = set_nonblocking(f->fd, true);
    // The fields change only once the descriptor itself has switched, so nonblocking and timeout
    // keep describing its real mode after a failure.
    if (rv == VKR_SUCCESS) {
        f->nonblocking = true;
        f->timeout = 0;
    }
    return rv;
}

} // namespace

vkr_status vkr_file_pipe_create(vkr_file **in, vkr_file **out, vkr_pool *pool)
{
    return vkr_file_pipe_create_ex(in, out, VKR_FULL_BLOCK, pool);
}

vkr_status vkr_file_pipe_create_ex(vkr_file **in, vkr_file **out, int32_t blocking, vkr_pool *pool)
{
    if (!in || !out || !pool)
        return EINVAL;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return errno;
    vkr_file *reader = make_pipe_end(pool, fds[0], VKR_FOPEN_READ, true);
    vkr_file *writer = make_pipe_end(pool, fds[1], VKR_FOPEN_WRITE, true);
    vkr_status rv = VKR_SUCCESS;
    // The constants name the end that stays blocking: VKR_WRITE_BLOCK_PIPE makes the reader
    // nonblocking, VKR_READ_BLOCK_PIPE the writer. A value that matches no test leaves both ends
    // blocking.
    if (blocking == VKR_FULL_NONBLOCK || blocking == VKR_WRITE_BLOCK_PIPE)
        rv = make_nonblocking(reader);
    if (rv == VKR_SUCCESS && (blocking == VKR_FULL_NONBLOCK || blocking == VKR_READ_BLOCK_PIPE))
        rv = make_nonblocking(writer);
    // Both ends are closed here and the caller's in and out stay unwritten.
    if (rv != VKR_SUCCESS) {
        vkr_file_close(reader);
        vkr_file_close(writer);
        return rv;
    }
    *in = reader;
    *out = writer;
    return VKR_SUCCESS;
}

vkr_status vkr_file_namedpipe_create(const char *filename, vkr_fileperms perm, vkr_pool *)
{
    if (!filename)
        return EINVAL;
    // mkfifo() still applies the process umask, so 0666 under umask 022 gives 0644.
    mode_t mode = perm == VKR_FPROT_OS_DEFAULT ? 0666 : vkr_unix_perms2mode(perm);
    return mkfifo(filename, mode) == 0 ? VKR_SUCCESS : errno;
}

vkr_status vkr_file_pipe_timeout_set(vkr_file *thepipe, vkr_interval_time timeout)
{
    if (!thepipe)
        return EINVAL;
    if (!thepipe->is_pipe)
        return EINVAL;
    bool want_nonblocking = timeout >= 0;
    // The descriptor is touched only when the sign of the timeout changes the mode: going from -1
    // to 5000 switches it to nonblocking, going from 5000 to 0 just stores the new number.
    if (want_nonblocking != thepipe->nonblocking) {
        vkr_status rv = set_nonblocking(thepipe->fd, want_nonblocking);
        if (rv != VKR_SUCCESS)
            return rv;
        thepipe->nonblocking = want_nonblocking;
    }
    thepipe->timeout = timeout < 0 ? -1 : timeout;
    return VKR_SUCCESS;
}

vkr_status vkr_file_pipe_timeout_get(vkr_file *thepipe, vkr_interval_time *timeout)
{
    if (!thepipe || !timeout)
        return EINVAL;
    if (!thepipe->is_pipe)
        return EINVAL;
    *timeout = thepipe->timeout;
    return VKR_SUCCESS;
}

vkr_status vkr_os_pipe_put(vkr_file **file, vkr_os_file *thefile, vkr_pool *cont)
{
    return vkr_os_pipe_put_ex(file, thefile, 0, cont);
}

vkr_status vkr_os_pipe_put_ex(vkr_file **file, vkr_os_file *thefile, int register_cleanup,
                              vkr_pool *cont)
{
    if (!file || !thefile || !cont)
        return EINVAL;
    int fl = fcntl(*thefile, F_GETFL);
    if (fl < 0)
        return errno;
    int32_t flags = 0;
    // The access mode is a value, not a set of bits (O_RDONLY is 0), so each direction is found by
    // ruling out the opposite mode. O_RDWR passes both tests and gets both flags.
    if ((fl & O_ACCMODE) != O_WRONLY)
        flags |= VKR_FOPEN_READ;
    if ((fl & O_ACCMODE) != O_RDONLY)
        flags |= VKR_FOPEN_WRITE;
    vkr_file *f = make_pipe_end(cont, *thefile, flags, register_cleanup != 0);
    /* Keep whatever mode the descriptor came in. */
    if (fl & O_NONBLOCK) {
        f->nonblocking = true;
        f->timeout = 0;
    }
    *file = f;
    return VKR_SUCCESS;
}
