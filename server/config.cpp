// The module registry, configuration vectors, per-module log levels, data
// kept across rebuilds, and the process-wide state of the start-up cycle.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_main.h"

// Keeps the list of active modules and gives each an index, its slot in the configuration vectors,
// log level arrays and name table. Start-up numbers the built-in modules and then adds them, which
// enters their directives and registers their hooks; modules loaded later take the next free
// index. Vectors start at the maximum length, which vk_conf_vector_length_pre_config can cut to
// what is in use until the configuration pool is cleared. Creating, merging and log level lookup
// all go by index, so a module's index must not change while vectors that use it exist.
VK_LOG_USE_MODULE(core);

#ifndef VELKORD_ROOT
#define VELKORD_ROOT "/usr/local/velkor.velkord.2.4.4"
#endif

extern "C" {

// Holds the retained data; vk_retained_data_get returns null as long as this is unset.
vkr_pool *vk_pglobal = nullptr;
const char *vk_server_argv0 = nullptr;
const char *vk_server_root = VELKORD_ROOT;
vk_server *vk_server_conf = nullptr;
vk_config_node *vk_conftree = nullptr;
vkr_array *vk_server_pre_read_config = nullptr;
vkr_array *vk_server_post_read_config = nullptr;
vkr_array *vk_server_config_defines = nullptr;
int vk_main_state = VK_MAIN_STARTUP;
int vk_run_mode = VK_RUN_UNKNOWN;
int vk_config_generation = 0;
int vk_document_root_check = 1;

// Head of the active list, linked through next with the module added last in front.
vk_module *vk_top_module = nullptr;
// Ends with a null entry and keeps load order, unlike the active list. It can also hold preloaded
// modules that are not active.
vk_module **vk_loaded_modules = nullptr;

// Returns -1 for a query it does not know.
int vk_state_query(int query)
{
    switch (query) {
    case VK_SQ_MAIN_STATE:
        return vk_main_state;
    case VK_SQ_RUN_MODE:
        return vk_run_mode;
    case VK_SQ_CONFIG_GEN:
        return vk_config_generation;
    default:
        return -1;
    }
}

// Gives the built-in path even after vk_server_root has been pointed elsewhere.
const char *vk_default_server_root(void) { return VELKORD_ROOT; }

} // extern "C"

namespace {

using merger_fn = void *(*)(vkr_pool *, void *, void *);

// Also the index that the next loaded module will get.
int total_modules = 0;
int dynamic_modules = 0;
// Fixed at start-up and used as the size of the index tables; conf_vector_length may drop below it
// and come back.
int max_modules = 0;
// Number of slots in a vector created now. A vector does not record its own length.
int conf_vector_length = 0;
int reserved_module_slots = 0;

// Indexed by module index; allocated once with malloc and kept for the
// whole process, so they survive every configuration pool.
char **module_short_names = nullptr;
// The directory merge function of each index, so that vectors can be merged without walking the
// module list.
merger_fn *merger_func_cache = nullptr;

// Lower-cased directive name -> vk_command_chain, in the configuration pool.
vkr_hash *directive_table = nullptr;
// Pool for the table, its keys and its chain links, so all of them go together.
vkr_pool *directive_pool = nullptr;

// Pool cleanup. Clears the global only if it still names this table: vk_remove_module may have
// dropped the table and a newer one may be in use.
vkr_status forget_directive_table(void *table)
{
    if (directive_table == table)
        directive_table = nullptr;
    return VKR_SUCCESS;
}

// Put the module's directives in front of the chains of their names, so
// that the module added last is asked first.
void enter_directives(vk_module *m)
{
    // Without a table there is nothing to do, since vk_lookup_directive builds one from all active
    // modules when it is needed.
    if (!m->directives || !directive_table)
        return;
    for (const vk_directive_def *cmd = m->directives; cmd->name; ++cmd) {
        // The lower-casing needs a copy, as the name belongs to the module. Only A to Z are
        // changed, whatever the locale.
        char *key = vkr_pstrdup(directive_pool, cmd->name);
        for (char *c = key; *c; ++c)
            if (*c >= 'A' && *c <= 'Z')
                *c = static_cast<char>(*c - 'A' + 'a');
        auto *link =
            static_cast<vk_command_chain *>(vkr_palloc(directive_pool, sizeof(vk_command_chain)));
        link->module = m;
        link->cmd = cmd;
        // If one module defines "Listen" and a later one does too, the key "listen" leads to the
        // later module's link, whose next is the earlier one.
        link->next = static_cast<vk_command_chain *>(
            vkr_hash_get(directive_table, key, VKR_HASH_KEY_STRING));
        vkr_hash_set(directive_table, key, VKR_HASH_KEY_STRING, link);
    }
}

// Leaves directive_table null when there is no pool to build it in. The cleanup makes the global
// forget the table when the pool is cleared, before its memory is used again.
void make_directive_table()
{
    vkr_pool *p = directive_pool ? directive_pool : vkr_hook_global_pool;
    if (!p)
        return;
    directive_pool = p;
    directive_table = vkr_hash_make(p);
    vkr_pool_cleanup_register(p, directive_table, forget_directive_table, vkr_pool_cleanup_null);
}

// vk_add_module needs this test: linking a module that is already in the list would overwrite its
// next and could turn the list into a loop.
bool in_active_list(const vk_module *m)
{
    for (const vk_module *x = vk_top_module; x; x = x->next)
        if (x == m)
            return true;
    return false;
}

// Finds the symbol by the module's address; null when the module is not among the prelinked ones.
const char *symbol_of_builtin(const vk_module *m)
{
    for (const vk_module_symbol *s = vk_prelinked_module_symbols; s->name; ++s)
        if (s->modp == m)
            return s->name;
    return nullptr;
}

// A configuration vector is really an array of void pointers indexed by module index; this is the
// view used to reach the slots.
void **slots(vk_config_vector *cv) { return reinterpret_cast<void **>(cv); }

// Runs when the configuration pool is cleared, so that the next round starts with full-length
// vectors, leaving room for modules it may load, and with no reservations.
vkr_status reset_vector_length(void *)
{
    reserved_module_slots = 0;
    conf_vector_length = max_modules;
    return VKR_SUCCESS;
}

} // namespace

// The name must already be lower-cased, as the keys are. Returns the chain with the newest module
// first, or null when no module has the directive or no table can be made.
const vk_command_chain *vk_lookup_directive(const char *lowercase_name)
{
    if (!directive_table) {
        make_directive_table();
        if (!directive_table)
            return nullptr;
        // Oldest first, so that every chain ends up newest first.
        std::vector<vk_module *> active;
        for (vk_module *m = vk_top_module; m; m = m->next)
            active.push_back(m);
        // enter_directives puts each link in front and the active list is newest first, so the
        // list has to be taken backwards.
        for (auto it = active.rbegin(); it != active.rend(); ++it)
            enter_directives(*it);
    }
    return static_cast<const vk_command_chain *>(
        vkr_hash_get(directive_table, lowercase_name, VKR_HASH_KEY_STRING));
}

// Shortens the vectors to the slots in use or reserved. With 40 modules, 2 reservations and a
// maximum of 100, vectors made after this have 42 slots. Reservations made later have no effect on
// this length.
int vk_conf_vector_length_pre_config(vkr_pool *pconf, vkr_pool *, vkr_pool *)
{
    if (total_modules + reserved_module_slots < max_modules)
        conf_vector_length = total_modules + reserved_module_slots;
    vkr_pool_cleanup_register(pconf, nullptr, reset_vector_length, vkr_pool_cleanup_null);
    return VK_OK;
}

extern "C" {

int vk_total_modules(void) { return total_modules; }
int vk_conf_vector_length(void) { return conf_vector_length; }
int vk_max_modules(void) { return max_modules; }

// Returns null or an error message. Pools, counters and tables must be in place before the first
// vk_add_module, which uses them all.
const char *vk_setup_prelinked_modules(vk_process *process)
{
    vkr_hook_global_pool = process->config_pool;
    directive_pool = process->config_pool;
    directive_table = nullptr;
    make_directive_table();

    total_modules = 0;
    // Built-in modules get their index here, so vk_add_module does not count them against the
    // limit for dynamic modules.
    for (vk_module **m = vk_preloaded_modules; *m; ++m)
        (*m)->index = total_modules++;
    dynamic_modules = 0;
    // The extra 1 leaves room for the null that ends vk_loaded_modules when the dynamic limit is
    // reached.
    max_modules = conf_vector_length = total_modules + DYNAMIC_MODULE_LIMIT + 1;

    vk_loaded_modules = static_cast<vk_module **>(
        vkr_pcalloc(process->pool, sizeof(vk_module *) * static_cast<size_t>(max_modules)));
    // These tables are made only once, so a second set-up in the same process keeps them.
    if (!module_short_names)
        module_short_names =
            static_cast<char **>(calloc(static_cast<size_t>(conf_vector_length), sizeof(char *)));
    if (!merger_func_cache)
        merger_func_cache = static_cast<merger_fn *>(
            calloc(static_cast<size_t>(conf_vector_length), sizeof(merger_fn)));
    if (!vk_loaded_modules || !module_short_names || !merger_func_cache)
        return "Ouch! Out of memory in vk_setup_prelinked_modules()!";

    int n = 0;
    for (vk_module **m = vk_preloaded_modules; *m; ++m)
        vk_loaded_modules[n++] = *m;
    vk_loaded_modules[n] = nullptr;

    for (vk_module **m = vk_prelinked_modules; *m; ++m)
        if (const char *error = vk_add_module(*m, process->config_pool, nullptr))
            return error;
    // Sorting waits until every built-in module has registered its hooks.
    vkr_hook_sort_all();
    return nullptr;
}

// Returns null on success or a message allocated in p. The checks come first, so a refused module
// gets no index, list entry, directives or hooks.
const char *vk_add_module(vk_module *m, vkr_pool *p, const char *symbol_name)
{
    if (m->interface_major != VK_MODULE_MAGIC_NUMBER_MAJOR)
        return vkr_psprintf(p,
                            "Module \"%s\" is not compatible with this version of Velkor "
                            "(found %d, need %d). Please contact the vendor for the correct "
                            "version.",
                            m->name, m->interface_major, VK_MODULE_MAGIC_NUMBER_MAJOR);
    // An index of -1 marks a module without a slot, meaning one that is not built in or has been
    // removed.
    if (m->index == -1) {
        if (dynamic_modules >= DYNAMIC_MODULE_LIMIT)
            return vkr_psprintf(p,
                                "Module \"%s\" could not be loaded, because the dynamic module "
                                "limit was reached. Please increase DYNAMIC_MODULE_LIMIT and "
                                "recompile.",
                                m->name);
        // The limit keeps every index inside the vectors; say so rather than
        // write past them if the registry was never set up.
        if (total_modules >= conf_vector_length)
            return vkr_psprintf(p, "Module \"%s\" has no configuration slot left", m->name);
        m->index = total_modules++;
        ++dynamic_modules;
    } else if (!symbol_name) {
        symbol_name = symbol_of_builtin(m);
    }

    if (!in_active_list(m)) {
        m->next = vk_top_module;
        vk_top_module = m;
    }

    if (symbol_name && m->index >= 0 && m->index < max_modules && module_short_names) {
        const size_t len = strlen(symbol_name);
        const size_t suffix = sizeof("_module") - 1;
        // The name "foo_module" has length 10 and the suffix 7, so keep is 3 and the short name is
        // "foo". A name that is just the suffix is kept whole.
        size_t keep = len;
        if (len > suffix && strcmp(symbol_name + len - suffix, "_module") == 0)
            keep = len - suffix;
        // The names come from malloc because the table outlives the pools, so an earlier name in
        // this slot is freed by hand.
        free(module_short_names[m->index]);
        module_short_names[m->index] = static_cast<char *>(malloc(keep + 1));
        if (module_short_names[m->index]) {
            memcpy(module_short_names[m->index], symbol_name, keep);
            module_short_names[m->index][keep] = '\0';
        }
        merger_func_cache[m->index] = m->merge_dir_config;
    } else if (merger_func_cache && m->index >= 0 && m->index < max_modules) {
        // Without a symbol name any earlier short name stays, but the merge function still has to
        // be entered.
        merger_func_cache[m->index] = m->merge_dir_config;
    }

    // Cuts a source path down to the file name: "a/b/mod_x.c" becomes "mod_x.c". This comes before
    // vk_register_hooks, which prints and publishes the name.
    if (m->name) {
        if (const char *slash = strrchr(m->name, '/'))
            m->name = slash + 1;
        if (const char *backslash = strrchr(m->name, '\\'))
            m->name = backslash + 1;
    }

    enter_directives(m);
    vk_register_hooks(m, p);
    return nullptr;
}

// A module that is not in the active list is logged and left alone, with the counters unchanged.
void vk_remove_module(vk_module *m)
{
    if (vk_top_module == m) {
        vk_top_module = m->next;
    } else {
        vk_module *prev = vk_top_module;
        while (prev && prev->next != m)
            prev = prev->next;
        if (!prev) {
            vk_log_error(VK_LOG_ERR, 0, nullptr,
                         VK_LOGNO(00525) "Cannot remove module %s: not found in module list",
                         m->name);
            return;
        }
        prev->next = m->next;
    }
    m->next = nullptr;
    // The slot is cleared while the index is still known; setting it to -1 below lets
    // vk_add_module give the module a new one.
    if (m->index >= 0 && m->index < max_modules) {
        if (module_short_names) {
            free(module_short_names[m->index]);
            module_short_names[m->index] = nullptr;
        }
        if (merger_func_cache)
            merger_func_cache[m->index] = nullptr;
    }
    m->index = -1;
    --dynamic_modules;
    --total_modules;
    // Its directives must no longer be found; the table is rebuilt on demand.
    directive_table = nullptr;
}

const char *vk_add_loaded_module(vk_module *m, vkr_pool *p, const char *symbol_name)
{
    if (const char *error = vk_add_module(m, p, symbol_name))
        return error;
    int n = 0;
    while (vk_loaded_modules[n])
        ++n;
    // Leaves the last place for the null that ends the list.
    if (n + 1 < max_modules) {
        vk_loaded_modules[n] = m;
        vk_loaded_modules[n + 1] = nullptr;
    }
    return nullptr;
}

void vk_remove_loaded_module(vk_module *m)
{
    vk_remove_module(m);
    int n = 0;
    while (vk_loaded_modules[n] && vk_loaded_modules[n] != m)
        ++n;
    // Closes the gap, moving the null as well: A, B, C without B becomes A, C. If m is not found,
    // n is already at the null and nothing moves.
    for (; vk_loaded_modules[n]; ++n)
        vk_loaded_modules[n] = vk_loaded_modules[n + 1];
}

// Compares the exact name, case included, as left by vk_add_module without its path.
vk_module *vk_find_linked_module(const char *name)
{
    for (vk_module *m = vk_top_module; m; m = m->next)
        if (m->name && strcmp(m->name, name) == 0)
            return m;
    return nullptr;
}

// Null when the index is out of range or its slot has no short name.
const char *vk_find_module_short_name(int module_index)
{
    if (module_index < 0 || module_index >= conf_vector_length || !module_short_names)
        return nullptr;
    return module_short_names[module_index];
}

const char *vk_find_module_name(const vk_module *m) { return m->name; }

void vk_register_hooks(vk_module *m, vkr_pool *p)
{
    if (!m->register_hooks)
        return;
    // Setting SHOW_HOOKS in the environment to any value turns on hook debugging, which this
    // function does not turn off again.
    if (getenv("SHOW_HOOKS")) {
        printf("Registering hooks for %s\n", m->name);
        vkr_hook_debug_enabled = 1;
    }
    // Set before the callback so that the module's name is known while its hooks are being
    // registered.
    vkr_hook_debug_current = m->name;
    m->register_hooks(p);
}

void vk_run_rewrite_args(vk_process *process)
{
    for (vk_module *m = vk_top_module; m; m = m->next)
        if (m->rewrite_args)
            m->rewrite_args(process);
}

void vk_show_modules(void)
{
    printf("Compiled in modules:\n");
    for (int n = 0; vk_loaded_modules && vk_loaded_modules[n]; ++n)
        printf("  %s\n", vk_loaded_modules[n]->name);
}

// ---- configuration vectors ----

vk_config_vector *vk_create_per_dir_config(vkr_pool *p)
{
    // The slots must start as null, because null is how the merge functions recognise a module
    // without settings.
    return static_cast<vk_config_vector *>(
        vkr_pcalloc(p, sizeof(void *) * static_cast<size_t>(conf_vector_length)));
}

vk_config_vector *vk_create_conn_config(vkr_pool *p) { return vk_create_per_dir_config(p); }
vk_config_vector *vk_create_request_config(vkr_pool *p) { return vk_create_per_dir_config(p); }

// The null path marks defaults that belong to no particular directory. Modules without a creator
// keep a null slot.
vk_config_vector *vk_create_default_per_dir_config(vkr_pool *p)
{
    vk_config_vector *cv = vk_create_per_dir_config(p);
    for (vk_module *m = vk_top_module; m; m = m->next)
        if (m->create_dir_config)
            slots(cv)[m->index] = m->create_dir_config(p, nullptr);
    return cv;
}

vk_config_vector *vk_create_server_config(vkr_pool *p, vk_server *s)
{
    vk_config_vector *cv = vk_create_per_dir_config(p);
    for (vk_module *m = vk_top_module; m; m = m->next)
        if (m->create_server_config)
            slots(cv)[m->index] = m->create_server_config(p, s);
    return cv;
}

// Fills a new vector and leaves the slots of both inputs alone. A record found on one side only is
// shared, not copied; with both present the module's merge function decides, and without one the
// overlay wins.
vk_config_vector *vk_merge_per_dir_configs(vkr_pool *p, vk_config_vector *base,
                                           vk_config_vector *overlay)
{
    vk_config_vector *cv = vk_create_per_dir_config(p);
    void **out = slots(cv), **b = slots(base), **o = slots(overlay);
    for (int i = 0; i < total_modules; ++i) {
        if (!o[i])
            out[i] = b[i];
        else if (merger_func_cache[i] && b[i])
            out[i] = merger_func_cache[i](p, b[i], o[i]);
        else
            out[i] = o[i];
    }
    return cv;
}

// Begins a series of merges that vk_merge_chain_add continues. The slots are shared with first,
// except for the core record in slot 0: it is copied because later steps change it in place, which
// would otherwise alter the stored configuration.
vk_config_vector *vk_merge_chain_start(vkr_pool *p, const vk_config_vector *first)
{
    vk_config_vector *cv = vk_create_per_dir_config(p);
    void **out = slots(cv);
    memcpy(out, const_cast<vk_config_vector *>(first), sizeof(void *) * total_modules);
    if (out[0])
        out[0] = vkr_pmemdup(p, out[0], sizeof(vk_core_dir_config));
    return cv;
}

void vk_merge_chain_add(vkr_pool *p, vk_config_vector *chain, const vk_config_vector *overlay)
{
    void **out = slots(chain);
    void *const *o = reinterpret_cast<void *const *>(overlay);
    for (int i = 0; i < total_modules; ++i) {
        if (!o[i])
            continue;
        // Merging in place avoids a new core record for each overlay. It applies only while slot 0
        // has the core's own merge function; other modules get a new record from their merger.
        if (i == 0 && merger_func_cache[0] == vk_merge_core_dir_configs) {
            // The chain owns its core record: merge in place.
            if (out[0])
                vk_merge_core_dir_configs_into(p, out[0], o[0]);
            else
                out[0] = vkr_pmemdup(p, o[0], sizeof(vk_core_dir_config));
        } else if (merger_func_cache[i] && out[i]) {
            out[i] = merger_func_cache[i](p, out[i], o[i]);
        } else {
            out[i] = o[i];
        }
    }
}

// Completes virt in place. An empty slot takes the base's record itself, and a module without a
// merge function keeps what virt has.
void vk_merge_server_configs(vkr_pool *p, vk_config_vector *base, vk_config_vector *virt)
{
    void **b = slots(base), **v = slots(virt);
    for (vk_module *m = vk_top_module; m; m = m->next) {
        const int i = m->index;
        if (!v[i])
            v[i] = b[i];
        else if (m->merge_server_config)
            v[i] = m->merge_server_config(p, b[i], v[i]);
    }
}

// Creates the module's records on first use and returns the directory one, which is null if the
// module has no creator for it. Existing records are kept.
void *vk_set_config_vectors(vk_server *s, vk_config_vector *section_vector, const char *path,
                            const vk_module *m, vkr_pool *p)
{
    void *dir = vk_get_module_config(section_vector, m);
    if (!dir && m->create_dir_config) {
        dir = m->create_dir_config(p, const_cast<char *>(path));
        vk_set_module_config(section_vector, m, dir);
    }
    if (!vk_get_module_config(s->module_config, m) && m->create_server_config)
        vk_set_module_config(s->module_config, m, m->create_server_config(p, s));
    return dir;
}

// Unlike vk_set_config_vectors this does not look at what is there: it puts new default records in
// the module's slots.
void vk_single_module_configure(vkr_pool *p, vk_server *s, const vk_module *m)
{
    if (m->create_server_config)
        vk_set_module_config(s->module_config, m, m->create_server_config(p, s));
    if (m->create_dir_config)
        vk_set_module_config(s->dir_defaults, m, m->create_dir_config(p, nullptr));
}

// Adds to earlier reservations. It must run before vk_conf_vector_length_pre_config to count, and
// the sum returns to 0 when the configuration pool is cleared.
void vk_reserve_module_slots(int count) { reserved_module_slots += count; }

void vk_reserve_module_slots_directive(const char *directive)
{
    // Pre-order walk over first_child/next/parent: no recursion, whatever
    // the nesting.
    int count = 0;
    const vk_config_node *node = vk_conftree;
    while (node) {
        // Each occurrence in the tree reserves one slot, compared without regard to case.
        if (node->directive && vkr_cstr_casecmp(node->directive, directive) == 0)
            ++count;
        if (node->first_child) {
            node = node->first_child;
            continue;
        }
        // Climbs until a node has a next one; running out of parents leaves node null and ends the
        // walk.
        while (node && !node->next)
            node = node->parent;
        if (node)
            node = node->next;
    }
    vk_reserve_module_slots(count);
}

// ---- log levels ----

vk_log_levels *vk_new_log_config(vkr_pool *p, const vk_log_levels *source)
{
    auto *l = static_cast<vk_log_levels *>(vkr_pcalloc(p, sizeof(vk_log_levels)));
    if (source) {
        *l = *source;
        // Copying the struct copies only the pointer, so the array is duplicated to keep later
        // changes away from the source. It must have at least conf_vector_length entries.
        if (source->module_levels)
            l->module_levels = static_cast<signed char *>(
                vkr_pmemdup(p, source->module_levels, static_cast<size_t>(conf_vector_length)));
    } else {
        l->log_level = VK_LOG_LEVEL_UNSET;
    }
    return l;
}

void vk_merge_log_config(const vk_log_levels *base, vk_log_levels *overlay)
{
    // A level set in the overlay hides the base completely, including the base's per-module
    // levels.
    if (overlay->log_level != VK_LOG_LEVEL_UNSET)
        return;
    overlay->log_level = base->log_level;
    if (!overlay->module_levels) {
        // The array is shared here, not copied, so a later write through overlay would show in
        // base too.
        overlay->module_levels = base->module_levels;
    } else if (base->module_levels) {
        // Only unset entries are filled. If base has module 3 at level 7 and overlay has module 5
        // at level 6, the result has both.
        for (int i = 0; i < conf_vector_length; ++i)
            if (overlay->module_levels[i] == VK_LOG_LEVEL_UNSET)
                overlay->module_levels[i] = base->module_levels[i];
    }
}

void vk_set_module_loglevel(vkr_pool *p, vk_log_levels *levels, int module_index, int level)
{
    if (module_index < 0 || module_index >= conf_vector_length)
        return;
    if (!levels->module_levels) {
        levels->module_levels =
            static_cast<signed char *>(vkr_palloc(p, static_cast<size_t>(conf_vector_length)));
        // Entries start as unset while the general level is unset, so that vk_merge_log_config can
        // fill them from a base. With a general level present that merge returns early, and they
        // start as VK_LOG_LEVEL_NONE.
        memset(levels->module_levels,
               levels->log_level == VK_LOG_LEVEL_UNSET ? VK_LOG_LEVEL_UNSET : VK_LOG_LEVEL_NONE,
               static_cast<size_t>(conf_vector_length));
    }
    levels->module_levels[module_index] = static_cast<signed char>(level);
}

// memset writes value as a single byte, so it must fit a signed char. Without per-module levels
// there is nothing to reset.
void vk_reset_module_loglevels(vk_log_levels *levels, int value)
{
    if (levels->module_levels)
        memset(levels->module_levels, value, static_cast<size_t>(conf_vector_length));
}

int vk_get_module_loglevel(const vk_log_levels *levels, int module_index)
{
    // A negative entry means the module has no level of its own, so the general level applies, as
    // it does for an index out of range.
    if (module_index >= 0 && module_index < conf_vector_length && levels->module_levels &&
        levels->module_levels[module_index] >= 0)
        return levels->module_levels[module_index];
    return levels->log_level;
}

int vk_get_server_module_loglevel(const vk_server *s, int module_index)
{
    return vk_get_module_loglevel(&s->log, module_index);
}

// An override on the connection replaces the server's levels as a whole; the two are not mixed per
// module.
int vk_get_conn_module_loglevel(const vk_conn *c, int module_index)
{
    if (c->log_override)
        return vk_get_module_loglevel(c->log_override, module_index);
    return vk_get_server_module_loglevel(c->home_server, module_index);
}

// The first source present decides: the request's own levels, then the connection's override, then
// the request's server, which need not be the connection's home server.
int vk_get_request_module_loglevel(const vk_request *r, int module_index)
{
    if (r->log_config)
        return vk_get_module_loglevel(r->log_config, module_index);
    if (r->conn && r->conn->log_override)
        return vk_get_module_loglevel(r->conn->log_override, module_index);
    return vk_get_server_module_loglevel(r->server, module_index);
}

// ---- retained data ----

void *vk_retained_data_create(const char *key, size_t size)
{
    // The block is zeroed and lives in vk_pglobal, not in a configuration pool, so it outlasts
    // rebuilds. vk_pglobal must be set before this is called.
    void *block = vkr_pcalloc(vk_pglobal, size);
    vkr_pool_userdata_set(block, key, nullptr, vk_pglobal);
    return block;
}

void *vk_retained_data_get(const char *key)
{
    void *block = nullptr;
    // Lets a caller ask before the global pool exists; it then gets null.
    if (!vk_pglobal)
        return nullptr;
    vkr_pool_userdata_get(&block, key, vk_pglobal);
    return block;
}

} // extern "C"
