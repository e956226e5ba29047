/* Thread mutexes, condition variables and read/write locks. */
#ifndef VKR_THREAD_MUTEX_H
#define VKR_THREAD_MUTEX_H

#include "vkr_pools.h"
#include "vkr_time.h"

/* Declares three kinds of thread lock as opaque types, so callers hold only pointers, which the
   create calls hand back through their first argument along with a vkr_status. A condition
   variable is used together with a mutex: both waits take the one that guards the condition being
   waited for. */
VKR_BEGIN_DECLS

typedef struct vkr_thread_mutex vkr_thread_mutex;
typedef struct vkr_thread_cond vkr_thread_cond;
typedef struct vkr_thread_rwlock vkr_thread_rwlock;

/* The nonzero flags are separate bits and can be combined in one argument: NESTED with TIMED is
   0x5. DEFAULT is zero, so a bitwise test cannot detect it. */
#define VKR_THREAD_MUTEX_DEFAULT 0x0
#define VKR_THREAD_MUTEX_NESTED 0x1 /* the owner may lock again */
#define VKR_THREAD_MUTEX_UNNESTED 0x2
#define VKR_THREAD_MUTEX_TIMED 0x4

vkr_status vkr_thread_mutex_create(vkr_thread_mutex **mutex, unsigned int flags, vkr_pool *pool);
vkr_status vkr_thread_mutex_lock(vkr_thread_mutex *mutex);
/* VKR_STATUS_BUSY when another thread holds it. */
vkr_status vkr_thread_mutex_trylock(vkr_thread_mutex *mutex);
vkr_status vkr_thread_mutex_timedlock(vkr_thread_mutex *mutex, vkr_interval_time timeout);
vkr_status vkr_thread_mutex_unlock(vkr_thread_mutex *mutex);
vkr_status vkr_thread_mutex_destroy(vkr_thread_mutex *mutex);

vkr_status vkr_thread_cond_create(vkr_thread_cond **cond, vkr_pool *pool);
/* Call with the mutex held, and test the condition again in a loop after the return, since a
   wakeup alone does not prove that it holds. */
vkr_status vkr_thread_cond_wait(vkr_thread_cond *cond, vkr_thread_mutex *mutex);
/* VKR_STATUS_TIMEOUT when the time ran out. */
vkr_status vkr_thread_cond_timedwait(vkr_thread_cond *cond, vkr_thread_mutex *mutex,
                                     vkr_interval_time timeout);
vkr_status vkr_thread_cond_signal(vkr_thread_cond *cond);
vkr_status vkr_thread_cond_broadcast(vkr_thread_cond *cond);
vkr_status vkr_thread_cond_destroy(vkr_thread_cond *cond);

vkr_status vkr_thread_rwlock_create(vkr_thread_rwlock **rwlock, vkr_pool *pool);
vkr_status vkr_thread_rwlock_rdlock(vkr_thread_rwlock *rwlock);
vkr_status vkr_thread_rwlock_wrlock(vkr_thread_rwlock *rwlock);
/* Ends a read hold and a write hold alike; there is no separate call for each. */
vkr_status vkr_thread_rwlock_unlock(vkr_thread_rwlock *rwlock);
vkr_status vkr_thread_rwlock_destroy(vkr_thread_rwlock *rwlock);

VKR_END_DECLS

#endif
