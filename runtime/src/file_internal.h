/* Shared between the file, file information, pipe and memory-map sources. */
#ifndef VKR_FILE_INTERNAL_H
#define VKR_FILE_INTERNAL_H

#include <sys/stat.h>

#include "descriptor_internal.h"
#include "vkr_file_io.h"
#include "vkr_thread_mutex.h"

/* Named data attached to one file (vkr_file_data_set). */
struct vkr_file_datum {
    vkr_file_datum *next;
    const char *key;
    void *data;
};

enum class vkr_file_direction : unsigned char { idle, reading, writing };

struct vkr_file {
    vkr_pool *pool;
    int fd;
    const char *fname; /* NULL for wrapped descriptors */
    int32_t flags;
    /* Pipe ends honour the timeout; nonblocking mirrors the descriptor's
     * O_NONBLOCK so a timeout change needs a fcntl only when it flips. */
    bool is_pipe;
    bool nonblocking;
    vkr_interval_time timeout;
    bool eof_hit;
    int ungetchar; /* -1 when none */
    /* Which cleanups are registered on pool. */
    bool close_cleanup;
    bool flush_cleanup;
    bool inherit;
    /* User-space buffer: in reading mode [bufpos, dataread) is read ahead
     * of the descriptor; in writing mode [0, bufpos) waits to be written. */
    char *buffer;
    size_t bufsize;
    size_t bufpos;
    size_t dataread;
    vkr_file_direction direction;
    vkr_thread_mutex *mutex; /* VKR_FOPEN_XTHREAD with a buffer */
    vkr_file_datum *data;
};

namespace vkr_file_detail {

constexpr size_t default_buffer_size = 8192;

/* A record for fd in pool; registers the close cleanup when asked. */
vkr_file *make_file(vkr_pool *pool, int fd, int32_t flags, const char *fname,
                    bool register_close_cleanup);

/* Fill finfo from a stat result; returns the VKR_FINFO_* bits filled. */
int32_t fill_from_stat(vkr_finfo *finfo, const struct stat &st, vkr_pool *pool);

/* The VKR_FINFO_* field bits of wanted that valid lacks. */
inline int32_t missing_fields(int32_t wanted, int32_t valid)
{
    return (wanted & ~VKR_FINFO_LINK) & ~valid;
}

using vkr_descriptor::set_nonblocking;

} // namespace vkr_file_detail

#endif
