/* Shared between the socket, address, send/receive and poll sources. */
#ifndef VKR_NET_INTERNAL_H
#define VKR_NET_INTERNAL_H

#include <netinet/in.h>
#include <sys/socket.h>

#include "vkr_errno.h"
#include "vkr_network_io.h"

struct vkr_socket {
    vkr_pool *pool;
    int fd;
    int type;
    int protocol;
    int family;
    vkr_sockaddr *local_addr;
    vkr_sockaddr *remote_addr;
    vkr_interval_time timeout;
    /* The descriptor's O_NONBLOCK state; kept equal to (timeout >= 0) so
     * no call needs a fcntl to find it. */
    bool nonblocking;
    bool local_port_unknown;
    bool local_interface_unknown;
    bool remote_addr_unknown;
    bool inherit;
    /* VKR_SO_* / VKR_TCP_* bits the runtime itself tracks. */
    int32_t options;
    struct socket_data *userdata;
};

namespace vkr_net {

/* Wait until the socket is readable (or writable) for at most its timeout.
 * VKR_STATUS_TIMEOUT when the time ran out. */
vkr_status wait_for_io(vkr_socket *sock, bool for_read);

/* Wait on one descriptor: timeout in microseconds, negative forever. */
vkr_status wait_fd(int fd, short events, vkr_interval_time timeout);

/* Set the family-dependent fields (salen, ipaddr_ptr, ...) of sa. */
void sockaddr_vars_set(vkr_sockaddr *sa, int family, vkr_port port);

/* Fill sa from a kernel address of len bytes. */
void sockaddr_from_kernel(vkr_sockaddr *sa, const struct sockaddr *from, socklen_t len);

/* A getaddrinfo/getnameinfo error as a status. */
vkr_status eai_status(int eai);

} // namespace vkr_net

#endif
