// The scoreboard: its size and binary layout, bounds of the accessors,
// shared memory seen by a forked child, clearing on a hard restart, the
// named segment, status updates with the extended-status texts (never a
// password), counting finished requests and finding a child by pid.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "vk_connection.h"
#include "vk_hooks.h"
#include "vk_http.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_scoreboard.h"

namespace {

// What the processing module answers.
int server_limit = 16;
int thread_limit = 64;
int slots_used = 0;
int max_children = 0;
int generation = 0;

int fake_query(int code, int *result, vkr_status *rv)
{
    *rv = VKR_SUCCESS;
    switch (code) {
    case VK_MQ_SERVER_LIMIT:
        *result = server_limit;
        break;
    case VK_MQ_THREAD_LIMIT:
        *result = thread_limit;
        break;
    case VK_MQ_SLOTS_USED:
        *result = slots_used;
        break;
    case VK_MQ_MAX_CHILDREN:
        *result = max_children;
        break;
    case VK_MQ_GENERATION:
        *result = generation;
        break;
    default:
        *rv = VKR_STATUS_NOT_IMPLEMENTED;
    }
    return VK_OK;
}

vkr_off logio_bytes = -1;
vkr_off fake_logio(const vk_conn *) { return logio_bytes; }

class Scoreboard : public ::testing::Test {
protected:
    vkr_pool *pool = nullptr;
    vkr_pool *sb_pool = nullptr;
    std::string root;

    void SetUp() override
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        vkr_pool_create(&sb_pool, pool);
        vkr_hook_global_pool = pool;
        vk_hook_mpm_query(fake_query, nullptr, nullptr, VK_HOOK_MIDDLE);
        vkr_hook_sort_all();
        server_limit = 16;
        thread_limit = 64;
        slots_used = 0;
        max_children = 0;
        generation = 0;
        logio_bytes = -1;
        vk_extended_status = 0;
        vk_mod_status_reqtail = 0;
        vk_scoreboard_fname = nullptr;
        char templ[] = "/tmp/vk_sb_XXXXXX";
        root = mkdtemp(templ);
        vk_server_root = root.c_str();
    }

    void TearDown() override
    {
        vkr_pool_destroy(sb_pool); // destroys the scoreboard
        vkr_hook_deregister_all();
        vkr_pool_destroy(pool);
        vkr_hook_global_pool = nullptr;
        std::string cmd = "rm -rf " + root;
        ASSERT_EQ(system(cmd.c_str()), 0);
    }

    void create(int type = VK_SB_NOT_SHARED)
    {
        ASSERT_EQ(vk_create_scoreboard(sb_pool, type), VK_OK);
    }
};

// A request as the HTTP layer leaves it, over a connection to port 8080.
struct fake_request {
    vk_conn conn{};
    vk_server server{};
    vk_request r{};

    fake_request(vkr_pool *p, const char *line, const char *uri, const char *method = "GET")
    {
        conn.pool = p;
        conn.peer_ip_text = vkr_pstrdup(p, "192.0.2.7");
        conn.peer_host = vkr_pstrdup(p, "");
        vkr_sockaddr_info_get(&conn.local_address, "127.0.0.1", VKR_INET, 8080, 0, p);
        server.host_name = vkr_pstrdup(p, "www.example.test");
        r.pool = p;
        r.conn = &conn;
        r.server = &server;
        r.request_line = line ? vkr_pstrdup(p, line) : nullptr;
        r.method = method;
        r.method_number = VK_M_GET;
        r.protocol = vkr_pstrdup(p, "HTTP/1.1");
        r.client_ip = conn.peer_ip_text;
        if (uri)
            vkr_uri_parse(p, uri, &r.parsed_uri);
    }
};

TEST_F(Scoreboard, SizeAndLayoutFollowTheLimits)
{
    EXPECT_EQ(vk_calc_scoreboard_size(), 254488u); // 24 + 16 * 32 + 16 * 64 * 248
    server_limit = 3;
    thread_limit = 5;
    EXPECT_EQ(vk_calc_scoreboard_size(), 24u + 3 * 32 + 3 * 5 * 248);
    create();
    const auto *base = reinterpret_cast<const char *>(vk_get_scoreboard_global());
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(vk_get_scoreboard_global()->max_children, 3);
    EXPECT_EQ(vk_get_scoreboard_global()->max_threads, 5);
    EXPECT_EQ(vk_get_scoreboard_global()->live_generation, 0);
    EXPECT_GT(vk_get_scoreboard_global()->created_at, 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(reinterpret_cast<const char *>(vk_get_scoreboard_process(i)) - base, 24 + i * 32)
            << i;
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(reinterpret_cast<const char *>(vk_get_scoreboard_worker_from_indexes(i, j)) -
                          base,
                      24 + 3 * 32 + (i * 5 + j) * 248)
                << i << "," << j;
    }
}

TEST_F(Scoreboard, AccessorsRefuseSlotsOutsideTheLimits)
{
    EXPECT_EQ(vk_get_scoreboard_global(), nullptr);
    EXPECT_EQ(vk_get_scoreboard_process(0), nullptr);
    create();
    const struct {
        int child, thread;
        bool exists;
    } cases[] = {{0, 0, true},   {15, 63, true}, {16, 0, false},
                 {0, 64, false}, {-1, 0, false}, {0, -1, false}};
    for (const auto &c : cases)
        EXPECT_EQ(vk_get_scoreboard_worker_from_indexes(c.child, c.thread) != nullptr, c.exists)
            << c.child << "," << c.thread;
    EXPECT_EQ(vk_get_scoreboard_process(16), nullptr);
    EXPECT_EQ(vk_get_scoreboard_process(-1), nullptr);
    EXPECT_EQ(vk_get_scoreboard_worker(nullptr), nullptr);
    EXPECT_EQ(vk_update_child_status(nullptr, VK_SB_READY, nullptr), -1);
    EXPECT_EQ(vk_update_child_status_from_conn(nullptr, VK_SB_READY, nullptr), -1);
    EXPECT_EQ(vk_update_child_status_from_indexes(-1, 0, VK_SB_READY, nullptr), -1);
    vk_sb_handle *outside = nullptr;
    vk_create_sb_handle(&outside, pool, 0, 64);
    EXPECT_EQ(vk_update_child_status(outside, VK_SB_READY, nullptr), -1);
}

TEST_F(Scoreboard, SharedSegmentIsSeenByAForkedChildAndClearedOnAHardRestart)
{
    create(VK_SB_SHARED);
    vk_scoreboard_global *global = vk_get_scoreboard_global();
    vk_get_scoreboard_process(2)->child_pid = 4242;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child writes its own records, as a worker would.
        vk_get_scoreboard_worker_from_indexes(2, 7)->state = VK_SB_BUSY_READ;
        vk_get_scoreboard_process(2)->open_conns = 9;
        _exit(vk_get_scoreboard_process(2)->child_pid == 4242 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(vk_get_scoreboard_worker_from_indexes(2, 7)->state, VK_SB_BUSY_READ);
    EXPECT_EQ(vk_get_scoreboard_process(2)->open_conns, 9u);

    global->live_generation = 3;
    const vkr_time first_created = global->created_at;
    create(VK_SB_SHARED);
    EXPECT_EQ(vk_get_scoreboard_global(), global); // the same segment
    EXPECT_GE(global->created_at, first_created);
    EXPECT_EQ(global->max_children, 16);
    EXPECT_EQ(vk_get_scoreboard_process(2)->child_pid, 0);
    EXPECT_EQ(vk_get_scoreboard_worker_from_indexes(2, 7)->state, VK_SB_DEAD);

    vkr_pool_clear(sb_pool);
    EXPECT_FALSE(vk_exists_scoreboard_image());
    EXPECT_EQ(vk_get_conn_scoreboard(), nullptr);
}

TEST_F(Scoreboard, NamedSegmentReplacesAStaleFileAndIsRemovedAtTheEnd)
{
    const std::string path = root + "/sb";
    FILE *stale = fopen(path.c_str(), "w");
    ASSERT_NE(stale, nullptr);
    fputs("left behind", stale);
    fclose(stale);
    vk_scoreboard_fname = "sb";
    create(VK_SB_SHARED);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(static_cast<size_t>(st.st_size), vk_calc_scoreboard_size());
    vkr_pool_clear(sb_pool);
    EXPECT_NE(stat(path.c_str(), &st), 0);
}

TEST_F(Scoreboard, NamedSegmentInAMissingDirectoryFails)
{
    vk_scoreboard_fname = "no/such/dir/sb";
    EXPECT_EQ(vk_create_scoreboard(sb_pool, VK_SB_SHARED), 500);
    EXPECT_FALSE(vk_exists_scoreboard_image());
}

TEST_F(Scoreboard, StartingToReadyRecordsTheIndexAndGeneration)
{
    create();
    generation = 4;
    vk_sb_handle *sbh = nullptr;
    vk_create_sb_handle(&sbh, pool, 3, 5);
    EXPECT_EQ(vk_update_child_status(sbh, VK_SB_STARTING, nullptr), VK_SB_DEAD);
    EXPECT_EQ(vk_update_child_status(sbh, VK_SB_READY, nullptr), VK_SB_STARTING);
    EXPECT_EQ(vk_get_scoreboard_worker(sbh)->global_index, 3 * 64 + 5);
    EXPECT_EQ(vk_get_scoreboard_process(3)->child_generation, 4);
    // Without ExtendedStatus nothing else is kept.
    EXPECT_EQ(vk_get_scoreboard_worker(sbh)->last_change, 0);
}

TEST_F(Scoreboard, ExtendedStatusKeepsTheTextsAndClearsCounters)
{
    create();
    vk_extended_status = 1;
    fake_request req(pool, "GET /index.html HTTP/1.1", "/index.html");
    vk_sb_handle *sbh = nullptr;
    vk_create_sb_handle(&sbh, pool, 1, 2);
    vk_scoreboard_worker *ws = vk_get_scoreboard_worker(sbh);
    ws->conn_requests = 5;
    ws->conn_bytes_sent = 50;
    ws->child_requests = 7;
    ws->child_bytes = 70;

    vk_update_child_status(sbh, VK_SB_BUSY_WRITE, &req.r);
    EXPECT_GT(ws->last_change, 0);
    EXPECT_STREQ(ws->client_text, "192.0.2.7");
    EXPECT_STREQ(ws->request_text, "GET /index.html HTTP/1.1");
    EXPECT_STREQ(ws->vhost_text, "www.example.test:8080");
    EXPECT_EQ(ws->conn_requests, 5);
    // Cut to the field as "%s:%d" would be, the port first to go.
    req.server.host_name = vkr_pstrdup(pool, "a-rather-long-name.example.test");
    vk_update_child_status(sbh, VK_SB_BUSY_WRITE, &req.r);
    EXPECT_STREQ(ws->vhost_text, "a-rather-long-name.example.test");
    req.server.host_name = vkr_pstrdup(pool, "name-of-28-characters.test.x");
    vk_update_child_status(sbh, VK_SB_BUSY_WRITE, &req.r);
    EXPECT_STREQ(ws->vhost_text, "name-of-28-characters.test.x:80");
    req.server.host_name = vkr_pstrdup(pool, "www.example.test");

    vk_update_child_status_from_conn(sbh, VK_SB_READY, &req.conn);
    EXPECT_STREQ(ws->client_text, "192.0.2.7");
    EXPECT_STREQ(ws->request_text, "");
    EXPECT_STREQ(ws->vhost_text, "");
    EXPECT_EQ(ws->conn_requests, 0);
    EXPECT_EQ(ws->conn_bytes_sent, 0);
    EXPECT_EQ(ws->child_requests, 7u);

    vk_update_child_status_from_indexes(1, 2, VK_SB_DEAD, nullptr);
    EXPECT_EQ(ws->child_requests, 0u);
    EXPECT_EQ(ws->child_bytes, 0);
}

TEST_F(Scoreboard, RequestTextIsCutAndNeverShowsAPassword)
{
    create();
    vk_extended_status = 1;
    const std::string long_path = "/" + std::string(85, 'a') + "/tail-end";
    const std::string long_line = "GET " + long_path + " HTTP/1.1"; // 108 characters
    const struct {
        const char *name;
        const char *line;
        const char *uri;
        bool reqtail;
        bool http09;
        std::string expected;
    } cases[] = {
        {"head of a long line", long_line.c_str(), long_path.c_str(), false, false,
         long_line.substr(0, 63)},
        {"tail of a long line", long_line.c_str(), long_path.c_str(), true, false,
         long_line.substr(long_line.size() - 63)},
        {"short line with tail", "GET / HTTP/1.0", "/", true, false, "GET / HTTP/1.0"},
        {"no request line", nullptr, nullptr, false, false, "NULL"},
        {"password", "GET http://joe:secret@example.test/x HTTP/1.1",
         "http://joe:secret@example.test/x", false, false,
         "GET http://joe@example.test/x HTTP/1.1"},
        {"password in 0.9", "GET http://joe:secret@example.test/x",
         "http://joe:secret@example.test/x", false, true, "GET http://joe@example.test/x"},
    };
    for (const auto &c : cases) {
        vk_mod_status_reqtail = c.reqtail;
        fake_request req(pool, c.line, c.uri);
        req.r.simple_response = c.http09;
        vk_update_child_status_from_indexes(0, 0, VK_SB_BUSY_READ, &req.r);
        EXPECT_EQ(vk_get_scoreboard_worker_from_indexes(0, 0)->request_text, c.expected) << c.name;
    }
}

TEST_F(Scoreboard, FinishedRequestsAreCounted)
{
    vkr_hook_deregister_all(); // forgets optional functions too
    vk_hook_mpm_query(fake_query, nullptr, nullptr, VK_HOOK_MIDDLE);
    vkr_hook_sort_all();
    create();
    vk_sb_handle *sbh = nullptr;
    vk_create_sb_handle(&sbh, pool, 0, 1);
    vk_scoreboard_worker *ws = vk_get_scoreboard_worker(sbh);

    fake_request get(pool, "GET / HTTP/1.1", "/");
    get.r.bytes_sent = 100;
    vk_increment_counts(sbh, &get.r);
    fake_request head(pool, "HEAD / HTTP/1.1", "/", "HEAD");
    head.r.bytes_sent = 100;
    vk_increment_counts(sbh, &head.r);
    EXPECT_EQ(ws->total_requests, 2u);
    EXPECT_EQ(ws->child_requests, 2u);
    EXPECT_EQ(ws->conn_requests, 2);
    EXPECT_EQ(ws->total_bytes, 100);
    EXPECT_EQ(ws->child_bytes, 100);
    EXPECT_EQ(ws->conn_bytes_sent, 100);
    vk_increment_counts(nullptr, &get.r); // nothing to count into

    // A byte-counting module knows better, HEAD or not.
    vkr_pool_clear(sb_pool);
    vkr_dynamic_fn_register("vk_logio_get_last_bytes", reinterpret_cast<vkr_opt_fn>(fake_logio));
    create();
    ws = vk_get_scoreboard_worker(sbh);
    logio_bytes = 321;
    vk_increment_counts(sbh, &head.r);
    EXPECT_EQ(ws->total_bytes, 321);
}

TEST_F(Scoreboard, ChildrenAreFoundInEverySlotInUse)
{
    create();
    vk_get_scoreboard_process(1)->child_pid = 1001;
    vk_get_scoreboard_process(5)->child_pid = 1005;
    vkr_proc in_high_slot{};
    in_high_slot.pid = 1005;
    vkr_proc low{};
    low.pid = 1001;
    vkr_proc absent{};
    absent.pid = 2000;
    // A graceful restart lowered the child limit to 2 while an old child
    // still runs in slot 5.
    max_children = 2;
    slots_used = 6;
    EXPECT_EQ(vk_find_child_by_pid(&in_high_slot), 5);
    EXPECT_EQ(vk_find_child_by_pid(&low), 1);
    EXPECT_EQ(vk_find_child_by_pid(&absent), -1);
    slots_used = 5; // slot 5 no longer in use
    EXPECT_EQ(vk_find_child_by_pid(&in_high_slot), -1);
    slots_used = 1000; // never beyond the server limit
    EXPECT_EQ(vk_find_child_by_pid(&in_high_slot), 5);
}

TEST_F(Scoreboard, RequestTimesArePhaseStamps)
{
    create();
    vk_sb_handle *sbh = nullptr;
    vk_create_sb_handle(&sbh, pool, 2, 3);
    vk_scoreboard_worker *ws = vk_get_scoreboard_worker(sbh);
    vk_time_process_request(sbh, 3);
    EXPECT_EQ(ws->request_began, 0);
    EXPECT_EQ(ws->request_ended, 0);
    vk_time_process_request(sbh, VK_START_PREQUEST);
    EXPECT_GT(ws->request_began, 0);
    EXPECT_EQ(ws->request_ended, 0);
    vk_time_process_request(sbh, VK_STOP_PREQUEST);
    EXPECT_GE(ws->request_ended, ws->request_began);
    vk_time_process_request(nullptr, VK_START_PREQUEST);
    vk_sb_handle *negative = nullptr;
    vk_create_sb_handle(&negative, pool, -1, 0);
    vk_time_process_request(negative, VK_START_PREQUEST);
}

TEST_F(Scoreboard, ConnectionsReportThroughTheScoreboard)
{
    EXPECT_EQ(vk_get_conn_scoreboard(), nullptr);
    create();
    const vk_conn_scoreboard *sb = vk_get_conn_scoreboard();
    ASSERT_NE(sb, nullptr);
    vk_sb_handle *sbh = nullptr;
    vk_create_sb_handle(&sbh, pool, 0, 0);
    EXPECT_EQ(sb->update_child_status(sbh, VK_SB_CLOSING, nullptr), VK_SB_DEAD);
    EXPECT_EQ(vk_get_scoreboard_worker(sbh)->state, VK_SB_CLOSING);
    EXPECT_EQ(sb->extended_status(), 0);
    vk_extended_status = 1;
    EXPECT_EQ(sb->extended_status(), 1);
}

} // namespace
