// Sub-requests: what the server would do with another URI, asked from
// inside a request (its configuration, file, type and access), and run on
// demand so that its body joins the asking request's output.
#include <cstring>

#include "http_internal.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_http.h"
#include "vk_log.h"
#include "vk_protocol.h"
#include "vk_request.h"
#include "vk_util.h"

VK_LOG_USE_MODULE(http);

vk_filter_type *vk_subreq_core_filter_handle = nullptr;

namespace {

// Fields describing a request body the sub-request will not have.
constexpr const char *body_fields[] = {
    "Content-Encoding", "Content-Language",  "Content-Length", "Content-Location",
    "Content-MD5",      "Content-Range",     "Content-Type",   "Expires",
    "Last-Modified",    "Transfer-Encoding",
};

vk_request *make_sub_request(vk_request *r, vk_filter *next_filter)
{
    vkr_pool *pool = nullptr;
    vkr_pool_create(&pool, r->pool);
    vkr_pool_tag(pool, "subrequest");
    auto *n = static_cast<vk_request *>(vkr_pcalloc(pool, sizeof(vk_request)));
    n->pool = pool;
    n->hostname = r->hostname;
    n->request_time = r->request_time;
    n->conn = r->conn;
    n->server = r->server;
    n->log_config = r->log_config;
    n->request_module_config = vk_create_request_config(pool);
    n->dir_config = r->server->dir_defaults;
    n->override_cache = r->override_cache;
    n->allowed_method_list = vk_make_method_list(pool, 2);
    vk_copy_method_list(n->allowed_method_list, r->allowed_method_list);

    if (next_filter) {
        n->in_filters = r->in_filters;
        n->proto_in_filters = r->proto_in_filters;
        n->out_filters = next_filter;
        n->proto_out_filters = r->proto_out_filters;
        vk_add_output_filter_handle(vk_subreq_core_filter_handle, nullptr, n, n->conn);
    } else {
        // A lookup only: nothing it could write reaches the client.
        n->in_filters = n->proto_in_filters = r->proto_in_filters;
        n->out_filters = n->proto_out_filters = r->proto_out_filters;
    }
    n->client_addr = r->client_addr;
    n->client_ip = r->client_ip;
    vk_set_sub_req_protocol(n, r);
    vk_run_create_request(n);
    n->path_info_policy = VK_REQ_DEFAULT_PATH_INFO;
    n->retained_body = r->retained_body;
    return n;
}

} // namespace

extern "C" {

void vk_set_sub_req_protocol(vk_request *rnew, const vk_request *r)
{
    rnew->request_line = r->request_line;
    rnew->simple_response = 1;
    rnew->no_local_copy = 1;
    rnew->method = "GET";
    rnew->method_number = VK_M_GET;
    rnew->protocol = const_cast<char *>("INCLUDED");
    rnew->status = 200;
    rnew->request_headers = vkr_table_copy(rnew->pool, r->request_headers);
    // The parent's body is not the sub-request's: do not describe one.
    if (!r->retained_body && (vkr_table_get(r->request_headers, "Content-Length") ||
                              vkr_table_get(r->request_headers, "Transfer-Encoding"))) {
        for (const char *field : body_fields)
            vkr_table_unset(rnew->request_headers, field);
    }
    rnew->env = vkr_table_copy(rnew->pool, r->env);
    rnew->response_headers = vkr_table_make(rnew->pool, 5);
    rnew->error_headers = vkr_table_make(rnew->pool, 5);
    rnew->notes = vkr_table_make(rnew->pool, 5);
    rnew->expecting_100 = r->expecting_100;
    rnew->body_bytes_read = r->body_bytes_read;
    rnew->body_read_policy = VK_BODY_REFUSE;
    rnew->body_remaining = 0;
    rnew->parent = const_cast<vk_request *>(r);
}

vk_request *vk_sub_req_method_uri(const char *method, const char *new_uri, vk_request *r,
                                  vk_filter *next_filter)
{
    vk_request *n = make_sub_request(r, next_filter);
    n->method = method;
    n->method_number = vk_method_number_of(method);
    if (new_uri[0] == '/') {
        vk_parse_uri(n, new_uri);
    } else {
        // Relative to the directory of the asking request's path.
        const char *dir =
            vk_escape_uri(n->pool, vk_make_dirstr_parent(n->pool, r->uri ? r->uri : "/"));
        vk_parse_uri(n, vk_make_full_path(n->pool, dir, new_uri));
    }
    if (n->status != 200)
        return n;
    if (vk_is_recursion_limit_exceeded(r)) {
        n->status = 500;
        return n;
    }
    int status = VK_DECLINED;
    if (next_filter)
        status = vk_run_quick_handler(n, 1);
    if (!next_filter || status != VK_OK) {
        if ((status = vk_process_request_internal(n)))
            n->status = status;
    }
    return n;
}

vk_request *vk_sub_req_lookup_uri(const char *new_uri, vk_request *r, vk_filter *next_filter)
{
    return vk_sub_req_method_uri("GET", new_uri, r, next_filter);
}

void vk_finalize_sub_req_protocol(vk_request *sub)
{
    if (sub->eos_sent)
        return;
    vkr_brigade *bb = vkr_brigade_create(sub->pool, sub->conn->bucket_allocator);
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(sub->conn->bucket_allocator));
    vk_pass_brigade(sub->out_filters, bb);
    vkr_brigade_destroy(bb);
}

int vk_run_sub_req(vk_request *r)
{
    int status = VK_DECLINED;
    if (!(r->filename && r->file_info.filetype != VKR_NOFILE))
        status = vk_run_quick_handler(r, 0);
    if (status != VK_OK)
        status = vk_invoke_handler(r);
    if (status == VK_DONE)
        status = VK_OK;
    vk_finalize_sub_req_protocol(r);
    return status;
}

void vk_destroy_sub_req(vk_request *r) { vkr_pool_destroy(r->pool); }

// The end of a sub-request's body is not the end of its parent's.
vkr_status vk_subreq_core_filter(vk_filter *f, vkr_brigade *bb)
{
    if (!vkr_brigade_empty(bb) && vkr_bucket_is_eos(vkr_brigade_last(bb)))
        vkr_bucket_delete(vkr_brigade_last(bb));
    if (vkr_brigade_empty(bb))
        return VKR_SUCCESS;
    return vk_pass_brigade(f->next, bb);
}

} // extern "C"
