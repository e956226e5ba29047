// Unix process support: the identity children run as, resource limits
// given by directives, programs started through the identity wrapper, the
// owner of cross-process mutexes, and the accept wrapper of listeners.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "vk_hooks.h"
#include "vk_listen.h"
#include "vk_log.h"
#include "vk_unixd.h"

// Holds the process-wide identity record and the operations that depend on it. The configuration
// code fills vk_unixd_config; the mutex functions then hand semaphore sets to that uid and gid,
// and process creation reads wrapper_enabled from it to choose between a direct start and the
// wrapper. Resource limits are parsed and checked while directives are read, into a struct the
// caller keeps. The accept function sorts errors into those of one connection and those of the
// listener.
VK_LOG_USE_MODULE(core);

extern "C" {
// Both ids stay 0, which is root, until settle_identity in zir_uziza.cpp stores the real ones, so
// code that reads them must run after that hook.
vk_unixd_config_rec vk_unixd_config = {nullptr, nullptr, 0, 0, 0};
}

namespace {

// A whole non-negative decimal number.
bool parse_limit(const char *text, rlim_t *value)
{
    if (!text || !*text)
        return false;
    rlim_t v = 0;
    for (const char *p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        const rlim_t digit = static_cast<rlim_t>(*p - '0');
        // Tested before multiplying, since v * 10 + digit could overflow. If RLIM_INFINITY were
        // 255, v = 25 with digit 5 passes (25 <= 250 / 10), while digit 6 is refused (25 > 249 /
        // 10 = 24).
        if (v > (RLIM_INFINITY - digit) / 10)
            return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

} // namespace

extern "C" const char *vk_unixd_set_rlimit(vk_directive_ctx *ctx, struct rlimit **plimit,
                                           const char *arg, const char *arg2, int resource)
{
    const char *name = ctx->cmd ? ctx->cmd->name : "resource limit";
    struct rlimit current;
    if (getrlimit(resource, &current) != 0) {
        *plimit = nullptr;
        vk_log_error(VK_LOG_ERR, errno, ctx->server, VK_LOGNO(02172) "%s: getrlimit failed", name);
        return nullptr;
    }
    rlim_t soft = 0, hard = 0;
    if (arg && vkr_cstr_casecmp(arg, "max") == 0)
        soft = current.rlim_max;
    else if (!parse_limit(arg, &soft))
        return vkr_psprintf(
            ctx->pool, "%s: the soft limit must be 'max' or a non-negative integer, not \"%s\"",
            name, arg ? arg : "");
    if (arg2 && !parse_limit(arg2, &hard))
        return vkr_psprintf(
            ctx->pool, "%s: the hard limit must be a non-negative integer, not \"%s\"", name, arg2);

    struct rlimit limit = current;
    if (geteuid() != 0) {
        limit.rlim_cur = soft;
        if (hard && hard > current.rlim_max)
            vk_log_error(VK_LOG_ERR, 0, ctx->server,
                         VK_LOGNO(02174) "Must be uid 0 to raise maximum %s", name);
        else if (hard)
            limit.rlim_max = hard;
    } else {
        if (soft)
            limit.rlim_cur = soft;
        if (hard)
            limit.rlim_max = hard;
    }
    // Such a pair would only fail later, when a program is started with it.
    if (limit.rlim_cur > limit.rlim_max && limit.rlim_max != RLIM_INFINITY)
        return vkr_psprintf(ctx->pool, "%s: the soft limit is above the hard limit", name);
    if (!*plimit)
        *plimit = static_cast<struct rlimit *>(vkr_pcalloc(ctx->pool, sizeof(struct rlimit)));
    **plimit = limit;
    return nullptr;
}

extern "C" {

vkr_status vk_unix_create_privileged_process(vkr_proc *newproc, const char *progname,
                                             const char *const *args, const char *const *env,
                                             vkr_procattr *attr, const vk_unix_identity *ugid,
                                             vkr_pool *p)
{
    if (!ugid || !vk_unixd_config.wrapper_enabled)
        return vkr_proc_create(newproc, progname, args, env, attr, p);

    size_t nargs = 0;
    if (args)
        while (args[nargs])
            ++nargs;
    // wrapper, user, group, program, the arguments after the first, NULL
    const size_t extra = nargs > 1 ? nargs - 1 : 0;
    auto **newargs = static_cast<const char **>(vkr_palloc(p, (extra + 5) * sizeof(char *)));
    newargs[0] = VKRUNAS_BIN;
    newargs[1] = ugid->userdir ? vkr_psprintf(p, "~%ld", static_cast<long>(ugid->uid))
                               : vkr_psprintf(p, "%ld", static_cast<long>(ugid->uid));
    newargs[2] = vkr_psprintf(p, "%ld", static_cast<long>(ugid->gid));
    newargs[3] = vkr_filepath_name_get(progname);
    for (size_t i = 0; i < extra; ++i)
        newargs[4 + i] = args[i + 1];
    newargs[4 + extra] = nullptr;

    if (!attr && vkr_procattr_create(&attr, p) != VKR_SUCCESS)
        return VKR_STATUS_GENERAL;
    // The wrapper is run as a program: no shell sees the arguments.
    if (vkr_procattr_cmdtype_set(attr, VKR_PROGRAM) != VKR_SUCCESS)
        return VKR_STATUS_GENERAL;
    return vkr_proc_create(newproc, VKRUNAS_BIN, newargs, env, attr, p);
}

vkr_status vk_os_create_privileged_process(const vk_request *r, vkr_proc *newproc,
                                           const char *progname, const char *const *args,
                                           const char *const *env, vkr_procattr *attr, vkr_pool *p)
{
    const vk_unix_identity *ugid = r ? vk_run_get_vkrunas_identity(r) : nullptr;
    if (!ugid)
        return vkr_proc_create(newproc, progname, args, env, attr, p);
    return vk_unix_create_privileged_process(newproc, progname, args, env, attr, ugid, p);
}

vkr_status vk_unixd_set_proc_mutex_perms(vkr_proc_mutex *pmutex)
{
    // Only semaphore sets carry an owner that the children's identity must
    // match; lock files and shared mutexes are opened before the switch.
    if (!pmutex || geteuid() != 0 || vkr_proc_mutex_mech(pmutex) != VKR_LOCK_SYSVSEM)
        return VKR_SUCCESS;
    return vkr_proc_mutex_perms_set(pmutex, VKR_FPROT_UREAD | VKR_FPROT_UWRITE,
                                    vk_unixd_config.user_id, vk_unixd_config.group_id);
}

vkr_status vk_unixd_set_global_mutex_perms(vkr_global_mutex *gmutex)
{
    if (!gmutex || geteuid() != 0 || vkr_global_mutex_mech(gmutex) != VKR_LOCK_SYSVSEM)
        return VKR_SUCCESS;
    return vkr_global_mutex_perms_set(gmutex, VKR_FPROT_UREAD | VKR_FPROT_UWRITE,
                                      vk_unixd_config.user_id, vk_unixd_config.group_id);
}

vkr_status vk_unixd_accept(vkr_socket **out, vk_listener *listener, vkr_pool *ptrans)
{
    *out = nullptr;
    vkr_socket *csd = nullptr;
    const vkr_status rv = vkr_socket_accept(&csd, listener->socket, ptrans);
    if (rv == VKR_SUCCESS) {
        *out = csd;
        return VKR_SUCCESS;
    }
    switch (rv) {
    // What a client or the network did to one connection: try the next.
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EPROTO:
    case ENETUNREACH:
    case ECONNABORTED:
    case ECONNRESET:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case VKR_STATUS_TIMEOUT:
        return rv;
    case ENETDOWN:
        vk_log_error(VK_LOG_EMERG, rv, nullptr, VK_LOGNO(02177) "vkr_socket_accept: giving up.");
        return VKR_STATUS_GENERAL;
    default:
        break;
    }
    if (listener->is_open) {
        vk_log_error(VK_LOG_ERR, rv, nullptr, VK_LOGNO(02179) "vkr_socket_accept: (client socket)");
        return VKR_STATUS_GENERAL;
    }
    // Closed under us by a stop or restart.
    vk_log_error(VK_LOG_DEBUG, rv, nullptr,
                 VK_LOGNO(02178) "vkr_socket_accept failed for inactive listener");
    return rv;
}

} // extern "C"
