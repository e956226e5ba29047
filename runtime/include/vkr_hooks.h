/* Hook arrays and their sorting, optional functions and optional hooks.
 *
 * A hook is an array (vkr_array) of vkr_hook_entry. The server's hook
 * catalogue owns the arrays and calls the functions; this layer orders
 * them: by order number, then so that every entry comes after the modules
 * named as its predecessors and before those named as its successors. */
#ifndef VKR_HOOKS_H
#define VKR_HOOKS_H

#include "vkr_pools.h"
#include "vkr_tables.h"

VKR_BEGIN_DECLS

#define VKR_HOOK_REALLY_FIRST (-10)
#define VKR_HOOK_FIRST 0
#define VKR_HOOK_MIDDLE 10
#define VKR_HOOK_LAST 20
#define VKR_HOOK_REALLY_LAST 30

typedef void (*vkr_hook_fn)(void);

typedef struct vkr_hook_entry {
    vkr_hook_fn function;            /* cast to the hook's own type by the caller */
    const char *name;                /* module source name, e.g. "core.c" */
    const char *const *predecessors; /* NULL-terminated, or NULL */
    const char *const *successors;
    int order;
} vkr_hook_entry;

/* The pool the hook arrays live in (the server sets it to "pconf"). */
extern vkr_pool *vkr_hook_global_pool;
/* Nonzero: vkr_hook_debug_show prints every registration. */
extern int vkr_hook_debug_enabled;
/* The module source name registering hooks right now. */
extern const char *vkr_hook_debug_current;

/* Remember a hook array so that vkr_hook_sort_all sorts it and
 * vkr_hook_deregister_all empties it (sets *hooks to NULL). */
void vkr_hook_sort_register(const char *hook_name, vkr_array **hooks);
/* Sort every registered array. Entries that take part in an ordering
 * cycle keep their relative order after the rest. */
void vkr_hook_sort_all(void);
/* Sort one array now (returns a new, sorted array in the same pool). */
vkr_array *vkr_hook_sort(vkr_array *hooks, const char *hook_name);
/* Forget all registered arrays (each *hooks becomes NULL) and the
 * optional hooks and functions. */
void vkr_hook_deregister_all(void);
/* With debugging on, prints "  Hooked %s" (hook name), the current module,
 * and its predecessors/successors to standard output. */
void vkr_hook_debug_show(const char *hook_name, const char *const *predecessors,
                         const char *const *successors);

/* ---- optional functions: by name, NULL when absent ---- */
typedef void (*vkr_opt_fn)(void);
void vkr_dynamic_fn_register(const char *name, vkr_opt_fn fn);
vkr_opt_fn vkr_dynamic_fn_retrieve(const char *name);

/* ---- optional hooks: hook arrays known by name only ---- */
void vkr_optional_hook_add(const char *hook_name, vkr_hook_fn function,
                           const char *const *predecessors, const char *const *successors,
                           int order);
/* The array of vkr_hook_entry for the name, or NULL. */
vkr_array *vkr_optional_hook_get(const char *hook_name);

VKR_END_DECLS

#endif
