/* Module records, the module registry and configuration vectors.
 *
 * A module is a static record: its names, the constructors and merge
 * functions of its configuration, its directive table and its hook
 * registration. Added modules get a small index; every configuration vector
 * (per server, per directory section, per connection, per request) holds
 * one slot per index, so a module finds its own object at vector[index]. */
#ifndef VK_MODULE_H
#define VK_MODULE_H

#include "vk_records.h"

VKR_BEGIN_DECLS

typedef struct vk_directive_def vk_directive_def;

/* Interface numbers a module is built against; the major must match. */
#define VK_MODULE_MAGIC_NUMBER_MAJOR 20120211
#define VK_MODULE_MAGIC_NUMBER_MINOR 11
/* The four bytes 'V' 'K' '2' '4'. */
#define VK_MODULE_MAGIC_COOKIE UINT64_C(0x564B3234)

/* Modules that may be added after start (LoadModule). */
#define DYNAMIC_MODULE_LIMIT 256

typedef struct vk_module {
    int32_t interface_major;
    int32_t interface_minor;
    int32_t index;        /* -1 until added */
    const char *name;     /* source name, e.g. "core.c" */
    void *library_handle; /* vkr_dso_handle of a loaded module, else NULL */
    struct vk_module *next;
    uint64_t magic;

    void (*rewrite_args)(vk_process *process);
    void *(*create_dir_config)(vkr_pool *p, char *dir);
    void *(*merge_dir_config)(vkr_pool *p, void *base, void *overlay);
    void *(*create_server_config)(vkr_pool *p, vk_server *s);
    void *(*merge_server_config)(vkr_pool *p, void *base, void *overlay);
    const vk_directive_def *directives;
    void (*register_hooks)(vkr_pool *p);
} vk_module;

/* The first seven fields of every module record, given its source name. */
#define VK_STANDARD_MODULE_STUFF(source_name)                                                      \
    VK_MODULE_MAGIC_NUMBER_MAJOR, VK_MODULE_MAGIC_NUMBER_MINOR, -1, source_name, NULL, NULL,       \
        VK_MODULE_MAGIC_COOKIE

/* ---- the registry ---- */

/* Head of the active list, most recently added first. */
extern vk_module *vk_top_module;
/* NULL-terminated, in load order: built-in modules first. */
extern vk_module **vk_loaded_modules;
/* The built-in modules (NULL-terminated); both lists are the same here. */
extern vk_module *vk_prelinked_modules[];
extern vk_module *vk_preloaded_modules[];
/* Built-in modules paired with the symbol name they are known by. */
typedef struct vk_module_symbol {
    const char *name;
    vk_module *modp;
} vk_module_symbol;
extern const vk_module_symbol vk_prelinked_module_symbols[];

/* Called once at start: numbers and adds the built-in modules. Returns an
 * error text or NULL. */
const char *vk_setup_prelinked_modules(vk_process *process);
const char *vk_add_module(vk_module *m, vkr_pool *p, const char *symbol_name);
void vk_remove_module(vk_module *m);
const char *vk_add_loaded_module(vk_module *m, vkr_pool *p, const char *symbol_name);
void vk_remove_loaded_module(vk_module *m);
vk_module *vk_find_linked_module(const char *name);
/* The symbol name without "_module" ("core", "so"), NULL for a bad index. */
const char *vk_find_module_short_name(int module_index);
const char *vk_find_module_name(const vk_module *m);
void vk_register_hooks(vk_module *m, vkr_pool *p);
void vk_run_rewrite_args(vk_process *process);
/* The module LoadModule loaded under a symbol name (main server's list). */
vk_module *vk_find_loaded_module_symbol(vk_server *s, const char *modname);
/* "Compiled in modules:" and one line per loaded module. */
void vk_show_modules(void);

/* Count of modules with an index, and the current vector length. */
int vk_total_modules(void);
int vk_conf_vector_length(void);
int vk_max_modules(void);

/* ---- configuration vectors ---- */

static inline void *vk_get_module_config(const vk_config_vector *cv, const vk_module *m)
{
    return ((void *const *)cv)[m->index];
}
static inline void vk_set_module_config(vk_config_vector *cv, const vk_module *m, void *val)
{
    ((void **)cv)[m->index] = val;
}
static inline void *vk_get_core_module_config(const vk_config_vector *cv)
{
    return ((void *const *)cv)[0];
}
static inline void vk_set_core_module_config(vk_config_vector *cv, void *val)
{
    ((void **)cv)[0] = val;
}

vk_config_vector *vk_create_per_dir_config(vkr_pool *p);
vk_config_vector *vk_create_conn_config(vkr_pool *p);
vk_config_vector *vk_create_request_config(vkr_pool *p);
/* A vector with every module's server-default directory object. */
vk_config_vector *vk_create_default_per_dir_config(vkr_pool *p);
/* A vector with every module's server object for s. */
vk_config_vector *vk_create_server_config(vkr_pool *p, vk_server *s);
vk_config_vector *vk_merge_per_dir_configs(vkr_pool *p, vk_config_vector *base,
                                           vk_config_vector *overlay);
/* Merge the main server's objects into a virtual host's vector. */
void vk_merge_server_configs(vkr_pool *p, vk_config_vector *base, vk_config_vector *virt);
/* The module's object in the section vector, created (together with its
 * server object) on first use. */
void *vk_set_config_vectors(vk_server *s, vk_config_vector *section_vector, const char *path,
                            const vk_module *m, vkr_pool *p);
/* Server and directory-default objects of a module added mid-configuration. */
void vk_single_module_configure(vkr_pool *p, vk_server *s, const vk_module *m);
void vk_reserve_module_slots(int count);
/* One slot per occurrence of the directive anywhere in the current tree. */
void vk_reserve_module_slots_directive(const char *directive);

/* ---- log levels ---- */

vk_log_levels *vk_new_log_config(vkr_pool *p, const vk_log_levels *source);
void vk_merge_log_config(const vk_log_levels *base, vk_log_levels *overlay);
void vk_set_module_loglevel(vkr_pool *p, vk_log_levels *levels, int module_index, int level);
void vk_reset_module_loglevels(vk_log_levels *levels, int value);
/* The level that applies to a module: its own entry when set, else the
 * record's level. */
int vk_get_module_loglevel(const vk_log_levels *levels, int module_index);
int vk_get_server_module_loglevel(const vk_server *s, int module_index);
int vk_get_conn_module_loglevel(const vk_conn *c, int module_index);
int vk_get_request_module_loglevel(const vk_request *r, int module_index);

/* ---- data that survives configuration rebuilds (process pool) ---- */

void *vk_retained_data_create(const char *key, size_t size);
void *vk_retained_data_get(const char *key);

VKR_END_DECLS

#endif
