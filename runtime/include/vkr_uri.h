/* URIs, HTTP dates and precompiled substring search. */
#ifndef VKR_URI_H
#define VKR_URI_H

#include "vkr_network_io.h"
#include "vkr_pools.h"
#include "vkr_time.h"

VKR_BEGIN_DECLS

#define VKR_URI_FTP_DEFAULT_PORT 21
#define VKR_URI_SSH_DEFAULT_PORT 22
#define VKR_URI_TELNET_DEFAULT_PORT 23
#define VKR_URI_GOPHER_DEFAULT_PORT 70
#define VKR_URI_HTTP_DEFAULT_PORT 80
#define VKR_URI_POP_DEFAULT_PORT 110
#define VKR_URI_NNTP_DEFAULT_PORT 119
#define VKR_URI_IMAP_DEFAULT_PORT 143
#define VKR_URI_PROSPERO_DEFAULT_PORT 191
#define VKR_URI_WAIS_DEFAULT_PORT 210
#define VKR_URI_LDAP_DEFAULT_PORT 389
#define VKR_URI_HTTPS_DEFAULT_PORT 443
#define VKR_URI_RTSP_DEFAULT_PORT 554
#define VKR_URI_SNEWS_DEFAULT_PORT 563
#define VKR_URI_ACAP_DEFAULT_PORT 674
#define VKR_URI_NFS_DEFAULT_PORT 2049
#define VKR_URI_TIP_DEFAULT_PORT 3372
#define VKR_URI_SIP_DEFAULT_PORT 5060

/* vkr_uri_unparse flags */
#define VKR_URI_UNP_OMITSITEPART (1U << 0) /* no scheme://user@host:port */
#define VKR_URI_UNP_OMITUSER (1U << 1)
#define VKR_URI_UNP_OMITPASSWORD (1U << 2)
#define VKR_URI_UNP_OMITUSERINFO (VKR_URI_UNP_OMITUSER | VKR_URI_UNP_OMITPASSWORD)
#define VKR_URI_UNP_REVEALPASSWORD (1U << 3) /* else a password shows as "XXXXXXXX" */
#define VKR_URI_UNP_OMITPATHINFO (1U << 4)   /* no path, query or fragment */
#define VKR_URI_UNP_OMITQUERY (1U << 5)

typedef struct vkr_uri {
    char *scheme;
    char *hostinfo; /* user:password@host:port */
    char *user;
    char *password;
    char *hostname; /* without brackets for IPv6 */
    char *port_str;
    char *path;
    char *query;
    char *fragment;
    struct hostent *hostent;
    vkr_port port; /* 0 when not given (and no scheme default) */
    unsigned is_initialized : 1;
    unsigned dns_looked_up : 1;
    unsigned dns_resolved : 1;
} vkr_uri;

vkr_port vkr_uri_port_of_scheme(const char *scheme_str);
/* Parse an absolute URI, a network path ("//host/...") or a path with
 * query and fragment. VKR_STATUS_BAD_URI when it cannot be. */
vkr_status vkr_uri_parse(vkr_pool *p, const char *uri, vkr_uri *uptr);
/* Parse "[user[:password]@]host:port" as in a CONNECT request; the host
 * may be a bracketed IPv6 address. The port is required (a tunnel has no
 * default port). */
vkr_status vkr_uri_parse_hostinfo(vkr_pool *p, const char *hostinfo, vkr_uri *uptr);
/* The text of a parsed URI (IPv6 hosts in brackets; the port only when it
 * is not the scheme's default). */
char *vkr_uri_unparse(vkr_pool *p, const vkr_uri *uptr, unsigned flags);

/* ---- dates ---- */
#define VKR_DATE_BAD ((vkr_time)0)
/* RFC 1123 ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850
 * ("Sunday, 06-Nov-94 08:49:37 GMT") and asctime ("Sun Nov  6 08:49:37
 * 1994"); 0 when invalid. */
vkr_time vkr_date_parse_http(const char *date);
/* Also the looser forms mail and news software send, with zones. */
vkr_time vkr_date_parse_rfc(const char *date);
/* Does data fit the mask? '@' upper letter, '$' lower, '&' hex, '#' digit,
 * '~' digit or space, '*' rest, others literal. */
int vkr_date_checkmask(const char *data, const char *mask);

/* ---- substring search (Boyer-Moore-Horspool) ---- */
typedef struct vkr_strmatch_pattern vkr_strmatch_pattern;
struct vkr_strmatch_pattern {
    const char *(*compare)(const vkr_strmatch_pattern *this_pattern, const char *s, size_t slen);
    const char *pattern;
    size_t length;
    void *context;
};
/* A NULL-free pattern compiled into p; case_sensitive 0 ignores ASCII case. */
const vkr_strmatch_pattern *vkr_strmatch_precompile(vkr_pool *p, const char *s, int case_sensitive);
/* The first occurrence in s[0..slen), or NULL. */
static inline const char *vkr_strmatch(const vkr_strmatch_pattern *pattern, const char *s,
                                       size_t slen)
{
    return pattern->compare(pattern, s, slen);
}

VKR_END_DECLS

#endif
