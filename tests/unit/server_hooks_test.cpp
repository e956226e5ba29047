// The hook catalogue: ordering of registrations and the three run
// disciplines with their declined values.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vk_hooks.h"
#include "vk_main.h"

namespace {

std::vector<std::string> trace;

class HookCatalogue : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        vkr_hook_global_pool = pool;
        vk_clear_auth_internal();
        trace.clear();
    }

    void TearDown() override
    {
        vkr_hook_deregister_all();
        vkr_pool_destroy(pool);
        vkr_hook_global_pool = nullptr;
        vkr_hook_debug_current = nullptr;
    }

    // Register as if from the module with that source name.
    template <class Register>
    void as(const char *registrant, Register reg)
    {
        vkr_hook_debug_current = registrant;
        reg();
    }
};

template <int Result>
int fixup(vk_request *)
{
    trace.push_back("fixup" + std::to_string(Result));
    return Result;
}

int named(const char *name, int result)
{
    trace.emplace_back(name);
    return result;
}

int core_open_logs(vkr_pool *, vkr_pool *, vkr_pool *, vk_server *) { return named("core", VK_OK); }
int event_open_logs(vkr_pool *, vkr_pool *, vkr_pool *, vk_server *)
{
    return named("event", VK_OK);
}
int late_open_logs(vkr_pool *, vkr_pool *, vkr_pool *, vk_server *) { return named("late", VK_OK); }
int first_open_logs(vkr_pool *, vkr_pool *, vkr_pool *, vk_server *)
{
    return named("first", VK_OK);
}

TEST_F(HookCatalogue, OrderValuesThenNamedPredecessorsAndSuccessors)
{
    static const char *const before_core[] = {"core.c", nullptr};
    as("core.c", [] { vk_hook_open_logs(core_open_logs, nullptr, nullptr, VK_HOOK_VERY_FIRST); });
    // Same order value, registered later, but it names the core as successor.
    as("event.c",
       [] { vk_hook_open_logs(event_open_logs, nullptr, before_core, VK_HOOK_VERY_FIRST); });
    as("mod_late.c", [] { vk_hook_open_logs(late_open_logs, nullptr, nullptr, VK_HOOK_LAST); });
    as("mod_a.c", [] { vk_hook_open_logs(first_open_logs, nullptr, nullptr, VK_HOOK_FIRST); });
    EXPECT_EQ(vk_hook_get_open_logs()->nelts, 4);
    vkr_hook_sort_all();
    EXPECT_EQ(vk_run_open_logs(pool, pool, pool, nullptr), VK_OK);
    EXPECT_EQ(trace, (std::vector<std::string>{"event", "core", "first", "late"}));

    // The earliest order value, but it waits for mod_late.c.
    static const char *const needs_late[] = {"mod_late.c", nullptr};
    trace.clear();
    as("mod_b.c",
       [] { vk_hook_open_logs(first_open_logs, needs_late, nullptr, VK_HOOK_VERY_FIRST); });
    vkr_hook_sort_all();
    EXPECT_EQ(vk_run_open_logs(pool, pool, pool, nullptr), VK_OK);
    EXPECT_EQ(trace, (std::vector<std::string>{"event", "core", "first", "late", "first"}));
}

TEST_F(HookCatalogue, RunAll)
{
    EXPECT_EQ(vk_hook_get_fixups(), nullptr);
    EXPECT_EQ(vk_run_fixups(nullptr), VK_OK);
    vk_hook_fixups(fixup<VK_DECLINED>, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_fixups(fixup<VK_OK>, nullptr, nullptr, VK_HOOK_MIDDLE);
    EXPECT_EQ(vk_run_fixups(nullptr), VK_OK);
    vk_hook_fixups(fixup<500>, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_fixups(fixup<VK_DONE>, nullptr, nullptr, VK_HOOK_MIDDLE);
    trace.clear();
    EXPECT_EQ(vk_run_fixups(nullptr), 500);
    EXPECT_EQ(trace, (std::vector<std::string>{"fixup-1", "fixup0", "fixup500"}));
}

int handler_declines(vk_request *) { return named("declines", VK_DECLINED); }
int handler_ok(vk_request *) { return named("ok", VK_OK); }
int handler_404(vk_request *) { return named("404", 404); }
vkr_status timed(vkr_time, vk_mpm_callback_fn *, void *) { return VKR_STATUS_NOT_IMPLEMENTED; }
vkr_status timed_ok(vkr_time, vk_mpm_callback_fn *, void *) { return VKR_SUCCESS; }
const char *no_name() { return nullptr; }
const char *a_name() { return "event"; }
vkr_port no_port(const vk_request *) { return 0; }
vkr_port port_8080(const vk_request *) { return 8080; }

TEST_F(HookCatalogue, RunFirstAndItsDeclinedValues)
{
    EXPECT_EQ(vk_run_handler(nullptr), VK_DECLINED);
    EXPECT_EQ(vk_run_mpm_register_timed_callback(0, nullptr, nullptr), 70023);
    EXPECT_EQ(vk_run_insert_network_bucket(nullptr, nullptr, nullptr), 122000);
    EXPECT_EQ(vk_run_mpm_get_name(), nullptr);
    EXPECT_EQ(vk_run_default_port(nullptr), 0);

    vk_hook_handler(handler_declines, nullptr, nullptr, VK_HOOK_FIRST);
    EXPECT_EQ(vk_run_handler(nullptr), VK_DECLINED);
    vk_hook_handler(handler_404, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_handler(handler_ok, nullptr, nullptr, VK_HOOK_LAST);
    vkr_hook_sort_all();
    trace.clear();
    EXPECT_EQ(vk_run_handler(nullptr), 404);
    EXPECT_EQ(trace, (std::vector<std::string>{"declines", "404"}));

    vk_hook_mpm_register_timed_callback(timed, nullptr, nullptr, VK_HOOK_FIRST);
    EXPECT_EQ(vk_run_mpm_register_timed_callback(0, nullptr, nullptr), 70023);
    vk_hook_mpm_register_timed_callback(timed_ok, nullptr, nullptr, VK_HOOK_MIDDLE);
    EXPECT_EQ(vk_run_mpm_register_timed_callback(0, nullptr, nullptr), VKR_SUCCESS);

    vk_hook_mpm_get_name(no_name, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_mpm_get_name(a_name, nullptr, nullptr, VK_HOOK_MIDDLE);
    EXPECT_STREQ(vk_run_mpm_get_name(), "event");
    vk_hook_default_port(no_port, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_default_port(port_8080, nullptr, nullptr, VK_HOOK_MIDDLE);
    EXPECT_EQ(vk_run_default_port(nullptr), 8080);
}

void init_a(vkr_pool *, vk_server *) { trace.emplace_back("a"); }
void init_b(vkr_pool *, vk_server *) { trace.emplace_back("b"); }

TEST_F(HookCatalogue, VoidRunsEveryFunction)
{
    vk_run_child_init(pool, nullptr);
    vk_hook_child_init(init_b, nullptr, nullptr, VK_HOOK_LAST);
    vk_hook_child_init(init_a, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_child_init(init_b, nullptr, nullptr, VK_HOOK_FIRST);
    vkr_hook_sort_all();
    vk_run_child_init(pool, nullptr);
    EXPECT_EQ(trace, (std::vector<std::string>{"a", "b", "b"}));
}

TEST_F(HookCatalogue, DeregisteringAndClearingForgetRegistrations)
{
    vk_hook_handler(handler_ok, nullptr, nullptr, VK_HOOK_MIDDLE);
    EXPECT_EQ(vk_run_handler(nullptr), VK_OK);
    vkr_hook_deregister_all();
    EXPECT_EQ(vk_hook_get_handler(), nullptr);
    EXPECT_EQ(vk_run_handler(nullptr), VK_DECLINED);

    // A pool cleared without deregistering takes its arrays along.
    vk_hook_handler(handler_ok, nullptr, nullptr, VK_HOOK_MIDDLE);
    vkr_hook_sort_all();
    vkr_pool_clear(pool);
    EXPECT_EQ(vk_hook_get_handler(), nullptr);
    vk_hook_handler(handler_404, nullptr, nullptr, VK_HOOK_MIDDLE);
    EXPECT_EQ(vk_run_handler(nullptr), 404);
}

TEST_F(HookCatalogue, RegistrationRecords)
{
    static const char *const pre[] = {"x.c", nullptr};
    as("mod_r.c", [] { vk_hook_handler(handler_ok, pre, nullptr, VK_HOOK_LAST); });
    const vkr_array *hooks = vk_hook_get_handler();
    ASSERT_NE(hooks, nullptr);
    ASSERT_EQ(hooks->nelts, 1);
    const auto &entry = vkr_array_elts<vkr_hook_entry>(hooks)[0];
    EXPECT_EQ(entry.function, reinterpret_cast<vkr_hook_fn>(handler_ok));
    EXPECT_STREQ(entry.name, "mod_r.c");
    EXPECT_EQ(entry.predecessors, pre);
    EXPECT_EQ(entry.successors, nullptr);
    EXPECT_EQ(entry.order, VK_HOOK_LAST);
}

int check(vk_request *) { return VK_OK; }

TEST_F(HookCatalogue, AccessWrappersCountPerDirectoryChecks)
{
    vk_hook_check_access(check, nullptr, nullptr, VK_HOOK_MIDDLE, VK_AUTH_INTERNAL_PER_CONF);
    vk_hook_check_access_ex(check, nullptr, nullptr, VK_HOOK_MIDDLE, VK_AUTH_INTERNAL_PER_URI);
    vk_hook_check_authn(check, nullptr, nullptr, VK_HOOK_MIDDLE, 0x10 | VK_AUTH_INTERNAL_PER_CONF);
    vk_hook_check_authz(check, nullptr, nullptr, VK_HOOK_MIDDLE, VK_AUTH_INTERNAL_PER_URI);
    EXPECT_EQ(vk_auth_internal_per_conf_hooks(), 2);
    EXPECT_EQ(vk_hook_get_access_checker()->nelts, 1);
    EXPECT_EQ(vk_hook_get_access_checker_ex()->nelts, 1);
    EXPECT_EQ(vk_hook_get_check_user_id()->nelts, 1);
    EXPECT_EQ(vk_hook_get_auth_checker()->nelts, 1);
    vk_clear_auth_internal();
    EXPECT_EQ(vk_auth_internal_per_conf_hooks(), 0);
}

} // namespace
