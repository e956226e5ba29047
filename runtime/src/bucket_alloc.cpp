// The bucket allocator.
//
// Bucket records and the small private data of bucket types come from one
// free list of fixed-size blocks carved out of allocator blocks; larger
// buffers (the writers' and file reads' heap buffers) get an allocator
// block of their own, which the runtime allocator recycles through its own
// free lists. Every block starts with a header naming its allocator, so
// vkr_bucket_free needs no list. One allocator serves one thread at a time:
// nothing here locks.
//
// Under AddressSanitizer freed small blocks are poisoned (a stale bucket
// pointer or a double free is reported), and large blocks are separate
// malloc() calls so that a read of a freed buffer is caught too.

#include <cstdio>
#include <cstdlib>
#include <new>

#include "buckets_internal.h"

#if defined(__SANITIZE_ADDRESS__)
#define VKR_BUCKET_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VKR_BUCKET_ASAN 1
#endif
#endif
#ifndef VKR_BUCKET_ASAN
#define VKR_BUCKET_ASAN 0
#endif

#if VKR_BUCKET_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(addr, size) ASAN_POISON_MEMORY_REGION(addr, size)
#define UNPOISON(addr, size) ASAN_UNPOISON_MEMORY_REGION(addr, size)
#else
#define POISON(addr, size) ((void)(addr), (void)(size))
#define UNPOISON(addr, size) ((void)(addr), (void)(size))
#endif

namespace {

// Usable bytes of a small block: a bucket record (64 bytes) and the private
// records of every built-in type fit.
constexpr size_t small_size = 128;

struct block_header {
    union {
        vkr_bucket_allocator *list; // while handed out
        block_header *next_free;    // while on the free list
    };
    // The allocator block of a large block; null for a small one, and
    // free_marker while a small block sits on the free list.
    vkr_memnode *node;
};
static_assert(sizeof(block_header) == 16, "the header keeps blocks 16-byte aligned");

constexpr size_t small_slot = sizeof(block_header) + small_size;
// What we ask the allocator for when we need more small blocks.
constexpr size_t slab_request = 8 * 1024 - VKR_MEMNODE_T_SIZE;

vkr_memnode *const free_marker = reinterpret_cast<vkr_memnode *>(alignof(vkr_memnode));

constexpr size_t align16(size_t n) { return (n + 15) & ~static_cast<size_t>(15); }

} // namespace

struct vkr_bucket_allocator {
    vkr_allocator *allocator;
    vkr_pool *pool;    // whose cleanup destroys us (vkr_bucket_alloc_create), or null
    vkr_memnode *home; // holds this record; the rest is carved into small blocks
                       // (NULL: the record and its first small blocks are
                       // pool memory, from region to region_end)
    char *region;
    char *region_end;
    vkr_memnode *slabs; // further blocks carved into small blocks
    char *carve;        // next uncarved small block
    char *carve_end;
    block_header *free_small;
    vkr_memnode *large; // large blocks handed out, linked by next/ref
};

namespace {

[[noreturn]] void out_of_memory(vkr_allocator *allocator, vkr_pool *pool)
{
    if (!pool && allocator)
        pool = vkr_allocator_owner_get(allocator);
    if (vkr_abortfunc fn = pool ? vkr_pool_abort_get(pool) : nullptr)
        fn(ENOMEM);
    std::fputs("bucket allocator: out of memory\n", stderr);
    std::abort();
}

vkr_memnode *large_node_get(vkr_bucket_allocator *list, size_t usable)
{
#if VKR_BUCKET_ASAN
    (void)list;
    if (usable > SIZE_MAX - VKR_MEMNODE_T_SIZE)
        return nullptr;
    void *mem = std::malloc(VKR_MEMNODE_T_SIZE + usable);
    if (!mem)
        return nullptr;
    auto *node = new (mem) vkr_memnode{};
    node->first_avail = static_cast<char *>(mem) + VKR_MEMNODE_T_SIZE;
    node->endp = node->first_avail + usable;
    return node;
#else
    return vkr_allocator_alloc(list->allocator, usable);
#endif
}

void large_nodes_put(vkr_bucket_allocator *list, vkr_memnode *nodes)
{
#if VKR_BUCKET_ASAN
    (void)list;
    while (nodes) {
        vkr_memnode *next = nodes->next;
        std::free(nodes);
        nodes = next;
    }
#else
    if (nodes)
        vkr_allocator_free(list->allocator, nodes);
#endif
}

void unlink_large(vkr_memnode *node)
{
    *node->ref = node->next;
    if (node->next)
        node->next->ref = node->ref;
    node->next = nullptr;
    node->ref = nullptr;
}

vkr_bucket_allocator *allocator_make(vkr_allocator *allocator, vkr_pool *pool)
{
    vkr_memnode *home = vkr_allocator_alloc(allocator, slab_request);
    if (!home)
        out_of_memory(allocator, pool);
    auto *list = new (home->first_avail) vkr_bucket_allocator{};
    list->allocator = allocator;
    list->pool = pool;
    list->home = home;
    list->carve = home->first_avail + align16(sizeof(vkr_bucket_allocator));
    list->carve_end = home->endp;
    return list;
}

// Return every block to the runtime allocator; outstanding blocks die too.
void allocator_release(vkr_bucket_allocator *list)
{
    large_nodes_put(list, list->large);
    vkr_allocator *allocator = list->allocator;
    vkr_memnode *slabs = list->slabs;
    vkr_memnode *home = list->home;
    for (vkr_memnode *n = slabs; n; n = n->next)
        UNPOISON(n->first_avail, static_cast<size_t>(n->endp - n->first_avail));
    if (slabs)
        vkr_allocator_free(allocator, slabs);
    if (!home) {
        // The pool's memory, which the pool hands out again.
        UNPOISON(list->region, static_cast<size_t>(list->region_end - list->region));
        return;
    }
    UNPOISON(home->first_avail, static_cast<size_t>(home->endp - home->first_avail));
    home->next = nullptr;
    vkr_allocator_free(allocator, home);
}

vkr_status allocator_cleanup(void *data)
{
    allocator_release(static_cast<vkr_bucket_allocator *>(data));
    return VKR_SUCCESS;
}

void *small_alloc(vkr_bucket_allocator *list)
{
    block_header *h = list->free_small;
    if (h) {
        UNPOISON(h, small_slot);
        list->free_small = h->next_free;
    } else {
        if (static_cast<size_t>(list->carve_end - list->carve) < small_slot) {
            vkr_memnode *slab = vkr_allocator_alloc(list->allocator, slab_request);
            if (!slab)
                out_of_memory(list->allocator, list->pool);
            slab->next = list->slabs;
            list->slabs = slab;
            list->carve = slab->first_avail;
            list->carve_end = slab->endp;
        }
        h = reinterpret_cast<block_header *>(list->carve);
        list->carve += small_slot;
    }
    h->list = list;
    h->node = nullptr;
    return h + 1;
}

void *large_alloc(vkr_bucket_allocator *list, size_t size)
{
    vkr_memnode *node = nullptr;
    if (size <= SIZE_MAX - sizeof(block_header) - VKR_MEMNODE_T_SIZE - 4096)
        node = large_node_get(list, sizeof(block_header) + size);
    if (!node)
        out_of_memory(list->allocator, list->pool);
    node->next = list->large;
    if (node->next)
        node->next->ref = &node->next;
    node->ref = &list->large;
    list->large = node;
    auto *h = reinterpret_cast<block_header *>(node->first_avail);
    h->list = list;
    h->node = node;
    return h + 1;
}

} // namespace

extern "C" {

vkr_bucket_allocator *vkr_bucket_alloc_create(vkr_pool *p)
{
    if (!p)
        return nullptr;
    vkr_bucket_allocator *list = allocator_make(vkr_pool_allocator_get(p), p);
    vkr_pool_cleanup_register(p, list, allocator_cleanup, vkr_pool_cleanup_null);
    return list;
}

vkr_bucket_allocator *vkr_bucket_alloc_create_in(vkr_pool *p, size_t bytes)
{
    if (!p)
        return nullptr;
    const size_t head = align16(sizeof(vkr_bucket_allocator));
    bytes = align16(bytes < head + small_slot ? head + small_slot : bytes);
    auto *mem = static_cast<char *>(vkr_palloc(p, bytes));
    auto *list = new (mem) vkr_bucket_allocator{};
    list->allocator = vkr_pool_allocator_get(p);
    list->pool = p;
    list->region = mem;
    list->region_end = mem + bytes;
    list->carve = mem + head;
    list->carve_end = mem + bytes;
    vkr_pool_cleanup_register(p, list, allocator_cleanup, vkr_pool_cleanup_null);
    return list;
}

vkr_bucket_allocator *vkr_bucket_alloc_create_ex(vkr_allocator *allocator)
{
    if (!allocator)
        return nullptr;
    return allocator_make(allocator, nullptr);
}

void vkr_bucket_alloc_destroy(vkr_bucket_allocator *list)
{
    if (!list)
        return;
    if (list->pool)
        vkr_pool_cleanup_kill(list->pool, list, allocator_cleanup);
    allocator_release(list);
}

void vkr_bucket_alloc_release_free(vkr_bucket_allocator *list)
{
    if (!list || !list->slabs)
        return;
    auto in_slabs = [list](const block_header *h) {
        const char *at = reinterpret_cast<const char *>(h);
        for (const vkr_memnode *n = list->slabs; n; n = n->next)
            if (at >= reinterpret_cast<const char *>(n) && at < n->endp)
                return true;
        return false;
    };
    // Every small block carved from the slabs must be on the free list.
    size_t carved = 0;
    for (const vkr_memnode *n = list->slabs; n; n = n->next) {
        const char *end = n == list->slabs ? list->carve : n->endp;
        carved += static_cast<size_t>(end - n->first_avail) / small_slot;
    }
    // Under AddressSanitizer free blocks are poisoned: open them while
    // the list is looked at.
    size_t free_in_slabs = 0;
    for (block_header *h = list->free_small; h; h = h->next_free) {
        UNPOISON(h, small_slot);
        free_in_slabs += in_slabs(h);
    }
    const bool all_free = free_in_slabs == carved;
    // Keep the free blocks of the first region, in their order.
    block_header **tail = &list->free_small;
    for (block_header *h = list->free_small; h; h = h->next_free) {
        if (all_free && in_slabs(h))
            continue;
        *tail = h;
        tail = &h->next_free;
    }
    *tail = nullptr;
    for (block_header *h = list->free_small, *next; h; h = next) {
        next = h->next_free;
        POISON(h, small_slot);
    }
    if (!all_free)
        return;
    for (vkr_memnode *n = list->slabs; n; n = n->next)
        UNPOISON(n->first_avail, static_cast<size_t>(n->endp - n->first_avail));
    vkr_allocator_free(list->allocator, list->slabs);
    list->slabs = nullptr;
    // The first region was used up before any slab was taken.
    list->carve = list->carve_end = nullptr;
}

void *vkr_bucket_alloc(size_t size, vkr_bucket_allocator *list)
{
    return size <= small_size ? small_alloc(list) : large_alloc(list, size);
}

void vkr_bucket_free(void *block)
{
    if (!block)
        return;
    // Under AddressSanitizer the header of a freed small block is poisoned,
    // so freeing it again is reported right here.
    block_header *h = static_cast<block_header *>(block) - 1;
    vkr_bucket_allocator *list = h->list;
    vkr_memnode *node = h->node;
    if (node == free_marker) {
        std::fputs("bucket allocator: block freed twice\n", stderr);
        std::abort();
    }
    if (!node) {
        h->next_free = list->free_small;
        h->node = free_marker;
        list->free_small = h;
        POISON(h, small_slot);
        return;
    }
    unlink_large(node);
    large_nodes_put(list, node);
}

} // extern "C"
