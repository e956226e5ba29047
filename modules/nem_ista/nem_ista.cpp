// Content types: the response type from the file name's extension.
//
// The type table (by default the system's /etc/mime.types: "type ext ext
// ...", "#" comments) is read once per configuration generation into a
// hash keyed by the lower-cased extension. A request costs one hash probe,
// two where a directory section added or removed types: the section's
// overlay first, then the table. Only the last extension counts, so
// "a.tar.gz" is "gz"; a name starting with a dot has no extension.
//
// This runs on type_checker; ForceType is applied later, in fixups, and
// so still wins.
#include <cstring>
#include <string_view>

#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_protocol.h"
#include "vk_util.h"

extern "C" vk_module nem_ista_module;

VK_LOG_USE_MODULE(nem_ista);

namespace {

constexpr const char default_table[] = "/etc/mime.types";
// No extension in use is near this long; a longer one is never looked up.
constexpr size_t longest_extension = 63;
// An overlay value that hides the table's type for the extension.
constexpr const char removed[] = "";

struct server_conf {
    const char *table_path; // NULL: default_table
    vkr_hash *table;        // extension -> type, shared by every server
};

struct dir_conf {
    vkr_hash *overlay;         // extension -> type or `removed`; NULL when none
    const char *text_charset;  // NULL unset, "" off
    const char *fallback_type; // NULL unset, "" none
};

server_conf *server_config(const vk_server *s)
{
    return static_cast<server_conf *>(vk_get_module_config(s->module_config, &nem_ista_module));
}

void *create_server_config(vkr_pool *p, vk_server *) { return vkr_pcalloc(p, sizeof(server_conf)); }

void *create_dir_config(vkr_pool *p, char *) { return vkr_pcalloc(p, sizeof(dir_conf)); }

void *merge_dir_config(vkr_pool *p, void *base_v, void *add_v)
{
    const auto *base = static_cast<const dir_conf *>(base_v);
    const auto *add = static_cast<const dir_conf *>(add_v);
    auto *merged = static_cast<dir_conf *>(vkr_palloc(p, sizeof(dir_conf)));
    if (base->overlay && add->overlay)
        merged->overlay = vkr_hash_overlay(p, add->overlay, base->overlay);
    else
        merged->overlay = add->overlay ? add->overlay : base->overlay;
    merged->text_charset = add->text_charset ? add->text_charset : base->text_charset;
    merged->fallback_type = add->fallback_type ? add->fallback_type : base->fallback_type;
    return merged;
}

// An extension as the table keys it: without a leading dot, lower case.
const char *extension_key(vkr_pool *p, const char *word, size_t *length)
{
    if (*word == '.')
        ++word;
    char *key = vkr_pstrdup(p, word);
    for (char *c = key; *c; ++c)
        if (*c >= 'A' && *c <= 'Z')
            *c = static_cast<char>(*c - 'A' + 'a');
    *length = strlen(key);
    return key;
}

const char *check_extension(vk_directive_ctx *ctx, const char *word, size_t length)
{
    if (length == 0)
        return vkr_psprintf(ctx->pool, "%s: an empty extension", ctx->cmd->name);
    if (length > longest_extension)
        return vkr_psprintf(ctx->pool, "%s: extension \"%s\" is longer than %zu bytes",
                            ctx->cmd->name, word, longest_extension);
    if (strchr(word, '/') || strchr(word, '.'))
        return vkr_psprintf(ctx->pool, "%s: \"%s\" is not a file name extension", ctx->cmd->name,
                            word);
    return nullptr;
}

const char *overlay_set(vk_directive_ctx *ctx, dir_conf *conf, const char *word, const char *value)
{
    size_t length = 0;
    const char *key = extension_key(ctx->pool, word, &length);
    if (const char *error = check_extension(ctx, key, length))
        return error;
    if (!conf->overlay)
        conf->overlay = vkr_hash_make(ctx->pool);
    vkr_hash_set(conf->overlay, key, static_cast<ssize_t>(length), value);
    return nullptr;
}

const char *add_type(vk_directive_ctx *ctx, void *config, const char *type, const char *ext)
{
    if (!strchr(type, '/'))
        return vkr_psprintf(ctx->pool, "AddType: \"%s\" is not a media type (type/subtype)", type);
    char *lowered = vkr_pstrdup(ctx->pool, type);
    vk_content_type_tolower(lowered);
    return overlay_set(ctx, static_cast<dir_conf *>(config), ext, lowered);
}

const char *remove_type(vk_directive_ctx *ctx, void *config, const char *ext)
{
    return overlay_set(ctx, static_cast<dir_conf *>(config), ext, removed);
}

const char *set_text_charset(vk_directive_ctx *ctx, void *config, const char *arg)
{
    auto *conf = static_cast<dir_conf *>(config);
    if (vkr_cstr_casecmp(arg, "off") == 0) {
        conf->text_charset = "";
        return nullptr;
    }
    for (const char *c = arg; *c; ++c)
        if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
              strchr("-_.:+", *c)))
            return vkr_psprintf(ctx->pool, "DefaultTextCharset: \"%s\" is not a charset name", arg);
    conf->text_charset = vkr_pstrdup(ctx->pool, arg);
    return nullptr;
}

const char *set_fallback_type(vk_directive_ctx *ctx, void *config, const char *arg)
{
    auto *conf = static_cast<dir_conf *>(config);
    if (vkr_cstr_casecmp(arg, "none") == 0) {
        conf->fallback_type = "";
        return nullptr;
    }
    if (!strchr(arg, '/'))
        return vkr_psprintf(ctx->pool, "FallbackType: \"%s\" is not a media type (type/subtype)",
                            arg);
    char *lowered = vkr_pstrdup(ctx->pool, arg);
    vk_content_type_tolower(lowered);
    conf->fallback_type = lowered;
    return nullptr;
}

const char *set_table_path(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    const char *path = vk_server_root_relative(ctx->pool, arg);
    if (!path)
        return vkr_psprintf(ctx->pool, "TypesConfig: invalid path \"%s\"", arg);
    server_config(ctx->server)->table_path = path;
    return nullptr;
}

// Reads "type ext ext ..." lines; a later line wins for an extension.
int read_table(vkr_pool *p, vkr_pool *ptemp, const char *path, vkr_hash **out)
{
    vk_config_file *file = nullptr;
    const vkr_status rv = vk_pcfg_openfile(&file, ptemp, path);
    if (rv != VKR_SUCCESS) {
        char why[160];
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                     VK_LOGNO(10140) "cannot read the type table %s: %s", path,
                     vkr_strerror(rv, why, sizeof why));
        return VK_DONE;
    }
    vkr_hash *table = vkr_hash_make(p);
    char line[VK_MAX_STRING_LEN];
    vkr_status got;
    while ((got = vk_cfg_getline(line, sizeof line, file)) == VKR_SUCCESS) {
        if (line[0] == '#' || line[0] == '\0')
            continue;
        const char *cursor = line;
        char *type = vk_getword_conf(ptemp, &cursor);
        if (!type || !*type || !strchr(type, '/'))
            continue;
        vk_content_type_tolower(type);
        const char *kept = vkr_pstrdup(p, type);
        for (;;) {
            char *word = vk_getword_conf(ptemp, &cursor);
            if (!word || !*word || *word == '#')
                break;
            size_t length = 0;
            const char *key = extension_key(p, word, &length);
            if (length && length <= longest_extension)
                vkr_hash_set(table, key, static_cast<ssize_t>(length), kept);
        }
    }
    vk_cfg_closefile(file);
    if (got != VKR_STATUS_EOF) {
        char why[160];
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                     VK_LOGNO(10141) "cannot read the type table %s: %s", path,
                     vkr_strerror(got, why, sizeof why));
        return VK_DONE;
    }
    *out = table;
    return VK_OK;
}

int load_table(vkr_pool *pconf, vkr_pool *, vkr_pool *ptemp, vk_server *main_server)
{
    server_conf *main_conf = server_config(main_server);
    const char *path = main_conf->table_path ? main_conf->table_path : default_table;
    vkr_hash *table = nullptr;
    if (const int rv = read_table(pconf, ptemp, path, &table); rv != VK_OK)
        return rv;
    // TypesConfig is global: every virtual host shares the one table.
    for (vk_server *s = main_server; s; s = s->next)
        server_config(s)->table = table;
    return VK_OK;
}

int find_type(vk_request *r)
{
    if (!r->filename || r->file_info.filetype == VKR_DIR)
        return VK_DECLINED;
    const auto *dir =
        static_cast<const dir_conf *>(vk_get_module_config(r->dir_config, &nem_ista_module));
    const server_conf *server = server_config(r->server);

    const std::string_view name(r->filename);
    const size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    const size_t dot = base.rfind('.');
    const char *type = nullptr;
    if (dot != std::string_view::npos && dot != 0 && base.size() - dot - 1 <= longest_extension) {
        char key[longest_extension + 1];
        const size_t length = base.size() - dot - 1;
        for (size_t i = 0; i < length; ++i) {
            const char c = base[dot + 1 + i];
            key[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
        }
        if (length) {
            if (dir && dir->overlay)
                type = static_cast<const char *>(
                    vkr_hash_get(dir->overlay, key, static_cast<ssize_t>(length)));
            if (!type && server->table)
                type = static_cast<const char *>(
                    vkr_hash_get(server->table, key, static_cast<ssize_t>(length)));
        }
    }
    if (!type || !*type)
        type = dir ? dir->fallback_type : nullptr;
    if (!type || !*type)
        return VK_DECLINED;
    if (dir && dir->text_charset && *dir->text_charset && strncmp(type, "text/", 5) == 0 &&
        !strstr(type, "charset="))
        type = vkr_pstrcat(r->pool, type, "; charset=", dir->text_charset, nullptr);
    vk_set_content_type(r, type);
    return VK_OK;
}

void register_hooks(vkr_pool *)
{
    vk_hook_check_config(load_table, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_type_checker(find_type, nullptr, nullptr, VK_HOOK_MIDDLE);
}

constexpr vk_directive_def nem_ista_cmds[] = {
    VK_INIT_TAKE1("TypesConfig", set_table_path, 0, VK_IN_SERVER,
                  "the type table: lines of a media type and its file name extensions"),
    VK_INIT_ITERATE2("AddType", add_type, 0, VK_OVERRIDE_FILEINFO,
                     "a media type followed by the extensions that map to it"),
    VK_INIT_ITERATE("RemoveType", remove_type, 0, VK_OVERRIDE_FILEINFO,
                    "extensions whose type the table gives no longer"),
    VK_INIT_TAKE1("DefaultTextCharset", set_text_charset, 0, VK_OVERRIDE_FILEINFO,
                  "a charset added to text/* types that name none, or Off"),
    VK_INIT_TAKE1("FallbackType", set_fallback_type, 0, VK_OVERRIDE_FILEINFO,
                  "the media type of files without a known extension, or none"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module nem_ista_module = {
    VK_STANDARD_MODULE_STUFF("nem_ista.c"),
    nullptr,
    create_dir_config,
    merge_dir_config,
    create_server_config,
    nullptr,
    nem_ista_cmds,
    register_hooks,
};

} // extern "C"
