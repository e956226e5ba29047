// Connection states of the event child.
//
// A worker runs a connection while there is work: it reads and handles
// requests through process_connection and writes what the network takes
// without blocking. Whenever the connection only waits (for the next
// request, for the socket to take more output, for the client to close
// during lingering close) the worker hands it to the listener's pollset and
// one of four timeout queues and is free again. The listener gives it back
// to a worker when the socket is ready, and closes it when its queue's time
// is up.
#include <cerrno>
#include <cstddef>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "event_conn.h"
#include "vk_connection.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_module.h"

VK_LOG_USE_MODULE(mpm_event);

namespace vk_event {

child_state child;

namespace {

constexpr vkr_interval_time linger_timeout = 30 * VKR_USEC_PER_SEC;
constexpr vkr_interval_time short_linger_timeout = 2 * VKR_USEC_PER_SEC;
constexpr size_t drain_chunk = 2048;
// A peer that keeps sending during lingering close must not keep the
// listener to itself; the rest waits for the next poll.
constexpr int drain_reads_per_event = 16;

conn_state_record *record_of(timeout_entry *e)
{
    return reinterpret_cast<conn_state_record *>(reinterpret_cast<char *>(e) -
                                                 offsetof(conn_state_record, timeout));
}

vkr_socket *socket_of(const conn_state_record *cs) { return cs->poll_entry.desc.s; }

int fd_of(conn_state_record *cs)
{
    vkr_os_sock fd = -1;
    vkr_os_sock_get(&fd, socket_of(cs));
    return fd;
}

// Runs when the connection's pool is cleared, whoever clears it. The
// lingering and suspended counts drop before the open count, so that
// nobody reads more lingering connections than open ones.
vkr_status decrement_connection_count(void *data)
{
    const auto *cs = static_cast<const conn_state_record *>(data);
    switch (cs->pub.state) {
    case VK_CS_SUSPENDED:
        vkr_atomic_dec32(&child.suspended_count);
        break;
    case VK_CS_LINGER_NORMAL:
    case VK_CS_LINGER_SHORT:
        vkr_atomic_dec32(&child.lingering_count);
        break;
    default:
        break;
    }
    vkr_atomic_dec32(&child.connection_count);
    return VKR_SUCCESS;
}

void report_worker(conn_state_record *cs, int status)
{
    vk_update_child_status_from_conn(&cs->sbh, status, cs->conn);
}

// Worker: from here on the listener owns the record. The scoreboard handle
// names this worker, so it is cleared first: whatever runs for the
// connection later runs in another thread.
vkr_status hand_over(conn_state_record *cs, timeout_queue *q, vkr_interval_time timeout,
                     int16_t events)
{
    cs->conn->sb_handle = nullptr;
    cs->poll_entry.reqevents = events;
    const vkr_time expires_at = vkr_time_now() + timeout;
    mutex_hold lock(child.timeout_mutex);
    timeout_queue_append(q, &cs->timeout, expires_at);
    // A failed add leaves the record in its queue, whose expiry closes it.
    return vkr_pollset_add(child.pollset, &cs->poll_entry);
}

// Lingering close after the half-close: drain what the client still sends
// until it closes, for at most 30 seconds (2 with the note
// "short-lingering-close").
void linger(conn_state_record *cs)
{
    vk_conn *c = cs->conn;
    vkr_socket *csd = socket_of(cs);
    vkr_socket_timeout_set(csd, 0);
    const bool short_linger = vkr_table_get(c->notes, "short-lingering-close") != nullptr;
    timeout_queue *q = short_linger ? &child.short_linger_q : &child.linger_q;
    cs->pub.state = short_linger ? VK_CS_LINGER_SHORT : VK_CS_LINGER_NORMAL;
    vkr_atomic_inc32(&child.lingering_count);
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
    vkr_socket *csd = socket_of(cs);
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
    const vkr_status rv = vkr_socket_close(socket_of(cs));
    if (rv != VKR_SUCCESS)
        vk_log_error(VK_LOG_ERR, rv, child.server, VK_LOGNO(00468) "error closing socket");
    recycle_pool(cs->pool);
}

// Listener: the socket of a lingering connection is readable.
void drain(conn_state_record *cs)
{
    vkr_socket *csd = socket_of(cs);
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
void expire(timeout_queue *q, vkr_time cutoff, void (*handler)(conn_state_record *))
{
    timeout_entry *run = timeout_queue_take_expired(q, cutoff);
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
    const int fd = fd_of(cs);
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

// ---- workers ----

void recycle_pool(vkr_pool *pool)
{
    vkr_pool_clear(pool);
    vk_push_pool(child.worker_queue_info, pool);
}

// ---- the quick set ----
// A client that answers a response with its next request at once (a
// browser fetching a page's parts, a proxy, a load generator) would pay
// two thread wake-ups per request on the way through the listener. Such a
// kept-alive connection first waits a moment in the quick set, an epoll
// set of its own served by workers that lead it: a leader takes one ready
// connection at a time and runs it itself, so a busy child serves its
// quick clients without any hand-off. What stays silent for the moment
// goes on to keepalive_q as usual, and its client is marked slow until it
// is quick again. Leaders are not idle workers, so the quick set is used
// only while more than a quarter of the workers are idle: accepting never
// waits for a leader. Ownership is decided under quick_mutex: an event names a
// slot and its generation, never the record, so an event that raced with
// an expiry is recognised and dropped.

struct quick_slot {
    conn_state_record *cs; // NULL: free
    uint32_t generation;
};

namespace {

quick_slot *quick_slots = nullptr;
uint32_t *quick_free = nullptr; // stack of free slot indexes
uint32_t quick_free_count = 0;

vkr_status close_quick_set(void *)
{
    if (child.quick_epfd >= 0)
        close(child.quick_epfd);
    child.quick_epfd = -1;
    return VKR_SUCCESS;
}

// Worker, last act on the record: true when the quick set took it.
bool quick_add(conn_state_record *cs)
{
    if (cs->slow_client || child.quick_epfd < 0 || child.quick_window <= 0 ||
        child.listener_may_exit.load())
        return false;
    if (!quick_set_affordable())
        return false;
    const int fd = fd_of(cs);
    if (fd < 0)
        return false;
    cs->conn->sb_handle = nullptr;
    const vkr_time expires_at = vkr_time_now() + child.quick_window;
    mutex_hold lock(child.quick_mutex);
    if (quick_free_count == 0)
        return false;
    const uint32_t index = quick_free[quick_free_count - 1];
    quick_slot *slot = &quick_slots[index];
    const uint32_t generation = slot->generation + 1;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.u64 = (static_cast<uint64_t>(generation) << 32) | index;
    int rc =
        epoll_ctl(child.quick_epfd, cs->in_quick_epoll ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0 && cs->in_quick_epoll && errno == ENOENT)
        rc = epoll_ctl(child.quick_epfd, EPOLL_CTL_ADD, fd, &ev);
    if (rc != 0) {
        cs->in_quick_epoll = false;
        return false;
    }
    cs->in_quick_epoll = true;
    --quick_free_count;
    slot->cs = cs;
    slot->generation = generation;
    cs->quick_slot = index;
    timeout_queue_append(&child.quick_q, &cs->timeout, expires_at);
    child.quick_count.fetch_add(1);
    return true;
}

void quick_release(conn_state_record *cs)
{
    // Called with quick_mutex held.
    quick_slots[cs->quick_slot].cs = nullptr;
    quick_free[quick_free_count++] = cs->quick_slot;
    child.quick_count.fetch_sub(1);
}

void set_leader_cap(int children)
{
    const int share = child.quick_processors / (children > 1 ? children : 1);
    const int cap = share > 1 ? share : 1;
    if (child.quick_leader_cap.exchange(cap) != cap)
        vk_log_error(VK_LOG_DEBUG, 0, child.server,
                     "quick set: at most %d leader(s) for %d processor(s)", cap,
                     child.quick_processors);
}

} // namespace

void quick_set_share_update()
{
    const vk_scoreboard_global *global = vk_get_scoreboard_global();
    if (!global)
        return;
    int running = 0;
    for (int i = 0; i < global->max_children; ++i) {
        const vk_scoreboard_process *ps = vk_get_scoreboard_process(i);
        if (ps && ps->child_pid != 0 && !ps->stopping)
            ++running;
    }
    set_leader_cap(running);
}

bool quick_set_affordable()
{
    return vk_queue_info_get_idlers(child.worker_queue_info) >
           static_cast<uint32_t>(child.threads_per_child / 4);
}

vkr_status quick_set_create(vkr_pool *pool, int threads, int children_limit)
{
    child.quick_epfd = -1;
    timeout_queue_init(&child.quick_q, "quick_q");
    child.quick_count.store(0);
    child.quick_waiters.store(0);
    child.quick_leaders.store(0);
    child.quick_leader_cap.store(0);
    // Leaders run without sleeping while there is work; more of them than
    // processors would only take turns, and the waits between turns are
    // what the clients see.
    cpu_set_t cpus;
    child.quick_processors = 1;
    if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0 && CPU_COUNT(&cpus) > 1)
        child.quick_processors = CPU_COUNT(&cpus);
    set_leader_cap(children_limit);
    vkr_status rv = vkr_thread_mutex_create(&child.quick_mutex, VKR_THREAD_MUTEX_DEFAULT, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    const uint32_t capacity = static_cast<uint32_t>(threads) * 8;
    quick_slots = static_cast<quick_slot *>(vkr_pcalloc(pool, sizeof(quick_slot) * capacity));
    quick_free = static_cast<uint32_t *>(vkr_palloc(pool, sizeof(uint32_t) * capacity));
    quick_free_count = capacity;
    for (uint32_t i = 0; i < capacity; ++i)
        quick_free[i] = capacity - 1 - i;
    const vkr_interval_time keepalive = child.server->keepalive_timeout;
    child.quick_window = keepalive < quick_window_max ? keepalive : quick_window_max;
    child.quick_epfd = epoll_create1(EPOLL_CLOEXEC);
    if (child.quick_epfd < 0)
        return errno;
    vkr_pool_cleanup_register(pool, nullptr, close_quick_set, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

conn_state_record *quick_claim(uint64_t event_data)
{
    const uint32_t index = static_cast<uint32_t>(event_data);
    const uint32_t generation = static_cast<uint32_t>(event_data >> 32);
    mutex_hold lock(child.quick_mutex);
    quick_slot *slot = &quick_slots[index];
    conn_state_record *cs = slot->cs;
    if (!cs || slot->generation != generation)
        return nullptr; // expired meanwhile: no longer ours
    quick_release(cs);
    timeout_queue_remove(&child.quick_q, &cs->timeout);
    timeout_entry_reset(&cs->timeout);
    cs->pub.state = VK_CS_READ_REQUEST;
    return cs;
}

bool quick_set_needs_leader()
{
    return child.quick_count.load() > 0 && child.quick_waiters.load() == 0 &&
           child.quick_leaders.load() < child.quick_leader_cap;
}

bool quick_pass_on(conn_state_record *cs)
{
    if (child.quick_leaders.load() >= child.quick_leader_cap ||
        vk_queue_info_take_idler(child.worker_queue_info) != VKR_SUCCESS)
        return false;
    // Refused only while the child stops, when the reservation no longer
    // matters: the caller serves the connection itself.
    return vk_queue_push(child.worker_queue, socket_of(cs), cs, cs->pool) == VKR_SUCCESS;
}

void quick_expire(vkr_time cutoff)
{
    timeout_entry *run;
    {
        mutex_hold lock(child.quick_mutex);
        run = timeout_queue_take_expired(&child.quick_q, cutoff);
        for (timeout_entry *e = run; e; e = e->next) {
            conn_state_record *cs = record_of(e);
            quick_release(cs);
            epoll_ctl(child.quick_epfd, EPOLL_CTL_DEL, fd_of(cs), nullptr);
            cs->in_quick_epoll = false;
        }
    }
    const bool stopping = child.listener_may_exit.load();
    while (run) {
        conn_state_record *cs = record_of(run);
        run = run->next;
        timeout_entry_reset(&cs->timeout);
        if (!stopping) {
            // Its request came, but every leader was busy: an idle worker
            // takes it (and may lead too). Otherwise the client was slow.
            struct pollfd pfd = {fd_of(cs), POLLIN, 0};
            if (poll(&pfd, 1, 0) > 0) {
                cs->pub.state = VK_CS_READ_REQUEST;
                if (quick_pass_on(cs))
                    continue;
                cs->pub.state = VK_CS_KEEPALIVE_WAIT;
            } else {
                cs->slow_client = true;
            }
        }
        const vkr_status rv =
            hand_over(cs, &child.keepalive_q, child.server->keepalive_timeout, VKR_POLLIN);
        if (rv != VKR_SUCCESS)
            vk_log_error(VK_LOG_ERR, rv, child.server, "process_socket: vkr_pollset_add failure");
    }
}

void process_socket(vkr_thread *thread, vkr_pool *pool, vkr_socket *sock, conn_state_record *cs,
                    int child_slot, int thread_slot)
{
    vk_conn *c;
    if (!cs) {
        cs = static_cast<conn_state_record *>(vkr_pcalloc(pool, sizeof(conn_state_record)));
        cs->sbh.child_num = child_slot;
        cs->sbh.thread_num = thread_slot;
        vkr_bucket_allocator *allocator = vkr_bucket_alloc_create(pool);
        const long conn_id = static_cast<long>(child_slot) * child.thread_limit + thread_slot;
        c = vk_run_create_connection(pool, child.server, sock, conn_id, &cs->sbh, allocator);
        if (!c) {
            vkr_bucket_alloc_destroy(allocator);
            recycle_pool(pool);
            return;
        }
        vkr_atomic_inc32(&child.connection_count);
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

    if (c->needs_sync_input && !c->is_aborted) {
        // An input filter needs the whole connection in this thread.
        vkr_atomic_inc32(&child.clogged_count);
        vk_run_process_connection(c);
        if (cs->pub.state != VK_CS_SUSPENDED)
            cs->pub.state = VK_CS_LINGER_START;
        vkr_atomic_dec32(&child.clogged_count);
    }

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
                    state != VK_CS_LINGER_START)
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
            const vkr_status rv = hand_over(cs, &child.write_completion_q, child.server->timeout,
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

    switch (cs->pub.state) {
    case VK_CS_LINGER_START:
        start_lingering_close_blocking(cs);
        return;
    case VK_CS_KEEPALIVE_WAIT: {
        if (quick_add(cs))
            return;
        const vkr_status rv =
            hand_over(cs, &child.keepalive_q, child.server->keepalive_timeout, VKR_POLLIN);
        if (rv != VKR_SUCCESS)
            vk_log_error(VK_LOG_ERR, rv, child.server, "process_socket: vkr_pollset_add failure");
        return;
    }
    case VK_CS_SUSPENDED:
        vkr_atomic_inc32(&child.suspended_count);
        break;
    default:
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
    timeout_queue_init(&child.waiting_q, "waiting_q");
    child.waiting_count.store(0);
}

namespace {

// The reservation is spent; on failure the connection is gone and the
// reservation stays for a later one.
void push_to_worker(conn_state_record *cs)
{
    vkr_socket *csd = socket_of(cs);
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
    case VK_CS_WRITE_COMPLETION: {
        timeout_queue *q = &child.write_completion_q;
        const bool kept_alive = cs->pub.state == VK_CS_KEEPALIVE_WAIT;
        if (kept_alive) {
            q = &child.keepalive_q;
            cs->pub.state = VK_CS_READ_REQUEST;
            // Quick again: worth a worker's moment of waiting next time.
            const vkr_time since = cs->timeout.expires_at - child.server->keepalive_timeout;
            if (vkr_time_now() - since < child.quick_window)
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
    expire(&child.linger_q, cutoff, stop_lingering_close);
    expire(&child.short_linger_q, cutoff, stop_lingering_close);
}

} // namespace vk_event
