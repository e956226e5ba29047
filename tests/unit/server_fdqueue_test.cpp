// The worker queue: idle-worker reservations, the recycled-pool stack, the
// bounded work queue with its timers, and the listener-to-worker hand-off
// under load.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "../../server/mpm/event/fdqueue.h"
#include "vkr.h"
#include "vkr_atomic.h"

namespace {

using Clock = std::chrono::steady_clock;

// Poll pred until it holds or 10 s pass.
template <typename Pred>
bool eventually(Pred pred)
{
    // The deadline is fixed once, on the steady clock, so changes to the system time neither
    // stretch nor cut the wait.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!pred()) {
        // The clock is looked at only after pred has failed, so a condition that already holds
        // returns true without sleeping.
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The counter is read as unsigned and cast back to signed, because it drops below zero while a
// listener waits. vk_queue_info_get_idlers reports such a value as 0, so tests that need the exact
// balance read it here.
int32_t raw_idle(vk_queue_info *info)
{
    return static_cast<int32_t>(vkr_atomic_read32(&info->idle_count));
}

// The flag the waiter sets is written under idle_mutex; read it there too.
int read_under(vkr_thread_mutex *m, const int &flag)
{
    vkr_thread_mutex_lock(m);
    int v = flag;
    vkr_thread_mutex_unlock(m);
    return v;
}

// Pools whose destruction is counted: the cleanup runs when the pool goes.
struct PoolWatch {
    // Atomic because the load test creates pools on the listener thread while a worker that hands
    // one back over the limit may destroy it. The watch must outlive its pools, since on_destroy
    // writes through the registered pointer.
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    static vkr_status on_destroy(void *data)
    {
        ++static_cast<PoolWatch *>(data)->destroyed;
        return VKR_SUCCESS;
    }
    vkr_pool *make()
    {
        vkr_pool *p = nullptr;
        // Created without a parent, so destroying the fixture's pool does not reach it. It goes
        // when a test destroys it or when the account that keeps it does.
        EXPECT_EQ(vkr_pool_create(&p, nullptr), VKR_SUCCESS);
        vkr_pool_cleanup_register(p, this, on_destroy, vkr_pool_cleanup_null);
        ++created;
        return p;
    }
};

// Accounts, queues and sockets are all allocated from the one pool, so tests do not free them one
// by one. Threads using them must be joined before TearDown destroys that pool.
struct FdQueue : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
    }
    void TearDown() override
    {
        // A failed assertion in SetUp still leads here, with pool possibly null. The pool has to
        // go before the library it came from is shut down.
        if (pool)
            vkr_pool_destroy(pool);
        vkr_terminate();
    }
    // A negative recycle_limit keeps every returned pool, and 0 keeps none. The check is an EXPECT
    // because gtest's ASSERT macros cannot be used in a function that returns a value, so a failed
    // creation hands back null.
    vk_queue_info *make_info(int threads, int recycle_limit)
    {
        vk_queue_info *info = nullptr;
        EXPECT_EQ(vk_queue_info_create(&info, pool, threads, recycle_limit), VKR_SUCCESS);
        return info;
    }
    // The capacity bounds connections only; timers do not use these slots.
    vk_queue *make_queue(int capacity)
    {
        vk_queue *queue = nullptr;
        EXPECT_EQ(vk_queue_init(&queue, capacity, pool), VKR_SUCCESS);
        return queue;
    }
    // The socket is never connected. Tests compare its address to see that a pop returns what was
    // pushed.
    vkr_socket *make_socket()
    {
        vkr_socket *sd = nullptr;
        EXPECT_EQ(vkr_socket_create(&sd, VKR_INET, SOCK_STREAM, 0, pool), VKR_SUCCESS);
        return sd;
    }
};

// Everything a pop hands back, for comparison.
struct Popped {
    vkr_status rv;
    vkr_socket *sd;
    void *state;
    vkr_pool *pool;
    vk_timer_event *event;
};

Popped pop(vk_queue *queue)
{
    // Zeroed first, so outputs that a pop leaves unwritten, for instance on EOF or an
    // interruption, compare as null instead of holding garbage.
    Popped p{};
    p.rv = vk_queue_pop_something(queue, &p.sd, &p.state, &p.pool, &p.event);
    return p;
}

void no_op(void *) {}

// The times 30, 10, 30, 20, 10, 40 must come out as indices 1, 4, 3, 0, 2, 5. The two 10s and the
// two 30s keep the order in which they were inserted.
TEST(TimerRing, SortedInsertKeepsEqualTimesInOrderAndUnlinks)
{
    vk_timer_event ev[6]{};
    const vkr_time when[6] = {30, 10, 30, 20, 10, 40};
    vk_timer_ring ring;
    vk_timer_ring_init(&ring);
    EXPECT_TRUE(vk_timer_ring_empty(&ring));
    for (int i = 0; i < 6; ++i) {
        ev[i].when = when[i];
        vk_timer_ring_insert_sorted(&ring, &ev[i]);
    }
    // By time, registration order among equals; then remove first, middle, last.
    const std::vector<vk_timer_event *> sorted = {&ev[1], &ev[4], &ev[3], &ev[0], &ev[2], &ev[5]};
    std::vector<vk_timer_event *> seen;
    // Follows the next links without popping, so the ring is still whole for the removals below.
    for (vk_timer_event *e = ring.first; e; e = e->next)
        seen.push_back(e);
    EXPECT_EQ(seen, sorted);
    vk_timer_ring_remove(&ring, &ev[1]);
    vk_timer_ring_remove(&ring, &ev[0]);
    vk_timer_ring_remove(&ring, &ev[5]);
    // A removed event has both links cleared, so it can be put into a ring again, as the append
    // below does.
    EXPECT_EQ(ev[0].next, nullptr);
    EXPECT_EQ(ev[0].prev, nullptr);
    // With 1, 0 and 5 gone the ring holds 4, 3, 2, so last must have stepped back from ev[5] to
    // ev[2].
    EXPECT_EQ(ring.last, &ev[2]);
    vk_timer_ring_append(&ring, &ev[0]);
    for (vk_timer_event *want : {&ev[4], &ev[3], &ev[2], &ev[0]})
        EXPECT_EQ(vk_timer_ring_pop_first(&ring), want);
    // Popping an empty ring gives null, and taking the final element must have reset last as well
    // as first.
    EXPECT_EQ(vk_timer_ring_pop_first(&ring), nullptr);
    EXPECT_TRUE(vk_timer_ring_empty(&ring));
    EXPECT_EQ(ring.last, nullptr);
}

// A try succeeds only if another idle worker remains afterwards: with 2 idle it takes one and
// leaves 1, while with 1 idle it answers AGAIN and the count stays at 1.
TEST_F(FdQueue, TryGetNeverTakesTheLastIdleWorker)
{
    struct Case {
        int idle;
        vkr_status want;
        int32_t left;
    };
    for (const Case &c : {Case{0, VKR_STATUS_AGAIN, 0}, Case{1, VKR_STATUS_AGAIN, 1},
                          Case{2, VKR_SUCCESS, 1}, Case{5, VKR_SUCCESS, 4}}) {
        SCOPED_TRACE(c.idle);
        // Each row gets a fresh account, so the count starts at 0 and the loop below raises it to
        // exactly c.idle.
        vk_queue_info *info = make_info(8, -1);
        for (int i = 0; i < c.idle; ++i)
            ASSERT_EQ(vk_queue_info_set_idle(info, nullptr), VKR_SUCCESS);
        EXPECT_EQ(vk_queue_info_try_get_idler(info), c.want);
        EXPECT_EQ(raw_idle(info), c.left);
        EXPECT_EQ(vk_queue_info_get_idlers(info), static_cast<uint32_t>(c.left));
    }
}

// Unlike the try variant, the waiting call may take the last idle worker: the count goes from 1 to
// 0 and the caller does not sleep.
TEST_F(FdQueue, WaitForTakesAnIdleWorkerWithoutBlocking)
{
    vk_queue_info *info = make_info(4, -1);
    ASSERT_EQ(vk_queue_info_set_idle(info, nullptr), VKR_SUCCESS);
    int blocked = 0;
    EXPECT_EQ(vk_queue_info_wait_for_idler(info, &blocked), VKR_SUCCESS);
    EXPECT_EQ(blocked, 0);
    EXPECT_EQ(raw_idle(info), 0);
    // The flag is only ever set by the call, never cleared.
    blocked = 1;
    ASSERT_EQ(vk_queue_info_set_idle(info, nullptr), VKR_SUCCESS);
    EXPECT_EQ(vk_queue_info_wait_for_idler(info, &blocked), VKR_SUCCESS);
    EXPECT_EQ(blocked, 1);
}

// The count goes from 0 to -1 when the listener reserves ahead of any worker, and back to 0 when
// set_idle supplies one. The final 0 means the new worker is already spoken for.
TEST_F(FdQueue, WaitForBlocksUntilAWorkerIsIdle)
{
    vk_queue_info *info = make_info(4, -1);
    int blocked = 0;
    std::atomic<bool> done{false};
    // A plain variable is enough, since the main thread reads it only after join.
    vkr_status rv = -1;
    std::thread listener([&] {
        rv = vk_queue_info_wait_for_idler(info, &blocked);
        done = true;
    });
    // Seeing 1 while holding idle_mutex shows that the listener has set the flag and let go of the
    // mutex, so it has reached its wait.
    ASSERT_TRUE(eventually([&] { return read_under(info->idle_mutex, blocked) == 1; }));
    EXPECT_FALSE(done);
    EXPECT_EQ(vk_queue_info_get_idlers(info), 0u); // negative reads as 0
    EXPECT_EQ(vk_queue_info_set_idle(info, nullptr), VKR_SUCCESS);
    listener.join();
    EXPECT_EQ(rv, VKR_SUCCESS);
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(raw_idle(info), 0);
}

TEST_F(FdQueue, WakeUpWithoutAnIdleWorkerIsNotAReservation)
{
    vk_queue_info *info = make_info(4, -1);
    int blocked = 0;
    std::atomic<bool> done{false};
    vkr_status rv = -1;
    std::thread listener([&] {
        rv = vk_queue_info_wait_for_idler(info, &blocked);
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return read_under(info->idle_mutex, blocked) == 1; }));
    // Wake it repeatedly for a while: it must go back to waiting each time.
    auto until = Clock::now() + std::chrono::milliseconds(100);
    // Stops early if the listener returns, which the check after the loop then reports.
    while (Clock::now() < until && !done) {
        vkr_thread_mutex_lock(info->idle_mutex);
        vkr_thread_cond_broadcast(info->idle_cond);
        vkr_thread_mutex_unlock(info->idle_mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(done);
    EXPECT_EQ(vk_queue_info_set_idle(info, nullptr), VKR_SUCCESS);
    listener.join();
    EXPECT_EQ(rv, VKR_SUCCESS);
    EXPECT_EQ(raw_idle(info), 0);
}

// A wait ended by term must give back what it reserved: the count goes from 0 to -1 during the
// wait and must return to 0, not stay negative.
TEST_F(FdQueue, TermEndsTheWaitAndLeavesNoReservation)
{
    vk_queue_info *info = make_info(4, -1);
    int blocked = 0;
    vkr_status rv = -1;
    std::thread listener([&] { rv = vk_queue_info_wait_for_idler(info, &blocked); });
    ASSERT_TRUE(eventually([&] { return read_under(info->idle_mutex, blocked) == 1; }));
    EXPECT_EQ(vk_queue_info_term(info), VKR_SUCCESS);
    listener.join();
    EXPECT_EQ(rv, VKR_STATUS_EOF);
    EXPECT_EQ(raw_idle(info), 0);

    // Later waits end at once, even with a worker idle, and keep it counted.
    ASSERT_EQ(vk_queue_info_set_idle(info, nullptr), VKR_SUCCESS);
    int again = 0;
    // The wait has to notice termination before it reserves, or the one idle worker would be taken
    // and the count would read 0.
    EXPECT_EQ(vk_queue_info_wait_for_idler(info, &again), VKR_STATUS_EOF);
    EXPECT_EQ(again, 0);
    EXPECT_EQ(raw_idle(info), 1);
    vk_queue_info *empty = make_info(4, -1);
    ASSERT_EQ(vk_queue_info_term(empty), VKR_SUCCESS);
    EXPECT_EQ(vk_queue_info_wait_for_idler(empty, &again), VKR_STATUS_EOF);
    EXPECT_EQ(raw_idle(empty), 0);
}

// Pools arrive by two routes, vk_push_pool and set_idle, and share one stack. Pushing a, b, c
// gives back c, b, a.
TEST_F(FdQueue, RecycledPoolsComeBackLastInFirstOut)
{
    PoolWatch watch;
    vk_queue_info *info = make_info(4, -1);
    vkr_pool *a = watch.make(), *b = watch.make(), *c = watch.make();
    vk_push_pool(info, nullptr); // nothing to keep
    vk_push_pool(info, a);
    ASSERT_EQ(vk_queue_info_set_idle(info, b), VKR_SUCCESS); // an idle worker hands its pool back
    vk_push_pool(info, c);
    // Only set_idle counts a worker; the plain pushes store a pool and leave the count alone.
    EXPECT_EQ(raw_idle(info), 1);
    for (vkr_pool *want : {c, b, a}) {
        vkr_pool *got = nullptr;
        vk_pop_pool(&got, info);
        EXPECT_EQ(got, want);
    }
    // Starts non-null so the check proves that an empty stack writes null to the output.
    vkr_pool *none = a;
    vk_pop_pool(&none, info);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(watch.destroyed, 0);
    // A popped pool is usable again and can be recycled again.
    vkr_pool_clear(a);
    EXPECT_NE(vkr_palloc(a, 64), nullptr);
    vk_push_pool(info, a);
    vkr_pool *got = nullptr;
    vk_pop_pool(&got, info);
    EXPECT_EQ(got, a);
    // Popped pools belong to the caller. The stack is empty here, so each of the three is
    // destroyed exactly once.
    for (vkr_pool *p : {a, b, c})
        vkr_pool_destroy(p);
}

TEST_F(FdQueue, RecycleLimitDestroysTheSurplusAndCleanupTheRest)
{
    struct Case {
        int limit;
        int kept;
    };
    // Of 19 pushes, a limit of 18 keeps 18 and destroys one, 0 destroys all 19, and -1 keeps all
    // 19.
    for (const Case &c : {Case{18, 18}, Case{0, 0}, Case{-1, 19}}) {
        SCOPED_TRACE(c.limit);
        PoolWatch watch;
        vkr_pool *child = nullptr;
        // The account lives in its own child pool, so its cleanup can be triggered and counted
        // inside the test instead of at TearDown.
        ASSERT_EQ(vkr_pool_create(&child, pool), VKR_SUCCESS);
        vk_queue_info *info = nullptr;
        ASSERT_EQ(vk_queue_info_create(&info, child, 4, c.limit), VKR_SUCCESS);
        std::vector<vkr_pool *> pushed;
        for (int i = 0; i < 19; ++i) {
            pushed.push_back(watch.make());
            vk_push_pool(info, pushed.back());
        }
        EXPECT_EQ(watch.destroyed, 19 - c.kept);
        if (c.limit >= 0) {
            EXPECT_EQ(vkr_atomic_read32(&info->recycled_count), static_cast<uint32_t>(c.kept));
        }

        // The newest surviving pool is on top; taking one makes room for one.
        if (c.kept > 0) {
            vkr_pool *top = nullptr;
            vk_pop_pool(&top, info);
            // A push over the limit destroys the newcomer, not an older pool. With limit 18,
            // pushed[18] is gone and pushed[17] is on top.
            EXPECT_EQ(top, pushed[c.kept - 1]);
            vk_push_pool(info, top);
            EXPECT_EQ(watch.destroyed, 19 - c.kept);
        }
        // Destroying the account's pool destroys every pool it still keeps.
        vkr_pool_destroy(child);
        EXPECT_EQ(watch.destroyed, 19);
    }
}

TEST_F(FdQueue, TimersGoFirstAndEachKindKeepsItsOrder)
{
    // The four rounds push 2, 3, 2 and 3 connections, 10 in all through 3 slots, so entries land
    // in slots used before.
    vk_queue *queue = make_queue(3);
    vkr_socket *sd[3] = {make_socket(), make_socket(), make_socket()};
    int state[3];
    vkr_pool *p = pool;
    vk_timer_event timer[2]{};
    for (auto &t : timer)
        t.callback = no_op;

    // Several rounds so the ring wraps past its end.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        ASSERT_EQ(vk_queue_push(queue, sd[0], &state[0], p), VKR_SUCCESS);
        ASSERT_EQ(vk_queue_push_timer(queue, &timer[0]), VKR_SUCCESS);
        // A null state must come back as null even when an earlier entry in the same slot carried
        // a state.
        ASSERT_EQ(vk_queue_push(queue, sd[1], nullptr, p), VKR_SUCCESS);
        ASSERT_EQ(vk_queue_push_timer(queue, &timer[1]), VKR_SUCCESS);
        if (round % 2) {
            ASSERT_EQ(vk_queue_push(queue, sd[2], &state[2], p), VKR_SUCCESS);
        }
        // Both timers come out before sd[0], which was pushed ahead of them, and in the order they
        // were pushed themselves.
        for (vk_timer_event *want : {&timer[0], &timer[1]}) {
            Popped got = pop(queue);
            ASSERT_EQ(got.rv, VKR_SUCCESS);
            EXPECT_EQ(got.event, want);
            EXPECT_EQ(got.sd, nullptr);
            EXPECT_EQ(got.pool, nullptr);
        }
        Popped first = pop(queue);
        ASSERT_EQ(first.rv, VKR_SUCCESS);
        EXPECT_EQ(first.event, nullptr);
        EXPECT_EQ(first.sd, sd[0]);
        EXPECT_EQ(first.state, &state[0]);
        EXPECT_EQ(first.pool, p);
        Popped second = pop(queue);
        EXPECT_EQ(second.sd, sd[1]);
        EXPECT_EQ(second.state, nullptr);
        if (round % 2) {
            Popped third = pop(queue);
            EXPECT_EQ(third.sd, sd[2]);
            EXPECT_EQ(third.state, &state[2]);
        }
        EXPECT_EQ(queue->count, 0);
    }
}

TEST_F(FdQueue, FullQueueRefusesAPushAndKeepsWhatItHolds)
{
    vk_queue *queue = make_queue(2);
    vkr_socket *a = make_socket(), *b = make_socket(), *c = make_socket();
    ASSERT_EQ(vk_queue_push(queue, a, nullptr, pool), VKR_SUCCESS);
    ASSERT_EQ(vk_queue_push(queue, b, nullptr, pool), VKR_SUCCESS);
    // The refused push must not overwrite or reorder anything: a and b still come out first, and c
    // gets in once a has freed a slot.
    EXPECT_EQ(vk_queue_push(queue, c, nullptr, pool), VKR_STATUS_AGAIN);
    // Timers are not bounded by the connection slots.
    vk_timer_event timer{};
    timer.callback = no_op;
    EXPECT_EQ(vk_queue_push_timer(queue, &timer), VKR_SUCCESS);
    EXPECT_EQ(pop(queue).event, &timer);
    EXPECT_EQ(pop(queue).sd, a);
    EXPECT_EQ(vk_queue_push(queue, c, nullptr, pool), VKR_SUCCESS);
    EXPECT_EQ(pop(queue).sd, b);
    EXPECT_EQ(pop(queue).sd, c);
}

TEST_F(FdQueue, TerminatedQueueRefusesWorkDrainsThenEndsAtOnce)
{
    vk_queue *queue = make_queue(4);
    vkr_socket *a = make_socket();
    vk_timer_event timer{};
    timer.callback = no_op;
    ASSERT_EQ(vk_queue_push(queue, a, nullptr, pool), VKR_SUCCESS);
    ASSERT_EQ(vk_queue_push_timer(queue, &timer), VKR_SUCCESS);
    ASSERT_EQ(vk_queue_term(queue), VKR_SUCCESS);
    // One of four slots is in use, so this refusal comes from termination; a full queue would
    // answer AGAIN.
    EXPECT_EQ(vk_queue_push(queue, a, nullptr, pool), VKR_STATUS_EOF);
    vk_timer_event late{};
    EXPECT_EQ(vk_queue_push_timer(queue, &late), VKR_STATUS_EOF);
    // Work accepted before termination is still delivered, timer first, and EOF starts only once
    // both kinds are used up.
    EXPECT_EQ(pop(queue).event, &timer);
    Popped conn = pop(queue);
    EXPECT_EQ(conn.rv, VKR_SUCCESS);
    EXPECT_EQ(conn.sd, a);
    // Empty and terminated: no wait (a wait here would hang the test).
    for (int i = 0; i < 2; ++i) {
        Popped end = pop(queue);
        EXPECT_EQ(end.rv, VKR_STATUS_EOF);
        EXPECT_EQ(end.sd, nullptr);
        EXPECT_EQ(end.event, nullptr);
    }
}

TEST_F(FdQueue, InterruptAllWakesAnEmptyPop)
{
    vk_queue *queue = make_queue(2);
    std::atomic<bool> done{false};
    Popped got{};
    std::thread worker([&] {
        got = pop(queue);
        done = true;
    });
    // An interruption before the worker waits is lost, so repeat it.
    ASSERT_TRUE(eventually([&] {
        // The predicate itself sends the interruption, so eventually repeats it about every
        // millisecond until the worker has returned.
        EXPECT_EQ(vk_queue_interrupt_all(queue), VKR_SUCCESS);
        return done.load();
    }));
    worker.join();
    EXPECT_EQ(got.rv, VKR_STATUS_INTERRUPTED);
    EXPECT_EQ(got.sd, nullptr);
    EXPECT_EQ(got.event, nullptr);
    // The queue still works afterwards.
    vkr_socket *a = make_socket();
    ASSERT_EQ(vk_queue_push(queue, a, nullptr, pool), VKR_SUCCESS);
    EXPECT_EQ(pop(queue).sd, a);
}

TEST_F(FdQueue, TermWakesEveryBlockedWorkerWithEof)
{
    vk_queue *queue = make_queue(4);
    constexpr int workers = 4;
    // Each worker writes only its own element and the results are read after the joins, so no lock
    // is needed.
    std::vector<vkr_status> rv(workers, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < workers; ++i)
        threads.emplace_back([&, i] {
            // A spurious wake-up answers INTERRUPTED; a worker pops again.
            do
                rv[i] = pop(queue).rv;
            while (rv[i] == VKR_STATUS_INTERRUPTED);
        });
    // There is no need to wait until the workers block: one that pops after termination finds the
    // queue empty and gets EOF too.
    ASSERT_EQ(vk_queue_term(queue), VKR_SUCCESS);
    for (auto &t : threads)
        t.join();
    for (int i = 0; i < workers; ++i)
        EXPECT_EQ(rv[i], VKR_STATUS_EOF) << i;
}

TEST_F(FdQueue, BadArgumentsAreRefused)
{
    vk_queue *queue = nullptr;
    EXPECT_EQ(vk_queue_init(&queue, 0, pool), EINVAL);
    // A refused init leaves the caller's pointer null.
    EXPECT_EQ(queue, nullptr);
    EXPECT_EQ(vk_queue_init(&queue, 2, nullptr), VKR_STATUS_NO_POOL);
    vk_queue_info *info = nullptr;
    EXPECT_EQ(vk_queue_info_create(&info, nullptr, 2, -1), VKR_STATUS_NO_POOL);
    queue = make_queue(1);
    EXPECT_EQ(vk_queue_push(queue, nullptr, nullptr, pool), VKR_STATUS_NO_SOCKET);
    EXPECT_EQ(vk_queue_push_timer(queue, nullptr), EINVAL);
    // Refused pushes must leave no trace in either the connection count or the timer ring.
    EXPECT_EQ(queue->count, 0);
    EXPECT_TRUE(vk_timer_ring_empty(&queue->timers));
}

// One listener reserving workers and pushing connections (and timers), N
// workers popping: every item arrives once, no push ever finds the queue
// full, no pool is handed out twice at once, and every pool is accounted for.
struct Tracked {
    vkr_pool *pool;
    // Stays at 0 or 1 in a correct run: the listener raises it before pushing the pool, and the
    // worker lowers it before handing the pool back.
    std::atomic<int> holders{0};
};

// One per connection, passed through the queue as its state. The listener sets tracked before the
// push, so the worker that pops the item can read it without an atomic.
struct Item {
    std::atomic<int> delivered{0};
    Tracked *tracked = nullptr;
};

void count_timer(void *baton) { ++*static_cast<std::atomic<int> *>(baton); }

// A worker reports idle, the listener reserves it, takes a recycled or new pool and pushes a
// connection, and the worker hands that pool back with its next set_idle. Counters collect faults
// on the threads and are checked after the joins.
TEST_F(FdQueue, ListenerAndWorkersHandOffUnderLoad)
{
    struct Case {
        int workers;
        int recycle_limit;
    };
    for (const Case &c : {Case{4, -1}, Case{4, 2}, Case{1, 0}}) {
        SCOPED_TRACE(testing::Message() << c.workers << " workers, limit " << c.recycle_limit);
        constexpr int connections = 20000;
        constexpr int timer_every = 10;
        vk_queue_info *info = make_info(c.workers, c.recycle_limit);
        // Capacity equals the number of workers. Every connection push follows a reservation, so
        // no more connections than workers can be queued, and a refused push means the accounting
        // broke.
        vk_queue *queue = make_queue(c.workers);
        vkr_socket *sd = make_socket();
        auto items = std::make_unique<Item[]>(connections);
        // Sized in full up front, 2000 events, because the queue holds pointers to them and
        // growing the vector would move them.
        std::vector<vk_timer_event> timers(connections / timer_every);
        auto timer_hits = std::make_unique<std::atomic<int>[]>(timers.size());
        // Held through unique_ptr because pools keep the address of their Tracked, which must not
        // move when the vector grows.
        std::vector<std::unique_ptr<Tracked>> tracked; // the listener's own
        PoolWatch watch;
        std::atomic<int> refused{0}, reuse_faults{0}, worker_faults{0};

        std::vector<std::thread> workers;
        for (int w = 0; w < c.workers; ++w)
            workers.emplace_back([&] {
                bool idle = false;
                vkr_pool *done_with = nullptr;
                for (;;) {
                    // A worker is counted once per reservation used up. Reporting again after a
                    // timer or an interruption would count it twice and let the listener reserve a
                    // worker that does not exist.
                    if (!idle) {
                        if (vk_queue_info_set_idle(info, done_with) != VKR_SUCCESS)
                            ++worker_faults;
                        done_with = nullptr;
                        idle = true;
                    }
                    Popped got = pop(queue);
                    // The worker leaves while still counted as idle, which the final count relies
                    // on.
                    if (got.rv == VKR_STATUS_EOF)
                        break;
                    if (got.rv == VKR_STATUS_INTERRUPTED)
                        continue;
                    if (got.rv != VKR_SUCCESS) {
                        ++worker_faults;
                        break;
                    }
                    if (got.event) { // stays idle
                        got.event->callback(got.event->baton);
                        continue;
                    }
                    idle = false;
                    auto *item = static_cast<Item *>(got.state);
                    ++item->delivered;
                    if (got.sd != sd || got.pool != item->tracked->pool)
                        ++worker_faults;
                    // The hold is dropped before the pool goes back in the next set_idle. In the
                    // other order the listener could pick the pool up while the count was still 1
                    // and record a false fault.
                    if (item->tracked->holders.fetch_sub(1) != 1)
                        ++reuse_faults;
                    done_with = got.pool;
                }
            });

        std::thread listener([&] {
            for (int i = 0; i < connections; ++i) {
                // Timers go in at i = 0, 10, 20 and so on, without a reservation, since they do
                // not use up an idle worker.
                if (i % timer_every == 0) {
                    vk_timer_event &t = timers[i / timer_every];
                    t.callback = count_timer;
                    t.baton = &timer_hits[i / timer_every];
                    if (vk_queue_push_timer(queue, &t) != VKR_SUCCESS)
                        ++refused;
                }
                int blocked = 0;
                // Half the reservations as for a kept-alive connection.
                bool reserved = i % 2 == 0 && vk_queue_info_try_get_idler(info) == VKR_SUCCESS;
                // When the try is skipped or answers AGAIN, the listener waits instead. With a
                // single worker the try can never succeed, so every reservation comes from this
                // wait.
                if (!reserved && vk_queue_info_wait_for_idler(info, &blocked) != VKR_SUCCESS) {
                    ++refused;
                    continue;
                }
                vkr_pool *p = nullptr;
                vk_pop_pool(&p, info);
                Tracked *t = nullptr;
                if (p) {
                    void *data = nullptr;
                    // The Tracked travels with its pool as user data, so a recycled pool leads
                    // back to the same holder count.
                    vkr_pool_userdata_get(&data, "tracked", p);
                    t = static_cast<Tracked *>(data);
                } else {
                    tracked.push_back(std::make_unique<Tracked>());
                    t = tracked.back().get();
                    t->pool = p = watch.make();
                    vkr_pool_userdata_setn(t, "tracked", nullptr, p);
                }
                // Must come before the push, because a worker may pop the item and lower the count
                // at once.
                if (t->holders.fetch_add(1) != 0)
                    ++reuse_faults;
                items[i].tracked = t;
                if (vk_queue_push(queue, sd, &items[i], p) != VKR_SUCCESS)
                    ++refused;
            }
            // Sent after the last push. Workers drain what is queued before they see EOF, so
            // nothing is lost.
            EXPECT_EQ(vk_queue_term(queue), VKR_SUCCESS);
        });
        listener.join();
        for (auto &t : workers)
            t.join();

        EXPECT_EQ(refused, 0);
        EXPECT_EQ(reuse_faults, 0);
        EXPECT_EQ(worker_faults, 0);
        int missing = 0, doubled = 0;
        for (int i = 0; i < connections; ++i) {
            // Each comparison adds 0 or 1, so items never delivered and items delivered twice are
            // tallied separately and cannot cancel out.
            missing += items[i].delivered == 0;
            doubled += items[i].delivered > 1;
        }
        for (size_t i = 0; i < timers.size(); ++i) {
            missing += timer_hits[i] == 0;
            doubled += timer_hits[i] > 1;
        }
        EXPECT_EQ(missing, 0);
        EXPECT_EQ(doubled, 0);
        // Each set_idle adds one and each reservation takes one away, so the sum returns to the
        // number of workers only if no reservation leaked.
        EXPECT_EQ(raw_idle(info), c.workers); // everyone idle, nothing reserved

        // Every pool ever made is either destroyed at the limit or kept.
        int kept = 0;
        // Emptying the stack here also matters for lifetime: the account lasts until TearDown, and
        // a pool destroyed then would write to a watch that no longer exists.
        for (vkr_pool *p = nullptr;; ++kept) {
            vk_pop_pool(&p, info);
            if (!p)
                break;
            vkr_pool_destroy(p);
        }
        if (c.recycle_limit >= 0) {
            EXPECT_LE(kept, c.recycle_limit);
        }
        // Holds for every limit, since the kept pools were destroyed just above and the surplus
        // during the run.
        EXPECT_EQ(watch.destroyed, watch.created);
        // Unlimited: a pool is made only when none is free, and at most one
        // is out per worker (processing it, or reserved for it).
        if (c.recycle_limit < 0) {
            // With 4 workers, 20000 connections must get by with at most 4 pools.
            EXPECT_LE(watch.created, c.workers);
        }
    }
}

} // namespace
