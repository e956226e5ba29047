// The worker queue of the event module: idle-worker account, recycled-pool
// stack, bounded work queue and timer rings.
#include "fdqueue.h"

#include <cassert>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vkr_atomic.h"

namespace {

int32_t as_signed(uint32_t v) { return static_cast<int32_t>(v); }

vkr_status unlock_keeping(vkr_thread_mutex *m, vkr_status first)
{
    vkr_status rv = vkr_thread_mutex_unlock(m);
    return first != VKR_SUCCESS ? first : rv;
}

void *volatile *top_slot(vk_queue_info *info)
{
    return reinterpret_cast<void *volatile *>(&info->recycled_top);
}

// The pools still kept when the child goes away belong to the configuration
// pool, not to ours: destroy them so their allocators go too.
vkr_status queue_info_cleanup(void *data)
{
    auto *info = static_cast<vk_queue_info *>(data);
    auto *node = static_cast<vk_recycled_pool *>(vkr_atomic_xchgptr(top_slot(info), nullptr));
    vkr_atomic_set32(&info->recycled_count, 0);
    while (node) {
        vk_recycled_pool *next = node->next; // the node lives in the pool
        vkr_pool_destroy(node->pool);
        node = next;
    }
    return VKR_SUCCESS;
}

} // namespace

// ---- timer rings ----

void vk_timer_ring_init(vk_timer_ring *ring) { ring->first = ring->last = nullptr; }

int vk_timer_ring_empty(const vk_timer_ring *ring) { return ring->first == nullptr; }

void vk_timer_ring_append(vk_timer_ring *ring, vk_timer_event *event)
{
    event->next = nullptr;
    event->prev = ring->last;
    if (ring->last)
        ring->last->next = event;
    else
        ring->first = event;
    ring->last = event;
}

void vk_timer_ring_insert_sorted(vk_timer_ring *ring, vk_timer_event *event)
{
    vk_timer_event *at = ring->first;
    while (at && at->when <= event->when)
        at = at->next;
    if (!at) {
        vk_timer_ring_append(ring, event);
        return;
    }
    event->next = at;
    event->prev = at->prev;
    if (at->prev)
        at->prev->next = event;
    else
        ring->first = event;
    at->prev = event;
}

void vk_timer_ring_remove(vk_timer_ring *ring, vk_timer_event *event)
{
    if (event->prev)
        event->prev->next = event->next;
    else
        ring->first = event->next;
    if (event->next)
        event->next->prev = event->prev;
    else
        ring->last = event->prev;
    event->next = event->prev = nullptr;
}

vk_timer_event *vk_timer_ring_pop_first(vk_timer_ring *ring)
{
    vk_timer_event *event = ring->first;
    if (event)
        vk_timer_ring_remove(ring, event);
    return event;
}

// ---- idle-worker account ----

vkr_status vk_queue_info_create(vk_queue_info **out, vkr_pool *pool, int thread_count,
                                int recycle_limit)
{
    *out = nullptr;
    if (!pool)
        return VKR_STATUS_NO_POOL;
    auto *info = static_cast<vk_queue_info *>(vkr_pcalloc(pool, sizeof(vk_queue_info)));
    vkr_status rv = vkr_thread_mutex_create(&info->idle_mutex, VKR_THREAD_MUTEX_DEFAULT, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = vkr_thread_cond_create(&info->idle_cond, pool);
    if (rv != VKR_SUCCESS) {
        vkr_thread_mutex_destroy(info->idle_mutex);
        return rv;
    }
    info->idle_limit = thread_count;
    info->recycle_limit = recycle_limit;
    // The mutex and condition are destroyed by their own pool cleanups.
    vkr_pool_cleanup_register(pool, info, queue_info_cleanup, vkr_pool_cleanup_null);
    *out = info;
    return VKR_SUCCESS;
}

vkr_status vk_queue_info_set_idle(vk_queue_info *info, vkr_pool *pool_to_recycle)
{
    vk_push_pool(info, pool_to_recycle);
    int32_t prev = as_signed(vkr_atomic_inc32(&info->idle_count));
    if (prev >= 0)
        return VKR_SUCCESS;
    // The listener is waiting (or about to): it re-checks the count under
    // the mutex before it sleeps, so this signal cannot fall in a gap.
    vkr_status rv = vkr_thread_mutex_lock(info->idle_mutex);
    if (rv != VKR_SUCCESS)
        return rv;
    rv = vkr_thread_cond_signal(info->idle_cond);
    return unlock_keeping(info->idle_mutex, rv);
}

vkr_status vk_queue_info_try_get_idler(vk_queue_info *info)
{
    if (as_signed(vkr_atomic_dec32(&info->idle_count)) > 0)
        return VKR_SUCCESS;
    vkr_atomic_inc32(&info->idle_count);
    return VKR_STATUS_AGAIN;
}

vkr_status vk_queue_info_take_idler(vk_queue_info *info)
{
    if (as_signed(vkr_atomic_dec32(&info->idle_count)) >= 0)
        return VKR_SUCCESS;
    vkr_atomic_inc32(&info->idle_count);
    return VKR_STATUS_AGAIN;
}

void vk_queue_info_return_idler(vk_queue_info *info) { vkr_atomic_inc32(&info->idle_count); }

vkr_status vk_queue_info_wait_for_idler(vk_queue_info *info, int *had_to_block)
{
    int32_t prev = as_signed(vkr_atomic_add32(&info->idle_count, static_cast<uint32_t>(-1)));
    if (prev <= 0) {
        vkr_status rv = vkr_thread_mutex_lock(info->idle_mutex);
        if (rv != VKR_SUCCESS) {
            vkr_atomic_inc32(&info->idle_count);
            return rv;
        }
        // A wake-up is not a reservation: only a count back at zero or
        // above means a worker became idle for us.
        while (as_signed(vkr_atomic_read32(&info->idle_count)) < 0 &&
               !vkr_atomic_read32(&info->is_terminated)) {
            *had_to_block = 1;
            rv = vkr_thread_cond_wait(info->idle_cond, info->idle_mutex);
            if (rv != VKR_SUCCESS) {
                vkr_atomic_inc32(&info->idle_count);
                return unlock_keeping(info->idle_mutex, rv);
            }
        }
        rv = vkr_thread_mutex_unlock(info->idle_mutex);
        if (rv != VKR_SUCCESS) {
            vkr_atomic_inc32(&info->idle_count);
            return rv;
        }
    }
    if (vkr_atomic_read32(&info->is_terminated)) {
        // Stopping: hand the slot back so the account stays true.
        vkr_atomic_inc32(&info->idle_count);
        return VKR_STATUS_EOF;
    }
    return VKR_SUCCESS;
}

uint32_t vk_queue_info_get_idlers(vk_queue_info *info)
{
    int32_t count = as_signed(vkr_atomic_read32(&info->idle_count));
    return count < 0 ? 0 : static_cast<uint32_t>(count);
}

vkr_status vk_queue_info_term(vk_queue_info *info)
{
    vkr_status rv = vkr_thread_mutex_lock(info->idle_mutex);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_atomic_set32(&info->is_terminated, 1);
    rv = vkr_thread_cond_broadcast(info->idle_cond);
    return unlock_keeping(info->idle_mutex, rv);
}

// The recycled pools form a lock-free stack with many pushers (the workers)
// and exactly one popper (the listener). With one popper the classic stack
// has no ABA problem: between reading the top and swapping it out, others
// only push, so the top cannot leave and come back, and the node whose next
// we read cannot be popped and reused under us.

void vk_push_pool(vk_queue_info *info, vkr_pool *pool)
{
    if (!pool)
        return;
    if (info->recycle_limit >= 0) {
        // Claim a place below the limit first, so concurrent pushes never
        // keep more than the limit.
        uint32_t limit = static_cast<uint32_t>(info->recycle_limit);
        uint32_t count = vkr_atomic_read32(&info->recycled_count);
        for (;;) {
            if (count >= limit) {
                vkr_pool_destroy(pool);
                return;
            }
            uint32_t seen = vkr_atomic_cas32(&info->recycled_count, count + 1, count);
            if (seen == count)
                break;
            count = seen;
        }
    }
    auto *node = static_cast<vk_recycled_pool *>(vkr_palloc(pool, sizeof(vk_recycled_pool)));
    node->pool = pool;
    // Compare with a local copy: once the swap succeeds the node belongs
    // to the stack, and the listener may pop it and its pool be reused or
    // destroyed before this thread looks at it again.
    vk_recycled_pool *expected = nullptr;
    for (;;) {
        node->next = expected;
        void *seen = vkr_atomic_casptr(top_slot(info), node, expected);
        if (seen == expected)
            return;
        expected = static_cast<vk_recycled_pool *>(seen);
    }
}

void vk_pop_pool(vkr_pool **pool, vk_queue_info *info)
{
    [[maybe_unused]] uint32_t other_popper = vkr_atomic_xchg32(&info->popping, 1);
    assert(other_popper == 0 && "the recycled-pool stack has a single popper");
    *pool = nullptr;
    // A swap of NULL for NULL reads the top atomically.
    auto *top =
        static_cast<vk_recycled_pool *>(vkr_atomic_casptr(top_slot(info), nullptr, nullptr));
    while (top) {
        void *seen = vkr_atomic_casptr(top_slot(info), top->next, top);
        if (seen == top)
            break;
        top = static_cast<vk_recycled_pool *>(seen);
    }
    if (top) {
        *pool = top->pool;
        if (info->recycle_limit >= 0)
            vkr_atomic_dec32(&info->recycled_count);
    }
    vkr_atomic_set32(&info->popping, 0);
}

// ---- work queue ----

// Workers wait on a word of their own, and the most recent sleeper is
// woken first: its stack and caches are still warm, and a pusher wakes
// exactly the thread it chose, without a condition variable's extra
// lock hand-offs.
struct vk_queue_sleeper {
    vk_queue_sleeper *next;
    uint32_t woken;
};

namespace {

thread_local vk_queue_sleeper my_sleeper;

void futex_wait_for(uint32_t *word)
{
    while (__atomic_load_n(word, __ATOMIC_ACQUIRE) == 0)
        syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, 0, nullptr, nullptr, 0);
}

void futex_wake_one(uint32_t *word)
{
    __atomic_store_n(word, 1, __ATOMIC_RELEASE);
    syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// Under the lock: the most recent sleeper, or NULL.
vk_queue_sleeper *take_sleeper(vk_queue *queue)
{
    vk_queue_sleeper *w = queue->sleepers;
    if (w)
        queue->sleepers = w->next;
    return w;
}

} // namespace

vkr_status vk_queue_init(vk_queue **out, int capacity, vkr_pool *pool)
{
    *out = nullptr;
    if (!pool)
        return VKR_STATUS_NO_POOL;
    if (capacity < 1)
        return EINVAL;
    auto *queue = static_cast<vk_queue *>(vkr_pcalloc(pool, sizeof(vk_queue)));
    vkr_status rv = vkr_thread_mutex_create(&queue->lock, VKR_THREAD_MUTEX_DEFAULT, pool);
    if (rv != VKR_SUCCESS)
        return rv;
    vk_timer_ring_init(&queue->timers);
    queue->slots = static_cast<vk_queue_elem *>(
        vkr_pcalloc(pool, sizeof(vk_queue_elem) * static_cast<size_t>(capacity)));
    queue->capacity = capacity;
    *out = queue;
    return VKR_SUCCESS;
}

vkr_status vk_queue_push(vk_queue *queue, vkr_socket *sd, void *state, vkr_pool *pool)
{
    if (!sd)
        return VKR_STATUS_NO_SOCKET; // a worker would take it for a connection
    vkr_status rv = vkr_thread_mutex_lock(queue->lock);
    if (rv != VKR_SUCCESS)
        return rv;
    // Never overwrite a queued connection: a push without a reservation
    // (or after a wait that ended with the child stopping) is refused.
    if (queue->is_terminated)
        return unlock_keeping(queue->lock, VKR_STATUS_EOF);
    if (queue->count == queue->capacity)
        return unlock_keeping(queue->lock, VKR_STATUS_AGAIN);
    vk_queue_elem *elem = &queue->slots[queue->in_pos];
    elem->sd = sd;
    elem->state = state;
    elem->pool = pool;
    queue->in_pos = (queue->in_pos + 1) % queue->capacity;
    queue->count++;
    vk_queue_sleeper *w = take_sleeper(queue);
    rv = vkr_thread_mutex_unlock(queue->lock);
    if (w)
        futex_wake_one(&w->woken);
    return rv;
}

vkr_status vk_queue_push_timer(vk_queue *queue, vk_timer_event *event)
{
    if (!event)
        return EINVAL;
    vkr_status rv = vkr_thread_mutex_lock(queue->lock);
    if (rv != VKR_SUCCESS)
        return rv;
    if (queue->is_terminated)
        return unlock_keeping(queue->lock, VKR_STATUS_EOF);
    vk_timer_ring_append(&queue->timers, event);
    vk_queue_sleeper *w = take_sleeper(queue);
    rv = vkr_thread_mutex_unlock(queue->lock);
    if (w)
        futex_wake_one(&w->woken);
    return rv;
}

vkr_status vk_queue_pop_something(vk_queue *queue, vkr_socket **sd, void **state, vkr_pool **pool,
                                  vk_timer_event **event)
{
    *sd = nullptr;
    *state = nullptr;
    *pool = nullptr;
    *event = nullptr;
    vkr_status rv = vkr_thread_mutex_lock(queue->lock);
    if (rv != VKR_SUCCESS)
        return rv;
    auto empty = [queue] { return queue->count == 0 && vk_timer_ring_empty(&queue->timers); };
    if (empty()) {
        if (!queue->is_terminated) {
            vk_queue_sleeper *me = &my_sleeper;
            me->woken = 0;
            me->next = queue->sleepers;
            queue->sleepers = me;
            rv = vkr_thread_mutex_unlock(queue->lock);
            if (rv != VKR_SUCCESS)
                return rv;
            futex_wait_for(&me->woken);
            rv = vkr_thread_mutex_lock(queue->lock);
            if (rv != VKR_SUCCESS)
                return rv;
        }
        // One wait only: an interruption must reach the caller, which looks
        // at its own exit flags before it pops again.
        if (empty())
            return unlock_keeping(queue->lock,
                                  queue->is_terminated ? VKR_STATUS_EOF : VKR_STATUS_INTERRUPTED);
    }
    if (!vk_timer_ring_empty(&queue->timers)) {
        *event = vk_timer_ring_pop_first(&queue->timers);
    } else {
        vk_queue_elem *elem = &queue->slots[queue->out_pos];
        *sd = elem->sd;
        *state = elem->state;
        *pool = elem->pool;
        *elem = vk_queue_elem{};
        queue->out_pos = (queue->out_pos + 1) % queue->capacity;
        queue->count--;
    }
    return vkr_thread_mutex_unlock(queue->lock);
}

vkr_status vk_queue_interrupt_all(vk_queue *queue)
{
    vkr_status rv = vkr_thread_mutex_lock(queue->lock);
    if (rv != VKR_SUCCESS)
        return rv;
    while (vk_queue_sleeper *w = take_sleeper(queue))
        futex_wake_one(&w->woken);
    return vkr_thread_mutex_unlock(queue->lock);
}

vkr_status vk_queue_term(vk_queue *queue)
{
    vkr_status rv = vkr_thread_mutex_lock(queue->lock);
    if (rv != VKR_SUCCESS)
        return rv;
    queue->is_terminated = 1;
    while (vk_queue_sleeper *w = take_sleeper(queue))
        futex_wake_one(&w->woken);
    return vkr_thread_mutex_unlock(queue->lock);
}
