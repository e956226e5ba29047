// The event processing module: its name and the answers that do not depend
// on its configuration. The parent and child process model, the run hook
// and the directives are built on this record.
#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_mpm.h"

namespace {

const char *event_get_name(void) { return "event"; }

int event_query(int query_code, int *result, vkr_status *rv)
{
    *rv = VKR_SUCCESS;
    switch (query_code) {
    case VK_MQ_IS_THREADED:
        *result = VK_MQ_STATIC;
        break;
    case VK_MQ_IS_FORKED:
        *result = VK_MQ_DYNAMIC;
        break;
    case VK_MQ_IS_ASYNC:
        *result = 1;
        break;
    case VK_MQ_MIN_SPARE_CHILDREN:
    case VK_MQ_MAX_SPARE_CHILDREN:
        *result = 0;
        break;
    default:
        *rv = VKR_STATUS_NOT_IMPLEMENTED;
        break;
    }
    return VK_OK;
}

void event_hooks(vkr_pool *)
{
    vk_hook_mpm_query(event_query, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_mpm_get_name(event_get_name, nullptr, nullptr, VK_HOOK_MIDDLE);
}

} // namespace

extern "C" {

vk_module mpm_event_module = {
    VK_STANDARD_MODULE_STUFF("event.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    event_hooks,
};

} // extern "C"
