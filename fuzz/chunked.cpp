// The chunked body decoder (HTTP_IN) on its own. A request head announcing
// a chunked body is read by the real reader; the body is read through the
// request's input filters in reads the input chooses (byte counts, lines,
// look-aheads, blocking or not), and then whatever is left on the
// connection is read from the connection's own filters. The bytes arrive
// in buckets of sizes the input chooses, then the socket at its end.
//
// The recipe (FuzzedDataProvider): a flag byte, read and split choices,
// then either raw body bytes or, with the flag's low bit, the parts of a
// well-formed encoding (chunk sizes and data, size spellings, extensions,
// trailer fields) and the bytes that follow the body.
//
// For every body: never more bytes out than in; a look-ahead shows the
// bytes the next read delivers; the decoder stops at the body's end, so
// what is left on the connection is exactly the tail of the input; an
// error other than the end of the input closes the connection. For a well-formed encoding the decoded body
// is the data encoded, the trailers are the fields sent, and what follows
// is left untouched, unless the data passes LimitRequestBody (then 413).
#include <cstring>
#include <string>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "http_server.h"
#include "vk_http.h"

namespace {

constexpr int64_t body_limit = 1000; // LimitRequestBody below
const std::string head = "POST /body HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

vk_server *server = nullptr;

// The connection's bytes as buckets of the chosen sizes; the socket (its
// peer has stopped writing) ends the stream as a real one does.
std::string wire;
std::vector<size_t> pieces;

vkr_status insert_pieces(vk_conn *c, vkr_brigade *bb, vkr_socket *socket)
{
    size_t at = 0;
    for (size_t n : pieces) {
        if (at >= wire.size())
            break;
        n = std::min(n, wire.size() - at);
        vkr_brigade_insert_tail(
            bb, vkr_bucket_heap_create(wire.data() + at, n, nullptr, c->bucket_allocator));
        at += n;
    }
    if (at < wire.size())
        vkr_brigade_insert_tail(bb, vkr_bucket_heap_create(wire.data() + at, wire.size() - at,
                                                           nullptr, c->bucket_allocator));
    vkr_brigade_insert_tail(bb, vkr_bucket_socket_create(socket, c->bucket_allocator));
    return VKR_SUCCESS;
}

// ---- well-formed encodings ----

struct encoding {
    std::string body; // the encoded body, trailers included
    std::string data; // what it decodes to
    std::vector<std::pair<std::string, std::string>> trailers;
};

std::string hex(uint64_t v, bool upper, int zeros)
{
    char buf[32];
    snprintf(buf, sizeof(buf), upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
    std::string s(buf);
    // At most 16 digits, leading zeros included.
    const int room = 16 - static_cast<int>(s.size());
    return std::string(std::min(zeros, room), '0') + s;
}

std::string token(FuzzedDataProvider &in, size_t max)
{
    static const char chars[] = "abcXYZ019!#$%&'*+-.^_`|~";
    std::string s(1 + in.ConsumeIntegralInRange<size_t>(0, max - 1), 'a');
    for (char &c : s)
        c = chars[in.ConsumeIntegralInRange<size_t>(0, sizeof(chars) - 2)];
    return s;
}

std::string extension(FuzzedDataProvider &in)
{
    std::string ext;
    const int n = in.ConsumeIntegralInRange<int>(0, 2);
    for (int i = 0; i < n; ++i) {
        ext += in.ConsumeBool() ? " ;" : ";";
        ext += token(in, 8);
        switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            break;
        case 1:
            ext += "=" + token(in, 8);
            break;
        default:
            ext += "=\"" + token(in, 6) + " " + token(in, 6) + "\"";
            break;
        }
    }
    return ext;
}

encoding encode(FuzzedDataProvider &in)
{
    encoding e;
    const int chunks = in.ConsumeIntegralInRange<int>(0, 12);
    for (int i = 0; i < chunks && in.remaining_bytes() > 0; ++i) {
        const std::string data =
            in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(1, 1200));
        if (data.empty())
            break;
        e.body += hex(data.size(), in.ConsumeBool(), in.ConsumeIntegralInRange<int>(0, 3)) +
                  extension(in) + "\r\n" + data + "\r\n";
        e.data += data;
    }
    e.body += std::string(in.ConsumeIntegralInRange<int>(1, 16), '0') + extension(in) + "\r\n";
    const int trailers = in.ConsumeIntegralInRange<int>(0, 4);
    for (int i = 0; i < trailers; ++i) {
        const std::string name = "X-T" + std::to_string(i);
        const std::string value = token(in, 12);
        e.body += name + ":" + (in.ConsumeBool() ? " " : "") + value + "\r\n";
        e.trailers.emplace_back(name, value);
    }
    e.body += "\r\n";
    return e;
}

// ---- reading ----

std::string data_of(vkr_brigade *bb, bool *eos)
{
    std::string s;
    for (vkr_bucket *e = vkr_brigade_first(bb); e != vkr_brigade_sentinel(bb);
         e = vkr_bucket_next(e)) {
        if (vkr_bucket_is_eos(e)) {
            *eos = true;
            break;
        }
        const char *data;
        size_t len;
        if (vkr_bucket_read(e, &data, &len, VKR_BLOCK_READ) != VKR_SUCCESS)
            fuzz::fail("reading a bucket HTTP_IN handed out");
        s.append(data, len);
    }
    vkr_brigade_cleanup(bb);
    return s;
}

enum class outcome { ended, failed };

struct body_read {
    outcome how;
    std::string data;
    vkr_status rv; // of the failed read
};

// Read the body to its end or its failure, the reads as the recipe says.
body_read read_body(vk_request *r, FuzzedDataProvider &plan, size_t input_size)
{
    vkr_brigade *bb = vkr_brigade_create(r->pool, r->conn->bucket_allocator);
    body_read out{outcome::failed, {}, VKR_SUCCESS};
    std::string peeked;
    size_t peeked_at = 0;
    int idle = 0;
    // Every read that moves nothing counts; a body of n bytes ends within
    // a few reads per byte.
    for (size_t reads = 0; reads < 4 * input_size + 64; ++reads) {
        // Two bytes a read: the mode, then the size (a run out plan reads
        // byte by byte).
        const uint8_t choice = plan.ConsumeIntegral<uint8_t>();
        const vkr_off size = 1 + plan.ConsumeIntegral<uint8_t>() * ((choice & 4) ? 37 : 1);
        // Non-blocking reads that find nothing turn into blocking ones.
        const vkr_read_type_e block = (choice & 8) && idle < 3 ? VKR_NONBLOCK_READ : VKR_BLOCK_READ;
        const int mode = choice & 3; // 0, 1 bytes; 2 a line; 3 a look-ahead
        const vk_input_mode how = mode == 2   ? VK_READ_LINE
                                  : mode == 3 ? VK_READ_SPECULATIVE
                                              : VK_READ_BYTES;
        const vkr_status rv = vk_get_brigade(r->in_filters, bb, how, block, size);
        if (block == VKR_NONBLOCK_READ && (vkr_status_is_eagain(rv) || rv == EAGAIN ||
                                           (rv == VKR_SUCCESS && vkr_brigade_empty(bb)))) {
            vkr_brigade_cleanup(bb);
            ++idle;
            continue;
        }
        if (rv != VKR_SUCCESS) {
            vkr_brigade_cleanup(bb);
            out.rv = rv;
            return out;
        }
        bool eos = false;
        const std::string got = data_of(bb, &eos);
        if (how == VK_READ_SPECULATIVE) {
            fuzz::check(static_cast<vkr_off>(got.size()) <= size, "a look-ahead past its size");
            peeked = got;
            peeked_at = out.data.size();
            continue;
        }
        idle = got.empty() && !eos ? idle + 1 : 0;
        if (how == VK_READ_BYTES)
            fuzz::check(static_cast<vkr_off>(got.size()) <= size, "a read past its size");
        if (how == VK_READ_LINE) {
            const size_t lf = got.find('\n');
            fuzz::check(lf == std::string::npos || lf + 1 == got.size(),
                        "a line read goes on past a line feed");
        }
        out.data += got;
        fuzz::check(out.data.size() <= input_size, "more body bytes out than came in");
        if (!peeked.empty() && out.data.size() >= peeked_at + peeked.size()) {
            fuzz::check(out.data.compare(peeked_at, peeked.size(), peeked) == 0,
                        "a look-ahead showed other bytes than the reads delivered");
            peeked.clear();
        }
        if (eos) {
            out.how = outcome::ended;
            return out;
        }
    }
    fuzz::fail("the body neither ends nor fails");
}

// What the connection still holds, read below HTTP_IN.
std::string rest_of_connection(vk_conn *c)
{
    vkr_brigade *bb = vkr_brigade_create(c->pool, c->bucket_allocator);
    std::string rest;
    for (;;) {
        if (vk_get_brigade(c->in_filters, bb, VK_READ_BYTES, VKR_BLOCK_READ, 8192) != VKR_SUCCESS)
            break;
        bool eos = false;
        const std::string got = data_of(bb, &eos);
        rest += got;
        if (eos || got.empty())
            break;
    }
    vkr_brigade_destroy(bb);
    return rest;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    server = fuzz::start_server(
        "LimitRequestBody " + std::to_string(body_limit) +
            "\nLimitRequestLine 200\nLimitRequestFields 8\n",
        [] { vk_hook_insert_network_bucket(insert_pieces, nullptr, nullptr, VK_HOOK_FIRST); },
        [](const std::string &) {});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    const uint8_t flags = in.ConsumeIntegral<uint8_t>();
    const bool well_formed = flags & 1;
    pieces.clear();
    for (int i = in.ConsumeIntegralInRange<int>(0, 8); i > 0; --i)
        pieces.push_back(in.ConsumeIntegralInRange<size_t>(1, 300));
    // The read choices come from the end of the input, the body from the
    // rest, so that both stay stable as the other grows.
    const size_t plan_size = std::min<size_t>(in.remaining_bytes() / 4, 128);
    std::vector<uint8_t> plan_bytes = in.ConsumeBytes<uint8_t>(plan_size);

    encoding expected;
    std::string body, after;
    if (well_formed) {
        expected = encode(in);
        after = in.ConsumeBytesAsString(in.remaining_bytes());
        body = expected.body + after;
    } else {
        body = in.ConsumeBytesAsString(in.remaining_bytes());
    }
    wire = head + body;

    fuzz::request_log().clear();
    int client_fd = -1;
    fuzz::server_connection sc = fuzz::open_connection(server, &client_fd);
    fuzz::client_end client(client_fd, nullptr, 0);
    vk_conn *c = sc.conn;
    vk_request *r = vk_read_request(c);
    fuzz::check(r && r->status == 200, "the request head was not read");

    FuzzedDataProvider plan(plan_bytes.data(), plan_bytes.size());
    const body_read got = read_body(r, plan, body.size());
    const std::string rest = rest_of_connection(c);

    if (getenv("VK_FUZZ_VERBOSE"))
        fprintf(stderr, "%s body of %zu bytes: %s with %zu bytes (status %d), %zu left\n",
                well_formed ? "well-formed" : "raw", body.size(),
                got.how == outcome::ended ? "ended" : "failed", got.data.size(), r->status,
                rest.size());
    fuzz::check(got.data.size() <= body.size(), "more body bytes out than came in");
    if (got.how == outcome::failed) {
        // (Where the input simply ended, nothing can follow anyway.)
        fuzz::check(got.rv == VKR_STATUS_EOF || c->keepalive_decision == VK_CONN_CLOSE,
                    "a connection is kept after its body failed",
                    "status " + std::to_string(r->status) + ", read " + std::to_string(got.rv));
    } else {
        fuzz::check(rest.size() < body.size() &&
                        body.compare(body.size() - rest.size(), rest.size(), rest) == 0,
                    "the bytes after the body are not the input's tail");
        const size_t used = body.size() - rest.size();
        fuzz::check(got.data.size() < used, "a body took no more bytes than its data");
        fuzz::check(body[used - 1] == '\n', "a body ended other than at a line end");
    }

    if (well_formed) {
        const bool too_big = static_cast<int64_t>(expected.data.size()) > body_limit;
        if (too_big) {
            fuzz::check(got.how == outcome::failed && r->status == 413,
                        "a body past LimitRequestBody was not refused with 413");
        } else {
            fuzz::check(got.how == outcome::ended, "a well-formed chunked body was refused",
                        expected.body.substr(0, 300));
            fuzz::check(got.data == expected.data, "a well-formed body decoded to other bytes");
            fuzz::check(rest == after, "the decoder took bytes of what follows the body");
            const vkr_table *trailers = vk_request_trailers(r);
            for (const auto &[name, value] : expected.trailers) {
                const char *v = trailers ? vkr_table_get(trailers, name.c_str()) : nullptr;
                fuzz::check(v && value == v, "a trailer field was lost or changed", name);
            }
            fuzz::check(!vkr_table_get(r->request_headers, "X-T0"),
                        "a trailer field went into the header fields");
        }
    }

    // End the request as the connection loop does: its end-of-request
    // marker logs and frees it.
    vk_end_failed_request(r);
    fuzz::close_connection(sc);
    client.output();
    return 0;
}
