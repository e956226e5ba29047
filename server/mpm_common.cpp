// What the server asks of its processing module, through the hooks.
#include <cstring>

#include "vk_hooks.h"
#include "vk_mpm.h"

namespace {

// The processing module of the first configuration (kept in the global
// pool: it must survive every configuration generation).
const char *first_mpm_name = nullptr;

} // namespace

extern "C" {

vkr_status vk_mpm_query(int query_code, int *result)
{
    vkr_status rv = VKR_SUCCESS;
    if (vk_run_mpm_query(query_code, result, &rv) == VK_DECLINED)
        rv = VKR_STATUS_GENERAL;
    return rv;
}

const char *vk_show_mpm(void)
{
    const char *name = vk_run_mpm_get_name();
    return name ? name : "";
}

const char *vk_check_mpm(void)
{
    // A processing module is one that names itself.
    const vkr_array *named = vk_hook_get_mpm_get_name();
    if (!named || named->nelts == 0)
        return "No MPM loaded.";
    if (named->nelts > 1)
        return "More than one MPM loaded.";
    const char *name = vk_show_mpm();
    if (!first_mpm_name)
        first_mpm_name = vkr_pstrdup(vkr_pool_global(), name);
    else if (strcmp(first_mpm_name, name) != 0)
        return "The MPM cannot be changed during restart.";
    return nullptr;
}

} // extern "C"
