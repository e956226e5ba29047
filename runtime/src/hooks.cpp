// Hook arrays: the registry of arrays, their sorting, and the trace of
// registrations. Used while the configuration is built, by one thread.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <numeric>
#include <queue>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util_internal.h"
#include "vkr_hooks.h"

extern "C" {
vkr_pool *vkr_hook_global_pool = nullptr;
int vkr_hook_debug_enabled = 0;
const char *vkr_hook_debug_current = nullptr;
}

namespace {

vkr::util::hook_registry *current_registry = nullptr;

// A cleared pool takes the registry with it; the arrays it points to are
// their owners' business.
vkr_status forget_registry(void *data)
{
    if (current_registry == data)
        current_registry = nullptr;
    return VKR_SUCCESS;
}

using edge_lists = std::vector<std::vector<int>>;

// Strongly connected components (Tarjan, iterative so that no input can
// exhaust the stack). comp[v] gets the component number of v.
std::vector<int> components(const edge_lists &after)
{
    const int n = static_cast<int>(after.size());
    std::vector<int> index(n, -1), low(n, 0), comp(n, -1), stack;
    std::vector<char> on_stack(n, 0);
    std::vector<std::pair<int, size_t>> calls;
    int counter = 0, ncomp = 0;
    for (int s = 0; s < n; ++s) {
        if (index[s] != -1)
            continue;
        index[s] = low[s] = counter++;
        stack.push_back(s);
        on_stack[s] = 1;
        calls.emplace_back(s, 0);
        while (!calls.empty()) {
            const int v = calls.back().first;
            const size_t i = calls.back().second;
            if (i < after[v].size()) {
                ++calls.back().second;
                const int w = after[v][i];
                if (index[w] == -1) {
                    index[w] = low[w] = counter++;
                    stack.push_back(w);
                    on_stack[w] = 1;
                    calls.emplace_back(w, 0);
                } else if (on_stack[w]) {
                    low[v] = std::min(low[v], index[w]);
                }
                continue;
            }
            if (low[v] == index[v]) {
                int w;
                do {
                    w = stack.back();
                    stack.pop_back();
                    on_stack[w] = 0;
                    comp[w] = ncomp;
                } while (w != v);
                ++ncomp;
            }
            calls.pop_back();
            if (!calls.empty()) {
                const int parent = calls.back().first;
                low[parent] = std::min(low[parent], low[v]);
            }
        }
    }
    return comp;
}

// The positions 0..n-1 (entries already in order-number order) arranged so
// that every edge u -> v puts u first. Among the entries free to go next
// the earliest position wins, so unconstrained entries keep their order.
// The members of a cycle move together, in their own order, at the place
// of the earliest of them.
std::vector<int> constrained_order(const edge_lists &after)
{
    const int n = static_cast<int>(after.size());
    const std::vector<int> comp = components(after);
    const int ncomp = n ? *std::max_element(comp.begin(), comp.end()) + 1 : 0;
    std::vector<std::vector<int>> members(ncomp);
    for (int v = 0; v < n; ++v)
        members[comp[v]].push_back(v); // ascending, so members[c][0] is the earliest
    std::vector<int> waiting(ncomp, 0);
    for (int u = 0; u < n; ++u)
        for (int v : after[u])
            if (comp[u] != comp[v])
                ++waiting[comp[v]];

    using item = std::pair<int, int>; // (earliest position, component)
    std::priority_queue<item, std::vector<item>, std::greater<item>> ready;
    for (int c = 0; c < ncomp; ++c)
        if (waiting[c] == 0)
            ready.emplace(members[c][0], c);
    std::vector<int> out;
    out.reserve(n);
    while (!ready.empty()) {
        const int c = ready.top().second;
        ready.pop();
        for (int u : members[c]) {
            out.push_back(u);
            for (int v : after[u])
                if (comp[v] != c && --waiting[comp[v]] == 0)
                    ready.emplace(members[comp[v]][0], comp[v]);
        }
    }
    return out;
}

vkr_array *sort_entries(vkr_array *hooks)
{
    const int n = hooks->nelts;
    const auto *in = vkr_array_elts<vkr_hook_entry>(hooks);

    // First the coarse position, registration order among equals.
    std::vector<int> by_order(n);
    std::iota(by_order.begin(), by_order.end(), 0);
    std::stable_sort(by_order.begin(), by_order.end(),
                     [in](int a, int b) { return in[a].order < in[b].order; });

    // Then the named constraints, as edges between sorted positions.
    std::unordered_map<std::string_view, std::vector<int>> by_name;
    for (int k = 0; k < n; ++k)
        if (const char *name = in[by_order[k]].name)
            by_name[name].push_back(k);
    edge_lists after(n);
    auto named = [&by_name](const char *name) -> const std::vector<int> * {
        auto it = by_name.find(name);
        return it == by_name.end() ? nullptr : &it->second;
    };
    for (int k = 0; k < n; ++k) {
        const vkr_hook_entry &e = in[by_order[k]];
        for (const char *const *p = e.predecessors; p && *p; ++p)
            if (const auto *list = named(*p))
                for (int j : *list)
                    if (j != k)
                        after[j].push_back(k);
        for (const char *const *s = e.successors; s && *s; ++s)
            if (const auto *list = named(*s))
                for (int j : *list)
                    if (j != k)
                        after[k].push_back(j);
    }

    vkr_array *sorted = vkr_array_make(hooks->pool, n > 0 ? n : 1, sizeof(vkr_hook_entry));
    for (int k : constrained_order(after))
        vkr_array_push_as<vkr_hook_entry>(sorted) = in[by_order[k]];
    return sorted;
}

void print_names(const char *label, const char *const *names)
{
    if (!names || !*names)
        return;
    printf(" %s(", label);
    for (const char *const *n = names; *n; ++n)
        printf("%s%s", n == names ? "" : ",", *n);
    putchar(')');
}

} // namespace

vkr::util::hook_registry *vkr::util::registry(bool create)
{
    if (current_registry || !create)
        return current_registry;
    vkr_pool *p = vkr_hook_global_pool ? vkr_hook_global_pool : vkr_pool_global();
    if (!p)
        return nullptr;
    auto *r = static_cast<hook_registry *>(vkr_pcalloc(p, sizeof(hook_registry)));
    r->pool = p;
    r->sorted = vkr_array_make(p, 32, sizeof(registered_hook));
    r->functions = vkr_hash_make(p);
    r->optional_hooks = vkr_hash_make(p);
    vkr_pool_cleanup_register(p, r, forget_registry, vkr_pool_cleanup_null);
    current_registry = r;
    return r;
}

extern "C" {

void vkr_hook_sort_register(const char *hook_name, vkr_array **hooks)
{
    if (!hooks)
        return;
    vkr::util::hook_registry *r = vkr::util::registry(true);
    if (!r)
        return;
    const auto *known = vkr_array_elts<vkr::util::registered_hook>(r->sorted);
    for (int i = 0; i < r->sorted->nelts; ++i)
        if (known[i].hooks == hooks)
            return;
    auto &entry = vkr_array_push_as<vkr::util::registered_hook>(r->sorted);
    entry.name = hook_name ? vkr_pstrdup(r->pool, hook_name) : "";
    entry.hooks = hooks;
}

vkr_array *vkr_hook_sort(vkr_array *hooks, const char *hook_name)
{
    (void)hook_name;
    if (!hooks || !hooks->pool || hooks->elt_size != static_cast<int>(sizeof(vkr_hook_entry)) ||
        hooks->nelts < 0)
        return hooks;
    try {
        return sort_entries(hooks);
    } catch (const std::bad_alloc &) {
        // As a pool does when it runs dry: the pool's abort function, then abort.
        if (vkr_abortfunc abort_fn = vkr_pool_abort_get(hooks->pool))
            abort_fn(ENOMEM);
        abort();
    }
}

void vkr_hook_sort_all(void)
{
    vkr::util::hook_registry *r = vkr::util::registry(false);
    if (!r)
        return;
    auto *known = vkr_array_elts<vkr::util::registered_hook>(r->sorted);
    for (int i = 0; i < r->sorted->nelts; ++i)
        if (*known[i].hooks)
            *known[i].hooks = vkr_hook_sort(*known[i].hooks, known[i].name);
}

void vkr_hook_deregister_all(void)
{
    vkr::util::hook_registry *r = vkr::util::registry(false);
    if (!r)
        return;
    auto *known = vkr_array_elts<vkr::util::registered_hook>(r->sorted);
    for (int i = 0; i < r->sorted->nelts; ++i)
        *known[i].hooks = nullptr;
    vkr_pool_cleanup_kill(r->pool, r, forget_registry);
    current_registry = nullptr;
}

// One line per registration:
//   "  Hooked <hook> by <module> pre(<name>,...) succ(<name>,...)"
// where " by ...", " pre(...)" and " succ(...)" appear only when known.
void vkr_hook_debug_show(const char *hook_name, const char *const *predecessors,
                         const char *const *successors)
{
    if (!vkr_hook_debug_enabled)
        return;
    printf("  Hooked %s", hook_name ? hook_name : "(unnamed)");
    if (vkr_hook_debug_current)
        printf(" by %s", vkr_hook_debug_current);
    print_names("pre", predecessors);
    print_names("succ", successors);
    putchar('\n');
    fflush(stdout);
}

} // extern "C"
