/* Reading requests and writing responses: the request reader, the line
 * reader, the write API with its buffering filter, the content-length
 * filter and the response metadata helpers.
 *
 * Everything here runs on the thread that serves the connection and
 * allocates from the request pool (or the connection's bucket allocator). */
#ifndef VK_PROTOCOL_H
#define VK_PROTOCOL_H

#include <stdarg.h>

#include "vk_filter.h"
#include "vk_time.h" /* vk_recent_rfc822_date */

VKR_BEGIN_DECLS

/* ---- reading requests ---- */

/* The next request of the connection, or NULL when nothing more should be
 * processed on it (the client closed, the read failed, or a failure was
 * answered through vk_die). A request whose status is not 200 has been
 * answered already and must only be ended (vk_end_failed_request). */
vk_request *vk_read_request(vk_conn *c);

/* Read one line through the request's input chain. With *s NULL the
 * buffer comes from the request pool; otherwise *s holds n bytes. *read
 * gets the length without the line end. Returns 0, ENOSPC when the line
 * does not fit, EINVAL for a NUL byte or a CR that does not end the line,
 * VKR_STATUS_GENERAL when a filter gave no data, or the chain's status.
 * fold joins continuation lines (a following line starting with SP/HTAB),
 * each fold counting as one space. bb is a scratch brigade. */
vkr_status vk_rgetline_core(char **s, int n, size_t *read, vk_request *r, int fold,
                            vkr_brigade *bb);
vkr_status vk_rgetline(char **s, int n, size_t *read, vk_request *r, int fold, vkr_brigade *bb);
/* The line length, n when it did not fit, -1 on other failures. */
int vk_getline(char *s, int n, vk_request *r, int fold);

/* Read header fields up to the empty line into request_headers; problems
 * set r->status. */
void vk_get_mime_headers(vk_request *r);
void vk_get_mime_headers_core(vk_request *r, vkr_brigade *bb);
/* The same from the given input filter into any table (trailer fields
 * are read from below HTTP_IN): 0 or an HTTP status. */
int vk_read_header_block(vk_request *r, vk_filter *in, vkr_brigade *bb, vkr_table *fields);

/* Split the request target into parsed_uri, uri, args and (absolute
 * targets) hostname; a bad target sets status 400. */
void vk_parse_uri(vk_request *r, const char *uri);

/* Send a 1xx response now (HTTP/1.1 clients only); with send_headers the
 * response headers go with it and are emptied. */
void vk_send_interim_response(vk_request *r, int send_headers);

/* End a request that was answered without being processed: its
 * end-of-request marker and a flush go down the connection's chain, which
 * logs it and frees its pool. r must not be used afterwards. */
void vk_end_failed_request(vk_request *r);

/* ---- response metadata ---- */

void vk_set_content_length(vk_request *r, vkr_off length);
/* t unless it lies after the request time, when the smaller of t and now. */
vkr_time vk_rationalize_mtime(vk_request *r, vkr_time t);
/* Raise last_modified to mtime. */
void vk_update_mtime(vk_request *r, vkr_time mtime);
/* Last-Modified from last_modified (not for HTTP/0.9). */
void vk_set_last_modified(vk_request *r);
/* NULL clears content_type; otherwise it is stored. */
void vk_set_content_type(vk_request *r, const char *type);

/* ---- writing the body ----
 * Small writes are buffered in the OLD_WRITE filter in front of the
 * request's chain. All return -1 once the connection is aborted or a
 * pass fails. */
int vk_rputc(int c, vk_request *r);
int vk_rputs(const char *str, vk_request *r);
int vk_rwrite(const void *buf, int nbyte, vk_request *r);
int vk_rvputs(vk_request *r, ...) VKR_SENTINEL;
int vk_vrprintf(vk_request *r, const char *fmt, va_list va);
int vk_rprintf(vk_request *r, const char *fmt, ...) VKR_PRINTF(2, 3);
/* Pass what is buffered with a flush bucket; 0, or -1 on failure. */
int vk_rflush(vk_request *r);
/* One file bucket down the chain; *nbytes = len on success, else 0. */
vkr_status vk_send_fd(vkr_file *fd, vk_request *r, vkr_off offset, size_t len, size_t *nbytes);
/* One memory-map bucket down the chain; returns mm->size. */
size_t vk_send_mmap(vkr_mmap *mm, vk_request *r, size_t offset, size_t length);

/* The filters of this file, registered by the core. */
vkr_status vk_old_write_filter(vk_filter *f, vkr_brigade *bb);
vkr_status vk_content_length_filter(vk_filter *f, vkr_brigade *bb);
extern vk_filter_type *vk_old_write_func;
extern vk_filter_type *vk_content_length_filter_handle;

/* Register CONTENT_LENGTH and OLD_WRITE (core, once per configuration). */
void vk_register_protocol_filters(void);

VKR_END_DECLS

#endif
