// The HTTP layer end to end, in process: a real configuration read from a
// file, a loopback listener whose connections go through the core's
// connection hooks and the HTTP module's process_connection, and clients
// that are raw sockets, curl and Python's http.client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_test_process.h"
#include "vk_config.h"
#include "vk_connection.h"
#include "vk_core.h"
#include "vk_http.h"
#include "vk_listen.h"
#include "vk_main.h"
#include "vk_mpm.h"
#include "vk_protocol.h"
#include "vk_request.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- what the server did ----

struct logged_request {
    int status;
    std::string line;
};
// Guards `logged`, which connection threads fill through record_log while the test's own thread
// searches it in wait_logged.
std::mutex log_mutex;
std::vector<logged_request> logged;

// Keeps the status and request line of each finished request for wait_logged. A request without a
// line is stored with an empty one, since a std::string can't be made from a null pointer.
int record_log(vk_request *r)
{
    std::lock_guard<std::mutex> lock(log_mutex);
    logged.push_back({r->status, r->request_line ? r->request_line : ""});
    return VK_OK;
}

// Answers the one query about the server's state with "running", because no MPM is loaded here
// that could. Other queries are declined.
int answer_mpm_state(int code, int *result, vkr_status *rv)
{
    if (code != VK_MQ_STATE)
        return VK_DECLINED;
    *result = VK_MPM_STATE_RUNNING;
    *rv = VKR_SUCCESS;
    return VK_OK;
}

// ---- handlers of the tests, under /_t/ ----

std::string decode_crlf(const char *args)
{
    // A request without a query has null arguments.
    std::string s = args ? args : "";
    // Only the exact text %0D%0A is replaced, so %20 and other escapes stay as they are. Each
    // round makes the string four characters shorter, so the loop ends.
    for (size_t at; (at = s.find("%0D%0A")) != std::string::npos;)
        s.replace(at, 6, "\r\n");
    return s;
}

// Picks a behaviour by the text after "/_t/". It declines other targets, so that files are served
// as usual. VK_OK means that the body was written, a status number asks for that error response,
// and VK_DONE says an answer has gone out already.
int test_handler(vk_request *r)
{
    if (!r->uri || strncmp(r->uri, "/_t/", 4) != 0)
        return VK_DECLINED;
    const std::string what = r->uri + 4;
    if (what == "small") {
        vk_rputs("abc", r);
        return VK_OK;
    }
    if (what == "three") {
        // Flushing after each piece sends the header before the length is known, which is what
        // makes the response chunked, with one chunk per piece.
        for (const char *piece : {"one", "two", "three"}) {
            vk_rputs(piece, r);
            vk_rflush(r);
        }
        return VK_OK;
    }
    if (what == "printf") {
        // More than the formatting buffer, so it flushes in between.
        std::string big(20000, 'x');
        // The output has 20007 bytes: "42:", the 20000 letters and ":end".
        vk_rprintf(r, "%d:%s:%s", 42, big.c_str(), "end");
        return VK_OK;
    }
    if (what == "split") {
        const std::string value = decode_crlf(r->args);
        // Copied into the request's pool, since the local string ends with this block while the
        // header may be read later.
        vkr_table_setn(r->response_headers, "X-Test", vkr_pstrdup(r->pool, value.c_str()));
        vkr_table_setn(r->response_headers, "X-Good", "kept");
        vk_rputs("body", r);
        return VK_OK;
    }
    if (what == "status") {
        // The query is the status to answer with, and without one it is 500.
        return r->args ? atoi(r->args) : 500;
    }
    if (what == "interim") {
        // The interim response goes out with this status and header field. If it was sent, the
        // field has left the table and the final body says "sent"; for a client that gets no
        // interim response the field is still there and the body says "kept".
        r->status = 102;
        vkr_table_setn(r->response_headers, "X-Early", "1");
        vk_send_interim_response(r, 1);
        r->status = 200;
        vk_rputs(vkr_table_get(r->response_headers, "X-Early") ? "kept" : "sent", r);
        return VK_OK;
    }
    if (what == "vary") {
        vkr_table_addn(r->response_headers, "Vary", "Accept");
        vkr_table_addn(r->response_headers, "Vary", "accept, User-Agent");
        vk_rputs("varied", r);
        return VK_OK;
    }
    if (what == "env") {
        // A protocol switch as modules set them.
        vkr_table_setn(r->env, vkr_pstrdup(r->pool, r->args ? r->args : "none"), "1");
        // The switch has to be set before the first flush, because that sends the header. The
        // flushes also keep the length unknown, so the test can see which framing was chosen.
        for (const char *piece : {"one", "two"}) {
            vk_rputs(piece, r);
            vk_rflush(r);
        }
        return VK_OK;
    }
    if (what == "head-length") {
        vkr_table_setn(r->response_headers, "Content-Length", "100");
        return VK_OK;
    }
    if (what == "bad-gateway") {
        // The flush sends the status line and the first chunk, so the 502 that follows can no
        // longer change the status. The error bucket and the end-of-stream then go straight down
        // the request's filters.
        vk_rputs("partial", r);
        vk_rflush(r);
        vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
        vkr_brigade_insert_tail(bb,
                                vk_bucket_error_create(502, nullptr, r->pool, bb->bucket_alloc));
        vkr_brigade_insert_tail(bb, vkr_bucket_eos_create(bb->bucket_alloc));
        vk_pass_brigade(r->out_filters, bb);
        return VK_OK;
    }
    if (what == "no-body-read") {
        vk_rputs("answered", r);
        return VK_OK;
    }
    if (what == "body") {
        // A value other than zero is the status to answer with, for instance after a refused
        // length, so it is handed on.
        if (const int rv = vk_setup_client_block(r, VK_BODY_DECHUNK))
            return rv;
        std::string body;
        // Small on purpose of the loop below: a body of more than 100 bytes takes several reads,
        // with 0 at its end and a negative value on failure.
        char buf[100];
        long n;
        while ((n = vk_get_client_block(r, buf, sizeof(buf))) > 0)
            body.append(buf, static_cast<size_t>(n));
        if (n < 0)
            return VK_DONE; // the filter answered already
        // Asked for after the loop, since trailer fields arrive behind the last chunk. The answer
        // shows the same name from both tables, so a test can see that a trailer didn't slip in
        // among the headers.
        const vkr_table *trailers = vk_request_trailers(r);
        const char *in_headers = vkr_table_get(r->request_headers, "X-Trailer");
        const char *trailer = trailers ? vkr_table_get(trailers, "X-Trailer") : nullptr;
        vk_rprintf(r, "len=%zu body=%s trailer=%s in-headers=%s", body.size(), body.c_str(),
                   trailer ? trailer : "-", in_headers ? in_headers : "-");
        return VK_OK;
    }
    if (what == "nonblocking") {
        // Read the body without blocking, as an asynchronous handler does.
        std::string body;
        int waits = 0;
        vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
        // Bounds the wait, so a body that never ends can't hold the connection's thread, and with
        // it stop(), for ever.
        const auto deadline = clock_type::now() + 5s;
        bool eos = false;
        while (!eos && clock_type::now() < deadline) {
            vkr_brigade_cleanup(bb);
            const vkr_status rv =
                vk_get_brigade(r->in_filters, bb, VK_READ_BYTES, VKR_NONBLOCK_READ, 100);
            // Nothing to read yet shows in two ways, as a status or as success with an empty
            // brigade. Both count as a wait, and the short sleep keeps the loop from spinning.
            if (vkr_status_is_eagain(rv) || (rv == VKR_SUCCESS && vkr_brigade_empty(bb))) {
                ++waits;
                std::this_thread::sleep_for(1ms);
                continue;
            }
            if (rv != VKR_SUCCESS)
                return VK_DONE;
            for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
                 e = vkr_bucket_next(e)) {
                // The end-of-stream bucket is the one sign that the body is complete; a read that
                // happens to return little data is not.
                if (vkr_bucket_is_eos(e)) {
                    eos = true;
                    break;
                }
                const char *data;
                size_t len;
                vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
                body.append(data, len);
            }
        }
        vk_rprintf(r, "%s waited=%s", body.c_str(), waits ? "yes" : "no");
        return VK_OK;
    }
    if (what == "lines") {
        // Line reads inside the body never reach past it.
        if (const int rv = vk_setup_client_block(r, VK_BODY_DECHUNK))
            return rv;
        std::string out;
        vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
        // The fixed number of rounds ends the loop even if no end-of-stream comes.
        for (int i = 0; i < 20; ++i) {
            // The brigade is used again for each line, so the line before has to be emptied out
            // first.
            vkr_brigade_cleanup(bb);
            if (vk_get_brigade(r->in_filters, bb, VK_READ_LINE, VKR_BLOCK_READ, 0) != VKR_SUCCESS)
                break;
            bool eos = false;
            std::string line;
            for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
                 e = vkr_bucket_next(e)) {
                if (vkr_bucket_is_eos(e)) {
                    eos = true;
                    break;
                }
                const char *data;
                size_t len;
                vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ);
                line.append(data, len);
            }
            // The end-of-stream can arrive together with the last piece of text or alone. The text
            // is therefore added before the loop is left, and an empty read leaves no pair of
            // brackets.
            if (!line.empty())
                out += "[" + line + "]";
            if (eos)
                break;
        }
        vk_rputs(out.c_str(), r);
        return VK_OK;
    }
    return 404;
}

// Accepts the request but sets no user name, which is the case the authentication test needs.
int user_without_name(vk_request *) { return VK_OK; }

// Filters the configuration can name (SetOutputFilter, SetInputFilter):
// both turn letters to upper case.
void upper_case(vkr_brigade *bb)
{
    // Puts an upper-case copy in the place of each data bucket rather than writing into its bytes,
    // which the bucket may not own. Metadata stays where it is, so the end-of-stream keeps its
    // position.
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_metadata(e))
            continue;
        const char *data;
        size_t len;
        if (vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ) != VKR_SUCCESS || len == 0)
            continue;
        std::string up(data, len);
        for (auto &ch : up)
            ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
        vkr_bucket *fresh = vkr_bucket_heap_create(up.data(), up.size(), nullptr, bb->bucket_alloc);
        // The copy goes in before the old bucket is deleted, as the old one marks the place. The
        // loop then goes on from the copy, because the deleted bucket has no next one to ask for.
        vkr_bucket_insert_before(e, fresh);
        vkr_bucket_delete(e);
        e = fresh;
    }
}

// An output filter changes the data first and then passes it on.
vkr_status upper_out(vk_filter *f, vkr_brigade *bb)
{
    upper_case(bb);
    return vk_pass_brigade(f->next, bb);
}

// An input filter works the other way round: it pulls from the next filter and then changes what
// came. After a failure the status goes back to the caller and the brigade isn't looked at.
vkr_status upper_in(vk_filter *f, vkr_brigade *bb, vk_input_mode mode, vkr_read_type_e block,
                    vkr_off readbytes)
{
    const vkr_status rv = vk_get_brigade(f->next, bb, mode, block, readbytes);
    if (rv == VKR_SUCCESS)
        upper_case(bb);
    return rv;
}

// Answers when the configuration, or the media type in its place, has named "test-handler". The
// text shows the target and the full content type, so a test can see both what was chosen and what
// was kept.
int named_handler(vk_request *r)
{
    if (!r->handler || strcmp(r->handler, "test-handler") != 0)
        return VK_DECLINED;
    vk_rprintf(r, "handled %s as %s", r->uri, r->content_type ? r->content_type : "-");
    return VK_OK;
}

// ---- responses ----

struct http_response {
    std::string protocol;
    int status = 0;
    std::string reason;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool chunked = false;
    std::vector<size_t> chunk_sizes;

    // Finds the first field of that name in any case and returns null when there is none. The
    // pointer belongs to this object, so it must not outlive it.
    const char *header(const std::string &name) const
    {
        for (const auto &h : headers)
            if (strcasecmp(h.first.c_str(), name.c_str()) == 0)
                return h.second.c_str();
        return nullptr;
    }
    // Gives "" for a missing field as well as for an empty one. Tests that need a field to be
    // absent compare header() with null instead.
    std::string get(const std::string &name) const
    {
        const char *v = header(name);
        return v ? v : "";
    }
    int count(const std::string &name) const
    {
        int n = 0;
        for (const auto &h : headers)
            n += strcasecmp(h.first.c_str(), name.c_str()) == 0;
        return n;
    }
};

// A raw client with a read buffer and deadlines.
class client {
public:
    // Connects to the loopback address. A failure is just remembered in connected_, and later
    // sends and reads then fail by themselves.
    explicit client(vkr_port port)
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr *>(&to), sizeof(to)) == 0;
    }
    ~client()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    client(const client &) = delete;
    client &operator=(const client &) = delete;

    bool connected() const { return connected_; }

    // Loops because one call may take just part of the data. MSG_NOSIGNAL matters here: many tests
    // make the server close early, and writing then has to return false rather than end the test
    // process with a signal.
    bool send(const std::string &data)
    {
        size_t off = 0;
        while (off < data.size()) {
            const ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            off += static_cast<size_t>(n);
        }
        return true;
    }

    // Read more into the buffer: false when the peer closed or the
    // deadline passed with nothing new.
    bool fill(clock_type::time_point deadline)
    {
        char tmp[65536];
        while (clock_type::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            // Waits in steps of 20 ms, so the deadline is checked again even when nothing arrives.
            if (::poll(&p, 1, 20) <= 0)
                continue;
            const ssize_t n = ::recv(fd_, tmp, sizeof(tmp), 0);
            // An orderly close and a connection error both count as the end. Once eof_ is set it
            // stays set.
            if (n <= 0) {
                eof_ = true;
                return false;
            }
            buf_.append(tmp, static_cast<size_t>(n));
            return true;
        }
        return false;
    }

    // Everything until the server closes (or the deadline).
    std::string read_all(std::chrono::milliseconds wait = 10s)
    {
        const auto deadline = clock_type::now() + wait;
        while (!eof_ && fill(deadline)) {
        }
        // The swap empties the buffer, so a later has_more() speaks of new bytes alone.
        std::string out;
        out.swap(buf_);
        return out;
    }

    // The server closed the connection (after any pending data).
    bool closed(std::chrono::milliseconds wait = 10s)
    {
        const auto deadline = clock_type::now() + wait;
        // Data that arrives before the close is kept in the buffer, so has_more() called
        // afterwards still finds a response nobody expected.
        while (!eof_ && clock_type::now() < deadline)
            fill(deadline);
        return eof_;
    }

    // Bytes arrived that nobody asked for (e.g. a second response).
    bool has_more(std::chrono::milliseconds wait = 200ms)
    {
        // Bytes read along with an earlier response count as well, before the socket is asked.
        if (!buf_.empty())
            return true;
        fill(clock_type::now() + wait);
        return !buf_.empty();
    }

    // Reads exactly one response and leaves what follows in the buffer, so pipelined responses can
    // be read one after another. `head` says that no body follows even if a length is given. It
    // returns false when the connection ends or the time runs out before the response is complete.
    bool read_response(http_response *out, bool head = false, std::chrono::milliseconds wait = 10s)
    {
        // One deadline covers the whole response, header and body together.
        const auto deadline = clock_type::now() + wait;
        size_t end;
        while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
            if (!fill(deadline))
                return false;
        std::istringstream block(buf_.substr(0, end));
        // The buffer now starts with the body, or with the next response if this one has none.
        buf_.erase(0, end + 4);
        std::string line;
        std::getline(block, line);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        *out = http_response{};
        // For "HTTP/1.1 404 Not Found" the spaces are at 8 and 12, which gives the protocol, 404
        // and "Not Found". The reason may itself contain spaces, so it runs to the end of the
        // line.
        const size_t sp1 = line.find(' ');
        out->protocol = line.substr(0, sp1);
        out->status = atoi(line.c_str() + sp1 + 1);
        const size_t sp2 = line.find(' ', sp1 + 1);
        out->reason = sp2 == std::string::npos ? "" : line.substr(sp2 + 1);
        while (std::getline(block, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            const size_t colon = line.find(':');
            std::string value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ')
                value.erase(0, 1);
            out->headers.emplace_back(line.substr(0, colon), value);
        }
        // These responses end with their header by definition. Waiting for a body would take bytes
        // of the next response or run into the deadline.
        if (head || out->status == 304 || out->status == 204 || out->status / 100 == 1)
            return true;
        // Looked at before Content-Length, as the transfer coding decides where the body ends when
        // both are given.
        if (const char *te = out->header("Transfer-Encoding"); te && strstr(te, "chunked")) {
            out->chunked = true;
            for (;;) {
                while ((end = buf_.find("\r\n")) == std::string::npos)
                    if (!fill(deadline))
                        return false;
                const size_t size = std::stoul(buf_.substr(0, end), nullptr, 16);
                buf_.erase(0, end + 2);
                // The last chunk is followed by one empty line here, as the server under test
                // sends no trailer fields. Taking that line end is what leaves the buffer at the
                // next response.
                if (size == 0) {
                    while ((end = buf_.find("\r\n")) == std::string::npos)
                        if (!fill(deadline))
                            return false;
                    buf_.erase(0, end + 2);
                    return true;
                }
                // The data is followed by a line end of two bytes that belongs to neither the body
                // nor the next size line.
                while (buf_.size() < size + 2)
                    if (!fill(deadline))
                        return false;
                out->chunk_sizes.push_back(size);
                out->body += buf_.substr(0, size);
                buf_.erase(0, size + 2);
            }
        }
        if (const char *cl = out->header("Content-Length")) {
            const size_t n = std::stoul(cl);
            while (buf_.size() < n)
                if (!fill(deadline))
                    return false;
            out->body = buf_.substr(0, n);
            buf_.erase(0, n);
            return true;
        }
        // With neither framing the body lasts until the server closes. The result is eof_, so
        // running out of time counts as a failure and not as a complete body.
        while (fill(deadline)) {
        }
        out->body.swap(buf_);
        buf_.clear();
        return eof_;
    }

private:
    int fd_ = -1;
    bool connected_ = false;
    bool eof_ = false;
    std::string buf_;
};

// Returns what the command wrote to its standard output. The exit status isn't looked at, so a
// command that fails shows up as output that differs from the expected text.
std::string run_command(const std::string &command)
{
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

// Formats a time as HTTP dates are written, in GMT whatever the local zone: 784111777 gives "Sun,
// 06 Nov 1994 08:49:37 GMT".
std::string http_date(time_t t)
{
    char buf[64];
    struct tm tm;
    gmtime_r(&t, &tm);
    strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Lower-case hex without a prefix or leading zeros, the form used both in entity tags and in chunk
// sizes: 255 is "ff".
std::string hex(uint64_t v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%llx", static_cast<unsigned long long>(v));
    return buf;
}

// ---- the server ----

vkr_port free_port()
{
    // Binding with port 0 lets the system choose a port, and getsockname tells which one. The
    // socket is closed again so that the server's own Listen directive can bind the number.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

// Runs a server inside the test process. start() reads a configuration and begins an accepting
// thread, that thread begins one worker per connection, and stop() joins them all and takes the
// process state down. A test can stop and start again with other settings, as the files under
// `root` stay until TearDown.
class Http : public ::testing::Test {
protected:
    vk_process process{};
    std::string root;
    vk_server *server = nullptr;
    vkr_socket *listener = nullptr;
    vkr_port port = 0;
    std::thread acceptor;
    // Set by stop() before it wakes the acceptor, and read by the acceptor after each accept.
    std::atomic<bool> stopping{false};
    std::mutex workers_mutex;
    std::vector<std::thread> workers;
    std::atomic<int> open_connections{0};
    // Read by the connection threads, so it has to be set before start().
    bool async = false;              // connections run as the event module runs them
    std::atomic<int> async_turns{0}; // calls of process_connection in that mode

    std::string small = "hello, world\n";
    std::string big = random_bytes(100 * 1024, 7);
    // An hour old, so these files get strong entity tags and a modification time clearly before
    // the requests.
    time_t old_mtime = time(nullptr) - 3600;

    void SetUp() override
    {
        char tmpl[] = "/tmp/http_server_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
        // "/htdocs" comes before "/htdocs/dir" because mkdir doesn't create parents.
        for (const char *sub : {"/htdocs", "/htdocs/dir", "/logs", "/conf"})
            ASSERT_EQ(mkdir((root + sub).c_str(), 0755), 0);
        write("htdocs/small.txt", small, old_mtime);
        write("htdocs/big.bin", big, old_mtime);
        // Written without a set time, so the file is as new as the test and its entity tag is
        // weak.
        write("htdocs/fresh.txt", "just written\n");
        write("htdocs/old.txt", "old file\n", old_mtime);
        write("htdocs/dir/inner.txt", "inner\n", old_mtime);
        // A real file at a/b lets the tests tell a slash that is refused from a file that is
        // missing.
        ASSERT_EQ(mkdir((root + "/htdocs/a").c_str(), 0755), 0);
        write("htdocs/a/b", "behind a slash\n", old_mtime);
        for (int i = 0; i < 10; ++i)
            write("htdocs/p" + std::to_string(i) + ".txt", "piece " + std::to_string(i) + "\n");
        // No server thread runs yet, so the lock isn't needed.
        logged.clear();
    }

    void TearDown() override
    {
        // The server has to be gone before its files are removed. After a test that stopped it
        // itself this call does nothing.
        stop();
        run_command("rm -rf '" + root + "'");
    }

    void write(const std::string &relative, const std::string &data, time_t mtime = 0)
    {
        const std::string path = root + "/" + relative;
        // The stream is a temporary and is closed at the end of this statement. The time is set
        // after that, since a later write would move it to the present again.
        std::ofstream(path, std::ios::binary) << data;
        if (mtime) {
            timeval times[2] = {{mtime, 0}, {mtime, 0}};
            utimes(path.c_str(), times);
        }
    }

    // Reads the whole log anew at each call, so a test can look for a message at any point while
    // the server runs.
    std::string error_log() const
    {
        std::ifstream in(root + "/logs/error_log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Poll the log of finished requests for one whose line starts so.
    bool wait_logged(const std::string &line_start, int status, std::chrono::milliseconds wait = 5s)
    {
        // Polls because a response can reach the client before the server's thread has logged the
        // request.
        const auto deadline = clock_type::now() + wait;
        while (clock_type::now() < deadline) {
            {
                // The lock is released before the sleep, or record_log would have to wait through
                // it.
                std::lock_guard<std::mutex> lock(log_mutex);
                for (const auto &l : logged)
                    if (l.status == status && l.line.rfind(line_start, 0) == 0)
                        return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    // Read the configuration as the server does and start serving.
    void start(const std::string &extra = "")
    {
        static const char *const argv[] = {"http_server_test", nullptr};
        start_test_process(&process, argv);
        vkr_pool *pconf = process.config_pool;
        // The modules have to be set up first: the directives in the configuration and the hooks
        // run below come from them.
        ASSERT_EQ(vk_setup_prelinked_modules(&process), nullptr);
        // Placed very first, so that this answer comes before that of other modules.
        vk_hook_mpm_query(answer_mpm_state, nullptr, nullptr, VK_HOOK_VERY_FIRST);
        vk_hook_log_transaction(record_log, nullptr, nullptr, VK_HOOK_MIDDLE);
        vk_hook_handler(test_handler, nullptr, nullptr, VK_HOOK_MIDDLE);
        vk_hook_handler(named_handler, nullptr, nullptr, VK_HOOK_MIDDLE);
        // Registered before the configuration is read, under the name that SetOutputFilter and
        // SetInputFilter use in the tests.
        vk_register_output_filter("UPPER", upper_out, nullptr, VK_FTYPE_RESOURCE);
        vk_register_input_filter("UPPER", upper_in, nullptr, VK_FTYPE_RESOURCE);

        port = free_port();
        // The extra directives come last, so a test can repeat one from this list with another
        // value, as "Timeout 1" does after "Timeout 5".
        const std::string conf = "ServerName 127.0.0.1\n"
                                 "Listen 127.0.0.1:" +
                                 std::to_string(port) +
                                 "\n"
                                 "DocumentRoot \"" +
                                 root +
                                 "/htdocs\"\n"
                                 "ErrorLog logs/error_log\n"
                                 "LogLevel info\n"
                                 "Timeout 5\n"
                                 "EnableSendfile On\n" +
                                 extra;
        write("conf/test.conf", conf);
        vkr_pool *ptemp = nullptr, *plog = nullptr;
        vkr_pool_create(&ptemp, pconf);
        vkr_pool_create(&plog, process.pool);
        // Set before the file is read, because names such as logs/error_log are relative to it.
        vk_server_root = vkr_pstrdup(process.pool, root.c_str());
        // Without this a second start() in the same test would begin from the tree of the first.
        vk_conftree = nullptr;
        server = vk_read_config(&process, ptemp, (root + "/conf/test.conf").c_str(), &vk_conftree);
        ASSERT_NE(server, nullptr);
        // From here on the phases run in the server's own order: before the configuration, the
        // directives, the virtual hosts, the checks, the logs and listeners, and what follows the
        // configuration. Later phases build on what earlier ones set, so they can't change places.
        ASSERT_EQ(vk_run_pre_config(pconf, plog, ptemp), VK_OK);
        ASSERT_EQ(vk_process_config_tree(server, vk_conftree, pconf, ptemp), VK_OK);
        vk_fixup_virtual_hosts(pconf, server);
        // Hooks registered so far, those of the modules and of this fixture, take their final
        // order here, before the phases below run them.
        vkr_hook_sort_all();
        ASSERT_EQ(vk_run_check_config(pconf, plog, ptemp, server), VK_OK);
        // Opening the logs (and the listener) points standard error at the
        // error log; the sanitizers report on standard error, so keep it.
        const int saved_stderr = dup(2);
        ASSERT_EQ(vk_run_open_logs(pconf, plog, ptemp, server), VK_OK);
        // Puts the saved descriptor back in place of the log. Messages written to the log through
        // its own handle aren't affected, so error_log() still finds them.
        dup2(saved_stderr, 2);
        close(saved_stderr);
        vk_sys_privileges_handlers(1);
        ASSERT_EQ(vk_run_post_config(pconf, plog, ptemp, server), VK_OK);
        vk_run_optional_fn_retrieve();

        // The server's own listener; this thread accepts on it, blocking.
        ASSERT_NE(vk_listeners, nullptr);
        listener = vk_listeners->socket;
        // A negative time-out makes accept wait without limit, so the loop sleeps until a client
        // or stop() connects.
        vkr_socket_timeout_set(listener, -1);
        // stop() leaves it true, and a second start() would otherwise end its acceptor at the
        // first connection.
        stopping = false;
        acceptor = std::thread([this] { accept_loop(); });
    }

    // The connection states as the event module drives them: the protocol
    // handles a request and returns; waiting is done here, between calls.
    void serve_as_event_module(vk_conn *c, vkr_socket *csd)
    {
        // Kept in the connection's pool, so it lives as long as the connection. The protocol code
        // writes the next state into it and the loop below acts on that.
        auto *cs = static_cast<vk_conn_state *>(vkr_pcalloc(c->pool, sizeof(vk_conn_state)));
        cs->state = VK_CS_READ_REQUEST;
        c->conn_state = cs;
        int fd = -1;
        vkr_os_sock_get(&fd, csd);
        vk_filter *net = c->out_filters;
        // Follows the chain to its last filter, the one that writes to the network, so pending
        // output can be pushed without going through the others.
        while (net->next)
            net = net->next;
        // The number of turns is bounded, so states that go round in circles end the connection
        // instead of hanging the test.
        for (int turns = 0; turns < 100000; ++turns) {
            if (cs->state == VK_CS_READ_REQUEST) {
                // Counted for the asynchronous test, which checks that requests come through
                // separate calls.
                ++async_turns;
                vk_run_process_connection(c);
            } else if (cs->state == VK_CS_WRITE_COMPLETION) {
                // Passing no brigade asks the network filter to write what it still holds. If some
                // remains, the socket is polled until it can be written again, and after 5 seconds
                // without that the connection is given up.
                if (vk_pass_brigade(net, nullptr) != VKR_SUCCESS) {
                    cs->state = VK_CS_LINGER_START;
                } else if (c->output_pending) {
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 5000) <= 0)
                        cs->state = VK_CS_LINGER_START;
                } else if (c->keepalive_decision != VK_CONN_KEEPALIVE || c->is_aborted) {
                    cs->state = VK_CS_LINGER_START;
                } else {
                    // A pipelined request may have been read from the socket already. Polling
                    // would then wait for bytes that are in memory, so pending input goes straight
                    // back to reading.
                    cs->state = c->input_pending ? VK_CS_READ_REQUEST : VK_CS_KEEPALIVE_WAIT;
                }
            } else if (cs->state == VK_CS_KEEPALIVE_WAIT) {
                pollfd p{fd, POLLIN, 0};
                // Either the next request starts within 5 seconds or the connection moves on to
                // its close.
                cs->state = ::poll(&p, 1, 5000) > 0 ? VK_CS_READ_REQUEST : VK_CS_LINGER_START;
            } else {
                // The remaining states mean that the connection is ending. The closing itself is
                // left to the caller, the same as for the other mode.
                return;
            }
        }
    }

    // Accepts until stop() is called or accept fails, and hands each connection to a thread of its
    // own. The processing must not happen here, since several tests keep more than one connection
    // open at a time.
    void accept_loop()
    {
        for (;;) {
            vkr_pool *ptrans = nullptr;
            // Each connection gets a pool without a parent. It is used and destroyed on another
            // thread, so it must not hang below a pool that the acceptor or the test uses.
            vkr_pool_create_unmanaged_ex(&ptrans, nullptr, nullptr);
            vkr_socket *csd = nullptr;
            const vkr_status rv = vkr_socket_accept(&csd, listener, ptrans);
            // After stop() the accepted connection is the wake-up call, so it is dropped with its
            // pool and not served.
            if (rv != VKR_SUCCESS || stopping) {
                vkr_pool_destroy(ptrans);
                return;
            }
            ++open_connections;
            // stop() takes the list of threads under the same lock.
            std::lock_guard<std::mutex> lock(workers_mutex);
            // The pool and the socket are captured by value, because the loop's variables change
            // with the next connection.
            workers.emplace_back([this, ptrans, csd] {
                // One counter for all workers, and atomic, so two connections never get the same
                // number.
                static std::atomic<long> ids{0};
                vk_conn *c = vk_run_create_connection(ptrans, server, csd, ++ids, nullptr,
                                                      vkr_bucket_alloc_create(ptrans));
                if (c) {
                    const int pre = vk_run_pre_connection(c, csd);
                    // VK_DONE isn't a failure here: it ends the hook's run early, and the
                    // connection is still processed.
                    if (pre == VK_OK || pre == VK_DONE) {
                        if (async)
                            serve_as_event_module(c, csd);
                        else
                            vk_run_process_connection(c);
                    }
                    // Closes in a way that lets the client read the last response even if it has
                    // sent more than was read. It has to come before the pool goes, since the
                    // connection and its socket live there.
                    vk_lingering_close(c);
                }
                vkr_pool_destroy(ptrans);
                --open_connections;
            });
        }
    }

    // Ends the server in an order that matters: first no new connections, then the end of the
    // running ones, then the listener and the process state that they used. Calling it again, or
    // without start(), does nothing.
    void stop()
    {
        if (!acceptor.joinable())
            return;
        // Has to be set before the connection below, or the acceptor would serve that connection
        // and block again.
        stopping = true;
        // The listener accepts only once data came (deferred accept).
        client wake(port);
        wake.send("\r\n");
        // Once this thread has ended nobody adds workers, so the list taken below is complete.
        acceptor.join();
        std::vector<std::thread> all;
        {
            std::lock_guard<std::mutex> lock(workers_mutex);
            // Taken out under the lock and joined outside it.
            all.swap(workers);
        }
        for (auto &t : all)
            t.join();
        // The workers still use the server's records, so the listeners and the process state go
        // after the last of them.
        vk_close_listeners();
        vk_listeners = nullptr;
        end_test_process(&process);
    }

    // One request on a fresh connection; the response.
    http_response exchange(const std::string &request, bool head = false)
    {
        // The client closes its connection at the end of this function. If reading fails the check
        // is reported, and the caller goes on with what was read, status 0 if nothing was.
        client c(port);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(request));
        http_response resp;
        EXPECT_TRUE(c.read_response(&resp, head)) << request;
        return resp;
    }

    // Builds a request without a body. Extra header fields must each end with CRLF, because the
    // empty line that ends the header comes right after them.
    static std::string get(const std::string &target, const std::string &headers = "")
    {
        return "GET " + target + " HTTP/1.1\r\nHost: localhost\r\n" + headers + "\r\n";
    }

    struct stat file_stat(const std::string &relative) const
    {
        // Starts from zeros, so a missing file gives a size and time of 0 rather than random
        // values.
        struct stat st {};
        ::stat((root + "/" + relative).c_str(), &st);
        return st;
    }

    // Works out the expected tag from the file itself, apart from the server's code: size and
    // modification time in microseconds, both in hex. The 13 bytes of small.txt give a tag that
    // starts with "d-.
    std::string etag_of(const std::string &relative, bool weak) const
    {
        const struct stat st = file_stat(relative);
        const uint64_t mtime = static_cast<uint64_t>(st.st_mtim.tv_sec) * 1000000 +
                               static_cast<uint64_t>(st.st_mtim.tv_nsec / 1000);
        return std::string(weak ? "W/" : "") + "\"" + hex(static_cast<uint64_t>(st.st_size)) + "-" +
               hex(mtime) + "\"";
    }
};

} // namespace

// ---- static files and validators ----

TEST_F(Http, GetAndHeadOfFiles)
{
    start();
    const http_response resp = exchange(get("/small.txt"));
    EXPECT_EQ(resp.protocol, "HTTP/1.1");
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, small);
    EXPECT_EQ(resp.get("Content-Length"), std::to_string(small.size()));
    EXPECT_EQ(resp.get("Last-Modified"), http_date(old_mtime));
    EXPECT_EQ(resp.get("ETag"), etag_of("htdocs/small.txt", false));
    EXPECT_EQ(resp.get("Accept-Ranges"), "bytes");
    // Counted and not just looked up, since a field added by two filters would still be found by
    // name.
    EXPECT_EQ(resp.count("Date"), 1);
    EXPECT_EQ(resp.count("Server"), 1);
    // In HTTP/1.1 a connection stays open unless told otherwise, so nothing is said about it.
    EXPECT_EQ(resp.header("Connection"), nullptr);

    // The reader is told that this is a HEAD, or it would wait for the 13 bytes that
    // Content-Length announces.
    const http_response head = exchange("HEAD /small.txt HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.get("Content-Length"), std::to_string(small.size()));
    EXPECT_EQ(head.get("ETag"), resp.get("ETag"));

    // A file changed in the current second gets a weak tag.
    const http_response fresh = exchange(get("/fresh.txt"));
    EXPECT_EQ(fresh.get("ETag"), etag_of("htdocs/fresh.txt", true));

    const http_response large = exchange(get("/big.bin"));
    EXPECT_EQ(large.status, 200);
    EXPECT_TRUE(large.body == big) << "100 KiB body differs";
}

TEST_F(Http, HeadSendsNoBodyOnAKeptConnection)
{
    start();
    client c(port);
    // Both requests go out at once. If the HEAD response carried the file after all, its 102400
    // bytes would stand where the second response is expected and the next read would fail.
    c.send("HEAD /big.bin HTTP/1.1\r\nHost: x\r\n\r\nGET /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    http_response head, next;
    ASSERT_TRUE(c.read_response(&head, true));
    EXPECT_EQ(head.get("Content-Length"), std::to_string(big.size()));
    ASSERT_TRUE(c.read_response(&next));
    EXPECT_EQ(next.status, 200);
    EXPECT_EQ(next.body, small);
}

TEST_F(Http, ConditionalRequests)
{
    start();
    const std::string tag = etag_of("htdocs/small.txt", false);
    const std::string weak_tag = "W/" + tag;
    const std::string lm = http_date(old_mtime);
    // The cases cover weak and strong comparison: If-None-Match accepts the weak form of the tag
    // for a 304, while If-Match refuses it with 412. Dates that are in the future or can't be read
    // are ignored, so the file is sent with 200.
    struct {
        const char *name;
        std::string headers;
        int status;
    } cases[] = {
        {"If-None-Match with the tag", "If-None-Match: " + tag + "\r\n", 304},
        {"If-None-Match in a list", "If-None-Match: \"x\", " + tag + "\r\n", 304},
        {"If-None-Match with the weak form", "If-None-Match: " + weak_tag + "\r\n", 304},
        {"If-None-Match star", "If-None-Match: *\r\n", 304},
        {"If-None-Match other", "If-None-Match: \"other\"\r\n", 200},
        // Not a 304: the range is answered.
        {"If-None-Match weak with Range", "If-None-Match: " + weak_tag + "\r\nRange: bytes=0-1\r\n",
         206},
        {"If-Modified-Since equal", "If-Modified-Since: " + lm + "\r\n", 304},
        {"If-Modified-Since a second earlier",
         "If-Modified-Since: " + http_date(old_mtime - 1) + "\r\n", 200},
        {"If-Modified-Since in the future",
         "If-Modified-Since: " + http_date(time(nullptr) + 3600) + "\r\n", 200},
        {"If-Modified-Since garbage", "If-Modified-Since: yesterday\r\n", 200},
        {"If-Match star", "If-Match: *\r\n", 200},
        {"If-Match the tag", "If-Match: " + tag + "\r\n", 200},
        {"If-Match weak form", "If-Match: " + weak_tag + "\r\n", 412},
        {"If-Match other", "If-Match: \"nope\"\r\n", 412},
        {"If-Unmodified-Since earlier",
         "If-Unmodified-Since: " + http_date(old_mtime - 10) + "\r\n", 412},
        {"If-Unmodified-Since equal", "If-Unmodified-Since: " + lm + "\r\n", 200},
    };
    for (const auto &c : cases) {
        const http_response resp = exchange(get("/small.txt", c.headers));
        EXPECT_EQ(resp.status, c.status) << c.name;
        // A 304 names the tag, so the client knows which copy is meant, but repeats neither type
        // nor date. The 412 comes with an empty body.
        if (c.status == 304) {
            EXPECT_EQ(resp.header("Content-Type"), nullptr) << c.name;
            EXPECT_EQ(resp.header("Last-Modified"), nullptr) << c.name;
            EXPECT_EQ(resp.get("ETag"), tag) << c.name;
        }
        if (c.status == 412) {
            EXPECT_EQ(resp.get("Content-Length"), "0") << c.name;
        }
    }
    // A weak current tag never satisfies If-Match.
    const std::string fresh_tag = etag_of("htdocs/fresh.txt", true);
    // The tag sent is the very one the server gives out, so it is the weakness that makes the
    // condition fail and not a difference in the text.
    EXPECT_EQ(exchange(get("/fresh.txt", "If-Match: " + fresh_tag + "\r\n")).status, 412);
}

TEST_F(Http, FileETagSettings)
{
    start("FileETag INode MTime Size\n");
    const struct stat st = file_stat("htdocs/small.txt");
    const std::string tag = exchange(get("/small.txt")).get("ETag");
    // Checks just the beginning, inode and size in the configured form. The time that follows is
    // covered by the tests that compare whole tags.
    EXPECT_EQ(tag.rfind("\"" + hex(st.st_ino) + "-" + hex(st.st_size) + "-", 0), 0u) << tag;
    // Settings are read at the start, so other ones need a new server. The files stay the same.
    stop();
    start("FileETag None\n");
    const http_response none = exchange(get("/small.txt"));
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(none.header("ETag"), nullptr);
}

TEST_F(Http, MissingFilesDirectoriesAndPathInfo)
{
    start();
    // The angle brackets come back escaped. A target is the client's text and must not turn into
    // markup in the error page.
    const http_response missing = exchange(get("/no<such>.html"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.body.find("The requested URL /no&lt;such&gt;.html was not found"),
              std::string::npos)
        << missing.body;
    EXPECT_EQ(missing.get("Content-Type"), "text/html; charset=iso-8859-1");
    // A directory without an index and a file with something behind its name are both answered as
    // missing under the default settings.
    EXPECT_EQ(exchange(get("/dir/")).status, 404);
    EXPECT_EQ(exchange(get("/small.txt/extra")).status, 404);
    EXPECT_EQ(exchange(get("/dir/inner.txt")).body, "inner\n");
    // Dot segments never leave the document root.
    EXPECT_EQ(exchange(get("/dir/../small.txt")).body, small);
    EXPECT_EQ(exchange(get("/../../../etc/passwd")).status, 404);
    // The same path with its dots encoded: decoding comes before dot segments are removed, so this
    // form gets no further than the plain one.
    EXPECT_EQ(exchange(get("/%2e%2e/%2e%2e/etc/passwd")).status, 404);
    // An encoded slash is refused by default.
    EXPECT_EQ(exchange(get("/a%2Fb")).status, 404);
    // The file exists, so the 404 above was due to the encoded slash alone.
    EXPECT_EQ(exchange(get("/a/b")).status, 200);
    EXPECT_NE(error_log().find("VQ00128"), std::string::npos);
    EXPECT_NE(error_log().find("VQ00129"), std::string::npos);
    EXPECT_NE(error_log().find("VQ00026"), std::string::npos);
    stop();

    // The same two targets again, now with both switches on: the extra path is accepted, and the
    // encoded slash leads to the file behind it.
    start("AcceptPathInfo On\nAllowEncodedSlashes On\n");
    EXPECT_EQ(exchange(get("/small.txt/extra")).status, 200);
    EXPECT_EQ(exchange(get("/a%2Fb")).body, "behind a slash\n");
}

TEST_F(Http, PerDirectoryOverrides)
{
    start("SetOutputFilter UPPER\nSetInputFilter UPPER\nForceType text/plain\nAddDefaultCharset "
          "On\n");
    const http_response file = exchange(get("/small.txt"));
    EXPECT_EQ(file.body, "HELLO, WORLD\n");
    EXPECT_EQ(file.get("Content-Type"), "text/plain; charset=iso-8859-1");
    const http_response body =
        exchange("POST /_t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nquiet");
    // The output filter also turns the handler's own words, which is why LEN and BODY are expected
    // in capitals.
    EXPECT_EQ(body.body.rfind("LEN=5 BODY=QUIET", 0), 0u) << body.body;
    stop();

    start("SetHandler test-handler\nForceType \"application/x-thing; a=b\"\n");
    // No such file exists. The configured handler answers any target, and the forced type reaches
    // it with its parameter.
    EXPECT_EQ(exchange(get("/any/where")).body, "handled /any/where as application/x-thing; a=b");
    stop();

    // Without a handler the media type names it, parameters left out.
    start("ForceType \"test-handler ; q=1\"\n");
    // The type is cut at the semicolon, and the space before it dropped, just for choosing the
    // handler. The content type itself stays whole.
    EXPECT_EQ(exchange(get("/else/where")).body, "handled /else/where as test-handler ; q=1");
}

// ---- request reading: limits and bad input ----

TEST_F(Http, RequestLineLimit)
{
    start("LimitRequestLine 100\n");
    // "GET " + target + " HTTP/1.1" is exactly the limit.
    std::string target = "/small.txt?";
    // "GET " takes 4 bytes, " HTTP/1.1" takes 9 and "/small.txt?" 11, so 76 letters fill the line
    // up to 100. The query keeps the target pointing at an existing file.
    target += std::string(100 - 4 - 9 - target.size(), 'q');
    const std::string line = "GET " + target + " HTTP/1.1";
    ASSERT_EQ(line.size(), 100u);
    EXPECT_EQ(exchange(line + "\r\nHost: x\r\n\r\n").status, 200);

    client c(port);
    // One letter more makes 101 bytes. The rest of such a line hasn't been read as a request, so
    // the connection can't go on after the 414.
    c.send("GET " + target + "q HTTP/1.1\r\nHost: x\r\n\r\n");
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.status, 414);
    EXPECT_EQ(resp.get("Connection"), "close");
    EXPECT_TRUE(c.closed());
    // Even a refused request is logged, with the beginning of its line.
    EXPECT_TRUE(wait_logged("GET /small.txt?", 414));
    EXPECT_NE(error_log().find("VQ00565"), std::string::npos);
}

TEST_F(Http, HeaderLimits)
{
    start("LimitRequestFieldsize 50\nLimitRequestFields 5\n");
    // The name, colon and space take 5 bytes and the value 45. The line end isn't counted.
    const std::string at_limit = "X-A: " + std::string(45, 'a') + "\r\n"; // 50 bytes
    // Host counts as a field, so four more reach the limit of 5. Repeated and folded fields are
    // measured as a whole: each line here is within 50 bytes, but two values of 30 with the name
    // are not.
    struct {
        const char *name;
        std::string headers;
        int status;
    } cases[] = {
        {"field of exactly the limit", at_limit, 200},
        {"field one byte longer", "X-A: " + std::string(46, 'a') + "\r\n", 400},
        {"four fields besides Host", "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n", 200},
        {"five fields besides Host", "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n", 400},
        {"repeats merged beyond the limit",
         "X-A: " + std::string(30, 'a') + "\r\nX-A: " + std::string(30, 'b') + "\r\n", 400},
        {"folded beyond the limit",
         "X-A: " + std::string(30, 'a') + "\r\n " + std::string(30, 'b') + "\r\n", 400},
        {"folded within the limit", "X-A: a\r\n\tb\r\n", 200},
    };
    for (const auto &c : cases) {
        client cl(port);
        cl.send(get("/small.txt", c.headers));
        http_response resp;
        ASSERT_TRUE(cl.read_response(&resp)) << c.name;
        EXPECT_EQ(resp.status, c.status) << c.name;
        // After a refused header the server can't know where the next request starts, so it has to
        // close. A 200 keeps the connection, which is why that isn't checked for the others.
        if (c.status == 400) {
            EXPECT_TRUE(cl.closed()) << c.name;
        }
    }
}

TEST_F(Http, BlankLinesBeforeTheRequestLine)
{
    start("LimitRequestFields 4\n");
    // The number of blank lines skipped before a request is bounded by the limit on fields, here
    // 4. Without a bound a client could send empty lines for ever and never start a request.
    EXPECT_EQ(exchange("\r\n\r\n\r\n\r\n" + get("/small.txt")).status, 200);
    // One more is refused, and the connection closes.
    client c(port);
    c.send("\r\n\r\n\r\n\r\n\r\n" + get("/small.txt"));
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(c.closed());
}

// Requests whose framing other parties could read differently: each gets
// an error and the connection closes, so that what follows (here a
// request for /p9.txt) is never served.
TEST_F(Http, MessageFramingIsRefused)
{
    start();
    // Sent right behind each request below. If the server misjudged where the first one ends, this
    // would be answered as a second response.
    const std::string smuggled = "GET /p9.txt HTTP/1.1\r\nHost: x\r\n\r\n";
    // Most cases are plain bad requests with 400. A coding the server doesn't have gives 501, and
    // a chunk size beyond what it can count gives 413, as for 17 hex digits or sixteen f. The case
    // with a NUL byte states its length of 44, because a string made from the literal alone would
    // stop at the NUL.
    struct {
        const char *name;
        std::string request;
        int status;
    } cases[] = {
        {"space before the colon",
         "GET /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length : 5\r\n\r\n", 400},
        {"control byte in a name", "GET /small.txt HTTP/1.1\r\nHost: x\r\nX\x01Y: 1\r\n\r\n", 400},
        {"bracket in a name", "GET /small.txt HTTP/1.1\r\nHost: x\r\nX[1]: 1\r\n\r\n", 400},
        {"white space before the first field", "GET /small.txt HTTP/1.1\r\n Host: x\r\n\r\n", 400},
        {"bare CR in a value", "GET /small.txt HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", 400},
        {"NUL in a value", std::string("GET /small.txt HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n", 44),
         400},
        {"escape byte in a value", "GET /small.txt HTTP/1.1\r\nHost: x\r\nX: a\x1b[0m\r\n\r\n",
         400},
        {"two Host fields", "GET /small.txt HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n", 400},
        {"Content-Length with a sign",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", 400},
        {"negative Content-Length",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400},
        {"Content-Length overflow",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999\r\n\r\n",
         400},
        {"two Content-Lengths",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
         400},
        {"Content-Length list",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 5, 6\r\n\r\n", 400},
        {"Content-Length in hex",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0x5\r\n\r\n", 400},
        {"unknown coding", "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
         501},
        {"identity coding",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\nContent-Length: "
         "5\r\n\r\n",
         501},
        {"chunked not final",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", 400},
        {"chunked twice",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: "
         "chunked\r\n\r\n",
         400},
        {"chunk size not hex",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400},
        {"chunk size with junk",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5 "
         "x\r\nhello\r\n0\r\n\r\n",
         400},
        {"chunk size with a bare CR",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\rhello\r\n0\r\n\r\n",
         400},
        {"chunk data not ended by a line end",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n5\r\nhelloXX\r\n0\r\n\r\n",
         400},
        {"chunk size of 17 digits",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\n10000000000000000\r\n",
         413},
        {"chunk size overflowing",
         "POST /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "chunked\r\n\r\nffffffffffffffff\r\n",
         413},
        {"HTTP/1.1 without Host", "GET /small.txt HTTP/1.1\r\n\r\n", 400},
        {"Host with a slash", "GET /small.txt HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
        {"Host with two dots", "GET /small.txt HTTP/1.1\r\nHost: a..b\r\n\r\n", 400},
        {"control byte in the target", "GET /small.txt\x7f HTTP/1.1\r\nHost: x\r\n\r\n", 400},
    };
    for (const auto &c : cases) {
        {
            // Many cases share one request line, so an entry left from an earlier case could
            // satisfy the check at the end of the loop.
            std::lock_guard<std::mutex> lock(log_mutex);
            logged.clear();
        }
        client cl(port);
        cl.send(c.request + smuggled);
        http_response resp;
        ASSERT_TRUE(cl.read_response(&resp)) << c.name;
        EXPECT_EQ(resp.status, c.status) << c.name;
        EXPECT_EQ(resp.get("Connection"), "close") << c.name;
        // closed() comes first and collects whatever still arrives, so has_more() then sees a
        // second response without having to wait for it.
        EXPECT_TRUE(cl.closed()) << c.name << ": the connection stayed open";
        EXPECT_FALSE(cl.has_more()) << c.name << ": something more was answered";
        // The log shows the status sent, also when the body failed while
        // the core's handler dropped it.
        EXPECT_TRUE(wait_logged(c.request.substr(0, c.request.find("\r\n")), c.status)) << c.name;
    }
}

TEST_F(Http, HeadWithABadBodyIsAnsweredAndLoggedOnce)
{
    start();
    // The 400 goes out while the core drops the body; the header filter
    // stays to drop HEAD bodies, which must not count as nothing sent.
    const http_response resp = exchange(
        "HEAD /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", true);
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(wait_logged("HEAD /small.txt", 400));
    // That entry must not appear, since a response was sent.
    EXPECT_EQ(error_log().find("VQ01579"), std::string::npos) << error_log();
}

TEST_F(Http, BodyErrorWhileAnErrorIsAnsweredClosesOnly)
{
    start();
    // The target is refused before any handler reads the body; the body
    // turns out malformed only while the 404 is finished.
    client c(port);
    // The encoded slash already gives the 404. "zz" isn't a chunk size, which shows only when the
    // server drops the body to reach the next request.
    c.send("POST /a%2fb HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n" +
           get("/small.txt"));
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.status, 404);
    // The page must be the plain one for 404, without a paragraph about a second error.
    EXPECT_EQ(resp.body.find("Additionally"), std::string::npos) << resp.body;
    EXPECT_TRUE(c.closed());
    // The request sent behind the bad body must stay unanswered, because its start can't be known
    // for sure.
    EXPECT_FALSE(c.has_more());
    EXPECT_TRUE(wait_logged("POST /a%2fb", 404));
}

TEST_F(Http, BothFramingsAnswerThenClose)
{
    start();
    client c(port);
    // Content-Length says 3 while the chunked body is an empty one of 5 bytes. The request is
    // answered, yet the two headers disagree about where it ends, so the connection isn't used
    // again.
    c.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n"
           "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /p9.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, small);
    EXPECT_EQ(resp.get("Connection"), "close");
    EXPECT_TRUE(c.closed());
}

TEST_F(Http, AcceptedFramings)
{
    start();
    // Unusual forms that are still valid. The size 0000A is 10, 000 is a last chunk like 0, and
    // "3;" with 38 letters makes a size line of 40 characters whose extension is ignored.
    struct {
        const char *name;
        std::string request;
        std::string body;
    } cases[] = {
        {"repeated equal lengths",
         "POST /_t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello",
         "len=5 body=hello"},
        {"bare LF line ends", "POST /_t/body HTTP/1.1\nHost: x\nContent-Length: 2\n\nhi",
         "len=2 body=hi"},
        {"chunk extensions",
         "POST /_t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;name=value "
         "\r\nhello\r\n000\r\n\r\n",
         "len=5 body=hello"},
        {"upper-case hex and leading zeros",
         "POST /_t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
         "Chunked\r\n\r\n0000A\r\n0123456789\r\n0\r\n\r\n",
         "len=10 body=0123456789"},
        {"a 40-character chunk line",
         "POST /_t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3;" +
             std::string(38, 'e') + "\r\nabc\r\n0\r\n\r\n",
         "len=3 body=abc"},
    };
    for (const auto &c : cases) {
        const http_response resp = exchange(c.request);
        EXPECT_EQ(resp.status, 200) << c.name;
        // Compared as a beginning, since the handler adds its trailer fields behind the body.
        EXPECT_EQ(resp.body.rfind(c.body, 0), 0u) << c.name << ": " << resp.body;
    }
}

TEST_F(Http, TrailersAreKeptApartFromHeaders)
{
    start();
    const http_response resp =
        exchange("POST /_t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "5\r\nhello\r\n0\r\nX-Trailer: late\r\n\r\n");
    // "late" was found among the trailers, and the same name isn't among the request's headers,
    // where a handler might take it for something sent up front.
    EXPECT_EQ(resp.body, "len=5 body=hello trailer=late in-headers=-");
    // A bad trailer field is a bad body.
    EXPECT_EQ(exchange("POST /_t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                       "5\r\nhello\r\n0\r\nBad Field: x\r\n\r\n")
                  .status,
              400);
}

TEST_F(Http, LineReadsStopAtTheBodyEnd)
{
    start();
    client c(port);
    // The body has no line end; a line read must not take the next
    // request with it.
    c.send("POST /_t/lines HTTP/1.1\r\nHost: x\r\nContent-Length: 9\r\n\r\nab\ncd\nefg" +
           get("/p3.txt"));
    http_response first, second;
    ASSERT_TRUE(c.read_response(&first));
    // The 9 bytes of the body make three lines, the last one ended by the body's end and not by a
    // line feed.
    EXPECT_EQ(first.body, "[ab\n][cd\n][efg]");
    // The second request is whole, so the line reads took nothing beyond the ninth byte.
    ASSERT_TRUE(c.read_response(&second));
    EXPECT_EQ(second.body, "piece 3\n");

    // Chunked: lines end at every chunk boundary too.
    client d(port);
    d.send("POST /_t/lines HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "4\r\nab\nc\r\n3\r\nd\ne\r\n0\r\n\r\n" +
           get("/p4.txt"));
    ASSERT_TRUE(d.read_response(&first));
    // The chunks hold "ab\nc" and "d\ne". A reader that joined them would give "cd" as one line,
    // but here "c" and "d" come apart.
    EXPECT_EQ(first.body, "[ab\n][c][d\n][e]");
    ASSERT_TRUE(d.read_response(&second));
    EXPECT_EQ(second.body, "piece 4\n");
}

TEST_F(Http, NonBlockingReadsContinueAPartialChunkLine)
{
    start();
    client c(port);
    // This sends just the first digit of the size line. With the "0" of the next piece it reads
    // 10, which is 16 bytes, so a server that took the 1 for the whole number would cut the body
    // short.
    c.send("POST /_t/nonblocking HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1");
    // The rest of the size line, the data and the end come later, in pieces.
    for (const char *piece : {"0;ext", "\r", "\n0123456789", "abcdef\r", "\n0\r\n", "\r\n"}) {
        // The pauses make the handler find nothing to read in between. The pieces also split CR
        // from LF, so the parser has to keep its place between calls.
        std::this_thread::sleep_for(30ms);
        c.send(piece);
    }
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.body, "0123456789abcdef waited=yes");
}

TEST_F(Http, RequestBodyLimits)
{
    start("LimitRequestBody 10\n");
    // A body of exactly the limit is allowed.
    EXPECT_EQ(exchange("POST /_t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789")
                  .status,
              200);
    client c(port);
    // Here the header already announces one byte too many, so the body needn't be read to refuse
    // it.
    c.send("POST /_t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n01234567890");
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.status, 413);
    EXPECT_TRUE(c.closed());
    EXPECT_NE(error_log().find("VQ01588"), std::string::npos);

    client d(port);
    // A chunked body announces no total. The first 6 bytes are within the limit, and just the
    // second chunk brings the sum to 11, so the refusal comes while reading and leaves a different
    // log entry.
    d.send("POST /_t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
           "chunked\r\n\r\n6\r\n012345\r\n5\r\n67890\r\n0\r\n\r\n");
    ASSERT_TRUE(d.read_response(&resp));
    EXPECT_EQ(resp.status, 413);
    EXPECT_TRUE(d.closed());
    EXPECT_NE(error_log().find("VQ01591"), std::string::npos);
}

TEST_F(Http, DiscardedBodiesKeepTheConnectionInStep)
{
    start();
    client c(port);
    // The body looks like a request; it is read and dropped, not served.
    const std::string fake = get("/p1.txt");
    // The length covers all of the inner request. If the server didn't read and drop it, the
    // second response would be "piece 1" and not "piece 2".
    c.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(fake.size()) +
           "\r\n\r\n" + fake + get("/p2.txt"));
    http_response first, second;
    ASSERT_TRUE(c.read_response(&first));
    EXPECT_EQ(first.body, small);
    ASSERT_TRUE(c.read_response(&second));
    EXPECT_EQ(second.body, "piece 2\n");
    EXPECT_FALSE(c.has_more());

    client d(port);
    // The same in one chunk. Its size is written in hex: the inner request has 41 bytes, so the
    // size line is 29.
    d.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           hex(fake.size()) + "\r\n" + fake + "\r\n0\r\n\r\n" + get("/p2.txt"));
    ASSERT_TRUE(d.read_response(&first));
    EXPECT_EQ(first.body, small);
    ASSERT_TRUE(d.read_response(&second));
    EXPECT_EQ(second.body, "piece 2\n");
}

TEST_F(Http, ExpectContinue)
{
    start();
    client c(port);
    // The body is held back here, as a client does that waits for permission. The expectation is
    // also accepted with a capital C.
    c.send(
        "POST /_t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-Continue\r\n\r\n");
    http_response interim;
    // The interim response has no body, so the reader returns after its header and the final
    // response is read separately below.
    ASSERT_TRUE(c.read_response(&interim));
    EXPECT_EQ(interim.status, 100);
    c.send("data");
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.body.rfind("len=4 body=data", 0), 0u);

    // A handler that answers without reading sends no interim response,
    // and the connection closes since the body may still come.
    client d(port);
    d.send("POST /_t/no-body-read HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: "
           "100-continue\r\n\r\n");
    // The first response to arrive is already the final one, which shows that no 100 was sent
    // before it.
    ASSERT_TRUE(d.read_response(&resp));
    EXPECT_EQ(resp.status, 200);
    EXPECT_EQ(resp.body, "answered");
    EXPECT_EQ(resp.get("Connection"), "close");

    client e(port);
    // An expectation the server doesn't know can't be promised, so it is refused with 417 and
    // named in the page.
    e.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n");
    ASSERT_TRUE(e.read_response(&resp));
    EXPECT_EQ(resp.status, 417);
    EXPECT_NE(resp.body.find("Expect: something"), std::string::npos);
    EXPECT_TRUE(e.closed());
}

TEST_F(Http, HostileInputNeverCrashesOrHangs)
{
    // Comes after the fixture's own time-out of 5 seconds and replaces it, so the cases below that
    // wait for a time-out stay short.
    start("Timeout 1\n");
    // A stream of garbage.
    for (unsigned seed = 1; seed <= 5; ++seed) {
        client c(port);
        // The seeds are fixed, so a failure can be repeated with the same bytes.
        c.send(random_bytes(20000, seed));
        c.read_all(5s);
        EXPECT_TRUE(c.closed()) << "seed " << seed;
    }
    // A request that stops half-way: the time-out closes the connection.
    {
        client c(port);
        // The header never ends and the client stays connected, so the close has to come from the
        // server's time-out.
        c.send("GET /small.txt HTTP/1.1\r\nHost: x\r\nX-Partial: abc");
        const auto started = clock_type::now();
        EXPECT_TRUE(c.closed(8s));
        EXPECT_LT(clock_type::now() - started, 8s);
    }
    // A body that stops half-way.
    {
        client c(port);
        // Ten of 100 bytes arrive. The handler's read has to fail after the time-out and not wait
        // for the other 90.
        c.send("POST /_t/body HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly a bit");
        c.read_all(8s);
        EXPECT_TRUE(c.closed(1s));
    }
    // Oversized everything, NUL bytes in the request line.
    {
        client c(port);
        // The request also lacks a Host field, but the long line is noticed first and gives 414
        // rather than 400.
        c.send("GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n");
        http_response resp;
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.status, 414);
    }
    {
        client c(port);
        // The length is given because the string would otherwise end at the NUL byte in the
        // target.
        c.send(std::string("GET /sm\0all.txt HTTP/1.1\r\nHost: x\r\n\r\n", 38));
        http_response resp;
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.status, 400);
    }
    {
        std::string headers;
        for (int i = 0; i < 200; ++i)
            headers += "X-" + std::to_string(i) + ": v\r\n";
        // 200 extra fields are more than the default limit allows.
        const http_response resp = exchange(get("/small.txt", headers));
        EXPECT_EQ(resp.status, 400);
    }
    // The server still answers.
    EXPECT_EQ(exchange(get("/small.txt")).status, 200);
}

// ---- connections ----

TEST_F(Http, PipelinedRequestsAreAnsweredInOrder)
{
    start();
    client c(port);
    std::string all;
    for (int i = 0; i < 10; ++i)
        all += get("/p" + std::to_string(i) + ".txt");
    // All ten requests are sent before a response is read, so the server has to find most of them
    // in its own buffer.
    c.send(all);
    for (int i = 0; i < 10; ++i) {
        http_response resp;
        ASSERT_TRUE(c.read_response(&resp)) << i;
        EXPECT_EQ(resp.body, "piece " + std::to_string(i) + "\n");
    }
    // Ten requests must give ten responses and no more, and the connection can still take another
    // request afterwards.
    EXPECT_FALSE(c.has_more());
    c.send(get("/small.txt"));
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.body, small);
}

TEST_F(Http, KeepAliveDecisions)
{
    start("MaxKeepAliveRequests 3\nKeepAliveTimeout 7\n");
    {
        // HTTP/1.0 asking for keep-alive.
        client c(port);
        http_response resp;
        c.send("GET /small.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(c.read_response(&resp));
        // The number tells how many more requests may follow this one, so it starts at the
        // configured 3 and falls to 2 with the next response.
        EXPECT_EQ(resp.get("Keep-Alive"), "timeout=7, max=3");
        EXPECT_EQ(resp.get("Connection"), "Keep-Alive");
        c.send("GET /small.txt HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.get("Keep-Alive"), "timeout=7, max=2");
    }
    {
        // HTTP/1.0 without: one request.
        client c(port);
        c.send("GET /small.txt HTTP/1.0\r\n\r\n");
        http_response resp;
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.get("Connection"), "close");
        EXPECT_TRUE(c.closed());
    }
    {
        // MaxKeepAliveRequests 3: the fourth response closes.
        client c(port);
        // The first request isn't counted against the limit: one and three more make four. The
        // fourth response says "close", and the ones before it say nothing.
        for (int i = 1; i <= 4; ++i) {
            c.send(get("/small.txt"));
            http_response resp;
            ASSERT_TRUE(c.read_response(&resp)) << i;
            EXPECT_EQ(resp.get("Connection"), i < 4 ? "" : "close") << i;
        }
        EXPECT_TRUE(c.closed());
    }
    {
        // The client asks to close.
        client c(port);
        c.send(get("/small.txt", "Connection: close\r\n"));
        http_response resp;
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.get("Connection"), "close");
        EXPECT_TRUE(c.closed());
    }
    {
        // An error that keeps the connection and one that drops it.
        client c(port);
        // After a 404 the request was fully understood, so the one behind it is answered. A 500
        // means the server's state may be unsure, and it closes.
        c.send(get("/nothing-here") + get("/small.txt"));
        http_response resp;
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.status, 404);
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.status, 200);
        c.send(get("/_t/status?500"));
        ASSERT_TRUE(c.read_response(&resp));
        EXPECT_EQ(resp.status, 500);
        EXPECT_EQ(resp.get("Connection"), "close");
        EXPECT_TRUE(c.closed());
    }
    stop();
    // With keep-alive off even an HTTP/1.1 client gets just one response per connection.
    start("KeepAlive Off\n");
    client c(port);
    c.send(get("/small.txt"));
    http_response resp;
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.get("Connection"), "close");
    EXPECT_TRUE(c.closed());
}

TEST_F(Http, Http09)
{
    start();
    client c(port);
    // A request line without a version means HTTP/0.9, whose answer is the bare body. Comparing
    // all that was received with the file would show any status line or header.
    c.send("GET /small.txt\r\n");
    EXPECT_EQ(c.read_all(), small);
    EXPECT_TRUE(c.closed());

    // HEAD does not exist in HTTP/0.9: the error page, body only, logged.
    client d(port);
    // The page is sent without a header as well, as such a client couldn't tell one from the
    // content.
    d.send("HEAD /small.txt\r\n");
    const std::string out = d.read_all();
    EXPECT_EQ(out.find("HTTP/1."), std::string::npos);
    EXPECT_NE(out.find("<title>400 Bad Request</title>"), std::string::npos) << out;
    EXPECT_TRUE(wait_logged("HEAD /small.txt", 400));

    client e(port);
    e.send("GET /sm\x01all\r\n");
    const std::string bad = e.read_all();
    EXPECT_NE(bad.find("400 Bad Request"), std::string::npos) << bad;
    EXPECT_EQ(bad.find("HTTP/1."), std::string::npos) << bad;
}

TEST_F(Http, ProtocolNumbersAndAbsoluteTargets)
{
    start();
    // An absolute target names the host; HTTP/1.10 is a later minor.
    EXPECT_EQ(exchange("GET http://localhost/small.txt HTTP/1.1\r\nHost: other\r\n\r\n").body,
              small);
    // Two slashes at the start are part of the path here and don't introduce a host name.
    EXPECT_EQ(exchange("GET //small.txt HTTP/1.1\r\nHost: x\r\n\r\n").body, small);
    EXPECT_EQ(exchange("GET /small.txt HTTP/1.10\r\nHost: x\r\n\r\n").status, 200);
    // Host names may contain capitals, underscores and a final dot, and may come with a port or as
    // an address in brackets.
    for (const char *host : {"My_Host.Example.", "LOCALHOST:8080", "[::1]:80", "127.0.0.1"})
        EXPECT_EQ(
            exchange(std::string("GET /small.txt HTTP/1.1\r\nHost: ") + host + "\r\n\r\n").status,
            200)
            << host;
    // 99999 is beyond the largest port number, 65535.
    EXPECT_EQ(exchange("GET /small.txt HTTP/1.1\r\nHost: x:99999\r\n\r\n").status, 400);
    // Without a Host header HTTP/1.0 is served by the default server.
    EXPECT_EQ(exchange("GET /small.txt HTTP/1.0\r\n\r\n").status, 200);
}

// ---- response output ----

TEST_F(Http, BodyOutputFraming)
{
    start();
    // The handler finished before anything had to be sent, so the length is known and stated and
    // no chunks are needed.
    const http_response small_body = exchange(get("/_t/small"));
    EXPECT_EQ(small_body.get("Content-Length"), "3");
    EXPECT_FALSE(small_body.chunked);

    const http_response three = exchange(get("/_t/three"));
    EXPECT_TRUE(three.chunked);
    EXPECT_EQ(three.body, "onetwothree");
    // One chunk per flush, in the order written. This shows that a flush reaches the client and
    // isn't gathered into one piece.
    EXPECT_EQ(three.chunk_sizes, (std::vector<size_t>{3, 3, 5}));

    client c(port);
    // HTTP/1.0 has no chunks, and the length isn't known when the header goes out, so the end of
    // the connection marks the end of the body.
    c.send("GET /_t/three HTTP/1.0\r\n\r\n");
    http_response old;
    ASSERT_TRUE(c.read_response(&old));
    EXPECT_EQ(old.header("Content-Length"), nullptr);
    EXPECT_EQ(old.get("Connection"), "close");
    EXPECT_EQ(old.body, "onetwothree");

    const http_response formatted = exchange(get("/_t/printf"));
    // A text larger than the formatting buffer has to arrive complete, without a gap or repeat
    // where the buffer was flushed.
    EXPECT_EQ(formatted.body, "42:" + std::string(20000, 'x') + ":end");
}

TEST_F(Http, ResponseHeaderRules)
{
    start();
    // The handler adds "Accept" and then "accept, User-Agent". They become one field, and a name
    // that differs just in case isn't listed twice.
    EXPECT_EQ(exchange(get("/_t/vary")).get("Vary"), "Accept,User-Agent");

    client c(port);
    // The switch makes the response call itself HTTP/1.0, and the connection closes although the
    // client asked to keep it.
    c.send("GET /_t/env?force-response-1.0 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    http_response forced;
    ASSERT_TRUE(c.read_response(&forced));
    EXPECT_EQ(forced.protocol, "HTTP/1.0");
    EXPECT_TRUE(c.closed());

    // This switch ends the connection but leaves the protocol alone, so the body is still chunked.
    const http_response nokeepalive = exchange(get("/_t/env?nokeepalive"));
    EXPECT_EQ(nokeepalive.get("Connection"), "close");
    EXPECT_TRUE(nokeepalive.chunked);

    client d(port);
    // Here the request is treated as HTTP/1.0 although the client sent 1.1, so there are no chunks
    // and the body ends with the connection.
    d.send(get("/_t/env?downgrade-1.0"));
    http_response downgraded;
    ASSERT_TRUE(d.read_response(&downgraded));
    EXPECT_FALSE(downgraded.chunked);
    EXPECT_EQ(downgraded.body, "onetwo");
    EXPECT_TRUE(d.closed());

    // The response to HEAD keeps a length the handler set itself, even though it wrote no body.
    const http_response head = exchange("HEAD /_t/head-length HTTP/1.1\r\nHost: x\r\n\r\n", true);
    EXPECT_EQ(head.get("Content-Length"), "100");
}

TEST_F(Http, InterimResponses)
{
    start();
    client c(port);
    c.send(get("/_t/interim"));
    http_response interim, final;
    ASSERT_TRUE(c.read_response(&interim));
    EXPECT_EQ(interim.status, 102);
    EXPECT_EQ(interim.get("X-Early"), "1");
    ASSERT_TRUE(c.read_response(&final));
    EXPECT_EQ(final.status, 200);
    // "sent" means that the field left the table with the interim response, so it isn't repeated
    // in the final one.
    EXPECT_EQ(final.body, "sent");
    EXPECT_EQ(final.header("X-Early"), nullptr);
    // Not for HTTP/1.0 clients.
    client d(port);
    // An HTTP/1.0 client doesn't know interim responses and would take one for the answer. So
    // nothing is sent, and the field stays with the final response.
    d.send("GET /_t/interim HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(d.read_response(&final));
    EXPECT_EQ(final.status, 200);
    EXPECT_EQ(final.body, "kept");
}

TEST_F(Http, BadGatewayLeavesTheChunkedBodyIncomplete)
{
    start();
    client c(port);
    c.send(get("/_t/bad-gateway"));
    // Read as plain text, since read_response would fail on a body that lacks its last chunk.
    const std::string out = c.read_all();
    EXPECT_NE(out.find("Transfer-Encoding: chunked"), std::string::npos) << out;
    EXPECT_NE(out.find("7\r\npartial\r\n"), std::string::npos) << out;
    // The status line was sent before the error came, so leaving out the last chunk is the way
    // left to tell the client that the body isn't complete.
    EXPECT_EQ(out.find("0\r\n\r\n"), std::string::npos) << out;
    EXPECT_TRUE(c.closed());
}

TEST_F(Http, ContentDigest)
{
    start("ContentDigest On\n");
    // Python computes the expected value, an MD5 sum in base64, from the same file, so the check
    // doesn't rest on the server's own code.
    const std::string expected = run_command("python3 -c \"import base64,hashlib,sys;"
                                             "print(base64.b64encode(hashlib.md5(open(sys.argv[1],'"
                                             "rb').read()).digest()).decode(),end='')\" " +
                                             root + "/htdocs/big.bin");
    EXPECT_EQ(exchange(get("/big.bin")).get("Content-MD5"), expected);
}

TEST_F(Http, ResponseHeadersCannotBeSplit)
{
    start();
    // The first value would add a header field and the second, with an empty line, a whole
    // response. The handler turns the escapes into real line ends before it sets the header.
    for (const char *value : {"a%0D%0AX-Injected:%20yes", "a%0D%0A%0D%0AHTTP/1.1%20200%20OK"}) {
        client c(port);
        c.send(get(std::string("/_t/split?") + value));
        http_response resp;
        ASSERT_TRUE(c.read_response(&resp)) << value;
        EXPECT_EQ(resp.status, 500) << value;
        EXPECT_EQ(resp.header("X-Injected"), nullptr) << value;
        // The header of the replaced response contains nothing from the refused one, not even a
        // shortened value.
        EXPECT_EQ(resp.header("X-Test"), nullptr) << value;
        EXPECT_TRUE(c.closed()) << value;
        EXPECT_FALSE(c.has_more()) << value;
    }
    // An ordinary value goes through unchanged, so it is the line ends that cause the 500.
    const http_response good = exchange(get("/_t/split?plain"));
    EXPECT_EQ(good.status, 200);
    EXPECT_EQ(good.get("X-Test"), "plain");
    EXPECT_NE(error_log().find("VQ03108"), std::string::npos);
}

TEST_F(Http, StatusLines)
{
    start();
    // A status without a line of its own goes out as 500, in the number as well as in the words,
    // so the two can't contradict each other.
    struct {
        int status;
        const char *line;
    } cases[] = {{201, "201 Created"},
                 {299, "500 Internal Server Error"},
                 {403, "403 Forbidden"},
                 {431, "431 Request Header Fields Too Large"},
                 {418, "500 Internal Server Error"}};
    for (const auto &c : cases) {
        const http_response resp = exchange(get("/_t/status?" + std::to_string(c.status)));
        EXPECT_EQ(std::to_string(resp.status) + " " + resp.reason, c.line) << c.status;
    }
}

// ---- methods ----

TEST_F(Http, OptionsAndMethods)
{
    start();
    const http_response options = exchange("OPTIONS /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(options.status, 200);
    EXPECT_EQ(options.get("Allow"), "GET,HEAD,POST,OPTIONS,TRACE");
    EXPECT_EQ(options.get("Content-Length"), "0");

    // The star means the server as a whole and not a resource, so there are no methods to list.
    const http_response star = exchange("OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(star.status, 200);
    EXPECT_EQ(star.header("Allow"), nullptr);

    const http_response put =
        exchange("PUT /small.txt HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
    // PUT is known but not allowed for a file, which gives 405 and has to name the methods that
    // are. An unknown name, such as "get" in small letters, gives 501.
    EXPECT_EQ(put.status, 405);
    EXPECT_EQ(put.get("Allow"), "GET,HEAD,POST,OPTIONS,TRACE");

    const http_response lower = exchange("get /small.txt HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(lower.status, 501);
    EXPECT_NE(error_log().find("VQ00135"), std::string::npos);

    // These are the first bytes of a TLS handshake, as sent by a client that speaks TLS to a plain
    // port. They get the same status as other unknown methods but a log entry of their own.
    const http_response tls = exchange("\x16\x03\x01 /x HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(tls.status, 501);
    EXPECT_NE(error_log().find("VQ00134"), std::string::npos);
}

TEST_F(Http, Trace)
{
    start();
    const http_response trace =
        exchange("TRACE /anything HTTP/1.1\r\nHost: x\r\nX-Mine: 1\r\n\r\n");
    EXPECT_EQ(trace.status, 200);
    EXPECT_EQ(trace.get("Content-Type"), "message/http");
    // The body is the request as received, line for line, in the order the client sent it.
    EXPECT_EQ(trace.body, "TRACE /anything HTTP/1.1\r\nHost: x\r\nX-Mine: 1\r\n\r\n");
    // In the default setting a TRACE with a body is refused. The extended setting, tested below,
    // echoes the body behind the header.
    EXPECT_EQ(exchange("TRACE / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc").status, 413);
    stop();

    start("TraceEnable extended\n");
    const std::string body(100, 'b');
    const http_response extended =
        exchange("TRACE / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body);
    EXPECT_EQ(extended.body, "TRACE / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + body);
    const http_response chunked = exchange(
        "TRACE / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
    // Just the end is compared: the three bytes of data must be there without their chunk framing.
    EXPECT_EQ(chunked.body.substr(chunked.body.size() - 3), "abc");
    // The announced length alone is too much even for the extended setting, so the refusal comes
    // although no body is sent.
    EXPECT_EQ(exchange("TRACE / HTTP/1.1\r\nHost: x\r\nContent-Length: 70000\r\n\r\n").status, 413);
    // A chunk error is answered while the body is read; the error the
    // reading then returns must not add a second page to the first.
    {
        // Earlier requests of this test have similar lines, so the log is emptied before the next
        // check.
        std::lock_guard<std::mutex> lock(log_mutex);
        logged.clear();
    }
    client c(port);
    // A size line of 17 hex digits, more than a 64-bit number holds, gives 413. The page is then
    // searched for "400", which would come from a second error page.
    c.send("TRACE / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
           std::string(17, 'B') + "\r\n");
    http_response refused;
    ASSERT_TRUE(c.read_response(&refused));
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(refused.body.find("400"), std::string::npos) << refused.body;
    EXPECT_TRUE(wait_logged("TRACE / HTTP/1.1", 413));
    stop();

    start("TraceEnable off\n");
    const http_response off = exchange("TRACE / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(off.status, 405);
    // Switching TRACE off also takes it out of the Allow list, so the list and the 405 agree.
    EXPECT_EQ(exchange("OPTIONS /small.txt HTTP/1.1\r\nHost: x\r\n\r\n").get("Allow"),
              "GET,HEAD,POST,OPTIONS");
}

// ---- the phases ----

TEST_F(Http, AuthenticationModuleThatSetsNoUser)
{
    start();
    // The same request succeeds first, so the 500 below is the work of the hook added after it.
    EXPECT_EQ(exchange(get("/small.txt")).status, 200);
    vk_hook_check_user_id(user_without_name, nullptr, nullptr, VK_HOOK_MIDDLE);
    // The server has sorted its hooks already, so one that is added later needs the order worked
    // out again.
    vkr_hook_sort_all();
    // The hook says that the user is accepted but leaves no name. The server treats that as its
    // own error and doesn't serve the file.
    EXPECT_EQ(exchange(get("/small.txt")).status, 500);
    EXPECT_NE(error_log().find("VQ00027"), std::string::npos);
}

// ---- real clients ----

TEST_F(Http, CurlAndPythonClients)
{
    start();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    EXPECT_EQ(run_command("curl -s " + url + "/small.txt"), small);
    EXPECT_EQ(run_command("curl -s -o /dev/null -w '%{http_code}' " + url + "/nothing"), "404");
    EXPECT_EQ(run_command("curl -s -o /dev/null -w '%{http_code}' -H 'If-None-Match: " +
                          etag_of("htdocs/small.txt", false) + "' " + url + "/small.txt"),
              "304");
    // curl sends the body with 100-continue and chunked coding.
    EXPECT_EQ(run_command("curl -s -H 'Transfer-Encoding: chunked' --data-binary 'x=1&y=2' " + url +
                          "/_t/body"),
              "len=7 body=x=1&y=2 trailer=- in-headers=-");
    // One connection object makes all four requests. The sizes printed are those of small.txt,
    // 102400 for big.bin and 8 for "piece 5" with its line end; HEAD reports the length of big.bin
    // again with an empty body.
    const std::string py =
        run_command("python3 -c \"import http.client,sys\n"
                    "c=http.client.HTTPConnection('127.0.0.1'," +
                    std::to_string(port) +
                    ")\n"
                    "for p in ['/small.txt','/big.bin','/p5.txt']:\n"
                    "  c.request('GET',p); r=c.getresponse(); b=r.read(); print(r.status,len(b))\n"
                    "c.request('HEAD','/big.bin'); r=c.getresponse(); r.read(); "
                    "print(r.status,r.getheader('Content-Length'))\n"
                    "\"");
    EXPECT_EQ(py, "200 " + std::to_string(small.size()) + "\n200 102400\n200 8\n200 102400\n");
}

// The same protocol driven as the event module drives it: one request per
// call of process_connection, the waiting done outside.
class HttpAsync : public Http {
protected:
    void SetUp() override
    {
        Http::SetUp();
        // Set before the test calls start(), so no connection runs in the other mode.
        async = true;
    }
};

TEST_F(HttpAsync, ConnectionStatesCarryRequests)
{
    start("MaxKeepAliveRequests 5\n");
    client c(port);
    std::string all;
    for (int i = 0; i < 3; ++i)
        all += get("/p" + std::to_string(i) + ".txt");
    // Five requests in one write: three files, a chunked body and a chunked response. After the
    // first, the others wait in the server's buffer and not in the socket, so this needs the
    // pending-input path of serve_as_event_module.
    c.send(all +
           "POST /_t/body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n0\r\n\r\n" +
           get("/_t/three"));
    http_response resp;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(c.read_response(&resp)) << i;
        EXPECT_EQ(resp.body, "piece " + std::to_string(i) + "\n");
    }
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_EQ(resp.body.rfind("len=3 body=abc", 0), 0u);
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_TRUE(resp.chunked);
    EXPECT_EQ(resp.body, "onetwothree");
    // The sixth request on the connection is its last.
    c.send(get("/big.bin"));
    ASSERT_TRUE(c.read_response(&resp));
    EXPECT_TRUE(resp.body == big);
    EXPECT_EQ(resp.get("Connection"), "close");
    EXPECT_TRUE(c.closed());
    // Six requests take at least six calls. A protocol loop that handled several of them in one
    // call would stay below that.
    EXPECT_GE(async_turns.load(), 6);

    // Errors answered while reading end the connection too.
    client d(port);
    // "x" isn't a length, so the end of this request can't be known. The 400 has to lead to the
    // close and not back to reading, or the second request would be answered.
    d.send(get("/small.txt", "Content-Length: x\r\n") + get("/p1.txt"));
    ASSERT_TRUE(d.read_response(&resp));
    EXPECT_EQ(resp.status, 400);
    EXPECT_TRUE(d.closed());
    EXPECT_FALSE(d.has_more());
}
