// Pollsets with and without copies: readiness with client data, removal,
// growth, wake-ups, signals, and changes from one thread while another
// polls; the one-shot vkr_poll.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

#include "vkr_file_io.h"
#include "vkr_network_io.h"
#include "vkr_poll.h"
#include "vkr_pools.h"

namespace {

// The poll calls take microseconds: 10 * second is a generous ceiling for an event that should
// already be there, while the plain 10000 used below is a 10 ms wait that is expected to run out.
constexpr vkr_interval_time second = 1000000;

/* A connected socket pair, both ends wrapped as runtime sockets. */
struct Pair {
    vkr_socket *a = nullptr;
    vkr_socket *b = nullptr;
    // Kept beside the wrappers so that a test can write to or shut down an end directly; -1 marks
    // an end that was not opened.
    int fds[2] = {-1, -1};
};

// The parameter holds pollset creation flags. Each TEST_P body passes GetParam() to
// vkr_pollset_create and so runs once for every value listed in the Modes instantiation.
struct Poll : ::testing::TestWithParam<uint32_t> {
    vkr_pool *pool = nullptr;
    // Raw descriptors that TearDown closes. Whatever a test opens is pushed here once, right after
    // it is opened, so that a failing ASSERT later in the test does not leave it open.
    std::vector<int> to_close;

    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
    }
    void TearDown() override
    {
        // The pool goes before the descriptors, so that whatever it tears down still finds them
        // open.
        vkr_pool_destroy(pool);
        for (int fd : to_close)
            close(fd);
        vkr_terminate();
    }

    // Uses EXPECT because ASSERT returns without a value and does not compile in a function that
    // returns a Pair. After a failure the caller goes on with whatever p holds.
    Pair make_pair()
    {
        Pair p;
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p.fds), 0);
        to_close.push_back(p.fds[0]);
        to_close.push_back(p.fds[1]);
        EXPECT_EQ(vkr_os_sock_put(&p.a, &p.fds[0], pool), VKR_SUCCESS);
        EXPECT_EQ(vkr_os_sock_put(&p.b, &p.fds[1], pool), VKR_SUCCESS);
        return p;
    }

    // The empty braces zero the fields not set here, so rtnevents starts at 0. The tests recognise
    // a descriptor by the address in client_data, so the object behind it has to outlive the
    // polls.
    vkr_pollfd socket_pfd(vkr_socket *s, int16_t events, void *client_data)
    {
        vkr_pollfd pfd{};
        pfd.p = pool;
        pfd.desc_type = VKR_POLL_SOCKET;
        pfd.desc.s = s;
        pfd.reqevents = events;
        pfd.client_data = client_data;
        return pfd;
    }
};

// Writing to the b end makes the a end readable. No test reads the byte back, so the a end stays
// readable for later polls as well.
void poke(const Pair &p) { ASSERT_EQ(write(p.fds[1], "x", 1), 1); }

// The phases run on one set and build on each other: idle, one socket readable, removal, write
// interest, hang-up. d1 stays in the set from start to end, which is why the last phase still has
// something to report.
TEST_P(Poll, ReadinessCarriesClientData)
{
    vkr_pollset *ps = nullptr;
    ASSERT_EQ(vkr_pollset_create(&ps, 4, pool, GetParam()), VKR_SUCCESS);
    EXPECT_STREQ(vkr_pollset_method_name(ps), "epoll");

    Pair p1 = make_pair(), p2 = make_pair();
    int tag1 = 1, tag2 = 2;
    vkr_pollfd d1 = socket_pfd(p1.a, VKR_POLLIN, &tag1);
    vkr_pollfd d2 = socket_pfd(p2.a, VKR_POLLIN, &tag2);
    ASSERT_EQ(vkr_pollset_add(ps, &d1), VKR_SUCCESS);
    ASSERT_EQ(vkr_pollset_add(ps, &d2), VKR_SUCCESS);
    // A socket already in the set is refused with the plain errno value, and the first entry stays
    // in force: the hang-up at the end is reported once, with tag1.
    EXPECT_EQ(vkr_pollset_add(ps, &d1), EEXIST);

    int32_t num = -1;
    const vkr_pollfd *out = nullptr;
    EXPECT_EQ(vkr_pollset_poll(ps, 0, &num, &out), VKR_STATUS_TIMEOUT);
    // num started at -1, so the 0 shows that the poll writes the count on a timeout too.
    EXPECT_EQ(num, 0);
    EXPECT_EQ(vkr_pollset_poll(ps, 10000, &num, &out), VKR_STATUS_TIMEOUT);

    poke(p2);
    ASSERT_EQ(vkr_pollset_poll(ps, 10 * second, &num, &out), VKR_SUCCESS);
    ASSERT_EQ(num, 1);
    EXPECT_EQ(out[0].client_data, &tag2);
    EXPECT_EQ(out[0].desc.s, p2.a);
    EXPECT_EQ(out[0].desc_type, VKR_POLL_SOCKET);
    EXPECT_EQ(out[0].rtnevents & VKR_POLLIN, VKR_POLLIN);

    // Removed descriptors are no longer reported; a second removal is not found.
    ASSERT_EQ(vkr_pollset_remove(ps, &d2), VKR_SUCCESS);
    EXPECT_EQ(vkr_pollset_remove(ps, &d2), VKR_STATUS_NOT_FOUND);
    EXPECT_EQ(vkr_pollset_poll(ps, 10000, &num, &out), VKR_STATUS_TIMEOUT);

    // Write interest and hang-up map back to our bits.
    vkr_pollfd w = socket_pfd(p2.a, VKR_POLLOUT, &tag2);
    ASSERT_EQ(vkr_pollset_add(ps, &w), VKR_SUCCESS);
    ASSERT_EQ(vkr_pollset_poll(ps, 10 * second, &num, &out), VKR_SUCCESS);
    ASSERT_EQ(num, 1);
    // p2.a still holds the unread byte, but this entry asks only about writing, so the result must
    // be exactly VKR_POLLOUT.
    EXPECT_EQ(out[0].rtnevents, VKR_POLLOUT);
    ASSERT_EQ(vkr_pollset_remove(ps, &w), VKR_SUCCESS);
    // This is the peer of p1.a. Shutting down both directions raises a hang-up there, although d1
    // asked only for VKR_POLLIN.
    shutdown(p1.fds[1], SHUT_RDWR);
    ASSERT_EQ(vkr_pollset_poll(ps, 10 * second, &num, &out), VKR_SUCCESS);
    ASSERT_EQ(num, 1);
    EXPECT_EQ(out[0].client_data, &tag1);
    EXPECT_NE(out[0].rtnevents & VKR_POLLHUP, 0);

    ASSERT_EQ(vkr_pollset_destroy(ps), VKR_SUCCESS);
}

// A listening socket shared by several processes is added with the
// exclusive request bit; it is still reported, and only with what happened.
TEST_P(Poll, ExclusiveInterestIsStillReported)
{
    vkr_pollset *ps = nullptr;
    ASSERT_EQ(vkr_pollset_create(&ps, 4, pool, GetParam()), VKR_SUCCESS);
    Pair p = make_pair();
    int tag = 7;
    vkr_pollfd d = socket_pfd(p.a, VKR_POLLIN | VKR_POLLEXCLUSIVE, &tag);
    ASSERT_EQ(vkr_pollset_add(ps, &d), VKR_SUCCESS);
    int32_t num = -1;
    const vkr_pollfd *out = nullptr;
    EXPECT_EQ(vkr_pollset_poll(ps, 10000, &num, &out), VKR_STATUS_TIMEOUT);
    poke(p);
    ASSERT_EQ(vkr_pollset_poll(ps, 10 * second, &num, &out), VKR_SUCCESS);
    ASSERT_EQ(num, 1);
    EXPECT_EQ(out[0].client_data, &tag);
    // Compared for equality, not masked, so the exclusive bit from reqevents would be noticed if
    // it came back in rtnevents.
    EXPECT_EQ(out[0].rtnevents, VKR_POLLIN);
    ASSERT_EQ(vkr_pollset_remove(ps, &d), VKR_SUCCESS);
    ASSERT_EQ(vkr_pollset_destroy(ps), VKR_SUCCESS);
}

// The set is created for one descriptor and then receives 41: one pipe and 40 sockets.
TEST_P(Poll, FilesAndGrowthBeyondTheSizeHint)
{
    vkr_pollset *ps = nullptr;
    ASSERT_EQ(vkr_pollset_create(&ps, 1, pool, GetParam()), VKR_SUCCESS);

    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    to_close.push_back(pipefd[0]);
    to_close.push_back(pipefd[1]);
    vkr_file *rd = nullptr;
    ASSERT_EQ(vkr_os_file_put(&rd, &pipefd[0], VKR_FOPEN_READ, pool), VKR_SUCCESS);
    vkr_pollfd fpfd{};
    fpfd.desc_type = VKR_POLL_FILE;
    fpfd.desc.f = rd;
    fpfd.reqevents = VKR_POLLIN;
    // The file's own pointer serves as its tag, which lets the check at the end find the pipe
    // among the sockets.
    fpfd.client_data = rd;
    ASSERT_EQ(vkr_pollset_add(ps, &fpfd), VKR_SUCCESS);

    constexpr int count = 40;
    std::vector<Pair> pairs;
    // Both vectors get their full size up front, since &pfds[i] and &tags[i] are handed to the
    // set. Growing them later would move the elements, which matters above all in the run without
    // copies.
    std::vector<vkr_pollfd> pfds(count);
    std::vector<int> tags(count);
    for (int i = 0; i < count; i++) {
        pairs.push_back(make_pair());
        tags[i] = i;
        pfds[i] = socket_pfd(pairs[i].a, VKR_POLLIN, &tags[i]);
        ASSERT_EQ(vkr_pollset_add(ps, &pfds[i]), VKR_SUCCESS);
        poke(pairs[i]);
    }
    ASSERT_EQ(write(pipefd[1], "p", 1), 1);

    int32_t num = 0;
    const vkr_pollfd *out = nullptr;
    ASSERT_EQ(vkr_pollset_poll(ps, 10 * second, &num, &out), VKR_SUCCESS);
    ASSERT_EQ(num, count + 1); // one poll reports them all
    // A set drops duplicates, so 41 distinct pointers out of 41 results mean that no descriptor
    // was reported twice.
    std::set<void *> seen;
    for (int i = 0; i < num; i++)
        seen.insert(out[i].client_data);
    EXPECT_EQ(seen.size(), static_cast<size_t>(count + 1));
    EXPECT_EQ(seen.count(rd), 1u);
}

TEST_P(Poll, WakeupInterrupts)
{
    vkr_pollset *plain = nullptr;
    ASSERT_EQ(vkr_pollset_create(&plain, 4, pool, GetParam()), VKR_SUCCESS);
    // A set made without VKR_POLLSET_WAKEABLE must refuse the call. Which error it gives is left
    // open.
    EXPECT_NE(vkr_pollset_wakeup(plain), VKR_SUCCESS);

    vkr_pollset *ps = nullptr;
    ASSERT_EQ(vkr_pollset_create(&ps, 4, pool, GetParam() | VKR_POLLSET_WAKEABLE), VKR_SUCCESS);
    int32_t num = -1;
    const vkr_pollfd *out = nullptr;
    // Sent before anybody polls: the wake-up has to be remembered, so that the next poll returns
    // at once instead of waiting its 10 s.
    ASSERT_EQ(vkr_pollset_wakeup(ps), VKR_SUCCESS);
    EXPECT_EQ(vkr_pollset_poll(ps, 10 * second, &num, &out), VKR_STATUS_INTERRUPTED);
    EXPECT_EQ(num, 0);
    // The wake-up was consumed.
    EXPECT_EQ(vkr_pollset_poll(ps, 0, &num, &out), VKR_STATUS_TIMEOUT);

    // From another thread, into a poll that waits forever.
    std::atomic<bool> done{false};
    // The loop is bounded to about 5 s (1000 rounds of 5 ms). It may leave one wake-up unconsumed,
    // which does not matter because ps is not polled again.
    std::thread waker([&] {
        for (int i = 0; i < 1000 && !done; i++) {
            vkr_pollset_wakeup(ps);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The thread is stopped and joined before rv is checked, because destroying a std::thread that
    // is still joinable ends the program.
    vkr_status rv = vkr_pollset_poll(ps, -1, &num, &out);
    done = true;
    waker.join();
    EXPECT_EQ(rv, VKR_STATUS_INTERRUPTED);
}

// At namespace scope because a signal handler receives only the signal number, and atomic because
// it runs on the poller's thread while the test thread reads the count.
std::atomic<int> hup_count;
void on_hup(int) { hup_count++; }

TEST_P(Poll, SignalToThePollingThreadInterrupts)
{
    struct sigaction sa {
    }, old{};
    sa.sa_handler = on_hup;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART
    // The handler must be in place before the first pthread_kill, since the default action of
    // SIGHUP ends the process. The old action is put back only after the poller has been joined.
    ASSERT_EQ(sigaction(SIGHUP, &sa, &old), 0);

    vkr_pollset *ps = nullptr;
    ASSERT_EQ(vkr_pollset_create(&ps, 4, pool, GetParam()), VKR_SUCCESS);
    Pair p = make_pair();
    vkr_pollfd d = socket_pfd(p.a, VKR_POLLIN, nullptr);
    ASSERT_EQ(vkr_pollset_add(ps, &d), VKR_SUCCESS);

    std::atomic<bool> started{false}, finished{false};
    vkr_status result = VKR_SUCCESS;
    pthread_t poller_id{};
    std::thread poller([&] {
        // Stored before started is set. The test thread reads poller_id only after it has seen
        // started, so the atomic orders this plain write; result is handed over by the join in the
        // same way.
        poller_id = pthread_self();
        started = true;
        int32_t num = 0;
        const vkr_pollfd *out = nullptr;
        result = vkr_pollset_poll(ps, 30 * second, &num, &out);
        finished = true;
    });
    while (!started)
        std::this_thread::yield();
    // Signal until the poll notices: the first may land before it waits.
    for (int i = 0; i < 3000 && !finished; i++) {
        // 3000 rounds of 10 ms match the poll's own 30 s limit. The thread is not joined yet, so
        // its id remains valid even if the poll has just returned.
        pthread_kill(poller_id, SIGHUP);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    poller.join();
    sigaction(SIGHUP, &old, nullptr);
    EXPECT_EQ(result, VKR_STATUS_INTERRUPTED);
    EXPECT_GT(hup_count.load(), 0);
}

TEST_P(Poll, AddAndRemoveWhilePolling)
{
    vkr_pollset *ps = nullptr;
    // The thread-safe flag is needed here: this thread adds and removes entries while the poller
    // is inside vkr_pollset_poll.
    ASSERT_EQ(vkr_pollset_create(&ps, 8, pool, GetParam() | VKR_POLLSET_THREADSAFE), VKR_SUCCESS);
    constexpr int count = 32;
    std::vector<Pair> pairs;
    std::vector<vkr_pollfd> pfds(count);
    std::vector<int> tags(count);
    for (int i = 0; i < count; i++) {
        pairs.push_back(make_pair());
        tags[i] = i;
        pfds[i] = socket_pfd(pairs[i].a, VKR_POLLIN, &tags[i]);
        if (i % 2 == 0)
            poke(pairs[i]); // even ones stay readable, odd ones never are
    }

    std::atomic<bool> stop{false};
    std::atomic<int> polls{0}, reported{0}, bad{0};
    std::thread poller([&] {
        for (int round = 0; round < 200000 && !stop; round++) {
            int32_t num = 0;
            const vkr_pollfd *out = nullptr;
            // The short 1 ms wait makes the poller enter and leave often, so that many changes
            // fall into a running poll, and lets it see stop soon. A timeout is normal, as the set
            // may be empty or hold odd entries only.
            vkr_status rv = vkr_pollset_poll(ps, 1000, &num, &out);
            if (rv != VKR_SUCCESS && rv != VKR_STATUS_TIMEOUT)
                bad++;
            for (int i = 0; i < num; i++) {
                // A good tag points into tags, holds its own index and is even. &tags[6] holds 6
                // at offset 6 and passes; &tags[7] passes the range and offset checks but is odd,
                // so it counts as bad.
                auto *tag = static_cast<int *>(out[i].client_data);
                // A stale event relabelled as another descriptor shows up
                // as a report for one that is never readable.
                if (tag < tags.data() || tag >= tags.data() + count || *tag != tag - tags.data() ||
                    *tag % 2 != 0 || !(out[i].rtnevents & VKR_POLLIN))
                    bad++;
                reported++;
            }
            polls++;
        }
    });

    // Churn: every descriptor goes in and out many times while polled.
    std::vector<bool> in(count, false);
    unsigned seed = 12345;
    for (int step = 0; step < 20000; step++) {
        seed = seed * 1103515245u + 12345u;
        // The fixed seed repeats the same sequence on each run, and unsigned arithmetic wraps by
        // definition. The low 8 bits are dropped because in such a generator they have short
        // periods: the lowest five alone would repeat every 32 steps.
        int i = static_cast<int>((seed >> 8) % count);
        if (in[i]) {
            ASSERT_EQ(vkr_pollset_remove(ps, &pfds[i]), VKR_SUCCESS);
            EXPECT_EQ(vkr_pollset_remove(ps, &pfds[i]), VKR_STATUS_NOT_FOUND);
        } else {
            ASSERT_EQ(vkr_pollset_add(ps, &pfds[i]), VKR_SUCCESS);
        }
        // Mirrors what is in the set. A failed ASSERT returns before this line, so the flag
        // changes only after the set did.
        in[i] = !in[i];
    }
    // Let the poller see the final set at least once.
    int seen = polls.load();
    // Two more finished polls are needed: the first may have begun before the last change, the
    // second surely began after it. The wait is limited to roughly 10 s.
    for (int i = 0; i < 10000 && polls.load() < seen + 2; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    stop = true;
    poller.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_GT(reported.load(), 0);

    // What is left in the set is exactly what the poll reports.
    int32_t num = 0;
    const vkr_pollfd *out = nullptr;
    int expected = 0;
    // Only even sockets have a byte waiting, so odd ones left in the set must not be counted.
    for (int i = 0; i < count; i += 2)
        expected += in[i];
    vkr_status rv = vkr_pollset_poll(ps, 0, &num, &out);
    if (expected == 0) {
        EXPECT_EQ(rv, VKR_STATUS_TIMEOUT);
    } else {
        ASSERT_EQ(rv, VKR_SUCCESS);
        ASSERT_EQ(num, expected);
        for (int k = 0; k < num; k++) {
            int tag = *static_cast<int *>(out[k].client_data);
            EXPECT_TRUE(in[tag] && tag % 2 == 0) << tag;
        }
    }
}

// The last argument names the runs, so a test appears as Modes/Poll.WakeupInterrupts/Copy for
// flags 0 and with /NoCopy otherwise.
INSTANTIATE_TEST_SUITE_P(Modes, Poll,
                         ::testing::Values(0u, static_cast<uint32_t>(VKR_POLLSET_NOCOPY)),
                         [](const ::testing::TestParamInfo<uint32_t> &info) {
                             return info.param ? std::string("NoCopy") : std::string("Copy");
                         });

// Derives from Poll for its pool and make_pair. A TEST_F has no parameter, so GetParam() must not
// be called in it.
struct OneShot : Poll {};

TEST_F(OneShot, PollOverAnArray)
{
    Pair p1 = make_pair(), p2 = make_pair();
    vkr_pollfd set[3] = {
        socket_pfd(p1.a, VKR_POLLIN, nullptr), socket_pfd(p2.a, VKR_POLLIN, nullptr), {}};
    set[2].desc_type = VKR_NO_DESC; // skipped
    int32_t n = -1;
    EXPECT_EQ(vkr_poll(set, 3, &n, 10000), VKR_STATUS_TIMEOUT);
    EXPECT_EQ(n, 0);

    poke(p2);
    ASSERT_EQ(vkr_poll(set, 3, &n, 10 * second), VKR_SUCCESS);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(set[0].rtnevents, 0);
    EXPECT_EQ(set[1].rtnevents, VKR_POLLIN);
    EXPECT_EQ(set[2].rtnevents, 0);

    set[0].reqevents = VKR_POLLOUT;
    // Both entries are ready, so a zero timeout is enough: p1.a has room to write and p2.a still
    // holds its unread byte. The count of 2 leaves the third entry out.
    ASSERT_EQ(vkr_poll(set, 2, &n, 0), VKR_SUCCESS);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(set[0].rtnevents, VKR_POLLOUT);
}

} // namespace
