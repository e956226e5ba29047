// Threads, thread mutexes, condition variables, read/write locks, atomics.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "vkr.h"

namespace {

using Clock = std::chrono::steady_clock;

// Poll pred until it holds or 10 s pass.
template <typename Pred>
bool eventually(Pred pred)
{
    // The steady clock keeps the limit unaffected by changes to the wall clock.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // The predicate is tested before the deadline, so it runs at least once and a condition that
    // already holds costs no sleep.
    while (!pred()) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The library is initialised once for the whole suite, while each test gets its own pool.
// Attributes, locks and threads are created from that pool, so TearDown releases what a test
// leaves in it.
class Threads : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(vkr_initialize(), VKR_SUCCESS); }
    static void TearDownTestSuite() { vkr_terminate(); }
    void SetUp() override { ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS); }
    void TearDown() override { vkr_pool_destroy(pool); }
    vkr_pool *pool = nullptr;
};

// Registered on a thread's pool, so the flag turns true when that pool is destroyed. The data
// pointer must be a std::atomic<bool> that outlives the pool, because the store may happen on
// another thread.
vkr_status flag_cleanup(void *data)
{
    static_cast<std::atomic<bool> *>(data)->store(true);
    return VKR_SUCCESS;
}

// Passed from a test to report_and_end. Only pool_gone is atomic: the thread writes the plain
// results before its pool goes away, so the test may read them once it has joined the thread or
// seen pool_gone become true.
struct start_info {
    vkr_pool *creator_pool;
    bool use_exit;
    std::atomic<bool> pool_gone{false};
    bool own_pool_ok = false;
    std::string data_seen;
};

// Thread body that records whether it got a pool of its own, passes a string through the thread
// data, and ends in one of two ways. It reports through info and leaves the assertions to the
// test's thread.
void *report_and_end(vkr_thread *thd, void *data)
{
    auto *info = static_cast<start_info *>(data);
    vkr_pool *p = vkr_thread_pool_get(thd);
    info->own_pool_ok = p && p != info->creator_pool;
    if (p) {
        // The pool is usable from the thread, and thread data lives in it.
        char *s = vkr_pstrdup(p, "thread data");
        // The string lives in the thread's own pool and goes with it, so no cleanup function is
        // given for the key.
        vkr_thread_data_set(s, "key", nullptr, thd);
        void *seen = nullptr;
        vkr_thread_data_get(&seen, "key", thd);
        if (seen)
            info->data_seen = static_cast<char *>(seen);
        // Comes after the results are stored, so that whoever sees pool_gone set can also see
        // them.
        vkr_pool_cleanup_register(p, &info->pool_gone, flag_cleanup, vkr_pool_cleanup_null);
    }
    // Covers both ways to end a thread: an explicit exit with status 42, or a return, which the
    // join must report as success.
    if (info->use_exit)
        vkr_thread_exit(thd, 42);
    return nullptr;
}

TEST_F(Threads, JoinReportsStatusAndDestroysThreadPool)
{
    struct {
        bool use_exit;
        vkr_status expected;
    } cases[] = {{true, 42}, {false, VKR_SUCCESS}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.use_exit ? "vkr_thread_exit" : "return");
        start_info info;
        info.creator_pool = pool;
        info.use_exit = c.use_exit;
        vkr_thread *thd = nullptr;
        ASSERT_EQ(vkr_thread_create(&thd, nullptr, report_and_end, &info, pool), VKR_SUCCESS);
        // Starts at a value that neither case expects, so a join that leaves retval unwritten is
        // noticed.
        vkr_status retval = -1;
        ASSERT_EQ(vkr_thread_join(&retval, thd), VKR_SUCCESS);
        EXPECT_EQ(retval, c.expected);
        // The plain fields may be read here because the join orders them after the thread's
        // writes.
        EXPECT_TRUE(info.own_pool_ok);
        EXPECT_EQ(info.data_seen, "thread data");
        EXPECT_TRUE(info.pool_gone.load()) << "joining must destroy the thread's pool";
    }
}

TEST_F(Threads, DetachedThreadFreesItsPoolWhenItEnds)
{
    vkr_threadattr *attr = nullptr;
    ASSERT_EQ(vkr_threadattr_create(&attr, pool), VKR_SUCCESS);
    // A new attribute object describes a joinable thread. The getter answers with one of two
    // status codes, not with 0 or 1.
    EXPECT_EQ(vkr_threadattr_detach_get(attr), VKR_STATUS_NOT_DETACH);
    ASSERT_EQ(vkr_threadattr_detach_set(attr, 1), VKR_SUCCESS);
    EXPECT_EQ(vkr_threadattr_detach_get(attr), VKR_STATUS_DETACH);

    start_info info;
    info.creator_pool = pool;
    info.use_exit = false;
    vkr_thread *thd = nullptr;
    ASSERT_EQ(vkr_thread_create(&thd, attr, report_and_end, &info, pool), VKR_SUCCESS);
    // A detached thread cannot be joined, so its end is awaited through the cleanup flag. The wait
    // also keeps info, which is on this stack, alive while the thread uses it.
    EXPECT_TRUE(eventually([&] { return info.pool_gone.load(); }));
    EXPECT_TRUE(info.own_pool_ok);
}

// Shared between a test and wait_at_gate. The test sets open to let the thread finish, the
// thread's pool cleanup sets pool_gone, and tid stays 0 until the thread has started and
// registered that cleanup.
struct gate {
    std::atomic<bool> open{false};
    std::atomic<bool> pool_gone{false};
    std::atomic<pid_t> tid{0};
};

// Keeps a thread alive until the test opens the gate. It yields in a loop instead of blocking, so
// opening takes one atomic store and no lock or condition variable.
void *wait_at_gate(vkr_thread *thd, void *data)
{
    auto *g = static_cast<gate *>(data);
    vkr_pool_cleanup_register(vkr_thread_pool_get(thd), &g->pool_gone, flag_cleanup,
                              vkr_pool_cleanup_null);
    // Published after the cleanup is registered, so a nonzero tid means that pool_gone will report
    // the end of the pool.
    g->tid = gettid();
    while (!g->open.load())
        vkr_thread_yield();
    return nullptr;
}

// Linux lists the threads of a process under /proc/self/task, and an entry disappears once its
// thread has ended. This shows the end of a thread without joining it.
bool task_exists(pid_t tid)
{
    return access(("/proc/self/task/" + std::to_string(tid)).c_str(), F_OK) == 0;
}

TEST_F(Threads, DetachAfterStart)
{
    // Detached while running: the thread's end frees the pool.
    gate running;
    vkr_thread *thd = nullptr;
    ASSERT_EQ(vkr_thread_create(&thd, nullptr, wait_at_gate, &running, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_detach(thd), VKR_SUCCESS);
    vkr_status retval;
    // A detached thread can no longer be joined, and the attempt must say so at once although the
    // thread is still running.
    EXPECT_EQ(vkr_thread_join(&retval, thd), EINVAL);
    // The gate is still closed, so the thread runs and its pool must exist.
    EXPECT_FALSE(running.pool_gone.load());
    running.open = true;
    EXPECT_TRUE(eventually([&] { return running.pool_gone.load(); }));

    // Detached after it ended: the detach frees the pool.
    gate ended;
    // Opened before the thread is created, so the thread passes straight through and ends by
    // itself.
    ended.open = true;
    ASSERT_EQ(vkr_thread_create(&thd, nullptr, wait_at_gate, &ended, pool), VKR_SUCCESS);
    // Has to come before the wait on the task entry. With tid still 0, task_exists would find no
    // such entry and the next wait would end before the thread had even started.
    ASSERT_TRUE(eventually([&] { return ended.tid.load() != 0; }));
    ASSERT_TRUE(eventually([&] { return !task_exists(ended.tid.load()); }));
    EXPECT_FALSE(ended.pool_gone.load()) << "a joinable thread keeps its pool for the join";
    // The thread is already gone, so the detach itself must destroy the pool. That is why the flag
    // is read directly below, without polling.
    ASSERT_EQ(vkr_thread_detach(thd), VKR_SUCCESS);
    EXPECT_TRUE(ended.pool_gone.load());
}

// Asks the C library for the attributes of the running thread, so the test sees the stack really
// in use and not just the stored setting. If the query fails, size stays 0 and the caller's
// comparison fails.
void *report_stack(vkr_thread *, void *data)
{
    pthread_attr_t attr;
    size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        // pthread_getattr_np fills in attr only when it succeeds, so attr is destroyed inside the
        // branch.
        pthread_attr_destroy(&attr);
    }
    *static_cast<size_t *>(data) = size;
    return nullptr;
}

TEST_F(Threads, StackSizeFromAttributes)
{
    vkr_threadattr *attr = nullptr;
    ASSERT_EQ(vkr_threadattr_create(&attr, pool), VKR_SUCCESS);
    // 24 MiB is well above the 8 MiB that is the usual default on Linux, so a thread that ignored
    // the attribute would be noticed.
    constexpr size_t wanted = 24 * 1024 * 1024;
    ASSERT_EQ(vkr_threadattr_stacksize_set(attr, wanted), VKR_SUCCESS);
    ASSERT_EQ(vkr_threadattr_guardsize_set(attr, 8192), VKR_SUCCESS);
    size_t got = 0;
    vkr_thread *thd = nullptr;
    ASSERT_EQ(vkr_thread_create(&thd, attr, report_stack, &got, pool), VKR_SUCCESS);
    vkr_status retval;
    ASSERT_EQ(vkr_thread_join(&retval, thd), VKR_SUCCESS);
    // At least that much: the C library may hand out a larger cached stack.
    EXPECT_GE(got, wanted);
    // The setter itself must refuse a one-byte stack, before any thread is created with it.
    EXPECT_NE(vkr_threadattr_stacksize_set(attr, 1), VKR_SUCCESS) << "below the minimum";
}

// Global because count_once takes no argument through which a counter could be passed.
std::atomic<int> once_calls{0};
void count_once() { ++once_calls; }

// Four threads race through one control and the main thread calls once more after they have ended:
// five calls, one run of count_once.
TEST_F(Threads, OnceRunsOnce)
{
    vkr_thread_once_control *control = nullptr;
    ASSERT_EQ(vkr_thread_once_init(&control, pool), VKR_SUCCESS);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] { vkr_thread_once(control, count_once); });
    for (auto &t : threads)
        t.join();
    vkr_thread_once(control, count_once);
    EXPECT_EQ(once_calls.load(), 1);
}

// Runs fn on another thread and returns its result.
template <typename Fn>
vkr_status on_other_thread(Fn fn)
{
    // Used for lock attempts that must not come from the thread already holding the lock. The join
    // before the return makes reading rv here well ordered.
    vkr_status rv = -1;
    std::thread t([&] { rv = fn(); });
    t.join();
    return rv;
}

// Runs the same sequence for four kinds of mutex: while this thread holds it, attempts from
// another thread fail with busy or timeout, and after the unlock a timed lock succeeds.
TEST_F(Threads, MutexTrylockAndTimedlockWhenHeld)
{
    for (unsigned flags : {VKR_THREAD_MUTEX_DEFAULT, VKR_THREAD_MUTEX_NESTED,
                           VKR_THREAD_MUTEX_UNNESTED, VKR_THREAD_MUTEX_TIMED}) {
        SCOPED_TRACE(flags);
        vkr_thread_mutex *m = nullptr;
        ASSERT_EQ(vkr_thread_mutex_create(&m, flags, pool), VKR_SUCCESS);
        ASSERT_EQ(vkr_thread_mutex_lock(m), VKR_SUCCESS);
        EXPECT_EQ(on_other_thread([&] { return vkr_thread_mutex_trylock(m); }), VKR_STATUS_BUSY);
        EXPECT_EQ(on_other_thread([&] { return vkr_thread_mutex_timedlock(m, 20000); }),
                  VKR_STATUS_TIMEOUT);
        // A timeout of zero on a held mutex reports a timeout, not busy as trylock does.
        EXPECT_EQ(on_other_thread([&] { return vkr_thread_mutex_timedlock(m, 0); }),
                  VKR_STATUS_TIMEOUT);
        ASSERT_EQ(vkr_thread_mutex_unlock(m), VKR_SUCCESS);
        EXPECT_EQ(on_other_thread([&] {
                      vkr_status rv = vkr_thread_mutex_timedlock(m, 1000000);
                      // The thread that took the mutex must also release it, and it has to be free
                      // again before the destroy below.
                      if (rv == VKR_SUCCESS)
                          vkr_thread_mutex_unlock(m);
                      return rv;
                  }),
                  VKR_SUCCESS);
        EXPECT_EQ(vkr_thread_mutex_destroy(m), VKR_SUCCESS);
    }
}

TEST_F(Threads, NestedMutexRelocksByOwner)
{
    vkr_thread_mutex *m = nullptr;
    ASSERT_EQ(vkr_thread_mutex_create(&m, VKR_THREAD_MUTEX_NESTED, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_mutex_lock(m), VKR_SUCCESS);
    // The owner's second acquisition succeeds, so the mutex is now held twice and needs two
    // unlocks.
    ASSERT_EQ(vkr_thread_mutex_trylock(m), VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_mutex_unlock(m), VKR_SUCCESS);
    // Still held once.
    EXPECT_EQ(on_other_thread([&] { return vkr_thread_mutex_trylock(m); }), VKR_STATUS_BUSY);
    // The second unlock brings the count from 1 to 0, and only now can another thread get the
    // mutex.
    ASSERT_EQ(vkr_thread_mutex_unlock(m), VKR_SUCCESS);
    EXPECT_EQ(on_other_thread([&] {
                  vkr_status rv = vkr_thread_mutex_trylock(m);
                  if (rv == VKR_SUCCESS)
                      vkr_thread_mutex_unlock(m);
                  return rv;
              }),
              VKR_SUCCESS);
}

TEST_F(Threads, CondTimedwaitTimesOutHoldingTheMutex)
{
    vkr_thread_mutex *m = nullptr;
    vkr_thread_cond *c = nullptr;
    ASSERT_EQ(vkr_thread_mutex_create(&m, VKR_THREAD_MUTEX_DEFAULT, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_cond_create(&c, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_mutex_lock(m), VKR_SUCCESS);
    // Nobody signals c in this test, so a timeout is the expected way out of the wait.
    EXPECT_EQ(vkr_thread_cond_timedwait(c, m, 10000), VKR_STATUS_TIMEOUT);
    // A negative timeout counts as already expired; it does not mean waiting without limit.
    EXPECT_EQ(vkr_thread_cond_timedwait(c, m, -5), VKR_STATUS_TIMEOUT);
    // The wait gave the mutex back to us.
    EXPECT_EQ(on_other_thread([&] { return vkr_thread_mutex_trylock(m); }), VKR_STATUS_BUSY);
    ASSERT_EQ(vkr_thread_mutex_unlock(m), VKR_SUCCESS);
    EXPECT_EQ(vkr_thread_cond_destroy(c), VKR_SUCCESS);
}

TEST_F(Threads, CondSignalAndBroadcastWakeWaiters)
{
    vkr_thread_mutex *m = nullptr;
    vkr_thread_cond *c = nullptr;
    ASSERT_EQ(vkr_thread_mutex_create(&m, VKR_THREAD_MUTEX_DEFAULT, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_cond_create(&c, pool), VKR_SUCCESS);
    // These three counters are plain ints guarded by m. The main thread reads woken without the
    // lock only after joining the waiters.
    int generation = 0;
    int waiting = 0;
    int woken = 0;
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; ++i) {
        waiters.emplace_back([&] {
            vkr_thread_mutex_lock(m);
            // Taken under the mutex. Looping until generation differs from this value sends a
            // waiter back to sleep after a spurious wakeup.
            int seen = generation;
            ++waiting;
            while (generation == seen)
                vkr_thread_cond_wait(c, m);
            ++woken;
            vkr_thread_mutex_unlock(m);
        });
    }
    // Counted under the mutex, which the wait releases: once we hold it
    // and see all three, all three are waiting.
    ASSERT_TRUE(eventually([&] {
        vkr_thread_mutex_lock(m);
        bool all = waiting == 3;
        vkr_thread_mutex_unlock(m);
        return all;
    }));
    vkr_thread_mutex_lock(m);
    // Changed while holding the mutex and before the broadcast, so no waiter can check the old
    // value and then miss the wakeup.
    ++generation;
    vkr_thread_cond_broadcast(c);
    vkr_thread_mutex_unlock(m);
    for (auto &t : waiters)
        t.join();
    EXPECT_EQ(woken, 3);

    // One signal, one waiter, with a predicate loop under a deadline.
    bool ready = false;
    // The signal may come before the main thread waits. It is not lost, because ready is set under
    // the mutex and checked before the first wait.
    std::thread signaller([&] {
        vkr_thread_mutex_lock(m);
        ready = true;
        vkr_thread_cond_signal(c);
        vkr_thread_mutex_unlock(m);
    });
    vkr_thread_mutex_lock(m);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    // Each wait is bounded and ready is checked again after it, so a timeout or a spurious wakeup
    // just leads to another round until the deadline.
    while (!ready && Clock::now() < deadline)
        vkr_thread_cond_timedwait(c, m, 100000);
    EXPECT_TRUE(ready);
    // Released before the join: if the deadline passed while the signaller was still blocked on m,
    // joining it with the mutex held would not return.
    vkr_thread_mutex_unlock(m);
    signaller.join();
}

TEST_F(Threads, RwlockSharesReadersAndSerialisesWriters)
{
    vkr_thread_rwlock *rw = nullptr;
    ASSERT_EQ(vkr_thread_rwlock_create(&rw, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_rwlock_rdlock(rw), VKR_SUCCESS);
    // A second reader gets in while we read.
    EXPECT_EQ(on_other_thread([&] {
                  vkr_status rv = vkr_thread_rwlock_rdlock(rw);
                  if (rv == VKR_SUCCESS)
                      vkr_thread_rwlock_unlock(rw);
                  return rv;
              }),
              VKR_SUCCESS);
    ASSERT_EQ(vkr_thread_rwlock_unlock(rw), VKR_SUCCESS);

    // A plain long, so the total comes out right only if the write lock excludes the other
    // writers: 4 threads times 5000 turns is 20000.
    long counter = 0;
    std::vector<std::thread> writers;
    for (int i = 0; i < 4; ++i) {
        writers.emplace_back([&] {
            for (int n = 0; n < 5000; ++n) {
                vkr_thread_rwlock_wrlock(rw);
                long v = counter;
                // Every 64th turn yields between the read and the write back. If two writers got
                // in together, both could read the same v and an increment would be lost.
                if (n % 64 == 0)
                    std::this_thread::yield();
                counter = v + 1;
                vkr_thread_rwlock_unlock(rw);
            }
        });
    }
    for (auto &t : writers)
        t.join();
    EXPECT_EQ(counter, 20000);
    EXPECT_EQ(vkr_thread_rwlock_destroy(rw), VKR_SUCCESS);
}

TEST_F(Threads, AtomicsFromManyThreads)
{
    ASSERT_EQ(vkr_atomic_init(pool), VKR_SUCCESS);
    volatile uint32_t counter = 0;
    volatile uint64_t wide = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            for (int n = 0; n < 10000; ++n) {
                vkr_atomic_inc32(&counter);
                vkr_atomic_add64(&wide, 2);
            }
        });
    }
    for (auto &t : threads)
        t.join();
    // 8 threads times 10000 turns gives 80000, and twice that for the 64-bit counter, which grows
    // by 2 each time.
    EXPECT_EQ(vkr_atomic_read32(&counter), 80000u);
    EXPECT_EQ(vkr_atomic_read64(&wide), 160000u);

    // Traced: inc takes v from 5 to 6 and returns 5, dec takes it back to 5 and returns 5, and add
    // returns the old 5 and leaves 15.
    volatile uint32_t v = 5;
    EXPECT_EQ(vkr_atomic_inc32(&v), 5u) << "inc returns the old value";
    EXPECT_EQ(vkr_atomic_dec32(&v), 5u) << "dec returns the new value";
    EXPECT_EQ(vkr_atomic_add32(&v, 10), 5u);
    EXPECT_EQ(vkr_atomic_cas32(&v, 1, 99), 15u) << "no swap when cmp differs";
    EXPECT_EQ(vkr_atomic_read32(&v), 15u);
    // The new value comes before the expected one: v is 15 as expected, so it becomes 1 and the
    // old 15 is returned.
    EXPECT_EQ(vkr_atomic_cas32(&v, 1, 15), 15u);
    EXPECT_EQ(vkr_atomic_read32(&v), 1u);

    int a = 0, b = 0;
    void *volatile p = &a;
    // Same argument order as for the integers: p holds &a, so &b is stored and the old &a
    // returned. The next attempt also expects &a, finds &b and changes nothing.
    EXPECT_EQ(vkr_atomic_casptr(&p, &b, &a), &a);
    EXPECT_EQ(p, &b);
    EXPECT_EQ(vkr_atomic_casptr(&p, &a, &a), &b) << "no swap when cmp differs";
    EXPECT_EQ(vkr_atomic_xchgptr(&p, nullptr), &b);
    EXPECT_EQ(p, nullptr);
}

TEST_F(Threads, ThreadKillDeliversToThatThread)
{
    // Static because the handler must be a lambda without captures to convert to a plain function
    // pointer, and so cannot reach locals.
    static std::atomic<pthread_t> hit_thread;
    static std::atomic<bool> hit{false};
    struct sigaction act {};
    struct sigaction old {};
    act.sa_handler = [](int) {
        // Stored before hit, so once the test sees hit as true, hit_thread holds the receiving
        // thread.
        hit_thread = pthread_self();
        hit = true;
    };
    sigemptyset(&act.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR2, &act, &old), 0);

    // The closed gate keeps the thread alive until the signal has been seen; it is opened only
    // afterwards so that the join can finish.
    gate g;
    vkr_thread *thd = nullptr;
    ASSERT_EQ(vkr_thread_create(&thd, nullptr, wait_at_gate, &g, pool), VKR_SUCCESS);
    vkr_os_thread *os = nullptr;
    ASSERT_EQ(vkr_os_thread_get(&os, thd), VKR_SUCCESS);
    EXPECT_FALSE(vkr_os_thread_equal(*os, vkr_os_thread_current()));
    ASSERT_EQ(vkr_thread_kill(thd, SIGUSR2), VKR_SUCCESS);
    EXPECT_TRUE(eventually([] { return hit.load(); }));
    g.open = true;
    vkr_status retval;
    ASSERT_EQ(vkr_thread_join(&retval, thd), VKR_SUCCESS);
    // Shows that the handler ran on the target thread and not merely somewhere in the process.
    EXPECT_TRUE(pthread_equal(hit_thread.load(), *os));
    // Puts back the disposition saved in old, so that later tests do not inherit this handler.
    sigaction(SIGUSR2, &old, nullptr);
}

} // namespace
