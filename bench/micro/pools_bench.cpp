// Pool allocation and table lookups: the per-request costs of the runtime.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

#include "vkr_pools.h"
#include "vkr_tables.h"

namespace {

// Times pool allocation, a short-lived child pool, and lookups and inserts on a table of 20 header
// names. The global object starts the runtime during static initialization, before any benchmark
// runs, and stops it at exit. Each benchmark owns its pool and releases memory by clearing or
// destroying it, which keeps use bounded however many iterations the library picks.
struct Runtime {
    Runtime() { vkr_initialize(); }
    ~Runtime() { vkr_terminate(); }
} runtime;

void BM_PallocSmall(benchmark::State &state)
{
    vkr_pool *p;
    vkr_pool_create(&p, nullptr);
    size_t n = 0;
    for (auto _ : state) {
        void *m = vkr_palloc(p, 48);
        benchmark::DoNotOptimize(m);
        // Clearing after 10000 allocations caps the requested memory at 480,000 bytes and spreads
        // the cost of the clear thinly over the iterations.
        if (++n == 10000) {
            vkr_pool_clear(p);
            n = 0;
        }
    }
    vkr_pool_destroy(p);
}
BENCHMARK(BM_PallocSmall);

void BM_PoolCreateClearDestroy(benchmark::State &state)
{
    vkr_pool *parent;
    vkr_pool_create(&parent, nullptr);
    for (auto _ : state) {
        vkr_pool *p;
        vkr_pool_create(&p, parent);
        // Asks for 2000 bytes in 20 pieces, all given back by the one destroy below.
        for (int i = 0; i < 20; ++i)
            benchmark::DoNotOptimize(vkr_palloc(p, 100));
        vkr_pool_destroy(p);
    }
    vkr_pool_destroy(parent);
}
BENCHMARK(BM_PoolCreateClearDestroy);

// Order matters: Content-Type must stay last for the lookup benchmark's hit, and Content-Length
// must stay absent for its miss.
const char *const kHeaders[] = {"Host",
                                "User-Agent",
                                "Accept",
                                "Accept-Language",
                                "Accept-Encoding",
                                "Connection",
                                "Referer",
                                "Cookie",
                                "Cache-Control",
                                "Pragma",
                                "If-Modified-Since",
                                "If-None-Match",
                                "Upgrade-Insecure-Requests",
                                "DNT",
                                "Sec-Fetch-Dest",
                                "Sec-Fetch-Mode",
                                "Sec-Fetch-Site",
                                "TE",
                                "Origin",
                                "Content-Type"};

void BM_TableGet20(benchmark::State &state)
{
    vkr_pool *p;
    vkr_pool_create(&p, nullptr);
    vkr_table *t = vkr_table_make(p, 20);
    for (const char *h : kHeaders)
        vkr_table_addn(t, h, "value");
    // The lower-case key also proves that lookups ignore case, since the entry was added as
    // Content-Type.
    if (!vkr_table_get(t, "content-type") || vkr_table_get(t, "Content-Length"))
        state.SkipWithError("table lookups are wrong");
    for (auto _ : state) {
        benchmark::DoNotOptimize(vkr_table_get(t, "content-type"));   // last entry
        benchmark::DoNotOptimize(vkr_table_get(t, "Content-Length")); // a miss
    }
    vkr_pool_destroy(p);
}
BENCHMARK(BM_TableGet20);

void BM_TableSet(benchmark::State &state)
{
    vkr_pool *p;
    vkr_pool_create(&p, nullptr);
    for (auto _ : state) {
        vkr_table *t = vkr_table_make(p, 20);
        for (const char *h : kHeaders)
            vkr_table_setn(t, h, "value");
        benchmark::DoNotOptimize(t);
        // The table lives in this pool, so t is dead from here and the next iteration makes a new
        // one.
        vkr_pool_clear(p);
    }
    vkr_pool_destroy(p);
}
BENCHMARK(BM_TableSet);

} // namespace
