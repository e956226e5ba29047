/* Listening sockets.
 *
 * One process-wide list, vk_listeners, built by the Listen directive while
 * the configuration is read and opened when the logs are opened. Records
 * and their sockets live in the process pool: a restart that keeps a Listen
 * line keeps the very socket, so no connection is refused in between.
 * Children inherit the open sockets through fork. */
#ifndef VK_LISTEN_H
#define VK_LISTEN_H

#include "vk_config.h"

VKR_BEGIN_DECLS

typedef struct vk_listener vk_listener;

/* Accepts one connection on the listener into a socket allocated from
 * ptrans; *out is NULL unless it succeeds. */
typedef vkr_status vk_listener_accept_fn(vkr_socket **out, vk_listener *listener, vkr_pool *ptrans);

struct vk_listener {
    vk_listener *next;
    vkr_socket *socket;
    /* One resolved address; its hostname is the text of Listen (NULL for
     * a wildcard). */
    vkr_sockaddr *bind_address;
    /* NULL after binding; the child sets vk_unixd_accept before polling. */
    vk_listener_accept_fn *accept_function;
    int is_open;
    const char *protocol_name; /* lower case: "http", "https", ... */
    const void *owner_tag;     /* NULL for records made by Listen */
};

/* The current list, NULL-terminated. */
extern vk_listener *vk_listeners;
/* listen(2) queue length; 511 unless ListenBacklog says otherwise. */
extern int vk_listenbacklog;

#define VK_DEFAULT_LISTENBACKLOG 511

/* Before each configuration pass: the list becomes the previous one (from
 * which Listen takes over unchanged records), the backlog goes back to 511. */
void vk_listen_pre_config(void);
/* Give servers without a protocol the one of their listener, open the list
 * (binding new records, closing old ones not taken over) and apply the
 * accept filters. The number of records, or 0 when opening failed. */
int vk_setup_listeners(vk_server *s);
void vk_close_listeners(void);
/* Close every record whose owner tag is not tag; the number that carry it. */
int vk_close_selected_listeners(const void *tag);
/* Deferred accept for the protocol of the record (AcceptFilter). */
void vk_apply_accept_filter(vkr_pool *p, vk_listener *listener, vk_server *s);
/* TCP_NODELAY on; a failure is only logged. */
void vk_sock_disable_nagle(vkr_socket *s);

/* Directive handlers (the processing module's table; top level only). */
const char *vk_set_listener(vk_directive_ctx *ctx, void *dummy, int argc, char *const argv[]);
const char *vk_set_listenbacklog(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_set_send_buffer_size(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_set_receive_buffer_size(vk_directive_ctx *ctx, void *dummy, const char *arg);

#define VK_LISTEN_COMMANDS                                                                         \
    VK_INIT_TAKE1("ListenBacklog", vk_set_listenbacklog, 0, VK_IN_SERVER,                          \
                  "Maximum length of the queue of pending connections, as used by listen(2)"),     \
        VK_INIT_TAKE_ARGV("Listen", vk_set_listener, 0, VK_IN_SERVER,                              \
                          "A port number or a numeric IP address and a port number, and an "       \
                          "optional protocol"),                                                    \
        VK_INIT_TAKE1("SendBufferSize", vk_set_send_buffer_size, 0, VK_IN_SERVER,                  \
                      "Send buffer size in bytes"),                                                \
        VK_INIT_TAKE1("ReceiveBufferSize", vk_set_receive_buffer_size, 0, VK_IN_SERVER,            \
                      "Receive buffer size in bytes")

VKR_END_DECLS

#endif
