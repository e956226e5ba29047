/* Filters: named functions that pass bucket brigades along a chain.
 *
 * Output filters are pushed toward the network, input filters are pulled
 * from it. A request and its connection share one chain per direction:
 * the request's content filters run into its protocol filters, which run
 * into the connection's filters. Registration happens once per
 * configuration cycle; chains are built and run by the one thread that
 * serves the connection, so nothing here locks. */
#ifndef VK_FILTER_H
#define VK_FILTER_H

#include "vk_records.h"

VKR_BEGIN_DECLS

/* Results besides runtime and HTTP statuses. */
#define VK_NO_OUTPUT_FILTER (-100) /* a brigade was passed to a missing filter */
#define VK_NO_INPUT_FILTER (-101)  /* data was pulled from a missing filter */
#define VK_FILTER_ERROR (-102)     /* the error is dealt with; send no other error response */

/* What an input filter is asked for. */
typedef enum {
    VK_READ_BYTES = 0,       /* up to the given number of bytes */
    VK_READ_LINE = 1,        /* one line up to and including LF (split at 8192 bytes) */
    VK_READ_EAT_CRLF = 2,    /* discard leading CR LF / LF, return nothing */
    VK_READ_SPECULATIVE = 3, /* up to the given number of bytes, left in place */
    VK_READ_EXHAUSTIVE = 4,  /* everything that is left, then end-of-stream */
    VK_READ_INIT = 5         /* initialise only */
} vk_input_mode;

/* Filter classes. The framework compares classes and knows two bounds:
 * below VK_FTYPE_PROTOCOL a content filter (needs a request), below
 * VK_FTYPE_CONNECTION a protocol filter (needs a request), else a
 * connection filter. The other names are the classes our own filters use. */
#define VK_FTYPE_RESOURCE 0
#define VK_FTYPE_CONTENT_SET 20
#define VK_FTYPE_PROTOCOL 30
#define VK_FTYPE_TRANSCODE 40
#define VK_FTYPE_CONNECTION 50
#define VK_FTYPE_NETWORK 60

typedef struct vk_filter_type vk_filter_type;

typedef vkr_status vk_out_filter_func(vk_filter *f, vkr_brigade *bb);
typedef vkr_status vk_in_filter_func(vk_filter *f, vkr_brigade *bb, vk_input_mode mode,
                                     vkr_read_type_e block, vkr_off readbytes);
/* Called once per request just before the handler runs. */
typedef int vk_init_filter_func(vk_filter *f);

typedef union vk_filter_func {
    vk_out_filter_func *out_func;
    vk_in_filter_func *in_func;
} vk_filter_func;

/* A registered filter; lives in the configuration pool. */
struct vk_filter_type {
    const char *name; /* lower-cased */
    vk_filter_func func;
    vk_init_filter_func *init_func;
    int filter_class;
    unsigned int protocol_flags; /* kept for modules; the core never reads them */
};

/* One filter in a chain. */
struct vk_filter {
    vk_filter_type *type;
    void *ctx;           /* the filter's own state */
    vk_filter *next;     /* toward the network; NULL at the end */
    vk_request *request; /* NULL for connection filters */
    vk_conn *conn;
};

/* ---- registration ---- */

/* Register (or re-register, keeping the record) under a name that is
 * looked up ignoring case. */
vk_filter_type *vk_register_input_filter(const char *name, vk_in_filter_func *func,
                                         vk_init_filter_func *init_func, int filter_class);
vk_filter_type *vk_register_output_filter(const char *name, vk_out_filter_func *func,
                                          vk_init_filter_func *init_func, int filter_class);
vk_filter_type *vk_register_output_filter_protocol(const char *name, vk_out_filter_func *func,
                                                   vk_init_filter_func *init_func, int filter_class,
                                                   unsigned int protocol_flags);
/* Replace the protocol flags of the instance's type. */
void vk_filter_protocol(vk_filter *f, unsigned int protocol_flags);

vk_filter_type *vk_get_input_filter_handle(const char *name);
vk_filter_type *vk_get_output_filter_handle(const char *name);

/* ---- chains ----
 * With a request, conn may be NULL (the request's connection is used).
 * Content and protocol filters need a request. Instances of classes below
 * VK_FTYPE_CONNECTION added with a request come from the request pool,
 * all others from the connection pool. NULL when nothing was added. */

vk_filter *vk_add_input_filter(const char *name, void *ctx, vk_request *r, vk_conn *c);
vk_filter *vk_add_output_filter(const char *name, void *ctx, vk_request *r, vk_conn *c);
vk_filter *vk_add_input_filter_handle(vk_filter_type *type, void *ctx, vk_request *r, vk_conn *c);
vk_filter *vk_add_output_filter_handle(vk_filter_type *type, void *ctx, vk_request *r, vk_conn *c);
/* Unlink the instance; nothing is freed. */
void vk_remove_input_filter(vk_filter *f);
void vk_remove_output_filter(vk_filter *f);

/* ---- moving data ---- */

/* VK_NO_OUTPUT_FILTER when f is NULL, else the filter's result. A brigade
 * ending in end-of-stream marks the request (and the requests it was
 * redirected from) eos_sent. bb may be NULL for the network filter
 * (write completion). */
vkr_status vk_pass_brigade(vk_filter *f, vkr_brigade *bb);
/* VK_NO_INPUT_FILTER when f is NULL, else the filter's result. */
vkr_status vk_get_brigade(vk_filter *f, vkr_brigade *bb, vk_input_mode mode, vkr_read_type_e block,
                          vkr_off readbytes);
/* Pass to the request's chain: 0 on success, VK_FILTER_ERROR unchanged,
 * else 500 after logging at debug (fmt, or a default message when NULL). */
int vk_pass_brigade_fchk(vk_request *r, vkr_brigade *bb, const char *fmt, ...) VKR_PRINTF(3, 4);
/* Move every bucket of b to the end of *saveto (created in p when NULL),
 * each made to live as long as p. A bucket that cannot be set aside is
 * read into memory first. A failure other than "not implemented" returns
 * at once with nothing moved; a persistent "not implemented" is returned
 * after moving. */
vkr_status vk_save_brigade(vk_filter *f, vkr_brigade **saveto, vkr_brigade *b, vkr_pool *p);
/* Flush callback of the buffered brigade writers: pass bb to the filter
 * given as ctx, then empty bb. */
vkr_status vk_filter_flush(vkr_brigade *bb, void *ctx);
/* Append a flush bucket and pass the brigade. */
vkr_status vk_fflush(vk_filter *f, vkr_brigade *bb);
/* Buffered writes into bb; a full buffer is passed to f. */
vkr_status vk_fputstrs(vk_filter *f, vkr_brigade *bb, ...) VKR_SENTINEL;
vkr_status vk_fprintf(vk_filter *f, vkr_brigade *bb, const char *fmt, ...) VKR_PRINTF(3, 4);

VKR_END_DECLS

#endif
