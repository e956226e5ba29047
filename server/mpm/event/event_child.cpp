// The event module's child process.
//
// The main thread waits on the pipe of death. A start thread creates the
// worker queue, the pollset and the threads: ThreadsPerChild workers, each
// in a scoreboard slot that no thread of an older child still holds, and
// one listener. The listener owns the pollset with the listening sockets
// and every connection that only waits; it accepts while a worker can take
// the connection, hands ready connections and due timers to the workers
// through the worker queue, and runs the timeout queues. Workers run
// connections (event_conn.cpp) and timed callbacks, and lead the quick
// set (quick_set.cpp) when it needs a leader; the listener expires what
// waits there while every leader is busy.
//
// A graceful stop closes the listening sockets and lets the connections
// finish; an immediate one tells the workers to exit and aborts what they
// serve.
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "event_child.h"
#include "event_conn.h"
#include "quick_set.h"
#include "vk_log.h"
#include "vk_main.h"
#include "vk_module.h"
#include "vk_mpm.h"
#include "vk_unixd.h"

VK_LOG_USE_MODULE(mpm_event);

namespace vk_event {

volatile sig_atomic_t mpm_state = VK_MPM_STATE_STARTING;

namespace {

constexpr vkr_interval_time listener_poll_timeout = 100 * 1000;
constexpr vkr_interval_time timeout_queue_interval = 100 * 1000;
// Timers this close to due go to a worker now.
constexpr vkr_interval_time timer_slack = 10 * 1000;
constexpr vkr_interval_time stats_interval = VKR_USEC_PER_SEC;
constexpr vkr_interval_time listener_join_wait = 500 * 1000;
constexpr int listener_join_tries = 10;
// The main thread looks at terminate_mode at least this often, even if
// a wake-up were lost.
constexpr int pod_poll_ms = 1000;
constexpr int workers_join_poll_ms = 1000;
// An immediate stop waits this long for threads told to end at once. One
// still busy then (held up in a module) is left behind: the child runs its
// cleanups, which write what the access logs hold, and exits without it,
// well before the parent's SIGKILL.
constexpr vkr_interval_time immediate_stop_wait = 2 * VKR_USEC_PER_SEC;
constexpr int immediate_join_poll_ms = 100;
// Connections accepted for one readable listening socket, while idle
// workers can take them at once.
constexpr int accepts_per_wakeup = 4;
// Bytes of a transaction pool's own block besides the pool record: the
// connection's records and bucket region (about 3 KiB with the usual
// modules) fit, and the block is one page.
constexpr size_t connection_room = 3 * 1024;
// After a further accept found nothing, only every this many wake-ups
// tries one again: connections that come one at a time would otherwise
// pay a failed accept each.
constexpr unsigned backlog_probe_interval = 8;

child_settings settings;
vkr_pool *pchild = nullptr;
int conns_this_child = INT_MAX;
std::atomic<int> resource_shortage{0};

vkr_threadattr *thread_attr = nullptr;
vkr_thread *start_thread_handle = nullptr;
vkr_thread *listener_thread_handle = nullptr;
std::atomic<bool> listener_started{false};
std::atomic<bool> listener_done{false};
std::atomic<int> workers_running{0};

// The main thread waits on the pipe of death and on this descriptor, which
// the other threads and the SIGTERM handler write to: SIGTERM itself stays
// what the parent means by it, an immediate stop, in every state.
int main_wake_fd = -1;
volatile sig_atomic_t sigterms_received = 0;
int sigterms_acted_on = 0; // main thread only
vkr_thread **worker_threads = nullptr;
// The descriptor each worker serves right now, plus one (0: none), so that
// an immediate stop can abort it without touching the connection's memory.
volatile uint32_t *worker_fds = nullptr;

// The listening sockets in the pollset (kind 1 poll tags).
vkr_pollfd *listener_pollfds = nullptr;
poll_tag *listener_tags = nullptr;
int listener_count = 0;
bool listeners_disabled = false;
// Listener only: the last further accept found a connection waiting.
bool backlog_seen = true;
unsigned wakeups_since_backlog_probe = 0;

// Timers: pending ones sorted by due time, used records for reuse. The
// records come from a pool of their own, used only under the mutex.
vkr_thread_mutex *timer_mutex = nullptr;
// Timers in timer_ring, changed under the mutex: the listener looks at
// it without the mutex in every pass, and takes it only for a timer.
std::atomic<int> timers_pending{0};
vk_timer_ring timer_ring;
vk_timer_ring timer_free_ring;
vkr_pool *timer_pool = nullptr;

// threads_left: some thread did not end; nothing may wait on what the
// child's pool holds, and the process ends without running what exit()
// would, which a thread still running could be using.
[[noreturn]] void clean_child_exit(int code, bool threads_left = false)
{
    mpm_state = VK_MPM_STATE_STOPPING;
    if (threads_left) {
        if (child.worker_queue)
            vk_queue_term(child.worker_queue);
        if (child.worker_queue_info)
            vk_queue_info_term(child.worker_queue_info);
    }
    if (pchild)
        vkr_pool_destroy(pchild);
    if (settings.one_process && settings.report_one_process_exit)
        settings.report_one_process_exit();
    if (threads_left)
        _exit(code);
    exit(code);
}

// Signals that only interrupt a blocking call.
void dummy_signal_handler(int) {}

void wake_main_thread()
{
    if (main_wake_fd < 0)
        return;
    const int saved = errno;
    const uint64_t one = 1;
    if (write(main_wake_fd, &one, sizeof one) < 0) {
        // the counter is full: a wake-up is pending anyway
    }
    errno = saved;
}

void on_sigterm(int)
{
    sigterms_received = sigterms_received + 1;
    wake_main_thread();
}

// Until woken, the pipe of death is readable (when given) or timeout_ms
// passed. True when the pipe of death is readable.
bool wait_main(int pod_fd, int timeout_ms)
{
    struct pollfd fds[2] = {{main_wake_fd, POLLIN, 0}, {pod_fd, POLLIN, 0}};
    const int n = poll(fds, pod_fd >= 0 ? 2 : 1, timeout_ms);
    if (n <= 0)
        return false;
    if (fds[0].revents & POLLIN) {
        uint64_t count = 0;
        if (read(main_wake_fd, &count, sizeof count) < 0) {
            // drained by an earlier read
        }
    }
    return pod_fd >= 0 && (fds[1].revents & POLLIN) != 0;
}

// A SIGTERM not yet acted on makes a graceful stop immediate. One that
// comes during an immediate stop changes nothing: the child is on its way
// out, within immediate_stop_wait, and ending it now would lose what its
// cleanups still have to write.
void act_on_sigterm()
{
    const int received = sigterms_received;
    if (received == sigterms_acted_on)
        return;
    sigterms_acted_on = received;
    if (child.terminate_mode.load() != TERM_IMMEDIATE)
        signal_threads(TERM_IMMEDIATE);
}

// Main thread: an immediate stop has waited for the threads long enough.
vkr_time immediate_stop_deadline = 0;

bool immediate_stop_overdue()
{
    if (child.terminate_mode.load() != TERM_IMMEDIATE)
        return false;
    const vkr_time now = vkr_time_now();
    if (!immediate_stop_deadline)
        immediate_stop_deadline = now + immediate_stop_wait;
    return now >= immediate_stop_deadline;
}

int one_process_signal(int signum) { return signum == SIGTERM || signum == SIGINT; }

vk_scoreboard_process *my_process_record() { return vk_get_scoreboard_process(child.slot); }

// end_waits: a listener waiting for an idle worker gives up. Only for an
// immediate stop at first: in a graceful one the workers go on, and a
// connection in write completion still needs one to finish its response.
void wakeup_listener(bool end_waits)
{
    child.listener_may_exit = 1;
    if (!listener_started.load())
        return;
    if (end_waits)
        vk_queue_info_term(child.worker_queue_info);
    vkr_thread_kill(listener_thread_handle, SIGHUP);
}

// ---- timers ----

void push_due_timers(vkr_time now)
{
    if (timers_pending.load(std::memory_order_acquire) == 0)
        return;
    mutex_hold lock(timer_mutex);
    while (timer_ring.first && timer_ring.first->when < now + timer_slack) {
        vk_timer_event *te = vk_timer_ring_pop_first(&timer_ring);
        timers_pending.fetch_sub(1, std::memory_order_relaxed);
        // A queue that is shut down runs nothing more.
        if (vk_queue_push_timer(child.worker_queue, te) != VKR_SUCCESS)
            vk_timer_ring_append(&timer_free_ring, te);
    }
}

vkr_interval_time poll_timeout(vkr_time now)
{
    // While the quick set holds connections, the listener looks at it
    // twice per window.
    const vkr_interval_time longest =
        child.quick->count() > 0 ? child.quick->window() * 2 : listener_poll_timeout;
    // A timer registered after this look wakes the poll itself.
    if (timers_pending.load(std::memory_order_acquire) == 0)
        return longest;
    mutex_hold lock(timer_mutex);
    if (!timer_ring.first)
        return longest;
    const vkr_interval_time until = timer_ring.first->when - now;
    return until < 1 ? 1 : until < longest ? until : longest;
}

// ---- the quick set ----

// Listener, now and then: this child's share of the processors, by the
// connections the children that accept connections hold. A listening
// socket wakes whichever child waits first, so clients that reconnect
// gather in one child, which then needs more than an even share.
void quick_set_share_update()
{
    const vk_scoreboard_global *global = vk_get_scoreboard_global();
    if (!global)
        return;
    int running = 0;
    uint64_t open = 0;
    for (int i = 0; i < global->max_children; ++i) {
        const vk_scoreboard_process *ps = vk_get_scoreboard_process(i);
        if (ps && ps->child_pid != 0 && !ps->stopping) {
            ++running;
            open += ps->open_conns;
        }
    }
    child.quick->set_share(running, my_process_record()->open_conns, open);
}

quick_set_hooks quick_hooks()
{
    quick_set_hooks hooks;
    hooks.baton = nullptr;
    hooks.idle_workers = [](void *) { return vk_queue_info_get_idlers(child.worker_queue_info); };
    hooks.stopping = [](void *) { return child.listener_may_exit.load() != 0; };
    hooks.workers_exit = [](void *) { return child.workers_may_exit.load() != 0; };
    hooks.to_worker = [](void *, conn_state_record *cs) { return hand_to_idle_worker(cs); };
    hooks.to_keepalive = [](void *, conn_state_record *cs) { hand_to_keepalive(cs); };
    return hooks;
}

// ---- the listening sockets ----

void disable_listeners()
{
    if (listeners_disabled)
        return;
    for (int i = 0; i < listener_count; ++i)
        vkr_pollset_remove(child.pollset, &listener_pollfds[i]);
    listeners_disabled = true;
    my_process_record()->accept_paused = 1;
}

void enable_listeners()
{
    if (!listeners_disabled || child.dying.load())
        return;
    vk_log_error(
        VK_LOG_DEBUG, 0, child.server,
        VK_LOGNO(00457) "Accepting new connections again: %u active conns (%u lingering/%u "
                        "clogged/%u suspended), %u idle workers",
        child.connection_count.load(), child.lingering_count.load(), child.clogged_count.load(),
        child.suspended_count.load(), vk_queue_info_get_idlers(child.worker_queue_info));
    for (int i = 0; i < listener_count; ++i)
        vkr_pollset_add(child.pollset, &listener_pollfds[i]);
    listeners_disabled = false;
    my_process_record()->accept_paused = 0;
}

// Once: no more connections in this child.
void close_listeners()
{
    if (child.dying.load())
        return;
    disable_listeners();
    vk_close_listeners();
    child.dying = 1;
    my_process_record()->stopping = 1;
    for (int i = 0; i < child.threads_per_child; ++i)
        vk_update_child_status_from_indexes(child.slot, i, VK_SB_GRACEFUL, nullptr);
    // Out of its wait on the pipe of death, or on the threads.
    wake_main_thread();
}

vkr_pool *transaction_pool()
{
    vkr_pool *ptrans = nullptr;
    vk_pop_pool(&ptrans, child.worker_queue_info);
    if (ptrans)
        return ptrans;
    // An allocator of its own: the connection allocates without any lock.
    vkr_allocator *allocator = nullptr;
    if (vkr_allocator_create(&allocator) != VKR_SUCCESS)
        return nullptr;
    vkr_allocator_max_free_set(allocator, vk_max_mem_free);
    // One page holds what an idle connection keeps (its records and
    // bucket region); a request's needs come in blocks of their own.
    if (vkr_pool_create_sized_ex(&ptrans, child.pconf, nullptr, allocator, connection_room) !=
        VKR_SUCCESS) {
        vkr_allocator_destroy(allocator);
        return nullptr;
    }
    vkr_allocator_owner_set(allocator, ptrans);
    vkr_pool_tag(ptrans, "transaction");
    return ptrans;
}

// An accepted connection goes to the reserved worker; when it cannot be
// queued it is closed, and the reservation stays.
void queue_accepted(vkr_socket *csd, vkr_pool *ptrans)
{
    const vkr_status rv = vk_queue_push(child.worker_queue, csd, nullptr, ptrans);
    if (rv == VKR_SUCCESS) {
        child.have_idle_worker = 0;
        return;
    }
    vkr_socket_close(csd);
    vk_log_error(VK_LOG_CRIT, rv, child.server, "vk_queue_push failed");
    recycle_pool(ptrans);
}

// A listening socket is readable. False when the listener must end.
bool accept_step(vk_listener *lr)
{
    const uint32_t idle = vk_queue_info_get_idlers(child.worker_queue_info);
    const uint32_t connections = child.connection_count.load();
    if (child.workers_were_busy) {
        if (!listeners_disabled) {
            disable_listeners();
            vk_log_error(VK_LOG_DEBUG, 0, child.server,
                         "All workers busy, not accepting new connsin this process");
        }
    } else if (accept_limit_reached(connections, child.lingering_count.load(),
                                    child.threads_per_child, idle, child.worker_factor)) {
        if (!listeners_disabled) {
            disable_listeners();
            vk_log_error(VK_LOG_DEBUG, 0, child.server,
                         "Too many open connections (%u), not accepting new conns in this process",
                         connections);
            vk_log_error(VK_LOG_TRACE1, 0, child.server, "Idle workers: %u", idle);
        }
    } else if (listeners_disabled) {
        enable_listeners();
    }
    if (listeners_disabled)
        return true;

    vkr_pool *ptrans = transaction_pool();
    if (!ptrans) {
        vk_log_error(VK_LOG_CRIT, 0, child.server, "Failed to create transaction pool");
        signal_threads(TERM_GRACEFUL);
        return false;
    }
    if (!child.have_idle_worker) {
        int blocked = 0;
        const vkr_status rv = vk_queue_info_wait_for_idler(child.worker_queue_info, &blocked);
        if (blocked)
            child.workers_were_busy = child.accept_had_to_wait = 1;
        if (rv == VKR_SUCCESS) {
            child.have_idle_worker = 1;
        } else {
            // Stopping (end of stream) or broken: no worker for a new
            // connection, which stays in the backlog for another child.
            if (rv != VKR_STATUS_EOF) {
                vk_log_error(VK_LOG_ERR, rv, child.server,
                             VK_LOGNO(00472) "vk_queue_info_wait_for_idler failed.  "
                                             "Attempting to shutdown process gracefully");
                signal_threads(TERM_GRACEFUL);
            }
            vk_push_pool(child.worker_queue_info, ptrans);
            return true;
        }
    }
    vkr_socket *csd = nullptr;
    vkr_status rv = lr->accept_function(&csd, lr, ptrans);
    if (rv == VKR_STATUS_GENERAL) {
        resource_shortage = 1;
        signal_threads(TERM_GRACEFUL);
    }
    if (!csd) {
        // Another child was quicker, or the client gave up: the
        // reservation waits for the next connection.
        recycle_pool(ptrans);
        return true;
    }
    --conns_this_child;
    queue_accepted(csd, ptrans);
    if (!backlog_seen && ++wakeups_since_backlog_probe < backlog_probe_interval)
        return true;
    wakeups_since_backlog_probe = 0;
    // More connections may wait behind this one: each that an idle worker
    // can take at once is accepted now, saving a poll for it.
    for (int more = 1; more < accepts_per_wakeup && !child.have_idle_worker; ++more) {
        if (conns_this_child <= 0 ||
            accept_limit_reached(child.connection_count.load(), child.lingering_count.load(),
                                 child.threads_per_child,
                                 vk_queue_info_get_idlers(child.worker_queue_info),
                                 child.worker_factor) ||
            vk_queue_info_take_idler(child.worker_queue_info) != VKR_SUCCESS)
            break;
        ptrans = transaction_pool();
        if (!ptrans) {
            vk_queue_info_return_idler(child.worker_queue_info);
            break;
        }
        csd = nullptr;
        if (lr->accept_function(&csd, lr, ptrans) == VKR_STATUS_GENERAL) {
            resource_shortage = 1;
            signal_threads(TERM_GRACEFUL);
        }
        if (!csd) {
            // Nothing more for now: the worker is not held for a
            // connection that may not come, which would count against
            // accepting.
            vk_queue_info_return_idler(child.worker_queue_info);
            recycle_pool(ptrans);
            backlog_seen = false;
            break;
        }
        backlog_seen = true;
        --conns_this_child;
        child.have_idle_worker = 1;
        queue_accepted(csd, ptrans);
    }
    return true;
}

void report_stats(vkr_time now, vkr_time *last)
{
    if (vk_get_server_module_loglevel(child.server, VK_LOG_MODULE_INDEX) < VK_LOG_TRACE6 ||
        now - *last <= stats_interval)
        return;
    *last = now;
    vkr_thread_mutex_lock(child.timeout_mutex);
    vk_log_error(VK_LOG_TRACE6, 0, child.server,
                 "connections: %u (clogged: %u write-completion: %d keep-alive: %d lingering: %d "
                 "suspended: %u)",
                 child.connection_count.load(), child.clogged_count.load(),
                 child.write_completion_q.count, child.keepalive_q.count,
                 static_cast<int>(child.lingering_count.load()), child.suspended_count.load());
    vkr_thread_mutex_unlock(child.timeout_mutex);
}

// Listener, with timeout_mutex held: the connection counts of the child's
// process record.
void report_connections(vk_scoreboard_process *ps)
{
    ps->conns_writing = static_cast<uint32_t>(child.write_completion_q.count);
    ps->conns_idle = static_cast<uint32_t>(child.keepalive_q.count + child.quick->count());
    const int head_waits = child.head_wait_q.count;
    ps->conns_head_wait = static_cast<uint16_t>(head_waits < UINT16_MAX ? head_waits : UINT16_MAX);
    ps->open_conns = child.connection_count.load();
    ps->conns_suspended = child.suspended_count.load();
    ps->conns_lingering = child.lingering_count.load();
}

// True when the loop is to end.
bool time_to_leave()
{
    if (!child.listener_may_exit.load())
        return false;
    close_listeners();
    return child.terminate_mode.load() == TERM_IMMEDIATE || child.connection_count.load() == 0;
}

void *listener_thread(vkr_thread *, void *)
{
    // SIGHUP interrupts the poll; only this thread takes it.
    vkr_signal_unblock(SIGHUP);
    for (int i = 0; i < listener_count; ++i) {
        vk_listener *lr = static_cast<vk_listener *>(listener_tags[i].baton);
        vkr_socket_opt_set(lr->socket, VKR_SO_NONBLOCK, 1);
        lr->accept_function = vk_unixd_accept;
        const vkr_status rv = vkr_pollset_add(child.pollset, &listener_pollfds[i]);
        if (rv != VKR_SUCCESS) {
            vk_log_error(VK_LOG_ERR, rv, child.server,
                         "failed to initialize pollset, attempting to shutdown process gracefully");
            signal_threads(TERM_GRACEFUL);
            break;
        }
    }
    init_timeout_queues();

    vk_scoreboard_process *ps = my_process_record();
    vkr_time next_expiry = 0;
    vkr_time last_stats = 0;
    for (;;) {
        child.workers_were_busy = 0;
        child.accept_had_to_wait = 0;
        if (time_to_leave())
            break;
        hand_waiting_to_workers();
        if (conns_this_child <= 0) {
            if (vk_max_requests_per_child) {
                if (child.terminate_mode.load() == TERM_NONE)
                    vk_log_error(VK_LOG_TRACE1, 0, child.server,
                                 "Stopping process due to MaxConnectionsPerChild");
                signal_threads(TERM_GRACEFUL);
            } else {
                conns_this_child = INT_MAX;
            }
        }
        vkr_time now = vkr_time_now();
        report_stats(now, &last_stats);
        // Leaders expire the quick set themselves; this catches what waits
        // while every leader is busy, or when none is left.
        if (child.quick->count() > 0)
            child.quick->expire(
                child.listener_may_exit.load() ? std::numeric_limits<vkr_time>::max() : now);

        int32_t num = 0;
        const vkr_pollfd *results = nullptr;
        vkr_status rv = vkr_pollset_poll(child.pollset, poll_timeout(now), &num, &results);
        if (rv == VKR_STATUS_INTERRUPTED)
            continue; // a stop, or a timer due sooner than the poll would end
        if (rv != VKR_SUCCESS && rv != VKR_STATUS_TIMEOUT) {
            vk_log_error(VK_LOG_CRIT, rv, child.server,
                         "vkr_pollset_poll failed.  Attempting to shutdown process gracefully");
            signal_threads(TERM_GRACEFUL);
            num = 0;
        }
        if (time_to_leave())
            break;

        push_due_timers(vkr_time_now());
        bool keep_going = true;
        for (int32_t i = 0; i < num && keep_going; ++i) {
            const auto *tag = static_cast<const poll_tag *>(results[i].client_data);
            if (tag->kind == POLL_CONNECTION)
                connection_event(static_cast<conn_state_record *>(tag->baton));
            else if (!listeners_disabled)
                keep_going = accept_step(static_cast<vk_listener *>(tag->baton));
        }
        if (!keep_going)
            break;

        now = vkr_time_now();
        if (now > next_expiry) {
            next_expiry = now + timeout_queue_interval;
            vkr_thread_mutex_lock(child.timeout_mutex);
            expire_timeout_queues(next_expiry, child.accept_had_to_wait != 0);
            report_connections(ps);
            vkr_thread_mutex_unlock(child.timeout_mutex);
            quick_set_share_update();
        }

        if (listeners_disabled && !child.workers_were_busy && !child.dying.load() &&
            accept_room_again(child.connection_count.load(), child.lingering_count.load(),
                              child.threads_per_child,
                              vk_queue_info_get_idlers(child.worker_queue_info),
                              child.worker_factor))
            enable_listeners();
    }
    close_listeners();
    // What is left in the pollset is abandoned with the process; the
    // scoreboard should not show it as open.
    ps->open_conns = child.connection_count.load();
    vk_queue_term(child.worker_queue);
    listener_done = true;
    wake_main_thread();
    return nullptr;
}

// ---- workers ----

void run_timer(vk_timer_event *te)
{
    te->callback(te->baton);
    mutex_hold lock(timer_mutex);
    vk_timer_ring_append(&timer_free_ring, te);
}

void serve(vkr_thread *thread, int s, vkr_pool *ptrans, vkr_socket *csd, conn_state_record *cs)
{
    vkr_os_sock fd = -1;
    vkr_os_sock_get(&fd, csd);
    vkr_atomic_set32(&worker_fds[s], static_cast<uint32_t>(fd + 1));
    process_socket(thread, ptrans, csd, cs, child.slot, s);
    vkr_atomic_set32(&worker_fds[s], 0);
}

// Serve ready connections of the quick set one at a time, for as long as
// this worker is the one that should.
void lead_quick_set(vkr_thread *thread, int s)
{
    struct worker {
        vkr_thread *thread;
        int s;
    } self{thread, s};
    quick_leader leader;
    leader.baton = &self;
    leader.serve = [](void *baton, conn_state_record *cs) {
        const auto *w = static_cast<const worker *>(baton);
        serve(w->thread, w->s, cs->pool, conn_socket(cs), cs);
    };
    leader.waits = [](void *baton) {
        vk_update_child_status_from_indexes(child.slot, static_cast<const worker *>(baton)->s,
                                            VK_SB_BUSY_KEEPALIVE, nullptr);
    };
    child.quick->lead(leader);
}

void *worker_thread(vkr_thread *thread, void *data)
{
    const int s = static_cast<int>(reinterpret_cast<intptr_t>(data));
    if (vk_scoreboard_worker *ws = vk_get_scoreboard_worker_from_indexes(child.slot, s)) {
        int generation = 0;
        vk_mpm_query(VK_MQ_GENERATION, &generation);
        ws->owner_pid = getpid();
        ws->owner_generation = generation;
        ws->os_thread = static_cast<uint32_t>(gettid());
    }
    vk_update_child_status_from_indexes(child.slot, s, VK_SB_STARTING, nullptr);

    bool is_idle = false;
    bool done = false;
    while (!done && !child.workers_may_exit.load()) {
        if (!is_idle) {
            const vkr_status rv = vk_queue_info_set_idle(child.worker_queue_info, nullptr);
            // A request waits for a worker: tell the listener one is free.
            if (rv == VKR_SUCCESS && child.waiting_count.load() > 0)
                vkr_pollset_wakeup(child.pollset);
            if (rv != VKR_SUCCESS) {
                vk_log_error(
                    VK_LOG_EMERG, rv, child.server,
                    "vk_queue_info_set_idle failed. Attempting to shutdown process gracefully.");
                signal_threads(TERM_GRACEFUL);
                break;
            }
            is_idle = true;
        }
        vk_update_child_status_from_indexes(
            child.slot, s, child.dying.load() ? VK_SB_GRACEFUL : VK_SB_READY, nullptr);
        for (;;) {
            if (child.workers_may_exit.load()) {
                done = true;
                break;
            }
            vkr_socket *csd = nullptr;
            void *state = nullptr;
            vkr_pool *ptrans = nullptr;
            vk_timer_event *te = nullptr;
            const vkr_status rv =
                vk_queue_pop_something(child.worker_queue, &csd, &state, &ptrans, &te);
            if (rv == VKR_STATUS_EOF) {
                done = true;
                break;
            }
            if (rv == VKR_STATUS_INTERRUPTED)
                continue;
            if (rv != VKR_SUCCESS) {
                if (!child.workers_may_exit.load())
                    vk_log_error(VK_LOG_CRIT, rv, child.server, "vk_queue_pop failed");
                break;
            }
            if (te) {
                // The worker was never reserved for a timer: it stays idle.
                run_timer(te);
                continue;
            }
            is_idle = false;
            serve(thread, s, ptrans, csd, static_cast<conn_state_record *>(state));
            // The quick set needs a leader when none waits for it.
            if (child.quick->needs_leader())
                lead_quick_set(thread, s);
            break;
        }
    }
    vk_update_child_status_from_indexes(child.slot, s,
                                        child.dying.load() ? VK_SB_DEAD : VK_SB_GRACEFUL, nullptr);
    workers_running.fetch_sub(1);
    wake_main_thread();
    return nullptr;
}

// ---- the start thread ----

[[noreturn]] void start_failure(int level, vkr_status rv, const char *what, int code)
{
    vk_log_error(level, rv, child.server, "%s", what);
    clean_child_exit(code);
}

void *start_threads(vkr_thread *, void *)
{
    const int threads = child.threads_per_child;
    vkr_status rv = vk_queue_init(&child.worker_queue, threads, pchild);
    if (rv != VKR_SUCCESS)
        start_failure(VK_LOG_ALERT, rv, "vk_queue_init() failed", VK_EXIT_CHILD_FATAL);
    const int recycle_limit = vk_max_mem_free ? threads * 3 / 4 : -1;
    rv = vk_queue_info_create(&child.worker_queue_info, pchild, threads, recycle_limit);
    if (rv != VKR_SUCCESS)
        start_failure(VK_LOG_ALERT, rv, "vk_queue_info_create() failed", VK_EXIT_CHILD_FATAL);
    rv = vkr_thread_mutex_create(&child.timeout_mutex, VKR_THREAD_MUTEX_DEFAULT, pchild);
    if (rv != VKR_SUCCESS)
        start_failure(VK_LOG_ERR, rv, "creation of the timeout mutex failed.", VK_EXIT_CHILD_FATAL);
    // Wakeable: a new timer due before the poll would end interrupts it.
    rv = vkr_pollset_create(&child.pollset, static_cast<uint32_t>(threads), pchild,
                            VKR_POLLSET_THREADSAFE | VKR_POLLSET_NOCOPY | VKR_POLLSET_WAKEABLE);
    if (rv != VKR_SUCCESS)
        start_failure(VK_LOG_ERR, rv, "vkr_pollset_create with Thread Safety failed.",
                      VK_EXIT_CHILD_FATAL);
    worker_fds = static_cast<volatile uint32_t *>(vkr_pcalloc(pchild, sizeof(uint32_t) * threads));
    quick_set_config quick_config;
    quick_config.threads = threads;
    // Until the listener counts the running children, as if all ran.
    quick_config.children_limit = settings.children_limit;
    quick_config.processors = quick_set::processors_available();
    quick_config.keepalive_timeout = child.server->keepalive_timeout;
    quick_config.server = child.server;
    rv = quick_set::create(&child.quick, pchild, quick_config, quick_hooks());
    if (rv != VKR_SUCCESS)
        start_failure(VK_LOG_ERR, rv, "creation of the quick set failed.", VK_EXIT_CHILD_FATAL);

    // The listener's descriptors are made here: only this thread allocates
    // from the child's pool while the threads start.
    for (vk_listener *lr = vk_listeners; lr; lr = lr->next)
        if (lr->socket && lr->is_open)
            ++listener_count;
    listener_pollfds =
        static_cast<vkr_pollfd *>(vkr_pcalloc(pchild, sizeof(vkr_pollfd) * (listener_count + 1)));
    listener_tags =
        static_cast<poll_tag *>(vkr_pcalloc(pchild, sizeof(poll_tag) * (listener_count + 1)));
    int n = 0;
    for (vk_listener *lr = vk_listeners; lr; lr = lr->next) {
        if (!lr->socket || !lr->is_open)
            continue;
        listener_tags[n].kind = POLL_LISTENER;
        listener_tags[n].baton = lr;
        listener_pollfds[n].p = pchild;
        listener_pollfds[n].desc_type = VKR_POLL_SOCKET;
        listener_pollfds[n].desc.s = lr->socket;
        // Every child polls the same listening sockets: a new connection
        // wakes one waiting child, which also spreads connections to the
        // children that are not busy.
        listener_pollfds[n].reqevents = VKR_POLLIN | VKR_POLLEXCLUSIVE;
        listener_pollfds[n].client_data = &listener_tags[n];
        ++n;
    }

    int created = 0;
    int created_at_last_check = 0;
    int sleeps = 0;
    for (;;) {
        for (int i = 0; i < threads && !child.start_thread_may_exit.load(); ++i) {
            if (worker_threads[i])
                continue;
            // A slot still held by a busy thread of an exiting older child
            // is taken over only once that thread is gone.
            const vk_scoreboard_worker *ws = vk_get_scoreboard_worker_from_indexes(child.slot, i);
            const int status = ws ? ws->state : VK_SB_DEAD;
            if (status != VK_SB_DEAD && status != VK_SB_GRACEFUL)
                continue;
            vk_update_child_status_from_indexes(child.slot, i, VK_SB_STARTING, nullptr);
            workers_running.fetch_add(1);
            rv = vkr_thread_create(&worker_threads[i], thread_attr, worker_thread,
                                   reinterpret_cast<void *>(static_cast<intptr_t>(i)), pchild);
            if (rv != VKR_SUCCESS)
                start_failure(VK_LOG_ALERT, rv, "vkr_thread_create: unable to create worker thread",
                              VK_EXIT_CHILD_SICK);
            ++created;
        }
        if (created > 0 && !listener_started.load()) {
            rv = vkr_thread_create(&listener_thread_handle, thread_attr, listener_thread, nullptr,
                                   pchild);
            if (rv != VKR_SUCCESS)
                start_failure(VK_LOG_ALERT, rv,
                              VK_LOGNO(00474) "vkr_thread_create: unable to create listener thread",
                              VK_EXIT_CHILD_SICK);
            listener_started = true;
        }
        if (created == threads || child.start_thread_may_exit.load())
            break;
        // In steps, so that a stop does not wait for the whole second.
        for (int step = 0; step < 10 && !child.start_thread_may_exit.load(); ++step)
            vkr_sleep(VKR_USEC_PER_SEC / 10);
        if (++sleeps % 120 == 0) {
            if (created == created_at_last_check)
                vk_log_error(VK_LOG_DEBUG, 0, child.server,
                             "child %d isn't taking over slots very quickly (%d of %d)",
                             static_cast<int>(getpid()), created, threads);
            created_at_last_check = created;
        }
    }
    return nullptr;
}

// Until it stops: VK_POD_GRACEFUL or VK_POD_RESTART.
int wait_for_stop()
{
    if (settings.one_process) {
        vkr_signal_thread(one_process_signal);
        return child.terminate_mode.load() == TERM_GRACEFUL ? VK_POD_GRACEFUL : VK_POD_RESTART;
    }
    vkr_signal_ex(SIGTERM, on_sigterm, 0);
    vkr_signal_unblock(SIGTERM);
    vkr_os_file pod_fd = -1;
    vkr_os_file_get(&pod_fd, settings.pod->pod_in);
    for (;;) {
        int rv = VK_POD_NONE;
        if (wait_main(pod_fd, pod_poll_ms))
            rv = vk_event_pod_check(settings.pod);
        if (rv == VK_POD_GRACEFUL || rv == VK_POD_RESTART)
            return rv;
        if (sigterms_received != sigterms_acted_on) {
            sigterms_acted_on = sigterms_received;
            return VK_POD_RESTART;
        }
        // Woken by another thread, a stray byte, or nothing yet.
        const int mode = child.terminate_mode.load();
        if (mode == TERM_GRACEFUL)
            return VK_POD_GRACEFUL;
        if (mode == TERM_IMMEDIATE)
            return VK_POD_RESTART;
    }
}

// The main thread joins only threads that have finished: while it waits
// for them (a graceful stop may take as long as the slowest connection) it
// still acts on SIGTERM. False when some thread was left running.
bool join_threads()
{
    bool gave_up = false;
    if (listener_started.load()) {
        // A listener waiting for a worker is woken for good only after a
        // while, so that connections still writing get one.
        int wakeups = 0;
        while (!listener_done.load()) {
            const vkr_time started = vkr_time_now();
            wait_main(-1, static_cast<int>(listener_join_wait / 1000));
            act_on_sigterm();
            if (immediate_stop_overdue() && !listener_done.load()) {
                gave_up = true;
                break;
            }
            if (child.dying.load() || listener_done.load() ||
                vkr_time_now() - started < listener_join_wait)
                continue;
            if (wakeups == 2 * listener_join_tries) {
                gave_up = true;
                break;
            }
            ++wakeups;
            wakeup_listener(child.terminate_mode.load() == TERM_IMMEDIATE ||
                            wakeups > listener_join_tries);
        }
        if (!gave_up) {
            if (vkr_thread_join(nullptr, listener_thread_handle) != VKR_SUCCESS)
                vk_log_error(VK_LOG_CRIT, 0, child.server,
                             VK_LOGNO(00476) "vkr_thread_join: unable to join listener thread");
        } else {
            vk_log_error(VK_LOG_DEBUG, 0, child.server,
                         VK_LOGNO(00475) "the listener thread didn't stop accepting");
        }
    }
    while (workers_running.load() > 0) {
        if (immediate_stop_overdue()) {
            vk_log_error(
                VK_LOG_WARNING, 0, child.server,
                VK_LOGNO(10440) "%d of the worker threads did not end within %d seconds of an "
                                "immediate stop; the child exits without them",
                workers_running.load(), static_cast<int>(immediate_stop_wait / VKR_USEC_PER_SEC));
            return false;
        }
        wait_main(-1, child.terminate_mode.load() == TERM_IMMEDIATE ? immediate_join_poll_ms
                                                                    : workers_join_poll_ms);
        act_on_sigterm();
    }
    for (int i = 0; i < child.threads_per_child; ++i) {
        if (worker_threads[i] && vkr_thread_join(nullptr, worker_threads[i]) != VKR_SUCCESS)
            vk_log_error(VK_LOG_CRIT, 0, child.server,
                         VK_LOGNO(00477) "vkr_thread_join: unable to join worker thread %d", i);
    }
    return !gave_up;
}

} // namespace

void signal_threads(int mode)
{
    int previous = child.terminate_mode.load();
    // Never from immediate back to graceful.
    while (previous != mode && previous != TERM_IMMEDIATE) {
        if (child.terminate_mode.compare_exchange_weak(previous, mode))
            break;
    }
    if (previous == mode || previous == TERM_IMMEDIATE)
        return;
    mpm_state = VK_MPM_STATE_STOPPING;
    wakeup_listener(mode == TERM_IMMEDIATE);
    wake_main_thread();
    if (mode != TERM_IMMEDIATE)
        return;
    child.workers_may_exit = 1;
    if (child.worker_queue)
        vk_queue_interrupt_all(child.worker_queue);
    // Abort what the workers serve. Shut down, not closed: the worker still
    // owns the socket and closes it itself.
    if (worker_fds) {
        for (int i = 0; i < child.threads_per_child; ++i) {
            const uint32_t fd = vkr_atomic_xchg32(&worker_fds[i], 0);
            if (fd)
                shutdown(static_cast<int>(fd - 1), SHUT_RDWR);
        }
    }
}

vkr_status register_timed_callback(vkr_interval_time delay, vk_mpm_callback_fn *callback,
                                   void *baton)
{
    if (!timer_mutex)
        return VKR_STATUS_NOT_IMPLEMENTED;
    if (!callback)
        return EINVAL;
    bool first;
    {
        mutex_hold lock(timer_mutex);
        vk_timer_event *te = vk_timer_ring_pop_first(&timer_free_ring);
        if (!te)
            te = static_cast<vk_timer_event *>(vkr_palloc(timer_pool, sizeof(vk_timer_event)));
        te->when = vkr_time_now() + delay;
        te->callback = callback;
        te->baton = baton;
        vk_timer_ring_insert_sorted(&timer_ring, te);
        timers_pending.fetch_add(1, std::memory_order_release);
        first = timer_ring.first == te;
    }
    if (first && child.pollset)
        vkr_pollset_wakeup(child.pollset);
    return VKR_SUCCESS;
}

[[noreturn]] void child_main(const child_settings &given)
{
    settings = given;
    mpm_state = VK_MPM_STATE_STARTING;
    child.slot = given.slot;
    child.threads_per_child = given.threads_per_child;
    child.thread_limit = given.thread_limit;
    child.worker_factor = given.worker_factor;
    child.server = vk_server_conf;
    child.pconf = given.pconf;

    vk_fatal_signal_child_setup(vk_server_conf);
    vkr_pool_create(&pchild, given.pconf);
    vkr_pool_tag(pchild, "pchild");
    vk_reopen_scoreboard(pchild, nullptr, 0);

    const pid_t parent = getppid();
    if (vk_run_drop_privileges(pchild, vk_server_conf) != VK_OK)
        clean_child_exit(VK_EXIT_CHILD_FATAL);
    // A parent that dies without stopping its children (kill -9, a crash)
    // takes them along: orphans would serve on unsupervised and hold the
    // port against the next start. Set after the change of identity, which
    // clears it.
    if (!given.one_process) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent)
            clean_child_exit(0);
    }

    vkr_allocator *timer_allocator = nullptr;
    if (vkr_thread_mutex_create(&timer_mutex, VKR_THREAD_MUTEX_DEFAULT, pchild) != VKR_SUCCESS ||
        vkr_allocator_create(&timer_allocator) != VKR_SUCCESS ||
        vkr_pool_create_ex(&timer_pool, pchild, nullptr, timer_allocator) != VKR_SUCCESS) {
        vk_log_error(VK_LOG_EMERG, 0, vk_server_conf, "creation of the timer ring failed");
        clean_child_exit(VK_EXIT_CHILD_FATAL);
    }
    vkr_allocator_owner_set(timer_allocator, timer_pool);
    vk_timer_ring_init(&timer_ring);
    vk_timer_ring_init(&timer_free_ring);

    main_wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (main_wake_fd < 0)
        vk_log_error(VK_LOG_WARNING, errno, vk_server_conf,
                     "no wake-up descriptor: the child looks at stops once a second");
    // From child_init on, modules may hold what only their cleanups write
    // out: a SIGTERM is noted and the child stops through its exit path.
    if (!given.one_process)
        vkr_signal_ex(SIGTERM, on_sigterm, 1);

    vk_run_child_init(pchild, vk_server_conf);
    if (vkr_setup_signal_thread() != VKR_SUCCESS) {
        vk_log_error(VK_LOG_EMERG, errno, vk_server_conf,
                     VK_LOGNO(00479) "Couldn't initialize signal thread");
        clean_child_exit(VK_EXIT_CHILD_FATAL);
    }

    conns_this_child = vk_max_requests_per_child ? vk_max_requests_per_child : INT_MAX;
    worker_threads = static_cast<vkr_thread **>(
        vkr_pcalloc(pchild, sizeof(vkr_thread *) * given.threads_per_child));
    vkr_threadattr_create(&thread_attr, pchild);
    vkr_threadattr_detach_set(thread_attr, 0);
    if (vk_thread_stacksize)
        vkr_threadattr_stacksize_set(thread_attr, vk_thread_stacksize);
    // Blocked everywhere but in the listener, where it cuts the poll short.
    vkr_signal_ex(SIGHUP, dummy_signal_handler, 0);

    if (!given.one_process && sigterms_received)
        clean_child_exit(0);
    if (vkr_thread_create(&start_thread_handle, thread_attr, start_threads, nullptr, pchild) !=
        VKR_SUCCESS) {
        vk_log_error(VK_LOG_ALERT, errno, vk_server_conf,
                     VK_LOGNO(00480) "vkr_thread_create: unable to create worker thread");
        clean_child_exit(VK_EXIT_CHILD_SICK);
    }
    if (mpm_state == VK_MPM_STATE_STARTING)
        mpm_state = VK_MPM_STATE_RUNNING;

    const int rv = wait_for_stop();

    child.start_thread_may_exit = 1;
    if (rv == VK_POD_GRACEFUL && !settings.one_process)
        my_process_record()->stopping = 1; // from now on only a signal reaches it
    if (vkr_thread_join(nullptr, start_thread_handle) != VKR_SUCCESS)
        vk_log_error(VK_LOG_CRIT, 0, vk_server_conf,
                     VK_LOGNO(00478) "vkr_thread_join: unable to join the start thread");
    const int mode = rv == VK_POD_GRACEFUL ? TERM_GRACEFUL : TERM_IMMEDIATE;
    signal_threads(mode);
    if (!settings.one_process)
        act_on_sigterm();
    const bool all_ended = join_threads();
    clean_child_exit(resource_shortage.load() ? VK_EXIT_CHILD_SICK : 0, !all_ended);
}

} // namespace vk_event
