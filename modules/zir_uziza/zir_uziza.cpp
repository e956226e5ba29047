// The system security module: the identity the server's children run as.
//
// `User` and `Group` name it (a name, or "#" and a number); both are looked
// up while the configuration is read, so a typing error stops the start.
// A server started as root switches every child to that identity before
// the child serves anything; without `User` the children become "nobody"
// (group "nogroup", or "nobody" where that is the group's name), never
// root. A server started by another user cannot switch: its children keep
// that user's identity.
//
// The module announces itself with vk_sys_privileges_handlers(1): without
// such a module the server refuses to start.
#include <cerrno>
#include <climits>
#include <cstring>
#include <grp.h>
#include <unistd.h>

#include "vk_config.h"
#include "vk_core.h"
#include "vk_hooks.h"
#include "vk_log.h"
#include "vk_unixd.h"

extern "C" vk_module zir_uziza_module;

VK_LOG_USE_MODULE(zir_uziza);

namespace {

struct identity {
    bool set;
    const char *name; // NULL for a number without an entry in the database
    unsigned long id;
    gid_t primary_group; // of a user found in the database
    bool has_primary_group;
};

// What this generation's configuration said. Process-wide, like the
// identity it feeds; forgotten at the start of every configuration pass.
identity configured_user{};
identity configured_group{};

// Any result other than VK_OK and VK_DECLINED ends the child.
constexpr int child_must_stop = 1;

// "#" and a decimal id below the invalid id (all bits set).
bool parse_numeric_id(const char *text, unsigned long *id)
{
    if (text[0] != '#' || !text[1])
        return false;
    unsigned long v = 0;
    for (const char *p = text + 1; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v >= static_cast<unsigned long>(static_cast<uid_t>(-1)))
            return false;
    }
    *id = v;
    return true;
}

const char *lookup_error(vkr_pool *p, const char *directive, const char *what, const char *text,
                         vkr_status rv)
{
    if (rv == ENOENT || rv == VKR_SUCCESS)
        return vkr_psprintf(p, "%s: unknown %s name \"%s\"", directive, what, text);
    char buf[256];
    return vkr_psprintf(p, "%s: cannot look up %s \"%s\": %s", directive, what, text,
                        vkr_strerror(rv, buf, sizeof buf));
}

const char *resolve_user(vkr_pool *p, const char *text, identity *out)
{
    identity u{};
    u.set = true;
    unsigned long id = 0;
    if (text[0] == '#') {
        if (!parse_numeric_id(text, &id))
            return vkr_psprintf(p, "User: \"%s\" is not a numeric user id (\"#\" and digits)",
                                text);
        u.id = id;
        char *name = nullptr;
        if (vkr_uid_name_get(&name, static_cast<vkr_uid>(id), p) == VKR_SUCCESS) {
            vkr_uid uid;
            vkr_gid gid;
            u.name = name;
            if (vkr_uid_get(&uid, &gid, name, p) == VKR_SUCCESS) {
                u.primary_group = gid;
                u.has_primary_group = true;
            }
        }
    } else {
        vkr_uid uid;
        vkr_gid gid;
        const vkr_status rv = vkr_uid_get(&uid, &gid, text, p);
        if (rv != VKR_SUCCESS)
            return lookup_error(p, "User", "user", text, rv);
        u.name = vkr_pstrdup(p, text);
        u.id = uid;
        u.primary_group = gid;
        u.has_primary_group = true;
    }
    *out = u;
    return nullptr;
}

const char *resolve_group(vkr_pool *p, const char *text, identity *out)
{
    identity g{};
    g.set = true;
    unsigned long id = 0;
    if (text[0] == '#') {
        if (!parse_numeric_id(text, &id))
            return vkr_psprintf(p, "Group: \"%s\" is not a numeric group id (\"#\" and digits)",
                                text);
        g.id = id;
        char *name = nullptr;
        if (vkr_gid_name_get(&name, static_cast<vkr_gid>(id), p) == VKR_SUCCESS)
            g.name = name;
    } else {
        vkr_gid gid;
        const vkr_status rv = vkr_gid_get(&gid, text, p);
        if (rv != VKR_SUCCESS)
            return lookup_error(p, "Group", "group", text, rv);
        g.name = vkr_pstrdup(p, text);
        g.id = gid;
    }
    *out = g;
    return nullptr;
}

const char *set_user(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    return resolve_user(ctx->pool, arg, &configured_user);
}

const char *set_group(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    return resolve_group(ctx->pool, arg, &configured_group);
}

int forget_configuration(vkr_pool *, vkr_pool *, vkr_pool *)
{
    configured_user = identity{};
    configured_group = identity{};
    vk_unixd_config.user_name = nullptr;
    vk_unixd_config.group_name = nullptr;
    vk_unixd_config.user_id = 0;
    vk_unixd_config.group_id = 0;
    return VK_OK;
}

// The first of the names that exists, or false.
template <class Resolve>
bool first_existing(vkr_pool *p, const char *const *names, Resolve resolve, identity *out)
{
    for (; *names; ++names)
        if (!resolve(p, *names, out))
            return true;
    return false;
}

// Decide the identity of the children once the configuration is complete.
int settle_identity(vkr_pool *pconf, vkr_pool *, vkr_pool *, vk_server *s)
{
    if (geteuid() != 0) {
        // Only root can switch; the children run as whoever started us.
        vk_unixd_config.user_id = geteuid();
        vk_unixd_config.group_id = getegid();
        char *name = nullptr;
        if (vkr_uid_name_get(&name, vk_unixd_config.user_id, pconf) == VKR_SUCCESS)
            vk_unixd_config.user_name = name;
        if (vkr_gid_name_get(&name, vk_unixd_config.group_id, pconf) == VKR_SUCCESS)
            vk_unixd_config.group_name = name;
        if (configured_user.set || configured_group.set)
            vk_log_error(VK_LOG_INFO, 0, s,
                         VK_LOGNO(10001) "Not started as root: User and Group do not apply, the "
                                         "children keep uid %ld and gid %ld",
                         static_cast<long>(vk_unixd_config.user_id),
                         static_cast<long>(vk_unixd_config.group_id));
        return VK_OK;
    }

    identity user = configured_user;
    if (!user.set) {
        static const char *const defaults[] = {"nobody", nullptr};
        if (!first_existing(pconf, defaults, resolve_user, &user)) {
            vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                         VK_LOGNO(10002) "Started as root without User, and there is no user "
                                         "\"nobody\" to run the children as: set User to an "
                                         "unprivileged user");
            return VK_DONE;
        }
    }
    if (user.id == 0) {
        vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                     VK_LOGNO(10003) "User %s has uid 0: the children would serve requests as "
                                     "root; choose an unprivileged user",
                     user.name ? user.name : "#0");
        return VK_DONE;
    }

    identity group = configured_group;
    if (!group.set && configured_user.set && user.has_primary_group) {
        group.set = true;
        group.id = user.primary_group;
        char *name = nullptr;
        if (vkr_gid_name_get(&name, user.primary_group, pconf) == VKR_SUCCESS)
            group.name = name;
    }
    if (!group.set) {
        static const char *const defaults[] = {"nogroup", "nobody", nullptr};
        if (!first_existing(pconf, defaults, resolve_group, &group)) {
            vk_log_error(VK_LOG_STARTUP | VK_LOG_EMERG, 0, nullptr,
                         VK_LOGNO(10004) "Started as root without Group, and there is no group "
                                         "\"nogroup\" or \"nobody\" for the children: set Group");
            return VK_DONE;
        }
    }

    vk_unixd_config.user_name = user.name;
    vk_unixd_config.user_id = static_cast<uid_t>(user.id);
    vk_unixd_config.group_name = group.name;
    vk_unixd_config.group_id = static_cast<gid_t>(group.id);
    return VK_OK;
}

int drop_privileges(vkr_pool *, vk_server *s)
{
    if (geteuid() != 0)
        return VK_OK;
    const uid_t uid = vk_unixd_config.user_id;
    const gid_t gid = vk_unixd_config.group_id;
    if (uid == 0) {
        // settle_identity never leaves this; a child that finds it anyway
        // must not go on as root.
        vk_log_error(VK_LOG_ALERT, 0, s, VK_LOGNO(10005) "No unprivileged identity to switch to");
        return child_must_stop;
    }
    if (setgid(gid) != 0) {
        vk_log_error(VK_LOG_ALERT, errno, s,
                     VK_LOGNO(10006) "setgid: unable to set group id to %ld",
                     static_cast<long>(gid));
        return child_must_stop;
    }
    // The user's supplementary groups, or only the one group for an id the
    // database does not know.
    const int rv =
        vk_unixd_config.user_name ? initgroups(vk_unixd_config.user_name, gid) : setgroups(1, &gid);
    if (rv != 0) {
        vk_log_error(VK_LOG_ALERT, errno, s,
                     VK_LOGNO(10007) "initgroups: unable to set groups for User %s and Group %ld",
                     vk_unixd_config.user_name ? vk_unixd_config.user_name : "(by id)",
                     static_cast<long>(gid));
        return child_must_stop;
    }
    if (setuid(uid) != 0) {
        vk_log_error(VK_LOG_ALERT, errno, s, VK_LOGNO(10008) "setuid: unable to change to uid: %ld",
                     static_cast<long>(uid));
        return child_must_stop;
    }
    if (setuid(0) == 0 || geteuid() == 0) {
        vk_log_error(VK_LOG_ALERT, 0, s,
                     VK_LOGNO(10009) "The child could become root again after setuid(%ld)",
                     static_cast<long>(uid));
        return child_must_stop;
    }
    return VK_OK;
}

void register_hooks(vkr_pool *)
{
    vk_sys_privileges_handlers(1);
    vk_hook_pre_config(forget_configuration, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_check_config(settle_identity, nullptr, nullptr, VK_HOOK_MIDDLE);
    vk_hook_drop_privileges(drop_privileges, nullptr, nullptr, VK_HOOK_MIDDLE);
}

constexpr vk_directive_def zir_uziza_cmds[] = {
    VK_INIT_TAKE1("User", set_user, 0, VK_IN_SERVER,
                  "The user the children run as: a name, or '#' and a user id"),
    VK_INIT_TAKE1("Group", set_group, 0, VK_IN_SERVER,
                  "The group the children run as: a name, or '#' and a group id"),
    VK_DIRECTIVE_END,
};

} // namespace

extern "C" {

vk_module zir_uziza_module = {
    VK_STANDARD_MODULE_STUFF("zir_uziza.c"),
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    zir_uziza_cmds,
    register_hooks,
};

} // extern "C"
