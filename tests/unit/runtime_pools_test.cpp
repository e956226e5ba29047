// Pools: cleanup order, sub-pool lifetimes across clear and destroy, user
// data, allocators capping what they keep, out-of-memory abort.

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "vkr_pools.h"
#include "vkr_thread_proc.h"

namespace {

// Gives each test a root pool of its own between vkr_initialize and vkr_terminate. Tests may clear
// pool but must not destroy it, because TearDown does that, before the runtime itself is shut
// down.
struct Runtime : ::testing::Test {
    vkr_pool *pool = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
    }
    void TearDown() override
    {
        vkr_pool_destroy(pool);
        vkr_terminate();
    }
};

// Data for one cleanup; several recorders share a log, so that the order of the calls can be
// compared. They are locals of the test, while pool lives until TearDown, so a test has to clear
// the pool, or destroy the sub-pool, they are registered with before it returns.
struct Recorder {
    std::vector<std::string> *log;
    const char *name;
};

vkr_status record(void *data)
{
    auto *r = static_cast<Recorder *>(data);
    r->log->push_back(r->name);
    return VKR_SUCCESS;
}

using PoolTest = Runtime;

// Registered as a, b, pre, sub, c. The pre-cleanup runs first, then the child pool's own, then the
// pool's in reverse; so sub comes before c although c was registered after it.
TEST_F(PoolTest, CleanupsRunLastRegisteredFirstAndChildrenGoFirst)
{
    std::vector<std::string> log;
    Recorder a{&log, "a"}, b{&log, "b"}, c{&log, "c"}, sub{&log, "sub"}, pre{&log, "pre"};
    vkr_pool *child;
    ASSERT_EQ(vkr_pool_create(&child, pool), VKR_SUCCESS);
    vkr_pool_cleanup_register(pool, &a, record, vkr_pool_cleanup_null);
    vkr_pool_cleanup_register(pool, &b, record, vkr_pool_cleanup_null);
    vkr_pool_pre_cleanup_register(pool, &pre, record);
    vkr_pool_cleanup_register(child, &sub, record, vkr_pool_cleanup_null);
    vkr_pool_cleanup_register(pool, &c, record, vkr_pool_cleanup_null);

    vkr_pool_clear(pool);
    EXPECT_EQ(log, (std::vector<std::string>{"pre", "sub", "c", "b", "a"}));

    // The pool stays usable and runs nothing twice.
    log.clear();
    vkr_pool_cleanup_register(pool, &a, record, vkr_pool_cleanup_null);
    vkr_pool_clear(pool);
    EXPECT_EQ(log, (std::vector<std::string>{"a"}));
}

// Killing drops a without calling it. Running calls b at once and drops it as well, so the clear
// afterwards has nothing left and the log does not change.
TEST_F(PoolTest, KillAndRunEarly)
{
    std::vector<std::string> log;
    Recorder a{&log, "a"}, b{&log, "b"};
    vkr_pool_cleanup_register(pool, &a, record, vkr_pool_cleanup_null);
    vkr_pool_cleanup_register(pool, &b, record, vkr_pool_cleanup_null);
    vkr_pool_cleanup_kill(pool, &a, record);
    EXPECT_EQ(vkr_pool_cleanup_run(pool, &b, record), VKR_SUCCESS);
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
    vkr_pool_clear(pool);
    EXPECT_EQ(log, (std::vector<std::string>{"b"}));
}

TEST_F(PoolTest, CleanupRegisteringAnotherDuringClearRunsIt)
{
    // A lambda converts to a plain function pointer only if it captures nothing, so the log and
    // the pool are reached through statics. They are set again on entry because statics keep their
    // values when the test is repeated in one process.
    static std::vector<std::string> log;
    log.clear();
    static vkr_pool *target;
    target = pool;
    auto second = [](void *) -> vkr_status {
        log.push_back("second");
        return VKR_SUCCESS;
    };
    // Registered last and so run first. The cleanup it adds is then the newest one, which puts
    // late ahead of second.
    auto first = [](void *) -> vkr_status {
        log.push_back("first");
        vkr_pool_cleanup_register(
            target, nullptr,
            +[](void *) -> vkr_status {
                log.push_back("late");
                return VKR_SUCCESS;
            },
            vkr_pool_cleanup_null);
        return VKR_SUCCESS;
    };
    vkr_pool_cleanup_register(pool, nullptr, second, vkr_pool_cleanup_null);
    vkr_pool_cleanup_register(pool, nullptr, first, vkr_pool_cleanup_null);
    vkr_pool_clear(pool);
    EXPECT_EQ(log, (std::vector<std::string>{"first", "late", "second"}));
}

TEST_F(PoolTest, ChildCleanupsRunForExecOnly)
{
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // Static for the same reason as above: the child cleanup is a lambda without captures. The
    // ordinary cleanup is the null one, so clearing the pool in the parent writes nothing.
    static int write_end;
    write_end = pipefd[1];
    vkr_pool_cleanup_register(
        pool, nullptr, vkr_pool_cleanup_null, +[](void *) -> vkr_status {
            const char msg = 'x';
            ssize_t n = write(write_end, &msg, 1);
            (void)n;
            return VKR_SUCCESS;
        });
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Runs the child-side cleanups as if an exec were to follow. _exit then leaves without
        // flushing the stdio buffers copied from the parent or running its exit handlers.
        vkr_pool_cleanup_for_exec();
        _exit(0);
    }
    int status;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Our write end must be closed before the read; otherwise a missing byte would block the test
    // instead of giving end of file. The buffer has room for more than one byte, so a cleanup that
    // ran twice would show as 2.
    close(pipefd[1]);
    char buf[4];
    EXPECT_EQ(read(pipefd[0], buf, sizeof buf), 1);
    close(pipefd[0]);
}

TEST_F(PoolTest, SubPoolsDieWithTheirParentAndAncestryIsKnown)
{
    vkr_pool *child, *grandchild;
    ASSERT_EQ(vkr_pool_create(&child, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_pool_create(&grandchild, child), VKR_SUCCESS);
    // The ancestor is the first argument. The pools are two levels apart, so looking at the direct
    // parent alone would not be enough.
    EXPECT_TRUE(vkr_pool_is_ancestor(pool, grandchild));
    EXPECT_FALSE(vkr_pool_is_ancestor(grandchild, pool));
    EXPECT_EQ(vkr_pool_parent_get(grandchild), child);

    std::vector<std::string> log;
    Recorder g{&log, "grandchild"}, c{&log, "child"};
    vkr_pool_cleanup_register(grandchild, &g, record, vkr_pool_cleanup_null);
    vkr_pool_cleanup_register(child, &c, record, vkr_pool_cleanup_null);
    vkr_pool_destroy(child);
    EXPECT_EQ(log, (std::vector<std::string>{"grandchild", "child"}));
    // pool itself still works
    EXPECT_NE(vkr_palloc(pool, 10), nullptr);
}

TEST_F(PoolTest, AllocationsAreAlignedDistinctAndSurviveGrowth)
{
    std::vector<unsigned char *> blocks;
    // Sizes run 1, 8, 15 up to 2997, so most are no multiple of 16 and the alignment has to come
    // from the pool. Together they take about 640 KB, which makes the pool grow many times.
    for (int i = 1; i < 3000; i += 7) {
        auto *p = static_cast<unsigned char *>(vkr_palloc(pool, static_cast<size_t>(i)));
        ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u) << i;
        // Each block is filled with the low byte of its size. If two blocks overlapped, the later
        // fill would spoil the earlier one and the second loop would find it.
        std::memset(p, i & 0xff, static_cast<size_t>(i));
        blocks.push_back(p);
    }
    // a large one, larger than any block
    auto *big = static_cast<unsigned char *>(vkr_pcalloc(pool, 1 << 20));
    EXPECT_EQ(big[(1 << 20) - 1], 0);
    // Stepped by 7 along with the blocks, so that i is again the size each one was requested with.
    int i = 1;
    for (unsigned char *p : blocks) {
        for (int k = 0; k < i; ++k)
            ASSERT_EQ(p[k], i & 0xff);
        i += 7;
    }
}

TEST_F(PoolTest, UserDataLivesUntilClear)
{
    static int cleaned;
    cleaned = 0;
    int value = 42;
    char key[] = "my-key";
    ASSERT_EQ(vkr_pool_userdata_set(
                  &value, key,
                  +[](void *) -> vkr_status {
                      ++cleaned;
                      return VKR_SUCCESS;
                  },
                  pool),
              VKR_SUCCESS);
    key[0] = 'X'; // the key was copied
    void *got = nullptr;
    vkr_pool_userdata_get(&got, "my-key", pool);
    EXPECT_EQ(got, &value);
    vkr_pool_clear(pool);
    EXPECT_EQ(cleaned, 1);
    // got still holds &value from the lookup before, so the null shows that a failed lookup
    // overwrites the result.
    vkr_pool_userdata_get(&got, "my-key", pool);
    EXPECT_EQ(got, nullptr);
}

TEST_F(PoolTest, StringHelpers)
{
    EXPECT_STREQ(vkr_pstrdup(pool, "abc"), "abc");
    EXPECT_EQ(vkr_pstrdup(pool, nullptr), nullptr);
    EXPECT_STREQ(vkr_pstrndup(pool, "abcdef", 3), "abc");
    // The limit is an upper bound: copying stops at the terminator of a shorter string.
    EXPECT_STREQ(vkr_pstrndup(pool, "ab", 10), "ab");
    // Copies exactly three bytes, past the embedded zero, and terminates the copy; the text found
    // at offset 2 proves both.
    EXPECT_STREQ(vkr_pstrmemdup(pool, "a\0b", 3) + 2, "b");
    EXPECT_STREQ(vkr_pstrcat(pool, "a", "", "bc", "d", "e", "f", "g", "hij", nullptr),
                 "abcdefghij");
    // A null as the first piece gives an empty string, not a null pointer.
    EXPECT_STREQ(vkr_pstrcat(pool, nullptr), "");
    struct iovec v[2] = {{const_cast<char *>("ab"), 2}, {const_cast<char *>("cde"), 3}};
    size_t n = 0;
    EXPECT_STREQ(vkr_pstrcatv(pool, v, 2, &n), "abcde");
    EXPECT_EQ(n, 5u);
    EXPECT_STREQ(vkr_psprintf(pool, "%s-%d", "x", 7), "x-7");
    std::string longer(5000, 'q');
    EXPECT_EQ(std::string(vkr_psprintf(pool, "<%s>", longer.c_str())), "<" + longer + ">");
}

TEST_F(PoolTest, AllocatorKeepsAtMostItsCap)
{
    vkr_allocator *a;
    ASSERT_EQ(vkr_allocator_create(&a), VKR_SUCCESS);
    vkr_allocator_max_free_set(a, 16 * 1024);
    vkr_memnode *nodes[8];
    for (auto &n : nodes) {
        n = vkr_allocator_alloc(a, 4000);
        ASSERT_NE(n, nullptr);
        // The usable space runs from first_avail to endp and may be larger than requested, hence
        // the lower bound only.
        ASSERT_GE(static_cast<size_t>(n->endp - n->first_avail), 4000u);
    }
    for (auto &n : nodes) {
        n->next = nullptr;
        vkr_allocator_free(a, n);
    }
    // Only two 8 KiB blocks fit under the 16 KiB cap: at most two come back
    // from the free lists, the rest are new.
    int reused = 0;
    vkr_memnode *again[8];
    for (int i = 0; i < 8; ++i) {
        // The earlier nodes were given back, so their pointers serve only for comparing addresses
        // here.
        again[i] = vkr_allocator_alloc(a, 4000);
        for (auto *old : nodes)
            if (again[i] == old)
                ++reused;
    }
    EXPECT_LE(reused, 2);
    for (auto *n : again) {
        n->next = nullptr;
        vkr_allocator_free(a, n);
    }
    vkr_allocator_destroy(a);
}

TEST_F(PoolTest, SizedPoolHasAOnePageBlockThatOnlyItsLikeReuses)
{
    vkr_allocator *a;
    ASSERT_EQ(vkr_allocator_create(&a), VKR_SUCCESS);
    // Tells whether an address lies in a node's block, header included. It can be used with a pool
    // pointer because a pool's own structure sits inside its first block.
    auto within = [](const void *at, const vkr_memnode *n) {
        return at >= static_cast<const void *>(n) && at < static_cast<const void *>(n->endp);
    };
    // A big free block is there, but a one-page pool must not take it.
    vkr_memnode *big = vkr_allocator_alloc(a, 100000);
    ASSERT_NE(big, nullptr);
    vkr_allocator_free(a, big);
    vkr_pool *p1;
    ASSERT_EQ(vkr_pool_create_sized_ex(&p1, pool, nullptr, a, 1000), VKR_SUCCESS);
    EXPECT_FALSE(within(p1, big));
    EXPECT_NE(vkr_palloc(p1, 100), nullptr);
    vkr_pool_destroy(p1);

    // Its page is free now: an ordinary block is never that small...
    vkr_memnode *n = vkr_allocator_alloc(a, 100);
    ASSERT_NE(n, nullptr);
    // Measured from the node's header, so the 8 KiB minimum is the whole block and not the usable
    // part.
    EXPECT_GE(n->endp - reinterpret_cast<char *>(n), 8192);
    EXPECT_FALSE(within(p1, n));
    // ...and the next sized pool gets the page back.
    vkr_pool *p2;
    ASSERT_EQ(vkr_pool_create_sized_ex(&p2, pool, nullptr, a, 1000), VKR_SUCCESS);
    // p1 was destroyed above and only its address is used: an equal address means that p2 lies in
    // the same page.
    EXPECT_EQ(static_cast<void *>(p2), static_cast<void *>(p1));
    // Beyond its page it grows as any pool.
    for (int i = 0; i < 20; ++i)
        memset(vkr_palloc(p2, 1000), i, 1000);
    // Cleared while it still holds the blocks for 20 times 1000 bytes, so both the clear and the
    // destroy have to cope with a sized pool that has grown.
    vkr_pool_clear(p2);
    vkr_pool_destroy(p2);
    vkr_allocator_free(a, n);
    // Comes last because the pools and n took their memory from it. No pool was made its owner, so
    // the test has to destroy it.
    vkr_allocator_destroy(a);
}

TEST_F(PoolTest, PoolWithOwnAllocatorIsDestroyedWithIt)
{
    vkr_allocator *a;
    ASSERT_EQ(vkr_allocator_create(&a), VKR_SUCCESS);
    vkr_pool *p;
    ASSERT_EQ(vkr_pool_create_ex(&p, pool, nullptr, a), VKR_SUCCESS);
    // From here on p owns the allocator, and the test must not destroy it as well.
    vkr_allocator_owner_set(a, p);
    vkr_pool *sub;
    ASSERT_EQ(vkr_pool_create(&sub, p), VKR_SUCCESS);
    // No allocator was named for sub, so it takes over its parent's.
    EXPECT_EQ(vkr_pool_allocator_get(sub), a);
    for (int i = 0; i < 100; ++i)
        vkr_palloc(sub, 1000);
    // A clear must leave the owned allocator alive, since p allocates from it again on the next
    // line.
    vkr_pool_clear(p);
    vkr_palloc(p, 100);
    vkr_pool_destroy(p); // frees the allocator too (ASan reports a leak otherwise)
}

TEST_F(PoolTest, SubprocessesAreReapedOnClear)
{
    // Taken from the pool itself, so the record lives as long as the pool's note about the
    // process.
    auto *proc = static_cast<vkr_proc *>(vkr_pcalloc(pool, sizeof(vkr_proc)));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child never ends by itself, so the clear has to signal it and wait for it.
        pause();
        _exit(0);
    }
    proc->pid = pid;
    vkr_pool_note_subprocess(pool, proc, VKR_KILL_AFTER_TIMEOUT);
    vkr_pool_clear(pool);
    int status;
    EXPECT_EQ(waitpid(pid, &status, WNOHANG), -1); // already reaped
    EXPECT_EQ(errno, ECHILD);
}

// Does without the fixture, because the runtime must be set up inside the process that dies. The
// threadsafe style runs the test binary anew for that process instead of going on from a bare
// fork.
TEST(PoolDeathTest, ExhaustionCallsTheAbortFunction)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // No allocation of this size can succeed. The pool then calls the function given at creation,
    // and its _exit(3) produces the code expected here.
    EXPECT_EXIT(
        {
            vkr_initialize();
            vkr_pool *p;
            vkr_pool_create_ex(
                &p, nullptr, [](int) -> int { _exit(3); }, nullptr);
            vkr_palloc(p, SIZE_MAX - 64);
        },
        ::testing::ExitedWithCode(3), "");
}

} // namespace
