/* Virtual hosts: the <VirtualHost> section and its name directives, the
 * address tables built once the configuration is read, and the choice of
 * the server for a connection (by local address) and for a request (by
 * Host header or path prefix). */
#ifndef VK_VHOST_H
#define VK_VHOST_H

#include <stdio.h>

#include "vk_config.h"
#include "vk_records.h"

VKR_BEGIN_DECLS

const char *vk_init_virtual_host(vkr_pool *p, const char *hostname, vk_server *main_server,
                                 vk_server **ps);
const char *vk_parse_vhost_addrs(vkr_pool *p, const char *hostname, vk_server *s);

const char *vk_virtualhost_section(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_set_server_alias(vk_directive_ctx *ctx, void *dummy, const char *args);
const char *vk_set_serverpath(vk_directive_ctx *ctx, void *dummy, const char *arg);
const char *vk_set_name_virtual_host(vk_directive_ctx *ctx, void *dummy, const char *arg);

/* Empty the tables; the core calls it before a configuration is read. */
void vk_init_vhost_config(vkr_pool *p);
/* Names for virtual hosts that have none, the tables, DUMP_VHOSTS. */
void vk_fini_vhost_config(vkr_pool *p, vk_server *main_server);

void vk_update_vhost_given_ip(vk_conn *c);
void vk_update_vhost_from_headers(vk_request *r);
int vk_matches_request_vhost(vk_request *r, const char *host, vkr_port port);

typedef int vk_vhost_iterate_conn_cb(void *baton, vk_conn *c, vk_server *s);
/* The first non-zero result of cb over each server that may answer on the
 * connection's address (the connection's own server when no name decides). */
int vk_vhost_iterate_given_conn(vk_conn *c, vk_vhost_iterate_conn_cb *cb, void *baton);

/* The table of `-S` and -t -D DUMP_VHOSTS. */
void vk_dump_vhost_config(vkr_pool *p, FILE *out);

#define VK_VHOST_SECTION_COMMANDS                                                                  \
    VK_INIT_RAW_ARGS("<VirtualHost", vk_virtualhost_section, 0, VK_IN_SERVER,                      \
                     "Container to map directives to a particular virtual host, takes one or "     \
                     "more host addresses")

#define VK_VHOST_NAME_COMMANDS                                                                     \
    VK_INIT_RAW_ARGS("ServerAlias", vk_set_server_alias, 0, VK_IN_SERVER,                          \
                     "A name or names alternately used to access the server"),                     \
        VK_INIT_TAKE1("ServerPath", vk_set_serverpath, 0, VK_IN_SERVER,                            \
                      "The pathname the server can be reached at")

#define VK_VHOST_NAMEVHOST_COMMANDS                                                                \
    VK_INIT_TAKE1("NameVirtualHost", vk_set_name_virtual_host, 0, VK_IN_SERVER,                    \
                  "A numeric IP address:port, or the name of a host")

VKR_END_DECLS

#endif
