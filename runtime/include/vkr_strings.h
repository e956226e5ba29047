/* String helpers: formatting, bounded copies, tokenising, conversions. */
#ifndef VKR_STRINGS_H
#define VKR_STRINGS_H

#include <stdarg.h>

#include "vkr_pools.h"

VKR_BEGIN_DECLS

/* ---- formatting ----
 * printf conversions plus three of our own, all taking a pointer:
 *   %pI  vkr_sockaddr *  address and port ("1.2.3.4:80", "[::1]:80")
 *   %pT  vkr_os_thread * thread id
 *   %pm  vkr_status *    the status text (vkr_strerror)
 * %pp prints a plain pointer. Widths, precision, flags, the length
 * modifiers hh h l ll j z t L and %n are supported; %n stores the count. */
typedef struct vkr_vformatter_buff {
    char *curpos; /* next byte to write */
    char *endpos; /* one past the last usable byte */
} vkr_vformatter_buff;

/* Called when the buffer is full; it must make room (moving curpos/endpos)
 * or return nonzero to stop formatting. */
typedef int (*vkr_vformatter_flush)(vkr_vformatter_buff *b);

/* Returns the number of bytes produced, or -1 when flush stopped it. */
int vkr_vformatter(vkr_vformatter_flush flush, vkr_vformatter_buff *b, const char *fmt, va_list ap);

/* Like snprintf: always NUL-terminates when len > 0; returns the number of
 * bytes written (not counting the NUL), truncated output included. */
int vkr_snprintf(char *buf, size_t len, const char *fmt, ...) VKR_PRINTF(3, 4);
int vkr_vsnprintf(char *buf, size_t len, const char *fmt, va_list ap);

/* ---- copies and tokens ---- */

/* Copy at most dst_size-1 bytes and terminate; returns the NUL's address. */
char *vkr_cpystrn(char *dst, const char *src, size_t dst_size);
/* Copy src with runs of white space removed (leading and trailing too). */
char *vkr_collapse_spaces(char *dest, const char *src);
/* Reentrant strtok: str is NULL after the first call. */
char *vkr_strtok(char *str, const char *sep, char **last);
/* Split a command line into words. Double or single quotes group, a
 * backslash escapes the next character; argv is NULL-terminated. */
vkr_status vkr_tokenize_to_argv(const char *arg_str, char ***argv_out, vkr_pool *p);
/* The part of a path after its last '/'. */
const char *vkr_filepath_name_get(const char *pathname);

/* ASCII case-insensitive comparisons, independent of the locale. */
int vkr_cstr_casecmp(const char *s1, const char *s2);
int vkr_cstr_casecmpn(const char *s1, const char *s2, size_t n);

/* ---- numbers ---- */

/* strtoll with errno set to ERANGE on overflow; base 0 detects 0x and 0. */
int64_t vkr_strtoi64(const char *nptr, char **endptr, int base);
/* Decimal conversion; text that is not a number gives 0. */
int64_t vkr_atoi64(const char *buf);
/* Parse an offset; VKR_SUCCESS or an errno (EINVAL, ERANGE). */
vkr_status vkr_strtoff(vkr_off *offset, const char *buf, char **end, int base);
char *vkr_itoa(vkr_pool *p, int n);
char *vkr_ltoa(vkr_pool *p, long n);
char *vkr_off_t_toa(vkr_pool *p, vkr_off n);
/* n in decimal at out (room for 20 digits), no NUL; returns the end. */
char *vkr_decimal_put(char *out, uint64_t n);
/* Size as at most 4 characters ("  0 ", "1.2K", " 12M"); buf holds 5. */
char *vkr_strfsize(vkr_off size, char *buf);

/* ---- patterns ---- */
#define VKR_FNM_NOMATCH 1
#define VKR_FNM_NOESCAPE 0x01   /* backslash is an ordinary character */
#define VKR_FNM_PATHNAME 0x02   /* '/' must be matched by '/' */
#define VKR_FNM_PERIOD 0x04     /* a leading '.' must be matched by '.' */
#define VKR_FNM_CASE_BLIND 0x08 /* compare ASCII letters without case */

/* Shell wildcard match (*, ?, [...] with ! or ^ negation and ranges).
 * VKR_SUCCESS on a match, VKR_FNM_NOMATCH otherwise. */
vkr_status vkr_fnmatch(const char *pattern, const char *strings, int flags);
/* Nonzero when the pattern holds any wildcard character. */
int vkr_fnmatch_test(const char *pattern);

VKR_END_DECLS

#endif
