// Shared between the server's own sources; not part of the module interface.
#ifndef VK_SERVER_INTERNAL_H
#define VK_SERVER_INTERNAL_H

#include "vk_config.h"
#include "vk_hooks.h"

// A (module, entry) pair of the directive name table; later-added modules
// come first in a chain.
struct vk_command_chain {
    vk_module *module;
    const vk_directive_def *cmd;
    vk_command_chain *next;
};

// The chain for a lower-cased directive name, or NULL. The table is built
// from the active modules when the configuration pool lost it.
const vk_command_chain *vk_lookup_directive(const char *lowercase_name);

// Check where the entry may stand, split the arguments by its kind and run
// its handler.
const char *vk_invoke_cmd(const vk_directive_def *cmd, vk_directive_ctx *ctx, void *mconfig,
                          const char *args);

// The core module's directive table (core_directives.cpp).
extern const vk_directive_def vk_core_cmds[];

// The section directives (core_sections.cpp).
const char *vk_core_dirsection(vk_directive_ctx *ctx, void *mconfig, const char *arg);
const char *vk_core_urlsection(vk_directive_ctx *ctx, void *mconfig, const char *arg);
const char *vk_core_filesection(vk_directive_ctx *ctx, void *mconfig, const char *arg);
const char *vk_core_ifsection(vk_directive_ctx *ctx, void *mconfig, const char *arg);
const char *vk_limit_section(vk_directive_ctx *ctx, void *mconfig, const char *arg);

// Merge a chain of section vectors without a new vector per step: start
// from the first (its core record copied, so that it may change), then add
// each overlay; the core record is merged in place, other modules through
// their merge functions. The result equals the step-by-step merges.
extern "C" {
vk_config_vector *vk_merge_chain_start(vkr_pool *p, const vk_config_vector *first);
void vk_merge_chain_add(vkr_pool *p, vk_config_vector *chain, const vk_config_vector *overlay);
// The core's merge of overlay into conf, changing conf.
void vk_merge_core_dir_configs_into(vkr_pool *p, void *conf, const void *overlay);
}

// The directory set with DefaultRuntimeDir in this generation, or NULL.
const char *vk_core_runtime_dir(void);

// pre_config hook (very last): shrink vectors made from now on to the
// modules actually present.
int vk_conf_vector_length_pre_config(vkr_pool *pconf, vkr_pool *plog, vkr_pool *ptemp);

// Defines: remember the command-line list and copy it before the first
// change of a configuration pass; the copy is undone when pconf is cleared.
void vk_init_config_defines(vkr_pool *pconf);
// The value given with "Define name value", or NULL.
const char *vk_config_define_value(const char *name);

// The main server record with its defaults, or NULL after logging.
vk_server *vk_init_server_config(vk_process *process, vkr_pool *p);
// Check and clean the request's host name (Host header unless the target
// named one); false after setting 400 for a malformed one.
bool vk_fix_hostname(vk_request *r);

// The core module's -k argument rewriting.
void vk_core_rewrite_args(vk_process *process);
// The -k action that argument rewriting removed, or NULL.
const char *vk_signal_action(void);

#endif
