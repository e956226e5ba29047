// The provider registry: group -> name -> version -> provider, plus the
// names of every (group, version). Both tables live in the pool of the
// first registration and are forgotten when it is cleared.
#include "vk_provider.h"

namespace {

// Keeps two nested hash tables in step: one answers a lookup by group, name and version, the other
// lists the names or versions present without scanning providers. Registration fills both, and the
// lookup and list calls only read them. The two pointers are set together and nulled together, so
// a null pointer means nothing is registered. No lock is taken here, so callers must not register
// while others read.
vkr_hash *global_providers = nullptr;
vkr_hash *global_providers_names = nullptr;

// Runs when the first registration's pool is cleared. Without it the pointers would outlive the
// tables, and the next registration would write into freed memory instead of starting afresh.
vkr_status cleanup_providers(void *)
{
    global_providers = nullptr;
    global_providers_names = nullptr;
    return VKR_SUCCESS;
}

// The hash under key in h, created when missing.
vkr_hash *sub_hash(vkr_pool *pool, vkr_hash *h, const char *key)
{
    auto *sub = static_cast<vkr_hash *>(vkr_hash_get(h, key, VKR_HASH_KEY_STRING));
    if (!sub) {
        sub = vkr_hash_make(pool);
        // The key is copied because the table outlives the call and the caller's string may not.
        vkr_hash_set(h, vkr_pstrdup(pool, key), VKR_HASH_KEY_STRING, sub);
    }
    return sub;
}

} // namespace

extern "C" {

vkr_status vk_register_provider(vkr_pool *pool, const char *provider_group,
                                const char *provider_name, const char *provider_version,
                                const void *provider)
{
    // Only the first registration creates the tables and ties their reset to its pool. Later calls
    // allocate inner tables and keys from their own pool, which must therefore live as long as the
    // first.
    if (!global_providers) {
        global_providers = vkr_hash_make(pool);
        global_providers_names = vkr_hash_make(pool);
        vkr_pool_cleanup_register(pool, nullptr, cleanup_providers, vkr_pool_cleanup_null);
    }
    vkr_hash *by_name = sub_hash(pool, global_providers, provider_group);
    vkr_hash *by_version = sub_hash(pool, by_name, provider_name);
    vkr_hash_set(by_version, vkr_pstrdup(pool, provider_version), VKR_HASH_KEY_STRING, provider);

    // The second table swaps the order: registering ("g", "n", "0") stores g -> n -> "0" above and
    // g -> "0" -> n here.
    vkr_hash *versions = sub_hash(pool, global_providers_names, provider_group);
    vkr_hash *names = sub_hash(pool, versions, provider_version);
    const char *name = vkr_pstrdup(pool, provider_name);
    // The name is its own key, so registering it again still lists it once.
    vkr_hash_set(names, name, VKR_HASH_KEY_STRING, name);
    return VKR_SUCCESS;
}

void *vk_lookup_provider(const char *provider_group, const char *provider_name,
                         const char *provider_version)
{
    if (!global_providers)
        return nullptr;
    auto *by_name = static_cast<vkr_hash *>(
        vkr_hash_get(global_providers, provider_group, VKR_HASH_KEY_STRING));
    if (!by_name)
        return nullptr;
    auto *by_version =
        static_cast<vkr_hash *>(vkr_hash_get(by_name, provider_name, VKR_HASH_KEY_STRING));
    if (!by_version)
        return nullptr;
    return vkr_hash_get(by_version, provider_version, VKR_HASH_KEY_STRING);
}

vkr_array *vk_list_provider_names(vkr_pool *pool, const char *provider_group,
                                  const char *provider_version)
{
    // Made before the checks, so an unknown group or version gives an empty array, not null.
    vkr_array *out = vkr_array_make(pool, 10, sizeof(const char *));
    if (!global_providers_names)
        return out;
    auto *versions = static_cast<vkr_hash *>(
        vkr_hash_get(global_providers_names, provider_group, VKR_HASH_KEY_STRING));
    if (!versions)
        return out;
    auto *names =
        static_cast<vkr_hash *>(vkr_hash_get(versions, provider_version, VKR_HASH_KEY_STRING));
    if (!names)
        return out;
    for (vkr_hash_index *hi = vkr_hash_first(pool, names); hi; hi = vkr_hash_next(hi))
        vkr_array_push_as<const char *>(out) =
            vkr_pstrdup(pool, static_cast<const char *>(vkr_hash_this_key(hi)));
    return out;
}

vkr_array *vk_list_provider_groups(vkr_pool *pool)
{
    vkr_array *out = vkr_array_make(pool, 10, sizeof(vk_provider_group));
    if (!global_providers_names)
        return out;
    for (vkr_hash_index *g = vkr_hash_first(pool, global_providers_names); g;
         g = vkr_hash_next(g)) {
        auto *versions = static_cast<vkr_hash *>(vkr_hash_this_val(g));
        for (vkr_hash_index *v = vkr_hash_first(pool, versions); v; v = vkr_hash_next(v)) {
            // One entry per pair: a group with versions "0" and "1" appears twice.
            auto &entry = vkr_array_push_as<vk_provider_group>(out);
            // These strings are the registry's own keys, not copies as in the name list, so they
            // last only as long as the registry.
            entry.provider_group = static_cast<const char *>(vkr_hash_this_key(g));
            entry.provider_version = static_cast<const char *>(vkr_hash_this_key(v));
        }
    }
    return out;
}

} // extern "C"
