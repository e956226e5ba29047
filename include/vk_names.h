/* The server's own name and port as a client should see them, URLs that
 * point back at the server, the client's host name and the accessors for
 * authentication data. */
#ifndef VK_NAMES_H
#define VK_NAMES_H

#include "vk_records.h"

VKR_BEGIN_DECLS

/* Kinds of vk_get_remote_host. */
#define VK_REMOTE_HOST 0       /* the host name, or NULL */
#define VK_REMOTE_NAME 1       /* the host name, else the address text */
#define VK_REMOTE_NOLOOKUP 2   /* never look up: a cached name or the address */
#define VK_REMOTE_DOUBLE_REV 3 /* a name only when the double-reverse check passes */

/* Satisfy values of vk_satisfies. */
#define VK_SATISFY_ALL 0
#define VK_SATISFY_ANY 1
#define VK_SATISFY_NOSPEC 2

const char *vk_get_server_name(vk_request *r);
/* The same, an IPv6 address in square brackets. */
const char *vk_get_server_name_for_url(vk_request *r);
vkr_port vk_get_server_port(const vk_request *r);
/* scheme://name[:port]path, the port left out when it is the scheme's own. */
char *vk_construct_url(vkr_pool *p, const char *path, vk_request *r);

/* The signature line for the foot of generated pages (ServerSignature),
 * after prefix; "" when signatures are off. */
const char *vk_psignature(const char *prefix, vk_request *r);

/* dir_config: the request's per-directory vector, or NULL (lookups off).
 * is_ip, when given, is set when the answer is the address text. */
const char *vk_get_remote_host(vk_conn *c, void *dir_config, int kind, int *is_ip);
const char *vk_get_remote_logname(vk_request *r);

/* VK_OK with *pw set (and r->user), VK_DECLINED when Basic is not in use,
 * 401 when the client sent no usable credentials, 500 without AuthName. */
int vk_get_basic_auth_pw(vk_request *r, const char **pw);
void vk_note_auth_failure(vk_request *r);
void vk_note_basic_auth_failure(vk_request *r);
void vk_note_digest_auth_failure(vk_request *r);

/* Answered by an authentication or access module when one is loaded. */
const char *vk_auth_type(vk_request *r);
const char *vk_auth_name(vk_request *r);
int vk_satisfies(vk_request *r);
int vk_some_auth_required(vk_request *r);

/* Look the providers of the accessors up again (after post_config). */
void vk_names_retrieve_optional_fns(void);

VKR_END_DECLS

#endif
