/* The HTTP module: connections served as a sequence of requests, the
 * status-line table, response headers and the keep-alive decision, request
 * bodies, chunked output, error responses, validators and conditional
 * requests, and the method registry with OPTIONS and TRACE. */
#ifndef VK_HTTP_H
#define VK_HTTP_H

#include "vk_filter.h"
#include "vk_hooks.h"
#include "vk_protocol.h"

VKR_BEGIN_DECLS

/* ---- connection states ----
 * The processing module's per-connection record begins with this public
 * part (c->conn_state points at it); protocol code reads and sets state. */
#define VK_CS_KEEPALIVE_WAIT 0
#define VK_CS_READ_REQUEST 1
#define VK_CS_IN_HANDLER 2
#define VK_CS_WRITE_COMPLETION 3
#define VK_CS_SUSPENDED 4
#define VK_CS_LINGER_START 5
#define VK_CS_LINGER_NORMAL 6
#define VK_CS_LINGER_SHORT 7
/* an incomplete request head: polled for readability in head_wait_q */
#define VK_CS_HEAD_WAIT 8

struct vk_conn_state {
    int state;
};

/* ---- methods ---- */

#define VK_M_GET 0 /* and HEAD */
#define VK_M_PUT 1
#define VK_M_POST 2
#define VK_M_DELETE 3
#define VK_M_CONNECT 4
#define VK_M_OPTIONS 5
#define VK_M_TRACE 6
#define VK_M_PATCH 7
#define VK_M_PROPFIND 8
#define VK_M_PROPPATCH 9
#define VK_M_MKCOL 10
#define VK_M_COPY 11
#define VK_M_MOVE 12
#define VK_M_LOCK 13
#define VK_M_UNLOCK 14
#define VK_M_VERSION_CONTROL 15
#define VK_M_CHECKOUT 16
#define VK_M_UNCHECKOUT 17
#define VK_M_CHECKIN 18
#define VK_M_UPDATE 19
#define VK_M_LABEL 20
#define VK_M_REPORT 21
#define VK_M_MKWORKSPACE 22
#define VK_M_MKACTIVITY 23
#define VK_M_BASELINE_CONTROL 24
#define VK_M_MERGE 25
#define VK_M_INVALID 26 /* not a known method; in a mask: extension names present */
#define VK_METHODS 64
#define VK_METHOD_BIT ((uint64_t)1)

struct vk_method_list {
    uint64_t method_mask;
    vkr_array *extension_methods; /* const char *: names without a number */
};

/* Create the registry (the HTTP module does, in its hook registration). */
void vk_method_registry_init(vkr_pool *p);
int vk_method_register(vkr_pool *p, const char *methname);
int vk_method_number_of(const char *method);
const char *vk_method_name_of(vkr_pool *p, int methnum);
vk_method_list *vk_make_method_list(vkr_pool *p, int nelts);
void vk_copy_method_list(vk_method_list *dest, vk_method_list *src);
int vk_method_in_list(vk_method_list *l, const char *method);
void vk_method_list_add(vk_method_list *l, const char *method);
void vk_method_list_remove(vk_method_list *l, const char *method);
void vk_clear_method_list(vk_method_list *l);
void vk_allow_methods(vk_request *r, int reset, ...) VKR_SENTINEL;
/* The numbers end with -1. */
void vk_allow_standard_methods(vk_request *r, int reset, ...);
/* The Allow header value of the request. */
char *vk_make_allow(vk_request *r);
/* Set Allow; VK_DECLINED for HTTP/0.9, else VK_OK. */
int vk_send_http_options(vk_request *r);
/* 0 off, 1 on, 2 extended: TraceEnable of the request's server. */
int vk_trace_mode(const vk_request *r);

/* ---- the connection loop and request lifecycle ---- */

int vk_process_http_connection(vk_conn *c);
void vk_process_request(vk_request *r);
void vk_process_async_request(vk_request *r);
/* Answer a failed request. */
void vk_die(int type, vk_request *r);
/* Discard the unread body and send end-of-stream unless already sent. */
void vk_finalize_request_protocol(vk_request *r);

/* ---- internal redirects ---- */

/* Answer r by a new request for new_uri, run through all phases; the
 * client sees only its answer. */
void vk_internal_redirect(const char *new_uri, vk_request *r);
/* The same without the quick handler, keeping r's content type so that a
 * handler chosen by type stays the same. */
void vk_internal_redirect_handler(const char *new_uri, vk_request *r);
/* 1 (after logging why) when r is as deep in redirects or sub-requests as
 * LimitInternalRecursion allows. */
int vk_is_recursion_limit_exceeded(const vk_request *r);

/* ---- sub-requests ----
 * A sub-request looks up what the server would do with another URI: its
 * status holds a failure of the phases (200: the lookup succeeded). With a
 * next filter (usually the asking filter's next, or the head of the
 * request's chain for a handler), vk_run_sub_req sends its body there,
 * without headers and without its end-of-stream. */
vk_request *vk_sub_req_method_uri(const char *method, const char *new_uri, vk_request *r,
                                  vk_filter *next_filter);
/* A URI not starting with "/" is relative to the directory of r's path. */
vk_request *vk_sub_req_lookup_uri(const char *new_uri, vk_request *r, vk_filter *next_filter);
/* A file name relative to the directory of r's file. A name outside both
 * that directory and the document root is refused with 403. */
vk_request *vk_sub_req_lookup_file(const char *new_file, vk_request *r, vk_filter *next_filter);
/* Kinds of vk_sub_req_lookup_dirent: with VK_SUBREQ_MERGE_ARGS the entry
 * gets r's path info and query as well. */
#define VK_SUBREQ_NO_ARGS 0
#define VK_SUBREQ_MERGE_ARGS 1
/* An entry (dirent->name) of the directory of r's file. */
vk_request *vk_sub_req_lookup_dirent(const vkr_finfo *dirent, vk_request *r, int subtype,
                                     vk_filter *next_filter);
/* r takes over the result of the sub-request rr (which must outlive it):
 * its file, type, handler, configuration, tables and filters. */
void vk_internal_fast_redirect(vk_request *rr, vk_request *r);
/* The handler's result (VK_DONE counts as VK_OK). */
int vk_run_sub_req(vk_request *r);
void vk_destroy_sub_req(vk_request *r);
void vk_set_sub_req_protocol(vk_request *rnew, const vk_request *r);
/* End-of-stream unless sent; the request body is not touched. */
void vk_finalize_sub_req_protocol(vk_request *sub);
vkr_status vk_subreq_core_filter(vk_filter *f, vkr_brigade *bb);

/* ---- status lines and response headers ----
 * Statuses map to VK_RESPONSE_CODES slots (vk_core.h). */

int vk_index_of_response(int status);
const char *vk_get_status_line(int status);
/* 1 when the connection stays open after this response. */
int vk_set_keepalive(vk_request *r);
void vk_basic_http_header(vk_request *r, vkr_brigade *bb);
/* The Content-Type value with the default charset applied (or NULL). */
const char *vk_make_content_type(vk_request *r, const char *type);
void vk_setup_make_content_type(vkr_pool *pool);
vkr_status vk_http_header_filter(vk_filter *f, vkr_brigade *b);
/* Statuses after which the connection always closes. */
int vk_status_drops_connection(int status);

/* ---- error responses ---- */

void vk_send_error_response(vk_request *r, int recursive_error);
/* The ErrorDocument for a response slot: the request's own, else the
 * per-directory one; NULL for none. */
const char *vk_response_code_string(vk_request *r, int status_index);
void vk_custom_response(vk_request *r, int status, const char *string);

/* ---- request bodies ---- */

#define VK_BODY_REFUSE 0
#define VK_BODY_CHUNKED_REFUSE 1
#define VK_BODY_DECHUNK 2

vkr_status vk_http_in_filter(vk_filter *f, vkr_brigade *b, vk_input_mode mode,
                             vkr_read_type_e block, vkr_off readbytes);
int vk_setup_client_block(vk_request *r, int read_policy);
int vk_should_client_block(vk_request *r);
long vk_get_client_block(vk_request *r, char *buffer, size_t bufsiz);
int vk_discard_request_body(vk_request *r);
/* LimitRequestBody of the request (0: unlimited). */
vkr_off vk_get_limit_req_body(const vk_request *r);
/* Trailer fields of a chunked request body, kept apart from the header
 * fields; NULL until a trailer section was read. */
vkr_table *vk_request_trailers(const vk_request *r);

/* ---- body output ---- */

vkr_status vk_http_chunk_filter(vk_filter *f, vkr_brigade *b);
vkr_status vk_http_outerror_filter(vk_filter *f, vkr_brigade *b);

/* ---- byte ranges ---- */

/* One merged range: first and last byte, both included. */
typedef struct vk_byte_range {
    vkr_off start;
    vkr_off end;
} vk_byte_range;

/* Parse and merge the request's Range header against a response of the
 * given length: the number of ranges (*indexes holds them as
 * vk_byte_range, status becomes 206 and range_header their text), 0 for a
 * full response, -1 when none is satisfiable. */
int vk_set_byterange(vk_request *r, vkr_off length, vkr_array **indexes, int *overlaps,
                     int *reversals);
vkr_status vk_byterange_filter(vk_filter *f, vkr_brigade *bb);
/* The boundary of multipart answers, made anew for each configuration. */
extern const char *vk_multipart_boundary;
void vk_make_multipart_boundary(vkr_pool *pconf);

/* ---- validators and conditional requests ---- */

/* VK_OK, 304 or 412. */
int vk_meets_conditions(vk_request *r);
char *vk_make_etag(vk_request *r, int force_weak);
void vk_set_etag(vk_request *r);
void vk_set_accept_ranges(vk_request *r);

/* The filter handles, valid after the HTTP module registered its hooks. */
extern vk_filter_type *vk_http_input_filter_handle;
extern vk_filter_type *vk_http_header_filter_handle;
extern vk_filter_type *vk_chunk_filter_handle;
extern vk_filter_type *vk_http_outerror_filter_handle;
extern vk_filter_type *vk_byterange_filter_handle;
extern vk_filter_type *vk_subreq_core_filter_handle;

VKR_END_DECLS

#endif
