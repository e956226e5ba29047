// Sockets over loopback in every timeout mode, vectored writes, sendfile,
// connect and accept modes, options, address parsing and lookups, subnets.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "vkr_file_io.h"
#include "vkr_network_io.h"
#include "vkr_poll.h"
#include "vkr_pools.h"

namespace {

// Gives each test its own pool, which its sockets and addresses are allocated from, so most tests
// leave sockets open and let TearDown release them. The helpers build loopback connections. Those
// that return a value check with EXPECT, because ASSERT can only be used in a function returning
// void. An ASSERT that fails inside a helper ends just that helper, and the calling test goes on.
struct Net : ::testing::Test {
    vkr_pool *pool = nullptr;

    void SetUp() override
    {
        ASSERT_EQ(vkr_initialize(), VKR_SUCCESS);
        ASSERT_EQ(vkr_pool_create(&pool, nullptr), VKR_SUCCESS);
    }
    void TearDown() override
    {
        // The pool goes before the runtime is shut down, since the pool was created after
        // vkr_initialize and its cleanups still belong to the runtime.
        vkr_pool_destroy(pool);
        vkr_terminate();
    }

    // The port is in host order. The result lives in the fixture's pool and needs no release. A
    // failed lookup is recorded along with the host text, but the pointer is still returned, so
    // callers can receive nullptr.
    vkr_sockaddr *addr(const char *host, vkr_port port, int family = VKR_INET)
    {
        vkr_sockaddr *sa = nullptr;
        EXPECT_EQ(vkr_sockaddr_info_get(&sa, host, family, port, 0, pool), VKR_SUCCESS) << host;
        return sa;
    }

    /* A listening socket on 127.0.0.1 with a kernel-chosen port. */
    vkr_socket *listener(vkr_port *port)
    {
        vkr_socket *s = nullptr;
        EXPECT_EQ(vkr_socket_create(&s, VKR_INET, SOCK_STREAM, VKR_PROTO_TCP, pool), VKR_SUCCESS);
        EXPECT_EQ(vkr_socket_opt_set(s, VKR_SO_REUSEADDR, 1), VKR_SUCCESS);
        // Binding to port 0 lets the kernel pick a free port, so tests that run at the same time
        // do not collide. The number exists only after the bind, which is why it is read back from
        // the socket's local address below.
        EXPECT_EQ(vkr_socket_bind(s, addr("127.0.0.1", 0)), VKR_SUCCESS);
        // The backlog is what lets connected() run on a single thread: the kernel completes a
        // client's connection and queues it before anybody calls accept.
        EXPECT_EQ(vkr_socket_listen(s, 16), VKR_SUCCESS);
        vkr_sockaddr *local = nullptr;
        EXPECT_EQ(vkr_socket_addr_get(&local, VKR_LOCAL, s), VKR_SUCCESS);
        *port = local->port;
        EXPECT_NE(*port, 0);
        return s;
    }

    /* A connected pair: client and the server side accepted from lsn. */
    void connected(vkr_socket *lsn, vkr_port port, vkr_socket **client, vkr_socket **server)
    {
        ASSERT_EQ(vkr_socket_create(client, VKR_INET, SOCK_STREAM, VKR_PROTO_TCP, pool),
                  VKR_SUCCESS);
        // A new socket blocks by default, so this returns once the connection is established. The
        // accept that follows then picks it up from the listener's queue. With the two calls
        // swapped, a blocking accept would wait for a client that never comes.
        ASSERT_EQ(vkr_socket_connect(*client, addr("127.0.0.1", port)), VKR_SUCCESS);
        ASSERT_EQ(vkr_socket_accept(server, lsn, pool), VKR_SUCCESS);
    }

    // The listener is not handed back and stays open until the pool is destroyed. Tests that need
    // to change the listener first call listener() and connected() themselves.
    void pair(vkr_socket **client, vkr_socket **server)
    {
        vkr_port port = 0;
        vkr_socket *lsn = listener(&port);
        connected(lsn, port, client, server);
    }
};

// The descriptor still belongs to the vkr_socket. Callers use it to ask the kernel about its state
// and must not close it.
int fd_of(vkr_socket *s)
{
    vkr_os_sock fd = -1;
    EXPECT_EQ(vkr_os_sock_get(&fd, s), VKR_SUCCESS);
    return fd;
}

// Reads the flag from the kernel instead of asking the runtime, so a test can tell whether a
// timeout change really reached the descriptor.
bool fd_nonblocking(vkr_socket *s) { return (fcntl(fd_of(s), F_GETFL) & O_NONBLOCK) != 0; }

// Queries getsockopt directly, going around anything the runtime remembers about the socket. Tests
// compare this value with what vkr_socket_opt_get reports. It fits options whose value is an int.
int kernel_opt(vkr_socket *s, int level, int name)
{
    int v = -1;
    socklen_t len = sizeof(v);
    EXPECT_EQ(getsockopt(fd_of(s), level, name, &v, &len), 0);
    return v;
}

/* Read until the peer closes, with a bounded number of reads. */
std::string read_all(vkr_socket *s)
{
    std::string out;
    char buf[65536];
    // The bound makes a stream that never ends finish as a failed comparison instead of a hang. On
    // a blocking socket a single read can still wait, so the peer has to close or shut down for
    // this to return.
    for (int i = 0; i < 100000; i++) {
        size_t len = sizeof(buf);
        vkr_status rv = vkr_socket_recv(s, buf, &len);
        // The bytes are appended before the status is looked at, so data delivered together with a
        // final status is kept. This relies on recv setting len to 0 when it has nothing;
        // otherwise the untouched buffer size would add garbage.
        out.append(buf, len);
        if (rv != VKR_SUCCESS)
            break;
    }
    return out;
}

void send_all(vkr_socket *s, const std::string &data)
{
    size_t off = 0;
    // A send may accept less than it was offered, so the loop moves on by the count reported in
    // len. A send that makes no progress uses up the bound, and the final size check then reports
    // it.
    for (int i = 0; i < 100000 && off < data.size(); i++) {
        size_t len = data.size() - off;
        ASSERT_EQ(vkr_socket_send(s, data.data() + off, &len), VKR_SUCCESS);
        off += len;
    }
    ASSERT_EQ(off, data.size());
}

// Makes repeatable text in which shifted or lost blocks show up. Stepping by 7 visits all 26
// letters before repeating, and i / 253 moves the sequence on by one letter every 253 bytes. With
// seed 3, index 0 gives 'd', index 1 gives 'k' and index 253 gives 'h'; without the extra shift
// index 253 would give 'g'.
std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++)
        s[i] = static_cast<char>('a' + (i * 7 + seed + i / 253) % 26);
    return s;
}

TEST_F(Net, BlockingEchoAndEndOfStream)
{
    vkr_socket *client = nullptr, *server = nullptr;
    pair(&client, &server);
    vkr_interval_time t = 0;
    ASSERT_EQ(vkr_socket_timeout_get(server, &t), VKR_SUCCESS);
    // A negative timeout means wait without limit, and it is what a new connection starts with. It
    // goes together with a descriptor that is not in non-blocking mode.
    EXPECT_LT(t, 0);
    EXPECT_FALSE(fd_nonblocking(server));

    send_all(client, "hello");
    char buf[16];
    // len is the buffer's capacity on the way in and the number of bytes read on the way out, so
    // it has to be set again before every recv.
    size_t len = sizeof(buf);
    ASSERT_EQ(vkr_socket_recv(server, buf, &len), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "hello");
    send_all(server, "world!");
    len = sizeof(buf);
    ASSERT_EQ(vkr_socket_recv(client, buf, &len), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "world!");

    // Addresses on both ends agree.
    vkr_sockaddr *client_local = nullptr, *server_remote = nullptr, *server_local = nullptr;
    ASSERT_EQ(vkr_socket_addr_get(&client_local, VKR_LOCAL, client), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_addr_get(&server_remote, VKR_REMOTE, server), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_addr_get(&server_local, VKR_LOCAL, server), VKR_SUCCESS);
    // The port is compared separately because vkr_sockaddr_equal looks at the address and not at
    // the port.
    EXPECT_EQ(client_local->port, server_remote->port);
    EXPECT_TRUE(vkr_sockaddr_equal(client_local, server_remote));
    char ip[64];
    ASSERT_EQ(vkr_sockaddr_ip_getbuf(ip, sizeof(ip), server_local), VKR_SUCCESS);
    EXPECT_STREQ(ip, "127.0.0.1");

    int eof = -1;
    ASSERT_EQ(vkr_socket_atreadeof(server, &eof), VKR_SUCCESS);
    EXPECT_EQ(eof, 0);
    // Only the write side is closed. The server sees the end of the stream while the client socket
    // itself stays open.
    ASSERT_EQ(vkr_socket_shutdown(client, VKR_SHUTDOWN_WRITE), VKR_SUCCESS);
    // The end of the stream may take a moment to arrive, so the question is repeated. With 1000
    // rounds of at most 10 ms each, the loop gives up after about ten seconds.
    for (int i = 0; i < 1000 && eof == 0; i++) {
        struct pollfd p = {fd_of(server), POLLIN, 0};
        // A closed stream also counts as readable, so poll wakes as soon as the end arrives. Its
        // result can be ignored because atreadeof is asked again either way.
        poll(&p, 1, 10);
        ASSERT_EQ(vkr_socket_atreadeof(server, &eof), VKR_SUCCESS);
    }
    EXPECT_EQ(eof, 1);
    len = sizeof(buf);
    EXPECT_EQ(vkr_socket_recv(server, buf, &len), VKR_STATUS_EOF);
    EXPECT_EQ(len, 0u);
}

TEST_F(Net, TimeoutZeroNeverWaits)
{
    vkr_socket *client = nullptr, *server = nullptr;
    pair(&client, &server);
    ASSERT_EQ(vkr_socket_timeout_set(server, 0), VKR_SUCCESS);
    // A timeout of 0 and the non-blocking option are one setting seen from two sides: changing the
    // timeout must change both the descriptor flag and what VKR_SO_NONBLOCK reports.
    EXPECT_TRUE(fd_nonblocking(server));
    int32_t on = -1;
    ASSERT_EQ(vkr_socket_opt_get(server, VKR_SO_NONBLOCK, &on), VKR_SUCCESS);
    EXPECT_EQ(on, 1);

    char buf[16];
    size_t len = sizeof(buf);
    EXPECT_TRUE(vkr_status_is_eagain(vkr_socket_recv(server, buf, &len)));
    EXPECT_EQ(len, 0u);

    // Fill the peer's window: a send that cannot go on says "try again".
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_SO_SNDBUF, 4096), VKR_SUCCESS);
    std::string chunk(65536, 'x');
    vkr_status rv = VKR_SUCCESS;
    // Nobody reads from the client, so the send and receive buffers fill up and a send must
    // eventually be refused. The bound of 10000 chunks of 65536 bytes caps the attempt at 625 MiB.
    for (int i = 0; i < 10000 && rv == VKR_SUCCESS; i++) {
        len = chunk.size();
        rv = vkr_socket_send(server, chunk.data(), &len);
    }
    EXPECT_TRUE(vkr_status_is_eagain(rv)) << rv;
    // A send that moves some bytes reports success with a shorter len, and the loop goes on. Only
    // a send that moves none returns the try-again status, so len must be 0 here.
    EXPECT_EQ(len, 0u);

    // Back to blocking.
    ASSERT_EQ(vkr_socket_timeout_set(server, -1), VKR_SUCCESS);
    EXPECT_FALSE(fd_nonblocking(server));
    ASSERT_EQ(vkr_socket_opt_get(server, VKR_SO_NONBLOCK, &on), VKR_SUCCESS);
    EXPECT_EQ(on, 0);
}

TEST_F(Net, PositiveTimeoutWaitsThenTimesOut)
{
    vkr_socket *client = nullptr, *server = nullptr;
    pair(&client, &server);
    // Timeouts are in microseconds throughout the runtime's socket calls, so 50000 is 50 ms and 10
    // * 1000000 further down is ten seconds.
    constexpr vkr_interval_time wait = 50000; /* 50 ms */
    ASSERT_EQ(vkr_socket_timeout_set(server, wait), VKR_SUCCESS);
    // A positive timeout also puts the descriptor in non-blocking mode. The waiting therefore
    // cannot happen inside the kernel's read call, which would ignore the limit.
    EXPECT_TRUE(fd_nonblocking(server));

    char buf[16];
    size_t len = sizeof(buf);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(vkr_socket_recv(server, buf, &len), VKR_STATUS_TIMEOUT);
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound is strict, since returning early would break the promise of the timeout. The
    // upper bound is very loose, so a busy machine does not fail the test while an endless wait
    // still would be noticed.
    EXPECT_GE(waited, std::chrono::microseconds(wait));
    EXPECT_LT(waited, std::chrono::seconds(30));
    EXPECT_EQ(len, 0u);

    // Data that arrives during the wait is read.
    std::thread writer([&] {
        // The short sleep makes it likely that recv is already waiting when the data arrives. The
        // test does not depend on it: data that arrives first is read just the same.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        send_all(client, "late");
    });
    ASSERT_EQ(vkr_socket_timeout_set(server, 10 * 1000000), VKR_SUCCESS);
    len = sizeof(buf);
    EXPECT_EQ(vkr_socket_recv(server, buf, &len), VKR_SUCCESS);
    writer.join();
    EXPECT_EQ(std::string(buf, len), "late");

    // A send into a full window times out too.
    ASSERT_EQ(vkr_socket_timeout_set(server, wait), VKR_SUCCESS);
    std::string chunk(65536, 'y');
    vkr_status rv = VKR_SUCCESS;
    // The sends that fit return at once. The first one that finds no room waits the full 50 ms and
    // ends the loop with the timeout status, not with the try-again status that a timeout of 0
    // gives.
    for (int i = 0; i < 10000 && rv == VKR_SUCCESS; i++) {
        len = chunk.size();
        rv = vkr_socket_send(server, chunk.data(), &len);
    }
    EXPECT_EQ(rv, VKR_STATUS_TIMEOUT);
}

TEST_F(Net, SendvWritesEveryEntryInOrder)
{
    vkr_socket *client = nullptr, *server = nullptr;
    pair(&client, &server);
    std::vector<std::string> parts;
    std::vector<struct iovec> vec;
    std::string expect;
    // The entries grow from 1 byte to 1456 bytes in steps of 97, so their boundaries fall at
    // uneven places in the stream.
    for (int i = 0; i < 16; i++)
        parts.push_back(pattern(static_cast<size_t>(1 + i * 97), static_cast<unsigned>(i)));
    parts[5].clear(); // an empty entry in the middle
    for (auto &p : parts) {
        // The entry points into the string's own storage. That is why vec is filled in a second
        // loop after the last push_back: growing parts could move the strings and leave earlier
        // entries pointing at old memory.
        vec.push_back({p.data(), p.size()});
        expect += p;
    }
    size_t len = 0;
    ASSERT_EQ(vkr_socket_sendv(client, vec.data(), static_cast<int32_t>(vec.size()), &len),
              VKR_SUCCESS);
    // len is the sum over all entries. The 16 lengths add up to 11656, and clearing entry 5 takes
    // away its 486 bytes, which leaves 11170.
    EXPECT_EQ(len, expect.size());
    // Closing the sender is what ends read_all on the other side, since the server socket has no
    // timeout.
    ASSERT_EQ(vkr_socket_close(client), VKR_SUCCESS);
    EXPECT_EQ(read_all(server), expect);
}

TEST_F(Net, SendvMoreIsPushedByTheNextSend)
{
    vkr_socket *client = nullptr, *server = nullptr;
    pair(&client, &server);
    ASSERT_EQ(vkr_socket_opt_set(client, VKR_TCP_NODELAY, 1), VKR_SUCCESS);
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n";
    std::string body = pattern(5000, 7);
    struct iovec vec[1] = {{head.data(), head.size()}};
    size_t len = 0;
    // Tells the runtime that more data follows, so the head may be held back for a while. It still
    // counts as sent: len reports its full size at once.
    ASSERT_EQ(vkr_socket_sendv_more(client, vec, 1, &len), VKR_SUCCESS);
    EXPECT_EQ(len, head.size());
    len = body.size();
    ASSERT_EQ(vkr_socket_send(client, body.data(), &len), VKR_SUCCESS);
    EXPECT_EQ(len, body.size());
    // Both arrive, in order, while the sender stays open.
    ASSERT_EQ(vkr_socket_timeout_set(server, vkr_time_from_sec(5)), VKR_SUCCESS);
    std::string got;
    char buf[8192];
    // The client is still open, so there is no end of stream to wait for and the loop counts bytes
    // instead. If the head were never pushed out, the five-second timeout would fail the recv and
    // end the test.
    while (got.size() < head.size() + body.size()) {
        size_t n = sizeof buf;
        ASSERT_EQ(vkr_socket_recv(server, buf, &n), VKR_SUCCESS);
        got.append(buf, n);
    }
    EXPECT_EQ(got, head + body);
    // A missing vector with a negative count must be refused as an argument error before anything
    // is sent.
    EXPECT_EQ(vkr_socket_sendv_more(client, nullptr, -1, &len), EINVAL);
}

TEST_F(Net, SendfileSendsHeadersFileRangeAndTrailers)
{
    char path[] = "/tmp/vkr_sendfile_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The name is removed at once, and the open descriptor keeps the contents alive. No file is
    // left behind in /tmp even when a later assertion ends the test early.
    unlink(path);
    const std::string body = pattern(300000, 3);
    // The write leaves the descriptor's position at the end of the file. The sends below still
    // begin where their offset argument says, so the position must play no part in them.
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    vkr_file *file = nullptr;
    ASSERT_EQ(vkr_os_file_put(&file, &fd, VKR_FOPEN_READ, pool), VKR_SUCCESS);

    std::string h1 = "HTTP/1.1 200 OK\r\n", h2 = "Content-Type: text/plain\r\n\r\n";
    std::string t1 = "\r\n--trailer--\r\n";
    struct iovec headers[2] = {{h1.data(), h1.size()}, {h2.data(), h2.size()}};
    struct iovec trailers[1] = {{t1.data(), t1.size()}};
    vkr_hdtr hdtr = {headers, 2, trailers, 1};

    struct Case {
        const char *name;
        vkr_off offset;
        size_t len;      /* asked: 0 means to the end */
        size_t file_len; /* expected bytes of the file */
        bool with_hdtr;
    };
    // In the third case the file holds 300000 bytes and the offset is 299000, so a length of 0
    // must give the last 1000 bytes. The last case passes no header structure at all, which has to
    // work as well.
    const Case cases[] = {
        {"whole file", 0, 0, body.size(), true},
        {"range", 1000, 50000, 50000, true},
        {"to the end from an offset", 299000, 0, 1000, true},
        {"no headers or trailers", 17, 4096, 4096, false},
    };
    for (const Case &c : cases) {
        vkr_socket *client = nullptr, *server = nullptr;
        pair(&client, &server);
        ASSERT_EQ(vkr_socket_opt_set(server, VKR_TCP_NODELAY, 1), VKR_SUCCESS);
        std::string got;
        // The reader has to run alongside the send. The server socket blocks, and if nobody
        // drained the client, a transfer larger than the socket buffers would never finish.
        std::thread reader([&] { got = read_all(client); });
        // Both values are passed by pointer and the call writes the byte count to len, so they are
        // copied from the constant table entry.
        vkr_off offset = c.offset;
        size_t len = c.len;
        vkr_status rv =
            vkr_socket_sendfile(server, file, c.with_hdtr ? &hdtr : nullptr, &offset, &len, 0);
        int32_t nopush = -1, nodelay = -1;
        // The options are read before the close, because they describe the state that sendfile
        // leaves on a live socket.
        vkr_socket_opt_get(server, VKR_TCP_NOPUSH, &nopush);
        vkr_socket_opt_get(server, VKR_TCP_NODELAY, &nodelay);
        vkr_socket_close(server);
        // The close above gives the reader its end of stream, so the join can finish. The join
        // comes before the first ASSERT because leaving the scope with a running std::thread would
        // terminate the program, and because got may only be read once the thread is done.
        reader.join();
        ASSERT_EQ(rv, VKR_SUCCESS) << c.name;
        std::string expect = body.substr(static_cast<size_t>(c.offset), c.file_len);
        if (c.with_hdtr)
            expect = h1 + h2 + expect + t1;
        // The count covers headers, file bytes and trailers together. For the range case that is
        // 17 + 28 + 50000 + 15 = 50060.
        EXPECT_EQ(len, expect.size()) << c.name;
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing hundreds of thousands of
        // characters; the size is enough to start from.
        EXPECT_TRUE(got == expect) << c.name << ": got " << got.size() << " bytes";
        // sendfile leaves the offset as it was given. A caller that continues a partial transfer
        // has to advance it from len.
        EXPECT_EQ(offset, c.offset) << c.name;
        // Uncorked afterwards, with no-delay back on.
        EXPECT_EQ(nopush, 0) << c.name;
        EXPECT_EQ(nodelay, 1) << c.name;
    }
    close(fd);
}

TEST_F(Net, SendfileReportsPartialProgressWithoutBlocking)
{
    char path[] = "/tmp/vkr_sendfile_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    // Eight MiB is meant to be far more than the two socket buffers take while nobody reads, so
    // the first non-blocking call has to stop partway.
    const std::string body = pattern(8 << 20, 5);
    ASSERT_EQ(write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    vkr_file *file = nullptr;
    ASSERT_EQ(vkr_os_file_put(&file, &fd, VKR_FOPEN_READ, pool), VKR_SUCCESS);

    vkr_socket *client = nullptr, *server = nullptr;
    pair(&client, &server);
    ASSERT_EQ(vkr_socket_timeout_set(server, 0), VKR_SUCCESS);
    vkr_off offset = 0;
    size_t len = body.size();
    // Running out of room after some bytes have gone is a success with a smaller len. The
    // try-again status is kept for a call that could send nothing.
    ASSERT_EQ(vkr_socket_sendfile(server, file, nullptr, &offset, &len, 0), VKR_SUCCESS);
    EXPECT_GT(len, 0u);
    EXPECT_LT(len, body.size());
    size_t sent = len;
    vkr_status rv = VKR_SUCCESS;
    for (int i = 0; i < 1000 && rv == VKR_SUCCESS; i++) {
        // The next piece starts at the total sent so far, because the call does not move the
        // offset itself. Adding len after each call, including the last one with 0, keeps sent
        // equal to the bytes the kernel accepted.
        offset = static_cast<vkr_off>(sent);
        len = body.size() - sent;
        rv = vkr_socket_sendfile(server, file, nullptr, &offset, &len, 0);
        sent += len;
    }
    EXPECT_TRUE(vkr_status_is_eagain(rv)) << rv;
    EXPECT_EQ(len, 0u);

    // The reader gets exactly the prefix that was reported as sent.
    vkr_socket_close(server);
    // Data already accepted by the kernel is still delivered after the server closes, followed by
    // the end of the stream. Reading only now is fine for that reason, and it proves that the
    // reported counts were exact.
    EXPECT_TRUE(read_all(client) == body.substr(0, sent));

    // Asking for more than the file holds is an error, not a silent success.
    vkr_socket *c2 = nullptr, *s2 = nullptr;
    pair(&c2, &s2);
    std::string got;
    std::thread reader([&] { got = read_all(c2); });
    // The range starts 10 bytes before the end and asks for 100. The 10 bytes that exist are sent
    // and counted, and the end-of-file status tells the caller that the other 90 were not there.
    offset = static_cast<vkr_off>(body.size() - 10);
    len = 100;
    EXPECT_EQ(vkr_socket_sendfile(s2, file, nullptr, &offset, &len, 0), VKR_STATUS_EOF);
    EXPECT_EQ(len, 10u);
    vkr_socket_close(s2);
    reader.join();
    EXPECT_EQ(got, body.substr(body.size() - 10));
    close(fd);
}

TEST_F(Net, ConnectWithoutWaitingThenCompletes)
{
    vkr_port port = 0;
    vkr_socket *lsn = listener(&port);
    vkr_socket *client = nullptr;
    ASSERT_EQ(vkr_socket_create(&client, VKR_INET, SOCK_STREAM, VKR_PROTO_TCP, pool), VKR_SUCCESS);
    // Setting this option before the connect is what lets the connect return without waiting for
    // the handshake.
    ASSERT_EQ(vkr_socket_opt_set(client, VKR_SO_NONBLOCK, 1), VKR_SUCCESS);
    vkr_sockaddr *sa = addr("127.0.0.1", port);
    vkr_status rv = vkr_socket_connect(client, sa);
    // On loopback the connection may be complete at once or still in progress, and both are valid.
    // Only the second case has to wait.
    if (rv == EINPROGRESS) {
        vkr_pollfd pfd{};
        pfd.p = pool;
        pfd.desc_type = VKR_POLL_SOCKET;
        pfd.desc.s = client;
        // A connecting socket becomes writable when the attempt ends, whether it worked or not.
        // Writability alone is therefore no proof of success.
        pfd.reqevents = VKR_POLLOUT;
        int32_t n = 0;
        ASSERT_EQ(vkr_poll(&pfd, 1, &n, 10 * 1000000), VKR_SUCCESS);
        ASSERT_EQ(n, 1);
        // The repeated connect with the same address collects the outcome of the attempt that was
        // started earlier: success here, or the error that ended it.
        rv = vkr_socket_connect(client, sa);
    }
    ASSERT_EQ(rv, VKR_SUCCESS);
    vkr_sockaddr *remote = nullptr;
    ASSERT_EQ(vkr_socket_addr_get(&remote, VKR_REMOTE, client), VKR_SUCCESS);
    EXPECT_EQ(remote->port, port);

    vkr_socket *server = nullptr;
    ASSERT_EQ(vkr_socket_accept(&server, lsn, pool), VKR_SUCCESS);
    // send_all treats any status other than success as a failure, so the client goes back to
    // blocking before it is used.
    ASSERT_EQ(vkr_socket_timeout_set(client, -1), VKR_SUCCESS);
    send_all(client, "ping");
    char buf[8];
    size_t len = sizeof(buf);
    ASSERT_EQ(vkr_socket_recv(server, buf, &len), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "ping");
}

TEST_F(Net, ConnectToClosedPortFailsInEveryMode)
{
    // A port that was just in use and is closed now.
    vkr_port port = 0;
    {
        vkr_socket *lsn = listener(&port);
        ASSERT_EQ(vkr_socket_close(lsn), VKR_SUCCESS);
    }
    // The three modes are wait without limit, do not wait, and wait for up to two seconds.
    const vkr_interval_time modes[] = {-1, 0, 2 * 1000000};
    for (vkr_interval_time t : modes) {
        vkr_socket *s = nullptr;
        ASSERT_EQ(vkr_socket_create(&s, VKR_INET, SOCK_STREAM, 0, pool), VKR_SUCCESS);
        ASSERT_EQ(vkr_socket_timeout_set(s, t), VKR_SUCCESS);
        vkr_sockaddr *sa = addr("127.0.0.1", port);
        vkr_status rv = vkr_socket_connect(s, sa);
        // Only the mode that does not wait may answer that the attempt is in progress. The other
        // two must wait inside connect and report the refusal themselves.
        if (t == 0 && rv == EINPROGRESS) {
            struct pollfd p = {fd_of(s), POLLOUT, 0};
            // This is the system's poll, whose limit is in milliseconds: 10000 is ten seconds. A
            // refused connection wakes it too, and the second connect then returns the reason.
            ASSERT_EQ(poll(&p, 1, 10000), 1);
            rv = vkr_socket_connect(s, sa);
        }
        EXPECT_EQ(rv, ECONNREFUSED) << "timeout " << t;
    }
}

TEST_F(Net, AcceptedSocketTakesTheListenersMode)
{
    struct Case {
        vkr_interval_time listener_timeout;
        bool nonblocking;
    };
    const Case cases[] = {{-1, false}, {0, true}, {5 * 1000000, true}};
    for (const Case &c : cases) {
        vkr_port port = 0;
        vkr_socket *lsn = listener(&port);
        ASSERT_EQ(vkr_socket_timeout_set(lsn, c.listener_timeout), VKR_SUCCESS);
        vkr_socket *client = nullptr, *server = nullptr;
        // The helper connects the client before it accepts. The listener with timeout 0 depends on
        // that order, since its accept does not wait for a connection to turn up.
        connected(lsn, port, &client, &server);
        vkr_interval_time t = 0;
        ASSERT_EQ(vkr_socket_timeout_get(server, &t), VKR_SUCCESS);
        EXPECT_EQ(t, c.listener_timeout);
        EXPECT_EQ(fd_nonblocking(server), c.nonblocking) << c.listener_timeout;
        // Close-on-exec must be set on the accepted descriptor itself, because the kernel does not
        // pass that flag on from the listener.
        EXPECT_NE(fcntl(fd_of(server), F_GETFD) & FD_CLOEXEC, 0);
    }

    // Nothing pending: 0 says "try again", a positive timeout expires.
    vkr_port port = 0;
    vkr_socket *lsn = listener(&port);
    vkr_socket *none = nullptr;
    ASSERT_EQ(vkr_socket_timeout_set(lsn, 0), VKR_SUCCESS);
    EXPECT_TRUE(vkr_status_is_eagain(vkr_socket_accept(&none, lsn, pool)));
    ASSERT_EQ(vkr_socket_timeout_set(lsn, 20000), VKR_SUCCESS);
    // The 20 ms pass without a client. Both failed accepts must leave the output pointer alone,
    // which is why none is still checked for nullptr afterwards.
    EXPECT_EQ(vkr_socket_accept(&none, lsn, pool), VKR_STATUS_TIMEOUT);
    EXPECT_EQ(none, nullptr);
}

TEST_F(Net, OptionsReachTheKernel)
{
    vkr_socket *client = nullptr, *server = nullptr;
    pair(&client, &server);

    struct Flag {
        int32_t opt;
        int level;
        int name;
    };
    const Flag flags[] = {
        {VKR_SO_KEEPALIVE, SOL_SOCKET, SO_KEEPALIVE},
        {VKR_SO_REUSEADDR, SOL_SOCKET, SO_REUSEADDR},
        {VKR_TCP_NODELAY, IPPROTO_TCP, TCP_NODELAY},
    };
    for (const Flag &f : flags) {
        // Each option is turned on and then off, and each time both the kernel and the runtime are
        // asked. Kernel values are only tested for being non-zero, since a flag need not read back
        // as exactly 1.
        for (int on : {1, 0}) {
            ASSERT_EQ(vkr_socket_opt_set(server, f.opt, on), VKR_SUCCESS) << f.opt;
            EXPECT_EQ(kernel_opt(server, f.level, f.name) != 0, on != 0) << f.opt;
            int32_t got = -1;
            ASSERT_EQ(vkr_socket_opt_get(server, f.opt, &got), VKR_SUCCESS);
            EXPECT_EQ(got, on) << f.opt;
        }
    }

    // Cork takes no-delay off and puts it back.
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_TCP_NODELAY, 1), VKR_SUCCESS);
    // The two options are linked: while the cork is in, the kernel must show no-delay off, and
    // pulling the cork must bring it back without another call from the user.
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_TCP_NOPUSH, 1), VKR_SUCCESS);
    EXPECT_NE(kernel_opt(server, IPPROTO_TCP, TCP_CORK), 0);
    EXPECT_EQ(kernel_opt(server, IPPROTO_TCP, TCP_NODELAY), 0);
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_TCP_NOPUSH, 0), VKR_SUCCESS);
    EXPECT_EQ(kernel_opt(server, IPPROTO_TCP, TCP_CORK), 0);
    EXPECT_NE(kernel_opt(server, IPPROTO_TCP, TCP_NODELAY), 0);
    // Without no-delay before, none after.
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_TCP_NODELAY, 0), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_TCP_NOPUSH, 1), VKR_SUCCESS);
    // Uncorking restores the earlier state and does not simply switch no-delay on. Here it was off
    // before the cork, so it has to stay off.
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_TCP_NOPUSH, 0), VKR_SUCCESS);
    EXPECT_EQ(kernel_opt(server, IPPROTO_TCP, TCP_NODELAY), 0);

    // An accepted socket starts with the listener's no-delay (Linux copies
    // it), and the runtime knows so.
    vkr_port port = 0;
    vkr_socket *lsn = listener(&port);
    ASSERT_EQ(vkr_socket_opt_set(lsn, VKR_TCP_NODELAY, 1), VKR_SUCCESS);
    vkr_socket *c2 = nullptr, *s2 = nullptr;
    connected(lsn, port, &c2, &s2);
    EXPECT_NE(kernel_opt(s2, IPPROTO_TCP, TCP_NODELAY), 0);
    // This checks the runtime's own record. If it believed that no-delay was already off, it could
    // skip the system call, and the kernel would still show the inherited value on the next line.
    ASSERT_EQ(vkr_socket_opt_set(s2, VKR_TCP_NODELAY, 0), VKR_SUCCESS);
    EXPECT_EQ(kernel_opt(s2, IPPROTO_TCP, TCP_NODELAY), 0);

    ASSERT_EQ(vkr_socket_opt_set(server, VKR_SO_SNDBUF, 65536), VKR_SUCCESS);
    // Linux doubles the requested buffer size for its own bookkeeping, so 65536 normally reads
    // back as 131072. The check therefore asks for at least the requested size.
    EXPECT_GE(kernel_opt(server, SOL_SOCKET, SO_SNDBUF), 65536);
    ASSERT_EQ(vkr_socket_opt_set(lsn, VKR_TCP_DEFER_ACCEPT, 30), VKR_SUCCESS);
    // The kernel converts the number of seconds into a count of retransmissions, and the value
    // read back need not be 30. Only being switched on is checked.
    EXPECT_GT(kernel_opt(lsn, IPPROTO_TCP, TCP_DEFER_ACCEPT), 0);

    // The incomplete-read flag is the runtime's own and needs a timeout.
    int32_t on = -1;
    ASSERT_EQ(vkr_socket_timeout_set(server, 1000000), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_opt_set(server, VKR_INCOMPLETE_READ, 1), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_opt_get(server, VKR_INCOMPLETE_READ, &on), VKR_SUCCESS);
    EXPECT_EQ(on, 1);
    // Changing the timeout to 0 also clears the incomplete-read flag, since a socket that never
    // waits has no wait to skip.
    ASSERT_EQ(vkr_socket_timeout_set(server, 0), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_opt_get(server, VKR_INCOMPLETE_READ, &on), VKR_SUCCESS);
    EXPECT_EQ(on, 0);

    // IPv6-only belongs to IPv6 sockets.
    EXPECT_EQ(vkr_socket_opt_set(server, VKR_IPV6_V6ONLY, 0), VKR_STATUS_NOT_IMPLEMENTED);
    vkr_socket *v6 = nullptr;
    ASSERT_EQ(vkr_socket_create(&v6, VKR_INET6, SOCK_STREAM, 0, pool), VKR_SUCCESS);
    // Both values are set explicitly because the starting value depends on the system's
    // configuration.
    ASSERT_EQ(vkr_socket_opt_set(v6, VKR_IPV6_V6ONLY, 0), VKR_SUCCESS);
    EXPECT_EQ(kernel_opt(v6, IPPROTO_IPV6, IPV6_V6ONLY), 0);
    ASSERT_EQ(vkr_socket_opt_get(v6, VKR_IPV6_V6ONLY, &on), VKR_SUCCESS);
    EXPECT_EQ(on, 0);
    ASSERT_EQ(vkr_socket_opt_set(v6, VKR_IPV6_V6ONLY, 1), VKR_SUCCESS);
    EXPECT_EQ(kernel_opt(v6, IPPROTO_IPV6, IPV6_V6ONLY), 1);

    EXPECT_EQ(vkr_socket_opt_set(server, 1 << 30, 1), VKR_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(
        vkr_socket_accept_filter(lsn, const_cast<char *>("httpready"), const_cast<char *>("")),
        VKR_STATUS_NOT_IMPLEMENTED);
}

TEST_F(Net, DescriptorsCloseOnExecAndWithTheirPool)
{
    vkr_pool *sub = nullptr;
    ASSERT_EQ(vkr_pool_create(&sub, pool), VKR_SUCCESS);
    vkr_socket *s = nullptr;
    ASSERT_EQ(vkr_socket_create(&s, VKR_INET, SOCK_STREAM, 0, sub), VKR_SUCCESS);
    // The number is saved now because s lives in the sub-pool and must not be used after that pool
    // is destroyed.
    int fd = fd_of(s);
    int type = 0, protocol = 0;
    ASSERT_EQ(vkr_socket_type_get(s, &type), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_protocol_get(s, &protocol), VKR_SUCCESS);
    EXPECT_EQ(type, SOCK_STREAM);
    // The socket was created with protocol 0, yet the runtime reports the protocol that a stream
    // socket really uses.
    EXPECT_EQ(protocol, VKR_PROTO_TCP);
    EXPECT_EQ(vkr_socket_pool_get(s), sub);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    // Inheriting means that the descriptor survives an exec, so setting it clears the
    // close-on-exec flag and unsetting it puts the flag back.
    ASSERT_EQ(vkr_socket_inherit_set(s), VKR_SUCCESS);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    ASSERT_EQ(vkr_socket_inherit_unset(s), VKR_SUCCESS);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);

    int seen = 0;
    // The cleanup is passed as a plain function pointer, so the lambda cannot capture a local. The
    // counter is static for that reason, and it is reset by hand because a static keeps its value
    // when the test is repeated in one process.
    static int cleaned;
    cleaned = 0;
    ASSERT_EQ(vkr_socket_data_set(s, &seen, "key",
                                  [](void *) -> vkr_status {
                                      cleaned++;
                                      return VKR_SUCCESS;
                                  }),
              VKR_SUCCESS);
    void *data = nullptr;
    ASSERT_EQ(vkr_socket_data_get(&data, "key", s), VKR_SUCCESS);
    EXPECT_EQ(data, &seen);
    // A key that was never stored is not an error: the call succeeds and overwrites data with a
    // null pointer.
    ASSERT_EQ(vkr_socket_data_get(&data, "other", s), VKR_SUCCESS);
    EXPECT_EQ(data, nullptr);

    vkr_pool_destroy(sub);
    // Destroying the pool must have closed the descriptor. The check comes before anything else is
    // opened, because the kernel would hand the same number out again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(cleaned, 1);
}

TEST_F(Net, WrappedDescriptorAndDatagrams)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, sv), 0);
    vkr_socket *wrapped = nullptr;
    vkr_os_sock fd = sv[0];
    ASSERT_EQ(vkr_os_sock_put(&wrapped, &fd, pool), VKR_SUCCESS);
    // Starting from -1 shows that the 0 was really written by the call.
    vkr_interval_time t = -1;
    ASSERT_EQ(vkr_socket_timeout_get(wrapped, &t), VKR_SUCCESS);
    EXPECT_EQ(t, 0); // the descriptor was non-blocking already
    char buf[8];
    size_t len = sizeof(buf);
    EXPECT_TRUE(vkr_status_is_eagain(vkr_socket_recv(wrapped, buf, &len)));
    // The other end of the pair is driven with plain system calls, so only one side goes through
    // the runtime. That end is also closed by hand, while closing the wrapped socket takes care of
    // sv[0].
    ASSERT_EQ(write(sv[1], "abc", 3), 3);
    len = sizeof(buf);
    ASSERT_EQ(vkr_socket_recv(wrapped, buf, &len), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "abc");
    ASSERT_EQ(vkr_socket_close(wrapped), VKR_SUCCESS);
    close(sv[1]);

    vkr_socket *a = nullptr, *b = nullptr;
    ASSERT_EQ(vkr_socket_create(&a, VKR_INET, SOCK_DGRAM, VKR_PROTO_UDP, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_create(&b, VKR_INET, SOCK_DGRAM, VKR_PROTO_UDP, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_bind(a, addr("127.0.0.1", 0)), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_bind(b, addr("127.0.0.1", 0)), VKR_SUCCESS);
    vkr_sockaddr *a_addr = nullptr, *b_addr = nullptr;
    ASSERT_EQ(vkr_socket_addr_get(&a_addr, VKR_LOCAL, a), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_addr_get(&b_addr, VKR_LOCAL, b), VKR_SUCCESS);
    len = 5;
    ASSERT_EQ(vkr_socket_sendto(a, b_addr, 0, "dgram", &len), VKR_SUCCESS);
    EXPECT_EQ(len, 5u);
    // recvfrom fills in an address structure that already exists, so a placeholder is created
    // first. Its contents are replaced by the sender's address and port.
    vkr_sockaddr *from = addr("0.0.0.0", 0);
    // Without a limit, a datagram that never arrives would hang the test instead of failing it.
    ASSERT_EQ(vkr_socket_timeout_set(b, 5 * 1000000), VKR_SUCCESS);
    len = sizeof(buf);
    ASSERT_EQ(vkr_socket_recvfrom(from, b, 0, buf, &len), VKR_SUCCESS);
    EXPECT_EQ(std::string(buf, len), "dgram");
    EXPECT_EQ(from->port, a_addr->port);
    EXPECT_TRUE(vkr_sockaddr_equal(from, a_addr));
}

TEST_F(Net, UnixDomainStream)
{
    char dir[] = "/tmp/vkr_unix_XXXXXX";
    // Binding creates the socket file and fails if the name already exists, so each run works in a
    // fresh directory of its own.
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string path = std::string(dir) + "/sock";
    vkr_sockaddr *sa = nullptr;
    ASSERT_EQ(vkr_sockaddr_info_get(&sa, path.c_str(), VKR_UNIX, 0, 0, pool), VKR_SUCCESS);
    vkr_socket *lsn = nullptr, *client = nullptr, *server = nullptr;
    ASSERT_EQ(vkr_socket_create(&lsn, VKR_UNIX, SOCK_STREAM, 0, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_bind(lsn, sa), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_listen(lsn, 4), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_create(&client, VKR_UNIX, SOCK_STREAM, 0, pool), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_connect(client, sa), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_accept(&server, lsn, pool), VKR_SUCCESS);
    send_all(client, "over unix");
    ASSERT_EQ(vkr_socket_close(client), VKR_SUCCESS);
    EXPECT_EQ(read_all(server), "over unix");
    vkr_sockaddr *local = nullptr;
    ASSERT_EQ(vkr_socket_addr_get(&local, VKR_LOCAL, server), VKR_SUCCESS);
    char buf[128];
    ASSERT_EQ(vkr_sockaddr_ip_getbuf(buf, sizeof(buf), local), VKR_SUCCESS);
    EXPECT_EQ(path, buf);
    // No-delay and cork are TCP's.
    EXPECT_EQ(vkr_socket_opt_set(server, VKR_TCP_NODELAY, 1), VKR_STATUS_NOT_IMPLEMENTED);

    std::string too_long(200, 'x');
    // A socket path has to fit the fixed array in the system's address structure, 108 bytes on
    // Linux. The 200 characters must be refused and not cut short, since a shortened path would
    // name another file.
    EXPECT_EQ(vkr_sockaddr_info_get(&sa, too_long.c_str(), VKR_UNIX, 0, 0, pool), ENAMETOOLONG);
    // Closing the sockets does not remove the file that bind created, and rmdir only removes an
    // empty directory, so the file goes first.
    unlink(path.c_str());
    rmdir(dir);
}

TEST_F(Net, ParseAddrPort)
{
    struct Case {
        const char *text;
        vkr_status status;
        const char *addr; /* nullptr: none */
        const char *scope;
        vkr_port port;
    };
    // The table fixes how the text is split. A number alone is a port, one colon separates host
    // and port, and several colons without brackets form an IPv6 address with no port. Brackets
    // are only for IPv6, and are needed to add a port to it. Ports run from 0 to 65535, so 65536
    // is refused in either position.
    const Case cases[] = {
        {"localhost", VKR_SUCCESS, "localhost", nullptr, 0},
        {"www.example.com:8080", VKR_SUCCESS, "www.example.com", nullptr, 8080},
        {"127.0.0.1:80", VKR_SUCCESS, "127.0.0.1", nullptr, 80},
        {"*:443", VKR_SUCCESS, "*", nullptr, 443},
        {"80", VKR_SUCCESS, nullptr, nullptr, 80},
        {"65535", VKR_SUCCESS, nullptr, nullptr, 65535},
        {"host:0", VKR_SUCCESS, "host", nullptr, 0},
        {"[::1]", VKR_SUCCESS, "::1", nullptr, 0},
        {"[::1]:8080", VKR_SUCCESS, "::1", nullptr, 8080},
        {"[fe80::1%eth0]:80", VKR_SUCCESS, "fe80::1", "eth0", 80},
        {"[::ffff:10.0.0.1]:1", VKR_SUCCESS, "::ffff:10.0.0.1", nullptr, 1},
        {"::1", VKR_SUCCESS, "::1", nullptr, 0},
        {"2001:db8::5", VKR_SUCCESS, "2001:db8::5", nullptr, 0},
        {"", EINVAL, nullptr, nullptr, 0},
        {"[::1", EINVAL, nullptr, nullptr, 0},
        {"[::1]:", EINVAL, nullptr, nullptr, 0},
        {"[::1]x", EINVAL, nullptr, nullptr, 0},
        {"[::1]:99999", EINVAL, nullptr, nullptr, 0},
        {"[1.2.3.4]:80", EINVAL, nullptr, nullptr, 0},
        {"[fe80::1%]:80", EINVAL, nullptr, nullptr, 0},
        {"[]:80", EINVAL, nullptr, nullptr, 0},
        {"host:", EINVAL, nullptr, nullptr, 0},
        {"host:abc", EINVAL, nullptr, nullptr, 0},
        {"host:-1", EINVAL, nullptr, nullptr, 0},
        {"host:65536", EINVAL, nullptr, nullptr, 0},
        {"65536", EINVAL, nullptr, nullptr, 0},
        {"999999999999", EINVAL, nullptr, nullptr, 0},
        {":80", EINVAL, nullptr, nullptr, 0},
        {"ho st:80", EINVAL, nullptr, nullptr, 0},
        {"::zz", EINVAL, nullptr, nullptr, 0},
        {"1:2:3", EINVAL, nullptr, nullptr, 0},
    };
    for (const Case &c : cases) {
        // All three outputs start with values that no case expects. A success that forgot to clear
        // the scope or to set the port to 0 would therefore show up.
        char *a = reinterpret_cast<char *>(1), *scope = reinterpret_cast<char *>(1);
        vkr_port port = 1234;
        vkr_status rv = vkr_parse_addr_port(&a, &scope, &port, c.text, pool);
        EXPECT_EQ(rv, c.status) << '"' << c.text << '"';
        // After a failure only the status is checked; nothing is claimed about the outputs.
        if (rv != VKR_SUCCESS)
            continue;
        // EXPECT_STREQ treats two null pointers as equal, so the cases without an address or scope
        // need no branch of their own.
        EXPECT_STREQ(a, c.addr) << c.text;
        EXPECT_STREQ(scope, c.scope) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
}

TEST_F(Net, InfoGetFillsEveryField)
{
    struct Case {
        const char *host;
        int family;
        const char *ip;
        int want_family;
        socklen_t salen;
        int ipaddr_len;
        int addr_str_len;
    };
    // The last two columns are the address size in bytes and the room its text needs with the
    // terminator: 4 and 16 for IPv4, 16 and 46 for IPv6. Unspecified families must take theirs
    // from the address text.
    const Case cases[] = {
        {"127.0.0.1", VKR_INET, "127.0.0.1", AF_INET, sizeof(sockaddr_in), 4, 16},
        {"127.0.0.1", VKR_UNSPEC, "127.0.0.1", AF_INET, sizeof(sockaddr_in), 4, 16},
        {"::1", VKR_UNSPEC, "::1", AF_INET6, sizeof(sockaddr_in6), 16, 46},
        {"2001:db8::5", VKR_INET6, "2001:db8::5", AF_INET6, sizeof(sockaddr_in6), 16, 46},
        {"localhost", VKR_INET, "127.0.0.1", AF_INET, sizeof(sockaddr_in), 4, 16},
    };
    for (const Case &c : cases) {
        vkr_sockaddr *sa = nullptr;
        ASSERT_EQ(vkr_sockaddr_info_get(&sa, c.host, c.family, 8080, 0, pool), VKR_SUCCESS)
            << c.host;
        EXPECT_EQ(sa->pool, pool);
        // The host is kept as it was asked for, so a lookup of localhost keeps that name while the
        // numeric text below gives 127.0.0.1.
        EXPECT_STREQ(sa->hostname, c.host);
        EXPECT_STREQ(sa->servname, "8080");
        EXPECT_EQ(sa->port, 8080);
        EXPECT_EQ(sa->family, c.want_family) << c.host;
        EXPECT_EQ(sa->salen, c.salen) << c.host;
        EXPECT_EQ(sa->ipaddr_len, c.ipaddr_len);
        EXPECT_EQ(sa->addr_str_len, c.addr_str_len);
        const void *expect_ptr = c.want_family == AF_INET
                                     ? static_cast<const void *>(&sa->sa.sin.sin_addr)
                                     : static_cast<const void *>(&sa->sa.sin6.sin6_addr);
        // ipaddr_ptr points into the same structure. Copying the structure byte by byte would
        // leave the copy pointing at the original, which is why vkr_sockaddr_info_copy has to set
        // it again.
        EXPECT_EQ(sa->ipaddr_ptr, expect_ptr);
        EXPECT_EQ(ntohs(sa->sa.sin.sin_port), 8080); // same offset in both families
        char *ip = nullptr;
        ASSERT_EQ(vkr_sockaddr_ip_get(&ip, sa), VKR_SUCCESS);
        EXPECT_STREQ(ip, c.ip);
        EXPECT_EQ(sa->next, nullptr) << c.host;
        EXPECT_FALSE(vkr_sockaddr_is_wildcard(sa));
    }

    // A resolver failure keeps the resolver's code and text. A name with an
    // empty label fails inside the resolver: no query can leave for it.
    auto resolver = [](int eai) { return VKR_OS_START_EAIERR + std::abs(eai); };
    const char *const wrong_family = "Address family for hostname not supported";
    struct Failure {
        const char *host;
        int family;
        int32_t flags;
        vkr_status status;
        const char *text;
    };
    // The fourth case sets two flags that contradict each other, and the fifth names an unknown
    // family. Both give ordinary system error codes and not resolver ones.
    const Failure failures[] = {
        {"127.0.0.1", VKR_INET6, 0, resolver(EAI_ADDRFAMILY), wrong_family},
        {"::1", VKR_INET, 0, resolver(EAI_ADDRFAMILY), wrong_family},
        {"no-such-host..invalid", VKR_UNSPEC, 0, resolver(EAI_NONAME), "Name or service not known"},
        {"127.0.0.1", VKR_UNSPEC, VKR_IPV4_ADDR_OK | VKR_IPV6_ADDR_OK, EINVAL, "Invalid argument"},
        {"127.0.0.1", 12345, 0, EAFNOSUPPORT, "Address family not supported by protocol"},
    };
    for (const Failure &f : failures) {
        vkr_sockaddr *sa = nullptr;
        const vkr_status rv = vkr_sockaddr_info_get(&sa, f.host, f.family, 80, f.flags, pool);
        EXPECT_EQ(rv, f.status) << f.host << " family " << f.family;
        char text[256];
        EXPECT_STREQ(vkr_strerror(rv, text, sizeof text), f.text) << f.host;
        // A failed lookup leaves the output pointer as it was, here null.
        EXPECT_EQ(sa, nullptr);
    }
}

TEST_F(Net, WildcardLookups)
{
    struct Case {
        int family;
        int32_t flags;
        std::vector<int> families;
    };
    // Without a host the result covers all interfaces. An unspecified family gives two entries
    // with IPv6 first, and the IPv4 flag turns that order round. The comparison of whole vectors
    // checks both the order and the count.
    const Case cases[] = {
        {VKR_INET, 0, {AF_INET}},
        {VKR_INET6, 0, {AF_INET6}},
        {VKR_UNSPEC, 0, {AF_INET6, AF_INET}},
        {VKR_UNSPEC, VKR_IPV4_ADDR_OK, {AF_INET, AF_INET6}},
    };
    for (const Case &c : cases) {
        vkr_sockaddr *sa = nullptr;
        ASSERT_EQ(vkr_sockaddr_info_get(&sa, nullptr, c.family, 80, c.flags, pool), VKR_SUCCESS);
        std::vector<int> got;
        // The limit of 8 entries stops the walk if the list were ever linked back to itself.
        for (vkr_sockaddr *s = sa; s && got.size() < 8; s = s->next) {
            got.push_back(s->family);
            EXPECT_TRUE(vkr_sockaddr_is_wildcard(s));
            EXPECT_EQ(s->hostname, nullptr);
            EXPECT_EQ(s->port, 80);
        }
        EXPECT_EQ(got, c.families) << "family " << c.family;
    }

    // An IPv6 wildcard socket with IPv6-only off takes IPv4 clients too.
    vkr_sockaddr *any6 = nullptr;
    ASSERT_EQ(vkr_sockaddr_info_get(&any6, nullptr, VKR_INET6, 0, 0, pool), VKR_SUCCESS);
    vkr_socket *lsn = nullptr, *client = nullptr, *server = nullptr;
    ASSERT_EQ(vkr_socket_create(&lsn, VKR_INET6, SOCK_STREAM, 0, pool), VKR_SUCCESS);
    // This has to come before the bind, because the kernel no longer accepts the change once the
    // socket has an address.
    ASSERT_EQ(vkr_socket_opt_set(lsn, VKR_IPV6_V6ONLY, 0), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_bind(lsn, any6), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_listen(lsn, 4), VKR_SUCCESS);
    vkr_sockaddr *local = nullptr;
    ASSERT_EQ(vkr_socket_addr_get(&local, VKR_LOCAL, lsn), VKR_SUCCESS);
    ASSERT_NE(local->port, 0);
    connected(lsn, local->port, &client, &server);
    vkr_sockaddr *remote = nullptr, *server_local = nullptr;
    ASSERT_EQ(vkr_socket_addr_get(&remote, VKR_REMOTE, server), VKR_SUCCESS);
    ASSERT_EQ(vkr_socket_addr_get(&server_local, VKR_LOCAL, server), VKR_SUCCESS);
    EXPECT_EQ(remote->family, AF_INET6);
    char ip[64];
    ASSERT_EQ(vkr_sockaddr_ip_getbuf(ip, sizeof(ip), remote), VKR_SUCCESS);
    EXPECT_STREQ(ip, "127.0.0.1"); // the mapped address shown as IPv4
    ASSERT_EQ(vkr_sockaddr_ip_getbuf(ip, sizeof(ip), server_local), VKR_SUCCESS);
    EXPECT_STREQ(ip, "127.0.0.1"); // the interface reached, not the wildcard
    EXPECT_TRUE(vkr_sockaddr_equal(remote, addr("127.0.0.1", 0)));
}

TEST_F(Net, AddressTextComparisonAndCopies)
{
    vkr_sockaddr *v4 = addr("10.1.2.3", 80);
    // The port differs from v4's on purpose. The comparisons below must see the same address in
    // both notations and pay no attention to port or family.
    vkr_sockaddr *mapped = addr("::ffff:10.1.2.3", 81, VKR_INET6);
    vkr_sockaddr *other = addr("10.1.2.4", 80);
    vkr_sockaddr *v6 = addr("2001:db8::1", 80, VKR_INET6);
    EXPECT_TRUE(vkr_sockaddr_equal(v4, mapped));
    EXPECT_TRUE(vkr_sockaddr_equal(mapped, v4));
    EXPECT_FALSE(vkr_sockaddr_equal(v4, other));
    EXPECT_FALSE(vkr_sockaddr_equal(v4, v6));
    EXPECT_TRUE(vkr_sockaddr_equal(v6, addr("2001:db8:0::1", 1, VKR_INET6)));

    char buf[64];
    ASSERT_EQ(vkr_sockaddr_ip_getbuf(buf, sizeof(buf), mapped), VKR_SUCCESS);
    EXPECT_STREQ(buf, "10.1.2.3");
    ASSERT_EQ(vkr_sockaddr_ip_getbuf(buf, sizeof(buf), v6), VKR_SUCCESS);
    EXPECT_STREQ(buf, "2001:db8::1");
    EXPECT_EQ(vkr_sockaddr_ip_getbuf(buf, 5, v4), ENOSPC);
    // IPv4 text, plain and mapped, is what inet_ntop writes, and needs room
    // for its terminator.
    for (const char *ip : {"0.0.0.0", "255.255.255.255", "10.0.100.9", "1.20.3.199", "127.0.0.1"}) {
        for (const bool as_mapped : {false, true}) {
            const std::string text = as_mapped ? std::string("::ffff:") + ip : ip;
            vkr_sockaddr *sa = addr(text.c_str(), 80, as_mapped ? VKR_INET6 : VKR_INET);
            ASSERT_EQ(vkr_sockaddr_ip_getbuf(buf, std::strlen(ip) + 1, sa), VKR_SUCCESS) << text;
            EXPECT_STREQ(buf, ip);
            EXPECT_EQ(vkr_sockaddr_ip_getbuf(buf, std::strlen(ip), sa), ENOSPC) << text;
        }
    }

    ASSERT_EQ(vkr_sockaddr_port_set(v4, 8443), VKR_SUCCESS);
    EXPECT_EQ(v4->port, 8443);
    // The port is stored twice, in host order in the port field and in network order in the system
    // structure. Both have to change together, or a later bind or connect would use the old one.
    EXPECT_EQ(ntohs(v4->sa.sin.sin_port), 8443);
    // Looks the name up in the system's service list and sets both the port and servname from it.
    ASSERT_EQ(vkr_getservbyname(v4, "https"), VKR_SUCCESS);
    EXPECT_EQ(v4->port, 443);
    EXPECT_STREQ(v4->servname, "https");
    EXPECT_EQ(vkr_getservbyname(v4, "no-such-service-here"), VKR_STATUS_NOT_FOUND);

    // A copy owns everything, pointers included.
    vkr_sockaddr *list = nullptr;
    // The wildcard lookup gives two entries, so the copy has to follow the next pointers too.
    ASSERT_EQ(vkr_sockaddr_info_get(&list, nullptr, VKR_UNSPEC, 80, 0, pool), VKR_SUCCESS);
    vkr_pool *other_pool = nullptr;
    ASSERT_EQ(vkr_pool_create(&other_pool, pool), VKR_SUCCESS);
    vkr_sockaddr *copy = nullptr;
    ASSERT_EQ(vkr_sockaddr_info_copy(&copy, list, other_pool), VKR_SUCCESS);
    const vkr_sockaddr *s = list;
    vkr_sockaddr *d = copy;
    for (; s && d; s = s->next, d = d->next) {
        EXPECT_EQ(d->pool, other_pool);
        EXPECT_EQ(d->family, s->family);
        EXPECT_EQ(d->port, s->port);
        // The copied pointer must fall inside the copy's own address structure, from its first
        // byte to just before its end.
        EXPECT_GE(static_cast<char *>(d->ipaddr_ptr), reinterpret_cast<char *>(&d->sa));
        EXPECT_LT(static_cast<char *>(d->ipaddr_ptr), reinterpret_cast<char *>(&d->sa + 1));
        EXPECT_TRUE(vkr_sockaddr_equal(s, d));
        EXPECT_STREQ(d->servname, s->servname);
        // Equal text at a different address shows that the string was duplicated. A shared one
        // would vanish with the source pool while the copy was still in use.
        EXPECT_NE(d->servname, s->servname);
    }
    // Both walks must end together; otherwise the copy has lost or gained an entry.
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(d, nullptr);
}

TEST_F(Net, ReverseLookupFromTheHostsFile)
{
    // 127.0.0.1 is named in every hosts file; no resolver traffic needed.
    for (const char *ip : {"127.0.0.1", "::ffff:127.0.0.1"}) {
        vkr_sockaddr *sa = addr(ip, 0, std::strchr(ip, ':') ? VKR_INET6 : VKR_INET);
        // The second flag demands a real name, so falling back to the numeric text would be an
        // error there. Both rounds use the same sa, so the second starts with the hostname set by
        // the first.
        for (int32_t flags : {0, VKR_NI_NAMEREQD}) {
            char *name = nullptr;
            ASSERT_EQ(vkr_getnameinfo(&name, sa, flags), VKR_SUCCESS) << ip;
            ASSERT_NE(name, nullptr);
            EXPECT_STRNE(name, "127.0.0.1");
            // The name found is also recorded in the address itself.
            EXPECT_STREQ(sa->hostname, name);
            // The name leads back to the address.
            vkr_sockaddr *back = nullptr;
            ASSERT_EQ(vkr_sockaddr_info_get(&back, name, VKR_INET, 0, 0, pool), VKR_SUCCESS);
            EXPECT_TRUE(vkr_sockaddr_equal(back, sa)) << name;
        }
    }
    char host[256];
    ASSERT_EQ(vkr_gethostname(host, sizeof(host), pool), VKR_SUCCESS);
    EXPECT_GT(std::strlen(host), 0u);
    char tiny[1];
    // One byte has room for the terminator only, so the call has to fail instead of returning a
    // cut name.
    EXPECT_NE(vkr_gethostname(tiny, sizeof(tiny), pool), VKR_SUCCESS);
}

TEST_F(Net, Subnets)
{
    struct Create {
        const char *ip;
        const char *mask;
        vkr_status status;
    };
    // Three kinds of failure are kept apart: text that does not look like an address gives EINVAL,
    // a malformed address gives the bad-IP status, and a mask that does not suit the address gives
    // the bad-mask status. Masks must be contiguous and no longer than the family allows, so 33
    // fails for IPv4 and 129 for IPv6.
    const Create creates[] = {
        {"10.0.0.0", "8", VKR_SUCCESS},
        {"10.1", nullptr, VKR_SUCCESS},
        {"10.1.", nullptr, VKR_SUCCESS},
        {"192.168.1.0", "255.255.255.0", VKR_SUCCESS},
        {"0.0.0.0", "0", VKR_SUCCESS},
        {"2001:db8::", "32", VKR_SUCCESS},
        {"::ffff:10.0.0.0", "104", VKR_SUCCESS},
        {"host.example.com", nullptr, EINVAL},
        {"", nullptr, EINVAL},
        {"300.1.1.1", nullptr, VKR_STATUS_BAD_IP},
        {"10..1", nullptr, VKR_STATUS_BAD_IP},
        {"1.2.3.4.5", nullptr, VKR_STATUS_BAD_IP},
        {"1:2:3", nullptr, VKR_STATUS_BAD_IP},
        {"10.0.0.0", "33", VKR_STATUS_BAD_MASK},
        {"10.0.0.0", "255.0.255.0", VKR_STATUS_BAD_MASK},
        {"10.0.0.0", "abc", VKR_STATUS_BAD_MASK},
        {"10.0.0.0", "", VKR_STATUS_BAD_MASK},
        {"10.0.0.0", "-8", VKR_STATUS_BAD_MASK},
        {"2001:db8::", "129", VKR_STATUS_BAD_MASK},
        {"2001:db8::", "255.255.0.0", VKR_STATUS_BAD_MASK},
    };
    for (const Create &c : creates) {
        vkr_ipsubnet *sub = nullptr;
        EXPECT_EQ(vkr_ipsubnet_create(&sub, c.ip, c.mask, pool), c.status)
            << c.ip << "/" << (c.mask ? c.mask : "(none)");
        // The output is set exactly when the call succeeds, so callers may rely on either sign.
        EXPECT_EQ(sub != nullptr, c.status == VKR_SUCCESS) << c.ip;
    }

    struct Match {
        const char *ip;
        const char *mask;
        const char *addr;
        bool in;
    };
    const Match matches[] = {
        {"10.0.0.0", "8", "10.200.3.4", true},
        {"10.0.0.0", "8", "11.0.0.1", false},
        {"10.9.9.9", "8", "10.0.0.1", true}, // host bits in the subnet are ignored
        {"10.1", nullptr, "10.1.255.255", true},
        {"10.1", nullptr, "10.2.0.0", false},
        {"192.168.1.0", "255.255.255.0", "192.168.1.77", true},
        {"192.168.1.0", "255.255.255.0", "192.168.2.77", false},
        {"192.168.1.7", nullptr, "192.168.1.7", true},
        {"192.168.1.7", nullptr, "192.168.1.8", false},
        {"0.0.0.0", "0", "203.0.113.9", true},
        {"10.0.0.0", "8", "::ffff:10.1.1.1", true}, // mapped client, IPv4 subnet
        {"10.0.0.0", "8", "::ffff:11.1.1.1", false},
        {"10.0.0.0", "8", "2001:db8::1", false},
        {"2001:db8::", "32", "2001:db8:ffff::1", true},
        {"2001:db8::", "32", "2001:db9::1", false},
        {"2001:db8::", "32", "10.0.0.1", false},
        {"2001:db8::1", nullptr, "2001:db8::1", true},
        {"::ffff:10.0.0.0", "104", "10.9.8.7", true},
        {"::ffff:10.0.0.0", "104", "::ffff:10.9.8.7", true},
        {"::ffff:10.0.0.0", "104", "11.9.8.7", false},
    };
    for (const Match &m : matches) {
        vkr_ipsubnet *sub = nullptr;
        ASSERT_EQ(vkr_ipsubnet_create(&sub, m.ip, m.mask, pool), VKR_SUCCESS) << m.ip;
        // The table mixes both families, so the family is taken from the address text.
        vkr_sockaddr *sa = addr(m.addr, 0, VKR_UNSPEC);
        ASSERT_NE(sa, nullptr);
        EXPECT_EQ(vkr_ipsubnet_test(sub, sa) != 0, m.in)
            << m.addr << " in " << m.ip << "/" << (m.mask ? m.mask : "(none)");
    }
}

} // namespace
