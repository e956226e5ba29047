// The core module's directory and server records: constructors, the merge
// rules that let a section inherit what it does not set, and accessors.
#include <cstring>

#include "server_internal.h"
#include "vk_core.h"
#include "vk_main.h"

#ifndef VELKORD_ROOT
// Creates the core's per-directory and per-server records and merges them in pairs, a base with an
// overlay that wins where it has spoken. Fresh records carry unset markers in their inheritable
// fields, directive handlers later overwrite some of them, and each merge starts from a copy of
// the base and lays over it what the overlay set. The marker written by a create function and the
// one tested in its merge therefore have to stay the same. The other functions read the records on
// behalf of a request, append sections to their arrays, or keep a counter that is reset along with
// the hook pool.
#define VELKORD_ROOT "/usr/local/velkor.velkord.2.4.4"
#endif

extern "C" {
// A slot holding this address is not null, so when error document tables are merged it replaces an
// inherited document, where a null slot would let that document through.
const char vk_error_document_default[] = "default";
}

namespace {

// The base goes first, so the overlay's sections come after the ones they are added to.
vkr_array *concat_sections(vkr_pool *p, const vkr_array *base, const vkr_array *overlay)
{
    return vkr_array_append(p, base, overlay);
}

template <class T>
bool take_unless(T &field, T overlay, T unset)
{
    if (overlay == unset)
        return false;
    field = overlay;
    return true;
}

template <class T>
void take_if_set(T *&field, T *overlay)
{
    if (overlay)
        field = overlay;
}

int sys_privileges = 0;

vkr_status reset_sys_privileges(void *)
{
    sys_privileges = 0;
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

// A null dir makes the record of the server defaults; any other dir makes a section's record.
void *vk_create_core_dir_config(vkr_pool *p, char *dir)
{
    // The zeroed memory is relied on: cpu_limit, forced_type, log_levels and other pointers are
    // not assigned below, and their null is what the merge reads as "not set".
    auto *conf = static_cast<vk_core_dir_config *>(vkr_pcalloc(p, sizeof(vk_core_dir_config)));
    conf->section_path = dir;
    conf->path_depth = 0;
    // Server defaults follow symbolic links; sections say nothing yet.
    conf->options = dir ? VK_OPT_UNSET : (VK_OPT_UNSET | VK_OPT_SYM_LINKS);
    conf->options_plus = 0;
    conf->options_minus = 0;
    conf->allow_override = VK_OVERRIDE_UNSET;
    conf->override_options = 0xFF;
    conf->error_documents = nullptr;
    conf->host_lookup = VK_HOSTNAME_LOOKUP_UNSET;
    conf->content_digest = VK_CONTENT_MD5_UNSET;
    conf->canonical_name = VK_USE_CANONICAL_NAME_UNSET;
    conf->path_is_pattern = 0;
    conf->charset_mode = VK_ADD_DEFAULT_CHARSET_UNSET;
    conf->default_charset = VK_DEFAULT_ADD_CHARSET_NAME;
    conf->body_limit = -1;
    conf->xml_body_limit = -1;
    conf->signature_mode = 0;
    conf->path_info_mode = VK_PATH_INFO_UNSET;
    conf->etag_components = VK_ETAG_UNSET;
    conf->mmap_mode = VK_ENABLE_MMAP_UNSET;
    conf->sendfile_mode = VK_ENABLE_SENDFILE_UNSET;
    conf->canonical_phys_port = VK_USE_CANONICAL_PHYS_PORT_UNSET;
    conf->condition_kind = VK_CONDITION_NONE;
    conf->range_limit = VK_MAXRANGES_UNSET;
    conf->overlap_limit = VK_MAXRANGES_UNSET;
    conf->reversal_limit = VK_MAXRANGES_UNSET;
    return conf;
}

void vk_merge_core_dir_configs_into(vkr_pool *p, void *confv, const void *overlayv)
{
    auto *conf = static_cast<vk_core_dir_config *>(confv);
    const auto *o = static_cast<const vk_core_dir_config *>(overlayv);
    const vk_allow_options_t base_options = conf->options;
    const unsigned groups = (o->merge_groups & VK_MERGE_KNOWN) ? o->merge_groups : VK_MERGE_ALL;

    // What the section is, always from the overlay.
    conf->section_path = o->section_path;
    conf->path_depth = o->path_depth;
    conf->path_is_pattern = o->path_is_pattern;
    conf->path_regex = o->path_regex;
    conf->condition_expr = o->condition_expr;
    conf->encoded_slashes_allowed = o->encoded_slashes_allowed;
    conf->encoded_slashes_decoded = o->encoded_slashes_decoded;

    // An overlay without Options words leaves a normalized record as it is
    // (the same for FileETag below).
    const bool normalized = (conf->merge_groups & VK_MERGE_NORMALIZED) != 0;
    if (!(groups & VK_MERGE_OPTIONS) && normalized) {
        // nothing to do
    } else if (o->options & VK_OPT_UNSET) {
        // Only relative words in the overlay: add and remove on top of what
        // the base allows.
        conf->options_plus = static_cast<vk_allow_options_t>(
            o->options_plus | (conf->options_plus & ~o->options_minus));
        conf->options_minus = static_cast<vk_allow_options_t>(
            o->options_minus | (conf->options_minus & ~o->options_plus));
        conf->options = static_cast<vk_allow_options_t>((conf->options & ~conf->options_minus) |
                                                        conf->options_plus);
        // "+IncludesNOEXEC" under "Includes" takes away the exec part.
        if ((base_options & VK_OPT_INCLUDES) && (base_options & VK_OPT_INC_WITH_EXEC) &&
            (o->options & VK_OPT_INCLUDES) && !(o->options & VK_OPT_INC_WITH_EXEC))
            conf->options = static_cast<vk_allow_options_t>(conf->options & ~VK_OPT_INC_WITH_EXEC);
    } else {
        conf->options = o->options;
        conf->options_plus = o->options_plus;
        conf->options_minus = o->options_minus;
    }

    if (groups & VK_MERGE_OVERRIDES) {
        if (!(o->allow_override & VK_OVERRIDE_UNSET))
            conf->allow_override = o->allow_override;
        if (!(o->override_options & VK_OPT_UNSET))
            conf->override_options = o->override_options;
        take_if_set(conf->override_list, o->override_list);
    }
    if (groups & VK_MERGE_ERROR_DOCUMENTS) {
        if (!conf->error_documents) {
            conf->error_documents = o->error_documents;
        } else if (o->error_documents) {
            auto *docs = static_cast<const char **>(
                vkr_pmemdup(p, conf->error_documents, sizeof(const char *) * VK_RESPONSE_CODES));
            for (int i = 0; i < VK_RESPONSE_CODES; ++i)
                if (o->error_documents[i])
                    docs[i] = o->error_documents[i];
            conf->error_documents = docs;
        }
    }
    if (groups & VK_MERGE_SETTINGS) {
        take_unless(conf->host_lookup, o->host_lookup,
                    static_cast<unsigned char>(VK_HOSTNAME_LOOKUP_UNSET));
        take_unless(conf->content_digest, o->content_digest,
                    static_cast<unsigned char>(VK_CONTENT_MD5_UNSET));
        take_unless(conf->canonical_name, o->canonical_name,
                    static_cast<unsigned char>(VK_USE_CANONICAL_NAME_UNSET));
        take_unless(conf->path_info_mode, o->path_info_mode, VK_PATH_INFO_UNSET);
        take_unless(conf->canonical_phys_port, o->canonical_phys_port,
                    static_cast<unsigned char>(VK_USE_CANONICAL_PHYS_PORT_UNSET));
        take_unless(conf->mmap_mode, o->mmap_mode,
                    static_cast<unsigned char>(VK_ENABLE_MMAP_UNSET));
        take_unless(conf->sendfile_mode, o->sendfile_mode,
                    static_cast<unsigned char>(VK_ENABLE_SENDFILE_UNSET));
        take_unless(conf->body_limit, o->body_limit, static_cast<int64_t>(-1));
        take_unless(conf->xml_body_limit, o->xml_body_limit, static_cast<int64_t>(-1));
        take_unless(conf->signature_mode, o->signature_mode, 0);
        if (take_unless(conf->charset_mode, o->charset_mode,
                        static_cast<unsigned char>(VK_ADD_DEFAULT_CHARSET_UNSET)))
            conf->default_charset = o->default_charset;
    }
    if (groups & VK_MERGE_NAMES) {
        take_if_set(conf->cpu_limit, o->cpu_limit);
        take_if_set(conf->memory_limit, o->memory_limit);
        take_if_set(conf->forced_type, o->forced_type);
        take_if_set(conf->forced_handler, o->forced_handler);
        take_if_set(conf->output_filter_names, o->output_filter_names);
        take_if_set(conf->input_filter_names, o->input_filter_names);
    }
    if (groups & VK_MERGE_SECTIONS) {
        if (conf->file_sections && o->file_sections)
            conf->file_sections = concat_sections(p, conf->file_sections, o->file_sections);
        else if (!conf->file_sections)
            conf->file_sections = o->file_sections;
        if (conf->if_sections && o->if_sections)
            conf->if_sections = concat_sections(p, conf->if_sections, o->if_sections);
        else if (!conf->if_sections)
            conf->if_sections = o->if_sections;
    }
    if ((groups & VK_MERGE_ETAG) || !normalized) {
        if (o->etag_components != VK_ETAG_UNSET) {
            conf->etag_components = o->etag_components;
            conf->etag_plus = o->etag_plus;
            conf->etag_minus = o->etag_minus;
        } else {
            conf->etag_plus = (conf->etag_plus & ~o->etag_minus) | o->etag_plus;
            conf->etag_minus = (conf->etag_minus & ~o->etag_plus) | o->etag_minus;
            conf->etag_components = (conf->etag_components & ~conf->etag_minus) | conf->etag_plus;
        }
        if (conf->etag_components != VK_ETAG_NONE)
            conf->etag_components &= ~static_cast<uint64_t>(VK_ETAG_NONE);
    }

    if (groups & VK_MERGE_LOG_LEVELS) {
        if (o->log_levels) {
            if (conf->log_levels) {
                vk_log_levels *levels = vk_new_log_config(p, o->log_levels);
                vk_merge_log_config(conf->log_levels, levels);
                conf->log_levels = levels;
            } else {
                conf->log_levels = o->log_levels;
            }
        }
    }
    if (groups & VK_MERGE_RANGES) {
        take_unless(conf->range_limit, o->range_limit, VK_MAXRANGES_UNSET);
        take_unless(conf->overlap_limit, o->overlap_limit, VK_MAXRANGES_UNSET);
        take_unless(conf->reversal_limit, o->reversal_limit, VK_MAXRANGES_UNSET);
    }
    // Known only when both sides were: what either sets, the merge sets.
    conf->merge_groups = (conf->merge_groups & o->merge_groups & VK_MERGE_KNOWN)
                             ? conf->merge_groups | o->merge_groups | VK_MERGE_NORMALIZED
                             : 0;
}

void vk_core_dir_config_seal(vk_core_dir_config *conf)
{
    // A group is skipped only when every field in it has the value that
    // leaves the base alone.
    unsigned groups = VK_MERGE_KNOWN;
    if (!(conf->allow_override & VK_OVERRIDE_UNSET) || !(conf->override_options & VK_OPT_UNSET) ||
        conf->override_list)
        groups |= VK_MERGE_OVERRIDES;
    if (conf->error_documents)
        groups |= VK_MERGE_ERROR_DOCUMENTS;
    if (conf->host_lookup != VK_HOSTNAME_LOOKUP_UNSET ||
        conf->content_digest != VK_CONTENT_MD5_UNSET ||
        conf->canonical_name != VK_USE_CANONICAL_NAME_UNSET ||
        conf->path_info_mode != VK_PATH_INFO_UNSET ||
        conf->canonical_phys_port != VK_USE_CANONICAL_PHYS_PORT_UNSET ||
        conf->mmap_mode != VK_ENABLE_MMAP_UNSET ||
        conf->sendfile_mode != VK_ENABLE_SENDFILE_UNSET || conf->body_limit != -1 ||
        conf->xml_body_limit != -1 || conf->signature_mode != 0 ||
        conf->charset_mode != VK_ADD_DEFAULT_CHARSET_UNSET)
        groups |= VK_MERGE_SETTINGS;
    if (conf->cpu_limit || conf->memory_limit || conf->forced_type || conf->forced_handler ||
        conf->output_filter_names || conf->input_filter_names)
        groups |= VK_MERGE_NAMES;
    if (conf->file_sections || conf->if_sections)
        groups |= VK_MERGE_SECTIONS;
    if (conf->log_levels)
        groups |= VK_MERGE_LOG_LEVELS;
    if (conf->range_limit != VK_MAXRANGES_UNSET || conf->overlap_limit != VK_MAXRANGES_UNSET ||
        conf->reversal_limit != VK_MAXRANGES_UNSET)
        groups |= VK_MERGE_RANGES;
    if (conf->options != VK_OPT_UNSET || conf->options_plus || conf->options_minus)
        groups |= VK_MERGE_OPTIONS;
    if (conf->etag_components || conf->etag_plus || conf->etag_minus)
        groups |= VK_MERGE_ETAG;
    const auto options = static_cast<vk_allow_options_t>((conf->options & ~conf->options_minus) |
                                                         conf->options_plus);
    uint64_t etag = (conf->etag_components & ~conf->etag_minus) | conf->etag_plus;
    if (etag != VK_ETAG_NONE)
        etag &= ~static_cast<uint64_t>(VK_ETAG_NONE);
    if (options == conf->options && etag == conf->etag_components)
        groups |= VK_MERGE_NORMALIZED;
    conf->merge_groups = groups;
}

void *vk_merge_core_dir_configs(vkr_pool *p, void *basev, void *overlayv)
{
    auto *conf = static_cast<vk_core_dir_config *>(vkr_palloc(p, sizeof(vk_core_dir_config)));
    *conf = *static_cast<const vk_core_dir_config *>(basev);
    vk_merge_core_dir_configs_into(p, conf, overlayv);
    return conf;
}

void *vk_create_core_server_config(vkr_pool *p, vk_server *s)
{
    auto *conf =
        static_cast<vk_core_server_config *>(vkr_pcalloc(p, sizeof(vk_core_server_config)));
    conf->directory_sections = vkr_array_make(p, 40, sizeof(vk_config_vector *));
    conf->location_sections = vkr_array_make(p, 40, sizeof(vk_config_vector *));
    conf->trace_mode = VK_TRACE_UNSET;
    if (!s || !s->is_virtual) {
        conf->document_root = VELKORD_ROOT "/htdocs";
        conf->override_file_names = ".htaccess";
        conf->accept_filters = vkr_table_make(p, 3);
        vkr_table_setn(conf->accept_filters, "http", "data");
        vkr_table_setn(conf->accept_filters, "https", "data");
    }
    return conf;
}

// Fields not named below, accept_filters among them, come from the base through the struct copy,
// whatever the overlay holds.
void *vk_merge_core_server_configs(vkr_pool *p, void *basev, void *overlayv)
{
    const auto *base = static_cast<const vk_core_server_config *>(basev);
    const auto *o = static_cast<const vk_core_server_config *>(overlayv);
    auto *conf = static_cast<vk_core_server_config *>(vkr_palloc(p, sizeof(vk_core_server_config)));
    *conf = *base;
    take_if_set(conf->document_root, o->document_root);
    take_if_set(conf->override_file_names, o->override_file_names);
    take_if_set(conf->protocol_name, o->protocol_name);
    take_if_set(conf->error_log_format, o->error_log_format);
    take_if_set(conf->error_log_conn_formats, o->error_log_conn_formats);
    take_if_set(conf->error_log_req_formats, o->error_log_req_formats);
    take_unless(conf->redirect_depth_limit, o->redirect_depth_limit, 0);
    take_unless(conf->subrequest_depth_limit, o->subrequest_depth_limit, 0);
    take_unless(conf->trace_mode, o->trace_mode, VK_TRACE_UNSET);
    // Sections add up instead of replacing each other. Both arrays exist in every record from the
    // create function, so no null test is made here.
    conf->directory_sections = concat_sections(p, base->directory_sections, o->directory_sections);
    conf->location_sections = concat_sections(p, base->location_sections, o->location_sections);
    return conf;
}

vk_allow_options_t vk_allow_options(const vk_request *r)
{
    return vk_core_dir_conf(r->dir_config)->options;
}

int vk_allow_overrides(const vk_request *r)
{
    return vk_core_dir_conf(r->dir_config)->allow_override;
}

int64_t vk_get_limit_xml_body(const vk_request *r)
{
    // The unset marker -1 turns into the default only here, at the time of use; an explicit 0 is
    // returned as 0.
    const int64_t limit = vk_core_dir_conf(r->dir_config)->xml_body_limit;
    return limit < 0 ? VK_DEFAULT_LIMIT_XML_BODY : limit;
}

void vk_add_per_dir_conf(vk_server *s, vk_config_vector *section)
{
    // Relies on the array made when the server record was created.
    vkr_array_push_as<vk_config_vector *>(vk_core_server_conf(s)->directory_sections) = section;
}

void vk_add_per_url_conf(vk_server *s, vk_config_vector *section)
{
    vkr_array_push_as<vk_config_vector *>(vk_core_server_conf(s)->location_sections) = section;
}

void vk_add_file_conf(vkr_pool *p, vk_core_dir_config *conf, vk_config_vector *section)
{
    // Made on first use, so a null array keeps meaning that the record has no such sections and
    // the merge can skip it.
    if (!conf->file_sections)
        conf->file_sections = vkr_array_make(p, 2, sizeof(vk_config_vector *));
    vkr_array_push_as<vk_config_vector *>(conf->file_sections) = section;
}

const char *vk_add_if_conf(vkr_pool *p, vk_core_dir_config *conf, vk_config_vector *section)
{
    const vk_core_dir_config *added = vk_core_dir_conf(section);
    if (added->condition_kind & VK_CONDITION_ELSE) {
        const vkr_array *list = conf->if_sections;
        const vk_core_dir_config *last =
            list && list->nelts
                ? vk_core_dir_conf(vkr_array_elts<vk_config_vector *>(list)[list->nelts - 1])
                : nullptr;
        if (!last || !(last->condition_kind & VK_CONDITION_IF))
            return "<Else> or <ElseIf> section without previous <If> or <ElseIf> section in same "
                   "scope";
    }
    if (!conf->if_sections)
        conf->if_sections = vkr_array_make(p, 2, sizeof(vk_config_vector *));
    vkr_array_push_as<vk_config_vector *>(conf->if_sections) = section;
    return nullptr;
}

const char *vk_get_server_protocol(const vk_server *s)
{
    return vk_core_server_conf(s)->protocol_name;
}

void vk_set_server_protocol(vk_server *s, const char *name)
{
    vk_core_server_conf(s)->protocol_name = name;
}

// Returns the count after adding inc, so a call with 0 only reads it. The cleanup is registered
// when the count is about to leave zero, not on each call.
int vk_sys_privileges_handlers(int inc)
{
    // The count belongs to the generation whose modules registered: it is
    // forgotten with the hook registrations when pconf is cleared.
    if (inc && sys_privileges == 0 && vkr_hook_global_pool)
        vkr_pool_cleanup_register(vkr_hook_global_pool, nullptr, reset_sys_privileges,
                                  vkr_pool_cleanup_null);
    sys_privileges += inc;
    return sys_privileges;
}

} // extern "C"
