// Hook sorting by order number and by named predecessors and successors,
// the registry of hook arrays, optional functions and optional hooks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vkr_hooks.h"

namespace {

// Covers hook sorting, the registry of arrays, functions and hooks looked up by name, and the
// debug output. For the sorting tests, make() turns rows into hook entries, each with its own
// function f<N>, and order_of() maps the functions back to tags, so an expected order is a string
// such as "b a". The hook library keeps its pool, current module name and debug switch in globals,
// which SetUp points at the fresh pool or resets, so that no test inherits them from another.
struct HooksTest : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        vkr_hook_global_pool = pool;
        vkr_hook_debug_current = nullptr;
        vkr_hook_debug_enabled = 0;
    }
    void TearDown() override
    {
        vkr_hook_deregister_all();
        vkr_hook_global_pool = nullptr;
        vkr_hook_debug_current = nullptr;
        vkr_hook_debug_enabled = 0;
        vkr_pool_destroy(pool);
        vkr_terminate();
    }

    // One entry; its tag names it in results (through its function).
    struct row {
        const char *tag;
        // The name that pre and succ of other rows refer to; several rows may share it.
        const char *module;
        // Lower numbers run earlier, unless named neighbours demand otherwise.
        int order;
        // Modules in pre run before this entry, modules in succ after it.
        std::vector<const char *> pre, succ;
    };

    // Entries hold raw pointers into these inner vectors. When the outer vector grows it moves the
    // inner ones, which keep their buffers, so pointers handed out earlier stay valid.
    std::vector<std::vector<const char *>> lists; // keeps NULL-terminated name lists alive
    // The tag at index i belongs to the entry that got function_for(i). The list keeps growing
    // over all make() calls of a test.
    std::vector<std::string> tags;

    // An entry without names gets a null pointer, not a list holding only the terminator.
    const char *const *names(const std::vector<const char *> &v)
    {
        if (v.empty())
            return nullptr;
        lists.push_back(v);
        lists.back().push_back(nullptr);
        return lists.back().data();
    }

    vkr_array *make(const std::vector<row> &rows)
    {
        vkr_array *a = vkr_array_make(pool, 1, sizeof(vkr_hook_entry));
        for (const row &s : rows) {
            auto &e = vkr_array_push_as<vkr_hook_entry>(a);
            tags.emplace_back(s.tag);
            // The tag was just added, so size() - 1 is this row's index: the first row of a test
            // gets f<0>, the second f<1>.
            e.function = function_for(tags.size() - 1);
            e.name = s.module;
            e.predecessors = names(s.pre);
            e.successors = names(s.succ);
            e.order = s.order;
        }
        return a;
    }

    // Distinct functions to tell the entries apart.
    template <int N>
    static void f()
    {
    }
    // The functions do nothing and differ only by address. The entry at index 16 shares f<0> with
    // the one at index 0.
    static vkr_hook_fn function_for(size_t i)
    {
        static const vkr_hook_fn fns[] = {f<0>, f<1>, f<2>,  f<3>,  f<4>,  f<5>,  f<6>,  f<7>,
                                          f<8>, f<9>, f<10>, f<11>, f<12>, f<13>, f<14>, f<15>};
        return fns[i % 16];
    }
    // Searches from the newest tag down, so with 20 tags f<1> means index 17 and no longer index
    // 1. An array must therefore be turned into a string before 16 more entries are made. The
    // sorting table creates 23 entries in total, but each case is checked before the next one is
    // built.
    std::string tag_of(vkr_hook_fn fn) const
    {
        // The latest entries win: functions repeat every 16 entries.
        for (size_t i = tags.size(); i-- > 0;)
            if (function_for(i) == fn)
                return tags[i];
        return "?";
    }

    std::string order_of(const vkr_array *a) const
    {
        std::string s;
        const auto *e = vkr_array_elts<vkr_hook_entry>(a);
        for (int i = 0; i < a->nelts; ++i)
            s += (i ? " " : "") + tag_of(e[i].function);
        return s;
    }
};

TEST_F(HooksTest, SortHonoursOrderAndNamedNeighbours)
{
    // Names outrank numbers. In the third case "a" has order -10 but must wait for "b" at 30, so
    // "x" at 0 goes first and the result is "x b a". In the fourth, "after" has order 0 yet waits
    // for both entries of m.c, at 10 and 20. In the chain all orders are equal, so the names alone
    // reverse the registration order.
    const struct {
        const char *what;
        std::vector<row> in;
        const char *out;
    } cases[] = {
        {"by order, registration order among equals",
         {{"a", "m1.c", 20, {}, {}},
          {"b", "m2.c", -10, {}, {}},
          {"c", "m3.c", 10, {}, {}},
          {"d", "m4.c", 0, {}, {}},
          {"e", "m5.c", 30, {}, {}},
          {"f", "m6.c", 10, {}, {}},
          {"g", "m7.c", 10, {}, {}}},
         "b d c f g a e"},
        {"a successor runs later although registered first at the same order",
         {{"core", "core.c", -10, {}, {}}, {"event", "event.c", -10, {}, {"core.c"}}},
         "event core"},
        {"a predecessor runs first even with a later order number",
         {{"a", "a.c", -10, {"b.c"}, {}}, {"x", "x.c", 0, {}, {}}, {"b", "b.c", 30, {}, {}}},
         "x b a"},
        {"every entry of a named module counts",
         {{"m1", "m.c", 10, {}, {}},
          {"after", "z.c", 0, {"m.c"}, {}},
          {"m2", "m.c", 20, {}, {}},
          {"free", "f.c", 0, {}, {}}},
         "free m1 m2 after"},
        {"names nobody registered are ignored",
         {{"a", "a.c", 10, {"ghost.c"}, {"nobody.c"}}, {"b", "b.c", 0, {}, {}}},
         "b a"},
        {"a module naming itself is not a cycle",
         {{"a1", "a.c", 10, {"a.c"}, {}}, {"a2", "a.c", 0, {}, {"a.c"}}},
         "a2 a1"},
        {"chains",
         {{"c", "c.c", 10, {"b.c"}, {}}, {"b", "b.c", 10, {"a.c"}, {}}, {"a", "a.c", 10, {}, {}}},
         "a b c"},
    };
    for (const auto &c : cases) {
        vkr_array *in = make(c.in);
        // Taken before sorting, to show that vkr_hook_sort leaves its input as it was and hands
        // back the sorted order separately.
        const std::string before = order_of(in);
        vkr_array *out = vkr_hook_sort(in, "test");
        EXPECT_EQ(order_of(out), c.out) << c.what;
        EXPECT_EQ(order_of(in), before) << "input changed: " << c.what;
        // Sorting a sorted array changes nothing.
        EXPECT_EQ(order_of(vkr_hook_sort(out, "test")), c.out) << c.what;
    }
}

TEST_F(HooksTest, CyclesEndAndTheirMembersStayTogetherInOrder)
{
    // In the ring, "p" has order 20 but names a.c as successor, so it precedes the whole ring; "q"
    // has order 0 but needs c.c, so it follows. The members a, b and c share order 10 and come out
    // in the order they were registered.
    const struct {
        const char *what;
        std::vector<row> in;
        const char *out;
    } cases[] = {
        {"two entries naming each other",
         {{"x", "x.c", 0, {"y.c"}, {}}, {"z", "z.c", 10, {}, {}}, {"y", "y.c", 0, {"x.c"}, {}}},
         "x y z"},
        // The ring c->a->b->c sits between p (before a) and q (after c).
        {"a ring of three with neighbours",
         {{"q", "q.c", 0, {"c.c"}, {}},
          {"a", "a.c", 10, {"c.c"}, {}},
          {"b", "b.c", 10, {"a.c"}, {}},
          {"c", "c.c", 10, {"b.c"}, {}},
          {"p", "p.c", 20, {}, {"a.c"}},
          {"free", "f.c", 30, {}, {}}},
         "p a b c q free"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(order_of(vkr_hook_sort(make(c.in), "test")), c.out) << c.what;
}

TEST_F(HooksTest, SortAllSortsRegisteredArraysAndDeregisterEmptiesThem)
{
    vkr_array *first = make({{"late", "l.c", 30, {}, {}}, {"early", "e.c", -10, {}, {}}});
    // Both orders are 0, so only the named predecessor can put "a" first.
    vkr_array *second = make({{"b", "b.c", 0, {"a.c"}, {}}, {"a", "a.c", 0, {}, {}}});
    vkr_array *unregistered = make({{"y", "y.c", 10, {}, {}}, {"x", "x.c", 0, {}, {}}});
    // A registered array may still be null, as for a hook nobody has used; sorting leaves it null.
    vkr_array *empty = nullptr;
    // The registry takes the address of the array pointer, which lets deregistering set the
    // caller's variable to null.
    vkr_hook_sort_register("first", &first);
    vkr_hook_sort_register("second", &second);
    vkr_hook_sort_register("second again", &second); // the same array once
    vkr_hook_sort_register("empty", &empty);

    vkr_hook_sort_all();
    EXPECT_EQ(order_of(first), "early late");
    EXPECT_EQ(order_of(second), "a b");
    EXPECT_EQ(order_of(unregistered), "y x");
    EXPECT_EQ(empty, nullptr);

    vkr_hook_deregister_all();
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(unregistered, nullptr);
    // The registry is gone: a new array is not touched by the old entries.
    vkr_array *fresh = make({{"2", "2.c", 2, {}, {}}, {"1", "1.c", 1, {}, {}}});
    vkr_hook_sort_register("fresh", &fresh);
    vkr_hook_sort_all();
    EXPECT_EQ(order_of(fresh), "1 2");
    EXPECT_EQ(first, nullptr);
}

TEST_F(HooksTest, ClearingTheRegistryPoolForgetsTheRegistry)
{
    vkr_pool *conf = nullptr;
    ASSERT_EQ(vkr_pool_create(&conf, pool), VKR_SUCCESS);
    // Set before anything is registered, so that the registry belongs to conf and goes away with
    // it.
    vkr_hook_global_pool = conf;
    static vkr_array *hooks;
    // make() allocates from the fixture's pool and not from conf, so the array itself survives the
    // clearing.
    hooks = make({{"a", "a.c", 0, {}, {}}});
    vkr_hook_sort_register("h", &hooks);
    // The plus sign turns the lambda into a plain function pointer, which reinterpret_cast needs.
    vkr_dynamic_fn_register("gone_fn", reinterpret_cast<vkr_opt_fn>(+[] {}));
    vkr_pool_clear(conf); // without deregistering first
    EXPECT_EQ(vkr_dynamic_fn_retrieve("gone_fn"), nullptr);
    vkr_hook_sort_all(); // must not touch the cleared memory
    vkr_hook_deregister_all();
    EXPECT_NE(hooks, nullptr); // the registry that knew it is gone
    // Switched back before conf is destroyed, so that the global does not go on naming a dead
    // pool.
    vkr_hook_global_pool = pool;
    vkr_pool_destroy(conf);
}

void opt_one() {}
void opt_two() {}

TEST_F(HooksTest, OptionalFunctionsByName)
{
    EXPECT_EQ(vkr_dynamic_fn_retrieve("vk_signal_server"), nullptr);
    vkr_dynamic_fn_register("vk_signal_server", opt_one);
    std::string name = "vk_find_loaded_module_symbol";
    vkr_dynamic_fn_register(name.c_str(), opt_two);
    name = "overwritten"; // the registry keeps its own copy of the name
    EXPECT_EQ(vkr_dynamic_fn_retrieve("vk_signal_server"), opt_one);
    EXPECT_EQ(vkr_dynamic_fn_retrieve("vk_find_loaded_module_symbol"), opt_two);
    // Lookup is case-sensitive, and a null name simply finds nothing.
    EXPECT_EQ(vkr_dynamic_fn_retrieve("VK_SIGNAL_SERVER"), nullptr);
    EXPECT_EQ(vkr_dynamic_fn_retrieve(nullptr), nullptr);
    vkr_dynamic_fn_register("vk_signal_server", opt_two); // replaced
    EXPECT_EQ(vkr_dynamic_fn_retrieve("vk_signal_server"), opt_two);
    vkr_hook_deregister_all();
    EXPECT_EQ(vkr_dynamic_fn_retrieve("vk_signal_server"), nullptr);
}

TEST_F(HooksTest, OptionalHooksStaySortedAndAreForgotten)
{
    EXPECT_EQ(vkr_optional_hook_get("create_req"), nullptr);
    static const char *const before_core[] = {"core.c", nullptr};
    // An optional hook is recorded under the module name held here at the time of the add, so it
    // has to be set before each one. The successor list of "early.c" finds its target through the
    // name "core.c" recorded this way.
    vkr_hook_debug_current = "core.c";
    vkr_optional_hook_add("create_req", f<1>, nullptr, nullptr, VKR_HOOK_MIDDLE);
    vkr_hook_debug_current = "proxy.c";
    vkr_optional_hook_add("create_req", f<2>, nullptr, nullptr, VKR_HOOK_REALLY_LAST);
    vkr_hook_debug_current = "early.c";
    vkr_optional_hook_add("create_req", f<3>, nullptr, before_core, VKR_HOOK_LAST);
    vkr_hook_debug_current = nullptr;

    const vkr_array *hooks = vkr_optional_hook_get("create_req");
    ASSERT_NE(hooks, nullptr);
    ASSERT_EQ(hooks->nelts, 3);
    const auto *e = vkr_array_elts<vkr_hook_entry>(hooks);
    // f<3> was added last and with VKR_HOOK_LAST, yet it leads because it names core.c as
    // successor. No vkr_hook_sort_all has run so far, so the adding alone keeps the hooks in
    // order.
    EXPECT_EQ(e[0].function, f<3>);
    EXPECT_STREQ(e[0].name, "early.c");
    EXPECT_EQ(e[1].function, f<1>);
    EXPECT_EQ(e[1].order, VKR_HOOK_MIDDLE);
    EXPECT_EQ(e[2].function, f<2>);
    EXPECT_EQ(vkr_optional_hook_get("other"), nullptr);

    vkr_hook_sort_all(); // covers optional hooks too, and keeps them sorted
    EXPECT_EQ(vkr_array_elts<vkr_hook_entry>(vkr_optional_hook_get("create_req"))[0].function,
              f<3>);
    vkr_hook_deregister_all();
    EXPECT_EQ(vkr_optional_hook_get("create_req"), nullptr);
}

TEST_F(HooksTest, DebugShowPrintsOnlyWhenEnabled)
{
    static const char *const pre[] = {"a.c", "b.c", nullptr};
    static const char *const succ[] = {"core.c", nullptr};
    // Parts without data are left out: a null module drops the "by" part, a null list its "pre" or
    // "succ" part. With the switch off nothing is printed, not even the newline.
    const struct {
        int enabled;
        const char *module;
        const char *const *pre, *const *succ;
        const char *out;
    } cases[] = {
        {1, "event.c", nullptr, succ, "  Hooked open_logs by event.c succ(core.c)\n"},
        {1, "x.c", pre, succ, "  Hooked open_logs by x.c pre(a.c,b.c) succ(core.c)\n"},
        {1, nullptr, pre, nullptr, "  Hooked open_logs pre(a.c,b.c)\n"},
        {0, "event.c", pre, succ, ""},
    };
    for (const auto &c : cases) {
        vkr_hook_debug_enabled = c.enabled;
        vkr_hook_debug_current = c.module;
        testing::internal::CaptureStdout();
        vkr_hook_debug_show("open_logs", c.pre, c.succ);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
    }
}

} // namespace
