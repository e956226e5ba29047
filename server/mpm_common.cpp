// What every process model shares: the queries and the check that exactly
// one processing module is present, the common directives and their reset
// at each configuration pass, the pid file line of the run-time report, and
// the core's bookkeeping of configuration generations (a generation ends
// when its last child exits after a newer configuration took over).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_unixd.h"

// Directive handlers check their argument and store it in plain globals, which a pre-config hook
// puts back to defaults so that a directive removed from the configuration leaves no old value
// behind. Beside that, child status reports keep a count of running children per configuration
// generation, while a cleanup on the configuration pool marks a generation as done. Whichever of
// the two comes last, the final exit or the cleanup, runs the end-of-generation hook and recycles
// the record. The query functions pass their question to the hooks of the processing module. None
// of this is active until vk_mpm_core_register_hooks has run.
VK_LOG_USE_MODULE(core);

extern "C" {
const char *vk_pid_fname = DEFAULT_PIDLOG;
int vk_max_requests_per_child = 0;
char vk_coredump_dir[VKR_PATH_MAX * 2] = "";
// Tells a directory set by CoreDumpDirectory from the server root that the reset puts into
// vk_coredump_dir.
int vk_coredumpdir_configured = 0;
int vk_graceful_shutdown_timeout = 0;
uint32_t vk_max_mem_free = VK_DEFAULT_MAX_MEM_FREE;
size_t vk_thread_stacksize = 0;
}

namespace {

// The processing module of the first configuration (kept in the global
// pool: it must survive every configuration generation).
const char *first_mpm_name = nullptr;

// ---- generations ----

struct generation_record {
    // Links the record into either the active or the unused list, never both.
    generation_record *next;
    int generation;
    int active; // running children
    bool done;  // a newer configuration exists
};

// Set by the first child status report and not cleared again; until then a cleared configuration
// pool has no generation to end.
bool generations_started = false;
generation_record *active_generations = nullptr;
// Ended records wait here for reuse, as they come from the global pool and are not freed one by
// one. The number allocated follows the generations alive at once, not the number of restarts.
generation_record *unused_generations = nullptr;

generation_record *find_generation(int generation)
{
    for (generation_record *g = active_generations; g; g = g->next)
        if (g->generation == generation)
            return g;
    return nullptr;
}

// Both callers come here only when the record is done and its active count is 0. The hook runs
// first, while the record is still on the active list.
void end_generation(vk_server *s, generation_record *record)
{
    vk_log_error(VK_LOG_TRACE4, 0, s, "end of generation %d", record->generation);
    vk_run_end_generation(s, record->generation);
    // The walk holds the address of the link rather than the record, so removing the head needs no
    // case of its own.
    for (generation_record **walk = &active_generations; *walk; walk = &(*walk)->next) {
        if (*walk == record) {
            *walk = record->next;
            break;
        }
    }
    record->next = unused_generations;
    unused_generations = record;
}

void generation_child_status(vk_server *s, pid_t pid, int generation, int slot, int status)
{
    generations_started = true;
    const char *what = "unknown status";
    generation_record *record = find_generation(generation);
    switch (status) {
    case VK_CHILD_STARTED:
        what = "started";
        // The first child of a generation creates its record; later ones only raise the count.
        if (!record) {
            if (unused_generations) {
                record = unused_generations;
                // Unlink before the record is filled in below, because that overwrites next with
                // the head of the active list.
                unused_generations = record->next;
            } else {
                record = static_cast<generation_record *>(
                    vkr_palloc(vk_pglobal, sizeof(generation_record)));
            }
            *record = generation_record{active_generations, generation, 0, false};
            active_generations = record;
        }
        vk_random_parent_after_fork(nullptr);
        ++record->active;
        break;
    case VK_CHILD_EXITED:
        what = "exited";
        // With two children active and done set, the first exit leaves 1 and the second reaches 0
        // and ends the generation. Without done, a count of 0 keeps the record, since the current
        // configuration may still start children.
        if (!record) {
            vk_log_error(VK_LOG_ERR, 0, s,
                         VK_LOGNO(00546) "no record of generation %d of exiting child %d",
                         generation, static_cast<int>(pid));
        } else if (--record->active == 0 && record->done) {
            end_generation(s, record);
        }
        break;
    // Only logged: the child stays in the active count until its exit is reported.
    case VK_CHILD_LOST_SLOT:
        what = "lost slot";
        break;
    default:
        break;
    }
    vk_log_error(VK_LOG_TRACE4, 0, s, "mpm child %d (gen %d/slot %d) %s", static_cast<int>(pid),
                 generation, slot, what);
}

// A configuration pool is cleared: the generation it served is over.
vkr_status end_configuration_generation(void *)
{
    if (!generations_started)
        return VKR_SUCCESS;
    // The processing module counts from 0 and runs in configuration
    // generation 1 first.
    const int generation = vk_config_generation - 1;
    generation_record *record = find_generation(generation);
    // Happens when no child was reported as started in this generation; the end hook is then not
    // run for it.
    if (!record) {
        vk_log_error(VK_LOG_TRACE4, 0, vk_server_conf, "no record of generation %d", generation);
        return VKR_SUCCESS;
    }
    record->done = true;
    // If children still run, the record stays active and the last exit ends it in
    // generation_child_status.
    if (record->active == 0)
        end_generation(vk_server_conf, record);
    return VKR_SUCCESS;
}

int generations_post_config(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *)
{
    // Tied to pconf, so the mark is set when the pool that holds this configuration goes away.
    vkr_pool_cleanup_register(pconf, nullptr, end_configuration_generation, vkr_pool_cleanup_null);
    return VK_OK;
}

int reset_common_settings(vkr_pool *, vkr_pool *, vkr_pool *)
{
    vk_pid_fname = DEFAULT_PIDLOG;
    vk_max_requests_per_child = 0;
    // Without a directive the server root is the default, or an empty string while no root is
    // known.
    vkr_cpystrn(vk_coredump_dir, vk_server_root ? vk_server_root : "", sizeof vk_coredump_dir);
    vk_coredumpdir_configured = 0;
    vk_graceful_shutdown_timeout = 0;
    vk_max_mem_free = VK_DEFAULT_MAX_MEM_FREE;
    vk_thread_stacksize = 0;
    return VK_OK;
}

void child_init_random(vkr_pool *pchild, vk_server *) { vk_random_child_init(pchild); }

} // namespace

extern "C" {

vkr_status vk_mpm_query(int query_code, int *result)
{
    vkr_status rv = VKR_SUCCESS;
    // The module's status comes back through rv, not through the hook's return value. VK_DECLINED
    // means that no module answered, which must not pass for the initial success.
    if (vk_run_mpm_query(query_code, result, &rv) == VK_DECLINED)
        rv = VKR_STATUS_GENERAL;
    return rv;
}

const char *vk_show_mpm(void)
{
    // Never returns NULL, so vk_check_mpm can copy and compare the name directly.
    const char *name = vk_run_mpm_get_name();
    return name ? name : "";
}

const char *vk_check_mpm(void)
{
    // A processing module is one that runs the server.
    const vkr_array *runners = vk_hook_get_mpm();
    if (!runners || runners->nelts == 0)
        return "No MPM loaded.";
    if (runners->nelts > 1)
        return "More than one MPM loaded.";
    const char *name = vk_show_mpm();
    // The first successful pass records the name and each later one compares with it: a start with
    // "event" followed by a restart with "worker" is refused.
    if (!first_mpm_name)
        first_mpm_name = vkr_pstrdup(vkr_pool_global(), name);
    else if (strcmp(first_mpm_name, name) != 0)
        return "The MPM cannot be changed during restart.";
    return nullptr;
}

vkr_status vk_mpm_register_timed_callback(vkr_time t, vk_mpm_callback_fn *cbfn, void *baton)
{
    return vk_run_mpm_register_timed_callback(t, cbfn, baton);
}

void vk_mpm_core_register_hooks(vkr_pool *)
{
    // The reset goes very first so that other pre-config hooks and the directives after them start
    // from the defaults.
    vk_hook_pre_config(reset_common_settings, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_post_config(generations_post_config, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_pre_mpm(vk_create_scoreboard, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_child_status(generation_child_status, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_child_init(child_init_random, nullptr, nullptr, VK_HOOK_VERY_FIRST);
    vk_hook_child_init(vk_logs_child_init, nullptr, nullptr, VK_HOOK_MIDDLE);
}

const char *vk_mpm_set_pidfile(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (ctx->server && ctx->server->is_virtual)
        return "PidFile directive not allowed in <VirtualHost>";
    // The pointer is kept, not a copy, so arg must live as long as this setting is in use.
    vk_pid_fname = arg;
    return nullptr;
}

const char *vk_mpm_set_max_requests(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    // The old and the new directive name share this handler; the old one adds a log message and
    // its value is stored all the same.
    if (vkr_cstr_casecmp(ctx->cmd->name, "MaxRequestsPerChild") == 0)
        vk_log_error(VK_LOG_INFO, 0, nullptr,
                     VK_LOGNO(00545) "MaxRequestsPerChild is deprecated, use "
                                     "MaxConnectionsPerChild instead.");
    vk_max_requests_per_child = atoi(arg);
    return nullptr;
}

const char *vk_mpm_set_coredumpdir(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    const char *path = vk_server_root_relative(ctx->pool, arg);
    if (!path)
        return vkr_pstrcat(ctx->pool, "Invalid CoreDumpDirectory path ", arg, nullptr);
    vkr_finfo finfo;
    if (vkr_stat(&finfo, path, VKR_FINFO_TYPE, ctx->pool) != VKR_SUCCESS)
        return vkr_pstrcat(ctx->pool, "CoreDumpDirectory ", path, " does not exist", nullptr);
    if (finfo.filetype != VKR_DIR)
        return vkr_pstrcat(ctx->pool, "CoreDumpDirectory ", path, " is not a directory", nullptr);
    // Copied into the fixed array, so the setting does not depend on the life of ctx->pool. This
    // comes after the checks, so a refused path leaves the previous value.
    vkr_cpystrn(vk_coredump_dir, path, sizeof vk_coredump_dir);
    vk_coredumpdir_configured = 1;
    return nullptr;
}

const char *vk_mpm_set_graceful_shutdown(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    vk_graceful_shutdown_timeout = atoi(arg);
    return nullptr;
}

const char *vk_mpm_set_max_mem_free(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    // strtol sets errno on overflow but does not clear it, so an old ERANGE would refuse a good
    // value.
    errno = 0;
    const long kib = strtol(arg, nullptr, 10);
    // Kept in bytes in 32 bits.
    if (kib < 0 || errno == ERANGE || kib > static_cast<long>(UINT32_MAX / 1024))
        return vkr_pstrcat(ctx->pool, "Invalid MaxMemFree value: ", arg, nullptr);
    // The limit above is 4194303, which gives 4294966272 bytes and still fits in 32 bits; an
    // argument of 2048 is stored as 2097152.
    vk_max_mem_free = static_cast<uint32_t>(kib) * 1024;
    return nullptr;
}

const char *vk_mpm_set_thread_stacksize(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    errno = 0;
    const long bytes = strtol(arg, nullptr, 10);
    // The value is in bytes, unlike MaxMemFree. Negative numbers are refused because the cast to
    // size_t would make them huge.
    if (bytes < 0 || errno == ERANGE)
        return vkr_pstrcat(ctx->pool, "Invalid ThreadStackSize value: ", arg, nullptr);
    vk_thread_stacksize = static_cast<size_t>(bytes);
    return nullptr;
}

void vk_mpm_dump_pidfile(vkr_pool *p, FILE *out)
{
    // If the name can't be resolved against the server root, the report shows it as configured;
    // with no name at all it shows empty quotes.
    const char *path = vk_pid_fname ? vk_server_root_relative(p, vk_pid_fname) : nullptr;
    fprintf(out, "PidFile: \"%s\"\n", path ? path : (vk_pid_fname ? vk_pid_fname : ""));
}

} // extern "C"
