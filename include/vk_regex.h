/* Regular expressions: the classic compile / match / error interface over
 * PCRE2 (8-bit, byte semantics), pool-managed expressions, substitution of
 * $0-$9 into a template, and match-and-substitute expressions written as
 * /re/flags, m#re#flags or s/re/replacement/flags.
 *
 * A compiled expression is read-only after compilation and may be shared by
 * every thread. Matching uses match data kept per thread, so a match at
 * request time allocates nothing (the first match of a thread, or the first
 * with more slots than before, makes or grows that thread's match data). */
#ifndef VK_REGEX_H
#define VK_REGEX_H

#include "vkr.h"

VKR_BEGIN_DECLS

struct vk_varbuf;

/* Compile flags. */
#define VK_REG_ICASE 0x01   /* case-insensitive */
#define VK_REG_NEWLINE 0x02 /* ^ and $ also match at line breaks */
#define VK_REG_DOTALL 0x40  /* . also matches a newline */
/* Match flags. */
#define VK_REG_NOTBOL 0x04 /* the subject does not start a line */
#define VK_REG_NOTEOL 0x08 /* the subject does not end a line */
/* Match-and-substitute flags (with the ones above). */
#define VK_REG_MULTI 0x10 /* global: substitute every match */
#define VK_REG_NOMEM 0x20 /* keep no match data */

/* Results. */
#define VK_REG_ASSERT 1  /* internal error */
#define VK_REG_ESPACE 2  /* failed to get memory */
#define VK_REG_INVARG 3  /* bad argument */
#define VK_REG_NOMATCH 4 /* match failed */

/* Slots substitution uses at most ($0 to $9). */
#define VK_MAX_REG_MATCH 10

typedef struct vk_regex {
    void *re_pcre;     /* the compiled pattern */
    int re_nsub;       /* number of capture groups */
    long re_erroffset; /* where compilation failed, -1 when it did not */
} vk_regex;

/* One group of a match: byte offsets, -1/-1 when the group did not take part. */
typedef struct vk_regmatch {
    int rm_so;
    int rm_eo;
} vk_regmatch;

/* 0; VK_REG_ESPACE when memory ran out; VK_REG_INVARG for a bad pattern
 * (re_erroffset then says where). */
int vk_regcomp(vk_regex *preg, const char *pattern, int cflags);
/* 0 on a match, filling nmatch slots (groups that did not take part, and
 * slots past the pattern's groups, get -1/-1); VK_REG_NOMATCH, or another
 * result on failure. */
int vk_regexec(const vk_regex *preg, const char *string, size_t nmatch, vk_regmatch *pmatch,
               int eflags);
int vk_regexec_len(const vk_regex *preg, const char *buff, size_t len, size_t nmatch,
                   vk_regmatch *pmatch, int eflags);
/* The text of a result into errbuf (truncated to errbuf_size); returns the
 * size the whole text needs, its NUL included. */
size_t vk_regerror(int errcode, const vk_regex *preg, char *errbuf, size_t errbuf_size);
void vk_regfree(vk_regex *preg);

/* Compiled into p and freed with it; NULL for a bad pattern. Running out of
 * memory stops the process. */
vk_regex *vk_pregcomp(vkr_pool *p, const char *pattern, int cflags);
void vk_pregfree(vkr_pool *p, vk_regex *reg);

/* Substitution: in input, "$N" (N a digit) stands for the text of slot N of
 * source (empty when N >= nmatch or the slot is unset) and a backslash makes
 * the next character literal. With nmatch 0 the input is copied unchanged.
 * EINVAL for a NULL source or nmatch above VK_MAX_REG_MATCH; ENOMEM when
 * the result would be maxlen bytes or longer (maxlen 0: no limit). */
vkr_status vk_pregsub_ex(vkr_pool *p, char **result, const char *input, const char *source,
                         size_t nmatch, vk_regmatch pmatch[], size_t maxlen);
/* vk_pregsub_ex with a limit of 64 KiB; the result, or NULL. */
char *vk_pregsub(vkr_pool *p, const char *input, const char *source, size_t nmatch,
                 vk_regmatch pmatch[]);
/* The same, appended to a growable buffer. */
vkr_status vk_varbuf_regsub(struct vk_varbuf *vb, const char *input, const char *source,
                            size_t nmatch, vk_regmatch pmatch[], size_t maxlen);

/* ---- match and substitute ---- */

typedef struct vk_rxplus {
    vk_regex rx;
    uint32_t flags;    /* VK_REG_* compile, match and substitute bits */
    const char *subs;  /* replacement, or NULL for a plain match */
    const char *match; /* subject of the last match */
    size_t nmatch;
    vk_regmatch *pmatch;
} vk_rxplus;

/* NULL when the pattern does not compile or an s form lacks its last
 * delimiter. */
vk_rxplus *vk_rxplus_compile(vkr_pool *pool, const char *pattern);
/* Number of matches; with a replacement *newpattern receives the result. */
int vk_rxplus_exec(vkr_pool *pool, vk_rxplus *rx, const char *pattern, char **newpattern);
/* Slot n of the last match: *len -1 and *match NULL when there is none. */
void vk_rxplus_match(vk_rxplus *rx, int n, int *len, const char **match);
char *vk_rxplus_pmatch(vkr_pool *pool, vk_rxplus *rx, int n);

VKR_END_DECLS

#endif
