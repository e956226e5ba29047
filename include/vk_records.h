/* The process, server, connection and request records.
 *
 * Plain structures that every part of the server reads and writes directly.
 * Each lives in a pool and dies with it: the process record in the process
 * pool, server records in "pconf", a connection in its connection pool, a
 * request in its request pool. Records of other subsystems that these point
 * to are declared here only by name. */
#ifndef VK_RECORDS_H
#define VK_RECORDS_H

#include "vkr.h"

VKR_BEGIN_DECLS

/* One array slot per module index (vk_module.h). */
typedef struct vk_config_vector vk_config_vector;
/* A filter instance in a chain (filter framework). */
typedef struct vk_filter vk_filter;
/* The child and thread slot of a worker in the scoreboard. */
typedef struct vk_sb_handle vk_sb_handle;
/* The processing module's state record of a connection. */
typedef struct vk_conn_state vk_conn_state;
/* Allowed methods as a list (method registry). */
typedef struct vk_method_list vk_method_list;
/* Override-file results cached along a request chain (configuration walks). */
typedef struct vk_override_cache vk_override_cache;

/* A log level plus optional per-module levels, one signed byte per module
 * index: 0..15 a level, -1 none of its own, -2 unset. */
typedef struct vk_log_levels {
    signed char *module_levels;
    int log_level;
} vk_log_levels;

#define VK_LOG_LEVEL_NONE (-1)
#define VK_LOG_LEVEL_UNSET (-2)

typedef struct vk_process {
    vkr_pool *pool;        /* "process": lives until exit */
    vkr_pool *config_pool; /* "pconf": cleared at every restart */
    int argc;
    const char *const *argv; /* after the modules' argument rewriting */
    const char *short_name;  /* base name of argv[0] */
} vk_process;

/* One address a server answers on. */
typedef struct vk_server_addr {
    struct vk_server_addr *next;
    char *virthost; /* the host as written */
    vkr_sockaddr *host_addr;
    vkr_port host_port;
} vk_server_addr;

typedef struct vk_server {
    vk_process *process;
    struct vk_server *next; /* the list starts with the main server */

    const char *error_log_name; /* path, "|command" or "syslog[:facility]" */
    vkr_file *error_log;
    /* The server's level and its per-module levels (module_levels may be
     * NULL). log.log_level is -2 while unset. */
    vk_log_levels log;

    vk_config_vector *module_config; /* per-server configuration of each module */
    vk_config_vector *dir_defaults;  /* per-directory configuration at server level */

    const char *defined_in; /* file of the <VirtualHost> */
    int defined_at_line;
    char is_virtual;

    vkr_port port;      /* from ServerName; 0 when none */
    const char *scheme; /* from a ServerName of the form scheme://host */
    const char *admin;
    char *host_name;
    vk_server_addr *addresses;

    vkr_interval_time timeout;
    vkr_interval_time keepalive_timeout;
    int keepalive_max;
    int keepalive;

    vkr_array *alias_names;    /* ServerAlias names without wildcards */
    vkr_array *alias_patterns; /* ServerAlias names with '*' or '?' */
    const char *path;          /* ServerPath */
    int path_length;

    int limit_req_line;
    int limit_req_fieldsize;
    int limit_req_fields;

    void *context; /* free for modules; the core never sets it */
} vk_server;

/* Server defaults (the main server; virtual hosts inherit them). */
#define VK_DEFAULT_TIMEOUT_SEC 60
#define VK_DEFAULT_KEEPALIVE_TIMEOUT_SEC 5
#define VK_DEFAULT_KEEPALIVE_MAX 100
#define VK_DEFAULT_KEEPALIVE 1
#define VK_DEFAULT_LIMIT_REQUEST_LINE 8190
#define VK_DEFAULT_LIMIT_REQUEST_FIELDSIZE 8190
#define VK_DEFAULT_LIMIT_REQUEST_FIELDS 100
#define VK_DEFAULT_ADMIN "[no address given]"

typedef struct vk_conn {
    vkr_pool *pool;
    vk_server *home_server;
    void *vhost_candidates; /* address lookup result kept for the name lookup */

    vkr_sockaddr *local_address;
    vkr_sockaddr *peer_address;
    char *peer_ip_text;
    char *peer_host;  /* "" when the lookup failed */
    char *peer_ident; /* never set by the core */
    char *local_ip_text;
    char *local_host_name;

    long conn_id;
    vk_config_vector *module_data;
    vkr_table *notes;

    vk_filter *in_filters;
    vk_filter *out_filters;
    vk_sb_handle *sb_handle;
    vkr_bucket_allocator *bucket_allocator;
    vk_conn_state *conn_state;

    int input_pending;
    int output_pending;
    unsigned int needs_sync_input : 1;
    signed int reverse_check : 2; /* 0 not done, 1 passed, -1 failed */
    int is_aborted;
    /* The client announced that its last request ends the stream
     * (Connection: close, or HTTP/1.0 without keep-alive). */
    unsigned int peer_sends_no_more : 1;
    int keepalive_decision; /* 0 undecided, 1 close, 2 keep alive */
    int keepalive_count;

    const vk_log_levels *log_override;
    const char *log_id;
    vkr_thread *serving_thread;
} vk_conn;

#define VK_CONN_UNKNOWN 0
#define VK_CONN_CLOSE 1
#define VK_CONN_KEEPALIVE 2

typedef struct vk_request {
    vkr_pool *pool;
    vk_conn *conn;
    vk_server *server;

    struct vk_request *redirect_next;
    struct vk_request *redirect_prev;
    struct vk_request *parent; /* main request of a sub-request */

    char *request_line;
    int simple_response; /* HTTP/0.9: no status line, no headers */
    int proxy_mode;      /* 0 none, 1 forward, 2 reverse, 3 response */
    int head_only;
    int protocol_number; /* 1000 * major + minor */
    char *protocol;
    const char *hostname;
    vkr_time request_time;
    const char *status_text;
    int status;
    int method_number;
    const char *method;

    uint64_t allowed;
    vkr_array *allowed_extension_methods;
    vk_method_list *allowed_method_list;

    int64_t body_bytes_started;
    int64_t bytes_sent;
    vkr_time last_modified;
    const char *range_header;
    int64_t content_length;
    int chunked_response;
    int body_read_policy; /* 0 no body, 1 refuse chunked, 2 accept and de-chunk */
    int body_chunked;
    int expecting_100;
    vkr_brigade *retained_body;
    vkr_table *form_table;
    int64_t body_remaining;
    int64_t body_bytes_read;

    vkr_table *request_headers;
    vkr_table *response_headers;
    vkr_table *error_headers;
    vkr_table *env;
    vkr_table *notes;

    const char *content_type;
    const char *handler;
    const char *content_encoding;
    vkr_array *content_languages;
    char *variant_etag;
    char *user;
    char *auth_scheme;

    char *raw_uri;
    char *uri;
    char *filename;
    char *canonical_filename;
    char *path_info;
    char *args;
    int path_info_policy; /* 0 accept, 1 refuse, 2 the handler decides */
    int eos_sent;

    vk_config_vector *dir_config;
    vk_config_vector *request_module_config;
    const vk_log_levels *log_config;
    const char *log_id;
    vk_override_cache *override_cache;

    vk_filter *out_filters;
    vk_filter *in_filters;
    vk_filter *proto_out_filters;
    vk_filter *proto_in_filters;

    int no_cache;
    int no_local_copy;
    vkr_thread_mutex *handler_lock;

    vkr_uri parsed_uri;
    vkr_finfo file_info;

    vkr_sockaddr *client_addr;
    char *client_ip;
} vk_request;

#define VK_REQ_ACCEPT_PATH_INFO 0
#define VK_REQ_REJECT_PATH_INFO 1
#define VK_REQ_DEFAULT_PATH_INFO 2

VKR_END_DECLS

#endif
