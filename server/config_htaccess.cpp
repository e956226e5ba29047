// Override files: the configuration files in content directories that the
// directory walk reads where AllowOverride or AllowOverrideList permit,
// executed with those permissions and remembered for the request chain.
#include <cerrno>
#include <cstring>

#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_util.h"

// Answers from the request's list of earlier results when it can. Otherwise the names in
// access_names are tried in turn, and the first file that opens is built into a tree and walked
// into a fresh per-directory vector. The outcome, a vector or the fact that no file was found,
// goes to the head of the list, so a later call for the same directory and override opens nothing.
// A failure leaves through an HTTP status and is not remembered.
VK_LOG_USE_MODULE(core);

// One directory's result, newest first on the request's list.
struct vk_override_cache {
    const char *dir;
    int override;
    int override_opts;
    vk_config_vector *config; // NULL: no file there
    vk_override_cache *next;
};

namespace {

// A missing file and a path component that is not a directory both mean there is nothing to read;
// another status is a failure.
bool simply_missing(vkr_status rv) { return vkr_status_is_enoent(rv) || rv == ENOTDIR; }

} // namespace

extern "C" int vk_parse_htaccess(vk_config_vector **result, vk_request *r, int override,
                                 int override_opts, vkr_table *override_list, const char *directory,
                                 const char *access_names)
{
    for (const vk_override_cache *c = r->override_cache; c; c = c->next)
        if (c->override == override && strcmp(c->dir, directory) == 0) {
            // A remembered absence leaves *result as the caller set it, just as a fresh search
            // without a hit does.
            if (c->config)
                *result = c->config;
            return VK_OK;
        }

    // The request pool as both pools: this marks override-file parsing for
    // the context checks and bounds lines to VK_MAX_STRING_LEN.
    vk_directive_ctx ctx = vk_default_directive_ctx;
    ctx.override = override;
    ctx.override_opts = override_opts;
    ctx.override_list = override_list;
    ctx.pool = r->pool;
    ctx.temp_pool = r->pool;
    ctx.server = r->server;
    ctx.path = vkr_pstrdup(r->pool, directory);

    vk_config_vector *found = nullptr;
    const char *names = access_names;
    for (;;) {
        const char *name = vk_getword_conf(r->pool, &names);
        if (!*name)
            break;
        // Nothing is put between the two parts, so directory must end with a slash: "/www/a/" and
        // "x.conf" give "/www/a/x.conf".
        const char *full = vkr_pstrcat(r->pool, directory, name, nullptr);
        vk_config_file *file = nullptr;
        const vkr_status rv = vk_pcfg_openfile(&file, r->pool, full);
        if (rv == VKR_SUCCESS) {
            vk_config_vector *vector = vk_create_per_dir_config(r->pool);
            vk_config_node *tree = nullptr;
            ctx.config_file = file;
            const char *error = vk_build_config(&ctx, r->pool, r->pool, &tree);
            vk_cfg_closefile(file);
            if (!error)
                error = vk_walk_config(tree, &ctx, vector);
            if (error) {
                vk_log_rerror(VK_LOG_ALERT, 0, r, "%s: %s", full, error);
                return 500;
            }
            if (vk_core_dir_config *core = vk_core_dir_conf(vector))
                vk_core_dir_config_seal(core);
            found = vector;
            break;
        }
        // Not being able to look differs from finding nothing: the file might hold restrictions,
        // so the request is refused instead of going on without them.
        if (!simply_missing(rv)) {
            vk_log_rerror(VK_LOG_CRIT, rv, r,
                          VK_LOGNO(00529) "%s pcfg_openfile: unable to check htaccess file, "
                                          "ensure it is readable and that '%s' is executable",
                          full, directory);
            vkr_table_setn(r->notes, "error-notes",
                           "Server unable to read htaccess file, denying access to be safe");
            return 403;
        }
    }

    // This memory is not cleared, so each field has to be set before the entry is linked.
    auto *entry = static_cast<vk_override_cache *>(vkr_palloc(r->pool, sizeof(vk_override_cache)));
    entry->dir = vkr_pstrdup(r->pool, directory);
    entry->override = override;
    entry->override_opts = override_opts;
    entry->config = found;
    entry->next = r->override_cache;
    r->override_cache = entry;
    if (found)
        *result = found;
    return VK_OK;
}
