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

// Builds a second request out of an asking one, runs the server's phases on it, and hands it back
// for the caller to inspect, run, merge into the asker or destroy. The lookups share
// make_sub_request, then fill in the URI and file name by their own routes before the phases run.
// Callers must look at the status: a refused lookup still returns a request, with something other
// than 200 in it. The memory hangs on a pool below the asker's, so a sub-request cannot outlive
// it.
VK_LOG_USE_MODULE(http);

// Must be set before make_sub_request is given a next_filter; vk_internal_fast_redirect also finds
// the filter by comparing with this handle.
vk_filter_type *vk_subreq_core_filter_handle = nullptr;

namespace {

// Fields describing a request body the sub-request will not have.
constexpr const char *body_fields[] = {
    "Content-Encoding", "Content-Language",  "Content-Length", "Content-Location",
    "Content-MD5",      "Content-Range",     "Content-Type",   "Expires",
    "Last-Modified",    "Transfer-Encoding",
};

// Gives a zeroed request, so fields not set here start as 0 or NULL. The URI, the file name and
// the phases are left to the caller.
vk_request *make_sub_request(vk_request *r, vk_filter *next_filter)
{
    vkr_pool *pool = nullptr;
    // A child of the asker's pool: destroying it frees the sub-request early, otherwise it goes
    // with the asker.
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
    // A copy, so that methods allowed for the sub-request do not show up in the asker's list.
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
    // Comes before the create_request hooks, so that they find the tables and the status in place.
    // The tables are made from n->pool, which must be set by now.
    vk_set_sub_req_protocol(n, r);
    vk_run_create_request(n);
    n->path_info_policy = VK_REQ_DEFAULT_PATH_INFO;
    n->retained_body = r->retained_body;
    return n;
}

// The file's attributes, following a final symbolic link only where
// FollowSymLinks applies (the walk judges a link it is left with).
void stat_entry(vk_request *n)
{
    // The options are read from n's dir_config, still the server's defaults here because the
    // phases have not run.
    const int32_t wanted =
        (vk_allow_options(n) & VK_OPT_SYM_LINKS) ? VKR_FINFO_MIN : VKR_FINFO_LINK | VKR_FINFO_MIN;
    const vkr_status rv = vkr_stat(&n->file_info, n->filename, wanted, n->pool);
    // An incomplete answer is still used. Other failures are recorded as no file, which makes
    // vk_run_sub_req try the quick handlers.
    if (rv != VKR_SUCCESS && rv != VKR_STATUS_INCOMPLETE)
        n->file_info.filetype = VKR_NOFILE;
}

vk_request *run_phases(vk_request *n, vk_request *r)
{
    // The limit is tested on the asker; past it the sub-request comes back with 500 instead of
    // nesting deeper.
    if (vk_is_recursion_limit_exceeded(r)) {
        n->status = 500;
        return n;
    }
    if (const int status = vk_process_request_internal(n))
        n->status = status;
    return n;
}

// Whether path lies in dir (which ends in "/"), in it or below it.
bool below(const char *path, const char *dir)
{
    // The slash at the end of dir matters: "/srv/site/" matches "/srv/site/a" but not
    // "/srv/site2/a". A NULL dir contains nothing.
    return dir && strncmp(path, dir, strlen(dir)) == 0;
}

} // namespace

extern "C" {

// Fills in what a client's request line and headers would have given; rnew->pool must be set. The
// method starts as GET, and vk_sub_req_method_uri puts its own over it.
void vk_set_sub_req_protocol(vk_request *rnew, const vk_request *r)
{
    rnew->request_line = r->request_line;
    rnew->simple_response = 1;
    rnew->no_local_copy = 1;
    rnew->method = "GET";
    rnew->method_number = VK_M_GET;
    rnew->protocol = const_cast<char *>("INCLUDED");
    rnew->status = 200;
    // A copy, because the unsets below must not reach the asker's headers.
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

// Example: for an asker at /docs/a.html, "b.html" becomes /docs/b.html, while "/b.html" is taken
// as it is.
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
    // The parse reports a bad URI through the status; the phases must not run on it.
    if (n->status != 200)
        return n;
    if (vk_is_recursion_limit_exceeded(r)) {
        n->status = 500;
        return n;
    }
    int status = VK_DECLINED;
    if (next_filter)
        status = vk_run_quick_handler(n, 1);
    // When a quick handler accepts, the phases are skipped. The file fields may then be unset, and
    // vk_run_sub_req asks the quick handlers again.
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

vk_request *vk_sub_req_lookup_file(const char *new_file, vk_request *r, vk_filter *next_filter)
{
    vk_request *n = make_sub_request(r, next_filter);
    const char *dir = vk_make_dirstr_parent(n->pool, r->filename ? r->filename : "/");
    const size_t dir_len = strlen(dir);
    if (vkr_filepath_merge(&n->filename, dir, new_file, VKR_FILEPATH_TRUENAME, n->pool) !=
        VKR_SUCCESS) {
        n->status = 403;
        return n;
    }
    // A name that climbs out of both the asking request's directory and the
    // document root reaches what no request for a URI could.
    const char *root = vk_document_root(r);
    const char *root_dir =
        root ? vkr_pstrcat(n->pool, root, root[strlen(root) - 1] == '/' ? "" : "/", nullptr)
             : nullptr;
    if (!below(n->filename, dir) && !below(n->filename, root_dir)) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(10121) "Sub-request for file %s refused: outside %s and the "
                                      "document root",
                      n->filename, dir);
        n->status = 403;
        return n;
    }
    // Compares pointers, not text: if the asker's name serves as its own canonical form, so does
    // the new one.
    if (r->canonical_filename == r->filename)
        n->canonical_filename = n->filename;

    const char *rest = n->filename + dir_len;
    // below() must come first, as rest is a tail of the name only if dir matched. With dir
    // "/srv/a/", "/srv/a/b.html" leaves "b.html" and enters here; "/srv/a/c/d.html" leaves
    // "c/d.html" and does not.
    if (below(n->filename, dir) && *rest && !strchr(rest, '/')) {
        stat_entry(n);
        if (r->uri && *r->uri) {
            const char *udir = vk_make_dirstr_parent(n->pool, r->uri);
            vk_parse_uri(n, vk_make_full_path(n->pool, udir, rest));
        } else {
            vk_parse_uri(n, new_file);
            n->uri = vkr_pstrdup(n->pool, "");
        }
    } else {
        // Elsewhere: the phases find out what it is.
        vk_parse_uri(n, new_file);
        n->uri = vkr_pstrdup(n->pool, "");
    }
    // A file name need not parse as a URI, so a status left by vk_parse_uri is put back before the
    // phases.
    n->status = 200;
    return run_phases(n, r);
}

// Spares a stat for a directory entry when the directory read has already delivered its
// attributes.
vk_request *vk_sub_req_lookup_dirent(const vkr_finfo *dirent, vk_request *r, int subtype,
                                     vk_filter *next_filter)
{
    vk_request *n = make_sub_request(r, next_filter);
    const bool merge_args = subtype == VK_SUBREQ_MERGE_ARGS;
    const char *uri_base = r->uri ? r->uri : "/";
    const bool has_path_info = r->path_info && *r->path_info;
    if (has_path_info) {
        // The directory of the path without its path info.
        const size_t cut =
            strlen(uri_base) >= strlen(r->path_info) ? strlen(uri_base) - strlen(r->path_info) : 0;
        // For /a/x.html/p/q with path info /p/q, cut is 13 - 4 = 9, which leaves /a/x.html and so
        // the directory /a/.
        const char *uri_dir =
            vk_make_dirstr_parent(n->pool, vkr_pstrmemdup(n->pool, uri_base, cut));
        const char *uri = vk_make_full_path(n->pool, uri_dir, dirent->name);
        if (merge_args) {
            uri = vkr_pstrcat(n->pool, uri, r->path_info + (r->path_info[0] == '/'), nullptr);
            n->path_info = vkr_pstrdup(n->pool, r->path_info);
        }
        n->uri = vk_escape_uri(n->pool, uri);
    } else {
        const char *uri_dir = vk_make_dirstr_parent(n->pool, uri_base);
        n->uri = vk_escape_uri(n->pool, vk_make_full_path(n->pool, uri_dir, dirent->name));
    }
    const char *fdir = vk_make_dirstr_parent(n->pool, r->filename ? r->filename : "/");
    n->filename = vk_make_full_path(n->pool, fdir, dirent->name);
    if (r->canonical_filename == r->filename)
        n->canonical_filename = n->filename;
    n->dir_config = r->server->dir_defaults;

    constexpr int32_t known =
        VKR_FINFO_TYPE | VKR_FINFO_SIZE | VKR_FINFO_MTIME | VKR_FINFO_CTIME | VKR_FINFO_ATIME;
    if ((dirent->valid & known) == known) {
        n->file_info = *dirent;
        // The copied record still carries the name pointer of the caller's directory read.
        n->file_info.fname = n->filename;
    } else {
        stat_entry(n);
    }
    if (n->file_info.filetype == VKR_LNK) {
        // The target decides about the trailing slash; the walk still
        // judges the link itself.
        vkr_finfo target;
        if (vkr_stat(&target, n->filename, VKR_FINFO_MIN, n->pool) == VKR_SUCCESS)
            n->file_info = target;
    }
    if (n->file_info.filetype == VKR_DIR) {
        // Added after the stat calls: with a trailing slash they would follow a link instead of
        // describing it.
        n->filename = vkr_pstrcat(n->pool, n->filename, "/", nullptr);
        if (!has_path_info)
            n->uri = vkr_pstrcat(n->pool, n->uri, "/", nullptr);
    }
    // The name was escaped above, so a "?" in a file name cannot start a query string; the one
    // added here does.
    if (merge_args && r->args && *r->args)
        vk_parse_uri(n, vkr_pstrcat(n->pool, n->uri, "?", r->args, nullptr));
    else
        vk_parse_uri(n, n->uri);
    if (n->status != 200)
        return n;
    return run_phases(n, r);
}

// Lets r carry on with the results of rr without running the phases again. Strings are taken over
// by pointer and may lie in rr's pool, so rr must not be destroyed while r is in use.
void vk_internal_fast_redirect(vk_request *rr, vk_request *r)
{
    r->proxy_mode = rr->proxy_mode;
    r->no_cache = r->no_cache && rr->no_cache;
    r->no_local_copy = r->no_local_copy && rr->no_local_copy;
    r->last_modified = rr->last_modified;
    r->uri = rr->uri;
    r->filename = rr->filename;
    r->canonical_filename = rr->canonical_filename;
    r->path_info = rr->path_info;
    r->args = rr->args;
    r->file_info = rr->file_info;
    r->handler = rr->handler;
    vk_set_content_type(r, rr->content_type);
    r->content_encoding = rr->content_encoding;
    r->content_languages = rr->content_languages;
    r->dir_config = rr->dir_config;
    r->notes = vkr_table_overlay(r->pool, r->notes, rr->notes);
    r->response_headers = vkr_table_overlay(r->pool, r->response_headers, rr->response_headers);
    r->error_headers = vkr_table_overlay(r->pool, r->error_headers, rr->error_headers);
    r->env = vkr_table_overlay(r->pool, r->env, rr->env);

    r->out_filters = rr->out_filters;
    r->in_filters = rr->in_filters;
    // Filters that acted for rr must act for r from now on; those of other requests in the same
    // chain are left alone.
    for (vk_filter *f = r->out_filters; f; f = f->next)
        if (f->request == rr)
            f->request = r;
    for (vk_filter *f = r->in_filters; f; f = f->next)
        if (f->request == rr)
            f->request = r;
    if (r->parent) {
        vk_add_output_filter_handle(vk_subreq_core_filter_handle, nullptr, r, r->conn);
    } else {
        // A main request's end is its own again.
        for (vk_filter *f = r->out_filters; f && f != r->proto_out_filters; f = f->next)
            if (f->type == vk_subreq_core_filter_handle) {
                vk_remove_output_filter(f);
                break;
            }
    }
}

// Lets the sub-request's own filters see an end of stream. vk_subreq_core_filter takes the marker
// out before the asker's filters; if one was already sent, nothing happens.
void vk_finalize_sub_req_protocol(vk_request *sub)
{
    if (sub->eos_sent)
        return;
    vkr_brigade *bb = vkr_brigade_create(sub->pool, sub->conn->bucket_allocator);
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(sub->conn->bucket_allocator));
    vk_pass_brigade(sub->out_filters, bb);
    vkr_brigade_destroy(bb);
}

// Produces the body of a looked-up request. A known file goes straight to its handler. The end of
// stream is sent whatever the status, which is returned with VK_DONE turned into VK_OK.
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

// The request itself lies in this pool, so r is gone afterwards. After vk_internal_fast_redirect
// the asker would lose strings it still uses.
void vk_destroy_sub_req(vk_request *r) { vkr_pool_destroy(r->pool); }

// The end of a sub-request's body is not the end of its parent's.
vkr_status vk_subreq_core_filter(vk_filter *f, vkr_brigade *bb)
{
    if (!vkr_brigade_empty(bb) && vkr_bucket_is_eos(vkr_brigade_last(bb)))
        vkr_bucket_delete(vkr_brigade_last(bb));
    // A brigade that held nothing but the marker ends here.
    if (vkr_brigade_empty(bb))
        return VKR_SUCCESS;
    return vk_pass_brigade(f->next, bb);
}

} // extern "C"
