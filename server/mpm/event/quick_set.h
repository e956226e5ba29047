// The quick set of an event child: kept-alive connections that wait a
// moment (at most quick_set::window_max) for their next request in an
// epoll set of their own, served by the workers that lead it instead of a
// trip through the listener.
//
// A connection added to the set is the set's until a leader claims it
// (the leader then owns it, ready to read its request) or it expires
// (then it goes on to the listener's keep-alive queue, or to an idle
// worker when its request has already come). Ownership is decided under
// the set's own mutex: an epoll event names a slot and the slot's
// generation, never the record, so an event that raced with an expiry,
// or one for a slot used again since, claims nothing.
//
// What the set needs of the child around it comes in as hooks, so that
// it runs without a child too.
#ifndef VK_EVENT_QUICK_SET_H
#define VK_EVENT_QUICK_SET_H

#include <atomic>
#include <cstdint>

#include "event_conn.h"
#include "vkr_pools.h"
#include "vkr_thread_mutex.h"
#include "vkr_time.h"

namespace vk_event {

struct quick_set_hooks {
    void *baton;
    // Idle workers not reserved.
    uint32_t (*idle_workers)(void *baton);
    // The child stops accepting: nothing new joins the set, and what
    // expires goes to the keep-alive queue as it is.
    bool (*stopping)(void *baton);
    // Workers are to exit at once: leaders stop leading.
    bool (*workers_exit)(void *baton);
    // Reserve an idle worker and queue the connection (in state
    // VK_CS_READ_REQUEST) for it; false when none is idle or the queue
    // refused it, and the caller still owns the connection.
    bool (*to_worker)(void *baton, conn_state_record *cs);
    // The connection, in state VK_CS_KEEPALIVE_WAIT, goes on to the
    // listener's keep-alive queue and is no longer the caller's.
    void (*to_keepalive)(void *baton, conn_state_record *cs);
};

struct quick_set_config {
    int threads;        // the child's workers: 8 slots each; leaders while over a quarter idle
    int children_limit; // children counted for the leader cap until set_children
    int processors;     // those the process may run on
    vkr_interval_time keepalive_timeout; // the window is no longer
    const vk_server *server;             // for the log; may be NULL
};

// One worker leading the set.
struct quick_leader {
    void *baton;
    // Serve a claimed connection; it is the callee's from then on.
    void (*serve)(void *baton, conn_state_record *cs);
    // The leader is about to wait for the set.
    void (*waits)(void *baton);
};

class quick_set {
public:
    static constexpr vkr_interval_time window_max = 2000;

    // An empty set in pool (which also closes its epoll descriptor).
    static vkr_status create(quick_set **out, vkr_pool *pool, const quick_set_config &config,
                             const quick_set_hooks &hooks);
    // Processors this process may run on (at least 1).
    static int processors_available();

    // Worker, last act on a kept-alive connection after its answer: taken
    // (the set's now), refused (still the caller's), or ready: its next
    // request came while it was away from the set, and the caller reads
    // it now.
    enum add_result { refused = 0, taken = 1, ready_now = 2 };
    add_result add(conn_state_record *cs);
    // The connection, the caller's, leaves the set's epoll registration
    // for good (it closes, or waits elsewhere).
    void forget(conn_state_record *cs);
    // The event data of up to max (at most 2) ready connections, waiting
    // up to timeout_ms for one; negative on error (errno).
    int ready(uint64_t *events, int max, int timeout_ms);
    // The connection an event names, now the caller's in state
    // VK_CS_READ_REQUEST; NULL when it expired (or its slot was used again).
    conn_state_record *claim(uint64_t event_data);
    // Worker: serve ready connections one at a time for as long as this
    // worker is the one that should (see quick_set.cpp).
    void lead(const quick_leader &leader);
    // Connections due before cutoff leave the set.
    void expire(vkr_time cutoff);

    // Workers are plentiful enough for a leader (more than a quarter idle).
    bool affordable() const;
    // A worker may lead: none waits for the set and the leaders do not use
    // up this child's share of the processors.
    bool needs_leader() const;
    // This child's share of the processors, by the children that accept
    // connections now (0 counts as 1).
    void set_children(int children);
    // The same share by the connections this child holds (mine) of those
    // all accepting children hold (total), rounded; with none open, by
    // the children. New connections need not spread evenly over the
    // children: one that holds most of them gets the leaders to serve them.
    void set_share(int children, uint64_t mine, uint64_t total);
    int leader_cap() const { return leader_cap_.load(); }

    // Connections in the set, for the scoreboard and the listener's poll.
    int count() const { return count_.load(); }
    vkr_interval_time window() const { return window_; }

private:
    // A connection keeps its slot, and its epoll registration, from its
    // first add until it expires or is forgotten; in_set tells whether the
    // set holds it now, pending that its socket became readable while not.
    struct slot {
        conn_state_record *cs; // NULL: free
        uint32_t generation;
        bool in_set;
        bool pending;
    };

    quick_set() = default;
    void release(conn_state_record *cs);
    void take_out(conn_state_record *cs);
    bool pass_on(conn_state_record *cs);
    static vkr_status cleanup(void *data);

    quick_set_hooks hooks_{};
    const vk_server *server_ = nullptr;
    int epfd_ = -1;
    int threads_ = 0;
    int processors_ = 1;
    vkr_interval_time window_ = 0;

    vkr_thread_mutex *mutex_ = nullptr;
    // Guarded by mutex_.
    timeout_queue queue_{}; // in expiry order
    slot *slots_ = nullptr;
    uint32_t *free_ = nullptr; // stack of free slot indexes
    uint32_t free_count_ = 0;

    std::atomic<int> count_{0};
    std::atomic<int> waiters_{0}; // leaders waiting for the set
    std::atomic<int> leaders_{0};
    std::atomic<int> leader_cap_{0};
};

} // namespace vk_event

#endif
