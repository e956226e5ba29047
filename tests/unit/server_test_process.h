// The process record as velkord's start-up builds it, for unit tests of
// the server library, and its teardown; shared test data helpers.
#ifndef VK_SERVER_TEST_PROCESS_H
#define VK_SERVER_TEST_PROCESS_H

#include <cstddef>
#include <random>
#include <string>

#include "vk_main.h"
#include "vkr_general.h"
#include "vkr_hooks.h"
#include "vkr_pools.h"

// argv ends with NULL and must outlive the process; its first word is the
// short name.
inline void start_test_process(vk_process *process, const char *const *argv)
{
    vkr_initialize();
    vkr_pool_create(&process->pool, nullptr);
    vkr_pool_create(&process->config_pool, process->pool);
    int argc = 0;
    while (argv[argc])
        ++argc;
    process->argc = argc;
    process->argv = argv;
    process->short_name = argv[0];
    vk_pglobal = process->pool;
}

inline void end_test_process(vk_process *process)
{
    vkr_hook_deregister_all();
    vkr_pool_destroy(process->pool);
    vk_pglobal = nullptr;
}

inline std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto &ch : s)
        ch = static_cast<char>(gen());
    return s;
}

#endif
