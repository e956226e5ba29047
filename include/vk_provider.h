/* Providers: named implementations of a service group at an interface
 * version, registered by one module and found by another. The registry
 * lives in the pool of the first registration ("pconf") and starts empty
 * with every configuration generation. */
#ifndef VK_PROVIDER_H
#define VK_PROVIDER_H

#include "vkr.h"

VKR_BEGIN_DECLS

typedef struct vk_provider_group {
    const char *provider_group;
    const char *provider_version;
} vk_provider_group;

/* Always VKR_SUCCESS; a second registration of the same triple replaces the first. */
vkr_status vk_register_provider(vkr_pool *pool, const char *provider_group,
                                const char *provider_name, const char *provider_version,
                                const void *provider);
void *vk_lookup_provider(const char *provider_group, const char *provider_name,
                         const char *provider_version);
/* Array of const char *: the names registered for (group, version). */
vkr_array *vk_list_provider_names(vkr_pool *pool, const char *provider_group,
                                  const char *provider_version);
/* Array of vk_provider_group: every registered (group, version). */
vkr_array *vk_list_provider_groups(vkr_pool *pool);

VKR_END_DECLS

#endif
