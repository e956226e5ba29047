// The request phases in their fixed order (URI decoding, translation,
// storage mapping, access and authentication, types, fixups), the handler
// call with its filters, request notes, and the four configuration walks
// that merge the matching sections into the request's dir_config.
#include <cerrno>
#include <climits>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "server_internal.h"
#include "vk_config.h"
#include "vk_core.h"
#include "vk_expr.h"
#include "vk_filter.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_log.h"
#include "vk_request.h"
#include "vk_util.h"

// A request is taken from its raw URI to a finished response in two steps, preparation and then
// the handler call. Preparation decodes and normalises the URI, has hooks turn it into a file
// name, and runs the access, type and fixup hooks, stopping at the first non-zero status. The
// request record carries the state: each phase reads what earlier ones left in uri, filename,
// dir_config and user, so the phases can't be reordered freely. The directory walk is the part
// that touches the disk, splitting a path into an existing file and its trailing path info.
// Request notes are numbered slots handed out from one process-wide counter.
VK_LOG_USE_MODULE(core);

using namespace vk_http_text;

namespace {

// ---- request notes ----

size_t num_request_notes = VK_NUM_CORE_NOTES;

// Puts the counter back to the core's own notes when the pool is cleaned up, so that modules
// registering again start from the same first index instead of adding to the old count.
vkr_status reset_request_notes(void *)
{
    num_request_notes = VK_NUM_CORE_NOTES;
    return VKR_SUCCESS;
}

// ---- the satisfy policy of an access module ----

constexpr int satisfy_all = 0;
constexpr int satisfy_any = 1;

using satisfies_fn = int (*)(vk_request *);

// The policy function is looked up by name at each call, because the module that offers it may be
// absent; without it, all conditions must hold. The cast is unchecked, so the registered function
// must have exactly the satisfies_fn signature.
int satisfy_policy(vk_request *r)
{
    auto fn = reinterpret_cast<satisfies_fn>(vkr_dynamic_fn_retrieve("access_compat_vk_satisfies"));
    return fn ? fn(r) : satisfy_all;
}

// ---- phase results ----

// Trace messages cost their formatting; most requests log none.
bool tracing(const vk_request *r)
{
    return vk_get_request_module_loglevel(r, VK_LOG_MODULE_INDEX) >= VK_LOG_TRACE3;
}

int phase_check(vk_request *r, int status, const char *phase)
{
    if (status == VK_DECLINED) {
        vk_log_rerror(VK_LOG_CRIT, 0, r, VK_LOGNO(00025) "configuration error:  couldn't %s: %s",
                      phase, r->uri);
        return 500;
    }
    if (tracing(r))
        vk_log_rerror(VK_LOG_TRACE3, 0, r, "auth phase '%s' gave status %d: %s", phase, status,
                      r->uri);
    return status;
}

// The hook array may be null as well as empty; both count as no registration.
bool has_registrations(const vkr_array *hooks) { return hooks && hooks->nelts > 0; }

// Authentication and authorisation (step 8 of the phases).
int authorize(vk_request *r)
{
    if (r->redirect_prev && r->redirect_prev->dir_config == r->dir_config) {
        r->user = r->redirect_prev->user;
        r->auth_scheme = r->redirect_prev->auth_scheme;
        return VK_OK;
    }
    if (r->parent && r->parent->dir_config == r->dir_config) {
        r->user = r->parent->user;
        r->auth_scheme = r->parent->auth_scheme;
        return VK_OK;
    }

    // With no access or authentication module every path below ends in
    // VK_OK; only its trace lines need the policy.
    if (!has_registrations(vk_hook_get_access_checker()) &&
        !has_registrations(vk_hook_get_access_checker_ex()) &&
        !has_registrations(vk_hook_get_check_user_id()) &&
        !has_registrations(vk_hook_get_auth_checker()) && !tracing(r))
        return VK_OK;

    const bool any = satisfy_policy(r) == satisfy_any;
    int status = vk_run_access_checker(r);
    if (any && status == VK_OK) {
        if (tracing(r))
            vk_log_rerror(VK_LOG_TRACE3, 0, r,
                          "request authorized without authentication by access_checker hook and "
                          "'Satisfy any': %s",
                          r->uri);
        return VK_OK;
    }
    if (!any && status != VK_OK)
        return phase_check(r, status, "check access (with Satisfy All)");

    status = vk_run_access_checker_ex(r);
    if (status == VK_OK) {
        if (tracing(r))
            vk_log_rerror(VK_LOG_TRACE3, 0, r,
                          "request authorized without authentication by access_checker_ex hook: %s",
                          r->uri);
        return VK_OK;
    }
    if (status != VK_DECLINED)
        return phase_check(r, status, "check access");

    // Nothing authenticates or authorises here: such a server serves
    // without authentication. A module that is registered must do its job.
    if (!has_registrations(vk_hook_get_check_user_id()) &&
        !has_registrations(vk_hook_get_auth_checker())) {
        if (tracing(r))
            vk_log_rerror(VK_LOG_TRACE3, 0, r,
                          "request authorized: no authentication or authorization module: %s",
                          r->uri);
        return VK_OK;
    }

    status = vk_run_check_user_id(r);
    if (status != VK_OK)
        return phase_check(r, status, "check user");
    if (!r->user) {
        if (any)
            vk_log_rerror(VK_LOG_ERR, 0, r,
                          VK_LOGNO(00028) "No authentication done but request not allowed "
                                          "without authentication for %s. Authentication not "
                                          "configured?",
                          r->uri);
        else
            vk_log_rerror(VK_LOG_ERR, 0, r,
                          VK_LOGNO(00027) "No authentication done but request not allowed "
                                          "without authentication for %s. Authentication not "
                                          "configured?",
                          r->uri);
        return phase_check(r, 500, "check user");
    }
    status = vk_run_auth_checker(r);
    if (status != VK_OK)
        return phase_check(r, status, "check authorization");
    return VK_OK;
}

// Called again whenever dir_config may have changed. If the directory configuration has no log
// levels of its own, the request keeps the log_config it already had.
void use_log_config(vk_request *r)
{
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    if (conf && conf->log_levels)
        r->log_config = conf->log_levels;
}

bool non_empty(const vkr_array *a) { return a && a->nelts > 0; }

// ---- walk caches ----

// One matching section and the merge of every match up to it.
struct walk_match {
    vk_config_vector *section;
    vk_config_vector *merged;
};

// What a walk found for a request, kept in the request's note so that the
// next walk of the same kind (in this request, or in a request redirected
// from it or made from it) can reuse the merges.
struct walk_cache {
    const char *key;
    const vkr_array *sections_tested;
    vk_config_vector *base_config;
    vk_config_vector *result_config;
    vkr_array *matches; // of walk_match
    walk_cache *previous;
    int generation;
    // Directory walk: the file it ended at, and from which offset of that
    // name on every component was checked where links are not allowed.
    const char *walked_file;
    size_t checked_from;
};

walk_cache *cache_of(vk_request *r, size_t note)
{
    void **slot = r ? vk_get_request_note(r, note) : nullptr;
    return slot ? static_cast<walk_cache *>(*slot) : nullptr;
}

walk_cache *prep_walk_cache(vk_request *r, size_t note)
{
    void **slot = vk_get_request_note(r, note);
    walk_cache *own = slot ? static_cast<walk_cache *>(*slot) : nullptr;
    const int generation = own ? own->generation + 1 : 0;

    walk_cache *inherited = cache_of(r->redirect_prev, note);
    if (!inherited)
        inherited = cache_of(r->parent, note);
    while (inherited && inherited->generation > generation)
        inherited = inherited->previous;
    if (inherited && inherited->generation != generation)
        inherited = nullptr;

    auto *cache = static_cast<walk_cache *>(vkr_palloc(r->pool, sizeof(walk_cache)));
    if (const walk_cache *source = inherited ? inherited : own) {
        *cache = *source;
        cache->matches = vkr_array_copy(r->pool, source->matches);
    } else {
        *cache = walk_cache{};
        cache->matches = vkr_array_make(r->pool, 4, sizeof(walk_match));
    }
    cache->previous = own;
    cache->generation = generation;
    if (slot)
        *slot = cache;
    return cache;
}

// True when every access and authentication check was registered as one
// that depends on the configuration only: then equal configurations need
// no new check, and a rewalk that found the same sections may hand back
// the same vector.
bool auth_depends_on_config_only()
{
    int total = 0;
    for (const vkr_array *hooks : {vk_hook_get_access_checker(), vk_hook_get_access_checker_ex(),
                                   vk_hook_get_check_user_id(), vk_hook_get_auth_checker()})
        total += hooks ? hooks->nelts : 0;
    return vk_auth_internal_per_conf_hooks() == total;
}

// The merge of a run of sections, added one at a time. The first stands
// for itself; from the second on a private chain takes the merges in place
// rather than a new vector per section.
class section_merge {
public:
    explicit section_merge(vkr_pool *p) : pool_(p) {}

    void add(vk_config_vector *section)
    {
        if (!merged_) {
            merged_ = section;
            return;
        }
        if (!owned_) {
            merged_ = vk_merge_chain_start(pool_, merged_);
            owned_ = true;
        }
        vk_merge_chain_add(pool_, merged_, section);
    }

    // Continue from a merge made before (which must not change).
    void reset(vk_config_vector *merged)
    {
        merged_ = merged;
        owned_ = false;
    }

    vk_config_vector *result() const { return merged_; }

private:
    vkr_pool *pool_;
    vk_config_vector *merged_ = nullptr;
    bool owned_ = false;
};

// The merge of every section in a match list, for the entries whose merge
// was not kept (only the last entry of a walk keeps one).
vk_config_vector *merge_up_to(vkr_pool *p, walk_match *list, int count)
{
    int start = count;
    while (start > 0 && !list[start - 1].merged)
        --start;
    if (start == count)
        return count ? list[count - 1].merged : nullptr;
    section_merge merge(p);
    if (start > 0)
        merge.reset(list[start - 1].merged);
    for (int i = start; i < count; ++i)
        merge.add(list[i].section);
    list[count - 1].merged = merge.result();
    return merge.result();
}

// Walks the matching sections against the cached matches: while they
// agree, the cached merge stands and nothing is merged again.
class match_walker {
public:
    match_walker(vk_request *r, walk_cache *cache)
        : r_(r), cache_(cache), cached_(cache->matches->nelts), merge_(r->pool)
    {
    }

    void apply(vk_config_vector *section)
    {
        if (!diverged_) {
            auto *list = vkr_array_elts<walk_match>(cache_->matches);
            if (reused_ < cached_ && list[reused_].section == section) {
                ++reused_;
                return;
            }
            diverge();
        }
        merge_.add(section);
        walk_match &m = vkr_array_push_as<walk_match>(cache_->matches);
        m.section = section;
        m.merged = nullptr;
    }

    // After the walk: the merge of every match (kept in the last entry),
    // and whether the cached result may stand for this walk.
    vk_config_vector *merged()
    {
        if (!diverged_ && reused_ < cached_)
            diverge();
        auto *list = vkr_array_elts<walk_match>(cache_->matches);
        const int count = cache_->matches->nelts;
        if (!diverged_)
            return merge_up_to(r_->pool, list, count);
        if (count)
            list[count - 1].merged = merge_.result();
        return merge_.result();
    }

    bool reusable(bool had_key) const
    {
        return had_key && !diverged_ && auth_depends_on_config_only();
    }

private:
    // The cached entries stop agreeing: keep the agreeing ones and go on
    // from their merge.
    void diverge()
    {
        diverged_ = true;
        cache_->matches->nelts = reused_;
        merge_.reset(merge_up_to(r_->pool, vkr_array_elts<walk_match>(cache_->matches), reused_));
    }

    vk_request *r_;
    walk_cache *cache_;
    int cached_;
    int reused_ = 0;
    bool diverged_ = false;
    section_merge merge_;
};

vk_config_vector *last_cached_merge(vk_request *r, walk_cache *cache)
{
    return merge_up_to(r->pool, vkr_array_elts<walk_match>(cache->matches), cache->matches->nelts);
}

void finish_walk(vk_request *r, walk_cache *cache, const vkr_array *sections,
                 vk_config_vector *merged, bool reusable)
{
    if (reusable && r->dir_config == cache->base_config) {
        r->dir_config = cache->result_config;
        return;
    }
    cache->sections_tested = sections;
    cache->base_config = r->dir_config;
    if (merged)
        r->dir_config = vk_merge_per_dir_configs(r->pool, r->dir_config, merged);
    cache->result_config = r->dir_config;
}

vk_config_vector *const *sections_of(const vkr_array *a)
{
    return vkr_array_elts<vk_config_vector *>(a);
}

// ---- the directory walk ----

constexpr int32_t stat_wanted = VKR_FINFO_MIN | VKR_FINFO_IDENT | VKR_FINFO_OWNER;

// A symbolic link on the walk: 0 with *info now the target's, or 403.
int resolve_symlink(const char *path, vkr_finfo *info, int opts, vkr_pool *p)
{
    if (!(opts & (VK_OPT_SYM_LINKS | VK_OPT_SYM_OWNER)))
        return 403;
    vkr_finfo target;
    if (opts & VK_OPT_SYM_LINKS) {
        if (vkr_stat(&target, path, stat_wanted, p) != VKR_SUCCESS &&
            !(target.valid & VKR_FINFO_TYPE))
            return 403;
    } else {
        if (!(info->valid & VKR_FINFO_USER)) {
            vkr_finfo link;
            if (vkr_stat(&link, path, VKR_FINFO_LINK | VKR_FINFO_OWNER, p) != VKR_SUCCESS)
                return 403;
            info->user = link.user;
            info->valid |= VKR_FINFO_USER;
        }
        if (vkr_stat(&target, path, stat_wanted, p) != VKR_SUCCESS &&
            !(target.valid & VKR_FINFO_TYPE))
            return 403;
        if (!(target.valid & VKR_FINFO_USER) || target.user != info->user)
            return 403;
    }
    const char *name = info->name;
    *info = target;
    info->name = name;
    return 0;
}

bool links_free(int opts)
{
    return (opts & (VK_OPT_SYM_LINKS | VK_OPT_SYM_OWNER)) == VK_OPT_SYM_LINKS;
}

// The running Options and override permissions of the directory walk,
// merged the way the core merges them, so that each level knows whether
// links may be followed and which override file may be read.
struct walk_options {
    int opts;
    int add;
    int remove;
    int override;
    int override_opts;
    vkr_table *override_list;

    explicit walk_options(const vk_core_dir_config *d)
        : opts(d->options), add(d->options_plus), remove(d->options_minus),
          override(d->allow_override), override_opts(d->override_options),
          override_list(d->override_list)
    {
    }

    void merge(const vk_core_dir_config *d)
    {
        if (d->options & VK_OPT_UNSET) {
            add = (add & ~d->options_minus) | d->options_plus;
            remove = (remove & ~d->options_plus) | d->options_minus;
            opts = (opts & ~remove) | add;
        } else {
            opts = d->options;
            add = d->options_plus;
            remove = d->options_minus;
        }
        if (!(d->allow_override & VK_OVERRIDE_UNSET)) {
            override = d->allow_override;
            override_opts = d->override_options;
        }
        if (d->override_list)
            override_list = d->override_list;
    }

    bool reads_override_files() const
    {
        return (!(override & VK_OVERRIDE_UNSET) && (override & VK_OVERRIDE_ALL)) || override_list;
    }
};

// The file at the end of a fast-path hit, checked again unless links are
// followed freely: it may have become a link since.
int recheck_file(vk_request *r, int opts)
{
    if (links_free(opts))
        return VK_OK;
    vkr_finfo info;
    const vkr_status rv = vkr_stat(&info, r->filename, stat_wanted | VKR_FINFO_LINK, r->pool);
    if (rv != VKR_SUCCESS && rv != VKR_STATUS_INCOMPLETE) {
        vk_log_rerror(VK_LOG_ERR, rv, r,
                      VK_LOGNO(00031) "access to %s failed; stat of '%s' failed.", r->uri,
                      r->filename);
        return 403;
    }
    if (info.filetype == VKR_LNK) {
        if (const int status = resolve_symlink(r->filename, &info, opts, r->pool)) {
            vk_log_rerror(VK_LOG_ERR, 0, r,
                          VK_LOGNO(00032) "Symbolic link not allowed or link target not "
                                          "accessible: %s",
                          r->filename);
            return r->status = status;
        }
    }
    return VK_OK;
}

char *parent_directory(vkr_pool *p, const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? vkr_pstrmemdup(p, path, static_cast<size_t>(slash - path + 1))
                 : vkr_pstrdup(p, "");
}

char *with_slash(vkr_pool *p, const char *path)
{
    const size_t len = strlen(path);
    return len && path[len - 1] == '/' ? const_cast<char *>(path)
                                       : vkr_pstrcat(p, path, "/", nullptr);
}

// The walk of a path whose file is missing: where the existing part ends,
// found from the file's end upwards (a missing file in an existing
// directory costs two lstat calls, not one per component). Only levels
// where links are followed freely take its answers, because there a
// component that resolves is as good as a directory whatever it is.
class missing_tail {
public:
    // walked: the path so far (len bytes); pending: what the walk adds.
    void probe(vkr_pool *p, const char *walked, size_t len, const char *pending)
    {
        pool_ = p;
        const size_t most = len + strlen(pending) + 2;
        path_ = static_cast<char *>(vkr_palloc(p, most));
        memcpy(path_, walked, len);
        ends_ = static_cast<size_t *>(vkr_palloc(p, sizeof(size_t) * (strlen(pending) / 2 + 2)));
        size_t plen = len;
        for (const char *q = pending;;) {
            while (*q == '/')
                ++q;
            if (!*q)
                break;
            const char *end = strchr(q, '/');
            const size_t part = end ? static_cast<size_t>(end - q) : strlen(q);
            if (plen && path_[plen - 1] != '/')
                path_[plen++] = '/';
            memcpy(path_ + plen, q, part);
            plen += part;
            q += part;
            ends_[count_++] = plen;
        }
        if (count_ == 0)
            return;
        // From the parent of the last component up: the first that is
        // there. A directory (or a link) just above the end still leaves
        // the end itself to look at, which may be a dangling link.
        for (size_t i = count_ - 1; i-- > 0;) {
            const vkr_status rv = look(i);
            if (rv == VKR_SUCCESS || rv == VKR_STATUS_INCOMPLETE) {
                found_ = i + 1;
                if (i + 1 < count_ - 1 ||
                    (info_.filetype != VKR_DIR && info_.filetype != VKR_LNK)) {
                    usable_ = true;
                    return;
                }
                break;
            }
            if (!missing(rv))
                return;
        }
        if (found_ == 0 && count_ > 1) {
            // Not even the first component is there.
            usable_ = true;
            return;
        }
        // The last component, below one that is there (or the root).
        const vkr_finfo above = info_;
        const vkr_status above_rv = rv_;
        const vkr_status rv = look(count_ - 1);
        if (rv == VKR_SUCCESS || rv == VKR_STATUS_INCOMPLETE) {
            found_ = count_;
        } else if (missing(rv)) {
            info_ = above;
            rv_ = above_rv;
        } else {
            return;
        }
        usable_ = true;
    }

    // The answer for the n-th component (from 1) of the walk: true with
    // *rv and *info as lstat would give them, or false to look for real.
    bool answer(size_t n, const char *walked, vkr_finfo *info, vkr_status *rv) const
    {
        if (!usable_ || n == 0 || n > found_ + 1 || n > count_)
            return false;
        if (n < found_) {
            // Resolved on the way to a deeper component: a directory.
            memset(info, 0, sizeof *info);
            info->filetype = VKR_DIR;
            info->valid = VKR_FINFO_TYPE;
            info->fname = walked;
            *rv = VKR_SUCCESS;
        } else if (n == found_) {
            *info = info_;
            info->fname = walked;
            *rv = rv_;
        } else {
            memset(info, 0, sizeof *info);
            info->pool = pool_;
            info->fname = walked;
            *rv = ENOENT;
        }
        return true;
    }

private:
    static bool missing(vkr_status rv) { return vkr_status_is_enoent(rv) || rv == ENOTDIR; }

    vkr_status look(size_t i)
    {
        const char saved = path_[ends_[i]];
        path_[ends_[i]] = '\0';
        rv_ = vkr_stat(&info_, path_, stat_wanted | VKR_FINFO_LINK | VKR_FINFO_NAME, pool_);
        path_[ends_[i]] = saved;
        return rv_;
    }

    vkr_pool *pool_ = nullptr;
    char *path_ = nullptr;
    size_t *ends_ = nullptr;
    size_t count_ = 0;
    size_t found_ = 0; // components that are there
    vkr_finfo info_{};
    vkr_status rv_ = VKR_SUCCESS;
    bool usable_ = false;
};

// A plain or wildcard <Directory> section applies at this level.
bool directory_applies(const vk_core_dir_config *d, const char *filename, unsigned level)
{
    if (!d)
        return false;
    if (d->path_depth == 0)
        return true;
    if (d->path_depth != level)
        return false;
    if (d->path_is_pattern)
        return vkr_fnmatch(d->section_path, filename, VKR_FNM_PATHNAME) == VKR_SUCCESS;
    return strcmp(d->section_path, filename) == 0;
}

// ---- the location, file and if walks ----

// A section vector a module made without a core record has no path and
// matches nothing.
bool location_applies(const vk_core_dir_config *d, const char *uri, const char *raw_uri)
{
    if (!d || !d->section_path)
        return false;
    if (d->path_regex)
        return vk_regexec(d->path_regex, raw_uri, 0, nullptr, 0) == 0;
    if (d->path_is_pattern)
        return vkr_fnmatch(d->section_path, uri, VKR_FNM_PATHNAME) == VKR_SUCCESS;
    // A prefix that ends at a segment boundary: /app covers /app and
    // /app/x, never /application.
    const char *path = d->section_path;
    const size_t len = strlen(path);
    if (strncmp(path, uri, len) != 0)
        return false;
    return (len && path[len - 1] == '/') || uri[len] == '/' || uri[len] == '\0';
}

bool file_applies(const vk_core_dir_config *d, const char *name)
{
    if (!d || !d->section_path)
        return false;
    if (d->path_regex)
        return vk_regexec(d->path_regex, name, 0, nullptr, 0) == 0;
    if (d->path_is_pattern)
        return vkr_fnmatch(d->section_path, name, VKR_FNM_PATHNAME) == VKR_SUCCESS;
    return strcmp(d->section_path, name) == 0;
}

char if_walk_key[] = "*If";

// ---- opening the walked file ----

vkr_status close_request_file(void *data)
{
    auto *file = static_cast<vkr_file *>(data);
    vkr_os_file fd = -1;
    if (vkr_os_file_get(&fd, file) == VKR_SUCCESS && fd >= 0)
        vkr_file_close(file);
    return VKR_SUCCESS;
}

// Open path for reading, following links only in its first `from` bytes:
// each later component is opened relative to the one before it and must
// not be a link. A descriptor, or -errno.
int open_without_links(vkr_pool *p, const char *path, size_t from)
{
    const char *prefix = from ? vkr_pstrmemdup(p, path, from) : "/";
    int dir = open(prefix, O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return -errno;
    const char *rest = path + from;
    char name[NAME_MAX + 1];
    for (;;) {
        while (*rest == '/')
            ++rest;
        const char *end = strchr(rest, '/');
        const size_t n = end ? static_cast<size_t>(end - rest) : strlen(rest);
        if (n == 0 || n > NAME_MAX) {
            close(dir);
            return n ? -ENAMETOOLONG : -EISDIR;
        }
        memcpy(name, rest, n);
        name[n] = '\0';
        rest += n;
        const bool final = !end || !rest[strspn(rest, "/")];
        if (final) {
            const int fd = openat(dir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            const int error = errno;
            close(dir);
            return fd >= 0 ? fd : -error;
        }
        const int next = openat(dir, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int error = errno;
        close(dir);
        if (next < 0)
            return -error;
        // A link opened with O_PATH is the link itself: not a directory.
        struct stat st;
        if (fstat(next, &st) != 0 || !S_ISDIR(st.st_mode)) {
            close(next);
            return -ELOOP;
        }
        dir = next;
    }
}

// No symbolic link may be followed for this request's file.
bool links_refused(const vk_request *r)
{
    const vk_core_dir_config *d = vk_core_dir_conf(r->dir_config);
    return d && !(d->options & (VK_OPT_SYM_LINKS | VK_OPT_SYM_OWNER));
}

// Open the request's file following no link from where the walk checked
// that none was there.
vkr_status open_link_free(vk_request *r, int32_t flags, vkr_file **file)
{
    const walk_cache *cache = cache_of(r, VK_NOTE_DIRECTORY_WALK);
    const size_t length = strlen(r->filename);
    size_t from = static_cast<size_t>(strrchr(r->filename, '/') - r->filename);
    if (cache && cache->walked_file && strcmp(cache->walked_file, r->filename) == 0 &&
        cache->checked_from <= length)
        from = cache->checked_from;
    const int fd = open_without_links(r->pool, r->filename, from);
    if (fd < 0)
        return -fd;
    vkr_os_file os = fd;
    vkr_os_file_put(file, &os, flags & ~VKR_FOPEN_BUFFERED, r->pool);
    vkr_pool_cleanup_register(r->pool, *file, close_request_file, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

// Where links are refused, the descriptor the handler will serve is one
// opened without following any, not the one the first look at the file
// opened by name: what was checked is then what is served.
int keep_link_free_file(vk_request *r)
{
    vk_core_request_config *rconf = vk_core_request_conf(r);
    if (!rconf || r->file_info.filetype != VKR_REG || !links_refused(r))
        return VK_OK;
    if (rconf->file) {
        vkr_file_close(rconf->file);
        rconf->file = nullptr;
    }
    vkr_file *file = nullptr;
    const vkr_status rv = open_link_free(r, VKR_FOPEN_READ | VKR_FOPEN_BINARY, &file);
    if (rv == ELOOP || rv == ENOTDIR) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(00037) "Symbolic link not allowed or link target not accessible: "
                                      "%s",
                      r->filename);
        return r->status = 403;
    }
    if (rv != VKR_SUCCESS)
        return VK_OK; // the handler finds out by opening it itself
    vkr_finfo info;
    const vkr_status got = vkr_file_info_get(&info, stat_wanted, file);
    if ((got != VKR_SUCCESS && got != VKR_STATUS_INCOMPLETE) || info.filetype != VKR_REG) {
        vkr_file_close(file);
        return VK_OK;
    }
    // Serve what was opened, should it differ from what was looked at.
    info.fname = r->filename;
    info.filehand = nullptr;
    r->file_info = info;
    rconf->file = file;
    rconf->file_name = r->filename;
    rconf->file_inode = info.inode;
    rconf->file_device = info.device;
    return VK_OK;
}

} // namespace

extern "C" {

// Returns the index of a new note; the first one given out is VK_NUM_CORE_NOTES. The cleanup is
// registered on each call, which does no harm because it merely sets the counter to a constant.
size_t vk_register_request_note(void)
{
    vkr_pool_cleanup_register(vkr_hook_global_pool ? vkr_hook_global_pool : vkr_pool_global(),
                              nullptr, reset_request_notes, vkr_pool_cleanup_null);
    return num_request_notes++;
}

// Returns the address of the slot, so the caller can both read and set the note. The index is
// checked against the current counter, not the array's real length, so the notes array must have
// been allocated with at least vk_request_note_count() entries.
void **vk_get_request_note(vk_request *r, size_t note_num)
{
    vk_core_request_config *conf = vk_core_request_conf(r);
    if (!conf || !conf->notes || note_num >= num_request_notes)
        return nullptr;
    return &conf->notes[note_num];
}

size_t vk_request_note_count(void) { return num_request_notes; }

// True for a request that is neither a subrequest nor the result of an internal redirect.
int vk_is_initial_req(vk_request *r) { return !r->parent && !r->redirect_prev; }

int vk_directory_walk(vk_request *r)
{
    if (!r->filename) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(00029) "Module bug?  Request filename is missing for URI %s",
                      r->uri);
        return VK_OK;
    }
    char *canonical = nullptr;
    if (vkr_filepath_merge(&canonical, nullptr, r->filename,
                           VKR_FILEPATH_NOTRELATIVE | VKR_FILEPATH_TRUENAME,
                           r->pool) != VKR_SUCCESS) {
        vk_log_rerror(VK_LOG_INFO, 0, r,
                      VK_LOGNO(00030) "Module bug?  Request filename path %s is invalid or or "
                                      "not absolute for uri %s",
                      r->filename, r->uri);
        return VK_OK;
    }
    r->filename = canonical;

    const vk_core_server_config *sconf = vk_core_server_conf(r->server);
    const vkr_array *sections = sconf->directory_sections;
    const int num_sections = sections ? sections->nelts : 0;
    vk_config_vector *const *section = num_sections ? sections_of(sections) : nullptr;
    walk_cache *cache = prep_walk_cache(r, VK_NOTE_DIRECTORY_WALK);

    const bool info_was_unknown =
        r->file_info.filetype == VKR_NOFILE || r->file_info.filetype == VKR_LNK;
    bool file_missing = false;
    if (info_was_unknown) {
        const vkr_status rv = vk_stat_request_file(r, stat_wanted);
        file_missing = vkr_status_is_enoent(rv) || rv == ENOTDIR;
        if ((rv != VKR_SUCCESS && !(r->file_info.valid & VKR_FINFO_TYPE)) ||
            (r->file_info.filetype != VKR_DIR && r->filename[strlen(r->filename) - 1] == '/'))
            r->file_info.filetype = VKR_NOFILE;
    }

    // Fast path: the same directory against the same sections as before.
    const bool regular = r->file_info.filetype == VKR_REG;
    const bool plain_dir = r->file_info.filetype == VKR_DIR && (!r->path_info || !*r->path_info);
    if (cache->key && (regular || plain_dir) && cache->sections_tested == sections) {
        const char *dir =
            regular ? parent_directory(r->pool, r->filename) : with_slash(r->pool, r->filename);
        if (strcmp(dir, cache->key) == 0) {
            if (!cache->walked_file || strcmp(cache->walked_file, r->filename) != 0) {
                // Only the file itself is checked again below.
                cache->walked_file = r->filename;
                cache->checked_from = static_cast<size_t>(strrchr(r->filename, '/') - r->filename);
            }
            if (r->dir_config == cache->base_config || r->dir_config == cache->result_config) {
                r->dir_config = cache->result_config;
                r->canonical_filename = r->filename;
                if (const int status = recheck_file(r, vk_core_dir_conf(r->dir_config)->options))
                    return status;
                return keep_link_free_file(r);
            }
            finish_walk(r, cache, sections, last_cached_merge(r, cache), true);
            r->canonical_filename = r->filename;
            return keep_link_free_file(r);
        }
    }

    const bool had_key = cache->key != nullptr;
    walk_options opts(vk_core_dir_conf(r->dir_config));
    match_walker walker(r, cache);
    auto apply = [&](vk_config_vector *v) {
        opts.merge(vk_core_dir_conf(v));
        walker.apply(v);
    };

    // What remains to be walked, and the path info to put after it.
    const char *rest;
    const char *saved_path_info = nullptr;
    if (r->file_info.filetype == VKR_DIR && r->path_info && *r->path_info) {
        char *joined = nullptr;
        const char *info = r->path_info;
        while (*info == '/')
            ++info;
        if (vkr_filepath_merge(&joined, r->filename, info, VKR_FILEPATH_NOTABOVEROOT, r->pool) !=
            VKR_SUCCESS) {
            vk_log_rerror(VK_LOG_ERR, 0, r,
                          VK_LOGNO(00033) "dir_walk error, path_info %s is not relative to the "
                                          "filename path %s for uri %s",
                          r->path_info, r->filename, r->uri);
            return 500;
        }
        rest = joined;
        r->path_info = nullptr;
        // The whole path is unknown again.
        r->file_info.filetype = VKR_NOFILE;
    } else {
        rest = r->filename;
        saved_path_info = r->path_info;
    }

    const char *root = nullptr;
    if (vkr_filepath_root(&root, &rest, VKR_FILEPATH_TRUENAME, r->pool) != VKR_SUCCESS) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(00034) "dir_walk error, could not determine the root path of "
                                      "filename %s%s for uri %s",
                      r->filename, r->path_info ? r->path_info : "", r->uri);
        return 500;
    }

    // The path rebuilt one component at a time, with room for a
    // temporary '/' after the last one.
    const size_t root_len = strlen(root);
    char *walked = static_cast<char *>(vkr_palloc(r->pool, root_len + strlen(rest) + 2));
    memcpy(walked, root, root_len + 1);
    size_t len = root_len;
    unsigned level = 0;
    for (const char *c = root; *c; ++c)
        level += *c == '/';
    const unsigned start_level = level;
    const char *access_names = sconf->override_file_names;
    const bool known = r->file_info.filetype != VKR_NOFILE;
    vkr_finfo info{};
    info.filetype = VKR_DIR;
    bool stated = false;
    size_t checked_from = root_len;
    int index = 0;
    const char *pending = rest; // still to walk, without a leading '/'
    size_t component = 0;       // the number of the last one added to walked
    missing_tail tail;
    if (file_missing && !known && links_free(opts.opts))
        tail.probe(r->pool, walked, len, pending);

    for (;;) {
        const bool temp_slash = len == 0 || walked[len - 1] != '/';
        if (temp_slash) {
            walked[len] = '/';
            walked[len + 1] = '\0';
        }
        for (; index < num_sections; ++index) {
            const vk_core_dir_config *d = vk_core_dir_conf(section[index]);
            if (d && (d->path_regex || d->path_depth > level))
                break;
            if (directory_applies(d, walked, level))
                apply(section[index]);
        }
        if (level >= start_level && access_names && opts.reads_override_files()) {
            vk_config_vector *found = nullptr;
            const int status =
                vk_parse_htaccess(&found, r, opts.override, opts.override_opts, opts.override_list,
                                  vkr_pstrdup(r->pool, walked), access_names);
            if (status)
                return status;
            if (found)
                apply(found);
        }
        if (temp_slash)
            walked[len] = '\0';

        while (*pending == '/')
            ++pending;
        if (!*pending)
            break;
        const char *end = strchr(pending, '/');
        const size_t part = end ? static_cast<size_t>(end - pending) : strlen(pending);
        if (len && walked[len - 1] != '/')
            walked[len++] = '/';
        memcpy(walked + len, pending, part);
        len += part;
        walked[len] = '\0';
        pending += part;
        ++component;
        const bool last = *pending == '\0' || (pending[0] == '/' && pending[1] == '\0');
        if (opts.opts & (VK_OPT_SYM_LINKS | VK_OPT_SYM_OWNER))
            checked_from = len;

        if (links_free(opts.opts) && known) {
            // The whole path was found by the first stat: no need to look
            // at each component again.
            info.filetype = last ? r->file_info.filetype : VKR_DIR;
            if (info.filetype != VKR_REG && info.filetype != VKR_DIR) {
                vk_log_rerror(VK_LOG_ERR, 0, r,
                              VK_LOGNO(00038) "Forbidden: %s doesn't point to a file or directory",
                              walked);
                return 403;
            }
        } else {
            stated = true;
            vkr_status rv;
            if (!links_free(opts.opts) || !tail.answer(component, walked, &info, &rv))
                rv =
                    vkr_stat(&info, walked, stat_wanted | VKR_FINFO_LINK | VKR_FINFO_NAME, r->pool);
            if (rv == VKR_SUCCESS || rv == VKR_STATUS_INCOMPLETE) {
                if (!(info.valid & VKR_FINFO_TYPE)) {
                    vk_log_rerror(VK_LOG_ERR, rv, r,
                                  VK_LOGNO(00036) "access to %s failed (filesystem path '%s')",
                                  r->uri, walked);
                    return 403;
                }
                if (info.filetype == VKR_LNK) {
                    if (const int status = resolve_symlink(walked, &info, opts.opts, r->pool)) {
                        vk_log_rerror(VK_LOG_ERR, 0, r,
                                      VK_LOGNO(00037) "Symbolic link not allowed or link target "
                                                      "not accessible: %s",
                                      walked);
                        return r->status = status;
                    }
                }
                if (info.filetype != VKR_REG && info.filetype != VKR_DIR &&
                    info.filetype != VKR_NOFILE) {
                    vk_log_rerror(VK_LOG_ERR, 0, r,
                                  VK_LOGNO(00038) "Forbidden: %s doesn't point to a file or "
                                                  "directory",
                                  walked);
                    return 403;
                }
            } else if (vkr_status_is_enoent(rv) || rv == ENOTDIR) {
                info.filetype = VKR_NOFILE;
            } else if (rv == EACCES) {
                vk_log_rerror(VK_LOG_ERR, rv, r,
                              VK_LOGNO(00035) "access to %s denied (filesystem path '%s') "
                                              "because search permissions are missing on a "
                                              "component of the path",
                              r->uri, walked);
                return 403;
            } else {
                vk_log_rerror(VK_LOG_ERR, rv, r,
                              VK_LOGNO(00036) "access to %s failed (filesystem path '%s')", r->uri,
                              walked);
                return 403;
            }
        }
        if (info.filetype != VKR_DIR)
            break;
        ++level;
    }

    // A directory asked for with its trailing '/' keeps it.
    if (info.filetype == VKR_DIR && !*pending && len > 1 && rest[0] &&
        rest[strlen(rest) - 1] == '/') {
        walked[len++] = '/';
        walked[len] = '\0';
    }
    r->filename = walked;
    if (info_was_unknown && stated)
        r->file_info = info;
    if (*pending && info.filetype != VKR_DIR) {
        r->path_info =
            vkr_pstrcat(r->pool, pending, saved_path_info ? saved_path_info : "", nullptr);
    } else {
        r->path_info = const_cast<char *>(saved_path_info);
    }

    // Regular expressions last, against the name the walk found.
    for (; index < num_sections; ++index) {
        const vk_core_dir_config *d = vk_core_dir_conf(section[index]);
        if (d && d->path_regex && vk_regexec(d->path_regex, r->filename, 0, nullptr, 0) == 0)
            apply(section[index]);
    }

    r->canonical_filename = r->filename;
    cache->walked_file = r->filename;
    cache->checked_from = checked_from;
    cache->key = r->file_info.filetype == VKR_DIR ? with_slash(r->pool, r->filename)
                                                  : parent_directory(r->pool, r->filename);
    vk_config_vector *merged = walker.merged();
    finish_walk(r, cache, sections, merged, walker.reusable(had_key));
    return keep_link_free_file(r);
}

vkr_status vk_open_request_file(vk_request *r, int32_t flags, vkr_file **file)
{
    if (vk_core_request_config *rconf = vk_core_request_conf(r)) {
        // The walk's own descriptor, while it is still the request's file.
        if (rconf->file && r->filename && strcmp(rconf->file_name, r->filename) == 0 &&
            r->file_info.inode == rconf->file_inode && r->file_info.device == rconf->file_device) {
            *file = rconf->file;
            rconf->file = nullptr;
            return VKR_SUCCESS;
        }
    }
    if (!r->filename || !links_refused(r))
        return vkr_file_open(file, r->filename, flags, VKR_FPROT_OS_DEFAULT, r->pool);
    return open_link_free(r, flags, file);
}

int vk_location_walk(vk_request *r)
{
    const vkr_array *sections = vk_core_server_conf(r->server)->location_sections;
    if (!non_empty(sections))
        return VK_OK;
    walk_cache *cache = prep_walk_cache(r, VK_NOTE_LOCATION_WALK);
    const char *raw_uri = r->uri ? r->uri : "";
    const char *uri = raw_uri;
    if (uri[0] == '/' && strstr(uri, "//")) {
        char *collapsed = vkr_pstrdup(r->pool, uri);
        vk_no2slash(collapsed);
        uri = collapsed;
    }

    if (cache->key && cache->sections_tested == sections && strcmp(cache->key, uri) == 0) {
        if (r->dir_config == cache->result_config)
            return VK_OK;
        finish_walk(r, cache, sections, last_cached_merge(r, cache), true);
        return VK_OK;
    }

    const bool had_key = cache->key != nullptr;
    cache->key = vkr_pstrdup(r->pool, uri);
    match_walker walker(r, cache);
    vk_config_vector *const *section = sections_of(sections);
    for (int i = 0; i < sections->nelts; ++i)
        if (location_applies(vk_core_dir_conf(section[i]), uri, raw_uri))
            walker.apply(section[i]);
    vk_config_vector *merged = walker.merged();
    finish_walk(r, cache, sections, merged, walker.reusable(had_key));
    return VK_OK;
}

int vk_file_walk(vk_request *r)
{
    if (!r->filename)
        return VK_OK;
    const vkr_array *sections = vk_core_dir_conf(r->dir_config)->file_sections;
    walk_cache *cache = prep_walk_cache(r, VK_NOTE_FILE_WALK);
    if (!non_empty(sections))
        return VK_OK;
    const char *slash = strrchr(r->filename, '/');
    const char *name = slash ? slash + 1 : r->filename;

    if (cache->key && cache->sections_tested == sections && strcmp(cache->key, name) == 0) {
        if (r->dir_config == cache->result_config)
            return VK_OK;
        finish_walk(r, cache, sections, last_cached_merge(r, cache), true);
        return VK_OK;
    }

    const bool had_key = cache->key != nullptr;
    cache->key = vkr_pstrdup(r->pool, name);
    match_walker walker(r, cache);
    vk_config_vector *const *section = sections_of(sections);
    for (int i = 0; i < sections->nelts; ++i)
        if (file_applies(vk_core_dir_conf(section[i]), name))
            walker.apply(section[i]);
    vk_config_vector *merged = walker.merged();
    finish_walk(r, cache, sections, merged, walker.reusable(had_key));
    return VK_OK;
}

int vk_if_walk(vk_request *r)
{
    const vkr_array *sections = vk_core_dir_conf(r->dir_config)->if_sections;
    if (!non_empty(sections))
        return VK_OK;
    walk_cache *cache = prep_walk_cache(r, VK_NOTE_IF_WALK);
    const bool had_key = cache->key != nullptr;
    cache->key = if_walk_key;
    match_walker walker(r, cache);
    vk_config_vector *const *section = sections_of(sections);
    enum class previous { none, was_false, was_true } prev = previous::none;
    for (int i = 0; i < sections->nelts; ++i) {
        const vk_core_dir_config *d = vk_core_dir_conf(section[i]);
        if (!d || !d->condition_kind)
            continue;
        if ((d->condition_kind & VK_CONDITION_ELSE) && prev == previous::was_true)
            continue;
        if (d->condition_kind & VK_CONDITION_IF) {
            const char *error = nullptr;
            const int result = vk_expr_exec(r, d->condition_expr, &error);
            if (error)
                vk_log_rerror(VK_LOG_ERR, 0, r,
                              VK_LOGNO(00039) "Failed to evaluate <If > condition: %s", error);
            if (error || result <= 0) {
                prev = previous::was_false;
                continue;
            }
            prev = previous::was_true;
        } else {
            prev = previous::none;
        }
        walker.apply(section[i]);
    }
    vk_config_vector *merged = walker.merged();
    finish_walk(r, cache, sections, merged, walker.reusable(had_key));
    return VK_OK;
}

int vk_process_request_internal(vk_request *r)
{
    const bool file_req = r->parent && r->filename;
    int access_status;

    if (!r->proxy_mode && r->uri) {
        const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
        const bool allow = conf && conf->encoded_slashes_allowed;
        const bool decode = conf && conf->encoded_slashes_decoded;
        const bool was_path = r->uri == r->parsed_uri.path;
        access_status = allow ? vk_unescape_url_keep2f(r->uri, decode) : vk_unescape_url(r->uri);
        if (was_path)
            r->parsed_uri.path = r->uri;
        if (access_status == 404) {
            vk_log_rerror(VK_LOG_INFO, 0, r,
                          VK_LOGNO(00026) "found %%2f (encoded '/') in URI (decoded='%s'), "
                                          "returning 404",
                          r->uri);
            return 404;
        }
        if (access_status)
            return access_status;
    }
    if (r->uri)
        remove_dot_segments(r->uri);

    if (!file_req) {
        if ((access_status = vk_location_walk(r)) || (access_status = vk_if_walk(r)))
            return access_status;
        use_log_config(r);
        access_status = vk_run_translate_name(r);
        if (access_status)
            return phase_check(r, access_status, "translate");
    }

    r->dir_config = r->server->dir_defaults;
    if ((access_status = vk_run_map_to_storage(r)) != VK_OK)
        return access_status;

    if ((access_status = vk_location_walk(r)) || (access_status = vk_if_walk(r)))
        return access_status;
    use_log_config(r);

    if (!r->parent && (access_status = vk_run_header_parser(r)))
        return access_status;

    if ((access_status = authorize(r)))
        return access_status;

    if ((access_status = vk_run_type_checker(r)))
        return phase_check(r, access_status, "find types");

    if ((access_status = vk_run_fixups(r))) {
        if (tracing(r))
            vk_log_rerror(VK_LOG_TRACE3, 0, r, "fixups hook gave %d: %s", access_status, r->uri);
        return access_status;
    }
    return VK_OK;
}

int vk_invoke_handler(vk_request *r)
{
    const char *old_handler = r->handler;
    vk_run_insert_filter(r);

    for (vk_filter *f = r->in_filters; f; f = f->next)
        if (f->request == r && f->type->init_func)
            if (const int rv = f->type->init_func(f))
                return rv;
    for (vk_filter *f = r->out_filters; f; f = f->next)
        if (f->request == r && f->type->init_func)
            if (const int rv = f->type->init_func(f))
                return rv;

    if (!r->handler) {
        if (r->content_type) {
            const char *type = r->content_type;
            const char *end = strchr(type, ';');
            if (!end)
                end = type + strlen(type);
            while (end > type && end[-1] == ' ')
                --end;
            r->handler =
                *end ? vkr_pstrmemdup(r->pool, type, static_cast<size_t>(end - type)) : type;
        } else {
            r->handler = "";
        }
    }

    int result = vk_run_handler(r);
    r->handler = old_handler;

    if (result == VK_DECLINED && r->handler && r->filename)
        vk_log_rerror(VK_LOG_WARNING, 0, r, VK_LOGNO(00523) "handler \"%s\" not found for: %s",
                      r->handler, r->filename);
    if (result != VK_OK && result != VK_DONE && result != VK_DECLINED && result != VK_SUSPENDED &&
        result != VK_FILTER_ERROR && (result < 100 || result > 599) &&
        !vkr_table_get(r->notes, "HTTP_IGNORE_RANGE")) {
        vk_log_rerror(VK_LOG_ERR, 0, r,
                      VK_LOGNO(00524) "Handler for %s returned invalid result code %d",
                      r->handler ? r->handler : "(none)", result);
        result = 500;
    }
    return result == VK_DECLINED ? 500 : result;
}

} // extern "C"
