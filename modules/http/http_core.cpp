// The HTTP protocol module: its keep-alive directives, the connection loop
// that serves requests one after the other (kept alive and pipelined), the
// filters every request gets, the TRACE and OPTIONS * answers, and the
// scheme and default port.
#include <cstddef>
#include <cstring>

#include "http_internal.h"
#include "vk_config.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_directive.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_log.h"
#include "vk_mpm.h"
#include "vk_request.h"

// Drives a connection through its requests and plugs the protocol into the server's hooks. The
// process-connection hook picks between a blocking loop, which stays with the connection until it
// has to close, and an event-driven variant, which handles one request and leaves the next step in
// the connection's state. TRACE and OPTIONS * are answered from the storage-mapping hook. The
// filter handles filled in at hook registration are used later, when a request is created, and the
// post-config hook must have asked the MPM about async support before connections are dispatched.
VK_LOG_USE_MODULE(http);

using namespace vk_http_text;

#ifndef VK_SB_BUSY_WRITE
#define VK_SB_BUSY_WRITE 4
#endif
#ifndef VK_SB_BUSY_KEEPALIVE
#define VK_SB_BUSY_KEEPALIVE 5
#endif

vk_http_conn_data *vk_http_conn(vk_conn *c)
{
    auto *data =
        static_cast<vk_http_conn_data *>(vk_get_module_config(c->module_data, &http_module));
    if (!data) {
        data = static_cast<vk_http_conn_data *>(vkr_palloc(c->pool, sizeof(vk_http_conn_data)));
        data->eor = vkr_brigade_create(c->pool, c->bucket_allocator);
        data->probe = vkr_brigade_create(c->pool, c->bucket_allocator);
        vk_set_module_config(c->module_data, &http_module, data);
    }
    return data;
}

namespace {

// Asked once per configuration generation (post_config).
bool async_mpm = false;

// Does nothing without a scoreboard, an update function or a slot handle, so the loops can call it
// unconditionally. r is null for the states between requests.
void report(vk_conn *c, int status, vk_request *r)
{
    const vk_conn_scoreboard *sb = vk_get_conn_scoreboard();
    if (sb && sb->update_child_status && c->sb_handle)
        sb->update_child_status(c->sb_handle, status, r);
}

bool mpm_running()
{
    // Starts out as stopping, and a failed query counts as stopping too, so keep-alive ends when
    // the MPM cannot answer.
    int state = VK_MPM_STATE_STOPPING;
    return vk_mpm_query(VK_MQ_STATE, &state) == VKR_SUCCESS && state != VK_MPM_STATE_STOPPING;
}

// Blocks through read, handling and keep-alive wait until something ends the connection. It goes
// round just for VK_CONN_KEEPALIVE: a decision still at VK_CONN_UNKNOWN after the request closes
// the connection as VK_CONN_CLOSE does.
void sync_connection(vk_conn *c)
{
    vkr_socket *csd = vk_get_conn_socket(c);
    for (;;) {
        report(c, VK_SB_BUSY_READ, nullptr);
        // A decision made while reading (framing) must survive until the
        // response, so the previous request's decision is reset here.
        c->keepalive_decision = VK_CONN_UNKNOWN;
        vk_request *r = vk_read_request(c);
        if (!r)
            break;
        report(c, VK_SB_BUSY_WRITE, r);
        if (r->status != 200) {
            // Answered while being read; such a connection is not reused.
            vk_end_failed_request(r);
            break;
        }
        // conn_state may be null here, because the dispatcher sends connections without one to
        // this loop.
        if (c->conn_state)
            c->conn_state->state = VK_CS_IN_HANDLER;
        vk_process_request(r);
        if (c->keepalive_decision != VK_CONN_KEEPALIVE || c->is_aborted)
            break;
        report(c, VK_SB_BUSY_KEEPALIVE, nullptr);
        // A stopping server finishes the current response but does not wait for another request.
        if (!mpm_running())
            break;
        // From the second request on, waiting runs under the keep-alive timeout instead of the one
        // the socket had for the first.
        if (csd) {
            vkr_socket_opt_set(csd, VKR_INCOMPLETE_READ, 1);
            vkr_socket_timeout_set(csd, c->home_server->keepalive_timeout);
        }
    }
}

void async_connection(vk_conn *c)
{
    vk_conn_state *cs = c->conn_state;
    while (cs->state == VK_CS_READ_REQUEST) {
        // A slow client's head is waited for by the processing module, not
        // by this worker.
        if (const int pending = vk_request_head_pending(c)) {
            cs->state = pending == 3   ? VK_CS_LINGER_START
                        : pending == 2 ? VK_CS_KEEPALIVE_WAIT
                                       : VK_CS_HEAD_WAIT;
            break;
        }
        report(c, VK_SB_BUSY_READ, nullptr);
        c->keepalive_decision = VK_CONN_UNKNOWN;
        vk_request *r = vk_read_request(c);
        if (!r) {
            cs->state = VK_CS_LINGER_START;
            break;
        }
        report(c, VK_SB_BUSY_WRITE, r);
        if (r->status == 200) {
            cs->state = VK_CS_IN_HANDLER;
            vk_process_async_request(r);
        } else {
            vk_end_failed_request(r);
        }
        if (cs->state != VK_CS_WRITE_COMPLETION && cs->state != VK_CS_SUSPENDED)
            cs->state = VK_CS_LINGER_START;
    }
}

// ---- TRACE and OPTIONS * ----

int trace_fail(vk_request *r, int status, const char *note)
{
    // setn keeps the pointer and makes no copy, so note has to outlive the request; the callers
    // here pass string constants.
    vkr_table_setn(r->notes, "error-notes", note);
    return status;
}

struct trace_writer {
    vk_request *r;
    vkr_brigade *bb;
};

int trace_header(void *rec, const char *key, const char *value)
{
    auto *w = static_cast<trace_writer *>(rec);
    vkr_brigade_putstrs(w->bb, nullptr, nullptr, key, ": ", value, "\r\n", nullptr);
    // A non-zero return keeps vkr_table_do going to the next field.
    return 1;
}

int send_http_trace(vk_request *r)
{
    if (r->method_number != VK_M_TRACE)
        return VK_DECLINED;
    vk_request *const answered = r;
    while (r->redirect_prev)
        r = r->redirect_prev;
    const int mode = vk_trace_mode(r);
    if (mode == VK_TRACE_DISABLE) {
        // Refused before any handler could say what it serves: the 405's
        // Allow names what the core's handler does.
        vk_allow_core_methods(answered);
        return trace_fail(r, 405, "TRACE denied by server configuration");
    }

    const int policy = mode == VK_TRACE_EXTENDED ? VK_BODY_DECHUNK : VK_BODY_REFUSE;
    if (const int rv = vk_setup_client_block(r, policy)) {
        if (rv == 413)
            vkr_table_setn(r->notes, "error-notes", "TRACE with a request body is not allowed");
        return rv;
    }

    char *body = nullptr;
    size_t body_len = 0;
    if (vk_should_client_block(r)) {
        constexpr const char *too_big = "Extended TRACE request bodies cannot exceed 64k\n";
        if (r->body_remaining > 65536)
            return trace_fail(r, 413, too_big);
        const size_t size =
            r->body_remaining > 0 ? static_cast<size_t>(r->body_remaining) + 32 : 73730;
        body = static_cast<char *>(vkr_palloc(r->pool, size));
        for (;;) {
            const size_t room = size - body_len;
            if (body_len && room < 32)
                break;
            const long n = vk_get_client_block(r, body + body_len, room);
            if (n < 0)
                return 400;
            if (n == 0)
                break;
            body_len += static_cast<size_t>(n);
        }
        // More than the buffer takes: drain it and refuse.
        char spill[256];
        bool more = false;
        long n;
        while ((n = vk_get_client_block(r, spill, sizeof(spill))) > 0)
            more = true;
        if (n < 0)
            return 400;
        if (more)
            return trace_fail(r, 413, too_big);
    }

    vk_set_content_type(r, "message/http");
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    vkr_brigade_putstrs(bb, nullptr, nullptr, r->request_line, "\r\n", nullptr);
    trace_writer w{r, bb};
    vkr_table_do(trace_header, &w, r->request_headers, nullptr);
    vkr_brigade_puts(bb, nullptr, nullptr, "\r\n");
    if (body_len)
        vkr_brigade_write(bb, nullptr, nullptr, body, body_len);
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(bb->bucket_alloc));
    vk_pass_brigade(r->out_filters, bb);
    return VK_DONE;
}

int send_options_star(vk_request *r)
{
    if (r->method_number != VK_M_OPTIONS || !r->uri || strcmp(r->uri, "*") != 0)
        return VK_DECLINED;
    return VK_DONE;
}

// ---- hooks ----

int http_create_request(vk_request *r)
{
    if (!r->parent && !r->redirect_prev) {
        // Every request gets the same four protocol filters: on a chain
        // without request filters yet they are linked in order at once,
        // as adding them one by one would.
        vk_filter_type *const chain[] = {
            vk_byterange_filter_handle, vk_content_length_filter_handle,
            vk_http_header_filter_handle, vk_http_outerror_filter_handle};
        vk_conn *c = r->conn;
        bool direct = r->out_filters == c->out_filters && r->proto_out_filters == c->out_filters;
        for (const vk_filter_type *type : chain)
            direct = direct && type && type->filter_class == VK_FTYPE_PROTOCOL;
        if (direct) {
            constexpr int n = sizeof chain / sizeof chain[0];
            auto *f = static_cast<vk_filter *>(vkr_palloc(r->pool, n * sizeof(vk_filter)));
            for (int i = 0; i < n; ++i)
                f[i] = vk_filter{chain[i], nullptr, i + 1 < n ? &f[i + 1] : c->out_filters, r, c};
            r->out_filters = r->proto_out_filters = f;
            return VK_OK;
        }
        vk_add_output_filter_handle(vk_byterange_filter_handle, nullptr, r, r->conn);
        vk_add_output_filter_handle(vk_content_length_filter_handle, nullptr, r, r->conn);
        vk_add_output_filter_handle(vk_http_header_filter_handle, nullptr, r, r->conn);
        vk_add_output_filter_handle(vk_http_outerror_filter_handle, nullptr, r, r->conn);
    }
    return VK_OK;
}

int http_process_connection(vk_conn *c) { return vk_process_http_connection(c); }

// A configured scheme other than exactly "https" comes out as "http", and http_port follows this
// answer.
const char *http_scheme(const vk_request *r)
{
    if (r->server->scheme && strcmp(r->server->scheme, "https") == 0)
        return "https";
    return "http";
}

vkr_port http_port(const vk_request *r)
{
    return strcmp(http_scheme(r), "https") == 0 ? VKR_URI_HTTPS_DEFAULT_PORT
                                                : VKR_URI_HTTP_DEFAULT_PORT;
}

int http_post_config(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *)
{
    int async = 0;
    async_mpm = vk_mpm_query(VK_MQ_IS_ASYNC, &async) == VKR_SUCCESS && async;
    vk_setup_make_content_type(pconf);
    vk_make_multipart_boundary(pconf);
    return VK_OK;
}

void register_hooks(vkr_pool *p)
{
    vk_method_registry_init(p);
    vk_hook_post_config(http_post_config, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_process_connection(http_process_connection, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_map_to_storage(send_http_trace, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_map_to_storage(send_options_star, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_http_scheme(http_scheme, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_default_port(http_port, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_create_request(http_create_request, nullptr, nullptr, VK_HOOK_VERY_LAST);

    vk_http_input_filter_handle =
        vk_register_input_filter("HTTP_IN", vk_http_in_filter, nullptr, VK_FTYPE_PROTOCOL);
    vk_http_header_filter_handle =
        vk_register_output_filter("HTTP_HEADER", vk_http_header_filter, nullptr, VK_FTYPE_PROTOCOL);
    vk_chunk_filter_handle =
        vk_register_output_filter("CHUNK", vk_http_chunk_filter, nullptr, VK_FTYPE_TRANSCODE);
    vk_http_outerror_filter_handle = vk_register_output_filter(
        "HTTP_OUTERROR", vk_http_outerror_filter, nullptr, VK_FTYPE_PROTOCOL);
    vk_byterange_filter_handle =
        vk_register_output_filter("BYTERANGE", vk_byterange_filter, nullptr, VK_FTYPE_PROTOCOL);
    vk_subreq_core_filter_handle = vk_register_output_filter("SUBREQ_CORE", vk_subreq_core_filter,
                                                             nullptr, VK_FTYPE_CONTENT_SET);
}

// ---- directives ----

const char *set_keep_alive_max(vk_directive_ctx *ctx, void *, const char *arg)
{
    // Digits only: no sign or blank, unlike the generic integer setter.
    int64_t value;
    if (!parse_decimal(arg, &value) || value > INT32_MAX)
        return "MaxKeepAliveRequests must be a non-negative number of requests (0 for no limit)";
    ctx->server->keepalive_max = static_cast<int>(value);
    return nullptr;
}

constexpr vk_slot::interval keep_alive_timeout{vk_slot::server,
                                               "KeepAliveTimeout has wrong format"};
constexpr vk_slot::flag<int> keep_alive{vk_slot::server};

constexpr vk_directive_def http_cmds[] = {
    VK_INIT_TAKE1("KeepAliveTimeout", vk_slot::set<keep_alive_timeout>,
                  offsetof(vk_server, keepalive_timeout), VK_IN_SERVER,
                  "Keep-Alive timeout duration (sec)"),
    VK_INIT_TAKE1("MaxKeepAliveRequests", set_keep_alive_max, 0, VK_IN_SERVER,
                  "Maximum number of Keep-Alive requests per connection, or 0 for infinite"),
    VK_INIT_FLAG("KeepAlive", vk_slot::set_flag<keep_alive>, offsetof(vk_server, keepalive),
                 VK_IN_SERVER, "Whether persistent connections should be On or Off"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

int vk_process_http_connection(vk_conn *c)
{
    // async_connection uses conn_state without a test, so the check here is its precondition. A
    // connection that needs blocking input takes the other loop even under an async MPM.
    if (async_mpm && c->conn_state && !c->needs_sync_input)
        async_connection(c);
    else
        sync_connection(c);
    return VK_OK;
}

vk_module http_module = {
    VK_STANDARD_MODULE_STUFF("http_core.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    http_cmds,
    register_hooks,
};

} // extern "C"
