// Optional functions and optional hooks: services found by name, possibly
// absent. Registered while the configuration is built; lookups only read.
#include <cstring>

#include "util_internal.h"
#include "vkr_hooks.h"

extern "C" {

// Registering a name again overwrites the function in its slot, so the newest registration wins. A
// null fn withdraws the name, and vkr_dynamic_fn_retrieve then returns nullptr for it.
void vkr_dynamic_fn_register(const char *name, vkr_opt_fn fn)
{
    if (!name)
        return;
    vkr::util::hook_registry *r = vkr::util::registry(true);
    if (!r)
        return;
    if (!fn) {
        vkr_hash_set(r->functions, name, VKR_HASH_KEY_STRING, nullptr);
        return;
    }
    auto *slot = static_cast<vkr::util::optional_function *>(
        vkr_hash_get(r->functions, name, VKR_HASH_KEY_STRING));
    if (!slot) {
        slot = static_cast<vkr::util::optional_function *>(
            vkr_palloc(r->pool, sizeof(vkr::util::optional_function)));
        // The name is copied into the pool that also holds the slot, so the entry does not depend
        // on how long the caller's string lives.
        vkr_hash_set(r->functions, vkr_pstrdup(r->pool, name), VKR_HASH_KEY_STRING, slot);
    }
    slot->fn = fn;
}

vkr_opt_fn vkr_dynamic_fn_retrieve(const char *name)
{
    vkr::util::hook_registry *r = vkr::util::registry(false);
    // A null registry is treated like an unknown name: nothing has been found.
    if (!r || !name)
        return nullptr;
    const auto *slot = static_cast<vkr::util::optional_function *>(
        vkr_hash_get(r->functions, name, VKR_HASH_KEY_STRING));
    return slot ? slot->fn : nullptr;
}

void vkr_optional_hook_add(const char *hook_name, vkr_hook_fn function,
                           const char *const *predecessors, const char *const *successors,
                           int order)
{
    if (!hook_name || !function)
        return;
    vkr::util::hook_registry *r = vkr::util::registry(true);
    if (!r)
        return;
    auto *hook = static_cast<vkr::util::optional_hook *>(
        vkr_hash_get(r->optional_hooks, hook_name, VKR_HASH_KEY_STRING));
    if (!hook) {
        // The zeroed memory leaves hooks null, which the check further down relies on to create
        // the array.
        hook = static_cast<vkr::util::optional_hook *>(
            vkr_pcalloc(r->pool, sizeof(vkr::util::optional_hook)));
        const char *key = vkr_pstrdup(r->pool, hook_name);
        vkr_hash_set(r->optional_hooks, key, VKR_HASH_KEY_STRING, hook);
        // The address of the array pointer is passed, not its value, because the array does not
        // exist yet for a new name.
        vkr_hook_sort_register(key, &hook->hooks);
    }
    if (!hook->hooks)
        hook->hooks = vkr_array_make(r->pool, 1, sizeof(vkr_hook_entry));
    vkr_hook_debug_show(hook_name, predecessors, successors);
    auto &entry = vkr_array_push_as<vkr_hook_entry>(hook->hooks);
    entry.function = function;
    // The name comes from a global, so it has to be set before this function is called.
    entry.name = vkr_hook_debug_current;
    entry.predecessors = predecessors;
    entry.successors = successors;
    entry.order = order;
    // Optional hooks are added at any time, so keep them sorted as they grow.
    hook->hooks = vkr_hook_sort(hook->hooks, hook_name);
}

// Returns the array pointer as it stands now. vkr_optional_hook_add stores whatever vkr_hook_sort
// returns, so fetch the pointer again after an add.
vkr_array *vkr_optional_hook_get(const char *hook_name)
{
    vkr::util::hook_registry *r = vkr::util::registry(false);
    if (!r || !hook_name)
        return nullptr;
    const auto *hook = static_cast<vkr::util::optional_hook *>(
        vkr_hash_get(r->optional_hooks, hook_name, VKR_HASH_KEY_STRING));
    return hook ? hook->hooks : nullptr;
}

} // extern "C"
