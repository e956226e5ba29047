// The HTTP module's filters: HTTP_IN turns the connection's bytes into the
// request body (Content-Length or chunked, 100-continue, LimitRequestBody)
// and never hands out a byte of the next request; HTTP_HEADER writes the
// status line and header block in front of the first body data;
// HTTP_OUTERROR drops data once the connection is gone. Also the
// handlers' block-reading API on top of HTTP_IN.
#include <array>
#include <cinttypes>
#include <cstring>
#include <string_view>

#include "http_internal.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_identity.h"
#include "vk_log.h"
#include "vk_request.h"
#include "vk_util.h"

// Frames the request body on the way in and writes the response header on the way out. The first
// read through the input filter picks the framing from the request headers; later reads advance a
// state machine kept in the filter context, so a non-blocking read can stop inside a chunk line
// and resume. A body error travels down the request's output chain as an error bucket, which the
// header filter turns into an error response. Handlers read through the request's input chain,
// with progress kept in the request itself.
VK_LOG_USE_MODULE(http);

using namespace vk_http_text;

// The HTTP module's slot of a request's module data.
struct vk_http_request_data {
    vkr_table *trailers;   // trailer fields of a chunked body
    bool answer_under_way; // a body error now only closes the connection
};

vk_filter_type *vk_http_input_filter_handle = nullptr;
vk_filter_type *vk_http_header_filter_handle = nullptr;
vk_filter_type *vk_http_outerror_filter_handle = nullptr;

namespace {

constexpr size_t unknown_length = static_cast<size_t>(-1);
// Sixteen significant hex digits fill a uint64_t exactly, so a size within this limit cannot wrap
// while it is built up.
constexpr int max_chunk_digits = 16;

// ---- HTTP_IN ----

enum class body_state {
    none,       // no body, or it has ended
    length,     // Content-Length body
    chunk_size, // reading a chunk-size line (possibly continued)
    chunk_data, // inside a chunk's data
    chunk_end,  // reading the empty line after a chunk's data
};

// Where the chunk line parser stands (RFC 9112 7.1).
enum class line_state { digits, after_digits, extension, cr, done, crlf_only };

struct http_in_ctx {
    int64_t remaining;  // bytes left in the chunk or the Content-Length body
    int64_t limit;      // LimitRequestBody; 0 unlimited
    int64_t limit_used; // body bytes delivered so far
    body_state state;
    bool eos_sent;
    bool body_ended;  // the body's own framing ended, not an answer cutting it short
    bool first_chunk; // the next chunk-size line is the body's first
    // The chunk line being parsed.
    line_state lstate;
    int digits; // hex digits of the size so far, leading zeros included
    uint64_t size;
    int64_t line_size; // bytes of the current line so far
    // Shared by the line reader, the look-ahead, the trailers and the error path, so nothing may
    // be left in it for a later step.
    vkr_brigade *scratch;
};

vk_http_request_data *request_data(vk_request *r)
{
    auto *data = static_cast<vk_http_request_data *>(
        vk_get_module_config(r->request_module_config, &http_module));
    if (!data) {
        data =
            static_cast<vk_http_request_data *>(vkr_pcalloc(r->pool, sizeof(vk_http_request_data)));
        vk_set_module_config(r->request_module_config, &http_module, data);
    }
    return data;
}

void send_100_continue(vk_request *r)
{
    vk_conn *c = r->conn;
    vkr_brigade *bb = vkr_brigade_create(r->pool, c->bucket_allocator);
    vkr_brigade_insert_tail(
        bb, vkr_bucket_immortal_create("HTTP/1.1 100 Continue\r\n\r\n", 25, c->bucket_allocator));
    vkr_brigade_insert_tail(bb, vkr_bucket_flush_create(c->bucket_allocator));
    vk_pass_brigade(c->out_filters, bb);
    vkr_brigade_destroy(bb);
}

// A body that cannot be read any further: answer with the status (through
// the request's output chain) and close the connection after it, since
// what follows on it can no longer be told from the next request.
vkr_status bail_out_on_error(http_in_ctx *ctx, vk_filter *f, int status)
{
    vk_request *r = f->request;
    if (request_data(r)->answer_under_way) {
        // Another answer cannot follow the one on its way; the close tells
        // the client that the body was not taken.
        ctx->eos_sent = true;
        ctx->state = body_state::none;
        ctx->remaining = 0;
        f->conn->keepalive_decision = VK_CONN_CLOSE;
        return VK_FILTER_ERROR;
    }
    vkr_brigade *bb = ctx->scratch;
    vkr_brigade_cleanup(bb);
    vkr_brigade_insert_tail(
        bb, vk_bucket_error_create(status, nullptr, r->pool, f->conn->bucket_allocator));
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(f->conn->bucket_allocator));
    ctx->eos_sent = true;
    ctx->state = body_state::none;
    ctx->remaining = 0;
    f->conn->keepalive_decision = VK_CONN_CLOSE;
    const vkr_status rv = vk_pass_brigade(r->out_filters, bb);
    vkr_brigade_cleanup(bb);
    return rv;
}

void start_line(http_in_ctx *ctx, line_state first)
{
    ctx->lstate = first;
    ctx->digits = 0;
    ctx->size = 0;
    ctx->line_size = 0;
}

// Feed line bytes to the parser: 0 while fine, 400 for a malformed line,
// 413 for a size that overflows.
int parse_chunk_line(http_in_ctx *ctx, const char *data, size_t len)
{
    for (size_t i = 0; i < len; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (ctx->lstate) {
        case line_state::crlf_only:
            if (c == '\r')
                ctx->lstate = line_state::cr;
            else if (c == '\n')
                ctx->lstate = line_state::done;
            else
                return 400;
            break;
        case line_state::digits: {
            const int v = hex_value(c);
            if (v >= 0) {
                // Leading zeros count too: where readers stop counting
                // digits, a long run of them is read differently.
                if (++ctx->digits > max_chunk_digits)
                    return 413;
                ctx->size = ctx->size * 16 + static_cast<uint64_t>(v);
                break;
            }
            if (ctx->digits == 0)
                return 400;
            ctx->lstate = line_state::after_digits;
            [[fallthrough]];
        }
        case line_state::after_digits:
            if (is_ows(c))
                break;
            if (c == ';')
                ctx->lstate = line_state::extension;
            else if (c == '\r')
                ctx->lstate = line_state::cr;
            else if (c == '\n')
                ctx->lstate = line_state::done;
            else
                return 400;
            break;
        case line_state::extension:
            if (c == '\r')
                ctx->lstate = line_state::cr;
            else if (c == '\n')
                ctx->lstate = line_state::done;
            else if (is_field_ctl(c))
                return 400;
            break;
        case line_state::cr:
            if (c != '\n')
                return 400;
            ctx->lstate = line_state::done;
            break;
        case line_state::done:
            return 400;
        }
    }
    return 0;
}

// Read (more of) a chunk line from below: 0 with the line complete,
// EAGAIN when more is to come (non-blocking), or an HTTP status.
int read_chunk_line(http_in_ctx *ctx, vk_filter *f, vkr_read_type_e block, bool *overflow)
{
    vk_request *r = f->request;
    // The limit for the request line also bounds a chunk line, counted over all its pieces, so
    // extensions and leading zeros cannot go on without end.
    const int64_t max_line = r->server->limit_req_line;
    vkr_brigade *bb = ctx->scratch;
    while (ctx->lstate != line_state::done) {
        vkr_brigade_cleanup(bb);
        vkr_status rv = vk_get_brigade(f->next, bb, VK_READ_LINE, block, 0);
        // For a non-blocking read an empty success means nothing is there yet. The parser fields
        // stay untouched, so the next call goes on in the middle of the line.
        if (block == VKR_NONBLOCK_READ &&
            ((rv == VKR_SUCCESS && vkr_brigade_empty(bb)) || vkr_status_is_eagain(rv))) {
            vkr_brigade_cleanup(bb);
            return EAGAIN;
        }
        if (rv != VKR_SUCCESS) {
            vkr_brigade_cleanup(bb);
            return vkr_status_is_timeup(rv) ? 408 : 413;
        }
        // A blocking read that succeeds with nothing would keep this loop spinning, so it counts
        // as an error.
        if (vkr_brigade_empty(bb))
            return 413;
        for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
             e = vkr_bucket_next(e)) {
            if (vkr_bucket_is_eos(e)) {
                vkr_brigade_cleanup(bb);
                return 413; // the body ended inside a chunk line
            }
            const char *data;
            size_t len;
            rv = vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
            if (rv != VKR_SUCCESS) {
                vkr_brigade_cleanup(bb);
                return 413;
            }
            ctx->line_size += static_cast<int64_t>(len);
            if (ctx->line_size > max_line) {
                vkr_brigade_cleanup(bb);
                return 413;
            }
            if (const int status = parse_chunk_line(ctx, data, len)) {
                *overflow = status == 413;
                vkr_brigade_cleanup(bb);
                return status;
            }
        }
    }
    vkr_brigade_cleanup(bb);
    return 0;
}

// The trailer section after the last chunk, kept apart from the header
// fields (RFC 9110 6.5.1): 0 or an HTTP status.
int read_trailers(vk_filter *f, http_in_ctx *ctx)
{
    vk_request *r = f->request;
    vkr_table *trailers = vkr_table_make(r->pool, 5);
    request_data(r)->trailers = trailers;
    const int status = vk_read_header_block(r, f->next, ctx->scratch, trailers);
    vkr_brigade_cleanup(ctx->scratch);
    return status;
}

// Continue a chunked body at a chunk boundary. VKR_SUCCESS with the state
// chunk_data or none (the body ended; trailers read), EAGAIN, or the
// result of bailing out.
vkr_status next_chunk(http_in_ctx *ctx, vk_filter *f, vkr_read_type_e block, bool *ended)
{
    vk_request *r = f->request;
    *ended = false;
    // Goes round at most twice: the empty line after a chunk's data, then the next size line.
    // EAGAIN in either leaves the state as it is, so the next call resumes at the same line.
    for (;;) {
        bool overflow = false;
        if (ctx->state == body_state::chunk_end) {
            const int status = read_chunk_line(ctx, f, block, &overflow);
            if (status == EAGAIN)
                return EAGAIN;
            if (status) {
                vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01590) "Error reading chunk %s ",
                              "(the line after the chunk data is not empty)");
                // A timeout keeps its 408. Other failures become 400, also those reported as 413,
                // because wrong bytes behind the data are a framing error and say nothing about
                // size.
                return bail_out_on_error(ctx, f, status == 408 ? 408 : 400);
            }
            ctx->state = body_state::chunk_size;
            start_line(ctx, line_state::digits);
            continue;
        }
        const int status = read_chunk_line(ctx, f, block, &overflow);
        if (status == EAGAIN)
            return EAGAIN;
        if (status) {
            if (ctx->first_chunk)
                vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01589) "Error reading first chunk %s ",
                              overflow ? "(overflow)" : "");
            else
                vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01590) "Error reading chunk %s ",
                              overflow ? "(overflow)" : "");
            return bail_out_on_error(ctx, f, status);
        }
        ctx->first_chunk = false;
        // Sixteen digits reach up to 2^64 - 1, but remaining is signed: "8000000000000000" is
        // 2^63, one more than INT64_MAX, and would not fit the cast below.
        if (ctx->size > static_cast<uint64_t>(INT64_MAX)) {
            vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01590) "Error reading chunk %s ",
                          "(overflow)");
            return bail_out_on_error(ctx, f, 413);
        }
        // A size of zero is the last chunk. The trailer section still belongs to this body and
        // must be consumed even if nobody asks for it, or the next request would seem to start
        // with it.
        if (ctx->size == 0) {
            ctx->state = body_state::none;
            if (const int tstatus = read_trailers(f, ctx))
                return bail_out_on_error(ctx, f, tstatus);
            *ended = true;
            return VKR_SUCCESS;
        }
        ctx->remaining = static_cast<int64_t>(ctx->size);
        ctx->state = body_state::chunk_data;
        return VKR_SUCCESS;
    }
}

void append_eos(http_in_ctx *ctx, vkr_brigade *b)
{
    vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
    ctx->eos_sent = true;
    ctx->state = body_state::none;
}

// The body read to the end its framing gives: the client has sent all of
// this request.
void end_of_body(http_in_ctx *ctx, vkr_brigade *b)
{
    append_eos(ctx, b);
    ctx->body_ended = true;
}

vkr_status end_body(void *filter)
{
    const auto *f = static_cast<const vk_filter *>(filter);
    const auto *ctx = static_cast<const http_in_ctx *>(f->ctx);
    // Read to its end, or cut short (a refused body, an error answer) while
    // the client may still be sending it.
    vk_core_input_body(f->conn, 0, !ctx->body_ended);
    return VKR_SUCCESS;
}

http_in_ctx *create_in_ctx(vk_filter *f)
{
    vk_request *r = f->request;
    auto *ctx = static_cast<http_in_ctx *>(vkr_pcalloc(r->pool, sizeof(http_in_ctx)));
    ctx->scratch = vkr_brigade_create(r->pool, f->conn->bucket_allocator);
    // LimitRequestBody is not applied to a request in a proxy mode; 0 switches both limit checks
    // off.
    ctx->limit = r->proxy_mode ? 0 : vk_get_limit_req_body(r);
    ctx->state = body_state::none;
    ctx->first_chunk = true;
    f->ctx = ctx;
    return ctx;
}

// First call: decide the framing. VKR_SUCCESS to go on, or a final status.
vkr_status setup_body(http_in_ctx *ctx, vk_filter *f, vkr_brigade *b, bool *done)
{
    vk_request *r = f->request;
    *done = false;
    const char *te = vkr_table_get(r->request_headers, "Transfer-Encoding");
    const char *cl = vkr_table_get(r->request_headers, "Content-Length");
    if (te) {
        // The reader refused every other coding; a module may have set one.
        if (!equals_nocase(trim_ows(te), "chunked")) {
            vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01585) "Unknown Transfer-Encoding: %s", te);
            *done = true;
            return bail_out_on_error(ctx, f, 501);
        }
        ctx->state = body_state::chunk_size;
        start_line(ctx, line_state::digits);
    } else if (cl) {
        int64_t length;
        if (!parse_decimal(trim_ows(cl), &length)) {
            vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01587) "Invalid Content-Length");
            *done = true;
            return bail_out_on_error(ctx, f, 400);
        }
        if (ctx->limit && ctx->limit < length) {
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(01588) "Requested content-length of %" PRId64
                                          " is larger than the configured limit of %" PRId64,
                          length, ctx->limit);
            *done = true;
            return bail_out_on_error(ctx, f, 413);
        }
        ctx->state = body_state::length;
        ctx->remaining = length;
    }
    if (ctx->state == body_state::none && r->proxy_mode != 3) {
        vk_core_input_body(f->conn, 0, 0);
        end_of_body(ctx, b);
        *done = true;
        return VKR_SUCCESS;
    }
    // A body to read: reads that wait for it keep to the body's pace; when
    // the request ends, the connection knows whether some of it is left.
    vk_core_input_body(f->conn, 1, 1);
    vkr_pool_cleanup_register(r->pool, f, end_body, vkr_pool_cleanup_null);
    if ((ctx->state == body_state::chunk_size || ctx->remaining > 0) && r->expecting_100 &&
        r->protocol_number >= 1001 && !r->eos_sent && r->bytes_sent == 0) {
        if (r->status < 200 || r->status > 299) {
            // The body will not be read; the connection closes after the
            // response since the client may still send it.
            ctx->state = body_state::none;
            ctx->eos_sent = true;
            append_eos(ctx, b);
            *done = true;
            return VKR_SUCCESS;
        }
        r->expecting_100 = 0;
        send_100_continue(r);
    }
    if (ctx->state == body_state::length && ctx->remaining == 0) {
        end_of_body(ctx, b);
        *done = true;
    }
    return VKR_SUCCESS;
}

// A line read inside the body must end where the body (or the chunk)
// ends: look ahead, then take only bytes of this body.
vkr_status read_body_line(http_in_ctx *ctx, vk_filter *f, vkr_brigade *b, vkr_read_type_e block)
{
    vkr_brigade *peek = ctx->scratch;
    vkr_brigade_cleanup(peek);
    // The look-ahead stops at the end of this body or chunk, so a line end of the next request
    // cannot be found. With "ab\ncd" in view, take becomes 3 and the real read fetches "ab\n".
    // Without a line feed, take covers what was seen and the line is handed out in parts.
    const vkr_off window = std::min<vkr_off>(ctx->remaining, 8192);
    vkr_status rv = vk_get_brigade(f->next, peek, VK_READ_SPECULATIVE, block, window);
    if (rv != VKR_SUCCESS) {
        vkr_brigade_cleanup(peek);
        return rv;
    }
    vkr_off take = 0;
    bool found = false;
    for (vkr_bucket *e = vkr_brigade_first(peek); e != vkr_brigade_sentinel(peek) && !found;
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_eos(e))
            break;
        const char *data;
        size_t len;
        rv = vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
        if (rv != VKR_SUCCESS) {
            vkr_brigade_cleanup(peek);
            return rv;
        }
        if (const void *lf = memchr(data, '\n', len)) {
            len = static_cast<size_t>(static_cast<const char *>(lf) - data) + 1;
            found = true;
        }
        take += static_cast<vkr_off>(len);
    }
    const bool peek_ended = !vkr_brigade_empty(peek) && vkr_bucket_is_eos(vkr_brigade_last(peek));
    vkr_brigade_cleanup(peek);
    // Holds even if the look-ahead returned more than it was asked for.
    take = std::min(take, window);
    if (take == 0) {
        // The stream ended with no data left. Passing the marker up lets vk_http_in_filter notice
        // that the body is short and return VKR_STATUS_EOF.
        if (peek_ended) {
            vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
            return VKR_SUCCESS;
        }
        // Nothing there yet: a non-blocking caller must not take an empty
        // answer for data.
        return block == VKR_NONBLOCK_READ ? VKR_STATUS_AGAIN : VKR_SUCCESS;
    }
    return vk_get_brigade(f->next, b, VK_READ_BYTES, block, take);
}

} // namespace

extern "C" {

vkr_table *vk_request_trailers(const vk_request *r)
{
    if (!r->request_module_config)
        return nullptr;
    const auto *data = static_cast<const vk_http_request_data *>(
        vk_get_module_config(r->request_module_config, &http_module));
    return data ? data->trailers : nullptr;
}

void vk_http_answer_under_way(vk_request *r) { request_data(r)->answer_under_way = true; }

// No directory configuration, a negative body_limit and a body_limit of 0 all come out as 0, which
// the filter takes as unlimited.
vkr_off vk_get_limit_req_body(const vk_request *r)
{
    const vk_core_dir_config *conf = r->dir_config ? vk_core_dir_conf(r->dir_config) : nullptr;
    if (!conf || conf->body_limit < 0)
        return 0;
    return conf->body_limit;
}

vkr_status vk_http_in_filter(vk_filter *f, vkr_brigade *b, vk_input_mode mode,
                             vkr_read_type_e block, vkr_off readbytes)
{
    if (mode != VK_READ_BYTES && mode != VK_READ_LINE && mode != VK_READ_SPECULATIVE)
        return vk_get_brigade(f->next, b, mode, block, readbytes);

    auto *ctx = static_cast<http_in_ctx *>(f->ctx);
    if (!ctx) {
        ctx = create_in_ctx(f);
        bool done = false;
        const vkr_status rv = setup_body(ctx, f, b, &done);
        if (done || rv != VKR_SUCCESS)
            return rv;
    }
    if (mode == VK_READ_SPECULATIVE) {
        // A look ahead (a folded line) sees this body only: past its end
        // wait the next request's bytes, or nothing yet.
        if (ctx->eos_sent || ctx->remaining == 0 ||
            (ctx->state != body_state::length && ctx->state != body_state::chunk_data)) {
            if (ctx->eos_sent || (ctx->state == body_state::length && ctx->remaining == 0))
                vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
            return VKR_SUCCESS;
        }
        if (readbytes <= 0 || readbytes > ctx->remaining)
            readbytes = ctx->remaining;
        return vk_get_brigade(f->next, b, VK_READ_SPECULATIVE, block, readbytes);
    }
    if (ctx->eos_sent) {
        vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
        return VKR_SUCCESS;
    }

    if (ctx->state == body_state::length && ctx->remaining == 0) {
        end_of_body(ctx, b);
        return VKR_SUCCESS;
    }
    if (ctx->state == body_state::chunk_size || ctx->state == body_state::chunk_end) {
        bool ended = false;
        const vkr_status rv = next_chunk(ctx, f, block, &ended);
        if (rv == EAGAIN)
            return EAGAIN;
        if (rv != VKR_SUCCESS || ctx->eos_sent) {
            if (ctx->eos_sent && rv == VKR_SUCCESS)
                vkr_brigade_insert_tail(b, vkr_bucket_eos_create(b->bucket_alloc));
            return rv;
        }
        if (ended) {
            end_of_body(ctx, b);
            return VKR_SUCCESS;
        }
    }

    vkr_status rv;
    if (mode == VK_READ_LINE) {
        rv = read_body_line(ctx, f, b, block);
    } else {
        if (readbytes <= 0 || readbytes > ctx->remaining)
            readbytes = ctx->remaining;
        rv = vk_get_brigade(f->next, b, VK_READ_BYTES, block, readbytes);
    }
    if (rv != VKR_SUCCESS) {
        // Below the body's pace: answered 408, as a late chunk line is.
        if (vkr_status_is_timeup(rv) && vk_core_input_pace_failed(f->conn))
            return bail_out_on_error(ctx, f, 408);
        return rv;
    }

    vkr_off total = 0;
    for (vkr_bucket *e = vkr_brigade_first(b); e != vkr_brigade_sentinel(b); e = vkr_bucket_next(e))
        if (!vkr_bucket_is_metadata(e) && e->length != unknown_length)
            total += static_cast<vkr_off>(e->length);
    const bool stream_ended = !vkr_brigade_empty(b) && vkr_bucket_is_eos(vkr_brigade_last(b));
    ctx->remaining -= total;
    if (stream_ended) {
        // The client closed before the announced end of the body.
        vkr_bucket_delete(vkr_brigade_last(b));
        if (ctx->remaining > 0) {
            f->conn->keepalive_decision = VK_CONN_CLOSE;
            return VKR_STATUS_EOF;
        }
    }
    if (ctx->state == body_state::length && ctx->remaining == 0)
        end_of_body(ctx, b);
    else if (ctx->state == body_state::chunk_data && ctx->remaining == 0) {
        ctx->state = body_state::chunk_end;
        start_line(ctx, line_state::crlf_only);
    }

    if (ctx->limit) {
        ctx->limit_used += total;
        if (ctx->limit_used > ctx->limit) {
            vk_log_rerror(VK_LOG_INFO, 0, f->request,
                          VK_LOGNO(01591) "Read content-length of %" PRId64
                                          " is larger than the configured limit of %" PRId64,
                          ctx->limit_used, ctx->limit);
            vkr_brigade_cleanup(b);
            return bail_out_on_error(ctx, f, 413);
        }
    }
    return VKR_SUCCESS;
}

// ---- the block-reading API ----

int vk_setup_client_block(vk_request *r, int read_policy)
{
    const char *te = vkr_table_get(r->request_headers, "Transfer-Encoding");
    const char *cl = vkr_table_get(r->request_headers, "Content-Length");
    r->body_read_policy = read_policy;
    r->body_chunked = 0;
    r->body_remaining = 0;
    if (te) {
        if (!equals_nocase(trim_ows(te), "chunked")) {
            vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01592) "Unknown Transfer-Encoding %s", te);
            return 501;
        }
        if (read_policy == VK_BODY_CHUNKED_REFUSE) {
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(01593) "chunked Transfer-Encoding forbidden: %s", r->uri);
            return cl ? 400 : 411;
        }
        r->body_chunked = 1;
    } else if (cl) {
        int64_t length;
        if (!parse_decimal(trim_ows(cl), &length)) {
            vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01594) "Invalid Content-Length");
            return 400;
        }
        r->body_remaining = length;
    }
    if (read_policy == VK_BODY_REFUSE && (r->body_chunked || r->body_remaining > 0)) {
        vk_log_rerror(VK_LOG_INFO, 0, r, VK_LOGNO(01595) "%s with body is not allowed for %s",
                      r->method, r->uri);
        return 413;
    }
    return VK_OK;
}

// Answers 0 once bytes were read or the end was seen, so a second call does not start another read
// loop.
int vk_should_client_block(vk_request *r)
{
    if (r->body_bytes_read > 0 || r->eos_sent)
        return 0;
    return r->body_chunked || r->body_remaining > 0;
}

// Returns the number of bytes, 0 at the end or -1 on failure. body_remaining is not counted down:
// it keeps the announced length until the end of stream arrives and then becomes 0. A chunked body
// has 0 there from the start, so its end is marked with -1.
long vk_get_client_block(vk_request *r, char *buffer, size_t bufsiz)
{
    if (r->body_remaining < 0 || (!r->body_chunked && r->body_remaining == 0))
        return 0;
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    vkr_status rv = vk_get_brigade(r->in_filters, bb, VK_READ_BYTES, VKR_BLOCK_READ,
                                   static_cast<vkr_off>(bufsiz));
    if (rv != VKR_SUCCESS) {
        r->conn->keepalive_decision = VK_CONN_CLOSE;
        vkr_brigade_destroy(bb);
        return -1;
    }
    // The end marker can share a brigade with the last data. It is noted now, the bytes are still
    // returned, and the next call gives 0.
    if (!vkr_brigade_empty(bb) && vkr_bucket_is_eos(vkr_brigade_last(bb))) {
        if (r->body_chunked)
            r->body_remaining = -1;
        else
            r->body_remaining = 0;
    }
    size_t len = bufsiz;
    rv = vkr_brigade_flatten(bb, buffer, &len);
    vkr_brigade_destroy(bb);
    if (rv != VKR_SUCCESS)
        return -1;
    r->body_bytes_read += static_cast<int64_t>(len);
    return static_cast<long>(len);
}

int vk_discard_request_body(vk_request *r)
{
    // What a request body nobody reads may cost before the connection is
    // closed instead.
    constexpr int64_t discard_most = 64 * 1024;
    auto parse_decimal_header = [](const char *value, int64_t *out) {
        return value && parse_decimal(trim_ows(value), out);
    };
    if (r->parent || r->conn->keepalive_decision == VK_CONN_CLOSE ||
        vk_status_drops_connection(r->status))
        return VK_OK;
    if (r->expecting_100) {
        // The client waits for our word before it sends the body: rather
        // than invite a body only to drop it, answer and close.
        r->conn->keepalive_decision = VK_CONN_CLOSE;
        return VK_OK;
    }
    // A body nobody wants is read only while it is small: a large one would
    // hold the answer (and a worker) for as long as the client takes to
    // send it. Then the answer goes out and the connection closes, its
    // lingering close draining what is still on the way.
    int64_t length = 0;
    const char *cl = vkr_table_get(r->request_headers, "Content-Length");
    if (parse_decimal_header(cl, &length) && length > discard_most &&
        !vkr_table_get(r->request_headers, "Transfer-Encoding")) {
        r->conn->keepalive_decision = VK_CONN_CLOSE;
        // Over the limit it is refused as reading it would have been.
        const vkr_off limit = vk_get_limit_req_body(r);
        return limit && length > limit ? 413 : VK_OK;
    }
    // With neither field there is no body (HTTP_IN would only answer its
    // end): most requests need not go down the input filters for that. The
    // connection still learns that the request ended, or its close would
    // linger for a body that cannot come.
    if (!cl && r->proxy_mode != 3 && !vkr_table_get(r->request_headers, "Transfer-Encoding")) {
        vk_core_input_body(r->conn, 0, 0);
        return VK_OK;
    }
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    bool seen_eos = false;
    int result = VK_OK;
    int64_t discarded = 0;
    while (!seen_eos) {
        if (discarded > discard_most) {
            r->conn->keepalive_decision = VK_CONN_CLOSE;
            break;
        }
        // Only what has arrived: a body still on its way is not waited
        // for (the lingering close drains it).
        const vkr_status rv =
            vk_get_brigade(r->in_filters, bb, VK_READ_BYTES, VKR_NONBLOCK_READ, 8192);
        if (vkr_status_is_eagain(rv) || (rv == VKR_SUCCESS && vkr_brigade_empty(bb))) {
            r->conn->keepalive_decision = VK_CONN_CLOSE;
            break;
        }
        if (rv != VKR_SUCCESS) {
            result = rv == VK_FILTER_ERROR ? VK_FILTER_ERROR : 400;
            break;
        }
        for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
             e = vkr_bucket_next(e)) {
            if (vkr_bucket_is_eos(e)) {
                seen_eos = true;
                break;
            }
            if (e->length == 0)
                continue;
            const char *data;
            size_t len;
            if (vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ) != VKR_SUCCESS) {
                result = 400;
                seen_eos = true;
                break;
            }
            discarded += static_cast<int64_t>(len);
        }
        vkr_brigade_cleanup(bb);
    }
    vkr_brigade_destroy(bb);
    if (result != VK_OK)
        r->conn->keepalive_decision = VK_CONN_CLOSE;
    return result;
}

} // extern "C"

// ---- HTTP_HEADER ----

namespace {

// Made for HEAD alone. For other requests the header filter removes itself after the header and
// f->ctx stays null.
struct header_ctx {
    bool headers_sent; // HEAD: later body data is dropped
};

// Fields a 304 may carry (RFC 9110 15.4.5).
constexpr const char *not_modified_fields[] = {
    "Connection",       "Keep-Alive",         "ETag",       "Content-Location",
    "Expires",          "Cache-Control",      "Vary",       "Warning",
    "WWW-Authenticate", "Proxy-Authenticate", "Set-Cookie", "Set-Cookie2",
};

// The text must begin with the digits of the status: "404 Not Found" gives 4 * 100 + 0 * 10 + 4 =
// 404 and fits 404, but not 200. Control characters are refused since the text goes into the
// status line as it stands.
bool status_text_fits(const char *text, int status)
{
    const size_t len = strlen(text);
    if (len < 3 || !is_digit(text[0]) || !is_digit(text[1]) || !is_digit(text[2]))
        return false;
    if ((text[0] - '0') * 100 + (text[1] - '0') * 10 + (text[2] - '0') != status)
        return false;
    if (len > 3 && !is_ows(text[3]))
        return false;
    for (const char *p = text; *p; ++p)
        if (is_field_ctl(static_cast<unsigned char>(*p)))
            return false;
    return true;
}

// Text that does not fit the status is replaced by the standard line. A bare "404" gets a trailing
// space, because the status line needs one after the code even when the reason is empty.
void fix_status_line(vk_request *r)
{
    if (r->status_text && !status_text_fits(r->status_text, r->status))
        r->status_text = nullptr;
    if (r->status_text && strlen(r->status_text) == 3)
        r->status_text = vkr_pstrcat(r->pool, r->status_text, " ", nullptr);
    if (!r->status_text)
        r->status_text = vk_get_status_line(r->status);
}

// Vary fields merged into one list of distinct tokens.
void merge_vary(vk_request *r)
{
    // "Accept, Cookie" in one field and "cookie" in another become "Accept,Cookie": case is
    // ignored and the first spelling stays.
    const vkr_array *elts = vkr_table_elts(r->response_headers);
    const auto *e = vkr_array_elts<vkr_table_entry>(elts);
    int fields = 0;
    for (int i = 0; i < elts->nelts; ++i)
        if (e[i].key && vkr_cstr_casecmp(e[i].key, "Vary") == 0)
            ++fields;
    if (fields == 0)
        return;
    vkr_array *tokens = vkr_array_make(r->pool, 5, sizeof(const char *));
    for (int i = 0; i < elts->nelts; ++i) {
        if (!e[i].key || vkr_cstr_casecmp(e[i].key, "Vary") != 0)
            continue;
        const std::string_view v(e[i].val);
        size_t pos = 0;
        while (pos < v.size()) {
            while (pos < v.size() && (v[pos] == ',' || is_ows(static_cast<unsigned char>(v[pos]))))
                ++pos;
            const size_t start = pos;
            while (pos < v.size() && v[pos] != ',' && !is_ows(static_cast<unsigned char>(v[pos])))
                ++pos;
            if (pos == start)
                continue;
            const std::string_view token = v.substr(start, pos - start);
            bool seen = false;
            const auto *have = vkr_array_elts<const char *>(tokens);
            for (int t = 0; t < tokens->nelts && !seen; ++t)
                seen = equals_nocase(have[t], token);
            if (!seen)
                vkr_array_push_as<const char *>(tokens) =
                    vkr_pstrmemdup(r->pool, token.data(), token.size());
        }
    }
    // Set after the loop, because e points into the table that this call changes. The single field
    // replaces the earlier ones.
    vkr_table_setn(r->response_headers, "Vary", vkr_array_pstrcat(r->pool, tokens, ','));
}

// Languages named in the header but missing from r->content_languages are appended to that array,
// and the field is then rewritten from it. With an empty array an existing field goes out
// unchanged.
void merge_content_languages(vk_request *r)
{
    if (!r->content_languages || r->content_languages->nelts == 0)
        return;
    if (const char *existing = vkr_table_get(r->response_headers, "Content-Language")) {
        for_each_list_element(existing, [r](std::string_view lang) {
            const auto *have = vkr_array_elts<const char *>(r->content_languages);
            for (int i = 0; i < r->content_languages->nelts; ++i)
                if (equals_nocase(have[i], lang))
                    return false;
            // lang is a view into the old field value, so the array gets a terminated copy from
            // the pool.
            vkr_array_push_as<const char *>(r->content_languages) =
                vkr_pstrmemdup(r->pool, lang.data(), lang.size());
            return false;
        });
    }
    vkr_table_setn(r->response_headers, "Content-Language",
                   vkr_array_pstrcat(r->pool, r->content_languages, ','));
}

// strpbrk scans a word at a time: every response field passes here.
bool value_splits_response(const char *v) { return strpbrk(v, "\r\n") != nullptr; }

constexpr auto tchar_table = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c)
        t[c] = is_tchar(static_cast<unsigned char>(c));
    return t;
}();

// is_token on a C string, without measuring it first.
bool is_token_name(const char *s)
{
    if (!*s)
        return false;
    for (; *s; ++s)
        if (!tchar_table[static_cast<unsigned char>(*s)])
            return false;
    return true;
}

// Response fields whose name is no token or whose value holds CR or LF
// (a NUL ends the string early and cannot reach the wire) would let the
// content of a field start a new field or a new response: refuse them.
bool remove_unsafe_fields(vk_request *r, vkr_table *t)
{
    const vkr_array *elts = vkr_table_elts(t);
    const auto *e = vkr_array_elts<vkr_table_entry>(elts);
    bool found = false;
    for (int i = 0; i < elts->nelts; ++i) {
        if (!e[i].key)
            continue;
        if (!is_token_name(e[i].key) || value_splits_response(e[i].val)) {
            vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(03108) "Response header field refused: %s: %s",
                          e[i].key, e[i].val);
            found = true;
        }
    }
    if (!found)
        return false;
    // Rebuild without them: unset would remove good fields of the same name.
    vkr_table *kept = vkr_table_make(r->pool, elts->nelts);
    for (int i = 0; i < elts->nelts; ++i)
        if (e[i].key && is_token_name(e[i].key) && !value_splits_response(e[i].val))
            vkr_table_addn(kept, e[i].key, e[i].val);
    vkr_table_clear(t);
    const vkr_array *k = vkr_table_elts(kept);
    const auto *ke = vkr_array_elts<vkr_table_entry>(k);
    for (int i = 0; i < k->nelts; ++i)
        vkr_table_addn(t, ke[i].key, ke[i].val);
    return true;
}

bool unsafe_metadata(vk_request *r)
{
    bool bad = false;
    auto check = [r, &bad](const char **field, const char *what) {
        if (*field && value_splits_response(*field)) {
            vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(03109) "Response %s refused: %s", what,
                          *field);
            *field = nullptr;
            bad = true;
        }
    };
    check(&r->content_type, "content type");
    check(&r->content_encoding, "content encoding");
    if (r->content_languages) {
        auto *langs = vkr_array_elts<const char *>(r->content_languages);
        for (int i = 0; i < r->content_languages->nelts; ++i)
            check(&langs[i], "content language");
    }
    return bad;
}

// Writes what fits into out and counts everything.
struct header_writer {
    char *out;
    size_t cap;
    size_t len;
};

void put(header_writer *w, std::string_view s)
{
    if (w->len + s.size() <= w->cap)
        memcpy(w->out + w->len, s.data(), s.size());
    w->len += s.size();
}

bool is_not_modified_field(const char *name)
{
    for (const char *allowed : not_modified_fields)
        if (vkr_cstr_casecmp(name, allowed) == 0)
            return true;
    return false;
}

// Status line, Date, Server and the fields, measured and then written
// into one bucket.
void write_header_block(header_writer *w, vk_request *r, const char *protocol, const char *date,
                        const char *server)
{
    put(w, protocol);
    put(w, " ");
    put(w, r->status_text);
    put(w, "\r\nDate: ");
    put(w, date);
    put(w, "\r\n");
    if (server && *server) {
        put(w, "Server: ");
        put(w, server);
        put(w, "\r\n");
    }
    const vkr_array *elts = vkr_table_elts(r->response_headers);
    const auto *e = vkr_array_elts<vkr_table_entry>(elts);
    for (int i = 0; i < elts->nelts; ++i) {
        // Date and Server were written above and are not subject to this choice. A Content-Type
        // set earlier is left out of a 304 here.
        if (!e[i].key || (r->status == 304 && !is_not_modified_field(e[i].key)))
            continue;
        put(w, e[i].key);
        put(w, ": ");
        put(w, e[i].val);
        put(w, "\r\n");
    }
    put(w, "\r\n");
}

vkr_bucket *header_bucket(vk_request *r, const char *protocol, vkr_bucket_allocator *list)
{
    char date_buf[VKR_RFC822_DATE_LEN];
    const char *date = nullptr;
    const char *server = nullptr;
    if (r->proxy_mode)
        date = vkr_table_get(r->response_headers, "Date");
    if (!date) {
        vk_recent_rfc822_date(date_buf, r->request_time);
        date = date_buf;
    }
    if (r->proxy_mode)
        server = vkr_table_get(r->response_headers, "Server");
    // The banner is made once per configuration and needs no copy.
    const bool own_server = server != nullptr;
    if (!server)
        server = vk_get_server_banner();
    // Written once: the table must not repeat them.
    if (date != date_buf)
        date = vkr_pstrdup(r->pool, date);
    vkr_table_unset(r->response_headers, "Date");
    if (server && *server) {
        if (own_server)
            server = vkr_pstrdup(r->pool, server);
        vkr_table_unset(r->response_headers, "Server");
    }

    const int level = vk_get_request_module_loglevel(r, VK_LOG_MODULE_INDEX);
    if (level >= VK_LOG_TRACE3) {
        vk_log_rerror(VK_LOG_TRACE3, 0, r, "Response sent with status %d%s", r->status,
                      level >= VK_LOG_TRACE4 ? ", headers:" : "");
        if (level >= VK_LOG_TRACE5) {
            vk_log_rerror(VK_LOG_TRACE5, 0, r, "  Date: %s", date);
            if (server && *server)
                vk_log_rerror(VK_LOG_TRACE5, 0, r, "  Server: %s", server);
        }
        if (level >= VK_LOG_TRACE4) {
            const vkr_array *elts = vkr_table_elts(r->response_headers);
            const auto *e = vkr_array_elts<vkr_table_entry>(elts);
            for (int i = 0; i < elts->nelts; ++i)
                if (e[i].key)
                    vk_log_rerror(VK_LOG_TRACE4, 0, r, "  %s: %s", e[i].key, e[i].val);
        }
    }

    // Most header blocks fit the local buffer and are written once; a
    // larger one is written again into memory of its measured size.
    char local[2048];
    header_writer first{local, sizeof local, 0};
    write_header_block(&first, r, protocol, date, server);
    char *mem = static_cast<char *>(vkr_bucket_alloc(first.len, list));
    if (first.len <= sizeof local) {
        memcpy(mem, local, first.len);
    } else {
        header_writer w{mem, first.len, 0};
        write_header_block(&w, r, protocol, date, server);
    }
    return vkr_bucket_heap_create(mem, first.len, vkr_bucket_free, list);
}

} // namespace

extern "C" {

// Writes the status line, Date and Server but no closing empty line, so the caller can add fields
// and has to end the block itself. A simple response gets no header.
void vk_basic_http_header(vk_request *r, vkr_brigade *bb)
{
    if (r->simple_response)
        return;
    fix_status_line(r);
    const char *protocol =
        (r->protocol_number == 1000 && vkr_table_get(r->env, "force-response-1.0")) ? "HTTP/1.0"
                                                                                    : "HTTP/1.1";
    char date[VKR_RFC822_DATE_LEN];
    vk_recent_rfc822_date(date, r->request_time);
    const char *server = vk_get_server_banner();
    vkr_brigade_putstrs(bb, nullptr, nullptr, protocol, " ", r->status_text, "\r\nDate: ", date,
                        "\r\n", nullptr);
    if (server && *server)
        vkr_brigade_putstrs(bb, nullptr, nullptr, "Server: ", server, "\r\n", nullptr);
}

vkr_status vk_http_header_filter(vk_filter *f, vkr_brigade *b)
{
    vk_request *r = f->request;
    vk_conn *c = r->conn;
    auto *ctx = static_cast<header_ctx *>(f->ctx);
    if (ctx && ctx->headers_sent) {
        // HEAD: the body is not sent.
        vkr_brigade_cleanup(b);
        return VKR_SUCCESS;
    }

    vkr_bucket *error = nullptr;
    for (vkr_bucket *e = vkr_brigade_first(b); e != vkr_brigade_sentinel(b);
         e = vkr_bucket_next(e)) {
        if (vk_bucket_is_error(e) && !error)
            error = e;
        if (vk_bucket_is_eoc(e)) {
            // The client is gone: no header.
            vk_remove_output_filter(f);
            return vk_pass_brigade(f->next, b);
        }
    }
    if (error) {
        const int status = static_cast<vk_bucket_error *>(error->data)->status;
        vkr_brigade_cleanup(b);
        vk_die(status, r);
        return VK_FILTER_ERROR;
    }

    if (r->simple_response) {
        r->body_bytes_started = 1;
        vk_remove_output_filter(f);
        return vk_pass_brigade(f->next, b);
    }

    // Refuse fields that could split the response before anything is
    // written; the error response carries none of them.
    // All three run: every unsafe field is removed, not only the first.
    bool unsafe = remove_unsafe_fields(r, r->response_headers);
    unsafe = remove_unsafe_fields(r, r->error_headers) || unsafe;
    unsafe = unsafe_metadata(r) || unsafe;
    if (unsafe) {
        vkr_brigade_cleanup(b);
        vk_die(500, r);
        return VK_FILTER_ERROR;
    }

    if (!vkr_is_empty_table(r->error_headers))
        r->response_headers = vkr_table_overlay(r->pool, r->error_headers, r->response_headers);

    if (vkr_table_get(r->env, "force-no-vary")) {
        vkr_table_unset(r->response_headers, "Vary");
        r->protocol_number = 1000;
        vkr_table_setn(r->env, "force-response-1.0", "1");
    } else {
        merge_vary(r);
    }
    if (vkr_table_get(r->notes, "no-etag"))
        vkr_table_unset(r->response_headers, "ETag");

    fix_status_line(r);
    if (r->protocol_number > 1000 && vkr_table_get(r->env, "downgrade-1.0"))
        r->protocol_number = 1000;
    const char *protocol = "HTTP/1.1";
    if (r->protocol_number == 1000 && vkr_table_get(r->env, "force-response-1.0")) {
        protocol = "HTTP/1.0";
        c->keepalive_decision = VK_CONN_CLOSE;
    }
    vk_set_keepalive(r);

    if (r->chunked_response) {
        vkr_table_mergen(r->response_headers, "Transfer-Encoding", "chunked");
        vkr_table_unset(r->response_headers, "Content-Length");
    }
    if (const char *type = vk_make_content_type(r, r->content_type))
        vkr_table_setn(r->response_headers, "Content-Type", type);
    if (r->content_encoding)
        vkr_table_setn(r->response_headers, "Content-Encoding", r->content_encoding);
    merge_content_languages(r);
    if (r->no_cache && !vkr_table_get(r->response_headers, "Expires")) {
        char *date = static_cast<char *>(vkr_palloc(r->pool, VKR_RFC822_DATE_LEN));
        vkr_rfc822_date(date, r->request_time);
        vkr_table_setn(r->response_headers, "Expires", date);
    }
    if (r->head_only) {
        const char *cl = vkr_table_get(r->response_headers, "Content-Length");
        if (cl && strcmp(cl, "0") == 0)
            vkr_table_unset(r->response_headers, "Content-Length");
    }

    vkr_bucket *header = header_bucket(r, protocol, c->bucket_allocator);

    if (r->head_only) {
        if (!ctx) {
            ctx = static_cast<header_ctx *>(vkr_pcalloc(r->pool, sizeof(header_ctx)));
            f->ctx = ctx;
        }
        ctx->headers_sent = true;
        r->body_bytes_started = 1; // an empty one
        // Keep the metadata (end-of-stream, flushes) behind the header.
        for (vkr_bucket *e = vkr_brigade_first(b), *next; e != vkr_brigade_sentinel(b); e = next) {
            next = vkr_bucket_next(e);
            if (!vkr_bucket_is_metadata(e))
                vkr_bucket_delete(e);
        }
        vkr_brigade_insert_head(b, header);
        return vk_pass_brigade(f->next, b);
    }

    r->body_bytes_started = 1;
    if (r->chunked_response) {
        // The header goes out before the CHUNK filter joins the chain.
        vkr_brigade *hb = vkr_brigade_create(r->pool, c->bucket_allocator);
        vkr_brigade_insert_tail(hb, header);
        const vkr_status rv = vk_pass_brigade(f->next, hb);
        vkr_brigade_destroy(hb);
        if (rv != VKR_SUCCESS)
            return rv;
        vk_add_output_filter_handle(vk_chunk_filter_handle, nullptr, r, c);
    } else {
        vkr_brigade_insert_head(b, header);
    }
    vk_remove_output_filter(f);
    return vk_pass_brigade(f->next, b);
}

// ---- HTTP_OUTERROR ----

vkr_status vk_http_outerror_filter(vk_filter *f, vkr_brigade *b)
{
    // The context pointer itself holds the flag, so nothing is allocated and it lasts across
    // brigades. For data, end of connection, data, the first piece is kept and the second dropped;
    // metadata still passes, so the filters below see the end of the response.
    auto seen_eoc = reinterpret_cast<intptr_t>(f->ctx) != 0;
    for (vkr_bucket *e = vkr_brigade_first(b), *next; e != vkr_brigade_sentinel(b); e = next) {
        next = vkr_bucket_next(e);
        // After a 502 the CHUNK filter leaves out the last chunk, and closing the connection lets
        // the client notice that the body is incomplete.
        if (vk_bucket_is_error(e) && static_cast<vk_bucket_error *>(e->data)->status == 502)
            f->conn->keepalive_decision = VK_CONN_CLOSE;
        else if (vk_bucket_is_eoc(e))
            seen_eoc = true;
        if (seen_eoc && !vkr_bucket_is_metadata(e))
            vkr_bucket_delete(e);
    }
    f->ctx = reinterpret_cast<void *>(static_cast<intptr_t>(seen_eoc));
    return vk_pass_brigade(f->next, b);
}

} // extern "C"
