// Threads on pthreads.
//
// Every thread gets a pool of its own, with its own allocator, so that the
// thread can allocate without locking anything shared with its creator.
// The pool lives until the thread is joined; a detached thread destroys it
// when it ends; clearing the creator's pool also takes it.

#include <atomic>
#include <new>
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include "vkr_atomic.h"
#include "vkr_thread_proc.h"

struct vkr_threadattr {
    vkr_pool *pool;
    pthread_attr_t attr;
};

struct vkr_thread {
    vkr_pool *cont; // the creator's pool
    vkr_pool *pool; // the thread's own
    pthread_t td;
    vkr_thread_start func;
    void *data;
    vkr_status exitval;
    bool detached_at_start; // the record lives in pool, not in cont
    std::atomic<unsigned> state;
};

struct vkr_thread_once_control {
    pthread_once_t once;
};

namespace {

constexpr unsigned kDetached = 1;
constexpr unsigned kDone = 2;

vkr_status attr_cleanup(void *data)
{
    pthread_attr_destroy(&static_cast<vkr_threadattr *>(data)->attr);
    return VKR_SUCCESS;
}

// Registered on the creator's pool for joinable threads.
vkr_status thread_pool_cleanup(void *data)
{
    auto *t = static_cast<vkr_thread *>(data);
    if (t->pool) {
        vkr_pool *p = t->pool;
        t->pool = nullptr;
        vkr_pool_destroy(p);
    }
    return VKR_SUCCESS;
}

// The thread's last act; touches nothing of t afterwards when it is detached,
// since the record may be gone with the pool.
void thread_finish(vkr_thread *t)
{
    unsigned old = t->state.fetch_or(kDone);
    if (old & kDetached) {
        vkr_pool *p = t->pool;
        t->pool = nullptr;
        if (p)
            vkr_pool_destroy(p);
    }
}

extern "C" void *thread_main(void *arg)
{
    auto *t = static_cast<vkr_thread *>(arg);
    if (t->detached_at_start)
        t->td = pthread_self();
    void *result = t->func(t, t->data);
    thread_finish(t);
    return result;
}

} // namespace

vkr_status vkr_threadattr_create(vkr_threadattr **new_attr, vkr_pool *cont)
{
    auto *a = static_cast<vkr_threadattr *>(vkr_pcalloc(cont, sizeof(vkr_threadattr)));
    a->pool = cont;
    int rv = pthread_attr_init(&a->attr);
    if (rv != 0)
        return rv;
    vkr_pool_cleanup_register(cont, a, attr_cleanup, vkr_pool_cleanup_null);
    *new_attr = a;
    return VKR_SUCCESS;
}

vkr_status vkr_threadattr_detach_set(vkr_threadattr *attr, int32_t on)
{
    return pthread_attr_setdetachstate(&attr->attr,
                                       on ? PTHREAD_CREATE_DETACHED : PTHREAD_CREATE_JOINABLE);
}

vkr_status vkr_threadattr_detach_get(vkr_threadattr *attr)
{
    int state = PTHREAD_CREATE_JOINABLE;
    pthread_attr_getdetachstate(&attr->attr, &state);
    return state == PTHREAD_CREATE_DETACHED ? VKR_STATUS_DETACH : VKR_STATUS_NOT_DETACH;
}

vkr_status vkr_threadattr_stacksize_set(vkr_threadattr *attr, size_t stacksize)
{
    if (stacksize == 0) // the system's default
        return VKR_SUCCESS;
    return pthread_attr_setstacksize(&attr->attr, stacksize);
}

vkr_status vkr_threadattr_guardsize_set(vkr_threadattr *attr, size_t guardsize)
{
    return pthread_attr_setguardsize(&attr->attr, guardsize);
}

vkr_status vkr_thread_create(vkr_thread **new_thread, vkr_threadattr *attr, vkr_thread_start func,
                             void *data, vkr_pool *cont)
{
    if (!new_thread || !func || !cont)
        return EINVAL;
    *new_thread = nullptr;
    bool detached = attr && vkr_threadattr_detach_get(attr) == VKR_STATUS_DETACH;

    vkr_pool *tp = nullptr;
    vkr_status rv = vkr_pool_create_unmanaged_ex(&tp, vkr_pool_abort_get(cont), nullptr);
    if (rv != VKR_SUCCESS)
        return rv;
    vkr_pool_tag(tp, "vkr_thread");

    // Nobody joins a detached thread, so its record must not outlive it in
    // the creator's pool nor be touched by the creator after the start.
    void *mem = vkr_pcalloc(detached ? tp : cont, sizeof(vkr_thread));
    auto *t = new (mem) vkr_thread{};
    t->cont = cont;
    t->pool = tp;
    t->func = func;
    t->data = data;
    t->exitval = VKR_SUCCESS;
    t->detached_at_start = detached;
    t->state.store(detached ? kDetached : 0);
    if (!detached)
        vkr_pool_cleanup_register(cont, t, thread_pool_cleanup, vkr_pool_cleanup_null);

    pthread_t td;
    rv = pthread_create(&td, attr ? &attr->attr : nullptr, thread_main, t);
    if (rv != 0) {
        if (!detached)
            vkr_pool_cleanup_kill(cont, t, thread_pool_cleanup);
        vkr_pool_destroy(tp);
        return rv;
    }
    if (!detached)
        t->td = td;
    *new_thread = t;
    return VKR_SUCCESS;
}

void vkr_thread_exit(vkr_thread *thd, vkr_status retval)
{
    if (thd) {
        thd->exitval = retval;
        thread_finish(thd);
    }
    pthread_exit(nullptr);
}

vkr_status vkr_thread_join(vkr_status *retval, vkr_thread *thd)
{
    if (!thd)
        return VKR_STATUS_NO_THREAD;
    if (thd->state.load() & kDetached)
        return EINVAL;
    int rv = pthread_join(thd->td, nullptr);
    if (rv != 0)
        return rv;
    if (retval)
        *retval = thd->exitval;
    vkr_pool_cleanup_run(thd->cont, thd, thread_pool_cleanup);
    return VKR_SUCCESS;
}

void vkr_thread_yield(void) { sched_yield(); }

vkr_status vkr_thread_detach(vkr_thread *thd)
{
    if (!thd)
        return VKR_STATUS_NO_THREAD;
    if (thd->state.load() & kDetached)
        return EINVAL;
    int rv = pthread_detach(thd->td);
    if (rv != 0)
        return rv;
    // From now on the thread's end (or we, if it has already ended) frees
    // its pool; the creator's pool no longer does.
    vkr_pool_cleanup_kill(thd->cont, thd, thread_pool_cleanup);
    unsigned old = thd->state.fetch_or(kDetached);
    if (old & kDone)
        thread_pool_cleanup(thd);
    return VKR_SUCCESS;
}

vkr_pool *vkr_thread_pool_get(const vkr_thread *thd) { return thd ? thd->pool : nullptr; }

vkr_status vkr_thread_data_get(void **data, const char *key, vkr_thread *thread)
{
    if (!thread || !thread->pool)
        return VKR_STATUS_NO_THREAD;
    return vkr_pool_userdata_get(data, key, thread->pool);
}

vkr_status vkr_thread_data_set(void *data, const char *key, vkr_status (*cleanup)(void *),
                               vkr_thread *thread)
{
    if (!thread || !thread->pool)
        return VKR_STATUS_NO_THREAD;
    return vkr_pool_userdata_set(data, key, cleanup, thread->pool);
}

vkr_status vkr_os_thread_get(vkr_os_thread **thethd, vkr_thread *thd)
{
    if (!thd)
        return VKR_STATUS_NO_THREAD;
    *thethd = &thd->td;
    return VKR_SUCCESS;
}

vkr_os_thread vkr_os_thread_current(void) { return pthread_self(); }

int vkr_os_thread_equal(vkr_os_thread tid1, vkr_os_thread tid2)
{
    return pthread_equal(tid1, tid2);
}

vkr_status vkr_thread_kill(vkr_thread *thd, int signum)
{
    if (!thd)
        return VKR_STATUS_NO_THREAD;
    return pthread_kill(thd->td, signum);
}

vkr_status vkr_thread_once_init(vkr_thread_once_control **control, vkr_pool *p)
{
    auto *c =
        static_cast<vkr_thread_once_control *>(vkr_palloc(p, sizeof(vkr_thread_once_control)));
    c->once = PTHREAD_ONCE_INIT;
    *control = c;
    return VKR_SUCCESS;
}

vkr_status vkr_thread_once(vkr_thread_once_control *control, void (*func)(void))
{
    return pthread_once(&control->once, func);
}

vkr_status vkr_atomic_init(vkr_pool *) { return VKR_SUCCESS; }
