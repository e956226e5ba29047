// Connection records: creating one for an accepted socket, preparing its
// socket and network filters, and closing it with a lingering close.
#include "vk_connection.h"
#include "vk_hooks.h"
#include "vk_module.h"

// Turns an accepted socket into a connection record, attaches the network filters to it and later
// closes it so that the client can still read the last response. vk_core_pre_connection puts the
// socket in the core slot of module_data, and the closing code fetches it from there, so a
// connection that never got that far has no socket to close here. Closing runs in three steps:
// flush the filters, shut down the write side, then read and drop input for a limited time.
VK_LOG_USE_MODULE(core);

namespace {

// Installed by the scoreboard before any worker runs; read-only afterwards.
const vk_conn_scoreboard *conn_scoreboard = nullptr;

// Does nothing without a handle, a scoreboard or a callback, so callers need no checks of their
// own.
void report_status(vk_sb_handle *sbh, int status)
{
    if (sbh && conn_scoreboard && conn_scoreboard->update_child_status)
        conn_scoreboard->update_child_status(sbh, status, nullptr);
}

// This limits each single wait for data, while the two below limit the whole drain. A client
// sending one byte per second never hits this limit, only the deadline.
constexpr vkr_interval_time linger_read_timeout = 2 * VKR_USEC_PER_SEC;
constexpr vkr_interval_time short_linger_time = 2 * VKR_USEC_PER_SEC;
constexpr vkr_interval_time max_linger_time = 30 * VKR_USEC_PER_SEC;

// A client that expected the connection to stay open may have sent its
// next request after our last read; closing over unread bytes resets the
// connection and throws away the answer still queued for sending.
bool unread_input_waits(const vk_conn *c, vkr_socket *csd)
{
    if (c->peer_sends_no_more)
        return false;
    int waiting = 0;
    return vkr_socket_input_waiting(csd, &waiting) != VKR_SUCCESS || waiting;
}

} // namespace

extern "C" {

void vk_set_conn_scoreboard(const vk_conn_scoreboard *sb) { conn_scoreboard = sb; }

const vk_conn_scoreboard *vk_get_conn_scoreboard(void) { return conn_scoreboard; }

// Owns the socket when it fails: both error paths close csd and return null, so the caller must
// not close it again.
vk_conn *vk_core_create_conn(vkr_pool *ptrans, vk_server *server, vkr_socket *csd, long conn_id,
                             vk_sb_handle *sbh, vkr_bucket_allocator *alloc)
{
    auto *c = static_cast<vk_conn *>(vkr_pcalloc(ptrans, sizeof(vk_conn)));
    report_status(sbh, VK_SB_BUSY_READ);
    c->module_data = vk_create_conn_config(ptrans);
    c->notes = vkr_table_make(ptrans, 5);
    c->pool = ptrans;

    vkr_status rv = vkr_socket_addr_get(&c->local_address, VKR_LOCAL, csd);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_INFO, rv, server, VK_LOGNO(00137) "vkr_socket_addr_get(VKR_LOCAL)");
        vkr_socket_close(csd);
        return nullptr;
    }
    vkr_sockaddr_ip_get(&c->local_ip_text, c->local_address);
    rv = vkr_socket_addr_get(&c->peer_address, VKR_REMOTE, csd);
    if (rv != VKR_SUCCESS) {
        vk_log_error(VK_LOG_INFO, rv, server, VK_LOGNO(00138) "vkr_socket_addr_get(VKR_REMOTE)");
        vkr_socket_close(csd);
        return nullptr;
    }
    vkr_sockaddr_ip_get(&c->peer_ip_text, c->peer_address);

    c->home_server = server;
    c->conn_id = conn_id;
    c->sb_handle = sbh;
    c->bucket_allocator = alloc;
    c->needs_sync_input = 0;
    return c;
}

// Failed socket options are only logged, and the connection goes on without them.
int vk_core_pre_connection(vk_conn *c, vkr_socket *csd)
{
    // Responses are written whole; waiting for more would only add delay.
    vkr_status rv = vkr_socket_opt_set(csd, VKR_TCP_NODELAY, 1);
    if (rv != VKR_SUCCESS && !vkr_status_is_not_implemented(rv))
        vk_log_cerror(VK_LOG_DEBUG, rv, c, VK_LOGNO(00139) "vkr_socket_opt_set(VKR_TCP_NODELAY)");
    rv = vkr_socket_timeout_set(csd, c->home_server->timeout);
    if (rv != VKR_SUCCESS)
        vk_log_cerror(VK_LOG_DEBUG, rv, c, VK_LOGNO(00140) "vkr_socket_timeout_set");

    // Both filters share this one context, which lives as long as the connection's pool.
    auto *net = static_cast<vk_core_net *>(vkr_pcalloc(c->pool, sizeof(vk_core_net)));
    net->client_socket = csd;
    net->conn = c;
    vk_set_core_module_config(c->module_data, csd);
    vk_add_input_filter("CORE_IN", net, nullptr, c);
    vk_add_output_filter("CORE", net, nullptr, c);
    return VK_DONE;
}

vkr_status vk_core_insert_network_bucket(vk_conn *c, vkr_brigade *bb, vkr_socket *socket)
{
    vkr_brigade_insert_tail(bb, vkr_bucket_socket_create(socket, c->bucket_allocator));
    return VKR_SUCCESS;
}

vkr_socket *vk_get_conn_socket(vk_conn *c)
{
    if (!c || !c->module_data)
        return nullptr;
    return static_cast<vkr_socket *>(vk_get_core_module_config(c->module_data));
}

vkr_status vk_flush_conn(vk_conn *c)
{
    vkr_brigade *bb = vkr_brigade_create(c->pool, c->bucket_allocator);
    vkr_brigade_insert_tail(bb, vkr_bucket_flush_create(c->bucket_allocator));
    vkr_brigade_insert_tail(bb, vk_bucket_eoc_create(c->bucket_allocator));
    const vkr_status rv = vk_pass_brigade(c->out_filters, bb);
    vkr_brigade_destroy(bb);
    return rv;
}

int vk_start_lingering_close(vk_conn *c)
{
    vkr_socket *csd = vk_get_conn_socket(c);
    if (!csd)
        return 1;
    report_status(c->sb_handle, VK_SB_CLOSING);
    vk_flush_conn(c);
    // Lingering is for a client that may still be sending; one that
    // cannot (it closed, or all it sent was read) is closed at once.
    if (c->is_aborted || (vk_core_input_settled(c) && !unread_input_waits(c, csd)) ||
        vkr_socket_shutdown(csd, VKR_SHUTDOWN_WRITE) != VKR_SUCCESS || c->is_aborted) {
        vkr_socket_close(csd);
        return 1;
    }
    return 0;
}

void vk_lingering_close(vk_conn *c)
{
    if (vk_start_lingering_close(c))
        return;
    vkr_socket *csd = vk_get_conn_socket(c);
    // Read until the client closes (or stops talking) so that it sees our
    // last bytes rather than a reset caused by data it was still sending.
    vkr_socket_timeout_set(csd, linger_read_timeout);
    vkr_socket_opt_set(csd, VKR_INCOMPLETE_READ, 1);
    char discard[512];
    vkr_time deadline = 0;
    for (;;) {
        size_t n = sizeof(discard);
        if (vkr_socket_recv(csd, discard, &n) != VKR_SUCCESS || n == 0)
            break;
        const vkr_time now = vkr_time_now();
        if (deadline == 0) {
            deadline = now + (vkr_table_get(c->notes, "short-lingering-close") ? short_linger_time
                                                                               : max_linger_time);
        } else if (now >= deadline) {
            break;
        }
    }
    vkr_socket_close(csd);
}

} // extern "C"
