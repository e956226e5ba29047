// One request from the phases to its end-of-request marker: the handler
// lock, the phases and the handler, error answers through vk_die, the end
// of the response, and the look for a pipelined request.
#include <cstring>

#include "http_internal.h"
#include "vk_connection.h"
#include "vk_http.h"
#include "vk_log.h"
#include "vk_request.h"
#include "vk_util.h"

VK_LOG_USE_MODULE(http);

namespace {

// The status line went out: the header filter has left the chain, or it
// stays only to drop the body of a HEAD answer.
bool response_started(vk_request *r)
{
    if (r->body_bytes_started)
        return true;
    for (vk_filter *f = r->out_filters; f; f = f->next)
        if (f->type == vk_http_header_filter_handle)
            return false;
    return true;
}

// Filters of request `from` now belong to `to` (recursive errors).
void move_filters(vk_filter *f, vk_request *from, vk_request *to)
{
    for (; f; f = f->next)
        if (f->request == from)
            f->request = to;
}

} // namespace

extern "C" {

void vk_finalize_request_protocol(vk_request *r)
{
    // What the handler or the error page wrote may still be held above the
    // header filter; a body that fails now must not answer in front of it.
    vk_http_answer_under_way(r);
    const int status = vk_discard_request_body(r);
    if (status != VK_OK)
        r->conn->keepalive_decision = VK_CONN_CLOSE;
    if (r->eos_sent)
        return;
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(r->conn->bucket_allocator));
    vk_pass_brigade(r->out_filters, bb);
    vkr_brigade_destroy(bb);
}

void vk_die(int type, vk_request *r)
{
    int error_index = vk_index_of_response(type);
    const char *custom = vk_response_code_string(r, error_index);
    int recursive_error = 0;

    if (type == VK_DONE) {
        vk_finalize_request_protocol(r);
        return;
    }
    if (response_started(r) && (type == VK_FILTER_ERROR || !r->parent)) {
        // The answer is out, or under way: no other can follow it, and
        // what it may lack the client learns from the close. (What a
        // sub-request writes is part of its parent's body, where its error
        // page may still go.)
        if (type != VK_FILTER_ERROR)
            r->conn->keepalive_decision = VK_CONN_CLOSE;
        return;
    }
    if (type == VK_FILTER_ERROR) {
        vk_log_rerror(VK_LOG_ERR, 0, r, VK_LOGNO(01579) "Custom error page caused VK_FILTER_ERROR");
        type = 500;
        error_index = vk_index_of_response(type);
        custom = vk_response_code_string(r, error_index);
    }

    if (r->status != 200) {
        // An error while answering an error (the ErrorDocument failed):
        // answer for the first failing request of the redirect chain.
        recursive_error = type;
        vk_request *first = r;
        while (first->redirect_prev && first->redirect_prev->status != 200)
            first = first->redirect_prev;
        if (first != r) {
            // The redirect pointed the chains at the later request.
            move_filters(first->proto_out_filters, r, first);
            move_filters(first->in_filters, r, first);
        }
        r = first;
        type = r->status;
        custom = nullptr;
    }

    r->status = type;
    if (type == 401 && r->proxy_mode == 1)
        r->status = type = 407;
    if (vk_status_drops_connection(type))
        r->conn->keepalive_decision = VK_CONN_CLOSE;

    if (custom && custom[0] != '"') {
        if (vk_is_url(custom)) {
            r->status = 302;
            vkr_table_setn(r->response_headers, "Location", custom);
        } else if (custom[0] == '/') {
            // The document is fetched with GET; it may read what failed.
            r->no_local_copy = 1;
            vkr_table_setn(r->env, "REQUEST_METHOD", r->method);
            if (const char *notes = vkr_table_get(r->notes, "error-notes"))
                vkr_table_setn(r->env, "ERROR_NOTES", notes);
            r->method = "GET";
            r->method_number = VK_M_GET;
            vk_internal_redirect(custom, r);
            return;
        } else {
            vk_log_rerror(VK_LOG_ERR, 0, r,
                          VK_LOGNO(01580) "Invalid error redirection directive: %s", custom);
            recursive_error = 500;
        }
    }
    vk_send_error_response(r, recursive_error);
}

void vk_process_async_request(vk_request *r)
{
    vk_conn *c = r->conn;
    if (vk_get_request_module_loglevel(r, VK_LOG_MODULE_INDEX) >= VK_LOG_TRACE4) {
        vk_log_rerror(VK_LOG_TRACE4, 0, r, "Headers received from client:");
        const vkr_array *elts = vkr_table_elts(r->request_headers);
        const auto *e = vkr_array_elts<vkr_table_entry>(elts);
        for (int i = 0; i < elts->nelts; ++i)
            if (e[i].key)
                vk_log_rerror(VK_LOG_TRACE4, 0, r, "  %s: %s", e[i].key, e[i].val);
    }

    // The lock keeps a resumed handler out until this thread is done with
    // the request; nothing can contend for it before a handler suspends, so
    // it is made then and taken only once it exists.
    if (r->handler_lock)
        vkr_thread_mutex_lock(r->handler_lock);

    int access_status = vk_run_quick_handler(r, 0);
    if (access_status == VK_DECLINED) {
        access_status = vk_process_request_internal(r);
        if (access_status == VK_OK)
            access_status = vk_invoke_handler(r);
    }

    if (access_status == VK_SUSPENDED) {
        if (r->handler_lock)
            vkr_thread_mutex_unlock(r->handler_lock);
        else
            vkr_thread_mutex_create(&r->handler_lock, VKR_THREAD_MUTEX_DEFAULT, r->pool);
        if (c->conn_state)
            c->conn_state->state = VK_CS_SUSPENDED;
        return;
    }
    if (r->handler_lock)
        vkr_thread_mutex_unlock(r->handler_lock);

    if (access_status == VK_DONE)
        access_status = VK_OK;
    if (access_status == VK_OK) {
        vk_finalize_request_protocol(r);
    } else {
        // Once the status line is out it is the answer (a filter may have
        // sent it for an error in the body), and what the log must show.
        if (!response_started(r))
            r->status = 200;
        vk_die(access_status, r);
    }

    // From here on the request may be gone: its end-of-request marker
    // logs and destroys it once written.
    vk_http_conn_data *hc = vk_http_conn(c);
    vkr_brigade_insert_tail(hc->eor, vk_bucket_eor_create(c->bucket_allocator, r));
    vk_pass_brigade(c->out_filters, hc->eor);
    vkr_brigade_cleanup(hc->eor);
    if (c->conn_state)
        c->conn_state->state = VK_CS_WRITE_COMPLETION;

    c->input_pending = 0;
    if (c->keepalive_decision != VK_CONN_CLOSE && !c->is_aborted) {
        const vkr_status rv =
            vk_get_brigade(c->in_filters, hc->probe, VK_READ_SPECULATIVE, VKR_NONBLOCK_READ, 1);
        c->input_pending = rv == VKR_SUCCESS && !vkr_brigade_empty(hc->probe);
        vkr_brigade_cleanup(hc->probe);
    }
}

void vk_process_request(vk_request *r)
{
    vk_conn *c = r->conn;
    // Kept for the message below: the request may be gone by then.
    char uri[256];
    vkr_cpystrn(uri, r->raw_uri ? r->raw_uri : "", sizeof(uri));

    vk_process_async_request(r);
    if (!c->input_pending) {
        // Pipelined responses leave together; the last one is pushed out.
        vk_http_conn_data *hc = vk_http_conn(c);
        vkr_brigade_insert_tail(hc->eor, vkr_bucket_flush_create(c->bucket_allocator));
        const vkr_status rv = vk_pass_brigade(c->out_filters, hc->eor);
        vkr_brigade_cleanup(hc->eor);
        if (vkr_status_is_timeup(rv))
            vk_log_cerror(VK_LOG_INFO, rv, c,
                          VK_LOGNO(01581) "Timeout while writing data for URI %s to the client",
                          uri);
    }
}

} // extern "C"
