// Internal redirects: a request answered by a new request for another URI
// (a local ErrorDocument, or a module), which the client never sees, and
// the recursion limit that stops a chain of them.
#include <cstring>

#include "http_internal.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_http.h"
#include "vk_log.h"
#include "vk_protocol.h"
#include "vk_request.h"

// Answers a request by building a second one for another URI on the same connection and running it
// through processing. Both entry points call make_redirect_request, which checks the recursion
// limit, carries over the old request's state and moves its filters, and then hand the new request
// to finish. A null result means vk_die has already been called, so the entry points just return.
// Old and new requests are linked through redirect_prev and redirect_next; the limit check walks
// back along redirect_prev and parent.
VK_LOG_USE_MODULE(http);

namespace {

constexpr int default_recursion_limit = 10;

const char *uri_or_null(const vk_request *r) { return r->uri ? r->uri : "(unexpectedly NULL)"; }

struct env_copy {
    vkr_pool *pool;
    vkr_table *to;
};

// Table callback that adds one more prefix to a variable's name: FOO becomes REDIRECT_FOO, and
// REDIRECT_REDIRECT_FOO after a second redirect. Returning 1 lets the iteration go on.
int add_redirect_name(void *rec, const char *key, const char *value)
{
    auto *copy = static_cast<env_copy *>(rec);
    vkr_table_setn(copy->to, vkr_pstrcat(copy->pool, "REDIRECT_", key, nullptr), value);
    return 1;
}

// Filters of `from` in the chain starting at f now belong to `to`.
void hand_over(vk_filter *f, vk_request *from, vk_request *to)
{
    for (; f; f = f->next)
        if (f->request == from)
            f->request = to;
}

vk_request *make_redirect_request(const char *new_uri, vk_request *r)
{
    // Checked before anything is allocated or linked, so this error is reported on r; a failure
    // further down is reported on n.
    if (vk_is_recursion_limit_exceeded(r)) {
        vk_die(500, r);
        return nullptr;
    }

    // Zeroed, so a field not set below starts out null or 0. n comes from r's pool and lives as
    // long as that pool.
    auto *n = static_cast<vk_request *>(vkr_pcalloc(r->pool, sizeof(vk_request)));
    n->pool = r->pool;
    n->conn = r->conn;
    n->server = r->server;
    n->method = r->method;
    n->method_number = r->method_number;
    n->allowed_method_list = vk_make_method_list(n->pool, 2);
    vk_parse_uri(n, new_uri);
    n->parsed_uri.port_str = r->parsed_uri.port_str;
    n->parsed_uri.port = r->parsed_uri.port;

    n->request_module_config = vk_create_request_config(r->pool);
    n->dir_config = r->server->dir_defaults;
    // Both links are in place before vk_run_create_request, so its hooks can reach the old request
    // from n.
    n->redirect_prev = r;
    r->redirect_next = n;
    n->client_addr = r->client_addr;
    n->client_ip = r->client_ip;
    vk_run_create_request(n);
    // Assigned again now that the hooks have run, so that n starts from the server's defaults and
    // not from settings found for the old URI.
    n->dir_config = r->server->dir_defaults;

    n->request_line = r->request_line;
    n->allowed = r->allowed;
    n->status = r->status;
    n->simple_response = r->simple_response;
    n->head_only = r->head_only;
    n->protocol = r->protocol;
    n->protocol_number = r->protocol_number;
    n->hostname = r->hostname;
    n->request_time = r->request_time;
    n->parent = r->parent;

    // These two tables are shared, not copied: a header changed through n changes for r as well.
    // The response headers start empty, and just a 3xx status such as 302 carries Location over.
    n->request_headers = r->request_headers;
    n->error_headers = r->error_headers;
    n->response_headers = vkr_table_make(r->pool, 12);
    if (r->status >= 300 && r->status <= 399) {
        if (const char *location = vkr_table_get(r->response_headers, "Location"))
            vkr_table_setn(n->response_headers, "Location", location);
    }
    n->env = vkr_table_make(r->pool, 5);
    env_copy copy{r->pool, n->env};
    vkr_table_do(add_redirect_name, &copy, r->env, nullptr);
    n->notes = vkr_table_make(r->pool, 5);

    n->override_cache = r->override_cache;
    n->no_cache = r->no_cache;
    n->expecting_100 = r->expecting_100;
    n->no_local_copy = r->no_local_copy;
    // The body can be read only once.
    n->body_bytes_read = r->body_bytes_read;
    n->variant_etag = r->variant_etag;
    n->proto_out_filters = r->proto_out_filters;
    n->proto_in_filters = r->proto_in_filters;
    // Input restarts at the protocol filters, which leaves the old request's content input filters
    // out of the new chain.
    n->in_filters = r->proto_in_filters;

    if (!r->parent) {
        // The content filters were the old request's.
        n->out_filters = r->proto_out_filters;
    } else {
        // A sub-request's output still goes to its parent's chain: keep
        // what joins it there and drop the rest.
        n->out_filters = r->out_filters;
        const vk_filter_type *subreq_core = vk_get_output_filter_handle("SUBREQ_CORE");
        // Stops at the protocol filters. Filters that belong to another request, such as the
        // parent, are kept, and so is SUBREQ_CORE. next is read first because f is taken out of
        // the chain.
        for (vk_filter *f = n->out_filters, *next; f && f != n->proto_out_filters; f = next) {
            next = f->next;
            if (f->request != r || f->type == subreq_core)
                continue;
            vk_log_rerror(VK_LOG_DEBUG, 0, r,
                          VK_LOGNO(01582) "dropping filter '%s' in internal redirect from %s to %s",
                          f->type->name, r->raw_uri ? r->raw_uri : "", new_uri);
            f->request = n;
            vk_remove_output_filter(f);
        }
    }
    // Filters kept in the chains still point at r and would go on working for the old request.
    hand_over(n->in_filters, r, n);
    hand_over(n->out_filters, r, n);

    // Set after the copy so that it wins over an old variable named STATUS, which the prefix turns
    // into this same key. After a 404 the value is "404".
    vkr_table_setn(n->env, "REDIRECT_STATUS", vkr_itoa(r->pool, r->status));
    n->path_info_policy = VK_REQ_DEFAULT_PATH_INFO;
    n->handler_lock = r->handler_lock;

    // A nonzero result ends the redirect here, with the error already raised on n.
    if (const int status = vk_run_post_read_request(n)) {
        vk_die(status, n);
        return nullptr;
    }
    return n;
}

// VK_DONE counts as success; any status other than VK_OK after that goes to vk_die.
void finish(vk_request *n, int status)
{
    if (status == VK_DONE)
        status = VK_OK;
    if (status == VK_OK)
        vk_finalize_request_protocol(n);
    else
        vk_die(status, n);
}

} // namespace

extern "C" {

// Returns 1 when the chain behind r has reached either limit. Redirects and sub-requests are
// counted separately, and a configured 0 means the default. With a limit of 10, a request with
// nine redirects behind it may redirect once more; the one that creates has ten and is refused.
int vk_is_recursion_limit_exceeded(const vk_request *r)
{
    const vk_core_server_config *conf = vk_core_server_conf(r->server);
    const int redirect_limit =
        conf->redirect_depth_limit ? conf->redirect_depth_limit : default_recursion_limit;
    const int subreq_limit =
        conf->subrequest_depth_limit ? conf->subrequest_depth_limit : default_recursion_limit;
    int redirects = 0, subrequests = 0;
    for (const vk_request *top = r; top;) {
        // Tested before parent because a redirected sub-request has both links; going to the
        // parent first would skip its redirects.
        if (top->redirect_prev) {
            if (++redirects >= redirect_limit) {
                vk_log_rerror(VK_LOG_ERR, 0, r,
                              VK_LOGNO(00124) "Request exceeded the limit of %d internal "
                                              "redirects due to probable configuration error. Use "
                                              "'LimitInternalRecursion' to increase the limit if "
                                              "necessary. Use 'LogLevel debug' to get a backtrace.",
                              redirect_limit);
                break;
            }
            top = top->redirect_prev;
        } else if (top->parent) {
            if (++subrequests >= subreq_limit) {
                vk_log_rerror(VK_LOG_ERR, 0, r,
                              VK_LOGNO(00125) "Request exceeded the limit of %d subrequest nesting "
                                              "levels due to probable configuration error. Use "
                                              "'LimitInternalRecursion' to increase the limit if "
                                              "necessary. Use 'LogLevel debug' to get a backtrace.",
                              subreq_limit);
                break;
            }
            top = top->parent;
        } else {
            return 0;
        }
    }
    vk_log_rerror(VK_LOG_DEBUG, 0, r, VK_LOGNO(00121) "r->uri = %s", uri_or_null(r));
    // Walks the same path again without counting, to log the whole chain down to the first
    // request.
    for (const vk_request *top = r; top;) {
        if (top->redirect_prev) {
            top = top->redirect_prev;
            vk_log_rerror(VK_LOG_DEBUG, 0, r, VK_LOGNO(00122) "redirected from r->uri = %s",
                          uri_or_null(top));
        } else if (top->parent) {
            top = top->parent;
            vk_log_rerror(VK_LOG_DEBUG, 0, r, VK_LOGNO(00123) "subrequested from r->uri = %s",
                          uri_or_null(top));
        } else {
            break;
        }
    }
    return 1;
}

void vk_internal_redirect(const char *new_uri, vk_request *r)
{
    vk_request *n = make_redirect_request(new_uri, r);
    if (!n)
        return;
    // Any answer but VK_DECLINED settles the request, and normal processing is skipped.
    int status = vk_run_quick_handler(n, 0);
    if (status == VK_DECLINED) {
        status = vk_process_request_internal(n);
        if (status == VK_OK)
            status = vk_invoke_handler(n);
    }
    finish(n, status);
}

// Unlike vk_internal_redirect, this does not run the quick handler, and it passes on the old
// content type if r had a handler.
void vk_internal_redirect_handler(const char *new_uri, vk_request *r)
{
    vk_request *n = make_redirect_request(new_uri, r);
    if (!n)
        return;
    // The handler chosen by content type stays the old one.
    if (r->handler)
        vk_set_content_type(n, r->content_type);
    int status = vk_process_request_internal(n);
    if (status == VK_OK)
        status = vk_invoke_handler(n);
    finish(n, status);
}

} // extern "C"
