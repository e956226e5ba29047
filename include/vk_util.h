/* Small helpers of the server: patterns and paths, HTTP lists and tokens,
 * escaping and unescaping, out-of-memory handling and load figures.
 * Results come from the pool passed in unless a helper works in place. */
#ifndef VK_UTIL_H
#define VK_UTIL_H

#include "vk_records.h"

VKR_BEGIN_DECLS

/* ---- character rules ----
 * One table, one bit per rule. Byte 0 is never marked by the first four. */
#define VK_CHAR_SHELL_CMD 0x01    /* escaped with a backslash for a shell */
#define VK_CHAR_PATH_SEGMENT 0x02 /* %-escaped in one path segment */
#define VK_CHAR_PATH 0x04         /* %-escaped in a path ('/' kept) */
#define VK_CHAR_TOKEN_STOP 0x08   /* ends an HTTP token */
#define VK_CHAR_LOG_ITEM 0x10     /* escaped in a log item */
#define VK_CHAR_FORENSIC 0x20     /* %-escaped in a forensic log line */
#define VK_CHAR_URLENCODED 0x40   /* %-escaped in form data */
extern const unsigned char vk_char_rules[256];
static inline int vk_char_has_rule(unsigned char c, unsigned int rule)
{
    return (vk_char_rules[c] & rule) != 0;
}

/* ---- the C library's searches, mutable and const ---- */
char *vk_strchr(char *s, int c);
const char *vk_strchr_c(const char *s, int c);
char *vk_strrchr(char *s, int c);
const char *vk_strrchr_c(const char *s, int c);
char *vk_strstr(char *s, const char *c);
const char *vk_strstr_c(const char *s, const char *c);

/* ---- patterns and paths ---- */

/* Shell-style match of str against pattern with '*' and '?': 0 on a
 * match, 1 on a mismatch at a literal, -1 when str ends first. */
int vk_strcmp_match(const char *str, const char *pattern);
int vk_strcasecmp_match(const char *str, const char *pattern);
/* 1 when str holds '*' or '?'. */
int vk_is_matchexp(const char *str);
/* First occurrence of s2 in s1 ignoring case (s1 for an empty s2), or NULL. */
const char *vk_strcasestr(const char *s1, const char *s2);
/* The rest of bigstring after prefix, or bigstring when it does not start
 * with it. */
const char *vk_stripprefix(const char *bigstring, const char *prefix);

/* In place: drop "./" segments and a final ".", fold "segment/../", a
 * final "segment/.." and a lone ".." (which becomes empty). */
void vk_getparents(char *name);
/* In place: runs of '/' become one. */
void vk_no2slash(char *name);
/* The first n components of s with a trailing '/' into d, which holds at
 * least strlen(s) + 2 bytes; n < 1 gives "/". Returns d. */
char *vk_make_dirstr_prefix(char *d, const char *s, int n);
/* Everything up to and including the last '/', or "" when there is none. */
char *vk_make_dirstr_parent(vkr_pool *p, const char *s);
/* The number of '/' in path. */
int vk_count_dirs(const char *path);
/* dir and file joined with exactly one '/'. */
char *vk_make_full_path(vkr_pool *p, const char *dir, const char *file);
/* A stat following (vk_is_directory) or not following (vk_is_rdirectory) a
 * final symbolic link says directory. */
int vk_is_directory(vkr_pool *p, const char *path);
int vk_is_rdirectory(vkr_pool *p, const char *path);
/* The runtime finds a root at the start of path. */
int vk_os_is_path_absolute(vkr_pool *p, const char *path);
/* A non-empty scheme of letters, digits, '+', '-', '.' followed by ':'. */
int vk_is_url(const char *u);
/* Index of the first / last c in str, -1 when absent. */
int vk_ind(const char *str, char c);
int vk_rind(const char *str, char c);
void vk_str_tolower(char *s);
void vk_str_toupper(char *s);
/* Lower-cases only the part before the first ';'. */
void vk_content_type_tolower(char *s);
/* The text before the first ';' without trailing white space (a copy of
 * the whole without one); NULL for NULL. */
char *vk_field_noparam(vkr_pool *p, const char *intype);
/* Alphanumerics kept, other printable bytes as '_', the rest as 'x'; dest
 * holds strlen(src) + 1 bytes. */
vkr_status vk_str2_alnum(const char *src, char *dest);
vkr_status vk_pstr2_alnum(vkr_pool *p, const char *src, const char **dest);

/* ---- HTTP lists and tokens ---- */

/* The next element of a comma-separated list at *field (its length in
 * *len); *field is moved past it and the commas and white space after it.
 * Commas in quoted strings, in (nested) comments or after a backslash do
 * not split. NULL when no element is left. */
const char *vk_size_list_item(const char **field, int *len);
/* The next element, normalised: white space outside quotes and comments
 * reduced to one space between words and none around '/', ';' and '=',
 * and that text lower-cased. NULL when no element is left. */
char *vk_get_list_item(vkr_pool *p, const char **field);
/* Some element of line, normalised, equals tok (given normalised). */
int vk_find_list_item(vkr_pool *p, const char *line, const char *tok);
/* The next token up to ';' or ',' (also white space unless accept_white),
 * quoted strings kept whole; white space around it is skipped. */
char *vk_get_token(vkr_pool *p, const char **accept_line, int accept_white);
/* Some token of line (tokens end at VK_CHAR_TOKEN_STOP bytes) equals tok,
 * ignoring case. */
int vk_find_token(vkr_pool *p, const char *line, const char *tok);
/* line ends with tok (ignoring case) and the byte before it, if any, is
 * white space or a comma. */
int vk_find_last_token(vkr_pool *p, const char *line, const char *tok);

/* ---- escaping and unescaping ---- */

/* A backslash before each VK_CHAR_SHELL_CMD byte. */
char *vk_escape_shell_cmd(vkr_pool *p, const char *s);

/* In place, %XX to the byte. 0; 400 for a '%' without two hex digits (it
 * is kept, and wins over 404); 404 for an encoded NUL (kept encoded, so the
 * text is never cut short) or an encoded '/' (decoded). */
int vk_unescape_url(char *url);
/* As vk_unescape_url, but an encoded '/' is no error: decoded when
 * decode_slashes is set, else left encoded. */
int vk_unescape_url_keep2f(char *url, int decode_slashes);
/* Everything decoded; only an encoded NUL (kept encoded) gives 404. */
int vk_unescape_all(char *url);
/* '+' as a space, then as vk_unescape_all. */
int vk_unescape_urlencoded(char *query);

/* A marked byte as '%' and two lower-case hex digits. The _buffer forms
 * write into c, which holds 3 * strlen(s) + 1 bytes, and return c. */
char *vk_escape_path_segment(vkr_pool *p, const char *s);
char *vk_escape_path_segment_buffer(char *c, const char *s);
/* VK_CHAR_PATH; a complete path (partial 0) whose first ':' comes before
 * any '/' gets "./" in front, so the colon cannot read as a scheme. */
char *vk_os_escape_path(vkr_pool *p, const char *path, int partial);
#define vk_escape_uri(p, path) vk_os_escape_path(p, path, 1)
/* VK_CHAR_URLENCODED; a space becomes '+'. */
char *vk_escape_urlencoded(vkr_pool *p, const char *s);
char *vk_escape_urlencoded_buffer(char *c, const char *s);

/* <, >, &, " and ' as entities; with toasc, bytes above 127 as "&#nnn;".
 * A copy when nothing needs escaping. */
char *vk_escape_html2(vkr_pool *p, const char *s, int toasc);
#define vk_escape_html(p, s) vk_escape_html2(p, s, 0)
/* VK_CHAR_LOG_ITEM: \b \t \n \v \r by letter, '"' and '\' after a
 * backslash, the others as \xHH. NULL for NULL. */
char *vk_escape_logitem(vkr_pool *p, const char *str);
/* The same into dest (buflen bytes with the NUL), except that '"' is
 * copied as it is. Stops before overflowing (an escape that does not fit
 * is left out whole), always terminates; returns the length written. */
size_t vk_escape_errorlog_item(char *dest, const char *source, size_t buflen);
/* A backslash before each '"' that is not escaped already; a lone
 * backslash at the end is doubled so it cannot escape a closing quote. */
char *vk_escape_quotes(vkr_pool *p, const char *instring);
/* Lower-case hex of srclen bytes into dest (2 * srclen + 1 bytes). */
void vk_bin2hex(const void *src, size_t srclen, char *dest);
char *vk_pbase64encode(vkr_pool *p, const char *string);
/* The decoded text, terminated. */
char *vk_pbase64decode(vkr_pool *p, const char *bufcoded);

/* ---- other helpers ---- */

/* hostname alone for the scheme's default port, else "hostname:port". */
char *vk_construct_server(vkr_pool *p, const char *hostname, vkr_port port, const vk_request *r);
/* string, delim and the process id. */
char *vk_append_pid(vkr_pool *p, const char *string, const char *delim);
/* A decimal count followed by an optional unit ("ms", "s", "mi", "h"; none
 * means default_time_unit) into *timeout in microseconds.
 * VKR_STATUS_GENERAL for an unknown unit, EINVAL for no digits or a
 * negative count, ERANGE when it does not fit. */
vkr_status vk_timeout_parameter_parse(const char *timeout_parameter, vkr_interval_time *timeout,
                                      const char *default_time_unit);
/* The request carries a body: some is left, it is chunked, or it has a
 * Transfer-Encoding or a Content-Length of at least 1. */
int vk_request_has_body(vk_request *r);
/* The host's fully qualified name, logging when it has to guess. */
char *vk_get_local_host(vkr_pool *p);
/* A pool cleanup that stores NULL into the pointer data points at. */
vkr_status vk_pool_cleanup_set_null(void *data);

/* Reports on standard error and aborts; the abort function of our pools. */
int vk_abort_on_oom(int retcode) VKR_NORETURN;
/* The C allocators; a failed non-zero request aborts. */
void *vk_malloc(size_t size);
void *vk_calloc(size_t nelem, size_t size);
void *vk_realloc(void *ptr, size_t size);

typedef struct vk_loadavg {
    float loadavg;   /* 1 minute, -1 when unknown */
    float loadavg5;  /* 5 minutes */
    float loadavg15; /* 15 minutes */
} vk_loadavg;
void vk_get_loadavg(vk_loadavg *ld);

typedef struct vk_sload {
    int idle; /* percent of the counted workers, -1 when there are none */
    int busy;
    int64_t bytes_served; /* with ExtendedStatus only */
    uint64_t access_count;
} vk_sload;
/* Live workers of the current generation in the scoreboard. */
void vk_get_sload(vk_sload *ld);

VKR_END_DECLS

#endif
