// Children and threads of the event module sized from the processor count
// when the configuration leaves them out.

#include <gtest/gtest.h>

#include <climits>

#include "../../server/mpm/event/sizing.h"

namespace {

using namespace vk_event;

// One row of the table. Threads per child has no column, as it comes out as 25 for every processor
// count.
struct expected {
    int processors;
    int start_servers, min_spare, max_spare, server_limit, max_workers;
};

// The rows follow from the children at start, half the processors rounded up and at least 1. For
// 15 that is 8: min_spare is 8 * 25 = 200, max_spare is twice that, server_limit is 8 * 4 = 32 and
// max_workers is 32 * 25 = 800. Small machines meet the floors of 250 for max_spare and 16 for
// server_limit.
TEST(EventSizing, NothingGivenFollowsTheProcessors)
{
    // 1 or 2 processors: one child; three children give the old fixed
    // defaults; a large machine gets room for four times its children.
    const expected table[] = {
        {0, 1, 25, 250, 16, 400},       {1, 1, 25, 250, 16, 400},
        {2, 1, 25, 250, 16, 400},       {3, 2, 50, 250, 16, 400},
        {6, 3, 75, 250, 16, 400},       {15, 8, 200, 400, 32, 800},
        {64, 32, 800, 1600, 128, 3200}, {4096, 2048, 51200, 102400, 8192, 204800},
    };
    for (const expected &e : table) {
        const sizing s = size_from_processors(sizing{}, e.processors);
        EXPECT_EQ(s.start_servers, e.start_servers) << e.processors;
        EXPECT_EQ(s.threads_per_child, 25) << e.processors;
        EXPECT_EQ(s.min_spare_threads, e.min_spare) << e.processors;
        EXPECT_EQ(s.max_spare_threads, e.max_spare) << e.processors;
        EXPECT_EQ(s.server_limit, e.server_limit) << e.processors;
        EXPECT_EQ(s.max_workers, e.max_workers) << e.processors;
    }
}

TEST(EventSizing, GivenValuesStayAndTheRestFollowThem)
{
    struct row {
        const char *what;
        sizing given;
        sizing want;
    };
    // Sets every field, so a row shows plainly what was left unset. Threads come fourth, before
    // the limit and the workers; the same helper builds input and expected result.
    auto given = [](int start, int min_spare, int max_spare, int threads, int limit, int workers) {
        sizing s;
        s.start_servers = start;
        s.min_spare_threads = min_spare;
        s.max_spare_threads = max_spare;
        s.threads_per_child = threads;
        s.server_limit = limit;
        s.max_workers = workers;
        return s;
    };
    const int u = sizing_unset;
    // With 15 processors the derived start is 8. 1010 workers at 25 per child need 40.4 children,
    // so the limit becomes 41. For the row with -4 children and 0 threads, the given values stay,
    // but the rest is worked out from 8 children and 1 thread: 8, 16, 32, 32.
    const row rows[] = {
        {"StartServers 3 gives the old defaults", given(3, u, u, u, u, u),
         given(3, 75, 250, 25, 16, 400)},
        {"threads per child scale the thread counts", given(u, u, u, 64, u, u),
         given(8, 512, 1024, 64, 32, 2048)},
        {"MaxRequestWorkers raises the child limit", given(u, u, u, u, u, 1010),
         given(8, 200, 400, 25, 41, 1010)},
        {"a given ServerLimit stays below what workers ask", given(u, u, u, u, 4, 1000),
         given(8, 200, 400, 25, 4, 1000)},
        {"everything given stays", given(2, 7, 9, 3, 5, 11), given(2, 7, 9, 3, 5, 11)},
        {"out of range values stay for the checks", given(-4, u, u, 0, u, u),
         given(-4, 8, 16, 0, 32, 32)},
        {"no child at start leaves the rest to the processors", given(0, u, u, u, u, u),
         given(0, 200, 400, 25, 32, 800)},
        {"a given ServerLimit leaves the workers to the processors", given(u, u, u, u, 100, u),
         given(8, 200, 400, 25, 100, 800)},
        {"huge values do not overflow", given(INT_MAX, u, u, INT_MAX, u, u),
         given(INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX, INT_MAX)},
    };
    for (const row &r : rows) {
        // The fixed count of 15 keeps the derived values above the floors, except where a row
        // gives 3 children at start.
        const sizing s = size_from_processors(r.given, 15);
        EXPECT_EQ(s.start_servers, r.want.start_servers) << r.what;
        EXPECT_EQ(s.min_spare_threads, r.want.min_spare_threads) << r.what;
        EXPECT_EQ(s.max_spare_threads, r.want.max_spare_threads) << r.what;
        EXPECT_EQ(s.threads_per_child, r.want.threads_per_child) << r.what;
        EXPECT_EQ(s.server_limit, r.want.server_limit) << r.what;
        EXPECT_EQ(s.max_workers, r.want.max_workers) << r.what;
    }
}

} // namespace
