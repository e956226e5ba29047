// A module the end-to-end tests load with LoadModule to give a request
// environment variables: every name listed in its X-Test-Env request header
// (comma-separated) is set to "1" in the request's environment, as an early
// hook of a real module would.
#include <cstring>

#include "vk_config.h"
#include "vk_hooks.h"

extern "C" vk_module envtest_module;

namespace {

int set_env(vk_request *r)
{
    const char *names = vkr_table_get(r->request_headers, "X-Test-Env");
    while (names && *names) {
        const char *comma = strchr(names, ',');
        const size_t length = comma ? static_cast<size_t>(comma - names) : strlen(names);
        if (length)
            vkr_table_setn(r->env, vkr_pstrmemdup(r->pool, names, length), "1");
        names = comma ? comma + 1 : nullptr;
    }
    return VK_DECLINED;
}

void register_hooks(vkr_pool *)
{
    vk_hook_post_read_request(set_env, nullptr, nullptr, VK_HOOK_MIDDLE);
}

} // namespace

extern "C" {

vk_module envtest_module = {
    VK_STANDARD_MODULE_STUFF("mod_envtest.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    register_hooks,
};

} // extern "C"
