// Bucket types backed by descriptors: file, mmap, pipe and socket.
//
// Reading a file, pipe or socket bucket turns the part read into a heap
// (or mmap) bucket and leaves a bucket for the rest behind it, so a brigade
// always shows what has been read and what has not.

#include <algorithm>
#include <cstring>

#include "buckets_internal.h"

using namespace vkr_buckets_internal;

namespace {

const char empty_data[1] = "";

// File ranges shorter than this are read: one read buffer covers them, and
// a mapping would cost more than the copy.
constexpr size_t file_mmap_min = VKR_BUCKET_BUFF_SIZE;
// The largest read buffer vkr_bucket_file_set_buf_size accepts.
constexpr size_t file_read_size_max = 4 * 1024 * 1024;

/* ---- mmap ----
 * The public record is followed by whether the bucket owns the mapping
 * (mapped by a file read, or duplicated by a setaside) and must delete it.
 * A cleanup on the mapping's pool forgets it when that pool goes first. */

struct mmap_record {
    vkr_bucket_mmap pub;
    bool owned;
};

vkr_status mmap_record_cleanup(void *data)
{
    auto *m = static_cast<mmap_record *>(data);
    if (m->owned && m->pub.mmap)
        vkr_mmap_delete(m->pub.mmap);
    m->pub.mmap = nullptr;
    return VKR_SUCCESS;
}

void mmap_record_attach(mmap_record *m, vkr_mmap *mm, bool owned)
{
    m->pub.mmap = mm;
    m->owned = owned;
    vkr_pool_cleanup_register(mm->cntxt, m, mmap_record_cleanup, vkr_pool_cleanup_null);
}

void mmap_record_detach(mmap_record *m)
{
    if (!m->pub.mmap)
        return;
    vkr_pool_cleanup_kill(m->pub.mmap->cntxt, m, mmap_record_cleanup);
    if (m->owned)
        vkr_mmap_delete(m->pub.mmap);
    m->pub.mmap = nullptr;
}

vkr_bucket *mmap_make(vkr_bucket *b, vkr_mmap *mm, vkr_off start, size_t length, bool owned)
{
    auto *m = static_cast<mmap_record *>(vkr_bucket_alloc(sizeof(mmap_record), b->list));
    vkr_bucket_shared_make(b, m, start, length);
    mmap_record_attach(m, mm, owned);
    b->type = &vkr_bucket_type_mmap;
    return b;
}

void mmap_destroy(void *data)
{
    auto *m = static_cast<mmap_record *>(data);
    if (vkr_bucket_shared_destroy(m)) {
        mmap_record_detach(m);
        vkr_bucket_free(m);
    }
}

vkr_status mmap_read(vkr_bucket *b, const char **str, size_t *len, vkr_read_type_e)
{
    vkr_mmap *mm = static_cast<mmap_record *>(b->data)->pub.mmap;
    if (!mm)
        return EBADF; // the mapping's pool is gone
    if (b->start < 0 || static_cast<uint64_t>(b->start) > mm->size ||
        b->length > mm->size - static_cast<size_t>(b->start))
        return EINVAL;
    if (b->length == 0) {
        *str = empty_data;
        *len = 0;
        return VKR_SUCCESS;
    }
    void *addr = nullptr;
    vkr_status rv = vkr_mmap_offset(&addr, mm, b->start);
    if (rv != VKR_SUCCESS)
        return rv;
    *str = static_cast<const char *>(addr);
    *len = b->length;
    return VKR_SUCCESS;
}

vkr_status mmap_setaside(vkr_bucket *b, vkr_pool *pool)
{
    auto *m = static_cast<mmap_record *>(b->data);
    vkr_mmap *mm = m->pub.mmap;
    if (!mm)
        return EBADF;
    if (vkr_pool_is_ancestor(mm->cntxt, pool))
        return VKR_SUCCESS;
    vkr_mmap *dup = nullptr;
    vkr_status rv = vkr_mmap_dup(&dup, mm, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    if (m->pub.refcount.refcount > 1) {
        // Other buckets keep the mapping they had; this one gets its own.
        m->pub.refcount.refcount--;
        mmap_make(b, dup, b->start, b->length, true);
    } else {
        mmap_record_detach(m);
        mmap_record_attach(m, dup, true);
    }
    return VKR_SUCCESS;
}

/* ---- file ---- */

vkr_bucket_file *file_of(vkr_bucket *b) { return static_cast<vkr_bucket_file *>(b->data); }

void file_destroy(void *data)
{
    if (vkr_bucket_shared_destroy(data))
        vkr_bucket_free(data);
}

vkr_status file_read(vkr_bucket *e, const char **str, size_t *len, vkr_read_type_e block)
{
    vkr_bucket_file *f = file_of(e);
    if (!f->fd)
        return EBADF;
    if (e->length == 0) {
        *str = empty_data;
        *len = 0;
        return VKR_SUCCESS;
    }
    if (f->can_mmap && e->length >= file_mmap_min) {
        size_t maplen = std::min<size_t>(e->length, VKR_MMAP_LIMIT);
        vkr_mmap *mm = nullptr;
        if (vkr_mmap_create(&mm, f->fd, e->start, maplen, VKR_MMAP_READ, f->readpool) ==
            VKR_SUCCESS) {
            if (maplen < e->length)
                vkr_bucket_shared_split(e, maplen);
            if (vkr_bucket_shared_destroy(f))
                vkr_bucket_free(f);
            mmap_make(e, mm, 0, maplen, true);
            return mmap_read(e, str, len, block);
        }
        // Not mappable (a device, a special file): read it instead.
    }
    size_t want = std::min(e->length, f->read_size);
    auto *buf = static_cast<char *>(vkr_bucket_alloc(want, e->list));
    size_t got = want;
    // Positional: no seek per read, and a file shared between threads
    // needs no lock around its position.
    vkr_status rv = vkr_file_read_at(f->fd, e->start, buf, &got);
    if (rv == VKR_SUCCESS && got == 0)
        rv = VKR_STATUS_EOF;
    if (rv != VKR_SUCCESS) {
        // Includes end of file: the file is shorter than the bucket says.
        vkr_bucket_free(buf);
        return rv;
    }
    if (got < e->length) {
        // The rest stays a file bucket behind us and inherits our reference.
        vkr_bucket *rest = bucket_record(e->list);
        rest->type = &vkr_bucket_type_file;
        rest->data = f;
        rest->start = e->start + static_cast<vkr_off>(got);
        rest->length = e->length - got;
        vkr_bucket_insert_after(e, rest);
    } else if (vkr_bucket_shared_destroy(f)) {
        vkr_bucket_free(f);
    }
    heap_adopt(e, buf, got, want, vkr_bucket_free);
    *str = buf;
    *len = got;
    return VKR_SUCCESS;
}

vkr_status file_setaside(vkr_bucket *e, vkr_pool *pool)
{
    vkr_bucket_file *f = file_of(e);
    if (!f->fd)
        return EBADF;
    if (!vkr_pool_is_ancestor(vkr_file_pool_get(f->fd), pool)) {
        vkr_file *moved = nullptr;
        vkr_status rv = vkr_file_setaside(&moved, f->fd, pool);
        if (rv != VKR_SUCCESS)
            return rv;
        f->fd = moved;
    }
    // Mappings made by later reads must live as long as the bucket now does.
    if (!vkr_pool_is_ancestor(f->readpool, pool))
        f->readpool = pool;
    return VKR_SUCCESS;
}

/* ---- pipe and socket ----
 * Both have unknown length. A read turns the bucket into a heap bucket with
 * the bytes read followed by a new bucket on the same descriptor; at end of
 * stream it becomes an empty bucket and nothing follows. */

template <typename Source>
struct stream_ops;

template <>
struct stream_ops<vkr_file> {
    static constexpr const vkr_bucket_type *type = &vkr_bucket_type_pipe;
    static vkr_status timeout_get(vkr_file *p, vkr_interval_time *t)
    {
        return vkr_file_pipe_timeout_get(p, t);
    }
    static vkr_status timeout_set(vkr_file *p, vkr_interval_time t)
    {
        return vkr_file_pipe_timeout_set(p, t);
    }
    static vkr_status read(vkr_file *p, char *buf, size_t *n) { return vkr_file_read(p, buf, n); }
    static void end(vkr_bucket *b) { vkr_bucket_immortal_make(b, empty_data, 0); }
};

template <>
struct stream_ops<vkr_socket> {
    static constexpr const vkr_bucket_type *type = &vkr_bucket_type_socket;
    static vkr_status timeout_get(vkr_socket *s, vkr_interval_time *t)
    {
        return vkr_socket_timeout_get(s, t);
    }
    static vkr_status timeout_set(vkr_socket *s, vkr_interval_time t)
    {
        return vkr_socket_timeout_set(s, t);
    }
    static vkr_status read(vkr_socket *s, char *buf, size_t *n)
    {
        return vkr_socket_recv(s, buf, n);
    }
    static void end(vkr_bucket *b) { vkr_bucket_heap_make(b, empty_data, 0, nullptr); }
};

template <typename Source>
vkr_status stream_read(vkr_bucket *a, const char **str, size_t *len, vkr_read_type_e block)
{
    using ops = stream_ops<Source>;
    auto *src = static_cast<Source *>(a->data);
    if (!src)
        return EBADF;
    vkr_interval_time saved = -1;
    bool restore = false;
    if (block == VKR_NONBLOCK_READ) {
        vkr_status rv = ops::timeout_get(src, &saved);
        if (rv != VKR_SUCCESS)
            return rv;
        if (saved != 0) {
            rv = ops::timeout_set(src, 0);
            if (rv != VKR_SUCCESS)
                return rv;
            restore = true;
        }
    }
    auto *buf = static_cast<char *>(vkr_bucket_alloc(VKR_BUCKET_BUFF_SIZE, a->list));
    size_t n = VKR_BUCKET_BUFF_SIZE;
    vkr_status rv = ops::read(src, buf, &n);
    vkr_status restored = restore ? ops::timeout_set(src, saved) : VKR_SUCCESS;

    if (rv != VKR_SUCCESS && rv != VKR_STATUS_EOF) {
        vkr_bucket_free(buf);
        // A descriptor that never waits may report its zero timeout.
        if (block == VKR_NONBLOCK_READ && vkr_status_is_timeup(rv))
            rv = VKR_STATUS_AGAIN;
        return rv;
    }
    if (n == 0) {
        vkr_bucket_free(buf);
        ops::end(a);
        *str = empty_data;
        *len = 0;
        return restored;
    }
    vkr_bucket *rest = bucket_record(a->list);
    rest->type = ops::type;
    rest->length = unknown_length;
    rest->start = -1;
    rest->data = src;
    vkr_bucket_insert_after(a, rest);
    heap_adopt(a, buf, n, VKR_BUCKET_BUFF_SIZE, vkr_bucket_free);
    *str = buf;
    *len = n;
    // The data is in the brigade either way; a failed restore is still news.
    return restored;
}

// Splitting a bucket of unknown length first reads it.
vkr_status stream_split(vkr_bucket *b, size_t point)
{
    const char *str = nullptr;
    size_t len = 0;
    vkr_status rv = vkr_bucket_read(b, &str, &len, VKR_BLOCK_READ);
    if (rv != VKR_SUCCESS)
        return rv;
    if (point == len)
        return VKR_SUCCESS;
    return vkr_bucket_split(b, point);
}

} // namespace

extern "C" {

const vkr_bucket_type vkr_bucket_type_mmap = {
    "MMAP",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    mmap_destroy,
    mmap_read,
    mmap_setaside,
    vkr_bucket_shared_split,
    vkr_bucket_shared_copy,
};

const vkr_bucket_type vkr_bucket_type_file = {
    "FILE",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    file_destroy,
    file_read,
    file_setaside,
    vkr_bucket_shared_split,
    vkr_bucket_shared_copy,
};

const vkr_bucket_type vkr_bucket_type_pipe = {
    "PIPE",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    vkr_bucket_destroy_noop,
    stream_read<vkr_file>,
    vkr_bucket_setaside_notimpl,
    stream_split,
    vkr_bucket_copy_notimpl,
};

const vkr_bucket_type vkr_bucket_type_socket = {
    "SOCKET",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    vkr_bucket_destroy_noop,
    stream_read<vkr_socket>,
    vkr_bucket_setaside_notimpl,
    stream_split,
    vkr_bucket_copy_notimpl,
};

vkr_bucket *vkr_bucket_mmap_make(vkr_bucket *b, vkr_mmap *mm, vkr_off start, size_t length)
{
    return mmap_make(b, mm, start, length, false);
}

vkr_bucket *vkr_bucket_mmap_create(vkr_mmap *mm, vkr_off start, size_t length,
                                   vkr_bucket_allocator *list)
{
    return vkr_bucket_mmap_make(bucket_record(list), mm, start, length);
}

vkr_bucket *vkr_bucket_file_make(vkr_bucket *b, vkr_file *fd, vkr_off offset, size_t len,
                                 vkr_pool *p)
{
    auto *f = static_cast<vkr_bucket_file *>(vkr_bucket_alloc(sizeof(vkr_bucket_file), b->list));
    f->fd = fd;
    f->readpool = p ? p : (fd ? vkr_file_pool_get(fd) : nullptr);
    f->can_mmap = 1;
    f->read_size = VKR_BUCKET_BUFF_SIZE;
    vkr_bucket_shared_make(b, f, offset, len);
    b->type = &vkr_bucket_type_file;
    return b;
}

vkr_bucket *vkr_bucket_file_create(vkr_file *fd, vkr_off offset, size_t len, vkr_pool *p,
                                   vkr_bucket_allocator *list)
{
    return vkr_bucket_file_make(bucket_record(list), fd, offset, len, p);
}

vkr_status vkr_bucket_file_enable_mmap(vkr_bucket *b, int enabled)
{
    if (!b || !vkr_bucket_is_file(b))
        return EINVAL;
    file_of(b)->can_mmap = enabled != 0;
    return VKR_SUCCESS;
}

vkr_status vkr_bucket_file_set_buf_size(vkr_bucket *e, size_t size)
{
    if (!e || !vkr_bucket_is_file(e))
        return EINVAL;
    file_of(e)->read_size = size == 0 ? VKR_BUCKET_BUFF_SIZE : std::min(size, file_read_size_max);
    return VKR_SUCCESS;
}

vkr_bucket *vkr_bucket_pipe_make(vkr_bucket *b, vkr_file *thispipe)
{
    b->type = &vkr_bucket_type_pipe;
    b->length = unknown_length;
    b->start = -1;
    b->data = thispipe;
    return b;
}

vkr_bucket *vkr_bucket_pipe_create(vkr_file *thispipe, vkr_bucket_allocator *list)
{
    return vkr_bucket_pipe_make(bucket_record(list), thispipe);
}

vkr_bucket *vkr_bucket_socket_make(vkr_bucket *b, vkr_socket *thissock)
{
    b->type = &vkr_bucket_type_socket;
    b->length = unknown_length;
    b->start = -1;
    b->data = thissock;
    return b;
}

vkr_bucket *vkr_bucket_socket_create(vkr_socket *thissock, vkr_bucket_allocator *list)
{
    return vkr_bucket_socket_make(bucket_record(list), thissock);
}

} // extern "C"
