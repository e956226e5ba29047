/* The request phases and the core's part in them: URI to file translation,
 * the storage mapping, per-directory type and handler overrides, configured
 * filters, the default handler, request notes and the core's per-request
 * record. */
#ifndef VK_REQUEST_H
#define VK_REQUEST_H

#include "vk_filter.h"
#include "vk_hooks.h"

VKR_BEGIN_DECLS

/* The core's per-request record (slot 0 of request_module_config). */
typedef struct vk_core_request_config {
    vkr_brigade *bb;           /* shared with sub-requests */
    const char *document_root; /* NULL: the server's DocumentRoot */
    const char *context_prefix;
    const char *context_document_root;
    int deliver_script;                 /* a POST may be served by the default handler */
    int suppress_charset;               /* no default charset (error pages) */
    const char **response_code_strings; /* vk_custom_response, per status slot */
    void **notes;                       /* one slot per registered request note */
    vkr_file *file;                     /* r->filename opened by vk_stat_request_file */
    const char *file_name;              /* the name it was opened by */
    ino_t file_inode;                   /* and what it was when opened */
    dev_t file_device;
    const void *small_file;     /* the thread's kept copy the walk found current */
    uint64_t small_file_serial; /* what that slot held then */
} vk_core_request_config;

/* Request notes 0 to 3 are the core's (the configuration walks). */
#define VK_NOTE_DIRECTORY_WALK 0
#define VK_NOTE_LOCATION_WALK 1
#define VK_NOTE_FILE_WALK 2
#define VK_NOTE_IF_WALK 3
#define VK_NUM_CORE_NOTES 4

size_t vk_register_request_note(void);
/* Slots a request's notes array needs (the core's and the registered). */
size_t vk_request_note_count(void);
/* The note's slot, or NULL for an index never handed out. */
void **vk_get_request_note(vk_request *r, size_t note_num);

int vk_is_initial_req(vk_request *r);

/* The core's record of the request (created by its create_request). */
vk_core_request_config *vk_core_request_conf(const vk_request *r);

/* The phases from URI decoding to fixups: VK_OK or a status. */
int vk_process_request_internal(vk_request *r);
/* Insert filters, initialise them and run the handler. */
int vk_invoke_handler(vk_request *r);

/* What vkr_stat(&r->file_info, r->filename, wanted, r->pool) gives, with
 * a regular file opened and its status read from the descriptor, so that
 * the default handler serves the file the status describes without
 * opening it again. */
vkr_status vk_stat_request_file(vk_request *r, int32_t wanted);

/* Core phase functions. */
int vk_core_translate(vk_request *r);
int vk_core_map_to_storage(vk_request *r);
int vk_directory_walk(vk_request *r);
int vk_location_walk(vk_request *r);
int vk_file_walk(vk_request *r);
int vk_if_walk(vk_request *r);

/* Open the request's file for reading (flags VKR_FOPEN_*; the file closes
 * with the request pool). Where the request's options allow no symbolic
 * links, the components the directory walk checked without links are
 * opened one below the other with no-follow semantics: a link put in place
 * since the walk fails the open (ELOOP, ENOTDIR) instead of being served. */
vkr_status vk_open_request_file(vk_request *r, int32_t flags, vkr_file **file);

/* Add what the core's handler serves (GET and HEAD, POST, OPTIONS) to the
 * request's allowed methods; TRACE is TraceEnable's to list. */
void vk_allow_core_methods(vk_request *r);

/* The document root that applies to the request. */
const char *vk_document_root(vk_request *r);

/* Register the core's request hooks and filters (called from the core
 * module's hook registration). */
void vk_core_request_register_hooks(vkr_pool *p);

VKR_END_DECLS

#endif
