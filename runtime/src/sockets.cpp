/* Sockets: creation, binding, accepting, connecting, options, timeouts. */
#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "descriptor_internal.h"
#include "net_internal.h"
#include "vkr_network_io.h"
#include "vkr_pools.h"

// Wraps Linux stream and datagram descriptors in pool-allocated socket objects and keeps cached
// state beside each descriptor: timeout, non-blocking mode, option bits and addresses. Creating,
// accepting or wrapping a descriptor yields the object; binding and connecting fill in its
// addresses, and flags mark those that must still be asked from the kernel on demand. The option
// and timeout setters change the kernel first and the cache after success, since later calls
// decide from the cache. Closing goes through the pool's cleanup, so an explicit close and pool
// teardown share one path.
struct socket_data {
    const char *key;
    void *data;
    socket_data *next;
};

namespace {

/* How long SO_LINGER holds a close when switched on. */
constexpr int linger_seconds = 30;

/* Linux copies the listener's no-delay setting into accepted sockets. */
constexpr int32_t inherited_options = VKR_TCP_NODELAY;

// Main cleanup, run by vkr_socket_close or by the pool. A descriptor of -1 marks a socket already
// closed, so a second run returns success and touches nothing.
vkr_status socket_cleanup(void *data)
{
    auto *sock = static_cast<vkr_socket *>(data);
    if (sock->fd < 0)
        return VKR_SUCCESS;
    int fd = sock->fd;
    // Cleared before close so that even a failing close leaves no stale number behind; the kernel
    // may hand the same number to another open at once.
    sock->fd = -1;
    /* Linux releases the descriptor even when close reports EINTR. */
    if (close(fd) != 0 && errno != EINTR)
        return errno;
    return VKR_SUCCESS;
}

// Child-side cleanup: drops the descriptor unless the socket was marked inheritable. A close error
// is ignored here, unlike in socket_cleanup.
vkr_status socket_child_cleanup(void *data)
{
    auto *sock = static_cast<vkr_socket *>(data);
    if (sock->fd >= 0 && !sock->inherit) {
        close(sock->fd);
        sock->fd = -1;
    }
    return VKR_SUCCESS;
}

// An address with the family set and port 0, used as a placeholder until bind, connect, accept or
// a kernel query supplies the real one.
vkr_sockaddr *blank_sockaddr(vkr_pool *p, int family)
{
    auto *sa = static_cast<vkr_sockaddr *>(vkr_pcalloc(p, sizeof(vkr_sockaddr)));
    sa->pool = p;
    vkr_net::sockaddr_vars_set(sa, family, 0);
    return sa;
}

/* A copy of one address (not its chain) owned by p. */
vkr_sockaddr *copy_sockaddr(vkr_pool *p, const vkr_sockaddr *src)
{
    auto *sa = static_cast<vkr_sockaddr *>(vkr_palloc(p, sizeof(vkr_sockaddr)));
    // The raw copy also brings over the hostname and servname pointers of the source. Callers
    // replace them with duplicates from the right pool or with null.
    std::memcpy(sa, src, sizeof(*sa));
    sa->pool = p;
    sa->next = nullptr;
    const socklen_t salen = src->salen;
    vkr_net::sockaddr_vars_set(sa, src->family, src->port);
    // Put back after sockaddr_vars_set, which is told only family and port, so the copy keeps
    // exactly the length the source had.
    sa->salen = salen;
    return sa;
}

/* Without addresses given, both start blank and unknown. */
vkr_socket *alloc_socket(vkr_pool *p, int fd, int family, int type, int protocol,
                         vkr_sockaddr *local = nullptr, vkr_sockaddr *remote = nullptr)
{
    auto *sock = static_cast<vkr_socket *>(vkr_pcalloc(p, sizeof(vkr_socket)));
    sock->pool = p;
    sock->fd = fd;
    sock->family = family;
    sock->type = type;
    sock->protocol = protocol;
    // -1 means wait without limit, and goes with a blocking descriptor. Callers holding a
    // non-blocking one must change both timeout and nonblocking.
    sock->timeout = -1;
    sock->local_addr = local ? local : blank_sockaddr(p, family);
    sock->remote_addr = remote ? remote : blank_sockaddr(p, family);
    // All three flags start true even when addresses are passed in; vkr_socket_accept corrects
    // them afterwards.
    sock->local_port_unknown = true;
    sock->local_interface_unknown = true;
    sock->remote_addr_unknown = true;
    return sock;
}

// Reads an integer option and hides a failure behind fallback, so it suits queries where a
// plausible default is good enough. errno is not reported to the caller.
int int_sockopt(int fd, int level, int name, int fallback)
{
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(fd, level, name, &value, &len) != 0)
        return fallback;
    return value;
}

// Judged by family and type alone; protocol is not consulted. A Unix-domain stream socket
// therefore fails the test, and the TCP options answer VKR_STATUS_NOT_IMPLEMENTED for it.
bool is_tcp(const vkr_socket *sock)
{
    return (sock->family == AF_INET || sock->family == AF_INET6) && sock->type == SOCK_STREAM;
}

// Touches the kernel only. Callers update sock->options themselves, and only after this returns
// VKR_SUCCESS.
vkr_status set_int(vkr_socket *sock, int level, int name, int value)
{
    if (setsockopt(sock->fd, level, name, &value, sizeof(value)) != 0)
        return errno;
    return VKR_SUCCESS;
}

void flag_set(vkr_socket *sock, int32_t opt, bool on)
{
    if (on)
        sock->options |= opt;
    else
        sock->options &= ~opt;
}

// Ties one runtime option bit to the level and name that setsockopt and getsockopt need. Both
// vkr_socket_opt_set and vkr_socket_opt_get go through the table, so an entry added there works in
// both directions.
struct kernel_flag {
    int32_t opt;
    int level;
    int name;
};

/* Boolean options that are a plain setsockopt. */
constexpr kernel_flag kernel_flags[] = {
    {VKR_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
    {VKR_SO_DEBUG, SOL_SOCKET, SO_DEBUG},
    {VKR_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
    {VKR_SO_BROADCAST, SOL_SOCKET, SO_BROADCAST},
};

// Matches the whole value, not single bits: two options combined with | find nothing. Null tells
// the caller to go on to its own switch.
const kernel_flag *find_kernel_flag(int32_t opt)
{
    for (const auto &k : kernel_flags)
        if (k.opt == opt)
            return &k;
    return nullptr;
}

// Picks the level and name by family, since IPv4 and IPv6 have separate freebind options. The
// outputs are written only on success, and IPv6 is supported only where the headers define
// IPV6_FREEBIND.
vkr_status freebind_target(const vkr_socket *sock, int *level, int *name)
{
    if (sock->family == AF_INET) {
        *level = IPPROTO_IP;
        *name = IP_FREEBIND;
        return VKR_SUCCESS;
    }
#ifdef IPV6_FREEBIND
    if (sock->family == AF_INET6) {
        *level = IPPROTO_IPV6;
        *name = IPV6_FREEBIND;
        return VKR_SUCCESS;
    }
#endif
    return VKR_STATUS_NOT_IMPLEMENTED;
}

// Works together with set_nopush through two bits: VKR_TCP_NODELAY says no-delay is on now,
// VKR_RESET_NODELAY says it is to come back when the cork is removed.
vkr_status set_nodelay(vkr_socket *sock, bool on)
{
    // Compares with the cached bit, so asking for the present state costs no system call. This
    // relies on the cache following the kernel, which is why vkr_os_sock_put reads the real
    // setting.
    if (((sock->options & VKR_TCP_NODELAY) != 0) == on)
        return VKR_SUCCESS;
    if (!is_tcp(sock))
        return VKR_STATUS_NOT_IMPLEMENTED;
    if (sock->options & VKR_TCP_NOPUSH) {
        /* Corked: no-delay would push partial frames at once. Remember
         * the wish; uncorking applies it. */
        flag_set(sock, VKR_RESET_NODELAY, on);
        return VKR_SUCCESS;
    }
    vkr_status rv = set_int(sock, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0);
    if (rv == VKR_SUCCESS)
        flag_set(sock, VKR_TCP_NODELAY, on);
    return rv;
}

// Corks or uncorks a TCP socket while keeping no-delay out of the way. Starting with
// VKR_TCP_NODELAY set, corking leaves VKR_TCP_NOPUSH and VKR_RESET_NODELAY; uncorking then leaves
// VKR_TCP_NODELAY alone again.
vkr_status set_nopush(vkr_socket *sock, bool on)
{
    if (((sock->options & VKR_TCP_NOPUSH) != 0) == on)
        return VKR_SUCCESS;
    if (!is_tcp(sock))
        return VKR_STATUS_NOT_IMPLEMENTED;
    vkr_status rv;
    if (on) {
        if (sock->options & VKR_TCP_NODELAY) {
            // No-delay goes off before the cork goes on. Each bit changes only after its own
            // system call succeeded, so an early return leaves options describing the steps
            // already done.
            if ((rv = set_int(sock, IPPROTO_TCP, TCP_NODELAY, 0)) != VKR_SUCCESS)
                return rv;
            flag_set(sock, VKR_TCP_NODELAY, false);
            flag_set(sock, VKR_RESET_NODELAY, true);
        }
        if ((rv = set_int(sock, IPPROTO_TCP, TCP_CORK, 1)) != VKR_SUCCESS)
            return rv;
        flag_set(sock, VKR_TCP_NOPUSH, true);
        return VKR_SUCCESS;
    }
    // Removing the cork makes Linux send any partial frame it was holding back. No-delay is
    // restored only after that.
    if ((rv = set_int(sock, IPPROTO_TCP, TCP_CORK, 0)) != VKR_SUCCESS)
        return rv;
    flag_set(sock, VKR_TCP_NOPUSH, false);
    if (sock->options & VKR_RESET_NODELAY) {
        if ((rv = set_int(sock, IPPROTO_TCP, TCP_NODELAY, 1)) != VKR_SUCCESS)
            return rv;
        flag_set(sock, VKR_RESET_NODELAY, false);
        flag_set(sock, VKR_TCP_NODELAY, true);
    }
    return VKR_SUCCESS;
}

/* Refresh the local address from the kernel when bind left it open. */
vkr_status local_addr_fetch(vkr_socket *sock)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getsockname(sock->fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return errno;
    char *hostname = sock->local_addr->hostname;
    vkr_net::sockaddr_from_kernel(sock->local_addr, reinterpret_cast<struct sockaddr *>(&ss), len);
    sock->local_addr->hostname = hostname;
    sock->local_port_unknown = false;
    sock->local_interface_unknown = false;
    return VKR_SUCCESS;
}

vkr_status remote_addr_fetch(vkr_socket *sock)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    if (getpeername(sock->fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return errno;
    vkr_net::sockaddr_from_kernel(sock->remote_addr, reinterpret_cast<struct sockaddr *>(&ss), len);
    sock->remote_addr_unknown = false;
    return VKR_SUCCESS;
}

} // namespace

extern "C" {

// Makes the descriptor and its object and hands both to cont, whose cleanup closes the descriptor.
// AF_UNSPEC tries IPv6 first and falls back to IPv4 on any error; the object records the family
// that worked. On failure *new_sock is null.
vkr_status vkr_socket_create(vkr_socket **new_sock, int family, int type, int protocol,
                             vkr_pool *cont)
{
    if (!new_sock || !cont)
        return EINVAL;
    *new_sock = nullptr;
    /* Creation flags in the type are honoured, not kept as part of it. */
    const bool nonblocking = (type & SOCK_NONBLOCK) != 0;
    // The bare type is what gets stored, because is_tcp compares it with SOCK_STREAM and would
    // fail with flag bits left in. Close-on-exec is then added for each new socket, whether asked
    // for or not.
    type &= ~(SOCK_NONBLOCK | SOCK_CLOEXEC);
    const int create_type = type | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    int actual_family = family == AF_UNSPEC ? AF_INET6 : family;
    int fd = socket(actual_family, create_type, protocol);
    if (fd < 0 && family == AF_UNSPEC) {
        actual_family = AF_INET;
        fd = socket(actual_family, create_type, protocol);
    }
    if (fd < 0)
        return errno;
    // Protocol 0 lets the kernel choose, so the real one is read back: AF_INET with SOCK_STREAM
    // and 0 ends up stored as IPPROTO_TCP, which is 6. If the query fails the requested value is
    // kept.
    int actual_protocol = int_sockopt(fd, SOL_SOCKET, SO_PROTOCOL, protocol);
    vkr_socket *sock = alloc_socket(cont, fd, actual_family, type, actual_protocol);
    // The kernel already created the descriptor non-blocking, so only the cached fields need to
    // follow: timeout 0 stands for never waiting.
    if (nonblocking) {
        sock->nonblocking = true;
        sock->timeout = 0;
    }
    vkr_pool_cleanup_register(cont, sock, socket_cleanup, socket_child_cleanup);
    *new_sock = sock;
    return VKR_SUCCESS;
}

// Ends one or both directions of the connection but keeps the descriptor open; vkr_socket_close is
// still needed to release it.
vkr_status vkr_socket_shutdown(vkr_socket *thesocket, int how)
{
    if (!thesocket)
        return EINVAL;
    if (shutdown(thesocket->fd, how) != 0)
        return errno;
    return VKR_SUCCESS;
}

// Runs socket_cleanup through the pool rather than calling close directly, so the pool's
// registration is dealt with as well. The object itself stays in pool memory, with fd at -1.
vkr_status vkr_socket_close(vkr_socket *thesocket)
{
    if (!thesocket)
        return EINVAL;
    return vkr_pool_cleanup_run(thesocket->pool, thesocket, socket_cleanup);
}

// Binds, then stores a private copy of the address with its strings duplicated into the socket's
// pool, so the caller's sa need not outlive the call. If bind fails the old local address stays.
vkr_status vkr_socket_bind(vkr_socket *sock, vkr_sockaddr *sa)
{
    if (!sock || !sa)
        return EINVAL;
    if (bind(sock->fd, reinterpret_cast<const struct sockaddr *>(&sa->sa), sa->salen) != 0)
        return errno;
    sock->local_addr = copy_sockaddr(sock->pool, sa);
    sock->local_addr->hostname = vkr_pstrdup(sock->pool, sa->hostname);
    sock->local_addr->servname = vkr_pstrdup(sock->pool, sa->servname);
    if (sa->family == AF_INET || sa->family == AF_INET6) {
        sock->local_port_unknown = sa->port == 0;
        sock->local_interface_unknown = vkr_sockaddr_is_wildcard(sa) != 0;
    } else {
        // Other families have no port or wildcard to resolve, so the address as given is taken as
        // complete.
        sock->local_port_unknown = false;
        sock->local_interface_unknown = false;
    }
    return VKR_SUCCESS;
}

vkr_status vkr_socket_listen(vkr_socket *sock, int backlog)
{
    if (!sock)
        return EINVAL;
    if (listen(sock->fd, backlog) != 0)
        return errno;
    return VKR_SUCCESS;
}

vkr_status vkr_socket_accept(vkr_socket **new_sock, vkr_socket *sock, vkr_pool *connection_pool)
{
    if (!new_sock || !sock || !connection_pool)
        return EINVAL;
    *new_sock = nullptr;
    struct sockaddr_storage ss;
    socklen_t len;
    /* Linux hands out accepted sockets blocking; ask for the listener's mode. */
    const int flags = SOCK_CLOEXEC | (sock->nonblocking ? SOCK_NONBLOCK : 0);
    int fd;
    for (;;) {
        len = sizeof(ss);
        fd = accept4(sock->fd, reinterpret_cast<struct sockaddr *>(&ss), &len, flags);
        if (fd >= 0)
            break;
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && sock->timeout > 0) {
            vkr_status rv = vkr_net::wait_for_io(sock, true);
            if (rv != VKR_SUCCESS)
                return rv;
            continue;
        }
        return errno;
    }

    vkr_sockaddr *local = copy_sockaddr(connection_pool, sock->local_addr);
    local->hostname = nullptr;
    local->servname = nullptr;
    vkr_sockaddr *remote = blank_sockaddr(connection_pool, sock->family);
    if (len > 0)
        vkr_net::sockaddr_from_kernel(remote, reinterpret_cast<struct sockaddr *>(&ss), len);
    vkr_socket *ns =
        alloc_socket(connection_pool, fd, sock->family, sock->type, sock->protocol, local, remote);
    ns->timeout = sock->timeout;
    ns->nonblocking = sock->nonblocking;
    ns->options = sock->options & inherited_options;
    ns->remote_addr_unknown = len == 0;
    ns->local_port_unknown = sock->local_port_unknown;
    /* A wildcard listener does not tell which local address was reached. */
    ns->local_interface_unknown =
        sock->local_interface_unknown || vkr_sockaddr_is_wildcard(sock->local_addr);
    vkr_pool_cleanup_register(connection_pool, ns, socket_cleanup, socket_child_cleanup);
    *new_sock = ns;
    return VKR_SUCCESS;
}

// Connects, waiting up to the socket's timeout where one is set. A caller with timeout 0 gets
// EINPROGRESS and may call again later; EALREADY means the attempt is still running, and EISCONN
// is taken as success. The remote address is recorded only once the connection stands.
vkr_status vkr_socket_connect(vkr_socket *sock, vkr_sockaddr *sa)
{
    if (!sock || !sa)
        return EINVAL;
    int rc = connect(sock->fd, reinterpret_cast<const struct sockaddr *>(&sa->sa), sa->salen);
    if (rc != 0) {
        int err = errno;
        if (err == EINTR || err == EINPROGRESS || err == EALREADY) {
            /* EINTR leaves the connection going on in the background. */
            if (sock->timeout == 0)
                return err == EINTR ? EINPROGRESS : err;
            // Becoming writable shows that the attempt has ended, not how. SO_ERROR below gives
            // the result, with 0 for success.
            vkr_status rv = vkr_net::wait_fd(sock->fd, POLLOUT, sock->timeout);
            if (rv != VKR_SUCCESS)
                return rv;
            int soerr = 0;
            socklen_t len = sizeof(soerr);
            if (getsockopt(sock->fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0)
                return errno;
            if (soerr != 0)
                return soerr;
        } else if (err != EISCONN) {
            /* EISCONN: an earlier non-blocking attempt has completed. */
            return err;
        }
    }
    sock->remote_addr = copy_sockaddr(sock->pool, sa);
    sock->remote_addr->hostname = vkr_pstrdup(sock->pool, sa->hostname);
    sock->remote_addr->servname = vkr_pstrdup(sock->pool, sa->servname);
    sock->remote_addr_unknown = false;
    return VKR_SUCCESS;
}

// Tells whether the peer has finished sending, without waiting and without consuming data. Unread
// bytes count as not at end, even if the peer has already closed.
vkr_status vkr_socket_atreadeof(vkr_socket *sock, int *atreadeof)
{
    if (!sock || !atreadeof)
        return EINVAL;
    *atreadeof = 0;
    struct pollfd pfd = {sock->fd, POLLIN, 0};
    int rc;
    do {
        rc = poll(&pfd, 1, 0);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0)
        return errno;
    // Nothing to report means no data and no end of stream yet, so *atreadeof stays 0.
    if (rc == 0)
        return VKR_SUCCESS;
    if (pfd.revents & POLLNVAL)
        return EBADF;
    char c;
    ssize_t n;
    do {
        // MSG_PEEK leaves the byte for the next real read. MSG_DONTWAIT keeps a blocking socket
        // from hanging if the readiness poll reported has gone by now.
        n = recv(sock->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        *atreadeof = 1;
        return VKR_SUCCESS;
    }
    if (n > 0)
        return VKR_SUCCESS;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
        return VKR_SUCCESS;
    if (errno == ECONNRESET) {
        /* A reset peer has nothing more to say either. */
        *atreadeof = 1;
        return VKR_SUCCESS;
    }
    return errno;
}

vkr_status vkr_socket_input_waiting(vkr_socket *sock, int *waiting)
{
    if (!sock || !waiting)
        return EINVAL;
    *waiting = 0;
    char c;
    ssize_t n;
    do {
        n = recv(sock->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n > 0)
        *waiting = 1;
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK)
        return VKR_SUCCESS;
    return errno;
}

// Tries the table of plain flags first, then the options needing special care. Most options treat
// on as a boolean; the buffer sizes and VKR_TCP_DEFER_ACCEPT pass its value through to the kernel.
vkr_status vkr_socket_opt_set(vkr_socket *sock, int32_t opt, int32_t on)
{
    if (!sock)
        return EINVAL;
    const bool enable = on != 0;
    if (const kernel_flag *k = find_kernel_flag(opt)) {
        vkr_status rv = set_int(sock, k->level, k->name, enable ? 1 : 0);
        if (rv == VKR_SUCCESS)
            flag_set(sock, opt, enable);
        return rv;
    }
    vkr_status rv;
    switch (opt) {
    case VKR_SO_NONBLOCK:
        /* Non-blocking means "never wait": timeout 0. A socket that had a
         * positive timeout already is non-blocking and keeps it. */
        if (enable)
            return sock->timeout < 0 ? vkr_socket_timeout_set(sock, 0) : VKR_SUCCESS;
        // Switching non-blocking off also discards a positive timeout: a socket with timeout 5000
        // ends up at -1, blocking without limit.
        return sock->timeout >= 0 ? vkr_socket_timeout_set(sock, -1) : VKR_SUCCESS;
    case VKR_SO_SNDBUF:
    case VKR_SO_RCVBUF:
        rv = set_int(sock, SOL_SOCKET, opt == VKR_SO_SNDBUF ? SO_SNDBUF : SO_RCVBUF, on);
        // The bit records only that a size was set, even for a value of 0. The size itself is not
        // cached; vkr_socket_opt_get asks the kernel.
        if (rv == VKR_SUCCESS)
            flag_set(sock, opt, true);
        return rv;
    case VKR_SO_LINGER: {
        struct linger li;
        li.l_onoff = enable ? 1 : 0;
        li.l_linger = linger_seconds;
        if (setsockopt(sock->fd, SOL_SOCKET, SO_LINGER, &li, sizeof(li)) != 0)
            return errno;
        flag_set(sock, opt, enable);
        return VKR_SUCCESS;
    }
    case VKR_SO_FREEBIND: {
        int level, name;
        if ((rv = freebind_target(sock, &level, &name)) != VKR_SUCCESS)
            return rv;
        rv = set_int(sock, level, name, enable ? 1 : 0);
        if (rv == VKR_SUCCESS)
            flag_set(sock, opt, enable);
        return rv;
    }
    case VKR_TCP_NODELAY:
        return set_nodelay(sock, enable);
    case VKR_TCP_NOPUSH:
        return set_nopush(sock, enable);
    case VKR_TCP_DEFER_ACCEPT:
        if (!is_tcp(sock))
            return VKR_STATUS_NOT_IMPLEMENTED;
        // Here on is a number of seconds, not a flag, so a negative value is refused before it
        // reaches the kernel. 0 turns the option off and clears the bit.
        if (on < 0)
            return EINVAL;
        rv = set_int(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, on);
        if (rv == VKR_SUCCESS)
            flag_set(sock, opt, enable);
        return rv;
    case VKR_IPV6_V6ONLY:
        if (sock->family != AF_INET6)
            return VKR_STATUS_NOT_IMPLEMENTED;
        rv = set_int(sock, IPPROTO_IPV6, IPV6_V6ONLY, enable ? 1 : 0);
        if (rv == VKR_SUCCESS)
            flag_set(sock, opt, enable);
        return rv;
    // These bits are runtime bookkeeping with no kernel counterpart, so no system call is made.
    case VKR_SO_DISCONNECTED:
    case VKR_RESET_NODELAY:
    case VKR_INCOMPLETE_WRITE:
        flag_set(sock, opt, enable);
        return VKR_SUCCESS;
    case VKR_INCOMPLETE_READ:
        /* Only meaningful with a wait to do before the read. */
        flag_set(sock, opt, enable && sock->timeout > 0);
        return VKR_SUCCESS;
    default:
        return VKR_STATUS_NOT_IMPLEMENTED;
    }
}

vkr_status vkr_socket_opt_get(vkr_socket *sock, int32_t opt, int32_t *on)
{
    if (!sock || !on)
        return EINVAL;
    /* Kernel state is asked from the kernel: an accepted or wrapped socket
     * may carry settings the runtime never made. */
    int level = 0, name = 0;
    if (const kernel_flag *k = find_kernel_flag(opt)) {
        level = k->level;
        name = k->name;
    } else {
        switch (opt) {
        // Answered from the cache. It also reports 1 for a socket with a positive timeout, because
        // such a socket has a non-blocking descriptor.
        case VKR_SO_NONBLOCK:
            *on = sock->nonblocking ? 1 : 0;
            return VKR_SUCCESS;
        case VKR_SO_SNDBUF:
            level = SOL_SOCKET;
            name = SO_SNDBUF;
            break;
        case VKR_SO_RCVBUF:
            level = SOL_SOCKET;
            name = SO_RCVBUF;
            break;
        case VKR_SO_LINGER: {
            struct linger li {};
            socklen_t len = sizeof(li);
            if (getsockopt(sock->fd, SOL_SOCKET, SO_LINGER, &li, &len) != 0)
                return errno;
            *on = li.l_onoff ? 1 : 0;
            return VKR_SUCCESS;
        }
        case VKR_SO_FREEBIND: {
            vkr_status rv = freebind_target(sock, &level, &name);
            if (rv != VKR_SUCCESS)
                return rv;
            break;
        }
        case VKR_TCP_NODELAY:
        case VKR_TCP_NOPUSH:
        case VKR_TCP_DEFER_ACCEPT:
            if (!is_tcp(sock))
                return VKR_STATUS_NOT_IMPLEMENTED;
            level = IPPROTO_TCP;
            name = opt == VKR_TCP_NODELAY  ? TCP_NODELAY
                   : opt == VKR_TCP_NOPUSH ? TCP_CORK
                                           : TCP_DEFER_ACCEPT;
            break;
        case VKR_IPV6_V6ONLY:
            if (sock->family != AF_INET6)
                return VKR_STATUS_NOT_IMPLEMENTED;
            level = IPPROTO_IPV6;
            name = IPV6_V6ONLY;
            break;
        case VKR_SO_DISCONNECTED:
        case VKR_RESET_NODELAY:
        case VKR_INCOMPLETE_READ:
        case VKR_INCOMPLETE_WRITE:
            *on = (sock->options & opt) ? 1 : 0;
            return VKR_SUCCESS;
        default:
            return VKR_STATUS_NOT_IMPLEMENTED;
        }
    }
    int value = 0;
    socklen_t len = sizeof(value);
    if (getsockopt(sock->fd, level, name, &value, &len) != 0)
        return errno;
    // Three options return a quantity and are passed on as the kernel gives it; Linux doubles a
    // buffer size when it is set, so the value read back can differ from the one asked for. All
    // others are reduced to 0 or 1.
    const bool valued = opt == VKR_SO_SNDBUF || opt == VKR_SO_RCVBUF || opt == VKR_TCP_DEFER_ACCEPT;
    *on = valued ? value : (value != 0 ? 1 : 0);
    return VKR_SUCCESS;
}

vkr_status vkr_socket_timeout_set(vkr_socket *sock, vkr_interval_time t)
{
    if (!sock)
        return EINVAL;
    const bool want_nonblocking = t >= 0;
    if (want_nonblocking != sock->nonblocking) {
        vkr_status rv = vkr_descriptor::set_nonblocking(sock->fd, want_nonblocking);
        if (rv != VKR_SUCCESS)
            return rv;
        sock->nonblocking = want_nonblocking;
    }
    /* Without a timeout there is no wait to do ahead of a read. */
    if (t <= 0)
        sock->options &= ~VKR_INCOMPLETE_READ;
    sock->timeout = t;
    return VKR_SUCCESS;
}

vkr_status vkr_socket_timeout_get(vkr_socket *sock, vkr_interval_time *t)
{
    if (!sock || !t)
        return EINVAL;
    *t = sock->timeout;
    return VKR_SUCCESS;
}

// Reports whether the read position stands at the out-of-band mark. *atmark is written only on
// success.
vkr_status vkr_socket_atmark(vkr_socket *sock, int *atmark)
{
    if (!sock || !atmark)
        return EINVAL;
    int mark = 0;
    if (ioctl(sock->fd, SIOCATMARK, &mark) != 0)
        return errno;
    *atmark = mark != 0;
    return VKR_SUCCESS;
}

vkr_status vkr_socket_accept_filter(vkr_socket *sock, char *name, char *args)
{
    (void)sock;
    (void)name;
    (void)args;
    /* Linux has no accept filters; deferred accept is VKR_TCP_DEFER_ACCEPT. */
    return VKR_STATUS_NOT_IMPLEMENTED;
}

// Returns the socket's own address object, not a copy, so callers must not free it and it lives as
// long as the socket's pool. The kernel is asked only while an unknown flag is set; later calls
// use the stored address. *sa is null on a failed lookup.
vkr_status vkr_socket_addr_get(vkr_sockaddr **sa, vkr_interface_e which, vkr_socket *sock)
{
    if (!sa || !sock)
        return EINVAL;
    *sa = nullptr;
    vkr_status rv;
    if (which == VKR_LOCAL) {
        if (sock->local_port_unknown || sock->local_interface_unknown) {
            if ((rv = local_addr_fetch(sock)) != VKR_SUCCESS)
                return rv;
        }
        *sa = sock->local_addr;
        return VKR_SUCCESS;
    }
    if (which == VKR_REMOTE) {
        if (sock->remote_addr_unknown) {
            if ((rv = remote_addr_fetch(sock)) != VKR_SUCCESS)
                return rv;
        }
        *sa = sock->remote_addr;
        return VKR_SUCCESS;
    }
    return EINVAL;
}

vkr_status vkr_socket_type_get(vkr_socket *sock, int *type)
{
    if (!sock || !type)
        return EINVAL;
    *type = sock->type;
    return VKR_SUCCESS;
}

vkr_status vkr_socket_protocol_get(vkr_socket *sock, int *protocol)
{
    if (!sock || !protocol)
        return EINVAL;
    *protocol = sock->protocol;
    return VKR_SUCCESS;
}

vkr_pool *vkr_socket_pool_get(const vkr_socket *thesocket)
{
    return thesocket ? thesocket->pool : nullptr;
}

// A key that was never set is not an error: the call succeeds with *data null, which looks the
// same as a stored null pointer.
vkr_status vkr_socket_data_get(void **data, const char *key, vkr_socket *sock)
{
    if (!data || !key || !sock)
        return EINVAL;
    *data = nullptr;
    for (socket_data *d = sock->userdata; d; d = d->next) {
        if (std::strcmp(d->key, key) == 0) {
            *data = d->data;
            break;
        }
    }
    return VKR_SUCCESS;
}

// Attaches a caller's pointer to the socket under a string key. The key is copied into the
// socket's pool, but data is stored as a bare pointer and must stay valid as long as it may be
// fetched.
vkr_status vkr_socket_data_set(vkr_socket *sock, void *data, const char *key,
                               vkr_status (*cleanup)(void *))
{
    if (!sock || !key)
        return EINVAL;
    socket_data *d = sock->userdata;
    // An existing key keeps its node and gets the new pointer; only a new key adds a node, at the
    // head of the list. This keeps keys unique, so vkr_socket_data_get can stop at the first
    // match.
    while (d && std::strcmp(d->key, key) != 0)
        d = d->next;
    if (!d) {
        d = static_cast<socket_data *>(vkr_palloc(sock->pool, sizeof(socket_data)));
        d->key = vkr_pstrdup(sock->pool, key);
        d->next = sock->userdata;
        sock->userdata = d;
    }
    d->data = data;
    if (cleanup)
        vkr_pool_cleanup_register(sock->pool, data, cleanup, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

vkr_status vkr_socket_inherit_set(vkr_socket *thesocket)
{
    if (!thesocket)
        return EINVAL;
    if (thesocket->inherit)
        return VKR_SUCCESS;
    int fl = fcntl(thesocket->fd, F_GETFD);
    if (fl < 0 || fcntl(thesocket->fd, F_SETFD, fl & ~FD_CLOEXEC) < 0)
        return errno;
    thesocket->inherit = true;
    vkr_pool_child_cleanup_set(thesocket->pool, thesocket, socket_cleanup, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

vkr_status vkr_socket_inherit_unset(vkr_socket *thesocket)
{
    if (!thesocket)
        return EINVAL;
    if (!thesocket->inherit)
        return VKR_SUCCESS;
    int fl = fcntl(thesocket->fd, F_GETFD);
    if (fl < 0 || fcntl(thesocket->fd, F_SETFD, fl | FD_CLOEXEC) < 0)
        return errno;
    thesocket->inherit = false;
    vkr_pool_child_cleanup_set(thesocket->pool, thesocket, socket_cleanup, socket_child_cleanup);
    return VKR_SUCCESS;
}

// Lends out the raw descriptor; the socket object still owns it and will close it. Changing its
// mode directly would leave the cached nonblocking and options behind.
vkr_status vkr_os_sock_get(vkr_os_sock *thesock, vkr_socket *sock)
{
    if (!thesock || !sock)
        return EINVAL;
    *thesock = sock->fd;
    return VKR_SUCCESS;
}

// Wraps a descriptor made elsewhere, or points an existing object at it when *sock is not null. No
// cleanup is registered here, so a newly made wrapper does not have its descriptor closed by the
// pool by virtue of this call. Reusing an object replaces its old descriptor without closing it.
vkr_status vkr_os_sock_put(vkr_socket **sock, vkr_os_sock *thesock, vkr_pool *cont)
{
    if (!sock || !thesock || !cont)
        return EINVAL;
    const int fd = *thesock;
    // A failed query falls back to an IPv4 stream socket with protocol 0 rather than failing the
    // call.
    int family = int_sockopt(fd, SOL_SOCKET, SO_DOMAIN, AF_INET);
    int type = int_sockopt(fd, SOL_SOCKET, SO_TYPE, SOCK_STREAM);
    int protocol = int_sockopt(fd, SOL_SOCKET, SO_PROTOCOL, 0);
    vkr_socket *s = *sock;
    if (!s) {
        s = alloc_socket(cont, fd, family, type, protocol);
    } else {
        s->fd = fd;
        s->family = family;
        s->type = type;
        s->protocol = protocol;
        // The addresses held so far belong to the previous descriptor, so they are marked unknown
        // and fetched again when asked for. The option bits are cleared for the same reason.
        s->local_port_unknown = true;
        s->local_interface_unknown = true;
        s->remote_addr_unknown = true;
        s->options = 0;
    }
    /* Take the descriptor's state as it is so the cached flags tell the truth. */
    int fl = fcntl(fd, F_GETFL);
    s->nonblocking = fl >= 0 && (fl & O_NONBLOCK);
    // The descriptor shows only blocking or not, so the timeout becomes -1 or 0. A positive one
    // must be set afterwards with vkr_socket_timeout_set.
    s->timeout = s->nonblocking ? 0 : -1;
    if (is_tcp(s)) {
        // set_nodelay and set_nopush return early when the cached bit matches the request. Without
        // these reads, turning off a no-delay or cork set elsewhere would succeed without doing
        // anything.
        if (int_sockopt(fd, IPPROTO_TCP, TCP_NODELAY, 0))
            s->options |= VKR_TCP_NODELAY;
        if (int_sockopt(fd, IPPROTO_TCP, TCP_CORK, 0))
            s->options |= VKR_TCP_NOPUSH;
    }
    *sock = s;
    return VKR_SUCCESS;
}

} // extern "C"
