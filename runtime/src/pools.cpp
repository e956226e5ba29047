// Pools and allocators.
//
// A pool owns a list of blocks taken from an allocator; vkr_palloc bumps a
// pointer in the active block. Requests too large for the remaining space
// get a fresh block (large ones a block of their own, so the active block's
// tail is not wasted). Clearing returns every block but the first.
//
// Under AddressSanitizer every allocation is a separate malloc() so that
// use-after-clear and overruns between allocations are caught.

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/wait.h>
#include <unistd.h>

#include "vkr_errno.h"
#include "vkr_hash.h"
#include "vkr_pools.h"
#include "vkr_strings.h"
#include "vkr_thread_mutex.h"
#include "vkr_thread_proc.h"

#if defined(__SANITIZE_ADDRESS__)
#define VKR_POOL_DEBUG 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VKR_POOL_DEBUG 1
#endif
#endif
#ifndef VKR_POOL_DEBUG
#define VKR_POOL_DEBUG 0
#endif

namespace {

constexpr size_t kAlign = 16;
constexpr size_t kBoundary = 4096;          // allocator granularity
constexpr uint32_t kMaxIndex = 20;          // free lists for 1..20 pages; larger go to a sink list
constexpr size_t kMinAlloc = 2 * kBoundary; // smallest block handed to pools

// Works only when a is a power of two, because the mask clears the low bits. With n = 100 and a =
// 16, 115 is masked down to 112.
constexpr size_t align_up(size_t n, size_t a) { return (n + a - 1) & ~(a - 1); }

// One registered callback pair. The nodes are pool memory and are recycled through free_cleanups,
// so none is ever freed on its own.
struct cleanup_node {
    cleanup_node *next;
    const void *data;
    vkr_cleanup_fn plain;
    vkr_cleanup_fn child;
};

struct process_chain {
    process_chain *next;
    vkr_proc *proc;
    vkr_kill_conditions how;
};

#if VKR_POOL_DEBUG
// Header in front of each separately malloc'd allocation. It links the allocation into the pool's
// chunks list so that clear and destroy can free it, and data is aligned to match the normal
// build.
struct debug_chunk {
    debug_chunk *next;
    alignas(kAlign) unsigned char data[];
};
#endif

} // namespace

struct vkr_allocator {
    size_t max_free_index; // in pages; 0 = unlimited
    // Pages now held on all the free lists together. It goes up when a block is cached and down
    // when one is handed out, and is compared with max_free_index.
    size_t current_free_index;
    vkr_thread_mutex *mutex;
    std::mutex *builtin_mutex; // for the global allocator, which exists before any mutex can
    // Destroying this pool also destroys the allocator. For other pools that use it, destroying
    // them only returns their blocks.
    vkr_pool *owner;
    vkr_memnode *free_lists[kMaxIndex + 1]; // [0] holds blocks larger than kMaxIndex pages
};

struct vkr_pool {
    vkr_pool *parent;
    vkr_pool *child;
    vkr_pool *sibling;
    // Points either at the parent's child field or at the previous sibling's sibling field, so a
    // pool can be unlinked without walking the list. Unmanaged pools have no parent and leave it
    // null.
    vkr_pool **ref; // the link that points at us in the parent's child list
    vkr_allocator *allocator;
    vkr_abortfunc abort_fn;
    const char *tag;
    vkr_memnode *active;    // block we bump in
    // The active block is never on this list, but self_node is once bumping has moved on to a
    // newer block.
    vkr_memnode *used;      // other blocks of this pool
    vkr_memnode *self_node; // the block holding this record (kept on clear)
    char *self_first_avail; // where allocations start in self_node after a clear
    cleanup_node *cleanups;
    cleanup_node *pre_cleanups;
    cleanup_node *free_cleanups;
    process_chain *subprocesses;
    vkr_hash *user_data;
#if VKR_POOL_DEBUG
    debug_chunk *chunks;
#endif
};

namespace {

vkr_pool *global_pool = nullptr;
vkr_allocator *global_allocator = nullptr;
std::mutex global_allocator_mutex;

struct allocator_lock {
    explicit allocator_lock(vkr_allocator *a) : a_(a)
    {
        if (a_->builtin_mutex)
            a_->builtin_mutex->lock();
        else if (a_->mutex)
            vkr_thread_mutex_lock(a_->mutex);
    }
    ~allocator_lock()
    {
        if (a_->builtin_mutex)
            a_->builtin_mutex->unlock();
        else if (a_->mutex)
            vkr_thread_mutex_unlock(a_->mutex);
    }
    allocator_lock(const allocator_lock &) = delete;
    allocator_lock &operator=(const allocator_lock &) = delete;

private:
    vkr_allocator *a_;
};

// Pages (minus one) a block of `size` total bytes needs.
uint32_t index_for(size_t total) { return static_cast<uint32_t>(total / kBoundary - 1); }

// Takes one contiguous piece of memory that starts with the node header. The usable range runs
// from first_avail to endp, and endp keeps marking the real end when the block is reused later.
vkr_memnode *node_from_system(size_t total)
{
    void *mem = std::malloc(total);
    if (!mem)
        return nullptr;
    auto *node = static_cast<vkr_memnode *>(mem);
    node->next = nullptr;
    node->ref = nullptr;
    node->index = index_for(total);
    node->free_index = 0;
    node->first_avail = reinterpret_cast<char *>(node) + VKR_MEMNODE_T_SIZE;
    node->endp = reinterpret_cast<char *>(node) + total;
    return node;
}

// The abort callback may log or exit, but if it returns the process still aborts. Callers such as
// bump rely on this and don't handle a null block afterwards.
[[noreturn]] void out_of_memory(vkr_pool *pool)
{
    if (pool && pool->abort_fn)
        pool->abort_fn(ENOMEM);
    std::abort();
}

void run_cleanup_list(cleanup_node **list, vkr_pool *pool)
{
    // Each node is unlinked before it runs, so a cleanup may register or
    // kill others without breaking the walk.
    while (cleanup_node *c = *list) {
        *list = c->next;
        c->plain(const_cast<void *>(c->data));
        // The node is recycled only after its callback has returned, so a cleanup registered from
        // inside the callback gets a different node.
        c->next = pool->free_cleanups;
        pool->free_cleanups = c;
    }
}

// Runs the child callbacks of this pool and then those of its descendants. Nothing is unlinked and
// no plain callback runs, so the pools themselves stay intact. The child pointer needs no null
// check because registration replaces null with vkr_pool_cleanup_null.
void run_child_cleanups(vkr_pool *p)
{
    for (cleanup_node *c = p->cleanups; c; c = c->next)
        c->child(const_cast<void *>(c->data));
    for (vkr_pool *child = p->child; child; child = child->sibling)
        run_child_cleanups(child);
}

// Checks without blocking, and reaps the process if it has exited. waitpid returns 0 while it is
// still running. ECHILD means there is no such child left to wait for, which also counts as gone.
bool proc_gone(pid_t pid)
{
    int status;
    pid_t r;
    do {
        r = waitpid(pid, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid || (r < 0 && errno == ECHILD);
}

// Blocks until the process has been reaped. Only an interrupted call is retried; any other error,
// such as ECHILD, ends the wait.
void wait_for(pid_t pid)
{
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Signal and reap the processes noted on a pool.
void free_proc_chain(process_chain *procs)
{
    if (!procs)
        return;
    bool need_timeout = false;
    // The first pass sends the signals, the middle one gives processes time to exit, and the last
    // reaps what is left. Entries marked never or just-wait get no signal here.
    for (process_chain *pc = procs; pc; pc = pc->next) {
        pid_t pid = pc->proc->pid;
        if (pid <= 0)
            continue;
        if (pc->how == VKR_KILL_NEVER || pc->how == VKR_JUST_WAIT)
            continue;
        if (proc_gone(pid)) {
            // proc_gone has already reaped it, so its pid may be reused by the system. Marking the
            // entry as never keeps the later passes from signalling or waiting on that pid.
            pc->how = VKR_KILL_NEVER;
            continue;
        }
        if (pc->how == VKR_KILL_AFTER_TIMEOUT || pc->how == VKR_KILL_ONLY_ONCE) {
            kill(pid, SIGTERM);
            // Only the after-timeout kind starts the grace period. A process marked only-once gets
            // this single SIGTERM, and the last pass then waits for it however long it takes.
            need_timeout |= pc->how == VKR_KILL_AFTER_TIMEOUT;
        } else if (pc->how == VKR_KILL_ALWAYS) {
            kill(pid, SIGKILL);
        }
    }
    if (need_timeout) {
        // Give them up to 3 seconds, checking often, then kill the rest.
        for (int waited = 0; waited < 3000; waited += 50) {
            bool all_gone = true;
            for (process_chain *pc = procs; pc; pc = pc->next) {
                if (pc->how != VKR_KILL_AFTER_TIMEOUT || pc->proc->pid <= 0)
                    continue;
                if (proc_gone(pc->proc->pid))
                    pc->how = VKR_KILL_NEVER;
                else
                    all_gone = false;
            }
            if (all_gone)
                break;
            // Sixty rounds of 50 ms make up the 3000 ms limit. The check comes before the sleep,
            // so processes that exit at once cost no delay.
            usleep(50 * 1000);
        }
        for (process_chain *pc = procs; pc; pc = pc->next)
            if (pc->how == VKR_KILL_AFTER_TIMEOUT && pc->proc->pid > 0)
                kill(pc->proc->pid, SIGKILL);
    }
    // SIGKILL does not reap, so signalled processes are collected here and leave no zombies.
    // Just-wait entries are handled only in this pass, which can block for as long as they run.
    for (process_chain *pc = procs; pc; pc = pc->next)
        if (pc->how != VKR_KILL_NEVER && pc->proc->pid > 0)
            wait_for(pc->proc->pid);
}

// Puts the pool at the head of the parent's child list. The parent's allocator lock guards that
// list, not the lock of the new pool's allocator, which may be a different one.
void link_child(vkr_pool *parent, vkr_pool *pool)
{
    if (!parent)
        return;
    allocator_lock lock(parent->allocator);
    pool->sibling = parent->child;
    // The old first child is now reached through the new pool's sibling field, so its back link
    // has to move there, or unlinking it later would write to the wrong place.
    if (pool->sibling)
        pool->sibling->ref = &pool->sibling;
    parent->child = pool;
    pool->ref = &parent->child;
}

void unlink_child(vkr_pool *pool)
{
    if (!pool->parent)
        return;
    // The record of the pool being unlinked must still be in memory, since both its ref and its
    // sibling are read here. Destroy therefore unlinks before it gives up any block.
    allocator_lock lock(pool->parent->allocator);
    *pool->ref = pool->sibling;
    if (pool->sibling)
        pool->sibling->ref = pool->ref;
}

// No real request is this large; treating it as exhaustion up front keeps
// size arithmetic from wrapping.
constexpr size_t kMaxRequest = size_t{1} << 46;

void *bump(vkr_pool *pool, size_t size)
{
    if (size > kMaxRequest)
        out_of_memory(pool);
#if VKR_POOL_DEBUG
    // The blocks are not used for requests in this build. A zero-byte request still gets one byte,
    // so it has an address of its own.
    auto *chunk = static_cast<debug_chunk *>(std::malloc(sizeof(debug_chunk) + (size ? size : 1)));
    if (!chunk)
        out_of_memory(pool);
    chunk->next = pool->chunks;
    pool->chunks = chunk;
    return chunk->data;
#else
    size = align_up(size ? size : 1, kAlign);
    vkr_memnode *active = pool->active;
    // The common case: no lock and no search, just a pointer moved forward. Nothing here guards
    // against two threads allocating from the same pool at once.
    if (static_cast<size_t>(active->endp - active->first_avail) >= size) {
        void *mem = active->first_avail;
        active->first_avail += size;
        return mem;
    }
    vkr_memnode *node = vkr_allocator_alloc(pool->allocator, size);
    if (!node)
        out_of_memory(pool);
    void *mem = node->first_avail;
    node->first_avail += size;
    size_t node_left = static_cast<size_t>(node->endp - node->first_avail);
    size_t active_left = static_cast<size_t>(active->endp - active->first_avail);
    // Keeps whichever block has more room left as the active one. Say 6000 bytes are left and
    // 12288 are requested: the new block is 16384 bytes, under 4096 remain after the header and
    // the request, so the old block stays active and the new one goes on the used list.
    if (node_left > active_left) {
        // The new block has more room: bump in it from now on.
        active->next = pool->used;
        pool->used = active;
        pool->active = node;
    } else {
        node->next = pool->used;
        pool->used = node;
    }
    return mem;
#endif
}

vkr_memnode *allocator_take(vkr_allocator *allocator, size_t total);

// first_bytes: room wanted in the pool's own block besides its record; 0
// for the usual two pages at the least.
vkr_status pool_create(vkr_pool **newpool, vkr_pool *parent, vkr_abortfunc abort_fn,
                       vkr_allocator *allocator, bool managed, size_t first_bytes = 0)
{
    *newpool = nullptr;
    if (managed && !parent)
        parent = global_pool;
    bool own = false;
    if (!allocator) {
        if (parent) {
            allocator = parent->allocator;
        } else {
            if (vkr_allocator_create(&allocator) != VKR_SUCCESS)
                return ENOMEM;
            own = true;
        }
    }
    if (!abort_fn && parent)
        abort_fn = parent->abort_fn;

    size_t need = align_up(sizeof(vkr_pool), kAlign);
    vkr_memnode *node =
        first_bytes && first_bytes <= kMaxRequest
            ? allocator_take(allocator,
                             align_up(need + first_bytes + VKR_MEMNODE_T_SIZE, kBoundary))
            : vkr_allocator_alloc(allocator, need);
    if (!node) {
        if (own)
            vkr_allocator_destroy(allocator);
        if (abort_fn)
            abort_fn(ENOMEM);
        return ENOMEM;
    }
    auto *pool = reinterpret_cast<vkr_pool *>(node->first_avail);
    node->first_avail += need;
    std::memset(pool, 0, sizeof *pool);
    pool->allocator = allocator;
    pool->abort_fn = abort_fn;
    pool->active = node;
    pool->self_node = node;
    pool->self_first_avail = node->first_avail;
    if (own)
        vkr_allocator_owner_set(allocator, pool);
    pool->parent = managed ? parent : nullptr;
    link_child(pool->parent, pool);
    *newpool = pool;
    return VKR_SUCCESS;
}

// Everything clear does, minus resetting for reuse.
void pool_release_contents(vkr_pool *pool)
{
    // Pre-cleanups run while the sub-pools still exist, ordinary cleanups only after they have
    // been destroyed. Each list runs newest first, because registration adds at the head.
    run_cleanup_list(&pool->pre_cleanups, pool);
    // The loop ends because vkr_pool_destroy unlinks the child, which moves pool->child on to the
    // next one.
    while (pool->child)
        vkr_pool_destroy(pool->child);
    run_cleanup_list(&pool->cleanups, pool);
    // Cleanups may have created sub-pools; they go too.
    while (pool->child)
        vkr_pool_destroy(pool->child);
    free_proc_chain(pool->subprocesses);
    // The process entries, the user data hash and the recycled cleanup nodes are pool memory. A
    // pool that is cleared and reused must not keep pointers to them.
    pool->subprocesses = nullptr;
    pool->user_data = nullptr;
    pool->free_cleanups = nullptr; // their memory goes with the blocks
#if VKR_POOL_DEBUG
    while (debug_chunk *c = pool->chunks) {
        pool->chunks = c->next;
        std::free(c);
    }
#endif
}

} // namespace

/* ---- allocators ---- */

vkr_status vkr_allocator_create(vkr_allocator **allocator)
{
    // Zeroed memory is a valid starting state: empty free lists, no page limit, no mutex and no
    // owner.
    auto *a = static_cast<vkr_allocator *>(std::calloc(1, sizeof(vkr_allocator)));
    if (!a) {
        *allocator = nullptr;
        return ENOMEM;
    }
    *allocator = a;
    return VKR_SUCCESS;
}

// Frees only the blocks that are on the free lists. Blocks still held by pools are not reached, so
// those pools must have given theirs up first.
void vkr_allocator_destroy(vkr_allocator *allocator)
{
    if (!allocator)
        return;
    for (auto &list : allocator->free_lists) {
        while (vkr_memnode *n = list) {
            list = n->next;
            std::free(n);
        }
    }
    std::free(allocator);
}

// Adds the node header, rounds up to whole pages and applies the two-page minimum. A request of
// 8192 bytes no longer fits in two pages once the header is added, so it becomes 12288 bytes,
// which is index 2.
size_t vkr_allocator_align(vkr_allocator *, size_t size)
{
    size_t total = align_up(size + VKR_MEMNODE_T_SIZE, kBoundary);
    if (total < kMinAlloc)
        total = kMinAlloc;
    return total;
}

namespace {

// A block of total bytes (whole pages, one at the least).
vkr_memnode *allocator_take(vkr_allocator *allocator, size_t total)
{
    uint32_t index = index_for(total);
    vkr_memnode *node = nullptr;
    {
        allocator_lock lock(allocator);
        // The smallest free block that is large enough: the exact list
        // first, then larger lists, then the sorted sink of big blocks.
        for (uint32_t i = index; i <= kMaxIndex && i != 0 && !node; ++i) {
            if (allocator->free_lists[i]) {
                node = allocator->free_lists[i];
                allocator->free_lists[i] = node->next;
            }
        }
        if (!node) {
            vkr_memnode **ref = &allocator->free_lists[0];
            while (*ref && (*ref)->index < index)
                ref = &(*ref)->next;
            // A one-page request takes only a one-page block (they sort
            // first), never a big one.
            if (*ref && (index != 0 || (*ref)->index == 0)) {
                node = *ref;
                *ref = node->next;
            }
        }
        if (node)
            allocator->current_free_index -= node->index + 1;
    }
    if (!node)
        return node_from_system(total);
    node->next = nullptr;
    node->first_avail = reinterpret_cast<char *>(node) + VKR_MEMNODE_T_SIZE;
    return node;
}

} // namespace

vkr_memnode *vkr_allocator_alloc(vkr_allocator *allocator, size_t size)
{
    if (size > SIZE_MAX - VKR_MEMNODE_T_SIZE - kBoundary)
        return nullptr;
    return allocator_take(allocator, vkr_allocator_align(allocator, size));
}

// Takes a whole chain linked through next. Blocks that fit under the limit are cached, and the
// rest are collected and freed after the lock is released, so other threads don't wait on free().
void vkr_allocator_free(vkr_allocator *allocator, vkr_memnode *node)
{
    vkr_memnode *to_system = nullptr;
    {
        allocator_lock lock(allocator);
        while (node) {
            // The next pointer has to be saved first, because putting the node on any list
            // overwrites it.
            vkr_memnode *next = node->next;
            size_t pages = node->index + 1;
            // The limit is tested for each block on its own. With a limit of 10 pages and 7
            // cached, a 4-page block goes to the system, while a 2-page block after it is still
            // kept.
            if (allocator->max_free_index &&
                allocator->current_free_index + pages > allocator->max_free_index) {
                node->next = to_system;
                to_system = node;
            } else if (node->index == 0 || node->index > kMaxIndex) {
                // One-page blocks are rare (only a sized pool's own
                // block), so list 0 holds them and the big ones, sorted by
                // size.
                vkr_memnode **ref = &allocator->free_lists[0];
                while (*ref && (*ref)->index < node->index)
                    ref = &(*ref)->next;
                node->next = *ref;
                *ref = node;
                allocator->current_free_index += pages;
            } else {
                node->next = allocator->free_lists[node->index];
                allocator->free_lists[node->index] = node;
                allocator->current_free_index += pages;
            }
            node = next;
        }
    }
    while (to_system) {
        vkr_memnode *next = to_system->next;
        std::free(to_system);
        to_system = next;
    }
}

void vkr_allocator_release_free(vkr_allocator *allocator)
{
    vkr_memnode *to_system = nullptr;
    {
        allocator_lock lock(allocator);
        for (vkr_memnode *&list : allocator->free_lists) {
            while (list) {
                vkr_memnode *node = list;
                list = node->next;
                node->next = to_system;
                to_system = node;
            }
        }
        allocator->current_free_index = 0;
    }
    while (to_system) {
        vkr_memnode *next = to_system->next;
        std::free(to_system);
        to_system = next;
    }
}

void vkr_allocator_owner_set(vkr_allocator *allocator, vkr_pool *pool) { allocator->owner = pool; }
vkr_pool *vkr_allocator_owner_get(vkr_allocator *allocator) { return allocator->owner; }

void vkr_allocator_max_free_set(vkr_allocator *allocator, size_t size)
{
    allocator_lock lock(allocator);
    // Rounds up to whole pages, so 10000 bytes allow 3 pages. Zero turns the limit off. Blocks
    // already cached are not trimmed; the new limit applies to later frees.
    allocator->max_free_index = size ? align_up(size, kBoundary) / kBoundary : 0;
}

void vkr_allocator_mutex_set(vkr_allocator *allocator, vkr_thread_mutex *mutex)
{
    allocator->mutex = mutex;
}
vkr_thread_mutex *vkr_allocator_mutex_get(vkr_allocator *allocator) { return allocator->mutex; }

/* ---- pools ---- */

vkr_status vkr_pool_initialize(void);
void vkr_pool_terminate(void);

vkr_status vkr_pool_initialize(void)
{
    if (global_pool)
        return VKR_SUCCESS;
    vkr_allocator *a;
    vkr_status rv = vkr_allocator_create(&a);
    if (rv != VKR_SUCCESS)
        return rv;
    // Must be set before the global pool is created, since that already allocates from this
    // allocator under its lock.
    a->builtin_mutex = &global_allocator_mutex;
    rv = pool_create(&global_pool, nullptr, nullptr, a, false);
    if (rv != VKR_SUCCESS) {
        // The allocator was passed in explicitly, so pool_create does not own it and leaves it to
        // this function on failure.
        vkr_allocator_destroy(a);
        return rv;
    }
    vkr_allocator_owner_set(a, global_pool);
    global_allocator = a;
    vkr_pool_tag(global_pool, "vkr_global_pool");
    return VKR_SUCCESS;
}

void vkr_pool_terminate(void)
{
    if (!global_pool)
        return;
    // Takes down every managed pool below it, and the global allocator as well because the global
    // pool owns it. The pointers are reset afterwards so that a later initialize starts afresh.
    vkr_pool_destroy(global_pool);
    global_pool = nullptr;
    global_allocator = nullptr;
}

vkr_pool *vkr_pool_global(void) { return global_pool; }

vkr_status vkr_pool_create_ex(vkr_pool **newpool, vkr_pool *parent, vkr_abortfunc abort_fn,
                              vkr_allocator *allocator)
{
    // The first managed pool created without a parent sets up the global pool on demand, so that
    // pool_create has a parent to fall back on.
    if (!parent && !global_pool) {
        vkr_status rv = vkr_pool_initialize();
        if (rv != VKR_SUCCESS)
            return rv;
    }
    return pool_create(newpool, parent, abort_fn, allocator, true);
}

vkr_status vkr_pool_create_sized_ex(vkr_pool **newpool, vkr_pool *parent, vkr_abortfunc abort_fn,
                                    vkr_allocator *allocator, size_t first_bytes)
{
    if (!parent && !global_pool) {
        vkr_status rv = vkr_pool_initialize();
        if (rv != VKR_SUCCESS)
            return rv;
    }
    return pool_create(newpool, parent, abort_fn, allocator, true, first_bytes ? first_bytes : 1);
}

vkr_status vkr_pool_create_unmanaged_ex(vkr_pool **newpool, vkr_abortfunc abort_fn,
                                        vkr_allocator *allocator)
{
    return pool_create(newpool, nullptr, abort_fn, allocator, false);
}

// Empties the pool for reuse. The parent link, allocator, abort callback and tag are kept, while
// everything allocated from the pool becomes invalid.
void vkr_pool_clear(vkr_pool *pool)
{
    pool_release_contents(pool);
    // Keep the block that holds the pool record; return the rest.
    vkr_memnode *give_back = pool->used;
    if (pool->active != pool->self_node) {
        pool->active->next = give_back;
        give_back = pool->active;
    }
    // self_node may be on the used list; take it out.
    vkr_memnode **ref = &give_back;
    while (*ref) {
        if (*ref == pool->self_node) {
            *ref = (*ref)->next;
            break;
        }
        ref = &(*ref)->next;
    }
    pool->used = nullptr;
    pool->active = pool->self_node;
    // self_node may have been taken from the middle of the chain, and its next would still point
    // at blocks that are about to be given back.
    pool->active->next = nullptr;
    pool->active->first_avail = pool->self_first_avail;
    if (give_back)
        vkr_allocator_free(pool->allocator, give_back);
}

void vkr_pool_destroy(vkr_pool *pool)
{
    pool_release_contents(pool);
    unlink_child(pool);
    // The pool record lies inside self_node, so the allocator and the ownership test are read into
    // locals before any block is released.
    vkr_allocator *allocator = pool->allocator;
    bool own = vkr_allocator_owner_get(allocator) == pool;
    vkr_memnode *blocks = pool->used;
    if (pool->active != pool->self_node) {
        pool->active->next = blocks;
        blocks = pool->active;
    }
    vkr_memnode **ref = &blocks;
    while (*ref) {
        if (*ref == pool->self_node) {
            *ref = (*ref)->next;
            break;
        }
        ref = &(*ref)->next;
    }
    vkr_memnode *self = pool->self_node;
    self->next = blocks;
    // An owned allocator is about to go away, so its blocks are freed directly instead of being
    // cached on its lists first.
    if (own) {
        while (self) {
            vkr_memnode *n = self->next;
            std::free(self);
            self = n;
        }
        vkr_allocator_destroy(allocator);
    } else {
        vkr_allocator_free(allocator, self);
    }
}

void *vkr_palloc(vkr_pool *p, size_t size) { return bump(p, size); }

void *vkr_pcalloc(vkr_pool *p, size_t size)
{
    void *mem = bump(p, size);
    std::memset(mem, 0, size);
    return mem;
}

void vkr_pool_abort_set(vkr_abortfunc abortfunc, vkr_pool *pool) { pool->abort_fn = abortfunc; }
vkr_abortfunc vkr_pool_abort_get(vkr_pool *pool) { return pool->abort_fn; }
vkr_pool *vkr_pool_parent_get(vkr_pool *pool) { return pool->parent; }

// A pool counts as its own ancestor, and a null a as an ancestor of everything. The walk follows
// parent links, so it stops at an unmanaged pool.
int vkr_pool_is_ancestor(vkr_pool *a, vkr_pool *b)
{
    if (!a)
        return 1;
    for (; b; b = b->parent)
        if (b == a)
            return 1;
    return 0;
}

void vkr_pool_tag(vkr_pool *pool, const char *tag) { pool->tag = tag; }
const char *vkr_pool_tag_get(vkr_pool *pool) { return pool->tag; }
vkr_allocator *vkr_pool_allocator_get(vkr_pool *pool) { return pool->allocator; }

/* ---- user data ---- */

static vkr_status userdata_store(const void *data, const char *key, vkr_status (*cleanup)(void *),
                                 vkr_pool *pool, bool copy_key)
{
    if (!pool->user_data)
        pool->user_data = vkr_hash_make(pool);
    if (!vkr_hash_get(pool->user_data, key, VKR_HASH_KEY_STRING) && copy_key)
        key = vkr_pstrdup(pool, key);
    vkr_hash_set(pool->user_data, key, VKR_HASH_KEY_STRING, data);
    // Replacing the value under a key does not cancel a cleanup registered for the previous one;
    // both run when the pool is cleared or destroyed.
    if (cleanup)
        vkr_pool_cleanup_register(pool, data, cleanup, vkr_pool_cleanup_null);
    return VKR_SUCCESS;
}

vkr_status vkr_pool_userdata_set(const void *data, const char *key, vkr_status (*cleanup)(void *),
                                 vkr_pool *pool)
{
    return userdata_store(data, key, cleanup, pool, true);
}

vkr_status vkr_pool_userdata_setn(const void *data, const char *key, vkr_status (*cleanup)(void *),
                                  vkr_pool *pool)
{
    return userdata_store(data, key, cleanup, pool, false);
}

// Reports success even when the pool has no user data, so callers have to check the returned
// pointer, not the status.
vkr_status vkr_pool_userdata_get(void **data, const char *key, vkr_pool *pool)
{
    *data = pool->user_data ? vkr_hash_get(pool->user_data, key, VKR_HASH_KEY_STRING) : nullptr;
    return VKR_SUCCESS;
}

/* ---- cleanups ---- */

static cleanup_node *new_cleanup(vkr_pool *p)
{
    cleanup_node *c = p->free_cleanups;
    if (c)
        p->free_cleanups = c->next;
    else
        c = static_cast<cleanup_node *>(vkr_palloc(p, sizeof *c));
    return c;
}

void vkr_pool_cleanup_register(vkr_pool *p, const void *data, vkr_cleanup_fn plain,
                               vkr_cleanup_fn child)
{
    if (!p)
        return;
    cleanup_node *c = new_cleanup(p);
    c->data = data;
    c->plain = plain;
    c->child = child ? child : vkr_pool_cleanup_null;
    c->next = p->cleanups;
    p->cleanups = c;
}

void vkr_pool_pre_cleanup_register(vkr_pool *p, const void *data, vkr_cleanup_fn plain)
{
    if (!p)
        return;
    cleanup_node *c = new_cleanup(p);
    c->data = data;
    c->plain = plain;
    c->child = vkr_pool_cleanup_null;
    c->next = p->pre_cleanups;
    p->pre_cleanups = c;
}

// Removes the first match only, which is the newest registration. Data and plain callback must
// both be equal, so a pair registered twice has to be killed twice.
static bool kill_from(cleanup_node **list, vkr_pool *p, const void *data, vkr_cleanup_fn plain)
{
    for (cleanup_node **ref = list; *ref; ref = &(*ref)->next) {
        cleanup_node *c = *ref;
        if (c->data == data && c->plain == plain) {
            *ref = c->next;
            c->next = p->free_cleanups;
            p->free_cleanups = c;
            return true;
        }
    }
    return false;
}

void vkr_pool_cleanup_kill(vkr_pool *p, const void *data, vkr_cleanup_fn plain)
{
    if (!p)
        return;
    // The pre-cleanup list is searched only if the ordinary one had no match, so one call removes
    // at most one registration.
    if (!kill_from(&p->cleanups, p, data, plain))
        kill_from(&p->pre_cleanups, p, data, plain);
}

void vkr_pool_child_cleanup_set(vkr_pool *p, const void *data, vkr_cleanup_fn plain,
                                vkr_cleanup_fn child)
{
    if (!p)
        return;
    for (cleanup_node *c = p->cleanups; c; c = c->next)
        if (c->data == data && c->plain == plain) {
            c->child = child ? child : vkr_pool_cleanup_null;
            return;
        }
}

vkr_status vkr_pool_cleanup_run(vkr_pool *p, void *data, vkr_cleanup_fn cleanup)
{
    // Unregistering first makes sure this registration does not run again when the pool is
    // cleared. The callback runs even if it was never registered.
    vkr_pool_cleanup_kill(p, data, cleanup);
    return cleanup(data);
}

vkr_status vkr_pool_cleanup_null(void *) { return VKR_SUCCESS; }

void vkr_pool_cleanup_for_exec(void)
{
    if (global_pool)
        run_child_cleanups(global_pool);
}

void vkr_pool_note_subprocess(vkr_pool *a, vkr_proc *proc, vkr_kill_conditions how)
{
    // The entry comes from the pool, but proc is kept as a plain pointer. It must stay valid until
    // the pool is cleared or destroyed, when its pid is read.
    auto *pc = static_cast<process_chain *>(vkr_palloc(a, sizeof(process_chain)));
    pc->proc = proc;
    pc->how = how;
    pc->next = a->subprocesses;
    a->subprocesses = pc;
}

/* ---- strings ---- */

char *vkr_pstrdup(vkr_pool *p, const char *s)
{
    if (!s)
        return nullptr;
    size_t len = std::strlen(s) + 1;
    return static_cast<char *>(std::memcpy(vkr_palloc(p, len), s, len));
}

char *vkr_pstrndup(vkr_pool *p, const char *s, size_t n)
{
    if (!s)
        return nullptr;
    // The search stops after n bytes, so s needs no terminator if it has at least n readable
    // bytes. A shorter string is copied only up to its end.
    const void *end = std::memchr(s, '\0', n);
    if (end)
        n = static_cast<size_t>(static_cast<const char *>(end) - s);
    return vkr_pstrmemdup(p, s, n);
}

char *vkr_pstrmemdup(vkr_pool *p, const char *s, size_t n)
{
    if (!s)
        return nullptr;
    auto *res = static_cast<char *>(vkr_palloc(p, n + 1));
    std::memcpy(res, s, n);
    res[n] = '\0';
    return res;
}

void *vkr_pmemdup(vkr_pool *p, const void *m, size_t n)
{
    if (!m)
        return nullptr;
    return std::memcpy(vkr_palloc(p, n ? n : 1), m, n);
}

char *vkr_pstrcat(vkr_pool *p, ...)
{
    // Two passes: lengths (remembered for the first few), then copies.
    constexpr int kSaved = 6;
    size_t saved[kSaved];
    size_t len = 0;
    int n = 0;
    va_list ap;
    va_start(ap, p);
    // A null pointer ends the argument list, so callers must pass one last. A null string in the
    // middle would cut the result short there.
    while (const char *s = va_arg(ap, const char *)) {
        size_t l = std::strlen(s);
        if (n < kSaved)
            saved[n] = l;
        ++n;
        len += l;
    }
    va_end(ap);
    auto *res = static_cast<char *>(vkr_palloc(p, len + 1));
    char *dst = res;
    n = 0;
    va_start(ap, p);
    while (const char *s = va_arg(ap, const char *)) {
        // Both passes count the arguments in the same order. With eight strings, the first six
        // lengths come from saved and the last two are measured again.
        size_t l = n < kSaved ? saved[n] : std::strlen(s);
        ++n;
        std::memcpy(dst, s, l);
        dst += l;
    }
    va_end(ap);
    *dst = '\0';
    return res;
}

char *vkr_pstrcatv(vkr_pool *p, const struct iovec *vec, size_t nvec, size_t *nbytes)
{
    size_t len = 0;
    for (size_t i = 0; i < nvec; ++i)
        len += vec[i].iov_len;
    // The reported length leaves out the terminator, which is added to the result all the same.
    if (nbytes)
        *nbytes = len;
    auto *res = static_cast<char *>(vkr_palloc(p, len + 1));
    char *dst = res;
    for (size_t i = 0; i < nvec; ++i) {
        // An empty entry may have a null base, and memcpy must not be given a null pointer even
        // for zero bytes.
        if (vec[i].iov_len)
            std::memcpy(dst, vec[i].iov_base, vec[i].iov_len);
        dst += vec[i].iov_len;
    }
    *dst = '\0';
    return res;
}
