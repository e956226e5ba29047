// Registers two lock types and makes their locks, so the end-to-end tests
// see the Mutex directive act on real locks: GET /mutex locks and unlocks
// each in a child and tells which lock file and mechanism it got.
#include <cstring>

#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_mutex.h"
#include "vk_protocol.h"

// Two lock types pass through the configuration and child stages in one static table. pre_config
// registers their names, post_config makes a lock for each entry, child_init prepares those locks
// for use in the child, and handler takes and releases them to answer a request. The names in the
// table must match the registered ones, and an entry whose mutex is still null is skipped by
// child_init and reported as "none" by handler.
extern "C" vk_module mutextest_module;

namespace {

struct made_lock {
    const char *type;
    vkr_global_mutex *mutex;
    const char *fname;
};

made_lock locks[] = {{"vk-test-lock", nullptr, nullptr}, {"vk-test-file", nullptr, nullptr}};

int pre_config(vkr_pool *pconf, vkr_pool *, vkr_pool *)
{
    vk_mutex_register(pconf, "vk-test-lock", nullptr, VKR_LOCK_DEFAULT, VK_MUTEX_ALLOW_NONE);
    vk_mutex_register(pconf, "vk-test-file", nullptr, VKR_LOCK_FCNTL, 0);
    return VK_OK;
}

int post_config(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *s)
{
    for (made_lock &l : locks) {
        // The table is static while the locks come from pconf, so pointers left by an earlier
        // configuration must not survive into this one.
        l.mutex = nullptr;
        l.fname = nullptr;
        if (vk_global_mutex_create(&l.mutex, &l.fname, l.type, "t", s, pconf, 0) != VKR_SUCCESS)
            return VK_DONE;
    }
    return VK_OK;
}

void child_init(vkr_pool *pchild, vk_server *)
{
    for (made_lock &l : locks)
        if (l.mutex)
            vkr_global_mutex_child_init(&l.mutex, l.fname, pchild);
}

int handler(vk_request *r)
{
    if (!r->uri || strcmp(r->uri, "/mutex") != 0)
        return VK_DECLINED;
    vk_set_content_type(r, "text/plain");
    for (const made_lock &l : locks) {
        // Creation can succeed without a lock: vk-test-lock is registered with
        // VK_MUTEX_ALLOW_NONE.
        if (!l.mutex) {
            vk_rprintf(r, "%s none\n", l.type);
            continue;
        }
        const bool locked = vkr_global_mutex_lock(l.mutex) == VKR_SUCCESS;
        // Unlocking is tried only after a successful lock, so "failed" stands for either step
        // going wrong.
        const bool unlocked = locked && vkr_global_mutex_unlock(l.mutex) == VKR_SUCCESS;
        vk_rprintf(r, "%s %s %s %s\n", l.type, vkr_global_mutex_name(l.mutex),
                   l.fname ? l.fname : "-", unlocked ? "ok" : "failed");
    }
    return VK_OK;
}

void register_hooks(vkr_pool *)
{
    vk_hook_pre_config(pre_config, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_post_config(post_config, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_child_init(child_init, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_handler(handler, nullptr, nullptr, VK_HOOK_FIRST);
}

} // namespace

extern "C" {

vk_module mutextest_module = {
    VK_STANDARD_MODULE_STUFF("mod_mutextest.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    register_hooks,
};

} // extern "C"
