/* Sockets, socket addresses, name lookup, subnets.
 *
 * Socket timeouts: negative blocks (the default), 0 never waits (EAGAIN),
 * positive waits that many microseconds (then VKR_STATUS_TIMEOUT). */
#ifndef VKR_NETWORK_IO_H
#define VKR_NETWORK_IO_H

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include "vkr_file_io.h"
#include "vkr_pools.h"
#include "vkr_time.h"

VKR_BEGIN_DECLS

typedef struct vkr_socket vkr_socket;
typedef int vkr_os_sock;

#define VKR_INET AF_INET
#define VKR_INET6 AF_INET6
#define VKR_UNSPEC AF_UNSPEC
#define VKR_UNIX AF_UNIX

#define VKR_PROTO_TCP 6
#define VKR_PROTO_UDP 17

/* Socket options (vkr_socket_opt_set/get). */
#define VKR_SO_LINGER 1
#define VKR_SO_KEEPALIVE 2
#define VKR_SO_DEBUG 4
#define VKR_SO_NONBLOCK 8
#define VKR_SO_REUSEADDR 16
#define VKR_SO_SNDBUF 64
#define VKR_SO_RCVBUF 128
#define VKR_SO_DISCONNECTED 256
#define VKR_TCP_NODELAY 512
#define VKR_TCP_NOPUSH 1024      /* cork: hold partial frames */
#define VKR_RESET_NODELAY 2048   /* internal: nodelay was on before nopush */
#define VKR_INCOMPLETE_READ 4096 /* the last read was short: poll before reading */
#define VKR_INCOMPLETE_WRITE 8192
#define VKR_IPV6_V6ONLY 16384
#define VKR_TCP_DEFER_ACCEPT 32768 /* value: seconds to wait for data */
#define VKR_SO_BROADCAST 65536
#define VKR_SO_FREEBIND 131072

#define VKR_SHUTDOWN_READ SHUT_RD
#define VKR_SHUTDOWN_WRITE SHUT_WR
#define VKR_SHUTDOWN_READWRITE SHUT_RDWR

typedef enum { VKR_LOCAL, VKR_REMOTE } vkr_interface_e;

/* vkr_sockaddr_info_get flags */
#define VKR_IPV4_ADDR_OK 0x01 /* try IPv4 first with VKR_UNSPEC */
#define VKR_IPV6_ADDR_OK 0x02 /* try IPv6 first with VKR_UNSPEC */

/* vkr_getnameinfo flags */
#define VKR_NI_NAMEREQD 0x01 /* fail rather than return the numeric form */

/* An address (a list when a lookup gave several). */
typedef struct vkr_sockaddr {
    vkr_pool *pool;
    char *hostname; /* as given to the lookup, or NULL */
    char *servname; /* decimal port text, or NULL */
    vkr_port port;
    int32_t family;
    socklen_t salen;
    int ipaddr_len;
    int addr_str_len; /* room needed for the numeric text */
    void *ipaddr_ptr; /* into sa */
    struct vkr_sockaddr *next;
    union {
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
        struct sockaddr_storage sas;
        struct sockaddr_un unx;
    } sa;
} vkr_sockaddr;

/* Headers and trailers sent around a file by vkr_socket_sendfile. */
typedef struct vkr_hdtr {
    struct iovec *headers;
    int numheaders;
    struct iovec *trailers;
    int numtrailers;
} vkr_hdtr;

vkr_status vkr_socket_create(vkr_socket **new_sock, int family, int type, int protocol,
                             vkr_pool *cont);
vkr_status vkr_socket_shutdown(vkr_socket *thesocket, int how);
vkr_status vkr_socket_close(vkr_socket *thesocket);
vkr_status vkr_socket_bind(vkr_socket *sock, vkr_sockaddr *sa);
vkr_status vkr_socket_listen(vkr_socket *sock, int backlog);
/* The new socket inherits nothing but blocking mode: it starts with the
 * listener's timeout (blocking by default). */
vkr_status vkr_socket_accept(vkr_socket **new_sock, vkr_socket *sock, vkr_pool *connection_pool);
/* With a timeout, waits for the connection; a non-blocking socket
 * returns EINPROGRESS and a later call completes it. */
vkr_status vkr_socket_connect(vkr_socket *sock, vkr_sockaddr *sa);
/* *atreadeof = 1 when the peer has closed and nothing is left to read. */
vkr_status vkr_socket_atreadeof(vkr_socket *sock, int *atreadeof);
/* *waiting = 1 when bytes have arrived that nobody read yet; never waits. */
vkr_status vkr_socket_input_waiting(vkr_socket *sock, int *waiting);

vkr_status vkr_socket_send(vkr_socket *sock, const char *buf, size_t *len);
vkr_status vkr_socket_sendv(vkr_socket *sock, const struct iovec *vec, int32_t nvec, size_t *len);
/* As vkr_socket_sendv, telling the stack that more data follows at once
 * (a file after its headers): the pieces leave in full frames without the
 * two option calls that corking costs. The next plain send pushes them. */
vkr_status vkr_socket_sendv_more(vkr_socket *sock, const struct iovec *vec, int32_t nvec,
                                 size_t *len);
vkr_status vkr_socket_sendto(vkr_socket *sock, vkr_sockaddr *where, int32_t flags, const char *buf,
                             size_t *len);
vkr_status vkr_socket_recvfrom(vkr_sockaddr *from, vkr_socket *sock, int32_t flags, char *buf,
                               size_t *len);
/* Send hdtr->headers, *len bytes of file from *offset, then the trailers.
 * *len gets the total bytes sent (headers and trailers included). A file
 * length of 0 means "to the end of the file". */
vkr_status vkr_socket_sendfile(vkr_socket *sock, vkr_file *file, vkr_hdtr *hdtr, vkr_off *offset,
                               size_t *len, int32_t flags);
/* Reads at most *len; end of stream is VKR_STATUS_EOF with *len 0. */
vkr_status vkr_socket_recv(vkr_socket *sock, char *buf, size_t *len);

/* Unsupported options answer VKR_STATUS_NOT_IMPLEMENTED. */
vkr_status vkr_socket_opt_set(vkr_socket *sock, int32_t opt, int32_t on);
vkr_status vkr_socket_opt_get(vkr_socket *sock, int32_t opt, int32_t *on);
vkr_status vkr_socket_timeout_set(vkr_socket *sock, vkr_interval_time t);
vkr_status vkr_socket_timeout_get(vkr_socket *sock, vkr_interval_time *t);
vkr_status vkr_socket_atmark(vkr_socket *sock, int *atmark);
/* An accept filter by name; VKR_STATUS_NOT_IMPLEMENTED where the system has none. */
vkr_status vkr_socket_accept_filter(vkr_socket *sock, char *name, char *args);

vkr_status vkr_socket_addr_get(vkr_sockaddr **sa, vkr_interface_e which, vkr_socket *sock);
vkr_status vkr_socket_type_get(vkr_socket *sock, int *type);
vkr_status vkr_socket_protocol_get(vkr_socket *sock, int *protocol);
vkr_pool *vkr_socket_pool_get(const vkr_socket *thesocket);
vkr_status vkr_socket_data_get(void **data, const char *key, vkr_socket *sock);
vkr_status vkr_socket_data_set(vkr_socket *sock, void *data, const char *key,
                               vkr_status (*cleanup)(void *));
vkr_status vkr_socket_inherit_set(vkr_socket *thesocket);
vkr_status vkr_socket_inherit_unset(vkr_socket *thesocket);

vkr_status vkr_os_sock_get(vkr_os_sock *thesock, vkr_socket *sock);
/* Wrap a descriptor as a connected socket (no cleanup on the pool). */
vkr_status vkr_os_sock_put(vkr_socket **sock, vkr_os_sock *thesock, vkr_pool *cont);

/* ---- addresses ---- */

/* Resolve hostname (NULL for the wildcard) into a list of addresses of the
 * family (VKR_UNSPEC for any). A numeric host is parsed, not looked up. */
vkr_status vkr_sockaddr_info_get(vkr_sockaddr **sa, const char *hostname, int32_t family,
                                 vkr_port port, int32_t flags, vkr_pool *p);
vkr_status vkr_sockaddr_info_copy(vkr_sockaddr **dst, const vkr_sockaddr *src, vkr_pool *p);
/* The reverse name of the address (the numeric text unless NAMEREQD). */
vkr_status vkr_getnameinfo(char **hostname, vkr_sockaddr *sa, int32_t flags);
/* Split "host", "host:port", "[v6]", "[v6]:port", "[v6%scope]:port" or a
 * bare port. *addr and *scope_id may be NULL, *port 0 when absent.
 * EINVAL for a malformed text. */
vkr_status vkr_parse_addr_port(char **addr, char **scope_id, vkr_port *port, const char *str,
                               vkr_pool *p);
/* The host name into buf (len bytes). */
vkr_status vkr_gethostname(char *buf, int len, vkr_pool *cont);
/* The numeric address text (no port). */
vkr_status vkr_sockaddr_ip_get(char **addr, vkr_sockaddr *sockaddr);
vkr_status vkr_sockaddr_ip_getbuf(char *buf, size_t buflen, vkr_sockaddr *sockaddr);
vkr_status vkr_sockaddr_port_set(vkr_sockaddr *sockaddr, vkr_port port);
/* Nonzero when both hold the same address (IPv4-mapped IPv6 equals IPv4). */
int vkr_sockaddr_equal(const vkr_sockaddr *addr1, const vkr_sockaddr *addr2);
int vkr_sockaddr_is_wildcard(const vkr_sockaddr *addr);
vkr_status vkr_getservbyname(vkr_sockaddr *sockaddr, const char *servname);

/* ---- subnets ---- */
typedef struct vkr_ipsubnet vkr_ipsubnet;
/* ipstr: an address or a leading part of an IPv4 address ("10.1");
 * mask_or_numbits: NULL, a prefix length, or an IPv4 dotted mask.
 * VKR_STATUS_BAD_IP when ipstr is not an address, VKR_STATUS_BAD_MASK
 * for a bad mask, EINVAL for other malformed text. */
vkr_status vkr_ipsubnet_create(vkr_ipsubnet **ipsub, const char *ipstr, const char *mask_or_numbits,
                               vkr_pool *p);
/* Nonzero when sa lies in the subnet (IPv4-mapped addresses match IPv4). */
int vkr_ipsubnet_test(vkr_ipsubnet *ipsub, vkr_sockaddr *sa);

VKR_END_DECLS

#endif
