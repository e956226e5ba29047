// Helpers shared by the thread, process and lock sources of the runtime.
#ifndef VKR_PROC_INTERNAL_H
#define VKR_PROC_INTERNAL_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "vkr_time.h"

namespace vkr_proc_detail {

// now(clock) + timeout as an absolute time; a negative timeout counts as 0.
inline timespec deadline_after(clockid_t clock, vkr_interval_time timeout)
{
    timespec ts;
    clock_gettime(clock, &ts);
    if (timeout < 0)
        timeout = 0;
    int64_t sec = ts.tv_sec + timeout / VKR_USEC_PER_SEC;
    int64_t nsec = ts.tv_nsec + (timeout % VKR_USEC_PER_SEC) * 1000;
    if (nsec >= 1000000000) {
        nsec -= 1000000000;
        ++sec;
    }
    ts.tv_sec = static_cast<time_t>(sec);
    ts.tv_nsec = static_cast<long>(nsec);
    return ts;
}

// A close that does not lose errno to a retried EINTR.
inline void close_quietly(int fd)
{
    if (fd >= 0) {
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
}

// Open with O_CLOEXEC, retrying EINTR; -1 and errno on failure.
inline int open_cloexec(const char *path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags | O_CLOEXEC, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

} // namespace vkr_proc_detail

#endif
