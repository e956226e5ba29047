// The core module: module index 0. Here: its directive table, the
// directives that act while the configuration is read (includes, defines,
// conditional sections, the server root and run-time directory), the define
// list and ${NAME} expansion, the -k argument rewriting, and the core's
// configuration-cycle hooks. The other directives' handlers are in
// core_directives.cpp, the configuration records in core_config.cpp.
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server_internal.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_identity.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_request.h"
#include "vk_util.h"

VK_LOG_USE_MODULE(core);

// The handlers of core_directives.cpp.
namespace vk_core_cmd {
using take1_fn = const char *(vk_directive_ctx *, void *, const char *);
using take2_fn = const char *(vk_directive_ctx *, void *, const char *, const char *);
take1_fn set_add_default_charset, set_accept_path_info, generate_error, set_access_name,
    set_document_root, set_override, set_options, set_default_type, set_etag_bits, set_enable_mmap,
    set_enable_sendfile, set_protocol, set_hostname_lookups, set_server_string_slot,
    set_server_name, set_signature_flag, set_timeout, set_use_canonical_name,
    set_use_canonical_phys_port, set_loglevel, set_limit_req_line, set_limit_req_fieldsize,
    set_limit_req_fields, set_limit_req_body, set_limit_xml_req_body, set_max_ranges,
    set_max_overlaps, set_max_reversals, set_allow_encoded_slashes, set_trace_enable;
take2_fn set_error_document, set_accept_filter, set_error_log_format, set_server_tokens,
    set_rlimit_cpu, set_rlimit_mem, no_set_limit, set_recursion_limit;
const char *set_override_list(vk_directive_ctx *ctx, void *config, int argc, char *const argv[]);
const char *set_content_md5(vk_directive_ctx *ctx, void *config, int on);
} // namespace vk_core_cmd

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
    if (auto find =
            reinterpret_cast<finder>(vkr_dynamic_fn_retrieve("vk_find_loaded_module_symbol"))) {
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
        const char *error =
            vk_build_cont_config(ctx->pool, ctx->temp_pool, ctx, &current, &parent, ctx->cmd->name);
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
    vk_register_core_errorlog_handlers(pconf);
    return VK_OK;
}

bool names_log_file(const char *name)
{
    return name && name[0] != '|' &&
           !(vkr_cstr_casecmpn(name, "syslog", 6) == 0 && (name[6] == '\0' || name[6] == ':'));
}

// Every error log file must be creatable: its directory must exist.
int core_check_config(vkr_pool *, vkr_pool *, vkr_pool *ptemp, vk_server *s)
{
    int rc = VK_OK;
    for (; s; s = s->next) {
        if (!names_log_file(s->error_log_name))
            continue;
        const char *path = vk_server_root_relative(ptemp, s->error_log_name);
        if (!path)
            continue; // opening the logs reports the bad path
        const char *slash = strrchr(path, '/');
        const char *dir =
            vkr_pstrmemdup(ptemp, path, slash ? static_cast<size_t>(slash - path) + 1 : 0);
        vkr_finfo finfo;
        vkr_status rv = vkr_stat(&finfo, *dir ? dir : ".", VKR_FINFO_TYPE, ptemp);
        if (rv == VKR_SUCCESS && finfo.filetype != VKR_DIR)
            rv = ENOTDIR;
        if (rv == VKR_SUCCESS)
            continue;
        const char *what =
            s->is_virtual ? vkr_psprintf(ptemp, "error log of vhost defined at %s:%d",
                                         s->defined_in ? s->defined_in : "", s->defined_at_line)
                          : "main error log";
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, rv, nullptr,
                     VK_LOGNO(02291) "Cannot access directory '%s' for %s", dir, what);
        rc = VK_DONE;
    }
    return rc;
}

int core_post_config(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *s)
{
    vk_set_banner(pconf);
    if (!vk_sys_privileges_handlers(0)) {
        vk_log_error(VK_LOG_CRIT, 0, s,
                     VK_LOGNO(00136) "Server MUST relinquish startup privileges before accepting "
                                     "connections.  Please ensure zir_uziza or other system "
                                     "security module is loaded.");
        return VK_DONE;
    }
    return VK_OK;
}

void register_hooks(vkr_pool *p)
{
    vk_core_filters_register_hooks(p);
    vk_core_request_register_hooks(p);
    vk_hook_pre_config(core_pre_config, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_pre_config(vk_conf_vector_length_pre_config, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_hook_check_config(core_check_config, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_test_config(vk_core_dump_config, nullptr, nullptr, VK_HOOK_FIRST);
    vk_hook_open_logs(vk_open_logs, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_post_config(core_post_config, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_generate_log_id(vk_generate_log_id, nullptr, nullptr, VK_HOOK_VERY_LAST);
    vk_mpm_core_register_hooks(p);
}

using namespace vk_core_cmd;

constexpr int in_server_sections_read = VK_IN_SERVER | VK_IN_DIR_SECTION | VK_EXEC_ON_READ;
constexpr int in_server = VK_IN_SERVER;
constexpr int in_server_sections = VK_IN_SERVER | VK_IN_DIR_SECTION;
constexpr int in_sections = VK_IN_DIR_SECTION;
constexpr int file_info = VK_OVERRIDE_FILEINFO;
constexpr int anywhere = VK_OVERRIDE_ALL;

// In the order of the core's directive list; sections, virtual hosts,
// listeners, mutexes and the process-model directives join it with their
// own code.
constexpr vk_directive_def core_cmds[] = {
    VK_INIT_TAKE1("<IfModule", start_ifmod, 0, VK_EXEC_ON_READ | VK_OVERRIDE_ALL,
                  "Container for directives based on existence of specified modules"),
    VK_INIT_TAKE1("<IfDefine", start_ifdefine, 0, VK_EXEC_ON_READ | VK_OVERRIDE_ALL,
                  "Container for directives based on existence of command line defines"),
    VK_INIT_TAKE1("AddDefaultCharset", set_add_default_charset, 0, file_info,
                  "The name of the default charset to add to any Content-Type without one or 'Off' "
                  "to disable"),
    VK_INIT_TAKE1("AcceptPathInfo", set_accept_path_info, 0, file_info,
                  "Set to on or off for PATH_INFO to be accepted by handlers, or default for the "
                  "per-handler preference"),
    VK_INIT_TAKE12("Define", set_define, 0, in_server_sections_read,
                   "Define a variable, optionally to a value.  Same as passing -D to the "
                   "command line."),
    VK_INIT_TAKE1("UnDefine", unset_define, 0, in_server_sections_read,
                  "Undefine the existence of a variable. Undo a Define."),
    VK_INIT_RAW_ARGS("Error", generate_error, 0, anywhere,
                     "Generate error message from within configuration"),
    VK_INIT_RAW_ARGS("AccessFileName", set_access_name, 0, in_server,
                     "Name(s) of per-directory config files (default: .htaccess)"),
    VK_INIT_TAKE1("DocumentRoot", set_document_root, 0, in_server,
                  "Root directory of the document tree"),
    VK_INIT_TAKE2("ErrorDocument", set_error_document, 0, file_info,
                  "Change responses for HTTP errors"),
    VK_INIT_RAW_ARGS("AllowOverride", set_override, 0, in_sections,
                     "Controls what groups of directives can be configured by per-directory "
                     "config files"),
    VK_INIT_TAKE_ARGV("AllowOverrideList", set_override_list, 0, in_sections,
                      "Controls what individual directives can be configured by per-directory "
                      "config files"),
    VK_INIT_RAW_ARGS("Options", set_options, 0, VK_OVERRIDE_OPTIONS,
                     "Set a number of attributes for a given directory"),
    VK_INIT_TAKE1("DefaultType", set_default_type, 0, file_info,
                  "the default media type for otherwise untyped files (DEPRECATED)"),
    VK_INIT_RAW_ARGS("FileETag", set_etag_bits, 0, file_info,
                     "Specify components used to construct a file's ETag"),
    VK_INIT_TAKE1("EnableMMAP", set_enable_mmap, 0, file_info,
                  "Controls whether memory-mapping may be used to read files"),
    VK_INIT_TAKE1("EnableSendfile", set_enable_sendfile, 0, file_info,
                  "Controls whether sendfile may be used to transmit files"),
    VK_INIT_TAKE1("Protocol", set_protocol, 0, in_server, "Set the Protocol for velkord to use."),
    VK_INIT_TAKE2("AcceptFilter", set_accept_filter, 0, in_server,
                  "Set the Accept Filter to use for a protocol"),
    VK_INIT_TAKE1("Port", vk_set_deprecated, 0, in_server,
                  "Port was replaced with Listen in Velkor 2.0"),
    VK_INIT_TAKE1("HostnameLookups", set_hostname_lookups, 0, in_server_sections,
                  "\"on\" to enable, \"off\" to disable reverse DNS lookups, or \"double\" to "
                  "enable double-reverse DNS lookups"),
    VK_INIT_TAKE1("ServerAdmin", set_server_string_slot, offsetof(vk_server, admin), in_server,
                  "The email address of the server administrator"),
    VK_INIT_TAKE1("ServerName", set_server_name, 0, in_server,
                  "The hostname and port of the server"),
    VK_INIT_TAKE1("ServerSignature", set_signature_flag, 0, anywhere,
                  "En-/disable server signature (on|off|email)"),
    VK_INIT_TAKE1("ServerRoot", set_server_root, 0, VK_IN_SERVER | VK_EXEC_ON_READ,
                  "Common directory of server-related files (logs, confs, etc.)"),
    VK_INIT_TAKE1("DefaultRuntimeDir", set_runtime_dir, 0, VK_IN_SERVER | VK_EXEC_ON_READ,
                  "Common directory for run-time files (shared memory, locks, etc.)"),
    VK_INIT_TAKE1("ErrorLog", set_server_string_slot, offsetof(vk_server, error_log_name),
                  in_server, "The filename of the error log"),
    VK_INIT_TAKE12("ErrorLogFormat", set_error_log_format, 0, in_server,
                   "Format string for the ErrorLog"),
    VK_INIT_TAKE1("Timeout", set_timeout, 0, in_server, "Timeout duration (sec)"),
    VK_INIT_FLAG("ContentDigest", set_content_md5, 0, VK_OVERRIDE_OPTIONS,
                 "whether or not to send a Content-MD5 header with each request"),
    VK_INIT_TAKE1("UseCanonicalName", set_use_canonical_name, 0, in_server_sections,
                  "How to work out the ServerName : Port when constructing URLs"),
    VK_INIT_TAKE1("UseCanonicalPhysicalPort", set_use_canonical_phys_port, 0, in_server_sections,
                  "Whether to use the physical Port when constructing URLs"),
    VK_INIT_TAKE1("Include", include_config, 0, in_server_sections_read,
                  "Name(s) of the config file(s) to be included; fails if the wildcard does "
                  "not match at least one file"),
    VK_INIT_TAKE1("IncludeOptional", include_config, 1, in_server_sections_read,
                  "Name or pattern of the config file(s) to be included; ignored if the file "
                  "does not exist or the pattern does not match any files"),
    VK_INIT_ITERATE("LogLevel", set_loglevel, 0, in_server_sections,
                    "Level of verbosity in error logging"),
    VK_INIT_TAKE12("ServerTokens", set_server_tokens, 0, in_server,
                   "Determine tokens displayed in the Server: header - Min(imal), Major, Minor, "
                   "Prod, OS or Full"),
    VK_INIT_TAKE1("LimitRequestLine", set_limit_req_line, 0, in_server,
                  "Limit on maximum size of an HTTP request line"),
    VK_INIT_TAKE1("LimitRequestFieldsize", set_limit_req_fieldsize, 0, in_server,
                  "Limit on maximum size of an HTTP request header field"),
    VK_INIT_TAKE1("LimitRequestFields", set_limit_req_fields, 0, in_server,
                  "Limit (0 = unlimited) on max number of header fields in a request message"),
    VK_INIT_TAKE1("LimitRequestBody", set_limit_req_body, 64, anywhere,
                  "Limit (in bytes) on maximum size of request message body"),
    VK_INIT_TAKE1("LimitXMLRequestBody", set_limit_xml_req_body, 0, anywhere,
                  "Limit (in bytes) on maximum size of an XML-based request body"),
    VK_INIT_TAKE1("MaxRanges", set_max_ranges, 0, in_server_sections,
                  "Maximum number of Ranges in a request before returning the entire resource, or "
                  "0 for unlimited"),
    VK_INIT_TAKE1("MaxRangeOverlaps", set_max_overlaps, 0, in_server_sections,
                  "Maximum number of overlaps in Ranges in a request before returning the entire "
                  "resource, or 0 for unlimited"),
    VK_INIT_TAKE1("MaxRangeReversals", set_max_reversals, 0, in_server_sections,
                  "Maximum number of reversals in Ranges in a request before returning the entire "
                  "resource, or 0 for unlimited"),
    VK_INIT_TAKE12("RLimitCPU", set_rlimit_cpu, offsetof(vk_core_dir_config, cpu_limit), anywhere,
                   "Soft/hard limits for max CPU usage in seconds"),
    VK_INIT_TAKE12("RLimitMEM", set_rlimit_mem, offsetof(vk_core_dir_config, memory_limit),
                   anywhere, "Soft/hard limits for max memory usage per process"),
    VK_INIT_TAKE12("RLimitNPROC", no_set_limit, 0, anywhere,
                   "soft/hard limits for max number of processes per uid"),
    VK_INIT_TAKE12("LimitInternalRecursion", set_recursion_limit, 0, in_server,
                   "maximum recursion depth of internal redirects and subrequests"),
    VK_INIT_TAKE1("ForceType", vk_set_string_slot_lower, offsetof(vk_core_dir_config, forced_type),
                  file_info, "a mime type that overrides other configured type"),
    VK_INIT_TAKE1("SetHandler", vk_set_string_slot_lower,
                  offsetof(vk_core_dir_config, forced_handler), file_info,
                  "a handler name that overrides any other configured handler"),
    VK_INIT_TAKE1("SetOutputFilter", vk_set_string_slot,
                  offsetof(vk_core_dir_config, output_filter_names), file_info,
                  "filter (or ; delimited list of filters) to be run on the request content"),
    VK_INIT_TAKE1("SetInputFilter", vk_set_string_slot,
                  offsetof(vk_core_dir_config, input_filter_names), file_info,
                  "filter (or ; delimited list of filters) to be run on the request body"),
    VK_INIT_TAKE1("AllowEncodedSlashes", set_allow_encoded_slashes, 0, in_server,
                  "Allow URLs containing '/' encoded as '%2F'"),
    VK_MPM_CORE_COMMANDS,
    VK_INIT_TAKE1("TraceEnable", set_trace_enable, 0, in_server,
                  "'on' (default), 'off' or 'extended' to trace request body content"),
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
    vkr_dynamic_fn_register("vk_signal_server", reinterpret_cast<vkr_opt_fn>(vk_signal_server));
}

extern "C" {

vk_module core_module = {
    VK_STANDARD_MODULE_STUFF("core.c"),
    vk_core_rewrite_args,
    vk_create_core_dir_config,
    vk_merge_core_dir_configs,
    vk_create_core_server_config,
    vk_merge_core_server_configs,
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
