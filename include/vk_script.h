/* What program-running handlers share: the CGI/1.1 environment built from
 * a request, and the readers of the header block a script prints before
 * its body. */
#ifndef VK_SCRIPT_H
#define VK_SCRIPT_H

#include "vk_records.h"
#include "vkr_buckets.h"
#include "vkr_file_io.h"

VKR_BEGIN_DECLS

/* Script header lines longer than this (newline included) are refused. */
#define VK_SCRIPT_HEADER_BUFFER 8192

/* name=value strings of the table, NULL-terminated; names are made safe
 * for a shell (a leading digit and anything not alphanumeric become '_'),
 * and the server's own TZ comes first unless the table has one. */
char **vk_create_environment(vkr_pool *p, vkr_table *t);
/* Request headers, PATH, the server's and the client's identity, ... */
void vk_add_common_vars(vk_request *r);
/* GATEWAY_INTERFACE, SERVER_PROTOCOL, REQUEST_METHOD, QUERY_STRING,
 * REQUEST_URI, SCRIPT_NAME, PATH_INFO. */
void vk_add_cgi_vars(vk_request *r);
/* Length of the part of uri before the path info it ends with. */
int vk_find_path_info(const char *uri, const char *path_info);
/* The query arguments, unescaped; a name without '=' has the value "1". */
vkr_table *vk_args_to_table(vk_request *r);

/* Reads one line (newline included) into buf, at most len - 1 bytes and a
 * terminating NUL. Returns the bytes stored, 0 at the end of the output,
 * -1 when the script took too long. */
typedef int vk_script_line_fn(char *buf, int len, void *data);

/* Read the header block: VK_OK (or 304/412 from the validators of a GET
 * without Status) once the empty line is read, else 500 or 504. buffer,
 * when given, holds VK_SCRIPT_HEADER_BUFFER bytes and keeps the last line
 * read; without it a malformed header also drains the rest of the output.
 * module_index chooses the log level that decides on tracing the lines. */
int vk_scan_script_header_err_core_ex(vk_request *r, char *buffer, vk_script_line_fn *getline,
                                      void *data, int module_index);
int vk_scan_script_header_err_core(vk_request *r, char *buffer, vk_script_line_fn *getline,
                                   void *data);
int vk_scan_script_header_err(vk_request *r, vkr_file *f, char *buffer);
int vk_scan_script_header_err_ex(vk_request *r, vkr_file *f, char *buffer, int module_index);
int vk_scan_script_header_err_brigade(vk_request *r, vkr_brigade *bb, char *buffer);
int vk_scan_script_header_err_brigade_ex(vk_request *r, vkr_brigade *bb, char *buffer,
                                         int module_index);
/* From strings given after termarg, ending in NULL; *termch (when given)
 * points after the last byte used, *termarg counts the strings used. */
int vk_scan_script_header_err_strs(vk_request *r, char *buffer, const char **termch, int *termarg,
                                   ...);
int vk_scan_script_header_err_strs_ex(vk_request *r, char *buffer, int module_index,
                                      const char **termch, int *termarg, ...);

VKR_END_DECLS

#endif
