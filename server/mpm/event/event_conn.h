// Inside an event child: the state its threads share, the per-connection
// record, the four timeout queues and the accept gating arithmetic.
//
// A connection record is owned by one thread at a time: the worker that
// runs it, the listener while it waits in the pollset and one timeout
// queue, or the quick set (quick_set.h) while it waits there. Workers add to a queue and the pollset under timeout_mutex; the
// listener removes under the same mutex, so it never sees a record half
// added. Once a worker has handed a record over it touches it no more.
#ifndef VK_EVENT_CONN_H
#define VK_EVENT_CONN_H

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "fdqueue.h"
#include "vk_http.h"
#include "vk_listen.h"
#include "vk_scoreboard.h"
#include "vkr_poll.h"
#include "vkr_thread_mutex.h"
#include "vkr_thread_proc.h"

namespace vk_event {

enum terminate_mode_e { TERM_NONE = 0, TERM_GRACEFUL = 1, TERM_IMMEDIATE = 2 };

// Client data of every descriptor in the listener's pollset.
enum poll_kind { POLL_CONNECTION = 0, POLL_LISTENER = 1 };
struct poll_tag {
    int kind;
    void *baton; // conn_state_record or vk_listener
};

// Holds a thread mutex for a scope.
class mutex_hold {
public:
    explicit mutex_hold(vkr_thread_mutex *mutex) : mutex_(mutex) { vkr_thread_mutex_lock(mutex_); }
    ~mutex_hold() { vkr_thread_mutex_unlock(mutex_); }
    mutex_hold(const mutex_hold &) = delete;
    mutex_hold &operator=(const mutex_hold &) = delete;

private:
    vkr_thread_mutex *mutex_;
};

// ---- timeout queues ----
// A ring in append order. Every entry of a queue gets now plus the same
// queue-wide timeout, so the ring is also in expiry order.

struct timeout_entry {
    timeout_entry *next; // both point to the entry itself when in no queue
    timeout_entry *prev;
    vkr_time expires_at;
};

struct timeout_queue {
    timeout_entry anchor;
    int count;
    const char *name;
};

void timeout_queue_init(timeout_queue *q, const char *name);
void timeout_entry_reset(timeout_entry *e);
bool timeout_entry_queued(const timeout_entry *e);
void timeout_queue_append(timeout_queue *q, timeout_entry *e, vkr_time expires_at);
// Nothing happens to an entry that is in no queue.
void timeout_queue_remove(timeout_queue *q, timeout_entry *e);
// Unlink, as one run, the oldest entries that expire before cutoff. The run
// is linked by next and ends in NULL; its prev links are stale.
timeout_entry *timeout_queue_take_expired(timeout_queue *q, vkr_time cutoff);
// The same for a queue whose entries expire in any order: every entry
// due before cutoff, in queue order.
timeout_entry *timeout_queue_take_due(timeout_queue *q, vkr_time cutoff);

// ---- accept gating ----
// Both tests are made in signed 64-bit arithmetic: with no idle worker the
// unsigned product (idle - 1) * factor wraps into a huge value and would
// turn accepting back on exactly when no worker can take a connection.
// factor is AsyncRequestWorkerFactor scaled by 16.

constexpr bool accept_limit_reached(int64_t connections, int64_t lingering, int64_t threads,
                                    int64_t idle_workers, int64_t factor)
{
    return connections - lingering > threads + idle_workers * factor / 16;
}

constexpr bool accept_room_again(int64_t connections, int64_t lingering, int64_t threads,
                                 int64_t idle_workers, int64_t factor)
{
    return connections - lingering < (idle_workers - 1) * factor / 16 + threads;
}

// ---- the connection record ----

struct conn_state_record {
    vk_conn_state pub; // c->conn_state points here; protocol code sets the state
    timeout_entry timeout;
    vk_conn *conn;
    vkr_pool *pool; // the transaction pool, also the connection's pool
    vkr_bucket_allocator *allocator;
    vkr_pollfd poll_entry;
    poll_tag tag;
    vk_sb_handle sbh; // the worker serving it right now
    // Its requests and bytes so far, kept here while no worker serves it:
    // the serving worker's scoreboard record shows them (ExtendedStatus).
    int64_t sb_conn_bytes;
    uint16_t sb_conn_requests;
    bool slow_client;         // took longer than a moment to send its next request
    bool in_quick_epoll;      // registered with the quick set (maybe disarmed)
    bool read_while_stopping; // its last request came after the child began to stop
    uint32_t quick_slot;      // while in the quick set
};

// The record a queued timeout entry belongs to, and its socket.
inline conn_state_record *record_of(timeout_entry *e)
{
    return reinterpret_cast<conn_state_record *>(reinterpret_cast<char *>(e) -
                                                 offsetof(conn_state_record, timeout));
}

inline vkr_socket *conn_socket(const conn_state_record *cs) { return cs->poll_entry.desc.s; }

inline int conn_fd(const conn_state_record *cs)
{
    vkr_os_sock fd = -1;
    vkr_os_sock_get(&fd, conn_socket(cs));
    return fd;
}

// ---- the child's shared state ----

class quick_set;

struct child_state {
    // Fixed before the listener and the workers start.
    int slot;
    int threads_per_child;
    int thread_limit;
    unsigned worker_factor;
    vk_server *server; // the main server: its timeouts govern the queues
    vkr_pool *pconf;   // parent of the transaction pools
    vkr_pollset *pollset;
    vk_queue *worker_queue;
    vk_queue_info *worker_queue_info;
    vkr_thread_mutex *timeout_mutex;

    // Guarded by timeout_mutex.
    timeout_queue write_completion_q;
    timeout_queue keepalive_q;
    timeout_queue linger_q;
    timeout_queue short_linger_q;
    // Connections whose request head is not complete yet; each expires
    // by its own pace, so the queue is not in expiry order.
    timeout_queue head_wait_q;

    // Kept-alive connections whose next request came while no worker was
    // free, out of the pollset, first come first served; the listener's
    // own. waiting_count mirrors its length for the workers, which wake
    // the listener when they become idle while it is not zero.
    timeout_queue waiting_q;
    std::atomic<uint32_t> waiting_count;

    // Made by the start thread before any worker or the listener runs.
    quick_set *quick;

    std::atomic<uint32_t> connection_count; // open connections
    std::atomic<uint32_t> lingering_count;  // of which in lingering close
    std::atomic<uint32_t> clogged_count;    // served in one go for an input filter
    std::atomic<uint32_t> suspended_count;  // left suspended by their handler

    std::atomic<int> terminate_mode;
    std::atomic<int> listener_may_exit;
    std::atomic<int> workers_may_exit;
    std::atomic<int> start_thread_may_exit;
    std::atomic<int> dying; // the listener has closed the listening sockets

    // The listener thread's own, set again in every pass of its loop.
    int workers_were_busy;  // no worker was free at once
    int accept_had_to_wait; // of which for a new connection
    int have_idle_worker;   // a reservation not yet spent
};

extern child_state child;

// Stop the child's threads: gracefully (connections finish) or at once.
void signal_threads(int mode);

// A cleared transaction pool goes back to the recycled stack.
void recycle_pool(vkr_pool *pool);

// A worker runs a connection (new when cs is NULL) as long as it has work,
// then hands it back to the listener or closes it.
void process_socket(vkr_thread *thread, vkr_pool *pool, vkr_socket *sock, conn_state_record *cs,
                    int child_slot, int thread_slot);

// Leave a kept-alive connection (in state VK_CS_KEEPALIVE_WAIT) to the
// listener's pollset and keepalive_q.
void hand_to_keepalive(conn_state_record *cs);
// Give a connection ready to read its request to an idle worker; false
// when none is idle, or while the child stops, and the caller still owns it.
bool hand_to_idle_worker(conn_state_record *cs);

// Listener: empty, named timeout queues.
void init_timeout_queues();
// Listener: the pollset reported the connection.
void connection_event(conn_state_record *cs);
// Listener: hand the waiting kept-alive connections to idle workers.
void hand_waiting_to_workers();
// Listener, about every 100 ms: expire what is due before cutoff. With
// close_idle (a new connection had to wait for a worker) every keep-alive
// connection goes.
void expire_timeout_queues(vkr_time cutoff, bool close_idle);

} // namespace vk_event

#endif
