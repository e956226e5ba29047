/* Named cross-process locks: modules register a type with a default
 * mechanism, the Mutex directive lets the administrator choose another
 * mechanism or lock-file directory, and the create calls make the lock with
 * the effective settings. */
#ifndef VK_MUTEX_H
#define VK_MUTEX_H

#include <stdio.h>

#include "vk_config.h"
#include "vkr_shm.h"

VKR_BEGIN_DECLS

/* Registration options. */
#define VK_MUTEX_ALLOW_NONE 0x01   /* "none" may be configured for the type */
#define VK_MUTEX_DEFAULT_NONE 0x02 /* the type has no mutex unless configured */

/* Create the registry and its "default" entry (the core's pre_config). */
vkr_status vk_mutex_init(vkr_pool *pool);

/* Register or replace a type; EINVAL for unknown option bits. */
vkr_status vk_mutex_register(vkr_pool *pconf, const char *type, const char *default_dir,
                             vkr_lockmech_e default_mech, int options);

/* "mechanism[:dir]" -> VKR_SUCCESS, VKR_STATUS_NO_LOCK for none/no,
 * VKR_STATUS_NOT_IMPLEMENTED for an unknown keyword, VKR_STATUS_BADARG when
 * the directory cannot be made server-root-relative. *mutexfile is NULL
 * when no directory (or semaphore name) was given. */
vkr_status vk_parse_mutex(const char *arg, vkr_pool *pool, vkr_lockmech_e *mech,
                          const char **mutexfile);

/* The Mutex directive. */
const char *vk_set_mutex(vk_directive_ctx *ctx, void *dummy, const char *args);

/* Create the lock of a registered type. *mutex is NULL when the type is
 * configured "none". name_out, when given, gets the lock file name (or
 * NULL). instance_id tells apart several locks of one type. */
vkr_status vk_global_mutex_create(vkr_global_mutex **mutex, const char **name_out, const char *type,
                                  const char *instance_id, vk_server *s, vkr_pool *pool,
                                  int options);
vkr_status vk_proc_mutex_create(vkr_proc_mutex **mutex, const char **name_out, const char *type,
                                const char *instance_id, vk_server *s, vkr_pool *pool, int options);

/* "Mutex <type>: ..." lines of the run-time report. */
void vk_dump_mutexes(vkr_pool *p, vk_server *s, FILE *out);

#define VK_MUTEX_COMMANDS                                                                          \
    VK_INIT_RAW_ARGS("Mutex", vk_set_mutex, 0, VK_IN_SERVER, "mutex (or \"default\") and mechanism")

VKR_END_DECLS

#endif
