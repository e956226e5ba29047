// vkr_brigade_split_line over a brigade of header-like lines, with the
// bytes spread over buckets of a given size the way socket reads leave them.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "vkr.h"

namespace {

// Times line splitting on a brigade that is refilled from one fixed text. The setup object joins
// the header lines into that text, cuts it into buckets on one brigade, and splits lines off into
// a second one that is emptied after each line. A first untimed pass compares every line with its
// source; the timed passes skip that comparison. Each pass must drain the input brigade, because
// the next fill appends to it.
std::vector<std::string> header_lines()
{
    std::vector<std::string> lines = {
        "GET /images/logo.png?size=large&v=3 HTTP/1.1\r\n",
        "Host: www.example.test\r\n",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:120.0) Gecko/20100101 Firefox/120.0\r\n",
        "Accept: image/avif,image/webp,*/*\r\n",
        "Accept-Language: en-US,en;q=0.5\r\n",
        "Accept-Encoding: gzip, deflate, br\r\n",
        "Connection: keep-alive\r\n",
        "Referer: http://www.example.test/index.html\r\n",
        "Cookie: session=0123456789abcdef0123456789abcdef; theme=dark\r\n",
        "If-Modified-Since: Tue, 14 Nov 2023 08:12:31 GMT\r\n",
        "If-None-Match: \"5f2a-60a1b2c3d4e5f\"\r\n",
        "Cache-Control: max-age=0\r\n",
    };
    for (int i = 0; i < 8; ++i)
        lines.push_back("X-Trace-" + std::to_string(i) + ": a1b2c3d4e5f60718293a4b5c6d7e8f90\r\n");
    // The blank line ending the request head is the last of 21 lines: 12 fixed ones, 8 trace
    // fields and this.
    lines.push_back("\r\n");
    return lines;
}

struct setup {
    setup()
    {
        vkr_initialize();
        vkr_pool_create(&pool, nullptr);
        list = vkr_bucket_alloc_create(pool);
        in = vkr_brigade_create(pool, list);
        out = vkr_brigade_create(pool, list);
        lines = header_lines();
        for (const std::string &l : lines)
            text += l;
    }
    ~setup()
    {
        // The list and both brigades were made from this pool, so it goes before the runtime shuts
        // down.
        vkr_pool_destroy(pool);
        vkr_terminate();
    }

    // Buckets refer to the bytes of text, which must stay unchanged while they exist. With a chunk
    // of 16, the 46-byte first line takes two whole buckets and 14 bytes of a third, whose last 2
    // bytes start the Host line. The chunk must be above 0 or the loop never advances.
    void fill(size_t chunk)
    {
        for (size_t at = 0; at < text.size(); at += chunk) {
            size_t n = std::min(chunk, text.size() - at);
            vkr_brigade_insert_tail(in, vkr_bucket_immortal_create(text.data() + at, n, list));
        }
    }

    // Split every line off; the count, or -1 when a line is not what it should be.
    long split_all(bool check)
    {
        long count = 0;
        while (!vkr_brigade_empty(in)) {
            if (vkr_brigade_split_line(out, in, VKR_BLOCK_READ, 8192) != VKR_SUCCESS)
                return -1;
            if (check) {
                char *line = nullptr;
                size_t len = 0;
                // The count is tested before it indexes lines. Flattening allocates from a pool
                // that is not cleared between passes, so only the checking pass does it.
                if (vkr_brigade_pflatten(out, &line, &len, pool) != VKR_SUCCESS ||
                    static_cast<size_t>(count) >= lines.size() ||
                    lines[count] != std::string(line, len))
                    return -1;
            }
            vkr_brigade_cleanup(out);
            ++count;
        }
        return count;
    }

    vkr_pool *pool = nullptr;
    vkr_bucket_allocator *list = nullptr;
    vkr_brigade *in = nullptr;
    vkr_brigade *out = nullptr;
    std::vector<std::string> lines;
    std::string text;
};

void BM_SplitLine(benchmark::State &state)
{
    setup s;
    size_t chunk = static_cast<size_t>(state.range(0));
    s.fill(chunk);
    if (s.split_all(true) != static_cast<long>(s.lines.size())) {
        state.SkipWithError("split_line produced the wrong lines");
        return;
    }
    for (auto _ : state) {
        s.fill(chunk);
        benchmark::DoNotOptimize(s.split_all(false));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
    state.counters["lines"] = static_cast<double>(s.lines.size());
}
BENCHMARK(BM_SplitLine)->Arg(16)->Arg(100)->Arg(1500)->Arg(8000);

// Building the brigade alone, to tell its share apart from the splitting.
void BM_FillOnly(benchmark::State &state)
{
    setup s;
    size_t chunk = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        s.fill(chunk);
        // Empties the brigade so that it does not grow from one iteration to the next; this cost
        // is timed too.
        vkr_brigade_cleanup(s.in);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.text.size()));
}
BENCHMARK(BM_FillOnly)->Arg(16)->Arg(100)->Arg(1500)->Arg(8000);

} // namespace
