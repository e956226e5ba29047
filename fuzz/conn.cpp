// The whole connection path on one input: the bytes arrive on a socketpair
// (then the client stops writing) and run through the core's input filter,
// the request reader and its framing checks, HTTP_IN (Content-Length and
// chunked bodies, trailers, 100-continue, LimitRequestBody), body discard,
// the phases and handlers, the HTTP module's connection loop and the core's
// output filter; as many pipelined requests as the input holds.
//
// Handlers of the target read bodies the way modules do: /echo through the
// block API (answering with the body), /lines line by line. Everything else
// is served by the core (files, OPTIONS, extended TRACE, errors).
//
// What the server writes must be a sequence of well-formed responses, one
// per logged request and in the same order, each with the status the log
// saw, framed so that the next one starts where its body ends (HEAD and
// 1xx, 204 and 304 answers have none), and nothing after one that closes.
#include <cstring>
#include <string>
#include <string_view>

#include "http_server.h"
#include "vk_http.h"

namespace {

vk_server *server = nullptr;

// ---- the target's handlers ----

int echo_handler(vk_request *r)
{
    if (int rv = vk_setup_client_block(r, VK_BODY_DECHUNK))
        return rv;
    std::string body;
    // An odd buffer size, so reads end inside chunks and lines.
    char buf[37];
    long n;
    while ((n = vk_get_client_block(r, buf, sizeof(buf))) > 0)
        body.append(buf, static_cast<size_t>(n));
    if (n < 0) // HTTP_IN answered already, or the body ended early
        return r->status != 200 ? VK_DONE : 400;
    const vkr_table *trailers = vk_request_trailers(r);
    vk_rprintf(r, "len=%zu trailers=%d\n", body.size(),
               trailers ? vkr_table_elts(trailers)->nelts : 0);
    vk_rwrite(body.data(), static_cast<int>(body.size()), r);
    return VK_OK;
}

int lines_handler(vk_request *r)
{
    if (int rv = vk_setup_client_block(r, VK_BODY_DECHUNK))
        return rv;
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    std::string out;
    for (int i = 0; i < 64; ++i) {
        vkr_brigade_cleanup(bb);
        if (vk_get_brigade(r->in_filters, bb, VK_READ_LINE, VKR_BLOCK_READ, 0) != VKR_SUCCESS)
            return r->status != 200 ? VK_DONE : 400;
        bool eos = false;
        size_t len = 0;
        for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
             e = vkr_bucket_next(e)) {
            if (vkr_bucket_is_eos(e)) {
                eos = true;
                break;
            }
            const char *data;
            size_t n;
            if (vkr_bucket_read(e, &data, &n, VKR_BLOCK_READ) != VKR_SUCCESS)
                return 400;
            len += n;
        }
        if (len)
            out += std::to_string(len) + "\n";
        if (eos)
            break;
    }
    vkr_brigade_cleanup(bb);
    vk_rputs(out.c_str(), r);
    return VK_OK;
}

int target_handler(vk_request *r)
{
    if (!r->uri)
        return VK_DECLINED;
    if (strcmp(r->uri, "/echo") == 0)
        return echo_handler(r);
    if (strcmp(r->uri, "/lines") == 0)
        return lines_handler(r);
    return VK_DECLINED;
}

void make_files(const std::string &htdocs)
{
    fuzz::write_file(htdocs + "/f.txt", "file\n");
    fuzz::write_file(htdocs + "/next.txt", "next\n");
    // Past a bucket's buffer, so it leaves as a file part of its own.
    fuzz::write_file(htdocs + "/big.bin", std::string(9000, 'b'));
    if (mkdir((htdocs + "/dir").c_str(), 0755) != 0 && errno != EEXIST)
        fuzz::fail("mkdir dir");
    fuzz::write_file(htdocs + "/dir/inner.txt", "inner\n");
}

// ---- reading what the server wrote ----

bool is_tchar(unsigned char c) { return isalnum(c) || (c && strchr("!#$%&'*+-.^_`|~", c)); }

struct response_stream {
    const std::string &out;
    size_t pos = 0;

    bool line(std::string_view *l)
    {
        const size_t end = out.find("\r\n", pos);
        if (end == std::string::npos)
            return false;
        *l = std::string_view(out).substr(pos, end - pos);
        pos = end + 2;
        return true;
    }
};

std::string_view trim(std::string_view v)
{
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t'))
        v.remove_suffix(1);
    return v;
}

bool equals_nocase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A status line "HTTP/1.x NNN[ reason]": the status, or 0.
int status_of(std::string_view l)
{
    if (l.size() < 12 || l.substr(0, 7) != "HTTP/1." || (l[7] != '0' && l[7] != '1') ||
        l[8] != ' ' || !isdigit(static_cast<unsigned char>(l[9])) ||
        !isdigit(static_cast<unsigned char>(l[10])) ||
        !isdigit(static_cast<unsigned char>(l[11])) || (l.size() > 12 && l[12] != ' '))
        return 0;
    const int status = (l[9] - '0') * 100 + (l[10] - '0') * 10 + (l[11] - '0');
    return status >= 100 && status <= 599 ? status : 0;
}

// A chunked body as this server writes it; its data.
std::string read_chunked(response_stream &s, const std::string &context)
{
    std::string body;
    for (;;) {
        std::string_view l;
        fuzz::check(s.line(&l), "chunked response cut inside a size line", context);
        fuzz::check(!l.empty() && l.size() <= 16 &&
                        l.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos,
                    "malformed chunk size in a response", context);
        const size_t size = std::stoul(std::string(l), nullptr, 16);
        if (size == 0)
            break;
        fuzz::check(s.out.size() - s.pos >= size + 2, "chunked response cut inside a chunk",
                    context);
        body.append(s.out, s.pos, size);
        s.pos += size;
        fuzz::check(s.out.compare(s.pos, 2, "\r\n") == 0, "chunk data not ended by CRLF", context);
        s.pos += 2;
    }
    for (std::string_view l;;) {
        fuzz::check(s.line(&l), "chunked response cut inside its trailers", context);
        if (l.empty())
            break;
    }
    return body;
}

void check_echo(const std::string &body, const std::string &context)
{
    // "len=N trailers=T\n" and then exactly N bytes.
    const size_t eol = body.find('\n');
    unsigned long len = 0;
    int trailers = 0;
    fuzz::check(eol != std::string::npos && sscanf(body.substr(0, eol).c_str(),
                                                   "len=%lu trailers=%d", &len, &trailers) == 2,
                "echo answer without its count", context);
    fuzz::check(body.size() - eol - 1 == len, "echo answer length differs from its count", context);
}

void check_responses(const std::string &out, const std::vector<fuzz::logged_request> &log,
                     const std::string &input)
{
    response_stream s{out};
    size_t next = 0;
    bool ended = false;
    while (s.pos < out.size()) {
        const std::string context = input + " || " + out.substr(s.pos, 200);
        fuzz::check(!ended, "bytes after the last response of the connection", context);
        if (next < log.size() && log[next].simple_response) {
            // An HTTP/0.9 answer is a body up to the close.
            ++next;
            ended = true;
            s.pos = out.size();
            break;
        }
        std::string_view l;
        fuzz::check(s.line(&l), "response without a complete status line", context);
        const int status = status_of(l);
        fuzz::check(status != 0, "malformed status line", context);

        bool chunked = false, has_length = false, close = false;
        size_t length = 0;
        for (;;) {
            fuzz::check(s.line(&l), "response cut inside its header", context);
            if (l.empty())
                break;
            fuzz::check(l.find_first_of("\r\n") == std::string_view::npos,
                        "bare CR or LF in a response header line", context);
            const size_t colon = l.find(':');
            fuzz::check(colon != std::string_view::npos && colon > 0,
                        "response header line without a field name", context);
            for (size_t i = 0; i < colon; ++i)
                fuzz::check(is_tchar(static_cast<unsigned char>(l[i])),
                            "response field name is not a token", context);
            const std::string_view name = l.substr(0, colon), value = trim(l.substr(colon + 1));
            if (equals_nocase(name, "Transfer-Encoding")) {
                fuzz::check(equals_nocase(value, "chunked"), "a response coding other than chunked",
                            context);
                chunked = true;
            } else if (equals_nocase(name, "Content-Length")) {
                fuzz::check(!has_length && !value.empty() && value.size() < 19 &&
                                value.find_first_not_of("0123456789") == std::string_view::npos,
                            "malformed or repeated Content-Length in a response", context);
                has_length = true;
                length = std::stoul(std::string(value));
            } else if (equals_nocase(name, "Connection")) {
                close = close || value.find("close") != std::string_view::npos;
            }
        }
        fuzz::check(!(chunked && has_length), "a response with both framings", context);
        if (status < 200) {
            fuzz::check(!chunked && !has_length, "an interim response with a body", context);
            continue;
        }

        fuzz::check(next < log.size(), "a response no request was logged for", context);
        const fuzz::logged_request &rec = log[next++];
        fuzz::check(rec.status == status, "the status line differs from the logged status",
                    context + " | logged " + std::to_string(rec.status));
        const bool bodiless = rec.head_only || status == 204 || status == 304;
        std::string body;
        if (bodiless) {
            // Its framing fields describe the body it would have had.
        } else if (chunked) {
            body = read_chunked(s, context);
        } else if (has_length) {
            fuzz::check(out.size() - s.pos >= length, "response shorter than its Content-Length",
                        context);
            body = out.substr(s.pos, length);
            s.pos += length;
        } else {
            body = out.substr(s.pos);
            s.pos = out.size();
            ended = true;
        }
        // (The core answers TRACE before any handler.)
        if (rec.uri == "/echo" && rec.method_number != VK_M_TRACE && status == 200 &&
            !rec.head_only)
            check_echo(body, context);
        ended = ended || close;
    }
    if (!ended && next < log.size() && log[next].simple_response)
        ++next; // an HTTP/0.9 answer of nothing
    fuzz::check(next == log.size(), "a logged request got no response",
                input + " || " + std::to_string(log.size() - next) + " missing");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    server = fuzz::start_server(
        "LogLevel debug\n"
        "Timeout 5\n"
        "KeepAliveTimeout 5\n"
        "MaxKeepAliveRequests 40\n"
        "LimitRequestBody 4096\n"
        "LimitRequestFields 20\n"
        "LimitRequestFieldsize 1024\n"
        "LimitRequestLine 1024\n"
        "TraceEnable extended\n"
        "EnableSendfile On\n",
        [] { vk_hook_handler(target_handler, nullptr, nullptr, VK_HOOK_MIDDLE); }, make_files);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz::request_log().clear();
    int client_fd = -1;
    fuzz::server_connection sc = fuzz::open_connection(server, &client_fd);
    fuzz::client_end client(client_fd, data, size);
    vk_run_process_connection(sc.conn);
    fuzz::close_connection(sc);
    const std::string &out = client.output();
    if (getenv("VK_FUZZ_VERBOSE")) {
        // To look at an input: what the server wrote and what it logged.
        fprintf(stderr, "---- output (%zu bytes)\n%s\n---- log\n", out.size(), out.c_str());
        for (const fuzz::logged_request &l : fuzz::request_log())
            fprintf(stderr, "%d %s%s%s\n", l.status, l.uri.c_str(), l.head_only ? " HEAD" : "",
                    l.simple_response ? " HTTP/0.9" : "");
    }
    check_responses(out, fuzz::request_log(),
                    std::string(reinterpret_cast<const char *>(data), std::min<size_t>(size, 300)));
    return 0;
}
