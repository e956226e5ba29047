// Connection states of the event child.
//
// A worker runs a connection while there is work: it reads and handles
// requests through process_connection and writes what the network takes
// without blocking. Whenever the connection only waits (for the next
// request, for the socket to take more output, for the client to close
// during lingering close) the worker hands it to the listener's pollset and
// one of four timeout queues and is free again. The listener gives it back
// to a worker when the socket is ready, and closes it when its queue's time
// is up. A kept-alive connection of a quick client waits a moment in the
// quick set (quick_set.cpp) first, where a leading worker may take it
// without the listener.
#include <cstddef>
#include <sys/ioctl.h>

#include "event_conn.h"
#include "quick_set.h"
#include "vk_connection.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_module.h"
#include "vk_vhost.h"

VK_LOG_USE_MODULE(mpm_event);

namespace vk_event {

child_state child;

namespace {

constexpr vkr_interval_time linger_timeout = 30 * VKR_USEC_PER_SEC;
constexpr vkr_interval_time short_linger_timeout = 2 * VKR_USEC_PER_SEC;
constexpr size_t drain_chunk = 2048;
// Bytes of the connection's pool for its bucket allocator: room for the
// small blocks a request of static content needs at once, small enough
// that the connection's own block stays one page (transaction_pool).
constexpr size_t bucket_region = 1024;
// A peer that keeps sending during lingering close must not keep the
// listener to itself; the rest waits for the next poll.
constexpr int drain_reads_per_event = 16;

// Runs when the connection's pool is cleared, whoever clears it. The
// lingering and suspended counts drop before the open count, so that
// nobody reads more lingering connections than open ones.
vkr_status decrement_connection_count(void *data)
{
    const auto *cs = static_cast<const conn_state_record *>(data);
    switch (cs->pub.state) {
    case VK_CS_SUSPENDED:
        child.suspended_count.fetch_sub(1);
        break;
    case VK_CS_LINGER_NORMAL:
    case VK_CS_LINGER_SHORT:
        child.lingering_count.fetch_sub(1);
        break;
    default:
        break;
    }
    child.connection_count.fetch_sub(1);
    return VKR_SUCCESS;
}

// The client, request line and virtual host in the worker's record change
// only with a request: they tell of the last one this worker read, also
// while it goes on with the connection's writing or closing, or takes up
// a kept-alive connection whose next request it has not read yet.
void report_worker(conn_state_record *cs, int status)
{
    vk_update_child_status(&cs->sbh, status, nullptr);
}

// A worker's record counts the requests and bytes of the connection it
// serves, and is cleared when the worker is idle again; a connection that
// moves between workers takes its counts along.
void take_conn_counts(const conn_state_record *cs)
{
    if (!vk_extended_status)
        return;
    if (vk_scoreboard_worker *ws = vk_get_scoreboard_worker(&cs->sbh)) {
        ws->conn_requests = cs->sb_conn_requests;
        ws->conn_bytes_sent = cs->sb_conn_bytes;
    }
}

// Worker, before it lets the connection go.
void keep_conn_counts(conn_state_record *cs)
{
    if (!vk_extended_status)
        return;
    if (const vk_scoreboard_worker *ws = vk_get_scoreboard_worker(&cs->sbh)) {
        cs->sb_conn_requests = ws->conn_requests;
        cs->sb_conn_bytes = ws->conn_bytes_sent;
    }
}

// Worker: from here on the listener owns the record. The scoreboard handle
// names this worker, so it is cleared first: whatever runs for the
// connection later runs in another thread.
vkr_status hand_over_until(conn_state_record *cs, timeout_queue *q, vkr_time expires_at,
                           int16_t events)
{
    cs->conn->sb_handle = nullptr;
    cs->poll_entry.reqevents = events;
    mutex_hold lock(child.timeout_mutex);
    timeout_queue_append(q, &cs->timeout, expires_at);
    // A failed add leaves the record in its queue, whose expiry closes it.
    return vkr_pollset_add(child.pollset, &cs->poll_entry);
}

vkr_status hand_over(conn_state_record *cs, timeout_queue *q, vkr_interval_time timeout,
                     int16_t events)
{
    return hand_over_until(cs, q, vkr_time_now() + timeout, events);
}

// A connection about to wait for long keeps only the memory it uses: the
// core output's set-aside pool and the bucket allocator's extra blocks go
// back to its allocator, and the allocator's free blocks to the system.
void shed_memory(conn_state_record *cs)
{
    vk_core_output_release_idle(cs->conn);
    vkr_bucket_alloc_release_free(cs->allocator);
    vkr_allocator_release_free(vkr_pool_allocator_get(cs->pool));
}

// Lingering close after the half-close: drain what the client still sends
// until it closes, for at most 30 seconds (2 with the note
// "short-lingering-close").
void linger(conn_state_record *cs)
{
    vk_conn *c = cs->conn;
    vkr_socket *csd = conn_socket(cs);
    vkr_socket_timeout_set(csd, 0);
    const bool short_linger = vkr_table_get(c->notes, "short-lingering-close") != nullptr;
    timeout_queue *q = short_linger ? &child.short_linger_q : &child.linger_q;
    cs->pub.state = short_linger ? VK_CS_LINGER_SHORT : VK_CS_LINGER_NORMAL;
    child.lingering_count.fetch_add(1);
    c->sb_handle = nullptr;
    cs->poll_entry.reqevents = VKR_POLLIN | VKR_POLLHUP | VKR_POLLERR;
    const vkr_time expires_at =
        vkr_time_now() + (short_linger ? short_linger_timeout : linger_timeout);
    vkr_status rv;
    {
        mutex_hold lock(child.timeout_mutex);
        timeout_queue_append(q, &cs->timeout, expires_at);
        rv = vkr_pollset_add(child.pollset, &cs->poll_entry);
        // Taken out again before the lock goes, so that no expiry can
        // close it under us.
        if (rv != VKR_SUCCESS && !vkr_status_is_eexist(rv))
            timeout_queue_remove(q, &cs->timeout);
    }
    if (rv == VKR_SUCCESS || vkr_status_is_eexist(rv))
        return;
    vk_log_error(VK_LOG_ERR, rv, child.server, "start_lingering_close: vkr_pollset_add failure");
    vkr_socket_close(csd);
    recycle_pool(cs->pool);
}

// Worker: flush, half-close and linger.
void start_lingering_close_blocking(conn_state_record *cs)
{
    if (vk_start_lingering_close(cs->conn)) {
        recycle_pool(cs->pool);
        return;
    }
    linger(cs);
}

// Listener (a queue's time is up, or no worker is free): nothing is
// flushed, the connection only waited.
void start_lingering_close_nonblocking(conn_state_record *cs)
{
    vkr_socket *csd = conn_socket(cs);
    if (cs->conn->is_aborted || vkr_socket_shutdown(csd, VKR_SHUTDOWN_WRITE) != VKR_SUCCESS) {
        vkr_socket_close(csd);
        recycle_pool(cs->pool);
        return;
    }
    linger(cs);
}

// Expiry of a lingering close.
void stop_lingering_close(conn_state_record *cs)
{
    vk_log_cerror(VK_LOG_TRACE4, 0, cs->conn, "socket reached timeout in lingering-close state");
    const vkr_status rv = vkr_socket_close(conn_socket(cs));
    if (rv != VKR_SUCCESS)
        vk_log_error(VK_LOG_ERR, rv, child.server, VK_LOGNO(00468) "error closing socket");
    recycle_pool(cs->pool);
}

// Listener: the socket of a lingering connection is readable.
void drain(conn_state_record *cs)
{
    vkr_socket *csd = conn_socket(cs);
    char discard[drain_chunk];
    vkr_status rv;
    int reads = 0;
    do {
        size_t n = sizeof discard;
        rv = vkr_socket_recv(csd, discard, &n);
    } while (rv == VKR_SUCCESS && ++reads < drain_reads_per_event);
    if (rv == VKR_SUCCESS || vkr_status_is_eagain(rv))
        return;
    // End of stream, or an error such as a reset: nothing more will come,
    // and a socket in error would only be reported again and again.
    timeout_queue *q =
        cs->pub.state == VK_CS_LINGER_SHORT ? &child.short_linger_q : &child.linger_q;
    {
        mutex_hold lock(child.timeout_mutex);
        vkr_pollset_remove(child.pollset, &cs->poll_entry);
        timeout_queue_remove(q, &cs->timeout);
    }
    vkr_socket_close(csd);
    recycle_pool(cs->pool);
}

// Called with timeout_mutex held, which it releases while the handlers run
// (they recycle pools and change the pollset).
void expire(timeout_queue *q, vkr_time cutoff, void (*handler)(conn_state_record *),
            timeout_entry *(*take)(timeout_queue *, vkr_time) = timeout_queue_take_expired)
{
    timeout_entry *run = take(q, cutoff);
    if (!run)
        return;
    for (timeout_entry *e = run; e; e = e->next) {
        conn_state_record *cs = record_of(e);
        const vkr_status rv = vkr_pollset_remove(child.pollset, &cs->poll_entry);
        if (rv != VKR_SUCCESS && rv != VKR_STATUS_NOT_FOUND)
            vk_log_cerror(VK_LOG_ERR, rv, cs->conn, VK_LOGNO(00473) "vkr_pollset_remove failed");
    }
    vkr_thread_mutex_unlock(child.timeout_mutex);
    for (timeout_entry *e = run; e;) {
        timeout_entry *next = e->next;
        timeout_entry_reset(e);
        handler(record_of(e));
        e = next;
    }
    vkr_thread_mutex_lock(child.timeout_mutex);
}

// The forced close of idle kept-alive connections spares one whose next
// request is already in the socket: closing it would drop that request.
// It goes back to its queue, and the next poll hands it to a worker.
void close_idle_keepalive(conn_state_record *cs)
{
    const int fd = conn_fd(cs);
    int pending = 0;
    if (fd >= 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending > 0) {
        // A failed add leaves it queued, and its expiry closes it.
        hand_over(cs, &child.keepalive_q, child.server->keepalive_timeout, VKR_POLLIN);
        return;
    }
    start_lingering_close_nonblocking(cs);
}

vk_filter *network_filter(vk_conn *c)
{
    vk_filter *f = c->out_filters;
    while (f && f->next)
        f = f->next;
    return f;
}

} // namespace

// ---- timeout queues ----

void timeout_queue_init(timeout_queue *q, const char *name)
{
    timeout_entry_reset(&q->anchor);
    q->anchor.expires_at = 0;
    q->count = 0;
    q->name = name;
}

void timeout_entry_reset(timeout_entry *e) { e->next = e->prev = e; }

bool timeout_entry_queued(const timeout_entry *e) { return e->next != e; }

void timeout_queue_append(timeout_queue *q, timeout_entry *e, vkr_time expires_at)
{
    e->expires_at = expires_at;
    e->prev = q->anchor.prev;
    e->next = &q->anchor;
    q->anchor.prev->next = e;
    q->anchor.prev = e;
    ++q->count;
}

void timeout_queue_remove(timeout_queue *q, timeout_entry *e)
{
    if (!timeout_entry_queued(e))
        return;
    e->prev->next = e->next;
    e->next->prev = e->prev;
    timeout_entry_reset(e);
    --q->count;
}

timeout_entry *timeout_queue_take_expired(timeout_queue *q, vkr_time cutoff)
{
    timeout_entry *first = q->anchor.next;
    timeout_entry *last = nullptr;
    int taken = 0;
    for (timeout_entry *e = first; e != &q->anchor && e->expires_at < cutoff; e = e->next) {
        last = e;
        ++taken;
    }
    if (!last)
        return nullptr;
    q->anchor.next = last->next;
    last->next->prev = &q->anchor;
    last->next = nullptr;
    q->count -= taken;
    return first;
}

timeout_entry *timeout_queue_take_due(timeout_queue *q, vkr_time cutoff)
{
    timeout_entry *first = nullptr;
    timeout_entry **tail = &first;
    for (timeout_entry *e = q->anchor.next, *next; e != &q->anchor; e = next) {
        next = e->next;
        if (e->expires_at >= cutoff)
            continue;
        e->prev->next = e->next;
        e->next->prev = e->prev;
        --q->count;
        *tail = e;
        tail = &e->next;
    }
    *tail = nullptr;
    return first;
}

// ---- workers ----

void recycle_pool(vkr_pool *pool)
{
    vkr_pool_clear(pool);
    vk_push_pool(child.worker_queue_info, pool);
}

void hand_to_keepalive(conn_state_record *cs)
{
    // A client slow to send its next request may stay idle for long: the
    // blocks its requests used go back, and only what is live stays.
    if (cs->slow_client)
        shed_memory(cs);
    const vkr_status rv =
        hand_over(cs, &child.keepalive_q, child.server->keepalive_timeout, VKR_POLLIN);
    if (rv != VKR_SUCCESS)
        vk_log_error(VK_LOG_ERR, rv, child.server, "process_socket: vkr_pollset_add failure");
}

bool hand_to_idle_worker(conn_state_record *cs)
{
    if (vk_queue_info_take_idler(child.worker_queue_info) != VKR_SUCCESS)
        return false;
    // Refused only while the child stops, when the reservation no longer
    // matters: the caller serves the connection itself.
    return vk_queue_push(child.worker_queue, conn_socket(cs), cs, cs->pool) == VKR_SUCCESS;
}

void process_socket(vkr_thread *thread, vkr_pool *pool, vkr_socket *sock, conn_state_record *cs,
                    int child_slot, int thread_slot)
{
    vk_conn *c;
    if (!cs) {
        cs = static_cast<conn_state_record *>(vkr_pcalloc(pool, sizeof(conn_state_record)));
        cs->sbh.child_num = child_slot;
        cs->sbh.thread_num = thread_slot;
        // In the connection's own block: an idle connection then holds
        // one block of memory, not two.
        vkr_bucket_allocator *allocator = vkr_bucket_alloc_create_in(pool, bucket_region);
        const long conn_id = static_cast<long>(child_slot) * child.thread_limit + thread_slot;
        c = vk_run_create_connection(pool, child.server, sock, conn_id, &cs->sbh, allocator);
        if (!c) {
            vkr_bucket_alloc_destroy(allocator);
            recycle_pool(pool);
            return;
        }
        child.connection_count.fetch_add(1);
        vkr_pool_cleanup_register(c->pool, cs, decrement_connection_count, vkr_pool_cleanup_null);
        c->serving_thread = thread;
        c->conn_state = &cs->pub;
        cs->conn = c;
        cs->pool = pool;
        cs->allocator = allocator;
        cs->tag.kind = POLL_CONNECTION;
        cs->tag.baton = cs;
        cs->poll_entry.p = c->pool;
        cs->poll_entry.desc_type = VKR_POLL_SOCKET;
        cs->poll_entry.desc.s = sock;
        cs->poll_entry.reqevents = VKR_POLLIN;
        cs->poll_entry.client_data = &cs->tag;
        timeout_entry_reset(&cs->timeout);
        vk_update_vhost_given_ip(c);
        const int rc = vk_run_pre_connection(c, sock);
        if (rc != VK_OK && rc != VK_DONE) {
            vk_log_cerror(VK_LOG_DEBUG, 0, c, VK_LOGNO(00469) "process_socket: connection aborted");
            c->is_aborted = 1;
        }
        cs->pub.state = VK_CS_READ_REQUEST;
    } else {
        c = cs->conn;
        cs->sbh.child_num = child_slot;
        cs->sbh.thread_num = thread_slot;
        c->sb_handle = &cs->sbh;
        c->serving_thread = thread;
        if (cs->pub.state == VK_CS_READ_REQUEST)
            report_worker(cs, VK_SB_BUSY_READ);
    }
    take_conn_counts(cs);

    if (c->needs_sync_input && !c->is_aborted) {
        // An input filter needs the whole connection in this thread.
        child.clogged_count.fetch_add(1);
        vk_run_process_connection(c);
        if (cs->pub.state != VK_CS_SUSPENDED)
            cs->pub.state = VK_CS_LINGER_START;
        child.clogged_count.fetch_sub(1);
    }

    for (;;) {
        for (;;) {
            if (cs->pub.state == VK_CS_READ_REQUEST) {
                if (c->is_aborted) {
                    cs->pub.state = VK_CS_LINGER_START;
                } else {
                    cs->read_while_stopping = child.listener_may_exit.load() != 0;
                    vk_run_process_connection(c);
                    // A connection that no protocol took, or one left in a
                    // state nobody waits for, would be lost: close it.
                    const int state = cs->pub.state;
                    if (state != VK_CS_WRITE_COMPLETION && state != VK_CS_SUSPENDED &&
                        state != VK_CS_LINGER_START && state != VK_CS_HEAD_WAIT &&
                        state != VK_CS_KEEPALIVE_WAIT)
                        cs->pub.state = VK_CS_LINGER_START;
                }
            }
            if (cs->pub.state != VK_CS_WRITE_COMPLETION)
                break;

            report_worker(cs, VK_SB_BUSY_WRITE);
            if (vk_pass_brigade(network_filter(c), nullptr) != VKR_SUCCESS) {
                vk_log_cerror(VK_LOG_DEBUG, 0, c,
                              VK_LOGNO(00470) "network write failure in core output filter");
                cs->pub.state = VK_CS_LINGER_START;
                break;
            }
            if (c->output_pending) {
                keep_conn_counts(cs);
                const vkr_status rv =
                    hand_over(cs, &child.write_completion_q, child.server->timeout,
                              VKR_POLLOUT | VKR_POLLHUP | VKR_POLLERR);
                if (rv != VKR_SUCCESS)
                    vk_log_error(VK_LOG_ERR, rv, child.server,
                                 "process_socket: vkr_pollset_add failure");
                return;
            }
            // In a stopping child, a connection whose request came before the
            // stop keeps its promised keep-alive: the client may already be
            // sending its next request, which gets its answer (HTTP says
            // "Connection: close" then) instead of a closed socket.
            if (c->keepalive_decision != VK_CONN_KEEPALIVE || c->is_aborted ||
                cs->read_while_stopping || child.terminate_mode.load() == TERM_IMMEDIATE) {
                cs->pub.state = VK_CS_LINGER_START;
                break;
            }
            if (!c->input_pending) {
                cs->pub.state = VK_CS_KEEPALIVE_WAIT;
                break;
            }
            // A pipelined request is read at once, without a trip through the
            // pollset.
            cs->pub.state = VK_CS_READ_REQUEST;
        }

        keep_conn_counts(cs);
        switch (cs->pub.state) {
        case VK_CS_LINGER_START:
            child.quick->forget(cs);
            start_lingering_close_blocking(cs);
            return;
        case VK_CS_HEAD_WAIT: {
            // The rest of a request head is awaited in the pollset.
            child.quick->forget(cs);
            shed_memory(cs);
            const vkr_status rv =
                hand_over_until(cs, &child.head_wait_q, vk_request_head_deadline(c), VKR_POLLIN);
            if (rv != VKR_SUCCESS)
                vk_log_error(VK_LOG_ERR, rv, child.server,
                             "process_socket: vkr_pollset_add failure");
            return;
        }
        case VK_CS_KEEPALIVE_WAIT:
            switch (child.quick->add(cs)) {
            case quick_set::taken:
                return;
            case quick_set::ready_now:
                // Its next request came while it was being answered.
                cs->pub.state = VK_CS_READ_REQUEST;
                continue;
            case quick_set::refused:
                hand_to_keepalive(cs);
                return;
            }
            return;
        case VK_CS_SUSPENDED:
            child.quick->forget(cs);
            child.suspended_count.fetch_add(1);
            break;
        default:
            break;
        }
        break;
    }
    c->sb_handle = nullptr;
}

// ---- listener ----

void init_timeout_queues()
{
    timeout_queue_init(&child.write_completion_q, "write_completion_q");
    timeout_queue_init(&child.keepalive_q, "keepalive_q");
    timeout_queue_init(&child.linger_q, "linger_q");
    timeout_queue_init(&child.short_linger_q, "short_linger_q");
    timeout_queue_init(&child.head_wait_q, "head_wait_q");
    timeout_queue_init(&child.waiting_q, "waiting_q");
    child.waiting_count.store(0);
}

namespace {

// The reservation is spent; on failure the connection is gone and the
// reservation stays for a later one.
void push_to_worker(conn_state_record *cs)
{
    vkr_socket *csd = conn_socket(cs);
    const vkr_status rv = vk_queue_push(child.worker_queue, csd, cs, cs->pool);
    if (rv == VKR_SUCCESS) {
        child.have_idle_worker = 0;
        return;
    }
    vkr_socket_close(csd);
    vk_log_error(VK_LOG_CRIT, rv, child.server,
                 VK_LOGNO(00471) "push2worker: vk_queue_push failed");
    recycle_pool(cs->pool);
    vk_log_error(VK_LOG_CRIT, rv, child.server, "push2worker failed");
}

} // namespace

void hand_waiting_to_workers()
{
    while (child.waiting_q.count > 0) {
        if (!child.have_idle_worker) {
            if (vk_queue_info_take_idler(child.worker_queue_info) != VKR_SUCCESS)
                return;
            child.have_idle_worker = 1;
        }
        timeout_entry *e = child.waiting_q.anchor.next;
        timeout_queue_remove(&child.waiting_q, e);
        child.waiting_count.fetch_sub(1);
        push_to_worker(record_of(e));
    }
}

void connection_event(conn_state_record *cs)
{
    switch (cs->pub.state) {
    case VK_CS_KEEPALIVE_WAIT:
    case VK_CS_HEAD_WAIT:
    case VK_CS_WRITE_COMPLETION: {
        timeout_queue *q = &child.write_completion_q;
        // Both wait for a request: with no worker free, they wait for one.
        const bool kept_alive = cs->pub.state != VK_CS_WRITE_COMPLETION;
        if (cs->pub.state == VK_CS_HEAD_WAIT) {
            q = &child.head_wait_q;
            cs->pub.state = VK_CS_READ_REQUEST;
        } else if (kept_alive) {
            q = &child.keepalive_q;
            cs->pub.state = VK_CS_READ_REQUEST;
            // Quick again: worth a worker's moment of waiting next time.
            const vkr_time since = cs->timeout.expires_at - child.server->keepalive_timeout;
            if (vkr_time_now() - since < child.quick->window())
                cs->slow_client = false;
        }
        // A kept-alive connection never makes the listener wait: with no
        // worker free its request waits in waiting_q (closing would drop
        // it), and accepting, expiry and lingering closes go on meanwhile.
        // A response still being written waits for a worker.
        if (!child.have_idle_worker && kept_alive) {
            if (vk_queue_info_take_idler(child.worker_queue_info) == VKR_SUCCESS)
                child.have_idle_worker = 1;
            else
                child.workers_were_busy = 1;
        } else if (!child.have_idle_worker) {
            const vkr_status rv =
                vk_queue_info_wait_for_idler(child.worker_queue_info, &child.workers_were_busy);
            if (rv == VKR_SUCCESS) {
                child.have_idle_worker = 1;
            } else if (rv != VKR_STATUS_EOF) {
                vk_log_error(VK_LOG_ERR, rv, child.server,
                             VK_LOGNO(00472) "vk_queue_info_wait_for_idler failed.  "
                                             "Attempting to shutdown process gracefully");
                signal_threads(TERM_GRACEFUL);
            }
        }
        vkr_status rv;
        {
            mutex_hold lock(child.timeout_mutex);
            timeout_queue_remove(q, &cs->timeout);
            rv = vkr_pollset_remove(child.pollset, &cs->poll_entry);
        }
        if (rv != VKR_SUCCESS && rv != VKR_STATUS_NOT_FOUND) {
            vk_log_error(VK_LOG_ERR, rv, child.server, "pollset remove failed");
            start_lingering_close_nonblocking(cs);
            return;
        }
        if (!child.have_idle_worker) {
            // Its request is in the socket: even in a stopping child it
            // waits for a worker rather than be dropped.
            if (kept_alive) {
                timeout_queue_append(&child.waiting_q, &cs->timeout, 0);
                child.waiting_count.fetch_add(1);
                return;
            }
            start_lingering_close_nonblocking(cs);
            return;
        }
        push_to_worker(cs);
        return;
    }
    case VK_CS_LINGER_NORMAL:
    case VK_CS_LINGER_SHORT:
        drain(cs);
        return;
    default:
        vk_log_error(VK_LOG_CRIT, 0, child.server, "event_loop: unexpected state %d",
                     cs->pub.state);
        vk_log_assert("a connection in the pollset waits for something", __FILE__, __LINE__);
    }
}

namespace {

// The head pace ran out while the connection waited: a worker answers it
// 408 (its reader fails at once under the spent pace).
void head_wait_expired(conn_state_record *cs)
{
    cs->pub.state = VK_CS_READ_REQUEST;
    timeout_queue_append(&child.waiting_q, &cs->timeout, 0);
    child.waiting_count.fetch_add(1);
}

} // namespace

void expire_timeout_queues(vkr_time cutoff, bool close_idle)
{
    // Called with timeout_mutex held.
    vkr_time keepalive_cutoff = cutoff;
    if (close_idle && child.keepalive_q.count) {
        // New connections wait for a worker: idle ones make room.
        vk_log_error(VK_LOG_TRACE1, 0, child.server,
                     "All workers are busy, will close %d keep-alive connections",
                     child.keepalive_q.count);
        keepalive_cutoff = cutoff + child.server->keepalive_timeout;
        expire(&child.keepalive_q, keepalive_cutoff, close_idle_keepalive);
    } else {
        expire(&child.keepalive_q, keepalive_cutoff, start_lingering_close_nonblocking);
    }
    expire(&child.write_completion_q, cutoff, start_lingering_close_nonblocking);
    // Not early: the worker must find the pace spent.
    expire(&child.head_wait_q, vkr_time_now(), head_wait_expired, timeout_queue_take_due);
    expire(&child.linger_q, cutoff, stop_lingering_close);
    expire(&child.short_linger_q, cutoff, stop_lingering_close);
}

} // namespace vk_event
