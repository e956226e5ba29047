/* The core module's configuration: one record per directory section (and
 * per server as its directory defaults) and one per server, their merge
 * functions, and the accessors the request path uses.
 *
 * Both records sit in slot 0 of their vectors. Fields that a merge may
 * inherit start out "unset" (the values named *_UNSET below), so that a
 * section keeps what the enclosing configuration said unless it says
 * otherwise. */
#ifndef VK_CORE_H
#define VK_CORE_H

#include <sys/resource.h>

#include "vk_module.h"

VKR_BEGIN_DECLS

/* Records of other subsystems the core configuration points to. */
struct vk_regex;
struct vk_expr_info;

/* ---- Options ---- */

typedef unsigned char vk_allow_options_t;

#define VK_OPT_NONE 0x00
#define VK_OPT_INDEXES 0x01
#define VK_OPT_INCLUDES 0x02 /* server-side includes without exec */
#define VK_OPT_SYM_LINKS 0x04
#define VK_OPT_EXECCGI 0x08
#define VK_OPT_UNSET 0x10         /* no absolute Options setting made here */
#define VK_OPT_INC_WITH_EXEC 0x20 /* with VK_OPT_INCLUDES: "Includes" */
#define VK_OPT_SYM_OWNER 0x40
#define VK_OPT_MULTI 0x80
/* "All": Indexes, Includes with exec, FollowSymLinks, ExecCGI. */
#define VK_OPT_ALL                                                                                 \
    (VK_OPT_INDEXES | VK_OPT_INCLUDES | VK_OPT_INC_WITH_EXEC | VK_OPT_SYM_LINKS | VK_OPT_EXECCGI)

/* ---- packed settings ---- */

#define VK_HOSTNAME_LOOKUP_OFF 0
#define VK_HOSTNAME_LOOKUP_ON 1
#define VK_HOSTNAME_LOOKUP_DOUBLE 2
#define VK_HOSTNAME_LOOKUP_UNSET 3

#define VK_CONTENT_MD5_OFF 0
#define VK_CONTENT_MD5_ON 1
#define VK_CONTENT_MD5_UNSET 2

#define VK_USE_CANONICAL_NAME_OFF 0
#define VK_USE_CANONICAL_NAME_ON 1
#define VK_USE_CANONICAL_NAME_DNS 2
#define VK_USE_CANONICAL_NAME_UNSET 3

#define VK_ADD_DEFAULT_CHARSET_OFF 0
#define VK_ADD_DEFAULT_CHARSET_ON 1
#define VK_ADD_DEFAULT_CHARSET_UNSET 2
#define VK_DEFAULT_ADD_CHARSET_NAME "iso-8859-1"

/* path_info_mode: VK_REQ_ACCEPT_PATH_INFO .. VK_REQ_DEFAULT_PATH_INFO
 * (vk_records.h), or unset. */
#define VK_PATH_INFO_UNSET 3

#define VK_ETAG_UNSET 0x0
#define VK_ETAG_NONE 0x1
#define VK_ETAG_MTIME 0x2
#define VK_ETAG_INODE 0x4
#define VK_ETAG_SIZE 0x8
#define VK_ETAG_ALL (VK_ETAG_MTIME | VK_ETAG_INODE | VK_ETAG_SIZE)

#define VK_ENABLE_MMAP_OFF 0
#define VK_ENABLE_MMAP_ON 1
#define VK_ENABLE_MMAP_UNSET 2

#define VK_ENABLE_SENDFILE_OFF 0
#define VK_ENABLE_SENDFILE_ON 1
#define VK_ENABLE_SENDFILE_UNSET 2

#define VK_USE_CANONICAL_PHYS_PORT_OFF 0
#define VK_USE_CANONICAL_PHYS_PORT_ON 1
#define VK_USE_CANONICAL_PHYS_PORT_UNSET 2

/* condition_kind: bit 0 "if", bit 1 "else". */
#define VK_CONDITION_NONE 0
#define VK_CONDITION_IF 1
#define VK_CONDITION_ELSE 2
#define VK_CONDITION_ELSEIF 3

/* range_limit, overlap_limit, reversal_limit; a positive value is the
 * maximum. */
#define VK_MAXRANGES_UNSET (-1)
#define VK_MAXRANGES_DEFAULT (-2)
#define VK_MAXRANGES_UNLIMITED (-3)
#define VK_MAXRANGES_NORANGES 0

/* trace_mode (TraceEnable). */
#define VK_TRACE_UNSET (-1)
#define VK_TRACE_DISABLE 0
#define VK_TRACE_ENABLE 1
#define VK_TRACE_EXTENDED 2

/* One error document per status line slot. */
#define VK_RESPONSE_CODES 83
/* The error document "default": use the built-in response. Compared by
 * address. */
extern const char vk_error_document_default[];

/* Unset LimitXMLRequestBody means this many bytes. */
#define VK_DEFAULT_LIMIT_XML_BODY 1000000

/* ---- the records ---- */

typedef struct vk_core_dir_config {
    char *section_path; /* NULL for the server defaults */
    uint32_t path_depth;

    vk_allow_options_t options;
    vk_allow_options_t options_plus;
    vk_allow_options_t options_minus;
    int allow_override; /* VK_OVERRIDE_* and VK_NONFATAL_* bits; 0x20 unset */
    vk_allow_options_t override_options;

    const char **error_documents; /* VK_RESPONSE_CODES entries, or NULL */

    unsigned char host_lookup;
    unsigned char content_digest;
    unsigned char canonical_name;
    unsigned char path_is_pattern;
    unsigned char charset_mode;
    const char *default_charset;

    struct rlimit *cpu_limit;
    struct rlimit *memory_limit;

    int64_t body_limit;     /* -1 unset */
    int64_t xml_body_limit; /* -1 unset */
    int signature_mode;     /* VK_SIGNATURE_* (vk_identity.h) */

    vkr_array *file_sections; /* of vk_config_vector * */
    vkr_array *if_sections;   /* of vk_config_vector * */
    struct vk_regex *path_regex;

    const char *forced_type;
    const char *forced_handler;
    const char *output_filter_names;
    const char *input_filter_names;

    int path_info_mode;

    uint64_t etag_components;
    uint64_t etag_plus;
    uint64_t etag_minus;

    unsigned char mmap_mode;
    unsigned char sendfile_mode;
    unsigned char canonical_phys_port;
    unsigned char encoded_slashes_allowed;
    unsigned char encoded_slashes_decoded;
    unsigned char condition_kind;
    struct vk_expr_info *condition_expr;

    vk_log_levels *log_levels;
    vkr_table *override_list;

    int range_limit;
    int overlap_limit;
    int reversal_limit;

    /* Which groups of inheritable fields the record sets (VK_MERGE_*), once
     * vk_core_dir_config_seal has looked; 0: not known, merge everything. */
    unsigned merge_groups;
} vk_core_dir_config;

#define VK_MERGE_KNOWN 0x01
#define VK_MERGE_OVERRIDES 0x02 /* allow_override, override_options, override_list */
#define VK_MERGE_ERROR_DOCUMENTS 0x04
#define VK_MERGE_SETTINGS 0x08 /* the unset-coded fields */
#define VK_MERGE_NAMES 0x10    /* limits, types, handlers and filters */
#define VK_MERGE_SECTIONS 0x20 /* file_sections, if_sections */
#define VK_MERGE_LOG_LEVELS 0x40
#define VK_MERGE_RANGES 0x80
#define VK_MERGE_OPTIONS 0x100 /* options or their + and - words */
#define VK_MERGE_ETAG 0x200    /* etag_components or their + and - words */
#define VK_MERGE_ALL 0x3FE
/* The record's options and entity tag components already include their +
 * and - words, as every merge leaves them. */
#define VK_MERGE_NORMALIZED 0x400

typedef struct vk_core_server_config {
    const char *document_root;
    const char *override_file_names; /* AccessFileName words, as written */
    vkr_array *directory_sections;   /* of vk_config_vector * */
    vkr_array *location_sections;    /* of vk_config_vector * */
    int redirect_depth_limit;        /* 0 unset */
    int subrequest_depth_limit;      /* 0 unset */
    const char *protocol_name;
    vkr_table *accept_filters; /* protocol -> accept filter name */
    /* ErrorLogFormat: the main line's items (vk_log_format_item, vk_log.h)
     * and the once-per-connection and once-per-request lines (arrays of
     * such arrays). NULL when not configured. */
    vkr_array *error_log_format;
    vkr_array *error_log_conn_formats;
    vkr_array *error_log_req_formats;
    int trace_mode;
} vk_core_server_config;

/* ---- the core module's configuration functions ---- */

void *vk_create_core_dir_config(vkr_pool *p, char *dir);
void *vk_merge_core_dir_configs(vkr_pool *p, void *base, void *overlay);
void *vk_create_core_server_config(vkr_pool *p, vk_server *s);
void *vk_merge_core_server_configs(vkr_pool *p, void *base, void *overlay);
/* Note which groups of fields a finished section sets, so that merging it
 * over another record skips the rest. */
void vk_core_dir_config_seal(vk_core_dir_config *conf);

static inline vk_core_dir_config *vk_core_dir_conf(const vk_config_vector *cv)
{
    return (vk_core_dir_config *)vk_get_core_module_config(cv);
}
static inline vk_core_server_config *vk_core_server_conf(const vk_server *s)
{
    return (vk_core_server_config *)vk_get_core_module_config(s->module_config);
}

/* ---- accessors ---- */

/* options and allow_override of the request's merged directory record. */
vk_allow_options_t vk_allow_options(const vk_request *r);
int vk_allow_overrides(const vk_request *r);
/* LimitXMLRequestBody in effect (0: no limit). */
int64_t vk_get_limit_xml_body(const vk_request *r);

/* Append a section's vector to the server's <Directory> or <Location>
 * list, or to a section's <Files> or <If> list. */
void vk_add_per_dir_conf(vk_server *s, vk_config_vector *section);
void vk_add_per_url_conf(vk_server *s, vk_config_vector *section);
void vk_add_file_conf(vkr_pool *p, vk_core_dir_config *conf, vk_config_vector *section);
/* NULL, or the error of an <Else>/<ElseIf> without an <If> before it. */
const char *vk_add_if_conf(vkr_pool *p, vk_core_dir_config *conf, vk_config_vector *section);

/* Sort the server's <Directory> sections for the walk: plain paths before
 * regular expressions, fewer components first, configuration order between
 * equals. */
void vk_core_reorder_directories(vkr_pool *p, vk_server *s);

const char *vk_get_server_protocol(const vk_server *s);
void vk_set_server_protocol(vk_server *s, const char *name);

/* A module that gives up the start-up privileges in its children says so
 * with vk_sys_privileges_handlers(1) when it registers its hooks; the
 * server refuses to start when no module did. Returns the new count. The
 * count starts again at 0 with every configuration generation. */
int vk_sys_privileges_handlers(int inc);

VKR_END_DECLS

#endif
