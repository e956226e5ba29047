// The core's network filters. "CORE_IN" reads from the client socket in
// the mode the protocol asks for. "CORE" writes without blocking where it
// can, keeps what the socket does not take for write completion, and
// blocks only where flow control requires it: at flush buckets, past 64 KiB
// of data held in memory, for data of unknown length, and behind more than
// five finished requests.
#include <cinttypes>
#include <cstring>
#include <sys/uio.h>

#include "vk_connection.h"
#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_module.h"
#include "vk_read_pace.h"

VK_LOG_USE_MODULE(core);

struct vk_core_input_state {
    vkr_brigade *b;     // read ahead: the socket bucket and all not yet consumed
    vkr_brigade *tmpbb; // spare used when splitting
    // The phase that paces reads that wait (NULL: none): it began at
    // pace_start (0: at its first read that waits) and has received
    // pace_bytes since.
    const vk_read_pace_rule *pace_rule;
    vkr_time pace_start;
    int64_t pace_bytes;
    bool pace_failed; // logged, and every read that waits fails from now on
    // The request head being waited for: scanned so far, since when, and
    // the bytes it has brought (head_active: the scan is under way).
    bool head_active;
    // The last scan found a whole head at the front of what is buffered,
    // and nothing has been read since.
    bool head_ready;
    vk_head_scan head;
    vkr_time head_start;
    vkr_time head_last; // when bytes last came (or the start)
    int64_t head_bytes;
    // Where the client's sending stands, as the protocol framed it: each
    // request head read counts in head_serial; framed_serial names the
    // one whose end (head, or body when body_left is clear) the protocol
    // has seen. in_body: a body is being read.
    uint32_t head_serial;
    uint32_t framed_serial;
    bool body_left;
    bool in_body;
    // Below a filter that transforms the input: what it has at hand is
    // looked at here (NULL until the first look), and while it negotiates
    // with the client the wait ends at negotiate_deadline.
    vkr_brigade *probe;
    bool negotiating;
    vkr_time negotiate_deadline;
    // The head check is looking because the socket became readable: the
    // filters above must read it, or the same readiness comes back.
    bool probing;
};

struct vk_core_output_state {
    vkr_brigade *buffered;     // set aside until the socket takes it
    vkr_brigade *tmp_flush_bb; // spare used when splitting
    vkr_pool *deferred_pool;   // "deferred_write": what buffered holds lives here
    uint64_t bytes_written;
};

namespace {

constexpr vkr_off max_line_length = 8192;
constexpr int max_iovec = 16;
// A smaller file part is read (one read of at most one bucket buffer) and
// leaves with the headers in one vectored write: cheaper than sendfile,
// which pays for a pipe and a second send.
constexpr size_t sendfile_min_length = VKR_BUCKET_BUFF_SIZE;
constexpr vkr_off threshold_max_buffer = 65536;
constexpr vkr_off threshold_min_write = 4096;
constexpr int max_requests_in_pipeline = 5;

constexpr size_t unknown_length = static_cast<size_t>(-1);

// Retrieved once per configuration cycle (optional_fn_retrieve).
vk_logio_add_bytes_out_fn *logio_add_bytes_out = nullptr;

void retrieve_optional_functions()
{
    logio_add_bytes_out = reinterpret_cast<vk_logio_add_bytes_out_fn *>(
        vkr_dynamic_fn_retrieve("vk_logio_add_bytes_out"));
}

vkr_status forget_optional_functions(void *)
{
    logio_add_bytes_out = nullptr;
    return VKR_SUCCESS;
}

// ---- input ----

void drop_empty_data_buckets(vkr_brigade *bb)
{
    for (vkr_bucket *e = vkr_brigade_first(bb), *next; e != vkr_brigade_sentinel(bb); e = next) {
        next = vkr_bucket_next(e);
        if (!vkr_bucket_is_metadata(e) && e->length == 0)
            vkr_bucket_delete(e);
    }
}

vkr_status eat_line_ends(vkr_brigade *ahead)
{
    for (;;) {
        if (vkr_brigade_empty(ahead))
            return VKR_STATUS_EOF;
        vkr_bucket *e = vkr_brigade_first(ahead);
        const char *str;
        size_t len;
        vkr_status rv = vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ);
        if (rv != VKR_SUCCESS)
            return rv;
        size_t i = 0;
        while (i < len) {
            if (str[i] == '\n')
                ++i;
            else if (str[i] == '\r' && i + 1 < len && str[i + 1] == '\n')
                i += 2;
            else
                break;
        }
        if (i < len) {
            // Line ends in front of the next request are dropped; the
            // request itself stays.
            if (i > 0) {
                rv = vkr_bucket_split(e, i);
                if (rv != VKR_SUCCESS)
                    return rv;
                vkr_bucket_delete(e);
            }
            return VKR_SUCCESS;
        }
        vkr_bucket_delete(e);
    }
}

vkr_status read_bytes(vk_core_input_state *ctx, vkr_brigade *b, vk_input_mode mode,
                      vkr_read_type_e block, vkr_off readbytes)
{
    vkr_bucket *e = vkr_brigade_first(ctx->b);
    const bool from_socket = e->length == unknown_length;
    const char *str;
    size_t len;
    vkr_status rv = vkr_bucket_read(e, &str, &len, block);
    if (rv != VKR_SUCCESS) {
        if (block == VKR_NONBLOCK_READ && vkr_status_is_eagain(rv))
            return VKR_SUCCESS; // nothing yet: an empty brigade
        return rv;
    }
    if (block == VKR_BLOCK_READ && len == 0) {
        // A blocking read that gives nothing: the stream has ended.
        vkr_bucket_delete(e);
        if (mode == VK_READ_BYTES)
            vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
        return VKR_SUCCESS;
    }

    // Count what is at hand, reading buckets of unknown length only as far
    // as they can be read without waiting. A read that did not fill its
    // buffer emptied the socket: asking again now would find nothing.
    if (static_cast<vkr_off>(len) < readbytes) {
        vkr_off total = static_cast<vkr_off>(len);
        const bool drained = from_socket && len < VKR_BUCKET_BUFF_SIZE;
        for (e = vkr_bucket_next(e);
             !drained && e != vkr_brigade_sentinel(ctx->b) && total < readbytes;
             e = vkr_bucket_next(e)) {
            if (e->length == unknown_length) {
                rv = vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ);
                if (rv != VKR_SUCCESS)
                    break;
            }
            total += static_cast<vkr_off>(e->length);
        }
        if (total < readbytes)
            readbytes = total;
    }

    rv = vkr_brigade_partition(ctx->b, readbytes, &e);
    if (rv != VKR_SUCCESS)
        return rv;
    ctx->tmpbb = vkr_brigade_split_ex(ctx->b, e, ctx->tmpbb);
    if (mode == VK_READ_BYTES) {
        vkr_brigade_concat(b, ctx->b);
    } else {
        for (e = vkr_brigade_first(ctx->b); e != vkr_brigade_sentinel(ctx->b);
             e = vkr_bucket_next(e)) {
            vkr_bucket *copy = nullptr;
            rv = vkr_bucket_copy(e, &copy);
            if (rv != VKR_SUCCESS)
                break;
            vkr_brigade_insert_tail(b, copy);
        }
    }
    vkr_brigade_concat(ctx->b, ctx->tmpbb);
    return rv;
}

// The input state, made on first use; NULL when seeding it failed (rv).
vk_core_input_state *input_state(vk_core_net *net, vkr_status *rv)
{
    *rv = VKR_SUCCESS;
    if (net->in_ctx)
        return net->in_ctx;
    vk_conn *c = net->conn;
    auto *ctx =
        static_cast<vk_core_input_state *>(vkr_pcalloc(c->pool, sizeof(vk_core_input_state)));
    ctx->b = vkr_brigade_create(c->pool, c->bucket_allocator);
    ctx->tmpbb = vkr_brigade_create(c->pool, c->bucket_allocator);
    net->in_ctx = ctx;
    *rv = vk_run_insert_network_bucket(c, ctx->b, net->client_socket);
    return *rv == VKR_SUCCESS ? ctx : nullptr;
}

vkr_off known_length(vkr_brigade *bb)
{
    vkr_off n = 0;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
         e = vkr_bucket_next(e))
        if (e->length != unknown_length)
            n += static_cast<vkr_off>(e->length);
    return n;
}

// Whether a blocking read in this mode may wait for the socket: only then
// is the pace looked at, so that reads of what is buffered cost nothing.
bool may_wait(vkr_brigade *ahead, vk_input_mode mode)
{
    if (mode == VK_READ_EXHAUSTIVE || mode == VK_READ_EAT_CRLF)
        return false;
    for (vkr_bucket *e = vkr_brigade_first(ahead); e != vkr_brigade_sentinel(ahead);
         e = vkr_bucket_next(e)) {
        if (e->length == unknown_length)
            return true;
        // Bytes and peeks are served from the first bucket when it has any.
        if (mode != VK_READ_LINE)
            return e->length == 0 && !vkr_bucket_is_metadata(e);
        const char *str;
        size_t len;
        if (vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ) != VKR_SUCCESS)
            return true;
        if (len && memchr(str, '\n', len))
            return false;
    }
    return false;
}

vkr_status core_input_read(vk_filter *f, vk_core_input_state *ctx, vkr_brigade *b,
                           vk_input_mode mode, vkr_read_type_e block, vkr_off readbytes)
{
    switch (mode) {
    case VK_READ_LINE: {
        vkr_status rv = vkr_brigade_split_line(b, ctx->b, block, max_line_length);
        if (block == VKR_NONBLOCK_READ && vkr_status_is_eagain(rv))
            rv = VKR_SUCCESS; // the caller gets what there is
        return rv;
    }
    case VK_READ_EAT_CRLF:
        return eat_line_ends(ctx->b);
    case VK_READ_EXHAUSTIVE:
        vkr_brigade_concat(b, ctx->b);
        vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
        return VKR_SUCCESS;
    case VK_READ_BYTES:
    case VK_READ_SPECULATIVE:
        if (readbytes <= 0)
            return EINVAL;
        // The protocol's look without waiting, between requests, at a
        // buffer that holds nothing: whatever the socket has, its poll
        // tells soon enough, and asking the socket now would mostly answer
        // "nothing yet". (A filter above this one, such as a decrypting
        // one, asks for its own reasons and is answered from the socket.)
        if (mode == VK_READ_SPECULATIVE && block == VKR_NONBLOCK_READ && !ctx->in_body &&
            f == f->conn->in_filters && vkr_brigade_first(ctx->b)->length == unknown_length)
            return VKR_SUCCESS;
        return read_bytes(ctx, b, mode, block, readbytes);
    case VK_READ_INIT:
        break;
    }
    return EINVAL;
}

void pace_failure(vk_conn *c, vk_core_input_state *ctx)
{
    if (ctx->pace_failed)
        return;
    ctx->pace_failed = true;
    if (ctx->pace_rule == &vk_read_pace_head)
        vk_log_cerror(VK_LOG_INFO, 0, c,
                      VK_LOGNO(10050) "request head not received in time (%" PRId64
                                      " bytes), answering 408",
                      ctx->pace_bytes);
    else
        vk_log_cerror(VK_LOG_INFO, 0, c,
                      VK_LOGNO(10051) "request body received below the minimum rate (%" PRId64
                                      " bytes), answering 408",
                      ctx->pace_bytes);
}

// A read that may wait, under the pace: it waits at most until the
// phase's deadline, which the bytes it brings push further out.
vkr_status paced_read(vk_filter *f, vk_core_net *net, vk_core_input_state *ctx, vkr_brigade *b,
                      vk_input_mode mode, vkr_off readbytes)
{
    vkr_socket *csd = net->client_socket;
    vkr_interval_time saved = 0;
    vkr_socket_timeout_get(csd, &saved);
    for (;;) {
        const vkr_time now = vkr_time_now();
        if (!ctx->pace_start)
            ctx->pace_start = now;
        const vkr_time deadline =
            ctx->pace_failed
                ? now
                : vk_read_pace_deadline(ctx->pace_rule, ctx->pace_start, ctx->pace_bytes);
        if (deadline && deadline <= now) {
            pace_failure(net->conn, ctx);
            return VKR_STATUS_TIMEUP;
        }
        const vkr_interval_time left = deadline ? deadline - now : -1;
        const bool shortened = left > 0 && (saved <= 0 || left < saved);
        if (shortened)
            vkr_socket_timeout_set(csd, left);
        const vkr_off before = known_length(ctx->b) + known_length(b);
        const vkr_status rv = core_input_read(f, ctx, b, mode, VKR_BLOCK_READ, readbytes);
        if (shortened)
            vkr_socket_timeout_set(csd, saved);
        const vkr_off after = known_length(ctx->b) + known_length(b);
        if (after > before)
            ctx->pace_bytes += after - before;
        // Timed out by the pace, not by the socket's own timeout: look
        // again (the deadline may have moved, else it fails now).
        if (!vkr_status_is_timeup(rv) || !shortened)
            return rv;
    }
}

vkr_status core_input_filter(vk_filter *f, vkr_brigade *b, vk_input_mode mode,
                             vkr_read_type_e block, vkr_off readbytes)
{
    if (mode == VK_READ_INIT)
        return VKR_SUCCESS;
    auto *net = static_cast<vk_core_net *>(f->ctx);
    vk_core_input_state *ctx = net->in_ctx;
    if (ctx)
        ctx->head_ready = false;
    if (!ctx) {
        vkr_status rv;
        ctx = input_state(net, &rv);
        if (!ctx)
            return rv;
    } else if (vkr_brigade_empty(ctx->b)) {
        return VKR_STATUS_EOF;
    }

    drop_empty_data_buckets(ctx->b);
    if (vkr_brigade_empty(ctx->b))
        return VKR_STATUS_EOF;
    if (block == VKR_BLOCK_READ && ctx->pace_rule && may_wait(ctx->b, mode))
        return paced_read(f, net, ctx, b, mode, readbytes);
    return core_input_read(f, ctx, b, mode, block, readbytes);
}

vk_core_net *core_net_of(vk_conn *c)
{
    vk_filter *f = c->in_filters;
    while (f && f->next)
        f = f->next;
    if (!f || f->type->func.in_func != core_input_filter)
        return nullptr;
    return static_cast<vk_core_net *>(f->ctx);
}

// ---- output ----

// Leading empty and metadata buckets have nothing left to send; dropping
// an end-of-request bucket here ends its request.
void drop_leading_empty(vkr_brigade *bb)
{
    while (!vkr_brigade_empty(bb)) {
        vkr_bucket *e = vkr_brigade_first(bb);
        if (!vkr_bucket_is_metadata(e) && e->length != 0)
            break;
        vkr_bucket_delete(e);
    }
}

void count_bytes_out(vk_conn *c, vk_core_output_state *ctx, size_t n)
{
    if (n == 0)
        return;
    if (logio_add_bytes_out)
        logio_add_bytes_out(c, static_cast<vkr_off>(n));
    ctx->bytes_written += n;
}

// Write the entries without waiting, removing from the front of bb what
// went out (the entries are the data of bb's first data buckets, in order).
vkr_status writev_nonblocking(vkr_socket *s, struct iovec *vec, int nvec, vkr_brigade *bb,
                              vk_core_output_state *ctx, vk_conn *c, bool more = false)
{
    vkr_interval_time old_timeout;
    vkr_status arv = vkr_socket_timeout_get(s, &old_timeout);
    if (arv != VKR_SUCCESS)
        return arv;
    arv = vkr_socket_timeout_set(s, 0);
    if (arv != VKR_SUCCESS)
        return arv;

    size_t to_write = 0;
    for (int i = 0; i < nvec; ++i)
        to_write += vec[i].iov_len;
    size_t written = 0;
    int offset = 0;
    vkr_status rv = VKR_SUCCESS;
    while (written < to_write) {
        size_t n = 0;
        rv = more ? vkr_socket_sendv_more(s, vec + offset, nvec - offset, &n)
                  : vkr_socket_sendv(s, vec + offset, nvec - offset, &n);
        if (n > 0) {
            written += n;
            for (int i = offset; i < nvec && !vkr_brigade_empty(bb);) {
                vkr_bucket *bucket = vkr_brigade_first(bb);
                if (vkr_bucket_is_metadata(bucket)) {
                    vkr_bucket_delete(bucket);
                } else if (n >= vec[i].iov_len) {
                    vkr_bucket_delete(bucket);
                    ++offset;
                    n -= vec[i++].iov_len;
                } else {
                    vkr_bucket_split(bucket, n);
                    vkr_bucket_delete(bucket);
                    vec[i].iov_len -= n;
                    vec[i].iov_base = static_cast<char *>(vec[i].iov_base) + n;
                    break;
                }
            }
        }
        if (rv != VKR_SUCCESS)
            break;
    }
    count_bytes_out(c, ctx, written);

    arv = vkr_socket_timeout_set(s, old_timeout);
    return rv != VKR_SUCCESS ? rv : arv;
}

vkr_status sendfile_nonblocking(vkr_socket *s, vkr_bucket *bucket, vk_core_output_state *ctx,
                                vk_conn *c)
{
    if (!vkr_bucket_is_file(bucket)) {
        vk_log_cerror(VK_LOG_ERR, VKR_STATUS_GENERAL, c,
                      VK_LOGNO(00006) "core_filter: sendfile_nonblocking: this should never "
                                      "happen");
        return VKR_STATUS_GENERAL;
    }
    auto *file = static_cast<vkr_bucket_file *>(bucket->data);
    const size_t file_length = bucket->length;
    size_t sent = 0;
    vkr_status rv = VKR_SUCCESS;
    if (file_length > 0) {
        vkr_interval_time old_timeout;
        rv = vkr_socket_timeout_get(s, &old_timeout);
        if (rv != VKR_SUCCESS)
            return rv;
        rv = vkr_socket_timeout_set(s, 0);
        if (rv != VKR_SUCCESS)
            return rv;
        vkr_off offset = bucket->start;
        size_t n = file_length;
        rv = vkr_socket_sendfile(s, file->fd, nullptr, &offset, &n, 0);
        if (rv == VKR_SUCCESS)
            sent = n;
        const vkr_status arv = vkr_socket_timeout_set(s, old_timeout);
        if (rv == VKR_SUCCESS)
            rv = arv;
    }
    count_bytes_out(c, ctx, sent);
    if (sent == file_length) {
        vkr_bucket_delete(bucket);
    } else if (sent > 0) {
        vkr_bucket_split(bucket, sent);
        vkr_bucket_delete(bucket);
    }
    return rv;
}

bool sendfile_allowed(const vkr_bucket *bucket)
{
    if (!vkr_bucket_is_file(bucket) || bucket->length < sendfile_min_length)
        return false;
    const auto *file = static_cast<const vkr_bucket_file *>(bucket->data);
    return file->fd && (vkr_file_flags_get(file->fd) & VKR_FOPEN_SENDFILE_ENABLED);
}

// One round of writing: up to 16 pieces in one vectored write, or what
// collected so far and then one file part by sendfile.
vkr_status send_brigade_nonblocking(vkr_socket *s, vkr_brigade *bb, vk_core_output_state *ctx,
                                    vk_conn *c)
{
    struct iovec vec[max_iovec];
    int nvec = 0;
    vkr_status rv;

    drop_leading_empty(bb);
    for (vkr_bucket *bucket = vkr_brigade_first(bb), *next; bucket != vkr_brigade_sentinel(bb);
         bucket = next) {
        next = vkr_bucket_next(bucket);
        if (sendfile_allowed(bucket)) {
            if (nvec > 0) {
                // The headers wait for the file and leave in the same
                // frames; the sendfile pushes them.
                rv = writev_nonblocking(s, vec, nvec, bb, ctx, c, true);
                if (rv != VKR_SUCCESS)
                    return rv;
                nvec = 0;
            }
            rv = sendfile_nonblocking(s, bucket, ctx, c);
            if (rv != VKR_SUCCESS)
                return rv;
            break;
        }
        if (vkr_bucket_is_metadata(bucket))
            continue;
        const char *data;
        size_t length;
        rv = vkr_bucket_read(bucket, &data, &length, VKR_NONBLOCK_READ);
        if (vkr_status_is_eagain(rv)) {
            // The data is not ready: send what we have, then wait for it.
            if (nvec > 0) {
                rv = writev_nonblocking(s, vec, nvec, bb, ctx, c);
                if (rv != VKR_SUCCESS)
                    return rv;
                nvec = 0;
            }
            rv = vkr_bucket_read(bucket, &data, &length, VKR_BLOCK_READ);
        }
        if (rv != VKR_SUCCESS)
            return rv;
        // Reading may have split the bucket.
        next = vkr_bucket_next(bucket);
        vec[nvec].iov_base = const_cast<char *>(data);
        vec[nvec].iov_len = length;
        if (++nvec == max_iovec) {
            rv = writev_nonblocking(s, vec, nvec, bb, ctx, c);
            if (rv != VKR_SUCCESS)
                return rv;
            nvec = 0;
            break;
        }
    }
    if (nvec > 0) {
        rv = writev_nonblocking(s, vec, nvec, bb, ctx, c);
        if (rv != VKR_SUCCESS)
            return rv;
    }
    drop_leading_empty(bb);
    return VKR_SUCCESS;
}

vkr_status send_brigade_blocking(vkr_socket *s, vkr_brigade *bb, vk_core_output_state *ctx,
                                 vk_conn *c)
{
    while (!vkr_brigade_empty(bb)) {
        vkr_status rv = send_brigade_nonblocking(s, bb, ctx, c);
        if (vkr_status_is_eagain(rv)) {
            vkr_interval_time timeout;
            vkr_socket_timeout_get(s, &timeout);
            vkr_pollfd pfd{};
            pfd.p = c->pool;
            pfd.desc_type = VKR_POLL_SOCKET;
            pfd.reqevents = VKR_POLLOUT;
            pfd.desc.s = s;
            int32_t ready = 0;
            do {
                rv = vkr_poll(&pfd, 1, &ready, timeout);
            } while (vkr_status_is_eintr(rv));
            if (rv != VKR_SUCCESS)
                return rv;
        } else if (rv != VKR_SUCCESS) {
            return rv;
        }
    }
    return VKR_SUCCESS;
}

vkr_status fail_output(vk_conn *c, vkr_brigade *bb, vkr_brigade *rest, vkr_status rv)
{
    c->is_aborted = 1;
    // Nothing of it can reach the client now; dropping it also ends the
    // requests whose end-of-request buckets it holds.
    vkr_brigade_cleanup(bb);
    if (rest)
        vkr_brigade_cleanup(rest);
    return rv;
}

vkr_status setaside_remaining_output(vk_filter *f, vk_core_output_state *ctx, vkr_brigade *bb,
                                     vk_conn *c)
{
    drop_leading_empty(bb);
    if (vkr_brigade_empty(bb)) {
        // Everything is out: what was kept for it can go.
        if (ctx->deferred_pool)
            vkr_pool_clear(ctx->deferred_pool);
        return VKR_SUCCESS;
    }
    c->output_pending = 1;
    if (bb != ctx->buffered) {
        // File parts at the head of what is held back, up to one read
        // buffer in all, are read on their way out anyway: read them now
        // rather than move their files into the deferred pool.
        size_t held = 0;
        for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
             e = vkr_bucket_next(e)) {
            if (vkr_bucket_is_metadata(e))
                continue;
            if (e->length == unknown_length)
                break;
            held += e->length;
            if (held >= sendfile_min_length)
                break;
            if (!vkr_bucket_is_file(e))
                continue;
            const char *data;
            size_t len;
            const vkr_status rv = vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
            if (rv != VKR_SUCCESS)
                return fail_output(c, bb, ctx->buffered, rv);
        }
        if (!ctx->deferred_pool) {
            vkr_pool_create(&ctx->deferred_pool, c->pool);
            vkr_pool_tag(ctx->deferred_pool, "deferred_write");
        }
        const vkr_status rv = vk_save_brigade(f, &ctx->buffered, bb, ctx->deferred_pool);
        // Output that cannot be kept would leave a hole in the response.
        if (rv != VKR_SUCCESS && !vkr_status_is_not_implemented(rv))
            return fail_output(c, bb, ctx->buffered, rv);
    }
    return VKR_SUCCESS;
}

// The first of the reasons that made a flush point, for the trace log.
const char *flush_reason(const vkr_bucket *bucket, vkr_off non_file_bytes, bool morphing)
{
    if (vkr_bucket_is_flush(bucket))
        return "FLUSH bucket";
    if (non_file_bytes >= threshold_max_buffer)
        return "THRESHOLD_MAX_BUFFER";
    if (morphing)
        return "morphing bucket";
    return "MAX_REQUESTS_IN_PIPELINE";
}

vkr_status core_output_filter(vk_filter *f, vkr_brigade *new_bb)
{
    vk_conn *c = f->conn;
    auto *net = static_cast<vk_core_net *>(f->ctx);

    if (c->is_aborted) {
        if (new_bb)
            vkr_brigade_cleanup(new_bb);
        return ECONNABORTED;
    }

    vk_core_output_state *ctx = net->out_ctx;
    if (!ctx) {
        ctx = static_cast<vk_core_output_state *>(vkr_pcalloc(c->pool, sizeof(*ctx)));
        ctx->buffered = vkr_brigade_create(c->pool, c->bucket_allocator);
        ctx->tmp_flush_bb = vkr_brigade_create(c->pool, c->bucket_allocator);
        net->out_ctx = ctx;
    }

    vkr_brigade *bb = new_bb;
    if (!vkr_brigade_empty(ctx->buffered)) {
        if (new_bb)
            vkr_brigade_prepend(new_bb, ctx->buffered);
        else
            bb = ctx->buffered;
        c->output_pending = 0;
    } else if (!new_bb) {
        return VKR_SUCCESS;
    }

    vkr_socket *s = net->client_socket;
    if (!new_bb) {
        // Write completion: what the socket takes now, the rest stays.
        vkr_status rv = send_brigade_nonblocking(s, bb, ctx, c);
        if (rv != VKR_SUCCESS && !vkr_status_is_eagain(rv))
            return fail_output(c, bb, nullptr, rv);
        return setaside_remaining_output(f, ctx, bb, c);
    }

    const bool trace = vk_get_conn_module_loglevel(c, VK_LOG_MODULE_INDEX) >= VK_LOG_TRACE6;
    vkr_off bytes_in_brigade = 0, non_file_bytes = 0;
    bool morphing = false;
    int eor_buckets = 0;
    vkr_bucket *flush_upto = nullptr;
    for (vkr_bucket *bucket = vkr_brigade_first(bb); bucket != vkr_brigade_sentinel(bb);
         bucket = vkr_bucket_next(bucket)) {
        if (!vkr_bucket_is_metadata(bucket)) {
            if (bucket->length == unknown_length) {
                morphing = true;
            } else {
                bytes_in_brigade += static_cast<vkr_off>(bucket->length);
                // A file read into a mapping costs no memory of ours
                // either: a large one waits for a slow client in write
                // completion, not in a blocking write.
                if (!vkr_bucket_is_file(bucket) && !vkr_bucket_is_mmap(bucket))
                    non_file_bytes += static_cast<vkr_off>(bucket->length);
            }
        } else if (vk_bucket_is_eor(bucket)) {
            ++eor_buckets;
        }
        if (vkr_bucket_is_flush(bucket) || non_file_bytes >= threshold_max_buffer || morphing ||
            eor_buckets > max_requests_in_pipeline) {
            if (trace)
                vk_log_cerror(VK_LOG_TRACE6, 0, c, "core_output_filter: flushing because of %s",
                              flush_reason(bucket, non_file_bytes, morphing));
            flush_upto = vkr_bucket_next(bucket);
            bytes_in_brigade = 0;
            non_file_bytes = 0;
            morphing = false;
            eor_buckets = 0;
        }
    }

    if (flush_upto) {
        ctx->tmp_flush_bb = vkr_brigade_split_ex(bb, flush_upto, ctx->tmp_flush_bb);
        const vkr_status rv = send_brigade_blocking(s, bb, ctx, c);
        if (rv != VKR_SUCCESS)
            return fail_output(c, bb, ctx->tmp_flush_bb, rv);
        vkr_brigade_concat(bb, ctx->tmp_flush_bb);
    }

    if (bytes_in_brigade >= threshold_min_write) {
        const vkr_status rv = send_brigade_nonblocking(s, bb, ctx, c);
        if (rv != VKR_SUCCESS && !vkr_status_is_eagain(rv))
            return fail_output(c, bb, nullptr, rv);
    }

    return setaside_remaining_output(f, ctx, bb, c);
}

} // namespace

extern "C" {

void vk_core_input_body(vk_conn *c, int reading, int body_left)
{
    vk_core_net *net = core_net_of(c);
    if (!net || !net->in_ctx)
        return;
    vk_core_input_state *ctx = net->in_ctx;
    ctx->in_body = reading != 0;
    ctx->framed_serial = ctx->head_serial;
    ctx->body_left = body_left != 0;
    // Reads of the body keep to its pace, until the body is done.
    ctx->pace_rule = nullptr;
    if (reading && (vk_read_pace_body.first > 0 || vk_read_pace_body.min_rate > 0)) {
        ctx->pace_rule = &vk_read_pace_body;
        ctx->pace_start = 0;
        ctx->pace_bytes = 0;
    }
}

int vk_core_input_settled(vk_conn *c)
{
    const vk_core_net *net = core_net_of(c);
    if (!net || !net->in_ctx)
        return 0;
    const vk_core_input_state *ctx = net->in_ctx;
    // The client closed: nothing more can come.
    if (vkr_brigade_empty(ctx->b))
        return 1;
    // Every request the protocol read has ended, body included, and
    // nothing of another one is buffered.
    return ctx->head_serial != 0 && ctx->framed_serial == ctx->head_serial && !ctx->body_left &&
           !ctx->in_body && vkr_brigade_first(ctx->b)->length == unknown_length;
}

int vk_core_input_between_requests(vk_conn *c)
{
    const vk_core_net *net = core_net_of(c);
    if (!net || !net->in_ctx)
        return 0;
    const vk_core_input_state *ctx = net->in_ctx;
    return !ctx->probing && !ctx->in_body && !vkr_brigade_empty(ctx->b) &&
           vkr_brigade_first(ctx->b)->length == unknown_length;
}

void vk_core_output_release_idle(vk_conn *c)
{
    const vk_core_net *net = core_net_of(c);
    vk_core_output_state *ctx = net ? net->out_ctx : nullptr;
    // Something still set aside lives in the pool.
    if (!ctx || !ctx->deferred_pool || !vkr_brigade_empty(ctx->buffered))
        return;
    vkr_pool_destroy(ctx->deferred_pool);
    ctx->deferred_pool = nullptr;
}

int vk_core_input_pace_failed(vk_conn *c)
{
    const vk_core_net *net = core_net_of(c);
    return net && net->in_ctx && net->in_ctx->pace_failed;
}

} // extern "C"

namespace {

// Feed what is buffered to the head scanner, reading more from the socket
// without waiting until the scanner is done: VKR_SUCCESS (done), EAGAIN
// (nothing more for now), VKR_STATUS_EOF (the client closed) or a read
// error. received gets the bytes read from the socket meanwhile.
vkr_status scan_head(vk_core_input_state *ctx, vk_head_scan *scan, const vk_head_limits *limits,
                     int64_t *received)
{
    *received = 0;
    vkr_status rv;
    int64_t offset = 0; // of the current bucket in what is buffered
    for (vkr_bucket *e = vkr_brigade_first(ctx->b); e != vkr_brigade_sentinel(ctx->b);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_metadata(e))
            continue;
        const bool from_socket = e->length == unknown_length;
        const char *str;
        size_t len;
        rv = vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ);
        if (rv != VKR_SUCCESS)
            return vkr_status_is_eagain(rv) ? EAGAIN : rv;
        if (from_socket) {
            if (len == 0)
                return VKR_STATUS_EOF; // the client closed
            *received += static_cast<int64_t>(len);
        }
        // Bytes already scanned by an earlier call are skipped.
        const int64_t end = offset + static_cast<int64_t>(len);
        if (end > scan->scanned) {
            const int64_t skip = scan->scanned - offset;
            if (vk_head_scan_feed(scan, limits, str + skip, len - static_cast<size_t>(skip),
                                  nullptr) != VK_HEAD_MORE)
                return VKR_SUCCESS;
        }
        offset = end;
    }
    // Only an ended stream leaves no socket bucket behind.
    return VKR_STATUS_EOF;
}

// Large enough for any head the limits let through: the scanner, not the
// read, decides where a head ends.
constexpr vkr_off probe_bytes = vkr_off{1} << 30;

// The same over what the filters above the core have at hand, asked
// without waiting: a filter that transforms the input (decryption) may
// read the socket and advance its own work meanwhile.
vkr_status scan_transformed_head(vk_conn *c, vk_core_input_state *ctx, vk_head_scan *scan,
                                 const vk_head_limits *limits, int64_t *received)
{
    *received = 0;
    if (!ctx->probe)
        ctx->probe = vkr_brigade_create(c->pool, c->bucket_allocator);
    ctx->probing = true;
    vkr_status rv = vk_get_brigade(c->in_filters, ctx->probe, VK_READ_SPECULATIVE,
                                   VKR_NONBLOCK_READ, probe_bytes);
    ctx->probing = false;
    if (rv != VKR_SUCCESS) {
        vkr_brigade_cleanup(ctx->probe);
        return vkr_status_is_eagain(rv) ? EAGAIN : rv;
    }
    const int64_t before = scan->scanned;
    int64_t offset = 0;
    rv = EAGAIN;
    for (vkr_bucket *e = vkr_brigade_first(ctx->probe); e != vkr_brigade_sentinel(ctx->probe);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_eos(e)) {
            rv = VKR_STATUS_EOF;
            break;
        }
        if (vkr_bucket_is_metadata(e))
            continue;
        const char *str;
        size_t len;
        const vkr_status rrv = vkr_bucket_read(e, &str, &len, VKR_NONBLOCK_READ);
        if (rrv != VKR_SUCCESS) {
            rv = vkr_status_is_eagain(rrv) ? EAGAIN : rrv;
            break;
        }
        const int64_t end = offset + static_cast<int64_t>(len);
        if (end > scan->scanned) {
            const int64_t skip = scan->scanned - offset;
            if (vk_head_scan_feed(scan, limits, str + skip, len - static_cast<size_t>(skip),
                                  nullptr) != VK_HEAD_MORE) {
                rv = VKR_SUCCESS;
                break;
            }
        }
        offset = end;
    }
    vkr_brigade_cleanup(ctx->probe);
    *received = scan->scanned - before;
    return rv;
}

} // namespace

extern "C" {

int vk_request_head_pending(vk_conn *c)
{
    vk_core_net *net = core_net_of(c);
    if (!net)
        return 0;
    // Bytes straight from the socket are scanned where they lie; above a
    // connection filter only what it hands up says anything.
    const bool direct = c->in_filters->type->func.in_func == core_input_filter;
    vkr_status rv;
    vk_core_input_state *ctx = input_state(net, &rv);
    if (!ctx)
        return 0;
    const vkr_time now = vkr_time_now();
    if (!ctx->head_active) {
        ctx->head_active = true;
        vk_head_scan_init(&ctx->head);
        ctx->head_start = ctx->head_last = now;
        ctx->head_bytes = 0;
        ++ctx->head_serial;
    }
    const vk_server *s = c->home_server;
    const vk_head_limits limits = {s->limit_req_line, s->limit_req_fieldsize, s->limit_req_fields};
    int64_t received = 0;
    rv = direct ? scan_head(ctx, &ctx->head, &limits, &received)
                : scan_transformed_head(c, ctx, &ctx->head, &limits, &received);
    if (!direct && rv == EAGAIN) {
        const char *negotiation = vkr_table_get(c->notes, VK_CONN_NOTE_INPUT_NEGOTIATING);
        ctx->negotiating = negotiation != nullptr;
        if (negotiation) {
            if (!ctx->negotiate_deadline)
                ctx->negotiate_deadline = now + c->home_server->timeout;
            // The head's own time starts once the negotiation is over.
            ctx->head_start = ctx->head_last = now;
            ctx->head_bytes = 0;
            if (now < ctx->negotiate_deadline)
                return 1;
            vk_log_cerror(VK_LOG_INFO, 0, c,
                          VK_LOGNO(10260) "%s not completed within Timeout, closing the "
                                          "connection",
                          negotiation);
            ctx->negotiating = false;
            ctx->head_active = false;
            c->is_aborted = 1;
            return 3;
        }
    }
    ctx->negotiating = false;
    ctx->head_bytes += received;
    if (received)
        ctx->head_last = now;
    // The reader reads what is buffered under the same pace: should it
    // still wait (a head it reads past), it fails with 408 at the deadline.
    ctx->pace_rule = &vk_read_pace_head;
    ctx->pace_start = ctx->head_start;
    ctx->pace_bytes = ctx->head_bytes;
    // Only a head in the core's own buffer can be handed out where it lies.
    ctx->head_ready = direct && rv == VKR_SUCCESS && ctx->head.state == VK_HEAD_COMPLETE;
    if (rv == EAGAIN) {
        // Woken with nothing to read, between requests: still only kept
        // alive, not a slow request.
        if (ctx->head.scanned == 0 && c->keepalive_count > 0) {
            ctx->head_active = false;
            return 2;
        }
        if (vk_request_head_deadline(c) > now)
            return 1;
        // Spent: the reader fails at once, and answers 408.
        pace_failure(c, ctx);
    }
    ctx->head_active = false;
    return 0;
}

int vk_core_input_head(vk_conn *c, const char **data, size_t *len)
{
    vk_core_net *net = core_net_of(c);
    if (!net || !net->in_ctx || c->in_filters->type->func.in_func != core_input_filter)
        return 0;
    vk_core_input_state *ctx = net->in_ctx;
    if (!ctx->head_ready)
        return 0;
    ctx->head_ready = false;
    // Only a head in one piece: one that came in several reads takes the
    // reader's usual way.
    vkr_bucket *e = vkr_brigade_first(ctx->b);
    if (e == vkr_brigade_sentinel(ctx->b) || vkr_bucket_is_metadata(e) ||
        e->length == unknown_length || static_cast<int64_t>(e->length) < ctx->head.scanned)
        return 0;
    size_t have = 0;
    if (vkr_bucket_read(e, data, &have, VKR_NONBLOCK_READ) != VKR_SUCCESS ||
        static_cast<int64_t>(have) < ctx->head.scanned)
        return 0;
    *len = static_cast<size_t>(ctx->head.scanned);
    return 1;
}

vkr_status vk_core_input_consume(vk_conn *c, size_t n)
{
    vk_core_net *net = core_net_of(c);
    if (!net || !net->in_ctx)
        return VKR_STATUS_GENERAL;
    vk_core_input_state *ctx = net->in_ctx;
    ctx->head_ready = false;
    while (n > 0 && !vkr_brigade_empty(ctx->b)) {
        vkr_bucket *e = vkr_brigade_first(ctx->b);
        if (e->length == unknown_length)
            return VKR_STATUS_GENERAL;
        if (e->length > n) {
            const vkr_status rv = vkr_bucket_split(e, n);
            if (rv != VKR_SUCCESS)
                return rv;
        }
        n -= e->length;
        vkr_bucket_delete(e);
    }
    return n == 0 ? VKR_SUCCESS : VKR_STATUS_GENERAL;
}

vkr_time vk_request_head_deadline(vk_conn *c)
{
    const vk_core_net *net = core_net_of(c);
    if (!net || !net->in_ctx)
        return 0;
    const vk_core_input_state *ctx = net->in_ctx;
    if (ctx->negotiating)
        return ctx->negotiate_deadline;
    const vkr_time paced =
        vk_read_pace_deadline(&vk_read_pace_head, ctx->head_start, ctx->head_bytes);
    // As a read would, a wait for more ends after the server's Timeout
    // without a byte.
    const vkr_time silent = ctx->head_last + c->home_server->timeout;
    return paced && paced < silent ? paced : silent;
}

void vk_core_filters_register_hooks(vkr_pool *p)
{
    vk_hook_create_connection(vk_core_create_conn, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_pre_connection(vk_core_pre_connection, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_insert_network_bucket(vk_core_insert_network_bucket, nullptr, nullptr,
                                  VK_HOOK_VERY_LAST);
    vk_hook_optional_fn_retrieve(retrieve_optional_functions, nullptr, nullptr, VK_HOOK_MIDDLE);
    vkr_pool_cleanup_register(p, nullptr, forget_optional_functions, vkr_pool_cleanup_null);

    vk_register_input_filter("CORE_IN", core_input_filter, nullptr, VK_FTYPE_NETWORK);
    vk_register_output_filter("CORE", core_output_filter, nullptr, VK_FTYPE_NETWORK);
}

} // extern "C"
