// The modules built into the server, in the order they are numbered: the
// core is always index 0.
#include "vk_module.h"

extern "C" {

extern vk_module core_module;
extern vk_module so_module;
extern vk_module http_module;
extern vk_module mpm_event_module;

vk_module *vk_prelinked_modules[] = {&core_module, &so_module, &http_module, &mpm_event_module,
                                     nullptr};

vk_module *vk_preloaded_modules[] = {&core_module, &so_module, &http_module, &mpm_event_module,
                                     nullptr};

const vk_module_symbol vk_prelinked_module_symbols[] = {
    {"core_module", &core_module},
    {"so_module", &so_module},
    {"http_module", &http_module},
    {"mpm_event_module", &mpm_event_module},
    {nullptr, nullptr},
};

} // extern "C"
