// The worker hand-off: the queue's push and pop, the recycled-pool stack,
// reservations, and a listener feeding N workers.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "../../server/mpm/event/fdqueue.h"
#include "vkr.h"

namespace {

// Measures each step of passing a connection to a worker, first alone on one thread and then
// together across threads. Setup supplies the runtime, a pool and one socket that is never
// connected, since the benchmarks only pass its pointer around. In the threaded case a worker
// registers as idle and waits in pop, while the timing loop takes one idle registration before
// each push. Setup is declared first in each benchmark, so its pool outlives what is built on it.
struct Setup {
    vkr_pool *pool = nullptr;
    vkr_socket *sd = nullptr;
    Setup()
    {
        if (vkr_initialize() != VKR_SUCCESS || vkr_pool_create(&pool, nullptr) != VKR_SUCCESS ||
            vkr_socket_create(&sd, VKR_INET, SOCK_STREAM, 0, pool) != VKR_SUCCESS)
            std::abort();
    }
    ~Setup()
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
    }
};

void BM_PushPop(benchmark::State &state)
{
    Setup s;
    vk_queue *queue = nullptr;
    if (vk_queue_init(&queue, 64, s.pool) != VKR_SUCCESS)
        std::abort();
    // Only the address is used, as a token that must come back from the queue unchanged.
    int record = 0;
    vkr_socket *sd;
    void *st;
    vkr_pool *p;
    vk_timer_event *ev;
    // Check the round trip once before timing it.
    if (vk_queue_push(queue, s.sd, &record, s.pool) != VKR_SUCCESS ||
        vk_queue_pop_something(queue, &sd, &st, &p, &ev) != VKR_SUCCESS || sd != s.sd ||
        st != &record)
        state.SkipWithError("round trip lost the element");
    for (auto _ : state) {
        vk_queue_push(queue, s.sd, &record, s.pool);
        vk_queue_pop_something(queue, &sd, &st, &p, &ev);
        benchmark::DoNotOptimize(st);
    }
}
BENCHMARK(BM_PushPop);

void BM_PoolStack(benchmark::State &state)
{
    Setup s;
    vk_queue_info *info = nullptr;
    vkr_pool *recycled = nullptr;
    if (vk_queue_info_create(&info, s.pool, 4, -1) != VKR_SUCCESS ||
        vkr_pool_create(&recycled, nullptr) != VKR_SUCCESS)
        std::abort();
    for (auto _ : state) {
        vkr_pool *got = nullptr;
        // The stack holds just this one pool, so the pop has to return the same pointer.
        vk_push_pool(info, recycled);
        vk_pop_pool(&got, info);
        if (got != recycled) {
            state.SkipWithError("stack lost the pool");
            break;
        }
        vkr_pool_clear(got); // as a worker does before recycling
    }
    vkr_pool_destroy(recycled);
}
BENCHMARK(BM_PoolStack);

void BM_Reserve(benchmark::State &state)
{
    Setup s;
    vk_queue_info *info = nullptr;
    if (vk_queue_info_create(&info, s.pool, 4, -1) != VKR_SUCCESS)
        std::abort();
    // One registration is made ahead of the loop, so each iteration goes from one idle to two and
    // back to one.
    vk_queue_info_set_idle(info, nullptr);
    for (auto _ : state) {
        vk_queue_info_set_idle(info, nullptr);
        if (vk_queue_info_try_get_idler(info) != VKR_SUCCESS) {
            state.SkipWithError("no reservation with two idle");
            break;
        }
    }
}
BENCHMARK(BM_Reserve);

// One iteration = one connection reserved, pushed, popped and given back.
void BM_Handoff(benchmark::State &state)
{
    Setup s;
    const int workers = static_cast<int>(state.range(0));
    vk_queue_info *info = nullptr;
    vk_queue *queue = nullptr;
    // One slot per worker is enough, because each push first uses up an idle registration.
    if (vk_queue_info_create(&info, s.pool, workers, -1) != VKR_SUCCESS ||
        vk_queue_init(&queue, workers, s.pool) != VKR_SUCCESS)
        std::abort();
    std::atomic<long> served{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            bool idle = false;
            for (;;) {
                // A worker registers once per connection served. If pop returns an event or a
                // status other than success or EOF, idle stays true and the retry does not
                // register again. Registering twice would let the listener push more connections
                // than there are waiting workers.
                if (!idle) {
                    vk_queue_info_set_idle(info, nullptr);
                    idle = true;
                }
                vkr_socket *sd;
                void *st;
                vkr_pool *p;
                vk_timer_event *ev;
                vkr_status rv = vk_queue_pop_something(queue, &sd, &st, &p, &ev);
                if (rv == VKR_STATUS_EOF)
                    return;
                if (rv != VKR_SUCCESS || ev)
                    continue;
                idle = false;
                // Relaxed order is enough: the total is read only after the joins, which make the
                // additions visible.
                served.fetch_add(1, std::memory_order_relaxed);
            }
        });
    long pushed = 0;
    for (auto _ : state) {
        int blocked = 0;
        if (vk_queue_info_wait_for_idler(info, &blocked) != VKR_SUCCESS ||
            vk_queue_push(queue, s.sd, nullptr, s.pool) != VKR_SUCCESS) {
            state.SkipWithError("hand-off refused");
            break;
        }
        ++pushed;
    }
    // Runs after a refused hand-off too, so that workers see EOF and return. The joins must finish
    // before info, queue and served go out of scope, as the threads use them by reference.
    vk_queue_term(queue);
    for (auto &t : threads)
        t.join();
    if (served != pushed)
        state.SkipWithError("a pushed connection was not served");
    state.SetItemsProcessed(pushed);
}
// Real time is used because the workers' share of the job is not in the main thread's CPU time.
BENCHMARK(BM_Handoff)->Arg(1)->Arg(4)->Arg(25)->UseRealTime();

} // namespace
