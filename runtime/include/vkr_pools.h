/* Memory pools: hierarchical arenas with cleanups.
 *
 * Allocation is a pointer bump inside the pool's current block; blocks come
 * from an allocator that keeps freed blocks on size-class free lists.
 * Memory is never freed piece by piece: clearing or destroying a pool runs
 * its cleanups (last registered first), destroys its sub-pools and returns
 * its blocks to the allocator. */
#ifndef VKR_POOLS_H
#define VKR_POOLS_H

#include <stdarg.h>

#include "vkr_errno.h"
#include "vkr_general.h"

VKR_BEGIN_DECLS

typedef struct vkr_pool vkr_pool;
typedef struct vkr_allocator vkr_allocator;
typedef struct vkr_thread_mutex vkr_thread_mutex;
typedef struct vkr_proc vkr_proc;

/* Called when a pool cannot get memory; the pool is not usable afterwards.
 * If it returns, vkr_palloc aborts the process. */
typedef int (*vkr_abortfunc)(int retcode);

/* ---- allocators ---- */

/* A block handed out by an allocator: the usable memory runs from
 * first_avail to endp. */
typedef struct vkr_memnode {
    struct vkr_memnode *next;
    struct vkr_memnode **ref;
    uint32_t index; /* size class: size in 4 KiB pages minus one */
    uint32_t free_index;
    char *first_avail;
    char *endp;
} vkr_memnode;

#define VKR_MEMNODE_T_SIZE ((sizeof(vkr_memnode) + 15) & ~(size_t)15)
#define VKR_ALLOCATOR_MAX_FREE_UNLIMITED 0

vkr_status vkr_allocator_create(vkr_allocator **allocator);
void vkr_allocator_destroy(vkr_allocator *allocator);
/* A block with at least size usable bytes, or NULL. */
vkr_memnode *vkr_allocator_alloc(vkr_allocator *allocator, size_t size);
/* Return a list of blocks (linked by next). */
void vkr_allocator_free(vkr_allocator *allocator, vkr_memnode *memnode);
/* The pool that owns (and destroys) the allocator, if any. */
void vkr_allocator_owner_set(vkr_allocator *allocator, vkr_pool *pool);
vkr_pool *vkr_allocator_owner_get(vkr_allocator *allocator);
/* Cap the bytes of free blocks kept; the rest goes back to the system.
 * 0 keeps everything. */
void vkr_allocator_max_free_set(vkr_allocator *allocator, size_t size);
/* Give every free block back to the system (a long-idle owner keeps only
 * what is in use). */
void vkr_allocator_release_free(vkr_allocator *allocator);
/* A mutex that makes the allocator safe across threads (may be NULL). */
void vkr_allocator_mutex_set(vkr_allocator *allocator, vkr_thread_mutex *mutex);
vkr_thread_mutex *vkr_allocator_mutex_get(vkr_allocator *allocator);
/* The block size an allocation of size bytes would get. */
size_t vkr_allocator_align(vkr_allocator *allocator, size_t size);

/* ---- pools ---- */

/* The parent of every pool created with a NULL parent. */
vkr_pool *vkr_pool_global(void);

vkr_status vkr_pool_create_ex(vkr_pool **newpool, vkr_pool *parent, vkr_abortfunc abort_fn,
                              vkr_allocator *allocator);
static inline vkr_status vkr_pool_create(vkr_pool **newpool, vkr_pool *parent)
{
    return vkr_pool_create_ex(newpool, parent, NULL, NULL);
}
/* As vkr_pool_create_ex, but the pool's own block (kept across clears)
 * is just large enough for its record and first_bytes more, a page at the
 * least where other blocks start at two: for many long-lived pools that
 * mostly hold little. Allocations beyond it get blocks as usual. */
vkr_status vkr_pool_create_sized_ex(vkr_pool **newpool, vkr_pool *parent, vkr_abortfunc abort_fn,
                                    vkr_allocator *allocator, size_t first_bytes);
/* A pool with no parent: it is never destroyed implicitly. */
vkr_status vkr_pool_create_unmanaged_ex(vkr_pool **newpool, vkr_abortfunc abort_fn,
                                        vkr_allocator *allocator);

/* Run cleanups, destroy sub-pools, free memory; the pool stays usable. */
void vkr_pool_clear(vkr_pool *p);
/* Clear, then detach from the parent and release the pool itself. */
void vkr_pool_destroy(vkr_pool *p);

/* Never returns NULL: exhaustion calls the abort function. The result is
 * aligned for any type. */
void *vkr_palloc(vkr_pool *p, size_t size);
void *vkr_pcalloc(vkr_pool *p, size_t size);

void vkr_pool_abort_set(vkr_abortfunc abortfunc, vkr_pool *pool);
vkr_abortfunc vkr_pool_abort_get(vkr_pool *pool);
vkr_pool *vkr_pool_parent_get(vkr_pool *pool);
/* Nonzero when a is b or an ancestor of b (a NULL a is everybody's ancestor). */
int vkr_pool_is_ancestor(vkr_pool *a, vkr_pool *b);
/* A static tag for debugging and reports; not copied. */
void vkr_pool_tag(vkr_pool *pool, const char *tag);
const char *vkr_pool_tag_get(vkr_pool *pool);
vkr_allocator *vkr_pool_allocator_get(vkr_pool *pool);

/* Named user data, kept until the pool is cleared. The key is copied by
 * _set and not copied by _setn. A cleanup, if given, runs on clear. */
vkr_status vkr_pool_userdata_set(const void *data, const char *key, vkr_status (*cleanup)(void *),
                                 vkr_pool *pool);
vkr_status vkr_pool_userdata_setn(const void *data, const char *key, vkr_status (*cleanup)(void *),
                                  vkr_pool *pool);
vkr_status vkr_pool_userdata_get(void **data, const char *key, vkr_pool *pool);

/* ---- cleanups ----
 * plain runs on clear/destroy; child runs in a forked child before exec
 * (vkr_pool_cleanup_for_exec). Both run last-registered first. */
typedef vkr_status (*vkr_cleanup_fn)(void *data);

void vkr_pool_cleanup_register(vkr_pool *p, const void *data, vkr_cleanup_fn plain,
                               vkr_cleanup_fn child);
/* Runs before the sub-pools are destroyed, ahead of every plain cleanup. */
void vkr_pool_pre_cleanup_register(vkr_pool *p, const void *data, vkr_cleanup_fn plain);
/* Remove the cleanup registered with this data and plain function. */
void vkr_pool_cleanup_kill(vkr_pool *p, const void *data, vkr_cleanup_fn plain);
/* Replace the child cleanup of a registered (data, plain) pair. */
void vkr_pool_child_cleanup_set(vkr_pool *p, const void *data, vkr_cleanup_fn plain,
                                vkr_cleanup_fn child);
/* Kill the cleanup and run it now; returns its result. */
vkr_status vkr_pool_cleanup_run(vkr_pool *p, void *data, vkr_cleanup_fn cleanup);
/* A cleanup that does nothing, for the slot that is not needed. */
vkr_status vkr_pool_cleanup_null(void *data);
/* In a forked child: run every child cleanup of every pool. */
void vkr_pool_cleanup_for_exec(void);

/* ---- subprocesses noted on a pool ----
 * When the pool is cleared the process is signalled and reaped. */
typedef enum {
    VKR_KILL_NEVER,         /* never kill */
    VKR_KILL_ALWAYS,        /* SIGKILL on clear */
    VKR_KILL_AFTER_TIMEOUT, /* SIGTERM, wait 3 s, then SIGKILL */
    VKR_JUST_WAIT,          /* wait for it to exit */
    VKR_KILL_ONLY_ONCE      /* SIGTERM, then wait */
} vkr_kill_conditions;

void vkr_pool_note_subprocess(vkr_pool *a, vkr_proc *proc, vkr_kill_conditions how);

/* ---- strings from pools ---- */
char *vkr_pstrdup(vkr_pool *p, const char *s);              /* NULL gives NULL */
char *vkr_pstrndup(vkr_pool *p, const char *s, size_t n);   /* at most n bytes */
char *vkr_pstrmemdup(vkr_pool *p, const char *s, size_t n); /* exactly n bytes + NUL */
void *vkr_pmemdup(vkr_pool *p, const void *m, size_t n);
/* Concatenate a NULL-terminated list of strings. */
char *vkr_pstrcat(vkr_pool *p, ...) VKR_SENTINEL;
struct iovec;
char *vkr_pstrcatv(vkr_pool *p, const struct iovec *vec, size_t nvec, size_t *nbytes);
/* printf into the pool; the conversions of vkr_vformatter apply. */
char *vkr_psprintf(vkr_pool *p, const char *fmt, ...) VKR_PRINTF(2, 3);
char *vkr_pvsprintf(vkr_pool *p, const char *fmt, va_list ap);

VKR_END_DECLS

#endif
