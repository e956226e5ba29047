// Thread mutexes, condition variables and read/write locks on pthreads.
// Each object is destroyed by its pool's cleanup or by the destroy call,
// which runs (and so removes) that cleanup: never twice.

#include <pthread.h>
#include <time.h>

#include "proc_internal.h"
#include "vkr_thread_mutex.h"

// Wraps pthread mutexes, condition variables and read/write locks in records allocated from a
// pool, and turns pthread results into the library's status codes. A create call initialises the
// pthread object, sets live and only then registers a cleanup on the pool; the matching destroy
// call runs that same cleanup through the pool kept in the record. Timed calls turn a relative
// timeout into an absolute deadline on the monotonic clock. Waiting on a condition takes both a
// condition and a mutex record, and the caller must hold that mutex.
struct vkr_thread_mutex {
    vkr_pool *pool;
    pthread_mutex_t mutex;
    // True only between a successful pthread init and the cleanup; the zeroed allocation makes it
    // start false.
    bool live;
};

struct vkr_thread_cond {
    vkr_pool *pool;
    pthread_cond_t cond;
    bool live;
};

struct vkr_thread_rwlock {
    vkr_pool *pool;
    pthread_rwlock_t rwlock;
    bool live;
};

namespace {

using vkr_proc_detail::deadline_after;

// Clears live before destroying, so a second run finds nothing to do and returns success. The
// record's memory is left to the pool.
vkr_status mutex_cleanup(void *data)
{
    auto *m = static_cast<vkr_thread_mutex *>(data);
    if (!m->live)
        return VKR_SUCCESS;
    m->live = false;
    return pthread_mutex_destroy(&m->mutex);
}

vkr_status cond_cleanup(void *data)
{
    auto *c = static_cast<vkr_thread_cond *>(data);
    if (!c->live)
        return VKR_SUCCESS;
    c->live = false;
    return pthread_cond_destroy(&c->cond);
}

vkr_status rwlock_cleanup(void *data)
{
    auto *r = static_cast<vkr_thread_rwlock *>(data);
    if (!r->live)
        return VKR_SUCCESS;
    r->live = false;
    return pthread_rwlock_destroy(&r->rwlock);
}

// Translates only ETIMEDOUT; zero and other error numbers pass through unchanged.
vkr_status timeout_status(int rv) { return rv == ETIMEDOUT ? VKR_STATUS_TIMEOUT : rv; }

} // namespace

vkr_status vkr_thread_mutex_create(vkr_thread_mutex **mutex, unsigned int flags, vkr_pool *pool)
{
    if (!mutex || !pool)
        return EINVAL;
    auto *m = static_cast<vkr_thread_mutex *>(vkr_pcalloc(pool, sizeof(vkr_thread_mutex)));
    m->pool = pool;
    pthread_mutexattr_t attr;
    int rv = pthread_mutexattr_init(&attr);
    if (rv != 0)
        return rv;
    // A nested mutex can be locked again by the thread that holds it, and needs one unlock for
    // each lock. Where the adaptive type is not defined, the else branch disappears and other
    // mutexes keep the default type.
    if (flags & VKR_THREAD_MUTEX_NESTED)
        rv = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
    else
        // Critical sections are short: spinning a little before sleeping
        // saves the futex round trips of a briefly held lock.
        rv = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
    if (rv == 0)
        rv = pthread_mutex_init(&m->mutex, &attr);
    // The attributes are needed only during init, so they go whether it succeeded or not;
    // destroying them does not affect the mutex.
    pthread_mutexattr_destroy(&attr);
    if (rv != 0)
        return rv;
    // From here the pthread object exists and needs destroying. The failure returns above leave
    // live false, register no cleanup and do not write the caller's pointer.
    m->live = true;
    vkr_pool_cleanup_register(pool, m, mutex_cleanup, vkr_pool_cleanup_null);
    *mutex = m;
    return VKR_SUCCESS;
}

vkr_status vkr_thread_mutex_lock(vkr_thread_mutex *mutex)
{
    return pthread_mutex_lock(&mutex->mutex);
}

vkr_status vkr_thread_mutex_trylock(vkr_thread_mutex *mutex)
{
    int rv = pthread_mutex_trylock(&mutex->mutex);
    return rv == EBUSY ? VKR_STATUS_BUSY : rv;
}

vkr_status vkr_thread_mutex_timedlock(vkr_thread_mutex *mutex, vkr_interval_time timeout)
{
    // With no time to wait, one attempt decides. A held mutex is reported as a timeout here, not
    // as busy as in trylock, so callers see one status for not getting the lock in time.
    if (timeout <= 0) {
        int rv = pthread_mutex_trylock(&mutex->mutex);
        return rv == EBUSY ? VKR_STATUS_TIMEOUT : rv;
    }
    timespec abstime = deadline_after(CLOCK_MONOTONIC, timeout);
    int rv;
    // The deadline is absolute, so a retry after an interruption does not lengthen the total wait.
    do {
        rv = pthread_mutex_clocklock(&mutex->mutex, CLOCK_MONOTONIC, &abstime);
    } while (rv == EINTR);
    return timeout_status(rv);
}

vkr_status vkr_thread_mutex_unlock(vkr_thread_mutex *mutex)
{
    return pthread_mutex_unlock(&mutex->mutex);
}

vkr_status vkr_thread_mutex_destroy(vkr_thread_mutex *mutex)
{
    return vkr_pool_cleanup_run(mutex->pool, mutex, mutex_cleanup);
}

vkr_status vkr_thread_cond_create(vkr_thread_cond **cond, vkr_pool *pool)
{
    if (!cond || !pool)
        return EINVAL;
    auto *c = static_cast<vkr_thread_cond *>(vkr_pcalloc(pool, sizeof(vkr_thread_cond)));
    c->pool = pool;
    pthread_condattr_t attr;
    int rv = pthread_condattr_init(&attr);
    if (rv != 0)
        return rv;
    // Timed waits measure on the monotonic clock, so a clock step does not
    // stretch or cut them.
    rv = pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
    // The clock chosen here must match the one used for the deadline in vkr_thread_cond_timedwait;
    // otherwise that deadline would be measured against an unrelated time.
    if (rv == 0)
        rv = pthread_cond_init(&c->cond, &attr);
    pthread_condattr_destroy(&attr);
    if (rv != 0)
        return rv;
    c->live = true;
    vkr_pool_cleanup_register(pool, c, cond_cleanup, vkr_pool_cleanup_null);
    *cond = c;
    return VKR_SUCCESS;
}

// The mutex is released while waiting and held again on return. Wakeups can be spurious, so
// callers must test their condition in a loop.
vkr_status vkr_thread_cond_wait(vkr_thread_cond *cond, vkr_thread_mutex *mutex)
{
    return pthread_cond_wait(&cond->cond, &mutex->mutex);
}

// The mutex is held again after a timeout too, so the caller still has to unlock it. The timeout
// is relative, and each call computes a new deadline: a loop that passes the same value again
// starts a full new wait.
vkr_status vkr_thread_cond_timedwait(vkr_thread_cond *cond, vkr_thread_mutex *mutex,
                                     vkr_interval_time timeout)
{
    timespec abstime = deadline_after(CLOCK_MONOTONIC, timeout);
    return timeout_status(pthread_cond_timedwait(&cond->cond, &mutex->mutex, &abstime));
}

vkr_status vkr_thread_cond_signal(vkr_thread_cond *cond)
{
    return pthread_cond_signal(&cond->cond);
}

// Wakes all current waiters, which then compete for the mutex one by one; signal is enough when
// any single waiter can proceed.
vkr_status vkr_thread_cond_broadcast(vkr_thread_cond *cond)
{
    return pthread_cond_broadcast(&cond->cond);
}

vkr_status vkr_thread_cond_destroy(vkr_thread_cond *cond)
{
    return vkr_pool_cleanup_run(cond->pool, cond, cond_cleanup);
}

vkr_status vkr_thread_rwlock_create(vkr_thread_rwlock **rwlock, vkr_pool *pool)
{
    if (!rwlock || !pool)
        return EINVAL;
    auto *r = static_cast<vkr_thread_rwlock *>(vkr_pcalloc(pool, sizeof(vkr_thread_rwlock)));
    r->pool = pool;
    // Null attributes select the platform's default lock, including its default preference between
    // readers and writers.
    int rv = pthread_rwlock_init(&r->rwlock, nullptr);
    if (rv != 0)
        return rv;
    r->live = true;
    vkr_pool_cleanup_register(pool, r, rwlock_cleanup, vkr_pool_cleanup_null);
    *rwlock = r;
    return VKR_SUCCESS;
}

vkr_status vkr_thread_rwlock_rdlock(vkr_thread_rwlock *rwlock)
{
    return pthread_rwlock_rdlock(&rwlock->rwlock);
}

vkr_status vkr_thread_rwlock_wrlock(vkr_thread_rwlock *rwlock)
{
    return pthread_rwlock_wrlock(&rwlock->rwlock);
}

// Releases either kind of hold; pthreads knows whether the caller had the lock for reading or
// writing.
vkr_status vkr_thread_rwlock_unlock(vkr_thread_rwlock *rwlock)
{
    return pthread_rwlock_unlock(&rwlock->rwlock);
}

vkr_status vkr_thread_rwlock_destroy(vkr_thread_rwlock *rwlock)
{
    return vkr_pool_cleanup_run(rwlock->pool, rwlock, rwlock_cleanup);
}
