// Unix process support: the identity children run as, and resource limits
// given by directives.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "vk_log.h"
#include "vk_unixd.h"

VK_LOG_USE_MODULE(core);

extern "C" {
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
        return vkr_psprintf(ctx->pool, "%s: the soft limit must be 'max' or a non-negative integer, not \"%s\"",
                            name, arg ? arg : "");
    if (arg2 && !parse_limit(arg2, &hard))
        return vkr_psprintf(ctx->pool, "%s: the hard limit must be a non-negative integer, not \"%s\"",
                            name, arg2);

    struct rlimit limit = current;
    if (geteuid() != 0) {
        limit.rlim_cur = soft;
        if (hard && hard > current.rlim_max)
            vk_log_error(VK_LOG_ERR, 0, ctx->server, VK_LOGNO(02174) "Must be uid 0 to raise maximum %s",
                         name);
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
