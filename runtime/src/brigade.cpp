// Brigades: creation and cleanup, splitting, partitioning, lengths,
// flattening, line splitting, file insertion and the buffered writers.

#include <algorithm>
#include <cstring>

#include "buckets_internal.h"
#include "vkr_strings.h"

using namespace vkr_buckets_internal;

namespace {

// Implements the operations on brigades, which are rings of buckets closed by a sentinel. The
// structural functions relink, split or read buckets in place, and reading one of unknown length
// leaves the rest behind it as a new bucket. The writers gather small pieces in a heap buffer at
// the brigade's tail: writer_tail finds it, and write_iovec and the printf helpers raise the
// bucket's length over the bytes they add. A flush function, if given, receives the brigade when
// the buffer cannot take more; without one the data piles up in the brigade.
constexpr size_t writer_buffer_size = VKR_BUCKET_BUFF_SIZE;

// The writers release their buffers through this function: that is how a
// writer recognises a heap bucket it may append to.
void writer_buffer_free(void *block) { vkr_bucket_free(block); }

// The free space behind the brigade's last bucket, when that bucket is a
// writer buffer no other bucket shares.
struct tail_space {
    vkr_bucket *e = nullptr;
    char *at = nullptr;
    size_t room = 0;
};

// Returns an empty tail_space when nothing can be appended. A shared block is refused because
// another bucket may own the bytes behind this one's end, and appending would overwrite them.
tail_space writer_tail(vkr_brigade *b)
{
    tail_space t;
    if (vkr_brigade_empty(b))
        return t;
    vkr_bucket *e = vkr_brigade_last(b);
    if (!vkr_bucket_is_heap(e))
        return t;
    auto *h = static_cast<vkr_bucket_heap *>(e->data);
    if (h->free_func != writer_buffer_free || h->refcount.refcount != 1)
        return t;
    // start counts from base, so a bucket whose front was split off still finds its end: start 10
    // and length 5 put the next byte at base + 15.
    size_t end = static_cast<size_t>(e->start) + e->length;
    t.e = e;
    t.at = h->base + end;
    t.room = h->alloc_len - end;
    return t;
}

// The bucket joins the brigade with length 0; the caller has to raise the length to cover what it
// stores.
tail_space new_writer_buffer(vkr_brigade *b)
{
    auto *buf = static_cast<char *>(vkr_bucket_alloc(writer_buffer_size, b->bucket_alloc));
    vkr_bucket *e =
        heap_adopt(bucket_record(b->bucket_alloc), buf, 0, writer_buffer_size, writer_buffer_free);
    vkr_brigade_insert_tail(b, e);
    return tail_space{e, buf, writer_buffer_size};
}

// Copies from a list of iovecs, remembering how far it got.
struct gather {
    const struct iovec *vec;
    size_t nvec;
    size_t index = 0;
    size_t offset = 0;

    // n must not exceed what is left in vec, since index is not checked here. The position
    // survives between calls, so write_iovec can fill one buffer and carry on in the next. Entries
    // of length 0 are stepped over, as offset already equals iov_len.
    void copy(char *to, size_t n)
    {
        while (n > 0) {
            const auto *base = static_cast<const char *>(vec[index].iov_base);
            size_t chunk = std::min(n, vec[index].iov_len - offset);
            if (chunk)
                std::memcpy(to, base + offset, chunk);
            to += chunk;
            n -= chunk;
            offset += chunk;
            if (offset == vec[index].iov_len) {
                ++index;
                offset = 0;
            }
        }
    }
};

// After a flush the brigade should be empty. A flush function that kept
// some of our transient buckets would leave them pointing into the
// caller's memory, so those are copied now.
void settle_transients(vkr_brigade *b, const struct iovec *vec, size_t nvec)
{
    for (vkr_bucket *e = vkr_brigade_first(b); e != vkr_brigade_sentinel(b); e = e->next) {
        if (!vkr_bucket_is_transient(e))
            continue;
        const auto *p = static_cast<const char *>(e->data);
        // Matching by address leaves alone any transient bucket that does not point into vec.
        for (size_t i = 0; i < nvec; ++i) {
            const auto *base = static_cast<const char *>(vec[i].iov_base);
            if (p >= base && p < base + vec[i].iov_len) {
                vkr_bucket_setaside(e, b->p);
                break;
            }
        }
    }
}

vkr_status write_iovec(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const struct iovec *vec,
                       size_t nvec)
{
    size_t total = 0;
    for (size_t i = 0; i < nvec; ++i) {
        // Compared by subtraction so that the sum itself cannot wrap around.
        if (vec[i].iov_len > SIZE_MAX - total)
            return EINVAL;
        if (vec[i].iov_len && !vec[i].iov_base)
            return EINVAL;
        total += vec[i].iov_len;
    }
    if (total == 0)
        return VKR_SUCCESS;

    tail_space t = writer_tail(b);
    gather in{vec, nvec};
    if (t.e && total <= t.room) {
        in.copy(t.at, total);
        // The copied bytes become part of the brigade only through this new length.
        t.e->length += total;
        return VKR_SUCCESS;
    }
    // With no writer buffer at the tail and a total that fits one, this branch is skipped and the
    // data starts a new buffer below, so a first small write does not cause a flush.
    if (flush && (t.e || total > writer_buffer_size)) {
        // The buffer is full, or the data would not fit one: hand the data
        // on as it is, behind what is buffered, without copying it.
        for (size_t i = 0; i < nvec; ++i)
            if (vec[i].iov_len)
                vkr_brigade_insert_tail(
                    b, vkr_bucket_transient_create(static_cast<const char *>(vec[i].iov_base),
                                                   vec[i].iov_len, b->bucket_alloc));
        vkr_status rv = flush(b, ctx);
        // Done even when flush failed: the buckets it left may point into vec, whose memory is the
        // caller's again after the return.
        if (!vkr_brigade_empty(b))
            settle_transients(b, vec, nvec);
        return rv;
    }
    // Without a flush function everything is copied: fill the buffer we
    // have, then a new one (or one heap bucket of its own for big data).
    if (t.e && t.room) {
        // With 30 bytes of room and 100 to write, 30 go here and the other 70 go into the new
        // bucket below.
        in.copy(t.at, t.room);
        t.e->length += t.room;
        total -= t.room;
    }
    if (total > writer_buffer_size) {
        // This block is filled exactly and released with vkr_bucket_free, so writer_tail will not
        // take it for a writer buffer.
        auto *buf = static_cast<char *>(vkr_bucket_alloc(total, b->bucket_alloc));
        in.copy(buf, total);
        vkr_brigade_insert_tail(
            b, heap_adopt(bucket_record(b->bucket_alloc), buf, total, total, vkr_bucket_free));
        return VKR_SUCCESS;
    }
    t = new_writer_buffer(b);
    in.copy(t.at, total);
    t.e->length = total;
    return VKR_SUCCESS;
}

/* ---- formatted output straight into the writer buffer ---- */

struct printf_state {
    vkr_vformatter_buff vbuff; // first: the formatter hands us its address
    vkr_brigade *b;
    vkr_brigade_flush flush;
    void *ctx;
    vkr_bucket *e; // the buffer vbuff points into
    vkr_status rv;
};

// The formatter moves curpos without touching the bucket, so the distance from the bucket's old
// end to curpos is added to the length here. A second call with the same curpos adds 0.
void printf_commit(printf_state *s)
{
    if (!s->e)
        return;
    auto *h = static_cast<vkr_bucket_heap *>(s->e->data);
    char *end = h->base + s->e->start + s->e->length;
    s->e->length += static_cast<size_t>(s->vbuff.curpos - end);
}

// Points vbuff at free space: the tail buffer if it has room, else a new one, after flushing a
// full one when there is a flush function. On false, rv holds the flush function's status.
bool printf_open(printf_state *s)
{
    tail_space t = writer_tail(s->b);
    if (!t.e || t.room == 0) {
        if (t.e && s->flush) {
            // The flush may free this bucket, so the pointer is dropped first. If the flush fails,
            // the later printf_commit then finds nothing to do.
            s->e = nullptr;
            vkr_status rv = s->flush(s->b, s->ctx);
            if (rv != VKR_SUCCESS) {
                s->rv = rv;
                return false;
            }
        }
        t = new_writer_buffer(s->b);
    }
    s->e = t.e;
    s->vbuff.curpos = t.at;
    s->vbuff.endpos = t.at + t.room;
    return true;
}

// The commit has to come first: printf_open may pass the brigade to the flush function, which
// would otherwise see the old length and miss the new text.
int printf_flush(vkr_vformatter_buff *vb)
{
    auto *s = reinterpret_cast<printf_state *>(vb);
    printf_commit(s);
    return printf_open(s) ? 0 : -1;
}

} // namespace

extern "C" {

/* ---- brigades ---- */

vkr_brigade *vkr_brigade_create(vkr_pool *p, vkr_bucket_allocator *list)
{
    auto *b = static_cast<vkr_brigade *>(vkr_pcalloc(p, sizeof(vkr_brigade)));
    b->p = p;
    b->bucket_alloc = list;
    // A sentinel linked to itself is the empty brigade; inserting and removing then need no
    // special case for the ends.
    b->sentinel.next = b->sentinel.prev = &b->sentinel;
    b->sentinel.list = list;
    // Ties the buckets to the pool: when p is cleaned up, the brigade is emptied too.
    vkr_pool_cleanup_register(p, b, vkr_brigade_cleanup, vkr_pool_cleanup_null);
    return b;
}

// Deletes from the front until only the sentinel is left. The brigade itself stays usable and
// keeps its registration with the pool.
vkr_status vkr_brigade_cleanup(void *data)
{
    auto *b = static_cast<vkr_brigade *>(data);
    while (!vkr_brigade_empty(b))
        vkr_bucket_delete(vkr_brigade_first(b));
    return VKR_SUCCESS;
}

// Takes back the registration so that the pool does not clean the brigade a second time. The
// struct's memory remains the pool's.
vkr_status vkr_brigade_destroy(vkr_brigade *b)
{
    vkr_pool_cleanup_kill(b->p, b, vkr_brigade_cleanup);
    return vkr_brigade_cleanup(b);
}

// Moves e and everything behind it to a, or to a new brigade when a is null. Buckets that a
// already held are deleted.
vkr_brigade *vkr_brigade_split_ex(vkr_brigade *b, vkr_bucket *e, vkr_brigade *a)
{
    if (!a)
        a = vkr_brigade_create(b->p, b->bucket_alloc);
    else if (!vkr_brigade_empty(a))
        vkr_brigade_cleanup(a);
    // The sentinel means there is nothing to move; relinking it would tie b's own sentinel into a.
    if (e == vkr_brigade_sentinel(b))
        return a;
    // Read before b->sentinel.prev is overwritten below. If e is the first bucket, e->prev is b's
    // sentinel, and the next two lines link it to itself, which leaves b empty.
    vkr_bucket *last = vkr_brigade_last(b);
    e->prev->next = &b->sentinel;
    b->sentinel.prev = e->prev;
    e->prev = &a->sentinel;
    a->sentinel.next = e;
    last->next = &a->sentinel;
    a->sentinel.prev = last;
    return a;
}

vkr_brigade *vkr_brigade_split(vkr_brigade *b, vkr_bucket *e)
{
    return vkr_brigade_split_ex(b, e, nullptr);
}

// Finds the bucket that starts at point, splitting one if needed. With buckets of 5 and 10 bytes
// and point 8, the first leaves 3, the second is split into 3 and 7, and *after_point is the
// 7-byte one. Check the status before using *after_point, since failures set it too.
vkr_status vkr_brigade_partition(vkr_brigade *b, vkr_off point, vkr_bucket **after_point)
{
    if (!after_point)
        return EINVAL;
    if (point < 0) {
        *after_point = nullptr;
        return EINVAL;
    }
    vkr_bucket *e = vkr_brigade_first(b);
    if (point == 0) {
        *after_point = e;
        return VKR_SUCCESS;
    }
    for (; e != vkr_brigade_sentinel(b); e = e->next) {
        if (e->length == unknown_length) {
            // Reading fixes the length (the rest follows as a new bucket).
            const char *str;
            size_t len;
            vkr_status rv = vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ);
            if (rv != VKR_SUCCESS) {
                *after_point = e;
                return rv;
            }
        }
        if (static_cast<uint64_t>(point) < e->length) {
            vkr_status rv = vkr_bucket_split(e, static_cast<size_t>(point));
            if (rv == VKR_STATUS_NOT_IMPLEMENTED) {
                // A type that cannot split: turn it into memory first.
                const char *str;
                size_t len;
                rv = vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ);
                if (rv == VKR_SUCCESS)
                    rv = vkr_bucket_split(e, static_cast<size_t>(point));
            }
            *after_point = e->next;
            return rv;
        }
        point -= static_cast<vkr_off>(e->length);
        // The point falls between two buckets, so no split is needed. The next one may be the
        // sentinel.
        if (point == 0) {
            *after_point = e->next;
            return VKR_SUCCESS;
        }
    }
    *after_point = vkr_brigade_sentinel(b);
    // The brigade holds fewer than point bytes.
    return VKR_STATUS_INCOMPLETE;
}

// Without read_all, a bucket of unknown length gives -1 together with VKR_SUCCESS, so callers must
// test the length as well. With read_all such buckets are read, which may block; if a read fails,
// *length is left unset.
vkr_status vkr_brigade_length(vkr_brigade *bb, int read_all, vkr_off *length)
{
    vkr_off total = 0;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb); e = e->next) {
        if (e->length == unknown_length) {
            if (!read_all) {
                *length = -1;
                return VKR_SUCCESS;
            }
            const char *str;
            size_t len;
            vkr_status rv = vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ);
            if (rv != VKR_SUCCESS)
                return rv;
        }
        total += static_cast<vkr_off>(e->length);
    }
    *length = total;
    return VKR_SUCCESS;
}

// *len is the capacity on entry and the count copied on return, also after a failed read. Data
// beyond the capacity is left out with VKR_SUCCESS: "ab" and "cdef" with *len 4 give "abcd". No
// NUL is added, and the buckets stay in the brigade.
vkr_status vkr_brigade_flatten(vkr_brigade *bb, char *c, size_t *len)
{
    size_t want = *len, done = 0;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb) && done < want;
         e = e->next) {
        const char *str;
        size_t n;
        vkr_status rv = vkr_bucket_read(e, &str, &n, VKR_BLOCK_READ);
        if (rv != VKR_SUCCESS) {
            *len = done;
            return rv;
        }
        n = std::min(n, want - done);
        if (n)
            std::memcpy(c + done, str, n);
        done += n;
    }
    *len = done;
    return VKR_SUCCESS;
}

vkr_status vkr_brigade_pflatten(vkr_brigade *bb, char **c, size_t *len, vkr_pool *pool)
{
    vkr_off total = 0;
    vkr_status rv = vkr_brigade_length(bb, 1, &total);
    if (rv != VKR_SUCCESS)
        return rv;
    // Keeps n + 1 below from wrapping to 0.
    if (static_cast<uint64_t>(total) >= SIZE_MAX)
        return ENOMEM;
    size_t n = static_cast<size_t>(total);
    auto *buf = static_cast<char *>(vkr_palloc(pool, n + 1));
    rv = vkr_brigade_flatten(bb, buf, &n);
    // If flattening failed, n is what was copied up to then, so the caller gets a terminated
    // partial buffer along with the error.
    buf[n] = '\0';
    *c = buf;
    if (len)
        *len = n;
    return rv;
}

// Moves buckets to the end of bbOut up to and including the first LF. It also returns VKR_SUCCESS
// when maxbytes is reached or bbIn runs empty, so the caller has to look for the LF itself. After
// a failed read, what was already moved stays in bbOut.
vkr_status vkr_brigade_split_line(vkr_brigade *bbOut, vkr_brigade *bbIn, vkr_read_type_e block,
                                  vkr_off maxbytes)
{
    if (maxbytes < 0)
        return EINVAL;
    vkr_off moved = 0;
    while (!vkr_brigade_empty(bbIn) && moved < maxbytes) {
        vkr_bucket *e = vkr_brigade_first(bbIn);
        const char *str;
        size_t len;
        vkr_status rv = vkr_bucket_read(e, &str, &len, block);
        if (rv != VKR_SUCCESS)
            return rv;
        size_t room = static_cast<uint64_t>(maxbytes - moved) < len
                          ? static_cast<size_t>(maxbytes - moved)
                          : len;
        // The search ends at the limit, so an LF beyond maxbytes does not count.
        const auto *lf = static_cast<const char *>(std::memchr(str, '\n', room));
        size_t take = lf ? static_cast<size_t>(lf - str) + 1 : room;
        // Cuts the bucket behind the LF or at the limit: "c\nd" is split at 2, "c\n" moves and "d"
        // stays in bbIn. A bucket of length 0 gives take 0 and moves whole.
        if (take < len) {
            rv = vkr_bucket_split(e, take);
            if (rv != VKR_SUCCESS)
                return rv;
        }
        vkr_bucket_remove(e);
        vkr_brigade_insert_tail(bbOut, e);
        moved += static_cast<vkr_off>(take);
        if (lf)
            break;
    }
    return VKR_SUCCESS;
}

// *nvec is the capacity of vec on entry and the number filled on return. The entries point into
// the buckets' memory, so the buckets must outlive their use. VKR_SUCCESS does not mean that the
// whole brigade fitted.
vkr_status vkr_brigade_to_iovec(vkr_brigade *b, struct iovec *vec, int *nvec)
{
    int max = *nvec, n = 0;
    for (vkr_bucket *e = vkr_brigade_first(b); e != vkr_brigade_sentinel(b) && n < max;
         e = e->next) {
        const char *str;
        size_t len;
        vkr_status rv = vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ);
        if (rv != VKR_SUCCESS) {
            *nvec = n;
            return rv;
        }
        // Skipped buckets take no entry, so entries and buckets need not match one to one.
        if (len == 0)
            continue;
        vec[n].iov_base = const_cast<char *>(str);
        vec[n].iov_len = len;
        ++n;
    }
    *nvec = n;
    return VKR_SUCCESS;
}

// Adds the range as buckets of at most VKR_BUCKET_FILE_MAX_SIZE bytes and returns the last one. A
// len of 0 still adds one empty bucket.
vkr_bucket *vkr_brigade_insert_file(vkr_brigade *bb, vkr_file *f, vkr_off start, vkr_off len,
                                    vkr_pool *p)
{
    if (!f || start < 0 || len < 0)
        return nullptr;
    vkr_off piece = std::min(len, VKR_BUCKET_FILE_MAX_SIZE);
    vkr_bucket *e =
        vkr_bucket_file_create(f, start, static_cast<size_t>(piece), p, bb->bucket_alloc);
    vkr_brigade_insert_tail(bb, e);
    // Further pieces share the first one's file record.
    for (start += piece, len -= piece; len > 0; start += piece, len -= piece) {
        piece = std::min(len, VKR_BUCKET_FILE_MAX_SIZE);
        vkr_bucket *c = nullptr;
        vkr_bucket_copy(e, &c);
        // The copy still describes the previous piece, so it gets its own offset in the file and
        // its own length.
        c->start = start;
        c->length = static_cast<size_t>(piece);
        vkr_brigade_insert_tail(bb, c);
        e = c;
    }
    return e;
}

/* ---- buffered writers ---- */

vkr_status vkr_brigade_write(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char *str,
                             size_t nbyte)
{
    // The cast is needed because iov_base is not const; write_iovec just reads through it. A null
    // str passes only with nbyte 0.
    struct iovec one = {const_cast<char *>(str), nbyte};
    return write_iovec(b, flush, ctx, &one, 1);
}

vkr_status vkr_brigade_writev(vkr_brigade *b, vkr_brigade_flush flush, void *ctx,
                              const struct iovec *vec, size_t nvec)
{
    if (nvec && !vec)
        return EINVAL;
    return write_iovec(b, flush, ctx, vec, nvec);
}

vkr_status vkr_brigade_puts(vkr_brigade *bb, vkr_brigade_flush flush, void *ctx, const char *str)
{
    if (!str)
        return EINVAL;
    return vkr_brigade_write(bb, flush, ctx, str, std::strlen(str));
}

vkr_status vkr_brigade_putc(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char c)
{
    tail_space t = writer_tail(b);
    if (t.room) {
        *t.at = c;
        t.e->length++;
        return VKR_SUCCESS;
    }
    // No room at the tail. This may hand out a transient bucket pointing at the parameter c, which
    // ends with this call; write_iovec copies it if the flush function leaves it in the brigade.
    return vkr_brigade_write(b, flush, ctx, &c, 1);
}

// The list must end with a null char pointer, which stops the loop. Each string is a write of its
// own, so after a failure the earlier ones remain written.
vkr_status vkr_brigade_vputstrs(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, va_list va)
{
    while (const char *s = va_arg(va, const char *)) {
        vkr_status rv = vkr_brigade_write(b, flush, ctx, s, std::strlen(s));
        if (rv != VKR_SUCCESS)
            return rv;
    }
    return VKR_SUCCESS;
}

vkr_status vkr_brigade_putstrs(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, ...)
{
    va_list va;
    va_start(va, ctx);
    vkr_status rv = vkr_brigade_vputstrs(b, flush, ctx, va);
    va_end(va);
    return rv;
}

vkr_status vkr_brigade_vprintf(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char *fmt,
                               va_list va)
{
    if (!fmt)
        return EINVAL;
    printf_state s{};
    s.b = b;
    s.flush = flush;
    s.ctx = ctx;
    // Opened before formatting so that vbuff has at least one free byte. This can already flush
    // when the tail buffer is full.
    if (!printf_open(&s))
        return s.rv;
    int n = vkr_vformatter(printf_flush, &s.vbuff, fmt, va);
    // Text formatted since the last printf_flush is not yet counted in the bucket's length.
    printf_commit(&s);
    // Drop a buffer that formatting left empty.
    if (s.e && s.e->length == 0 && s.e == vkr_brigade_last(b))
        vkr_bucket_delete(s.e);
    // rv is set if a flush failed; otherwise the formatter itself reported the error.
    if (n < 0)
        return s.rv != VKR_SUCCESS ? s.rv : VKR_STATUS_GENERAL;
    return VKR_SUCCESS;
}

vkr_status vkr_brigade_printf(vkr_brigade *b, vkr_brigade_flush flush, void *ctx, const char *fmt,
                              ...)
{
    va_list va;
    va_start(va, fmt);
    vkr_status rv = vkr_brigade_vprintf(b, flush, ctx, fmt, va);
    va_end(va);
    return rv;
}

} // extern "C"
