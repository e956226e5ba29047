// Directive dispatch: finding the modules that declare a directive, the
// allowed-mask check, splitting arguments by kind, slot setters and the
// readers of the generic ones, and the section-context check.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "server_internal.h"
#include "vk_directive.h"
#include "vk_main.h"
#include "vk_util.h"

// Walks a tree of parsed directives and hands each one to the modules that declare it.
// vk_process_config_tree sets up a context and calls vk_walk_config, which looks up each node's
// command chain and passes every entry not marked VK_EXEC_ON_READ to vk_invoke_cmd. That function
// checks permission, splits the argument text and calls the handler, which may be one of the slot
// setters at the end. The shared state is the vk_directive_ctx: the walk sets its context and
// directive, vk_invoke_cmd sets cmd and info, and handlers and vk_check_cmd_context read them.
// Errors travel back as strings, with null meaning success.
VK_LOG_USE_MODULE(core);

namespace {
// Zeroes every field except limited. There -1 means "outside any <Limit>", because
// vk_check_cmd_context treats every other value, zero included, as being inside one.
constexpr vk_directive_ctx make_default_ctx()
{
    vk_directive_ctx ctx{};
    ctx.limited = -1;
    return ctx;
}
} // namespace

extern "C" {
const vk_directive_ctx vk_default_directive_ctx = make_default_ctx();
}

namespace {

// Compares the text, not the pointer, so a decline is recognised wherever the string is stored.
// Null, the success result, is not a decline.
bool is_decline(const char *result) { return result && strcmp(result, VK_DECLINE_CMD) == 0; }

// The text must bring its own leading space, since it is glued straight to the command name. With
// usage wanted and present, the result reads "Name takes one argument, usage text"; a null usage
// drops the comma and the tail.
const char *usage_error(const vk_directive_ctx *ctx, const vk_directive_def *cmd, const char *text,
                        bool with_usage)
{
    if (with_usage && cmd->usage)
        return vkr_pstrcat(ctx->pool, cmd->name, text, ", ", cmd->usage, nullptr);
    return vkr_pstrcat(ctx->pool, cmd->name, text, nullptr);
}

// The result rule of the per-word kinds: the first real error, else the
// last result.
bool stops_iteration(const char *result) { return result && !is_decline(result); }

} // namespace

const char *vk_invoke_cmd(const vk_directive_def *cmd, vk_directive_ctx *ctx, void *mconfig,
                          const char *args)
{
    const bool listed = ctx->override_list && vkr_table_get(ctx->override_list, cmd->name);
    if (!listed && !(ctx->override & cmd->allowed)) {
        if (ctx->override & VK_NONFATAL_OVERRIDE) {
            vk_log_perror(VK_LOG_WARNING, 0, ctx->temp_pool,
                          VK_LOGNO(02295) "%s in .htaccess forbidden by AllowOverride", cmd->name);
            return nullptr;
        }
        return vkr_pstrcat(ctx->pool, cmd->name, " not allowed here", nullptr);
    }

    ctx->info = cmd->cmd_data;
    ctx->cmd = cmd;
    vkr_pool *p = ctx->pool;
    const vk_directive_fn &h = cmd->handler;

    switch (cmd->args_how) {
    case VK_ARGS_RAW:
        return h.raw_args(ctx, mconfig, args);

    case VK_ARGS_VECTOR: {
        char *argv[VK_MAX_ARGC];
        int argc = 0;
        while (argc < VK_MAX_ARGC) {
            char *w = vk_getword_conf(p, &args);
            if (*w == '\0' && *args == '\0')
                break;
            argv[argc++] = w;
        }
        return h.take_argv(ctx, mconfig, argc, argv);
    }

    case VK_ARGS_NONE:
        if (*args != '\0')
            return usage_error(ctx, cmd, " takes no arguments", false);
        return h.no_args(ctx, mconfig);

    case VK_ARGS_ONE: {
        const char *w = vk_getword_conf(p, &args);
        if (*w == '\0' || *args != '\0')
            return usage_error(ctx, cmd, " takes one argument", true);
        return h.take1(ctx, mconfig, w);
    }

    case VK_ARGS_TWO: {
        const char *w = vk_getword_conf(p, &args);
        const char *w2 = vk_getword_conf(p, &args);
        if (*w == '\0' || *w2 == '\0' || *args != '\0')
            return usage_error(ctx, cmd, " takes two arguments", true);
        return h.take2(ctx, mconfig, w, w2);
    }

    case VK_ARGS_ONE_OR_TWO: {
        const char *w = vk_getword_conf(p, &args);
        const char *w2 = vk_getword_conf(p, &args);
        if (*w == '\0' || *args != '\0')
            return usage_error(ctx, cmd, " takes 1-2 arguments", true);
        return h.take2(ctx, mconfig, w, *w2 ? w2 : nullptr);
    }

    case VK_ARGS_THREE: {
        const char *w = vk_getword_conf(p, &args);
        const char *w2 = vk_getword_conf(p, &args);
        const char *w3 = vk_getword_conf(p, &args);
        if (*w == '\0' || *w2 == '\0' || *w3 == '\0' || *args != '\0')
            return usage_error(ctx, cmd, " takes three arguments", true);
        return h.take3(ctx, mconfig, w, w2, w3);
    }

    case VK_ARGS_TWO_OR_THREE: {
        const char *w = vk_getword_conf(p, &args);
        const char *w2 = vk_getword_conf(p, &args);
        const char *w3 = *args ? vk_getword_conf(p, &args) : nullptr;
        if (*w == '\0' || *w2 == '\0' || *args != '\0')
            return usage_error(ctx, cmd, " takes two or three arguments", true);
        return h.take3(ctx, mconfig, w, w2, w3);
    }

    case VK_ARGS_ONE_TO_THREE: {
        const char *w = vk_getword_conf(p, &args);
        const char *w2 = *args ? vk_getword_conf(p, &args) : nullptr;
        const char *w3 = *args ? vk_getword_conf(p, &args) : nullptr;
        if (*w == '\0' || *args != '\0')
            return usage_error(ctx, cmd, " takes one, two or three arguments", true);
        return h.take3(ctx, mconfig, w, w2, w3);
    }

    case VK_ARGS_ONE_OR_THREE: {
        const char *w = vk_getword_conf(p, &args);
        const char *w2 = *args ? vk_getword_conf(p, &args) : nullptr;
        const char *w3 = *args ? vk_getword_conf(p, &args) : nullptr;
        if (*w == '\0' || (w2 && *w2 && !w3) || *args != '\0')
            return usage_error(ctx, cmd, " takes one or three arguments", true);
        return h.take3(ctx, mconfig, w, w2, w3);
    }

    case VK_ARGS_EACH: {
        const char *w = vk_getword_conf(p, &args);
        if (*w == '\0')
            return usage_error(ctx, cmd, " requires at least one argument", true);
        const char *result = nullptr;
        while (*w) {
            result = h.take1(ctx, mconfig, w);
            if (stops_iteration(result))
                return result;
            w = vk_getword_conf(p, &args);
        }
        return result;
    }

    case VK_ARGS_EACH_AFTER_FIRST: {
        const char *w = vk_getword_conf(p, &args);
        const char *w2 = vk_getword_conf(p, &args);
        if (*w == '\0' || *w2 == '\0')
            return usage_error(ctx, cmd, " requires at least two arguments", true);
        const char *result = nullptr;
        while (*w2) {
            result = h.take2(ctx, mconfig, w, w2);
            if (stops_iteration(result))
                return result;
            w2 = vk_getword_conf(p, &args);
        }
        return result;
    }

    case VK_ARGS_FLAG: {
        const char *w = vk_getword_conf(p, &args);
        if (*w == '\0' || (vkr_cstr_casecmp(w, "on") != 0 && vkr_cstr_casecmp(w, "off") != 0))
            return usage_error(ctx, cmd, " must be On or Off", false);
        return h.flag(ctx, mconfig, vkr_cstr_casecmp(w, "off") != 0);
    }

    default:
        return usage_error(ctx, cmd, " is improperly configured internally (server bug)", false);
    }
}

namespace {

const char *walk_config_sub(const vk_config_node *current, vk_directive_ctx *ctx)
{
    char *dir = vkr_pstrdup(ctx->temp_pool, current->directive);
    vk_str_tolower(dir);
    const vk_command_chain *chain = vk_lookup_directive(dir);
    if (!chain) {
        ctx->err_directive = current;
        if (ctx->override & VK_NONFATAL_UNKNOWN) {
            vk_log_perror(VK_LOG_WARNING, 0, ctx->temp_pool,
                          VK_LOGNO(02296) "Unknown directive %s perhaps misspelled or defined "
                                          "by a module not included in the server "
                                          "configuration",
                          dir);
            return nullptr;
        }
        return vkr_pstrcat(ctx->pool, "Invalid command '", current->directive,
                           "', perhaps misspelled or defined by a module not included in the "
                           "server configuration",
                           nullptr);
    }
    for (; chain; chain = chain->next) {
        void *dir_config =
            vk_set_config_vectors(ctx->server, ctx->context, ctx->path, chain->module, ctx->pool);
        if (chain->cmd->allowed & VK_EXEC_ON_READ)
            continue;
        const char *result = vk_invoke_cmd(chain->cmd, ctx, dir_config, current->args);
        if (result && !is_decline(result)) {
            if (!ctx->err_directive)
                ctx->err_directive = current;
            return result;
        }
    }
    return nullptr;
}

// The search begins at the parent, so a section directive never matches itself. A null node gives
// null.
const vk_config_node *find_parent(const vk_config_node *node, const char *what)
{
    for (node = node ? node->parent : nullptr; node; node = node->parent)
        if (node->directive && vkr_cstr_casecmp(node->directive, what) == 0)
            return node;
    return nullptr;
}

// The order of names decides, not nearness: an outer "<Files" is returned before a closer "<If"
// when "<Files" is listed first. The list must end in null.
const vk_config_node *find_any_parent(const vk_config_node *node, const char *const *names)
{
    for (; *names; ++names)
        if (const vk_config_node *found = find_parent(node, *names))
            return found;
    return nullptr;
}

} // namespace

extern "C" {

// The table must end with an entry whose name is null. A null table is accepted and yields null.
const vk_directive_def *vk_find_command(const char *name, const vk_directive_def *table)
{
    for (; table && table->name; ++table)
        if (vkr_cstr_casecmp(name, table->name) == 0)
            return table;
    return nullptr;
}

// mod is both input and output. A null *mod starts at vk_top_module; otherwise the search begins
// with *mod itself, so a caller that wants the next match has to pass the following module. On a
// miss *mod is left unchanged.
const vk_directive_def *vk_find_command_in_modules(const char *name, vk_module **mod)
{
    for (vk_module *m = *mod ? *mod : vk_top_module; m; m = m->next)
        if (const vk_directive_def *cmd = vk_find_command(name, m->directives)) {
            *mod = m;
            return cmd;
        }
    return nullptr;
}

const char *vk_walk_config(vk_config_node *conftree, vk_directive_ctx *ctx,
                           vk_config_vector *section_vector)
{
    // The caller's vector is put back on both exits, so a handler that walks a nested section does
    // not leave the outer walk writing into that section's configuration.
    vk_config_vector *oldconf = ctx->context;
    ctx->context = section_vector;
    for (vk_config_node *node = conftree; node; node = node->next) {
        // vk_check_cmd_context climbs the parents from this node, so it has to be current before
        // the handler runs.
        ctx->directive = node;
        if (const char *error = walk_config_sub(node, ctx)) {
            ctx->context = oldconf;
            return error;
        }
    }
    ctx->context = oldconf;
    return nullptr;
}

int vk_process_config_tree(vk_server *s, vk_config_node *conftree, vkr_pool *p, vkr_pool *ptemp)
{
    vk_directive_ctx ctx = vk_default_directive_ctx;
    ctx.pool = p;
    ctx.temp_pool = ptemp;
    ctx.server = s;
    ctx.override = VK_SERVER_CONTEXT;
    ctx.override_opts = VK_OVERRIDE_OPTS_ALL;
    ctx.limited = -1;
    const char *error = vk_walk_config(conftree, &ctx, s->dir_defaults);
    if (!error)
        return VK_OK;
    if (ctx.err_directive)
        vk_log_perror(VK_LOG_STARTUP, 0, ptemp,
                      VK_LOGNO(00526) "Syntax error on line %d of %s:", ctx.err_directive->line_num,
                      ctx.err_directive->filename);
    vk_log_perror(VK_LOG_STARTUP, 0, ptemp, "%s", error);
    return 500;
}

const char *vk_check_cmd_context(vk_directive_ctx *ctx, unsigned forbidden)
{
    const char *name = ctx->cmd ? ctx->cmd->name : "";
    const size_t len = strlen(name);
    const char *gt = (len > 0 && name[0] == '<' && name[len - 1] != '>') ? ">" : "";
    vkr_pool *p = ctx->pool ? ctx->pool : ctx->temp_pool;

    if ((forbidden & VK_NOT_IN_VIRTUALHOST) && ctx->server && ctx->server->is_virtual)
        return vkr_pstrcat(p, name, gt, " cannot occur within <VirtualHost> section", nullptr);
    if ((forbidden & (VK_NOT_IN_LIMIT | VK_NOT_IN_DIR_LOC_FILE)) && ctx->limited != -1)
        return vkr_pstrcat(p, name, gt, " cannot occur within <Limit> or <LimitExcept> section",
                           nullptr);
    if ((forbidden & VK_NOT_IN_HTACCESS) && ctx->pool == ctx->temp_pool)
        return vkr_pstrcat(p, name, gt, " cannot occur within htaccess files", nullptr);
    if ((forbidden & VK_NOT_IN_DIR_LOC_FILE) == VK_NOT_IN_DIR_LOC_FILE) {
        if (ctx->path)
            return vkr_pstrcat(p, name, gt,
                               " cannot occur within <Directory/Location/Files> section", nullptr);
        if (ctx->cmd && (ctx->cmd->allowed & VK_EXEC_ON_READ))
            return nullptr;
    }

    static const char *const directory[] = {"<Directory", "<DirectoryMatch", nullptr};
    static const char *const location[] = {"<Location", "<LocationMatch", nullptr};
    static const char *const files[] = {"<Files",  "<FilesMatch", "<If",
                                        "<ElseIf", "<Else",       nullptr};
    const vk_config_node *found = nullptr;
    if (forbidden & VK_NOT_IN_DIRECTORY)
        found = find_any_parent(ctx->directive, directory);
    if (!found && (forbidden & VK_NOT_IN_LOCATION))
        found = find_any_parent(ctx->directive, location);
    if (!found && (forbidden & VK_NOT_IN_FILES))
        found = find_any_parent(ctx->directive, files);
    if (found)
        return vkr_pstrcat(p, name, gt, " cannot occur within ", found->directive, "> section",
                           nullptr);
    return nullptr;
}

// ---- slot setters ----

const char *vk_set_string_slot(vk_directive_ctx *ctx, void *config, const char *arg)
{
    *reinterpret_cast<const char **>(static_cast<char *>(config) + ctx->info) = arg;
    return nullptr;
}

// Lowercases a copy from ctx->pool, so the caller's argument stays as it was and the stored string
// lives as long as that pool.
const char *vk_set_string_slot_lower(vk_directive_ctx *ctx, void *config, const char *arg)
{
    char *copy = vkr_pstrdup(ctx->pool, arg);
    vk_str_tolower(copy);
    *reinterpret_cast<const char **>(static_cast<char *>(config) + ctx->info) = copy;
    return nullptr;
}

const char *vk_set_int_slot(vk_directive_ctx *ctx, void *config, const char *arg)
{
    char *end = nullptr;
    *reinterpret_cast<int *>(static_cast<char *>(config) + ctx->info) =
        static_cast<int>(strtol(arg, &end, 10));
    // strtol leaves end at the first character it could not use, so "12x" fails on the "x". An
    // empty argument needs its own test, since end then already points at the terminator.
    if (*arg == '\0' || *end != '\0')
        return vkr_psprintf(ctx->pool, "Invalid value for directive %s, expected integer",
                            ctx->cmd->name);
    return nullptr;
}

// Writes a whole int, so the field at the offset must be an int; a char field needs
// vk_set_flag_slot_char, or its neighbours would be overwritten.
const char *vk_set_flag_slot(vk_directive_ctx *ctx, void *config, int on)
{
    *reinterpret_cast<int *>(static_cast<char *>(config) + ctx->info) = on ? 1 : 0;
    return nullptr;
}

const char *vk_set_flag_slot_char(vk_directive_ctx *ctx, void *config, int on)
{
    *(static_cast<char *>(config) + ctx->info) = on ? 1 : 0;
    return nullptr;
}

// Stores the path as resolved by vk_server_root_relative. When that yields null the slot keeps its
// old value.
const char *vk_set_file_slot(vk_directive_ctx *ctx, void *config, const char *arg)
{
    char *path = vk_server_root_relative(ctx->pool, arg);
    if (!path)
        return vkr_pstrcat(ctx->pool, "Invalid file path ", arg, nullptr);
    *reinterpret_cast<const char **>(static_cast<char *>(config) + ctx->info) = path;
    return nullptr;
}

// The usage text serves as the error message, so a command using this setter is refused with that
// text. A null usage would make it pass silently.
const char *vk_set_deprecated(vk_directive_ctx *ctx, void *, const char *)
{
    return ctx->cmd->usage;
}

// ---- readers of the generic slot setters ----

int vk_slot_parse_integer(const char *text, int64_t min, int64_t max, int64_t *out)
{
    if (!text || !*text)
        return 0;
    char *end = nullptr;
    errno = 0;
    const int64_t v = vkr_strtoi64(text, &end, 10);
    if (errno || end == text || *end || v < min || v > max)
        return 0;
    *out = v;
    return 1;
}

int vk_slot_parse_size(const char *text, uint64_t max, uint64_t *out)
{
    const char *p = text;
    if (!p || *p < '0' || *p > '9')
        return 0;
    uint64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const unsigned digit = static_cast<unsigned>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10)
            return 0;
        v = v * 10 + digit;
    }
    uint64_t unit = 1;
    if (*p) {
        switch (*p) {
        case 'k':
        case 'K':
            unit = UINT64_C(1) << 10;
            break;
        case 'm':
        case 'M':
            unit = UINT64_C(1) << 20;
            break;
        case 'g':
        case 'G':
            unit = UINT64_C(1) << 30;
            break;
        default:
            return 0;
        }
        if (p[1])
            return 0;
    }
    if (v > max / unit)
        return 0;
    *out = v * unit;
    return 1;
}

int vk_slot_parse_interval(const char *text, vkr_interval_time *out)
{
    const char *p = text;
    if (!p || *p < '0' || *p > '9')
        return 0;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        v = v * 10 + (*p - '0');
        if (v > INT64_C(1) << 40)
            return 0;
    }
    int64_t unit;
    if (!*p || strcmp(p, "s") == 0)
        unit = VKR_USEC_PER_SEC;
    else if (strcmp(p, "ms") == 0)
        unit = 1000;
    else if (strcmp(p, "mi") == 0)
        unit = 60 * VKR_USEC_PER_SEC;
    else if (strcmp(p, "h") == 0)
        unit = 3600 * VKR_USEC_PER_SEC;
    else
        return 0;
    if (v > INT64_MAX / unit)
        return 0;
    *out = v * unit;
    return 1;
}

const char *vk_slot_error(vk_directive_ctx *ctx, const char *format, const char *arg)
{
    if (!strchr(format, '%'))
        return format;
    return vkr_psprintf(ctx->pool, format, ctx->cmd->name, arg);
}

} // extern "C"
