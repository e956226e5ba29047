// The memory bucket types (heap, pool, immortal, transient), the metadata
// types (flush, eos) and the helpers other bucket types are built from.

#include <cstring>

#include "buckets_internal.h"

using namespace vkr_buckets_internal;

namespace {

// Each bucket points at a table of functions for its type, and a window (start, length) selects
// its part of the data. The create functions take a blank record from bucket_record and hand it to
// a make function, which fills it in place, so a make function can also turn an existing bucket
// into another type. Heap and pool data sit behind a reference count: split and copy duplicate the
// bucket and raise the count, and the destroy functions release the data when it reaches zero. A
// pool bucket changes to a heap bucket once its pool is gone.
const char empty_data[1] = "";

template <typename T>
T *bucket_data(const vkr_bucket *b)
{
    return static_cast<T *>(b->data);
}

vkr_status metadata_read(vkr_bucket *, const char **str, size_t *len, vkr_read_type_e)
{
    *str = empty_data;
    *len = 0;
    return VKR_SUCCESS;
}

// Immortal and transient buckets keep the caller's pointer in data.
vkr_status pointer_read(vkr_bucket *b, const char **str, size_t *len, vkr_read_type_e)
{
    *str = static_cast<const char *>(b->data) + b->start;
    *len = b->length;
    return VKR_SUCCESS;
}

// Turns the bucket into a heap bucket in place. With start 10 and length 5, five bytes are copied
// and the new window starts at 0.
vkr_status transient_setaside(vkr_bucket *b, vkr_pool *)
{
    // Only the bucket's own window is copied; a split-off neighbour copies
    // its part when it is set aside.
    vkr_bucket_heap_make(b, static_cast<const char *>(b->data) + b->start, b->length, nullptr);
    return VKR_SUCCESS;
}

/* ---- heap ---- */

void heap_destroy(void *data)
{
    auto *h = static_cast<vkr_bucket_heap *>(data);
    // Other buckets may still read the buffer, so only the last reference frees it. The record
    // goes after the buffer because it holds both base and free_func.
    if (vkr_bucket_shared_destroy(h)) {
        if (h->free_func)
            h->free_func(h->base);
        vkr_bucket_free(h);
    }
}

vkr_status heap_read(vkr_bucket *b, const char **str, size_t *len, vkr_read_type_e)
{
    *str = bucket_data<vkr_bucket_heap>(b)->base + b->start;
    *len = b->length;
    return VKR_SUCCESS;
}

/* ---- pool ----
 * The record is shared by every bucket split or copied from the first. A
 * cleanup on the data's pool copies the whole buffer into the bucket
 * allocator when the pool goes; from then on the record is a heap record
 * and each bucket turns into a heap bucket the next time it is used. */

vkr_status pool_bucket_cleanup(void *data)
{
    auto *p = static_cast<vkr_bucket_pool *>(data);
    size_t n = p->heap.alloc_len;
    // The copy spans the whole original buffer, not one bucket's window, because every split or
    // copied bucket shares this record. Offsets stay valid: a bucket with start 40 reads base + 40
    // before and after the move.
    auto *copy = static_cast<char *>(vkr_bucket_alloc(n, p->list));
    if (n)
        std::memcpy(copy, p->base, n);
    p->heap.base = copy;
    p->heap.free_func = vkr_bucket_free;
    p->base = nullptr;
    // The null pool is the mark pool_bucket_settle and pool_destroy test to learn that the record
    // now owns a heap copy.
    p->pool = nullptr;
    return VKR_SUCCESS;
}

// After its pool went, a pool bucket is a heap bucket in all but name.
bool pool_bucket_settle(vkr_bucket *b)
{
    if (bucket_data<vkr_bucket_pool>(b)->pool)
        return false;
    // Changing the type is enough because the heap functions work on the same data pointer, which
    // requires the heap part to lie at the front of the pool record. Other buckets on the record
    // keep the pool type until they are used themselves.
    b->type = &vkr_bucket_type_heap;
    return true;
}

void pool_destroy(void *data)
{
    auto *p = static_cast<vkr_bucket_pool *>(data);
    if (!vkr_bucket_shared_destroy(p))
        return;
    // While the pool lives the bytes belong to it, so only the cleanup is withdrawn; left
    // registered, it would run on a freed record. Afterwards the bytes are our own copy and are
    // freed here, even if this bucket was never settled.
    if (p->pool)
        vkr_pool_cleanup_kill(p->pool, p, pool_bucket_cleanup);
    else if (p->heap.free_func)
        p->heap.free_func(p->heap.base);
    vkr_bucket_free(p);
}

vkr_status pool_read(vkr_bucket *b, const char **str, size_t *len, vkr_read_type_e block)
{
    // Must come first: after the cleanup p->base is null and the bytes are found through
    // heap.base.
    if (pool_bucket_settle(b))
        return heap_read(b, str, len, block);
    *str = bucket_data<vkr_bucket_pool>(b)->base + b->start;
    *len = b->length;
    return VKR_SUCCESS;
}

vkr_status pool_setaside(vkr_bucket *b, vkr_pool *pool)
{
    auto *p = bucket_data<vkr_bucket_pool>(b);
    if (p->pool && vkr_pool_is_ancestor(p->pool, pool))
        return VKR_SUCCESS;
    // The target may outlive the data's pool: move the data out now.
    if (p->pool)
        vkr_pool_cleanup_run(p->pool, p, pool_bucket_cleanup);
    // The pool is null on every path that gets here, so this bucket becomes a heap bucket at once.
    pool_bucket_settle(b);
    return VKR_SUCCESS;
}

vkr_status pool_split(vkr_bucket *b, size_t point)
{
    // Settling before the split lets the new half inherit the heap type as well.
    pool_bucket_settle(b);
    return vkr_bucket_shared_split(b, point);
}

vkr_status pool_copy(vkr_bucket *a, vkr_bucket **c)
{
    pool_bucket_settle(a);
    return vkr_bucket_shared_copy(a, c);
}

} // namespace

namespace vkr_buckets_internal {

vkr_bucket *bucket_record(vkr_bucket_allocator *list)
{
    auto *b = static_cast<vkr_bucket *>(vkr_bucket_alloc(sizeof(vkr_bucket), list));
    // A lone bucket is a ring of one. The type stays null until a make function sets it, while
    // list must be set already, since make functions allocate from it.
    b->next = b->prev = b;
    b->type = nullptr;
    b->length = 0;
    b->start = 0;
    b->data = nullptr;
    b->free = vkr_bucket_free;
    b->list = list;
    return b;
}

// Takes over buf without copying; free_func releases it with the last reference. Capacity may
// exceed length, as after a short file read. The old b->data is overwritten, not released, so the
// caller must have dealt with it.
vkr_bucket *heap_adopt(vkr_bucket *b, char *buf, size_t length, size_t capacity,
                       void (*free_func)(void *data))
{
    auto *h = static_cast<vkr_bucket_heap *>(vkr_bucket_alloc(sizeof(vkr_bucket_heap), b->list));
    h->base = buf;
    h->alloc_len = capacity;
    h->free_func = free_func;
    vkr_bucket_shared_make(b, h, 0, length);
    b->type = &vkr_bucket_type_heap;
    return b;
}

} // namespace vkr_buckets_internal

extern "C" {

const vkr_bucket_type vkr_bucket_type_flush = {
    "FLUSH",
    5,
    vkr_bucket_type::VKR_BUCKET_METADATA,
    vkr_bucket_destroy_noop,
    metadata_read,
    vkr_bucket_setaside_noop,
    vkr_bucket_split_notimpl,
    vkr_bucket_simple_copy,
};

const vkr_bucket_type vkr_bucket_type_eos = {
    "EOS",
    5,
    vkr_bucket_type::VKR_BUCKET_METADATA,
    vkr_bucket_destroy_noop,
    metadata_read,
    vkr_bucket_setaside_noop,
    vkr_bucket_split_notimpl,
    vkr_bucket_simple_copy,
};

// Differs from the transient type only in setaside: this one keeps pointing at the caller's
// memory, which must therefore outlast the bucket.
const vkr_bucket_type vkr_bucket_type_immortal = {
    "IMMORTAL",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    vkr_bucket_destroy_noop,
    pointer_read,
    vkr_bucket_setaside_noop,
    vkr_bucket_simple_split,
    vkr_bucket_simple_copy,
};

const vkr_bucket_type vkr_bucket_type_transient = {
    "TRANSIENT",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    vkr_bucket_destroy_noop,
    pointer_read,
    transient_setaside,
    vkr_bucket_simple_split,
    vkr_bucket_simple_copy,
};

// Setaside has nothing to do because the buffer's life hangs on the reference count, not on a
// pool.
const vkr_bucket_type vkr_bucket_type_heap = {
    "HEAP",
    5,
    vkr_bucket_type::VKR_BUCKET_DATA,
    heap_destroy,
    heap_read,
    vkr_bucket_setaside_noop,
    vkr_bucket_shared_split,
    vkr_bucket_shared_copy,
};

const vkr_bucket_type vkr_bucket_type_pool = {
    "POOL",     5,         vkr_bucket_type::VKR_BUCKET_DATA, pool_destroy, pool_read, pool_setaside,
    pool_split, pool_copy,
};

/* ---- helpers ---- */

vkr_status vkr_bucket_setaside_noop(vkr_bucket *, vkr_pool *) { return VKR_SUCCESS; }
vkr_status vkr_bucket_setaside_notimpl(vkr_bucket *, vkr_pool *)
{
    return VKR_STATUS_NOT_IMPLEMENTED;
}
vkr_status vkr_bucket_split_notimpl(vkr_bucket *, size_t) { return VKR_STATUS_NOT_IMPLEMENTED; }
vkr_status vkr_bucket_copy_notimpl(vkr_bucket *, vkr_bucket **)
{
    return VKR_STATUS_NOT_IMPLEMENTED;
}
void vkr_bucket_destroy_noop(void *) {}

vkr_status vkr_bucket_simple_split(vkr_bucket *a, size_t point)
{
    // A point equal to the length is allowed and leaves an empty second bucket.
    if (point > a->length)
        return EINVAL;
    vkr_bucket *b = static_cast<vkr_bucket *>(vkr_bucket_alloc(sizeof(vkr_bucket), a->list));
    *b = *a;
    // Splitting start 100, length 50 at point 20 leaves a with 100 to 119 and gives b start 120,
    // length 30.
    b->start += static_cast<vkr_off>(point);
    b->length -= point;
    a->length = point;
    vkr_bucket_insert_after(a, b);
    return VKR_SUCCESS;
}

vkr_status vkr_bucket_simple_copy(vkr_bucket *a, vkr_bucket **c)
{
    vkr_bucket *b = static_cast<vkr_bucket *>(vkr_bucket_alloc(sizeof(vkr_bucket), a->list));
    *b = *a;
    // The assignment also copied a's links; without this reset the copy would point into a's
    // brigade without being part of it.
    b->next = b->prev = b;
    *c = b;
    return VKR_SUCCESS;
}

vkr_bucket *vkr_bucket_shared_make(vkr_bucket *b, void *data, vkr_off start, size_t length)
{
    // The count is written through the front of data, so every shared record must begin with a
    // vkr_bucket_refcount.
    static_cast<vkr_bucket_refcount *>(data)->refcount = 1;
    b->data = data;
    b->start = start;
    b->length = length;
    return b;
}

int vkr_bucket_shared_destroy(void *data)
{
    auto *r = static_cast<vkr_bucket_refcount *>(data);
    // Nonzero tells the caller it held the last reference and must free the record. The decrement
    // is plain, not atomic.
    return --r->refcount == 0;
}

vkr_status vkr_bucket_shared_split(vkr_bucket *a, size_t point)
{
    // Both halves now point at the same data, so one more reference is counted; a rejected split
    // leaves the count alone.
    vkr_status rv = vkr_bucket_simple_split(a, point);
    if (rv == VKR_SUCCESS)
        static_cast<vkr_bucket_refcount *>(a->data)->refcount++;
    return rv;
}

vkr_status vkr_bucket_shared_copy(vkr_bucket *a, vkr_bucket **c)
{
    vkr_status rv = vkr_bucket_simple_copy(a, c);
    if (rv == VKR_SUCCESS)
        static_cast<vkr_bucket_refcount *>(a->data)->refcount++;
    return rv;
}

/* ---- creation ---- */

vkr_bucket *vkr_bucket_eos_make(vkr_bucket *b)
{
    b->type = &vkr_bucket_type_eos;
    b->length = 0;
    b->start = 0;
    b->data = nullptr;
    return b;
}

vkr_bucket *vkr_bucket_eos_create(vkr_bucket_allocator *list)
{
    return vkr_bucket_eos_make(bucket_record(list));
}

vkr_bucket *vkr_bucket_flush_make(vkr_bucket *b)
{
    b->type = &vkr_bucket_type_flush;
    b->length = 0;
    b->start = 0;
    b->data = nullptr;
    return b;
}

vkr_bucket *vkr_bucket_flush_create(vkr_bucket_allocator *list)
{
    return vkr_bucket_flush_make(bucket_record(list));
}

vkr_bucket *vkr_bucket_immortal_make(vkr_bucket *b, const char *buf, size_t nbyte)
{
    b->type = &vkr_bucket_type_immortal;
    b->data = const_cast<char *>(buf ? buf : empty_data);
    b->start = 0;
    // A null buf gives an empty bucket whatever nbyte says, and data still points at a real byte,
    // so pointer_read has a valid address to offset.
    b->length = buf ? nbyte : 0;
    return b;
}

vkr_bucket *vkr_bucket_immortal_create(const char *buf, size_t nbyte, vkr_bucket_allocator *list)
{
    return vkr_bucket_immortal_make(bucket_record(list), buf, nbyte);
}

// The caller's buffer must stay valid until the bucket is set aside or no longer read.
vkr_bucket *vkr_bucket_transient_make(vkr_bucket *b, const char *buf, size_t nbyte)
{
    b->type = &vkr_bucket_type_transient;
    b->data = const_cast<char *>(buf ? buf : empty_data);
    b->start = 0;
    b->length = buf ? nbyte : 0;
    return b;
}

vkr_bucket *vkr_bucket_transient_create(const char *buf, size_t nbyte, vkr_bucket_allocator *list)
{
    return vkr_bucket_transient_make(bucket_record(list), buf, nbyte);
}

vkr_bucket *vkr_bucket_heap_make(vkr_bucket *b, const char *buf, size_t nbyte,
                                 void (*free_func)(void *data))
{
    if (!buf)
        nbyte = 0;
    // A free_func means the buffer is handed over as it is; a null one means the bytes are copied
    // and the caller keeps its buffer.
    if (free_func)
        return heap_adopt(b, const_cast<char *>(buf), nbyte, nbyte, free_func);
    auto *copy = static_cast<char *>(vkr_bucket_alloc(nbyte, b->list));
    if (nbyte)
        std::memcpy(copy, buf, nbyte);
    return heap_adopt(b, copy, nbyte, nbyte, vkr_bucket_free);
}

vkr_bucket *vkr_bucket_heap_create(const char *buf, size_t nbyte, void (*free_func)(void *data),
                                   vkr_bucket_allocator *list)
{
    return vkr_bucket_heap_make(bucket_record(list), buf, nbyte, free_func);
}

vkr_bucket *vkr_bucket_pool_make(vkr_bucket *b, const char *buf, size_t length, vkr_pool *pool)
{
    if (!buf)
        length = 0;
    if (!pool) // no pool to outlive: the bytes must be copied now
        return vkr_bucket_heap_make(b, buf, length, nullptr);
    auto *p = static_cast<vkr_bucket_pool *>(vkr_bucket_alloc(sizeof(vkr_bucket_pool), b->list));
    p->heap.base = nullptr;
    p->heap.alloc_len = length; // the whole buffer, copied if the pool goes
    p->heap.free_func = nullptr;
    p->base = buf ? buf : empty_data;
    p->pool = pool;
    // The cleanup receives only this record, not a bucket, so the record must name the allocator
    // its copy comes from.
    p->list = b->list;
    vkr_bucket_shared_make(b, p, 0, length);
    b->type = &vkr_bucket_type_pool;
    // Registered last, once the fields the cleanup reads are all set.
    vkr_pool_cleanup_register(pool, p, pool_bucket_cleanup, vkr_pool_cleanup_null);
    return b;
}

vkr_bucket *vkr_bucket_pool_create(const char *buf, size_t length, vkr_pool *pool,
                                   vkr_bucket_allocator *list)
{
    return vkr_bucket_pool_make(bucket_record(list), buf, length, pool);
}

} // extern "C"
