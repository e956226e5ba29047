// The dynamic loading module: LoadModule and LoadFile load shared objects
// while the configuration is read and add the modules found in them; they
// are removed and unloaded when the configuration pool is cleared.
#include <cstdio>
#include <cstring>

#include "vk_config.h"
#include "vk_hooks.h"
#include "vk_main.h"

// Each server's configuration holds an array of name and module pairs that the loading directive,
// the module dump and the lookup by name all share. A LoadModule line first appends an entry, then
// opens the shared object, finds and checks the module record, adds the module to the server,
// registers a cleanup and configures it. The cleanup blanks the entry instead of removing it, so
// code that walks the array must skip null names. LoadFile uses the same opening step but records
// nothing in the array.
VK_LOG_USE_MODULE(so);

namespace {

// Both fields are null once the module has been unloaded. Between the push in load_module and the
// signature check, name is set while module is still null.
struct loaded_module {
    const char *name; // the symbol name given to LoadModule
    vk_module *module;
};

struct so_server_conf {
    vkr_array *loaded_modules; // of loaded_module
};

void *so_sconf_create(vkr_pool *p, vk_server *)
{
    auto *conf = static_cast<so_server_conf *>(vkr_pcalloc(p, sizeof(so_server_conf)));
    conf->loaded_modules = vkr_array_make(p, DYNAMIC_MODULE_LIMIT, sizeof(loaded_module));
    return conf;
}

// Cleanup data for one loaded module. It keeps the array and an index instead of an element
// pointer, because a push may move the elements.
struct unload_record {
    vkr_array *entries; // indexes stay valid when the array grows
    int index;
    vk_module *module;
};

vkr_status unload_module(void *data)
{
    auto *record = static_cast<unload_record *>(data);
    // A module whose index is already -1 is not removed again, but its entry is blanked either
    // way.
    if (record->module->index != -1)
        vk_remove_loaded_module(record->module);
    // The entry is blanked in place. Deleting it would shift later entries and make the indexes in
    // their unload records point at the wrong modules.
    loaded_module &entry = vkr_array_elts<loaded_module>(record->entries)[record->index];
    entry.name = nullptr;
    entry.module = nullptr;
    return VKR_SUCCESS;
}

const char *dso_load(vk_directive_ctx *ctx, vkr_dso_handle **handle, const char *filename,
                     const char **used_filename)
{
    const char *fullname = vk_server_root_relative(ctx->temp_pool, filename);
    // A plain name may also be found on the system's library path.
    const bool retry = !strchr(filename, '/');
    if (!fullname && !retry)
        return vkr_psprintf(ctx->temp_pool, "Invalid %s path %s", ctx->cmd->name, filename);
    vkr_status rv = VKR_STATUS_DSO_OPEN;
    if (fullname)
        rv = vkr_dso_load(handle, fullname, ctx->pool);
    if (rv != VKR_SUCCESS && retry) {
        rv = vkr_dso_load(handle, filename, ctx->pool);
        if (rv == VKR_SUCCESS)
            fullname = filename;
    }
    if (rv != VKR_SUCCESS) {
        char text[256];
        return vkr_pstrcat(ctx->pool, "Cannot load ", filename,
                           " into server: ", vkr_dso_error(*handle, text, sizeof text), nullptr);
    }
    *used_filename = fullname;
    return nullptr;
}

const char *load_module(vk_directive_ctx *ctx, void *mconfig, const char *modname,
                        const char *filename)
{
    // Run while reading: nothing of this directive goes into the tree.
    *static_cast<vk_config_node **>(mconfig) = nullptr;

    auto *sconf =
        static_cast<so_server_conf *>(vk_get_module_config(ctx->server->module_config, &so_module));
    auto *entries = vkr_array_elts<loaded_module>(sconf->loaded_modules);
    for (int i = 0; i < sconf->loaded_modules->nelts; ++i) {
        if (entries[i].name && strcmp(entries[i].name, modname) == 0) {
            vk_log_perror(VK_LOG_WARNING, 0, ctx->temp_pool,
                          VK_LOGNO(01574) "module %s is already loaded, skipping", modname);
            return nullptr;
        }
    }

    // The loader cannot load itself: it is always built in.
    if (strcmp(modname, "so_module") == 0)
        return vkr_pstrcat(ctx->pool, "module ", modname, " is built-in and can't be loaded",
                           nullptr);

    const int entry_index = sconf->loaded_modules->nelts;
    auto &entry = vkr_array_push_as<loaded_module>(sconf->loaded_modules);
    entry.name = vkr_pstrdup(ctx->pool, modname);
    entry.module = nullptr;

    vkr_dso_handle *handle = nullptr;
    const char *fullname = nullptr;
    if (const char *error = dso_load(ctx, &handle, filename, &fullname))
        return error;
    vk_log_perror(VK_LOG_DEBUG, 0, ctx->temp_pool, VK_LOGNO(01575) "loaded module %s from %s",
                  modname, fullname);

    vkr_dso_handle_sym sym = nullptr;
    if (vkr_dso_sym(&sym, handle, modname) != VKR_SUCCESS) {
        char text[256];
        return vkr_pstrcat(ctx->pool, "Can't locate API module structure `", modname, "' in file ",
                           fullname, ": ", vkr_dso_error(handle, text, sizeof text), nullptr);
    }
    // Check the signature before writing anything into what the symbol
    // points at: it may be no module record at all.
    auto *module = static_cast<vk_module *>(sym);
    if (module->magic != VK_MODULE_MAGIC_COOKIE)
        return vkr_psprintf(ctx->pool,
                            "API module structure '%s' in file %s is garbled - expected "
                            "signature %08lx but saw %08lx - perhaps this is not an Velkor "
                            "module DSO, or was compiled for a different Velkor version?",
                            modname, fullname, static_cast<unsigned long>(VK_MODULE_MAGIC_COOKIE),
                            static_cast<unsigned long>(module->magic));
    module->library_handle = handle;
    vkr_array_elts<loaded_module>(sconf->loaded_modules)[entry_index].module = module;

    if (const char *error = vk_add_loaded_module(module, ctx->pool, modname))
        return error;

    auto *record = static_cast<unload_record *>(vkr_palloc(ctx->pool, sizeof(unload_record)));
    record->entries = sconf->loaded_modules;
    record->index = entry_index;
    record->module = module;
    vkr_pool_cleanup_register(ctx->pool, record, unload_module, vkr_pool_cleanup_null);

    vk_single_module_configure(ctx->pool, ctx->server, module);
    return nullptr;
}

// Keeps no entry, so the dump does not list these files and a repeated LoadFile is not detected
// here.
const char *load_file(vk_directive_ctx *ctx, void *, const char *filename)
{
    vkr_dso_handle *handle = nullptr;
    const char *fullname = nullptr;
    if (const char *error = dso_load(ctx, &handle, filename, &fullname))
        return error;
    vk_log_perror(VK_LOG_DEBUG, 0, ctx->temp_pool, VK_LOGNO(01576) "loaded file %s", fullname);
    return nullptr;
}

// Executing on read matters because later lines of the same configuration may use directives that
// the loaded module defines.
constexpr int server_read = VK_IN_SERVER | VK_EXEC_ON_READ;

constexpr vk_directive_def so_cmds[] = {
    VK_INIT_TAKE2("LoadModule", load_module, 0, server_read,
                  "a module name and the name of a shared object file to load it from"),
    VK_INIT_ITERATE("LoadFile", load_file, 0, server_read,
                    "shared object file or library to load into the server at runtime"),
    VK_DIRECTIVE_END,
};

void dump_loaded_modules(vkr_pool *, vk_server *s)
{
    if (!vk_exists_config_define("DUMP_MODULES"))
        return;
    printf("Loaded Modules:\n");
    // Built-in modules come from the prelinked table, which ends at a null name; shared ones come
    // from the server's array.
    for (const vk_module_symbol *sym = vk_prelinked_module_symbols; sym->name; ++sym)
        printf(" %s (static)\n", sym->name);
    auto *sconf = static_cast<so_server_conf *>(vk_get_module_config(s->module_config, &so_module));
    if (!sconf)
        return;
    const auto *entries = vkr_array_elts<loaded_module>(sconf->loaded_modules);
    for (int i = 0; i < sconf->loaded_modules->nelts; ++i)
        if (entries[i].name)
            printf(" %s (shared)\n", entries[i].name);
    fflush(stdout);
}

vk_module *find_loaded_module_symbol(vk_server *s, const char *modname)
{
    return vk_find_loaded_module_symbol(s, modname);
}

void register_hooks(vkr_pool *)
{
    // Registered by name so that other modules can find the lookup without linking to it. The cast
    // drops the signature, so a caller must cast back to the exact type before calling.
    vkr_dynamic_fn_register("vk_find_loaded_module_symbol",
                            reinterpret_cast<vkr_opt_fn>(find_loaded_module_symbol));
    vk_hook_test_config(dump_loaded_modules, nullptr, nullptr, VK_HOOK_MIDDLE);
}

} // namespace

extern "C" {

vk_module so_module = {
    VK_STANDARD_MODULE_STUFF("vov_ud.c"),
    nullptr,
    nullptr,
    nullptr,
    so_sconf_create,
    nullptr,
    so_cmds,
    register_hooks,
};

// The match is exact and case-sensitive. Null means that no entry has the name, or that its module
// is not set yet.
vk_module *vk_find_loaded_module_symbol(vk_server *s, const char *modname)
{
    auto *sconf = static_cast<so_server_conf *>(vk_get_module_config(s->module_config, &so_module));
    if (!sconf)
        return nullptr;
    const auto *entries = vkr_array_elts<loaded_module>(sconf->loaded_modules);
    for (int i = 0; i < sconf->loaded_modules->nelts; ++i)
        if (entries[i].name && strcmp(entries[i].name, modname) == 0)
            return entries[i].module;
    return nullptr;
}

} // extern "C"
