// A module the end-to-end tests load with LoadModule: the directive
// ProbeValue collects words, and a test_config hook prints them, so a test
// sees both that the directive ran and in which order the words arrived.
#include <cstdio>

#include "vk_config.h"
#include "vk_hooks.h"

extern "C" vk_module probe_module;

namespace {

struct probe_conf {
    vkr_array *values;
};

void *create_server_config(vkr_pool *p, vk_server *)
{
    auto *conf = static_cast<probe_conf *>(vkr_pcalloc(p, sizeof(probe_conf)));
    conf->values = vkr_array_make(p, 4, sizeof(const char *));
    return conf;
}

const char *add_value(vk_directive_ctx *ctx, void *, const char *word)
{
    auto *conf =
        static_cast<probe_conf *>(vk_get_module_config(ctx->server->module_config, &probe_module));
    vkr_array_push_as<const char *>(conf->values) = word;
    return nullptr;
}

void print_values(vkr_pool *p, vk_server *s)
{
    auto *conf = static_cast<probe_conf *>(vk_get_module_config(s->module_config, &probe_module));
    printf("probe: %s\n", vkr_array_pstrcat(p, conf->values, ' '));
    fflush(stdout);
}

void register_hooks(vkr_pool *)
{
    // Ordered by name: after the loader's own test_config report, although
    // its coarse position alone would put it first.
    static const char *const after_loader[] = {"vov_ud.c", nullptr};
    vk_hook_test_config(print_values, after_loader, nullptr, VK_HOOK_FIRST);
}

const vk_directive_def probe_cmds[] = {
    VK_INIT_ITERATE("ProbeValue", add_value, 0, VK_IN_SERVER, "words the probe module prints"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module probe_module = {
    VK_STANDARD_MODULE_STUFF("mod_probe.c"),
    nullptr,
    nullptr,
    nullptr,
    create_server_config,
    nullptr,
    probe_cmds,
    register_hooks,
};

} // extern "C"
