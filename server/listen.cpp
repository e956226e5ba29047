// Listening sockets: the Listen directive and its companions, taking over
// the previous generation's sockets, binding, the IPv6/IPv4 wildcard pair,
// blocking mode, deferred accept and the close-on-exec cleanup.
#include <cstdlib>
#include <cstring>

#include "vk_core.h"
#include "vk_listen.h"
#include "vk_log.h"
#include "vk_util.h"

// Keeps the list of listening sockets across configuration generations. vk_listen_pre_config sets
// the current list aside, the Listen directives then build a new one, and records for the same
// host and port are moved over with their sockets. vk_setup_listeners must follow: it settles each
// server's protocol, binds what is not yet open, closes the old sockets that were not claimed, and
// applies the accept filters. The records live in the process pool, so they outlast a single
// configuration.
VK_LOG_USE_MODULE(core);

extern "C" {
vk_listener *vk_listeners = nullptr;
int vk_listenbacklog = VK_DEFAULT_LISTENBACKLOG;
}

namespace {

// Holds the previous generation's records between vk_listen_pre_config and open_listeners. What is
// still here at the end is closed.
vk_listener *old_listeners = nullptr;
// Not reset between generations: a value stays until a directive sets another.
int send_buffer_size = 0;
int receive_buffer_size = 0;

constexpr const char open_listeners_key[] = "vk_open_listeners";
constexpr vkr_interval_time deferred_accept_seconds = 30;

// A null host stands for the wildcard, so two nulls match and a null never matches a name.
bool same_host(const char *a, const char *b)
{
    if (!a || !b)
        return !a && !b;
    return strcmp(a, b) == 0;
}

bool is_ipv4_wildcard(const vk_listener *l)
{
    return l->bind_address->family == VKR_INET && vkr_sockaddr_is_wildcard(l->bind_address);
}

bool is_ipv6_wildcard(const vk_listener *l)
{
    return l->bind_address->family == VKR_INET6 && vkr_sockaddr_is_wildcard(l->bind_address);
}

bool same_port(const vk_listener *a, const vk_listener *b)
{
    return a->bind_address->port == b->bind_address->port;
}

// An option the platform does not implement is no failure, so the caller carries on without it.
bool option_failed(vkr_status rv) { return rv != VKR_SUCCESS && rv != VKR_STATUS_NOT_IMPLEMENTED; }

// Take over the previous generation's records for host:port, else resolve
// and create new ones. NULL or the error text.
const char *alloc_listener(vk_process *process, const char *host, vkr_port port,
                           const char *protocol, const void *owner_tag)
{
    bool found = false;
    for (vk_listener **walk = &old_listeners; *walk;) {
        vk_listener *l = *walk;
        if (l->bind_address && l->bind_address->port == port &&
            same_host(l->bind_address->hostname, host)) {
            *walk = l->next;
            l->next = vk_listeners;
            vk_listeners = l;
            // The new Listen line decides what is served here.
            l->protocol_name = vkr_pstrdup(process->pool, protocol);
            found = true;
            continue;
        }
        walk = &l->next;
    }
    if (found) {
        if (vk_listeners->owner_tag != owner_tag)
            return "Cannot define a slave on the same IP:port as a Listener";
        return nullptr;
    }

    vkr_sockaddr *sa = nullptr;
    vkr_status rv = vkr_sockaddr_info_get(&sa, host, VKR_UNSPEC, port, 0, process->pool);
    if (rv != VKR_SUCCESS) {
        vk_log_perror(VK_LOG_CRIT, rv, process->pool,
                      VK_LOGNO(00077) "alloc_listener: failed to set up sockaddr for %s",
                      host ? host : "*");
        return "Listen setup failed";
    }
    vk_listener **tail = &vk_listeners;
    while (*tail)
        tail = &(*tail)->next;
    for (; sa; sa = sa->next) {
        auto *l = static_cast<vk_listener *>(vkr_pcalloc(process->pool, sizeof(vk_listener)));
        l->bind_address = sa;
        l->protocol_name = vkr_pstrdup(process->pool, protocol);
        rv = vkr_socket_create(&l->socket, sa->family, SOCK_STREAM, 0, process->pool);
        if (rv != VKR_SUCCESS) {
            // A system without IPv6 still serves the IPv4 half of a wildcard.
            if (sa->family == VKR_INET6 && !host)
                continue;
            vk_log_perror(VK_LOG_CRIT, rv, process->pool,
                          VK_LOGNO(00078) "alloc_listener: failed to get a socket for %s",
                          host ? host : "*");
            return "Listen setup failed";
        }
        l->owner_tag = owner_tag;
        *tail = l;
        tail = &l->next;
    }
    return nullptr;
}

vkr_status make_sock(vkr_pool *p, vk_listener *l)
{
    vkr_socket *s = l->socket;
    vkr_sockaddr *addr = l->bind_address;
    auto fail = [&](vkr_status rv, int level, const char *what) {
        vk_log_perror(level, rv, p, "%s", what);
        vkr_socket_close(s);
        return rv;
    };
    vkr_status rv = vkr_socket_opt_set(s, VKR_SO_REUSEADDR, 1);
    if (option_failed(rv))
        return fail(
            rv, VK_LOG_CRIT,
            vkr_psprintf(
                p, VK_LOGNO(00067) "make_sock: for address %pI, vkr_socket_opt_set: (SO_REUSEADDR)",
                addr));
    rv = vkr_socket_opt_set(s, VKR_SO_KEEPALIVE, 1);
    if (option_failed(rv))
        return fail(
            rv, VK_LOG_CRIT,
            vkr_psprintf(
                p, VK_LOGNO(00068) "make_sock: for address %pI, vkr_socket_opt_set: (SO_KEEPALIVE)",
                addr));
    if (addr->family == VKR_INET6) {
        rv = vkr_socket_opt_set(s, VKR_IPV6_V6ONLY, 0);
        if (option_failed(rv))
            return fail(
                rv, VK_LOG_CRIT,
                vkr_psprintf(
                    p,
                    VK_LOGNO(00069) "make_sock: for address %pI, vkr_socket_opt_set: (IPV6_V6ONLY)",
                    addr));
    }
    if (send_buffer_size) {
        rv = vkr_socket_opt_set(s, VKR_SO_SNDBUF, send_buffer_size);
        if (option_failed(rv))
            vk_log_perror(VK_LOG_WARNING, rv, p,
                          VK_LOGNO(00070) "make_sock: failed to set SendBufferSize for address "
                                          "%pI, using default",
                          addr);
    }
    if (receive_buffer_size) {
        rv = vkr_socket_opt_set(s, VKR_SO_RCVBUF, receive_buffer_size);
        if (option_failed(rv))
            vk_log_perror(VK_LOG_WARNING, rv, p,
                          VK_LOGNO(00071) "make_sock: failed to set ReceiveBufferSize for address "
                                          "%pI, using default",
                          addr);
    }
    vk_sock_disable_nagle(s);
    rv = vkr_socket_bind(s, addr);
    if (rv != VKR_SUCCESS)
        return fail(
            rv, VK_LOG_STARTUP | VK_LOG_CRIT,
            vkr_psprintf(p, VK_LOGNO(00072) "make_sock: could not bind to address %pI", addr));
    rv = vkr_socket_listen(s, vk_listenbacklog);
    if (rv != VKR_SUCCESS)
        return fail(
            rv, VK_LOG_STARTUP | VK_LOG_ERR,
            vkr_psprintf(
                p, VK_LOGNO(00073) "make_sock: unable to listen for connections on address %pI",
                addr));
    l->is_open = 1;
    l->accept_function = nullptr;
    return VKR_SUCCESS;
}

// Programs the server starts must not hold the listening sockets.
vkr_status close_listeners_on_exec(void *)
{
    vk_close_listeners();
    return VKR_SUCCESS;
}

int open_listeners(vkr_pool *pool)
{
    int opened = 0;
    vk_listener *previous = nullptr;
    for (vk_listener *l = vk_listeners; l;) {
        if (l->is_open) {
            ++opened;
            previous = l;
            l = l->next;
            continue;
        }
        // Bind the IPv6 wildcard before its IPv4 twin, so that the IPv4 one
        // can be seen to be redundant.
        vk_listener *next = l->next;
        if (next && is_ipv4_wildcard(l) && is_ipv6_wildcard(next) && same_port(l, next)) {
            l->next = next->next;
            next->next = l;
            if (previous)
                previous->next = next;
            else
                vk_listeners = next;
            l = next;
            next = l->next;
        }
        if (is_ipv4_wildcard(l) && previous) {
            bool redundant = false;
            for (vk_listener *earlier = vk_listeners; earlier != l; earlier = earlier->next) {
                int v6only = 1;
                if (is_ipv6_wildcard(earlier) && same_port(earlier, l) &&
                    vkr_socket_opt_get(earlier->socket, VKR_IPV6_V6ONLY, &v6only) == VKR_SUCCESS &&
                    v6only == 0) {
                    redundant = true;
                    break;
                }
            }
            if (redundant) {
                // The IPv6 socket takes IPv4-mapped connections as well.
                vkr_socket_close(l->socket);
                previous->next = next;
                l = next;
                continue;
            }
        }
        if (make_sock(pool, l) == VKR_SUCCESS) {
            ++opened;
            previous = l;
            l = next;
            continue;
        }
        if (is_ipv6_wildcard(l) && next && is_ipv4_wildcard(next) && same_port(l, next)) {
            // No IPv6 here: the IPv4 wildcard serves alone.
            l->bind_address->family = VKR_INET;
            if (previous)
                previous->next = next;
            else
                vk_listeners = next;
            l = next;
            continue;
        }
        return -1;
    }

    for (vk_listener *l = old_listeners; l; l = l->next) {
        if (l->is_open) {
            vkr_socket_close(l->socket);
            l->is_open = 0;
        }
    }
    old_listeners = nullptr;

    if (vk_listeners && vk_listeners->next) {
        for (vk_listener *l = vk_listeners; l; l = l->next) {
            if (vkr_socket_opt_set(l->socket, VKR_SO_NONBLOCK, 1) != VKR_SUCCESS) {
                vk_log_perror(VK_LOG_ERR | VK_LOG_STARTUP, 0, pool,
                              VK_LOGNO(00079) "unable to control socket non-blocking status");
                return -1;
            }
        }
    } else if (vk_listeners) {
        if (vkr_socket_opt_set(vk_listeners->socket, VKR_SO_NONBLOCK, 0) != VKR_SUCCESS) {
            vk_log_perror(VK_LOG_ERR | VK_LOG_STARTUP, 0, pool,
                          VK_LOGNO(00079) "unable to control socket non-blocking status");
            return -1;
        }
    }

    void *done = nullptr;
    vkr_pool_userdata_get(&done, open_listeners_key, pool);
    if (!done) {
        vkr_pool_userdata_setn(reinterpret_cast<void *>(1), open_listeners_key, nullptr, pool);
        vkr_pool_cleanup_register(pool, nullptr, vkr_pool_cleanup_null, close_listeners_on_exec);
    }
    return opened > 0 ? 0 : -1;
}

// Both address and port have to match, since the address comparison is made separately from the
// port.
bool server_has_address(const vk_server *s, const vkr_sockaddr *addr)
{
    for (const vk_server_addr *a = s->addresses; a; a = a->next)
        if (a->host_addr && vkr_sockaddr_equal(a->host_addr, addr) && a->host_port == addr->port)
            return true;
    return false;
}

// "Must be >= 512 bytes, or 0": the shared check of the buffer sizes.
const char *set_buffer_size(vk_directive_ctx *ctx, const char *arg, int *target, const char *error)
{
    if (const char *context_error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return context_error;
    const int size = atoi(arg);
    if (size < 512 && size != 0)
        return error;
    *target = size;
    return nullptr;
}

} // namespace

extern "C" {

// Must run before the Listen directives are read; otherwise their records would be parked as old
// ones. The backlog also returns to its default here.
void vk_listen_pre_config(void)
{
    old_listeners = vk_listeners;
    vk_listeners = nullptr;
    vk_listenbacklog = VK_DEFAULT_LISTENBACKLOG;
}

void vk_sock_disable_nagle(vkr_socket *s)
{
    const vkr_status rv = vkr_socket_opt_set(s, VKR_TCP_NODELAY, 1);
    if (rv != VKR_SUCCESS)
        vk_log_error(VK_LOG_WARNING, rv, nullptr,
                     VK_LOGNO(00542) "vkr_socket_opt_set: (TCP_NODELAY)");
}

void vk_apply_accept_filter(vkr_pool *, vk_listener *l, vk_server *s)
{
    const char *protocol = l->protocol_name;
    if (!protocol)
        protocol = vk_get_server_protocol(s);
    const vk_core_server_config *conf = vk_core_server_conf(s);
    const char *filter =
        protocol && conf->accept_filters ? vkr_table_get(conf->accept_filters, protocol) : nullptr;
    if (!filter || strcmp(filter, "none") == 0)
        return;
    const vkr_status rv =
        vkr_socket_opt_set(l->socket, VKR_TCP_DEFER_ACCEPT, deferred_accept_seconds);
    if (option_failed(rv))
        vk_log_error(VK_LOG_WARNING, rv, s,
                     VK_LOGNO(00076) "Failed to enable VKR_TCP_DEFER_ACCEPT");
}

// Returns the number of listeners, or 0 if opening them failed.
int vk_setup_listeners(vk_server *s)
{
    for (vk_server *ls = s; ls; ls = ls->next) {
        // A server without a protocol takes that of the first listener matching one of its
        // addresses, or "http". This comes before the accept filters, which may fall back on the
        // server's protocol.
        if (vk_get_server_protocol(ls))
            continue;
        const char *found = nullptr;
        for (const vk_server_addr *a = ls->addresses; a && !found; a = a->next)
            for (const vk_listener *l = vk_listeners; l && !found; l = l->next)
                if (a->host_addr && vkr_sockaddr_equal(l->bind_address, a->host_addr) &&
                    l->bind_address->port == a->host_port)
                    found = l->protocol_name;
        vk_set_server_protocol(ls, found ? found : "http");
    }

    if (open_listeners(s->process->pool) != 0)
        return 0;

    int count = 0;
    for (vk_listener *l = vk_listeners; l; l = l->next) {
        ++count;
        // The first server with exactly this address supplies the filter settings. If none has it,
        // as with a wildcard listener no server names, the main server does.
        vk_server *chosen = s;
        for (vk_server *ls = s; ls; ls = ls->next)
            if (server_has_address(ls, l->bind_address)) {
                chosen = ls;
                break;
            }
        vk_apply_accept_filter(s->process->pool, l, chosen);
    }
    return count;
}

// Closes the sockets but keeps the records. The cleared flag makes a second call harmless.
void vk_close_listeners(void)
{
    for (vk_listener *l = vk_listeners; l; l = l->next) {
        if (l->is_open) {
            vkr_socket_close(l->socket);
            l->is_open = 0;
        }
    }
}

// Closes the open listeners that do not carry the tag. The result counts those that do, whether
// open or not.
int vk_close_selected_listeners(const void *tag)
{
    int carrying = 0;
    for (vk_listener *l = vk_listeners; l; l = l->next) {
        if (l->owner_tag == tag) {
            ++carrying;
        } else if (l->is_open) {
            vkr_socket_close(l->socket);
            l->is_open = 0;
        }
    }
    return carrying;
}

const char *vk_set_listener(vk_directive_ctx *ctx, void *, int argc, char *const argv[])
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    if (argc < 1 || argc > 2)
        return "Listen requires 1 or 2 arguments.";
    char *host = nullptr, *scope_id = nullptr;
    vkr_port port = 0;
    if (vkr_parse_addr_port(&host, &scope_id, &port, argv[0], ctx->pool) != VKR_SUCCESS)
        return "Invalid address or port";
    if (host && strcmp(host, "*") == 0)
        host = nullptr;
    if (scope_id)
        return "Scope id is not supported";
    if (!port)
        return "Port must be specified";
    const char *protocol;
    if (argc == 2) {
        char *lower = vkr_pstrdup(ctx->pool, argv[1]);
        vk_str_tolower(lower);
        protocol = lower;
    } else {
        protocol = port == 443 ? "https" : "http";
    }
    vk_process *process = ctx->server->process;
    return alloc_listener(process, host ? vkr_pstrdup(process->pool, host) : nullptr, port,
                          protocol, nullptr);
}

const char *vk_set_listenbacklog(vk_directive_ctx *ctx, void *, const char *arg)
{
    if (const char *error = vk_check_cmd_context(ctx, VK_NOT_IN_VIRTUALHOST))
        return error;
    const int backlog = atoi(arg);
    if (backlog < 1)
        return "ListenBacklog must be > 0";
    vk_listenbacklog = backlog;
    return nullptr;
}

const char *vk_set_send_buffer_size(vk_directive_ctx *ctx, void *, const char *arg)
{
    return set_buffer_size(ctx, arg, &send_buffer_size,
                           "SendBufferSize must be >= 512 bytes, or 0 for system default.");
}

const char *vk_set_receive_buffer_size(vk_directive_ctx *ctx, void *, const char *arg)
{
    return set_buffer_size(ctx, arg, &receive_buffer_size,
                           "ReceiveBufferSize must be >= 512 bytes, or 0 for system default.");
}

} // extern "C"
