// The request phases in their fixed order (URI decoding, translation,
// storage mapping, access and authentication, types, fixups), the handler
// call with its filters, request notes, and the configuration walks.
//
// The walks here know the server defaults only: configuration sections
// (<Directory>, <Location>, <Files>, <If>) are not read by this server yet,
// and a walk that finds some refuses the request rather than ignore them.
#include <cstring>

#include "vk_core.h"
#include "vk_filter.h"
#include "vk_http.h"
#include "vk_http_text.h"
#include "vk_log.h"
#include "vk_request.h"
#include "vk_util.h"

VK_LOG_USE_MODULE(core);

using namespace vk_http_text;

namespace {

// ---- request notes ----

size_t num_request_notes = VK_NUM_CORE_NOTES;

vkr_status reset_request_notes(void *)
{
    num_request_notes = VK_NUM_CORE_NOTES;
    return VKR_SUCCESS;
}

// ---- the satisfy policy of an access module ----

constexpr int satisfy_all = 0;
constexpr int satisfy_any = 1;

using satisfies_fn = int (*)(vk_request *);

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

void use_log_config(vk_request *r)
{
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    if (conf && conf->log_levels)
        r->log_config = conf->log_levels;
}

// Sections exist only once a module reads them; until the walks apply
// them, refusing beats silently ignoring an access rule.
int refuse_sections(vk_request *r, const char *kind)
{
    vk_log_rerror(VK_LOG_ERR, 0, r,
                  VK_LOGNO(03111) "%s sections are configured but not applied by this server",
                  kind);
    return 500;
}

bool non_empty(const vkr_array *a) { return a && a->nelts > 0; }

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

} // namespace

extern "C" {

size_t vk_register_request_note(void)
{
    vkr_pool_cleanup_register(vkr_hook_global_pool ? vkr_hook_global_pool : vkr_pool_global(),
                              nullptr, reset_request_notes, vkr_pool_cleanup_null);
    return num_request_notes++;
}

void **vk_get_request_note(vk_request *r, size_t note_num)
{
    vk_core_request_config *conf = vk_core_request_conf(r);
    if (!conf || !conf->notes || note_num >= num_request_notes)
        return nullptr;
    return &conf->notes[note_num];
}

size_t vk_request_note_count(void) { return num_request_notes; }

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
    if (sconf && non_empty(sconf->directory_sections))
        return refuse_sections(r, "<Directory>");

    const vk_core_dir_config *dconf = vk_core_dir_conf(r->dir_config);
    const int opts = dconf ? dconf->options : VK_OPT_SYM_LINKS;

    if (r->file_info.filetype == VKR_NOFILE || r->file_info.filetype == VKR_LNK) {
        const vkr_status rv = vk_stat_request_file(r, stat_wanted);
        if ((rv != VKR_SUCCESS && !(r->file_info.valid & VKR_FINFO_TYPE)) ||
            (r->file_info.filetype == VKR_REG && r->filename[strlen(r->filename) - 1] == '/'))
            r->file_info.filetype = VKR_NOFILE;
    }

    // With links followed freely, a path that exists needs no walk.
    const bool links_free = (opts & (VK_OPT_SYM_LINKS | VK_OPT_SYM_OWNER)) == VK_OPT_SYM_LINKS;
    if (!links_free || r->file_info.filetype == VKR_NOFILE) {
        const char *path = r->filename; // absolute: starts with '/'
        const size_t total = strlen(path);
        char *walked = static_cast<char *>(vkr_palloc(r->pool, total + 1));
        size_t pos = 1, out = 1;
        walked[0] = '/';
        walked[1] = '\0';
        vkr_finfo info{};
        info.filetype = VKR_DIR;
        bool ended = false;
        while (pos < total && !ended) {
            const size_t start = pos;
            while (pos < total && path[pos] != '/')
                ++pos;
            if (pos == start) { // an empty component ("//" or a final "/")
                ++pos;
                continue;
            }
            if (out > 1)
                walked[out++] = '/';
            memcpy(walked + out, path + start, pos - start);
            out += pos - start;
            walked[out] = '\0';

            const vkr_status rv =
                vkr_stat(&info, walked, stat_wanted | VKR_FINFO_LINK | VKR_FINFO_NAME, r->pool);
            if (rv == VKR_SUCCESS || rv == VKR_STATUS_INCOMPLETE) {
                if (!(info.valid & VKR_FINFO_TYPE)) {
                    vk_log_rerror(VK_LOG_ERR, rv, r,
                                  VK_LOGNO(00036) "access to %s failed (filesystem path '%s')",
                                  r->uri, walked);
                    return 403;
                }
                if (info.filetype == VKR_LNK && resolve_symlink(walked, &info, opts, r->pool)) {
                    vk_log_rerror(VK_LOG_ERR, 0, r,
                                  VK_LOGNO(00037) "Symbolic link not allowed or link target not "
                                                  "accessible: %s",
                                  walked);
                    return 403;
                }
                if (info.filetype == VKR_REG) {
                    ended = true;
                } else if (info.filetype != VKR_DIR) {
                    vk_log_rerror(VK_LOG_ERR, 0, r,
                                  VK_LOGNO(00038) "Forbidden: %s doesn't point to a file or "
                                                  "directory",
                                  walked);
                    return 403;
                }
            } else if (vkr_status_is_enoent(rv) || rv == ENOTDIR) {
                info.filetype = VKR_NOFILE;
                ended = true;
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
        const char *rest = path + pos;
        if (ended && *rest) {
            const char *saved = r->path_info ? r->path_info : "";
            r->path_info = vkr_pstrcat(r->pool, rest, saved, nullptr);
        }
        // The directory keeps its trailing '/' (as the path had it).
        if (!ended && total > 1 && path[total - 1] == '/' && out > 1) {
            walked[out++] = '/';
            walked[out] = '\0';
        }
        r->filename = walked;
        r->file_info = info;
    }
    r->canonical_filename = r->filename;
    return VK_OK;
}

int vk_location_walk(vk_request *r)
{
    const vk_core_server_config *sconf = vk_core_server_conf(r->server);
    if (sconf && non_empty(sconf->location_sections))
        return refuse_sections(r, "<Location>");
    return VK_OK;
}

int vk_file_walk(vk_request *r)
{
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    if (r->filename && conf && non_empty(conf->file_sections))
        return refuse_sections(r, "<Files>");
    return VK_OK;
}

int vk_if_walk(vk_request *r)
{
    const vk_core_dir_config *conf = vk_core_dir_conf(r->dir_config);
    if (conf && non_empty(conf->if_sections))
        return refuse_sections(r, "<If>");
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
