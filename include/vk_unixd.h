/* Unix process support: the identity children run as, resource limits,
 * programs started through the identity wrapper, the owner of
 * cross-process mutexes, the accept wrapper of listeners and the server's
 * random numbers.
 *
 * vk_unixd_config is filled by the system security module (the module that
 * switches children to an unprivileged identity); until one does, it is
 * all zero: root ids, the identity wrapper disabled. */
#ifndef VK_UNIXD_H
#define VK_UNIXD_H

#include <sys/resource.h>

#include "vk_config.h"
#include "vk_hooks.h"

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

/* ---- programs started for a request ---- */

/* The identity a program of the request runs as (get_vkrunas_identity). */
struct vk_unix_identity {
    uid_t uid;
    gid_t gid;
    int userdir; /* the program belongs to a user directory */
};

/* The wrapper that switches identity before it runs a program. */
#ifndef VKRUNAS_BIN
#define VKRUNAS_BIN "/usr/local/velkor.velkord.2.4.4/bin/vkrunas"
#endif

/* Start progname for the request: through the identity wrapper when the
 * get_vkrunas_identity hook gives an identity and the wrapper is enabled,
 * else directly. */
vkr_status vk_os_create_privileged_process(const vk_request *r, vkr_proc *newproc,
                                           const char *progname, const char *const *args,
                                           const char *const *env, vkr_procattr *attr, vkr_pool *p);
/* The same with the identity given; NULL starts the program directly. */
vkr_status vk_unix_create_privileged_process(vkr_proc *newproc, const char *progname,
                                             const char *const *args, const char *const *env,
                                             vkr_procattr *attr, const vk_unix_identity *ugid,
                                             vkr_pool *p);

/* ---- cross-process mutexes ---- */

/* Run as root, a System V semaphore set goes to the children's user and
 * group with mode 0600; anything else needs nothing. */
vkr_status vk_unixd_set_proc_mutex_perms(vkr_proc_mutex *pmutex);
vkr_status vk_unixd_set_global_mutex_perms(vkr_global_mutex *gmutex);

/* ---- accepting ---- */

struct vk_listener;
/* Accept on the listener into a socket from ptrans. Transient failures come
 * back as they are; VKR_STATUS_GENERAL means the child should stop (the
 * network is down, or an unexpected failure of an open listener). */
vkr_status vk_unixd_accept(vkr_socket **out, struct vk_listener *listener, vkr_pool *ptrans);

/* ---- random numbers ---- */

/* Seed the server's generator from the system source; exits with status 1
 * when that fails. Called once at start. */
void vk_init_rng(vkr_pool *p);
/* child_init: a lock for the generator in a threaded child, and the
 * child's pid mixed in so that children do not share one stream. */
void vk_random_child_init(vkr_pool *pchild);
/* Bytes that need not be unpredictable to an attacker. */
void vk_random_insecure_bytes(void *buf, size_t size);
/* A number from min to max, both included. */
uint32_t vk_random_pick(uint32_t min, uint32_t max);
/* The parent draws after each fork, so that the next child's stream differs. */
void vk_random_parent_after_fork(vkr_proc *proc);

VKR_END_DECLS

#endif
