// The event child's quick set, without a child: adding and claiming kept-
// alive connections, expiry and where expired ones go, the generation
// checks that drop stale events, leading, the leader cap and the
// affordability rule. Real epoll on real socketpairs.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <vector>

#include "../../server/mpm/event/quick_set.h"
#include "vkr.h"

namespace {

using namespace vk_event;

// Exercises the quick set through its public calls while doubles stand in for everything around
// it. Connections are built in the fixture, go in through add, and leave either by ready and
// claim, as a worker would take them, or by expire, lead or forget. The child's hooks read the
// double's fields at the moment they are called, so a test steers the set by changing those fields
// between calls and then reads where each record ended up from the double's vectors. Nothing runs
// concurrently: lead returns in the same thread.
constexpr vkr_time forever = std::numeric_limits<vkr_time>::max();

// What the child around the set would do, recorded.
struct child_double {
    // Matches the default of eight threads in make_set, so a set counts as affordable unless a
    // test lowers it.
    uint32_t idle = 8;
    bool stopping = false;
    bool workers_exit = false;
    bool worker_takes = true; // an idle worker takes what is passed on
    std::vector<conn_state_record *> to_worker;
    std::vector<conn_state_record *> to_keepalive;

    static child_double *of(void *baton) { return static_cast<child_double *>(baton); }
    // The hooks capture nothing and find the double through the baton, so the double has to stay
    // at one address while a set uses it. Tests reset it by assigning a new value to child_, which
    // keeps that address.
    quick_set_hooks hooks()
    {
        quick_set_hooks h;
        h.baton = this;
        h.idle_workers = [](void *b) { return of(b)->idle; };
        h.stopping = [](void *b) { return of(b)->stopping; };
        h.workers_exit = [](void *b) { return of(b)->workers_exit; };
        h.to_worker = [](void *b, conn_state_record *cs) {
            // A refusal records nothing, which leaves the caller to place the connection
            // elsewhere; the tests then look for it in to_keepalive or among those the leader
            // served.
            if (!of(b)->worker_takes)
                return false;
            of(b)->to_worker.push_back(cs);
            return true;
        };
        h.to_keepalive = [](void *b, conn_state_record *cs) { of(b)->to_keepalive.push_back(cs); };
        return h;
    }
};

// One kept-alive connection: the record on our end of a socketpair.
struct connection {
    vk_conn conn{};
    vk_sb_handle sbh{};
    conn_state_record cs{};
    // The first is the server's end, which the set watches; the second is the client's. A value of
    // -1 means not open, so the destructor skips it.
    int fds[2] = {-1, -1};

    ~connection()
    {
        for (int fd : fds)
            if (fd >= 0)
                close(fd);
    }
    // The client sends its next request.
    void send_request() const { ASSERT_EQ(write(fds[1], "GET", 3), 3); }
};

// A leader that records what it serves.
struct leader_double {
    // Must be set before lead is called, because serve asks this set whether it wants another
    // leader.
    quick_set *set = nullptr;
    std::vector<conn_state_record *> served;
    // One entry per served connection, sampled inside serve, while the running leader still counts
    // against the cap.
    std::vector<bool> needs_leader_while_serving;
    int waits = 0;

    static leader_double *of(void *baton) { return static_cast<leader_double *>(baton); }
    quick_leader leader()
    {
        quick_leader l;
        l.baton = this;
        // Serving only records: the connection is not added again, so each one served leaves the
        // set for good and lead can come to an end.
        l.serve = [](void *b, conn_state_record *cs) {
            of(b)->served.push_back(cs);
            of(b)->needs_leader_while_serving.push_back(of(b)->set->needs_leader());
        };
        l.waits = [](void *b) { ++of(b)->waits; };
        return l;
    }
};

// One pool and one child double are shared by every set a test makes. The sets are created from
// the pool and not freed one by one, so a loop over cases may simply make a new one each time.
struct QuickSet : ::testing::Test {
    vkr_pool *pool = nullptr;
    child_double child_;
    // Held by pointer, because the set and the records keep addresses into a connection, which
    // must not move when the vector grows.
    std::vector<std::unique_ptr<connection>> connections;

    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
    }
    void TearDown() override
    {
        // The pool goes first, while the records and descriptors that its sets were given still
        // exist, and the library is shut down last.
        vkr_pool_destroy(pool);
        connections.clear();
        vkr_terminate();
    }

    quick_set *make_set(int threads = 8, int processors = 4, int children = 1,
                        vkr_interval_time keepalive = 5 * VKR_USEC_PER_SEC)
    {
        quick_set_config config;
        config.threads = threads;
        config.children_limit = children;
        config.processors = processors;
        config.keepalive_timeout = keepalive;
        config.server = nullptr;
        quick_set *set = nullptr;
        // An expectation and not an assertion, since gtest's fatal assertions need a function that
        // returns void. On failure the caller gets the null it started with.
        EXPECT_EQ(quick_set::create(&set, pool, config, child_.hooks()), VKR_SUCCESS);
        return set;
    }

    // Builds a record in the state a worker leaves it in between two requests, but does not add
    // it. The vector owns it; the returned pointer is good until TearDown.
    connection *make_connection()
    {
        auto c = std::make_unique<connection>();
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, c->fds), 0);
        vkr_socket *sock = nullptr;
        EXPECT_EQ(vkr_os_sock_put(&sock, &c->fds[0], pool), VKR_SUCCESS);
        // Given a value so that a test can see add clear it.
        c->conn.sb_handle = &c->sbh;
        c->cs.conn = &c->conn;
        c->cs.pool = pool;
        c->cs.poll_entry.desc_type = VKR_POLL_SOCKET;
        c->cs.poll_entry.desc.s = sock;
        c->cs.pub.state = VK_CS_KEEPALIVE_WAIT;
        // Starts the entry off as not queued, so that a refused add can be told from an accepted
        // one by the entry alone.
        timeout_entry_reset(&c->cs.timeout);
        connections.push_back(std::move(c));
        return connections.back().get();
    }

    // Added, with an expiry later than that of anything added before.
    connection *added(quick_set *set)
    {
        connection *c = make_connection();
        const vkr_time before = vkr_time_now();
        // Spins until the clock moves, so that two connections added in a row never share an
        // expiry time. The expiry tests compare those times strictly and cut between them.
        while (vkr_time_now() == before) {
        }
        EXPECT_TRUE(set->add(&c->cs));
        return c;
    }
};

TEST_F(QuickSet, ClaimsWhatAnEventNamesOnce)
{
    quick_set *set = make_set();
    ASSERT_NE(set, nullptr);
    // The default keep-alive of five seconds does not shorten the window, so the set uses its own
    // maximum.
    EXPECT_EQ(set->window(), quick_set::window_max);
    connection *quick = added(set);
    // Never sends anything: it shows at the end that all the traffic on the other connection left
    // it queued and untouched.
    connection *silent = added(set);
    EXPECT_EQ(quick->conn.sb_handle, nullptr) << "the worker lets go of it";
    EXPECT_TRUE(quick->cs.in_quick_epoll);
    EXPECT_EQ(set->count(), 2);

    uint64_t ev[2];
    EXPECT_EQ(set->ready(ev, 2, 0), 0) << "nothing was sent yet";
    quick->send_request();
    ASSERT_EQ(set->ready(ev, 2, 1000), 1);
    EXPECT_EQ(set->claim(ev[0]), &quick->cs);
    EXPECT_EQ(quick->cs.pub.state, VK_CS_READ_REQUEST);
    EXPECT_FALSE(timeout_entry_queued(&quick->cs.timeout));
    EXPECT_EQ(set->count(), 1);
    // The bytes are still unread in the socket, so a level-triggered registration would report
    // them again here. Getting nothing shows that only new arrivals are reported.
    EXPECT_EQ(set->ready(ev, 2, 0), 0) << "one event per request";

    // The next request comes while a worker still has the connection: its
    // event is noted, and the worker learns of it as it adds the
    // connection again, instead of waiting for an event already gone.
    quick->send_request();
    uint64_t next[2];
    ASSERT_EQ(set->ready(next, 2, 1000), 1);
    EXPECT_EQ(next[0], ev[0]) << "registered once, for the connection's stay";
    // The claim finds no connection to hand out, but it is not without effect: it leaves the note
    // that makes the next add answer ready_now.
    EXPECT_EQ(set->claim(next[0]), nullptr) << "not in the set";
    // Claiming moved the state to reading a request, so the test puts it back as a worker would
    // before adding the connection again.
    quick->cs.pub.state = VK_CS_KEEPALIVE_WAIT;
    EXPECT_EQ(set->add(&quick->cs), quick_set::ready_now);
    // Still only the silent one: with ready_now the connection was not put in the set and stays
    // with the worker that tried to add it.
    EXPECT_EQ(set->count(), 1);
    // Added again with nothing new: the set holds it, and the next
    // request's event claims it.
    EXPECT_EQ(set->add(&quick->cs), quick_set::taken);
    EXPECT_EQ(set->count(), 2);
    quick->send_request();
    ASSERT_EQ(set->ready(next, 2, 1000), 1);
    EXPECT_EQ(set->claim(next[0]), &quick->cs);
    EXPECT_EQ(set->count(), 1);
    // Forgotten, it is out of the epoll set and its slot is free.
    set->forget(&quick->cs);
    EXPECT_FALSE(quick->cs.in_quick_epoll);
    quick->send_request();
    // The client has just written, so an event would be waiting if the descriptor were still
    // registered.
    EXPECT_EQ(set->ready(next, 2, 0), 0);
    EXPECT_TRUE(timeout_entry_queued(&silent->cs.timeout));
    EXPECT_TRUE(child_.to_worker.empty());
    EXPECT_TRUE(child_.to_keepalive.empty());
}

// Each refusal is tried with everything else in order, so that only the condition named by the
// case can cause it. The bound on idle workers is strict: with 8 threads a quarter is 2, so 2 idle
// is refused and 3 is accepted.
TEST_F(QuickSet, RefusesWhatItShouldNotHold)
{
    struct Case {
        const char *name;
        vkr_interval_time keepalive;
        bool slow_client;
        bool stopping;
        uint32_t idle; // of 8 workers
        bool taken;
    };
    const Case cases[] = {
        {"quick client", 5 * VKR_USEC_PER_SEC, false, false, 8, true},
        {"slow client", 5 * VKR_USEC_PER_SEC, true, false, 8, false},
        {"child stopping", 5 * VKR_USEC_PER_SEC, false, true, 8, false},
        {"a quarter idle is not enough", 5 * VKR_USEC_PER_SEC, false, false, 2, false},
        {"more than a quarter idle", 5 * VKR_USEC_PER_SEC, false, false, 3, true},
        {"no keep-alive window", 0, false, false, 8, false},
    };
    for (const Case &c : cases) {
        child_.stopping = c.stopping;
        child_.idle = c.idle;
        quick_set *set = make_set(8, 4, 1, c.keepalive);
        ASSERT_NE(set, nullptr) << c.name;
        // Affordability looks at idle workers alone. In the stopping case all 8 are idle and it
        // still holds, so the refusal there has to come from add checking the child separately.
        EXPECT_EQ(set->affordable(), c.idle > 2) << c.name;
        connection *conn = make_connection();
        conn->cs.slow_client = c.slow_client;
        // Compared with a bool, so an accepted connection must give exactly 1 and a refused one 0;
        // ready_now would not pass for either.
        EXPECT_EQ(set->add(&conn->cs), c.taken) << c.name;
        EXPECT_EQ(set->count(), c.taken ? 1 : 0) << c.name;
        // A refusal must leave no trace, neither in the count nor in the timeout queue, as the
        // worker keeps the connection.
        EXPECT_EQ(timeout_entry_queued(&conn->cs.timeout), c.taken) << c.name;
    }

    // Eight slots per thread.
    child_.stopping = false;
    child_.idle = 8;
    // One thread gives 1 x 8 = 8 slots. With 8 idle the affordability rule cannot interfere, so
    // the ninth add fails for want of a slot.
    quick_set *small = make_set(1);
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(small->add(&make_connection()->cs)) << i;
    EXPECT_FALSE(small->add(&make_connection()->cs));
    EXPECT_EQ(small->count(), 8);
    EXPECT_EQ(make_set(8, 4, 1, 500)->window(), 500) << "never longer than the keep-alive";
}

TEST_F(QuickSet, ExpiresInCutOffOrderAndLetsGoOfTheDescriptor)
{
    quick_set *set = make_set();
    connection *first = added(set);
    connection *second = added(set);
    connection *third = added(set);
    // The cut-offs below only separate the connections if their expiry times strictly rise.
    ASSERT_LT(first->cs.timeout.expires_at, second->cs.timeout.expires_at);
    ASSERT_LT(second->cs.timeout.expires_at, third->cs.timeout.expires_at);

    set->expire(first->cs.timeout.expires_at); // exclusive
    EXPECT_TRUE(child_.to_keepalive.empty());
    // One past the second's time takes the first two. The third expires later, so at the earliest
    // at this very cut-off, which is exclusive, and it stays.
    set->expire(second->cs.timeout.expires_at + 1);
    EXPECT_EQ(child_.to_keepalive, (std::vector<conn_state_record *>{&first->cs, &second->cs}));
    EXPECT_EQ(set->count(), 1);
    for (connection *gone : {first, second}) {
        EXPECT_FALSE(gone->cs.in_quick_epoll);
        EXPECT_FALSE(timeout_entry_queued(&gone->cs.timeout));
        // Sent after the expiry, so that a descriptor left in the epoll set would show up in the
        // ready call below.
        gone->send_request();
    }
    uint64_t ev[2];
    EXPECT_EQ(set->ready(ev, 2, 0), 0) << "expired ones are out of the epoll set";
    third->send_request();
    ASSERT_EQ(set->ready(ev, 2, 1000), 1);
    EXPECT_EQ(set->claim(ev[0]), &third->cs);
}

// Three things decide where an expired connection goes: whether a request is already waiting,
// whether a worker takes it, and whether the child is stopping. Only one that stayed silent in a
// running child is marked slow, which would keep it out of the quick set later.
TEST_F(QuickSet, ExpiredConnectionsGoWhereTheirRequestIsServed)
{
    struct Case {
        const char *name;
        bool request_waiting;
        bool worker_takes;
        bool stopping;
        bool to_worker;
        int state; // as it leaves
        bool slow;
    };
    const Case cases[] = {
        {"silent: slow, to keep-alive", false, true, false, false, VK_CS_KEEPALIVE_WAIT, true},
        {"request waiting: to a worker", true, true, false, true, VK_CS_READ_REQUEST, false},
        {"request waiting, no worker: to keep-alive", true, false, false, false,
         VK_CS_KEEPALIVE_WAIT, false},
        {"stopping, silent: to keep-alive, not slow", false, true, true, false,
         VK_CS_KEEPALIVE_WAIT, false},
        {"stopping, request waiting: to keep-alive", true, true, true, false, VK_CS_KEEPALIVE_WAIT,
         false},
    };
    for (const Case &c : cases) {
        child_ = child_double{};
        child_.worker_takes = c.worker_takes;
        quick_set *set = make_set();
        connection *conn = added(set);
        if (c.request_waiting)
            conn->send_request();
        // Set only after the connection is in, because add refuses everything once the child is
        // stopping.
        child_.stopping = c.stopping;
        // Later than any expiry, so everything held leaves at once without waiting for the window
        // to pass.
        set->expire(forever);
        EXPECT_EQ(set->count(), 0) << c.name;
        EXPECT_EQ(child_.to_worker.size(), c.to_worker ? 1u : 0u) << c.name;
        EXPECT_EQ(child_.to_keepalive.size(), c.to_worker ? 0u : 1u) << c.name;
        EXPECT_EQ(conn->cs.pub.state, c.state) << c.name;
        EXPECT_EQ(conn->cs.slow_client, c.slow) << c.name;
    }
}

TEST_F(QuickSet, StaleEventsClaimNothing)
{
    quick_set *set = make_set();
    connection *expired = added(set);
    expired->send_request();
    uint64_t stale[2];
    ASSERT_EQ(set->ready(stale, 2, 1000), 1);
    // The event raced with an expiry: the connection went to a worker.
    set->expire(forever);
    ASSERT_EQ(child_.to_worker, (std::vector<conn_state_record *>{&expired->cs}));
    // The event was fetched before the expiry, so it still names the slot the connection had.
    EXPECT_EQ(set->claim(stale[0]), nullptr);

    // Its slot serves another connection now.
    connection *next = added(set);
    // The rest of the test depends on this reuse: only when both connections share a slot does the
    // stale event point at the wrong one, so that the generation has to tell them apart.
    EXPECT_EQ(next->cs.quick_slot, expired->cs.quick_slot);
    EXPECT_EQ(set->claim(stale[0]), nullptr);
    EXPECT_EQ(set->count(), 1);
    EXPECT_TRUE(timeout_entry_queued(&next->cs.timeout));
}

TEST_F(QuickSet, LeaderCapIsTheChildsShareOfTheProcessors)
{
    struct Case {
        int processors, children, cap;
    };
    // Processors divided by children, rounded down, with at least one: 8 / 3 gives 2 and 8 / 16
    // gives 0, raised to 1. Zero children count as one, and zero processors still allow one
    // leader.
    const Case cases[] = {
        {8, 1, 8}, {8, 0, 8}, {8, 3, 2}, {8, 8, 1}, {8, 16, 1}, {1, 1, 1}, {0, 1, 1},
    };
    for (const Case &c : cases) {
        quick_set *set = make_set(8, c.processors, c.children);
        EXPECT_EQ(set->leader_cap(), c.cap)
            << c.processors << " processors, " << c.children << " children";
    }
    // As the running children change.
    quick_set *set = make_set(8, 8, 4);
    EXPECT_EQ(set->leader_cap(), 2);
    set->set_children(1);
    EXPECT_EQ(set->leader_cap(), 8);
    set->set_children(3);
    EXPECT_EQ(set->leader_cap(), 2);
    EXPECT_GE(quick_set::processors_available(), 1);

    // By the connections held: rounded, at least one, at most every
    // processor; by the children when nothing is open, or when the child's
    // own count is not yet in the total.
    struct Share {
        int processors, children;
        uint64_t mine, total;
        int cap;
    };
    // Processors times mine over total, rounded to nearest: 2 x 52 / 62 is 1.68, so 2; 8 x 57 /
    // 100 is 4.56, so 5; 8 x 51 / 100 is 4.08, so 4. With none open, none of its own, or more of
    // its own than the total, the cap falls back on the children: 8 / 4 gives 2, and 2 / 4 gives
    // 0, raised to 1.
    const Share shares[] = {
        {2, 4, 52, 62, 2},  {2, 4, 8, 62, 1},    {2, 3, 40, 64, 1},  {8, 2, 57, 100, 5},
        {8, 2, 51, 100, 4}, {8, 2, 100, 100, 8}, {8, 3, 1, 1000, 1}, {8, 4, 0, 0, 2},
        {8, 4, 0, 50, 2},   {2, 4, 5, 3, 1},
    };
    for (const Share &c : shares) {
        // Made for one child, so the cap starts at all the processors and set_share has to bring
        // it down.
        quick_set *shared = make_set(8, c.processors, 1);
        shared->set_share(c.children, c.mine, c.total);
        EXPECT_EQ(shared->leader_cap(), c.cap) << c.processors << " processors, " << c.children
                                               << " children, " << c.mine << " of " << c.total;
    }
}

TEST_F(QuickSet, LeaderServesAndPassesOnWithinTheCap)
{
    struct Case {
        const char *name;
        int processors; // one child: the cap
        bool worker_takes;
        size_t served, passed_on;
    };
    // The running leader counts towards the cap. With a cap of 1 it has no room for another and
    // serves both; with 2 it may pass one on, provided a worker takes it.
    const Case cases[] = {
        {"cap reached by this leader: serves both", 1, true, 2, 0},
        {"room for another leader: passes one on", 2, true, 1, 1},
        {"room, but no idle worker: serves both", 2, false, 2, 0},
    };
    for (const Case &c : cases) {
        child_ = child_double{};
        child_.worker_takes = c.worker_takes;
        quick_set *set = make_set(8, c.processors, 1);
        connection *a = added(set);
        connection *b = added(set);
        // Both requests are sent before lead starts, so the leader finds two connections ready and
        // never has to wait.
        a->send_request();
        b->send_request();
        EXPECT_TRUE(set->needs_leader()) << c.name;
        leader_double leader;
        leader.set = set;
        // Returns once the set is empty. A connection passed on is only recorded by the double, so
        // no second leader starts.
        set->lead(leader.leader());
        EXPECT_EQ(leader.served.size(), c.served) << c.name;
        EXPECT_EQ(child_.to_worker.size(), c.passed_on) << c.name;
        EXPECT_TRUE(child_.to_keepalive.empty()) << c.name;
        EXPECT_EQ(leader.waits, 0) << c.name << ": nothing left to wait for";
        EXPECT_EQ(set->count(), 0) << c.name;
        EXPECT_FALSE(set->needs_leader()) << c.name;
    }
}

TEST_F(QuickSet, LeaderWaitsAWindowThenHandsTheSilentOver)
{
    // While it serves, this leader counts against the cap: another worker
    // may lead only within it.
    struct Case {
        int processors;
        bool another_leader_wanted;
    };
    // The silent connection is still in the set while the quick one is served, so another leader
    // would have work; whether one is wanted then depends on the cap alone, 1 or 2.
    for (const Case c : {Case{1, false}, Case{2, true}}) {
        child_ = child_double{};
        quick_set *set = make_set(8, c.processors, 1, 1000); // a 1 ms window
        connection *quick = added(set);
        connection *silent = added(set);
        quick->send_request();
        leader_double leader;
        leader.set = set;
        set->lead(leader.leader());
        EXPECT_EQ(leader.served, (std::vector<conn_state_record *>{&quick->cs})) << c.processors;
        EXPECT_EQ(leader.needs_leader_while_serving, (std::vector<bool>{c.another_leader_wanted}))
            << c.processors;
        // How often it waits within the window depends on timing, so only a lower bound is
        // checked.
        EXPECT_GE(leader.waits, 1) << c.processors;
        EXPECT_EQ(child_.to_keepalive, (std::vector<conn_state_record *>{&silent->cs}))
            << c.processors;
        EXPECT_TRUE(silent->cs.slow_client) << c.processors;
        EXPECT_FALSE(quick->cs.slow_client) << c.processors;
        EXPECT_EQ(set->count(), 0) << c.processors;
    }
}

TEST_F(QuickSet, LeaderGivesUpTheSetWhenWorkersGrowScarceOrTheChildStops)
{
    struct Case {
        const char *name;
        uint32_t idle;
        bool stopping, workers_exit;
    };
    const Case cases[] = {
        {"a quarter idle", 2, false, false},
        {"child stopping", 8, true, false},
        {"workers exiting", 8, false, true},
    };
    for (const Case &c : cases) {
        child_ = child_double{};
        quick_set *set = make_set();
        connection *ready = added(set);
        connection *silent = added(set);
        ready->send_request();
        // The conditions change after both adds, since add would refuse a connection with a
        // quarter idle or with the child stopping.
        child_.idle = c.idle;
        child_.stopping = c.stopping;
        child_.workers_exit = c.workers_exit;
        leader_double leader;
        leader.set = set;
        set->lead(leader.leader());
        EXPECT_TRUE(leader.served.empty()) << c.name;
        EXPECT_EQ(set->count(), 0) << c.name;
        // Which way each connection goes differs between the cases, so only the sum is checked:
        // neither may be lost or handed over twice.
        EXPECT_EQ(child_.to_worker.size() + child_.to_keepalive.size(), 2u) << c.name;
        // Reads as slow exactly when the child is not stopping: silence during a stop is not held
        // against the client.
        EXPECT_TRUE(silent->cs.slow_client != c.stopping) << c.name;
    }
}

} // namespace
