// The module registry, configuration vectors and their merging, per-module
// log levels, and data kept across configuration generations.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server_test_process.h"
#include "vk_hooks.h"
#include "vk_main.h"

// Each case runs against a process that the fixture starts and ends, with the built-in modules
// linked in and the merge counter at zero. The cases call the C interface and then compare return
// values with the globals it works on, such as vk_loaded_modules, vk_conftree and vk_main_state.
// The registry holds pointers to the module records it is given, so a case that adds its own local
// records removes them before it returns, last added first. Cases that set globals directly put
// them back at the end.
extern "C" vk_module core_module, so_module, http_module, mpm_event_module;

namespace {

int merges = 0;

// Stands in for a module's merge function. The result keeps the argument order visible, "base" and
// "over" giving "base+over", and merges tells whether a call happened at all. The final nullptr
// ends the variable argument list.
void *merge_tag(vkr_pool *p, void *base, void *overlay)
{
    ++merges;
    return vkr_pstrcat(p, static_cast<char *>(base), "+", static_cast<char *>(overlay), nullptr);
}

vk_module module_with(const char *name, void *(*dir_merge)(vkr_pool *, void *, void *),
                      void *(*server_merge)(vkr_pool *, void *, void *))
{
    return {VK_STANDARD_MODULE_STUFF(name),
            nullptr,
            nullptr,
            dir_merge,
            nullptr,
            server_merge,
            nullptr,
            nullptr};
}

class ModuleRegistry : public ::testing::Test {
protected:
    vk_process process{};
    // Borrowed from process, so usable only between SetUp and TearDown.
    vkr_pool *pconf = nullptr;

    void SetUp() override
    {
        static const char *const argv[] = {"modules", nullptr};
        start_test_process(&process, argv);
        pconf = process.config_pool;
        // A null return means success, as with vk_add_module. If this fails, the test body is
        // skipped but TearDown still runs.
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        merges = 0;
    }

    void TearDown() override { end_test_process(&process); }

    void **slots(vk_config_vector *v) { return reinterpret_cast<void **>(v); }
};

TEST_F(ModuleRegistry, BuiltInModules)
{
    EXPECT_EQ(vk_total_modules(), 4);
    // Four built-in modules plus the 256 that can be added, as the limit test below shows, make
    // 260; the maximum is one more. Until pre-config runs, vectors have this full length.
    EXPECT_EQ(vk_max_modules(), 261);
    EXPECT_EQ(vk_conf_vector_length(), 261);
    const vk_module *expected[] = {&core_module, &so_module, &http_module, &mpm_event_module};
    const char *short_names[] = {"core", "so", "http", "mpm_event"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(vk_loaded_modules[i], expected[i]);
        EXPECT_EQ(expected[i]->index, i);
        EXPECT_STREQ(vk_find_module_short_name(i), short_names[i]);
    }
    // A null entry follows the last loaded module, so the list can be walked without its count.
    EXPECT_EQ(vk_loaded_modules[4], nullptr);
    // Indexes on either side of the valid range, 261 being the first one past the end, give null.
    EXPECT_EQ(vk_find_module_short_name(-1), nullptr);
    EXPECT_EQ(vk_find_module_short_name(261), nullptr);
    // The lookup goes by the stored file name, not by the symbol or short name.
    EXPECT_EQ(vk_find_linked_module("vov_ud.c"), &so_module);
    EXPECT_EQ(vk_find_linked_module("so_module"), nullptr);
    EXPECT_EQ(vk_top_module, &mpm_event_module); // the last one added comes first

    testing::internal::CaptureStdout();
    vk_show_modules();
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Compiled in modules:\n  core.c\n  vov_ud.c\n  http_core.c\n  event.c\n");
}

TEST_F(ModuleRegistry, VectorLengthShrinksAtPreConfigUntilTeardown)
{
    vkr_pool *ptemp = nullptr;
    vkr_pool_create(&ptemp, pconf);
    vkr_hook_sort_all();
    ASSERT_EQ(vk_run_pre_config(pconf, pconf, ptemp), VK_OK);
    // Now only the loaded modules count, down from 261.
    EXPECT_EQ(vk_conf_vector_length(), 4);
    // This drops every hook, so the loop below has to register those of the built-in modules again
    // before the second pre-config run.
    vkr_hook_deregister_all();
    vkr_pool_clear(pconf);
    EXPECT_EQ(vk_conf_vector_length(), 261);

    // Reserved slots count.
    for (vk_module **m = vk_prelinked_modules; *m; ++m)
        vk_register_hooks(*m, pconf);
    vk_reserve_module_slots(2);
    vkr_hook_sort_all();
    ASSERT_EQ(vk_run_pre_config(pconf, pconf, pconf), VK_OK);
    // Four loaded modules plus the two reserved slots.
    EXPECT_EQ(vk_conf_vector_length(), 6);
}

TEST_F(ModuleRegistry, SlotsReservedPerDirectiveInTheTree)
{
    // <Outer> { LoadModule, <Inner> { loadmodule } }, LoadModule
    vk_config_node outer{}, first{}, inner{}, nested{}, last{};
    outer.directive = "<Outer";
    first.directive = "LoadModule";
    inner.directive = "<Inner";
    nested.directive = "loadmodule";
    last.directive = "LoadModule";
    outer.first_child = &first;
    // The nested node has no next, so the way from it to the last node leads up through the parent
    // links to outer.next.
    first.parent = &outer;
    first.next = &inner;
    inner.parent = &outer;
    inner.first_child = &nested;
    nested.parent = &inner;
    outer.next = &last;
    vk_conftree = &outer;
    vk_reserve_module_slots_directive("LOADMODULE");
    // The nodes are locals, so the global must not keep pointing at them.
    vk_conftree = nullptr;
    vkr_hook_sort_all();
    ASSERT_EQ(vk_run_pre_config(pconf, pconf, pconf), VK_OK);
    // Three nodes match: one inside Outer, one inside Inner and one at the top level. Case is
    // ignored, since the name is asked for in capitals and one node has it in small letters.
    EXPECT_EQ(vk_conf_vector_length(), 4 + 3);
}

TEST_F(ModuleRegistry, DynamicModulesAndTheirLimit)
{
    std::vector<vk_module> many(257, module_with("dir/sub\\dyn.c", nullptr, nullptr));
    for (int i = 0; i < 256; ++i)
        ASSERT_EQ(vk_add_module(&many[i], pconf, nullptr), nullptr) << i;
    EXPECT_EQ(many[0].index, 4);
    EXPECT_EQ(many[255].index, 259);
    EXPECT_STREQ(many[0].name, "dyn.c");
    // Refused before its name is cut to the file name.
    EXPECT_STREQ(
        vk_add_module(&many[256], pconf, nullptr),
        "Module \"dir/sub\\dyn.c\" could not be loaded, because the dynamic module limit was "
        "reached. Please increase DYNAMIC_MODULE_LIMIT and recompile.");
    EXPECT_EQ(many[256].index, -1);
    for (int i = 255; i >= 0; --i)
        vk_remove_module(&many[i]);
    EXPECT_EQ(vk_total_modules(), 4);
    EXPECT_EQ(many[0].index, -1);

    // Removing what is not there only logs.
    testing::internal::CaptureStderr();
    vk_remove_module(&many[0]);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(
                  "VQ00525: Cannot remove module dyn.c: not found in module list"),
              std::string::npos);
    EXPECT_EQ(vk_total_modules(), 4);
}

TEST_F(ModuleRegistry, IncompatibleInterfaceIsRefusedWhateverTheMinor)
{
    for (int minor : {0, 11, 99}) {
        vk_module m = module_with("old.c", nullptr, nullptr);
        m.interface_major = 20111130;
        m.interface_minor = minor;
        // The message names the module by its file name, not by the symbol passed in, and shows
        // only the major numbers.
        EXPECT_STREQ(vk_add_module(&m, pconf, "old_module"),
                     "Module \"old.c\" is not compatible with this version of Velkor (found "
                     "20111130, need 20120211). Please contact the vendor for the correct "
                     "version.");
        EXPECT_EQ(m.index, -1);
    }
    EXPECT_EQ(vk_total_modules(), 4);
}

TEST_F(ModuleRegistry, LoadedModuleList)
{
    vk_module a = module_with("a.c", nullptr, nullptr), b = module_with("b.c", nullptr, nullptr);
    ASSERT_EQ(vk_add_loaded_module(&a, pconf, "a_module"), nullptr);
    ASSERT_EQ(vk_add_loaded_module(&b, pconf, "b_module"), nullptr);
    // The built-in modules fill entries 0 to 3, so these two take the next ones.
    EXPECT_EQ(vk_loaded_modules[4], &a);
    EXPECT_EQ(vk_loaded_modules[5], &b);
    EXPECT_STREQ(vk_find_module_short_name(a.index), "a");
    vk_remove_loaded_module(&b);
    vk_remove_loaded_module(&a);
    EXPECT_EQ(vk_loaded_modules[4], nullptr);
    EXPECT_EQ(vk_total_modules(), 4);
}

TEST_F(ModuleRegistry, MergingDirectoryVectors)
{
    vk_module merging = module_with("merging.c", merge_tag, nullptr);
    vk_module plain = module_with("plain.c", nullptr, nullptr);
    ASSERT_EQ(vk_add_module(&merging, pconf, nullptr), nullptr);
    ASSERT_EQ(vk_add_module(&plain, pconf, nullptr), nullptr);
    vk_config_vector *base = vk_create_per_dir_config(pconf);
    vk_config_vector *overlay = vk_create_per_dir_config(pconf);
    char base_text[] = "base", overlay_text[] = "over";

    // Only the overlay: taken unchanged, no merge call.
    vk_set_module_config(overlay, &merging, overlay_text);
    vk_config_vector *merged = vk_merge_per_dir_configs(pconf, base, overlay);
    EXPECT_EQ(vk_get_module_config(merged, &merging), overlay_text);
    EXPECT_EQ(merges, 0);
    // Both: merged into a new object.
    vk_set_module_config(base, &merging, base_text);
    merged = vk_merge_per_dir_configs(pconf, base, overlay);
    EXPECT_STREQ(static_cast<char *>(vk_get_module_config(merged, &merging)), "base+over");
    EXPECT_EQ(merges, 1);
    // Without a merge function the overlay wins; without an overlay, the base.
    vk_set_module_config(base, &plain, base_text);
    EXPECT_EQ(vk_get_module_config(vk_merge_per_dir_configs(pconf, base, overlay), &plain),
              base_text);
    vk_set_module_config(overlay, &plain, overlay_text);
    EXPECT_EQ(vk_get_module_config(vk_merge_per_dir_configs(pconf, base, overlay), &plain),
              overlay_text);
    EXPECT_NE(merged, overlay);

    vk_remove_module(&plain);
    vk_remove_module(&merging);
}

TEST_F(ModuleRegistry, MergingServerVectors)
{
    vk_module merging = module_with("merging.c", nullptr, merge_tag);
    vk_module plain = module_with("plain.c", nullptr, nullptr);
    ASSERT_EQ(vk_add_module(&merging, pconf, nullptr), nullptr);
    ASSERT_EQ(vk_add_module(&plain, pconf, nullptr), nullptr);
    vk_config_vector *main_vec = vk_create_per_dir_config(pconf);
    vk_config_vector *virt = vk_create_per_dir_config(pconf);
    char m1[] = "main", v1[] = "virt", m2[] = "main-plain", v2[] = "virt-plain";
    vk_set_module_config(main_vec, &merging, m1);
    vk_set_module_config(virt, &merging, v1);
    vk_set_module_config(main_vec, &plain, m2);
    // Unlike the directory merge, this one writes its result into the second vector.
    vk_merge_server_configs(pconf, main_vec, virt);
    EXPECT_STREQ(static_cast<char *>(vk_get_module_config(virt, &merging)), "main+virt");
    EXPECT_EQ(vk_get_module_config(virt, &plain), m2);
    vk_set_module_config(virt, &plain, v2);
    // The merging slot already holds "main+virt" and is merged once more, to "main+main+virt", so
    // only the plain slot is checked after this.
    vk_merge_server_configs(pconf, main_vec, virt);
    EXPECT_EQ(vk_get_module_config(virt, &plain), v2);

    vk_remove_module(&plain);
    vk_remove_module(&merging);
}

TEST_F(ModuleRegistry, LogLevels)
{
    vk_log_levels *unset = vk_new_log_config(pconf, nullptr);
    EXPECT_EQ(unset->log_level, VK_LOG_LEVEL_UNSET);
    EXPECT_EQ(unset->module_levels, nullptr);
    // The first per-module level fills the array by the record's level.
    vk_set_module_loglevel(pconf, unset, 2, VK_LOG_DEBUG);
    EXPECT_EQ(unset->module_levels[1], VK_LOG_LEVEL_UNSET);
    EXPECT_EQ(unset->module_levels[2], VK_LOG_DEBUG);

    // This record has a level, so its untouched entries become VK_LOG_LEVEL_NONE instead of unset.
    // Lookups of such an entry, or of index -1, fall back to the record's own level.
    vk_log_levels base{nullptr, VK_LOG_WARNING};
    vk_set_module_loglevel(pconf, &base, 1, VK_LOG_INFO);
    vk_set_module_loglevel(pconf, &base, 2, VK_LOG_ERR);
    EXPECT_EQ(base.module_levels[0], VK_LOG_LEVEL_NONE);
    EXPECT_EQ(vk_get_module_loglevel(&base, 1), VK_LOG_INFO);
    EXPECT_EQ(vk_get_module_loglevel(&base, 0), VK_LOG_WARNING);
    EXPECT_EQ(vk_get_module_loglevel(&base, -1), VK_LOG_WARNING);

    // An unset overlay takes the level and fills its unset entries.
    vk_merge_log_config(&base, unset);
    EXPECT_EQ(unset->log_level, VK_LOG_WARNING);
    EXPECT_EQ(unset->module_levels[1], VK_LOG_INFO);
    // The overlay's own entry wins over the base's VK_LOG_ERR.
    EXPECT_EQ(unset->module_levels[2], VK_LOG_DEBUG);
    // Without an array of its own it shares the base's.
    vk_log_levels *bare = vk_new_log_config(pconf, nullptr);
    vk_merge_log_config(&base, bare);
    EXPECT_EQ(bare->module_levels, base.module_levels);
    // A set level takes nothing from the base; its -2 entries stay.
    vk_log_levels *set = vk_new_log_config(pconf, nullptr);
    vk_set_module_loglevel(pconf, set, 3, VK_LOG_TRACE2);
    // Set only after the array exists. Had the level come first, the other entries would have been
    // filled with VK_LOG_LEVEL_NONE, and the check for unset ones below would fail.
    set->log_level = VK_LOG_ERR;
    vk_merge_log_config(&base, set);
    EXPECT_EQ(set->module_levels[1], VK_LOG_LEVEL_UNSET);
    EXPECT_EQ(vk_get_module_loglevel(set, 1), VK_LOG_ERR);
    EXPECT_EQ(vk_get_module_loglevel(set, 3), VK_LOG_TRACE2);

    vk_log_levels *copy = vk_new_log_config(pconf, &base);
    // The copy has its own array, so resetting its entries leaves the base's as they were.
    EXPECT_NE(copy->module_levels, base.module_levels);
    EXPECT_EQ(copy->module_levels[1], VK_LOG_INFO);
    vk_reset_module_loglevels(copy, VK_LOG_LEVEL_NONE);
    EXPECT_EQ(vk_get_module_loglevel(copy, 1), VK_LOG_WARNING);
    EXPECT_EQ(base.module_levels[1], VK_LOG_INFO);

    // Requests use their own levels, else the connection's, else the server's.
    vk_server s{};
    // A plain struct copy, so the server shares the base's array.
    s.log = base;
    vk_conn c{};
    c.home_server = &s;
    vk_request r{};
    r.conn = &c;
    r.server = &s;
    EXPECT_EQ(vk_get_request_module_loglevel(&r, 1), VK_LOG_INFO);
    c.log_override = set;
    // The override's entry 1 is unset, so its general level applies; the server's VK_LOG_INFO is
    // not consulted.
    EXPECT_EQ(vk_get_request_module_loglevel(&r, 1), VK_LOG_ERR);
    r.log_config = copy;
    EXPECT_EQ(vk_get_request_module_loglevel(&r, 1), VK_LOG_WARNING);
    // A lookup by connection ignores the request's own levels.
    EXPECT_EQ(vk_get_conn_module_loglevel(&c, 3), VK_LOG_TRACE2);
}

TEST_F(ModuleRegistry, RetainedDataOutlivesTheConfiguration)
{
    EXPECT_EQ(vk_retained_data_get("test-retained"), nullptr);
    auto *block = static_cast<unsigned char *>(vk_retained_data_create("test-retained", 40));
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(block[i], 0);
    block[0] = 7;
    vkr_hook_deregister_all();
    vkr_pool_clear(pconf);
    // The same address comes back, so the block was not freed or made anew when the configuration
    // pool was cleared.
    EXPECT_EQ(vk_retained_data_get("test-retained"), block);
}

TEST_F(ModuleRegistry, StateQuery)
{
    vk_main_state = VK_MAIN_CONFIG_CREATE;
    vk_run_mode = VK_RUN_TEST;
    vk_config_generation = 3;
    EXPECT_EQ(vk_state_query(VK_SQ_MAIN_STATE), VK_MAIN_CONFIG_CREATE);
    EXPECT_EQ(vk_state_query(VK_SQ_RUN_MODE), VK_RUN_TEST);
    EXPECT_EQ(vk_state_query(VK_SQ_CONFIG_GEN), 3);
    // An unknown query code gives -1. This 3 is a code and has nothing to do with the generation
    // number set above.
    EXPECT_EQ(vk_state_query(3), -1);
    // These globals are not part of the fixture, so they are put back by hand for the cases that
    // follow.
    vk_main_state = VK_MAIN_STARTUP;
    vk_run_mode = VK_RUN_UNKNOWN;
    vk_config_generation = 0;
}

} // namespace
