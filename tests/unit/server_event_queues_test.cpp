// The event child's timeout queues (append order, removal, taking the
// expired run) and its accept gating arithmetic.

#include <gtest/gtest.h>

#include <vector>

#include "../../server/mpm/event/event_conn.h"

namespace {

using namespace vk_event;

// Follows next from the anchor until it comes round to the anchor again. The anchor is a sentinel
// and not an entry, so an empty queue, whose anchor links to itself, gives an empty vector.
std::vector<vkr_time> expiries(const timeout_queue &q)
{
    std::vector<vkr_time> out;
    for (const timeout_entry *e = q.anchor.next; e != &q.anchor; e = e->next)
        out.push_back(e->expires_at);
    return out;
}

// A run taken off a queue ends in null instead of closing on the anchor, so expiries() can't walk
// it. A null run gives an empty vector.
std::vector<vkr_time> run_expiries(const timeout_entry *run)
{
    std::vector<vkr_time> out;
    for (; run; run = run->next)
        out.push_back(run->expires_at);
    return out;
}

TEST(TimeoutQueue, KeepsAppendOrderAndRemovesAnywhere)
{
    timeout_queue q;
    timeout_queue_init(&q, "keepalive_q");
    timeout_entry e[4];
    for (int i = 0; i < 4; ++i) {
        // The reset puts the entry into the unqueued state that the next check reads; append then
        // has to flip it.
        timeout_entry_reset(&e[i]);
        EXPECT_FALSE(timeout_entry_queued(&e[i]));
        timeout_queue_append(&q, &e[i], 10 * (i + 1));
        EXPECT_TRUE(timeout_entry_queued(&e[i]));
    }
    EXPECT_EQ(q.count, 4);
    EXPECT_EQ(expiries(q), (std::vector<vkr_time>{10, 20, 30, 40}));

    // e[1] expires at 20 and e[3] at 40, so 10 and 30 must remain, still in append order.
    timeout_queue_remove(&q, &e[1]); // middle
    timeout_queue_remove(&q, &e[3]); // last
    EXPECT_FALSE(timeout_entry_queued(&e[1]));
    EXPECT_EQ(q.count, 2);
    EXPECT_EQ(expiries(q), (std::vector<vkr_time>{10, 30}));
    // An entry in no queue is left alone; the count stays true.
    timeout_queue_remove(&q, &e[1]);
    EXPECT_EQ(q.count, 2);

    // Removed entries can come back, at the end.
    timeout_queue_append(&q, &e[1], 50);
    EXPECT_EQ(expiries(q), (std::vector<vkr_time>{10, 30, 50}));
    EXPECT_EQ(q.count, 3);
}

TEST(TimeoutQueue, TakesTheExpiredRunAsOne)
{
    struct Case {
        const char *name;
        vkr_time cutoff;
        std::vector<vkr_time> taken;
        std::vector<vkr_time> left;
    };
    // Each case starts from a queue of 10, 20, 30. An entry is taken when its expiry is below the
    // cut-off: 25 takes 10 and 20, while 20 takes 10 alone.
    const Case cases[] = {
        {"nothing due", 10, {}, {10, 20, 30}},
        {"cut-off is exclusive", 20, {10}, {20, 30}},
        {"some", 25, {10, 20}, {30}},
        {"all", 31, {10, 20, 30}, {}},
    };
    for (const Case &c : cases) {
        timeout_queue q;
        timeout_queue_init(&q, "linger_q");
        timeout_entry e[3];
        for (int i = 0; i < 3; ++i) {
            timeout_entry_reset(&e[i]);
            timeout_queue_append(&q, &e[i], 10 * (i + 1));
        }
        timeout_entry *run = timeout_queue_take_expired(&q, c.cutoff);
        EXPECT_EQ(run_expiries(run), c.taken) << c.name;
        EXPECT_EQ(expiries(q), c.left) << c.name;
        EXPECT_EQ(q.count, static_cast<int>(c.left.size())) << c.name;
        // What is left still works as a queue.
        timeout_entry extra;
        // The append needs a correct tail link, which taking the run must have repaired. In the
        // "all" case the queue is empty, so extra becomes both first and last.
        timeout_entry_reset(&extra);
        timeout_queue_append(&q, &extra, 99);
        EXPECT_EQ(expiries(q).back(), 99) << c.name;
        EXPECT_EQ(q.count, static_cast<int>(c.left.size()) + 1) << c.name;
    }
    // A queue that never held an entry gives a null run, not a pointer to the anchor.
    timeout_queue empty;
    timeout_queue_init(&empty, "short_linger_q");
    EXPECT_EQ(timeout_queue_take_expired(&empty, 1000), nullptr);
    EXPECT_EQ(empty.count, 0);
}

TEST(AcceptGating, StopsAboveTheLimitAndResumesOnlyWithRoom)
{
    // factor is AsyncRequestWorkerFactor x 16.
    struct Case {
        const char *name;
        int64_t connections, lingering, threads, idle, factor;
        bool limit_reached, room_again;
    };
    // The bounds are threads + idle * factor / 16 for stopping and threads + (idle - 1) * factor /
    // 16 for resuming, compared with connections - lingering. So 40 connections with 5 lingering
    // count as 35, which is not above 35. With no idle worker the resume bound is 25 - 2 = 23: 24
    // connections are too many, 22 fit. Factor 8 is half a connection per idle worker, so 26 is
    // above the limit.
    const Case cases[] = {
        // 25 threads, factor 2, 5 idle: stop above 25 + 10, resume below 25 + 8.
        {"at the limit", 35, 0, 25, 5, 32, false, false},
        {"above the limit", 36, 0, 25, 5, 32, true, false},
        {"lingering ones do not count", 40, 5, 25, 5, 32, false, false},
        {"room again", 32, 0, 25, 5, 32, false, true},
        {"just not room", 33, 0, 25, 5, 32, false, false},
        // No idle worker: no room however few connections there are
        // beyond the threads (an unsigned product would wrap into room).
        {"no idle worker", 24, 0, 25, 0, 32, false, false},
        {"no idle worker, few connections", 22, 0, 25, 0, 32, false, true},
        {"one worker, none idle", 1, 0, 1, 0, 16, false, false},
        {"one worker, idle", 0, 0, 1, 1, 16, false, true},
        {"fractional factor", 26, 0, 25, 1, 8, true, false},
        {"large factor", 10000, 0, 25, 25, 500 * 16, false, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(accept_limit_reached(c.connections, c.lingering, c.threads, c.idle, c.factor),
                  c.limit_reached)
            << c.name;
        EXPECT_EQ(accept_room_again(c.connections, c.lingering, c.threads, c.idle, c.factor),
                  c.room_again)
            << c.name;
    }
}

} // namespace
