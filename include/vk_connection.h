/* Connections: the core's network filters, the server's own metadata
 * buckets (end of connection, end of request, error) and closing.
 *
 * The core turns an accepted socket into a connection record
 * (create_connection), puts "CORE_IN" and "CORE" at the ends of its
 * chains (pre_connection) and seeds the input with a socket bucket
 * (insert_network_bucket). */
#ifndef VK_CONNECTION_H
#define VK_CONNECTION_H

#include "vk_filter.h"
#include "vk_read_pace.h"

VKR_BEGIN_DECLS

/* The core's per-connection record: the context of both network filters. */
typedef struct vk_core_output_state vk_core_output_state;
typedef struct vk_core_input_state vk_core_input_state;
typedef struct vk_core_net {
    vkr_socket *client_socket;
    vk_conn *conn;
    vk_core_output_state *out_ctx; /* NULL until "CORE" first runs */
    vk_core_input_state *in_ctx;   /* NULL until "CORE_IN" first runs */
} vk_core_net;

/* Register the core's create_connection, pre_connection and
 * insert_network_bucket functions (all last) and the "CORE_IN" and "CORE"
 * filters. Called from the core module's hook registration. */
void vk_core_filters_register_hooks(vkr_pool *p);

/* The core's functions of the connection hooks. create: the record in
 * ptrans, or NULL (socket closed) when an address lookup failed.
 * pre_connection: socket options, the core record and the network
 * filters; VK_DONE. insert_network_bucket: a socket bucket at the end of bb. */
vk_conn *vk_core_create_conn(vkr_pool *ptrans, vk_server *server, vkr_socket *csd, long conn_id,
                             vk_sb_handle *sbh, vkr_bucket_allocator *alloc);
int vk_core_pre_connection(vk_conn *c, vkr_socket *csd);
vkr_status vk_core_insert_network_bucket(vk_conn *c, vkr_brigade *bb, vkr_socket *socket);

/* A connection filter that changes the bytes between the socket and the
 * protocol (decryption, say) sets this note on the connection: the socket's
 * raw bytes then say nothing about the request, and whoever wants to know
 * whether input is at hand must read through the input filters
 * (VK_READ_SPECULATIVE, non-blocking). */
#define VK_CONN_NOTE_INPUT_TRANSFORMED "input-transformed"
static inline int vk_conn_input_transformed(const vk_conn *c)
{
    return c->notes && vkr_table_get(c->notes, VK_CONN_NOTE_INPUT_TRANSFORMED) != NULL;
}
/* Set by such a filter, its value naming what it does ("TLS handshake"),
 * while it still negotiates with the client and no request byte can come
 * through yet. A connection waiting for its first request head gets
 * Timeout in all for that; the head's pace starts once the note is gone. */
#define VK_CONN_NOTE_INPUT_NEGOTIATING "input-negotiating"

/* ---- pacing, the request head and the end of the client's sending ----
 * Reads of "CORE_IN" that wait for the socket keep to a pace rule
 * (vk_read_pace.h) while a request head or body is read; one that would
 * pass the rule's deadline fails with VKR_STATUS_TIMEUP, logged once at
 * info level. */
/* The protocol tells where the client's sending stands: a body is being
 * read (reading: its reads keep to the body's pace), or the request has
 * ended, with (body_left) or without body bytes the client may still
 * send. */
void vk_core_input_body(vk_conn *c, int reading, int body_left);
/* Nonzero when the client can send nothing more that the server would
 * leave unread: the stream ended, or every request read has ended (body
 * included) and nothing more is buffered. Such a connection is closed at
 * once instead of lingering. */
int vk_core_input_settled(vk_conn *c);
/* Nonzero when no request body is being read and "CORE_IN" holds nothing
 * read from the socket: a look for more input without waiting may then
 * leave it to the socket's poll, as "CORE_IN" does itself. */
int vk_core_input_between_requests(vk_conn *c);
/* Nonzero once a read failed for its pace. */
int vk_core_input_pace_failed(vk_conn *c);
/* For a protocol that reads requests while the processing module waits
 * for it: nonzero while the bytes at hand (read without waiting) do not
 * yet hold a whole request head and its pace allows to wait for more; the
 * connection is then to wait for readability (VK_CS_HEAD_WAIT), at most
 * until vk_request_head_deadline. Zero when the request reader can run
 * without waiting for the client: the head is complete, over a limit, the
 * client closed, or the pace is spent (the reader then fails with 408).
 * 2 when a kept-alive connection has nothing of a next request yet: it
 * waits as kept alive (VK_CS_KEEPALIVE_WAIT). 3 when the connection is to
 * end without a request: a filter's negotiation ran past Timeout.
 * Below a filter that transforms the input the question goes through the
 * whole input chain (VK_READ_SPECULATIVE, non-blocking), which lets that
 * filter advance its own work (a handshake, decryption) meanwhile. */
int vk_request_head_pending(vk_conn *c);
vkr_time vk_request_head_deadline(vk_conn *c);
/* The whole request head the last vk_request_head_pending found, when it
 * is still unread at the front of the input and in one buffer: data and
 * len (valid until the input is read or consumed). Nonzero when given;
 * at most once per scan. */
int vk_core_input_head(vk_conn *c, const char **data, size_t *len);
/* Drop the first n bytes of what the core's input has buffered (bytes
 * looked at through vk_core_input_head). */
vkr_status vk_core_input_consume(vk_conn *c, size_t n);

/* The connection is about to wait for long with its output all written:
 * the pool the core output filter keeps for set-aside output goes (it is
 * made again when output is next set aside). */
void vk_core_output_release_idle(vk_conn *c);

/* The client socket (the core's slot of the connection's module data). */
vkr_socket *vk_get_conn_socket(vk_conn *c);

/* Pass a flush and an end-of-connection bucket down the output chain. */
vkr_status vk_flush_conn(vk_conn *c);
/* Flush and half-close for writing: 0 when the caller must now drain the
 * socket, 1 when the socket is closed already (or there is none, or the
 * client can send nothing more: then it is closed without a half-close). */
int vk_start_lingering_close(vk_conn *c);
/* Blocking lingering close: drain for at most 30 seconds (2 with the note
 * "short-lingering-close") after the first read, then close. */
void vk_lingering_close(vk_conn *c);

/* ---- worker status reporting ----
 * The scoreboard installs these when it exists; until then connections
 * report nothing. The values are the scoreboard's worker statuses. */
#ifndef VK_SB_BUSY_READ
#define VK_SB_BUSY_READ 3
#endif
#ifndef VK_SB_BUSY_LOG
#define VK_SB_BUSY_LOG 6
#endif
#ifndef VK_SB_CLOSING
#define VK_SB_CLOSING 8
#endif

typedef struct vk_conn_scoreboard {
    /* Set the worker status behind the handle (r may be NULL); returns the
     * previous status. */
    int (*update_child_status)(vk_sb_handle *sbh, int status, vk_request *r);
    /* Count a finished request. */
    void (*increment_counts)(vk_sb_handle *sbh, vk_request *r);
    /* Nonzero while extended status is kept (requests are counted then). */
    int (*extended_status)(void);
} vk_conn_scoreboard;

/* Install (or with NULL remove) the reporting functions; before threads start. */
void vk_set_conn_scoreboard(const vk_conn_scoreboard *sb);
const vk_conn_scoreboard *vk_get_conn_scoreboard(void);

/* The optional function "vk_logio_add_bytes_out" that the core output
 * filter reports written bytes to. */
typedef void vk_logio_add_bytes_out_fn(vk_conn *c, vkr_off bytes);

/* ---- special buckets (metadata, length 0, no data) ---- */

extern const vkr_bucket_type vk_bucket_type_eoc;
extern const vkr_bucket_type vk_bucket_type_eor;
extern const vkr_bucket_type vk_bucket_type_error;

static inline int vk_bucket_is_eoc(const vkr_bucket *e) { return e->type == &vk_bucket_type_eoc; }
static inline int vk_bucket_is_eor(const vkr_bucket *e) { return e->type == &vk_bucket_type_eor; }
static inline int vk_bucket_is_error(const vkr_bucket *e)
{
    return e->type == &vk_bucket_type_error;
}

/* End of connection: the connection is about to close. */
vkr_bucket *vk_bucket_eoc_create(vkr_bucket_allocator *list);
vkr_bucket *vk_bucket_eoc_make(vkr_bucket *b);

/* End of request: destroying the bucket destroys the request's pool. A
 * pre-cleanup on that pool (registered by create when r is given) logs the
 * request first, whichever of the two goes first. The bucket cannot be
 * copied: two of them would destroy one pool twice. */
vkr_bucket *vk_bucket_eor_create(vkr_bucket_allocator *list, vk_request *r);
vkr_bucket *vk_bucket_eor_make(vkr_bucket *b, vk_request *r);

/* An HTTP error status to report. Copies share the record; it cannot be
 * set aside. The text is copied into p. */
typedef struct vk_bucket_error {
    vkr_bucket_refcount refcount;
    int status;
    const char *data; /* NULL when no text was given */
} vk_bucket_error;

vkr_bucket *vk_bucket_error_create(int error, const char *buf, vkr_pool *p,
                                   vkr_bucket_allocator *list);
vkr_bucket *vk_bucket_error_make(vkr_bucket *b, int error, const char *buf, vkr_pool *p);

VKR_END_DECLS

#endif
