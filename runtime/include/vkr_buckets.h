/* Buckets and brigades.
 *
 * A bucket is a typed piece of data in a doubly linked ring; a brigade is
 * such a ring with a sentinel, owned by a pool and a bucket allocator.
 * Bucket records and small buffers come from the allocator's free lists. */
#ifndef VKR_BUCKETS_H
#define VKR_BUCKETS_H

#include <stdarg.h>
#include <sys/uio.h>

#include "vkr_file_io.h"
#include "vkr_network_io.h"
#include "vkr_pools.h"

VKR_BEGIN_DECLS

/* Buffer size of the buffered brigade writers and of file reads. */
#define VKR_BUCKET_BUFF_SIZE 8000
/* vkr_brigade_insert_file splits files into buckets of at most this size. */
#define VKR_BUCKET_FILE_MAX_SIZE (INT64_C(1) << 30)

typedef enum { VKR_BLOCK_READ, VKR_NONBLOCK_READ } vkr_read_type_e;
#define VKR_READ_BLOCK VKR_BLOCK_READ
#define VKR_READ_NONBLOCK VKR_NONBLOCK_READ

typedef struct vkr_bucket vkr_bucket;
typedef struct vkr_brigade vkr_brigade;
typedef struct vkr_bucket_allocator vkr_bucket_allocator;

typedef struct vkr_bucket_type {
    const char *name;
    int num_func; /* number of functions after this field (5) */
    enum { VKR_BUCKET_DATA = 0, VKR_BUCKET_METADATA = 1 } is_metadata;
    /* Free the bucket's private data (not the bucket record). */
    void (*destroy)(void *data);
    /* Return a pointer to the data (valid until the bucket changes). A
     * bucket of unknown length (file, socket, pipe) may morph: it becomes
     * a heap bucket with what was read, followed by itself for the rest. */
    vkr_status (*read)(vkr_bucket *b, const char **str, size_t *len, vkr_read_type_e block);
    /* Make the data live at least as long as pool. */
    vkr_status (*setaside)(vkr_bucket *e, vkr_pool *pool);
    /* Split at point: e keeps [0, point), a new bucket after e the rest. */
    vkr_status (*split)(vkr_bucket *e, size_t point);
    vkr_status (*copy)(vkr_bucket *e, vkr_bucket **c);
} vkr_bucket_type;

struct vkr_bucket {
    vkr_bucket *next;
    vkr_bucket *prev;
    const vkr_bucket_type *type;
    size_t length;         /* (size_t)-1 when not yet known */
    vkr_off start;         /* offset into the shared data */
    void *data;            /* type-specific */
    void (*free)(void *e); /* frees the bucket record */
    vkr_bucket_allocator *list;
};

struct vkr_brigade {
    vkr_pool *p;
    vkr_bucket sentinel; /* ring anchor: sentinel.next is the first bucket */
    vkr_bucket_allocator *bucket_alloc;
};

typedef vkr_status (*vkr_brigade_flush)(vkr_brigade *bb, void *ctx);

/* ---- the ring ---- */
static inline vkr_bucket *vkr_brigade_sentinel(vkr_brigade *b) { return &b->sentinel; }
static inline vkr_bucket *vkr_brigade_first(vkr_brigade *b) { return b->sentinel.next; }
static inline vkr_bucket *vkr_brigade_last(vkr_brigade *b) { return b->sentinel.prev; }
static inline int vkr_brigade_empty(const vkr_brigade *b)
{
    return b->sentinel.next == &b->sentinel;
}
static inline vkr_bucket *vkr_bucket_next(vkr_bucket *e) { return e->next; }
static inline vkr_bucket *vkr_bucket_prev(vkr_bucket *e) { return e->prev; }

static inline void vkr_bucket_insert_after(vkr_bucket *a, vkr_bucket *b)
{
    b->prev = a;
    b->next = a->next;
    a->next->prev = b;
    a->next = b;
}
static inline void vkr_bucket_insert_before(vkr_bucket *a, vkr_bucket *b)
{
    b->next = a;
    b->prev = a->prev;
    a->prev->next = b;
    a->prev = b;
}
static inline void vkr_brigade_insert_tail(vkr_brigade *bb, vkr_bucket *e)
{
    vkr_bucket_insert_before(&bb->sentinel, e);
}
static inline void vkr_brigade_insert_head(vkr_brigade *bb, vkr_bucket *e)
{
    vkr_bucket_insert_after(&bb->sentinel, e);
}
/* Unlink e from its ring (it is not destroyed). */
static inline void vkr_bucket_remove(vkr_bucket *e)
{
    e->prev->next = e->next;
    e->next->prev = e->prev;
    e->next = e->prev = e;
}
/* Move all buckets of b to the end of a. */
static inline void vkr_brigade_concat(vkr_brigade *a, vkr_brigade *b)
{
    if (vkr_brigade_empty(b))
        return;
    vkr_bucket *first = b->sentinel.next, *last = b->sentinel.prev;
    first->prev = a->sentinel.prev;
    a->sentinel.prev->next = first;
    last->next = &a->sentinel;
    a->sentinel.prev = last;
    b->sentinel.next = b->sentinel.prev = &b->sentinel;
}
/* Move all buckets of b to the front of a. */
static inline void vkr_brigade_prepend(vkr_brigade *a, vkr_brigade *b)
{
    if (vkr_brigade_empty(b))
        return;
    vkr_bucket *first = b->sentinel.next, *last = b->sentinel.prev;
    last->next = a->sentinel.next;
    a->sentinel.next->prev = last;
    first->prev = &a->sentinel;
    a->sentinel.next = first;
    b->sentinel.next = b->sentinel.prev = &b->sentinel;
}

/* ---- bucket operations ---- */
static inline vkr_status vkr_bucket_read(vkr_bucket *e, const char **str, size_t *len,
                                         vkr_read_type_e block)
{
    return e->type->read(e, str, len, block);
}
static inline vkr_status vkr_bucket_setaside(vkr_bucket *e, vkr_pool *p)
{
    return e->type->setaside(e, p);
}
static inline vkr_status vkr_bucket_split(vkr_bucket *e, size_t point)
{
    return e->type->split(e, point);
}
static inline vkr_status vkr_bucket_copy(vkr_bucket *e, vkr_bucket **c)
{
    return e->type->copy(e, c);
}
static inline void vkr_bucket_destroy(vkr_bucket *e)
{
    e->type->destroy(e->data);
    e->free(e);
}
static inline void vkr_bucket_delete(vkr_bucket *e)
{
    vkr_bucket_remove(e);
    vkr_bucket_destroy(e);
}

extern const vkr_bucket_type vkr_bucket_type_flush;
extern const vkr_bucket_type vkr_bucket_type_eos;
extern const vkr_bucket_type vkr_bucket_type_file;
extern const vkr_bucket_type vkr_bucket_type_heap;
extern const vkr_bucket_type vkr_bucket_type_mmap;
extern const vkr_bucket_type vkr_bucket_type_pool;
extern const vkr_bucket_type vkr_bucket_type_pipe;
extern const vkr_bucket_type vkr_bucket_type_immortal;
extern const vkr_bucket_type vkr_bucket_type_transient;
extern const vkr_bucket_type vkr_bucket_type_socket;

static inline int vkr_bucket_is_metadata(const vkr_bucket *e) { return e->type->is_metadata; }
static inline int vkr_bucket_is_flush(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_flush;
}
static inline int vkr_bucket_is_eos(const vkr_bucket *e) { return e->type == &vkr_bucket_type_eos; }
static inline int vkr_bucket_is_file(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_file;
}
static inline int vkr_bucket_is_pipe(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_pipe;
}
static inline int vkr_bucket_is_socket(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_socket;
}
static inline int vkr_bucket_is_heap(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_heap;
}
static inline int vkr_bucket_is_transient(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_transient;
}
static inline int vkr_bucket_is_immortal(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_immortal;
}
static inline int vkr_bucket_is_mmap(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_mmap;
}
static inline int vkr_bucket_is_pool(const vkr_bucket *e)
{
    return e->type == &vkr_bucket_type_pool;
}

/* ---- brigades ---- */
/* The brigade is emptied when its pool is cleared. */
vkr_brigade *vkr_brigade_create(vkr_pool *p, vkr_bucket_allocator *list);
/* Empty it and remove its pool cleanup. */
vkr_status vkr_brigade_destroy(vkr_brigade *b);
/* Empty it (destroy every bucket); the brigade stays usable. */
vkr_status vkr_brigade_cleanup(void *data);
/* Move e and every bucket after it into a (created in b's pool when NULL;
 * emptied first) and return a: e becomes a's first bucket. With e the
 * sentinel of b, nothing moves. */
vkr_brigade *vkr_brigade_split_ex(vkr_brigade *b, vkr_bucket *e, vkr_brigade *a);
vkr_brigade *vkr_brigade_split(vkr_brigade *b, vkr_bucket *e);
/* Split buckets so that a bucket starts at byte offset point;
 * *after_point is that bucket (the sentinel when point is the length).
 * VKR_STATUS_INCOMPLETE when the brigade is shorter than point. */
vkr_status vkr_brigade_partition(vkr_brigade *b, vkr_off point, vkr_bucket **after_point);
/* Total length; with read_all nonzero, buckets of unknown length are
 * read to learn it, else the result is -1 when any is unknown. */
vkr_status vkr_brigade_length(vkr_brigade *bb, int read_all, vkr_off *length);
/* Copy up to *len bytes into c; *len gets the count copied. */
vkr_status vkr_brigade_flatten(vkr_brigade *bb, char *c, size_t *len);
/* All data into one pool string (NUL-terminated; *len without the NUL). */
vkr_status vkr_brigade_pflatten(vkr_brigade *bb, char **c, size_t *len, vkr_pool *pool);
/* Move buckets from bbIn to the end of bbOut up to and including the
 * first LF, or until maxbytes have moved; splits the bucket holding it. */
vkr_status vkr_brigade_split_line(vkr_brigade *bbOut, vkr_brigade *bbIn, vkr_read_type_e block,
                                  vkr_off maxbytes);
/* Fill vec with the data of up to *nvec buckets; *nvec gets the count. */
vkr_status vkr_brigade_to_iovec(vkr_brigade *b, struct iovec *vec, int *nvec);
/* Append file buckets for [start, start+len); files larger than
 * VKR_BUCKET_FILE_MAX_SIZE become several buckets. Returns the last. */
vkr_bucket *vkr_brigade_insert_file(vkr_brigade *bb, vkr_file *f, vkr_off start, vkr_off len,
                                    vkr_pool *p);

/* Buffered writers: data goes into the last heap bucket while it has room;
 * when the brigade would grow past VKR_BUCKET_BUFF_SIZE and flush is not
 * NULL, flush(bb, ctx) is called first. */
vkr_status vkr_brigade_write(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char *str,
                             size_t nbyte);
vkr_status vkr_brigade_writev(vkr_brigade *b, vkr_brigade_flush flush, void *ctx,
                              const struct iovec *vec, size_t nvec);
vkr_status vkr_brigade_puts(vkr_brigade *bb, vkr_brigade_flush flush, void *ctx, const char *str);
vkr_status vkr_brigade_putc(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char c);
vkr_status vkr_brigade_putstrs(vkr_brigade *b, vkr_brigade_flush flush, void *ctx,
                               ...) VKR_SENTINEL;
vkr_status vkr_brigade_vputstrs(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, va_list va);
vkr_status vkr_brigade_printf(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char *fmt,
                              ...) VKR_PRINTF(4, 5);
vkr_status vkr_brigade_vprintf(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char *fmt,
                               va_list va);

/* ---- bucket allocator ---- */
vkr_bucket_allocator *vkr_bucket_alloc_create(vkr_pool *p);
/* An allocator on a runtime allocator, destroyed explicitly. */
vkr_bucket_allocator *vkr_bucket_alloc_create_ex(vkr_allocator *allocator);
/* The same, with the allocator's record and its first small blocks in
 * bytes of the pool's own memory rather than a block of their own (for
 * many small, long-lived owners such as idle connections). */
vkr_bucket_allocator *vkr_bucket_alloc_create_in(vkr_pool *p, size_t bytes);
void vkr_bucket_alloc_destroy(vkr_bucket_allocator *list);
/* Give the blocks taken for more small blocks back to the runtime
 * allocator when none of their small blocks is in use (an owner about to
 * wait for long); blocks in use stay valid. */
void vkr_bucket_alloc_release_free(vkr_bucket_allocator *list);
/* Memory from the free lists (small sizes) or the allocator. */
void *vkr_bucket_alloc(size_t size, vkr_bucket_allocator *list);
void vkr_bucket_free(void *block);

/* ---- helpers for bucket type implementations ---- */
vkr_status vkr_bucket_setaside_noop(vkr_bucket *data, vkr_pool *pool);
vkr_status vkr_bucket_setaside_notimpl(vkr_bucket *data, vkr_pool *pool);
vkr_status vkr_bucket_split_notimpl(vkr_bucket *data, size_t point);
vkr_status vkr_bucket_copy_notimpl(vkr_bucket *e, vkr_bucket **c);
void vkr_bucket_destroy_noop(void *data);
/* Split/copy for buckets whose data is shared by position (start, length). */
vkr_status vkr_bucket_simple_split(vkr_bucket *b, size_t point);
vkr_status vkr_bucket_simple_copy(vkr_bucket *a, vkr_bucket **b);

/* Shared-data buckets: data begins with this record, counting the buckets
 * that refer to it. */
typedef struct vkr_bucket_refcount {
    int refcount;
} vkr_bucket_refcount;
vkr_bucket *vkr_bucket_shared_make(vkr_bucket *b, void *data, vkr_off start, size_t length);
/* Drops one reference; nonzero when it was the last (the caller frees). */
int vkr_bucket_shared_destroy(void *data);
vkr_status vkr_bucket_shared_split(vkr_bucket *b, size_t point);
vkr_status vkr_bucket_shared_copy(vkr_bucket *a, vkr_bucket **b);

/* ---- bucket creation ----
 * _create allocates the record from list; _make turns an existing record
 * into that type (used when a bucket morphs). */
vkr_bucket *vkr_bucket_eos_create(vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_eos_make(vkr_bucket *b);
vkr_bucket *vkr_bucket_flush_create(vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_flush_make(vkr_bucket *b);
/* Data that outlives every bucket (string constants). */
vkr_bucket *vkr_bucket_immortal_create(const char *buf, size_t nbyte, vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_immortal_make(vkr_bucket *b, const char *buf, size_t nbyte);
/* Data valid only during the call; setaside copies it to the heap. */
vkr_bucket *vkr_bucket_transient_create(const char *buf, size_t nbyte, vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_transient_make(vkr_bucket *b, const char *buf, size_t nbyte);
/* With free_func NULL the bytes are copied into the bucket allocator;
 * otherwise buf is adopted and free_func(buf) frees it. */
vkr_bucket *vkr_bucket_heap_create(const char *buf, size_t nbyte, void (*free_func)(void *data),
                                   vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_heap_make(vkr_bucket *b, const char *buf, size_t nbyte,
                                 void (*free_func)(void *data));
/* Data in a pool; turns into a heap bucket if the pool goes first. */
vkr_bucket *vkr_bucket_pool_create(const char *buf, size_t length, vkr_pool *pool,
                                   vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_pool_make(vkr_bucket *b, const char *buf, size_t length, vkr_pool *pool);
vkr_bucket *vkr_bucket_mmap_create(vkr_mmap *mm, vkr_off start, size_t length,
                                   vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_mmap_make(vkr_bucket *b, vkr_mmap *mm, vkr_off start, size_t length);
/* Reads from the socket; end of stream turns it into an empty heap bucket. */
vkr_bucket *vkr_bucket_socket_create(vkr_socket *thissock, vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_socket_make(vkr_bucket *b, vkr_socket *thissock);
vkr_bucket *vkr_bucket_pipe_create(vkr_file *thispipe, vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_pipe_make(vkr_bucket *b, vkr_file *thispipe);
/* [offset, offset+len) of fd; reads go through pool p's lifetime. A read
 * maps the file (when enabled and the range is large enough) or reads up to
 * the buffer size into a heap bucket, leaving the rest behind it. */
vkr_bucket *vkr_bucket_file_create(vkr_file *fd, vkr_off offset, size_t len, vkr_pool *p,
                                   vkr_bucket_allocator *list);
vkr_bucket *vkr_bucket_file_make(vkr_bucket *b, vkr_file *fd, vkr_off offset, size_t len,
                                 vkr_pool *p);
vkr_status vkr_bucket_file_enable_mmap(vkr_bucket *b, int enabled);
vkr_status vkr_bucket_file_set_buf_size(vkr_bucket *e, size_t size);

/* Private data of the built-in types that callers look into. */
typedef struct vkr_bucket_heap {
    vkr_bucket_refcount refcount;
    char *base;
    size_t alloc_len;
    void (*free_func)(void *data);
} vkr_bucket_heap;

typedef struct vkr_bucket_pool {
    vkr_bucket_heap heap; /* used once the pool has gone */
    const char *base;
    vkr_pool *pool;
    vkr_bucket_allocator *list;
} vkr_bucket_pool;

typedef struct vkr_bucket_mmap {
    vkr_bucket_refcount refcount;
    vkr_mmap *mmap;
} vkr_bucket_mmap;

typedef struct vkr_bucket_file {
    vkr_bucket_refcount refcount;
    vkr_file *fd;
    vkr_pool *readpool;
    int can_mmap;
    size_t read_size;
} vkr_bucket_file;

VKR_END_DECLS

#endif
