// The hook catalogue: registration, lookup and running of every hook listed
// in vk_hook_list.h, with each run discipline written once.

#include "vk_hooks.h"

namespace {

// Sorting replaces an array by a sorted copy in the same pool, so the
// array's pool tells whether it goes away with this one.
struct array_owner {
    // Address of the hook's array pointer, not of the array, so the cleanup sees whichever array
    // is current after sorting.
    vkr_array **slot;
    vkr_pool *pool;
};

// Pool cleanup that clears the hook's pointer if its current array lives in the dying pool. A
// pointer that is already null, or an array from another pool, is left alone.
vkr_status forget_array(void *data)
{
    auto *owner = static_cast<array_owner *>(data);
    if (*owner->slot && (*owner->slot)->pool == owner->pool)
        *owner->slot = nullptr;
    return VKR_SUCCESS;
}

// Append a registration record to a hook's array, creating the array in the
// hook pool ("pconf") and announcing it to the sorter on first use.
void register_entry(vkr_array **hooks, const char *hook_name, vkr_hook_fn fn,
                    const char *const *predecessors, const char *const *successors, int order)
{
    // Without a hook pool the global pool is used, and the array then lives as long as that pool
    // does.
    if (!*hooks) {
        vkr_pool *p = vkr_hook_global_pool ? vkr_hook_global_pool : vkr_pool_global();
        *hooks = vkr_array_make(p, 1, sizeof(vkr_hook_entry));
        // The array dies with its pool, even when nobody deregistered first.
        auto *owner = static_cast<array_owner *>(vkr_palloc(p, sizeof(array_owner)));
        owner->slot = hooks;
        owner->pool = p;
        // Only the ordinary cleanup does any work. The one for child processes is the null
        // cleanup.
        vkr_pool_cleanup_register(p, owner, forget_array, vkr_pool_cleanup_null);
        // The sorter receives the address of the pointer, which lets it put a sorted copy in place
        // of the array.
        vkr_hook_sort_register(hook_name, hooks);
    }
    auto &entry = vkr_array_push_as<vkr_hook_entry>(*hooks);
    entry.function = fn;
    // The name is whatever this global holds at the time of the call, so it has to be set before
    // the registration.
    entry.name = vkr_hook_debug_current;
    entry.predecessors = predecessors;
    entry.successors = successors;
    entry.order = order;
    if (vkr_hook_debug_enabled)
        vkr_hook_debug_show(hook_name, predecessors, successors);
}

template <class Fn, class Call>
int run_all(const vkr_array *hooks, Call call)
{
    if (!hooks)
        return VK_OK;
    const auto *e = vkr_array_elts<vkr_hook_entry>(hooks);
    for (int i = 0; i < hooks->nelts; ++i) {
        const int rv = call(reinterpret_cast<Fn *>(e[i].function));
        if (rv != VK_OK && rv != VK_DECLINED)
            return rv;
    }
    return VK_OK;
}

template <class Fn, class R, class Call>
R run_first(const vkr_array *hooks, R declined, Call call)
{
    if (!hooks)
        return declined;
    const auto *e = vkr_array_elts<vkr_hook_entry>(hooks);
    for (int i = 0; i < hooks->nelts; ++i) {
        R rv = call(reinterpret_cast<Fn *>(e[i].function));
        if (rv != declined)
            return rv;
    }
    return declined;
}

template <class Fn, class Call>
void run_void(const vkr_array *hooks, Call call)
{
    if (!hooks)
        return;
    const auto *e = vkr_array_elts<vkr_hook_entry>(hooks);
    for (int i = 0; i < hooks->nelts; ++i)
        call(reinterpret_cast<Fn *>(e[i].function));
}

// Has one array pointer per hook, made by expanding the hook list with VK_HOOK defined as a member
// declaration.
struct hook_arrays {
#define VK_HOOK(kind, ret, name, params, args, declined) vkr_array *name;
#include "vk_hook_list.h"
#undef VK_HOOK
};

// Reset to null by vkr_hook_deregister_all through the sorter's registry.
hook_arrays hooks{};

// Counts registrations across the four functions that take a type, not per hook.
int auth_per_conf_hooks = 0;

void count_per_conf(int type)
{
    // The type may carry other bits, so only the masked part is compared.
    if ((type & VK_AUTH_INTERNAL_MASK) == VK_AUTH_INTERNAL_PER_CONF)
        ++auth_per_conf_hooks;
}

} // namespace

#define VK_RUN_ALL(ret, name, args, declined)                                                      \
    return run_all<vk_HOOK_##name##_t>(hooks.name, [&](vk_HOOK_##name##_t *fn) { return fn args; });
#define VK_RUN_FIRST(ret, name, args, declined)                                                    \
    return run_first<vk_HOOK_##name##_t, ret>(hooks.name, static_cast<ret>(declined),              \
                                              [&](vk_HOOK_##name##_t *fn) { return fn args; });
#define VK_RUN_VOID(ret, name, args, declined)                                                     \
    run_void<vk_HOOK_##name##_t>(hooks.name, [&](vk_HOOK_##name##_t *fn) { fn args; });

extern "C" {

#define VK_HOOK(kind, ret, name, params, args, declined)                                           \
    void vk_hook_##name(vk_HOOK_##name##_t *pf, const char *const *predecessors,                   \
                        const char *const *successors, int order)                                  \
    {                                                                                              \
        register_entry(&hooks.name, #name, reinterpret_cast<vkr_hook_fn>(pf), predecessors,        \
                       successors, order);                                                         \
    }                                                                                              \
    vkr_array *vk_hook_get_##name(void) { return hooks.name; }                                     \
    ret vk_run_##name params { VK_RUN_##kind(ret, name, args, declined) }
#include "vk_hook_list.h"
#undef VK_HOOK

// Counts the type and then registers on the ordinary hook, which does not store the type. The
// three functions below do the same for their hooks.
void vk_hook_check_access(vk_HOOK_access_checker_t *pf, const char *const *predecessors,
                          const char *const *successors, int order, int type)
{
    count_per_conf(type);
    vk_hook_access_checker(pf, predecessors, successors, order);
}

void vk_hook_check_access_ex(vk_HOOK_access_checker_ex_t *pf, const char *const *predecessors,
                             const char *const *successors, int order, int type)
{
    count_per_conf(type);
    vk_hook_access_checker_ex(pf, predecessors, successors, order);
}

// Authentication checks go to the check_user_id hook, and the authorization checks below go to
// auth_checker.
void vk_hook_check_authn(vk_HOOK_check_user_id_t *pf, const char *const *predecessors,
                         const char *const *successors, int order, int type)
{
    count_per_conf(type);
    vk_hook_check_user_id(pf, predecessors, successors, order);
}

void vk_hook_check_authz(vk_HOOK_auth_checker_t *pf, const char *const *predecessors,
                         const char *const *successors, int order, int type)
{
    count_per_conf(type);
    vk_hook_auth_checker(pf, predecessors, successors, order);
}

int vk_auth_internal_per_conf_hooks(void) { return auth_per_conf_hooks; }

// The count is independent of the hook arrays: forget_array does not touch it. It has to be
// cleared here before hooks are registered afresh, or old registrations would be counted again.
void vk_clear_auth_internal(void) { auth_per_conf_hooks = 0; }

} // extern "C"
