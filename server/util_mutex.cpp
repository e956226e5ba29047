// The registry of cross-process lock types, the Mutex directive and lock
// creation with the settings that apply to a type.
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include "server_internal.h"
#include "vk_log.h"
#include "vk_mutex.h"
#include "vk_unixd.h"
#include "vkr_hash.h"
#include "vkr_strings.h"

VK_LOG_USE_MODULE(core);

namespace {

struct mutex_cfg {
    int options;
    bool set;      // named by a Mutex directive
    bool none;     // no lock for this type
    bool omit_pid; // lock file name without ".pid"
    vkr_lockmech_e mech;
    const char *dir;      // lock-file directory, or a POSIX semaphore's name
    bool dir_is_sem_name; // dir came with "posixsem:" or "sem:"
};

// Lives in the configuration pool: forgotten when the pool is cleared.
vkr_hash *registry = nullptr;

constexpr const char *kDefaultType = "default";
constexpr const char *kMechanismList =
    " (Mutex mechanisms are: 'none', 'default', 'fcntl:/path/to/file', 'file:/path/to/file', "
    "'pthread', 'sysvsem', 'posixsem', 'sem')";

vkr_status forget_registry(void *)
{
    registry = nullptr;
    return VKR_SUCCESS;
}

mutex_cfg *find(const char *type)
{
    return registry ? static_cast<mutex_cfg *>(vkr_hash_get(registry, type, VKR_HASH_KEY_STRING))
                    : nullptr;
}

bool file_based(vkr_lockmech_e mech) { return mech == VKR_LOCK_FCNTL || mech == VKR_LOCK_FLOCK; }

// The settings that apply to a type: its own when a directive named it or
// its registration chose something particular, else those of "default";
// a file-based lock with no directory borrows one.
const mutex_cfg *effective(vkr_pool *p, const char *type)
{
    mutex_cfg *own = find(type);
    if (!own)
        return nullptr;
    mutex_cfg *def = find(kDefaultType);
    const mutex_cfg *use =
        (own->set || (!def->set && (own->none || own->mech != VKR_LOCK_DEFAULT))) ? own : def;
    if (use->none || !file_based(use->mech) || use->dir)
        return use;
    auto *copy = static_cast<mutex_cfg *>(vkr_pmemdup(p, use, sizeof(*use)));
    if (def->set && def->dir)
        copy->dir = def->dir;
    else if (own->dir)
        copy->dir = own->dir;
    else
        copy->dir = def->dir;
    return copy;
}

const char *mechanism_name(vkr_lockmech_e mech)
{
    switch (mech) {
    case VKR_LOCK_FCNTL:
        return "fcntl";
    case VKR_LOCK_FLOCK:
        return "flock";
    case VKR_LOCK_SYSVSEM:
        return "sysvsem";
    case VKR_LOCK_PROC_PTHREAD:
        return "pthread";
    case VKR_LOCK_POSIXSEM:
        return "posixsem";
    case VKR_LOCK_DEFAULT:
        break;
    }
    return "default";
}

bool is_directory(vkr_pool *p, const char *path)
{
    vkr_finfo finfo;
    return vkr_stat(&finfo, path, VKR_FINFO_TYPE, p) == VKR_SUCCESS && finfo.filetype == VKR_DIR;
}

// What both create calls share: the checks, the settings and the file name.
// Returns VKR_SUCCESS with *cfg NULL for a type configured "none".
vkr_status prepare(const char *type, const char *instance_id, vk_server *s, vkr_pool *pool,
                   int options, const mutex_cfg **cfg, const char **fname)
{
    *cfg = nullptr;
    *fname = nullptr;
    if (options) {
        vk_log_error(VK_LOG_EMERG, 0, s,
                     VK_LOGNO(00021) "Invalid options were specified when creating the %s mutex",
                     type);
        return EINVAL;
    }
    const mutex_cfg *use = effective(pool, type);
    if (!use) {
        vk_log_error(VK_LOG_EMERG, 0, s, VK_LOGNO(00022) "Can't create mutex of unknown type %s",
                     type);
        return EINVAL;
    }
    if (use->none)
        return VKR_SUCCESS;
    *cfg = use;
    if (file_based(use->mech)) {
        const char *name =
            vkr_pstrcat(pool, use->dir ? use->dir : "", "/", type, instance_id ? "-" : "",
                        instance_id ? instance_id : "", nullptr);
        if (!use->omit_pid)
            name = vkr_psprintf(pool, "%s.%ld", name, static_cast<long>(getpid()));
        *fname = vk_server_root_relative(pool, name);
        if (!*fname)
            *fname = name;
    } else if (use->mech == VKR_LOCK_POSIXSEM && use->dir_is_sem_name) {
        *fname = use->dir; // kept as written
    }
    return VKR_SUCCESS;
}

void creation_failed(vk_server *s, vkr_status rv, const char *type, const char *fname)
{
    vk_log_error(VK_LOG_EMERG, rv, s, VK_LOGNO(00023) "Couldn't create the %s mutex %s%s%s", type,
                 fname ? " (file " : "", fname ? fname : "", fname ? ")" : "");
}

void perms_failed(vk_server *s, vkr_status rv, const char *type)
{
    vk_log_error(VK_LOG_EMERG, rv, s,
                 VK_LOGNO(00024) "Couldn't set permissions on the %s mutex; check User and "
                                 "Group directives",
                 type);
}

} // namespace

extern "C" vkr_status vk_mutex_init(vkr_pool *pool)
{
    if (registry)
        return VKR_SUCCESS;
    registry = vkr_hash_make(pool);
    vkr_pool_cleanup_register(pool, nullptr, forget_registry, vkr_pool_cleanup_null);
    auto *def = static_cast<mutex_cfg *>(vkr_pcalloc(pool, sizeof(mutex_cfg)));
    def->mech = VKR_LOCK_DEFAULT;
    def->dir = vk_runtime_dir_relative(pool, "");
    vkr_hash_set(registry, kDefaultType, VKR_HASH_KEY_STRING, def);
    return VKR_SUCCESS;
}

extern "C" vkr_status vk_mutex_register(vkr_pool *pconf, const char *type, const char *default_dir,
                                        vkr_lockmech_e default_mech, int options)
{
    if (options & ~(VK_MUTEX_ALLOW_NONE | VK_MUTEX_DEFAULT_NONE))
        return EINVAL;
    vk_mutex_init(pconf);
    auto *cfg = static_cast<mutex_cfg *>(vkr_pcalloc(pconf, sizeof(mutex_cfg)));
    cfg->options = options;
    cfg->none = (options & VK_MUTEX_DEFAULT_NONE) != 0;
    cfg->mech = default_mech;
    cfg->dir = default_dir ? vkr_pstrdup(pconf, default_dir) : nullptr;
    vkr_hash_set(registry, vkr_pstrdup(pconf, type), VKR_HASH_KEY_STRING, cfg);
    return VKR_SUCCESS;
}

extern "C" vkr_status vk_parse_mutex(const char *arg, vkr_pool *pool, vkr_lockmech_e *mech,
                                     const char **mutexfile)
{
    *mutexfile = nullptr;
    const char *colon = strchr(arg, ':');
    const char *keyword = colon ? vkr_pstrmemdup(pool, arg, static_cast<size_t>(colon - arg)) : arg;
    const char *file = colon && colon[1] ? colon + 1 : nullptr;

    static constexpr struct {
        const char *word;
        vkr_lockmech_e mech;
    } keywords[] = {{"default", VKR_LOCK_DEFAULT},   {"yes", VKR_LOCK_DEFAULT},
                    {"fcntl", VKR_LOCK_FCNTL},       {"file", VKR_LOCK_FCNTL},
                    {"posixsem", VKR_LOCK_POSIXSEM}, {"sem", VKR_LOCK_POSIXSEM},
                    {"sysvsem", VKR_LOCK_SYSVSEM},   {"pthread", VKR_LOCK_PROC_PTHREAD}};
    if (!vkr_cstr_casecmp(keyword, "none") || !vkr_cstr_casecmp(keyword, "no"))
        return VKR_STATUS_NO_LOCK;
    bool known = false;
    for (const auto &k : keywords) {
        if (!vkr_cstr_casecmp(keyword, k.word)) {
            *mech = k.mech;
            known = true;
            break;
        }
    }
    if (!known)
        return VKR_STATUS_NOT_IMPLEMENTED;
    if (file) {
        if (*mech == VKR_LOCK_POSIXSEM) {
            *mutexfile = vkr_pstrdup(pool, file);
        } else {
            *mutexfile = vk_server_root_relative(pool, file);
            if (!*mutexfile)
                return VKR_STATUS_BADARG;
        }
    }
    return VKR_SUCCESS;
}

extern "C" const char *vk_set_mutex(vk_directive_ctx *ctx, void *, const char *args)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_GLOBAL_ONLY))
        return error;
    const char *mechanism = vk_getword_conf(ctx->pool, &args);
    if (!*mechanism)
        return vkr_pstrcat(ctx->pool, "Mutex requires at least a mechanism argument",
                           kMechanismList, nullptr);

    vkr_lockmech_e mech = VKR_LOCK_DEFAULT;
    const char *dir = nullptr;
    const vkr_status rv = vk_parse_mutex(mechanism, ctx->pool, &mech, &dir);
    if (rv == VKR_STATUS_NOT_IMPLEMENTED)
        return vkr_pstrcat(ctx->pool, "Invalid Mutex argument ", mechanism, kMechanismList,
                           nullptr);
    if (rv == VKR_STATUS_BADARG || (rv == VKR_SUCCESS && dir && mech != VKR_LOCK_POSIXSEM &&
                                    !is_directory(ctx->temp_pool, dir)))
        return vkr_pstrcat(ctx->pool, "Invalid Mutex directory in argument ", mechanism, nullptr);
    const bool none = rv == VKR_STATUS_NO_LOCK;

    vkr_array *types = vkr_array_make(ctx->temp_pool, 4, sizeof(const char *));
    bool omit_pid = false;
    while (*args) {
        const char *word = vk_getword_conf(ctx->pool, &args);
        if (!*word)
            continue;
        if (!vkr_cstr_casecmp(word, "omitpid"))
            omit_pid = true;
        else
            *static_cast<const char **>(vkr_array_push(types)) = word;
    }
    if (types->nelts == 0)
        *static_cast<const char **>(vkr_array_push(types)) = kDefaultType;

    vk_mutex_init(ctx->pool);
    const auto *names = vkr_array_elts<const char *>(types);
    for (int i = types->nelts - 1; i >= 0; --i) {
        mutex_cfg *cfg = find(names[i]);
        if (!cfg)
            return vkr_psprintf(ctx->pool, "Mutex type %s is not valid", names[i]);
        cfg->set = true;
        cfg->omit_pid = omit_pid;
        if (none) {
            if (!(cfg->options & VK_MUTEX_ALLOW_NONE))
                return vkr_psprintf(ctx->pool, "None is not allowed for mutex type %s", names[i]);
            cfg->none = true;
        } else {
            cfg->none = false;
            cfg->mech = mech;
            if (dir) {
                cfg->dir = dir;
                cfg->dir_is_sem_name = mech == VKR_LOCK_POSIXSEM;
            } else if (mech != VKR_LOCK_POSIXSEM) {
                cfg->dir_is_sem_name = false;
            }
        }
    }
    return nullptr;
}

namespace {

// Both kinds of lock: the settings, the runtime's constructor, the
// permissions for the server's user.
template <class Mutex>
vkr_status create_lock(Mutex **mutex, const char **name_out, const char *type,
                       const char *instance_id, vk_server *s, vkr_pool *pool, int options,
                       vkr_status (*make)(Mutex **, const char *, vkr_lockmech_e, vkr_pool *),
                       vkr_status (*give_to_user)(Mutex *))
{
    *mutex = nullptr;
    if (name_out)
        *name_out = nullptr;
    const mutex_cfg *cfg = nullptr;
    const char *fname = nullptr;
    vkr_status rv = prepare(type, instance_id, s, pool, options, &cfg, &fname);
    if (rv != VKR_SUCCESS || !cfg)
        return rv;
    rv = make(mutex, fname, cfg->mech, pool);
    if (rv != VKR_SUCCESS) {
        creation_failed(s, rv, type, fname);
        return rv;
    }
    if (name_out)
        *name_out = fname;
    rv = give_to_user(*mutex);
    if (rv != VKR_SUCCESS)
        perms_failed(s, rv, type);
    return rv;
}

} // namespace

extern "C" vkr_status vk_global_mutex_create(vkr_global_mutex **mutex, const char **name_out,
                                             const char *type, const char *instance_id,
                                             vk_server *s, vkr_pool *pool, int options)
{
    return create_lock(mutex, name_out, type, instance_id, s, pool, options,
                       vkr_global_mutex_create, vk_unixd_set_global_mutex_perms);
}

extern "C" vkr_status vk_proc_mutex_create(vkr_proc_mutex **mutex, const char **name_out,
                                           const char *type, const char *instance_id, vk_server *s,
                                           vkr_pool *pool, int options)
{
    return create_lock(mutex, name_out, type, instance_id, s, pool, options, vkr_proc_mutex_create,
                       vk_unixd_set_proc_mutex_perms);
}

extern "C" void vk_dump_mutexes(vkr_pool *p, vk_server *, FILE *out)
{
    if (!registry)
        return;
    const mutex_cfg *def = find(kDefaultType);
    for (vkr_hash_index *hi = vkr_hash_first(p, registry); hi; hi = vkr_hash_next(hi)) {
        const char *type = static_cast<const char *>(vkr_hash_this_key(hi));
        const mutex_cfg *use = effective(p, type);
        if (use == def && strcmp(type, kDefaultType) != 0) {
            fprintf(out, "Mutex %s: using_defaults\n", type);
        } else if (use->none) {
            fprintf(out, "Mutex %s: none\n", type);
        } else {
            const char *dir = use->dir ? vk_server_root_relative(p, use->dir) : nullptr;
            fprintf(out, "Mutex %s: dir=\"%s\" mechanism=%s %s\n", type,
                    dir ? dir : (use->dir ? use->dir : ""), mechanism_name(use->mech),
                    use->omit_pid ? "[OmitPid]" : "");
        }
    }
}
