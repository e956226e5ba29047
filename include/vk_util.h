/* Small helpers of the server: paths, escaping, out-of-memory handling. */
#ifndef VK_UTIL_H
#define VK_UTIL_H

#include "vkr.h"

VKR_BEGIN_DECLS

/* Reports on standard error and aborts; the abort function of our pools. */
int vk_abort_on_oom(int retcode) VKR_NORETURN;

/* A stat (following a final symbolic link) says directory. */
int vk_is_directory(vkr_pool *p, const char *path);
/* dir and file joined with exactly one '/'. */
char *vk_make_full_path(vkr_pool *p, const char *dir, const char *file);
/* A non-empty scheme of letters, digits, '+', '-', '.' followed by ':'. */
int vk_is_url(const char *u);
void vk_str_tolower(char *s);
/* <, >, & and " as entities; with toasc, bytes above 127 as "&#nnn;". */
char *vk_escape_html2(vkr_pool *p, const char *s, int toasc);

VKR_END_DECLS

#endif
