/* The hook registry shared by hook sorting (hooks.cpp) and the optional
 * functions and hooks (optional.cpp). It is used only while the
 * configuration is built, by one thread. */
#ifndef VKR_UTIL_INTERNAL_H
#define VKR_UTIL_INTERNAL_H

#include "vkr_hash.h"
#include "vkr_hooks.h"
#include "vkr_tables.h"

namespace vkr::util {

struct registered_hook {
    const char *name;
    vkr_array **hooks;
};

struct hook_registry {
    vkr_pool *pool;
    vkr_array *sorted;        /* of registered_hook, for sort_all and deregister_all */
    vkr_hash *functions;      /* name -> optional_function */
    vkr_hash *optional_hooks; /* name -> optional_hook */
};

struct optional_function {
    vkr_opt_fn fn;
};

struct optional_hook {
    vkr_array *hooks;
};

/* The registry, or NULL when there is none and create is false. It is made
 * in vkr_hook_global_pool (the global pool when that is unset) and is
 * forgotten by vkr_hook_deregister_all or when its pool is cleared. */
hook_registry *registry(bool create);

} // namespace vkr::util

#endif
