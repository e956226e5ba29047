// The core module: module index 0. Here: its module record, the -k
// argument rewriting, ${NAME} expansion and the core's configuration-cycle
// hooks. Its directives, with the table that lists them, are in
// core_directives.cpp, the configuration records in core_config.cpp.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "server_internal.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_expr.h"
#include "vk_hooks.h"
#include "vk_identity.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_mutex.h"
#include "vk_names.h"
#include "vk_request.h"
#include "vk_util.h"

// Holds the state that changes while the configuration is being read, and binds the core's
// directives and hooks to the module record. Define and UnDefine edit a name list and a value
// table; <IfDefine> tests the list, while ${NAME} expansion looks in the table and then in the
// environment. These edits last for one configuration cycle: pool cleanups put the earlier list
// back and forget the run-time directory. Includes and kept sections store the nodes they build
// through the handler's config argument, which is a tree slot there and not a settings record.
// Apart from this, the argument rewriting takes the -k action off the command line and keeps it
// for later queries.
VK_LOG_USE_MODULE(core);

namespace {

// ---- -k ----

const char *signal_action = nullptr;

// The match is exact and case-sensitive. Other words, such as "Stop", are left on the command line
// with their -k.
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
    vk_mutex_init(pconf);
    // Host name lookups run in workers: unless the administrator chose
    // otherwise, a resolver that does not answer costs a worker one second
    // per try, twice, instead of the library's five seconds per try.
    setenv("RES_OPTIONS", "timeout:1 attempts:2", 0);
    return VK_OK;
}

// False for a null name, a piped program and syslog. "syslog" and "syslog:local7" are not files,
// but "syslog.txt" is, because its seventh character is neither the end nor a colon. That
// character is read only after six have matched, so it lies within the string or is its
// terminator.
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
    vk_names_retrieve_optional_fns();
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
    vk_expr_init(p);
}

} // namespace

// Null if the command line had no -k with one of the known actions.
const char *vk_signal_action(void) { return signal_action; }

// Rebuilds the argument list without the -k action. "velkord -k restart -f x.conf" becomes
// "velkord -f x.conf", and "restart" is kept in signal_action. Joined forms come out split, so
// "-fx.conf" is passed on as "-f" and "x.conf".
void vk_core_rewrite_args(vk_process *process)
{
    // The size is only a starting capacity. Splitting joined options can produce more words than
    // came in, and the array grows as they are pushed.
    vkr_array *args = vkr_array_make(process->pool, process->argc + 1, sizeof(const char *));
    vkr_array_push_as<const char *>(args) = process->argv[0];
    vkr_getopt_state *opt = nullptr;
    vkr_getopt_init(&opt, process->pool, process->argc, process->argv);
    // No error function is set, so this parse stays silent; words it cannot handle are passed on
    // below for the next parser.
    opt->errfn = nullptr;
    signal_action = nullptr;

    char optch;
    const char *optarg = nullptr;
    vkr_status rv;
    while ((rv = vkr_getopt(opt, "k:C:c:D:d:E:e:f:vVlLtTSMh?X", &optch, &optarg)) == VKR_SUCCESS) {
        // Only the first known action is taken out. A second -k, or one with an unknown word, is
        // copied like any other option and left for a later parse to judge.
        if (optch == 'k' && !signal_action && is_signal_action(optarg)) {
            signal_action = optarg;
            continue;
        }
        // Each flag gets its own small string, because the new argument list keeps the pointer
        // after the loop has moved on.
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
    // The pointer comparison tells a real "--" from one used as an option's value. In "-f --" the
    // last word pushed is that very argument, so stepping back would pass it on twice.
    if (rv == VKR_STATUS_EOF && opt->ind > 1 && strcmp(opt->argv[opt->ind - 1], "--") == 0 &&
        vkr_array_elts<const char *>(args)[args->nelts - 1] != opt->argv[opt->ind - 1])
        --opt->ind;
    // Whatever the parse did not reach is copied unchanged.
    while (opt->ind < opt->argc)
        vkr_array_push_as<const char *>(args) = opt->argv[opt->ind++];

    // The count is taken before the closing null is pushed. For "velkord -f x.conf" argc is 3 and
    // argv[3] is null, as C programs expect.
    process->argc = args->nelts;
    vkr_array_push_as<const char *>(args) = nullptr;
    process->argv = vkr_array_elts<const char *>(args);
    // Registered by name, so the code that acts on the -k word can look the function up at run
    // time instead of linking to it.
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
    vk_core_cmds,
    register_hooks,
};

// Replaces each ${NAME} with its value. A word without "$" comes back as the same pointer, so
// callers must not take the result for a private copy; otherwise it is a new string from the pool.
// Inserted values are not expanded again.
const char *vk_resolve_env(vkr_pool *p, const char *word)
{
    if (!strchr(word, '$'))
        return word;
    // Two passes over the same pieces: measure, then copy, so the result is
    // allocated once.
    auto walk = [word](auto &&emit, bool warn) {
        const char *s = word;
        while (*s) {
            // A "$" without a brace is ordinary text. If no reference is left, or one has no
            // closing brace, the whole rest is copied as it stands.
            const char *ref = strstr(s, "${");
            const char *close = ref ? strchr(ref + 2, '}') : nullptr;
            if (!ref || !close) {
                emit(std::string_view(s));
                return;
            }
            emit(std::string_view(s, static_cast<size_t>(ref - s)));
            std::string name(ref + 2, close);
            // A value from Define wins over an environment variable of the same name. A name
            // defined without a value has no entry in the table, so the environment is still
            // asked.
            const char *value = vk_config_define_value(name.c_str());
            if (!value)
                value = getenv(name.c_str());
            if (value) {
                emit(std::string_view(value));
            } else {
                // An unknown name stays in the text as written, with "${" and "}", so the result
                // still shows what was not resolved.
                emit(std::string_view(ref, static_cast<size_t>(close + 1 - ref)));
                // Names with a colon are passed over quietly; Define refuses such names.
                if (warn && !strchr(name.c_str(), ':'))
                    vk_log_error(VK_LOG_WARNING, 0, nullptr,
                                 VK_LOGNO(00111) "Config variable ${%s} is not defined",
                                 name.c_str());
            }
            s = close + 1;
        }
    };
    size_t len = 0;
    // Warnings are on in this pass only, so each unresolved reference is logged once and not
    // twice. With ROOT defined as "/srv", "${ROOT}/www" gives pieces of 0, 4 and 4 characters, so
    // len is 8 and 9 bytes are allocated.
    walk([&len](std::string_view piece) { len += piece.size(); }, true);
    char *out = static_cast<char *>(vkr_palloc(p, len + 1));
    char *o = out;
    // This pass must yield exactly the pieces that were measured. The buffer has no spare room, so
    // neither the defines nor the environment may change between the two passes.
    walk(
        [&o](std::string_view piece) {
            // Pieces are copied without a terminator; the single closing zero is written after the
            // last one.
            memcpy(o, piece.data(), piece.size());
            o += piece.size();
        },
        false);
    *o = '\0';
    return out;
}

} // extern "C"
