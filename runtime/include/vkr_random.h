/* A seedable random generator on top of the system's random source. */
#ifndef VKR_RANDOM_H
#define VKR_RANDOM_H

#include "vkr_pools.h"

VKR_BEGIN_DECLS

typedef struct vkr_random vkr_random;

/* The standard generator; it needs 32 bytes of entropy before it gives
 * secure bytes. A generator is not locked: threads sharing one guard it. */
vkr_random *vkr_random_standard_new(vkr_pool *p);
void vkr_random_add_entropy(vkr_random *g, const void *entropy, size_t bytes);
/* VKR_SUCCESS once seeded with enough entropy, else VKR_STATUS_NO_ENTROPY. */
vkr_status vkr_random_secure_ready(const vkr_random *r);
vkr_status vkr_random_secure_bytes(vkr_random *g, void *random, size_t bytes);
/* Bytes without the readiness check. */
vkr_status vkr_random_insecure_bytes(vkr_random *g, void *random, size_t bytes);
/* Call in a forked child so that it does not repeat the parent's stream. */
void vkr_random_after_fork(vkr_random *g, pid_t pid);

VKR_END_DECLS

#endif
