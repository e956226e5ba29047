/* Unix process support: the identity children run as and resource limits.
 *
 * vk_unixd_config is filled by the system security module (the module that
 * switches children to an unprivileged identity); until one does, it is
 * all zero: root ids, the identity wrapper disabled. */
#ifndef VK_UNIXD_H
#define VK_UNIXD_H

#include <sys/resource.h>

#include "vk_config.h"

VKR_BEGIN_DECLS

typedef struct vk_unixd_config_rec {
    const char *user_name;
    const char *group_name;
    uid_t user_id;
    gid_t group_id;
    int wrapper_enabled; /* start CGI programs through the identity wrapper (vkrunas) */
} vk_unixd_config_rec;

extern vk_unixd_config_rec vk_unixd_config;

/* RLimitCPU / RLimitMEM: read the current limit of resource into *plimit
 * (allocated from the configuration pool on first use) and apply the soft
 * value ("max" for the current hard limit, or a decimal number) and the
 * optional hard value. Only root may raise the hard limit. Returns NULL, or
 * the error for a value that is not a number or a soft limit above the
 * hard one. */
const char *vk_unixd_set_rlimit(vk_directive_ctx *ctx, struct rlimit **plimit, const char *arg,
                                const char *arg2, int resource);

VKR_END_DECLS

#endif
