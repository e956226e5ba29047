// The core module: module index 0. Here: the directives that act while the
// configuration is read (includes, defines, conditional sections, the server
// root and run-time directory), the define list and ${NAME} expansion, the
// -k argument rewriting, and the core's configuration-cycle hooks.
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server_internal.h"
#include "vk_hooks.h"
#include "vk_identity.h"
#include "vk_main.h"
#include "vk_util.h"

VK_LOG_USE_MODULE(core);

namespace {

// ---- defines ----

bool defines_copied = false;
vkr_array *saved_server_config_defines = nullptr;
vkr_table *server_config_defined_vars = nullptr;

vkr_status reset_config_defines(void *)
{
    vk_server_config_defines = saved_server_config_defines;
    saved_server_config_defines = nullptr;
    server_config_defined_vars = nullptr;
    defines_copied = false;
    return VKR_SUCCESS;
}

const char *set_define(vk_directive_ctx *ctx, void *, const char *name, const char *value)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_HTACCESS))
        return error;
    if (strchr(name, ':'))
        return "Variable name must not contain ':'";
    vk_init_config_defines(ctx->pool);
    if (!vk_exists_config_define(name))
        vkr_array_push_as<const char *>(vk_server_config_defines) = vkr_pstrdup(ctx->pool, name);
    if (value) {
        if (!server_config_defined_vars)
            server_config_defined_vars = vkr_table_make(ctx->pool, 5);
        vkr_table_setn(server_config_defined_vars, vkr_pstrdup(ctx->pool, name),
                       vkr_pstrdup(ctx->pool, value));
    }
    return nullptr;
}

const char *unset_define(vk_directive_ctx *ctx, void *, const char *name)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_HTACCESS))
        return error;
    if (strchr(name, ':'))
        return "Variable name must not contain ':'";
    vk_init_config_defines(ctx->pool);
    auto *names = vkr_array_elts<const char *>(vk_server_config_defines);
    for (int i = 0; i < vk_server_config_defines->nelts; ++i) {
        if (strcmp(names[i], name) == 0) {
            names[i] = names[vk_server_config_defines->nelts - 1];
            --vk_server_config_defines->nelts;
            break;
        }
    }
    if (server_config_defined_vars)
        vkr_table_unset(server_config_defined_vars, name);
    return nullptr;
}

// ---- conditional sections ----

vk_module *find_module_for_ifmodule(vk_directive_ctx *ctx, const char *name)
{
    if (vk_module *m = vk_find_linked_module(name))
        return m;
    for (const vk_module_symbol *s = vk_prelinked_module_symbols; s->name; ++s)
        if (strcmp(s->name, name) == 0)
            return s->modp;
    using finder = vk_module *(*)(vk_server *, const char *);
    if (auto find = reinterpret_cast<finder>(vkr_dynamic_fn_retrieve("vk_find_loaded_module_symbol"))) {
        vk_server *s = ctx->server;
        if (s && s->is_virtual && vk_server_conf)
            s = vk_server_conf;
        return s ? find(s, name) : nullptr;
    }
    return nullptr;
}

// <IfDefine> and <IfModule>: keep or drop the content by the test.
template <class Test>
const char *conditional_section(vk_directive_ctx *ctx, void *mconfig, const char *arg, Test test)
{
    auto **sub_tree = static_cast<vk_config_node **>(mconfig);
    const char *endp = strrchr(arg, '>');
    if (!endp)
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive missing closing '>'", nullptr);
    const char *name = vkr_pstrmemdup(ctx->temp_pool, arg, static_cast<size_t>(endp - arg));
    bool negate = false;
    if (name[0] == '!') {
        negate = true;
        ++name;
    }
    if (!name[0])
        return vkr_pstrcat(ctx->pool, ctx->cmd->name, "> directive requires additional arguments",
                           nullptr);
    if (test(name) != negate) {
        vk_config_node *current = nullptr, *parent = nullptr;
        const char *error = vk_build_cont_config(ctx->pool, ctx->temp_pool, ctx, &current, &parent,
                                                 ctx->cmd->name);
        *sub_tree = current;
        return error;
    }
    *sub_tree = nullptr;
    return vk_soak_end_container(ctx, ctx->cmd->name);
}

const char *start_ifdefine(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return conditional_section(ctx, mconfig, arg,
                               [](const char *name) { return vk_exists_config_define(name) != 0; });
}

const char *start_ifmod(vk_directive_ctx *ctx, void *mconfig, const char *arg)
{
    return conditional_section(ctx, mconfig, arg, [ctx](const char *name) {
        return find_module_for_ifmodule(ctx, name) != nullptr;
    });
}

// ---- includes ----

const char *include_config(vk_directive_ctx *ctx, void *mconfig, const char *name)
{
    static const char sentinel_key[] = "vk_include_sentinel";
    void *data = nullptr;
    vkr_pool_userdata_get(&data, sentinel_key, ctx->pool);
    auto *depth = static_cast<unsigned *>(data);
    if (!depth) {
        depth = static_cast<unsigned *>(vkr_pcalloc(ctx->pool, sizeof(unsigned)));
        vkr_pool_userdata_setn(depth, sentinel_key, nullptr, ctx->pool);
    }
    if (++*depth > VK_MAX_INCLUDE_DEPTH) {
        *depth = 0;
        return vkr_psprintf(ctx->pool,
                            "Exceeded maximum include depth of %u, There appears to be a "
                            "recursion.",
                            static_cast<unsigned>(VK_MAX_INCLUDE_DEPTH));
    }
    const char *conffile = vk_server_root_relative(ctx->pool, name);
    if (!conffile) {
        *depth = 0;
        return vkr_pstrcat(ctx->pool, "Invalid Include path ", name, nullptr);
    }
    const char *error =
        vk_process_fnmatch_configs(ctx->server, conffile, static_cast<vk_config_node **>(mconfig),
                                   ctx->pool, ctx->temp_pool, ctx->info != 0);
    if (error)
        *depth = 0;
    else
        --*depth;
    return error;
}

// ---- server root and run-time directory ----

const char *runtime_dir = nullptr;

vkr_status forget_runtime_dir(void *)
{
    runtime_dir = nullptr;
    return VKR_SUCCESS;
}

const char *set_server_root(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    char *root = nullptr;
    if (vkr_filepath_merge(&root, nullptr, arg, VKR_FILEPATH_TRUENAME, ctx->pool) != VKR_SUCCESS ||
        !vk_is_directory(ctx->temp_pool, root))
        return "ServerRoot must be a valid directory";
    vk_server_root = root;
    return nullptr;
}

const char *set_runtime_dir(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    const char *dir = vk_server_root_relative(ctx->pool, arg);
    if (!dir || !vk_is_directory(ctx->temp_pool, dir))
        return "DefaultRuntimeDir must be a valid directory, absolute or relative to ServerRoot";
    runtime_dir = dir;
    vkr_pool_cleanup_register(ctx->pool, nullptr, forget_runtime_dir, vkr_pool_cleanup_null);
    return nullptr;
}

// ---- -k ----

const char *signal_action = nullptr;

bool is_signal_action(const char *word)
{
    static const char *const actions[] = {"start", "stop", "restart", "graceful", "graceful-stop"};
    for (const char *a : actions)
        if (strcmp(word, a) == 0)
            return true;
    return false;
}

// ---- hooks ----

int core_pre_config(vkr_pool *pconf, vkr_pool *, vkr_pool *)
{
    vk_init_config_defines(pconf);
    return VK_OK;
}

int core_post_config(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *)
{
    vk_set_banner(pconf);
    return VK_OK;
}

void register_hooks(vkr_pool *)
{
    vk_hook_pre_config(core_pre_config, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_pre_config(vk_conf_vector_length_pre_config, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_post_config(core_post_config, nullptr, nullptr, VK_HOOK_VERY_FIRST);
}

constexpr int in_server_sections_read = VK_IN_SERVER | VK_IN_DIR_SECTION | VK_EXEC_ON_READ;

const vk_directive_def core_cmds[] = {
    VK_INIT_TAKE1("<IfModule", start_ifmod, 0, VK_EXEC_ON_READ | VK_OVERRIDE_ALL,
                  "Container for directives based on existence of specified modules"),
    VK_INIT_TAKE1("<IfDefine", start_ifdefine, 0, VK_EXEC_ON_READ | VK_OVERRIDE_ALL,
                  "Container for directives based on existence of command line defines"),
    VK_INIT_TAKE12("Define", set_define, 0, in_server_sections_read,
                   "Define a variable, optionally to a value.  Same as passing -D to the "
                   "command line."),
    VK_INIT_TAKE1("UnDefine", unset_define, 0, in_server_sections_read,
                  "Undefine the existence of a variable. Undo a Define."),
    VK_INIT_TAKE1("ServerRoot", set_server_root, 0, VK_IN_SERVER | VK_EXEC_ON_READ,
                  "Common directory of server-related files (logs, confs, etc.)"),
    VK_INIT_TAKE1("DefaultRuntimeDir", set_runtime_dir, 0, VK_IN_SERVER | VK_EXEC_ON_READ,
                  "Common directory for run-time files (shared memory, locks, etc.)"),
    VK_INIT_TAKE1("Include", include_config, 0, in_server_sections_read,
                  "Name(s) of the config file(s) to be included; fails if the wildcard does "
                  "not match at least one file"),
    VK_INIT_TAKE1("IncludeOptional", include_config, 1, in_server_sections_read,
                  "Name or pattern of the config file(s) to be included; ignored if the file "
                  "does not exist or the pattern does not match any files"),
    VK_DIRECTIVE_END,
};

} // namespace

void vk_init_config_defines(vkr_pool *pconf)
{
    if (defines_copied)
        return;
    defines_copied = true;
    saved_server_config_defines = vk_server_config_defines;
    vk_server_config_defines = saved_server_config_defines
                                   ? vkr_array_copy(pconf, saved_server_config_defines)
                                   : vkr_array_make(pconf, 5, sizeof(const char *));
    vkr_pool_cleanup_register(pconf, nullptr, reset_config_defines, vkr_pool_cleanup_null);
}

const char *vk_config_define_value(const char *name)
{
    return server_config_defined_vars ? vkr_table_get(server_config_defined_vars, name) : nullptr;
}

const char *vk_core_runtime_dir(void) { return runtime_dir; }

const char *vk_signal_action(void) { return signal_action; }

void vk_core_rewrite_args(vk_process *process)
{
    vkr_array *args = vkr_array_make(process->pool, process->argc + 1, sizeof(const char *));
    vkr_array_push_as<const char *>(args) = process->argv[0];
    vkr_getopt_state *opt = nullptr;
    vkr_getopt_init(&opt, process->pool, process->argc, process->argv);
    opt->errfn = nullptr;
    signal_action = nullptr;

    char optch;
    const char *optarg = nullptr;
    vkr_status rv;
    while ((rv = vkr_getopt(opt, "k:C:c:D:d:E:e:f:vVlLtTSMh?X", &optch, &optarg)) == VKR_SUCCESS) {
        if (optch == 'k' && !signal_action && is_signal_action(optarg)) {
            signal_action = optarg;
            continue;
        }
        char *flag = static_cast<char *>(vkr_palloc(process->pool, 3));
        flag[0] = '-';
        flag[1] = optch;
        flag[2] = '\0';
        vkr_array_push_as<const char *>(args) = flag;
        if (optarg)
            vkr_array_push_as<const char *>(args) = optarg;
    }
    // Pass on the word that stopped the parse: a bad option or one that
    // lacks its value (the parse has already stepped past it), or "--".
    if ((rv == VKR_STATUS_BADCH || rv == VKR_STATUS_BADARG) && !*opt->place && opt->ind > 1)
        --opt->ind;
    if (rv == VKR_STATUS_EOF && opt->ind > 1 && strcmp(opt->argv[opt->ind - 1], "--") == 0 &&
        vkr_array_elts<const char *>(args)[args->nelts - 1] != opt->argv[opt->ind - 1])
        --opt->ind;
    while (opt->ind < opt->argc)
        vkr_array_push_as<const char *>(args) = opt->argv[opt->ind++];

    process->argc = args->nelts;
    vkr_array_push_as<const char *>(args) = nullptr;
    process->argv = vkr_array_elts<const char *>(args);
}

extern "C" {

vk_module core_module = {
    VK_STANDARD_MODULE_STUFF("core.c"),
    vk_core_rewrite_args,
    nullptr, // per-directory configuration: with the core directives
    nullptr,
    nullptr,
    nullptr,
    core_cmds,
    register_hooks,
};

int vk_exists_config_define(const char *name)
{
    if (!vk_server_config_defines)
        return 0;
    const auto *names = vkr_array_elts<const char *>(vk_server_config_defines);
    for (int i = 0; i < vk_server_config_defines->nelts; ++i)
        if (strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

const char *vk_resolve_env(vkr_pool *p, const char *word)
{
    if (!strchr(word, '$'))
        return word;
    // Two passes over the same pieces: measure, then copy, so the result is
    // allocated once.
    auto walk = [word](auto &&emit, bool warn) {
        const char *s = word;
        while (*s) {
            const char *ref = strstr(s, "${");
            const char *close = ref ? strchr(ref + 2, '}') : nullptr;
            if (!ref || !close) {
                emit(std::string_view(s));
                return;
            }
            emit(std::string_view(s, static_cast<size_t>(ref - s)));
            std::string name(ref + 2, close);
            const char *value = vk_config_define_value(name.c_str());
            if (!value)
                value = getenv(name.c_str());
            if (value) {
                emit(std::string_view(value));
            } else {
                emit(std::string_view(ref, static_cast<size_t>(close + 1 - ref)));
                if (warn && !strchr(name.c_str(), ':'))
                    vk_log_error(VK_LOG_WARNING, 0, nullptr,
                                 VK_LOGNO(00111) "Config variable ${%s} is not defined",
                                 name.c_str());
            }
            s = close + 1;
        }
    };
    size_t len = 0;
    walk([&len](std::string_view piece) { len += piece.size(); }, true);
    char *out = static_cast<char *>(vkr_palloc(p, len + 1));
    char *o = out;
    walk(
        [&o](std::string_view piece) {
            memcpy(o, piece.data(), piece.size());
            o += piece.size();
        },
        false);
    *o = '\0';
    return out;
}

} // extern "C"
