// Connections over real loopback sockets: the connection record, the
// network filters "CORE_IN" (every read mode) and "CORE" (vectored writes,
// sendfile, flush points, set-aside and write completion, aborts), the
// end-of-connection, end-of-request and error buckets, and lingering close.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "server_test_process.h"
#include "vk_connection.h"
#include "vk_hooks.h"
#include "vk_main.h"
#include "vk_module.h"

namespace {

using clock_type = std::chrono::steady_clock;

// Filled by log_request. A request's pool may already be destroyed when a test looks here, so
// entries are compared as pointers or counted, not dereferenced.
std::vector<vk_request *> logged;

int log_request(vk_request *r)
{
    logged.push_back(r);
    return VK_OK;
}

// Written bytes as the output filter reports them, one entry per write.
std::vector<vkr_off> writes;

// SetUp registers this under the name "vk_logio_add_bytes_out", which is how the output path finds
// it. The sizes of the entries therefore show how output was split into writes.
void count_write(vk_conn *, vkr_off bytes) { writes.push_back(bytes); }

// Worker statuses reported through the scoreboard functions.
struct status_report {
    int status;
    vk_request *request;
};
std::vector<status_report> statuses;
std::vector<vk_request *> counted;
// Switch behind extended_on: with 0 the end-of-request test expects nothing in counted, with 1 it
// expects one entry.
int extended = 0;

int record_status(vk_sb_handle *, int status, vk_request *r)
{
    statuses.push_back({status, r});
    return 0;
}
void record_count(vk_sb_handle *, vk_request *r) { counted.push_back(r); }
int extended_on() { return extended; }
// The initializers are positional: status, count, extended. A test that wants reports installs
// this before open, and TearDown takes it out again with a null pointer.
const vk_conn_scoreboard test_scoreboard = {record_status, record_count, extended_on};

// Pool cleanup that raises the bool passed as data. The flag must outlive the pool it is
// registered on, because destroying the pool writes through the pointer.
vkr_status mark_gone(void *data)
{
    *static_cast<bool *>(data) = true;
    return VKR_SUCCESS;
}

// The client end: a plain descriptor.
struct client {
    // The descriptor is owned by the fixture's client_fds, so copying a client is harmless and the
    // struct closes nothing itself.
    int fd = -1;

    void send_all(const std::string &data) const
    {
        size_t off = 0;
        while (off < data.size()) {
            // send may take just part of the data, hence the loop over off. MSG_NOSIGNAL turns a
            // write to a closed connection into an error return instead of a SIGPIPE that would
            // kill the test process.
            ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0) << strerror(errno);
            off += static_cast<size_t>(n);
        }
    }

    // Read until n bytes arrived, the peer closed, or the deadline passed.
    std::string read(size_t n, int timeout_ms = 10000) const
    {
        // The result can be shorter than n after a close, an error or the deadline, so callers
        // check what they got. With n = 0 it returns an empty string at once.
        std::string out;
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        char buf[65536];
        while (out.size() < n && clock_type::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            // Waiting in slices of 50 ms lets the loop look at the deadline even when no data
            // comes.
            if (::poll(&p, 1, 50) <= 0)
                continue;
            // The size is capped at what is still wanted, so bytes beyond n stay in the socket.
            // FlushPoints needs this: after reading the expected bytes, idle() must still be able
            // to see any surplus.
            ssize_t got = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (got <= 0)
                break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }

    // Nothing has arrived (loopback delivers a send at once).
    bool idle() const
    {
        char ch;
        // MSG_PEEK leaves an arrived byte in place for a later read. A closed peer makes recv
        // return 0, which does not count as idle.
        return ::recv(fd, &ch, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN;
    }

    // Poll until the peer has closed (0 from recv after any data).
    bool sees_close(int timeout_ms = 10000) const
    {
        // Data that comes before the end is read and thrown away. A reset counts as a close too,
        // while any other receive error or the deadline gives false.
        const auto deadline = clock_type::now() + std::chrono::milliseconds(timeout_ms);
        char buf[4096];
        while (clock_type::now() < deadline) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
            if (got == 0)
                return true;
            if (got < 0)
                return errno == ECONNRESET;
        }
        return false;
    }
};

// Both ends of one loopback connection. The server socket is kept beside the record so that a test
// can ask for its descriptor after a close and see that it has become negative.
struct connection {
    vk_conn *c = nullptr;
    vkr_socket *csd = nullptr;
    client peer;
};

// Every test gets its own process record, zeroed server and listening socket. The client and
// server ends live in the same thread unless a test starts another, so steps that could block need
// a thread or a nonblocking call.
class CoreNet : public ::testing::Test {
protected:
    vk_process process{};
    vk_server server{};
    vkr_socket *listener = nullptr;
    vkr_port port = 0;
    // Filled by connect_client and closed in TearDown. A test that closes its client itself must
    // clear this list, or TearDown would close a descriptor number that may by then belong to
    // something else.
    std::vector<int> client_fds;

    void SetUp() override
    {
        static const char *const argv[] = {"core_filters", nullptr};
        start_test_process(&process, argv);
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        // Setting up the modules may already have registered the core filters, so their hooks are
        // registered here only if the lookup finds no "CORE_IN".
        if (!vk_get_input_filter_handle("CORE_IN"))
            vk_core_filters_register_hooks(process.config_pool);
        vk_hook_log_transaction(log_request, nullptr, nullptr, VK_HOOK_MIDDLE);
        // This has to come before vk_run_optional_fn_retrieve below, where optional functions are
        // picked up. Registered later, count_write would not be found and writes would stay empty.
        vkr_dynamic_fn_register("vk_logio_add_bytes_out",
                                reinterpret_cast<vkr_opt_fn>(count_write));
        vk_run_optional_fn_retrieve();

        server.process = &process;
        server.log.log_level = VK_LOG_WARNING;
        // Ten seconds, also the value that the first test expects to find as the accepted socket's
        // timeout.
        server.timeout = 10 * VKR_USEC_PER_SEC;
        // These lists are globals that outlive a fixture, so entries from the previous test have
        // to go before this one counts its own.
        logged.clear();
        writes.clear();
        statuses.clear();
        counted.clear();
        extended = 0;

        vkr_sockaddr *sa = nullptr;
        // Port 0 lets the kernel choose a free port, so parallel runs do not collide. The chosen
        // number is read back from the bound socket below.
        ASSERT_EQ(vkr_sockaddr_info_get(&sa, "127.0.0.1", VKR_INET, 0, 0, process.pool),
                  VKR_SUCCESS);
        ASSERT_EQ(vkr_socket_create(&listener, VKR_INET, SOCK_STREAM, VKR_PROTO_TCP, process.pool),
                  VKR_SUCCESS);
        ASSERT_EQ(vkr_socket_bind(listener, sa), VKR_SUCCESS);
        ASSERT_EQ(vkr_socket_listen(listener, 16), VKR_SUCCESS);
        vkr_sockaddr *bound = nullptr;
        ASSERT_EQ(vkr_socket_addr_get(&bound, VKR_LOCAL, listener), VKR_SUCCESS);
        port = bound->port;
    }

    void TearDown() override
    {
        for (int fd : client_fds)
            ::close(fd);
        // The scoreboard setting is global. Left in place, it would make later tests record
        // statuses they did not ask for.
        vk_set_conn_scoreboard(nullptr);
        end_test_process(&process);
    }

    int connect_client(int rcvbuf)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        client_fds.push_back(fd);
        // The receive buffer is set before connect because TCP settles its window scaling during
        // the handshake. A value of 0 keeps the system default.
        if (rcvbuf)
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The kernel completes this connection from the listen backlog, so one thread can connect
        // here and accept afterwards in open.
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to)), 0);
        return fd;
    }

    // An accepted connection made by the hooks, as a worker makes it.
    connection open(int client_rcvbuf = 0, int server_sndbuf = 0, vk_sb_handle *sbh = nullptr)
    {
        connection conn;
        conn.peer.fd = connect_client(client_rcvbuf);
        // Each connection gets a pool of its own under the process pool. It holds the accepted
        // socket, the bucket allocator and whatever the hooks allocate from it.
        vkr_pool *ptrans = nullptr;
        vkr_pool_create(&ptrans, process.pool);
        EXPECT_EQ(vkr_socket_accept(&conn.csd, listener, ptrans), VKR_SUCCESS);
        // Set before the hooks run. Together with a small client buffer it lets fill_socket fill
        // the path with little data.
        if (server_sndbuf)
            vkr_socket_opt_set(conn.csd, VKR_SO_SNDBUF, server_sndbuf);
        // The connection id 7 is arbitrary but is checked by the first test, so the two must
        // change together.
        conn.c = vk_run_create_connection(ptrans, &server, conn.csd, 7, sbh,
                                          vkr_bucket_alloc_create(ptrans));
        EXPECT_NE(conn.c, nullptr);
        // Without a record there is nothing to hand to the pre-connection hooks. The failure is
        // already recorded, and the caller gets a connection whose c is null.
        if (conn.c) {
            EXPECT_EQ(vk_run_pre_connection(conn.c, conn.csd), VK_DONE);
        }
        return conn;
    }

    vkr_brigade *brigade(vk_conn *c) { return vkr_brigade_create(c->pool, c->bucket_allocator); }

    static void add(vkr_brigade *bb, const std::string &data)
    {
        // With a null free function the bucket takes its own copy of the bytes, so callers may
        // pass a temporary string, as several tests do.
        vkr_brigade_insert_tail(
            bb, vkr_bucket_heap_create(data.data(), data.size(), nullptr, bb->bucket_alloc));
    }
    static void add_flush(vkr_brigade *bb)
    {
        vkr_brigade_insert_tail(bb, vkr_bucket_flush_create(bb->bucket_alloc));
    }

    vk_request *request(vk_conn *c, bool *gone)
    {
        // The request's pool is a child of the connection's pool, so it can be destroyed alone, by
        // an end-of-request bucket, or together with the connection.
        vkr_pool *rp = nullptr;
        vkr_pool_create(&rp, c->pool);
        // All fields start as zero, and pool, conn and server alone are filled in. A hook that
        // needs more of the request would need it set here.
        auto *r = static_cast<vk_request *>(vkr_pcalloc(rp, sizeof(vk_request)));
        r->pool = rp;
        r->conn = c;
        r->server = &server;
        *gone = false;
        // mark_gone runs when the pool is destroyed, which is how tests learn that the request has
        // ended. *gone is reset first, so one flag can serve several requests in turn.
        vkr_pool_cleanup_register(rp, gone, mark_gone, vkr_pool_cleanup_null);
        return r;
    }

    // Pull through the connection's input chain; *data gets the bytes,
    // *eos whether an end-of-stream bucket came.
    vkr_status get(vk_conn *c, vk_input_mode mode, vkr_read_type_e block, vkr_off n,
                   std::string *data = nullptr, bool *eos = nullptr)
    {
        // The brigade is new for each call and destroyed at the end, so data that stays available
        // for the next call must be held by the filter itself.
        vkr_brigade *bb = brigade(c);
        // The status is kept and returned at the end, while the brigade is walked even after an
        // error. *data and *eos are therefore overwritten in either case, and an old value cannot
        // pass for a result.
        const vkr_status rv = vk_get_brigade(c->in_filters, bb, mode, block, n);
        std::string got;
        bool saw_eos = false;
        for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
             e = vkr_bucket_next(e)) {
            // An end-of-stream bucket carries no bytes, so it is noted and skipped instead of
            // being read.
            if (vkr_bucket_is_eos(e)) {
                saw_eos = true;
                continue;
            }
            const char *str;
            size_t len;
            EXPECT_EQ(vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ), VKR_SUCCESS);
            got.append(str, len);
        }
        vkr_brigade_destroy(bb);
        if (data)
            *data = got;
        if (eos)
            *eos = saw_eos;
        return rv;
    }

    // Fill the socket's send path until the kernel takes no more; returns
    // how many bytes that took.
    static size_t fill_socket(vkr_socket *csd)
    {
        // The junk goes to the raw descriptor, past the output filter. It therefore arrives ahead
        // of anything the filter holds, and the caller needs the total to find where the real
        // output begins.
        int fd = -1;
        vkr_os_sock_get(&fd, csd);
        const std::string junk(65536, 'j');
        size_t total = 0;
        // The bound keeps a send path that never fills from looping for ever: at most 10000 sends
        // of 65536 bytes, or 655,360,000 bytes.
        for (int i = 0; i < 10000; ++i) {
            // MSG_DONTWAIT makes this one call nonblocking without changing the mode of the
            // descriptor that the server code uses. A partial send is counted as far as it went.
            ssize_t n = ::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n < 0)
                break;
            total += static_cast<size_t>(n);
        }
        return total;
    }

    // Drain the peer while write completion sends what the filter holds.
    std::string complete_writes(connection &conn, size_t expect)
    {
        // One thread plays both ends: empty the peer's buffer, let the filter write into the room
        // that made, then wait for either side to be ready. The loop stops at expect bytes or
        // after 20 seconds, so callers check the size.
        std::string got;
        int fd = -1;
        vkr_os_sock_get(&fd, conn.csd);
        char buf[65536];
        const auto deadline = clock_type::now() + std::chrono::seconds(20);
        while (got.size() < expect && clock_type::now() < deadline) {
            ssize_t n;
            // Reading until nothing is left opens the receive window again. Without it the
            // server's socket would stay full and write completion could make no progress.
            while ((n = ::recv(conn.peer.fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0)
                got.append(buf, static_cast<size_t>(n));
            if (conn.c->output_pending) {
                // A null brigade adds no output and asks the filter to go on with what it has set
                // aside.
                EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, nullptr), VKR_SUCCESS);
            }
            // The server's socket is polled for writing just while output is pending. It is nearly
            // always writable once drained, so polling it without need would turn the wait into a
            // busy loop.
            pollfd p[2] = {{conn.peer.fd, POLLIN, 0}, {fd, POLLOUT, 0}};
            ::poll(p, conn.c->output_pending ? 2 : 1, 10);
        }
        return got;
    }
};

TEST_F(CoreNet, ConnectionRecordAndNetworkFilters)
{
    vk_set_conn_scoreboard(&test_scoreboard);
    // The handle is opaque to this test. The address of slot is all that counts, and the recording
    // functions above do not look behind it.
    int slot = 0;
    auto *sbh = reinterpret_cast<vk_sb_handle *>(&slot);
    connection conn = open(0, 0, sbh);
    vk_conn *c = conn.c;
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->local_ip_text, "127.0.0.1");
    EXPECT_STREQ(c->peer_ip_text, "127.0.0.1");
    EXPECT_EQ(c->local_address->port, port);
    EXPECT_EQ(c->home_server, &server);
    EXPECT_EQ(c->conn_id, 7);
    EXPECT_EQ(c->sb_handle, sbh);
    EXPECT_NE(c->notes, nullptr);
    EXPECT_EQ(vk_get_conn_socket(c), conn.csd);
    ASSERT_TRUE(c->in_filters && c->out_filters);
    EXPECT_STREQ(c->in_filters->type->name, "core_in");
    EXPECT_STREQ(c->out_filters->type->name, "core");
    // The input filter ends its chain: nothing lies below it but the socket.
    EXPECT_EQ(c->in_filters->next, nullptr);
    EXPECT_EQ(c->out_filters->request, nullptr);
    int32_t nodelay = 0;
    EXPECT_EQ(vkr_socket_opt_get(conn.csd, VKR_TCP_NODELAY, &nodelay), VKR_SUCCESS);
    EXPECT_EQ(nodelay, 1);
    vkr_interval_time timeout = 0;
    vkr_socket_timeout_get(conn.csd, &timeout);
    EXPECT_EQ(timeout, server.timeout);
    // Opening a connection reports a single status, before any byte has been read.
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, VK_SB_BUSY_READ);
}

TEST_F(CoreNet, ConnectionWithoutAPeerAddressIsRefused)
{
    vkr_pool *ptrans = nullptr;
    vkr_pool_create(&ptrans, process.pool);
    // A socket that was created but not connected has no peer address, and that is what makes
    // creating the record fail.
    vkr_socket *lonely = nullptr;
    ASSERT_EQ(vkr_socket_create(&lonely, VKR_INET, SOCK_STREAM, VKR_PROTO_TCP, ptrans),
              VKR_SUCCESS);
    // Whatever is logged about the expected failure is captured and dropped, which keeps it out of
    // the test output.
    testing::internal::CaptureStderr();
    vk_conn *c = vk_run_create_connection(ptrans, &server, lonely, 1, nullptr,
                                          vkr_bucket_alloc_create(ptrans));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(c, nullptr);
    // Starting from 0 makes the check meaningful: it passes only if the call stores a negative
    // descriptor, the sign of a closed socket.
    int fd = 0;
    vkr_os_sock_get(&fd, lonely);
    EXPECT_LT(fd, 0) << "the socket was left open";
}

TEST_F(CoreNet, ReadLineGivesOneLineAtATime)
{
    connection conn = open();
    // 9000 bytes and a LF give a first part of 8192 bytes without a line end, then 808 bytes and
    // the LF.
    const std::string long_line(9000, 'a');
    conn.peer.send_all("GET / HTTP/1.1\r\nHost: x\r\n\r\n" + long_line + "\n");
    std::string line;
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, "GET / HTTP/1.1\r\n");
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, "Host: x\r\n");
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, "\r\n");
    // A line longer than 8192 bytes comes in two parts.
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, std::string(8192, 'a'));
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, std::string(9000 - 8192, 'a') + "\n");
}

TEST_F(CoreNet, AWholeHeadIsLentOnceAndConsumedToTheByte)
{
    // The fixture's server is zeroed, so these limits would be 0 if they were not set here before
    // the head is scanned.
    server.limit_req_line = 8190;
    server.limit_req_fieldsize = 8190;
    server.limit_req_fields = 100;
    connection conn = open();
    // The head starts with an empty line, and this counts as part of it: 2 + 16 + 9 + 2 = 29 bytes
    // are lent.
    const std::string head = "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n";
    conn.peer.send_all(head + "GET /next");
    // The result is 0 when a whole head is waiting and 1 when more has to arrive. The scan comes
    // first because it is what makes the head available to vk_core_input_head.
    ASSERT_EQ(vk_request_head_pending(conn.c), 0);
    const char *data = nullptr;
    size_t len = 0;
    ASSERT_TRUE(vk_core_input_head(conn.c, &data, &len));
    EXPECT_EQ(std::string(data, len), head);
    EXPECT_FALSE(vk_core_input_head(conn.c, &data, &len)) << "lent once per scan";
    // Consuming exactly the 29 lent bytes leaves the 9 bytes of "GET /next" for the next reader.
    // Looking at the head alone does not move the input forward.
    ASSERT_EQ(vk_core_input_consume(conn.c, len), VKR_SUCCESS);
    std::string rest;
    EXPECT_EQ(get(conn.c, VK_READ_SPECULATIVE, VKR_NONBLOCK_READ, 100, &rest), VKR_SUCCESS);
    EXPECT_EQ(rest, "GET /next");

    // An incomplete head is not lent; a read after the scan takes it back.
    EXPECT_EQ(vk_request_head_pending(conn.c), 1);
    EXPECT_FALSE(vk_core_input_head(conn.c, &data, &len));
    conn.peer.send_all(" HTTP/1.1\r\n\r\n");
    ASSERT_EQ(vk_request_head_pending(conn.c), 0);
    // This read ends the loan, although it takes nothing away: the line read below still gets the
    // whole request line.
    EXPECT_EQ(get(conn.c, VK_READ_SPECULATIVE, VKR_NONBLOCK_READ, 1, &rest), VKR_SUCCESS);
    EXPECT_FALSE(vk_core_input_head(conn.c, &data, &len));
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &rest), VKR_SUCCESS);
    EXPECT_EQ(rest, "GET /next HTTP/1.1\r\n");
}

TEST_F(CoreNet, SpeculativeReadsLeaveTheDataInPlace)
{
    connection conn = open();
    conn.peer.send_all("GET /x HTTP/1.0\r\n");
    std::string got;
    // A blocking read is used first, so the data is known to have arrived before the nonblocking
    // one asks for it.
    EXPECT_EQ(get(conn.c, VK_READ_SPECULATIVE, VKR_BLOCK_READ, 1, &got), VKR_SUCCESS);
    EXPECT_EQ(got, "G");
    // Asking for more than is there gives what is there, still in place.
    EXPECT_EQ(get(conn.c, VK_READ_SPECULATIVE, VKR_NONBLOCK_READ, 1000, &got), VKR_SUCCESS);
    EXPECT_EQ(got, "GET /x HTTP/1.0\r\n");
    // The line comes complete, including the "G" that was already shown twice.
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &got), VKR_SUCCESS);
    EXPECT_EQ(got, "GET /x HTTP/1.0\r\n");
}

TEST_F(CoreNet, ReadBytesUpToTheCountThenEndOfStream)
{
    connection conn = open();
    conn.peer.send_all("hello world");
    std::string got;
    // Starting as true shows that the false found below was really written by the read.
    bool eos = true;
    EXPECT_EQ(get(conn.c, VK_READ_BYTES, VKR_BLOCK_READ, 5, &got, &eos), VKR_SUCCESS);
    EXPECT_EQ(got, "hello");
    EXPECT_FALSE(eos);
    // The count is an upper limit: asked for 100 bytes, the blocking read returns the 6 that are
    // there and does not wait for more.
    EXPECT_EQ(get(conn.c, VK_READ_BYTES, VKR_BLOCK_READ, 100, &got, &eos), VKR_SUCCESS);
    EXPECT_EQ(got, " world");
    ::shutdown(conn.peer.fd, SHUT_WR);
    // The end of the stream is told in two steps. The first read that meets it succeeds with an
    // end-of-stream bucket and no data, and reads after that return VKR_STATUS_EOF, whatever the
    // mode.
    EXPECT_EQ(get(conn.c, VK_READ_BYTES, VKR_BLOCK_READ, 100, &got, &eos), VKR_SUCCESS);
    EXPECT_EQ(got, "");
    EXPECT_TRUE(eos);
    EXPECT_EQ(get(conn.c, VK_READ_BYTES, VKR_BLOCK_READ, 100, &got, &eos), VKR_STATUS_EOF);
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0), VKR_STATUS_EOF);
}

TEST_F(CoreNet, NonBlockingReadsWithoutData)
{
    // Most modes answer an empty socket with success and an empty brigade. VK_READ_EAT_CRLF says
    // "again" instead, because its caller has to tell "nothing yet" from "a request has begun".
    struct {
        vk_input_mode mode;
        vkr_status expected;
    } cases[] = {
        {VK_READ_BYTES, VKR_SUCCESS}, {VK_READ_SPECULATIVE, VKR_SUCCESS},
        {VK_READ_LINE, VKR_SUCCESS},  {VK_READ_EAT_CRLF, VKR_STATUS_AGAIN},
        {VK_READ_INIT, VKR_SUCCESS},
    };
    connection conn = open();
    // All modes run on the same connection, so the test also shows that an empty read does not
    // leave the filter believing that the stream has ended.
    for (const auto &tc : cases) {
        // Preset to something other than the expected empty string, so the comparison shows that
        // the read produced no data.
        std::string got = "x";
        EXPECT_EQ(get(conn.c, tc.mode, VKR_NONBLOCK_READ, 10, &got), tc.expected) << tc.mode;
        EXPECT_EQ(got, "") << tc.mode;
    }
    // Data that arrives later is read in full.
    conn.peer.send_all("late\n");
    std::string line;
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, "late\n");
}

TEST_F(CoreNet, EatCrlfDropsLineEndsBeforeTheNextRequest)
{
    connection conn = open();
    conn.peer.send_all("\r\n\n\r\nGET / HTTP/1.0\r\n");
    // CRLF, a bare LF and CRLF, five bytes in all, are dropped. Success means that other data
    // follows them, and the line read finds that data untouched.
    EXPECT_EQ(get(conn.c, VK_READ_EAT_CRLF, VKR_NONBLOCK_READ, 0), VKR_SUCCESS);
    std::string line;
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, "GET / HTTP/1.0\r\n");

    // Line ends in a read of their own are dropped; nothing more yet.
    conn.peer.send_all("\r\n");
    // This one deadline serves both waiting loops of the test.
    const auto deadline = clock_type::now() + std::chrono::seconds(10);
    vkr_status rv;
    // Speculative reads wait until both bytes have arrived without taking them. If just the CR
    // were there, the next call would see a different case from the one under test.
    while ((rv = get(conn.c, VK_READ_SPECULATIVE, VKR_NONBLOCK_READ, 2, &line)) == VKR_SUCCESS &&
           line.size() < 2 && clock_type::now() < deadline) {
    }
    EXPECT_EQ(get(conn.c, VK_READ_EAT_CRLF, VKR_NONBLOCK_READ, 0), VKR_STATUS_AGAIN);
    // A CR that is not followed by LF is data.
    conn.peer.send_all("\rX\n");
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    EXPECT_EQ(line, "\rX\n");

    // Only line ends before the end of the stream: end of stream.
    conn.peer.send_all("\r\n\r\n");
    ::shutdown(conn.peer.fd, SHUT_WR);
    // "Again" is retried because the end of the stream may become visible later than the line ends
    // sent before it.
    while ((rv = get(conn.c, VK_READ_EAT_CRLF, VKR_NONBLOCK_READ, 0)) == VKR_STATUS_AGAIN &&
           clock_type::now() < deadline) {
    }
    EXPECT_EQ(rv, VKR_STATUS_EOF);
}

TEST_F(CoreNet, ExhaustiveReadTakesEverything)
{
    connection conn = open();
    conn.peer.send_all("first\nsecond\n");
    ::shutdown(conn.peer.fd, SHUT_WR);
    std::string line;
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0, &line), VKR_SUCCESS);
    bool eos = false;
    // An exhaustive read goes on until the stream ends, so the client must have shut down its
    // sending side first. Otherwise this blocking call would wait for more data.
    EXPECT_EQ(get(conn.c, VK_READ_EXHAUSTIVE, VKR_BLOCK_READ, 0, &line, &eos), VKR_SUCCESS);
    EXPECT_EQ(line, "second\n");
    EXPECT_TRUE(eos);
    // The end was already reported by the bucket above, so the next read gets the status instead.
    EXPECT_EQ(get(conn.c, VK_READ_BYTES, VKR_BLOCK_READ, 1), VKR_STATUS_EOF);
}

TEST_F(CoreNet, ReadErrorsAreReturned)
{
    connection conn = open();
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end,
    // so the server's read fails rather than seeing an end of stream.
    linger hard{1, 0};
    ::setsockopt(conn.peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(conn.peer.fd);
    client_fds.clear();
    // The system's error number comes back unchanged as the status.
    EXPECT_EQ(get(conn.c, VK_READ_LINE, VKR_BLOCK_READ, 0), ECONNRESET);
}

TEST_F(CoreNet, SmallBucketsGoOutInVectoredWritesOfSixteen)
{
    struct {
        int buckets;
        // Each piece, such as "piece-000|", is 10 bytes long, so a full write of 16 buckets is 160
        // bytes. 40 buckets make 16 + 16 + 8, hence 160, 160 and 80, and exactly 16 make one write
        // with no empty one after it.
        std::vector<vkr_off> writes;
    } cases[] = {{10, {10 * 10}}, {16, {160}}, {40, {160, 160, 80}}};
    for (const auto &tc : cases) {
        connection conn = open();
        // Emptied for each case, because the list is shared and would still hold the previous
        // case's writes.
        writes.clear();
        vkr_brigade *bb = brigade(conn.c);
        std::string expect;
        for (int i = 0; i < tc.buckets; ++i) {
            char piece[24];
            snprintf(piece, sizeof(piece), "piece-%03d|", i % 1000);
            add(bb, piece);
            expect += piece;
        }
        // The largest case has just 400 bytes, which the filter would hold back. The flush bucket
        // forces them out during the pass.
        add_flush(bb);
        EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
        EXPECT_EQ(conn.peer.read(expect.size()), expect);
        EXPECT_EQ(writes, tc.writes) << tc.buckets << " buckets";
        EXPECT_EQ(conn.c->output_pending, 0);
    }
}

// Each case passes one brigade to a peer that reads nothing (everything
// fits in the socket) and says how much goes out at once.
TEST_F(CoreNet, FlushPoints)
{
    struct step {
        // The parts a brigade is built from. size matters for data alone, and each eor step gets a
        // new request to end.
        enum { data, flush, eor } kind;
        size_t size;
    };
    struct {
        const char *what;
        // The sizes keep the reasons apart: six requests of 100 bytes make 600, far below 4096, so
        // it must be their number that sends them, while 4096 bytes go out with neither a flush
        // nor a request.
        std::vector<step> brigade;
        size_t sent; // bytes on the wire after the pass
        int pending; // output_pending after the pass
        // Requests logged straight after the pass. It stays 0 while their end-of-request buckets
        // are still held by the filter.
        size_t logged;
    } cases[] = {
        {"below 4 KiB stays", {{step::data, 3072}}, 0, 1, 0},
        {"a flush bucket sends", {{step::data, 3072}, {step::flush, 0}}, 3072, 0, 0},
        {"4 KiB go out without blocking", {{step::data, 4096}}, 4096, 0, 0},
        {"data after the flush point stays",
         {{step::data, 200}, {step::flush, 0}, {step::data, 100}},
         200,
         1,
         0},
        {"five finished requests wait",
         {{step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0}},
         0,
         1,
         0},
        {"six finished requests are written",
         {{step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0},
          {step::data, 100},
          {step::eor, 0}},
         600,
         0,
         6},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        connection conn = open();
        logged.clear();
        vkr_brigade *bb = brigade(conn.c);
        std::string expect;
        // Must have room for the largest number of eor steps in a case, at present six.
        bool gone[8] = {};
        int requests = 0;
        for (const step &s : tc.brigade) {
            if (s.kind == step::data) {
                // The offset of the piece serves as the seed, so pieces at different offsets
                // differ and a lost, repeated or swapped piece shows up in the comparison.
                std::string piece = random_bytes(s.size, static_cast<unsigned>(expect.size()));
                add(bb, piece);
                expect += piece;
            } else if (s.kind == step::flush) {
                add_flush(bb);
            } else {
                vk_request *r = request(conn.c, &gone[requests++]);
                vkr_brigade_insert_tail(bb, vk_bucket_eor_create(bb->bucket_alloc, r));
            }
        }
        EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
        // The filter takes everything out of the caller's brigade, even what it does not write
        // yet.
        EXPECT_TRUE(vkr_brigade_empty(bb));
        EXPECT_EQ(conn.c->output_pending, tc.pending);
        EXPECT_EQ(logged.size(), tc.logged);
        std::string got = tc.sent ? conn.peer.read(tc.sent) : "";
        EXPECT_EQ(got, expect.substr(0, tc.sent));
        // Works because read() above leaves surplus bytes in the socket.
        EXPECT_TRUE(conn.peer.idle()) << "more than expected was written";

        // Write completion sends the rest and ends the requests.
        EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, nullptr), VKR_SUCCESS);
        EXPECT_EQ(conn.c->output_pending, 0);
        // With 300 bytes passed and 200 sent, this reads the last 100. If everything went out at
        // once the count is 0 and both sides are empty.
        EXPECT_EQ(conn.peer.read(expect.size() - tc.sent), expect.substr(tc.sent));
        EXPECT_EQ(logged.size(), static_cast<size_t>(requests));
        for (int i = 0; i < requests; ++i)
            EXPECT_TRUE(gone[i]) << "request " << i << " was not destroyed";
    }
}

TEST_F(CoreNet, FlushPointsNameTheirReasonAtTrace6)
{
    struct {
        // The text that follows the fixed part of the log message. It is compared literally, so
        // rewording the message means changing it here too.
        const char *reason;
        // Each case trips one reason: 10 bytes are too few to cause a flush on their own, so there
        // the flush bucket or the six requests must be the cause, while the 70000 bytes come with
        // neither.
        size_t bytes;
        int requests;
        bool flush;
    } cases[] = {
        {"FLUSH bucket", 10, 0, true},
        {"THRESHOLD_MAX_BUFFER", 70000, 0, false},
        {"MAX_REQUESTS_IN_PIPELINE", 10, 6, false},
    };
    server.log.log_level = VK_LOG_TRACE6;
    for (const auto &tc : cases) {
        connection conn = open();
        vkr_brigade *bb = brigade(conn.c);
        add(bb, std::string(tc.bytes, 'd'));
        bool gone[6];
        for (int i = 0; i < tc.requests; ++i)
            vkr_brigade_insert_tail(
                bb, vk_bucket_eor_create(bb->bucket_alloc, request(conn.c, &gone[i])));
        if (tc.flush)
            add_flush(bb);
        std::string got;
        // The reader starts before the pass because the filter may block until the peer has taken
        // enough of the 70000 bytes. Read afterwards in the same thread, they could leave both
        // sides waiting.
        std::thread reader([&] { got = conn.peer.read(tc.bytes); });
        testing::internal::CaptureStderr();
        EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
        const std::string log = testing::internal::GetCapturedStderr();
        reader.join();
        EXPECT_EQ(got.size(), tc.bytes);
        EXPECT_NE(log.find(std::string("core_output_filter: flushing because of ") + tc.reason),
                  std::string::npos)
            << log;
    }
    // Below trace6 nothing is said.
    server.log.log_level = VK_LOG_TRACE5;
    connection conn = open();
    vkr_brigade *bb = brigade(conn.c);
    add(bb, "x");
    add_flush(bb);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("flushing"), std::string::npos);
}

TEST_F(CoreNet, DataOfUnknownLengthIsAFlushPoint)
{
    connection conn = open();
    vkr_file *in = nullptr, *out = nullptr;
    ASSERT_EQ(vkr_file_pipe_create(&in, &out, conn.c->pool), VKR_SUCCESS);
    size_t n = 6;
    ASSERT_EQ(vkr_file_write(out, "piped!", &n), VKR_SUCCESS);
    // Closing the write end gives the pipe an end. The filter must read the pipe to learn its
    // length, and would otherwise wait for more after the six bytes.
    vkr_file_close(out);
    vkr_brigade *bb = brigade(conn.c);
    add(bb, "head:");
    vkr_brigade_insert_tail(bb, vkr_bucket_pipe_create(in, bb->bucket_alloc));
    // No flush bucket was added and 11 bytes are far below 4 KiB, so they go out because of the
    // pipe bucket alone.
    EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
    EXPECT_EQ(conn.peer.read(11), "head:piped!");
    EXPECT_EQ(conn.c->output_pending, 0);
}

TEST_F(CoreNet, FileBucketsArriveByteForByte)
{
    struct {
        const char *what;
        // 1 MiB + 77 is 1,048,653 bytes, so the last part of the file does not fill a whole block.
        size_t size;
        bool sendfile;
    } cases[] = {
        {"large file by sendfile", (1u << 20) + 77, true},
        {"large file read into memory", (1u << 20) + 77, false},
        {"file below the sendfile size", 100, true},
    };
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        connection conn = open();
        const std::string content = random_bytes(tc.size, static_cast<unsigned>(tc.size));
        // A writable array, because the X characters are replaced with the name of the file that
        // is created.
        char path[] = "/tmp/vk_core_filters_XXXXXX";
        vkr_file *tmp = nullptr;
        ASSERT_EQ(vkr_file_mktemp(&tmp, path, 0, conn.c->pool), VKR_SUCCESS);
        size_t n = content.size();
        ASSERT_EQ(vkr_file_write_full(tmp, content.data(), n, nullptr), VKR_SUCCESS);
        vkr_file *file = nullptr;
        // This flag on the file handle is what allows sendfile. Without it the content has to be
        // read into memory.
        const int32_t flags = VKR_FOPEN_READ | (tc.sendfile ? VKR_FOPEN_SENDFILE_ENABLED : 0);
        // Opened a second time before the temporary handle is closed, so this descriptor keeps the
        // content reachable even if closing the other one removes the name.
        ASSERT_EQ(vkr_file_open(&file, path, flags, VKR_FPROT_OS_DEFAULT, conn.c->pool),
                  VKR_SUCCESS);
        vkr_file_close(tmp);

        vkr_brigade *bb = brigade(conn.c);
        add(bb, "HEAD\r\n");
        vkr_brigade_insert_file(bb, file, 0, static_cast<vkr_off>(tc.size), conn.c->pool);
        add(bb, "TAIL");
        add_flush(bb);
        const std::string expect = "HEAD\r\n" + content + "TAIL";
        std::string got;
        // The brigade ends in a flush, and a megabyte may not fit in the socket buffers, so the
        // peer has to read while the pass is running.
        std::thread reader([&] { got = conn.peer.read(expect.size(), 20000); });
        EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
        reader.join();
        EXPECT_EQ(got.size(), expect.size());
        // Compared as a bool so that a failure prints a short message and not a megabyte of random
        // bytes.
        EXPECT_TRUE(got == expect) << "the bytes differ";
        EXPECT_EQ(conn.c->output_pending, 0);
    }
}

// The peer reads nothing and the socket is full: what is passed is kept
// (in memory of its own, whatever happens to the source), and write
// completion delivers it once the peer reads.
TEST_F(CoreNet, UnwrittenOutputIsSetAsideUntilWriteCompletion)
{
    struct {
        const char *what;
        bool file;
    } cases[] = {{"transient data", false}, {"a file", true}};
    for (const auto &tc : cases) {
        SCOPED_TRACE(tc.what);
        // Small buffers on both sides, so that the path fills quickly and stays full while the
        // peer is not reading.
        connection conn = open(4096, 4096);
        logged.clear();
        // With no room left in the kernel, the filter cannot write the new output and has to keep
        // it.
        const size_t filled = fill_socket(conn.csd);
        ASSERT_GT(filled, 0u);
        const std::string content = random_bytes(tc.file ? (2u << 20) : 20000, 99);
        // The buckets point into this copy, which is overwritten after the pass, while content
        // stays as the reference for the comparison.
        std::string source = content;
        vkr_brigade *bb = brigade(conn.c);
        bool gone = false;
        vk_request *r = request(conn.c, &gone);
        if (tc.file) {
            char path[] = "/tmp/vk_core_filters_XXXXXX";
            vkr_file *tmp = nullptr;
            ASSERT_EQ(vkr_file_mktemp(&tmp, path, 0, conn.c->pool), VKR_SUCCESS);
            ASSERT_EQ(vkr_file_write_full(tmp, content.data(), content.size(), nullptr),
                      VKR_SUCCESS);
            // The file belongs to the request, which may end before it is sent.
            vkr_file *file = nullptr;
            ASSERT_EQ(vkr_file_open(&file, path, VKR_FOPEN_READ | VKR_FOPEN_SENDFILE_ENABLED,
                                    VKR_FPROT_OS_DEFAULT, r->pool),
                      VKR_SUCCESS);
            vkr_file_close(tmp);
            vkr_brigade_insert_file(bb, file, 0, static_cast<vkr_off>(content.size()), r->pool);
        } else {
            // Four buckets of 5000 bytes cover the 20000 exactly; the bucket length is fixed, so
            // the size must stay a multiple of it. A transient bucket refers to memory that is
            // valid just for the length of the call.
            for (size_t off = 0; off < source.size(); off += 5000)
                vkr_brigade_insert_tail(
                    bb, vkr_bucket_transient_create(source.data() + off, 5000, bb->bucket_alloc));
        }
        // The bucket stands behind the data, so the request, and with it the file opened in its
        // pool, must live until the bytes before it are written.
        vkr_brigade_insert_tail(bb, vk_bucket_eor_create(bb->bucket_alloc, r));
        // The pass returns success without waiting for room: a full socket is not an error, and
        // output_pending tells the caller to come back.
        EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
        EXPECT_EQ(conn.c->output_pending, 1);
        EXPECT_TRUE(logged.empty()) << "the request ended before its bytes were written";
        // Had the filter kept pointers into source, the peer would now receive X characters. In
        // the file case this changes nothing, as the bytes come from the file.
        source.assign(source.size(), 'X');

        std::string got = complete_writes(conn, filled + content.size());
        EXPECT_EQ(conn.c->output_pending, 0);
        ASSERT_EQ(got.size(), filled + content.size());
        // The junk was in the kernel before the pass, so it arrives first, and the real output
        // starts at offset filled.
        EXPECT_EQ(got.substr(0, filled), std::string(filled, 'j'));
        EXPECT_TRUE(got.substr(filled) == content) << "the bytes differ";
        EXPECT_EQ(logged.size(), 1u);
        EXPECT_TRUE(gone);
    }
}

TEST_F(CoreNet, AResetPeerAbortsTheConnection)
{
    connection conn = open();
    linger hard{1, 0};
    ::setsockopt(conn.peer.fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    ::close(conn.peer.fd);
    client_fds.clear();

    vkr_status rv = VKR_SUCCESS;
    // A write can still be accepted before the reset is noticed, so the test repeats until one
    // fails, with 50 tries as the limit.
    for (int i = 0; i < 50 && rv == VKR_SUCCESS; ++i) {
        vkr_brigade *bb = brigade(conn.c);
        add(bb, "data nobody reads");
        add_flush(bb);
        rv = vk_pass_brigade(conn.c->out_filters, bb);
    }
    // Which error comes first is left open. What counts is that the pass fails and marks the
    // connection as aborted.
    EXPECT_NE(rv, VKR_SUCCESS);
    EXPECT_EQ(conn.c->is_aborted, 1);

    // Later output is dropped at once, ending its requests.
    bool gone = false;
    vk_request *r = request(conn.c, &gone);
    vkr_brigade *bb = brigade(conn.c);
    add(bb, "more");
    vkr_brigade_insert_tail(bb, vk_bucket_eor_create(bb->bucket_alloc, r));
    // Even with an error the brigade is emptied, and the end-of-request bucket in it still logs
    // the request and destroys its pool. Otherwise requests would pile up on a dead connection.
    EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), ECONNABORTED);
    EXPECT_TRUE(vkr_brigade_empty(bb));
    EXPECT_EQ(logged.size(), 1u);
    EXPECT_TRUE(gone);
    EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, nullptr), ECONNABORTED);
}

TEST_F(CoreNet, EndOfRequestLogsOnceWhicheverGoesFirst)
{
    vk_set_conn_scoreboard(&test_scoreboard);
    int slot = 0;
    connection conn = open(0, 0, reinterpret_cast<vk_sb_handle *>(&slot));
    // Opening the connection reported a status of its own, so the list is emptied to leave those
    // of the end of the request.
    statuses.clear();

    // Dropped without being written.
    bool gone = false;
    vk_request *r = request(conn.c, &gone);
    vkr_bucket *eor = vk_bucket_eor_create(conn.c->bucket_allocator, r);
    EXPECT_TRUE(vkr_bucket_is_metadata(eor));
    EXPECT_EQ(eor->length, 0u);
    vkr_bucket *copy = nullptr;
    // A copy would be a second bucket that ends the same request, so copying is refused.
    EXPECT_EQ(vkr_bucket_copy(eor, &copy), VKR_STATUS_NOT_IMPLEMENTED);
    // Destroying the bucket is what ends the request: the log hook runs and the request's pool
    // goes, whether or not the bucket ever reached the network.
    vkr_bucket_destroy(eor);
    EXPECT_TRUE(gone);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], r);
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0].status, VK_SB_BUSY_LOG);
    EXPECT_EQ(statuses[0].request, r);
    EXPECT_TRUE(counted.empty()) << "counted without extended status";

    // The request pool goes first (with its parent); the bucket then
    // destroys nothing.
    extended = 1;
    r = request(conn.c, &gone);
    eor = vk_bucket_eor_create(conn.c->bucket_allocator, r);
    // The request is logged here, by the destruction of its pool, and the total rises from 1 to 2.
    // The bucket must then no longer point to the request, whose memory is gone.
    vkr_pool_destroy(r->pool);
    EXPECT_TRUE(gone);
    EXPECT_EQ(logged.size(), 2u);
    ASSERT_EQ(counted.size(), 1u);
    EXPECT_EQ(counted[0], r);
    vkr_bucket_destroy(eor);
    // Still 2: destroying the bucket afterwards neither logs again nor destroys the pool a second
    // time.
    EXPECT_EQ(logged.size(), 2u);
}

TEST_F(CoreNet, ErrorAndEndOfConnectionBuckets)
{
    connection conn = open();
    vkr_pool *p = conn.c->pool;
    // A local array, so that comparing addresses below can show whether the bucket made its own
    // copy.
    char text[] = "not here";
    vkr_bucket *e = vk_bucket_error_create(404, text, p, conn.c->bucket_allocator);
    ASSERT_TRUE(vk_bucket_is_error(e));
    EXPECT_TRUE(vkr_bucket_is_metadata(e));
    auto *rec = static_cast<vk_bucket_error *>(e->data);
    EXPECT_EQ(rec->status, 404);
    EXPECT_STREQ(rec->data, "not here");
    EXPECT_NE(rec->data, text) << "the text was not copied";
    const char *str = nullptr;
    // Starts as 1 so that the 0 expected below must come from the read.
    size_t len = 1;
    EXPECT_EQ(vkr_bucket_read(e, &str, &len, VKR_BLOCK_READ), VKR_SUCCESS);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(vkr_bucket_setaside(e, p), VKR_STATUS_NOT_IMPLEMENTED);
    vkr_bucket *copy = nullptr;
    ASSERT_EQ(vkr_bucket_copy(e, &copy), VKR_SUCCESS);
    EXPECT_EQ(copy->data, e->data);
    // The copy shares the record and does not duplicate it. Two buckets hold it now, and
    // destroying the first must leave it readable through the second.
    EXPECT_EQ(rec->refcount.refcount, 2);
    vkr_bucket_destroy(e);
    EXPECT_EQ(static_cast<vk_bucket_error *>(copy->data)->status, 404);
    vkr_bucket_destroy(copy);

    vkr_bucket *eoc = vk_bucket_eoc_create(conn.c->bucket_allocator);
    EXPECT_TRUE(vk_bucket_is_eoc(eoc));
    EXPECT_TRUE(vkr_bucket_is_metadata(eoc));
    EXPECT_EQ(vkr_bucket_read(eoc, &str, &len, VKR_BLOCK_READ), VKR_SUCCESS);
    EXPECT_EQ(len, 0u);
    vkr_bucket_destroy(eoc);

    // Buffered output goes out with the end-of-connection flush.
    vkr_brigade *bb = brigade(conn.c);
    add(bb, "goodbye");
    EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
    // Seven bytes are below the size that is sent without a flush, so nothing has arrived yet, and
    // the data seen below is due to vk_flush_conn.
    EXPECT_TRUE(conn.peer.idle());
    EXPECT_EQ(vk_flush_conn(conn.c), VKR_SUCCESS);
    EXPECT_EQ(conn.peer.read(7), "goodbye");
}

TEST_F(CoreNet, StartingALingeringClose)
{
    vk_set_conn_scoreboard(&test_scoreboard);
    int slot = 0;
    auto *sbh = reinterpret_cast<vk_sb_handle *>(&slot);

    // Output is flushed and the socket half-closed: the peer sees the end.
    connection conn = open(0, 0, sbh);
    // Drops the status from opening, so that statuses[0] is the first one reported by the close.
    statuses.clear();
    vkr_brigade *bb = brigade(conn.c);
    add(bb, "last words");
    EXPECT_EQ(vk_pass_brigade(conn.c->out_filters, bb), VKR_SUCCESS);
    // 0 means that the peer's remaining data still has to be drained. 1, as in the two cases
    // below, means that nothing is left to do.
    EXPECT_EQ(vk_start_lingering_close(conn.c), 0);
    EXPECT_EQ(conn.peer.read(10), "last words");
    EXPECT_TRUE(conn.peer.sees_close());
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses[0].status, VK_SB_CLOSING);
    int fd = -1;
    vkr_os_sock_get(&fd, conn.csd);
    EXPECT_GE(fd, 0) << "the socket must stay open to be drained";

    // An aborted connection is closed at once.
    connection aborted = open();
    aborted.c->is_aborted = 1;
    // There is no flush or half-close for an aborted connection, so the descriptor is already
    // negative when the call returns.
    EXPECT_EQ(vk_start_lingering_close(aborted.c), 1);
    vkr_os_sock_get(&fd, aborted.csd);
    EXPECT_LT(fd, 0);

    // No socket, nothing to do.
    vk_conn bare{};
    EXPECT_EQ(vk_start_lingering_close(&bare), 1);
}

TEST_F(CoreNet, LingeringCloseEndsWhenThePeerCloses)
{
    connection conn = open();
    // vk_lingering_close blocks while it drains, so the client has to act from another thread. Its
    // junk must be read and thrown away by the server.
    std::thread peer([&] {
        conn.peer.send_all("trailing junk");
        // The peer closes only after it has seen the server's half-close, and that close is what
        // ends the drain.
        EXPECT_TRUE(conn.peer.sees_close());
        ::close(conn.peer.fd);
    });
    vk_lingering_close(conn.c);
    peer.join();
    // The thread has already closed the descriptor, so TearDown must not close it again.
    client_fds.clear();
    int fd = 0;
    vkr_os_sock_get(&fd, conn.csd);
    EXPECT_LT(fd, 0);
}

TEST_F(CoreNet, LingeringCloseStopsAPeerThatKeepsSending)
{
    connection conn = open();
    // Has to be in the notes before the close starts. This peer does not stop by itself, so the
    // draining must be ended by a limit of its own.
    vkr_table_setn(conn.c->notes, "short-lingering-close", "1");
    std::atomic<bool> stop{false};
    std::atomic<bool> refused{false};
    std::thread peer([&] {
        const std::string chunk(1024, 'z');
        // A backstop against hanging: if the server were still draining after 30 seconds, the
        // thread would end with refused still false and the test would fail.
        const auto deadline = clock_type::now() + std::chrono::seconds(30);
        while (!stop && clock_type::now() < deadline) {
            // Waiting for room in slices of 50 ms keeps the thread from blocking for long, so it
            // can check its deadline between sends.
            pollfd p{conn.peer.fd, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            if (::send(conn.peer.fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) < 0) {
                refused = true;
                return;
            }
        }
    });
    vk_lingering_close(conn.c);
    int fd = 0;
    vkr_os_sock_get(&fd, conn.csd);
    EXPECT_LT(fd, 0);
    // The peer's sends fail once the socket is gone.
    peer.join();
    stop = true;
    EXPECT_TRUE(refused);
}

} // namespace
