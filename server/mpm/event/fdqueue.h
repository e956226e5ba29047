/* The hand-off between a child's listener thread and its workers: the
 * idle-worker account (with the stack of recycled transaction pools), the
 * bounded work queue that also carries due timer events, and the timer
 * event record.
 *
 * Protocol: a worker with nothing to do calls vk_queue_info_set_idle once
 * and blocks in vk_queue_pop_something. The listener reserves an idle worker
 * (vk_queue_info_try_get_idler or vk_queue_info_wait_for_idler) before it
 * pushes a connection, and each reservation is spent by one push; so the
 * queue, sized to the number of workers, has room for every reserved push.
 * Timer events need no reservation: the worker that runs one stays idle. */
#ifndef VK_FDQUEUE_H
#define VK_FDQUEUE_H

#include "vk_hooks.h"
#include "vkr_network_io.h"
#include "vkr_pools.h"
#include "vkr_thread_mutex.h"
#include "vkr_time.h"

VKR_BEGIN_DECLS

/* ---- timer events ----
 * A callback due at `when`. The records are owned by the caller (the event
 * module keeps them on a free list and never frees them); the links tie a
 * record into at most one ring at a time. */
typedef struct vk_timer_event vk_timer_event;
struct vk_timer_event {
    vk_timer_event *next;
    vk_timer_event *prev;
    vkr_time when;
    vk_mpm_callback_fn *callback;
    void *baton;
};

/* A doubly linked list of timer events; both ends NULL when empty. */
typedef struct vk_timer_ring {
    vk_timer_event *first;
    vk_timer_event *last;
} vk_timer_ring;

void vk_timer_ring_init(vk_timer_ring *ring);
int vk_timer_ring_empty(const vk_timer_ring *ring);
void vk_timer_ring_append(vk_timer_ring *ring, vk_timer_event *event);
/* Before the first event whose `when` is strictly later, so equal times
 * keep the order of insertion. */
void vk_timer_ring_insert_sorted(vk_timer_ring *ring, vk_timer_event *event);
/* The event must be in this ring; its links are cleared. */
void vk_timer_ring_remove(vk_timer_ring *ring, vk_timer_event *event);
/* Unlinks and returns the first event, NULL when empty. */
vk_timer_event *vk_timer_ring_pop_first(vk_timer_ring *ring);

/* ---- idle-worker account ---- */

/* Node of the recycled-pool stack, allocated from the recycled pool. */
typedef struct vk_recycled_pool vk_recycled_pool;
struct vk_recycled_pool {
    vkr_pool *pool;
    vk_recycled_pool *next;
};

typedef struct vk_queue_info {
    /* Idle workers not yet reserved, as a signed 32-bit value; negative
     * while the listener waits for a worker. Changed with atomics only. */
    volatile uint32_t idle_count;
    vkr_thread_mutex *idle_mutex; /* serves only the listener's wait */
    vkr_thread_cond *idle_cond;
    volatile uint32_t is_terminated;
    int idle_limit;                   /* number of worker threads */
    int recycle_limit;                /* most pools kept; negative = unlimited */
    volatile uint32_t recycled_count; /* kept only with a limit */
    vk_recycled_pool *volatile recycled_top;
    volatile uint32_t popping; /* debug builds: catches a second popper */
} vk_queue_info;

/* Allocates the account in pool. A cleanup on pool destroys every pool
 * still on the recycled stack. */
vkr_status vk_queue_info_create(vk_queue_info **info, vkr_pool *pool, int thread_count,
                                int recycle_limit);
/* A worker becomes idle, handing back its cleared transaction pool (may be
 * NULL) for reuse. Wakes the listener when it waits for a worker. */
vkr_status vk_queue_info_set_idle(vk_queue_info *info, vkr_pool *pool_to_recycle);
/* Reserves an idle worker without waiting, but never the last one:
 * VKR_STATUS_AGAIN unless at least two are idle. */
vkr_status vk_queue_info_try_get_idler(vk_queue_info *info);
/* Reserves an idle worker without waiting, the last one included:
 * VKR_STATUS_AGAIN when none is idle. */
vkr_status vk_queue_info_take_idler(vk_queue_info *info);
// Give back a reservation that found no work. No waiter needs waking: the
// listener, the only one that waits for an idle worker, is the caller.
void vk_queue_info_return_idler(vk_queue_info *info);
/* Reserves an idle worker, waiting until one is idle; *had_to_block is set
 * to 1 when it waited (never cleared). VKR_STATUS_EOF once the account is
 * terminated, and then no reservation is held. Only one thread (the
 * listener) may wait at a time. */
vkr_status vk_queue_info_wait_for_idler(vk_queue_info *info, int *had_to_block);
/* Idle workers not reserved; 0 while the listener waits. */
uint32_t vk_queue_info_get_idlers(vk_queue_info *info);
/* Wakes a waiting listener for good: every later wait returns EOF. */
vkr_status vk_queue_info_term(vk_queue_info *info);

/* Keeps a cleared pool for reuse, or destroys it when the recycle limit is
 * reached. NULL does nothing. Any thread may push. */
void vk_push_pool(vk_queue_info *info, vkr_pool *pool);
/* A recycled pool, or NULL when none is kept. Only one thread (the
 * listener) may pop. */
void vk_pop_pool(vkr_pool **pool, vk_queue_info *info);

/* ---- work queue ---- */

typedef struct vk_queue_elem {
    vkr_socket *sd;
    void *state;    /* the connection's state record; NULL for a fresh one */
    vkr_pool *pool; /* the transaction pool */
} vk_queue_elem;

typedef struct vk_queue {
    vk_timer_ring timers; /* due timers, first in first out */
    vk_queue_elem *slots; /* ring of capacity entries */
    int count;
    int capacity;
    int in_pos;
    int out_pos;
    vkr_thread_mutex *lock; /* guards everything here */
    int is_terminated;
    struct vk_queue_sleeper *sleepers; /* waiting workers, most recent first */
} vk_queue;

/* A queue of capacity connections (at least 1), allocated in pool. */
vkr_status vk_queue_init(vk_queue **queue, int capacity, vkr_pool *pool);
/* VKR_STATUS_AGAIN when the queue is full, VKR_STATUS_EOF once it is
 * terminated, VKR_STATUS_NO_SOCKET for a NULL socket: on failure the caller
 * still owns the socket and the pool. */
vkr_status vk_queue_push(vk_queue *queue, vkr_socket *sd, void *state, vkr_pool *pool);
/* Timers are not bounded; VKR_STATUS_EOF once the queue is terminated (the
 * caller keeps the record). */
vkr_status vk_queue_push_timer(vk_queue *queue, vk_timer_event *event);
/* Waits for work. A timer goes before any connection: *event is set and the
 * other outputs are NULL; else *event is NULL and the connection's three
 * parts are set. An empty queue answers VKR_STATUS_EOF once terminated, and
 * VKR_STATUS_INTERRUPTED when woken without work (the caller pops again). */
vkr_status vk_queue_pop_something(vk_queue *queue, vkr_socket **sd, void **state, vkr_pool **pool,
                                  vk_timer_event **event);
/* Wakes every waiting worker. */
vkr_status vk_queue_interrupt_all(vk_queue *queue);
/* No more pushes; workers drain what is queued and then get EOF. */
vkr_status vk_queue_term(vk_queue *queue);

VKR_END_DECLS

#endif
