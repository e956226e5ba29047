/* Reading and writing cookies. */
#ifndef VK_COOKIES_H
#define VK_COOKIES_H

#include "vk_records.h"

VKR_BEGIN_DECLS

/* Attributes of a cookie written without any. */
#define VK_COOKIE_DEFAULT_ATTRS "HttpOnly;Secure;Version=1"

/* Adds "name=val;[Max-Age=maxage;]attrs" as Set-Cookie (Set-Cookie2 for
 * _write2) to each table of the NULL-terminated list. EINVAL, and nothing
 * added, when the name is empty or holds '=', ';', white space or a
 * control byte, the value holds ';' or a control byte, or attrs holds a
 * control byte: such a cookie could add headers or attributes. */
vkr_status vk_cookie_write(vk_request *r, const char *name, const char *val, const char *attrs,
                           long maxage, ...) VKR_SENTINEL;
vkr_status vk_cookie_write2(vk_request *r, const char *name, const char *val, const char *attrs,
                            long maxage, ...) VKR_SENTINEL;
/* Adds "name=;Max-Age=0;attrs" ("Version=1" without attrs), with the same
 * checks. */
vkr_status vk_cookie_remove(vk_request *r, const char *name, const char *attrs, ...) VKR_SENTINEL;
vkr_status vk_cookie_remove2(vk_request *r, const char *name, const char *attrs, ...) VKR_SENTINEL;
/* The value of cookie name from the Cookie and Cookie2 headers in *val
 * (NULL when absent). VKR_STATUS_GENERAL, after logging, when the client
 * sent the name twice with different values. With remove, the cookie and
 * its '$' attributes are taken out of the request's headers. */
vkr_status vk_cookie_read(vk_request *r, const char *name, const char **val, int remove);
/* VKR_STATUS_GENERAL for NULL, "" or a text holding '=', '&' or ';'. */
vkr_status vk_cookie_check_string(const char *string);

VKR_END_DECLS

#endif
